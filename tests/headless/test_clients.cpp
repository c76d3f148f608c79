// Many clients at once, and clients that misbehave while others go on.
#include <memory>
#include <random>

#include "editor_process.h"
#include "messages.h"
#include "process.h"
#include "raw_read.h"
#include "socket.h"
#include "wire.h"

namespace {

using testing_support::Bytes;
using testing_support::MsgStream;
using testing_support::send_all;
using testing_support::wire;

// True once fd sees the editor hang up, within ms milliseconds; the bytes
// before that are read and dropped.
bool hung_up(int fd, int ms = 10000) {
	return testing_support::read_to_end(fd, ms, testing_support::Keep::nothing).ended;
}

using EditorClients = EditorTest;

TEST_F(EditorClients, ThirtyTwoConnectAtOnce) {
	constexpr int N = 32;
	int gate[2];
	ASSERT_EQ(pipe(gate), 0);
	std::vector<std::unique_ptr<testing_support::Process>> kids;
	for (int i = 0; i < N; i++) {
		kids.push_back(std::make_unique<testing_support::Process>([&, i] {
			// Everyone waits at the gate, then connects at the same moment.
			close(gate[1]);
			char c;
			if (::read(gate[0], &c, 1) != 0)
				return 2;
			int fd = client_connect();
			if (fd < 0)
				return 3;
			Handle *h = rpc_init(fd);
			std::string name = "client" + std::to_string(i);
			int id = 0;
			return rpc_new(h, name.data(), &id, 0) == nullptr && id > 0 ? 0 : 4;
		}));
	}
	close(gate[0]);
	close(gate[1]);
	for (auto &kid : kids) {
		ASSERT_TRUE(kid->wait(30000)) << "a client did not finish";
		EXPECT_EQ(kid->exit_code(), 0) << kid->err;
	}
	char *list = nullptr;
	ASSERT_EQ(rpc_list(a.get(), &list), nullptr);
	std::string text = Owned(list).get();
	EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), N);
}

TEST_F(EditorClients, NameWrittenMoreOftenThanAcceptedHoldsNobodyUp) {
	// A client whose queue of connections is full: it listens, writes
	// its name three times and never accepts.
	std::string sock = ed.dir + "/full";
	int l = testing_support::listening_socket(sock, 0);
	ASSERT_GE(l, 0);
	int f = open(ed.fifo.c_str(), O_WRONLY | O_NONBLOCK);
	ASSERT_GE(f, 0);
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(write(f, sock.data(), sock.size()), ssize_t(sock.size()));
		usleep(50000); // one name per read of the FIFO
	}
	close(f);

	// Others still connect and are served.
	HandlePtr b = ed.connect();
	ASSERT_TRUE(b);
	char *list = nullptr;
	EXPECT_EQ(err(rpc_list(b.get(), &list)), "");
	free(list);
	EXPECT_EQ(err(rpc_list(a.get(), &list)), "");
	free(list);
	close(l);
}

TEST_F(EditorClients, MalformedInputClosesThatClientAlone) {
	int w = window(a.get(), "kept", "safe");
	Bytes ok = wire(WMlist, 0, 0, nr, 0, "");
	Bytes too_long = ok;
	too_long[4] = uint8_t(uint32_t(MAXMSGSIZE + 1) >> 24);
	too_long[5] = uint8_t(uint32_t(MAXMSGSIZE + 1) >> 16);
	too_long[6] = uint8_t(uint32_t(MAXMSGSIZE + 1) >> 8);
	too_long[7] = uint8_t(uint32_t(MAXMSGSIZE + 1));
	Bytes too_short = ok;
	too_short[7] = 22;
	struct Case {
		const char *what;
		Bytes bytes;
		bool then_close;
	} cases[] = {
		{"garbage", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, false},
		{"wrong cookie order", Bytes{0xED, 0xFE, 0, 11, 0, 0, 0, 23}, false},
		{"length below 23", too_short, false},
		{"length above the limit", too_long, false},
		{"gone after 7 bytes", Bytes(ok.begin(), ok.begin() + 7), true},
		{"gone after 15 bytes", Bytes(ok.begin(), ok.begin() + 15), true},
	};
	for (auto &c : cases) {
		int fd = ed.connect_raw();
		ASSERT_GE(fd, 0) << c.what;
		ASSERT_TRUE(send_all(fd, c.bytes)) << c.what;
		if (c.then_close)
			close(fd);
		else
			EXPECT_TRUE(hung_up(fd)) << c.what;
		// The others are still served.
		EXPECT_EQ(read(a.get(), w, range(0, 4)), "safe") << c.what;
		if (!c.then_close)
			close(fd);
	}
	EXPECT_TRUE(ed.running());
}

