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

// Steps of goto searches taken in one turn of the loop, shared by all the
// searches pending (see Search::run): about a millisecond of work whatever
// the patterns, so searches hold the other clients up by no more than that
// each turn however many of them there are.
constexpr size_t SEARCH_SLICE = size_t(1) << 18;

// The least share of a turn's steps one search is given, so that a turn
// with very many pending searches still takes each a useful way further:
// they then take turns, round robin, across the loop's turns.
constexpr size_t SEARCH_SHARE = SEARCH_SLICE / 64;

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

	// Looks a goto (or a bounced WEgoto) up: at once when that is quick or
	// ends within what is left of this turn's steps, else in later turns.
	// The answer goes to the callback.  A client has one goto at a time.
	void start(ClientId client, const Msg &req, GotoTarget target);

	bool pending(ClientId client) const { return searches_.count(client) > 0; }
	bool any() const { return !searches_.empty(); }

	// Answers a client's pending goto with "search abandoned": the client
	// sent another request instead of waiting for it.
	void abandon(ClientId client);
	// Forgets a client's pending search, unanswered: nobody is left to
	// take the answer.
	void cancel(ClientId client) { searches_.erase(client); }
	// Window w's characters p0 up to p1 were replaced by n others: its
	// searches go on from where they stand, adjusted.
	void text_changed(Id w, size_t p0, size_t p1, size_t n);

	// One turn of the loop: the searches share SEARCH_SLICE steps (less
	// what gotos started in this turn took), each taking a share in turn
	// from where the last turn stopped; those that end are answered.  The
	// searches of clients for which gone() holds are dropped first.  The
	// steps this turn took, gotos started in it included.
	size_t run_turn(const std::function<bool(ClientId)> &gone);

private:
	struct Pending {
		Msg req; // without its text
		Id target;
		Lookup lookup;
	};
	// Up to `steps` steps of g's lookup; true once the goto has ended and
	// been answered.  The steps taken are taken from this turn's.
	bool advance(ClientId client, Pending &g, size_t steps);
	size_t share() const;

	WindowTable &windows_;
	Answer answer_;
	std::map<ClientId, std::unique_ptr<Pending>> searches_;
	size_t turn_left_ = SEARCH_SLICE; // steps left in this turn
	ClientId next_ = 0;               // whose search goes first next turn
};

} // namespace headless
