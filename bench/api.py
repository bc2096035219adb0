"""What the Python layer costs over the native kernels, and what its conversions cost.

Run from the repository root::

    python bench/api.py [--repeats 7] [--scale 1] [--sections calls,conversions,constructions,memory]

Sections, each timed interleaved (A, B, A, B, ...) in this one process, the
median of ``--repeats`` runs reported, with the machine's load and the
host's steal share during the section:

* calls: ``genograph.neighbors(data, cutoff)`` against the ``genograph._native``
  call it makes (found by watching one call), ``distances=True`` against
  off, a search of every row against all rows as reference against the
  all-pairs directed search (the same ordered pairs come out, plus each
  row's pair with itself), and ``genograph.components`` against
  ``neighbors`` + ``to_csr`` + ``scipy.sparse.csgraph.connected_components``.
* conversions: ``.to_csr()``, ``.to_igraph()`` (with and without distances)
  and ``.to_networkx()`` of a result, as multiples of the search that made it.
* constructions: the ways python-igraph and networkx can build the same graph
  from the sorted pairs, to pick the one ``to_igraph`` / ``to_networkx`` use.
* memory: each call or conversion alone in a fresh child process; its peak
  resident memory above the level just before it, against the size of the
  arrays it returns.

Writes ``bench/api.md`` (Markdown tables) and ``bench/api.json`` (every time).
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

# NumPy's bundled OpenBLAS starts a spinning thread per processor at import,
# which takes processors from the searches timed here; nothing here uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

BENCH_DIR = Path(__file__).resolve().parent
if str(BENCH_DIR) not in sys.path:
    sys.path.insert(0, str(BENCH_DIR))

from host import cpu_ticks, steal_share  # noqa: E402
from run import _cpu_model, _reset_peak_rss, _status_mib, _versions  # noqa: E402
from search_module import load  # noqa: E402
from workloads import Workload, build  # noqa: E402

import genograph  # noqa: E402
from genograph import _native  # noqa: E402

Record = dict[str, Any]

CALL_WORKLOADS = ["P1", "P2", "P3", "S1", "C1"]
CONVERSION_WORKLOADS = CALL_WORKLOADS + ["B1-c1"]
CONSTRUCTION_WORKLOADS = ["P3", "B1-c1"]
SECTIONS = ["calls", "conversions", "constructions", "memory"]
# networkx keeps a dict per node and per edge: past this many graph edges a
# conversion takes minutes and gigabytes, so it is not timed there.
NETWORKX_MAX_EDGES = 2_000_000
# python-igraph's Graph.Adjacency reads a sparse matrix entry by entry in Python.
ADJACENCY_MAX_EDGES = 2_000_000
NATIVE_FUNCTIONS = ("hamming_neighbors_packed", "hamming_bitflip_neighbors", "hamming_neighbors_strings",
                    "codon_neighbors")


# ---------------------------------------------------------------------------
# Inputs and the calls timed
# ---------------------------------------------------------------------------


def api_input(work: Workload) -> tuple[Any, str]:
    """The workload as a user hands it to genograph: a uint8 matrix or a list of str, and the metric."""
    kind = work.plan.kind
    if kind == "protein":
        return work.strings, "codon"
    if kind in ("dna", "letters"):
        return work.strings, "hamming"
    return work.matrix, "hamming"


class _Seen(Exception):
    """Raised by the watched kernel to stop a call once its arguments are known."""


@contextmanager
def kernels_replaced(replacement: Callable[[str], Callable[..., np.ndarray]]) -> Iterator[None]:
    """Swap the four ``genograph._native`` kernels for ``replacement(name)`` while the block runs."""
    originals = {name: getattr(_native, name) for name in NATIVE_FUNCTIONS}
    try:
        for name in NATIVE_FUNCTIONS:
            setattr(_native, name, replacement(name))
        yield
    finally:
        for name, original in originals.items():
            setattr(_native, name, original)


def native_call(data: Any, cutoff: int, metric: str) -> tuple[str, Callable[[], np.ndarray]]:
    """The ``genograph._native`` call that ``genograph.neighbors(data, cutoff)`` makes, with its arguments.

    Found by swapping the kernels for a watcher that records its arguments
    and stops the call, so the comparison follows whatever the Python layer
    picks (bit-flip or blocks, strings or codons) without a search being run
    here.
    """
    seen: list[tuple[str, tuple[Any, ...]]] = []

    def watcher(name: str) -> Callable[..., np.ndarray]:
        def watched(*args: Any) -> np.ndarray:
            seen.append((name, args))
            raise _Seen
        return watched

    try:
        with kernels_replaced(watcher):
            genograph.neighbors(data, cutoff, metric=metric)
    except _Seen:
        pass
    if len(seen) != 1:
        raise RuntimeError(f"neighbors() made {len(seen)} native calls, expected one")
    name, args = seen[0]
    function = getattr(_native, name)
    return f"_native.{name}", lambda: function(*args)


NO_PAIRS = np.zeros((0, 2), dtype=np.int64)


def layer_alone(data: Any, cutoff: int, metric: str) -> Any:
    """``genograph.neighbors`` with a kernel that finds nothing: the Python layer's own time."""
    with kernels_replaced(lambda name: lambda *args: NO_PAIRS):
        return genograph.neighbors(data, cutoff, metric=metric)


