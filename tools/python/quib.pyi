"""Open, manipulate, monitor Quib windows.

Everything is accessed through a Connection object.  Windows are
represented by an integer.  GOTO, EXEC, DESTROY and REPLACE are event
bitmask values.
"""

import os
from types import TracebackType
from typing import Final, Literal, NamedTuple, final, overload

__version__: Final[str]

GOTO: Final[int]
"""Event type (and attach() mask bit) 2: a text was looked up (B3) in the window."""
EXEC: Final[int]
"""Event type (and attach() mask bit) 1: a command was run (B2) in the window."""
DESTROY: Final[int]
"""Event type (and attach() mask bit) 4: the window was closed."""
REPLACE: Final[int]
"""Event type (and attach() mask bit) 8: text in the window was replaced."""

class Event(NamedTuple):
    """An event, as event() returns it and bounce() takes it: a tuple
    (window, type, r0, r1, text) of the window, the event type (EXEC, GOTO,
    DESTROY or REPLACE), the affected range [r0, r1) and its text."""

    window: int
    type: int
    r0: int
    r1: int
    text: str

# What bounce() takes besides an Event: the same five fields as a plain
# tuple.  Private to the stub, since the module has no such name.
_EventTuple = tuple[int, int, int, int, str]

class error(Exception):
    """Raised by every failure of the editor or the connection; str(e) is
    the text: the editor's own error text, "lost connection", "handle not
    connected" (after close(), or once the socket has failed), "range out of
    bounds", "client_connect", "connection busy: another call on it is
    under way", and others as each method says.  What is raised is one of
    its subclasses, which say what kind of failure it is."""

class ConnectFailed(error):
    """quib.Connection() could not reach the editor.  str(e) is
    "client_connect"; e.reason says why, in words, and e.kind is the
    library's number for it."""

    reason: str
    kind: int

class ConnectionLost(error):
    """The connection is gone: the editor went away ("lost connection"), or
    the connection failed earlier ("handle not connected").  Connect
    again."""

class EditorError(error):
    """The editor refused the request; str(e) is the editor's own text.  The
    connection stays usable."""

class UsageError(error):
    """The call itself was wrong, and nothing was sent: the Connection is
    closed, the thread is already inside a call on it, or the library
    refused the request's arguments before sending."""

def Connection(
    *,
    fifo: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None,
    timeout: float | None = None,
) -> ConnectionType:
    """Connects to the running editor and returns the connection.

    fifo: the editor's FIFO; None finds it through $QUIBFIFO, or else
    $TMPDIR/quib<login><$DISPLAY>.  timeout: seconds (>= 0) to wait for the
    editor to connect back; None waits CONNECT_TIMEOUT, 10 seconds.  Ctrl-C
    ends the wait at once.  On failure it raises quib.ConnectFailed
    "client_connect", whose reason says why (also its note, where the
    interpreter has notes) and whose kind is the library's number for it."""

