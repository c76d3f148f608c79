// Waiting for the editor without holding up the interpreter: one call at a
// time into a connection (other threads wait their turn), the interpreter's
// lock given up while a call waits, Python's signal handlers run when a
// signal interrupts a wait, and the asynchronous signals held back on every
// thread but the main one, so that Ctrl-C reaches the thread that runs them.
#ifndef QUIB_WAITING_H
#define QUIB_WAITING_H

#include <chrono>
#include <csignal>
#include <optional>

#include "connection.h"

namespace quib {

// --- Time-outs

using Clock = std::chrono::steady_clock;

// When a wait stops: never, or at a point in time.
using Deadline = std::optional<Clock::time_point>;

// A timeout argument: None, or a number of seconds not below zero; false
// with ValueError or TypeError set.  seconds gets the number (or stays as it
// is for None).
bool parseseconds(PyObject *arg, std::optional<double> *seconds);
Deadline deadlineafter(const std::optional<double> &seconds);

// Sets up a connection's turn; false with OSError set.  turn_destroy
// accepts a turn that turn_init never set up.
bool turn_init(Turn &turn);
void turn_destroy(Turn &turn);

// One call into a connection, for the scope of a method, made after its
// arguments are parsed and before anything is sent.  Waits while another
// thread's call is under way (without the interpreter's lock; Ctrl-C on the
// main thread ends the wait with KeyboardInterrupt), and refuses, with
// quib.UsageError and nothing sent, a closed Connection and a call from the
// thread that is already inside one (a signal handler calling into the
// Connection whose call it interrupted).
class Call {
public:
	// With a deadline, the wait for another thread's call to end is given
	// up when it passes (at once, for a deadline of now).
	explicit Call(PyObject *self, const Deadline &deadline = std::nullopt);
	~Call();
	Call(const Call &) = delete;
	Call &operator=(const Call &) = delete;

	// False with an exception set, or without one when the turn stayed
	// another thread's until the deadline (othersturn).
	bool ok() const { return entered_; }
	bool othersturn() const { return othersturn_; }
	Handle *handle() const { return con_->h; }

private:
	conobject *con_;
	bool entered_ = false;
	bool othersturn_ = false;
};

// close(): the turn taken from any call under way on another thread, which
// is woken (its wait ends, and the call raises) by shutting the socket down.
// With the turn held, true; false with an exception set (the re-entry of
// the thread inside a call, or Ctrl-C while waiting: then the call under
// way closes the handle as it ends).
bool takeforclose(PyObject *self);
void giveturn(Turn &turn);

// --- Waiting without the interpreter's lock

// This thread's state while it waits without the lock; the interrupt hooks
// take the lock back with it.
extern thread_local PyThreadState *waiting;

// True on the process's main thread, the one that runs Python's handlers.
bool onmainthread();

// Runs the Python signal handlers with the lock; true when one raised.
bool handlersraised();

// Hooks for a library wait that a signal interrupted (EINTR): they run the
// handlers and give the wait up only when one of them raised.
int interrupted();
int interruptedwith(void *ctx);

// Off the main thread, holds the asynchronous signals back for a wait: the
// kernel then hands a signal for the process to the main thread, whose
// Python handlers see it at once, instead of to this one, where it would
// only cut the wait short.  The signals of a fault stay open.
class SignalsToMainThread {
public:
	SignalsToMainThread();
	~SignalsToMainThread();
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

enum class Readiness { bytes, timedout, peerclosed, raised };

// Waits until the socket has bytes to read, the peer has closed it, or the
// deadline passes, without the interpreter's lock.  On EINTR the handlers
// run, and the wait goes on with what is left of it.
Readiness waitreadable(int fd, const Deadline &deadline);

} // namespace quib

#endif // QUIB_WAITING_H
