// Both sides of the rendezvous.  The editor makes a FIFO and connects back to
// every socket name that a client writes into it; a client listens on a
// socket in a private directory, writes the socket's path into the FIFO and
// accepts the editor's connection.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "decimal.h"
#include "libmsg.h"

namespace {

constexpr int FIFOPATHMAX = 1024;                            // NUL included
constexpr size_t SUNPATHMAX = sizeof(sockaddr_un::sun_path); // 108, NUL included

char *myfifo; // the FIFO this process made, for fifo_cleanup

// Why a rendezvous failed: its kind and the words of the line that went to
// standard error (without the newline).
struct Failure {
	ConnectFailure kind = CONNECT_OK;
	std::string words;
};

// The calling thread's last rendezvous, for client_connect_failure and
// client_connect_reason: threads may connect at once.
thread_local Failure lastrendezvous;

// Records why, if anyone asks (why may be null).
void record(Failure *why, ConnectFailure kind, std::string words) {
	if (why) {
		why->kind = kind;
		why->words = std::move(words);
	}
}

// A line of our own on standard error, the same words recorded.
void sayline(Failure *why, ConnectFailure kind, const std::string &words) {
	int e = errno;
	fprintf(stderr, "%s\n", words.c_str());
	record(why, kind, words);
	errno = e;
}

// perror(what), the same words recorded as a failed system call.
void sayerror(Failure *why, const std::string &what) {
	int e = errno;
	perror(what.c_str());
	record(why, CONNECT_ESYSTEM, what + ": " + strerror(e));
	errno = e;
}

// Runs fn with errno as it was on entry, for clean-up after a failure whose
// errno the caller will still look at.
template <class F>
void keeperrno(F fn) {
	int e = errno;
	fn();
	errno = e;
}

// A FIFO we may write a socket name into: only one the same user owns, since
// it may sit in a directory that everyone can write to.
bool ourfifo(const struct stat &st) { return S_ISFIFO(st.st_mode) && st.st_uid == geteuid(); }

void refusefifo(const char *path, Failure *why) {
	sayline(why, CONNECT_ENOTOURS,
	        std::string(path) + " is not a FIFO owned by this user; not writing to it");
	errno = EPERM;
}

// Who opens the FIFO: quibfifotalk hands a blocking descriptor on and
// keeps quiet about an absent FIFO and a failed open; the rendezvous keeps
// the descriptor non-blocking for its write and says why for every failure.
enum class FifoFor { talk, rendezvous };

// Opens the editor's FIFO for writing.  Anything but a FIFO of ours is
// refused before it is opened; the open itself does not block, so a FIFO
// left behind by an editor that has gone fails at once instead of waiting
// for a reader that never comes.
int openfifo(const char *path, FifoFor use, Failure *why) {
	const bool saywhy = use == FifoFor::rendezvous;
	struct stat before;
	if (stat(path, &before) < 0) {
		if (saywhy && errno == ENOENT)
			sayline(why, CONNECT_ENOFIFO, std::string("no editor's FIFO at ") + path);
		else if (saywhy)
			sayerror(why, path);
		return -1;
	}
	if (!ourfifo(before)) {
		refusefifo(path, why);
		return -1;
	}
	int fd = open(path, O_WRONLY | O_NONBLOCK);
	if (fd < 0) {
		if (errno == ENXIO)
			sayline(why, CONNECT_ENOEDITOR,
			        std::string("no editor is listening on ") + path);
		else if (saywhy)
			sayerror(why, path);
		return -1;
	}
	// The name may have been swapped between stat and open.
	struct stat after;
	if (fstat(fd, &after) < 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino
	    || !ourfifo(after)) {
		close(fd);
		refusefifo(path, why);
		return -1;
	}
	if (use == FifoFor::talk)
		fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	return fd;
}

// One write of the whole name.  SIGPIPE is held back meanwhile: an editor
// that exits between our open and this write costs us EPIPE, not the process.
ssize_t writename(int fd, const std::string &name) {
	sigset_t pipeset, old, pending;
	sigemptyset(&pipeset);
	sigaddset(&pipeset, SIGPIPE);
	pthread_sigmask(SIG_BLOCK, &pipeset, &old);
	sigpending(&pending);
	bool waspending = sigismember(&pending, SIGPIPE);
	ssize_t k = write(fd, name.data(), name.size());
	int e = errno;
	if (k < 0 && e == EPIPE && !waspending) {
		timespec zero{};
		sigtimedwait(&pipeset, nullptr, &zero);
	}
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	errno = e;
	return k;
}

// The client's listening end: a socket bound inside a directory that only
// this user can enter, so no other user can take the name first or connect
// to it.  The destructor leaves nothing behind in the file system, on the
// way through accept and on every failure alike.
struct Listener {
	int fd = -1;
	std::string dir;     // the private directory, once made
	std::string path;    // the socket inside it, once bound
	struct stat made {}; // the directory as made

