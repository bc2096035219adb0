"""Edge lists larger than memory, written tile by tile to a Parquet dataset.

A tile is a consecutive block of rows ``[start, stop)``; its edges are the
pairs whose first member lies in the block, found by one native call with
``row_range=(start, stop)``. Tiles are searched in order and each is cut into
part files that are encoded on a pool of writer threads while the next tile
is searched, so at most two tiles are held at any time, whatever the total
number of edges. The files, read in name order, give exactly the sorted
edge list that the in-memory search returns.

Requires the ``io`` or ``dask`` extra (pyarrow).
"""

from __future__ import annotations

import json
import os
import sys
import threading
from collections.abc import Callable
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from genograph._inputs import (
    Genotypes,
    check_cutoff,
    check_group_arguments,
    check_lengths,
    check_metric,
    fold_lengths,
    group_codes,
    prepare_codon,
    to_genotypes,
)

__all__ = ["write_neighbors", "read_neighbors", "WrittenNeighbors"]

# A tile holds at most this many edges (unless one row alone has more): 32 Mi
# edges are 512 MiB of pairs, and two tiles are in memory at once.
TILE_EDGES = 1 << 25
# Rows whose degrees are counted to plan the tiles: one native call, cheap
# next to the search, and enough to follow the density along the rows.
SAMPLE_ROWS = 4096
# Edges per part file at most: a tile is cut into as many parts as there are
# writer threads, so that they share its encoding (a part of 4 Mi edges
# takes one thread about 0.13 s with zstd, longer than the next tile's
# search), in parts of one row group at least, so that per-file costs stay
# invisible.
PART_EDGES = 1 << 22
# Rows per Parquet row group, so that readers can skip row blocks by the
# statistics of the source column.
ROW_GROUP_EDGES = 1 << 20

# Sorted sources delta-encode to a few bits per edge. Targets ascend within a
# row, but byte-stream splitting them (their high bytes repeat from edge to
# edge) and zstd cost less time and mostly less room than delta encoding: on
# a part of 4 Mi hypercube edges 0.32 against 0.52 bytes an edge with
# distances, 38 against 28 Medges/s a thread; on mutant clouds 0.92x to
# 1.18x the bytes, 1.08x to 1.2x the speed. Distances are one significant
# byte of a 4-byte physical value, which byte-stream splitting exposes to
# zstd. Measured with bench/stream.py --encodings.
COLUMN_ENCODING = {
    "source": "DELTA_BINARY_PACKED",
    "target": "BYTE_STREAM_SPLIT",
    "distance": "BYTE_STREAM_SPLIT",
}
COMPRESSION = "zstd"

Progress = bool | Callable[[int, int], Any]


Rows = tuple[npt.NDArray[np.uint8], npt.NDArray[np.int64]]


def _as_rows(data: Any, what: str = "data", metric: str = "hamming") -> Rows:
    """Turn the user's sequences into the native ``(data, offsets)`` pair.

    Takes every kind of input that :func:`genograph.neighbors` takes, through
    the same normaliser, so that both give the same rows and the same errors.

    Parameters
    ----------
    data : sequence of str, numpy.ndarray, pandas.Series or Sequences
        A list or tuple of str (encoded as UTF-8), a 1-D NumPy str, bytes or
        object array, a pandas Series, a 2-D ``uint8`` (or bool) ``(N, L)``
        matrix used as N rows of L bytes, or what a reader returns.
    what : str
        The argument's name in messages ("data" or "reference").
    metric : {"hamming", "codon"}
        With "codon", the letters are checked and lowercase ones taken as
        their capitals, as in the in-memory search.

    Returns
    -------
    (numpy.ndarray, numpy.ndarray)
        All sequences' bytes back to back (1-D uint8, C-contiguous) and the
        N + 1 int64 offsets of the rows in it.
    """
    return _genotypes(data, what, metric).packed()


def _genotypes(data: Any, what: str, metric: str) -> Genotypes:
    genotypes = to_genotypes(data, what)
    return prepare_codon(genotypes) if metric == "codon" else genotypes


Labels = npt.NDArray[np.int64] | None


