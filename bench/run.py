"""Benchmark genograph against the tools a user would pick instead.

Usage::

    python bench/run.py [--quick] [--workloads P1,S1] [--tools packed,faiss-flat] ...

For every workload (see ``workloads.py``) this times genograph's functions at
all threads and at one thread, and the peers (scipy, scikit-learn, faiss,
rapidfuzz, numba) that handle the workload's data. Each measurement runs in a
fresh subprocess (``run.py --worker TASK``) so that

* genograph reads ``GENOGRAPH_NUM_THREADS`` afresh (it reads it once per process),
* the peak resident memory (``ru_maxrss``) belongs to that one tool and workload.

Before a peer is timed it is run on the first ``--check-n`` genotypes and its
edges are compared with genograph's there; a peer that disagrees is reported as
failed-check and not timed. The same small runs (at ``--check-n`` and four times
that) give an extrapolated full-size time, and a peer whose estimate exceeds
``--limit`` seconds is skipped with a note. genograph's own functions are
checked against a plain NumPy brute force on the same small instance.

Results go to ``results.md`` (Markdown tables) and ``results.json`` (every
measurement) in this folder, or ``results-quick.*`` for ``--quick``.
"""

from __future__ import annotations

import argparse
import datetime
import gc
import hashlib
import json
import math
import os
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from importlib import metadata
from pathlib import Path
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
if str(BENCH_DIR) not in sys.path:
    sys.path.insert(0, str(BENCH_DIR))

from host import cpu_ticks, steal_share  # noqa: E402
from workloads import MAIN_WORKLOADS, MID_WORKLOADS, WORKLOADS, Workload, build, scaled_size  # noqa: E402

RESULT_PREFIX = "BENCH-RESULT "
WARMUP_ROWS = 64

Record = dict[str, Any]


# ---------------------------------------------------------------------------
# Worker side: one probe or one measurement per process
# ---------------------------------------------------------------------------


