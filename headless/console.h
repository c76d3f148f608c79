// The editor's own console is its standard error; what a client sent may
// appear there only in a form that cannot forge lines or drive a terminal.
#pragma once

#include <string>
#include <string_view>

namespace headless {

// bytes with every byte that is not part of a printable character (control
// characters, invalid UTF-8, the characters that reorder or break lines)
// and every backslash written as \xHH.
std::string printable(std::string_view bytes);

} // namespace headless
