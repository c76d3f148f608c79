// A real quib-headless process in a private temporary directory, for
// integration tests, with clients connected through the library.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libmsg.h"
#include "process.h"
#include "socket.h"
#include "tempdir.h"

// Frees a handle on scope exit.
struct HandleDeleter {
	void operator()(Handle *h) const { rpc_freehandle(h); }
};
using HandlePtr = std::unique_ptr<Handle, HandleDeleter>;

// A text the library handed out, released with free().
struct FreeDeleter {
	void operator()(char *p) const { free(p); }
};
using Owned = std::unique_ptr<char, FreeDeleter>;

class EditorProcess {
public:
	// Starts the editor with the given extra arguments and waits (at most
	// ten seconds) for its QUIBFIFO= line.
	explicit EditorProcess(std::vector<std::string> args = {})
	    : tmp_("headless-test"), dir(tmp_.path()), fifo(dir + "/fifo") {
		testing_support::Command c;
		c.path = QUIB_HEADLESS_PATH;
		c.args = std::move(args);
		c.env = {{"QUIBFIFO", fifo}};
		// Files named by relative names land in the private directory.
		c.dir = dir;
		c.capture_err = false;
		proc_.emplace(c);
		pid = proc_->pid();
		// Read with a time-out so a broken editor fails the test instead
		// of hanging it.
		first_line = proc_->read_line(10000);
	}

	// Killed and reaped, then its directory removed.
	~EditorProcess() { stop(SIGKILL); }

	// Sends sig and reaps the process; its exit status as waitpid gives it,
	// or -1 if it did not end within ten seconds (it is then killed).
	int stop(int sig = SIGTERM) {
		if (pid > 0) {
			status = proc_->stop(sig, 10000) ? proc_->status() : -1;
			pid = -1;
		}
		return status;
	}

	// What the editor wrote on standard output after its first line, up to
	// its end; call after stop().
	std::string rest_of_output() { return std::exchange(proc_->out, ""); }

	bool running() {
		bool on = pid > 0 && proc_->running();
		if (pid > 0 && !on) {
			status = proc_->status();
			pid = -1;
		}
		return on;
	}

	// A new client, connected as client_connect connects.  QUIBFIFO stays
	// set, so that children forked later find this editor too.
	HandlePtr connect() {
		setenv("QUIBFIFO", fifo.c_str(), 1);
		int fd = client_connect();
		if (fd < 0)
			return nullptr;
		return HandlePtr(rpc_init(fd));
	}

	// A raw socket connected to the editor the way client_connect does it,
	// for tests that must send bytes no Handle would.
	int connect_raw() {
		return testing_support::connect_through_fifo(
			fifo, dir + "/raw" + std::to_string(raw_count++));
	}

private:
	testing_support::TempDir tmp_; // first made, last removed

public:
	std::string dir, fifo, first_line;
	pid_t pid = -1;
	int status = 0;

private:
	int raw_count = 0;
	std::optional<testing_support::Process> proc_;
};

// An editor already started, for the many tests that need one client or two.
class EditorTest : public ::testing::Test {
protected:
	void SetUp() override {
		ASSERT_EQ(ed.first_line, "QUIBFIFO=" + ed.fifo + "\n");
		a = ed.connect();
		ASSERT_TRUE(a);
	}

	// Creates a window holding text; its id.
	int window(Handle *h, const std::string &name, const std::string &text) {
		int id = -1;
		EXPECT_EQ(rpc_new(h, const_cast<char *>(name.c_str()), &id, 0), nullptr);
		if (!text.empty()) {
			EXPECT_EQ(rpc_replace(h, id, range(0, 0), const_cast<char *>(text.c_str())),
			          nullptr);
		}
		return id;
	}

	std::string read(Handle *h, int w, Range r) {
		std::vector<char> buf(3 * (r.p1 > r.p0 ? r.p1 - r.p0 : 0) + 1);
		const char *e = rpc_read(h, w, r, buf.data());
		return e ? std::string("error: ") + e : std::string(buf.data());
	}

	EditorProcess ed;
	HandlePtr a;
};

// The error text of a request as a string ("" on success).
inline std::string err(const char *e) { return e ? e : ""; }

// The next event on h, waiting at most ms milliseconds for it to begin
// arriving; false if none came.
inline bool next_event(Handle *h, Msg *m, int ms = 5000) {
	if (rpc_wouldblock(h)) {
		pollfd p{rpc_fileno(h), POLLIN, 0};
		if (poll(&p, 1, ms) != 1)
			return false;
	}
	return rpc_event(h, m) == 0;
}
