"""Real receptor CDR3s: the searches on a repertoire drawn from a public table, two or more builds interleaved.

Usage::

    python bench/receptor_rows.py --csv TABLE.csv [--column cdr3_b_aa] \\
        --python A/bin/python --python B/bin/python [--rows 1000000] [--calls 3] [--output receptor_rows]

A repertoire's CDR3s are not uniform rows: their ends are conserved
(CASS... and ...EQYF in TRB chains) and their middles cluster by clone,
so a block search that cuts the positions evenly meets groups holding most
of the rows. This draws ``--rows`` CDR3s from the column of a table of real
ones (tcrdist3's wheel ships 100,000 TRB CDR3s in
``tcrdist/data/covid19/m60_bkgd_test_input.csv``), each with a Poisson
number (mean 1) of letters redrawn, as clones of a larger repertoire;
keeps the distinct ones, and times on them:

- ``genograph.neighbors(cdr3s, k, lengths="group")`` at cutoffs 1 to 3;
- ``genograph.components(cdr3s, k, lengths="group")``, the same;
- query mode, ``genograph.neighbors(cdr3s[:QUERY_ROWS], k,
  reference=cdr3s[QUERY_ROWS:], lengths="group")``, the same;
- ``_native.hamming_neighbors_strings`` and ``_native.codon_neighbors`` on
  the rows of the commonest length, at cutoffs 1 to 3;
- ``genograph.write_neighbors(cdr3s, k, folder, lengths="group")``, the
  edges of "grouped" streamed to a Parquet dataset ("stream");
- "grouped-codon", "stream-codon" and "query-codon": "grouped", "stream"
  and "query" with ``metric="codon"``, at cutoffs 2 to 4.

Each case is a fresh process of each build, the fastest of ``--calls``
calls, the builds alternating from case to case. Writes ``OUTPUT.md`` and
``OUTPUT.json`` in bench/.
"""

from __future__ import annotations

import argparse
import collections
import json
import math
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))
from cloud_choice import RESULT_PREFIX, measure_builds  # noqa: E402

LETTERS = np.frombuffer(b"ACDEFGHIKLMNPQRSTVWY", np.uint8)
KINDS = ("grouped", "components", "query", "strings", "codon", "stream", "grouped-codon", "stream-codon",
         "query-codon")
CASES = [(kind, cutoff) for kind in KINDS for cutoff in ((2, 3, 4) if kind.endswith("-codon") else (1, 2, 3))]
#: The query rows of the query-mode cases: the first of the repertoire, against the rest.
QUERY_ROWS = 100_000


def repertoire(table: str, column: str, rows: int, seed: int = 1) -> list[str]:
    """`rows` CDR3s drawn from the table's column, each with Poisson(1) letters redrawn; the distinct ones."""
    import pandas as pd

    drawn_from = [s for s in pd.read_csv(table, usecols=[column])[column].dropna().astype(str) if s.isalpha()]
    rng = np.random.default_rng(seed)
    out = []
    for pick in rng.integers(0, len(drawn_from), rows):
        letters = np.frombuffer(drawn_from[pick].encode("ascii"), np.uint8).copy()
        for _ in range(rng.poisson(1.0)):
            letters[rng.integers(len(letters))] = LETTERS[rng.integers(len(LETTERS))]
        out.append(letters.tobytes().decode("ascii"))
    return list(dict.fromkeys(out))


