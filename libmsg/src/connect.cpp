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
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "libmsg.h"

namespace {

constexpr int FIFOPATHMAX = 1024;                            // NUL included
constexpr size_t SUNPATHMAX = sizeof(sockaddr_un::sun_path); // 108, NUL included

char *myfifo; // the FIFO this process made, for fifo_cleanup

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

void refusefifo(const char *path) {
	fprintf(stderr, "%s is not a FIFO owned by this user; not writing to it\n", path);
	errno = EPERM;
}

// Opens the editor's FIFO for writing.  Anything but a FIFO of ours is
// refused before it is opened; the open itself does not block, so a FIFO
// left behind by an editor that has gone fails at once instead of waiting
// for a reader that never comes.  With saywhy, every failure has a line on
// standard error, the absent FIFO and a failed open included; without it
// (quibfifotalk) those two stay silent.
int openfifo(const char *path, bool nonblocking, bool saywhy) {
	struct stat before;
	if (stat(path, &before) < 0) {
		if (saywhy && errno == ENOENT)
			keeperrno([&] { fprintf(stderr, "no editor's FIFO at %s\n", path); });
		else if (saywhy)
			keeperrno([&] { perror(path); });
		return -1;
	}
	if (!ourfifo(before)) {
		refusefifo(path);
		return -1;
	}
	int fd = open(path, O_WRONLY | O_NONBLOCK);
	if (fd < 0) {
		if (errno == ENXIO)
			keeperrno([&] { fprintf(stderr, "no editor is listening on %s\n", path); });
		else if (saywhy)
			keeperrno([&] { perror(path); });
		return -1;
	}
	// The name may have been swapped between stat and open.
	struct stat after;
	if (fstat(fd, &after) < 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino
	    || !ourfifo(after)) {
		close(fd);
		refusefifo(path);
		return -1;
	}
	if (!nonblocking)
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
	int open() {
		fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
		if (fd < 0) {
			perror("socket");
			return -1;
		}
		std::string tmpl = tempbase() + "/quib-XXXXXX";
		std::string sockpath = tmpl + "/socket";
		if (sockpath.size() >= SUNPATHMAX) {
			fprintf(stderr, "socket path %s would be longer than %zu bytes\n",
			        sockpath.c_str(), SUNPATHMAX - 1);
			errno = ENAMETOOLONG;
			return -1;
		}
		if (mkdtemp(tmpl.data()) == nullptr) {
			perror(tmpl.c_str());
			return -1;
		}
		dir = tmpl;
		sockpath = dir + "/socket";
		if (lstat(dir.c_str(), &made) < 0) {
			perror(dir.c_str());
			return -1;
		}

		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		memcpy(addr.sun_path, sockpath.c_str(), sockpath.size() + 1);
		if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
			perror("bind");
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

// True when the process at the other end of fd runs as this user.
bool peerisus(int fd) {
	ucred cred{};
	socklen_t len = sizeof cred;
	return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

// Only a peer running as this user may drive our end of the connection.
bool fromthisuser(int fd) {
	ucred cred{};
	socklen_t len = sizeof cred;
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
		perror("SO_PEERCRED");
		return false;
	}
	if (cred.uid == geteuid())
		return true;
	fprintf(stderr, "refused a connection from user id %u (process %d)\n", unsigned(cred.uid),
	        int(cred.pid));
	return false;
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

// Waits at most CONNECT_TIMEOUT seconds for the editor to connect.  Peers
// of another user are closed and the wait goes on, so that one of them
// cannot shut the editor out.  A private directory that has been swapped
// ends the wait at once: the editor would be connecting to someone else.
// The accepted descriptor, or -1.
int acceptpeer(Listener &listener) {
	int lfd = listener.fd;
	timespec deadline;
	clock_gettime(CLOCK_MONOTONIC, &deadline);
	deadline.tv_sec += CONNECT_TIMEOUT;
	for (;;) {
		int left = msuntil(deadline);
		if (left == 0) {
			fprintf(stderr, "no connection from the editor within %d seconds\n",
			        int(CONNECT_TIMEOUT));
			errno = ETIMEDOUT;
			return -1;
		}
		if (!listener.intact()) {
			fprintf(stderr,
			        "%s was changed by someone else; not waiting for the editor\n",
			        listener.dir.c_str());
			listener.forsake();
			errno = EPERM;
			return -1;
		}
		pollfd p{lfd, POLLIN, 0};
		int k = poll(&p, 1, left < CHECK_MS ? left : CHECK_MS);
		if (k < 0 && errno != EINTR) {
			perror("poll");
			return -1;
		}
		if (k <= 0)
			continue;
		sockaddr_un addr{};
		socklen_t addrlen = sizeof addr;
		int c = accept(lfd, reinterpret_cast<sockaddr *>(&addr), &addrlen);
		if (c < 0) {
			if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
				continue;
			perror("accept");
			return -1;
		}
		if (fromthisuser(c))
			return c;
		close(c);
	}
}

} // namespace

// Private to this module; not exported from the shared library.
int findname(char *buf) {
	if (const char *fifo = getenv("QUIBFIFO")) {
		if (strlen(fifo) >= size_t(FIFOPATHMAX)) {
			fprintf(stderr, "$QUIBFIFO is longer than %d characters\n",
			        FIFOPATHMAX - 1);
			return -1;
		}
		strcpy(buf, fifo);
		return 0;
	}
	errno = 0;
	const passwd *pw = getpwuid(getuid());
	if (pw == nullptr) {
		perror("getpwuid or getuid");
		return -1;
	}
	const char *display = getenv("DISPLAY");
	if (display == nullptr) {
		fputs("$DISPLAY not set", stderr);
		return -1;
	}
	const char *dir = getenv("TMPDIR");
	if (dir == nullptr)
		dir = "/tmp";
	int len = snprintf(buf, FIFOPATHMAX, "%s/quib%s%s", dir, pw->pw_name, display);
	if (len < 0 || len >= FIFOPATHMAX) {
		fprintf(stderr,
		        "FIFO path from $TMPDIR and $DISPLAY is longer than %d characters\n",
		        FIFOPATHMAX - 1);
		return -1;
	}
	return 0;
}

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
	if (!peerisus(fd)) {
		close(fd);
		errno = EPERM;
		return -1;
	}
	// The caller gets a blocking descriptor, as before.
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	return fd;
}

int quibfifotalk(void) {
	char path[FIFOPATHMAX];
	if (findname(path) < 0)
		return -1;
	return openfifo(path, false, false);
}

int client_connect(void) {
	Listener listener;
	if (listener.open() < 0)
		return -1;

	char fifopath[FIFOPATHMAX];
	if (findname(fifopath) < 0)
		return -1;
	// Non-blocking for the write too: a name is far below the pipe's atomic
	// size, so it goes in whole or not at all, and an editor that has stopped
	// reading cannot make us wait.
	int fifo = openfifo(fifopath, true, true);
	if (fifo < 0)
		return -1;
	ssize_t k = writename(fifo, listener.path);
	keeperrno([&] { close(fifo); });
	if (k != ssize_t(listener.path.size())) {
		perror("write to quib");
		return -1;
	}
	return acceptpeer(listener);
}