	~Listener() {
		keeperrno([&] {
			if (fd >= 0)
				close(fd);
			if (!path.empty() && unlink(path.c_str()) < 0)
				perror(path.c_str());
			if (!dir.empty())
				rmdir(dir.c_str());
		});
	}

	// 0 with the socket bound and listening, or -1 with a message.
	int open(Failure *why) {
		fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
		if (fd < 0) {
			sayerror(why, "socket");
			return -1;
		}
		std::string tmpl = tempbase() + "/quib-XXXXXX";
		std::string sockpath = tmpl + "/socket";
		if (sockpath.size() >= SUNPATHMAX) {
			errno = ENAMETOOLONG;
			sayline(why, CONNECT_ESYSTEM,
			        "socket path " + sockpath + " would be longer than "
			                + libmsg::decimal(SUNPATHMAX - 1) + " bytes");
			return -1;
		}
		if (mkdtemp(tmpl.data()) == nullptr) {
			sayerror(why, tmpl);
			return -1;
		}
		dir = tmpl;
		sockpath = dir + "/socket";
		if (lstat(dir.c_str(), &made) < 0) {
			sayerror(why, dir);
			return -1;
		}

		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		memcpy(addr.sun_path, sockpath.c_str(), sockpath.size() + 1);
		if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
			sayerror(why, "bind");
			return -1;
		}
		path = sockpath;
		listen(fd, 1);
		return 0;
	}

	// True while the directory is still the one made, with its owner and
	// mode.  In a parent that everyone may write to without the sticky bit
	// another user can rename it away and put a socket of their own at our
	// path, for the editor to connect to instead of us.
	bool intact() const {
		struct stat now;
		return lstat(dir.c_str(), &now) == 0 && S_ISDIR(now.st_mode)
		       && now.st_dev == made.st_dev && now.st_ino == made.st_ino
		       && now.st_uid == geteuid() && (now.st_mode & 07777) == 0700;
	}

	// Gives up the names without touching what now stands at them: they
	// are someone else's.
	void forsake() {
		path.clear();
		dir.clear();
	}

private:
	// $TMPDIR, or /tmp, made absolute: the editor resolves the socket's
	// name from its own working directory, not ours.
	static std::string tempbase() {
		const char *base = getenv("TMPDIR");
		if (base == nullptr || *base == '\0')
			base = "/tmp";
		if (base[0] == '/')
			return base;
		char cwd[FIFOPATHMAX];
		if (getcwd(cwd, sizeof cwd) == nullptr)
			return base; // too long to be a socket path anyway
		return std::string(cwd) + "/" + base;
	}
};

// Who runs the process at the other end of a connection, as far as the
// kernel tells: the one check of both ends.
enum class Peer {
	us,      // this user
	other,   // another user: *cred says who
	unknown, // the kernel did not say (errno set)
};

Peer whoisat(int fd, ucred *cred) {
	socklen_t len = sizeof *cred;
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) < 0)
		return Peer::unknown;
	return cred->uid == geteuid() ? Peer::us : Peer::other;
}

// Only a peer running as this user may drive our end of the connection.
// A refused peer is no failure of the rendezvous: it goes on waiting.
bool fromthisuser(int fd) {
	ucred cred{};
	switch (whoisat(fd, &cred)) {
	case Peer::us: return true;
	case Peer::unknown: perror("SO_PEERCRED"); return false;
	case Peer::other: break;
	}
	fprintf(stderr, "refused a connection from user id %u (process %d)\n", unsigned(cred.uid),
	        int(cred.pid));
	return false;
}

// The FIFO's path: the caller's, or found as findname finds it.  0, or -1
// with why recorded.
int fifopath(const char *given, std::string *path, Failure *why);

} // namespace

namespace {

// findname, saying why it failed.
int findfifo(char *buf, Failure *why) {
	const std::string longest = libmsg::decimal(FIFOPATHMAX - 1);
	if (const char *fifo = getenv("QUIBFIFO")) {
		if (strlen(fifo) >= size_t(FIFOPATHMAX)) {
			sayline(why, CONNECT_ESYSTEM,
			        "$QUIBFIFO is longer than " + longest + " characters");
			return -1;
		}
		strcpy(buf, fifo);
		return 0;
	}
	errno = 0;
	const passwd *pw = getpwuid(getuid());
	if (pw == nullptr) {
		sayerror(why, "getpwuid or getuid");
		return -1;
	}
	const char *display = getenv("DISPLAY");
	if (display == nullptr) {
		// The one line without a newline: its bytes are fixed, and
		// callers and scripts match them as they are.
		fputs("$DISPLAY not set", stderr);
		record(why, CONNECT_ENODISPLAY, "$DISPLAY not set");
		return -1;
	}
	const char *dir = getenv("TMPDIR");
	if (dir == nullptr)
		dir = "/tmp";
	int len = snprintf(buf, FIFOPATHMAX, "%s/quib%s%s", dir, pw->pw_name, display);
	if (len < 0 || len >= FIFOPATHMAX) {
		sayline(why, CONNECT_ESYSTEM,
		        "FIFO path from $TMPDIR and $DISPLAY is longer than " + longest
		                + " characters");
		return -1;
	}
	return 0;
}

int fifopath(const char *given, std::string *path, Failure *why) {
	if (given) {
		*path = given;
		return 0;
	}
	char buf[FIFOPATHMAX];
	if (findfifo(buf, why) < 0)
		return -1;
	*path = buf;
	return 0;
}

} // namespace

