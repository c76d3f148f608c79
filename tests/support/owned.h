// What the library hands out, released when it goes out of scope: a handle
// (rpc_freehandle) and a text (free).
#pragma once

#include <cstdlib>
#include <memory>

#include "libmsg.h"

namespace testing_support {

struct HandleDeleter {
	void operator()(Handle *h) const { rpc_freehandle(h); }
};
using HandlePtr = std::unique_ptr<Handle, HandleDeleter>;

struct FreeDeleter {
	void operator()(char *p) const { free(p); }
};
using Owned = std::unique_ptr<char, FreeDeleter>;

} // namespace testing_support