def _prepare_rows(data: Any, cutoff: Any, metric: Any, reference: Any, groups: Any, reference_groups: Any = None,
                  lengths: Any = "error") -> tuple[int, str, Rows, Rows | None, Labels, Labels]:
    """Check a call's arguments as the in-memory search does; its rows and reference rows, and their group codes.

    Unequal lengths with ``lengths="error"`` and no groups raise the
    in-memory search's ValueError, which names the first sequence of another
    length; with ``"group"`` the lengths are folded into the group codes, as
    there.
    """
    cutoff = check_cutoff(cutoff)
    metric = check_metric(metric)
    lengths = check_lengths(lengths)
    query = to_genotypes(data, "data")
    ref = None if reference is None else to_genotypes(reference, "reference")
    check_group_arguments(ref is not None, groups, reference_groups)
    if metric == "codon":
        query = prepare_codon(query)
        ref = None if ref is None else prepare_codon(ref)
    codes, ref_codes = group_codes(query, ref, groups, reference_groups)
    if groups is None or lengths == "group":
        codes, ref_codes = fold_lengths(query, ref, codes, ref_codes, lengths)
    # Else labels may differ in length from each other; the native search
    # checks that each label's rows have one length.
    return cutoff, metric, query.packed(), None if ref is None else ref.packed(), codes, ref_codes


def _check_tile_rows(tile_rows: Any) -> int | None:
    if tile_rows is None:
        return None
    if isinstance(tile_rows, bool) or not isinstance(tile_rows, (int, np.integer)) or tile_rows < 1:
        raise ValueError(f"tile_rows must be a positive int or None, got {tile_rows!r}")
    return int(tile_rows)


def _fixed_tiles(n: int, tile_rows: int) -> list[tuple[int, int]]:
    """Consecutive row blocks of ``tile_rows`` rows (the last may be shorter)."""
    return [(start, min(start + tile_rows, n)) for start in range(0, n, tile_rows)]


def _sample_rows(n: int) -> npt.NDArray[np.int64]:
    """Evenly spaced rows, one in the middle of each of ``min(n, SAMPLE_ROWS)`` equal regions."""
    count = min(n, SAMPLE_ROWS)
    return (np.arange(count, dtype=np.int64) * 2 + 1) * n // (2 * count)


def _take_rows(rows: Rows, picked: npt.NDArray[np.int64]) -> Rows:
    """The rows ``picked`` (indices), in that order, as a (data, offsets) pair of their own."""
    data, offsets = rows
    n = len(offsets) - 1
    length = int(offsets[1] - offsets[0]) if n else 0
    if n and len(data) >= n * length and np.array_equal(offsets[picked], picked * length) and np.array_equal(
        offsets[picked + 1], (picked + 1) * length
    ):
        # Each picked row is row p of the data seen as an (n, length) matrix.
        taken = np.ascontiguousarray(data[: n * length].reshape(n, length)[picked]).reshape(-1)
        return taken, np.arange(len(picked) + 1, dtype=np.int64) * length
    lengths = offsets[picked + 1] - offsets[picked]
    taken_offsets = np.zeros(len(picked) + 1, dtype=np.int64)
    np.cumsum(lengths, out=taken_offsets[1:])
    starts = np.repeat(offsets[picked] - taken_offsets[:-1], lengths)
    taken = np.ascontiguousarray(data[np.arange(int(taken_offsets[-1]), dtype=np.int64) + starts])
    return taken, taken_offsets


def _sample_degrees(rows: Rows, cutoff: int, metric: str, reference: Any, groups: Labels, threads: int,
                    reference_groups: Labels = None) -> npt.NDArray[np.int64]:
    """Degrees of the sampled rows (of ``_sample_rows``), counted in one native call.

    The sampled rows are searched as queries against all rows (or the
    reference): that counts each sampled row itself once, which is taken off
    when the rows are searched against themselves.
    """
    from genograph import _search

    picked = _sample_rows(len(rows[1]) - 1)
    if not len(picked):
        return np.zeros(0, dtype=np.int64)
    sample_data, sample_offsets = _take_rows(rows, picked)
    options: dict[str, Any] = {"metric": metric, "threads": threads}
    if reference is None:
        options["reference"] = rows
        if groups is not None:
            options["groups"] = groups[picked]
            options["reference_groups"] = groups
        return _search.count_neighbors(sample_data, sample_offsets, cutoff, **options) - 1
    options["reference"] = reference
    if groups is not None:
        options["groups"] = groups[picked]
        options["reference_groups"] = reference_groups
    return _search.count_neighbors(sample_data, sample_offsets, cutoff, **options)


