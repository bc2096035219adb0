"""Brute-force reference implementations that the native kernels are checked against.

Everything here is deliberately naive: full pairwise distance matrices in NumPy
(or plain Python loops), no early exits, no hashing tricks.  Every function
returns the directed, sorted ``(E, 2)`` int64 edge array the module promises.
"""

from __future__ import annotations

import itertools

import numpy as np

U64_MAX = 2**64 - 1


def edges_from_mask(mask: np.ndarray) -> np.ndarray:
    """Directed edges (i, j) for every True entry of a symmetric N x N mask, sorted."""
    mask = np.asarray(mask, dtype=bool)
    i, j = np.nonzero(mask)  # row-major order == sorted by (i, j)
    return np.stack([i, j], axis=1).astype(np.int64).reshape(-1, 2)


def edges_from_pairs(pairs, n: int | None = None) -> np.ndarray:
    """Directed, sorted edges from an iterable of unordered pairs (i, j)."""
    directed = set()
    for i, j in pairs:
        directed.add((i, j))
        directed.add((j, i))
    return np.array(sorted(directed), dtype=np.int64).reshape(-1, 2)


def hamming_matrix(rows: np.ndarray) -> np.ndarray:
    """N x N matrix of Hamming distances between the rows of a 2-D byte array."""
    rows = np.ascontiguousarray(rows, dtype=np.uint8)
    if rows.shape[0] == 0:
        return np.zeros((0, 0), dtype=np.int64)
    return (rows[:, None, :] != rows[None, :, :]).sum(axis=2, dtype=np.int64)


def hamming_matrix_by_values(rows: np.ndarray) -> np.ndarray:
    """The same matrix for many rows: L minus the matches, counted value by value by matrix products."""
    rows = np.ascontiguousarray(rows, dtype=np.uint8)
    matches = np.zeros((rows.shape[0], rows.shape[0]), dtype=np.float64)
    for value in np.unique(rows):
        one_hot = (rows == value).astype(np.float32)
        matches += one_hot @ one_hot.T
    return rows.shape[1] - matches.astype(np.int64)


def _within(dist: np.ndarray, cutoff: int) -> np.ndarray:
    # Python ints beyond int64 are clamped: no distance can exceed a few thousand.
    return dist <= min(int(cutoff), 2**62)


def packed_edges(rows: np.ndarray, cutoff: int) -> np.ndarray:
    """Every ordered pair of distinct rows at Hamming distance <= cutoff."""
    d = hamming_matrix(rows)
    mask = _within(d, cutoff)
    np.fill_diagonal(mask, False)
    return edges_from_mask(mask)


def packed_edges_from_matrix(dist: np.ndarray, cutoff: int) -> np.ndarray:
    """packed_edges() given the rows' distance matrix."""
    mask = _within(dist, cutoff)
    np.fill_diagonal(mask, False)
    return edges_from_mask(mask)