def _reset_peak_rss() -> bool:
    """Restart the kernel's count of this process's peak resident memory (Linux); False where it cannot."""
    try:
        with open("/proc/self/clear_refs", "w", encoding="ascii") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def _status_mib(field: str) -> float:
    """A memory line of /proc/self/status ("VmRSS", "VmHWM"), in MiB (0 where /proc is missing)."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def _peak_rss_mib() -> float:
    """Peak resident memory of this process so far, in MiB."""
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak / (1024 * 1024) if sys.platform == "darwin" else peak / 1024


def _compare(got: Any, expected: Any, work: Workload) -> Record:
    """Compare a tool's edges with the expected edges on a small instance.

    Returns
    -------
    dict
        ``ok`` and, on a mismatch, a ``detail`` text with counts and a few
        example pairs (with their true distances) for reproduction.
    """
    import numpy as np

    from peers import reference_distances

    if not isinstance(got, np.ndarray) or got.dtype != np.int64 or got.ndim != 2 or got.shape[1] != 2:
        kind = f"{type(got).__name__} {getattr(got, 'dtype', '')} {getattr(got, 'shape', '')}"
        return {"ok": False, "detail": f"result is {kind}, not an (E, 2) int64 array"}
    if np.array_equal(got, expected):
        return {"ok": True, "detail": ""}
    got_keys = got[:, 0] * work.n + got[:, 1]
    want_keys = expected[:, 0] * work.n + expected[:, 1]
    missing = np.setdiff1d(want_keys, got_keys)
    extra = np.setdiff1d(got_keys, want_keys)
    parts = [f"{len(got)} edges, expected {len(expected)}; {len(missing)} missing, {len(extra)} extra"]
    if len(missing) == 0 and len(extra) == 0:
        parts.append("same edge set in a different order or with duplicates")
    for label, keys in (("missing", missing), ("extra", extra)):
        for key in keys[:3]:
            i, j = divmod(int(key), work.n)
            dist = int(reference_distances(work, slice(i, i + 1))[0, j])
            parts.append(f"{label} ({i}, {j}) at distance {dist}")
    return {"ok": False, "detail": "; ".join(parts)}


def _probe(task: Record) -> Record:
    """Check a tool on a small instance and extrapolate its full-size time."""
    import peers

    work = build(task["workload"], task["scale"])
    tool = peers.ALL_TOOLS[task["tool"]]
    small = work.head(min(work.n, task["check_n"]))
    if tool.genograph:
        expected = peers.reference_edges(small)
        against = "NumPy brute force"
    else:
        try:
            expected = peers.genograph_default(small)
            against = "genograph"
        except ImportError:
            expected = peers.reference_edges(small)
            against = "NumPy brute force (genograph not importable)"
    tool.run(work.head(min(work.n, WARMUP_ROWS)))  # compile / start thread pools outside the timing
    start = time.perf_counter()
    got = tool.run(small)
    t_small = time.perf_counter() - start
    result: Record = {"against": against, "n_small": small.n, "t_small": t_small, "edges_small": int(len(expected))}
    result.update(_compare(got, expected, small))
    del got
    # Time growing prefixes (x4, then x2) until a run takes about a second, the next one would
    # eat too much of the limit, or the whole workload has been run; then extrapolate from the
    # last point. Brute-force peers grow as N^2; others by the exponent between the last two points.
    points = [(small.n, t_small)]
    while points[-1][0] < work.n and points[-1][1] < task["target_s"]:
        size, seconds = points[-1]
        grown = min(work.n, size * (4 if len(points) == 1 else 2))
        if seconds * (grown / size) ** 2 > task["limit"] / 4:
            break
        start = time.perf_counter()
        tool.run(work.head(grown))
        points.append((grown, time.perf_counter() - start))
    size, seconds = points[-1]
    exponent = 2.0
    if not tool.quadratic and len(points) > 1:
        (size_a, seconds_a), (size_b, seconds_b) = points[-2], points[-1]
        growth = math.log(max(seconds_b, 1e-6) / max(seconds_a, 1e-6)) / math.log(size_b / size_a)
        exponent = min(2.0, max(1.0, growth))
    estimate = seconds * (work.n / size) ** exponent
    result.update({"points": points, "exponent": exponent, "n_last": size})
    result["estimate_s"] = estimate
    return result


def _measure(task: Record) -> Record:
    """Time a tool on the full workload; repeats stop early once a run exceeds ``long_run`` seconds."""
    import numpy as np

    import peers

    work = build(task["workload"], task["scale"])
    tool = peers.ALL_TOOLS[task["tool"]]
    tool.run(work.head(min(work.n, WARMUP_ROWS)))
    gc.collect()
    rss_before = _status_mib("VmRSS")
    times: list[float] = []
    edges_count = 0
    digest = ""
    call_peak: float | None = None
    ticks_before = cpu_ticks()
    for attempt in range(task["repeats"]):
        # The call's own peak: how far resident memory rose above its level
        # just before the call, with the kernel's peak count restarted.
        resettable = _reset_peak_rss()
        before = _status_mib("VmRSS")
        start = time.perf_counter()
        edges = tool.run(work)
        elapsed = time.perf_counter() - start
        if resettable:
            call_peak = max(call_peak or 0.0, _status_mib("VmHWM") - before)
        times.append(elapsed)
        if attempt == 0:
            edges_count = int(len(edges))
            digest = hashlib.blake2b(np.ascontiguousarray(edges), digest_size=8).hexdigest()
        del edges
        gc.collect()
        if elapsed > task["long_run"]:
            break
    return {
        "times": times,
        "median_s": statistics.median(times),
        "steal": steal_share(ticks_before, cpu_ticks()),
        "edges": edges_count,
        "digest": digest,
        "rss_before_mib": rss_before,
        "peak_rss_mib": _peak_rss_mib(),
        "call_peak_mib": call_peak,
        "n": work.n,
        "length": work.length,
    }


def worker_main(payload: str) -> int:
    """Run one task given as JSON and print its result as one JSON line."""
    task = json.loads(payload)
    result = _probe(task) if task["mode"] == "probe" else _measure(task)
    print(RESULT_PREFIX + json.dumps(result), flush=True)
    return 0


# ---------------------------------------------------------------------------
# Driver side
# ---------------------------------------------------------------------------


def cpu_count() -> int:
    """Number of logical CPUs."""
    return os.cpu_count() or 1


def run_worker(task: Record, genograph_threads: int | None, timeout: float) -> Record:
    """Run a task in a fresh interpreter.

    Parameters
    ----------
    task : dict
        The task (see ``_probe`` and ``_measure``).
    genograph_threads : int or None
        Value for ``GENOGRAPH_NUM_THREADS``; ``None`` leaves it unset (all CPUs).
    timeout : float
        Seconds after which the worker is killed.

    Returns
    -------
    dict
        The worker's result plus ``status`` (``"ok"``, ``"error"`` or ``"timeout"``)
        and ``wall_s``.
    """
    env = dict(os.environ)
    env.pop("GENOGRAPH_NUM_THREADS", None)
    # NumPy's bundled OpenBLAS starts one thread per CPU at import, and they
    # spin for a while before they sleep: in a fresh worker they would take
    # the CPUs from whatever tool is timed next. No tool here uses BLAS.
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    if genograph_threads is not None:
        env["GENOGRAPH_NUM_THREADS"] = str(genograph_threads)
    command = [sys.executable, str(Path(__file__).resolve()), "--worker", json.dumps(task)]
    start = time.perf_counter()
    try:
        proc = subprocess.run(command, env=env, capture_output=True, text=True, timeout=timeout, check=False)
    except subprocess.TimeoutExpired:
        return {"status": "timeout", "detail": f"killed after {timeout:.0f} s", "wall_s": time.perf_counter() - start}
    wall = time.perf_counter() - start
    for line in reversed(proc.stdout.splitlines()):
        if line.startswith(RESULT_PREFIX):
            result: Record = json.loads(line[len(RESULT_PREFIX):])
            result.update({"status": "ok", "wall_s": wall})
            return result
    tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
    return {"status": "error", "detail": f"exit {proc.returncode}: {tail}", "wall_s": wall}


def _log(message: str) -> None:
    """Progress line on stderr."""
    print(message, file=sys.stderr, flush=True)


class WriteFloor:
    """The floor of writing an answer: ``native/write_floor.cpp``, built once.

    It maps E x 16 fresh bytes and writes them once with a given number of
    threads, page faults included, the best of several runs with and without
    transparent huge pages. No search returning E directed edges can be
    faster. Without a C++ compiler the floor is not measured.
    """

    def __init__(self) -> None:
        self._dir = tempfile.TemporaryDirectory(prefix="genograph-floor-")
        self.program: Path | None = None
        self.note = ""
        self._cache: dict[tuple[int, int], float] = {}
        compiler = shutil.which("g++")
        if compiler is None:
            self.note = "no g++: the write floor is not measured"
            return
        program = Path(self._dir.name) / "write_floor"
        built = subprocess.run(
            [compiler, "-O2", "-pthread", str(BENCH_DIR / "native" / "write_floor.cpp"), "-o", str(program)],
            capture_output=True, text=True, check=False,
        )
        if built.returncode != 0:
            self.note = f"write_floor.cpp did not build: {built.stderr.strip()[:200]}"
            return
        self.program = program

    def seconds(self, edges: int, threads: int) -> float | None:
        """Best time to write ``edges`` directed edges with ``threads`` threads, or None."""
        if self.program is None:
            return None
        key = (edges, threads)
        if key not in self._cache:
            done = subprocess.run([str(self.program), str(edges), str(threads)],
                                  capture_output=True, text=True, check=False, timeout=600)
            if done.returncode != 0:
                return None
            self._cache[key] = float(json.loads(done.stdout)["floor_s"])
        return self._cache[key]


def _add_floor(section: Record, floor: WriteFloor | None) -> None:
    """Give every genograph row the write floor at its thread count and its time over it."""
    if floor is None:
        return
    for row in section["rows"]:
        if row["status"] != "ok" or not row["genograph"]:
            continue
        seconds = floor.seconds(int(row["edges"]), int(row["threads"]))
        if seconds is not None:
            row["floor_s"] = seconds
            row["x_floor"] = row["median_s"] / seconds


def _row(tool_name: str, threads: int, **fields: Any) -> Record:
    """A results row with the tool's label and kind filled in."""
    import peers

    tool = peers.ALL_TOOLS[tool_name]
    row: Record = {"tool": tool_name, "label": tool.label, "genograph": tool.genograph, "threads": threads}
    row.update(fields)
    return row


