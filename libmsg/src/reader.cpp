/*
 * Cuts a byte stream into messages inside one growable block, whose pending bytes run from start_
 * to end_. Bytes enter at end_ through feed, or through room followed by commit. check_front
 * judges the header at start_, and peek, ready and reason build on its verdict. peek leaves the
 * message's size in front_, by which pop then advances start_.
 */
#include "reader.h"

#include "decimal.h"
#include "msg_header.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The smallest announced size that holds the header and the text's NUL.
constexpr uint32_t MINSIZE = HEADERSIZE + 1;

// The cookie travels in the first two bytes, the size in bytes 4 to 7.
constexpr size_t COOKIE_END = 2;
constexpr size_t SIZE_END = 8;

unsigned cookie_of(const char *p) {
	// Without the casts a byte of 0x80 or above could be sign-extended and spoil the match.
	return unsigned((unsigned char)p[0]) << 8 | (unsigned char)p[1];
}

} // namespace

int broken_errno(Broken why) { return why == Broken::toolong ? EMSGSIZE : EBADMSG; }

std::string broken_words(Broken why, uint32_t announced) {
	switch (why) {
	case Broken::badcookie: return "bad message: no cookie";
	case Broken::tooshort:
	case Broken::toolong: return "bad message: length " + libmsg::decimal(announced);
	case Broken::none: break;
	}
	return "";
}

MsgReader::MsgReader() : buf_((char *)salloc(int(BUFSTEP))), alloced_(BUFSTEP) {}

MsgReader::~MsgReader() { free(buf_); }

void MsgReader::compact() {
	if (start_ == 0)
		return;
	if (end_ > start_)
		memmove(buf_, buf_ + start_, end_ - start_);
	end_ -= start_;
	start_ = 0;
}

bool MsgReader::compaction_pays(size_t behind) const {
	// With 128 bytes allocated, start_ 20 and end_ 100, a call for 40 more finds only 28 behind,
	// so the 80 pending bytes move; with start_ 60, moving 40 bytes regains 60 and pays in any
	// case.
	return alloced_ - end_ < behind || start_ >= pending();
}

void MsgReader::reserve(size_t need) {
	if (compaction_pays(need > pending() ? need - pending() : 0))
		compact();
	if (need > alloced_) {
		alloced_ = need + BUFSTEP;
		buf_ = (char *)srealloc(buf_, int(alloced_));
	}
}

char *MsgReader::room(size_t want, size_t *avail) {
	reserve(pending() + want);
	*avail = alloced_ - end_;
	return buf_ + end_;
}

// k must be at most the *avail that room reported, or end_ would pass alloced_.
void MsgReader::commit(size_t k) { end_ += k; }

void MsgReader::feed(const void *bytes, size_t n) {
	if (n == 0)
		return; // bytes may be null then
	size_t avail;
	memcpy(room(n, &avail), bytes, n);
	commit(n);
}

uint32_t MsgReader::front_size() const {
	return pending() < SIZE_END ? 0 : msg_bufsize((unsigned char *)buf_ + start_);
}

Broken MsgReader::check_front() const {
	if (pending() >= COOKIE_END && cookie_of(data()) != COOKIE)
		return Broken::badcookie;
	if (pending() < SIZE_END)
		return Broken::none;
	uint32_t size = front_size();
	if (size > uint32_t(MAXMSGSIZE))
		return Broken::toolong;
	if (size < MINSIZE)
		return Broken::tooshort;
	return Broken::none;
}

Broken MsgReader::broken() const { return check_front(); }

std::string MsgReader::reason() const { return broken_words(check_front(), front_size()); }

bool MsgReader::ready() const {
	if (check_front() != Broken::none)
		return true;
	uint32_t size = front_size();
	return size != 0 && pending() >= size;
}

int MsgReader::peek(Msg *m) {
	if (check_front() != Broken::none)
		return -1;
	// After the check, 0 can only mean that the size bytes are not all in: an announced 0 is
	// already tooshort.
	uint32_t size = front_size();
	if (size == 0 || pending() < size)
		return 0;
	// The header was checked above, so parsing cannot fail.
	msg_init(m, (unsigned char *)buf_ + start_);
	front_ = size;
	return 1;
}

bool MsgReader::peek_header(Msg *m) const {
	if (pending() < HEADERSIZE || check_front() != Broken::none)
		return false;
	msg_read_header(m, (const unsigned char *)buf_ + start_);
	return true;
}

void MsgReader::pop() {
	// front_ is 0 until peek finds a message, so a second pop in a row drops nothing.
	start_ += front_;
	front_ = 0;
	if (start_ == end_)
		start_ = end_ = 0;
}

int MsgReader::next(Msg *m) {
	int got = peek(m);
	if (got == 1)
		pop();
	return got;
}

void MsgReader::clear() { start_ = end_ = front_ = 0; }

void MsgReader::trim(size_t keep, void (*release)(void *block, size_t alloced)) {
	if (pending() == 0 && alloced_ > keep) {
		if (release)
			release(buf_, alloced_);
		else
			free(buf_);
		// A fresh block replaces the old one at once, so room and feed work on as before.
		alloced_ = BUFSTEP;
		buf_ = (char *)salloc(int(alloced_));
		start_ = end_ = 0;
	}
}
