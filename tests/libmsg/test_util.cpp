// The allocators that never fail back to their caller, and eprintf.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "capture.h"
#include "libmsg.h"

namespace {

using testing_support::StderrCapture;

TEST(Alloc, ZeroSizesStillGiveRealBlocks) {
	auto *four = (char *)salloc(0);
	ASSERT_NE(four, nullptr);
	memset(four, 1, 4);
	auto *two = (char *)srealloc(nullptr, 0);
	ASSERT_NE(two, nullptr);
	memset(two, 2, 2);
	auto *big = (char *)srealloc(nullptr, 100);
	memset(big, 'x', 100);
	// Shrinking a live block to "0" keeps it (2 bytes), it is not freed.
	big = (char *)srealloc(big, 0);
	EXPECT_EQ(big[0], 'x');
	EXPECT_EQ(big[1], 'x');
	big = (char *)srealloc(big, 1000);
	EXPECT_EQ(big[1], 'x');
	free(four);
	free(two);
	free(big);
}

TEST(AllocDeathTest, ExhaustedMemoryAborts) {
	// A negative size reaches malloc as an impossible one.
	using testing::HasSubstr;
	using testing::Not;
	EXPECT_DEATH(srealloc(nullptr, -1), HasSubstr("alloc: Cannot allocate memory\n"));
	// salloc says nothing (a sanitizer may add its own warning).
	EXPECT_DEATH(salloc(-1), Not(HasSubstr("alloc:")));
}

TEST(Eprintf, WritesExactlyTheFormattedText) {
	StderrCapture captured;
	eprintf("%s=%d", "n", 42);
	eprintf("");
	EXPECT_EQ(captured.text(), "n=42");
}

} // namespace

extern "C" void c_layout(size_t out[8]);

TEST(Header, GivesCAndCppTheSameLayout) {
	size_t c[8];
	c_layout(c);
	const size_t cpp[8] = {
		sizeof(Msg),      offsetof(Msg, w), offsetof(Msg, r), offsetof(Msg, flag),
		offsetof(Msg, s), sizeof(Bool),     sizeof(Mtype),    3};
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(c[i], cpp[i]) << "field " << i;
}
