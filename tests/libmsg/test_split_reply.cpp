// The same reply succeeds or fails the same way however the stream splits
// it: its text ends at its first NUL on every path, the reply taken whole
// from the front of the input and the reply cut among other messages alike.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/ioctl.h>
#include <thread>

#include "fakepeer.h"
#include "libmsg.h"

namespace {

// Writes the first k bytes, waits until the handle has read all of them,
// then writes the rest: the handle meets the stream split at k.
void sendsplit(FakePeer &peer, const Bytes &b, size_t k) {
	peer.write(Bytes(b.begin(), b.begin() + long(k)));
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	int unread = 1;
	while (std::chrono::steady_clock::now() < deadline
	       && ioctl(peer.clientfd(), FIONREAD, &unread) == 0 && unread > 0)
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	peer.write(Bytes(b.begin() + long(k), b.end()));
}

TEST(SplitReply, TheTextEndsAtItsFirstNulAtEverySplit) {
	// "ab", a NUL, then bytes that would not fit the room of range(0, 1).
	const std::string text("ab\0cdefgh", 9);
	const Bytes reply = wire(WRread, 0, 1, nr, 0, text);
	const Bytes event = wire(WEexec, 0, 1, nr, 0, "before");
	struct Stream {
		const char *what;
		Bytes bytes;
		bool withevent;
	};
	const Stream streams[] = {
		{"the reply alone", reply, false},
		{"the reply behind an event", event + reply, true},
	};
	for (const auto &s : streams) {
		for (size_t k = 1; k <= s.bytes.size(); k++) {
			SCOPED_TRACE(std::string(s.what) + ", split at " + std::to_string(k));
			FakePeer peer;
			Handle *h = rpc_init(peer.clientfd());
			std::thread editor([&] { sendsplit(peer, s.bytes, k); });
			char room[UTFmax + 1];
			char *err = rpc_read(h, 1, range(0, 1), room);
			editor.join();
			EXPECT_EQ(err, nullptr) << err;
			if (err == nullptr) {
				EXPECT_STREQ(room, "ab");
			}
			EXPECT_EQ(rpc_failure(h), RPC_OK);
			Msg m;
			EXPECT_EQ(rpc_eventnow(h, &m), s.withevent ? 0 : 1);
			if (s.withevent)
				free(m.s);
			rpc_freehandle(h);
		}
	}
}

// Who takes the text where it lies is handed the same length on every
// path too.
TEST(SplitReply, ReadWithIsHandedTheTextUpToItsNul) {
	const Bytes reply = wire(WRread, 0, 1, nr, 0, std::string("xyz\0\0tail", 9));
	for (size_t k = 1; k <= reply.size(); k++) {
		SCOPED_TRACE(k);
		FakePeer peer;
		Handle *h = rpc_init(peer.clientfd());
		std::thread editor([&] { sendsplit(peer, reply, k); });
		std::string got;
		auto take = [](void *arg, const char *t, size_t len) {
			static_cast<std::string *>(arg)->assign(t, len + 1);
			return 0;
		};
		EXPECT_EQ(rpc_readwith(h, 1, range(0, 5), take, &got), nullptr);
		editor.join();
		EXPECT_EQ(got, std::string("xyz\0", 4));
		rpc_freehandle(h);
	}
}

} // namespace
