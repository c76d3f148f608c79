#include "address.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace headless {
namespace {

// Decimal digits only; nothing on an empty text, a sign or overflow.
std::optional<size_t> parse_number(std::u16string_view s) {
	if (s.empty() || s.size() > 10)
		return std::nullopt;
	size_t n = 0;
	for (char16_t c : s) {
		if (c < u'0' || c > u'9')
			return std::nullopt;
		n = n * 10 + (c - u'0');
	}
	return n;
}

std::optional<Match> line(std::u16string_view text, size_t n) {
	if (n == 0)
		return Match{0, 0};
	size_t start = 0;
	for (size_t k = 1; k < n; k++) {
		size_t nl = text.find(u'\n', start);
		if (nl == text.npos)
			return std::nullopt;
		start = nl + 1;
	}
	// Past a final newline there is one more (empty) line, so :1 works on an
	// empty text and :N+1 on a text of N lines gives its end.
	size_t nl = text.find(u'\n', start);
	return Match{start, nl == text.npos ? text.size() : nl + 1};
}

// The first occurrence of needle at or after from.  Short needles use the
// library's search; long ones Knuth-Morris-Pratt, which stays linear where
// a naive search of a long needle in a repetitive text is quadratic.
size_t find_text(std::u16string_view hay, std::u16string_view needle, size_t from) {
	constexpr size_t SHORT = 16;
	if (needle.size() <= SHORT || from >= hay.size())
		return hay.find(needle, from);
	std::vector<size_t> fail(needle.size(), 0);
	for (size_t i = 1, k = 0; i < needle.size(); i++) {
		while (k > 0 && needle[i] != needle[k])
			k = fail[k - 1];
		if (needle[i] == needle[k])
			k++;
		fail[i] = k;
	}
	for (size_t i = from, k = 0; i < hay.size(); i++) {
		while (k > 0 && hay[i] != needle[k])
			k = fail[k - 1];
		if (hay[i] == needle[k])
			k++;
		if (k == needle.size())
			return i + 1 - k;
	}
	return hay.npos;
}

bool is_regex(std::u16string_view addr) {
	return addr.size() >= 2 && addr.front() == u'/' && addr.back() == u'/';
}

} // namespace

bool is_positional_address(std::u16string_view addr) {
	if (addr.size() > 1 && (addr[0] == u':' || addr[0] == u'#'))
		return parse_number(addr.substr(1)).has_value();
	return is_regex(addr);
}

std::optional<Match> lookup_address(std::u16string_view text, std::u16string_view addr,
                                    size_t from, std::string &error) {
	error = "not found";
	if (addr.empty())
		return std::nullopt;
	if (addr[0] == u':' || addr[0] == u'#') {
		auto n = parse_number(addr.substr(1));
		if (!n) {
			error = "bad address";
			return std::nullopt;
		}
		if (addr[0] == u':')
			return line(text, *n);
		if (*n > text.size())
			return std::nullopt;
		return Match{*n, *n};
	}
	if (is_regex(addr)) {
		auto pattern = Pattern::compile(addr.substr(1, addr.size() - 2), error);
		if (!pattern) {
			error = "bad pattern: " + error;
			return std::nullopt;
		}
		bool gave_up = false;
		auto m = pattern->search(text, from, SIZE_MAX, &gave_up);
		if (!m && !gave_up && from > 0)
			m = pattern->search(text, 0, from - 1, &gave_up);
		error = gave_up ? "search too long" : "not found";
		return m;
	}
	size_t at = find_text(text, addr, from);
	if (at == text.npos)
		at = find_text(text.substr(0, std::min(text.size(), from + addr.size() - 1)), addr, 0);
	if (at == text.npos)
		return std::nullopt;
	return Match{at, at + addr.size()};
}

} // namespace headless
