// lineblob against copying the same file, run side by side.
//
//     bench_lineblob [--mb N] [--rounds N] [--also PATH]...
//
// Generates about N MB of text (default 100) in a temporary directory and
// converts it with the real lineblob, copies it with cat, and reads it with
// a plain loop of read and write that writes as many bytes as lineblob's
// output holds, in interleaved rounds. Every output file is emptied before
// the clock starts, so no contender pays for freeing the last round's
// pages. Each --also adds another lineblob binary to the same rounds (an
// older build, say).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "process.h"
#include "side_by_side.h"
#include "tempdir.h"
#include "text_corpus.h"

namespace {

namespace fs = std::filesystem;

// Runs a program to its end with standard output sent to `out_path`, if
// given; throws unless it ends with status 0 within ten minutes.
void run_program(const std::vector<std::string> &args, const std::string &out_path = {}) {
	testing_support::Process p({.path = args[0],
	                            .args = {args.begin() + 1, args.end()},
	                            .capture_err = false,
	                            .out_file = out_path});
	if (!p.started())
		throw std::runtime_error("cannot start " + args[0]);
	if (!p.wait(600000))
		throw std::runtime_error(args[0] + " did not end within ten minutes");
	if (!p.exited_with(0))
		throw std::runtime_error(args[0] + " failed");
}

// The least a program that turns the file into `out_bytes` of output can
// do: read it and write that many bytes, in blocks as large as lineblob's,
// with no work on them. Each block read goes out in its share.
void plain_copy(const std::string &from, const std::string &to, std::size_t out_bytes) {
	const int in = open(from.c_str(), O_RDONLY);
	const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (in < 0 || out < 0)
		throw std::runtime_error("cannot open the files to copy");
	const double share = double(out_bytes) / double(fs::file_size(from));
	constexpr std::size_t kBlock = 256 * 1024;
	static std::vector<char> buf(2 * kBlock); // a share of up to twice the block
	std::size_t taken = 0, written = 0;
	ssize_t n;
	while ((n = read(in, buf.data(), kBlock)) > 0) {
		taken += static_cast<std::size_t>(n);
		const std::size_t due = std::min(out_bytes, std::size_t(double(taken) * share));
		while (written < due) {
			const ssize_t k =
				write(out, buf.data(), std::min(due - written, buf.size()));
			if (k <= 0)
				throw std::runtime_error("write failed");
			written += static_cast<std::size_t>(k);
		}
	}
	close(in);
	if (close(out) != 0 || n < 0 || written != out_bytes)
		throw std::runtime_error("copy failed");
}

// Leaves an empty file at `path`.
void empty(const std::string &path) {
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || close(fd) != 0)
		throw std::runtime_error("cannot empty " + path);
}

struct Options {
	std::size_t mb = 100;
	int rounds = 7;
	std::vector<std::string> also;
};

Options parse(int argc, char **argv) {
	Options o;
	for (int i = 1; i + 1 < argc; i += 2) {
		const std::string flag = argv[i];
		if (flag == "--mb")
			o.mb = std::strtoul(argv[i + 1], nullptr, 10);
		else if (flag == "--rounds")
			o.rounds = std::atoi(argv[i + 1]);
		else if (flag == "--also")
			o.also.push_back(argv[i + 1]);
		else
			throw std::runtime_error("unknown option " + flag);
	}
	if (o.mb == 0 || o.rounds < 1)
		throw std::runtime_error("--mb and --rounds take positive numbers");
	return o;
}

} // namespace

int main(int argc, char **argv) try {
	const Options opt = parse(argc, argv);
	const testing_support::TempDir tmp("bench-lineblob");
	const fs::path dir = tmp.path();

	const std::string input = (dir / "input.txt").string();
	{
		const std::string text = bench::TextCorpus(1).make(opt.mb * 1000 * 1000);
		std::FILE *f = std::fopen(input.c_str(), "wb");
		if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size()
		    || std::fclose(f))
			throw std::runtime_error("cannot write the input file");
	}
	const auto out = [&](const char *name) { return (dir / name).string(); };
	run_program({LINEBLOB_PATH, "TEXT", input, out("lineblob.rc")});
	const std::size_t out_bytes = fs::file_size(out("lineblob.rc"));
	const auto emptied = [&](const char *name) { return [path = out(name)] { empty(path); }; };

	std::vector<bench::Contender> contenders = {
		{"read, write lineblob's output size",
	         [&] { plain_copy(input, out("copy.out"), out_bytes); }, emptied("copy.out")},
		{"cat",
	         [&] {
			 run_program({"cat", input}, out("cat.out"));
		 },
	         emptied("cat.out")},
		{"lineblob",
	         [&] {
			 run_program({LINEBLOB_PATH, "TEXT", input, out("lineblob.rc")});
		 },
	         emptied("lineblob.rc")},
	};
	for (std::size_t i = 0; i < opt.also.size(); ++i) {
		const std::string bin = opt.also[i];
		const std::string rc = out(("also" + std::to_string(i) + ".rc").c_str());
		contenders.push_back({"lineblob " + bin,
		                      [bin, input, rc] {
					      run_program({bin, "TEXT", input, rc});
				      },
		                      [rc] { empty(rc); }});
	}

	const auto t = bench::side_by_side(contenders, opt.rounds);
	const double bytes = static_cast<double>(fs::file_size(input));
	char title[160];
	std::snprintf(title, sizeof title,
	              "lineblob on %.0f MB of text, %d rounds (output %.0f MB)", bytes / 1e6,
	              opt.rounds, static_cast<double>(fs::file_size(out("lineblob.rc"))) / 1e6);
	bench::print_timings(title, t, bytes);
	bench::print_ratio("lineblob / read-write copy of its output size (time)",
	                   t[2].median_s / t[0].median_s);
	bench::print_ratio("lineblob / cat (time)", t[2].median_s / t[1].median_s);
	for (std::size_t i = 3; i < t.size(); ++i)
		bench::print_ratio(t[i].name + " / lineblob (time)", t[i].median_s / t[2].median_s);
	return 0;
} catch (const std::exception &e) {
	std::fprintf(stderr, "bench_lineblob: %s\n", e.what());
	return 1;
}
