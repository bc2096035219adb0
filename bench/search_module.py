"""genograph._search.neighbors against genograph._native on P1 and C1, interleaved.

Run from the repository root: ``python bench/search_module.py [--repeats 7]``.
Prints the median wall time of each variant and the ratio to ``_native``,
with the machine's load before and after (timings on a shared machine are
noisy; compare the ratios of one run).
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))

from workloads import PROTEIN_LETTERS, build  # noqa: E402

from genograph import _native, _search  # noqa: E402


def load() -> str:
    return "load %.2f %.2f %.2f" % os.getloadavg()


def variants(name: str):
    work = build(name)
    matrix = work.matrix
    n, length = matrix.shape
    offsets = np.arange(n + 1, dtype=np.int64) * length
    cutoff = work.cutoff
    if name.startswith("C"):
        letters = np.frombuffer(PROTEIN_LETTERS.encode(), dtype=np.uint8)[matrix]
        data = np.ascontiguousarray(letters).reshape(-1)
        strings = work.strings
        native = ("_native.codon_neighbors", lambda: _native.codon_neighbors(strings, cutoff))
        metric = "codon"
    else:
        data = matrix.reshape(-1)
        native = ("_native.hamming_neighbors_packed", lambda: _native.hamming_neighbors_packed(matrix, cutoff))
        metric = "hamming"
    return [
        native,
        ("_search.neighbors", lambda: _search.neighbors(data, offsets, cutoff, metric=metric)),
        ("_search.neighbors distances", lambda: _search.neighbors(data, offsets, cutoff, metric=metric,
                                                                  distances=True)),
        ("_search.neighbors undirected", lambda: _search.neighbors(data, offsets, cutoff, metric=metric,
                                                                   directed=False)),
        ("_search.count_neighbors", lambda: _search.count_neighbors(data, offsets, cutoff, metric=metric)),
        ("_search.components", lambda: _search.components(data, offsets, cutoff, metric=metric)),
    ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("workloads", nargs="*", default=["P1", "C1"])
    args = parser.parse_args()
    for name in args.workloads:
        runs = variants(name)
        reference = runs[0][1]()
        got = runs[1][1]()[0]
        assert np.array_equal(got, reference), f"{name}: _search differs from _native"
        print(f"{name}: E = {len(reference)}, {load()}")
        times: dict[str, list[float]] = {label: [] for label, _ in runs}
        for _ in range(args.repeats):
            for label, run in runs:  # interleaved
                start = time.perf_counter()
                run()
                times[label].append(time.perf_counter() - start)
        base = statistics.median(times[runs[0][0]])
        for label, _ in runs:
            median = statistics.median(times[label])
            print(f"  {label:34s} {median * 1e3:9.2f} ms  x{median / base:5.2f}")
        print(f"  {load()}")


if __name__ == "__main__":
    main()
