"""genograph._search: neighbour pairs with distances, counts and components of tiles of rows."""

from __future__ import annotations

import inspect
import re
import sys

import numpy as np
import pytest

from genograph import _native, _search
from oracle import AMINO_LETTERS, CODON_LOOKUP, component_labels, hamming_matrix, hamming_matrix_by_values, tile_pairs
from support import clustered_rows, receptor_like_rows

LETTER_BYTES = np.frombuffer(AMINO_LETTERS.encode("ascii"), dtype=np.uint8)

# name: (alphabet size, metric); codon rows are written in amino-acid letters.
KINDS = {
    "binary": (2, "hamming"),
    "dna": (4, "hamming"),
    "bytes": (200, "hamming"),
    "protein": (len(AMINO_LETTERS), "codon"),
}


def make_rows(rng, kind: str, n: int, length: int, max_mutations: int = 3) -> list[bytes]:
    alphabet, metric = KINDS[kind]
    codes = clustered_rows(rng, n, length, alphabet=alphabet, max_mutations=max_mutations)
    if metric == "codon":
        codes = LETTER_BYTES[codes]
    return [row.tobytes() for row in codes]


def pack(rows: list[bytes]) -> tuple[np.ndarray, np.ndarray]:
    lengths = np.array([len(r) for r in rows], dtype=np.int64)
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    data = np.frombuffer(b"".join(rows), dtype=np.uint8).copy()
    return data, offsets


def check_pairs(got, expected, with_distances: bool) -> None:
    pairs, distances = got
    want_pairs, want_distances = expected
    assert type(pairs) is np.ndarray and pairs.dtype == np.int64 and pairs.flags.c_contiguous
    assert pairs.shape == want_pairs.shape
    np.testing.assert_array_equal(pairs, want_pairs)
    if with_distances:
        assert distances.shape == (len(want_pairs),)
        np.testing.assert_array_equal(distances.astype(np.int64), want_distances)
    else:
        assert distances is None


# kind, n, length, cutoff: small and empty inputs, cutoff 0, cutoff >= L, and
# clusters large enough for the block index (groups of 48 rows and more).
SELF_CASES = [
    ("binary", 0, 8, 1),
    ("binary", 1, 8, 1),
    ("binary", 5, 0, 0),
    ("binary", 30, 10, 0),
    ("binary", 40, 10, 12),
    ("binary", 300, 24, 2),
    ("binary", 250, 64, 3),
    ("dna", 200, 30, 1),
    ("dna", 300, 40, 4),
    ("bytes", 200, 20, 2),
    ("bytes", 60, 5, 5),
    ("protein", 1, 6, 2),
    ("protein", 200, 20, 3),
    ("protein", 300, 30, 0),
    ("protein", 50, 4, 20),
]


class TestNeighborsSelf:
    @pytest.mark.parametrize("kind,n,length,cutoff", SELF_CASES)
    @pytest.mark.parametrize("directed", [True, False])
    def test_matches_oracle(self, rng, kind, n, length, cutoff, directed):
        rows = make_rows(rng, kind, n, length)
        metric = KINDS[kind][1]
        data, offsets = pack(rows)
        expected = tile_pairs(rows, cutoff, metric=metric, directed=directed)
        for distances in (False, True):
            got = _search.neighbors(data, offsets, cutoff, metric=metric, distances=distances, directed=directed)
            check_pairs(got, expected, distances)

    @pytest.mark.parametrize("kind", ["binary", "dna", "protein"])
    def test_spread_rows_compared_row_against_row(self, rng, kind):
        # Uniform rows at a large cutoff: blocks are not selective.
        alphabet, metric = KINDS[kind]
        codes = rng.integers(0, alphabet, size=(150, 12), dtype=np.uint8)
        if metric == "codon":
            codes = LETTER_BYTES[codes]
        rows = [r.tobytes() for r in codes]
        data, offsets = pack(rows)
        check_pairs(_search.neighbors(data, offsets, 6, metric=metric, distances=True),
                    tile_pairs(rows, 6, metric=metric), True)

    @pytest.mark.parametrize("cutoff", [1, 2])
    @pytest.mark.parametrize("length", [3, 40, 64])
    def test_zero_one_rows_every_way(self, rng, cutoff, length):
        # Directed pairs of 0/1 rows of one word at cutoff 1 or 2 may take the
        # block search of the bit-flip kernel; one group label forces the
        # tile search. Repeated rows included.
        rows = make_rows(rng, "binary", 3000, length, max_mutations=2)
        data, offsets = pack(rows)
        fast = _search.neighbors(data, offsets, cutoff, distances=True)
        tiled = _search.neighbors(data, offsets, cutoff, distances=True, groups=np.zeros(len(rows), np.int64))
        np.testing.assert_array_equal(fast[0], tiled[0])
        np.testing.assert_array_equal(fast[1], tiled[1])
        assert fast[1].dtype == np.uint8
        matrix = np.frombuffer(data, np.uint8).reshape(len(rows), length)
        np.testing.assert_array_equal(fast[0], _native.hamming_neighbors_packed(matrix, cutoff))
        np.testing.assert_array_equal(fast[1], (matrix[fast[0][:, 0]] != matrix[fast[0][:, 1]]).sum(1))

    @pytest.mark.parametrize("cutoff", [1, 3])
    def test_protein_rows_by_blocks_and_by_tiles(self, rng, cutoff):
        # Enough rows for the block search of the letters to run on the pool;
        # one group label forces the tile search, which finds the pairs its
        # own way. Repeated rows included.
        rows = make_rows(rng, "protein", 5000, 15, max_mutations=2)
        data, offsets = pack(rows)
        for directed in (True, False):
            fast = _search.neighbors(data, offsets, cutoff, metric="codon", distances=True, directed=directed)
            tiled = _search.neighbors(data, offsets, cutoff, metric="codon", distances=True, directed=directed,
                                      groups=np.zeros(len(rows), np.int64))
            np.testing.assert_array_equal(fast[0], tiled[0])
            np.testing.assert_array_equal(fast[1], tiled[1])
        matrix = np.frombuffer(data, np.uint8).reshape(len(rows), 15).astype(np.intp)
        pairs, distances = fast
        np.testing.assert_array_equal(distances, CODON_LOOKUP[matrix[pairs[:, 0]], matrix[pairs[:, 1]]].sum(1))
        # genograph._native's search takes the same blocks.
        tiled_directed, _ = _search.neighbors(data, offsets, cutoff, metric="codon",
                                              groups=np.zeros(len(rows), np.int64))
        np.testing.assert_array_equal(_native.codon_neighbors([r.decode() for r in rows], cutoff), tiled_directed)
        assert len(tiled_directed) > len(rows)  # most rows have neighbours

    def test_repeated_rows_pair_at_cutoff_zero(self):
        data, offsets = pack([b"\x01\x02", b"\x01\x02", b"\x01\x03", b"\x01\x02"])
        pairs, distances = _search.neighbors(data, offsets, 0, distances=True)
        assert pairs.tolist() == [[0, 1], [0, 3], [1, 0], [1, 3], [3, 0], [3, 1]]
        assert distances.tolist() == [0] * 6

    def test_offsets_need_not_start_at_zero(self, rng):
        rows = make_rows(rng, "dna", 80, 9)
        data, offsets = pack(rows)
        shifted = np.concatenate([np.full(5, 7, dtype=np.uint8), data, np.full(3, 9, dtype=np.uint8)])
        got = _search.neighbors(shifted, offsets + 5, 2, distances=True)
        check_pairs(got, tile_pairs(rows, 2), True)


