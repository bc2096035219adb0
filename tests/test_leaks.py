"""Repeated calls leave nothing behind: no memory, no references, no borrowed buffers.

Every function is called thousands of times on success and on each of its
error paths (binding, conversion, kernel). Afterwards the resident set must
have stopped growing and the reference counts of the arguments, of the
module's functions and of the result's owner class must be what they were.
Inputs are made large enough that a leaked copy of them per call would show
up as megabytes.
"""

from __future__ import annotations

import gc
import os
import sys

import numpy as np
import pytest

from genograph import _native
from support import LyingLength, RaisingLength

UNDER_SANITIZER = os.environ.get("GENOGRAPH_UNDER_SANITIZER")
# The sanitizers' allocators hold freed memory back (ASan's quarantine), so
# resident size says nothing there; reference counts and LeakSanitizer do the
# work instead, and fewer rounds keep the run short.
ROUNDS = 300 if UNDER_SANITIZER else 2000
MIB = 2**20


def rss() -> int:
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def owner_class():
    return type(_native.hamming_neighbors_packed(np.zeros((2, 1), np.uint8), 0).base)


class FailsMidway:
    """Yields `good` genotypes, then raises from inside the iteration."""

    def __init__(self, good):
        self.good = good

    def __len__(self):
        return len(self.good) + 1

    def __getitem__(self, k):
        if k < len(self.good):
            return self.good[k]
        raise KeyError("iteration broke")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# Large arguments, kept alive for the whole module so their counts can be read.
BITS = np.random.default_rng(5).integers(0, 2, size=(400, 64), dtype=np.uint8)
# Narrow enough that the double flips of every row stay cheap.
FEW_BITS = np.random.default_rng(4).integers(0, 2, size=(400, 12), dtype=np.uint8)
BYTES = np.random.default_rng(6).integers(0, 4, size=(300, 64), dtype=np.uint8)
NOT_BINARY = BITS.copy()
NOT_BINARY[-1, -1] = 2
DNA = ["".join("ACGT"[c] for c in row) for row in BYTES]
PROTEIN = ["".join("ACDEFGHIKLMNPQRSTVWY"[c] for c in row) for row in BYTES]
RAGGED = DNA[:-1] + ["A"]
BAD_LETTER = PROTEIN[:-1] + ["Z" * 64]
NOT_STR_LAST = DNA + [17]
SURROGATE_LAST = DNA + ["\udc80" * 64]
MIDWAY = FailsMidway(DNA)
LYING_LONG = LyingLength(DNA, 10**6)
LYING_SHORT = LyingLength(DNA, 1)
BROKEN_LEN = RaisingLength(DNA, 0)
BIG_CUTOFF = 2**64 + 5
NEG_CUTOFF = -(2**70)
INDEX_CUTOFF = Index(2)
BAD_INDEX = Index(-1)
FLOAT_CUTOFF = 1.5
KEY_ARRAY = BITS[:3].copy()

P = _native.hamming_neighbors_packed
B = _native.hamming_bitflip_neighbors
S = _native.hamming_neighbors_strings
C = _native.codon_neighbors

# (label, function, positional args, keyword args, expected exception or None)
CASES = [
    # Success.
    ("packed ok", P, (BYTES, 20), {}, None),
    ("packed keywords", P, (), {"binary_packed": BYTES, "cutoff": INDEX_CUTOFF}, None),
    ("packed reversed view", P, (BYTES[::-1, ::-2], 10), {}, None),
    ("bitflip ok", B, (FEW_BITS, 2), {}, None),
    ("bitflip wide cutoff 1", B, (BITS, 1), {}, None),
    ("bitflip cutoff 0", B, (NOT_BINARY, 0), {}, None),
    ("strings ok", S, (DNA, 20), {}, None),
    ("strings lying long", S, (LYING_LONG, 20), {}, None),
    ("strings lying short", S, (LYING_SHORT, 20), {}, None),
    ("strings broken len", S, (BROKEN_LEN, 20), {}, None),
    ("codon ok", C, (PROTEIN, 60), {}, None),
    ("codon tuple", C, (tuple(PROTEIN), 60), {}, None),
    # Binding errors.
    ("too many positional", P, (BYTES, 1, 2), {}, TypeError),
    ("multiple values", S, (DNA, 1), {"genotypes": DNA}, TypeError),
    ("unexpected keyword", B, (BITS,), {"cutof": 1}, TypeError),
    ("missing", C, (), {"cutoff": 1}, TypeError),
    # Conversion errors of the first argument.
    ("list for array", P, ([[0, 1]] * 50, 1), {}, TypeError),
    ("int8 array", B, (BITS.astype(np.int8), 1), {}, TypeError),
    ("1-D array", P, (BITS.ravel(), 1), {}, TypeError),
    ("None array", B, (None, 1), {}, TypeError),
    ("str genotypes", S, ("ACGT" * 100, 1), {}, TypeError),
    ("set genotypes", C, ({"AA", "AC"}, 1), {}, TypeError),
    ("non-str item last", S, (NOT_STR_LAST, 1), {}, TypeError),
    ("surrogate item last", C, (SURROGATE_LAST, 1), {}, UnicodeEncodeError),
    ("iteration fails midway", S, (MIDWAY, 1), {}, KeyError),
    # Conversion errors of the cutoff, after the first argument was taken.
    ("packed cutoff too big", P, (BYTES, BIG_CUTOFF), {}, OverflowError),
    ("bitflip cutoff negative", B, (BITS, NEG_CUTOFF), {}, OverflowError),
    ("bitflip bad index", B, (BITS, BAD_INDEX), {}, OverflowError),
    ("strings cutoff float", S, (DNA, FLOAT_CUTOFF), {}, TypeError),
    ("codon cutoff None", C, (PROTEIN, None), {}, TypeError),
    # Kernel errors.
    ("bitflip cutoff 3", B, (BITS, 3), {}, ValueError),
    ("bitflip not biallelic", B, (NOT_BINARY, 1), {}, ValueError),
    ("strings ragged", S, (RAGGED, 1), {}, ValueError),
    ("codon ragged", C, (RAGGED, 1), {}, ValueError),
    ("codon bad letter last", C, (BAD_LETTER, 1), {}, ValueError),
]


