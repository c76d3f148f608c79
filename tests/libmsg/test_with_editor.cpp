// The library against a real quib-headless: a window's length.
#include <gtest/gtest.h>

#include <string>

#include "libmsg.h"
#include "process.h"
#include "tempdir.h"

namespace {

using testing_support::Command;
using testing_support::EnvVar;
using testing_support::Process;
using testing_support::TempDir;

// quib-headless on a FIFO in a directory of its own, killed at the end.
class Editor {
public:
	Editor() {
		Command c;
		c.path = QUIB_HEADLESS_PATH;
		c.env = {{"QUIBFIFO", fifo}};
		c.dir = dir.path();
		c.capture_err = false;
		proc.emplace(c);
		first_line = proc->read_line(10000);
	}
	bool ready() const { return first_line == "QUIBFIFO=" + fifo + "\n"; }

	TempDir dir{"libmsg-editor"};
	const std::string fifo = dir / "fifo";
	std::optional<Process> proc;
	std::string first_line;
};

struct Client {
	explicit Client(const Editor &ed) : quibfifo("QUIBFIFO", ed.fifo) {
		int fd = client_connect();
		h = fd >= 0 ? rpc_init(fd) : nullptr;
	}
	~Client() { rpc_freehandle(h); }
	EnvVar quibfifo;
	Handle *h;
};

TEST(LengthWithEditor, EmptyShortAndLargeWindows) {
	Editor ed;
	ASSERT_TRUE(ed.ready()) << ed.first_line;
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
