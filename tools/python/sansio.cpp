// quib._sansio: what quib.aio stands on.  Protocol offers the sans-I/O
// core (protocol.h) to Python: fed the bytes an event loop received, it
// holds the events (as quib's event type) and the replies it numbered; it
// encodes requests and bounces into bytes for the loop to write.  start()
// offers the library's rendezvous in two steps, so that a loop waits on the
// listening descriptor while the library makes every check.
//
// Nothing here blocks, waits or takes a lock of its own: the caller's event
// loop does the I/O, on one thread.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <deque>
#include <unordered_map>

#include "libmsg.h"
#include "protocol.h"

namespace {

// Per-module state, read through stateof(). Each pointer is a strong reference that sansio_exec
// sets, sansio_traverse visits and sansio_clear drops; sansio_start reads rendezvoustype to make
// its objects.
struct SansioState {
	PyTypeObject *protocoltype;
	PyTypeObject *rendezvoustype;
};

SansioState *stateof(PyObject *module) {
	return static_cast<SansioState *>(PyModule_GetState(module));
}

// Editor texts may hold any bytes; surrogateescape makes a str of every one
// of them, and encoding back gives the same bytes (as the blocking module).
PyObject *fromtext(const char *s, size_t len) {
	// A byte that is not valid UTF-8 becomes a lone surrogate: 0xFF decodes to U+DCFF, and
	// encodetext turns that back into 0xFF.
	return PyUnicode_DecodeUTF8(s, Py_ssize_t(len), "surrogateescape");
}

// A str argument as the UTF-8 bytes the wire carries, NUL-terminated (a
// bytes object always is).  Null with ValueError for an embedded NUL, which
// would cut the text short on the wire.
PyObject *encodetext(PyObject *str) {
	if (!PyUnicode_Check(str)) {
		PyErr_SetString(PyExc_TypeError, "text must be str");
		return nullptr;
	}
	// Only the surrogates U+DC80 to U+DCFF stand for raw bytes. Any other lone surrogate, such as
	// U+D800, makes the encoder raise UnicodeEncodeError, which goes to the caller as it is.
	PyObject *bytes = PyUnicode_AsEncodedString(str, "utf-8", "surrogateescape");
	if (bytes == nullptr)
		return nullptr;
	// The size leaves out the terminating NUL, so a hit here is always a NUL inside the text.
	if (memchr(PyBytes_AsString(bytes), 0, size_t(PyBytes_Size(bytes))) != nullptr) {
		Py_DECREF(bytes);
		PyErr_SetString(PyExc_ValueError, "embedded null character");
		return nullptr;
	}
	return bytes;
}

// The message in wire form, as a new bytes object.
PyObject *flattened(const Msg &m) {
	int size = msg_size(&m);
	// Made uninitialised and filled in place, which is allowed only while nobody else has seen the
	// new bytes object. The size must come from the same message that is flattened, so m has to be
	// complete, its number included, before this is called.
	PyObject *out = PyBytes_FromStringAndSize(nullptr, size);
	if (out != nullptr)
		msg_flatten(&m, reinterpret_cast<unsigned char *>(PyBytes_AsString(out)));
	return out;
}

// Gives static text, so nothing is to be freed. Callers test for Refusal::none first; the empty
// string is only there to give every path a return value.
const char *refusaltext(Protocol::Refusal why) {
	switch (why) {
	case Protocol::Refusal::window: return "window id out of range";
	case Protocol::Refusal::toolong: return "message too long";
	case Protocol::Refusal::noevent: return "can only bounce events";
	case Protocol::Refusal::none: break;
	}
	return "";
}

// The same pattern as refusaltext: static strings, with proto_broken handling Broken::none before
// it calls this.
const char *brokentext(Broken why) {
	switch (why) {
	case Broken::badcookie: return "malformed message from the editor: bad cookie";
	case Broken::tooshort: return "malformed message from the editor: length too short";
	case Broken::toolong: return "malformed message from the editor: longer than MAXMSGSIZE";
	case Broken::none: break;
	}
	return "";
}

// ---------------------------------------------------------------------------
// Protocol

struct protoobject {
	// The object owns a reference to everything it points at in Python, including each entry of
	// events and replies. The containers sit behind pointers because the allocator only zeroes the
	// memory and runs no C++ constructors; proto_new makes them and proto_dealloc deletes them.
	PyObject_HEAD
	Protocol *core;
	PyObject *eventtype; // what events are made as
	PyObject *tuplenew;  // tuple.__new__ when it makes eventtype, else null
	PyObject *refused;   // raised for what the wire cannot carry
	std::deque<PyObject *> *events;
	// Keys are 0 to 65535, since every insertion and lookup masks the number with 0xFFFF. The
	// limit does not apply here: a reply stays until reply() or abandon() takes it out, a newer
	// one replaces it, or the object dies.
	std::unordered_map<int, PyObject *> *replies; // by the number on the wire
	size_t limit;                                 // most events held; more are dropped
	size_t dropped;                               // events dropped since the last look
};

protoobject *protoof(PyObject *self) { return reinterpret_cast<protoobject *>(self); }

// Gives back the map's references and then empties it, so that no released pointer stays reachable
// through it.
void dropreplies(protoobject *p) {
	for (auto &[number, reply] : *p->replies)
		Py_DECREF(reply);
	p->replies->clear();
}

void proto_dealloc(PyObject *self) {
	protoobject *p = protoof(self);
	// Read before the memory is released, because an instance of a heap type owns a reference to
	// its type and that reference must be dropped last, after tp_free.
	PyTypeObject *type = Py_TYPE(self);
	// Untracked first, so that a collection set off by one of the releases below cannot traverse a
	// half-destroyed object.
	PyObject_GC_UnTrack(self);
	if (p->events) {
		for (PyObject *ev : *p->events)
			Py_DECREF(ev);
		delete p->events;
	}
	if (p->replies) {
		dropreplies(p);
		delete p->replies;
	}
	delete p->core;
	Py_XDECREF(p->eventtype);
	Py_XDECREF(p->tuplenew);
	Py_XDECREF(p->refused);
	// Under the limited API the type struct is opaque, so tp_free has to be fetched through
	// PyType_GetSlot.
	auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
	release(self);
	Py_DECREF(type);
}

int proto_traverse(PyObject *self, visitproc visit, void *arg) {
	protoobject *p = protoof(self);
	Py_VISIT(p->eventtype);
	Py_VISIT(p->tuplenew);
	Py_VISIT(p->refused);
	// Instances of heap types hold a reference to their type, and the collector must be shown it
	// to account for cycles that pass through the type.
	Py_VISIT(Py_TYPE(self));
	return 0;
}

// The fastest maker of eventtype objects that makes them right: a named
// tuple's own __new__ is Python code, tuple.__new__ on the type is not.
PyObject *findtuplenew(PyObject *eventtype) {
	PyObject *tuplenew =
		PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyTuple_Type), "__new__");
	if (tuplenew == nullptr)
		return nullptr;
	// Tries the call that makeevent will make, tuple.__new__(eventtype, (0, 0, 0, 0, "")), on
	// sample fields. It passes only if the result is an instance of eventtype with five items; for
	// a type that is no tuple subclass the call raises TypeError.
	PyObject *probe = PyObject_CallFunction(tuplenew, "O(iiiis)", eventtype, 0, 0, 0, 0, "");
	bool works = probe != nullptr && PyObject_IsInstance(probe, eventtype) == 1
	             && PyObject_Length(probe) == 5;
	Py_XDECREF(probe);
	// A failed probe is an answer and not an error. Its exception must not stay set, or proto_new
	// would return an object with an exception pending.
	PyErr_Clear();
	// Null tells makeevent to call eventtype itself with the five fields.
	if (!works)
		Py_CLEAR(tuplenew);
	return tuplenew;
}

