// Load, churn and hostile peers against a real quib-headless, with the
// figures printed: what was tried, how much, and whether it held.  Not part
// of the test run (tests/stress/run.sh builds and runs it); it talks to
// local sockets only and every part is bounded in count and time.
//
//   robustness QUIB_HEADLESS [--quick | --memory]
//
// --quick divides the large counts by ten; --memory runs the memory total's
// trials alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <poll.h>
#include <random>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "editor.h"
#include "libmsg.h"
#include "messages.h"
#include "process.h"
#include "socket.h"
#include "tempdir.h"
#include "users.h"
#include "wire.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::Bytes;
using testing_support::EnvVar;
using testing_support::Message;
using testing_support::MsgStream;
using testing_support::Process;
using testing_support::send_all;
using testing_support::wire;

const char *program;
int failures = 0;

double since(Clock::time_point t0) {
	return std::chrono::duration<double>(Clock::now() - t0).count();
}

void report(bool held, const char *what, const std::string &figures) {
	printf("%-5s %-44s %s\n", held ? "held" : "FAIL", what, figures.c_str());
	fflush(stdout);
	failures += !held;
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
	char buf[512];
	va_list ap;
	va_start(ap, f);
	vsnprintf(buf, sizeof buf, f, ap);
	va_end(ap);
	return buf;
}

// A quib-headless of its own, in a private directory, its stderr in a file;
// QUIBFIFO and TMPDIR point the clients made meanwhile at it, and come back
// as they were when it goes.
struct Editor : testing_support::Editor {
	explicit Editor(std::vector<std::string> args = {})
	    : testing_support::Editor({.program = program,
	                               .args = std::move(args),
	                               .prefix = "quib-stress",
	                               .stderr_to_file = true}) {
		// Another user must reach the sockets planted in it.
		chmod(dir.c_str(), 0755);
		fs::create_directory(dir + "/tmp");
		quibfifo.emplace("QUIBFIFO", fifo);
		tmpdir.emplace("TMPDIR", dir + "/tmp");
	}
	size_t tmp_entries() {
		fs::directory_iterator it(dir + "/tmp");
		return size_t(std::distance(begin(it), end(it)));
	}

	// Sets the process's peak RSS to what it holds now; that figure in KiB.
	long reset_peak() {
		FILE *f = fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w");
		if (f) {
			fputs("5", f);
			fclose(f);
		}
		return status_kb("VmRSS");
	}

private:
	std::optional<EnvVar> quibfifo, tmpdir; // gone before the editor
};

// The first reply on fd within ms: its text, or "(none)".
std::string first_reply(int fd, int ms) {
	std::vector<Message> got = MsgStream(fd).collect(1, ms);
	if (got.empty())
		return "(none)";
	return (got[0].t == WRerror ? "error: " : "") + got[0].s;
}

Handle *connect() {
	int fd = client_connect();
	if (fd < 0) {
		fprintf(stdout, "cannot connect to the editor\n");
		exit(1);
	}
	return rpc_init(fd);
}

int window(Handle *h, const std::string &name, const std::string &text) {
	int w = -1;
	if (rpc_new(h, const_cast<char *>(name.c_str()), &w, 0) == nullptr && !text.empty())
		rpc_replace(h, w, range(0, 0), const_cast<char *>(text.c_str()));
	return w;
}

// Seconds of the slowest of n list requests of h made meanwhile.
double worst_list(Handle *h, int n, int pause_ms) {
	double worst = 0;
	for (int i = 0; i < n; i++) {
		auto t0 = Clock::now();
		char *list = nullptr;
		if (rpc_list(h, &list) != nullptr)
			return 1e9;
		free(list);
		worst = std::max(worst, since(t0));
		usleep(pause_ms * 1000);
	}
	return worst;
}

// --- load and churn ---

void many_clients_at_once() {
	Editor ed;
	constexpr int CLIENTS = 64, ROUNDS = 200;
	std::atomic<int> bad{0}, done{0};
	std::vector<std::thread> threads;
	auto t0 = Clock::now();
	for (int c = 0; c < CLIENTS; c++)
		threads.emplace_back([&, c] {
			Handle *h = connect();
			if (!h) {
				bad++;
				return;
			}
			int w = window(h, "c" + std::to_string(c), "");
			for (int i = 0; i < ROUNDS; i++) {
				std::string text = std::to_string(c) + ":" + std::to_string(i);
				char buf[64];
				if (rpc_replace(h, w, range(0, 0), text.data()) != nullptr
				    || rpc_read(h, w, range(0, uint32_t(text.size())), buf)
				               != nullptr
				    || text != buf)
					bad++;
				else
					done++;
			}
			rpc_freehandle(h);
		});
	for (auto &t : threads)
		t.join();
	report(bad == 0 && ed.running(), "64 clients at once",
	       fmt("%d clients x %d replace+read, %d right, %d wrong, %.1f s", CLIENTS, ROUNDS,
	           done.load(), bad.load(), since(t0)));
}

