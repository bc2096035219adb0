"""Shared fixtures: a seeded random generator and a runner for fresh interpreters."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

# A run started in the background of a shell without job control inherits
# SIGINT ignored, and so would every child: their interpreters then install
# no KeyboardInterrupt handler, and the Ctrl-C tests could not interrupt
# anything. The children exec'd from here get the default action back.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


@pytest.fixture
def run_python():
    """Run a snippet in a fresh interpreter and return the CompletedProcess.

    The worker-pool size variable is removed from the environment unless the
    caller sets it; a value of None removes a variable.
    """

    def run(code: str, env: dict | None = None, timeout: float = 60):
        full_env = dict(os.environ)
        full_env.pop("GENOGRAPH_NUM_THREADS", None)
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            env=full_env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return run
