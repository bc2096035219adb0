"""codon_neighbors: summed least-base-change distance under the standard genetic code."""

from __future__ import annotations

import itertools
import re

import pytest

from oracle import AMINO_LETTERS, U64_MAX, amino_distance_table, codon_edges
from support import assert_edges_equal, clustered_rows, empty_edges, func, receptor_like_rows

codon = func("codon_neighbors")
TABLE = amino_distance_table()
LETTERS = list(AMINO_LETTERS)


def pairs_found(cutoff):
    """Unordered letter pairs that the module pairs at `cutoff`, from one-letter sequences."""
    edges = codon(LETTERS, cutoff)
    return {frozenset((LETTERS[i], LETTERS[j])) for i, j in edges.tolist() if i < j}


def random_proteins(rng, n, length):
    codes = clustered_rows(rng, n, length, alphabet=len(LETTERS), max_mutations=2)
    return ["".join(LETTERS[c] for c in row) for row in codes]


class TestDistanceTable:
    def test_reference_table_known_facts(self):
        # Sanity of the reference built from the genetic code in this test suite.
        assert len(LETTERS) == 21
        counts = {d: 0 for d in (1, 2, 3)}
        for a, b in itertools.combinations(LETTERS, 2):
            counts[TABLE[a, b]] += 1
        assert counts == {1: 85, 2: 111, 3: 14}
        assert TABLE["F", "L"] == 1 and TABLE["W", "*"] == 1 and TABLE["M", "I"] == 1
        assert TABLE["W", "D"] == 3 and TABLE["K", "C"] == 3 and TABLE["A", "C"] == 2

    @pytest.mark.parametrize("cutoff", [0, 1, 2, 3])
    def test_single_letters_match_reference(self, cutoff):
        expected = {frozenset((a, b)) for a, b in itertools.combinations(LETTERS, 2) if TABLE[a, b] <= cutoff}
        assert pairs_found(cutoff) == expected
        assert len(codon(LETTERS, cutoff)) == 2 * len(expected)

    def test_pair_counts_by_distance(self):
        at = {c: pairs_found(c) for c in (0, 1, 2, 3)}
        assert len(at[0]) == 0
        assert len(at[1]) == 85
        assert len(at[2] - at[1]) == 111
        assert len(at[3] - at[2]) == 14
        assert len(at[3]) == 210

    def test_the_fourteen_distance_three_pairs(self):
        three = {"".join(sorted(p)) for p in pairs_found(3) - pairs_found(2)}
        assert three == {
            "CE", "CK", "CM", "CQ", "DM", "DW", "EF", "FK", "FQ", "HM", "HW", "IW", "MY", "NW",
        }

    @pytest.mark.parametrize(
        "row, one, three",
        [
            ("W", "CGLRS*", "DHIN"),
            ("M", "IKLRTV", "CDHY"),
            ("*", "CEGKLQRSWY", ""),
        ],
    )
    def test_telling_rows(self, row, one, three):
        others = [x for x in LETTERS if x != row]
        seqs = [row] + others
        d1 = {seqs[j] for i, j in codon(seqs, 1).tolist() if i == 0}
        d2 = {seqs[j] for i, j in codon(seqs, 2).tolist() if i == 0}
        assert d1 == set(one)
        assert set(others) - d2 == set(three)


class TestAgainstOracle:
    @pytest.mark.parametrize(
        "n, length",
        [(0, 0), (0, 3), (1, 0), (1, 5), (2, 0), (5, 0), (40, 1), (60, 3), (80, 9), (40, 65), (250, 8)],
    )
    def test_random_sequences(self, rng, n, length):
        seqs = random_proteins(rng, n, length)
        for cutoff in sorted({0, 1, 2, 3, 4, 6, 3 * length, U64_MAX}):
            assert_edges_equal(codon(seqs, cutoff), codon_edges(seqs, cutoff))


    def test_receptor_like_rows(self, rng):
        # Conserved ends: past 4,096 rows the blocks are cut unevenly, where
        # a sample of the rows says their groups hold the fewest pairs.
        codes = receptor_like_rows(rng, 4500, letters=len(LETTERS))
        seqs = ["".join(LETTERS[c] for c in row) for row in codes]
        for cutoff in (0, 1, 2, 3):
            expected = codon_edges(seqs, cutoff)
            assert len(expected) > 0
            assert_edges_equal(codon(seqs, cutoff), expected, f"cutoff {cutoff}")


