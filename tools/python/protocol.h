// The client's side of the wire protocol without any I/O: fed the bytes
// that came, it hands out whole messages (events in order, the replies to
// the requests it numbered, or why the stream broke), and it numbers and
// checks the requests that go out.  It takes no lock and touches no socket,
// so an event loop, a blocking caller and a fuzzer drive it alike.  The
// cutting is the library's one reader (MsgReader), the encoding its
// msg_flatten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libmsg.h"
#include "reader.h"

class Protocol {
public:
	enum class Kind {
		none,   // no whole message at hand: feed more
		event,  // an event (type at most WEreplace)
		reply,  // the reply (or error reply) to a request still awaited
		broken, // the stream cannot be read any further: see broken()
	};

	// Why an outgoing message is refused before anything is sent.
	enum class Refusal {
		none,
		window,  // a window id outside 0 to 65535: ids travel in 16 bits
		toolong, // the text does not fit one message
		noevent, // a bounce of a message that is no event
	};

	Protocol() : awaited_(1 << 16, false) {}

	// --- what came ---

	void feed(const void *bytes, size_t n) { in_.feed(bytes, n); }

	// The next message.  *m describes it, its text pointing into the
	// reader with *len bytes before the first NUL; both stay valid until
	// the next call of next or feed.  A reply that answers no awaited
	// request (the late reply to an abandoned one, or one the peer made
	// up) is skipped.  A broken stream stays broken.
	Kind next(Msg *m, size_t *len);
	Broken broken() const { return in_.broken(); }
	size_t pending() const { return in_.pending(); }

	// --- what goes ---

	// Checks m and stamps it with the next number, which is then
	// awaited.  The caller flattens it (msg_size, msg_flatten).
	Refusal request(Msg *m);
	// Checks an event to send back; it keeps its number and is not
	// awaited.
	static Refusal bounce(const Msg &m);
	// Gives up waiting for the reply to number: when it comes, it is
	// skipped.
	void abandon(int number) { awaited_[size_t(number) & 0xFFFF] = false; }
	bool awaited(int number) const { return awaited_[size_t(number) & 0xFFFF]; }
	// The number the next request gets (its low 16 bits go on the wire).
	unsigned nextnumber() const { return id_; }

	// The longest text one message carries.
	static constexpr size_t maxtext = size_t(MAXMSGSIZE) - HEADERSIZE - 1;

private:
	static Refusal check(const Msg &m);

	MsgReader in_;
	unsigned id_ = 0;
	std::vector<bool> awaited_; // by the 16 bits a number has on the wire
	bool popfront_ = false;     // the message handed out last is still in the reader
};