def connected_components_of(result: Any) -> int:
    from scipy.sparse.csgraph import connected_components

    count, _ = connected_components(result.to_csr(), directed=False)
    return int(count)


def call_variants(work: Workload) -> tuple[str, dict[str, Callable[[], Any]]]:
    data, metric = api_input(work)
    cutoff = work.cutoff
    native_name, native = native_call(data, cutoff, metric)

    def search_then_scipy() -> int:
        return connected_components_of(genograph.neighbors(data, cutoff, metric=metric))

    return native_name, {
        "native": native,
        "neighbors": lambda: genograph.neighbors(data, cutoff, metric=metric),
        "layer alone": lambda: layer_alone(data, cutoff, metric),
        "distances": lambda: genograph.neighbors(data, cutoff, metric=metric, distances=True),
        "query": lambda: genograph.neighbors(data, cutoff, metric=metric, reference=data),
        "components": lambda: genograph.components(data, cutoff, metric=metric),
        "neighbors+csgraph": search_then_scipy,
    }


def check_calls(work: Workload, calls: dict[str, Callable[[], Any]]) -> int:
    """Check that the variants agree; returns the number of directed pairs."""
    expected = calls["native"]()
    plain = calls["neighbors"]()
    assert np.array_equal(plain.pairs, expected), f"{work.plan.name}: neighbors differs from _native"
    with_distances = calls["distances"]()
    assert np.array_equal(with_distances.pairs, expected), f"{work.plan.name}: distances=True changes the pairs"
    query = calls["query"]()
    # Against itself as reference every row also pairs with itself.
    diagonal = np.repeat(np.arange(work.n, dtype=np.int64), 2).reshape(-1, 2)
    merged = np.concatenate([expected, diagonal])
    merged = merged[np.lexsort((merged[:, 1], merged[:, 0]))]
    assert np.array_equal(query.pairs, merged), f"{work.plan.name}: query against itself differs"
    found = calls["components"]()
    assert found.n_components == calls["neighbors+csgraph"](), f"{work.plan.name}: components differ from scipy"
    return int(expected.shape[0])


def conversion_variants(work: Workload) -> tuple[Record, dict[str, Callable[[], Any]]]:
    data, metric = api_input(work)
    cutoff = work.cutoff
    result = genograph.neighbors(data, cutoff, metric=metric)
    with_distances = genograph.neighbors(data, cutoff, metric=metric, distances=True)
    calls: dict[str, Callable[[], Any]] = {
        "search": lambda: genograph.neighbors(data, cutoff, metric=metric),
        "search distances": lambda: genograph.neighbors(data, cutoff, metric=metric, distances=True),
        "to_csr": result.to_csr,
        "to_igraph": result.to_igraph,
        "to_igraph distances": with_distances.to_igraph,
    }
    if len(result) // 2 <= NETWORKX_MAX_EDGES:
        calls["to_networkx"] = result.to_networkx
    return {"pairs": len(result)}, calls


