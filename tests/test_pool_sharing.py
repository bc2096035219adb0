"""Concurrent callers share the worker pool: none waits behind another's long call.

These check how the pool schedules, with generous bounds; how fast it is
is measured in bench/concurrency.py.
"""

from __future__ import annotations

import threading
import time

import numpy as np

import oracle
from support import assert_edges_equal
from test_interrupts import long_inputs

from genograph import _native


def long_call(result: dict) -> threading.Thread:
    """Starts a thread running a search of a few seconds; `result` gets its span."""
    rows, cutoff = long_inputs("hamming_neighbors_packed")
    rows = rows[:24000]

    def run():
        result["start"] = time.perf_counter()
        result["edges"] = _native.hamming_neighbors_packed(rows, cutoff)
        result["end"] = time.perf_counter()

    thread = threading.Thread(target=run)
    thread.start()
    while "start" not in result:
        time.sleep(0.001)
    time.sleep(0.2)  # well inside the search
    return thread


class TestSharedPool:
    def test_interpreter_keeps_running_beside_large_copies(self):
        # Large inputs are copied on the pool with the interpreter lock held:
        # while another thread's search fills the pool, such a copy must not
        # wait for it, or every Python thread stops.
        rng = np.random.default_rng(4)
        large = rng.integers(0, 2, size=(2000, 1000), dtype=np.uint8)[:, ::-1]  # 2 MB, strided
        expected = oracle.packed_edges(np.ascontiguousarray(large[:300]), 490)
        span: dict = {}
        searching = long_call(span)
        copies = []

        def copier():
            while searching.is_alive():
                copies.append(len(_native.hamming_neighbors_packed(large, 0)))
                assert_edges_equal(_native.hamming_neighbors_packed(large[:300], 490), expected, "small")

        copying = threading.Thread(target=copier)
        ticks = [time.perf_counter()]
        copying.start()
        while searching.is_alive():
            time.sleep(0.005)
            ticks.append(time.perf_counter())
        searching.join()
        copying.join()
        gap = max(b - a for a, b in zip(ticks, ticks[1:]))
        print(f"search {span['end'] - span['start']:.2f} s, {len(copies)} copies, longest gap {gap * 1000:.0f} ms")
        assert len(copies) >= 2
        assert gap < 0.5, gap

    def test_small_call_beside_a_long_one_takes_about_its_own_time(self):
        rng = np.random.default_rng(3)
        small = rng.integers(0, 2, size=(5000, 64), dtype=np.uint8)
        small[1::2] = small[::2]  # pairs of equal rows, found by every thread
        expected = _native.hamming_neighbors_packed(small, 3)
        span: dict = {}
        searching = long_call(span)
        start = time.perf_counter()
        got = _native.hamming_neighbors_packed(small, 3)
        beside = time.perf_counter() - start
        still_searching = searching.is_alive()
        searching.join()
        long_duration = span["end"] - span["start"]
        print(f"small call {beside * 1000:.1f} ms beside a call of {long_duration:.2f} s")
        assert still_searching
        assert_edges_equal(got, expected, "beside")
        assert beside < 0.25 * long_duration, (beside, long_duration)
