// Messages as bytes, encoded by hand and independently of msg_flatten, so
// that tests of the readers do not lean on the writer; the writer's own
// bytes, for the tests that compare the two or answer as the editor does;
// and bytes sent whole on a socket.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "libmsg.h"

namespace testing_support {

// A type of its own (not a plain vector) so that + below is found wherever
// Bytes are used.
struct Bytes : std::vector<uint8_t> {
	using std::vector<uint8_t>::vector;
};

inline Bytes operator+(Bytes a, const Bytes &b) {
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

inline Bytes &operator+=(Bytes &a, const Bytes &b) {
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// One message as the wire carries it.  `announced` (when not 0) replaces
// the true size in the header and `cookie` the right cookie, for messages
// that are broken on purpose; the bytes are always the header and s with
// its NUL.
inline Bytes wire(int t, int m, int w, Range r, uint16_t flag, const std::string &s,
                  uint32_t announced = 0, uint16_t cookie = COOKIE) {
	const size_t size = HEADERSIZE + s.size() + 1;
	Bytes b(size, 0);
	auto put = [&](size_t at, uint32_t v, int width) {
		for (int i = 0; i < width; i++)
			b[at + size_t(i)] = uint8_t(v >> (8 * (width - 1 - i)));
	};
	put(0, cookie, 2);
	put(2, uint32_t(t), 2);
	put(4, announced ? announced : uint32_t(size), 4);
	put(8, uint32_t(m), 2);
	put(10, uint32_t(w), 2);
	put(12, r.p0, 4);
	put(16, r.p1, 4);
	put(20, flag, 2);
	for (size_t i = 0; i < s.size(); i++)
		b[HEADERSIZE + i] = uint8_t(s[i]);
	return b;
}

// What msg_flatten makes of m.
inline Bytes flatten(Msg m) {
	Bytes b(size_t(msg_size(&m)));
	msg_flatten(&m, b.data());
	return b;
}

// Sends all of b on the socket fd; false if the peer went or the socket
// failed first (without a SIGPIPE, so that a hostile peer's hang-up is a
// result and not the end of the test).
inline bool send_all(int fd, const Bytes &b) {
	for (size_t done = 0; done < b.size();) {
		ssize_t k = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
		if (k < 0 && errno == EINTR)
			continue;
		if (k <= 0)
			return false;
		done += size_t(k);
	}
	return true;
}

} // namespace testing_support
