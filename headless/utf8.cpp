// UTF-8 decoding by the strict rules of RFC 3629, one invalid byte at a time.
#include "utf8.h"

#include <cstring>

#include "utf8_sequence.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace headless {
namespace {

// Decodes the sequence at s[i]; stores its character (U+FFFD for anything
// that does not fit a position), tells whether it was stored as it came,
// and returns the number of bytes it used.
size_t decode_one(std::string_view s, size_t i, char16_t &out, bool &kept) {
	Utf8Sequence q = utf8_sequence(s.substr(i));
	kept = q.length > 0 && q.character != 0 && q.character <= 0xFFFF;
	out = kept ? char16_t(q.character) : REPLACEMENT;
	return q.length > 0 ? q.length : 1;
}

#if defined(__SSE2__) && defined(__x86_64__)

__m128i load16(const char *bytes) {
	return _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
}

// Sixteen bytes below 0x80 and none of them NUL become sixteen characters:
// one test, two widenings, two stores.
bool decode_ascii16(const char *bytes, char16_t *out) {
	__m128i b = load16(bytes);
	__m128i zero = _mm_setzero_si128();
	if (_mm_movemask_epi8(b) | _mm_movemask_epi8(_mm_cmpeq_epi8(b, zero)))
		return false;
	_mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi8(b, zero));
	_mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8), _mm_unpackhi_epi8(b, zero));
	return true;
}

bool ascii16(const char *bytes) { return _mm_movemask_epi8(load16(bytes)) == 0; }

#else

bool decode_ascii16(const char *, char16_t *) { return false; }
bool ascii16(const char *) { return false; }

#endif

} // namespace

size_t utf8_decode_to(std::string_view bytes, char16_t *out, bool &exact) {
	char16_t *start = out;
	size_t i = 0, n = bytes.size();
	exact = true;
	while (i < n) {
		// Runs of ASCII are the common case and need no decoding.
		while (i + 16 <= n && decode_ascii16(bytes.data() + i, out)) {
			i += 16;
			out += 16;
		}
		while (i < n && (unsigned char)bytes[i] - 1u < 0x7Fu)
			*out++ = (unsigned char)bytes[i++];
		if (i < n) {
			bool kept;
			i += decode_one(bytes, i, *out++, kept);
			exact = exact && kept;
		}
	}
	return size_t(out - start);
}

size_t utf8_decode_to(std::string_view bytes, char16_t *out) {
	bool exact;
	return utf8_decode_to(bytes, out, exact);
}

void utf8_decode(std::string_view bytes, std::u16string &out) {
	size_t old = out.size();
	out.resize(old + utf8_count(bytes));
	utf8_decode_to(bytes, out.data() + old);
}

size_t utf8_complete_prefix(std::string_view bytes) {
	size_t n = bytes.size();
	// The last byte that is no continuation byte, among the last three:
	// the start of the one sequence that could still be short of bytes.
	for (size_t k = 1; k <= 3 && k <= n; k++) {
		unsigned char b = (unsigned char)bytes[n - k];
		if ((b & 0xC0) == 0x80)
			continue;
		size_t wants = b >= 0xC2 && b <= 0xDF   ? 2
		               : b >= 0xE0 && b <= 0xEF ? 3
		               : b >= 0xF0 && b <= 0xF4 ? 4
		                                        : 1;
		return wants > k ? n - k : n;
	}
	return n;
}

// Counts as utf8_positions does, a sequence at a time, with whole blocks
// of ASCII skipped sixteen bytes at once.
size_t utf8_count(std::string_view bytes) {
	size_t count = 0, i = 0, n = bytes.size();
	while (i < n) {
		while (i + 16 <= n && ascii16(bytes.data() + i)) {
			i += 16;
			count += 16;
		}
		if (i == n)
			break;
		size_t len =
			(unsigned char)bytes[i] < 0x80 ? 1 : utf8_sequence(bytes.substr(i)).length;
		i += len ? len : 1;
		count++;
	}
	return count;
}

