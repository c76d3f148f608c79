// A real quib-headless under the memory total (--max-output): an event for
// many watchers is held once, clients that read are served past stalled
// ones, and unfinished input counts in the same total.  Peak memory is read
// from the editor's VmHWM, reset before each trial; the caps are small so
// that each trial stays small.
#include <atomic>
#include <fstream>
#include <thread>

#include "editor_process.h"
#include "peak_memory.h"
#include "wire.h"

namespace {

using testing_support::Bytes;
using testing_support::expect_peak_below;
using testing_support::grown_since;
using testing_support::MiB;
using testing_support::reset_peak;
using testing_support::send_all;
using testing_support::wire;

// Reads everything that comes on fd until its end (true) or ms pass.
bool hung_up(int fd, int ms = 10000) {
	std::vector<char> buf(1 << 20);
	for (int waited = 0; waited < ms; waited += 10) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, 10) == 1 && read(fd, buf.data(), buf.size()) <= 0)
			return true;
	}
	return false;
}

class Memory : public ::testing::Test {
protected:
	void start(int cap_mib) {
		ed.emplace(std::vector<std::string>{"--max-output", std::to_string(cap_mib)});
		ASSERT_EQ(ed->first_line, "QUIBFIFO=" + ed->fifo + "\n");
		writer = ed->connect();
		ASSERT_TRUE(writer);
	}

	int window(const std::string &name, const std::string &text) {
		int id = -1;
		EXPECT_EQ(err(rpc_new(writer.get(), const_cast<char *>(name.c_str()), &id, 0)), "");
		if (!text.empty()) {
			EXPECT_EQ(err(rpc_replace(writer.get(), id, range(0, 0),
			                          const_cast<char *>(text.c_str()))),
			          "");
		}
		return id;
	}

	// Clients watching w for replaces that never read.
	std::vector<HandlePtr> idle_watchers(int w, int n) {
		std::vector<HandlePtr> idle;
		for (int i = 0; i < n; i++) {
			idle.push_back(ed->connect());
			EXPECT_EQ(err(rpc_attach(idle.back().get(), w, WEreplace)), "");
		}
		return idle;
	}

	// The whole text of w as read by h, or the error.
	static std::string read_all(Handle *h, int w, uint32_t chars) {
		std::string buf(3 * size_t(chars) + 1, '\0');
		if (const char *e = rpc_read(h, w, range(0, chars), buf.data()))
			return std::string("error: ") + e;
		buf.resize(strlen(buf.c_str()));
		return buf;
	}

	std::optional<EditorProcess> ed;
	HandlePtr writer;
};

// A 10 Mi-character window of three-byte characters: a 30 MiB read.
const std::string EUROS = [] {
	std::string s;
	for (int i = 0; i < (10 << 20); i++)
		s += "\xe2\x82\xac";
	return s;
}();

// One replace for many watchers was copied into every watcher's output:
// 16 watchers of a 6 MiB replace took some 70 MiB past a 32 MiB total,
// and the watchers were disconnected for it.
TEST_F(Memory, AnEventForManyWatchersIsHeldOnce) {
	start(32);
	int w = window("w", "");
	auto idle = idle_watchers(w, 16);
	std::string text(6 * MiB, 'x');
	size_t base = reset_peak(ed->pid);
	ASSERT_EQ(err(rpc_replace(writer.get(), w, range(0, 0), text.data())), "");
	usleep(100000);
	size_t grown = grown_since(ed->pid, base);
	// The message received, the window's 16-bit text and the one event:
	// four times the text, where a copy per watcher is twenty.
	expect_peak_below(grown, 5 * text.size());
	// Under the total, every watcher is still there and gets the event.
	for (auto &h : idle) {
		Msg ev{};
		ASSERT_TRUE(next_event(h.get(), &ev));
		EXPECT_EQ(ev.t, WEreplace);
		EXPECT_TRUE(ev.s && ev.s == text);
		free(ev.s);
	}
}

// Stalled watchers held a little each; a client that reads asked for more
// than was left and was the one disconnected, as it had the most unread.
// Its reply is encoded as it takes it, so it holds a few slices of the
// total at a time, and is served.
TEST_F(Memory, OverTheTotalTheReaderIsServed) {
	start(32);
	int held = window("held", ""), big = window("big", EUROS);
	auto idle = idle_watchers(held, 4);
	std::string event(4 * MiB, 'e');
	ASSERT_EQ(err(rpc_replace(writer.get(), held, range(0, 0), event.data())), "");
	usleep(800000);
	HandlePtr reader = ed->connect();
	ASSERT_TRUE(reader);
	size_t base = reset_peak(ed->pid);
	EXPECT_TRUE(read_all(reader.get(), big, 10 << 20) == EUROS);
	// A few slices and what the window's read touches, not the reply.
	expect_peak_below(grown_since(ed->pid, base), 8 * MiB);
	char *list = nullptr;
	EXPECT_EQ(err(rpc_list(writer.get(), &list)), "");
	free(list);
}

