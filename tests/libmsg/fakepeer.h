// A fake editor on the other end of a socketpair: it writes exactly the bytes
// a test wants, when the test wants, and reads back what the handle sent.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "libmsg.h"

using Bytes = std::vector<uint8_t>;

// Encodes one message by hand, independently of msg_flatten, so that tests
// of the reader do not lean on the writer.
inline Bytes wire(int t, int m, int w, Range r, uint16_t flag, const std::string &s,
                  uint32_t announced = 0, uint16_t cookie = 0xFEED) {
	uint32_t len = announced ? announced : uint32_t(22 + s.size() + 1);
	Bytes b(22 + s.size() + 1, 0);
	auto put = [&](size_t at, uint32_t v, int width) {
		for (int i = 0; i < width; i++)
			b[at + size_t(i)] = uint8_t(v >> (8 * (width - 1 - i)));
	};
	put(0, cookie, 2);
	put(2, uint32_t(t), 2);
	put(4, len, 4);
	put(8, uint32_t(m), 2);
	put(10, uint32_t(w), 2);
	put(12, r.p0, 4);
	put(16, r.p1, 4);
	put(20, flag, 2);
	for (size_t i = 0; i < s.size(); i++)
		b[22 + i] = uint8_t(s[i]);
	return b;
}

inline Bytes operator+(Bytes a, const Bytes &b) {
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// What a fake peer sees of one message sent to it.
struct Sent {
	int t, m, w;
	Range r;
	uint16_t flag;
	std::string s;
	uint32_t len;
};

class FakePeer {
public:
	FakePeer() {
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
			throw std::runtime_error("socketpair");
		client_ = sv[0];
		peer_ = sv[1];
	}
	~FakePeer() {
		if (peer_ >= 0)
			close(peer_);
	}
	FakePeer(const FakePeer &) = delete;
	FakePeer &operator=(const FakePeer &) = delete;

	// The end to hand to rpc_init, which then owns it.
	int clientfd() const { return client_; }

	void write(const Bytes &b) {
		size_t done = 0;
		while (done < b.size()) {
			ssize_t k = ::send(peer_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
			if (k < 0 && errno == EINTR)
				continue;
			if (k <= 0)
				throw std::runtime_error("fake peer write");
			done += size_t(k);
		}
	}

	void hangup() {
		close(peer_);
		peer_ = -1;
	}

	// Bytes the handle has written and the peer has not read yet, waiting
	// at most timeout_ms for the first of them.
	Bytes pending(int timeout_ms = 0) {
		Bytes out;
		pollfd p{peer_, POLLIN, 0};
		while (poll(&p, 1, out.empty() ? timeout_ms : 0) > 0) {
			uint8_t tmp[65536];
			ssize_t k = ::read(peer_, tmp, sizeof tmp);
			if (k <= 0)
				break;
			out.insert(out.end(), tmp, tmp + k);
		}
		return out;
	}

	// Reads one whole message the handle sent (waits up to 5 s).
	Sent receive() {
		Bytes b = readn(22);
		uint32_t len = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
		if (len < 23)
			throw std::runtime_error("fake peer: bad length");
		Bytes rest = readn(len - 22);
		Sent s;
		s.t = b[2] << 8 | b[3];
		s.len = len;
		s.m = b[8] << 8 | b[9];
		s.w = b[10] << 8 | b[11];
		s.r.p0 = uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
		s.r.p1 = uint32_t(b[16]) << 24 | uint32_t(b[17]) << 16 | uint32_t(b[18]) << 8 | b[19];
		s.flag = uint16_t(b[20] << 8 | b[21]);
		s.s.assign(rest.begin(), rest.end() - 1);
		if (rest.back() != 0)
			throw std::runtime_error("fake peer: text not terminated");
		return s;
	}

private:
	Bytes readn(size_t n) {
		Bytes out(n);
		size_t done = 0;
		while (done < n) {
			pollfd p{peer_, POLLIN, 0};
			if (poll(&p, 1, 5000) <= 0)
				throw std::runtime_error("fake peer: nothing sent");
			ssize_t k = ::read(peer_, out.data() + done, n - done);
			if (k <= 0)
				throw std::runtime_error("fake peer: read");
			done += size_t(k);
		}
		return out;
	}

	int client_ = -1;
	int peer_ = -1;
};
