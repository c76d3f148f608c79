// A real quib-headless for benchmarks (testing_support::Editor, from the
// test support's target), and the socket floor they measure against: a
// socketpair peer that moves the same bytes as a request and its reply.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "editor.h"
#include "libmsg.h"

namespace bench {

// A new client of the editor, the caller's to free with rpc_freehandle;
// throws if the editor did not start or the connection failed.  QUIBFIFO
// stays set to the editor's FIFO, so that programs started later find it.
inline Handle *connect(testing_support::Editor &editor) {
	if (!editor.announced())
		throw std::runtime_error("quib-headless did not announce its FIFO (got \""
		                         + editor.first_line + "\")");
	Handle *h = editor.connect().release();
	if (!h)
		throw std::runtime_error("client_connect failed");
	return h;
}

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
