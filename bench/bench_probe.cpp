// One measurement of one path, for the table that bench/table.py prints.
// Each command does its work a given number of times and prints a single
// number on standard output; the driver runs the commands interleaved, in
// rounds, and takes the ratios.
//
//     bench_probe pingpong N              us per 25-byte round trip, two processes
//     bench_probe push N                  25-byte messages a second, each written on its own
//     bench_probe push-batched N          the same messages back to back in 64 KiB writes,
//                                         read 64 KiB at a time and cut: the event floor
//     bench_probe rpc-event N             rpc_event a second on that batched stream
//     bench_probe serve-events N          the batched stream to one client met through
//                                         QUIBFIFO, as the editor would; prints "ready" first
//     bench_probe copy-floor IN OUT BYTES reads IN, writes BYTES to OUT in 128 KiB writes
//     bench_probe feed FD BYTES           on socket FD, answers each byte read with BYTES
//                                         bytes, until end of file (for Python's floors)
//     bench_probe stream BYTES K          MB/s of BYTES-byte replies to small requests
//     bench_probe connect-floor K         us per Unix-socket connect, accept and close
//     bench_probe getname W N             us per rpc_getname
//     bench_probe read W CHARS BYTES K    MB/s of rpc_read of a whole window (median of K)
//     bench_probe replace W P N           us per rpc_replace of the character at P
//     bench_probe produce W N DEPTH ID    replaces W's start N times, DEPTH requests in flight
//     bench_probe connect K               us per client_connect and rpc_freehandle
//     bench_probe corpus FILE MB          writes MB megabytes of realistic text
//     bench_probe quotes FILE MB          writes MB megabytes of 1,023-quote lines
//
// The editor's commands find it through QUIBFIFO, as every client does.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "libmsg.h"
#include "reader.h"
#include "text_corpus.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
	return std::chrono::duration<double>(Clock::now() - t).count();
}

[[noreturn]] void die(const std::string &why) { throw std::runtime_error(why); }

void check(const char *err, const char *what) {
	if (err)
		die(std::string(what) + ": " + err);
}

void write_all(int fd, const char *p, size_t n) {
	while (n > 0) {
		ssize_t k = write(fd, p, n);
		if (k < 0 && errno == EINTR)
			continue;
		if (k <= 0)
			die("write failed");
		p += k;
		n -= size_t(k);
	}
}

bool read_all(int fd, char *p, size_t n) {
	while (n > 0) {
		ssize_t k = read(fd, p, n);
		if (k < 0 && errno == EINTR)
			continue;
		if (k <= 0)
			return false;
		p += k;
		n -= size_t(k);
	}
	return true;
}

// A child process running `body` on its end of a socketpair; waited for
// when the parent's end has been closed.
class Peer {
public:
	template <class Body>
	explicit Peer(Body body) {
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
			die("socketpair failed");
		pid_ = fork();
		if (pid_ == 0) {
			close(sv[0]);
			body(sv[1]);
			_exit(0);
		}
		close(sv[1]);
		fd_ = sv[0];
	}
	~Peer() {
		close(fd_);
		waitpid(pid_, nullptr, 0);
	}
	int fd() const { return fd_; }

private:
	int fd_ = -1;
	pid_t pid_ = -1;
};

constexpr size_t kMsg = 25; // a message with a two-byte text

std::vector<char> message(Mtype t, int m) {
	std::vector<char> out(kMsg);
	Msg msg{};
	msg_fill(&msg, t, 1, range(0, 0), 0, "ab");
	msg.m = m;
	msg_flatten(&msg, reinterpret_cast<unsigned char *>(out.data()));
	return out;
}

double pingpong(long n) {
	Peer peer([](int fd) {
		char b[kMsg];
		while (read_all(fd, b, kMsg))
			write_all(fd, b, kMsg);
	});
	std::vector<char> m = message(WMgetname, 0);
	char b[kMsg];
	for (long i = 0; i < n / 10; i++) { // a warm-up, not counted
		write_all(peer.fd(), m.data(), kMsg);
		if (!read_all(peer.fd(), b, kMsg))
			die("peer gone");
	}
	auto t = Clock::now();
	for (long i = 0; i < n; i++) {
		write_all(peer.fd(), m.data(), kMsg);
		if (!read_all(peer.fd(), b, kMsg))
			die("peer gone");
	}
	return seconds_since(t) / double(n) * 1e6;
}

