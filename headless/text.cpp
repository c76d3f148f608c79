/*
 * Keeps a text in one array whose unused gap is carried to the place of each edit. A plain edit
 * moves the gap to the end of the deleted range, widens it back over that range, grows the array
 * if needed and writes at the gap's start. A staged edit fills a second array beforehand and then
 * adopts it. Reads leave the gap alone and walk the pieces around it.
 */
#include "text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "utf8.h"

namespace headless {

CharArray make_chars(size_t count) {
	auto *p = static_cast<char16_t *>(malloc(count * sizeof(char16_t)));
	if (p == nullptr && count > 0)
		throw std::bad_alloc();
	return CharArray(p, ReleaseChars{count});
}

void Text::move_gap(size_t p) {
	if (p < gap_start_) {
		size_t n = gap_start_ - p;
		// With the gap at 10 to 14 and p = 4, six characters move from 4 to 8, overlapping their
		// old place, hence memmove.
		memmove(buf_.get() + gap_end_ - n, buf_.get() + p, n * sizeof(char16_t));
		gap_start_ -= n;
		gap_end_ -= n;
	} else if (p > gap_start_) {
		size_t n = p - gap_start_;
		memmove(buf_.get() + gap_start_, buf_.get() + gap_end_, n * sizeof(char16_t));
		gap_start_ += n;
		gap_end_ += n;
	}
}

// Ensures the gap holds at least n characters.
void Text::make_room(size_t n) {
	if (gap_end_ - gap_start_ >= n)
		return;
	size_t cap = grown_capacity(size(), n);
	CharArray buf = make_chars(cap);
	size_t tail = cap_ - gap_end_;
	std::copy_n(buf_.get(), gap_start_, buf.get());
	std::copy_n(buf_.get() + gap_end_, tail, buf.get() + cap - tail);
	buf_ = std::move(buf);
	gap_end_ = cap - tail;
	cap_ = cap;
}

void Text::replace(size_t p0, size_t p1, std::u16string_view s) {
	move_gap(p1);
	gap_start_ = p0; // the deleted characters join the gap
	// s must not view this text: growing frees the old array before s is copied.
	make_room(s.size());
	std::copy(s.begin(), s.end(), buf_.get() + gap_start_);
	gap_start_ += s.size();
	shrink_if_sparse();
}

bool Text::replace_utf8(size_t p0, size_t p1, std::string_view bytes, size_t n) {
	move_gap(p1);
	gap_start_ = p0;
	make_room(n);
	prefault(buf_.get() + gap_start_, n * sizeof(char16_t));
	bool exact;
	gap_start_ += utf8_decode_to(bytes, buf_.get() + gap_start_, exact);
	shrink_if_sparse();
	return exact;
}

size_t Text::staged_size(size_t p0, size_t p1, size_t most) const {
	size_t kept = size() - (p1 - p0);
	// With cap_ 10000, size 9000 and 500 deleted, 1500 places are free: most = 1500 gives 0, most
	// = 2000 gives 18846.
	return cap_ - kept >= most ? 0 : grown_capacity(kept, most);
}

StagedText Text::stage(size_t p0, size_t p1, size_t most) const {
	size_t cap = staged_size(p0, p1, most);
	if (cap == 0)
		return {};
	return {make_chars(cap), cap, p0, size() - p1};
}

void Text::replace_staged(size_t p0, size_t p1, StagedText &staged, size_t n) {
	size_t after = size() - p1;
	// The new characters already stand at staged.at, so the start must match and the present tail
	// must fit behind them.
	if (p0 != staged.at || staged.at + n + after > staged.cap) {
		replace(p0, p1, {staged.chars(), n});
		return;
	}
	// Both copies read through the old array and gap, so they precede the takeover.
	copy_to(0, p0, staged.buf.get());
	copy_to(p1, size(), staged.buf.get() + staged.cap - after);
	buf_ = std::move(staged.buf);
	cap_ = staged.cap;
	gap_start_ = p0 + n;
	gap_end_ = cap_ - after;
	shrink_if_sparse();
}

void Text::copy_to(size_t p0, size_t p1, char16_t *out) const {
	for_pieces(p0, p1,
	           [&](const char16_t *chars, size_t n) { out = std::copy_n(chars, n, out); });
}

// A text that has shrunk to a fraction of its array releases it.
void Text::shrink_if_sparse() {
	if (cap_ > (1u << 20) && size() < cap_ / 8) {
		// The copy outlives clear(), which frees the viewed array. Refilling from empty leaves
		// only 4096 spare places, so the nested check in replace stops there.
		std::u16string keep(contiguous());
		clear();
		replace(0, 0, keep);
	}
}

void Text::read_utf8(size_t p0, size_t p1, std::string &out) const {
	for_pieces(p0, p1, [&](const char16_t *chars, size_t n) { utf8_encode(chars, n, out); });
}

size_t Text::read_utf8_to(size_t p0, size_t p1, char *out) const {
	size_t len = 0;
	for_pieces(p0, p1, [&](const char16_t *chars, size_t n) {
		// Pieces go in text order, so the second overwrites bytes the encoder stored past the
		// first's end.
		len += utf8_encode_to(chars, n, out + len);
	});
	return len;
}

size_t Text::utf8_length(size_t p0, size_t p1) const {
	size_t len = 0;
	for_pieces(p0, p1, [&](const char16_t *chars, size_t n) {
		len += headless::utf8_length(chars, n);
	});
	return len;
}

std::u16string_view Text::contiguous() {
	move_gap(size());
	return {buf_.get(), size()};
}

void Text::clear() {
	buf_.reset();
	cap_ = gap_start_ = gap_end_ = 0;
}

} // namespace headless
