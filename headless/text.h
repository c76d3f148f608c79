// A window's text: a gap buffer of characters.
//
// The characters sit in one array with a gap at the place of the last
// change, so a run of changes near one place moves nothing but the gap, and
// a change elsewhere moves only the characters between the two places.  A
// read copies the range straight out of the (at most two) pieces around the
// gap.  Searches want the text in one piece and get it by moving the gap to
// the end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "buffer.h"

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

// A text's array of characters.  A large one goes back to the system a
// step at a time over the loop's turns (see release_block), so that
// dropping a window's text or a staged array does not hold every client
// up while the kernel takes back its pages.
struct ReleaseChars {
	size_t count = 0;
	// Bytes from the start that may have been written: all, unless the
	// owner knows better.
	size_t touched = SIZE_MAX;
	void operator()(char16_t *p) const { release_block(p, count * sizeof(char16_t), touched); }
};
using CharArray = std::unique_ptr<char16_t[], ReleaseChars>;
CharArray make_chars(size_t count);

// A text's next array, made ready for one large change before the change
// is made: the new characters already written where they will stand (from
// `at`, the change's start), room for the `after` characters that follow
// the change at the array's end.  Making the change then copies only the
// characters kept, instead of mapping a fresh array and writing every
// character in one go.
struct StagedText {
	CharArray buf; // null: nothing staged
	size_t cap = 0, at = 0, after = 0;
	char16_t *chars() { return buf.get() + at; }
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

	// The array a replace of p0 up to p1 by at most `most` characters would
	// grow into, to be written before the replace is made; none (a null
	// buf) when the text's own array has room for them.  staged_size says
	// how many characters it would hold, 0 for none, without making it.
	size_t staged_size(size_t p0, size_t p1, size_t most) const;
	StagedText stage(size_t p0, size_t p1, size_t most) const;
	// Replaces the characters p0 up to p1 with the n characters written at
	// staged.chars(): the staged array becomes the text's own when the
	// characters around the change still fit it as staged (the text may
	// have changed meanwhile), else they are copied from it.
	void replace_staged(size_t p0, size_t p1, StagedText &staged, size_t n);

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
	// The array's size for a text of `kept` characters about to take n
	// more: half the text again to spare, so that a text built by many
	// small inserts is copied O(log n) times.
	static size_t grown_capacity(size_t kept, size_t n) { return kept + n + kept / 2 + 4096; }
	// Copies the characters p0 up to p1 to out.
	void copy_to(size_t p0, size_t p1, char16_t *out) const;
	// Calls f(chars, n) for each run of the characters p0 up to p1 as they
	// lie in the array, before the gap and after it.
	template <class F>
	void for_pieces(size_t p0, size_t p1, F f) const {
		if (p0 < gap_start_) {
			size_t end = std::min(p1, gap_start_);
			f(buf_.get() + p0, end - p0);
			p0 = end;
		}
		if (p0 < p1)
			f(buf_.get() + p0 + (gap_end_ - gap_start_), p1 - p0);
	}

	CharArray buf_;
	size_t cap_ = 0;
	size_t gap_start_ = 0;
	size_t gap_end_ = 0;
};

} // namespace headless
