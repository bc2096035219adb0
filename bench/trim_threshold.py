"""The tile search's row ranges with and without MALLOC_TRIM_THRESHOLD_=65536.

Dask starts its worker processes with that setting, under which glibc maps
and unmaps memory for every large block, so a search whose buffers grow by
reallocation slows down there. Each configuration runs in a child process
(the variable is read when the process starts), alternating with and without
it, and the child times ``PreparedSet.neighbors`` on a few row ranges of the
2**22 hypercube at cutoff 1 and of the 10**6 0/1 mutant cloud at cutoff 2,
as the tiles of a Dask worker run them.

Usage::

    python bench/trim_threshold.py --rounds 3 --tiles 8 --threads 15
    python bench/trim_threshold.py --before /tmp/old-lib   # also a build installed there (pip --target)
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

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
if str(BENCH_DIR) not in sys.path:
    sys.path.insert(0, str(BENCH_DIR))

WORKLOADS = {"hypercube": 1, "cloud": 2}


def _matrix(name: str) -> np.ndarray:
    from workloads import hypercube, mutant_cloud

    if name == "cloud":
        return mutant_cloud(10**6, 64, 2, 1000, 3.0, seed=301, distinct=True)
    return hypercube(22)


def _child(name: str, tiles: int, threads: int, repeats: int) -> None:
    from genograph import _search

    matrix = _matrix(name)
    n = matrix.shape[0]
    rows, offsets = matrix.reshape(-1), np.arange(n + 1, dtype=np.int64) * matrix.shape[1]
    prepared = _search.prepare(rows, offsets, WORKLOADS[name], threads=threads)
    times = []
    for _ in range(repeats):
        for t in range(tiles):
            start, stop = n * t // tiles, n * (t + 1) // tiles
            began = time.perf_counter()
            pairs, _ = prepared.neighbors(row_range=(start, stop), threads=threads)
            times.append(time.perf_counter() - began)
            del pairs
    print(json.dumps(times))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tiles", type=int, default=8, help="row ranges a workload is cut into")
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--repeats", type=int, default=1, help="passes over the tiles in one child")
    parser.add_argument("--workloads", nargs="+", default=list(WORKLOADS), choices=list(WORKLOADS))
    parser.add_argument("--before", help="a directory with another build of genograph, timed alongside")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        _child(args.child, args.tiles, args.threads, args.repeats)
        return
    print(f"load: {os.getloadavg()}")
    for name in args.workloads:
        builds = {"": None} if args.before is None else {"before, ": args.before, "after, ": None}
        configs = [(build, trim) for build in builds for trim in (False, True)]
        medians: dict[str, list[float]] = {f"{build}{'trim 65536' if trim else 'plain'}": [] for build, trim in configs}
        for _ in range(args.rounds):
            for (build, trim), label in zip(configs, medians):
                env = {k: v for k, v in os.environ.items() if k not in ("MALLOC_TRIM_THRESHOLD_", "PYTHONPATH")}
                if trim:
                    env["MALLOC_TRIM_THRESHOLD_"] = "65536"
                if builds[build] is not None:
                    env["PYTHONPATH"] = builds[build]
                out = subprocess.run([sys.executable, __file__, "--child", name, "--tiles", str(args.tiles),
                                      "--threads", str(args.threads), "--repeats", str(args.repeats)],
                                     env=env, check=True, capture_output=True, text=True).stdout
                medians[label].append(statistics.median(json.loads(out.strip().splitlines()[-1])))
        for label, values in medians.items():
            shown = " ".join(f"{v:.3f}" for v in values)
            print(f"{name:9s} {label:18s} median tile {statistics.median(values):.3f} s  (rounds: {shown})")
    print(f"load: {os.getloadavg()}")


if __name__ == "__main__":
    main()
