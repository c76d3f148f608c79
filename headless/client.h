// One connected client: its socket, the bytes it has sent that do not yet
// make a whole message, and the bytes waiting to be sent to it.  All I/O is
// non-blocking; the poll loop decides when to read and write.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "buffer.h"
#include "client_id.h"
#include "libmsg.h"
#include "prepared_replace.h"
#include "reader.h"
#include "text.h"

namespace headless {

// Output waiting for a client when a further message is due: past this the
// client is disconnected (it is not reading).  One more message of up to
// MAXMSGSIZE may be queued on top, so a slow reader can always take one
// reply of the largest size.
constexpr size_t OUTPUT_LIMIT = size_t(MAXMSGSIZE);

// Input waiting to be cut and output waiting to be sent, for all clients
// together, by default (see Memory).
constexpr size_t OUTPUT_TOTAL = size_t(512) << 20;
static_assert(OUTPUT_TOTAL >= OUTPUT_LIMIT + size_t(MAXMSGSIZE));

// A client whose output or unfinished input has not moved for this long is
// stalled: over the total, stalled clients are the ones shed.
constexpr auto STALL_AFTER = std::chrono::milliseconds(500);
// A large replace whose message has had nothing arrive for this long is no
// longer prepared (see Client::drop_idle_preparation).
constexpr auto PREPARED_IDLE = std::chrono::milliseconds(100);

// Bytes handed to the kernel for all clients in one turn of the loop: one
// event for many watchers goes out over several turns, so that copying it
// into every watcher's socket, or a large reply into the socket of a client
// that reads as fast as it is written, does not hold the other clients up
// (a few milliseconds of copying a turn at most; one send is cut to what is
// left of it, as the kernel would otherwise copy on as long as the peer
// keeps reading).
constexpr size_t SEND_PER_TURN = size_t(4) << 20;

// Replies and reads up to this size are never held back for the total, so a
// request that is not a large one is served at once however full it is.
constexpr size_t SMALL = 64 << 10;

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

// A read reply of more characters than this is encoded in slices of this
// many as the client's socket drains, instead of all in the turn that
// handles it; at most ENCODE_PER_TURN characters are encoded for all
// clients in one turn, and COUNT_PER_TURN counted (the reply's length goes
// in its header, so the range is counted before a byte of it is written).
constexpr size_t READ_SLICE = size_t(256) << 10;
// A slice is encoded while less than READ_AHEAD bytes of the client's
// output wait, so a sliced reply holds at most SLICED_READ_HOLDS bytes of
// output at any time: what the total counts for it.
constexpr size_t READ_AHEAD = size_t(1) << 20;
constexpr size_t SLICED_READ_HOLDS = READ_AHEAD + size_t(UTFmax) * READ_SLICE + HEADERSIZE + 1;
constexpr size_t ENCODE_PER_TURN = size_t(256) << 10;
// Memory mapped and written a turn, for all clients, preparing the large
// replaces on their way in (see PreparedReplace): about what a turn's read
// of one chunk of ASCII text makes.
constexpr size_t PREPARE_PER_TURN = 3 * READ_CHUNK;
constexpr size_t COUNT_PER_TURN = size_t(8) << 20;

class Client;
using Clock = std::chrono::steady_clock;

// The editor's one memory bound: the input its clients have sent that does
// not yet make a whole message handled, and the output waiting for them
// (an event shared by several watchers counted once), together.  When an
// addition would pass the cap, stalled clients are shed: first those whose
// output has not moved for the longest time (STALL_AFTER at least, with no
// room in their socket), then those with the largest unfinished message
// that has made no progress (nothing arrived in STALL_AFTER, nothing
// waiting in the socket).  A client that reads or sends is never shed for
// the total.
class Memory {
public:
	explicit Memory(size_t cap) : cap_(cap) {}
	Memory(const Memory &) = delete;
	Memory &operator=(const Memory &) = delete;

	size_t cap() const { return cap_; }
	// Blocks still being given back to the system count too.
	size_t total() const { return counted_ + shared_ + releasing(); }
	size_t output() const { return output_ + shared_; }
	bool over() const { return total() > cap_; }

	// A new turn of the loop: its clock is read, its budgets renewed.
	void tick() {
		now_ = Clock::now();
		sent_ = 0;
		encoded_ = counted_chars_ = 0;
		prepared_ = 0;
		large_ = Large::closed;
	}
	Clock::time_point now() const { return now_; }

