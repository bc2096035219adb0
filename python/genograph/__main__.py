"""Run genograph on a small bundled example and print the edges.

Usage: ``python -m genograph [cutoff]`` (default cutoff 1).
"""

from __future__ import annotations

import sys
from importlib import resources

import numpy as np

from genograph import hamming_neighbors_packed


def load_example() -> list[str]:
    """Read the bundled example genotypes, skipping comments and blank lines."""
    text = resources.files("genograph").joinpath("example.txt").read_text()
    return [line.strip() for line in text.splitlines() if line.strip() and not line.startswith("#")]


def main(argv: list[str]) -> int:
    """Print the directed edges of the bundled example at the given cutoff."""
    cutoff = int(argv[0]) if argv else 1
    genotypes = load_example()
    matrix = np.array([[int(c) for c in g] for g in genotypes], dtype=np.uint8)
    edges = hamming_neighbors_packed(matrix, cutoff)
    print(f"{len(genotypes)} genotypes of length {matrix.shape[1]}, cutoff {cutoff}: {len(edges)} directed edges")
    for i, j in edges:
        print(f"{i}\t{j}\t{genotypes[i]} -> {genotypes[j]}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
