"""watch_events.py for quib.aio: attaches to a window for replace events,
prints "ready", takes COUNT events with ``async for ev in c.events()``, and
prints the rate (events a second from the first to the last), the number
taken, and how many came out of order.  A SIGTERM ends the wait and reports
what came.

    python3 watch_events_aio.py WINDOW COUNT
"""
import asyncio
import signal
import sys
import time

import quib
import quib.aio
from watch_events import report


async def watch(w, count):
    texts = []
    first = last = 0.0
    async with await quib.aio.connect() as c:
        await c.attach(w, quib.REPLACE)
        stop = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.cancel)
        print("ready", flush=True)

        async def take():
            nonlocal first
            async for ev in c.events():
                if not texts:
                    first = time.perf_counter()
                texts.append(ev.text)
                if len(texts) == count:
                    return
        taker = asyncio.ensure_future(take())
        await asyncio.wait([taker, stop], return_when=asyncio.FIRST_COMPLETED)
        last = time.perf_counter()
        taker.cancel()
    return texts, first, last


def main():
    w, count = int(sys.argv[1]), int(sys.argv[2])
    report(*asyncio.run(watch(w, count)))


if __name__ == "__main__":
    main()
