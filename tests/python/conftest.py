"""Fixtures: a real quib-headless of its own for each test (from quib's own
pytest plugin), a scripted fake editor for the faults the real one never
produces, and a time limit so that no test can hang."""

import gc
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

import quib

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "pysupport"))
from quib_testing import conn, editor, readline, stop  # noqa: E402,F401 (fixtures among them)
from quib_testing import time_limit as limit  # noqa: E402

pytest_plugins = ["pytester"]

TEST_SECONDS = 30
STARTUP_SECONDS = 10


@pytest.fixture(autouse=True)
def time_limit():
    """Fails a test that runs too long, also one waiting in the module."""
    with limit(TEST_SECONDS):
        yield


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def sockets(pid):
    """The sockets that process pid holds open, as 'fd:inode' texts."""
    found = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:  # the descriptor listdir itself used
            continue
        if target.startswith("socket:"):
            found.add(f"{fd}:{target}")
    return found


def wait_until(predicate, seconds=5.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


@pytest.fixture
def window(conn):
    w = conn.win("scratch", 0)
    conn.replace(w, 0, 0, "alpha beta\ngamma\n")
    return w


class FakeEditor:
    """fake_editor.py serving one client by a scenario; see its docstring."""

    def __init__(self, directory, scenario):
        self.fifo = directory / "fake-fifo"
        self.proc = subprocess.Popen(
            [sys.executable, str(HERE / "fake_editor.py"), str(self.fifo), scenario],
            stdout=subprocess.PIPE, text=True)
        if readline(self.proc.stdout, STARTUP_SECONDS).strip() != "ready":
            stop(self.proc)
            pytest.fail("fake editor did not start")

    def received(self):
        """Every message the fake got; call it once the client is gone."""
        gc.collect()
        out, _ = self.proc.communicate(timeout=10)
        return [json.loads(line) for line in out.splitlines()]


@pytest.fixture
def fake(tmp_path, monkeypatch):
    """Starts a fake editor: fake("echo") gives (FakeEditor, Connection)."""
    started = []

    def start(scenario):
        f = FakeEditor(tmp_path, scenario)
        started.append(f)
        monkeypatch.setenv("QUIBFIFO", str(f.fifo))
        return f, quib.Connection()

    yield start
    for f in started:
        stop(f.proc)
