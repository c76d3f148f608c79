// The shared machinery itself, where a fault would make other tests pass
// or hang for the wrong reason: deadlines, failed starts, the environment a
// child gets, and messages read across splits, breaks and hang-ups.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "capture.h"
#include "editor.h"
#include "messages.h"
#include "process.h"
#include "raw_read.h"
#include "socket.h"
#include "tempdir.h"
#include "wire.h"

namespace {

using namespace testing_support;

// Exercises the shared test helpers against real children, sockets and an editor process. The
// process tests start shell scripts or a forked function and check what comes back through pipes,
// files and the wait status. The stream tests write at one end of a socket pair and read at the
// other, with short or zero deadlines where nothing should come and generous ones where something
// must. The last test feeds broken bytes straight to a reader, with no descriptor between.
Command shell(const std::string &script) { return {.path = "/bin/sh", .args = {"-c", script}}; }

TEST(SupportProcess, ProgramPastItsDeadlineIsKilledAndReaped) {
	// The exec makes sleep take over the shell's pid, so the kill at the deadline hits the sleeper
	// itself and leaves no orphan behind.
	const RunResult r =
		run(shell("echo started; exec sleep 60"), std::chrono::milliseconds(300));
	EXPECT_TRUE(r.started);
	EXPECT_TRUE(r.timed_out);
	// Death by SIGKILL is not a normal exit, so run leaves exit_status at its initial -1.
	EXPECT_EQ(r.exit_status, -1);
	EXPECT_EQ(r.out, "started\n");
}

TEST(SupportProcess, ProgramThatCannotStartIsNotStarted) {
	TempDir dir;
	EXPECT_FALSE(run({.path = dir / "absent"}).started);
	// Here the program is not at fault: chdir fails first, execve is skipped, and the child
	// reports errno on the same pipe as for a failed exec.
	Process p(Command{.path = "/bin/true", .dir = dir / "absent"});
	EXPECT_FALSE(p.started());
}

TEST(SupportProcess, EnvironmentDirectoryAndLinesReachTheChild) {
	TempDir dir;
	// Both go into our own environment before the fork, since the child's is built from it: one
	// must pass through, the other be removed by c.env.
	EnvVar kept("SUPPORT_KEPT", "kept"), gone("SUPPORT_GONE", "here");
	// ${SUPPORT_GONE-unset} falls back only when the variable is absent, so one merely set to
	// empty would not pass.
	Command c = shell("echo \"$SUPPORT_KEPT ${SUPPORT_GONE-unset} $SUPPORT_NEW\"; pwd; "
	                  "echo oops >&2; exec sleep 60");
	c.env = {{"SUPPORT_GONE", std::nullopt}, {"SUPPORT_NEW", "new"}};
	c.dir = dir.path();
	Process p(c);
	ASSERT_TRUE(p.started());
	EXPECT_EQ(p.read_line(5000), "kept unset new\n");
	EXPECT_EQ(p.read_line(5000), dir.path() + "\n");
	EXPECT_EQ(p.read_line(200), "") << "no line comes while the child waits";
	EXPECT_FALSE(p.wait(100));
	EXPECT_TRUE(p.running());
	EXPECT_TRUE(p.stop(SIGTERM, 5000));
	EXPECT_FALSE(p.exited_with(0));
	// The signal reaches sleep directly because of the exec, giving 128 + 15 = 143.
	EXPECT_EQ(p.exit_code(), 128 + SIGTERM);
	// Checked after stop, whose wait has read both pipes to their end.
	EXPECT_EQ(p.err, "oops\n");
}

TEST(SupportProcess, OutputAndErrorIntoFiles) {
	TempDir dir;
	const RunResult r = run({.path = "/bin/sh",
	                         .args = {"-c", "echo out; echo err >&2"},
	                         .out_file = dir / "out",
	                         .err_file = dir / "err"});
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out + r.err, "") << "collected as well";
	auto contents = [](const std::string &path) {
		std::string s;
		FILE *f = fopen(path.c_str(), "r");
		// c is an int so that EOF stays distinct from every byte; a file that did not open reads
		// as "".
		for (int c; f && (c = fgetc(f)) != EOF;)
			s += char(c);
		if (f)
			fclose(f);
		return s;
	};
	EXPECT_EQ(contents(dir / "out"), "out\n");
	EXPECT_EQ(contents(dir / "err"), "err\n");
}

