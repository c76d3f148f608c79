#include "event_loop.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <unistd.h>

#include "blanks.h"
#include "event_lines.h"
#include "output.h"
#include "program.h"
#include "signals.h"

namespace quibctl {
namespace {

// Served commands that may wait while PROGRAM runs; with this many waiting
// serve reads no further events until one has run, so the editor holds the
// rest.
constexpr size_t MOST_WAITING = 64;

// An event taken from the handle, its text freed unless handed on.
struct Event {
	Msg m{};
	OwnedText owner; // of m.s, once an event is taken
	std::string_view text() const { return m.s ? std::string_view(m.s) : std::string_view(); }
};

// The next event at hand, without waiting: true with one, false when none
// has come yet.  A lost connection throws.
bool event_at_hand(Handle *h, Event *e) {
	switch (rpc_eventnow(h, &e->m)) {
	case 0: e->owner.reset(e->m.s); return true;
	case 1: return false;
	default: throw Failure(LOST, "lost connection");
	}
}

void bounce(Handle *h, Event &e) {
	// The handle releases the text and sets m.s to null; what it leaves
	// there is still ours.
	(void)e.owner.release();
	const int sent = rpc_bounce(h, &e.m);
	e.owner.reset(e.m.s);
	if (sent < 0)
		throw Failure(LOST, "lost connection");
}

bool is_event(Mtype t) { return t == WEexec || t == WEgoto || t == WEdestroy || t == WEreplace; }

// The command word of an exec text: up to the first blank.
std::string_view command_word(std::string_view text) {
	text = trim_blanks(text);
	return text.substr(0, text.find_first_of(BLANKS));
}

int socket_of(Handle *h) {
	int fd = rpc_fileno(h);
	if (fd < 0)
		throw Failure(LOST, "lost connection");
	return fd;
}

// serve, as a loop of named phases: reap the PROGRAM that ended, start
// the next one, take the events at hand, wait.
class Server {
public:
	Server(Handle *h, int w, const ServeOptions &opts, const EventWaits &waits)
	    : h_(h), w_(w), opts_(opts), waits_(waits) {}

	Status run() {
		for (;;) {
			if (stop_signal())
				return stop();
			reap();
			start_next();
			if (closed_ && !program_)
				return OK;
			take_events();
			if (closed_ && !program_)
				return OK;
			// A served command just taken starts before any wait.
			if (stop_signal() || (!program_ && !waiting_.empty()))
				continue;
			wait();
		}
	}

private:
	void reap() {
		if (program_ && program_->ended())
			program_.reset();
	}

	void start_next() {
		while (!program_ && !waiting_.empty()) {
			Event e = std::move(waiting_.front());
			waiting_.pop_front();
			program_ =
				Program::start(opts_.program, e.m.w, trim_blanks(e.text()), waits_);
		}
	}

	bool served(const Event &e) const {
		std::string_view word = command_word(e.text());
		for (const std::string &c : opts_.commands)
			if (word == c)
				return true;
		return false;
	}

	// Every other command goes back to the editor at once, also while
	// PROGRAM runs: the editor answered its run when it handed it here.
	void take_events() {
		while (!closed_ && waiting_.size() < MOST_WAITING) {
			Event e;
			if (!event_at_hand(h_, &e))
				return;
			if (e.m.t == WEdestroy && e.m.w == w_) {
				closed_ = true;
				waiting_.clear();
			} else if (e.m.t == WEexec && served(e)) {
				waiting_.push_back(std::move(e));
			} else if (e.m.t == WEexec) {
				bounce(h_, e);
			}
		}
	}

	void wait() {
		// The socket only while there is room to take what it brings.
		pollfd fd = {socket_of(h_), POLLIN, 0};
		bool reading = !closed_ && waiting_.size() < MOST_WAITING;
		waits_.wait(&fd, reading ? 1 : 0);
	}

	// Asked to stop: the PROGRAM running has its command, answered when it
	// came; every command not begun goes back to the editor, which carries
	// it out as it would without serve.
	Status stop() {
		if (program_)
			program_->stop();
		program_.reset();
		for (Event &e : waiting_)
			bounce(h_, e);
		waiting_.clear();
		while (!closed_) {
			Event e;
			if (!event_at_hand(h_, &e))
				break;
			if (e.m.t == WEexec)
				bounce(h_, e);
			closed_ = e.m.t == WEdestroy && e.m.w == w_;
		}
		return OK;
	}

	Handle *h_;
	int w_;
	const ServeOptions &opts_;
	const EventWaits &waits_;
	std::unique_ptr<Program> program_;
	std::deque<Event> waiting_;
	bool closed_ = false;
};

} // namespace

Status watch(Session &s, int w, const WatchOptions &opts) {
	Handle *h = s.handle();
	EventWaits waits(false);
	// Destroy events come always: they tell when to stop.
	s.check(rpc_attach(h, w, opts.mask | WEdestroy));
	for (;;) {
		while (!stop_signal()) {
			Event e;
			if (!event_at_hand(h, &e))
				break;
			bool gone = e.m.t == WEdestroy && e.m.w == w;
			if (is_event(e.m.t) && (e.m.t & opts.mask))
				print(opts.json ? json_line(e.m) : tsv_line(e.m));
			if (gone)
				return OK;
			if (opts.bounce && (e.m.t == WEexec || e.m.t == WEgoto))
				bounce(h, e);
		}
		if (stop_signal())
			return OK;
		// Standard output too, with no events asked: its reader leaving
		// shows as POLLERR or POLLHUP, and ends the watch at once.
		pollfd fds[2] = {{socket_of(h), POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
		if (waits.wait(fds, 2) > 0 && reader_gone(fds[1].revents))
			return OK;
	}
}

Status serve(Session &s, int w, const ServeOptions &opts) {
	Handle *h = s.handle();
	EventWaits waits(true);
	s.check(rpc_attach(h, w, WEexec | WEdestroy));
	return Server(h, w, opts, waits).run();
}

} // namespace quibctl
