// Reading and writing a window's text in pieces that each fit one message.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libmsg.h>

#include "session.h"

namespace quibctl {

// The most positions a window holds: a whole window's text is read in one
// message, at up to UTFmax bytes a position.
constexpr uint32_t WINDOW_POSITIONS = MAXTEXT / UTFmax;

// The most a single read may ask for and a single replace may carry, for a
// largest message of max_message bytes (header and NUL included).
struct PieceLimits {
	uint32_t read_positions;
	size_t write_bytes;
};
PieceLimits piece_limits(size_t max_message);

// Gets each piece of text read; false stops the reading (output closed).
using Sink = std::function<bool(std::string_view)>;

// Hands the text of r to sink in pieces of at most limits.read_positions.
// *delivered tells whether any piece reached the sink.
const char *read_range(Handle *h, int w, Range r, PieceLimits limits, const Sink &sink,
                       bool *delivered);

// The whole text.  If another client shrinks the window between the length
// and the read, the first piece fails; with nothing delivered yet the length
// is found again.
const char *read_window(Handle *h, int w, PieceLimits limits, const Sink &sink);

// Cuts text into pieces of at most max_bytes, never inside a UTF-8
// sequence (so no character reaches the editor in halves).
std::vector<std::string_view> split_pieces(std::string_view text, size_t max_bytes);

// Tells whether another client changed window w: the session attaches to
// the window's replace and destroy events, which the editor sends for every
// change but the session's own.  Made before the input is read, so a wrong
// window is told at once.
class WindowChanges {
public:
	WindowChanges(Session &s, int w);
	// Forgets the changes seen so far.
	void clear();
	// Whether a change has come since the last clear, taking the events
	// at hand without waiting.
	bool seen();

private:
	Session &s_;
	int w_;
	bool seen_ = false;
};

// Puts text in place of r (the whole text when r is empty), all or nothing
// as far as the protocol allows (see tools/quibctl/README.md): returns when
// the window holds exactly what was written, else throws the Failure that
// says what happened and whether the window is unchanged.
void write_text(Session &s, WindowChanges &changes, int w, std::optional<Range> r,
                const std::string &text, PieceLimits limits);

} // namespace quibctl
