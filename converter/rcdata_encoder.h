// Turns a stream of text into the quoted string lines of an RCDATA block.
#pragma once

#include <cstddef>
#include <span>

#include "block_writer.h"

namespace lineblob {

// A chunk holds at most this many bytes: a longer line is cut into pieces.
inline constexpr std::size_t kChunkMax = 1023;

// How the encoder walks the input. All give the same bytes; they differ in
// speed and in what the processor must offer, so tests and benchmarks can
// hold them side by side.
enum class Path {
	bytewise, // one byte at a time, on any processor
	sse2,     // 16-byte blocks, a branch at each byte to double (x86-64)
	ssse3,    // 16-byte blocks, doubling by byte shuffles (most x86-64)
};

// The fastest path this processor runs; bytewise where no other applies.
Path best_path();

// Every chunk of the input (the bytes up to and including a newline, at
// most kChunkMax of them) becomes one string line: a double quote, the
// chunk with double quotes and backslashes doubled, its newline left out
// and everything from a NUL on dropped, then \n", and a newline.
//
// CR LF reads as one newline, as a text mode would read it: the CR is
// dropped and counts for nothing in its chunk. A lone CR is one byte of
// its chunk, written as the escape \r, since resource compilers refuse a
// raw CR inside a string and turn the escape back into the same byte.
//
// The input may arrive in pieces of any size, cut anywhere: the encoder
// carries the open chunk from one piece to the next, so the chunks are
// those of the whole input. Memory use does not depend on the input.
//
// A double quote is always open on the output: begin() writes the first
// one and every string line that closes opens the next, so finish() only
// has to add the rest of the final "\0", string.
class RcdataEncoder {
public:
	// A path the processor cannot run falls back to one it can.
	explicit RcdataEncoder(Path path = best_path());

	void begin(BlockWriter &out);
	void feed(std::span<const unsigned char> bytes, BlockWriter &out);
	void finish(BlockWriter &out);

	// The state a chunk carries from one step to the next.
	struct Chunk {
		std::size_t count = 0; // bytes of the open chunk taken so far
		bool dropping = false; // a NUL came: the rest of the chunk is left out
		bool cr = false;       // a CR came, not yet written: the next byte decides
	};

	// Takes 16-byte blocks from `in` while at least two are left before
	// `end` and the open chunk has room for a whole block, at most `blocks`
	// of them; writes their output at `o` and returns where it stopped.
	using QuickRun = const unsigned char *(*)(const unsigned char *in, const unsigned char *end,
	                                          unsigned char *&o, Chunk &chunk,
	                                          std::size_t blocks);

private:
	QuickRun quick_ = nullptr; // null: every byte goes the bytewise way
	Chunk chunk_;
};

} // namespace lineblob
