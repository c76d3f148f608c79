// The Handle record and the request/reply core behind it.  Private to the
// library; tests and fuzzers include it to reach the pieces directly.
#pragma once

#include <chrono>
#include <optional>

#include "libmsg.h"
#include "reader.h"

constexpr int Qmax = 20; // slots in the event queue and reply set

// Ring of Qmax slots holding at most Qmax - 1 events, oldest first.
struct MsgQ {
	Msg msg[Qmax];
	int read;
	int write;
};

// Qmax unordered reply slots.
struct MsgSet {
	Msg msg[Qmax];
	Bool inuse[Qmax];
	int n;
};

struct Handle {
	int fd;              // -1 once disconnected
	char err[MAXERRMSG]; // text of the last WRerror reply
	int id;              // number of the next request
	MsgReader in;        // pending input; the room behind it is scratch for output
	MsgQ event;
	MsgSet reply;
	// Asked when a read is interrupted: one of the two kinds, or neither.
	rpc_interrupt_fn interrupted;
	rpc_interruptwith_fn interruptedwith;
	void *interruptctx;
	int abandoned[Qmax]; // numbers of given-up requests, or -1
	int nextabandoned;   // slot the next one goes into
	RpcFailure failure;  // kind of the last operation's failure
	int timeout_ms;      // bound of each wait, < 0: none
	// The end of the wait in progress, while waiting is bounded.
	std::optional<std::chrono::steady_clock::time_point> deadline;
};

void msgq_init(MsgQ *q);
Bool msgq_full(MsgQ *q);
Bool msgq_empty(MsgQ *q);
Msg msgq_pop(MsgQ *q);
void msgq_push(MsgQ *q, Msg m);

void msgset_init(MsgSet *s);
void msgset_push(MsgSet *s, Msg m);
Bool msgset_find(MsgSet *s, int m, Msg *msg);
Bool msgset_full(MsgSet *s);

// How cutmessages treats events that the queue cannot hold.
enum class Overflow {
	drop, // a request waits: drop them (with a message) so its reply is found
	keep, // an event is awaited: leave them in the buffer for later
};

// Takes the whole messages among the pending input, routes them to the
// queue or the set, and keeps the rest.  No I/O.  Returns 0, or
// -1 after disconnecting the handle on a malformed message.
int cutmessages(Handle *h, Overflow overflow);

// One read on the socket followed by cutmessages.  0, or a negative
// result on failure, with h->failure saying which kind: -1 for a lost
// connection or a malformed message, INTERRUPTED when the interrupt hook
// gave up, TIMEDOUT when the wait's deadline passed.
constexpr int INTERRUPTED = -2;
constexpr int TIMEDOUT = -3;
int getbytes(Handle *h, Overflow overflow = Overflow::drop);

// Who takes a request's reply text where it lies: take(arg, text, len) is
// handed the text in the input (valid during the call only) and returns 0,
// or nonzero to refuse it (refused is then set).  A reply found whole at
// the front of the input is never copied into a heap block first.
struct Landing {
	int (*take)(void *arg, const char *text, size_t len);
	void *arg;
	bool refused;
};

// With land, a successful reply's text goes to it and m->s is null;
// without, m->s is the reply's text in a heap block.
// Records the kind of a failure and returns its text, one of the library's
// own.  The texts are read-only, but the C interface hands them out as
// char * (the requests' return type): this is the one place that drops the
// const, and a caller that writes into a text faults at once instead of
// changing the next failure's words.
char *fail(Handle *h, RpcFailure kind, const char *text);

char *rpc(Handle *h, Msg *m, Landing *land = nullptr);
char *simple(Handle *h, Mtype t, int w, Range r, const char *s, unsigned short flag);