PyObject *proto_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
	static const char *keywords[] = {"event", "refused", "limit", nullptr};
	PyObject *eventtype, *refused;
	// Without a limit argument the count of held events is in effect unbounded.
	Py_ssize_t limit = PY_SSIZE_T_MAX;
	if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|n:Protocol", const_cast<char **>(keywords),
	                                 &eventtype, &refused, &limit))
		return nullptr;
	// A limit of 0 would make proto_cut drop every event, as its test is events->size() >= limit.
	if (limit < 1) {
		PyErr_SetString(PyExc_ValueError, "limit must be at least 1");
		return nullptr;
	}
	// The allocator returns zeroed memory and takes the reference to the type that proto_dealloc
	// gives back. Zeroed fields also let proto_traverse run before everything below is set, since
	// Py_VISIT skips null.
	auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
	protoobject *p = reinterpret_cast<protoobject *>(alloc(type, 0));
	if (p == nullptr)
		return nullptr;
	p->core = new Protocol;
	p->events = new std::deque<PyObject *>;
	p->replies = new std::unordered_map<int, PyObject *>;
	p->eventtype = Py_NewRef(eventtype);
	p->refused = Py_NewRef(refused);
	p->tuplenew = findtuplenew(eventtype);
	p->limit = size_t(limit);
	p->dropped = 0;
	return reinterpret_cast<PyObject *>(p);
}

