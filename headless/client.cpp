#include "client.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace headless {

Client::~Client() {
	if (fd_ >= 0)
		close(fd_);
}

void Client::fail(std::string why) {
	if (!failed_) {
		failed_ = true;
		why_ = std::move(why);
	}
}

bool Client::read_some() {
	unsigned char *p = in_.room(READ_CHUNK);
	ssize_t got = read(fd_, p, READ_CHUNK);
	if (got > 0) {
		in_.commit(size_t(got));
		return true;
	}
	if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
		return true;
	fail(got == 0 ? "end of file" : std::string("read: ") + strerror(errno));
	return false;
}

bool Client::hung_up() const {
	pollfd p{fd_, POLLRDHUP, 0};
	return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP));
}

int Client::next_message(Msg *m) {
	size_t have = in_.size();
	unsigned char *p = in_.data();
	// The cookie and the length are checked as soon as they are there, so
	// garbage is refused before anything waits for the rest of it.
	if (have >= 2 && (p[0] != (COOKIE >> 8) || p[1] != (COOKIE & 0xFF))) {
		fail("bad message: no cookie");
		return -1;
	}
	if (have < 8)
		return 0;
	uint32_t len = msg_bufsize(p);
	if (len < HEADERSIZE + 1 || len > uint32_t(MAXMSGSIZE)) {
		fail("bad message: length " + std::to_string(len));
		return -1;
	}
	if (have < len)
		return 0;
	if (msg_init(m, p) != 0) {
		fail("bad message");
		return -1;
	}
	msglen_ = len;
	return 1;
}

void Client::pop_message() {
	in_.consume(msglen_);
	msglen_ = 0;
	in_.trim();
}

void Client::send(Msg &m) {
	if (failed_)
		return;
	if (out_.size() > OUTPUT_LIMIT) {
		fail("not reading: more than " + std::to_string(OUTPUT_LIMIT) + " bytes waiting");
		return;
	}
	size_t n = size_t(msg_size(&m));
	msg_flatten(&m, out_.room(n));
	out_.commit(n);
	flush();
}

void Client::flush() {
	while (!failed_ && !out_.empty()) {
		ssize_t put = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
		if (put > 0) {
			out_.consume(size_t(put));
			continue;
		}
		if (put < 0 && errno == EINTR)
			continue;
		if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return;
		fail(std::string("write: ") + strerror(errno));
	}
	out_.trim();
}

} // namespace headless
