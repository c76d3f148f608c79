#include "window_text.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

namespace quibctl {
namespace {

// Attempts at a whole-window read or write when the window changes between
// finding its length and using it.
constexpr int ATTEMPTS = 3;

constexpr uint32_t LAST_POSITION = UINT32_MAX;

// Positions asked for in one read, though a message could hold 64 Mi.  The
// reply passes through three buffers (the handle's, the text's copy and
// ours); kept this small they are reused from piece to piece, where 16 Mi
// at once spent most of its time faulting in fresh pages (a 16 Mi read
// took 2.3 times as long).  The extra round trips cost far less.
constexpr uint32_t READ_PIECE = 256 * 1024;

// The text room a message of max_message bytes leaves: the header and the
// text's NUL take the rest.
size_t text_room(size_t max_message) { return max_message - HEADERSIZE - 1; }

// Whether position p lies within the text (0 up to its length).
bool within(Handle *h, int w, uint32_t p, const char **err) {
	char nul[1];
	*err = rpc_read(h, w, range(p, p), nul);
	return *err == nullptr;
}

struct FreeDeleter {
	void operator()(char *p) const { free(p); }
};

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

} // namespace

PieceLimits piece_limits(size_t max_message) {
	size_t room = text_room(max_message);
	return {uint32_t(std::min<size_t>(room / UTFmax, LAST_POSITION)), room};
}

const char *window_length(Handle *h, int w, uint32_t *length, int *round_trips) {
	int trips = 0;
	const char *err = nullptr;
	// Doubling: good is a position known to be within, bad one known past
	// the end (or, while bad is 1, perhaps an error of another kind).
	uint32_t good = 0, bad = 1;
	bool good_known = false;
	for (;;) {
		trips++;
		if (!within(h, w, bad, &err))
			break;
		good = bad;
		good_known = true;
		if (bad == LAST_POSITION) {
			*length = bad;
			if (round_trips)
				*round_trips = trips;
			return nullptr;
		}
		bad = bad > LAST_POSITION / 2 ? LAST_POSITION : bad * 2;
	}
	// Position 0 of a window that exists is always within; if it is not,
	// the error is the window's (no such window), not the range's.
	if (!good_known) {
		trips++;
		if (!within(h, w, 0, &err))
			return err;
	}
	while (bad - good > 1) {
		uint32_t mid = good + (bad - good) / 2;
		trips++;
		if (within(h, w, mid, &err))
			good = mid;
		else
			bad = mid;
	}
	*length = good;
	if (round_trips)
		*round_trips = trips;
	return nullptr;
}

const char *read_range(Handle *h, int w, Range r, PieceLimits limits, const Sink &sink,
                       bool *delivered) {
	*delivered = false;
	uint32_t span = r.p1 - r.p0;
	uint32_t most = std::min({span, limits.read_positions, READ_PIECE});
	// rpc_read's room: UTFmax bytes a position and the NUL.  Not zeroed:
	// only what the reply fills is ever touched.
	std::unique_ptr<char, FreeDeleter> buf(
		static_cast<char *>(salloc(int(size_t(UTFmax) * most + 1))));
	uint32_t p = r.p0;
	do {
		uint32_t n = std::min(r.p1 - p, most);
		if (const char *err = rpc_read(h, w, range(p, p + n), buf.get()))
			return err;
		std::string_view text(buf.get());
		if (!text.empty()) {
			*delivered = true;
			if (!sink(text))
				return nullptr;
		}
		p += n;
	} while (p < r.p1);
	return nullptr;
}

const char *read_window(Handle *h, int w, PieceLimits limits, const Sink &sink) {
	const char *err = nullptr;
	for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
		uint32_t length;
		if ((err = window_length(h, w, &length)))
			return err;
		if (length == 0)
			return nullptr;
		bool delivered;
		err = read_range(h, w, range(0, length), limits, sink, &delivered);
		if (!err || delivered)
			return err;
	}
	return err;
}

std::vector<std::string_view> split_pieces(std::string_view text, size_t max_bytes) {
	std::vector<std::string_view> pieces;
	size_t at = 0;
	while (at < text.size()) {
		size_t end = at + std::min(max_bytes, text.size() - at);
		if (end < text.size()) {
			// Back up to the first byte of a sequence: at most three
			// continuation bytes follow one.  A longer run is no
			// character anyway and is cut where it falls.
			size_t cut = end;
			for (int k = 0; k < UTFmax && cut > at && continuation(text[cut]); k++)
				cut--;
			if (cut > at && !continuation(text[cut]))
				end = cut;
		}
		pieces.push_back(text.substr(at, end - at));
		at = end;
	}
	return pieces;
}

namespace {

// The last piece replaces r, then the others go in at r.p0, last to first.
// *first_failed: whether the failure, if any, came from the replace of r
// (so nothing has changed).
const char *send_pieces(Handle *h, int w, Range r, const std::vector<std::string_view> &pieces,
                        bool *first_failed) {
	*first_failed = true;
	std::string piece(pieces.empty() ? std::string_view() : pieces.back());
	if (const char *err = rpc_replace(h, w, r, piece.data()))
		return err;
	*first_failed = false;
	for (size_t i = pieces.empty() ? 0 : pieces.size() - 1; i-- > 0;) {
		piece.assign(pieces[i]);
		if (const char *err = rpc_replace(h, w, range(r.p0, r.p0), piece.data()))
			return err;
	}
	return nullptr;
}

} // namespace

const char *write_range(Handle *h, int w, Range r, std::string_view text, PieceLimits limits) {
	bool first_failed;
	return send_pieces(h, w, r, split_pieces(text, limits.write_bytes), &first_failed);
}

const char *write_window(Handle *h, int w, std::string_view text, PieceLimits limits) {
	auto pieces = split_pieces(text, limits.write_bytes);
	const char *err = nullptr;
	for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
		uint32_t length;
		if ((err = window_length(h, w, &length)))
			return err;
		bool first_failed;
		err = send_pieces(h, w, range(0, length), pieces, &first_failed);
		if (!err || !first_failed)
			return err;
	}
	return err;
}

} // namespace quibctl