// Makes one event in the order (w, t, p0, p1, text), as a new reference. The text is decoded into
// a str of its own, so the event does not depend on m afterwards.
PyObject *makeevent(protoobject *p, const Msg &m, size_t len) {
	// The N format takes over the new str from fromtext. If decoding failed, the null makes
	// Py_BuildValue fail too and the exception stays set.
	PyObject *fields = Py_BuildValue("(iikkN)", int(m.w), int(m.t), (unsigned long)m.r.p0,
	                                 (unsigned long)m.r.p1, fromtext(m.s, len));
	if (fields == nullptr)
		return nullptr;
	// The two makers are called differently: tuple.__new__ gets the type and the whole tuple as
	// one iterable, while PyObject_CallObject spreads the tuple into five positional arguments.
	PyObject *ev = p->tuplenew ? PyObject_CallFunctionObjArgs(p->tuplenew, p->eventtype, fields,
	                                                          nullptr)
	                           : PyObject_CallObject(p->eventtype, fields);
	Py_DECREF(fields);
	return ev;
}

// A reply as (type, window, p0, p1, text); an error reply's text is cut
// as the library cuts it, to MAXERRMSG - 1 bytes.
PyObject *makereply(const Msg &m, size_t len) {
	// The cut counts bytes and may split a character. That still decodes: a leading 0xC3 left
	// alone becomes U+DCC3.
	if (m.t == WRerror && len > MAXERRMSG - 1)
		len = MAXERRMSG - 1;
	// Type comes before window here, the other way round from the events that makeevent builds.
	return Py_BuildValue("(iikkN)", int(m.t), int(m.w), (unsigned long)m.r.p0,
	                     (unsigned long)m.r.p1, fromtext(m.s, len));
}

// Bits of the mask that feed() returns, so they can be combined: 5 means that events are held and
// the stream is broken. The values are part of the Python interface.
enum : int { GOTEVENTS = 1, GOTREPLY = 2, GOTBROKEN = 4 };

// Cuts every whole message that the bytes at hand hold.
int proto_cut(protoobject *p) {
	// Gathers the GOT bits for what this call cut. A return of -1 means a Python exception is set;
	// it cannot be mistaken for a mask, which lies between 0 and 7.
	int got = 0;
	Msg m;
	size_t len;
	for (;;) {
		Protocol::Kind kind = p->core->next(&m, &len);
		if (kind == Protocol::Kind::none)
			return got;
		// Messages cut before the broken one are kept, and their bits are reported along with
		// GOTBROKEN.
		if (kind == Protocol::Kind::broken)
			return got | GOTBROKEN;
		// At the limit the newest event is the one lost, and those already held keep their order.
		// The test comes before makeevent, so no Python object is made for a dropped event.
		// Replies are never dropped for the limit.
		if (kind == Protocol::Kind::event && p->events->size() >= p->limit) {
			p->dropped++;
		} else if (kind == Protocol::Kind::event) {
			PyObject *ev = makeevent(p, m, len);
			if (ev == nullptr)
				return -1;
			p->events->push_back(ev);
			got |= GOTEVENTS;
		} else {
			PyObject *reply = makereply(m, len);
			if (reply == nullptr)
				return -1;
			// Masked to 16 bits in the same way as in proto_reply and proto_abandon, so that the
			// keys agree whatever the sign of the field: -1 and 65535 both give 65535.
			int number = m.m & 0xFFFF;
			auto [at, fresh] = p->replies->emplace(number, reply);
			// When the number is already there, emplace leaves the old entry alone and does not
			// store the new reply. The old reference is then released and the new one put in its
			// place, so the map owns exactly one per number.
			if (!fresh) { // a number come round again: the newer reply
				Py_DECREF(at->second);
				at->second = reply;
			}
			got |= GOTREPLY;
		}
	}
}

