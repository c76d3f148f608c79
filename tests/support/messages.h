// Reading messages off a real descriptor with the library's own reader, so
// that no test cuts a byte stream by hand.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "libmsg.h"
#include "reader.h"

namespace testing_support {

// A message copied out of the reader, to be looked at after the next read.
struct Message {
	int t, m, w;
	Range r;
	uint16_t flag;
	std::string s; // the text, inner NULs and all, without its final NUL
	uint32_t len;  // the size the header announced
};

// The front message of in, copied and taken: 1; 0 while it is not whole;
// -1 if the stream is broken or the text lacks its final NUL (which
// msg_init would otherwise supply).
inline int take(MsgReader &in, Message *out) {
	const uint32_t len = in.front_size();
	if (len >= HEADERSIZE + 1 && in.pending() >= len && in.data()[len - 1] != 0)
		return -1;
	Msg m;
	int got = in.peek(&m);
	if (got != 1)
		return got;
	*out = {int(m.t), m.m, int(m.w), m.r, m.flag, std::string(m.s, len - HEADERSIZE - 1), len};
	in.pop();
	return 1;
}

// The messages arriving on one descriptor (the caller's, left open).
class MsgStream {
public:
	explicit MsgStream(int fd) : fd_(fd) {}

	// Waits at most timeout_ms for bytes, then takes all that are there
	// without waiting more: 1 if any came, 0 if none, -1 at the end of the
	// stream or on an error (ended() then says so).
	int fill(int timeout_ms) {
		int got = 0;
		pollfd p{fd_, POLLIN, 0};
		while (!ended_ && poll(&p, 1, got ? 0 : timeout_ms) > 0) {
			size_t avail;
			char *room = in_.room(1 << 16, &avail);
			ssize_t k = read(fd_, room, avail);
			if (k <= 0) {
				ended_ = true;
				break;
			}
			in_.commit(size_t(k));
			got = 1;
		}
		return got ? 1 : ended_ ? -1 : 0;
	}

	// The next whole message, waiting at most timeout_ms for it to come in
	// (0: one that is already there): 1 with *m (its text valid until the
	// next call); 0 if it did not; -1 if the stream is broken or ended first.
	int next(Msg *m, int timeout_ms) {
		return until(timeout_ms, [&] { return in_.next(m); });
	}
	int next(Message *m, int timeout_ms) {
		return until(timeout_ms, [&] { return take(in_, m); });
	}

	// The messages that come within timeout_ms in all (0: those already
	// there), at most `most` of them; fewer if the stream ends or breaks.
	std::vector<Message> collect(size_t most, int timeout_ms) {
		const auto deadline =
			std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
		std::vector<Message> got;
		Message m;
		while (got.size() < most && next(&m, ms_until(deadline)) == 1)
			got.push_back(std::move(m));
		return got;
	}

	bool ended() const { return ended_; }
	MsgReader &reader() { return in_; }

private:
	template <class Take>
	int until(int timeout_ms, Take take_one) {
		const auto deadline =
			std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
		// At the deadline, what has already come in is still read, once.
		for (bool last = false;;) {
			int got = take_one();
			if (got != 0)
				return got;
			if (ended_)
				return -1;
			if (last)
				return 0;
			const int left = ms_until(deadline);
			last = left == 0;
			if (fill(left) == 0)
				return 0;
		}
	}

	static int ms_until(std::chrono::steady_clock::time_point deadline) {
		// Rounded up, so that no wait ends before its deadline.
		auto left = std::chrono::ceil<std::chrono::milliseconds>(
			deadline - std::chrono::steady_clock::now());
		return int(std::max<long>(left.count(), 0));
	}

	int fd_;
	bool ended_ = false;
	MsgReader in_;
};

} // namespace testing_support