def _measured_row(tool_name: str, threads: int, measured: Record, check: str) -> Record:
    """Row for a measurement (``status`` ok) or for its failure."""
    if measured["status"] != "ok":
        return _row(tool_name, threads, status=measured["status"], note=measured.get("detail", ""), check=check)
    keep = ("median_s", "times", "steal", "edges", "digest", "rss_before_mib", "peak_rss_mib", "call_peak_mib")
    return _row(tool_name, threads, status="ok", check=check, **{key: measured[key] for key in keep})


def bench_workload(name: str, args: argparse.Namespace, floor: WriteFloor | None = None) -> Record:
    """Probe and time every selected tool on one workload.

    Returns
    -------
    dict
        The workload's description, sizes, rows (one per tool and thread
        count) and notes.
    """
    import peers

    plan = WORKLOADS[name]
    n, length = scaled_size(plan, args.scale)
    section: Record = {
        "workload": name, "description": plan.description, "n": n, "length": length,
        "cutoff": plan.cutoff, "rows": [], "notes": [],
    }
    base = {"workload": name, "scale": args.scale}
    probe_task = {**base, "mode": "probe", "check_n": args.check_n, "limit": args.limit, "target_s": 1.0}
    measure_task = {**base, "mode": "measure", "repeats": args.repeats, "long_run": args.long_run}
    all_threads = cpu_count()
    slow_timeout = max(600.0, 4 * args.genograph_limit)

    for fn in plan.genograph:
        if args.tools and fn not in args.tools:
            continue
        _log(f"[{name}] check {fn}")
        probe = run_worker({**probe_task, "tool": fn, "limit": args.genograph_limit}, None, slow_timeout)
        if probe["status"] != "ok":
            section["rows"].append(_row(fn, all_threads, status="error", note=probe["detail"], check="error"))
            continue
        check = "ok vs NumPy" if probe["ok"] else "FAILED vs NumPy"
        if probe["estimate_s"] > args.genograph_limit:
            section["rows"].append(_row(
                fn, all_threads, status="skipped", check=check,
                note=f"estimated {probe['estimate_s']:,.0f} s from N={probe['n_last']:,} "
                     f"(> limit {args.genograph_limit:.0f} s)",
            ))
            continue
        if not probe["ok"]:
            section["notes"].append(
                f"{peers.ALL_TOOLS[fn].label} disagrees with a NumPy brute force on the first {probe['n_small']} "
                f"genotypes of {name} (scale {args.scale}): {probe['detail']}"
            )
        t_all: float | None = None
        for setting in args.threads:
            threads = all_threads if setting == "all" else int(setting)
            if threads != all_threads and t_all is not None and t_all * all_threads / threads > args.limit:
                section["notes"].append(
                    f"{fn} at {threads} thread(s) skipped: estimated {t_all * all_threads / threads:.0f} s "
                    f"> limit {args.limit:.0f} s"
                )
                continue
            _log(f"[{name}] time {fn} at {threads} thread(s)")
            env_threads = None if threads == all_threads and setting == "all" else threads
            measured = run_worker({**measure_task, "tool": fn}, env_threads, slow_timeout)
            section["rows"].append(_measured_row(fn, threads, measured, check))
            if threads == all_threads and measured["status"] == "ok":
                t_all = measured["median_s"]

    if plan.peers:
        for peer_name, tool in peers.PEER_TOOLS.items():
            if plan.kind not in tool.kinds or (args.tools and peer_name not in args.tools):
                continue
            threads = all_threads if tool.parallel else 1
            need_gb = tool.memory_estimate(n) / 1e9
            if need_gb > args.max_memory_gb:
                section["rows"].append(_row(
                    peer_name, threads, status="skipped", check="-",
                    note=f"needs ~{need_gb:,.0f} GB for its dense distance matrix (> {args.max_memory_gb:g} GB)",
                ))
                continue
            _log(f"[{name}] check {peer_name}")
            probe = run_worker({**probe_task, "tool": peer_name}, None, max(300.0, 2 * args.limit))
            if probe["status"] != "ok":
                section["rows"].append(_row(peer_name, threads, status="error", note=probe["detail"], check="error"))
                continue
            against = "genograph" if probe["against"] == "genograph" else "NumPy"
            if not probe["ok"]:
                section["rows"].append(_row(peer_name, threads, status="failed-check", check=f"FAILED vs {against}",
                                            note=probe["detail"]))
                section["notes"].append(
                    f"{tool.label} disagrees with {probe['against']} on the first {probe['n_small']} genotypes of "
                    f"{name} (scale {args.scale}): {probe['detail']}"
                )
                continue
            check = f"ok vs {against}"
            if probe["estimate_s"] > args.limit:
                section["rows"].append(_row(
                    peer_name, threads, status="skipped", check=check,
                    note=f"estimated {probe['estimate_s']:,.0f} s from N={probe['n_last']:,} "
                         f"(> limit {args.limit:.0f} s)",
                ))
                continue
            _log(f"[{name}] time {peer_name} (estimate {probe['estimate_s']:.1f} s)")
            timeout = max(120.0, 4 * args.limit, 4 * probe["estimate_s"])
            measured = run_worker({**measure_task, "tool": peer_name}, None, timeout)
            section["rows"].append(_measured_row(peer_name, threads, measured, check))

    _add_floor(section, floor)
    _summarise(section)
    return section


