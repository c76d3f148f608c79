"""quibctl watch and serve against a real quib-headless, with a quib
Connection as the second client that makes the events."""

import base64
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

import quib

from conftest import QUIBCTL, readline, serve_until_attached, wait_attached


def event(proc):
    line = readline(proc.stdout, 10)
    assert line.endswith(b"\n") and line.count(b"\n") == 1, line
    return line


def untsv(line):
    """The fields of a tab-separated line, the text unescaped."""
    kind, w, r0, r1, text = line.rstrip(b"\n").split(b"\t")
    table = {b"\\": b"\\", b"t": b"\t", b"n": b"\n", b"r": b"\r"}
    text = re.sub(rb"\\(.)", lambda m: table[m.group(1)], text, flags=re.DOTALL)
    return kind.decode(), int(w), int(r0), int(r1), text


def unjson(line):
    o = json.loads(line)
    text = base64.b64decode(o["base64"]) if "base64" in o else o["text"].encode()
    return o["type"], o["w"], o["r0"], o["r1"], text


TEXTS = [
    b"plain",
    b"two\nlines\n",
    b"tab\there\t",
    b"back\\slash \\n \\t is not a newline",
    b"cr\r\nlf",
    b"bad \xff\xfe utf-8 \xc3",
    b"\xe2\x82",
    b"\xed\xa0\x80 a surrogate, \xc0\xaf an overlong",
    "日本 € é".encode(),
    b'"quoted" {json} \x01\x1f\x7f',
    b"",
]


@pytest.mark.parametrize("form, decode", [([], untsv), (["--json"], unjson)])
def test_watch_gives_every_text_back_exactly(conn, start, form, decode):
    w = conn.win("w", 0)
    watcher = start("watch", str(w), *form)
    assert decode(wait_attached(conn, w, watcher)) == ("exec", w, 0, 0, b"Sync")
    for text in TEXTS:
        conn.run(w, text.decode("utf-8", "surrogateescape"))
        assert decode(event(watcher)) == ("exec", w, 0, 0, text), text
    # A replace by another client: its range, and the text as stored.
    conn.replace(w, 0, 0, "a\tb\nc\\")
    assert decode(event(watcher)) == ("replace", w, 0, 0, b"a\tb\nc\\")
    conn.replace(w, 1, 3, "")
    assert decode(event(watcher)) == ("replace", w, 1, 3, b"")


def test_json_is_plain_utf8_with_base64_only_for_bad_bytes(conn, start):
    w = conn.win("w", 0)
    watcher = start("watch", str(w), "--json")
    wait_attached(conn, w, watcher)
    conn.run(w, "é ok")
    good = json.loads(event(watcher).decode("utf-8"))
    assert good == {"type": "exec", "w": w, "r0": 0, "r1": 0, "text": "é ok"}
    conn.run(w, b"x\xffy".decode("utf-8", "surrogateescape"))
    bad = json.loads(event(watcher).decode("utf-8"))
    assert bad["text"] == "x\ufffdy" and base64.b64decode(bad["base64"]) == b"x\xffy"


def test_the_shell_recipes_decode_exactly(conn, start):
    w = conn.win("w", 0)
    tsv = start("watch", str(w))
    wait_attached(conn, w, tsv)
    text = b"a\tb\\n\nc \xff\r"
    conn.run(w, text.decode("utf-8", "surrogateescape"))
    line = event(tsv)
    got = subprocess.run(
        ["bash", "-c", "IFS=$'\\t' read -r type w r0 r1 text; printf '%b' \"$text\""],
        input=line, capture_output=True, timeout=10)
    assert got.stdout == text
    if shutil.which("jq"):
        # The editor hands a command to one watcher only.
        tsv.terminate()
        tsv.wait(timeout=10)
        js = start("watch", str(w), "--json", "--mask", "exec")
        wait_attached(conn, w, js)
        conn.run(w, text.decode("utf-8", "surrogateescape"))
        got = subprocess.run(["bash", "-c", "jq -r '.base64 // (.text | @base64)' | base64 -d"],
                             input=event(js), capture_output=True, timeout=10)
        assert got.stdout == text


def test_watch_swallows_commands_unless_it_bounces_them(conn, start, editor):
    w = conn.win(str(editor.directory / "f.txt"), 0)
    conn.replace(w, 0, 0, "text\n")
    quiet = start("watch", str(w), "--mask", "exec")
    wait_attached(conn, w, quiet)
    conn.run(w, "Put")
    assert untsv(event(quiet))[4] == b"Put"
    assert not (editor.directory / "f.txt").exists()
    quiet.terminate()
    assert quiet.wait(timeout=10) == 0
    assert quiet.stderr.read() == b""

    bouncing = start("watch", str(w), "--bounce")
    wait_attached(conn, w, bouncing)
    conn.run(w, "Put")
    assert untsv(event(bouncing))[4] == b"Put"
    deadline = time.monotonic() + 10
    while not (editor.directory / "f.txt").exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert (editor.directory / "f.txt").read_text() == "text\n"
    # Del, bounced, closes the window: its destroy event is the last line.
    conn.run(w, "Del")
    assert untsv(event(bouncing))[4] == b"Del"
    assert untsv(event(bouncing)) == ("destroy", w, 0, 0, str(editor.directory / "f.txt").encode())
    assert bouncing.wait(timeout=10) == 0
    assert bouncing.stdout.read() == b""


def test_watch_ends_with_the_window_even_when_destroy_is_not_printed(conn, start):
    w = conn.win("w", 0)
    watcher = start("watch", str(w), "--mask", "exec", "--bounce")
    wait_attached(conn, w, watcher)
    conn.run(w, "Del")
    assert untsv(event(watcher))[4] == b"Del"
    assert watcher.wait(timeout=10) == 0
    assert watcher.stdout.read() == b""