def edges_by_masking(rows: np.ndarray, cutoff: int) -> np.ndarray:
    """packed_edges() for many rows and a small cutoff, without a distance matrix.

    Two rows are within the cutoff exactly when they are equal once some
    `cutoff` positions are blanked out in both: for every such set of
    positions, the rows are grouped by what is left (np.unique) and every
    pair within a group is taken.
    """
    import itertools

    rows = np.ascontiguousarray(rows, dtype=np.uint8)
    n, length = rows.shape
    width = max(1, int(rows.max(initial=0)).bit_length())
    per_word = 63 // width
    found = []
    for blanked in itertools.combinations(range(length), min(cutoff, length)):
        kept = np.delete(rows, list(blanked), axis=1).astype(np.int64)
        # Each row's rest packed into a few numbers, sorted by them.
        words = [
            (kept[:, w : w + per_word] << (np.arange(kept[:, w : w + per_word].shape[1]) * width)).sum(axis=1)
            for w in range(0, max(kept.shape[1], 1), per_word)
        ]
        order = np.lexsort(words[::-1])
        same_as_previous = np.ones(n - 1, dtype=bool) if n > 1 else np.zeros(0, dtype=bool)
        for word in words:
            same_as_previous &= word[order][1:] == word[order][:-1]
        group = np.concatenate([[0], np.cumsum(~same_as_previous)])
        # Only the rows of groups of two or more give pairs.
        sizes = np.bincount(group)
        paired = sizes[group] > 1
        order, group = order[paired], group[paired]
        # Partners k places apart in the sorted order, while both are in the same group.
        for k in range(1, len(order)):
            same = group[k:] == group[:-k]
            if not same.any():
                break
            first, second = order[:-k][same].astype(np.int64), order[k:][same].astype(np.int64)
            # A pair within a smaller distance is met for several sets of
            # positions: it is kept for one, the positions where it differs
            # and then the lowest of the others.
            differ = rows[first] != rows[second]
            spare = cutoff - differ.sum(axis=1, keepdims=True)
            canonical = differ | (~differ & (np.cumsum(~differ, axis=1) <= spare))
            blanked_mask = np.zeros(length, dtype=bool)
            blanked_mask[list(blanked)] = True
            mine = (canonical == blanked_mask).all(axis=1)
            first, second = first[mine], second[mine]
            found.append(np.concatenate([first * n + second, second * n + first]))
    keys = np.sort(np.concatenate(found)) if found else np.zeros(0, dtype=np.int64)
    return np.stack([keys // n, keys % n], axis=1)


def bitflip_edges(rows: np.ndarray, cutoff: int) -> np.ndarray:
    """The bit-flip fast path's documented result on a 0/1 matrix.

    Cutoff 0 gives nothing.  Otherwise a pair i < j is an edge exactly when
    1 <= d(i, j) <= cutoff and row j is the last row holding its bytes (no
    later row is equal to it); both orientations are emitted.
    """
    rows = np.ascontiguousarray(rows, dtype=np.uint8)
    n = rows.shape[0]
    if cutoff == 0:
        return np.zeros((0, 2), dtype=np.int64)
    assert cutoff in (1, 2)
    last = {}
    for r in range(n):
        last[rows[r].tobytes()] = r
    is_last = [last[rows[r].tobytes()] == r for r in range(n)]
    d = hamming_matrix(rows)
    pairs = []
    for i in range(n):
        for j in range(i + 1, n):
            if 1 <= d[i, j] <= cutoff and is_last[j]:
                pairs.append((i, j))
    return edges_from_pairs(pairs)


def bitflip_edges_by_chunks(rows: np.ndarray, cutoff: int) -> np.ndarray:
    """The bit-flip rule from distances computed a slice of rows at a time, for
    inputs too large for the all-pairs oracle's Python loop."""
    rows = np.ascontiguousarray(rows, dtype=np.uint8)
    n = rows.shape[0]
    last = {}
    for r in range(n):
        last[rows[r].tobytes()] = r
    is_last = np.array([last[rows[r].tobytes()] == r for r in range(n)], dtype=bool)
    mask = np.zeros((n, n), dtype=bool)
    for start in range(0, n, 256):
        block = rows[start : start + 256]
        d = (block[:, None, :] != rows[None, :, :]).sum(axis=2)
        later = np.arange(n)[None, :] > np.arange(start, start + len(block))[:, None]
        mask[start : start + len(block)] = (d >= 1) & (d <= cutoff) & later & is_last[None, :]
    mask |= mask.T
    return edges_from_mask(mask)


def string_edges(genotypes, cutoff: int) -> np.ndarray:
    """Byte-wise Hamming neighbours of equal-length strings (UTF-8 bytes)."""
    encoded = [g.encode("utf-8") for g in genotypes]
    if not encoded:
        return np.zeros((0, 2), dtype=np.int64)
    length = len(encoded[0])
    assert all(len(e) == length for e in encoded)
    rows = np.frombuffer(b"".join(encoded), dtype=np.uint8).reshape(len(encoded), length)
    return packed_edges(rows, cutoff)


# --- Standard genetic code -------------------------------------------------
#
# NCBI translation table 1, codons enumerated with bases in T, C, A, G order
# (first base slowest).  Written from the textbook table, not from the module.
BASES = "TCAG"
AMINO_BY_CODON_TCAG = "FFLLSSSSYY**CC*WLLLLPPPPHHQQRRRRIIIMTTTTNNKKSSRRVVVVAAAADDEEGGGG"


def genetic_code() -> dict[str, str]:
    codons = ["".join(c) for c in itertools.product(BASES, repeat=3)]
    return dict(zip(codons, AMINO_BY_CODON_TCAG))


def amino_distance_table() -> dict[tuple[str, str], int]:
    """Least number of differing codon positions between each pair of letters."""
    by_letter: dict[str, list[str]] = {}
    for codon, letter in genetic_code().items():
        by_letter.setdefault(letter, []).append(codon)
    table = {}
    for a, ca in by_letter.items():
        for b, cb in by_letter.items():
            table[a, b] = min(sum(x != y for x, y in zip(u, v)) for u in ca for v in cb)
    return table


AMINO_LETTERS = "".join(sorted(set(AMINO_BY_CODON_TCAG)))  # '*' and 20 capitals


def _codon_lookup() -> np.ndarray:
    table = amino_distance_table()
    t = np.full((256, 256), 255, dtype=np.int64)
    for (a, b), d in table.items():
        t[ord(a), ord(b)] = d
    return t


CODON_LOOKUP = _codon_lookup()


def codon_distance_matrix(sequences) -> np.ndarray:
    encoded = [s.encode("ascii") for s in sequences]
    n = len(encoded)
    if n == 0:
        return np.zeros((0, 0), dtype=np.int64)
    length = len(encoded[0])
    rows = np.frombuffer(b"".join(encoded), dtype=np.uint8).reshape(n, length).astype(np.intp)
    d = np.zeros((n, n), dtype=np.int64)
    for start in range(0, n, 256):  # a block of rows at a time keeps thousands of rows in memory
        per_position = CODON_LOOKUP[rows[start : start + 256, None, :], rows[None, :, :]]
        assert (per_position <= 3).all()
        d[start : start + 256] = per_position.sum(axis=2)
    return d


def codon_edges(sequences, cutoff: int) -> np.ndarray:
    """Every ordered pair of distinct sequences whose summed codon distance <= cutoff."""
    d = codon_distance_matrix(sequences)
    mask = _within(d, cutoff)
    np.fill_diagonal(mask, False)
    return edges_from_mask(mask)


# --- Tile searches (genograph._search) --------------------------------------


def _row_distances(row: np.ndarray, rows: np.ndarray, metric: str) -> np.ndarray:
    """Distances of one row to each of `rows` (equal lengths), without early exit."""
    if metric == "hamming":
        return (rows != row[None, :]).sum(axis=1, dtype=np.int64)
    per_position = CODON_LOOKUP[row[None, :].astype(np.intp), rows.astype(np.intp)]
    assert (per_position <= 3).all()
    return per_position.sum(axis=1, dtype=np.int64)


def tile_pairs(
    query: list[bytes],
    cutoff: int,
    *,
    metric: str = "hamming",
    reference: list[bytes] | None = None,
    groups=None,
    reference_groups=None,
    row_range: tuple[int, int] | None = None,
    directed: bool = True,
) -> tuple[np.ndarray, np.ndarray]:
    """Pairs (q, r) within the cutoff and their distances, sorted by q then r.

    Self mode (no reference): r != q (directed) or r > q, of equal group label.
    Query mode: every reference row of equal label.  Only q in row_range.
    """
    self_mode = reference is None
    ref = query if self_mode else reference
    query_labels = [0] * len(query) if groups is None else [int(g) for g in groups]
    if self_mode:
        ref_labels = query_labels
    else:
        ref_labels = [0] * len(ref) if reference_groups is None else [int(g) for g in reference_groups]
    start, stop = (0, len(query)) if row_range is None else row_range
    members: dict[int, list[int]] = {}
    for r, label in enumerate(ref_labels):
        members.setdefault(label, []).append(r)
    stacked = {
        label: np.array([np.frombuffer(ref[r], dtype=np.uint8) for r in rows], dtype=np.uint8).reshape(len(rows), -1)
        for label, rows in members.items()
    }
    pairs, distances = [], []
    for q in range(start, stop):
        rows = members.get(query_labels[q], [])
        if not rows:
            continue
        d = _row_distances(np.frombuffer(query[q], dtype=np.uint8), stacked[query_labels[q]], metric)
        for r, dist in zip(rows, d.tolist()):
            if dist > cutoff or (self_mode and (r == q or (not directed and r < q))):
                continue
            pairs.append((q, r))
            distances.append(dist)
    return np.array(pairs, dtype=np.int64).reshape(-1, 2), np.array(distances, dtype=np.int64)


def component_labels(n: int, pairs: np.ndarray) -> np.ndarray:
    """Smallest row index of each row's connected component, by breadth-first search."""
    adjacent: list[list[int]] = [[] for _ in range(n)]
    for a, b in pairs.tolist():
        adjacent[a].append(b)
        adjacent[b].append(a)
    labels = np.full(n, -1, dtype=np.int64)
    for root in range(n):
        if labels[root] >= 0:
            continue
        labels[root] = root
        frontier = [root]
        while frontier:
            nxt = []
            for v in frontier:
                for w in adjacent[v]:
                    if labels[w] < 0:
                        labels[w] = root
                        nxt.append(w)
            frontier = nxt
    return labels