PyDoc_STRVAR(proto_feed__doc__,
             "feed($self, data, /)\n--\n\nTakes received bytes and cuts the whole messages among "
             "them.\nReturns a mask: 1 events are held, 2 a reply came, 4 the stream is\nbroken "
             "(see broken()); bytes fed after that are ignored.");

PyObject *proto_feed(PyObject *self, PyObject *arg) {
	protoobject *p = protoof(self);
	char *data;
	Py_ssize_t n;
	// Accepts bytes objects only and raises TypeError for anything else. The pointer is borrowed
	// from arg, which the caller keeps alive during the call.
	if (PyBytes_AsStringAndSize(arg, &data, &n) < 0)
		return nullptr;
	// Once the stream is broken the mask is 4 alone, even if events are still held; event() and
	// reply() go on handing out what was cut earlier.
	if (p->core->broken() != Broken::none)
		return PyLong_FromLong(GOTBROKEN);
	p->core->feed(data, size_t(n));
	int got = proto_cut(p);
	if (got < 0)
		return nullptr;
	// The events bit speaks of what is held, not of what just came. If two events are left from
	// before and this call brings only part of a message, the mask is still 1. The reply bit, by
	// contrast, covers this call only.
	if (!p->events->empty())
		got |= GOTEVENTS;
	return PyLong_FromLong(got);
}

PyDoc_STRVAR(proto_event__doc__,
             "event($self, /)\n--\n\nThe oldest event held, taken out; None when none is held.");

PyObject *proto_event(PyObject *self, PyObject *) {
	protoobject *p = protoof(self);
	if (p->events->empty())
		Py_RETURN_NONE;
	// The deque's reference passes to the caller, so there is neither an increment nor a
	// decrement.
	PyObject *ev = p->events->front();
	p->events->pop_front();
	return ev;
}

PyDoc_STRVAR(proto_held__doc__, "held($self, /)\n--\n\nHow many events are held.");

PyObject *proto_held(PyObject *self, PyObject *) {
	return PyLong_FromSize_t(protoof(self)->events->size());
}

PyDoc_STRVAR(proto_dropped__doc__,
             "dropped($self, /)\n--\n\nHow many events were dropped, the limit of those held being "
             "reached,\nsince the last call.");

PyObject *proto_dropped(PyObject *self, PyObject *) {
	protoobject *p = protoof(self);
	size_t n = p->dropped;
	// Reading resets the count, so each dropped event is reported by one call only.
	p->dropped = 0;
	return PyLong_FromSize_t(n);
}

PyDoc_STRVAR(proto_reply__doc__, "reply($self, number, /)\n--\n\nThe reply to request `number`, "
                                 "taken out, as (type, window, "
                                 "p0, p1,\ntext); None while it has not come.");

PyObject *proto_reply(PyObject *self, PyObject *arg) {
	protoobject *p = protoof(self);
	long number = PyLong_AsLong(arg);
	// PyLong_AsLong returns -1 both for an error and for the number -1, and only the pending
	// exception tells them apart.
	if (number == -1 && PyErr_Occurred())
		return nullptr;
	auto at = p->replies->find(int(number & 0xFFFF));
	if (at == p->replies->end())
		Py_RETURN_NONE;
	// The map's reference goes to the caller and the entry is erased, so asking again for the same
	// number gives None unless another reply with it has come.
	PyObject *reply = at->second;
	p->replies->erase(at);
	return reply;
}

PyDoc_STRVAR(
	proto_abandon__doc__,
	"abandon($self, number, /)\n--\n\nGives up the reply to request `number`: dropped now if "
	"it is held,\nskipped when it comes.");

PyObject *proto_abandon(PyObject *self, PyObject *arg) {
	protoobject *p = protoof(self);
	long number = PyLong_AsLong(arg);
	if (number == -1 && PyErr_Occurred())
		return nullptr;
	// Both places are dealt with: the core is told about a reply that has not been cut yet, and
	// the map is searched for one that proto_cut has already stored. Abandoning a number with no
	// reply held is no error.
	p->core->abandon(int(number));
	auto at = p->replies->find(int(number & 0xFFFF));
	if (at != p->replies->end()) {
		Py_DECREF(at->second);
		p->replies->erase(at);
	}
	Py_RETURN_NONE;
}

