"""The pool's size from GENOGRAPH_NUM_THREADS and the processors available,
and the pool's handling of a call's control.

The parsing (the variable's values, cgroup CPU quotas) and the pool's
control are checked by small native programs; the variable's effect on a
fresh interpreter, warnings included, through the variable itself.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

STARTED_THREADS = """
    import json, os, sys, warnings
    sys.path.insert(0, {tests!r})
    from support import start_pool_and_count_threads
    from genograph import _native

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        before = len(os.listdir("/proc/self/task"))
        started = start_pool_and_count_threads(before)
        _native.codon_neighbors(["AC", "AD"], 1)  # warnings are shown once, on the first call
    print(json.dumps({{"started": started, "warnings": [[w.category.__name__, str(w.message)] for w in caught]}}))
"""


def started(run_python, value: str | None) -> dict:
    child = run_python(STARTED_THREADS.format(tests=str(ROOT / "tests")), env={"GENOGRAPH_NUM_THREADS": value})
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


class TestThreadVariable:
    @pytest.mark.parametrize("value, threads", [("3", 3), (" 3 ", 3), ("3\n", 3), ("\t2", 2), ("05", 5)])
    def test_positive_integers_are_taken_whitespace_and_all(self, run_python, value, threads):
        got = started(run_python, value)
        assert got == {"started": threads, "warnings": []}

    @pytest.mark.parametrize("value", ["abc", "0", "-4", "2.5", "3 threads", ""])
    def test_other_values_mean_the_default_with_one_warning(self, run_python, value):
        default = started(run_python, None)
        assert default["warnings"] == []
        got = started(run_python, value)
        assert got["started"] == default["started"]
        if value == "":
            assert got["warnings"] == []  # set but blank: as if unset
            return
        assert got["warnings"] == [
            [
                "RuntimeWarning",
                f"GENOGRAPH_NUM_THREADS='{value}' is not a positive integer; using {default['started']} threads, "
                "one per processor available",
            ]
        ]

    def test_absurd_counts_are_capped_with_a_warning(self, run_python):
        default = started(run_python, None)["started"]
        cap = max(64, 4 * default)
        got = started(run_python, "4096")
        assert got["started"] == cap
        assert got["warnings"] == [
            [
                "RuntimeWarning",
                f"GENOGRAPH_NUM_THREADS='4096' is more than {cap} threads ({default} processors available); "
                f"using {cap}",
            ]
        ]

    def test_warning_can_be_made_an_error(self, run_python):
        code = """
            import warnings
            import numpy as np
            from genograph import _native
            warnings.simplefilter("error", RuntimeWarning)
            try:
                _native.hamming_neighbors_packed(np.zeros((3, 2), np.uint8), 0)
            except RuntimeWarning as error:
                print("raised", "GENOGRAPH_NUM_THREADS" in str(error))
            print(len(_native.hamming_neighbors_packed(np.zeros((3, 2), np.uint8), 0)))
        """
        child = run_python(code, env={"GENOGRAPH_NUM_THREADS": "many"})
        assert child.returncode == 0, child.stderr
        assert child.stdout.split() == ["raised", "True", "6"]


CORE = ROOT / "src" / "core"
NATIVE_CHECKS = {
    # The parsing of the variable's values and of cgroup CPU quotas.
    "thread_settings": [CORE / "processors.cpp"],
    # The pool with a call's control: thread limit, cancellation, faults, concurrent callers.
    "pool_control": [CORE / "pool.cpp", CORE / "call_control.cpp", CORE / "settings.cpp", CORE / "processors.cpp",
                     CORE / "cpu.cpp"],
}


@pytest.mark.parametrize("name", sorted(NATIVE_CHECKS))
def test_native_checks(tmp_path: Path, name: str) -> None:
    compiler = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if compiler is None or not (ROOT / "CMakeLists.txt").exists():
        pytest.skip("needs a C++ compiler and the source tree")
    program = tmp_path / name
    flags = ["-std=c++20", "-O1", "-pthread", "-Wall", "-Wextra", f"-I{ROOT / 'src'}"]
    if os.environ.get("GENOGRAPH_UNDER_SANITIZER") == "asan":
        flags += ["-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-g"]
    sources = [ROOT / "tests" / "native" / f"{name}.cpp", *NATIVE_CHECKS[name]]
    build = subprocess.run([compiler, *flags, *map(str, sources), "-o", str(program)], capture_output=True, text=True,
                           timeout=600)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(program)], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "GENOGRAPH_NUM_THREADS": "4"})
    assert run.returncode == 0, run.stdout + run.stderr
    assert " 0 failed" in run.stdout, run.stdout
