"""What Python users bring from other clients: closing and with-blocks, a
descriptor to wait on with other work, a time-out, threads, signal handlers
that call back in, and fork."""

import os
import selectors
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import quib

from conftest import readline, sockets, stop, wait_until


def in_thread(fn):
    """Runs fn on a thread of its own; join() gives its result or raises."""
    box = {}

    def run():
        try:
            box["result"] = fn()
        except BaseException as e:  # handed to the joiner
            box["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()

    def join(seconds=10):
        t.join(seconds)
        assert not t.is_alive(), "the thread is still waiting"
        if "error" in box:
            raise box["error"]
        return box["result"]

    t.result = join
    return t


def waiting_in_a_call(c):
    return wait_until(lambda: "in a call" in repr(c))


# --- closing


def test_close_releases_at_once_and_for_good(editor):
    theirs = sockets(editor.pid)
    c = quib.Connection()
    assert wait_until(lambda: len(sockets(editor.pid) - theirs) == 1)
    assert repr(c) == f"<quib.Connection connected fd={c.fileno()}>"
    c.close()
    assert repr(c) == "<quib.Connection closed>"
    assert wait_until(lambda: not sockets(editor.pid) - theirs)  # the editor saw us go
    for call in (c.list, c.eventwouldblock, c.fileno, lambda: c.event(timeout=0),
                 lambda: c.getname(1), lambda: c.bounce((1, 1, 0, 0, "x")), lambda: c.read(1)):
        with pytest.raises(quib.UsageError, match="^handle not connected$"):
            call()
    c.close()  # again: nothing happens


def test_with_block_closes_on_leaving(editor):
    with quib.Connection() as c:
        assert "connected" in repr(c)
        c.win("a", 0)
    assert repr(c) == "<quib.Connection closed>"
    with pytest.raises(ZeroDivisionError):  # the block's exception goes on
        with quib.Connection() as d:
            1 / 0
    assert repr(d) == "<quib.Connection closed>"
    with pytest.raises(quib.UsageError, match="^handle not connected$"):
        with d:
            pass


# --- waiting together with other work


def test_fileno_with_selectors_follows_the_rule(conn, window):
    other = quib.Connection()
    conn.attach(window, quib.REPLACE)
    sel = selectors.DefaultSelector()
    sel.register(conn.fileno(), selectors.EVENT_READ)
    assert sel.select(timeout=0) == []  # nothing yet

    # Events that come while a request waits are held by the connection,
    # not the socket: the rule says take them before waiting on it.
    other.replace(window, 0, 5, "ALPHA")
    conn.getname(window)
    assert conn.eventwouldblock() == 0
    assert sel.select(timeout=0) == []
    assert conn.event() == (window, quib.REPLACE, 0, 5, "ALPHA")

    # Now the socket is the place to wait: readable, then drained with
    # event(timeout=0) until it gives None.
    other.replace(window, 0, 1, "a")
    other.replace(window, 1, 2, "l")
    got = []
    while len(got) < 2:
        assert sel.select(timeout=10), "the selector never woke"
        while (ev := conn.event(timeout=0)) is not None:
            got.append(ev)
    assert got == [(window, quib.REPLACE, 0, 1, "a"), (window, quib.REPLACE, 1, 2, "l")]
    assert conn.event(timeout=0) is None
    sel.close()


def test_event_timeout(conn, window):
    other = quib.Connection()
    conn.attach(window, quib.REPLACE)
    start = time.monotonic()
    assert conn.event(timeout=0.3) is None
    assert time.monotonic() - start >= 0.3  # it did wait that long
    assert conn.event(timeout=0) is None
    assert conn.read(window, 0, 5) == "alpha"  # still usable
    other.replace(window, 0, 5, "omega")
    assert conn.event(timeout=10) == (window, quib.REPLACE, 0, 5, "omega")
    other.replace(window, 0, 5, "delta")
    assert conn.event(timeout=None) == (window, quib.REPLACE, 0, 5, "delta")
    for bad in (-1, float("nan")):
        with pytest.raises(ValueError):
            conn.event(timeout=bad)
    with pytest.raises(TypeError):
        conn.event(1.0)  # keyword only
    with pytest.raises(TypeError):
        conn.event(timeout="1")


def test_timeout_when_the_editor_goes(editor, conn, window):
    conn.attach(window, quib.REPLACE)
    editor.proc.terminate()
    editor.proc.wait(timeout=5)
    with pytest.raises(quib.ConnectionLost, match="^lost connection$"):
        conn.event(timeout=5)


# --- threads


def test_threads_sharing_a_connection_each_get_every_answer(conn, window):
    def ask(n):
        return [conn.getname(window) for _ in range(n)]

    threads = [in_thread(lambda: ask(2000)) for _ in range(2)]
    answers = [t.result(25) for t in threads]
    assert answers == [["scratch"] * 2000] * 2


def test_a_waiting_thread_holds_up_only_calls_on_its_connection(conn, window):
    conn.attach(window, quib.REPLACE)
    watcher = in_thread(conn.event)
    assert waiting_in_a_call(conn)
    # With the interpreter's lock held by the waiting thread this would
    # never run, and the test would hang until its time limit.
    other = quib.Connection()
    assert other.read(window, 0, 5) == "alpha"
    # The queries that never wait do not wait for the watcher either, and
    # an event() time-out counts the wait for the turn too.
    assert conn.eventwouldblock() == 1 and conn.fileno() >= 0
    assert conn.event(timeout=0) is None
    assert conn.event(timeout=0.2) is None
    # The same connection from this thread waits its turn: served once the
    # event has come and the watcher's call has ended.
    later = in_thread(lambda: (time.sleep(0.3), other.replace(window, 0, 5, "omega")))
    assert conn.read(window, 0, 10) == "omega beta"
    assert watcher.result() == quib.Event(window, quib.REPLACE, 0, 5, "omega")
    later.result()


def test_close_from_another_thread_ends_a_waiting_event(editor, conn, window):
    theirs = sockets(editor.pid)
    before = os.listdir("/proc/self/fd")
    d = quib.Connection()
    d.attach(d.win("scratch", 0), quib.EXEC)
    assert wait_until(lambda: len(sockets(editor.pid) - theirs) == 1)
    watcher = in_thread(d.event)
    assert waiting_in_a_call(d)
    d.close()
    with pytest.raises(quib.UsageError, match="^handle not connected$"):
        watcher.result()
    assert repr(d) == "<quib.Connection closed>"
    assert sorted(os.listdir("/proc/self/fd")) == sorted(before)  # nothing left open
    assert wait_until(lambda: not sockets(editor.pid) - theirs)  # the editor saw us go
    with pytest.raises(quib.UsageError, match="^handle not connected$"):
        d.list()
    # A connection made now may get the same descriptor numbers: the old
    # one's are gone for good, and nothing of it acts on them.
    e = quib.Connection()
    assert e.getname(window) == conn.getname(window) == "scratch"


def test_threads_each_with_a_connection(editor, window):
    def work(n):
        with quib.Connection() as c:
            w = c.win(f"thread{n}", 0)
            for i in range(50):
                c.replace(w, 0, 0, f"{i}\n")
            return c.read(w, 0, 3)

    threads = [in_thread(lambda n=n: work(n)) for n in range(4)]
    assert [t.result(20) for t in threads] == ["49\n"] * 4


# --- signal handlers that use the connection


def signal_main_thread_when(signum, ready):
    """Sends signum to the main thread (where Python runs handlers) from
    another thread, once ready() holds and a little later, so that it comes
    while the main thread waits."""
    main = threading.main_thread().ident

    def send():
        assert wait_until(ready)
        time.sleep(0.1)
        signal.pthread_kill(main, signum)
    return in_thread(send)


@pytest.fixture
def handlers():
    """Installs signal handlers for a test and puts the old ones back."""
    old = {}

    def install(signum, fn):
        old.setdefault(signum, signal.signal(signum, fn))
    yield install
    for signum, fn in old.items():
        signal.signal(signum, fn)


def test_handler_that_calls_in_while_event_waits(conn, window, handlers):
    other = quib.Connection()
    conn.attach(window, quib.EXEC)
    said = []

    def calls_in(signum, frame):
        try:
            conn.list()
        except quib.UsageError as e:
            said.append(str(e))
        # Once the handler has run, the event comes.
        other.run(window, "Sort")

    handlers(signal.SIGUSR1, calls_in)
    signal_main_thread_when(signal.SIGUSR1, lambda: waiting_in_a_call(conn))
    assert conn.event(timeout=10) == (window, quib.EXEC, 0, 0, "Sort")
    assert said == ["connection busy: another call on it is under way"]
    assert conn.eventwouldblock() == 1


class Stop(Exception):
    pass


def raises(signum, frame):
    raise Stop


def test_a_signal_ends_the_wait_for_the_turn(conn, window, handlers):
    # The main thread waits for the turn that a watcher on another thread
    # holds; a handler that raises (as Ctrl-C does) ends that wait at once.
    conn.attach(window, quib.EXEC)
    watcher = in_thread(conn.event)
    assert waiting_in_a_call(conn)
    handlers(signal.SIGUSR2, raises)
    signal_main_thread_when(signal.SIGUSR2, lambda: True)
    with pytest.raises(Stop):
        conn.getname(window)
    quib.Connection().run(window, "Sort")
    assert watcher.result() == (window, quib.EXEC, 0, 0, "Sort")
    assert conn.getname(window) == "scratch"  # and the turn is free again


def test_a_handler_may_not_close_the_connection_it_interrupted(conn, window, handlers):
    conn.attach(window, quib.EXEC)
    said = []

    def closes(signum, frame):
        try:
            conn.close()
        except quib.UsageError as e:
            said.append(str(e))
        quib.Connection().run(window, "Sort")

    handlers(signal.SIGUSR1, closes)
    signal_main_thread_when(signal.SIGUSR1, lambda: waiting_in_a_call(conn))
    assert conn.event(timeout=10) == (window, quib.EXEC, 0, 0, "Sort")
    assert said == ["connection busy: another call on it is under way"]


def test_a_handler_that_raises_ends_the_wait_cleanly(fake, handlers):
    f, c = fake("late")  # answers the first request only once a second comes
    said = []

    def calls_in(signum, frame):
        try:
            c.getname(1)
        except quib.error as e:
            said.append(str(e))

    handlers(signal.SIGUSR1, calls_in)
    handlers(signal.SIGUSR2, raises)
    signal_main_thread_when(signal.SIGUSR1, lambda: waiting_in_a_call(c))
    signal_main_thread_when(signal.SIGUSR2, lambda: said)
    with pytest.raises(Stop):  # never a result with the exception set
        c.list()
    assert said == ["connection busy: another call on it is under way"]
    assert c.read(1, 0, 3) == "abcdefgh"  # the late list reply is passed over
    c.close()
    assert [m["t"] for m in f.received()] == [11, 25]  # list, read: the handler sent nothing


# --- fork and Ctrl-C


def test_connect_fork_and_go_on_in_the_child(editor, conn, window):
    # The usual way into the background: the parent lets go of the
    # connection (and exits), the child goes on with it.
    go_read, go_write = os.pipe()
    said_read, said_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(go_write)
            os.close(said_read)
            os.read(go_read, 1)  # the parent has closed its copy
            conn.replace(window, 0, 5, "child")
            said = f"{conn.getname(window)} {conn.read(window, 0, 10)}"
            conn.close()
            os.write(said_write, said.encode())
        finally:
            os._exit(0)
    os.close(go_read)
    os.close(said_write)
    conn.close()  # only the parent's copy: the child's connection lives on
    os.write(go_write, b"x")
    os.close(go_write)
    said = os.read(said_read, 1000).decode()
    os.close(said_read)
    os.waitpid(pid, 0)
    assert said == "scratch child beta"
    assert editor.connect().read(window, 0, 10) == "child beta"


def test_fork_while_another_thread_waits_in_a_call(conn, window):
    # The child has no such thread: it neither waits for that call's turn
    # for ever, nor shuts down the socket the parent's thread waits on.
    conn.attach(window, quib.EXEC)
    watcher = in_thread(conn.event)
    assert waiting_in_a_call(conn)
    pid = os.fork()
    if pid == 0:
        try:
            signal.alarm(5)  # a hang ends the child, and its status says so
            conn.close()
            os._exit(0 if repr(conn) == "<quib.Connection closed>" else 1)
        finally:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    quib.Connection().run(window, "Sort")
    assert watcher.result() == (window, quib.EXEC, 0, 0, "Sort")


CTRL_C_WHILE_A_THREAD_WAITS = """
    import signal, threading, quib
    signal.alarm(20)
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with it ignored
    c = quib.Connection()
    w = c.win("watched", 0)
    c.attach(w, quib.EXEC)
    t = threading.Thread(target=c.event, daemon=True)
    t.start()
    print("waiting", flush=True)
    try:
        t.join()
        print("no interrupt")
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


def test_ctrl_c_reaches_the_main_thread_while_another_waits(editor):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CTRL_C_WHILE_A_THREAD_WAITS)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert readline(child.stdout, 10).strip() == "waiting"
        time.sleep(0.3)  # the thread is in its wait
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=15)
    finally:
        stop(child)
    assert out.splitlines() == ["interrupted"], err
