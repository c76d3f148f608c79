// The program's life: its FIFO line, its signals, a FIFO path taken.
#include <sys/stat.h>

#include "editor_process.h"

namespace {

TEST(EditorProgram, SigtermAndSigintRemoveTheFifoAndExitZero) {
	for (int sig : {SIGTERM, SIGINT}) {
		EditorProcess ed;
		ASSERT_EQ(ed.first_line, "QUIBFIFO=" + ed.fifo + "\n");
		struct stat st;
		ASSERT_EQ(stat(ed.fifo.c_str(), &st), 0);
		EXPECT_TRUE(S_ISFIFO(st.st_mode));
		HandlePtr h = ed.connect(); // a client still connected
		ASSERT_TRUE(h);
		int status = ed.stop(sig);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
		EXPECT_NE(stat(ed.fifo.c_str(), &st), 0);
		char *list = nullptr;
		EXPECT_EQ(err(rpc_list(h.get(), &list)), "lost connection");
	}
}

TEST(EditorProgram, FifoPathTakenExitsOne) {
	EditorProcess first;
	ASSERT_EQ(first.first_line, "QUIBFIFO=" + first.fifo + "\n");
	// A second editor on the same path.
	testing_support::Command second{.path = QUIB_HEADLESS_PATH,
	                                .env = {{"QUIBFIFO", first.fifo}}};
	const auto r = testing_support::run(second);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err.rfind("try\n\trm " + first.fifo + "\n", 0), 0u) << r.err;
	// The first editor's FIFO is untouched and still serves.
	HandlePtr h = first.connect();
	ASSERT_TRUE(h);
	char *list = nullptr;
	EXPECT_EQ(err(rpc_list(h.get(), &list)), "");
	free(list);
}

TEST(EditorProgram, TracePrintsEveryMessage) {
	EditorProcess ed({"--trace"});
	ASSERT_EQ(ed.first_line, "QUIBFIFO=" + ed.fifo + "\n");
	{
		HandlePtr h = ed.connect();
		ASSERT_TRUE(h);
		int w = 0;
		ASSERT_EQ(rpc_new(h.get(), "traced", &w, 0), nullptr);
	}
	ASSERT_EQ(ed.stop(), 0);
	std::string out = ed.rest_of_output();
	EXPECT_NE(out.find("client 1 connected\n"), std::string::npos) << out;
	EXPECT_NE(out.find("1< (WMnew, 0, 0, 0, (0,0), [traced]) \n"), std::string::npos) << out;
	EXPECT_NE(out.find("1> (WRnew, 0, 1, 0, (0,0), []) \n"), std::string::npos) << out;
}

TEST(EditorProgram, HelpDescribesTheProgram) {
	const auto r = testing_support::run({.path = QUIB_HEADLESS_PATH, .args = {"--help"}});
	EXPECT_EQ(r.exit_status, 0);
	const std::string &text = r.out;
	EXPECT_NE(text.find("usage: quib-headless"), std::string::npos);
	EXPECT_NE(text.find("QUIBFIFO=<path>"), std::string::npos);
	EXPECT_NE(text.find("192 MiB"), std::string::npos);
}

} // namespace
