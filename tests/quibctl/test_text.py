"""quibctl read and write against a real quib-headless, byte for byte."""

import os
import random
import subprocess

import pytest

from conftest import QUIBCTL


def fill(conn, name, text):
    w = conn.win(name, 0)
    conn.replace(w, 0, 0, text)
    return w


def mixed_text(chars, seed):
    """`chars` characters of one, two and three UTF-8 bytes, with newlines."""
    rng = random.Random(seed)
    alphabet = "abc xyz\n\té߀ЖД中文字"
    return "".join(rng.choice(alphabet) for _ in range(chars))


@pytest.mark.parametrize("max_message", [None, "1048576"])
def test_read_of_a_whole_large_window_is_exact(conn, quibctl, max_message):
    text = mixed_text(3 << 20, seed=1)
    w = fill(conn, "big", text)
    args = (["--max-message", max_message] if max_message else []) + ["read", str(w)]
    got = quibctl(*args)
    assert got.returncode == 0, got.stderr
    assert got.stdout == text.encode()
    assert got.stderr == b""


# Lengths around the powers of two that the search for the end steps on.
@pytest.mark.parametrize("length", [0, 1, 2, 3, 4, 5, 7, 8, 9, 1023, 1024, 1025])
def test_read_finds_every_length(conn, quibctl, length):
    text = "".join("aé€"[i % 3] for i in range(length))
    w = fill(conn, "w", text)
    got = quibctl("read", str(w))
    assert (got.returncode, got.stdout) == (0, text.encode())


def test_read_of_a_range(conn, quibctl):
    w = fill(conn, "w", "héllo wörld")
    cases = [("0", "5", "héllo"), ("6", "11", "wörld"), ("3", "3", ""), ("0", "11", "héllo wörld")]
    for p0, p1, want in cases:
        got = quibctl("read", str(w), p0, p1)
        assert (got.returncode, got.stdout) == (0, want.encode()), (p0, p1)


def test_read_of_a_range_in_pieces(conn, quibctl):
    text = mixed_text(100_000, seed=2)
    w = fill(conn, "w", text)
    got = quibctl("--max-message", "100", "read", str(w), "17", "99000")
    assert got.returncode == 0, got.stderr
    assert got.stdout == text[17:99000].encode()


def test_read_past_the_end_is_the_editors_error(conn, quibctl):
    w = fill(conn, "w", "short")
    got = quibctl("read", str(w), "2", "6")
    assert (got.returncode, got.stdout) == (1, b"")
    assert got.stderr == b"quibctl read: range out of bounds\n"


def test_write_replaces_the_whole_text_or_a_range(conn, quibctl):
    w = fill(conn, "w", "old text here")
    assert quibctl("write", str(w), "4", "8", input="NEW€".encode()).returncode == 0
    assert conn.read(w, 0, 13) == "old NEW€ here"
    got = quibctl("write", str(w), input="whole\nnew\n".encode())
    assert (got.returncode, got.stdout, got.stderr) == (0, b"", b"")
    assert quibctl("read", str(w)).stdout == b"whole\nnew\n"
    assert quibctl("write", str(w), input=b"").returncode == 0
    assert quibctl("read", str(w)).stdout == b""


def test_write_larger_than_one_message(conn, quibctl, tmp_path):
    # Pieces of at most 4 Ki - 23 bytes, so a cut falls inside many
    # multi-byte characters unless it is moved to a boundary.
    text = mixed_text(1 << 20, seed=3)
    data = text.encode()
    path = tmp_path / "input.txt"
    path.write_bytes(data)
    w = fill(conn, "w", "before|after")
    with open(path, "rb") as f:
        got = quibctl("--max-message", "4096", "write", str(w), "7", "7", input=f.read())
    assert got.returncode == 0, got.stderr
    assert len(data) > 4096 * 100
    assert quibctl("read", str(w)).stdout == b"before|" + data + b"after"
    with open(path, "rb") as f:
        got = quibctl("--max-message", "4096", "write", str(w), input=f.read())
    assert got.returncode == 0, got.stderr
    assert quibctl("read", str(w)).stdout == data


def test_write_refuses_a_nul_byte_and_changes_nothing(conn, quibctl):
    w = fill(conn, "w", "keep me")
    got = quibctl("write", str(w), input=b"abc\0def")
    assert got.returncode == 5
    assert b"quibctl write: standard input holds a NUL byte (at byte 3)" in got.stderr
    assert conn.read(w, 0, 7) == "keep me"


def test_write_to_a_missing_window_fails_before_reading_input(quibctl):
    got = quibctl("write", "42", input=b"x" * 1000)
    assert (got.returncode, got.stderr) == (1, b"quibctl write: no such window 42\n")


def test_read_into_a_closed_pipe_ends_quietly(conn, editor):
    w = fill(conn, "w", mixed_text(1 << 20, seed=4))
    got = subprocess.run(["bash", "-c", f'set -o pipefail; "{QUIBCTL}" read {w} | head -c 10'],
                         capture_output=True, timeout=60)
    assert (got.returncode, got.stderr) == (0, b"")
    assert len(got.stdout) == 10


def test_local_input_and_output_failures_are_status_5(conn, editor):
    w = fill(conn, "w", "text")
    directory = os.open(editor.directory, os.O_RDONLY)
    try:
        got = subprocess.run([QUIBCTL, "write", str(w)], stdin=directory,
                             capture_output=True, timeout=60)
    finally:
        os.close(directory)
    assert (got.returncode, got.stderr) == (5, b"quibctl write: standard input: Is a directory\n")
    assert conn.read(w, 0, 4) == "text"
    with open("/dev/full", "wb") as full:
        got = subprocess.run([QUIBCTL, "read", str(w)], stdout=full, stderr=subprocess.PIPE,
                             timeout=60)
    assert (got.returncode, got.stderr) == (
        5, b"quibctl read: standard output: No space left on device\n")
