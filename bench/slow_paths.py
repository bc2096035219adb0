"""Calls that real data met on slow paths, two or more builds interleaved.

Usage::

    python bench/slow_paths.py --python A/bin/python --python B/bin/python \
        [--label A --label B] [--threads all] [--calls 3] [--output slow_paths]

Each case is what a user runs on data of a common shape, on 20-letter
(protein) rows drawn as clouds of mutants (``workloads.mutant_cloud``):

- ``equal``: the pairs of equal rows (cutoff 0) of 150,000 distinct rows of
  15 letters, and of the same rows each repeated six times, through
  ``hamming_neighbors_strings`` and ``codon_neighbors``;
- ``long``: variants of long proteins (700 letters, 1,000 clouds of 100
  rows; 2,000 letters, 500 clouds of 40), ``hamming_neighbors_packed`` and
  ``codon_neighbors`` at cutoffs 3 and 5;
- ``unique``: ``genograph.neighbors(..., unique=True)`` of 10^6 0/1 rows of
  40 positions (many repeated) at cutoff 1, and of 700,000 strings of 15
  letters drawn from 100,000 at cutoff 1;
- ``tsv``: ``Neighbors.write("edges.tsv")`` of about 10 million edges between
  named rows (the command line's text output);
- ``tiles``: the row tiles that ``write_neighbors`` plans, each searched
  over one prepared set (``_search.prepare(...).neighbors(row_range=...)``),
  of dense clouds of mutants (10^6 DNA rows of 30, 600,000 protein rows of
  20, 10^6 0/1 rows of 100) at cutoff 3; ``query`` the same for query
  tiles of 5,000 rows against a prepared reference (as ``genograph.dask``
  runs them); ``stream`` the whole ``write_neighbors`` to a Parquet dataset.

Each case is a fresh process of each build, the fastest of ``--calls``
calls after a first one, the builds alternating from case to case (as in
``cloud_choice.py``). Writes ``OUTPUT.md`` and ``OUTPUT.json`` in bench/.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

import cloud_choice  # noqa: E402

CASES = [
    ("equal", "strings", 150_000, 1),
    ("equal", "codon", 150_000, 1),
    ("equal", "strings", 150_000, 6),
    ("equal", "codon", 150_000, 6),
    ("long", "packed", 700, 3),
    ("long", "codon", 700, 3),
    ("long", "packed", 2000, 5),
    ("unique", "matrix", 1_000_000, 1),
    ("unique", "strings", 700_000, 1),
    ("tsv", "names", 200_000, 2),
    ("tiles", "dna", 1_000_000, 3),
    ("tiles", "protein", 600_000, 3),
    ("tiles", "binary", 1_000_000, 3),
    ("query", "protein", 600_000, 3),
    ("stream", "dna", 1_000_000, 3),
    ("stream", "protein", 600_000, 3),
]

# The dense clouds of the tile cases: (length, alphabet, clouds, mean mutations).
CLOUDS = {"dna": (30, 4, 2000, 2.0), "protein": (20, 20, 300, 1.5), "binary": (100, 2, 3000, 3.0)}


def _protein_rows(n: int, length: int, clouds: int, lam: float, seed: int, distinct: bool) -> Any:
    import workloads

    return workloads.mutant_cloud(n, length, 20, clouds, lam, seed, distinct)


def _strings(rows: Any) -> list[str]:
    import workloads

    return workloads.to_strings(rows, workloads.PROTEIN_LETTERS)


def prepare(kind: str, variant: str, size: int, cutoff: int) -> Callable[[], int]:
    """The measured call of one case, made ready: it returns the number of edges."""
    import numpy as np

    import genograph
    from genograph import _native

    if kind == "equal":
        strings = _strings(_protein_rows(size, 15, size // 4, 2.0, 21, True)) * cutoff
        function = _native.codon_neighbors if variant == "codon" else _native.hamming_neighbors_strings
        return lambda: len(function(strings, 0))
    if kind == "long":
        length = size
        count, clouds = (100_000, 1_000) if length <= 1000 else (20_000, 500)
        rows = _protein_rows(count, length, clouds, 2.0, 22, False)
        if variant == "codon":
            strings = _strings(rows)
            return lambda: len(_native.codon_neighbors(strings, cutoff))
        return lambda: len(_native.hamming_neighbors_packed(rows, cutoff))
    if kind == "unique":
        rng = np.random.default_rng(23)
        if variant == "matrix":
            drawn = rng.integers(0, 2, size=(size // 4, 40), dtype=np.uint8)
            data: Any = drawn[rng.integers(0, len(drawn), size)]
        else:
            pool = _strings(_protein_rows(100_000, 15, 25_000, 2.0, 24, False))
            data = [pool[i] for i in rng.integers(0, len(pool), size)]
        return lambda: len(genograph.neighbors(data, cutoff, unique=True).pairs)
    if kind in ("tiles", "query", "stream"):
        return _tile_call(kind, variant, size, cutoff)
    strings = _strings(_protein_rows(size, 15, size // 50, 1.5, 25, False))
    result = genograph.neighbors(genograph.Sequences(strings, np.array([f"seq{i}" for i in range(size)])), cutoff)
    path = os.path.join(tempfile.mkdtemp(), "edges.tsv")
    return lambda: (result.write(path), len(result.pairs))[1]


def _tile_call(kind: str, variant: str, size: int, cutoff: int) -> Callable[[], int]:
    """The tile searches of write_neighbors (or its whole call) on a dense cloud of mutants."""
    import shutil

    import numpy as np
    import workloads

    import genograph
    from genograph import _search, stream

    length, alphabet, clouds, lam = CLOUDS[variant]
    rows = workloads.mutant_cloud(size, length, alphabet, clouds, lam, 26, True)
    if kind == "stream":
        folder = tempfile.mkdtemp()

        def write() -> int:
            shutil.rmtree(folder)
            return genograph.write_neighbors(rows, cutoff, folder).edges

        return write
    data = rows.reshape(-1)
    offsets = np.arange(0, data.size + 1, length, dtype=np.int64)
    if kind == "query":
        split = size // 6
        prepared = _search.prepare(data[: split * length], offsets[: split + 1], cutoff,
                                   reference=(data[split * length:], offsets[split:] - offsets[split]))
        tiles = [(start, min(start + 5000, split)) for start in range(0, split, 5000)]
    else:
        sampled = stream._sample_degrees((data, offsets), cutoff, "hamming", None, None, 0)
        tiles = stream._planned_tiles(size, sampled, stream.TILE_EDGES)
        prepared = _search.prepare(data, offsets, cutoff)
    return lambda: sum(len(prepared.neighbors(row_range=tile)[0]) for tile in tiles)


def child(kind: str, variant: str, size: int, cutoff: int, calls: int) -> None:
    """Runs in the measured process: prints the fastest of `calls` calls after a first one, and the edges."""
    call = prepare(kind, variant, size, cutoff)
    edges = call()
    best = math.inf
    for _ in range(calls):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    print(cloud_choice.RESULT_PREFIX + json.dumps({"seconds": best, "edges": edges}))


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        kind, variant, size, cutoff, calls = sys.argv[2:7]
        child(kind, variant, int(size), int(cutoff), int(calls))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", action="append", required=True, help="an interpreter with genograph installed")
    parser.add_argument("--label", action="append", help="a name for each --python, in order")
    parser.add_argument("--threads", default="all", help="GENOGRAPH_NUM_THREADS setting, or all")
    parser.add_argument("--calls", type=int, default=3)
    parser.add_argument("--output", default="slow_paths", help="base name of the .md and .json files in bench/")
    parser.add_argument("--kinds", help="comma-separated kinds of case to run (default: all)")
    args = parser.parse_args()
    cases = [case for case in CASES if args.kinds is None or case[0] in args.kinds.split(",")]
    labels = args.label or [f"build {k}" for k in range(len(args.python))]
    load_before = os.getloadavg()
    results = []
    for number, case in enumerate(cases):
        times, edges = cloud_choice.measure_builds(args.python, labels, case, number, args.calls, args.threads,
                                                   Path(__file__))
        results.append({"case": case, "edges": edges, "seconds": times})
        print(case, {label: f"{1000 * t:.1f} ms" for label, t in times.items()}, flush=True)
    load_after = os.getloadavg()

    first = labels[0]
    header = ["case", "call", "size", "cutoff or repeats", "edges"] + [f"{label} ms" for label in labels]
    header += [f"{label}/{first}" for label in labels[1:]]
    lines = [
        f"# {__doc__.splitlines()[0]}",
        "",
        f"Command: `python bench/slow_paths.py {' '.join(sys.argv[1:])}`; fastest of {args.calls} calls after a "
        f"first; load {load_before[0]:.1f} before, {load_after[0]:.1f} after.",
        "",
        "| " + " | ".join(header) + " |",
        "|" + "---|" * len(header),
    ]
    for result in results:
        kind, variant, size, cutoff = result["case"]
        row = [kind, variant, f"{size:,}", str(cutoff), f"{result['edges']:,}"]
        row += [f"{1000 * result['seconds'][label]:.1f}" for label in labels]
        row += [f"{result['seconds'][label] / result['seconds'][first]:.3f}" for label in labels[1:]]
        lines.append("| " + " | ".join(row) + " |")
    (BENCH_DIR / f"{args.output}.md").write_text("\n".join(lines) + "\n")
    (BENCH_DIR / f"{args.output}.json").write_text(
        json.dumps({"command": sys.argv[1:], "threads": args.threads, "results": results}, indent=1)
    )


if __name__ == "__main__":
    main()
