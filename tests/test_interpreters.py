"""Importing the native module in a sub-interpreter, each case in a fresh interpreter.

The module's process-wide objects (NumPy's API table and type objects, the
exception and owner classes) belong to the interpreter that made them, so
from CPython 3.12 on the module declares that it cannot be loaded in
sub-interpreters: a sub-interpreter that checks its extension modules refuses
the import with ImportError instead of handing out the main interpreter's
objects.
"""

from __future__ import annotations

import sys

import pytest

pytestmark = pytest.mark.skipif(
    sys.version_info < (3, 12), reason="sub-interpreters check their extension modules from CPython 3.12 on"
)

# Runs in the main interpreter of a fresh process. The main interpreter uses
# the module first, so that its process-wide objects exist, then a
# sub-interpreter tries to import it and writes the outcome to file
# descriptor 1, which both interpreters share.
SUBINTERPRETER_IMPORT = """
    import os
    import sys

    import numpy as np
    from genograph import _native

    def small_call_ok():
        edges = _native.hamming_neighbors_packed(np.array([[0, 0], [0, 1], [1, 1]], np.uint8), 1)
        return edges.tolist() == [[0, 1], [1, 0], [1, 2], [2, 1]]

    assert small_call_ok()

    CHILD = '''
    import os
    import sys
    sys.path[:] = {{path!r}}
    try:
        from genograph import _native
    except ImportError as error:
        os.write(1, ("REFUSED " + str(error) + "\\\\n").encode())
    except BaseException as error:
        os.write(1, ("OTHER " + type(error).__name__ + ": " + str(error) + "\\\\n").encode())
    else:
        os.write(1, b"LOADED\\\\n")
    '''.format(path=sys.path)

    GIL = {gil!r}  # the sub-interpreter's own GIL, or the main interpreter's

    def run_in_subinterpreter(code):
        try:
            import _interpreters  # CPython 3.13 and later
        except ImportError:
            _interpreters = None
        if _interpreters is not None:
            config = _interpreters.new_config("isolated")  # checks its extension modules
            config.gil = GIL
            interp = _interpreters.create(config)
            try:
                failure = _interpreters.exec(interp, code)
            finally:
                _interpreters.destroy(interp)
            assert failure is None, failure
            return
        try:
            import _testcapi  # CPython 3.12
        except ImportError:
            print("SKIP neither _interpreters nor _testcapi is available")
            raise SystemExit(0)
        status = _testcapi.run_in_subinterp_with_config(
            code,
            use_main_obmalloc=GIL == "shared",
            allow_fork=False,
            allow_exec=False,
            allow_threads=True,
            allow_daemon_threads=False,
            check_multi_interp_extensions=True,
            gil={{"shared": 1, "own": 2}}[GIL],
        )
        assert status == 0, status

    run_in_subinterpreter(CHILD)
    # The refused import leaves the module usable where it was loaded.
    assert small_call_ok()
    print("MAIN OK")
"""


class TestSubinterpreterImport:
    @pytest.mark.parametrize("gil", ["shared", "own"])
    def test_import_refused_with_import_error(self, run_python, gil):
        proc = run_python(SUBINTERPRETER_IMPORT.format(gil=gil))
        assert proc.returncode == 0, proc.stdout + proc.stderr
        if proc.stdout.startswith("SKIP"):
            pytest.skip(proc.stdout.strip())
        lines = proc.stdout.splitlines()
        assert lines[0].startswith("REFUSED "), proc.stdout + proc.stderr
        assert "genograph._native" in lines[0], lines[0]
        assert lines[1:] == ["MAIN OK"], proc.stdout + proc.stderr
