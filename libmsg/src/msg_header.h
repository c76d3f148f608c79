// The wire form's header on its own, for a writer that puts the text in
// place itself (the editor encodes long replies straight into its output)
// and knows the text's length before it writes the header, and for a
// reader that acts on a message before its text is all in (the editor
// prepares a large replace as it arrives).
#pragma once

#include <cstddef>

#include "libmsg.h"

// Writes the HEADERSIZE bytes of m's header to buf, announcing a text of
// text_len bytes and its NUL; m->s is not looked at.
void msg_flatten_header(const Msg *m, size_t text_len, unsigned char *buf);

// Reads the fields of the HEADERSIZE bytes at buf into m, whose text is
// left null; the cookie and length are the caller's to check.
void msg_read_header(Msg *m, const unsigned char *buf);
