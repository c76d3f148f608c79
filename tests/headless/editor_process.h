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
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libmsg.h"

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
	explicit EditorProcess(std::vector<std::string> args = {}) {
		char tmpl[] = "/tmp/headless-test-XXXXXX";
		if (!mkdtemp(tmpl))
			throw std::runtime_error("mkdtemp failed");
		dir = tmpl;
		fifo = dir + "/fifo";
		start(args);
	}

	~EditorProcess() {
		stop(SIGKILL);
		if (out_fd >= 0)
			close(out_fd);
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}

	// Sends sig and reaps the process; its exit status as waitpid gives it,
	// or -1 if it did not end within ten seconds (it is then killed).
	int stop(int sig = SIGTERM) {
		if (pid <= 0)
			return status;
		kill(pid, sig);
		for (int i = 0; i < 1000; i++) {
			if (waitpid(pid, &status, WNOHANG) == pid) {
				pid = -1;
				return status;
			}
			usleep(10000);
		}
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
		pid = -1;
		return status = -1;
	}

	// What the editor wrote on standard output after its first line, up to
	// its end; call after stop().
	std::string rest_of_output() {
		std::string text;
		char buf[4096];
		for (ssize_t k; out_fd >= 0 && (k = ::read(out_fd, buf, sizeof buf)) > 0;)
			text.append(buf, size_t(k));
		return text;
	}

	bool running() { return pid > 0 && waitpid(pid, &status, WNOHANG) == 0; }

	// A new client, connected as client_connect connects.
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
		std::string sock = dir + "/raw" + std::to_string(raw_count++);
		int l = socket(AF_UNIX, SOCK_STREAM, 0);
		sockaddr_un a{};
		a.sun_family = AF_UNIX;
		strcpy(a.sun_path, sock.c_str());
		if (bind(l, (sockaddr *)&a, sizeof a) < 0 || listen(l, 1) < 0)
			return -1;
		int f = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
		if (f < 0 || write(f, sock.data(), sock.size()) != ssize_t(sock.size()))
			return -1;
		close(f);
		pollfd p{l, POLLIN, 0};
		int c = poll(&p, 1, 10000) == 1 ? accept(l, nullptr, nullptr) : -1;
		close(l);
		unlink(sock.c_str());
		return c;
	}

	std::string dir, fifo, first_line;
	pid_t pid = -1;
	int status = 0;

private:
	int raw_count = 0;
	int out_fd = -1;   // the editor's standard output, kept open

	void start(const std::vector<std::string> &args) {
		int out[2];
		if (pipe(out) < 0)
			throw std::runtime_error("pipe failed");
		pid = fork();
		if (pid == 0) {
			dup2(out[1], 1);
			close(out[0]);
			close(out[1]);
			setenv("QUIBFIFO", fifo.c_str(), 1);
			// Files named by relative names land in the private directory.
			if (chdir(dir.c_str()) != 0)
				_exit(126);
			std::vector<char *> argv{const_cast<char *>(QUIB_HEADLESS_PATH)};
			for (auto &a : args)
				argv.push_back(const_cast<char *>(a.c_str()));
			argv.push_back(nullptr);
			execv(argv[0], argv.data());
			_exit(127);
		}
		close(out[1]);
		// The first line, read with a time-out so a broken editor fails
		// the test instead of hanging it.
		char c;
		while (first_line.find('\n') == std::string::npos) {
			pollfd p{out[0], POLLIN, 0};
			if (poll(&p, 1, 10000) != 1 || read(out[0], &c, 1) != 1)
				break;
			first_line += c;
		}
		out_fd = out[0];
	}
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
			EXPECT_EQ(rpc_replace(h, id, range(0, 0), const_cast<char *>(text.c_str())), nullptr);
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
