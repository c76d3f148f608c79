// quibfifotalk, the client's open of the editor's FIFO, on real FIFOs in a
// private temporary directory.  The editor's end is played by the test: a
// read end opened without blocking, as the editor holds it.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "capture.h"
#include "fds.h"
#include "libmsg.h"
#include "tempdir.h"
#include "users.h"

namespace {

namespace fs = std::filesystem;
using testing_support::EnvVar;
using testing_support::login;
using testing_support::lowestfreefd;
using testing_support::StderrCapture;
using testing_support::TempDir;

// An editor's end of a FIFO made at path: its read end, without blocking.
int editorend(const std::string &path) {
	if (mkfifo(path.c_str(), 0600) < 0)
		return -1;
	return open(path.c_str(), O_RDONLY | O_NONBLOCK);
}

// What quibfifotalk did: its result, what it wrote to standard error, and
// whether a signal had to cut a blocking open short.
struct Talk {
	int fd;
	std::string err;
	bool waited;
};

void onalarm(int) {}

// Calls quibfifotalk, capturing standard error.  A SIGALRM after two
// seconds interrupts an open that waits, so that a regression fails the test
// instead of hanging it.
Talk talk() {
	struct sigaction quiet = {};
	struct sigaction old = {};
	quiet.sa_handler = onalarm; // no SA_RESTART: the open returns EINTR
	sigaction(SIGALRM, &quiet, &old);
	StderrCapture err;
	alarm(2);
	int fd = quibfifotalk();
	int e = errno;
	alarm(0);
	sigaction(SIGALRM, &old, nullptr);
	return {fd, err.text(), fd < 0 && e == EINTR};
}

// The descriptor is the write end of the very FIFO the editor reads, in
// blocking mode, and what goes in comes out at the editor's end unchanged.
void expectwriteend(int fd, int reader, const std::string &path) {
	struct stat mine, theirs;
	ASSERT_EQ(fstat(fd, &mine), 0);
	ASSERT_EQ(stat(path.c_str(), &theirs), 0);
	EXPECT_TRUE(S_ISFIFO(mine.st_mode));
	EXPECT_EQ(mine.st_ino, theirs.st_ino);
	EXPECT_EQ(mine.st_dev, theirs.st_dev);
	int flags = fcntl(fd, F_GETFL);
	EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
	EXPECT_EQ(flags & O_NONBLOCK, 0) << "the caller gets a blocking descriptor";

	const std::string name = "/tmp/quib-abc123/socket";
	ASSERT_EQ(write(fd, name.data(), name.size()), ssize_t(name.size()));
	char buf[64];
	ssize_t k = read(reader, buf, sizeof buf);
	ASSERT_GT(k, 0);
	EXPECT_EQ(std::string(buf, size_t(k)), name);
}

TEST(FifoTalk, OpensTheFifoNamedByQuibfifo) {
	TempDir dir("fifotalk-test");
	const std::string fifo = dir / "fifo";
	int reader = editorend(fifo);
	ASSERT_GE(reader, 0);
	// DISPLAY is not consulted when QUIBFIFO is set.
	EnvVar q("QUIBFIFO", fifo), d("DISPLAY", std::nullopt);

	Talk t = talk();
	ASSERT_GE(t.fd, 0) << t.err;
	EXPECT_EQ(t.err, "");
	expectwriteend(t.fd, reader, fifo);
	close(t.fd);
	close(reader);
}

// Without QUIBFIFO the path comes from TMPDIR, the login name and DISPLAY.
TEST(FifoTalk, FindsTheFifoFromTmpdirLoginAndDisplay) {
	TempDir dir("fifotalk-test");
	const std::string fifo = dir / ("quib" + login() + ":7");
	int reader = editorend(fifo);
	ASSERT_GE(reader, 0);
	EnvVar q("QUIBFIFO", std::nullopt), d("DISPLAY", ":7"), tmp("TMPDIR", dir.path());

	Talk t = talk();
	ASSERT_GE(t.fd, 0) << t.err;
	expectwriteend(t.fd, reader, fifo);
	close(t.fd);
	close(reader);
}

// Every failure returns -1 at once, with the message a user needs (none
// when nothing is there at all), and leaves no descriptor open.
TEST(FifoTalk, FailuresReturnMinusOneAtOnce) {
	TempDir dir("fifotalk-test");
	const std::string absent = dir / "absent";
	const std::string file = dir / "file";
	const std::string orphan = dir / "orphan";
	fclose(fopen(file.c_str(), "w"));
	ASSERT_EQ(mkfifo(orphan.c_str(), 0600), 0); // an editor that has gone
	const std::string notours = file + " is not a FIFO owned by this user; not writing to it\n";
	const std::string noeditor = "no editor is listening on " + orphan + "\n";

	struct Case {
		const char *what;
		std::optional<std::string> quibfifo, display;
		std::string err;
	};
	const Case cases[] = {
		{"no file at the path", absent, {}, ""},
		{"a regular file", file, {}, notours},
		{"a FIFO that no editor reads", orphan, {}, noeditor},
		{"neither QUIBFIFO nor DISPLAY", {}, {}, "$DISPLAY not set"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EnvVar q("QUIBFIFO", c.quibfifo), d("DISPLAY", c.display),
			tmp("TMPDIR", dir.path());
		int lowest = lowestfreefd();
		Talk t = talk();
		EXPECT_EQ(t.fd, -1);
		EXPECT_FALSE(t.waited) << "quibfifotalk waited in open";
		EXPECT_EQ(t.err, c.err);
		EXPECT_EQ(lowestfreefd(), lowest) << "a descriptor was left open";
		if (t.fd >= 0)
			close(t.fd);
	}
	EXPECT_EQ(fs::file_size(file), 0u) << "something was written into the file";
}

} // namespace
