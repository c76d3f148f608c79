// The handle's message cutter against a plain memcpy of the same bytes.
//
// A stream of events, as an editor sends them to a watching client, is
// handed to a handle in pieces the size of one socket read. After each
// piece the handle cuts what is whole, and the events are taken from the
// queue (their texts freed) until nothing more can be cut, as rpc_event
// does. The memcpy moves the same bytes once.
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libmsg.h"
#include "ratio_reporter.h"
#include "rpc_private.h"
#include "side_by_side.h"

namespace {

constexpr std::size_t kEvents = 50000;

struct Stream {
	std::vector<unsigned char> bytes;
	std::size_t events = 0;
};

// Mostly short texts (a typed word, a small paste), some lines, a few
// larger pastes.
std::size_t text_length(std::mt19937 &rng) {
	const unsigned r = rng() % 100;
	if (r < 70)
		return rng() % 40;
	if (r < 95)
		return 40 + rng() % 360;
	return 400 + rng() % 3600;
}

const Stream &stream() {
	static const Stream s = [] {
		Stream st;
		std::mt19937 rng(3);
		const Mtype kinds[] = {WEreplace, WEreplace, WEreplace, WEexec, WEgoto, WEdestroy};
		std::string text;
		for (std::size_t i = 0; i < kEvents; ++i) {
			text.assign(text_length(rng), 'x');
			for (char &c : text)
				c = static_cast<char>('a' + rng() % 26);
			Msg m;
			msg_fill(&m, kinds[rng() % 6], int(rng() % 8),
			         range(rng() % 100000, rng() % 100000), 0, text.data());
			m.m = 0;
			const std::size_t at = st.bytes.size();
			st.bytes.resize(at + std::size_t(msg_size(&m)));
			msg_flatten(&m, st.bytes.data() + at);
		}
		st.events = kEvents;
		return st;
	}();
	return s;
}

// Appends one read's worth of bytes to the handle's pending input.
void deliver(Handle *h, const unsigned char *p, std::size_t n) { h->in.feed(p, n); }

// Takes every queued event, as a client would; how many there were.
std::size_t drain(Handle *h) {
	std::size_t n = 0;
	while (!msgq_empty(&h->event)) {
		std::free(msgq_pop(&h->event).s);
		++n;
	}
	return n;
}

void BM_cutmessages(benchmark::State &state) {
	const Stream &s = stream();
	const auto piece = static_cast<std::size_t>(state.range(0));
	Handle *h = rpc_init(-1);
	for (auto _ : state) {
		std::size_t taken = 0;
		for (std::size_t at = 0; at < s.bytes.size(); at += piece) {
			deliver(h, s.bytes.data() + at, std::min(piece, s.bytes.size() - at));
			// The queue holds 19 events: cut, take them, cut again.
			for (;;) {
				if (cutmessages(h, Overflow::keep) != 0)
					state.SkipWithError("the cutter refused the stream");
				const std::size_t got = drain(h);
				taken += got;
				if (got == 0)
					break;
			}
		}
		if (taken != s.events || h->in.pending() != 0)
			state.SkipWithError("not every event came out");
	}
	rpc_freehandle(h);
	state.SetItemsProcessed(state.iterations() * int64_t(s.events));
	state.SetBytesProcessed(state.iterations() * int64_t(s.bytes.size()));
}

void BM_memcpy(benchmark::State &state) {
	const Stream &s = stream();
	bench::copy_floor(state, s.bytes.data(), s.bytes.size());
	state.SetItemsProcessed(state.iterations() * int64_t(s.events));
}

// Pieces of 4 KiB, a socket read's worth, and of 64 KiB.
BENCHMARK(BM_cutmessages)
	->Arg(4096)
	->Arg(65536)
	->Repetitions(9)
	->ReportAggregatesOnly(true)
	->Unit(bench::kUnit);
BENCHMARK(BM_memcpy)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(bench::kUnit);

} // namespace

int main(int argc, char **argv) {
	bench::RatioReporter reporter;
	bench::run_benchmarks(argc, argv, reporter);
	if (!reporter.has("BM_memcpy"))
		return 0; // a filter left out the baseline
	const Stream &s = stream();
	const double copy_us = reporter.median("BM_memcpy");
	std::printf("\ncutmessages on %zu events, %.1f MB (median of 9, interleaved)\n", s.events,
	            double(s.bytes.size()) / 1e6);
	std::printf("  %-28s %12s %14s %10s %8s\n", "", "median us", "Mmessages/s", "MB/s",
	            "ratio");
	const auto row = [&](const std::string &name, double us) {
		std::printf("  %-28s %12.1f %14.2f %10.0f %8.2f\n", name.c_str(), us,
		            double(s.events) / us, double(s.bytes.size()) / us, us / copy_us);
	};
	row("memcpy", copy_us);
	for (const char *piece : {"4096", "65536"}) {
		const std::string name = std::string("BM_cutmessages/") + piece;
		if (!reporter.has(name))
			continue;
		row(std::string("cutmessages, ") + piece + "-byte reads", reporter.median(name));
		bench::print_ratio(std::string("cutmessages (") + piece
		                           + "-byte reads) / memcpy (time)",
		                   reporter.median(name) / copy_us);
	}
	return 0;
}
