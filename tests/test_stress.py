"""Fork, multiprocessing, many concurrent callers, and calls that cannot fit in memory.

Each scenario that could hang or crash runs in a fresh interpreter with a
timeout, so that a fault shows as a failed test, not a stuck or dead run.
"""

from __future__ import annotations

import os
import random
import threading

import numpy as np
import pytest

from genograph import _native

UNDER_SANITIZER = os.environ.get("GENOGRAPH_UNDER_SANITIZER")
TIMEOUT = 600 if UNDER_SANITIZER else 120


# The pool size the suite runs with (the sanitizer runs set one), kept for
# the fresh interpreters, which run_python would otherwise start without it.
POOL_SIZE = {"GENOGRAPH_NUM_THREADS": os.environ.get("GENOGRAPH_NUM_THREADS")}


# Known answers, written out so a child process can check itself without an
# oracle: each call with its expected edge list.
KNOWN = """
    import numpy as np
    from genograph import _native

    rows = np.zeros((3000, 2), np.uint8)
    rows[::2, 1] = 1
    HALF = 2 * 1500 * 1499  # every pair within each half of equal rows

    def check_all():
        # A call big enough to run on every pool thread, then one of each function.
        assert len(_native.hamming_neighbors_packed(rows, 0)) == HALF
        assert _native.hamming_neighbors_packed(np.array([[0, 0], [0, 1], [1, 1]], np.uint8), 1).tolist() == \\
            [[0, 1], [1, 0], [1, 2], [2, 1]]
        assert _native.hamming_bitflip_neighbors(np.array([[0, 1], [0, 0], [0, 0]], np.uint8), 1).tolist() == \\
            [[0, 2], [2, 0]]
        assert _native.hamming_neighbors_strings(["abc", "abd", "xyz"], 1).tolist() == [[0, 1], [1, 0]]
        assert _native.codon_neighbors(["MKV", "IKV", "CKV"], 2).tolist() == [[0, 1], [1, 0], [1, 2], [2, 1]]
        try:
            _native.hamming_bitflip_neighbors(rows, 3)
        except ValueError:
            pass
        else:
            raise AssertionError("no ValueError")
        return True
"""


class TestFork:
    @pytest.mark.skipif(
        UNDER_SANITIZER in ("asan", "tsan"),
        reason="GCC 12's AddressSanitizer and ThreadSanitizer do not guard their allocators across fork: a "
        "child forked while another thread allocates can block on an allocator lock that thread held "
        "(seen under ThreadSanitizer: the child's pool threads wait in the size-class allocator's mutex)",
    )
    def test_children_forked_while_the_pool_is_busy(self, run_python):
        # A background thread keeps the pool busy; each fork happens at some
        # point of its calls (between jobs, inside the scan, inside the
        # placement). The child has no pool threads: it must build a new pool
        # and answer correctly, within the timeout.
        code = KNOWN + """
    import os, sys, threading, time

    assert check_all()
    stop = False

    def busy():
        while not stop:
            _native.hamming_neighbors_packed(rows, 0)
            _native.hamming_bitflip_neighbors(rows, 2)

    t = threading.Thread(target=busy)
    t.start()
    bad = []
    for k in range(8):
        time.sleep(0.01 * k)
        pid = os.fork()
        if pid == 0:
            try:
                os._exit(0 if check_all() else 3)
            except BaseException:
                os._exit(4)
        deadline = time.monotonic() + 60
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                bad.append((k, "hung"))
                break
            time.sleep(0.005)
        if done and os.waitstatus_to_exitcode(status) != 0:
            bad.append((k, os.waitstatus_to_exitcode(status)))
    stop = True
    t.join()
    assert check_all()
    print("bad:", bad)
"""
        proc = run_python(code, env=POOL_SIZE, timeout=TIMEOUT)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert "bad: []" in proc.stdout, proc.stdout + proc.stderr

    def test_multiprocessing_fork_pool(self, run_python):
        code = KNOWN + """
    import multiprocessing as mp

    def work(k):
        return check_all() and k

    if __name__ == "__main__":
        assert check_all()  # the parent's pool is running when the workers fork
        with mp.get_context("fork").Pool(3) as workers:
            got = workers.map_async(work, range(6)).get(timeout=90)
        assert got == [0, 1, 2, 3, 4, 5], got
        assert check_all()
        print("ok")
"""
        proc = run_python(code, env=POOL_SIZE, timeout=TIMEOUT)
        assert proc.returncode == 0 and "ok" in proc.stdout, proc.stdout + proc.stderr


