"""Every quibctl command but watch and serve, its output and exit status,
and the table of errors."""

import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import QUIBCTL, stop, wait_attached

COMMANDS = ["list", "new", "read", "write", "name", "tools", "run", "goto", "watch", "serve"]


def test_new_list_name_tools(quibctl, conn):
    first = quibctl("new", "notes")
    assert (first.returncode, first.stdout, first.stderr) == (0, b"1\n", b"")
    assert quibctl("new", "other", "--backup").stdout == b"2\n"
    assert quibctl("new", "notes").stdout == b"1\n"   # found, not opened again
    assert quibctl("list").stdout == conn.list().encode() == b"notes\t1\nother\t2\n"

    assert quibctl("name", "1").stdout == b"notes\n"
    set_name = quibctl("name", "1", "renamed €")
    assert (set_name.returncode, set_name.stdout) == (0, b"")
    assert conn.getname(1) == "renamed €"

    assert quibctl("tools", "2").stdout == b"Del Put Get\n"
    assert quibctl("tools", "2", "Sort Put").returncode == 0
    assert conn.gettools(2) == "Sort Put"
    # An option-like text after "--" is a text.
    assert quibctl("tools", "2", "--", "--odd").returncode == 0
    assert conn.gettools(2) == "--odd"


def test_run_carries_out_a_command(quibctl, conn, editor):
    w = conn.win(str(editor.directory / "out.txt"), 0)
    conn.replace(w, 0, 0, "saved\n")
    got = quibctl("run", str(w), "Put")
    assert (got.returncode, got.stdout, got.stderr) == (0, b"", b"")
    assert (editor.directory / "out.txt").read_text() == "saved\n"
    unknown = quibctl("run", str(w), "Frob")
    assert (unknown.returncode, unknown.stderr) == (1, b"quibctl run: unknown command Frob\n")
    assert quibctl("run", str(w), "Del").returncode == 0
    assert quibctl("name", str(w)).stderr == f"quibctl name: no such window {w}\n".encode()


def test_goto_looks_up_from_the_start(quibctl, conn):
    w = conn.win("g", 0)
    conn.replace(w, 0, 0, "one\ntwo\nthree two\n")
    cases = [("/two/", f"{w} 4 7\n"), (":3", f"{w} 8 18\n"), ("#2", f"{w} 2 2\n"),
             ("three", f"{w} 8 13\n")]
    for address, want in cases:
        got = quibctl("goto", str(w), address)
        assert (got.returncode, got.stdout.decode()) == (0, want), address
    assert quibctl("goto", str(w), "/two/", "--select").stdout == f"{w} 4 7\n".encode()
    missing = quibctl("goto", str(w), "/four/")
    assert (missing.returncode, missing.stdout, missing.stderr) == (
        1, b"", b"quibctl goto: not found\n")


# Bad arguments are usage errors (2) before any connection: the FIFO named
# here does not exist, so trying to connect would give 3.
@pytest.mark.parametrize("args, message", [
    (["read", "x"], 'window id "x" is not a number from 0 to 65535'),
    (["read", "-1"], 'window id "-1" is not a number'),
    (["read", "65536"], 'window id "65536" is not a number'),
    (["read", "1", "5", "2"], "FROM 5 is after TO 2"),
    (["read", "1", "5"], "give both FROM and TO, or neither"),
    (["read", "1", "0", "4294967296"], 'TO "4294967296" is not a position'),
    (["write", "1", "a", "2"], 'FROM "a" is not a position'),
    (["new"], "missing arguments"),
    (["run", "1"], "missing arguments"),
    (["run", "1", "Put", "extra"], "too many arguments"),
    (["goto", "1", "/x/", "--bogus"], "unknown option --bogus"),
    (["watch", "1", "--mask"], "--mask needs a value"),
    (["watch", "1", "--mask", "exec,nope"], '--mask: "nope" is not one of'),
    (["serve", "1", "Sort"], 'missing "--" before PROGRAM'),
    (["serve", "1", "Sort", "--"], "missing PROGRAM"),
    (["serve", "1", "--", "cat"], "at least one command"),
    (["frob"], 'no command "frob"'),
    (["--max-message", "10", "list"], '--max-message "10" is not a number from 64'),
    (["--fifo"], "--fifo needs a value"),
    (["--timeout", "0", "list"], '--timeout "0" is not a number of seconds above 0'),
    (["--timeout", "1.2345", "list"], "at most three decimals"),
    (["--timeout", "soon", "list"], '--timeout "soon" is not'),
    ([], "no command given"),
])
def test_usage_errors_come_before_connecting(tmp_path, args, message):
    fifo = ["--fifo", str(tmp_path / "none")] if args[:1] != ["--fifo"] else []
    got = subprocess.run([QUIBCTL, *fifo, *args], capture_output=True, timeout=30,
                         stdin=subprocess.DEVNULL)
    assert got.returncode == 2, got.stderr
    assert got.stdout == b""
    assert message.encode() in got.stderr.splitlines()[0]


