// A fake editor on the other end of a socketpair: it writes exactly the bytes
// a test wants, when the test wants, and reads back what the handle sent.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "libmsg.h"
#include "messages.h"
#include "wire.h"

using testing_support::Bytes;
using testing_support::wire;

// What a fake peer sees of one message sent to it.
using Sent = testing_support::Message;

class FakePeer {
public:
	FakePeer() {
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
			throw std::runtime_error("socketpair");
		client_ = sv[0];
		peer_ = sv[1];
		in_.emplace(peer_);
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

	// Bytes the handle has written and the peer has not taken yet, waiting
	// at most timeout_ms for the first of them.
	Bytes pending(int timeout_ms = 0) {
		MsgReader &r = in_->reader();
		if (r.pending() == 0)
			in_->fill(timeout_ms);
		else
			in_->fill(0);
		Bytes out(r.data(), r.data() + r.pending());
		r.clear();
		return out;
	}

	// Reads one whole message the handle sent (waits up to 5 s).
	Sent receive() {
		Sent s;
		int got = in_->next(&s, 5000);
		if (got == 0)
			throw std::runtime_error("fake peer: nothing sent");
		if (got < 0)
			throw std::runtime_error(in_->ended() ? "fake peer: read"
			                                      : "fake peer: bad message");
		return s;
	}

private:
	int client_ = -1;
	int peer_ = -1;
	std::optional<testing_support::MsgStream> in_;
};
