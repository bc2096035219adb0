"""Where the time of a genograph call goes, phase by phase, at 1 and at all threads.

Builds the timing variant of the extension modules (CMake option
``GENOGRAPH_PHASE_TIMES=ON``, in ``build/phases``), which writes one line to
stderr as each phase of a call ends (``src/core/phase_timer.hpp``): its wall
time on the thread that runs it and the busy time of its pool tasks, summed
over the threads. Each measurement runs in a new process that imports the
timing build, warms it up on 64 genotypes, then times the call ``--repeats``
times (once for a call of over 10 s); the median of each phase is reported.

    python bench/phases.py [--workloads P1,B2] [--repeats 5] [--threads 15]

Writes ``bench/phases.md`` (and ``bench/phases.json``) with, for every phase,
its wall time at one thread and at all threads, the speed-up, and the busy
threads (busy / wall) at all threads. The installed genograph is not touched.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from collections import defaultdict
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BUILD = ROOT / "build" / "phases"
PACKAGE = BUILD / "package"
PHASE_LINE = re.compile(r"^genograph-phase (.+) wall_ns=(\d+) busy_ns=(\d+) jobs=(\d+)$")
CALL_MARK = "genograph-phases-call"
LONG_RUN = 10.0  # seconds: a call this long is not repeated
DEFAULT_RUNS = [
    ("P1", "packed"), ("P1", "bitflip"), ("P2", "packed"), ("P3", "packed"), ("S1", "strings"),
    ("S1", "packed"), ("S2", "strings"), ("S2", "packed"), ("S2-16", "strings"), ("S2-16", "packed"), ("C1", "codon"), ("B1-c1", "packed"), ("B1-c1", "bitflip"), ("B1-c2", "packed"),
    ("B1-c2", "bitflip"), ("B2", "packed"), ("B2", "bitflip"),
]

Phases = dict[str, dict[str, float]]


def build_timing_variant() -> Path:
    """Build the timing variant and lay it out as an importable package; return its parent folder."""
    configure = [
        "cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
        "-DGENOGRAPH_PHASE_TIMES=ON", "-DSKBUILD_SABI_COMPONENT=Development.SABIModule",
        f"-DPython_EXECUTABLE={sys.executable}",
    ]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "_native", "_search"], check=True,
                   stdout=subprocess.DEVNULL)
    shutil.rmtree(PACKAGE, ignore_errors=True)
    shutil.copytree(ROOT / "python" / "genograph", PACKAGE / "genograph")
    for module in BUILD.glob("_*.so"):
        shutil.copy2(module, PACKAGE / "genograph" / module.name)
    return PACKAGE


def worker(workload: str, tool: str, repeats: int) -> None:
    """Time one tool on one workload; the phase lines go to stderr, after a mark per call."""
    sys.path.insert(0, str(HERE))
    import peers
    from workloads import build

    work = build(workload)
    run = peers.ALL_TOOLS[tool].run
    run(work.head(64))
    for _ in range(repeats):
        print(CALL_MARK, file=sys.stderr, flush=True)
        start = time.perf_counter()
        edges = run(work)
        elapsed = time.perf_counter() - start
        print(f"{CALL_MARK}-seconds {elapsed}", file=sys.stderr, flush=True)
        del edges
        if elapsed > LONG_RUN:
            break


def parse_calls(stderr: str) -> list[tuple[float, Phases]]:
    """Each call's Python-side seconds and its phases (times in seconds, repeated paths summed)."""
    calls: list[tuple[float, Phases]] = []
    phases: Phases = {}
    for line in stderr.splitlines():
        if line == CALL_MARK:
            phases = {}
        elif line.startswith(f"{CALL_MARK}-seconds "):
            calls.append((float(line.split()[1]), phases))
        elif match := PHASE_LINE.match(line):
            path, wall, busy, jobs = match.groups()
            entry = phases.setdefault(path, {"wall": 0.0, "busy": 0.0, "jobs": 0.0, "order": len(phases)})
            entry["wall"] += int(wall) * 1e-9
            entry["busy"] += int(busy) * 1e-9
            entry["jobs"] += int(jobs)
    return calls


def run_worker(package: Path, workload: str, tool: str, threads: int, repeats: int) -> list[tuple[float, Phases]]:
    """Each call's seconds and phases, from a fresh process of the timing build at `threads` threads."""
    env = dict(os.environ, GENOGRAPH_NUM_THREADS=str(threads), PYTHONPATH=str(package))
    env.setdefault("OPENBLAS_NUM_THREADS", "1")  # NumPy's OpenBLAS threads would take processors from the call
    done = subprocess.run(
        [sys.executable, __file__, "--worker", workload, tool, str(repeats)],
        env=env, capture_output=True, text=True, check=True,
    )
    return parse_calls(done.stderr)


