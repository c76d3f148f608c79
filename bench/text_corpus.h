// Generated text that looks like what people keep in text files: prose
// with quoted speech, source code with string literals and escapes,
// Windows paths, blank lines, and now and then a very long line.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace bench {

class TextCorpus {
public:
	// With `ascii_only`, no word carries a byte above 0x7F, so that a
	// character is a byte (the editor counts characters).
	explicit TextCorpus(unsigned seed, bool ascii_only = false)
	    : rng_(seed), ascii_only_(ascii_only) {}

	// Text of exactly `size` bytes, made of whole lines but for the last.
	std::string make(std::size_t size) {
		std::string s;
		s.reserve(size + 8192);
		while (s.size() < size)
			line(s);
		s.resize(size);
		return s;
	}

private:
	unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }

	const char *word() {
		static const char *const plain[] = {
			"the",        "of",          "and",        "to",      "in",     "is",
			"that",       "for",         "it",         "was",     "on",     "with",
			"as",         "be",          "at",         "by",      "this",   "had",
			"not",        "are",         "but",        "from",    "or",     "have",
			"window",     "editor",      "message",    "reply",   "buffer", "text",
			"range",      "number",      "connection", "request", "events", "between",
			"afterwards", "nevertheless"};
		static const char *const accented[] = {"café", "naïve", "Größe", "déjà", "señor"};
		if (!ascii_only_ && pick(40) == 0)
			return accented[pick(5)];
		return plain[pick(sizeof plain / sizeof *plain)];
	}

	void words(std::string &s, unsigned n) {
		for (unsigned i = 0; i < n; ++i) {
			if (i > 0)
				s += ' ';
			s += word();
		}
	}

	void line(std::string &s) {
		const unsigned kind = pick(1000);
		if (kind < 100) {
			// blank
		} else if (kind < 550) {
			words(s, 4 + pick(14));
			if (pick(3) == 0) {
				s += ", \"";
				words(s, 2 + pick(8));
				s += ",\" she said";
			}
			s += '.';
		} else if (kind < 850) {
			s.append(4 * pick(4), ' ');
			switch (pick(4)) {
			case 0: s += "printf(\"%s: %d\\n\", name, count);"; break;
			case 1: s += "if (c == '\\\\' || c == '\"') { *o++ = c; }"; break;
			case 2:
				s += "const char *msg = \"";
				words(s, 2 + pick(6));
				s += "\\t\\\"done\\\"\";";
				break;
			default:
				s += "// ";
				words(s, 3 + pick(10));
				break;
			}
		} else if (kind < 998) {
			s += "C:\\Program Files\\Quib\\";
			words(s, 1);
			s += "\\bin\\tool.exe --name \"";
			words(s, 1 + pick(3));
			s += "\" --out D:\\build\\out";
		} else {
			// A long record on one line, cut into several chunks.
			const unsigned fields = 60 + pick(200);
			s += '{';
			for (unsigned i = 0; i < fields; ++i) {
				s += "\"key";
				s += std::to_string(i);
				s += "\": \"";
				words(s, 1 + pick(3));
				s += "\", ";
			}
			s += '}';
		}
		s += '\n';
	}

	std::mt19937 rng_;
	bool ascii_only_;
};

} // namespace bench
