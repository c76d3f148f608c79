/*
 * Writes whole texts to standard output and message lines to standard error, going on after short
 * writes and interrupted calls. While a LibraryLinesOff has taken effect, descriptor 2 leads to
 * /dev/null and say uses the saved copy instead. That copy is one shared variable, so only one
 * such object should live at a time.
 */
#include "output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "quibctl.h"
#include "signals.h"

namespace quibctl {

Written write_out(std::string_view bytes) {
	const char *p = bytes.data();
	size_t left = bytes.size();
	while (left > 0) {
		ssize_t k = write(STDOUT_FILENO, p, left);
		if (k < 0 && errno == EINTR && stop_signal())
			throw Stopped{stop_signal(), ""};
		if (k < 0 && errno == EINTR)
			continue;
		// EPIPE arrives here only if SIGPIPE does not end the process first.
		if (k < 0)
			return errno == EPIPE ? Written::closed : Written::failed;
		p += k;
		left -= size_t(k);
	}
	return Written::ok;
}

void print(std::string_view text) {
	switch (write_out(text)) {
	case Written::ok: return;
	case Written::closed: throw OutputClosed{};
	case Written::failed:
		throw Failure(LOCAL, std::string("standard output: ") + strerror(errno));
	}
}

bool reader_gone(short revents) { return (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0; }

namespace {

// Standard error as it was before LibraryLinesOff, or -1.
int saved_stderr = -1;

} // namespace

LibraryLinesOff::LibraryLinesOff() {
	// The copy is numbered 3 or higher, clear of the standard streams, and closes on exec.
	int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
	int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (saved >= 0 && null >= 0 && dup2(null, STDERR_FILENO) >= 0) {
		saved_stderr = saved;
	} else if (saved >= 0) {
		close(saved);
	}
	if (null >= 0)
		close(null);
}

LibraryLinesOff::~LibraryLinesOff() {
	if (saved_stderr >= 0) {
		dup2(saved_stderr, STDERR_FILENO);
		close(saved_stderr);
		saved_stderr = -1;
	}
}

int real_stderr() { return saved_stderr >= 0 ? saved_stderr : STDERR_FILENO; }

void say(const std::string &line) {
	std::string all = line + "\n";
	const char *p = all.data();
	size_t left = all.size();
	while (left > 0) {
		ssize_t k = write(real_stderr(), p, left);
		if (k < 0 && errno == EINTR)
			continue;
		// Gives up silently, as there is nowhere left to report it.
		if (k < 0)
			return;
		p += k;
		left -= size_t(k);
	}
}

} // namespace quibctl