def _summarise(section: Record) -> None:
    """Add the fastest peer, relative times and a full-size agreement note to a workload section."""
    ok_rows = [row for row in section["rows"] if row["status"] == "ok"]
    peer_rows = [row for row in ok_rows if not row["genograph"]]
    fastest = min(peer_rows, key=lambda row: row["median_s"]) if peer_rows else None
    section["fastest_peer"] = fastest["tool"] if fastest else None
    for row in ok_rows:
        row["relative"] = row["median_s"] / fastest["median_s"] if fastest else None
    digests = {(row["edges"], row["digest"]) for row in ok_rows}
    if len(digests) > 1:
        detail = ", ".join(f"{row['tool']}@{row['threads']}: {row['edges']} edges ({row['digest']})" for row in ok_rows)
        section["notes"].append(f"full-size results differ between tools: {detail}")
    elif ok_rows:
        section["edges"] = ok_rows[0]["edges"]


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------


PEER_DISTRIBUTIONS = ("genograph", "numpy", "scipy", "scikit-learn", "faiss-cpu", "rapidfuzz", "numba")


def _versions(distributions: tuple[str, ...] = PEER_DISTRIBUTIONS) -> dict[str, str]:
    """Installed versions of the given distributions (by default genograph, numpy and the peers)."""
    found = {}
    for dist in distributions:
        try:
            found[dist] = metadata.version(dist)
        except metadata.PackageNotFoundError:
            found[dist] = "not installed"
    return found


