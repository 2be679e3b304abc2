"""Host CG time per iteration, quiet and beside busy processes, against SciPy.

For each case the host solve of zelkor_gpu_bind and scipy.sparse.linalg.cg
run on the same system (assembled as in bench_solve.py: the Gaussian bump
beside a masked hole), first on a quiet machine, then beside nproc/2 busy
processes that this script starts (each spins in a loop) and always stops.
The STREAM triad bandwidth of the machine is measured in the same run by the
bench_triad program (built from bench/bench_triad.cpp in test builds), and
each case's effective bandwidth is printed as a fraction of it.

Not a test: it prints figures.

Time per iteration. Ours: (total - setup) / (iterations - 1), setup being a
solve that stops in its first iteration (weights, right-hand side, initial
residual), with SolverToleranceRel --rtol and SolverToleranceAbs 0. SciPy:
total / iterations of cg(rtol=--rtol, atol=0) capped at --scipy-budget seconds.

    PYTHONPATH=build/<dir> python bench/bench_host.py [--cases 1024,128x] [--quick]
        [--triad build/<dir>/bench_triad] [--fields 12] [--no-load]
"""

import argparse
import glob
import os
import pathlib
import signal
import subprocess
import sys

import numpy as np
import scipy

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_solve import assemble, label, run_ours, run_scipy, test_field  # noqa: E402
from busy import BusyProcesses, cpu_count  # noqa: E402

import zelkor_gpu_bind  # noqa: E402

CASES = [
    ((1024, 1024), "face-crossing", np.float32),
    ((1024, 1024), "face-crossing", np.float64),
    ((1024, 1024), "cell-centered", np.float32),
    ((128, 128, 128), "face-crossing", np.float32),
    ((128, 128, 128), "cell-centered", np.float32),
    ((128, 128, 128), "face-crossing", np.float64),
    ((128, 128, 128), "cell-centered", np.float64),
    ((2048, 2048), "face-crossing", np.float32),
    ((2048, 2048), "face-crossing", np.float64),
    ((192, 192, 192), "face-crossing", np.float32),
    ((192, 192, 192), "face-crossing", np.float64),
    ((192, 192, 192), "cell-centered", np.float32),
]
QUICK_CASES = [((256, 256), "face-crossing", np.float32), ((64, 64, 64), "cell-centered", np.float64)]

# Memory traffic of one fused iteration, in fields of N elements (all cells of
# the grid): p = beta p + r (reads p, r, writes p: 3), q = A p with p.q (reads p
# and the mask b, writes q; the neighbours come from cache: 3), r -= alpha q,
# x += alpha p with r.r (reads r, q, x, p, writes r, x: 6). The separate
# primitives of the reference iteration move 26 fields (--fields 26).
FIELDS_PER_ITERATION = 12


def find_triad(given):
    if given:
        return given
    here = pathlib.Path(__file__).resolve().parent.parent
    found = sorted(glob.glob(str(here / "build" / "*" / "bench_triad")), key=os.path.getmtime)
    return found[-1] if found else None


def triad_bandwidth(program, elements):
    if program is None:
        return None
    out = subprocess.run([program, str(elements)], capture_output=True, text=True, check=True).stdout
    return float(out.split()[1]) * 1e9


def our_per_iteration(sources, h, kernel, rtol, repeats):
    short = min(run_ours(sources, h, kernel, 1e30)[2] for _ in range(repeats))
    runs = [run_ours(sources, h, kernel, rtol) for _ in range(repeats)]
    _, iterations, total, _ = min(runs, key=lambda run: run[2])
    per_iteration = (total - short) / max(iterations - 1, 1)
    return (per_iteration if per_iteration > 0 else total / iterations), iterations


def scipy_per_iteration(A, b, rtol, budget):
    estimate = min(run[2] / max(run[1], 1) for run in (run_scipy(A, b, rtol, 5) for _ in range(2)))
    maxiter = int(max(10, budget / estimate))
    _, iterations, total, _ = run_scipy(A, b, rtol, maxiter)
    return total / max(iterations, 1)