void churn(int cycles) {
	Editor ed;
	Handle *first = connect();
	rpc_freehandle(first);
	usleep(100000);
	int fds0 = ed.open_fds();
	long rss0 = ed.status_kb("VmRSS");
	int bad = 0;
	auto t0 = Clock::now();
	for (int i = 0; i < cycles; i++) {
		Handle *h = connect();
		char *list = nullptr;
		if (!h || rpc_list(h, &list) != nullptr)
			bad++;
		free(list);
		if (h)
			rpc_freehandle(h);
	}
	usleep(200000);
	int fds1 = ed.open_fds();
	long rss1 = ed.status_kb("VmRSS");
	size_t left = ed.tmp_entries();
	report(bad == 0 && fds1 == fds0 && left == 0 && rss1 - rss0 < 1024,
	       "connect-request-disconnect cycles",
	       fmt("%d cycles in %.1f s, %d failed; editor fds %d -> %d, RSS %ld -> %ld KiB, "
	           "%zu entries left in TMPDIR",
	           cycles, since(t0), bad, fds0, fds1, rss0, rss1, left));
}

void many_requests(int n) {
	Editor ed;
	Handle *h = connect();
	int w = window(h, "name", "x");
	long rss_low = 1L << 40, rss_high = 0;
	int bad = 0;
	auto t0 = Clock::now();
	for (int i = 0; i < n; i++) {
		char *s = nullptr;
		if (rpc_getname(h, w, &s) != nullptr || strcmp(s, "name") != 0)
			bad++;
		free(s);
		if (i % (n / 10) == n / 10 - 1) {
			long r = ed.status_kb("VmRSS");
			rss_low = std::min(rss_low, r);
			rss_high = std::max(rss_high, r);
		}
	}
	report(bad == 0 && rss_high - rss_low < 1024, "requests on one connection",
	       fmt("%d getname in %.1f s, %d unmatched; RSS %ld..%ld KiB over the run", n,
	           since(t0), bad, rss_low, rss_high));
	rpc_freehandle(h);
}

void many_events(int n) {
	Editor ed;
	Handle *writer = connect(), *watcher = connect();
	int w = window(writer, "w", "");
	rpc_attach(watcher, w, WEreplace);
	std::atomic<int> seen{0}, wrong{0};
	std::thread reader([&] {
		for (int i = 0; i < n; i++) {
			Msg m;
			if (rpc_event(watcher, &m) != 0)
				return;
			if (m.t != WEreplace || strcmp(m.s, "e") != 0)
				wrong++;
			free(m.s);
			seen++;
		}
	});
	long rss_low = 1L << 40, rss_high = 0;
	int bad = 0;
	auto t0 = Clock::now();
	for (int i = 0; i < n; i++) {
		// Replacing the one character keeps the window small.
		Range r = i == 0 ? range(0, 0) : range(0, 1);
		if (rpc_replace(writer, w, r, const_cast<char *>("e")) != nullptr)
			bad++;
		if (i % (n / 10) == n / 10 - 1) {
			long k = ed.status_kb("VmRSS");
			rss_low = std::min(rss_low, k);
			rss_high = std::max(rss_high, k);
		}
	}
	reader.join();
	report(bad == 0 && seen == n && wrong == 0 && rss_high - rss_low < 4096,
	       "events to a watching client",
	       fmt("%d replaces, %d events received (%d wrong) in %.1f s; RSS %ld..%ld KiB", n,
	           seen.load(), wrong.load(), since(t0), rss_low, rss_high));
	rpc_freehandle(writer);
	rpc_freehandle(watcher);
}

void hostile_mix() {
	Editor ed;
	Handle *good = connect();
	int w = window(good, "big", std::string(1 << 20, 'a'));
	std::vector<int> held;
	std::mt19937 rng(1);
	auto t0 = Clock::now();
	for (int i = 0; i < 10; i++) {
		// garbage
		int g = ed.connect_raw();
		Bytes junk(4096);
		for (auto &b : junk)
			b = (unsigned char)rng();
		send_all(g, junk);
		held.push_back(g);
		// a client that asks for the whole window and never reads
		int s = ed.connect_raw();
		for (int k = 0; k < 20; k++)
			send_all(s, wire(WMread, k, w, range(0, 1 << 20), 0, ""));
		held.push_back(s);
		// a client that vanishes in the middle of a message
		int v = ed.connect_raw();
		auto half = wire(WMreplace, 1, w, range(0, 0), 0, std::string(1000, 'z'));
		half.resize(half.size() / 2);
		send_all(v, half);
		close(v);
	}
	double worst = worst_list(good, 200, 1);
	char buf[8];
	bool intact = rpc_read(good, w, range(0, 3), buf) == nullptr && strcmp(buf, "aaa") == 0;
	for (int fd : held)
		close(fd);
	report(intact && worst < 0.5 && ed.running(), "garbage, non-reading, vanishing clients",
	       fmt("10 of each; good client's slowest of 200 requests %.3f s, its window intact: "
	           "%s, "
	           "%.1f s",
	           worst, intact ? "yes" : "no", since(t0)));
	rpc_freehandle(good);
}

