"""Fixtures for the quibctl tests: a real quib-headless of its own for each
test (quib's pytest plugin, quib_editor), a way to run the real quibctl
against it, and a quib Connection as a second client."""

import subprocess
import sys
import time
from pathlib import Path

import pytest

import quib

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "pysupport"))
from quib_testing import conn, editor, program, readline, stop  # noqa: E402,F401 (fixtures among them)
from quib_testing import time_limit as limit  # noqa: E402

RUN_SECONDS = 60

QUIBCTL = program("quibctl", "QUIBCTL")
if not QUIBCTL:
    pytest.fail("quibctl not found: put it on PATH or set QUIBCTL")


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


@pytest.fixture(autouse=True)
def time_limit():
    """Fails a test that runs too long, also one waiting in the module."""
    with limit(RUN_SECONDS):
        yield
