"""quib for asyncio: the editor's windows from coroutines.

    import asyncio, quib.aio

    async def main() -> None:
        async with await quib.aio.connect() as c:
            w = await c.win("notes.txt", 0)
            await c.replace(w, 0, 0, "hello\\n")
            print(await c.read(w, 0, 5))

    asyncio.run(main())

The fourteen operations of quib.Connection are coroutines here, with the
same arguments and results; events come through ``async for ev in
c.events()`` or ``await c.event(timeout=...)`` as quib.Event tuples.  The
editor serves one request of a connection at a time, so requests from
several tasks queue in order on it, while events keep flowing to whoever
takes them.  A task cancelled while it waits for a reply leaves the
connection usable: the reply is dropped when it comes.

Failures raise the blocking module's exceptions, all quib.error:
ConnectFailed (the rendezvous), EditorError (the editor refused the
request: its text), ConnectionLost (the editor went away, or the stream
broke; also every waiter when the connection is closed), UsageError (a
closed connection, or what the wire cannot carry: nothing is sent).

CommandHost serves commands of the editor's windows from coroutines; see
its documentation and ``python -m quib.serve``.
"""

from __future__ import annotations

import asyncio
import math
import operator
import os
import signal
import socket
import sys
import traceback
from collections import deque
from collections.abc import AsyncIterator, Awaitable, Callable, Sequence
from types import TracebackType
from typing import Any, TypeVar

import quib
from quib import _sansio
# The blocking module's event type and exceptions, the same classes here.
from quib import ConnectFailed, ConnectionLost, EditorError, Event, UsageError

__all__ = [
    "connect", "Connection", "CommandHost", "Handler", "Event",
    "ConnectFailed", "ConnectionLost", "EditorError", "UsageError",
]

# --- the wire's message types ---------------------------------------------

_WRerror = 10
_WMlist, _WMnew, _WMattach, _WMsetname, _WMgetname = 11, 13, 15, 17, 19
_WMsettools, _WMgettools, _WMread, _WMreplace, _WMexec, _WMgoto = 21, 23, 25, 27, 29, 31

# Events held before the connection stops reading the socket while nobody
# takes them (the editor then holds the rest); a waiting request reads on,
# and beyond _MOST_HELD events are dropped, as the library drops them.
_HELD_PAUSE = 4096
_MOST_HELD = 1 << 16

_INT_MIN, _INT_MAX = -(1 << 31), (1 << 31) - 1

# How often a rendezvous under way looks at its private directory.
_CHECK_SECONDS = 0.1

_closed_text = "handle not connected"
_lost_text = "lost connection"


def _cint(value: object) -> int:
    """An integer argument as the blocking module takes it (a C int)."""
    n = operator.index(value)  # type: ignore[arg-type]
    if not _INT_MIN <= n <= _INT_MAX:
        raise OverflowError("signed integer is greater than maximum" if n > 0
                            else "signed integer is less than minimum")
    return n


def _position(value: object) -> int:
    """A text position: the wire carries 0 to 2**32 - 1."""
    n = operator.index(value)  # type: ignore[arg-type]
    if not 0 <= n <= 0xFFFFFFFF:
        raise UsageError("range out of bounds")
    return n


def _text(value: object) -> str:
    if not isinstance(value, str):
        raise TypeError(f"argument must be str, not {type(value).__name__}")
    return value


def _seconds(timeout: float | None) -> float | None:
    if timeout is None:
        return None
    seconds = float(timeout)
    if math.isnan(seconds) or seconds < 0:
        raise ValueError("timeout must be None or a number of seconds >= 0")
    return seconds


# --- connecting --------------------------------------------------------------


def _connect_failed(kind: int, reason: str) -> ConnectFailed:
    failed = ConnectFailed("client_connect")
    failed.reason = reason
    failed.kind = kind
    if hasattr(failed, "add_note"):
        failed.add_note(reason)
    return failed


def _waited(seconds: float) -> str:
    """A time as the library words it in its reasons."""
    ms = int(min(seconds * 1000, _INT_MAX))
    if ms == 1000:
        return "1 second"
    return f"{ms // 1000} seconds" if ms % 1000 == 0 else f"{ms} ms"


