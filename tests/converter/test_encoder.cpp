// Every path of the encoder, fed in pieces cut anywhere, against the plain
// reference conversion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "block_writer.h"
#include "rcdata_encoder.h"
#include "rcdata_reference.h"

namespace {

using lineblob::BlockWriter;
using lineblob::Path;
using lineblob::RcdataEncoder;
using testing_support::mixed_text;
using testing_support::reference_strings;

// The string lines and closing "\0", of `input`, fed to the encoder in
// pieces of the sizes given in turn (the last size repeats). Each piece is
// a heap block of its own size, so a read past a piece is a read past its
// block, which the sanitizer build reports.
std::string encode(const std::string &input, Path path, const std::vector<std::size_t> &sizes) {
	const int fd = memfd_create("encoded", 0);
	EXPECT_GE(fd, 0);
	{
		BlockWriter writer(dup(fd));
		RcdataEncoder encoder(path);
		encoder.begin(writer);
		std::size_t turn = 0;
		for (std::size_t pos = 0; pos < input.size();) {
			const std::size_t want =
				sizes[turn < sizes.size() ? turn : sizes.size() - 1];
			++turn;
			const std::size_t n = std::min(want, input.size() - pos);
			const std::vector<unsigned char> piece(input.begin() + pos,
			                                       input.begin() + pos + n);
			encoder.feed(piece, writer);
			pos += n;
		}
		encoder.finish(writer);
		EXPECT_EQ(writer.close(), 0);
	}
	std::string out(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
	EXPECT_EQ(pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
	close(fd);
	return out;
}

std::string expected(const std::string &input) { return reference_strings(input) + "\"\\0\",\n"; }

const Path kPaths[] = {Path::bytewise, Path::sse2, Path::ssse3};

const char *name_of(Path p) {
	switch (p) {
	case Path::bytewise: return "bytewise";
	case Path::sse2: return "sse2";
	case Path::ssse3: return "ssse3";
	}
	return "?";
}

TEST(RcdataEncoder, MixedTextInAnyPiecesMatchesTheReference) {
	const std::string input = mixed_text(300000, 7);
	const std::string want = expected(input);
	// Whole; byte by byte; around the 32 bytes the quick paths look ahead;
	// odd sizes that move every boundary; a read's worth.
	const std::vector<std::vector<std::size_t>> splits = {
		{input.size()}, {1}, {31}, {32}, {33}, {7, 1000, 3, 64}, {65536}};
	for (const Path path : kPaths) {
		for (const auto &sizes : splits) {
			SCOPED_TRACE(std::string(name_of(path)) + ", first piece "
			             + std::to_string(sizes[0]));
			EXPECT_EQ(encode(input, path, sizes), want);
		}
	}
}

TEST(RcdataEncoder, EveryByteKindAtTheChunkLimit) {
	// A line whose byte number `len` is of each kind, placed at each offset
	// from the start of a block, for lengths around the 1023-byte limit.
	for (const Path path : kPaths) {
		for (std::size_t shift = 0; shift < 17; ++shift) {
			for (std::size_t len = 1000; len <= 1040; ++len) {
				for (const char c : {'"', '\\', '\0', '\n', 'x'}) {
					const std::string input = std::string(shift, 's') + "\n"
					                          + std::string(len - 1, 'a') + c
					                          + "tail\n";
					const std::string got = encode(input, path, {input.size()});
					if (got != expected(input)) {
						ADD_FAILURE()
							<< name_of(path) << " shift " << shift
							<< " length " << len << " byte " << int(c);
						return;
					}
				}
			}
		}
	}
}

} // namespace