def mixed_calls():
    """(function name, args) pairs of every function, big and small, valid and refused."""
    rng = np.random.default_rng(11)
    big_bits = rng.integers(0, 2, size=(1500, 16), dtype=np.uint8)
    clustered = np.repeat(rng.integers(0, 3, size=(40, 12), dtype=np.uint8), 30, axis=0)
    clustered[rng.integers(0, 1200, 300), rng.integers(0, 12, 300)] = 1
    dna = ["".join("ACGT"[c] for c in row) for row in rng.integers(0, 4, size=(700, 6))]
    protein = ["".join("AGSTLIV"[c] for c in row) for row in rng.integers(0, 7, size=(500, 4))]
    not_binary = big_bits.copy()
    not_binary[-1, -1] = 7
    calls = [
        ("hamming_neighbors_packed", (clustered, 2)),
        ("hamming_neighbors_packed", (clustered[::-1, ::2], 1)),
        ("hamming_neighbors_packed", (np.zeros((900, 0), np.uint8), 0)),
        ("hamming_neighbors_packed", (np.array([[1, 2], [2, 2]], np.uint8), 1)),
        ("hamming_bitflip_neighbors", (big_bits, 2)),
        ("hamming_bitflip_neighbors", (big_bits.T.copy().T, 1)),
        ("hamming_bitflip_neighbors", (not_binary, 1)),
        ("hamming_bitflip_neighbors", (not_binary, 3)),
        ("hamming_neighbors_strings", (dna, 2)),
        ("hamming_neighbors_strings", (dna[:5] + ["ACG"], 1)),
        ("hamming_neighbors_strings", ("ACGT", 1)),
        ("codon_neighbors", (protein, 3)),
        ("codon_neighbors", (protein[:3] + ["AZAA"], 1)),
        ("codon_neighbors", (protein, -1)),
        ("hamming_neighbors_packed", ([[0, 1]], 1)),
    ]
    return calls


def outcome(name, args):
    try:
        return getattr(_native, name)(*args)
    except Exception as e:
        return (type(e), str(e), getattr(e, "__notes__", None))


def same_outcome(a, b) -> bool:
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.shape == b.shape and (a == b).all()
    return a == b


class TestConcurrentCallers:
    def test_eight_threads_mixing_all_functions(self):
        calls = mixed_calls()
        serial = [outcome(name, args) for name, args in calls]
        assert sum(isinstance(o, np.ndarray) and len(o) > 1000 for o in serial) >= 5
        per_thread = 60 if UNDER_SANITIZER else 400
        barrier = threading.Barrier(8)
        wrong: list = []
        errors: list = []

        def worker(seed):
            order = random.Random(seed)
            try:
                barrier.wait()
                for _ in range(per_thread):
                    k = order.randrange(len(calls))
                    got = outcome(*calls[k])
                    if not same_outcome(got, serial[k]):
                        wrong.append((seed, k))
            except BaseException as e:  # an internal fault, say: reported below
                errors.append(e)

        threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=TIMEOUT)
        assert not any(t.is_alive() for t in threads), "a caller hung"
        assert not errors, errors
        assert not wrong, wrong[:10]


