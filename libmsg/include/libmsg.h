/*
 * libmsg: the message library shared by the Quib editor and its clients.
 * Plain C (C99 or later) and C++.
 *
 * Read it top to bottom; a client needs the first half only:
 *
 *   1. limits and types;
 *   2. a client's connection: client_connect (with options, in two steps,
 *      and why it failed), rpc_init, the interrupt hooks and the time-out,
 *      rpc_failure, the requests (rpc_list, rpc_read, rpc_length, ...),
 *      events (rpc_attach, rpc_event, rpc_bounce) and rpc_freehandle;
 *   3. ranges and memory helpers;
 *   4. the wire level: the message record's byte form and the msg_
 *      routines, for those who speak the protocol themselves;
 *   5. the editor's side of the rendezvous.
 *
 * Ownership, for the whole library:
 *   - a text the library hands out (an event's text, the reply text of
 *     rpc_list, rpc_getname and rpc_gettools) is a heap block that the
 *     receiver releases with free();
 *   - a text passed into a request stays the caller's: the library only
 *     reads it (hence const char *) and keeps no pointer to it;
 *   - rpc_bounce takes over the text of the event it sends, and releases it
 *     (unless it refuses a message that is no event: see there);
 *   - error texts returned by requests belong to the library: never free
 *     them.
 *
 * A minimal client:
 *
 *   Handle *h = rpc_init(client_connect());   (check for -1 first)
 *   char *list;
 *   if (rpc_list(h, &list) == NULL) { fputs(list, stdout); free(list); }
 *   rpc_freehandle(h);
 */
#ifndef LIBMSG_H
#define LIBMSG_H

/* ===== Version ===== */

/* LIBMSG_VERSION_MAJOR, LIBMSG_VERSION_MINOR and LIBMSG_VERSION_PATCH: the
 * version of the library this header belongs to, as integers (for #if), the
 * same as pkg-config's and the CMake package's.  A new major version may
 * change the ABI. */
#include "libmsg_version.h"

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define LIBMSG_API __attribute__((visibility("default")))
#else
#define LIBMSG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ===== 1. Limits and types ===== */

/* The library's limits and the wire format's constants, in one enumeration
 * so that they combine in arithmetic without a cast (C++ warns about
 * arithmetic between different enumerations). */
enum {
	/* --- limits a client works with --- */

	/* Most UTF-8 bytes one text position takes: rpc_read's buffer needs
	 * UTFmax bytes per position of its range, plus the NUL. */
	UTFmax = 3,
	/* Size of a handle's error text, NUL included: an editor's error text
	 * longer than MAXERRMSG - 1 bytes is cut to that. */
	MAXERRMSG = 1024,
	/* Largest message either side accepts, header and text included: room
	 * for reading 64 Mi positions of 3 bytes each (plus the header) while
	 * the buffer size stays well inside a signed 32-bit count.  A request
	 * that would be larger fails with "message too long" and nothing is
	 * sent; a larger announcement coming in is a malformed message. */
	MAXMSGSIZE = 192 * 1024 * 1024 + 64,
	/* Seconds client_connect waits for the editor to connect back. */
	CONNECT_TIMEOUT = 10,

	/* --- the wire level (section 4): a message is a HEADERSIZE-byte
	 * big-endian header, COOKIE (2 bytes), t (2), total length (4), m (2),
	 * w (2), r.p0 (4), r.p1 (4), flag (2); then the text and its NUL.  t, m
	 * and w travel as their low 16 bits. --- */

	/* Fixed part of a message on the wire. */
	HEADERSIZE = 22,
	/* Magic number opening every message. */
	COOKIE = 0xFEED,
	/* Bytes a reader gathers before it reads a message's length. */
	HSIZE = 12,
	/* Longest text one message carries (its NUL not counted): a text
	 * parameter longer than this fails with "message too long", and no
	 * reply text is longer. */
	MAXTEXT = MAXMSGSIZE - HEADERSIZE - 1
};

/* Boolean with false 0 and true 1.  C++ (and C23) have the keywords already;
 * there Bool is a plain 32-bit integer, which has the same size, alignment
 * and calling convention as the C enumeration. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ > 201710L) \
	|| defined(__bool_true_false_are_defined)
typedef unsigned int Bool;
#else
typedef enum Bool { false = 0, true = 1 } Bool;
#endif

/* Message types.  A client meets the events: WEexec, WEgoto, WEdestroy and
 * WEreplace are distinct bits, OR-ed into the mask of rpc_attach, and an
 * event's t is one of them.  The WM (request) and WR (reply) values are the
 * wire level: every reply is its request plus one, WRerror is the error
 * reply.  A record may hold any 32-bit value here (a peer can send any
 * type), so C++ gets the enumeration's C size as a fixed underlying type,
 * under which every such value is valid. */
