"""quib.aio against a real quib-headless: the coroutines answer as the
blocking methods do, requests of many tasks share one connection, events
flow meanwhile, and cancellation, time-outs, an absent editor, a killed
editor and close() each leave a known state."""

import asyncio
import os
import signal
import socket
import stat
import struct

import pytest

import quib
import quib.aio

from conftest import FakeEditor, stop, wait_until

# A search that keeps the editor busy for a second or more on SLOW_TEXT.
SLOW = "/" + "(a*)" * 30 + "b/"
SLOW_TEXT = "a" * (4 << 20)


def run(coro):
    return asyncio.run(coro)


def outcome(call):
    """What a call gives, as a value: its result, or its exception's type
    and text (quib.error's subclasses compared as quib.error)."""
    try:
        return ("ok", call())
    except quib.error as e:
        return ("quib.error", str(e))
    except Exception as e:  # TypeError, ValueError, OverflowError
        return (type(e).__name__, str(e))


async def async_outcome(call):
    try:
        return ("ok", await call())
    except quib.error as e:
        return ("quib.error", str(e))
    except Exception as e:
        return (type(e).__name__, str(e))


# (method, arguments): each run on a blocking and an asyncio connection to
# the same window, in this order, so that the second sees what the first
# did.  W stands for the window.
W = object()
SAME_AS_BLOCKING = [
    ("getname", (W,)),
    ("setname", (W, "renamed")),
    ("getname", (W,)),
    ("settools", (W, "Put Lint")),
    ("gettools", (W,)),
    ("read", (W, 0, 5)),
    ("read", (W, 6, 6)),
    ("read", (W, 0, 17)),
    ("read", (W, 0, 1000)),            # past the end: the editor's error
    ("replace", (W, 3, 3, "é€")),     # both add the same two characters
    ("read", (W, 0, 8)),
    ("replace", (W, 5, 3, "x")),       # refused before sending
    ("replace", (W, 0, 1, "a\0b")),    # embedded NUL
    ("replace", (W, "0", 1, "x")),     # wrong type
    ("goto", (W, 0, 0, "/gamma/", 1)),
    ("goto", (W, 0, 0, ":2", 0)),
    ("goto", (W, 0, 0, "/nowhere/", 0)),
    ("run", (W, "Frobnicate")),
    ("attach", (W, quib.REPLACE)),
    ("attach", (70000, 0)),            # an id the wire cannot carry
    ("getname", (999,)),
    ("win", ("second", 0)),
    ("list", ()),
    ("eventwouldblock", ()),
]


def test_every_coroutine_answers_as_the_blocking_method(editor, conn, window):
    async def both():
        answers = []
        async with await quib.aio.connect() as c:
            for name, args in SAME_AS_BLOCKING:
                args = tuple(window if a is W else a for a in args)
                blocking = outcome(lambda: getattr(conn, name)(*args))
                asyncio_ = await async_outcome(lambda: getattr(c, name)(*args))
                answers.append((name, args, blocking, asyncio_))
        return answers

    for name, args, blocking, asyncio_ in run(both()):
        assert asyncio_ == blocking, (name, args)


def test_results_are_the_blocking_modules_types(editor, conn, window):
    async def results():
        async with await quib.aio.connect() as c:
            return (await c.read(window, 0, 5), await c.goto(window, 0, 0, "/beta/", 0),
                    await c.win("scratch", 0), await c.list())
    text, found, w, listing = run(results())
    assert (text, found, w, listing) == ("alpha", (window, 6, 10), window, conn.list())
    assert type(found) is tuple and type(w) is int


def test_failures_are_the_shared_exception_tree(editor, window):
    async def failures():
        async with await quib.aio.connect() as c:
            with pytest.raises(quib.aio.EditorError, match="^no such window 999$"):
                await c.getname(999)
            with pytest.raises(quib.aio.UsageError, match="^window id out of range$"):
                await c.getname(65536)
            with pytest.raises(quib.aio.UsageError, match="^can only bounce events$"):
                await c.bounce((window, 10, 0, 0, "x"))
            with pytest.raises(quib.aio.UsageError, match="^message too long$"):
                await c.run(window, "x" * (quib.aio._sansio.MAXTEXT + 1))
            assert await c.getname(window) == "scratch"  # nothing was sent
        with pytest.raises(quib.aio.UsageError, match="^handle not connected$"):
            await c.getname(window)
    run(failures())
    for name in ("ConnectFailed", "ConnectionLost", "EditorError", "UsageError"):
        assert issubclass(getattr(quib.aio, name), quib.error)


