// Times several ways of doing the same work in interleaved rounds, so that
// the shared machine's noise falls on all of them alike, and reports each
// one's median against the first as a ratio.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Contender {
	std::string name;
	std::function<void()> run;          // one run of the work; throws on failure
	std::function<void()> prepare = {}; // if set, runs before each run, off the clock
};

struct Timing {
	std::string name;
	double median_s = 0;
	double min_s = 0;
};

inline double median(std::vector<double> v) {
	std::sort(v.begin(), v.end());
	const std::size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs every contender once as a warm-up, then `rounds` times each; the
// order within a round turns, so no contender always follows the same one.
inline std::vector<Timing> side_by_side(const std::vector<Contender> &contenders, int rounds) {
	const std::size_t n = contenders.size();
	std::vector<std::vector<double>> seconds(n);
	for (const auto &c : contenders)
		c.run();
	for (int r = 0; r < rounds; ++r) {
		for (std::size_t i = 0; i < n; ++i) {
			const std::size_t k = (i + static_cast<std::size_t>(r)) % n;
			if (contenders[k].prepare)
				contenders[k].prepare();
			const auto start = std::chrono::steady_clock::now();
			contenders[k].run();
			const std::chrono::duration<double> d =
				std::chrono::steady_clock::now() - start;
			seconds[k].push_back(d.count());
		}
	}
	std::vector<Timing> out;
	for (std::size_t i = 0; i < n; ++i)
		out.push_back({contenders[i].name, median(seconds[i]),
		               *std::min_element(seconds[i].begin(), seconds[i].end())});
	return out;
}

// A table of medians, each with its ratio to the first row. `bytes` (if not
// zero) is the amount of work in one run, for a throughput column.
inline void print_timings(const char *title, const std::vector<Timing> &t, double bytes = 0) {
	std::printf("\n%s\n", title);
	std::printf("  %-34s %12s %12s %10s", "", "median ms", "fastest ms", "ratio");
	std::printf(bytes > 0 ? " %10s\n" : "\n", "MB/s");
	for (const auto &row : t) {
		std::printf("  %-34s %12.3f %12.3f %10.2f", row.name.c_str(), row.median_s * 1e3,
		            row.min_s * 1e3, row.median_s / t.front().median_s);
		if (bytes > 0)
			std::printf(" %10.0f", bytes / row.median_s / 1e6);
		std::printf("\n");
	}
}

// The line that bench/run.sh gathers into its summary.
inline void print_ratio(const std::string &what, double ratio) {
	std::printf("ratio: %-66s %8.2f\n", what.c_str(), ratio);
}

} // namespace bench
