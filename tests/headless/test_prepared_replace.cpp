// A large replace prepared as its message arrives, in pieces and under
// budgets of any size, makes what the whole message made at once makes.
#include <random>

#include <gtest/gtest.h>

#include "prepared_replace.h"
#include "text.h"
#include "utf8.h"

namespace headless {
namespace {

// Text of every kind the decoder tells apart, cut anywhere when it
// arrives: ASCII runs, two- and three-byte characters, characters past
// U+FFFF, and bytes that begin no sequence or begin one cut short.
std::string mixed_text(std::mt19937 &rng, size_t size) {
	static const char *const units[] = {
		"plain ascii text ",
		"\xC3\xA9",
		"\xE2\x82\xAC",
		"\xF0\x9F\x98\x80",
		"\xFF",
		"\x80",
		"\xC3",
		"\xE2\x82",
		"\xED\xA0\x80",
		"\xF0\x9F\x98",
	};
	std::string s;
	while (s.size() < size)
		s += units[rng() % std::size(units)];
	return s;
}

std::u16string plain(const Text &t) {
	std::u16string s;
	for (size_t i = 0; i < t.size(); i++)
		s += t.at(i);
	return s;
}

// Arrival in random pieces, each turn's budget random too: the characters,
// their exactness, the text's end at a NUL and the event's bytes come out
// as one decode of the whole text gives them, and the change lands them in
// place.
TEST(PreparedReplace, PiecesAndBudgetsMakeWhatTheWholeMakes) {
	for (unsigned seed = 1; seed <= 40; seed++) {
		std::mt19937 rng(seed);
		std::string sent = mixed_text(rng, 20000 + rng() % 200000);
		if (seed % 4 == 0)
			sent[rng() % sent.size()] = '\0'; // the text ends early
		if (seed % 5 == 0)
			sent = std::string(sent.size(), 'a'); // all ASCII: exact
		std::string text = sent.substr(0, sent.find('\0'));
		std::u16string want(text.size(), u'\0');
		bool want_exact;
		want.resize(utf8_decode_to(text, want.data(), want_exact));

		Text t;
		t.replace(0, 0, u"0123456789");
		auto event = std::make_shared<Payload>(HEADERSIZE + sent.size() + 1, nullptr);
		PreparedReplace p(sent.size(), t.stage(3, 5, sent.size()), event);
		ASSERT_TRUE(p.staged());
		size_t arrived = 0;
		for (int turn = 0; !p.done(); turn++) {
			ASSERT_LT(turn, 100000) << "seed " << seed << ": no end";
			arrived = std::min(sent.size(), arrived + rng() % 50000);
			p.feed(std::string_view(sent).substr(0, arrived), arrived == sent.size(),
			       rng() % 3 ? rng() % 60000 : rng() % 8);
		}
		SCOPED_TRACE("seed " + std::to_string(seed));
		ASSERT_EQ(p.text_bytes(), text.size());
		ASSERT_EQ(std::u16string(p.staged()->chars(), p.chars()), want);
		EXPECT_EQ(p.exact(), want_exact);
		EXPECT_EQ(
			std::string_view(reinterpret_cast<const char *>(event->data()) + HEADERSIZE,
		                         text.size()),
			text);
		t.replace_staged(3, 5, *p.staged(), p.chars());
		EXPECT_EQ(plain(t), u"012" + want + u"56789");
	}
}

// Characters past the staged array's room (more than a window can hold)
// are not written anywhere: the staging stops, and the replace is left to
// fail when it is handled.
TEST(PreparedReplace, MoreThanTheRoomStopsTheStaging) {
	Text empty;
	const std::string sent(200000, 'x');
	PreparedReplace p(sent.size(), empty.stage(0, 0, 1000), nullptr);
	ASSERT_TRUE(p.staged());
	for (size_t arrived = 0; !p.done(); arrived = std::min(sent.size(), arrived + 777))
		p.feed(std::string_view(sent).substr(0, arrived), arrived == sent.size(), 1 << 20);
	EXPECT_EQ(p.staged(), nullptr);
	EXPECT_EQ(p.holds(), 0u);
	EXPECT_EQ(p.text_bytes(), sent.size());
}

// The staged array becomes the text's own when the text around the change
// still fits it, whatever changed meanwhile; else the characters are
// copied from it.  Either way the text is the one the changes made, in
// their order.
TEST(StagedText, AdoptedWhenTheTextAroundFitsElseCopied) {
	struct Case {
		const char *what;
		size_t at, p1;            // where a change meanwhile goes
		std::u16string meanwhile; // and what it puts there
		bool adopted;
	};
	const std::u16string before = u"0123456789";
	const Case cases[] = {
		{"nothing meanwhile", 0, 0, u"", true},
		{"an insert before the range", 0, 0, u"abc", true},
		{"a change after it", 8, 10, u"xyz", true},
		{"the text before rewritten", 0, 3, u"\u20AC\u20AC\u20AC", true},
		{"more after it than the room", 10, 10, std::u16string(100000, u'z'), false},
	};
	const std::u16string big(3 << 20, u'B');
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Text t;
		t.replace(0, 0, before);
		StagedText staged = t.stage(4, 6, big.size());
		ASSERT_TRUE(staged.buf);
		std::copy(big.begin(), big.end(), staged.chars());
		t.replace(c.at, c.p1, c.meanwhile);
		std::u16string model = before;
		model.replace(c.at, c.p1 - c.at, c.meanwhile);
		model.replace(4, 2, big);
		t.replace_staged(4, 6, staged, big.size());
		EXPECT_EQ(plain(t), model);
		EXPECT_EQ(staged.buf == nullptr, c.adopted);
	}
}

} // namespace
} // namespace headless
