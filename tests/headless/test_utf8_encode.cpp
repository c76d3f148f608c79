// The fast UTF-8 encoder and the buffer reuse behind large reads, each
// against the plain form it replaces.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "buffer.h"
#include "text.h"
#include "utf8.h"

namespace headless {
namespace {

// Encodes with both encoders into buffers of exactly the documented room,
// filled with a marker beforehand, and compares the results.
void expect_same_encoding(const std::u16string &s) {
	size_t room = UTFMAX * s.size() + 1;
	std::vector<char> fast(room, '\x7F'), plain(room, '\x7F');
	size_t nf = utf8_encode_to(s.data(), s.size(), fast.data());
	size_t np = utf8_encode_plain(s.data(), s.size(), plain.data());
	ASSERT_EQ(nf, np);
	ASSERT_EQ(std::string(fast.data(), nf), std::string(plain.data(), np));
	ASSERT_EQ(utf8_length(s.data(), s.size()), np);
	ASSERT_EQ(utf8_length_plain(s.data(), s.size()), np);
}

std::u16string repeat(char16_t c, size_t n) { return std::u16string(n, c); }

std::u16string cycle(std::u16string_view chars, size_t n) {
	std::u16string s;
	for (size_t i = 0; i < n; i++)
		s += chars[i % chars.size()];
	return s;
}

TEST(Utf8Encode, FastPathMatchesPlainOnATableOfInputs) {
	struct Case {
		const char *what;
		std::u16string text;
	};
	std::vector<Case> cases;
	// ASCII runs of every length around the 8- and 16-character blocks,
	// followed by each kind of character at every offset after them.
	for (size_t n = 0; n <= 50; n++) {
		cases.push_back({"ascii run", repeat(u'a', n)});
		for (char16_t tail :
		     {u'\u007F', u'\u0080', u'\u07FF', u'\u0800', u'\uFFFD', u'\uFFFF'})
			cases.push_back(
				{"ascii run then one other", repeat(u'x', n) + tail + u"yz"});
	}
	for (size_t n : {1, 7, 8, 15, 16, 17, 31, 32, 33, 100}) {
		cases.push_back({"2-byte", repeat(u'\u00E9', n)});
		cases.push_back({"3-byte", repeat(u'\u4E2D', n)});
		cases.push_back({"U+FFFD", repeat(u'\uFFFD', n)});
	}
	// Blocks of one length holding its extremes, and blocks of 2- and
	// 3-byte characters with one of another length at each place.
	cases.push_back({"2-byte extremes", cycle(u"\u0080\u07FF\u0100", 40)});
	cases.push_back({"3-byte extremes", cycle(u"\u0800\uFFFF\uFFFD\uD7FF\uE000", 40)});
	for (size_t at = 0; at < 17; at++) {
		for (char16_t odd : {u'a', u'\u00E9', u'\u4E2D'}) {
			std::u16string two = repeat(u'\u03B1', 34), three = repeat(u'\u4E2D', 34);
			two[at] = odd;
			three[at] = odd;
			cases.push_back({"2-byte block with one other", two});
			cases.push_back({"3-byte block with one other", three});
		}
	}
	cases.push_back({"boundaries of each length", u"\u007F\u0080\u07FF\u0800\uFFFF\u0001"});
	cases.push_back({"16 ASCII with a 2-byte last", repeat(u'q', 15) + u'\u00FF'});
	cases.push_back({"16 ASCII with a 2-byte first", u'\u00FF' + repeat(u'q', 15)});
	std::mt19937 rng(11);
	for (int i = 0; i < 200; i++) {
		std::u16string mixed;
		for (size_t k = rng() % 300; k > 0; k--) {
			// Mostly ASCII in runs, as real text is.
			switch (rng() % 8) {
			case 0: mixed += char16_t(0x80 + rng() % 0x780); break;
			case 1: mixed += char16_t(0x800 + rng() % 0xF7FF); break;
			default: mixed += repeat(char16_t(0x20 + rng() % 0x5F), rng() % 20); break;
			}
		}
		cases.push_back({"random mix", mixed});
	}
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.text.size())
		             + " characters");
		expect_same_encoding(c.text);
	}
}

// The counter widens its sums every 16383 blocks of eight: lengths around
// that, of characters that count most and least.
TEST(Utf8Encode, LengthOfLongRunsCountsEveryCharacter) {
	for (size_t n :
	     {size_t(16383 * 8 - 1), size_t(16383 * 8), size_t(16383 * 8 + 9), size_t(300000)}) {
		for (char16_t c : {u'a', u'\u00E9', u'\u4E2D'}) {
			std::u16string s = repeat(c, n);
			s[n / 2] = u'\u0800';
			SCOPED_TRACE(std::to_string(n) + " of U+" + std::to_string(unsigned(c)));
			EXPECT_EQ(utf8_length(s.data(), s.size()),
			          utf8_length_plain(s.data(), s.size()));
		}
	}
}

TEST(Utf8Encode, StringFormMatchesTheEncoder) {
	std::u16string s = repeat(u'a', 20) + u"\u00E9\u4E2D" + repeat(u'b', 3) + u'\u0800';
	std::string out = "kept:";
	utf8_encode(s.data(), s.size(), out);
	EXPECT_EQ(out, "kept:" + std::string(20, 'a')
	                       + "\xC3\xA9\xE4\xB8\xAD"
	                         "bbb"
	                         "\xE0\xA0\x80");
}

// A read straight into a buffer gives what the string form gives, with the
// gap before, inside and after the range.
TEST(Utf8Encode, TextReadIntoABufferMatchesTheStringRead) {
	Text t;
	std::u16string body = cycle(u"some text \u00E9\u4E2D, ", 400);
	t.replace(0, 0, body);
	for (size_t gap : {size_t(0), size_t(37), body.size()}) {
		t.replace(gap, gap, u""); // moves the gap there
		t.replace(gap, gap, u"X");
		t.replace(gap, gap + 1, u"");
		for (auto [p0, p1] : {std::pair<size_t, size_t>{0, body.size()},
		                      {5, 37},
		                      {37, 200},
		                      {36, 38},
		                      {9, 9}}) {
			SCOPED_TRACE("gap at " + std::to_string(gap) + ", range "
			             + std::to_string(p0) + ".." + std::to_string(p1));
			std::string want;
			t.read_utf8(p0, p1, want);
			std::vector<char> room(UTFMAX * (p1 - p0) + 1);
			size_t n = t.read_utf8_to(p0, p1, room.data());
			EXPECT_EQ(std::string(room.data(), n), want);
		}
	}
}

// A large buffer emptied and trimmed is handed to the next one that needs
// that much, with its contents intact where they were written.
TEST(BufferReuse, ALargeBlockFreedIsReusedByTheNextLargeBuffer) {
	const size_t big = 8 << 20;
	unsigned char *first;
	{
		Buffer a;
		first = a.room(big);
		a.commit(big);
		a.consume(big);
		a.trim();
	}
	Buffer b;
	b.room(100)[0] = 'k';
	b.commit(1);
	unsigned char *second = b.room(big - 1);
	EXPECT_EQ(second, first + 1);
	EXPECT_EQ(b.data()[0], 'k');
	EXPECT_EQ(b.size(), 1u);
	// A small buffer never takes the spare.
	Buffer c;
	b.consume(1);
	b.trim();
	EXPECT_NE(c.room(10), first);
}

} // namespace
} // namespace headless
