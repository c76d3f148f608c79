"""Every method against a real quib-headless."""

import gc
import os

import pytest

import quib

from conftest import sockets, wait_until


def test_win_and_list(conn):
    w = conn.win("notes", 0)
    assert isinstance(w, int) and w > 0
    assert conn.win("notes", 1) == w  # the open window of that name
    other = conn.win("other", 0)
    listing = conn.list()
    assert isinstance(listing, str)  # one text, never split into tuples
    assert listing == f"notes\t{w}\nother\t{other}\n"


def test_replace_and_read(conn, window):
    assert conn.read(window, 0, 5) == "alpha"
    conn.replace(window, 6, 10, "béta €")
    assert conn.read(window, 0, 12) == "alpha béta €"
    assert conn.read(window, 4, 4) == ""
    conn.replace(window, 3, 3, "!")  # an empty range inserts
    assert conn.read(window, 0, 6) == "alp!ha"


def test_large_reads_of_every_width_come_back_whole(conn):
    # Large enough to arrive over many socket reads, with runs of each
    # UTF-8 length and mixes of them, as the editor's block encoder and the
    # module's read path take them.
    runs = ["plain ascii text, " * 40, "éßдα" * 50, "中文￿ࠀ" * 50,
            "aé中" * 70, "�"]
    text = "".join(runs) * 300
    w = conn.win("wide", 0)
    conn.replace(w, 0, 0, text)
    assert conn.read(w, 0, len(text)) == text
    assert conn.read(w, 17, len(text) - 5) == text[17:-5]