// --- the faults ---

void goto_of_colons() {
	Editor ed;
	Handle *good = connect();
	int w = window(good, "w", "hello\n");
	int fd = ed.connect_raw();
	auto t0 = Clock::now();
	send_all(fd, wire(WMgoto, 1, w, range(0, 0), 0, "a" + std::string(160000, ':')));
	double worst = worst_list(good, 20, 5);
	std::string r = first_reply(fd, 60000);
	double took = since(t0);
	report(worst < 0.25 && r == "error: not found", "goto of a letter and 160,000 colons",
	       fmt("answered \"%s\" in %.3f s; another client's slowest request meanwhile %.3f s",
	           r.c_str(), took, worst));
	close(fd);
	rpc_freehandle(good);
}

void slow_search() {
	Editor ed;
	Handle *good = connect();
	std::string text(16 << 20, 'a');
	text.back() = 'b';
	int w = window(good, "big", text);
	std::string slow = "/";
	for (int i = 0; i < 60; i++)
		slow += "a*";
	slow += "c/";
	int fd = ed.connect_raw();
	auto t0 = Clock::now();
	send_all(fd, wire(WMgoto, 1, w, range(0, 1 << 23), 0, slow));
	double worst = worst_list(good, 100, 10);
	std::string r = first_reply(fd, 120000);
	double took = since(t0);
	report(worst < 0.25 && r == "error: search too long", "hostile /regex/ on 16 Mi characters",
	       fmt("60 x a*, from the middle: \"%s\" after %.1f s; another client's slowest of 100 "
	           "requests meanwhile %.3f s",
	           r.c_str(), took, worst));
	// An ordinary search over the whole window still works, wrapping round.
	int id = w;
	Range at = range(1 << 23, 1 << 23);
	auto t1 = Clock::now();
	char *e = rpc_goto(good, &id, &at, const_cast<char *>("/a+b/"), false);
	bool found = e == nullptr && at.p0 == (1u << 23) && at.p1 == (16u << 20);
	report(found, "ordinary /regex/ over 16 Mi characters",
	       fmt("/a+b/ from the middle: %s in %.2f s", e ? e : "found", since(t1)));
	close(fd);
	rpc_freehandle(good);
}

void planted_socket() {
	if (geteuid() != 0) {
		report(true, "another user's socket (skipped: not root)", "");
		return;
	}
	Editor ed;
	std::string open_dir = ed.dir + "/open", sock = open_dir + "/planted";
	mkdir(open_dir.c_str(), 0777);
	chmod(open_dir.c_str(), 0777);
	int ready[2];
	if (pipe(ready) < 0)
		return;
	Process other([&] {
		if (!testing_support::becomenobody())
			return 99;
		int l = testing_support::listening_socket(sock, 1);
		if (l < 0 || write(ready[1], "x", 1) != 1)
			return 98;
		pollfd p{l, POLLIN, 0};
		if (poll(&p, 1, 5000) != 1)
			return 0;
		int c = accept(l, nullptr, nullptr);
		send_all(c, wire(WMnew, 1, 0, nr, 0, "/etc/shadow"));
		return first_reply(c, 2000) == "(none)" ? 0 : 1;
	});
	char b;
	if (read(ready[0], &b, 1) != 1)
		return;
	int f = open(ed.fifo.c_str(), O_WRONLY | O_NONBLOCK);
	ssize_t k = write(f, sock.data(), sock.size());
	(void)k;
	close(f);
	bool held = other.wait(20000) && other.exited_with(0);
	report(held, "another user's socket in the FIFO",
	       held ? "the editor closed it unanswered" : "the other user was served");
	close(ready[0]);
	close(ready[1]);
}

void window_ids() {
	Editor ed;
	Handle *h = connect();
	int w = window(h, "one", "precious");
	const char *e1 = rpc_replace(h, 65537, range(0, 8), const_cast<char *>("gone"));
	std::string s1 = e1 ? e1 : "(success)";
	const char *e2 = rpc_exec(h, 131073, const_cast<char *>("Del"));
	std::string s2 = e2 ? e2 : "(success)";
	char buf[32];
	bool intact = rpc_read(h, w, range(0, 8), buf) == nullptr && strcmp(buf, "precious") == 0;
	report(intact && s1 == "window id out of range" && s2 == s1, "window ids beyond 16 bits",
	       fmt("replace(65537): \"%s\"; run(131073, Del): \"%s\"; window 1 intact: %s",
	           s1.c_str(), s2.c_str(), intact ? "yes" : "no"));
	rpc_freehandle(h);
}

