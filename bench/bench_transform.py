"""The exact transform solve of a grid without holes, against a bare DCT pair and the multigrid.

Side by side in one process, on the same unmasked face-crossing grid (a
random gradient, unequal spacings), per grid and precision:

* a bare scipy.fft pair, ``idctn(dctn(a, workers=-1), workers=-1,
  overwrite_x=True)`` (type 2, norm "backward", as the plan uses them) on a
  field of the grid: the transforms alone, the floor of any DCT solve (the
  solve adds two passes over the field, the right-hand side and the division
  by the eigenvalues);
* the transform solve as a one-off call (`transform_solve`: eigenvalues
  formed in the call) and with a kept `TransformPlan`;
* the kept plan's solve followed by `TransformPlan.residual` of its answer
  (what a solve that reports its residual costs);
* the package's own calls, which check the gradient and measure the
  residual: `zelkor.solve` (its default method takes the transform for such
  a grid) and `zelkor.Solver.solve` on a Solver built once for the grid;
* `zelkor.solve(method="multigrid")` at its default tolerance (rtol 1e-6).

Each grid's figures are taken twice: on the machine as it is, and again
beside --busy processes spinning on half the CPUs (bench/busy.py; the
benchmark starts and always stops them), as on a machine shared with other
jobs. Each time is the best of --repeats calls (the multigrid's of half as
many), after one call that is not timed.

Printed: the times in ms, the ratios of the transform solves to the pair (the
mark: the kept plan and the package's calls within 2.5x), the multigrid's
time over the kept plan's,
the residual of the plan's answer, and the largest difference of the
transform's pressure from the multigrid's, relative to the largest pressure;
then where the time goes: each part of a solve timed alone on a field of the
grid (the native right-hand side, scipy.fft's dctn, the native division by
the eigenvalues, idctn, the residual, and the domain check of zelkor.solve).

Not a test: it prints figures.

    python bench/bench_transform.py [--quick] [--repeats 7] [--busy N | --no-load]
"""

import argparse
import os
import signal
import sys
import time

import numpy as np
import scipy
import scipy.fft

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from busy import BusyProcesses, cpu_count  # noqa: E402

import zelkor  # noqa: E402
from zelkor import _core  # noqa: E402
from zelkor._transform import TransformPlan, transform_solve  # noqa: E402

GRIDS = [(1024, 1024), (2048, 2048), (256, 256, 256)]
QUICK_GRIDS = [(256, 256), (512, 512), (64, 64, 64)]
DTYPES = (np.float32, np.float64)
TARGET = 2.5


def best(call, repeats):
    """The least wall time of `repeats` calls, in ms, after one call that is not timed."""
    call()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return 1e3 * min(times)


def fields(shape, dtype, seed=0):
    """A random gradient on the grid, Fortran-ordered [x, y(, z)], and unequal spacings."""
    rng = np.random.default_rng(seed)
    components = [np.asfortranarray(rng.standard_normal(shape).astype(dtype)) for _ in shape]
    spacing = (1.0, 0.75, 1.5)[: len(shape)]
    return components, spacing