class TestDistanceDtype:
    @pytest.mark.parametrize("cutoff,dtype", [(0, np.uint8), (255, np.uint8), (256, np.uint16),
                                              (65535, np.uint16), (65536, np.uint32), (2**64 - 1, np.uint32)])
    def test_smallest_dtype_holding_the_cutoff(self, rng, cutoff, dtype):
        rows = make_rows(rng, "dna", 20, 6)
        data, offsets = pack(rows)
        pairs, distances = _search.neighbors(data, offsets, cutoff, distances=True)
        assert distances.dtype == dtype
        expected = tile_pairs(rows, cutoff)
        np.testing.assert_array_equal(pairs, expected[0])
        np.testing.assert_array_equal(distances.astype(np.int64), expected[1])

    def test_long_rows_distances_above_255(self, rng):
        a = rng.integers(0, 4, size=(6, 600), dtype=np.uint8)
        rows = [r.tobytes() for r in a]
        data, offsets = pack(rows)
        got = _search.neighbors(data, offsets, 1000, distances=True)
        check_pairs(got, tile_pairs(rows, 1000), True)
        assert got[1].max() > 255


def grouped_rows(rng, kind: str, lengths: list[int], per_group: int):
    rows, labels = [], []
    for label, length in enumerate(lengths):
        rows += make_rows(rng, kind, per_group, length)
        labels += [label] * per_group
    order = rng.permutation(len(rows))
    return [rows[k] for k in order], np.array(labels, dtype=np.int64)[order]


class TestGroups:
    @pytest.mark.parametrize("kind,cutoff", [("binary", 1), ("dna", 2), ("protein", 3), ("bytes", 0)])
    @pytest.mark.parametrize("directed", [True, False])
    def test_groups_of_different_lengths(self, rng, kind, cutoff, directed):
        rows, labels = grouped_rows(rng, kind, [8, 12, 8, 20], 70)
        metric = KINDS[kind][1]
        data, offsets = pack(rows)
        expected = tile_pairs(rows, cutoff, metric=metric, groups=labels, directed=directed)
        got = _search.neighbors(data, offsets, cutoff, metric=metric, groups=labels, directed=directed,
                                distances=True)
        check_pairs(got, expected, True)

    def test_lengths_as_groups(self, rng):
        rows = make_rows(rng, "dna", 60, 7) + make_rows(rng, "dna", 60, 9)
        rows = [rows[k] for k in rng.permutation(len(rows))]
        data, offsets = pack(rows)
        lengths = np.diff(offsets)
        check_pairs(_search.neighbors(data, offsets, 2, groups=lengths), tile_pairs(rows, 2, groups=lengths), False)

    def test_equal_rows_of_other_groups_are_not_paired(self):
        data, offsets = pack([b"ab", b"ab", b"ab"])
        pairs, _ = _search.neighbors(data, offsets, 0, groups=np.array([5, -3, 5], dtype=np.int64))
        assert pairs.tolist() == [[0, 2], [2, 0]]

    def test_query_mode_groups(self, rng):
        rows, labels = grouped_rows(rng, "protein", [10, 6], 60)
        query, query_labels = rows[:50], labels[:50].copy()
        query_labels[:5] = 99  # no reference row has this label
        reference, reference_labels = rows[50:], labels[50:]
        got = _search.neighbors(*pack(query), 2, metric="codon", reference=pack(reference), groups=query_labels,
                                reference_groups=reference_labels, distances=True)
        expected = tile_pairs(query, 2, metric="codon", reference=reference, groups=query_labels,
                              reference_groups=reference_labels)
        check_pairs(got, expected, True)

    @pytest.mark.parametrize("metric, cutoff", [("hamming", 2), ("hamming", 3), ("codon", 2)])
    def test_receptor_like_rows(self, rng, metric, cutoff):
        # Conserved ends in a group past 4,096 rows: its blocks are cut where
        # a sample of its rows says their groups hold the fewest pairs, and
        # query rows are looked up by the same blocks.
        rows = [row.tobytes() for row in LETTER_BYTES[receptor_like_rows(rng, 5000, letters=len(AMINO_LETTERS))]]
        rows += make_rows(rng, "protein", 200, 12)
        labels = np.array([0] * 5000 + [1] * 200, dtype=np.int64)
        expected = tile_pairs(rows, cutoff, metric=metric, groups=labels)
        assert len(expected[0]) > 0
        got = _search.neighbors(*pack(rows), cutoff, metric=metric, groups=labels, distances=True)
        check_pairs(got, expected, True)
        query, reference = rows[:300], rows[300:5000]
        expected = tile_pairs(query, cutoff, metric=metric, reference=reference)
        got = _search.neighbors(*pack(query), cutoff, metric=metric, reference=pack(reference), distances=True)
        check_pairs(got, expected, True)



def uniform_rows(rng, n: int, length: int, letters: int) -> list[bytes]:
    return [row.tobytes() for row in LETTER_BYTES[rng.integers(0, letters, size=(n, length))]]


class TestGroupsByBlockSearch:
    """Self mode over several labels: each label's rows by their own block search, then placed together."""

    # Per label: rows the block search takes (clustered), a small label it
    # declines (uniform rows, compared pair by pair), a label shorter than
    # the cutoff (every pair within), two large labels of one length that it
    # declines (searched whole, or by one tile search of both when distances,
    # counts or components are asked, which must not pair them) and lone rows.
    @staticmethod
    def labelled_rows(rng, metric: str, cutoff: int):
        kind = "protein" if metric == "codon" else "bytes"
        parts = [
            make_rows(rng, kind, 900, 14),
            uniform_rows(rng, 300, 5, 4),
            uniform_rows(rng, 40, 2, 3),
            uniform_rows(rng, 700, 4 + cutoff, 3),
            uniform_rows(rng, 600, 4 + cutoff, 3),
            make_rows(rng, kind, 1, 9),
        ]
        rows = [row for part in parts for row in part]
        labels = np.concatenate([np.full(len(part), label) for label, part in enumerate(parts)])
        order = rng.permutation(len(rows))
        return [rows[k] for k in order], labels[order]

    @pytest.mark.parametrize("metric, cutoff", [("hamming", 2), ("hamming", 3), ("codon", 2)])
    @pytest.mark.parametrize("directed", [True, False])
    @pytest.mark.parametrize("distances", [False, True])
    @pytest.mark.parametrize("codes", ["dense", "sparse"])
    def test_matches_oracle(self, rng, metric, cutoff, directed, distances, codes):
        rows, labels = self.labelled_rows(rng, metric, cutoff)
        if codes == "sparse":  # not the codes 0 to N - 1: grouped by a sort
            labels = labels * 10**12 - 7
        expected = tile_pairs(rows, cutoff, metric=metric, groups=labels, directed=directed)
        got = _search.neighbors(*pack(rows), cutoff, metric=metric, groups=labels, directed=directed,
                                distances=distances)
        check_pairs(got, expected if distances else (expected[0], None), distances)
        if directed and not distances:
            # Counts and components take each label's pairs from its search as it verifies them.
            pairs = expected[0]
            counts = _search.count_neighbors(*pack(rows), cutoff, metric=metric, groups=labels)
            np.testing.assert_array_equal(counts, np.bincount(pairs[:, 0], minlength=len(rows)))
            roots = _search.components(*pack(rows), cutoff, metric=metric, groups=labels)
            np.testing.assert_array_equal(roots, component_labels(len(rows), pairs))


