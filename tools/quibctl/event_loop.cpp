#include "event_loop.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "event_lines.h"
#include "output.h"

namespace quibctl {
namespace {

volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int sig) { stop_signal = sig; }

int give_up_wait() { return stop_signal != 0; }

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Takes events one at a time.  The stop signals are blocked except while
// waiting (in ppoll, or in the read of rpc_event, whose interrupt hook then
// gives up), so none can slip in between the check and the wait.
class EventSource {
public:
	EventSource(Handle *h, bool watch_stdout) : h_(h), watch_stdout_(watch_stdout) {
		struct sigaction sa {};
		sa.sa_handler = on_stop_signal;
		sigemptyset(&sa.sa_mask);
		sa.sa_flags = 0; // no SA_RESTART: a wait must end on the signal
		sigset_t stops;
		sigemptyset(&stops);
		for (int sig : STOP_SIGNALS) {
			// A signal ignored from the start (a job in the background of
			// a script) stays ignored, here and in the programs serve runs.
			struct sigaction before {};
			sigaction(sig, nullptr, &before);
			if (before.sa_handler == SIG_IGN)
				continue;
			sigaction(sig, &sa, nullptr);
			sigaddset(&stops, sig);
		}
		sigprocmask(SIG_BLOCK, &stops, &waiting_);
		for (int sig : STOP_SIGNALS)
			sigdelset(&waiting_, sig);
		rpc_setinterrupt(h_, give_up_wait);
	}

	// The next event, or false once a stop signal came or standard output
	// has no reader.  A lost connection throws.
	bool next(Msg *e) {
		for (;;) {
			if (stop_signal)
				return false;
			if (rpc_wouldblock(h_)) {
				if (!rpc_isconnected(h_))
					throw Failure(LOST, "lost connection");
				pollfd fds[2] = {{rpc_fileno(h_), POLLIN, 0},
				                 {STDOUT_FILENO, 0, 0}};
				int n = ppoll(fds, watch_stdout_ ? 2 : 1, nullptr, &waiting_);
				if (n < 0 && errno == EINTR)
					continue;
				if (n < 0)
					throw Failure(LOCAL,
					              std::string("poll: ") + strerror(errno));
				if (watch_stdout_ && reader_gone(fds[1].revents))
					return false;
				if (fds[0].revents == 0)
					continue;
			}
			sigset_t blocked;
			sigprocmask(SIG_SETMASK, &waiting_, &blocked);
			int got = rpc_event(h_, e);
			sigprocmask(SIG_SETMASK, &blocked, nullptr);
			if (got == 0)
				return true;
			if (stop_signal)
				return false;
			throw Failure(LOST, "lost connection");
		}
	}

	// The mask a child starts from: what the process had before.
	const sigset_t &unblocked() const { return waiting_; }

	void bounce(Msg *e) {
		if (rpc_bounce(h_, e) < 0)
			throw Failure(LOST, "lost connection");
	}

private:
	Handle *h_;
	bool watch_stdout_;
	sigset_t waiting_;
};

// Frees an event's text unless it was handed on.
struct EventText {
	Msg &e;
	~EventText() {
		free(e.s);
		e.s = nullptr;
	}
};

bool is_event(Mtype t) { return t == WEexec || t == WEgoto || t == WEdestroy || t == WEreplace; }

void print(const std::string &line) {
	switch (write_out(line)) {
	case Written::ok: return;
	case Written::closed: throw OutputClosed{};
	case Written::failed:
		throw Failure(LOCAL, std::string("standard output: ") + strerror(errno));
	}
}

std::string_view trim(std::string_view s) {
	size_t a = s.find_first_not_of(" \t\r\n");
	if (a == s.npos)
		return {};
	size_t b = s.find_last_not_of(" \t\r\n");
	return s.substr(a, b - a + 1);
}

// The command word of an exec text: up to the first blank.
std::string_view command_word(std::string_view text) {
	text = trim(text);
	return text.substr(0, text.find_first_of(" \t\r\n"));
}

// Runs the program and waits for it.  Its standard input is /dev/null (the
// events are ours), its output is ours; it starts with the signal mask and
// dispositions that quibctl itself started with.
void run_program(const ServeOptions &opts, int w, std::string_view command, const sigset_t &mask) {
	std::vector<char *> argv;
	for (const std::string &a : opts.program)
		argv.push_back(const_cast<char *>(a.c_str())); // execvp does not change them
	argv.push_back(nullptr);
	std::string window = std::to_string(w);
	std::string text(command);
	pid_t pid = fork();
	if (pid < 0)
		throw Failure(LOCAL, std::string("fork: ") + strerror(errno));
	if (pid == 0) {
		for (int sig : STOP_SIGNALS)
			if (signal(sig, SIG_DFL) == SIG_IGN)
				signal(sig, SIG_IGN);
		signal(SIGPIPE, SIG_DFL);
		sigprocmask(SIG_SETMASK, &mask, nullptr);
		int null = open("/dev/null", O_RDONLY);
		if (null >= 0 && null != STDIN_FILENO) {
			dup2(null, STDIN_FILENO);
			close(null);
		}
		setenv("QUIB_WINDOW", window.c_str(), 1);
		setenv("QUIB_COMMAND", text.c_str(), 1);
		execvp(argv[0], argv.data());
		fprintf(stderr, "quibctl serve: cannot run %s: %s\n", argv[0], strerror(errno));
		_exit(127);
	}
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return;
	if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 127)
		fprintf(stderr, "quibctl serve: %s exited with status %d\n", argv[0],
		        WEXITSTATUS(status));
	else if (WIFSIGNALED(status))
		fprintf(stderr, "quibctl serve: %s was killed by signal %d\n", argv[0],
		        WTERMSIG(status));
}

} // namespace

Status watch(Session &s, int w, const WatchOptions &opts) {
	Handle *h = s.handle();
	EventSource events(h, true);
	// Destroy events come always: they tell when to stop.
	s.check(rpc_attach(h, w, opts.mask | WEdestroy));
	Msg e;
	while (events.next(&e)) {
		EventText text{e};
		bool gone = e.t == WEdestroy && e.w == w;
		if (is_event(e.t) && (e.t & opts.mask))
			print(opts.json ? json_line(e) : tsv_line(e));
		if (gone)
			return OK;
		if (opts.bounce && (e.t == WEexec || e.t == WEgoto))
			events.bounce(&e); // takes the text
	}
	return OK;
}

Status serve(Session &s, int w, const ServeOptions &opts) {
	Handle *h = s.handle();
	EventSource events(h, false);
	s.check(rpc_attach(h, w, WEexec | WEdestroy));
	Msg e;
	while (events.next(&e)) {
		EventText text{e};
		if (e.t == WEdestroy && e.w == w)
			return OK;
		if (e.t != WEexec)
			continue;
		std::string_view command = e.s ? std::string_view(e.s) : std::string_view();
		std::string_view word = command_word(command);
		bool served = false;
		for (const std::string &c : opts.commands)
			served = served || word == c;
		if (served)
			run_program(opts, e.w, trim(command), events.unblocked());
		else
			events.bounce(&e);
	}
	return OK;
}

} // namespace quibctl