#ifdef __cplusplus
typedef enum Mtype : uint32_t {
#else
typedef enum Mtype {
#endif
	WEexec = 1,      /* a command was executed in the window */
	WEgoto = 2,      /* a text was looked up in the window */
	WEdestroy = 4,   /* the window was closed */
	WEreplace = 8,   /* text of the window was replaced */
	WEfencepost = 9, /* every event is below this */
	WRerror = 10,
	WMlist = 11,
	WRlist = 12,
	WMnew = 13,
	WRnew = 14,
	WMattach = 15,
	WRattach = 16,
	WMsetname = 17,
	WRsetname = 18,
	WMgetname = 19,
	WRgetname = 20,
	WMsettools = 21,
	WRsettools = 22,
	WMgettools = 23,
	WRgettools = 24,
	WMread = 25,
	WRread = 26,
	WMreplace = 27,
	WRreplace = 28,
	WMexec = 29,
	WRexec = 30,
	WMgoto = 31,
	WRgoto = 32,
	WMfencepost = 33 /* one past the last request or reply */
} Mtype;

typedef int32_t Id; /* window identifier; travels in 16 bits */

/* Text positions p0 up to, not including, p1. */
typedef struct Range {
	uint32_t p0;
	uint32_t p1;
} Range;

/* One message.  A client sees it as an event from rpc_event: t the event's
 * type, w its window, r its range, s its text (the client's to free). */
typedef struct Msg {
	Mtype t;
	int32_t m; /* message number, stamped by the handle */
	Id w;
	Range r;
	unsigned short flag;
	char *s; /* NUL-terminated text, or null (sent as "") */
} Msg;

/* One connection; opaque to clients. */
typedef struct Handle Handle;

/* ===== 2. A client's connection ===== */

/* Finds the editor's FIFO ($QUIBFIFO, else $TMPDIR/quib<login><$DISPLAY>,
 * TMPDIR defaulting to /tmp), listens on a socket in a private directory,
 * writes the socket's path into the FIFO and waits at most CONNECT_TIMEOUT
 * seconds for the editor to connect back.  Only a FIFO and a peer of the same
 * user are accepted.  Returns the connected socket, or -1, with a message on
 * standard error except when no FIFO exists at the path or no socket can be
 * made; nothing is left behind in the file system either way.  A relative
 * TMPDIR is taken from the working directory; a private directory that is
 * renamed or replaced meanwhile ends the wait at once.  On failure
 * client_connect_failure and client_connect_reason say why. */
LIBMSG_API int client_connect(void);

/* What a rendezvous may be told instead of the defaults. */
typedef struct ConnectOptions {
	const char *fifo; /* the editor's FIFO; null: $QUIBFIFO, else the usual path */
	int timeout_ms;   /* how long to wait for the editor to connect back;
	                   * < 0: CONNECT_TIMEOUT seconds */
	/* Asked when a wait is interrupted by a signal (EINTR): nonzero gives
	 * up (CONNECT_EINTERRUPTED); null: go on waiting. */
	int (*interrupt)(void *ctx);
	void *ctx; /* handed to interrupt */
} ConnectOptions;

/* client_connect with options; opt may be null: as client_connect().  The
 * FIFO given is checked as client_connect checks the one it finds (a FIFO
 * of this user, an editor holding its read end). */
LIBMSG_API int client_connectwith(const ConnectOptions *opt);

/* Why the calling thread's last rendezvous failed. */
typedef enum ConnectFailure {
	CONNECT_OK = 0,
	CONNECT_ENOFIFO = 1,      /* no editor's FIFO at the path */
	CONNECT_ENODISPLAY = 2,   /* neither $QUIBFIFO nor $DISPLAY is set */
	CONNECT_ENOTOURS = 3,     /* the path is no FIFO owned by this user */
	CONNECT_ENOEDITOR = 4,    /* no editor holds the FIFO's read end */
	CONNECT_ETIMEDOUT = 5,    /* the editor did not connect back in time */
	CONNECT_EINTERRUPTED = 6, /* the interrupt hook gave up */
	CONNECT_ETAMPERED = 7,    /* the private directory was renamed or replaced
	                           * while waiting */
	CONNECT_ESYSTEM = 8       /* a system call failed (socket, bind, write to the
	                           * FIFO, ...); the reason text says which and why */
} ConnectFailure;

/* The kind and the words (for example "no editor's FIFO at /tmp/quibx:0") of
 * the calling thread's last failed rendezvous: thread-local, so threads may
 * connect at once.  The words stay valid until the same thread's next
 * rendezvous.  CONNECT_OK and "" after a success (and before any
 * rendezvous).  The lines the rendezvous prints on standard error stay as
 * they are. */
LIBMSG_API ConnectFailure client_connect_failure(void);
LIBMSG_API const char *client_connect_reason(void);

/* The rendezvous in two steps, for an event loop.
 *
 * client_connect_start does everything client_connect does before its wait
 * (finds and checks the FIFO, makes the private directory, listens, writes
 * the socket's name into the FIFO) and returns the pending rendezvous, with
 * the listening descriptor in *listenfd (out; non-blocking; the rendezvous
 * owns it: never close it yourself).  Null on failure, with the reason set.
 *
 * Wait until *listenfd is readable (poll it, with a deadline of your own:
 * opt->timeout_ms is not looked at here), then call client_connect_finish:
 * the connected socket, blocking, yours (after every check client_connect
 * makes: the private directory still the one made, the peer running as this
 * user); -1 on failure (reason set); or -2 when there is nothing to accept
 * yet (a peer of another user was refused, or the readiness was spurious:
 * wait again).
 *
 * client_connect_free gives up or ends the rendezvous and cleans up (the
 * listening socket, the private directory); call it once, whatever finish
 * returned.  It accepts null and leaves a socket that finish returned open.
 *
 * client_connect and client_connectwith are start, a wait, finish and free
 * run back to back. */
typedef struct PendingConnect PendingConnect;
LIBMSG_API PendingConnect *client_connect_start(const ConnectOptions *opt, int *listenfd);
LIBMSG_API int client_connect_finish(PendingConnect *p);
LIBMSG_API void client_connect_free(PendingConnect *p);

/* The step of client_connect that opens the editor's FIFO, found as above:
 * a blocking descriptor open for writing, which the caller closes.  -1 when
 * there is no FIFO at the path (silently), when it is no FIFO of this user,
 * or when no editor holds its read end (both with a message on standard
 * error: a FIFO left behind by an editor that has gone fails at once instead
 * of waiting).  Only a program that writes its own socket name needs it. */
LIBMSG_API int quibfifotalk(void);

/* Wraps a connected socket in a new handle, which owns fd from now on (and
 * closes it in rpc_freehandle).  Never fails: running out of memory ends the
 * process.  Operations on one handle must not run at the same time. */
LIBMSG_API Handle *rpc_init(int fd);

/* The handle's socket (for poll), or -1 once it is disconnected. */
LIBMSG_API int rpc_fileno(Handle *h);

/* True until the handle is disconnected: by a failed write, or by a malformed
 * message from the editor.  End of file alone does not disconnect it: the
 * waiting operation fails with "lost connection" and the socket stays open. */
LIBMSG_API Bool rpc_isconnected(Handle *h);

/* A wait in read that a signal interrupts (EINTR) is by default a failed
 * read, like end of file.  With a hook set, the handle asks it instead:
 * 0 means go on waiting, nonzero means give up, and then the request fails
 * with "interrupted" and rpc_event returns -1.  The handle stays usable; a
 * reply that comes later for the abandoned request is discarded.  A null fn
 * removes the hook. */
typedef int (*rpc_interrupt_fn)(void);
LIBMSG_API void rpc_setinterrupt(Handle *h, rpc_interrupt_fn fn);

/* The same hook with a context: fn(ctx) is asked.  A handle has one hook:
 * setting either kind replaces the other, and a null fn removes it. */
typedef int (*rpc_interruptwith_fn)(void *ctx);
LIBMSG_API void rpc_setinterruptwith(Handle *h, rpc_interruptwith_fn fn, void *ctx);

/* A time-out of ms milliseconds for each wait of the handle: a request
 * (from sending it to its reply) and an rpc_event.  ms < 0: no time-out,
 * the default.  A request whose reply does not come in time fails with
 * "timed out"; the handle stays usable, and the reply is discarded when it
 * comes late.  rpc_event then returns -1.  rpc_failure says RPC_ETIMEDOUT in
 * both cases.  A request the editor does not take in time while it is being
 * sent is also "timed out", but then the handle is disconnected: part of a
 * message went out, and the stream cannot carry another. */
LIBMSG_API void rpc_settimeout(Handle *h, int ms);

/* The kind of a failure, beside its text: what the caller can act on. */
typedef enum RpcFailure {
	RPC_OK = 0,           /* the last request (or rpc_event, rpc_eventnow,
	                       * rpc_bounce) succeeded */
	RPC_EREFUSED = 1,     /* the editor answered with its error reply: the
	                       * text is the editor's */
	RPC_ELOST = 2,        /* the connection was lost or the handle is not
	                       * connected ("lost connection", "handle not
	                       * connected", a failed write) */
	RPC_EINTERRUPTED = 3, /* the interrupt hook gave up ("interrupted") */
	RPC_ETIMEDOUT = 4,    /* the handle's time-out passed ("timed out"), see
	                       * rpc_settimeout */
	RPC_EOUTOFRANGE = 5,  /* refused before sending: an argument the wire
	                       * cannot carry ("window id out of range"); nothing
	                       * sent */
	RPC_ETOOLARGE = 6,    /* refused before sending ("message too long"), or a
	                       * reply larger than the caller's room ("reply too
	                       * long for range") */
	RPC_EPROTOCOL = 7,    /* malformed input from the peer; the handle is
	                       * disconnected */
	RPC_EMISUSE = 8       /* the call itself was wrong, e.g. rpc_bounce of a
	                       * message that is no event */
} RpcFailure;

/* The kind of the handle's last operation's failure: of the last request,
 * rpc_event, rpc_eventnow or rpc_bounce (rpc_eventnow finding no event at
 * hand is RPC_OK).  The queries (rpc_fileno, rpc_isconnected,
 * rpc_wouldblock, rpc_failure) leave it as it is. */
LIBMSG_API RpcFailure rpc_failure(Handle *h);

/* Requests.  Each sends one message and waits for the reply that bears its
 * number, queueing the events that come in meanwhile.  Each returns a null
 * pointer on success, or an error text that the library keeps (never free
 * it; it stays valid until the next request on the handle or rpc_freehandle):
 *   "handle not connected"      the handle was disconnected; nothing is sent:
 *                               RPC_ELOST
 *   "lost connection"           the editor closed the socket, or a read
 *                               failed: RPC_ELOST; or the editor sent a
 *                               malformed message: RPC_EPROTOCOL
 *   the editor's error text     at most MAXERRMSG - 1 bytes of it:
 *                               RPC_EREFUSED
 *   "interrupted"               see rpc_setinterrupt: RPC_EINTERRUPTED
 *   "timed out"                 see rpc_settimeout: RPC_ETIMEDOUT
 *   "message too long"          a text longer than MAXTEXT; nothing is sent:
 *                               RPC_ETOOLARGE
 *   "reply too long for range"  rpc_read only: more than buf holds:
 *                               RPC_ETOOLARGE
 *   "window id out of range"    w outside 0 to 65535 (ids travel in 16 bits);
 *                               nothing is sent: RPC_EOUTOFRANGE
 * rpc_failure(h) gives the kind as a value.  A reply's text ends at its first
 * NUL, however the reply arrived.
 * On failure nothing is written through output parameters.  Text parameters
 * (const char *) are only read, and may be null: that sends the empty text. */

/* The windows open now, one text: *bufptr (out) is yours to free. */
LIBMSG_API char *rpc_list(Handle *h, char **bufptr);

/* Opens a window named s; backup: whether the editor backs it up.  The new
 * window's id goes into *id (out). */
LIBMSG_API char *rpc_new(Handle *h, const char *s, int *id, unsigned short backup);

/* The text of window w in r, as UTF-8 with a NUL, copied into buf, which must
 * have room for UTFmax * (r.p1 - r.p0) + 1 bytes (1 if p1 <= p0).  Nothing is
 * ever written past that room. */
LIBMSG_API char *rpc_read(Handle *h, int w, Range r, char *buf);

/* rpc_read for a caller that takes the text where it lies: take(arg, text,
 * len) is handed the reply's text up to its first NUL, len bytes and that
 * NUL, in the handle's own memory, valid only during the call.  It returns 0, or nonzero to refuse
 * the text (the request then fails with "reply too long for range"). */
LIBMSG_API char *rpc_readwith(Handle *h, int w, Range r,
                              int (*take)(void *arg, const char *text, size_t len), void *arg);

/* Looks s up from window *w, the way a sweep with mouse button 3 would, any
 * search starting at *r; with setdot the editor also selects what it found.
 * *w and *r are in/out: on success they hold the window and the range found,
 * on failure they keep the caller's values. */
LIBMSG_API char *rpc_goto(Handle *h, int *w, Range *r, const char *s, Bool setdot);

/* The number of text positions in window w, into *len (out), found with
 * empty reads: doubling, then bisection, about 2 log2(len) requests.  Each is
 * a request of its own, so the result is a length the window had during the
 * search only if nobody changes the window meanwhile; a caller that then
 * reads [0, len) must expect "range out of bounds" (another client shortened
 * the window) and may try again.  The editor's refusal of a read past
 * position 0 is taken for the end of the text; its refusal at position 0 (no
 * such window) is the result, and so is any other failure (lost,
 * interrupted, timed out), never taken for the end.  On failure *len is not
 * written. */
LIBMSG_API char *rpc_length(Handle *h, int w, uint32_t *len);

/* The name (or tools) shown in window w's tag: *s (out) is yours to free. */
LIBMSG_API char *rpc_getname(Handle *h, int w, char **s);
LIBMSG_API char *rpc_gettools(Handle *h, int w, char **s);

/* Sets the name (or tools) shown in window w's tag. */
LIBMSG_API char *rpc_setname(Handle *h, int w, const char *name);
LIBMSG_API char *rpc_settools(Handle *h, int w, const char *name);

/* Replaces the text of window w in r with s. */
LIBMSG_API char *rpc_replace(Handle *h, int w, Range r, const char *s);

/* Executes s in window w, the way a sweep with mouse button 2 would. */
LIBMSG_API char *rpc_exec(Handle *h, int w, const char *s);

/* Events.  rpc_attach sets which events of window w this client is sent:
 * mask is an OR of WEexec, WEgoto, WEdestroy and WEreplace (0 for none).
 * The handle queues up to 19 events that come while a request waits; more
 * are dropped with "rpc event queue overflow" on standard error, so that the
 * reply behind them is still found.  While rpc_event waits nothing is lost. */
LIBMSG_API char *rpc_attach(Handle *h, int w, unsigned short mask);

/* True when no event is queued, that is when rpc_event would read (and may
 * block); poll rpc_fileno first to wait without blocking. */
LIBMSG_API Bool rpc_wouldblock(Handle *h);

/* Takes the oldest event into *m (out), reading the socket only while none is
 * queued: 0, and m->s is then yours to free.  -1 when the connection failed
 * (or the wait was interrupted, or timed out) before an event came; *m is
 * not written, and rpc_failure says which: RPC_ELOST, RPC_EPROTOCOL,
 * RPC_EINTERRUPTED or RPC_ETIMEDOUT. */
LIBMSG_API int rpc_event(Handle *h, Msg *m);

/* As rpc_event, but never waits: takes a queued event, or one that the
 * bytes already read complete, or one that a single read of what the socket
 * holds right now completes.  0 with *m (out; m->s is yours to free); 1 when
 * no event is at hand (*m is not written: poll rpc_fileno, then try again);
 * -1 when the connection has failed or ended and no event is queued
 * (rpc_failure: RPC_ELOST or RPC_EPROTOCOL). */
LIBMSG_API int rpc_eventnow(Handle *h, Msg *m);

/* Sends an event (m->t at most WEfencepost) back to the editor unchanged, so
 * that it does what it would have done without this client.  m->s must be a
 * heap block or null, such as rpc_event gave: the handle releases it and sets
 * m->s to null, whatever the write then does.  0 when sent whole, -1 on
 * failure: a failed write ("rpc write" on standard error; the handle is
 * disconnected), or an event longer than MAXMSGSIZE or with a window id
 * outside 0 to 65535 (not sent; "rpc bounce: message too long" or "rpc
 * bounce: window id out of range" on standard error).
 * A message that is no event is refused: "can only bounce events" on standard
 * error, -1, nothing sent, and m->s stays the caller's, to free.
 * rpc_failure after a -1: RPC_ELOST (the write), RPC_ETOOLARGE,
 * RPC_EOUTOFRANGE or RPC_EMISUSE (no event). */
LIBMSG_API int rpc_bounce(Handle *h, Msg *m);

/* Closes the socket and releases the handle with every text still queued or
 * held.  h (which may be null) must not be used afterwards. */
LIBMSG_API void rpc_freehandle(Handle *h);

/* ===== 3. Ranges and memory helpers ===== */

/* The null range (0, 0), for requests that concern no range. */
extern LIBMSG_API const Range nr;

/* The range (p0, p1), in the order given, unchecked. */
LIBMSG_API Range range(uint32_t p0, uint32_t p1);

/* Where position val goes when r's text is replaced by len characters:
 * positions after r move by len - (r.p1 - r.p0) (modulo 2^32), positions
 * before it stay; one inside r, both ends included, goes to the start of the
 * new text (ladjust) or to its end, r.p0 + len (radjust). */
LIBMSG_API uint32_t ladjust(uint32_t val, Range r, int32_t len);
LIBMSG_API uint32_t radjust(uint32_t val, Range r, int32_t len);

/* orig clamped into low..high, the upper bound applied last (so high wins when
 * low > high).  pclipr clamps p into r the same way, comparing as signed
 * numbers: a position with the top bit set counts as negative.  rclip clamps
 * each end of r into c. */
LIBMSG_API int32_t clip(int32_t orig, int32_t low, int32_t high);
LIBMSG_API uint32_t pclipr(uint32_t p, Range r);
LIBMSG_API Range rclip(Range r, Range c);

/* (larger p0, smaller p1): for ranges that do not overlap p0 > p1, which the
 * caller must take as empty. */
LIBMSG_API Range intersect(Range a, Range b);

/* Allocation that ends the process (abort) instead of failing; release the
 * blocks with free().  A size of 0 still gives a real block.  srealloc resizes
 * orig (or allocates, when orig is null); the result replaces orig. */
LIBMSG_API void *salloc(int size);
LIBMSG_API void *srealloc(void *orig, int size);

/* printf to standard error, adding nothing. */
LIBMSG_API void eprintf(const char *fmt, ...);

/* ===== 4. The wire level ===== */

/* The layout constants HEADERSIZE, COOKIE and HSIZE stand with the limits
 * in section 1. */

/* Stores t, w, r, flag and the pointer s into *m (out), leaving m->m as it
 * was.  s is not copied and not written: the record borrows it, so it must
 * outlive the record's use, and a record filled from a text you do not own
 * must not go to rpc_bounce, which frees m->s. */
LIBMSG_API void msg_fill(Msg *m, Mtype t, int w, Range r, unsigned short flag, const char *s);

/* Bytes the message takes on the wire: HEADERSIZE + strlen(m->s) + 1. */
LIBMSG_API int msg_size(const Msg *m);

/* Writes the message's msg_size(m) bytes of wire form to buf (out). */
LIBMSG_API void msg_flatten(const Msg *m, unsigned char *buf);

/* Parses the message at buf into *m (out): 0, or -1 when the bytes are no
 * message (wrong cookie, length below HEADERSIZE + 1), *m and buf then
 * untouched.  The caller guarantees that all msg_bufsize(buf) bytes are
 * there.  On success m->s points into buf, which gets a NUL written at the
 * message's last byte: copy the text before reusing buf. */
LIBMSG_API int msg_init(Msg *m, unsigned char *buf);

/* The length field of the message at buf (its first 8 bytes), unchecked. */
LIBMSG_API uint32_t msg_bufsize(const unsigned char *buf);

/* One line for debugging on standard output, without a newline. */
LIBMSG_API void msg_print(const Msg *m);

/* Fills *msg with msg_fill and performs it as a request, as the requests above
 * do; on success *msg (in/out) holds the reply, whose text is yours to free.
 * Returns an error text as the requests do. */
LIBMSG_API char *rpc_fill(Handle *h, Msg *msg, Mtype t, int w, Range r, unsigned short flag,
                          const char *s);

/* ===== 5. The editor's side of the rendezvous ===== */

/* Creates the FIFO (mode 0600) at the path client_connect looks for, puts
 * QUIBFIFO=path in the environment for the programs the editor starts, and
 * returns its read end, open without blocking; the process also keeps a
 * write end, so reads never see end of file.  -1 with a message on standard
 * error (for a file already at the path: "try\n\trm PATH", left untouched). */
LIBMSG_API int quibfifolisten(void);

/* Connects to a client's socket from the n bytes of its name as read from
 * the FIFO (not NUL-terminated; names carry no delimiter).  The connected
 * socket, or -1, printing nothing.  A listener running as another user is
 * closed unspoken to, with errno EPERM. */
LIBMSG_API int quib_connect(const char *addrname, int n);

/* Removes the FIFO that quibfifolisten made, reporting a failed unlink. */
LIBMSG_API void fifo_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif /* LIBMSG_H */