class TestQueryMode:
    @pytest.mark.parametrize("kind,cutoff", [("binary", 2), ("dna", 1), ("protein", 2), ("bytes", 3)])
    def test_matches_oracle(self, rng, kind, cutoff):
        rows = make_rows(rng, kind, 360, 16)
        metric = KINDS[kind][1]
        query, reference = rows[:110], rows[110:]
        expected = tile_pairs(query, cutoff, metric=metric, reference=reference)
        for directed in (True, False):  # ignored with a reference
            got = _search.neighbors(*pack(query), cutoff, metric=metric, reference=pack(reference),
                                    distances=True, directed=directed)
            check_pairs(got, expected, True)

    def test_equal_sequences_are_included(self):
        got = _search.neighbors(*pack([b"AC", b"GG"]), 0, reference=pack([b"GG", b"AC", b"AC"]), distances=True)
        assert got[0].tolist() == [[0, 1], [0, 2], [1, 0]]
        assert got[1].tolist() == [0, 0, 0]

    @pytest.mark.parametrize("nq,nr", [(0, 5), (5, 0), (0, 0)])
    def test_empty_sides(self, rng, nq, nr):
        rows = make_rows(rng, "dna", 10, 4)
        pairs, distances = _search.neighbors(*pack(rows[:nq]) if nq else (np.zeros(0, np.uint8), np.zeros(1, np.int64)),
                                             1, reference=pack(rows[:nr]) if nr else
                                             (np.zeros(0, np.uint8), np.zeros(1, np.int64)), distances=True)
        assert pairs.shape == (0, 2) and distances.shape == (0,)
        counts = _search.count_neighbors(np.zeros(0, np.uint8), np.zeros(nq + 1, np.int64) * 0, 1,
                                         reference=pack(rows[:nr]) if nr else (np.zeros(0, np.uint8),
                                                                               np.zeros(1, np.int64)))
        assert counts.tolist() == [0] * nq

    def test_query_length_differs_from_reference(self):
        with pytest.raises(ValueError, match="query row 1 has length 3"):
            _search.neighbors(*pack([b"ab", b"abc"]), 1, reference=pack([b"xy"]))


class TestQueryByBlockSearch:
    """Query mode by the block searches: each label's query rows compared with its reference rows alone."""

    # Per label (query rows, reference rows): clustered rows past 4,096 in
    # all (a search on the pool), with copies of reference rows among the
    # queries (pairs at distance 0); a small clustered label (searched on
    # one thread); uniform rows of few pairs, which the block search
    # declines (compared pair by pair); a label of queries alone and one of
    # references alone; and, with `declined`, two labels of uniform rows of
    # many pairs and one length, which the tile search takes together (and
    # must not pair with each other).
    @staticmethod
    def sides(rng, kind: str, cutoff: int, declined: bool):
        big = make_rows(rng, kind, 5200, 14)
        big_queries = big[:1200] + big[4000:4100]
        small = make_rows(rng, kind, 700, 11)
        few = uniform_rows(rng, 200, 4 + cutoff, 3)
        parts = [
            (big_queries, big[1200:], 10),
            (small[:200], small[200:], 11),
            (few[:50], few[50:], 12),
            (make_rows(rng, kind, 30, 9), [], 13),
            ([], make_rows(rng, kind, 40, 8), 14),
        ]
        if declined:
            for label in (15, 16):
                many = uniform_rows(rng, 1000, 4 + cutoff, 3)
                parts.append((many[:400], many[400:], label))

        def side(k):
            rows = [row for part in parts for row in part[k]]
            labels = np.concatenate([np.full(len(part[k]), part[2], np.int64) for part in parts])
            order = rng.permutation(len(rows))
            return [rows[i] for i in order], labels[order]

        return side(0), side(1)

    @pytest.mark.parametrize("kind, cutoff", [("dna", 2), ("bytes", 3), ("protein", 2), ("binary", 1)])
    @pytest.mark.parametrize("distances", [False, True])
    @pytest.mark.parametrize("declined", [False, True])
    def test_matches_oracle(self, rng, kind, cutoff, distances, declined):
        metric = KINDS[kind][1]
        (query, query_labels), (reference, reference_labels) = self.sides(rng, kind, cutoff, declined)
        expected = tile_pairs(query, cutoff, metric=metric, reference=reference, groups=query_labels,
                              reference_groups=reference_labels)
        assert (expected[1] == 0).sum() >= 100
        got = _search.neighbors(*pack(query), cutoff, metric=metric, reference=pack(reference), groups=query_labels,
                                reference_groups=reference_labels, distances=distances)
        check_pairs(got, expected if distances else (expected[0], None), distances)
        if not distances:
            counts = _search.count_neighbors(*pack(query), cutoff, metric=metric, reference=pack(reference),
                                             groups=query_labels, reference_groups=reference_labels)
            np.testing.assert_array_equal(counts, np.bincount(expected[0][:, 0], minlength=len(query)))

    def test_row_ranges(self, rng):
        (query, query_labels), (reference, reference_labels) = self.sides(rng, "protein", 2, False)
        arguments = dict(metric="codon", groups=query_labels, reference_groups=reference_labels)
        for size in (700, 1500):
            for r in [(a, min(len(query), a + size)) for a in range(0, len(query), size)]:
                expected = tile_pairs(query, 2, reference=reference, row_range=r, **arguments)
                got = _search.neighbors(*pack(query), 2, reference=pack(reference), row_range=r, distances=True,
                                        **arguments)
                check_pairs(got, expected, True)
                counts = _search.count_neighbors(*pack(query), 2, reference=pack(reference), row_range=r, **arguments)
                np.testing.assert_array_equal(counts, np.bincount(expected[0][:, 0] - r[0], minlength=r[1] - r[0]))

    def test_one_label_and_no_labels(self, rng):
        rows = make_rows(rng, "protein", 6000, 13)
        query, reference = rows[:2500], rows[2000:]
        expected = tile_pairs(query, 2, metric="codon", reference=reference)
        got = _search.neighbors(*pack(query), 2, metric="codon", reference=pack(reference), distances=True)
        check_pairs(got, expected, True)
        labels = np.full(len(query), 7, np.int64), np.full(len(reference), 7, np.int64)
        got = _search.neighbors(*pack(query), 2, metric="codon", reference=pack(reference), groups=labels[0],
                                reference_groups=labels[1], distances=True)
        check_pairs(got, expected, True)

    def test_length_differs_within_a_reference_label(self):
        # Reported as the tile search reports it, though no query has the label.
        with pytest.raises(ValueError, match="length"):
            _search.neighbors(*pack([b"ab", b"cd"]), 1, reference=pack([b"ab", b"xyz", b"ab"]),
                              groups=np.array([0, 0]), reference_groups=np.array([1, 1, 0]))


def tiles(n: int, size: int) -> list[tuple[int, int]]:
    return [(a, min(n, a + size)) for a in range(0, n, size)] or [(0, 0)]


class TestRowRange:
    @pytest.mark.parametrize("size", [1, 37, 100, 500])
    @pytest.mark.parametrize("directed", [True, False])
    def test_tiles_concatenate_to_the_whole(self, rng, size, directed):
        rows = make_rows(rng, "binary", 260, 20)
        data, offsets = pack(rows)
        whole = _search.neighbors(data, offsets, 2, distances=True, directed=directed)
        parts = [_search.neighbors(data, offsets, 2, distances=True, directed=directed, row_range=r)
                 for r in tiles(len(rows), size)]
        np.testing.assert_array_equal(np.concatenate([p[0] for p in parts]), whole[0])
        np.testing.assert_array_equal(np.concatenate([p[1] for p in parts]), whole[1])
        for r, part in zip(tiles(len(rows), size), parts):
            check_pairs(part, tile_pairs(rows, 2, row_range=r, directed=directed), True)

    def test_query_mode_tiles(self, rng):
        rows = make_rows(rng, "protein", 200, 12)
        query, reference = rows[:90], rows[90:]
        kwargs = dict(metric="codon", reference=pack(reference))
        whole = _search.neighbors(*pack(query), 2, **kwargs)[0]
        parts = [_search.neighbors(*pack(query), 2, row_range=r, **kwargs)[0] for r in tiles(90, 25)]
        np.testing.assert_array_equal(np.concatenate(parts), whole)
        counts = [_search.count_neighbors(*pack(query), 2, row_range=r, **kwargs) for r in tiles(90, 25)]
        np.testing.assert_array_equal(np.concatenate(counts), _search.count_neighbors(*pack(query), 2, **kwargs))

    def test_empty_range(self, rng):
        data, offsets = pack(make_rows(rng, "dna", 10, 4))
        pairs, distances = _search.neighbors(data, offsets, 4, row_range=(3, 3), distances=True)
        assert pairs.shape == (0, 2) and distances.shape == (0,)
        assert _search.count_neighbors(data, offsets, 4, row_range=(3, 3)).shape == (0,)

    def test_range_as_list(self, rng):
        data, offsets = pack(make_rows(rng, "dna", 10, 4))
        assert np.array_equal(_search.neighbors(data, offsets, 2, row_range=[2, 7])[0],
                              _search.neighbors(data, offsets, 2, row_range=(2, 7))[0])


