// Feeds arbitrary bytes to the handle's message cutter in chunks that the
// input chooses too, as a peer controls both the bytes and their split.
//
// Input: byte 0 picks the overflow rule and how often events are taken;
// then records of one length byte (the chunk size, 1..256) followed by that
// many bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rpc_private.h"

namespace {

void check(bool ok) {
	if (!ok)
		abort();
}

void take_events(Handle *h) {
	Msg m;
	while (!msgq_empty(&h->event)) {
		m = msgq_pop(&h->event);
		check(strlen(m.s) < size_t(MAXMSGSIZE));
		free(m.s);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	if (size == 0)
		return 0;
	const Overflow overflow = data[0] & 1 ? Overflow::keep : Overflow::drop;
	const unsigned take_every = (data[0] >> 1) & 7;
	Handle *h = rpc_init(-1); // no socket: the bytes come from the input
	size_t at = 1;
	for (unsigned chunk = 0; at < size; chunk++) {
		size_t len = size_t(data[at++]) + 1;
		len = std::min(len, size - at);
		// A read never brings more than the room after the pending bytes.
		while (len > 0) {
			size_t room = h->in.capacity() - h->in.pending();
			size_t k = std::min(len, room);
			h->in.feed(data + at, k);
			at += k;
			len -= k;
			size_t before = h->in.capacity();
			if (cutmessages(h, overflow) < 0) {
				rpc_freehandle(h);
				return 0;
			}
			check(h->in.pending() <= h->in.capacity());
			check(h->in.capacity() >= before);
			check(h->in.capacity() <= size_t(MAXMSGSIZE) + 128);
			check(h->reply.n >= 0 && h->reply.n <= 20);
			if (take_every && chunk % take_every == 0)
				take_events(h);
			if (h->in.pending() == h->in.capacity())
				break; // a whole message waits for room in the queue
		}
		at += len;
	}
	take_events(h);
	rpc_freehandle(h);
	return 0;
}