def test_help_for_the_program_and_each_command():
    top = subprocess.run([QUIBCTL, "--help"], capture_output=True, timeout=30)
    assert top.returncode == 0
    for name in COMMANDS:
        assert f"\n  {name}".encode() in top.stdout
        for way in ([name, "--help"], ["help", name]):
            got = subprocess.run([QUIBCTL, *way], capture_output=True, timeout=30)
            assert got.returncode == 0, way
            assert got.stdout.startswith(f"usage: quibctl {name}".encode()), way
            assert b"Exit status:" in got.stdout


def test_connection_failures_are_one_line_each(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("QUIBFIFO", "DISPLAY")}
    stale = tmp_path / "stale"
    os.mkfifo(stale)
    cases = [
        (["--fifo", str(tmp_path / "none")], f"no editor's FIFO at {tmp_path / 'none'}"),
        (["--fifo", str(stale)], f"no editor is listening on {stale}"),
        ([], "$DISPLAY not set (set QUIBFIFO or DISPLAY, or give --fifo)"),
    ]
    for fifo, reason in cases:
        got = subprocess.run([QUIBCTL, *fifo, "list"], capture_output=True, timeout=30, env=env)
        assert got.returncode == 3, got.stderr
        assert got.stderr == f"quibctl list: cannot connect to the editor: {reason}\n".encode()


def waiting_for_input(proc, seconds=10):
    """Waits until proc blocks reading its standard input (Linux)."""
    deadline = time.monotonic() + seconds
    while not Path(f"/proc/{proc.pid}/syscall").read_text().startswith("0 0x0 "):
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.01)


def test_timeout_against_a_stopped_editor(editor, conn):
    w = conn.win("w", 0)
    conn.replace(w, 0, 0, "kept")
    # Connected and waiting for its input when the editor stops.
    writer = subprocess.Popen([QUIBCTL, "--timeout", "0.5", "write", str(w)],
                              stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    waiting_for_input(writer)
    os.kill(editor.pid, signal.SIGSTOP)
    try:
        writer.stdin.write(b"new")
        writer.stdin.close()
        assert writer.wait(timeout=30) == 4
        assert writer.stderr.read() == b"quibctl write: timed out\n"
        got = subprocess.run([QUIBCTL, "--timeout", "0.5", "list"], capture_output=True,
                             timeout=30)
        assert got.returncode == 3
        assert got.stderr == (b"quibctl list: cannot connect to the editor: no connection "
                              b"from the editor within 500 ms\n")
    finally:
        os.kill(editor.pid, signal.SIGCONT)
        writer.stderr.close()
    assert conn.read(w, 0, 4) == "kept"
    assert subprocess.run([QUIBCTL, "--timeout", "5", "read", str(w)], capture_output=True,
                          timeout=30).stdout == b"kept"


def test_fifo_option_overrides_the_environment(editor, tmp_path):
    env = dict(os.environ, QUIBFIFO=str(tmp_path / "elsewhere"))
    got = subprocess.run([QUIBCTL, "--fifo", str(editor.fifo), "new", "x"],
                         capture_output=True, timeout=30, env=env)
    assert (got.returncode, got.stdout) == (0, b"1\n")


def test_a_signal_while_connecting_ends_it_and_leaves_nothing(editor, tmp_path):
    private = tmp_path / "tmp"
    private.mkdir()
    os.kill(editor.pid, signal.SIGSTOP)
    try:
        lister = subprocess.Popen([QUIBCTL, "list"], stderr=subprocess.PIPE,
                                  env=dict(os.environ, TMPDIR=str(private)))
        # Its private directory shows once it waits for the editor.
        deadline = time.monotonic() + 10
        while not any(private.iterdir()):
            assert time.monotonic() < deadline and lister.poll() is None
            time.sleep(0.01)
        lister.send_signal(signal.SIGINT)
        assert lister.wait(timeout=5) == -signal.SIGINT
    finally:
        os.kill(editor.pid, signal.SIGCONT)
    assert lister.stderr.read() == b""
    lister.stderr.close()
    assert list(private.iterdir()) == []


def test_editor_gone_before_a_request_is_one_line(editor, conn):
    w = conn.win("w", 0)
    writer = subprocess.Popen([QUIBCTL, "write", str(w)], stdin=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    waiting_for_input(writer)
    stop(editor.proc)
    writer.stdin.write(b"text")
    writer.stdin.close()
    assert writer.wait(timeout=30) == 4
    assert writer.stderr.read() == b"quibctl write: lost connection\n"
    writer.stderr.close()


def test_editor_gone_mid_watch_is_a_lost_connection(editor, start, conn):
    w = conn.win("w", 0)
    watcher = start("watch", str(w), "--mask", "exec")
    wait_attached(conn, w, watcher)
    stop(editor.proc)
    assert watcher.wait(timeout=10) == 4
    assert watcher.stderr.read() == b"quibctl watch: lost connection\n"
