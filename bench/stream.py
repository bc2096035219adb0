"""Streamed Parquet output against the in-memory search, on the 0/1 hypercube.

For each workload (the 2**L hypercube at a cutoff) this times, in fresh
processes and interleaved, the in-memory call (``_search.neighbors`` over all
rows) and ``genograph.write_neighbors`` to a Parquet dataset, and reports
edges per second, their ratio, the bytes per edge on disk and each process's
peak resident memory growth. ``--encodings`` also compares Parquet column
encodings on one tile's edges (bytes per edge and write speed).

Usage::

    python bench/stream.py                       # 2**20 at cutoffs 1 and 2, 3 rounds
    python bench/stream.py --length 22 --cutoffs 2 --rounds 1
    python bench/stream.py --encodings
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
if str(BENCH_DIR) not in sys.path:
    sys.path.insert(0, str(BENCH_DIR))

from host import cpu_ticks, steal_share  # noqa: E402


def _peak_rss() -> int:
    """This process's peak resident memory in bytes since the last _reset_peak() (or its start)."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def _reset_peak() -> None:
    """Start the peak over from the current resident memory (Linux), so that setting up the input does not count."""
    try:
        with open("/proc/self/clear_refs", "w", encoding="ascii") as clear:
            clear.write("5")
    except OSError:
        pass


def _rows(length: int) -> tuple[Any, Any]:
    import numpy as np
    from workloads import hypercube

    cube = hypercube(length)
    return cube.reshape(-1), np.arange(cube.shape[0] + 1, dtype=np.int64) * length


def child_memory(length: int, cutoff: int, distances: bool) -> dict[str, Any]:
    """The in-memory call over all rows."""
    from genograph import _search

    data, offsets = _rows(length)
    _reset_peak()
    base = _peak_rss()
    ticks = cpu_ticks()
    start = time.perf_counter()
    pairs, _ = _search.neighbors(data, offsets, cutoff, distances=distances)
    seconds = time.perf_counter() - start
    return {"edges": len(pairs), "seconds": seconds, "peak_growth": _peak_rss() - base,
            "steal": steal_share(ticks, cpu_ticks())}


def child_stream(length: int, cutoff: int, distances: bool, out: str, tile_rows: int | None) -> dict[str, Any]:
    """write_neighbors with its default tiles (planned from sampled degrees) or the given tile_rows."""
    import pyarrow.parquet  # noqa: F401  (imported before the baseline, as a user's session would have it)

    from genograph.stream import write_neighbors

    data, offsets = _rows(length)
    cube = data.reshape(-1, length)
    _reset_peak()
    base = _peak_rss()
    ticks = cpu_ticks()
    start = time.perf_counter()
    written = write_neighbors(cube, cutoff, out, distances=distances, tile_rows=tile_rows)
    seconds = time.perf_counter() - start
    size = sum(file.stat().st_size for file in written.files)
    return {"edges": written.edges, "seconds": seconds,
            "files": len(written.files), "bytes_per_edge": size / max(written.edges, 1),
            "peak_growth": _peak_rss() - base, "steal": steal_share(ticks, cpu_ticks())}


ENCODINGS = {
    "plain": None,
    "delta / delta / plain": {"source": "DELTA_BINARY_PACKED", "target": "DELTA_BINARY_PACKED", "distance": "PLAIN"},
    "delta / split / split": {"source": "DELTA_BINARY_PACKED", "target": "BYTE_STREAM_SPLIT",
                              "distance": "BYTE_STREAM_SPLIT"},
    "delta / delta / split": {"source": "DELTA_BINARY_PACKED", "target": "DELTA_BINARY_PACKED",
                              "distance": "BYTE_STREAM_SPLIT"},
}