PyDoc_STRVAR(
	proto_broken__doc__,
	"broken($self, /)\n--\n\nWhy the stream cannot be read any further, or None while it can.");

PyObject *proto_broken(PyObject *self, PyObject *) {
	Broken why = protoof(self)->core->broken();
	if (why == Broken::none)
		Py_RETURN_NONE;
	return PyUnicode_FromString(brokentext(why));
}

// A position or a window id as the wire carries it: 0 to `most`.
bool wirenumber(PyObject *arg, unsigned long most, unsigned long *out) {
	// Returns false only with a Python exception set. A number out of range gives true with *out
	// at most + 1, so that the caller can pick the message for the `refused` exception: with most
	// 65535, both -1 and 70000 come out as 65536.
	if (!PyLong_Check(arg)) {
		PyErr_SetString(PyExc_TypeError, "an integer is required");
		return false;
	}
	int overflow = 0;
	long long v = PyLong_AsLongLongAndOverflow(arg, &overflow);
	// An integer too big for long long also gives -1, but with overflow set and no exception, so
	// 2**70 passes this test and is marked out of range below.
	if (v == -1 && PyErr_Occurred())
		return false;
	*out = (overflow != 0 || v < 0 || (unsigned long long)v > most) ? most + 1
	                                                                : (unsigned long)v;
	return true;
}

// Always returns null, so a method can return it directly or use it as one branch of a conditional
// expression.
PyObject *refuse(protoobject *p, const char *text) {
	PyErr_SetString(p->refused, text);
	return nullptr;
}

PyDoc_STRVAR(
	proto_request__doc__,
	"request($self, t, w, p0, p1, flag, text, /)\n--\n\nA request of type t as (number, "
	"bytes): the number its reply will\nbear and the message to write.  text may be "
	"None (the empty text).\nA window id outside 0 to 65535 (\"window id out of range\"), a "
	"position\noutside 0 to 2**32 - 1 (\"range out of bounds\"), a flag outside 0 to "
	"65535\nor a text too long for one message raise the `refused` exception, and no\n"
	"number is used up.");

PyObject *proto_request(PyObject *self, PyObject *args) {
	protoobject *p = protoof(self);
	int t;
	PyObject *warg, *p0arg, *p1arg, *flagarg, *textarg;
	if (!PyArg_ParseTuple(args, "iOOOOO:request", &t, &warg, &p0arg, &p1arg, &flagarg,
	                      &textarg))
		return nullptr;
	unsigned long w, p0, p1, flag;
	// All four types are checked before any range, so a wrong type raises TypeError even if an
	// earlier argument is out of range.
	if (!wirenumber(warg, 0xFFFF, &w) || !wirenumber(p0arg, 0xFFFFFFFF, &p0)
	    || !wirenumber(p1arg, 0xFFFFFFFF, &p1) || !wirenumber(flagarg, 0xFFFF, &flag))
		return nullptr;
	if (w > 0xFFFF)
		return refuse(p, "window id out of range");
	if (p0 > 0xFFFFFFFF || p1 > 0xFFFFFFFF)
		return refuse(p, "range out of bounds");
	if (flag > 0xFFFF)
		return refuse(p, "flag out of range");
	PyObject *bytes = nullptr;
	// For None, bytes stays null and msg_fill gets a null text.
	if (textarg != Py_None && (bytes = encodetext(textarg)) == nullptr)
		return nullptr;
	// The limit counts encoded bytes, not characters: "é" counts as two.
	if (bytes && size_t(PyBytes_Size(bytes)) > Protocol::maxtext) {
		Py_DECREF(bytes);
		return refuse(p, "message too long");
	}
	Msg m;
	msg_fill(&m, Mtype(t), int(w), range(uint32_t(p0), uint32_t(p1)), (unsigned short)flag,
	         bytes ? PyBytes_AsString(bytes) : nullptr);
	// The core puts the number into m here, so flattening has to come after; bytes flattened
	// earlier would lack it.
	Protocol::Refusal why = p->core->request(&m);
	PyObject *out = why == Protocol::Refusal::none ? flattened(m) : refuse(p, refusaltext(why));
	// Released only after flattening, so the text outlives its last use through m. It is null when
	// the text was None.
	Py_XDECREF(bytes);
	if (out == nullptr) {
		// The core accepted the request but making the bytes object failed. The message will never
		// be written and no reply can come, so the number is given up.
		if (why == Protocol::Refusal::none)
			p->core->abandon(m.m);
		return nullptr;
	}
	// N hands the reference to out over to the tuple.
	return Py_BuildValue("(iN)", int(m.m), out);
}

