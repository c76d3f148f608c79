"""quib's pytest plugin as a user meets it: found through its entry point in
a project of their own, with no conftest, and the editor gone afterwards."""

import os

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
