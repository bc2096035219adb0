"""Turning what users hold into genotypes the native modules take, with plain-word errors.

Every accepted kind of input becomes a :class:`Genotypes`: either a 2-D
``uint8`` matrix (one row a genotype) or a list of ``str``, plus optional
names. The native searches take the matrix or the list as they are; the
second module takes all bytes back to back with their offsets, built here
only when a call needs them.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

#: The letters of the codon distance: the 20 amino acids and '*' for a stop.
AMINO_LETTERS = "ACDEFGHIKLMNPQRSTVWY*"
_AMINO_BYTES = AMINO_LETTERS.encode("ascii")
_AMINO_LOWER = AMINO_LETTERS.lower().replace("*", "").encode("ascii")
_IS_AMINO = np.zeros(256, dtype=bool)
_IS_AMINO[np.frombuffer(_AMINO_BYTES, dtype=np.uint8)] = True

METRICS = ("hamming", "codon")


def shown(text: str, width: int = 12) -> str:
    """A sequence shortened for a message: its first letters and '...' when long."""
    return text if len(text) <= width else text[:width] + "..."


def describe_array(array: np.ndarray) -> str:
    """'a 1-D int64 array': the words used in messages about arrays."""
    return f"a {array.ndim}-D {array.dtype} array"


@dataclass
class Genotypes:
    """Genotypes ready for a search: a uint8 matrix or a list of str, and their names.

    ``encoding`` turns the strings into the bytes compared: UTF-8, or latin-1
    for strings that stand for bytes (a NumPy bytes array), one char a byte.
    """

    matrix: np.ndarray | None = None
    strings: list[str] | None = None
    names: np.ndarray | None = None
    encoding: str = "utf-8"
    _lengths: np.ndarray | None = field(default=None, repr=False)
    # The strings joined, when the input check already made it: joining
    # megabytes of text is a good part of the layer's own time.
    _joined: str | None = field(default=None, repr=False)
    _packed: tuple[np.ndarray, np.ndarray] | None = field(default=None, repr=False)

    @property
    def n(self) -> int:
        if self.matrix is not None:
            return int(self.matrix.shape[0])
        assert self.strings is not None
        return len(self.strings)

    def label(self, i: int) -> str:
        """How messages name item i: "sequence 17 ('CASSLG...')", with ", named 'r17'" when it has a name."""
        text = self.text(i)
        if self.names is not None:
            return f"sequence {i} ({shown(text)!r}, named {str(self.names[i])!r})"
        return f"sequence {i} ({shown(text)!r})"

    def text(self, i: int) -> str:
        """Item i as text (a matrix row as its byte values when they are not letters)."""
        if self.strings is not None:
            return self.strings[i]
        row = self.matrix[i]
        if row.size and row.max() < 10:
            return "".join(map(str, row.tolist()))
        return bytes(row).decode("latin-1")

    def lengths(self) -> np.ndarray:
        """Length of each genotype in bytes (of the strings' encoding)."""
        if self._lengths is None:
            if self.matrix is not None:
                self._lengths = np.full(self.n, self.matrix.shape[1], dtype=np.int64)
            else:
                self._lengths = np.diff(self.packed()[1])
        return self._lengths

    def packed(self) -> tuple[np.ndarray, np.ndarray]:
        """All bytes back to back (1-D uint8) and the N + 1 offsets (int64) of the genotypes."""
        if self._packed is None:
            if self.matrix is not None:
                n, width = self.matrix.shape
                data = np.ascontiguousarray(self.matrix).reshape(-1)
                offsets = np.arange(n + 1, dtype=np.int64) * width
            else:
                strings = self.strings
                joined = self.joined()
                blob = joined.encode(self.encoding)
                if len(blob) == len(joined):
                    sizes = np.fromiter(map(len, strings), dtype=np.int64, count=len(strings))
                else:
                    sizes = np.fromiter((len(s.encode("utf-8")) for s in strings), dtype=np.int64, count=len(strings))
                offsets = np.zeros(len(strings) + 1, dtype=np.int64)
                np.cumsum(sizes, out=offsets[1:])
                data = np.frombuffer(blob, dtype=np.uint8)
            self._packed = (data, offsets)
        return self._packed

    def joined(self) -> str:
        """The strings back to back (kept for the next caller)."""
        assert self.strings is not None
        if self._joined is None:
            self._joined = "".join(self.strings)
        return self._joined

    def as_strings(self) -> list[str]:
        """The genotypes as a list of str (matrix rows decoded as ASCII letters)."""
        if self.strings is not None:
            return self.strings
        n, width = self.matrix.shape
        if width == 0:
            return [""] * n
        rows = np.ascontiguousarray(self.matrix).view(f"S{width}").reshape(-1)
        return [row.decode("latin-1") for row in rows.tolist()]


def _strings_from_list(items: Sequence[Any], what: str) -> Genotypes:
    strings = items if isinstance(items, list) else list(items)
    try:
        joined = "".join(strings)
    except TypeError:
        for i, item in enumerate(strings):
            if not isinstance(item, str):
                raise TypeError(
                    f"{what} {i} is {type(item).__name__} {item!r}; expected every sequence to be a str"
                ) from None
        raise
    return Genotypes(strings=strings, _joined=joined)


def _from_unicode_array(array: np.ndarray) -> Genotypes:
    n = array.shape[0]
    width = array.dtype.itemsize // 4
    codes = np.ascontiguousarray(array).view(np.uint32).reshape(n, width)
    # ASCII strings that all fill the width are a byte matrix as they stand.
    if width and n and codes.max() < 128 and codes[:, -1].all():
        return Genotypes(matrix=codes.astype(np.uint8))
    return Genotypes(strings=array.tolist())


def _from_bytes_array(array: np.ndarray) -> Genotypes:
    n = array.shape[0]
    width = array.dtype.itemsize
    matrix = np.ascontiguousarray(array).view(np.uint8).reshape(n, width)
    if width == 0 or n == 0 or matrix[:, -1].all():
        return Genotypes(matrix=matrix.copy())
    # Shorter items are padded with zero bytes: keep each one's own length,
    # and its bytes as they are (latin-1 gives each byte one char and back).
    return Genotypes(strings=[item.decode("latin-1") for item in array.tolist()], encoding="latin-1")


def to_genotypes(data: Any, what: str = "data") -> Genotypes:
    """Accept every supported kind of input, or raise TypeError in plain words.

    Parameters
    ----------
    data
        A list or tuple of str, a 1-D NumPy str, bytes or object array, a
        pandas Series, a 2-D uint8 (or bool) matrix, or a :class:`Sequences`.
    what
        The argument's name in messages ("data" or "reference").
    """
    from genograph.readers import Sequences

    if isinstance(data, Genotypes):
        return data
    if isinstance(data, Sequences):
        genotypes = to_genotypes(data.sequences, what)
        genotypes.names = None if data.names is None else np.asarray(data.names)
        return genotypes
    if isinstance(data, (str, bytes)):
        raise TypeError(
            f"{what} is a single {type(data).__name__}; pass a list of sequences, e.g. [{shown(str(data))!r}]"
        )
    series_type = _pandas_series_type()
    if series_type is not None and isinstance(data, series_type):
        genotypes = to_genotypes(data.to_numpy(dtype=object), what)
        genotypes.names = data.index.to_numpy()
        return genotypes
    if isinstance(data, np.ndarray):
        return _from_array(data, what)
    if isinstance(data, (list, tuple)):
        return _strings_from_list(data, "item")
    if isinstance(data, Sequence):
        return _strings_from_list(list(data), "item")
    raise TypeError(
        f"{what} must be a list of str, a NumPy array, a pandas Series or the result of a reader, "
        f"got {type(data).__name__}"
    )


def _from_array(array: np.ndarray, what: str) -> Genotypes:
    kind = array.dtype.kind
    if array.ndim == 1 and kind == "U":
        return _from_unicode_array(array)
    if array.ndim == 1 and kind == "S":
        return _from_bytes_array(array)
    if array.ndim == 1 and kind == "O":
        return _strings_from_list(array.tolist(), "item")
    if array.ndim == 2 and array.dtype == np.uint8:
        return Genotypes(matrix=array)
    if array.ndim == 2 and array.dtype == np.bool_:
        return Genotypes(matrix=array.view(np.uint8))
    hint = ""
    if array.ndim == 2 and kind in "iu":
        hint = " (convert a matrix of small integers with .astype(np.uint8))"
    elif array.ndim == 1 and kind in "iub":
        hint = " (one genotype a row: pass a 2-D matrix, e.g. array.reshape(1, -1))"
    raise TypeError(
        f"{what}: expected a 2-D uint8 array or a 1-D array of strings, got {describe_array(array)}{hint}"
    )


def _pandas_series_type() -> type | None:
    import sys

    pandas = sys.modules.get("pandas")
    return None if pandas is None else pandas.Series


def check_cutoff(cutoff: Any) -> int:
    """The cutoff as an int >= 0, or a ValueError/TypeError that says what is wrong."""
    if isinstance(cutoff, (bool, np.bool_)):
        raise TypeError(f"cutoff must be a whole number >= 0, got {cutoff!r}")
    if isinstance(cutoff, (int, np.integer)):
        value = int(cutoff)
    elif isinstance(cutoff, (float, np.floating)) and float(cutoff).is_integer():
        raise TypeError(f"cutoff must be a whole number >= 0, got the float {cutoff!r}; pass {int(cutoff)}")
    else:
        raise TypeError(f"cutoff must be a whole number >= 0, got {type(cutoff).__name__} {cutoff!r}")
    if value < 0:
        raise ValueError(f"cutoff must be >= 0, got {value}")
    return value


def check_metric(metric: Any) -> str:
    if metric not in METRICS:
        raise ValueError(f"metric must be 'hamming' or 'codon', got {metric!r}")
    return metric


def prepare_codon(genotypes: Genotypes) -> Genotypes:
    """Check the codon alphabet; lowercase letters are taken as their capitals.

    Raises ValueError naming the first sequence and position whose letter is
    not one of the 20 amino acids or '*', with a word for gaps.
    """
    if genotypes.strings is not None:
        blob = genotypes.joined().encode(genotypes.encoding)
    else:
        blob = np.ascontiguousarray(genotypes.matrix).tobytes()
    if not blob.translate(None, _AMINO_BYTES):
        return genotypes
    if not blob.translate(None, _AMINO_BYTES + _AMINO_LOWER):
        if genotypes.strings is not None:
            return Genotypes(strings=[s.upper() for s in genotypes.strings], names=genotypes.names,
                             encoding=genotypes.encoding)
        return Genotypes(matrix=np.frombuffer(blob.upper(), dtype=np.uint8).reshape(genotypes.matrix.shape).copy(),
                         names=genotypes.names)
    upper = np.frombuffer(blob.upper(), dtype=np.uint8)
    first = int(np.argmin(_IS_AMINO[upper]))
    _, offsets = genotypes.packed()
    i = int(np.searchsorted(offsets, first, side="right")) - 1
    position = first - int(offsets[i])
    text = genotypes.text(i)
    letter = blob[first:first + 1].decode("latin-1")
    if genotypes.strings is not None and not text.isascii():
        # Report the position in characters, not bytes.
        bad = next(k for k, c in enumerate(text) if c.upper() not in AMINO_LETTERS)
        position, letter = bad, text[bad]
    if letter in "-.":
        reason = "gaps ('-', '.') have no codon distance: remove them or compare aligned sequences with metric='hamming'"
    else:
        reason = "codon distance needs the 20 amino-acid letters and '*'"
    raise ValueError(f"{genotypes.label(i)} has {letter!r} at position {position}; {reason}")


def length_error(genotypes: Genotypes, what: str = "data", first: Genotypes | None = None) -> ValueError | None:
    """The error for genotypes of unequal lengths (compared with `first`'s item 0), or None."""
    base = first if first is not None else genotypes
    if base.n == 0 or genotypes.n == 0:
        return None
    if genotypes.matrix is not None and base.matrix is not None and genotypes.matrix.shape[1] == base.matrix.shape[1]:
        return None  # the rows of matrices of one width: nothing to compare
    lengths = genotypes.lengths()
    expected = int(base.lengths()[0])
    unequal = np.flatnonzero(lengths != expected)
    if unequal.size == 0:
        return None
    i = int(unequal[0])
    where = "sequence 0 of data" if first is not None else "sequence 0"
    return ValueError(
        f"{what}: {genotypes.label(i)} has length {int(lengths[i])}, but {where} has length {expected}; "
        "all sequences must have one length (lengths='group', or --lengths group, pairs only sequences of equal length)"
    )


def group_labels(labels: Any, n: int, what: str) -> np.ndarray:
    """One int64 code per sequence for an array of group labels of any hashable kind."""
    array = np.asarray(labels)
    if array.ndim != 1 or array.shape[0] != n:
        raise ValueError(f"{what} must have one label per sequence ({n}), got shape {array.shape}")
    try:
        _, codes = np.unique(array, return_inverse=True)
        return codes.reshape(-1).astype(np.int64)
    except TypeError:
        seen: dict[Any, int] = {}
        return np.fromiter((seen.setdefault(x, len(seen)) for x in array.tolist()), dtype=np.int64, count=n)


def _dense_codes(values: np.ndarray) -> tuple[np.ndarray, int]:
    """Codes 0 to m - 1 of int64 values, in ascending order of the values, and m.

    Values within a range not much wider than their count (sequence lengths,
    codes of labels) are coded through a table over the range, in linear
    time; others by a sort.
    """
    if values.size == 0:
        return values.astype(np.int64), 0
    low, high = int(values.min()), int(values.max())
    if high - low <= max(values.size, 1 << 16):
        present = np.zeros(high - low + 1, dtype=bool)
        present[values - low] = True
        table = np.cumsum(present, dtype=np.int64) - 1
        return table[values - low], int(table[-1]) + 1
    distinct, codes = np.unique(values, return_inverse=True)
    return codes.reshape(-1).astype(np.int64), len(distinct)


def combined_labels(parts: list[list[np.ndarray]]) -> list[np.ndarray]:
    """Combine several label arrays per side into one int64 label per sequence, shared by all sides.

    ``parts[s]`` holds the label arrays of side s (query, then reference),
    equally many per side; equal tuples of labels get equal codes, numbered
    in ascending order of the tuples.
    """
    sizes = [parts_of_side[0].shape[0] for parts_of_side in parts]
    columns = [np.concatenate([side[k] for side in parts]).astype(np.int64) for k in range(len(parts[0]))]
    # The tuples as one mixed-radix number each, coded again: as a sort of
    # the rows of tuples would number them, at the cost of a few passes.
    codes, count = _dense_codes(columns[0])
    for column in columns[1:]:
        digits, base = _dense_codes(column)
        if count * base < 2**63:
            codes, count = _dense_codes(codes * base + digits)
        else:  # past int64 (billions of sequences): a sort of the pairs of codes
            _, inverse = np.unique(np.stack([codes, digits], axis=1), axis=0, return_inverse=True)
            codes = inverse.reshape(-1).astype(np.int64)
            count = int(codes.max()) + 1
    return list(np.split(codes, np.cumsum(sizes)[:-1]))


#: What to do with sequences of unequal lengths: raise, or pair only equal lengths.
LENGTHS = ("error", "group")


def check_lengths(lengths: Any) -> str:
    """The ``lengths`` option, checked."""
    if lengths not in LENGTHS:
        raise ValueError(f"lengths must be 'error' or 'group', got {lengths!r}")
    return str(lengths)


def check_group_arguments(has_reference: bool, groups: Any, reference_groups: Any) -> None:
    """Raise unless ``groups`` and ``reference_groups`` are given together (the latter only in query mode)."""
    if reference_groups is not None and groups is None:
        raise ValueError("reference_groups needs groups for the data as well")
    if groups is not None and has_reference and reference_groups is None:
        raise ValueError("with a reference, groups needs reference_groups: one label per reference sequence")


def group_codes(query: Genotypes, reference: Genotypes | None, groups: Any,
                reference_groups: Any) -> tuple[np.ndarray | None, np.ndarray | None]:
    """Group labels of any kind as int64 codes shared by both sides (None where there are no labels).

    Call :func:`check_group_arguments` first.
    """
    if groups is None:
        return None, None
    raw = np.asarray(groups)
    if raw.ndim != 1 or raw.shape[0] != query.n:
        raise ValueError(f"groups must have one label per sequence ({query.n}), got shape {raw.shape}")
    if reference is None:
        return group_labels(raw, query.n, "groups"), None
    raw_ref = np.asarray(reference_groups)
    if raw_ref.ndim != 1 or raw_ref.shape[0] != reference.n:
        raise ValueError(
            f"reference_groups must have one label per reference sequence ({reference.n}), got shape {raw_ref.shape}"
        )
    codes = group_labels(np.concatenate([raw.astype(object), raw_ref.astype(object)]), query.n + reference.n, "groups")
    return codes[: query.n], codes[query.n:]


def fold_lengths(query: Genotypes, reference: Genotypes | None, codes: np.ndarray | None,
                 reference_codes: np.ndarray | None,
                 lengths: str) -> tuple[np.ndarray | None, np.ndarray | None]:
    """Check lengths (``lengths="error"``) or fold them into the group codes (``lengths="group"``).

    Returns the codes for both sides: as given with ``"error"``, after
    raising the length error of the first sequence of another length; with
    ``"group"``, one code per sequence for its label (if any) and its length.
    """
    if lengths == "error":
        error = length_error(query, "data")
        if error is None and reference is not None:
            error = length_error(reference, "reference", first=query)
        if error is not None:
            raise error
        return codes, reference_codes
    sides = [query] if reference is None else [query, reference]
    parts = [[side.lengths()] if side_codes is None else [side_codes, side.lengths()]
             for side, side_codes in zip(sides, [codes, reference_codes])]
    combined = combined_labels(parts) if sum(side.n for side in sides) else [np.zeros(0, np.int64)] * len(sides)
    return combined[0], combined[1] if reference is not None else None


__all__ = ["Genotypes", "to_genotypes", "check_cutoff", "check_metric", "prepare_codon", "AMINO_LETTERS"]

