// Standard output for quibctl: every byte goes out at once, without stdio's
// buffer, so a `while read` loop downstream sees each line as it is made.
#pragma once

#include <string_view>

namespace quibctl {

enum class Written {
	ok,
	closed, // the reader went away (EPIPE): quibctl ends quietly with 0
	failed, // any other error, with errno set
};

// Writes all of bytes to standard output, going on after signals but a
// stop signal, which throws Stopped.
Written write_out(std::string_view bytes);

// Whether standard output is a pipe or socket whose reader has gone, seen
// without writing: a watcher idle between events ends then, not at the
// next event.
bool reader_gone(short revents);

} // namespace quibctl
