// quibctl read of a whole 16 Mi-character window from a real quib-headless,
// against the socket floor (a socketpair moving the same bytes) and cat
// piping a file of the same bytes, run side by side.
//
//     bench_quibctl [--rounds N]
//
// Each quibctl run is a whole process: start, rendezvous, the search for
// the window's length (empty reads), one read of the text, and its copy to
// a pipe that this program drains, as a shell pipeline would.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "headless_bench.h"
#include "libmsg.h"
#include "side_by_side.h"
#include "tempdir.h"
#include "text_corpus.h"

extern char **environ;

namespace {

constexpr uint32_t kWindowChars = 16u << 20;

// Runs argv with its standard output into a pipe, reads the pipe to its end
// and returns how many bytes came; throws unless the program exits 0.
std::size_t drain(const std::vector<std::string> &args) {
	int out[2];
	if (pipe(out) != 0)
		throw std::runtime_error("pipe failed");
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
	posix_spawn_file_actions_addclose(&actions, out[0]);
	posix_spawn_file_actions_addclose(&actions, out[1]);
	std::vector<char *> argv;
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str())); // posix_spawn does not change them
	argv.push_back(nullptr);
	pid_t pid;
	const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	close(out[1]);
	if (failed) {
		close(out[0]);
		throw std::runtime_error("cannot start " + args[0]);
	}
	static std::vector<char> buf(1 << 20);
	std::size_t total = 0;
	for (;;) {
		const ssize_t k = read(out[0], buf.data(), buf.size());
		if (k < 0 && errno == EINTR)
			continue;
		if (k <= 0)
			break;
		total += std::size_t(k);
	}
	close(out[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		throw std::runtime_error(args[0] + " failed");
	return total;
}

int rounds_from(int argc, char **argv) {
	if (argc == 3 && std::string(argv[1]) == "--rounds" && std::atoi(argv[2]) > 0)
		return std::atoi(argv[2]);
	if (argc != 1)
		throw std::runtime_error("usage: bench_quibctl [--rounds N]");
	return 9;
}

} // namespace

int main(int argc, char **argv) try {
	const int rounds = rounds_from(argc, argv);
	testing_support::Editor editor({.prefix = "bench-headless"});
	Handle *h = bench::connect(editor); // sets QUIBFIFO, which quibctl inherits
	int w = -1;
	bench::check(rpc_new(h, "bench.txt", &w, 0), "new");
	std::string text = bench::TextCorpus(4, true).make(kWindowChars);
	bench::check(rpc_replace(h, w, range(0, 0), text.data()), "filling the window");

	testing_support::TempDir scratch{"bench-quibctl"};
	const std::string path = scratch / "window.txt";
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()))
		throw std::runtime_error("cannot write the file for cat");
	close(fd);

	const std::size_t read_reply = HEADERSIZE + std::size_t(kWindowChars) + 1;
	const std::size_t read_request = HEADERSIZE + 1;
	const std::vector<std::string> quibctl = {QUIBCTL_PATH, "read", std::to_string(w)};
	const std::vector<std::string> cat = {"/bin/cat", path};
	auto expect = [&](std::size_t got) {
		if (got != text.size())
			throw std::runtime_error("got " + std::to_string(got) + " bytes, not "
			                         + std::to_string(text.size()));
	};

	bench::RawPeer raw;
	const auto reads = bench::side_by_side(
		{
			{"socketpair, same bytes", [&] { raw.exchange(read_request, read_reply); }},
			{"quibctl read of the whole window", [&] { expect(drain(quibctl)); }},
			{"cat of a file of the same bytes", [&] { expect(drain(cat)); }},
		},
		rounds);
	rpc_freehandle(h);

	bench::print_timings("quibctl read of 16 Mi characters (16 MiB) from quib-headless", reads,
	                     double(text.size()));
	bench::print_ratio("quibctl read 16 Mi chars / socketpair transfer (time)",
	                   reads[1].median_s / reads[0].median_s);
	bench::print_ratio("quibctl read 16 Mi chars / cat of a 16 MiB file (time)",
	                   reads[1].median_s / reads[2].median_s);
	return 0;
} catch (const std::exception &e) {
	std::fprintf(stderr, "bench_quibctl: %s\n", e.what());
	return 1;
}
