// A large replace made ready while its message arrives.
//
// Made whole in the turn it completes, a replace of tens of megabytes
// would hold every other client up for as long as the kernel takes to map
// the window's new array and the event's copy of the text (most of a
// millisecond a megabyte), on top of decoding it.  So the work is done a
// step a turn as the bytes come in: the new characters decoded into the
// array the text will grow into (see StagedText), the bytes copied into
// the event's payload for the window's watchers, and the pages the text
// kept around the change will take mapped.  Nothing of it can be seen:
// the change is made, in order with every other, when the message is
// handled, and the range is checked then as for any replace.  Text that
// changed meanwhile is copied from the staged array instead of adopting it.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "buffer.h"
#include "libmsg.h"
#include "text.h"

namespace headless {

// A replace with at least this many bytes of text is prepared as it
// arrives; a smaller one costs little more than the read that brings it.
constexpr size_t PREPARE_AT = size_t(1) << 20;

class PreparedReplace {
public:
	// For a replace of up to `most` bytes of text (its header announces
	// them): `staged` the array the window's text will grow into, if it
	// must grow (staging stops, and it is freed, if the characters pass
	// its room: more than a window holds); `event` a payload of room for
	// the event, if anyone watches.  One of the two at least.
	PreparedReplace(size_t most, StagedText staged, std::shared_ptr<Payload> event);
	~PreparedReplace() { drop_staged(); }
	PreparedReplace(const PreparedReplace &) = delete;
	PreparedReplace &operator=(const PreparedReplace &) = delete;

	// Takes in more of the message's text: `arrived` all of it received so
	// far, `whole` once that is all there is.  Maps and writes at most
	// `budget` bytes of memory; returns how many it did.
	size_t feed(std::string_view arrived, bool whole, size_t budget);
	// Whether everything is in and ready: the text, the event, the pages.
	bool done() const;
	// Bytes of the process's memory it holds (the event's payload is
	// counted as shared output).
	size_t holds() const { return (kept_mapped_ + chars_mapped_) * sizeof(char16_t); }

	// Once done: the message's text (its bytes up to a NUL), and, when
	// staged, the characters it made and whether each was stored as sent.
	std::string_view text(const Msg &m) const { return {m.s, text_bytes_}; }
	StagedText *staged() { return staged_.buf ? &staged_ : nullptr; }
	size_t chars() const { return chars_; }
	bool exact() const { return exact_; }
	size_t text_bytes() const { return text_bytes_; }
	// The event's payload with the text in, to be headed (see
	// Memory::end_shared); null when none was prepared.
	std::shared_ptr<Payload> take_event() { return std::move(event_); }

private:
	// Maps the next pages the characters kept around the change will take.
	size_t map_kept(size_t budget);
	// Lets a staged array that was not taken up go, telling the release
	// how much of it was written.
	void drop_staged();

	StagedText staged_;
	std::shared_ptr<Payload> event_;
	size_t most_;
	size_t fed_ = 0;        // bytes of the text taken in
	size_t text_bytes_ = 0; // the text's length, once it has ended
	bool ended_ = false;
	size_t chars_ = 0;
	size_t chars_mapped_ = 0; // of the new characters' room
	bool exact_ = true;
	size_t kept_mapped_ = 0; // of the characters kept: before, then after
};

} // namespace headless