void smaller_ones() {
	Editor ed;
	// A relative TMPDIR.
	std::string cwd = fs::current_path();
	fs::current_path(ed.dir);
	setenv("TMPDIR", "tmp", 1);
	auto t0 = Clock::now();
	Handle *h = connect();
	double took = since(t0);
	fs::current_path(cwd);
	report(h != nullptr && took < 2, "relative TMPDIR",
	       fmt("%s in %.2f s", h ? "connected" : "failed", took));
	if (!h)
		return;
	// An unknown command on the editor's console.
	int w = window(h, "w", "");
	Msg m{};
	m.t = WEexec;
	m.w = w;
	m.s = strdup("Zap\nquib-headless: forged\x1b[2J");
	rpc_bounce(h, &m);
	usleep(200000);
	std::string err = ed.stderr_text();
	bool escaped = err.find("Zap\\x0Aquib-headless: forged\\x1B[2J") != err.npos
	               && err.find('\x1b') == err.npos;
	report(escaped, "unknown command on the editor's stderr",
	       escaped ? "escaped on one line" : "raw: " + err);
	rpc_freehandle(h);

	// A FIFO path with a newline.
	const testing_support::RunResult r =
		testing_support::run({.path = program, .env = {{"QUIBFIFO", ed.dir + "/a\nb"}}},
	                             std::chrono::seconds(3));
	bool refused = r.exit_status == 1 && !fs::exists(ed.dir + "/a\nb");
	report(refused, "QUIBFIFO with a newline", refused ? "refused, exit status 1" : "accepted");
}

void output_total(int mib) {
	Editor ed({"--max-output", std::to_string(mib)});
	Handle *writer = connect();
	int w = window(writer, "w", "");
	constexpr int WATCHERS = 48;
	std::vector<Handle *> idle;
	for (int i = 0; i < WATCHERS; i++) {
		idle.push_back(connect());
		rpc_attach(idle.back(), w, WEreplace);
	}
	long base = ed.status_kb("VmRSS"), peak = base;
	std::string mibtext(1 << 20, 'x');
	for (int i = 0; i < 8; i++) {
		rpc_replace(writer, w, i == 0 ? range(0, 0) : range(0, 1 << 20), mibtext.data());
		peak = std::max(peak, ed.status_kb("VmRSS"));
	}
	int connected = 0;
	for (Handle *h : idle) {
		char *list = nullptr;
		fcntl(rpc_fileno(h), F_SETFL, O_NONBLOCK);
		// Whether the editor still holds this one: a hang-up shows at once.
		pollfd p{rpc_fileno(h), POLLRDHUP, 0};
		connected += !(poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)));
		(void)list;
	}
	// At most the total, plus one event per watcher queued before the
	// total is enforced at the end of the writer's turn.
	bool held = (peak - base) / 1024 < mib + WATCHERS + 16 && ed.running();
	report(held, "idle watchers and the output total",
	       fmt("%d watchers x 8 MiB of events, total %d MiB: RSS %ld -> peak %ld MiB, %d of %d "
	           "still connected",
	           WATCHERS, mib, base / 1024, peak / 1024, connected, WATCHERS));
	for (Handle *h : idle)
		rpc_freehandle(h);
	rpc_freehandle(writer);
}

// --- searches and Put under load ---

// Another client's list requests, one after another, while something else
// goes on: the longest wait and the median.
struct Bystander {
	// On h, the caller's; without one, on a connection of its own.
	explicit Bystander(Handle *h) : h_(h), thread_([this] { run(); }) {}
	Bystander() : owned_(connect()), h_(owned_), thread_([this] { run(); }) {}
	~Bystander() {
		halt();
		rpc_freehandle(owned_);
	}
	// Stops and returns "longest L ms, median M ms over N requests".
	std::string stop() {
		halt();
		std::sort(waits_.begin(), waits_.end());
		if (waits_.empty())
			return "no request answered";
		return fmt("longest %.1f ms, median %.2f ms over %zu requests", 1e3 * waits_.back(),
		           1e3 * waits_[waits_.size() / 2], waits_.size());
	}
	// Stops and returns the longest wait in ms, or -1 if a request failed.
	double finish() {
		halt();
		return failed_ ? -1 : 1e3 * longest();
	}
	double longest() const {
		return waits_.empty() ? 1e9 : *std::max_element(waits_.begin(), waits_.end());
	}

private:
	void halt() {
		done_ = true;
		if (thread_.joinable())
			thread_.join();
	}
	void run() {
		while (!done_) {
			auto t0 = Clock::now();
			char *list = nullptr;
			if (rpc_list(h_, &list) != nullptr) {
				failed_ = true;
				return;
			}
			free(list);
			waits_.push_back(since(t0));
			usleep(1000);
		}
	}
	Handle *owned_ = nullptr;
	Handle *h_;
	std::atomic<bool> done_{false};
	bool failed_ = false;
	std::vector<double> waits_;
	std::thread thread_;
};

// --- the memory total: input and output held for all clients ---

