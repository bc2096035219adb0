"""genograph: the edges of genotype graphs.

Given N genotypes and a cutoff, every function returns each pair of genotypes
within the cutoff as a sorted, directed ``(E, 2)`` ``int64`` array: both
``(i, j)`` and ``(j, i)`` for every neighbour pair, ordered by first and then
second index.
"""

from genograph._native import (
    __version__,
    codon_neighbors,
    hamming_bitflip_neighbors,
    hamming_neighbors_packed,
    hamming_neighbors_strings,
)

__all__ = [
    "hamming_neighbors_packed",
    "hamming_bitflip_neighbors",
    "hamming_neighbors_strings",
    "codon_neighbors",
    "__version__",
]