def child_encodings(length: int, cutoff: int, out: str) -> dict[str, Any]:
    """Bytes per edge and single-thread write speed of column encodings on one part's edges."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    from genograph import _search
    from genograph.stream import PART_EDGES

    data, offsets = _rows(length)
    degree = int(_search.count_neighbors(data, offsets, cutoff, row_range=(0, 1))[0])
    stop = min(len(offsets) - 1, max(1, PART_EDGES // max(degree, 1)))
    pairs, dist = _search.neighbors(data, offsets, cutoff, row_range=(0, stop), distances=True)
    table = pa.table({"source": pairs[:, 0], "target": pairs[:, 1], "distance": dist})
    results = {}
    for name, encoding in ENCODINGS.items():
        for compression in ("zstd", "lz4"):
            file = Path(out) / "encoding.parquet"
            extra = {} if encoding is None else {"column_encoding": encoding}
            start = time.perf_counter()
            pq.write_table(table, file, use_dictionary=False, compression=compression, **extra)
            seconds = time.perf_counter() - start
            results[f"{name} + {compression}"] = {"bytes_per_edge": file.stat().st_size / len(pairs),
                                                  "medges_per_s": len(pairs) / seconds / 1e6}
    return {"edges": len(pairs), "encodings": results}


def _run_child(args: list[str]) -> dict[str, Any]:
    done = subprocess.run([sys.executable, __file__, "--child", *args], capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"child {args} failed:\n{done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--length", type=int, default=20, help="hypercube dimension L (2**L rows)")
    parser.add_argument("--cutoffs", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds of memory / stream")
    parser.add_argument("--distances", action="store_true", help="also produce distances")
    parser.add_argument("--encodings", action="store_true", help="compare Parquet encodings instead")
    parser.add_argument("--tile-rows", default="auto", help="rows per tile of the writer (default: its own choice)")
    parser.add_argument("--out-dir", default=None, help="where the datasets go (default: a temporary folder)")
    parser.add_argument("--json", default=None, help="write the raw results here")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        mode, length, cutoff, *rest = args.child
        if mode == "memory":
            result = child_memory(int(length), int(cutoff), rest[0] == "1")
        elif mode == "stream":
            result = child_stream(int(length), int(cutoff), rest[0] == "1", rest[1],
                                  None if rest[2] == "auto" else int(rest[2]))
        else:
            result = child_encodings(int(length), int(cutoff), rest[0])
        print(json.dumps(result))
        return

    print(f"# load: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f}, "
          f"cpus: {len(os.sched_getaffinity(0))}")
    root = Path(tempfile.mkdtemp(prefix="genograph-stream-", dir=args.out_dir))
    results: list[dict[str, Any]] = []
    try:
        for cutoff in args.cutoffs:
            workload = f"hypercube 2^{args.length}, cutoff {cutoff}"
            if args.encodings:
                out = root / "enc"
                out.mkdir(exist_ok=True)
                result = _run_child(["encodings", str(args.length), str(cutoff), str(out)])
                print(f"\n{workload}: {result['edges']} edges of one part")
                print(f"| encoding (source / target / distance) | bytes per edge | Medges/s (1 thread) |")
                print("|---|---:|---:|")
                for name, row in result["encodings"].items():
                    print(f"| {name} | {row['bytes_per_edge']:.3f} | {row['medges_per_s']:.1f} |")
                results.append({"workload": workload, **result})
                continue
            print(f"\n{workload}")
            print("| round | mode | edges | seconds | Medges/s | stream / memory | bytes per edge | files "
                  "| peak RSS growth (MB) | steal |")
            print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|")
            flag = "1" if args.distances else "0"
            for round_ in range(args.rounds):
                memory = _run_child(["memory", str(args.length), str(cutoff), flag])
                out = root / f"c{cutoff}-r{round_}"
                stream = _run_child(["stream", str(args.length), str(cutoff), flag, str(out), args.tile_rows])
                shutil.rmtree(out, ignore_errors=True)
                assert stream["edges"] == memory["edges"], (stream, memory)
                rate_m = memory["edges"] / memory["seconds"] / 1e6
                rate_s = stream["edges"] / stream["seconds"] / 1e6
                print(f"| {round_} | memory | {memory['edges']} | {memory['seconds']:.3f} | {rate_m:.1f} | | | "
                      f"| {memory['peak_growth'] / 1e6:.0f} | {memory['steal'] or 0:.3f} |")
                print(f"| {round_} | stream | {stream['edges']} | {stream['seconds']:.3f} | {rate_s:.1f} | "
                      f"{rate_s / rate_m:.2f} | {stream['bytes_per_edge']:.3f} | {stream['files']} "
                      f"| {stream['peak_growth'] / 1e6:.0f} | {stream['steal'] or 0:.3f} |")
                results.append({"workload": workload, "round": round_, "memory": memory, "stream": stream})
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
