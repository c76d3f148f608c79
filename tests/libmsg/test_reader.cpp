// The message reader on its own: fed bytes, no socket.
#include <gtest/gtest.h>

#include <cstring>

#include "fakepeer.h"
#include "reader.h"

namespace {

void feed(MsgReader &in, const Bytes &b) { in.feed(b.data(), b.size()); }

// The first n bytes of a message announcing `size`.
Bytes header(uint32_t size, size_t n) {
	Bytes b = wire(WMlist, 0, 0, nr, 0, "", size);
	b.resize(n);
	return b;
}

TEST(MsgReader, TakesMessagesSplitAnywhereInOrder) {
	const Bytes stream = wire(WEexec, 1, 7, {1, 2}, 3, "first") + wire(WRlist, 2, 0, nr, 0, "")
	                     + wire(WEreplace, 3, 9, {4, 4}, 0, std::string(300, 'x'));
	for (size_t cut = 0; cut <= stream.size(); cut++) {
		SCOPED_TRACE(cut);
		MsgReader in;
		feed(in, Bytes(stream.begin(), stream.begin() + long(cut)));
		std::vector<std::string> texts;
		Msg m;
		while (in.next(&m) == 1)
			texts.push_back(m.s);
		feed(in, Bytes(stream.begin() + long(cut), stream.end()));
		while (in.next(&m) == 1)
			texts.push_back(m.s);
		EXPECT_EQ(texts, (std::vector<std::string>{"first", "", std::string(300, 'x')}));
		EXPECT_EQ(in.pending(), 0u);
		EXPECT_FALSE(in.ready());
		EXPECT_EQ(in.next(&m), 0);
	}
}

// Read straight into the room behind the pending bytes, in pieces of every
// size, with messages taken between the pieces: what is left is reclaimed
// without losing a byte, and the storage never grows past what is pending
// and asked for (at most the largest message and a piece) plus one step.
TEST(MsgReader, RoomReadInPiecesKeepsEveryByteAndGrowsInSteps) {
	Bytes stream;
	std::vector<std::string> sent;
	for (int i = 0; i < 40; i++) {
		sent.push_back(std::string(size_t(i * 37 % 500), char('a' + i % 26)));
		stream += wire(WEreplace, i, 1, nr, 0, sent.back());
	}
	const size_t largest = HEADERSIZE + 499 + 1;
	for (size_t piece : {size_t(1), size_t(7), size_t(97), size_t(600)}) {
		SCOPED_TRACE(piece);
		MsgReader in;
		std::vector<std::string> got;
		for (size_t at = 0; at < stream.size();) {
			size_t n = std::min(piece, stream.size() - at), avail;
			char *room = in.room(n, &avail);
			ASSERT_GE(avail, n);
			memcpy(room, stream.data() + at, n);
			in.commit(n);
			at += n;
			Msg m;
			while (in.next(&m) == 1)
				got.push_back(m.s);
			EXPECT_LE(in.capacity(), largest + piece + MsgReader::BUFSTEP);
		}
		EXPECT_EQ(got, sent);
	}
}

TEST(MsgReader, PeekLeavesTheMessageForPop) {
	MsgReader in;
	feed(in, wire(WMgetname, 5, 2, nr, 0, "n") + wire(WMlist, 6, 0, nr, 0, ""));
	Msg m;
	ASSERT_EQ(in.peek(&m), 1);
	ASSERT_EQ(in.peek(&m), 1);
	EXPECT_EQ(m.m, 5);
	in.pop();
	ASSERT_EQ(in.next(&m), 1);
	EXPECT_EQ(m.m, 6);
	EXPECT_EQ(m.t, WMlist);
}

// Each fault is named as soon as the bytes that show it are in, and stays.
TEST(MsgReader, BrokenStreamsAreNamedEarly) {
	const Bytes ok = wire(WMlist, 0, 0, nr, 0, "");
	struct Case {
		const char *what;
		Bytes bytes;
		Broken why;
		int errnum;
		std::string words;
	} cases[] = {
		{"bad cookie after two bytes", Bytes{'h', 'e'}, Broken::badcookie, EBADMSG,
	         "bad message: no cookie"},
		{"size 22 after eight bytes", header(22, 8), Broken::tooshort, EBADMSG,
	         "bad message: length 22"},
		{"size 1", header(1, 12), Broken::tooshort, EBADMSG, "bad message: length 1"},
		{"size 2^32 - 1 after eight bytes", header(0xFFFFFFFF, 8), Broken::toolong,
	         EMSGSIZE, "bad message: length 4294967295"},
		{"one over the limit", header(uint32_t(MAXMSGSIZE) + 1, 16), Broken::toolong,
	         EMSGSIZE, "bad message: length " + std::to_string(uint32_t(MAXMSGSIZE) + 1)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		MsgReader in;
		feed(in, c.bytes);
		EXPECT_TRUE(in.ready());
		EXPECT_EQ(in.broken(), c.why);
		EXPECT_EQ(broken_errno(in.broken()), c.errnum);
		EXPECT_EQ(in.reason(), c.words);
		Msg m;
		EXPECT_EQ(in.next(&m), -1);
		EXPECT_EQ(in.next(&m), -1);
		EXPECT_EQ(in.capacity(), MsgReader::BUFSTEP); // nothing allocated for it
		in.clear();
		EXPECT_EQ(in.broken(), Broken::none);
		EXPECT_EQ(in.reason(), "");
		feed(in, ok);
		EXPECT_EQ(in.next(&m), 1);
	}
}

TEST(MsgReader, GrowsToWhatIsNeededAndTrimsOnlyWhenEmpty) {
	MsgReader in;
	EXPECT_EQ(in.capacity(), 128u);
	const Bytes big = wire(WEreplace, 0, 1, nr, 0, std::string(1000, 'y'));
	feed(in, big);
	EXPECT_EQ(in.capacity(), big.size() + 128);
	in.trim(256);
	EXPECT_EQ(in.capacity(), big.size() + 128); // still pending
	Msg m;
	ASSERT_EQ(in.next(&m), 1);
	EXPECT_EQ(strlen(m.s), 1000u); // valid until the next feed
	in.trim(256);
	EXPECT_EQ(in.capacity(), 128u);
}

} // namespace
