// Child processes for tests and benchmarks: a real program, or a function
// of the test run in a forked child.  Its output is collected while it runs
// (so a chatty child never blocks on a full pipe), every wait has a
// deadline, and a child still running when its Process goes is killed and
// reaped, so a hang fails a test instead of stopping the suite.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace testing_support {

// Changes to the environment a program starts with: a value sets the
// variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Command {
	std::string path;
	std::vector<std::string> args = {}; // after argv[0]
	EnvChanges env = {};
	std::string dir = {};      // working directory; "" keeps ours
	bool no_argv0 = false;     // argv is args alone, argv[0] absent if none
	bool capture_err = true;   // false: the child shares our standard error
	std::string out_file = {}; // standard output into this file, not collected
	std::string err_file = {}; // standard error into this file, not collected
};

class Process {
public:
	using clock = std::chrono::steady_clock;

	// Starts a program; started() is false if it could not be executed.
	explicit Process(const Command &c) { spawn(c); }

	// Forks a child that runs body and exits with what it returns.
	explicit Process(const std::function<int()> &body) {
		if (!open_pipes({.out = true, .err = true}))
			return;
		fflush(nullptr);
		pid_ = fork();
		if (pid_ == 0) {
			redirect();
			int status = body();
			fflush(nullptr);
			_exit(status);
		}
		close_write_ends();
		watch();
	}

	~Process() {
		kill_and_reap();
		for (int &fd : fds_)
			close_fd(fd);
		close_fd(pidfd_);
	}
	Process(const Process &) = delete;
	Process &operator=(const Process &) = delete;

	bool started() const { return pid_ > 0 || status_ != -1; }
	pid_t pid() const { return pid_; }

	// Everything the child has written so far that no read_line took.
	std::string out, err;

	// The next line of standard output with its '\n', waiting at most
	// timeout_ms for it; at the deadline or the output's end, what came.
	std::string read_line(int timeout_ms) {
		const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
		size_t nl;
		while ((nl = out.find('\n')) == std::string::npos && pump_until(deadline)) {
		}
		size_t n = nl == std::string::npos ? out.size() : nl + 1;
		std::string line = out.substr(0, n);
		out.erase(0, n);
		return line;
	}

	// Waits at most timeout_ms for the child to end, collecting its output
	// meanwhile and then to its end.  True once it has ended (status() says
	// how); false while it is still running.
	bool wait(int timeout_ms) {
		const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
		while (!reap(Reap::ifended)) {
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				deadline - clock::now());
			if (left.count() <= 0)
				return false;
			// Woken by output or by the child's end; without a pidfd, the
			// end is noticed within 10 ms.
			int step = pidfd_ >= 0 ? int(std::min<long>(left.count(), 1000)) : 10;
			if (!pump(step) && !reading() && pidfd_ < 0)
				usleep(10000);
		}
		drain_output();
		return true;
	}

	// Sends sig and waits at most timeout_ms; a child still running then is
	// killed and reaped.  True if it ended within the time.
	bool stop(int sig, int timeout_ms) {
		if (pid_ <= 0)
			return status_ != -1;
		kill(pid_, sig);
		if (wait(timeout_ms))
			return true;
		kill_and_reap();
		return false;
	}

	void kill_and_reap() {
		if (pid_ <= 0)
			return;
		kill(pid_, SIGKILL);
		reap(Reap::waiting);
	}

	bool running() { return pid_ > 0 && !reap(Reap::ifended); }

	// As waitpid gave it; -1 while the child runs.
	int status() const { return status_; }
	// Its exit status, or 128 plus the signal that ended it.
	int exit_code() const {
		if (status_ == -1)
			return -1;
		return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
	}
	bool exited_with(int code) const {
		return status_ != -1 && WIFEXITED(status_) && WEXITSTATUS(status_) == code;
	}

