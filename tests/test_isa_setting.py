"""GENOGRAPH_ISA: the instruction set of the searches, forced from the environment.

The processor's instruction sets are read here from /proc/cpuinfo, apart from
the module's own detection. A small native program built from the core
reports the choice itself; fresh interpreters show that every value gives the
oracle's results, and that a value which cannot be honoured warns once.
"""

from __future__ import annotations

import json
import os
import platform
import re
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import oracle
from support import assert_edges_equal, clustered_rows

ROOT = Path(__file__).resolve().parent.parent
TESTS_DIR = Path(__file__).resolve().parent
ISAS = ("portable", "avx2", "avx512")
# What each instruction set needs, as /proc/cpuinfo names the flags.
NEEDS = {
    "portable": set(),
    "avx2": {"avx2", "popcnt"},
    "avx512": {"avx512f", "avx512bw", "avx512vl", "avx512dq", "popcnt"},
}


def cpu_flags() -> set[str] | None:
    """The processor's flags, or None where they cannot be read."""
    if platform.machine().lower() not in {"x86_64", "amd64", "i386", "i686"}:
        return set()  # no vector path off x86
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        return None
    match = re.search(r"^flags\s*:(.*)$", text, re.M)
    return set(match.group(1).split()) if match else None


FLAGS = cpu_flags()
needs_flags = pytest.mark.skipif(FLAGS is None, reason="needs the processor's flags from /proc/cpuinfo")


def runnable() -> list[str]:
    return [isa for isa in ISAS if NEEDS[isa] <= (FLAGS or set())]


def widest() -> str:
    return runnable()[-1]


def expected_choice(value: str | None) -> tuple[str, list[str]]:
    """The instruction set a GENOGRAPH_ISA value gives, and the warnings it leaves."""
    text = (value or "").strip()
    if not text:
        return widest(), []
    asked = text.lower()
    if asked not in ISAS:
        return widest(), [f"GENOGRAPH_ISA={text} is not one of portable, avx2, avx512; using {widest()}"]
    if asked not in runnable():
        return widest(), [f"GENOGRAPH_ISA={text}: this processor cannot run {asked}; using {widest()}"]
    return asked, []


# --- the choice itself, from the core ----------------------------------------


