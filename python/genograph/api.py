"""The searches users call: neighbors, count_neighbors and components.

Each call checks its arguments in Python and says in plain words what is
wrong, then runs one native call. The common case (all pairs, listed both
ways, no distances, no groups, one length) goes straight to the kernels of
``genograph._native``; everything else goes to ``genograph._search``, which
takes all sequences as one byte buffer with offsets.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from genograph import _native
from genograph._inputs import (
    Genotypes,
    check_cutoff,
    check_group_arguments,
    check_lengths,
    check_metric,
    fold_lengths,
    group_codes,
    length_error,
    prepare_codon,
    to_genotypes,
)
from genograph._progress import ProgressCallback, progress_callback
from genograph.result import Components, Neighbors

# 0/1 rows of at most this many positions, distinct, at cutoff 1 or 2: the
# bit-flip search beats the packed one (measured 1.1x to 2.8x at 16 to 64
# positions; slower beyond a machine word).
_BITFLIP_MAX_POSITIONS = 64
# Without unique=True, checking that rows are distinct costs about a sort of
# N words, more than the bit-flip search gains: the packed search writes the
# flips of dense distinct rows in place as the bit-flip search does (at
# cutoff 2 where they come in the order of their words), sees equal rows
# itself, and otherwise takes the same block search (2^20-row cube at cutoff
# 2: 35 ms of check against 102 ms of bit-flip and 106 ms of packed search).


class TooManyEdgesError(ValueError):
    """Raised before any pair is stored when a result would hold more pairs than ``max_edges``."""


def _search_module() -> Any:
    from genograph import _search

    return _search


@dataclass
class _Call:
    """A checked call: the genotypes on each side, the labels, the options."""

    query: Genotypes
    reference: Genotypes | None
    cutoff: int
    metric: str
    groups: np.ndarray | None
    reference_groups: np.ndarray | None
    lengths: str
    threads: int
    counts: np.ndarray | None = None
    inverse: np.ndarray | None = None

    def search_arguments(self) -> tuple[tuple[Any, ...], dict[str, Any]]:
        data, offsets = self.query.packed()
        keywords: dict[str, Any] = {"metric": self.metric, "threads": self.threads}
        if self.reference is not None:
            keywords["reference"] = self.reference.packed()
            keywords["reference_groups"] = self.reference_groups
        keywords["groups"] = self.groups
        return (data, offsets, self.cutoff), keywords


def _check_threads(threads: Any) -> int:
    if threads is None:
        return 0
    if isinstance(threads, (bool, np.bool_)) or not isinstance(threads, (int, np.integer)) or threads < 1:
        raise ValueError(f"threads must be a positive whole number or None (all processors), got {threads!r}")
    return int(threads)


def _distinct(genotypes: Genotypes, groups: np.ndarray | None) -> tuple[Genotypes, np.ndarray, np.ndarray, np.ndarray]:
    """The distinct genotypes (within each group), with np.unique's index, inverse and counts.

    Rows and strings are sorted as byte strings (NumPy ``S`` items: rows
    compared as memcmp does, as ``np.unique(axis=0)`` orders uint8 rows;
    strings by their encoded bytes, which UTF-8 and Latin-1 keep in the
    order of their characters), several times faster than rows as
    structured items or strings as ``U`` items (10^6 rows of 64: 3.9 ->
    0.55 s; 700,000 CDR3s: 0.81 -> 0.21 s).
    """
    if genotypes.matrix is not None:
        rows = np.ascontiguousarray(genotypes.matrix)
        if rows.shape[1] == 0:
            rows = np.zeros((rows.shape[0], 1), dtype=np.uint8)
        keys = rows.view(np.dtype(("S", rows.shape[1]))).reshape(-1)
    else:
        errors = "surrogatepass" if genotypes.encoding == "utf-8" else "strict"
        keys = np.array([text.encode(genotypes.encoding, errors) for text in genotypes.strings], dtype="S")
    _, first, inverse = np.unique(keys, return_index=True, return_inverse=True)
    inverse = inverse.reshape(-1).astype(np.int64)
    if groups is not None:
        # (group, sequence) pairs as one number each, in the order of the pairs.
        combined = groups.astype(np.int64) * (int(inverse.max(initial=-1)) + 1) + inverse
        _, first, inverse = np.unique(combined, return_index=True, return_inverse=True)
        inverse = inverse.reshape(-1)
    counts = np.bincount(inverse, minlength=first.shape[0]).astype(np.int64)
    if genotypes.matrix is not None:
        distinct = Genotypes(matrix=genotypes.matrix[first])
    else:
        kept = np.array(genotypes.strings, dtype=object)[first]
        names = _characters_of_bytes(keys[first], genotypes.encoding)
        if names is None:
            names = np.array(kept.tolist(), dtype=str)
        distinct = Genotypes(strings=kept.tolist(), names=names, encoding=genotypes.encoding)
    return distinct, first, inverse.astype(np.int64), counts


def _characters_of_bytes(keys: np.ndarray, encoding: str) -> np.ndarray | None:
    """``S`` items as the ``U`` items they encode, where each byte is one character; else None.

    Bytes stand for the characters of their values in Latin-1, and in UTF-8
    below 128: each widened to 4 bytes is the ``U`` item itself (NumPy's
    padding of both with zeros included), 20 ms for 600,000 CDR3s against
    320 ms to build the ``U`` array from the strings.
    """
    codes = keys.view(np.uint8)
    if encoding != "latin-1" and int(codes.max(initial=0)) >= 128:
        return None
    return codes.astype(np.uint32).view(np.dtype(("U", keys.dtype.itemsize))).reshape(keys.shape)


def _prepare(
    data: Any,
    cutoff: Any,
    metric: str,
    reference: Any,
    unique: bool,
    lengths: str,
    groups: Any,
    reference_groups: Any,
    threads: Any,
) -> _Call:
    cutoff = check_cutoff(cutoff)
    metric = check_metric(metric)
    lengths = check_lengths(lengths)
    thread_limit = _check_threads(threads)
    query = to_genotypes(data, "data")
    ref = None if reference is None else to_genotypes(reference, "reference")
    if unique and ref is not None:
        raise ValueError("unique=True applies to all-pairs searches; drop duplicates from data or reference yourself")
    check_group_arguments(ref is not None, groups, reference_groups)
    if metric == "codon":
        query = prepare_codon(query)
        ref = None if ref is None else prepare_codon(ref)
    query_codes, ref_codes = group_codes(query, ref, groups, reference_groups)

    counts = inverse = None
    if unique:
        query, first, inverse, counts = _distinct(query, query_codes)
        if query_codes is not None:
            query_codes = query_codes[first]

    return _Call(query, ref, cutoff, metric, query_codes, ref_codes, lengths, thread_limit, counts, inverse)


def _finish_labels(call: _Call) -> None:
    """Check lengths (lengths='error') or fold them into the group labels (lengths='group')."""
    call.groups, call.reference_groups = fold_lengths(call.query, call.reference, call.groups, call.reference_groups,
                                                      call.lengths)


def _single_length(call: _Call) -> bool:
    if call.query.matrix is not None:
        return True
    lengths = call.query.lengths()
    return lengths.shape[0] == 0 or bool((lengths == lengths[0]).all())


def _use_bitflip(matrix: np.ndarray, cutoff: int, known_distinct: bool) -> bool:
    n, width = matrix.shape
    if not known_distinct or cutoff not in (1, 2) or width > _BITFLIP_MAX_POSITIONS or n < 2 or width == 0:
        return False
    return bool(matrix.max() <= 1)


def _native_pairs(call: _Call) -> np.ndarray:
    """The directed pairs from genograph._native's kernels."""
    query = call.query
    try:
        if call.metric == "codon":
            return _native.codon_neighbors(query.as_strings(), call.cutoff)
        if query.matrix is not None:
            if _use_bitflip(query.matrix, call.cutoff, known_distinct=call.inverse is not None):
                return _native.hamming_bitflip_neighbors(query.matrix, call.cutoff)
            return _native.hamming_neighbors_packed(query.matrix, call.cutoff)
        return _native.hamming_neighbors_strings(query.strings, call.cutoff)
    except ValueError:
        # The kernels check lengths before any work; say which sequence, by name.
        error = length_error(query, "data")
        if error is not None:
            raise error from None
        raise


