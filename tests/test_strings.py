"""hamming_neighbors_strings: byte-wise Hamming distance over UTF-8 encodings."""

from __future__ import annotations

import re

import numpy as np
import pytest

from oracle import U64_MAX, edges_by_masking, string_edges
from support import assert_edges_equal, clustered_rows, empty_edges, func, many_clustered_rows, receptor_like_rows

strings = func("hamming_neighbors_strings")
packed = func("hamming_neighbors_packed")


def random_strings(rng, n, length, alphabet):
    codes = clustered_rows(rng, n, length, alphabet=len(alphabet))
    return ["".join(alphabet[c] for c in row) for row in codes]


class TestAgainstOracle:
    @pytest.mark.parametrize(
        "n, length, alphabet",
        [
            (0, 3, "ACGT"),
            (1, 4, "ACGT"),
            (2, 0, "ACGT"),
            (40, 1, "ab"),
            (60, 9, "ACGT"),
            (50, 70, "01"),
            (250, 15, "ACGT"),
            # Two-byte characters: one differing character may be one or two differing bytes.
            (60, 5, "éèêëàÿ"),
            (40, 6, "ab€"),  # mixed widths are fine as long as byte lengths agree
        ],
    )
    def test_random_strings(self, rng, n, length, alphabet):
        genotypes = random_strings(rng, n, length, alphabet)
        if len({len(g.encode()) for g in genotypes}) > 1:
            genotypes = [g for g in genotypes if len(g.encode()) == len(genotypes[0].encode())]
        for cutoff in (0, 1, 2, 3 * length, U64_MAX):
            assert_edges_equal(strings(genotypes, cutoff), string_edges(genotypes, cutoff))

    @pytest.mark.parametrize("n, length", [(4100, 15), (600, 30), (1500, 600)])
    def test_amino_acid_clouds(self, rng, n, length):
        # Twenty letters, past the bit planes: the rows are grouped by their
        # blocks' bytes, on the pool for thousands of rows; at cutoff 0 by
        # the whole row (the equal rows); rows of any length (600 letters:
        # a long protein's variants).
        genotypes = random_strings(rng, n, length, "ACDEFGHIKLMNPQRSTVWY")
        for cutoff in (0, 1, 2, 3):
            expected = string_edges(genotypes, cutoff)
            assert len(expected) > 0
            assert_edges_equal(strings(genotypes, cutoff), expected, f"cutoff {cutoff}")

    def test_many_amino_acid_rows(self, rng):
        # Past 65,536 rows, grouped by the hashes of their blocks' bytes on
        # the pool, every block's rows at once.
        letters = np.frombuffer(b"ACDEFGHIKLMNPQRSTVWY", np.uint8)
        codes = many_clustered_rows(rng, 70000, 12, alphabet=20)
        genotypes = [bytes(row).decode() for row in letters[codes]]
        for cutoff in (0, 1, 2):
            expected = edges_by_masking(codes, cutoff)
            assert len(expected) > 0
            assert_edges_equal(strings(genotypes, cutoff), expected, f"cutoff {cutoff}")

    def test_receptor_like_rows(self, rng):
        # Conserved ends: past 4,096 rows the blocks are cut where a sample
        # of the rows says their groups hold the fewest pairs, not evenly.
        letters = np.frombuffer(b"ACDEFGHIKLMNPQRSTVWY", np.uint8)
        codes = receptor_like_rows(rng, 6000)
        genotypes = [bytes(row).decode() for row in letters[codes]]
        for cutoff in (1, 2, 3, 4):
            expected = edges_by_masking(codes, cutoff)
            assert len(expected) > 0
            assert_edges_equal(strings(genotypes, cutoff), expected, f"cutoff {cutoff}")

    def test_same_as_packed_utf8_matrix(self, rng):
        genotypes = random_strings(rng, 80, 6, "xyzé")
        genotypes = [g for g in genotypes if len(g.encode()) == len(genotypes[0].encode())]
        matrix = np.array([list(g.encode()) for g in genotypes], np.uint8)
        for cutoff in (0, 1, 2, 4):
            np.testing.assert_array_equal(strings(genotypes, cutoff), packed(matrix, cutoff))


class TestSmallCases:
    @pytest.mark.parametrize(
        "genotypes, cutoff, expected",
        [
            ([], 0, []),
            ([], U64_MAX, []),
            (["abc"], 3, []),
            (["abc", "abd", "xyz"], 1, [[0, 1], [1, 0]]),
            (["é", "ab"], 2, [[0, 1], [1, 0]]),
            (["é", "ab"], 1, []),
            (["é", "è"], 1, [[0, 1], [1, 0]]),  # c3 a9 vs c3 a8: one byte differs
            (["A", "a"], 0, []),
            (["A", "a"], 1, [[0, 1], [1, 0]]),
            (["", "", ""], 0, [[0, 1], [0, 2], [1, 0], [1, 2], [2, 0], [2, 1]]),
            (["ab", "ab", "ab"], 0, [[0, 1], [0, 2], [1, 0], [1, 2], [2, 0], [2, 1]]),
            (["a\0b", "a\0c"], 1, [[0, 1], [1, 0]]),  # NUL is an ordinary byte
        ],
    )
    def test_table(self, genotypes, cutoff, expected):
        assert_edges_equal(strings(genotypes, cutoff), expected)


class TestLengthCheck:
    @pytest.mark.parametrize(
        "genotypes, text",
        [
            (["abc", "ab"], "genotype at index 1 has length 2, expected 3"),
            (["ab", "abc", "a"], "genotype at index 1 has length 3, expected 2"),
            (["é", "e"], "genotype at index 1 has length 1, expected 2"),
            (["", "x"], "genotype at index 1 has length 1, expected 0"),
            (["ab"] * 12 + ["a" * 1000], "genotype at index 12 has length 1000, expected 2"),
            (["aaaa", "aaaa", "€"], "genotype at index 2 has length 3, expected 4"),
        ],
    )
    def test_first_differing_length_reported(self, genotypes, text):
        for cutoff in (0, 1, U64_MAX):
            with pytest.raises(ValueError, match=re.escape(text)) as info:
                strings(genotypes, cutoff)
            assert str(info.value) == text

    def test_single_string_of_any_length(self):
        assert_edges_equal(strings(["x" * 500], 0), empty_edges())
