// One measurement of one path, for the table that bench/table.py prints.
// Each command does its work a given number of times and prints a single
// number on standard output; the driver runs the commands interleaved, in
// rounds, and takes the ratios.
//
//     bench_probe pingpong N              us per 25-byte round trip, two processes
//     bench_probe push N                  25-byte messages a second, one process to another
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
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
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
	msg_fill(&msg, t, 1, range(0, 0), 0, const_cast<char *>("ab"));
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

// Each message goes out in a write of its own, as an editor that sends
// every event at once would; the reader takes what is there with each read
// and cuts it into messages by their length fields, as a client must.
double push(long n) {
	Peer peer([n](int fd) {
		std::vector<char> one = message(WEreplace, 0);
		for (long i = 0; i < n; i++)
			write_all(fd, one.data(), kMsg);
	});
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
		check(rpc_replace(h, w, range(p, p + 1), const_cast<char *>(i % 2 ? "a" : "b")),
		      "replace");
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
	if (cmd == "push") {
		need(1);
		return push(arg(argv, 2));
	}
	if (cmd == "stream") {
		need(2);
		return stream(size_t(arg(argv, 2)), int(arg(argv, 3)));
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
