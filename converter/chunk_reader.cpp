#include "chunk_reader.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace lineblob {

std::span<const unsigned char> ChunkReader::next()
{
    for (;;) {
        const std::size_t held = end_ - begin_;
        const std::size_t window = held < kChunkMax ? held : kChunkMax;
        const unsigned char* start = buf_.data() + begin_;
        std::size_t len = 0;
        if (const void* nl = std::memchr(start, '\n', window))
            len = static_cast<const unsigned char*>(nl) - start + 1;
        else if (held >= kChunkMax)
            len = kChunkMax;
        else if (ended_)
            len = held;  // the last line without a newline, or nothing
        else {
            fill();
            continue;
        }
        begin_ += len;
        return {start, len};
    }
}

void ChunkReader::fill()
{
    // next() only asks for more while fewer than kChunkMax bytes are held,
    // so moving them to the front is cheap and leaves room for a big read.
    if (buf_.size() - end_ < kChunkMax) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    ssize_t n;
    do
        n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        return;
    }
    ended_ = true;
    failed_ = n < 0;
}

}  // namespace lineblob
