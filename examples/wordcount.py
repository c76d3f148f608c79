#!/usr/bin/env python3
"""Serve two commands of our own in an editor window.

    python3 examples/wordcount.py NAME

opens the window NAME (or finds it, if it is open), puts Count and Sort in
its tools and watches it.  When the user runs Count there, the window's
counts of lines, words and characters appear in its tools; when they run
Sort, its lines are sorted.  Every other command is handed back to the
editor, which carries it out as usual.  The script ends when the window is
closed (Del) or on Ctrl-C.
"""

import sys
from collections.abc import Callable

import quib

COMMANDS = "Count Sort"


def count(conn: quib.ConnectionType, w: int) -> None:
    text = conn.read(w)
    summary = f"{text.count(chr(10))} lines {len(text.split())} words {len(text)} chars"
    conn.settools(w, f"{COMMANDS} | {summary}")
    print(f"Count: {summary}", flush=True)


def sort(conn: quib.ConnectionType, w: int) -> None:
    text = conn.read(w)
    lines = sorted(text.splitlines())
    ending = "\n" if text.endswith("\n") else ""
    conn.replace(w, 0, len(text), "\n".join(lines) + ending)
    print(f"Sort: {len(lines)} lines", flush=True)


def serve(conn: quib.ConnectionType, w: int) -> None:
    ours: dict[str, Callable[[quib.ConnectionType, int], None]] = {"Count": count, "Sort": sort}
    while True:
        event = conn.event()
        kind, command = event.type, event.text.strip()
        if kind == quib.DESTROY:
            return
        if kind == quib.EXEC and command in ours:
            ours[command](conn, w)
        elif kind == quib.EXEC:
            conn.bounce(event)  # not ours: the editor runs it


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        sys.exit(f"usage: {argv[0]} NAME")
    conn = quib.Connection()
    w = conn.win(argv[1], 0)
    conn.settools(w, COMMANDS)
    conn.attach(w, quib.EXEC | quib.DESTROY)
    print(f"serving {COMMANDS} in window {w}", flush=True)
    try:
        serve(conn, w)
        print("window closed", flush=True)
    except KeyboardInterrupt:
        conn.attach(w, 0)  # leave the window to the editor alone
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