# ---------------------------------------------------------------------------
# Ways to build the graph: python-igraph's and networkx's own constructors
# ---------------------------------------------------------------------------


def upper_pairs_by_mask(pairs: np.ndarray) -> np.ndarray:
    return pairs[pairs[:, 0] < pairs[:, 1]]


def upper_pairs_by_rows(pairs: np.ndarray) -> np.ndarray:
    rows = np.ascontiguousarray(pairs).view(np.dtype((np.void, 16))).reshape(-1)
    return rows[pairs[:, 0] < pairs[:, 1]].view(np.int64).reshape(-1, 2)


def collector_paused(build_graph: Callable[[], Any]) -> Callable[[], Any]:
    def paused() -> Any:
        gc.disable()
        try:
            return build_graph()
        finally:
            gc.enable()
    return paused


def igraph_from_text(igraph: Any, n: int, upper: np.ndarray) -> Any:
    """igraph's C edge-list reader on a text file that pyarrow writes."""
    import pyarrow
    import pyarrow.csv as arrow_csv

    handle, path = tempfile.mkstemp(suffix=".txt")
    os.close(handle)
    try:
        table = pyarrow.table({"source": upper[:, 0], "target": upper[:, 1]})
        arrow_csv.write_csv(table, path, arrow_csv.WriteOptions(include_header=False, delimiter=" "))
        graph = igraph.Graph.Read_Edgelist(path, directed=False)
    finally:
        os.unlink(path)
    graph.add_vertices(n - graph.vcount())
    return graph


