// Why a rendezvous failed, as values: each kind with its words, which are
// the line that went to standard error; the reason is the calling thread's;
// the two steps against a FIFO whose "editor" is the test itself.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "fds.h"
#include "libmsg.h"
#include "raw_read.h"
#include "signals.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::EnvVar;
using testing_support::lowestfreefd;
using testing_support::StderrCapture;
using testing_support::TempDir;

// A FIFO and a TMPDIR of the test's own.  With a reader, the FIFO looks
// like one an editor holds; the test reads the names written into it.
struct Place {
	enum Reader { noeditor, editor };
	explicit Place(Reader r) {
		fs::create_directory(tmp);
		mkfifo(fifo.c_str(), 0600);
		if (r == editor)
			reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
	}
	~Place() {
		if (reader >= 0)
			close(reader);
	}
	bool clean() const { return fs::is_empty(tmp); }
	// The socket name written into the FIFO, or "".
	std::string name() const { return testing_support::read_once(reader, 0); }

	TempDir dir{"connect-reasons"};
	const std::string tmp = dir / "tmp", fifo = dir / "fifo";
	EnvVar tmpdir{"TMPDIR", tmp};
	int reader = -1;
};

// Options naming fifo, which must outlive them.
ConnectOptions at(const std::string &fifo, int timeout_ms = -1) {
	return ConnectOptions{fifo.c_str(), timeout_ms, nullptr, nullptr};
}