def measure(case, args, triad):
    shape, kernel, dtype = case
    h = (1.0,) * len(shape)
    sources, inside = test_field(shape, h)
    A64, b64, _ = assemble(sources, inside, h, kernel)
    A, b = A64.astype(dtype), b64.astype(dtype)
    ours = [np.asfortranarray(s, dtype=dtype) for s in sources]
    del sources, A64, b64
    row = {"case": label(shape, kernel, dtype)}
    quiet, iterations = our_per_iteration(ours, h, kernel, args.rtol, args.repeat)
    sp_quiet = scipy_per_iteration(A, b, args.rtol, args.scipy_budget)
    row.update({"it": str(iterations), "ms/it": f"{1e3 * quiet:.3f}",
                "SciPy ms/it": f"{1e3 * sp_quiet:.2f}", "vs SciPy": f"{sp_quiet / quiet:.1f}x"})
    bandwidth = args.fields * np.prod(shape) * np.dtype(dtype).itemsize / quiet
    row["GB/s"] = f"{bandwidth / 1e9:.1f}"
    row["of triad"] = f"{100 * bandwidth / triad:.0f}%" if triad else "-"
    if not args.no_load:
        with BusyProcesses(args.busy):
            loaded, _ = our_per_iteration(ours, h, kernel, args.rtol, args.repeat)
            sp_loaded = scipy_per_iteration(A, b, args.rtol, args.scipy_budget)
        row.update({"loaded ms/it": f"{1e3 * loaded:.3f}", "loaded/quiet": f"{loaded / quiet:.2f}x",
                    "SciPy loaded": f"{1e3 * sp_loaded:.2f}", "vs SciPy loaded": f"{sp_loaded / loaded:.1f}x"})
    return row


def print_table(rows):
    keys = list(rows[0])
    widths = [max(len(k), *(len(r.get(k, "")) for r in rows)) for k in keys]
    line = lambda cells: "  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                                   for i, (c, w) in enumerate(zip(cells, widths)))
    print(line(keys))
    print(line(["-" * w for w in widths]))
    for r in rows:
        print(line([r.get(k, "") for k in keys]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", default="", help="comma-separated substrings of case labels")
    parser.add_argument("--quick", action="store_true", help="two small cases only")
    parser.add_argument("--rtol", type=float, default=1e-4, help="SolverToleranceRel and SciPy's rtol")
    parser.add_argument("--repeat", type=int, default=2, help="runs per measurement of ours, the fastest kept")
    parser.add_argument("--scipy-budget", type=float, default=2.0, help="seconds per SciPy solve")
    cpus = cpu_count()
    parser.add_argument("--busy", type=int, default=cpus // 2, help="busy processes of the loaded runs")
    parser.add_argument("--no-load", action="store_true", help="quiet runs only")
    parser.add_argument("--triad", default="", help="the bench_triad program (default: newest build/*/bench_triad)")
    parser.add_argument("--triad-elements", type=int, default=1 << 26, help="elements per triad array")
    parser.add_argument("--fields", type=float, default=FIELDS_PER_ITERATION,
                        help="fields of N elements moved per iteration (the traffic model)")
    args = parser.parse_args()
    # A terminated benchmark still stops its busy processes on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    patterns = [p for p in args.cases.split(",") if p]
    cases = [c for c in (QUICK_CASES if args.quick else CASES)
             if not patterns or any(p in label(*c) for p in patterns)]
    program = find_triad(args.triad)
    triad = triad_bandwidth(program, args.triad_elements)
    print(f"host solve of {zelkor_gpu_bind.__file__}")
    print(f"scipy {scipy.__version__}; {cpus} CPUs; OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}; "
          f"loaded runs beside {args.busy} busy processes; rtol {args.rtol:g}, atol 0")
    print(f"triad ({program}): " + (f"{triad / 1e9:.1f} GB/s" if triad else "not measured"))
    print(f"traffic model: {args.fields:g} N sizeof(T) bytes per iteration")
    print("load average at start: %.2f %.2f %.2f\n" % os.getloadavg(), flush=True)
    rows = []
    for case in cases:
        rows.append(measure(case, args, triad))
        print("  " + "  ".join(f"{k} {v}" for k, v in rows[-1].items()), flush=True)
    if rows:
        print()
        print_table(rows)


if __name__ == "__main__":
    main()
