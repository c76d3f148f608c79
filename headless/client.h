// One connected client: its socket, the bytes it has sent that do not yet
// make a whole message, and the bytes waiting to be sent to it.  All I/O is
// non-blocking; the poll loop decides when to read and write.
#pragma once

#include <cstddef>
#include <string>

#include "buffer.h"
#include "client_id.h"
#include "libmsg.h"
#include "reader.h"

namespace headless {

// Output waiting for a client when a further message is due: past this the
// client is disconnected (it is not reading).  One more message of up to
// MAXMSGSIZE may be queued on top, so a slow reader can always take one
// reply of the largest size.
constexpr size_t OUTPUT_LIMIT = size_t(MAXMSGSIZE);

// Output waiting for all clients together, by default: past this the client
// with the most of it is disconnected, and so on until the rest fits.  One
// client at its own limit with one more message of the largest size fits.
constexpr size_t OUTPUT_TOTAL = size_t(512) << 20;
static_assert(OUTPUT_TOTAL >= OUTPUT_LIMIT + size_t(MAXMSGSIZE));

// While this much output waits, the client's further requests stay unread,
// so a client that sends requests without reading replies is held back
// instead of filling the editor's memory.
constexpr size_t PAUSE_INPUT = 1 << 20;

// Most bytes taken from one client per read, so one busy client does not
// starve the others.
constexpr size_t READ_CHUNK = 1 << 20;

// Input storage larger than this is released once a client's input is all
// handled, so that one big request does not hold memory for good.  Room
// for a read plus a partial message stays, so steady traffic does not
// reallocate.
constexpr size_t KEEP_INPUT = 2 * READ_CHUNK;

// Output is gathered and sent once a turn of the poll loop (so a turn's
// replies and events go out in one system call), or as soon as this much
// waits, so that a busy turn does not pile up memory.
constexpr size_t FLUSH_AT = 64 << 10;

class Client {
public:
	Client(ClientId id, int fd) : id_(id), fd_(fd) {}
	~Client();
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;

	ClientId id() const { return id_; }
	int fd() const { return fd_; }

	// Disconnecting is deferred to the poll loop; why says what happened.
	void fail(std::string why);
	bool failed() const { return failed_; }
	// True when the bytes waiting to be cut break the stream: the next
	// next_message() fails the client.
	bool input_broken() const { return in_.broken() != Broken::none; }
	const std::string &why() const { return why_; }

	// One non-blocking read; false at end of file or on an error.
	bool read_some();

	// The next whole message received: 1 with *m pointing into the input
	// (valid until pop_message), 0 if none is complete yet, -1 (after fail)
	// if the bytes are not a message or announce more than MAXMSGSIZE.
	int next_message(Msg *m);
	void pop_message();

	// Queues a message for sending; fails the client if too much waits.
	// The poll loop sends it at the end of the turn, or send does once
	// FLUSH_AT bytes wait.
	void send(Msg &m);

	// Queues a message whose text is written straight into the output:
	// write(char *text) is given room for `most` bytes and a NUL and
	// returns the text's length.  m.s is not used.  False, with nothing
	// queued, if the text would not fit a message (or the client failed).
	template <class Write>
	bool send_written(Msg &m, size_t most, Write write) {
		char *text = begin_written(most);
		return text && end_written(m, write(text));
	}

	// Writes what it can without blocking; fails the client on an error.
	void flush();

	// Whether the loop's last poll saw the peer close its end, so that
	// work is not handed to a client that has gone.
	bool hung_up() const { return hung_up_; }
	void saw_hang_up() { hung_up_ = true; }

	bool wants_write() const { return !out_.empty(); }
	size_t output_waiting() const { return out_.size(); }
	bool paused() const { return out_.size() > PAUSE_INPUT; }

private:
	bool room_for_more();
	char *begin_written(size_t most);
	bool end_written(const Msg &m, size_t len);

	ClientId id_;
	int fd_;
	MsgReader in_;
	Buffer out_;
	bool failed_ = false;
	bool hung_up_ = false;
	std::string why_;
};

} // namespace headless
