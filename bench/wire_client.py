"""A client of the editor's wire protocol in pure Python (standard library
only), written for the benchmarks: the round trip of a request through it
is one of the table's rows, beside the same request through the module.

It speaks just enough of the protocol for that: the FIFO rendezvous,
requests answered by one reply each, with events set aside, and event().
"""
import os
import socket
import struct
import tempfile

COOKIE = 0xFEED
HEADER = struct.Struct(">HHIHHIIH")   # cookie, type, length, m, w, p0, p1, flag
WRERROR = 10
WMGETNAME = 19
WEFENCEPOST = 9


class WireError(Exception):
    pass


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
        self._buf = bytearray()
        self._id = 0
        self.events = []

    def close(self):
        self._sock.close()

    def request(self, t, w=0, p0=0, p1=0, flag=0, text=b""):
        """Sends one request and returns its reply as (type, w, p0, p1, text)."""
        m = self._id & 0xFFFF
        self._id += 1
        body = text + b"\0"
        self._sock.sendall(HEADER.pack(COOKIE, t, HEADER.size + len(body), m, w & 0xFFFF,
                                       p0, p1, flag) + body)
        while True:
            msg = self._next()
            if msg[0] < WEFENCEPOST:
                self.events.append(msg)
                continue
            if msg[1] != m:
                continue   # a late reply to an older request
            t, _, w, p0, p1, text = msg
            if t == WRERROR:
                raise WireError(text.decode(errors="replace"))
            return t, w, p0, p1, text

    def event(self):
        """The oldest event as the module gives it, (w, t, r0, r1, s): one
        set aside during a request, or else the next to come."""
        while True:
            if self.events:
                t, _, w, p0, p1, text = self.events.pop(0)
            else:
                t, _, w, p0, p1, text = self._next()
            if t < WEFENCEPOST:
                return w, t, p0, p1, text.decode("utf-8", "surrogateescape")

    def getname(self, w):
        return self.request(WMGETNAME, w)[4].decode(errors="surrogateescape")

    def _next(self):
        buf = self._buf
        while True:
            if len(buf) >= HEADER.size:
                cookie, t, length, m, w, p0, p1, _ = HEADER.unpack_from(buf)
                if cookie != COOKIE or length <= HEADER.size:
                    raise WireError("bad message")
                if len(buf) >= length:
                    text = bytes(buf[HEADER.size:length - 1]).split(b"\0", 1)[0]
                    del buf[:length]
                    return t, m, w, p0, p1, text
            chunk = self._sock.recv(1 << 16)
            if not chunk:
                raise WireError("lost connection")
            buf += chunk
