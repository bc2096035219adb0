"""Neighbour graphs on a Dask cluster: row tiles as tasks, sequences shipped once.

The rows are cut into consecutive tiles; each task runs one tile through the
native search (``row_range``), with the interpreter lock released, so the
partitions of the result are the tiles in row order and, concatenated, equal
the in-memory result. The sequences go to the workers once, as one key of the
graph that every task depends on, packed (ShippedRows) and copied to every
worker before the tiles start; each worker indexes them once for all of its
tiles. Every task is a pure function of them and its row range, so
tasks that a lost worker took with it are simply run again with the same
result, and the sequences themselves are rebuilt from the graph if no worker
holding them is left.

Requires the ``dask`` extra: ``pip install "genograph[dask]"``.
"""

from __future__ import annotations

import threading
import uuid
import warnings
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any

import numpy as np
import numpy.typing as npt

try:
    import dask
    import dask.dataframe as dd
    import pandas as pd
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError(
        'genograph.dask needs dask, distributed and pandas: pip install "genograph[dask]"'
    ) from error

from genograph.result import Components
from genograph.stream import (
    Rows,
    _SampledDegrees,
    _check_tile_rows,
    _distance_type,
    _fixed_tiles,
    _prepare_rows,
    _sample_degrees,
    _sample_rows,
    _take_rows,
)

__all__ = ["neighbors", "components"]

# The most edges a partition planned from sampled degrees holds by that
# estimate: 16 Mi edges are 256 MiB of pairs, a Dask partition of a
# comfortable size even where a region is twice as dense as its sample.
PARTITION_EDGES = 1 << 24
# Reference rows per block in query mode when not given: each (query tile,
# reference block) pair is one task.
REFERENCE_BLOCK_BYTES = 1 << 26
# In self mode the sampled rows' degrees are counted against a random subset
# of this many rows once there are several times as many rows: a count
# against all rows would index all of them, which costs a worker as much as
# a tile's own set-up, while the tiles only need the degrees of regions of
# hundreds of sampled rows, which the scaled counts estimate within a few
# per cent.
SAMPLE_REFERENCE_ROWS = 1 << 16

# One tile search at a time per worker process, each with all of the worker's
# threads: the native pool does the parallel work, and several concurrent
# tiles would only compete for the same cores.
_TILE_LOCK = threading.Lock()


def _task_threads() -> int:
    """Threads for one native call: the worker's thread count, or all (0) outside a worker."""
    try:
        from distributed import get_worker

        return int(get_worker().state.nthreads)
    except (ImportError, ValueError):
        return 0


def _find_client(client: Any) -> Any:
    """The given client, else the current distributed client, else None (local scheduler)."""
    if client is not None:
        return client
    try:
        from distributed import get_client

        return get_client()
    except (ImportError, ValueError):
        return None


