"""The plain-word messages of the Python layer, pinned."""

from __future__ import annotations

import re
import sys

import numpy as np
import pytest

import genograph


def raises(kind, text):
    return pytest.raises(kind, match=re.escape(text))


class TestData:
    @pytest.mark.parametrize(
        "data, text",
        [
            (np.zeros(4, np.int64), "data: expected a 2-D uint8 array or a 1-D array of strings, got a 1-D int64 array"),
            (np.zeros((2, 3), np.int32), "got a 2-D int32 array (convert a matrix of small integers with .astype(np.uint8))"),
            (np.zeros((2, 3, 4), np.uint8), "got a 3-D uint8 array"),
            (np.zeros((2, 3), np.float64), "got a 2-D float64 array"),
            ("CASS", "data is a single str; pass a list of sequences, e.g. ['CASS']"),
            (["CASS", 7, "CATS"], "item 1 is int 7; expected every sequence to be a str"),
            (np.array(["AC", None], dtype=object), "item 1 is NoneType None; expected every sequence to be a str"),
            ({"CASS"}, "data must be a list of str, a NumPy array, a pandas Series or the result of a reader, got set"),
        ],
    )
    def test_wrong_kind(self, data, text):
        with raises(TypeError, text):
            genograph.neighbors(data, 1)

    def test_reference_named(self):
        with raises(TypeError, "reference: expected a 2-D uint8 array"):
            genograph.neighbors(["AC"], 1, reference=np.zeros(3))


class TestCutoffAndOptions:
    @pytest.mark.parametrize(
        "cutoff, kind, text",
        [
            (-1, ValueError, "cutoff must be >= 0, got -1"),
            (1.0, TypeError, "cutoff must be a whole number >= 0, got the float 1.0; pass 1"),
            (1.5, TypeError, "cutoff must be a whole number >= 0, got float 1.5"),
            ("2", TypeError, "cutoff must be a whole number >= 0, got str '2'"),
            (True, TypeError, "cutoff must be a whole number >= 0, got True"),
        ],
    )
    def test_cutoff(self, cutoff, kind, text):
        for function in (genograph.neighbors, genograph.count_neighbors, genograph.components):
            with raises(kind, text):
                function(["AC", "AT"], cutoff)

    def test_numpy_integer_cutoff(self):
        assert genograph.neighbors(["AC", "AT"], np.int64(1)).pairs.tolist() == [[0, 1], [1, 0]]

    @pytest.mark.parametrize(
        "options, text",
        [
            ({"metric": "levenshtein"}, "metric must be 'hamming' or 'codon', got 'levenshtein'"),
            ({"lengths": "pad"}, "lengths must be 'error' or 'group', got 'pad'"),
            ({"threads": 0}, "threads must be a positive whole number or None (all processors), got 0"),
            ({"max_edges": -5}, "max_edges must be a whole number >= 0 or None, got -5"),
            ({"groups": [1, 2, 3]}, "groups must have one label per sequence (2), got shape (3,)"),
            ({"reference": ["AC"], "unique": True}, "unique=True applies to all-pairs searches"),
            ({"reference": ["AC"], "groups": [1, 2]}, "with a reference, groups needs reference_groups"),
            ({"reference_groups": [1]}, "reference_groups needs groups for the data as well"),
        ],
    )
    def test_options(self, options, text):
        with raises(ValueError, text):
            genograph.neighbors(["AC", "AT"], 1, **options)

    def test_progress_kind(self):
        with raises(TypeError, "progress must be True, False or a callable(done, total), got int"):
            genograph.neighbors(["AC", "AT"], 1, progress=3)


