#include "buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace headless {
namespace {

// Blocks waiting to be given back (see release_block), freed in full when
// the thread ends.
struct Releases {
	struct Block {
		unsigned char *p;
		size_t done, touched;
	};
	std::deque<Block> blocks;
	size_t pending = 0;
	~Releases() {
		for (Block &b : blocks)
			free(b.p);
	}
};

thread_local Releases releases;

// The thread's spare block (see buffer.h), freed when the thread ends.
struct Spare {
	unsigned char *data = nullptr;
	size_t cap = 0;
	~Spare() { free(data); }

	// Takes the block if it holds at least n bytes.
	unsigned char *take(size_t n, size_t &got) {
		if (cap < n)
			return nullptr;
		unsigned char *p = data;
		got = cap;
		data = nullptr;
		cap = 0;
		return p;
	}

	// Keeps p (touched bytes of n) if it is the larger block and not too
	// large; releases the other.
	void offer(unsigned char *p, size_t n, size_t touched) {
		if (n > Buffer::SPARE_MAX || n <= cap) {
			release_block(p, n, touched);
			return;
		}
		release_block(data, cap, cap);
		data = p;
		cap = n;
	}
};

thread_local Spare spare;

} // namespace

Buffer::~Buffer() { release_block(data_, cap_, touched_); }

unsigned char *Buffer::room(size_t n) {
	if (cap_ - end_ >= n)
		return data_ + end_;
	if (start_ > 0) {
		memmove(data_, data_ + start_, size());
		end_ -= start_;
		start_ = 0;
		if (cap_ - end_ >= n)
			return data_ + end_;
	}
	size_t cap = cap_ ? cap_ : 4096;
	while (cap - end_ < n)
		cap *= 2;
	size_t got;
	if (cap > KEEP) {
		if (unsigned char *p = spare.take(end_ + n, got)) {
			if (end_ > 0)
				memcpy(p, data_, end_);
			spare.offer(data_, cap_, touched_);
			data_ = p;
			cap_ = got;
			touched_ = got; // the spare was in use before
			return data_ + end_;
		}
	}
	auto *p = static_cast<unsigned char *>(realloc(data_, cap));
	if (p == nullptr)
		throw std::bad_alloc();
	data_ = p;
	cap_ = cap;
	return data_ + end_;
}

void Buffer::consume(size_t n) {
	start_ += n;
	if (start_ == end_) {
		start_ = end_ = 0;
	} else if (start_ >= cap_ / 2) {
		memmove(data_, data_ + start_, size());
		end_ -= start_;
		start_ = 0;
	}
}

void Buffer::trim() {
	if (empty() && cap_ > KEEP) {
		spare.offer(data_, cap_, touched_);
		data_ = nullptr;
		cap_ = start_ = end_ = touched_ = 0;
	}
}

void prefault(void *p, size_t size) {
	if (size >= PREFAULT_AT)
		populate(p, size);
}

namespace {

// Advice for the whole pages of [p, p + size).
void advise_pages(void *p, size_t size, int advice) {
	static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
	uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
	uintptr_t to = (reinterpret_cast<uintptr_t>(p) + size) & ~(page - 1);
	if (from < to)
		madvise(reinterpret_cast<void *>(from), to - from, advice);
}

} // namespace

// A kernel without MADV_POPULATE_WRITE refuses the advice; the pages then
// fault in as they are written.
void populate(void *p, size_t size) { advise_pages(p, size, MADV_POPULATE_WRITE); }

void unmap(void *p, size_t size) { advise_pages(p, size, MADV_DONTNEED); }

Payload::Payload(size_t size, size_t *live)
    : data_(static_cast<unsigned char *>(malloc(size ? size : 1))), size_(size), live_(live) {
	if (data_ == nullptr)
		throw std::bad_alloc();
	if (live_)
		*live_ += size_;
}

Payload::~Payload() {
	if (live_)
		*live_ -= size_;
	release_block(data_, size_, size_);
}

void Payload::shrink(size_t n) {
	if (n >= size_)
		return;
	if (live_)
		*live_ -= size_ - n;
	size_ = n;
	// Only the bytes written were touched; the rest of the block costs
	// address space, not memory, so it is not worth a copy to return it.
}

void release_block(void *p, size_t size, size_t touched) {
	touched = std::min(touched, size);
	if (touched <= RELEASE_AT_ONCE) {
		free(p);
		return;
	}
	releases.blocks.push_back({static_cast<unsigned char *>(p), 0, touched});
	releases.pending += touched;
}

void release_some(size_t most) {
	static const size_t page = size_t(sysconf(_SC_PAGESIZE));
	while (most > 0 && !releases.blocks.empty()) {
		Releases::Block &b = releases.blocks.front();
		size_t step = std::min(most, b.touched - b.done);
		// Only whole pages inside the block go: the allocator's own
		// bookkeeping beside it stays.
		uintptr_t from = (uintptr_t(b.p + b.done) + page - 1) & ~(page - 1);
		uintptr_t to = uintptr_t(b.p + b.done + step) & ~(page - 1);
		if (to > from)
			madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
		b.done += step;
		most -= step;
		releases.pending -= step;
		if (b.done == b.touched) {
			free(b.p);
			releases.blocks.pop_front();
		}
	}
}

void release_all() { release_some(SIZE_MAX); }

size_t releasing() { return releases.pending; }

} // namespace headless
