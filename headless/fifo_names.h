// Cutting the socket names that clients write into the FIFO.
//
// Names carry no delimiter, so one read may hold several.  Each is an
// absolute path, written whole in one write.  The rule: a name starts at a
// '/' and ends just before a later '/' or at the end of the bytes; of these
// ends the shortest that connects wins.  That is sound because every
// shorter prefix ending before a '/' of a real name is one of its
// directories, and no directory accepts a connection.  Where nothing
// connects (the client has gone), the search moves on to the next '/'.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace headless {

// A socket path has at most this many bytes (sockaddr_un's field less NUL).
constexpr size_t MAX_SOCKET_NAME = 107;

class NameSplitter {
public:
	// Tries to connect to a name; true when that worked.
	using Connect = std::function<bool(std::string_view)>;

	// Cuts the names out of bytes, calling connect for the candidates.
	// more_may_follow says the read stopped short of draining the FIFO, so
	// an unmatched tail may be the start of a name still in the pipe.
	void feed(std::string_view bytes, bool more_may_follow, const Connect &connect);

private:
	std::string carry_;
};

} // namespace headless
