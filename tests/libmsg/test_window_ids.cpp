// Window ids travel in 16 bits: an id the wire cannot carry would reach
// another window (65537 is window 1), so it fails before anything is sent.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "fakepeer.h"
#include "libmsg.h"
#include "request_table.h"

namespace {

TEST(WindowIds, OutOfRangeFailsInTheLibraryAndSendsNothing) {
	for (const auto &q : request_table::every_request()) {
		if (!q.names_window)
			continue;
		for (int w : {65536, 65537, 131073, -1, INT32_MIN, INT32_MAX}) {
			SCOPED_TRACE(std::string(q.what) + " " + std::to_string(w));
			FakePeer peer;
			Handle *h = rpc_init(peer.clientfd());
			request_table::Outputs out(w);
			EXPECT_STREQ(q.call(h, out), "window id out of range");
			EXPECT_EQ(rpc_failure(h), RPC_EOUTOFRANGE);
			EXPECT_TRUE(out.untouched()) << "written through on failure";
			EXPECT_TRUE(peer.pending().empty()) << "a message went out";
			EXPECT_TRUE(rpc_isconnected(h));
			rpc_freehandle(h);
		}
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