def dense_bit_rows(rng, n: int, length: int, letters: bytes = b"\x00\x01") -> list[bytes]:
    """n different rows of two letters over `length` positions: a large share of all 2^length."""
    words = rng.choice(1 << length, size=n, replace=False)
    bits = (words[:, None] >> np.arange(length)) & 1
    return [bytes(letters[b] for b in row) for row in bits.tolist()]


class TestTilesOfIndexedRows:
    """Tiles whose rows' groups and index entries lie on both sides of the tile's bounds.

    Dense sets of different two-letter rows are searched through their
    words one or two positions away; clustered rows through the block index,
    each tile row starting from its own entry. Both must give what every
    pair compared gives, for any tile.
    """

    @pytest.mark.parametrize("length,n,cutoff", [(10, 600, 1), (10, 500, 2), (7, 100, 2), (12, 1100, 1)])
    @pytest.mark.parametrize("letters", [b"\x00\x01", b"AC"])
    @pytest.mark.parametrize("directed", [True, False])
    def test_dense_rows(self, rng, length, n, cutoff, letters, directed):
        rows = dense_bit_rows(rng, n, length, letters)
        data, offsets = pack(rows)
        for r in [(0, n), (0, 1), (n // 3, min(n, n // 3 + 97)), (n - 5, n)]:
            got = _search.neighbors(data, offsets, cutoff, row_range=r, directed=directed, distances=True)
            check_pairs(got, tile_pairs(rows, cutoff, row_range=r, directed=directed), True)
            pairs, _ = tile_pairs(rows, cutoff, row_range=r)
            counts = _search.count_neighbors(data, offsets, cutoff, row_range=r)
            np.testing.assert_array_equal(counts, np.bincount(pairs[:, 0] - r[0], minlength=r[1] - r[0]))
            np.testing.assert_array_equal(_search.components(data, offsets, cutoff, row_range=r),
                                          component_labels(n, pairs))

    def test_dense_reference(self, rng):
        reference = dense_bit_rows(rng, 700, 10)
        # Queries equal to reference rows (distance 0) and others, some repeated.
        query = reference[:40:3] + dense_bit_rows(rng, 60, 10) + reference[:2]
        got = _search.neighbors(*pack(query), 2, reference=pack(reference), distances=True)
        check_pairs(got, tile_pairs(query, 2, reference=reference), True)
        counts = _search.count_neighbors(*pack(query), 2, reference=pack(reference), row_range=(5, 50))
        pairs, _ = tile_pairs(query, 2, reference=reference, row_range=(5, 50))
        np.testing.assert_array_equal(counts, np.bincount(pairs[:, 0] - 5, minlength=45))

    def test_dense_groups_with_a_repeated_row(self, rng):
        # Group 0 dense and different; group 1 dense but with a row twice,
        # which a word cannot hold: it is searched another way.
        first, second = dense_bit_rows(rng, 300, 9), dense_bit_rows(rng, 300, 9)
        second[17] = second[250]
        rows = first + second
        labels = np.repeat(np.array([0, 1], dtype=np.int64), 300)
        order = rng.permutation(600)
        rows, labels = [rows[k] for k in order], labels[order]
        data, offsets = pack(rows)
        for r in [(0, 600), (100, 400)]:
            for cutoff in (1, 2):
                got = _search.neighbors(data, offsets, cutoff, groups=labels, row_range=r, distances=True)
                check_pairs(got, tile_pairs(rows, cutoff, groups=labels, row_range=r), True)

    @pytest.mark.parametrize("kind,cutoff", [("binary", 2), ("dna", 1), ("protein", 3), ("bytes", 2)])
    @pytest.mark.parametrize("directed", [True, False])
    def test_clustered_groups_cut_by_tiles(self, rng, kind, cutoff, directed):
        rows, labels = grouped_rows(rng, kind, [16, 16, 24], 120)
        metric = KINDS[kind][1]
        data, offsets = pack(rows)
        n = len(rows)
        for r in [(0, n), (7, 8), (50, 211), (n - 100, n)]:
            got = _search.neighbors(data, offsets, cutoff, metric=metric, groups=labels, row_range=r,
                                    directed=directed, distances=True)
            check_pairs(got, tile_pairs(rows, cutoff, metric=metric, groups=labels, row_range=r,
                                        directed=directed), True)


class TestCounts:
    @pytest.mark.parametrize("kind,n,length,cutoff", [c for c in SELF_CASES if c[1] > 0])
    def test_counts_are_the_directed_degrees(self, rng, kind, n, length, cutoff):
        rows = make_rows(rng, kind, n, length)
        metric = KINDS[kind][1]
        data, offsets = pack(rows)
        pairs, _ = tile_pairs(rows, cutoff, metric=metric)
        counts = _search.count_neighbors(data, offsets, cutoff, metric=metric)
        assert counts.dtype == np.int64 and counts.shape == (n,)
        np.testing.assert_array_equal(counts, np.bincount(pairs[:, 0], minlength=n))
        assert counts.sum() == len(pairs)

    def test_counts_with_groups_and_query(self, rng):
        rows, labels = grouped_rows(rng, "dna", [6, 9], 80)
        query, reference = rows[:60], rows[60:]
        got = _search.count_neighbors(*pack(query), 2, reference=pack(reference), groups=labels[:60],
                                      reference_groups=labels[60:])
        pairs, _ = tile_pairs(query, 2, reference=reference, groups=labels[:60], reference_groups=labels[60:])
        np.testing.assert_array_equal(got, np.bincount(pairs[:, 0], minlength=60))
        self_counts = _search.count_neighbors(*pack(rows), 1, groups=labels)
        pairs, _ = tile_pairs(rows, 1, groups=labels)
        np.testing.assert_array_equal(self_counts, np.bincount(pairs[:, 0], minlength=len(rows)))


def merged_labels(n: int, tile_labels: list[np.ndarray]) -> np.ndarray:
    """Union of the tiles' forests: each label links a row to its tile's root."""
    parent = list(range(n))

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for labels in tile_labels:
        for i, root in enumerate(labels.tolist()):
            a, b = find(i), find(root)
            if a != b:
                parent[max(a, b)] = min(a, b)
    return np.array([find(i) for i in range(n)], dtype=np.int64)


class TestComponents:
    @pytest.mark.parametrize("kind,n,length,cutoff", SELF_CASES)
    def test_matches_breadth_first_search(self, rng, kind, n, length, cutoff):
        rows = make_rows(rng, kind, n, length)
        metric = KINDS[kind][1]
        data, offsets = pack(rows)
        labels = _search.components(data, offsets, cutoff, metric=metric)
        assert labels.dtype == np.int64 and labels.shape == (n,)
        np.testing.assert_array_equal(labels, component_labels(n, tile_pairs(rows, cutoff, metric=metric)[0]))

    def test_groups(self, rng):
        rows, labels = grouped_rows(rng, "binary", [10, 14, 10], 60)
        data, offsets = pack(rows)
        got = _search.components(data, offsets, 1, groups=labels)
        np.testing.assert_array_equal(got, component_labels(len(rows), tile_pairs(rows, 1, groups=labels)[0]))

    @pytest.mark.parametrize("size", [1, 50, 333])
    def test_tile_forests_merge_to_the_whole(self, rng, size):
        rows = make_rows(rng, "dna", 300, 12)
        data, offsets = pack(rows)
        whole = _search.components(data, offsets, 2)
        parts = [_search.components(data, offsets, 2, row_range=r) for r in tiles(300, size)]
        np.testing.assert_array_equal(merged_labels(300, parts), whole)
        for r, part in zip(tiles(300, size), parts):
            expected = component_labels(300, tile_pairs(rows, 2, row_range=r)[0])
            np.testing.assert_array_equal(part, expected)


class TestThreads:
    @pytest.mark.parametrize("threads", [1, 2, 0])
    def test_same_result_for_every_thread_limit(self, rng, threads):
        rows = make_rows(rng, "binary", 3000, 32)
        data, offsets = pack(rows)
        baseline = _search.neighbors(data, offsets, 2, distances=True, threads=1)
        got = _search.neighbors(data, offsets, 2, distances=True, threads=threads)
        np.testing.assert_array_equal(got[0], baseline[0])
        np.testing.assert_array_equal(got[1], baseline[1])
        np.testing.assert_array_equal(got[0], _native.hamming_neighbors_packed(np.array(
            [np.frombuffer(r, np.uint8) for r in rows]), 2))
        np.testing.assert_array_equal(_search.count_neighbors(data, offsets, 2, threads=threads),
                                      np.bincount(got[0][:, 0], minlength=len(rows)))
        np.testing.assert_array_equal(_search.components(data, offsets, 2, threads=threads),
                                      _search.components(data, offsets, 2, threads=1))


class TestAgainstNative:
    @pytest.mark.parametrize("kind,n,length,cutoff", [("binary", 2000, 64, 2), ("dna", 1500, 40, 3),
                                                      ("bytes", 800, 30, 1), ("binary", 500, 10, 0)])
    def test_hamming(self, rng, kind, n, length, cutoff):
        rows = make_rows(rng, kind, n, length)
        matrix = np.array([np.frombuffer(r, np.uint8) for r in rows])
        got, _ = _search.neighbors(matrix.reshape(-1), np.arange(n + 1, dtype=np.int64) * length, cutoff)
        np.testing.assert_array_equal(got, _native.hamming_neighbors_packed(matrix, cutoff))

    @pytest.mark.parametrize("cutoff", [0, 1, 3, 5])
    def test_codon(self, rng, cutoff):
        rows = make_rows(rng, "protein", 1500, 25)
        got, _ = _search.neighbors(*pack(rows), cutoff, metric="codon")
        np.testing.assert_array_equal(got, _native.codon_neighbors([r.decode() for r in rows], cutoff))

    def test_strings(self, rng):
        rows = [r.tobytes() for r in clustered_rows(rng, 400, 20, alphabet=4)]
        text = ["".join("ACGT"[b] for b in r) for r in rows]
        got, _ = _search.neighbors(*pack([t.encode() for t in text]), 2)
        np.testing.assert_array_equal(got, _native.hamming_neighbors_strings(text, 2))


def matrix_pairs(matrix: np.ndarray, cutoff: int, directed: bool) -> tuple[np.ndarray, np.ndarray]:
    """The self-mode pairs of the rows of `matrix` within the cutoff and their distances, by brute force."""
    dist = hamming_matrix(matrix) if len(matrix) <= 400 else hamming_matrix_by_values(matrix)
    mask = dist <= cutoff
    np.fill_diagonal(mask, False)
    if not directed:
        mask = np.triu(mask, 1)
    first, second = np.nonzero(mask)
    return np.stack([first, second], axis=1).astype(np.int64).reshape(-1, 2), dist[first, second]


class TestBlockSearchRoute:
    """Self-mode Hamming calls over all rows of one length go to the block searches of the packed kernel.

    Clustered rows, so that the blocks are selective and the route is taken;
    4500 rows share the search among the pool threads. Up to 16 byte values
    are compared as bit planes, more as bytes. Cutoff 0 on bytes, cutoffs of
    the length and more, distances past 255, and cutoffs near the length
    (where blocks of a position or two are not selective) take the tile
    search: the results must not show which.
    """

    # values, n, length, cutoff
    CASES = [
        (2, 600, 64, 0),
        (2, 600, 64, 3),
        (2, 4500, 256, 8),
        (2, 300, 40, 39),
        (2, 300, 40, 40),
        (4, 4500, 100, 10),
        (4, 500, 70, 1),
        (16, 500, 50, 4),
        (20, 4500, 60, 5),
        (200, 500, 30, 2),
        (200, 400, 30, 0),
        (20, 400, 30, 29),
        (4, 300, 400, 300),
    ]

    @pytest.mark.parametrize("values,n,length,cutoff", CASES)
    @pytest.mark.parametrize("directed", [True, False])
    def test_matches_oracle(self, rng, values, n, length, cutoff, directed):
        matrix = clustered_rows(rng, n, length, alphabet=values, max_mutations=max(3, cutoff // 2 + 2))
        data, offsets = matrix.reshape(-1), np.arange(n + 1, dtype=np.int64) * length
        expected = matrix_pairs(matrix, cutoff, directed)
        for distances in (False, True):
            got = _search.neighbors(data, offsets, cutoff, distances=distances, directed=directed)
            check_pairs(got, expected, distances)
            if distances:
                assert got[1].dtype == (np.uint8 if cutoff < 256 else np.uint16)

    @pytest.mark.parametrize("values", [4, 20])
    def test_one_group_label_and_offset_rows_as_no_groups(self, rng, values):
        matrix = clustered_rows(rng, 4500, 40, alphabet=values)
        data = np.concatenate([np.full(3, 9, np.uint8), matrix.reshape(-1)])
        offsets = 3 + np.arange(4501, dtype=np.int64) * 40
        expected = matrix_pairs(matrix, 3, True)
        check_pairs(_search.neighbors(data, offsets, 3, distances=True, groups=np.full(4500, -7, np.int64)),
                    expected, True)

    def test_thread_limits_and_progress(self, rng):
        matrix = clustered_rows(rng, 4500, 100, alphabet=4)
        data, offsets = matrix.reshape(-1), np.arange(4501, dtype=np.int64) * 100
        expected = matrix_pairs(matrix, 6, False)
        calls = []
        for threads in (1, 3, 0):
            calls.clear()
            got = _search.neighbors(data, offsets, 6, distances=True, directed=False, threads=threads,
                                    progress=lambda done, total: calls.append((done, total)))
            check_pairs(got, expected, True)
            assert calls[-1] == (4500, 4500)


class TestProgress:
    def test_called_with_done_and_total(self, rng):
        data, offsets = pack(make_rows(rng, "dna", 500, 20))
        calls = []
        for function in (_search.neighbors, _search.count_neighbors, _search.components):
            calls.clear()
            function(data, offsets, 2, progress=lambda done, total: calls.append((done, total)))
            assert calls, function.__name__
            assert all(isinstance(d, int) and isinstance(t, int) and 0 <= d <= t for d, t in calls)
            assert calls[-1] == (500, 500)

    @pytest.mark.parametrize("function", ["neighbors", "count_neighbors", "components"])
    def test_exception_from_progress_propagates(self, rng, function):
        data, offsets = pack(make_rows(rng, "dna", 200, 20))

        class Stop(Exception):
            pass

        def progress(done, total):
            raise Stop(f"{done}/{total}")

        with pytest.raises(Stop):
            getattr(_search, function)(data, offsets, 2, progress=progress)
        # The module stays usable.
        assert _search.count_neighbors(data, offsets, 2).shape == (200,)


DATA, OFFSETS = pack([b"\x00\x01", b"\x01\x01", b"\x01\x00"])


def bad_call(**changes):
    kwargs = dict(data=DATA, offsets=OFFSETS, cutoff=1)
    kwargs.update(changes)
    return kwargs


ERRORS = [
    ("data list", bad_call(data=[0, 1, 1, 1]), TypeError, "data must be a 1-D numpy.ndarray of dtype uint8"),
    ("data int8", bad_call(data=DATA.astype(np.int8)), TypeError, "of dtype uint8"),
    ("data 2-D", bad_call(data=DATA.reshape(2, 3)), TypeError, "1-D"),
    ("data strided", bad_call(data=np.repeat(DATA, 2)[::2]), ValueError, "C-contiguous"),
    ("offsets int32", bad_call(offsets=OFFSETS.astype(np.int32)), TypeError, "offsets must be a 1-D"),
    ("offsets empty", bad_call(offsets=np.zeros(0, np.int64)), ValueError, "at least one"),
    ("offsets negative", bad_call(offsets=np.array([-1, 2], np.int64)), ValueError, "must not be negative"),
    ("offsets descending", bad_call(offsets=np.array([0, 4, 2], np.int64)), ValueError, "ascending"),
    ("offsets past data", bad_call(offsets=np.array([0, 2, 7], np.int64)), ValueError, "past the 6 bytes"),
    ("unequal lengths", bad_call(offsets=np.array([0, 2, 5, 6], np.int64)), ValueError,
     "rows 0 and 1 are in the same group but have lengths 2 and 3"),
    ("cutoff negative", bad_call(cutoff=-1), ValueError, "cutoff must be >= 0"),
    ("cutoff float", bad_call(cutoff=1.0), TypeError, "cutoff must be an int"),
    ("cutoff None", bad_call(cutoff=None), TypeError, "cutoff must be an int"),
    ("cutoff huge", bad_call(cutoff=2**64), ValueError, "below 2**64"),
    ("metric unknown", bad_call(metric="levenshtein"), ValueError, "unknown metric 'levenshtein'"),
    ("metric bytes", bad_call(metric=b"hamming"), TypeError, "metric must be a str"),
    ("codon letters", bad_call(metric="codon"), ValueError,
     "data sequence 0 holds the byte 0 at position 0, which is no amino-acid letter"),
    ("groups length", bad_call(groups=np.zeros(2, np.int64)), ValueError, "3 expected, 2 given"),
    ("groups dtype", bad_call(groups=np.zeros(3, np.int32)), TypeError, "groups must be a 1-D"),
    ("reference groups alone", bad_call(reference_groups=np.zeros(3, np.int64)), ValueError, "needs a reference"),
    ("reference not tuple", bad_call(reference=[DATA, OFFSETS]), TypeError, "reference must be None or a"),
    ("reference groups one side", bad_call(reference=(DATA, OFFSETS), groups=np.zeros(3, np.int64)), ValueError,
     "both groups and reference_groups"),
    ("row_range past end", bad_call(row_range=(0, 4)), ValueError, "row_range (0, 4) is not within [0, 3]"),
    ("row_range reversed", bad_call(row_range=(2, 1)), ValueError, "start <= stop"),
    ("row_range scalar", bad_call(row_range=3), TypeError, "row_range must be None or a pair"),
    ("row_range three", bad_call(row_range=(0, 1, 2)), TypeError, "row_range must be None or a pair"),
    ("threads negative", bad_call(threads=-2), ValueError, "threads must be >= 0"),
    ("progress not callable", bad_call(progress=3), TypeError, "progress must be None or a callable"),
]


class TestErrors:
    @pytest.mark.parametrize("label,kwargs,error,text", ERRORS, ids=[e[0] for e in ERRORS])
    def test_bad_input(self, label, kwargs, error, text):
        with pytest.raises(error, match=re.escape(text)):
            _search.neighbors(**kwargs)

    def test_codon_letter_position(self):
        with pytest.raises(ValueError, match=re.escape("data sequence 1 holds the byte 97 'a' at position 2")):
            _search.neighbors(*pack([b"MKV", b"MKa"]), 1, metric="codon")
        with pytest.raises(ValueError, match=re.escape("reference sequence 0 holds the byte 66 'B'")):
            _search.neighbors(*pack([b"MKV"]), 1, metric="codon", reference=pack([b"MBV"]))

    @pytest.mark.parametrize("args,kwargs,text", [
        ((DATA, OFFSETS, 1, "hamming"), {}, "neighbors() takes 3 positional arguments but 4 were given"),
        ((DATA, OFFSETS), {}, "neighbors() missing 1 required positional argument: 'cutoff'"),
        ((DATA,), {}, "neighbors() missing 2 required positional arguments: 'offsets' and 'cutoff'"),
        ((), {}, "neighbors() missing 3 required positional arguments: 'data', 'offsets', and 'cutoff'"),
        ((DATA, OFFSETS, 1), {"cutof": 2}, "neighbors() got an unexpected keyword argument 'cutof'"),
        ((DATA, OFFSETS, 1), {"cutoff": 2}, "neighbors() got multiple values for argument 'cutoff'"),
    ])
    def test_binding(self, args, kwargs, text):
        with pytest.raises(TypeError, match=re.escape(text)):
            _search.neighbors(*args, **kwargs)

    def test_components_takes_no_reference(self):
        with pytest.raises(TypeError, match="unexpected keyword argument 'reference'"):
            _search.components(DATA, OFFSETS, 1, reference=(DATA, OFFSETS))


class TestSurface:
    def test_all(self):
        assert _search.__all__ == ["neighbors", "count_neighbors", "components", "prepare", "union_pairs"]

    @pytest.mark.parametrize("name,parameters", [
        ("neighbors", ["data", "offsets", "cutoff", "metric", "reference", "groups", "reference_groups",
                       "row_range", "distances", "directed", "threads", "progress"]),
        ("count_neighbors", ["data", "offsets", "cutoff", "metric", "reference", "groups", "reference_groups",
                             "row_range", "threads", "progress"]),
        ("components", ["data", "offsets", "cutoff", "metric", "groups", "row_range", "threads", "progress"]),
        ("prepare", ["data", "offsets", "cutoff", "metric", "reference", "groups", "reference_groups",
                     "threads", "progress"]),
    ])
    def test_signatures(self, name, parameters):
        function = getattr(_search, name)
        signature = inspect.signature(function)
        assert list(signature.parameters) == parameters
        kinds = [p.kind for p in signature.parameters.values()]
        assert kinds[:3] == [inspect.Parameter.POSITIONAL_OR_KEYWORD] * 3
        assert set(kinds[3:]) == {inspect.Parameter.KEYWORD_ONLY}
        assert signature.parameters["metric"].default == "hamming"
        assert "Parameters\n----------" in function.__doc__ and "Returns\n-------" in function.__doc__


class TestUnionPairs:
    @pytest.mark.parametrize("n, edges", [(0, 0), (1, 0), (7, 3), (300, 200), (5000, 4000), (200_000, 150_000)])
    def test_roots_as_a_search_finds_them(self, rng, n, edges):
        # Edges in runs of 2^16 a task past 65,536: several tasks join one tree at once.
        pairs = rng.integers(0, max(n, 1), size=(edges, 2), dtype=np.int64)
        expected = component_labels(n, pairs)
        roots = _search.union_pairs(pairs[:, 0], pairs[:, 1], n)  # columns of stride 16
        assert roots.dtype == np.int64 and roots.shape == (n,)
        np.testing.assert_array_equal(roots, expected)
        one_thread = _search.union_pairs(np.ascontiguousarray(pairs[:, 1]), np.ascontiguousarray(pairs[:, 0]), n,
                                         threads=1)
        np.testing.assert_array_equal(one_thread, expected)

    @pytest.mark.parametrize(
        "first, second, count, error, text",
        [
            (np.array([0, 5]), np.array([1, 2]), 5, ValueError, "edge 1 joins rows 5 and 2: rows must be 0 to count - 1 = 4"),
            (np.array([0, -1]), np.array([1, 2]), 5, ValueError, "edge 1 joins rows -1 and 2"),
            (np.array([0, 1]), np.array([1]), 5, ValueError, "first and second must have the same length, got 2 and 1"),
            (np.array([0, 1], np.int32), np.array([1, 2]), 5, TypeError, "first must be a 1-D numpy.ndarray of dtype int64"),
            (np.array([[0, 1]]), np.array([1]), 5, TypeError, "first must be a 1-D numpy.ndarray of dtype int64"),
            (np.array([0]), np.array([1]), -1, ValueError, "count"),
        ],
    )
    def test_refused(self, first, second, count, error, text):
        with pytest.raises(error, match=re.escape(text)):
            _search.union_pairs(first, second, count)


class TestReferences:
    def test_prepared_set_keeps_its_sequences_until_deleted(self, rng):
        data, offsets = pack(make_rows(rng, "dna", 50, 8))
        reference = pack(make_rows(rng, "dna", 20, 8))
        def counts():
            return [sys.getrefcount(x) for x in (data, offsets, reference[0])]

        before = counts()
        for _ in range(20):
            prepared = _search.prepare(data, offsets, 2, reference=reference)
            prepared.neighbors(row_range=(3, 40), distances=True)
            held = counts()
            assert held[0] > before[0] and held[2] > before[2]  # the sequences, not the copied offsets
            del prepared
        assert counts() == before

    def test_arguments_are_not_kept(self, rng):
        data, offsets = pack(make_rows(rng, "dna", 50, 8))
        reference = pack(make_rows(rng, "dna", 20, 8))
        groups = np.zeros(50, dtype=np.int64)
        before = [sys.getrefcount(x) for x in (data, offsets, reference[0], groups)]
        for _ in range(20):
            _search.neighbors(data, offsets, 2, distances=True, groups=groups)
            _search.neighbors(data, offsets, 2, reference=reference)
            _search.count_neighbors(data, offsets, 2)
            _search.components(data, offsets, 2, groups=groups)
            with pytest.raises(ValueError):
                _search.neighbors(data, offsets, 2, metric="codon")
        assert [sys.getrefcount(x) for x in (data, offsets, reference[0], groups)] == before

    def test_results_own_their_memory(self, rng):
        data, offsets = pack(make_rows(rng, "dna", 50, 8))
        pairs, distances = _search.neighbors(data, offsets, 2, distances=True)
        del data, offsets
        assert pairs.flags.writeable and distances.flags.writeable
        pairs[:] = 0
        distances[:] = 0


def tile_of(whole: tuple[np.ndarray, np.ndarray], row_range: tuple[int, int], directed: bool = True):
    """The pairs and distances of a whole-set call whose first row lies in the range."""
    pairs, distances = whole
    keep = (pairs[:, 0] >= row_range[0]) & (pairs[:, 0] < row_range[1])
    if not directed:
        keep &= pairs[:, 1] > pairs[:, 0]
    return pairs[keep], distances[keep].astype(np.int64)


class TestRowRangeRoutes:
    """Row ranges of 0/1 rows of one word: sliced groups of the block index, and flips written in place.

    A range of clustered rows compares its slice of each run of equal block
    keys with the whole run; a range of dense different rows looks up each
    row's flips twice, to count and to write. Ranges of every size, from one
    row to all, must give the oracle's pairs and distances, both ways and
    once, with repeated rows, groups and runs too long for one task.
    """

    @pytest.mark.parametrize("length,cutoff", [(40, 1), (64, 2), (50, 3), (33, 0), (20, 2)])
    @pytest.mark.parametrize("directed", [True, False])
    def test_clustered_rows(self, rng, length, cutoff, directed):
        n = 900
        rows = [row.tobytes() for row in clustered_rows(rng, n, length, max_mutations=4)]
        rows[10] = rows[700]  # repeated rows pair at distance 0
        prepared = _search.prepare(*pack(rows), cutoff)
        data, offsets = pack(rows)
        # Ranges above and below the smallest one the slices serve (1/64 of the rows).
        for r in [(0, n), (0, n // 2), (n // 3, n), (123, 123 + n // 64), (400, 400 + n // 64 - 1), (5, 6), (n, n)]:
            want = tile_pairs(rows, cutoff, row_range=r, directed=directed)
            check_pairs(prepared.neighbors(row_range=r, directed=directed, distances=True), want, True)
            check_pairs(_search.neighbors(data, offsets, cutoff, row_range=r, directed=directed), (want[0], None),
                        False)

    @pytest.mark.parametrize("length,cutoff", [(64, 2), (30, 1)])
    def test_query_rows_look_up_the_same_block_keys(self, rng, length, cutoff):
        # Query rows find their candidates by their own blocks' keys, which
        # must be those the reference rows were indexed by: tiles of fewer
        # rows than 1/64 of the reference look them up in the set, larger
        # ones take the block searches.
        codes = clustered_rows(rng, 700, length, max_mutations=3)
        reference = [row.tobytes() for row in codes[:500]]
        query = [row.tobytes() for row in codes[500:]] + reference[:30:3]
        prepared = _search.prepare(*pack(query), cutoff, reference=pack(reference))
        for r in [(0, len(query)), (20, 120), (100, 105), (200, 207)]:
            check_pairs(prepared.neighbors(row_range=r, distances=True),
                        tile_pairs(query, cutoff, reference=reference, row_range=r), True)

    def test_groups_and_long_runs(self, rng):
        # Group 0: 500 rows equal but for their last 20 positions, so that
        # blocks 0 and 1 hold one run of 500 rows, cut into tasks of a few
        # rows each; group 1: clustered rows of another length.
        base = rng.integers(0, 2, size=60, dtype=np.uint8)
        long_runs = np.tile(base, (500, 1))
        long_runs[:, 40:] = rng.integers(0, 2, size=(500, 20), dtype=np.uint8)
        rows = [row.tobytes() for row in long_runs] + [row.tobytes() for row in clustered_rows(rng, 400, 48)]
        labels = np.repeat(np.array([3, 1], dtype=np.int64), [500, 400])
        order = rng.permutation(len(rows))
        rows, labels = [rows[k] for k in order], labels[order]
        prepared = _search.prepare(*pack(rows), 2, groups=labels)
        for r in [(0, 900), (100, 700), (850, 900)]:
            for directed in (True, False):
                check_pairs(prepared.neighbors(row_range=r, directed=directed, distances=True),
                            tile_pairs(rows, 2, groups=labels, row_range=r, directed=directed), True)

    @pytest.mark.parametrize("length,cutoff", [(10, 1), (10, 2), (11, 1)])
    def test_permuted_hypercube(self, rng, length, cutoff):
        # Every word once, in an order unrelated to its value: the in-place
        # writer must sort each row's flips by row, not by word.
        words = rng.permutation(1 << length)
        rows = [bytes(row) for row in ((words[:, None] >> np.arange(length)) & 1).astype(np.uint8).tolist()]
        n = len(rows)
        prepared = _search.prepare(*pack(rows), cutoff)
        for r in [(0, n), (0, n // 2), (n // 3, n), (77, 78), (n - 16, n)]:
            for directed in (True, False):
                check_pairs(prepared.neighbors(row_range=r, directed=directed, distances=True),
                            tile_pairs(rows, cutoff, row_range=r, directed=directed), True)
        # The whole set in one call (written in place at cutoff 1), and with
        # a row repeated, which that route hands back to the block search.
        for whole in (rows, rows + [rows[n // 3]]):
            check_pairs(_search.neighbors(*pack(whole), cutoff, distances=True), tile_pairs(whole, cutoff), True)

    @pytest.mark.parametrize("cutoff", [1, 2])
    @pytest.mark.parametrize("first_highest", [False, True])
    @pytest.mark.parametrize("share", [1.0, 0.4])
    def test_hypercube_in_order(self, rng, cutoff, first_highest, share):
        # Every word, or 40% of them, in the order of their words (with the
        # first position lowest, or highest as itertools.product builds
        # them): the whole set written in place, its distances from the
        # rows' words, and row ranges, whose rows find their flips in order.
        length = 11
        words = np.sort(rng.permutation(1 << length)[: int(share * (1 << length))])
        bits = ((words[:, None] >> np.arange(length)) & 1).astype(np.uint8)
        if first_highest:
            bits = bits[:, ::-1]
        rows = [bytes(row) for row in bits.tolist()]
        n = len(rows)
        check_pairs(_search.neighbors(*pack(rows), cutoff, distances=True), tile_pairs(rows, cutoff), True)
        prepared = _search.prepare(*pack(rows), cutoff)
        for r in [(0, n // 2), (n // 3, n)]:
            for directed in (True, False):
                check_pairs(prepared.neighbors(row_range=r, directed=directed, distances=True),
                            tile_pairs(rows, cutoff, row_range=r, directed=directed), True)

    @pytest.mark.parametrize("kind", ["clustered", "dense"])
    @pytest.mark.parametrize("threads", [1, 4])
    def test_large_ranges_on_the_pool(self, rng, kind, threads):
        # Ranges of more rows than a task takes, against the whole-set call
        # (the block search or bit-flip search of all rows).
        if kind == "clustered":
            rows = [row.tobytes() for row in clustered_rows(rng, 20000, 64)]
            cutoff = 2
        else:
            rows = dense_bit_rows(rng, 30000, 16)
            cutoff = 2
        data, offsets = pack(rows)
        whole = _search.neighbors(data, offsets, cutoff, distances=True)
        prepared = _search.prepare(data, offsets, cutoff, threads=threads)
        for r in [(0, 10000), (6000, len(rows))]:
            for directed in (True, False):
                got = prepared.neighbors(row_range=r, directed=directed, distances=True, threads=threads)
                check_pairs(got, tile_of(whole, r, directed), True)


class TestPreparedSet:
    """Row ranges searched over one set of indexed rows: the pairs, distances and labels of the oracle."""

    @pytest.mark.parametrize("kind,cutoff", [("binary", 2), ("dna", 1), ("protein", 3), ("bytes", 2)])
    def test_ranges_of_clustered_groups(self, rng, kind, cutoff):
        rows, labels = grouped_rows(rng, kind, [16, 16, 24], 120)
        metric = KINDS[kind][1]
        n = len(rows)
        prepared = _search.prepare(*pack(rows), cutoff, metric=metric, groups=labels)
        for r in [(0, n), (7, 8), (50, 211), (n - 100, n), (9, 9)]:
            for directed in (True, False):
                got = prepared.neighbors(row_range=r, directed=directed, distances=True)
                check_pairs(got, tile_pairs(rows, cutoff, metric=metric, groups=labels, row_range=r,
                                            directed=directed), True)
            pairs, _ = tile_pairs(rows, cutoff, metric=metric, groups=labels, row_range=r)
            np.testing.assert_array_equal(prepared.components(row_range=r), component_labels(n, pairs))

    @pytest.mark.parametrize("kind,metric,cutoff", [("dna", "hamming", 2), ("protein", "hamming", 3),
                                                    ("protein", "codon", 2), ("bytes", "hamming", 2)])
    def test_long_runs_of_shared_blocks(self, rng, kind, metric, cutoff):
        # 600 of 4,000 rows equal but for one letter among their last 10:
        # the first blocks hold a run of all of them, longer than one scan
        # of a run's entries, most of them within the cutoff of each other,
        # in an index that pays for the other rows; queries of a tile too
        # small for the block searches look their candidates up in the set.
        alphabet = KINDS[kind][0]
        shared = np.tile(rng.integers(0, alphabet, size=30, dtype=np.uint8), (600, 1))
        shared[np.arange(600), rng.integers(20, 30, size=600)] = rng.integers(0, alphabet, size=600)
        codes = np.concatenate([shared, clustered_rows(rng, 3400, 30, alphabet=alphabet, max_mutations=3)])
        codes = codes[rng.permutation(len(codes))]
        if kind == "protein":
            codes = LETTER_BYTES[codes % len(AMINO_LETTERS)]
        rows = [row.tobytes() for row in codes]
        reference, query = rows[:3950], rows[3950:] + rows[:5]
        prepared = _search.prepare(*pack(reference), cutoff, metric=metric)
        for r in [(33, 40), (3000, 3950)]:
            for directed in (True, False):
                check_pairs(prepared.neighbors(row_range=r, directed=directed, distances=True),
                            tile_pairs(reference, cutoff, metric=metric, row_range=r, directed=directed), True)
        prepared = _search.prepare(*pack(query), cutoff, metric=metric, reference=pack(reference))
        for r in [(0, 30), (30, len(query))]:
            check_pairs(prepared.neighbors(row_range=r, distances=True),
                        tile_pairs(query, cutoff, metric=metric, reference=reference, row_range=r), True)

    @pytest.mark.parametrize("cutoff", [3, 4])
    def test_codon_rows_sharing_their_ends(self, rng, cutoff):
        # Receptor-like rows in two groups of some 1,350: every block of
        # letters holds nearly all of a group, so that a tile's rows are
        # scanned against every row of their group instead of looked up;
        # tiles the block searches take whole, one small enough to be
        # searched row by row, and query rows.
        codes = receptor_like_rows(rng, 2700, letters=len(AMINO_LETTERS))
        rows = [row.tobytes() for row in LETTER_BYTES[codes]]
        labels = rng.integers(0, 2, size=len(rows))
        prepared = _search.prepare(*pack(rows), cutoff, metric="codon", groups=labels)
        whole = tile_pairs(rows, cutoff, metric="codon", groups=labels)
        for r in [(0, len(rows)), (100, 1500), (2000, 2010)]:
            for directed in (True, False):
                for distances in (True, False):
                    check_pairs(prepared.neighbors(row_range=r, directed=directed, distances=distances),
                                tile_of(whole, r, directed), distances)
        np.testing.assert_array_equal(prepared.components(row_range=(100, 1500)),
                                      component_labels(len(rows), tile_of(whole, (100, 1500))[0]))
        # Query rows against the same rows as a reference: each scanned against its group's.
        query = rows[:300] + [row.tobytes() for row in LETTER_BYTES[receptor_like_rows(rng, 300, len(AMINO_LETTERS))]]
        query_labels = np.concatenate([labels[:300], rng.integers(0, 2, size=300)])
        prepared = _search.prepare(*pack(query), cutoff, metric="codon", reference=pack(rows), groups=query_labels,
                                   reference_groups=labels)
        for r in [(0, len(query)), (290, 310)]:
            check_pairs(prepared.neighbors(row_range=r, distances=True),
                        tile_pairs(query, cutoff, metric="codon", reference=rows, groups=query_labels,
                                   reference_groups=labels, row_range=r), True)

    @pytest.mark.parametrize("cutoff", [1, 2])
    def test_ranges_of_dense_rows(self, rng, cutoff):
        rows = dense_bit_rows(rng, 600, 10)
        prepared = _search.prepare(*pack(rows), cutoff)
        for r in [(0, 600), (0, 1), (200, 297), (595, 600)]:
            check_pairs(prepared.neighbors(row_range=r, distances=True), tile_pairs(rows, cutoff, row_range=r), True)

    def test_query_mode(self, rng):
        reference = dense_bit_rows(rng, 700, 10)
        query = reference[:40:3] + dense_bit_rows(rng, 60, 10)
        prepared = _search.prepare(*pack(query), 2, reference=pack(reference))
        for r in [(0, len(query)), (5, 50)]:
            check_pairs(prepared.neighbors(row_range=r, distances=True),
                        tile_pairs(query, 2, reference=reference, row_range=r), True)
        with pytest.raises(ValueError, match=re.escape("components() needs a set prepared without a reference")):
            prepared.components()

    def test_outlives_the_callers_arrays(self, rng):
        rows = make_rows(rng, "dna", 300, 30)
        data, offsets = pack(rows)
        prepared = _search.prepare(data, offsets, 3)
        del data, offsets
        check_pairs(prepared.neighbors(row_range=(10, 290), distances=True),
                    tile_pairs(rows, 3, row_range=(10, 290)), True)

    def test_errors_are_those_of_the_calls(self):
        data, offsets = pack([b"AAAA", b"AAAT", b"AAT"])
        with pytest.raises(ValueError) as from_call:
            _search.neighbors(data, offsets, 1)
        with pytest.raises(ValueError, match=re.escape(str(from_call.value))):
            _search.prepare(data, offsets, 1)
        prepared = _search.prepare(*pack([b"AAAA", b"AAAT", b"AATT"]), 1)
        for bad in [(2, 1), (0, 4)]:
            with pytest.raises(ValueError) as from_call:
                _search.neighbors(*pack([b"AAAA", b"AAAT", b"AATT"]), 1, row_range=bad)
            with pytest.raises(ValueError, match=re.escape(str(from_call.value))):
                prepared.neighbors(row_range=bad)
        with pytest.raises(TypeError):
            prepared.neighbors((0, 1))  # keyword-only
        with pytest.raises(TypeError):
            _search.PreparedSet()
