// The quoted string line of one chunk in an RCDATA block.
#pragma once

#include <cstddef>
#include <span>

#include "chunk_reader.h"

namespace lineblob {

// A double quote, every chunk byte doubled at worst, then \n", and a newline.
inline constexpr std::size_t kStringLineMax = 1 + 2 * kChunkMax + 5;

// Writes the string line of `chunk` to `out`, which has room for
// kStringLineMax bytes, and returns its length. Only the bytes before the
// first NUL count; a final newline is left out, since every line ends in
// the newline escape.
std::size_t encode_string_line(std::span<const unsigned char> chunk, unsigned char* out);

}  // namespace lineblob
