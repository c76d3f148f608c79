#!/usr/bin/env python3
"""A tour of the quib module: one pass over what a script can do with the
windows of a running editor.  Start quib-headless (or the editor) first and
run this with its QUIBFIFO in the environment:

    quib-headless &            # prints QUIBFIFO=/tmp/...
    QUIBFIFO=/tmp/... python3 examples/tour.py
"""

import os
import sys
import tempfile

import quib


# Event types by name.  An event is (window, type, r0, r1, text), as a plain
# tuple or with those fields named: both unpack the same way.
EVENT_NAMES = {quib.EXEC: "EXEC", quib.GOTO: "GOTO", quib.DESTROY: "DESTROY",
               quib.REPLACE: "REPLACE"}


def event_text(ev: quib.Event) -> str:
    kind = EVENT_NAMES.get(ev.type, ev.type)
    return f"{kind} in window {ev.window}, range {ev.r0}-{ev.r1}, text {ev.text!r}"


def say(call: str, result: object = None, shown: str | None = None) -> None:
    """One call and its result (or `shown`, a friendlier text of it)."""
    if shown is None and result is not None:
        shown = repr(result)
    print(f"  {call}" + ("" if shown is None else f"  ->  {shown}"))


def why(text: str) -> None:
    """What the reader sees on the line above, in one line."""
    print(f"      ({text})")


def main() -> int:
    conn = quib.Connection()
    print(f"connected to the editor at {os.environ.get('QUIBFIFO', '(default FIFO)')}")

    print("\nA window, its text, its tag")
    with tempfile.TemporaryDirectory(prefix="quib-tour-") as workdir:
        tour(conn, os.path.join(workdir, "shopping.txt"))
    return 0


def tour(conn: quib.ConnectionType, path: str) -> None:
    w = conn.win(path, 0)
    say(f"win({path!r}, 0)", w)
    conn.replace(w, 0, 0, "pears\napples\nfigs\n")
    say(f"replace({w}, 0, 0, 'pears\\napples\\nfigs\\n')")
    say(f"read({w}, 6, 12)", conn.read(w, 6, 12))
    conn.settools(w, "Put Del Sort")
    say(f"settools({w}, 'Put Del Sort')")
    say(f"gettools({w})", conn.gettools(w))
    say(f"getname({w})", conn.getname(w))
    say(f"goto({w}, 0, 0, '/figs/', 1)", conn.goto(w, 0, 0, "/figs/", 1))
    say("list()", conn.list())

    print("\nWatching the window while a second connection works in it")
    conn.attach(w, quib.EXEC | quib.REPLACE)
    say(f"attach({w}, EXEC | REPLACE)")
    other = quib.Connection()
    other.replace(w, 0, 5, "plums")
    say(f"other: replace({w}, 0, 5, 'plums')")
    other.run(w, "Put")
    say(f"other: run({w}, 'Put')")
    say("eventwouldblock()", conn.eventwouldblock())
    why("1: nothing is queued yet; the two events still wait unread on the socket")
    say(f"getname({w})", conn.getname(w))
    why("waiting for this reply, the connection read the events and queued them")
    say("eventwouldblock()", conn.eventwouldblock())
    why("0: an event is queued, so event() returns at once")
    ev = conn.event()
    say("event()", ev, event_text(ev))
    why("the other connection's replace: 'pears', characters 0-5, became 'plums'")
    command = conn.event()
    say("event()", command, event_text(command))
    why("the other connection ran Put; we watch EXEC, so it came to us instead")
    say(f"exists({os.path.basename(path)!r})", os.path.exists(path))
    why("so Put has not run yet: the file is not written")

    print("\nHanding the command back: the editor carries it out")
    conn.bounce(command)
    say("bounce(event)")
    conn.getname(w)  # replies come in order, so Put has been done
    with open(path) as f:
        say(f"open({os.path.basename(path)!r}).read()", f.read())
    why("Put ran once bounced: the file holds the window's text")

    print("\nThe editor's refusals are quib.EditorError (a quib.error) with its text")
    try:
        conn.run(w, "Frobnicate")
    except quib.EditorError as e:
        say(f"run({w}, 'Frobnicate')", f"quib.EditorError: {e}")

    conn.attach(w, 0)
    conn.run(w, "Del")
    say(f"run({w}, 'Del')")
    say("list()", conn.list())


if __name__ == "__main__":
    sys.exit(main())