void utf8_encode(const char16_t *chars, size_t n, std::string &out) {
	// Sized exactly first: a read of a large range would otherwise clear
	// three times the memory it needs.
	size_t need = utf8_length(chars, n);
	size_t start = out.size();
	// The encoder may store whole words, up to three bytes past the end.
	out.resize(start + need + 3);
	utf8_encode_to(chars, n, out.data() + start);
	out.resize(start + need);
}

namespace {

char *encode_one(char16_t c, char *p) {
	if (c < 0x80) {
		*p++ = char(c);
	} else if (c < 0x800) {
		*p++ = char(0xC0 | c >> 6);
		*p++ = char(0x80 | (c & 0x3F));
	} else {
		*p++ = char(0xE0 | c >> 12);
		*p++ = char(0x80 | (c >> 6 & 0x3F));
		*p++ = char(0x80 | (c & 0x3F));
	}
	return p;
}

} // namespace

size_t utf8_length_plain(const char16_t *chars, size_t n) {
	size_t need = 0;
	for (size_t i = 0; i < n; i++)
		need += 1 + (chars[i] >= 0x80) + (chars[i] >= 0x800);
	return need;
}

size_t utf8_encode_plain(const char16_t *chars, size_t n, char *out) {
	char *p = out;
	for (size_t i = 0; i < n; i++)
		p = encode_one(chars[i], p);
	return size_t(p - out);
}

#if defined(__SSE2__) && defined(__x86_64__)

namespace {

__m128i load8(const char16_t *chars) {
	return _mm_loadu_si128(reinterpret_cast<const __m128i *>(chars));
}

bool all_zero(__m128i v) {
	return _mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_setzero_si128())) == 0xFFFF;
}

bool none_zero(__m128i v) {
	return _mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_setzero_si128())) == 0;
}

__m128i mask16(int m) { return _mm_set1_epi16(int16_t(m)); }

// Sixteen characters below U+0080 become sixteen bytes: one test, one
// narrowing, one store.
bool ascii16(const char16_t *chars, char *p) {
	__m128i a = load8(chars), b = load8(chars + 8);
	if (!all_zero(_mm_and_si128(_mm_or_si128(a, b), mask16(0xFF80))))
		return false;
	_mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_packus_epi16(a, b));
	return true;
}

// Eight characters from U+0080 to U+07FF: each 16-bit lane becomes its two
// bytes, lead byte low, so the lanes stored as they are are the UTF-8.
bool twobyte8(__m128i c, char *p) {
	if (!all_zero(_mm_and_si128(c, mask16(0xF800)))
	    || !none_zero(_mm_and_si128(c, mask16(0xFF80))))
		return false;
	__m128i lead = _mm_or_si128(_mm_srli_epi16(c, 6), mask16(0x00C0));
	__m128i tail =
		_mm_or_si128(_mm_slli_epi16(_mm_and_si128(c, mask16(0x3F)), 8), mask16(0x8000));
	_mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_or_si128(lead, tail));
	return true;
}

// Four characters as 32-bit lanes of three bytes each, stored as two runs
// of six: each 64-bit half packs its two lanes together first.
void store_threes(__m128i words, char *p) {
	__m128i low = _mm_and_si128(words, _mm_set_epi32(0, -1, 0, -1));
	__m128i packed = _mm_or_si128(low, _mm_slli_epi64(_mm_srli_epi64(words, 32), 24));
	_mm_storel_epi64(reinterpret_cast<__m128i *>(p), packed);
	_mm_storel_epi64(reinterpret_cast<__m128i *>(p + 6), _mm_unpackhi_epi64(packed, packed));
}

