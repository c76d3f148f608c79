#include "editor.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "address.h"
#include "console.h"
#include "utf8.h"

namespace headless {
namespace {

// Names appear one per line, followed by a tab, in the list reply.
std::optional<std::string> bad_name(std::string_view name) {
	if (name.size() > MAX_NAME)
		return "name too long";
	if (name.find_first_of("\t\n") != name.npos)
		return "bad name: it holds a tab or a newline";
	return std::nullopt;
}

bool in_bounds(Range r, const Text &t) { return r.p0 <= r.p1 && r.p1 <= t.size(); }

std::string_view text_of(const Msg &m) { return m.s ? std::string_view(m.s) : std::string_view(); }

std::string_view trim(std::string_view s) {
	size_t a = s.find_first_not_of(" \t\r\n");
	if (a == s.npos)
		return {};
	size_t b = s.find_last_not_of(" \t\r\n");
	return s.substr(a, b - a + 1);
}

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

Window *Editor::open(const std::string &name, bool backup, std::string &error) {
	if (Window *w = windows_.find_by_name(name))
		return w;
	if (auto why = bad_name(name)) {
		error = *why;
		return nullptr;
	}
	std::u16string text;
	std::string why;
	// A file that cannot be read gives an empty window, as for a new file;
	// one too large for a window is an error.
	if (!name.empty() && read_file(name, text, why) == FileRead::too_large) {
		error = why;
		return nullptr;
	}
	if (!windows_.fits(0, text.size())) {
		error = "out of room for text";
		return nullptr;
	}
	Window *w = windows_.create(name);
	if (!w) {
		error = "too many windows";
		return nullptr;
	}
	w->backup = backup;
	windows_.replace(*w, 0, 0, text);
	w->dot = {0, 0};
	return w;
}

Client &Editor::add_client(int fd) {
	ClientId id = next_client_++;
	auto &c = clients_[id];
	c = std::make_unique<Client>(id, fd, memory_, trace_);
	if (trace_)
		printf("client %llu connected\n", (unsigned long long)id);
	return *c;
}

void Editor::drop(ClientId id) {
	auto it = clients_.find(id);
	if (it == clients_.end())
		return;
	if (trace_)
		printf("client %llu gone: %s\n", (unsigned long long)id, it->second->why().c_str());
	for (auto &[wid, w] : windows_.all())
		w->masks.erase(id);
	searches_.erase(id);
	clients_.erase(it);
}

void Editor::send(Client &to, Msg &m) { to.send(m); }

void Editor::reply(Client &to, const Msg &req, Mtype t, Id w, Range r, const char *s) {
	// A reply the client could not take (a list of very many long names)
	// becomes an error instead.
	if (s && strlen(s) > size_t(MAXMSGSIZE) - HEADERSIZE - 1) {
		t = WRerror;
		s = "reply too long";
	}
	Msg out{};
	msg_fill(&out, t, w, r, 0, const_cast<char *>(s));
	out.m = req.m;
	send(to, out);
}

void Editor::error(Client &to, const Msg &req, const std::string &text) {
	reply(to, req, WRerror, req.w, nr, text.c_str());
}

Window *Editor::window_for(Client &from, const Msg &req) {
	Window *w = windows_.find(req.w);
	if (!w)
		error(from, req, "no such window " + std::to_string(req.w));
	return w;
}

Window *Editor::window_in_range(Client &from, const Msg &req) {
	Window *w = window_for(from, req);
	if (w && !in_bounds(req.r, w->text)) {
		error(from, req, "range out of bounds");
		return nullptr;
	}
	return w;
}

Client *Editor::watcher(Window &w, unsigned bit, ClientId except) {
	for (auto [id, mask] : w.masks) {
		if (id == except || !(mask & bit))
			continue;
		auto it = clients_.find(id);
		if (it != clients_.end() && !it->second->failed() && !it->second->hung_up())
			return it->second.get();
	}
	return nullptr;
}

void Editor::notify_replace(Window &w, Range r, size_t p0, size_t n, ClientId except) {
	// Encoded once, straight from the text; every watcher's output holds
	// the same bytes.
	Msg ev{};
	msg_fill(&ev, WEreplace, w.id, r, 0, nullptr);
	SharedPayload event = memory_.share_written(
		ev, UTFMAX * n, [&](char *out) { return w.text.read_utf8_to(p0, p0 + n, out); });
	for (auto [id, mask] : w.masks) {
		if (id == except || !(mask & WEreplace))
			continue;
		auto it = clients_.find(id);
		if (it != clients_.end() && event)
			it->second->send_shared(event);
	}
}

void Editor::handle(Client &from, Msg &m) {
	if (trace_) {
		printf("%llu< ", (unsigned long long)from.id());
		msg_print(&m);
		printf("\n");
	}
	// The loop never hands over a message of a busy client; for any other
	// caller the pending goto is finished first, so replies keep their order.
	if (auto it = searches_.find(from.id()); it != searches_.end()) {
		while (!advance(from, *it->second)) {
		}
		searches_.erase(it);
	}
	if (unsigned(m.t) <= WEfencepost) {
		do_bounce(from, m);
		return;
	}
	Window *w = nullptr;
	switch (m.t) {
	case WMlist: do_list(from, m); return;
	case WMnew: do_new(from, m); return;
	case WMread: do_read(from, m); return;
	case WMreplace: do_replace(from, m); return;
	case WMexec: do_exec(from, m); return;
	case WMgoto: do_goto(from, m); return;
	case WMattach:
		if ((w = window_for(from, m))) {
			unsigned short mask = m.flag & (WEexec | WEgoto | WEdestroy | WEreplace);
			if (mask)
				w->masks[from.id()] = mask;
			else
				w->masks.erase(from.id());
			reply(from, m, WRattach, w->id, nr, nullptr);
		}
		return;
	case WMgetname:
		if ((w = window_for(from, m)))
			reply(from, m, WRgetname, w->id, nr, w->name.c_str());
		return;
	case WMgettools:
		if ((w = window_for(from, m)))
			reply(from, m, WRgettools, w->id, nr, w->tools.c_str());
		return;
	case WMsetname:
		if ((w = window_for(from, m))) {
			if (auto why = bad_name(text_of(m))) {
				error(from, m, *why);
				return;
			}
			windows_.rename(*w, std::string(text_of(m)));
			reply(from, m, WRsetname, w->id, nr, nullptr);
		}
		return;
	case WMsettools:
		if ((w = window_for(from, m))) {
			if (text_of(m).size() > MAX_TOOLS) {
				error(from, m, "tools too long");
				return;
			}
			w->tools = text_of(m);
			reply(from, m, WRsettools, w->id, nr, nullptr);
		}
		return;
	default: error(from, m, "unknown request type " + std::to_string(unsigned(m.t)));
	}
}

void Editor::do_list(Client &from, const Msg &m) {
	std::string text;
	for (auto &[id, w] : windows_.all())
		text += w->name + '\t' + std::to_string(id) + '\n';
	reply(from, m, WRlist, 0, nr, text.c_str());
}

void Editor::do_new(Client &from, const Msg &m) {
	std::string why;
	Window *w = open(std::string(text_of(m)), m.flag != 0, why);
	if (!w) {
		error(from, m, why);
		return;
	}
	reply(from, m, WRnew, w->id, nr, nullptr);
}

void Editor::do_read(Client &from, const Msg &m) {
	Window *w = window_in_range(from, m);
	if (!w)
		return;
	// Encoded straight into the client's output, which is sent from there.
	Msg out{};
	msg_fill(&out, WRread, w->id, m.r, 0, nullptr);
	out.m = m.m;
	size_t most = UTFMAX * size_t(m.r.p1 - m.r.p0);
	bool queued = from.send_written(
		out, most, [&](char *text) { return w->text.read_utf8_to(m.r.p0, m.r.p1, text); });
	if (!queued && !from.failed())
		error(from, m, "reply too long");
}

void Editor::do_replace(Client &from, const Msg &m) {
	Window *w = window_in_range(from, m);
	if (!w)
		return;
	std::string_view bytes = text_of(m);
	size_t n = utf8_count(bytes);
	size_t after = w->text.size() - (m.r.p1 - m.r.p0) + n;
	if (!windows_.fits(w->text.size(), after)) {
		error(from, m, "text too large");
		return;
	}
	windows_.replace_utf8(*w, m.r.p0, m.r.p1, bytes, n);
	// Watchers see the text as stored, with what could not be kept already
	// turned into U+FFFD; it is read back only if someone is watching.
	if (watcher(*w, WEreplace, from.id()))
		notify_replace(*w, m.r, m.r.p0, n, from.id());
	reply(from, m, WRreplace, w->id, Range{m.r.p0, uint32_t(m.r.p0 + n)}, nullptr);
}

void Editor::do_exec(Client &from, const Msg &m) {
	Window *w = window_for(from, m);
	if (!w)
		return;
	if (Client *c = watcher(*w, WEexec, from.id())) {
		Msg ev{};
		msg_fill(&ev, WEexec, w->id, m.r, 0, m.s);
		send(*c, ev);
		reply(from, m, WRexec, m.w, m.r, nullptr);
		return;
	}
	Id id = w->id;
	if (auto why = run(*w, text_of(m), from.id()))
		error(from, m, *why);
	else
		reply(from, m, WRexec, id, m.r, nullptr);
}

void Editor::do_goto(Client &from, const Msg &m) {
	Window *w = window_in_range(from, m);
	if (!w)
		return;
	if (Client *c = watcher(*w, WEgoto, from.id())) {
		// The flag goes along, so a bounced event still knows whether
		// to move the selection.
		Msg ev{};
		msg_fill(&ev, WEgoto, w->id, m.r, m.flag, m.s);
		send(*c, ev);
		reply(from, m, WRgoto, m.w, m.r, nullptr);
		return;
	}
	start_goto(from, m, *w);
}

void Editor::start_goto(Client &from, const Msg &m, Window &w) {
	std::string why;
	auto target = resolve(w, m.r.p1, text_of(m), why);
	if (!target) {
		end_goto(from, m, nullptr, std::nullopt, why);
		return;
	}
	Msg req = m;
	req.s = nullptr;
	auto g = std::make_unique<PendingGoto>(PendingGoto{req, target->w->id, target->w->edits,
	                                                   Lookup(target->addr, target->from)});
	if (!advance(from, *g))
		searches_[from.id()] = std::move(g);
}

bool Editor::advance(Client &from, PendingGoto &g) {
	Window *t = windows_.find(g.target);
	if (!t) {
		end_goto(from, g.req, nullptr, std::nullopt,
		         "no such window " + std::to_string(g.target));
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
	end_goto(from, g.req, t, g.lookup.result(), g.lookup.error());
	return true;
}

void Editor::end_goto(Client &from, const Msg &req, Window *target, const std::optional<Match> &m,
                      const std::string &why) {
	std::optional<Range> r;
	if (m)
		r = Range{uint32_t(m->p0), uint32_t(m->p1)};
	if (req.t == WEgoto) {
		// A bounced goto: nobody waits for a reply; the editor's own
		// console is stderr.
		if (r && req.flag)
			target->dot = *r;
		else if (!r)
			fprintf(stderr, "quib-headless: window %d: %s\n", int(req.w),
			        printable(why).c_str());
		return;
	}
	if (!r) {
		error(from, req, why);
		return;
	}
	if (req.flag)
		target->dot = *r;
	reply(from, req, WRgoto, target->id, *r, nullptr);
}

void Editor::run_searches() {
	for (auto it = searches_.begin(); it != searches_.end();) {
		auto c = clients_.find(it->first);
		if (c == clients_.end() || c->second->failed() || advance(*c->second, *it->second))
			it = searches_.erase(it);
		else
			++it;
	}
}

void Editor::do_bounce(Client &from, const Msg &m) {
	// A bounced exec or goto is carried out as if nobody were watching;
	// any other event coming back has nothing to do.
	if (m.t != WEexec && m.t != WEgoto)
		return;
	Window *w = windows_.find(m.w);
	if (!w)
		return;
	if (m.t == WEgoto) {
		if (in_bounds(m.r, w->text))
			start_goto(from, m, *w);
		return;
	}
	// Nobody waits for a reply; the editor's own console is stderr.
	if (auto why = run(*w, text_of(m), from.id()))
		fprintf(stderr, "quib-headless: window %d: %s\n", int(m.w),
		        printable(*why).c_str());
}

std::optional<std::string> Editor::run(Window &w, std::string_view command, ClientId origin) {
	std::string_view cmd = trim(command);
	if (cmd == "Del") {
		close_window(w);
		return std::nullopt;
	}
	if (cmd == "Put") {
		std::string why;
		if (!write_file(w.name, w.text, why))
			return why;
		return std::nullopt;
	}
	if (cmd == "Get")
		return get(w, origin);
	return "unknown command " + std::string(cmd);
}

void Editor::close_window(Window &w) {
	for (auto [id, mask] : w.masks) {
		if (!(mask & WEdestroy))
			continue;
		auto it = clients_.find(id);
		if (it == clients_.end())
			continue;
		Msg ev{};
		msg_fill(&ev, WEdestroy, w.id, nr, 0, const_cast<char *>(w.name.c_str()));
		send(*it->second, ev);
	}
	windows_.close(w.id);
}

std::optional<std::string> Editor::get(Window &w, ClientId origin) {
	std::u16string text;
	std::string why;
	if (w.name.empty())
		return "no file name";
	if (read_file(w.name, text, why) != FileRead::ok)
		return why;
	if (!windows_.fits(w.text.size(), text.size()))
		return "out of room for text";
	Range old{0, uint32_t(w.text.size())};
	windows_.replace(w, 0, w.text.size(), text);
	w.dot = {0, 0};
	if (watcher(w, WEreplace, origin))
		notify_replace(w, old, 0, text.size(), origin);
	return std::nullopt;
}

std::optional<Editor::Target> Editor::resolve(Window &w, size_t from, std::string_view text,
                                              std::string &error) {
	// name:address, where the address is a line number, #N or /re/ and the
	// name is that of an open window or an existing file.
	for (size_t colon = text.find(':');
	     colon != text.npos && colon > 0 && colon <= LONGEST_NAME;
	     colon = text.find(':', colon + 1)) {
		std::string_view rest = text.substr(colon + 1);
		if (!positional_after_name(rest))
			continue;
		std::string name(text.substr(0, colon));
		if (!windows_.find_by_name(name) && !file_exists(name))
			continue;
		Window *target = open(name, false, error);
		if (!target)
			return std::nullopt;
		// A bare number after the name is a line number.
		bool digits = rest.find_first_not_of("0123456789") == rest.npos;
		std::u16string where(digits ? 1 : 0, u':');
		utf8_decode(rest, where);
		return Target{target, std::move(where), 0};
	}
	std::u16string addr;
	utf8_decode(text, addr);
	return Target{&w, std::move(addr), from};
}

} // namespace headless
