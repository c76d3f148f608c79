// The client's handle against a hostile editor: the input is a script of
// what the editor writes (bytes split where the input chooses) and of what
// the client does in between (requests, rpc_event, rpc_eventnow,
// rpc_bounce).  The
// client's socket is non-blocking, so a reply that has not come makes a
// request fail at once instead of waiting.
//
// Properties: a request that succeeds got a reply bearing its own number,
// and a reply rather than an event or an error; rpc_read never hands out
// more than its range allows; everything the client sends is a well-formed
// message, and its requests are numbered one after another.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fuzz_script.h"
#include "reader.h"
#include "rpc_private.h"

namespace {

using fuzzing::check;
using fuzzing::Script;

// The editor's end: reads what the client sent and checks it.
struct Editor {
	int fd;
	MsgReader in;
	bool numbered = false;
	int next = 0; // number the client's next request must bear

	void drain() {
		char buf[4096];
		ssize_t k;
		while ((k = read(fd, buf, sizeof buf)) > 0)
			in.feed(buf, size_t(k));
		Msg m;
		int got;
		while ((got = in.next(&m)) == 1) {
			if (unsigned(m.t) <= WEfencepost)
				continue; // a bounce keeps the number of its event
			check(!numbered || m.m == next);
			numbered = true;
			next = (m.m + 1) & 0xFFFF;
		}
		check(got == 0);
	}

	void send(const std::string &bytes) {
		// What does not fit the socket now is simply not sent: the stream
		// stays arbitrary either way.
		ssize_t k = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
		(void)k;
	}
};

// A request of the public interface, chosen and filled from the script.
void request(Handle *h, Script &s) {
	uint8_t which = s.byte() % 12;
	int w = int(s.byte());
	uint32_t p0 = s.byte(), len = s.byte() * 16u;
	Range r = range(p0, p0 + len);
	std::string text = s.bytes(s.byte() % 32);
	char *out = nullptr;
	char *err = nullptr;
	switch (which) {
	case 0: err = rpc_list(h, &out); break;
	case 1: {
		int id = -1;
		err = rpc_new(h, text.data(), &id, 0);
		break;
	}
	case 2: {
		std::vector<char> buf(UTFmax * size_t(len) + 1, 'x');
		err = rpc_read(h, w, r, buf.data());
		if (!err)
			check(strlen(buf.data()) <= UTFmax * size_t(len));
		break;
	}
	case 3: {
		int gw = w;
		Range gr = r;
		err = rpc_goto(h, &gw, &gr, text.data(), true);
		break;
	}
	case 4: err = rpc_getname(h, w, &out); break;
	case 5: err = rpc_gettools(h, w, &out); break;
	case 6: err = rpc_replace(h, w, r, text.data()); break;
	case 7: err = rpc_exec(h, w, text.data()); break;
	case 8: err = rpc_attach(h, w, (unsigned short)s.byte()); break;
	case 9: err = rpc_setname(h, w, text.data()); break;
	case 10: err = rpc_settools(h, w, text.data()); break;
	default: {
		// The generic form, whose reply can be looked at.
		Mtype t = Mtype(WMlist + 2 * (s.byte() % 11));
		int expected = h->id;
		bool connected = rpc_isconnected(h);
		Msg m;
		err = rpc_fill(h, &m, t, w, r, 0, text.data());
		if (!err) {
			check(connected);
			check(m.m == (expected & 0xFFFF));
			check(unsigned(m.t) >= WEfencepost && m.t != WRerror);
			free(m.s);
		}
		break;
	}
	}
	if (err)
		check(out == nullptr && strlen(err) < MAXERRMSG);
	free(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
		return 0;
	fcntl(sv[0], F_SETFL, O_NONBLOCK);
	fcntl(sv[1], F_SETFL, O_NONBLOCK);
	Handle *h = rpc_init(sv[0]);
	Editor editor{sv[1], {}};
	Script s(data, size);
	std::vector<Msg> held; // events taken and not yet bounced
	while (!s.done()) {
		editor.drain();
		switch (s.byte() % 8) {
		case 0:
		case 1:
		case 2: editor.send(s.bytes(size_t(s.byte()) + 1)); break;
		case 3:
		case 4: request(h, s); break;
		case 5: {
			Msg m;
			int got = s.byte() & 1 ? rpc_eventnow(h, &m) : rpc_event(h, &m);
			check(got >= -1 && got <= 1);
			if (got == 0) {
				check(unsigned(m.t) <= WEreplace && m.s != nullptr);
				held.push_back(m);
			}
			break;
		}
		case 6:
			if (!held.empty()) {
				// rpc_bounce takes the text over, sent or not.
				rpc_bounce(h, &held.back());
				held.pop_back();
			}
			break;
		case 7:
			check(rpc_wouldblock(h) == (msgq_empty(&h->event) && !h->in.ready()));
			break;
		}
	}
	editor.drain();
	for (Msg &m : held)
		free(m.s);
	rpc_freehandle(h);
	close(sv[1]);
	return 0;
}
