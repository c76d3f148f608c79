/*
 * Gathers small writes in a buffer and sends a piece that does not fit straight to the descriptor;
 * the first failure stops all later output and surfaces in close().
 */
#include "block_writer.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace lineblob {

void BlockWriter::write(std::span<const unsigned char> bytes) {
	if (bytes.size() <= buf_.size() - used_) {
		std::memcpy(buf_.data() + used_, bytes.data(), bytes.size());
		used_ += bytes.size();
		return;
	}
	// Buffered bytes go out first to keep the order.
	flush();
	write_all(bytes.data(), bytes.size());
}

int BlockWriter::close() {
	flush();
	if (::close(fd_) != 0)
		failed_ = true;
	return failed_ ? -1 : 0;
}

void BlockWriter::flush() {
	write_all(buf_.data(), used_);
	// Emptied even after a failure, so reserve() still finds room.
	used_ = 0;
}

void BlockWriter::write_all(const unsigned char *p, std::size_t n) {
	// After a failure the output is incomplete anyway; the status says so.
	while (n > 0 && !failed_) {
		const ssize_t done = ::write(fd_, p, n);
		if (done < 0 && errno == EINTR)
			continue;
		if (done <= 0) {
			failed_ = true;
			return;
		}
		p += done;
		n -= static_cast<std::size_t>(done);
	}
}

} // namespace lineblob
