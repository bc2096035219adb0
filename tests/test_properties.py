"""Property tests: random inputs of every accepted and refused form, against a brute-force oracle.

Each property draws a first argument (a matrix in some memory layout, dtype
or wrapper, or a genotype sequence in some container) and a cutoff (at the
edges 0, 1, 2, L - 1, L, L + 1, 2**63, 2**64 - 1 and beyond, as int, bool,
NumPy scalar, int subclass or __index__ object), works out in plain Python
and NumPy what the call must give, and checks the module gives exactly
that: the same edge array, or the same exception type, text and note.

The number of examples comes from GENOGRAPH_HYPOTHESIS_PROFILE: "ci" (the
default, a few hundred per property) or "soak" (many thousands, for runs
by hand).
"""

from __future__ import annotations

import operator
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from genograph import _native
from support import LyingLength, RaisingLength

PROFILES = {
    "ci": settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.too_slow]),
    "soak": settings(max_examples=20000, deadline=None, suppress_health_check=list(HealthCheck)),
}
if os.environ.get("GENOGRAPH_UNDER_SANITIZER"):
    PROFILES["ci"] = settings(PROFILES["ci"], max_examples=60)
PROFILE = PROFILES[os.environ.get("GENOGRAPH_HYPOTHESIS_PROFILE", "ci")]

U64_MAX = 2**64 - 1

# ---------------------------------------------------------------------------
# Oracle: what a call must give, worked out without the module
# ---------------------------------------------------------------------------


class Refused(Exception):
    """The call must raise `kind` with exactly `text`, and the note when given."""

    def __init__(self, kind, text, note=None):
        super().__init__(kind, text, note)
        self.kind, self.text, self.note = kind, text, note


def note_for(name):
    return f"while processing '{name}'"


def directed_edges(mask: np.ndarray) -> np.ndarray:
    """Sorted (i, j) for every True entry of a symmetric mask, diagonal excluded."""
    mask = mask.copy()
    np.fill_diagonal(mask, False)
    i, j = np.nonzero(mask)
    return np.stack([i, j], axis=1).astype(np.int64).reshape(-1, 2)


def distances(rows: np.ndarray) -> np.ndarray:
    """N x N Hamming distances between the rows of a C-ordered byte matrix."""
    return (rows[:, None, :] != rows[None, :, :]).sum(axis=2, dtype=np.int64)


def within(d: np.ndarray, cutoff: int) -> np.ndarray:
    # No distance here exceeds a few hundred: larger cutoffs all act alike.
    return d <= min(cutoff, 2**62)


def packed_oracle(m: np.ndarray, cutoff: int) -> np.ndarray:
    return directed_edges(within(distances(m), cutoff))


def bitflip_oracle(m: np.ndarray, cutoff: int) -> np.ndarray:
    if cutoff == 0:
        return directed_edges(np.zeros((len(m), len(m)), bool))
    if cutoff > 2:
        raise Refused(ValueError, "hamming_bitflip_neighbors supports cutoff in {1, 2}; dispatch elsewhere for larger.")
    if (m > 1).any():
        raise Refused(ValueError, "hamming_bitflip_neighbors requires biallelic data (0/1 entries).")
    d = distances(m)
    n = len(m)
    # Row j can be the later member of a pair only if no row after it is equal.
    last = np.array([not (d[j, j + 1 :] == 0).any() for j in range(n)], bool)
    i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    upper = (i < j) & (d >= 1) & (d <= cutoff) & last[None, :]
    return directed_edges(upper | upper.T)


# The standard genetic code, codons in TCAG order (first base slowest).
GENETIC_CODE = "FFLLSSSSYY**CC*WLLLLPPPPHHQQRRRRIIIMTTTTNNKKSSRRVVVVAAAADDEEGGGG"
LETTERS = sorted(set(GENETIC_CODE))


def letter_distances() -> np.ndarray:
    """256 x 256: least base changes between codons of two letters, -1 for non-letters."""
    codons = [a + b + c for a in "TCAG" for b in "TCAG" for c in "TCAG"]
    table = np.full((256, 256), -1, np.int64)
    for x, cx in zip(GENETIC_CODE, codons):
        for y, cy in zip(GENETIC_CODE, codons):
            d = sum(p != q for p, q in zip(cx, cy))
            a, b = ord(x), ord(y)
            table[a, b] = d if table[a, b] < 0 else min(table[a, b], d)
    return table


