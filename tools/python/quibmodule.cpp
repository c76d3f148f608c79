// The Python module quib: a Connection object per connection to the editor,
// whose fourteen methods each map onto one operation of libmsg.
//
// Built against the Limited API of Python 3.10, so one abi3 wheel serves
// every later interpreter.
//
// Waiting: while a method waits for the editor it gives up the interpreter's
// lock, so other threads run (and may use other Connections).  A signal
// interrupts the wait with EINTR; the lock is taken back to run the Python
// handlers, and the wait goes on unless one of them raised.  A Connection
// serves one call at a time: a handler or a thread that calls into it while
// a call is under way is refused at once, so the handle is never entered
// twice.  On a thread other than the process's main one a wait holds the
// asynchronous signals back, so that they, Ctrl-C above all, reach the main
// thread, the one that runs Python's handlers.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "libmsg.h"
#include "package.h"

namespace {

// ---------------------------------------------------------------------------
// Module state and the object record

struct QuibState {
	PyObject *error;       // quib.error
	PyTypeObject *contype; // the Connection type
};

struct conobject {
	PyObject_HEAD
	Handle *h;   // null once closed
	int fd;      // the socket's number, for repr while a call runs
	pid_t owner; // the process that connected: a forked child may not use it
	bool busy;   // a call is under way
};

conobject *conof(PyObject *self) { return reinterpret_cast<conobject *>(self); }

QuibState *modstate(PyObject *module) {
	return static_cast<QuibState *>(PyModule_GetState(module));
}

QuibState *typestate(PyObject *self) {
	return static_cast<QuibState *>(PyType_GetModuleState(Py_TYPE(self)));
}

// ---------------------------------------------------------------------------
// Texts across the boundary

// A text the library handed over; it is ours to free().
struct FreeText {
	void operator()(char *p) const { free(p); }
};
using OwnedText = std::unique_ptr<char, FreeText>;

// Editor texts may hold any bytes; surrogateescape makes every one of them a
// str without raising, and encoding back restores the same bytes.
PyObject *fromtext(const char *s) {
	if (s == nullptr)
		s = "";
	return PyUnicode_DecodeUTF8(s, Py_ssize_t(strlen(s)), "surrogateescape");
}

// A str argument as the NUL-terminated UTF-8 text the library sends.  The
// bytes object keeps the text alive for as long as this lives.
class TextArg {
public:
	TextArg() = default;
	TextArg(const TextArg &) = delete;
	TextArg &operator=(const TextArg &) = delete;
	~TextArg() { Py_XDECREF(bytes_); }

	// False with an exception set when the text cannot go on the wire.
	bool encode(PyObject *str) {
		bytes_ = PyUnicode_AsEncodedString(str, "utf-8", "surrogateescape");
		if (bytes_ == nullptr)
			return false;
		Py_ssize_t len = 0;
		if (PyBytes_AsStringAndSize(bytes_, &text_, &len) < 0)
			return false;
		// A NUL would silently cut the text short on the wire.
		if (memchr(text_, 0, size_t(len)) != nullptr) {
			PyErr_SetString(PyExc_ValueError, "embedded null character");
			return false;
		}
		return true;
	}