// The events a client is sent, as bytes: every message the same 25 bytes.
// Written one message per write, as an editor that sends every event at
// once would; or back to back in writes of 64 KiB, the fewest system calls
// a stream of events can take.
void write_events(int fd, long n, bool batched) {
	const std::vector<char> one = message(WEreplace, 0);
	const long per = batched ? long((1 << 16) / kMsg) : 1;
	std::vector<char> block;
	for (long i = 0; i < per; i++)
		block.insert(block.end(), one.begin(), one.end());
	for (long left = n; left > 0;) {
		const long k = std::min(left, per);
		write_all(fd, block.data(), size_t(k) * kMsg);
		left -= k;
	}
}

// The reader takes what is there with each read of up to 64 KiB and cuts
// it into messages by their length fields, as a client must: nothing less
// can count the messages of a stream.
double push(long n, bool batched) {
	Peer peer([n, batched](int fd) { write_events(fd, n, batched); });
	std::vector<char> buf(1 << 16);
	size_t have = 0;
	long got = 0;
	auto t = Clock::now();
	while (got < n) {
		ssize_t k = read(peer.fd(), buf.data() + have, buf.size() - have);
		if (k <= 0)
			die("pusher gone");
		have += size_t(k);
		size_t at = 0;
		while (have - at >= HSIZE) {
			uint32_t len =
				msg_bufsize(reinterpret_cast<unsigned char *>(buf.data() + at));
			if (have - at < len)
				break;
			at += len;
			got++;
		}
		memmove(buf.data(), buf.data() + at, have - at);
		have -= at;
	}
	return double(n) / seconds_since(t);
}

// The library's own event loop on the batched stream: rpc_event with its
// handle's buffer, the text copied out of each event and released.
double rpc_events(long n) {
	Peer peer([n](int fd) { write_events(fd, n, true); });
	Handle *h = rpc_init(dup(peer.fd()));
	auto t = Clock::now();
	for (long i = 0; i < n; i++) {
		Msg m;
		if (rpc_event(h, &m) != 0)
			die("the stream ended early");
		free(m.s);
	}
	double rate = double(n) / seconds_since(t);
	rpc_freehandle(h);
	return rate;
}

// The editor's end of the rendezvous for one client, then the batched
// stream: so a Python event() loop can be timed on the same stream as the
// floor.  Waits for the client to hang up before it ends.
double serve_events(long n) {
	int fifo = quibfifolisten();
	if (fifo < 0)
		die("cannot make the FIFO");
	std::printf("ready\n");
	std::fflush(stdout);
	pollfd ready{fifo, POLLIN, 0};
	char name[256];
	ssize_t k = poll(&ready, 1, 30000) == 1 ? read(fifo, name, sizeof name) : -1;
	fifo_cleanup();
	if (k <= 0)
		die("no client came");
	int fd = quib_connect(name, int(k));
	if (fd < 0)
		die("cannot connect to the client");
	write_events(fd, n, true);
	char c;
	while (read(fd, &c, 1) > 0) {
	}
	close(fd);
	return 0;
}

// The least a program that turns a file into BYTES of output can do: read
// the file and write that many bytes, in 128 KiB blocks, with no work on
// them.  Each block read goes out in its share of the output.
double copy_floor(const char *in_path, const char *out_path, size_t out_bytes) {
	const int in = open(in_path, O_RDONLY | O_CLOEXEC);
	const int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	struct stat st;
	if (in < 0 || out < 0 || fstat(in, &st) != 0 || st.st_size == 0)
		die("cannot open the files of the copy");
	const double per_byte = double(out_bytes) / double(st.st_size);
	constexpr size_t kBlock = 128 * 1024;
	// Twice the block, so a share of up to twice the input fits.
	std::vector<char> buf(2 * kBlock);
	size_t read_in = 0, written = 0;
	ssize_t k;
	while ((k = read(in, buf.data(), kBlock)) > 0) {
		read_in += size_t(k);
		size_t due = std::min(out_bytes, size_t(double(read_in) * per_byte));
		while (written < due) {
			size_t piece = std::min(due - written, buf.size());
			write_all(out, buf.data(), piece);
			written += piece;
		}
	}
	if (k < 0 || written != out_bytes || close(out) != 0)
		die("copy failed");
	close(in);
	return 0;
}

