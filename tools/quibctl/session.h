// One connection to the editor for one command: made from the shared
// settings, with the stop signals caught (see signals.h), released on every
// way out, and the judge of what a request's failure means for the exit
// status.
#pragma once

#include <libmsg.h>

#include "output.h"
#include "owned.h" // the library's, among its private headers
#include "quibctl.h"

namespace quibctl {

class Session {
public:
	explicit Session(const Options &opts);

	Handle *handle() const { return h_.get(); }

	// The exit status that err, the result of the handle's last request,
	// stands for (OK for a success, null).
	Status status_of(const char *err) const;

	// Whether a stop signal gives up the request waiting (the default), or
	// lets it finish, for a caller that checks stop_signal() between steps
	// whose outcome it must know.
	void give_up_on_stop(bool give_up);

	// Whether err is a request given up on a stop signal.
	bool stopped(const char *err) const;

	// Throws the Failure that err stands for, or Stopped; does nothing
	// for a success.
	void check(const char *err) const;

private:
	LibraryLinesOff quiet_;
	HandlePtr h_;
};

} // namespace quibctl
