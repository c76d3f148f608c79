// A goto's search in slices: the same answer as a search in one go, its
// client's later messages answered after it and in order, and a text that
// changes between slices searched as it is now.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "address.h"
#include "editor.h"
#include "messages.h"
#include "socket.h"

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

// Plain text is searched in slices too, and a needle longer than the text
// is refused at once.
TEST(SearchSlices, LiteralTextRunsInSlices) {
	std::u16string text(1 << 20, u'a');
	text += u"needle";
	Lookup lookup(u"needle", 0);
	EXPECT_FALSE(lookup.run(text, SEARCH_SLICE)) << "a megabyte searched in one slice";
	int slices = 1;
	while (!lookup.run(text, SEARCH_SLICE))
		ASSERT_LT(++slices, 1000);
	ASSERT_TRUE(lookup.result());
	EXPECT_EQ(lookup.result()->p0, size_t(1) << 20);
	EXPECT_GT(slices, 4);

	Lookup longer(std::u16string(text.size() + 1, u'a'), 0);
	size_t used = 1;
	EXPECT_TRUE(longer.run(text, 0, &used));
	EXPECT_EQ(used, 0u);
	EXPECT_EQ(longer.error(), "not found");
}

// A lookup whose text changes between its slices answers as a lookup made
// at its end would, on the text as it is then, from `from` moved along with
// the text.  Random texts of a small alphabet (so there are matches to
// find, near and far), random patterns and needles, random slices, and
// random changes: before, inside and behind where the search stands.
TEST(SearchSlices, ChangedTextIsSearchedAsItIsAtTheEnd) {
	uint32_t seed = 7;
	auto next = [&](uint32_t n) {
		seed = seed * 1664525 + 1013904223;
		return (seed >> 8) % n;
	};
	const std::u16string letters = u"aab\nxy";
	auto random_text = [&](size_t n) {
		std::u16string t;
		for (size_t k = 0; k < n; k++)
			t += letters[next(uint32_t(letters.size()))];
		return t;
	};
	const std::u16string patterns[] = {
		u"/y/",      u"/ab*x/",  u"/^xy/",  u"/a\n?b$/",  u"/(a|b)*y/",
		u"/[xy]+a/", u"/b.*x$/", u"/aaaa/", u"/x(ab)*y/", u"/\n\n/",
		u"xa",       u"aab",     u"y\nx",   u"bbbb",      u"xyxyx",
	};
	int changed_searches = 0;
	for (int round = 0; round < 3000; round++) {
		std::u16string text = random_text(next(4) == 0 ? 20000 : 1 + next(600));
		std::u16string addr = patterns[next(std::size(patterns))];
		size_t from = next(uint32_t(text.size() + 1));
		Lookup lookup(addr, from);
		size_t slice = 1 + next(next(2) ? 50 : 3000);
		int edits = 0;
		std::string log; // what happened, for a failure's message
		for (int calls = 0;; calls++) {
			ASSERT_LT(calls, 1 << 20) << "the lookup never ends";
			size_t gap = next(uint32_t(text.size() + 1));
			std::u16string_view whole = text;
			if (lookup.run(TextView(whole.substr(0, gap), whole.substr(gap)), slice))
				break;
			if (next(3) == 0)
				continue;
			// Near the start, anywhere, or at the end.
			size_t p0 = next(4) == 0 ? next(3) : next(uint32_t(text.size() + 1));
			p0 = std::min(p0, text.size());
			size_t p1 = std::min(text.size(), p0 + (next(2) ? 0 : next(6)));
			std::u16string with = random_text(next(2) ? next(4) : 0);
			log += " [" + std::to_string(calls) + ": " + std::to_string(p0) + "-"
			       + std::to_string(p1) + "+" + std::to_string(with.size()) + "]";
			text.replace(p0, p1 - p0, with);
			lookup.edited(p0, p1, with.size());
			from = from > p1 ? from - (p1 - p0) + with.size() : from > p0 ? p0 : from;
			edits++;
		}
		changed_searches += edits > 0;
		std::string error;
		auto want = lookup_address(text, addr, from, error);
		std::string what = "round " + std::to_string(round) + " addr "
		                   + std::string(addr.begin(), addr.end()) + " slice "
		                   + std::to_string(slice) + " edits" + log;
		ASSERT_EQ(lookup.result().has_value(), want.has_value()) << what << " " << error;
		if (want) {
			ASSERT_EQ(lookup.result()->p0, want->p0) << what;
			ASSERT_EQ(lookup.result()->p1, want->p1) << what;
		} else {
			ASSERT_EQ(lookup.error(), error) << what;
		}
	}
	EXPECT_GT(changed_searches, 1000) << "too few searches saw a change: the cases test little";
}

using testing_support::SocketPair;