double stream(size_t bytes, int k) {
	const size_t reply = HEADERSIZE + bytes + 1;
	Peer peer([reply](int fd) {
		std::vector<char> out(reply, 'a');
		char req[HEADERSIZE + 1];
		while (read_all(fd, req, sizeof req))
			write_all(fd, out.data(), out.size());
	});
	std::vector<char> in(reply);
	std::vector<char> req(HEADERSIZE + 1, 0);
	std::vector<double> rates;
	for (int i = 0; i <= k; i++) { // the first is a warm-up
		auto t = Clock::now();
		write_all(peer.fd(), req.data(), req.size());
		if (!read_all(peer.fd(), in.data(), reply))
			die("peer gone");
		if (i > 0)
			rates.push_back(double(bytes) / seconds_since(t) / 1e6);
	}
	std::sort(rates.begin(), rates.end());
	return rates[rates.size() / 2];
}

// The other end of a Python floor: the socket is the caller's, inherited.
double feed(int fd, size_t bytes) {
	std::vector<char> out(bytes, 'a');
	char c;
	while (read(fd, &c, 1) == 1)
		write_all(fd, out.data(), out.size());
	return 0;
}

double connect_floor(long k) {
	std::string dir = (std::filesystem::temp_directory_path() / "bench-probe-XXXXXX").string();
	if (!mkdtemp(dir.data()))
		die("mkdtemp failed");
	std::string path = dir + "/s";
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
	int ls = socket(AF_UNIX, SOCK_STREAM, 0);
	if (bind(ls, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(ls, 16) != 0)
		die("listen failed");
	pid_t pid = fork();
	if (pid == 0) {
		for (long i = 0; i < k; i++) {
			int c = accept(ls, nullptr, nullptr);
			if (c >= 0)
				close(c);
		}
		_exit(0);
	}
	close(ls);
	auto t = Clock::now();
	for (long i = 0; i < k; i++) {
		int s = socket(AF_UNIX, SOCK_STREAM, 0);
		if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
			die("connect failed");
		close(s);
	}
	double us = seconds_since(t) / double(k) * 1e6;
	waitpid(pid, nullptr, 0);
	unlink(path.c_str());
	rmdir(dir.c_str());
	return us;
}

Handle *connect_editor() {
	int fd = client_connect();
	if (fd < 0)
		die("client_connect failed");
	return rpc_init(fd);
}

double getname(int w, long n) {
	Handle *h = connect_editor();
	auto t = Clock::now();
	for (long i = -n / 10; i < n; i++) { // the first tenth is a warm-up
		if (i == 0)
			t = Clock::now();
		char *s;
		check(rpc_getname(h, w, &s), "getname");
		free(s);
	}
	double us = seconds_since(t) / double(n) * 1e6;
	rpc_freehandle(h);
	return us;
}

// The caller's buffer is made once, as a program reading again and again
// would; the first read checks the length.
double read_window(int w, uint32_t chars, size_t bytes, int k) {
	Handle *h = connect_editor();
	std::vector<char> buf(size_t(UTFmax) * chars + 1);
	std::vector<double> rates;
	for (int i = 0; i <= k; i++) {
		auto t = Clock::now();
		check(rpc_read(h, w, range(0, chars), buf.data()), "read");
		double s = seconds_since(t);
		if (i == 0 && (buf[bytes] != 0 || memchr(buf.data(), 0, bytes) != nullptr))
			die("read gave a text of another length");
		if (i > 0)
			rates.push_back(double(bytes) / s / 1e6);
	}
	rpc_freehandle(h);
	std::sort(rates.begin(), rates.end());
	return rates[rates.size() / 2];
}

double replace_at(int w, uint32_t p, long n) {
	Handle *h = connect_editor();
	auto t = Clock::now();
	for (long i = -n / 10; i < n; i++) { // the first tenth is a warm-up
		if (i == 0)
			t = Clock::now();
		check(rpc_replace(h, w, range(p, p + 1), i % 2 ? "a" : "b"), "replace");
	}
	double us = seconds_since(t) / double(n) * 1e6;
	rpc_freehandle(h);
	return us;
}

// Inserts "ID:seq;" at the window's start N times.  With a depth of 1 each
// request waits for its reply (rpc_replace); deeper, the requests go out on
// the raw socket with up to DEPTH unanswered, and the replies are counted.
double produce(int w, long n, int depth, int id) {
	auto text = [id](long i) { return std::to_string(id) + ":" + std::to_string(i) + ";"; };
	int fd = client_connect();
	if (fd < 0)
		die("client_connect failed");
	auto t = Clock::now();
	if (depth <= 1) {
		Handle *h = rpc_init(fd);
		for (long i = 0; i < n; i++)
			check(rpc_replace(h, w, range(0, 0), text(i).data()), "replace");
		rpc_freehandle(h);
		return double(n) / seconds_since(t);
	}
	std::vector<char> out;
	MsgReader in;
	long sent = 0, answered = 0;
	while (answered < n) {
		out.clear();
		while (sent < n && sent - answered < depth) {
			std::string s = text(sent);
			Msg m{};
			msg_fill(&m, WMreplace, w, range(0, 0), 0, s.data());
			m.m = int(sent);
			size_t at = out.size();
			out.resize(at + size_t(msg_size(&m)));
			msg_flatten(&m, reinterpret_cast<unsigned char *>(out.data() + at));
			sent++;
		}
		if (!out.empty())
			write_all(fd, out.data(), out.size());
		size_t room;
		char *p = in.room(1 << 16, &room);
		ssize_t k = read(fd, p, room);
		if (k <= 0)
			die("editor gone");
		in.commit(size_t(k));
		Msg m;
		int got;
		while ((got = in.next(&m)) == 1) {
			if (m.t == WRerror)
				die("replace refused");
			answered++;
		}
		if (got < 0)
			die("a malformed reply");
	}
	close(fd);
	return double(n) / seconds_since(t);
}

double connect_close(long k) {
	auto t = Clock::now();
	for (long i = 0; i < k; i++)
		rpc_freehandle(connect_editor());
	return seconds_since(t) / double(k) * 1e6;
}

void write_file(const char *path, const std::string &s) {
	FILE *f = fopen(path, "wb");
	if (!f || fwrite(s.data(), 1, s.size(), f) != s.size() || fclose(f) != 0)
		die(std::string("cannot write ") + path);
}

std::string quote_lines(size_t size) {
	std::string line(1023, '"');
	line += '\n';
	std::string s;
	s.reserve(size + line.size());
	while (s.size() < size)
		s += line;
	return s;
}

long arg(char **argv, int i) { return std::atol(argv[i]); }

double run(int argc, char **argv) {
	const std::string cmd = argc > 1 ? argv[1] : "";
	auto need = [&](int n) {
		if (argc != n + 2)
			die("usage: see the head of bench_probe.cpp");
	};
	if (cmd == "pingpong") {
		need(1);
		return pingpong(arg(argv, 2));
	}
	if (cmd == "push" || cmd == "push-batched") {
		need(1);
		return push(arg(argv, 2), cmd == "push-batched");
	}
	if (cmd == "rpc-event") {
		need(1);
		return rpc_events(arg(argv, 2));
	}
	if (cmd == "serve-events") {
		need(1);
		return serve_events(arg(argv, 2));
	}
	if (cmd == "copy-floor") {
		need(3);
		return copy_floor(argv[2], argv[3], size_t(arg(argv, 4)));
	}
	if (cmd == "stream") {
		need(2);
		return stream(size_t(arg(argv, 2)), int(arg(argv, 3)));
	}
	if (cmd == "feed") {
		need(2);
		return feed(int(arg(argv, 2)), size_t(arg(argv, 3)));
	}
	if (cmd == "connect-floor") {
		need(1);
		return connect_floor(arg(argv, 2));
	}
	if (cmd == "getname") {
		need(2);
		return getname(int(arg(argv, 2)), arg(argv, 3));
	}
	if (cmd == "read") {
		need(4);
		return read_window(int(arg(argv, 2)), uint32_t(arg(argv, 3)), size_t(arg(argv, 4)),
		                   int(arg(argv, 5)));
	}
	if (cmd == "replace") {
		need(3);
		return replace_at(int(arg(argv, 2)), uint32_t(arg(argv, 3)), arg(argv, 4));
	}
	if (cmd == "produce") {
		need(4);
		return produce(int(arg(argv, 2)), arg(argv, 3), int(arg(argv, 4)),
		               int(arg(argv, 5)));
	}
	if (cmd == "connect") {
		need(1);
		return connect_close(arg(argv, 2));
	}
	if (cmd == "corpus") {
		need(2);
		write_file(argv[2], bench::TextCorpus(1).make(size_t(arg(argv, 3)) << 20));
		return 0;
	}
	if (cmd == "quotes") {
		need(2);
		write_file(argv[2], quote_lines(size_t(arg(argv, 3)) << 20));
		return 0;
	}
	die("usage: see the head of bench_probe.cpp");
}

} // namespace

int main(int argc, char **argv) try {
	std::printf("%.6g\n", run(argc, argv));
	return 0;
} catch (const std::exception &e) {
	std::fprintf(stderr, "bench_probe: %s\n", e.what());
	return 1;
}
