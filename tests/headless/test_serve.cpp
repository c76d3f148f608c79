// The poll loop run in this process, over socket pairs whose buffer sizes
// the test sets, to reach orders of events a separate process leaves to
// chance.
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "editor.h"
#include "messages.h"
#include "server.h"
#include "socket.h"
#include "wire.h"

namespace headless {
namespace {

using testing_support::Bytes;
using testing_support::SocketPair;
using testing_support::wire;

// Collects the messages arriving on fd, as far as they have come.
struct Reader {
	explicit Reader(int f) : in(f) {}
	testing_support::MsgStream in;
	std::vector<Msg> got; // type and number only
	bool gone = false;

	// Reads what is there now, or waits up to ms for something to come.
	void take(int ms) {
		if (in.fill(ms) < 0)
			gone = true;
		Msg m{};
		int r;
		while ((r = in.reader().next(&m)) == 1) {
			m.s = nullptr;
			got.push_back(m);
		}
		if (r < 0)
			gone = true;
	}

	size_t replies() const {
		size_t n = 0;
		for (const Msg &m : got)
			n += m.t > WEfencepost;
		return n;
	}
};

TEST(EditorServe, RequestsHeldBackAreHandledWhenAnotherClientsEventDrainsTheOutput) {
	Editor editor(false);
	std::string why;
	Window *w = editor.open("big", false, why);
	ASSERT_TRUE(w) << why;
	constexpr uint32_t SIZE = 1 << 20;
	editor.windows().replace(*w, 0, 0, std::u16string(SIZE, u'a'));

	// The editor's ends are the clients' own: it takes them over.
	SocketPair x({.theirs_nonblocking = true}), y({.theirs_nonblocking = true});
	int fifo[2], stop[2];
	ASSERT_EQ(pipe(fifo), 0);
	ASSERT_EQ(pipe(stop), 0);
	struct Closer {
		std::vector<int> fds;
		~Closer() {
			for (int fd : fds)
				close(fd);
		}
	} closer{{fifo[0], fifo[1], stop[0], stop[1]}};
	// The editor's end towards x holds several MiB, so that one send can
	// take all the output queued for x once x has read what was there.
	int big = 4 << 20;
	setsockopt(x.theirs(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
	fcntl(fifo[0], F_SETFL, O_NONBLOCK);
	Client &cx = editor.add_client(x.theirs());
	editor.add_client(y.theirs());
	w->masks[cx.id()] = WEreplace;
	Id id = w->id;
	// Stopped and joined however the test ends.
	struct Loop {
		std::thread t;
		int stop_fd;
		~Loop() {
			char b = 0;
			if (write(stop_fd, &b, 1) == 1)
				t.join();
		}
	} loop{std::thread([&] { serve(editor, fifo[0], stop[0]); }), stop[1]};

	// x asks for the whole window again and again without reading: its
	// socket fills and the editor holds the rest of its requests back.
	constexpr int N = 24;
	Bytes reads;
	for (int i = 1; i <= N; i++) {
		Bytes b = wire(WMread, i, id, range(0, SIZE), 0, "");
		reads.insert(reads.end(), b.begin(), b.end());
	}
	ASSERT_EQ(write(x.ours(), reads.data(), reads.size()), ssize_t(reads.size()));
	usleep(300000);

	// y keeps the editor busy with a long search, then makes a change
	// that x watches.  While the search runs, x reads everything waiting,
	// so the event sent for y's change takes x's whole queue with it.
	std::string slow = "/";
	for (int i = 0; i < 20; i++)
		slow += "a*";
	slow += "b/";
	Bytes work = wire(WMgoto, 1, id, range(0, 0), 0, slow);
	Bytes change = wire(WMreplace, 2, id, range(0, 1), 0, "b");
	work.insert(work.end(), change.begin(), change.end());
	ASSERT_EQ(write(y.ours(), work.data(), work.size()), ssize_t(work.size()));
	usleep(100000);
	Reader rx(x.ours());
	rx.take(0);

	// Every request of x is answered, also once the search is over.
	Reader ry(y.ours());
	for (int waited = 0; (rx.replies() < N || ry.replies() < 2) && waited < 300; waited++) {
		rx.take(50);
		ry.take(50);
	}
	EXPECT_EQ(rx.replies(), size_t(N));
	EXPECT_EQ(ry.replies(), 2u);
	int next = 1;
	for (const Msg &m : rx.got) {
		if (m.t != WEreplace) {
			EXPECT_EQ(m.m, next++);
		}
	}
}

} // namespace
} // namespace headless