def test_watch_into_a_reader_that_leaves_ends_quietly(conn, start):
    w = conn.win("w", 0)
    pipeline = subprocess.Popen(
        ["bash", "-c", f'set -o pipefail; "{QUIBCTL}" watch {w} | head -1'],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert wait_attached(conn, w, pipeline).startswith(b"exec\t")
        # No further event: quibctl sees the reader gone while it waits.
        assert pipeline.wait(timeout=10) == 0
        assert pipeline.stderr.read() == b""
    finally:
        if pipeline.poll() is None:
            pipeline.kill()
            pipeline.wait()


def test_watch_ends_on_a_signal_with_status_0(conn, start):
    w = conn.win("w", 0)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        watcher = start("watch", str(w))
        wait_attached(conn, w, watcher)
        watcher.send_signal(sig)
        assert watcher.wait(timeout=10) == 0, sig
        assert watcher.stderr.read() == b""


SORTER = ('quibctl read "$QUIB_WINDOW" | sort | quibctl write "$QUIB_WINDOW"; '
          'echo "ran $QUIB_COMMAND in $QUIB_WINDOW"')


def test_serve_runs_the_program_and_bounces_the_rest(conn, start, editor):
    w = conn.win(str(editor.directory / "s.txt"), 0)
    conn.replace(w, 0, 0, "pear\napple\nfig\n")
    server = start("serve", str(w), "Sort", "Order", "--", "sh", "-c", SORTER)
    serve_until_attached(conn, w, "Sort now")
    assert readline(server.stdout, 10) == f"ran Sort now in {w}\n".encode()
    assert conn.read(w, 0, 15) == "apple\nfig\npear\n"
    # Another served command, then one for the editor: Put writes the file.
    conn.replace(w, 0, 0, "zebra\n")
    conn.run(w, "Order")
    assert readline(server.stdout, 10) == f"ran Order in {w}\n".encode()
    conn.run(w, "Put")
    deadline = time.monotonic() + 10
    while not (editor.directory / "s.txt").exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert (editor.directory / "s.txt").read_text() == "apple\nfig\npear\nzebra\n"
    conn.run(w, "Del")
    assert server.wait(timeout=10) == 0
    assert server.stderr.read() == b""


def test_serve_reports_a_failing_program_and_goes_on(conn, start):
    w = conn.win("w", 0)
    server = start("serve", str(w), "Fail", "Gone", "Pass", "--", "sh", "-c",
                   'echo "$QUIB_COMMAND"; case $QUIB_COMMAND in Fail) exit 1;; Gone) exit 127;; esac')
    serve_until_attached(conn, w, "Fail")
    assert readline(server.stdout, 10) == b"Fail\n"
    assert readline(server.stderr, 10) == b"quibctl serve: sh exited with status 1\n"
    conn.run(w, "Gone")
    assert readline(server.stdout, 10) == b"Gone\n"
    assert readline(server.stderr, 10) == b"quibctl serve: sh exited with status 127\n"
    conn.run(w, "Pass")
    assert readline(server.stdout, 10) == b"Pass\n"
    assert server.poll() is None

    other = conn.win("other", 0)
    missing = start("serve", str(other), "Go", "--", "/nonexistent/program")
    serve_until_attached(conn, other, "Go")
    assert readline(missing.stderr, 10) == (
        b"quibctl serve: cannot run /nonexistent/program: No such file or directory "
        b"(status 127)\n")
    assert missing.poll() is None


def gone(pid):
    try:
        os.kill(pid, 0)
        return False
    except ProcessLookupError:
        return True


def wait_until(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.02)


# Prints its pid and waits until killed; with "trap" it ignores SIGTERM,
# and so do the sleeps it starts.
HANGING = 'echo $$; {} while :; do sleep 0.1; done'


@pytest.mark.parametrize("sig, trap", [(signal.SIGTERM, ""), (signal.SIGINT, ""),
                                       (signal.SIGTERM, "trap '' TERM;")])
def test_serve_stops_a_hanging_program_when_told(conn, start, editor, sig, trap):
    w = conn.win("w", 0)
    server = start("serve", str(w), "Hang", "--", "sh", "-c", HANGING.format(trap))
    serve_until_attached(conn, w, "Hang")
    pid = int(readline(server.stdout, 10))
    conn.run(w, "Hang again")   # waits its turn; given back when serve stops
    began = time.monotonic()
    server.send_signal(sig)
    assert server.wait(timeout=10) == 0
    took = time.monotonic() - began
    assert gone(pid)
    if trap:
        assert 2 <= took < 8, took
        assert server.stderr.read() == (b"quibctl serve: sh did not end within 2 s of SIGTERM; "
                                        b"killed\n")
    else:
        assert took < 2, took
        assert server.stderr.read() == b""
    wait_until(lambda: "unknown command Hang again" in editor.errors())


def test_del_closes_the_window_while_the_program_runs(conn, start, editor):
    w = conn.win("w", 0)
    done = editor.directory / "done"
    server = start("serve", str(w), "Work", "--", "sh", "-c",
                   f'echo working; while [ ! -e "{done}" ]; do sleep 0.02; done')
    serve_until_attached(conn, w, "Work")
    assert readline(server.stdout, 10) == b"working\n"
    conn.run(w, "Del")

    def closed():
        try:
            conn.getname(w)
            return False
        except quib.error:
            return True
    wait_until(closed, seconds=2)
    # serve ends once the program it runs has.
    assert server.poll() is None
    done.touch()
    assert server.wait(timeout=10) == 0
    assert server.stderr.read() == b""
