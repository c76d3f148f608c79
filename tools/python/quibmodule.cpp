// The Python module quib: a Connection object per connection to the editor,
// whose fourteen methods each map onto one operation of libmsg.
//
// Built against the Limited API of Python 3.10, so one abi3 wheel serves
// every later interpreter.  The interpreter's lock is held throughout, also
// while a method waits for the editor; Ctrl-C reaches us as EINTR from the
// handle's read, and the handle's interrupt hook turns it into the pending
// KeyboardInterrupt.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "libmsg.h"

namespace {

// ---------------------------------------------------------------------------
// Module state and the object record

struct QuibState {
	PyObject *error;       // quib.error
	PyTypeObject *contype; // the Connection type
};

struct conobject {
	PyObject_HEAD
	Handle *h; // never null on an object that Python code can reach
};

QuibState *modstate(PyObject *module) {
	return static_cast<QuibState *>(PyModule_GetState(module));
}

QuibState *typestate(PyObject *self) {
	return static_cast<QuibState *>(PyType_GetModuleState(Py_TYPE(self)));
}

Handle *handle(PyObject *self) { return reinterpret_cast<conobject *>(self)->h; }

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

// The event operations report failure without a text; say what happened.
const char *connectionfailure(bool wasconnected) {
	return wasconnected ? "lost connection" : "handle not connected";
}

// A bounce fails at its write, which disconnects the handle, or before it,
// when the text is too long for any message: then nothing was sent and the
// connection is as good as before.
const char *bouncefailure(Handle *h, bool wasconnected) {
	if (wasconnected && rpc_isconnected(h))
		return "message too long";
	return connectionfailure(wasconnected);
}

const char rangeerror[] = "range out of bounds";

// The handle's hook for a read interrupted by a signal: run the Python
// signal handlers; give up the wait only when one of them raised.
int interrupted() { return PyErr_CheckSignals() < 0 ? 1 : 0; }

PyObject *none() { Py_RETURN_NONE; }

// ---------------------------------------------------------------------------
// The fourteen methods

PyDoc_STRVAR(con_list__doc__,
	"List currently open windows\n\nlist()\nReturns list of (name, id) tuples representing currently open windows");

PyObject *con_list(PyObject *self, PyObject *args) {
	if (!PyArg_ParseTuple(args, ""))
		return nullptr;
	char *buf = nullptr;
	if (const char *err = rpc_list(handle(self), &buf))
		return fail(self, err);
	OwnedText text(buf);
	return fromtext(text.get());
}

PyDoc_STRVAR(con_win__doc__,
	"open a window\n\nwin(name:string, isBackedUp:integer)\nReturns an integer window identifier, to be used for later operations on the window\n");

PyObject *con_win(PyObject *self, PyObject *args) {
	PyObject *namearg;
	int backedup;
	if (!PyArg_ParseTuple(args, "Ui", &namearg, &backedup))
		return nullptr;
	TextArg name;
	if (!name.encode(namearg))
		return nullptr;
	int id = 0;
	auto backup = static_cast<unsigned short>(backedup & 0xFFFF);
	if (const char *err = rpc_new(handle(self), name.get(), &id, backup))
		return fail(self, err);
	return PyLong_FromLong(id);
}

PyDoc_STRVAR(con_event__doc__,
	"event()\n\nreturns an event tuple (w, t, r0, r1, s), whose fields are:\nw: window identifier\nt: event type\nr0, r1: affected range\ns: string\n\nThe meaning (if any) of the values of r0, r1 and s depend\non the event type 't'\n");

PyObject *con_event(PyObject *self, PyObject *args) {
	if (!PyArg_ParseTuple(args, ""))
		return nullptr;
	Handle *h = handle(self);
	bool wasconnected = rpc_isconnected(h);
	Msg m;
	if (rpc_event(h, &m) < 0)
		return fail(self, connectionfailure(wasconnected));
	OwnedText text(m.s); // released whether or not the tuple can be built
	PyObject *s = fromtext(text.get());
	if (s == nullptr)
		return nullptr;
	PyObject *tuple = Py_BuildValue("(iillO)", int(m.w), int(m.t), long(m.r.p0), long(m.r.p1), s);
	Py_DECREF(s);
	return tuple;
}

PyDoc_STRVAR(con_eventwouldblock__doc__,
	"eventwouldblock()\n\nIf eventwouldblock() returns true, calling event() might have to wait.\nIf eventwouldblock() returns false, calling event() would return immediately\nbecause an event is already queued up and waiting");

PyObject *con_eventwouldblock(PyObject *self, PyObject *args) {
	if (!PyArg_ParseTuple(args, ""))
		return nullptr;
	char wouldblock = rpc_wouldblock(handle(self)) ? 1 : 0;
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
	Handle *h = handle(self);
	bool wasconnected = rpc_isconnected(h);
	bool noevent = unsigned(t) > unsigned(WEfencepost);
	if (rpc_bounce(h, &m) < 0) {
		// A refused message keeps its text; the copy is still ours.
		if (noevent) {
			free(copy);
			return fail(self, "can only bounce events");
		}
		return fail(self, bouncefailure(h, wasconnected));
	}
	return none();
}

PyDoc_STRVAR(con_attach__doc__,
	"attach(w:integer, mask:integer)\n\n'w' is a window identifier as obtained by new() or list().\n'mask' is a bitmask of event types.\n\nSets the mask of events to be sent to us.\n");

PyObject *con_attach(PyObject *self, PyObject *args) {
	int w, mask;
	if (!PyArg_ParseTuple(args, "ii", &w, &mask))
		return nullptr;
	auto bits = static_cast<unsigned short>(mask & 0xFFFF);
	if (const char *err = rpc_attach(handle(self), w, bits))
		return fail(self, err);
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
	if (const char *err = request(handle(self), w, text.get()))
		return fail(self, err);
	return none();
}

// getname and gettools: a window, a text back.
using QueryRequest = char *(*)(Handle *, int, char **);

PyObject *queryrequest(PyObject *self, PyObject *args, QueryRequest request) {
	int w;
	if (!PyArg_ParseTuple(args, "i", &w))
		return nullptr;
	char *buf = nullptr;
	if (const char *err = request(handle(self), w, &buf))
		return fail(self, err);
	OwnedText text(buf);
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

PyDoc_STRVAR(con_read__doc__, "read(w:integer, from:integer, to:integer)\n\nreturns a (UTF) string\n");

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
	size_t most;   // what the range allows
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
	Range r = {uint32_t(from), uint32_t(to)};
	if (const char *err = rpc_readwith(handle(self), w, r, decodereply, &result))
		return fail(self, err);
	return result.str;   // null if decoding failed, with the interpreter's error set
}

PyDoc_STRVAR(con_replace__doc__,
	"replace(w:integer, from:integer, to:integer, s:string)\n\nreplace the text in 'w' from 'from' to 'to' with 's'\n");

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
	Range r = {uint32_t(from), uint32_t(to)};
	if (const char *err = rpc_replace(handle(self), w, r, text.get()))
		return fail(self, err);
	return none();
}

