"""How much work each phase of a call does as the threads grow: busy thread-milliseconds by thread count.

A phase whose speed-up stops short of the thread count either waits (its
busy threads fall below the thread count, as ``bench/phases.py`` shows) or
does more work than at one thread: its tasks' busy time, summed over the
threads, grows with them. This script shows the second: for each workload
and function, the median busy time of the chosen phases at each thread
count, from the timing build of ``bench/phases.py``, the thread counts of a
round run one after the other in fresh processes and the rounds repeated, so
that a drift of the machine falls on all of them alike.

    python bench/phase_busy.py [--runs "P1 bitflip,P2 packed"] [--threads 1,4,8,15]
        [--phases compare,sort,write] [--rounds 2] [--repeats 9]

Prints a Markdown table: one row per workload and phase, one column per
thread count (busy thread-milliseconds), and each call's wall time. Busy
time is that of pool tasks: name the innermost phases (``count``,
``move``, ``buckets`` rather than ``group``); a serial phase, such as
``convert``, shows 0.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import phases  # noqa: E402

DEFAULT_RUNS = "P1 bitflip,P2 packed,C1 codon,B2 bitflip"
WALL = "(wall)"  # the key of the calls' wall seconds, which no phase is named


def busy_by_phase(package: Path, workload: str, tool: str, threads: int, repeats: int) -> dict[str, list[float]]:
    """Each phase's busy seconds (and the call's wall seconds, as WALL) over the calls of one fresh process."""
    found: dict[str, list[float]] = {}
    # The first call pays for fresh memory and the pool's start: left out.
    for seconds, calls in phases.run_worker(package, workload, tool, threads, repeats)[1:]:
        found.setdefault(WALL, []).append(seconds)
        for path, entry in calls.items():
            found.setdefault(path.rsplit("/", 1)[-1], []).append(entry["busy"])
    return found


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", default=DEFAULT_RUNS, help='comma-separated "WORKLOAD FUNCTION" pairs')
    parser.add_argument("--threads", default="1,4,8,15", help="comma-separated thread counts")
    parser.add_argument("--phases", default="compare,write,sort", help="comma-separated phase names")
    parser.add_argument("--rounds", type=int, default=2, help="rounds over all thread counts")
    parser.add_argument("--repeats", type=int, default=9, help="calls a process (the first left out)")
    args = parser.parse_args(argv)

    runs = [tuple(run.split()) for run in args.runs.split(",")]
    counts = [int(t) for t in args.threads.split(",")]
    wanted = args.phases.split(",")
    package = phases.build_timing_variant()
    print(f"load before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", file=sys.stderr)

    header = " | ".join(f"{t} thread{'s' if t > 1 else ''}" for t in counts)
    print(f"| workload, phase | {header} |")
    print("| --- |" + " ---: |" * len(counts))
    for workload, tool in runs:
        merged: dict[int, dict[str, list[float]]] = {t: {} for t in counts}
        for _ in range(args.rounds):
            for t in counts:
                for name, values in busy_by_phase(package, workload, tool, t, args.repeats).items():
                    merged[t].setdefault(name, []).extend(values)
        for name in wanted:
            if not all(merged[t].get(name) for t in counts):
                continue
            cells = " | ".join(f"{statistics.median(merged[t][name]) * 1e3:.1f}" for t in counts)
            print(f"| {workload} {tool}, {name} | {cells} |")
        walls = " | ".join(f"{statistics.median(merged[t][WALL]) * 1e3:.2f}" for t in counts)
        print(f"| {workload} {tool}, call (wall ms) | {walls} |")
    print(f"load after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