async def _readable(loop: asyncio.AbstractEventLoop, fd: int, deadline: float) -> bool:
    """Waits until fd is readable (True) or the deadline passes (False)."""
    ready: asyncio.Future[bool] = loop.create_future()

    def settle(value: bool) -> None:
        if not ready.done():
            ready.set_result(value)
    loop.add_reader(fd, settle, True)
    timer = loop.call_at(deadline, settle, False)
    try:
        return await ready
    finally:
        timer.cancel()
        loop.remove_reader(fd)


async def _rendezvous(loop: asyncio.AbstractEventLoop, fifo: str | None, seconds: float) -> int:
    """The connected socket's descriptor: the library's rendezvous, its
    wait on the listening descriptor done in the loop."""
    # The library keeps no time itself here; the deadline is the loop's.
    started = _sansio.start(fifo, int(min(seconds * 1000, _INT_MAX)))
    if isinstance(started, tuple):
        raise _connect_failed(*started)
    deadline = loop.time() + min(seconds, 1e9)
    try:
        while True:
            # finish() also looks at the private directory: asked every
            # _CHECK_SECONDS, a directory renamed or replaced meanwhile ends
            # the wait at once, as in the blocking rendezvous.
            await _readable(loop, started.fileno(), min(deadline, loop.time() + _CHECK_SECONDS))
            done = started.finish()
            if isinstance(done, tuple):
                raise _connect_failed(*done)
            if done is not None:
                return done
            if loop.time() >= deadline:
                words = f"no connection from the editor within {_waited(seconds)}"
                print(words, file=sys.stderr)
                raise _connect_failed(_sansio.CONNECT_ETIMEDOUT, words)
    finally:
        started.close()


async def connect(fifo: str | os.PathLike[str] | None = None,
                  timeout: float | None = None) -> Connection:
    """A new connection to the editor whose FIFO is `fifo` (None: $QUIBFIFO,
    else $TMPDIR/quib<login><$DISPLAY>), waiting at most `timeout` seconds
    for it to connect back (None: CONNECT_TIMEOUT, 10 seconds).  The library
    makes every check of the blocking rendezvous; the wait is the event
    loop's.  Raises ConnectFailed: str "client_connect", `reason` the
    library's words (also a note of the exception), `kind` its number."""
    loop = asyncio.get_running_loop()
    seconds = _seconds(timeout)
    fd = await _rendezvous(loop, None if fifo is None else os.fsdecode(fifo),
                           _sansio.CONNECT_TIMEOUT if seconds is None else seconds)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM, fileno=fd)
    sock.setblocking(False)
    conn = Connection(loop)
    try:
        await loop.connect_accepted_socket(lambda: _Wire(conn), sock=sock)
    except BaseException:
        sock.close()
        raise
    return conn


# --- the connection --------------------------------------------------------


def _settle(waiter: asyncio.Future[None]) -> None:
    if not waiter.done():
        waiter.set_result(None)


class _Wire(asyncio.Protocol):
    """The event loop's side of one connection: bytes to the Connection."""

    def __init__(self, conn: Connection) -> None:
        self._conn = conn

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.Transport)
        self._conn._made(transport)

    def data_received(self, data: bytes) -> None:
        self._conn._received(data)

    def eof_received(self) -> bool:
        return False  # close: the editor has gone

    def connection_lost(self, exc: Exception | None) -> None:
        self._conn._lost()


