// What a fuzz target reads its input as: a script of bytes that choose the
// steps, and checks that end the run at once when a rule breaks.
#ifndef FUZZ_SCRIPT_H
#define FUZZ_SCRIPT_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzzing {

// A broken rule aborts, which the fuzzer reports with the input.
inline void check(bool ok) {
	if (!ok)
		abort();
}

// The input read front to back; past its end every byte is 0.
class Script {
public:
	Script(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
	bool done() const { return p_ == end_; }
	uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
	uint32_t u16() { return uint32_t(byte()) << 8 | byte(); }
	// Up to n bytes of the script itself.
	std::string bytes(size_t n) {
		n = std::min(n, size_t(end_ - p_));
		std::string s(reinterpret_cast<const char *>(p_), n);
		p_ += n;
		return s;
	}

private:
	const uint8_t *p_, *end_;
};

} // namespace fuzzing

#endif
