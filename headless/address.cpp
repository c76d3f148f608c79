#include "address.h"

#include <algorithm>
#include <cstdint>
#include <sys/random.h>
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

// The first newline at or after from, or npos.
size_t find_newline(TextView text, size_t from) {
	if (from < text.a.size()) {
		size_t at = text.a.find(u'\n', from);
		if (at != text.a.npos)
			return at;
		from = text.a.size();
	}
	size_t at = text.b.find(u'\n', from - text.a.size());
	return at == text.b.npos ? at : at + text.a.size();
}

std::optional<Match> line(TextView text, size_t n) {
	if (n == 0)
		return Match{0, 0};
	size_t start = 0;
	for (size_t k = 1; k < n; k++) {
		size_t nl = find_newline(text, start);
		if (nl == std::u16string_view::npos)
			return std::nullopt;
		start = nl + 1;
	}
	// Past a final newline there is one more (empty) line, so :1 works on an
	// empty text and :N+1 on a text of N lines gives its end.
	size_t nl = find_newline(text, start);
	return Match{start, nl == std::u16string_view::npos ? text.size() : nl + 1};
}

bool is_regex(std::u16string_view addr) {
	return addr.size() >= 2 && addr.front() == u'/' && addr.back() == u'/';
}

// Arithmetic modulo the prime 2^61-1.
constexpr uint64_t PRIME = (uint64_t(1) << 61) - 1;

uint64_t mulmod(uint64_t a, uint64_t b) {
	unsigned __int128 x = (unsigned __int128)a * b;
	uint64_t r = uint64_t(x & PRIME) + uint64_t(x >> 61);
	return r >= PRIME ? r - PRIME : r;
}

uint64_t addmod(uint64_t a, uint64_t b) {
	uint64_t r = a + b;
	return r >= PRIME ? r - PRIME : r;
}

// What hashing one character costs, in the steps a slice counts: the
// modular multiplications take about as long as four steps of the regex
// matcher, so a slice of a literal search takes as long as one of a regex.
constexpr size_t HASH_COST = 4;

uint64_t random_base() {
	uint64_t r = 0;
	if (getrandom(&r, sizeof r, 0) != sizeof r)
		r = uint64_t(reinterpret_cast<uintptr_t>(&r)) * 0x9E3779B97F4A7C15u;
	return 256 + r % (PRIME - 512);
}

} // namespace

std::optional<Match> lookup_address(TextView text, std::u16string_view addr, size_t from,
                                    std::string &error) {
	Lookup lookup(addr, from);
	lookup.run(text, SIZE_MAX);
	error = lookup.error();
	return lookup.result();
}

LiteralSearch::LiteralSearch(std::u16string_view needle, size_t first, size_t end)
    : needle_(needle), base_(random_base()), first_(first), end_(end) {
	if (first < end)
		todo_.push_back({first, end});
}

// Work taken, in steps: false once the slice or the budget is used up.
bool LiteralSearch::charge(size_t &steps, size_t &budget, size_t cost) {
	if (budget < cost) {
		gave_up_ = true;
		return false;
	}
	budget -= cost;
	if (steps <= cost) {
		steps = 0;
		return false;
	}
	steps -= cost;
	return true;
}

Search::State LiteralSearch::run(TextView text, size_t &steps, size_t &budget) {
	using State = Search::State;
	const size_t len = needle_.size();
	auto value = [](char16_t c) { return uint64_t(c) + 1; };
	if (found_)
		return State::found;
	if (steps == 0)
		return gave_up_ ? State::gave_up : State::running;
	while (hashed_needle_ < len) {
		want_ = addmod(mulmod(want_, base_), value(needle_[hashed_needle_]));
		if (hashed_needle_ > 0)
			top_ = mulmod(top_, base_);
		hashed_needle_++;
		if (!charge(steps, budget, HASH_COST))
			return gave_up_ ? State::gave_up : State::running;
	}
	// Starts past this leave too little text for the needle.
	const size_t last = text.size() >= len ? text.size() - len + 1 : 0;
	while (!todo_.empty()) {
		auto &[s, b] = todo_.front();
		if (s >= std::min({b, end_, last})) {
			todo_.erase(todo_.begin());
			continue;
		}
		if (at_ != s) {
			at_ = s;
			have_ = compared_ = 0;
			hash_ = 0;
		}
		while (have_ < len) {
			hash_ = addmod(mulmod(hash_, base_), value(text[s + have_++]));
			if (!charge(steps, budget, HASH_COST))
				return gave_up_ ? State::gave_up : State::running;
		}
		if (hash_ == want_) {
			while (compared_ < len && text[s + compared_] == needle_[compared_]) {
				compared_++;
				if (compared_ < len && !charge(steps, budget, 1))
					return gave_up_ ? State::gave_up : State::running;
			}
			if (compared_ == len) {
				found_ = Match{s, s + len};
				return State::found;
			}
		}
		// On to the next start, the window rolled along by one.
		if (s + len < text.size()) {
			uint64_t out = mulmod(value(text[s]), top_);
			hash_ = addmod(mulmod(addmod(hash_, PRIME - out), base_),
			               value(text[s + len]));
			at_ = s + 1;
			compared_ = 0;
		}
		s++;
		if (!charge(steps, budget, HASH_COST))
			return gave_up_ ? State::gave_up : State::running;
	}
	return State::not_found;
}

