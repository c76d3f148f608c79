// The message record and its wire form.  Integers are big-endian and moved
// one byte at a time, so neither byte order nor alignment matters.
#include <cstdio>
#include <cstring>

#include "libmsg.h"
#include "msg_header.h"

namespace {

// Bytes 0x12 0x34 give 0x1234, and the result is at most 65535.
unsigned get2(const unsigned char *p) { return unsigned(p[0]) << 8 | p[1]; }

uint32_t get4(const unsigned char *p) {
	// Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more would
	// overflow when moved up 24 bits.
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put2(unsigned char *p, unsigned n) {
	p[0] = (unsigned char)(n >> 8);
	p[1] = (unsigned char)n;
}

void put4(unsigned char *p, uint32_t n) {
	p[0] = (unsigned char)(n >> 24);
	p[1] = (unsigned char)(n >> 16);
	p[2] = (unsigned char)(n >> 8);
	p[3] = (unsigned char)n;
}

// Indexed by the numeric value of Mtype, so the order must follow the enum; null marks values
// without a name.
constexpr const char *typenames[WMfencepost + 1] = {
	nullptr,      "WEexec",    "WEgoto",    nullptr,       "WEdestroy",  nullptr,
	nullptr,      nullptr,     "WEreplace", "WEfencepost", "WRerror",    "WMlist",
	"WRlist",     "WMnew",     "WRnew",     "WMattach",    "WRattach",   "WMsetname",
	"WRsetname",  "WMgetname", "WRgetname", "WMsettools",  "WRsettools", "WMgettools",
	"WRgettools", "WMread",    "WRread",    "WMreplace",   "WRreplace",  "WMexec",
	"WRexec",     "WMgoto",    "WRgoto",    "WMfencepost",
};

const char *typename_of(Mtype t) {
	// As unsigned, a negative type becomes a huge number, so one comparison covers both ends of
	// the table.
	unsigned v = unsigned(t);
	if (v <= WMfencepost && typenames[v])
		return typenames[v];
	return "Unknown";
}

} // namespace

// m->m is left as it was; a caller that sends the record sets it separately.
void msg_fill(Msg *m, Mtype t, int w, Range r, unsigned short flag, const char *s) {
	m->t = t;
	m->w = w;
	m->r = r;
	m->flag = flag;
	// The record's text is char * because received texts are handed over to
	// be freed; a record filled here only borrows s, and nothing that sends it
	// writes through the pointer.
	m->s = const_cast<char *>(s);
}

// Null text counts as empty, and the NUL is included: "abc" takes HEADERSIZE + 4 bytes.
int msg_size(const Msg *m) { return HEADERSIZE + (m->s ? int(strlen(m->s)) : 0) + 1; }

void msg_flatten_header(const Msg *m, size_t text_len, unsigned char *buf) {
	put2(buf, COOKIE);
	put2(buf + 2, unsigned(m->t) & 0xFFFF);
	put4(buf + 4, uint32_t(HEADERSIZE + text_len + 1));
	put2(buf + 8, unsigned(m->m) & 0xFFFF);
	put2(buf + 10, unsigned(m->w) & 0xFFFF);
	put4(buf + 12, m->r.p0);
	put4(buf + 16, m->r.p1);
	put2(buf + 20, m->flag);
}

// buf must have room for msg_size(m) bytes.
void msg_flatten(const Msg *m, unsigned char *buf) {
	const char *s = m->s ? m->s : "";
	size_t len = strlen(s);
	msg_flatten_header(m, len, buf);
	memcpy(buf + HEADERSIZE, s, len + 1);
}

void msg_read_header(Msg *m, const unsigned char *buf) {
	m->t = Mtype(get2(buf + 2));
	// The sign is lost in 16 bits: -1 is sent as 0xFFFF and comes back as 65535.
	m->m = int32_t(get2(buf + 8));
	m->w = Id(get2(buf + 10));
	m->r.p0 = get4(buf + 12);
	m->r.p1 = get4(buf + 16);
	m->flag = (unsigned short)get2(buf + 20);
	m->s = nullptr;
}

// The whole message must already be in buf. On success m->s points into buf, so it lives only as
// long as buf does; on -1, m is untouched.
int msg_init(Msg *m, unsigned char *buf) {
	uint32_t len = get4(buf + 4);
	if (get2(buf) != COOKIE)
		return -1;
	if (len < HEADERSIZE + 1)
		return -1;
	msg_read_header(m, buf);
	m->s = (char *)buf + HEADERSIZE;
	// Ends the text inside the message whatever byte arrived last.
	buf[len - 1] = 0;
	return 0;
}

// Needs just the first eight bytes.
uint32_t msg_bufsize(const unsigned char *buf) { return get4(buf + 4); }

void msg_print(const Msg *m) {
	printf("(%s, %d, %d, %d, (%lu,%lu), [%s]) ", typename_of(m->t), m->m, m->w, int(m->flag),
	       (unsigned long)m->r.p0, (unsigned long)m->r.p1, m->s ? m->s : "");
}
