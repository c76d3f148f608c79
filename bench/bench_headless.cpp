// Requests to a real quib-headless against raw socket transfers of the same
// sizes, run side by side.
//
//     bench_headless [--rounds N]
//
// Starts the editor with its FIFO in a temporary directory, connects with
// client_connect, and fills one window with 16 Mi characters. Then, in
// interleaved rounds: rpc_read of the whole window against a socketpair
// moving the same bytes (a small request out, the whole text back), and
// rpc_replace of 1 Ki characters in the middle against a socketpair round
// trip of a request that size and a small reply.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "libmsg.h"
#include "process.h"
#include "side_by_side.h"
#include "tempdir.h"
#include "text_corpus.h"

namespace {

constexpr uint32_t kWindowChars = 16u << 20;
constexpr uint32_t kReplaceChars = 1024;

// The editor as a child process in a temporary directory, stopped and the
// directory removed at the end.
class Editor {
public:
    Editor() : fifo_(dir_ / "fifo")
    {
        testing_support::Command c;
        c.path = QUIB_HEADLESS_PATH;
        c.env = {{"QUIBFIFO", fifo_}};
        c.dir = dir_.path();
        c.capture_err = false;
        proc_.emplace(c);
        // The first line, waiting ten seconds at most.
        const std::string line = proc_->read_line(10000);
        if (line != "QUIBFIFO=" + fifo_ + "\n")
            throw std::runtime_error("quib-headless did not announce its FIFO (got \"" + line +
                                     "\")");
    }

    ~Editor() { proc_->stop(SIGTERM, 10000); }

    Handle* connect()
    {
        setenv("QUIBFIFO", fifo_.c_str(), 1);
        const int fd = client_connect();
        if (fd < 0)
            throw std::runtime_error("client_connect failed");
        return rpc_init(fd);
    }

private:
    testing_support::TempDir dir_{"bench-headless"};
    std::string fifo_;
    std::optional<testing_support::Process> proc_;
};

void check(const char* err, const char* what)
{
    if (err)
        throw std::runtime_error(std::string(what) + ": " + err);
}

// The other end of a socketpair: for each request (an 8-byte reply size
// followed by filler up to the request's size) it sends that many bytes.
class RawPeer {
public:
    RawPeer()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            throw std::runtime_error("socketpair failed");
        mine_ = sv[0];
        peer_ = std::thread([fd = sv[1]] { serve(fd); });
    }
    ~RawPeer()
    {
        shutdown(mine_, SHUT_WR);
        peer_.join();
        close(mine_);
    }

    // One exchange: `request` bytes out (16 at least: the two sizes),
    // `reply` bytes back.
    void exchange(std::size_t request, std::size_t reply)
    {
        request = std::max(request, 2 * sizeof request);
        std::vector<char>& out = scratch(request);
        std::memcpy(out.data(), &reply, sizeof reply);
        send_all(mine_, out.data(), request);
        receive_all(mine_, back(reply).data(), reply);
    }

private:
    static void serve(int fd)
    {
        std::vector<char> buf;
        std::size_t reply, request;
        while (receive_all(fd, reinterpret_cast<char*>(&reply), sizeof reply) &&
               receive_all(fd, reinterpret_cast<char*>(&request), sizeof request)) {
            buf.resize(std::max({buf.size(), reply, request}));
            if (request > 2 * sizeof reply && !receive_all(fd, buf.data(), request - 2 * sizeof reply))
                break;
            send_all(fd, buf.data(), reply);
        }
        close(fd);
    }

    std::vector<char>& scratch(std::size_t n)
    {
        out_.resize(std::max(out_.size(), n));
        std::memcpy(out_.data() + sizeof n, &n, sizeof n);
        return out_;
    }
    std::vector<char>& back(std::size_t n)
    {
        in_.resize(std::max(in_.size(), n));
        return in_;
    }

    static void send_all(int fd, const char* p, std::size_t n)
    {
        while (n > 0) {
            const ssize_t k = write(fd, p, n);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                throw std::runtime_error("socketpair write failed");
            p += k;
            n -= std::size_t(k);
        }
    }
    static bool receive_all(int fd, char* p, std::size_t n)
    {
        while (n > 0) {
            const ssize_t k = read(fd, p, n);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                return false;
            p += k;
            n -= std::size_t(k);
        }
        return true;
    }

    int mine_ = -1;
    std::thread peer_;
    std::vector<char> out_, in_;
};

int rounds_from(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--rounds" && std::atoi(argv[2]) > 0)
        return std::atoi(argv[2]);
    if (argc != 1)
        throw std::runtime_error("usage: bench_headless [--rounds N]");
    return 9;
}

}  // namespace

int main(int argc, char** argv)
try {
    const int rounds = rounds_from(argc, argv);
    Editor editor;
    Handle* h = editor.connect();

    int w = -1;
    check(rpc_new(h, const_cast<char*>("bench.txt"), &w, 0), "new");
    std::string text = bench::TextCorpus(4, true).make(kWindowChars);
    check(rpc_replace(h, w, range(0, 0), text.data()), "filling the window");

    // A reply of the whole window: the text and the message around it.
    const std::size_t read_reply = HEADERSIZE + std::size_t(kWindowChars) + 1;
    const std::size_t read_request = HEADERSIZE + 1;
    std::vector<char> buf(std::size_t(UTFmax) * kWindowChars + 1);
    std::string replacement = bench::TextCorpus(5, true).make(kReplaceChars);
    const std::size_t replace_request = HEADERSIZE + kReplaceChars + 1;
    const std::size_t replace_reply = HEADERSIZE + 1;
    const Range middle = range(kWindowChars / 2, kWindowChars / 2 + kReplaceChars);

    RawPeer raw;
    const auto reads = bench::side_by_side(
        {
            {"socketpair, same bytes", [&] { raw.exchange(read_request, read_reply); }},
            {"rpc_read of the whole window",
             [&] {
                 check(rpc_read(h, w, range(0, kWindowChars), buf.data()), "read");
                 if (std::memcmp(buf.data(), text.data(), 64) != 0)
                     throw std::runtime_error("read gave other text");
             }},
        },
        rounds);
    const auto replaces = bench::side_by_side(
        {
            {"socketpair, same bytes", [&] { raw.exchange(replace_request, replace_reply); }},
            {"rpc_replace of 1 Ki in the middle",
             [&] { check(rpc_replace(h, w, middle, replacement.data()), "replace"); }},
        },
        rounds * 20);
    rpc_freehandle(h);

    bench::print_timings("reading 16 Mi characters (16 MiB) from quib-headless", reads,
                         double(read_reply));
    bench::print_timings("replacing 1 Ki characters in the middle of 16 Mi", replaces);
    bench::print_ratio("rpc_read 16 Mi chars / socketpair transfer (time)",
                       reads[1].median_s / reads[0].median_s);
    bench::print_ratio("rpc_replace 1 Ki chars mid-window / socketpair round trip (time)",
                       replaces[1].median_s / replaces[0].median_s);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench_headless: %s\n", e.what());
    return 1;
}
