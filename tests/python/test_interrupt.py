"""Ctrl-C: a script blocked waiting for the editor gets KeyboardInterrupt,
and its connection goes on working afterwards.  A signal whose handler does
not raise leaves the wait in place."""

import signal
import subprocess
import sys
import textwrap
import time

from conftest import FakeEditor, readline, stop, wait_until

# The child prints "waiting" just before it blocks; an alarm ends it should
# the interrupt never come, so the test fails instead of hanging.
WAIT_FOR_EVENT = """
    import signal, quib
    signal.alarm(20)
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with it ignored
    signal.signal(signal.SIGUSR1, lambda *_: print("handled", flush=True))
    c = quib.Connection()
    w = c.win("watched", 0)
    c.attach(w, quib.EXEC)
    print("waiting", flush=True)
    try:
        c.event()
        print("no interrupt")
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print(c.getname(w), flush=True)
    other = quib.Connection()
    other.run(w, "Sort")
    print(c.event(), flush=True)
"""

WAIT_FOR_REPLY = """
    import signal, quib
    signal.alarm(20)
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with it ignored
    c = quib.Connection()
    print("waiting", flush=True)
    try:
        c.list()
        print("no interrupt")
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print(repr(c.read(1, 0, 3)), flush=True)
"""

# A search that takes a second or two of the editor's work; the next call
# must get its own answer, never the goto's late one.
WAIT_FOR_GOTO = """
    import signal, time, quib
    signal.alarm(20)
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with it ignored
    c = quib.Connection()
    w = c.win("big", 0)
    c.replace(w, 0, 0, "a" * (4 << 20))
    print("waiting", flush=True)
    try:
        c.goto(w, 0, 0, "/" + "a*" * 60 + "b/", 0)
        print("no interrupt")
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print(c.getname(w), flush=True)
    print(c.read(w, 0, 3), flush=True)
"""


def blocked(pid):
    """True once pid sleeps in the kernel (here: in read on the socket)."""
    with open(f"/proc/{pid}/stat") as f:
        state = f.read().rsplit(")", 1)[1].split()[0]
    return state == "S"


def wait_blocked(child):
    assert wait_until(lambda: blocked(child.pid))
    time.sleep(0.2)  # still asleep: in read, not on its way to it
    assert blocked(child.pid)


def interrupt_child(script, handled=False):
    """Runs script, waits until it blocks and sends SIGINT; with handled,
    SIGUSR1 first, whose handler only prints."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert readline(child.stdout, 10).strip() == "waiting"
        wait_blocked(child)
        if handled:
            child.send_signal(signal.SIGUSR1)
            assert readline(child.stdout, 10).strip() == "handled"
            wait_blocked(child)  # waiting again, not failed
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=15)
    finally:
        stop(child)
    assert child.returncode == 0, err
    return out.splitlines()


def test_ctrl_c_while_waiting_for_an_event(editor):
    lines = interrupt_child(WAIT_FOR_EVENT, handled=True)
    assert lines == ["interrupted", "watched", "Event(window=1, type=1, r0=0, r1=0, text='Sort')"]


def test_ctrl_c_while_a_goto_searches(editor):
    lines = interrupt_child(WAIT_FOR_GOTO)
    assert lines == ["interrupted", "big", "aaa"]


def test_ctrl_c_while_waiting_for_a_reply(tmp_path, monkeypatch):
    # This editor answers the first request only once the second comes.
    f = FakeEditor(tmp_path, "late")
    monkeypatch.setenv("QUIBFIFO", str(f.fifo))
    try:
        lines = interrupt_child(WAIT_FOR_REPLY)
    finally:
        stop(f.proc)
    # The late list reply is passed over; read gets its own.
    assert lines == ["interrupted", "'abcdefgh'"]
