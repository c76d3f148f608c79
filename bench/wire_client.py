"""A client of the editor's wire protocol in pure Python (standard library
only), written for the benchmarks: the round trip of a request through it
is one of the table's rows, beside the same request through the module.

It speaks just enough of the protocol for that: the FIFO rendezvous,
requests answered by one reply each, with events set aside, and event().
The messages themselves are encoded and cut by tests/pysupport/quib_wire.py.
"""
import os
import socket
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                "tests", "pysupport"))
from quib_wire import WEfencepost, WMgetname, WRerror, Reader, WireError, encode  # noqa: E402


class WireClient:
    def __init__(self, fifo=None):
        fifo = fifo or os.environ["QUIBFIFO"]
        self._dir = tempfile.mkdtemp(prefix="wire-client-")
        path = os.path.join(self._dir, "s")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            listener.bind(path)
            listener.listen(1)
            fd = os.open(fifo, os.O_WRONLY)
            try:
                os.write(fd, path.encode())
            finally:
                os.close(fd)
            self._sock, _ = listener.accept()
        finally:
            listener.close()
            os.unlink(path)
            os.rmdir(self._dir)
        self._reader = Reader()
        self._id = 0
        self.events = []

    def close(self):
        self._sock.close()

    def request(self, t, w=0, p0=0, p1=0, flag=0, text=b""):
        """Sends one request and returns its reply as (type, w, p0, p1, text)."""
        m = self._id & 0xFFFF
        self._id += 1
        self._sock.sendall(encode(t, m, w, p0, p1, flag, text))
        while True:
            msg = self._next()
            if msg[0] < WEfencepost:
                self.events.append(msg)
                continue
            if msg[1] != m:
                continue   # a late reply to an older request
            t, _, w, p0, p1, _, text = msg
            if t == WRerror:
                raise WireError(text.decode(errors="replace"))
            return t, w, p0, p1, text

    def event(self):
        """The oldest event as the module gives it, (w, t, r0, r1, s): one
        set aside during a request, or else the next to come."""
        while True:
            if self.events:
                t, _, w, p0, p1, _, text = self.events.pop(0)
            else:
                t, _, w, p0, p1, _, text = self._next()
            if t < WEfencepost:
                return w, t, p0, p1, text.decode("utf-8", "surrogateescape")

    def getname(self, w):
        return self.request(WMgetname, w)[4].decode(errors="surrogateescape")

    def _next(self):
        take = self._reader.next
        while True:
            msg = take()
            if msg is not None:
                return msg
            chunk = self._sock.recv(1 << 16)
            if not chunk:
                raise WireError("lost connection")
            self._reader.feed(chunk)
