// Owners of what the library hands out, for this project's C++ code (the
// tests, the fuzzers, the benchmarks, and any tool that links
// msg_internal): a handle, released with rpc_freehandle, and a text,
// released with free.  The public header stays plain C.
#pragma once

#include <cstdlib>
#include <memory>

#include "libmsg.h"

struct HandleRelease {
	void operator()(Handle *h) const { rpc_freehandle(h); }
};
using HandlePtr = std::unique_ptr<Handle, HandleRelease>;

struct TextRelease {
	void operator()(char *s) const { free(s); }
};
using OwnedText = std::unique_ptr<char, TextRelease>;