// The editor gathers a turn's replies and sends them at its end: the
// replies to the good requests before the bad bytes still go out.
TEST_F(EditorClients, RequestsBeforeMalformedInputAreAnswered) {
	Bytes bytes = wire(WMlist, 0, 0, nr, 0, "") + wire(WMlist, 1, 0, nr, 0, "");
	for (uint8_t b : {'h', 'e', 'l', 'l', 'o'})
		bytes.push_back(b);
	int fd = ed.connect_raw();
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(send_all(fd, bytes));
	std::vector<int> numbers;
	// Until the editor closes the connection, so that nothing more came.
	for (const auto &m : MsgStream(fd).collect(SIZE_MAX, 10000)) {
		EXPECT_EQ(m.t, WRlist);
		numbers.push_back(m.m);
	}
	EXPECT_EQ(numbers, (std::vector<int>{0, 1}));
	close(fd);
}

TEST_F(EditorClients, FloodingWithoutReadingHoldsOnlyThatClient) {
	int fd = ed.connect_raw();
	ASSERT_GE(fd, 0);
	fcntl(fd, F_SETFL, O_NONBLOCK);
	// Requests until the socket is full both ways: the editor stops
	// reading this client instead of queueing replies without end.
	Bytes req = wire(WMlist, 0, 0, nr, 0, "");
	Bytes burst;
	for (int i = 0; i < 1000; i++)
		burst.insert(burst.end(), req.begin(), req.end());
	size_t sent = 0;
	for (int quiet = 0; quiet < 20;) {
		ssize_t k = write(fd, burst.data(), burst.size());
		if (k > 0) {
			sent += size_t(k);
			quiet = 0;
		} else {
			quiet++;
			usleep(5000);
		}
	}
	EXPECT_GT(sent, size_t(1) << 20);
	int w = window(a.get(), "still", "here");
	EXPECT_EQ(read(a.get(), w, range(0, 4)), "here");
	close(fd);
	EXPECT_EQ(read(a.get(), w, range(0, 4)), "here");
}

TEST_F(EditorClients, PipelinedRequestsEachGetOneReplyInOrder) {
	int w = window(a.get(), "p", "text");
	int fd = ed.connect_raw();
	ASSERT_GE(fd, 0);
	// Many requests in one go, more than the editor handles in one turn;
	// one of them fails, and a bounce in between gets no reply.
	constexpr int N = 3000;
	Bytes all;
	for (int i = 0; i < N; i++) {
		Bytes b = i == 1500 ? wire(WMread, i, w, range(0, 99), 0, "")
		                    : wire(WMread, i, w, range(1, 3), 0, "");
		all.insert(all.end(), b.begin(), b.end());
		if (i == 10) {
			Bytes ev = wire(WEreplace, 0, w, range(0, 0), 0, "ignored");
			all.insert(all.end(), ev.begin(), ev.end());
		}
	}
	ASSERT_TRUE(send_all(fd, all));
	MsgStream in(fd);
	for (int next = 0; next < N; next++) {
		Msg m{};
		ASSERT_EQ(in.next(&m, 10000), 1) << "stalled after " << next << " replies";
		ASSERT_EQ(m.m, next);
		if (next == 1500) {
			EXPECT_EQ(m.t, WRerror);
		} else {
			EXPECT_EQ(m.t, WRread);
			EXPECT_STREQ(m.s, "ex");
		}
	}
	EXPECT_EQ(in.reader().pending(), 0u);
	close(fd);
}

