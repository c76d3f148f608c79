// Standard input for write: read to its end before anything is written,
// and refused as soon as it shows that it cannot go into a window.
#pragma once

#include <cstdint>
#include <string>

namespace quibctl {

// All of standard input.  Throws Failure(LOCAL) as soon as a NUL byte is
// read (no message can carry one) or the input passes most_positions
// characters (or 4 bytes for each of them, the longest UTF-8 sequence), so
// an endless input ends at once and memory stays within that size.
std::string read_input(uint32_t most_positions);

} // namespace quibctl
