#include "prepared_replace.h"

#include <algorithm>
#include <cstring>

#include "utf8.h"

namespace headless {
namespace {

constexpr size_t CHAR = sizeof(char16_t);

} // namespace

PreparedReplace::PreparedReplace(size_t most, StagedText staged, std::shared_ptr<Payload> event)
    : staged_(std::move(staged)), event_(std::move(event)), most_(most) {}

void PreparedReplace::drop_staged() {
	if (!staged_.buf)
		return;
	// The pages of the characters kept after the change lie at the array's
	// end and go at once (there are as many as those characters); the rest
	// was written from the start.
	size_t after_mapped = kept_mapped_ > staged_.at ? kept_mapped_ - staged_.at : 0;
	if (after_mapped > 0)
		unmap(staged_.buf.get() + staged_.cap - staged_.after, after_mapped * CHAR);
	staged_.buf.get_deleter().touched = (staged_.at + chars_mapped_) * CHAR;
	staged_ = {};
}

bool PreparedReplace::done() const {
	return ended_ && (!staged_.buf || kept_mapped_ == staged_.at + staged_.after);
}

size_t PreparedReplace::map_kept(size_t budget) {
	const size_t before = staged_.at, all = staged_.at + staged_.after;
	size_t done = 0;
	while (kept_mapped_ < all) {
		// The characters before the change stand at the array's start,
		// those after it at its end.
		bool front = kept_mapped_ < before;
		size_t left = front ? before - kept_mapped_ : all - kept_mapped_;
		size_t k = std::min(left, (budget - done) / CHAR);
		if (k == 0)
			break;
		char16_t *p = front ? staged_.buf.get() + kept_mapped_
		                    : staged_.buf.get() + staged_.cap - (all - kept_mapped_);
		populate(p, k * CHAR);
		kept_mapped_ += k;
		done += k * CHAR;
	}
	return done;
}

size_t PreparedReplace::feed(std::string_view arrived, bool whole, size_t budget) {
	size_t used = staged_.buf ? map_kept(budget) : 0;
	if (ended_)
		return used;
	std::string_view text = arrived.substr(0, most_);
	std::string_view rest = text.substr(std::min(fed_, text.size()));
	const size_t per_byte = std::max<size_t>((staged_.buf ? CHAR : 0) + (event_ ? 1 : 0), 1);
	std::string_view piece = rest.substr(0, (budget - used) / per_byte);
	// The text ends at its first NUL, as the message's reader takes it;
	// only the bytes taken now are looked at, so that bytes waiting for a
	// budget are not scanned again every turn.
	bool ends = whole && piece.size() == rest.size();
	const void *nul = piece.empty() ? nullptr : memchr(piece.data(), 0, piece.size());
	if (nul) {
		piece = piece.substr(0, size_t(static_cast<const char *>(nul) - piece.data()));
		ends = true;
	}
	if (!ends)
		piece = piece.substr(0, utf8_complete_prefix(piece));
	// More characters than the staged array has room for cannot fit a
	// window: the replace fails when handled, and there is nothing to
	// stage for it.
	if (staged_.buf && chars_ + piece.size() > staged_.cap - staged_.at - staged_.after) {
		drop_staged();
		chars_ = kept_mapped_ = chars_mapped_ = 0;
	}
	if (staged_.buf) {
		char16_t *to = staged_.chars() + chars_;
		populate(to, piece.size() * CHAR);
		chars_mapped_ = std::max(chars_mapped_, chars_ + piece.size());
		bool kept;
		chars_ += utf8_decode_to(piece, to, kept);
		exact_ = exact_ && kept;
	}
	if (event_) {
		unsigned char *to = event_->data() + HEADERSIZE + fed_;
		populate(to, piece.size());
		memcpy(to, piece.data(), piece.size());
	}
	fed_ += piece.size();
	if (ends) {
		ended_ = true;
		text_bytes_ = fed_;
	}
	return used + piece.size() * per_byte;
}

} // namespace headless
