// The one message reader of both ends: the client's Handle, quib-headless's
// clients, the fuzz targets and the tests all cut a byte stream into
// messages with it.  It is fed bytes and never touches a socket, so every
// split of a stream can be tried without one.
//
// Storage grows to exactly what is needed plus BUFSTEP and is never shrunk
// except by trim(), so a stream of messages of one size settles into one
// allocation; the client's handle keeps that rule for its buffer.  Bytes
// already taken are reclaimed when room is asked for, by moving what is
// left to the front, and only when it pays: when the room behind is too
// small, or when the bytes moved are no more than the bytes reclaimed.
//
// The editor queues its output in a Buffer of its own that doubles
// instead: output is appended in many pieces of unknown total, where
// doubling keeps each append cheap, while a reader learns the size of the
// message it waits for from the header and grows once, to that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "libmsg.h"

// Why a stream cannot be read any further.  Each is known as soon as the
// bytes that show it are in: the cookie after two bytes, the announced
// size after eight, before anything waits for the rest of the message.
enum class Broken {
	none,
	badcookie, // the first two bytes are not COOKIE
	tooshort,  // the announced size cannot hold the header and a NUL
	toolong,   // the announced size is over MAXMSGSIZE
};

// EBADMSG or EMSGSIZE, for reporting a broken stream with perror.
int broken_errno(Broken why);

// Words for why a stream is broken, its announced size given: "bad
// message: no cookie", "bad message: length 5"; "" for Broken::none.
std::string broken_words(Broken why, uint32_t announced);

class MsgReader {
public:
	static constexpr size_t BUFSTEP = 128; // first allocation and growth margin

	MsgReader();
	~MsgReader();
	MsgReader(const MsgReader &) = delete;
	MsgReader &operator=(const MsgReader &) = delete;

	// --- feeding ---

	// Copies n bytes in behind those pending.
	void feed(const void *bytes, size_t n);
	// Room for at least `want` more bytes behind those pending, for reading
	// straight into; *avail says how much room there is in all.  commit(k)
	// then adds the k bytes that arrived.
	char *room(size_t want, size_t *avail);
	void commit(size_t k);
	// Makes the storage hold at least `need` pending bytes in all.
	void reserve(size_t need);

	// --- taking ---

	// 1: a whole message is at the front and *m describes it (its text
	// points into the reader, valid until the next feed, room or reserve);
	// 0: not yet; -1: the stream is broken (see broken()).  peek leaves the
	// message in place, pop() then drops it; next() does both.
	int peek(Msg *m);
	void pop();
	// The fields of the front message's header once its HEADERSIZE bytes
	// are in and sound, with a null text, whether the rest is in or not.
	bool peek_header(Msg *m) const;
	int next(Msg *m);

	// Whether peek would answer now without more bytes: a whole message,
	// or a header that shows the stream broken.
	bool ready() const;
	Broken broken() const;
	// broken_words for the front of this stream, "" while it is sound.
	std::string reason() const;
	// The size announced by the front message's header, or 0 while its
	// first eight bytes are not all in.
	uint32_t front_size() const;

	const char *data() const { return buf_ + start_; }
	size_t pending() const { return end_ - start_; }
	size_t capacity() const { return alloced_; }

	// Forgets every pending byte (what follows a broken message means
	// nothing) and any broken state.
	void clear();
	// Releases the storage if nothing is pending and it is larger than keep:
	// with free, or by handing the block (from malloc, `alloced` bytes) to
	// `release`, which then owns it (the editor gives large blocks back a
	// step at a time).
	void trim(size_t keep, void (*release)(void *block, size_t alloced) = nullptr);

private:
	Broken check_front() const;
	void compact();
	// Whether moving the pending bytes to the front pays for room behind
	// them of `behind` bytes.
	bool compaction_pays(size_t behind) const;

	char *buf_;
	size_t start_ = 0, end_ = 0, alloced_;
	size_t front_ = 0; // size of the message peek found, for pop
};
