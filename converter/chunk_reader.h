// Cuts an input file into the chunks that become one string line each.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace lineblob {

// A chunk holds at most this many bytes: a longer line is cut into pieces.
inline constexpr std::size_t kChunkMax = 1023;

class ChunkReader {
public:
    explicit ChunkReader(int fd) : fd_(fd) {}
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    // The next chunk: the bytes up to and including the first newline, at
    // most kChunkMax of them. Empty at the end of the input, and after a
    // read error (which failed() then reports).
    std::span<const unsigned char> next();

    bool failed() const { return failed_; }

private:
    // Reads once more behind the bytes held; sets ended_ at end or error.
    void fill();

    // Large reads keep the number of system calls far below one per line.
    static constexpr std::size_t kBufferSize = 64 * 1024;

    int fd_;
    std::array<unsigned char, kBufferSize> buf_;
    std::size_t begin_ = 0;  // first byte not yet handed out
    std::size_t end_ = 0;    // one past the last byte read
    bool ended_ = false;
    bool failed_ = false;
};

}  // namespace lineblob
