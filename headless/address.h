// Looking an address up in one window's text.
//
//   :N       line N (counting from 1), its newline included; :0 is the start
//   #N       the empty range at character N
//   /re/     the next match of a pattern (see pattern.h)
//   other    the next occurrence of the text itself
//
// Searches begin at `from` and wrap around to the start of the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pattern.h"

namespace headless {

// The range the address names, or nothing with a short reason in error.
std::optional<Match> lookup_address(std::u16string_view text, std::u16string_view addr, size_t from,
                                    std::string &error);

// The same, in slices: a /regex/ search, the one kind of lookup that can
// take long, goes on for a bounded number of steps per call, so the editor
// can serve other clients in between.  Every other kind ends in the first
// call; they are linear in the text.  The wrap to the start of the text and
// any restart share one SEARCH_BUDGET.
class Lookup {
public:
	Lookup(std::u16string_view addr, size_t from, size_t budget = SEARCH_BUDGET);

	// Goes on for at most `steps` steps over text, which must be the same
	// text at every call until restart(); true once the lookup has ended.
	bool run(std::u16string_view text, size_t steps);
	// The text has changed: begin again on the new one, with the steps
	// spent so far still counted.
	void restart();

	// Once run() has returned true: the range, or nothing with the reason.
	const std::optional<Match> &result() const { return result_; }
	const std::string &error() const { return error_; }

private:
	bool finish(std::optional<Match> m, std::string why);

	std::u16string addr_;
	size_t from_;
	size_t budget_;
	std::optional<Pattern> pattern_;
	std::optional<Search> search_;
	bool wrapped_ = false;
	bool done_ = false;
	std::optional<Match> result_;
	std::string error_;
};

// True when addr has one of the forms :N, #N or /re/ (the forms that may
// follow a window name in name:address).
bool is_positional_address(std::u16string_view addr);

} // namespace headless