	// Sending stops for the turn once SEND_PER_TURN bytes have gone, but
	// for a small send to each client.
	size_t left_to_send() const { return sent_ < SEND_PER_TURN ? SEND_PER_TURN - sent_ : 0; }
	void sent(size_t n) { sent_ += n; }
	// The same for encoding and counting the characters of sliced reads.
	size_t left_to_encode() const {
		return encoded_ < ENCODE_PER_TURN ? ENCODE_PER_TURN - encoded_ : 0;
	}
	size_t left_to_count() const {
		return counted_chars_ < COUNT_PER_TURN ? COUNT_PER_TURN - counted_chars_ : 0;
	}
	void encoded(size_t chars) { encoded_ += chars; }
	void counted(size_t chars) { counted_chars_ += chars; }
	// Preparing large replaces as they arrive maps at most PREPARE_PER_TURN
	// bytes of memory a turn for all clients, and only while the total is
	// below half the cap: it only saves time, and gives way to what
	// clients need when memory is short, so that a client shed for the
	// total does not leave much to give back.
	size_t room_to_prepare() const { return total() < cap_ / 2 ? cap_ / 2 - total() : 0; }
	size_t left_to_prepare() const {
		return std::min(room_to_prepare(),
		                prepared_ < PREPARE_PER_TURN ? PREPARE_PER_TURN - prepared_ : 0);
	}
	void prepared(size_t n) { prepared_ += n; }
	// One request with a large reply or event is handled per turn, after
	// every client has been served once, so that a request of another
	// client waits for one of them at most.
	enum class Large { closed, open, taken };
	Large large() const { return large_; }
	void open_large() { large_ = Large::open; }
	void take_large() { large_ = Large::taken; }

	// Sheds stalled clients until `need` more bytes fit under the cap;
	// whether they do.
	bool make_room(size_t need);

	// Whether c holds the largest unfinished message of all clients (it
	// may always read on, so that some message always completes).
	bool largest_unfinished(const Client &c) const;

	// The message m encoded once for several outputs and counted once,
	// its text written straight into the payload: write(char *text) is
	// given room for `most` bytes and a NUL and returns the text's length.
	// Stalled clients are shed first if it would not fit.  Null if the
	// text is too long for a message.
	template <class Write>
	SharedPayload share_written(const Msg &m, size_t most, Write write) {
		std::shared_ptr<Payload> p = begin_shared(most);
		size_t len = write(reinterpret_cast<char *>(p->data()) + HEADERSIZE);
		return end_shared(m, std::move(p), len);
	}

	// A payload for a message of at most `most` bytes of text, counted
	// from now on, sheds nobody: for one written over several turns while
	// the total has room.  end_shared heads it once its text is in (null if
	// that is too long for a message).
	std::shared_ptr<Payload> open_shared(size_t most);
	SharedPayload end_shared(const Msg &m, std::shared_ptr<Payload> p, size_t len);

private:
	friend class Client;
	void enroll(Client *c) { clients_.push_back(c); }
	void leave(Client *c);
	Client *stalled_victim() const;
	std::shared_ptr<Payload> begin_shared(size_t most);

	size_t cap_;
	size_t counted_ = 0; // clients' own input and output bytes
	size_t output_ = 0;  // the output part of counted_
	size_t shared_ = 0;  // bytes of shared payloads alive
	Clock::time_point now_ = Clock::now();
	size_t sent_ = 0;
	size_t encoded_ = 0, counted_chars_ = 0;
	size_t prepared_ = 0;
	Large large_ = Large::closed;
	std::vector<Client *> clients_;
};

class Client {
public:
	Client(ClientId id, int fd, Memory &memory, bool trace = false);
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

	// One non-blocking read of at most `most` bytes; false at end of file
	// or on an error.
	bool read_some(size_t most = READ_CHUNK);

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

	// Queues the reply to a read of the characters p0 up to p1 of text,
	// encoded in slices as the socket drains when it is long (READ_SLICE).
	// Until it is all queued the client's further requests wait, and any
	// other output for it first finishes the reply at once; so does
	// finish_read, which the editor calls before the text changes, so that
	// the reply is the text as it was when the request was handled.  False,
	// with nothing queued, if the client has failed.
	bool send_read(const Msg &reply, const Text &text, size_t p0, size_t p1);
	// Whether a reply still being encoded reads `text`.
	bool reading(const Text &text) const { return read_.text == &text; }
	void finish_read();

	// Queues a message already encoded for several clients.
	void send_shared(const SharedPayload &p);

	// Writes what it can without blocking; fails the client on an error.
	void flush();

