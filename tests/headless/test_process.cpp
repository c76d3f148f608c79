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
		HandlePtr h = ed.connect();   // a client still connected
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
	// A second editor on the same path, started by hand.
	int err_pipe[2];
	ASSERT_EQ(pipe(err_pipe), 0);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(err_pipe[1], 2);
		setenv("QUIBFIFO", first.fifo.c_str(), 1);
		execl(QUIB_HEADLESS_PATH, QUIB_HEADLESS_PATH, (char *)nullptr);
		_exit(127);
	}
	close(err_pipe[1]);
	std::string msg;
	char buf[256];
	for (ssize_t k; (k = ::read(err_pipe[0], buf, sizeof buf)) > 0;)
		msg.append(buf, size_t(k));
	close(err_pipe[0]);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
	EXPECT_EQ(msg.rfind("try\n\trm " + first.fifo + "\n", 0), 0u) << msg;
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
		ASSERT_EQ(rpc_new(h.get(), (char *)"traced", &w, 0), nullptr);
	}
	ASSERT_EQ(ed.stop(), 0);
	std::string out = ed.rest_of_output();
	EXPECT_NE(out.find("client 1 connected\n"), std::string::npos) << out;
	EXPECT_NE(out.find("1< (WMnew, 0, 0, 0, (0,0), [traced]) \n"), std::string::npos) << out;
	EXPECT_NE(out.find("1> (WRnew, 0, 1, 0, (0,0), []) \n"), std::string::npos) << out;
}

TEST(EditorProgram, HelpDescribesTheProgram) {
	FILE *p = popen(QUIB_HEADLESS_PATH " --help", "r");
	ASSERT_TRUE(p);
	std::string text;
	char buf[256];
	while (fgets(buf, sizeof buf, p))
		text += buf;
	EXPECT_EQ(pclose(p), 0);
	EXPECT_NE(text.find("usage: quib-headless"), std::string::npos);
	EXPECT_NE(text.find("QUIBFIFO=<path>"), std::string::npos);
	EXPECT_NE(text.find("192 MiB"), std::string::npos);
}

} // namespace