	char *get() const { return text_; }

private:
	PyObject *bytes_ = nullptr;
	char *text_ = nullptr;
};

// ---------------------------------------------------------------------------
// Errors

// Raises quib.error with the library's text, unless a signal handler has
// already raised (KeyboardInterrupt), which then propagates instead.
PyObject *fail(PyObject *self, const char *text) {
	if (!PyErr_Occurred())
		PyErr_SetString(typestate(self)->error, text);
	return nullptr;
}

const char notconnected[] = "handle not connected";
const char lostconnection[] = "lost connection";

// The event operations report failure without a text; say what happened.
const char *connectionfailure(bool wasconnected) {
	return wasconnected ? lostconnection : notconnected;
}

// A bounce fails at its write, which disconnects the handle, or before it,
// when the wire cannot carry the window id or the text: then nothing was
// sent and the connection is as good as before.
const char *bouncefailure(Handle *h, bool wasconnected, int w) {
	if (wasconnected && rpc_isconnected(h))
		return w < 0 || w > 0xFFFF ? "window id out of range" : "message too long";
	return connectionfailure(wasconnected);
}

const char rangeerror[] = "range out of bounds";

// ---------------------------------------------------------------------------
// One call at a time, in the process that connected

// Made at the start of every method that touches the handle, after its
// arguments are parsed.  Refuses, with quib.error and before anything is
// sent, a closed Connection, one that a fork copied into this process (the
// replies on its socket are the parent's), and one already inside a call
// (from a signal handler, or from another thread while the call waits
// without the interpreter's lock).  The lock is held here, so the test and
// the marking cannot interleave with another thread's.
class Call {
public:
	explicit Call(PyObject *self) : con_(conof(self)) {
		PyObject *error = typestate(self)->error;
		if (con_->owner != getpid()) {
			PyErr_Format(error,
			             "connection belongs to process %d, which made it; connect "
			             "again after fork",
			             int(con_->owner));
		} else if (con_->busy) {
			PyErr_SetString(error, "connection busy: another call on it is under way");
		} else if (con_->h == nullptr) {
			PyErr_SetString(error, notconnected);
		} else {
			con_->busy = true;
			entered_ = true;
		}
	}
	~Call() {
		if (entered_)
			con_->busy = false;
	}
	Call(const Call &) = delete;
	Call &operator=(const Call &) = delete;