void LiteralSearch::edited(size_t p0, size_t p1, size_t n, size_t end) {
	end_ = end;
	if (found_)
		return;
	const size_t len = needle_.size();
	auto moved = [&](size_t x) { return x - (p1 - p0) + n; };
	auto left = [&](size_t x) { return x > p1 ? moved(x) : x > p0 ? p0 : x; };
	// The starts whose window the change touched, or that now span the
	// place where text was taken out.
	size_t from = p0 >= len ? p0 - len + 1 : 0;
	first_ = left(first_);
	std::vector<std::pair<size_t, size_t>> ranges;
	for (auto [a, b] : todo_)
		ranges.push_back({left(a), b == SIZE_MAX ? b
		                           : b > p1      ? moved(b)
		                           : b > p0      ? p0 + n + 1
		                                         : b});
	ranges.push_back({std::max(from, first_), std::min(p0 + n + 1, end)});
	std::sort(ranges.begin(), ranges.end());
	todo_.clear();
	for (auto r : ranges) {
		if (r.first >= r.second)
			continue;
		if (!todo_.empty() && r.first <= todo_.back().second)
			todo_.back().second = std::max(todo_.back().second, r.second);
		else
			todo_.push_back(r);
	}
	// The window being hashed keeps its hash while the change lies wholly
	// before it (it moves) or past what has been hashed of it.
	if (at_ != SIZE_MAX) {
		if (p1 <= at_ && p0 < at_)
			at_ = moved(at_);
		else if (p0 < at_ + have_)
			at_ = SIZE_MAX;
	}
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

bool Lookup::literal() const {
	return !addr_.empty() && addr_[0] != u':' && addr_[0] != u'#' && !is_regex(addr_);
}

Lookup::Part Lookup::part(size_t first, size_t end) const {
	Part p;
	if (pattern_)
		p.re.emplace(*pattern_, first, end == SIZE_MAX ? SIZE_MAX : end - 1);
	else
		p.text.emplace(addr_, first, end);
	return p;
}

Search::State Lookup::Part::run(const Lookup &l, TextView t, size_t &steps, size_t &budget) {
	return re ? re->run(*l.pattern_, t, steps, budget) : text->run(t, steps, budget);
}

void Lookup::Part::edited(size_t p0, size_t p1, size_t n, size_t end) {
	if (re)
		re->edited(p0, p1, n, end);
	else
		text->edited(p0, p1, n, end);
}

bool Lookup::finish(std::optional<Match> m, std::string why) {
	done_ = true;
	result_ = m;
	error_ = m ? "" : std::move(why);
	forward_.reset();
	wrapped_.reset();
	return true;
}

void Lookup::edited(size_t p0, size_t p1, size_t n) {
	if (done_)
		return;
	from_ = from_ > p1 ? from_ - (p1 - p0) + n : from_ > p0 ? p0 : from_;
	if (forward_)
		forward_->edited(p0, p1, n, SIZE_MAX);
	if (wrapped_)
		wrapped_->edited(p0, p1, n, from_);
}

bool Lookup::run(TextView text, size_t steps, size_t *used) {
	if (used)
		*used = 0;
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
	// A needle longer than the text is found nowhere in it.
	if (!pattern_ && addr.size() > text.size())
		return finish(std::nullopt, "not found");
	if (steps == 0)
		return false;
	size_t left = steps;
	auto done = [&](bool ended) {
		if (used)
			*used = steps - left;
		return ended;
	};
	// Forward from `from` first, then from the start up to it.
	if (!forward_)
		forward_ = part(from_, SIZE_MAX);
	switch (forward_->run(*this, text, left, budget_)) {
	case Search::State::running: return done(false);
	case Search::State::found: return done(finish(forward_->match(), ""));
	case Search::State::gave_up: return done(finish(std::nullopt, "search too long"));
	case Search::State::not_found: break;
	}
	if (from_ == 0 && !wrapped_)
		return done(finish(std::nullopt, "not found"));
	if (left == 0)
		return done(false);
	if (!wrapped_)
		wrapped_ = part(0, from_);
	switch (wrapped_->run(*this, text, left, budget_)) {
	case Search::State::running: return done(false);
	case Search::State::found: return done(finish(wrapped_->match(), ""));
	case Search::State::gave_up: return done(finish(std::nullopt, "search too long"));
	case Search::State::not_found: break;
	}
	return done(finish(std::nullopt, "not found"));
}

} // namespace headless
