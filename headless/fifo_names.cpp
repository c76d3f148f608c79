/*
 * Joins the tail kept from the last call to the new bytes, then offers connect ever longer
 * candidates from each '/'.
 */
#include "fifo_names.h"

namespace headless {

void NameSplitter::feed(std::string_view bytes, bool more_may_follow, const Connect &connect) {
	std::string data = std::move(carry_);
	carry_.clear();
	data.append(bytes);
	std::string_view s = data;

	size_t start = s.find('/');
	while (start != s.npos) {
		size_t end = start + 1;
		bool connected = false;
		while (end <= s.size() && end - start <= MAX_SOCKET_NAME) {
			size_t next = s.find('/', end);
			end = next == s.npos ? s.size() : next;
			// A name does not end in '/', so runs of slashes are no ends.
			if (end - start <= MAX_SOCKET_NAME && s[end - 1] != '/'
			    && connect(s.substr(start, end - start))) {
				connected = true;
				break;
			}
			if (end == s.size())
				break;
			end++;
		}
		if (connected) {
			// With sockets /a/b and /c/d, the bytes /a/b/c/d try /a, then /a/b, and resume at
			// index 4.
			start = end < s.size() ? end : s.npos;
			continue;
		}
		// A longer tail has already had every end within the limit tried, so later bytes could not
		// complete a name from this start.
		if (more_may_follow && s.size() - start <= MAX_SOCKET_NAME) {
			carry_ = s.substr(start);
			return;
		}
		start = s.find('/', start + 1);
	}
}

} // namespace headless
