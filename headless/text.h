// A window's text: a gap buffer of characters.
//
// The characters sit in one array with a gap at the place of the last
// change, so a run of changes near one place moves nothing but the gap, and
// a change elsewhere moves only the characters between the two places.  A
// read copies the range straight out of the (at most two) pieces around the
// gap.  Searches want the text in one piece and get it by moving the gap to
// the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace headless {

// A text as the (at most two) pieces it lies in, read without moving
// anything: what a search looks at, so that a change elsewhere between two
// slices of it costs no copy of the text.
struct TextView {
	std::u16string_view a, b;
	TextView() = default;
	TextView(std::u16string_view whole) : a(whole) {}
	TextView(const std::u16string &whole) : a(whole) {}
	TextView(std::u16string_view first, std::u16string_view second) : a(first), b(second) {}
	size_t size() const { return a.size() + b.size(); }
	char16_t operator[](size_t p) const { return p < a.size() ? a[p] : b[p - a.size()]; }
};

class Text {
public:
	size_t size() const { return cap_ - (gap_end_ - gap_start_); }
	char16_t at(size_t p) const {
		return p < gap_start_ ? buf_[p] : buf_[p + gap_end_ - gap_start_];
	}

	// Replaces the characters p0 up to p1 (p0 <= p1 <= size()) with s.
	void replace(size_t p0, size_t p1, std::u16string_view s);
	// The same with the characters of UTF-8 bytes, n of them as utf8_count
	// gives: decoded straight into place, with no copy in between.  True
	// when every character was stored as it came (see utf8_decode_to).
	bool replace_utf8(size_t p0, size_t p1, std::string_view bytes, size_t n);

	// Appends the UTF-8 form of the characters p0 up to p1 to out.
	void read_utf8(size_t p0, size_t p1, std::string &out) const;
	// Writes the same to out, which has room for UTFMAX * (p1 - p0) + 1
	// bytes, and returns the number of bytes written.
	size_t read_utf8_to(size_t p0, size_t p1, char *out) const;
	// Bytes the UTF-8 form of the characters p0 up to p1 takes.
	size_t utf8_length(size_t p0, size_t p1) const;

	// The text where it lies, valid until the next change.
	TextView view() const {
		return {{buf_.get(), gap_start_}, {buf_.get() + gap_end_, cap_ - gap_end_}};
	}
	// The whole text in one piece, valid until the next change.
	std::u16string_view contiguous();

	// Empties the text and releases its memory.
	void clear();

private:
	void move_gap(size_t p);
	void shrink_if_sparse();
	void make_room(size_t n);

	std::unique_ptr<char16_t[]> buf_;
	size_t cap_ = 0;
	size_t gap_start_ = 0;
	size_t gap_end_ = 0;
};

} // namespace headless