TEST(SupportProcess, ForkedFunctionAndCapturedStderr) {
	Process p([] {
		fprintf(stderr, "from the child");
		return 7;
	});
	ASSERT_TRUE(p.wait(5000));
	EXPECT_EQ(p.exit_code(), 7);
	EXPECT_EQ(p.err, "from the child");
	StderrCapture captured;
	fprintf(stderr, "in ");
	// Goes past stdio to the descriptor, so the capture has to hold both kinds of output, in
	// order.
	ssize_t k = write(STDERR_FILENO, "here", 4);
	EXPECT_EQ(k, 4);
	EXPECT_EQ(captured.text(), "in here");
}

// The editor process: announced, served, stopped; its figures while it
// runs, and none once it has ended.
TEST(SupportEditor, StartsServesAndStops) {
	Editor ed({.args = {"--bogus-option"}, .stderr_to_file = true});
	EXPECT_FALSE(ed.announced()) << "an editor that refuses its arguments announces nothing";
	EXPECT_NE(ed.stop(), 0);
	EXPECT_NE(ed.stderr_text(), "");

	Editor editor;
	ASSERT_TRUE(editor.announced()) << editor.first_line;
	EXPECT_TRUE(editor.running());
	EXPECT_GT(editor.status_kb("VmRSS"), 0);
	EXPECT_GT(editor.open_fds(), 0);
	HandlePtr h = editor.connect();
	ASSERT_TRUE(h);
	char *list = nullptr;
	ASSERT_EQ(rpc_list(h.get(), &list), nullptr);
	OwnedText owned(list);
	int raw = editor.connect_raw();
	EXPECT_GE(raw, 0);
	close(raw);
	const int status = editor.stop(SIGTERM);
	// stop gives a raw wait status: the editor must exit with 0 on SIGTERM, not die of it.
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	EXPECT_FALSE(editor.running());
	EXPECT_EQ(editor.status_kb("VmRSS"), -1);
	EXPECT_EQ(editor.open_fds(), -1);
}

// A raw read ends at the stream's end or at its deadline, whichever comes
// first, and still takes what is there at a deadline of 0.
TEST(SupportRawRead, EndsAtTheEndOrTheDeadline) {
	SocketPair pair;
	EXPECT_EQ(read_once(pair.ours(), 50), "") << "nothing came";
	ASSERT_EQ(write(pair.theirs(), "name", 4), 4);
	EXPECT_EQ(read_once(pair.ours(), 5000), "name");

	ASSERT_EQ(write(pair.theirs(), "ab", 2), 2);
	// The first poll finds "ab"; the second finds nothing and returns with ended still false, as
	// the peer is open.
	RawRead got = read_to_end(pair.ours(), 0);
	EXPECT_EQ(got.bytes, "ab");
	EXPECT_FALSE(got.ended);
	const auto t0 = std::chrono::steady_clock::now();
	EXPECT_FALSE(read_to_end(pair.ours(), 200).ended) << "the peer is still there";
	EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));

	ASSERT_EQ(write(pair.theirs(), "cd", 2), 2);
	// Closed by hand, since the pair's destructor closes only our end.
	close(pair.theirs());
	got = read_to_end(pair.ours(), 5000, Keep::nothing);
	EXPECT_TRUE(got.ended);
	EXPECT_EQ(got.bytes, "") << "dropped";
}

