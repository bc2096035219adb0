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
        _native.hamming_neighbors_packed(np.zeros((300, 4), np.uint8), 0)
    _native.hamming_bitflip_neighbors(np.eye(50, dtype=np.uint8), 2)
    _native.hamming_neighbors_strings(["ab"] * 300, 0)
    _native.codon_neighbors(["AA"] * 300, 0)
    # Calls this small run on the calling thread alone: one large enough for
    # the pool starts its threads here, not in the failing call, where their
    # stacks (8 MiB each) would count against the limit. They start one
    # another after the pool's first job, so their number is awaited until
    # it holds still.
    _native.hamming_neighbors_packed(np.random.default_rng(0).integers(0, 2, (40000, 32), dtype=np.uint8), 1)
    import os, time
    seen, since = -1, time.monotonic()
    while time.monotonic() - since < 0.2:
        if len(os.listdir("/proc/self/task")) != seen:
            seen, since = len(os.listdir("/proc/self/task")), time.monotonic()
        time.sleep(0.01)
    limit = vm_bytes() + 2**30  # 1 GiB of headroom
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))

    def small_call_ok():
        a = _native.hamming_neighbors_packed(np.array([[0, 0], [0, 1], [1, 1]], np.uint8), 1)
        b = _native.codon_neighbors(["MKV", "IKV", "CKV"], 1)
        return a.tolist() == [[0, 1], [1, 0], [1, 2], [2, 1]] and b.tolist() == [[0, 1], [1, 0]]

    def headroom_back():
        # Nothing of the failed call may stay allocated: 768 MiB of the 1 GiB
        # margin must be available again (virtual size is what the limit counts).
        block = np.empty(3 * 2**28, np.uint8)
        del block
        return True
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
        code = MEMORY_PRELUDE + f"""
    for attempt in range(2):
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
        assert headroom_back()
    print("OK")
"""
        # One malloc arena for all threads: otherwise every pool thread that first
        # allocates during the failing call reserves an arena of its own (64 MiB of
        # address space each), which would hide the headroom check behind the allocator.
        # A fixed mapping threshold, and the heap's free top given back from 128 KiB:
        # else the C library raises the threshold as large blocks are freed, keeps
        # later ones on its heap, and may keep over 256 MiB of it, all freed, where
        # the threads' blocks interleave.
        allocator = {"MALLOC_ARENA_MAX": "1", "MALLOC_MMAP_THRESHOLD_": "131072", "MALLOC_TRIM_THRESHOLD_": "131072"}
        proc = run_python(code, env=allocator, timeout=120)
        assert proc.returncode == 0 and "OK" in proc.stdout, proc.stdout + proc.stderr


NUMPY_LIB = (
    "class NumpyVersion:\n"
    "    def __init__(self, v):\n"
    "        self.vstring = v\n"
    "        self.major, self.minor, self.bugfix = (int(x) for x in v.split('.')[:3])\n"
)

# A stand-in C API table: a capsule around an array of function pointers, of
# which only the version and byte-order queries are filled in.
FAKE_CAPSULE_MODULE = """
import ctypes

_query = ctypes.CFUNCTYPE(ctypes.c_uint)
_callbacks = {{
    0: _query(lambda: {abi}),  # ABI version
    210: _query(lambda: {endian}),  # byte order: 1 little, 2 big
    211: _query(lambda: {feature}),  # C API feature version
}}
_table = (ctypes.c_void_p * 400)()
for _slot, _fn in _callbacks.items():
    _table[_slot] = ctypes.cast(_fn, ctypes.c_void_p)
_new = ctypes.pythonapi.PyCapsule_New
_new.restype = ctypes.py_object
_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_ARRAY_API = _new(ctypes.addressof(_table), None, None)
"""


def write_fake_numpy(root, version="2.1.0", core="_core", abi=0x2000000, feature=0x12, endian=1):
    """A fake numpy package under root whose C API table reports the given versions.

    The other core directory holds a non-capsule, so reading the wrong one shows
    up as a different reason in the fault text.
    """
    files = {
        "numpy/__init__.py": f"__version__ = {version!r}\n",
        "numpy/lib/__init__.py": NUMPY_LIB,
        "numpy/_core/__init__.py": "",
        "numpy/core/__init__.py": "",
        "numpy/_core/multiarray.py": '_ARRAY_API = "not a capsule"\n',
        "numpy/core/multiarray.py": '_ARRAY_API = "not a capsule"\n',
    }
    if core is not None:
        files[f"numpy/{core}/multiarray.py"] = FAKE_CAPSULE_MODULE.format(abi=abi, feature=feature, endian=endian)
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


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
        write_fake_numpy(tmp_path, core=None)
        proc = run_python(FAKE_PRELUDE.format(root=str(tmp_path)) + FAULT_REPORT)
        assert proc.returncode == 0 and "OK" in proc.stdout, proc.stdout + proc.stderr

    @pytest.mark.parametrize(
        "fake, reason",
        [
            (
                dict(abi=0x3000000),
                "module compiled against ABI version 0x2000000 but this version of numpy is 0x3000000",
            ),
            # Numpy 1.x keeps its core under numpy.core.
            (
                dict(version="1.26.4", core="core", abi=0x3000000),
                "module compiled against ABI version 0x2000000 but this version of numpy is 0x3000000",
            ),
            (dict(feature=0x9), "but the running NumPy has C-API version 0x9"),
            (dict(endian=2), "module compiled as little endian, but detected different endianness at runtime"),
        ],
        ids=["abi too new", "abi too new, numpy 1.x", "api too old", "big endian"],
    )
    def test_unsupported_numpy_reported(self, run_python, tmp_path, fake, reason):
        write_fake_numpy(tmp_path, **fake)
        code = FAKE_PRELUDE.format(root=str(tmp_path)) + f"""
    try:
        _native.hamming_neighbors_strings([], 0)
    except Exception as e:
        raise SystemExit(f"caught as Exception: {{e!r}}")
    except BaseException as e:
        print(type(e).__name__)
        print(str(e))
"""
        proc = run_python(code)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        kind, _, text = proc.stdout.partition("\n")
        assert kind == "InternalFault"
        assert text.startswith("Failed to access NumPy array API capsule"), text
        assert reason in text, text
        if "C-API" in reason:
            assert "module was compiled against NumPy C-API version 0x" in text, text


FAKE_PRELUDE = """
    import sys
    sys.path.insert(0, {root!r})
    from genograph import _native
    import numpy
    assert numpy.__file__.startswith({root!r})
"""
