#!/usr/bin/env python3
"""Writes the seed inputs of the msg, handle and editor fuzz targets into
fuzz/corpus/.  Inputs that once found a fault are saved beside them by hand
(or by libFuzzer) and are never regenerated."""
import struct
from pathlib import Path

HERE = Path(__file__).resolve().parent
T = dict(WEexec=1, WEgoto=2, WEdestroy=4, WEreplace=8, WRerror=10, WMlist=11, WRlist=12,
         WMnew=13, WRnew=14, WMattach=15, WRattach=16, WMsetname=17, WRsetname=18,
         WMgetname=19, WRgetname=20, WMsettools=21, WMgettools=23, WMread=25, WRread=26,
         WMreplace=27, WRreplace=28, WMexec=29, WRexec=30, WMgoto=31, WRgoto=32)


def wire(t, m=0, w=0, r=(0, 0), flag=0, s=b""):
    return struct.pack(">HHIHHIIH", 0xFEED, T[t], 23 + len(s), m, w, r[0], r[1], flag) + s + b"\0"


def write(target, name, data):
    d = HERE / "corpus" / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data)


# msg: single messages.
write("msg", "list", wire("WMlist"))
write("msg", "replace", wire("WMreplace", 7, 3, (1, 4), 0, "h\u00e9llo".encode()))
write("msg", "nul_inside", wire("WRread", 1, 1, (0, 3), 0, b"a\0b"))
write("msg", "error", wire("WRerror", 65535, 65535, (2**32 - 1, 0), 65535, b"no such window 9"))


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


write("handle", "request_reply", req(0) + editor_writes(wire("WRlist", 0, 0, s=b"a\t1\n")) + req(0))
write("handle", "events_bounce", editor_writes(wire("WEexec", 0, 1, (0, 0), 0, b"Put") +
                                               wire("WEgoto", 0, 1, (0, 1), 1, b":3")) +
      bytes([5, 5, 6, 6, 7]))
write("handle", "read_too_long", editor_writes(wire("WRread", 0, 1, (0, 1), 0, b"xxxxxxxx")) +
      req(2, 1, 0, 0))
write("handle", "generic", editor_writes(wire("WRgoto", 0, 1, (0, 2))) + req(11, extra=b"\x0a"))
write("handle", "error_reply", editor_writes(wire("WRerror", 0, 0, s=b"range out of bounds")) +
      req(4))


# editor: byte 0 the number of clients - 1; records of client, len - 1, bytes.
def client_sends(c, b):
    out = b""
    while b:
        out += bytes([c, min(len(b), 256) - 1]) + b[:256]
        b = b[256:]
    return out


session = (wire("WMnew", 0, 0, s=b"notes") + wire("WMreplace", 1, 1, (0, 0), 0, b"one\ntwo\nthree\n") +
           wire("WMread", 2, 1, (0, 7)) + wire("WMgoto", 3, 1, (0, 0), 1, b"/t.o/") +
           wire("WMgoto", 4, 1, (0, 0), 1, b":2") + wire("WMsetname", 5, 1, s=b"renamed") +
           wire("WMgetname", 6, 1) + wire("WMsettools", 7, 1, s=b"Del Put") + wire("WMgettools", 8, 1) +
           wire("WMlist", 9) + wire("WMexec", 10, 1, s=b"Put") + wire("WMexec", 11, 1, s=b"Get") +
           wire("WMexec", 12, 1, s=b"Del"))
write("editor", "one_client_session", bytes([0]) + client_sends(0, session))
watch = (client_sends(0, wire("WMnew", 0, 0, s=b"w")) +
         client_sends(1, wire("WMattach", 0, 1, flag=15)) +
         client_sends(0, wire("WMreplace", 1, 1, (0, 0), 0, b"abc") + wire("WMexec", 2, 1, s=b"Count") +
                      wire("WMgoto", 3, 1, (0, 0), 0, b"/b/")) +
         client_sends(1, wire("WEexec", 0, 1, s=b"Del")))
write("editor", "watcher_and_bounce", bytes([1]) + watch)
write("editor", "garbage_then_good", bytes([1]) + client_sends(0, b"hello\n") +
      client_sends(1, wire("WMlist", 0)))
write("editor", "split_at_seven", bytes([0]) + bytes([0, 6]) + wire("WMlist", 5)[:7] +
      bytes([0, 15]) + wire("WMlist", 5)[7:])
write("editor", "names_with_colons", bytes([0]) + client_sends(0, wire("WMnew", 0, 0, s=b"a") +
      wire("WMgoto", 1, 1, (0, 0), 0, b"a" + b":" * 200) + wire("WMgoto", 2, 1, (0, 0), 0, b"a:/x*y*/")))
