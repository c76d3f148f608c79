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
std::optional<Match> lookup_address(std::u16string_view text, std::u16string_view addr,
                                    size_t from, std::string &error);

// True when addr has one of the forms :N, #N or /re/ (the forms that may
// follow a window name in name:address).
bool is_positional_address(std::u16string_view addr);

} // namespace headless
