// Windows and files: new reads the file of its name, Put writes it, Get
// reads it again, and files named on the command line open at start.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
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

// Put writes a new file and renames it over the old one: a write that fails
// halfway (here at the file size limit the editor was started under) says
// why and leaves the old file whole, and a good Put keeps the old file's
// permissions and leaves nothing else behind.
TEST(EditorFilesPut, FailedPutLeavesTheOldFileWhole) {
	constexpr rlim_t LIMIT = 1 << 16;
	rlimit saved;
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
	rlimit low = saved;
	low.rlim_cur = LIMIT;
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
	EditorProcess ed; // inherits the limit
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
	HandlePtr h = ed.connect();
	ASSERT_TRUE(h);

	std::string path = ed.dir + "/kept.txt";
	std::string old(LIMIT / 2, 'o');
	write_file(path, old);
	ASSERT_EQ(chmod(path.c_str(), 0640), 0);
	int w = -1;
	ASSERT_EQ(rpc_new(h.get(), const_cast<char *>(path.c_str()), &w, 0), nullptr);
	std::string big(LIMIT + 1000, 'n');
	ASSERT_EQ(rpc_replace(h.get(), w, range(0, uint32_t(old.size())), big.data()), nullptr);
	EXPECT_EQ(err(rpc_exec(h.get(), w, (char *)"Put")),
	          "cannot write " + path + ": File too large");
	EXPECT_EQ(read_file(path), old);
	EXPECT_TRUE(ed.running());

	ASSERT_EQ(rpc_replace(h.get(), w, range(0, uint32_t(big.size())), (char *)"short"),
	          nullptr);
	ASSERT_EQ(rpc_exec(h.get(), w, (char *)"Put"), nullptr);
	EXPECT_EQ(read_file(path), "short");
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	std::vector<std::string> names;
	for (auto &e : std::filesystem::directory_iterator(ed.dir))
		names.push_back(e.path().filename());
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{"fifo", "kept.txt"}));
}

// A name that is a link writes the file it points to and keeps the link;
// a name that is no regular file is refused rather than replaced.
TEST_F(EditorFiles, PutThroughALinkAndToAFifo) {
	std::string real = ed.dir + "/real.txt", link = ed.dir + "/link.txt";
	write_file(real, "old");
	ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
	int w = window(a.get(), link, "");
	ASSERT_EQ(rpc_replace(a.get(), w, range(0, 3), (char *)"new"), nullptr);
	ASSERT_EQ(rpc_exec(a.get(), w, (char *)"Put"), nullptr);
	EXPECT_EQ(read_file(real), "new");
	struct stat st;
	ASSERT_EQ(lstat(link.c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));

	std::string fifo = ed.dir + "/pipe";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	int w2 = window(a.get(), fifo, "text");
	EXPECT_EQ(err(rpc_exec(a.get(), w2, (char *)"Put")),
	          "cannot write " + fifo + ": not a regular file");
	ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
	EXPECT_TRUE(S_ISFIFO(st.st_mode));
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