@pytest.mark.parametrize("unit", ["plain ascii, ", "é中ßऄ€x"])
def test_read_of_a_whole_window(conn, unit):
    # Several Mi characters: the length search takes some 40 requests, and
    # the text comes in one reply, byte for byte.
    text = (unit * ((3 << 20) // len(unit) + 1))[:3 << 20]
    w = conn.win("whole", 0)
    conn.replace(w, 0, 0, text)
    got = conn.read(w)
    assert len(got) == len(text) and got.encode() == text.encode()
    assert conn.read(conn.win("empty", 0)) == ""
    conn.replace(w, 0, len(text) - 1, "")
    assert conn.read(w) == text[-1]


@pytest.mark.parametrize("start, end", [(5, 3), (-1, 3), (3, -1)])
def test_replace_refuses_a_bad_range(conn, window, start, end):
    with pytest.raises(quib.UsageError, match="^range out of bounds$"):
        conn.replace(window, start, end, "x")
    assert conn.read(window, 0, 5) == "alpha"


def test_read_refuses_a_reversed_range(conn, window):
    with pytest.raises(quib.UsageError, match="^range out of bounds$"):
        conn.read(window, 5, 4)
    with pytest.raises(quib.EditorError, match="^range out of bounds$"):
        conn.read(window, 0, 100)  # past the end: the editor's refusal


def test_names_and_tools(conn, window):
    conn.setname(window, "/tmp/renamed")
    assert conn.getname(window) == "/tmp/renamed"
    conn.settools(window, "Put Sort")
    assert conn.gettools(window) == "Put Sort"
    assert f"/tmp/renamed\t{window}\n" in conn.list()


def test_goto_returns_what_the_editor_opened(conn, window):
    assert conn.goto(window, 0, 0, "/gamma/", 1) == (window, 11, 16)
    assert conn.goto(window, 0, 0, "#3", 0) == (window, 3, 3)
    with pytest.raises(quib.error):
        conn.goto(window, 0, 0, "/absent/", 0)


def test_run(conn, window):
    with pytest.raises(quib.EditorError, match="^unknown command Frob$"):
        conn.run(window, "Frob")
    conn.run(window, "Del")
    with pytest.raises(quib.error, match=f"^no such window {window}$"):
        conn.getname(window)


@pytest.mark.parametrize("call", [
    lambda c: c.read(999, 0, 1),
    lambda c: c.read(999),
    lambda c: c.replace(999, 0, 0, "x"),
    lambda c: c.setname(999, "x"),
    lambda c: c.getname(999),
    lambda c: c.settools(999, "x"),
    lambda c: c.gettools(999),
    lambda c: c.run(999, "Del"),
    lambda c: c.goto(999, 0, 0, "x", 0),
    lambda c: c.attach(999, quib.EXEC),
])
def test_editor_errors_become_editor_error(conn, call):
    with pytest.raises(quib.EditorError, match="^no such window 999$"):
        call(conn)
    assert conn.list() == ""  # and the connection goes on


@pytest.mark.parametrize("call", [
    lambda c: c.list(1),
    lambda c: c.win("x"),
    lambda c: c.win(1, 0),
    lambda c: c.read(1, 0),
    lambda c: c.replace(1, 0, 0, b"bytes"),
    lambda c: c.goto(1, 0, 0, "x"),
    lambda c: c.event(0),
    lambda c: c.bounce((1, 2, 3, 4)),
    lambda c: c.bounce((1, 2, 3, 4, "s", 6)),
    lambda c: c.bounce(("1", 2, 3, 4, "s")),
    lambda c: c.bounce(1, 2, 3, 4, "s"),
])
def test_argument_errors(conn, call):
    with pytest.raises(TypeError):
        call(conn)
    assert conn.list() == ""  # the connection is in step still


def test_text_with_nul_is_an_argument_error(conn, window):
    with pytest.raises(ValueError):
        conn.replace(window, 0, 0, "a\0b")
    with pytest.raises(ValueError):
        conn.setname(window, "\0")
    assert conn.read(window, 0, 5) == "alpha"


def test_events_queue_during_a_request(editor, conn, window):
    other = quib.Connection()
    conn.attach(window, quib.REPLACE | quib.DESTROY)
    assert conn.eventwouldblock() == 1
    other.replace(window, 0, 5, "omega")
    conn.getname(window)  # the event arrives while this waits for its reply
    assert conn.eventwouldblock() == 0
    assert conn.event() == (window, quib.REPLACE, 0, 5, "omega")
    assert conn.eventwouldblock() == 1
    other.run(window, "Del")
    assert conn.event()[:2] == (window, quib.DESTROY)


def test_events_are_named_tuples(conn, window):
    other = quib.Connection()
    conn.attach(window, quib.REPLACE)
    other.replace(window, 0, 5, "omega")
    ev = conn.event()
    assert type(ev) is quib.Event and isinstance(ev, tuple)
    assert (ev.window, ev.type, ev.r0, ev.r1, ev.text) == (window, quib.REPLACE, 0, 5, "omega")
    assert ev == (window, quib.REPLACE, 0, 5, "omega") and len(ev) == 5 and ev[4] == "omega"
    w, t, r0, r1, s = ev
    assert (w, t, s) == (window, quib.REPLACE, "omega")
    assert repr(ev) == f"Event(window={window}, type=8, r0=0, r1=5, text='omega')"
    assert quib.Event._fields == ("window", "type", "r0", "r1", "text")
    conn.bounce(ev._replace(text="Omega"))  # a REPLACE bounced is only sent
    conn.bounce(tuple(ev))  # a plain tuple as ever
    assert conn.read(window, 0, 5) == "omega"


def test_bounce_hands_the_command_back(conn, window):
    runner = quib.Connection()
    conn.attach(window, quib.EXEC)
    runner.run(window, "Del")
    ev = conn.event()
    assert ev[:2] == (window, quib.EXEC) and ev[4] == "Del"
    assert conn.getname(window) == "scratch"  # not run while we watch
    assert conn.bounce(ev) is None
    assert ev[4] == "Del"
    with pytest.raises(quib.error, match="^no such window"):
        conn.getname(window)


def test_bounce_refuses_what_is_no_event(conn, capfd):
    with pytest.raises(quib.UsageError, match="^can only bounce events$"):
        conn.bounce((1, 10, 0, 0, "x"))
    assert capfd.readouterr().err == "can only bounce events\n"
    assert conn.list() == ""


def test_bounce_of_a_text_no_message_can_hold(conn, window, capfd):
    longest = 192 * 1024 * 1024 + 64 - 22 - 1  # MAXMSGSIZE less header and NUL
    with pytest.raises(quib.UsageError, match="^message too long$"):
        conn.bounce((window, quib.EXEC, 0, 0, "x" * (longest + 1)))
    assert "message too long" in capfd.readouterr().err
    assert conn.getname(window) == "scratch"  # nothing was lost


def test_bounce_of_a_window_id_the_wire_cannot_carry(conn, window, capfd):
    with pytest.raises(quib.UsageError, match="^window id out of range$"):
        conn.bounce((window + 65536, quib.EXEC, 0, 0, "Del"))  # would reach window 1
    assert "window id out of range" in capfd.readouterr().err
    assert conn.getname(window) == "scratch"


def test_lost_editor(editor, conn, window):
    editor.proc.terminate()
    editor.proc.wait(timeout=5)
    with pytest.raises(quib.ConnectionLost, match="^lost connection$"):
        conn.event()
    with pytest.raises(quib.ConnectionLost, match="^lost connection$"):
        conn.getname(window)
    for call in (lambda: conn.getname(window), conn.event, lambda: conn.bounce((1, 1, 0, 0, "x")),
                 conn.fileno):
        with pytest.raises(quib.ConnectionLost, match="^handle not connected$"):
            call()
    conn.close()
    with pytest.raises(quib.UsageError, match="^handle not connected$"):
        conn.getname(window)  # closed by us: misuse, not a loss


def test_destroyed_connection_closes_its_socket(editor):
    ours, theirs = sockets(os.getpid()), sockets(editor.pid)
    c = quib.Connection()
    c.list()
    mine, its = sockets(os.getpid()) - ours, sockets(editor.pid) - theirs
    # One socket, held twice: the handle's descriptor and the one that
    # close() wakes a waiting thread through.
    assert len({s.split(":", 1)[1] for s in mine}) == 1 and len(its) == 1
    del c
    gc.collect()
    assert not mine & sockets(os.getpid())
    assert wait_until(lambda: not its & sockets(editor.pid))  # the editor saw us go
