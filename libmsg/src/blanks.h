// The blanks an exec text may have around its command (spaces, tabs, line
// ends): the editor's built-in commands and the programs quibctl starts
// both ignore them, so that "Put\n" typed in a tag is Put.
#pragma once

#include <string_view>

constexpr std::string_view BLANKS = " \t\r\n";

// s without the blanks at either end.
constexpr std::string_view trim_blanks(std::string_view s) {
	size_t a = s.find_first_not_of(BLANKS);
	if (a == s.npos)
		return {};
	size_t b = s.find_last_not_of(BLANKS);
	return s.substr(a, b - a + 1);
}