def construction_variants(work: Workload) -> tuple[Record, dict[str, Callable[[], Any]]]:
    import igraph
    import networkx
    import scipy.sparse

    data, metric = api_input(work)
    cutoff = work.cutoff
    result = genograph.neighbors(data, cutoff, metric=metric, distances=True)
    pairs, n = result.pairs, result.n
    upper = np.ascontiguousarray(upper_pairs_by_mask(pairs))
    upper_list = upper.tolist()
    distances = result.distances[pairs[:, 0] < pairs[:, 1]]
    edges = len(upper)

    def igraph_add_edges() -> Any:
        graph = igraph.Graph(n=n)
        graph.add_edges(upper)
        return graph

    def igraph_graph() -> Any:
        return igraph.Graph(n=n, edges=upper)

    def distance_list() -> None:
        graph.es["distance"] = distances.tolist()

    def distance_array() -> None:
        graph.es["distance"] = distances

    def igraph_tuples(columns: Callable[[], tuple[Any, Any]]) -> Callable[[], Any]:
        return lambda: igraph.Graph(n=n, edges=zip(*columns()))

    def networkx_graph(edges: Callable[[], Any]) -> Callable[[], Any]:
        def made() -> Any:
            graph = networkx.Graph()
            graph.add_nodes_from(range(n))
            graph.add_edges_from(edges())
            return graph
        return made

    flat_lists = lambda: (upper[:, 0].tolist(), upper[:, 1].tolist())  # noqa: E731
    memoryviews = lambda: (memoryview(upper[:, 0]), memoryview(upper[:, 1]))  # noqa: E731
    graph = igraph_graph()
    calls: dict[str, Callable[[], Any]] = {
        "search": lambda: genograph.neighbors(data, cutoff, metric=metric),
        "upper pairs: boolean row mask": lambda: upper_pairs_by_mask(pairs),
        "upper pairs: mask over 16-byte rows": lambda: upper_pairs_by_rows(pairs),
        "igraph Graph(n, edges=pairs.tolist())": lambda: igraph.Graph(n=n, edges=upper.tolist()),
        "igraph Graph(n, edges=list), the list made before": lambda: igraph.Graph(n=n, edges=upper_list),
        "igraph Graph(n, edges=array)": igraph_graph,
        "igraph Graph(n).add_edges(array)": igraph_add_edges,
        "igraph Graph(n, edges=array), collector paused": collector_paused(igraph_graph),
        "igraph Graph(n, edges=zip(first.tolist(), second.tolist()))": igraph_tuples(flat_lists),
        "igraph Graph(n, edges=zip(memoryview(first), memoryview(second)))": igraph_tuples(memoryviews),
        "igraph Read_Edgelist of a text file": lambda: igraph_from_text(igraph, n, upper),
        "igraph es['distance'] = list": distance_list,
        "igraph es['distance'] = array": distance_array,
        "Neighbors.to_igraph()": result.to_igraph,
    }
    if edges <= ADJACENCY_MAX_EDGES:
        # python-igraph takes the older scipy.sparse matrix classes only.
        matrix = scipy.sparse.csr_matrix((np.ones(edges, np.uint8), (upper[:, 0], upper[:, 1])), shape=(n, n))
        calls["igraph Graph.Adjacency(sparse upper, mode='upper')"] = lambda: igraph.Graph.Adjacency(
            matrix, mode="upper")
    if work.plan.generator == "hypercube":
        # igraph's own C generator of the same graph: the cost of igraph's
        # indexing alone, with no Python conversion.
        calls["igraph Graph.Hypercube(L) (C only, same graph)"] = lambda: igraph.Graph.Hypercube(work.length)
    if edges <= NETWORKX_MAX_EDGES:
        symmetric = result.to_csr()
        calls["networkx add_edges_from(pairs.tolist())"] = networkx_graph(lambda: upper.tolist())
        calls["networkx add_edges_from(zip(first.tolist(), second.tolist()))"] = networkx_graph(
            lambda: zip(*flat_lists()))
        calls["networkx add_edges_from(zip(memoryview(first), memoryview(second)))"] = networkx_graph(
            lambda: zip(*memoryviews()))
        calls["networkx from_scipy_sparse_array(csr)"] = lambda: networkx.from_scipy_sparse_array(symmetric)
        calls["Neighbors.to_networkx()"] = result.to_networkx

    check = igraph.Graph(n=n, edges=upper_list)
    for label in ("igraph Graph(n, edges=array), collector paused", "igraph Read_Edgelist of a text file",
                  "igraph Graph(n, edges=zip(memoryview(first), memoryview(second)))", "Neighbors.to_igraph()"):
        got = calls[label]()
        assert got.vcount() == n and got.get_edgelist() == check.get_edgelist(), f"{label} builds another graph"
    return {"pairs": len(pairs), "graph_edges": edges}, calls


# ---------------------------------------------------------------------------
# Timing
# ---------------------------------------------------------------------------


def warm_up() -> None:
    """Import what the conversions use and start the worker pool, so no timed call pays for it."""
    small = genograph.neighbors(["AAA", "AAT", "ATT"], 1, distances=True)
    for conversion in (small.to_csr, small.to_igraph, small.to_networkx, lambda: connected_components_of(small)):
        conversion()


def interleaved(calls: dict[str, Callable[[], Any]], repeats: int, min_seconds: float = 0.0,
                max_rounds: int = 101) -> Record:
    """Run every call once per round; times in seconds, load and steal around them.

    At least ``repeats`` rounds, and more (up to ``max_rounds``) until the
    rounds take ``min_seconds``: a median of many short calls is steadier on
    a busy machine than one of a few.
    """
    times: dict[str, list[float]] = {label: [] for label in calls}
    load_before, ticks = load(), cpu_ticks()
    rounds, done = repeats, 0
    while done < rounds:
        for label, call in calls.items():
            gc.collect()
            start = time.perf_counter()
            outcome = call()
            times[label].append(time.perf_counter() - start)
            del outcome
        done += 1
        if done == 1:
            timed = sum(values[0] for values in times.values())
            rounds = max(repeats, min(max_rounds, math.ceil(min_seconds / max(timed, 1e-9))))
    return {
        "rounds": rounds,
        "times": times,
        "median_s": {label: statistics.median(values) for label, values in times.items()},
        "load_before": load_before,
        "load_after": load(),
        "steal": steal_share(ticks, cpu_ticks()),
    }


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def run_calls(names: list[str], scale: float, repeats: int, min_seconds: float) -> Record:
    out: Record = {}
    for name in names:
        work = build(name, scale)
        native_name, calls = call_variants(work)
        pairs = check_calls(work, calls)
        log(f"calls {name}: {pairs:,} pairs, {native_name}, {load()}")
        out[name] = {"n": work.n, "pairs": pairs, "native": native_name,
                     **interleaved(calls, repeats, min_seconds)}
    return out