def _cpu_model() -> str:
    """Processor model name from /proc/cpuinfo, else platform's guess."""
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def _seconds(value: float | None) -> str:
    """Seconds with three significant digits."""
    if value is None:
        return "-"
    return f"{value:.3g}" if value < 100 else f"{value:,.0f}"


def _ratio(value: float | None) -> str:
    """Relative time, e.g. ``0.031x``."""
    if value is None:
        return "-"
    return f"{value:.2g}x" if value < 10 else f"{value:,.0f}x"


def _summary_table(sections: list[Record]) -> list[str]:
    """One line per main workload: best genograph time against the fastest peer."""
    lines = [
        "| workload | N | L | cutoff | directed edges | genograph (all threads) | s | x floor | fastest peer | s "
        "| speed-up | host steal (genograph / peer) |",
        "| --- | ---: | ---: | ---: | ---: | --- | ---: | ---: | --- | ---: | ---: | ---: |",
    ]
    for section in sections:
        rows = [row for row in section["rows"] if row["status"] == "ok"]
        ours = [row for row in rows if row["genograph"] and row["threads"] == cpu_count()]
        best = min(ours, key=lambda row: row["median_s"]) if ours else None
        peer = next((row for row in rows if row["tool"] == section.get("fastest_peer")), None)
        edges = f"{section['edges']:,}" if "edges" in section else "-"
        ours_text = (f"{best['tool']} | {_seconds(best['median_s'])} | {_ratio(best.get('x_floor'))}"
                     if best else "- | - | -")
        peer_text = f"{peer['tool']} | {_seconds(peer['median_s'])}" if peer else "none timed | -"
        speedup = f"{peer['median_s'] / best['median_s']:,.1f}x" if best and peer else "-"
        steal = " / ".join(_share(row.get("steal")) if row else "-" for row in (best, peer))
        lines.append(
            f"| {section['workload']} | {section['n']:,} | {section['length']} | {section['cutoff']} | "
            f"{edges} | {ours_text} | {peer_text} | {speedup} | {steal} |"
        )
    return lines


