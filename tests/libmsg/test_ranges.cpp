// Range arithmetic against worked examples: replacing (10, 20) by 5
// characters, an insertion, a deletion, clamping with signed comparisons and
// intersections that do not overlap.
#include <gtest/gtest.h>

#include "libmsg.h"

namespace {

bool operator==(Range a, Range b) { return a.p0 == b.p0 && a.p1 == b.p1; }

struct AdjustCase {
	uint32_t val;
	Range r;
	int32_t len;
	uint32_t left, right;
};

TEST(Ranges, AdjustAfterReplacement) {
	const AdjustCase cases[] = {
		// (10, 20) replaced by 5 characters.
		{5, {10, 20}, 5, 5, 5},
		{10, {10, 20}, 5, 10, 15},
		{15, {10, 20}, 5, 10, 15},
		{20, {10, 20}, 5, 10, 15},
		{21, {10, 20}, 5, 16, 16},
		{25, {10, 20}, 5, 20, 20},
		// 3 characters inserted at 10.
		{9, {10, 10}, 3, 9, 9},
		{10, {10, 10}, 3, 10, 13},
		{11, {10, 10}, 3, 14, 14},
		// (10, 20) deleted.
		{10, {10, 20}, 0, 10, 10},
		{15, {10, 20}, 0, 10, 10},
		{20, {10, 20}, 0, 10, 10},
		{30, {10, 20}, 0, 20, 20},
		// Positions past the range wrap modulo 2^32 as unsigned sums do.
		{0xFFFFFFFFu, {0, 10}, 20, 9, 9},
		{25, {10, 20}, -20, 0xFFFFFFFBu, 0xFFFFFFFBu},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "val " << c.val << " r (" << c.r.p0 << ","
		                                << c.r.p1 << ") len " << c.len);
		EXPECT_EQ(ladjust(c.val, c.r, c.len), c.left);
		EXPECT_EQ(radjust(c.val, c.r, c.len), c.right);
	}
}

TEST(Ranges, ClipIsSigned) {
	EXPECT_EQ(clip(5, 0, 10), 5);
	EXPECT_EQ(clip(-3, 0, 10), 0);
	EXPECT_EQ(clip(12, 0, 10), 10);
	EXPECT_EQ(clip(5, 10, 3), 3); // upper bound applied last
	EXPECT_EQ(pclipr(5, Range{0, 10}), 5u);
	EXPECT_EQ(pclipr(12, Range{0, 10}), 10u);
	EXPECT_EQ(pclipr(2147483648u, Range{0, 10}), 0u); // negative when signed
}

TEST(Ranges, RangesOfRanges) {
	struct Case {
		const char *what;
		Range got, want;
	};
	const Case cases[] = {
		{"rclip around", rclip({5, 25}, {10, 20}), {10, 20}},
		{"rclip inside", rclip({12, 15}, {10, 20}), {12, 15}},
		{"rclip below", rclip({0, 5}, {10, 20}), {10, 10}},
		{"rclip above", rclip({25, 30}, {10, 20}), {20, 20}},
		{"intersect overlapping", intersect({5, 15}, {10, 20}), {10, 15}},
		{"intersect disjoint", intersect({0, 5}, {10, 20}), {10, 5}},
		{"intersect is unsigned",
	         intersect({0x80000000u, 0xFFFFFFFFu}, {0, 0x90000000u}),
	         {0x80000000u, 0x90000000u}},
		{"range keeps order", range(7, 3), {7, 3}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_TRUE(c.got == c.want) << "(" << c.got.p0 << "," << c.got.p1 << ")";
	}
}

} // namespace
