/*
 * libmsg: the message library shared by the Quib editor and its clients.
 *
 * A client finds the editor through a FIFO, gets a connected stream socket
 * (client_connect), wraps it in a Handle (rpc_init) and then makes requests
 * (rpc_list, rpc_read, ...) and takes events (rpc_event).  The editor side
 * uses quibfifolisten, quib_connect and fifo_cleanup and the msg_ routines.
 *
 * Ownership in one paragraph: a text the library hands out (an event's text,
 * the reply text of rpc_list, rpc_getname and rpc_gettools) is a heap block
 * that the receiver releases with free(); a text passed into a request stays
 * the caller's; rpc_bounce takes over the text of the event it is given.
 * Error texts returned by requests belong to the library: never free them.
 *
 * Plain C (C99 or later) and C++.
 */
#ifndef LIBMSG_H
#define LIBMSG_H

#include <stdint.h>

#if defined(__GNUC__)
#define LIBMSG_API __attribute__((visibility("default")))
#else
#define LIBMSG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
	HSIZE = 12,         /* bytes gathered before a message's length is read */
	MAXERRMSG = 1024,   /* size of a handle's error text, NUL included */
	UTFmax = 3,         /* most UTF-8 bytes one text position takes */
	HEADERSIZE = 22,    /* fixed part of a message on the wire */
	COOKIE = 0xFEED,    /* magic number opening every message */
	/* Largest message a reader accepts, header and text included.  Room for
	 * reading 64 Mi positions of 3 bytes each (plus the header) while the
	 * buffer size stays well inside a signed 32-bit count.  A larger
	 * announcement is treated as a malformed message. */
	MAXMSGSIZE = 192 * 1024 * 1024 + 64,
	/* Seconds client_connect waits in accept for the editor to connect back. */
	CONNECT_TIMEOUT = 10
};

/* Boolean with false 0 and true 1.  C++ (and C23) have the keywords already;
 * there Bool is a plain 32-bit integer, which has the same size, alignment
 * and calling convention as the C enumeration. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ > 201710L) \
	|| defined(__bool_true_false_are_defined)
typedef unsigned int Bool;
#else
typedef enum Bool { false = 0, true = 1 } Bool;
#endif

/* Message types.  Events are distinct bits so a set of them fits a mask;
 * every reply is its request plus one.  A record may hold any 32-bit value
 * here (a peer can send any type), so C++ gets the enumeration's C size as
 * a fixed underlying type, under which every such value is valid. */