def _call_peak_cells(row: Record) -> list[str]:
    """The call's own peak memory, and that over the size of the returned array."""
    peak = row.get("call_peak_mib")
    if peak is None:
        return ["-", "-"]
    array_mib = row["edges"] * 16 / 2**20
    return [f"{peak:,.1f}", f"{peak / array_mib:.2f}" if array_mib >= 1 else "-"]


def _share(value: float | None) -> str:
    """A share as a percentage, or "-" where none was measured."""
    return "-" if value is None else f"{100 * value:.0f}%"


def _workload_table(section: Record) -> list[str]:
    """The detailed table of one workload."""
    edges = f"; {section['edges']:,} directed edges." if "edges" in section else "."
    lines = [
        f"### {section['workload']}: {section['description']}",
        "",
        f"Measured at N={section['n']:,}, L={section['length']}, cutoff {section['cutoff']}{edges}",
        "",
        "| tool | threads | median (s) | runs | host steal | vs fastest peer | x floor | peak RSS (MiB) | "
        "call peak (MiB) | call peak / array | check | note |",
        "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- | --- |",
    ]
    for row in section["rows"]:
        label = f"**{row['label']}**" if row["genograph"] else row["label"]
        if row["status"] == "ok":
            cells = [_seconds(row["median_s"]), str(len(row["times"])), _share(row.get("steal")),
                     _ratio(row.get("relative")), _ratio(row.get("x_floor")),
                     f"{row['peak_rss_mib']:,.0f}", *_call_peak_cells(row)]
        else:
            cells = [row["status"], "-", "-", "-", "-", "-", "-", "-"]
        note = str(row.get("note", "")).replace("|", "/")
        lines.append(f"| {label} | {row['threads']} | {' | '.join(cells)} | {row['check']} | {note} |")
    if section["notes"]:
        lines.append("")
        lines.extend(f"- {note}" for note in section["notes"])
    lines.append("")
    return lines


