#include "session.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "signals.h"

namespace quibctl {

namespace {

int give_up_when_stopped() { return stop_hook(nullptr); }

int keep_waiting() { return 0; }

} // namespace

Session::Session(const Options &opts) {
	catch_stop_signals();
	// The library finds the FIFO by the environment; a FIFO given on the
	// command line reaches it, and any program serve starts, that way.
	if (!opts.fifo.empty())
		setenv("QUIBFIFO", opts.fifo.c_str(), 1);
	if (!getenv("QUIBFIFO") && !getenv("DISPLAY"))
		throw Failure(NO_CONNECTION, "no editor to connect to: neither QUIBFIFO nor "
		                             "DISPLAY is set (or give --fifo)");
	int fd = client_connect();
	if (fd < 0) {
		// The library has said why on standard error, except for a FIFO
		// that is not there at all.
		struct stat st;
		const char *fifo = getenv("QUIBFIFO");
		if (fifo && stat(fifo, &st) < 0)
			throw Failure(NO_CONNECTION,
			              "cannot connect to the editor: " + std::string(fifo) + ": "
			                      + strerror(errno));
		throw Failure(NO_CONNECTION, "cannot connect to the editor");
	}
	// Not handed on to a program serve runs: the editor must see the
	// connection end when quibctl does.
	fcntl(fd, F_SETFD, FD_CLOEXEC);
	h_ = rpc_init(fd);
	// With the handlers a signal ends a wait (EINTR); the handle asks
	// whether to give up rather than take it for a failed read.
	give_up_on_stop(true);
}

void Session::give_up_on_stop(bool give_up) {
	rpc_setinterrupt(h_, give_up ? give_up_when_stopped : keep_waiting);
}

Status Session::status_of(const char *err) const {
	if (!err)
		return OK;
	if (strcmp(err, "lost connection") == 0 || strcmp(err, "handle not connected") == 0)
		return LOST;
	return REFUSED;
}

bool Session::stopped(const char *err) const { return err && strcmp(err, "interrupted") == 0; }

void Session::check(const char *err) const {
	if (stopped(err))
		throw Stopped{stop_signal(), ""};
	if (err)
		throw Failure(status_of(err), err);
}

} // namespace quibctl
