"""hamming_bitflip_neighbors: the 0/1 fast path and its rules for repeated rows."""

from __future__ import annotations

import re

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from oracle import U64_MAX, bitflip_edges, bitflip_edges_by_chunks, edges_by_masking, packed_edges
from support import assert_edges_equal, clustered_rows, empty_edges, func, layouts_of, many_clustered_rows

bitflip = func("hamming_bitflip_neighbors")
packed = func("hamming_neighbors_packed")

CUTOFF_TEXT = "hamming_bitflip_neighbors supports cutoff in {1, 2}; dispatch elsewhere for larger."
BIALLELIC_TEXT = "hamming_bitflip_neighbors requires biallelic data (0/1 entries)."


def distinct_binary_rows(rng, n, length):
    rows = clustered_rows(rng, n, length, alphabet=2)
    _, first = np.unique(rows, axis=0, return_index=True)
    return rows[np.sort(first)]


class TestAgainstOracle:
    @pytest.mark.parametrize(
        "n, length",
        [(0, 0), (0, 4), (1, 0), (1, 5), (4, 0), (12, 1), (30, 2), (60, 7), (80, 64), (80, 65), (300, 10), (120, 131)],
    )
    @pytest.mark.parametrize("cutoff", [1, 2])
    def test_random_rows_with_repeats(self, rng, n, length, cutoff):
        rows = clustered_rows(rng, n, length, alphabet=2, max_mutations=2)
        assert_edges_equal(bitflip(rows, cutoff), bitflip_edges(rows, cutoff))

    @pytest.mark.parametrize("n, length", [(40, 6), (150, 12), (60, 80)])
    @pytest.mark.parametrize("cutoff", [1, 2])
    def test_distinct_rows_match_general_kernel(self, rng, n, length, cutoff):
        rows = distinct_binary_rows(rng, n, length)
        got = bitflip(rows, cutoff)
        assert_edges_equal(got, packed_edges(rows, cutoff))
        assert_edges_equal(got, packed(rows, cutoff))

    @settings(max_examples=200, derandomize=True, deadline=None, database=None)
    @given(
        st.integers(0, 9).flatmap(
            lambda n: st.integers(0, 4).flatmap(
                lambda length: st.lists(
                    st.lists(st.integers(0, 1), min_size=length, max_size=length), min_size=n, max_size=n
                ).map(lambda rows: np.array(rows, np.uint8).reshape(n, length))
            )
        ),
        st.sampled_from([1, 2]),
    )
    def test_small_matrices(self, rows, cutoff):
        # Short rows make repeats frequent, which is where the rule is subtle.
        assert_edges_equal(bitflip(rows, cutoff), bitflip_edges(rows, cutoff))

    def test_heavy_duplication(self, rng):
        # Few distinct contents, each repeated many times in shuffled order.
        patterns = np.array([[0, 0, 0], [0, 0, 1], [0, 1, 1], [1, 1, 1], [1, 0, 1]], np.uint8)
        rows = patterns[rng.integers(0, len(patterns), size=200)]
        for cutoff in (1, 2):
            assert_edges_equal(bitflip(rows, cutoff), bitflip_edges(rows, cutoff))

    @pytest.mark.parametrize("cutoff", [1, 2])
    def test_memory_layouts_give_the_same_result(self, rng, cutoff):
        rows = clustered_rows(rng, 40, 9, alphabet=2, max_mutations=2)
        expected = bitflip_edges(rows, cutoff)
        for label, view in layouts_of(rows).items():
            assert_edges_equal(bitflip(view, cutoff), expected, label)


