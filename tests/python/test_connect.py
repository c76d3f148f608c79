"""Making a Connection: the FIFO and the time-out a caller may give, the
reason a failed rendezvous gives, and Ctrl-C during the wait for the
editor."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import quib

from conftest import open_fds, readline, stop

CONNECT_ENOFIFO, CONNECT_ENODISPLAY, CONNECT_ENOTOURS, CONNECT_ENOEDITOR = 1, 2, 3, 4
CONNECT_ETIMEDOUT = 5


@pytest.fixture
def silent_fifo(tmp_path):
    """A FIFO that looks like an editor's (someone holds its read end) but
    from which nobody ever connects back."""
    fifo = tmp_path / "silent"
    os.mkfifo(fifo, 0o600)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    yield fifo
    os.close(reader)


def written_into(fifo):
    """What clients have written into a FIFO so far."""
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        return os.read(reader, 4096)
    except BlockingIOError:
        return b""
    finally:
        os.close(reader)


def test_a_failed_rendezvous_says_why(tmp_path, monkeypatch, capfd):
    absent = tmp_path / "nobody-here"
    stale = tmp_path / "stale"
    os.mkfifo(stale, 0o600)  # an editor's FIFO that nobody reads any more
    plain = tmp_path / "plain"
    plain.write_text("")
    cases = [
        ({"QUIBFIFO": str(absent)}, CONNECT_ENOFIFO, f"no editor's FIFO at {absent}"),
        ({"QUIBFIFO": str(stale)}, CONNECT_ENOEDITOR, f"no editor is listening on {stale}"),
        ({"QUIBFIFO": str(plain)}, CONNECT_ENOTOURS,
         f"{plain} is not a FIFO owned by this user; not writing to it"),
        ({"QUIBFIFO": None, "DISPLAY": None}, CONNECT_ENODISPLAY, "$DISPLAY not set"),
    ]
    for env, kind, why in cases:
        for name, value in env.items():
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)
        before = open_fds(os.getpid())
        with pytest.raises(quib.ConnectFailed) as raised:
            quib.Connection()
        e = raised.value
        assert isinstance(e, quib.error) and str(e) == "client_connect" and e.args == ("client_connect",)
        assert (e.reason, e.kind) == (why, kind)
        if sys.version_info >= (3, 11):
            assert e.__notes__ == [why]  # shown under the traceback
        assert open_fds(os.getpid()) == before
        # Standard error says it as before (no newline after $DISPLAY's).
        assert capfd.readouterr().err.rstrip("\n") == why


def test_fifo_chooses_the_editor(editor, tmp_path, monkeypatch):
    monkeypatch.setenv("QUIBFIFO", str(tmp_path / "not-this-one"))
    for fifo in (editor.fifo, str(editor.fifo), os.fsencode(editor.fifo)):
        with quib.Connection(fifo=fifo) as c:
            assert c.list() == ""
    with pytest.raises(quib.ConnectFailed) as raised:
        quib.Connection()  # $QUIBFIFO still counts without fifo=
    assert raised.value.kind == CONNECT_ENOFIFO


def test_timeout_of_the_rendezvous(silent_fifo):
    start = time.monotonic()
    with pytest.raises(quib.ConnectFailed) as raised:
        quib.Connection(fifo=silent_fifo, timeout=0.3)
    assert raised.value.kind == CONNECT_ETIMEDOUT
    assert "no connection from the editor within" in raised.value.reason
    assert time.monotonic() - start < 5  # not the default of 10 seconds
    assert written_into(silent_fifo) != b""  # it did try: its socket's name


@pytest.mark.parametrize("call, error", [
    (lambda: quib.Connection(0), TypeError),
    (lambda: quib.Connection(fifo=3), TypeError),
    (lambda: quib.Connection(nofifo="x"), TypeError),
    (lambda: quib.Connection(timeout=-1), ValueError),
    (lambda: quib.Connection(timeout=float("nan")), ValueError),
    (lambda: quib.Connection(timeout="1"), TypeError),
    (lambda: quib.Connection(fifo="a\0b"), ValueError),
])
def test_wrong_arguments_try_nothing(silent_fifo, monkeypatch, capfd, call, error):
    monkeypatch.setenv("QUIBFIFO", str(silent_fifo))
    before = open_fds(os.getpid())
    with pytest.raises(error):
        call()
    assert open_fds(os.getpid()) == before
    assert written_into(silent_fifo) == b""  # no socket name
    assert capfd.readouterr().err == ""


CONNECT_UNTIL_CTRL_C = """
    import signal, sys, quib
    signal.alarm(20)
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with it ignored
    print("waiting", flush=True)
    try:
        quib.Connection(fifo=sys.argv[1])
        print("connected")
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


def test_ctrl_c_ends_the_rendezvous_at_once(silent_fifo, tmp_path):
    private = tmp_path / "private"
    private.mkdir()
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(CONNECT_UNTIL_CTRL_C), str(silent_fifo)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, TMPDIR=str(private)))
    try:
        assert readline(child.stdout, 10).strip() == "waiting"
        time.sleep(0.5)  # in the wait for the editor, which would last 10 s
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=5)
    finally:
        stop(child)
    assert out.splitlines() == ["interrupted"], err
    assert list(private.iterdir()) == []  # the rendezvous left nothing behind
