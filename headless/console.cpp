#include "console.h"

#include <cstdint>
#include <cstdio>

#include "utf8_sequence.h"

namespace headless {
namespace {

// Whether the console shows c as it is.  Not: ASCII and C1 controls, the
// backslash that begins an escape, and the characters that reorder or
// break a line when shown (line and paragraph separators, bidirectional
// embeddings, overrides and isolates, the byte order mark).
bool shown_as_is(char32_t c) {
	if (c < 0x80)
		return c >= 0x20 && c < 0x7F && c != '\\';
	bool control = c < 0xA0;
	bool layout = (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
	return !control && !layout;
}

// Length of the valid UTF-8 sequence at the start of s whose character is
// shown as it is, or 0.
size_t printable_sequence(std::string_view s) {
	Utf8Sequence q = utf8_sequence(s);
	return q.length > 0 && shown_as_is(q.character) ? q.length : 0;
}

} // namespace

std::string printable(std::string_view bytes) {
	std::string out;
	out.reserve(bytes.size());
	while (!bytes.empty()) {
		size_t n = printable_sequence(bytes);
		if (n > 0) {
			out.append(bytes.substr(0, n));
		} else {
			char hex[5];
			snprintf(hex, sizeof hex, "\\x%02X", unsigned(uint8_t(bytes[0])));
			out += hex;
			n = 1;
		}
		bytes.remove_prefix(n);
	}
	return out;
}

} // namespace headless
