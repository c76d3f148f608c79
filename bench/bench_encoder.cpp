// lineblob's encoder in memory, on each of its paths, against a memcpy of
// the same text: the cost of the conversion without the file system.
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "block_writer.h"
#include "ratio_reporter.h"
#include "rcdata_encoder.h"
#include "side_by_side.h"
#include "text_corpus.h"

namespace {

using lineblob::Path;

constexpr std::size_t kTextSize = 32 * 1000 * 1000;
constexpr std::size_t kPiece = 256 * 1024; // what the program reads at once

const std::string &text() {
	// Built once, on the first call, which both benchmarks make before their timed loops, so
	// generating the text is never counted.
	static const std::string t = bench::TextCorpus(2).make(kTextSize);
	return t;
}

void BM_encode(benchmark::State &state) {
	const auto path = static_cast<Path>(state.range(0));
	const std::string &t = text();
	const auto *bytes = reinterpret_cast<const unsigned char *>(t.data());
	// Writing to /dev/null keeps the writer's buffering and leaves out
	// the file system.
	const int null = open("/dev/null", O_WRONLY);
	for (auto _ : state) {
		// Each iteration gives the writer its own duplicate, since out.close() ends the writer's
		// descriptor while null must stay open for the next iteration.
		lineblob::BlockWriter out(dup(null));
		lineblob::RcdataEncoder encoder(path);
		encoder.begin(out);
		// The min trims the last piece: 32,000,000 bytes make 122 full pieces and one of 18,432
		// bytes.
		for (std::size_t at = 0; at < t.size(); at += kPiece)
			encoder.feed({bytes + at, std::min(kPiece, t.size() - at)}, out);
		encoder.finish(out);
		if (out.close() != 0)
			state.SkipWithError("write to /dev/null failed");
	}
	close(null);
	state.SetBytesProcessed(state.iterations() * int64_t(t.size()));
}

void BM_memcpy(benchmark::State &state) {
	const std::string &t = text();
	bench::copy_floor(state, t.data(), t.size());
}

BENCHMARK(BM_encode)
	->ArgName("path")
	->Arg(int(Path::bytewise))
	->Arg(int(Path::sse2))
	->Arg(int(Path::ssse3))
	->Repetitions(9)
	->ReportAggregatesOnly(true)
	->Unit(bench::kUnit);
// Unit and repetitions match BM_encode's, because main divides one median by the other.
BENCHMARK(BM_memcpy)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(bench::kUnit);

} // namespace

int main(int argc, char **argv) {
	bench::RatioReporter reporter;
	bench::run_benchmarks(argc, argv, reporter);
	// A command-line filter can leave out the memcpy, and without it there is no ratio to print.
	if (!reporter.has("BM_memcpy"))
		return 0;
	const double copy_us = reporter.median("BM_memcpy");
	std::printf(
		"\nlineblob's encoder on %.0f MB of text in memory (median of 9, interleaved)\n",
		double(kTextSize) / 1e6);
	const struct {
		Path path;
		const char *name;
	} paths[] = {{Path::bytewise, "bytewise"}, {Path::sse2, "sse2"}, {Path::ssse3, "ssse3"}};
	for (const auto &p : paths) {
		// Must equal the name the benchmark library builds from the function, the ArgName "path"
		// and the argument's value. If ArgName changes alone, has() fails and the rows vanish
		// without an error.
		const std::string key = "BM_encode/path:" + std::to_string(int(p.path));
		if (!reporter.has(key))
			continue;
		const double us = reporter.median(key);
		// Bytes per microsecond are megabytes per second: 32,000,000 bytes in 4,000 us would print
		// 8000 MB/s.
		std::printf("  %-10s %10.0f us %8.0f MB/s\n", p.name, us, double(kTextSize) / us);
		bench::print_ratio(std::string("encoder, ") + p.name + " path / memcpy (time)",
		                   us / copy_us);
	}
	std::printf("  (the program uses the %s path on this processor)\n",
	            lineblob::best_path() == Path::ssse3  ? "ssse3"
	            : lineblob::best_path() == Path::sse2 ? "sse2"
	                                                  : "bytewise");
	return 0;
}
