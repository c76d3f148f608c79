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
	size_t room;
	char *p = in_.room(READ_CHUNK, &room);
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

namespace {

// Why a client's bytes are no message, for the log.
std::string broken_text(const MsgReader &in) {
	switch (in.broken()) {
	case Broken::badcookie:
		return "bad message: no cookie";
	case Broken::tooshort:
	case Broken::toolong:
		return "bad message: length " + std::to_string(in.front_size());
	case Broken::none:
		break;
	}
	return "bad message";
}

} // namespace

int Client::next_message(Msg *m) {
	int got = in_.peek(m);
	if (got < 0)
		fail(broken_text(in_));
	return got;
}

void Client::pop_message() {
	in_.pop();
	in_.trim(KEEP_INPUT);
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
