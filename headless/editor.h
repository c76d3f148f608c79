// The editor proper: its windows, its clients, and what each message from
// a client does.  No I/O of its own beyond queueing output on clients and
// reading or writing files for new, Put and Get.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client.h"
#include "pattern.h"
#include "window.h"

namespace headless {

class Editor {
public:
	explicit Editor(bool trace) : trace_(trace) {}

	// Opens a window as the new request does: the window of that name if
	// one is open, else a new one holding the file of that name if it can
	// be read.  Nothing, with the reason in error, if that fails.
	Window *open(const std::string &name, bool backup, std::string &error);

	Client &add_client(int fd);
	std::map<ClientId, std::unique_ptr<Client>> &clients() { return clients_; }
	// Forgets a client and every mask it set.
	void drop(ClientId id);

	// Carries out one message received from a client.
	void handle(Client &from, Msg &m);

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
	void notify_replace(Window &w, Range r, const std::string &text, ClientId except);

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

	struct Found {
		Window *w;
		Match m;
	};
	// Looks text up from w, searching from `from`.
	std::optional<Found> look(Window &w, size_t from, std::string_view text, std::string &error);

	WindowTable windows_;
	std::map<ClientId, std::unique_ptr<Client>> clients_;
	ClientId next_client_ = 1;
	bool trace_;
};

} // namespace headless