def test_a_hundred_tasks_share_one_connection(editor, conn):
    letters = "".join(chr(0x4E00 + i) for i in range(100))
    w = conn.win("shared", 0)
    conn.replace(w, 0, 0, letters)
    names = [conn.win(f"w{i}", 0) for i in range(100)]

    async def task(c, i):
        # Two kinds of request, interleaved with every other task's.
        got = [await c.read(w, i, i + 1), await c.getname(names[i])]
        got.append(await c.goto(w, 0, 0, f"#{i}", 0))
        return got

    async def hundred():
        async with await quib.aio.connect() as c:
            return await asyncio.gather(*(task(c, i) for i in range(100)))
    for i, got in enumerate(run(hundred())):
        assert got == [letters[i], f"w{i}", (w, i, i)]


def test_events_flow_while_requests_run(editor, conn):
    w = conn.win("watched", 0)

    async def watch():
        async with await quib.aio.connect() as c:
            await c.attach(w, quib.REPLACE)
            taken = []

            async def take():
                async for ev in c.events():
                    taken.append(ev)
                    if len(taken) == 200:
                        return

            async def ask():
                # Requests on the same connection all the while; the
                # editor's events arrive before and between their replies.
                answers = 0
                while not taker.done():
                    assert await c.getname(w) == "watched"
                    answers += 1
                    await asyncio.sleep(0)
                return answers

            taker = asyncio.ensure_future(take())
            asker = asyncio.ensure_future(ask())
            await asyncio.sleep(0.05)
            producer = asyncio.get_running_loop().run_in_executor(None, produce)
            await asyncio.wait_for(taker, 20)
            await producer
            return taken, await asker

    def produce():
        with quib.Connection() as p:
            for i in range(200):
                p.replace(w, i, i, chr(0x41 + i % 26))

    taken, answers = run(watch())
    assert answers > 0
    assert [ev.text for ev in taken] == [chr(0x41 + i % 26) for i in range(200)]
    assert [(ev.window, ev.type, ev.r0) for ev in taken] == [(w, quib.REPLACE, i)
                                                            for i in range(200)]
    assert isinstance(taken[0], tuple) and taken[0][4] == taken[0].text


def test_event_timeout_gives_none_and_the_connection_goes_on(editor, window):
    async def wait():
        async with await quib.aio.connect() as c:
            await c.attach(window, quib.REPLACE)
            assert await c.event(timeout=0) is None
            assert await c.event(timeout=0.05) is None
            with pytest.raises(ValueError):
                await c.event(timeout=-1)
            assert await c.eventwouldblock() == 1
            return await c.getname(window)
    assert run(wait()) == "scratch"


def test_a_cancelled_goto_leaves_the_connection_in_order(editor, conn):
    w = conn.win("long", 0)
    conn.replace(w, 0, 0, SLOW_TEXT)
    other = conn.win("other", 0)

    async def cancel():
        async with await quib.aio.connect() as c:
            search = asyncio.ensure_future(c.goto(w, 0, 0, SLOW, 0))
            await asyncio.sleep(0.2)  # the editor is searching now
            search.cancel()
            with pytest.raises(asyncio.CancelledError):
                await search
            # The goto's late reply (not found) is dropped; each request
            # after it gets its own.
            first = await c.getname(other)
            second = await c.goto(other, 0, 0, ":1", 0)
            return first, second, await c.read(w, 0, 3)
    assert run(cancel()) == ("other", (other, 0, 0), "aaa")


def test_connect_to_an_absent_editor(tmp_path):
    async def absent():
        with pytest.raises(quib.aio.ConnectFailed) as failed:
            await quib.aio.connect(fifo=tmp_path / "nobody")
        return failed.value
    failed = run(absent())
    assert str(failed) == "client_connect"
    assert failed.reason == f"no editor's FIFO at {tmp_path / 'nobody'}"
    assert failed.kind == 1
    assert getattr(failed, "__notes__", [failed.reason]) == [failed.reason]  # shown by tracebacks


