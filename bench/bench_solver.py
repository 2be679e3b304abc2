"""A kept set-up against a fresh solve: `zelkor.Solver.solve` vs `zelkor.solve` on the same masked field.

Side by side in one process, per grid and precision, face-crossing stencil:

* fresh: ``zelkor.solve(Sx, Sy[, Sz], spacing=h)``, the wall time of the call,
  which builds the multigrid hierarchy and finds the domain each time;
* kept: ``solver.solve(Sx, Sy[, Sz])`` on a ``zelkor.Solver`` built once for
  the field's domain (its build is timed once and shown apart).

The field is that of bench_multigrid.py: one cosine wave per axis, a Gaussian
bump, 1 % white noise and a round body of NaN (radius 0.15 of the unit square
or cube), so every grid is masked and both calls solve it by the multigrid.
The two kinds of call alternate, one of each per round, so that a stall of a
shared machine falls on both; --runs rounds (10 or more), after one round that
is not timed. Printed: the median and the range of each, the ratio of the
medians against the target of the grid (<= 0.6 at 256² and 512², <= 0.7 at
1024² and 128³), and how far the kept solve's pressure lies from the fresh
one's (the kept set-up sums over blocks of its own on small grids, and its
cycle visits the coarsest level less often: the same answer to the
tolerance, not the same bits).

Then the same again beside --busy processes spinning (half the CPUs by
default; the benchmark starts and always stops them), as on a machine shared
with other jobs (--no-load leaves that out).

Not a test: it prints figures and writes them into docs/benchmarks.md between
the lines <!-- solver:begin --> and <!-- solver:end -->.

    python bench/bench_solver.py [--quick] [--runs 11] [--busy N | --no-load] [--no-docs]
"""

import argparse
import datetime
import os
import platform
import signal
import statistics
import sys
import time
import warnings

import numpy as np
import scipy

from bench_multigrid import DOCS, bench_field, markdown_table, pretty
from bench_solve import print_table
from busy import BusyProcesses, cpu_count

GRIDS = [(256, 256), (512, 512), (1024, 1024), (128, 128, 128)]
QUICK_GRIDS = [(256, 256), (512, 512), (64, 64, 64)]
DTYPES = (np.float64, np.float32)
# Kept time over fresh time, at most.
TARGETS = {(256, 256): 0.6, (512, 512): 0.6, (1024, 1024): 0.7, (128, 128, 128): 0.7}
BEGIN, END = "<!-- solver:begin -->", "<!-- solver:end -->"


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def alternating(calls, rounds):
    """Seconds of each named call over `rounds` rounds of one call of each, in turn, so
    that a stall of a shared machine falls on all of them, after a round that is not
    timed; and the results of that first round."""
    results = {name: call() for name, call in calls.items()}
    times = {name: [] for name in calls}
    for _ in range(rounds):
        for name, call in calls.items():
            times[name].append(timed(call)[0])
    return times, results


def spread(times):
    """Median and range in ms."""
    ms = [1e3 * t for t in times]
    return statistics.median(ms), min(ms), max(ms)


def compare(zelkor, grads, inside, h, runs):
    """Fresh and kept solves of one field, alternating: their times and results."""
    solver_seconds, solver = timed(lambda: zelkor.Solver(inside, spacing=h, indexing="ij", dtype=grads[0].dtype))
    calls = {"fresh": lambda: zelkor.solve(*grads, spacing=h, indexing="ij"), "kept": lambda: solver.solve(*grads)}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # reported through the result's reason
        times, results = alternating(calls, runs)
    return times, results, solver_seconds


def row(shape, dtype, times, results, solver_seconds, loaded):
    fresh, kept = spread(times["fresh"]), spread(times["kept"])
    ratio = kept[0] / fresh[0]
    a, b = results["fresh"], results["kept"]
    same = np.array_equal(a.pressure, b.pressure, equal_nan=True) and a.iterations == b.iterations
    apart = np.nanmax(np.abs(b.pressure - a.pressure)) / np.nanmax(np.abs(a.pressure))
    bound = TARGETS.get(tuple(shape))
    return {
        "grid": pretty(shape), "dtype": np.dtype(dtype).name, "load": "busy" if loaded else "quiet",
        "fresh [ms]": f"{fresh[0]:.2f} ({fresh[1]:.2f}-{fresh[2]:.2f})",
        "kept [ms]": f"{kept[0]:.2f} ({kept[1]:.2f}-{kept[2]:.2f})",
        "kept/fresh": f"{ratio:.2f}",
        "target": "-" if bound is None else f"<= {bound:g}: {'met' if ratio <= bound else 'NOT met'}",
        "build [ms]": f"{1e3 * solver_seconds:.2f}",
        "its": f"{b.iterations}" if a.iterations == b.iterations else f"{b.iterations} (fresh {a.iterations})",
        "kept-fresh": "same bits" if same else f"{apart:.1e}",
    }


