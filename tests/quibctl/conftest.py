"""Fixtures for the quibctl tests: a real quib-headless of its own for each
test, a way to run the real quibctl against it, and a quib Connection as a
second client."""

import os
import select
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import quib

RUN_SECONDS = 60
STARTUP_SECONDS = 10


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


class Editor:
    """A running quib-headless with its FIFO in a private directory."""

    def __init__(self, directory):
        self.dir = directory
        self.fifo = directory / "fifo"
        env = dict(os.environ, QUIBFIFO=str(self.fifo))
        self.proc = subprocess.Popen([program("quib-headless", "QUIB_HEADLESS")],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, cwd=directory)
        line = readline(self.proc.stdout, STARTUP_SECONDS)
        if line.strip() != f"QUIBFIFO={self.fifo}".encode():
            stop(self.proc)
            pytest.fail(f"quib-headless did not announce its FIFO: {line!r}")


@pytest.fixture
def editor(tmp_path, monkeypatch):
    ed = Editor(tmp_path)
    monkeypatch.setenv("QUIBFIFO", str(ed.fifo))
    yield ed
    stop(ed.proc)


@pytest.fixture
def conn(editor):
    return quib.Connection()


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
