"""Numbers the wire cannot carry fail before anything is sent, instead of
reaching something else: window ids travel in 16 bits (65537 would be
window 1), text positions in 32 (2**32 + 3 would be position 3)."""

import pytest

import quib

BEYOND = [65536, 65537, 131073, -1, 2**31 - 1]


@pytest.mark.parametrize("w", BEYOND)
def test_requests_refuse_ids_beyond_16_bits(conn, window, w):
    assert window == 1  # the window each bad id would wrap onto
    calls = [
        lambda: conn.replace(w, 0, 5, "XXXXX"),
        lambda: conn.run(w, "Del"),
        lambda: conn.read(w, 0, 5),
        lambda: conn.goto(w, 0, 0, "beta", 1),
        lambda: conn.getname(w),
        lambda: conn.gettools(w),
        lambda: conn.setname(w, "stolen"),
        lambda: conn.settools(w, "stolen"),
        lambda: conn.attach(w, quib.REPLACE),
    ]
    for call in calls:
        with pytest.raises(quib.UsageError, match="^window id out of range$"):
            call()
    assert conn.read(window, 0, 17) == "alpha beta\ngamma\n"
    assert conn.list() == "scratch\t1\n"


WMgoto, WMread = 31, 25


def test_positions_beyond_32_bits_are_refused_alike_everywhere(fake):
    f, c = fake("echo")
    for p in [2**32, 2**32 + 3, -1, -2**32, -2**32 + 3, 2**64 + 3]:
        calls = {
            "read": lambda: c.read(1, 0, p),
            "read from": lambda: c.read(1, p, 2**32 - 1),
            "replace": lambda: c.replace(1, 0, p, "x"),
            "replace from": lambda: c.replace(1, p, p, "x"),
            "goto": lambda: c.goto(1, p, 0, "x", 0),
            "goto to": lambda: c.goto(1, 0, p, "x", 0),
            "bounce": lambda: c.bounce((1, quib.EXEC, p, p, "x")),
        }
        for call in calls.values():
            with pytest.raises(quib.UsageError, match="^range out of bounds$"):
                call()
    # The edges of what the wire carries go out as they are.
    assert c.goto(1, 2**32 - 1, 2**32 - 1, "x", 0) == (1, 2**32 - 1, 2**32 - 1)
    assert c.read(1, 2**32 - 4, 2**32 - 1) == "abcdefgh"
    c.close()  # the fake's log is complete once we have gone
    sent = f.received()
    assert [(m["t"], m["p0"], m["p1"]) for m in sent] == [
        (WMgoto, 2**32 - 1, 2**32 - 1), (WMread, 2**32 - 4, 2**32 - 1)]