class Connection:
    """A connection to the editor for asyncio; made by quib.aio.connect().

    Every method is a coroutine.  Requests of several tasks wait their turn
    and go out one at a time, in order; events wait in the connection until
    a task takes them.  Use it as an async context manager to close it on
    leaving the block."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._proto = _sansio.Protocol(Event, UsageError, _MOST_HELD)
        self._transport: asyncio.Transport | None = None
        self._turn = asyncio.Lock()
        self._replies: dict[int, asyncio.Future[tuple[int, int, int, int, str]]] = {}
        self._event_waiters: deque[asyncio.Future[None]] = deque()
        self._closed = False
        self._lost_reason: str | None = None  # why it failed, once it has
        self._lost_why: str | None = None     # what broke the stream, if it broke
        self._paused = False

    # --- the loop's side ---

    def _made(self, transport: asyncio.Transport) -> None:
        self._transport = transport
        if self._closed:
            transport.close()

    def _received(self, data: bytes) -> None:
        got = self._proto.feed(data)
        if got & 2:
            for number in [n for n in self._replies if not self._replies[n].done()]:
                reply = self._proto.reply(number)
                if reply is not None:
                    self._replies.pop(number).set_result(reply)
        if got & 1:
            dropped = self._proto.dropped()
            if dropped:
                print(f"quib.aio: {dropped} events dropped: none taken while "
                      f"{_MOST_HELD} were held", file=sys.stderr)
            self._wake_event_waiters()
            if self._proto.held() >= _HELD_PAUSE and not self._replies:
                self._pause()
        if got & 4:
            self._fail(_lost_text, why=self._proto.broken())
            if self._transport is not None:
                self._transport.abort()

    def _lost(self) -> None:
        self._fail(_lost_text)

    def _pause(self) -> None:
        if not self._paused and self._transport is not None:
            self._paused = True
            self._transport.pause_reading()

    def _resume(self) -> None:
        if self._paused and self._transport is not None:
            self._paused = False
            if not self._transport.is_closing():
                self._transport.resume_reading()

    def _wake_event_waiters(self) -> None:
        held = self._proto.held() if self._lost_reason is None else len(self._event_waiters)
        while held > 0 and self._event_waiters:
            waiter = self._event_waiters.popleft()
            if not waiter.done():
                waiter.set_result(None)
                held -= 1

    def _fail(self, reason: str, why: str | None = None) -> None:
        """Ends every waiter: the connection is gone (or closed)."""
        if self._lost_reason is not None:
            return
        self._lost_reason = reason
        self._lost_why = why
        for waiter in self._replies.values():
            if not waiter.done():
                waiter.set_exception(self._ended())
        self._replies.clear()
        self._wake_event_waiters()

    def _ended(self) -> quib.error:
        """For a waiter that the loss (or the close) ends."""
        lost = ConnectionLost("connection closed" if self._closed else
                              self._lost_reason or _lost_text)
        if self._lost_why is not None and hasattr(lost, "add_note"):
            lost.add_note(self._lost_why)
        return lost

    def _failure(self) -> quib.error:
        """For a call made once the connection is closed or gone."""
        if self._closed:
            return UsageError(_closed_text)
        return ConnectionLost(_closed_text)

    def _usable(self) -> asyncio.Transport:
        if self._closed or self._lost_reason is not None or self._transport is None:
            raise self._failure()
        return self._transport

    # --- requests ---

    async def _request(self, t: int, w: int, p0: int, p1: int, flag: int,
                       text: str | None) -> tuple[int, int, int, int, str]:
        self._usable()
        async with self._turn:
            if self._lost_reason is not None:  # while this request waited its turn
                raise self._ended()
            transport = self._usable()
            number, data = self._proto.request(t, w, p0, p1, flag, text)
            waiter: asyncio.Future[tuple[int, int, int, int, str]] = self._loop.create_future()
            self._replies[number] = waiter
            self._resume()  # the reply may be behind events nobody took
            transport.write(data)
            try:
                reply = await waiter
            except asyncio.CancelledError:
                # Given up: the reply is dropped when it comes, and the
                # next request goes out at once.
                if self._replies.pop(number, None) is not None:
                    self._proto.abandon(number)
                raise
        if reply[0] == _WRerror:
            raise EditorError(reply[4])
        return reply

    async def list(self) -> str:
        """The open windows as one text, one "name<TAB>id" line each."""
        return (await self._request(_WMlist, 0, 0, 0, 0, None))[4]

    async def win(self, name: str, isBackedUp: int, /) -> int:
        """Opens (or finds) the window `name`; its id."""
        flag = _cint(isBackedUp) & 0xFFFF
        return (await self._request(_WMnew, 0, 0, 0, flag, _text(name)))[1]

    async def attach(self, w: int, mask: int, /) -> None:
        """Watches window w for the events in mask (EXEC, GOTO, DESTROY,
        REPLACE; 0 stops); low 16 bits of mask."""
        await self._request(_WMattach, _cint(w), 0, 0, _cint(mask) & 0xFFFF, None)

    async def setname(self, w: int, s: str, /) -> None:
        """Sets the name in w's tag."""
        await self._request(_WMsetname, _cint(w), 0, 0, 0, _text(s))

    async def getname(self, w: int, /) -> str:
        """The name in w's tag."""
        return (await self._request(_WMgetname, _cint(w), 0, 0, 0, None))[4]

    async def settools(self, w: int, s: str, /) -> None:
        """Sets the tools text of w's tag."""
        await self._request(_WMsettools, _cint(w), 0, 0, 0, _text(s))

    async def gettools(self, w: int, /) -> str:
        """The tools text of w's tag."""
        return (await self._request(_WMgettools, _cint(w), 0, 0, 0, None))[4]

    async def read(self, w: int, from_: int | None = None, to: int | None = None,
                   /) -> str:
        """w's text from from_ up to, not including, to; read(w) reads the
        whole window.  to < from_ or a position outside 0 to 2**32 - 1 raises
        UsageError "range out of bounds"; a range past the end is the
        editor's error (EditorError)."""
        w = _cint(w)
        if from_ is None and to is None:
            return await self._read_whole(w)
        if from_ is None or to is None:
            raise TypeError("read() takes a window and either both positions or none")
        from_, to = _position(from_), _position(to)
        if to < from_:
            raise UsageError("range out of bounds")
        return (await self._request(_WMread, w, from_, to, 0, None))[4]

    async def length(self, w: int, /) -> int:
        """The number of positions in window w, found with empty reads
        (doubling, then bisection: about 2 log2(length) requests).  It is a
        length the window had during the search if nobody changes it
        meanwhile; a read of [0, length) may then fail with "range out of
        bounds" and be tried again."""
        w = _cint(w)

        async def inside(p: int) -> bool:
            try:
                await self._request(_WMread, w, p, p, 0, None)
                return True
            except EditorError as e:
                if str(e) != "range out of bounds":
                    raise
                return False
        if not await inside(0):
            raise EditorError("range out of bounds")
        low, high = 0, 1
        while high <= 0xFFFFFFFF and await inside(high):
            low, high = high, high * 2
        while high - low > 1:
            mid = (low + high) // 2
            if await inside(mid):
                low = mid
            else:
                high = mid
        return low

    async def _read_whole(self, w: int) -> str:
        # The window may change between finding its length and reading it:
        # then the read fails past the (new) end, and is tried again.
        for _ in range(8):
            n = await self.length(w)
            try:
                return (await self._request(_WMread, w, 0, n, 0, None))[4]
            except EditorError as e:
                if str(e) != "range out of bounds":
                    raise
        raise EditorError("range out of bounds")

    async def replace(self, w: int, from_: int, to: int, s: str, /) -> None:
        """Replaces w's text from from_ up to to with s.  from_ > to or a
        position outside 0 to 2**32 - 1 raises UsageError "range out of
        bounds"."""
        w, from_, to, s = _cint(w), _position(from_), _position(to), _text(s)
        if from_ > to:
            raise UsageError("range out of bounds")
        await self._request(_WMreplace, w, from_, to, 0, s)

    async def run(self, w: int, s: str, /) -> None:
        """Runs s as a command in w, as the user would (B2)."""
        await self._request(_WMexec, _cint(w), 0, 0, 0, _text(s))

    async def goto(self, w: int, from_: int, to: int, s: str, flag: int,
                   /) -> tuple[int, int, int]:
        """Looks s up as the user would with B3 in w, any search starting at
        [from_, to); selects the result only if flag is set.  (w, from, to)
        found.  A position outside 0 to 2**32 - 1 raises UsageError "range
        out of bounds"."""
        setdot = _cint(flag) & 0xFFFF
        _, rw, p0, p1, _ = await self._request(_WMgoto, _cint(w), _position(from_),
                                               _position(to), setdot, _text(s))
        return rw, p0, p1

    # --- events ---

    async def _next_event(self, deadline: float | None) -> Event | None:
        waited = False
        while True:
            ev: Event | None = self._proto.event()
            if ev is not None:
                if self._paused and self._proto.held() < _HELD_PAUSE // 2:
                    self._resume()
                return ev
            if waited and self._lost_reason is not None:
                raise self._ended()  # ended under this waiter
            if self._closed or self._lost_reason is not None:
                raise self._failure()
            if deadline is not None and deadline <= self._loop.time():
                return None
            waiter: asyncio.Future[None] = self._loop.create_future()
            self._event_waiters.append(waiter)
            timer = None if deadline is None else self._loop.call_at(
                deadline, _settle, waiter)
            try:
                await waiter
            finally:
                if timer is not None:
                    timer.cancel()
            waited = True

    async def event(self, *, timeout: float | None = None) -> Event | None:
        """The oldest event of the windows we watch, as quib.Event.  Without
        timeout it waits for as long as it takes; with one (seconds, >= 0)
        it gives None once the time is up.  Events that came are handed out
        before the loss of the connection is raised."""
        seconds = _seconds(timeout)
        deadline = None if seconds is None else self._loop.time() + seconds
        return await self._next_event(deadline)

    async def events(self) -> AsyncIterator[Event]:
        """Every event as it comes: ``async for ev in c.events():``.  Ends
        with ConnectionLost when the editor goes or the connection is
        closed."""
        event = self._proto.event
        while True:
            # Events already held go out without a wait (or a coroutine).
            ev: Event | None = event()
            if ev is None:
                ev = await self._next_event(None)
                assert ev is not None
            elif self._paused and self._proto.held() < _HELD_PAUSE // 2:
                self._resume()
            yield ev

    async def eventwouldblock(self) -> int:
        """1 when no event is held (event() would wait), else 0."""
        return 0 if self._proto.held() else 1

    async def bounce(self, event: Sequence[Any], /) -> None:
        """Hands an event (w, t, r0, r1, s) back to the editor, which then
        carries it out.  A type above 9 raises UsageError "can only bounce
        events"; nothing is sent."""
        transport = self._usable()
        transport.write(self._proto.bounce(tuple(event)))

    # --- the connection itself ---

    def close(self) -> None:
        """Closes the connection at once: waiters end with ConnectionLost
        "connection closed", later calls raise UsageError "handle not
        connected".  Closing again does nothing."""
        if self._closed:
            return
        self._closed = True
        self._fail("connection closed")
        if self._transport is not None:
            self._transport.close()

    @property
    def closed(self) -> bool:
        return self._closed

    async def __aenter__(self) -> Connection:
        self._usable()
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        self.close()

    def __repr__(self) -> str:
        if self._closed:
            return "<quib.aio.Connection closed>"
        if self._lost_reason is not None:
            return "<quib.aio.Connection lost>"
        return "<quib.aio.Connection connected>"


