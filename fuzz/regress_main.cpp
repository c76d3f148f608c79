// Replays saved fuzzer inputs as an ordinary test program, so that the
// corpus keeps guarding the code in every build.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Optional, as in libFuzzer.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

int main(int argc, char **argv) {
	// Every input is read before the target sets itself up, which may
	// change the working directory.
	std::vector<std::vector<uint8_t>> inputs;
	for (int i = 1; i < argc; i++) {
		std::ifstream in(argv[i], std::ios::binary);
		if (!in) {
			fprintf(stderr, "cannot read %s\n", argv[i]);
			return 1;
		}
		inputs.emplace_back(std::istreambuf_iterator<char>(in),
		                    std::istreambuf_iterator<char>());
	}
	if (LLVMFuzzerInitialize)
		LLVMFuzzerInitialize(&argc, &argv);
	for (auto &bytes : inputs)
		LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
	printf("replayed %d inputs\n", argc - 1);
	return 0;
}
