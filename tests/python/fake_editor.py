"""A scripted editor peer for what quib-headless never does.

Run as a program: fake_editor.py FIFO SCENARIO.  It makes the FIFO, prints
"ready", takes one client through the rendezvous (reads the socket path the
client writes into the FIFO and connects to it) and then answers requests
according to SCENARIO.  Every message it receives is printed on standard
output as one JSON object per line, so a test can check what went over the
wire.  It exits when the client closes the connection, and by itself after
a few seconds of silence so that a failing test cannot leave it behind.

Scenarios:
  echo       replies of the request's type + 1, carrying the request's w, r
             and text; list answers with text that is not valid UTF-8,
             read with 8 bytes, attach sends an event before its reply.
  othertype  every request is answered with a reply of type WRattach.
  error      every request is answered with WRerror "editor says no".
  split      like echo, but an event and then the reply go out one byte
             per write.
  die        the first request gets 7 bytes of a reply, then the editor
             closes the connection and exits.
  late       the first request is answered only once the next one comes,
             just before that one's own reply; so its caller waits for as
             long as it has no second request to make.
  shrinks    a window of the 5 characters "abcde" whose reads of a range
             are refused "range out of bounds" the first time, as if
             another client had just shortened it; empty reads answer as
             the window's length says.
  shrinking  the same, with every read of a range refused.
"""

import json
import os
import socket
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "pysupport"))
from quib_wire import (WEfencepost, WEreplace, WMattach, WMlist, WMread,  # noqa: E402
                       WRattach, WRerror, Reader, encode)

IDLE_SECONDS = 10

LIST_TEXT = b"caf\xc3\xa9\t1\nbad \xff\xfe\t2\n"
EVENT_TEXT = b"\xfe\x80ok"
READ_TEXT = b"abcdefgh"


class Peer:
    def __init__(self, sock):
        self.sock = sock
        self.reader = Reader()

    def message(self):
        """The next whole message as a dict, or None at end of file."""
        while True:
            msg = self.reader.next()
            if msg is not None:
                t, m, w, p0, p1, flag, text = msg
                return {"t": t, "m": m, "w": w, "p0": p0, "p1": p1, "flag": flag,
                        "s": text.hex()}
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.reader.feed(chunk)

    def send(self, data, bytewise=False):
        if not bytewise:
            self.sock.sendall(data)
            return
        for i in range(len(data)):
            self.sock.sendall(data[i:i + 1])
            time.sleep(0.001)


WINDOW_TEXT = b"abcde"
refused_reads = 0


def read_of_a_shrinking_window(scenario, m, w, p0, p1):
    global refused_reads
    if p0 > p1 or p1 > len(WINDOW_TEXT) or (p0 < p1 and (scenario == "shrinking"
                                                         or refused_reads == 0)):
        refused_reads += p0 < p1
        return encode(WRerror, m, w, 0, 0, 0, b"range out of bounds")
    return encode(WMread + 1, m, w, p0, p1, 0, WINDOW_TEXT[p0:p1])


def reply(scenario, req):
    """The bytes that answer one request."""
    t, m, w, p0, p1 = req["t"], req["m"], req["w"], req["p0"], req["p1"]
    text = bytes.fromhex(req["s"])
    if scenario in ("shrinks", "shrinking") and t == WMread:
        return read_of_a_shrinking_window(scenario, m, w, p0, p1)
    if scenario == "error":
        return encode(WRerror, m, w, 0, 0, 0, b"editor says no")
    if scenario == "othertype":
        return encode(WRattach, m, w, p0, p1, 0, b"reply to %d" % t)
    if t == WMlist:
        text = LIST_TEXT
    elif t == WMread:
        text = READ_TEXT
    return encode(t + 1, m, w, p0, p1, 0, text)


def rendezvous(fifo):
    os.mkfifo(fifo, 0o600)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    writer = os.open(fifo, os.O_WRONLY)  # keeps the FIFO from reporting EOF
    print("ready", flush=True)
    deadline = time.monotonic() + IDLE_SECONDS
    name = b""
    while not name:
        if time.monotonic() > deadline:
            sys.exit("fake editor: no client came")
        try:
            name = os.read(reader, 4096)
        except BlockingIOError:
            time.sleep(0.01)
    os.close(reader)
    os.close(writer)
    os.unlink(fifo)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(name.decode())
    sock.settimeout(IDLE_SECONDS)
    return sock


def serve(peer, scenario):
    first = True
    held = b""  # the late scenario's first answer, sent with the next one
    while True:
        req = peer.message()
        if req is None:
            return
        print(json.dumps(req), flush=True)
        if req["t"] <= WEfencepost:  # a bounced event needs no answer
            continue
        answer = reply(scenario, req)
        if scenario == "die" and first:
            peer.send(answer[:7])
            return
        if scenario == "late" and first:
            held = answer
            first = False
            continue
        answer, held = held + answer, b""
        bytewise = scenario == "split"
        if bytewise or req["t"] == WMattach:
            event = encode(WEreplace, 0, req["w"], 3, 5, 0, EVENT_TEXT)
            peer.send(event, bytewise)
        peer.send(answer, bytewise)
        first = False


def main():
    fifo, scenario = sys.argv[1], sys.argv[2]
    sock = rendezvous(fifo)
    try:
        serve(Peer(sock), scenario)
    except (socket.timeout, ConnectionError):
        pass
    finally:
        sock.close()


if __name__ == "__main__":
    main()
