#include "rcdata_encoder.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define LINEBLOB_X86_BLOCKS 1
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

namespace lineblob {

namespace {

using Chunk = RcdataEncoder::Chunk;

// Closes a string line with the newline escape and opens the next one.
constexpr unsigned char kClose[] = {'\\', 'n', '"', ',', '\n', '"'};
// The rest of the string that ends the block, whose quote is already open.
constexpr unsigned char kFinal[] = {'\\', '0', '"', ',', '\n'};
// A lone CR: resource compilers refuse a raw CR inside a string, and turn
// this escape back into the same byte.
constexpr unsigned char kLoneCr[] = {'\\', 'r'};

// Input bytes in one block of the quick paths, and in one careful step.
constexpr std::size_t kBlock = 16;
// Output room one block may use: at worst every byte closes a line, and
// the quick paths store up to a block beyond the last byte they keep.
constexpr std::size_t kStepRoom = kBlock * sizeof kClose + 2 * kBlock;
// Blocks taken between two checks for output room, and the room that
// needs with one careful step after them.
constexpr std::size_t kRunBlocks = 256;
// A CR held back at the end of one run is settled by the first careful
// step of the next, which may then write it and close its line as well.
constexpr std::size_t kHeldCrRoom = sizeof kLoneCr + sizeof kClose;
constexpr std::size_t kRunRoom = (kRunBlocks + 1) * kStepRoom + kHeldCrRoom;
static_assert(kRunRoom <= BlockWriter::capacity());
// The quick paths read up to a block beyond the one they take.
constexpr std::size_t kLookahead = 2 * kBlock;

void close_line(unsigned char *&o, Chunk &chunk) {
	std::memcpy(o, kClose, sizeof kClose);
	o += sizeof kClose;
	chunk = {};
}

// A CR that no newline follows: one byte of its chunk, written as an escape.
void lone_cr(unsigned char *&o, Chunk &chunk) {
	++chunk.count;
	if (!chunk.dropping) {
		std::memcpy(o, kLoneCr, sizeof kLoneCr);
		o += sizeof kLoneCr;
	}
	if (chunk.count == kChunkMax)
		close_line(o, chunk);
}

// One byte; the rule that the quick paths follow block by block. A CR is
// held until the next byte says what it is: before a newline it is
// dropped, so that CR LF ends a line as a text mode reads it, and counts
// for nothing in the chunk; otherwise it is a lone CR.
const unsigned char *careful_step(const unsigned char *in, unsigned char *&o, Chunk &chunk) {
	const unsigned char c = *in++;
	if (chunk.cr) {
		chunk.cr = false;
		if (c != '\n')
			lone_cr(o, chunk);
	}
	if (c == '\r') {
		chunk.cr = true;
		return in;
	}
	++chunk.count;
	if (c == '\n') {
		close_line(o, chunk);
		return in;
	}
	if (!chunk.dropping) {
		if (c == '"' || c == '\\') {
			*o++ = c;
			*o++ = c;
		} else if (c == '\0') {
			chunk.dropping = true;
		} else {
			*o++ = c;
		}
	}
	if (chunk.count == kChunkMax)
		close_line(o, chunk);
	return in;
}

// Whether a quick path may take the block at `in`: its lookahead stays in
// the piece, and the whole block fits in the open chunk, so that no cut
// falls inside it.
inline bool block_fits(const unsigned char *in, const unsigned char *end, std::size_t count) {
	return static_cast<std::size_t>(end - in) >= kLookahead && count + kBlock < kChunkMax;
}

#if defined(LINEBLOB_X86_BLOCKS)

struct Marks {
	unsigned doubled; // double quotes and backslashes
	unsigned breaks;  // newlines and NULs
};

// A CR waits for the byte after it, which may lie beyond the block: blocks
// that hold one are the careful path's.
[[gnu::always_inline]] inline bool has_cr(__m128i v) {
	return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))) != 0;
}

[[gnu::always_inline]] inline Marks mark(__m128i v) {
	const auto bits = [](__m128i hits) {
		return static_cast<unsigned>(_mm_movemask_epi8(hits));
	};
	return {bits(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
	                          _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))),
	        bits(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
	                          _mm_cmpeq_epi8(v, _mm_setzero_si128())))};
}

