// The client's end of a connection: sends requests, waits for the reply that
// bears the request's number, and queues the events that come in between.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rpc_private.h"

namespace {

const char notconnected[] = "handle not connected";
const char lostconnection[] = "lost connection";
const char interrupted[] = "interrupted";
const char timedout[] = "timed out";
const char toolong[] = "message too long";

using Clock = std::chrono::steady_clock;

// The text of a failed wait, whose kind readsome or cutmessages recorded.
char *waitfailure(Handle *h) {
	switch (h->failure) {
	case RPC_EINTERRUPTED: return fail(h, RPC_EINTERRUPTED, interrupted);
	case RPC_ETIMEDOUT: return fail(h, RPC_ETIMEDOUT, timedout);
	case RPC_EPROTOCOL: return fail(h, RPC_EPROTOCOL, lostconnection);
	default: return fail(h, RPC_ELOST, lostconnection);
	}
}

// Bounds the waits of one operation by the handle's time-out, from now
// until the guard goes.
class BoundedWait {
public:
	explicit BoundedWait(Handle *h) : h_(h) {
		if (h->timeout_ms >= 0)
			h->deadline = Clock::now() + std::chrono::milliseconds(h->timeout_ms);
	}
	~BoundedWait() { h_->deadline.reset(); }
	BoundedWait(const BoundedWait &) = delete;
	BoundedWait &operator=(const BoundedWait &) = delete;

private:
	Handle *h_;
};

// Milliseconds left of the wait in progress (rounded up, so that no wait
// ends before its deadline), or -1 when it is unbounded.
int msleft(const Handle *h) {
	if (!h->deadline)
		return -1;
	auto left = std::chrono::ceil<std::chrono::milliseconds>(*h->deadline - Clock::now());
	return left.count() < 0 ? 0 : int(left.count());
}

bool hashook(const Handle *h) { return h->interruptedwith || h->interrupted; }

// Whether the hook gives up the wait.
bool giveup(Handle *h) {
	return h->interruptedwith ? h->interruptedwith(h->interruptctx) != 0
	                          : h->interrupted() != 0;
}

void disconnect(Handle *h) {
	if (h->fd >= 0)
		close(h->fd);
	h->fd = -1;
}

char *copytext(const char *s) {
	size_t len = strlen(s);
	char *copy = (char *)salloc(int(len + 1));
	memcpy(copy, s, len + 1);
	return copy;
}

bool texttoolong(const Msg *m) { return m->s && strlen(m->s) > size_t(MAXTEXT); }

// Flattens m into the room behind the pending input, which serves as
// scratch for output, and returns its size on the wire.
int flatten(Handle *h, Msg *m, char **out) {
	int size = msg_size(m);
	size_t avail;
	*out = h->in.room(size_t(size), &avail);
	msg_flatten(m, (unsigned char *)*out);
	return size;
}

enum class Sent {
	whole,
	failed,  // the write failed or was short
	nothing, // the deadline passed before a byte went out
	partly,  // the deadline passed with part of the message out
};

// One send of the flattened message; a send that no byte left before a
// signal came is tried again.  MSG_NOSIGNAL: a gone peer must not kill the
// process with SIGPIPE, it is an ordinary failed write.
Sent writeonce(Handle *h, const char *p, int size) {
	ssize_t k;
	do {
		k = send(h->fd, p, size_t(size), MSG_NOSIGNAL);
		if (k < 0 && errno == ENOTSOCK)
			k = write(h->fd, p, size_t(size));
	} while (k < 0 && errno == EINTR);
	return k == size ? Sent::whole : Sent::failed;
}

// The send of a wait with a deadline: an editor that takes nothing more
// must not hold the caller past it, so the message goes out in as many
// sends as the socket takes, each only once there is room.
Sent writebounded(Handle *h, const char *p, int size) {
	size_t done = 0;
	while (done < size_t(size)) {
		ssize_t k = send(h->fd, p + done, size_t(size) - done, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (k > 0) {
			done += size_t(k);
			continue;
		}
		if (k < 0 && errno == ENOTSOCK && done == 0)
			return writeonce(h, p, size);
		if (k < 0 && errno == EINTR)
			continue;
		if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
			return Sent::failed;
		int left = msleft(h);
		if (left == 0)
			return done == 0 ? Sent::nothing : Sent::partly;
		pollfd room{h->fd, POLLOUT, 0};
		if (poll(&room, 1, left) < 0 && errno != EINTR)
			return Sent::failed;
	}
	return Sent::whole;
}

Sent writeout(Handle *h, const char *p, int size) {
	return h->deadline ? writebounded(h, p, size) : writeonce(h, p, size);
}

void dropall(MsgSet *s) {
	for (int i = 0; i < Qmax; i++)
		if (s->inuse[i]) {
			free(s->msg[i].s);
			s->inuse[i] = false;
		}
	s->n = 0;
}

// Remembers the number of a request whose wait was given up, so that its
// reply, when it comes, does not take up a slot of the set for good.  The
// oldest of Qmax such numbers is forgotten first.
void abandon(Handle *h, int m) {
	h->abandoned[h->nextabandoned] = m & 0xFFFF;
	h->nextabandoned = (h->nextabandoned + 1) % Qmax;
}

// Forgets m; whether it was remembered.
bool wasabandoned(Handle *h, int m) {
	for (int &num : h->abandoned)
		if (num == (m & 0xFFFF)) {
			num = -1;
			return true;
		}
	return false;
}

void route(Handle *h, Msg msg) {
	if (unsigned(msg.t) <= WEreplace) {
		if (msgq_full(&h->event)) {
			fputs("rpc event queue overflow\n", stderr);
			free(msg.s);
		} else {
			msgq_push(&h->event, msg);
		}
	} else if (wasabandoned(h, msg.m)) {
		// The late answer to a request whose caller gave up waiting.
		free(msg.s);
	} else if (msgset_full(&h->reply)) {
		fputs("rpc reply set overflow\n", stderr);
		free(msg.s);
	} else {
		msgset_push(&h->reply, msg);
	}
}

int malformed(Handle *h, Broken why) {
	h->failure = RPC_EPROTOCOL;
	errno = broken_errno(why);
	perror("msg_init failed:  closing connection");
	disconnect(h);
	h->in.clear(); // the rest of a broken stream means nothing
	return -1;
}

} // namespace

char *fail(Handle *h, RpcFailure kind, const char *text) {
	h->failure = kind;
	return const_cast<char *>(text);
}

// --- event queue: a ring that holds Qmax - 1 events ---

void msgq_init(MsgQ *q) { q->read = q->write = 0; }

Bool msgq_full(MsgQ *q) { return (q->write + 1) % Qmax == q->read; }

Bool msgq_empty(MsgQ *q) { return q->read == q->write; }

Msg msgq_pop(MsgQ *q) {
	Msg m = q->msg[q->read];
	q->read = (q->read + 1) % Qmax;
	return m;
}

void msgq_push(MsgQ *q, Msg m) {
	q->msg[q->write] = m;
	q->write = (q->write + 1) % Qmax;
}

// --- reply set: Qmax unordered slots ---

void msgset_init(MsgSet *s) {
	for (Bool &used : s->inuse)
		used = false;
	s->n = 0;
}

void msgset_push(MsgSet *s, Msg m) {
	for (int i = 0; i < Qmax; i++)
		if (!s->inuse[i]) {
			s->msg[i] = m;
			s->inuse[i] = true;
			s->n++;
			return;
		}
}

// Numbers travel in 16 bits, so only those take part in the match.
Bool msgset_find(MsgSet *s, int m, Msg *msg) {
	if (s->n == 0)
		return false;
	for (int i = 0; i < Qmax; i++)
		if (s->inuse[i] && (s->msg[i].m & 0xFFFF) == (m & 0xFFFF)) {
			s->inuse[i] = false;
			s->n--;
			*msg = s->msg[i];
			return true;
		}
	return false;
}

Bool msgset_full(MsgSet *s) { return s->n == Qmax; }

// --- reading and cutting ---

int cutmessages(Handle *h, Overflow overflow) {
	MsgReader &in = h->in;
	Msg msg;
	int got;
	while ((got = in.peek(&msg)) == 1) {
		// Waiting for an event, the queue must not drop what the caller is
		// about to take: leave it in the buffer until the queue has room.
		if (overflow == Overflow::keep && unsigned(msg.t) <= WEreplace
		    && msgq_full(&h->event))
			break;
		in.pop();
		msg.s = copytext(msg.s);
		route(h, msg);
	}
	if (got < 0)
		return malformed(h, in.broken());
	// Make room for the whole of the next message before the next read.
	if (in.pending() > size_t(HSIZE))
		in.reserve(in.front_size());
	return 0;
}

namespace {

int lost(Handle *h) {
	h->failure = RPC_ELOST;
	return -1;
}

// Waits until the socket is readable or the wait's deadline passes: 0,
// TIMEDOUT, INTERRUPTED, or -1 when poll itself failed.  Input already
// there is taken even at the deadline (a time-out of 0 asks the socket
// once).  A signal without a hook goes on waiting: the deadline still
// bounds the wait.
int awaitinput(Handle *h) {
	for (;;) {
		pollfd p{h->fd, POLLIN, 0};
		int k = poll(&p, 1, msleft(h));
		if (k > 0)
			return 0;
		if (k < 0 && errno != EINTR)
			return lost(h);
		if (k < 0 && hashook(h) && giveup(h)) {
			h->failure = RPC_EINTERRUPTED;
			return INTERRUPTED;
		}
		if (k == 0 && msleft(h) == 0) {
			h->failure = RPC_ETIMEDOUT;
			return TIMEDOUT;
		}
	}
}

// One read on the socket into the input, without cutting.  0, -1 on
// failure, INTERRUPTED when the hook gave up the wait, TIMEDOUT when the
// deadline passed.
int readsome(Handle *h) {
	if (h->fd < 0)
		return lost(h);
	size_t room;
	char *p = h->in.room(1, &room);
	ssize_t k;
	for (;;) {
		if (h->deadline) {
			int ready = awaitinput(h);
			if (ready != 0)
				return ready;
		}
		k = read(h->fd, p, room);
		if (k >= 0 || errno != EINTR || !hashook(h))
			break;
		if (giveup(h)) {
			h->failure = RPC_EINTERRUPTED;
			return INTERRUPTED;
		}
	}
	if (k <= 0)
		return lost(h);
	h->in.commit(size_t(k));
	return 0;
}

bool successreply(unsigned t, int m, int want) {
	return t > WEreplace && t != WRerror && (unsigned(m) & 0xFFFF) == (unsigned(want) & 0xFFFF);
}

// Whether the front of the input is the whole successful reply to `want`.
bool wholereply(Handle *h, int want, Msg *front) {
	return h->in.peek(front) == 1 && successreply(unsigned(front->t), front->m, want);
}

// Whether the front of the input is the beginning of that reply: its type
// and number are among the first HSIZE bytes.
bool partialreply(Handle *h, int want) {
	if (h->in.pending() < size_t(HSIZE) || h->in.ready())
		return false;
	const unsigned char *p = (const unsigned char *)h->in.data();
	return successreply(unsigned(p[2]) << 8 | p[3], p[8] << 8 | p[9], want);
}

void place(Landing *land, const char *s, size_t len) {
	land->refused = land->take(land->arg, s, len) != 0;
}

} // namespace

int getbytes(Handle *h, Overflow overflow) {
	int got = readsome(h);
	return got != 0 ? got : cutmessages(h, overflow);
}

// --- requests ---

char *rpc(Handle *h, Msg *m, Landing *land) {
	h->failure = RPC_OK;
	if (h->fd < 0)
		return fail(h, RPC_ELOST, notconnected);
	if (texttoolong(m))
		return fail(h, RPC_ETOOLARGE, toolong);
	BoundedWait bounded(h);
	m->m = h->id;
	h->id = int(unsigned(h->id) + 1);
	// Numbers come round again after 65,536 requests: the reply to this one
	// must not be taken for that of an old request given up long ago.
	wasabandoned(h, m->m);
	char *out;
	int size = flatten(h, m, &out);
	switch (writeout(h, out, size)) {
	case Sent::whole: break;
	case Sent::failed:
		perror("rpc write");
		disconnect(h);
		break;
	case Sent::partly:
		// Part of a message went out: the stream cannot carry another.
		disconnect(h);
		return fail(h, RPC_ETIMEDOUT, timedout);
	case Sent::nothing: return fail(h, RPC_ETIMEDOUT, timedout);
	}
	int want = m->m;
	Msg reply;
	while (!msgset_find(&h->reply, want, &reply)) {
		// A text with a place of its own goes there straight from the input;
		// until its reply is whole, nothing cuts (and copies) it.
		if (land && wholereply(h, want, &reply)) {
			// The text ends at its first NUL, as it does for a reply cut
			// with others and copied; msg_init put one at the last byte.
			place(land, reply.s, strnlen(reply.s, h->in.front_size() - HEADERSIZE - 1));
			h->in.pop();
			reply.s = nullptr;
			break;
		}
		int got;
		if (land && partialreply(h, want))
			got = readsome(h);
		else
			got = h->in.ready() ? cutmessages(h, Overflow::drop)
			                    : getbytes(h, Overflow::drop);
		// A reply cut from the same read as a broken message still counts:
		// the editor did carry the request out.
		if (got < 0 && msgset_find(&h->reply, want, &reply))
			break;
		// Its reply may still come: it must not take a slot for good.
		if (got == INTERRUPTED || got == TIMEDOUT)
			abandon(h, want);
		if (got < 0)
			return waitfailure(h);
	}
	h->failure = RPC_OK;
	*m = reply;
	if (m->t == WRerror) {
		size_t len = strnlen(m->s, MAXERRMSG - 1);
		memcpy(h->err, m->s, len);
		h->err[len] = 0;
		free(m->s);
		m->s = nullptr;
		return fail(h, RPC_EREFUSED, h->err);
	}
	// A reply that came behind other messages was cut with them.
	if (land && m->s) {
		place(land, m->s, strlen(m->s));
		free(m->s);
		m->s = nullptr;
	}
	return nullptr;
}

char *simple(Handle *h, Mtype t, int w, Range r, const char *s, unsigned short flag) {
	Msg m;
	msg_fill(&m, t, w, r, flag, s);
	char *err = rpc(h, &m);
	if (err == nullptr)
		free(m.s);
	return err;
}

char *rpc_fill(Handle *h, Msg *msg, Mtype t, int w, Range r, unsigned short flag, const char *s) {
	msg_fill(msg, t, w, r, flag, s);
	return rpc(h, msg);
}

// --- the handle ---

Handle *rpc_init(int fd) {
	// Placement new: allocation failure ends the process here as in salloc,
	// never an exception across the C interface.
	Handle *h = new (salloc(sizeof(Handle))) Handle;
	h->fd = fd;
	h->err[0] = 0;
	h->id = 0;
	msgq_init(&h->event);
	msgset_init(&h->reply);
	h->interrupted = nullptr;
	h->interruptedwith = nullptr;
	h->interruptctx = nullptr;
	for (int &num : h->abandoned)
		num = -1;
	h->nextabandoned = 0;
	h->failure = RPC_OK;
	h->timeout_ms = -1;
	return h;
}

int rpc_fileno(Handle *h) { return h->fd; }

Bool rpc_isconnected(Handle *h) { return h->fd >= 0; }

void rpc_setinterrupt(Handle *h, rpc_interrupt_fn fn) {
	h->interrupted = fn;
	h->interruptedwith = nullptr;
	h->interruptctx = nullptr;
}

void rpc_setinterruptwith(Handle *h, rpc_interruptwith_fn fn, void *ctx) {
	h->interrupted = nullptr;
	h->interruptedwith = fn;
	h->interruptctx = fn ? ctx : nullptr;
}

void rpc_settimeout(Handle *h, int ms) { h->timeout_ms = ms < 0 ? -1 : ms; }

RpcFailure rpc_failure(Handle *h) { return h->failure; }

void rpc_freehandle(Handle *h) {
	if (h == nullptr)
		return;
	disconnect(h);
	while (!msgq_empty(&h->event))
		free(msgq_pop(&h->event).s);
	dropall(&h->reply);
	h->~Handle();
	free(h);
}

// Events that the queue had no room for wait whole in the buffer, and
// rpc_event takes them without a read: they count as queued here, or a
// caller that waits on the socket first would wait for them in vain.
Bool rpc_wouldblock(Handle *h) { return msgq_empty(&h->event) && !h->in.ready(); }

namespace {

// One read of what the socket holds now, without waiting: 1 when bytes
// came, 0 when there were none, -1 at end of file or on an error.
int readnow(Handle *h) {
	size_t room;
	char *p = h->in.room(1, &room);
	ssize_t k;
	do
		k = recv(h->fd, p, room, MSG_DONTWAIT);
	while (k < 0 && errno == EINTR);
	if (k < 0 && errno == ENOTSOCK) {
		pollfd ready{h->fd, POLLIN, 0};
		if (poll(&ready, 1, 0) != 1)
			return 0;
		k = read(h->fd, p, room);
	}
	if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
		return 0;
	if (k <= 0)
		return -1;
	h->in.commit(size_t(k));
	return 1;
}

} // namespace

int rpc_eventnow(Handle *h, Msg *m) {
	h->failure = RPC_OK;
	for (;;) {
		if (!msgq_empty(&h->event)) {
			h->failure = RPC_OK;
			*m = msgq_pop(&h->event);
			return 0;
		}
		// Each cut takes at least one message, or stops at an event
		// while the queue is full, which it is not here.
		if (h->in.ready()) {
			if (cutmessages(h, Overflow::keep) < 0 && msgq_empty(&h->event))
				return -1;
			continue;
		}
		if (h->fd < 0) {
			// Disconnected by a malformed message, that stays the reason.
			if (h->failure != RPC_EPROTOCOL)
				h->failure = RPC_ELOST;
			return -1;
		}
		int got = readnow(h);
		if (got < 0)
			return lost(h);
		if (got == 0)
			return 1;
		if (cutmessages(h, Overflow::keep) < 0 && msgq_empty(&h->event))
			return -1;
	}
}

int rpc_event(Handle *h, Msg *m) {
	h->failure = RPC_OK;
	BoundedWait bounded(h);
	while (msgq_empty(&h->event)) {
		// A whole message already in the buffer never waits behind a read.
		int got = h->in.ready() ? cutmessages(h, Overflow::keep)
		                        : getbytes(h, Overflow::keep);
		if (got < 0 && msgq_empty(&h->event))
			return -1;
	}
	h->failure = RPC_OK;
	*m = msgq_pop(&h->event);
	return 0;
}

int rpc_bounce(Handle *h, Msg *m) {
	h->failure = RPC_OK;
	if (unsigned(m->t) > WEfencepost) {
		fputs("can only bounce events\n", stderr);
		h->failure = RPC_EMISUSE;
		return -1;
	}
	// Refused like a request whose text or window the wire cannot carry:
	// an id of 65537 would reach window 1.
	const char *refusal = texttoolong(m)              ? "message too long"
	                      : m->w < 0 || m->w > 0xFFFF ? "window id out of range"
	                                                  : nullptr;
	if (refusal) {
		h->failure = texttoolong(m) ? RPC_ETOOLARGE : RPC_EOUTOFRANGE;
		free(m->s);
		m->s = nullptr;
		fprintf(stderr, "rpc bounce: %s\n", refusal);
		return -1;
	}
	char *out;
	int size = flatten(h, m, &out);
	free(m->s);
	m->s = nullptr;
	if (writeout(h, out, size) != Sent::whole) {
		perror("rpc write");
		disconnect(h);
		h->failure = RPC_ELOST;
		return -1;
	}
	return 0;
}
