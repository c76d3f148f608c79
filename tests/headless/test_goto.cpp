// Address lookup by goto: lines, characters, patterns, literal text and
// name:address, searched forward from the range's end and wrapping.
#include "editor_process.h"

namespace {

using EditorGoto = EditorTest;

const char *const TEXT = "alpha beta\ngamma alpha\n\ndelta";

TEST_F(EditorGoto, FindsAddresses) {
	int w = window(a.get(), "g", TEXT);
	struct Case {
		const char *addr;
		Range from;
		Range want; // or, with error set, the error text
		const char *error = nullptr;
	} cases[] = {
		{":0", {0, 0}, {0, 0}},
		{":1", {5, 9}, {0, 11}},
		{":2", {0, 0}, {11, 23}},
		{":3", {0, 0}, {23, 24}},
		{":4", {0, 0}, {24, 29}},
		{":5", {0, 0}, {}, "not found"},
		{":x", {0, 0}, {}, "bad address"},
		{"#5", {0, 0}, {5, 5}},
		{"#29", {0, 0}, {29, 29}},
		{"#30", {0, 0}, {}, "not found"},
		{"alpha", {0, 0}, {0, 5}},
		{"alpha", {0, 5}, {17, 22}}, // from the range's end
		{"alpha", {17, 22}, {0, 5}}, // wrapping round
		{"/a.p/", {0, 0}, {0, 3}},
		{"/^d.*/", {0, 0}, {24, 29}},
		{"/be+ta$/", {0, 0}, {6, 10}},
		{"/(gam|del)ma?/", {0, 0}, {11, 16}},
		{"/a|alp/", {0, 0}, {0, 3}},            // leftmost, then longest
		{"/[^a-z ]/", {0, 0}, {}, "not found"}, // a class never matches newline
		{"/\\d/", {0, 0}, {}, "not found"},
		{"/x(/", {0, 0}, {}, "bad pattern: missing )"},
		{"/[b-a]/", {0, 0}, {}, "bad pattern: bad range in class"},
		{"zzz", {0, 0}, {}, "not found"},
		{"", {0, 0}, {}, "not found"},
		{"alpha", {3, 2}, {}, "range out of bounds"},
		{"alpha", {0, 30}, {}, "range out of bounds"},
	};
	for (auto &c : cases) {
		int gw = w;
		Range r = c.from;
		std::string got = err(rpc_goto(a.get(), &gw, &r, c.addr, false));
		if (c.error) {
			EXPECT_EQ(got, c.error) << c.addr;
			continue;
		}
		EXPECT_EQ(got, "") << c.addr;
		EXPECT_EQ(gw, w) << c.addr;
		EXPECT_EQ(r.p0, c.want.p0) << c.addr;
		EXPECT_EQ(r.p1, c.want.p1) << c.addr;
	}
	int gw = 42;
	Range r = nr;
	EXPECT_EQ(err(rpc_goto(a.get(), &gw, &r, ":1", true)), "no such window 42");
}

TEST_F(EditorGoto, NameAndAddressOpensTheWindowOfThatName) {
	std::string file = ed.dir + "/f.txt";
	FILE *f = fopen(file.c_str(), "w");
	fputs("first\nsecond\n", f);
	fclose(f);
	int w = window(a.get(), "start", "text: 1 and more:2");
	int other = window(a.get(), "other", "xyz");

	struct Case {
		std::string addr;
		int want_w;
		Range want;
	} cases[] = {
		{file + ":2", 3, {6, 13}}, // not open yet: opened as new does
		{file + ":#3", 3, {3, 3}},
		{file + ":/sec/", 3, {6, 9}},
		{"other:/y/", other, {1, 2}},
		// No window or file of that name: the whole text is searched.
		{"text: 1", w, {0, 7}},
		{"more:2", w, {12, 18}},
	};
	for (auto &c : cases) {
		int gw = w;
		Range r = nr;
		ASSERT_EQ(err(rpc_goto(a.get(), &gw, &r, c.addr.data(), true)), "") << c.addr;
		EXPECT_EQ(gw, c.want_w) << c.addr;
		EXPECT_EQ(r.p0, c.want.p0) << c.addr;
		EXPECT_EQ(r.p1, c.want.p1) << c.addr;
	}
	char *name = nullptr;
	ASSERT_EQ(rpc_getname(a.get(), 3, &name), nullptr);
	EXPECT_EQ(std::string(Owned(name).get()), file);
}

TEST_F(EditorGoto, HostilePatternsOnLongLinesEndAndFail) {
	// One line of 512 Ki characters; backtracking matchers blow their
	// stack or take exponential time on these.
	std::string line(512 << 10, 'a');
	int w = window(a.get(), "long", line);
	for (const char *addr : {"/(a|aa)*b/", "/(a*)*b/", "/((((a+)+)+)+)c/"}) {
		int gw = w;
		Range r = nr;
		EXPECT_EQ(err(rpc_goto(a.get(), &gw, &r, addr, false)), "not found") << addr;
	}
	std::string deep(300, '(');
	deep = "/" + deep + "/";
	int gw = w;
	Range r = nr;
	EXPECT_EQ(err(rpc_goto(a.get(), &gw, &r, deep.data(), false)),
	          "bad pattern: pattern too long");
}

} // namespace
