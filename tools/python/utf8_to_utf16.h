// The text of a read reply as a str, by way of UTF-16 where that is faster.
//
// CPython's UTF-8 decoder takes a character at a time once it leaves
// ASCII; its UTF-16 decoder, which is in the Limited API, takes whole
// words.  For text made almost only of characters of two or three bytes
// (Cyrillic or Greek without spaces, CJK) converting to UTF-16 here,
// sixteen bytes at a step, and decoding that is about twice as fast.  Where
// ASCII is mixed in, CPython's own decoder is as fast or faster, so such
// text goes to it.
//
// Only strictly valid UTF-8 takes the UTF-16 route: a text with any byte
// that surrogateescape would have to replace goes to CPython's UTF-8
// decoder whole, which gives those bytes their lone surrogates exactly as
// every other text of the module gets them.
//
// The str comes from decodeutf8text, there when <Python.h> is included
// first; without it the conversion alone is there, for benchmarks.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define QUIB_UTF16_VECTOR 1
#endif

namespace utf16route {

// What a conversion found.
struct Converted {
	bool valid;   // every byte was part of a well-formed character
	size_t units; // UTF-16 code units written
};

// Whether the text is dense with characters of more than one byte, by
// its first kSample bytes: at least 15 of every 16 characters.  Sampling
// keeps the choice from costing a pass over texts that CPython decodes.
constexpr size_t kSample = 4096;

inline bool dense(const unsigned char *s, size_t len) {
	const size_t n = len < kSample ? len : kSample;
	size_t high = 0, continuation = 0;
	for (size_t i = 0; i < n; i++) {
		high += s[i] >= 0x80;
		continuation += (s[i] & 0xC0) == 0x80;
	}
	const size_t chars = n - continuation, wide = high - continuation;
	return chars > 0 && wide * 16 >= chars * 15;
}

// An upper bound of the units the conversion writes: every character
// starts with one byte that is not a continuation byte, and only those of
// four bytes take two units.
inline size_t unitbound(const unsigned char *s, size_t len) {
	size_t units = 0, i = 0;
#ifdef QUIB_UTF16_VECTOR
	// Signed, continuation bytes are those below -64 and four-byte leads
	// those above -17: each compare adds -1 (0xFF) to a byte's count, summed
	// up before 255 blocks can overflow it.
	const __m128i below = _mm_set1_epi8(-64), above = _mm_set1_epi8(-17);
	while (i + 16 <= len) {
		__m128i conts = _mm_setzero_si128(), fours = _mm_setzero_si128();
		for (int k = 0; k < 255 && i + 16 <= len; k++, i += 16) {
			const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
			conts = _mm_sub_epi8(conts, _mm_cmpgt_epi8(below, v));
			fours = _mm_sub_epi8(fours,
			                     _mm_and_si128(_mm_cmpgt_epi8(v, above),
			                                   _mm_cmplt_epi8(v, _mm_setzero_si128())));
		}
		const __m128i zero = _mm_setzero_si128();
		const __m128i c = _mm_sad_epu8(conts, zero), f = _mm_sad_epu8(fours, zero);
		const size_t nconts = size_t(_mm_cvtsi128_si32(c))
		                      + size_t(_mm_cvtsi128_si32(_mm_srli_si128(c, 8)));
		const size_t nfours = size_t(_mm_cvtsi128_si32(f))
		                      + size_t(_mm_cvtsi128_si32(_mm_srli_si128(f, 8)));
		units -= nconts;
		units += nfours;
	}
	units += i;
#endif
	for (; i < len; i++)
		units += (s[i] & 0xC0) != 0x80 ? 1 + (s[i] >= 0xF0) : 0;
	return units;
}

// One character at s, strictly: no overlong form, no encoded surrogate,
// nothing above U+10FFFF, nothing cut short by the end.  The bytes it
// takes, or 0 when it is not well formed; *unit and *low get its UTF-16
// (low is 0 unless it takes two units).
inline size_t onechar(const unsigned char *s, size_t left, unsigned *unit, unsigned *low) {
	const unsigned b0 = s[0];
	*low = 0;
	if (b0 < 0x80) {
		*unit = b0;
		return 1;
	}
	auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
		return i < left && s[i] >= lo && s[i] <= hi;
	};
	if (b0 >= 0xC2 && b0 <= 0xDF) {
		if (!cont(1))
			return 0;
		*unit = (b0 & 0x1F) << 6 | (s[1] & 0x3F);
		return 2;
	}
	if (b0 >= 0xE0 && b0 <= 0xEF) {
		// E0 must not encode below U+0800, ED not a surrogate.
		const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
		if (!cont(1, lo, hi) || !cont(2))
			return 0;
		*unit = (b0 & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F);
		return 3;
	}
	if (b0 >= 0xF0 && b0 <= 0xF4) {
		// F0 must not encode below U+10000, F4 not above U+10FFFF.
		const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
		if (!cont(1, lo, hi) || !cont(2) || !cont(3))
			return 0;
		const unsigned c = ((b0 & 0x07) << 18 | (s[1] & 0x3F) << 12 | (s[2] & 0x3F) << 6
		                    | (s[3] & 0x3F))
		                   - 0x10000;
		*unit = 0xD800 | c >> 10;
		*low = 0xDC00 | (c & 0x3FF);
		return 4;
	}
	return 0;
}