def _check_edge_budget(call: _Call, max_edges: int, directed: bool, progress: ProgressCallback | None) -> None:
    arguments, keywords = call.search_arguments()
    degrees = _search_module().count_neighbors(*arguments, progress=progress, **keywords)
    total = int(degrees.sum())
    if call.reference is None and not directed:
        total //= 2
    if total > max_edges:
        raise TooManyEdgesError(
            f"the result would hold {total:,} pairs, more than max_edges={max_edges:,} "
            f"(about {total * 16 / 2**30:.2f} GiB); lower the cutoff, raise max_edges, or use "
            "count_neighbors() or components(), which store no pairs"
        )


def neighbors(
    data: Any,
    cutoff: int,
    *,
    metric: str = "hamming",
    reference: Any = None,
    distances: bool = False,
    directed: bool = True,
    unique: bool = False,
    lengths: str = "error",
    groups: Any = None,
    reference_groups: Any = None,
    threads: int | None = None,
    progress: bool | ProgressCallback = False,
    max_edges: int | None = None,
) -> Neighbors:
    """Every pair of genotypes within `cutoff` of each other.

    Parameters
    ----------
    data : sequence of str, numpy.ndarray, pandas.Series or Sequences
        The genotypes: a list or tuple of str, a 1-D NumPy str, bytes or
        object array, a pandas Series (its index becomes ``names``), a 2-D
        ``uint8`` (or bool) matrix with one genotype a row, or what
        :func:`read_fasta` / :func:`read_table` return.
    cutoff : int
        A pair is a neighbour pair when its distance is at most `cutoff`.
    metric : {"hamming", "codon"}, default "hamming"
        ``"hamming"``: the number of positions (bytes of the UTF-8 text, or
        matrix entries) that differ; case-sensitive ('a' differs from 'A').
        ``"codon"``: protein sequences; per position the fewest base changes
        between codons of the two amino acids under the standard genetic code,
        summed. Its letters are the 20 amino acids and '*'; lowercase letters
        count as their capitals; gaps are refused.
    reference : same kinds as `data`, optional
        Search the pairs (query, reference) of a `data` row and a `reference`
        row instead of all pairs within `data` (equal sequences included).
    distances : bool, default False
        Also return each pair's distance (in ``.distances``).
    directed : bool, default True
        List each pair both ways, (i, j) and (j, i); with False, once (i < j).
        Ignored against a reference.
    unique : bool, default False
        Search the distinct genotypes only and return their graph, with
        ``.counts`` and ``.inverse`` relating them to the input (as
        ``np.unique`` does; ``.names`` are the distinct sequences).
    lengths : {"error", "group"}, default "error"
        Sequences of unequal length: raise a ValueError naming the first one
        (default), or pair only sequences of equal length ("group"); indices
        still refer to the input.
    groups : array_like, optional
        One label per sequence (e.g. a V gene); only sequences with equal
        labels are paired. Combines with ``lengths="group"``.
    reference_groups : array_like, optional
        The labels of the reference sequences, needed with `groups` and a
        `reference`.
    threads : int, optional
        At most this many worker threads (default: all processors).
    progress : bool or callable, default False
        True shows a progress bar on stderr for calls longer than about a
        second (tqdm when installed); a callable is called as
        ``progress(done, total)`` about ten times a second.
    max_edges : int, optional
        Count the pairs first and raise :class:`TooManyEdgesError` without
        storing any when there would be more.

    Returns
    -------
    Neighbors
        ``.pairs`` (E, 2) int64 sorted by first then second index,
        ``.distances``, ``.names``, ``.n`` and the conversions.

    Raises
    ------
    TypeError
        When `data` is of a kind not listed above, or `cutoff` is not a whole
        number.
    ValueError
        For a negative cutoff, unequal lengths with ``lengths="error"``, or
        letters outside the codon alphabet (naming sequence and position).
    TooManyEdgesError
        When the result would exceed `max_edges`.

    Notes
    -----
    Repeated genotypes are distinct rows, paired with each other at any
    cutoff (use ``unique=True`` for the graph of the distinct ones). The
    default case runs the kernels of ``genograph._native`` directly.

    Examples
    --------
    >>> import genograph
    >>> genograph.neighbors(["CASSLG", "CASSLE", "CASSQE"], 1).pairs.tolist()
    [[0, 1], [1, 0], [1, 2], [2, 1]]
    >>> r = genograph.neighbors(["CASSLG", "CASSLE", "CASSQE"], 2, distances=True, directed=False)
    >>> r.pairs.tolist(), r.distances.tolist()
    ([[0, 1], [0, 2], [1, 2]], [1, 2, 1])
    >>> genograph.neighbors(["CAS", "CAT", "CASS"], 1, lengths="group").pairs.tolist()
    [[0, 1], [1, 0]]
    """
    call = _prepare(data, cutoff, metric, reference, unique, lengths, groups, reference_groups, threads)
    directed = bool(directed) or call.reference is not None
    if max_edges is not None and (
        isinstance(max_edges, (bool, np.bool_)) or not isinstance(max_edges, (int, np.integer)) or max_edges < 0
    ):
        raise ValueError(f"max_edges must be a whole number >= 0 or None, got {max_edges!r}")
    common_case = (
        call.reference is None
        and directed
        and not distances
        and call.groups is None
        and threads is None
        and not progress
        and max_edges is None
        and (call.lengths == "error" or _single_length(call))
        # The string kernel compares UTF-8: strings that stand for bytes go by their bytes.
        and call.query.encoding == "utf-8"
    )
    result_distances = None
    if common_case:
        pairs = _native_pairs(call)
    else:
        _finish_labels(call)
        callback, bar = progress_callback(progress)
        try:
            if max_edges is not None:
                _check_edge_budget(call, max_edges, directed, callback)
            arguments, keywords = call.search_arguments()
            pairs, result_distances = _search_module().neighbors(
                *arguments, distances=bool(distances), directed=directed, progress=callback, **keywords
            )
        finally:
            if bar is not None:
                bar.close()
    return Neighbors(
        pairs=pairs,
        distances=result_distances,
        names=call.query.names,
        n=call.query.n,
        directed=directed,
        n_reference=None if call.reference is None else call.reference.n,
        reference_names=None if call.reference is None else call.reference.names,
        counts=call.counts,
        inverse=call.inverse,
    )