#ifdef __cplusplus
typedef enum Mtype : uint32_t {
#else
typedef enum Mtype {
#endif
	WEexec = 1,
	WEgoto = 2,
	WEdestroy = 4,
	WEreplace = 8,
	WEfencepost = 9,    /* every event is below this */
	WRerror = 10,
	WMlist = 11,
	WRlist = 12,
	WMnew = 13,
	WRnew = 14,
	WMattach = 15,
	WRattach = 16,
	WMsetname = 17,
	WRsetname = 18,
	WMgetname = 19,
	WRgetname = 20,
	WMsettools = 21,
	WRsettools = 22,
	WMgettools = 23,
	WRgettools = 24,
	WMread = 25,
	WRread = 26,
	WMreplace = 27,
	WRreplace = 28,
	WMexec = 29,
	WRexec = 30,
	WMgoto = 31,
	WRgoto = 32,
	WMfencepost = 33    /* one past the last request or reply */
} Mtype;

typedef int32_t Id;     /* window identifier; travels in 16 bits */

/* Text positions p0 up to, not including, p1. */
typedef struct Range {
	uint32_t p0;
	uint32_t p1;
} Range;

typedef struct Msg {
	Mtype t;
	int32_t m;          /* message number, stamped by the handle */
	Id w;
	Range r;
	unsigned short flag;
	char *s;            /* NUL-terminated text, or null (sent as "") */
} Msg;

/* One connection; opaque to clients. */
typedef struct Handle Handle;

/* The null range, for requests that concern no range. */
extern LIBMSG_API const Range nr;

/* Messages: fill, measure, flatten into wire form, parse, print. */
LIBMSG_API void msg_fill(Msg *m, Mtype t, int w, Range r, unsigned short flag, char *s);
LIBMSG_API int msg_size(Msg *m);
LIBMSG_API void msg_flatten(Msg *m, unsigned char *buf);
LIBMSG_API int msg_init(Msg *m, unsigned char *buf);
LIBMSG_API uint32_t msg_bufsize(unsigned char *buf);
LIBMSG_API void msg_print(Msg *m);

/* Handles and events.  Event operations return 0, or -1 on failure. */
LIBMSG_API Handle *rpc_init(int fd);
LIBMSG_API int rpc_fileno(Handle *h);
LIBMSG_API Bool rpc_isconnected(Handle *h);
LIBMSG_API void rpc_freehandle(Handle *h);
LIBMSG_API Bool rpc_wouldblock(Handle *h);
LIBMSG_API int rpc_event(Handle *h, Msg *m);
LIBMSG_API int rpc_bounce(Handle *h, Msg *m);
LIBMSG_API char *rpc_fill(Handle *h, Msg *msg, Mtype t, int w, Range r,
                          unsigned short flag, char *s);

/* A wait in read that a signal interrupts (EINTR) is by default a failed
 * read, like end of file.  With a hook set, the handle asks it instead:
 * 0 means go on waiting, nonzero means give up, and then the request fails
 * with "interrupted" and rpc_event returns -1.  The handle stays usable; a
 * reply that comes later for the abandoned request is discarded. */
typedef int (*rpc_interrupt_fn)(void);
LIBMSG_API void rpc_setinterrupt(Handle *h, rpc_interrupt_fn fn);

/* Requests.  Each returns a null pointer on success or an error text the
 * library keeps: "handle not connected", "lost connection", the editor's
 * error text, "interrupted" (see rpc_setinterrupt), "message too long" (the
 * request would exceed MAXMSGSIZE; nothing is sent) or, from rpc_read only,
 * "reply too long for range" (the editor sent more than the buffer holds).
 * On failure nothing is written through output parameters. */
LIBMSG_API char *rpc_list(Handle *h, char **bufptr);
LIBMSG_API char *rpc_new(Handle *h, char *s, int *id, unsigned short backup);
/* buf must have room for UTFmax * (r.p1 - r.p0) + 1 bytes (1 if p1 <= p0). */
LIBMSG_API char *rpc_read(Handle *h, int w, Range r, char *buf);
LIBMSG_API char *rpc_goto(Handle *h, int *w, Range *r, char *s, Bool setdot);
LIBMSG_API char *rpc_getname(Handle *h, int w, char **s);
LIBMSG_API char *rpc_gettools(Handle *h, int w, char **s);
LIBMSG_API char *rpc_replace(Handle *h, int w, Range r, char *s);
LIBMSG_API char *rpc_exec(Handle *h, int w, char *s);
LIBMSG_API char *rpc_attach(Handle *h, int w, unsigned short mask);
LIBMSG_API char *rpc_setname(Handle *h, int w, char *name);
LIBMSG_API char *rpc_settools(Handle *h, int w, char *name);

/* Rendezvous.  Each returns a descriptor, or -1 with a message on stderr. */
LIBMSG_API int quibfifolisten(void);            /* editor */
LIBMSG_API void fifo_cleanup(void);             /* editor */
LIBMSG_API int quib_connect(char *addrname, int n); /* editor */
LIBMSG_API int quibfifotalk(void);              /* client */
LIBMSG_API int client_connect(void);            /* client */

/* Memory: these end the process instead of failing. */
LIBMSG_API void *salloc(int size);
LIBMSG_API void *srealloc(void *orig, int size);
LIBMSG_API void eprintf(const char *fmt, ...);

/* Range arithmetic. */
LIBMSG_API uint32_t ladjust(uint32_t val, Range r, int32_t len);
LIBMSG_API uint32_t radjust(uint32_t val, Range r, int32_t len);
LIBMSG_API int32_t clip(int32_t orig, int32_t low, int32_t high);
LIBMSG_API uint32_t pclipr(uint32_t p, Range r);
LIBMSG_API Range rclip(Range r, Range c);
LIBMSG_API Range intersect(Range a, Range b);
LIBMSG_API Range range(uint32_t p0, uint32_t p1);

#ifdef __cplusplus
}
#endif

#endif /* LIBMSG_H */
