/* Compiled, never run: a client passes string literals to every function
 * that takes a text.  Built as C99 here and as C++ by literals.cpp, both with
 * -Werror -Wwrite-strings, so a text parameter that lost its const fails the
 * build. */
#include "libmsg.h"

void literals(Handle *h) {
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

/* The limits stand in one enumeration: arithmetic between them is no
 * mixing of enumerations, which C++20 warns about. */
int limits(void) { return MAXERRMSG + HSIZE + MAXTEXT + UTFmax * HEADERSIZE; }