PyDoc_STRVAR(con_run__doc__,
	"run(w:integer, s:string)\n\nhas the same effect as sweeping 's' with B2  in window 'w'\n");

PyObject *con_run(PyObject *self, PyObject *args) {
	return textrequest(self, args, rpc_exec);
}

PyDoc_STRVAR(con_goto__doc__,
	"goto(w:integer, from:long, to:long, s:string, flag:integer)\n\nhas the same effect as sweeping 's' with B3  in window 'w',\nand starting any search at range(from,to), except that we only\nwarp and select text if 'flag' is set.\n\nReturns a tuple (w:integer, from:long, to:long),\nwhich represents the window and selection that was\nopened.\n");

PyObject *con_goto(PyObject *self, PyObject *args) {
	int w, flag;
	long from, to;
	PyObject *textarg;
	if (!PyArg_ParseTuple(args, "illUi", &w, &from, &to, &textarg, &flag))
		return nullptr;
	TextArg text;
	if (!text.encode(textarg))
		return nullptr;
	Range r = {uint32_t(from), uint32_t(to)};
	if (const char *err = rpc_goto(handle(self), &w, &r, text.get(), Bool(flag)))
		return fail(self, err);
	return Py_BuildValue("(ill)", w, long(r.p0), long(r.p1));
}