def count_neighbors(
    data: Any,
    cutoff: int,
    *,
    metric: str = "hamming",
    reference: Any = None,
    unique: bool = False,
    lengths: str = "error",
    groups: Any = None,
    reference_groups: Any = None,
    threads: int | None = None,
    progress: bool | ProgressCallback = False,
) -> np.ndarray:
    """The number of neighbours of each genotype, without storing any pair.

    Takes the arguments of :func:`neighbors` (see there).

    Returns
    -------
    numpy.ndarray of int64, shape (N,)
        For each sequence of `data`, the number of other sequences within the
        cutoff (of reference sequences, against a `reference`). Its sum is
        the number of directed pairs. With ``unique=True``: for each input
        sequence, the number of distinct genotypes within the cutoff of its
        own, itself not counted.

    Examples
    --------
    >>> import genograph
    >>> genograph.count_neighbors(["AA", "AT", "TT", "GG"], 1).tolist()
    [1, 2, 1, 0]
    >>> genograph.count_neighbors(["AA", "TT"], 1, reference=["AT", "AA", "CC"]).tolist()
    [2, 1]
    """
    call = _prepare(data, cutoff, metric, reference, unique, lengths, groups, reference_groups, threads)
    _finish_labels(call)
    callback, bar = progress_callback(progress)
    try:
        arguments, keywords = call.search_arguments()
        degrees = _search_module().count_neighbors(*arguments, progress=callback, **keywords)
    finally:
        if bar is not None:
            bar.close()
    if call.inverse is not None:
        degrees = degrees[call.inverse]
    return np.asarray(degrees, dtype=np.int64)


