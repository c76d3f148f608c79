// The Python module quib: the function Connection() connects to the editor
// and gives a Connection object, whose fourteen methods each map onto one
// operation of libmsg.
//
// Built against the Limited API of Python 3.10, so one abi3 wheel serves
// every later interpreter.  How a call waits for the editor (and for other
// threads' calls on the same Connection) is waiting.cpp's.
#include "connection.h"
#include "owned.h" // the library's, among its private headers
#include "utf8_to_utf16.h"
#include "waiting.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "package.h"

namespace quib {

namespace {

// ---------------------------------------------------------------------------
// Texts across the boundary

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

// A text position as the wire carries it: 0 to 2^32 - 1.  The converter of
// every method that takes one (format "O&"); an int of any size is taken, so
// that a position the wire cannot carry is refused the same way everywhere,
// never wrapped onto another one.
struct Position {
	long long value = 0;
	bool given = false; // for an optional one
	bool carried() const { return value >= 0 && value <= 0xFFFFFFFFLL; }
	uint32_t wire() const { return uint32_t(value); }
};

int toposition(PyObject *arg, void *out) {
	auto *p = static_cast<Position *>(out);
	int overflow = 0;
	p->given = true;
	p->value = PyLong_AsLongLongAndOverflow(arg, &overflow);
	if (p->value == -1 && PyErr_Occurred())
		return 0; // no integer: the TypeError of the "i" format
	if (overflow != 0)
		p->value = -1; // beyond 64 bits: out of range all the same
	return 1;
}

// ---------------------------------------------------------------------------
// Errors

const char lostconnection[] = "lost connection";
const char rangeerror[] = "range out of bounds";

// Raises cls with text, unless a signal handler has already raised
// (KeyboardInterrupt), which then propagates instead.
PyObject *raise(PyObject *cls, const char *text) {
	if (!PyErr_Occurred())
		PyErr_SetString(cls, text);
	return nullptr;
}

// A call that close() cut short, from another thread, raises as every call
// after close() does.
PyObject *closedunder(PyObject *self) { return raise(typestate(self)->usageerror, notconnected); }

// The module refused the call before sending anything.
PyObject *misuse(PyObject *self, const char *text) {
	return raise(typestate(self)->usageerror, text);
}

// The connection failed under an event operation, which gives no text.
PyObject *connectionfailure(PyObject *self, bool wasconnected) {
	if (conof(self)->closing)
		return closedunder(self);
	return raise(typestate(self)->connectionlost, wasconnected ? lostconnection : notconnected);
}

// The exception for a failure of the library's, by its kind.  Failures the
// module cannot tell apart (an interrupt hook that gave up has a handler's
// exception pending, which goes on instead) stay quib.error itself.
PyObject *failureclass(QuibState *state, RpcFailure kind) {
	switch (kind) {
	case RPC_EREFUSED: return state->editorerror;
	case RPC_ELOST:
	case RPC_EPROTOCOL: return state->connectionlost;
	case RPC_EOUTOFRANGE:
	case RPC_ETOOLARGE:
	case RPC_EMISUSE: return state->usageerror;
	default: return state->error;
	}
}

// A request's failure: its text, raised as its kind says.
PyObject *requestfailure(PyObject *self, Handle *h, const char *err) {
	if (conof(self)->closing)
		return closedunder(self);
	return raise(failureclass(typestate(self), rpc_failure(h)), err);
}

// A request's result: an error text raises; success with an exception set
// (a handler raised at the last moment) is never returned as a value.
bool requestfailed(PyObject *self, Handle *h, const char *err) {
	if (err != nullptr) {
		requestfailure(self, h, err);
		return true;
	}
	return PyErr_Occurred() != nullptr;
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
	if (requestfailed(self, call.handle(), err))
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
	if (requestfailed(self, call.handle(), err))
		return nullptr;
	return PyLong_FromLong(id);
}

PyDoc_STRVAR(con_event__doc__,
             "event()\n\nreturns an event tuple (w, t, r0, r1, s), whose fields are:\nw: window "
             "identifier\nt: event type\nr0, r1: affected range\ns: string\n\nThe meaning (if any) "
             "of the values of r0, r1 and s depend\non the event type 't'\n");

// An event as a quib.Event, made the way the named tuple's own constructor
// makes it, tuple.__new__(Event, fields), but through the tuple type's slot
// at once: neither that constructor's Python code nor the checks of the
// __new__ wrapper (it is a subtype of tuple's, the one slot it allows) run
// for each event.
PyObject *eventtuple(PyObject *self, Msg &m) {
	OwnedText text(m.s); // released whether or not the tuple can be built
	PyObject *s = fromtext(text.get());
	if (s == nullptr)
		return nullptr;
	// The fields go straight into a tuple: a format string parsed for every
	// event costs more than the items.
	PyObject *fields = PyTuple_New(5);
	PyObject *items[] = {PyLong_FromLong(m.w), PyLong_FromLong(long(m.t)),
	                     PyLong_FromUnsignedLong(m.r.p0), PyLong_FromUnsignedLong(m.r.p1), s};
	for (Py_ssize_t i = 0; i < 5; i++) {
		if (fields == nullptr || items[i] == nullptr) {
			Py_XDECREF(items[i]);
			Py_CLEAR(fields);
			continue;
		}
		PyTuple_SetItem(fields, i, items[i]); // takes the item over
	}
	if (fields == nullptr)
		return nullptr;
	PyObject *args = PyTuple_Pack(1, fields);
	Py_DECREF(fields);
	if (args == nullptr)
		return nullptr;
	QuibState *state = typestate(self);
	PyObject *event =
		state->tuplenew(reinterpret_cast<PyTypeObject *>(state->eventtype), args, nullptr);
	Py_DECREF(args);
	return event;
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
	std::optional<double> seconds;
	if (!parseseconds(timeoutarg, &seconds))
		return nullptr;
	Deadline deadline = deadlineafter(seconds);
	// The time-out counts from here, also while another thread's call
	// holds the turn.
	Call call(self, deadline);
	if (call.othersturn())
		return none();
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
			return connectionfailure(self, true);
		if (ready == Readiness::peerclosed)
			break;
	}
	if (got < 0)
		return connectionfailure(self, wasconnected);
	if (PyErr_Occurred()) {
		free(m.s);
		return nullptr;
	}
	return eventtuple(self, m);
}

PyDoc_STRVAR(con_eventwouldblock__doc__,
             "eventwouldblock()\n\nIf eventwouldblock() returns true, calling event() might have "
             "to wait.\nIf eventwouldblock() returns false, calling event() would return "
             "immediately\nbecause an event is already queued up and waiting");

// Never waits, also not for another thread's call: that thread may take
// whatever is queued, so an event() here might have to wait.
PyObject *con_eventwouldblock(PyObject *self, PyObject *args) {
	if (!PyArg_ParseTuple(args, ""))
		return nullptr;
	Call call(self, Clock::now());
	if (call.othersturn())
		return Py_BuildValue("b", 1);
	if (!call.ok())
		return nullptr;
	char wouldblock = rpc_wouldblock(call.handle()) ? 1 : 0;
	return Py_BuildValue("b", wouldblock);
}

PyDoc_STRVAR(con_bounce__doc__,
             "bounce(tuple)\n\nCalled with an event tuple as returned by event().  Returns None");

PyObject *con_bounce(PyObject *self, PyObject *args) {
	int w, t;
	Position r0, r1;
	PyObject *textarg;
	if (!PyArg_ParseTuple(args, "(iiO&O&U)", &w, &t, toposition, &r0, toposition, &r1,
	                      &textarg))
		return nullptr;
	TextArg text;
	if (!text.encode(textarg))
		return nullptr;
	if (!r0.carried() || !r1.carried())
		return misuse(self, rangeerror);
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
	m.r.p0 = r0.wire();
	m.r.p1 = r1.wire();
	m.flag = 0;
	m.s = copy;
	Handle *h = call.handle();
	bool wasconnected = rpc_isconnected(h);
	// The write may wait while the editor's side of the socket is full.
	if (unlocked([&] { return rpc_bounce(h, &m); }) == 0)
		return none();
	free(m.s); // left to us when the message was refused unsent
	// The library gives no text for a bounce: the module's words for each
	// kind, the texts the library prints on standard error.
	switch (rpc_failure(h)) {
	case RPC_EMISUSE: return misuse(self, "can only bounce events");
	case RPC_EOUTOFRANGE: return misuse(self, "window id out of range");
	case RPC_ETOOLARGE: return misuse(self, "message too long");
	default: return connectionfailure(self, wasconnected);
	}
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
	if (requestfailed(self, call.handle(), err))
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
	if (requestfailed(self, call.handle(), err))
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
	if (requestfailed(self, call.handle(), err))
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
// zero when the range is reversed.  It need never exceed the longest text a
// reply can carry, since the library refuses longer messages: so a huge
// range costs no more than the longest reply.
size_t readbuffersize(uint32_t from, uint32_t to) {
	if (to < from)
		return 0;
	uint64_t room = uint64_t(UTFmax) * (uint64_t(to) - from) + 1;
	return size_t(std::min<uint64_t>(room, uint64_t(MAXTEXT) + 1));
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
	// Called from within the library's wait: the lock is taken here in
	// case the wait runs without it.
	PyGILState_STATE gil = PyGILState_Ensure();
	result->str = decodeutf8text(text, len);
	PyGILState_Release(gil);
	return 0;
}

// One read request of [from, to): the string, or null with the failure's
// exception set.  A reply longer than the range allows is the editor's
// broken promise, not our misuse: quib.error itself.
PyObject *readrange(PyObject *self, Handle *h, int w, uint32_t from, uint32_t to) {
	ReadResult result{readbuffersize(from, to), nullptr};
	Range r = {from, to};
	const char *err = unlocked([&] { return rpc_readwith(h, w, r, decodereply, &result); });
	if (err != nullptr && rpc_failure(h) == RPC_ETOOLARGE && !conof(self)->closing) {
		Py_XDECREF(result.str);
		return raise(typestate(self)->error, err);
	}
	if (requestfailed(self, h, err)) {
		Py_XDECREF(result.str);
		return nullptr;
	}
	return result.str; // null if decoding failed, with the interpreter's error set
}

// Times read(w) measures the window and reads it, when another client
// shortens the window between the two and the read is refused.
constexpr int WHOLE_READ_TRIES = 3;

// read(w): the window's length, then [0, length) in one request, so the
// text is what the window held at one moment (a prefix of it, if another
// client lengthened the window in between).
PyObject *readwhole(PyObject *self, Handle *h, int w) {
	for (int attempt = 1;; attempt++) {
		uint32_t len = 0;
		const char *err = unlocked([&] { return rpc_length(h, w, &len); });
		if (requestfailed(self, h, err))
			return nullptr;
		PyObject *text = readrange(self, h, w, 0, len);
		if (text != nullptr || attempt == WHOLE_READ_TRIES || conof(self)->closing
		    || rpc_failure(h) != RPC_EREFUSED
		    || !PyErr_ExceptionMatches(typestate(self)->editorerror))
			return text;
		PyErr_Clear();
	}
}

PyObject *con_read(PyObject *self, PyObject *args) {
	int w;
	Position from, to;
	if (!PyArg_ParseTuple(args, "i|O&O&:read", &w, toposition, &from, toposition, &to))
		return nullptr;
	bool whole = !from.given;
	if (!whole && !to.given) {
		PyErr_SetString(PyExc_TypeError,
		                "read() takes a window and, optionally, from and to");
		return nullptr;
	}
	if (!whole && (!from.carried() || !to.carried() || to.value < from.value))
		return misuse(self, rangeerror);
	Call call(self);
	if (!call.ok())
		return nullptr;
	if (whole)
		return readwhole(self, call.handle(), w);
	return readrange(self, call.handle(), w, from.wire(), to.wire());
}

PyDoc_STRVAR(con_replace__doc__,
             "replace(w:integer, from:integer, to:integer, s:string)\n\nreplace the text in 'w' "
             "from 'from' to 'to' with 's'\n");

PyObject *con_replace(PyObject *self, PyObject *args) {
	int w;
	Position from, to;
	PyObject *textarg;
	if (!PyArg_ParseTuple(args, "iO&O&U", &w, toposition, &from, toposition, &to, &textarg))
		return nullptr;
	TextArg text;
	if (!text.encode(textarg))
		return nullptr;
	if (!from.carried() || !to.carried() || from.value > to.value)
		return misuse(self, rangeerror);
	Call call(self);
	if (!call.ok())
		return nullptr;
	Range r = {from.wire(), to.wire()};
	const char *err = unlocked([&] { return rpc_replace(call.handle(), w, r, text.get()); });
	if (requestfailed(self, call.handle(), err))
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
	Position from, to;
	PyObject *textarg;
	if (!PyArg_ParseTuple(args, "iO&O&Ui", &w, toposition, &from, toposition, &to, &textarg,
	                      &flag))
		return nullptr;
	TextArg text;
	if (!text.encode(textarg))
		return nullptr;
	if (!from.carried() || !to.carried())
		return misuse(self, rangeerror);
	Call call(self);
	if (!call.ok())
		return nullptr;
	Range r = {from.wire(), to.wire()};
	const char *err =
		unlocked([&] { return rpc_goto(call.handle(), &w, &r, text.get(), Bool(flag)); });
	if (requestfailed(self, call.handle(), err))
		return nullptr;
	return Py_BuildValue("(ikk)", w, (unsigned long)r.p0, (unsigned long)r.p1);
}

// ---------------------------------------------------------------------------
// Beyond the fourteen: closing, the descriptor, with-blocks

PyDoc_STRVAR(con_close__doc__,
             "close()\n\nRelease the connection at once: the editor sees the client leave.\n"
             "Later calls raise quib.error \"handle not connected\"; closing again does nothing.\n"
             "A call under way in another thread is ended: it raises the same.");

PyObject *con_close(PyObject *self, PyObject *) {
	conobject *con = conof(self);
	if (con->h == nullptr)
		return none();
	if (!takeforclose(self))
		return nullptr;
	if (con->h != nullptr)
		closehandle(con);
	giveturn(con->turn);
	return none();
}

PyDoc_STRVAR(con_fileno__doc__,
             "fileno()\n\nThe connection's socket, to wait on with select, selectors or asyncio.\n"
             "Call event() while eventwouldblock() is false before waiting on it: events\n"
             "that came in during a request wait in the connection, not in the socket.");

// The socket's number as the Connection keeps it, so that an event loop
// never waits here for another thread's call: the number stays as it is
// until the handle is disconnected (which only a call can find) or closed.
PyObject *con_fileno(PyObject *self, PyObject *) {
	conobject *con = conof(self);
	if (con->h == nullptr)
		return misuse(self, notconnected);
	if (con->fd < 0)
		return raise(typestate(self)->connectionlost, notconnected);
	return PyLong_FromLong(con->fd);
}

PyObject *con_enter(PyObject *self, PyObject *) {
	if (conof(self)->h == nullptr)
		return misuse(self, notconnected);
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
	if (con->turn.held) // the handle is the caller's until the call ends
		return PyUnicode_FromFormat("<quib.Connection connected fd=%d, in a call>",
		                            con->fd);
	if (con->fd < 0 || !rpc_isconnected(con->h))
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

PyDoc_STRVAR(Contype__doc__, "Quib connection\n\nHolds the state for a connection to Quib\n");

// Releasing the handle closes the socket, so the editor sees us leave.  No
// call can be under way: each holds a reference to the object.
void con_dealloc(PyObject *self) {
	PyTypeObject *type = Py_TYPE(self);
	conobject *con = conof(self);
	rpc_freehandle(con->h); // accepts a handle that was never made
	if (con->wakefd >= 0)
		close(con->wakefd);
	turn_destroy(con->turn);
	auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
	release(self);
	Py_DECREF(type); // instances of a heap type hold a reference to it
}

PyType_Slot con_slots[] = {
	{Py_tp_dealloc, reinterpret_cast<void *>(con_dealloc)},
	{Py_tp_repr, reinterpret_cast<void *>(con_repr)},
	{Py_tp_doc, const_cast<char *>(Contype__doc__)},
	{Py_tp_methods, con_methods},
	{0, nullptr},
};

// No constructor: a Connection comes only from quib.Connection(), which
// connects.  No attribute setter: with no instance dictionary the generic
// one refuses every assignment.  Not a base type.
PyType_Spec con_spec = {
	"quib.Connection",
	sizeof(conobject),
	0,
	Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
	con_slots,
};

// A Connection around a connected socket, which it owns from here on; null
// with an exception set (the socket closed).
PyObject *newconobject(QuibState *state, int fd) {
	PyTypeObject *type = state->contype;
	auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
	auto *self = reinterpret_cast<conobject *>(alloc(type, 0));
	if (self == nullptr) {
		close(fd);
		return nullptr;
	}
	self->h = nullptr;
	self->fd = -1;
	self->wakefd = -1;
	self->closing = false;
	if (!turn_init(self->turn)) {
		close(fd);
		Py_DECREF(self);
		return nullptr;
	}
	self->wakefd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	if (self->wakefd < 0) {
		PyErr_SetFromErrno(PyExc_OSError);
		close(fd);
		Py_DECREF(self);
		return nullptr;
	}
	self->h = rpc_init(fd); // which never fails
	self->fd = fd;
	rpc_setinterrupt(self->h, interrupted);
	return reinterpret_cast<PyObject *>(self);
}

// ---------------------------------------------------------------------------
// The module's function

PyDoc_STRVAR(quib_Connection__doc__,
             "Connection()\n\nReturn a connection object.\nUses $QUIBFIFO if set");

// The failed rendezvous as quib.ConnectFailed "client_connect", with the
// library's reason as the attribute reason (and a note, shown under the
// traceback, where the interpreter has notes) and its kind as kind.
PyObject *connectfailed(QuibState *state) {
	PyObject *exc = PyObject_CallFunction(state->connectfailed, "s", "client_connect");
	if (exc == nullptr)
		return nullptr;
	PyObject *reason = PyUnicode_DecodeFSDefault(client_connect_reason());
	PyObject *kind = PyLong_FromLong(long(client_connect_failure()));
	bool made = reason != nullptr && kind != nullptr
	            && PyObject_SetAttrString(exc, "reason", reason) == 0
	            && PyObject_SetAttrString(exc, "kind", kind) == 0;
	if (made && *client_connect_reason() != '\0' && PyObject_HasAttrString(exc, "add_note")) {
		PyObject *noted = PyObject_CallMethod(exc, "add_note", "O", reason);
		made = noted != nullptr;
		Py_XDECREF(noted);
	}
	Py_XDECREF(reason);
	Py_XDECREF(kind);
	if (made)
		PyErr_SetObject(state->connectfailed, exc);
	Py_DECREF(exc);
	return nullptr;
}

// Connection(*, fifo=None, timeout=None): the FIFO as a path (str, bytes
// or os.PathLike) or None for the usual search; the rendezvous's time-out
// in seconds, None for the library's CONNECT_TIMEOUT.
struct ConnectArgs {
	PyObject *fifo = nullptr; // bytes, ours, or null for None
	std::optional<double> seconds;
	~ConnectArgs() { Py_XDECREF(fifo); }

	bool parse(PyObject *args, PyObject *kwds) {
		static const char *keywords[] = {"fifo", "timeout", nullptr};
		PyObject *fifoarg = Py_None, *timeoutarg = Py_None;
		if (!PyArg_ParseTupleAndKeywords(args, kwds, "|$OO:Connection",
		                                 const_cast<char **>(keywords), &fifoarg,
		                                 &timeoutarg))
			return false;
		if (fifoarg != Py_None && !PyUnicode_FSConverter(fifoarg, &fifo))
			return false;
		return parseseconds(timeoutarg, &seconds);
	}

	ConnectOptions options() const {
		ConnectOptions opt{};
		opt.fifo = fifo != nullptr ? PyBytes_AsString(fifo) : nullptr;
		opt.timeout_ms = -1;
		if (seconds) // whole milliseconds, rounded up, and at most ~24 days
			opt.timeout_ms = int(std::min(std::ceil(*seconds * 1000), double(INT_MAX)));
		// Ctrl-C (a handler that raises) gives the rendezvous up at once.
		opt.interrupt = interruptedwith;
		opt.ctx = nullptr;
		return opt;
	}
};

// The rendezvous may wait (up to its time-out) for the editor: without the
// interpreter's lock, like every other wait.
PyObject *quib_Connection(PyObject *module, PyObject *args, PyObject *kwds) {
	ConnectArgs given;
	if (!given.parse(args, kwds))
		return nullptr;
	QuibState *state = modstate(module);
	ConnectOptions opt = given.options();
	int fd = unlocked([&] { return client_connectwith(&opt); });
	if (fd < 0) {
		// Ctrl-C during the wait for the editor is what the user wants to
		// hear about, rather than the failure it caused.
		if (PyErr_Occurred() || PyErr_CheckSignals() < 0)
			return nullptr;
		return connectfailed(state);
	}
	return newconobject(state, fd);
}

PyMethodDef quib_methods[] = {
	{"Connection", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(quib_Connection)),
         METH_VARARGS | METH_KEYWORDS, quib_Connection__doc__},
	{nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// The module

PyDoc_STRVAR(quib_module_documentation,
             "Open, manipulate, monitor Quib windows\n\nEverything is accessed through a "
             "Connection object.\nWindows are represented by an integer.\nGOTO, EXEC, DESTROY and "
             "REPLACE are event bitmask values.");

PyDoc_STRVAR(ConnectFailed__doc__,
             "quib.Connection() could not reach the editor.  str(e) is \"client_connect\";\n"
             "e.reason says why, in words, and e.kind is the library's number for it.");
PyDoc_STRVAR(ConnectionLost__doc__,
             "The connection is gone: the editor went away (\"lost connection\"), or the\n"
             "connection failed earlier (\"handle not connected\").  Connect again.");
PyDoc_STRVAR(EditorError__doc__,
             "The editor refused the request; str(e) is the editor's own text.  The\n"
             "connection stays usable.");
PyDoc_STRVAR(UsageError__doc__,
             "The call itself was wrong, and nothing was sent: the Connection is closed,\n"
             "the thread is already inside a call on it, or the library refused the\n"
             "request's arguments before sending.");

// quib.error "and every text" stays, and is the base of the others.
bool addexceptions(PyObject *module, QuibState *state) {
	state->error = PyErr_NewException("quib.error", nullptr, nullptr);
	if (state->error == nullptr || PyModule_AddObjectRef(module, "error", state->error) < 0)
		return false;
	const struct {
		const char *qualified, *name, *doc;
		PyObject **slot;
	} subclasses[] = {
		{"quib.ConnectFailed", "ConnectFailed", ConnectFailed__doc__,
	         &state->connectfailed},
		{"quib.ConnectionLost", "ConnectionLost", ConnectionLost__doc__,
	         &state->connectionlost},
		{"quib.EditorError", "EditorError", EditorError__doc__, &state->editorerror},
		{"quib.UsageError", "UsageError", UsageError__doc__, &state->usageerror},
	};
	for (const auto &s : subclasses) {
		*s.slot = PyErr_NewExceptionWithDoc(s.qualified, s.doc, state->error, nullptr);
		if (*s.slot == nullptr || PyModule_AddObjectRef(module, s.name, *s.slot) < 0)
			return false;
	}
	return true;
}

bool addconstants(PyObject *module, QuibState *) {
	const struct {
		const char *name;
		long value;
	} constants[] = {
		{"GOTO", WEgoto}, {"EXEC", WEexec}, {"DESTROY", WEdestroy}, {"REPLACE", WEreplace}};
	for (const auto &c : constants)
		if (PyModule_AddIntConstant(module, c.name, c.value) < 0)
			return false;
	return true;
}

const char eventdoc[] = "An event, as event() returns it and bounce() takes it: a tuple\n"
			"(window, type, r0, r1, text) of the window, the event type (EXEC, GOTO,\n"
			"DESTROY or REPLACE), the affected range [r0, r1) and its text.";

// quib.Event: a named tuple, so unpacking, indexing, len and comparison
// with plain tuples work as on a plain 5-tuple.
bool addeventtype(PyObject *module, QuibState *state) {
	PyObject *collections = PyImport_ImportModule("collections");
	if (collections == nullptr)
		return false;
	PyObject *namedtuple = PyObject_GetAttrString(collections, "namedtuple");
	Py_DECREF(collections);
	PyObject *args = Py_BuildValue("(s[sssss])", "Event", "window", "type", "r0", "r1", "text");
	PyObject *kwargs = Py_BuildValue("{ss}", "module", "quib");
	if (namedtuple != nullptr && args != nullptr && kwargs != nullptr)
		state->eventtype = PyObject_Call(namedtuple, args, kwargs);
	Py_XDECREF(namedtuple);
	Py_XDECREF(args);
	Py_XDECREF(kwargs);
	if (state->eventtype == nullptr)
		return false;
	PyObject *doc = PyUnicode_FromString(eventdoc);
	bool documented =
		doc != nullptr && PyObject_SetAttrString(state->eventtype, "__doc__", doc) == 0;
	Py_XDECREF(doc);
	if (!documented)
		return false;
	state->tuplenew = reinterpret_cast<newfunc>(PyType_GetSlot(&PyTuple_Type, Py_tp_new));
	return state->tuplenew != nullptr
	       && PyModule_AddObjectRef(module, "Event", state->eventtype) == 0;
}

bool addconnectiontype(PyObject *module, QuibState *state) {
	PyObject *type = PyType_FromModuleAndSpec(module, &con_spec, nullptr);
	state->contype = reinterpret_cast<PyTypeObject *>(type);
	return type != nullptr && PyModule_AddObjectRef(module, "ConnectionType", type) == 0;
}

bool addversion(PyObject *module, QuibState *) {
	return PyModule_AddStringConstant(module, "__version__", QUIB_VERSION) == 0;
}

// What the module holds besides its function, made in this order; a part
// of the module's is one more line here.
using Part = bool (*)(PyObject *module, QuibState *state);
const Part parts[] = {
	addexceptions,     // quib.error and its subclasses
	addconstants,      // GOTO, EXEC, DESTROY, REPLACE
	addeventtype,      // quib.Event
	addconnectiontype, // quib.ConnectionType
	addversion,        // __version__
};

// Only exhausted memory makes a part fail: the import then raises, with
// the part's exception (or ImportError where the part set none), and the
// interpreter goes on.
int quib_exec(PyObject *module) {
	QuibState *state = modstate(module);
	for (Part add : parts)
		if (!add(module, state) || PyErr_Occurred()) {
			if (!PyErr_Occurred())
				PyErr_SetString(PyExc_ImportError, "can't initialize module quib");
			return -1;
		}
	if (quib_addpackagepath(module) < 0) // quib.aio and the other submodules
		return -1;
	return 0;
}

int quib_traverse(PyObject *module, visitproc visit, void *arg) {
	QuibState *state = modstate(module);
	Py_VISIT(state->error);
	Py_VISIT(state->connectfailed);
	Py_VISIT(state->connectionlost);
	Py_VISIT(state->editorerror);
	Py_VISIT(state->usageerror);
	Py_VISIT(state->eventtype);
	Py_VISIT(state->contype);
	return 0;
}

int quib_clear(PyObject *module) {
	QuibState *state = modstate(module);
	Py_CLEAR(state->error);
	Py_CLEAR(state->connectfailed);
	Py_CLEAR(state->connectionlost);
	Py_CLEAR(state->editorerror);
	Py_CLEAR(state->usageerror);
	Py_CLEAR(state->eventtype);
	Py_CLEAR(state->contype);
	return 0;
}

void quib_free(void *module) { quib_clear(static_cast<PyObject *>(module)); }

PyModuleDef_Slot quib_slots[] = {
	{Py_mod_exec, reinterpret_cast<void *>(quib_exec)},
	{0, nullptr},
};

PyModuleDef quib_module = {
	PyModuleDef_HEAD_INIT, "quib",       quib_module_documentation,
	sizeof(QuibState),     quib_methods, quib_slots,
	quib_traverse,         quib_clear,   quib_free,
};

} // namespace

void closehandle(conobject *con) {
	rpc_freehandle(con->h);
	con->h = nullptr;
	if (con->wakefd >= 0)
		close(con->wakefd);
	con->wakefd = -1;
	con->closing = false;
}

} // namespace quib

PyMODINIT_FUNC PyInit_quib(void) { return PyModuleDef_Init(&quib::quib_module); }