def run_timed(names: list[str], scale: float, repeats: int, min_seconds: float, what: str,
              make: Callable[[Workload], tuple[Record, dict[str, Callable[[], Any]]]]) -> Record:
    out: Record = {}
    for name in names:
        work = build(name, scale)
        sizes, calls = make(work)
        log(f"{what} {name}: {sizes}, {load()}")
        out[name] = {"n": work.n, **sizes, **interleaved(calls, repeats, min_seconds)}
    return out


# ---------------------------------------------------------------------------
# Memory: one call per child process
# ---------------------------------------------------------------------------

MEMORY_VARIANTS = ["native", "neighbors", "distances", "query", "components", "neighbors+csgraph",
                   "to_csr", "to_igraph", "to_networkx"]


def returned_bytes(outcome: Any) -> int:
    """The bytes of the NumPy arrays a call returns (0 for a graph object)."""
    if isinstance(outcome, np.ndarray):
        return int(outcome.nbytes)
    if isinstance(outcome, genograph.Neighbors):
        return int(outcome.pairs.nbytes + (0 if outcome.distances is None else outcome.distances.nbytes))
    if isinstance(outcome, genograph.Components):
        return int(outcome.labels.nbytes + outcome.sizes.nbytes)
    if hasattr(outcome, "indptr"):
        return int(outcome.data.nbytes + outcome.indices.nbytes + outcome.indptr.nbytes)
    return 0


def release_free_memory() -> None:
    """Hand the heap's free pages back to the system (glibc), so that a call cannot reuse pages that
    building the workload left behind and hide part of its peak."""
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def child_memory(name: str, variant: str, scale: float) -> Record:
    """In this fresh process: the peak resident memory of one call above the level just before it."""
    work = build(name, scale)
    small = work.head(64)
    if variant.startswith("to_"):
        data, metric = api_input(work)
        result = genograph.neighbors(data, work.cutoff, metric=metric)
        small_data, _ = api_input(small)
        getattr(genograph.neighbors(small_data, work.cutoff, metric=metric), variant)()
        call: Callable[[], Any] = getattr(result, variant)
    else:
        call_variants(small)[1][variant]()  # starts the pool and imports what the call needs
        call = call_variants(work)[1][variant]
    gc.collect()
    release_free_memory()
    resettable = _reset_peak_rss()
    before = _status_mib("VmRSS")
    outcome = call()
    peak = _status_mib("VmHWM") - before if resettable else None
    return {"before_mib": before, "peak_mib": peak, "returned_bytes": returned_bytes(outcome)}


def run_memory(names: list[str], scale: float) -> Record:
    out: Record = {}
    for name in names:
        out[name] = {"load": load()}
        for variant in MEMORY_VARIANTS:
            command = [sys.executable, __file__, "--child", name, variant, "--scale", str(scale)]
            done = subprocess.run(command, capture_output=True, text=True, check=False)
            if done.returncode != 0:
                raise RuntimeError(f"memory child {name} {variant} failed:\n{done.stderr}")
            out[name][variant] = json.loads(done.stdout.strip().splitlines()[-1])
        log(f"memory {name}: {load()}")
    return out


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------


def seconds(value: float) -> str:
    return f"{value:.3g}"