class ShippedRows:
    """Rows as they travel to the workers, compactly, and what a worker makes of them once.

    Sequences over two letters (mutant clouds, hypercubes) are mostly 0/1
    bytes, which ship as an eighth of their size; rows of one length ship
    without their offsets. A worker unpacks them on first use and, for the
    tiles of a search against the rows themselves, groups and indexes them
    once (a ``_search.PreparedSet``), and keeps both with its copy of the
    data, so that every tile the worker runs reads the same rows and index;
    they go when the worker drops the data, at the end of the job. Neither is
    part of the pickled state.

    Parameters
    ----------
    rows : tuple of (numpy.ndarray, numpy.ndarray)
        ``(data, offsets)``: row i is ``data[offsets[i]:offsets[i + 1]]``.
    groups : numpy.ndarray, optional
        One int64 group code per row: pairs only within equal codes.
    """

    def __init__(self, rows: Rows, groups: npt.NDArray[np.int64] | None = None) -> None:
        data, offsets = rows
        self.count = len(offsets) - 1
        self.size = len(data)
        self.length = _common_length(offsets)
        self.offsets = offsets if self.length is None else None
        self.bits = bool(self.size) and int(data.max()) <= 1
        self.data = np.packbits(data) if self.bits else data
        self.groups = groups
        self._made()

    def _made(self) -> None:
        self._unpacked: Rows | None = None
        self._prepared: tuple[tuple[int, str], Any] | None = None
        self._lock = threading.RLock()

    def rows(self) -> Rows:
        """The rows as ``(data, offsets)``, unpacked on the first call."""
        with self._lock:
            if self._unpacked is None:
                data = np.unpackbits(self.data, count=self.size) if self.bits else self.data
                offsets = self.offsets
                if offsets is None:
                    assert self.length is not None
                    offsets = np.arange(self.count + 1, dtype=np.int64) * self.length
                self._unpacked = data, offsets
            return self._unpacked

    def prepared(self, cutoff: int, metric: str, threads: int) -> Any:
        """The rows grouped and indexed for searches against themselves at this cutoff and metric.

        One ``_search.PreparedSet``, made on the first call and kept for later
        calls with the same cutoff and metric (with others, it is made anew).
        """
        from genograph import _search

        with self._lock:
            key = (cutoff, metric)
            if self._prepared is None or self._prepared[0] != key:
                self._prepared = None  # the old index goes before the new one is built
                options: dict[str, Any] = {"metric": metric, "threads": threads}
                if self.groups is not None:
                    options["groups"] = self.groups
                self._prepared = key, _search.prepare(*self.rows(), cutoff, **options)
            return self._prepared[1]

    def __getstate__(self) -> dict[str, Any]:
        return {name: getattr(self, name) for name in ("count", "size", "length", "offsets", "bits", "data", "groups")}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._made()


_OFFSET_PIECE = 1 << 16


def _common_length(offsets: npt.NDArray[np.int64]) -> int | None:
    """The length of every row, or None when the rows differ in length (or there are none)."""
    count = len(offsets) - 1
    if count < 1 or int(offsets[0]) != 0:
        return None
    length = int(offsets[1])
    if int(offsets[-1]) != count * length:
        return None
    # Compared piece by piece with one ramp that stays in cache, rather than
    # with a second array as large as the offsets.
    ramp = np.arange(_OFFSET_PIECE, dtype=np.int64) * length
    for start in range(0, count + 1, _OFFSET_PIECE):
        piece = offsets[start : start + _OFFSET_PIECE]
        if not np.array_equal(piece - start * length, ramp[: len(piece)]):
            return None
    return length


def _share(value: Any, client: Any) -> Any:
    """Ship ``value`` to the workers once; tasks take the returned handle as an argument.

    The value is one key of the graph, persisted on the cluster when a
    distributed client is in use: it travels to the scheduler once, and the
    scheduler keeps it, so that Dask can rebuild it on another worker when
    every worker holding it is lost. Scattered data (``client.scatter``)
    cannot be rebuilt, and the scheduler keeps a single copy of scattered data
    that no task is waiting for yet, broadcast or not: a job started a moment
    after its data was scattered failed when that one worker died.
    """
    # A fresh key per call: with keys from the content, a second call on the
    # same data would share the first call's key, and the release of the
    # first call's handle could make the scheduler forget the second's data.
    handle = dask.delayed(value, name=f"genograph-data-{uuid.uuid4().hex}", traverse=False)
    if client is None:
        return handle
    with warnings.catch_warnings():
        # The graph is the sequences themselves, sent once on purpose: the
        # advice of the large-graph warning (keep data out of the graph) is
        # what this avoids.
        warnings.filterwarnings("ignore", message="Sending large graph", category=UserWarning)
        return client.persist(handle)


def _replicate(client: Any, handles: list[Any]) -> None:
    """Copy the shared data to every worker, so that the tiles start everywhere at once.

    With the data on one worker only, the scheduler queues tiles on that
    worker until the others have fetched it. The memory manager keeps the
    copies while tiles wait for them, and may drop them again if the job is
    computed much later, which then only costs the fetches.
    """
    if client is None or len(client.nthreads()) < 2:
        return
    from distributed import futures_of

    futures = [future for handle in handles for future in futures_of(handle)]
    if futures:
        client.replicate(futures)


