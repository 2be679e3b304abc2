"""Busy processes for the loaded runs of the benchmarks.

`with BusyProcesses(n):` starts n processes that each spin in a loop, as the
other jobs of a shared machine do, and stops them when the block ends, on
every path (an exception, Ctrl-C, or SIGTERM once the benchmark turns it into
SystemExit). A busy process also ends by itself once the benchmark is gone.
"""

import multiprocessing
import os
import time


def spin(stop, parent):
    # Also ends when the benchmark itself is gone.
    while not stop.is_set() and os.getppid() == parent:
        for _ in range(100_000):
            pass


class BusyProcesses:
    """`count` processes spinning until the block ends (stopped on every path)."""

    def __init__(self, count):
        self.count = count

    def __enter__(self):
        self._stop = multiprocessing.Event()
        self._procs = [multiprocessing.Process(target=spin, args=(self._stop, os.getpid()), daemon=True)
                       for _ in range(self.count)]
        try:
            for proc in self._procs:
                proc.start()
            time.sleep(0.5)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for proc in self._procs:
            if proc.is_alive():
                proc.join(timeout=1.0)
            if proc.is_alive():
                proc.terminate()
                proc.join()


def cpu_count():
    """The CPUs this process may run on."""
    return len(os.sched_getaffinity(0))
