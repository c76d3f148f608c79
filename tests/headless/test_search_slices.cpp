// A goto's search in slices: the same answer as a search in one go, its
// client's later messages answered after it and in order, and a text that
// changes between slices searched as it is now.
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "address.h"
#include "editor.h"
#include "messages.h"

namespace headless {
namespace {

TEST(SearchSlices, SameAnswerInAnySliceSize) {
	std::u16string text;
	for (int i = 0; i < 200; i++)
		text += u"alpha beta\ngamma " + std::u16string(size_t(i % 7), u'a') + u"\n";
	struct Case {
		std::u16string addr;
		size_t from;
	} cases[] = {
		{u"/gamma a+$/", 0}, {u"/gamma a+$/", 3000}, // wraps round
		{u"/(a|b)*z/", 0},   {u"/^$/", 10},          // nothing; an empty line is none here
		{u"/a/", 0},         {u"/x|/", 5},           // an empty match
		{u":7", 0},          {u"#3", 0},
		{u"beta", 100},      {u"/alpha/", text.size()}, // from the very end
	};
	for (const Case &c : cases) {
		std::string error;
		auto whole = lookup_address(text, c.addr, c.from, error);
		for (size_t slice : {size_t(1), size_t(2), size_t(7), size_t(1000)}) {
			SCOPED_TRACE(std::string(c.addr.begin(), c.addr.end()) + " slice "
			             + std::to_string(slice));
			Lookup lookup(c.addr, c.from);
			int calls = 0;
			while (!lookup.run(text, slice))
				ASSERT_LT(++calls, 1 << 22) << "the lookup never ends";
			ASSERT_EQ(lookup.result().has_value(), whole.has_value());
			if (whole) {
				EXPECT_EQ(lookup.result()->p0, whole->p0);
				EXPECT_EQ(lookup.result()->p1, whole->p1);
			} else {
				EXPECT_EQ(lookup.error(), error);
			}
		}
	}
}

// The budget covers the whole lookup, the wrap included: from the middle,
// the forward part and the wrap together cost more than the budget that a
// lookup from the start, without a wrap, stays within.
TEST(SearchSlices, OneBudgetForTheWholeLookup) {
	std::string re = "/";
	for (int i = 0; i < 48; i++)
		re += "a*";
	re += "b/";
	std::u16string addr(re.begin(), re.end()), text(1000, u'a');
	// 50 steps a character: 50,000 from the start; 25,000 more from the middle.
	constexpr size_t BUDGET = 60000;
	for (size_t from : {size_t(0), size_t(500)}) {
		Lookup lookup(addr, from, BUDGET);
		while (!lookup.run(text, 100)) {
		}
		EXPECT_FALSE(lookup.result());
		EXPECT_EQ(lookup.error(), from == 0 ? "not found" : "search too long") << from;
	}
}

struct Pair {
	int mine = -1, editors = -1;
	Pair() {
		int fds[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
			mine = fds[0];
			editors = fds[1];
			fcntl(editors, F_SETFL, O_NONBLOCK);
		}
	}
	~Pair() { close(mine); }
};

// The replies waiting on fd, as (type, number, p0, p1) texts.
std::vector<std::string> replies(int fd) {
	std::vector<std::string> out;
	for (const testing_support::Message &m :
	     testing_support::MsgStream(fd).collect(SIZE_MAX, 0))
		out.push_back(std::to_string(m.t) + " " + std::to_string(m.m) + " "
		              + std::to_string(m.r.p0) + " " + std::to_string(m.r.p1) + " " + m.s);
	return out;
}

// What the editor has queued for c, sent as the loop does at the end of a
// turn, then read from fd.
std::vector<std::string> sent(Client &c, int fd) {
	c.flush();
	return replies(fd);
}

Msg request(Mtype t, int m, Id w, Range r, const char *s) {
	Msg msg{};
	msg_fill(&msg, t, w, r, 0, const_cast<char *>(s));
	msg.m = m;
	return msg;
}

// The ten-fold a* makes about 11 steps a character: many slices over 1 Mi.
const char SLOW[] = "/(a*)(a*)(a*)(a*)(a*)(a*)(a*)(a*)(a*)(a*)b/";
constexpr size_t SIZE = 1 << 20;

TEST(SearchSlices, ChangeBetweenSlicesIsSearchedAsItIsNow) {
	Editor editor(false);
	std::string why;
	Window *w = editor.open("w", false, why);
	editor.windows().replace(*w, 0, 0, std::u16string(SIZE, u'a'));
	w->dot = {0, 0};
	Pair pa, pb;
	Client &a = editor.add_client(pa.editors);
	Client &b = editor.add_client(pb.editors);

	Msg go = request(WMgoto, 1, w->id, range(0, 0), SLOW);
	editor.handle(a, go);
	ASSERT_TRUE(editor.busy(a.id())) << "the search ended in one slice: make it longer";
	EXPECT_TRUE(sent(a, pa.mine).empty());
	// b is served meanwhile, and puts what a looks for at the end.
	Msg put = request(WMreplace, 1, w->id, range(SIZE - 1, SIZE), "b");
	editor.handle(b, put);
	EXPECT_EQ(sent(b, pb.mine).size(), 1u);
	for (int turns = 0; editor.busy(a.id()) && turns < 100000; turns++)
		editor.run_searches();
	EXPECT_EQ(sent(a, pa.mine), std::vector<std::string>{std::to_string(WRgoto) + " 1 0 "
	                                                     + std::to_string(SIZE) + " "});
	EXPECT_EQ(w->dot.p1, 0u) << "setdot was not asked for";
}

// Called directly (not from the loop) for a client whose goto is pending,
// handle finishes that goto first, so the replies keep their order.
TEST(SearchSlices, NextMessageOfABusyClientComesAfterItsGoto) {
	Editor editor(false);
	std::string why;
	Window *w = editor.open("w", false, why);
	editor.windows().replace(*w, 0, 0, std::u16string(SIZE, u'a'));
	Pair pa;
	Client &a = editor.add_client(pa.editors);
	Msg go = request(WMgoto, 1, w->id, range(0, 0), SLOW);
	editor.handle(a, go);
	ASSERT_TRUE(editor.busy(a.id()));
	Msg name = request(WMgetname, 2, w->id, nr, "");
	editor.handle(a, name);
	EXPECT_FALSE(editor.busy(a.id()));
	EXPECT_EQ(sent(a, pa.mine), (std::vector<std::string>{
					    std::to_string(WRerror) + " 1 0 0 not found",
					    std::to_string(WRgetname) + " 2 0 0 w",
				    }));
}

TEST(SearchSlices, WindowClosedMeanwhileIsAnError) {
	Editor editor(false);
	std::string why;
	Window *w = editor.open("w", false, why);
	editor.windows().replace(*w, 0, 0, std::u16string(SIZE, u'a'));
	Id id = w->id;
	Pair pa, pb;
	Client &a = editor.add_client(pa.editors);
	Client &b = editor.add_client(pb.editors);
	Msg go = request(WMgoto, 1, id, range(0, 0), SLOW);
	editor.handle(a, go);
	ASSERT_TRUE(editor.busy(a.id()));
	Msg del = request(WMexec, 1, id, nr, "Del");
	editor.handle(b, del);
	editor.run_searches();
	EXPECT_FALSE(editor.busy(a.id()));
	EXPECT_EQ(sent(a, pa.mine),
	          std::vector<std::string>{std::to_string(WRerror) + " 1 0 0 no such window "
	                                   + std::to_string(id)});
}

} // namespace
} // namespace headless
