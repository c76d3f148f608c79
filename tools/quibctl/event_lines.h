// One event as one line of text, in two forms that give the event's text
// back byte for byte after decoding (see README.md for both).
#pragma once

#include <string>
#include <string_view>

#include <libmsg.h>

namespace quibctl {

// "exec", "goto", "destroy", "replace", or the type's number.
std::string event_name(Mtype t);

// TYPE TAB W TAB R0 TAB R1 TAB TEXT NEWLINE, the text with \\, \t, \n and
// \r escaped and every other byte as it came.
std::string tsv_line(const Msg &e);

// {"type":..,"w":..,"r0":..,"r1":..,"text":..} and a newline.  A text that
// is not valid UTF-8 has each bad byte as U+FFFD in "text" and the exact
// bytes in "base64".
std::string json_line(const Msg &e);

// The pieces, exposed for the tests of the formats.
bool valid_utf8(std::string_view s);
std::string base64(std::string_view bytes);

} // namespace quibctl
