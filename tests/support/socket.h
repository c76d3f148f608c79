// A Unix socket listening at a path, as clients make them for the editor
// to connect back to, a connection made through the editor's FIFO, and a
// socket pair for tests that play one end themselves.
#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testing_support {

// The listening descriptor, or -1 if the path does not fit an address or
// cannot be bound.
inline int listening_socket(const std::string &path, int backlog) {
	sockaddr_un a{};
	if (path.size() >= sizeof a.sun_path)
		return -1;
	a.sun_family = AF_UNIX;
	memcpy(a.sun_path, path.c_str(), path.size() + 1);
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd < 0)
		return -1;
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(fd, backlog) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// A socket connected the way client_connect connects: a listener at
// sock, its name written into the editor's FIFO, and the editor's
// connection accepted within timeout_ms.  The connected descriptor, or -1;
// the listener and its name are gone either way.  For tests that must send
// bytes no Handle would.
inline int connect_through_fifo(const std::string &fifo, const std::string &sock,
                                int timeout_ms = 10000) {
	int l = listening_socket(sock, 1);
	if (l < 0)
		return -1;
	int f = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
	bool written = f >= 0 && write(f, sock.data(), sock.size()) == ssize_t(sock.size());
	if (f >= 0)
		close(f);
	pollfd p{l, POLLIN, 0};
	int c = written && poll(&p, 1, timeout_ms) == 1 ? accept(l, nullptr, nullptr) : -1;
	close(l);
	unlink(sock.c_str());
	return c;
}

// Two connected Unix stream sockets.  `ours` stays with the test and is
// closed with the pair (or by close_ours, for a peer that hangs up);
// `theirs` goes to the code under test (rpc_init, an editor's client),
// which takes it over: the pair never closes it.
struct SocketPairOptions {
	bool theirs_nonblocking = false; // as the editor keeps its clients
};

class SocketPair {
public:
	explicit SocketPair(SocketPairOptions o = {}) {
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
			throw std::runtime_error(std::string("socketpair: ") + strerror(errno));
		ours_ = sv[0];
		theirs_ = sv[1];
		if (o.theirs_nonblocking)
			fcntl(theirs_, F_SETFL, fcntl(theirs_, F_GETFL) | O_NONBLOCK);
	}
	~SocketPair() { close_ours(); }
	SocketPair(const SocketPair &) = delete;
	SocketPair &operator=(const SocketPair &) = delete;

	int ours() const { return ours_; }
	int theirs() const { return theirs_; }

	void close_ours() {
		if (ours_ >= 0)
			close(ours_);
		ours_ = -1;
	}

private:
	int ours_ = -1, theirs_ = -1;
};

} // namespace testing_support
