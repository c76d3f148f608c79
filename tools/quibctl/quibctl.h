// What the parts of quibctl share: exit statuses, the failure that ends a
// command, and the settings every command takes.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include <libmsg.h>

namespace quibctl {

// Exit statuses, as documented in tools/quibctl/README.md and --help.
enum Status {
	OK = 0,
	REFUSED = 1,       // the editor answered with an error, or another client
			   // changed the window during a write
	USAGE = 2,         // bad command line; nothing was sent
	NO_CONNECTION = 3, // the editor could not be reached (in time)
	LOST = 4,          // the connection failed after it was made, or a request
			   // timed out
	LOCAL = 5,         // standard input or output failed, or write's input
			   // cannot go into a window
};

// Ends the command: main prints "quibctl COMMAND: message" on standard
// error (unless the message is empty) and exits with the status.
struct Failure : std::runtime_error {
	Failure(Status s, const std::string &message) : std::runtime_error(message), status(s) {}
	Status status;
};

// Standard output closed by its reader: a quiet end with status 0.
struct OutputClosed {};

// The settings every command shares.
struct Options {
	std::string fifo;                // --fifo, or empty for the library's rule
	size_t max_message = MAXMSGSIZE; // --max-message
	int timeout_ms = -1;             // --timeout; < 0: the library's defaults
};

} // namespace quibctl
