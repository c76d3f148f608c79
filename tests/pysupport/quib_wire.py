"""The editor's wire format in pure Python (standard library only): the
message types, encode() of one message, and a Reader that cuts whole
messages off the front of a byte stream.  The scripted peers of the Python
tests, the fuzz seed script and the benchmarks' pure-Python client all
speak through it.

A message is a 22-byte big-endian header (cookie, type, length of the
whole message, m, w, p0, p1, flag), then its text and one NUL; the text
ends at its first NUL.
"""
import struct

COOKIE = 0xFEED
HEADER = struct.Struct(">HHIHHIIH")  # cookie, type, length, m, w, p0, p1, flag
HEADERSIZE = HEADER.size

WEexec = 1
WEgoto = 2
WEdestroy = 4
WEreplace = 8
WEfencepost = 9  # every event is below this
WRerror = 10
WMlist = 11
WRlist = 12
WMnew = 13
WRnew = 14
WMattach = 15
WRattach = 16
WMsetname = 17
WRsetname = 18
WMgetname = 19
WRgetname = 20
WMsettools = 21
WRsettools = 22
WMgettools = 23
WRgettools = 24
WMread = 25
WRread = 26
WMreplace = 27
WRreplace = 28
WMexec = 29
WRexec = 30
WMgoto = 31
WRgoto = 32

_pack = HEADER.pack
_unpack_from = HEADER.unpack_from


class WireError(Exception):
    """A stream that breaks the format, or a connection lost mid-message."""


def encode(t, m=0, w=0, p0=0, p1=0, flag=0, text=b""):
    """One message's bytes; t, m and w are taken modulo 2**16 as the wire
    has room for."""
    return _pack(COOKIE, t & 0xFFFF, HEADERSIZE + len(text) + 1, m & 0xFFFF, w & 0xFFFF,
                 p0, p1, flag) + text + b"\0"


class Reader:
    """Bytes in as they come (feed), whole messages out (next), each as the
    tuple (t, m, w, p0, p1, flag, text)."""

    __slots__ = ("_buf",)

    def __init__(self):
        self._buf = bytearray()

    def feed(self, data):
        self._buf += data

    def next(self):
        """The oldest whole message, taken off the front; None until one has
        come whole.  Raises WireError on a header no message can have."""
        buf = self._buf
        if len(buf) < HEADERSIZE:
            return None
        cookie, t, length, m, w, p0, p1, flag = _unpack_from(buf)
        if cookie != COOKIE or length <= HEADERSIZE:
            raise WireError("bad message header")
        if len(buf) < length:
            return None
        text = bytes(buf[HEADERSIZE:length - 1])
        del buf[:length]
        if 0 in text:
            text = text[:text.index(0)]
        return t, m, w, p0, p1, flag, text
