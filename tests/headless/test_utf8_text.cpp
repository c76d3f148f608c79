// The text store against a plain string as model, and UTF-8 at its edges.
#include <random>

#include <gtest/gtest.h>

#include "text.h"
#include "utf8.h"
#include "utf8_sequence.h"

namespace headless {
namespace {

std::string utf8(const std::u16string &s) {
	std::string out;
	utf8_encode(s.data(), s.size(), out);
	return out;
}

TEST(EditorText, RandomEditsMatchAModel) {
	std::mt19937 rng(7);
	Text t;
	std::u16string model;
	for (int i = 0; i < 20000; i++) {
		size_t p0 = model.empty() ? 0 : rng() % (model.size() + 1);
		size_t p1 = p0
		            + (model.size() == p0
		                       ? 0
		                       : rng() % std::min<size_t>(50, model.size() - p0 + 1));
		// Mostly inserts, with whole-text deletes now and then so the
		// shrinking path runs too.
		std::u16string ins;
		for (size_t k = rng() % 80; k > 0; k--)
			ins += u"ab\u00E9\u20AC"[rng() % 4];
		if (i % 5000 == 4999) {
			p0 = 0;
			p1 = model.size();
		}
		// Half of the changes come as UTF-8, decoded straight into place.
		if (i % 2)
			t.replace(p0, p1, ins);
		else
			t.replace_utf8(p0, p1, utf8(ins), ins.size());
		model.replace(p0, p1 - p0, ins);
		ASSERT_EQ(t.size(), model.size());
		size_t r0 = rng() % (model.size() + 1), r1 = r0 + rng() % (model.size() - r0 + 1);
		std::string got;
		t.read_utf8(r0, r1, got);
		ASSERT_EQ(got, utf8(model.substr(r0, r1 - r0))) << "step " << i;
	}
	EXPECT_EQ(std::u16string(t.contiguous()), model);
	// A large text that shrinks keeps its characters.
	t.replace(0, t.size(), std::u16string(3 << 20, u'x'));
	t.replace(5, t.size() - 5, u"yz"); // all but five at each end
	EXPECT_EQ(std::u16string(t.contiguous()), u"xxxxxyzxxxxx");
}

TEST(EditorUtf8, DecodeKeepsOnePositionPerCharacter) {
	struct Case {
		std::string in;
		std::u16string out;
	} cases[] = {
		{"", u""},
		{"a\xC3\xA9\xE2\x82\xAC", u"a\u00E9\u20AC"},
		{"\xEF\xBF\xBF", u"\uFFFF"},                       // largest that fits
		{"\xF0\x9F\x98\x80", u"\uFFFD"},                   // one position, not two
		{"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
		{"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},           // overlong
		{"\xC3", u"\uFFFD"},
		{std::string("a\0b", 3), u"a\uFFFDb"}, // NUL cannot travel
		{"\x80\xBF", u"\uFFFD\uFFFD"},
	};
	for (auto &c : cases) {
		std::u16string got;
		utf8_decode(c.in, got);
		EXPECT_EQ(got, c.out) << ::testing::PrintToString(c.in);
		EXPECT_EQ(utf8_count(c.in), c.out.size());
	}
}

// The vector paths take sixteen bytes at a time: anything not plain ASCII
// placed at every offset of a block, among runs long enough to be taken
// whole, must decode, count and keep its exactness as one sequence at a
// time does.
TEST(EditorUtf8, BlocksOfAsciiAgreeWithOneSequenceAtATime) {
	const std::string odd[] = {"\xC3\xA9",           "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
	                           std::string(1, '\0'), "\xFF",         "\xE0\x80",
	                           "\xEF\xBF\xBD"};
	std::mt19937 rng(7);
	for (int trial = 0; trial < 400; trial++) {
		std::string in;
		while (in.size() < 80) {
			in.append(rng() % 40, char('a' + rng() % 26));
			if (rng() % 2)
				in += odd[rng() % std::size(odd)];
		}
		std::u16string want;
		bool want_exact = true;
		for (size_t i = 0; i < in.size();) {
			Utf8Sequence q = utf8_sequence(std::string_view(in).substr(i));
			bool kept = q.length > 0 && q.character != 0 && q.character <= 0xFFFF;
			want += kept ? char16_t(q.character) : REPLACEMENT;
			want_exact = want_exact && kept;
			i += q.length ? q.length : 1;
		}
		std::u16string got(want.size() + 16, u'?');
		bool exact = false;
		ASSERT_EQ(utf8_decode_to(in, got.data(), exact), want.size());
		got.resize(want.size());
		EXPECT_EQ(got, want) << ::testing::PrintToString(in);
		EXPECT_EQ(exact, want_exact) << ::testing::PrintToString(in);
		EXPECT_EQ(utf8_count(in), want.size()) << ::testing::PrintToString(in);
	}
}

} // namespace
} // namespace headless