constexpr long MiB_KB = 1024;

// What the editor may hold past the total: one unfinished message read
// past it, one reply sent past it, and the spare output block.
constexpr long PAST_TOTAL_MIB = 2 * 192 + 64;

// Whether the editor has closed h's connection (reading what is left).
bool dropped(Handle *h) {
	int fd = rpc_fileno(h);
	std::vector<char> buf(1 << 20);
	for (;;) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, 0) != 1)
			return false;
		if (read(fd, buf.data(), buf.size()) <= 0)
			return true;
	}
}

int count_dropped(const std::vector<Handle *> &hs) {
	int n = 0;
	for (Handle *h : hs)
		n += dropped(h);
	return n;
}

std::string repeated(const char *unit, size_t times) {
	std::string s;
	s.reserve(strlen(unit) * times);
	for (size_t i = 0; i < times; i++)
		s += unit;
	return s;
}

// One large replace for many idle watchers: the event is held once.
void fan_out(int watchers) {
	Editor ed;
	Handle *writer = connect();
	int w = window(writer, "w", "");
	std::vector<Handle *> idle;
	for (int i = 0; i < watchers; i++) {
		idle.push_back(connect());
		rpc_attach(idle.back(), w, WEreplace);
	}
	std::string text(32 << 20, 'x');
	Bystander by;
	long base = ed.reset_peak();
	bool replaced = rpc_replace(writer, w, range(0, 0), text.data()) == nullptr;
	usleep(300000);
	long grown = ed.status_kb("VmHWM") - base;
	double wait = by.finish();
	int gone = count_dropped(idle);
	bool held =
		replaced && grown < (512 + PAST_TOTAL_MIB) * MiB_KB && wait >= 0 && ed.running();
	report(held, fmt("32 MiB replace, %d idle watchers", watchers).c_str(),
	       fmt("total 512 MiB: RSS +%ld MiB at peak, %d of %d watchers dropped, a "
	           "bystander's longest wait %.1f ms",
	           grown / MiB_KB, gone, watchers, wait));
	for (Handle *h : idle)
		rpc_freehandle(h);
	rpc_freehandle(writer);
}

// 100 idle watchers hold some 400 MB when a client that reads asks for
// 128 MiB: stalled watchers go, the reader is served.
void reader_past_stalled() {
	Editor ed;
	Handle *writer = connect();
	constexpr int WINDOWS = 4, PER_WINDOW = 25, EVENTS = 25;
	size_t chars = size_t(43) << 20; // 129 MiB of three-byte characters
	int big = window(writer, "big", repeated("\xe2\x82\xac", chars));
	std::vector<Handle *> idle;
	std::string event(4 << 20, 'e');
	for (int k = 0; k < WINDOWS; k++) {
		int w = window(writer, "held" + std::to_string(k), "");
		for (int i = 0; i < PER_WINDOW; i++) {
			idle.push_back(connect());
			rpc_attach(idle.back(), w, WEreplace);
		}
		for (int e = 0; e < EVENTS; e++)
			rpc_replace(writer, w, e ? range(0, uint32_t(event.size())) : range(0, 0),
			            event.data());
	}
	usleep(800000);
	long holding = ed.status_kb("VmRSS");
	Bystander by;
	Handle *reader = connect();
	long base = ed.reset_peak();
	std::vector<char> buf(3 * chars + 1);
	bool served = rpc_read(reader, big, range(0, uint32_t(chars)), buf.data()) == nullptr
	              && strlen(buf.data()) == 3 * chars;
	long grown = ed.status_kb("VmHWM") - base;
	double wait = by.finish();
	int gone = count_dropped(idle);
	bool held = served && !dropped(reader) && gone < int(idle.size())
	            && grown < (512 + PAST_TOTAL_MIB) * MiB_KB && wait >= 0;
	report(held, "a reader past 100 stalled watchers",
	       fmt("watchers holding ~400 MB (RSS %ld MiB), a 129 MiB read: %s; %d of %zu "
	           "watchers dropped; RSS +%ld MiB at peak; bystander's longest wait %.1f ms",
	           holding / MiB_KB, served ? "served" : "NOT served", gone, idle.size(),
	           grown / MiB_KB, wait));
	for (Handle *h : idle)
		rpc_freehandle(h);
	rpc_freehandle(reader);
	rpc_freehandle(writer);
}

