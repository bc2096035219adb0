"""The ``genograph`` command: edges, components and a summary of a genotype graph from a file.

Data go to standard output (or ``-o``), messages and progress to standard
error. Exit status: 0 on success, 1 for an input error (a missing file, bad
letters, unequal lengths), 2 for a usage error, 130 when interrupted.
"""

from __future__ import annotations

import argparse
import io
import os
import signal
import sys
from importlib import resources
from typing import Any, NoReturn

import numpy as np

import genograph
from genograph._extras import require
from genograph.readers import Sequences, read_sequences
from genograph.result import write_text

PROGRAM = "genograph"
FORMATS = ("tsv", "csv", "parquet", "npy")


class UsageError(Exception):
    """A command line that cannot be run as given (exit status 2)."""


class _Parser(argparse.ArgumentParser):
    """argparse, with errors as one line and exit status 2."""

    def error(self, message: str) -> NoReturn:
        sys.stderr.write(f"{self.prog}: error: {message} (see {self.prog} --help)\n")
        raise SystemExit(2)


def _whole_number(text: str, least: int, what: str) -> int:
    """`text` as an int of at least `least`, or an argparse error that says what `what` must be."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{what} must be a whole number >= {least}, got {text!r}") from None
    if value < least:
        raise argparse.ArgumentTypeError(f"{what} must be >= {least}, got {value}")
    return value


def _cutoff(text: str) -> int:
    return _whole_number(text, 0, "the cutoff")


def _threads(text: str) -> int:
    return _whole_number(text, 1, "--threads")


def _add_search_options(parser: argparse.ArgumentParser, reference: bool) -> None:
    parser.add_argument(
        "input",
        metavar="INPUT",
        help="FASTA (plain or .gz), TSV/CSV/AIRR table, or plain text with one sequence a line",
    )
    parser.add_argument("--cutoff", "-k", type=_cutoff, required=True, metavar="K",
                        help="pair sequences at distance <= K")
    parser.add_argument("--metric", choices=("hamming", "codon"), default="hamming",
                        help="hamming: differing positions; codon: summed least base changes (proteins)")
    if reference:
        parser.add_argument("--reference", metavar="REF",
                            help="pair each INPUT sequence with the REF sequences instead of all pairs within INPUT")
    parser.add_argument("--unique", action="store_true",
                        help="search the distinct sequences only (their names are the sequences)")
    parser.add_argument("--lengths", choices=("error", "group"), default="error",
                        help="unequal lengths: stop with an error (default) or pair only equal lengths")
    parser.add_argument("--column", metavar="COL",
                        help="the sequence column of a table (default junction_aa); reads INPUT as a table")
    parser.add_argument("--name-column", metavar="COL",
                        help="the name column of a table (default sequence_id when present)")
    parser.add_argument("--group-column", metavar="COL",
                        help="a table column of labels (e.g. v_call): pair only sequences with equal labels")
    parser.add_argument("--skip-missing", action="store_true", help="leave out table rows without a sequence")
    parser.add_argument("--threads", type=_threads, metavar="N", help="at most N worker threads (default: all)")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar on standard error")


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the ``genograph`` command and its subcommands."""
    parser = _Parser(
        prog=PROGRAM,
        description=(
            "Exact edge lists of genotype graphs: every pair of sequences within a distance cutoff. "
            "Without a command, runs a small bundled example."
        ),
        epilog="Run 'genograph COMMAND --help' for the options of each command.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {genograph.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    edges = commands.add_parser(
        "edges", help="write every neighbour pair", description=(
            "Write every pair of sequences within the cutoff, as a table with the header 'source<TAB>target' "
            "(and '<TAB>distance'), named by the input's names (FASTA ids, the name column, or 0-based line "
            "numbers). Each pair is listed both ways unless --undirected."
        ),
    )
    _add_search_options(edges, reference=True)
    edges.add_argument("--distances", action="store_true", help="add each pair's distance")
    edges.add_argument("--undirected", action="store_true", help="list each pair once (source before target)")
    edges.add_argument("--format", choices=FORMATS,
                       help="output format (default: from the extension of -o, else tsv)")
    edges.add_argument("-o", "--output", metavar="OUT",
                       help="output file (default: standard output); with --format parquet, a directory (or a "
                            "path without the .parquet suffix) receives a Parquet dataset written tile by tile, "
                            "in bounded memory: part-*.parquet of row numbers, and names.parquet")

    parts = commands.add_parser(
        "components", help="write each sequence's connected component", description=(
            "Write 'name<TAB>component<TAB>size' for each sequence: its connected component in the neighbour "
            "graph (numbered from 0 by smallest member) and that component's size, computed without storing "
            "the edges."
        ),
    )
    _add_search_options(parts, reference=False)
    parts.add_argument("-o", "--output", metavar="OUT", help="output file (default: standard output)")

    summary = commands.add_parser(
        "summary", help="print the size, degrees and components of the graph", description=(
            "Print the number of sequences and of neighbour pairs, the degree distribution and the "
            "component sizes of the neighbour graph; with --plot, draw them (needs matplotlib)."
        ),
    )
    _add_search_options(summary, reference=False)
    summary.add_argument("--plot", metavar="FILE.png", help="also draw the degree and component-size distributions")
    return parser


