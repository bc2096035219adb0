"""Reading sequences from FASTA files, tables (TSV, CSV, AIRR) and plain text."""

from __future__ import annotations

import gzip
import io
import os
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from genograph._extras import require

PathLike = str | os.PathLike

_GZIP_MAGIC = b"\x1f\x8b"
FASTA_SUFFIXES = {".fa", ".fasta", ".fna", ".faa", ".fas", ".ffn"}
TABLE_SUFFIXES = {".tsv", ".csv", ".tab", ".airr"}


@dataclass
class Sequences:
    """Sequences read from a file, with their names.

    Accepted wherever genograph takes sequences (:func:`genograph.neighbors`
    and the other searches): the names become the result's ``names``.

    Attributes
    ----------
    sequences : list of str
        The sequences, in file order.
    names : numpy.ndarray of str, or None
        One name per sequence (FASTA ids, a table's name column), or None
        when the file has none.
    groups : numpy.ndarray of str, or None
        One group label per sequence (a table's group column, e.g. a V gene)
        when read with ``group_column``; pass it on as ``groups=``.

    Examples
    --------
    >>> seqs = Sequences(["CASSL", "CASSF"], names=np.array(["a", "b"]))
    >>> len(seqs), seqs[1]
    (2, 'CASSF')
    """

    sequences: list[str]
    names: np.ndarray | None = None
    groups: np.ndarray | None = None

    def __len__(self) -> int:
        return len(self.sequences)

    def __getitem__(self, i: int) -> str:
        return self.sequences[i]

    def __iter__(self) -> Iterator[str]:
        return iter(self.sequences)

    def __repr__(self) -> str:
        named = "" if self.names is None else ", named"
        return f"Sequences({len(self)} sequences{named})"


def _is_gzip(path: PathLike) -> bool:
    with open(path, "rb") as handle:
        return handle.read(2) == _GZIP_MAGIC


def open_text(path: PathLike) -> io.TextIOBase:
    """Open a plain or gzip-compressed text file (told apart by its first two bytes)."""
    if _is_gzip(path):
        return io.TextIOWrapper(gzip.open(path, "rb"), encoding="utf-8")
    return open(path, encoding="utf-8")


def read_fasta(path: PathLike) -> Sequences:
    """Read a FASTA file, plain or gzip-compressed.

    Parameters
    ----------
    path : str or os.PathLike
        The file. Compression is recognised by the file's first bytes, not
        its name.

    Returns
    -------
    Sequences
        One sequence per record (its lines joined, white space removed), named
        by the first word after '>' of its header.

    Raises
    ------
    ValueError
        When the file does not start with a '>' header line.

    Examples
    --------
    >>> import tempfile, os
    >>> path = os.path.join(tempfile.mkdtemp(), "toy.fa")
    >>> _ = open(path, "w").write(">s1 first\\nCASS\\nLG\\n>s2\\nCASSF\\n")
    >>> seqs = read_fasta(path)
    >>> seqs.sequences, seqs.names.tolist()
    (['CASSLG', 'CASSF'], ['s1', 's2'])
    """
    names: list[str] = []
    sequences: list[str] = []
    chunks: list[str] = []
    with open_text(path) as handle:
        for number, line in enumerate(handle, start=1):
            if line.startswith(">"):
                if names:
                    sequences.append("".join(chunks))
                    chunks = []
                words = line[1:].split()
                names.append(words[0] if words else "")
            elif not names:
                if line.strip() == "" or line.startswith(";"):
                    continue
                raise ValueError(f"{os.fspath(path)}: line {number} comes before any '>' header; not a FASTA file")
            else:
                chunks.append("".join(line.split()))
    if names:
        sequences.append("".join(chunks))
    return Sequences(sequences, np.array(names, dtype=str) if names else None)


def read_lines(path: PathLike) -> Sequences:
    """Read one sequence a line (plain or gzip), skipping blank lines and '#' comments.

    Parameters
    ----------
    path : str or os.PathLike
        The file.

    Returns
    -------
    Sequences
        The sequences, without names.
    """
    with open_text(path) as handle:
        sequences = [s for s in (line.strip() for line in handle) if s and not s.startswith("#")]
    return Sequences(sequences, None)


def _separator(path: PathLike, sep: str | None) -> str:
    if sep is not None:
        return sep
    suffixes = [s.lower() for s in Path(path).suffixes]
    if ".csv" in suffixes:
        return ","
    if any(s in (".tsv", ".tab", ".airr") for s in suffixes):
        return "\t"
    with open_text(path) as handle:
        first = handle.readline()
    return "\t" if "\t" in first or "," not in first else ","


