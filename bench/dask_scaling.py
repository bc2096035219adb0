"""genograph.dask on local clusters of 1, 2, 4 and 8 worker processes against the in-memory calls.

Workloads: a mutant cloud of 10**6 0/1 genotypes (L=64, 1000 ancestors,
lambda=3, distinct rows) at cutoff 2, and the 2**22 hypercube at cutoff 1.
Each cluster splits this machine's processors among its workers as
``LocalCluster(n_workers=...)`` itself does (threads_per_worker = ceil(cpus /
workers): 2 a worker for 8 workers on 15 processors), or with ``--split
floor`` without oversubscribing them (cpus // workers: 1 a worker); each
worker's native pool gets the same cap. A job's time is the time until every partition has been
computed on the workers (``map_partitions(len)``: no edges travel to the
client), on a warm cluster with the sequences not yet shipped (each job
ships them anew); the table gives the median of ``--jobs`` jobs on one
cluster (the first job on a fresh cluster also pays for its workers' first
calls), against the medians of as many ``genograph._search.neighbors``
calls over all rows (the search the tiles run) and ``genograph.neighbors``
calls (``_native``'s routes). The streamed writer's throughput and peak memory on the 2**22 hypercube at
cutoff 2 come from bench/stream.py's child.

Usage::

    python bench/dask_scaling.py                 # everything, 2 rounds
    python bench/dask_scaling.py --workers 1 2 --workloads cloud --rounds 1
    python bench/dask_scaling.py --no-stream
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
if str(BENCH_DIR) not in sys.path:
    sys.path.insert(0, str(BENCH_DIR))

from host import cpu_ticks, steal_share  # noqa: E402
from workloads import hypercube, mutant_cloud  # noqa: E402

WORKLOADS = {
    "cloud": ("mutant cloud, 0/1, N=10^6, L=64, K=1000, lambda=3, cutoff 2", 2),
    "hypercube": ("hypercube 2^22, cutoff 1", 1),
}


def _matrix(name: str) -> np.ndarray:
    if name == "cloud":
        return mutant_cloud(10**6, 64, 2, 1000, 3.0, seed=301, distinct=True)
    return hypercube(22)


def _median_call(call: Any, jobs: int) -> tuple[int, float]:
    """The edges of ``call()`` and the median seconds of `jobs` calls."""
    times = []
    for _ in range(jobs):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
        edges = len(result)
        del result
    return edges, statistics.median(times)


def _in_memory(matrix: np.ndarray, cutoff: int, jobs: int) -> tuple[int, float]:
    """``_search.neighbors`` over all rows (the search the tiles run): the median of `jobs` calls."""
    from genograph import _search

    rows, offsets = matrix.reshape(-1), np.arange(matrix.shape[0] + 1, dtype=np.int64) * matrix.shape[1]
    return _median_call(lambda: _search.neighbors(rows, offsets, cutoff)[0], jobs)


def _in_memory_api(matrix: np.ndarray, cutoff: int, jobs: int) -> tuple[int, float]:
    """``genograph.neighbors``, the fastest in-memory route (``_native``'s searches): the median of `jobs` calls."""
    import genograph

    return _median_call(lambda: genograph.neighbors(matrix, cutoff), jobs)


def threads_per_worker(cpus: int, workers: int, split: str) -> int:
    """Dask's own split of the processors (``ceil``) or one that never oversubscribes them (``floor``)."""
    return max(1, -(-cpus // workers) if split == "ceil" else cpus // workers)


def _on_cluster(matrix: np.ndarray, cutoff: int, workers: int, threads: int, jobs: int) -> tuple[int, list[float]]:
    saved = os.environ.get("GENOGRAPH_NUM_THREADS")
    os.environ["GENOGRAPH_NUM_THREADS"] = str(threads)  # each worker's native pool, inherited at start
    try:
        return _timed_on_cluster(matrix, cutoff, workers, threads, jobs)
    finally:
        # Later runs in this process's children (the streamed writer) must get all threads again.
        if saved is None:
            del os.environ["GENOGRAPH_NUM_THREADS"]
        else:
            os.environ["GENOGRAPH_NUM_THREADS"] = saved


def _timed_on_cluster(matrix: np.ndarray, cutoff: int, workers: int, threads: int,
                      jobs: int) -> tuple[int, list[float]]:
    """The edges and the seconds of each of `jobs` jobs on one cluster, each shipping the sequences anew."""
    from distributed import Client, LocalCluster

    from genograph import dask as gdask

    with LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                      dashboard_address=":0", silence_logs=40) as cluster, Client(cluster) as client:
        # Warm: imports done on every worker. genograph.dask brings dask.dataframe and
        # pandas, about a second of a worker's first task otherwise.
        client.run(lambda: __import__("genograph.dask"))
        times = []
        for _ in range(jobs):
            start = time.perf_counter()
            frame = gdask.neighbors(matrix, cutoff, client=client)
            edges = int(frame.map_partitions(len).compute(client=client).sum())
            times.append(time.perf_counter() - start)
            del frame
        return edges, times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--workloads", nargs="*", choices=list(WORKLOADS), default=list(WORKLOADS))
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--jobs", type=int, default=5,
                        help="timed calls of each in-memory search and jobs on each cluster; medians reported")
    parser.add_argument("--split", choices=["ceil", "floor"], default="ceil",
                        help="threads a worker: ceil(cpus / workers) as LocalCluster picks them (default), "
                             "or cpus // workers")
    parser.add_argument("--no-stream", action="store_true", help="skip the streamed writer on 2^22 at cutoff 2")
    parser.add_argument("--json", default=None, help="write the raw results here")
    args = parser.parse_args()

    cpus = len(os.sched_getaffinity(0))
    print(f"# load: {' '.join(f'{x:.1f}' for x in os.getloadavg())}, cpus: {cpus}")
    results: list[dict[str, Any]] = []
    for name in args.workloads:
        title, cutoff = WORKLOADS[name]
        matrix = _matrix(name)
        print(f"\n{title}")
        print("| round | run | edges | seconds | Medges/s | vs in-memory | vs genograph.neighbors | steal |")
        print("|---:|---|---:|---:|---:|---:|---:|---:|")
        for round_ in range(args.rounds):
            ticks = cpu_ticks()
            edges, seconds = _in_memory(matrix, cutoff, args.jobs)
            base = edges / seconds
            print(f"| {round_} | in-memory, {cpus} threads | {edges} | {seconds:.2f} | {base / 1e6:.1f} | 1.00 | "
                  f"| {steal_share(ticks, cpu_ticks()) or 0:.3f} |")
            results.append({"workload": name, "round": round_, "run": "memory", "edges": edges, "seconds": seconds})
            ticks = cpu_ticks()
            api_edges, api_seconds = _in_memory_api(matrix, cutoff, args.jobs)
            assert api_edges == edges, (api_edges, edges)
            api = edges / api_seconds
            print(f"| {round_} | genograph.neighbors, {cpus} threads | {edges} | {api_seconds:.2f} | {api / 1e6:.1f} "
                  f"| {api / base:.2f} | 1.00 | {steal_share(ticks, cpu_ticks()) or 0:.3f} |")
            results.append({"workload": name, "round": round_, "run": "api", "edges": edges, "seconds": api_seconds})
            for workers in args.workers:
                ticks = cpu_ticks()
                threads = threads_per_worker(cpus, workers, args.split)
                got, times = _on_cluster(matrix, cutoff, workers, threads, args.jobs)
                seconds = statistics.median(times)
                assert got == edges, (got, edges)
                print(f"| {round_} | {workers} x {threads} threads | {got} | {seconds:.2f} | {got / seconds / 1e6:.1f} "
                      f"| {got / seconds / base:.2f} | {got / seconds / api:.2f} "
                      f"| {steal_share(ticks, cpu_ticks()) or 0:.3f} |")
                results.append({"workload": name, "round": round_, "run": f"{workers}x{threads}",
                                "edges": got, "seconds": seconds, "jobs": times})
        del matrix

    if not args.no_stream:
        import stream as stream_bench

        root = Path(tempfile.mkdtemp(prefix="genograph-scaling-"))
        try:
            print("\nstreamed writer, hypercube 2^22, cutoff 2")
            print("| edges | seconds | Medges/s | bytes per edge | files | peak RSS growth (MB) |")
            print("|---:|---:|---:|---:|---:|---:|")
            row = stream_bench._run_child(["stream", "22", "2", "0", str(root / "edges"), "auto"])
            print(f"| {row['edges']} | {row['seconds']:.2f} | {row['edges'] / row['seconds'] / 1e6:.1f} "
                  f"| {row['bytes_per_edge']:.3f} | {row['files']} | {row['peak_growth'] / 1e6:.0f} |")
            results.append({"workload": "stream 2^22 cutoff 2", **row})
        finally:
            shutil.rmtree(root, ignore_errors=True)
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
