"""Every vector path of the searches against a naive reference, in C++.

The Python-level tests run the widest path the processor has; this builds a
small native program from the search sources and checks each path the
processor can run (portable, AVX2, AVX-512) on the same inputs.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def search_sources() -> list[Path]:
    """The sources of the Python-free libraries, as CMakeLists.txt lists them."""
    text = (ROOT / "CMakeLists.txt").read_text()
    blocks = re.findall(r"^add_library\(genograph_(?:core|search) STATIC(.*?)\)", text, re.S | re.M)
    return [ROOT / name for block in blocks for name in block.split()]


def test_every_isa_path_matches_the_reference(tmp_path: Path) -> None:
    compiler = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if compiler is None or not (ROOT / "CMakeLists.txt").exists():
        pytest.skip("needs a C++ compiler and the source tree")
    program = tmp_path / "isa_paths"
    # Warnings are errors: the searches build clean with -Wall -Wextra, so a
    # warning (an uninitialised vector lane, say) fails here first.
    flags = ["-std=c++20", "-O2", "-pthread", "-Wall", "-Wextra", "-Werror", f"-I{ROOT / 'src'}"]
    # Under the sanitizer run the program is instrumented too, so that a
    # write out of bounds in a search is reported, not just survived.
    if os.environ.get("GENOGRAPH_UNDER_SANITIZER") == "asan":
        flags += ["-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-g"]
    sources = [ROOT / "tests" / "native" / "isa_paths.cpp", *search_sources()]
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
