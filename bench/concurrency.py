"""How concurrent callers share the worker pool, and how fast a call stops.

Measures, in this one process:

- a small call (about 1 ms alone) made while another thread runs a long call
  (about 10 s), against the same small call alone;
- the longest pause of a pure-Python heartbeat thread while one thread runs
  the long call and another makes calls with large (2 MB) inputs;
- how long after SIGINT a long call raises KeyboardInterrupt.

Run with ``python bench/concurrency.py [--long-rows N]``; the numbers depend
on the machine's load, so the script prints ``os.getloadavg()`` beside them.
"""

from __future__ import annotations

import argparse
import os
import signal
import statistics
import threading
import time

import numpy as np

from genograph import _native


def long_input(rows: int) -> np.ndarray:
    """Rows that agree but for their last two columns: every comparison runs to the end."""
    matrix = np.zeros((rows, 1500), np.uint8)
    matrix[:, -2] = np.arange(rows) // 256
    matrix[:, -1] = np.arange(rows) % 256
    return matrix


def small_input() -> np.ndarray:
    return np.random.default_rng(3).integers(0, 2, size=(5000, 64), dtype=np.uint8)


def timed(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def start_long_call(matrix: np.ndarray, span: dict) -> threading.Thread:
    def run():
        span["start"] = time.perf_counter()
        _native.hamming_neighbors_packed(matrix, 0)
        span["end"] = time.perf_counter()

    thread = threading.Thread(target=run)
    thread.start()
    while "start" not in span:
        time.sleep(0.001)
    time.sleep(0.3)
    return thread


def small_beside_long(matrix: np.ndarray) -> None:
    small = small_input()
    alone = [timed(lambda: _native.hamming_neighbors_packed(small, 3)) for _ in range(20)]
    long_alone = timed(lambda: _native.hamming_neighbors_packed(matrix, 0))
    span: dict = {}
    thread = start_long_call(matrix, span)
    beside = []
    while thread.is_alive() and len(beside) < 20:
        beside.append(timed(lambda: _native.hamming_neighbors_packed(small, 3)))
        time.sleep(0.05)
    thread.join()
    print(f"small call alone:            median {statistics.median(alone) * 1e3:7.2f} ms")
    print(f"small call beside long call: median {statistics.median(beside) * 1e3:7.2f} ms, "
          f"max {max(beside) * 1e3:.2f} ms ({len(beside)} calls)")
    print(f"long call alone {long_alone:.2f} s, with the small calls beside it {span['end'] - span['start']:.2f} s")


def heartbeat_beside_copies(matrix: np.ndarray) -> None:
    large = np.random.default_rng(4).integers(0, 2, size=(2000, 1000), dtype=np.uint8)[:, ::-1]
    span: dict = {}
    thread = start_long_call(matrix, span)
    copies = []

    def copier():
        while thread.is_alive():
            copies.append(timed(lambda: _native.hamming_neighbors_packed(large, 0)))

    ticks = [time.perf_counter()]
    copying = threading.Thread(target=copier)
    copying.start()
    while thread.is_alive():
        time.sleep(0.005)
        ticks.append(time.perf_counter())
    thread.join()
    copying.join()
    gap = max(b - a for a, b in zip(ticks, ticks[1:]))
    print(f"2 MB calls beside the long call: {len(copies)} calls, median {statistics.median(copies) * 1e3:.2f} ms, "
          f"max {max(copies) * 1e3:.1f} ms; heartbeat's longest pause {gap * 1e3:.1f} ms")


def interrupt_latency(matrix: np.ndarray) -> None:
    latencies = []
    for _ in range(5):
        sent = {}

        def interrupt():
            sent["at"] = time.perf_counter()
            os.kill(os.getpid(), signal.SIGINT)

        threading.Timer(0.5, interrupt).start()
        try:
            _native.hamming_neighbors_packed(matrix, 0)
        except KeyboardInterrupt:
            latencies.append(time.perf_counter() - sent["at"])
    print("KeyboardInterrupt after SIGINT: " + ", ".join(f"{x * 1e3:.0f}" for x in latencies) + " ms")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--long-rows", type=int, default=48000, help="rows of the long call (48000: about 10 s on 15 threads)")
    args = parser.parse_args()
    matrix = long_input(args.long_rows)
    print(f"load average {os.getloadavg()}, {len(os.sched_getaffinity(0))} processors")
    small_beside_long(matrix)
    heartbeat_beside_copies(matrix)
    interrupt_latency(matrix)


if __name__ == "__main__":
    main()