// Eight characters from U+0800 up: 24 bytes, and two bytes past them are
// written over (the caller has more to write there).
bool threebyte8(__m128i c, char *p) {
	if (!none_zero(_mm_and_si128(c, mask16(0xF800))))
		return false;
	__m128i b0 = _mm_or_si128(_mm_srli_epi16(c, 12), mask16(0x00E0));
	__m128i b1 =
		_mm_or_si128(_mm_slli_epi16(_mm_and_si128(_mm_srli_epi16(c, 6), mask16(0x3F)), 8),
	                     mask16(0x8000));
	__m128i b2 = _mm_or_si128(_mm_and_si128(c, mask16(0x3F)), mask16(0x0080));
	__m128i first = _mm_or_si128(b0, b1);
	store_threes(_mm_unpacklo_epi16(first, b2), p);
	store_threes(_mm_unpackhi_epi16(first, b2), p + 12);
	return true;
}

// A character as one little-endian word holding its bytes: x86-64 stores
// it whole, and the next character overwrites the bytes past its end.
char *encode_word(char16_t c, char *p) {
	uint32_t word;
	size_t len;
	if (c < 0x80) {
		word = c;
		len = 1;
	} else if (c < 0x800) {
		word = (0xC0u | c >> 6) | (0x80u | (c & 0x3Fu)) << 8;
		len = 2;
	} else {
		word = (0xE0u | c >> 12) | (0x80u | (c >> 6 & 0x3Fu)) << 8
		       | (0x80u | (c & 0x3Fu)) << 16;
		len = 3;
	}
	memcpy(p, &word, 4);
	return p + len;
}

// Eight characters of one length at once, or one by one when they mix.
char *encode8(const char16_t *chars, char *p) {
	__m128i c = load8(chars);
	if (twobyte8(c, p))
		return p + 16;
	if (threebyte8(c, p))
		return p + 24;
	for (int k = 0; k < 8; k++)
		p = encode_word(chars[k], p);
	return p;
}

} // namespace

// Each character takes 3 bytes less one for each of "below U+0800" and
// "below U+0080": the two comparisons give -1 where they hold, and sixteen
// bit lanes sum up to 16383 blocks of them before they are widened.
size_t utf8_length(const char16_t *chars, size_t n) {
	size_t total = 3 * n;
	size_t i = 0;
	const __m128i ones = mask16(1);
	while (i + 8 <= n) {
		__m128i acc = _mm_setzero_si128();
		for (size_t blocks = 0; blocks < 16383 && i + 8 <= n; blocks++, i += 8) {
			__m128i c = load8(chars + i);
			__m128i below80 = _mm_cmpeq_epi16(_mm_and_si128(c, mask16(0xFF80)),
			                                  _mm_setzero_si128());
			__m128i below800 = _mm_cmpeq_epi16(_mm_and_si128(c, mask16(0xF800)),
			                                   _mm_setzero_si128());
			acc = _mm_add_epi16(acc, _mm_add_epi16(below80, below800));
		}
		__m128i sums = _mm_madd_epi16(acc, ones); // four 32-bit sums, each >= -65532
		sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, _MM_SHUFFLE(1, 0, 3, 2)));
		sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, _MM_SHUFFLE(2, 3, 0, 1)));
		total -= size_t(-int64_t(_mm_cvtsi128_si32(sums)));
	}
	return total - 3 * (n - i) + utf8_length_plain(chars + i, n - i);
}

size_t utf8_encode_to(const char16_t *chars, size_t n, char *out) {
	char *p = out;
	size_t i = 0;
	// At least one character follows each block: the block may write two
	// bytes past its end, which that character's room covers.
	while (i + 16 < n) {
		if (!ascii16(chars + i, p)) {
			char *q = encode8(chars + i, p);
			p = encode8(chars + i + 8, q);
		} else {
			p += 16;
		}
		i += 16;
	}
	for (; i < n; i++)
		p = encode_word(chars[i], p);
	return size_t(p - out);
}

#else

size_t utf8_length(const char16_t *chars, size_t n) { return utf8_length_plain(chars, n); }

size_t utf8_encode_to(const char16_t *chars, size_t n, char *out) {
	return utf8_encode_plain(chars, n, out);
}

#endif

} // namespace headless