private:
	// Output pipes (read, write) for standard output and error.
	int fds_[4] = {-1, -1, -1, -1};
	pid_t pid_ = -1;
	int status_ = -1;
	// Readable once the child has ended, so that a wait wakes then and not
	// at the next turn of a polling loop; -1 where the kernel has none.
	int pidfd_ = -1;

	void watch() {
		if (pid_ > 0)
			pidfd_ = int(syscall(SYS_pidfd_open, pid_, 0));
	}

	static void close_fd(int &fd) {
		if (fd >= 0)
			close(fd);
		fd = -1;
	}

	// Which of the child's output streams come to us through a pipe.
	struct Pipes {
		bool out = false, err = false;
	};

	bool open_pipes(Pipes which) {
		if (which.out && pipe2(fds_, O_CLOEXEC) != 0)
			return false;
		if (which.err && pipe2(fds_ + 2, O_CLOEXEC) != 0)
			return false;
		return true;
	}

	// In the child: its output into the pipes there are.  dup2 clears
	// close-on-exec.
	void redirect() {
		if (fds_[1] >= 0)
			dup2(fds_[1], STDOUT_FILENO);
		if (fds_[3] >= 0)
			dup2(fds_[3], STDERR_FILENO);
	}

	void close_write_ends() {
		close_fd(fds_[1]);
		close_fd(fds_[3]);
	}

	void spawn(const Command &c) {
		// Everything the child needs is made before the fork, so that it
		// calls nothing but async-signal-safe functions.
		std::vector<std::string> env = environment(c.env);
		std::vector<char *> argv, envp;
		if (!c.no_argv0)
			argv.push_back(const_cast<char *>(c.path.c_str()));
		for (const auto &a : c.args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		for (auto &e : env)
			envp.push_back(e.data());
		envp.push_back(nullptr);
		// The child reports a failed exec on a pipe that closes by itself
		// when the exec succeeds.
		int report[2];
		const std::string path = find_program(c.path);
		auto open_file = [](const std::string &name) {
			return name.empty() ? -1
			                    : open(name.c_str(),
			                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		};
		int file = open_file(c.out_file), err_file = open_file(c.err_file);
		const bool err_pipe = c.capture_err && c.err_file.empty();
		if ((file < 0 && !c.out_file.empty()) || (err_file < 0 && !c.err_file.empty())
		    || !open_pipes({.out = file < 0, .err = err_pipe})
		    || pipe2(report, O_CLOEXEC) != 0) {
			close_fd(file);
			close_fd(err_file);
			return;
		}
		pid_ = fork();
		if (pid_ == 0) {
			redirect();
			if (file >= 0)
				dup2(file, STDOUT_FILENO);
			if (err_file >= 0)
				dup2(err_file, STDERR_FILENO);
			if (c.dir.empty() || chdir(c.dir.c_str()) == 0)
				execve(path.c_str(), argv.data(), envp.data());
			int e = errno;
			ssize_t ignored = write(report[1], &e, sizeof e);
			(void)ignored;
			_exit(127);
		}
		close_write_ends();
		close_fd(file);
		close_fd(err_file);
		close(report[1]);
		int e;
		ssize_t k;
		while ((k = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
		}
		close(report[0]);
		if (k > 0)
			reap(Reap::waiting), status_ = -1; // never started
		else
			watch();
	}

	// A name without a slash is looked for along PATH, as a shell would.
	static std::string find_program(const std::string &name) {
		const char *path = getenv("PATH");
		if (name.find('/') != std::string::npos || !path)
			return name;
		for (std::string dirs = path; !dirs.empty();) {
			size_t colon = dirs.find(':');
			std::string dir = dirs.substr(0, colon);
			dirs = colon == std::string::npos ? "" : dirs.substr(colon + 1);
			std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
			if (access(candidate.c_str(), X_OK) == 0)
				return candidate;
		}
		return name;
	}

	static std::vector<std::string> environment(const EnvChanges &changes) {
		std::vector<std::string> env;
		for (char **p = environ; *p; p++) {
			std::string entry = *p;
			bool changed = false;
			for (const auto &[name, value] : changes)
				changed |= entry.compare(0, name.size() + 1, name + "=") == 0;
			if (!changed)
				env.push_back(entry);
		}
		for (const auto &[name, value] : changes)
			if (value)
				env.push_back(name + "=" + *value);
		return env;
	}

	// Whether reap waits for the child's end or takes it only if it came.
	enum class Reap { waiting, ifended };

	// True once the child has been reaped (status_ then says how it ended).
	bool reap(Reap how) {
		if (pid_ <= 0)
			return true;
		int st;
		pid_t r;
		while ((r = waitpid(pid_, &st, how == Reap::waiting ? 0 : WNOHANG)) < 0
		       && errno == EINTR) {
		}
		if (r == 0)
			return false;
		status_ = r == pid_ ? st : -1;
		pid_ = -1;
		return true;
	}

	bool reading() const { return fds_[0] >= 0 || fds_[2] >= 0; }

	// Reads what the child has written, waiting at most timeout_ms for the
	// first of it or the child's end; false if nothing came (or every
	// stream is at its end).
	bool pump(int timeout_ms) {
		pollfd p[3];
		std::string *sink[2];
		int *fd[2];
		nfds_t n = 0;
		for (int i : {0, 2}) {
			if (fds_[i] >= 0) {
				p[n] = {fds_[i], POLLIN, 0};
				sink[n] = i == 0 ? &out : &err;
				fd[n++] = &fds_[i];
			}
		}
		// The child's end wakes the poll too, while it has not been reaped.
		const bool ending = pid_ > 0 && pidfd_ >= 0;
		if (ending)
			p[n] = {pidfd_, POLLIN, 0};
		if ((n == 0 && !ending) || poll(p, n + ending, timeout_ms) <= 0)
			return false;
		bool progress = false; // not the child's end alone
		for (nfds_t i = 0; i < n; i++) {
			if (p[i].revents == 0)
				continue;
			char buf[65536];
			ssize_t k = read(*fd[i], buf, sizeof buf);
			if (k > 0)
				sink[i]->append(buf, size_t(k));
			else if (k == 0 || errno != EINTR)
				close_fd(*fd[i]);
			progress = true;
		}
		return progress;
	}

	bool pump_until(clock::time_point deadline) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline
		                                                                  - clock::now());
		return left.count() > 0 && pump(int(left.count()));
	}

	// After the child's end: its output up to the end, unless something it
	// left behind holds the pipe open and says nothing for a second.
	void drain_output() {
		while (pump(1000)) {
		}
	}
};

// What a finished program left behind.
struct RunResult {
	bool started = false;
	bool timed_out = false; // killed after the deadline
	int exit_status = -1;   // the status it ended with, -1 if killed
	std::string out;        // everything on standard output
	std::string err;        // everything on standard error
	double seconds = 0;     // wall-clock time from start to end
};

// Runs c to its end, collecting both output streams; one still running
// after `deadline` is killed.
inline RunResult run(const Command &c,
                     std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
	RunResult r;
	const auto start = Process::clock::now();
	Process p(c);
	r.started = p.started();
	if (!r.started)
		return r;
	r.timed_out = !p.wait(int(deadline.count()));
	if (r.timed_out)
		p.kill_and_reap();
	r.seconds = std::chrono::duration<double>(Process::clock::now() - start).count();
	if (WIFEXITED(p.status()))
		r.exit_status = WEXITSTATUS(p.status());
	r.out = std::move(p.out);
	r.err = std::move(p.err);
	return r;
}

} // namespace testing_support
