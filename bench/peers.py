"""The tools timed by the benchmark: genograph's functions and the peers a user would pick instead.

Every tool takes a :class:`workloads.Workload` and returns genograph's edge
form: a directed ``(E, 2)`` int64 array holding both ``(i, j)`` and ``(j, i)``
for every pair within the cutoff, sorted by first and then second index. The
conversion from each peer's own output is part of its timed call, because a
user needs the edges, not the peer's intermediate structure.

Heavy imports happen inside the functions, so a benchmark process only loads
the library it times.
"""

from __future__ import annotations

import math
import os
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from workloads import Workload, codon_distance_table

Edges = npt.NDArray[np.int64]


def cpu_count() -> int:
    """Number of logical CPUs (what "all threads" means in the results)."""
    return os.cpu_count() or 1


# ---------------------------------------------------------------------------
# Conversions to genograph's edge form
# ---------------------------------------------------------------------------


def directed_from_pairs(first: npt.NDArray[np.integer], second: npt.NDArray[np.integer], n: int) -> Edges:
    """Directed, sorted edges from unordered pairs.

    Parameters
    ----------
    first, second : numpy.ndarray
        Pair endpoints; each unordered pair appears once (either order).
    n : int
        Number of genotypes.

    Returns
    -------
    numpy.ndarray
        ``(2 * len(first), 2)`` int64 array in genograph's order.
    """
    source = np.concatenate([first, second]).astype(np.int64)
    target = np.concatenate([second, first]).astype(np.int64)
    return directed_from_arcs(source, target, n)


def directed_from_arcs(source: npt.NDArray[np.int64], target: npt.NDArray[np.int64], n: int) -> Edges:
    """Sort directed arcs by source, then target, into an ``(E, 2)`` int64 array."""
    key = source * n + target
    key.sort()
    edges = np.empty((key.shape[0], 2), dtype=np.int64)
    np.divmod(key, n, out=(edges[:, 0], edges[:, 1]))
    return edges


def directed_from_csr(indptr: npt.NDArray[np.integer], indices: npt.NDArray[np.integer]) -> Edges:
    """Edges from a CSR adjacency structure whose column indices are sorted within each row."""
    n = indptr.shape[0] - 1
    edges = np.empty((indices.shape[0], 2), dtype=np.int64)
    edges[:, 0] = np.repeat(np.arange(n, dtype=np.int64), np.diff(indptr))
    edges[:, 1] = indices
    return edges


# ---------------------------------------------------------------------------
# Plain NumPy reference, for checking on small instances only
# ---------------------------------------------------------------------------


def reference_distances(work: Workload, rows: slice) -> npt.NDArray[np.int64]:
    """Distances from ``rows`` to every genotype (Hamming, or codon distance for protein data)."""
    block = work.matrix[rows]
    if work.plan.kind == "protein":
        table = codon_distance_table().astype(np.int64)
        return table[block[:, None, :], work.matrix[None, :, :]].sum(axis=2)
    return (block[:, None, :] != work.matrix[None, :, :]).sum(axis=2)