// Private to this module; not exported from the shared library.
int findname(char *buf) { return findfifo(buf, nullptr); }

// Private to this module.  The entry stays allocated: the environment points
// at it from now on.
void addenv(const char *key, const char *val) {
	size_t n = strlen(key) + strlen(val) + 2;
	char *entry = static_cast<char *>(salloc(int(n)));
	snprintf(entry, n, "%s=%s", key, val);
	putenv(entry);
}

int quibfifolisten(void) {
	char path[FIFOPATHMAX];
	if (findname(path) < 0)
		return -1;
	if (mkfifo(path, 0600) < 0) {
		keeperrno([&] { fprintf(stderr, "try\n\trm %s\n", path); });
		perror(path);
		return -1;
	}
	// The read end first: a blocking open for writing before any reader
	// exists would wait.
	int rfd = open(path, O_RDONLY | O_NONBLOCK);
	if (rfd < 0) {
		perror(path);
		unlink(path);
		return -1;
	}
	// A write end held for the life of the process, so that readers never
	// see end of file when a client closes its end.  We hold a reader, so
	// this returns at once; O_NONBLOCK only makes sure it cannot wait.
	int wfd = open(path, O_WRONLY | O_NONBLOCK);
	if (wfd < 0) {
		perror(path);
		close(rfd);
		unlink(path);
		return -1;
	}
	addenv("QUIBFIFO", path);
	size_t n = strlen(path) + 1;
	free(myfifo);
	myfifo = static_cast<char *>(salloc(int(n)));
	memcpy(myfifo, path, n);
	return rfd;
}

void fifo_cleanup(void) {
	if (myfifo != nullptr && unlink(myfifo) < 0)
		perror(myfifo);
}

int quib_connect(const char *addrname, int n) {
	if (n <= 0 || size_t(n) >= SUNPATHMAX) {
		errno = n <= 0 ? ENOENT : ENAMETOOLONG;
		return -1;
	}
	// Connected without blocking: a client whose queue of connections is
	// full (it wrote its name more often than it accepts) would otherwise
	// hold the editor, and every other client, in connect for ever.  A
	// Unix-domain connect completes at once or fails at once.
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
	if (fd < 0)
		return -1;
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	memcpy(addr.sun_path, addrname, size_t(n));
	addr.sun_path[n] = '\0';
	if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
		keeperrno([&] { close(fd); });
		return -1;
	}
	// Whoever listens gets requests carried out with our rights, so only a
	// listener of our own user is spoken to.
	ucred cred{};
	if (whoisat(fd, &cred) != Peer::us) {
		close(fd);
		errno = EPERM;
		return -1;
	}
	// The caller gets a blocking descriptor.
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	return fd;
}

int quibfifotalk(void) {
	char path[FIFOPATHMAX];
	if (findname(path) < 0)
		return -1;
	return openfifo(path, FifoFor::talk, nullptr);
}

// --- the client's rendezvous, in two steps ---

struct PendingConnect {
	Listener listener;
	// What the wait is told; the FIFO is no longer needed after start.
	int timeout_ms = CONNECT_TIMEOUT * 1000;
	int (*interrupt)(void *ctx) = nullptr;
	void *ctx = nullptr;
	bool finished = false; // finish has given its final result
};