PyMethodDef con_methods[] = {
	{"list", con_list, METH_VARARGS, con_list__doc__},
	{"win", con_win, METH_VARARGS, con_win__doc__},
	{"event", con_event, METH_VARARGS, con_event__doc__},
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
	{nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// The Connection type

PyDoc_STRVAR(Contype__doc__, "Quib connection\n\nHolds the state for a connection to Quib\n");

// Releasing the handle closes the socket, so the editor sees us leave.
void con_dealloc(PyObject *self) {
	PyTypeObject *type = Py_TYPE(self);
	rpc_freehandle(handle(self)); // accepts a handle that was never made
	auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
	release(self);
	Py_DECREF(type); // instances of a heap type hold a reference to it
}

PyType_Slot con_slots[] = {
	{Py_tp_dealloc, reinterpret_cast<void *>(con_dealloc)},
	{Py_tp_doc, const_cast<char *>(Contype__doc__)},
	{Py_tp_methods, con_methods},
	{0, nullptr},
};

// No attribute setter: with no instance dictionary the generic one refuses
// every assignment.  Instances come only from quib.Connection(), never from
// calling the type, so no object exists without a handle.
PyType_Spec con_spec = {
	"quib.Connection",
	sizeof(conobject),
	0,
	Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
	con_slots,
};

PyObject *newconobject(QuibState *state) {
	PyTypeObject *type = state->contype;
	auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
	auto *self = reinterpret_cast<conobject *>(alloc(type, 0));
	if (self == nullptr)
		return nullptr;
	self->h = nullptr;
	int fd = client_connect();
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
	rpc_setinterrupt(self->h, interrupted);
	return reinterpret_cast<PyObject *>(self);
}

// ---------------------------------------------------------------------------
// The module

PyDoc_STRVAR(quib_Connection__doc__, "Connection()\n\nReturn a connection object.\nUses $QUIBFIFO if set");

PyObject *quib_Connection(PyObject *module, PyObject *args) {
	if (!PyArg_ParseTuple(args, ""))
		return nullptr;
	return newconobject(modstate(module));
}

PyMethodDef quib_methods[] = {
	{"Connection", quib_Connection, METH_VARARGS, quib_Connection__doc__},
	{nullptr, nullptr, 0, nullptr},
};

PyDoc_STRVAR(quib_module_documentation,
	"Open, manipulate, monitor Quib windows\n\nEverything is accessed through a Connection object.\nWindows are represented by an integer.\nGOTO, EXEC, DESTROY and REPLACE are event bitmask values.");

bool addattributes(PyObject *module, QuibState *state) {
	state->error = PyErr_NewException("quib.error", nullptr, nullptr);
	if (state->error == nullptr || PyModule_AddObjectRef(module, "error", state->error) < 0)
		return false;
	const struct {
		const char *name;
		long value;
	} constants[] = {{"GOTO", WEgoto}, {"EXEC", WEexec}, {"DESTROY", WEdestroy}, {"REPLACE", WEreplace}};
	for (const auto &c : constants)
		if (PyModule_AddIntConstant(module, c.name, c.value) < 0)
			return false;
	PyObject *type = PyType_FromModuleAndSpec(module, &con_spec, nullptr);
	state->contype = reinterpret_cast<PyTypeObject *>(type);
	return type != nullptr;
}

// Only exhausted memory can make this fail; the module cannot work then.
int quib_exec(PyObject *module) {
	if (!addattributes(module, modstate(module)) || PyErr_Occurred())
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
	PyModuleDef_HEAD_INIT,
	"quib",
	quib_module_documentation,
	sizeof(QuibState),
	quib_methods,
	quib_slots,
	quib_traverse,
	quib_clear,
	quib_free,
};

} // namespace

PyMODINIT_FUNC PyInit_quib(void) { return PyModuleDef_Init(&quib_module); }