CODON_TABLE = letter_distances()


def byte_literal(b: int) -> str:
    escapes = {0: "\\0", 9: "\\t", 10: "\\n", 13: "\\r", 39: "\\'", 92: "\\\\"}
    if b in escapes:
        return f"'{escapes[b]}'"
    if b < 0x20 or 0x7F <= b <= 0x9F or b in (0xA0, 0xAD):
        return f"'\\u{{{b:x}}}'"
    return f"'{chr(b)}'"


def length_check(rows: list[bytes]) -> None:
    for i, r in enumerate(rows):
        if len(r) != len(rows[0]):
            raise Refused(ValueError, f"genotype at index {i} has length {len(r)}, expected {len(rows[0])}")


def byte_matrix(rows: list[bytes]) -> np.ndarray:
    length = len(rows[0]) if rows else 0
    return np.frombuffer(b"".join(rows), np.uint8).reshape(len(rows), length)


def strings_oracle(rows: list[bytes], cutoff: int) -> np.ndarray:
    length_check(rows)
    return packed_oracle(byte_matrix(rows), cutoff)


def codon_oracle(rows: list[bytes], cutoff: int) -> np.ndarray:
    length_check(rows)
    m = byte_matrix(rows)
    flat = m.ravel()
    bad = np.nonzero(CODON_TABLE[flat, flat] < 0)[0]
    if len(bad):
        k = int(bad[0])
        raise Refused(ValueError, f"unrecognized amino-acid byte {byte_literal(int(flat[k]))} at flat index {k}")
    summed = CODON_TABLE[m[:, None, :], m[None, :, :]].sum(axis=2)
    return directed_edges(within(summed, cutoff))


def type_mismatch(obj, cls: str, note: str) -> Refused:
    if obj is None:
        return Refused(TypeError, f"'None' is not an instance of '{cls}'", note)
    return Refused(TypeError, f"'{type(obj).__qualname__}' object is not an instance of '{cls}'", note)


def expected_array(obj) -> np.ndarray:
    """The logical matrix the packed functions must read, or Refused."""
    accepted = isinstance(obj, np.ndarray) and obj.ndim == 2 and obj.dtype == np.dtype(np.uint8)
    if not accepted:
        raise type_mismatch(obj, "ndarray", note_for("binary_packed"))
    return np.array(obj, dtype=np.uint8, order="C")


def expected_genotypes(obj) -> list[bytes]:
    """The UTF-8 encodings the string functions must read, or Refused."""
    note = note_for("genotypes")
    if isinstance(obj, str):
        raise Refused(TypeError, "genotypes must be a sequence of str, not a single str", note)
    if not hasattr(type(obj), "__getitem__") or isinstance(obj, dict):
        raise type_mismatch(obj, "Sequence", note)
    rows = []
    try:
        for item in obj:
            if not isinstance(item, str):
                raise type_mismatch(item, "str", note)
            rows.append(item.encode("utf-8"))
    except Refused:
        raise
    except Exception as e:  # raised by the object itself or by the encoding
        raise Refused(type(e), str(e), note) from None
    return rows


def expected_cutoff(obj) -> int:
    note = note_for("cutoff")
    try:
        value = operator.index(obj)
    except Exception as e:
        raise Refused(type(e), str(e), note) from None
    if value < 0:
        raise Refused(OverflowError, "can't convert negative int to unsigned", note)
    if value > U64_MAX:
        raise Refused(OverflowError, "int too big to convert", note)
    return value


ORACLES = {
    "hamming_neighbors_packed": (expected_array, packed_oracle),
    "hamming_bitflip_neighbors": (expected_array, bitflip_oracle),
    "hamming_neighbors_strings": (expected_genotypes, strings_oracle),
    "codon_neighbors": (expected_genotypes, codon_oracle),
}


def expected_outcome(name, first, cutoff):
    convert, kernel = ORACLES[name]
    try:
        data = convert(first)
        value = expected_cutoff(cutoff)
        return kernel(data, value)
    except Refused as refusal:
        return refusal


