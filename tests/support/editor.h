// A real quib-headless in a private temporary directory, for tests,
// benchmarks and the stress program: started, its FIFO announced, clients
// connected to it, and at the end killed, reaped and its directory removed.
// No test framework is needed: every failure is a value to look at.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libmsg.h"
#include "owned.h" // the library's, among its private headers
#include "process.h"
#include "socket.h"
#include "tempdir.h"

namespace testing_support {

struct EditorOptions {
#ifdef QUIB_HEADLESS_PATH
	std::string program = QUIB_HEADLESS_PATH;
#else
	std::string program = "quib-headless";
#endif
	std::vector<std::string> args = {};
	std::string prefix = "quib-editor"; // of the directory's name
	// Standard error into the file stderr in the directory (see
	// stderr_text) instead of ours.
	bool stderr_to_file = false;
};

class Editor {
public:
	// Starts the editor, its working directory the private one (files
	// named by relative names land there), and waits at most ten seconds
	// for its first line: announced() says whether it came.
	explicit Editor(EditorOptions o = {})
	    : tmp_(o.prefix), dir(tmp_.path()), fifo(dir + "/fifo"), errlog(dir + "/stderr") {
		Command c;
		c.path = o.program;
		c.args = std::move(o.args);
		c.env = {{"QUIBFIFO", fifo}};
		c.dir = dir;
		c.capture_err = false;
		if (o.stderr_to_file)
			c.err_file = errlog;
		proc_.emplace(c);
		pid = proc_->pid();
		first_line = proc_->read_line(10000);
	}

	// Killed and reaped before its directory goes.
	~Editor() { proc_.reset(); }
	Editor(const Editor &) = delete;
	Editor &operator=(const Editor &) = delete;

	// Whether it started and announced its FIFO as it should.
	bool announced() const { return first_line == "QUIBFIFO=" + fifo + "\n"; }

	// Sends sig and reaps the process: its status as waitpid gives it, or
	// -1 if it did not end within timeout_ms (it is then killed).  Once it
	// has ended, the status it ended with.
	int stop(int sig = SIGTERM, int timeout_ms = 10000) {
		if (!stopped_) {
			status_ = proc_->stop(sig, timeout_ms) ? proc_->status() : -1;
			ended();
		}
		return status_;
	}

	// False once it has ended (status() then says how).
	bool running() {
		if (stopped_)
			return false;
		if (proc_->running())
			return true;
		status_ = proc_->status();
		ended();
		return false;
	}
	int status() const { return status_; }

	// What it wrote on standard output after its first line and no call
	// took yet; all of it once it has ended.
	std::string rest_of_output() { return std::exchange(proc_->out, ""); }

	// Its standard error so far, with stderr_to_file.
	std::string stderr_text() const {
		std::string s;
		FILE *f = fopen(errlog.c_str(), "r");
		char buf[4096];
		for (size_t k; f && (k = fread(buf, 1, sizeof buf, f)) > 0;)
			s.append(buf, k);
		if (f)
			fclose(f);
		return s;
	}

	// A socket connected by client_connect, or -1.  QUIBFIFO stays set to
	// this editor's FIFO, so that children forked later find it too.
	int connect_fd() {
		setenv("QUIBFIFO", fifo.c_str(), 1);
		return client_connect();
	}

	// A new client's handle, or null.
	HandlePtr connect() {
		int fd = connect_fd();
		return HandlePtr(fd < 0 ? nullptr : rpc_init(fd));
	}

	// A raw socket connected the way client_connect does it, for bytes no
	// handle would send; -1 on failure.
	int connect_raw() {
		return connect_through_fifo(fifo, dir + "/raw" + std::to_string(raws_++));
	}

	// A figure of /proc/PID/status in kB ("VmRSS", "VmHWM"), or -1 (also
	// once it has ended).
	long status_kb(const std::string &field) const {
		FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
		char line[256];
		long kb = -1;
		const std::string format = field + ": %ld";
		while (f && fgets(line, sizeof line, f))
			if (sscanf(line, format.c_str(), &kb) == 1)
				break;
		if (f)
			fclose(f);
		return kb;
	}

	// The descriptors it holds open, or -1 once it has ended.
	int open_fds() const {
		std::error_code ec;
		std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
		return ec ? -1 : int(std::distance(begin(it), end(it)));
	}

private:
	TempDir tmp_; // first made, last removed

public:
	const std::string dir, fifo, errlog;
	std::string first_line;
	pid_t pid = -1; // -1 once it has ended

private:
	void ended() {
		stopped_ = true;
		pid = -1;
	}

	std::optional<Process> proc_;
	bool stopped_ = false;
	int status_ = -1;
	int raws_ = 0;
};

} // namespace testing_support
