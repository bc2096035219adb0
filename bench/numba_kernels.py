"""numba brute-force kernels of the ``numba`` peer (a module of its own so only that peer imports numba).

Each kernel splits rows into ``chunks`` interleaved groups (row ``i`` goes to
chunk ``i % chunks``, which evens out the triangular work) and runs the chunks
in parallel. Chunk ``c`` writes its pairs ``i < j`` into row ``c`` of the
output buffers and its pair count into ``counts[c]``; it keeps counting past
``capacity`` so that the caller can retry with a large enough buffer.
"""

from __future__ import annotations

import numba
import numpy as np
import numpy.typing as npt


@numba.njit(parallel=True, cache=True)
def hamming_pairs(
    x: npt.NDArray[np.uint8],
    table: npt.NDArray[np.uint8],
    cutoff: int,
    chunks: int,
    capacity: int,
    out_first: npt.NDArray[np.int32],
    out_second: npt.NDArray[np.int32],
    counts: npt.NDArray[np.int64],
) -> None:
    """Pairs within Hamming distance ``cutoff`` (``table`` is unused; same signature as ``table_pairs``)."""
    n, length = x.shape
    for c in numba.prange(chunks):
        found = 0
        for i in range(c, n, chunks):
            for j in range(i + 1, n):
                dist = 0
                for p in range(length):
                    if x[i, p] != x[j, p]:
                        dist += 1
                        if dist > cutoff:
                            break
                if dist <= cutoff:
                    if found < capacity:
                        out_first[c, found] = i
                        out_second[c, found] = j
                    found += 1
        counts[c] = found


@numba.njit(parallel=True, cache=True)
def table_pairs(
    x: npt.NDArray[np.uint8],
    table: npt.NDArray[np.uint8],
    cutoff: int,
    chunks: int,
    capacity: int,
    out_first: npt.NDArray[np.int32],
    out_second: npt.NDArray[np.int32],
    counts: npt.NDArray[np.int64],
) -> None:
    """Pairs whose summed per-position distance ``table[a, b]`` is within ``cutoff``."""
    n, length = x.shape
    for c in numba.prange(chunks):
        found = 0
        for i in range(c, n, chunks):
            for j in range(i + 1, n):
                dist = 0
                for p in range(length):
                    dist += table[x[i, p], x[j, p]]
                    if dist > cutoff:
                        break
                if dist <= cutoff:
                    if found < capacity:
                        out_first[c, found] = i
                        out_second[c, found] = j
                    found += 1
        counts[c] = found
