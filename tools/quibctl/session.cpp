#include "session.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "signals.h"

namespace quibctl {
namespace {

int keep_waiting(void *) { return 0; }

[[noreturn]] void connect_failed() {
	ConnectFailure kind = client_connect_failure();
	if (kind == CONNECT_EINTERRUPTED)
		throw Stopped{stop_signal(), ""};
	std::string why = std::string("cannot connect to the editor: ") + client_connect_reason();
	if (kind == CONNECT_ENODISPLAY)
		why += " (set QUIBFIFO or DISPLAY, or give --fifo)";
	throw Failure(NO_CONNECTION, why);
}

} // namespace

Session::Session(const Options &opts) {
	catch_stop_signals();
	// A FIFO given on the command line reaches any program serve starts
	// through the environment, as it reaches the library.
	if (!opts.fifo.empty())
		setenv("QUIBFIFO", opts.fifo.c_str(), 1);
	ConnectOptions co{};
	co.fifo = nullptr;
	co.timeout_ms = opts.timeout_ms;
	co.interrupt = stop_hook;
	int fd = client_connectwith(&co);
	if (fd < 0)
		connect_failed();
	// Not handed on to a program serve runs: the editor must see the
	// connection end when quibctl does.
	fcntl(fd, F_SETFD, FD_CLOEXEC);
	h_.reset(rpc_init(fd));
	rpc_settimeout(h_.get(), opts.timeout_ms);
	give_up_on_stop(true);
}

void Session::give_up_on_stop(bool give_up) {
	// With the handlers a signal ends a wait (EINTR); the handle asks
	// whether to give up rather than take it for a failed read.
	rpc_setinterruptwith(h_.get(), give_up ? stop_hook : keep_waiting, nullptr);
}

Status Session::status_of(const char *err) const {
	if (!err)
		return OK;
	switch (rpc_failure(h_.get())) {
	case RPC_ELOST:
	case RPC_EPROTOCOL:
	case RPC_EINTERRUPTED:
	case RPC_ETIMEDOUT: return LOST;
	default: return REFUSED;
	}
}

bool Session::stopped(const char *err) const {
	return err && rpc_failure(h_.get()) == RPC_EINTERRUPTED;
}

void Session::check(const char *err) const {
	if (stopped(err))
		throw Stopped{stop_signal(), ""};
	if (err)
		throw Failure(status_of(err), err);
}

} // namespace quibctl
