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
#include <memory>

namespace headless {

class Buffer {
public:
	Buffer() = default;
	Buffer(const Buffer &) = delete;
	Buffer &operator=(const Buffer &) = delete;
	~Buffer();

	unsigned char *data() { return data_ + start_; }
	size_t size() const { return end_ - start_; }
	bool empty() const { return end_ == start_; }

	// Room for n more bytes at the back; commit(k) then adds k of them.
	unsigned char *room(size_t n);
	void commit(size_t k) {
		end_ += k;
		touched_ = end_ > touched_ ? end_ : touched_;
	}

	// Bytes of the allocation written since it was made: what it holds of
	// the process's memory, which consuming does not give back.
	size_t touched() const { return touched_; }

	void consume(size_t n);

	// Releases a large allocation once the queue is empty again.
	void trim();

	// Largest block kept as the spare, and what trim() leaves in place.
	static constexpr size_t SPARE_MAX = size_t(64) << 20;
	static constexpr size_t KEEP = size_t(1) << 20;

private:
	unsigned char *data_ = nullptr;
	size_t cap_ = 0, start_ = 0, end_ = 0, touched_ = 0;
};

// One encoded message handed to several clients' outputs at once (an event
// for every watcher of a window): written once, referenced by each output
// that still has it to send, freed with the last reference.  `live`, if
// given, counts the bytes of all payloads alive, for the editor's total.
class Payload {
public:
	Payload(size_t size, size_t *live);
	~Payload();
	Payload(const Payload &) = delete;
	Payload &operator=(const Payload &) = delete;

	unsigned char *data() { return data_; }
	const unsigned char *data() const { return data_; }
	size_t size() const { return size_; }
	// Gives back the bytes past n once the message turned out shorter
	// than the room it was written in.
	void shrink(size_t n);

private:
	unsigned char *data_;
	size_t size_;
	size_t *live_;
};

using SharedPayload = std::shared_ptr<const Payload>;

// Maps in, in one call, the pages of a large block about to be written
// whole, instead of taking one fault for each page as it is first
// written.  Blocks under PREFAULT_AT are left to fault as usual.
constexpr size_t PREFAULT_AT = size_t(8) << 20;
void prefault(void *p, size_t size);
// The same whatever the size: for a block mapped a step at a time.
void populate(void *p, size_t size);
// Gives the whole pages of [p, p + size) back to the system at once; they
// read as zeros if touched again.
void unmap(void *p, size_t size);

// Large blocks are given back to the system a step at a time, over the
// turns of the loop, instead of at once: returning a hundred megabytes of
// touched pages is tens of milliseconds of the kernel's work, which would
// hold every client up (many clients shed at once free that much in
// blocks of a few megabytes).  A block of more than RELEASE_AT_ONCE bytes
// written (`touched`, of `size` in all) waits in the thread's queue, and
// RELEASE_STEP bytes of the queue go per turn; smaller blocks are freed at
// once.
constexpr size_t RELEASE_AT_ONCE = size_t(1) << 20;
constexpr size_t RELEASE_STEP = size_t(8) << 20;
void release_block(void *p, size_t size, size_t touched);
// Returns at most `most` bytes of the waiting blocks' pages to the system,
// freeing each block once its pages are gone; and all of them.
void release_some(size_t most = RELEASE_STEP);
void release_all();
// Touched bytes of the blocks still waiting: memory the process holds.
size_t releasing();

} // namespace headless