// The character at s[at] of the len bytes of s into out[n]; false if it is
// not well formed.
inline bool onestep(const unsigned char *s, size_t len, size_t &at, char16_t *out, size_t &n) {
	unsigned unit, low;
	const size_t took = onechar(s + at, len - at, &unit, &low);
	if (took == 0)
		return false;
	out[n++] = char16_t(unit);
	if (low != 0)
		out[n++] = char16_t(low);
	at += took;
	return true;
}

#ifdef QUIB_UTF16_VECTOR

// For each pattern of character starts among bytes 1 to 12 of a 16-byte
// block (byte 0 starts one), how the whole characters of one to three bytes
// that begin there become up to eight units: two byte shuffles put each
// character's last byte and the one before it into a unit's low and high
// byte, and its first byte, for three-byte ones, into another.  `units` is
// 0 where the block starts with no such character (a four-byte one, or
// bytes that are not UTF-8): a step of one character at a time takes it.
struct StepTable {
	alignas(16) uint8_t lastprev[4096][16];
	alignas(16) uint8_t first[4096][16];
	uint8_t units[4096];
	uint8_t bytes[4096];

	StepTable() {
		for (unsigned starts = 0; starts < 4096; starts++) {
			memset(lastprev[starts], 0x80, 16);
			memset(first[starts], 0x80, 16);
			unsigned at = 0, n = 0;
			while (n < 8) {
				unsigned next = at + 1;
				while (next <= 12 && !(starts >> (next - 1) & 1))
					next++;
				const unsigned len = next - at;
				if (next > 12 || len > 3)
					break;
				lastprev[starts][2 * n] = uint8_t(next - 1);
				if (len >= 2)
					lastprev[starts][2 * n + 1] = uint8_t(next - 2);
				if (len == 3)
					first[starts][2 * n] = uint8_t(at);
				at = next;
				n++;
			}
			units[starts] = uint8_t(n);
			bytes[starts] = uint8_t(at);
		}
	}
};

inline const StepTable &steptable() {
	static const StepTable table;
	return table;
}

// Bit i set where byte i of v is at least `floor` (a byte of 0x80 or more).
__attribute__((target("ssse3"))) inline unsigned atleast(__m128i v, unsigned char floor) {
	// Signed, the bytes 0x80 to 0xFF run from -128 to -1 in order.
	return unsigned(_mm_movemask_epi8(
		       _mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(floor - 1)))))
	       & unsigned(_mm_movemask_epi8(v));
}

// Up to eight units from the payload bits of a block, by a table entry's
// shuffles: a character's last byte and the one before it give six bits
// and the rest, the first byte of a three-byte one the top four.
__attribute__((target("ssse3"))) inline __m128i unitsof(__m128i bits, __m128i lastprev,
                                                        __m128i first) {
	const __m128i lp = _mm_shuffle_epi8(bits, lastprev);
	const __m128i f = _mm_shuffle_epi8(bits, first);
	return _mm_or_si128(
		_mm_or_si128(_mm_and_si128(lp, _mm_set1_epi16(0x7F)),
	                     _mm_and_si128(_mm_srli_epi16(lp, 2), _mm_set1_epi16(0x0FC0))),
		_mm_slli_epi16(f, 12));
}

