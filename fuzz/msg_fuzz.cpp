// msg_bufsize and msg_init on arbitrary bytes: whatever parses must flatten
// back into the same bytes, and nothing may be read or written outside the
// message that the header announces.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libmsg.h"

namespace {

void check(bool ok) {
	if (!ok)
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	if (size < 8)
		return 0;
	// Exactly the announced bytes, in an allocation of their own, so that the
	// sanitizer sees any access past the message.
	std::vector<unsigned char> head(data, data + 8);
	uint32_t len = msg_bufsize(head.data());
	if (len > size || len > uint32_t(MAXMSGSIZE) || len < HEADERSIZE)
		return 0;
	std::vector<unsigned char> bytes(data, data + len);
	Msg m;
	if (msg_init(&m, bytes.data()) < 0) {
		// Refused only for a wrong cookie or a size without room for the NUL.
		check((bytes[0] << 8 | bytes[1]) != COOKIE || len < HEADERSIZE + 1);
		return 0;
	}
	check(len >= HEADERSIZE + 1);
	check(m.s == (char *)bytes.data() + HEADERSIZE);
	check(bytes[len - 1] == 0);
	size_t textlen = strlen(m.s);
	check(textlen <= len - HEADERSIZE - 1);

	std::vector<unsigned char> again(size_t(msg_size(&m)));
	msg_flatten(&m, again.data());
	if (textlen == len - HEADERSIZE - 1) {
		// No NUL inside the text: the round trip is exact.
		check(again == bytes);
	} else {
		// A NUL inside the text ends it: the same message, shorter.
		check(again.size() == HEADERSIZE + textlen + 1);
		check(memcmp(again.data(), bytes.data(), 4) == 0);
		check(memcmp(again.data() + 8, bytes.data() + 8, HEADERSIZE - 8 + textlen) == 0);
	}
	Msg back;
	check(msg_init(&back, again.data()) == 0);
	check(back.t == m.t && back.m == m.m && back.w == m.w && back.flag == m.flag);
	check(back.r.p0 == m.r.p0 && back.r.p1 == m.r.p1 && strcmp(back.s, m.s) == 0);
	return 0;
}