PyDoc_STRVAR(
	proto_bounce__doc__,
	"bounce($self, event, /)\n--\n\nThe bytes that send an event (w, t, r0, r1, s) back to "
	"the editor,\nwith message number 0 and flag 0.  A type above 9 (no event), a "
	"window\nid outside 0 to 65535 or a text too long raise the `refused` exception.");

PyObject *proto_bounce(PyObject *self, PyObject *args) {
	protoobject *p = protoof(self);
	int w, t;
	PyObject *r0arg, *r1arg, *textarg;
	// The inner parentheses unpack the single event argument into its five fields, so a named
	// tuple works as well as a plain one. U insists on a str, so None is not taken as an empty
	// text here.
	if (!PyArg_ParseTuple(args, "(iiOOU):bounce", &w, &t, &r0arg, &r1arg, &textarg))
		return nullptr;
	unsigned long r0, r1;
	if (!wirenumber(r0arg, 0xFFFFFFFF, &r0) || !wirenumber(r1arg, 0xFFFFFFFF, &r1))
		return nullptr;
	if (r0 > 0xFFFFFFFF || r1 > 0xFFFFFFFF)
		return refuse(p, "range out of bounds");
	PyObject *bytes = encodetext(textarg);
	if (bytes == nullptr)
		return nullptr;
	Msg m;
	msg_fill(&m, Mtype(unsigned(t)), w, range(uint32_t(r0), uint32_t(r1)), 0,
	         PyBytes_AsString(bytes));
	m.m = 0;
	// A static call that takes no core state: a bounce uses up no request number, and it works
	// even when this object's stream is broken.
	Protocol::Refusal why = Protocol::bounce(m);
	PyObject *out = why == Protocol::Refusal::none ? flattened(m) : refuse(p, refusaltext(why));
	Py_DECREF(bytes);
	return out;
}

PyMethodDef proto_methods[] = {
	{"feed", proto_feed, METH_O, proto_feed__doc__},
	{"event", proto_event, METH_NOARGS, proto_event__doc__},
	{"held", proto_held, METH_NOARGS, proto_held__doc__},
	{"dropped", proto_dropped, METH_NOARGS, proto_dropped__doc__},
	{"reply", proto_reply, METH_O, proto_reply__doc__},
	{"abandon", proto_abandon, METH_O, proto_abandon__doc__},
	{"broken", proto_broken, METH_NOARGS, proto_broken__doc__},
	{"request", proto_request, METH_VARARGS, proto_request__doc__},
	{"bounce", proto_bounce, METH_VARARGS, proto_bounce__doc__},
	{nullptr, nullptr, 0, nullptr},
};

PyDoc_STRVAR(proto__doc__,
             "Protocol(event, refused, limit=sys.maxsize)\n\nThe client's side of the editor's "
             "wire protocol, "
             "without I/O: fed the\nbytes that came, it holds the events (made as `event` from "
             "(w, t, r0,\nr1, s)) and the replies to the requests it numbered.  One caller at "
             "a\ntime: it takes no lock.  It holds at most `limit` events; more are\ndropped "
             "and counted (see dropped()).");

// Methods cast self straight to protoobject. The spec below leaves out Py_TPFLAGS_BASETYPE, so
// Python code cannot subclass the type.
PyType_Slot proto_slots[] = {
	{Py_tp_new, reinterpret_cast<void *>(proto_new)},
	{Py_tp_dealloc, reinterpret_cast<void *>(proto_dealloc)},
	{Py_tp_traverse, reinterpret_cast<void *>(proto_traverse)},
	{Py_tp_methods, proto_methods},
	{Py_tp_doc, const_cast<char *>(proto__doc__)},
	{0, nullptr},
};

PyType_Spec proto_spec = {
	"quib._sansio.Protocol",
	sizeof(protoobject),
	0,
	Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
	proto_slots,
};

// ---------------------------------------------------------------------------
// The rendezvous in two steps