	// Disconnects the client for the total, releasing what it holds at once
	// (its input too, unless a message of it is being handled).
	void shed(std::string why);
	// Set while a message of the client's is being handled: its input then
	// holds the message and must stay.
	void handling(bool on) { handling_ = on; }

	// Whether the loop's last poll saw the peer close its end, so that
	// work is not handed to a client that has gone.
	bool hung_up() const { return hung_up_; }
	void saw_hang_up() { hung_up_ = true; }

	bool wants_write() const { return queued_ > 0 || read_.text; }
	size_t output_waiting() const { return queued_; }
	// Over the total, a client is held back as soon as it has a little
	// output waiting, so that clients that do not read cannot add much
	// before they are shed.
	bool paused() const {
		return read_.text || queued_ > PAUSE_INPUT || (queued_ > SMALL && memory_.over());
	}

	// The header of the message at the front, once it is in (its text
	// null), and as much of the text as has arrived.
	bool front_header(Msg *m) const { return in_.peek_header(m); }
	std::string_view front_text_arrived() const;

	// A large replace at the front being prepared as it arrives: it goes
	// with its message (pop_message), or when the client is shed.
	PreparedReplace *prepared() { return prepared_.get(); }
	void prepare(std::unique_ptr<PreparedReplace> p);
	// Takes the preparation further by at most `budget` bytes of memory
	// (see PreparedReplace::feed); the bytes it took.
	size_t feed_prepared(size_t budget);
	std::unique_ptr<PreparedReplace> take_prepared();
	// Drops the preparation of a message that has had nothing arrive for
	// PREPARED_IDLE: a sender that stops halfway may never finish, and
	// what was prepared goes back a step at a time while memory is not yet
	// short, not all at once when the client is shed.  Should the rest
	// come after all, preparing starts again.
	void drop_idle_preparation();

	// Bytes received that do not yet make a whole message, and whether the
	// message at the front is whole.
	size_t input_waiting() const { return in_.pending(); }
	// The most bytes of text the message at the front can hold, from its
	// header (its text may end earlier, at a NUL).
	size_t front_text_size() const {
		size_t n = in_.front_size();
		return n > HEADERSIZE ? n - HEADERSIZE - 1 : 0;
	}
	bool message_whole() const { return in_.ready(); }

	// Whether the output has waited without moving, or an unfinished
	// message has had nothing arrive, for STALL_AFTER.
	bool output_stalled(Clock::time_point now) const;
	bool input_stalled(Clock::time_point now) const;
	Clock::time_point output_moved() const { return out_moved_; }

private:
	bool room_for_more(size_t n);
	char *begin_written(size_t most);
	bool end_written(const Msg &m, size_t len);
	// Records k more bytes of the client's own in the output.
	void queued_own(size_t k);
	void queued(size_t k);
	// Takes `put` bytes sent off the front of the output.
	void sent(size_t put);
	// Brings the client's share of the total up to date.
	void recount();
	// Takes the pending read reply on by at most `chars` characters
	// counted or encoded (both, once the count is done).
	void advance_read(size_t chars, size_t count_chars);
	void top_up_read();
	// Prints a queued message for --trace, decoded from its wire bytes.
	void trace_sent(const unsigned char *bytes);

	// The output in order: runs of the client's own bytes, which lie in
	// out_ one after another, and shared payloads.
	struct Piece {
		SharedPayload shared; // null: `size` bytes of out_
		size_t size;
	};

	// A read reply being encoded: its header (written once the length of
	// its text is known), the range, how far it is counted and encoded.
	struct SlicedRead {
		const Text *text = nullptr; // null: none
		Msg reply{};
		size_t p0 = 0, p1 = 0;
		size_t counted_to = 0, bytes = 0;
		size_t encoded_to = 0; // valid once counted_to == p1
	};

	ClientId id_;
	int fd_;
	Memory &memory_;
	bool trace_;
	MsgReader in_;
	Buffer out_;
	std::deque<Piece> pieces_;
	SlicedRead read_;
	std::unique_ptr<PreparedReplace> prepared_;
	size_t queued_ = 0;      // all bytes waiting, shared ones included
	size_t front_sent_ = 0;  // of the front piece, when it is shared
	size_t counted_in_ = 0;  // what the total holds of in_ and prepared_
	size_t counted_out_ = 0; // and of out_
	Clock::time_point out_moved_, in_moved_;
	bool failed_ = false;
	bool hung_up_ = false;
	bool handling_ = false;
	std::string why_;
};

} // namespace headless
