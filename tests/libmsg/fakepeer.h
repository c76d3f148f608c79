// A fake editor on the other end of a socketpair: it writes exactly the bytes
// a test wants, when the test wants, and reads back what the handle sent.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "libmsg.h"
#include "messages.h"
#include "socket.h"
#include "wire.h"

using testing_support::Bytes;
using testing_support::wire;

// What a fake peer sees of one message sent to it.
using Sent = testing_support::Message;

class FakePeer {
public:
	FakePeer() = default;
	FakePeer(const FakePeer &) = delete;
	FakePeer &operator=(const FakePeer &) = delete;

	// The end to hand to rpc_init, which then owns it.
	int clientfd() const { return pair_.theirs(); }

	void write(const Bytes &b) {
		if (!testing_support::send_all(pair_.ours(), b))
			throw std::runtime_error("fake peer write");
	}

	void hangup() { pair_.close_ours(); }

	// Bytes the handle has written and the peer has not taken yet, waiting
	// at most timeout_ms for the first of them.
	Bytes pending(int timeout_ms = 0) {
		MsgReader &r = in_.reader();
		in_.fill(r.pending() == 0 ? timeout_ms : 0);
		Bytes out(r.data(), r.data() + r.pending());
		r.clear();
		return out;
	}

	// Reads one whole message the handle sent (waits up to 5 s).
	Sent receive() {
		Sent s;
		int got = in_.next(&s, 5000);
		if (got == 0)
			throw std::runtime_error("fake peer: nothing sent");
		if (got < 0)
			throw std::runtime_error(in_.ended()
			                                 ? std::string("fake peer: read")
			                                 : "fake peer: " + in_.reader().reason());
		return s;
	}

private:
	testing_support::SocketPair pair_;
	testing_support::MsgStream in_{pair_.ours()};
};