def components(
    data: Any,
    cutoff: int,
    *,
    metric: str = "hamming",
    unique: bool = False,
    lengths: str = "error",
    groups: Any = None,
    threads: int | None = None,
    progress: bool | ProgressCallback = False,
) -> Components:
    """The connected components of the neighbour graph, without storing any pair.

    Takes the arguments of :func:`neighbors` (see there); ``unique=True``
    only saves work on repeated genotypes (they share a component anyway).

    Returns
    -------
    Components
        ``labels`` (one per input sequence, components numbered by their
        smallest member) and ``sizes`` (one per component).

    Examples
    --------
    >>> import genograph
    >>> c = genograph.components(["AA", "AT", "TT", "GG"], 1)
    >>> c.labels.tolist(), c.sizes.tolist()
    ([0, 0, 0, 1], [3, 1])
    """
    call = _prepare(data, cutoff, metric, None, unique, lengths, groups, None, threads)
    _finish_labels(call)
    callback, bar = progress_callback(progress)
    try:
        arguments, keywords = call.search_arguments()
        keywords.pop("reference_groups", None)
        roots = _search_module().components(*arguments, progress=callback, **keywords)
    finally:
        if bar is not None:
            bar.close()
    roots = np.asarray(roots, dtype=np.int64)
    if call.inverse is not None:
        roots = roots[call.inverse]
    return Components.from_roots(roots)