TEST(SupportMessages, StreamTakesSplitMessagesThenReportsTheEnd) {
	SocketPair pair;
	const int sv[2] = {pair.ours(), pair.theirs()};
	MsgStream in(sv[0]);
	const Bytes b = wire(WEexec, 1, 2, {3, 4}, 5, std::string("a\0b", 3))
	                + wire(WRlist, 6, 0, nr, 0, "");
	Message m;
	// Seven bytes hold the cookie, the type and three of the four size bytes, so the split falls
	// inside the size field.
	ASSERT_EQ(write(sv[1], b.data(), 7), 7);
	EXPECT_EQ(in.next(&m, 50), 0);
	ASSERT_EQ(write(sv[1], b.data() + 7, b.size() - 7), ssize_t(b.size() - 7));
	ASSERT_EQ(in.next(&m, 5000), 1);
	EXPECT_EQ(m.t, WEexec);
	EXPECT_EQ(m.r.p1, 4u);
	EXPECT_EQ(m.flag, 5);
	EXPECT_EQ(m.s, std::string("a\0b", 3));
	ASSERT_EQ(in.next(&m, 5000), 1);
	EXPECT_EQ(m.m, 6);
	close(sv[1]);
	// The read of 0 marks the stream ended, and next returns -1 at once instead of waiting out its
	// 5 seconds.
	EXPECT_EQ(in.next(&m, 5000), -1);
	EXPECT_TRUE(in.ended());
}

// A deadline of 0 still takes what has already come in, and collect's
// deadline covers all the messages it waits for.
TEST(SupportMessages, WhatIsAlreadyThereIsTakenWithoutWaiting) {
	SocketPair pair;
	const int sv[2] = {pair.ours(), pair.theirs()};
	MsgStream in(sv[0]);
	Message m;
	EXPECT_EQ(in.next(&m, 0), 0);
	const Bytes b = wire(WRlist, 1, 0, nr, 0, "a") + wire(WRlist, 2, 0, nr, 0, "b")
	                + wire(WRlist, 3, 0, nr, 0, "c");
	ASSERT_TRUE(send_all(sv[1], b));
	// This call's single fill reads all three messages into the buffer, so the collect below needs
	// no further read for the second.
	ASSERT_EQ(in.next(&m, 0), 1);
	EXPECT_EQ(m.s, "a");
	std::vector<Message> got = in.collect(1, 0);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].m, 2);
	const auto t0 = std::chrono::steady_clock::now();
	// Takes "c" at once, then waits out the rest of the 300 ms for a fourth message that never
	// comes.
	got = in.collect(5, 300);
	EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
	ASSERT_EQ(got.size(), 1u) << "only one was left";
	EXPECT_EQ(got[0].s, "c");
	close(sv[1]);
	EXPECT_TRUE(in.collect(5, 5000).empty());
	EXPECT_TRUE(in.ended());
}

TEST(SupportMessages, BrokenOrUnterminatedMessagesAreNotTaken) {
	// A whole message is at least HEADERSIZE + 1 bytes, for its final NUL, so announcing
	// HEADERSIZE is too short. Announcing HEADERSIZE + 1 for "h" cuts the NUL off: the last
	// announced byte is 'h', which take itself refuses before it calls peek.
	struct Case {
		const char *what;
		Bytes bytes;
	} cases[] = {
		{"bad cookie", wire(WMlist, 0, 0, nr, 0, "", 0, 0xEDFE)},
		{"too short", wire(WMlist, 0, 0, nr, 0, "", HEADERSIZE)},
		{"no final NUL", wire(WMlist, 0, 0, nr, 0, "h", HEADERSIZE + 1)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// A new reader for each case, so that no broken bytes carry over to the next.
		MsgReader in;
		in.feed(c.bytes.data(), c.bytes.size());
		Message m;
		EXPECT_EQ(take(in, &m), -1);
	}
}

} // namespace
