// Window ids travel in 16 bits: an id the wire cannot carry would reach
// another window (65537 is window 1), so it fails before anything is sent.
#include <gtest/gtest.h>

#include <functional>

#include "capture.h"
#include "fakepeer.h"
#include "libmsg.h"

namespace {

char text[] = "x";

TEST(WindowIds, OutOfRangeFailsInTheLibraryAndSendsNothing) {
	using Call = std::function<char *(Handle *, int)>;
	const std::pair<const char *, Call> requests[] = {
		{"read",
	         [](Handle *h, int w) {
			 char buf[4];
			 return rpc_read(h, w, Range{0, 1}, buf);
		 }},
		{"goto",
	         [](Handle *h, int w) {
			 int id = w;
			 Range r{0, 0};
			 char *e = rpc_goto(h, &id, &r, text, true);
			 EXPECT_EQ(id, w) << "written through on failure";
			 return e;
		 }},
		{"getname",
	         [](Handle *h, int w) {
			 char *s = nullptr;
			 return rpc_getname(h, w, &s);
		 }},
		{"gettools",
	         [](Handle *h, int w) {
			 char *s = nullptr;
			 return rpc_gettools(h, w, &s);
		 }},
		{"replace",
	         [](Handle *h, int w) {
			 return rpc_replace(h, w, Range{0, 0}, text);
		 }},
		{"exec", [](Handle *h, int w) { return rpc_exec(h, w, text); }},
		{"attach", [](Handle *h, int w) { return rpc_attach(h, w, WEexec); }},
		{"setname", [](Handle *h, int w) { return rpc_setname(h, w, text); }},
		{"settools", [](Handle *h, int w) { return rpc_settools(h, w, text); }},
	};
	for (auto &[what, call] : requests)
		for (int w : {65536, 65537, 131073, -1, INT32_MIN, INT32_MAX}) {
			SCOPED_TRACE(std::string(what) + " " + std::to_string(w));
			FakePeer peer;
			Handle *h = rpc_init(peer.clientfd());
			const char *e = call(h, w);
			EXPECT_STREQ(e, "window id out of range");
			EXPECT_TRUE(peer.pending().empty()) << "a message went out";
			EXPECT_TRUE(rpc_isconnected(h));
			rpc_freehandle(h);
		}
}

// A bounced event is refused the same way; like a text too long for any
// message, the handle still takes the text over.
TEST(WindowIds, BounceOfAnIdTheWireCannotCarrySendsNothing) {
	for (int w : {65536, 65537, -1, INT32_MAX}) {
		SCOPED_TRACE(w);
		FakePeer peer;
		Handle *h = rpc_init(peer.clientfd());
		Msg ev{};
		msg_fill(&ev, WEexec, w, nr, 0, nullptr);
		ev.s = strdup("Del");
		testing_support::StderrCapture captured;
		EXPECT_EQ(rpc_bounce(h, &ev), -1);
		EXPECT_EQ(captured.text(), "rpc bounce: window id out of range\n");
		EXPECT_EQ(ev.s, nullptr);
		EXPECT_TRUE(peer.pending().empty()) << "a message went out";
		EXPECT_TRUE(rpc_isconnected(h));
		rpc_freehandle(h);
	}
}

} // namespace
