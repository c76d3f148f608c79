// Regular expressions for the /regex/ address, run as a Thompson NFA so a
// search takes time linear in the text and stack bounded by the pattern,
// whatever a client sends.
//
// Dialect: characters match themselves; `.` any character but newline;
// `[abc]`, `[a-z]`, `[^...]` classes (a negated class never matches newline);
// `\d \D \w \W \s \S` and `\t`; `\` before any other character makes it
// literal; `*`, `+`, `?` repetition; `|` alternation; `( )` grouping; `^`
// and `$` match at the start and end of a line.  The match found is the
// leftmost, and of those the longest.  Patterns are at most
// MAX_PATTERN characters long.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text.h"

namespace headless {

constexpr size_t MAX_PATTERN = 256;

// Steps a search may take, one per character looked at and one per thread
// on it: some seconds of work, so a pattern with many live threads over a
// large window ends with an error instead of running for minutes.  An
// ordinary pattern takes a few steps per character, well within this over
// the largest window.
constexpr size_t SEARCH_BUDGET = size_t(1) << 30;

class Search;

struct Match {
	size_t p0, p1;
};

class Pattern {
public:
	// Compiles src; on failure returns nothing and sets error.
	static std::optional<Pattern> compile(std::u16string_view src, std::string &error);

	// The leftmost-longest match that starts at or after from and at or
	// before last_start.  A search that has taken more than SEARCH_BUDGET
	// steps gives up and sets *gave_up.
	std::optional<Match> search(TextView text, size_t from, size_t last_start = SIZE_MAX,
	                            bool *gave_up = nullptr) const;

	struct Inst;
	struct CharClass;

private:
	std::vector<Inst> prog_;
	std::vector<CharClass> classes_;
	friend class Compiler;
	friend class Search;
};

// One search that can stop after a number of steps and go on later, so a
// long one can run in slices between other work.  Its state is positions
// only: the text is passed to every call, and a change to it between calls
// is told with edited(), after which the search goes on from where it
// stands instead of from its start.
class Search {
public:
	enum class State { running, found, not_found, gave_up };

	// Matches starting at or after from and at or before last_start.
	Search(const Pattern &p, size_t from, size_t last_start);

	// Goes on until the search ends or has used up `steps` (at least one
	// character is looked at per call).  budget is decreased by the steps
	// taken, and past it the search gives up; `steps`, which sets how long
	// one call runs, by those steps plus the instructions followed.
	State run(const Pattern &p, TextView text, size_t &steps, size_t &budget);
	const std::optional<Match> &match() const { return best_; }

	// The text's characters p0 up to p1 were replaced by n others, and
	// starts are now allowed below `end` only.  What the change cannot have
	// touched is kept, moved with the text; the starts it may have touched
	// are searched again, from the last mark before it, by a second search
	// (the patch) that hands its threads over where this one stands.
	void edited(size_t p0, size_t p1, size_t n, size_t end);

private:
	struct Thread {
		size_t pc, start;
	};
	struct Threads {
		explicit Threads(size_t n) : seen(n, SIZE_MAX), owner(n) {}
		std::vector<Thread> threads; // starts ascending
		std::vector<size_t> seen;    // step that added pc
		std::vector<size_t> owner;   // the start that added it
	};
	Search(size_t prog_size, size_t first, size_t end);
	void add(const Pattern &p, const TextView &text, Threads &list, size_t pc0, size_t start,
	         size_t i);
	State end(State s) { return state_ = s; }
	State main_run(const Pattern &p, TextView text, size_t &steps, size_t &budget);
	void shift(size_t p0, size_t p1, size_t n);
	void forget_seen();
	void merge_patch();
	size_t restart_point(size_t p0) const;

	size_t first_, end_; // starts in first_ up to, not including, end_
	size_t i_;
	size_t stop_at_ = SIZE_MAX; // a patch hands over here
	Threads cur_, next_;
	std::optional<Match> best_;
	std::vector<size_t> stack_;
	size_t visits_ = 0; // instructions followed since the last character
	State state_ = State::running;
	// The latest start whose thread came to an instruction another thread
	// held at the same place, and gave way to it (so shares its future):
	// a change that drops the threads of earlier starts searches again as
	// far as it.  Every thread alive since that start counts it, so one
	// figure serves them all.
	size_t gave_way_ = 0;
	// Every MARK positions or so: the earliest start among the threads
	// alive there.  Starts below it had died before it, so a change after
	// it cannot bring them back.
	static constexpr size_t MARK = 2048;
	std::vector<std::pair<uint32_t, uint32_t>> marks_; // position, earliest start
	std::unique_ptr<Search> patch_;
};

// A class tests a character in constant time whatever its size: a bitmap
// for the first 256 code points, a binary search over the merged ranges
// above them.
struct Pattern::CharClass {
	std::vector<std::pair<char16_t, char16_t>> ranges; // as written, until sealed
	bool negated = false;
	// Sorts and merges the ranges and fills the bitmap; before matches().
	void seal();
	bool matches(char16_t c) const {
		if (c < 256)
			return (low_[c >> 6] >> (c & 63)) & 1;
		auto above =
			std::upper_bound(high_.begin(), high_.end(), c,
		                         [](char16_t x, const auto &r) { return x < r.first; });
		bool in = above != high_.begin() && c <= std::prev(above)->second;
		return in != negated;
	}

private:
	uint64_t low_[4] = {};                            // negation already applied
	std::vector<std::pair<char16_t, char16_t>> high_; // merged, all at 256 or above
};

struct Pattern::Inst {
	enum Op { CHAR, ANY, CLASS, SPLIT, JMP, BOL, EOL, MATCH } op;
	char16_t c = 0;      // CHAR
	size_t x = 0, y = 0; // CLASS index in x; SPLIT targets x, y; JMP target x
};

} // namespace headless