def timings(components, spacing, plan, repeats):
    """The times of one grid and precision, in ms, and the multigrid's pressure."""
    scratch = np.asfortranarray(components[0].copy())
    answer = plan.solve(*components)
    solver = zelkor.Solver(np.ones(components[0].shape, dtype=bool), spacing=spacing, indexing="ij",
                           dtype=components[0].dtype)
    assert solver.method == "dct"
    multigrid = {}

    def solve_multigrid():
        multigrid["p"] = zelkor.solve(*components, spacing=spacing, indexing="ij", method="multigrid").pressure

    times = {
        "pair": best(lambda: scipy.fft.idctn(scipy.fft.dctn(scratch, workers=-1), workers=-1, overwrite_x=True),
                     repeats),
        "one-off": best(lambda: transform_solve(*components, spacing=spacing), repeats),
        "kept": best(lambda: plan.solve(*components), repeats),
        "residual": best(lambda: plan.residual(answer, *components), repeats),
        "+residual": best(lambda: plan.residual(plan.solve(*components), *components), repeats),
        "solve": best(lambda: zelkor.solve(*components, spacing=spacing, indexing="ij"), repeats),
        "Solver": best(lambda: solver.solve(*components), repeats),
        "multigrid": best(solve_multigrid, max(1, repeats // 2)),
        **passes(components, spacing, plan, repeats),
    }
    return times, multigrid["p"]


def passes(components, spacing, plan, repeats):
    """The parts of the kept plan's solve, each alone on a field of the grid, in ms: where its time goes."""
    ndim = len(plan.shape)
    rhs = np.empty(plan.shape, dtype=plan.dtype, order="F")
    sz = components[2] if ndim == 3 else None
    axes, threads = plan._axes, plan.threads
    eigenvalues = list(plan._eigenvalues)
    return {
        "rhs pass": best(lambda: _core.transform_rhs(components[0], components[1], sz, list(spacing), ndim, rhs,
                                                     threads=threads), repeats),
        "dctn": best(lambda: scipy.fft.dctn(rhs, type=2, axes=axes, overwrite_x=True, workers=threads), repeats),
        "divide": best(lambda: _core.transform_divide(rhs, eigenvalues, threads=threads), repeats),
        "idctn": best(lambda: scipy.fft.idctn(rhs, type=2, axes=axes, overwrite_x=True, workers=threads), repeats),
        "domain": best(lambda: _core.domain_of(components[0], components[1], sz, threads=threads), repeats),
    }


def run_case(shape, dtype, args):
    """The quiet and the loaded figures of one grid and precision."""
    components, spacing = fields(shape, dtype)
    plan = TransformPlan(shape, spacing, dtype)
    quiet, reference = timings(components, spacing, plan, args.repeats)
    p = plan.solve(*components)
    error = float(np.max(np.abs(p.astype(np.float64) - reference)) / np.max(np.abs(reference)))
    residual = plan.residual(p, *components)
    loaded = None
    if not args.no_load:
        with BusyProcesses(args.busy):
            loaded, _ = timings(components, spacing, plan, args.repeats)
    return quiet, loaded, residual, error


COLUMNS = (f"{'grid':>13} {'dtype':>7} {'load':>6} {'dct pair':>9} {'one-off':>8} {'kept plan':>9} "
           f"{'residual':>8} {'+residual':>9} {'solve':>7} {'Solver':>7} {'multigrid':>9} {'one-off/':>8} {'kept/':>6} "
           f"{'+res/':>6} {'solve/':>6} {'Solver/':>7} "
           f"{'mg/':>6} {'residual':>9} {'vs mg':>8}")
UNITS = (f"{'':>13} {'':>7} {'':>6} {'[ms]':>9} {'[ms]':>8} {'[ms]':>9} {'[ms]':>8} {'[ms]':>9} {'[ms]':>7} "
         f"{'[ms]':>7} {'[ms]':>9} {'pair':>8} {'pair':>6} {'pair':>6} {'pair':>6} {'pair':>7} {'kept':>6} "
         f"{'of plan':>9} {'':>8}")


PARTS = ("rhs pass", "dctn", "divide", "idctn", "residual", "domain")
BREAKDOWN = f"{'grid':>13} {'dtype':>7} {'load':>6} " + " ".join(f"{p:>9}" for p in PARTS) + \
    f" {'kept plan':>9} {'dct pair':>9}"


def line(shape, dtype, load, t, residual, error):
    return (f"{'x'.join(map(str, shape)):>13} {np.dtype(dtype).name:>7} {load:>6} {t['pair']:9.2f} "
            f"{t['one-off']:8.2f} {t['kept']:9.2f} {t['residual']:8.2f} {t['+residual']:9.2f} "
            f"{t['solve']:7.2f} {t['Solver']:7.2f} {t['multigrid']:9.1f} {t['one-off'] / t['pair']:8.2f} "
            f"{t['kept'] / t['pair']:6.2f} {t['+residual'] / t['pair']:6.2f} {t['solve'] / t['pair']:6.2f} "
            f"{t['Solver'] / t['pair']:7.2f} {t['multigrid'] / t['kept']:6.1f} {residual:9.1e} {error:8.1e}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="256^2, 512^2 and 64^3, a smoke run")
    parser.add_argument("--repeats", type=int, default=7, help="timed calls per figure (best of them)")
    parser.add_argument("--busy", type=int, default=cpu_count() // 2, help="busy processes of the loaded runs")
    parser.add_argument("--no-load", action="store_true", help="quiet runs only")
    args = parser.parse_args()
    # A terminated benchmark still stops its busy processes on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    grids = QUICK_GRIDS if args.quick else GRIDS
    load = ", ".join(f"{v:.1f}" for v in os.getloadavg())
    print(f"scipy {scipy.__version__}, numpy {np.__version__}, {cpu_count()} CPUs, load average {load}; "
          f"times in ms, best of {args.repeats} (the multigrid's of {max(1, args.repeats // 2)})"
          + ("" if args.no_load else f"; loaded: beside {args.busy} busy processes"))
    print(COLUMNS)
    print(UNITS)
    print("-" * len(COLUMNS))
    calls = ("kept", "Solver", "solve")
    worst = {(name, call): 0.0 for name in ("quiet", "loaded") for call in calls}
    breakdowns = []
    for shape in grids:
        for dtype in DTYPES:
            quiet, loaded, residual, error = run_case(shape, dtype, args)
            for name, t in (("quiet", quiet), ("loaded", loaded)):
                if t is None:
                    continue
                for call in calls:
                    worst[name, call] = max(worst[name, call], t[call] / t["pair"])
                print(line(shape, dtype, name, t, residual, error), flush=True)
                breakdowns.append((shape, dtype, name, t))
    print()
    print("Where the time goes: the parts of a solve, each alone, in ms (rhs pass, dctn, divide and idctn make "
          "the kept plan; the package's calls add the residual and, zelkor.solve, the domain check)")
    print(BREAKDOWN)
    for shape, dtype, name, t in breakdowns:
        print(f"{'x'.join(map(str, shape)):>13} {np.dtype(dtype).name:>7} {name:>6} "
              + " ".join(f"{t[part]:9.2f}" for part in PARTS) + f" {t['kept']:9.2f} {t['pair']:9.2f}")
    print()
    labels = {"kept": "kept plan", "Solver": "Solver.solve", "solve": "zelkor.solve"}
    for (name, call), ratio in worst.items():
        if name == "loaded" and args.no_load:
            continue
        verdict = "within" if ratio <= TARGET else "beyond"
        print(f"{name}: {labels[call]} over the pair at most {ratio:.2f}x, {verdict} the {TARGET}x mark")


if __name__ == "__main__":
    main()
