#include "waiting.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>

namespace quib {

namespace {

// Counts the forks that led to this process.  A turn set up or last reset in
// an earlier generation belongs to threads that a fork left behind in the
// parent: whoever held it, or waited for it, does not exist here.
unsigned long forkgeneration = 0;

// 1 on the main thread, 0 on another, -1 not yet asked.
thread_local int mainthread = -1;

void afterforkinchild() {
	++forkgeneration;
	mainthread = 1; // the thread that forked is the child's only one
}

[[maybe_unused]] const int atforkregistered = pthread_atfork(nullptr, nullptr, afterforkinchild);

unsigned long thisthread() { return PyThread_get_thread_ident(); }

// A turn copied by fork from a parent with other threads may be held, or
// about to be taken, by a thread that is not here: start it afresh.  The
// thread that forked may hold it itself (a fork inside a signal handler
// during a call); that turn stays as it is, for the call on its stack to
// give back.
void resetafterfork(Turn &turn) {
	if (turn.forkgen == forkgeneration)
		return;
	turn.forkgen = forkgeneration;
	if (turn.held && turn.owner == thisthread())
		return;
	sem_destroy(&turn.free);
	sem_init(&turn.free, 0, 1);
	turn.held = false;
}

void mark(Turn &turn) {
	turn.held = true;
	turn.owner = thisthread();
}

enum class Waited { taken, timedout, raised };

// The realtime clock's time that is `left` from now, for sem_timedwait.
timespec realtimeafter(Clock::duration left) {
	timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
	long long total = now.tv_nsec + ns % 1000000000LL;
	timespec at;
	at.tv_sec = now.tv_sec + time_t(ns / 1000000000LL + total / 1000000000LL);
	at.tv_nsec = long(total % 1000000000LL);
	return at;
}

// Waits for the turn without the interpreter's lock, until the deadline if
// there is one (measured on the steady clock, so that setting the time of
// day moves nothing).  A signal ends the wait (sem_wait is never
// restarted): the handlers run, and the wait goes on unless one of them
// raised.
Waited waitturn(Turn &turn, const Deadline &deadline = std::nullopt) {
	while (sem_trywait(&turn.free) != 0) {
		Clock::duration left{};
		if (deadline) {
			left = *deadline - Clock::now();
			if (left <= Clock::duration::zero())
				return Waited::timedout;
		}
		int failed = unlocked([&] {
			int done;
			if (deadline) {
				timespec at = realtimeafter(left);
				done = sem_timedwait(&turn.free, &at);
			} else {
				done = sem_wait(&turn.free);
			}
			return done == 0 ? 0 : errno;
		});
		if (failed == 0)
			break;
		if (failed == ETIMEDOUT)
			continue; // the steady clock decides
		if (failed != EINTR) {
			errno = failed;
			PyErr_SetFromErrno(PyExc_OSError);
			return Waited::raised;
		}
		if (PyErr_CheckSignals() < 0)
			return Waited::raised;
	}
	mark(turn);
	return Waited::taken;
}

// The re-entry of the thread that holds the turn: refused, since the call
// under way is in the middle of using the handle.
bool reentry(PyObject *self) {
	Turn &turn = conof(self)->turn;
	if (!(turn.held && turn.owner == thisthread()))
		return false;
	PyErr_SetString(typestate(self)->usageerror, busy);
	return true;
}

} // namespace

bool turn_init(Turn &turn) {
	if (sem_init(&turn.free, 0, 1) != 0) {
		PyErr_SetFromErrno(PyExc_OSError);
		return false;
	}
	turn.ready = true;
	turn.held = false;
	turn.owner = 0;
	turn.forkgen = forkgeneration;
	return true;
}

void turn_destroy(Turn &turn) {
	if (turn.ready)
		sem_destroy(&turn.free);
	turn.ready = false;
}

void giveturn(Turn &turn) {
	turn.held = false;
	sem_post(&turn.free);
}

Call::Call(PyObject *self, const Deadline &deadline) : con_(conof(self)) {
	PyObject *usage = typestate(self)->usageerror;
	if (con_->h == nullptr) {
		PyErr_SetString(usage, notconnected);
		return;
	}
	resetafterfork(con_->turn);
	if (reentry(self))
		return;
	Waited waited = waitturn(con_->turn, deadline);
	othersturn_ = waited == Waited::timedout;
	if (waited != Waited::taken)
		return;
	if (con_->h == nullptr) { // closed while we waited
		giveturn(con_->turn);
		PyErr_SetString(usage, notconnected);
		return;
	}
	entered_ = true;
}

Call::~Call() {
	if (!entered_)
		return;
	if (con_->closing) {
		// close() woke us and waits for the turn, or gave up waiting
		// (Ctrl-C): either way the handle goes now.
		closehandle(con_);
	} else if (con_->fd >= 0 && !rpc_isconnected(con_->h)) {
		// The library closed its descriptor; ours must not keep the
		// socket open for the editor.
		if (con_->wakefd >= 0)
			close(con_->wakefd);
		con_->wakefd = -1;
		con_->fd = -1;
	}
	giveturn(con_->turn);
}

bool takeforclose(PyObject *self) {
	conobject *con = conof(self);
	resetafterfork(con->turn);
	if (reentry(self))
		return false;
	if (sem_trywait(&con->turn.free) == 0) {
		mark(con->turn);
		return true;
	}
	// Another thread is inside a call, perhaps waiting for the editor for
	// as long as it takes: end its wait, and let it raise.
	con->closing = true;
	if (con->wakefd >= 0)
		shutdown(con->wakefd, SHUT_RDWR);
	return waitturn(con->turn) == Waited::taken;
}

// --- Waiting without the interpreter's lock

thread_local PyThreadState *waiting = nullptr;

bool onmainthread() {
	if (mainthread < 0)
		mainthread = pid_t(syscall(SYS_gettid)) == getpid() ? 1 : 0;
	return mainthread == 1;
}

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

int interrupted() { return handlersraised() ? 1 : 0; }

int interruptedwith(void *) { return interrupted(); }

SignalsToMainThread::SignalsToMainThread() {
	if (onmainthread())
		return;
	sigset_t async;
	sigfillset(&async);
	for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
		sigdelset(&async, fault);
	masked_ = pthread_sigmask(SIG_BLOCK, &async, &old_) == 0;
}

SignalsToMainThread::~SignalsToMainThread() {
	if (masked_)
		pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

// --- Time-outs

bool parseseconds(PyObject *arg, std::optional<double> *seconds) {
	if (arg == Py_None)
		return true;
	double value = PyFloat_AsDouble(arg);
	if (value == -1.0 && PyErr_Occurred())
		return false;
	if (std::isnan(value) || value < 0) {
		PyErr_SetString(PyExc_ValueError,
		                "timeout must be None or a number of seconds >= 0");
		return false;
	}
	*seconds = value;
	return true;
}

Deadline deadlineafter(const std::optional<double> &seconds) {
	if (!seconds)
		return std::nullopt;
	// Far enough to be for ever, near enough not to overflow the clock.
	double capped = std::min(*seconds, 1e9);
	return Clock::now()
	       + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(capped));
}

namespace {

int pollms(const Deadline &deadline) {
	if (!deadline)
		return -1;
	auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
	return int(std::clamp<long long>(left.count(), 0, 1 << 30));
}

} // namespace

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

} // namespace quib
