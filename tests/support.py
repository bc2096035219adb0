"""Constants and input generators shared by the test modules."""

from __future__ import annotations

import numpy as np

from genograph import _native

PACKED_FUNCS = ("hamming_neighbors_packed", "hamming_bitflip_neighbors")
STRING_FUNCS = ("hamming_neighbors_strings", "codon_neighbors")
ALL_FUNCS = PACKED_FUNCS + STRING_FUNCS
FIRST_PARAM = {
    "hamming_neighbors_packed": "binary_packed",
    "hamming_bitflip_neighbors": "binary_packed",
    "hamming_neighbors_strings": "genotypes",
    "codon_neighbors": "genotypes",
}
# A small valid first argument for each function: three genotypes, chain-linked at cutoff 1
# (0-1 and 1-2 at distance 1, 0-2 at distance 2).
VALID_FIRST = {
    "hamming_neighbors_packed": lambda: np.array([[0, 0], [0, 1], [1, 1]], dtype=np.uint8),
    "hamming_bitflip_neighbors": lambda: np.array([[0, 0], [0, 1], [1, 1]], dtype=np.uint8),
    "hamming_neighbors_strings": lambda: ["aa", "ab", "bb"],
    "codon_neighbors": lambda: ["MKV", "IKV", "IRV"],
}
CHAIN_AT_1 = [[0, 1], [1, 0], [1, 2], [2, 1]]


def func(name: str):
    return getattr(_native, name)


def empty_edges() -> np.ndarray:
    return np.zeros((0, 2), dtype=np.int64)


