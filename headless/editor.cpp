#include "editor.h"

#include <cstdio>
#include <cstring>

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

} // namespace

Editor::Editor(bool trace, size_t output_total)
    : searches_(windows_, [this](ClientId to, const GotoEnd &end) { end_goto(to, end); }),
      memory_(output_total), trace_(trace) {
	windows_.on_change([this](Window &w, size_t p0, size_t p1, size_t n) {
		searches_.text_changed(w.id, p0, p1, n);
	});
}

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
	searches_.cancel(id);
	clients_.erase(it);
}

void Editor::send(Client &to, Msg &m) { to.send(m); }

void Editor::reply(Client &to, const Msg &req, Mtype t, Id w, Range r, const char *s) {
	// A reply the client could not take (a list of very many long names)
	// becomes an error instead.
	if (s && strlen(s) > MAXTEXT) {
		t = WRerror;
		s = "reply too long";
	}
	Msg out{};
	msg_fill(&out, t, w, r, 0, s);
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

void Editor::notify_replace(Window &w, Range r, size_t p0, size_t n, ClientId except,
                            std::optional<std::string_view> as_stored,
                            std::shared_ptr<Payload> ready) {
	// Encoded once; every watcher's output holds the same bytes.
	Msg ev{};
	msg_fill(&ev, WEreplace, w.id, r, 0, nullptr);
	SharedPayload event;
	if (ready && as_stored)
		event = memory_.end_shared(ev, std::move(ready), as_stored->size());
	else if (as_stored)
		event = memory_.share_written(ev, as_stored->size(), [&](char *out) {
			prefault(out, as_stored->size());
			memcpy(out, as_stored->data(), as_stored->size());
			return as_stored->size();
		});
	else
		event = memory_.share_written(ev, UTFMAX * n, [&](char *out) {
			return w.text.read_utf8_to(p0, p0 + n, out);
		});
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
	// A client has one request outstanding at most: one that sends another
	// while its goto is pending has given the goto up.  It is answered at
	// once, so each request still gets exactly one reply, in order.  An
	// event sent back meanwhile leaves the goto be, unless it is a goto too.
	if (searches_.pending(from.id()) && (unsigned(m.t) > WEfencepost || m.t == WEgoto))
		searches_.abandon(from.id());
	// A reply still being encoded from a window's text is finished before
	// anything can change that text.
	if (m.t == WMreplace || m.t == WMexec || m.t == WEexec)
		finish_reads(m.w);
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
	if (m.r.p1 - m.r.p0 > READ_SLICE) {
		from.send_read(out, w->text, m.r.p0, m.r.p1);
		return;
	}
	bool queued = from.send_written(
		out, most, [&](char *text) { return w->text.read_utf8_to(m.r.p0, m.r.p1, text); });
	if (!queued && !from.failed())
		error(from, m, "reply too long");
}

void Editor::do_replace(Client &from, const Msg &m) {
	// Made ready as the message arrived, if it is large; its range is
	// checked here all the same, as the text may have changed meanwhile.
	std::unique_ptr<PreparedReplace> prepared = from.take_prepared();
	if (prepared && !prepared->done())
		prepared.reset();
	Window *w = window_in_range(from, m);
	if (!w)
		return;
	StagedText *staged = prepared ? prepared->staged() : nullptr;
	std::string_view bytes = prepared ? prepared->text(m) : text_of(m);
	size_t n = staged ? prepared->chars() : utf8_count(bytes);
	size_t after = w->text.size() - (m.r.p1 - m.r.p0) + n;
	if (!windows_.fits(w->text.size(), after)) {
		error(from, m, "text too large");
		return;
	}
	bool exact;
	if (staged) {
		windows_.replace_staged(*w, m.r.p0, m.r.p1, *staged, n);
		exact = prepared->exact();
	} else {
		exact = windows_.replace_utf8(*w, m.r.p0, m.r.p1, bytes, n);
	}
	// Watchers see the text as stored, with what could not be kept already
	// turned into U+FFFD.  Where everything was kept, the message's own
	// bytes are that text; else it is read back, and only if someone is
	// watching.
	if (watcher(*w, WEreplace, from.id()))
		notify_replace(*w, m.r, m.r.p0, n, from.id(),
		               exact ? std::optional<std::string_view>(bytes) : std::nullopt,
		               prepared ? prepared->take_event() : nullptr);
	reply(from, m, WRreplace, w->id, Range{m.r.p0, uint32_t(m.r.p0 + n)}, nullptr);
}

std::unique_ptr<PreparedReplace> Editor::start_preparing(Client &c) {
	// The size first: every message passes here, and few are large.
	Msg h;
	if (c.front_text_size() < PREPARE_AT || !c.front_header(&h) || h.t != WMreplace)
		return nullptr;
	Window *w = windows_.find(h.w);
	if (!w || !in_bounds(h.r, w->text))
		return nullptr;
	// A text of more bytes than a window holds characters is not staged:
	// most such texts cannot fit, and staging one would be wasted.
	size_t most = c.front_text_size();
	bool staging = most <= MAX_WINDOW_TEXT && w->text.staged_size(h.r.p0, h.r.p1, most) > 0;
	bool watched = watcher(*w, WEreplace, c.id()) != nullptr;
	if (!staging && !watched)
		return nullptr;
	// What it will hold once made (the characters kept, the new ones, the
	// event) must fit the room preparing has.
	size_t kept = w->text.size() - (h.r.p1 - h.r.p0);
	size_t holds = (staging ? sizeof(char16_t) * (kept + most) : 0)
	               + (watched ? HEADERSIZE + c.front_text_size() + 1 : 0);
	if (holds > memory_.room_to_prepare())
		return nullptr;
	StagedText staged = staging ? w->text.stage(h.r.p0, h.r.p1, most) : StagedText{};
	auto event = watched ? memory_.open_shared(c.front_text_size()) : nullptr;
	return std::make_unique<PreparedReplace>(c.front_text_size(), std::move(staged),
	                                         std::move(event));
}

bool Editor::prepare(Client &c) {
	if (!c.prepared()) {
		auto p = start_preparing(c);
		if (!p)
			return true;
		c.prepare(std::move(p));
	}
	size_t used = c.feed_prepared(memory_.left_to_prepare());
	memory_.prepared(used);
	if (!c.message_whole() || c.prepared()->done())
		return true;
	// A message that is in waits for the rest of its preparation, which
	// goes on next turn; with no room left for that, it is made at once.
	if (memory_.room_to_prepare() < PREPARE_PER_TURN) {
		c.take_prepared();
		return true;
	}
	return false;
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
	auto target = resolve_goto(*this, w, m.r.p1, text_of(m), why);
	if (!target) {
		end_goto(from.id(), GotoEnd{m, nullptr, std::nullopt, why});
		return;
	}
	searches_.start(from.id(), m, std::move(*target));
}

void Editor::end_goto(ClientId to, const GotoEnd &end) {
	const Msg &req = end.req;
	std::optional<Range> r;
	if (end.match)
		r = Range{uint32_t(end.match->p0), uint32_t(end.match->p1)};
	if (req.t == WEgoto) {
		// A bounced goto: nobody waits for a reply; the editor's own
		// console is stderr.
		if (r && req.flag)
			end.target->dot = *r;
		else if (!r)
			fprintf(stderr, "quib-headless: window %d: %s\n", int(req.w),
			        printable(end.why).c_str());
		return;
	}
	auto c = clients_.find(to);
	if (c == clients_.end())
		return;
	if (!r) {
		error(*c->second, req, end.why);
		return;
	}
	if (req.flag)
		end.target->dot = *r;
	reply(*c->second, req, WRgoto, end.target->id, *r, nullptr);
}

void Editor::finish_reads(Id id) {
	Window *w = windows_.find(id);
	if (!w)
		return;
	for (auto &[cid, c] : clients_)
		if (c->reading(w->text))
			c->finish_read();
}

size_t Editor::run_searches() {
	return searches_.run_turn([&](ClientId id) {
		auto c = clients_.find(id);
		return c == clients_.end() || c->second->failed();
	});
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

} // namespace headless
