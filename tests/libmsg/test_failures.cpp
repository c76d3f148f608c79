// Failures as values: every text a request can fail with, beside its kind;
// the interrupt hook with a context; the handle's time-out.  A fake editor
// on a socketpair produces each fault.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <sys/time.h>
#include <thread>

#include "capture.h"
#include "fakepeer.h"
#include "rpc_private.h"
#include "signals.h"

namespace {

using testing_support::StderrCapture;

// The limits stand in one enumeration: they combine without a cast, and
// MAXTEXT is what a message of MAXMSGSIZE bytes leaves for its text.
static_assert(MAXERRMSG + HSIZE == 1036);
static_assert(MAXTEXT == MAXMSGSIZE - HEADERSIZE - 1);

using Ticker = testing_support::AlarmTicker;

int giveup(void *) { return 1; }

// A handle on a fresh fake editor, freed at the end.
struct Conn {
	FakePeer peer;
	Handle *h = rpc_init(peer.clientfd());
	~Conn() { rpc_freehandle(h); }
};

char *attach(Handle *h) { return rpc_attach(h, 1, WEexec); }

// The reply to request 0, given up, comes late, then one numbered 1 for the
// next request: the late one is dropped, neither taken for it nor kept.
void expect_late_reply_dropped(Conn &c) {
	c.peer.write(wire(WRattach, 0, 0, nr, 0, "late") + wire(WRlist, 1, 0, nr, 0, "mine"));
	char *list = nullptr;
	ASSERT_EQ(rpc_list(c.h, &list), nullptr);
	EXPECT_STREQ(list, "mine");
	free(list);
	EXPECT_EQ(c.h->reply.n, 0);
}

TEST(FailureKinds, EachTextWithItsKind) {
	struct Case {
		const char *what;
		std::function<void(Conn &)> prepare; // what the editor does first
		std::function<char *(Handle *)> call;
		const char *text; // null: the editor's own text
		RpcFailure kind;
	};
	const std::string huge(size_t(MAXTEXT) + 1, 'h');
	char room[4];
	const Case cases[] = {
		{"success", [](Conn &c) { c.peer.write(wire(WRattach, 0, 0, nr, 0, "")); }, attach,
	         nullptr, RPC_OK},
		{"the editor refuses",
	         [](Conn &c) { c.peer.write(wire(WRerror, 0, 0, nr, 0, "no such window 1")); },
	         attach, "no such window 1", RPC_EREFUSED},
		{"the editor hangs up", [](Conn &c) { c.peer.hangup(); }, attach, "lost connection",
	         RPC_ELOST},
		{"a disconnected handle",
	         [](Conn &c) {
			 c.peer.hangup();
			 StderrCapture quiet;
			 attach(c.h); // the failed write disconnects it
		 },
	         attach, "handle not connected", RPC_ELOST},
		{"a malformed message",
	         [](Conn &c) { c.peer.write(wire(WRattach, 0, 0, nr, 0, "", 0, 0xEDFE)); }, attach,
	         "lost connection", RPC_EPROTOCOL},
		{"interrupted", [](Conn &c) { rpc_setinterruptwith(c.h, giveup, nullptr); },
	         [](Handle *h) {
			 Ticker tick;
			 return attach(h);
		 },
	         "interrupted", RPC_EINTERRUPTED},
		{"timed out", [](Conn &c) { rpc_settimeout(c.h, 50); }, attach, "timed out",
	         RPC_ETIMEDOUT},
		{"window id out of range", nullptr,
	         [](Handle *h) { return rpc_attach(h, 65536, 0); }, "window id out of range",
	         RPC_EOUTOFRANGE},
		{"message too long", nullptr,
	         [&](Handle *h) { return rpc_replace(h, 1, nr, huge.c_str()); }, "message too long",
	         RPC_ETOOLARGE},
		{"reply too long for range",
	         [](Conn &c) { c.peer.write(wire(WRread, 0, 0, nr, 0, "abcd")); },
	         [&](Handle *h) { return rpc_read(h, 1, range(0, 1), room); },
	         "reply too long for range", RPC_ETOOLARGE},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Conn conn;
		if (c.prepare)
			c.prepare(conn);
		StderrCapture quiet;
		char *err = c.call(conn.h);
		quiet.text();
		EXPECT_EQ(rpc_failure(conn.h), c.kind);
		if (c.kind == RPC_OK)
			EXPECT_EQ(err, nullptr);
		else
			EXPECT_STREQ(err, c.text);
	}
}

// The kind is that of the last operation: a success clears it, and the
// queries leave it alone.
TEST(FailureKinds, ASuccessClearsTheKind) {
	Conn c;
	EXPECT_EQ(rpc_failure(c.h), RPC_OK);
	c.peer.write(wire(WRerror, 0, 0, nr, 0, "no") + wire(WRattach, 1, 0, nr, 0, ""));
	EXPECT_STREQ(attach(c.h), "no");
	rpc_wouldblock(c.h);
	rpc_isconnected(c.h);
	EXPECT_EQ(rpc_failure(c.h), RPC_EREFUSED);
	EXPECT_EQ(attach(c.h), nullptr);
	EXPECT_EQ(rpc_failure(c.h), RPC_OK);
}

TEST(FailureKinds, EventsAndBounces) {
	Msg m;
	{
		SCOPED_TRACE("rpc_event: end of the stream, then a malformed message");
		Conn c;
		c.peer.write(wire(WEexec, 0, 1, nr, 0, "x"));
		ASSERT_EQ(rpc_event(c.h, &m), 0);
		free(m.s);
		EXPECT_EQ(rpc_failure(c.h), RPC_OK);
		c.peer.hangup();
		EXPECT_EQ(rpc_event(c.h, &m), -1);
		EXPECT_EQ(rpc_failure(c.h), RPC_ELOST);
		EXPECT_EQ(rpc_eventnow(c.h, &m), -1);
		EXPECT_EQ(rpc_failure(c.h), RPC_ELOST);

		Conn bad;
		bad.peer.write(wire(WEexec, 0, 0, nr, 0, "", 22));
		StderrCapture quiet;
		EXPECT_EQ(rpc_event(bad.h, &m), -1);
		EXPECT_EQ(rpc_failure(bad.h), RPC_EPROTOCOL);
	}
	{
		SCOPED_TRACE("rpc_eventnow with nothing at hand is no failure");
		Conn c;
		EXPECT_EQ(rpc_eventnow(c.h, &m), 1);
		EXPECT_EQ(rpc_failure(c.h), RPC_OK);
	}
	{
		SCOPED_TRACE("rpc_bounce");
		Conn c;
		StderrCapture quiet;
		Msg reply{WRlist, 0, 1, nr, 0, nullptr};
		EXPECT_EQ(rpc_bounce(c.h, &reply), -1);
		EXPECT_EQ(rpc_failure(c.h), RPC_EMISUSE);
		Msg far{WEexec, 0, 70000, nr, 0, strdup("x")};
		EXPECT_EQ(rpc_bounce(c.h, &far), -1);
		EXPECT_EQ(rpc_failure(c.h), RPC_EOUTOFRANGE);
		Msg fine{WEexec, 0, 1, nr, 0, strdup("x")};
		EXPECT_EQ(rpc_bounce(c.h, &fine), 0);
		EXPECT_EQ(rpc_failure(c.h), RPC_OK);
		c.peer.hangup();
		Msg late{WEexec, 0, 1, nr, 0, strdup("x")};
		EXPECT_EQ(rpc_bounce(c.h, &late), -1);
		EXPECT_EQ(rpc_failure(c.h), RPC_ELOST);
	}
}

// --- the hook with a context ---

struct Counter {
	int asked = 0;
	int giveupat;
};

int count_and_giveup(void *ctx) {
	Counter *c = static_cast<Counter *>(ctx);
	return ++c->asked >= c->giveupat;
}

int plain_calls = 0;
int plain_hook() {
	plain_calls++;
	return 1;
}

TEST(InterruptWith, AsksWithItsContextAndReplacesThePlainHook) {
	Conn c;
	Counter counter{0, 3};
	rpc_setinterrupt(c.h, plain_hook);
	rpc_setinterruptwith(c.h, count_and_giveup, &counter);
	{
		Ticker tick;
		EXPECT_STREQ(attach(c.h), "interrupted");
	}
	EXPECT_EQ(counter.asked, 3);
	EXPECT_EQ(plain_calls, 0);

	// The plain hook replaces the one with a context in turn.
	rpc_setinterrupt(c.h, plain_hook);
	{
		Ticker tick;
		Msg m;
		EXPECT_EQ(rpc_event(c.h, &m), -1);
	}
	EXPECT_EQ(rpc_failure(c.h), RPC_EINTERRUPTED);
	EXPECT_EQ(plain_calls, 1);
	EXPECT_EQ(counter.asked, 3);

	// The handle goes on: both given-up replies are discarded when they come.
	expect_late_reply_dropped(c);
}

// --- the time-out ---

TEST(Timeout, ARequestGivesUpAndItsLateReplyIsDiscarded) {
	Conn c;
	rpc_settimeout(c.h, 100);
	EXPECT_STREQ(attach(c.h), "timed out");
	EXPECT_EQ(rpc_failure(c.h), RPC_ETIMEDOUT);
	EXPECT_TRUE(rpc_isconnected(c.h));
	EXPECT_EQ(c.peer.receive().t, WMattach); // it was sent whole

	// The late reply, then the next request's: each goes where it belongs.
	expect_late_reply_dropped(c);

	// Events are awaited as long, and no longer.
	Msg m;
	EXPECT_EQ(rpc_event(c.h, &m), -1);
	EXPECT_EQ(rpc_failure(c.h), RPC_ETIMEDOUT);
	c.peer.write(wire(WEexec, 0, 4, nr, 0, "cmd"));
	ASSERT_EQ(rpc_event(c.h, &m), 0);
	EXPECT_EQ(m.w, 4);
	free(m.s);

	// A time-out of 0 still takes a reply that is already there.
	rpc_settimeout(c.h, 0);
	c.peer.write(wire(WRattach, 2, 0, nr, 0, ""));
	EXPECT_EQ(attach(c.h), nullptr);
	EXPECT_EQ(c.peer.receive().t, WMlist);
	EXPECT_EQ(c.peer.receive().t, WMattach);

	// No time-out again: the wait lasts until the reply comes.
	rpc_settimeout(c.h, -1);
	std::thread editor([&] {
		usleep(300 * 1000);
		c.peer.write(wire(WRattach, 3, 0, nr, 0, ""));
	});
	EXPECT_EQ(attach(c.h), nullptr);
	editor.join();
}

// An editor that takes nothing cannot hold a large request past the
// time-out either; part of it went out, so the handle is disconnected.
TEST(Timeout, BoundsTheSendOfARequestTheEditorDoesNotTake) {
	Conn c;
	rpc_settimeout(c.h, 100);
	const std::string big(16 << 20, 'b');
	EXPECT_STREQ(rpc_replace(c.h, 1, nr, big.c_str()), "timed out");
	EXPECT_EQ(rpc_failure(c.h), RPC_ETIMEDOUT);
	EXPECT_FALSE(rpc_isconnected(c.h));
}

// A signal without a hook does not end a bounded wait early, nor lose it.
TEST(Timeout, ASignalWithoutAHookGoesOnWaiting) {
	Conn c;
	rpc_settimeout(c.h, 10000);
	std::thread editor([&] {
		usleep(200 * 1000);
		c.peer.write(wire(WRattach, 0, 0, nr, 0, ""));
	});
	{
		Ticker tick;
		EXPECT_EQ(attach(c.h), nullptr);
	}
	editor.join();
}

// --- a window's length ---

// A fake editor whose window `length` positions long answers empty reads
// as the editor does, and counts them.
struct LengthEditor {
	Conn c;
	uint64_t length;
	int reads = 0;
	int hangup_at; // the read at which the editor hangs up, -1: never
	std::thread t;

