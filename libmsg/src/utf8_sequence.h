// The one UTF-8 rule of the editor and the tools that drive it: which bytes
// make a well-formed sequence by RFC 3629 (no overlong forms, no encoded
// surrogates, nothing past U+10FFFF, no sequence cut short), and how many
// text positions an editor makes of a run of bytes.  Each caller decides
// what a byte that begins no sequence becomes: the editor stores U+FFFD,
// its console escapes it, quibctl's event lines mark it.
//
// Header-only, so that the editor's decoding loop keeps the rule inline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct Utf8Sequence {
	size_t length;      // bytes it takes; 0 when the first byte begins none
	char32_t character; // what it encodes, when length > 0
};

// The well-formed sequence at the start of s (NUL is one, of one byte).
// Inlined always: left to itself the compiler makes it a call per
// character outside ASCII, which costs the editor's decoding of such text a
// quarter more instructions.
[[gnu::always_inline]] constexpr Utf8Sequence utf8_sequence(std::string_view s) {
	auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
	auto cont = [&](size_t i) { return (b(i) & 0xC0) == 0x80; };
	auto bits = [&](size_t i) { return char32_t(b(i) & 0x3F); };
	size_t left = s.size();
	if (left == 0)
		return {0, 0};
	unsigned char c = b(0);
	if (c < 0x80)
		return {1, c};
	if (c >= 0xC2 && c <= 0xDF) {
		if (left >= 2 && cont(1))
			return {2, char32_t(c & 0x1F) << 6 | bits(1)};
		return {0, 0};
	}
	if (c >= 0xE0 && c <= 0xEF) {
		// The second byte's range excludes overlong forms (E0) and
		// surrogates (ED).
		unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
		if (left >= 3 && b(1) >= lo && b(1) <= hi && cont(2))
			return {3, char32_t(c & 0x0F) << 12 | bits(1) << 6 | bits(2)};
		return {0, 0};
	}
	if (c >= 0xF0 && c <= 0xF4) {
		// The second byte's range excludes overlong forms (F0) and what
		// lies past U+10FFFF (F4).
		unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
		if (left >= 4 && b(1) >= lo && b(1) <= hi && cont(2) && cont(3))
			return {4,
			        char32_t(c & 0x07) << 18 | bits(1) << 12 | bits(2) << 6 | bits(3)};
		return {0, 0};
	}
	return {0, 0}; // a stray continuation byte, C0, C1, F5..FF
}

constexpr size_t utf8_sequence_length(std::string_view s) { return utf8_sequence(s).length; }

// The positions an editor makes of text: one for each well-formed sequence
// (a character beyond U+FFFF, and NUL, become one U+FFFD each) and one for
// each byte that begins none.
constexpr uint64_t utf8_positions(std::string_view text) {
	uint64_t n = 0;
	for (size_t i = 0; i < text.size(); n++) {
		// ASCII, the common case, one byte at a time without the rule.
		if (static_cast<unsigned char>(text[i]) < 0x80) {
			i++;
			continue;
		}
		size_t len = utf8_sequence(text.substr(i)).length;
		i += len ? len : 1;
	}
	return n;
}
