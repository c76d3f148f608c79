"""Machinery that the Python module's tests and quibctl's share: a time
limit for each test, finding a program, reading a line with a deadline,
stopping a process that a test started, and the fixtures editor and conn."""

import io
import os
import select
import shutil
import signal
import subprocess
import sys
from contextlib import contextmanager
from pathlib import Path

import pytest


@pytest.fixture
def editor(quib_editor):
    """A quib-headless of the test's own, from quib's pytest plugin: its
    directory, FIFO (also in QUIBFIFO) and process."""
    return quib_editor


@pytest.fixture
def conn(editor):
    """A Connection to the test's editor."""
    return editor.connect()


class TimeLimitExceeded(Exception):
    pass


@contextmanager
def time_limit(seconds):
    """Raises TimeLimitExceeded in the block once it has run `seconds`.
    SIGALRM also breaks a wait in the module: its interrupt hook runs the
    handler, which raises."""
    def expire(signum, frame):
        raise TimeLimitExceeded(f"test ran longer than {seconds} s")
    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def program(name, variable):
    """The path of the program `name`: $variable, else the one on PATH, else
    the one beside this Python (a venv's bin); None if none is found."""
    found = os.environ.get(variable) or shutil.which(name)
    if not found:
        beside = Path(sys.executable).parent / name
        found = str(beside) if beside.exists() else None
    return found


def readline(stream, seconds):
    """One line of a process's output stream, or an empty one ('' or b'',
    as the stream gives) after `seconds`."""
    ready, _, _ = select.select([stream], [], [], seconds)
    if ready:
        return stream.readline()
    return "" if isinstance(stream, io.TextIOBase) else b""


def stop(proc):
    """Ends proc (SIGTERM, then SIGKILL after 5 s), reaps it and closes its
    pipes."""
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
