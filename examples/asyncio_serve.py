#!/usr/bin/env python3
"""Serve a command in an editor window from an asyncio program.

    python3 examples/asyncio_serve.py NAME

opens the window NAME (or finds it), puts Stamp in its tools and watches
it.  Running Stamp there puts the time at the top of the window; every
other command is handed back to the editor.  Meanwhile another task of the
same program does other work: it shows in the window's tools how long the
server has run.  The program ends when the window is closed (Del) or on
Ctrl-C.

The connection's socket goes to the event loop with add_reader.  The rule
that makes this correct: take the events the connection already holds
(event(timeout=0) until it gives None) before waiting on the socket, since
events that arrive while a request waits for its reply are held by the
connection, not the socket.
"""

import asyncio
import contextlib
import sys
import time

import quib

COMMAND = "Stamp"

def handle(conn: quib.ConnectionType, w: int, event: quib.Event) -> bool:
    """Serves one event; False once the window is gone."""
    kind, text = event.type, event.text.strip()
    if kind == quib.DESTROY:
        return False
    if kind == quib.EXEC and text == COMMAND:
        conn.replace(w, 0, 0, time.strftime("%Y-%m-%d %H:%M:%S\n"))
    elif kind == quib.EXEC:
        conn.bounce(event)  # not ours: the editor runs it
    return True


async def serve(conn: quib.ConnectionType, w: int) -> None:
    loop = asyncio.get_running_loop()
    readable = asyncio.Event()
    fd = conn.fileno()
    loop.add_reader(fd, readable.set)
    try:
        while True:
            while (event := conn.event(timeout=0)) is not None:
                if not handle(conn, w, event):
                    return
            readable.clear()  # the socket is level-triggered: bytes left set it again
            await readable.wait()
    finally:
        loop.remove_reader(fd)


async def show_uptime(w: int) -> None:
    """The other work: a connection of its own, so that its replies never
    take the server's events."""
    with quib.Connection() as conn:
        started = time.monotonic()
        while True:
            await asyncio.sleep(1)
            conn.settools(w, f"{COMMAND} | serving for {int(time.monotonic() - started)} s")


async def main(name: str) -> None:
    with quib.Connection() as conn:
        w = conn.win(name, 0)
        conn.settools(w, COMMAND)
        conn.attach(w, quib.EXEC | quib.DESTROY)
        print(f"serving {COMMAND} in window {w}", flush=True)
        uptime = asyncio.create_task(show_uptime(w))
        try:
            await serve(conn, w)
            print("window closed", flush=True)
        finally:
            uptime.cancel()
            with contextlib.suppress(asyncio.CancelledError, quib.error):
                await uptime


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} NAME")
    with contextlib.suppress(KeyboardInterrupt):
        asyncio.run(main(sys.argv[1]))
