// The client's requests: each is one message to the editor and one reply.
// On failure none of them writes through its output parameters.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rpc_private.h"

const Range nr = {0, 0};

namespace {

const char replytoolong[] = "reply too long for range";
const char badwindow[] = "window id out of range";

// A window id travels in 16 bits, so 65537 would reach window 1: an id the
// wire cannot carry fails here, before anything is sent.
bool sendable(int w) { return w >= 0 && w <= 0xFFFF; }

char *badid(Handle *h) { return fail(h, RPC_EOUTOFRANGE, badwindow); }

// Bytes that rpc_read's caller has room for: UTFmax per position and the
// NUL.  Counted in 64 bits, where 3 * 2^32 positions cannot wrap.
uint64_t readroom(Range r) { return r.p1 > r.p0 ? uint64_t(UTFmax) * (r.p1 - r.p0) + 1 : 1; }

// Performs a request whose reply text is the result, handing it over.
char *textrequest(Handle *h, Mtype t, int w, char **out) {
	if (!sendable(w))
		return badid(h);
	Msg m;
	char *err = rpc_fill(h, &m, t, w, nr, 0, nullptr);
	if (err == nullptr)
		*out = m.s;
	return err;
}

} // namespace

char *rpc_list(Handle *h, char **bufptr) { return textrequest(h, WMlist, 0, bufptr); }

char *rpc_new(Handle *h, const char *s, int *id, unsigned short backup) {
	Msg m;
	char *err = rpc_fill(h, &m, WMnew, 0, nr, backup, s);
	if (err != nullptr)
		return err;
	*id = m.w;
	free(m.s);
	return nullptr;
}

// A reply longer than the room r gives fails whole rather than being cut,
// which could split a character in two.
char *rpc_read(Handle *h, int w, Range r, char *buf) {
	struct Room {
		char *buf;
		uint64_t room;
	} room = {buf, readroom(r)};
	auto copy = [](void *arg, const char *text, size_t len) {
		Room *into = static_cast<Room *>(arg);
		if (len + 1 > into->room)
			return 1;
		memcpy(into->buf, text, len);
		into->buf[len] = 0;
		return 0;
	};
	return rpc_readwith(h, w, r, copy, &room);
}

char *rpc_readwith(Handle *h, int w, Range r, int (*take)(void *arg, const char *text, size_t len),
                   void *arg) {
	if (!sendable(w))
		return badid(h);
	Msg m;
	msg_fill(&m, WMread, w, r, 0, nullptr);
	Landing land = {take, arg, false};
	char *err = rpc(h, &m, &land);
	if (err == nullptr && land.refused)
		return fail(h, RPC_ETOOLARGE, replytoolong);
	return err;
}

char *rpc_goto(Handle *h, int *w, Range *r, const char *s, Bool setdot) {
	if (!sendable(*w))
		return badid(h);
	Msg m;
	char *err = rpc_fill(h, &m, WMgoto, *w, *r, (unsigned short)setdot, s);
	if (err != nullptr)
		return err;
	*w = m.w;
	*r = m.r;
	free(m.s);
	return nullptr;
}

namespace {

constexpr uint32_t LASTPOSITION = UINT32_MAX;

// An empty read at p: whether p lies within the text (0 up to its length).
// False with *err the editor's refusal; any other failure is the search's.
bool within(Handle *h, int w, uint32_t p, char **err) {
	char nul[1];
	*err = rpc_read(h, w, range(p, p), nul);
	return *err == nullptr;
}

bool refused(Handle *h) { return rpc_failure(h) == RPC_EREFUSED; }

} // namespace

char *rpc_length(Handle *h, int w, uint32_t *len) {
	char *err;
	// Doubling: good is a position known to be within the text, bad one
	// known past its end.
	uint32_t good = 0, bad = 1;
	bool goodknown = false;
	while (within(h, w, bad, &err)) {
		good = bad;
		goodknown = true;
		if (bad == LASTPOSITION)
			break;
		bad = bad > LASTPOSITION / 2 ? LASTPOSITION : bad * 2;
	}
	if (err != nullptr && !refused(h))
		return err;
	// Position 0 of a window that exists is always within; a refusal
	// there is the window's (no such window), not the range's.
	if (!goodknown && !within(h, w, 0, &err))
		return err;
	while (bad - good > 1) {
		uint32_t mid = good + (bad - good) / 2;
		if (within(h, w, mid, &err))
			good = mid;
		else if (refused(h))
			bad = mid;
		else
			return err;
	}
	// The last request was refused, the search as a whole is not.
	h->failure = RPC_OK;
	*len = good;
	return nullptr;
}

char *rpc_getname(Handle *h, int w, char **s) { return textrequest(h, WMgetname, w, s); }

char *rpc_gettools(Handle *h, int w, char **s) { return textrequest(h, WMgettools, w, s); }

char *rpc_replace(Handle *h, int w, Range r, const char *s) {
	if (!sendable(w))
		return badid(h);
	return simple(h, WMreplace, w, r, s, 0);
}

char *rpc_exec(Handle *h, int w, const char *s) {
	if (!sendable(w))
		return badid(h);
	return simple(h, WMexec, w, nr, s, 0);
}

char *rpc_attach(Handle *h, int w, unsigned short mask) {
	if (!sendable(w))
		return badid(h);
	return simple(h, WMattach, w, nr, nullptr, mask);
}

char *rpc_setname(Handle *h, int w, const char *name) {
	if (!sendable(w))
		return badid(h);
	return simple(h, WMsetname, w, nr, name, 0);
}

char *rpc_settools(Handle *h, int w, const char *name) {
	if (!sendable(w))
		return badid(h);
	return simple(h, WMsettools, w, nr, name, 0);
}
