// Allocation that ends the process instead of failing, and a print to
// standard error.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "libmsg.h"

void *salloc(int size) {
	if (size == 0)
		size = 4;
	void *p = malloc(size_t(size));
	if (p == nullptr)
		abort();
	return p;
}

void *srealloc(void *orig, int size) {
	if (size == 0)
		size = 2;
	void *p = orig ? realloc(orig, size_t(size)) : malloc(size_t(size));
	if (p == nullptr) {
		perror("alloc");
		abort();
	}
	return p;
}

void eprintf(const char *fmt, ...) {
	va_list args;
	va_start(args, fmt);
	vfprintf(stderr, fmt, args);
	va_end(args);
}