class _SampledDegrees:
    """Each row's degree estimated as that of the sampled row of its region, region by region.

    Region r (of ``len(sampled)``) holds the rows i with ``i * len(sampled)
    // n == r``, as ``_sample_rows`` cut them, and each of its rows takes
    ``ceil(sampled[r])`` edges. Kept per region, not per row: a plan over
    millions of rows costs as much as one over its few thousand regions.

    Parameters
    ----------
    n : int
        The number of rows.
    sampled : numpy.ndarray
        The degree of each region's sampled row (``min(n, SAMPLE_ROWS)`` of them).
    """

    def __init__(self, n: int, sampled: npt.ArrayLike) -> None:
        self.n = n
        self.degree = np.ceil(np.asarray(sampled, dtype=np.float64)).astype(np.int64)
        count = len(self.degree)
        # Region r: rows [ceil(r * n / count), ceil((r + 1) * n / count)).
        self.starts = -(-np.arange(count + 1, dtype=np.int64) * n // max(count, 1))
        # The edges of all rows before region r.
        self.before = np.zeros(count + 1, dtype=np.int64)
        np.cumsum(np.diff(self.starts) * self.degree, out=self.before[1:])

    def total(self) -> int:
        """The edges of all rows."""
        return int(self.before[-1])

    def largest(self) -> int:
        """The largest degree of a row."""
        return int(self.degree.max(initial=0))

    def edges_before(self, row: int) -> int:
        """The edges of the rows before ``row``."""
        r = int(np.searchsorted(self.starts, row, side="right")) - 1
        if r >= len(self.degree):
            return self.total()
        return int(self.before[r]) + (row - int(self.starts[r])) * int(self.degree[r])

    def rows_within(self, edges: int) -> int:
        """The most rows from the first whose edges add up to at most ``edges``."""
        r = int(np.searchsorted(self.before, edges, side="right")) - 1
        if r >= len(self.degree):
            return self.n
        # The regions before r fit and region r does not: its degree is positive.
        return int(self.starts[r]) + (edges - int(self.before[r])) // int(self.degree[r])

    def tiles(self, target_edges: int) -> list[tuple[int, int]]:
        """Consecutive row blocks of at most ``target_edges`` edges each by the estimate.

        A row whose own degree exceeds the target gets a block to itself; no
        rows give no blocks.
        """
        tiles = []
        start = 0
        while start < self.n:
            stop = min(self.n, max(start + 1, self.rows_within(self.edges_before(start) + target_edges)))
            tiles.append((start, stop))
            start = stop
        return tiles


def _planned_tiles(n: int, sampled: npt.NDArray[np.int64], target_edges: int) -> list[tuple[int, int]]:
    """Row tiles of about ``target_edges`` edges each, by the sampled degrees.

    Every region of rows takes the degree of its sampled row, and tiles are
    cut to hold at most half the target by that estimate, which leaves room
    for regions that are denser than their sample.
    """
    return _SampledDegrees(n, sampled).tiles(max(1, target_edges // 2))


def _distance_type(cutoff: int) -> np.dtype:
    """The smallest unsigned type that holds every distance up to the cutoff."""
    if cutoff < 256:
        return np.dtype(np.uint8)
    if cutoff < 65536:
        return np.dtype(np.uint16)
    return np.dtype(np.uint32)


def _report(progress: Progress, done: int, total: int, edges: int) -> None:
    if callable(progress):
        progress(done, total)
    elif progress:
        print(f"genograph: {done} of {total} rows, {edges} edges written", file=sys.stderr, flush=True)


@dataclass(frozen=True)
class WrittenNeighbors:
    """What :func:`write_neighbors` wrote.

    Attributes
    ----------
    path : pathlib.Path
        The dataset's directory.
    files : list of pathlib.Path
        The part files, in order.
    edges : int
        The number of edges written.
    n : int
        The number of rows searched (query rows in query mode).
    """

    path: Path
    files: list[Path]
    edges: int
    n: int


def write_neighbors(
    data: Any,
    cutoff: int,
    path: str | os.PathLike[str],
    *,
    metric: str = "hamming",
    reference: Any = None,
    distances: bool = False,
    directed: bool = True,
    lengths: str = "error",
    groups: npt.ArrayLike | None = None,
    reference_groups: npt.ArrayLike | None = None,
    threads: int | None = None,
    tile_rows: int | None = None,
    progress: Progress = False,
) -> WrittenNeighbors:
    """Write every pair within the cutoff to a Parquet dataset, tile by tile.

    Parameters
    ----------
    data : sequence of str, numpy.ndarray, pandas.Series or Sequences
        The genotypes, of the kinds :func:`genograph.neighbors` takes (a list
        of str, a 1-D NumPy str, bytes or object array, an ``(N, L)`` uint8
        matrix, ...), all of one length unless `lengths` is ``"group"`` or
        `groups` are given.
    cutoff : int
        Pairs at distance <= cutoff are written.
    path : str or path-like
        Directory to create; it must not exist or be empty. It receives
        ``part-00000.parquet``, ``part-00001.parquet``, ... in edge order.
    metric : {"hamming", "codon"}
        The distance, as in :func:`genograph.neighbors`.
    reference : same kinds as `data`, optional
        Query mode: pairs ``(q, r)`` of a row of ``data`` and a row of
        ``reference``, sorted by q then r.
    distances : bool
        Also write each pair's distance (column ``distance``, the smallest
        unsigned type that holds the cutoff).
    directed : bool
        Both ``(i, j)`` and ``(j, i)`` (True) or ``i < j`` only (False).
        Ignored in query mode.
    lengths : {"error", "group"}
        Sequences of unequal lengths: a ValueError naming the first of
        another length, or pairs only of sequences of equal length, as in
        :func:`genograph.neighbors`.
    groups : array_like, optional
        One label of any kind (e.g. a V gene) per row of ``data``: pairs only
        within equal labels, whose rows must be of one length unless
        `lengths` is ``"group"``.
    reference_groups : array_like, optional
        In query mode with `groups`: one label per reference row.
    threads : int, optional
        Threads for the search and for encoding (default: all).
    tile_rows : int, optional
        Rows per tile. By default the degrees of ``SAMPLE_ROWS`` evenly
        spaced rows are counted first (one quick native call) and the tiles
        are cut to hold about half of ``TILE_EDGES`` edges each by that
        estimate; a region much denser than its sampled row can make its tile
        larger. A fixed ``tile_rows`` of *budget / (16 x degree)* rows gives a
        hard bound where the degrees are known.
    progress : bool or callable
        True prints a line per tile to stderr; a callable is called as
        ``progress(rows_done, rows_total)`` after each tile.

    Returns
    -------
    WrittenNeighbors
        The directory, its files, the number of edges and of rows.

    Examples
    --------
    >>> import tempfile
    >>> from genograph.stream import read_neighbors, write_neighbors
    >>> out = tempfile.mkdtemp() + "/edges"
    >>> written = write_neighbors(["AAA", "AAT", "TTT"], 1, out)
    >>> written.edges
    2
    >>> read_neighbors(out)[0].tolist()
    [[0, 1], [1, 0]]
    """
    import pyarrow as pa
    import pyarrow.parquet as pq

    from genograph import _search

    cutoff, metric, (rows, offsets), ref, groups, ref_groups = _prepare_rows(
        data, cutoff, metric, reference, groups, reference_groups, lengths)
    tile_rows = _check_tile_rows(tile_rows)
    n = len(offsets) - 1
    native_threads = 0 if threads is None else int(threads)
    writers = native_threads or len(os.sched_getaffinity(0))
    search = {"metric": metric, "reference": ref, "groups": groups, "reference_groups": ref_groups}

    directory = Path(path)
    if directory.exists() and (not directory.is_dir() or any(directory.iterdir())):
        raise FileExistsError(f"{directory} exists and is not an empty directory")
    directory.mkdir(parents=True, exist_ok=True)

    if tile_rows is not None:
        tiles = _fixed_tiles(n, tile_rows)
    else:
        # Undirected tiles keep only pairs i < j: the directed degrees overestimate them.
        sampled = _sample_degrees((rows, offsets), cutoff, metric, ref, groups, native_threads, ref_groups)
        tiles = _planned_tiles(n, sampled, TILE_EDGES)

    fields = [pa.field("source", pa.int64()), pa.field("target", pa.int64())]
    if distances:
        fields.append(pa.field("distance", pa.from_numpy_dtype(_distance_type(cutoff))))
    description = {"cutoff": cutoff, "metric": metric, "directed": directed or ref is not None,
                   "query": ref is not None, "n": n}
    schema = pa.schema(fields, metadata={"genograph": json.dumps(description)})
    encoding = {field.name: COLUMN_ENCODING[field.name] for field in fields}

    files: list[Path] = []

    # Each writer thread's column buffers, kept from part to part: fresh
    # arrays of a part's size would be fresh pages, faulted in on every part.
    buffers = threading.local()

    def write_part(file: Path, pairs: npt.NDArray[np.int64], dist: npt.NDArray[Any] | None) -> None:
        # Arrow copies a strided column value by value with the interpreter
        # lock held; NumPy copies it to a contiguous one without, so that
        # the writer threads share the work (20 parts of 2^20 edges: 0.08 s
        # against 0.20 s on 15 threads).
        count = len(pairs)
        held = getattr(buffers, "columns", None)
        if held is None or held.shape[1] < count:
            held = buffers.columns = np.empty((2, count), dtype=np.int64)
        np.copyto(held[0, :count], pairs[:, 0])
        np.copyto(held[1, :count], pairs[:, 1])
        columns = [pa.array(held[0, :count]), pa.array(held[1, :count])]
        if dist is not None:
            columns.append(pa.array(dist))
        table = pa.Table.from_arrays(columns, schema=schema)
        pq.write_table(table, file, use_dictionary=False, column_encoding=encoding, compression=COMPRESSION,
                       row_group_size=ROW_GROUP_EDGES)

    def submit_tile(pool: ThreadPoolExecutor, pairs: npt.NDArray[np.int64], dist: Any) -> list[Future[None]]:
        pending = []
        part = min(PART_EDGES, max(ROW_GROUP_EDGES, -(-len(pairs) // writers)))
        for first in range(0, max(len(pairs), 1), part):
            file = directory / f"part-{len(files):05d}.parquet"
            files.append(file)
            last = first + part
            part_dist = None if dist is None else dist[first:last]
            pending.append(pool.submit(write_part, file, pairs[first:last], part_dist))
        return pending

    # Every tile searches the same rows: they are grouped and indexed once.
    prepared = None
    if len(tiles) > 1:
        prepared = _search.prepare(rows, offsets, cutoff, threads=native_threads, **search)

    def search_tile(start: int, stop: int) -> tuple[npt.NDArray[np.int64], Any]:
        if prepared is None:
            return _search.neighbors(rows, offsets, cutoff, row_range=(start, stop), distances=distances,
                                     directed=directed, threads=native_threads, **search)
        return prepared.neighbors(row_range=(start, stop), distances=distances, directed=directed,
                                  threads=native_threads)

    edges = 0
    with ThreadPoolExecutor(max_workers=writers, thread_name_prefix="genograph-parquet") as pool:
        in_flight: list[Future[None]] = []
        try:
            for start, stop in tiles:
                pairs, dist = search_tile(start, stop)
                # The previous tile's files must be done before a third tile is searched.
                for future in in_flight:
                    future.result()
                if len(pairs):
                    in_flight = submit_tile(pool, pairs, dist)
                edges += len(pairs)
                del pairs, dist
                _report(progress, stop, n, edges)
            if not files:
                # No rows at all: one empty file keeps the schema.
                in_flight = submit_tile(pool, np.zeros((0, 2), dtype=np.int64),
                                        np.zeros(0, _distance_type(cutoff)) if distances else None)
            for future in in_flight:
                future.result()
        except BaseException:
            for future in in_flight:
                future.cancel()
            raise
    return WrittenNeighbors(path=directory, files=files, edges=edges, n=n)


def read_neighbors(
    path: str | os.PathLike[str],
) -> tuple[npt.NDArray[np.int64], npt.NDArray[Any] | None]:
    """Read a dataset written by :func:`write_neighbors` back into memory.

    Parameters
    ----------
    path : str or path-like
        The dataset's directory.

    Returns
    -------
    (numpy.ndarray, numpy.ndarray or None)
        The ``(E, 2)`` int64 pairs in the order written, and the distances
        when the dataset has them.
    """
    import pyarrow.parquet as pq

    directory = Path(path)
    files = sorted(directory.glob("part-*.parquet"))
    if not files:
        raise FileNotFoundError(f"no part-*.parquet files in {directory}")
    readers = [pq.ParquetFile(file) for file in files]
    total = sum(reader.metadata.num_rows for reader in readers)
    names = readers[0].schema_arrow.names
    pairs = np.empty((total, 2), dtype=np.int64)
    dist = None
    if "distance" in names:
        dist = np.empty(total, dtype=readers[0].schema_arrow.field("distance").type.to_pandas_dtype())
    at = 0
    for reader in readers:
        table = reader.read()
        count = table.num_rows
        pairs[at : at + count, 0] = table.column("source").to_numpy()
        pairs[at : at + count, 1] = table.column("target").to_numpy()
        if dist is not None:
            dist[at : at + count] = table.column("distance").to_numpy()
        at += count
    return pairs, dist
