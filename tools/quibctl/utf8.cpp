/*
 * Recognises sequences by their lead byte and counts positions with that same rule, so both agree
 * on what a character is.
 */
#include "utf8.h"

namespace quibctl {
namespace {

bool in(unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; }

} // namespace

// s must not be empty: its first byte is read before any size check.
size_t utf8_sequence_length(std::string_view s) {
	auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
	auto cont = [&](size_t i) { return i < s.size() && in(b(i), 0x80, 0xBF); };
	unsigned char c = b(0);
	if (c < 0x80)
		return 1;
	if (in(c, 0xC2, 0xDF))
		return cont(1) ? 2 : 0;
	if (in(c, 0xE0, 0xEF)) {
		// The narrower second byte shuts out overlong forms and surrogates: ED A0 80 (U+D800)
		// gives 0.
		if (s.size() < 2 || (c == 0xE0 && !in(b(1), 0xA0, 0xBF))
		    || (c == 0xED && !in(b(1), 0x80, 0x9F)))
			return 0;
		return cont(1) && cont(2) ? 3 : 0;
	}
	if (in(c, 0xF0, 0xF4)) {
		if (s.size() < 2 || (c == 0xF0 && !in(b(1), 0x90, 0xBF))
		    || (c == 0xF4 && !in(b(1), 0x80, 0x8F)))
			return 0;
		return cont(1) && cont(2) && cont(3) ? 4 : 0;
	}
	return 0;
}

uint64_t utf8_positions(std::string_view text) {
	uint64_t n = 0;
	for (size_t i = 0; i < text.size(); n++) {
		// ASCII, the common case, one byte at a time without the rule.
		if (static_cast<unsigned char>(text[i]) < 0x80) {
			i++;
			continue;
		}
		// A length of 0 still counts one position and moves one byte: E2 82 41 makes three.
		size_t len = utf8_sequence_length(text.substr(i));
		i += len ? len : 1;
	}
	return n;
}

} // namespace quibctl