def _replicating(client: Any, handles: list[Any]) -> Future[None]:
    """`_replicate` in a thread of its own, while this thread samples the degrees and builds the graph."""
    executor = ThreadPoolExecutor(max_workers=1, thread_name_prefix="genograph-replicate")
    try:
        return executor.submit(_replicate, client, handles)
    finally:
        executor.shutdown(wait=False)


def _run(client: Any, tasks: list[Any]) -> list[Any]:
    if client is not None:
        return client.gather(client.compute(tasks))
    return list(dask.compute(*tasks))


def _slice_rows(rows: Rows, start: int, stop: int) -> Rows:
    """Rows ``start <= i < stop`` as a (data, offsets) pair of their own."""
    data, offsets = rows
    first, last = int(offsets[start]), int(offsets[stop])
    return np.ascontiguousarray(data[first:last]), offsets[start : stop + 1] - first


def _reference_blocks(ref: Rows, block_rows: int | None) -> list[tuple[int, int]]:
    n = len(ref[1]) - 1
    if block_rows is None:
        mean_bytes = max(1, int(ref[1][-1]) // max(n, 1))
        block_rows = max(1, REFERENCE_BLOCK_BYTES // mean_bytes)
    return _fixed_tiles(n, block_rows) or [(0, 0)]


def _frame(pairs: npt.NDArray[np.int64], dist: npt.NDArray[Any] | None) -> pd.DataFrame:
    # The (E, 2) pairs become the frame's one int64 block as they are: built
    # from the two columns, pandas would copy them into a new block.
    frame = pd.DataFrame(pairs, columns=["source", "target"], copy=False)
    if dist is not None:
        frame["distance"] = dist
    return frame


def _subsampled_degrees(rows: Rows, cutoff: int, metric: str, groups: npt.NDArray[np.int64] | None,
                        threads: int) -> npt.NDArray[np.float64]:
    """Degrees of the sampled rows (of ``_sample_rows``) among all rows, estimated from a random subset.

    Each sampled row's neighbours among ``SAMPLE_REFERENCE_ROWS`` random rows,
    itself left out, scaled by the share of the other rows that the subset holds.
    """
    from genograph import _search

    n = len(rows[1]) - 1
    if n <= 4 * SAMPLE_REFERENCE_ROWS:
        return _sample_degrees(rows, cutoff, metric, None, groups, threads).astype(np.float64)
    picked = _sample_rows(n)
    subset = np.sort(np.random.default_rng(n).choice(n, SAMPLE_REFERENCE_ROWS, replace=False))
    options: dict[str, Any] = {"metric": metric, "threads": threads, "reference": _take_rows(rows, subset)}
    if groups is not None:
        options["groups"] = groups[picked]
        options["reference_groups"] = groups[subset]
    counts = _search.count_neighbors(*_take_rows(rows, picked), cutoff, **options)
    inside = subset[np.minimum(np.searchsorted(subset, picked), len(subset) - 1)] == picked
    return (counts - inside) * ((n - 1) / (SAMPLE_REFERENCE_ROWS - inside))


def _sample_task(rows: ShippedRows, cutoff: int, options: dict[str, Any],
                 reference: ShippedRows) -> npt.NDArray[np.int64]:
    with _TILE_LOCK:
        return _sample_degrees(rows.rows(), cutoff, options["metric"], reference.rows(), rows.groups, _task_threads(),
                               reference.groups)


def _tile_task(rows: ShippedRows, cutoff: int, start: int, stop: int, options: dict[str, Any],
               reference: ShippedRows | None, reference_start: int) -> tuple[npt.NDArray[np.int64], Any]:
    from genograph import _search

    threads = _task_threads()
    with _TILE_LOCK:
        if reference is not None:
            pairs, dist = _search.neighbors(*rows.rows(), cutoff, reference=reference.rows(), groups=rows.groups,
                                            reference_groups=reference.groups, row_range=(start, stop),
                                            threads=threads, **options)
        elif start == 0 and stop == rows.count:
            # All rows in one tile: the whole search, with its own paths for that.
            pairs, dist = _search.neighbors(*rows.rows(), cutoff, groups=rows.groups, threads=threads, **options)
        else:
            search = {name: value for name, value in options.items() if name != "metric"}
            pairs, dist = rows.prepared(cutoff, options["metric"], threads).neighbors(
                row_range=(start, stop), threads=threads, **search)
    if reference_start:
        pairs[:, 1] += reference_start
    return pairs, dist


def _tile_frame(rows: ShippedRows, cutoff: int, start: int, stop: int, options: dict[str, Any]) -> pd.DataFrame:
    return _frame(*_tile_task(rows, cutoff, start, stop, options, None, 0))


def _merge_reference_blocks(start: int, stop: int, distances: bool, *blocks: tuple[Any, Any]) -> pd.DataFrame:
    """One query tile's pairs from every reference block, in (q, r) order.

    Each block's pairs are sorted by q then r, and the blocks cover consecutive
    reference rows, so the result holds, for each query row in turn, that
    row's pairs of block 0, then of block 1, and so on. The position of every
    pair follows from the per-(row, block) counts: no sort is needed.
    """
    width = stop - start
    counts = np.stack([np.bincount(pairs[:, 0] - start, minlength=width) for pairs, _ in blocks])
    # Output start of the run of (row q, block b), for runs in q-major order.
    run_start = np.zeros(counts.size, dtype=np.int64)
    np.cumsum(counts.T.reshape(-1)[:-1], out=run_start[1:])
    run_start = run_start.reshape(width, len(blocks))
    total = int(counts.sum())
    pairs_out = np.empty((total, 2), dtype=np.int64)
    dist_out = np.empty(total, dtype=blocks[0][1].dtype) if distances else None
    for b, (pairs, dist) in enumerate(blocks):
        q = pairs[:, 0] - start
        block_row_start = np.zeros(width, dtype=np.int64)
        np.cumsum(counts[b][:-1], out=block_row_start[1:])
        at = run_start[q, b] + (np.arange(len(pairs), dtype=np.int64) - block_row_start[q])
        pairs_out[at] = pairs
        if dist_out is not None:
            dist_out[at] = dist
    return _frame(pairs_out, dist_out)


def _meta(distances: bool, cutoff: int) -> pd.DataFrame:
    pairs = np.zeros((0, 2), dtype=np.int64)
    return _frame(pairs, np.zeros(0, dtype=_distance_type(cutoff)) if distances else None)


def _worker_count(client: Any) -> int:
    """Workers that run tile searches side by side (one a process at a time: see _TILE_LOCK)."""
    if client is not None:
        return max(1, len(client.nthreads()))
    return 1


def _shared_tiles(n: int, sampled: npt.NDArray[np.float64], workers: int) -> list[tuple[int, int]]:
    """Row tiles for `workers` workers, by the sampled degrees.

    A worker indexes the whole set once and its tiles share that index, but
    each tile is a task, and a tile of all rows has whole-set search paths of
    its own: the fewest tiles that give each worker an equal share, a
    multiple of the worker count, with at most PARTITION_EDGES edges each by
    the estimate.
    """
    degrees = _SampledDegrees(n, sampled)
    total = degrees.total()
    rounds = max(1, -(-total // (workers * PARTITION_EDGES)))
    count = workers * rounds
    # A greedy cut fills each tile to within one row's degree of the target.
    return degrees.tiles(-(-total // count) + degrees.largest())


def neighbors(
    data: Any,
    cutoff: int,
    *,
    metric: str = "hamming",
    reference: Any = None,
    distances: bool = False,
    directed: bool = True,
    lengths: str = "error",
    groups: npt.ArrayLike | None = None,
    reference_groups: npt.ArrayLike | None = None,
    tile_rows: int | None = None,
    reference_tile_rows: int | None = None,
    client: Any = None,
) -> dd.DataFrame:
    """Every pair within the cutoff as a Dask DataFrame of row-tile partitions.

    Parameters
    ----------
    data : sequence of str, numpy.ndarray, pandas.Series or Sequences
        The genotypes, of the kinds :func:`genograph.neighbors` takes (a list
        of str, a 1-D NumPy str, bytes or object array, an ``(N, L)`` uint8
        matrix, ...), all of one length unless `lengths` is ``"group"`` or
        `groups` are given.
    cutoff : int
        Pairs at distance <= cutoff.
    metric : {"hamming", "codon"}
        The distance, as in :func:`genograph.neighbors`.
    reference : same kinds as `data`, optional
        Query mode: pairs ``(q, r)`` of a row of ``data`` and a row of
        ``reference``, sorted by q then r. The reference is cut into blocks;
        each (query tile, reference block) is a task, and one task per query
        tile puts its blocks' pairs in order.
    distances : bool
        Add a ``distance`` column (smallest unsigned type holding the cutoff).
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
    tile_rows : int, optional
        Query rows per partition. By default the degrees of a sample of rows
        are estimated first (here, against a random subset of the rows; in
        query mode by one quick task per reference block) and the rows are
        cut into one tile per worker, or into a multiple of that where a tile
        would hold more than ``PARTITION_EDGES`` edges by that estimate.
        Each worker groups and indexes the rows once and searches all of its
        tiles over that index (in query mode, each task indexes its block).
    reference_tile_rows : int, optional
        Reference rows per block in query mode (default: blocks of about
        ``REFERENCE_BLOCK_BYTES`` bytes of sequence).
    client : distributed.Client, optional
        The client to use; by default the current one, or the local Dask
        scheduler when there is none.

    Returns
    -------
    dask.dataframe.DataFrame
        Columns ``source``, ``target`` (int64) and optionally ``distance``;
        partition k holds the pairs whose first member lies in tile k, sorted.
        ``.compute()`` equals the in-memory result; ``.to_parquet(path)``
        writes it without gathering it.
    """
    cutoff, metric, rows, ref, codes, ref_codes = _prepare_rows(data, cutoff, metric, reference, groups,
                                                                reference_groups, lengths)
    tile_rows = _check_tile_rows(tile_rows)
    reference_tile_rows = _check_tile_rows(reference_tile_rows)
    n = len(rows[1]) - 1
    options: dict[str, Any] = {"metric": metric}
    client = _find_client(client)
    # The group codes travel with the rows, once, and each reference block's with the block.
    shared_rows = _share(ShippedRows(rows, codes), client)
    blocks = []
    if ref is not None:
        blocks = [(a, b, _share(ShippedRows(_slice_rows(ref, a, b), None if ref_codes is None else ref_codes[a:b]),
                                client))
                  for a, b in _reference_blocks(ref, reference_tile_rows)]

    # The copies to every worker travel while the tiles are planned.
    replicated = _replicating(client, [shared_rows, *(block for _, _, block in blocks)])
    if tile_rows is not None:
        tiles = _fixed_tiles(n, tile_rows)
    else:
        # The degrees of a sample of rows set the tile sizes. Against the rows
        # themselves they are estimated here, from a subset of the rows that
        # this process holds anyway, while the rows travel to the cluster; in
        # query mode they are counted on the workers, per reference block,
        # and summed.
        if ref is None:
            sampled = _subsampled_degrees(rows, cutoff, metric, codes, 0)
        else:
            sampling = [dask.delayed(_sample_task, pure=True)(shared_rows, cutoff, options, block)
                        for _, _, block in blocks]
            sampled = np.sum(_run(client, sampling), axis=0).astype(np.float64)
        tiles = _shared_tiles(n, sampled, _worker_count(client))

    replicated.result()
    search = {**options, "distances": distances, "directed": directed}
    parts = []
    for start, stop in tiles:
        if ref is None:
            parts.append(dask.delayed(_tile_frame, pure=True)(shared_rows, cutoff, start, stop, search))
        else:
            pieces = [
                dask.delayed(_tile_task, pure=True)(shared_rows, cutoff, start, stop, search, block, a)
                for a, _, block in blocks
            ]
            parts.append(dask.delayed(_merge_reference_blocks, pure=True)(start, stop, distances, *pieces))
    meta = _meta(distances, cutoff)
    if not parts:
        return dd.from_pandas(meta, npartitions=1)
    return dd.from_delayed(parts, meta=meta, verify_meta=False)


def _tile_labels(rows: ShippedRows, cutoff: int, start: int, stop: int, metric: str) -> npt.NDArray[np.int64]:
    from genograph import _search

    threads = _task_threads()
    with _TILE_LOCK:
        if start == 0 and stop == rows.count:
            return _search.components(*rows.rows(), cutoff, metric=metric, groups=rows.groups, threads=threads)
        return rows.prepared(cutoff, metric, threads).components(row_range=(start, stop), threads=threads)


def union_labels(*forests: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """Labels of the union of several graphs' component forests.

    Parameters
    ----------
    *forests : numpy.ndarray
        int64 label arrays of the same N rows, each with ``label[i]`` a row of
        i's component in that graph (for instance its smallest row).

    Returns
    -------
    numpy.ndarray
        ``label[i]`` = the smallest row in i's component of the graph with the
        edges ``(i, forest[i])`` of every forest.

    Notes
    -----
    One native union-find (``_search.union_pairs``) over the edges of all
    the forests: every label points to a row of its component, so the
    union's components are those of the edges.
    """
    from genograph import _search

    ends = [np.asarray(forest, dtype=np.int64) for forest in forests]
    if not ends:
        return np.zeros(0, dtype=np.int64)
    n = len(ends[0])
    return _search.union_pairs(np.tile(np.arange(n, dtype=np.int64), len(ends)), np.concatenate(ends), n,
                               threads=_task_threads())


def components(
    data: Any,
    cutoff: int,
    *,
    metric: str = "hamming",
    lengths: str = "error",
    groups: npt.ArrayLike | None = None,
    tile_rows: int | None = None,
    client: Any = None,
) -> Components:
    """Connected components of the neighbour graph, one row tile per task.

    Each task builds the component forest of the edges whose first member lies
    in its tile (no edges are stored); the forests are merged pairwise on the
    workers by :func:`union_labels`, and the last merge's labels come back.

    Parameters
    ----------
    data : sequence of str, numpy.ndarray, pandas.Series or Sequences
        The genotypes, as in :func:`neighbors`.
    cutoff : int
        Rows within the cutoff are joined.
    metric : {"hamming", "codon"}
        The distance.
    lengths : {"error", "group"}
        As in :func:`neighbors`: unequal lengths raise, or join only
        sequences of equal length.
    groups : array_like, optional
        One label per row: edges only within equal labels.
    tile_rows : int, optional
        Rows per task (default: one task per worker, each indexing the
        whole set once with all of the worker's threads).
    client : distributed.Client, optional
        As in :func:`neighbors`.

    Returns
    -------
    Components
        As the in-memory :func:`genograph.components` returns: ``labels``
        (one per row, components numbered 0, 1, ... by their smallest row)
        and ``sizes`` (one per component, so ``sizes[labels]`` is each row's
        component size).
    """
    cutoff, metric, rows, _, codes, _ = _prepare_rows(data, cutoff, metric, None, groups, None, lengths)
    tile_rows = _check_tile_rows(tile_rows)
    n = len(rows[1]) - 1
    if n == 0:
        return Components.from_roots(np.zeros(0, dtype=np.int64))
    client = _find_client(client)
    shared_rows = _share(ShippedRows(rows, codes), client)
    if tile_rows is None:
        tile_rows = max(1, -(-n // _worker_count(client)))
    _replicate(client, [shared_rows])
    level = [dask.delayed(_tile_labels, pure=True)(shared_rows, cutoff, a, b, metric) for a, b in _fixed_tiles(n, tile_rows)]
    while len(level) > 1:
        level = [
            dask.delayed(union_labels, pure=True)(*level[k : k + 2]) if k + 1 < len(level) else level[k]
            for k in range(0, len(level), 2)
        ]
    (roots,) = _run(client, level)
    return Components.from_roots(np.asarray(roots, dtype=np.int64))
