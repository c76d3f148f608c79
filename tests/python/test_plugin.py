"""quib's pytest plugin as a user meets it: found through its entry point in
a project of their own, with no conftest, and the editor gone afterwards;
and typed, for the user's mypy."""

import os
import subprocess
import sys

import pytest

USERS_TEST = '''
import os

def test_put_writes_the_windows_file(quib_editor, tmp_path):
    assert os.environ["QUIBFIFO"] == str(quib_editor.fifo)
    assert quib_editor.directory == tmp_path
    c = quib_editor.connect()
    w = c.win("notes.txt", 0)
    c.replace(w, 0, 0, "hello\\\\n")
    c.run(w, "Put")
    assert quib_editor.read_file("notes.txt") == "hello\\\\n"
    (tmp_path.parent / "pid").write_text(str(quib_editor.pid))
'''


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    # A child of the inner pytest that has exited but is not reaped yet.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "Z"


def test_plugin_found_by_entry_point(pytester):
    pytester.makepyfile(test_users=USERS_TEST)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(passed=1)
    pid = int(next(pytester.path.glob("**/pid")).read_text())
    assert gone(pid)


TYPED_USE = '''
from quib_pytest import QuibEditor


def test_typed(quib_editor: QuibEditor) -> None:
    c = quib_editor.connect()
    c.read(1, 0, 1) + 1
'''


def test_fixture_is_typed_for_mypy(tmp_path):
    # Under --strict an untyped import is an error of its own; with the
    # fixture's types known, mypy finds the one fault that is there.
    pytest.importorskip("mypy")
    (tmp_path / "test_typed.py").write_text(TYPED_USE)
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir",
                           str(tmp_path / "cache"), "test_typed.py"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and 'Unsupported operand types for + ("str" and "int")' in errors[0], \
        done.stdout
