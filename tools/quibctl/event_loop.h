// The two commands that live on events: watch prints them, serve answers
// the named commands by running a program and gives the others back.
#pragma once

#include <string>
#include <vector>

#include "session.h"

namespace quibctl {

struct WatchOptions {
	unsigned short mask = WEexec | WEgoto | WEdestroy | WEreplace;
	bool bounce = false; // send exec and goto events back to be carried out
	bool json = false;
};

// Prints one line per event of window w until the window is closed, a
// signal (SIGINT, SIGTERM, SIGHUP) comes or standard output's reader goes:
// each ends with OK.  A lost connection throws Failure(LOST).
Status watch(Session &s, int w, const WatchOptions &opts);

struct ServeOptions {
	std::vector<std::string> commands; // the command words served
	std::vector<std::string> program;  // PROGRAM and its arguments
};

// Runs opts.program for each served command run in window w, with
// QUIB_WINDOW and QUIB_COMMAND in its environment, one at a time; every
// other command is bounced back to the editor, which carries it out.
// Ends as watch does.
Status serve(Session &s, int w, const ServeOptions &opts);

} // namespace quibctl