def check_call(name, first, cutoff):
    expected = expected_outcome(name, first, cutoff)
    f = getattr(_native, name)
    if isinstance(expected, Refused):
        with pytest.raises(BaseException) as info:
            f(first, cutoff)
        e = info.value
        assert type(e) is expected.kind, (type(e), e, expected.text)
        assert str(e) == expected.text
        assert getattr(e, "__notes__", None) == ([expected.note] if expected.note else None)
        return
    got = f(first, cutoff)
    assert type(got) is np.ndarray and got.dtype == np.int64 and got.ndim == 2
    assert got.flags.c_contiguous and got.flags.writeable and not got.flags.owndata
    np.testing.assert_array_equal(got, expected)
    assert got.shape == expected.shape


# ---------------------------------------------------------------------------
# Strategies
# ---------------------------------------------------------------------------


class ArraySubclass(np.ndarray):
    pass


class IntSub(int):
    pass


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class BadIndex:
    def __index__(self):
        raise LookupError("no index here")


@st.composite
def logical_matrices(draw, max_value=255):
    n = draw(st.integers(0, 24))
    length = draw(st.integers(0, 24))
    top = draw(st.sampled_from(sorted({v for v in (1, 2, 3, max_value) if v <= max_value})))
    kind = draw(st.sampled_from(["random", "clustered", "row broadcast", "column broadcast"]))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    if kind == "random":
        m = rng.integers(0, top + 1, size=(n, length), dtype=np.uint8)
    elif kind == "clustered":
        # Few seed rows, few changes: small distances and duplicates are common.
        seeds = rng.integers(0, top + 1, size=(max(1, n // 4), length), dtype=np.uint8)
        m = seeds[rng.integers(0, len(seeds), size=n)].copy()
        if length:
            for r in range(n):
                for _ in range(int(rng.integers(0, 3))):
                    m[r, rng.integers(0, length)] = rng.integers(0, top + 1)
    elif kind == "row broadcast":  # every row the same
        m = np.broadcast_to(rng.integers(0, top + 1, size=(1, length), dtype=np.uint8), (n, length)).copy()
    else:  # every row one value throughout
        m = np.broadcast_to(rng.integers(0, top + 1, size=(n, 1), dtype=np.uint8), (n, length)).copy()
    return m


def relaid(m: np.ndarray, draw) -> np.ndarray:
    """The same logical uint8 values in another memory layout."""
    n, length = m.shape
    layout = draw(st.sampled_from(["c", "fortran", "transposed", "strided", "zero row stride", "zero column stride"]))
    if layout == "c":
        a = m.copy()
    elif layout == "fortran":
        a = np.asfortranarray(m)
    elif layout == "transposed":
        a = np.ascontiguousarray(m.T).T
    elif layout == "strided":
        # Any steps, odd ones included, in either direction.
        rs, cs = draw(st.sampled_from([1, 2, 3, 5])), draw(st.sampled_from([1, 2, 3, 7]))
        fr, fc = draw(st.sampled_from([1, -1])), draw(st.sampled_from([1, -1]))
        big = np.full((n * rs + 3, length * cs + 3), 0xEE, np.uint8)
        view = big[1 : 1 + n * rs : rs, 2 : 2 + length * cs : cs]
        view[...] = m[::fr, ::fc]
        a = view[::fr, ::fc]
    elif layout == "zero row stride" and n > 0 and (m == m[:1]).all():
        a = np.broadcast_to(m[:1], m.shape)
    elif layout == "zero column stride" and length > 0 and (m == m[:, :1]).all():
        a = np.broadcast_to(m[:, :1], m.shape)
    else:
        a = m.copy()
    if draw(st.booleans()):
        a = a.view()
        a.flags.writeable = False
    if draw(st.integers(0, 5)) == 0:
        a = a.view(ArraySubclass)
    return a


EQUIVALENT_DTYPES = [np.dtype("u1"), np.dtype("B"), np.dtype(">u1"), np.dtype("<u1"), np.dtype("=u1"),
                     np.dtype(np.ubyte), np.dtype(np.uint8, metadata={"origin": "test"})]
OTHER_ONE_BYTE_DTYPES = [np.dtype("i1"), np.dtype("?"), np.dtype("S1"), np.dtype("V1"), np.dtype([("a", "u1")])]


@st.composite
def packed_arguments(draw, max_value=255):
    m = draw(logical_matrices(max_value))
    a = relaid(m, draw)
    form = draw(st.sampled_from(["as is"] * 6 + ["equivalent dtype", "other dtype", "wider dtype", "1-D", "3-D",
                                                   "list", "None", "bytes"]))
    if form == "equivalent dtype":
        a = a.view(draw(st.sampled_from(EQUIVALENT_DTYPES)))
    elif form == "other dtype":
        a = a.view(draw(st.sampled_from(OTHER_ONE_BYTE_DTYPES)))
    elif form == "wider dtype":
        a = a.astype(draw(st.sampled_from([np.uint16, np.int64, np.float32])))
    elif form == "1-D":
        a = a.reshape(-1)
    elif form == "3-D":
        a = a[None]
    elif form == "list":
        a = m.tolist()
    elif form == "None":
        a = None
    elif form == "bytes":
        a = m.tobytes()
    return a, m.shape[1]


def cutoffs(length):
    edges = [0, 1, 2, max(length - 1, 0), length, length + 1, 3 * length, 3 * length + 1, 2**63, U64_MAX]
    value = st.one_of(st.sampled_from(edges), st.integers(0, 3 * length + 2))
    bad = st.sampled_from([-1, -(2**63), 2**64, 2**70])
    plain = st.one_of(value, value, value, bad)
    return st.one_of(
        plain,
        plain.map(IntSub),
        plain.map(Index),
        st.one_of(st.integers(0, 3 * length + 2), st.just(2**63 - 1)).map(np.int64),
        value.map(np.uint64),
        st.booleans(),
        st.sampled_from([1.0, None, "2", BadIndex(), 2 + 0j]),
    )


class StrSub(str):
    pass


class FailsMidway(LyingLength):
    """Iteration raises once it reaches item `self.length`."""

    def __getitem__(self, k):
        if k >= self.length:
            raise ConnectionError(f"lost at item {k}")
        return self.items[k]


def containers(rows: list[str], draw):
    kind = draw(st.sampled_from(["list", "tuple", "numpy", "str items", "lying length", "raising length",
                                 "fails midway", "non-str item", "surrogate item", "single str", "set", "bytes",
                                 "generator", "dict"]))
    if kind == "list":
        return rows
    if kind == "tuple":
        return tuple(rows)
    if kind == "numpy":
        return np.array(rows, dtype=str) if rows else np.array([], dtype=str)
    if kind == "str items":
        return [StrSub(r) for r in rows]
    if kind == "lying length":
        return LyingLength(rows, draw(st.sampled_from([0, 1, 10**9, len(rows) + 3])))
    if kind == "raising length":
        return RaisingLength(rows, 0)
    if kind == "fails midway":
        return FailsMidway(rows, draw(st.integers(0, len(rows))))
    if kind == "non-str item":
        at = draw(st.integers(0, len(rows)))
        return rows[:at] + [draw(st.sampled_from([7, b"AC", None, 2.5]))] + rows[at:]
    if kind == "surrogate item":
        at = draw(st.integers(0, len(rows)))
        return rows[:at] + ["A\udc80"] + rows[at:]
    if kind == "single str":
        return "".join(rows)
    if kind == "set":
        return set(rows)
    if kind == "bytes":
        return "".join(rows).encode()
    if kind == "generator":
        return (r for r in rows)
    return dict.fromkeys(rows)


def genotype_rows(alphabet):
    """Lists of equal-length strings, with now and then one of another length or character."""

    @st.composite
    def build(draw):
        n = draw(st.integers(0, 20))
        length = draw(st.integers(0, 12))
        pool = draw(st.lists(st.text(alphabet, min_size=length, max_size=length), min_size=1, max_size=4))
        rows = [draw(st.sampled_from(pool)) for _ in range(n)]
        for _ in range(draw(st.integers(0, 2))):
            # Point changes keep distances small.
            if rows and length:
                r, p = draw(st.integers(0, n - 1)), draw(st.integers(0, length - 1))
                rows[r] = rows[r][:p] + draw(st.sampled_from(alphabet)) + rows[r][p + 1 :]
        spoil = draw(st.sampled_from(["none"] * 5 + ["length", "character"]))
        if rows and spoil == "length":
            r = draw(st.integers(0, n - 1))
            rows[r] = rows[r] + draw(st.text(alphabet, min_size=1, max_size=2)) if draw(st.booleans()) else rows[r][:-1]
        elif rows and spoil == "character" and length:
            r, p = draw(st.integers(0, n - 1)), draw(st.integers(0, length - 1))
            odd = draw(st.sampled_from(["a", "x", "É", "\t", "'", "\\", "\x00", "\x1b", "\xa0", "-", "Z", "é", "☃"]))
            rows[r] = rows[r][:p] + odd + rows[r][p + 1 :]
        return rows, length

    return build()


# ---------------------------------------------------------------------------
# Properties
# ---------------------------------------------------------------------------


class TestPackedKernels:
    @PROFILE
    @given(data=st.data())
    def test_packed_matches_oracle(self, data):
        first, length = data.draw(packed_arguments())
        check_call("hamming_neighbors_packed", first, data.draw(cutoffs(length)))

    @PROFILE
    @given(data=st.data())
    def test_bitflip_matches_oracle(self, data):
        # Mostly 0/1 matrices, so that the search itself runs; some with other values.
        first, length = data.draw(packed_arguments(max_value=data.draw(st.sampled_from([1, 1, 1, 1, 2, 255]))))
        check_call("hamming_bitflip_neighbors", first, data.draw(cutoffs(length)))

    @PROFILE
    @given(data=st.data())
    def test_bitflip_equals_packed_on_distinct_rows(self, data):
        m = data.draw(logical_matrices(max_value=1))
        # Distinct rows (with no columns, all rows are equal: keep one).
        m = m[:1] if m.shape[1] == 0 else (np.unique(m, axis=0) if len(m) else m)
        cutoff = data.draw(st.sampled_from([1, 2]))
        a = relaid(m, data.draw)
        np.testing.assert_array_equal(
            _native.hamming_bitflip_neighbors(a, cutoff), _native.hamming_neighbors_packed(a, cutoff)
        )


class TestStringKernels:
    @PROFILE
    @given(data=st.data())
    def test_strings_match_oracle(self, data):
        rows, length = data.draw(genotype_rows("ab\x00é"))
        first = containers(rows, data.draw)
        check_call("hamming_neighbors_strings", first, data.draw(cutoffs(length)))

    @PROFILE
    @given(data=st.data())
    def test_codon_matches_oracle(self, data):
        rows, length = data.draw(genotype_rows("".join(LETTERS)))
        first = containers(rows, data.draw)
        check_call("codon_neighbors", first, data.draw(cutoffs(length)))

    @PROFILE
    @given(data=st.data())
    def test_strings_equal_packed_on_their_encodings(self, data):
        rows, _ = data.draw(genotype_rows("ACGTé"))
        encoded = [r.encode() for r in rows]
        cutoff = data.draw(st.integers(0, 6))
        if len({len(r) for r in encoded}) > 1:
            return  # only equal lengths have a matrix
        m = byte_matrix(encoded)
        np.testing.assert_array_equal(
            _native.hamming_neighbors_strings(rows, cutoff), _native.hamming_neighbors_packed(m, cutoff)
        )


class TestOracleSelfChecks:
    """The oracle's own tables, checked on facts that do not come from it."""

    def test_codon_table_facts(self):
        t = CODON_TABLE
        assert t[ord("W"), ord("D")] == 3 and t[ord("F"), ord("L")] == 1 and t[ord("A"), ord("C")] == 2
        assert t[ord("W"), ord("*")] == 1 and t[ord("a"), ord("a")] < 0
        pairs = [(a, b) for i, a in enumerate(LETTERS) for b in LETTERS[i + 1 :]]
        counts = np.bincount([t[ord(a), ord(b)] for a, b in pairs], minlength=4)
        assert counts.tolist() == [0, 85, 111, 14]

    @pytest.mark.parametrize(
        "byte, text",
        [(0, "'\\0'"), (9, "'\\t'"), (39, "'\\''"), (92, "'\\\\'"), (27, "'\\u{1b}'"), (0xA0, "'\\u{a0}'"),
         (0xAD, "'\\u{ad}'"), (195, "'Ã'"), (ord("x"), "'x'"), (ord('"'), "'\"'")],
    )
    def test_byte_literal(self, byte, text):
        assert byte_literal(byte) == text
