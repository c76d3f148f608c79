// The RCDATA block of an input, computed the plain way: read CR LF as one
// newline, cut the input into chunks as a line reader with a 1024-byte area
// would, then quote each one.
// The tests hold the fast encoder and the program against it.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace testing_support {

// CR LF as a text mode reads it: one newline.
inline std::string text_mode(const std::string &input) {
	std::string s;
	for (std::size_t i = 0; i < input.size(); ++i)
		if (!(input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n'))
			s += input[i];
	return s;
}

// The texts of the strings, as a line reader with a 1024-byte area cuts the
// input: chunks of at most 1023 bytes, each up to its first NUL and
// without its newline.
inline std::vector<std::string> reference_chunks(const std::string &raw) {
	const std::string input = text_mode(raw);
	std::vector<std::string> chunks;
	for (std::size_t pos = 0; pos < input.size();) {
		std::size_t len = 0;
		while (pos + len < input.size() && len < 1023) {
			if (input[pos + len++] == '\n')
				break;
		}
		std::string chunk = input.substr(pos, len);
		pos += len;
		chunk = chunk.substr(0, chunk.find('\0'));
		if (!chunk.empty() && chunk.back() == '\n')
			chunk.pop_back();
		chunks.push_back(std::move(chunk));
	}
	return chunks;
}

inline std::string reference_strings(const std::string &raw) {
	std::string out;
	for (const std::string &chunk : reference_chunks(raw)) {
		out += '"';
		for (const char c : chunk) {
			if (c == '\r') { // a lone CR, as an escape
				out += "\\r";
				continue;
			}
			out += c;
			if (c == '"' || c == '\\')
				out += c;
		}
		out += "\\n\",\n";
	}
	return out;
}

inline std::string reference_block(const std::string &name, const std::string &input) {
	return name + " RCDATA\nBEGIN\n" + reference_strings(input) + "\"\\0\",\nEND\n";
}

// Text that meets every case of the encoder at every offset of its blocks:
// runs of plain and high bytes, quotes and backslashes alone and in runs,
// empty and long lines (past the chunk limit), CRs, and now and then a NUL.
inline std::string mixed_text(std::size_t size, unsigned seed) {
	std::mt19937 rng(seed);
	const auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
	std::string s;
	while (s.size() < size) {
		switch (pick(12)) {
		case 0: s += '"'; break;
		case 1: s += '\\'; break;
		case 2: s += '\n'; break;
		case 3: s.append(pick(40), pick(2) ? '"' : '\\'); break;
		case 4:
			s.append(pick(3000), 'L'); // often past the limit of a chunk
			break;
		case 5:
			if (pick(8) == 0)
				s += '\0';
			else
				s += "\r\n";
			break;
		case 6: s += static_cast<char>(0x80 + pick(128)); break;
		default:
			for (unsigned n = pick(60); n > 0; --n)
				s += static_cast<char>(' ' + pick(95));
			break;
		}
	}
	s.resize(size);
	return s;
}

} // namespace testing_support
