#!/usr/bin/env python3
"""One table for every path: each row measured against a floor in the same
run, rows interleaved in rounds, medians with min and max, and the ratio to
the floor taken round by round.

    python3 bench/table.py --build build-bench [--rounds N] [--quick] [--only WORD]

The build directory must hold quib-headless, lineblob, bench_probe and the
module quib (bench/run.sh builds them in Release).  The driver starts an
editor of its own, fills its windows, and then measures each row once per
round, turning the order of the rows from round to round so that the shared
machine's noise falls on all of them alike.

Extra rows: every executable bench/rows/*.sh runs once per round with
QUIBFIFO (the editor), QUIB_BENCH_BUILD, QUIB_BENCH_QUICK (0 or 1) and
QUIB_BENCH_WINDOW_ASCII (a window of 16 Mi ASCII characters; fewer with
--quick) in its environment.  Each line it prints is one row:

    section<TAB>name<TAB>unit<TAB>value[<TAB>floor row's name]

where the unit ends in "/s" for a rate (higher is better) and is a time
otherwise.
"""
import argparse
import glob
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import aio_rows

HERE = os.path.dirname(os.path.abspath(__file__))


class Row:
    """One line of the table.  measure() gives one value per round; a row
    with a floor also gets the ratio of its value to the floor's value of
    the same round (value / floor for rates and times alike: for a rate
    above 1 is better, for a time below 1 is)."""

    def __init__(self, section, name, unit, measure, floor=None, target=None, also=()):
        self.section, self.name, self.unit = section, name, unit
        self.measure, self.floor, self.target = measure, floor, target
        self.values, self.ratios = [], []
        self.notes = []
        # Further floors, each ratio printed on a line of its own.
        self.also = [(f, []) for f in also]

    @property
    def rate(self):
        return self.unit.endswith("/s")


