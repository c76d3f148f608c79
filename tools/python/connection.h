// What the files of the module quib share: its state, the Connection object
// record, and the turn that lets one call at a time into a connection.
#ifndef QUIB_CONNECTION_H
#define QUIB_CONNECTION_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <semaphore.h>

#include "libmsg.h"

namespace quib {

// The module's objects, held in its state so that every interpreter that
// imports quib has its own.
struct QuibState {
	PyObject *error;          // quib.error, the base of the others
	PyObject *connectfailed;  // quib.ConnectFailed: the rendezvous failed
	PyObject *connectionlost; // quib.ConnectionLost: the editor went away
	PyObject *editorerror;    // quib.EditorError: the editor refused a request
	PyObject *usageerror;     // quib.UsageError: the call itself was wrong
	PyObject *eventtype;      // quib.Event, the named tuple of an event
	newfunc tuplenew;         // the tuple type's constructor, to make an Event
	PyTypeObject *contype;    // the Connection type (quib.ConnectionType)
};

// The right to make a call into a connection.  A thread that wants it while
// another holds it waits (without the interpreter's lock); the holder itself
// coming back in, from a signal handler, is refused.  Plain data: the object
// record that holds it is zeroed memory, set up by turn_init.
struct Turn {
	sem_t free;            // 1 while nobody holds the turn
	bool ready;            // free was initialised
	bool held;             // held by owner: read and written with the interpreter's lock
	unsigned long owner;   // the holding thread
	unsigned long forkgen; // the fork generation in which owner took it
};

struct conobject {
	PyObject_HEAD
	Handle *h;    // null once closed
	int fd;       // the handle's socket number, -1 once a call found it disconnected
	int wakefd;   // our own descriptor of that socket, never reused while the
		      // object lives: close() shuts the socket down through it to
		      // wake a call in another thread; -1 when there is none
	bool closing; // close() is waiting for the call under way to end
	Turn turn;
};

// The module's own texts for a connection that cannot take a call.
inline constexpr char notconnected[] = "handle not connected";
inline constexpr char busy[] = "connection busy: another call on it is under way";

inline conobject *conof(PyObject *self) { return reinterpret_cast<conobject *>(self); }

inline QuibState *modstate(PyObject *module) {
	return static_cast<QuibState *>(PyModule_GetState(module));
}

inline QuibState *typestate(PyObject *self) {
	return static_cast<QuibState *>(PyType_GetModuleState(Py_TYPE(self)));
}

// Releases the handle and our descriptor of its socket: the editor sees the
// client leave.  With the interpreter's lock, and with the turn or alone.
void closehandle(conobject *con);

} // namespace quib

#endif // QUIB_CONNECTION_H