# Warms every kernel up on all pool threads (3000 rows), so the threads and
# their malloc arenas exist before the address space is limited, then limits
# it to what is mapped now plus `headroom`.
LIMITED = """
    import resource
    import numpy as np
    from genograph import _native

    def mapped():
        with open("/proc/self/statm") as fh:
            return int(fh.read().split()[0]) * resource.getpagesize()

    warm = np.random.default_rng(1).integers(0, 2, size=(3000, 24), dtype=np.uint8)
    for _ in range(2):
        _native.hamming_neighbors_packed(warm, 2)
        _native.hamming_bitflip_neighbors(warm, 2)
        _native.hamming_neighbors_strings(["ab"] * 3000, 0)
        _native.codon_neighbors(["AA"] * 3000, 0)
    expected = {{
        "packed": _native.hamming_neighbors_packed(warm, 3),
        "bitflip": _native.hamming_bitflip_neighbors(warm, 2),
    }}
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + {headroom}, resource.RLIM_INFINITY))

    def still_right():
        return (np.array_equal(_native.hamming_neighbors_packed(warm, 3), expected["packed"])
                and np.array_equal(_native.hamming_bitflip_neighbors(warm, 2), expected["bitflip"])
                and _native.codon_neighbors(["MKV", "IKV", "CKV"], 1).tolist() == [[0, 1], [1, 0]])
"""

# Calls that need far more memory than the headroom, at steps that
# tests/test_failures.py does not reach: its cases run out while copying the
# input or while the scan's lists grow; these run out afterwards.
HUGE = {
    # All 2**18 rows of 18 bits: each has 171 rows within two flips. The
    # scan's lists (90 MiB) fit; the 45 million directed edges (700 MiB) of
    # the edge list do not.
    "bitflip edge list": (
        "_native.hamming_bitflip_neighbors("
        "((np.arange(2**18)[:, None] >> np.arange(18)) & 1).astype(np.uint8), 2)"
    ),
    # 20 million rows of 25 columns (too long for the table indexed by the
    # row): the packed rows (160 MiB) fit, the row map (2**26 slots, 1 GiB)
    # does not.
    "bitflip row map": "_native.hamming_bitflip_neighbors(np.broadcast_to(np.zeros((1, 25), np.uint8), (20_000_000, 25)), 1)",
}


@pytest.mark.skipif(
    bool(UNDER_SANITIZER), reason="under the sanitizers an allocation that fails aborts instead of throwing"
)
class TestMemoryExhaustion:
    @pytest.mark.parametrize("call", list(HUGE.values()), ids=list(HUGE))
    def test_memory_error_then_correct_answers(self, run_python, call):
        code = LIMITED.format(headroom=512 * 2**20) + f"""
    import threading
    for attempt in range(2):
        try:
            {call}
        except MemoryError:
            pass
        else:
            raise SystemExit("no MemoryError")
        assert still_right()
    # Several threads at once after the faults: all still right.
    results = []
    threads = [threading.Thread(target=lambda: results.append(still_right())) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 4, results
    print("ok")
"""
        proc = run_python(code, env={**POOL_SIZE, "MALLOC_ARENA_MAX": "1"}, timeout=TIMEOUT)
        assert proc.returncode == 0 and "ok" in proc.stdout, proc.stdout + proc.stderr

    def test_fault_while_other_threads_compute(self, run_python):
        # One thread's call runs out of memory inside the pool while other
        # threads' calls share the same pool: those must come out right (or,
        # if the shortage hit them too, as MemoryError), never wrong or hung.
        code = LIMITED.format(headroom=768 * 2**20) + """
    import threading
    outcomes = []

    def small():
        for _ in range(20):
            try:
                outcomes.append(np.array_equal(_native.hamming_neighbors_packed(warm, 3), expected["packed"]))
            except MemoryError:
                outcomes.append("memory")

    def huge():
        for _ in range(3):
            try:
                _native.hamming_neighbors_packed(np.zeros((60000, 0), np.uint8), 0)
                outcomes.append("huge succeeded")
            except MemoryError:
                outcomes.append("memory")

    threads = [threading.Thread(target=huge)] + [threading.Thread(target=small) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=100)
    assert not any(t.is_alive() for t in threads), "hung"
    assert False not in outcomes and "huge succeeded" not in outcomes, outcomes
    assert still_right()
    print("ok", outcomes.count(True), outcomes.count("memory"))
"""
        proc = run_python(code, env={**POOL_SIZE, "MALLOC_ARENA_MAX": "1"}, timeout=TIMEOUT)
        assert proc.returncode == 0 and "ok" in proc.stdout, proc.stdout + proc.stderr