def child(path: str, kind: str, cutoff: int, calls: int) -> None:
    """Runs in the measured process on the CDR3s in `path`, one a line: prints the fastest of `calls` calls, in
    seconds, and the edges."""
    import genograph
    from genograph import _native

    cdr3s = Path(path).read_text(encoding="ascii").split("\n")
    metric = "codon" if kind.endswith("-codon") else "hamming"
    kind = kind.removesuffix("-codon")
    if kind == "grouped":
        def run() -> int:
            return len(genograph.neighbors(cdr3s, cutoff, metric=metric, lengths="group"))
    elif kind == "components":
        def run() -> int:
            return int(genograph.components(cdr3s, cutoff, lengths="group").sizes.size)
    elif kind == "stream":
        import shutil

        folder = tempfile.mkdtemp()

        def run() -> int:
            shutil.rmtree(folder)
            return genograph.write_neighbors(cdr3s, cutoff, folder, metric=metric, lengths="group").edges
    elif kind == "query":
        queries, reference = cdr3s[:QUERY_ROWS], cdr3s[QUERY_ROWS:]

        def run() -> int:
            return len(genograph.neighbors(queries, cutoff, metric=metric, reference=reference, lengths="group"))
    else:
        commonest = collections.Counter(map(len, cdr3s)).most_common(1)[0][0]
        same_length = [s for s in cdr3s if len(s) == commonest]
        function = _native.codon_neighbors if kind == "codon" else _native.hamming_neighbors_strings

        def run() -> int:
            return len(function(same_length, cutoff))
    edges = run()
    best = math.inf
    for _ in range(calls):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    print(RESULT_PREFIX + json.dumps({"seconds": best, "edges": edges}))


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        path, kind, cutoff, calls = sys.argv[2:6]
        child(path, kind, int(cutoff), int(calls))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--csv", required=True, help="a table with a column of CDR3 amino-acid sequences")
    parser.add_argument("--column", default="cdr3_b_aa")
    parser.add_argument("--rows", type=int, default=1_000_000, help="CDR3s drawn, before repeats are dropped")
    parser.add_argument("--python", action="append", required=True, help="an interpreter with genograph installed")
    parser.add_argument("--label", action="append", help="a name for each --python, in order")
    parser.add_argument("--threads", default="all", help="GENOGRAPH_NUM_THREADS setting, or all")
    parser.add_argument("--calls", type=int, default=3)
    parser.add_argument("--output", default="receptor_rows", help="base name of the .md and .json files in bench/")
    parser.add_argument("--kinds", help="comma-separated kinds of search to run (default: all)")
    args = parser.parse_args()
    cases = [case for case in CASES if args.kinds is None or case[0] in args.kinds.split(",")]
    labels = args.label or [f"build {k}" for k in range(len(args.python))]
    cdr3s = repertoire(args.csv, args.column, args.rows)
    # The children read the repertoire drawn once, rather than each drawing it again.
    drawn = tempfile.NamedTemporaryFile("w", encoding="ascii", prefix="genograph-cdr3s-", suffix=".txt", delete=False)
    with drawn:
        drawn.write("\n".join(cdr3s))
    lengths = collections.Counter(map(len, cdr3s))
    commonest, same_length = lengths.most_common(1)[0]
    load_before = os.getloadavg()
    results = []
    for number, (kind, cutoff) in enumerate(cases):
        times, edges = measure_builds(args.python, labels, (drawn.name, kind, cutoff), number, args.calls,
                                      args.threads, script=Path(__file__))
        results.append({"kind": kind, "cutoff": cutoff, "edges": edges, "seconds": times})
        print(kind, cutoff, {label: f"{t:.4f} s" for label, t in times.items()}, flush=True)
    load_after = os.getloadavg()
    os.unlink(drawn.name)

    first = labels[0]
    rows_of = {"grouped": f"{len(cdr3s):,} ({len(lengths)} lengths)", "strings": f"{same_length:,} (L={commonest})"}
    rows_of["codon"] = rows_of["strings"]
    rows_of["components"] = rows_of["stream"] = rows_of["grouped"]
    rows_of["grouped-codon"] = rows_of["stream-codon"] = rows_of["grouped"]
    rows_of["query"] = rows_of["query-codon"] = f"{QUERY_ROWS:,} against {len(cdr3s) - QUERY_ROWS:,}"
    header = ["search", "rows", "cutoff", "edges"] + [f"{label} s" for label in labels]
    header += [f"{label}/{first}" for label in labels[1:]]
    lines = [
        f"# {__doc__.splitlines()[0]}",
        "",
        f"Command: `python bench/receptor_rows.py {' '.join(sys.argv[1:])}`; {len(cdr3s):,} distinct CDR3s "
        f"of {args.rows:,} drawn; threads {args.threads}; fastest of {args.calls} calls; load "
        f"{load_before[0]:.1f} before, {load_after[0]:.1f} after. \"grouped\" is "
        "`genograph.neighbors(cdr3s, k, lengths=\"group\")`, \"components\" `genograph.components` the same "
        "way (its \"edges\" column the number of components), \"query\" the first CDR3s against the others "
        "(`reference=`); \"strings\" and \"codon\" the `_native` functions on the rows of the commonest length.",
        "",
        "| " + " | ".join(header) + " |",
        "|" + "---|" * len(header),
    ]
    for result in results:
        row = [result["kind"], rows_of[result["kind"]], str(result["cutoff"]), f"{result['edges']:,}"]
        row += [f"{result['seconds'][label]:.4f}" for label in labels]
        row += [f"{result['seconds'][label] / result['seconds'][first]:.2f}" for label in labels[1:]]
        lines.append("| " + " | ".join(row) + " |")
    (BENCH_DIR / f"{args.output}.md").write_text("\n".join(lines) + "\n")
    (BENCH_DIR / f"{args.output}.json").write_text(json.dumps(
        {"command": sys.argv[1:], "rows": len(cdr3s), "load": [load_before, load_after], "results": results},
        indent=1) + "\n")
    print(f"wrote {args.output}.md and .json")


if __name__ == "__main__":
    main()