class TestLengths:
    @pytest.mark.parametrize("distances", [False, True])
    def test_first_offending_item_and_both_lengths(self, distances):
        text = ("data: sequence 2 ('CASSLGQ', named 'c') has length 7, but sequence 0 has length 4; "
                "all sequences must have one length")
        data = genograph.Sequences(["CASS", "CATS", "CASSLGQ", "CA"], np.array(["a", "b", "c", "d"]))
        with raises(ValueError, text):
            genograph.neighbors(data, 1, distances=distances)

    def test_long_sequences_are_shortened(self):
        with raises(ValueError, "sequence 1 ('CASSLGQETQYF...') has length 13"):
            genograph.neighbors(["CASS", "CASSLGQETQYFA"], 1)

    def test_reference_length(self):
        with raises(ValueError, "reference: sequence 0 ('CAS') has length 3, but sequence 0 of data has length 4"):
            genograph.neighbors(["CASS"], 1, reference=["CAS"])

    @pytest.mark.parametrize("distances", [False, True])
    def test_codon_lengths(self, distances):
        with raises(ValueError, "sequence 1 ('KK') has length 2, but sequence 0 has length 3"):
            genograph.neighbors(["CAS", "KK"], 1, metric="codon", distances=distances)


class TestCodonAlphabet:
    @pytest.mark.parametrize(
        "data, text",
        [
            (["CASSLG", "CASSXG"],
             "sequence 1 ('CASSXG') has 'X' at position 4; codon distance needs the 20 amino-acid letters and '*'"),
            (["CAS-LG", "CASSLG"], "sequence 0 ('CAS-LG') has '-' at position 3; gaps ('-', '.') have no codon distance"),
            (["CASSLG", "CA.SLG"], "sequence 1 ('CA.SLG') has '.' at position 2; gaps"),
            (["CASSLG", "CASSLé"], "sequence 1 ('CASSLé') has 'é' at position 5"),
            (["CASSLG", "cassl1"], "sequence 1 ('cassl1') has '1' at position 5"),
        ],
    )
    def test_letters(self, data, text):
        with raises(ValueError, text):
            genograph.neighbors(data, 1, metric="codon", lengths="group")

    def test_names_in_message(self):
        seqs = genograph.Sequences(["CASS", "CABS"], np.array(["r1", "r2"]))
        with raises(ValueError, "sequence 1 ('CABS', named 'r2') has 'B' at position 2"):
            genograph.count_neighbors(seqs, 1, metric="codon")

    def test_matrix_of_letters(self):
        rows = np.frombuffer(b"CASSCAZS", dtype=np.uint8).reshape(2, 4)
        with raises(ValueError, "sequence 1 ('CAZS') has 'Z' at position 2"):
            genograph.neighbors(rows, 1, metric="codon")


class TestOptionalLibraries:
    @pytest.mark.parametrize(
        "module, call, text",
        [
            ("networkx", lambda r: r.to_networkx(), "to_networkx() needs networkx: pip install 'genograph[graph]'"),
            ("igraph", lambda r: r.to_igraph(), "to_igraph() needs python-igraph: pip install 'genograph[graph]'"),
            ("scipy.sparse", lambda r: r.to_csr(), "to_csr() needs scipy.sparse: pip install 'genograph[graph]'"),
            ("pandas", lambda r: r.to_pandas(), "to_pandas() needs pandas: pip install 'genograph[io]'"),
        ],
    )
    def test_missing_library_names_the_extra(self, monkeypatch, module, call, text):
        monkeypatch.setitem(sys.modules, module, None)
        with raises(ImportError, text):
            call(genograph.neighbors(["AC", "AT"], 1))

    def test_read_table_needs_pandas(self, monkeypatch, tmp_path):
        monkeypatch.setitem(sys.modules, "pandas", None)
        (tmp_path / "t.tsv").write_text("junction_aa\nCASS\n")
        with raises(ImportError, "read_table() needs pandas: pip install 'genograph[io]'"):
            genograph.read_table(tmp_path / "t.tsv")

    def test_query_result_is_not_a_graph(self):
        result = genograph.neighbors(["AC"], 1, reference=["AT"])
        with raises(ValueError, "components() needs an all-pairs result"):
            result.components()
