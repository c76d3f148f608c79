// A byte queue: bytes are appended at the back and consumed from the front.
// Consumed space is reclaimed by moving the rest down once it is at least
// half the buffer, so each byte is moved O(1) times on average.
//
// A large allocation released by trim() is kept as the thread's one spare
// block (up to SPARE_MAX) and taken up by the next buffer that needs that
// much: a client reading a large window again and again then writes into
// memory that is already mapped and faulted in, instead of getting fresh
// pages from the kernel and handing them back each time.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace headless {

class Buffer {
public:
	Buffer() = default;
	Buffer(const Buffer &) = delete;
	Buffer &operator=(const Buffer &) = delete;
	~Buffer() { free(data_); }

	unsigned char *data() { return data_ + start_; }
	size_t size() const { return end_ - start_; }
	bool empty() const { return end_ == start_; }

	// Room for n more bytes at the back; commit(k) then adds k of them.
	unsigned char *room(size_t n);
	void commit(size_t k) { end_ += k; }

	void consume(size_t n);

	// Releases a large allocation once the queue is empty again.
	void trim();

	// Largest block kept as the spare, and what trim() leaves in place.
	static constexpr size_t SPARE_MAX = size_t(64) << 20;
	static constexpr size_t KEEP = size_t(1) << 20;

private:
	unsigned char *data_ = nullptr;
	size_t cap_ = 0, start_ = 0, end_ = 0;
};

} // namespace headless
