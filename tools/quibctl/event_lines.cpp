/*
 * Turns one event into one line of output, tab-separated or JSON. Both forms take the type from
 * event_name and the text from text_of, which makes a null text empty, and both escape newlines so
 * that an event cannot spread over two lines. The JSON form adds base64 when the text is not valid
 * UTF-8.
 */
#include "event_lines.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "utf8_sequence.h"

namespace quibctl {
namespace {

std::string_view text_of(const Msg &e) { return e.s ? std::string_view(e.s) : std::string_view(); }

void append_number(std::string &out, long long n) { out += std::to_string(n); }

// A JSON string of s; each byte that begins no well-formed sequence is
// U+FFFD.
void append_json_string(std::string &out, std::string_view s) {
	out += '"';
	for (size_t i = 0; i < s.size();) {
		unsigned char c = static_cast<unsigned char>(s[i]);
		size_t n = utf8_sequence_length(s.substr(i));
		// Skips a single byte, so a good character right after a bad byte is still found.
		if (n == 0) {
			out += "\\ufffd";
			i++;
			continue;
		}
		if (n > 1) {
			out.append(s.substr(i, n));
		} else if (c == '"' || c == '\\') {
			out += '\\';
			out += char(c);
		} else if (c == '\n') {
			out += "\\n";
		} else if (c == '\t') {
			out += "\\t";
		} else if (c == '\r') {
			out += "\\r";
		} else if (c < 0x20 || c == 0x7F) {
			char esc[8];
			snprintf(esc, sizeof esc, "\\u%04x", c);
			out += esc;
		} else {
			out += char(c);
		}
		i += n;
	}
	out += '"';
}

} // namespace

std::string event_name(Mtype t) {
	switch (t) {
	case WEexec: return "exec";
	case WEgoto: return "goto";
	case WEdestroy: return "destroy";
	case WEreplace: return "replace";
	default: return std::to_string(unsigned(t));
	}
}

bool valid_utf8(std::string_view s) {
	for (size_t i = 0; i < s.size();) {
		size_t n = utf8_sequence_length(s.substr(i));
		if (n == 0)
			return false;
		i += n;
	}
	return true;
}

// Each group of up to 3 bytes fills v from the top and gives 4 characters, with "=" for those that
// hold no input. "Hi" makes v 0x486900, whose 6-bit parts 18, 6 and 36 give "SGk=".
std::string base64(std::string_view bytes) {
	static constexpr char digits[] =
		"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string out;
	out.reserve((bytes.size() + 2) / 3 * 4);
	for (size_t i = 0; i < bytes.size(); i += 3) {
		uint32_t v = uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
		size_t n = std::min<size_t>(3, bytes.size() - i);
		if (n > 1)
			v |= uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
		if (n > 2)
			v |= static_cast<unsigned char>(bytes[i + 2]);
		out += digits[v >> 18 & 63];
		out += digits[v >> 12 & 63];
		out += n > 1 ? digits[v >> 6 & 63] : '=';
		out += n > 2 ? digits[v & 63] : '=';
	}
	return out;
}

std::string tsv_line(const Msg &e) {
	std::string out = event_name(e.t);
	for (long long n : {(long long)e.w, (long long)e.r.p0, (long long)e.r.p1}) {
		out += '\t';
		append_number(out, n);
	}
	out += '\t';
	for (char c : text_of(e)) {
		// The backslash is escaped too, or a typed \n could not be told from a newline after
		// decoding.
		switch (c) {
		case '\\': out += "\\\\"; break;
		case '\t': out += "\\t"; break;
		case '\n': out += "\\n"; break;
		case '\r': out += "\\r"; break;
		default: out += c;
		}
	}
	out += '\n';
	return out;
}

std::string json_line(const Msg &e) {
	std::string_view text = text_of(e);
	std::string out = "{\"type\":\"" + event_name(e.t) + "\",\"w\":";
	append_number(out, e.w);
	out += ",\"r0\":";
	append_number(out, e.r.p0);
	out += ",\"r1\":";
	append_number(out, e.r.p1);
	out += ",\"text\":";
	append_json_string(out, text);
	// Uses the same sequence test as append_json_string, so "base64" appears exactly when a byte
	// was replaced.
	if (!valid_utf8(text)) {
		out += ",\"base64\":\"";
		out += base64(text);
		out += '"';
	}
	out += "}\n";
	return out;
}

} // namespace quibctl
