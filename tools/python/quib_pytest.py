"""The pytest plugin of quib: a real editor for the tests of scripts that use
the module.

Installed with quib and found by pytest on its own (entry point pytest11).
The fixture ``quib_editor`` starts ``quib-headless`` in the test's temporary
directory, with its FIFO there too, sets ``QUIBFIFO`` for the test (and for
the programs it starts), and stops the editor when the test ends::

    def test_my_script(quib_editor):
        c = quib_editor.connect()
        w = c.win("notes.txt", 0)
        c.replace(w, 0, 0, "hello\\n")
        c.run(w, "Put")
        assert quib_editor.read_file("notes.txt") == "hello\\n"

The editor is found through ``$QUIB_HEADLESS``, then ``PATH``, then beside
the running interpreter (``pip install quib`` puts it there).
"""

from __future__ import annotations

import os
import select
import shutil
import signal
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import IO

import pytest

import quib

__all__ = ["QuibEditor", "quib_editor"]

STARTUP_SECONDS = 10.0
STOP_SECONDS = 5.0


def find_headless() -> str:
    """The quib-headless program to run, or a failed test saying where we looked."""
    found = os.environ.get("QUIB_HEADLESS") or shutil.which("quib-headless")
    if not found:
        beside = Path(sys.executable).parent / "quib-headless"
        found = str(beside) if beside.exists() else None
    if not found:
        pytest.fail("quib-headless not found: put it on PATH or set QUIB_HEADLESS")
    return found


def _first_line(stream: IO[str], seconds: float) -> str:
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline() if ready else ""


class QuibEditor:
    """A running quib-headless whose working directory and FIFO are a
    directory of the caller's.

    ``directory``: where the editor runs, so a window named by a relative
    path reads and writes (Get, Put) the file of that name here.
    ``fifo``: the editor's FIFO.  ``proc``: the editor's process.
    """

    def __init__(self, directory: Path, *files: str | os.PathLike[str]) -> None:
        self.directory = Path(directory)
        self.fifo = self.directory / "quib-fifo"
        self._connections: list[quib.ConnectionType] = []
        self._errors = open(self.directory / "quib-headless.err", "w+")
        env = dict(os.environ, QUIBFIFO=str(self.fifo))
        self.proc = subprocess.Popen([find_headless(), *map(str, files)],
                                     stdout=subprocess.PIPE, stderr=self._errors,
                                     env=env, text=True, cwd=self.directory)
        assert self.proc.stdout is not None
        line = _first_line(self.proc.stdout, STARTUP_SECONDS)
        if line.strip() != f"QUIBFIFO={self.fifo}":
            self.stop()
            pytest.fail(f"quib-headless did not announce its FIFO: {line!r}; "
                        f"it said: {self.errors()!r}")

    @property
    def pid(self) -> int:
        return self.proc.pid

    def connect(self) -> quib.ConnectionType:
        """A new connection to this editor; closed when the test ends."""
        c = quib.Connection(fifo=self.fifo)
        self._connections.append(c)
        return c

    def path(self, name: str | os.PathLike[str]) -> Path:
        """The file of a window named `name`, as the editor resolves it."""
        return self.directory / name

    def read_file(self, name: str | os.PathLike[str]) -> str:
        """The text of a window's file, as the editor last wrote it (Put)."""
        return self.path(name).read_text(encoding="utf-8", errors="surrogateescape")

    def errors(self) -> str:
        """What the editor has written on its standard error so far."""
        self._errors.flush()
        self._errors.seek(0)
        return self._errors.read()

    def stop(self) -> None:
        """Closes our connections and stops the editor (SIGTERM, then SIGKILL)."""
        for c in self._connections:
            c.close()  # also ends a call still under way on a thread of the test's
        self._connections.clear()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        self._errors.close()


@pytest.fixture
def quib_editor(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[QuibEditor]:
    """A quib-headless of this test's own, in tmp_path, with QUIBFIFO set to
    its FIFO for the test; stopped afterwards."""
    editor = QuibEditor(tmp_path)
    monkeypatch.setenv("QUIBFIFO", str(editor.fifo))
    try:
        yield editor
    finally:
        editor.stop()
