"""genograph: the edges of genotype graphs.

Given N genotypes and a cutoff, :func:`neighbors` returns every pair of
genotypes within the cutoff as a sorted ``(E, 2)`` ``int64`` array (both
``(i, j)`` and ``(j, i)`` for every neighbour pair by default, ordered by
first and then second index), in a :class:`Neighbors` result that converts
to sparse matrices, graphs and tables. :func:`count_neighbors` and
:func:`components` answer without storing pairs; :func:`write_neighbors`
streams edge lists larger than memory to a Parquet dataset. The four
kernels of the native module (``hamming_neighbors_packed`` and the others)
are here too.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

from genograph._native import (
    __version__,
    codon_neighbors,
    hamming_bitflip_neighbors,
    hamming_neighbors_packed,
    hamming_neighbors_strings,
)

if TYPE_CHECKING:
    from genograph.api import TooManyEdgesError, components, count_neighbors, neighbors
    from genograph.readers import Sequences, read_fasta, read_table
    from genograph.result import Components, Neighbors
    from genograph.stream import WrittenNeighbors, read_neighbors, write_neighbors

# The Python layer imports NumPy (and more) when first used, so that
# `import genograph` alone, and the native module, load without it.
_LAZY = {
    "neighbors": "genograph.api",
    "count_neighbors": "genograph.api",
    "components": "genograph.api",
    "TooManyEdgesError": "genograph.api",
    "Neighbors": "genograph.result",
    "Components": "genograph.result",
    "Sequences": "genograph.readers",
    "read_fasta": "genograph.readers",
    "read_table": "genograph.readers",
    "write_neighbors": "genograph.stream",
    "read_neighbors": "genograph.stream",
    "WrittenNeighbors": "genograph.stream",
}

__all__ = [
    "neighbors",
    "count_neighbors",
    "components",
    "Neighbors",
    "Components",
    "TooManyEdgesError",
    "Sequences",
    "read_fasta",
    "read_table",
    "write_neighbors",
    "read_neighbors",
    "WrittenNeighbors",
    "hamming_neighbors_packed",
    "hamming_bitflip_neighbors",
    "hamming_neighbors_strings",
    "codon_neighbors",
    "__version__",
]


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'genograph' has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))
