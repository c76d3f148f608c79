#include "goto_search.h"

#include <algorithm>
#include <climits>
#include <sys/stat.h>
#include <utility>

#include "editor.h"
#include "utf8.h"

namespace headless {
namespace {

bool file_exists(const std::string &path) {
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

// True when rest, the text after the colon of name:address, has the form of
// an address that may follow a name (digits, :N, #N, /re/), judged on the
// bytes in constant time, so that a text of many colons costs little per
// colon.
bool positional_after_name(std::string_view rest) {
	auto number = [](std::string_view s) {
		return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == s.npos;
	};
	if (number(rest))
		return true;
	if (rest.size() > 1 && (rest[0] == ':' || rest[0] == '#'))
		return number(rest.substr(1));
	return rest.size() >= 2 && rest.front() == '/' && rest.back() == '/';
}

// No window has a longer name, and no file a longer path.
constexpr size_t LONGEST_NAME = MAX_NAME > PATH_MAX ? MAX_NAME : PATH_MAX;

// True when text holds more than `most` characters, judged without
// counting a text that must be too long: no character takes more than four
// bytes.
bool more_characters(std::string_view text, size_t most) {
	if (text.size() <= most)
		return false;
	return text.size() / 4 > most || utf8_count(text) > most;
}

// What a goto text cannot be, judged before it is decoded, so that a long
// text costs no copy of itself (and no pass over more than four bytes per
// character of the window): the error, or nothing.
std::optional<std::string> hopeless(std::string_view text, size_t window_size) {
	if (text.empty())
		return std::nullopt;
	if (text[0] == ':' || text[0] == '#')
		return more_characters(text, 11) ? std::optional<std::string>("bad address")
		                                 : std::nullopt;
	if (text.size() >= 2 && text.front() == '/' && text.back() == '/')
		return more_characters(text, MAX_PATTERN + 2)
		               ? std::optional<std::string>("bad pattern: pattern too long")
		               : std::nullopt;
	return more_characters(text, window_size) ? std::optional<std::string>("not found")
	                                          : std::nullopt;
}

} // namespace

std::optional<GotoTarget> resolve_goto(Editor &editor, Window &w, size_t from,
                                       std::string_view text, std::string &error) {
	// name:address, where the address is a line number, #N or /re/ and the
	// name is that of an open window or an existing file.
	// Only the first LONGEST_NAME bytes can hold the colon after a name.
	std::string_view head = text.substr(0, LONGEST_NAME + 1);
	for (size_t colon = head.find(':'); colon != head.npos && colon > 0;
	     colon = head.find(':', colon + 1)) {
		std::string_view rest = text.substr(colon + 1);
		if (!positional_after_name(rest))
			continue;
		std::string name(text.substr(0, colon));
		if (!editor.windows().find_by_name(name) && !file_exists(name))
			continue;
		Window *target = editor.open(name, false, error);
		if (!target)
			return std::nullopt;
		if (rest.front() == '/' && more_characters(rest, MAX_PATTERN + 2)) {
			error = "bad pattern: pattern too long";
			return std::nullopt;
		}
		// A bare number after the name is a line number.
		bool digits = rest.find_first_not_of("0123456789") == rest.npos;
		std::u16string where(digits ? 1 : 0, u':');
		utf8_decode(rest, where);
		return GotoTarget{target, std::move(where), 0};
	}
	if (auto why = hopeless(text, w.text.size())) {
		error = *why;
		return std::nullopt;
	}
	std::u16string addr;
	utf8_decode(text, addr);
	return GotoTarget{&w, std::move(addr), from};
}

size_t GotoSearches::share() const {
	return std::max(SEARCH_SLICE / std::max<size_t>(searches_.size(), 1), SEARCH_SHARE);
}

void GotoSearches::start(ClientId client, const Msg &req, GotoTarget target) {
	Msg bare = req;
	bare.s = nullptr;
	auto g = std::make_unique<Pending>(
		Pending{bare, target.w->id, Lookup(target.addr, target.from)});
	// A quick lookup ends in the first call whatever the steps; a search
	// takes its share of what is left of this turn, if anything is.
	size_t steps = g->lookup.slow() ? std::min(turn_left_, share()) : SIZE_MAX;
	if (!advance(client, *g, steps))
		searches_[client] = std::move(g);
}

bool GotoSearches::advance(ClientId client, Pending &g, size_t steps) {
	Window *t = windows_.find(g.target);
	if (!t) {
		std::string why = "no such window " + std::to_string(g.target);
		answer_(client, GotoEnd{g.req, nullptr, std::nullopt, why});
		return true;
	}
	size_t used = 0;
	bool ended = g.lookup.run(t->text.view(), steps, &used);
	turn_left_ -= std::min(turn_left_, used);
	if (ended)
		answer_(client, GotoEnd{g.req, t, g.lookup.result(), g.lookup.error()});
	return ended;
}

void GotoSearches::abandon(ClientId client) {
	auto it = searches_.find(client);
	if (it == searches_.end())
		return;
	std::unique_ptr<Pending> g = std::move(it->second);
	searches_.erase(it);
	static const std::string why = "search abandoned";
	answer_(client, GotoEnd{g->req, windows_.find(g->target), std::nullopt, why});
}

void GotoSearches::text_changed(Id w, size_t p0, size_t p1, size_t n) {
	for (auto &[client, g] : searches_)
		if (g->target == w)
			g->lookup.edited(p0, p1, n);
}

size_t GotoSearches::run_turn(const std::function<bool(ClientId)> &gone) {
	std::erase_if(searches_, [&](const auto &entry) { return gone(entry.first); });
	// A search whose window has closed ends now, whatever steps are left.
	for (auto it = searches_.begin(); it != searches_.end();)
		if (!windows_.find(it->second->target) && advance(it->first, *it->second, 0))
			it = searches_.erase(it);
		else
			++it;
	// Round robin: from the client after the last one served, once round
	// at most, while this turn's steps last.
	size_t each = share();
	auto it = searches_.lower_bound(next_);
	for (size_t visited = 0, n = searches_.size(); visited < n && turn_left_ > 0; visited++) {
		if (it == searches_.end())
			it = searches_.begin();
		ClientId id = it->first;
		next_ = id + 1;
		if (advance(id, *it->second, std::min(each, turn_left_)))
			it = searches_.erase(it);
		else
			++it;
	}
	return SEARCH_SLICE - std::exchange(turn_left_, SEARCH_SLICE);
}

} // namespace headless
