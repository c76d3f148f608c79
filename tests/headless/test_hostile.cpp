// A real quib-headless against hostile and careless peers: requests whose
// text makes a lookup long must not hold the other clients up, output held
// by clients that do not read has a total, another user's socket is never
// served, and the editor's console shows what a client sent only escaped.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <sys/stat.h>

#include "editor_process.h"
#include "messages.h"
#include "process.h"
#include "socket.h"
#include "tempdir.h"
#include "users.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::Message;
using testing_support::MsgStream;
using testing_support::send_all;
using testing_support::wire;

// Generous: a correctness bound for "not stalled", far below what the
// hostile requests below take when they do hold the editor.
constexpr auto NOT_STALLED = std::chrono::seconds(2);

// The messages arriving on fd within ms milliseconds (0: those already
// there), until `want` have come, as "type number text" lines.
std::vector<std::string> receive(int fd, size_t want, int ms) {
	std::vector<std::string> got;
	for (const Message &m : MsgStream(fd).collect(want, ms))
		got.push_back(std::to_string(m.t) + " " + std::to_string(m.m) + " " + m.s);
	return got;
}

// Sixty a* make 62 steps a character: over 16 Mi characters that is about
// the whole step budget, some seconds of work.
const std::string SIXTY_STARS = [] {
	std::string re = "/";
	for (int i = 0; i < 60; i++)
		re += "a*";
	return re + "b/";
}();

// Seconds that one list request of h takes.
double list_seconds(Handle *h) {
	auto t0 = Clock::now();
	char *list = nullptr;
	EXPECT_EQ(err(rpc_list(h, &list)), "");
	free(list);
	return std::chrono::duration<double>(Clock::now() - t0).count();
}

class Hostile : public EditorTest {
protected:
	// A window of n characters 'a', made by client a; its id.
	int big_window(size_t n) {
		std::string text(n, 'a');
		return window(a.get(), "big", text);
	}

	// Sends a goto from a raw client and gives it a moment to be taken up.
	int hostile_goto(int w, const std::string &text) {
		int fd = ed.connect_raw();
		EXPECT_GE(fd, 0);
		EXPECT_TRUE(send_all(fd, wire(WMgoto, 1, w, range(0, 0), 0, text)));
		usleep(200000);
		return fd;
	}
};

// The name:address rule once tried every colon, copying and decoding the
// rest of the text each time: 160,000 colons took some 19 seconds.
TEST_F(Hostile, GotoOfManyColonsDoesNotStallOthers) {
	int w = window(a.get(), "w", "hello\n");
	int fd = hostile_goto(w, "a" + std::string(160000, ':'));
	EXPECT_LT(list_seconds(a.get()), std::chrono::duration<double>(NOT_STALLED).count());
	EXPECT_EQ(receive(fd, 1, 20000),
	          std::vector<std::string>{std::to_string(WRerror) + " 1 not found"});
	close(fd);
}

// Some seconds of work, which the editor once did in one go.
TEST_F(Hostile, LongSearchDoesNotStallOthers) {
	int w = big_window(16 << 20);
	int fd = hostile_goto(w, SIXTY_STARS);
	for (int i = 0; i < 3; i++)
		EXPECT_LT(list_seconds(a.get()),
		          std::chrono::duration<double>(NOT_STALLED).count());
	// The searching client's own requests wait; it is not answered yet.
	EXPECT_TRUE(receive(fd, 1, 0).empty());
	close(fd);
}

// A client that hangs up while its search runs is let go at once, and the
// search with it, instead of holding the editor for the rest of its budget.
TEST_F(Hostile, ClientGoneDuringASearchIsDroppedAtOnce) {
	int w = big_window(16 << 20);
	auto fds = [&] { return ed.open_fds(); };
	auto before = fds();
	close(hostile_goto(w, SIXTY_STARS));
	auto deadline = Clock::now() + NOT_STALLED;
	while (fds() != before && Clock::now() < deadline)
		usleep(10000);
	EXPECT_EQ(fds(), before) << "the client's socket is still open";
	EXPECT_LT(list_seconds(a.get()), std::chrono::duration<double>(NOT_STALLED).count());
}

// A client's messages behind a long goto are answered after it, in order,
// while another client is answered meanwhile.
TEST_F(Hostile, RequestsBehindASearchAreAnsweredInOrder) {
	int w = big_window(1 << 20);
	std::string slow = "/(a*)(a*)(a*)(a*)(a*)(a*)(a*)(a*)(a*)(a*)b/";
	int fd = ed.connect_raw();
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(send_all(fd, wire(WMgoto, 1, w, range(0, 0), 0, slow)
	                                 + wire(WMlist, 2, 0, nr, 0, "")
	                                 + wire(WMgetname, 3, w, nr, 0, "")));
	EXPECT_LT(list_seconds(a.get()), std::chrono::duration<double>(NOT_STALLED).count());
	std::string listing = "big\t" + std::to_string(w) + "\n";
	EXPECT_EQ(receive(fd, 3, 60000), (std::vector<std::string>{
						 std::to_string(WRerror) + " 1 not found",
						 std::to_string(WRlist) + " 2 " + listing,
						 std::to_string(WRgetname) + " 3 big",
					 }));
	close(fd);
}

