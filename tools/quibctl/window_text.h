// Reading and writing a window's text in pieces that each fit one message,
// and finding a window's length, for which there is no request.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <libmsg.h>

namespace quibctl {

// The most a single read may ask for and a single replace may carry, for a
// largest message of max_message bytes (header and NUL included).
struct PieceLimits {
	uint32_t read_positions;
	size_t write_bytes;
};
PieceLimits piece_limits(size_t max_message);

// Gets each piece of text read; false stops the reading (output closed).
using Sink = std::function<bool(std::string_view)>;

// The number of positions in window w.  An empty read succeeds exactly when
// its position is within the text, so the end is found by doubling until a
// read fails and then halving the gap: about 2 log2(length) + 2 round trips,
// each moving no text.  Returns the request's error text, or null.
const char *window_length(Handle *h, int w, uint32_t *length, int *round_trips = nullptr);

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

// Replaces r with text.  With more than one piece the last piece replaces r
// and the others are inserted at r.p0, last to first: no step needs to know
// how many positions the editor made of a piece.
const char *write_range(Handle *h, int w, Range r, std::string_view text, PieceLimits limits);

// Replaces the whole text, finding its length first (again, if the first
// replace fails because the window changed meanwhile).
const char *write_window(Handle *h, int w, std::string_view text, PieceLimits limits);

} // namespace quibctl
