"""The rows of quib.aio for bench/table.py, side by side with the blocking
module's and with the same floors, measured in the same rounds:

- an asyncio round trip (getname awaited on one connection) against the
  blocking getname and the two C processes passing 25 bytes back and forth;
- events into ``async for`` against the blocking event() loop and the C
  reader of back-to-back 25-byte messages, with the same producers.
"""
import asyncio
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def aio_getname_us(bench, n):
    """µs per awaited getname, connection made beforehand."""
    import quib.aio
    w = bench.windows["ascii"][0]

    async def measure():
        async with await quib.aio.connect() as c:
            getname = c.getname
            for _ in range(n // 10):   # a warm-up, not counted
                await getname(w)
            t = time.perf_counter()
            for _ in range(n):
                await getname(w)
            return (time.perf_counter() - t) / n * 1e6
    return asyncio.run(measure())


def events_into(bench, row, watcher_script, depth):
    """Events a second into a watcher process (blocking or asyncio) while the
    producers replace the watched window (emptied first, before anyone
    watches it); the rows count what was lost."""
    n = bench.n_pipe if depth > 1 else bench.n_wait
    total = n * bench.producers
    if bench.events_len:
        bench.con.replace(bench.events_w, 0, bench.events_len, "")
    env = dict(os.environ, PYTHONPATH=os.path.join(bench.build, "tools", "python"))
    watcher = subprocess.Popen([sys.executable, os.path.join(HERE, watcher_script),
                                str(bench.events_w), str(total)],
                               env=env, stdout=subprocess.PIPE, text=True)
    if watcher.stdout.readline().strip() != "ready":
        raise RuntimeError("the event watcher did not start")
    producers = [subprocess.Popen([bench.probe_path, "produce", str(bench.events_w), str(n),
                                   str(depth), str(k)], stdout=subprocess.DEVNULL)
                 for k in range(bench.producers)]
    for p in producers:
        if p.wait() != 0:
            raise RuntimeError("a producer failed")
    bench.events_len = sum(len("%d:%d;" % (k, i)) for k in range(bench.producers)
                           for i in range(n))
    try:
        out, _ = watcher.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        watcher.send_signal(signal.SIGTERM)
        out, _ = watcher.communicate()
    rate, got, disorder = out.split()
    lost = total - int(got)
    if lost or int(disorder):
        row.notes.append("round %d: %d lost, %d out of order" % (len(row.values) + 1,
                                                                lost, int(disorder)))
    row.lost = getattr(row, "lost", 0) + lost
    return float(rate)


def rows(bench, Row):
    """The rows, each section with its floor measured beside it."""
    out = []
    add = lambda *a, **k: out.append(Row(*a, **k)) or out[-1]

    s = "asyncio round trip (getname), quib.aio against the blocking module"
    floor = add(s, "floor: two C processes, 25 bytes", "us",
                lambda: bench.probe("pingpong", bench.n_rtt))
    add(s, "Python quib getname (blocking)", "us", bench.py_getname, floor)
    add(s, "Python quib.aio await getname", "us", lambda: aio_getname_us(bench, bench.n_rtt),
        floor)

    s = "events into async for, %d pipelined producers" % bench.producers
    floor = add(s, "floor: C reader of back-to-back 25-byte messages", "events/s",
                lambda: bench.probe("push", bench.n_push))
    r = add(s, "Python event() loop (blocking)", "events/s", None, floor)
    r.measure = lambda r=r: events_into(bench, r, "watch_events.py", 64)
    r = add(s, "Python quib.aio async for", "events/s", None, floor)
    r.measure = lambda r=r: events_into(bench, r, "watch_events_aio.py", 64)
    return out