TEST(ConnectReason, EachKindWithTheWordsOnStandardError) {
	struct Case {
		const char *what;
		Place::Reader reader;
		std::function<std::string(Place &)> fifo; // the path to give, "" for none
		int timeout_ms;
		ConnectFailure kind;
		std::function<std::string(Place &)> words;
	};
	const Case cases[] = {
		{"no FIFO", Place::noeditor, [](Place &p) { return p.dir / "absent"; }, -1,
	         CONNECT_ENOFIFO,
	         [](Place &p) { return "no editor's FIFO at " + p.dir / "absent"; }},
		{"not ours: a regular file", Place::noeditor,
	         [](Place &p) {
			 fclose(fopen((p.dir / "file").c_str(), "w"));
			 return p.dir / "file";
		 },
	         -1, CONNECT_ENOTOURS,
	         [](Place &p) {
			 return p.dir / "file"
		                + " is not a FIFO owned by this user; not writing to it";
		 }},
		{"no editor holds the FIFO", Place::noeditor, [](Place &p) { return p.fifo; }, -1,
	         CONNECT_ENOEDITOR, [](Place &p) { return "no editor is listening on " + p.fifo; }},
		{"the editor never connects back", Place::editor, [](Place &p) { return p.fifo; },
	         200, CONNECT_ETIMEDOUT,
	         [](Place &) {
			 return std::string("no connection from the editor within 200 ms");
		 }},
		{"a system call: the socket's path would not fit", Place::editor,
	         [](Place &p) {
			 std::string deep = p.tmp;
			 while (deep.size() < 100)
				 deep += "/dddddddddd";
			 fs::create_directories(deep);
			 setenv("TMPDIR", deep.c_str(), 1);
			 return p.fifo;
		 },
	         -1, CONNECT_ESYSTEM,
	         [](Place &) { return std::string("would be longer than 107 bytes"); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Place place(c.reader);
		const std::string fifo = c.fifo(place);
		ConnectOptions opt = at(fifo, c.timeout_ms);
		int before = lowestfreefd();
		std::string line;
		{
			StderrCapture err;
			EXPECT_EQ(client_connectwith(&opt), -1);
			line = err.text();
		}
		EXPECT_EQ(client_connect_failure(), c.kind);
		const std::string reason = client_connect_reason();
		const std::string words = c.words(place);
		EXPECT_NE(reason.find(words), std::string::npos) << reason;
		EXPECT_EQ(line, reason + "\n");
		EXPECT_EQ(lowestfreefd(), before) << "a descriptor was left open";
		EXPECT_TRUE(fs::is_empty(getenv("TMPDIR"))) << "files were left behind";
	}
}

TEST(ConnectReason, NoFifoPathWithoutQuibfifoOrDisplay) {
	EnvVar q("QUIBFIFO", std::nullopt), d("DISPLAY", std::nullopt);
	StderrCapture err;
	EXPECT_EQ(client_connect(), -1);
	EXPECT_EQ(err.text(), "$DISPLAY not set");
	EXPECT_EQ(client_connect_failure(), CONNECT_ENODISPLAY);
	EXPECT_STREQ(client_connect_reason(), "$DISPLAY not set");
}

// The FIFO given in the options wins over $QUIBFIFO.
TEST(ConnectReason, TheGivenFifoWinsOverTheEnvironment) {
	Place place(Place::noeditor);
	EnvVar q("QUIBFIFO", place.dir / "elsewhere");
	ConnectOptions opt = at(place.fifo);
	StderrCapture err;
	EXPECT_EQ(client_connectwith(&opt), -1);
	EXPECT_EQ(client_connect_failure(), CONNECT_ENOEDITOR);
	EXPECT_EQ(err.text(), "no editor is listening on " + place.fifo + "\n");
}

using Ticker = testing_support::AlarmTicker;

int giveup_third_time(void *ctx) { return ++*static_cast<int *>(ctx) >= 3; }

TEST(ConnectReason, InterruptedBySignalWithTheHook) {
	Place place(Place::editor);
	int asked = 0;
	ConnectOptions opt{place.fifo.c_str(), 10000, giveup_third_time, &asked};
	int c;
	{
		Ticker tick;
		c = client_connectwith(&opt);
	}
	EXPECT_EQ(c, -1);
	EXPECT_EQ(asked, 3);
	EXPECT_EQ(client_connect_failure(), CONNECT_EINTERRUPTED);
	EXPECT_STREQ(client_connect_reason(), "interrupted");
	EXPECT_TRUE(place.clean());

	// Without a hook the signals do not end the wait: the time-out does.
	opt = at(place.fifo, 300);
	StderrCapture err;
	{
		Ticker tick;
		c = client_connectwith(&opt);
	}
	EXPECT_EQ(c, -1);
	EXPECT_EQ(client_connect_failure(), CONNECT_ETIMEDOUT);
}

// Each thread has its own reason, and a success clears it.
TEST(ConnectReason, ThreadLocalAndClearedBySuccess) {
	Place place(Place::editor);
	const std::string absentpath = place.dir / "absent";
	ConnectOptions absent = at(absentpath);
	StderrCapture err;
	ASSERT_EQ(client_connectwith(&absent), -1);
	ASSERT_EQ(client_connect_failure(), CONNECT_ENOFIFO);

	std::thread other([&] {
		EXPECT_EQ(client_connect_failure(), CONNECT_OK);
		EXPECT_STREQ(client_connect_reason(), "");
		ConnectOptions notours = at(place.dir.path());
		EXPECT_EQ(client_connectwith(&notours), -1);
		EXPECT_EQ(client_connect_failure(), CONNECT_ENOTOURS);
	});
	other.join();
	EXPECT_EQ(client_connect_failure(), CONNECT_ENOFIFO);

	// A rendezvous that succeeds: the test connects back itself.
	ConnectOptions ok = at(place.fifo, 5000);
	int listenfd = -1;
	PendingConnect *p = client_connect_start(&ok, &listenfd);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(client_connect_failure(), CONNECT_OK);
	const std::string name = place.name();
	int editor = quib_connect(name.data(), int(name.size()));
	ASSERT_GE(editor, 0);
	pollfd ready{listenfd, POLLIN, 0};
	ASSERT_EQ(poll(&ready, 1, 5000), 1);
	int fd = client_connect_finish(p);
	client_connect_free(p);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(client_connect_failure(), CONNECT_OK);
	EXPECT_STREQ(client_connect_reason(), "");
	close(fd);
	close(editor);
	EXPECT_TRUE(place.clean());
}

// --- the two steps ---

TEST(ConnectSteps, NothingToAcceptYetThenGivenUpLeavesNothing) {
	Place place(Place::editor);
	ConnectOptions opt = at(place.fifo);
	int before = lowestfreefd();
	int listenfd = -1;
	PendingConnect *p = client_connect_start(&opt, &listenfd);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(fcntl(listenfd, F_GETFL) & O_NONBLOCK);
	// Listening, its name in the FIFO, before anything waits.
	const std::string name = place.name();
	ASSERT_FALSE(name.empty());
	EXPECT_TRUE(fs::exists(name));
	EXPECT_EQ(client_connect_finish(p), -2);
	EXPECT_EQ(client_connect_finish(p), -2);
	client_connect_free(p);
	EXPECT_FALSE(fs::exists(name));
	EXPECT_TRUE(place.clean());
	EXPECT_EQ(lowestfreefd(), before);
	// The editor coming late finds nobody there.
	EXPECT_EQ(quib_connect(name.data(), int(name.size())), -1);
	client_connect_free(nullptr);
}

// The private directory renamed away and another put in its place between
// start and finish (by this user here; another user is the real threat,
// see the takeover tests): finish refuses, and free leaves the stranger's
// directory alone.
TEST(ConnectSteps, FinishRefusesASwappedDirectory) {
	Place place(Place::editor);
	ConnectOptions opt = at(place.fifo);
	int listenfd = -1;
	PendingConnect *p = client_connect_start(&opt, &listenfd);
	ASSERT_NE(p, nullptr);
	const std::string name = place.name();
	const std::string privdir = fs::path(name).parent_path().string();
	ASSERT_EQ(rename(privdir.c_str(), (place.tmp + "/away").c_str()), 0);
	ASSERT_EQ(mkdir(privdir.c_str(), 0700), 0);
	StderrCapture err;
	EXPECT_EQ(client_connect_finish(p), -1);
	EXPECT_EQ(err.text(),
	          privdir + " was changed by someone else; not waiting for the editor\n");
	EXPECT_EQ(client_connect_failure(), CONNECT_ETAMPERED);
	client_connect_free(p);
	EXPECT_TRUE(fs::is_directory(privdir));
}

} // namespace
