// Replays saved fuzzer inputs as an ordinary test program, so that the
// corpus keeps guarding the code in every build.  Each input's name goes to
// standard error before it runs: a target that aborts (or a sanitizer that
// stops the program) leaves the name of the input that did it as the last
// line before its report.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Optional, as in libFuzzer.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

struct Input {
	std::string name;
	std::vector<uint8_t> bytes;
};

} // namespace

int main(int argc, char **argv) {
	// Every input is read before the target sets itself up, which may
	// change the working directory.
	std::vector<Input> inputs;
	for (int i = 1; i < argc; i++) {
		std::ifstream in(argv[i], std::ios::binary);
		if (!in) {
			fprintf(stderr, "cannot read %s\n", argv[i]);
			return 1;
		}
		inputs.push_back({argv[i], std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
		                                                std::istreambuf_iterator<char>())});
	}
	if (LLVMFuzzerInitialize)
		LLVMFuzzerInitialize(&argc, &argv);
	for (Input &input : inputs) {
		fprintf(stderr, "replaying %s (%zu bytes)\n", input.name.c_str(),
		        input.bytes.size());
		LLVMFuzzerTestOneInput(input.bytes.data(), input.bytes.size());
	}
	printf("replayed %zu inputs\n", inputs.size());
	return 0;
}