// Three clients that read promptly ask for 192 MiB each at once.
void readers_at_once() {
	Editor ed;
	Handle *writer = connect();
	size_t chars = size_t(64) << 20;
	int big = window(writer, "big", repeated("\xe2\x82\xac", chars));
	std::vector<Handle *> readers;
	for (int i = 0; i < 3; i++)
		readers.push_back(connect());
	Bystander by;
	long base = ed.reset_peak();
	std::atomic<int> served{0};
	std::vector<std::thread> threads;
	auto t0 = Clock::now();
	for (Handle *h : readers)
		threads.emplace_back([&, h] {
			std::vector<char> buf(3 * chars + 1);
			if (rpc_read(h, big, range(0, uint32_t(chars)), buf.data()) == nullptr
			    && strlen(buf.data()) == 3 * chars)
				served++;
		});
	for (auto &t : threads)
		t.join();
	double took = since(t0);
	long grown = ed.status_kb("VmHWM") - base;
	double wait = by.finish();
	bool held = served == 3 && grown < (512 + PAST_TOTAL_MIB) * MiB_KB && wait >= 0;
	report(held, "three readers of 192 MiB at once",
	       fmt("total 512 MiB: %d of 3 served in %.1f s; RSS +%ld MiB at peak; "
	           "bystander's longest wait %.1f ms",
	           served.load(), took, grown / MiB_KB, wait));
	for (Handle *h : readers)
		rpc_freehandle(h);
	rpc_freehandle(writer);
}

// Ten clients each send 100 MiB of a message they never finish.
void unfinished_input() {
	Editor ed;
	Handle *writer = connect();
	int w = window(writer, "w", "kept");
	constexpr int CLIENTS = 10;
	Bytes head = wire(WMreplace, 1, w, range(0, 0), 0, "", 150u << 20);
	head.resize(HEADERSIZE);
	Bytes body(100 << 20, 'y');
	Bystander by;
	long base = ed.reset_peak();
	std::vector<int> fds;
	std::vector<std::thread> senders;
	for (int i = 0; i < CLIENTS; i++) {
		fds.push_back(ed.connect_raw());
		senders.emplace_back([&, fd = fds.back()] {
			if (send_all(fd, head))
				send_all(fd, body);
		});
	}
	sleep(4);
	long grown = ed.status_kb("VmHWM") - base;
	double wait = by.finish();
	int gone = 0;
	for (int fd : fds) {
		pollfd p{fd, POLLIN, 0};
		gone += poll(&p, 1, 0) == 1;
		shutdown(fd, SHUT_RDWR);
	}
	for (auto &t : senders)
		t.join();
	for (int fd : fds)
		close(fd);
	bool held = grown < (512 + PAST_TOTAL_MIB) * MiB_KB && wait >= 0 && ed.running();
	report(held, "ten unfinished 100 MiB messages",
	       fmt("total 512 MiB: RSS +%ld MiB at peak, %d of %d senders dropped, a "
	           "bystander's longest wait %.1f ms",
	           grown / MiB_KB, gone, CLIENTS, wait));
	rpc_freehandle(writer);
}

// Run one at a time: the largest holds some 2 GB between the editor and
// this program.  `only`, if given, names the one row to run (fan-out,
// reader, readers, unfinished), so that a profile covers that row alone.
void memory_total(const char *only = nullptr) {
	printf("The memory total\n");
	auto wanted = [&](const char *row) { return !only || strcmp(only, row) == 0; };
	if (wanted("fan-out")) {
		fan_out(40);
		fan_out(80);
	}
	if (wanted("reader"))
		reader_past_stalled();
	if (wanted("readers"))
		readers_at_once();
	if (wanted("unfinished"))
		unfinished_input();
}

// --- searches and Put under load: the trials ---

// A long literal goto: a needle of 150 MiB on a window of 12 characters,
// and one of 16 characters on a window of 64 Mi characters.
void long_literal_goto() {
	{
		Editor ed;
		Handle *good = connect();
		int w = window(good, "small", "hello world\n");
		long base = ed.status_kb("VmRSS");
		int fd = ed.connect_raw();
		Bystander by(good);
		auto t0 = Clock::now();
		send_all(fd, wire(WMgoto, 1, w, range(0, 0), 0, std::string(150 << 20, 'a')));
		std::string r = first_reply(fd, 60000);
		double took = since(t0);
		std::string waits = by.stop();
		long peak = ed.status_kb("VmHWM");
		bool held = r == "error: not found" && by.longest() < 0.05
		            && (peak - base) / 1024 < 150 + 160;
		report(held, "goto of a 150 MiB literal, 12-char window",
		       fmt("\"%s\" %.2f s after the send began; editor peak RSS %ld -> %ld MiB "
		           "(the "
		           "message is 150); bystander %s",
		           r.c_str(), took, base / 1024, peak / 1024, waits.c_str()));
		close(fd);
		rpc_freehandle(good);
	}
	{
		Editor ed;
		Handle *good = connect();
		int w = window(good, "big", std::string(64 << 20, 'a'));
		int fd = ed.connect_raw();
		Bystander by(good);
		auto t0 = Clock::now();
		send_all(fd, wire(WMgoto, 1, w, range(0, 0), 0, "aaaaaaaaaaaaaaab"));
		std::string r = first_reply(fd, 60000);
		double took = since(t0);
		std::string waits = by.stop();
		report(r == "error: not found" && by.longest() < 0.01,
		       "16-char literal on 64 Mi characters",
		       fmt("\"%s\" after %.2f s; bystander %s", r.c_str(), took, waits.c_str()));
		close(fd);
		rpc_freehandle(good);
	}
}

