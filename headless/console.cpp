#include "console.h"

#include <cstdint>
#include <cstdio>

namespace headless {
namespace {

// Length of the valid UTF-8 sequence at the start of s whose character is
// printable, or 0.
size_t printable_sequence(std::string_view s) {
	auto b = [&](size_t i) { return uint8_t(s[i]); };
	if (b(0) >= 0x20 && b(0) < 0x7F && b(0) != '\\')
		return 1;
	size_t n = b(0) >= 0xC2 && b(0) <= 0xDF   ? 2
	           : b(0) >= 0xE0 && b(0) <= 0xEF ? 3
	           : b(0) >= 0xF0 && b(0) <= 0xF4 ? 4
	                                          : 0;
	if (n == 0 || s.size() < n)
		return 0;
	uint32_t c = b(0) & (0x7F >> n);
	for (size_t i = 1; i < n; i++) {
		if ((b(i) & 0xC0) != 0x80)
			return 0;
		c = c << 6 | (b(i) & 0x3F);
	}
	bool shortest = c >= (n == 2 ? 0x80u : n == 3 ? 0x800u : 0x10000u);
	bool control = c < 0xA0; // C1 controls
	bool surrogate = c >= 0xD800 && c <= 0xDFFF;
	bool layout = (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
	return shortest && !control && !surrogate && !layout && c <= 0x10FFFF ? n : 0;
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
