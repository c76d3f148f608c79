// The eleven requests against a fake editor: what each puts on the wire,
// what it takes from the reply, and that a failure leaves its outputs alone.
// A new handle numbers its first request 0, so the reply can be written
// before the request is made.  Texts that should be released are checked by
// the leak checker of the sanitized build.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "capture.h"
#include "fakepeer.h"
#include "libmsg.h"
#include "request_table.h"

namespace {

using testing_support::StderrCapture;

using request_table::every_request;
using request_table::name;
using request_table::Outputs;
using request_table::text;

// What a request must send, beside the number 0 of a new handle's first.
struct WireCase {
	const char *what;
	std::function<char *(Handle *)> call;
	int t, w;
	Range r;
	uint16_t flag;
	std::string s;
};

TEST(Requests, EachSendsExactlyItsFields) {
	std::vector<WireCase> cases;
	for (const auto &q : every_request())
		cases.push_back({q.what,
		                 [&q](Handle *h) {
					 Outputs o(7);
					 return q.call(h, o);
				 },
		                 int(q.t), q.names_window ? 7 : 0, q.r, q.flag, q.s});
	const WireCase more[] = {
		{"goto without setting dot",
	         [](Handle *h) {
			 int w = 7;
			 Range r{3, 9};
			 return rpc_goto(h, &w, &r, text, false);
		 },
	         WMgoto,
	         7,
	         {3, 9},
	         0,
	         text},
		{"a null text goes out empty", [](Handle *h) { return rpc_exec(h, 7, nullptr); },
	         WMexec, 7, nr, 0, ""},
		{"the highest window id", [](Handle *h) { return rpc_attach(h, 0xFFFF, 1); },
	         WMattach, 0xFFFF, nr, 1, ""},
	};
	cases.insert(cases.end(), std::begin(more), std::end(more));
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		FakePeer peer;
		// A reply with a text, so that requests that drop it have one to drop.
		peer.write(wire(c.t + 1, 0, 0, nr, 0, "reply"));
		Handle *h = rpc_init(peer.clientfd());
		EXPECT_EQ(c.call(h), nullptr);
		Sent sent = peer.receive();
		EXPECT_EQ(sent.t, c.t);
		EXPECT_EQ(sent.m, 0);
		EXPECT_EQ(sent.w, c.w);
		EXPECT_EQ(sent.r.p0, c.r.p0);
		EXPECT_EQ(sent.r.p1, c.r.p1);
		EXPECT_EQ(sent.flag, c.flag);
		EXPECT_EQ(sent.s, c.s);
		EXPECT_TRUE(peer.pending().empty()) << "more than one message went out";
		rpc_freehandle(h);
	}
	// The caller's texts are only copied.
	EXPECT_STREQ(text, "some text");
	EXPECT_STREQ(name, "/usr/ann/notes");
}

// A handle with its reply already waiting in the socket.
class Answered : public testing::Test {
protected:
	void answer(const Bytes &reply) {
		peer.write(reply);
		h = rpc_init(peer.clientfd());
	}
	void TearDown() override { rpc_freehandle(h); } // null too
	FakePeer peer;
	Handle *h = nullptr;
};

TEST(Requests, TextRepliesAreHandedOver) {
	using TextRequest = std::function<char *(Handle *, char **)>;
	const struct {
		const char *what;
		TextRequest call;
		int replytype;
	} cases[] = {
		{"list", [](Handle *h, char **out) { return rpc_list(h, out); }, WRlist},
		{"getname", [](Handle *h, char **out) { return rpc_getname(h, 3, out); },
	         WRgetname},
		{"gettools", [](Handle *h, char **out) { return rpc_gettools(h, 3, out); },
	         WRgettools},
		// The reply's type is not compared with the request's.
		{"getname answered as list",
	         [](Handle *h, char **out) { return rpc_getname(h, 3, out); }, WRlist},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		FakePeer p;
		p.write(wire(c.replytype, 0, 9, {1, 2}, 4, "1 /tmp/a\n2 /tmp/b"));
		Handle *hh = rpc_init(p.clientfd());
		char *out = nullptr;
		ASSERT_EQ(c.call(hh, &out), nullptr);
		ASSERT_NE(out, nullptr);
		EXPECT_STREQ(out, "1 /tmp/a\n2 /tmp/b");
		free(out); // the caller's to release
		rpc_freehandle(hh);
	}
}

