// The editor proper: its windows, its clients, and what each message from
// a client does.  Goto searches (goto_search.cpp) and the built-in commands
// (commands.cpp) live in files of their own; the editor hands them their
// messages.  No I/O of its own beyond queueing output on clients and
// reading or writing files for new, Put and Get.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client.h"
#include "goto_search.h"
#include "window.h"

namespace headless {

class Editor {
public:
	explicit Editor(bool trace, size_t output_total = OUTPUT_TOTAL);

	// Input and output that may wait for all clients together (see Memory).
	size_t output_total() const { return memory_.cap(); }
	Memory &memory() { return memory_; }

	// Opens a window as the new request does: the window of that name if
	// one is open, else a new one holding the file of that name if it can
	// be read.  Nothing, with the reason in error, if that fails.
	Window *open(const std::string &name, bool backup, std::string &error);

	Client &add_client(int fd);
	std::map<ClientId, std::unique_ptr<Client>> &clients() { return clients_; }
	// Forgets a client and every mask it set.
	void drop(ClientId id);

	// Carries out one message received from a client; a request (or a
	// bounced goto) from a client whose goto is pending gives that goto
	// up, and it is answered "search abandoned" first.
	void handle(Client &from, Msg &m);

	// Takes a large replace at the front of c's input a step further while
	// it arrives, starting it when its header is in (see PreparedReplace);
	// whether the front message may be handled now.  A whole message waits
	// while its preparation is being finished, unless the total leaves no
	// room to finish it: it is then made the usual way.
	bool prepare(Client &c);

	// A goto whose search did not end at once goes on in later turns;
	// meanwhile its client is busy.
	bool busy(ClientId id) const { return searches_.pending(id); }
	bool searching() const { return searches_.any(); }
	// Takes the pending searches a turn's steps further, answering those
	// that end; the steps the turn took.
	size_t run_searches();
	// Forgets a client's pending search: it has hung up, and nobody is left
	// to take the answer.
	void cancel_search(ClientId id) { searches_.cancel(id); }
	// Answers a client's pending goto "search abandoned" at once.
	void abandon_search(ClientId id) { searches_.abandon(id); }

	WindowTable &windows() { return windows_; }

private:
	void reply(Client &to, const Msg &req, Mtype t, Id w, Range r, const char *s);
	void error(Client &to, const Msg &req, const std::string &text);
	void send(Client &to, Msg &m);

	// A window by id, or an error reply and nothing.
	Window *window_for(Client &from, const Msg &req);
	// The same, when the request's range also lies within its text.
	Window *window_in_range(Client &from, const Msg &req);
	// The first client other than `except` watching w for the event bit.
	Client *watcher(Window &w, unsigned bit, ClientId except);
	// Sends WEreplace for range r, whose new text is the n characters of w
	// at p0.  as_stored, when given, is already their UTF-8 form, and is
	// copied instead of encoded again from the text; `ready`, when given,
	// holds that copy already (see PreparedReplace).
	void notify_replace(Window &w, Range r, size_t p0, size_t n, ClientId except,
	                    std::optional<std::string_view> as_stored = std::nullopt,
	                    std::shared_ptr<Payload> ready = nullptr);
	// A preparation for the replace whose header c has sent, if it is
	// large and the total has room for it.
	std::unique_ptr<PreparedReplace> start_preparing(Client &c);

	// Finishes every reply still being encoded from window id's text.
	void finish_reads(Id id);

	void do_list(Client &from, const Msg &m);
	void do_new(Client &from, const Msg &m);
	void do_read(Client &from, const Msg &m);
	void do_replace(Client &from, const Msg &m);
	void do_exec(Client &from, const Msg &m);
	void do_goto(Client &from, const Msg &m);
	void do_bounce(Client &from, const Msg &m);

	// The built-in commands; an error text, or nothing on success.
	std::optional<std::string> run(Window &w, std::string_view command, ClientId origin);
	void close_window(Window &w);
	std::optional<std::string> get(Window &w, ClientId origin);

	// Looks a goto (or a bounced WEgoto) up from w: at once when that takes
	// one slice, else in the loop's later turns.
	void start_goto(Client &from, const Msg &m, Window &w);
	void end_goto(ClientId to, const GotoEnd &end);

	WindowTable windows_;
	GotoSearches searches_;
	Memory memory_; // outlives the clients, which count in it
	std::map<ClientId, std::unique_ptr<Client>> clients_;
	ClientId next_client_ = 1;
	bool trace_;
};

} // namespace headless
