// A fuzz target that fails on one input, for the test that the replay names
// the input that failed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	if (size >= 5 && memcmp(data, "abort", 5) == 0)
		abort();
	return 0;
}