TEST_F(Answered, NewGivesTheReplysWindow) {
	answer(wire(WRnew, 0, 42, {5, 6}, 0, "released by the request"));
	int id = -1;
	ASSERT_EQ(rpc_new(h, name, &id, 0), nullptr);
	EXPECT_EQ(id, 42);
}

TEST_F(Answered, GotoUpdatesWindowAndRangeInPlace) {
	answer(wire(WRgoto, 0, 12, {100, 105}, 0, "released by the request"));
	int w = 7;
	Range r{3, 9};
	ASSERT_EQ(rpc_goto(h, &w, &r, text, true), nullptr);
	EXPECT_EQ(w, 12);
	EXPECT_EQ(r.p0, 100u);
	EXPECT_EQ(r.p1, 105u);
}

// The buffer is exactly the room the range gives (or a little, for ranges
// too large to allocate), so a write past that room is caught.
TEST(ReadRequest, CopiesOnlyWhatTheRangeHasRoomFor) {
	const struct {
		const char *what;
		Range r;
		std::string reply;
		bool fits;
	} cases[] = {
		{"three bytes per position", {10, 12}, "abcdef", true},
		{"one byte too many", {10, 12}, "abcdefg", false},
		{"a character of three bytes", {0, 1}, "\xe2\x82\xac", true},
		{"empty range, empty text", {5, 5}, "", true},
		{"empty range, some text", {5, 5}, "x", false},
		{"inverted range counts as empty", {9, 5}, "", true},
		{"inverted range, some text", {9, 5}, "x", false},
		// 3 * 0x55555556 wraps to 2 in 32 bits; the room is huge, not 3.
		{"room beyond 32 bits", {0, 0x55555556u}, "abcd", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		uint64_t room = c.r.p1 > c.r.p0 ? uint64_t(UTFmax) * (c.r.p1 - c.r.p0) + 1 : 1;
		std::vector<char> buf(size_t(std::min<uint64_t>(room, 64)), '#');
		const std::vector<char> untouched = buf;
		FakePeer peer;
		peer.write(wire(WRread, 0, 0, nr, 0, c.reply));
		Handle *h = rpc_init(peer.clientfd());
		char *err = rpc_read(h, 1, c.r, buf.data());
		if (c.fits) {
			EXPECT_EQ(err, nullptr);
			EXPECT_EQ(std::string(buf.data()), c.reply);
		} else {
			EXPECT_STREQ(err, "reply too long for range");
			EXPECT_EQ(buf, untouched);
		}
		rpc_freehandle(h);
	}
}

// A failed request must leave every one of its outputs as they were.
TEST(Requests, FailureLeavesOutputsUntouched) {
	const struct {
		const char *what;
		std::function<void(FakePeer &)> editor;
		const char *err;
	} failures[] = {
		{"error reply",
	         [](FakePeer &p) {
			 p.write(wire(WRerror, 0, 4, {1, 2}, 0, "no such window"));
		 },
	         "no such window"},
		{"editor gone", [](FakePeer &p) { p.hangup(); }, "lost connection"},
	};
	for (const auto &f : failures)
		for (const auto &q : every_request()) {
			SCOPED_TRACE(std::string(q.what) + ", " + f.what);
			FakePeer peer;
			f.editor(peer);
			Handle *h = rpc_init(peer.clientfd());
			Outputs out;
			StderrCapture captured; // "rpc write" when the editor is gone
			char *err = q.call(h, out);
			captured.text();
			EXPECT_STREQ(err, f.err);
			EXPECT_TRUE(out.untouched());
			rpc_freehandle(h);
		}
}

TEST(Requests, DisconnectedHandleSendsNothing) {
	FakePeer peer;
	// A broken message disconnects the handle during the first request.
	peer.write(wire(WRlist, 0, 0, nr, 0, "", 0, 0xEDFE));
	Handle *h = rpc_init(peer.clientfd());
	StderrCapture captured;
	EXPECT_STREQ(rpc_exec(h, 1, text), "lost connection");
	captured.text();
	peer.receive();
	Outputs out;
	EXPECT_STREQ(rpc_gettools(h, 1, &out.str), "handle not connected");
	EXPECT_STREQ(rpc_settools(h, 1, text), "handle not connected");
	EXPECT_TRUE(out.untouched());
	EXPECT_TRUE(peer.pending().empty());
	rpc_freehandle(h);
}

} // namespace