class Editor:
    def __init__(self, build, tmp):
        self.fifo = os.path.join(tmp, "fifo")
        env = dict(os.environ, QUIBFIFO=self.fifo)
        self.proc = subprocess.Popen([os.path.join(build, "headless", "quib-headless")],
                                     cwd=tmp, env=env, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "QUIBFIFO=" + self.fifo:
            self.stop()
            sys.exit("quib-headless did not announce its FIFO (got %r)" % line)
        os.environ["QUIBFIFO"] = self.fifo

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def ascii_text(chars):
    # Lines of prose and code of varied lengths, all ASCII.
    para = ("The editor keeps each window's text in a gap buffer; a read copies it out.\n"
            "    if (n > HSIZE && announced(p) <= n) return cut(p, n);  // \"whole\"\n"
            "\n"
            "C:\\work\\quib\\notes.txt: see the reply's range, then ask again.\n")
    return (para * (chars // len(para) + 1))[:chars]


def two_byte_text(chars):
    letters = "".join(chr(c) for c in range(0x430, 0x450))   # Cyrillic
    return (letters * (chars // len(letters) + 1))[:chars]


def three_byte_text(chars):
    letters = "".join(chr(c) for c in range(0x4E00, 0x4E40))   # CJK
    return (letters * (chars // len(letters) + 1))[:chars]


class Bench:
    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.quick = args.quick
        self.tmp = tempfile.mkdtemp(prefix="bench-table-")
        self.probe_path = os.path.join(self.build, "bench", "bench_probe")
        self.lineblob = os.path.join(self.build, "converter", "lineblob")
        sys.path.insert(0, os.path.join(self.build, "tools", "python"))
        sys.path.insert(0, HERE)
        import quib
        import wire_client
        self.quib = quib
        self.editor = Editor(self.build, self.tmp)
        self.con = quib.Connection()
        self.wire = wire_client.WireClient()
        q = self.quick
        self.big = (1 << 20) if q else (16 << 20)
        self.small = (64 << 10) if q else (1 << 20)
        self.n_rtt = 2000 if q else 20000
        self.n_push = 50000 if q else 1000000
        self.n_stream = 200000 if q else 3000000
        self.n_pipe = 5000 if q else 200000
        self.n_wait = 2000 if q else 40000
        self.producers = 3
        self.n_connect = 50 if q else 500
        self.corpus_mb, self.quotes_mb = (16, 4) if q else (256, 64)
        self.windows = {}
        self.utf8 = {}
        self.feeder = None
        self.setup()

    # --- setup ---

    def window(self, name, text):
        w = self.con.win(name, 0)
        self.con.replace(w, 0, 0, text)
        utf8 = text.encode()
        self.windows[name] = (w, len(text), len(utf8))
        self.utf8[name] = utf8
        return w

    def setup(self):
        self.window("ascii", ascii_text(self.big))
        self.window("two", two_byte_text(self.big))
        self.window("three", three_byte_text(self.big))
        self.window("small", ascii_text(self.small))
        self.events_w = self.window("events", "")
        self.events_len = 0
        self.corpus = os.path.join(self.tmp, "corpus.txt")
        self.quotes = os.path.join(self.tmp, "quotes.txt")
        self.probe("corpus", self.corpus, self.corpus_mb)
        self.probe("quotes", self.quotes, self.quotes_mb)
        # The copy floor writes as much as lineblob does from the same input.
        self.outsize = {}
        for path in (self.corpus, self.quotes):
            out = os.path.join(self.tmp, "size.rc")
            subprocess.run([self.lineblob, "TEXT", path, out], check=True)
            self.outsize[path] = os.path.getsize(out)
            os.unlink(out)

    def close(self):
        if self.feeder:
            self.feeder[0].close()
            self.feeder[1].wait()
        self.wire.close()
        del self.con
        self.editor.stop()
        subprocess.run(["rm", "-rf", self.tmp])

    def probe(self, *args):
        out = subprocess.run([self.probe_path] + [str(a) for a in args], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
        return float(out)

    # --- the rows' measurements ---

    def per_call_us(self, f, n):
        for _ in range(n // 10):   # a warm-up, not counted
            f()
        t = time.perf_counter()
        for _ in range(n):
            f()
        return (time.perf_counter() - t) / n * 1e6

    def py_getname(self):
        w = self.windows["ascii"][0]
        getname = self.con.getname
        return self.per_call_us(lambda: getname(w), self.n_rtt)

    def wire_getname(self):
        w = self.windows["ascii"][0]
        return self.per_call_us(lambda: self.wire.getname(w), self.n_rtt)

    def py_read(self, name):
        w, chars, nbytes = self.windows[name]
        # One read first, not counted, as bench_probe does for C: the
        # allocator settles on where a string of this size lives.
        del_me = self.con.read(w, 0, chars)
        del del_me
        rates = []
        for _ in range(3):
            t = time.perf_counter()
            s = self.con.read(w, 0, chars)
            rates.append(nbytes / (time.perf_counter() - t) / 1e6)
            if len(s) != chars:
                raise RuntimeError("read gave %d characters, not %d" % (len(s), chars))
            del s
        return statistics.median(rates)

    def socket_and_decode(self, name):
        """The floor of a Python read: the same bytes over a Unix socket
        from another process into a buffer made once, then CPython's own
        decode of the text's bytes, as read() must make the same str."""
        w, chars, nbytes = self.windows[name]
        utf8 = self.utf8[name]
        sock, feeder = self.feed_socket(nbytes)
        buf = bytearray(nbytes)
        view = memoryview(buf)
        rates = []
        for i in range(4):   # the first is a warm-up
            t = time.perf_counter()
            sock.send(b"x")
            got = 0
            while got < nbytes:
                k = sock.recv_into(view[got:])
                if k == 0:
                    raise RuntimeError("the feeder is gone")
                got += k
            s = utf8.decode("utf-8", "surrogateescape")
            if i:
                rates.append(nbytes / (time.perf_counter() - t) / 1e6)
            del s
        return statistics.median(rates)

    def feed_socket(self, nbytes):
        """A socket whose peer, bench_probe feed, answers each byte with
        nbytes bytes; one feeder for each size, the last one kept."""
        if self.feeder and self.feeder[2] == nbytes:
            return self.feeder[0], self.feeder[1]
        if self.feeder:
            self.feeder[0].close()
            self.feeder[1].wait()
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        proc = subprocess.Popen([self.probe_path, "feed", str(theirs.fileno()), str(nbytes)],
                                pass_fds=(theirs.fileno(),), stdout=subprocess.DEVNULL)
        theirs.close()
        self.feeder = (mine, proc, nbytes)
        return mine, proc

    def stream_events(self, row, mode):
        """Events a second on the batched stream of the floor, sent by
        bench_probe serve-events through the rendezvous, taken by a
        Python event() loop: the module's (watch_events.py --stream) or
        the pure-Python client's (--wire-stream)."""
        n = self.n_stream
        fifo = os.path.join(self.tmp, "stream-fifo")
        env = dict(os.environ, QUIBFIFO=fifo,
                   PYTHONPATH=os.pathsep.join([os.path.join(self.build, "tools", "python"), HERE]))
        server = subprocess.Popen([self.probe_path, "serve-events", str(n)], env=env,
                                  stdout=subprocess.PIPE, text=True)
        try:
            if server.stdout.readline().strip() != "ready":
                raise RuntimeError("serve-events did not start")
            out = subprocess.run([sys.executable, os.path.join(HERE, "watch_events.py"),
                                  mode, str(n)], env=env, stdout=subprocess.PIPE,
                                 text=True, check=True, timeout=120).stdout
        finally:
            try:
                server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        lines = out.split("\n")
        rate, got, _ = lines[1].split()
        row.lost = getattr(row, "lost", 0) + n - int(got)
        return float(rate)

    def quibctl_read(self, name):
        """quibctl read of a whole window into /dev/null, as a shell user runs
        it: the process, its connection and its length probes included."""
        w, chars, nbytes = self.windows[name]
        quibctl = os.path.join(self.build, "tools", "quibctl", "quibctl")
        rates = [nbytes / self.timed_run([quibctl, "read", str(w)], os.devnull) / 1e6
                 for _ in range(3)]
        return statistics.median(rates)

    def c_read(self, name):
        w, chars, nbytes = self.windows[name]
        return self.probe("read", w, chars, nbytes, 3)

    def events(self, row, depth):
        """Events a second into a Python event() loop in a process of its own,
        while the producers replace the watched window."""
        return aio_rows.events_into(self, row, "watch_events.py", depth)

    def timed_run(self, args, out_path):
        with open(out_path, "wb") as out:
            t = time.perf_counter()
            subprocess.run(args, stdout=out, check=True)
            return time.perf_counter() - t

    # Every output file is made empty before the clock starts, lineblob's
    # like the others': truncating the last round's hundreds of MB is not
    # the work being timed.
    def emptied(self, name):
        path = os.path.join(self.tmp, name)
        open(path, "wb").close()
        return path

    def lineblob_rate(self, path, mb):
        out = self.emptied("out.rc")
        return mb * 1.048576 / self.timed_run([self.lineblob, "TEXT", path, out], os.devnull)

    def cat_rate(self, path, mb):
        return mb * 1.048576 / self.timed_run(["cat", path], self.emptied("cat.out"))

    def copy_rate(self, path, mb):
        out = self.emptied("copy.out")
        return mb * 1.048576 / self.timed_run(
            [self.probe_path, "copy-floor", path, out, str(self.outsize[path])], os.devnull)

    def py_connect(self):
        quib = self.quib

        def once():
            c = quib.Connection()
            del c
        return self.per_call_us(once, self.n_connect)

    # --- the table ---

    def rows(self):
        w = lambda name: self.windows[name][0]
        mib = self.big >> 20 or 1
        big = "%d Mi" % (self.big >> 20) if self.big >= 1 << 20 else "%d Ki" % (self.big >> 10)
        small = "%d Mi" % (self.small >> 20) if self.small >= 1 << 20 else "%d Ki" % (self.small >> 10)
        rows = []
        add = lambda *a, **k: rows.append(Row(*a, **k)) or rows[-1]

        s = "Request round trip (getname)"
        rtt = add(s, "floor: two C processes, 25 bytes", "us",
                  lambda: self.probe("pingpong", self.n_rtt))
        add(s, "Python quib getname", "us", self.py_getname, rtt, ("<=", 1.2))
        add(s, "C rpc_getname", "us", lambda: self.probe("getname", w("ascii"), self.n_rtt),
            rtt, ("<=", 1.1))
        add(s, "pure-Python client getname", "us", self.wire_getname, rtt)

        s = "Events into an event() loop"
        batched = add(s, "floor: 25-byte messages in 64 KiB writes, cut in C", "events/s",
                      lambda: self.probe("push-batched", self.n_stream))
        add(s, "the same, one write per message (not a floor)", "events/s",
            lambda: self.probe("push", self.n_push), batched)
        add(s, "C rpc_event, the same stream", "events/s",
            lambda: self.probe("rpc-event", self.n_stream), batched)
        r = add(s, "Python event(), the same stream", "events/s", None, batched, (">=", 0.025))
        r.measure = lambda r=r: self.stream_events(r, "--stream")
        r = add(s, "pure-Python client event(), the same stream", "events/s", None, batched)
        r.measure = lambda r=r: self.stream_events(r, "--wire-stream")
        r = add(s, "Python event(), %d pipelined producers" % self.producers, "events/s", None,
                batched)
        r.measure = lambda r=r: self.events(r, 64)
        r = add(s, "Python event(), %d producers waiting for replies" % self.producers,
                "events/s", None, batched)
        r.measure = lambda r=r: self.events(r, 1)

        s = "read of %s characters" % big
        for name, label, per, target in (("ascii", "ASCII", 1, 0.5), ("two", "2-byte", 2, 0.25),
                                         ("three", "3-byte", 3, 0.25)):
            nbytes = self.windows[name][2]
            floor = add(s, "floor: %s MiB over a Unix socket" % (mib * per), "MB/s",
                        lambda nbytes=nbytes: self.probe("stream", nbytes, 3))
            add(s, "C rpc_read, %s" % label, "MB/s", lambda name=name: self.c_read(name), floor,
                (">=", target))
            decode = add(s, "floor: socket + CPython's decode, %s" % label,
                         "MB/s", lambda name=name: self.socket_and_decode(name), floor)
            add(s, "Python read, %s" % label, "MB/s", lambda name=name: self.py_read(name), floor,
                (">=", 0.4 if name == "ascii" else 0.3), also=[decode])
            add(s, "quibctl read, %s (whole process)" % label, "MB/s",
                lambda name=name: self.quibctl_read(name), floor)

        s = "replace of one character in the middle"
        n = self.n_rtt // 4
        one = add(s, "C rpc_replace, %s characters" % small, "us",
                  lambda: self.probe("replace", w("small"), self.small // 2, n), rtt)
        add(s, "C rpc_replace, %s characters" % big, "us",
            lambda: self.probe("replace", w("ascii"), self.big // 2, n), one, ("<=", 1.2))

        s = "lineblob (MB/s of input)"
        for path, mb, label in ((self.corpus, self.corpus_mb, "realistic text"),
                                (self.quotes, self.quotes_mb, "1,023-quote lines")):
            cat = add(s, "floor: cat, %d MB of %s" % (mb, label), "MB/s",
                      lambda path=path, mb=mb: self.cat_rate(path, mb))
            copy = add(s, "floor: read it, write %.0f MB (lineblob's output)"
                       % (self.outsize[path] / 1e6), "MB/s",
                       lambda path=path, mb=mb: self.copy_rate(path, mb))
            add(s, "lineblob, %s" % label, "MB/s",
                lambda path=path, mb=mb: self.lineblob_rate(path, mb), copy, (">=", 0.8),
                also=[cat])

        s = "connect and close"
        floor = add(s, "floor: Unix socket connect, accept, close", "us",
                    lambda: self.probe("connect-floor", self.n_connect))
        add(s, "C client_connect, rpc_freehandle", "us",
            lambda: self.probe("connect", self.n_connect), floor)
        add(s, "Python quib.Connection()", "us", self.py_connect, floor)

        rows += aio_rows.rows(self, Row)
        rows += self.extra_rows(rows)
        return rows

    def extra_rows(self, rows):
        """Rows from bench/rows/*.sh: one script run gives all of its rows
        for a round, so the script runs in the first of them."""
        extra = []
        env = dict(os.environ, QUIB_BENCH_BUILD=self.build, QUIB_BENCH_QUICK=str(int(self.quick)),
                   QUIB_BENCH_WINDOW_ASCII=str(self.windows["ascii"][0]))
        for script in sorted(glob.glob(os.path.join(HERE, "rows", "*.sh"))):
            if not os.access(script, os.X_OK):
                continue
            lines = self.run_script(script, env)
            state = {"lines": lines, "fresh": True}

            # The script runs once a round, when its first row is measured.
            def value(i, script=script, state=state):
                if i == 0 and not state["fresh"]:
                    state["lines"] = self.run_script(script, env)
                state["fresh"] = False
                return float(state["lines"][i][3])
            for i, fields in enumerate(lines):
                floor = next((r for r in rows + extra if len(fields) > 4 and r.name == fields[4]),
                             None)
                row = Row(fields[0], fields[1], fields[2], lambda i=i, v=value: v(i), floor)
                row.group = script
                extra.append(row)
        return extra

    @staticmethod
    def run_script(script, env):
        out = subprocess.run([script], env=env, check=True, stdout=subprocess.PIPE, text=True)
        return [line.split("\t") for line in out.stdout.splitlines() if line.strip()]


def groups_of(rows):
    """Rows measured together, so that each is measured close in time to
    its floor: a section's rows, and a script's rows."""
    groups = []
    for row in rows:
        key = (row.section, getattr(row, "group", None))
        if groups and groups[-1][0] == key:
            groups[-1][1].append(row)
        else:
            groups.append((key, [row]))
    return [g for _, g in groups]


def run_rounds(rows, rounds):
    groups = groups_of(rows)
    for r in range(rounds):
        # The order turns each round, so no row always follows the same one.
        k = r % len(groups)
        for group in groups[k:] + groups[:k]:
            # A script's rows keep their order: the first runs the script.
            j = 0 if getattr(group[0], "group", None) else r % len(group)
            for row in group[j:] + group[:j]:
                row.values.append(row.measure())
        for row in rows:
            if row.floor is not None:
                row.ratios.append(row.values[-1] / row.floor.values[-1])
            for floor, ratios in row.also:
                ratios.append(row.values[-1] / floor.values[-1])
        print("  round %d of %d done" % (r + 1, rounds), file=sys.stderr, flush=True)


def fmt(v):
    if v >= 1e6:
        return "%.3gM" % (v / 1e6)
    if v >= 1e4:
        return "%.0fk" % (v / 1e3)
    if v >= 100:
        return "%.0f" % v
    return "%.3g" % v


def fmt_ratios(rv):
    """Median [min..max], three significant figures: a ratio may be far
    below 0.01 and still tell something."""
    r = lambda v: "%.3g" % v
    return "%6s [%s..%s]" % (r(statistics.median(rv)), r(min(rv)), r(max(rv)))


def table(rows, rounds, quick, out=sys.stdout):
    p = lambda *a: print(*a, file=out)
    p("%d rounds%s; median [min..max] per row; ratio = value / floor, taken per round"
      % (rounds, ", --quick (small inputs: a check, not a measurement)" if quick else ""))
    p("(for a rate a ratio above 1 is better; for a time, below 1)")
    section = None
    for row in rows:
        if row.section != section:
            section = row.section
            p("\n%s" % section)
            p("  %-54s %-9s %8s %19s   %s" % ("", "unit", "median", "[min..max]", "ratio median [min..max]"))
        v = row.values
        line = "  %-54s %-9s %8s %19s" % (row.name, row.unit, fmt(statistics.median(v)),
                                          "[%s..%s]" % (fmt(min(v)), fmt(max(v))))
        if row.ratios:
            rv = row.ratios
            med = statistics.median(rv)
            line += "  %s" % fmt_ratios(rv)
            # Small inputs say nothing about a target: --quick only shows it.
            if row.target:
                op, t = row.target
                line += "  target %s %g" % (op, t)
                if not quick:
                    met = med >= t if op == ">=" else med <= t
                    line += ": %s" % ("met" if met else "MISSED")
        if hasattr(row, "lost"):
            line += "  lost %d" % row.lost
        p(line)
        for floor, rv in row.also:
            p("  %-93s  %s" % ("    against " + floor.name.replace("floor: ", ""),
                               fmt_ratios(rv)))
        for note in row.notes:
            p("      %s" % note)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--rounds", type=int)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--output")
    ap.add_argument("--only", metavar="WORD",
                    help="only the sections whose title holds WORD (to work on one path)")
    args = ap.parse_args()
    rounds = args.rounds or (2 if args.quick else 9)
    bench = Bench(args)
    try:
        rows = bench.rows()
        if args.only:
            # The rows asked for, and the floors they are measured against
            # (a floor may stand in another section).
            kept = [r for r in rows if args.only in r.section]
            needed = {id(r) for r in kept}
            needed |= {id(r.floor) for r in kept if r.floor is not None}
            needed |= {id(floor) for r in kept for floor, _ in r.also}
            rows = [r for r in rows if id(r) in needed]
        for row in rows:   # a warm-up of every row, not counted
            row.measure()
            if hasattr(row, "lost"):
                del row.lost
            row.notes.clear()
        run_rounds(rows, rounds)
    finally:
        bench.close()
    table(rows, rounds, args.quick)
    if args.output:
        with open(args.output, "w") as f:
            table(rows, rounds, args.quick, f)
    lost = sum(getattr(r, "lost", 0) for r in rows)
    return 1 if lost else 0


if __name__ == "__main__":
    sys.exit(main())