def _scaling_table(sections: list[Record]) -> list[str]:
    """genograph's functions at one thread and at all threads, for the mid workloads."""
    every = cpu_count()
    lines = [
        f"| workload | function | 1 thread (s) | {every} threads (s) | speed-up | peak RSS 1 / {every} (MiB) | edges |",
        "| --- | --- | ---: | ---: | ---: | ---: | ---: |",
    ]
    for section in sections:
        for fn in WORKLOADS[section["workload"]].genograph:
            rows = {row["threads"]: row for row in section["rows"] if row["tool"] == fn and row["status"] == "ok"}
            one, full = rows.get(1), rows.get(every)
            speedup = f"{one['median_s'] / full['median_s']:.1f}x" if one and full else "-"
            rss = "/".join(f"{row['peak_rss_mib']:,.0f}" if row else "-" for row in (one, full))
            edges = (full or one or {}).get("edges", "-")
            lines.append(
                f"| {section['workload']} | {fn} | {_seconds(one['median_s']) if one else '-'} | "
                f"{_seconds(full['median_s']) if full else '-'} | {speedup} | {rss} | {edges} |"
            )
    return lines


def write_report(sections: list[Record], args: argparse.Namespace, started: str) -> None:
    """Write the Markdown and JSON results."""
    versions = _versions()
    machine = f"{_cpu_model()}, {cpu_count()} logical CPUs, {platform.system()} {platform.release()}"
    command = "python bench/run.py " + " ".join(args.argv)
    main_sections = [s for s in sections if s["workload"] not in MID_WORKLOADS]
    mid_sections = [s for s in sections if s["workload"] in MID_WORKLOADS]
    lines = [
        "# genograph benchmark results" + (" (quick run)" if args.quick else ""),
        "",
        f"- Machine: {machine}",
        f"- Python {platform.python_version()}; " + ", ".join(f"{k} {v}" for k, v in versions.items()),
        f"- Command: `{command.strip()}` (scale {args.scale:g}, up to {args.repeats} runs, "
        f"peer time limit {args.limit:g} s), started {started}",
        "",
        "Each time is the median over the runs (calls one after another in a fresh process per tool and thread "
        "setting, after a warm-up call on 64 genotypes), including the conversion of the "
        "tool's output into genograph's directed, sorted (E, 2) int64 edge array; runs stop repeating once one takes "
        f"over {args.long_run:g} s. \"vs fastest peer\" is the time divided by the fastest peer's (below 1x is "
        "faster). \"x floor\" is the time divided by the floor of writing the answer at the same thread count: "
        "mapping E x 16 fresh bytes and writing them once, page faults included, the best of several runs with "
        "and without transparent huge pages (`native/write_floor.cpp`). Peak RSS is the whole process's peak resident memory, input and interpreter included; call "
        "peak is how far resident memory rose during a call above its level just before (the largest over the "
        "runs; the kernel's peak count restarted before each), which counts the returned array and any copy of "
        "the input the tool makes. Host steal is the share of the processor time wanted during the runs that "
        "the virtual machine's host gave to others (from /proc/stat): many-threaded runs of a few milliseconds "
        "stretch under it. Every peer was checked against genograph on the first "
        f"{args.check_n:,} genotypes before timing; genograph itself against a NumPy brute force.",
        "",
    ]
    if main_sections:
        lines += ["## Summary", "", *_summary_table(main_sections), "", "## Workloads", ""]
        for section in main_sections:
            lines += _workload_table(section)
    if mid_sections:
        lines += ["## Thread scaling", "", *_scaling_table(mid_sections), ""]
        for section in mid_sections:
            lines += _workload_table(section)
    args.output_dir.mkdir(parents=True, exist_ok=True)
    (args.output_dir / f"{args.output}.md").write_text("\n".join(lines) + "\n", encoding="utf-8")
    payload = {
        "started": started, "machine": machine, "python": platform.python_version(), "versions": versions,
        "command": command.strip(), "scale": args.scale, "repeats": args.repeats, "limit_s": args.limit,
        "check_n": args.check_n, "cpu_count": cpu_count(), "workloads": sections,
    }
    (args.output_dir / f"{args.output}.json").write_text(json.dumps(payload, indent=1) + "\n", encoding="utf-8")


