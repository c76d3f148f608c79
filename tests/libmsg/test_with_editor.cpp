// The library against a real quib-headless: the rendezvous in two steps,
// and a window's length.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>

#include "editor.h"
#include "fds.h"
#include "libmsg.h"
#include "tempdir.h"

namespace {

using testing_support::EnvVar;
using testing_support::lowestfreefd;
using testing_support::TempDir;

// quib-headless on a FIFO in a directory of its own, killed at the end.
using Editor = testing_support::Editor;

struct Client {
	explicit Client(const Editor &ed) : quibfifo("QUIBFIFO", ed.fifo) {
		int fd = client_connect();
		h = fd >= 0 ? rpc_init(fd) : nullptr;
	}
	~Client() { rpc_freehandle(h); }
	EnvVar quibfifo;
	Handle *h;
};

namespace fs = std::filesystem;

// An event loop's rendezvous: start, poll the descriptor, finish.
int connect_in_steps(const ConnectOptions &opt) {
	int listenfd = -1;
	PendingConnect *p = client_connect_start(&opt, &listenfd);
	if (p == nullptr)
		return -1;
	int fd = -2;
	while (fd == -2) {
		pollfd ready{listenfd, POLLIN, 0};
		if (poll(&ready, 1, 5000) != 1)
			break;
		fd = client_connect_finish(p);
	}
	client_connect_free(p);
	return fd;
}

// An editor, and a TMPDIR of the test's own for the client's socket.
class ConnectStepsWithEditor : public testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(ed.announced()) << ed.first_line; }

	Editor ed;
	TempDir tmp{"steps-tmp"};
	EnvVar tmpdir{"TMPDIR", tmp.path()};
	ConnectOptions opt{ed.fifo.c_str(), -1, nullptr, nullptr};
};

TEST_F(ConnectStepsWithEditor, StartPollFinish) {
	int before = lowestfreefd();
	int fd = connect_in_steps(opt);
	ASSERT_GE(fd, 0) << client_connect_reason();
	EXPECT_EQ(client_connect_failure(), CONNECT_OK);
	EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
	EXPECT_TRUE(fs::is_empty(tmp.path()));
	Handle *h = rpc_init(fd);
	int w = 0;
	EXPECT_EQ(rpc_new(h, "steps", &w, 0), nullptr);
	char *list = nullptr;
	ASSERT_EQ(rpc_list(h, &list), nullptr);
	EXPECT_NE(std::string(list).find("steps\t"), std::string::npos) << list;
	free(list);
	rpc_freehandle(h);
	EXPECT_EQ(lowestfreefd(), before);
}

// Given up before finishing: nothing is left, and the editor, which may
// have connected to the socket meanwhile, goes on serving others.
TEST_F(ConnectStepsWithEditor, FreeBeforeFinishingLeavesNothing) {
	int before = lowestfreefd();
	for (bool waitforeditor : {false, true}) {
		SCOPED_TRACE(waitforeditor ? "after the editor connected" : "at once");
		int listenfd = -1;
		PendingConnect *p = client_connect_start(&opt, &listenfd);
		ASSERT_NE(p, nullptr);
		if (waitforeditor) {
			pollfd ready{listenfd, POLLIN, 0};
			ASSERT_EQ(poll(&ready, 1, 5000), 1);
		}
		client_connect_free(p);
		EXPECT_TRUE(fs::is_empty(tmp.path()));
		EXPECT_EQ(lowestfreefd(), before);
	}
	int fd = connect_in_steps(opt);
	ASSERT_GE(fd, 0) << client_connect_reason();
	Handle *h = rpc_init(fd);
	char *list = nullptr;
	EXPECT_EQ(rpc_list(h, &list), nullptr);
	free(list);
	rpc_freehandle(h);
	EXPECT_TRUE(ed.running());
}

TEST(LengthWithEditor, EmptyShortAndLargeWindows) {
	Editor ed;
	ASSERT_TRUE(ed.announced()) << ed.first_line;
	Client c(ed);
	ASSERT_NE(c.h, nullptr);
	struct Case {
		const char *what;
		std::string text;
		uint32_t positions;
	};
	const Case cases[] = {
		{"empty", "", 0},
		{"one position", "x", 1},
		// Positions are characters, not bytes: three bytes each here.
		{"short, three bytes a position", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 3},
		{"several Mi positions", std::string((5u << 20) + 3, 'm'), (5u << 20) + 3},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.what);
		int w = 0;
		ASSERT_EQ(rpc_new(c.h, k.what, &w, 0), nullptr);
		ASSERT_EQ(rpc_replace(c.h, w, nr, k.text.c_str()), nullptr);
		uint32_t len = 99;
		ASSERT_EQ(rpc_length(c.h, w, &len), nullptr);
		EXPECT_EQ(len, k.positions);
		EXPECT_EQ(rpc_failure(c.h), RPC_OK);
	}
	uint32_t len = 99;
	const char *err = rpc_length(c.h, 4000, &len);
	ASSERT_NE(err, nullptr);
	EXPECT_EQ(std::string(err), "no such window 4000");
	EXPECT_EQ(rpc_failure(c.h), RPC_EREFUSED);
	EXPECT_EQ(len, 99u);
}

} // namespace
