"""The most speed-up from threads a call can have on this machine, given the answer it writes.

A call that returns E directed edges does two kinds of work: writing the
answer, which cannot be faster than the write floor (``native/write_floor.cpp``:
mapping E x 16 fresh bytes and writing them once), and everything else. With
T threads the first takes at least the floor at T threads, which gains far
less than T from threads (page faults and memory bandwidth are shared), and
the second at best its one-thread time over the machine's ceiling at T
threads (``native/thread_ceiling.cpp``: a loop that touches no memory). So a
call whose one-thread time is t1 can at best take

    floor(T) + (t1 - floor(1)) / ceiling(T)

at T threads, and its speed-up is at most about t1 over that. Where that
bound is clearly below a goal, no search, however well it scales, reaches
the goal on this machine.

    python bench/scaling_bound.py bench/results-epyc-0101-quiet.json [MORE.json ...] [--ceiling 13.2]

Reads the tables of ``bench/run.py --threads all,1`` (every genograph row at
one thread and at all of them, each with its floor) and prints a Markdown
table per file: the one-thread time, the floor at one thread and at all, the
floor's own speed-up, the measured speed-up, the bound, the goal (0.8 of the
ceiling for calls of 50 ms or more at one thread, 8x for the shorter ones)
and the bound over the goal. The bound is an estimate: the floor and the
ceiling are each measured once and the calls five times, so a call may pass
it by a few percent. Without ``--ceiling``, builds
``native/thread_ceiling.cpp`` with g++ and measures it at the results'
thread count.
"""

from __future__ import annotations

import argparse
import json
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent


def measured_ceiling(threads: int) -> float:
    """This machine's ceiling at ``threads`` threads: ``native/thread_ceiling.cpp``'s throughput over one thread."""
    compiler = shutil.which("g++")
    if compiler is None:
        raise SystemExit("no g++ to build native/thread_ceiling.cpp: give --ceiling")
    with tempfile.TemporaryDirectory(prefix="genograph-ceiling-") as directory:
        program = Path(directory) / "thread_ceiling"
        subprocess.run([compiler, "-O2", "-pthread", str(HERE / "native" / "thread_ceiling.cpp"), "-o", str(program)],
                       check=True, capture_output=True, text=True)
        done = subprocess.run([str(program), "1", str(threads)], check=True, capture_output=True, text=True)
    found = re.findall(rf"threads\s+{threads}: .*?throughput\s+([0-9.]+)x", done.stdout)
    if not found:
        raise SystemExit(f"thread_ceiling printed no throughput at {threads} threads:\n{done.stdout}")
    return float(found[-1])


def speedup_bound(one_thread_s: float, floor_one_s: float, floor_many_s: float, ceiling: float) -> float:
    """The most speed-up a call of ``one_thread_s`` at one thread can have (see the module's text)."""
    rest = max(one_thread_s - floor_one_s, 0.0)
    return one_thread_s / (floor_many_s + rest / ceiling)


def bound_rows(results: dict[str, Any], ceiling: float) -> list[dict[str, Any]]:
    """One entry per workload and function with rows at one thread and at more, each with its floor."""
    entries = []
    for workload in results["workloads"]:
        rows = [r for r in workload["rows"] if r.get("median_s") and r.get("floor_s")]
        for tool in dict.fromkeys(r["tool"] for r in rows):
            one = [r for r in rows if r["tool"] == tool and r["threads"] == 1]
            many = [r for r in rows if r["tool"] == tool and r["threads"] > 1]
            if not one or not many:
                continue
            single, full = one[0], max(many, key=lambda r: r["threads"])
            entries.append({
                "workload": workload["workload"],
                "tool": tool,
                "threads": full["threads"],
                "one_thread_s": single["median_s"],
                "floor_one_s": single["floor_s"],
                "floor_many_s": full["floor_s"],
                "speedup": single["median_s"] / full["median_s"],
                "bound": speedup_bound(single["median_s"], single["floor_s"], full["floor_s"], ceiling),
            })
    return entries


def goal(one_thread_s: float, ceiling: float) -> float:
    """The speed-up asked of a call: 0.8 of the ceiling from 50 ms at one thread, else 8x."""
    return 0.8 * ceiling if one_thread_s >= 0.05 else 8.0


def table(entries: list[dict[str, Any]], ceiling: float) -> list[str]:
    """The Markdown table of ``bound_rows``."""
    threads = entries[0]["threads"] if entries else 0
    lines = [
        f"| workload | function | 1 thread (ms) | floor, 1 / {threads} threads (ms) | floor's speed-up "
        f"| speed-up at {threads} | at most about | goal | at most / goal |",
        "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
    ]
    for e in entries:
        wanted = goal(e["one_thread_s"], ceiling)
        lines.append(
            f"| {e['workload']} | {e['tool']} | {e['one_thread_s'] * 1e3:.1f} "
            f"| {e['floor_one_s'] * 1e3:.2f} / {e['floor_many_s'] * 1e3:.2f} "
            f"| {e['floor_one_s'] / e['floor_many_s']:.1f}x | {e['speedup']:.1f}x | {e['bound']:.1f}x "
            f"| {wanted:.1f}x | {e['bound'] / wanted:.2f} |"
        )
    return lines


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("results", nargs="+", type=Path, help="JSON files of bench/run.py --threads all,1")
    parser.add_argument("--ceiling", type=float, help="the machine's ceiling at the results' thread count "
                        "(default: measure it with native/thread_ceiling.cpp)")
    args = parser.parse_args(argv)
    for path in args.results:
        results = json.loads(path.read_text())
        threads = max((r["threads"] for w in results["workloads"] for r in w["rows"]), default=1)
        ceiling = args.ceiling if args.ceiling is not None else measured_ceiling(threads)
        print(f"### {path.name} (ceiling {ceiling:.1f}x at {threads} threads)\n")
        print("\n".join(table(bound_rows(results, ceiling), ceiling)))
        print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