struct rdvobject {
	// Holds no Python object besides its type, which is why the type does without the garbage
	// collector.
	PyObject_HEAD
	PendingConnect *pending; // null once finished or closed
	int listenfd;
};

rdvobject *rdvof(PyObject *self) { return reinterpret_cast<rdvobject *>(self); }

// The one place where a rendezvous ends, reached from finish(), close() and deallocation. These
// can follow one another, so client_connect_free is passed null when pending has gone already.
// Resetting both fields prevents a second free and makes fileno() report -1.
void rdv_release(rdvobject *r) {
	client_connect_free(r->pending);
	r->pending = nullptr;
	r->listenfd = -1;
}

void rdv_dealloc(PyObject *self) {
	PyTypeObject *type = Py_TYPE(self);
	rdv_release(rdvof(self));
	auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
	release(self);
	Py_DECREF(type);
}

// Neither library call takes a handle, so this has to be called straight after the call that
// failed, as rdv_finish and sansio_start do.
PyObject *failure() {
	return Py_BuildValue("(is)", int(client_connect_failure()), client_connect_reason());
}

PyDoc_STRVAR(rdv_fileno__doc__,
             "fileno($self, /)\n--\n\nThe listening descriptor: wait until it is readable, then "
             "finish().\n-1 once the rendezvous has ended.");

PyObject *rdv_fileno(PyObject *self, PyObject *) { return PyLong_FromLong(rdvof(self)->listenfd); }

PyDoc_STRVAR(
	rdv_finish__doc__,
	"finish($self, /)\n--\n\nThe connected socket's descriptor (the caller's from now on), "
	"None when\nthere is nothing to accept yet (wait again), or (kind, reason) when "
	"the\nrendezvous failed.  The rendezvous has ended unless it gave None.");

PyObject *rdv_finish(PyObject *self, PyObject *) {
	rdvobject *r = rdvof(self);
	if (r->pending == nullptr) {
		PyErr_SetString(PyExc_ValueError, "the rendezvous has ended");
		return nullptr;
	}
	int fd = client_connect_finish(r->pending);
	// -2 means nothing to accept yet: pending stays as it is, so the caller can wait on the same
	// descriptor and call finish() again.
	if (fd == -2)
		Py_RETURN_NONE;
	// Built before rdv_release, so that the failure's kind and reason are read before the library
	// frees the rendezvous.
	PyObject *result = fd >= 0 ? PyLong_FromLong(fd) : failure();
	rdv_release(r);
	return result;
}

PyDoc_STRVAR(
	rdv_close__doc__,
	"close($self, /)\n--\n\nGives the rendezvous up (or ends it) and cleans up the socket and "
	"the\nprivate directory.  Closing again does nothing.");

PyObject *rdv_close(PyObject *self, PyObject *) {
	rdv_release(rdvof(self));
	Py_RETURN_NONE;
}

PyMethodDef rdv_methods[] = {
	{"fileno", rdv_fileno, METH_NOARGS, rdv_fileno__doc__},
	{"finish", rdv_finish, METH_NOARGS, rdv_finish__doc__},
	{"close", rdv_close, METH_NOARGS, rdv_close__doc__},
	{nullptr, nullptr, 0, nullptr},
};

PyType_Slot rdv_slots[] = {
	{Py_tp_dealloc, reinterpret_cast<void *>(rdv_dealloc)},
	{Py_tp_methods, rdv_methods},
	{Py_tp_doc, const_cast<char *>("A rendezvous with the editor under way; see start().")},
	{0, nullptr},
};

// Python code cannot instantiate the type, so every object comes from sansio_start and begins with
// a live pending.
PyType_Spec rdv_spec = {
	"quib._sansio.Rendezvous",
	sizeof(rdvobject),
	0,
	Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
	rdv_slots,
};

PyDoc_STRVAR(sansio_start__doc__,
             "start(fifo, timeout_ms, /)\n--\n\nStarts a rendezvous with the editor whose FIFO "
             "is `fifo` (None: $QUIBFIFO,\nelse the usual path): finds and checks the FIFO, "
             "listens in a private\ndirectory and writes the socket's name into the FIFO.  "
             "Returns a\nRendezvous, or (kind, reason) when it failed.  Nothing waits.");

