// The sans-I/O protocol core of quib.aio against a hostile editor, on the
// same inputs as the handle target (its corpus is replayed here too): a
// script of what the editor writes, split where the input chooses, and of
// what the client does in between (requests, taking messages, giving
// requests up, bounces).
//
// Properties: a reply is handed out only for a request still awaited, and
// once; an event's type is an event's; a text never reaches past its
// message; a broken stream stays broken; everything the client encodes is
// one well-formed message, its requests numbered one after another.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_script.h"
#include "protocol.h"
#include "reader.h"

namespace {

using fuzzing::check;
using fuzzing::Script;

// Flattens m and checks that it reads back as the one message it is.
void encoded(const Msg &m) {
	std::vector<unsigned char> wire(size_t(msg_size(&m)));
	msg_flatten(&m, wire.data());
	MsgReader back;
	back.feed(wire.data(), wire.size());
	Msg got;
	check(back.next(&got) == 1 && back.pending() == 0);
	check(got.t == (unsigned(m.t) & 0xFFFF) && got.m == (m.m & 0xFFFF) && got.w == m.w);
	check(strcmp(got.s, m.s ? m.s : "") == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	Protocol p;
	Script s(data, size);
	std::set<int> awaited; // what the client still waits for, by wire number
	unsigned expected = 0; // the number the next request must get
	bool broken = false;
	while (!s.done()) {
		switch (s.byte() % 8) {
		case 0:
		case 1:
		case 2: {
			std::string chunk = s.bytes(size_t(s.byte()) + 1);
			p.feed(chunk.data(), chunk.size());
			break;
		}
		case 3:
		case 4: {
			Msg m;
			std::string text = s.bytes(s.byte() % 32);
			int w = s.byte() & 1 ? int(s.byte()) : int(s.byte()) << 12;
			msg_fill(&m, Mtype(WMlist + 2 * (s.byte() % 11)), w,
			         range(s.byte(), s.byte()), s.byte(), text.c_str());
			Protocol::Refusal why = p.request(&m);
			check((why == Protocol::Refusal::window) == (w > 0xFFFF));
			if (why == Protocol::Refusal::none) {
				check(m.m == int(expected & 0xFFFF));
				expected++;
				awaited.insert(m.m);
				encoded(m);
			}
			check(p.nextnumber() == expected);
			break;
		}
		case 5: {
			Msg m;
			size_t len;
			Protocol::Kind kind = p.next(&m, &len);
			if (kind == Protocol::Kind::broken)
				broken = true;
			check(!broken || kind == Protocol::Kind::broken);
			if (kind == Protocol::Kind::event) {
				check(unsigned(m.t) <= WEreplace && memchr(m.s, 0, len) == nullptr);
				check(m.s[len] == 0);
			}
			if (kind == Protocol::Kind::reply) {
				check(unsigned(m.t) > WEreplace && awaited.erase(m.m) == 1);
				check(!p.awaited(m.m) && m.s[len] == 0);
			}
			break;
		}
		case 6:
			if (!awaited.empty()) {
				int number = *awaited.begin();
				p.abandon(number);
				awaited.erase(number);
			}
			break;
		case 7: {
			Msg m;
			std::string text = s.bytes(s.byte() % 16);
			msg_fill(&m, Mtype(s.byte() % 12), s.byte(), nr, 0, text.c_str());
			m.m = 0;
			Protocol::Refusal why = Protocol::bounce(m);
			check((why == Protocol::Refusal::noevent) == (unsigned(m.t) > WEfencepost));
			if (why == Protocol::Refusal::none)
				encoded(m);
			break;
		}
		}
	}
	return 0;
}
