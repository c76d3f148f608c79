// lineblob: turns a text file into one RCDATA block of a resource script.
//
//     lineblob rcdata_name inputfile outputfile
//
// Every input line (every piece of at most 1023 bytes of a longer one)
// becomes a quoted string ending in a newline escape, and a final "\0"
// string closes the block, so the compiled resource is the text as one
// NUL-terminated string. This platform has no text mode, so the encoder
// reads CR LF as one newline itself, as a text mode would; a lone CR is
// written as the escape \r, since resource compilers refuse a raw CR inside
// a string. Every other byte is copied as it is (a Ctrl-Z byte is an
// ordinary byte), and output lines end in a bare LF.
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <span>
#include <string_view>
#include <unistd.h>

#include "block_writer.h"
#include "rcdata_encoder.h"

namespace {

using lineblob::BlockWriter;
using lineblob::RcdataEncoder;

// Large reads keep the system calls few; chunks are cut from each block by
// the encoder, which needs no bytes of one block once it has the next.
constexpr std::size_t kReadSize = 256 * 1024;

std::span<const unsigned char> bytes_of(std::string_view s) {
	return {reinterpret_cast<const unsigned char *>(s.data()), s.size()};
}

// Prints a message on standard output; the status is the number of
// characters printed. Only its low 8 bits reach the caller, and a count
// that is a multiple of 256 would read as success, so that one becomes 1.
int report(std::string_view head, std::string_view path = {}, std::string_view tail = {}) {
	std::size_t count = 0;
	for (const std::string_view piece : {head, path, tail}) {
		if (!piece.empty())
			std::fwrite(piece.data(), 1, piece.size(), stdout);
		count += piece.size();
	}
	return count % 256 == 0 ? 1 : static_cast<int>(count);
}

// One read, tried again when a signal interrupts it before any byte came.
ssize_t read_some(int fd, std::span<unsigned char> buf) {
	ssize_t n;
	do
		n = ::read(fd, buf.data(), buf.size());
	while (n < 0 && errno == EINTR);
	return n;
}

// Writes the whole block; the status is that of closing the output, or -1
// if the input could not be read to its end.
int convert(std::string_view name, int in, int out) {
	BlockWriter writer(out);
	// The name is written whole, whatever its length.
	writer.write(bytes_of(name));
	writer.write(bytes_of(" RCDATA\nBEGIN\n"));

	RcdataEncoder encoder;
	encoder.begin(writer);
	static std::array<unsigned char, kReadSize> block;
	ssize_t n;
	while ((n = read_some(in, block)) > 0)
		encoder.feed(std::span(block).first(static_cast<std::size_t>(n)), writer);
	encoder.finish(writer);
	writer.write(bytes_of("END\n"));

	::close(in);
	const int status = writer.close();
	return n < 0 ? -1 : status;
}

} // namespace

int main(int argc, char **argv) {
	// One or two arguments cannot name both files: treated like none.
	if (argc < 4)
		return report("Usage: lineblob rcdata_name inputfile outputfile \n");

	// Both are opened before either is tested, so a missing input still
	// leaves an empty output file behind.
	const int in = ::open(argv[2], O_RDONLY | O_CLOEXEC);
	const int out = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (in < 0)
		return report("Error opening INPUT file (", argv[2], ")! \n");
	if (out < 0)
		return report("Error opening OUTPUT file (", argv[3], ")! \n");
	return convert(argv[1], in, out);
}