// A large event for a watcher that reads, past the total that stalled
// watchers fill: the stalled ones are disconnected to make room, the one
// that reads gets its event.
TEST_F(Memory, OverTheTotalStalledWatchersGoForOneThatReads) {
	start(32);
	int held = window("held", ""), big = window("big", "");
	auto idle = idle_watchers(held, 4);
	std::string event(8 * MiB, 'e');
	for (int i = 0; i < 3; i++) {
		Range r = i ? range(0, uint32_t(event.size())) : range(0, 0);
		ASSERT_EQ(err(rpc_replace(writer.get(), held, r, event.data())), "");
	}
	usleep(800000); // long enough for the watchers to count as stalled
	HandlePtr prompt = ed->connect();
	ASSERT_TRUE(prompt);
	ASSERT_EQ(err(rpc_attach(prompt.get(), big, WEreplace)), "");
	std::string text(4 * MiB, 't');
	ASSERT_EQ(err(rpc_replace(writer.get(), big, range(0, 0), text.data())), "");
	Msg ev{};
	ASSERT_TRUE(next_event(prompt.get(), &ev));
	EXPECT_EQ(ev.t, WEreplace);
	EXPECT_TRUE(ev.s && ev.s == text);
	free(ev.s);
	for (auto &h : idle)
		EXPECT_TRUE(hung_up(rpc_fileno(h.get())));
}

// Three clients reading 30 MiB each at once, over a 32 MiB total: one of
// them was disconnected.  They all read, so they are all served, the
// later ones once the output before them has drained.
TEST_F(Memory, ReadersAtOnceAreAllServed) {
	start(32);
	int big = window("big", EUROS);
	std::vector<HandlePtr> readers;
	for (int i = 0; i < 3; i++)
		readers.push_back(ed->connect());
	size_t base = reset_peak(ed->pid);
	std::atomic<int> right{0};
	std::vector<std::thread> threads;
	for (auto &h : readers)
		threads.emplace_back([&, h = h.get()] {
			for (int round = 0; round < 2; round++)
				right += read_all(h, big, 10 << 20) == EUROS;
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(right, 6);
	// The total and the one reply allowed past it.
	size_t grown = grown_since(ed->pid, base);
	expect_peak_below(grown, 32 * MiB + EUROS.size() + 16 * MiB);
}

// Clients that start a long message and never finish it: each was held in
// full, so the editor's memory grew with their number.
TEST_F(Memory, UnfinishedInputCountsInTheTotal) {
	start(16);
	int w = window("w", "kept");
	constexpr int CLIENTS = 8;
	Bytes start = wire(WMreplace, 1, w, range(0, 0), 0, "", 100 * MiB);
	start.resize(HEADERSIZE); // the header alone; the text follows
	Bytes part(4 * MiB, 'y');
	size_t base = reset_peak(ed->pid);
	std::vector<int> fds;
	std::vector<std::thread> senders;
	for (int i = 0; i < CLIENTS; i++) {
		fds.push_back(ed->connect_raw());
		ASSERT_GE(fds.back(), 0);
		// A sender the editor holds back blocks; it ends when it is
		// disconnected or its socket is shut down below.
		senders.emplace_back([&, fd = fds.back()] {
			if (send_all(fd, start))
				send_all(fd, part);
		});
	}
	// A complete request meanwhile is served: the stalled ones make room.
	std::string text(1 * MiB, 'z');
	usleep(300000);
	EXPECT_EQ(err(rpc_replace(writer.get(), w, range(0, 0), text.data())), "");
	char *list = nullptr;
	EXPECT_EQ(err(rpc_list(writer.get(), &list)), "");
	free(list);
	usleep(2500000);
	size_t grown = grown_since(ed->pid, base);
	int gone = 0;
	for (int fd : fds) {
		gone += hung_up(fd, 100);
		shutdown(fd, SHUT_RDWR);
	}
	for (auto &t : senders)
		t.join();
	for (int fd : fds)
		close(fd);
	// The total, a read past it, the window's 2 MiB of text and a margin;
	// holding every sender's part took 41 MiB.
	expect_peak_below(grown, 16 * MiB + 12 * MiB);
	EXPECT_GE(gone, CLIENTS - 16 / 4);
	EXPECT_TRUE(ed->running());
}

} // namespace
