// The program's life: its FIFO line, its signals, a FIFO path taken.
#include <sys/stat.h>

#include "editor_process.h"
#include "users.h"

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

// An editor started with QUIBFIFO and DISPLAY as given and TMPDIR set, in
// working directory dir; the FIFO path it announces ("" if none in time).
struct StartedEditor {
	StartedEditor(const std::string &dir, const std::string &tmpdir,
	              std::optional<std::string> display)
	    : proc({.path = QUIB_HEADLESS_PATH,
	            .env = {{"QUIBFIFO", std::nullopt}, {"DISPLAY", display}, {"TMPDIR", tmpdir}},
	            .dir = dir}) {
		std::string line = proc.read_line(10000);
		if (line.rfind("QUIBFIFO=", 0) == 0 && line.back() == '\n')
			fifo = line.substr(9, line.size() - 10);
	}
	testing_support::Process proc;
	std::string fifo;
};

TEST(EditorProgram, WithoutQuibfifoOrDisplayServesOnAPrivateFifo) {
	// TMPDIR absolute, and relative to the editor's working directory: the
	// announced path is absolute either way, so a client anywhere finds it.
	for (const char *tmpdir : {"", "rel"}) {
		SCOPED_TRACE(*tmpdir ? "relative TMPDIR" : "absolute TMPDIR");
		testing_support::TempDir top("headless-private");
		std::string base = top.path();
		if (*tmpdir) {
			base += std::string("/") + tmpdir;
			ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
		}
		StartedEditor ed(top.path(), *tmpdir ? tmpdir : base, std::nullopt);
		const std::string prefix = base + "/quib-headless.";
		ASSERT_EQ(ed.fifo.rfind(prefix, 0), 0u) << ed.fifo << "\n" << ed.proc.err;
		const std::string dir = ed.fifo.substr(0, ed.fifo.rfind('/'));
		struct stat st;
		ASSERT_EQ(stat(dir.c_str(), &st), 0);
		EXPECT_TRUE(S_ISDIR(st.st_mode));
		EXPECT_EQ(st.st_mode & 0777, 0700u);
		EXPECT_EQ(st.st_uid, getuid());

		{
			testing_support::EnvVar q("QUIBFIFO", ed.fifo);
			HandlePtr h(rpc_init(client_connect()));
			int w = 0;
			ASSERT_EQ(err(rpc_new(h.get(), "served", &w, 0)), "");
			char *name = nullptr;
			ASSERT_EQ(err(rpc_getname(h.get(), w, &name)), "");
			EXPECT_STREQ(name, "served");
			free(name);
		}
		ASSERT_TRUE(ed.proc.stop(SIGTERM, 10000));
		EXPECT_TRUE(WIFEXITED(ed.proc.status()) && WEXITSTATUS(ed.proc.status()) == 0);
		// The FIFO and its directory are gone with the editor.
		EXPECT_NE(stat(dir.c_str(), &st), 0);
	}
}

TEST(EditorProgram, WithDisplayTheFifoIsNamedByLoginAndDisplay) {
	testing_support::TempDir top("headless-display");
	StartedEditor ed(top.path(), top.path(), ":77");
	EXPECT_EQ(ed.fifo, top.path() + "/quib" + testing_support::login() + ":77") << ed.proc.err;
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
