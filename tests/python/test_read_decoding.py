"""read() against CPython's own decoder: whatever bytes a reply carries,
read() gives bytes.decode("utf-8", "surrogateescape") of them.  The real
editor only ever sends well-formed UTF-8, so the texts come from a scripted
peer: this file run as a program answers each read with the next text of a
list.  Well-formed texts of every width at every offset from a 16-byte
boundary, every code point, and the malformed ones: each byte that becomes a
surrogate escape, overlong forms, encoded surrogates, values past U+10FFFF,
and sequences cut short at every position."""

import random
import socket
import subprocess
import sys
from pathlib import Path

import pytest

import quib

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "pysupport"))
import fake_editor  # noqa: E402  (the rendezvous and reader of the other scripted peer)
from quib_wire import WMread, encode  # noqa: E402

# read() takes a faster route for texts made almost only of characters of
# more than one byte, so the texts here are such, with ASCII only here and
# there.  A context of mixed widths, long enough to span several 16-byte
# blocks, with one ASCII character.
CONTEXT = "\u00e9\u0416\u4e2d\U0001f600\u00ff\u07ff\u0800\uffff\u0430\u4e00" * 4 + "\n" + \
    "\u4e2d\u0416" * 8
BOUNDARY_CHARS = "\u0080\u00ff\u0100\u07ff\u0800\ud7ff\ue000\ufffd\uffff\U00010000\U0010ffff"


def well_formed():
    cases = []
    # Each character at the edge of a width, at every offset of a block,
    # amid ASCII and amid characters of another width.
    for c in BOUNDARY_CHARS:
        for pad in ("\u00e9", "\u0416", "\u4e2d", "\u4e2d\u0416"):
            for offset in range(20):
                cases.append((pad * offset + c + pad * 40).encode())
    # Random mixes of widths, short and long.
    rng = random.Random(22)
    pools = [(0x01, 0x7F), (0x80, 0xFF), (0x100, 0x7FF), (0x800, 0xD7FF), (0xE000, 0xFFFF),
             (0x10000, 0x10FFFF)]
    for length in list(range(1, 80)) * 12 + [1000, 4096, 20000]:
        weights = [rng.random() / 30] + [rng.random() for _ in pools[1:]]
        text = "".join(chr(rng.randint(*rng.choices(pools, weights)[0])) for _ in range(length))
        cases.append(text.encode())
    # Runs of one width, which take the widest steps.
    for c in ("\u0416", "\u4e2d", "\u00e9", "\U0001f600"):
        cases.append((c * 1000).encode())
    # Every code point but NUL and the surrogates, in one text (ASCII last).
    cases.append("".join(chr(c) for c in list(range(0x80, 0x110000)) + list(range(1, 0x80))
                         if not 0xD800 <= c < 0xE000).encode())
    return cases


def malformed():
    context = CONTEXT.encode()
    cases = []
    # Every byte that only a surrogate escape can carry, alone and at
    # every position of a well-formed text.
    for b in range(0x80, 0x100):
        cases.append(bytes([b]))
        for at in range(0, len(context) + 1, 3):
            cases.append(context[:at] + bytes([b]) + context[at:])
    # Overlong forms, encoded surrogates, values past U+10FFFF, and the
    # well-formed neighbours of each.
    odd = [b"\xc0\x80", b"\xc1\xbf", b"\xc2\x80", b"\xe0\x80\x80", b"\xe0\x9f\xbf",
           b"\xe0\xa0\x80", b"\xf0\x80\x80\x80", b"\xf0\x8f\xbf\xbf", b"\xf0\x90\x80\x80",
           b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xed\x9f\xbf", b"\xed\xb0\x80\xed\xa0\x80",
           b"\xf4\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xf8\x88\x80\x80\x80",
           b"\xfc\x84\x80\x80\x80\x80", b"\xfe", b"\xff"]
    runs = [("\u0416" * 24).encode(), ("\u4e2d" * 16).encode()]
    for seq in odd:
        for at in range(0, len(context) + 1):
            cases.append(context[:at] + seq + context[at:])
        # Amid runs of one width, at every character boundary.
        for run in runs:
            width = len(run.decode()[0].encode())
            for at in range(0, len(run) + 1, width):
                cases.append(run[:at] + seq + run[at:])
    # ASCII or continuation bytes where a run of two-byte characters has
    # its leads.
    for pairs in (b"a\x80" * 8, b"\x80\xd0" * 8, b"\xd0\x96" * 3 + b"a\xbf" * 5):
        cases += [pairs + context * 2, context[:6] + pairs + context * 2]
    # Each character of more than one byte cut short, at every position,
    # and followed by ASCII, by a lead byte, or by the end.
    for c in ("\u00e9", "\u0416", "\u4e2d", "\uffff", "\U0001f600", "\U0010ffff"):
        whole = c.encode()
        for cut in range(1, len(whole)):
            part = whole[:cut]
            for at in range(0, len(context) + 1):
                cases.append(context[:at] + part + context[at:])
            cases.append(context + part)
            cases.append(part + whole)
    # A fault far into a long text, past many whole blocks.
    long_text = ("\u0416\u4e2d" * 5000).encode()
    cases += [long_text + b"\x80", long_text[:-1], long_text[:9999] + b"\xc0" + long_text]
    return cases


def serve(fifo, cases_path):
    """The peer: answers the nth read with the nth text of the list."""
    cases = [bytes.fromhex(line) for line in Path(cases_path).read_text().split()]
    sock = fake_editor.rendezvous(fifo)
    peer = fake_editor.Peer(sock)
    try:
        for text in cases:
            req = peer.message()
            if req is None or req["t"] != WMread:
                return
            peer.send(encode(req["t"] + 1, req["m"], req["w"], req["p0"], req["p1"], 0, text))
        peer.message()  # until the client hangs up
    except (socket.timeout, ConnectionError):
        pass
    finally:
        sock.close()


@pytest.mark.parametrize("kind", ["well_formed", "malformed"])
def test_read_gives_what_cpython_decodes(kind, tmp_path, monkeypatch):
    cases = well_formed() if kind == "well_formed" else malformed()
    assert all(b"\0" not in c for c in cases)  # a NUL would end the text
    cases_path = tmp_path / "cases"
    cases_path.write_text("\n".join(c.hex() for c in cases))
    fifo = tmp_path / "fifo"
    peer = subprocess.Popen([sys.executable, __file__, str(fifo), str(cases_path)],
                            stdout=subprocess.PIPE, text=True)
    try:
        assert peer.stdout.readline().strip() == "ready"
        monkeypatch.setenv("QUIBFIFO", str(fifo))
        with quib.Connection() as conn:
            wrong = []
            for c in cases:
                got = conn.read(1, 0, len(c))
                want = c.decode("utf-8", "surrogateescape")
                if got != want:
                    wrong.append((c, got, want))
        assert not wrong, "%d of %d differ; the first: %r" % (len(wrong), len(cases),
                                                              wrong[0][0][:80])
    finally:
        peer.wait(timeout=20)


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2])