// A /y/ at the end of 16 Mi characters, alone and while another client
// inserts one character per request behind it (near the start).
void search_under_edits() {
	Editor ed;
	Handle *searcher = connect(), *editor = connect();
	constexpr uint32_t SIZE = 16 << 20;
	int w = window(searcher, "big", std::string(SIZE, 'a') + "y");
	auto lookup = [&](Range &at, std::string &err) {
		int id = w;
		at = range(0, 0);
		const char *e = rpc_goto(searcher, &id, &at, const_cast<char *>("/y/"), false);
		err = e ? e : "";
	};
	Range at;
	std::string err;
	auto t0 = Clock::now();
	lookup(at, err);
	double alone = since(t0);
	bool right_alone = err.empty() && at.p0 == SIZE;
	std::atomic<bool> stop{false};
	std::atomic<int> edits{0};
	std::thread typist([&] {
		while (!stop) {
			if (rpc_replace(editor, w, range(1000, 1000), const_cast<char *>("b"))
			    != nullptr)
				return;
			edits++;
		}
	});
	t0 = Clock::now();
	lookup(at, err);
	double edited = since(t0);
	int during = edits;
	stop = true;
	typist.join();
	// The y moved by one for each insert made before the answer.
	bool right = err.empty() && at.p1 == at.p0 + 1 && at.p0 >= SIZE
	             && at.p0 <= SIZE + uint32_t(during) + 2;
	report(right_alone && right && edited < 2 * alone + 0.05,
	       "/y/ on 16 Mi characters under edits",
	       fmt("alone %.3f s; with another client inserting behind it %.3f s (%.2f x, %d "
	           "inserts "
	           "meanwhile), answer %s",
	           alone, edited, edited / alone, during,
	           err.empty() ? "where the y is" : err.c_str()));
	rpc_freehandle(searcher);
	rpc_freehandle(editor);
}

// A class of 254 characters on 16 Mi characters: the bystander's longest
// wait is about one slice.  The text below 256 (the bitmap) and above it
// (the ranges).
void class_slices() {
	std::string cls = "/[";
	for (char16_t c = 0x100; c < 0x100 + 254; c++) {
		std::string bytes;
		bytes += char(0xC0 | (c >> 6));
		bytes += char(0x80 | (c & 0x3F));
		cls += bytes;
	}
	cls += "]/";
	for (bool high : {false, true}) {
		Editor ed;
		Handle *good = connect();
		std::string text;
		if (high)
			for (int i = 0; i < (8 << 20); i++)
				text += "\xE4\xB8\xAD"; // U+4E2D, above every range of the class
		else
			text.assign(16 << 20, 'a');
		int w = window(good, "big", text);
		int fd = ed.connect_raw();
		Bystander by(good);
		auto t0 = Clock::now();
		send_all(fd, wire(WMgoto, 1, w, range(0, 0), 0, cls));
		std::string r = first_reply(fd, 120000);
		double took = since(t0);
		std::string waits = by.stop();
		report(r == "error: not found" && by.longest() < 0.01,
		       high ? "254-char class, 8 Mi chars above U+00FF"
		            : "254-char class, 16 Mi ASCII",
		       fmt("\"%s\" after %.2f s; bystander %s", r.c_str(), took, waits.c_str()));
		close(fd);
		rpc_freehandle(good);
	}
}

// N clients each with a slow search pending, and another client's list.
void many_pending_searches() {
	for (int n : {10, 50, 200}) {
		Editor ed;
		Handle *good = connect();
		int w = window(good, "big", std::string(1 << 20, 'a'));
		std::string slow = "/";
		for (int i = 0; i < 60; i++)
			slow += "a*";
		slow += "b/";
		std::vector<int> fds;
		for (int i = 0; i < n; i++) {
			fds.push_back(ed.connect_raw());
			send_all(fds.back(), wire(WMgoto, 1, w, range(0, 0), 0, slow));
		}
		usleep(100000);
		Bystander by(good);
		usleep(1000000);
		std::string waits = by.stop();
		bool pending = MsgStream(fds.back()).collect(1, 0).empty();
		report(by.longest() < 0.01 && pending, fmt("%d slow searches pending", n).c_str(),
		       fmt("another client's list: %s; the searches still pending: %s",
		           waits.c_str(), pending ? "yes" : "no"));
		for (int fd : fds)
			close(fd);
		rpc_freehandle(good);
	}
}