// Kept in registers: the stores through out could alias at and n.
__attribute__((target("ssse3"))) inline bool vectorsteps(const unsigned char *s, size_t len,
                                                         size_t &atref, char16_t *out,
                                                         size_t &nref) {
	const StepTable &table = steptable();
	size_t at = atref, n = nref;
	// Blocks of two-byte characters (Cyrillic, Greek) and of three-byte ones
	// (CJK) take steps of their own: their lengths known, the next load
	// need not wait for the table.
	const __m128i twoshape = _mm_set1_epi16(static_cast<short>(0xC0E0));
	const __m128i twobytes = _mm_set1_epi16(static_cast<short>(0x80C0));
	const __m128i threeshape = _mm_setr_epi8(
		char(0xF0), char(0xC0), char(0xC0), char(0xF0), char(0xC0), char(0xC0), char(0xF0),
		char(0xC0), char(0xC0), char(0xF0), char(0xC0), char(0xC0), 0, 0, 0, 0);
	const __m128i threebytes = _mm_setr_epi8(
		char(0xE0), char(0x80), char(0x80), char(0xE0), char(0x80), char(0x80), char(0xE0),
		char(0x80), char(0x80), char(0xE0), char(0x80), char(0x80), 0, 0, 0, 0);
	const __m128i threepayload = _mm_setr_epi8(0x0F, 0x3F, 0x3F, 0x0F, 0x3F, 0x3F, 0x0F, 0x3F,
	                                           0x3F, 0x0F, 0x3F, 0x3F, 0, 0, 0, 0);
	constexpr unsigned threes = 0x9249 >> 1 & 0xFFF; // starts at 3, 6, 9, 12
	const __m128i threes_lp =
		_mm_load_si128(reinterpret_cast<const __m128i *>(table.lastprev[threes]));
	const __m128i threes_first =
		_mm_load_si128(reinterpret_cast<const __m128i *>(table.first[threes]));
	// Each byte's payload bits, by its top four bits: 0xxx 0x7F, 10xx
	// 0x3F, 110x 0x1F, 1110 0x0F (1111 never passes the checks).
	const __m128i payload = _mm_setr_epi8(0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x3F,
	                                      0x3F, 0x3F, 0x3F, 0x1F, 0x1F, 0x0F, 0x07);
	const __m128i nibble = _mm_set1_epi8(0x0F);
	while (at + 16 <= len) {
		const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + at));
		const unsigned high = unsigned(_mm_movemask_epi8(v));
		__m128i *dst = reinterpret_cast<__m128i *>(out + n);
		if (high == 0) {
			_mm_storeu_si128(dst, _mm_unpacklo_epi8(v, _mm_setzero_si128()));
			_mm_storeu_si128(dst + 1, _mm_unpackhi_epi8(v, _mm_setzero_si128()));
			at += 16;
			n += 16;
			continue;
		}
		// Runs of one width first, each tested by its shape alone and its
		// units checked for overlong forms and surrogates after.
		const __m128i zero = _mm_setzero_si128();
		if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, twoshape), twobytes))
		    == 0xFFFF) {
			// Eight characters of two bytes, lead in the low byte of each
			// 16-bit lane; from C0 and C1 they would fall below 0x80.
			const __m128i units = _mm_or_si128(
				_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x1F)), 6),
				_mm_and_si128(_mm_srli_epi16(v, 8), _mm_set1_epi16(0x3F)));
			if (_mm_movemask_epi8(_mm_cmpeq_epi16(
				    _mm_and_si128(units,
			                          _mm_set1_epi16(static_cast<short>(0xFF80))),
				    zero))
			    == 0) {
				_mm_storeu_si128(dst, units);
				at += 16;
				n += 8;
				continue;
			}
		}
		if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, threeshape), threebytes))
		    == 0xFFFF) {
			// Four characters of three bytes in the first twelve; from E0
			// overlong they fall below 0x800, from ED they are surrogates.
			const __m128i units =
				unitsof(_mm_and_si128(v, threepayload), threes_lp, threes_first);
			const __m128i top =
				_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xF800)));
			const __m128i odd = _mm_or_si128(
				_mm_cmpeq_epi16(top, zero),
				_mm_cmpeq_epi16(top, _mm_set1_epi16(static_cast<short>(0xD800))));
			if ((_mm_movemask_epi8(odd) & 0xFF) == 0) {
				_mm_storeu_si128(dst, units);
				at += 12;
				n += 4;
				continue;
			}
		}
		const unsigned lead2 = atleast(v, 0xC0), lead3 = atleast(v, 0xE0);
		const unsigned lead4 = atleast(v, 0xF0);
		const unsigned cont = high & ~lead2;
		const unsigned wanted = (lead2 << 1 | lead3 << 2 | lead4 << 3) & 0xFFFF;
		// C0 and C1 only ever start overlong forms.
		const unsigned overlong2 = unsigned(_mm_movemask_epi8(
			_mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFE))),
		                       _mm_set1_epi8(static_cast<char>(0xC0)))));
		// E0 followed by less than A0 is overlong; ED followed by A0 or
		// more is a surrogate.
		const __m128i after = _mm_srli_si128(v, 1);
		const unsigned below_a0 = unsigned(_mm_movemask_epi8(
			_mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(0xA0)), after)));
		const unsigned e0 = unsigned(_mm_movemask_epi8(
			_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE0)))));
		const unsigned ed = unsigned(_mm_movemask_epi8(
			_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xED)))));
		const unsigned bad = overlong2 | (e0 & below_a0) | (ed & ~below_a0);

		const __m128i bits = _mm_and_si128(
			v, _mm_shuffle_epi8(payload, _mm_and_si128(_mm_srli_epi16(v, 4), nibble)));
		const unsigned starts = (~cont >> 1) & 0xFFF;
		const unsigned took = table.bytes[starts];
		// The bytes taken, and the start of the character after them.
		const unsigned span = (2u << took) - 1;
		// A continuation byte first shows in bit 0 of wanted ^ cont.
		if (table.units[starts] == 0 || ((wanted ^ cont) & span) != 0
		    || (bad & (span >> 1)) != 0) {
			atref = at;
			nref = n;
			if (!onestep(s, len, atref, out, nref))
				return false;
			at = atref;
			n = nref;
			continue;
		}
		const __m128i units = unitsof(
			bits,
			_mm_load_si128(reinterpret_cast<const __m128i *>(table.lastprev[starts])),
			_mm_load_si128(reinterpret_cast<const __m128i *>(table.first[starts])));
		_mm_storeu_si128(dst, units);
		at += took;
		n += table.units[starts];
	}
	atref = at;
	nref = n;
	return true;
}

