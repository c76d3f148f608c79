// The rendezvous on real FIFOs and sockets in a private temporary directory.
// The editor side runs in forked children: it changes the process's
// environment and keeps a FIFO write end open for good, which the test
// process must not inherit.  Children that might block are killed after a
// deadline, so a regression fails a test instead of hanging it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "fds.h"
#include "libmsg.h"
#include "messages.h"
#include "process.h"
#include "raw_read.h"
#include "socket.h"
#include "tempdir.h"
#include "users.h"
#include "wire.h"

// The module's own path rule, not exported from the shared library.
int findname(char *buf);

namespace {

namespace fs = std::filesystem;
using testing_support::becomenobody;
using testing_support::EnvVar;
using testing_support::login;
using testing_support::lowestfreefd;
using testing_support::MsgStream;
using testing_support::NOBODY;
using testing_support::read_once;
using testing_support::read_to_end;
using testing_support::StderrCapture;
using testing_support::TempDir;
// A forked child running a function of the test; its exit status is what
// the function returns.
using Child = testing_support::Process;

std::vector<std::string> entries(const std::string &dir) {
	std::vector<std::string> out;
	for (const auto &e : fs::directory_iterator(dir))
		out.push_back(e.path().string());
	return out;
}

bool root() { return geteuid() == 0; }

// Waits until an editor holds the FIFO's read end.  The FIFO appears a
// moment before the editor opens it, and a client that comes in between is
// rightly told that no editor is listening.
bool waitforreader(const std::string &path, int timeout_ms) {
	for (int waited = 0; waited < timeout_ms; waited += 10) {
		int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
		if (fd >= 0) {
			close(fd);
			return true;
		}
		usleep(10000);
	}
	return false;
}

// --- the FIFO path ---

TEST(FindName, PathRule) {
	struct Case {
		const char *what;
		std::optional<std::string> quibfifo, display, tmpdir;
		int result;
		std::string path, err;
	};
	const std::string me = login();
	const std::string longest(1023, 'f'), toolong(1024, 'f');
	const Case cases[] = {
		{"QUIBFIFO alone decides", "/tmp/x", std::nullopt, "/var/tmp", 0, "/tmp/x", ""},
		{"empty QUIBFIFO is set", "", ":0", std::nullopt, 0, "", ""},
		{"TMPDIR and DISPLAY", std::nullopt, "host:0.0", "/var/tmp", 0,
	         "/var/tmp/quib" + me + "host:0.0", ""},
		{"no TMPDIR means /tmp", std::nullopt, ":0", std::nullopt, 0,
	         "/tmp/quib" + me + ":0", ""},
		{"neither QUIBFIFO nor DISPLAY", std::nullopt, std::nullopt, "/var/tmp", -1, "",
	         "$DISPLAY not set"},
		{"longest QUIBFIFO", longest, std::nullopt, std::nullopt, 0, longest, ""},
		{"QUIBFIFO too long", toolong, std::nullopt, std::nullopt, -1, "",
	         "$QUIBFIFO is longer than 1023 characters\n"},
		{"TMPDIR too long", std::nullopt, ":0", toolong, -1, "",
	         "FIFO path from $TMPDIR and $DISPLAY is longer than 1023 characters\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EnvVar q("QUIBFIFO", c.quibfifo), d("DISPLAY", c.display), t("TMPDIR", c.tmpdir);
		// Exactly the documented size, so that an overrun is caught.
		std::vector<char> buf(1024, '@');
		StderrCapture err;
		int r = findname(buf.data());
		EXPECT_EQ(err.text(), c.err);
		ASSERT_EQ(r, c.result);
		if (r == 0) {
			EXPECT_EQ(std::string(buf.data()), c.path);
		}
	}
}

TEST(FindName, NoPasswordEntry) {
	if (!root())
		GTEST_SKIP() << "needs root to take a user id without a password entry";
	uid_t stranger = 40000;
	while (getpwuid(stranger) != nullptr)
		stranger++;
	EnvVar q("QUIBFIFO", std::nullopt), d("DISPLAY", std::nullopt);
	Child child([&] {
		if (setuid(stranger) < 0)
			return 99;
		char buf[1024];
		return findname(buf) == -1 ? 0 : 1;
	});
	ASSERT_TRUE(child.wait(5000));
	EXPECT_EQ(child.exit_code(), 0);
	// The password entry is looked up first, so DISPLAY is never reached.
	EXPECT_EQ(child.err.rfind("getpwuid or getuid: ", 0), 0u) << child.err;
	EXPECT_EQ(child.err.find("DISPLAY"), std::string::npos) << child.err;
}

// --- the editor side ---

TEST(EditorFifo, ListenAnnounceAndCleanUp) {
	TempDir dir;
	const std::string path = dir / ("quib" + login() + ":7");
	EnvVar q("QUIBFIFO", std::nullopt), d("DISPLAY", ":7"), t("TMPDIR", dir.path());
	Child editor([&] {
		int fd = quibfifolisten();
		if (fd < 0)
			return 1;
		struct stat st;
		stat(path.c_str(), &st);
		char buf[8];
		ssize_t k = read(fd, buf, sizeof buf);
		// One line of facts for the test: the FIFO's type and mode, what a
		// read on an idle FIFO gives, and the announced path.
		printf("%d %o %zd %d %s\n", S_ISFIFO(st.st_mode), unsigned(st.st_mode & 07777), k,
		       errno == EAGAIN, getenv("QUIBFIFO"));
		fflush(stdout);
		fifo_cleanup();
		printf("%d\n", access(path.c_str(), F_OK) == 0);
		fflush(stdout);
		fifo_cleanup(); // a second time: the name is gone now
		return 0;
	});
	ASSERT_TRUE(editor.wait(5000));
	ASSERT_EQ(editor.exit_code(), 0) << editor.err;
	// The write end held by the editor means no end of file: an idle read
	// is "try again", not 0.
	EXPECT_EQ(editor.out, "1 600 -1 1 " + path + "\n0\n");
	EXPECT_EQ(editor.err, path + ": No such file or directory\n");
}

TEST(EditorFifo, FileAlreadyThereIsLeftAlone) {
	TempDir dir;
	const std::string path = dir / "fifo";
	{
		FILE *f = fopen(path.c_str(), "w");
		fputs("mine", f);
		fclose(f);
	}
	EnvVar q("QUIBFIFO", path);
	Child editor([] { return quibfifolisten() == -1 ? 0 : 1; });
	ASSERT_TRUE(editor.wait(5000));
	EXPECT_EQ(editor.exit_code(), 0);
	EXPECT_EQ(editor.err, "try\n\trm " + path + "\n" + path + ": File exists\n");
	std::string content;
	FILE *f = fopen(path.c_str(), "r");
	char buf[16];
	content.assign(buf, fread(buf, 1, sizeof buf, f));
	fclose(f);
	EXPECT_EQ(content, "mine");
}

TEST(EditorFifo, FailsWhenNoPathCanBeFound) {
	EnvVar q("QUIBFIFO", std::nullopt), d("DISPLAY", std::nullopt);
	Child editor([] { return quibfifolisten() == -1 ? 0 : 1; });
	ASSERT_TRUE(editor.wait(5000));
	EXPECT_EQ(editor.exit_code(), 0);
	EXPECT_EQ(editor.err, "$DISPLAY not set");
}

// With room for one more descriptor only, the read end opens and the write
// end does not: the read end is closed again and the FIFO removed.
TEST(EditorFifo, FailedSecondOpenLeavesNothing) {
	TempDir dir;
	const std::string path = dir / "fifo";
	EnvVar q("QUIBFIFO", path);
	Child editor([&] {
		int next = lowestfreefd();
		rlimit lim{rlim_t(next + 1), rlim_t(next + 1)};
		if (setrlimit(RLIMIT_NOFILE, &lim) < 0)
			return 99;
		if (quibfifolisten() != -1)
			return 1;
		if (fcntl(next, F_GETFD) != -1)
			return 2; // the read end is still open
		return access(path.c_str(), F_OK) == 0 ? 3 : 0;
	});
	ASSERT_TRUE(editor.wait(5000));
	EXPECT_EQ(editor.exit_code(), 0);
	EXPECT_EQ(editor.err, path + ": Too many open files\n");
}

TEST(EditorConnect, UsesExactlyTheBytesGiven) {
	TempDir dir;
	const std::string sockpath = dir / "s";
	int lfd = testing_support::listening_socket(sockpath, 4);
	ASSERT_GE(lfd, 0);

	struct Case {
		const char *what;
		std::string bytes;
		int n;
		bool connects;
	};
	const Case cases[] = {
		{"more bytes follow the name", sockpath + "garbage", int(sockpath.size()), true},
		{"the name cut short", sockpath, int(sockpath.size()) - 1, false},
		{"no bytes", "", 0, false},
		{"the longest name that fits", std::string(107, 'x'), 107, false},
		{"a name too long for an address", std::string(300, 'x'), 300, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// An exactly sized heap copy, so reading past n is caught.
		std::vector<char> bytes(c.bytes.begin(), c.bytes.end());
		int before = lowestfreefd();
		int fd = quib_connect(bytes.data(), c.n);
		EXPECT_EQ(fd >= 0, c.connects);
		if (fd >= 0) {
			int peer = accept(lfd, nullptr, nullptr);
			EXPECT_GE(peer, 0);
			close(peer);
			close(fd);
		}
		EXPECT_EQ(lowestfreefd(), before) << "a descriptor was left open";
	}
	close(lfd);
}

// --- both sides meet ---

// An editor in a child: announces its FIFO, connects back to the first name
// written into it and sends that name over the new connection, then waits
// for the client to hang up.
int runeditor() {
	int fifo = quibfifolisten();
	if (fifo < 0)
		return 1;
	const std::string name = read_once(fifo, 5000);
	if (name.empty())
		return 2;
	int c = quib_connect(name.data(), int(name.size()));
	if (c < 0)
		return 4;
	if (write(c, name.data(), name.size()) != ssize_t(name.size()))
		return 5;
	read_to_end(c, 5000);
	fifo_cleanup();
	return 0;
}

TEST(Rendezvous, ClientAndEditorMeet) {
	TempDir dir;
	const std::string fifo = dir / "fifo";
	fs::create_directory(dir / "tmp");
	EnvVar q("QUIBFIFO", fifo), t("TMPDIR", dir / "tmp");
	Child editor(runeditor);
	ASSERT_TRUE(waitforreader(fifo, 5000)) << "no editor is listening on the FIFO";

	int before = lowestfreefd();
	int fd = client_connect();
	ASSERT_GE(fd, 0);
	// What the editor read from the FIFO: the socket's path and nothing
	// more, inside a private directory under TMPDIR that is gone now.
	std::string name = read_once(fd, 5000);
	EXPECT_EQ(name.find('\0'), std::string::npos);
	EXPECT_EQ(name.find('\n'), std::string::npos);
	EXPECT_EQ(name.rfind(dir / "tmp" + "/", 0), 0u) << name;
	EXPECT_LT(name.size(), 108u);
	EXPECT_TRUE(entries(dir / "tmp").empty()) << "client_connect left files behind";
	close(fd);
	EXPECT_EQ(lowestfreefd(), before) << "client_connect left a descriptor open";

	ASSERT_TRUE(editor.wait(5000));
	EXPECT_EQ(editor.exit_code(), 0) << editor.err;
	EXPECT_FALSE(fs::exists(fifo)) << "fifo_cleanup left the FIFO";
}

// An editor that answers every request over the real connection: the reply
// type one above the request's, its window plus 100, its range, and a text
// made from the request's ("abc" for a read, which has room for it).
int serverequests(int c) {
	MsgStream in(c);
	for (;;) {
		Msg m;
		int got = in.next(&m, 5000);
		if (got == 0)
			return 3;
		if (got < 0)
			return in.ended() && in.reader().pending() == 0 ? 0 : 1;
		std::string s = m.t == WMread ? "abc" : std::string("re:") + m.s;
		Msg reply = m;
		reply.t = Mtype(m.t + 1);
		reply.w = m.w + 100;
		reply.s = s.data();
		testing_support::Bytes out = testing_support::flatten(reply);
		if (write(c, out.data(), out.size()) != ssize_t(out.size()))
			return 2;
	}
}

TEST(Rendezvous, EveryRequestOverTheRealConnection) {
	TempDir dir;
	const std::string fifo = dir / "fifo";
	EnvVar q("QUIBFIFO", fifo), t("TMPDIR", dir.path());
	Child editor([] {
		int f = quibfifolisten();
		const std::string name = read_once(f, 5000);
		int c = name.empty() ? -1 : quib_connect(name.data(), int(name.size()));
		int status = c < 0 ? 10 : serverequests(c);
		fifo_cleanup();
		return status;
	});
	ASSERT_TRUE(waitforreader(fifo, 5000));
	int fd = client_connect();
	ASSERT_GE(fd, 0);
	Handle *h = rpc_init(fd);

	char *text = nullptr, tag[] = "tag", cmd[] = "cmd";
	ASSERT_EQ(rpc_list(h, &text), nullptr);
	EXPECT_STREQ(text, "re:");
	free(text);
	int id = 0;
	ASSERT_EQ(rpc_new(h, tag, &id, 1), nullptr);
	EXPECT_EQ(id, 100);
	char buf[4];
	ASSERT_EQ(rpc_read(h, 1, Range{0, 1}, buf), nullptr);
	EXPECT_STREQ(buf, "abc");
	int w = 2;
	Range r{4, 8};
	ASSERT_EQ(rpc_goto(h, &w, &r, cmd, true), nullptr);
	EXPECT_EQ(w, 102);
	EXPECT_EQ(r.p0, 4u);
	EXPECT_EQ(r.p1, 8u);
	ASSERT_EQ(rpc_getname(h, 3, &text), nullptr);
	EXPECT_STREQ(text, "re:");
	free(text);
	ASSERT_EQ(rpc_gettools(h, 3, &text), nullptr);
	free(text);
	EXPECT_EQ(rpc_replace(h, 3, Range{0, 2}, tag), nullptr);
	EXPECT_EQ(rpc_exec(h, 3, cmd), nullptr);
	EXPECT_EQ(rpc_attach(h, 3, WEexec | WEgoto), nullptr);
	EXPECT_EQ(rpc_setname(h, 3, tag), nullptr);
	EXPECT_EQ(rpc_settools(h, 3, tag), nullptr);
	rpc_freehandle(h);

	ASSERT_TRUE(editor.wait(5000));
	EXPECT_EQ(editor.exit_code(), 0) << editor.err;
	EXPECT_TRUE(entries(dir.path()).empty());
}

// client_connect in a child, so that a wait that should not happen fails
// the test rather than hanging it.
struct ClientResult {
	bool finished;
	int status;
	std::string err;
};

ClientResult runclient(int timeout_ms, const std::function<bool()> &prepare = nullptr) {
	Child client([&] {
		if (prepare && !prepare())
			return 99;
		int fd = client_connect();
		return fd < 0 ? 0 : 1;
	});
	bool finished = client.wait(timeout_ms);
	return {finished, client.exit_code(), client.err};
}

TEST(Rendezvous, StaleFifoFailsAtOnce) {
	TempDir dir;
	const std::string fifo = dir / "fifo";
	fs::create_directory(dir / "tmp");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	EnvVar q("QUIBFIFO", fifo), t("TMPDIR", dir / "tmp");
	ClientResult r = runclient(5000);
	ASSERT_TRUE(r.finished) << "client_connect waited on a FIFO without an editor";
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "no editor is listening on " + fifo + "\n");
	EXPECT_TRUE(entries(dir / "tmp").empty());
}

TEST(Rendezvous, NoFifoSaysSo) {
	TempDir dir;
	fs::create_directory(dir / "tmp");
	const std::string absent = dir / "absent";
	EnvVar q("QUIBFIFO", absent), t("TMPDIR", dir / "tmp");
	ClientResult r = runclient(5000);
	ASSERT_TRUE(r.finished);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "no editor's FIFO at " + absent + "\n");
	EXPECT_TRUE(entries(dir / "tmp").empty());
}

TEST(Rendezvous, OnlyOurOwnFifoIsWrittenTo) {
	TempDir dir;
	fs::create_directory(dir / "tmp");
	EnvVar t("TMPDIR", dir / "tmp");

	const std::string file = dir / "file";
	FILE *f = fopen(file.c_str(), "w");
	fclose(f);
	struct Case {
		const char *what;
		std::string path;
	};
	std::vector<Case> cases = {{"a regular file", file}};
	int reader = -1;
	if (root()) {
		// A FIFO with an editor-like reader, owned by someone else.
		const std::string theirs = dir / "theirs";
		mkfifo(theirs.c_str(), 0666);
		ASSERT_EQ(chown(theirs.c_str(), NOBODY, NOBODY), 0);
		reader = open(theirs.c_str(), O_RDONLY | O_NONBLOCK);
		cases.push_back({"a FIFO of another user", theirs});
	}
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EnvVar q("QUIBFIFO", c.path);
		ClientResult r = runclient(5000);
		ASSERT_TRUE(r.finished);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, c.path + " is not a FIFO owned by this user; not writing to it\n");
		EXPECT_TRUE(entries(dir / "tmp").empty());
	}
	EXPECT_EQ(fs::file_size(file), 0u);
	if (reader >= 0) {
		char buf[8];
		EXPECT_EQ(read(reader, buf, sizeof buf), 0) << "a name was written into their FIFO";
		close(reader);
	}
}

