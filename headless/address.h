// Looking an address up in one window's text.
//
//   :N       line N (counting from 1), its newline included; :0 is the start
//   #N       the empty range at character N
//   /re/     the next match of a pattern (see pattern.h)
//   other    the next occurrence of the text itself
//
// Searches begin at `from` and wrap around to the start of the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pattern.h"

namespace headless {

// The range the address names, or nothing with a short reason in error.
std::optional<Match> lookup_address(TextView text, std::u16string_view addr, size_t from,
                                    std::string &error);

// The first occurrence of a text, found in slices: a rolling hash of the
// window at each start (modulo the prime 2^61-1, with a base of its own
// drawn at random, so no text can be made to collide), each window whose
// hash agrees compared in full.  Linear in the text, with no table the size
// of the needle.  The starts still to look at are kept as ranges, so a
// change to the text adds back only the starts whose window it touched.
class LiteralSearch {
public:
	// Starts at or after first and below end.  needle must outlive the
	// search.
	LiteralSearch(std::u16string_view needle, size_t first, size_t end);

	Search::State run(TextView text, size_t &steps, size_t &budget);
	const std::optional<Match> &match() const { return found_; }
	// As Search::edited.
	void edited(size_t p0, size_t p1, size_t n, size_t end);

private:
	bool charge(size_t &steps, size_t &budget, size_t cost);

	std::u16string_view needle_;
	uint64_t base_, want_ = 0, top_ = 1; // top_: base^(size-1)
	size_t hashed_needle_ = 0;
	std::vector<std::pair<size_t, size_t>> todo_;    // starts [a, b), ascending
	size_t first_, end_;                             // the starts it may take up
	size_t at_ = SIZE_MAX, have_ = 0, compared_ = 0; // the window at at_
	uint64_t hash_ = 0;                              // of its first have_ characters
	bool gave_up_ = false;
	std::optional<Match> found_;
};

// A lookup in slices: a search (/regex/ or literal text), the one kind of
// lookup that can take long, goes on for a bounded number of steps per
// call, so the editor can serve other clients in between.  Every other
// kind ends in the first call; they are linear in the text.  The wrap to
// the start of the text and the searching again after changes share one
// SEARCH_BUDGET.
class Lookup {
public:
	Lookup(std::u16string_view addr, size_t from, size_t budget = SEARCH_BUDGET);

	// Goes on for at most about `steps` steps over text; true once the
	// lookup has ended.  A search given no steps waits.  *used, if given,
	// is set to the steps taken.
	bool run(TextView text, size_t steps, size_t *used = nullptr);
	// The text's characters p0 up to p1 were replaced by n others between
	// two calls: the search goes on, adjusted, and answers for the text as
	// it is when it ends.
	void edited(size_t p0, size_t p1, size_t n);
	// True for the kinds that run in slices.
	bool slow() const { return pattern_.has_value() || literal(); }

	// Once run() has returned true: the range, or nothing with the reason.
	const std::optional<Match> &result() const { return result_; }
	const std::string &error() const { return error_; }

private:
	// One direction of the search: forward from `from`, then from the
	// start up to it.
	struct Part {
		std::optional<Search> re;
		std::optional<LiteralSearch> text;
		Search::State run(const Lookup &l, TextView t, size_t &steps, size_t &budget);
		void edited(size_t p0, size_t p1, size_t n, size_t end);
		const std::optional<Match> &match() const {
			return re ? re->match() : text->match();
		}
	};
	Part part(size_t first, size_t end) const;
	bool literal() const;
	bool finish(std::optional<Match> m, std::string why);

	std::u16string addr_;
	size_t from_;
	size_t budget_;
	std::optional<Pattern> pattern_;
	std::optional<Part> forward_, wrapped_;
	bool done_ = false;
	std::optional<Match> result_;
	std::string error_;
};

} // namespace headless
