// A long read reply is encoded in slices as the client's socket drains: it
// must still arrive exact byte for byte, be the text as it was when the
// request was handled (a change by another client waits for it), keep its
// place among the replies and events for that client, and hold little of
// the editor's memory while the client is slow to read.
#include <fstream>

#include "editor_process.h"
#include "peak_memory.h"
#include "wire.h"

namespace {

using testing_support::Bytes;
using testing_support::expect_peak_below;
using testing_support::grown_since;
using testing_support::MiB;
using testing_support::reset_peak;
using testing_support::send_all;
using testing_support::wire;

// Reads exactly n bytes from fd, waiting at most 20 s in all.
Bytes take(int fd, size_t n) {
	Bytes got(n);
	size_t have = 0;
	for (int idle = 0; have < n && idle < 2000;) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, 10) != 1) {
			idle++;
			continue;
		}
		ssize_t k = read(fd, got.data() + have, n - have);
		if (k <= 0)
			break;
		have += size_t(k);
	}
	got.resize(have);
	return got;
}

// The bytes of a text of n characters mixing one-, two- and three-byte
// forms, and newlines: every lane of the encoder's fast path is taken.
std::string mixed(size_t n) {
	static const char *units[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\n", "z", "\xd0\x96"};
	std::string s;
	for (size_t i = 0; i < n; i++)
		s += units[(i * 7 + i / 13) % 6];
	return s;
}

class ReadSlices : public EditorTest {
protected:
	// The reply the editor owes to a read of w's characters p0 up to p1
	// holding `text`.
	static Bytes reply(int m, int w, Range r, const std::string &text) {
		return wire(WRread, m, w, r, 0, text);
	}
};

// A text whose gap lies inside the range read, read whole and in two
// overlapping ranges pipelined on one connection, with a short request
// behind them: every reply exact, in order, one per request.
TEST_F(ReadSlices, LongRepliesArriveExactAndInOrder) {
	const size_t N = 3 << 20; // several slices
	std::string head = mixed(N / 2), tail = mixed(N - N / 2);
	int w = window(a.get(), "w", tail);
	ASSERT_EQ(rpc_replace(a.get(), w, range(0, 0), head.c_str()), nullptr); // gap after head
	std::string all = head + tail;
	int fd = ed.connect_raw();
	ASSERT_GE(fd, 0);
	Range whole = range(0, uint32_t(N)), inner = range(17, uint32_t(N - 5));
	size_t inner_from = 0, inner_to = 0, at = 0;
	for (size_t c = 0; c <= N - 5; c++) { // byte offsets of characters 17 and N - 5
		if (c == 17)
			inner_from = at;
		if (c == N - 5)
			inner_to = at;
		unsigned char b = (unsigned char)all[at];
		at += b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
	}
	Bytes asked = wire(WMread, 1, w, whole, 0, "") + wire(WMread, 2, w, inner, 0, "")
	              + wire(WMgetname, 3, w, nr, 0, "");
	ASSERT_TRUE(send_all(fd, asked));
	Bytes want = reply(1, w, whole, all)
	             + reply(2, w, inner, all.substr(inner_from, inner_to - inner_from))
	             + wire(WRgetname, 3, w, nr, 0, "w");
	EXPECT_TRUE(take(fd, want.size()) == want);
	close(fd);
}

// Another client's replace, and the window's closing, arrive while a long
// reply is being encoded for a client that has not read it yet: the reply
// is the text from before, whole; the change is made and answered; the
// next read sees it.
TEST_F(ReadSlices, AChangeWaitsForTheReplyBeingEncoded) {
	const size_t N = 4 << 20;
	std::string before = mixed(N);
	int w = window(a.get(), "w", before);
	int fd = ed.connect_raw();
	ASSERT_GE(fd, 0);
	Range r = range(0, uint32_t(N));
	ASSERT_TRUE(send_all(fd, wire(WMread, 1, w, r, 0, "")));
	usleep(200000); // the reply stands part encoded: nobody reads it
	ASSERT_EQ(rpc_replace(a.get(), w, range(0, 3), "XYZ"), nullptr);
	ASSERT_EQ(rpc_replace(a.get(), w, range(uint32_t(N - 1), uint32_t(N)), "!"), nullptr);
	Bytes want = reply(1, w, r, before);
	EXPECT_TRUE(take(fd, want.size()) == want);
	std::string now = read(a.get(), w, r);
	EXPECT_EQ(now.substr(0, 3), "XYZ");
	EXPECT_EQ(now.back(), '!');

	// Del while the second reply is still being encoded.
	ASSERT_TRUE(send_all(fd, wire(WMread, 2, w, r, 0, "")));
	usleep(200000);
	ASSERT_EQ(rpc_exec(a.get(), w, "Del"), nullptr);
	want = reply(2, w, r, now);
	EXPECT_TRUE(take(fd, want.size()) == want);
	close(fd);
}

// An event for a client whose long reply is being encoded goes after the
// reply, never inside it.
TEST_F(ReadSlices, AnEventWaitsForTheReplyBeingEncoded) {
	const size_t N = 4 << 20;
	std::string text = mixed(N);
	int big = window(a.get(), "big", text), other = window(a.get(), "other", "");
	int fd = ed.connect_raw();
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(send_all(fd, wire(WMattach, 1, other, nr, WEreplace, "")));
	Bytes attached = wire(WRattach, 1, other, nr, 0, "");
	ASSERT_TRUE(take(fd, attached.size()) == attached);
	Range r = range(0, uint32_t(N));
	ASSERT_TRUE(send_all(fd, wire(WMread, 2, big, r, 0, "")));
	usleep(200000);
	ASSERT_EQ(rpc_replace(a.get(), other, range(0, 0), "ev"), nullptr);
	Bytes want = reply(2, big, r, text) + wire(WEreplace, 0, other, range(0, 0), 0, "ev");
	EXPECT_TRUE(take(fd, want.size()) == want);
	close(fd);
}

// A client slow to read a 48 MiB reply: the editor holds what waits in
// the socket and a slice or two, not the reply.
TEST_F(ReadSlices, ASlowReaderHoldsLittleOfTheReply) {
	const size_t N = 16 << 20;
	std::string euros;
	for (size_t i = 0; i < N; i++)
		euros += "\xe2\x82\xac";
	int w = window(a.get(), "w", euros);
	int fd = ed.connect_raw();
	ASSERT_GE(fd, 0);
	size_t base = reset_peak(ed.pid);
	Range r = range(0, uint32_t(N));
	ASSERT_TRUE(send_all(fd, wire(WMread, 1, w, r, 0, "")));
	Bytes got;
	Bytes want = reply(1, w, r, euros);
	while (got.size() < want.size()) { // 1 MiB every 10 ms
		Bytes part = take(fd, std::min(MiB, want.size() - got.size()));
		if (part.empty())
			break;
		got += part;
		usleep(10000);
	}
	EXPECT_TRUE(got == want);
	expect_peak_below(grown_since(ed.pid, base), 16 * MiB);
	close(fd);
}

} // namespace