def ratio(value: float) -> str:
    return f"{value:.2f}x"


def steal_text(section: Record) -> str:
    steal = section.get("steal")
    return "n/a" if steal is None else f"{steal:.0%}"


def conditions(sections: Record) -> list[str]:
    lines = []
    for name, section in sections.items():
        before, after = (section[key].removeprefix("load ") for key in ("load_before", "load_after"))
        lines.append(f"{name} ({section['rounds']} rounds) {before} -> {after}, steal {steal_text(section)}")
    return lines


def summary_table(calls: Record, conversions: Record) -> list[str]:
    """The short table for the README: the layer's ratios, one row per workload."""
    lines = ["| workload | pairs | layer alone / `_native` | `neighbors` / `_native` | `distances=True` / off "
             "| query against itself / all pairs | `components` / (`neighbors` + csgraph) "
             "| `to_csr` / search | `to_igraph` / search | `to_networkx` / search |",
             "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for name in list(calls) + [name for name in conversions if name not in calls]:
        section = calls.get(name) or conversions[name]
        cells = [name, f"{section['pairs']:,}"]
        if name in calls:
            m = calls[name]["median_s"]
            cells += [f"{m['layer alone'] / m['native']:.1%}", ratio(m["neighbors"] / m["native"]),
                      ratio(m["distances"] / m["neighbors"]), ratio(m["query"] / m["neighbors"]),
                      ratio(m["components"] / m["neighbors+csgraph"])]
        else:
            cells += [""] * 5
        if name in conversions:
            c = conversions[name]["median_s"]
            cells += [ratio(c["to_csr"] / c["search"]), ratio(c["to_igraph"] / c["search"]),
                      ratio(c["to_networkx"] / c["search"]) if "to_networkx" in c else "not timed"]
        else:
            cells += [""] * 3
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def calls_table(calls: Record) -> list[str]:
    lines = ["| workload | N | pairs | native call | `_native` s | `neighbors` s | ratio | layer alone ms | / `_native` "
             "| `distances=True` s | ratio | query s | ratio | `components` s | `neighbors` + csgraph s | ratio |",
             "| --- | ---: | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: "
             "| ---: |"]
    for name, section in calls.items():
        m = section["median_s"]
        lines.append("| " + " | ".join([
            name, f"{section['n']:,}", f"{section['pairs']:,}", f"`{section['native']}`", seconds(m["native"]),
            seconds(m["neighbors"]), ratio(m["neighbors"] / m["native"]), f"{m['layer alone'] * 1e3:.3g}",
            f"{m['layer alone'] / m['native']:.1%}", seconds(m["distances"]),
            ratio(m["distances"] / m["neighbors"]), seconds(m["query"]), ratio(m["query"] / m["neighbors"]),
            seconds(m["components"]), seconds(m["neighbors+csgraph"]),
            ratio(m["components"] / m["neighbors+csgraph"]),
        ]) + " |")
    return lines


def conversions_table(conversions: Record) -> list[str]:
    lines = ["| workload | pairs | search s | `to_csr` s | / search | `to_igraph` s | / search "
             "| search with distances s | `to_igraph` with distances s | / search | `to_networkx` s | / search |",
             "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for name, section in conversions.items():
        m = section["median_s"]
        search, search_distances = m["search"], m["search distances"]
        networkx = ["not timed", ""]
        if "to_networkx" in m:
            networkx = [seconds(m["to_networkx"]), ratio(m["to_networkx"] / search)]
        lines.append("| " + " | ".join([
            name, f"{section['pairs']:,}", seconds(search), seconds(m["to_csr"]), ratio(m["to_csr"] / search),
            seconds(m["to_igraph"]), ratio(m["to_igraph"] / search), seconds(search_distances),
            seconds(m["to_igraph distances"]), ratio(m["to_igraph distances"] / search_distances), *networkx,
        ]) + " |")
    return lines


def constructions_table(constructions: Record) -> list[str]:
    names = list(constructions)
    header = ["construction"]
    for name in names:
        section = constructions[name]
        header += [f"{name} s ({section['graph_edges']:,} edges)", "/ search"]
    lines = ["| " + " | ".join(header) + " |", "| --- |" + " ---: |" * (2 * len(names))]
    labels: list[str] = []
    for section in constructions.values():
        labels += [label for label in section["median_s"] if label not in labels]
    for label in labels:
        cells = [label]
        for name in names:
            m = constructions[name]["median_s"]
            cells += [seconds(m[label]), ratio(m[label] / m["search"])] if label in m else ["", ""]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def memory_table(memory: Record) -> list[str]:
    header = "| workload | pairs array MiB | " + " | ".join(f"`{v}`" for v in MEMORY_VARIANTS) + " |"
    lines = [header, "| --- | ---: |" + " ---: |" * len(MEMORY_VARIANTS)]
    for name, section in memory.items():
        pairs_bytes = section["native"]["returned_bytes"]
        cells = [name, f"{pairs_bytes / 2**20:.1f}"]
        for variant in MEMORY_VARIANTS:
            record = section[variant]
            peak = record["peak_mib"]
            if peak is None:
                cells.append("n/a")
                continue
            returned = record["returned_bytes"]
            # Graphs and the component count return no arrays: compare with the pairs array.
            base, mark = (returned, "") if returned else (pairs_bytes, "†")
            cells.append(f"{peak:.1f} ({peak * 2**20 / base:.2f}x{mark})")
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def write_report(report: Record, output: Path) -> None:
    output.with_suffix(".json").write_text(json.dumps(report, indent=1) + "\n")
    sections = report["sections"]
    lines = ["# The Python layer", "",
             f"CPU: {report['cpu']}, {report['threads']} threads; Python {report['python']}, NumPy "
             f"{report['versions']['numpy']}, python-igraph {report['versions']['python-igraph']}, networkx "
             f"{report['versions']['networkx']}, scipy {report['versions']['scipy']}.", ""]
    if "calls" in sections and "conversions" in sections:
        lines += ["## Summary", "", *summary_table(sections["calls"]["workloads"],
                                                  sections["conversions"]["workloads"]), ""]
    text = {
        "calls": (
            "## Calls",
            "Each row's variants were timed interleaved, one call of each a round, median of the rounds. "
            "`neighbors` / `_native`: "
            "`genograph.neighbors(data, cutoff)` over the `genograph._native` call it makes, on the same "
            "arguments (the input as users pass it: a uint8 matrix for P1-P3, a list of str for S1 and C1). "
            "Layer alone: the same `neighbors` call with the kernel swapped for one that returns no pairs, "
            "the Python layer's own time, and its share of the `_native` call's time (steadier than the "
            "ratio of two noisy searches). "
            "`distances=True` over the same call without. Query: `neighbors(data, cutoff, reference=data)` "
            "over `neighbors(data, cutoff)`, which give the same ordered pairs (each pair both ways) "
            "plus, against a reference, each row's pair with itself (N more); the all-pairs search "
            "compares each unordered pair once and writes it both ways, the query compares every row of "
            "one side with every row of the other, so the ratio is what the symmetry saves. "
            "`components(data, cutoff)` over `neighbors` + `to_csr()` + "
            "`scipy.sparse.csgraph.connected_components` (the same partition).",
            calls_table),
        "conversions": (
            "## Conversions",
            "Each conversion of one result, timed interleaved with the search that made it; a ratio is the "
            "conversion's time over the search's. `to_igraph` with distances sets the `distance` edge "
            f"attribute and is compared with the search with distances. networkx is not timed past "
            f"{NETWORKX_MAX_EDGES:,} graph edges.",
            conversions_table),
        "constructions": (
            "## Ways to build the graphs",
            "The same undirected graph (each pair once, i < j) built by python-igraph's and networkx's own "
            "constructors from the sorted pairs, interleaved with the search; 'collector paused' runs the "
            "construction with Python's cyclic garbage collector off, since python-igraph turns the pairs "
            "into millions of small lists first. `Neighbors.to_igraph()` / `to_networkx()` include "
            "selecting the upper pairs.",
            constructions_table),
        "memory": (
            "## Peak memory",
            "Each call alone in a fresh child process (after a warm-up call on 64 rows, and with the heap's "
            "free pages handed back by `malloc_trim`): its peak resident memory above the level just before "
            "it, in MiB (`/proc/self/clear_refs` resets the peak), and "
            "in brackets over the bytes of the arrays it returns (pairs and distances; labels and sizes for "
            "`components`; data, indices and indptr for `to_csr`). † marks calls that return no arrays "
            "(`neighbors` + csgraph returns the component count, the graphs are Python objects): their "
            "peak is compared with the pairs array. `components` returns one label a row, so its ratio is "
            "large while its peak stays below the pairs array. For conversions the result already exists "
            "before the call.",
            memory_table),
    }
    for key in SECTIONS:
        if key not in sections:
            continue
        title, note, table = text[key]
        section = sections[key]
        lines += [title, "", note, "", *table(section["workloads"]), "",
                  f"Produced by `{section['command']}` ({section['started']}).", ""]
        if key == "memory":
            loads = [f"{name} {record['load'].removeprefix('load ')}" for name, record in section["workloads"].items()]
            lines += ["Load averages (1, 5, 15 min) before each workload: " + "; ".join(loads) + ".", ""]
        else:
            lines += ["Rounds timed, load averages (1, 5, 15 min) before -> after, and the host's steal share, "
                      "per workload: " + "; ".join(conditions(section["workloads"])) + ".", ""]
    output.with_suffix(".md").write_text("\n".join(lines))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--min-seconds", type=float, default=15.0,
                        help="repeat a workload's rounds past --repeats until they take this long (at most 101)")
    parser.add_argument("--sections", default=",".join(SECTIONS),
                        help="comma-separated sections to run; the others are kept from the last report")
    parser.add_argument("--output", type=Path, default=BENCH_DIR / "api",
                        help="writes OUTPUT.md and OUTPUT.json (default bench/api)")
    parser.add_argument("--child", nargs=2, metavar=("WORKLOAD", "VARIANT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child_memory(args.child[0], args.child[1], args.scale)))
        return
    chosen = [s for s in args.sections.split(",") if s]
    unknown = set(chosen) - set(SECTIONS)
    if unknown:
        parser.error(f"unknown sections {sorted(unknown)}; choose from {SECTIONS}")
    json_path = args.output.with_suffix(".json")
    report: Record = json.loads(json_path.read_text()) if json_path.exists() else {"sections": {}}
    report.update({"cpu": _cpu_model(), "threads": len(os.sched_getaffinity(0)), "python": sys.version.split()[0],
                   "versions": _versions(("genograph", "numpy", "scipy", "python-igraph", "networkx"))})
    command = "python bench/api.py " + " ".join(sys.argv[1:])
    runners: dict[str, Callable[[], Record]] = {
        "calls": lambda: run_calls(CALL_WORKLOADS, args.scale, args.repeats, args.min_seconds),
        "conversions": lambda: run_timed(CONVERSION_WORKLOADS, args.scale, args.repeats, args.min_seconds,
                                         "conversions", conversion_variants),
        "constructions": lambda: run_timed(CONSTRUCTION_WORKLOADS, args.scale, args.repeats, args.min_seconds,
                                           "constructions", construction_variants),
        "memory": lambda: run_memory(CALL_WORKLOADS, args.scale),
    }
    warm_up()
    for key in SECTIONS:
        if key not in chosen:
            continue
        started = time.strftime("%Y-%m-%d %H:%M")
        report["sections"][key] = {"command": command.strip(), "started": started, "scale": args.scale,
                                   "repeats": args.repeats, "workloads": runners[key]()}
        write_report(report, args.output)
    log(f"wrote {args.output.with_suffix('.md')} and {json_path}")


if __name__ == "__main__":
    main()
