// Every request against a real editor, with its errors.
#include <cstdio>

#include "editor_process.h"

namespace {

using EditorRequests = EditorTest;

TEST_F(EditorRequests, NewListNamesAndTools) {
	int w1 = window(a.get(), "/nonexistent/one", "");
	int w2 = window(a.get(), "two", "");
	EXPECT_EQ(w1, 1);
	EXPECT_EQ(w2, 2);

	// Opening a name that is open gives that window back.
	int again = 0;
	ASSERT_EQ(rpc_new(a.get(), "two", &again, 1), nullptr);
	EXPECT_EQ(again, w2);

	char *list = nullptr;
	ASSERT_EQ(rpc_list(a.get(), &list), nullptr);
	EXPECT_STREQ(Owned(list).get(), "/nonexistent/one\t1\ntwo\t2\n");

	ASSERT_EQ(rpc_setname(a.get(), w2, "renamed"), nullptr);
	ASSERT_EQ(rpc_settools(a.get(), w2, "Put Undo"), nullptr);
	char *name = nullptr, *tools = nullptr;
	ASSERT_EQ(rpc_getname(a.get(), w2, &name), nullptr);
	ASSERT_EQ(rpc_gettools(a.get(), w1, &tools), nullptr);
	EXPECT_STREQ(Owned(name).get(), "renamed");
	EXPECT_STREQ(Owned(tools).get(), "Del Put Get");
	ASSERT_EQ(rpc_gettools(a.get(), w2, &tools), nullptr);
	EXPECT_STREQ(Owned(tools).get(), "Put Undo");

	// A name that would break the list's lines is refused, and so are
	// names and tools too long to be names and tools.
	const std::string bad = "bad name: it holds a tab or a newline";
	EXPECT_EQ(err(rpc_setname(a.get(), w2, "a\tb")), bad);
	EXPECT_EQ(err(rpc_new(a.get(), "x\ny", &again, 0)), bad);
	std::string huge(100000, 'n');
	EXPECT_EQ(err(rpc_setname(a.get(), w2, huge.data())), "name too long");
	EXPECT_EQ(err(rpc_settools(a.get(), w2, huge.data())), "tools too long");
	ASSERT_EQ(rpc_getname(a.get(), w2, &name), nullptr);
	EXPECT_STREQ(Owned(name).get(), "renamed");
}

TEST_F(EditorRequests, ReplaceAndReadCountCharacters) {
	int w = window(a.get(), "t", "hello world");
	EXPECT_EQ(read(a.get(), w, range(0, 11)), "hello world");
	ASSERT_EQ(rpc_replace(a.get(), w, range(6, 11), "w\xC3\xB6rld \xE2\x82\xAC"), nullptr);
	// "ö" and "€" are one position each, whatever their UTF-8 length.
	EXPECT_EQ(read(a.get(), w, range(6, 13)), "w\xC3\xB6rld \xE2\x82\xAC");
	EXPECT_EQ(read(a.get(), w, range(7, 8)), "\xC3\xB6");
	EXPECT_EQ(read(a.get(), w, range(12, 13)), "\xE2\x82\xAC");
	EXPECT_EQ(read(a.get(), w, range(13, 13)), "");
	ASSERT_EQ(rpc_replace(a.get(), w, range(0, 6), nullptr), nullptr);
	EXPECT_EQ(read(a.get(), w, range(0, 7)), "w\xC3\xB6rld \xE2\x82\xAC");
}

TEST_F(EditorRequests, WhatDoesNotFitAPositionIsStoredAsReplacement) {
	struct Case {
		const char *in, *stored;
		uint32_t positions;
	} cases[] = {
		{"a\xF0\x9F\x98\x80"
	         "b",
	         "a\xEF\xBF\xBD"
	         "b",
	         3}, // outside the BMP
		{"a\xFF"
	         "b",
	         "a\xEF\xBF\xBD"
	         "b",
	         3},                                                         // not UTF-8 at all
		{"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},                 // overlong '/'
		{"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3}, // a surrogate
		{"\xE2\x82"
	         "c",
	         "\xEF\xBF\xBD\xEF\xBF\xBD"
	         "c",
	         3}, // cut short
	};
	for (auto &c : cases) {
		int w = window(a.get(), "u", "");
		ASSERT_EQ(rpc_replace(a.get(), w, range(0, 0), c.in), nullptr);
		EXPECT_EQ(read(a.get(), w, range(0, c.positions)), c.stored)
			<< ::testing::PrintToString(c.in);
		// Exactly that many positions: one more is past the end.
		EXPECT_EQ(read(a.get(), w, range(0, c.positions + 1)),
		          "error: range out of bounds");
		ASSERT_EQ(rpc_exec(a.get(), w, "Del"), nullptr);
	}
}

TEST_F(EditorRequests, Errors) {
	int w = window(a.get(), "e", "abc");
	char buf[64];
	char *s = nullptr;
	// Each text is taken at once: the next error overwrites the handle's.
	struct Case {
		const char *what;
		std::string got;
		const char *want;
	} cases[] = {
		{"read of no window", err(rpc_read(a.get(), 99, range(0, 0), buf)),
	         "no such window 99"},
		{"read p0 > p1", err(rpc_read(a.get(), w, range(2, 1), buf)),
	         "range out of bounds"},
		{"read past end", err(rpc_read(a.get(), w, range(0, 4), buf)),
	         "range out of bounds"},
		{"replace past end", err(rpc_replace(a.get(), w, range(4, 4), "x")),
	         "range out of bounds"},
		{"replace of no window", err(rpc_replace(a.get(), 0, range(0, 0), "x")),
	         "no such window 0"},
		{"getname", err(rpc_getname(a.get(), 7, &s)), "no such window 7"},
		{"gettools", err(rpc_gettools(a.get(), 7, &s)), "no such window 7"},
		{"setname", err(rpc_setname(a.get(), 7, "n")), "no such window 7"},
		{"settools", err(rpc_settools(a.get(), 7, "n")), "no such window 7"},
		{"attach", err(rpc_attach(a.get(), 7, WEreplace)), "no such window 7"},
		{"exec", err(rpc_exec(a.get(), 7, "Del")), "no such window 7"},
		{"unknown command", err(rpc_exec(a.get(), w, "Frobnicate")),
	         "unknown command Frobnicate"},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;

	// Types that are no request and no event (those, up to 9, are bounces
	// and get no reply), sent as the library sends requests.
	for (int t : {10, 12, 33, 34, 999}) {
		Msg m{};
		EXPECT_EQ(err(rpc_fill(a.get(), &m, Mtype(t), w, nr, 0, nullptr)),
		          "unknown request type " + std::to_string(t));
	}
	// The text was left alone by all of that.
	EXPECT_EQ(read(a.get(), w, range(0, 3)), "abc");
}

TEST_F(EditorRequests, DelClosesAndIdsAreNotReused) {
	int w1 = window(a.get(), "a", "");
	ASSERT_EQ(rpc_exec(a.get(), w1, " Del\n"), nullptr);
	char buf[4];
	EXPECT_EQ(err(rpc_read(a.get(), w1, range(0, 0), buf)), "no such window 1");
	int w2 = window(a.get(), "a", "");
	EXPECT_EQ(w2, 2);
	char *list = nullptr;
	ASSERT_EQ(rpc_list(a.get(), &list), nullptr);
	EXPECT_STREQ(Owned(list).get(), "a\t2\n");
}

} // namespace

namespace {

TEST_F(EditorRequests, IdsStopBelow65536) {
	// Ids travel in 16 bits: the last one is 65535, and then no more.
	int id = 0;
	for (int i = 1; i <= 65535; i++) {
		char name[16];
		snprintf(name, sizeof name, "w%d", i);
		ASSERT_EQ(rpc_new(a.get(), name, &id, 0), nullptr) << i;
		ASSERT_EQ(id, i);
	}
	EXPECT_EQ(err(rpc_new(a.get(), "one more", &id, 0)), "too many windows");
	// Names are still found among them all, also after renaming.
	ASSERT_EQ(rpc_setname(a.get(), 65535, "w7"), nullptr);
	ASSERT_EQ(rpc_exec(a.get(), 7, "Del"), nullptr);
	ASSERT_EQ(rpc_new(a.get(), "w7", &id, 0), nullptr);
	EXPECT_EQ(id, 65535);
	// The old name is free: opening it would need a new window.
	EXPECT_EQ(err(rpc_new(a.get(), "w65535", &id, 0)), "too many windows");
}

} // namespace
