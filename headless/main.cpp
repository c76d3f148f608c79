// quib-headless: a small editor without a screen, for scripts and tests.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "editor.h"
#include "server.h"

namespace {

const char usage[] = "usage: quib-headless [--trace] [--max-output MIB] [FILE...]\n"
		     "\n"
		     "A headless editor: it holds windows of text and serves the clients\n"
		     "that connect through its FIFO, as the editor would.\n"
		     "\n"
		     "  FILE...    open one window per FILE (an unreadable FILE gives an\n"
		     "             empty window of that name)\n"
		     "  --trace    print every message received (N<) and sent (N>) on\n"
		     "             standard output, N being the client's number\n"
		     "  --max-output MIB\n"
		     "             input and output that may wait for all clients together\n"
		     "             (default 512); past it the clients whose output or input\n"
		     "             has not moved for the longest time are disconnected\n"
		     "  --help     print this text\n"
		     "\n"
		     "The FIFO is $QUIBFIFO if set, else $TMPDIR/quib<login><$DISPLAY>\n"
		     "($TMPDIR defaults to /tmp); with neither set, it is made in a new\n"
		     "private directory $TMPDIR/quib-headless.XXXXXX, removed at the end.\n"
		     "Once clients can connect, the first line on standard output is\n"
		     "QUIBFIFO=<path>: export it for the clients.  SIGINT or SIGTERM removes\n"
		     "the FIFO and ends the program with status 0; a FIFO path already taken\n"
		     "ends it with status 1.\n"
		     "\n"
		     "Positions count characters of the Basic Multilingual Plane; other\n"
		     "characters, NUL and bytes that are not valid UTF-8 are kept as U+FFFD.\n"
		     "A window holds at most 64 Mi characters.  A client that does not read\n"
		     "is disconnected when a message is due while more than 192 MiB of its\n"
		     "output is waiting.  A goto's search runs in slices of about a\n"
		     "millisecond between other clients' requests.  Built-in commands: Del,\n"
		     "Put, Get.  "
		     "Addresses for goto: :N, #N, /regex/, literal text, name:N,\n"
		     "name:#N, name:/regex/.\n";

constexpr size_t MAX_OUTPUT_MIB = size_t(1) << 20;

// A whole number of MiB from 1 to MAX_OUTPUT_MIB, in bytes.
bool parse_mib(const char *s, size_t &bytes) {
	char *end;
	errno = 0;
	unsigned long long n = strtoull(s, &end, 10);
	if (errno || end == s || *end || *s == '-' || n == 0 || n > MAX_OUTPUT_MIB)
		return false;
	bytes = size_t(n) << 20;
	return true;
}

// A directory of our own for the FIFO, removed when it goes.
struct PrivateDir {
	std::string path;
	~PrivateDir() {
		if (!path.empty())
			rmdir(path.c_str());
	}
};

// With neither QUIBFIFO nor DISPLAY set, no FIFO name is agreed on, so the
// FIFO goes into a new directory (mode 0700) under $TMPDIR and QUIBFIFO
// names it; clients learn the path from the line announced on stdout.
bool choose_private_fifo(PrivateDir &dir) {
	if (getenv("QUIBFIFO") || getenv("DISPLAY"))
		return true;
	const char *tmp = getenv("TMPDIR");
	std::string base = tmp && *tmp ? tmp : "/tmp";
	// The announced path must work from any working directory.
	if (base[0] != '/') {
		char cwd[4096];
		if (!getcwd(cwd, sizeof cwd)) {
			perror("quib-headless: getcwd");
			return false;
		}
		base = std::string(cwd) + "/" + base;
	}
	std::string name = base + "/quib-headless.XXXXXX";
	if (!mkdtemp(name.data())) {
		fprintf(stderr, "quib-headless: cannot make a directory for the FIFO in %s: %s\n",
		        base.c_str(), strerror(errno));
		return false;
	}
	dir.path = name;
	setenv("QUIBFIFO", (name + "/fifo").c_str(), 1);
	return true;
}

int stop_pipe[2] = {-1, -1};

void on_stop(int) {
	int saved = errno;
	char b = 0;
	ssize_t ignored = write(stop_pipe[1], &b, 1);
	(void)ignored;
	errno = saved;
}

bool install_signals() {
	if (pipe(stop_pipe) != 0)
		return false;
	for (int fd : stop_pipe) {
		fcntl(fd, F_SETFL, O_NONBLOCK);
		fcntl(fd, F_SETFD, FD_CLOEXEC);
	}
	struct sigaction sa {};
	sa.sa_handler = on_stop;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	// A client that goes away while we write to it is an error on that
	// client, not the end of the editor.
	signal(SIGPIPE, SIG_IGN);
	return true;
}

} // namespace

int main(int argc, char **argv) {
	bool trace = false;
	size_t max_output = headless::OUTPUT_TOTAL;
	std::vector<std::string> files;
	bool options = true;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (options && a == "--") {
			options = false;
		} else if (options && (a == "--help" || a == "-h")) {
			fputs(usage, stdout);
			return 0;
		} else if (options && a == "--trace") {
			trace = true;
		} else if (options && a == "--max-output") {
			if (i + 1 == argc || !parse_mib(argv[i + 1], max_output)) {
				fprintf(stderr,
				        "quib-headless: --max-output wants a number of MiB from 1 "
				        "to %zu\n",
				        MAX_OUTPUT_MIB);
				return 2;
			}
			i++;
		} else if (options && a.size() > 1 && a[0] == '-') {
			fprintf(stderr, "quib-headless: unknown option %s\n%s", a.c_str(), usage);
			return 2;
		} else {
			files.push_back(a);
		}
	}

	headless::Editor editor(trace, max_output);
	for (auto &f : files) {
		std::string why;
		if (!editor.open(f, false, why)) {
			fprintf(stderr, "quib-headless: %s\n", why.c_str());
			return 1;
		}
	}
	if (!install_signals()) {
		perror("quib-headless: pipe");
		return 1;
	}
	PrivateDir fifo_dir;
	if (!choose_private_fifo(fifo_dir))
		return 1;
	int fifo = quibfifolisten();
	if (fifo < 0)
		return 1;
	fcntl(fifo, F_SETFD, FD_CLOEXEC);
	const char *path = getenv("QUIBFIFO");
	// The path is announced on one line, which a newline would break.
	if (path && strchr(path, '\n')) {
		fifo_cleanup();
		fputs("quib-headless: the FIFO path holds a newline; set QUIBFIFO to a path "
		      "without one\n",
		      stderr);
		return 1;
	}
	printf("QUIBFIFO=%s\n", path ? path : "");
	fflush(stdout);

	headless::serve(editor, fifo, stop_pipe[0]);

	fifo_cleanup();
	return 0;
}
