/* Compiled as C99: the header must give C the same records as C++. */
#include <stddef.h>

#include "libmsg.h"

void c_layout(size_t out[8]) {
	Msg m;
	msg_fill(&m, WMlist, 0, nr, 0, NULL);
	out[0] = sizeof(Msg);
	out[1] = offsetof(Msg, w);
	out[2] = offsetof(Msg, r);
	out[3] = offsetof(Msg, flag);
	out[4] = offsetof(Msg, s);
	out[5] = sizeof(Bool);
	out[6] = sizeof(Mtype);
	out[7] = (size_t)(true + 2 * (false == 0));
}
