"""The cost of a process's first call and of small calls, per function.

Usage::

    python bench/first_call.py [--python PY ...] [--sizes 200,2000,20000] [--processes 15]

Each measurement is a fresh process (``first_call.py --child ...``) that
imports ``genograph._native``, builds its input, then times

* the import of ``genograph._native`` (the pool may be started there),
* the first call of the process (the pool started, settings read, code and
  data paged in: what a short script pays once),
* the steady state: the median of repeated calls of the same input after it,

and reports the medians over the processes of each, and of the first
call's time over the steady state of its own process ("first − steady"),
which the load of the moment sways less than the first call's time alone.

The four functions run on seeded genotypes of length 20 at cutoff 2
(packed: values 0..3; bit-flip: 0/1; strings: ACGT; codon: the 20 amino
acids), clustered (5 to 20 edges a row) or, with ``--inputs uniform``,
uniform (almost no edges), at the default thread count and at
``GENOGRAPH_NUM_THREADS=1``. With several ``--python`` interpreters (each a
virtual environment with its own build of genograph) the processes of the
builds run interleaved, A, B, A, B, and the table shows the ratio of each
build to the first. Times are medians over ``--processes`` processes; the
load (``os.getloadavg()``) is printed before and after.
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

FUNCTIONS = {
    "packed": "hamming_neighbors_packed",
    "bitflip": "hamming_bitflip_neighbors",
    "strings": "hamming_neighbors_strings",
    "codon": "codon_neighbors",
}
LENGTH = 20
CUTOFF = 2
RESULT_PREFIX = "FIRST-CALL "


def make_input(tool: str, rows: int, kind: str = "clusters") -> object:
    """The seeded input of `tool`: `rows` genotypes of length LENGTH.

    "clusters": each genotype copies one of rows / 20 random ancestors
    (rows / 8 for the bit-flip search, whose rows are made distinct) and
    takes one random letter at one random position, so that most pairs
    within a cluster are within the cutoff: 5 to 20 edges a row.
    "uniform": every letter drawn at random, so that few pairs are within
    the cutoff and the answer is almost empty (the bit-flip rows are not
    made distinct: at N <= 2000 they nearly always are).
    """
    import numpy as np

    rng = np.random.default_rng(rows)
    alphabet = {"packed": 4, "bitflip": 2, "strings": 4, "codon": 20}[tool]
    if kind == "uniform":
        codes = rng.integers(0, alphabet, size=(rows, LENGTH), dtype=np.uint8)
    else:
        drawn = 3 * rows if tool == "bitflip" else rows  # the bit-flip search takes distinct rows: draw more
        clusters = max(1, rows // (8 if tool == "bitflip" else 20))
        ancestors = rng.integers(0, alphabet, size=(clusters, LENGTH), dtype=np.uint8)
        codes = ancestors[rng.integers(0, len(ancestors), size=drawn)]
        codes[np.arange(drawn), rng.integers(0, LENGTH, size=drawn)] = rng.integers(0, alphabet, size=drawn)
        if tool == "bitflip":
            codes = np.unique(codes, axis=0)
            codes = codes[rng.permutation(len(codes))[:rows]]
    if tool in ("packed", "bitflip"):
        return codes
    letters = np.array(list("ACGT" if tool == "strings" else "ACDEFGHIKLMNPQRSTVWY"))
    return ["".join(row) for row in letters[codes]]


def child(tool: str, rows: int, kind: str, budget: float) -> None:
    """Runs in the measured process: prints one JSON record of its times in seconds."""
    import numpy  # noqa: F401  (imported before the clock starts, as any user of genograph has)

    start = time.perf_counter()
    from genograph import _native

    imported = time.perf_counter() - start
    function = getattr(_native, FUNCTIONS[tool])
    data = make_input(tool, rows, kind)
    start = time.perf_counter()
    edges = function(data, CUTOFF)
    first = time.perf_counter() - start
    times = []
    spent = 0.0
    while len(times) < 5 or (spent < budget and len(times) < 200):
        start = time.perf_counter()
        function(data, CUTOFF)
        times.append(time.perf_counter() - start)
        spent += times[-1]
    record = {"import": imported, "first": first, "steady": statistics.median(times), "edges": len(edges)}
    print(RESULT_PREFIX + json.dumps(record))


def measure(python: str, tool: str, rows: int, threads: str, kind: str, budget: float) -> dict:
    """One fresh process of `python` measuring `tool` on `rows` genotypes."""
    env = dict(os.environ)
    env.setdefault("OPENBLAS_NUM_THREADS", "1")  # NumPy's OpenBLAS threads would take processors from the call
    env.pop("GENOGRAPH_NUM_THREADS", None)
    if threads != "all":
        env["GENOGRAPH_NUM_THREADS"] = threads
    command = [python, str(Path(__file__).resolve()), "--child", tool, str(rows), kind, str(budget)]
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=600, check=False)
    for line in done.stdout.splitlines():
        if line.startswith(RESULT_PREFIX):
            return json.loads(line[len(RESULT_PREFIX):])
    raise RuntimeError(f"{python} {tool} {rows}: exit {done.returncode}\n{done.stderr}")


def microseconds(seconds: float) -> str:
    return f"{seconds * 1e6:,.0f}"


def table(records: dict[tuple, list[dict]], labels: list[str], cases: list[tuple]) -> str:
    """The Markdown table of the medians, and of each build's ratios to the first build."""

    def value(record: dict, field: str) -> float:
        # "first − steady": what the first call costs over the steady state,
        # taken in each process, which the load of the moment sways less.
        return record["first"] - record["steady"] if field == "extra" else record[field]

    fields = ("import", "first", "extra", "steady")
    median = {key: {field: statistics.median(value(r, field) for r in runs) for field in fields}
              for key, runs in records.items()}
    header = ["function", "N", "threads", "edges"]
    for label in labels:
        header += [f"{label} import µs", f"{label} first µs", f"{label} first − steady µs", f"{label} steady µs"]
    for label in labels[1:]:
        header += [f"first {label}/{labels[0]}", f"first − steady {label}/{labels[0]}", f"steady {label}/{labels[0]}"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for case in cases:
        row = [case[0], f"{case[1]:,}", case[2], f"{records[(labels[0], *case)][0]['edges']:,}"]
        for label in labels:
            row += [microseconds(median[(label, *case)][field]) for field in fields]
        base = median[(labels[0], *case)]
        for label in labels[1:]:
            row += [f"{median[(label, *case)][field] / base[field]:.2f}" for field in ("first", "extra", "steady")]
        lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def run_all(pythons: list[str], labels: list[str], cases: list[tuple], args: argparse.Namespace) -> dict:
    """Every case in `processes` fresh processes of each build, the builds interleaved."""
    records: dict[tuple, list[dict]] = {(label, *case): [] for label in labels for case in cases}
    started = time.perf_counter()
    for repeat in range(args.processes):
        for case in cases:
            # The builds alternate within each case, so that a change of load
            # falls on all of them alike.
            order = list(zip(labels, pythons))
            if repeat % 2:
                order.reverse()
            for label, python in order:
                records[(label, *case)].append(measure(python, *case, args.inputs, args.budget))
        print(f"  round {repeat + 1}/{args.processes} done, {time.perf_counter() - started:.0f} s", flush=True)
    return records


def load_text(load: tuple[float, float, float]) -> str:
    return f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--child", nargs=4, metavar=("TOOL", "ROWS", "KIND", "BUDGET"), help=argparse.SUPPRESS)
    parser.add_argument("--python", action="append",
                        help="interpreter of a build to measure (repeatable; default: this one); the first is the base")
    parser.add_argument("--label", action="append", help="a name for each --python, in the same order")
    parser.add_argument("--tools", default=",".join(FUNCTIONS), help="comma-separated: packed,bitflip,strings,codon")
    parser.add_argument("--sizes", default="200,2000,20000", help="comma-separated genotype counts N")
    parser.add_argument("--threads", default="all,1", help="comma-separated GENOGRAPH_NUM_THREADS settings")
    parser.add_argument("--inputs", choices=("clusters", "uniform"), default="clusters",
                        help="clustered genotypes (many edges) or uniform ones (almost none)")
    parser.add_argument("--processes", type=int, default=15, help="fresh processes per measurement")
    parser.add_argument("--budget", type=float, default=0.2, help="seconds of repeated calls for the steady state")
    parser.add_argument("--json", type=Path, help="also write every process's record here")
    parser.add_argument("--table", type=Path, help="print the table of records written by --json, measuring nothing")
    args = parser.parse_args()
    if args.child:
        tool, rows, kind, budget = args.child
        child(tool, int(rows), kind, float(budget))
        return
    if args.table:
        saved = json.loads(args.table.read_text())
        records = {(e["build"], e["tool"], e["rows"], e["threads"]): e["runs"] for e in saved}
        labels = list(dict.fromkeys(key[0] for key in records))
        cases = list(dict.fromkeys(key[1:] for key in records))
        print(table(records, labels, cases))
        return

    pythons = args.python or [sys.executable]
    labels = args.label or [f"build {k}" for k in range(len(pythons))]
    if len(labels) != len(pythons):
        parser.error("give one --label per --python")
    sizes = [int(size) for size in args.sizes.split(",")]
    cases = [(tool, rows, threads) for threads in args.threads.split(",") for tool in args.tools.split(",")
             for rows in sizes]
    load_before = os.getloadavg()
    print(f"load before: {load_text(load_before)}; {os.cpu_count()} processors", flush=True)
    started = time.perf_counter()
    records = run_all(pythons, labels, cases, args)
    load_after = os.getloadavg()
    print()
    print(table(records, labels, cases))
    print()
    print(f"{args.inputs} inputs; medians of {args.processes} processes per cell; load before "
          f"{load_text(load_before)}, after {load_text(load_after)}; {time.perf_counter() - started:.0f} s")
    if args.json:
        args.json.write_text(json.dumps([{"build": key[0], "tool": key[1], "rows": key[2], "threads": key[3],
                                          "runs": runs} for key, runs in records.items()], indent=1))


if __name__ == "__main__":
    main()