inline bool havessse3() {
	static const bool have = __builtin_cpu_supports("ssse3");
	return have;
}

#endif

// Converts the UTF-8 of s into out, which has room for the unitbound of s
// and eight units more (the vector steps store whole lanes).
inline Converted convert(const unsigned char *s, size_t len, char16_t *out) {
	size_t at = 0, n = 0;
	bool ok = true;
#ifdef QUIB_UTF16_VECTOR
	if (havessse3())
		ok = vectorsteps(s, len, at, out, n);
#endif
	while (ok && at < len)
		ok = onestep(s, len, at, out, n);
	return {ok, n};
}

// The units' room.  Fresh memory of this size costs a page fault every
// 4 KiB, as much as the conversion itself, so the block of the last read
// is kept for the next, up to kKeep bytes; larger ones go back at once.
// Callers hold the interpreter's lock, which is what keeps this one block
// to one caller at a time.
constexpr size_t kKeep = size_t(64) << 20;

struct Kept {
	char16_t *block = nullptr;
	size_t units = 0;
};

inline Kept &kept() {
	static Kept k;
	return k;
}

inline char16_t *scratch(size_t units) {
	Kept &k = kept();
	if (units <= k.units)
		return k.block;
	auto *block = static_cast<char16_t *>(malloc(units * sizeof(char16_t)));
	if (block != nullptr && units * sizeof(char16_t) <= kKeep) {
		free(k.block);
		k = {block, units};
	}
	return block;
}

inline void release(char16_t *block) {
	if (block != kept().block)
		free(block);
}

} // namespace utf16route

#ifdef Py_PYTHON_H

// The str of len bytes of UTF-8 at s, as
// PyUnicode_DecodeUTF8(s, len, "surrogateescape") makes it.
inline PyObject *decodeutf8text(const char *s, size_t len) {
	const auto *bytes = reinterpret_cast<const unsigned char *>(s);
	if (!utf16route::dense(bytes, len))
		return PyUnicode_DecodeUTF8(s, Py_ssize_t(len), "surrogateescape");
	char16_t *units = utf16route::scratch(utf16route::unitbound(bytes, len) + 8);
	if (units == nullptr)
		return PyUnicode_DecodeUTF8(s, Py_ssize_t(len), "surrogateescape");
	const utf16route::Converted c = utf16route::convert(bytes, len, units);
	PyObject *str;
	if (c.valid) {
		int order = std::endian::native == std::endian::little ? -1 : 1;
		str = PyUnicode_DecodeUTF16(reinterpret_cast<const char *>(units),
		                            Py_ssize_t(c.units * sizeof(char16_t)), nullptr,
		                            &order);
	} else {
		str = PyUnicode_DecodeUTF8(s, Py_ssize_t(len), "surrogateescape");
	}
	utf16route::release(units);
	return str;
}

#endif // Py_PYTHON_H