# -- reading ---------------------------------------------------------------


def _read(path: str, args: argparse.Namespace) -> Sequences:
    if not os.path.exists(path):
        raise FileNotFoundError(f"no such file: {path}")
    return read_sequences(
        path, column=args.column, name_column=args.name_column,
        missing="drop" if args.skip_missing else "error", group_column=args.group_column,
    )


def _names(sequences: Sequences) -> np.ndarray:
    if sequences.names is not None:
        return sequences.names
    return np.arange(len(sequences), dtype=np.int64)


def _progress(args: argparse.Namespace) -> bool:
    return not args.no_progress and sys.stderr.isatty()


def _search_options(args: argparse.Namespace, sequences: Sequences) -> dict[str, Any]:
    return {
        "metric": args.metric,
        "unique": args.unique,
        "lengths": args.lengths,
        "groups": sequences.groups,
        "threads": args.threads,
        "progress": _progress(args),
    }


# -- commands --------------------------------------------------------------


def _output_format(args: argparse.Namespace) -> str:
    if args.format is not None:
        return args.format
    if args.output:
        suffix = os.path.splitext(args.output)[1].lower().lstrip(".")
        if suffix in FORMATS:
            return suffix
        if suffix in ("txt", "tab"):
            return "tsv"
    return "tsv"


def _dataset_output(args: argparse.Namespace, fmt: str) -> bool:
    """Whether the edges go to a Parquet dataset: parquet to a directory, or to a path without the .parquet suffix."""
    if fmt != "parquet" or not args.output:
        return False
    return os.path.isdir(args.output) or os.path.splitext(args.output)[1].lower() != ".parquet"


def _write_dataset(args: argparse.Namespace, sequences: Sequences, reference: Sequences | None) -> int:
    """The edges streamed tile by tile to a Parquet dataset in the directory args.output.

    Its part files hold the pairs as row numbers (source, target, and distance
    with --distances), in order; with names, names.parquet maps each row
    number to its name (and reference_names.parquet in query mode).
    """
    from genograph.stream import write_neighbors

    if args.unique:
        raise UsageError("--unique cannot be combined with a Parquet dataset (-o DIR); write a .parquet file instead")
    pyarrow = require("pyarrow", "io", "--format parquet")
    parquet = require("pyarrow.parquet", "io", "--format parquet")
    try:
        write_neighbors(
            sequences.sequences, args.cutoff, args.output, metric=args.metric,
            reference=None if reference is None else reference.sequences, distances=args.distances,
            directed=not args.undirected, lengths=args.lengths, groups=sequences.groups,
            reference_groups=None if reference is None else reference.groups, threads=args.threads,
            progress=_progress(args),
        )
    except FileExistsError as error:  # the directory is not empty: checked before any search
        raise UsageError(str(error)) from None
    for name, named in (("names", sequences), ("reference_names", reference)):
        if named is not None and named.names is not None:
            table = pyarrow.table({"row": np.arange(len(named.names), dtype=np.int64), "name": named.names})
            parquet.write_table(table, os.path.join(args.output, f"{name}.parquet"))
    return 0