// The editor's end of a pair is nonblocking, as it keeps its clients.
constexpr testing_support::SocketPairOptions CLIENT{.theirs_nonblocking = true};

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
	msg_fill(&msg, t, w, r, 0, s);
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
	SocketPair pa(CLIENT), pb(CLIENT);
	Client &a = editor.add_client(pa.theirs());
	Client &b = editor.add_client(pb.theirs());

	Msg go = request(WMgoto, 1, w->id, range(0, 0), SLOW);
	editor.handle(a, go);
	ASSERT_TRUE(editor.busy(a.id())) << "the search ended in one slice: make it longer";
	EXPECT_TRUE(sent(a, pa.ours()).empty());
	// b is served meanwhile, and puts what a looks for at the end.
	Msg put = request(WMreplace, 1, w->id, range(SIZE - 1, SIZE), "b");
	editor.handle(b, put);
	EXPECT_EQ(sent(b, pb.ours()).size(), 1u);
	for (int turns = 0; editor.busy(a.id()) && turns < 100000; turns++)
		editor.run_searches();
	EXPECT_EQ(sent(a, pa.ours()), std::vector<std::string>{std::to_string(WRgoto) + " 1 0 "
	                                                       + std::to_string(SIZE) + " "});
	EXPECT_EQ(w->dot.p1, 0u) << "setdot was not asked for";
}

// A request from a client whose goto is pending gives the goto up: it is
// answered "search abandoned" at once, before the new request's reply.
TEST(SearchSlices, NextRequestOfABusyClientAbandonsItsGoto) {
	Editor editor(false);
	std::string why;
	Window *w = editor.open("w", false, why);
	editor.windows().replace(*w, 0, 0, std::u16string(SIZE, u'a'));
	SocketPair pa(CLIENT);
	Client &a = editor.add_client(pa.theirs());
	Msg go = request(WMgoto, 1, w->id, range(0, 0), SLOW);
	editor.handle(a, go);
	ASSERT_TRUE(editor.busy(a.id()));
	Msg name = request(WMgetname, 2, w->id, nr, "");
	editor.handle(a, name);
	EXPECT_FALSE(editor.busy(a.id()));
	EXPECT_EQ(sent(a, pa.ours()), (std::vector<std::string>{
					      std::to_string(WRerror) + " 1 0 0 search abandoned",
					      std::to_string(WRgetname) + " 2 0 0 w",
				      }));
}

// However many searches are pending, one turn takes no more than a slice
// of steps for all of them together, and they take turns: round robin, so
// searches of the same length all end within a few turns of each other
// instead of one after another.
TEST(SearchSlices, PendingSearchesShareOneSliceATurn) {
	Editor editor(false);
	std::string why;
	Window *w = editor.open("w", false, why);
	editor.windows().replace(*w, 0, 0, std::u16string(SIZE / 64, u'a'));
	constexpr int CLIENTS = 200;
	std::vector<std::unique_ptr<SocketPair>> pairs;
	std::vector<Client *> clients;
	for (int k = 0; k < CLIENTS; k++) {
		pairs.push_back(std::make_unique<SocketPair>(CLIENT));
		clients.push_back(&editor.add_client(pairs.back()->theirs()));
		Msg go = request(WMgoto, 1, w->id, range(0, 0), SLOW);
		editor.handle(*clients.back(), go);
	}
	std::vector<int> ended(CLIENTS, -1);
	int turn = 0;
	for (; turn < 100000 && editor.searching(); turn++) {
		size_t steps = editor.run_searches();
		// A share may overrun by the one character a call always takes.
		ASSERT_LE(steps, SEARCH_SLICE + 4096) << "turn " << turn;
		for (int k = 0; k < CLIENTS; k++)
			if (ended[k] < 0 && !editor.busy(clients[k]->id()))
				ended[k] = turn;
	}
	ASSERT_FALSE(editor.searching());
	// The first goto had the steps of the turn it came in to itself; the
	// others, sharing from then on, about 64 of them served a turn, end
	// within a few turns of each other.
	auto [first, last] = std::minmax_element(ended.begin() + 1, ended.end());
	EXPECT_GT(*first, 10) << "the searches were too short to show anything";
	EXPECT_LE(*last - *first, 5) << testing::PrintToString(ended);
	for (int k = 0; k < CLIENTS; k++)
		ASSERT_EQ(sent(*clients[k], pairs[k]->ours()),
		          std::vector<std::string>{std::to_string(WRerror) + " 1 0 0 not found"});
}

TEST(SearchSlices, WindowClosedMeanwhileIsAnError) {
	Editor editor(false);
	std::string why;
	Window *w = editor.open("w", false, why);
	editor.windows().replace(*w, 0, 0, std::u16string(SIZE, u'a'));
	Id id = w->id;
	SocketPair pa(CLIENT), pb(CLIENT);
	Client &a = editor.add_client(pa.theirs());
	Client &b = editor.add_client(pb.theirs());
	Msg go = request(WMgoto, 1, id, range(0, 0), SLOW);
	editor.handle(a, go);
	ASSERT_TRUE(editor.busy(a.id()));
	Msg del = request(WMexec, 1, id, nr, "Del");
	editor.handle(b, del);
	editor.run_searches();
	EXPECT_FALSE(editor.busy(a.id()));
	EXPECT_EQ(sent(a, pa.ours()),
	          std::vector<std::string>{std::to_string(WRerror) + " 1 0 0 no such window "
	                                   + std::to_string(id)});
}

} // namespace
} // namespace headless