// The next reply on in, waiting at most ten seconds; false on a time-out,
// a broken stream or end of file.  Events (types up to 8) are skipped.
bool next_reply(MsgStream &in, Msg &m) {
	do {
		if (in.next(&m, 10000) != 1)
			return false;
	} while (m.t <= WEreplace);
	return true;
}

TEST_F(EditorClients, RandomMessagesEachGetOneReplyAndBreakNothing) {
	window(a.get(), "first", "some text\nand more\n");
	int fd = ed.connect_raw();
	ASSERT_GE(fd, 0);
	std::mt19937 rng(42);
	const char *texts[] = {"",     "Del",      "Get",      "Nope",    ":2",
	                       "#3",   "/a(/",     "/[a-z]+/", "/(x*)*/", "first:1",
	                       "more", "\xFF\xFE", "a\tb",     "new name"};
	MsgStream in(fd);
	for (int i = 0; i < 3000; i++) {
		int t = rng() % 4 == 0 ? int(rng() % 65536) : int(rng() % 36);
		int w = rng() % 5 == 0 ? int(rng() % 65536) : int(rng() % 4);
		uint32_t p0 = rng() % 25, p1 = rng() % 8 == 0 ? rng() : p0 + rng() % 10;
		std::string s = texts[rng() % std::size(texts)];
		if (rng() % 4 == 0)
			for (int k = rng() % 40; k > 0; k--)
				s += char(1 + rng() % 255);
		int m = i & 0xFFFF;
		ASSERT_TRUE(send_all(fd, wire(t, m, w, range(p0, p1), uint16_t(rng()), s)));
		if (t <= int(WEfencepost))
			continue; // a bounce: no reply
		Msg got{};
		ASSERT_TRUE(next_reply(in, got)) << "no reply to type " << t << " (" << i << ")";
		EXPECT_EQ(got.m, m) << "type " << t;
		EXPECT_TRUE(got.t == WRerror
		            || (t >= int(WMlist) && t < int(WMfencepost) && t % 2 == 1
		                && got.t == Mtype(t + 1)))
			<< "type " << t << " got " << got.t;
	}
	close(fd);
	ASSERT_TRUE(ed.running());
	char *list = nullptr;
	EXPECT_EQ(err(rpc_list(a.get(), &list)), "");
	free(list);
}

TEST_F(EditorClients, WatcherThatStopsReadingIsDisconnectedPastTheLimit) {
	int w = window(a.get(), "big", "kept");
	int fd = ed.connect_raw();
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(send_all(fd, wire(WMattach, 0, w, nr, WEexec, "")));
	ASSERT_NE(testing_support::read_once(fd, 5000), "") << "not attached";

	// Each exec hands the watcher a 24 MiB command that it never reads.
	std::string command(24 << 20, 'c');
	// Handed to the watcher, an exec succeeds; once the watcher is gone
	// the editor runs the command itself, and knows no such command.
	int handed = 0;
	for (int i = 0; i < 12; i++) {
		std::string e = err(rpc_exec(a.get(), w, command.data()));
		if (!e.empty()) {
			EXPECT_EQ(e.rfind("unknown command ccc", 0), 0u);
			break;
		}
		handed++;
	}
	EXPECT_TRUE(hung_up(fd, 30000));
	// Not before 192 MiB waited: eight commands of 24 MiB are still held.
	EXPECT_GE(handed, 8);
	EXPECT_LT(handed, 12);
	close(fd);
	EXPECT_EQ(read(a.get(), w, range(0, 4)), "kept");
}

} // namespace
