"""The bit-flip search against the packed search on the same distinct 0/1 rows.

On distinct rows the bit-flip search is meant never to be slower than the
packed one. For random distinct rows of 12 to 128 positions (some with their
first positions fixed at 0, which crowds the rows into part of their
hypercube) at cutoffs 1 and 2, this times both functions of
``genograph._native`` alternately in one process and prints the best of each
and their ratio. ``GENOGRAPH_ISA=avx2`` times the AVX2 paths on a machine
that has AVX-512.

Usage::

    python bench/bitflip_vs_packed.py [--rounds 3]
"""

from __future__ import annotations

import argparse
import os
import time
from collections.abc import Callable

import numpy as np

from genograph import _native

# (positions, rows, leading positions fixed at 0)
CASES = [
    (12, 1 << 12, 0), (16, 1 << 16, 0), (18, 1 << 16, 0), (20, 1 << 16, 0), (22, 1 << 19, 0), (24, 1 << 20, 0),
    (32, 1 << 20, 0), (32, 1 << 20, 6), (32, 1 << 17, 10), (48, 1 << 20, 0), (64, 1 << 20, 0), (64, 4096, 52),
    (87, 4096, 75), (128, 1 << 18, 0),
]


def distinct_rows(rng: np.random.Generator, length: int, n: int, fixed: int) -> np.ndarray:
    """``n`` random 0/1 rows (fewer where repeats were dropped), shuffled, the first ``fixed`` positions 0."""
    if length - fixed <= 30:
        words = rng.choice(1 << (length - fixed), size=min(n, 1 << (length - fixed)), replace=False)
        rows = ((words[:, None] >> np.arange(length - fixed)) & 1).astype(np.uint8)
    else:
        rows = np.unique(rng.integers(0, 2, size=(n, length - fixed), dtype=np.uint8), axis=0)
        rng.shuffle(rows)
    return np.ascontiguousarray(np.hstack([np.zeros((len(rows), fixed), np.uint8), rows]))


def time_call(function: Callable[[np.ndarray, int], np.ndarray], rows: np.ndarray, cutoff: int) -> float:
    """Seconds that one call of ``function(rows, cutoff)`` takes."""
    start = time.perf_counter()
    function(rows, cutoff)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3, help="alternating calls of each function per case")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"# ISA setting: {os.environ.get('GENOGRAPH_ISA', 'best')}; load {os.getloadavg()}")
    print("| positions | rows | fixed | cutoff | packed ms | bit-flip ms | bit-flip / packed |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for length, n, fixed in CASES:
        rows = distinct_rows(rng, length, n, fixed)
        for cutoff in (1, 2):
            packed, bitflip = [], []
            for _ in range(args.rounds):
                packed.append(time_call(_native.hamming_neighbors_packed, rows, cutoff))
                bitflip.append(time_call(_native.hamming_bitflip_neighbors, rows, cutoff))
            p, b = min(packed) * 1e3, min(bitflip) * 1e3
            print(f"| {length} | {len(rows):,} | {fixed} | {cutoff} | {p:.2f} | {b:.2f} | {b / p:.2f} |", flush=True)
    print(f"# load after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
