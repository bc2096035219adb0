"""Every vector path of the searches against a naive reference, in C++.

The Python-level tests run the widest path the processor has; this builds a
small native program from the search sources and checks each path the
processor can run (portable, AVX2, AVX-512) on the same inputs.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SOURCES = [
    "pool.cpp",
    "row_scan.cpp",
    "placement.cpp",
    "cpu.cpp",
    "hamming_match.cpp",
    "hamming_search.cpp",
    "word_map.cpp",
    "block_pairs.cpp",
    "plane_blocks.cpp",
    "bitflip_search.cpp",
    "codon_table.cpp",
    "codon_match.cpp",
    "codon_search.cpp",
]


def test_every_isa_path_matches_the_reference(tmp_path: Path) -> None:
    compiler = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if compiler is None or not (ROOT / "src" / "pool.cpp").exists():
        pytest.skip("needs a C++ compiler and the source tree")
    program = tmp_path / "isa_paths"
    flags = ["-std=c++20", "-O2", "-pthread", f"-I{ROOT / 'src'}"]
    # Under the sanitizer run the program is instrumented too, so that a
    # write out of bounds in a search is reported, not just survived.
    if os.environ.get("GENOGRAPH_UNDER_SANITIZER") == "asan":
        flags += ["-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-g"]
    sources = [ROOT / "tests" / "native" / "isa_paths.cpp", *(ROOT / "src" / name for name in SOURCES)]
    # One compiler per source file, all at once, then one link.
    compiles = [
        subprocess.Popen([compiler, *flags, "-c", str(source), "-o", str(tmp_path / f"{source.stem}.o")],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for source in sources
    ]
    for proc in compiles:
        _, err = proc.communicate(timeout=600)
        assert proc.returncode == 0, err
    link_flags = [f for f in flags if f.startswith("-fsanitize") or f == "-pthread"]
    link = subprocess.run([compiler, *link_flags, *(str(tmp_path / f"{s.stem}.o") for s in sources), "-o", str(program)],
                          capture_output=True, text=True, timeout=600)
    assert link.returncode == 0, link.stderr
    run = subprocess.run([str(program)], capture_output=True, text=True, timeout=600,
                         env={**os.environ, "GENOGRAPH_NUM_THREADS": "3"})
    assert run.returncode == 0, run.stdout + run.stderr
    assert " 0 failed" in run.stdout, run.stdout
