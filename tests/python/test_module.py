"""The module itself: its texts and constants, making a Connection, and
what a Connection object offers besides its methods."""

import ast
import importlib.metadata
import os
from pathlib import Path

import pytest

import quib

from conftest import open_fds

ROOT = Path(__file__).resolve().parents[2]

METHOD_DOCS = {
    "list": "List currently open windows\n\nlist()\nReturns list of (name, id) tuples representing currently open windows",
    "win": "open a window\n\nwin(name:string, isBackedUp:integer)\nReturns an integer window identifier, to be used for later operations on the window\n",
    "event": "event()\n\nreturns an event tuple (w, t, r0, r1, s), whose fields are:\nw: window identifier\nt: event type\nr0, r1: affected range\ns: string\n\nThe meaning (if any) of the values of r0, r1 and s depend\non the event type 't'\n",
    "eventwouldblock": "eventwouldblock()\n\nIf eventwouldblock() returns true, calling event() might have to wait.\nIf eventwouldblock() returns false, calling event() would return immediately\nbecause an event is already queued up and waiting",
    "bounce": "bounce(tuple)\n\nCalled with an event tuple as returned by event().  Returns None",
    "attach": "attach(w:integer, mask:integer)\n\n'w' is a window identifier as obtained by new() or list().\n'mask' is a bitmask of event types.\n\nSets the mask of events to be sent to us.\n",
    "setname": "setname(w:integer, s:string)\n\nSet w's name to 's'",
    "getname": "getname(w:integer) : string\n\nReturn the name currently visible in w's tag",
    "settools": "settools(w:integer, s:string)\n\nSet w's tools to 's'\n",
    "gettools": "gettools(w:integer) : string\n\nReturn the tools currently visible in w's tag",
    "read": "read(w:integer, from:integer, to:integer)\n\nreturns a (UTF) string\n",
    "replace": "replace(w:integer, from:integer, to:integer, s:string)\n\nreplace the text in 'w' from 'from' to 'to' with 's'\n",
    "run": "run(w:integer, s:string)\n\nhas the same effect as sweeping 's' with B2  in window 'w'\n",
    "goto": "goto(w:integer, from:long, to:long, s:string, flag:integer)\n\nhas the same effect as sweeping 's' with B3  in window 'w',\nand starting any search at range(from,to), except that we only\nwarp and select text if 'flag' is set.\n\nReturns a tuple (w:integer, from:long, to:long),\nwhich represents the window and selection that was\nopened.\n",
}


PUBLIC = {"Connection", "ConnectionType", "Event", "error", "ConnectFailed", "ConnectionLost",
          "EditorError", "UsageError", "GOTO", "EXEC", "DESTROY", "REPLACE"}


def test_constants_and_module_texts():
    assert (quib.GOTO, quib.EXEC, quib.DESTROY, quib.REPLACE) == (2, 1, 4, 8)
    assert quib.__doc__ == (
        "Open, manipulate, monitor Quib windows\n\nEverything is accessed through a "
        "Connection object.\nWindows are represented by an integer.\nGOTO, EXEC, "
        "DESTROY and REPLACE are event bitmask values.")
    assert quib.Connection.__doc__ == "Connection()\n\nReturn a connection object.\nUses $QUIBFIFO if set"
    assert quib.ConnectionType.__doc__ == "Quib connection\n\nHolds the state for a connection to Quib\n"
    assert issubclass(quib.error, Exception)
    assert quib.error.__module__ == "quib" and quib.error.__name__ == "error"
    tree = [quib.ConnectFailed, quib.ConnectionLost, quib.EditorError, quib.UsageError]
    for cls in tree:
        assert cls.__bases__ == (quib.error,) and cls.__module__ == "quib" and cls.__doc__, cls
    public = {name for name in dir(quib) if not name.startswith("__")}
    public -= {n for n in public if isinstance(getattr(quib, n), type(quib))}  # submodules
    assert public == PUBLIC
    assert quib.__version__ == importlib.metadata.version("quib")


def test_package_metadata():
    meta = importlib.metadata.metadata("quib")
    assert meta["Summary"]
    assert "quib.Connection()" in meta.get_payload()  # the README, as long description
    # The licence as an SPDX expression, which replaces the free-text field
    # and the licence classifiers, with its text shipped in the wheel.
    assert meta["License-Expression"] == "MIT"
    assert meta["License"] is None
    assert not [c for c in meta.get_all("Classifier") if c.startswith("License ::")]
    assert meta.get_all("License-File") == ["LICENSE"]
    shipped = [f for f in importlib.metadata.files("quib") or [] if f.name == "LICENSE"]
    assert [f.parent.name for f in shipped] == ["licenses"]
    assert shipped[0].read_text() == (ROOT / "LICENSE").read_text()


def test_method_texts_and_type(conn):
    # quib.Connection is the function; the type, for isinstance and
    # annotations, is quib.ConnectionType, named Connection.
    assert type(conn) is quib.ConnectionType and isinstance(conn, quib.ConnectionType)
    assert callable(quib.Connection) and not isinstance(quib.Connection, type)
    assert quib.ConnectionType.__module__ == "quib"
    assert quib.ConnectionType.__name__ == "Connection"
    for name, doc in METHOD_DOCS.items():
        method = getattr(conn, name)
        assert method.__self__ is conn, name
        assert method.__doc__ == doc, name


def test_the_methods_and_no_assignment(conn):
    own = {name for name in dir(conn) if not name.startswith("__")}
    assert own == set(METHOD_DOCS) | {"close", "fileno"}
    with pytest.raises(AttributeError):
        conn.nosuchmethod
    with pytest.raises(AttributeError):
        conn.h = 1
    with pytest.raises(AttributeError):
        conn.list = None
    assert callable(conn.list)
    # Nothing makes one without connecting: no subclass, no instance of
    # the type itself.
    with pytest.raises(TypeError):
        type("Mine", (quib.ConnectionType,), {})
    with pytest.raises(TypeError):
        quib.ConnectionType()


def test_connection_with_an_argument_tries_nothing(tmp_path, monkeypatch, capfd):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    monkeypatch.setenv("QUIBFIFO", str(fifo))
    before = open_fds(os.getpid())
    try:
        with pytest.raises(TypeError):
            quib.Connection(0)
        assert open_fds(os.getpid()) == before
        assert os.read(reader, 100) == b""  # no socket name was written
    finally:
        os.close(reader)
    assert capfd.readouterr().err == ""


def installed_stub(path):
    """The public names a stub declares, and the methods of its Connection.
    Helpers private to the stub (a leading underscore) need not exist."""
    tree = ast.parse(path.read_text())
    names = {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    names |= {t.id for n in tree.body if isinstance(n, ast.Assign) for t in n.targets}
    names |= {n.name for n in tree.body if isinstance(n, ast.FunctionDef)}
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    methods = {f.name for f in classes["ConnectionType"].body if isinstance(f, ast.FunctionDef)}
    public = {name for name in names | set(classes) if not name.startswith("_")}
    return public, methods - {"__init__", "__enter__", "__exit__"}


def test_stubs_are_installed_and_match_the_module():
    site = Path(quib.__file__).parent
    for stub in (site / "quib.pyi", site / "quib" / "__init__.pyi"):
        names, methods = installed_stub(stub)
        assert names == PUBLIC, stub
        assert methods == set(METHOD_DOCS) | {"close", "fileno"}, stub
