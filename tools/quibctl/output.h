// Standard output for quibctl: every byte goes out at once, without stdio's
// buffer, so a `while read` loop downstream sees each line as it is made.
// And standard error, which carries one line per failure, quibctl's own.
#pragma once

#include <string>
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

// write_out for a command's output: a reader that went away throws
// OutputClosed, any other failure Failure(LOCAL).
void print(std::string_view text);

// Whether standard output is a pipe or socket whose reader has gone, seen
// without writing: a watcher idle between events ends then, not at the
// next event.
bool reader_gone(short revents);

// While one lives, what the library prints on standard error (a failed
// write's perror, the rendezvous's reasons) goes to /dev/null: quibctl
// tells each failure itself, once, with its prefix, through say().
class LibraryLinesOff {
public:
	LibraryLinesOff();
	~LibraryLinesOff();
	LibraryLinesOff(const LibraryLinesOff &) = delete;
	LibraryLinesOff &operator=(const LibraryLinesOff &) = delete;
};

// The real standard error, also while LibraryLinesOff holds it: for the
// programs serve runs.
int real_stderr();

// Writes line and a newline to the real standard error.
void say(const std::string &line);

} // namespace quibctl
