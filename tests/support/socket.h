// A Unix socket listening at a path, as clients make them for the editor
// to connect back to.
#pragma once

#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testing_support {

// The listening descriptor, or -1 if the path does not fit an address or
// cannot be bound.
inline int listening_socket(const std::string &path, int backlog) {
	sockaddr_un a{};
	if (path.size() >= sizeof a.sun_path)
		return -1;
	a.sun_family = AF_UNIX;
	memcpy(a.sun_path, path.c_str(), path.size() + 1);
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd < 0)
		return -1;
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(fd, backlog) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

} // namespace testing_support