def parse_args(argv: list[str]) -> argparse.Namespace:
    """Command-line options of the driver."""
    parser = argparse.ArgumentParser(description="Benchmark genograph against peer tools.")
    parser.add_argument("--quick", action="store_true",
                        help="shrunk run: scale 0.1, 3 runs each, 30 s limit, output results-quick.*")
    parser.add_argument("--scale", type=float, help="factor applied to N of every workload (default 1)")
    parser.add_argument("--repeats", type=int, help="runs per measurement, median reported (default 5)")
    parser.add_argument("--long-run", type=float, default=10.0, help="stop repeating after a run this long (s)")
    parser.add_argument("--limit", type=float, help="skip a peer whose estimated time exceeds this (s, default 120)")
    parser.add_argument("--genograph-limit", type=float,
                        help="skip a genograph function whose estimated time exceeds this (s, default 600)")
    parser.add_argument("--check-n", type=int, default=2000, help="genotypes of the small check instance")
    parser.add_argument("--max-memory-gb", type=float, default=16.0,
                        help="skip dense-matrix peers that would need more memory than this")
    parser.add_argument("--workloads", help="comma-separated workloads (default: all); see --list")
    parser.add_argument("--tools", help="comma-separated tools to run (default: all); see --list")
    parser.add_argument("--threads", default="all,1",
                        help="genograph thread settings, comma-separated ('all' or a number)")
    parser.add_argument("--output", help="base name of the result files (default results, or results-quick)")
    parser.add_argument("--output-dir", type=Path, default=BENCH_DIR)
    parser.add_argument("--list", action="store_true", help="list workloads and tools, then exit")
    args = parser.parse_args(argv)
    args.argv = argv
    args.scale = args.scale if args.scale is not None else (0.1 if args.quick else 1.0)
    args.repeats = args.repeats if args.repeats is not None else (3 if args.quick else 5)
    args.limit = args.limit if args.limit is not None else (30.0 if args.quick else 120.0)
    args.genograph_limit = args.genograph_limit if args.genograph_limit is not None else (60.0 if args.quick else 600.0)
    args.output = args.output or ("results-quick" if args.quick else "results")
    args.workloads = args.workloads.split(",") if args.workloads else MAIN_WORKLOADS + MID_WORKLOADS
    args.tools = set(args.tools.split(",")) if args.tools else set()
    args.threads = args.threads.split(",")
    unknown = [name for name in args.workloads if name not in WORKLOADS]
    if unknown:
        parser.error(f"unknown workload(s) {', '.join(unknown)}; known: {', '.join(WORKLOADS)}")
    return args


def main(argv: list[str]) -> int:
    """Run the benchmark (or, with ``--worker``, one task of it)."""
    if argv[:1] == ["--worker"]:
        return worker_main(argv[1])
    args = parse_args(argv)
    if args.list:
        import peers

        for name in args.workloads:
            print(f"{name:12s} {WORKLOADS[name].description}")
        for name, tool in peers.ALL_TOOLS.items():
            print(f"{name:16s} {tool.label} ({', '.join(tool.kinds)})")
        return 0
    started = datetime.datetime.now().isoformat(timespec="seconds")
    sections: list[Record] = []
    floor = WriteFloor()
    if floor.note:
        _log(floor.note)
    for name in args.workloads:
        begin = time.perf_counter()
        sections.append(bench_workload(name, args, floor))
        _log(f"[{name}] done in {time.perf_counter() - begin:.0f} s")
        write_report(sections, args, started)  # keep partial results if the run is interrupted
    _log(f"wrote {args.output_dir / (args.output + '.md')} and .json")
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
