// UTF-8 decoding by the strict rules of RFC 3629, one invalid byte at a time.
#include "utf8.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace headless {
namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the sequence at s[i]; stores its character (U+FFFD for anything
// that does not fit a position) and returns the number of bytes it used.
size_t decode_one(std::string_view s, size_t i, char16_t &out) {
	auto b = [&](size_t k) { return (unsigned char)s[i + k]; };
	unsigned char c = b(0);
	size_t left = s.size() - i;
	if (c >= 0x01 && c < 0x80) {
		out = c;
		return 1;
	}
	out = REPLACEMENT;
	if (c >= 0xC2 && c <= 0xDF) {
		if (left >= 2 && continuation(b(1))) {
			out = char16_t((c & 0x1F) << 6 | (b(1) & 0x3F));
			return 2;
		}
		return 1;
	}
	if (c >= 0xE0 && c <= 0xEF) {
		// Second byte ranges exclude overlong forms (E0) and surrogates (ED).
		unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
		unsigned char hi = c == 0xED ? 0x9F : 0xBF;
		if (left >= 3 && b(1) >= lo && b(1) <= hi && continuation(b(2))) {
			out = char16_t((c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F));
			return 3;
		}
		return 1;
	}
	if (c >= 0xF0 && c <= 0xF4) {
		// A valid character outside the BMP takes one position as U+FFFD.
		unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
		unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
		if (left >= 4 && b(1) >= lo && b(1) <= hi && continuation(b(2)) && continuation(b(3)))
			return 4;
		return 1;
	}
	return 1;   // NUL, a stray continuation byte, C0, C1, F5..FF
}

} // namespace

size_t utf8_decode_to(std::string_view bytes, char16_t *out) {
	char16_t *start = out;
	size_t i = 0;
	while (i < bytes.size()) {
		// Runs of ASCII are the common case and need no decoding.
		while (i < bytes.size() && (unsigned char)bytes[i] - 1u < 0x7Fu)
			*out++ = (unsigned char)bytes[i++];
		if (i < bytes.size())
			i += decode_one(bytes, i, *out++);
	}
	return size_t(out - start);
}

void utf8_decode(std::string_view bytes, std::u16string &out) {
	size_t old = out.size();
	out.resize(old + utf8_count(bytes));
	utf8_decode_to(bytes, out.data() + old);
}

size_t utf8_count(std::string_view bytes) {
	size_t n = 0;
	for (size_t i = 0; i < bytes.size(); n++) {
		if ((unsigned char)bytes[i] - 1u < 0x7Fu) {
			i++;
			continue;
		}
		char16_t c;
		i += decode_one(bytes, i, c);
	}
	return n;
}

void utf8_encode(const char16_t *chars, size_t n, std::string &out) {
	// Sized exactly first: a read of a large range would otherwise clear
	// three times the memory it needs.
	size_t need = 0;
	for (size_t i = 0; i < n; i++)
		need += 1 + (chars[i] >= 0x80) + (chars[i] >= 0x800);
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

size_t utf8_encode_plain(const char16_t *chars, size_t n, char *out) {
	char *p = out;
	for (size_t i = 0; i < n; i++)
		p = encode_one(chars[i], p);
	return size_t(p - out);
}

#if defined(__SSE2__) && defined(__x86_64__)

namespace {

// Sixteen characters below U+0080 become sixteen bytes: one test, one
// narrowing, one store.
bool ascii16(const char16_t *chars, char *p) {
	__m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chars));
	__m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + 8));
	__m128i high = _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi16(int16_t(0xFF80)));
	if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF)
		return false;
	_mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_packus_epi16(a, b));
	return true;
}

// A character as one little-endian word holding its bytes: x86-64 stores
// it whole, and the next character overwrites the byte past its end.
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
		word = (0xE0u | c >> 12) | (0x80u | (c >> 6 & 0x3Fu)) << 8 | (0x80u | (c & 0x3Fu)) << 16;
		len = 3;
	}
	memcpy(p, &word, 4);
	return p + len;
}

} // namespace

size_t utf8_encode_to(const char16_t *chars, size_t n, char *out) {
	char *p = out;
	size_t i = 0;
	while (i + 16 <= n) {
		if (ascii16(chars + i, p)) {
			i += 16;
			p += 16;
			continue;
		}
		// Not all ASCII: these sixteen one by one, then try again.
		for (size_t end = i + 16; i < end; i++)
			p = encode_word(chars[i], p);
	}
	for (; i < n; i++)
		p = encode_word(chars[i], p);
	return size_t(p - out);
}

#else

size_t utf8_encode_to(const char16_t *chars, size_t n, char *out) {
	return utf8_encode_plain(chars, n, out);
}

#endif

} // namespace headless
