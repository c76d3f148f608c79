#include "window_text.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "signals.h"
#include "utf8_sequence.h"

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

// The text room a message of max_message bytes leaves: as much less than
// the longest text as the message is smaller than the largest.
size_t text_room(size_t max_message) { return MAXTEXT - (size_t(MAXMSGSIZE) - max_message); }

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

} // namespace

PieceLimits piece_limits(size_t max_message) {
	size_t room = text_room(max_message);
	return {uint32_t(std::min<size_t>(room / UTFmax, LAST_POSITION)), room};
}

const char *read_range(Handle *h, int w, Range r, PieceLimits limits, const Sink &sink,
                       bool *delivered) {
	*delivered = false;
	uint32_t span = r.p1 - r.p0;
	uint32_t most = std::min({span, limits.read_positions, READ_PIECE});
	// rpc_read's room: UTFmax bytes a position and the NUL.  Not zeroed:
	// only what the reply fills is ever touched.
	const OwnedText buf(static_cast<char *>(salloc(int(size_t(UTFmax) * most + 1))));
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
		if ((err = rpc_length(h, w, &length)))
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

WindowChanges::WindowChanges(Session &s, int w) : s_(s), w_(w) {
	s.check(rpc_attach(s.handle(), w, WEreplace | WEdestroy));
}

void WindowChanges::clear() {
	seen();
	seen_ = false;
}

bool WindowChanges::seen() {
	Msg e;
	// A lost connection ends this too; the next request reports it.
	while (rpc_eventnow(s_.handle(), &e) == 0) {
		const OwnedText text(e.s);
		seen_ = seen_ || (e.w == w_ && (e.t == WEreplace || e.t == WEdestroy));
	}
	return seen_;
}

namespace {

// One write of several pieces: the pieces after the first are inserted
// behind the range, last to first, while the range keeps its old text;
// then one replace puts the first piece in place of the range.  Until that
// last step the window holds its old text and, behind it, a staged block
// that taking out again restores.  No step needs to know how many positions
// the editor made of a piece, but the staged block's length is checked
// against what the editor makes of it (utf8_positions) before the last step.
class Write {
public:
	// Each step finishes; a stop signal is seen between steps.  The pieces
	// lie in text.
	Write(Session &s, WindowChanges &changes, int w, const std::string &text,
	      std::vector<std::string_view> pieces)
	    : s_(s), h_(s.handle()), changes_(changes), w_(w), text_(text),
	      pieces_(std::move(pieces)) {
		s_.give_up_on_stop(false);
	}
	~Write() { s_.give_up_on_stop(true); }
	Write(const Write &) = delete;
	Write &operator=(const Write &) = delete;

	// Returns false when the window changed between its length and the
	// last step, with the window still unchanged by this write, and
	// may_retry: the caller may measure again and retry.
	bool run(Range target, uint32_t length, bool may_retry) {
		target_ = target;
		length_ = length;
		staged_ = 0;
		if (stop_signal())
			stopped();
		for (size_t i = pieces_.size(); i-- > 1;) {
			send(range(target.p1, target.p1), pieces_[i]);
			staged_ += utf8_positions(pieces_[i]);
			if (changes_.seen())
				changed_meanwhile();
			if (stop_signal())
				stopped();
		}
		if (staged_ > 0) {
			uint32_t now;
			if (const char *err = rpc_length(h_, w_, &now))
				failed(err);
			if (changes_.seen() || now != length_ + staged_)
				changed_meanwhile();
			if (stop_signal())
				stopped();
		}
		if (const char *err = rpc_replace(h_, w_, target, piece(pieces_[0]))) {
			if (may_retry && staged_ == 0 && s_.status_of(err) == REFUSED
			    && changes_.seen())
				return false;
			failed(err);
		}
		if (changes_.seen())
			throw Failure(REFUSED, "another client changed window " + std::to_string(w_)
			                               + " during the write; its text may not be "
			                                 "what was written");
		return true;
	}

private:
	// The piece with a NUL after it: the last one of the text has the
	// text's own, the others a copy.
	const char *piece(std::string_view p) {
		if (p.data() + p.size() == text_.data() + text_.size())
			return p.data();
		buf_.assign(p);
		return buf_.c_str();
	}

	void send(Range r, std::string_view p) {
		if (const char *err = rpc_replace(h_, w_, r, piece(p)))
			failed(err);
	}

	// A request failed: the staged block is taken out again when nothing
	// else has changed the window.
	[[noreturn]] void failed(const char *err) {
		std::string why = err;
		Status status = s_.status_of(err);
		if (staged_ == 0)
			throw Failure(status, why);
		if (status == REFUSED && restore())
			throw Failure(status,
			              why
			                      + "; the pieces written were taken out again, the "
			                        "window is unchanged");
		throw Failure(status, why + "; " + left_as_it_is());
	}

	[[noreturn]] void stopped() {
		if (staged_ == 0)
			throw Stopped{stop_signal(), ""};
		std::string why = "stopped by signal " + std::to_string(stop_signal());
		if (restore())
			throw Stopped{stop_signal(),
			              why
			                      + "; the pieces written were taken out "
			                        "again, the window is unchanged"};
		throw Stopped{stop_signal(), why + "; " + left_as_it_is()};
	}

	[[noreturn]] void changed_meanwhile() {
		throw Failure(REFUSED, "another client changed window " + std::to_string(w_)
		                               + " during the write, which stopped there; "
		                               + left_as_it_is());
	}

	std::string left_as_it_is() const {
		return "the window holds its old text with part of the new text from position "
		       + std::to_string(target_.p1);
	}

	bool restore() {
		uint32_t now;
		if (changes_.seen() || rpc_length(h_, w_, &now) || now != length_ + staged_)
			return false;
		Range block = range(target_.p1, uint32_t(target_.p1 + staged_));
		return rpc_replace(h_, w_, block, "") == nullptr;
	}

	Session &s_;
	Handle *h_;
	WindowChanges &changes_;
	int w_;
	const std::string &text_;
	std::vector<std::string_view> pieces_;
	std::string buf_;
	Range target_{};
	uint32_t length_ = 0;
	uint64_t staged_ = 0;
};

} // namespace

void write_text(Session &s, WindowChanges &changes, int w, std::optional<Range> r,
                const std::string &text, PieceLimits limits) {
	Handle *h = s.handle();
	auto pieces = split_pieces(text, limits.write_bytes);
	if (pieces.empty())
		pieces.push_back(text);
	// One replace the editor carries out whole or not at all.
	if (r && pieces.size() == 1) {
		s.check(rpc_replace(h, w, *r, text.c_str()));
		return;
	}
	// Only pieces need a check of their own: one replace too large for the
	// window is refused by the editor, the window unchanged.
	const uint64_t made = pieces.size() > 1 ? utf8_positions(text) : 0;
	Write write(s, changes, w, text, std::move(pieces));
	for (int attempt = 1;; attempt++) {
		changes.clear();
		uint32_t length;
		s.check(rpc_length(h, w, &length));
		Range target = r ? *r : range(0, length);
		if (target.p1 <= length
		    && length - (target.p1 - target.p0) + made > WINDOW_POSITIONS)
			throw Failure(LOCAL, "the text would make window " + std::to_string(w)
			                             + " longer than a window can hold ("
			                             + std::to_string(WINDOW_POSITIONS)
			                             + " characters); the window is unchanged");
		// A whole-window replace refused because another client changed
		// the window after its length was found: measure again.
		if (write.run(target, length, attempt < ATTEMPTS))
			return;
	}
}

} // namespace quibctl
