#include "buffer.h"

#include <cstring>
#include <new>

namespace headless {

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
	constexpr size_t KEEP = 1 << 20;
	if (empty() && cap_ > KEEP) {
		free(data_);
		data_ = nullptr;
		cap_ = start_ = end_ = 0;
	}
}

} // namespace headless
