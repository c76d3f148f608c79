// A large replace is made ready while its message arrives over many turns
// of the editor: nobody sees any of it before the message is whole, other
// clients' changes meanwhile come first and count, and its range is checked
// against the text as it is when the message is handled.
#include <unistd.h>

#include "editor_process.h"
#include "messages.h"
#include "wire.h"

namespace {

using testing_support::Bytes;
using testing_support::Message;
using testing_support::MsgStream;
using testing_support::send_all;
using testing_support::wire;

// Bigger than what the editor prepares as it comes, sent in pieces with a
// pause between them so that each arrives in a turn of its own; the pieces
// are no multiple of any character's length.
constexpr size_t BIG = (3 << 20) + 17;
constexpr int PIECES = 7;

std::string times(const std::string &unit, size_t k) {
	std::string s;
	s.reserve(unit.size() * k);
	for (size_t i = 0; i < k; i++)
		s += unit;
	return s;
}

class ReplaceArrival : public EditorTest {
protected:
	void SetUp() override {
		EditorTest::SetUp();
		raw = ed.connect_raw();
		ASSERT_GE(raw, 0);
	}
	void TearDown() override { close(raw); }

	// Sends a replace of r in window w by text from the raw client a
	// piece at a time, calling between() after each piece but the last,
	// and returns its reply.
	template <class Between>
	Message replace_slowly(int w, Range r, const std::string &text, Between between) {
		Bytes b = wire(WMreplace, 1, w, r, 0, text);
		size_t step = b.size() / PIECES + 1;
		for (size_t at = 0; at < b.size(); at += step) {
			Bytes piece(b.begin() + long(at),
			            b.begin() + long(std::min(b.size(), at + step)));
			EXPECT_TRUE(send_all(raw, piece));
			if (at + step < b.size()) {
				usleep(20000);
				between(at / step);
			}
		}
		std::vector<Message> got = MsgStream(raw).collect(1, 20000);
		return got.empty() ? Message{-1, 0, 0, nr, 0, "no reply", 0} : got[0];
	}

	std::string whole(int w) {
		uint32_t n = 0;
		if (const char *e = rpc_length(a.get(), w, &n))
			return std::string("error: ") + e;
		return read(a.get(), w, range(0, n));
	}

	int raw = -1;
};

// A reader sees the old text while the message arrives, then the whole new
// one; a watcher gets one event with the text as stored, whether the bytes
// are that text (ASCII; two- and three-byte characters) or not (characters
// past U+FFFF and bytes that begin no sequence become U+FFFD).
TEST_F(ReplaceArrival, NoneOfItIsSeenUntilItIsWhole) {
	const struct {
		const char *what;
		std::string unit, stored;
	} cases[] = {
		{"ascii", "abcdefgh", "abcdefgh"},
		{"kept as sent", "a\xC3\xA9\xE2\x82\xAC", "a\xC3\xA9\xE2\x82\xAC"},
		{"changed on the way in", "a\xF0\x9F\x98\x80\xFF", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
	};
	HandlePtr watcher = ed.connect();
	ASSERT_TRUE(watcher);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		int w = window(a.get(), c.what, "0123456789");
		ASSERT_EQ(err(rpc_attach(watcher.get(), w, WEreplace)), "");
		size_t k = BIG / c.unit.size() + 1;
		Message r = replace_slowly(w, range(2, 5), times(c.unit, k),
		                           [&](size_t) { EXPECT_EQ(whole(w), "0123456789"); });
		ASSERT_EQ(r.t, WRreplace) << r.s;
		std::string stored = times(c.stored, k);
		EXPECT_TRUE(whole(w) == "01" + stored + "56789") << "the text is not as stored";
		Msg ev{};
		ASSERT_TRUE(next_event(watcher.get(), &ev));
		EXPECT_EQ(ev.t, WEreplace);
		EXPECT_EQ(ev.w, w);
		EXPECT_EQ(ev.r.p0, 2u);
		EXPECT_EQ(ev.r.p1, 5u);
		EXPECT_TRUE(ev.s && ev.s == stored) << "the event is not the text as stored";
		free(ev.s);
	}
}

// Another client's change made while the message arrives comes first, and
// the replace's range then counts in the text that change made.
TEST_F(ReplaceArrival, ChangesMeanwhileComeFirst) {
	const std::string text = times("big text ", BIG / 9 + 1);
	const struct {
		const char *what;
		Range r;
		std::string put, after;
	} cases[] = {
		{"an insert before the range", range(0, 0), "abc", "ab" + text + "23456789"},
		{"the text before it rewritten", range(0, 2), "\xE2\x82\xAC\xE2\x82\xAC",
	         "\xE2\x82\xAC\xE2\x82\xAC" + text + "56789"},
		{"much more after it", range(10, 10), std::string(100000, 'z'),
	         "01" + text + "56789" + std::string(100000, 'z')},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		int w = window(a.get(), c.what, "0123456789");
		Message r = replace_slowly(w, range(2, 5), text, [&](size_t piece) {
			if (piece == 2) {
				EXPECT_EQ(err(rpc_replace(a.get(), w, c.r, c.put.c_str())), "");
			}
		});
		ASSERT_EQ(r.t, WRreplace) << r.s;
		EXPECT_TRUE(whole(w) == c.after) << "the changes are not both there, in order";
	}
}

// A range that a change meanwhile took away, or a window closed meanwhile,
// is answered as for any replace, and nothing of it is seen.
TEST_F(ReplaceArrival, RangeGoneMeanwhileIsAnError) {
	const struct {
		const char *what, *exec, *put, *error;
	} cases[] = {
		{"the text cut short", nullptr, "x", "range out of bounds"},
		{"the window closed", "Del", nullptr, "no such window"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		int w = window(a.get(), c.what, "0123456789");
		Message r =
			replace_slowly(w, range(2, 5), std::string(BIG, 'y'), [&](size_t piece) {
				if (piece != 2)
					return;
				if (c.exec) {
					EXPECT_EQ(err(rpc_exec(a.get(), w, c.exec)), "");
				} else {
					EXPECT_EQ(err(rpc_replace(a.get(), w, range(0, 10), c.put)),
				                  "");
				}
			});
		EXPECT_EQ(r.t, WRerror);
		EXPECT_EQ(r.s.substr(0, strlen(c.error)), c.error);
		if (c.put) {
			EXPECT_EQ(whole(w), c.put);
		}
	}
}

} // namespace