// Put that fails at the file size limit, and an editor killed during Put:
// the old file stays whole either way.
void put_keeps_the_file() {
	std::string old(1 << 20, 'o');
	{
		rlimit saved, low;
		getrlimit(RLIMIT_FSIZE, &saved);
		low = saved;
		low.rlim_cur = 4 << 20;
		setrlimit(RLIMIT_FSIZE, &low);
		Editor ed;
		setrlimit(RLIMIT_FSIZE, &saved);
		std::string path = ed.dir + "/kept";
		FILE *f = fopen(path.c_str(), "w");
		fwrite(old.data(), 1, old.size(), f);
		fclose(f);
		Handle *h = connect();
		int w = window(h, path, "");
		rpc_replace(h, w, range(0, uint32_t(old.size())),
		            const_cast<char *>(std::string(8 << 20, 'n').c_str()));
		const char *e = rpc_exec(h, w, const_cast<char *>("Put"));
		std::string why = e ? e : "(success)";
		std::ifstream in(path, std::ios::binary);
		std::string now((std::istreambuf_iterator<char>(in)), {});
		bool held = e && now == old && ed.running();
		report(held, "Put of 8 MiB over a 4 MiB file size limit",
		       fmt("\"%s\"; the old file %s; editor %s", why.c_str(),
		           now == old ? "whole" : "damaged", ed.running() ? "running" : "gone"));
		rpc_freehandle(h);
	}
	{
		Editor ed;
		std::string path = ed.dir + "/kept";
		FILE *f = fopen(path.c_str(), "w");
		fwrite(old.data(), 1, old.size(), f);
		fclose(f);
		Handle *h = connect();
		int w = window(h, path, "");
		std::string big(64 << 20, 'n');
		rpc_replace(h, w, range(0, uint32_t(old.size())), big.data());
		int fd = ed.connect_raw();
		send_all(fd, wire(WMexec, 1, w, nr, 0, "Put"));
		usleep(20000);
		if (ed.pid > 0) // -1 once it has ended: kill(-1) would reach every process
			kill(ed.pid, SIGKILL);
		usleep(100000);
		std::ifstream in(path, std::ios::binary);
		std::string now((std::istreambuf_iterator<char>(in)), {});
		bool whole = now == old || now == big;
		report(whole, "editor killed 20 ms into a Put of 64 MiB",
		       fmt("the file holds %s", now == old   ? "the old text, whole"
		                                : now == big ? "the new text, whole"
		                                             : "neither: damaged"));
		close(fd);
		rpc_freehandle(h);
	}
}

// A client that gives up its slow goto and asks something else.
void abandoned_goto() {
	Editor ed;
	Handle *good = connect();
	int w = window(good, "big", std::string(16 << 20, 'a'));
	std::string slow = "/";
	for (int i = 0; i < 60; i++)
		slow += "a*";
	slow += "b/";
	int fd = ed.connect_raw();
	send_all(fd, wire(WMgoto, 1, w, range(0, 0), 0, slow));
	usleep(100000);
	auto t0 = Clock::now();
	send_all(fd, wire(WMgetname, 2, w, nr, 0, ""));
	std::vector<Message> got = MsgStream(fd).collect(2, 30000);
	double took = since(t0);
	bool held = got.size() == 2 && got[0].t == WRerror && got[0].s == "search abandoned"
	            && got[1].t == WRgetname && took < 0.05;
	report(held, "a request behind a slow goto",
	       fmt("%s, then %s, %.1f ms after the request",
	           got.size() > 0 ? ("\"" + got[0].s + "\"").c_str() : "nothing",
	           got.size() > 1 ? ("\"" + got[1].s + "\"").c_str() : "nothing", 1e3 * took));
	close(fd);
	rpc_freehandle(good);
}

} // namespace

int main(int argc, char **argv) {
	if (argc < 2) {
		fprintf(stderr, "usage: robustness QUIB_HEADLESS [--quick | --memory [ROW]]\n");
		return 2;
	}
	static char absolute[PATH_MAX];
	if (!realpath(argv[1], absolute)) {
		perror(argv[1]);
		return 2;
	}
	program = absolute;
	bool quick = argc > 2 && strcmp(argv[2], "--quick") == 0;
	int big = quick ? 100000 : 1000000;
	signal(SIGPIPE, SIG_IGN);
	// The library's own complaints (refused peers, broken pipes) are not figures.
	int null = open("/dev/null", O_WRONLY);
	dup2(null, 2);
	if (argc > 2 && strcmp(argv[2], "--memory") == 0) {
		memory_total(argc > 3 ? argv[3] : nullptr);
		return failures ? 1 : 0;
	}

	printf("Load and churn\n");
	many_clients_at_once();
	churn(quick ? 100 : 1000);
	many_requests(big);
	many_events(big);
	hostile_mix();
	printf("Faults\n");
	goto_of_colons();
	slow_search();
	planted_socket();
	window_ids();
	smaller_ones();
	output_total(64);
	memory_total();
	printf("Searches and Put\n");
	long_literal_goto();
	search_under_edits();
	class_slices();
	many_pending_searches();
	put_keeps_the_file();
	abandoned_goto();
	printf("%s\n", failures ? "SOME DID NOT HOLD" : "all held");
	return failures ? 1 : 0;
}
