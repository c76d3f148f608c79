/* Compiled, never run: the same as literals.cpp for a C99 client, under
 * -Wwrite-strings, where a literal is a const char array. */
#include "libmsg.h"

void c_literals(Handle *h) {
	int w = 0;
	Range r = nr;
	Msg m;
	rpc_new(h, "notes.txt", &w, 0);
	rpc_goto(h, &w, &r, "/pattern/", true);
	rpc_replace(h, w, range(0, 0), "text");
	rpc_exec(h, w, "Del");
	rpc_setname(h, w, "name");
	rpc_settools(h, w, "Put Undo");
	rpc_fill(h, &m, WMexec, w, nr, 0, "Get");
	msg_fill(&m, WEexec, w, nr, 0, "Look");
	quib_connect("/tmp/quib-XXXXXX/socket", 23);
	eprintf("%s\n", "literal");
}