def run_edges(args: argparse.Namespace) -> int:
    fmt = _output_format(args)
    sequences = _read(args.input, args)
    if _dataset_output(args, fmt):
        return _write_dataset(args, sequences, None if args.reference is None else _read(args.reference, args))
    options = _search_options(args, sequences)
    reference = None
    if args.reference is not None:
        if args.unique:
            raise UsageError("--unique cannot be combined with --reference")
        reference = _read(args.reference, args)
        if reference.groups is not None:
            options["reference_groups"] = reference.groups
    data: Any = sequences if sequences.names is not None else sequences.sequences
    result = genograph.neighbors(
        data, args.cutoff, reference=reference, distances=args.distances,
        directed=not args.undirected, **options,
    )
    if result.names is None:
        result.names = _names(sequences)
    if reference is not None and result.reference_names is None:
        result.reference_names = _names(reference)
    if fmt in ("tsv", "csv"):
        sep = "\t" if fmt == "tsv" else ","
        if args.output:
            with open(args.output, "w", encoding="utf-8", newline="") as handle:
                result._write_delimited(handle, sep)
        else:
            result._write_delimited(sys.stdout, sep)
            sys.stdout.flush()
    elif fmt == "npy":
        if args.output:
            np.save(args.output, result.pairs)
        else:
            np.save(sys.stdout.buffer, result.pairs)
            sys.stdout.buffer.flush()
    else:
        buffer: Any = args.output if args.output else io.BytesIO()
        require("pyarrow", "io", "--format parquet")
        result._write_parquet(buffer)
        if not args.output:
            sys.stdout.buffer.write(buffer.getvalue())
            sys.stdout.buffer.flush()
    return 0


def run_components(args: argparse.Namespace) -> int:
    sequences = _read(args.input, args)
    found = genograph.components(sequences.sequences, args.cutoff, **_search_options(args, sequences))
    columns = {"name": _names(sequences), "component": found.labels, "size": found.sizes[found.labels]}
    if args.output:
        with open(args.output, "w", encoding="utf-8", newline="") as handle:
            write_text(columns, handle, "\t")
    else:
        write_text(columns, sys.stdout, "\t")
        sys.stdout.flush()
    return 0


def _distribution(values: np.ndarray) -> list[tuple[int, int]]:
    kinds, counts = np.unique(values, return_counts=True)
    return list(zip(kinds.tolist(), counts.tolist()))


def _shortened(rows: list[tuple[int, int]], limit: int = 12) -> list[str]:
    """The first ``limit`` rows, then one row that sums the rest.

    The rows run in ascending or descending order of value; the last row says
    which side of the last value shown the rest lie on.
    """
    lines = [f"  {value}\t{count}" for value, count in rows[:limit]]
    if len(rows) > limit:
        rest = sum(count for _, count in rows[limit:])
        last, after = rows[limit - 1][0], rows[limit][0]
        lines.append(f"  {'>' if after > last else '<'} {last}\t{rest}")
    return lines


def run_summary(args: argparse.Namespace) -> int:
    sequences = _read(args.input, args)
    options = _search_options(args, sequences)
    degrees = genograph.count_neighbors(sequences.sequences, args.cutoff, **options)
    found = genograph.components(sequences.sequences, args.cutoff, **options)
    n = degrees.shape[0]
    directed = int(degrees.sum())
    lines = [
        f"input: {args.input}",
        f"metric: {args.metric}, cutoff: {args.cutoff}" + (", distinct sequences" if args.unique else ""),
        f"sequences (N): {n}",
        f"neighbour pairs (E): {directed // 2} ({directed} directed edges)",
    ]
    if n:
        lines.append(
            f"degree: mean {degrees.mean():.3g}, median {np.median(degrees):g}, max {int(degrees.max())}, "
            f"isolated {int((degrees == 0).sum())}"
        )
    lines.append("degree distribution (degree, sequences):")
    lines.extend(_shortened(_distribution(degrees)))
    sizes = found.sizes
    lines.append(f"components: {found.n_components}" + (f", largest {int(sizes.max())}" if n else ""))
    lines.append("component sizes (size, components):")
    lines.extend(_shortened(_distribution(sizes)[::-1]))
    print("\n".join(lines))
    if args.plot:
        _plot(args.plot, degrees, sizes, f"{os.path.basename(args.input)}, {args.metric} cutoff {args.cutoff}")
        print(f"plot: {args.plot}")
    return 0


