// The Python module's UTF-8 to UTF-16 step (tools/python/utf8_to_utf16.h)
// in memory against a memcpy of the same UTF-8 bytes: the cost the step adds
// to a read of text dense with wide characters, before CPython's UTF-16
// decoder makes the str (which the table's Python read rows include).
#include <cstring>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "side_by_side.h"
#include "utf8_to_utf16.h"

namespace {

constexpr std::size_t kChars = 16 << 20;

// Sixteen Mi characters of one width, or prose: words of Cyrillic letters
// between spaces and punctuation, which the module leaves to CPython's
// decoder but the conversion must still take at speed where it is mixed
// into dense text.
std::string text(int kind) {
	std::u32string chars;
	const std::u32string words = U"\u0441\u044a\u0435\u0448\u044c \u0436\u0435 "
				     U"\u0435\u0449\u0451, \u043c\u044f\u0433\u043a\u0438\u0445. ";
	while (chars.size() < kChars) {
		const std::size_t i = chars.size();
		switch (kind) {
		case 2: chars += char32_t(0x430 + i % 32); break;
		case 3: chars += char32_t(0x4E00 + i % 64); break;
		default: chars += words; break;
		}
	}
	std::string out;
	for (const char32_t c : chars) {
		if (c < 0x80) {
			out += char(c);
		} else if (c < 0x800) {
			out += char(0xC0 | c >> 6);
			out += char(0x80 | (c & 0x3F));
		} else {
			out += char(0xE0 | c >> 12);
			out += char(0x80 | ((c >> 6) & 0x3F));
			out += char(0x80 | (c & 0x3F));
		}
	}
	return out;
}

const std::string &corpus(int kind) {
	static const std::string texts[] = {text(0), "", text(2), text(3)};
	return texts[kind];
}

void BM_convert(benchmark::State &state) {
	const std::string &t = corpus(int(state.range(0)));
	const auto *bytes = reinterpret_cast<const unsigned char *>(t.data());
	std::vector<char16_t> out(utf16route::unitbound(bytes, t.size()) + 8);
	for (auto _ : state) {
		const utf16route::Converted c = utf16route::convert(bytes, t.size(), out.data());
		if (!c.valid)
			state.SkipWithError("the text did not convert");
		benchmark::DoNotOptimize(out.data());
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(state.iterations() * int64_t(t.size()));
}

void BM_memcpy(benchmark::State &state) {
	const std::string &t = corpus(int(state.range(0)));
	bench::copy_floor(state, t.data(), t.size());
}

// Each over the same three texts, side by side.
void over_the_texts(benchmark::internal::Benchmark *b) {
	b->ArgName("text")->Arg(0)->Arg(2)->Arg(3)->Repetitions(9)->ReportAggregatesOnly(true);
	b->Unit(bench::kUnit);
}
BENCHMARK(BM_convert)->Apply(over_the_texts);
BENCHMARK(BM_memcpy)->Apply(over_the_texts);

} // namespace

int main(int argc, char **argv) {
	bench::RatioReporter reporter;
	bench::run_benchmarks(argc, argv, reporter);
	const struct {
		int kind;
		const char *name;
	} texts[] = {{2, "2-byte"}, {3, "3-byte"}, {0, "Cyrillic prose"}};
	std::printf("\nUTF-8 to UTF-16 of 16 Mi characters in memory (median of 9)\n");
	for (const auto &t : texts) {
		const std::string arg = "/text:" + std::to_string(t.kind);
		if (!reporter.has("BM_convert" + arg) || !reporter.has("BM_memcpy" + arg))
			continue;
		const double us = reporter.median("BM_convert" + arg);
		std::printf("  %-16s %10.0f us %8.0f MB/s\n", t.name, us,
		            double(corpus(t.kind).size()) / us);
		bench::print_ratio(std::string("utf-16 step, ") + t.name + " / memcpy (time)",
		                   us / reporter.median("BM_memcpy" + arg));
	}
	return 0;
}
