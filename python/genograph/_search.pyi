from collections.abc import Callable
from typing import Literal

import numpy as np
import numpy.typing as npt

__all__: list[str]

_Sequences = tuple[npt.NDArray[np.uint8], npt.NDArray[np.int64]]
_Progress = Callable[[int, int], object]

def neighbors(
    data: npt.NDArray[np.uint8],
    offsets: npt.NDArray[np.int64],
    cutoff: int,
    *,
    metric: Literal["hamming", "codon"] = "hamming",
    reference: _Sequences | None = None,
    groups: npt.NDArray[np.int64] | None = None,
    reference_groups: npt.NDArray[np.int64] | None = None,
    row_range: tuple[int, int] | None = None,
    distances: bool = False,
    directed: bool = True,
    threads: int = 0,
    progress: _Progress | None = None,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.unsignedinteger] | None]: ...
def count_neighbors(
    data: npt.NDArray[np.uint8],
    offsets: npt.NDArray[np.int64],
    cutoff: int,
    *,
    metric: Literal["hamming", "codon"] = "hamming",
    reference: _Sequences | None = None,
    groups: npt.NDArray[np.int64] | None = None,
    reference_groups: npt.NDArray[np.int64] | None = None,
    row_range: tuple[int, int] | None = None,
    threads: int = 0,
    progress: _Progress | None = None,
) -> npt.NDArray[np.int64]: ...
def components(
    data: npt.NDArray[np.uint8],
    offsets: npt.NDArray[np.int64],
    cutoff: int,
    *,
    metric: Literal["hamming", "codon"] = "hamming",
    groups: npt.NDArray[np.int64] | None = None,
    row_range: tuple[int, int] | None = None,
    threads: int = 0,
    progress: _Progress | None = None,
) -> npt.NDArray[np.int64]: ...

class PreparedSet:
    def neighbors(
        self,
        *,
        row_range: tuple[int, int] | None = None,
        distances: bool = False,
        directed: bool = True,
        threads: int = 0,
        progress: _Progress | None = None,
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.unsignedinteger] | None]: ...
    def components(
        self,
        *,
        row_range: tuple[int, int] | None = None,
        threads: int = 0,
        progress: _Progress | None = None,
    ) -> npt.NDArray[np.int64]: ...

def prepare(
    data: npt.NDArray[np.uint8],
    offsets: npt.NDArray[np.int64],
    cutoff: int,
    *,
    metric: Literal["hamming", "codon"] = "hamming",
    reference: _Sequences | None = None,
    groups: npt.NDArray[np.int64] | None = None,
    reference_groups: npt.NDArray[np.int64] | None = None,
    threads: int = 0,
    progress: _Progress | None = None,
) -> PreparedSet: ...
def union_pairs(
    first: npt.NDArray[np.int64],
    second: npt.NDArray[np.int64],
    count: int,
    *,
    threads: int = 0,
) -> npt.NDArray[np.int64]: ...
