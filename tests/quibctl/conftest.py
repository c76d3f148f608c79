"""Fixtures for the quibctl tests: a real quib-headless of its own for each
test (quib's pytest plugin, quib_editor), a way to run the real quibctl
against it, and a quib Connection as a second client."""

import os
import select
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import quib

RUN_SECONDS = 60


def program(name, variable):
    found = os.environ.get(variable) or shutil.which(name)
    if not found:
        beside = Path(sys.executable).parent / name
        found = str(beside) if beside.exists() else None
    if not found:
        pytest.fail(f"{name} not found: put it on PATH or set {variable}")
    return found


QUIBCTL = program("quibctl", "QUIBCTL")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        if stream:
            stream.close()


def readline(stream, seconds):
    """One line of a binary stream, or b'' after `seconds`."""
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline() if ready else b""


def wait_attached(conn, w, proc, seconds=10):
    """Waits until proc watches the commands of w: until then the editor
    itself refuses the unknown command.  Checks that the watcher printed
    it at once, while still running, and returns that line."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            conn.run(w, "Sync")
            break
        except quib.error:
            assert time.monotonic() < deadline, "the watcher never attached"
            time.sleep(0.02)
    line = readline(proc.stdout, seconds)
    assert proc.poll() is None
    return line


def serve_until_attached(conn, w, command, seconds=10):
    """Runs command in w once serve has attached (until then the editor
    refuses the unknown command itself)."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            conn.run(w, command)
            return
        except quib.error as e:
            assert "unknown command" in str(e) and time.monotonic() < deadline
            time.sleep(0.02)


@pytest.fixture
def editor(quib_editor):
    """A quib-headless of the test's own, from quib's pytest plugin: its
    directory, FIFO (also in QUIBFIFO) and process."""
    return quib_editor


@pytest.fixture
def conn(editor):
    return editor.connect()


@pytest.fixture
def quibctl(editor):
    """quibctl("read", "1", input=b"..") runs the real program against the
    editor and gives the CompletedProcess (bytes)."""
    def run(*args, input=b"", env=None):
        return subprocess.run([QUIBCTL, *args], input=input, capture_output=True,
                              timeout=RUN_SECONDS, env=env)
    return run


@pytest.fixture
def start(editor):
    """start("watch", "1") runs quibctl in the background; stopped at the end."""
    started = []

    def spawn(*args, **kw):
        p = subprocess.Popen([QUIBCTL, *args], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
        started.append(p)
        return p

    yield spawn
    for p in started:
        stop(p)


class TimeLimitExceeded(Exception):
    pass


@pytest.fixture(autouse=True)
def time_limit():
    """Fails a test that runs too long, also one waiting in the module."""
    def expire(signum, frame):
        raise TimeLimitExceeded(f"test ran longer than {RUN_SECONDS} s")
    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(RUN_SECONDS)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)
