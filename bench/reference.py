"""genograph's searches against the straightforward implementation, same threads.

Builds ``bench/native/scalar_reference.cpp`` (a small C++ program linked with
genograph's search sources) and times, on the same workloads as ``run.py``:

* ``fast``: the searches as the module runs them (widest vector path);
* ``portable``: the same searches with the portable inner loops;
* ``reference``: the per-pair byte loop with an early exit past the cutoff
  (bit-flip: byte-string keys in a hash map), both orientations gathered and
  then one comparison sort of the whole list.

All three use the same worker pool and thread count. Each mode runs in a
process of its own, its repeats one after the other in that process (as in
``run.py``), and the median is reported. Usage::

    python bench/reference.py [--workloads P1,B2] [--threads all,1] [--repeats 3] [--fast-repeats 31]

Writes ``bench/reference.md``.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

from host import cpu_ticks, steal_share  # noqa: E402
from workloads import build  # noqa: E402

def search_sources() -> list[Path]:
    """The sources of the Python-free libraries, as CMakeLists.txt lists them."""
    text = (ROOT / "CMakeLists.txt").read_text()
    blocks = re.findall(r"^add_library\(genograph_(?:core|search) STATIC(.*?)\)", text, re.S | re.M)
    return [ROOT / name for block in blocks for name in block.split()]


# (label, workload, scale, kernel)
CASES = [
    ("P1", "P1", 1.0, "hamming"),
    ("P2", "P2", 1.0, "hamming"),
    ("P3", "P3", 1.0, "hamming"),
    ("S1", "S1", 1.0, "hamming"),
    ("C1", "C1", 1.0, "codon"),
    ("B2 bit-flip", "B2", 1.0, "bitflip"),
    ("B1-c2 bit-flip", "B1-c2", 1.0, "bitflip"),
    ("P1 at N=200", "P1", 0.01, "hamming"),
]
MODES = ("fast", "portable", "reference")


def compile_program(workdir: Path) -> Path:
    """Compile the timing program with one compiler per source, then link it."""
    compiler = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        raise SystemExit("needs a C++ compiler (g++)")
    flags = ["-std=c++20", "-O2", "-pthread", f"-I{ROOT / 'src'}"]
    sources = [HERE / "native" / "scalar_reference.cpp", *search_sources()]
    procs = [
        subprocess.Popen([compiler, *flags, "-c", str(s), "-o", str(workdir / f"{s.stem}.o")]) for s in sources
    ]
    if any(p.wait() != 0 for p in procs):
        raise SystemExit("compilation failed")
    program = workdir / "scalar_reference"
    subprocess.run([compiler, "-pthread", *(str(workdir / f"{s.stem}.o") for s in sources), "-o", str(program)],
                   check=True)
    return program


def write_case(path: Path, workload: str, scale: float, kernel: str) -> tuple[int, int, int]:
    """Write the workload's matrix in the program's input format; returns (N, L, cutoff)."""
    work = build(workload, scale)
    if kernel == "codon":
        matrix = b"".join(s.encode() for s in work.strings)
    else:
        matrix = work.matrix.tobytes()
    with open(path, "wb") as fh:
        fh.write(f"{work.n} {work.length} {work.cutoff}\n".encode())
        fh.write(matrix)
    return work.n, work.length, work.cutoff


def time_mode(program: Path, kernel: str, path: Path, mode: str, threads: str,
              repeats: int) -> tuple[float, int, float | None]:
    """Median seconds over `repeats` runs in one process (one run when it takes over 10 s), the edge count, and
    the share of processor time the host took meanwhile."""
    env = dict(os.environ)
    env.pop("GENOGRAPH_NUM_THREADS", None)
    if threads != "all":
        env["GENOGRAPH_NUM_THREADS"] = threads
    before = cpu_ticks()
    out = subprocess.run([str(program), kernel, str(path), mode, str(repeats)], env=env, capture_output=True,
                         text=True, check=True).stdout.split()
    return float(out[1]), int(out[2]), steal_share(before, cpu_ticks())


def _share(value: float | None) -> str:
    return "-" if value is None else f"{100 * value:.0f}%"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workloads", default="", help="comma-separated labels of CASES (default: all)")
    parser.add_argument("--threads", default="all,1", help="thread settings, e.g. all,1")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--fast-repeats", type=int, default=0,
                        help="runs of the fast and portable modes (default: --repeats); they take milliseconds, and "
                             "more runs make their median steadier where the host's load varies")
    args = parser.parse_args()
    wanted = {w for w in args.workloads.split(",") if w}
    fast_repeats = args.fast_repeats or args.repeats
    threads = args.threads.split(",")
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        program = compile_program(workdir)
        for label, workload, scale, kernel in CASES:
            if wanted and label not in wanted and workload not in wanted:
                continue
            path = workdir / "case.bin"
            n, length, cutoff = write_case(path, workload, scale, kernel)
            for setting in threads:
                result = {m: time_mode(program, kernel, path, m, setting,
                                       args.repeats if m == "reference" else fast_repeats) for m in MODES}
                counts = {e for _, e, _ in result.values()}
                assert len(counts) == 1, (label, result)
                fast, portable, ref = (result[m][0] for m in MODES)
                steal = f"{_share(result['fast'][2])} / {_share(result['reference'][2])}"
                rows.append((label, n, length, cutoff, kernel, setting, counts.pop(), fast, portable, ref, steal))
                print(f"{label:16s} threads={setting:3s} fast {fast:.4f}s portable {portable:.4f}s "
                      f"reference {ref:.4f}s  ({ref / fast:.1f}x)", flush=True)
    lines = [
        "# genograph against its straightforward implementation",
        "",
        "Command: `python bench/reference.py " + " ".join(sys.argv[1:]) + "`. Medians of up to "
        f"{fast_repeats} runs (fast, portable) and {args.repeats} runs (reference) in one process per mode; the "
        "same pool and thread count in every column. "
        "Host steal: the share of the processor time wanted that the virtual machine's host took meanwhile.",
        "",
        "| workload | N | L | cutoff | search | threads | directed edges | fast (s) | portable (s) | "
        "reference (s) | reference / fast | host steal (fast / reference) |",
        "| --- | ---: | ---: | ---: | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |",
    ]
    for label, n, length, cutoff, kernel, setting, edges, fast, portable, ref, steal in rows:
        lines.append(f"| {label} | {n:,} | {length} | {cutoff} | {kernel} | {setting} | {edges:,} | {fast:.4g} | "
                     f"{portable:.4g} | {ref:.4g} | {ref / fast:.1f}x | {steal} |")
    (HERE / "reference.md").write_text("\n".join(lines) + "\n")
    print(f"wrote {HERE / 'reference.md'}")


if __name__ == "__main__":
    main()