@pytest.fixture
def hung_editor(tmp_path, monkeypatch):
    """A FIFO with a reader that never connects back, and the private
    directory's parent (TMPDIR) of the rendezvous, empty."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo, 0o600)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    private = tmp_path / "tmp"
    private.mkdir()
    monkeypatch.setenv("TMPDIR", str(private))
    yield fifo, reader, private
    os.close(reader)


def test_connect_times_out_and_leaves_nothing_behind(hung_editor):
    fifo, reader, private = hung_editor

    async def hung():
        with pytest.raises(quib.aio.ConnectFailed) as failed:
            await quib.aio.connect(fifo=fifo, timeout=0.2)
        return failed.value
    failed = run(hung())
    assert str(failed) == "client_connect" and failed.kind == 5
    assert failed.reason == "no connection from the editor within 200 ms"
    assert os.read(reader, 4096).decode().startswith(str(private))  # it did ask
    assert list(private.iterdir()) == []      # socket and directory gone


def test_connect_ends_when_its_directory_is_replaced(hung_editor):
    fifo, reader, private = hung_editor

    async def tampered():
        connecting = asyncio.ensure_future(quib.aio.connect(fifo=fifo, timeout=20))
        while not any(private.iterdir()):  # the rendezvous has made its directory
            await asyncio.sleep(0.01)
        made = next(private.iterdir())
        made.rename(private / "moved")
        (private / made.name).mkdir(mode=0o700)
        with pytest.raises(quib.aio.ConnectFailed) as failed:
            await asyncio.wait_for(connecting, 5)  # long before the 20 s
        return failed.value
    assert run(tampered()).kind == 7


def test_killing_the_editor_ends_every_waiter(editor, conn):
    w = conn.win("long", 0)
    conn.replace(w, 0, 0, SLOW_TEXT)

    async def kill():
        async with await quib.aio.connect() as c:
            await c.attach(w, quib.REPLACE)
            waiters = [asyncio.ensure_future(c.goto(w, 0, 0, SLOW, 0))]
            waiters += [asyncio.ensure_future(c.getname(w)) for _ in range(5)]  # queued
            waiters.append(asyncio.ensure_future(c.event()))
            waiters.append(asyncio.ensure_future(anext(c.events())))
            await asyncio.sleep(0.2)
            os.kill(editor.pid, signal.SIGKILL)
            ended = await asyncio.wait_for(
                asyncio.gather(*waiters, return_exceptions=True), 10)
            after = await async_outcome(lambda: c.getname(w))
            return ended, after
    ended, after = run(kill())
    assert all(isinstance(e, quib.aio.ConnectionLost) for e in ended), ended
    assert {str(e) for e in ended} == {"lost connection"}
    assert after == ("quib.error", "handle not connected")


def test_close_ends_every_waiter(editor, window):
    async def close():
        c = await quib.aio.connect()
        waiters = [asyncio.ensure_future(c.event()), asyncio.ensure_future(c.event())]
        waiters += [asyncio.ensure_future(c.goto(window, 0, 0, "/gamma/", 0)) for _ in range(3)]
        await asyncio.sleep(0)  # the first goto is sent, the others wait their turn
        c.close()
        ended = await asyncio.gather(*waiters, return_exceptions=True)
        c.close()  # again: nothing
        later = await async_outcome(lambda: c.getname(window))
        return ended, later, repr(c)
    ended, later, text = run(close())
    assert [type(e) for e in ended] == [quib.aio.ConnectionLost] * 5
    assert {str(e) for e in ended} == {"connection closed"}
    assert later == ("quib.error", "handle not connected")
    assert text == "<quib.aio.Connection closed>"


def test_the_editor_sees_the_client_leave(editor, conn, window):
    async def leave():
        async with await quib.aio.connect() as c:
            await c.attach(window, quib.EXEC)
        # Gone: its EXEC no longer takes the command, so the editor runs it.
    run(leave())
    assert wait_until(lambda: outcome(lambda: conn.run(window, "Frobnicate"))
                      == ("quib.error", "unknown command Frobnicate"))


def test_package_layout(editor):
    # The submodules live in the directory quib/ beside the extension.
    assert os.path.dirname(quib.aio.__file__) == quib.__path__[0]
    assert stat.S_ISREG(os.stat(os.path.join(quib.__path__[0], "py.typed")).st_mode)
    assert quib.aio.Event._fields == ("window", "type", "r0", "r1", "text")


def fake_session(tmp_path, monkeypatch, scenario, session):
    """Runs session(c) on a connection to the fake editor of `scenario`."""
    fake = FakeEditor(tmp_path, scenario)
    monkeypatch.setenv("QUIBFIFO", str(fake.fifo))

    async def connected():
        async with await quib.aio.connect() as c:
            return await session(c)
    try:
        return run(connected())
    finally:
        stop(fake.proc)


def test_an_event_and_a_reply_arriving_byte_by_byte(tmp_path, monkeypatch):
    async def attach(c):
        await c.attach(3, quib.REPLACE)  # the fake sends an event before the reply
        return await c.event(timeout=5), await c.getname(3)
    ev, name = fake_session(tmp_path, monkeypatch, "split", attach)
    assert ev.type == quib.REPLACE and ev.window == 3
    assert name == ""  # echoed: the request's empty text


def test_a_peer_that_dies_mid_reply(tmp_path, monkeypatch):
    async def ask(c):
        return await asyncio.gather(c.getname(1), c.event(), return_exceptions=True)
    ended = fake_session(tmp_path, monkeypatch, "die", ask)
    assert [type(e) for e in ended] == [quib.aio.ConnectionLost] * 2


@pytest.mark.parametrize("text", ["", "x", "héllo\n" * 1000, "鿿" * ((1 << 20) + 3)],
                         ids=["empty", "one", "two-byte", "1 Mi three-byte"])
def test_read_of_a_whole_window(editor, conn, text):
    w = conn.win("whole", 0)
    conn.replace(w, 0, 0, text)

    async def whole():
        async with await quib.aio.connect() as c:
            return await c.length(w), await c.read(w)
    assert run(whole()) == (len(text), text)


def test_the_package_is_typed_for_mypy_strict(tmp_path):
    mypy = pytest.importorskip("mypy.api")
    out, err, status = mypy.run(["--strict", "--cache-dir", str(tmp_path), "-p", "quib"])
    assert status == 0, out + err


def wire(t, m, w, p0, p1, text, flag=0):
    body = text.encode() + b"\0"
    return struct.pack(">HHIHHIIH", 0xFEED, t, 22 + len(body), m, w, p0, p1, flag) + body


def test_the_protocol_core_cuts_a_stream_split_anywhere():
    stream = (wire(8, 0, 3, 1, 2, "ev one") + wire(20, 0, 3, 0, 0, "the name")
              + wire(20, 9, 3, 0, 0, "unasked") + wire(1, 0, 3, 0, 0, "ev two"))
    for split in range(len(stream) + 1):
        p = quib.aio._sansio.Protocol(quib.aio.Event, quib.aio.UsageError)
        number, request = p.request(19, 3, 0, 0, 0, None)
        assert (number, request[:4]) == (0, b"\xfe\xed\x00\x13")
        got = p.feed(stream[:split]) | p.feed(stream[split:])
        assert got == 3 and p.broken() is None
        assert p.reply(0) == (20, 3, 0, 0, "the name") and p.reply(9) is None
        assert [p.event(), p.event(), p.event()] == [(3, 8, 1, 2, "ev one"),
                                                     (3, 1, 0, 0, "ev two"), None]


def test_a_malformed_stream_ends_the_connection_after_what_came_whole():
    async def session():
        ours, theirs = socket.socketpair()
        conn = quib.aio.Connection(asyncio.get_running_loop())
        await asyncio.get_running_loop().connect_accepted_socket(
            lambda: quib.aio._Wire(conn), sock=ours)
        asking = asyncio.ensure_future(conn.getname(1))
        await asyncio.sleep(0.05)
        theirs.sendall(wire(8, 0, 1, 0, 1, "x") + b"\xed\xfe" + b"\0" * 30)
        lost = await asyncio.gather(asking, return_exceptions=True)
        ev = await conn.event()
        with pytest.raises(quib.aio.ConnectionLost, match="^handle not connected$"):
            await conn.event()
        theirs.close()
        conn.close()
        return lost[0], ev
    lost, ev = run(session())
    assert isinstance(lost, quib.aio.ConnectionLost) and str(lost) == "lost connection"
    assert getattr(lost, "__notes__", ["bad cookie"])[0].endswith("bad cookie")
    assert ev == (1, 8, 0, 1, "x")
