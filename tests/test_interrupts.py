"""Long calls end early and cleanly: Ctrl-C, and daemon threads at interpreter exit.

Each test runs a fresh interpreter, which makes a call that would take
several seconds and is stopped long before its end.
"""

from __future__ import annotations

import json
import os

import numpy as np
import pytest

import oracle

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
AMINO20 = "ACDEFGHIKLMNPQRSTVWY"
FUNCTIONS = ["hamming_neighbors_packed", "hamming_bitflip_neighbors", "hamming_neighbors_strings", "codon_neighbors"]


def long_inputs(name: str, kind: str = "all pairs") -> tuple:
    """Arguments for a call of several seconds (on 15 threads) with few pairs.

    The rows agree but for their last positions, which spell each row's
    number twice, so that rows differ in two positions or none: at cutoff 1
    every comparison runs to the end, and a block search meets one group of
    all rows in its first block. The bit-flip rows are wide and agree but
    for their last 16 positions.
    For the "blocks" kind, 0/1 rows that agree on most of their first
    positions, so that the block searches meet one group of all rows: for
    the packed search, which cuts its blocks where a sample says their
    groups are smallest (a block at most 64 positions wide), rows of 128
    that agree on their first 80; for the bit-flip search's even blocks,
    one-word rows that agree on their first 40.
    """
    if kind == "blocks" and name == "hamming_neighbors_packed":
        rows = np.zeros((600000, 128), np.uint8)
        rows[:, 80:] = np.random.default_rng(5).integers(0, 2, size=(600000, 48), dtype=np.uint8)
        return rows, 2
    if kind == "blocks":
        rows = np.zeros((600000, 64), np.uint8)
        rows[:, 40:] = np.random.default_rng(5).integers(0, 2, size=(600000, 24), dtype=np.uint8)
        return rows, 2
    size = 40000
    if name == "hamming_neighbors_packed":
        rows = np.zeros((size, 1500), np.uint8)
        rows[:, -4] = rows[:, -2] = np.arange(size) // 256
        rows[:, -3] = rows[:, -1] = np.arange(size) % 256
        return rows, 1
    if name == "hamming_bitflip_neighbors":
        # Distinct wide rows that agree on all but their last 16 columns:
        # every block of positions but the last holds all rows.
        rows = np.zeros((60000, 2000), np.uint8)
        rows[:, -16:] = (np.arange(60000)[:, None] >> np.arange(16)[None, :]) & 1
        return rows, 2
    tail = [(i // 2500 % 50, i // 50 % 50, i % 50) * 2 for i in range(size)]
    if name == "hamming_neighbors_strings":
        return ["a" * 1500 + "".join(chr(48 + x) for x in t) for t in tail], 1
    return ["A" * 1500 + "".join(AMINO20[(x + k % 3) % 20] for k, x in enumerate(t)) for t in tail], 1


def small_inputs(name: str) -> tuple:
    """A quick call with a known, non-empty answer."""
    rng = np.random.default_rng(9)
    if name in ("hamming_neighbors_packed", "hamming_bitflip_neighbors"):
        return rng.integers(0, 2, size=(300, 12), dtype=np.uint8), 2
    letters = "ACGT" if name == "hamming_neighbors_strings" else AMINO20[:4]
    return ["".join(rng.choice(list(letters), size=6)) for _ in range(300)], 2


def expected_edges(name: str, args: tuple) -> list:
    oracles = {
        "hamming_neighbors_packed": oracle.packed_edges,
        "hamming_bitflip_neighbors": oracle.bitflip_edges,
        "hamming_neighbors_strings": oracle.string_edges,
        "codon_neighbors": oracle.codon_edges,
    }
    return np.asarray(oracles[name](*args)).reshape(-1, 2).tolist()


INTERRUPTED_CALL = """
    import json, os, signal, sys, threading, time
    sys.path.insert(0, {tests!r})
    from test_interrupts import long_inputs, small_inputs
    from genograph import _native

    f = getattr(_native, {name!r})
    args = long_inputs({name!r}, {kind!r})
    sent = {{}}

    def interrupt():
        sent["at"] = time.perf_counter()
        os.kill(os.getpid(), signal.SIGINT)

    start = time.perf_counter()
    threading.Timer(0.5, interrupt).start()
    try:
        f(*args)
        report = {{"finished_after": time.perf_counter() - start}}
    except KeyboardInterrupt:
        report = {{"latency": time.perf_counter() - sent["at"]}}
    # The module stays usable, and the call after gives the whole answer.
    report["again"] = f(*small_inputs({name!r})).tolist()
    print(json.dumps(report))
"""


class TestCtrlC:
    @pytest.mark.parametrize(
        "name, kind",
        [(name, "all pairs") for name in FUNCTIONS]
        + [("hamming_neighbors_packed", "blocks"), ("hamming_bitflip_neighbors", "blocks")],
    )
    def test_sigint_raises_keyboard_interrupt_promptly(self, run_python, name, kind):
        child = run_python(INTERRUPTED_CALL.format(tests=TESTS_DIR, name=name, kind=kind), timeout=300)
        assert child.returncode == 0, child.stderr
        report = json.loads(child.stdout)
        assert "latency" in report, f"the call ran to its end: {report}"
        print(f"{name} ({kind}): KeyboardInterrupt {report['latency'] * 1000:.0f} ms after SIGINT")
        # About 0.1 s on an idle machine; generous for a loaded one.
        assert report["latency"] < 1.0, report["latency"]
        assert report["again"] == expected_edges(name, small_inputs(name))

    def test_handler_exception_cancels_the_call(self, run_python):
        # Any exception a signal handler raises ends the call the same way,
        # and it reaches the caller unchanged.
        code = f"""
            import signal, sys, threading, time
            sys.path.insert(0, {TESTS_DIR!r})
            from test_interrupts import long_inputs
            from genograph import _native

            class Stop(Exception):
                pass

            def handler(signum, frame):
                raise Stop("alarm")

            signal.signal(signal.SIGALRM, handler)
            args = long_inputs("codon_neighbors")
            signal.setitimer(signal.ITIMER_REAL, 0.5)
            start = time.perf_counter()
            try:
                _native.codon_neighbors(*args)
                print("finished")
            except Stop as error:
                print("stopped", error, time.perf_counter() - start < 1.5)
        """
        child = run_python(code, timeout=300)
        assert child.returncode == 0, child.stderr
        assert child.stdout.split() == ["stopped", "alarm", "True"], child.stdout


    def test_cancelled_calls_leave_nothing_behind(self, run_python):
        # Calls stopped in their search or placement free what they built:
        # the resident set stops growing and the input keeps its references.
        code = """
            import os, signal, sys, time
            import numpy as np
            from genograph import _native

            class Stop(Exception):
                pass

            def handler(signum, frame):
                raise Stop

            def rss():
                with open("/proc/self/statm") as fh:
                    return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

            signal.signal(signal.SIGALRM, handler)
            rows = np.random.default_rng(2).integers(0, 2, size=(8000, 16), dtype=np.uint8)
            whole = len(_native.hamming_neighbors_packed(rows, 6))  # about 15 million edges
            # The alarms fall at tenths of a whole call, whatever this
            # machine takes for one: the fastest call seen so far, so that
            # calls slowed by a busy moment do not put the alarms past the
            # end of the calls that follow. Rounds go on (up to 48) until 8
            # calls were stopped, since on a busy machine the calls' times
            # move by more than the alarms' steps.
            took = float("inf")
            for _ in range(3):
                start = time.perf_counter()
                _native.hamming_neighbors_packed(rows, 6)
                took = min(took, time.perf_counter() - start)
            references = sys.getrefcount(rows)
            stopped, sizes = 0, []
            while len(sizes) < 16 or (stopped < 8 and len(sizes) < 48):
                # A call that ends before its alarm may still meet the alarm
                # on its way out: that one does not count as stopped.
                finished = False
                try:
                    try:
                        signal.setitimer(signal.ITIMER_REAL, took * (0.1 + 0.1 * (len(sizes) % 8)))
                        start = time.perf_counter()
                        _native.hamming_neighbors_packed(rows, 6)
                        elapsed = time.perf_counter() - start
                        finished = True
                        took = min(took, elapsed)
                    finally:
                        signal.setitimer(signal.ITIMER_REAL, 0)
                except Stop:
                    stopped += not finished
                sizes.append(rss())
            again = len(_native.hamming_neighbors_packed(rows, 6))
            print(stopped, (sizes[-1] - sizes[3]) // 2**20, sys.getrefcount(rows) == references, again == whole)
        """
        env = {}
        if os.environ.get("ASAN_OPTIONS"):
            # AddressSanitizer keeps freed memory out of use for a while (256
            # MiB by default), resident all the while: keep that small, so the
            # resident set shows what the calls kept.
            env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":quarantine_size_mb=8"
        child = run_python(code, env=env, timeout=300)
        assert child.returncode == 0, child.stderr
        stopped, growth_mib, references_kept, whole_again = child.stdout.split()
        assert int(stopped) >= 8, stopped
        assert int(growth_mib) < 100, growth_mib  # one leaked partial result is about 100 MiB
        assert references_kept == "True" and whole_again == "True"


class TestInterpreterExit:
    def test_daemon_thread_in_a_call_does_not_abort_the_exit(self, run_python):
        # The main thread ends while a daemon thread's call runs. Millions of
        # small objects make the interpreter's finalisation last long enough
        # for the call to reach its end meanwhile; taking the interpreter
        # lock back then ends the daemon thread, which must not abort.
        code = f"""
            import sys, threading
            sys.path.insert(0, {TESTS_DIR!r})
            from test_interrupts import long_inputs
            from genograph import _native

            rows, cutoff = long_inputs("hamming_neighbors_packed")
            args = (rows[:5000], cutoff)
            slow_to_finalise = [(i,) for i in range(4_000_000)]
            started = threading.Event()

            def search():
                started.set()
                _native.hamming_neighbors_packed(*args)

            threading.Thread(target=search, daemon=True).start()
            started.wait()
            print("main thread done")
        """
        child = run_python(code, timeout=300)
        assert child.returncode == 0, (child.returncode, child.stderr)
        assert child.stdout.split() == ["main", "thread", "done"]
        assert "terminate" not in child.stderr
