#include "server.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "console.h"
#include "fifo_names.h"
#include "utf8.h"

namespace headless {
namespace {

// The socket send buffer asked for each client.
constexpr int SEND_BUFFER = 1 << 20;

// Reads the socket names waiting in the FIFO and connects back to each.
// Reading until the FIFO is empty keeps whole writes together, so names
// are cut only where the writers' writes ended.
void accept_names(Editor &editor, int fifo_fd, NameSplitter &splitter) {
	constexpr size_t MAX_BATCH = 1 << 16;
	std::string bytes;
	char chunk[4096];
	bool drained = false;
	while (bytes.size() < MAX_BATCH) {
		ssize_t got = read(fifo_fd, chunk, sizeof chunk);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0) {
			drained = true;
			break;
		}
		bytes.append(chunk, size_t(got));
	}
	splitter.feed(bytes, !drained, [&](std::string_view name) {
		std::string copy(name);
		int fd = quib_connect(copy.data(), int(copy.size()));
		if (fd < 0) {
			if (errno == EPERM)
				fprintf(stderr,
				        "quib-headless: not connecting to %s: another user listens "
				        "there\n",
				        printable(copy).c_str());
			return false;
		}
		fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
		// A large reply then goes out in few sends (the system may cap it).
		int sndbuf = SEND_BUFFER;
		setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
		fcntl(fd, F_SETFD, FD_CLOEXEC);
		editor.add_client(fd);
		return true;
	});
}

// Messages handled for one client before the others get their turn, so
// that a client sending requests in bulk delays the others by little.
constexpr int BATCH = 64;

// The most output a message can make at one time: its reply, or the one
// event it hands to watchers (shared by them all).  Text that cannot be
// kept comes back as U+FFFD, three bytes for one.  A long read is encoded
// as the client takes it, and holds a few slices at most.  The text's
// length is bounded by the size its header announced, so that a long
// message is not scanned for its end once more here.
size_t output_bound(const Client &c, const Msg &m) {
	size_t text = c.front_text_size();
	if (m.t == WMread && m.r.p1 > m.r.p0) {
		size_t chars = m.r.p1 - m.r.p0;
		if (chars > READ_SLICE)
			return std::max(HEADERSIZE + text + 1, SLICED_READ_HOLDS);
		text = std::max(text, UTFMAX * chars);
	} else if (m.t == WMreplace) {
		text *= UTFMAX;
	}
	return HEADERSIZE + text + 1;
}

// What serving a client left for later.
enum class Left { nothing, messages, waiting_for_memory };

// Whether m may be handled now (Left::nothing), later in this turn or the
// next (messages), or once the total has room (waiting_for_memory).  Small
// output always goes.  A large one waits for the turn's one slot; it sheds
// stalled clients to fit the total, and else goes as the one message
// allowed past it unless output already stands past it (then it waits for
// the readers to drain).
Left room_to_handle(Memory &memory, const Client &c, const Msg &m) {
	size_t need = output_bound(c, m);
	if (need <= SMALL)
		return Left::nothing;
	if (memory.large() != Memory::Large::open)
		return Left::messages;
	if (memory.total() + need > memory.cap() && !memory.make_room(need)
	    && memory.output() > memory.cap())
		return Left::waiting_for_memory;
	memory.take_large();
	return Left::nothing;
}

// How much may be read from c now: a whole chunk while it fits the total
// (stalled clients shed to make it fit); past it, the start of a new
// message, so that small requests still come in, and a whole chunk for the
// client with the largest unfinished message, so that some message always
// completes; nothing for the others, which wait.
size_t room_to_read(Memory &memory, const Client &c) {
	if (memory.total() + READ_CHUNK <= memory.cap() || memory.make_room(READ_CHUNK))
		return READ_CHUNK;
	if (c.input_waiting() > 0 && !c.message_whole() && memory.largest_unfinished(c))
		return READ_CHUNK;
	return c.input_waiting() == 0 ? SMALL : 0;
}

// Reads, handles and writes for one client as far as it can go now,
// handling at most `batch` messages.
Left serve_client(Editor &editor, Client &c, short revents, bool backlog, int batch = BATCH) {
	if (revents & POLLOUT)
		c.flush();
	// A client with a backlog is not read: what it has sent comes first.
	// A client whose goto is pending is read like any other: a request
	// from it gives the goto up, and a hang-up drops it (and its search).
	bool starved = false;
	if ((revents & (POLLIN | POLLHUP | POLLERR)) && !backlog && !c.paused() && !c.failed()) {
		size_t most = room_to_read(editor.memory(), c);
		if (most > 0 && c.read_some(most) && !c.message_whole())
			editor.prepare(c);
		starved = most == 0;
	}
	// Messages already read are handled even if the read just failed: a
	// client may send its last bounce and close at once.
	Msg m;
	int handled = 0;
	for (;;) {
		if (c.paused())
			break;
		// A goto pending when the stream breaks is owed its reply before
		// the connection closes.
		if (c.input_broken())
			editor.abandon_search(c.id());
		if (c.next_message(&m) != 1)
			break;
		if (handled++ == batch)
			return Left::messages;
		if (!editor.prepare(c))
			return Left::messages;
		if (Left later = room_to_handle(editor.memory(), c, m); later != Left::nothing)
			return later;
		c.handling(true);
		editor.handle(c, m);
		c.handling(false);
		c.pop_message();
	}
	if (revents & (POLLHUP | POLLERR) && c.paused())
		c.flush(); // reports the broken connection
	return starved && !c.failed() ? Left::waiting_for_memory : Left::nothing;
}

// The descriptors of one turn: stop, FIFO, then one per client, whose ids
// stand in `ids` at the same place (less two).
struct PollSet {
	std::vector<pollfd> fds;
	std::vector<ClientId> ids;
};

void build_poll_set(Editor &editor, int fifo_fd, int stop_fd, const std::set<ClientId> &waiting,
                    PollSet &set) {
	set.fds.assign({{stop_fd, POLLIN, 0}, {fifo_fd, POLLIN, 0}});
	set.ids.clear();
	for (auto &[id, c] : editor.clients()) {
		// A client not to be read is not asked for input: a half-closed
		// one would otherwise wake every turn.
		short events = c->paused() || waiting.count(id) ? 0 : POLLIN | POLLRDHUP;
		if (c->wants_write())
			events |= POLLOUT;
		set.fds.push_back({c->fd(), events, 0});
		set.ids.push_back(id);
	}
}

// Marks the clients whose peer has gone before anyone is served, so that no
// event is handed to one of them in this turn.
void note_hang_ups(Editor &editor, const PollSet &set) {
	for (size_t i = 0; i < set.ids.size(); i++) {
		if (!(set.fds[i + 2].revents & (POLLHUP | POLLERR | POLLRDHUP)))
			continue;
		auto it = editor.clients().find(set.ids[i]);
		if (it != editor.clients().end())
			it->second->saw_hang_up();
	}
}

// Clients left with work: whole messages to handle at once, or input or
// requests held back until the total has room.
struct Pending {
	std::set<ClientId> backlog, waiting;
	ClientId last_large = 0; // the client whose large request went last
	void erase(ClientId id) {
		backlog.erase(id);
		waiting.erase(id);
	}
	void note(ClientId id, Left what) {
		if (what == Left::messages)
			backlog.insert(id);
		else if (what == Left::waiting_for_memory)
			waiting.insert(id);
	}
};

// Serves every client that is ready or has work left; notes in `left` what
// is left over.
void serve_ready(Editor &editor, const PollSet &set, Pending &left) {
	for (size_t i = 0; i < set.ids.size(); i++) {
		ClientId id = set.ids[i];
		auto it = editor.clients().find(id);
		short revents = set.fds[i + 2].revents;
		bool behind = left.backlog.erase(id) > 0;
		// A client waiting for room is tried again as if it had input.
		if (left.waiting.erase(id) > 0)
			revents |= POLLIN;
		if (it == editor.clients().end() || it->second->failed() || !(revents || behind))
			continue;
		left.note(id, serve_client(editor, *it->second, revents, behind));
		editor.memory().make_room(0);
	}
}

// Once everyone has been served, the turn's one large request: that of the
// first client waiting with one after the client that had the last.
void serve_large(Editor &editor, Pending &left) {
	editor.memory().open_large();
	std::vector<ClientId> order(left.backlog.upper_bound(left.last_large), left.backlog.end());
	order.insert(order.end(), left.backlog.begin(), left.backlog.upper_bound(left.last_large));
	for (ClientId id : order) {
		auto it = editor.clients().find(id);
		Msg m;
		// Only a client held back by its large request: the others have
		// had their share of the turn.
		if (it == editor.clients().end() || it->second->failed() || it->second->paused()
		    || it->second->next_message(&m) != 1 || output_bound(*it->second, m) <= SMALL)
			continue;
		left.backlog.erase(id);
		left.note(id, serve_client(editor, *it->second, 0, true, 1));
		if (editor.memory().large() == Memory::Large::taken) {
			left.last_large = id;
			return;
		}
	}
}

// What the turn produced for each client goes out in one send.
void flush_output(Editor &editor) {
	for (auto &[id, c] : editor.clients())
		if (c->wants_write() && !c->failed())
			c->flush();
}

// Handling one client's message may have failed another, so the failed
// ones are dropped only after everyone has been served.
void drop_failed(Editor &editor, Pending &left) {
	std::vector<ClientId> gone;
	for (auto &[id, c] : editor.clients())
		if (c->failed())
			gone.push_back(id);
	for (ClientId id : gone) {
		left.erase(id);
		editor.drop(id);
	}
}

// A client held back by its own output may have had all of it sent in
// this turn's flush; it then has nothing to poll for, and its waiting
// requests are taken up on the next turn instead.
void resume_unpaused(Editor &editor, Pending &left) {
	for (auto &[id, c] : editor.clients()) {
		Msg m;
		if (!c->paused() && !left.waiting.count(id) && c->next_message(&m) == 1)
			left.backlog.insert(id);
	}
}

// Preparations of messages that stopped arriving are let go; whether any
// is left, so that the loop wakes to look again.
bool drop_idle_preparations(Editor &editor) {
	bool left = false;
	for (auto &[id, c] : editor.clients()) {
		c->drop_idle_preparation();
		left = left || c->prepared();
	}
	return left;
}

// How long poll may sleep: not at all while work is left that needs no
// peer, a little while the total holds something back or is passed (a
// client may turn stalled meanwhile and be shed) or a replace is being
// prepared (its sender may stop), else until a peer acts.
int poll_timeout(Editor &editor, const Pending &left, bool preparing) {
	constexpr int RECHECK_MS = 20;
	if (!left.backlog.empty() || editor.searching() || releasing() > 0)
		return 0;
	if (!left.waiting.empty() || editor.memory().over() || preparing)
		return RECHECK_MS;
	return -1;
}

} // namespace

void serve(Editor &editor, int fifo_fd, int stop_fd) {
	NameSplitter splitter;
	PollSet set;
	Pending left;
	bool preparing = false;
	for (;;) {
		build_poll_set(editor, fifo_fd, stop_fd, left.waiting, set);
		if (poll(set.fds.data(), set.fds.size(), poll_timeout(editor, left, preparing))
		    < 0) {
			if (errno == EINTR)
				continue;
			perror("poll");
			return;
		}
		if (set.fds[0].revents)
			return;
		if (set.fds[1].revents & POLLIN)
			accept_names(editor, fifo_fd, splitter);
		editor.memory().tick();
		note_hang_ups(editor, set);
		serve_ready(editor, set, left);
		// The replies of the turn so far go before its large request is
		// taken up, so that they do not wait for it.
		flush_output(editor);
		serve_large(editor, left);
		editor.run_searches();
		flush_output(editor);
		editor.memory().make_room(0);
		drop_failed(editor, left);
		resume_unpaused(editor, left);
		preparing = drop_idle_preparations(editor);
		release_some();
		fflush(stdout);
	}
}

} // namespace headless
