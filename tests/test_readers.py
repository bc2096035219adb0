"""Readers: FASTA (plain, gzip, multi-line), AIRR TSV, CSV and plain text, and their errors."""

from __future__ import annotations

import gzip
import re

import numpy as np
import pytest

import genograph
from genograph.readers import read_lines, read_sequences, sniff_format

FASTA = ">r1 TRBV5-1 first\nCASS\nLGQ\n\n>r2\nCASSLEQ\n>r3 desc\n  CASS\tQEQ \n"
AIRR = (
    "sequence_id\tv_call\tjunction_aa\tproductive\n"
    "a1\tTRBV5-1\tCASSLGQ\tT\n"
    "a2\tTRBV6-2\tNA\tT\n"
    "a3\tTRBV5-1\tCASSQEQ\tF\n"
)


def write(path, text, compress=False):
    data = text.encode()
    path.write_bytes(gzip.compress(data) if compress else data)
    return path


class TestFasta:
    @pytest.mark.parametrize("compress", [False, True])
    @pytest.mark.parametrize("name", ["seqs.fa", "seqs.fa.gz", "seqs.txt"])
    def test_records_and_names(self, tmp_path, compress, name):
        # Compression is told by the first bytes, whatever the name says.
        seqs = genograph.read_fasta(write(tmp_path / name, FASTA, compress))
        assert seqs.sequences == ["CASSLGQ", "CASSLEQ", "CASSQEQ"]
        assert seqs.names.tolist() == ["r1", "r2", "r3"]

    def test_empty_record_and_header_without_name(self, tmp_path):
        seqs = genograph.read_fasta(write(tmp_path / "x.fa", ">\nAC\n>b\n"))
        assert seqs.sequences == ["AC", ""] and seqs.names.tolist() == ["", "b"]

    def test_not_fasta(self, tmp_path):
        with pytest.raises(ValueError, match=re.escape("x.fa: line 1 comes before any '>' header; not a FASTA file")):
            genograph.read_fasta(write(tmp_path / "x.fa", "CASS\n>r1\nCASS\n"))

    def test_missing_file(self, tmp_path):
        with pytest.raises(FileNotFoundError):
            genograph.read_fasta(tmp_path / "none.fa")

    def test_result_feeds_neighbors(self, tmp_path):
        seqs = genograph.read_fasta(write(tmp_path / "x.fa", FASTA))
        result = genograph.neighbors(seqs, 1)
        assert result.pairs.tolist() == [[0, 1], [1, 0], [1, 2], [2, 1]]
        assert result.names.tolist() == ["r1", "r2", "r3"]


class TestTables:
    @pytest.fixture(autouse=True)
    def _needs_pandas(self):
        pytest.importorskip("pandas")

    @pytest.mark.parametrize("compress", [False, True])
    def test_airr_tsv(self, tmp_path, compress):
        seqs = genograph.read_table(write(tmp_path / "rearrangements.tsv", AIRR, compress))
        # 'NA' is a sequence (asparagine, alanine), not a missing value.
        assert seqs.sequences == ["CASSLGQ", "NA", "CASSQEQ"]
        assert seqs.names.tolist() == ["a1", "a2", "a3"]
        assert seqs.groups is None

    def test_csv_with_columns_chosen(self, tmp_path):
        path = write(tmp_path / "t.csv", "id,cdr3,v\nx,CASS,V1\ny,CATS,V2\n")
        seqs = genograph.read_table(path, column="cdr3", name_column="id", group_column="v")
        assert seqs.sequences == ["CASS", "CATS"] and seqs.names.tolist() == ["x", "y"]
        assert seqs.groups.tolist() == ["V1", "V2"]

    def test_separator_guessed_from_content(self, tmp_path):
        seqs = genograph.read_table(write(tmp_path / "t.data", "junction_aa,x\nCASS,1\n"))
        assert seqs.sequences == ["CASS"] and seqs.names is None

    def test_missing_column(self, tmp_path):
        path = write(tmp_path / "t.tsv", AIRR)
        with pytest.raises(ValueError, match=re.escape("has no column 'cdr3'; its columns are 'sequence_id', 'v_call'")):
            genograph.read_table(path, column="cdr3")

    def test_empty_sequence(self, tmp_path):
        path = write(tmp_path / "t.tsv", "sequence_id\tjunction_aa\na\tCASS\nb\t\nc\tCATS\n")
        with pytest.raises(ValueError, match=re.escape("row 1 (line 3) has no sequence in column 'junction_aa'")):
            genograph.read_table(path)
        seqs = genograph.read_table(path, missing="drop")
        assert seqs.sequences == ["CASS", "CATS"] and seqs.names.tolist() == ["a", "c"]


class TestDetection:
    @pytest.mark.parametrize(
        "name, text, kind",
        [
            ("a.fasta", FASTA, "fasta"),
            ("a.faa.gz", FASTA, "fasta"),
            ("a.tsv", AIRR, "table"),
            ("a", FASTA, "fasta"),
            ("a", AIRR, "table"),
            ("a.txt", "CASS\nCATS\n", "lines"),
        ],
    )
    def test_sniff(self, tmp_path, name, text, kind):
        assert sniff_format(write(tmp_path / name, text, compress=name.endswith(".gz"))) == kind

    def test_plain_lines(self, tmp_path):
        seqs = read_lines(write(tmp_path / "a.txt", "# comment\nCASS\n\nCATS\n", compress=True))
        assert seqs.sequences == ["CASS", "CATS"] and seqs.names is None

    def test_read_sequences_dispatches(self, tmp_path):
        pytest.importorskip("pandas")
        assert read_sequences(write(tmp_path / "a.tsv", AIRR)).sequences[0] == "CASSLGQ"
        assert read_sequences(write(tmp_path / "b", AIRR), column="v_call").sequences[0] == "TRBV5-1"
        assert read_sequences(write(tmp_path / "c.fa", FASTA)).names[0] == "r1"


def test_sequences_object():
    seqs = genograph.Sequences(["AA", "AT"], np.array(["x", "y"]))
    assert len(seqs) == 2 and list(seqs) == ["AA", "AT"] and seqs[1] == "AT"
    assert repr(seqs) == "Sequences(2 sequences, named)"
