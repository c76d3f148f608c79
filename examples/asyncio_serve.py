#!/usr/bin/env python3
"""Serve a command in an editor window with quib.aio's command host.

    python3 examples/asyncio_serve.py NAME

opens the window NAME (or finds it) and puts Stamp in its tools.  Running
Stamp there puts the time at the top of the window; every other command is
handed back to the editor, which carries it out.  Meanwhile another task on
the same connection does other work: it shows in the window's tools how
long the server has run (its requests wait their turn beside the host's).
The program ends when the window is closed (Del), on Ctrl-C or on SIGTERM.
"""

import asyncio
import contextlib
import sys
import time

import quib.aio

COMMAND = "Stamp"


async def show_uptime(c: quib.aio.Connection, w: int) -> None:
    started = time.monotonic()
    while True:
        await asyncio.sleep(1)
        await c.settools(w, f"{COMMAND} | serving for {int(time.monotonic() - started)} s")


async def main(name: str) -> None:
    async with await quib.aio.connect() as c:
        w = await c.win(name, 0)
        await c.settools(w, COMMAND)
        host = quib.aio.CommandHost()

        @host.command(COMMAND, window=w)
        async def stamp(c: quib.aio.Connection, w: int, command: str, arg: str) -> None:
            await c.replace(w, 0, 0, time.strftime("%Y-%m-%d %H:%M:%S\n"))

        print(f"serving {COMMAND} in window {w}", flush=True)
        uptime = asyncio.create_task(show_uptime(c, w))
        try:
            await host.serve(c)
        finally:
            uptime.cancel()
            with contextlib.suppress(asyncio.CancelledError, quib.error):
                await uptime
        if not host.windows:
            print("window closed", flush=True)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} NAME")
    asyncio.run(main(sys.argv[1]))