# --- the command host ------------------------------------------------------

Handler = Callable[[Connection, int, str, str], Awaitable[None]]
"""A command's coroutine: handler(connection, window, command, argument)."""

_H = TypeVar("_H", bound=Handler)


def _window_ids(listing: str) -> set[int]:
    """The ids in a list() text: the last field of each line."""
    ids = set()
    for line in listing.splitlines():
        fields = line.rsplit("\t", 1)
        if len(fields) == 2 and fields[1].strip().isdigit():
            ids.add(int(fields[1]))
    return ids


class CommandHost:
    """Commands of the editor served by coroutines.

        host = quib.aio.CommandHost()

        @host.command("Lint", window="notes.py")     # one window (name or id)
        async def lint(c, w, command, arg): ...

        @host.command("Wc")                          # every window
        async def wc(c, w, command, arg): ...

        asyncio.run(host.run())

    The host attaches to the windows (EXEC and DESTROY), runs the handler of
    each command run there, as a task of its own, with the connection, the
    window, the command's name and the rest of its text, and bounces every
    other command, so that the editor carries it out.  A handler that
    raises is reported on standard error and the host goes on.  It stops on
    SIGINT or SIGTERM, on stop(), or once every window it serves by name or
    id has been closed (a host of every window then runs on until stopped).
    Windows opened later are attached as list() shows them, every `rescan`
    seconds."""

    def __init__(self, *, rescan: float = 1.0) -> None:
        self._windows: dict[str | int, dict[str, Handler]] = {}
        self._everywhere: dict[str, Handler] = {}
        self._rescan = rescan
        self._stopping: asyncio.Event | None = None
        self.windows: dict[int, str | int] = {}
        """The windows served by name or id, by their ids, once attached."""

    def command(self, name: str, *, window: str | int | None = None) -> Callable[[_H], _H]:
        """Registers the decorated coroutine for the command `name`, in the
        window `window` (a name, opened or found with win(), or an id) or,
        with None, in every window."""
        if not name or any(c.isspace() for c in name):
            raise ValueError(f"a command name is one word, not {name!r}")

        def register(handler: _H) -> _H:
            table = self._everywhere if window is None else self._windows.setdefault(window, {})
            table[name] = handler
            return handler
        return register

    def stop(self) -> None:
        """Makes run() and serve() return."""
        if self._stopping is not None:
            self._stopping.set()

    async def run(self, fifo: str | os.PathLike[str] | None = None,
                  timeout: float | None = None) -> None:
        """Connects (as connect() does), serves until stopped, closes."""
        async with await connect(fifo, timeout) as c:
            await self.serve(c)

    async def serve(self, c: Connection) -> None:
        """Serves the registered commands on the connection c until stopped."""
        loop = asyncio.get_running_loop()
        self._stopping = asyncio.Event()
        for key in self._windows:
            w = key if isinstance(key, int) else await c.win(key, 0)
            self.windows[w] = key
            await c.attach(w, quib.EXEC | quib.DESTROY)
        attached = set(self.windows)
        watched: list[signal.Signals] = []
        for sig in (signal.SIGINT, signal.SIGTERM):
            try:
                loop.add_signal_handler(sig, self.stop)
                watched.append(sig)
            except (NotImplementedError, RuntimeError, ValueError):
                pass  # not the main thread: stop() is the way
        running: set[asyncio.Task[None]] = set()
        workers = [asyncio.ensure_future(self._dispatch(c, attached, running))]
        if self._everywhere:
            workers.append(asyncio.ensure_future(self._attach_all(c, attached)))
        stopping = asyncio.ensure_future(self._stopping.wait())
        try:
            await asyncio.wait([stopping, *workers], return_when=asyncio.FIRST_COMPLETED)
            for worker in workers:
                failure = worker.exception() if worker.done() and not worker.cancelled() else None
                if failure is not None:
                    raise failure
        finally:
            for task in [stopping, *workers, *running]:
                task.cancel()
            await asyncio.gather(stopping, *workers, *running, return_exceptions=True)
            for sig in watched:
                loop.remove_signal_handler(sig)
            self._stopping = None

    async def _attach_all(self, c: Connection, attached: set[int]) -> None:
        while True:
            for w in sorted(_window_ids(await c.list()) - attached):
                attached.add(w)
                try:
                    await c.attach(w, quib.EXEC | quib.DESTROY)
                except EditorError:
                    attached.discard(w)  # closed meanwhile
            await asyncio.sleep(self._rescan)

    def _handler(self, w: int, command: str) -> Handler | None:
        key = self.windows.get(w)
        if key is not None and command in self._windows[key]:
            return self._windows[key][command]
        return self._everywhere.get(command)

    async def _dispatch(self, c: Connection, attached: set[int],
                        running: set[asyncio.Task[None]]) -> None:
        async for ev in c.events():
            if ev.type == quib.DESTROY:
                attached.discard(ev.window)
                if self.windows.pop(ev.window, None) is not None and not self.windows \
                        and not self._everywhere:
                    return  # every window served by name is gone
                continue
            if ev.type != quib.EXEC:
                await c.bounce(ev)
                continue
            command, _, arg = ev.text.strip().partition(" ")
            handler = self._handler(ev.window, command)
            if handler is None:
                await c.bounce(ev)  # not ours: the editor runs it
                continue
            task = asyncio.ensure_future(self._call(handler, c, ev.window, command, arg.strip()))
            running.add(task)
            task.add_done_callback(running.discard)

    @staticmethod
    async def _call(handler: Handler, c: Connection, w: int, command: str, arg: str) -> None:
        try:
            await handler(c, w, command, arg)
        except asyncio.CancelledError:
            raise
        except Exception as exc:
            print(f"quib.aio: {command} in window {w} failed:", file=sys.stderr)
            traceback.print_exception(type(exc), exc, exc.__traceback__, file=sys.stderr)