// Clients that watch a window and never read: past the total, the one whose
// output stalled first goes, and the others keep their connection.
TEST(HostileOutput, TotalDisconnectsTheLongestStalledClient) {
	EditorProcess ed({"--max-output", "3"});
	ASSERT_EQ(ed.first_line, "QUIBFIFO=" + ed.fifo + "\n");
	HandlePtr writer = ed.connect(), greedy = ed.connect(), late = ed.connect();
	ASSERT_TRUE(writer && greedy && late);
	int w = -1;
	ASSERT_EQ(err(rpc_new(writer.get(), "w", &w, 0)), "");
	ASSERT_EQ(err(rpc_attach(greedy.get(), w, WEreplace)), "");
	std::string mib(1 << 20, 'x');
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(err(rpc_replace(writer.get(), w, range(0, 0), mib.data())), "");
	ASSERT_EQ(err(rpc_attach(late.get(), w, WEreplace)), "");
	ASSERT_EQ(err(rpc_replace(writer.get(), w, range(0, 0), mib.data())), "");

	Msg ev{};
	ASSERT_TRUE(next_event(late.get(), &ev));
	EXPECT_EQ(ev.t, WEreplace);
	EXPECT_EQ(strlen(ev.s), mib.size());
	free(ev.s);
	char *list = nullptr;
	EXPECT_EQ(err(rpc_list(late.get(), &list)), "");
	free(list);
	// The greedy one reads what was already in its socket, then the end.
	int events = 0;
	for (; events < 5 && next_event(greedy.get(), &ev, 2000); events++)
		free(ev.s);
	EXPECT_LT(events, 4);
	EXPECT_EQ(err(rpc_list(greedy.get(), &list)), "lost connection");
	EXPECT_EQ(err(rpc_list(writer.get(), &list)), "");
	free(list);
}

TEST(HostileConsole, FifoPathWithANewlineIsRefused) {
	testing_support::TempDir dir("headless-nl");
	std::string fifo = dir / "fi\nfo";
	testing_support::Process editor(
		testing_support::Command{QUIB_HEADLESS_PATH, {}, {{"QUIBFIFO", fifo}}});
	ASSERT_TRUE(editor.wait(5000)) << "it went on running";
	EXPECT_EQ(editor.exit_code(), 1);
	EXPECT_EQ(editor.err, "quib-headless: the FIFO path holds a newline; set QUIBFIFO to a "
	                      "path without one\n");
	struct stat st;
	EXPECT_NE(lstat(fifo.c_str(), &st), 0) << "the FIFO was left behind";
}

// What a client's unknown command shows on the editor's standard error.
TEST(HostileConsole, UnknownCommandIsEscapedOnStderr) {
	char path[] = "/tmp/headless-stderr-XXXXXX";
	int log = mkstemp(path);
	ASSERT_GE(log, 0);
	unlink(path);
	// The editor inherits its standard error from us while it starts.
	fflush(stderr);
	int saved = dup(2);
	dup2(log, 2);
	EditorProcess ed;
	dup2(saved, 2);
	close(saved);
	HandlePtr h = ed.connect();
	ASSERT_TRUE(h);
	int w = -1;
	ASSERT_EQ(err(rpc_new(h.get(), "w", &w, 0)), "");
	Msg m{};
	m.t = WEexec;
	m.w = w;
	m.s = strdup("Zap\nquib-headless: forged line\x1b[31m\xc2\x9b \xe2\x80\xae\\ ok \xc3\xa9");
	ASSERT_EQ(rpc_bounce(h.get(), &m), 0);
	const std::string want =
		"quib-headless: window " + std::to_string(w)
		+ ": unknown command Zap\\x0Aquib-headless: forged line\\x1B[31m\\xC2\\x9B "
		  "\\xE2\\x80\\xAE\\x5C ok \xc3\xa9\n";
	std::string text;
	for (int i = 0; i < 500 && text.find('\n') == std::string::npos; i++) {
		usleep(10000);
		char buf[4096];
		ssize_t k = pread(log, buf, sizeof buf, 0);
		text = k > 0 ? std::string(buf, size_t(k)) : "";
	}
	EXPECT_EQ(text, want);
	close(log);
}

// Another user listens at a name written into the editor's FIFO: the
// editor must not speak to it, so that user gets nothing done with the
// editor's rights.
TEST(HostilePeer, AnotherUsersSocketIsNotServed) {
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to play another user";
	EditorProcess ed;
	ASSERT_EQ(ed.first_line, "QUIBFIFO=" + ed.fifo + "\n");
	const std::string open_dir = ed.dir + "/open";
	ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
	ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
	ASSERT_EQ(chmod(ed.dir.c_str(), 0755), 0);
	const std::string sock = open_dir + "/planted";
	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	testing_support::Process other([&] {
		if (!testing_support::becomenobody())
			return 99;
		int l = testing_support::listening_socket(sock, 1);
		if (l < 0)
			return 98;
		if (write(ready[1], "x", 1) != 1)
			return 97;
		pollfd p{l, POLLIN, 0};
		if (poll(&p, 1, 5000) != 1)
			return 0; // not even connected to: fine
		int c = accept(l, nullptr, nullptr);
		send_all(c,
		         wire(WMlist, 1, 0, nr, 0, "")); // may fail: the editor has already closed
		return receive(c, 1, 2000).empty() ? 0 : 1;
	});
	char b;
	ASSERT_EQ(read(ready[0], &b, 1), 1);
	int f = open(ed.fifo.c_str(), O_WRONLY | O_NONBLOCK);
	ASSERT_GE(f, 0);
	ASSERT_EQ(write(f, sock.data(), sock.size()), ssize_t(sock.size()));
	close(f);
	ASSERT_TRUE(other.wait(20000)) << "the other user's side never ended";
	EXPECT_TRUE(other.exited_with(0))
		<< "the other user got a reply, or could not listen: status " << other.status();
	close(ready[0]);
	close(ready[1]);
	EXPECT_TRUE(ed.running());
}

} // namespace
