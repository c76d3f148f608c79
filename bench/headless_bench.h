// A real quib-headless for benchmarks, and the socket floor they measure
// against: a socketpair peer that moves the same bytes as a request and
// its reply.  Needs QUIB_HEADLESS_PATH defined to the editor's path and
// tests/support on the include path.
#pragma once

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "libmsg.h"
#include "process.h"
#include "tempdir.h"

namespace bench {

// The editor as a child process in a temporary directory, stopped and the
// directory removed at the end.
class Editor {
public:
	Editor() : fifo_(dir_ / "fifo") {
		testing_support::Command c;
		c.path = QUIB_HEADLESS_PATH;
		c.env = {{"QUIBFIFO", fifo_}};
		c.dir = dir_.path();
		c.capture_err = false;
		proc_.emplace(c);
		// The first line, waiting ten seconds at most.
		const std::string line = proc_->read_line(10000);
		if (line != "QUIBFIFO=" + fifo_ + "\n")
			throw std::runtime_error("quib-headless did not announce its FIFO (got \""
			                         + line + "\")");
	}

	~Editor() { proc_->stop(SIGTERM, 10000); }

	Handle *connect() {
		setenv("QUIBFIFO", fifo_.c_str(), 1);
		const int fd = client_connect();
		if (fd < 0)
			throw std::runtime_error("client_connect failed");
		return rpc_init(fd);
	}

private:
	testing_support::TempDir dir_{"bench-headless"};
	std::string fifo_;
	std::optional<testing_support::Process> proc_;
};

inline void check(const char *err, const char *what) {
	if (err)
		throw std::runtime_error(std::string(what) + ": " + err);
}

// The other end of a socketpair: for each request (an 8-byte reply size
// followed by filler up to the request's size) it sends that many bytes.
class RawPeer {
public:
	RawPeer() {
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
			throw std::runtime_error("socketpair failed");
		mine_ = sv[0];
		peer_ = std::thread([fd = sv[1]] { serve(fd); });
	}
	~RawPeer() {
		shutdown(mine_, SHUT_WR);
		peer_.join();
		close(mine_);
	}

	// One exchange: `request` bytes out (16 at least: the two sizes),
	// `reply` bytes back.
	void exchange(std::size_t request, std::size_t reply) {
		request = std::max(request, 2 * sizeof request);
		std::vector<char> &out = scratch(request);
		std::memcpy(out.data(), &reply, sizeof reply);
		send_all(mine_, out.data(), request);
		receive_all(mine_, back(reply).data(), reply);
	}

private:
	static void serve(int fd) {
		std::vector<char> buf;
		std::size_t reply, request;
		while (receive_all(fd, reinterpret_cast<char *>(&reply), sizeof reply)
		       && receive_all(fd, reinterpret_cast<char *>(&request), sizeof request)) {
			buf.resize(std::max({buf.size(), reply, request}));
			if (request > 2 * sizeof reply
			    && !receive_all(fd, buf.data(), request - 2 * sizeof reply))
				break;
			send_all(fd, buf.data(), reply);
		}
		close(fd);
	}

	std::vector<char> &scratch(std::size_t n) {
		out_.resize(std::max(out_.size(), n));
		std::memcpy(out_.data() + sizeof n, &n, sizeof n);
		return out_;
	}
	std::vector<char> &back(std::size_t n) {
		in_.resize(std::max(in_.size(), n));
		return in_;
	}

	static void send_all(int fd, const char *p, std::size_t n) {
		while (n > 0) {
			const ssize_t k = write(fd, p, n);
			if (k < 0 && errno == EINTR)
				continue;
			if (k <= 0)
				throw std::runtime_error("socketpair write failed");
			p += k;
			n -= std::size_t(k);
		}
	}
	static bool receive_all(int fd, char *p, std::size_t n) {
		while (n > 0) {
			const ssize_t k = read(fd, p, n);
			if (k < 0 && errno == EINTR)
				continue;
			if (k <= 0)
				return false;
			p += k;
			n -= std::size_t(k);
		}
		return true;
	}

	int mine_ = -1;
	std::thread peer_;
	std::vector<char> out_, in_;
};

} // namespace bench