def measure(package: Path, workload: str, tool: str, threads: int, repeats: int) -> dict[str, Any]:
    """The medians over `repeats` calls of one tool on one workload at `threads` threads."""
    calls = run_worker(package, workload, tool, threads, repeats)
    merged: dict[str, dict[str, list[float]]] = defaultdict(lambda: defaultdict(list))
    order: dict[str, float] = {}
    for _, phases in calls:
        for path, entry in phases.items():
            order.setdefault(path, entry["order"])
            for key in ("wall", "busy", "jobs"):
                merged[path][key].append(entry[key])
    return {
        "seconds": statistics.median(seconds for seconds, _ in calls),
        "phases": {
            path: {key: statistics.median(values) for key, values in merged[path].items()}
            for path in sorted(merged, key=lambda p: order[p])
        },
    }


def _ms(seconds: float) -> str:
    return f"{seconds * 1e3:.1f}"


def ordered_paths(one: dict[str, Any], many: dict[str, Any]) -> list[str]:
    """Every phase path, parents before their children, in the order the call runs them."""
    paths = list(dict.fromkeys([*one["phases"], *many["phases"]]))
    # Lines come as phases end: a parent after its children. Sort by the
    # first-ending descendant, keeping parents first.
    def key(path: str) -> list[int]:
        parts = path.split("/")
        return [min(i for i, p in enumerate(paths) if p.split("/")[: k + 1] == parts[: k + 1]) for k in range(len(parts))]
    return sorted(paths, key=key)


def table(workload: str, tool: str, threads: int, one: dict[str, Any], many: dict[str, Any]) -> list[str]:
    """The Markdown table of one tool on one workload."""
    lines = [
        f"### {workload} {tool}: {_ms(one['seconds'])} ms at 1 thread, {_ms(many['seconds'])} ms at {threads} "
        f"({one['seconds'] / many['seconds']:.1f}x)",
        "",
        f"| phase | 1 thread ms | {threads} threads ms | speed-up | busy threads at {threads} | share of call at {threads} |",
        "| --- | ---: | ---: | ---: | ---: | ---: |",
    ]
    paths = ordered_paths(one, many)
    for path in paths:
        a = one["phases"].get(path)
        b = many["phases"].get(path)
        depth = path.count("/")
        name = "&nbsp;&nbsp;" * depth + path.rsplit("/", 1)[-1]
        wall_a = _ms(a["wall"]) if a else "-"
        wall_b = _ms(b["wall"]) if b else "-"
        speed = f"{a['wall'] / b['wall']:.1f}x" if a and b and b["wall"] > 0 else "-"
        parent = any(other.startswith(path + "/") for other in paths)
        if not b or parent and b["jobs"] == 0:
            busy = "-"
        else:
            busy = f"{b['busy'] / b['wall']:.1f}" if b["jobs"] > 0 and b["wall"] > 0 else "serial"
        share = f"{100 * b['wall'] / many['seconds']:.0f}%" if b else "-"
        lines.append(f"| {name} | {wall_a} | {wall_b} | {speed} | {busy} | {share} |")
    return [*lines, ""]


def main(argv: list[str]) -> int:
    if argv[:1] == ["--worker"]:
        worker(argv[1], argv[2], int(argv[3]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workloads", default="", help="comma-separated workloads (default: the main ones)")
    parser.add_argument("--repeats", type=int, default=5, help="calls per measurement, median reported")
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1, help="the many-threads setting")
    parser.add_argument("--output", default=str(HERE / "phases"), help="base name of the .md and .json files")
    args = parser.parse_args(argv)
    wanted = set(args.workloads.split(",")) if args.workloads else None
    runs = [(w, t) for w, t in DEFAULT_RUNS if wanted is None or w in wanted]
    package = build_timing_variant()
    command = "python bench/phases.py " + " ".join(argv)
    results: list[dict[str, Any]] = []
    out = [
        "# Phase times",
        "",
        f"Command: `{command.strip()}`. Each phase's wall time on the thread that runs it (median of "
        f"{args.repeats} calls in one process, one call where it takes over {LONG_RUN:.0f} s), at 1 thread and at "
        f"{args.threads}; *busy threads* is the busy "
        "time of its pool tasks summed over the threads, over its wall time (\"serial\": no pool job, \"-\": only its "
        "children run jobs). A parent's wall time includes its children's; what it does besides them is its own "
        "serial work.",
        "",
    ]
    for workload, tool in runs:
        # Interleaved, so that a change of the machine's load falls on both settings.
        one = measure(package, workload, tool, 1, args.repeats)
        many = measure(package, workload, tool, args.threads, args.repeats)
        load = os.getloadavg()
        results.append({"workload": workload, "tool": tool, "one": one, "many": many, "load": load})
        out += table(workload, tool, args.threads, one, many)
        out += [f"Load after the runs: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}", ""]
        print(f"{workload} {tool}: {one['seconds']:.3f} s / {many['seconds']:.3f} s", file=sys.stderr)
    Path(args.output + ".md").write_text("\n".join(out))
    Path(args.output + ".json").write_text(json.dumps({"command": command, "results": results}, indent=1))
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
