#include "rcdata_line.h"

#include <cstring>

namespace lineblob {

std::size_t encode_string_line(std::span<const unsigned char> chunk, unsigned char* out)
{
    std::size_t len = chunk.size();
    if (const void* nul = std::memchr(chunk.data(), '\0', len))
        len = static_cast<const unsigned char*>(nul) - chunk.data();
    // The reader ends a chunk after its first newline, so only the last
    // byte can be one.
    if (len > 0 && chunk[len - 1] == '\n')
        --len;

    unsigned char* p = out;
    *p++ = '"';
    for (const unsigned char c : chunk.first(len)) {
        *p++ = c;
        if (c == '"' || c == '\\')
            *p++ = c;
    }
    static constexpr unsigned char kEnd[] = {'\\', 'n', '"', ',', '\n'};
    std::memcpy(p, kEnd, sizeof kEnd);
    p += sizeof kEnd;
    return static_cast<std::size_t>(p - out);
}

}  // namespace lineblob
