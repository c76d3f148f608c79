// Windows and files: new reads the file of its name, Put writes it, Get
// reads it again, and files named on the command line open at start.
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "editor_process.h"

namespace {

void write_file(const std::string &path, const std::string &bytes) {
	std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const std::string &path) {
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

using EditorFiles = EditorTest;

TEST_F(EditorFiles, NewPutGetRoundTrip) {
	std::string path = ed.dir + "/doc.txt";
	write_file(path, "h\xC3\xA9llo\n");
	int w = window(a.get(), path, "");
	EXPECT_EQ(read(a.get(), w, range(0, 6)), "h\xC3\xA9llo\n");

	ASSERT_EQ(rpc_replace(a.get(), w, range(0, 1), "J"), nullptr);
	ASSERT_EQ(rpc_exec(a.get(), w, "Put"), nullptr);
	EXPECT_EQ(read_file(path), "J\xC3\xA9llo\n");

	// Get replaces the text with the file's and tells the watchers.
	HandlePtr b = ed.connect();
	ASSERT_TRUE(b);
	ASSERT_EQ(rpc_attach(b.get(), w, WEreplace), nullptr);
	write_file(path, "new\xFF");
	ASSERT_EQ(rpc_exec(a.get(), w, "Get"), nullptr);
	EXPECT_EQ(read(a.get(), w, range(0, 4)), "new\xEF\xBF\xBD");
	Msg m{};
	ASSERT_TRUE(next_event(b.get(), &m));
	EXPECT_EQ(m.t, WEreplace);
	EXPECT_EQ(m.r.p0, 0u);
	EXPECT_EQ(m.r.p1, 6u);
	EXPECT_STREQ(m.s, "new\xEF\xBF\xBD");
	free(m.s);
}

TEST_F(EditorFiles, FilesThatCannotBeReadOrWritten) {
	std::string missing = ed.dir + "/missing";
	int w = window(a.get(), missing, "");
	EXPECT_EQ(read(a.get(), w, range(0, 0)), ""); // an empty window, as for a new file
	EXPECT_EQ(err(rpc_exec(a.get(), w, "Get")),
	          "cannot read " + missing + ": No such file or directory");

	std::string nodir = ed.dir + "/no/such/dir";
	int w2 = window(a.get(), nodir, "x");
	EXPECT_EQ(err(rpc_exec(a.get(), w2, "Put")),
	          "cannot write " + nodir + ": No such file or directory");

	// A FIFO as a name must not stall the editor: the window is empty and
	// Get refuses it.
	std::string fifo = ed.dir + "/pipe";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	int w3 = window(a.get(), fifo, "");
	EXPECT_EQ(err(rpc_exec(a.get(), w3, "Get")),
	          "cannot read " + fifo + ": not a regular file");

	int w4 = window(a.get(), "", "text");
	EXPECT_EQ(err(rpc_exec(a.get(), w4, "Put")), "no file name");
}

TEST(EditorFilesAtStart, OneWindowPerArgument) {
	testing_support::TempDir tmp("headless-args");
	const std::string &dir = tmp.path();
	write_file(dir + "/a", "first");
	{
		EditorProcess ed({dir + "/a", dir + "/nothing"});
		HandlePtr h = ed.connect();
		ASSERT_TRUE(h);
		char *list = nullptr;
		ASSERT_EQ(rpc_list(h.get(), &list), nullptr);
		EXPECT_EQ(std::string(Owned(list).get()), dir + "/a\t1\n" + dir + "/nothing\t2\n");
		char buf[16];
		ASSERT_EQ(rpc_read(h.get(), 1, range(0, 5), buf), nullptr);
		EXPECT_STREQ(buf, "first");
	}
}

} // namespace