inline void store(unsigned char *o, __m128i v) {
	_mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
}

inline __m128i load(const unsigned char *in) {
	return _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
}

// The block at `in` has been stored whole at `o`; mends the output at each
// marked byte. After each mend the block's remaining bytes are stored again
// one place further on, so o + j is always where in[j] belongs. Moves `in`
// and `o` past the block and returns true, or, at a NUL, past the NUL and
// returns false: the careful path takes the rest of that chunk.
[[gnu::always_inline]] inline bool mend_block(const unsigned char *&in, unsigned char *&o,
                                              std::size_t &count, unsigned marks, Chunk &chunk) {
	while (marks != 0) {
		const auto k = static_cast<std::size_t>(std::countr_zero(marks));
		marks &= marks - 1;
		const unsigned char c = in[k];
		unsigned char *const at = o + k;
		if (c == '\n') {
			std::memcpy(at, kClose, sizeof kClose);
			o += sizeof kClose - 1;
			count = kBlock - 1 - k;
		} else if (c == '\0') {
			count -= kBlock - 1 - k;
			chunk.dropping = true;
			o = at;
			in += k + 1;
			return false;
		} else {
			at[1] = c;
			o += 1;
		}
		store(o + k + 1, load(in + k + 1));
	}
	in += kBlock;
	o += kBlock;
	return true;
}

const unsigned char *quick_run_sse2(const unsigned char *in, const unsigned char *end,
                                    unsigned char *&out, Chunk &chunk, std::size_t blocks) {
	// Locals while the loop runs: byte stores could alias the members.
	unsigned char *o = out;
	std::size_t count = chunk.count;
	for (; blocks > 0 && block_fits(in, end, count); --blocks) {
		const __m128i v = load(in);
		if (has_cr(v))
			break;
		store(o, v);
		const Marks marks = mark(v);
		count += kBlock;
		if (!mend_block(in, o, count, marks.doubled | marks.breaks, chunk))
			break;
	}
	out = o;
	chunk.count = count;
	return in;
}

// For each pattern of doubled bytes among eight, the shuffle that spreads
// the eight into 8 to 16 bytes with those doubled, and that length.
struct Spread {
	alignas(16) std::array<std::array<std::uint8_t, 16>, 256> shuffle{};
	std::array<std::uint8_t, 256> length{};
	constexpr Spread() {
		for (unsigned m = 0; m < 256; ++m) {
			unsigned n = 0;
			for (unsigned i = 0; i < 8; ++i) {
				shuffle[m][n++] = static_cast<std::uint8_t>(i);
				if (m & (1u << i))
					shuffle[m][n++] = static_cast<std::uint8_t>(i);
			}
			length[m] = static_cast<std::uint8_t>(n);
			for (; n < 16; ++n)
				shuffle[m][n] = 0x80; // a zero byte, beyond the kept length
		}
	}
};
constexpr Spread kSpread;

[[gnu::target("ssse3")]] inline unsigned char *spread_half(unsigned char *o, __m128i half,
                                                           unsigned doubled) {
	const auto pattern =
		_mm_load_si128(reinterpret_cast<const __m128i *>(kSpread.shuffle[doubled].data()));
	store(o, _mm_shuffle_epi8(half, pattern));
	return o + kSpread.length[doubled];
}

// The n bytes at `in` (n up to a block; 16 may be read) with their doubled
// bytes twice, at `o`, by the table's shuffles; `doubled` marks them from
// bit 0.  Stores up to two blocks; returns the end of what belongs.
[[gnu::target("ssse3")]] inline unsigned char *spread(unsigned char *o, const unsigned char *in,
                                                      unsigned doubled, unsigned n) {
	doubled &= (1u << n) - 1;
	const __m128i v = load(in);
	spread_half(spread_half(o, v, doubled & 0xFF), _mm_srli_si128(v, 8), doubled >> 8);
	return o + n + kSpread.length[doubled & 0xFF] + kSpread.length[doubled >> 8] - kBlock;
}

