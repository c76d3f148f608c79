// The handle against a fake editor on a socketpair: cutting, routing, the
// queue and set limits, reply matching, errors and disconnection.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/time.h>
#include <thread>

#include "capture.h"
#include "fakepeer.h"
#include "rpc_private.h"
#include "signals.h"

namespace {

using testing_support::StderrCapture;

class HandleTest : public testing::Test {
protected:
	void SetUp() override { h = rpc_init(peer.clientfd()); }
	void TearDown() override { rpc_freehandle(h); }

	// A request whose reply text the test does not need.
	char *request(Mtype t = WMattach) {
		Msg m;
		char *err = rpc_fill(h, &m, t, 1, nr, 0, nullptr);
		if (err == nullptr) {
			reply = m;
			free(m.s);
			reply.s = nullptr;
		}
		return err;
	}

	// A read on the client end fails after a while instead of hanging, so
	// a handle that waits when it should not makes the test fail.
	void bound_reads() {
		timeval tv{2, 0};
		setsockopt(peer.clientfd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	}

	FakePeer peer;
	Handle *h = nullptr;
	Msg reply{};
};

bool readable(int fd) {
	pollfd p{fd, POLLIN, 0};
	return poll(&p, 1, 0) > 0;
}

Bytes event(int i, const std::string &s = "") {
	return wire(WEreplace, 0, i, {uint32_t(i), uint32_t(i + 1)}, 0, s);
}

TEST_F(HandleTest, NewHandleIsConnectedAndEmpty) {
	EXPECT_TRUE(rpc_isconnected(h));
	EXPECT_TRUE(rpc_wouldblock(h));
	EXPECT_EQ(rpc_fileno(h), peer.clientfd());
	EXPECT_EQ(h->in.capacity(), 128u);
	peer.write(wire(WRattach, 0, 0, nr, 0, ""));
	EXPECT_EQ(request(), nullptr);
	EXPECT_EQ(peer.receive().m, 0);
}

TEST_F(HandleTest, CutsAMessageSplitAtEveryByte) {
	const Bytes msg = wire(WEexec, 3, 7, {1, 2}, 9, "split me");
	for (size_t k = 1; k < msg.size(); k++) {
		SCOPED_TRACE(k);
		peer.write(Bytes(msg.begin(), msg.begin() + long(k)));
		ASSERT_EQ(getbytes(h), 0);
		EXPECT_TRUE(rpc_wouldblock(h));
		EXPECT_EQ(h->in.pending(), k);
		peer.write(Bytes(msg.begin() + long(k), msg.end()));
		ASSERT_EQ(getbytes(h), 0);
		ASSERT_FALSE(rpc_wouldblock(h));
		EXPECT_EQ(h->in.pending(), 0u);
		Msg m;
		ASSERT_EQ(rpc_event(h, &m), 0);
		EXPECT_EQ(m.t, WEexec);
		EXPECT_EQ(m.w, 7);
		EXPECT_STREQ(m.s, "split me");
		free(m.s);
	}
}

TEST_F(HandleTest, RoutesSeveralMessagesInOrderAndKeepsThePart) {
	Bytes part = wire(WEgoto, 0, 5, nr, 0, "tail");
	part.resize(15);
	peer.write(event(1, "one") + wire(WRread, 4, 0, nr, 0, "reply") + event(2, "two")
	           + wire(WEfencepost, 5, 0, nr, 0, "nine") + part);
	ASSERT_EQ(getbytes(h), 0);
	EXPECT_EQ(h->in.pending(), 15u);
	EXPECT_EQ(Bytes(h->in.data(), h->in.data() + 15), part);
	Msg m;
	for (const char *want : {"one", "two"}) {
		ASSERT_EQ(rpc_event(h, &m), 0);
		EXPECT_STREQ(m.s, want);
		free(m.s);
	}
	EXPECT_TRUE(rpc_wouldblock(h));
	EXPECT_EQ(h->reply.n, 2);
	for (int num : {4, 5}) {
		ASSERT_TRUE(msgset_find(&h->reply, num, &m));
		free(m.s);
	}
}

TEST_F(HandleTest, GrowsOnceMoreThanTwelveBytesOfABigMessageArePending) {
	const Bytes big = wire(WEreplace, 0, 1, nr, 0, std::string(500, 'x'));
	peer.write(Bytes(big.begin(), big.begin() + 12));
	ASSERT_EQ(getbytes(h), 0);
	EXPECT_EQ(h->in.capacity(), 128u);
	peer.write(Bytes(big.begin() + 12, big.begin() + 13));
	ASSERT_EQ(getbytes(h), 0);
	EXPECT_EQ(h->in.capacity(), big.size() + 128);
	peer.write(Bytes(big.begin() + 13, big.end()));
	ASSERT_EQ(getbytes(h), 0);
	Msg m;
	ASSERT_EQ(rpc_event(h, &m), 0);
	EXPECT_EQ(strlen(m.s), 500u);
	free(m.s);
}

TEST_F(HandleTest, RequestDropsTheTwentiethEventButFindsItsReply) {
	Bytes in;
	for (int i = 0; i < 20; i++)
		in = in + event(i);
	peer.write(in + wire(WRattach, 0, 0, nr, 0, ""));
	StderrCapture captured;
	EXPECT_EQ(request(), nullptr);
	EXPECT_EQ(captured.text(), "rpc event queue overflow\n");
	EXPECT_FALSE(rpc_wouldblock(h));
	Msg m;
	for (int i = 0; i < 19; i++) {
		ASSERT_EQ(rpc_event(h, &m), 0);
		EXPECT_EQ(m.w, i);
		free(m.s);
	}
	EXPECT_TRUE(rpc_wouldblock(h));
}

TEST_F(HandleTest, WaitingForEventsLosesNoneAfterTheBufferGrew) {
	bound_reads();
	// One large message leaves a large buffer, so that one read can then
	// bring far more events than the queue holds.
	Bytes in = event(0, std::string(8000, 'l'));
	for (int i = 1; i <= 60; i++)
		in = in + event(i, "e");
	peer.write(in);
	StderrCapture captured;
	for (int i = 0; i <= 60; i++) {
		Msg m;
		ASSERT_EQ(rpc_event(h, &m), 0) << "event " << i;
		EXPECT_EQ(m.w, i);
		free(m.s);
	}
	EXPECT_EQ(captured.text(), "");
	EXPECT_TRUE(rpc_wouldblock(h));
}

// A caller that waits on the socket whenever rpc_wouldblock says an event is
// not at hand must never wait for events that are already in the buffer.
TEST_F(HandleTest, WouldblockCountsEventsLeftInTheBuffer) {
	bound_reads();
	Bytes in = event(0, std::string(8000, 'l'));
	for (int i = 1; i <= 60; i++)
		in = in + event(i, "e");
	peer.write(in);
	for (int i = 0; i <= 60; i++) {
		if (rpc_wouldblock(h)) {
			pollfd p{peer.clientfd(), POLLIN, 0};
			ASSERT_EQ(poll(&p, 1, 1000), 1) << "event " << i << " is not at hand";
		}
		Msg m;
		ASSERT_EQ(rpc_event(h, &m), 0) << "event " << i;
		EXPECT_EQ(m.w, i);
		free(m.s);
	}
	EXPECT_TRUE(rpc_wouldblock(h));
}

TEST_F(HandleTest, DropsTheTwentyFirstReply) {
	Bytes in;
	for (int i = 1; i <= 21; i++)
		in = in + wire(WRlist, i, 0, nr, 0, "r");
	peer.write(in);
	StderrCapture captured;
	while (h->in.pending() > 0 || h->reply.n < 20 || readable(peer.clientfd()))
		ASSERT_EQ(getbytes(h), 0);
	EXPECT_EQ(captured.text(), "rpc reply set overflow\n");
	EXPECT_TRUE(msgset_full(&h->reply));
	Msg m;
	EXPECT_FALSE(msgset_find(&h->reply, 21, &m));
	ASSERT_TRUE(msgset_find(&h->reply, 20, &m));
	free(m.s);
}

struct Malformed {
	const char *name;
	Bytes bytes;
	const char *why;
};

TEST_F(HandleTest, MalformedMessagesDisconnect) {
	Bytes toobig = wire(WEexec, 0, 0, nr, 0, "", uint32_t(MAXMSGSIZE) + 1);
	const Malformed cases[] = {
		{"bad cookie", wire(WEexec, 0, 0, nr, 0, "x", 0, 0xEDFE), "Bad message"},
		{"size 22", wire(WEexec, 0, 0, nr, 0, "", 22), "Bad message"},
		{"over the limit", Bytes(toobig.begin(), toobig.begin() + 16), "Message too long"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		FakePeer p;
		Handle *hh = rpc_init(p.clientfd());
		p.write(event(1, "before") + c.bytes);
		StderrCapture captured;
		Msg m;
		ASSERT_EQ(rpc_event(hh, &m), 0); // cut before the bad one: kept
		EXPECT_STREQ(m.s, "before");
		free(m.s);
		EXPECT_EQ(rpc_event(hh, &m), -1);
		EXPECT_EQ(captured.text(),
		          std::string("msg_init failed:  closing connection: ") + c.why + "\n");
		EXPECT_FALSE(rpc_isconnected(hh));
		EXPECT_EQ(rpc_fileno(hh), -1);
		EXPECT_EQ(hh->in.capacity(), 128u); // nothing allocated for the announcement
		rpc_freehandle(hh);
	}
}

TEST_F(HandleTest, PeerClosingDuringAWaitLosesTheConnectionButNotTheHandle) {
	const int fd = peer.clientfd();
	std::thread editor([&] {
		peer.receive();
		Bytes half = wire(WRattach, 0, 0, nr, 0, "cut short");
		half.resize(9);
		peer.write(half);
		peer.hangup();
	});
	EXPECT_STREQ(request(), "lost connection");
	editor.join();
	EXPECT_TRUE(rpc_isconnected(h));
	EXPECT_EQ(rpc_fileno(h), fd);
	EXPECT_EQ(h->in.pending(), 9u);
	Msg m;
	EXPECT_EQ(rpc_event(h, &m), -1);
}

TEST_F(HandleTest, WriteToAGonePeerFailsWithoutSignalAndDisconnects) {
	peer.hangup();
	StderrCapture captured;
	EXPECT_STREQ(request(), "lost connection");
	EXPECT_EQ(captured.text().rfind("rpc write: ", 0), 0u);
	EXPECT_FALSE(rpc_isconnected(h));
	const int id = h->id;
	EXPECT_STREQ(request(), "handle not connected");
	EXPECT_EQ(h->id, id);
}

TEST_F(HandleTest, ErrorRepliesFillErrAndOverwriteIt) {
	const std::string longtext(2000, 'e');
	peer.write(wire(WRerror, 0, 0, nr, 0, "no such window")
	           + wire(WRerror, 1, 0, nr, 0, "second") + wire(WRerror, 2, 0, nr, 0, longtext));
	char *first = request();
	ASSERT_NE(first, nullptr);
	EXPECT_STREQ(first, "no such window");
	char *second = request();
	EXPECT_EQ(second, first);
	EXPECT_STREQ(second, "second");
	char *third = request();
	EXPECT_EQ(std::string(third), longtext.substr(0, MAXERRMSG - 1));
}

TEST_F(HandleTest, AnyOtherReplyTypeIsSuccess) {
	peer.write(wire(WRgoto, 0, 4, {1, 2}, 0, "odd"));
	Msg m;
	ASSERT_EQ(rpc_fill(h, &m, WMlist, 0, nr, 0, nullptr), nullptr);
	EXPECT_EQ(m.t, WRgoto);
	EXPECT_STREQ(m.s, "odd");
	free(m.s);
}

TEST_F(HandleTest, BouncesEventsAndTypeNineButNotReplies) {
	char *text = strdup("keep");
	Msg reply{WRerror, 3, 1, {0, 0}, 0, text};
	StderrCapture captured;
	EXPECT_EQ(rpc_bounce(h, &reply), -1);
	EXPECT_EQ(captured.text(), "can only bounce events\n");
	EXPECT_TRUE(peer.pending().empty());
	EXPECT_EQ(reply.s, text); // still the caller's
	free(text);

	Msg nine{WEfencepost, 77, 2, {3, 4}, 5, strdup("nine")};
	EXPECT_EQ(rpc_bounce(h, &nine), 0);
	Sent s = peer.receive();
	EXPECT_EQ(s.t, 9);
	EXPECT_EQ(s.m, 77);
	EXPECT_EQ(s.s, "nine");
	EXPECT_EQ(h->id, 0);

	peer.hangup();
	Msg late{WEexec, 0, 1, nr, 0, strdup("late")};
	StderrCapture captured2;
	EXPECT_EQ(rpc_bounce(h, &late), -1);
	EXPECT_EQ(captured2.text().rfind("rpc write: ", 0), 0u);
	EXPECT_FALSE(rpc_isconnected(h));
}

TEST_F(HandleTest, EventsQueuedBeforeDisconnectStillComeOut) {
	peer.write(event(1) + event(2) + wire(WEexec, 0, 0, nr, 0, "", 0, 0x1234));
	StderrCapture captured;
	ASSERT_EQ(getbytes(h), -1);
	captured.text();
	ASSERT_FALSE(rpc_isconnected(h));
	Msg m;
	for (int i : {1, 2}) {
		ASSERT_EQ(rpc_event(h, &m), 0);
		EXPECT_EQ(m.w, i);
		free(m.s);
	}
	EXPECT_EQ(rpc_event(h, &m), -1);
	EXPECT_STREQ(request(), "handle not connected");
}

TEST_F(HandleTest, SixtyFiveThousandFiveHundredThirtySeventhRequestIsNumberedZero) {
	h->id = 65535;
	peer.write(wire(WRattach, 65535, 0, nr, 0, "") + wire(WRattach, 0, 0, nr, 0, ""));
	EXPECT_EQ(request(), nullptr);
	EXPECT_EQ(request(), nullptr);
	EXPECT_EQ(reply.m, 0);
	EXPECT_EQ(peer.receive().m, 65535);
	EXPECT_EQ(peer.receive().m, 0);
	EXPECT_EQ(h->id, 65537);
}

TEST_F(HandleTest, RefusesAMessageOverTheLimitAndSendsNothing) {
	std::string huge(size_t(MAXMSGSIZE) - HEADERSIZE, 'h');
	Msg m;
	EXPECT_STREQ(rpc_fill(h, &m, WMreplace, 1, nr, 0, huge.data()), "message too long");
	EXPECT_EQ(h->id, 0);
	EXPECT_TRUE(rpc_isconnected(h));
	EXPECT_TRUE(peer.pending().empty());
}

TEST_F(HandleTest, FreeingReleasesHeldTexts) {
	// LeakSanitizer, in the sanitized build, holds this test to it.
	peer.write(event(1, "queued") + wire(WRlist, 9, 0, nr, 0, "held"));
	ASSERT_EQ(getbytes(h), 0);
	EXPECT_FALSE(rpc_wouldblock(h));
	EXPECT_EQ(h->reply.n, 1);
}

// The interrupt hook: a signal during the wait lets the caller give up,
// and the handle serves the next request as if nothing had happened.
int interrupts_seen = 0;
int give_up_second_time() { return ++interrupts_seen >= 2; }

void abandoned_wraps(Handle *h, FakePeer &peer) {
	h->abandoned[0] = 7; // as if request 7 had been given up, never answered
	h->id = 65536 + 7;
	peer.write(wire(WRattach, 7, 0, nr, 0, "wrapped"));
	Msg m;
	ASSERT_EQ(rpc_fill(h, &m, WMlist, 0, nr, 0, nullptr), nullptr);
	EXPECT_STREQ(m.s, "wrapped");
	free(m.s);
}

TEST_F(HandleTest, InterruptedWaitsCanBeGivenUpAndTheHandleGoesOn) {
	rpc_setinterrupt(h, give_up_second_time);
	{
		testing_support::AlarmTicker tick; // read sees EINTR
		// Two requests given up before either answer comes.
		for (int i = 0; i < 2; i++) {
			interrupts_seen = 0;
			EXPECT_STREQ(request(), "interrupted");
			EXPECT_EQ(interrupts_seen, 2);
		}
	}
	EXPECT_TRUE(rpc_isconnected(h));

	// Their late replies are not taken for the next request, nor kept.
	peer.write(wire(WRattach, 0, 0, nr, 0, "late") + wire(WRattach, 1, 0, nr, 0, "later")
	           + wire(WRattach, 2, 0, nr, 0, "next"));
	Msg m;
	ASSERT_EQ(rpc_fill(h, &m, WMlist, 0, nr, 0, nullptr), nullptr);
	EXPECT_STREQ(m.s, "next");
	free(m.s);
	EXPECT_EQ(h->reply.n, 0);

	// A number given up whose reply never came is free again once the
	// numbers come round to it.
	bound_reads();
	abandoned_wraps(h, peer);
}

} // namespace

namespace {

// rpc_eventnow never waits: it takes what is queued or at hand, says when
// nothing is, and tells a connection that ended from one that is only quiet.
TEST_F(HandleTest, EventNowTakesWhatIsAtHandAndNeverWaits) {
	Msg m;
	EXPECT_EQ(rpc_eventnow(h, &m), 1); // nothing sent yet: no wait
	const Bytes msg = event(1, "one");
	peer.write(Bytes(msg.begin(), msg.begin() + 7));
	EXPECT_EQ(rpc_eventnow(h, &m), 1); // part of one only
	// The rest, a reply that stays for its request, and a second event.
	peer.write(Bytes(msg.begin() + 7, msg.end()) + wire(WRattach, 0, 0, nr, 0, "")
	           + event(2, "two"));
	for (const char *want : {"one", "two"}) {
		ASSERT_EQ(rpc_eventnow(h, &m), 0) << want;
		EXPECT_STREQ(m.s, want);
		free(m.s);
	}
	EXPECT_EQ(rpc_eventnow(h, &m), 1);
	EXPECT_EQ(h->reply.n, 1);
	EXPECT_TRUE(rpc_isconnected(h));
	// Queued events still come out after the end; then the end is told.
	peer.write(event(3, "last"));
	peer.hangup();
	ASSERT_EQ(rpc_eventnow(h, &m), 0);
	EXPECT_STREQ(m.s, "last");
	free(m.s);
	EXPECT_EQ(rpc_eventnow(h, &m), -1);
}

TEST_F(HandleTest, EventNowHandsOutWhatCameBeforeAMalformedMessage) {
	peer.write(event(1, "kept") + wire(WEexec, 0, 0, nr, 0, "x", 0, 0xEDFE));
	Msg m;
	testing_support::StderrCapture captured;
	ASSERT_EQ(rpc_eventnow(h, &m), 0);
	EXPECT_STREQ(m.s, "kept");
	free(m.s);
	EXPECT_EQ(rpc_eventnow(h, &m), -1);
	EXPECT_FALSE(rpc_isconnected(h));
	EXPECT_EQ(captured.text(), "msg_init failed:  closing connection: Bad message\n");
}

} // namespace