def read_table(
    path: PathLike,
    column: str = "junction_aa",
    name_column: str | None = None,
    sep: str | None = None,
    missing: str = "error",
    group_column: str | None = None,
) -> Sequences:
    """Read sequences from a column of a TSV, CSV or AIRR rearrangement file.

    Needs pandas (``pip install 'genograph[io]'``).

    Parameters
    ----------
    path : str or os.PathLike
        The table, plain or gzip-compressed.
    column : str, default "junction_aa"
        The column of sequences (AIRR's CDR3 amino-acid junction by default).
    name_column : str, optional
        The column of names; by default ``sequence_id`` when the table has
        one, else no names.
    sep : str, optional
        The field separator; by default a tab for ``.tsv``/``.tab``/``.airr``,
        a comma for ``.csv``, else guessed from the first line.
    missing : {"error", "drop"}, default "error"
        What to do with rows whose sequence is empty: raise, or leave them out.
    group_column : str, optional
        A column of group labels (e.g. ``v_call``) to read into ``groups``.

    Returns
    -------
    Sequences
        The column's values as str (read as text: "NA" stays "NA"), with names
        (and groups).

    Raises
    ------
    ValueError
        When the column is missing, or a row has no sequence and
        ``missing="error"``.

    Examples
    --------
    >>> import tempfile, os
    >>> path = os.path.join(tempfile.mkdtemp(), "rearrangements.tsv")
    >>> _ = open(path, "w").write("sequence_id\\tjunction_aa\\nr1\\tCASSLG\\nr2\\tCASSF\\n")
    >>> seqs = read_table(path)
    >>> seqs.sequences, seqs.names.tolist()
    (['CASSLG', 'CASSF'], ['r1', 'r2'])
    """
    pandas = require("pandas", "io", "read_table()")
    if missing not in ("error", "drop"):
        raise ValueError(f"missing must be 'error' or 'drop', got {missing!r}")
    separator = _separator(path, sep)
    compression = "gzip" if _is_gzip(path) else None
    header = pandas.read_csv(path, sep=separator, nrows=0, compression=compression)
    columns = list(header.columns)
    if column not in columns:
        raise ValueError(f"{os.fspath(path)} has no column {column!r}; its columns are {', '.join(map(repr, columns))}")
    if name_column is None and "sequence_id" in columns and column != "sequence_id":
        name_column = "sequence_id"
    for extra in (name_column, group_column):
        if extra is not None and extra not in columns:
            raise ValueError(
                f"{os.fspath(path)} has no column {extra!r}; its columns are {', '.join(map(repr, columns))}"
            )
    wanted = list(dict.fromkeys(c for c in (column, name_column, group_column) if c is not None))
    table = pandas.read_csv(
        path, sep=separator, usecols=wanted, dtype=str, keep_default_na=False, na_values=[],
        compression=compression,
    )
    sequences = table[column].to_numpy(dtype=object)
    empty = sequences == ""
    if empty.any():
        if missing == "error":
            row = int(np.argmax(empty))
            raise ValueError(
                f"{os.fspath(path)}: row {row} (line {row + 2}) has no sequence in column {column!r}; "
                "pass missing='drop' (--skip-missing) to leave such rows out"
            )
        table = table[~empty]
        sequences = sequences[~empty]
    names = None if name_column is None else table[name_column].to_numpy(dtype=str)
    groups = None if group_column is None else table[group_column].to_numpy(dtype=str)
    return Sequences(sequences.tolist(), names, groups)


def sniff_format(path: PathLike) -> str:
    """'fasta', 'table' or 'lines': by the file name's extension, else by its first line."""
    suffixes = [s.lower() for s in Path(path).suffixes if s.lower() != ".gz"]
    suffix = suffixes[-1] if suffixes else ""
    if suffix in FASTA_SUFFIXES:
        return "fasta"
    if suffix in TABLE_SUFFIXES:
        return "table"
    with open_text(path) as handle:
        for line in handle:
            if line.strip():
                if line.startswith(">"):
                    return "fasta"
                return "table" if ("\t" in line.strip() or "," in line) else "lines"
    return "lines"


def read_sequences(
    path: PathLike,
    column: str | None = None,
    name_column: str | None = None,
    missing: str = "error",
    group_column: str | None = None,
) -> Sequences:
    """Read a FASTA file, a table or a file of one sequence a line, told apart by name and content.

    Parameters
    ----------
    path : str or os.PathLike
        The file, plain or gzip-compressed.
    column : str, optional
        The sequence column of a table (default ``junction_aa``); giving one
        makes the file be read as a table.
    name_column : str, optional
        The name column of a table (default ``sequence_id`` when present).
    missing : {"error", "drop"}, default "error"
        Empty sequences in a table: raise or leave out.
    group_column : str, optional
        A table's column of group labels; makes the file be read as a table.

    Returns
    -------
    Sequences
    """
    kind = "table" if column is not None or group_column is not None else sniff_format(path)
    if kind == "fasta":
        return read_fasta(path)
    if kind == "table":
        return read_table(
            path, column=column or "junction_aa", name_column=name_column, missing=missing, group_column=group_column
        )
    return read_lines(path)


__all__ = ["Sequences", "read_fasta", "read_table", "read_lines", "read_sequences"]