// A block with newlines or a NUL: the bytes between them spread as above,
// each newline closing its line.  Moves `in` and `o` past the block and
// returns true, or, at a NUL, past the NUL and returns false: the careful
// path takes the rest of that chunk.
[[gnu::target("ssse3")]] inline bool spread_breaks(const unsigned char *&in, unsigned char *&o,
                                                   std::size_t &count, Marks marks, Chunk &chunk) {
	unsigned from = 0;
	for (unsigned breaks = marks.breaks; breaks != 0; breaks &= breaks - 1) {
		const auto k = static_cast<unsigned>(std::countr_zero(breaks));
		o = spread(o, in + from, marks.doubled >> from, k - from);
		if (in[k] == '\0') {
			count -= kBlock - 1 - k;
			chunk.dropping = true;
			in += k + 1;
			return false;
		}
		std::memcpy(o, kClose, sizeof kClose);
		o += sizeof kClose;
		count = kBlock - 1 - k;
		from = k + 1;
	}
	o = spread(o, in + from, marks.doubled >> from, kBlock - from);
	in += kBlock;
	return true;
}

// As quick_run_sse2, but with no branch at each doubled byte: each half of
// a block is spread by a shuffle from the table, and a block with a newline
// is spread in the pieces between its newlines.
[[gnu::target("ssse3")]] const unsigned char *quick_run_ssse3(const unsigned char *in,
                                                              const unsigned char *end,
                                                              unsigned char *&out, Chunk &chunk,
                                                              std::size_t blocks) {
	unsigned char *o = out;
	std::size_t count = chunk.count;
	for (; blocks > 0 && block_fits(in, end, count); --blocks) {
		const __m128i v = load(in);
		if (has_cr(v))
			break;
		const Marks marks = mark(v);
		count += kBlock;
		if (marks.breaks == 0) {
			o = spread_half(o, v, marks.doubled & 0xFF);
			o = spread_half(o, _mm_srli_si128(v, 8), marks.doubled >> 8);
			in += kBlock;
			continue;
		}
		if (!spread_breaks(in, o, count, marks, chunk))
			break;
	}
	out = o;
	chunk.count = count;
	return in;
}

bool has_ssse3() {
	__builtin_cpu_init();
	return __builtin_cpu_supports("ssse3");
}

#endif // LINEBLOB_X86_BLOCKS

} // namespace

Path best_path() {
#if defined(LINEBLOB_X86_BLOCKS)
	return has_ssse3() ? Path::ssse3 : Path::sse2;
#else
	return Path::bytewise;
#endif
}

RcdataEncoder::RcdataEncoder(Path path) {
#if defined(LINEBLOB_X86_BLOCKS)
	if (path == Path::ssse3 && has_ssse3())
		quick_ = quick_run_ssse3;
	else if (path != Path::bytewise)
		quick_ = quick_run_sse2;
#else
	(void)path;
#endif
}

void RcdataEncoder::begin(BlockWriter &out) { out.write(std::span(kClose).last(1)); }

void RcdataEncoder::feed(std::span<const unsigned char> bytes, BlockWriter &out) {
	const unsigned char *in = bytes.data();
	const unsigned char *const end = in + bytes.size();
	while (in != end) {
		unsigned char *const start = out.reserve(kRunRoom);
		unsigned char *o = start;
		// The bytes after a NUL go the careful way, and so does the byte
		// after a CR.
		if (quick_ != nullptr && !chunk_.dropping && !chunk_.cr)
			in = quick_(in, end, o, chunk_, kRunBlocks);
		// What the quick path leaves, a block at a time.
		const auto left = static_cast<std::size_t>(end - in);
		const unsigned char *const stop = in + (left < kBlock ? left : kBlock);
		// A local copy: byte stores through `o` could alias the member.
		Chunk chunk = chunk_;
		while (in != stop)
			in = careful_step(in, o, chunk);
		chunk_ = chunk;
		out.commit(static_cast<std::size_t>(o - start));
	}
}

void RcdataEncoder::finish(BlockWriter &out) {
	unsigned char *const start = out.reserve(kHeldCrRoom + sizeof kClose + sizeof kFinal);
	unsigned char *o = start;
	// A CR at the very end has no newline after it.
	if (chunk_.cr) {
		chunk_.cr = false;
		lone_cr(o, chunk_);
	}
	// A last line without a newline ends like one with it.
	if (chunk_.count > 0)
		close_line(o, chunk_);
	std::memcpy(o, kFinal, sizeof kFinal);
	o += sizeof kFinal;
	out.commit(static_cast<std::size_t>(o - start));
}

} // namespace lineblob