def call(function, args, kwargs, expected):
    if expected is None:
        return function(*args, **kwargs)
    try:
        function(*args, **kwargs)
    except expected:
        return None
    raise AssertionError(f"{expected.__name__} not raised")


def shared_singleton(o) -> bool:
    # None, booleans and small ints are referenced all over the interpreter.
    return o is None or isinstance(o, bool) or (type(o) is int and -5 <= o <= 256)


def tracked(args, kwargs):
    """The objects whose reference counts must not move: arguments, functions, owner class."""
    objects = [o for o in (*args, *kwargs.values()) if not shared_singleton(o)]
    objects += [P, B, S, C, owner_class()]
    for arg in [*args, *kwargs.values()]:
        items = getattr(arg, "items", None) if isinstance(arg, LyingLength) else None
        if isinstance(arg, (list, tuple)):
            objects.extend(arg[:3] + arg[-3:])
        elif items is not None:
            objects.extend(items[:3])
    return objects


class TestRepeatedCalls:
    @pytest.mark.parametrize("label, function, args, kwargs, expected", CASES, ids=[c[0] for c in CASES])
    def test_no_growth(self, label, function, args, kwargs, expected):
        objects = tracked(args, kwargs)
        for _ in range(20):  # warm-up: process-wide objects, caches, allocator pools
            call(function, args, kwargs, expected)
        gc.collect()
        counts = [sys.getrefcount(o) for o in objects]
        before = rss()
        for _ in range(ROUNDS):
            call(function, args, kwargs, expected)
        gc.collect()
        grown = rss() - before
        assert [sys.getrefcount(o) for o in objects] == counts, label
        if not UNDER_SANITIZER:
            # A leaked copy of the inputs would be >= 6 KiB a call, 12 MiB in all.
            assert grown < 4 * MIB, (label, grown)

    def test_borrows_end_with_every_call(self):
        # The same array is converted again and again, on success and on every
        # failure after its conversion; a borrow that outlived its call would
        # stay in the registry and, since the array is never borrowed
        # exclusively, show only as growth. Calling with a fresh view of the
        # same memory after all of them must still succeed.
        for _ in range(ROUNDS):
            B(KEY_ARRAY, 1)
            for bad in (BIG_CUTOFF, FLOAT_CUTOFF, 3):
                with pytest.raises((OverflowError, TypeError, ValueError)):
                    B(KEY_ARRAY, bad)
        assert B(KEY_ARRAY[:], 1).shape[1] == 2


class TestResultStorage:
    # An all-pairs result of 2300 rows: 2300 * 2299 edges of 16 bytes, about
    # 80 MiB, far above the allocator's mmap threshold, so its release shows
    # at once in the resident set.
    ROWS = 2300

    def big_result(self):
        return P(np.zeros((self.ROWS, 0), np.uint8), 0)

    def test_dropped_results_are_freed(self):
        size = self.ROWS * (self.ROWS - 1) * 16
        owner = owner_class()
        baseline_refs = sys.getrefcount(owner)
        # Warm-up: each pool thread's malloc arena keeps the first scan lists
        # it held; after a few calls every arena has its share, and from then
        # on a leak of the result would show as growth.
        for _ in range(5):
            self.big_result()
        before = rss()
        for _ in range(15):
            result = self.big_result()
            assert result.shape == (self.ROWS * (self.ROWS - 1), 2)
            del result
        assert sys.getrefcount(owner) == baseline_refs
        if not UNDER_SANITIZER:
            # One result kept would add `size`; the arenas' share of the
            # scan lists still moves by 20-45 MB on a busy machine, when the
            # threads that take most tasks change from call to call.
            assert rss() - before < size

    def test_freed_only_with_the_last_view(self):
        size = self.ROWS * (self.ROWS - 1) * 16
        owner = owner_class()
        baseline_refs = sys.getrefcount(owner)
        base_rss = rss()
        result = self.big_result()
        view = result[5:9, ::-1]
        transposed = result.T
        del result
        # Each view keeps the owner, and so the storage, alive.
        assert sys.getrefcount(owner) == baseline_refs + 1
        assert view.tolist() == [[6, 0], [7, 0], [8, 0], [9, 0]]
        del view
        assert transposed[:, -1].tolist() == [self.ROWS - 1, self.ROWS - 2]
        assert sys.getrefcount(owner) == baseline_refs + 1
        del transposed
        assert sys.getrefcount(owner) == baseline_refs
        if not UNDER_SANITIZER:
            assert rss() - base_rss < size // 2
