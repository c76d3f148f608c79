// The pattern matcher's dialect, leftmost-longest choice and refusals.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "pattern.h"

namespace headless {
namespace {

TEST(EditorPattern, Matches) {
	struct Case {
		std::u16string re, text;
		size_t from;
		long p0, p1; // -1: no match
	} cases[] = {
		{u"abc", u"xxabcx", 0, 2, 5},
		{u"a*", u"baaa", 0, 0, 0}, // empty match at the start
		{u"a+", u"baaa", 0, 1, 4},
		{u"colou?r", u"color colour", 1, 6, 12},
		{u"(ab|a)(bc)?", u"abc", 0, 0, 3}, // longest, not first alternative
		{u"[0-9]+", u"ab 123 4", 0, 3, 6},
		{u"[^ ]+$", u"one two\nthree", 0, 4, 7},
		{u"^t", u"one two\nthree", 0, 8, 9},
		{u"^t", u"two", 1, -1, -1}, // `from` is not a line start
		{u"\\d\\s\\w", u"x1 y", 0, 1, 4},
		{u"\\.", u"a.b", 0, 1, 2},
		{u"[\\]a]+", u"x]a]", 0, 1, 4},
		{u"a.c", u"a\nc abc", 0, 4, 7}, // `.` stops at newline
		{u"(a|b)*c", u"ababab", 0, -1, -1},
		{u"x|", u"abc", 0, 0, 0},
	};
	for (auto &c : cases) {
		std::string error;
		auto p = Pattern::compile(c.re, error);
		ASSERT_TRUE(p) << error;
		auto m = p->search(c.text, c.from);
		if (c.p0 < 0) {
			EXPECT_FALSE(m);
			continue;
		}
		ASSERT_TRUE(m);
		EXPECT_EQ(long(m->p0), c.p0);
		EXPECT_EQ(long(m->p1), c.p1);
	}
}

TEST(EditorPattern, RefusesMalformedPatterns) {
	for (std::u16string re : {u"(a", u"a)", u"[abc", u"*a", u"a|+", u"\\", u"[z-a]"}) {
		std::string error;
		EXPECT_FALSE(Pattern::compile(re, error));
		EXPECT_FALSE(error.empty());
	}
	std::string error;
	EXPECT_FALSE(Pattern::compile(std::u16string(MAX_PATTERN + 1, u'a'), error));
	EXPECT_EQ(error, "pattern too long");
	EXPECT_TRUE(Pattern::compile(std::u16string(MAX_PATTERN / 2, u'(')
	                                     + std::u16string(MAX_PATTERN / 2, u')'),
	                             error));
}

} // namespace
} // namespace headless

#include "address.h"

namespace headless {
namespace {

TEST(EditorAddress, LongLiteralsAreFoundInLinearTime) {
	// A repetitive text and a long needle that almost matches everywhere:
	// quadratic for a naive search, so this would take minutes.
	std::u16string text(1 << 20, u'a');
	text += u"b";
	text += std::u16string(1000, u'a');
	std::u16string needle(5000, u'a');
	needle += u"b";
	std::string error;
	auto m = lookup_address(text, needle, 0, error);
	ASSERT_TRUE(m);
	EXPECT_EQ(m->p0, (1u << 20) - 5000);
	EXPECT_EQ(m->p1, (1u << 20) + 1);
	// From past it, the search wraps round to the same place.
	m = lookup_address(text, needle, (1 << 20) + 10, error);
	ASSERT_TRUE(m);
	EXPECT_EQ(m->p0, (1u << 20) - 5000);
	needle += u"c";
	EXPECT_FALSE(lookup_address(text, needle, 0, error));
	EXPECT_EQ(error, "not found");
}

// A class answers as its ranges say for every character, whatever their
// order, overlaps and size: the bitmap below 256 and the search above it
// agree with a plain test of each range.
TEST(EditorPattern, ClassesMatchAsTheirRangesSay) {
	uint32_t seed = 12345;
	auto next = [&](uint32_t n) {
		seed = seed * 1103515245 + 12345;
		return (seed >> 8) % n;
	};
	auto escaped = [](char16_t c) {
		std::u16string s;
		if (c == u']' || c == u'\\' || c == u'^' || c == u'-')
			s += u'\\';
		return s + c;
	};
	for (int round = 0; round < 300; round++) {
		std::vector<std::pair<char16_t, char16_t>> ranges;
		bool negated = next(3) == 0;
		std::u16string re = negated ? u"[^" : u"[";
		for (int k = 0, n = 1 + next(round % 2 ? 60 : 6); k < n; k++) {
			// Low, high and boundary characters, single and in ranges.
			uint32_t span = next(4) == 0 ? 0xFFFF : next(2) ? 300 : 16;
			char16_t lo = char16_t(1 + next(span - 1)), hi = lo;
			if (next(2))
				hi = char16_t(std::min<uint32_t>(0xFFFF, lo + next(400)));
			ranges.push_back({lo, hi});
			re += escaped(lo);
			if (hi != lo)
				re += u"-" + escaped(hi);
		}
		re += u"]";
		std::string error;
		auto p = Pattern::compile(re, error);
		ASSERT_TRUE(p) << error;
		for (uint32_t c = 1; c <= 0xFFFF; c += 1 + next(7)) {
			bool in = false;
			for (auto [lo, hi] : ranges)
				in = in || (c >= lo && c <= hi);
			bool want = negated ? !in && c != u'\n' : in;
			std::u16string text(1, char16_t(c));
			ASSERT_EQ(p->search(text, 0).has_value(), want)
				<< "round " << round << " c " << c;
		}
	}
}

} // namespace
} // namespace headless
