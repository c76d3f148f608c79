// Requests to a real quib-headless against raw socket transfers of the same
// sizes, run side by side.
//
//     bench_headless [--rounds N]
//
// Starts the editor with its FIFO in a temporary directory, connects with
// client_connect, and fills one window with 16 Mi characters. Then, in
// interleaved rounds: rpc_read of the whole window against a socketpair
// moving the same bytes (a small request out, the whole text back), and
// rpc_replace of 1 Ki characters in the middle against a socketpair round
// trip of a request that size and a small reply.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "headless_bench.h"
#include "libmsg.h"
#include "side_by_side.h"
#include "text_corpus.h"

namespace {

constexpr uint32_t kWindowChars = 16u << 20;
constexpr uint32_t kReplaceChars = 1024;

using bench::check;
using bench::RawPeer;

int rounds_from(int argc, char **argv) {
	if (argc == 3 && std::string(argv[1]) == "--rounds" && std::atoi(argv[2]) > 0)
		return std::atoi(argv[2]);
	if (argc != 1)
		throw std::runtime_error("usage: bench_headless [--rounds N]");
	return 9;
}

} // namespace

int main(int argc, char **argv) try {
	const int rounds = rounds_from(argc, argv);
	testing_support::Editor editor({.prefix = "bench-headless"});
	Handle *h = bench::connect(editor);

	int w = -1;
	check(rpc_new(h, "bench.txt", &w, 0), "new");
	std::string text = bench::TextCorpus(4, true).make(kWindowChars);
	check(rpc_replace(h, w, range(0, 0), text.data()), "filling the window");

	// A reply of the whole window: the text and the message around it.
	const std::size_t read_reply = HEADERSIZE + std::size_t(kWindowChars) + 1;
	const std::size_t read_request = HEADERSIZE + 1;
	std::vector<char> buf(std::size_t(UTFmax) * kWindowChars + 1);
	std::string replacement = bench::TextCorpus(5, true).make(kReplaceChars);
	const std::size_t replace_request = HEADERSIZE + kReplaceChars + 1;
	const std::size_t replace_reply = HEADERSIZE + 1;
	const Range middle = range(kWindowChars / 2, kWindowChars / 2 + kReplaceChars);

	RawPeer raw;
	const auto reads = bench::side_by_side(
		{
			{"socketpair, same bytes", [&] { raw.exchange(read_request, read_reply); }},
			{"rpc_read of the whole window",
	                 [&] {
				 check(rpc_read(h, w, range(0, kWindowChars), buf.data()), "read");
				 if (std::memcmp(buf.data(), text.data(), 64) != 0)
					 throw std::runtime_error("read gave other text");
			 }},
		},
		rounds);
	const auto replaces = bench::side_by_side(
		{
			{"socketpair, same bytes",
	                 [&] { raw.exchange(replace_request, replace_reply); }},
			{"rpc_replace of 1 Ki in the middle",
	                 [&] { check(rpc_replace(h, w, middle, replacement.data()), "replace"); }},
		},
		rounds * 20);
	rpc_freehandle(h);

	bench::print_timings("reading 16 Mi characters (16 MiB) from quib-headless", reads,
	                     double(read_reply));
	bench::print_timings("replacing 1 Ki characters in the middle of 16 Mi", replaces);
	bench::print_ratio("rpc_read 16 Mi chars / socketpair transfer (time)",
	                   reads[1].median_s / reads[0].median_s);
	bench::print_ratio("rpc_replace 1 Ki chars mid-window / socketpair round trip (time)",
	                   replaces[1].median_s / replaces[0].median_s);
	return 0;
} catch (const std::exception &e) {
	std::fprintf(stderr, "bench_headless: %s\n", e.what());
	return 1;
}
