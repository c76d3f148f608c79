// lineblob's output as real resource compilers take it: each compiler found
// on PATH compiles the script, and the RCDATA bytes of the .res file must be
// the input text with a newline after every line (and every cut piece of a
// long one), CR LF read as one newline, then one NUL byte. Skips where no
// compiler is installed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "rcdata_reference.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::run;

const std::string kLineblob = LINEBLOB_PATH;

std::optional<std::string> on_path(const std::string &name) {
	const char *path = std::getenv("PATH");
	std::stringstream dirs(path ? path : "");
	for (std::string dir; std::getline(dirs, dir, ':');) {
		const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
		if (access(candidate.c_str(), X_OK) == 0)
			return candidate.string();
	}
	return std::nullopt;
}

struct Compiler {
	std::string label;
	std::string program;
	// The arguments that compile `rc` into `res`.
	std::vector<std::string> (*args)(const std::string &rc, const std::string &res);
	// llvm-rc reads narrow strings in a codepage (ASCII by default) and
	// refuses bytes from 0x80 up; lineblob copies them as they are.
	bool takes_high_bytes;
};

std::vector<Compiler> compilers_found() {
	std::vector<Compiler> found;
	// windres preprocesses with the cross compiler's cpp: no use without it.
	if (auto windres = on_path("x86_64-w64-mingw32-windres");
	    windres && on_path("x86_64-w64-mingw32-gcc")) {
		found.push_back({"windres", *windres,
		                 [](const std::string &rc, const std::string &res) {
					 return std::vector<std::string>{"-i", rc,   "-o",
			                                                 res,  "-O", "res"};
				 },
		                 true});
	}
	for (const char *name : {"llvm-rc", "llvm-rc-19", "llvm-rc-18", "llvm-rc-17", "llvm-rc-16",
	                         "llvm-rc-15", "llvm-rc-14"}) {
		if (auto rc = on_path(name)) {
			found.push_back({"llvm-rc", *rc,
			                 [](const std::string &rc, const std::string &res) {
						 return std::vector<std::string>{"/no-preprocess",
				                                                 "/fo", res, rc};
					 },
			                 false});
			break;
		}
	}
	return found;
}

std::uint32_t u32(const std::string &b, std::size_t at) {
	std::uint32_t v = 0;
	for (int i = 3; i >= 0; --i)
		v = v << 8 | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
	return v;
}

std::uint16_t u16(const std::string &b, std::size_t at) {
	return static_cast<std::uint16_t>(static_cast<unsigned char>(b.at(at))
	                                  | static_cast<unsigned char>(b.at(at + 1)) << 8);
}

// A type or a name in a resource header: 0xFFFF and an ordinal, or a
// NUL-terminated UTF-16 string (ASCII here). Moves `at` past it.
std::string id_at(const std::string &b, std::size_t &at) {
	if (u16(b, at) == 0xFFFF) {
		const std::string ordinal = "#" + std::to_string(u16(b, at + 2));
		at += 4;
		return ordinal;
	}
	std::string s;
	for (; u16(b, at) != 0; at += 2)
		s += static_cast<char>(u16(b, at));
	at += 2;
	return s;
}

// The data of the one RCDATA resource (type 10) in a .res file, or nullopt.
// Each entry: DataSize, HeaderSize, type, name, then fixed fields to
// HeaderSize, the data, and padding to 4 bytes; the first entry is empty.
std::optional<std::string> rcdata_of(const std::string &res, const std::string &name) {
	std::optional<std::string> data;
	for (std::size_t entry = 0; entry + 8 <= res.size();) {
		const std::uint32_t data_size = u32(res, entry);
		const std::uint32_t header_size = u32(res, entry + 4);
		std::size_t at = entry + 8;
		const std::string type = id_at(res, at);
		const std::string id = id_at(res, at);
		const std::size_t start = entry + header_size;
		if (header_size < 8 || start + data_size > res.size())
			return std::nullopt;
		if (type == "#10" && id == name) {
			if (data)
				return std::nullopt; // one block, not two
			data = res.substr(start, data_size);
		}
		entry = (start + data_size + 3) & ~std::size_t{3};
	}
	return data;
}

// What the compiled resource must hold: CR LF read as one newline, each
// chunk of at most 1023 bytes up to its first NUL and without its newline,
// each followed by a newline, then one NUL.
std::string resource_bytes(const std::string &raw) {
	std::string out;
	for (const std::string &chunk : testing_support::reference_chunks(raw))
		out += chunk + '\n';
	return out + '\0';
}

std::string every_control_byte() {
	std::string s;
	for (int c = 1; c < 0x20; ++c)
		if (c != '\n')
			s += static_cast<char>(c);
	return s + '\x7f';
}

std::string high_bytes() {
	std::string s;
	for (int c = 0x80; c <= 0xFF; ++c)
		s += static_cast<char>(c);
	return s;
}

struct Case {
	const char *label;
	std::string input;
	bool high = false; // holds bytes from 0x80 up
};

class RealResourceCompilers : public ::testing::Test {
protected:
	std::string path(const std::string &name) const { return dir_ / name; }

	testing_support::TempDir dir_{"lineblob-rc"};
};

TEST_F(RealResourceCompilers, CompiledBytesAreTheTextAndOneNul) {
	const std::vector<Compiler> compilers = compilers_found();
	if (compilers.empty())
		GTEST_SKIP() << "no resource compiler installed (windres with its gcc, or llvm-rc)";
	const std::vector<Case> cases = {
		{"plain lines", "one\ntwo\n\nthree"},
		{"quotes and backslashes", "He said \"yes\"\nC:\\temp\\\n\"\"\\\\\n"},
		{"CR LF line ends", "first\r\nsecond\r\n\r\nlast\r\n"},
		{"lone CRs", "a\rb\n\r\n\r\r\nend\r"},
		{"every control byte", every_control_byte() + "\n" + every_control_byte()},
		{"a NUL cuts its chunk", std::string("ab\0cd\nafter\n", 12)},
		{"lines of 1022, 1023 and 2500 bytes", std::string(1022, 'a') + "\n"
	                                                       + std::string(1023, 'b') + "\r\n"
	                                                       + std::string(2500, 'c') + "\n"},
		{"a long line of quotes", std::string(1500, '"') + "\n"},
		{"bytes 0x80 to 0xFF", high_bytes() + "\n", true},
	};
	for (const Compiler &compiler : compilers) {
		for (const Case &c : cases) {
			SCOPED_TRACE(compiler.label + ": " + c.label);
			if (c.high && !compiler.takes_high_bytes)
				continue;
			{
				std::ofstream f(path("in.txt"), std::ios::binary);
				f << c.input;
			}
			const auto converted =
				run({.path = kLineblob,
			             .args = {"TEXT", path("in.txt"), path("in.rc")}});
			ASSERT_EQ(converted.exit_status, 0) << converted.out;
			fs::remove(path("out.res"));
			const auto compiled =
				run({.path = compiler.program,
			             .args = compiler.args(path("in.rc"), path("out.res"))});
			ASSERT_TRUE(compiled.started);
			ASSERT_EQ(compiled.exit_status, 0) << compiled.out << compiled.err;
			std::ifstream f(path("out.res"), std::ios::binary);
			const std::string res{std::istreambuf_iterator<char>(f), {}};
			const auto data = rcdata_of(res, "TEXT");
			ASSERT_TRUE(data.has_value())
				<< "no single RCDATA block TEXT in the .res file";
			EXPECT_EQ(*data, resource_bytes(c.input));
		}
	}
}

} // namespace