def run(zelkor, grids, args, loaded):
    rows = []
    for shape in grids:
        grads, inside, h, _ = bench_field(shape)
        for dtype in DTYPES:
            inputs = [g.astype(dtype) for g in grads]
            times, results, solver_seconds = compare(zelkor, inputs, inside, h, args.runs)
            rows.append(row(shape, dtype, times, results, solver_seconds, loaded))
            print("  " + "  ".join(f"{k} {v}" for k, v in rows[-1].items()), flush=True)
    return rows


def splice(path, begin, end, block):
    """`block` (its lines, the marker lines first and last) in place of the marked section of
    the page at `path`, or appended to it; the rest of the page is kept."""
    text = open(path).read() if os.path.exists(path) else ""
    lines = text.splitlines()
    if begin in lines and end in lines and lines.index(begin) < lines.index(end):
        lines = lines[:lines.index(begin)] + block + lines[lines.index(end) + 1:]
    else:
        lines = lines + ([""] if lines and lines[-1].strip() else []) + block
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


def header_lines(what):
    import zelkor

    return [f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC; "
            f"{platform.processor() or platform.machine()}, {os.cpu_count()} CPUs, "
            f"{zelkor.series.available_cores()} for the solves, "
            f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}; numpy {np.__version__}, "
            f"scipy {scipy.__version__}; {what}",
            "load average at start: %.2f %.2f %.2f (machine shared with other jobs)" % os.getloadavg()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small grids only, a smoke run")
    parser.add_argument("--runs", type=int, default=11, help="timed rounds of each pair (10 or more)")
    parser.add_argument("--busy", type=int, default=cpu_count() // 2, help="busy processes of the loaded runs")
    parser.add_argument("--no-load", action="store_true", help="quiet runs only")
    parser.add_argument("--no-docs", action="store_true", help="print only; docs/benchmarks.md is left alone")
    args = parser.parse_args()
    # A terminated benchmark still stops its busy processes on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    import zelkor
    import zelkor.series

    grids = QUICK_GRIDS if args.quick else GRIDS
    load = "" if args.no_load else f"; loaded runs beside {args.busy} busy processes"
    header = header_lines(f"face-crossing, rtol 1e-6, {args.runs} rounds{load}")
    for line in header:
        print(line)
    rows = run(zelkor, grids, args, loaded=False)
    if not args.no_load:
        with BusyProcesses(args.busy):
            rows += run(zelkor, grids, args, loaded=True)
    print()
    print_table(rows)
    if args.no_docs:
        return
    block = [BEGIN, "", "## A kept set-up: `Solver.solve` against a fresh `solve`", "",
             "Written by `bench/bench_solver.py` (rerun it to refresh this section). The field",
             "of the multigrid section (a round body of NaN, so the multigrid solves every",
             "grid), face-crossing, rtol 1e-6, all threads. `fresh`: `zelkor.solve`, which",
             "finds the domain and builds the multigrid hierarchy in each call; `kept`:",
             "`solver.solve` on one `zelkor.Solver` built for the field's domain (`build`: its",
             "construction, once). The two alternate, one of each per round, after a round",
             "that is not timed; median (min-max) of the rounds. `kept-fresh`: the largest",
             "difference of the two pressures relative to the largest pressure (the kept set-up",
             "cuts the finest level into smaller blocks on small grids, so that more threads",
             "share its loops, and visits the coarsest level once from the level above it), or",
             "`same bits`. `busy`: beside busy processes spinning on half the CPUs.", ""]
    block += [f"    {line}" for line in header] + [""] + markdown_table(rows) + ["", END]
    splice(DOCS, BEGIN, END, block)


if __name__ == "__main__":
    main()
