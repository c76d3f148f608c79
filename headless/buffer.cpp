#include "buffer.h"

#include <cstring>
#include <new>

namespace headless {
namespace {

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

	// Keeps p if it is the larger block and not too large; frees the other.
	void offer(unsigned char *p, size_t n) {
		if (n > Buffer::SPARE_MAX || n <= cap) {
			free(p);
			return;
		}
		free(data);
		data = p;
		cap = n;
	}
};

thread_local Spare spare;

} // namespace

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
			spare.offer(data_, cap_);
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
		spare.offer(data_, cap_);
		data_ = nullptr;
		cap_ = start_ = end_ = touched_ = 0;
	}
}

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
	free(data_);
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

} // namespace headless
