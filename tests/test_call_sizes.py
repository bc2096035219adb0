"""Calls of a few hundred to a few thousand rows, which run on the calling thread.

Their edges are placed one of two ways: straight into each row's slots when
they are few (each row's partners in ascending order as the row scan finds
them, or sorted row by row after a block search), through the row ranges'
sort when they are more. The inputs below sit on both sides of that size,
through the row scan (the Hamming scan over bit planes, every pair, codon),
the block searches (bit planes, one-word 0/1 rows) and the bit-flip search
that drops repeated rows, each checked against the brute-force oracle.
"""

from __future__ import annotations

import numpy as np
import pytest

from oracle import bitflip_edges_by_chunks, codon_edges, hamming_matrix_by_values, packed_edges_from_matrix
from support import assert_edges_equal, func

DNA = "ACGT"
AMINO = "ACDEFGHIKLMNPQRSTVWY"


def clouds(rng, n: int, length: int, alphabet: int, per_seed: int) -> np.ndarray:
    """n rows, each a copy of one of n / per_seed random seeds with one position redrawn.

    Rows of one seed are within 2 of each other: about per_seed edges a row.
    """
    seeds = rng.integers(0, alphabet, size=(max(1, n // per_seed), length), dtype=np.uint8)
    rows = seeds[rng.integers(0, len(seeds), size=n)]
    rows[np.arange(n), rng.integers(0, length, size=n)] = rng.integers(0, alphabet, size=n)
    return rows


def as_strings(rows: np.ndarray, letters: str) -> list[str]:
    table = np.array(list(letters))
    return ["".join(row) for row in table[rows]]


# (n, length, alphabet, rows per seed, cutoff): from a few hundred edges to
# some 120,000 on fewer than 4096 rows.
HAMMING_CASES = [
    pytest.param(200, 20, 4, 20, 2, id="scan-few"),
    pytest.param(300, 20, 4, 300, 2, id="scan-one-cloud"),
    pytest.param(250, 20, 4, 20, 20, id="every-pair"),
    pytest.param(1500, 20, 4, 8, 2, id="blocks-few"),
    pytest.param(1000, 20, 4, 40, 2, id="blocks-near"),
    pytest.param(3000, 20, 4, 40, 2, id="blocks-many"),
    pytest.param(600, 30, 2, 30, 2, id="one-word-blocks"),
]


class TestHamming:
    @pytest.mark.parametrize("n, length, alphabet, per_seed, cutoff", HAMMING_CASES)
    def test_packed_and_strings_match_oracle(self, rng, n, length, alphabet, per_seed, cutoff):
        rows = clouds(rng, n, length, alphabet, per_seed)
        expected = packed_edges_from_matrix(hamming_matrix_by_values(rows), cutoff)
        assert_edges_equal(func("hamming_neighbors_packed")(rows, cutoff), expected, "packed")
        assert_edges_equal(func("hamming_neighbors_strings")(as_strings(rows, DNA), cutoff), expected, "strings")


class TestBitflip:
    # Repeated rows are no pairs: their earlier copies are dropped after
    # the compares, and the edges are counted again.
    @pytest.mark.parametrize(
        "n, per_seed, cutoff",
        [(300, 10, 1), (1000, 8, 2), (1000, 40, 2), (3500, 40, 2)],
    )
    def test_matches_oracle(self, rng, n, per_seed, cutoff):
        rows = clouds(rng, n, 24, 2, per_seed)
        expected = bitflip_edges_by_chunks(rows, cutoff)
        assert_edges_equal(func("hamming_bitflip_neighbors")(rows, cutoff), expected)


class TestCodon:
    @pytest.mark.parametrize("n, per_seed, cutoff", [(200, 20, 2), (600, 60, 3), (600, 600, 4)])
    def test_matches_oracle(self, rng, n, per_seed, cutoff):
        sequences = as_strings(clouds(rng, n, 12, len(AMINO), per_seed), AMINO)
        assert_edges_equal(func("codon_neighbors")(sequences, cutoff), codon_edges(sequences, cutoff))
