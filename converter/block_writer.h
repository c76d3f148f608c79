// Buffered output to a file descriptor that remembers the first failure.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace lineblob {

class BlockWriter {
public:
	explicit BlockWriter(int fd) : fd_(fd) {}
	BlockWriter(const BlockWriter &) = delete;
	BlockWriter &operator=(const BlockWriter &) = delete;

	// Room for `n` bytes (at most capacity()) to be filled, of which the
	// first ones are then committed; writes out what is buffered first if
	// it must. Inline: the encoder asks for room every few bytes.
	unsigned char *reserve(std::size_t n) {
		if (buf_.size() - used_ < n)
			flush();
		return buf_.data() + used_;
	}
	void commit(std::size_t n) { used_ += n; }

	// Writes bytes of any length, in order with what is buffered.
	void write(std::span<const unsigned char> bytes);

	// Writes out the rest and closes the file: 0, or -1 if any write
	// or the close failed, so a short output never passes for a whole one.
	int close();

	static constexpr std::size_t capacity() { return kBufferSize; }

private:
	void flush();
	void write_all(const unsigned char *p, std::size_t n);

	// Large writes keep the system calls few; the buffer is the process's
	// whole output memory, whatever the size of the input.
	static constexpr std::size_t kBufferSize = 256 * 1024;

	int fd_;
	std::array<unsigned char, kBufferSize> buf_;
	std::size_t used_ = 0;
	bool failed_ = false;
};

} // namespace lineblob
