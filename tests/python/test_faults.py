"""What only a scripted editor can show: what goes over the wire, replies
of another type, error replies, replies in single bytes, an editor that
dies mid-reply, and text that is not UTF-8."""

import pytest

import quib

from fake_editor import EVENT_TEXT, LIST_TEXT, READ_TEXT
from quib_wire import WEreplace, WMattach, WMnew, WMread, WMreplace, WMsetname


def undecoded(text):
    return text.decode("utf-8", "surrogateescape")


def test_sixteen_bit_flags(fake):
    f, c = fake("echo")
    c.win("a", 0x10001)
    c.attach(7, 0x2000F)
    c.event()  # the one sent before the attach reply
    del c  # the fake's log is complete once we have gone
    sent = f.received()
    assert [(m["t"], m["flag"]) for m in sent] == [(WMnew, 1), (WMattach, 0x000F)]
    assert sent[0]["s"] == b"a".hex() and sent[0]["w"] == 0


def test_refused_arguments_send_nothing(fake):
    f, c = fake("echo")
    for start, end in [(5, 3), (-1, 3), (3, -1)]:
        with pytest.raises(quib.UsageError, match="^range out of bounds$"):
            c.replace(1, start, end, "x")
    with pytest.raises(quib.error, match="^range out of bounds$"):
        c.read(1, 5, 4)
    with pytest.raises(ValueError):
        c.setname(1, "a\0b")
    with pytest.raises(TypeError):
        c.bounce((1, 2, 3, 4))
    with pytest.raises(TypeError):
        c.bounce((1, "2", 3, 4, "s"))
    c.replace(1, 3, 3, "y")  # an empty range is fine
    del c  # the fake's log is complete once we have gone
    sent = f.received()
    assert [(m["t"], m["p0"], m["p1"], m["s"]) for m in sent] == [(WMreplace, 3, 3, b"y".hex())]


def test_read_buffer_holds_three_bytes_a_position(fake):
    f, c = fake("echo")  # every read is answered with 8 bytes
    assert c.read(1, 0, 3) == READ_TEXT.decode()  # room for 3 * 3 + 1
    with pytest.raises(quib.error, match="^reply too long for range$") as raised:
        c.read(1, 0, 2)  # room for 7 only
    assert type(raised.value) is quib.error  # the editor's broken promise: no subclass fits
    with pytest.raises(quib.error, match="^reply too long for range$"):
        c.read(1, 4, 4)  # the empty range: room for the NUL alone
    # The buffer never needs to exceed the longest reply the library takes.
    assert c.read(1, 0, 2**31 - 1) == READ_TEXT.decode()
    del c  # the fake's log is complete once we have gone
    sent = f.received()
    assert [(m["t"], m["p0"], m["p1"]) for m in sent] == [
        (WMread, 0, 3), (WMread, 0, 2), (WMread, 4, 4), (WMread, 0, 2**31 - 1)]


def ranged_reads(sent):
    return [(m["p0"], m["p1"]) for m in sent if m["t"] == WMread and m["p0"] < m["p1"]]


def test_whole_read_tries_again_when_the_window_shrank_meanwhile(fake):
    f, c = fake("shrinks")
    assert c.read(1) == "abcde"
    del c
    assert ranged_reads(f.received()) == [(0, 5), (0, 5)]


def test_whole_read_gives_up_after_three_tries(fake):
    f, c = fake("shrinking")
    with pytest.raises(quib.EditorError, match="^range out of bounds$"):
        c.read(1)
    del c
    assert ranged_reads(f.received()) == [(0, 5)] * 3


def test_text_that_is_not_utf8_survives_a_round_trip(fake):
    f, c = fake("echo")
    assert c.list() == undecoded(LIST_TEXT)
    c.attach(2, quib.REPLACE)
    ev = c.event()
    assert ev == (2, WEreplace, 3, 5, undecoded(EVENT_TEXT))
    c.bounce(ev)
    c.setname(2, ev[4])
    del c
    bounced, named = f.received()[-2:]
    assert (bounced["t"], bounced["w"], bounced["p0"], bounced["p1"]) == (WEreplace, 2, 3, 5)
    assert bounced["s"] == named["s"] == EVENT_TEXT.hex()
    assert named["t"] == WMsetname


def test_reply_of_another_type_is_success(fake):
    f, c = fake("othertype")
    assert c.getname(1) == "reply to 19"
    assert c.read(1, 0, 5) == "reply to 25"
    assert c.goto(1, 2, 3, "x", 0) == (1, 2, 3)
    assert c.run(1, "x") is None


@pytest.mark.parametrize("call", [
    lambda c: c.list(),
    lambda c: c.win("x", 0),
    lambda c: c.getname(1),
    lambda c: c.read(1, 0, 9),
    lambda c: c.replace(1, 0, 0, "x"),
    lambda c: c.goto(1, 0, 0, "x", 1),
    lambda c: c.attach(1, quib.EXEC),
])
def test_error_reply(fake, call):
    f, c = fake("error")
    with pytest.raises(quib.EditorError) as raised:
        call(c)
    assert str(raised.value) == "editor says no"
    assert raised.value.args == ("editor says no",)


def test_reply_in_single_bytes(fake):
    f, c = fake("split")  # an event, then the reply, a byte per write
    assert c.list() == undecoded(LIST_TEXT)
    assert c.eventwouldblock() == 0
    assert c.event() == (0, WEreplace, 3, 5, undecoded(EVENT_TEXT))
    assert c.eventwouldblock() == 1
    assert c.goto(4, 1, 2, "x", 0) == (4, 1, 2)


def test_editor_dies_mid_reply(fake):
    f, c = fake("die")  # seven bytes of the reply, then it is gone
    with pytest.raises(quib.ConnectionLost, match="^lost connection$"):
        c.getname(1)
    with pytest.raises(quib.ConnectionLost, match="^lost connection$"):
        c.getname(1)  # the send fails now, and the handle is closed
    for call in (c.list, c.event, lambda: c.bounce((1, 1, 0, 0, "x"))):
        with pytest.raises(quib.ConnectionLost, match="^handle not connected$"):
            call()
