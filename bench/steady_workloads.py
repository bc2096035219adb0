"""Steady-state calls of the big workloads, two or more builds interleaved.

Usage::

    python bench/steady_workloads.py --python A/bin/python --python B/bin/python \
        [--cases P1:packed,S1:strings] [--rounds 8] [--threads all]

Each measurement is a fresh process of one build's interpreter that builds a
workload of ``workloads.py``, calls the tool's function once to warm up and
then ``--calls`` times, and prints the median. The builds' processes
alternate within each case (A, B, then B, A in the next round), so that a
change of the machine's load falls on all of them alike. The table gives the
median over the rounds for each build, the ratio of those medians to the
first build's, and the median of the ratios of the rounds (each round's
processes ran back to back). The load (``os.getloadavg()``) is printed
before and after.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
FUNCTIONS = {
    "packed": "hamming_neighbors_packed",
    "bitflip": "hamming_bitflip_neighbors",
    "strings": "hamming_neighbors_strings",
    "codon": "codon_neighbors",
}
DEFAULT_CASES = "P1:packed,P1:bitflip,S1:strings,S1:packed,C1:codon"
RESULT_PREFIX = "STEADY "


def child(workload: str, tool: str, calls: int) -> None:
    """Runs in the measured process: prints the median time of `calls` calls, in seconds."""
    sys.path.insert(0, str(BENCH_DIR))
    import workloads

    from genograph import _native

    built = workloads.build(workload)
    function = getattr(_native, FUNCTIONS[tool])
    data = built.strings if tool in ("strings", "codon") else built.matrix
    function(data, built.cutoff)
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        function(data, built.cutoff)
        times.append(time.perf_counter() - start)
    print(RESULT_PREFIX + json.dumps(statistics.median(times)))


def measure(python: str, workload: str, tool: str, calls: int, threads: str) -> float:
    """One fresh process of `python` timing `tool` on `workload`."""
    env = dict(os.environ)
    env.setdefault("OPENBLAS_NUM_THREADS", "1")  # NumPy's OpenBLAS threads would take processors from the call
    env.pop("GENOGRAPH_NUM_THREADS", None)
    if threads != "all":
        env["GENOGRAPH_NUM_THREADS"] = threads
    command = [python, str(Path(__file__).resolve()), "--child", workload, tool, str(calls)]
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=1200, check=False)
    for line in done.stdout.splitlines():
        if line.startswith(RESULT_PREFIX):
            return float(json.loads(line[len(RESULT_PREFIX):]))
    raise RuntimeError(f"{python} {workload} {tool}: exit {done.returncode}\n{done.stderr}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--child", nargs=3, metavar=("WORKLOAD", "TOOL", "CALLS"), help=argparse.SUPPRESS)
    parser.add_argument("--python", action="append", help="interpreter of a build (repeatable); the first is the base")
    parser.add_argument("--label", action="append", help="a name for each --python, in the same order")
    parser.add_argument("--cases", default=DEFAULT_CASES, help="comma-separated WORKLOAD:TOOL pairs")
    parser.add_argument("--rounds", type=int, default=8, help="processes of each build per case")
    parser.add_argument("--calls", type=int, default=9, help="timed calls per process, after one warm-up call")
    parser.add_argument("--threads", default="all", help="GENOGRAPH_NUM_THREADS setting, or all")
    args = parser.parse_args()
    if args.child:
        workload, tool, calls = args.child
        child(workload, tool, int(calls))
        return

    pythons = args.python or [sys.executable]
    labels = args.label or [f"build {k}" for k in range(len(pythons))]
    if len(labels) != len(pythons):
        parser.error("give one --label per --python")
    cases = [tuple(case.split(":")) for case in args.cases.split(",")]
    print(f"load before: {os.getloadavg()}", flush=True)
    times: dict[tuple, list[float]] = {(case, label): [] for case in cases for label in labels}
    for repeat in range(args.rounds):
        for case in cases:
            order = list(zip(labels, pythons))
            if repeat % 2:
                order.reverse()
            for label, python in order:
                times[(case, label)].append(measure(python, *case, args.calls, args.threads))
        print(f"  round {repeat + 1}/{args.rounds} done", flush=True)
    print(f"load after: {os.getloadavg()}")
    header = ["workload", "tool", "threads"] + [f"{label} ms" for label in labels]
    for label in labels[1:]:
        header += [f"{label}/{labels[0]} (medians)", f"{label}/{labels[0]} (paired)"]
    print("| " + " | ".join(header) + " | rounds |")
    print("|" + "---|" * (len(header) + 1))
    for case in cases:
        base = times[(case, labels[0])]
        row = [case[0], case[1], args.threads]
        row += [f"{statistics.median(times[(case, label)]) * 1e3:.2f}" for label in labels]
        for label in labels[1:]:
            mine = times[(case, label)]
            row.append(f"{statistics.median(mine) / statistics.median(base):.2f}")
            row.append(f"{statistics.median(b / a for a, b in zip(base, mine)):.2f}")
        print("| " + " | ".join(row) + f" | {args.rounds} |")


if __name__ == "__main__":
    main()
