"""hamming_neighbors_packed against the brute-force oracle."""

from __future__ import annotations

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from oracle import U64_MAX, edges_by_masking, hamming_matrix_by_values, packed_edges, packed_edges_from_matrix
from support import (
    assert_edges_equal,
    clustered_rows,
    empty_edges,
    func,
    layouts_of,
    many_clustered_rows,
    receptor_like_rows,
)

packed = func("hamming_neighbors_packed")

SHAPES = [
    # (N, L, alphabet size)
    (0, 0, 2),
    (0, 5, 2),
    (1, 0, 2),
    (1, 9, 2),
    (2, 0, 2),
    (6, 0, 2),
    (9, 1, 2),
    (25, 1, 3),
    (40, 7, 2),
    (40, 7, 256),
    (60, 63, 2),
    (60, 64, 2),
    (60, 65, 4),
    (80, 131, 2),
    (300, 12, 2),
    (250, 70, 3),
]


# Clouds of thousands of rows, searched on the pool. Each cutoff cuts the
# rows into cutoff + 1 blocks of positions; the shapes cover one to four
# bit planes, one to five words of 64 positions, blocks whose bits fit a
# 32-bit group key and wider ones that are hashed, and rows too long for
# cutoff + 1 blocks within a 64-bit key, cut into more blocks.
LARGE_CLOUDS = [
    # (N, L, alphabet size, cutoffs)
    (4100, 256, 2, (8, 3)),
    (4100, 64, 2, (3, 6)),
    (4100, 100, 4, (10, 5, 1)),
    (4100, 300, 3, (6,)),
    (4100, 40, 16, (3, 9)),
    (4100, 200, 2, (1,)),
    (4100, 150, 16, (2,)),
    # Past 16 values the rows are grouped by a hash of each block's bytes:
    # CDR3-like rows of 20 letters (two words a row), 17 values over
    # blocks across several words.
    (4100, 15, 20, (1, 2, 3)),
    (4100, 100, 17, (5, 2)),
]


class TestLargeClouds:
    @pytest.mark.parametrize("n, length, alphabet, cutoffs", LARGE_CLOUDS)
    def test_matches_oracle(self, rng, n, length, alphabet, cutoffs):
        rows = clustered_rows(rng, n, length, alphabet, max_mutations=6)
        dist = hamming_matrix_by_values(rows)
        for cutoff in cutoffs:
            expected = packed_edges_from_matrix(dist, cutoff)
            assert len(expected) > 0  # the clouds give pairs at every cutoff
            assert_edges_equal(packed(rows, cutoff), expected, f"cutoff {cutoff}")


# Past 65,536 rows the block searches group the rows of every block on the
# pool at once, each block's rows cut into slices and its keys into buckets:
# keys that fit the leading digit, keys with bits below it, and hashed keys
# of several bit planes; duplicates mixed in. Past 1.5 MiB an array of the
# grouping is mapped on huge pages. From 8,192 rows the same happens where
# the blocks are at most half as many as the pool's threads.
MANY_ROW_CLOUDS = [
    # (N, L, alphabet size, cutoffs)
    (10000, 64, 2, (1, 2)),
    (70000, 24, 2, (1, 2)),
    (70000, 40, 4, (1,)),
    # Arrays of 1.6 MB a block: on huge pages, the last one mapped whole.
    (200000, 24, 2, (1,)),
]


class TestManyRows:
    @pytest.mark.parametrize("n, length, alphabet, cutoffs", MANY_ROW_CLOUDS)
    def test_matches_oracle(self, rng, n, length, alphabet, cutoffs):
        rows = many_clustered_rows(rng, n, length, alphabet)
        assert len(np.unique(rows, axis=0)) < n  # some rows repeat
        for cutoff in cutoffs:
            expected = edges_by_masking(rows, cutoff)
            assert len(expected) > n
            assert_edges_equal(packed(rows, cutoff), expected, f"cutoff {cutoff}")

    @pytest.mark.parametrize("letters", [4, 16])
    def test_receptor_like_rows(self, rng, letters):
        # Conserved ends in bit-plane rows: past 4,096 rows the blocks are
        # cut where a sample of the rows says their groups hold the fewest
        # pairs, within the 64 bits of a key.
        rows = receptor_like_rows(rng, 6000, letters=letters)
        for cutoff in (1, 2, 3, 4):
            expected = edges_by_masking(rows, cutoff)
            assert len(expected) > 0
            assert_edges_equal(packed(rows, cutoff), expected, f"cutoff {cutoff}")


