"""Window ids the wire cannot carry (it holds 16 bits) fail before anything
is sent, instead of reaching another window: 65537 would be window 1."""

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
        with pytest.raises(quib.error, match="^window id out of range$"):
            call()
    assert conn.read(window, 0, 17) == "alpha beta\ngamma\n"
    assert conn.list() == "scratch\t1\n"
