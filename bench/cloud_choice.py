"""Protein rows in clouds of mutants, two or more builds interleaved.

Usage::

    python bench/cloud_choice.py --python A/bin/python --python B/bin/python \
        [--threads 1] [--calls 3] [--output cloud_choice]

The codon and the Hamming searches of 20-letter rows choose between a
search of all pairs and the block search by a cost model; how near the rows
lie to each other decides which is faster, and clouds of mutants (a
repertoire's clones) are where a model that prices only the rows and their
length goes wrong. This runs both searches' public functions on a grid of
20,000 rows: lengths 20 and 48, 5, 20 and 400 clouds (``K``), 2 or 4
substitutions a row on average (``lam``), cutoffs 2 and 4, and uniform rows
at cutoffs that leave blocks of one to three letters. Each case is a fresh
process of each build (``workloads.mutant_cloud``), the fastest of
``--calls`` calls after a warm-up, the builds alternating from case to
case. Writes ``OUTPUT.md`` and ``OUTPUT.json`` in bench/.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import subprocess
import sys
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
RESULT_PREFIX = "CLOUD "
ROWS = 20_000

# (length, clouds, substitutions a row, cutoff); clouds of ROWS: uniform rows.
CLOUD_CASES = [
    (length, clouds, lam, cutoff)
    for length in (20, 48)
    for clouds in (5, 20, 400)
    for lam in (2.0, 4.0)
    for cutoff in (2, 4)
]
UNIFORM_CASES = [(12, ROWS, 0.0, 5), (15, ROWS, 0.0, 7), (20, ROWS, 0.0, 9), (15, ROWS, 0.0, 10)]


def child(kind: str, length: int, clouds: int, lam: float, cutoff: int, calls: int) -> None:
    """Runs in the measured process: prints the fastest of `calls` calls, in seconds, and the edges."""
    sys.path.insert(0, str(BENCH_DIR))
    import workloads

    from genograph import _native

    rows = workloads.mutant_cloud(ROWS, length, 20, clouds, lam, 11, False)
    strings = workloads.to_strings(rows, workloads.PROTEIN_LETTERS)
    function = _native.codon_neighbors if kind == "codon" else _native.hamming_neighbors_strings
    edges = function(strings, cutoff)
    best = math.inf
    for _ in range(calls):
        start = time.perf_counter()
        function(strings, cutoff)
        best = min(best, time.perf_counter() - start)
    print(RESULT_PREFIX + json.dumps({"seconds": best, "edges": len(edges)}))


def measure(python: str, case: tuple, calls: int, threads: str, script: Path = Path(__file__)) -> dict:
    """One fresh process of `python` timing one case: `script --child CASE... CALLS`, which prints its result."""
    env = dict(os.environ)
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    env.pop("GENOGRAPH_NUM_THREADS", None)
    if threads != "all":
        env["GENOGRAPH_NUM_THREADS"] = threads
    command = [python, str(script.resolve()), "--child", *map(str, case), str(calls)]
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=1200, check=False)
    for line in done.stdout.splitlines():
        if line.startswith(RESULT_PREFIX):
            return json.loads(line[len(RESULT_PREFIX):])
    raise RuntimeError(f"{python} {case}: exit {done.returncode}\n{done.stderr}")


def measure_builds(pythons: list[str], labels: list[str], case: tuple, number: int, calls: int, threads: str,
                   script: Path = Path(__file__)) -> tuple[dict[str, float], int]:
    """Case `number` in a fresh process of each build, the builds' order reversed on odd cases: each build's
    seconds by label, and the edges."""
    order = list(range(len(pythons)))
    if number % 2:
        order.reverse()
    times: dict[str, float] = {}
    edges = 0
    for k in order:
        measured = measure(pythons[k], case, calls, threads, script)
        times[labels[k]] = measured["seconds"]
        edges = measured["edges"]
    return times, edges


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        kind, length, clouds, lam, cutoff, calls = sys.argv[2:8]
        child(kind, int(length), int(clouds), float(lam), int(cutoff), int(calls))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", action="append", required=True, help="an interpreter with genograph installed")
    parser.add_argument("--label", action="append", help="a name for each --python, in order")
    parser.add_argument("--threads", default="1", help="GENOGRAPH_NUM_THREADS setting, or all")
    parser.add_argument("--calls", type=int, default=3)
    parser.add_argument("--output", default="cloud_choice", help="base name of the .md and .json files in bench/")
    args = parser.parse_args()
    labels = args.label or [f"build {k}" for k in range(len(args.python))]
    cases = [(kind, *case) for kind in ("codon", "strings") for case in CLOUD_CASES + UNIFORM_CASES]
    load_before = os.getloadavg()
    results = []
    for number, case in enumerate(cases):
        times, edges = measure_builds(args.python, labels, case, number, args.calls, args.threads)
        results.append({"case": case, "edges": edges, "seconds": times})
        print(case, {label: f"{1000 * t:.2f} ms" for label, t in times.items()}, flush=True)
    load_after = os.getloadavg()

    first = labels[0]
    header = ["search", "L", "clouds", "lam", "cutoff", "edges"] + [f"{label} ms" for label in labels]
    header += [f"{label}/{first}" for label in labels[1:]]
    lines = [
        f"# {__doc__.splitlines()[0]}",
        "",
        f"Command: `python bench/cloud_choice.py {' '.join(sys.argv[1:])}`; {ROWS:,} rows, fastest of "
        f"{args.calls} calls; load {load_before[0]:.1f} before, {load_after[0]:.1f} after. "
        f"Clouds of {ROWS:,}: uniform rows.",
        "",
        "| " + " | ".join(header) + " |",
        "|" + "---|" * len(header),
    ]
    ratios: dict[str, list[float]] = {label: [] for label in labels[1:]}
    for result in results:
        kind, length, clouds, lam, cutoff = result["case"]
        row = [kind, str(length), str(clouds), f"{lam:g}", str(cutoff), f"{result['edges']:,}"]
        row += [f"{1000 * result['seconds'][label]:.2f}" for label in labels]
        for label in labels[1:]:
            ratio = result["seconds"][label] / result["seconds"][first]
            ratios[label].append(ratio)
            row.append(f"{ratio:.2f}")
        lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    for label, values in ratios.items():
        geomean = math.exp(sum(map(math.log, values)) / len(values))
        lines.append(
            f"{label}/{first}: geometric mean {geomean:.2f}, from {min(values):.2f} to {max(values):.2f}."
        )
    (BENCH_DIR / f"{args.output}.md").write_text("\n".join(lines) + "\n")
    (BENCH_DIR / f"{args.output}.json").write_text(
        json.dumps({"command": sys.argv[1:], "threads": args.threads, "results": results}, indent=1)
    )


if __name__ == "__main__":
    main()
