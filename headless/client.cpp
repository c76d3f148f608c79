#include "client.h"

#include <cerrno>
#include <cstring>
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

namespace {

// Why a client's bytes are no message, for the log.
std::string broken_text(const MsgReader &in) {
	switch (in.broken()) {
	case Broken::badcookie: return "bad message: no cookie";
	case Broken::tooshort:
	case Broken::toolong: return "bad message: length " + std::to_string(in.front_size());
	case Broken::none: break;
	}
	return "bad message";
}

} // namespace

int Client::next_message(Msg *m) {
	int got = in_.peek(m);
	if (got < 0) {
		// The replies to the good messages before the bad bytes still go
		// out, as they would have had they been sent at once.
		flush();
		fail(broken_text(in_));
	}
	return got;
}

void Client::pop_message() {
	in_.pop();
	in_.trim(KEEP_INPUT);
}

namespace {

// Longest text a message can carry.
constexpr size_t MAXTEXT = size_t(MAXMSGSIZE) - HEADERSIZE - 1;

void put4(unsigned char *p, uint32_t n) {
	p[0] = (unsigned char)(n >> 24);
	p[1] = (unsigned char)(n >> 16);
	p[2] = (unsigned char)(n >> 8);
	p[3] = (unsigned char)n;
}

} // namespace

// Past the limit the client is not reading: further output fails it.
bool Client::room_for_more() {
	if (failed_)
		return false;
	if (out_.size() > OUTPUT_LIMIT) {
		fail("not reading: more than " + std::to_string(OUTPUT_LIMIT) + " bytes waiting");
		return false;
	}
	return true;
}

void Client::send(Msg &m) {
	if (!room_for_more())
		return;
	size_t n = size_t(msg_size(&m));
	msg_flatten(&m, out_.room(n));
	out_.commit(n);
	if (out_.size() >= FLUSH_AT)
		flush();
}

char *Client::begin_written(size_t most) {
	if (!room_for_more())
		return nullptr;
	return reinterpret_cast<char *>(out_.room(HEADERSIZE + most + 1)) + HEADERSIZE;
}

// The header goes in front of the text written in begin_written's room,
// with the length the text turned out to have.
bool Client::end_written(const Msg &m, size_t len) {
	if (len > MAXTEXT)
		return false;
	unsigned char *p = out_.data() + out_.size();
	unsigned char header[HEADERSIZE + 1];
	Msg h = m;
	h.s = nullptr;
	msg_flatten(&h, header);
	memcpy(p, header, HEADERSIZE);
	put4(p + 4, uint32_t(HEADERSIZE + len + 1));
	p[HEADERSIZE + len] = 0;
	out_.commit(HEADERSIZE + len + 1);
	if (out_.size() >= FLUSH_AT)
		flush();
	return true;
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
