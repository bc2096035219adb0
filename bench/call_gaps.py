"""Calls made in a loop with pauses between them, two or more builds interleaved.

A script that calls genograph in a loop (one call per sample, per group,
per query batch) leaves some Python work between the calls. This times a
millisecond call (``hamming_neighbors_packed`` on a workload of
``workloads.py``, P1 by default) with pauses of 0 to 30 ms before each
call, in a fresh process of each build, the builds alternating within each
round; it reports the median call for every pause and build.

Usage::

    python bench/call_gaps.py --python BASE/bin/python --python NEW/bin/python \\
        [--label base --label new] [--workload P1] [--rounds 3] [--calls 15]
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
GAPS_MS = [0.0, 0.1, 0.3, 1.0, 3.0, 10.0, 30.0]


def worker(workload: str, calls: int) -> None:
    """Print, for each pause, the median of `calls` calls each made after that pause."""
    import time

    sys.path.insert(0, str(HERE))
    from workloads import build

    from genograph import _native

    work = build(workload)
    _native.hamming_neighbors_packed(work.matrix, work.cutoff)
    for gap in GAPS_MS:
        times = []
        for _ in range(calls):
            if gap:
                time.sleep(gap / 1000)
            start = time.perf_counter()
            edges = _native.hamming_neighbors_packed(work.matrix, work.cutoff)
            times.append(time.perf_counter() - start)
            del edges
        print(gap, statistics.median(times), flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", action="append", default=[], help="interpreter of a build (repeatable)")
    parser.add_argument("--label", action="append", help="a name for each --python, in the same order")
    parser.add_argument("--workload", default="P1")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--calls", type=int, default=15)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.workload, args.calls)
        return
    if not args.python:
        parser.error("give at least one --python")
    labels = args.label or [f"build {k}" for k in range(len(args.python))]
    medians: dict[str, dict[float, list[float]]] = {label: {gap: [] for gap in GAPS_MS} for label in labels}
    print("load before:", os.getloadavg(), file=sys.stderr)
    for round_number in range(args.rounds):
        order = list(zip(args.python, labels))
        if round_number % 2:
            order.reverse()
        for python, label in order:
            done = subprocess.run(
                [python, __file__, "--worker", "--workload", args.workload, "--calls", str(args.calls)],
                capture_output=True, text=True, check=True,
            )
            for line in done.stdout.splitlines():
                gap, seconds = line.split()
                medians[label][float(gap)].append(float(seconds))
        print(f"  round {round_number + 1}/{args.rounds} done", file=sys.stderr)
    print("load after:", os.getloadavg(), file=sys.stderr)
    print("| pause before each call (ms) | " + " | ".join(f"{label} ms" for label in labels) + " |")
    print("|---:|" + "---:|" * len(labels))
    for gap in GAPS_MS:
        cells = [f"{1000 * statistics.median(medians[label][gap]):.2f}" for label in labels]
        print(f"| {gap:g} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
