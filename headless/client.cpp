#include "client.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "msg_header.h"
#include "utf8.h"

namespace headless {
namespace {

// Input storage goes back to the system a step at a time when it is large.
void give_back(void *block, size_t size) { release_block(block, size, size); }

} // namespace

void Memory::leave(Client *c) {
	clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
}

// Output that has not moved goes first, the longest stalled before the
// others; then an unfinished message that makes no progress, the largest
// first.
Client *Memory::stalled_victim() const {
	Client *oldest = nullptr, *largest = nullptr;
	for (Client *c : clients_) {
		if (c->failed())
			continue;
		if (c->output_stalled(now_)) {
			if (!oldest || c->output_moved() < oldest->output_moved())
				oldest = c;
		} else if (!oldest && c->input_stalled(now_)) {
			if (!largest || c->input_waiting() > largest->input_waiting())
				largest = c;
		}
	}
	return oldest ? oldest : largest;
}

bool Memory::make_room(size_t need) {
	while (total() + need > cap_) {
		// Memory that is only waiting to be given back goes before any
		// client does, as much of it as is needed.
		if (releasing() > 0) {
			release_some(total() + need - cap_);
			continue;
		}
		Client *victim = stalled_victim();
		if (!victim)
			return false;
		victim->shed("stalled: output or input not moving for "
		             + std::to_string(STALL_AFTER.count()) + " ms while the "
		             + std::to_string(total())
		             + " bytes held for all clients pass the total of "
		             + std::to_string(cap_));
	}
	return true;
}

bool Memory::largest_unfinished(const Client &c) const {
	size_t mine = c.message_whole() ? 0 : c.input_waiting();
	for (Client *o : clients_) {
		if (o == &c || o->failed() || o->message_whole())
			continue;
		size_t theirs = o->input_waiting();
		// Ties go to the older connection, so exactly one client wins.
		if (theirs > mine || (theirs == mine && o->id() < c.id()))
			return false;
	}
	return true;
}

std::shared_ptr<Payload> Memory::begin_shared(size_t most) {
	make_room(HEADERSIZE + most + 1);
	return open_shared(most);
}

std::shared_ptr<Payload> Memory::open_shared(size_t most) {
	return std::make_shared<Payload>(HEADERSIZE + most + 1, &shared_);
}

SharedPayload Memory::end_shared(const Msg &m, std::shared_ptr<Payload> p, size_t len) {
	if (len > MAXTEXT)
		return nullptr;
	msg_flatten_header(&m, len, p->data());
	p->data()[HEADERSIZE + len] = 0;
	p->shrink(HEADERSIZE + len + 1);
	return p;
}

Client::Client(ClientId id, int fd, Memory &memory, bool trace)
    : id_(id), fd_(fd), memory_(memory), trace_(trace), out_moved_(memory.now()),
      in_moved_(memory.now()) {
	memory_.enroll(this);
}

Client::~Client() {
	pieces_.clear();
	memory_.counted_ -= counted_in_ + counted_out_;
	memory_.output_ -= counted_out_;
	memory_.leave(this);
	if (fd_ >= 0)
		close(fd_);
}

// What the client's buffers hold of the process's memory: consumed bytes
// stay resident until the buffer is released.
void Client::recount() {
	size_t in = in_.capacity() + (prepared_ ? prepared_->holds() : 0), out = out_.touched();
	memory_.counted_ = memory_.counted_ - counted_in_ - counted_out_ + in + out;
	memory_.output_ = memory_.output_ - counted_out_ + out;
	counted_in_ = in;
	counted_out_ = out;
}

bool Client::output_stalled(Clock::time_point now) const {
	if (queued_ == 0 || now - out_moved_ < STALL_AFTER)
		return false;
	// A socket with room is a client that reads: its output only waits for
	// the editor, which may have been busy with long requests meanwhile.
	pollfd p{fd_, POLLOUT, 0};
	return poll(&p, 1, 0) == 0;
}

bool Client::input_stalled(Clock::time_point now) const {
	if (in_.pending() == 0 || in_.ready() || now - in_moved_ < STALL_AFTER)
		return false;
	// Bytes the editor has not taken yet are progress held back by the
	// editor, not by the client.
	int waiting = 0;
	return ioctl(fd_, FIONREAD, &waiting) == 0 && waiting == 0;
}

void Client::shed(std::string why) {
	fail(std::move(why));
	pieces_.clear();
	out_.consume(out_.size());
	out_.trim();
	queued_ = front_sent_ = 0;
	if (!handling_) {
		in_.clear(), in_.trim(0, give_back);
		prepared_.reset();
	}
	recount();
}

void Client::fail(std::string why) {
	read_ = {};
	if (!failed_) {
		failed_ = true;
		why_ = std::move(why);
	}
}

bool Client::read_some(size_t most) {
	size_t room;
	char *p = in_.room(most, &room);
	ssize_t got = read(fd_, p, most);
	if (got > 0) {
		in_.commit(size_t(got));
		in_moved_ = memory_.now();
		recount();
		return true;
	}
	if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
		return true;
	fail(got == 0 ? "end of file" : std::string("read: ") + strerror(errno));
	return false;
}

int Client::next_message(Msg *m) {
	int got = in_.peek(m);
	if (got < 0) {
		// The replies to the good messages before the bad bytes still go
		// out, as they would have had they been sent at once.
		flush();
		fail(in_.reason());
	}
	return got;
}

std::string_view Client::front_text_arrived() const {
	size_t size = in_.front_size(), have = std::min(in_.pending(), size);
	// The message's last byte is its NUL, not text.
	size_t end = std::min(have, size > 0 ? size - 1 : 0);
	return end > HEADERSIZE ? std::string_view(in_.data() + HEADERSIZE, end - HEADERSIZE)
	                        : std::string_view();
}

void Client::prepare(std::unique_ptr<PreparedReplace> p) {
	prepared_ = std::move(p);
	recount();
}

size_t Client::feed_prepared(size_t budget) {
	if (!prepared_)
		return 0;
	size_t used = prepared_->feed(front_text_arrived(), in_.ready(), budget);
	recount();
	return used;
}

std::unique_ptr<PreparedReplace> Client::take_prepared() {
	auto p = std::move(prepared_);
	recount();
	return p;
}

void Client::drop_idle_preparation() {
	if (prepared_ && !in_.ready() && memory_.now() - in_moved_ >= PREPARED_IDLE)
		take_prepared();
}

void Client::pop_message() {
	prepared_.reset();
	in_.pop();
	in_.trim(KEEP_INPUT, give_back);
	in_moved_ = memory_.now();
	recount();
}

void Client::queued(size_t k) {
	if (queued_ == 0)
		out_moved_ = memory_.now();
	queued_ += k;
}

void Client::queued_own(size_t k) {
	if (pieces_.empty() || pieces_.back().shared)
		pieces_.push_back({nullptr, 0});
	pieces_.back().size += k;
	queued(k);
	recount();
}

void Client::trace_sent(const unsigned char *bytes) {
	if (!trace_)
		return;
	// The bytes are whole and end in their NUL already, which is all that
	// msg_init writes.
	Msg m{};
	if (msg_init(&m, const_cast<unsigned char *>(bytes)) != 0)
		return;
	printf("%llu> ", (unsigned long long)id_);
	msg_print(&m);
	printf("\n");
}

// Past the total, the message goes in only if stalled clients can be shed
// to make room, or if this client reads: the one thing allowed past it is a
// message for a client whose output moves.  A stalled target is itself
// among those shed.
bool Client::room_for_more(size_t n) {
	if (failed_)
		return false;
	// Nothing goes out in the middle of a reply.
	finish_read();
	if (queued_ > OUTPUT_LIMIT) {
		fail("not reading: more than " + std::to_string(OUTPUT_LIMIT) + " bytes waiting");
		return false;
	}
	if (n > 0 && memory_.total() + n > memory_.cap())
		memory_.make_room(n);
	return !failed_;
}

void Client::send(Msg &m) {
	size_t n = size_t(msg_size(&m));
	if (!room_for_more(n))
		return;
	unsigned char *p = out_.room(n);
	msg_flatten(&m, p);
	out_.commit(n);
	queued_own(n);
	trace_sent(p);
	if (queued_ >= FLUSH_AT)
		flush();
}

void Client::send_shared(const SharedPayload &p) {
	// The payload is counted once, when it was made; here it only joins
	// the queue.
	if (!room_for_more(0))
		return;
	pieces_.push_back({p, p->size()});
	queued(p->size());
	trace_sent(p->data());
	if (queued_ >= FLUSH_AT)
		flush();
}

char *Client::begin_written(size_t most) {
	if (!room_for_more(HEADERSIZE + most + 1))
		return nullptr;
	return reinterpret_cast<char *>(out_.room(HEADERSIZE + most + 1)) + HEADERSIZE;
}

// The header goes in front of the text written in begin_written's room,
// with the length the text turned out to have.
bool Client::end_written(const Msg &m, size_t len) {
	if (len > MAXTEXT)
		return false;
	unsigned char *p = out_.data() + out_.size();
	msg_flatten_header(&m, len, p);
	p[HEADERSIZE + len] = 0;
	out_.commit(HEADERSIZE + len + 1);
	queued_own(HEADERSIZE + len + 1);
	trace_sent(p);
	if (queued_ >= FLUSH_AT)
		flush();
	return true;
}

void Client::sent(size_t put) {
	out_moved_ = memory_.now();
	queued_ -= put;
	while (put > 0) {
		Piece &front = pieces_.front();
		size_t left = front.size - (front.shared ? front_sent_ : 0);
		size_t k = std::min(put, left);
		put -= k;
		if (front.shared) {
			front_sent_ += k;
		} else {
			out_.consume(k);
			front.size -= k;
		}
		if (k == left) {
			pieces_.pop_front();
			front_sent_ = 0;
		}
	}
}

bool Client::send_read(const Msg &reply, const Text &text, size_t p0, size_t p1) {
	if (!room_for_more(std::min(HEADERSIZE + UTFMAX * (p1 - p0) + 1, SLICED_READ_HOLDS)))
		return false;
	read_ = {&text, reply, p0, p1, p0, 0, p0};
	if (trace_) {
		// Traced, the reply is printed from its wire bytes, so it is
		// written whole here.
		size_t at = out_.size();
		finish_read();
		trace_sent(out_.data() + at);
	}
	return true;
}

void Client::finish_read() {
	if (read_.text)
		advance_read(SIZE_MAX, SIZE_MAX);
}

void Client::advance_read(size_t chars, size_t count_chars) {
	SlicedRead &r = read_;
	if (r.counted_to < r.p1) {
		size_t k = std::min(count_chars, r.p1 - r.counted_to);
		r.bytes += r.text->utf8_length(r.counted_to, r.counted_to + k);
		r.counted_to += k;
		memory_.counted(k);
		if (r.counted_to < r.p1)
			return;
		msg_flatten_header(&r.reply, r.bytes, out_.room(HEADERSIZE));
		out_.commit(HEADERSIZE);
		queued_own(HEADERSIZE);
	}
	if (size_t k = std::min(chars, r.p1 - r.encoded_to); k > 0) {
		// The encoder may write a few bytes past the characters it is
		// given; the room covers them.
		char *p = reinterpret_cast<char *>(out_.room(UTFMAX * k + 1));
		size_t n = r.text->read_utf8_to(r.encoded_to, r.encoded_to + k, p);
		out_.commit(n);
		queued_own(n);
		r.encoded_to += k;
		memory_.encoded(k);
	}
	if (r.encoded_to == r.p1) {
		*out_.room(1) = 0;
		out_.commit(1);
		queued_own(1);
		read_ = {};
	}
}

// A reply being encoded is taken on while little of it waits, so what is
// encoded goes out soon and the output stays small.
void Client::top_up_read() {
	while (read_.text && queued_ < READ_AHEAD) {
		size_t chars = std::min(READ_SLICE, memory_.left_to_encode());
		size_t count = memory_.left_to_count();
		bool counting = read_.counted_to < read_.p1;
		if (counting ? count == 0 : chars == 0)
			return;
		advance_read(chars, count);
	}
}

void Client::flush() {
	constexpr size_t MOST_PIECES = 64;
	// Past the turn's budget a client still gets a small send, so that a
	// short reply never waits behind the large ones of clients before it.
	size_t allowed = std::max(memory_.left_to_send(), SMALL);
	for (;;) {
		if (!failed_)
			top_up_read();
		if (failed_ || queued_ == 0 || allowed == 0)
			break;
		// The pieces go out in one system call, as one stream.
		iovec iov[MOST_PIECES];
		size_t n = 0, own = 0, budget = allowed;
		for (const Piece &p : pieces_) {
			if (n == MOST_PIECES || budget == 0)
				break;
			unsigned char *from;
			size_t len;
			if (p.shared) {
				size_t skip = n == 0 ? front_sent_ : 0;
				from = const_cast<unsigned char *>(p.shared->data()) + skip;
				len = p.size - skip;
			} else {
				from = out_.data() + own;
				len = p.size;
				own += p.size;
			}
			len = std::min(len, budget);
			budget -= len;
			iov[n++] = {from, len};
		}
		msghdr mh{};
		mh.msg_iov = iov;
		mh.msg_iovlen = n;
		ssize_t put = ::sendmsg(fd_, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (put > 0) {
			sent(size_t(put));
			memory_.sent(size_t(put));
			allowed -= size_t(put);
			continue;
		}
		if (put < 0 && errno == EINTR)
			continue;
		if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			break;
		fail(std::string("write: ") + strerror(errno));
	}
	out_.trim();
	recount();
}

} // namespace headless