def tight_clusters(rng, n, length):
    """Rows a flip or so from three ancestors, so that many agree on whole
    blocks of positions and many repeat, with all-zero and all-one rows mixed in."""
    roots = rng.integers(0, 2, size=(3, length), dtype=np.uint8)
    rows = roots[rng.integers(0, 3, size=n)].copy()
    for r in range(n):
        for p in rng.integers(0, length, size=rng.poisson(1.2)):
            rows[r, p] ^= 1
    rows[rng.integers(0, n, size=n // 50)] = 0
    rows[rng.integers(0, n, size=n // 50)] = 1
    return rows


def half_fixed(rng, n, length):
    """Rows that all agree on their first half and are random in the second:
    one block holds every row, so comparing within groups is the slow way."""
    rows = np.zeros((n, length), dtype=np.uint8)
    rows[:, length // 2 :] = rng.integers(0, 2, size=(n, length - length // 2), dtype=np.uint8)
    return rows


def shuffled_hypercube(rng, length):
    """Every row of `length` bits once, in random order, then a few again."""
    index = rng.permutation(1 << length)
    index = np.concatenate([index, rng.integers(0, 1 << length, size=40)])
    return ((index[:, None] >> np.arange(length)[None, :]) & 1).astype(np.uint8)


class TestManyRows:
    @pytest.mark.parametrize("length, cutoff", [(64, 1), (30, 2)])
    def test_clouds_with_repeats(self, rng, length, cutoff):
        # Past 65,536 rows the block search groups the rows of every block
        # on the pool at once; rows must stay ascending within a group for
        # a repeated row to be told from the last of its bits.
        rows = many_clustered_rows(rng, 90000, length)
        within = edges_by_masking(rows, cutoff)
        # The bit-flip rule: 1 <= d, and the later row the last of its bits.
        _, last_from_end = np.unique(rows[::-1], axis=0, return_index=True)
        is_last = np.zeros(len(rows), dtype=bool)
        is_last[len(rows) - 1 - last_from_end] = True
        a, b = within[:, 0], within[:, 1]
        keep = (rows[a] != rows[b]).any(axis=1) & is_last[np.maximum(a, b)]
        assert keep.sum() > len(rows) // 2
        assert_edges_equal(bitflip(rows, cutoff), within[keep])


class TestSearchWays:
    """Large enough inputs that each way of searching one-word rows is chosen
    somewhere: comparing within block groups (tight clusters), looking flips
    up in a table indexed by the word (a dense cube), or comparing all pairs
    (a few thousand rows that all agree on half their positions)."""

    @pytest.mark.parametrize(
        "make",
        [
            pytest.param(lambda rng: tight_clusters(rng, 1500, 3), id="clusters-3"),
            pytest.param(lambda rng: tight_clusters(rng, 1500, 20), id="clusters-20"),
            pytest.param(lambda rng: tight_clusters(rng, 1500, 33), id="clusters-33"),
            pytest.param(lambda rng: tight_clusters(rng, 1500, 63), id="clusters-63"),
            pytest.param(lambda rng: tight_clusters(rng, 1500, 64), id="clusters-64"),
            pytest.param(lambda rng: tight_clusters(rng, 600, 70), id="clusters-70"),
            pytest.param(lambda rng: half_fixed(rng, 3000, 40), id="half-fixed-40"),
            pytest.param(lambda rng: half_fixed(rng, 3000, 64), id="half-fixed-64"),
            pytest.param(lambda rng: shuffled_hypercube(rng, 12), id="cube-12"),
        ],
    )
    @pytest.mark.parametrize("cutoff", [1, 2])
    def test_matches_oracle(self, rng, make, cutoff):
        rows = make(rng)
        assert_edges_equal(bitflip(rows, cutoff), bitflip_edges_by_chunks(rows, cutoff))


class TestLongRows:
    """Rows of more than 64 positions, with many repeats, compared as the
    general kernel compares them: within the groups of a block of positions
    (clouds of mutants, thousands of rows on the pool), by the all-pairs scan
    where the groups are too large (rows that all agree on half their
    positions, or blocks of over 64 positions at cutoff 1) and by the look-ups
    of every flip where they cost least (few rows, short enough)."""

    @pytest.mark.parametrize("length", [65, 87, 128, 200])
    @pytest.mark.parametrize("cutoff", [1, 2])
    def test_clouds_with_repeats(self, rng, length, cutoff):
        rows = clustered_rows(rng, 4100, length, alphabet=2, max_mutations=2)
        rows[rng.integers(0, len(rows), size=200)] = rows[rng.integers(0, len(rows), size=200)]
        assert len(np.unique(rows, axis=0)) < len(rows) - 500  # many repeated rows
        assert_edges_equal(bitflip(rows, cutoff), bitflip_edges_by_chunks(rows, cutoff))

    @pytest.mark.parametrize(
        "make",
        [
            pytest.param(lambda rng: tight_clusters(rng, 1500, 87), id="clusters-87"),
            pytest.param(lambda rng: half_fixed(rng, 1500, 128), id="half-fixed-128"),
            pytest.param(lambda rng: tight_clusters(rng, 700, 200), id="clusters-200"),
            pytest.param(lambda rng: clustered_rows(rng, 60, 65, alphabet=2, max_mutations=2), id="few-65"),
        ],
    )
    @pytest.mark.parametrize("cutoff", [1, 2])
    def test_every_way_matches_oracle(self, rng, make, cutoff):
        rows = make(rng)
        assert_edges_equal(bitflip(rows, cutoff), bitflip_edges_by_chunks(rows, cutoff))

    @pytest.mark.parametrize("length", [65, 87, 128, 200])
    def test_distinct_rows_match_general_kernel(self, rng, length):
        rows = distinct_binary_rows(rng, 4100, length)
        for cutoff in (1, 2):
            assert_edges_equal(bitflip(rows, cutoff), packed(rows, cutoff), f"cutoff {cutoff}")


class TestSmallCases:
    @pytest.mark.parametrize(
        "rows, cutoff, expected",
        [
            ([[0, 0], [0, 1], [1, 1]], 1, [[0, 1], [1, 0], [1, 2], [2, 1]]),
            ([[0, 0], [0, 1], [1, 1]], 2, [[0, 1], [0, 2], [1, 0], [1, 2], [2, 0], [2, 1]]),
            # Equal rows are never paired with each other.
            ([[1, 0], [1, 0]], 1, []),
            ([[1, 0], [1, 0]], 2, []),
            # Only the last copy of repeated bytes can be the later member of a pair.
            ([[0, 1], [0, 0], [0, 0]], 1, [[0, 2], [2, 0]]),
            ([[0, 0], [0, 0], [0, 1]], 1, [[0, 2], [1, 2], [2, 0], [2, 1]]),
            ([[1], [0], [1], [0]], 1, [[0, 3], [1, 2], [2, 1], [2, 3], [3, 0], [3, 2]]),
            # One column: cutoff 2 finds what cutoff 1 finds.
            ([[0], [1]], 2, [[0, 1], [1, 0]]),
            # Distance 3 is beyond both cutoffs.
            ([[0, 0, 0], [1, 1, 1]], 2, []),
        ],
    )
    def test_table(self, rows, cutoff, expected):
        assert_edges_equal(bitflip(np.array(rows, np.uint8), cutoff), expected)

    @pytest.mark.parametrize("cutoff", [1, 2])
    @pytest.mark.parametrize("n", [2, 5])
    def test_zero_columns_give_nothing(self, n, cutoff):
        assert_edges_equal(bitflip(np.zeros((n, 0), np.uint8), cutoff), empty_edges())

    @pytest.mark.parametrize("cutoff", [1, 2])
    def test_no_rows(self, cutoff):
        assert_edges_equal(bitflip(np.zeros((0, 6), np.uint8), cutoff), empty_edges())


class TestCutoffRules:
    @pytest.mark.parametrize(
        "rows",
        [
            np.zeros((3, 4), np.uint8),  # identical rows
            np.array([[0, 1], [1, 1]], np.uint8),
            np.array([[2, 255], [7, 1]], np.uint8),  # not even 0/1: not read at cutoff 0
            np.zeros((0, 3), np.uint8),
        ],
        ids=["identical", "binary", "non-binary", "no rows"],
    )
    def test_cutoff_zero_is_empty(self, rows):
        assert_edges_equal(bitflip(rows, 0), empty_edges())
        assert_edges_equal(bitflip(rows, False), empty_edges())

    @pytest.mark.parametrize("cutoff", [3, 4, 64, 2**63, U64_MAX])
    @pytest.mark.parametrize(
        "rows",
        [np.array([[0, 1], [1, 1]], np.uint8), np.array([[2, 255]], np.uint8), np.zeros((0, 0), np.uint8)],
        ids=["binary", "non-binary", "empty"],
    )
    def test_cutoff_above_two_refused_before_reading_entries(self, rows, cutoff):
        with pytest.raises(ValueError, match=re.escape(CUTOFF_TEXT)) as info:
            bitflip(rows, cutoff)
        assert str(info.value) == CUTOFF_TEXT


class TestBiallelicCheck:
    @pytest.mark.parametrize("cutoff", [1, 2])
    @pytest.mark.parametrize("value", [2, 3, 128, 255])
    @pytest.mark.parametrize("where", [(0, 0), (2, 1), (4, 3)], ids=["first", "middle", "last"])
    def test_any_non_binary_entry_refused(self, cutoff, value, where):
        rows = np.zeros((5, 4), np.uint8)
        rows[1, 2] = 1
        rows[where] = value
        with pytest.raises(ValueError, match=re.escape(BIALLELIC_TEXT)) as info:
            bitflip(rows, cutoff)
        assert str(info.value) == BIALLELIC_TEXT

    @pytest.mark.parametrize("cutoff", [1, 2])
    def test_non_binary_entry_found_through_any_layout(self, cutoff):
        rows = np.ones((6, 5), np.uint8)
        rows[5, 4] = 9  # logically last, physically first or last depending on the layout
        for label, view in layouts_of(rows).items():
            with pytest.raises(ValueError, match=re.escape(BIALLELIC_TEXT)):
                bitflip(view, cutoff)

    def test_sliced_view_ignores_bytes_outside_it(self):
        # Only the viewed entries matter: the 9s around the slice are never part of the input.
        big = np.full((4, 6), 9, np.uint8)
        big[1:3, 1:4] = [[0, 1, 0], [0, 1, 1]]
        assert_edges_equal(bitflip(big[1:3, 1:4], 1), [[0, 1], [1, 0]])