	explicit LengthEditor(uint64_t len, int hangup_at_read = -1)
	    : length(len), hangup_at(hangup_at_read) {
		t = std::thread([this] {
			for (;;) {
				Sent s;
				try {
					s = c.peer.receive();
				} catch (...) {
					return;
				}
				if (reads++ == hangup_at) {
					c.peer.hangup();
					return;
				}
				if (s.w != 1)
					c.peer.write(
						wire(WRerror, s.m, s.w, nr, 0, "no such window"));
				else if (s.r.p0 <= length)
					c.peer.write(wire(WRread, s.m, s.w, s.r, 0, ""));
				else
					c.peer.write(wire(WRerror, s.m, s.w, nr, 0,
					                  "range out of bounds"));
			}
		});
	}
	~LengthEditor() {
		shutdown(c.peer.clientfd(), SHUT_WR);
		t.join();
	}
};

TEST(Length, FoundInAboutTwoLog2Requests) {
	for (uint64_t len :
	     {0ull, 1ull, 2ull, 3ull, 1000ull, 5ull << 20, (1ull << 32) - 2, (1ull << 32) - 1}) {
		SCOPED_TRACE(len);
		LengthEditor ed(len);
		uint32_t got = 7;
		ASSERT_EQ(rpc_length(ed.c.h, 1, &got), nullptr);
		EXPECT_EQ(got, len);
		EXPECT_EQ(rpc_failure(ed.c.h), RPC_OK);
		int bits = 1;
		while ((len + 1) >> bits)
			bits++;
		EXPECT_LE(ed.reads, 2 * bits + 1);
	}
}

TEST(Length, FailuresComeBackAsTheyCame) {
	{
		SCOPED_TRACE("no such window");
		LengthEditor ed(10);
		uint32_t got = 7;
		EXPECT_STREQ(rpc_length(ed.c.h, 2, &got), "no such window");
		EXPECT_EQ(rpc_failure(ed.c.h), RPC_EREFUSED);
		EXPECT_EQ(got, 7u);
	}
	// A lost connection during the bisection is no end of the text.
	for (int at : {0, 3, 8}) {
		SCOPED_TRACE(at);
		LengthEditor ed(1000, at);
		uint32_t got = 7;
		EXPECT_STREQ(rpc_length(ed.c.h, 1, &got), "lost connection");
		EXPECT_EQ(rpc_failure(ed.c.h), RPC_ELOST);
		EXPECT_EQ(got, 7u);
	}
	{
		SCOPED_TRACE("window id out of range");
		Conn c;
		uint32_t got = 7;
		EXPECT_STREQ(rpc_length(c.h, -1, &got), "window id out of range");
		EXPECT_EQ(rpc_failure(c.h), RPC_EOUTOFRANGE);
		EXPECT_TRUE(c.peer.pending().empty());
	}
}

} // namespace