class TestAgainstOracle:
    @pytest.mark.parametrize("n, length, alphabet", SHAPES)
    def test_random_clustered_rows(self, rng, n, length, alphabet):
        rows = clustered_rows(rng, n, length, alphabet)
        for cutoff in sorted({0, 1, 2, 3, length, length + 1, U64_MAX}):
            assert_edges_equal(packed(rows, cutoff), packed_edges(rows, cutoff))

    @pytest.mark.parametrize("n, length, alphabet, cutoffs", [(1500, 12, 256, (0, 1, 2, 4)), (900, 45, 64, (0, 2, 6))])
    def test_many_byte_values_in_clouds(self, rng, n, length, alphabet, cutoffs):
        # Clouds over alphabets far past 16 values, searched within the groups
        # of a block's bytes on the calling thread.
        rows = clustered_rows(rng, n, length, alphabet, max_mutations=4)
        assert len(np.unique(rows)) > 16
        for cutoff in cutoffs:
            expected = packed_edges(rows, cutoff)
            assert len(expected) > 0
            assert_edges_equal(packed(rows, cutoff), expected, f"cutoff {cutoff}")

    def test_uniform_random_bytes(self, rng):
        rows = rng.integers(0, 256, size=(120, 5), dtype=np.uint8)
        rows[60:70] = rows[0]  # a block of duplicates
        for cutoff in range(6):
            assert_edges_equal(packed(rows, cutoff), packed_edges(rows, cutoff))

    @pytest.mark.parametrize("n, length", [(30, 9), (17, 70), (12, 1), (1, 4), (0, 3), (5, 0)])
    def test_memory_layouts_give_the_same_result(self, rng, n, length):
        rows = clustered_rows(rng, n, length, alphabet=3)
        for cutoff in (0, 2):
            expected = packed_edges(rows, cutoff)
            for label, view in layouts_of(rows).items():
                assert_edges_equal(packed(view, cutoff), expected, label)

    @settings(max_examples=150, derandomize=True, deadline=None, database=None)
    @given(
        st.integers(0, 8).flatmap(
            lambda n: st.integers(0, 6).flatmap(
                lambda length: st.lists(
                    st.lists(st.integers(0, 3), min_size=length, max_size=length), min_size=n, max_size=n
                ).map(lambda rows: np.array(rows, np.uint8).reshape(n, length))
            )
        ),
        st.integers(0, 7),
    )
    def test_small_matrices(self, rows, cutoff):
        assert_edges_equal(packed(rows, cutoff), packed_edges(rows, cutoff))

    def test_broadcast_rows(self):
        # Stride-0 rows: every row is the same genotype.
        view = np.broadcast_to(np.array([[1, 0, 2]], np.uint8), (4, 3))
        assert view.strides[0] == 0
        expected = [[i, j] for i in range(4) for j in range(4) if i != j]
        assert_edges_equal(packed(view, 0), np.array(expected, np.int64))

    def test_input_left_untouched(self, rng):
        rows = clustered_rows(rng, 50, 20)
        before = rows.copy()
        packed(rows, 3)
        np.testing.assert_array_equal(rows, before)


