#include "input.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "quibctl.h"
#include "signals.h"

namespace quibctl {
namespace {

// Bytes that begin a character: every byte but a continuation byte.  A
// window takes at least one position for each, so their count is a lower
// bound of the positions the input makes, cheap enough for every byte.
size_t character_starts(const char *p, size_t n) {
	size_t starts = 0;
	for (size_t i = 0; i < n; i++)
		starts += (static_cast<unsigned char>(p[i]) & 0xC0) != 0x80;
	return starts;
}

[[noreturn]] void too_long(uint32_t most_positions) {
	throw Failure(LOCAL, "standard input is longer than a window can hold ("
	                             + std::to_string(most_positions)
	                             + " characters); the window is unchanged");
}

[[noreturn]] void holds_nul(size_t at) {
	throw Failure(LOCAL, "standard input holds a NUL byte (at byte " + std::to_string(at)
	                             + "), which no message can carry; the window is unchanged");
}

} // namespace

std::string read_input(uint32_t most_positions) {
	const size_t most_bytes = size_t(most_positions) * 4;
	std::string all;
	// A file's size is known: one allocation, not a doubling string's
	// copies and fresh pages.
	struct stat st;
	if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0
	    && size_t(st.st_size) <= most_bytes)
		all.reserve(size_t(st.st_size));
	size_t starts = 0;
	char buf[1 << 16];
	for (;;) {
		ssize_t k = read(STDIN_FILENO, buf, sizeof buf);
		if (k < 0 && errno == EINTR && stop_signal())
			throw Stopped{stop_signal(), ""};
		if (k < 0 && errno == EINTR)
			continue;
		if (k < 0)
			throw Failure(LOCAL, std::string("standard input: ") + strerror(errno));
		if (k == 0)
			return all;
		size_t n = size_t(k);
		if (const void *nul = memchr(buf, '\0', n))
			holds_nul(all.size() + size_t(static_cast<const char *>(nul) - buf));
		starts += character_starts(buf, n);
		if (starts > most_positions || all.size() + n > most_bytes)
			too_long(most_positions);
		all.append(buf, n);
	}
}

} // namespace quibctl
