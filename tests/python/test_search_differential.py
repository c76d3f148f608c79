"""The editor's /regex/ goto against a reference built on Python's re.

Random patterns in the editor's documented dialect and random texts (ASCII,
other characters of the Basic Multilingual Plane, newlines; some long enough
to need several slices of the search) are looked up by a real quib-headless
and by the reference, which finds what the dialect promises: the leftmost
match from `from` forward, else from the start of the text, and of the
matches at that start the longest.

re finds the leftmost start, but at a start it takes the first alternative
that matches rather than the longest.  The longest end is found by matching
the reversed pattern on the reversed text: a match of the reversed pattern
that ends where the original match starts, beginning as early as it can,
is the original match ending as late as it can.  re backtracks: a case
on which it spends more than a second of CPU is left out (and counted), so
that patterns of nested repetitions can still be tried on short texts.

QUIB_DIFF_CASES sets the number of cases (default 1000, for make test),
run in batches of 1000 (each a test of its own, within the suite's time
limit), and QUIB_DIFF_SEED the seed, for a long run:

    QUIB_DIFF_CASES=100000 python -m pytest -q test_search_differential.py
"""

from __future__ import annotations

import os
import random
import re
import signal
import time
from dataclasses import dataclass

import pytest

import quib

CASES = int(os.environ.get("QUIB_DIFF_CASES", "1000"))
SEED = int(os.environ.get("QUIB_DIFF_SEED", "20261225"))

# Characters of the texts: a small alphabet, so that patterns find
# something, with digits, word and space characters for the named classes,
# characters of two and three UTF-8 bytes, and newlines for . ^ $.
ALPHABET = "aaabbc01_ \t\n\né中"

# Anchors as lookarounds that see the whole string, whatever pos is given:
# at a line start (the text's start or after a newline) and a line end.
AT_LINE_START = r"(?<![^\n])"
AT_LINE_END = r"(?![^\n])"


@dataclass
class Node:
    kind: str  # char, any, class, bol, eol, cat, alt, star, plus, quest, group
    text: str = ""  # char: the character; class: the editor's spelling
    ref: str = ""  # class: its spelling for re
    kids: tuple[Node, ...] = ()


def escaped(c: str) -> str:
    """c as the editor's pattern spells it: specials with a backslash, a tab
    as \\t."""
    if c == "\t":
        return "\\t"
    return "\\" + c if c in ".[]()*+?|^$\\" else c


CLASSES = [
    # (editor, re): a negated class never matches a newline in the editor.
    ("[ab]", "[ab]"),
    ("[a-c]", "[a-c]"),
    ("[^a]", "[^a\\n]"),
    ("[^ \\n]", "[^ \\n]"),
    ("[é中]", "[é中]"),
    ("[\\t-\r]", "[\\t-\\r]"),  # in a pattern \\r is the letter r
    ("[0-9_]", "[0-9_]"),
    ("[^é-中]", "[^é-中\\n]"),
    ("\\d", "[0-9]"),
    ("\\w", "[0-9A-Za-z_]"),
    ("\\s", "[ \\t-\\r]"),
    ("\\D", "[^0-9\\n]"),
    ("\\W", "[^0-9A-Za-z_\\n]"),
    ("\\S", "[^ \\t-\\r]"),
]


def random_node(rng: random.Random, depth: int) -> Node:
    roll = rng.random() if depth < 4 else 0.0
    if roll < 0.45:
        pick = rng.random()
        if pick < 0.55:
            return Node("char", text=rng.choice("aabc0 \n\té中.*"))
        if pick < 0.65:
            return Node("any")
        if pick < 0.9:
            spelling, ref = rng.choice(CLASSES)
            return Node("class", text=spelling, ref=ref)
        return Node("bol" if rng.random() < 0.5 else "eol")
    if roll < 0.65:
        return Node("cat", kids=tuple(random_node(rng, depth + 1)
                                      for _ in range(rng.randint(2, 4))))
    if roll < 0.75:
        return Node("alt", kids=(random_node(rng, depth + 1), random_node(rng, depth + 1)))
    if roll < 0.95:
        inner = random_node(rng, depth + 1)
        # Only an atom or a group is repeated: an anchor or a repetition
        # under another is a group first, as re wants.
        if inner.kind not in ("char", "any", "class"):
            inner = Node("group", kids=(inner,))
        return Node(rng.choice(["star", "plus", "quest"]), kids=(inner,))
    return Node("group", kids=(random_node(rng, depth + 1),))


SUFFIX = {"star": "*", "plus": "+", "quest": "?"}


def editor_form(n: Node) -> str:
    if n.kind == "char":
        return escaped(n.text)
    if n.kind == "any":
        return "."
    if n.kind == "class":
        return n.text
    if n.kind == "bol":
        return "^"
    if n.kind == "eol":
        return "$"
    if n.kind == "cat":
        return "".join(editor_form(k) for k in n.kids)
    if n.kind == "alt":
        return "(" + editor_form(n.kids[0]) + "|" + editor_form(n.kids[1]) + ")"
    if n.kind == "group":
        return "(" + editor_form(n.kids[0]) + ")"
    return editor_form(n.kids[0]) + SUFFIX[n.kind]


