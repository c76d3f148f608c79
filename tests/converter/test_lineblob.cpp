// Runs the real lineblob on small files and compares every byte it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process.h"
#include "rcdata_reference.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::run;

const std::string kLineblob = LINEBLOB_PATH;
const std::string kUsage = "Usage: lineblob rcdata_name inputfile outputfile \n";

class LineblobTest : public ::testing::Test {
protected:
	std::string path(const std::string &name) const { return dir_ / name; }

	static void write_file(const std::string &p, const std::string &bytes) {
		std::ofstream f(p, std::ios::binary);
		f << bytes;
	}
	static std::string read_file(const std::string &p) {
		std::ifstream f(p, std::ios::binary);
		return {std::istreambuf_iterator<char>(f), {}};
	}

	testing_support::TempDir dir_{"lineblob"};
};

// The block around the string lines, as the resource compiler expects it.
std::string block(const std::string &name, const std::string &strings) {
	return name + " RCDATA\nBEGIN\n" + strings + "\"\\0\",\nEND\n";
}

std::string str_line(const std::string &text) { return "\"" + text + "\\n\",\n"; }

std::string high_bytes() {
	std::string s;
	for (int c = 0x80; c <= 0xFF; ++c)
		s += static_cast<char>(c);
	return s;
}

// 200,000 double quotes and no newline: chunks of 1023 that each double
// to the longest string line, across many refills and output flushes.
struct LongQuotes {
	static constexpr std::size_t kSize = 200000;
	static std::string input() { return std::string(kSize, '"'); }
	static std::string strings() {
		std::string s;
		for (std::size_t left = kSize; left > 0;) {
			const std::size_t n = left < 1023 ? left : 1023;
			s += str_line(std::string(2 * n, '"'));
			left -= n;
		}
		return s;
	}
};

struct Conversion {
	const char *label;
	std::string name;
	std::string input;
	std::string strings; // the string lines expected between BEGIN and "\0",
};

TEST_F(LineblobTest, ConvertsEveryKindOfLine) {
	const std::string a1022(1022, 'a'), a1023(1023, 'a');
	const std::vector<Conversion> cases = {
		{"example", "NOTES", "He said \"yes\"\nC:\\temp\n\n",
	         str_line("He said \"\"yes\"\"") + str_line("C:\\\\temp") + str_line("")},
		{"empty file", "R", "", ""},
		{"empty line", "R", "\n", str_line("")},
		{"last line without newline", "R", "one\ntwo", str_line("one") + str_line("two")},
		{"1022 characters", "R", a1022 + "\n", str_line(a1022)},
		{"1023 characters", "R", a1023 + "\n", str_line(a1023) + str_line("")},
		{"2500 characters", "R", std::string(2500, 'b') + "\n",
	         str_line(std::string(1023, 'b')) + str_line(std::string(1023, 'b'))
	                 + str_line(std::string(454, 'b'))},
		{"1023 double quotes: the 2052-byte line", "R", std::string(1023, '"'),
	         str_line(std::string(2046, '"'))},
		{"1023 backslashes then more", "R", std::string(1023, '\\') + "x\n",
	         str_line(std::string(2046, '\\')) + str_line("x")},
		{"NUL cuts its chunk", "R", std::string("ab\0cd\n\0xyz\nafter\n", 17),
	         str_line("ab") + str_line("") + str_line("after")},
		{"NUL does not move chunk ends", "R",
	         std::string(1, '\0') + std::string(1100, 'c') + "\n",
	         str_line("") + str_line(std::string(78, 'c'))},
		{"tabs, Ctrl-Z and high bytes unchanged", "R",
	         "\tx\ty\nc\x1a"
	         "d\n" + high_bytes()
	                 + "\n",
	         str_line("\tx\ty")
	                 + str_line("c\x1a"
	                            "d")
	                 + str_line(high_bytes())},
		{"CR LF ends a line, a lone CR is an escape", "R", "CRLF\r\n a\rb\n\r\r\nend\r",
	         str_line("CRLF") + str_line(" a\\rb") + str_line("\\r") + str_line("end\\r")},
		{"CR LF counts as one newline at the chunk limit", "R",
	         a1022 + "\r\n" + a1023 + "\r\n", str_line(a1022) + str_line(a1023) + str_line("")},
		{"a lone CR is one byte of its chunk", "R", a1022 + "\rx\n",
	         str_line(a1022 + "\\r") + str_line("x")},
		{"name with blanks and quotes", "my \"odd\" name", "x\n", str_line("x")},
		{"long input", "R", LongQuotes::input(), LongQuotes::strings()},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		write_file(path("in"), c.input);
		const auto r = run({.path = kLineblob, .args = {c.name, path("in"), path("out")}});
		ASSERT_TRUE(r.started);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(read_file(path("out")), block(c.name, c.strings));
	}
}

TEST_F(LineblobTest, LargeMixedInputMatchesThePlainConversion) {
	// Several megabytes: chunks, quotes and NULs fall across the program's
	// reads and output flushes.
	const std::string input = testing_support::mixed_text(5'000'000, 11);
	write_file(path("in"), input);
	const auto r = run({.path = kLineblob, .args = {"BIG", path("in"), path("out")}});
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, "");
	const std::string got = read_file(path("out"));
	const std::string want = testing_support::reference_block("BIG", input);
	ASSERT_EQ(got.size(), want.size());
	EXPECT_TRUE(got == want) << "first difference at byte "
				 << std::mismatch(got.begin(), got.end(), want.begin()).first
					    - got.begin();
}

