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

std::optional<Match> lookup_address(std::u16string_view text, std::u16string_view addr, size_t from,
                                    std::string &error) {
	Lookup lookup(addr, from);
	lookup.run(text, SIZE_MAX);
	error = lookup.error();
	return lookup.result();
}

Lookup::Lookup(std::u16string_view addr, size_t from, size_t budget)
    : addr_(addr), from_(from), budget_(budget) {
	if (!is_regex(addr_))
		return;
	std::string why;
	pattern_ = Pattern::compile(std::u16string_view(addr_).substr(1, addr_.size() - 2), why);
	if (!pattern_)
		finish(std::nullopt, "bad pattern: " + why);
}

void Lookup::restart() {
	if (done_)
		return;
	search_.reset();
	wrapped_ = false;
}

bool Lookup::finish(std::optional<Match> m, std::string why) {
	done_ = true;
	result_ = m;
	error_ = m ? "" : std::move(why);
	return true;
}

bool Lookup::run(std::u16string_view text, size_t steps) {
	if (done_)
		return true;
	std::u16string_view addr = addr_;
	if (addr.empty())
		return finish(std::nullopt, "not found");
	if (addr[0] == u':' || addr[0] == u'#') {
		auto n = parse_number(addr.substr(1));
		if (!n)
			return finish(std::nullopt, "bad address");
		if (addr[0] == u':')
			return finish(line(text, *n), "not found");
		if (*n > text.size())
			return finish(std::nullopt, "not found");
		return finish(Match{*n, *n}, "");
	}
	if (!pattern_) {
		size_t at = find_text(text, addr, from_);
		if (at == text.npos)
			at = find_text(
				text.substr(0, std::min(text.size(), from_ + addr.size() - 1)),
				addr, 0);
		if (at == text.npos)
			return finish(std::nullopt, "not found");
		return finish(Match{at, at + addr.size()}, "");
	}
	// Forward from `from` first, then from the start up to it.
	for (;;) {
		if (!search_)
			search_.emplace(*pattern_, wrapped_ ? 0 : from_,
			                wrapped_ ? from_ - 1 : SIZE_MAX);
		switch (search_->run(*pattern_, text, steps, budget_)) {
		case Search::State::running: return false;
		case Search::State::found: return finish(search_->match(), "");
		case Search::State::gave_up: return finish(std::nullopt, "search too long");
		case Search::State::not_found:
			if (wrapped_ || from_ == 0)
				return finish(std::nullopt, "not found");
			wrapped_ = true;
			search_.reset();
			if (steps == 0)
				return false;
		}
	}
}

} // namespace headless
