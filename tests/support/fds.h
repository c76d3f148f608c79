// Descriptors the process holds, for tests that an operation leaves none
// open behind it.
#pragma once

#include <unistd.h>

namespace testing_support {

// The lowest free descriptor: the same before and after an operation means
// that the operation left no descriptor open.
inline int lowestfreefd() {
	int fd = dup(0);
	close(fd);
	return fd;
}

} // namespace testing_support
