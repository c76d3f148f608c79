// The UTF-8 rule the editor, its console and quibctl share: each edge of
// each sequence length, on both sides, and what the editor counts.
#include <string>

#include <gtest/gtest.h>

#include "utf8_sequence.h"

namespace {

TEST(Utf8Sequence, EveryEdgeOfTheRule) {
	struct Case {
		std::string bytes;
		size_t length;
		char32_t character;
	} cases[] = {
		{std::string(1, '\0'), 1, 0}, // NUL is well-formed; callers decide
		{"\x7F", 1, 0x7F},
		{"\xC2\x80", 2, 0x80},
		{"\xDF\xBF", 2, 0x7FF},
		{"\xC1\xBF", 0, 0}, // overlong
		{"\xC2", 0, 0},     // cut short
		{"\xC2\xC0", 0, 0}, // not a continuation
		{"\xE0\xA0\x80", 3, 0x800},
		{"\xE0\x9F\xBF", 0, 0}, // overlong
		{"\xED\x9F\xBF", 3, 0xD7FF},
		{"\xED\xA0\x80", 0, 0}, // a surrogate
		{"\xEE\x80\x80", 3, 0xE000},
		{"\xEF\xBF\xBF", 3, 0xFFFF},
		{"\xE2\x82", 0, 0},
		{"\xF0\x90\x80\x80", 4, 0x10000},
		{"\xF0\x8F\xBF\xBF", 0, 0}, // overlong
		{"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
		{"\xF4\x90\x80\x80", 0, 0}, // past U+10FFFF
		{"\xF0\x9F\x98", 0, 0},
		{"\xF5\x80\x80\x80", 0, 0},
		{"\x80", 0, 0},
		{"\xFF", 0, 0},
		{"a\xFF", 1, 'a'}, // only the start counts
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.bytes));
		Utf8Sequence got = utf8_sequence(c.bytes);
		EXPECT_EQ(got.length, c.length);
		if (c.length > 0) {
			EXPECT_EQ(uint32_t(got.character), uint32_t(c.character));
		}
	}
	EXPECT_EQ(utf8_sequence("").length, 0u);
}

// One position for each sequence and one for each byte that begins none,
// including bytes that a cut-short sequence leaves behind.
TEST(Utf8Sequence, PositionsAsTheEditorMakesThem) {
	struct Case {
		std::string bytes;
		uint64_t positions;
	} cases[] = {
		{"", 0},
		{"abc", 3},
		{"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 4},
		{"\xE2\x82"
	         "a",
	         3}, // two stray bytes, then a
		{"\xF4\x90\x80\x80", 4},
		{std::string("a\0b", 3), 3},
	};
	for (const Case &c : cases)
		EXPECT_EQ(utf8_positions(c.bytes), c.positions) << testing::PrintToString(c.bytes);
}

} // namespace