class TestSmallCases:
    @pytest.mark.parametrize(
        "seqs, cutoff, expected",
        [
            ([], 0, []),
            ([], U64_MAX, []),
            (["MKV"], 100, []),
            (["", ""], 0, [[0, 1], [1, 0]]),
            (["A", "A"], 0, [[0, 1], [1, 0]]),
            (["W", "D"], 2, []),
            (["W", "D"], 3, [[0, 1], [1, 0]]),
            (["MKV", "IKV", "CKV"], 1, [[0, 1], [1, 0]]),
            (["MKV", "IKV", "CKV"], 2, [[0, 1], [1, 0], [1, 2], [2, 1]]),
            (["MKV", "IKV", "CKV"], 3, [[0, 1], [0, 2], [1, 0], [1, 2], [2, 0], [2, 1]]),
            (["FL", "LF", "FF"], 0, []),
            (["FL", "LF", "FF"], 1, [[0, 2], [1, 2], [2, 0], [2, 1]]),
            (["FL", "LF", "FF"], 2, [[0, 1], [0, 2], [1, 0], [1, 2], [2, 0], [2, 1]]),
            (["A*", "AW"], 1, [[0, 1], [1, 0]]),
            (["WWW", "WWW", "WWW"], 0, [[0, 1], [0, 2], [1, 0], [1, 2], [2, 0], [2, 1]]),
            (["WD", "DW"], 5, []),
            (["WD", "DW"], 6, [[0, 1], [1, 0]]),
        ],
    )
    def test_table(self, seqs, cutoff, expected):
        assert_edges_equal(codon(seqs, cutoff), expected)

    def test_large_cutoff_pairs_everything(self, rng):
        seqs = random_proteins(rng, 15, 4)
        expected = [[i, j] for i in range(15) for j in range(15) if i != j]
        for cutoff in (12, 13, U64_MAX):
            assert_edges_equal(codon(seqs, cutoff), expected)


def length_text(r, n, L):
    return f"genotype at index {r} has length {n}, expected {L}"


def byte_text(c, k):
    return f"unrecognized amino-acid byte {c} at flat index {k}"


class TestValidation:
    @pytest.mark.parametrize(
        "seqs, text",
        [
            (["AC", "ACD"], length_text(1, 3, 2)),
            # All lengths are checked before any letter.
            (["ACD", "AC", "XYZ"], length_text(1, 2, 3)),
            (["XA", "AAA"], length_text(1, 3, 2)),
            (["É", "A"], length_text(1, 1, 2)),
            (["A"] * 11 + ["AA"], length_text(11, 2, 1)),
            # Letters, first invalid byte in row-major order.
            (["AZ"], byte_text("'Z'", 1)),
            (["ac"], byte_text("'a'", 0)),
            (["AA", "Aa"], byte_text("'a'", 3)),
            (["AAA", "AAA", "AXB"], byte_text("'X'", 7)),
            (["AAB", "AJA"], byte_text("'B'", 2)),
            (["A-"], byte_text("'-'", 1)),
            (["A."], byte_text("'.'", 1)),
            (["A "], byte_text("' '", 1)),
            (["x"], byte_text("'x'", 0)),
            (['A"'], byte_text("'\"'", 1)),
            # Escaped forms.
            (["A\t"], byte_text("'\\t'", 1)),
            (["A'"], byte_text("'\\''", 1)),
            (["A\\"], byte_text("'\\\\'", 1)),
            (["A\0"], byte_text("'\\0'", 1)),
            (["A\n"], byte_text("'\\n'", 1)),
            (["A\r"], byte_text("'\\r'", 1)),
            (["A\x1b"], byte_text("'\\u{1b}'", 1)),
            (["A\x01"], byte_text("'\\u{1}'", 1)),
            (["A\x1f"], byte_text("'\\u{1f}'", 1)),
            (["A\x7f"], byte_text("'\\u{7f}'", 1)),
            # A non-ASCII character fails on its first UTF-8 byte, shown as a Latin-1 letter.
            (["É", "AA"], byte_text("'Ã'", 0)),
            (["A€"], byte_text("'â'", 1)),  # e2 82 ac
            (["A\u00a0"], byte_text("'Â'", 1)),  # c2 a0
            (["A\U0001f600"], byte_text("'ð'", 1)),  # f0 9f 98 80
        ],
    )
    def test_error_text(self, seqs, text):
        with pytest.raises(ValueError, match=re.escape(text)) as info:
            codon(seqs, 1)
        assert str(info.value) == text

    @pytest.mark.parametrize("cutoff", [0, U64_MAX])
    def test_lone_sequence_still_validated(self, cutoff):
        with pytest.raises(ValueError, match=re.escape(byte_text("'Z'", 1))):
            codon(["AZ"], cutoff)

    @pytest.mark.parametrize("at", [0, 62, 63, 64, 65, 127, 128, 129, 599])
    @pytest.mark.parametrize("bad", ["B", "a", "-", "\x00", "\x7f"])
    def test_first_bad_byte_found_in_long_input(self, at, bad):
        # The letters are checked many bytes at a time: the first bad byte
        # must be reported wherever it falls, not a later one.
        flat = ["ACDEFGHIKLMNPQRSTVWY*"[k % 21] for k in range(600)]
        flat[at] = bad
        if at + 1 < len(flat):
            flat[at + 1] = "Z"
        seqs = ["".join(flat[r * 60 : (r + 1) * 60]) for r in range(10)]
        with pytest.raises(ValueError, match=re.escape(f"at flat index {at}") + "$"):
            codon(seqs, 1)

    def test_every_non_letter_byte_refused(self):
        valid = set(AMINO_LETTERS.encode())
        for b in range(128):
            if b in valid:
                assert_edges_equal(codon([chr(b)], 0), empty_edges())
            else:
                with pytest.raises(ValueError, match="unrecognized amino-acid byte .* at flat index 0"):
                    codon([chr(b)], 0)