def clustered_rows(rng, n: int, length: int, alphabet: int = 2, max_mutations: int = 3) -> np.ndarray:
    """n rows of `length` bytes grouped around a few seed rows.

    Rows are seeds with 0..max_mutations positions redrawn, so pairs at small
    distances (and exact duplicates) are common even when `length` is large.
    """
    if n == 0:
        return np.zeros((0, length), dtype=np.uint8)
    seeds = rng.integers(0, alphabet, size=(max(1, n // 8), length), dtype=np.uint8)
    rows = seeds[rng.integers(0, len(seeds), size=n)].copy()
    if length:
        for r in range(n):
            k = int(rng.integers(0, max_mutations + 1))
            pos = rng.choice(length, size=min(k, length), replace=False)
            rows[r, pos] = rng.integers(0, alphabet, size=len(pos), dtype=np.uint8)
    return rows


def many_clustered_rows(rng, n: int, length: int, alphabet: int = 2, distinct: bool = False) -> np.ndarray:
    """clustered_rows() for tens of thousands of rows, drawn without a loop per row.

    Each row is one of n // 8 seeds with up to three positions redrawn; with
    `distinct`, repeated rows are dropped and the rest shuffled, so that rows
    are not in the order of their values.
    """
    seeds = rng.integers(0, alphabet, size=(max(1, n // 8), length), dtype=np.uint8)
    rows = seeds[rng.integers(0, len(seeds), size=n)]
    for _ in range(3):
        redrawn = rng.random(n) < 0.6
        at = rng.integers(0, length, size=n)
        rows[redrawn, at[redrawn]] = rng.integers(0, alphabet, size=int(redrawn.sum()), dtype=np.uint8)
    if distinct:
        rows = np.unique(rows, axis=0)
        rows = rows[rng.permutation(len(rows))]
    return np.ascontiguousarray(rows)


def receptor_like_rows(rng, n: int, letters: int = 20) -> np.ndarray:
    """n rows of 15 letter codes shaped like TRB CDR3s: nearly constant ends around clustered middles.

    Positions 0-3 and 11-14 hold one code each (as CASS...EQYF does) in all
    but one row in ten, which has one of them redrawn; the middle seven are
    drawn around n // 8 seeds with up to three positions redrawn. Blocks of
    even widths then hold most rows in a few groups.
    """
    ends = rng.integers(0, letters, size=8, dtype=np.uint8)
    rows = np.empty((n, 15), dtype=np.uint8)
    rows[:, :4], rows[:, 11:] = ends[:4], ends[4:]
    rows[:, 4:11] = many_clustered_rows(rng, n, 7, alphabet=letters)
    redrawn = np.nonzero(rng.random(n) < 0.1)[0]
    at = rng.choice(np.r_[0:4, 11:15], size=len(redrawn))
    rows[redrawn, at] = rng.integers(0, letters, size=len(redrawn), dtype=np.uint8)
    return rows


def assert_edges_equal(got: np.ndarray, expected, label: str = "") -> None:
    """Exact comparison of an edge array with a reference (dtype, shape and values)."""
    expected = np.asarray(expected, dtype=np.int64).reshape(-1, 2)
    assert type(got) is np.ndarray, label
    assert got.dtype == np.int64, label
    assert got.shape == expected.shape, (label, got.shape, expected.shape)
    np.testing.assert_array_equal(got, expected, err_msg=label)


def layouts_of(m: np.ndarray) -> dict[str, np.ndarray]:
    """The same logical uint8 matrix in many memory layouts.

    Every entry compares equal to `m` element by element; the kernels must not
    be able to tell them apart.
    """
    m = np.ascontiguousarray(m, dtype=np.uint8)
    n, length = m.shape
    out = {"c-order": m.copy()}
    out["fortran"] = np.asfortranarray(m)
    out["transposed"] = np.ascontiguousarray(m.T).T
    out["reversed rows"] = np.ascontiguousarray(m[::-1])[::-1]
    out["reversed columns"] = np.ascontiguousarray(m[:, ::-1])[:, ::-1]
    out["reversed both"] = np.ascontiguousarray(m[::-1, ::-1])[::-1, ::-1]
    wide = np.full((n, length + 3), 0xEE, np.uint8)
    wide[:, 1 : length + 1] = m
    out["column slice"] = wide[:, 1 : length + 1]
    big = np.full((2 * n + 1, 3 * length + 2), 0xEE, np.uint8)
    big[1::2, 2::3][:n, :length] = m
    out["stepped"] = big[1::2, 2::3][:n, :length]
    ro = m.copy()
    ro.flags.writeable = False
    out["read-only"] = ro
    out["transposed fortran"] = np.asfortranarray(m.T).T
    for name, v in out.items():
        assert v.shape == m.shape and np.array_equal(v, m), name
    return out


def thread_battery() -> dict[str, tuple[str, tuple]]:
    """Deterministic calls with many thousands of result pairs, for every function.

    Used to compare results across pool sizes and across concurrent callers; the
    inputs are rebuilt from a fixed seed so another process gets the same ones.
    """
    rng = np.random.default_rng(7)
    rows = clustered_rows(rng, 600, 16, alphabet=2, max_mutations=3)
    bits = clustered_rows(rng, 700, 12, alphabet=2, max_mutations=3)
    dna = ["".join("ACGT"[c] for c in r) for r in clustered_rows(rng, 400, 8, alphabet=4)]
    prot = ["".join("AGSTLIV"[c] for c in r) for r in clustered_rows(rng, 300, 4, alphabet=7)]
    return {
        "packed": ("hamming_neighbors_packed", (rows, 3)),
        "packed-all": ("hamming_neighbors_packed", (np.zeros((400, 0), np.uint8), 0)),
        "bitflip": ("hamming_bitflip_neighbors", (bits, 2)),
        "strings": ("hamming_neighbors_strings", (dna, 2)),
        "codon": ("codon_neighbors", (prot, 3)),
    }


def run_battery() -> dict[str, np.ndarray]:
    return {key: func(name)(*args) for key, (name, args) in thread_battery().items()}


class LyingLength:
    """A sequence of the given items whose __len__ reports `length` instead."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        return self.length

    def __getitem__(self, k):
        return self.items[k]


class RaisingLength(LyingLength):
    """A sequence whose __len__ raises."""

    def __len__(self):
        raise RuntimeError("length unknown")


def start_pool_and_count_threads(before: int) -> int:
    """Starts the worker pool with a call that shares its work; returns the threads gained since `before`.

    Calls of one task run on the calling thread and start no pool thread, so
    the call copies an input of more than 2^18 bytes, which is done by the
    pool at every thread count. The pool's threads start one another while
    the call runs and may still be starting when it returns, so the count
    is read once it has stayed the same for a while.
    """
    import os
    import time

    rows = np.zeros((300, 1000), np.uint8)
    rows[:, -1] = np.arange(300) % 256  # distinct rows: an empty answer
    rows[:, -2] = np.arange(300) // 256
    assert len(_native.hamming_neighbors_packed(rows, 0)) == 0
    count, since, deadline = -1, 0.0, time.monotonic() + 10
    while time.monotonic() < deadline:
        now = len(os.listdir("/proc/self/task"))
        if now != count:
            count, since = now, time.monotonic()
        elif time.monotonic() - since > 0.3:
            break
        time.sleep(0.01)
    return count - before


_AMINO_LETTERS = np.frombuffer(b"ACDEFGHIKLMNPQRSTVWY", dtype=np.uint8)


def receptor_strings(seed: int, n: int) -> tuple[list[str], np.ndarray]:
    """CDR3-like amino-acid strings of lengths 6 to 8 around a few seeds, and a V gene for each.

    A row is a seed with up to two letters redrawn, mostly of its seed's
    length and gene, so that every (length, gene) has neighbour pairs and some
    pairs of near rows differ in length or gene.
    """
    rng = np.random.default_rng(seed)
    seeds = rng.integers(0, 20, size=(n // 12, 8))
    seed_lengths, seed_genes = rng.integers(6, 9, size=len(seeds)), rng.integers(0, 3, size=len(seeds))
    which = rng.integers(0, len(seeds), size=n)
    other = rng.random(n) < 0.2
    lengths = np.where(other, rng.integers(6, 9, size=n), seed_lengths[which])
    genes = np.where(rng.random(n) < 0.2, rng.integers(0, 3, size=n), seed_genes[which])
    rows = seeds[which]
    for r in range(n):
        rows[r, rng.integers(0, 8, size=rng.integers(0, 3))] = rng.integers(0, 20)
    strings = [_AMINO_LETTERS[row[:size]].tobytes().decode() for row, size in zip(rows, lengths)]
    return strings, np.array(["TRBV1", "TRBV2", "TRBV3"], dtype=object)[genes]


# Options of genograph.neighbors beyond the native search's own: lengths folded into the
# labels, and labels on both sides in query mode.
LABEL_CASES = {
    "lengths": (False, {"lengths": "group"}),
    "lengths and genes": (False, {"lengths": "group", "groups": True}),
    "query, lengths": (True, {"lengths": "group"}),
    "query, genes": (True, {"groups": True}),
    "query, lengths and genes, codon": (True, {"lengths": "group", "groups": True, "metric": "codon"}),
}


def label_case(case: str) -> tuple[list[str], dict]:
    """The data and the options of LABEL_CASES[case] (with genes, query mode, one length)."""
    query_mode, options = LABEL_CASES[case]
    options = dict(options)
    data, genes = receptor_strings(21, 300)
    if options.get("lengths") != "group":  # one length: cut every string to 6
        data = [text[:6] for text in data]
    if options.pop("groups", False):
        options["groups"] = genes[:200] if query_mode else genes
        if query_mode:
            options["reference_groups"] = genes[200:]
    if query_mode:
        data, options["reference"] = data[:200], data[200:]
    return data, options
