// Google Benchmark with repetitions interleaved at random and the median
// of each benchmark kept, so that a program can print ratios of medians
// measured side by side in one run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// Benchmarks compared by ratio must report in this one unit.
constexpr benchmark::TimeUnit kUnit = benchmark::kMicrosecond;

class RatioReporter : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run> &runs) override {
		ConsoleReporter::ReportRuns(runs);
		for (const Run &r : runs) {
			if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median"
			    && !r.error_occurred)
				medians_[key(r)] = r.GetAdjustedRealTime();
		}
	}

	// The median time of one run of the benchmark `name` ("BM_x/arg").
	double median(const std::string &name) const {
		const auto it = medians_.find(name);
		if (it == medians_.end())
			throw std::runtime_error("no median for " + name);
		return it->second;
	}

	bool has(const std::string &name) const { return medians_.count(name) != 0; }

private:
	static std::string key(const Run &r) {
		const auto &n = r.run_name;
		return n.args.empty() ? n.function_name : n.function_name + "/" + n.args;
	}

	std::map<std::string, double> medians_;
};

// The floor of a path that reads n bytes at src and writes as many: one
// memcpy of them, into memory written before the clock starts.
inline void copy_floor(benchmark::State &state, const void *src, size_t n) {
	std::vector<char> dst(n);
	for (auto _ : state) {
		std::memcpy(dst.data(), src, n);
		benchmark::DoNotOptimize(dst.data());
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(state.iterations() * int64_t(n));
}

// Runs every registered benchmark (each registered with Repetitions and
// the unit above) with random interleaving unless the command line says
// otherwise; the reporter then holds the medians.
inline void run_benchmarks(int argc, char **argv, RatioReporter &reporter) {
	std::vector<char *> args(argv, argv + argc);
	std::string interleave = "--benchmark_enable_random_interleaving=true";
	args.insert(args.begin() + 1, interleave.data());
	int n = static_cast<int>(args.size());
	benchmark::Initialize(&n, args.data());
	if (benchmark::ReportUnrecognizedArguments(n, args.data()))
		throw std::runtime_error("unrecognised arguments");
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
}

} // namespace bench
