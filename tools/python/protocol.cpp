#include "protocol.h"

#include <cstring>

Protocol::Kind Protocol::next(Msg *m, size_t *len) {
	// The message handed out last stayed in place, so that its text could
	// be taken where it lies; it goes now.
	if (popfront_) {
		in_.pop();
		popfront_ = false;
	}
	for (;;) {
		int got = in_.peek(m);
		if (got < 0)
			return Kind::broken;
		if (got == 0)
			return Kind::none;
		size_t whole = in_.front_size() - HEADERSIZE - 1;
		const void *nul = memchr(m->s, 0, whole);
		*len = nul ? size_t(static_cast<const char *>(nul) - m->s) : whole;
		if (unsigned(m->t) <= WEreplace) {
			popfront_ = true;
			return Kind::event;
		}
		// Anything else is a reply (as the library routes them); only one
		// that is awaited is handed out, and only once.
		if (awaited(m->m)) {
			awaited_[size_t(m->m) & 0xFFFF] = false;
			popfront_ = true;
			return Kind::reply;
		}
		in_.pop();
	}
}

Protocol::Refusal Protocol::check(const Msg &m) {
	if (m.w < 0 || m.w > 0xFFFF)
		return Refusal::window;
	if (m.s != nullptr && strlen(m.s) > maxtext)
		return Refusal::toolong;
	return Refusal::none;
}

Protocol::Refusal Protocol::request(Msg *m) {
	Refusal why = check(*m);
	if (why != Refusal::none)
		return why;
	m->m = int(id_ & 0xFFFF);
	id_++;
	awaited_[size_t(m->m)] = true;
	return Refusal::none;
}

Protocol::Refusal Protocol::bounce(const Msg &m) {
	if (unsigned(m.t) > WEfencepost)
		return Refusal::noevent;
	return check(m);
}
