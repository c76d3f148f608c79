#include "server.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "console.h"
#include "fifo_names.h"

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

// Reads, handles and writes for one client as far as it can go now.  True
// when whole messages are left over for the next turn.
bool serve_client(Editor &editor, Client &c, short revents, bool backlog) {
	if (revents & POLLOUT)
		c.flush();
	// A client with a backlog is not read: what it has sent comes first.
	// A client whose goto is pending is read like any other: a request
	// from it gives the goto up, and a hang-up drops it (and its search).
	if ((revents & (POLLIN | POLLHUP | POLLERR)) && !backlog && !c.paused() && !c.failed())
		c.read_some();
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
		if (handled++ == BATCH)
			return true;
		editor.handle(c, m);
		c.pop_message();
	}
	if (revents & (POLLHUP | POLLERR) && c.paused())
		c.flush(); // reports the broken connection
	return false;
}

// While the output waiting for all clients together is over the editor's
// total, disconnects the client with the most of it.
void shed_output(Editor &editor) {
	for (;;) {
		size_t total = 0;
		Client *largest = nullptr;
		for (auto &[id, c] : editor.clients()) {
			if (c->failed())
				continue;
			total += c->output_waiting();
			if (!largest || c->output_waiting() > largest->output_waiting())
				largest = c.get();
		}
		if (total <= editor.output_total() || !largest)
			return;
		largest->fail("not reading: the most of the " + std::to_string(total)
		              + " bytes waiting for all clients, over the total of "
		              + std::to_string(editor.output_total()));
	}
}

// The descriptors of one turn: stop, FIFO, then one per client, whose ids
// stand in `ids` at the same place (less two).
struct PollSet {
	std::vector<pollfd> fds;
	std::vector<ClientId> ids;
};

void build_poll_set(Editor &editor, int fifo_fd, int stop_fd, PollSet &set) {
	set.fds.assign({{stop_fd, POLLIN, 0}, {fifo_fd, POLLIN, 0}});
	set.ids.clear();
	for (auto &[id, c] : editor.clients()) {
		// A client not to be read is not asked for input: a half-closed
		// one would otherwise wake every turn.
		short events = c->paused() ? 0 : POLLIN | POLLRDHUP;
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

// Serves every client that is ready or has a backlog; leaves in `backlog`
// those that still have whole messages to handle.
void serve_ready(Editor &editor, const PollSet &set, std::set<ClientId> &backlog) {
	for (size_t i = 0; i < set.ids.size(); i++) {
		auto it = editor.clients().find(set.ids[i]);
		short revents = set.fds[i + 2].revents;
		bool behind = backlog.erase(set.ids[i]) > 0;
		if (it == editor.clients().end() || it->second->failed() || !(revents || behind))
			continue;
		if (serve_client(editor, *it->second, revents, behind))
			backlog.insert(set.ids[i]);
		shed_output(editor);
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
void drop_failed(Editor &editor, std::set<ClientId> &backlog) {
	std::vector<ClientId> gone;
	for (auto &[id, c] : editor.clients())
		if (c->failed())
			gone.push_back(id);
	for (ClientId id : gone) {
		backlog.erase(id);
		editor.drop(id);
	}
}

// A client held back by its own output may have had all of it sent in
// this turn's flush; it then has nothing to poll for, and its waiting
// requests are taken up on the next turn instead.
void resume_unpaused(Editor &editor, std::set<ClientId> &backlog) {
	for (auto &[id, c] : editor.clients()) {
		Msg m;
		if (!c->paused() && c->next_message(&m) == 1)
			backlog.insert(id);
	}
}

} // namespace

void serve(Editor &editor, int fifo_fd, int stop_fd) {
	NameSplitter splitter;
	PollSet set;
	std::set<ClientId> backlog; // clients with whole messages left over
	for (;;) {
		build_poll_set(editor, fifo_fd, stop_fd, set);
		bool more = !backlog.empty() || editor.searching();
		if (poll(set.fds.data(), set.fds.size(), more ? 0 : -1) < 0) {
			if (errno == EINTR)
				continue;
			perror("poll");
			return;
		}
		if (set.fds[0].revents)
			return;
		if (set.fds[1].revents & POLLIN)
			accept_names(editor, fifo_fd, splitter);
		note_hang_ups(editor, set);
		serve_ready(editor, set, backlog);
		editor.run_searches();
		flush_output(editor);
		shed_output(editor);
		drop_failed(editor, backlog);
		resume_unpaused(editor, backlog);
		fflush(stdout);
	}
}

} // namespace headless
