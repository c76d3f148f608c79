"""The examples run against a real editor as their users would run them."""

import re
import subprocess
import sys
from pathlib import Path

import quib

from conftest import readline, stop, wait_until

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def test_tour(editor):
    done = subprocess.run([sys.executable, str(EXAMPLES / "tour.py")],
                          capture_output=True, text=True, timeout=20)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "read(1, 6, 12)  ->  'apples'" in out
    # Events by the names of their types, whatever the event's own repr.
    assert "event()  ->  REPLACE in window 1, range 0-5, text 'plums'" in out
    assert "event()  ->  EXEC in window 1, range 0-0, text 'Put'" in out
    assert "read()  ->  'plums\\napples\\nfigs\\n'" in out  # Put, once bounced
    assert "quib.EditorError: unknown command Frobnicate" in out


def start_server(script, name, announces):
    """Runs an example that serves commands in a window of its own; the
    process and the window's id, once it says it serves."""
    server = subprocess.Popen([sys.executable, str(EXAMPLES / script), name],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = readline(server.stdout, 10)
    if not line.startswith(announces):
        stop(server)
        raise AssertionError(f"{script} said {line!r}, not {announces!r}")
    return server, int(line.split()[-1])


def finished_after_del(server, conn, w):
    """Del is not the example's: handed back, the editor closes the window,
    and the example ends."""
    conn.run(w, "Del")
    out, err = server.communicate(timeout=10)
    assert server.returncode == 0, err
    assert out.splitlines()[-1] == "window closed"


def test_wordcount_serves_its_commands_and_bounces_the_rest(editor, conn):
    server, w = start_server("wordcount.py", "notes", "serving Count Sort in window ")
    try:
        conn.replace(w, 0, 0, "pear fig\napple\nkiwi plum lime\n")
        conn.run(w, "Count")
        assert wait_until(lambda: conn.gettools(w) == "Count Sort | 3 lines 6 words 30 chars")
        conn.run(w, "Sort")
        assert wait_until(lambda: conn.read(w, 0, 30) == "apple\nkiwi plum lime\npear fig\n")
        finished_after_del(server, conn, w)
        assert f"\t{w}\n" not in conn.list()
    finally:
        stop(server)


def test_asyncio_serve_serves_its_command_beside_other_work(editor, conn):
    server, w = start_server("asyncio_serve.py", "log", "serving Stamp in window ")
    try:
        conn.replace(w, 0, 0, "notes\n")
        conn.run(w, "Stamp")
        conn.run(w, "Stamp")
        stamped = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n){2}notes\n$")

        def stamped_twice():
            try:
                return stamped.match(conn.read(w, 0, 46))
            except quib.error:  # not all there yet: 46 is past the end
                return False
        assert wait_until(stamped_twice)
        # The other task has had its turns on the same event loop.
        assert wait_until(lambda: conn.gettools(w).startswith("Stamp | serving for "))
        finished_after_del(server, conn, w)
    finally:
        stop(server)
