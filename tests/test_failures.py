"""Memory exhaustion and an unloadable NumPy, each in a fresh interpreter."""

from __future__ import annotations

import pytest

# Limits the address space to what the process uses now plus a margin, after
# warming the worker pool up so its threads' stacks and arenas already exist.
MEMORY_PRELUDE = """
    import resource
    import numpy as np
    from genograph import _native

    def vm_bytes():
        with open("/proc/self/statm") as fh:
            return int(fh.read().split()[0]) * resource.getpagesize()

    # Warm up every kernel (pool threads, tables) before the limit is set.
    for _ in range(3):
        _native.hamming_neighbors_packed(np.zeros((3000, 4), np.uint8), 0)
    _native.hamming_bitflip_neighbors(np.eye(50, dtype=np.uint8), 2)
    _native.hamming_neighbors_strings(["ab"] * 2000, 0)
    _native.codon_neighbors(["AA"] * 2000, 0)
    limit = vm_bytes() + 3 * 2**29  # 1.5 GiB of headroom
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))

    def small_call_ok():
        a = _native.hamming_neighbors_packed(np.array([[0, 0], [0, 1], [1, 1]], np.uint8), 1)
        b = _native.codon_neighbors(["MKV", "IKV", "CKV"], 1)
        return a.tolist() == [[0, 1], [1, 0], [1, 2], [2, 1]] and b.tolist() == [[0, 1], [1, 0]]
"""

HUGE_ROWS = "np.broadcast_to(np.zeros((1, 100000), np.uint8), (1_000_000, 100000))"
HUGE_CASES = {
    # A genotype matrix copy of 1e11 bytes cannot be allocated.
    "packed matrix copy": f"_native.hamming_neighbors_packed({HUGE_ROWS}, 1)",
    # Row copies and the row map of the bit-flip path cannot be allocated.
    "bitflip row copies": f"_native.hamming_bitflip_neighbors({HUGE_ROWS}, 1)",
    # L = 0: every one of 9e10 ordered pairs is an edge; the edge lists cannot fit.
    "packed edge lists": "_native.hamming_neighbors_packed(np.zeros((300000, 0), np.uint8), 0)",
    "strings edge lists": '_native.hamming_neighbors_strings([""] * 300000, 0)',
    "codon edge lists": '_native.codon_neighbors([""] * 300000, 0)',
}


class TestMemoryExhaustion:
    @pytest.mark.parametrize("call", list(HUGE_CASES.values()), ids=list(HUGE_CASES))
    def test_memory_error_then_usable(self, run_python, call):
        # Repeating the failing call shows nothing leaks: a leak of the partial
        # allocations would eat the headroom and make the small call fail.
        code = MEMORY_PRELUDE + f"""
    for attempt in range(3):
        try:
            {call}
        except MemoryError:
            pass
        except BaseException as e:
            print("WRONG", type(e).__module__, type(e).__qualname__, e)
            raise SystemExit(3)
        else:
            print("NO ERROR")
            raise SystemExit(4)
        assert small_call_ok()
    print("OK")
"""
        proc = run_python(code, timeout=120)
        assert proc.returncode == 0 and "OK" in proc.stdout, proc.stdout + proc.stderr


FAKE_NUMPY_FILES = {
    "numpy/__init__.py": '__version__ = "2.1.0"\n',
    "numpy/lib/__init__.py": (
        "class NumpyVersion:\n"
        "    def __init__(self, v):\n"
        "        self.vstring = v\n"
        "        self.major, self.minor, self.bugfix = (int(x) for x in v.split('.')[:3])\n"
    ),
    "numpy/_core/__init__.py": "",
    "numpy/_core/multiarray.py": '_ARRAY_API = "not a capsule"\n',
}

FAULT_REPORT = """
    calls = [
        lambda: _native.hamming_neighbors_strings([], 0),
        lambda: _native.codon_neighbors(["AA", "AC"], 1),
        lambda: _native.hamming_neighbors_packed(object(), 0),
    ]
    for call in calls:
        try:
            call()
        except Exception as e:
            print("CAUGHT AS Exception", type(e), e)
            raise SystemExit(3)
        except BaseException as e:
            t = type(e)
            assert t.__name__ == "InternalFault", t
            assert t.__qualname__ == "InternalFault", t
            assert t.__module__ == "genograph._native", t.__module__
            assert t.__bases__ == (BaseException,), t.__bases__
            assert isinstance(t.__doc__, str) and t.__doc__
            assert len(e.args) == 1 and e.args[0] == str(e)
            assert str(e).startswith("Failed to access NumPy array API capsule"), str(e)
            assert getattr(e, "__notes__", None) is None
            assert not hasattr(_native, t.__name__)
            assert t.__name__ not in _native.__all__
        else:
            print("NO ERROR")
            raise SystemExit(4)
    print("OK")
"""


class TestNumpyUnavailable:
    def test_numpy_blocked(self, run_python):
        code = (
            """
    import sys
    sys.modules["numpy"] = None  # any import of numpy now fails
    from genograph import _native  # must not need NumPy yet
    assert _native.__version__ == "1.1.2"
"""
            + FAULT_REPORT
        )
        proc = run_python(code)
        assert proc.returncode == 0 and "OK" in proc.stdout, proc.stdout + proc.stderr

    def test_array_api_not_a_capsule(self, run_python, tmp_path):
        for rel, text in FAKE_NUMPY_FILES.items():
            path = tmp_path / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        code = (
            f"""
    import sys
    sys.path.insert(0, {str(tmp_path)!r})
    from genograph import _native
    import numpy
    assert numpy.__file__.startswith({str(tmp_path)!r})
"""
            + FAULT_REPORT
        )
        proc = run_python(code)
        assert proc.returncode == 0 and "OK" in proc.stdout, proc.stdout + proc.stderr
