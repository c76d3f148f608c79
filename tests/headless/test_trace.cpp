// --trace prints what was queued for each client, decoded from the bytes the
// editor sends, so a traced run sends exactly what an untraced one does.
#include "editor_process.h"

namespace {

TEST(EditorTrace, PrintsTheBytesEachClientIsSent) {
	EditorProcess ed({"--trace"});
	ASSERT_EQ(ed.first_line, "QUIBFIFO=" + ed.fifo + "\n");
	std::string got;
	{
		HandlePtr writer = ed.connect(), w1 = ed.connect(), w2 = ed.connect();
		ASSERT_TRUE(writer && w1 && w2);
		int w = 0;
		ASSERT_EQ(err(rpc_new(writer.get(), (char *)"t", &w, 0)), "");
		for (Handle *h : {w1.get(), w2.get()})
			ASSERT_EQ(err(rpc_attach(h, w, WEreplace)), "");
		// A byte that is no UTF-8 is stored, sent and traced as U+FFFD.
		ASSERT_EQ(err(rpc_replace(writer.get(), w, range(0, 0),
		                          (char *)"h\xe2\x82\xac\xffo")),
		          "");
		char buf[3 * 4 + 1];
		ASSERT_EQ(err(rpc_read(writer.get(), w, range(0, 4), buf)), "");
		got = buf;
		for (Handle *h : {w1.get(), w2.get()}) {
			Msg ev{};
			ASSERT_TRUE(next_event(h, &ev));
			EXPECT_EQ(std::string(ev.s), got);
			free(ev.s);
		}
	}
	ASSERT_EQ(got, "h\xe2\x82\xac\xef\xbf\xbdo");
	ASSERT_EQ(ed.stop(), 0);
	std::string out = ed.rest_of_output();
	// The one event, shared by both watchers, is printed for each.
	for (const char *watcher : {"2", "3"})
		EXPECT_NE(out.find(std::string(watcher) + "> (WEreplace, 0, 1, 0, (0,0), [" + got
		                   + "]) \n"),
		          std::string::npos)
			<< out;
	EXPECT_NE(out.find("1> (WRread, 2, 1, 0, (0,4), [" + got + "]) \n"), std::string::npos)
		<< out;
	EXPECT_NE(out.find("1> (WRreplace, 1, 1, 0, (0,4), []) \n"), std::string::npos) << out;
}

} // namespace
