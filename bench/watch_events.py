"""The Python side of the events rows of bench/table.py: attaches to a
window for replace events, prints "ready", takes COUNT events with
event(), and prints the rate (events a second from the first to the last),
the number taken, and how many came out of order (each producer numbers its
texts "producer:sequence;").  A SIGTERM ends the wait and reports what came.

    python3 watch_events.py WINDOW COUNT
    python3 watch_events.py --stream COUNT
    python3 watch_events.py --wire-stream COUNT

With --stream the peer at QUIBFIFO is bench_probe serve-events, which sends
events unasked and answers nothing: no attach, and every text is the same,
so there is no order to check.  --wire-stream is the same with the
pure-Python client of bench/wire_client.py in place of the module.
"""
import signal
import sys
import time

import quib
import wire_client


class Stop(Exception):
    pass


def stop(signum, frame):
    raise Stop


def main():
    stream = sys.argv[1] in ("--stream", "--wire-stream")
    count = int(sys.argv[2])
    if sys.argv[1] == "--wire-stream":
        con = wire_client.WireClient()
    else:
        con = quib.Connection()
    if not stream:
        con.attach(int(sys.argv[1]), quib.REPLACE)
    signal.signal(signal.SIGTERM, stop)
    print("ready", flush=True)
    texts = []
    event = con.event
    first = last = 0.0
    try:
        texts.append(event()[4])
        first = time.perf_counter()
        for _ in range(count - 1):
            texts.append(event()[4])
        last = time.perf_counter()
    except Stop:
        last = time.perf_counter()
    report(texts, first, last, check_order=not stream)


def report(texts, first, last, check_order=True):
    """Prints the rate, the number of events taken and how many came out of
    each producer's order."""
    seen = {}
    disorder = 0
    for t in texts if check_order else ():
        producer, seq = t.rstrip(";").split(":")
        if int(seq) != seen.get(producer, -1) + 1:
            disorder += 1
        seen[producer] = int(seq)
    rate = (len(texts) - 1) / (last - first) if len(texts) > 1 and last > first else 0.0
    print(rate, len(texts), disorder)


if __name__ == "__main__":
    main()
