#!/usr/bin/env python3
"""Writes the seed inputs of the msg, handle and editor fuzz targets into
fuzz/corpus/.  Inputs that once found a fault are saved beside them by hand
(or by libFuzzer) and are never regenerated."""
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "pysupport"))
from quib_wire import (WEexec, WEgoto, WMattach, WMexec, WMgetname, WMgettools,  # noqa: E402
                       WMgoto, WMlist, WMnew, WMread, WMreplace, WMsetname, WMsettools,
                       WRerror, WRgoto, WRlist, WRread, encode)


def write(target, name, data):
    d = HERE / "corpus" / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data)


# msg: single messages.
write("msg", "list", encode(WMlist))
write("msg", "replace", encode(WMreplace, 7, 3, 1, 4, 0, "h\u00e9llo".encode()))
write("msg", "nul_inside", encode(WRread, 1, 1, 0, 3, 0, b"a\0b"))
write("msg", "error", encode(WRerror, 65535, 65535, 2**32 - 1, 0, 65535, b"no such window 9"))


# handle: ops 0-2 editor writes (len-1, bytes), 3-4 a request, 5 rpc_event,
# 6 bounce, 7 wouldblock.
def editor_writes(b):
    out = b""
    while b:
        out += bytes([0, min(len(b), 256) - 1]) + b[:256]
        b = b[256:]
    return out


def req(which, w=1, p0=0, len16=1, text=b"", extra=b"\0"):
    return bytes([3, which, w, p0, len16, len(text)]) + text + extra


write("handle", "request_reply", req(0) + editor_writes(encode(WRlist, 0, 0, text=b"a\t1\n")) + req(0))
write("handle", "events_bounce", editor_writes(encode(WEexec, 0, 1, 0, 0, 0, b"Put") +
                                               encode(WEgoto, 0, 1, 0, 1, 1, b":3")) +
      bytes([5, 5, 6, 6, 7]))
write("handle", "read_too_long", editor_writes(encode(WRread, 0, 1, 0, 1, 0, b"xxxxxxxx")) +
      req(2, 1, 0, 0))
write("handle", "generic", editor_writes(encode(WRgoto, 0, 1, 0, 2)) + req(11, extra=b"\x0a"))
write("handle", "error_reply", editor_writes(encode(WRerror, 0, 0, text=b"range out of bounds")) +
      req(4))


# editor: byte 0 the number of clients - 1; records of client, len - 1, bytes.
def client_sends(c, b):
    out = b""
    while b:
        out += bytes([c, min(len(b), 256) - 1]) + b[:256]
        b = b[256:]
    return out


session = (encode(WMnew, 0, 0, text=b"notes") + encode(WMreplace, 1, 1, 0, 0, 0, b"one\ntwo\nthree\n") +
           encode(WMread, 2, 1, 0, 7) + encode(WMgoto, 3, 1, 0, 0, 1, b"/t.o/") +
           encode(WMgoto, 4, 1, 0, 0, 1, b":2") + encode(WMsetname, 5, 1, text=b"renamed") +
           encode(WMgetname, 6, 1) + encode(WMsettools, 7, 1, text=b"Del Put") + encode(WMgettools, 8, 1) +
           encode(WMlist, 9) + encode(WMexec, 10, 1, text=b"Put") + encode(WMexec, 11, 1, text=b"Get") +
           encode(WMexec, 12, 1, text=b"Del"))
write("editor", "one_client_session", bytes([0]) + client_sends(0, session))
watch = (client_sends(0, encode(WMnew, 0, 0, text=b"w")) +
         client_sends(1, encode(WMattach, 0, 1, flag=15)) +
         client_sends(0, encode(WMreplace, 1, 1, 0, 0, 0, b"abc") + encode(WMexec, 2, 1, text=b"Count") +
                      encode(WMgoto, 3, 1, 0, 0, 0, b"/b/")) +
         client_sends(1, encode(WEexec, 0, 1, text=b"Del")))
write("editor", "watcher_and_bounce", bytes([1]) + watch)
write("editor", "garbage_then_good", bytes([1]) + client_sends(0, b"hello\n") +
      client_sends(1, encode(WMlist, 0)))
write("editor", "split_at_seven", bytes([0]) + bytes([0, 6]) + encode(WMlist, 5)[:7] +
      bytes([0, 15]) + encode(WMlist, 5)[7:])
write("editor", "names_with_colons", bytes([0]) + client_sends(0, encode(WMnew, 0, 0, text=b"a") +
      encode(WMgoto, 1, 1, 0, 0, 0, b"a" + b":" * 200) + encode(WMgoto, 2, 1, 0, 0, 0, b"a:/x*y*/")))