class TestSmallCases:
    @pytest.mark.parametrize(
        "rows, cutoff, expected",
        [
            ([[1, 1]], 5, []),
            ([[0, 1], [0, 1]], 0, [[0, 1], [1, 0]]),
            ([[7, 7, 7]] * 3, 0, [[0, 1], [0, 2], [1, 0], [1, 2], [2, 0], [2, 1]]),
            # Bytes are compared for equality only: 2 vs 3 is one difference, like 0 vs 1.
            ([[2, 3], [3, 3]], 1, [[0, 1], [1, 0]]),
            ([[0, 1], [1, 1]], 1, [[0, 1], [1, 0]]),
            ([[0, 255], [0, 0]], 1, [[0, 1], [1, 0]]),
            # Distance exactly at the cutoff is accepted, one more is not.
            ([[0, 0, 0, 0], [1, 1, 1, 0]], 3, [[0, 1], [1, 0]]),
            ([[0, 0, 0, 0], [1, 1, 1, 0]], 2, []),
            # Sorted by first then second index, whatever the discovery order.
            ([[5], [9], [5], [9]], 0, [[0, 2], [1, 3], [2, 0], [3, 1]]),
        ],
    )
    def test_table(self, rows, cutoff, expected):
        got = packed(np.array(rows, np.uint8), cutoff)
        assert_edges_equal(got, np.array(expected, np.int64).reshape(-1, 2))

    @pytest.mark.parametrize("n", [2, 3, 11])
    @pytest.mark.parametrize("cutoff", [0, 1, U64_MAX])
    def test_zero_columns_pair_everything(self, n, cutoff):
        expected = np.array([[i, j] for i in range(n) for j in range(n) if i != j], np.int64)
        assert_edges_equal(packed(np.zeros((n, 0), np.uint8), cutoff), expected)

    @pytest.mark.parametrize("shape", [(0, 0), (0, 10), (1, 0), (1, 10)])
    def test_fewer_than_two_rows_give_nothing(self, shape):
        assert_edges_equal(packed(np.zeros(shape, np.uint8), U64_MAX), empty_edges())

    def test_cutoff_at_least_length_pairs_all(self, rng):
        rows = rng.integers(0, 256, size=(20, 6), dtype=np.uint8)
        expected = np.array([[i, j] for i in range(20) for j in range(20) if i != j], np.int64)
        for cutoff in (6, 7, 2**63, U64_MAX):
            assert_edges_equal(packed(rows, cutoff), expected)


def packed_edges_by_chunks(rows, cutoff):
    """All pairs within the cutoff, from distances computed a slice of rows at
    a time, for inputs too large for the all-pairs oracle."""
    rows = np.ascontiguousarray(rows, dtype=np.uint8)
    n = rows.shape[0]
    pairs = []
    for start in range(0, n, 256):
        block = rows[start : start + 256]
        d = (block[:, None, :] != rows[None, :, :]).sum(axis=2)
        i, j = np.nonzero(d <= cutoff)
        keep = i + start != j
        pairs.append(np.stack([i[keep] + start, j[keep]], axis=1))
    return np.concatenate(pairs).astype(np.int64) if pairs else np.empty((0, 2), np.int64)


def clouds_of_two_values(rng, n, length, low, high):
    """Rows a flip or so from forty ancestors over two byte values, many of
    them repeated: they fall into small groups agreeing on whole blocks of
    positions, within which 0/1 rows of one word are compared at cutoff 1
    and 2."""
    roots = rng.integers(0, 2, size=(40, length), dtype=np.uint8)
    rows = roots[rng.integers(0, 40, size=n)].copy()
    for r in range(n):
        for p in rng.integers(0, length, size=rng.poisson(1.2)):
            rows[r, p] ^= 1
    return np.where(rows == 1, high, low).astype(np.uint8)


class TestTwoValuedClouds:
    @pytest.mark.parametrize("length", [1, 3, 20, 63, 64])
    @pytest.mark.parametrize("low, high", [(0, 1), (7, 200)])
    @pytest.mark.parametrize("cutoff", [1, 2])
    def test_matches_oracle(self, rng, length, low, high, cutoff):
        rows = clouds_of_two_values(rng, 1500, length, low, high)
        assert_edges_equal(packed(rows, cutoff), packed_edges_by_chunks(rows, cutoff))


class TestDenseDistinctRows:
    """Two-valued rows that fill much of their 2^L words, all different
    (every flip is looked up and written in place, at cutoff 2 where the
    rows come in the order of their words, with the first position lowest
    or highest), and the same with one row repeated, which pairs at
    distance 0."""

    @pytest.mark.parametrize("length, share", [(3, 1.0), (12, 1.0), (13, 0.3)])
    @pytest.mark.parametrize("low, high", [(0, 1), (7, 200)])
    @pytest.mark.parametrize("repeat", [False, True])
    @pytest.mark.parametrize("cutoff", [1, 2])
    @pytest.mark.parametrize("order", ["shuffled", "ascending", "first position highest"])
    def test_matches_oracle(self, rng, length, share, low, high, repeat, cutoff, order):
        words = rng.permutation(1 << length)[: max(2, int(share * (1 << length)))]
        if order != "shuffled":
            words = np.sort(words)
        if repeat:
            words = np.append(words, words[len(words) // 3])
        bits = (words[:, None] >> np.arange(length)) & 1
        if order == "first position highest":
            bits = bits[:, ::-1]
        rows = np.where(bits == 1, high, low).astype(np.uint8)
        assert_edges_equal(packed(rows, cutoff), packed_edges_by_chunks(rows, cutoff))