namespace {

// The reply of a read lands in the caller's buffer straight from the input:
// whole in one read, split across reads at any place, or cut along with the
// events around it.  After each, the next request gets its own reply, so
// the stream was left where it belongs.
TEST(ReadLanding, TheTextArrivesWholeHoweverTheReplyComes) {
	const std::string body(70000, 'x'); // larger than one read takes
	const Bytes event = wire(WEreplace, 0, 2, {0, 1}, 0, "e");
	const Bytes reply = wire(WRread, 0, 1, {0, 70000}, 0, body);
	const struct {
		const char *what;
		Bytes before, after; // the second part comes 20 ms later
		int events;
	} cases[] = {
		{"whole", reply, {}, 0},
		{"split in the cookie", Bytes(reply.begin(), reply.begin() + 1),
	         Bytes(reply.begin() + 1, reply.end()), 0},
		{"split after 7 bytes", Bytes(reply.begin(), reply.begin() + 7),
	         Bytes(reply.begin() + 7, reply.end()), 0},
		{"split after the header", Bytes(reply.begin(), reply.begin() + 22),
	         Bytes(reply.begin() + 22, reply.end()), 0},
		{"split in the text", Bytes(reply.begin(), reply.begin() + 5000),
	         Bytes(reply.begin() + 5000, reply.end()), 0},
		{"split before the NUL", Bytes(reply.begin(), reply.end() - 1),
	         Bytes(reply.end() - 1, reply.end()), 0},
		{"behind events", event + event + reply, {}, 2},
		{"before an event", reply + event, {}, 1},
		{"split, then an event", Bytes(reply.begin(), reply.begin() + 100),
	         Bytes(reply.begin() + 100, reply.end()) + event, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		FakePeer peer;
		peer.write(c.before);
		Handle *h = rpc_init(peer.clientfd());
		std::thread later([&] {
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			if (!c.after.empty())
				peer.write(c.after);
			peer.write(wire(WRgetname, 1, 1, nr, 0, "next"));
		});
		std::vector<char> buf(UTFmax * 70000 + 1, '#');
		EXPECT_EQ(rpc_read(h, 1, Range{0, 70000}, buf.data()), nullptr);
		EXPECT_EQ(std::string(buf.data()), body);
		char *s = nullptr;
		EXPECT_EQ(rpc_getname(h, 1, &s), nullptr);
		later.join();
		EXPECT_STREQ(s, "next");
		free(s);
		int queued = 0;
		while (!rpc_wouldblock(h)) {
			Msg m;
			ASSERT_EQ(rpc_event(h, &m), 0);
			EXPECT_EQ(m.t, WEreplace);
			free(m.s);
			queued++;
		}
		EXPECT_EQ(queued, c.events);
		rpc_freehandle(h);
	}
}

// rpc_readwith hands over the text with its exact length; a refusal fails
// the read and leaves the stream in step.
TEST(ReadLanding, TheTextIsHandedOverWithItsLengthAndMayBeRefused) {
	for (bool refuse : {false, true}) {
		SCOPED_TRACE(refuse ? "refused" : "taken");
		FakePeer peer;
		peer.write(wire(WRread, 0, 1, {0, 5}, 0, "h\xC3\xA9llo")
		           + wire(WRgetname, 1, 1, nr, 0, "next"));
		Handle *h = rpc_init(peer.clientfd());
		struct Taken {
			bool refuse;
			std::string text;
		} taken{refuse, ""};
		auto take = [](void *arg, const char *text, size_t len) {
			Taken *t = static_cast<Taken *>(arg);
			t->text.assign(text, len + 1); // the NUL too
			return t->refuse ? 1 : 0;
		};
		char *err = rpc_readwith(h, 1, Range{0, 5}, take, &taken);
		EXPECT_EQ(taken.text, std::string("h\xC3\xA9llo", 7));
		if (refuse)
			EXPECT_STREQ(err, "reply too long for range");
		else
			EXPECT_EQ(err, nullptr);
		char *s = nullptr;
		EXPECT_EQ(rpc_getname(h, 1, &s), nullptr);
		EXPECT_STREQ(s, "next");
		free(s);
		rpc_freehandle(h);
	}
}

} // namespace