def re_form(n: Node, reverse: bool) -> str:
    """The pattern for re, or for the reversed text when reverse is set:
    the pieces in the other order and the anchors swapped."""
    if n.kind == "char":
        return re.escape(n.text)
    if n.kind == "any":
        return "[^\\n]"
    if n.kind == "class":
        return n.ref
    if n.kind in ("bol", "eol"):
        return AT_LINE_START if (n.kind == "bol") != reverse else AT_LINE_END
    if n.kind == "cat":
        kids = reversed(n.kids) if reverse else n.kids
        return "".join(re_form(k, reverse) for k in kids)
    if n.kind == "alt":
        return "(?:" + re_form(n.kids[0], reverse) + "|" + re_form(n.kids[1], reverse) + ")"
    if n.kind == "group":
        return "(?:" + re_form(n.kids[0], reverse) + ")"
    return "(?:" + re_form(n.kids[0], reverse) + ")" + SUFFIX[n.kind]


def reference(tree: Node, text: str, start_from: int) -> tuple[int, int] | None:
    """The leftmost-longest match from start_from, wrapping to the start."""
    forward = re.compile(re_form(tree, False))
    m = forward.search(text, start_from)
    if m is None:
        m = forward.search(text, 0)
        if m is None or m.start() >= start_from:
            return None
    s = m.start()
    # On the reversed text the match ends where the original starts: keep
    # one character past that place (a ^ there looks at it) and require
    # the end to be just before it.
    n = len(text)
    backward = text[::-1][: n - s + 1]
    tail = r"(?=[\s\S]\Z)" if s > 0 else r"\Z"
    r = re.compile("(?:" + re_form(tree, True) + ")" + tail).search(backward)
    assert r is not None, "the reversed pattern finds no match where re found one"
    return s, n - r.start()


def nested(n: Node, under: bool = False) -> bool:
    """True when a repetition or an alternation lies within a repetition:
    re may take exponential time on such a pattern over a long text (the
    editor never does)."""
    repeats = n.kind in SUFFIX
    if (repeats or n.kind == "alt") and under:
        return True
    return any(nested(k, under or repeats) for k in n.kids)


class ReferenceTooSlow(Exception):
    pass


def within_cpu_seconds(seconds: float, f, *args):
    """f(*args), or ReferenceTooSlow once it has used `seconds` of CPU:
    re backtracks, and some patterns take it exponential time."""
    def expire(signum, frame):
        raise ReferenceTooSlow()
    previous = signal.signal(signal.SIGVTALRM, expire)
    signal.setitimer(signal.ITIMER_VIRTUAL, seconds)
    try:
        return f(*args)
    finally:
        signal.setitimer(signal.ITIMER_VIRTUAL, 0)
        signal.signal(signal.SIGVTALRM, previous)


def random_text(rng: random.Random, tree: Node) -> str:
    # Most short; some long enough for many slices (the search takes some
    # steps a character, and a slice is 2^18 steps).  A repetition of
    # repetitions or alternatives only on short texts, where re keeps up.
    if nested(tree):
        size = rng.choice([0, 1, 5, 12, 20])
    else:
        size = 150_000 if rng.random() < 0.05 else rng.choice([0, 1, 5, 40, 200, 1000])
    return "".join(rng.choice(ALPHABET) for _ in range(size))


BATCH = 1000


@pytest.mark.parametrize("batch", range(max(1, (CASES + BATCH - 1) // BATCH)))
def test_goto_agrees_with_the_reference(conn, batch):
    rng = random.Random(SEED * 1_000_003 + batch)
    cases = min(BATCH, CASES - batch * BATCH)
    w = conn.win("differential", 0)
    length = 0
    found = long_cases = slow = 0
    started = time.monotonic()
    for case in range(cases):
        tree = random_node(rng, 0)
        pattern = editor_form(tree)
        if len(pattern) > 256:
            continue
        text = random_text(rng, tree)
        conn.replace(w, 0, length, text)
        length = len(text)
        start_from = rng.randint(0, length)
        try:
            want = within_cpu_seconds(1.0, reference, tree, text, start_from)
        except ReferenceTooSlow:
            slow += 1
            continue
        where = f"case {case}: /{pattern}/ from {start_from} on {text[:80]!r} ({length})"
        try:
            got = conn.goto(w, start_from, start_from, "/" + pattern + "/", 0)
        except quib.error as e:
            assert str(e) == "not found", where
            assert want is None, where
        else:
            assert want is not None, f"{where}: the editor found {got}"
            assert got == (w, *want), f"{where}: {got} for {want}"
            found += 1
        long_cases += length > 100_000
    elapsed = time.monotonic() - started
    print(f"\nbatch {batch}: {cases} cases (seed {SEED}), {found} found,"
          f" {long_cases} long, {slow} left out (re too slow): {elapsed:.1f} s")
    assert slow <= cases // 100, "re was too slow on too many cases"
    assert found > cases // 10, "too few cases found anything: the cases test little"
    if cases >= 300:
        assert long_cases > 0, "no case was long enough for several slices"
