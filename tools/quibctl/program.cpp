#include "program.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "output.h"
#include "quibctl.h"

namespace quibctl {
namespace {

// In the child, between fork and exec: only async-signal-safe calls, and
// the reason of a failed exec written to report_fd.
[[noreturn]] void exec_child(char *const *argv, const sigset_t &mask, int stderr_fd,
                             int report_fd) {
	for (int sig : STOP_SIGNALS)
		if (signal(sig, SIG_DFL) == SIG_IGN)
			signal(sig, SIG_IGN);
	signal(SIGCHLD, SIG_DFL);
	signal(SIGPIPE, SIG_DFL);
	sigprocmask(SIG_SETMASK, &mask, nullptr);
	if (stderr_fd != STDERR_FILENO)
		dup2(stderr_fd, STDERR_FILENO);
	setpgid(0, 0);
	int null = open("/dev/null", O_RDONLY);
	if (null >= 0 && null != STDIN_FILENO) {
		dup2(null, STDIN_FILENO);
		close(null);
	}
	execvp(argv[0], argv);
	int why = errno;
	ssize_t ignored = write(report_fd, &why, sizeof why);
	(void)ignored;
	_exit(127);
}

pid_t wait_for(pid_t pid, int *status, int flags) {
	pid_t got;
	while ((got = waitpid(pid, status, flags)) < 0 && errno == EINTR) {
	}
	return got;
}

} // namespace

std::unique_ptr<Program> Program::start(const std::vector<std::string> &argv, int w,
                                        std::string_view command, const EventWaits &waits) {
	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str())); // execvp does not change them
	args.push_back(nullptr);
	// Set here, where the allocator may run; the child inherits them.
	setenv("QUIB_WINDOW", std::to_string(w).c_str(), 1);
	setenv("QUIB_COMMAND", std::string(command).c_str(), 1);
	// Closed by a successful exec; a failed one writes its errno first.
	int report[2];
	if (pipe2(report, O_CLOEXEC) < 0)
		throw Failure(LOCAL, std::string("pipe: ") + strerror(errno));
	pid_t pid = fork();
	if (pid < 0) {
		close(report[0]);
		close(report[1]);
		throw Failure(LOCAL, std::string("fork: ") + strerror(errno));
	}
	if (pid == 0)
		exec_child(args.data(), waits.original_mask(), real_stderr(), report[1]);
	// Also here, so that a signal to the group cannot come before the
	// child has made it.
	setpgid(pid, pid);
	close(report[1]);
	int why = 0;
	ssize_t k;
	while ((k = read(report[0], &why, sizeof why)) < 0 && errno == EINTR) {
	}
	close(report[0]);
	if (k == ssize_t(sizeof why)) {
		int status;
		wait_for(pid, &status, 0);
		say("quibctl serve: cannot run " + argv[0] + ": " + strerror(why)
		    + " (status 127)");
		return nullptr;
	}
	return std::unique_ptr<Program>(new Program(pid, argv[0], waits));
}

Program::~Program() {
	// On the way out of serve (a lost connection): a failed wait only
	// shortens the grace.
	try {
		if (!ended_)
			stop();
	} catch (const Failure &) {
		kill(-pid_, SIGKILL);
	}
}

bool Program::ended() {
	if (ended_)
		return true;
	int status;
	pid_t got = wait_for(pid_, &status, WNOHANG);
	if (got == 0)
		return false;
	ended_ = true;
	// One that is being stopped ends as it was told to.
	if (got == pid_ && !stopping_)
		report(status);
	return true;
}

void Program::stop() {
	if (ended())
		return;
	stopping_ = true;
	kill(-pid_, SIGTERM);
	timespec until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += STOP_GRACE_SECONDS;
	while (!ended()) {
		timespec now, left;
		clock_gettime(CLOCK_MONOTONIC, &now);
		left.tv_sec = until.tv_sec - now.tv_sec;
		left.tv_nsec = until.tv_nsec - now.tv_nsec;
		if (left.tv_nsec < 0) {
			left.tv_nsec += 1000000000L;
			left.tv_sec--;
		}
		if (left.tv_sec < 0) {
			say("quibctl serve: " + name_ + " did not end within "
			    + std::to_string(STOP_GRACE_SECONDS) + " s of SIGTERM; killed");
			kill(-pid_, SIGKILL);
			int status;
			wait_for(pid_, &status, 0);
			ended_ = true;
			return;
		}
		// SIGCHLD ends the wait early.
		waits_.wait(nullptr, 0, &left);
	}
}

void Program::report(int status) const {
	if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
		say("quibctl serve: " + name_ + " exited with status "
		    + std::to_string(WEXITSTATUS(status)));
	else if (WIFSIGNALED(status))
		say("quibctl serve: " + name_ + " was killed by signal "
		    + std::to_string(WTERMSIG(status)));
}

} // namespace quibctl
