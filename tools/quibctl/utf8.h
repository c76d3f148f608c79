// The one UTF-8 rule of quibctl: which bytes make a well-formed sequence
// (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quibctl {

// The length of the well-formed sequence at the start of s, or 0.
size_t utf8_sequence_length(std::string_view s);

// The positions an editor makes of text: one for each well-formed
// sequence (a character beyond U+FFFF becomes one U+FFFD) and one for each
// byte that begins none.
uint64_t utf8_positions(std::string_view text);

} // namespace quibctl