@pytest.fixture(scope="module")
def choice_program(tmp_path_factory) -> Path:
    """tests/native/isa_setting.cpp built with the core's sources."""
    compiler = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if compiler is None or not (ROOT / "CMakeLists.txt").exists():
        pytest.skip("needs a C++ compiler and the source tree")
    text = (ROOT / "CMakeLists.txt").read_text()
    block = re.search(r"^add_library\(genograph_core STATIC(.*?)\)", text, re.S | re.M)
    assert block is not None
    sources = [TESTS_DIR / "native" / "isa_setting.cpp", *(ROOT / name for name in block.group(1).split())]
    where = tmp_path_factory.mktemp("isa_setting")
    flags = ["-std=c++20", "-O0", "-pthread", f"-I{ROOT / 'src'}"]
    objects = [where / f"{k}-{source.stem}.o" for k, source in enumerate(sources)]
    compiles = [
        subprocess.Popen([compiler, *flags, "-c", str(source), "-o", str(obj)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for source, obj in zip(sources, objects)
    ]
    for proc in compiles:
        _, err = proc.communicate(timeout=600)
        assert proc.returncode == 0, err
    program = where / "isa_setting"
    link = subprocess.run([compiler, "-pthread", *map(str, objects), "-o", str(program)],
                          capture_output=True, text=True, timeout=600)
    assert link.returncode == 0, link.stderr
    return program


CHOICES = [
    None,
    "",
    " \t\n",
    "portable",
    "avx2",
    "avx512",
    "  avx2\n",
    "\tportable ",
    "AVX512",
    "Portable",
    "avx9",
    "sse2",
    "avx2 avx512",
    " neon ",
]


@needs_flags
class TestChoice:
    @pytest.mark.parametrize("value", CHOICES, ids=repr)
    def test_the_searches_use_the_chosen_set(self, choice_program, value):
        env = {k: v for k, v in os.environ.items() if k not in {"GENOGRAPH_ISA", "GENOGRAPH_NUM_THREADS"}}
        if value is not None:
            env["GENOGRAPH_ISA"] = value
        run = subprocess.run([str(choice_program)], capture_output=True, text=True, env=env, timeout=60)
        assert run.returncode == 0, run.stderr
        isa, warnings = expected_choice(value)
        assert run.stdout.splitlines() == [isa, *warnings]


# --- the module under each value -------------------------------------------------


def isa_battery() -> dict[str, tuple[str, tuple]]:
    """Seeded calls of every function that reach the vector paths of each search."""
    rng = np.random.default_rng(31)
    bits = clustered_rows(rng, 800, 40, alphabet=2, max_mutations=3)
    planes = clustered_rows(rng, 500, 150, alphabet=4, max_mutations=3)
    many_values = clustered_rows(rng, 400, 70, alphabet=40, max_mutations=4)
    flips = clustered_rows(rng, 700, 20, alphabet=2, max_mutations=3)
    dna = ["".join("ACGT"[c] for c in r) for r in clustered_rows(rng, 400, 30, alphabet=4)]
    protein = ["".join(oracle.AMINO_LETTERS[1:][c] for c in r) for r in clustered_rows(rng, 300, 30, alphabet=20)]
    return {
        "packed bits": ("hamming_neighbors_packed", (bits, 2)),
        "packed planes": ("hamming_neighbors_packed", (planes, 3)),
        "packed bytes": ("hamming_neighbors_packed", (many_values, 5)),
        "bitflip 1": ("hamming_bitflip_neighbors", (flips, 1)),
        "bitflip 2": ("hamming_bitflip_neighbors", (flips, 2)),
        "strings": ("hamming_neighbors_strings", (dna, 2)),
        "codon near": ("codon_neighbors", (protein, 2)),
        "codon far": ("codon_neighbors", (protein, 9)),
    }


@pytest.fixture(scope="module")
def battery_expected() -> dict[str, np.ndarray]:
    expected = {}
    for key, (name, (first, cutoff)) in isa_battery().items():
        if name == "hamming_neighbors_packed":
            expected[key] = oracle.packed_edges_from_matrix(oracle.hamming_matrix_by_values(first), cutoff)
        elif name == "hamming_bitflip_neighbors":
            expected[key] = oracle.bitflip_edges(first, cutoff)
        elif name == "hamming_neighbors_strings":
            expected[key] = oracle.string_edges(first, cutoff)
        else:
            expected[key] = oracle.codon_edges(first, cutoff)
    assert all(len(edges) > 200 for edges in expected.values()), {k: len(v) for k, v in expected.items()}
    return expected


BATTERY_RUN = """
import json, sys, warnings
import numpy as np
sys.path.insert(0, {tests!r})
from test_isa_setting import isa_battery
from genograph import _native
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    # Twice over: the warning comes with the first call only.
    for _ in range(2):
        results = {{key: getattr(_native, name)(*args) for key, (name, args) in isa_battery().items()}}
np.savez({out!r}, **results)
print(json.dumps([[w.category.__name__, str(w.message)] for w in caught]))
"""


def run_battery_with(run_python, tmp_path: Path, value: str) -> tuple[dict[str, np.ndarray], list[list[str]]]:
    out = tmp_path / "results.npz"
    proc = run_python(BATTERY_RUN.format(tests=str(TESTS_DIR), out=str(out)), env={"GENOGRAPH_ISA": value}, timeout=300)
    assert proc.returncode == 0, proc.stderr
    with np.load(out) as saved:
        results = {key: saved[key] for key in saved.files}
    return results, json.loads(proc.stdout)


@needs_flags
class TestModule:
    @pytest.mark.parametrize("isa", ISAS)
    def test_each_runnable_set_gives_the_oracles_edges(self, run_python, tmp_path, battery_expected, isa):
        if isa not in runnable():
            pytest.skip(f"this processor cannot run {isa}")
        results, caught = run_battery_with(run_python, tmp_path, isa)
        assert caught == []
        for key, expected in battery_expected.items():
            assert_edges_equal(results[key], expected, f"{key} with GENOGRAPH_ISA={isa}")

    @pytest.mark.parametrize("value", [*ISAS[1:], "avx1024", " fast "])
    def test_a_value_not_honoured_warns_once_and_still_works(self, run_python, tmp_path, battery_expected, value):
        isa, warnings = expected_choice(value)
        if not warnings:
            pytest.skip(f"this processor runs {value}")
        results, caught = run_battery_with(run_python, tmp_path, value)
        assert caught == [["RuntimeWarning", warnings[0]]]
        for key, expected in battery_expected.items():
            assert_edges_equal(results[key], expected, f"{key} with GENOGRAPH_ISA={value!r}, running {isa}")
