/*
 * A C client of libmsg: connects to the editor named by $QUIBFIFO and makes
 * every request once, printing what comes back.  Exits 0 when all worked.
 *
 *   cc -std=c99 -Wall c_client.c $(pkg-config --cflags --libs libmsg) \
 *       -Wl,-rpath,"$(pkg-config --variable=libdir libmsg)"
 *
 * (the rpath lets it find libmsg.so at run time: see libmsg/README.md).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libmsg.h>

static int failures;

static void check(const char *what, char *err) {
	if (err != NULL) {
		printf("%s: error: %s\n", what, err);
		failures++;
	}
}

int main(void) {
	int fd = client_connect();
	if (fd < 0) {
		fprintf(stderr, "c_client: cannot reach the editor\n");
		return 1;
	}
	Handle *h = rpc_init(fd);

	int w = 0;
	check("new", rpc_new(h, "c-client-scratch", &w, 0));
	printf("new window %d\n", w);
	check("replace", rpc_replace(h, w, range(0, 0), "hello from C\nsecond line\n"));

	char buf[3 * 5 + 1];
	check("read", rpc_read(h, w, range(0, 5), buf));
	printf("read [%s]\n", buf);

	check("setname", rpc_setname(h, w, "c-client-renamed"));
	char *name = NULL;
	check("getname", rpc_getname(h, w, &name));
	printf("name [%s]\n", name ? name : "");
	free(name);

	check("settools", rpc_settools(h, w, "Sort Count"));
	char *tools = NULL;
	check("gettools", rpc_gettools(h, w, &tools));
	printf("tools [%s]\n", tools ? tools : "");
	free(tools);

	char *list = NULL;
	check("list", rpc_list(h, &list));
	printf("list:\n%s", list ? list : "");
	free(list);

	int gw = w;
	Range r = nr;
	check("goto", rpc_goto(h, &gw, &r, "second", true));
	printf("goto %d (%u,%u)\n", gw, (unsigned)r.p0, (unsigned)r.p1);

	/* A second connection watches the window close. */
	int fd2 = client_connect();
	if (fd2 < 0) {
		fprintf(stderr, "c_client: second connection failed\n");
		return 1;
	}
	Handle *watcher = rpc_init(fd2);
	check("attach", rpc_attach(watcher, w, WEdestroy));
	/* An unknown command is the editor's error, reported as such. */
	char *err = rpc_exec(h, w, "NoSuchCommand");
	printf("exec NoSuchCommand: %s\n", err ? err : "(ran)");
	check("exec Del", rpc_exec(h, w, "Del"));

	Msg m;
	if (rpc_event(watcher, &m) == 0) {
		printf("event type %d for window %d\n", (int)m.t, (int)m.w);
		free(m.s);
	} else {
		printf("event: lost connection\n");
		failures++;
	}
	rpc_freehandle(watcher);
	rpc_freehandle(h);
	printf("%s\n", failures ? "FAILED" : "all requests made");
	return failures != 0;
}
