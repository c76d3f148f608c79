// A goto's lookup, the one request that can take long: where its text
// points, and the searches still under way, taken a slice further each
// turn of the loop so that other clients are served in between.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "address.h"
#include "client_id.h"
#include "libmsg.h"
#include "window.h"

namespace headless {

class Editor;

// Steps of a goto's search taken for one client per turn of the loop (see
// Search::run): about a millisecond of work whatever the pattern, so a long
// search holds the other clients up by no more than that each turn.
constexpr size_t SEARCH_SLICE = size_t(1) << 18;

// Where a goto's text points: the window, the address and where to search
// from.
struct GotoTarget {
	Window *w;
	std::u16string addr;
	size_t from;
};

// The target of a goto's text looked up from window w: name:address names
// an open window or an existing file (opened), anything else is an address
// in w.  Nothing, with the reason in error, if that fails.
std::optional<GotoTarget> resolve_goto(Editor &editor, Window &w, size_t from,
                                       std::string_view text, std::string &error);

// How a goto ended: the range in target, or nothing with the reason.
struct GotoEnd {
	const Msg &req; // the request or bounced event, without its text
	Window *target; // null when the window has gone
	std::optional<Match> match;
	const std::string &why;
};

class GotoSearches {
public:
	using Answer = std::function<void(ClientId, const GotoEnd &)>;

	GotoSearches(WindowTable &windows, Answer answer)
	    : windows_(windows), answer_(std::move(answer)) {}

	// Looks a goto (or a bounced WEgoto) up: at once when that takes one
	// slice, else in later turns.  The answer goes to the callback.
	void start(ClientId client, const Msg &req, GotoTarget target);

	bool pending(ClientId client) const { return searches_.count(client) > 0; }
	bool any() const { return !searches_.empty(); }

	// Runs a client's pending search to its end and answers it.
	void finish(ClientId client);
	// Forgets a client's pending search, unanswered: nobody is left to
	// take the answer.
	void cancel(ClientId client) { searches_.erase(client); }

	// Takes each pending search a slice further, answering those that end;
	// the searches of clients for which gone() holds are dropped.
	void run_turn(const std::function<bool(ClientId)> &gone);

private:
	struct Pending {
		Msg req; // without its text
		Id target;
		uint64_t edits; // the target's edits when the search last ran
		Lookup lookup;
	};
	// One slice; true once the goto has ended and been answered.
	bool advance(ClientId client, Pending &g);

	WindowTable &windows_;
	Answer answer_;
	std::map<ClientId, std::unique_ptr<Pending>> searches_;
};

} // namespace headless
