"""The command host as its users run it: the README's module served by
python -m quib.serve against a real quib-headless."""

import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import quib

from conftest import stop, wait_until

README = Path(__file__).resolve().parents[2] / "tools" / "python" / "README.md"


def readme_module(first_line):
    """The indented block of the README that starts with `first_line`."""
    text = README.read_text()
    start = text.index("    " + first_line)
    block = re.match(r"((?:    .*\n|\n)+)", text[start:]).group(1)
    return "\n".join(line[4:] for line in block.rstrip().splitlines()) + "\n"


def ran(conn, w, command):
    try:
        conn.run(w, command)
        return True
    except quib.error as e:
        assert str(e) == f"unknown command {command}"  # not attached yet
        return False


def starts_with(conn, w, text):
    """Whether w's text starts with text (False while it is shorter)."""
    try:
        return conn.read(w, 0, len(text)) == text
    except quib.error:
        return False


@pytest.fixture
def served(editor, tmp_path):
    module = tmp_path / "hello.py"
    module.write_text(readme_module("# hello.py"))
    server = subprocess.Popen([sys.executable, "-m", "quib.serve", str(module)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    yield server
    stop(server)


def test_the_readme_module_served(editor, conn, served):
    w = conn.win("notes", 0)
    other = conn.win("other", 0)
    # Served in its window, once the host has attached.
    assert wait_until(lambda: ran(conn, w, "Hello you"))
    assert wait_until(lambda: starts_with(conn, w, "Hello, you!\n"))
    # Not the module's: bounced, so the editor writes the file.
    conn.run(w, "Put")
    assert wait_until(lambda: editor.path("notes").exists()
                      and editor.read_file("notes") == "Hello, you!\n")
    # A handler that raises is reported, and the host goes on.
    conn.run(w, "Shout")
    conn.run(w, "Hello again")
    assert wait_until(lambda: starts_with(conn, w, "Hello, again!\n"))
    # Served in every window, also one the host found by itself.
    assert wait_until(lambda: ran(conn, other, "Shout hey"))
    assert wait_until(lambda: starts_with(conn, other, "HEY\n"))
    # SIGTERM stops it cleanly.
    served.send_signal(signal.SIGTERM)
    out, err = served.communicate(timeout=10)
    assert served.returncode == 0, err
    assert "quib.aio: Shout in window" in err and "ValueError: Shout what?" in err
    # Gone: the editor takes its commands back.
    assert wait_until(lambda: not ran(conn, w, "Hello"))


def test_a_module_with_nothing_to_serve_in_a_closed_window_ends(editor, conn, tmp_path):
    module = tmp_path / "one.py"
    module.write_text("from quib.serve import command\n\n\n"
                      "@command('Nop', window='solo')\n"
                      "async def nop(c, w, command, arg):\n"
                      "    pass\n")
    server = subprocess.Popen([sys.executable, "-m", "quib.serve", str(module)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        w = conn.win("solo", 0)
        assert wait_until(lambda: ran(conn, w, "Nop"))
        conn.run(w, "Del")  # bounced: the editor closes the window, the host ends
        out, err = server.communicate(timeout=10)
        assert server.returncode == 0, err
    finally:
        stop(server)


def test_serve_says_why_it_cannot_connect(tmp_path):
    module = tmp_path / "m.py"
    module.write_text("")
    done = subprocess.run([sys.executable, "-m", "quib.serve", str(module),
                           "--fifo", str(tmp_path / "nobody")],
                          capture_output=True, text=True, timeout=20)
    assert done.returncode == 1
    assert f"no editor's FIFO at {tmp_path / 'nobody'}" in done.stderr
