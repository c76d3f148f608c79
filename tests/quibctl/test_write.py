"""quibctl write is all or nothing, against a real quib-headless: input it
cannot write is refused before the window is touched, a write the editor
refuses part-way is taken out again, and a write raced by another client
never ends with status 0 and a window that is not what was written."""

import os
import signal
import subprocess
import time

import quib

from conftest import QUIBCTL

# 64 Mi characters: the most a quib-headless window holds.
EDITOR_WINDOW = 64 << 20


def child_peak_rss(proc):
    """Waits for proc and gives its exit status and peak memory in bytes."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_maxrss * 1024


def test_text_larger_than_a_window_leaves_it_unchanged(conn, quibctl):
    w = conn.win("w", 0)
    conn.replace(w, 0, 0, "old text")
    got = quibctl("--max-message", "1048576", "write", str(w), input=b"x" * (80 << 20))
    assert got.returncode == 5
    assert got.stderr.startswith(b"quibctl write: standard input is longer than a window can hold")
    assert got.stderr.count(b"\n") == 1
    assert conn.read(w, 0, 8) == "old text"
    assert quibctl("read", str(w)).stdout == b"old text"


def test_endless_input_is_refused_at_once_in_bounded_memory(conn, editor):
    w = conn.win("w", 0)
    conn.replace(w, 0, 0, "kept")
    with open("/dev/zero", "rb") as zero:
        got = subprocess.run([QUIBCTL, "write", str(w)], stdin=zero, capture_output=True,
                             timeout=10)
    assert got.returncode == 5
    assert got.stderr == (b"quibctl write: standard input holds a NUL byte (at byte 0), which "
                          b"no message can carry; the window is unchanged\n")
    # Text without a NUL ends as soon as it passes what a window holds.
    source = subprocess.Popen(["yes", "a" * 999], stdout=subprocess.PIPE)
    writer = subprocess.Popen([QUIBCTL, "write", str(w)], stdin=source.stdout,
                              stderr=subprocess.PIPE)
    source.stdout.close()
    try:
        status, peak = child_peak_rss(writer)
    finally:
        source.kill()
        source.wait()
    assert status == 5, writer.stderr.read()
    assert writer.stderr.read().startswith(b"quibctl write: standard input is longer")
    # What a window holds (64 Mi) and the growth of one buffer; far from
    # the gigabytes an unbounded read reaches.
    assert peak < 400 << 20, peak
    assert conn.read(w, 0, 4) == "kept"


def test_a_write_the_editor_refuses_part_way_is_taken_out_again(conn, quibctl):
    # The editor's window limit is a little below what a message could
    # carry, so the pieces go in until the last step is refused.
    w = conn.win("w", 0)
    before = "b" * (EDITOR_WINDOW - 90)
    conn.replace(w, 0, 0, before)
    # More than any window could hold is refused before the first piece.
    end = str(len(before))
    got = quibctl("--max-message", "64", "write", str(w), end, end, input=b"n" * 200)
    assert got.returncode == 5
    assert got.stderr == (f"quibctl write: the text would make window {w} longer than a "
                          f"window can hold (67108877 characters); the window is "
                          f"unchanged\n").encode()
    new = "n" * 100
    got = quibctl("--max-message", "64", "write", str(w), str(len(before)), str(len(before)),
                  input=new.encode())
    assert got.returncode == 1
    assert got.stderr == (b"quibctl write: text too large; the pieces written were taken out "
                          b"again, the window is unchanged\n")
    tail = conn.read(w, len(before) - 10, len(before))
    assert tail == "b" * 10
    assert quibctl("read", str(w), str(len(before)), str(len(before))).returncode == 0
    assert quibctl("read", str(w), str(len(before)), str(len(before) + 1)).returncode == 1


def test_a_range_replaced_in_pieces_counts_positions_as_the_editor(conn, quibctl):
    # Invalid bytes, an encoded surrogate and a character beyond U+FFFF each
    # make one U+FFFD: the staged length is checked against that count.
    w = conn.win("w", 0)
    conn.replace(w, 0, 0, "head[old]tail")
    data = (b"ok \xff \xed\xa0\x80 " + "\U0001F600é€".encode()) * 30
    got = quibctl("--max-message", "64", "write", str(w), "5", "8", input=data)
    assert got.returncode == 0, got.stderr
    stored = data.decode("utf-8", "replace").replace("\U0001F600", "\ufffd")
    assert quibctl("read", str(w)).stdout == ("head[" + stored + "]tail").encode()


def length_of(conn, w):
    """The window's length, found as quibctl finds it."""
    low, high = 0, 1
    while True:
        try:
            conn.read(w, high, high)
        except quib.error:
            break
        low, high = high, high * 2
    while high - low > 1:
        mid = (low + high) // 2
        try:
            conn.read(w, mid, mid)
            low = mid
        except quib.error:
            high = mid
    return low


PREFIX = "0123456789" * 100
DATA = ("abcdefgh" * 1000 + "\n").encode() * 1000   # 8 MB


def start_long_write(conn, w):
    """A write of DATA over PREFIX in 1 Ki pieces, once its staged pieces
    show (the window grows)."""
    conn.replace(w, 0, length_of(conn, w), PREFIX)
    writer = subprocess.Popen([QUIBCTL, "--max-message", "1024", "write", str(w)],
                              stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    writer.stdin.write(DATA)
    writer.stdin.close()
    deadline = time.monotonic() + 30
    while length_of(conn, w) <= len(PREFIX) + 100_000:
        assert time.monotonic() < deadline and writer.poll() is None
        time.sleep(0.005)
    return writer


def test_a_write_raced_by_another_client_never_claims_success(conn, editor):
    w = conn.win("w", 0)
    for shortening in (False, True):
        writer = start_long_write(conn, w)
        if shortening:
            conn.replace(w, 0, 10, "")
        else:
            conn.replace(w, 0, 10, "ABCDEFGHIJ")   # same length: only the event tells
        assert writer.wait(timeout=60) == 1
        assert writer.stderr.read().startswith(
            f"quibctl write: another client changed window {w} during the write".encode())
        writer.stderr.close()
        length = length_of(conn, w)
        assert conn.read(w, 0, length).encode() != DATA


def test_a_write_stopped_by_a_signal_takes_its_pieces_out(conn, editor):
    w = conn.win("w", 0)
    writer = start_long_write(conn, w)
    writer.send_signal(signal.SIGTERM)
    assert writer.wait(timeout=60) == -signal.SIGTERM
    assert writer.stderr.read() == (b"quibctl write: stopped by signal 15; the pieces written "
                                    b"were taken out again, the window is unchanged\n")
    writer.stderr.close()
    assert length_of(conn, w) == len(PREFIX)
    assert conn.read(w, 0, len(PREFIX)) == PREFIX