TEST(Rendezvous, SocketPathTooLong) {
	TempDir dir;
	std::string deep = dir.path();
	while (deep.size() < 100)
		deep += "/dddddddddd";
	fs::create_directories(deep);
	const std::string fifo = dir / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
	EnvVar q("QUIBFIFO", fifo), t("TMPDIR", deep);
	ClientResult r = runclient(5000);
	ASSERT_TRUE(r.finished);
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.err.find("would be longer than 107 bytes"), std::string::npos) << r.err;
	EXPECT_TRUE(entries(deep).empty());
	char buf[8];
	EXPECT_EQ(read(reader, buf, sizeof buf), 0) << "a name was written";
	close(reader);
}

// The client runs as nobody; a connection from root is refused and closed,
// and the client goes on waiting for one of its own user, which it takes.
TEST(Rendezvous, ConnectionFromAnotherUserIsRefused) {
	if (!root())
		GTEST_SKIP() << "needs root to run the two sides as different users";
	TempDir dir;
	ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
	const std::string tmp = dir / "tmp", fifo = dir / "fifo";
	fs::create_directory(tmp);
	ASSERT_EQ(chown(tmp.c_str(), NOBODY, NOBODY), 0);
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	ASSERT_EQ(chown(fifo.c_str(), NOBODY, NOBODY), 0);
	int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
	EnvVar q("QUIBFIFO", fifo), t("TMPDIR", tmp);

	Child client([] {
		if (!becomenobody())
			return 99;
		int fd = client_connect();
		if (fd < 0)
			return 1;
		return read_once(fd, 5000) == "mine" ? 0 : 2;
	});
	const std::string name = read_once(reader, 5000);
	ASSERT_NE(name, "") << "no name came through the FIFO";

	// A plain connect: quib_connect itself would not speak to nobody's socket.
	int intruder = socket(AF_UNIX, SOCK_STREAM, 0);
	sockaddr_un to{};
	to.sun_family = AF_UNIX;
	memcpy(to.sun_path, name.data(), name.size());
	ASSERT_EQ(connect(intruder, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
	EXPECT_EQ(read_to_end(intruder, 5000).bytes, "") << "the refused connection stayed open";
	close(intruder);

	Child rightful([&] {
		if (!becomenobody())
			return 99;
		int fd = quib_connect(name.data(), int(name.size()));
		if (fd < 0 || write(fd, "mine", 4) != 4)
			return 1;
		read_to_end(fd, 5000);
		return 0;
	});
	ASSERT_TRUE(client.wait(5000));
	EXPECT_EQ(client.exit_code(), 0) << client.err;
	EXPECT_EQ(client.err.rfind("refused a connection from user id 0", 0), 0u) << client.err;
	EXPECT_TRUE(rightful.wait(5000));
	EXPECT_TRUE(entries(tmp).empty());
	close(reader);
}

// The one slow test: an editor that reads the name and never connects.
TEST(Rendezvous, AcceptGivesUpAfterTimeout) {
	TempDir dir;
	const std::string fifo = dir / "fifo";
	fs::create_directory(dir / "tmp");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
	EnvVar q("QUIBFIFO", fifo), t("TMPDIR", dir / "tmp");
	ClientResult r = runclient((CONNECT_TIMEOUT + 5) * 1000);
	ASSERT_TRUE(r.finished) << "accept waited past its bound";
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "no connection from the editor within " + std::to_string(CONNECT_TIMEOUT)
	                         + " seconds\n");
	EXPECT_TRUE(entries(dir / "tmp").empty());
	// The name went in whole, without terminator, and is gone again.
	std::string name = read_to_end(reader, 0).bytes;
	EXPECT_EQ(name.find('\0'), std::string::npos);
	EXPECT_EQ(name.rfind(dir / "tmp" + "/", 0), 0u) << name;
	EXPECT_FALSE(fs::exists(name));
	close(reader);
}

} // namespace
