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

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace headless {

constexpr size_t MAX_PATTERN = 256;

// Steps (one thread on one character) a search may take: a few seconds of
// work, so a pattern with many live threads over a large window ends with
// an error instead of holding every client up for minutes.
constexpr size_t SEARCH_BUDGET = size_t(1) << 30;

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
	std::optional<Match> search(std::u16string_view text, size_t from,
	                            size_t last_start = SIZE_MAX, bool *gave_up = nullptr) const;

	struct Inst;
	struct CharClass;

private:
	std::vector<Inst> prog_;
	std::vector<CharClass> classes_;
	friend class Compiler;
};

struct Pattern::CharClass {
	std::vector<std::pair<char16_t, char16_t>> ranges;
	bool negated = false;
	bool matches(char16_t c) const;
};

struct Pattern::Inst {
	enum Op { CHAR, ANY, CLASS, SPLIT, JMP, BOL, EOL, MATCH } op;
	char16_t c = 0;     // CHAR
	size_t x = 0, y = 0; // CLASS index in x; SPLIT targets x, y; JMP target x
};

} // namespace headless