def reference_edges(work: Workload) -> Edges:
    """All edges by brute force in NumPy; meant for a few thousand genotypes."""
    step = max(1, 2_000_000 // max(1, work.n * work.length))
    parts = []
    for start in range(0, work.n, step):
        dist = reference_distances(work, slice(start, start + step))
        rows, cols = np.nonzero(dist <= work.cutoff)
        rows = rows + start
        keep = rows != cols
        parts.append(np.stack([rows[keep], cols[keep]], axis=1).astype(np.int64))
    if not parts:
        return np.empty((0, 2), dtype=np.int64)
    return np.ascontiguousarray(np.concatenate(parts))


# ---------------------------------------------------------------------------
# genograph
# ---------------------------------------------------------------------------


def genograph_packed(work: Workload) -> Edges:
    """``genograph.hamming_neighbors_packed`` on the code matrix."""
    import genograph

    return genograph.hamming_neighbors_packed(work.matrix, work.cutoff)


def genograph_bitflip(work: Workload) -> Edges:
    """``genograph.hamming_bitflip_neighbors`` on the 0/1 matrix."""
    import genograph

    return genograph.hamming_bitflip_neighbors(work.matrix, work.cutoff)


def genograph_strings(work: Workload) -> Edges:
    """``genograph.hamming_neighbors_strings`` on the strings."""
    import genograph

    return genograph.hamming_neighbors_strings(work.strings, work.cutoff)


def genograph_codon(work: Workload) -> Edges:
    """``genograph.codon_neighbors`` on the protein strings."""
    import genograph

    return genograph.codon_neighbors(work.strings, work.cutoff)


def genograph_default(work: Workload) -> Edges:
    """genograph's answer for a workload, used as the expected result when checking peers."""
    if work.plan.kind == "protein":
        return genograph_codon(work)
    return genograph_packed(work)


# ---------------------------------------------------------------------------
# Peers
# ---------------------------------------------------------------------------


def scipy_pdist(work: Workload) -> Edges:
    """``scipy.spatial.distance.pdist(metric='hamming')`` and a threshold on the condensed matrix."""
    from scipy.spatial.distance import pdist

    n, length = work.n, work.length
    fraction = pdist(work.matrix, metric="hamming")
    # pdist gives the mismatching fraction; half a mismatch of slack avoids rounding trouble.
    hits = np.flatnonzero(fraction <= (work.cutoff + 0.5) / length)
    del fraction
    # Condensed index k belongs to row i when row_start[i] <= k < row_start[i + 1].
    i = np.arange(n, dtype=np.int64)
    row_start = n * i - i * (i + 1) // 2
    first = np.searchsorted(row_start, hits, side="right") - 1
    second = hits - row_start[first] + first + 1
    return directed_from_pairs(first, second, n)


def sklearn_radius(work: Workload) -> Edges:
    """``sklearn.neighbors.radius_neighbors_graph(metric='hamming', n_jobs=-1)``."""
    from sklearn.neighbors import radius_neighbors_graph

    radius = (work.cutoff + 0.5) / work.length  # the hamming metric is a fraction of positions
    graph = radius_neighbors_graph(
        work.matrix, radius, mode="connectivity", metric="hamming", include_self=False, n_jobs=-1
    ).tocsr()
    graph.sort_indices()
    return directed_from_csr(graph.indptr, graph.indices)


def _faiss_codes(work: Workload) -> tuple[npt.NDArray[np.uint8], int]:
    """Bit-packed rows (padded with zero bits to whole bytes) and their width in bits."""
    codes = np.packbits(work.matrix, axis=1, bitorder="little")
    return np.ascontiguousarray(codes), codes.shape[1] * 8


def _faiss_range(index: object, codes: npt.NDArray[np.uint8], work: Workload) -> Edges:
    """Add ``codes`` to a faiss binary index, range-search them against it, convert the result."""
    index.add(codes)  # type: ignore[attr-defined]
    # faiss binary range_search keeps distances strictly below the radius.
    lims, _, labels = index.range_search(codes, work.cutoff + 1)  # type: ignore[attr-defined]
    source = np.repeat(np.arange(work.n, dtype=np.int64), np.diff(lims.astype(np.int64)))
    target = labels.astype(np.int64)
    keep = source != target
    return directed_from_arcs(source[keep], target[keep], work.n)


def _hash_bits(work: Workload, width: int) -> int:
    """Bits hashed by the faiss hash indexes: about log2(N), at least 8, at most the width."""
    return int(min(width, 64, max(8, round(math.log2(max(2, work.n))))))


def faiss_flat(work: Workload) -> Edges:
    """faiss ``IndexBinaryFlat.range_search`` (exhaustive popcount scan)."""
    import faiss

    codes, width = _faiss_codes(work)
    return _faiss_range(faiss.IndexBinaryFlat(width), codes, work)


def faiss_hash(work: Workload) -> Edges:
    """faiss ``IndexBinaryHash`` over ~log2(N) bits, probing every bucket within ``cutoff`` flips (exact)."""
    import faiss

    codes, width = _faiss_codes(work)
    bits = _hash_bits(work, width)
    index = faiss.IndexBinaryHash(width, bits)
    index.nflip = min(work.cutoff, bits)
    return _faiss_range(index, codes, work)


def faiss_multihash(work: Workload) -> Edges:
    """faiss ``IndexBinaryMultiHash`` with ``cutoff + 1`` disjoint hashes probed without flips.

    A pair within the cutoff differs in at most ``cutoff`` of the hashed pieces,
    so with ``cutoff + 1`` pieces it agrees exactly on at least one: exact.
    """
    import faiss

    codes, width = _faiss_codes(work)
    pieces = work.cutoff + 1
    bits = min(_hash_bits(work, width), width // pieces)
    index = faiss.IndexBinaryMultiHash(width, pieces, bits)
    index.nflip = 0
    return _faiss_range(index, codes, work)


def rapidfuzz_cdist(work: Workload) -> Edges:
    """``rapidfuzz.process.cdist(scorer=Hamming.distance, score_cutoff=cutoff, workers=-1)`` on the strings."""
    from rapidfuzz import process
    from rapidfuzz.distance import Hamming

    dist = process.cdist(
        work.strings, work.strings, scorer=Hamming.distance, score_cutoff=work.cutoff, workers=-1, dtype=np.uint8
    )
    rows, cols = np.nonzero(dist <= work.cutoff)  # row-major: already in genograph's order
    del dist
    keep = rows != cols
    edges = np.empty((int(keep.sum()), 2), dtype=np.int64)
    edges[:, 0] = rows[keep]
    edges[:, 1] = cols[keep]
    return edges


def numba_brute(work: Workload) -> Edges:
    """numba ``prange`` brute force over all pairs with early exit past the cutoff.

    Hamming distance for 0/1, byte and DNA data; codon distance (table lookup)
    for protein data.
    """
    import numba

    import numba_kernels

    if work.plan.kind == "protein":
        kernel = numba_kernels.table_pairs
        table = codon_distance_table()
    else:
        kernel = numba_kernels.hamming_pairs
        table = np.zeros((1, 1), dtype=np.uint8)
    chunks = 8 * numba.get_num_threads()
    capacity = 4 * work.n // chunks + 1024  # room for about 4 pairs per genotype; retried if short
    while True:
        first = np.empty((chunks, capacity), dtype=np.int32)
        second = np.empty((chunks, capacity), dtype=np.int32)
        counts = np.zeros(chunks, dtype=np.int64)
        kernel(work.matrix, table, work.cutoff, chunks, capacity, first, second, counts)
        if counts.max() <= capacity:
            break
        capacity = int(counts.max())
    pick = np.arange(capacity)[None, :] < counts[:, None]
    return directed_from_pairs(first[pick], second[pick], work.n)


# ---------------------------------------------------------------------------
# Registry
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class Tool:
    """One timed tool.

    Attributes
    ----------
    name : str
        Key used on the command line and in the results.
    label : str
        Text shown in the results table.
    run : callable
        ``run(work) -> edges``.
    kinds : tuple of str
        Workload kinds it handles.
    parallel : bool
        Whether it uses all threads (else it is single-threaded).
    genograph : bool
        Whether it is one of genograph's functions.
    bytes_per_pair : float
        Memory it needs per unordered pair of genotypes (dense-matrix peers), 0 otherwise.
    quadratic : bool
        Whether it compares all pairs, so its time grows as ``N**2`` (used to extrapolate).
    """

    name: str
    label: str
    run: Callable[[Workload], Edges]
    kinds: tuple[str, ...]
    parallel: bool = True
    genograph: bool = False
    bytes_per_pair: float = 0.0
    quadratic: bool = False

    def memory_estimate(self, work_n: int) -> float:
        """Bytes of the dense distance matrix the tool builds for ``work_n`` genotypes."""
        return self.bytes_per_pair * work_n * (work_n - 1) / 2


_ALL_KINDS = ("binary", "bytes", "dna", "protein")
_HAMMING_KINDS = ("binary", "bytes", "dna")

GENOGRAPH_TOOLS: dict[str, Tool] = {
    "packed": Tool("packed", "genograph hamming_neighbors_packed", genograph_packed, _HAMMING_KINDS, genograph=True),
    "bitflip": Tool("bitflip", "genograph hamming_bitflip_neighbors", genograph_bitflip, ("binary",), genograph=True),
    "strings": Tool("strings", "genograph hamming_neighbors_strings", genograph_strings, ("dna",), genograph=True),
    "codon": Tool("codon", "genograph codon_neighbors", genograph_codon, ("protein",), genograph=True),
}

PEER_TOOLS: dict[str, Tool] = {
    # pdist keeps the float64 condensed matrix plus a boolean mask of it.
    "scipy-pdist": Tool("scipy-pdist", "scipy pdist(hamming) + threshold", scipy_pdist, _HAMMING_KINDS,
                        parallel=False, bytes_per_pair=9.0, quadratic=True),
    "sklearn": Tool("sklearn", "scikit-learn radius_neighbors_graph(hamming)", sklearn_radius, _HAMMING_KINDS,
                    quadratic=True),
    "faiss-flat": Tool("faiss-flat", "faiss IndexBinaryFlat range_search", faiss_flat, ("binary",), quadratic=True),
    "faiss-hash": Tool("faiss-hash", "faiss IndexBinaryHash range_search", faiss_hash, ("binary",)),
    "faiss-multihash": Tool("faiss-multihash", "faiss IndexBinaryMultiHash range_search", faiss_multihash, ("binary",)),
    # cdist fills a dense uint8 N x N matrix; the threshold mask doubles it.
    "rapidfuzz": Tool("rapidfuzz", "rapidfuzz cdist(Hamming, score_cutoff)", rapidfuzz_cdist, ("dna",),
                      bytes_per_pair=4.0, quadratic=True),
    "numba": Tool("numba", "numba prange brute force", numba_brute, _ALL_KINDS, quadratic=True),
}

ALL_TOOLS: dict[str, Tool] = {**GENOGRAPH_TOOLS, **PEER_TOOLS}
