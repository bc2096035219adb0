"""Results independent of the worker pool and of concurrent callers; lock release; fork."""

from __future__ import annotations

import os
import shutil
import subprocess
import threading
import time

import numpy as np
import pytest

import oracle
from support import assert_edges_equal, clustered_rows, func, run_battery, thread_battery

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def battery_expected():
    """Oracle results for the battery, computed without the module."""
    expected = {}
    for key, (name, args) in thread_battery().items():
        first, cutoff = args
        if name == "hamming_neighbors_packed":
            expected[key] = oracle.packed_edges(first, cutoff)
        elif name == "hamming_bitflip_neighbors":
            expected[key] = oracle.bitflip_edges(first, cutoff)
        elif name == "hamming_neighbors_strings":
            expected[key] = oracle.string_edges(first, cutoff)
        else:
            expected[key] = oracle.codon_edges(first, cutoff)
    # The battery is only useful if the sorts have real work to do.
    assert all(len(v) > 2000 for v in expected.values())
    return expected


POOL_SIZES = ("1", "2", "7", None)  # None: variable unset


@pytest.fixture(scope="module")
def pool_runs(tmp_path_factory):
    """Run the battery in one fresh interpreter per pool size, all at once.

    Each run also reports how many threads the pool started, and how many
    exist after the variable was changed and more calls made (the count is read
    once, on the first call, so the second number must equal the first).
    """
    import subprocess
    import sys

    script = (
        "import os, sys, numpy as np\n"
        f"sys.path.insert(0, {TESTS_DIR!r})\n"
        "from support import run_battery, start_pool_and_count_threads\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "started = start_pool_and_count_threads(before)\n"
        "os.environ['GENOGRAPH_NUM_THREADS'] = '3'\n"
        "np.savez(sys.argv[1], **run_battery())\n"
        "print(started, len(os.listdir('/proc/self/task')) - before)\n"
    )
    tmp = tmp_path_factory.mktemp("pool")
    procs = {}
    for count in POOL_SIZES:
        env = dict(os.environ)
        env.pop("GENOGRAPH_NUM_THREADS", None)
        if count is not None:
            env["GENOGRAPH_NUM_THREADS"] = count
        out = tmp / f"threads-{count or 'default'}.npz"
        proc = subprocess.Popen(
            [sys.executable, "-c", script, str(out)],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        procs[count] = (proc, out)
    runs = {}
    for count, (proc, out) in procs.items():
        text, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, (count, err)
        started, later = map(int, text.split())
        with np.load(out) as got:
            runs[count] = (started, later, {k: got[k] for k in got.files})
    return runs


class TestPoolSize:
    @pytest.mark.parametrize("count", POOL_SIZES, ids=lambda c: c or "unset")
    def test_same_results_for_every_thread_count(self, pool_runs, battery_expected, count):
        results = pool_runs[count][2]
        for key, expected in battery_expected.items():
            assert_edges_equal(results[key], expected, f"{key} with {count} threads")

    @pytest.mark.parametrize("count", POOL_SIZES, ids=lambda c: c or "unset")
    def test_pool_size_follows_the_variable(self, pool_runs, count):
        # The calling thread is not a pool thread, so a pool of k threads adds k threads.
        started, later, _ = pool_runs[count]
        if count is None:
            assert started in {os.cpu_count(), len(os.sched_getaffinity(0))}, started
        else:
            assert started == int(count), (count, started)
        assert later == started, (count, started, later)

    def test_in_process_battery_matches_oracle(self, battery_expected):
        for key, got in run_battery().items():
            assert_edges_equal(got, battery_expected[key], key)


NO_THREADS_SHIM = """
#include <errno.h>
#include <pthread.h>
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    (void)thread; (void)attr; (void)start; (void)arg;
    return EAGAIN;
}
"""


def large_block_inputs() -> dict[str, tuple[str, tuple]]:
    """Calls that take the block searches on the pool: thousands of clustered rows."""
    rng = np.random.default_rng(11)
    one_word = clustered_rows(rng, 5000, 40, alphabet=2, max_mutations=3)
    planes = clustered_rows(rng, 5000, 150, alphabet=4, max_mutations=3)
    return {
        "packed-one-word": ("hamming_neighbors_packed", (one_word, 2)),
        "bitflip": ("hamming_bitflip_neighbors", (one_word, 2)),
        "packed-planes": ("hamming_neighbors_packed", (planes, 3)),
    }


class TestNoPoolThread:
    def test_searches_run_on_the_calling_thread_alone(self, tmp_path, run_python):
        # Where no pool thread can be started, every call still gives the
        # whole result, worked on the calling thread.
        if os.environ.get("GENOGRAPH_UNDER_SANITIZER"):
            pytest.skip("the sanitizers' runtimes intercept pthread_create themselves")
        compiler = shutil.which(os.environ.get("CC", "gcc")) or shutil.which("cc")
        if compiler is None:
            pytest.skip("needs a C compiler")
        shim = tmp_path / "no_threads.so"
        source = tmp_path / "no_threads.c"
        source.write_text(NO_THREADS_SHIM)
        subprocess.run([compiler, "-shared", "-fPIC", str(source), "-o", str(shim)], check=True)
        out = tmp_path / "alone.npz"
        code = f"""
            import os, sys, numpy as np
            sys.path.insert(0, {TESTS_DIR!r})
            from test_threads import large_block_inputs
            from support import func
            from genograph import _native
            before = len(os.listdir('/proc/self/task'))
            got = {{k: func(name)(*args) for k, (name, args) in large_block_inputs().items()}}
            np.savez({str(out)!r}, **got)
            print(len(os.listdir('/proc/self/task')) - before)
        """
        child = run_python(code, env={"LD_PRELOAD": str(shim), "OPENBLAS_NUM_THREADS": "1"}, timeout=300)
        assert child.returncode == 0, child.stderr
        assert child.stdout.split() == ["0"]  # no thread was started
        inputs = large_block_inputs()
        with np.load(out) as alone:
            for key, (name, args) in inputs.items():
                assert len(alone[key]) > 10000, key
                assert_edges_equal(alone[key], func(name)(*args), key)
        rows, cutoff = inputs["packed-one-word"][1]
        with np.load(out) as alone:
            assert_edges_equal(alone["packed-one-word"], oracle.packed_edges(rows, cutoff), "against the oracle")


class TestConcurrentCallers:
    def test_eight_threads_match_serial_results(self, battery_expected):
        serial = run_battery()
        barrier = threading.Barrier(8)
        results: list = [None] * 8
        errors: list = []

        def worker(k):
            try:
                barrier.wait()
                results[k] = [run_battery()]
            except BaseException as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        assert not errors
        assert not any(t.is_alive() for t in threads)
        for per_thread in results:
            for run in per_thread:
                for key, got in run.items():
                    assert_edges_equal(got, serial[key], key)
                    assert_edges_equal(got, battery_expected[key], key)


AMINO20 = "ACDEFGHIKLMNPQRSTVWY"


def _slow_inputs(name, size):
    """Inputs whose scan time grows with `size` while yielding few or no pairs."""
    if name == "hamming_neighbors_packed":
        # Rows differ only in their last four columns, each row's number
        # twice, so that at cutoff 1 every comparison runs to the end and a
        # block search meets one group of all rows.
        rows = np.zeros((size, 1500), np.uint8)
        rows[:, -4] = rows[:, -2] = np.arange(size) // 256
        rows[:, -3] = rows[:, -1] = np.arange(size) % 256
        return rows, 1
    if name == "hamming_bitflip_neighbors":
        # Distinct wide rows that agree on all but their last 16 columns: every
        # block of positions but the last holds all rows, so the search either
        # compares all pairs to the end or looks up all L + L(L-1)/2 flips of
        # each row, and finds few pairs. The rows are wide enough for the
        # largest size (64,000 rows: 0.7 s on 15 threads of an AVX-512 EPYC) to pass
        # the 0.3 s asked for with room to spare.
        rows = np.zeros((size, 1000), np.uint8)
        rows[:, -16:] = (np.arange(size)[:, None] >> np.arange(16)[None, :]) & 1
        return rows, 2
    # The same for strings: their tails spell each row's number twice.
    tail = [(i // 2500 % 50, i // 50 % 50, i % 50) * 2 for i in range(size)]
    if name == "hamming_neighbors_strings":
        return ["a" * 1500 + "".join(chr(48 + x) for x in t) for t in tail], 1
    return ["A" * 500 + "".join(AMINO20[x % 20] for x in t) for t in tail], 1


class TestLockReleased:
    @pytest.mark.parametrize(
        "name",
        ["hamming_neighbors_packed", "hamming_bitflip_neighbors", "hamming_neighbors_strings", "codon_neighbors"],
    )
    def test_other_thread_runs_during_a_long_call(self, name):
        f = func(name)
        size = 500
        for _ in range(8):
            args = _slow_inputs(name, size)
            span = {}

            def long_call():
                span["start"] = time.perf_counter()
                span["result"] = f(*args)
                span["end"] = time.perf_counter()

            ticks = []
            t = threading.Thread(target=long_call)
            t.start()
            while t.is_alive():
                ticks.append(time.perf_counter())
                time.sleep(0.0005)
            t.join()
            duration = span["end"] - span["start"]
            if duration >= 0.3:
                break
            size *= 2
        else:
            pytest.fail("could not make a call long enough to observe")
        # In the middle half of the call the main thread must have run Python code
        # repeatedly; with the interpreter lock held throughout it could not run at all.
        lo = span["start"] + duration / 4
        hi = span["end"] - duration / 4
        inside = [x for x in ticks if lo < x < hi]
        assert len(inside) >= 10, (len(inside), duration)


class TestFork:
    def test_forked_child_computes_correctly(self, run_python):
        code = """
            import os, sys, time
            import numpy as np
            from genograph import _native

            rows = np.zeros((300, 2), np.uint8)
            rows[::2, 1] = 1
            expected_n = 2 * (150 * 149)  # pairs within each half of equal rows
            assert len(_native.hamming_neighbors_packed(rows, 0)) == expected_n
            _native.codon_neighbors(["AA", "AC"], 1)

            pid = os.fork()
            if pid == 0:
                try:
                    a = _native.hamming_neighbors_packed(rows, 0)
                    b = _native.codon_neighbors(["MKV", "IKV", "CKV"], 1).tolist()
                    c = _native.hamming_bitflip_neighbors(np.array([[0, 0], [0, 1]], np.uint8), 1).tolist()
                    ok = len(a) == expected_n and b == [[0, 1], [1, 0]] and c == [[0, 1], [1, 0]]
                    os._exit(0 if ok else 3)
                except BaseException:
                    os._exit(4)
            deadline = time.monotonic() + 30
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    print("child hung")
                    sys.exit(5)
                time.sleep(0.01)
            print("child exit", os.waitstatus_to_exitcode(status))
            assert len(_native.hamming_neighbors_packed(rows, 0)) == expected_n
            print("parent ok")
        """
        proc = run_python(code, timeout=90)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert "child exit 0" in proc.stdout and "parent ok" in proc.stdout, proc.stdout + proc.stderr
