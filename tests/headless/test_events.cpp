// Events to watchers, and exec and goto handed to a watcher and bounced.
#include "editor_process.h"

namespace {

class EditorEvents : public EditorTest {
protected:
	void SetUp() override {
		EditorTest::SetUp();
		b = ed.connect();
		ASSERT_TRUE(b);
		w = window(a.get(), "watched", "0123456789");
	}

	// One request and its reply on h: what h sent before is done by then.
	void round_trip(Handle *h) {
		char *list = nullptr;
		ASSERT_EQ(rpc_list(h, &list), nullptr);
		free(list);
	}

	// No event waits for h once a request has gone round after the change.
	void expect_no_event(Handle *h) {
		round_trip(h);
		EXPECT_TRUE(rpc_wouldblock(h));
	}

	HandlePtr b;
	int w = 0;
};

TEST_F(EditorEvents, ReplaceGoesToOtherWatchersOnly) {
	ASSERT_EQ(rpc_attach(a.get(), w, WEreplace), nullptr);
	ASSERT_EQ(rpc_attach(b.get(), w, WEreplace | WEdestroy), nullptr);
	ASSERT_EQ(rpc_replace(b.get(), w, range(2, 5), "\xC3\xA9\xFF"), nullptr);

	Msg m{};
	ASSERT_TRUE(next_event(a.get(), &m));
	EXPECT_EQ(m.t, WEreplace);
	EXPECT_EQ(m.w, w);
	EXPECT_EQ(m.r.p0, 2u);
	EXPECT_EQ(m.r.p1, 5u);
	// The text as stored, the invalid byte already U+FFFD.
	EXPECT_STREQ(m.s, "\xC3\xA9\xEF\xBF\xBD");
	free(m.s);
	expect_no_event(b.get());

	// Detached, a changes nothing for a; b still hears a's change.
	ASSERT_EQ(rpc_attach(a.get(), w, 0), nullptr);
	ASSERT_EQ(rpc_replace(a.get(), w, range(0, 1), "x"), nullptr);
	ASSERT_TRUE(next_event(b.get(), &m));
	EXPECT_EQ(m.t, WEreplace);
	EXPECT_STREQ(m.s, "x");
	free(m.s);
	expect_no_event(a.get());
}

// A replace's event is the text as stored, whether the message's bytes are
// that text already or were changed on the way in: two characters above
// U+FFFF (one byte shorter each as stored) and an invalid byte (two longer)
// keep the length and change the bytes.
TEST_F(EditorEvents, ReplaceEventIsTheTextAsStored) {
	ASSERT_EQ(rpc_attach(a.get(), w, WEreplace), nullptr);
	std::string run(40, 'x');
	struct Case {
		std::string sent, stored;
	} cases[] = {
		{run + "\xC3\xA9" + run, run + "\xC3\xA9" + run},
		{"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
		{run + "\xE0\x80" + run, run + "\xEF\xBF\xBD\xEF\xBF\xBD" + run},
	};
	for (auto &c : cases) {
		ASSERT_EQ(rpc_replace(b.get(), w, range(0, 0), c.sent.c_str()), nullptr);
		Msg m{};
		ASSERT_TRUE(next_event(a.get(), &m));
		EXPECT_STREQ(m.s, c.stored.c_str()) << ::testing::PrintToString(c.sent);
		free(m.s);
	}
}

TEST_F(EditorEvents, MaskBitsChooseTheEvents) {
	ASSERT_EQ(rpc_attach(b.get(), w, WEdestroy), nullptr);
	ASSERT_EQ(rpc_replace(a.get(), w, range(0, 1), "x"), nullptr);
	expect_no_event(b.get());

	// Del by anyone tells every DESTROY watcher, the closer included.
	ASSERT_EQ(rpc_attach(a.get(), w, WEdestroy | WEreplace), nullptr);
	ASSERT_EQ(rpc_exec(a.get(), w, "Del"), nullptr);
	for (Handle *h : {a.get(), b.get()}) {
		Msg m{};
		ASSERT_TRUE(next_event(h, &m));
		EXPECT_EQ(m.t, WEdestroy);
		EXPECT_EQ(m.w, w);
		free(m.s);
	}
}

TEST_F(EditorEvents, ExecGoesToWatcherAndRunsWhenBounced) {
	ASSERT_EQ(rpc_attach(b.get(), w, WEexec), nullptr);
	// The requester's reply comes at once; the window is still there.
	ASSERT_EQ(rpc_exec(a.get(), w, "Del"), nullptr);
	EXPECT_EQ(read(a.get(), w, range(0, 3)), "012");

	Msg m{};
	ASSERT_TRUE(next_event(b.get(), &m));
	EXPECT_EQ(m.t, WEexec);
	EXPECT_EQ(m.w, w);
	EXPECT_STREQ(m.s, "Del");
	// An unknown command of the watcher's own is not handed to itself.
	EXPECT_EQ(err(rpc_exec(b.get(), w, "Nope")), "unknown command Nope");
	ASSERT_EQ(rpc_bounce(b.get(), &m), 0);
	round_trip(b.get());
	EXPECT_EQ(read(a.get(), w, range(0, 3)), "error: no such window 1");
}

TEST_F(EditorEvents, GotoGoesToWatcherAndIsLookedUpWhenBounced) {
	std::string file = ed.dir + "/target.txt";
	FILE *f = fopen(file.c_str(), "w");
	fputs("one\ntwo\n", f);
	fclose(f);

	ASSERT_EQ(rpc_attach(b.get(), w, WEgoto), nullptr);
	int gw = w;
	Range r = range(1, 2);
	std::string addr = file + ":2";
	ASSERT_EQ(rpc_goto(a.get(), &gw, &r, addr.data(), true), nullptr);
	// The reply carries the request's own window and range.
	EXPECT_EQ(gw, w);
	EXPECT_EQ(r.p0, 1u);
	EXPECT_EQ(r.p1, 2u);

	Msg m{};
	ASSERT_TRUE(next_event(b.get(), &m));
	EXPECT_EQ(m.t, WEgoto);
	EXPECT_EQ(m.w, w);
	EXPECT_EQ(m.r.p0, 1u);
	EXPECT_EQ(m.r.p1, 2u);
	EXPECT_EQ(std::string(m.s), addr);
	ASSERT_EQ(rpc_bounce(b.get(), &m), 0);
	round_trip(b.get());

	// Carried out: the file's window is open now.
	char *list = nullptr;
	ASSERT_EQ(rpc_list(a.get(), &list), nullptr);
	EXPECT_EQ(std::string(Owned(list).get()), "watched\t1\n" + file + "\t2\n");
}

TEST_F(EditorEvents, OtherBouncesAndGoneWatchersChangeNothing) {
	ASSERT_EQ(rpc_attach(b.get(), w, WEreplace | WEexec), nullptr);
	ASSERT_EQ(rpc_replace(a.get(), w, range(0, 1), "x"), nullptr);
	Msg m{};
	ASSERT_TRUE(next_event(b.get(), &m));
	ASSERT_EQ(rpc_bounce(b.get(), &m), 0); // a bounced replace is ignored
	EXPECT_EQ(read(b.get(), w, range(0, 10)), "x123456789");

	// The watcher leaves; its mask goes with it and the editor runs Del.
	b.reset();
	ASSERT_EQ(rpc_exec(a.get(), w, "Del"), nullptr);
	EXPECT_EQ(read(a.get(), w, range(0, 1)), "error: no such window 1");
}

} // namespace