PyObject *sansio_start(PyObject *module, PyObject *args) {
	PyObject *fifoarg;
	int timeout_ms;
	if (!PyArg_ParseTuple(args, "Oi:start", &fifoarg, &timeout_ms))
		return nullptr;
	PyObject *fifobytes = nullptr;
	// The converter takes str, bytes or a path-like object and stores a new bytes reference, or
	// returns 0 with an exception set.
	if (fifoarg != Py_None && !PyUnicode_FSConverter(fifoarg, &fifobytes))
		return nullptr;
	ConnectOptions opt = {};
	opt.fifo = fifobytes ? PyBytes_AsString(fifobytes) : nullptr;
	opt.timeout_ms = timeout_ms;
	int listenfd = -1;
	PendingConnect *pending = client_connect_start(&opt, &listenfd);
	// opt.fifo points into fifobytes, so the reference has to last until client_connect_start has
	// returned.
	Py_XDECREF(fifobytes);
	if (pending == nullptr)
		return failure();
	PyTypeObject *type = stateof(module)->rendezvoustype;
	auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
	rdvobject *r = reinterpret_cast<rdvobject *>(alloc(type, 0));
	if (r == nullptr) {
		// No object took ownership of pending, so it must be freed here or the rendezvous would
		// leak.
		client_connect_free(pending);
		return nullptr;
	}
	r->pending = pending;
	r->listenfd = listenfd;
	return reinterpret_cast<PyObject *>(r);
}

PyMethodDef sansio_functions[] = {
	{"start", sansio_start, METH_VARARGS, sansio_start__doc__},
	{nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// The module

int sansio_exec(PyObject *module) {
	SansioState *state = stateof(module);
	PyObject *proto = PyType_FromModuleAndSpec(module, &proto_spec, nullptr);
	// Stored before the check, so that the state owns the reference whatever happens next.
	// PyModule_AddObjectRef takes a reference of its own, and if a later step fails sansio_clear
	// releases this one.
	state->protocoltype = reinterpret_cast<PyTypeObject *>(proto);
	if (proto == nullptr || PyModule_AddObjectRef(module, "Protocol", proto) < 0)
		return -1;
	PyObject *rdv = PyType_FromModuleAndSpec(module, &rdv_spec, nullptr);
	state->rendezvoustype = reinterpret_cast<PyTypeObject *>(rdv);
	if (rdv == nullptr || PyModule_AddObjectRef(module, "Rendezvous", rdv) < 0)
		return -1;
	const struct {
		const char *name;
		long value;
	} constants[] = {
		{"MAXTEXT", long(Protocol::maxtext)},
		{"CONNECT_TIMEOUT", CONNECT_TIMEOUT},
		{"CONNECT_ETIMEDOUT", CONNECT_ETIMEDOUT},
		{"WRerror", WRerror},
	};
	// The values are plain ints on the module, so Python code can compare them with the kind in a
	// failure tuple or the type in a reply.
	for (const auto &c : constants)
		if (PyModule_AddIntConstant(module, c.name, c.value) < 0)
			return -1;
	return 0;
}

int sansio_traverse(PyObject *module, visitproc visit, void *arg) {
	SansioState *state = stateof(module);
	Py_VISIT(state->protocoltype);
	Py_VISIT(state->rendezvoustype);
	return 0;
}

// May run twice, once from the collector and again through sansio_free. Py_CLEAR leaves null
// behind, so the second run does nothing.
int sansio_clear(PyObject *module) {
	SansioState *state = stateof(module);
	Py_CLEAR(state->protocoltype);
	Py_CLEAR(state->rendezvoustype);
	return 0;
}

void sansio_free(void *module) { sansio_clear(static_cast<PyObject *>(module)); }

PyModuleDef_Slot sansio_slots[] = {
	{Py_mod_exec, reinterpret_cast<void *>(sansio_exec)},
	{0, nullptr},
};

PyModuleDef sansio_module = {
	PyModuleDef_HEAD_INIT,
	"quib._sansio",
	"The sans-I/O protocol core and the two-step rendezvous that quib.aio stands on.",
	sizeof(SansioState),
	sansio_functions,
	sansio_slots,
	sansio_traverse,
	sansio_clear,
	sansio_free,
};

} // namespace

// Multi-phase initialisation: this only hands over the definition. The import system then creates
// the module with its state and runs sansio_exec on it, so each module object gets types of its
// own.
PyMODINIT_FUNC PyInit__sansio(void) { return PyModuleDef_Init(&sansio_module); }
