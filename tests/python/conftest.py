"""Fixtures shared by the Python tests of zelkor_gpu_bind."""

import os
import subprocess
import sys

import pytest


@pytest.fixture
def run_fresh():
    """Runs Python source in a new interpreter and returns its standard output.

    The child sees the same sys.path as this process, so it imports the same
    zelkor_gpu_bind. Use it for anything that depends on process-wide state,
    such as the notation of standard output before the first solve.
    """

    def run(source, timeout=120):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        done = subprocess.run(
            [sys.executable, "-c", source], env=env, capture_output=True, text=True, timeout=timeout
        )
        assert done.returncode == 0, f"child exited with {done.returncode}:\n{done.stderr}"
        return done.stdout

    return run
