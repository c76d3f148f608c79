#include "goto_search.h"

#include <climits>
#include <sys/stat.h>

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

} // namespace

std::optional<GotoTarget> resolve_goto(Editor &editor, Window &w, size_t from,
                                       std::string_view text, std::string &error) {
	// name:address, where the address is a line number, #N or /re/ and the
	// name is that of an open window or an existing file.
	for (size_t colon = text.find(':');
	     colon != text.npos && colon > 0 && colon <= LONGEST_NAME;
	     colon = text.find(':', colon + 1)) {
		std::string_view rest = text.substr(colon + 1);
		if (!positional_after_name(rest))
			continue;
		std::string name(text.substr(0, colon));
		if (!editor.windows().find_by_name(name) && !file_exists(name))
			continue;
		Window *target = editor.open(name, false, error);
		if (!target)
			return std::nullopt;
		// A bare number after the name is a line number.
		bool digits = rest.find_first_not_of("0123456789") == rest.npos;
		std::u16string where(digits ? 1 : 0, u':');
		utf8_decode(rest, where);
		return GotoTarget{target, std::move(where), 0};
	}
	std::u16string addr;
	utf8_decode(text, addr);
	return GotoTarget{&w, std::move(addr), from};
}

void GotoSearches::start(ClientId client, const Msg &req, GotoTarget target) {
	Msg bare = req;
	bare.s = nullptr;
	auto g = std::make_unique<Pending>(
		Pending{bare, target.w->id, target.w->edits, Lookup(target.addr, target.from)});
	if (!advance(client, *g))
		searches_[client] = std::move(g);
}

bool GotoSearches::advance(ClientId client, Pending &g) {
	Window *t = windows_.find(g.target);
	if (!t) {
		std::string why = "no such window " + std::to_string(g.target);
		answer_(client, GotoEnd{g.req, nullptr, std::nullopt, why});
		return true;
	}
	// Another client changed the text between slices: the search starts
	// over on the text as it is now.
	if (t->edits != g.edits) {
		g.lookup.restart();
		g.edits = t->edits;
	}
	if (!g.lookup.run(t->text.contiguous(), SEARCH_SLICE))
		return false;
	answer_(client, GotoEnd{g.req, t, g.lookup.result(), g.lookup.error()});
	return true;
}

void GotoSearches::finish(ClientId client) {
	auto it = searches_.find(client);
	if (it == searches_.end())
		return;
	std::unique_ptr<Pending> g = std::move(it->second);
	searches_.erase(it);
	while (!advance(client, *g)) {
	}
}

void GotoSearches::run_turn(const std::function<bool(ClientId)> &gone) {
	for (auto it = searches_.begin(); it != searches_.end();) {
		if (gone(it->first) || advance(it->first, *it->second))
			it = searches_.erase(it);
		else
			++it;
	}
}

} // namespace headless