@final
class ConnectionType:
    """A connection to the running editor, as quib.Connection() returns it
    (the type's own name is Connection).

    Threads may share it: a call waits while another thread's call on the
    same Connection is under way (Ctrl-C ends that wait on the main
    thread).  A signal handler that calls into the Connection whose call it
    interrupted is refused with quib.UsageError.  While a call waits for the
    editor, other threads run.  After fork, parent and child must not both
    use one Connection.

    Use it as a context manager to close it on leaving the block.
    """

    def __enter__(self) -> "ConnectionType":
        """Returns the connection itself; raises quib.UsageError if it is
        closed."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
        /,
    ) -> Literal[False]:
        """Closes the connection; an exception from the block goes on."""
    def close(self) -> None:
        """Releases the connection at once: the editor sees the client leave.

        Later calls raise quib.UsageError "handle not connected"; closing
        again does nothing.  A call under way in another thread (a wait in
        event(), for one) is ended at once and raises the same.  Dropping
        the last reference closes it too."""
    def fileno(self) -> int:
        """The socket's descriptor, to wait on with select, selectors or
        asyncio's add_reader.  Never waits, also not for another thread's
        call; raises quib.UsageError once closed, quib.ConnectionLost once
        a call has found the connection failed.

        The rule that makes waiting on it correct: events that arrived while
        a request waited for its reply are held by the connection, not the
        socket.  So take events while eventwouldblock() is false, and only
        then wait on the descriptor; when it is readable, call
        event(timeout=0) until it returns None (readable bytes may be only
        part of an event)."""
    def list(self) -> str:
        """Lists the open windows as one string, one "name<TAB>id" line per
        window (never split into tuples)."""
    def win(self, name: str, isBackedUp: int, /) -> int:
        """Opens a window named `name` (the editor reads the file of that
        name if there is one) and returns its identifier.

        isBackedUp: whether the window is backed up, a flag that the editor
        keeps with the window (quib-headless does nothing else with it);
        only its low 16 bits are sent."""
    @overload
    def event(self) -> Event: ...
    @overload
    def event(self, *, timeout: float | None) -> Event | None:
        """Takes the oldest event of the windows we are attached to: an
        Event (window, type, r0, r1, text) of window, event type (EXEC,
        GOTO, DESTROY or REPLACE), the affected range [r0, r1) and its text
        (the command, the looked-up text, the window's name, the new
        text).

        Without timeout it waits for as long as it takes.  With timeout
        (seconds, >= 0; 0 only takes what is at hand) it returns None once
        the time is up, and the connection stays usable.  Raises
        quib.ConnectionLost "lost connection" when the editor has gone."""
    def eventwouldblock(self) -> int:
        """1 when no event is held, so event() might have to wait; 0 when
        an event is queued and event() returns it at once.  Never reads the
        socket (bytes waiting there do not count), and never waits: while
        another thread is inside a call on the Connection it answers 1."""
    def bounce(self, event: Event | _EventTuple, /) -> None:
        """Hands an event (as event() returned it, or the same five fields
        as a plain tuple) back to the editor, which then carries it out as
        if nobody watched: runs the command, does the lookup.  Raises
        quib.UsageError "can only bounce events" for any other type."""
    def attach(self, w: int, mask: int, /) -> None:
        """Watches window w for the events in mask (a sum of EXEC, GOTO,
        DESTROY and REPLACE; 0 stops watching).  A watched EXEC or GOTO
        comes to us instead of being carried out, until we bounce() it."""
    def setname(self, w: int, s: str, /) -> None:
        """Sets the name in w's tag (also the file that Put writes)."""
    def getname(self, w: int, /) -> str:
        """Returns the name in w's tag."""
    def settools(self, w: int, s: str, /) -> None:
        """Sets the tools text of w's tag."""
    def gettools(self, w: int, /) -> str:
        """Returns the tools text of w's tag."""
    @overload
    def read(self, w: int, /) -> str:
        """Returns the whole of w's text: its length found with empty reads,
        then the text of [0, length) in one request, so it is the text the
        window held at one moment.  If another client lengthens the window
        meanwhile, the result is the text up to the length found; if it
        shortens it, the read is tried again (three times at most, then the
        editor's "range out of bounds" is raised).  A text longer than one
        reply carries (MAXTEXT bytes) is the editor's "reply too long"."""
    @overload
    def read(self, w: int, from_: int, to: int, /) -> str:
        """Returns w's text from position from_ up to, not including, to
        (positions count characters).  to < from_, or a position the wire
        cannot carry (outside 0 to 2**32 - 1), raises quib.UsageError "range
        out of bounds" and nothing is sent; a range past the end is the
        editor's error (quib.EditorError)."""
    def replace(self, w: int, from_: int, to: int, s: str, /) -> None:
        """Replaces w's text from from_ up to to with s; from_ == to
        inserts.  from_ > to or a position outside 0 to 2**32 - 1 raises
        quib.UsageError "range out of bounds", and nothing is sent."""
    def run(self, w: int, s: str, /) -> None:
        """Runs s as a command in w, as if the user had run it there (B2):
        Put, Get, Del, or a command that a watcher of w serves."""
    def goto(self, w: int, from_: int, to: int, s: str, flag: int, /) -> tuple[int, int, int]:
        """Looks s up as the user would with B3 in w (":12" a line, "#40" a
        character, "/re/" a search from the range [from_, to)), selecting the
        result only if flag is nonzero.  Returns (w, from, to): the window and
        range that were found, which may be another window's.  A position
        outside 0 to 2**32 - 1 raises quib.UsageError "range out of bounds",
        and nothing is sent."""