	// False with quib.error set.
	bool ok() const { return entered_; }
	Handle *handle() const { return con_->h; }

private:
	conobject *con_;
	bool entered_ = false;
};

// ---------------------------------------------------------------------------
// Waiting without the interpreter's lock

// This thread's state while it waits without the lock; the interrupt hook
// takes the lock back with it.
thread_local PyThreadState *waiting = nullptr;

// Runs the Python signal handlers with the lock; true when one raised.
bool handlersraised() {
	if (waiting == nullptr)
		return PyErr_CheckSignals() < 0;
	PyThreadState *state = waiting;
	waiting = nullptr;
	PyEval_RestoreThread(state);
	bool raised = PyErr_CheckSignals() < 0;
	waiting = PyEval_SaveThread();
	return raised;
}

// The handle's hook for a read interrupted by a signal: run the handlers;
// give up the wait only when one of them raised.
int interrupted() { return handlersraised() ? 1 : 0; }

bool onmainthread() { return pid_t(syscall(SYS_gettid)) == getpid(); }

// Off the main thread, holds the asynchronous signals back for a wait: the
// kernel then hands a signal for the process to the main thread, whose
// Python handlers see it at once, instead of to this one, where it would
// only cut our wait short.  The signals of a fault stay open.
class SignalsToMainThread {
public:
	SignalsToMainThread() {
		if (onmainthread())
			return;
		sigset_t async;
		sigfillset(&async);
		for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
			sigdelset(&async, fault);
		masked_ = pthread_sigmask(SIG_BLOCK, &async, &old_) == 0;
	}
	~SignalsToMainThread() {
		if (masked_)
			pthread_sigmask(SIG_SETMASK, &old_, nullptr);
	}
	SignalsToMainThread(const SignalsToMainThread &) = delete;
	SignalsToMainThread &operator=(const SignalsToMainThread &) = delete;

private:
	sigset_t old_;
	bool masked_ = false;
};

// Runs fn, which may wait, without the interpreter's lock.
template <class F>
auto unlocked(F fn) {
	SignalsToMainThread masked;
	waiting = PyEval_SaveThread();
	auto result = fn();
	PyThreadState *state = waiting;
	waiting = nullptr;
	PyEval_RestoreThread(state);
	return result;
}

// A request's result: an error text raises; success with an exception set
// (a handler raised at the last moment) is never returned as a value.
bool requestfailed(PyObject *self, const char *err) {
	if (err != nullptr) {
		fail(self, err);
		return true;
	}
	return PyErr_Occurred() != nullptr;
}

using Clock = std::chrono::steady_clock;

// When event() stops waiting: never, or at a point in time.
using Deadline = std::optional<Clock::time_point>;

int pollms(const Deadline &deadline) {
	if (!deadline)
		return -1;
	auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
	return int(std::clamp<long long>(left.count(), 0, 1 << 30));
}

enum class Readiness { bytes, timedout, peerclosed, raised };

// Waits until the socket has bytes to read, the peer has closed it, or the
// deadline passes, without the interpreter's lock.  On EINTR the handlers
// run, and the wait goes on with what is left of it.
Readiness waitreadable(int fd, const Deadline &deadline) {
	for (;;) {
		pollfd p{fd, POLLIN, 0};
		int k = unlocked([&] { return poll(&p, 1, pollms(deadline)); });
		if (k < 0 && errno == EINTR) {
			if (handlersraised())
				return Readiness::raised;
			continue;
		}
		if (k == 0) {
			if (deadline && Clock::now() < *deadline)
				continue; // woke a little early
			return Readiness::timedout;
		}
		if (k < 0)
			return Readiness::peerclosed;
		// Readable may mean end of file; only a look tells.
		char c;
		ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
		if (n > 0 || (n < 0 && errno == ENOTSOCK))
			return Readiness::bytes;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
			continue;
		return Readiness::peerclosed;
	}
}

PyObject *none() { Py_RETURN_NONE; }

// ---------------------------------------------------------------------------
// The fourteen methods

PyDoc_STRVAR(con_list__doc__, "List currently open windows\n\nlist()\nReturns list of (name, id) "
                              "tuples representing currently open windows");

PyObject *con_list(PyObject *self, PyObject *args) {
	if (!PyArg_ParseTuple(args, ""))
		return nullptr;
	Call call(self);
	if (!call.ok())
		return nullptr;
	char *buf = nullptr;
	const char *err = unlocked([&] { return rpc_list(call.handle(), &buf); });
	OwnedText text(buf);
	if (requestfailed(self, err))
		return nullptr;
	return fromtext(text.get());
}

PyDoc_STRVAR(con_win__doc__,
             "open a window\n\nwin(name:string, isBackedUp:integer)\nReturns an integer window "
             "identifier, to be used for later operations on the window\n");

PyObject *con_win(PyObject *self, PyObject *args) {
	PyObject *namearg;
	int backedup;
	if (!PyArg_ParseTuple(args, "Ui", &namearg, &backedup))
		return nullptr;
	TextArg name;
	if (!name.encode(namearg))
		return nullptr;
	Call call(self);
	if (!call.ok())
		return nullptr;
	int id = 0;
	auto backup = static_cast<unsigned short>(backedup & 0xFFFF);
	const char *err = unlocked([&] { return rpc_new(call.handle(), name.get(), &id, backup); });
	if (requestfailed(self, err))
		return nullptr;
	return PyLong_FromLong(id);
}

PyDoc_STRVAR(con_event__doc__,
             "event()\n\nreturns an event tuple (w, t, r0, r1, s), whose fields are:\nw: window "
             "identifier\nt: event type\nr0, r1: affected range\ns: string\n\nThe meaning (if any) "
             "of the values of r0, r1 and s depend\non the event type 't'\n");

// event(*, timeout=None): None, or a number of seconds not below zero.
bool parsetimeout(PyObject *arg, Deadline *deadline) {
	if (arg == Py_None)
		return true;
	double seconds = PyFloat_AsDouble(arg);
	if (seconds == -1.0 && PyErr_Occurred())
		return false;
	if (std::isnan(seconds) || seconds < 0) {
		PyErr_SetString(PyExc_ValueError,
		                "timeout must be None or a number of seconds >= 0");
		return false;
	}
	// Far enough to be for ever, near enough not to overflow the clock.
	double capped = std::min(seconds, 1e9);
	*deadline = Clock::now()
	            + std::chrono::duration_cast<Clock::duration>(
			    std::chrono::duration<double>(capped));
	return true;
}

PyObject *eventtuple(Msg &m) {
	OwnedText text(m.s); // released whether or not the tuple can be built
	PyObject *s = fromtext(text.get());
	if (s == nullptr)
		return nullptr;
	PyObject *tuple =
		Py_BuildValue("(iillO)", int(m.w), int(m.t), long(m.r.p0), long(m.r.p1), s);
	Py_DECREF(s);
	return tuple;
}

// The oldest event: a queued one at once, else the first that the socket
// brings.  The wait is our own poll, so that it can run out and need not
// hold the interpreter's lock; the library only ever cuts bytes at hand.
PyObject *con_event(PyObject *self, PyObject *args, PyObject *kwds) {
	static const char *keywords[] = {"timeout", nullptr};
	PyObject *timeoutarg = Py_None;
	if (!PyArg_ParseTupleAndKeywords(args, kwds, "|$O:event", const_cast<char **>(keywords),
	                                 &timeoutarg))
		return nullptr;
	Deadline deadline;
	if (!parsetimeout(timeoutarg, &deadline))
		return nullptr;
	Call call(self);
	if (!call.ok())
		return nullptr;
	Handle *h = call.handle();
	bool wasconnected = rpc_isconnected(h);
	Msg m;
	// An event at hand, queued or in the bytes the socket holds, goes out
	// without a wait (also once disconnected, for those still queued);
	// otherwise the wait is ours, without the interpreter's lock.
	int got;
	while ((got = rpc_eventnow(h, &m)) == 1) {
		Readiness ready = waitreadable(rpc_fileno(h), deadline);
		if (ready == Readiness::raised)
			return nullptr;
		if (ready == Readiness::timedout)
			return none();
		if (ready == Readiness::peerclosed && rpc_eventnow(h, &m) != 0)
			return fail(self, lostconnection);
		if (ready == Readiness::peerclosed)
			break;
	}
	if (got < 0)
		return fail(self, connectionfailure(wasconnected));
	if (PyErr_Occurred()) {
		free(m.s);
		return nullptr;
	}
	return eventtuple(m);
}

PyDoc_STRVAR(con_eventwouldblock__doc__,
             "eventwouldblock()\n\nIf eventwouldblock() returns true, calling event() might have "
             "to wait.\nIf eventwouldblock() returns false, calling event() would return "
             "immediately\nbecause an event is already queued up and waiting");

PyObject *con_eventwouldblock(PyObject *self, PyObject *args) {
	if (!PyArg_ParseTuple(args, ""))
		return nullptr;
	Call call(self);
	if (!call.ok())
		return nullptr;
	char wouldblock = rpc_wouldblock(call.handle()) ? 1 : 0;
	return Py_BuildValue("b", wouldblock);
}

PyDoc_STRVAR(con_bounce__doc__,
             "bounce(tuple)\n\nCalled with an event tuple as returned by event().  Returns None");

PyObject *con_bounce(PyObject *self, PyObject *args) {
	int w, t;
	long r0, r1;
	PyObject *textarg;
	if (!PyArg_ParseTuple(args, "(iillU)", &w, &t, &r0, &r1, &textarg))
		return nullptr;
	TextArg text;
	if (!text.encode(textarg))
		return nullptr;
	Call call(self);
	if (!call.ok())
		return nullptr;
	// rpc_bounce frees the text it sends, and the str's bytes are not ours
	// to free: hand it a copy of its own.
	char *copy = strdup(text.get());
	if (copy == nullptr)
		return PyErr_NoMemory();
	Msg m;
	// The tuple may carry any type number; store its bits as they are and
	// let the library refuse what is no event.
	static_assert(sizeof m.t == sizeof t);
	memcpy(&m.t, &t, sizeof t);
	m.m = 0; // the tuple carries neither number nor flag
	m.w = w;
	m.r.p0 = uint32_t(r0);
	m.r.p1 = uint32_t(r1);
	m.flag = 0;
	m.s = copy;
	Handle *h = call.handle();
	bool wasconnected = rpc_isconnected(h);
	bool noevent = unsigned(t) > unsigned(WEfencepost);
	// The write may wait while the editor's side of the socket is full.
	if (unlocked([&] { return rpc_bounce(h, &m); }) < 0) {
		// A refused message keeps its text; the copy is still ours.
		if (noevent) {
			free(copy);
			return fail(self, "can only bounce events");
		}
		return fail(self, bouncefailure(h, wasconnected, w));
	}
	return none();
}

PyDoc_STRVAR(con_attach__doc__, "attach(w:integer, mask:integer)\n\n'w' is a window identifier as "
                                "obtained by new() or list().\n'mask' is a bitmask of event "
                                "types.\n\nSets the mask of events to be sent to us.\n");

PyObject *con_attach(PyObject *self, PyObject *args) {
	int w, mask;
	if (!PyArg_ParseTuple(args, "ii", &w, &mask))
		return nullptr;
	Call call(self);
	if (!call.ok())
		return nullptr;
	auto bits = static_cast<unsigned short>(mask & 0xFFFF);
	const char *err = unlocked([&] { return rpc_attach(call.handle(), w, bits); });
	if (requestfailed(self, err))
		return nullptr;
	return none();
}

// setname, settools and run: a window and a text, nothing back.
using TextRequest = char *(*)(Handle *, int, const char *);

PyObject *textrequest(PyObject *self, PyObject *args, TextRequest request) {
	int w;
	PyObject *textarg;
	if (!PyArg_ParseTuple(args, "iU", &w, &textarg))
		return nullptr;
	TextArg text;
	if (!text.encode(textarg))
		return nullptr;
	Call call(self);
	if (!call.ok())
		return nullptr;
	const char *err = unlocked([&] { return request(call.handle(), w, text.get()); });
	if (requestfailed(self, err))
		return nullptr;
	return none();
}

// getname and gettools: a window, a text back.
using QueryRequest = char *(*)(Handle *, int, char **);

PyObject *queryrequest(PyObject *self, PyObject *args, QueryRequest request) {
	int w;
	if (!PyArg_ParseTuple(args, "i", &w))
		return nullptr;
	Call call(self);
	if (!call.ok())
		return nullptr;
	char *buf = nullptr;
	const char *err = unlocked([&] { return request(call.handle(), w, &buf); });
	OwnedText text(buf);
	if (requestfailed(self, err))
		return nullptr;
	return fromtext(text.get());
}

PyDoc_STRVAR(con_setname__doc__, "setname(w:integer, s:string)\n\nSet w's name to 's'");

PyObject *con_setname(PyObject *self, PyObject *args) {
	return textrequest(self, args, rpc_setname);
}

PyDoc_STRVAR(con_getname__doc__,
             "getname(w:integer) : string\n\nReturn the name currently visible in w's tag");

PyObject *con_getname(PyObject *self, PyObject *args) {
	return queryrequest(self, args, rpc_getname);
}

PyDoc_STRVAR(con_settools__doc__, "settools(w:integer, s:string)\n\nSet w's tools to 's'\n");

PyObject *con_settools(PyObject *self, PyObject *args) {
	return textrequest(self, args, rpc_settools);
}

PyDoc_STRVAR(con_gettools__doc__,
             "gettools(w:integer) : string\n\nReturn the tools currently visible in w's tag");

PyObject *con_gettools(PyObject *self, PyObject *args) {
	return queryrequest(self, args, rpc_gettools);
}

PyDoc_STRVAR(con_read__doc__,
             "read(w:integer, from:integer, to:integer)\n\nreturns a (UTF) string\n");

// The buffer for read(from, to): UTFmax bytes a position and the NUL, or
// zero when the range is reversed or its size does not fit.  It need never
// exceed the largest text a reply can carry, since the library refuses
// longer messages: so a huge range costs no more than the longest reply.
size_t readbuffersize(int from, int to) {
	if (to < from)
		return 0;
	uint64_t room = uint64_t(UTFmax) * uint64_t(int64_t(to) - from) + 1;
	if (room > uint64_t(PY_SSIZE_T_MAX))
		return 0;
	uint64_t longestreply = uint64_t(MAXMSGSIZE) - HEADERSIZE;
	return size_t(std::min(room, longestreply));
}

// The reply's text is decoded where it lies in the handle's input, so a
// read holds the text twice at most: those bytes and the string.
struct ReadResult {
	size_t most; // what the range allows
	PyObject *str;
};

int decodereply(void *arg, const char *text, size_t len) {
	ReadResult *result = static_cast<ReadResult *>(arg);
	if (len + 1 > result->most)
		return 1;
	// Up to its first NUL, as the text of every other reply.
	if (const void *nul = memchr(text, 0, len))
		len = size_t(static_cast<const char *>(nul) - text);
	// Called from within the library's wait: the lock is taken here in
	// case the wait runs without it.
	PyGILState_STATE gil = PyGILState_Ensure();
	result->str = PyUnicode_DecodeUTF8(text, Py_ssize_t(len), "surrogateescape");
	PyGILState_Release(gil);
	return 0;
}

PyObject *con_read(PyObject *self, PyObject *args) {
	int w, from, to;
	if (!PyArg_ParseTuple(args, "iii", &w, &from, &to))
		return nullptr;
	size_t size = readbuffersize(from, to);
	if (size == 0)
		return fail(self, rangeerror);
	ReadResult result{size, nullptr};
	Call call(self);
	if (!call.ok())
		return nullptr;
	Range r = {uint32_t(from), uint32_t(to)};
	const char *err =
		unlocked([&] { return rpc_readwith(call.handle(), w, r, decodereply, &result); });
	if (requestfailed(self, err)) {
		Py_XDECREF(result.str);
		return nullptr;
	}
	return result.str; // null if decoding failed, with the interpreter's error set
}

PyDoc_STRVAR(con_replace__doc__,
             "replace(w:integer, from:integer, to:integer, s:string)\n\nreplace the text in 'w' "
             "from 'from' to 'to' with 's'\n");

PyObject *con_replace(PyObject *self, PyObject *args) {
	int w, from, to;
	PyObject *textarg;
	if (!PyArg_ParseTuple(args, "iiiU", &w, &from, &to, &textarg))
		return nullptr;
	TextArg text;
	if (!text.encode(textarg))
		return nullptr;
	if (from > to || to < 0 || from < 0)
		return fail(self, rangeerror);
	Call call(self);
	if (!call.ok())
		return nullptr;
	Range r = {uint32_t(from), uint32_t(to)};
	const char *err = unlocked([&] { return rpc_replace(call.handle(), w, r, text.get()); });
	if (requestfailed(self, err))
		return nullptr;
	return none();
}

PyDoc_STRVAR(
	con_run__doc__,
	"run(w:integer, s:string)\n\nhas the same effect as sweeping 's' with B2  in window 'w'\n");

PyObject *con_run(PyObject *self, PyObject *args) { return textrequest(self, args, rpc_exec); }

PyDoc_STRVAR(
	con_goto__doc__,
	"goto(w:integer, from:long, to:long, s:string, flag:integer)\n\nhas the same effect as "
	"sweeping 's' with B3  in window 'w',\nand starting any search at range(from,to), except "
	"that we only\nwarp and select text if 'flag' is set.\n\nReturns a tuple (w:integer, "
	"from:long, to:long),\nwhich represents the window and selection that was\nopened.\n");

PyObject *con_goto(PyObject *self, PyObject *args) {
	int w, flag;
	long from, to;
	PyObject *textarg;
	if (!PyArg_ParseTuple(args, "illUi", &w, &from, &to, &textarg, &flag))
		return nullptr;
	TextArg text;
	if (!text.encode(textarg))
		return nullptr;
	Call call(self);
	if (!call.ok())
		return nullptr;
	Range r = {uint32_t(from), uint32_t(to)};
	const char *err =
		unlocked([&] { return rpc_goto(call.handle(), &w, &r, text.get(), Bool(flag)); });
	if (requestfailed(self, err))
		return nullptr;
	return Py_BuildValue("(ill)", w, long(r.p0), long(r.p1));
}

// ---------------------------------------------------------------------------
// Beyond the fourteen: closing, the descriptor, with-blocks

PyDoc_STRVAR(con_close__doc__,
             "close()\n\nRelease the connection at once: the editor sees the client leave.\n"
             "Later calls raise quib.error \"handle not connected\"; closing again does nothing.");

// A copy that a fork left in this process only closes its own descriptor,
// which the parent's connection does not notice; so it may always close.
PyObject *con_close(PyObject *self, PyObject *) {
	conobject *con = conof(self);
	if (con->h == nullptr)
		return none();
	if (con->owner == getpid() && con->busy)
		return fail(self, "connection busy: another call on it is under way");
	Handle *h = con->h;
	con->h = nullptr;
	rpc_freehandle(h);
	return none();
}

PyDoc_STRVAR(con_fileno__doc__,
             "fileno()\n\nThe connection's socket, to wait on with select, selectors or asyncio.\n"
             "Call event() while eventwouldblock() is false before waiting on it: events\n"
             "that came in during a request wait in the connection, not in the socket.");

PyObject *con_fileno(PyObject *self, PyObject *) {
	Call call(self);
	if (!call.ok())
		return nullptr;
	int fd = rpc_fileno(call.handle());
	if (fd < 0)
		return fail(self, notconnected);
	return PyLong_FromLong(fd);
}

PyObject *con_enter(PyObject *self, PyObject *) {
	Call call(self);
	if (!call.ok())
		return nullptr;
	return Py_NewRef(self);
}

PyObject *con_exit(PyObject *self, PyObject *) {
	PyObject *closed = con_close(self, nullptr);
	if (closed == nullptr)
		return nullptr;
	Py_DECREF(closed);
	Py_RETURN_FALSE; // an exception from the block goes on
}

PyObject *con_repr(PyObject *self) {
	conobject *con = conof(self);
	if (con->h == nullptr)
		return PyUnicode_FromString("<quib.Connection closed>");
	if (con->owner != getpid())
		return PyUnicode_FromFormat("<quib.Connection of process %d>", int(con->owner));
	if (con->busy) // the handle is the caller's until the call ends
		return PyUnicode_FromFormat("<quib.Connection connected fd=%d, in a call>",
		                            con->fd);
	if (!rpc_isconnected(con->h))
		return PyUnicode_FromString("<quib.Connection disconnected>");
	return PyUnicode_FromFormat("<quib.Connection connected fd=%d>", con->fd);
}

PyMethodDef con_methods[] = {
	{"list", con_list, METH_VARARGS, con_list__doc__},
	{"win", con_win, METH_VARARGS, con_win__doc__},
	{"event", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(con_event)),
         METH_VARARGS | METH_KEYWORDS, con_event__doc__},
	{"eventwouldblock", con_eventwouldblock, METH_VARARGS, con_eventwouldblock__doc__},
	{"bounce", con_bounce, METH_VARARGS, con_bounce__doc__},
	{"attach", con_attach, METH_VARARGS, con_attach__doc__},
	{"setname", con_setname, METH_VARARGS, con_setname__doc__},
	{"getname", con_getname, METH_VARARGS, con_getname__doc__},
	{"settools", con_settools, METH_VARARGS, con_settools__doc__},
	{"gettools", con_gettools, METH_VARARGS, con_gettools__doc__},
	{"read", con_read, METH_VARARGS, con_read__doc__},
	{"replace", con_replace, METH_VARARGS, con_replace__doc__},
	{"run", con_run, METH_VARARGS, con_run__doc__},
	{"goto", con_goto, METH_VARARGS, con_goto__doc__},
	{"close", con_close, METH_NOARGS, con_close__doc__},
	{"fileno", con_fileno, METH_NOARGS, con_fileno__doc__},
	{"__enter__", con_enter, METH_NOARGS, nullptr},
	{"__exit__", con_exit, METH_VARARGS, nullptr},
	{nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// The Connection type

// Calling the type connects, as the module's function Connection() did;
// the text is that function's.
PyDoc_STRVAR(quib_Connection__doc__,
             "Connection()\n\nReturn a connection object.\nUses $QUIBFIFO if set");

// Releasing the handle closes the socket, so the editor sees us leave.
void con_dealloc(PyObject *self) {
	PyTypeObject *type = Py_TYPE(self);
	rpc_freehandle(conof(self)->h); // accepts a handle that was never made
	auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
	release(self);
	Py_DECREF(type); // instances of a heap type hold a reference to it
}

// The rendezvous may wait (up to CONNECT_TIMEOUT) for the editor: without
// the interpreter's lock, like every other wait.
PyObject *newconobject(PyTypeObject *type, QuibState *state) {
	auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
	auto *self = reinterpret_cast<conobject *>(alloc(type, 0));
	if (self == nullptr)
		return nullptr;
	self->h = nullptr;
	self->fd = -1;
	self->owner = getpid();
	self->busy = false;
	int fd = unlocked([] { return client_connect(); });
	if (fd < 0) {
		Py_DECREF(self);
		// Ctrl-C during the wait for the editor is what the user wants to
		// hear about, rather than the failure it caused.
		if (PyErr_CheckSignals() < 0)
			return nullptr;
		PyErr_SetString(state->error, "client_connect");
		return nullptr;
	}
	self->h = rpc_init(fd);
	if (self->h == nullptr) {
		close(fd);
		Py_DECREF(self);
		PyErr_SetString(state->error, "rpc_init");
		return nullptr;
	}
	self->fd = fd;
	rpc_setinterrupt(self->h, interrupted);
	return reinterpret_cast<PyObject *>(self);
}

// quib.Connection() takes no argument; any is refused before anything is
// tried.
PyObject *con_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
	static const char *keywords[] = {nullptr};
	if (!PyArg_ParseTupleAndKeywords(args, kwds, ":Connection", const_cast<char **>(keywords)))
		return nullptr;
	auto *state = static_cast<QuibState *>(PyType_GetModuleState(type));
	return newconobject(type, state);
}

PyType_Slot con_slots[] = {
	{Py_tp_new, reinterpret_cast<void *>(con_new)},
	{Py_tp_dealloc, reinterpret_cast<void *>(con_dealloc)},
	{Py_tp_repr, reinterpret_cast<void *>(con_repr)},
	{Py_tp_doc, const_cast<char *>(quib_Connection__doc__)},
	{Py_tp_methods, con_methods},
	{0, nullptr},
};

// No attribute setter: with no instance dictionary the generic one refuses
// every assignment.  Not a base type: nothing can make an object of it
// without connecting.
PyType_Spec con_spec = {
	"quib.Connection", sizeof(conobject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
	con_slots,
};

// ---------------------------------------------------------------------------
// The module

PyDoc_STRVAR(quib_module_documentation,
             "Open, manipulate, monitor Quib windows\n\nEverything is accessed through a "
             "Connection object.\nWindows are represented by an integer.\nGOTO, EXEC, DESTROY and "
             "REPLACE are event bitmask values.");

bool addattributes(PyObject *module, QuibState *state) {
	state->error = PyErr_NewException("quib.error", nullptr, nullptr);
	if (state->error == nullptr || PyModule_AddObjectRef(module, "error", state->error) < 0)
		return false;
	const struct {
		const char *name;
		long value;
	} constants[] = {
		{"GOTO", WEgoto}, {"EXEC", WEexec}, {"DESTROY", WEdestroy}, {"REPLACE", WEreplace}};
	for (const auto &c : constants)
		if (PyModule_AddIntConstant(module, c.name, c.value) < 0)
			return false;
	PyObject *type = PyType_FromModuleAndSpec(module, &con_spec, nullptr);
	state->contype = reinterpret_cast<PyTypeObject *>(type);
	return type != nullptr && PyModule_AddObjectRef(module, "Connection", type) == 0
	       && PyModule_AddStringConstant(module, "__version__", QUIB_VERSION) == 0;
}

// Only exhausted memory can make this fail; the module cannot work then.
int quib_exec(PyObject *module) {
	if (!addattributes(module, modstate(module)) || PyErr_Occurred())
		Py_FatalError("can't initialize module quib");
	if (quib_addpackagepath(module) < 0) // quib.aio and the other submodules
		Py_FatalError("can't initialize module quib");
	return 0;
}

int quib_traverse(PyObject *module, visitproc visit, void *arg) {
	QuibState *state = modstate(module);
	Py_VISIT(state->error);
	Py_VISIT(state->contype);
	return 0;
}

int quib_clear(PyObject *module) {
	QuibState *state = modstate(module);
	Py_CLEAR(state->error);
	Py_CLEAR(state->contype);
	return 0;
}

void quib_free(void *module) { quib_clear(static_cast<PyObject *>(module)); }

PyModuleDef_Slot quib_slots[] = {
	{Py_mod_exec, reinterpret_cast<void *>(quib_exec)},
	{0, nullptr},
};

PyModuleDef quib_module = {
	PyModuleDef_HEAD_INIT, "quib",     quib_module_documentation,
	sizeof(QuibState),     nullptr,    quib_slots,
	quib_traverse,         quib_clear, quib_free,
};

} // namespace

PyMODINIT_FUNC PyInit_quib(void) { return PyModuleDef_Init(&quib_module); }
