#include "output.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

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
		if (k < 0)
			return errno == EPIPE ? Written::closed : Written::failed;
		p += k;
		left -= size_t(k);
	}
	return Written::ok;
}

bool reader_gone(short revents) { return (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0; }

} // namespace quibctl
