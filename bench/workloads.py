"""Seeded benchmark workloads for genograph.

Most workloads are "mutant clouds": ``K`` random ancestors, and each genotype
copies one ancestor (picked uniformly) and takes ``Poisson(lambda)``
substitutions at distinct positions. On 0/1 data a substitution flips the bit;
on larger alphabets it changes the letter to a different, uniformly chosen one.
0/1 workloads keep only distinct rows (drawing more genotypes until there are
``N`` of them), because the bit-flip method assumes distinct rows.

Besides the mutant clouds there is the full 0/1 hypercube (``B1``) and the
"mid" workloads, uniform random genotypes at a cutoff that gives a moderate
number of edges, used to time every genograph function at one thread and at
all threads.

Every workload is rebuilt from its seed in each benchmark process, so the
processes never share data files.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np
import numpy.typing as npt

DNA_LETTERS = "ACGT"
PROTEIN_LETTERS = "ACDEFGHIKLMNPQRSTVWY"
CODON_LETTERS = PROTEIN_LETTERS + "*"

# The standard genetic code, codons enumerated with bases in TCAG order
# (TTT, TTC, TTA, TTG, TCT, ...), one amino acid letter (or '*' for stop) each.
_CODON_BASES = "TCAG"
_CODON_AMINO_ACIDS = "FFLLSSSSYY**CC*WLLLLPPPPHHQQRRRRIIIMTTTTNNKKSSRRVVVVAAAADDEEGGGG"


def codon_distance_table() -> npt.NDArray[np.uint8]:
    """Fewest base changes between codons of two amino acids.

    Returns
    -------
    numpy.ndarray
        ``(21, 21)`` uint8 matrix indexed by positions in ``CODON_LETTERS``
        (the 20 amino acids, then ``'*'``); entry ``[a, b]`` is the smallest
        Hamming distance between any codon of ``a`` and any codon of ``b``
        under the standard genetic code.
    """
    codons = [a + b + c for a in _CODON_BASES for b in _CODON_BASES for c in _CODON_BASES]
    by_letter: dict[str, list[str]] = {letter: [] for letter in CODON_LETTERS}
    for codon, letter in zip(codons, _CODON_AMINO_ACIDS, strict=True):
        by_letter[letter].append(codon)
    size = len(CODON_LETTERS)
    table = np.zeros((size, size), dtype=np.uint8)
    for a, letter_a in enumerate(CODON_LETTERS):
        for b, letter_b in enumerate(CODON_LETTERS):
            table[a, b] = min(
                sum(x != y for x, y in zip(ca, cb, strict=True))
                for ca in by_letter[letter_a]
                for cb in by_letter[letter_b]
            )
    return table


@dataclass(frozen=True)
class WorkloadPlan:
    """Parameters of one workload at full size.

    Attributes
    ----------
    name : str
        Short name used on the command line and in the results table.
    description : str
        One-line description for the results table and the README.
    kind : str
        ``"binary"`` (0/1), ``"bytes"`` (values ``0..alphabet-1``), ``"dna"``
        (ACGT strings) or ``"protein"`` (amino-acid strings).
    generator : str
        ``"cloud"`` (mutant cloud), ``"hypercube"`` or ``"uniform"``.
    n : int
        Number of genotypes (ignored for the hypercube, which has ``2**length``).
    length : int
        Genotype length.
    cutoff : int
        Distance cutoff (inclusive).
    alphabet : int
        Number of letters.
    ancestors : int
        Number of ancestors of a mutant cloud.
    lam : float
        Mean number of substitutions per genotype in a mutant cloud.
    genograph : tuple of str
        The genograph functions timed on this workload.
    peers : bool
        Whether peer tools are timed on this workload.
    seed : int
        Seed of the generator.
    column_letters : int
        If nonzero, a mutant cloud is drawn over this many letters and each
        column's letters are then spread over ``alphabet`` letters by a
        random one-to-one map of its own, so that every column holds at most
        ``column_letters`` of them while the matrix uses them all; distances
        are those of the cloud itself. Two plans that differ only in
        ``alphabet`` give the same pairs.
    """

    name: str
    description: str
    kind: str
    generator: str
    n: int
    length: int
    cutoff: int
    alphabet: int
    ancestors: int = 0
    lam: float = 0.0
    genograph: tuple[str, ...] = ("packed",)
    peers: bool = True
    seed: int = 0
    column_letters: int = 0


@dataclass
class Workload:
    """A materialised workload.

    Attributes
    ----------
    plan : WorkloadPlan
        The parameters it was built from.
    matrix : numpy.ndarray
        ``(N, L)`` uint8 matrix of letter codes (0/1 for binary data, indices
        into the alphabet otherwise); C-contiguous.
    strings : list of str
        The genotypes as strings (DNA and protein workloads only, else empty).
    cutoff : int
        Distance cutoff (inclusive).
    """

    plan: WorkloadPlan
    matrix: npt.NDArray[np.uint8]
    strings: list[str] = field(default_factory=list)
    cutoff: int = 0

    @property
    def n(self) -> int:
        """Number of genotypes."""
        return int(self.matrix.shape[0])

    @property
    def length(self) -> int:
        """Genotype length."""
        return int(self.matrix.shape[1])

    def head(self, n: int) -> Workload:
        """The workload restricted to its first ``n`` genotypes."""
        return Workload(
            plan=self.plan,
            matrix=np.ascontiguousarray(self.matrix[:n]),
            strings=self.strings[:n],
            cutoff=self.cutoff,
        )


_MID_PACKED_CUTOFF = 36  # uniform 0..3, L=64: about 3.3e5 directed edges at N=20000
_MID_CODON_CUTOFF = 84  # uniform amino acids, L=64: about 3.3e5 directed edges, see mid_codon_expected_edges()

WORKLOADS: dict[str, WorkloadPlan] = {
    plan.name: plan
    for plan in [
        WorkloadPlan(
            "P1", "0/1, N=20000, L=64, cutoff 2 (mutant cloud, K=10, lambda=2.5)",
            "binary", "cloud", 20000, 64, 2, 2, 10, 2.5, ("packed", "bitflip"), seed=101,
        ),
        WorkloadPlan(
            "P2", "0/1, N=20000, L=256, cutoff 8 (mutant cloud, K=200, lambda=5)",
            "binary", "cloud", 20000, 256, 8, 2, 200, 5.0, ("packed",), seed=102,
        ),
        WorkloadPlan(
            "P3", "bytes 0..3, N=20000, L=100, cutoff 10 (mutant cloud, K=200, lambda=5)",
            "bytes", "cloud", 20000, 100, 10, 4, 200, 5.0, ("packed",), seed=103,
        ),
        WorkloadPlan(
            "S1", "ACGT strings, N=20000, L=100, cutoff 5 (mutant cloud, K=200, lambda=3)",
            "dna", "cloud", 20000, 100, 5, 4, 200, 3.0, ("strings", "packed"), seed=104,
        ),
        WorkloadPlan(
            "C1", "protein (20 letters), N=20000, L=50, codon cutoff 3 (mutant cloud, K=200, lambda=1.5)",
            "protein", "cloud", 20000, 50, 3, 20, 200, 1.5, ("codon",), seed=105,
        ),
        WorkloadPlan(
            "B1-c1", "full 0/1 hypercube, L=20 (N=2^20), cutoff 1",
            "binary", "hypercube", 1 << 20, 20, 1, 2, genograph=("packed", "bitflip"), seed=106,
        ),
        WorkloadPlan(
            "B1-c2", "full 0/1 hypercube, L=20 (N=2^20), cutoff 2",
            "binary", "hypercube", 1 << 20, 20, 2, 2, genograph=("packed", "bitflip"), seed=106,
        ),
        WorkloadPlan(
            "B2", "0/1, N=200000, L=64, cutoff 2 (mutant cloud, K=25, lambda=3)",
            "binary", "cloud", 200000, 64, 2, 2, 25, 3.0, ("packed", "bitflip"), seed=107,
        ),
        WorkloadPlan(
            "S2", "CDR3-like strings of 20 letters, N=12000, L=15, cutoff 2 (mutant cloud, K=300, lambda=2, "
            "16 letters a column)",
            "letters", "cloud", 12000, 15, 2, 20, 300, 2.0, ("strings", "packed"), peers=False, seed=108,
            column_letters=16,
        ),
        WorkloadPlan(
            "S2-16", "the genotypes of S2 recoded to 16 letters (the same pairs), N=12000, L=15, cutoff 2",
            "letters", "cloud", 12000, 15, 2, 16, 300, 2.0, ("strings", "packed"), peers=False, seed=108,
            column_letters=16,
        ),
        WorkloadPlan(
            "mid-packed", f"uniform bytes 0..3, N=20000, L=64, cutoff {_MID_PACKED_CUTOFF}",
            "bytes", "uniform", 20000, 64, _MID_PACKED_CUTOFF, 4, peers=False, seed=201,
        ),
        WorkloadPlan(
            "mid-strings", f"uniform ACGT strings, N=20000, L=64, cutoff {_MID_PACKED_CUTOFF}",
            "dna", "uniform", 20000, 64, _MID_PACKED_CUTOFF, 4, genograph=("strings",), peers=False, seed=201,
        ),
        WorkloadPlan(
            "mid-codon", f"uniform protein strings, N=20000, L=64, codon cutoff {_MID_CODON_CUTOFF}",
            "protein", "uniform", 20000, 64, _MID_CODON_CUTOFF, 20, genograph=("codon",), peers=False, seed=202,
        ),
        WorkloadPlan(
            "mid-bitflip", "uniform 0/1, N=20000, L=64, cutoff 2",
            "binary", "uniform", 20000, 64, 2, 2, genograph=("bitflip",), peers=False, seed=203,
        ),
    ]
}

MAIN_WORKLOADS = ["P1", "P2", "P3", "S1", "S2", "S2-16", "C1", "B1-c1", "B1-c2", "B2"]
MID_WORKLOADS = ["mid-packed", "mid-strings", "mid-codon", "mid-bitflip"]


def scaled_size(plan: WorkloadPlan, scale: float) -> tuple[int, int]:
    """Number of genotypes and length of a workload shrunk by ``scale``.

    The hypercube keeps its shape, so it loses ``log2(1/scale)`` dimensions
    (rounded); every other workload keeps its length and scales ``N``.

    Parameters
    ----------
    plan : WorkloadPlan
        The workload at full size.
    scale : float
        Factor in ``(0, 1]`` applied to the number of genotypes.

    Returns
    -------
    tuple of int
        ``(n, length)``.
    """
    if plan.generator == "hypercube":
        length = max(4, plan.length + round(math.log2(scale)))
        return 1 << length, length
    return max(200, math.ceil(plan.n * scale)), plan.length


def _substitute(
    rng: np.random.Generator, rows: npt.NDArray[np.uint8], lam: float, alphabet: int
) -> npt.NDArray[np.uint8]:
    """Give each row ``Poisson(lam)`` substitutions at distinct positions."""
    count, length = rows.shape
    hits = np.minimum(rng.poisson(lam, size=count), length)
    # A position is substituted when its rank under random keys is below the row's count,
    # which picks ``hits[r]`` distinct positions uniformly for row ``r``.
    order = np.argsort(rng.random((count, length)), axis=1)
    chosen = np.zeros((count, length), dtype=bool)
    np.put_along_axis(chosen, order, np.arange(length)[None, :] < hits[:, None], axis=1)
    shift = rng.integers(1, alphabet, size=(count, length), dtype=np.uint8)
    changed = (rows + shift) % alphabet  # never equal to the old letter
    return np.where(chosen, changed, rows).astype(np.uint8)


def _first_distinct(rows: npt.NDArray[np.uint8]) -> npt.NDArray[np.uint8]:
    """Rows with later duplicates removed, in their original order."""
    first: dict[bytes, int] = {}
    for index, row in enumerate(rows):
        first.setdefault(row.tobytes(), index)
    return rows[np.fromiter(first.values(), dtype=np.int64, count=len(first))]


def mutant_cloud(
    n: int, length: int, alphabet: int, ancestors: int, lam: float, seed: int, distinct: bool
) -> npt.NDArray[np.uint8]:
    """Genotypes copied from random ancestors with Poisson substitutions.

    Parameters
    ----------
    n : int
        Number of genotypes.
    length : int
        Genotype length.
    alphabet : int
        Letters are ``0..alphabet-1``.
    ancestors : int
        Number of uniformly random ancestors.
    lam : float
        Mean number of substitutions per genotype.
    seed : int
        Seed of the random generator.
    distinct : bool
        Drop duplicate rows, drawing more genotypes until there are ``n``
        distinct ones (first occurrences are kept, in drawing order).

    Returns
    -------
    numpy.ndarray
        ``(n, length)`` C-contiguous uint8 matrix.
    """
    rng = np.random.default_rng(seed)
    roots = rng.integers(0, alphabet, size=(ancestors, length), dtype=np.uint8)

    def draw(count: int) -> npt.NDArray[np.uint8]:
        parents = roots[rng.integers(0, ancestors, size=count)]
        return _substitute(rng, parents, lam, alphabet)

    rows = draw(n)
    if distinct:
        rows = _first_distinct(rows)
        while rows.shape[0] < n:
            missing = n - rows.shape[0]
            rows = _first_distinct(np.concatenate([rows, draw(2 * missing + 100)]))
    return np.ascontiguousarray(rows[:n])


def hypercube(length: int) -> npt.NDArray[np.uint8]:
    """All ``2**length`` 0/1 genotypes; row ``i`` holds the bits of ``i`` (lowest first)."""
    index = np.arange(1 << length, dtype=np.int64)
    bits = (index[:, None] >> np.arange(length, dtype=np.int64)[None, :]) & 1
    return np.ascontiguousarray(bits.astype(np.uint8))


def uniform(n: int, length: int, alphabet: int, seed: int, distinct: bool) -> npt.NDArray[np.uint8]:
    """Uniformly random genotypes (distinct rows if asked; duplicates are redrawn)."""
    rng = np.random.default_rng(seed)
    rows = rng.integers(0, alphabet, size=(n, length), dtype=np.uint8)
    if distinct:
        rows = _first_distinct(rows)
        while rows.shape[0] < n:
            extra = rng.integers(0, alphabet, size=(n - rows.shape[0], length), dtype=np.uint8)
            rows = _first_distinct(np.concatenate([rows, extra]))
    return np.ascontiguousarray(rows[:n])


def spread_columns(matrix: npt.NDArray[np.uint8], alphabet: int, seed: int) -> npt.NDArray[np.uint8]:
    """Map each column's codes one-to-one onto ``alphabet`` letters, a random map per column.

    Parameters
    ----------
    matrix : numpy.ndarray
        ``(N, L)`` codes below ``alphabet``.
    alphabet : int
        Number of letters to spread the codes over.
    seed : int
        Seed of the maps (the same seed gives the same maps for every alphabet
        size, so recoded plans keep their rows' pairs).

    Returns
    -------
    numpy.ndarray
        The recoded C-contiguous matrix; Hamming distances are unchanged.
    """
    rng = np.random.default_rng(seed + 7919)
    maps = np.stack([rng.permutation(alphabet).astype(np.uint8) for _ in range(matrix.shape[1])], axis=1)
    return np.ascontiguousarray(np.take_along_axis(maps, matrix.astype(np.intp), axis=0))


def to_strings(matrix: npt.NDArray[np.uint8], letters: str) -> list[str]:
    """Map each row of letter codes to a string over ``letters``."""
    lut = np.frombuffer(letters.encode("ascii"), dtype=np.uint8)
    text = lut[matrix]
    return [row.tobytes().decode("ascii") for row in text]


def build(name: str, scale: float = 1.0) -> Workload:
    """Materialise a workload.

    Parameters
    ----------
    name : str
        Key of ``WORKLOADS``.
    scale : float, optional
        Factor in ``(0, 1]`` applied to the number of genotypes.

    Returns
    -------
    Workload
        The genotypes as a code matrix (and as strings for DNA and protein).
    """
    plan = WORKLOADS[name]
    n, length = scaled_size(plan, scale)
    distinct = plan.kind == "binary"
    if plan.generator == "cloud" and plan.column_letters:
        matrix = mutant_cloud(n, length, plan.column_letters, plan.ancestors, plan.lam, plan.seed, distinct)
        matrix = spread_columns(matrix, plan.alphabet, plan.seed)
    elif plan.generator == "cloud":
        matrix = mutant_cloud(n, length, plan.alphabet, plan.ancestors, plan.lam, plan.seed, distinct)
    elif plan.generator == "hypercube":
        matrix = hypercube(length)
    elif plan.generator == "uniform":
        matrix = uniform(n, length, plan.alphabet, plan.seed, distinct)
    else:
        raise ValueError(f"unknown generator {plan.generator!r}")
    strings: list[str] = []
    if plan.kind == "dna":
        strings = to_strings(matrix, DNA_LETTERS)
    elif plan.kind in ("protein", "letters"):
        strings = to_strings(matrix, PROTEIN_LETTERS)
    return Workload(plan=plan, matrix=matrix, strings=strings, cutoff=plan.cutoff)


def mid_codon_expected_edges(n: int = 20000, length: int = 64, cutoff: int = _MID_CODON_CUTOFF) -> float:
    """Expected directed edge count of uniform protein strings under the codon distance.

    Used to pick the cutoff of ``mid-codon``: the distance of two uniform
    strings is a sum of ``length`` independent per-position distances, whose
    distribution is convolved here.
    """
    table = codon_distance_table()[:20, :20]
    per_position = np.bincount(table.ravel(), minlength=4).astype(np.float64) / table.size
    total = np.array([1.0])
    for _ in range(length):
        total = np.convolve(total, per_position)
    return n * (n - 1) * float(total[: cutoff + 1].sum())


def main() -> None:
    """Print each workload's size and a short summary (a quick look at the generators)."""
    import argparse

    parser = argparse.ArgumentParser(description=main.__doc__)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("names", nargs="*", default=list(WORKLOADS))
    args = parser.parse_args()
    for name in args.names:
        work = build(name, args.scale)
        distinct = _first_distinct(work.matrix).shape[0]
        print(f"{name:12s} N={work.n:8d} L={work.length:4d} cutoff={work.cutoff:3d} distinct={distinct:8d}  "
              f"{work.plan.description}")
    print(f"mid-codon expected directed edges at cutoff {_MID_CODON_CUTOFF}: {mid_codon_expected_edges():.3g}")


if __name__ == "__main__":
    main()