TEST_F(LineblobTest, ResourceNameOfAnyLengthIsWrittenWhole) {
	const std::string name(5000, 'N');
	write_file(path("in"), "x\n");
	const auto r = run({.path = kLineblob, .args = {name, path("in"), path("out")}});
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(read_file(path("out")), block(name, str_line("x")));
}

TEST_F(LineblobTest, ArgumentsAfterTheThirdAreIgnored) {
	write_file(path("in"), "x\n");
	const auto r = run(
		{.path = kLineblob, .args = {"R", path("in"), path("out"), "extra", path("in")}});
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(read_file(path("out")), block("R", str_line("x")));
	EXPECT_EQ(read_file(path("in")), "x\n");
}

TEST_F(LineblobTest, TooFewArgumentsPrintUsage) {
	write_file(path("in"), "x\n");
	const std::vector<std::vector<std::string>> calls = {{}, {"R"}, {"R", path("in")}};
	for (const auto &args : calls) {
		SCOPED_TRACE(args.size());
		const auto r = run({.path = kLineblob, .args = args});
		EXPECT_EQ(r.out, kUsage);
		EXPECT_EQ(r.exit_status, 50);
		EXPECT_EQ(r.err, "");
	}
	// Without even a program name the count is still short.
	const auto bare = run({.path = kLineblob, .no_argv0 = true});
	EXPECT_EQ(bare.out, kUsage);
	EXPECT_EQ(bare.exit_status, 50);
	EXPECT_EQ(read_file(path("in")), "x\n");
	EXPECT_FALSE(fs::exists(path("out")));
}

TEST_F(LineblobTest, MissingInputLeavesEmptyOutput) {
	const std::string missing = path("missing.txt");
	write_file(path("out"), "old contents\n");
	const auto r = run({.path = kLineblob, .args = {"R", missing, path("out")}});
	EXPECT_EQ(r.out, "Error opening INPUT file (" + missing + ")! \n");
	EXPECT_EQ(r.exit_status, static_cast<int>((30 + missing.size()) % 256));
	EXPECT_TRUE(fs::exists(path("out")));
	EXPECT_EQ(read_file(path("out")), "");
}

TEST_F(LineblobTest, UnwritableOutputIsReported) {
	write_file(path("in"), "x\n");
	const std::string bad = path("no-such-dir/out.rc");
	const auto r = run({.path = kLineblob, .args = {"R", path("in"), bad}});
	EXPECT_EQ(r.out, "Error opening OUTPUT file (" + bad + ")! \n");
	EXPECT_EQ(r.exit_status, static_cast<int>((31 + bad.size()) % 256));
	EXPECT_EQ(r.err, "");
}

TEST_F(LineblobTest, InputErrorWinsWhenBothFail) {
	const std::string missing = path("missing.txt");
	const auto r = run({.path = kLineblob, .args = {"R", missing, path("no-such-dir/out.rc")}});
	EXPECT_EQ(r.out, "Error opening INPUT file (" + missing + ")! \n");
	EXPECT_EQ(r.exit_status, static_cast<int>((30 + missing.size()) % 256));
}

TEST_F(LineblobTest, MessageOf256CharactersStillEndsNonzero) {
	// Paths chosen so the message is exactly 256 or 512 characters long.
	struct Row {
		std::size_t fixed; // characters of the message besides the path
		std::size_t total; // message length to reach
		bool input_side;
	};
	for (const Row row : {Row{30, 256, true}, Row{30, 512, true}, Row{31, 256, false}}) {
		const std::size_t path_len = row.total - row.fixed;
		const std::string prefix = path("");
		ASSERT_LT(prefix.size() + 1, path_len);
		// Split into directories so no name exceeds the file name limit.
		std::string p = prefix;
		while (p.size() < path_len) {
			const std::size_t n = std::min<std::size_t>(200, path_len - p.size());
			p += std::string(n, 'q');
			if (p.size() < path_len)
				p.back() = '/';
		}
		ASSERT_EQ(p.size(), path_len);
		write_file(path("in"), "x\n");
		const auto r = row.input_side
		                       ? run({.path = kLineblob, .args = {"R", p, path("out")}})
		                       : run({.path = kLineblob, .args = {"R", path("in"), p}});
		SCOPED_TRACE(r.out);
		EXPECT_EQ(r.out.size(), row.total);
		EXPECT_NE(r.exit_status, 0);
	}
}

TEST_F(LineblobTest, UnreadableInputEndsTheBlockAndFails) {
	// A directory opens for reading but every read fails.
	fs::create_directory(path("dir"));
	const auto r = run({.path = kLineblob, .args = {"R", path("dir"), path("out")}});
	EXPECT_EQ(r.exit_status, 255);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(read_file(path("out")), block("R", ""));
}

TEST_F(LineblobTest, FailedOutputWriteEndsWithAllBitsSet) {
	if (!fs::exists("/dev/full"))
		GTEST_SKIP() << "no /dev/full";
	for (const std::string &input : {std::string("x\n"), LongQuotes::input()}) {
		write_file(path("in"), input);
		const auto r = run({.path = kLineblob, .args = {"R", path("in"), "/dev/full"}});
		EXPECT_EQ(r.exit_status, 255);
		EXPECT_EQ(r.out, "");
	}
}

} // namespace
