// quib-headless's poll loop serving several clients whose byte streams come
// from the input, split where the input chooses.  The editor runs on a
// thread of its own, exactly as in the program, and the harness plays the
// clients over real sockets.
//
// Property: each well-formed request that comes before the first byte that
// breaks a client's stream gets exactly one reply, bearing its number, in
// order; nothing else a client receives is a reply.  The loop must answer
// within a deadline and stop when asked.
//
// The editor opens and writes the files its clients name.  So that it can
// touch no file but its own, the process works in a fresh directory, and
// every name a client gives (in new, setname, and before the last colon of
// a goto address) has its slashes turned into underscores: all paths stay
// relative to that directory.  Give libFuzzer absolute paths for its corpus
// and artifacts.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <ftw.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "editor.h"
#include "reader.h"
#include "server.h"

namespace {

constexpr int MAX_CLIENTS = 4;
constexpr auto DEADLINE = std::chrono::seconds(20);

void check(bool ok, const char *what) {
	if (!ok) {
		fprintf(stderr, "editor_fuzz: %s\n", what);
		abort();
	}
}

char scratch[] = "/tmp/quib-editor-fuzz-XXXXXX";

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

void remove_scratch() { nftw(scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

bool enter_scratch_directory() {
	if (!mkdtemp(scratch) || chdir(scratch) != 0)
		return false;
	atexit(remove_scratch);
	return true;
}

void unslash(char *from, char *to) { std::replace(from, to, '/', '_'); }

// Rewrites, in place and keeping every length, the names in one client's
// whole stream, up to the first byte that breaks it.
void confine_names(std::string &stream) {
	MsgReader in;
	in.feed(stream.data(), stream.size());
	size_t at = 0;
	Msg m;
	while (in.peek(&m) == 1) {
		size_t size = in.front_size();
		char *text = stream.data() + at + HEADERSIZE;
		char *end = stream.data() + at + size - 1;
		if (m.t == WMnew || m.t == WMsetname) {
			unslash(text, end);
		} else if (m.t == WMgoto || m.t == WEgoto) {
			std::string_view s(text, size_t(end - text));
			size_t colon = s.rfind(':');
			if (colon != s.npos)
				unslash(text, text + colon);
		}
		in.pop();
		at += size;
	}
}

struct Client {
	int fd = -1;          // the harness's end
	MsgReader sent;       // what was written, cut as the editor cuts it
	bool broken = false;  // the stream stops being messages here
	std::deque<int> owed; // numbers of the requests still to be answered
	MsgReader got;        // what came back
	bool gone = false;    // the editor closed its end
};

// Records which requests the bytes just written make; stops at a break.
void account(Client &c, const uint8_t *p, size_t n) {
	if (c.broken)
		return;
	c.sent.feed(p, n);
	Msg m;
	int r;
	while ((r = c.sent.next(&m)) == 1)
		if (unsigned(m.t) > WEfencepost)
			c.owed.push_back(m.m);
	c.broken = r < 0;
}

// Takes what the editor sent and checks each reply against what is owed.
void collect(Client &c) {
	char buf[65536];
	for (;;) {
		ssize_t k = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
		if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR))
			c.gone = true;
		if (k <= 0)
			break;
		c.got.feed(buf, size_t(k));
	}
	Msg m;
	int r;
	while ((r = c.got.next(&m)) == 1) {
		if (unsigned(m.t) <= WEreplace)
			continue; // an event about a window it watches
		check(unsigned(m.t) > WEfencepost && !c.owed.empty(), "a reply nobody asked for");
		check(m.m == c.owed.front(), "a reply out of order");
		c.owed.pop_front();
	}
	check(r == 0, "the editor sent a malformed message");
}

// Waits, a little, until the editor has read what was written to c, so that
// the input's chunks really arrive as separate reads.
void settle(Client &c) {
	for (int i = 0; i < 200; i++) {
		int unread = 0;
		if (ioctl(c.fd, SIOCOUTQ, &unread) != 0 || unread == 0)
			return;
		sched_yield();
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
	check(enter_scratch_directory(), "cannot make a scratch directory");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	if (size == 0)
		return 0;
	int nclients = data[0] % MAX_CLIENTS + 1;
	headless::Editor editor(false);
	std::vector<Client> clients(static_cast<size_t>(nclients));
	for (Client &c : clients) {
		int sv[2];
		check(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0, "socketpair");
		fcntl(sv[1], F_SETFL, O_NONBLOCK);
		fcntl(sv[1], F_SETFD, FD_CLOEXEC);
		editor.add_client(sv[1]);
		c.fd = sv[0];
	}
	int fifo[2], stop[2];
	check(pipe(fifo) == 0 && pipe(stop) == 0, "pipe");
	std::thread loop([&] { headless::serve(editor, fifo[0], stop[0]); });

	// Records of: client, length - 1, bytes.
	struct Record {
		Client *c;
		size_t from, len; // in that client's stream
	};
	std::vector<Record> records;
	std::vector<std::string> streams(static_cast<size_t>(nclients));
	for (size_t at = 1; at + 2 <= size;) {
		unsigned who = data[at] % unsigned(nclients);
		size_t len = std::min(size_t(data[at + 1]) + 1, size - at - 2);
		records.push_back({&clients[who], streams[who].size(), len});
		streams[who].append(reinterpret_cast<const char *>(data + at + 2), len);
		at += 2 + len;
	}
	for (std::string &s : streams)
		confine_names(s);

	for (const Record &r : records) {
		Client &c = *r.c;
		if (c.gone)
			continue;
		const auto *p = reinterpret_cast<const uint8_t *>(
			streams[size_t(&c - clients.data())].data() + r.from);
		ssize_t k = send(c.fd, p, r.len, MSG_NOSIGNAL);
		if (k > 0)
			account(c, p, size_t(k));
		settle(c);
		collect(c);
	}

	auto until = std::chrono::steady_clock::now() + DEADLINE;
	for (Client &c : clients) {
		while (!c.owed.empty() && !c.gone) {
			pollfd p{c.fd, POLLIN, 0};
			poll(&p, 1, 100);
			collect(c);
			check(std::chrono::steady_clock::now() < until,
			      "the editor did not answer in time");
		}
		// A client dropped for a broken stream may lose only what it
		// was owed after the break, which it never is: all is owed before.
		check(c.owed.empty(), "a request went unanswered");
	}
	check(write(stop[1], "x", 1) == 1, "stop");
	loop.join();
	for (Client &c : clients)
		close(c.fd);
	for (int fd : {fifo[0], fifo[1], stop[0], stop[1]})
		close(fd);
	return 0;
}
