// The wire format: byte vectors, parsing, and the printed form.
#include <gtest/gtest.h>

#include "fakepeer.h"

namespace {

using testing_support::flatten;

// msg_fill has no parameter for m, so the number is set after it; starting from Msg{} keeps a
// field that msg_fill might leave alone from being garbage.
Msg make(Mtype t, int num, int w, Range r, unsigned short flag, const char *s) {
	Msg m{};
	msg_fill(&m, t, w, r, flag, s);
	m.m = num;
	return m;
}

std::string printed(Msg m) {
	testing::internal::CaptureStdout();
	msg_print(&m);
	fflush(stdout);
	return testing::internal::GetCapturedStdout();
}

struct FlatCase {
	Msg msg;
	Bytes bytes;
};

TEST(MsgFormat, FlattensToExactBytes) {
	// The first vector reads, high byte first: magic FE ED, type 0x1B, length 0x19, m 7, w 3,
	// positions 10 and 20, flag 0, then the text. The header takes 22 bytes, so the length is 22 +
	// 2 for "hi" + 1 for the NUL = 25. A null text still sends its NUL, which makes 23 the
	// smallest message.
	const FlatCase cases[] = {
		{make(WMreplace, 7, 3, {10, 20}, 0, "hi"),
	         {0xFE, 0xED, 0x00, 0x1B, 0x00, 0x00, 0x00, 0x19, 0x00, 0x07, 0x00, 0x03, 0x00,
	          0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x68, 0x69, 0x00}},
		{make(WEgoto, 0, -1, {5, 5}, 0, nullptr),
	         {0xFE, 0xED, 0x00, 0x02, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00, 0xFF, 0xFF,
	          0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00}},
		// t, m and w keep their low 16 bits; flag and positions go whole.
		{make(Mtype(0x10002), 65536, 0x12345, {0xFFFFFFFF, 0x80000001}, 0xBEEF, ""),
	         wire(2, 0, 0x2345, {0xFFFFFFFF, 0x80000001}, 0xBEEF, "")},
	};
	for (const auto &c : cases)
		EXPECT_EQ(flatten(c.msg), c.bytes);
}

TEST(MsgFormat, SizeCountsHeaderTextAndTerminator) {
	Msg abc = make(WMlist, 0, 0, nr, 0, "abc");
	EXPECT_EQ(msg_size(&abc), 26);
	Msg none = make(WMlist, 0, 0, nr, 0, nullptr);
	EXPECT_EQ(msg_size(&none), 23);
}

TEST(MsgFormat, ParsesWhatItFlattens) {
	Bytes b = flatten(make(WEgoto, 0, -1, {5, 5}, 0, nullptr));
	Msg m{};
	ASSERT_EQ(msg_init(&m, b.data()), 0);
	EXPECT_EQ(m.t, WEgoto);
	// w travels as 16 bits and is read back unsigned, so the -1 that went in comes out as 65535.
	EXPECT_EQ(m.w, 65535);
	EXPECT_EQ(m.r.p0, 5u);
	EXPECT_EQ(m.r.p1, 5u);
	ASSERT_NE(m.s, nullptr);
	EXPECT_STREQ(m.s, "");
	// The text is not copied: m.s points into the buffer just past the header, so it must not be
	// freed and is good only as long as the buffer.
	EXPECT_EQ((unsigned char *)m.s, b.data() + 22);

	Bytes high = flatten(make(Mtype(0x10002), 0, 0, nr, 0, nullptr));
	ASSERT_EQ(msg_init(&m, high.data()), 0);
	EXPECT_EQ(m.t, WEgoto);
}

TEST(MsgFormat, RejectsBadHeadersWithoutTouchingAnything) {
	// One byte short of the 23 that header and NUL need.
	Bytes shortlen = wire(WMlist, 1, 2, nr, 0, "", 22);
	Bytes swapped = wire(WMlist, 1, 2, nr, 0, "", 0, 0xEDFE);
	for (Bytes *b : {&shortlen, &swapped}) {
		Bytes before = *b;
		Msg m;
		// A recognisable filling, so that a field stored before the rejection shows up in the
		// memcmp.
		memset(&m, 0x55, sizeof m);
		Msg untouched = m;
		EXPECT_EQ(msg_init(&m, b->data()), -1);
		EXPECT_EQ(memcmp(&m, &untouched, sizeof m), 0);
		EXPECT_EQ(*b, before);
	}
}

TEST(MsgFormat, TerminatesTextWithinTheMessage) {
	Msg m{};
	Bytes minimal = wire(WMlist, 0, 0, nr, 0, "", 23);
	ASSERT_EQ(msg_init(&m, minimal.data()), 0);
	EXPECT_STREQ(m.s, "");

	// Two text bytes and no terminator: the last byte becomes the NUL.
	Bytes unterminated = wire(WMlist, 0, 0, nr, 0, "h", 24);
	// Overwrites the NUL that wire put last, leaving "hi"; parsing then gives up the i for the
	// terminator.
	unterminated.back() = 0x69;
	ASSERT_EQ(msg_init(&m, unterminated.data()), 0);
	EXPECT_STREQ(m.s, "h");

	// The explicit size 5 carries the inner NUL and "cd" into the message; as a C string the text
	// still ends at "ab".
	Bytes inner = wire(WMlist, 0, 0, nr, 0, std::string("ab\0cd", 5));
	ASSERT_EQ(msg_init(&m, inner.data()), 0);
	EXPECT_STREQ(m.s, "ab");
}

TEST(MsgFormat, BufsizeReadsTheLengthFieldUnchecked) {
	Bytes b = flatten(make(WMreplace, 7, 3, {10, 20}, 0, "hi"));
	EXPECT_EQ(msg_bufsize(b.data()), 25u);
	// Spoils the magic, then the top byte of the length: 0x00000019 becomes 0x12000019. Both pass
	// without complaint, so a result here does not mean the header is valid.
	b[0] = 0;
	b[4] = 0x12;
	EXPECT_EQ(msg_bufsize(b.data()), 0x12000019u);
}

TEST(MsgFormat, PrintsOneLineWithoutNewline) {
	EXPECT_EQ(printed(make(WMreplace, 7, 3, {10, 20}, 0, "hi")),
	          "(WMreplace, 7, 3, 0, (10,20), [hi]) ");
	EXPECT_EQ(printed(make(WRerror, 1, 0, {0, 0}, 0, nullptr)),
	          "(WRerror, 1, 0, 0, (0,0), []) ");
	EXPECT_EQ(printed(make(Mtype(5), 0, 0, nr, 65535, "x")),
	          "(Unknown, 0, 0, 65535, (0,0), [x]) ");
	// Positions print unsigned and in the order given, even when p0 is beyond p1.
	EXPECT_EQ(printed(make(Mtype(34), 0, 0, {4294967295u, 1}, 0, nullptr)),
	          "(Unknown, 0, 0, 0, (4294967295,1), []) ");
	EXPECT_EQ(printed(make(WMfencepost, 0, 0, nr, 0, nullptr)),
	          "(WMfencepost, 0, 0, 0, (0,0), []) ");
}

} // namespace