def _plot(path: str, degrees: np.ndarray, sizes: np.ndarray, title: str) -> None:
    require("matplotlib", "plot", "summary --plot")
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot
    from matplotlib.ticker import MaxNLocator

    figure, (left, right) = pyplot.subplots(1, 2, figsize=(9, 3.6), constrained_layout=True)
    values, counts = np.unique(degrees, return_counts=True)
    left.bar(values, counts, width=0.9, color="#3b6ea5")
    left.set_xlabel("degree (neighbours within the cutoff)")
    left.set_ylabel("sequences")
    left.set_title("degree distribution")
    left.xaxis.set_major_locator(MaxNLocator(integer=True))
    left.yaxis.set_major_locator(MaxNLocator(integer=True))
    values, counts = np.unique(sizes, return_counts=True)
    right.scatter(values, counts, color="#a53b3b", s=18)
    right.set_xscale("log")
    right.set_yscale("log")
    right.set_xlabel("component size (sequences)")
    right.set_ylabel("components")
    right.set_title("component sizes")
    figure.suptitle(title)
    figure.savefig(path, dpi=120)
    pyplot.close(figure)


# -- the bundled example ---------------------------------------------------


def load_example() -> list[str]:
    """The bundled example genotypes, without comments and blank lines."""
    text = resources.files("genograph").joinpath("example.txt").read_text()
    return [line.strip() for line in text.splitlines() if line.strip() and not line.startswith("#")]


def run_example(cutoff: int = 1) -> int:
    """Print the edges of the bundled example, with what the columns mean."""
    genotypes = load_example()
    result = genograph.neighbors(genotypes, cutoff, distances=True)
    print(
        f"genograph {genograph.__version__}: genograph.neighbors(genotypes, cutoff={cutoff}, distances=True)\n"
        f"on the bundled example, {len(genotypes)} binary genotypes of length {len(genotypes[0])} "
        "(genograph/example.txt).\n"
        f"{len(result)} directed edges: each neighbour pair both ways, sorted. Columns: source and target are\n"
        "0-based indices of genotypes in the example, distance the number of positions where they differ\n"
        "(repeated genotypes are paired at distance 0).\n"
        "Run 'genograph --help' for the command line, e.g. 'genograph edges FILE --cutoff 2'.\n"
    )
    print("source\ttarget\tdistance\tsource genotype -> target genotype")
    for (i, j), d in zip(result.pairs.tolist(), result.distances.tolist()):
        print(f"{i}\t{j}\t{d}\t{genotypes[i]} -> {genotypes[j]}")
    return 0


# -- entry point -----------------------------------------------------------


def _fail(message: str, status: int) -> int:
    sys.stderr.write(f"{PROGRAM}: error: {message}\n")
    return status


def main(argv: list[str] | None = None) -> int:
    """Run the ``genograph`` command with `argv` (default: ``sys.argv[1:]``) and return its exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        if not argv or (len(argv) == 1 and argv[0].isdigit()):
            return run_example(int(argv[0]) if argv else 1)
        args = build_parser().parse_args(argv)
        if args.command is None:
            return run_example()
        run = {"edges": run_edges, "components": run_components, "summary": run_summary}[args.command]
        return run(args)
    except KeyboardInterrupt:
        sys.stderr.write(f"\n{PROGRAM}: interrupted\n")
        return 128 + signal.SIGINT
    except UsageError as error:
        return _fail(str(error), 2)
    except BrokenPipeError:
        # The reader of standard output went away (e.g. '| head'): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except (OSError, ValueError, TypeError, ImportError, UnicodeError) as error:
        message = error.strerror + f": {error.filename}" if isinstance(error, OSError) and error.filename else str(error)
        return _fail(message, 1)


if __name__ == "__main__":
    raise SystemExit(main())