namespace {

// The rendezvous failed: its reason for the calling thread, -1.
int failed(const Failure &why) {
	lastrendezvous = why;
	return -1;
}

// True while the private directory is the one made.  One swapped ends the
// rendezvous at once: the editor would be connecting to someone else.
bool stillours(PendingConnect *p, Failure *why) {
	Listener &l = p->listener;
	if (l.intact())
		return true;
	sayline(why, CONNECT_ETAMPERED,
	        l.dir + " was changed by someone else; not waiting for the editor");
	l.forsake();
	errno = EPERM;
	return false;
}

std::string waited(int ms) {
	if (ms == 1000)
		return "1 second";
	return ms % 1000 == 0 ? libmsg::decimal(ms / 1000) + " seconds"
	                      : libmsg::decimal(ms) + " ms";
}

int msuntil(const timespec &deadline) {
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	long long ms = (deadline.tv_sec - now.tv_sec) * 1000LL
	               + (deadline.tv_nsec - now.tv_nsec) / 1000000;
	return ms < 0 ? 0 : int(ms);
}

// How often the private directory is looked at while the editor is awaited.
constexpr int CHECK_MS = 100;

// Waits for the editor to connect, at most the time-out, looking at the
// private directory meanwhile; finishes the rendezvous when it can.  Peers
// of another user are closed and the wait goes on, so that one of them
// cannot shut the editor out.  The accepted descriptor, or -1.
int awaiteditor(PendingConnect *p) {
	timespec deadline;
	clock_gettime(CLOCK_MONOTONIC, &deadline);
	deadline.tv_sec += p->timeout_ms / 1000;
	deadline.tv_nsec += long(p->timeout_ms % 1000) * 1000000L;
	if (deadline.tv_nsec >= 1000000000L) {
		deadline.tv_sec++;
		deadline.tv_nsec -= 1000000000L;
	}
	Failure why;
	for (;;) {
		int left = msuntil(deadline);
		if (left == 0) {
			errno = ETIMEDOUT;
			sayline(&why, CONNECT_ETIMEDOUT,
			        "no connection from the editor within " + waited(p->timeout_ms));
			return failed(why);
		}
		if (!stillours(p, &why))
			return failed(why);
		pollfd ready{p->listener.fd, POLLIN, 0};
		int k = poll(&ready, 1, left < CHECK_MS ? left : CHECK_MS);
		if (k < 0 && errno != EINTR) {
			sayerror(&why, "poll");
			return failed(why);
		}
		if (k < 0 && p->interrupt && p->interrupt(p->ctx)) {
			errno = EINTR;
			record(&why, CONNECT_EINTERRUPTED, "interrupted");
			return failed(why);
		}
		if (k <= 0)
			continue;
		int c = client_connect_finish(p);
		if (c != -2)
			return c;
	}
}

} // namespace

PendingConnect *client_connect_start(const ConnectOptions *opt, int *listenfd) {
	lastrendezvous = Failure{};
	Failure why;
	PendingConnect *p = new (std::nothrow) PendingConnect;
	if (p == nullptr)
		abort(); // as every allocation of the library
	if (opt) {
		if (opt->timeout_ms >= 0)
			p->timeout_ms = opt->timeout_ms;
		p->interrupt = opt->interrupt;
		p->ctx = opt->ctx;
	}
	Listener &l = p->listener;
	std::string path;
	int fifo = -1;
	if (l.open(&why) < 0 || fifopath(opt ? opt->fifo : nullptr, &path, &why) < 0
	    || (fifo = openfifo(path.c_str(), FifoFor::rendezvous, &why)) < 0) {
		keeperrno([&] { delete p; });
		failed(why);
		return nullptr;
	}
	// Non-blocking for the write too: a name is far below the pipe's atomic
	// size, so it goes in whole or not at all, and an editor that has stopped
	// reading cannot make us wait.
	ssize_t k = writename(fifo, l.path);
	keeperrno([&] { close(fifo); });
	if (k != ssize_t(l.path.size())) {
		sayerror(&why, "write to quib");
		keeperrno([&] { delete p; });
		failed(why);
		return nullptr;
	}
	*listenfd = l.fd;
	return p;
}

int client_connect_finish(PendingConnect *p) {
	Failure why;
	if (p->finished) {
		errno = EINVAL;
		record(&why, CONNECT_ESYSTEM, "the rendezvous has already finished");
		return failed(why);
	}
	if (!stillours(p, &why)) {
		p->finished = true;
		return failed(why);
	}
	sockaddr_un addr{};
	socklen_t addrlen = sizeof addr;
	int c = accept(p->listener.fd, reinterpret_cast<sockaddr *>(&addr), &addrlen);
	if (c < 0) {
		if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK
		    || errno == ECONNABORTED)
			return -2;
		sayerror(&why, "accept");
		p->finished = true;
		return failed(why);
	}
	if (!fromthisuser(c)) {
		close(c);
		return -2;
	}
	p->finished = true;
	lastrendezvous = Failure{};
	return c;
}

void client_connect_free(PendingConnect *p) { delete p; }

int client_connectwith(const ConnectOptions *opt) {
	int listenfd;
	PendingConnect *p = client_connect_start(opt, &listenfd);
	if (p == nullptr)
		return -1;
	int c = awaiteditor(p);
	keeperrno([&] { client_connect_free(p); });
	return c;
}

int client_connect(void) { return client_connectwith(nullptr); }

ConnectFailure client_connect_failure(void) { return lastrendezvous.kind; }

const char *client_connect_reason(void) { return lastrendezvous.words.c_str(); }
