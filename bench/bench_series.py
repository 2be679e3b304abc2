"""Throughput of zelkor.solve_series: snapshots per second with 1, 2, ... all workers.

A synthetic time-resolved series (a smooth field drifting from snapshot to
snapshot, plus measurement noise and a few holes) is solved locally with a
given number of workers (snapshots solved at once), each solve getting
cores // workers threads, warm-starting each snapshot from the previous one.
Every configuration solves the same series after one warm-up run; the best of
`--repeat` runs is reported.

With `--cluster`, a Dask LocalCluster of worker processes is started first
and kept open while the local runs are timed, as in a session that also has a
cluster: distributed writes OMP_NUM_THREADS=1 into this process's environment
when it spawns its workers, and the local runs must not take that for the
user's setting.

With `--targets`, two other runs instead, on a fixed-body series (the same
round body of NaN in every snapshot, no other holes, as a validated PIV series
around a model):

* `solve_series` with one worker against a loop of fresh `zelkor.solve` calls
  with the same warm starts (each snapshot from the previous pressure), all
  threads for both: the series keeps one set-up for the whole run (target:
  at most 0.7x the loop's time), and the series' solves alone (one
  `zelkor.Solver` built beforehand, a loop of its solves into one stack),
  for what the series adds to them; they alternate, --repeat rounds, the
  median kept;
* the table of series throughput, snapshots per second at 128², 256², 512²
  and 1024², masked (the body) and unmasked, with one worker (all threads)
  and with a worker per core (one thread each), beside the same-run
  throughput of a scipy.fft dctn + idctn pair on the same grid with the same
  threads (one pair at a time with all threads, or a pair per core with one
  thread each).

These figures are written into docs/benchmarks.md between the lines
<!-- series:begin --> and <!-- series:end --> (--no-docs leaves it alone);
--quick runs a few minutes on shorter series.

Not a test: it prints figures. On a shared machine they are noisy.

    python bench/bench_series.py [--snapshots 200] [--n 256] [--method multigrid] [--workers 1,2,all] [--threads N]
                                 [--cluster]
    python bench/bench_series.py --targets [--quick] [--repeat 3] [--no-docs]
"""

import argparse
import os
import statistics
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.fft

import zelkor
from zelkor.series import available_cores

from bench_multigrid import DOCS, markdown_table, pretty
from bench_solve import print_table
from bench_solver import alternating, header_lines, splice

BEGIN, END = "<!-- series:begin -->", "<!-- series:end -->"
# Grid side: snapshots of the throughput runs (full, --quick).
THROUGHPUT = {128: (400, 100), 256: (200, 60), 512: (80, 24), 1024: (32, 12)}
# Grid side and snapshots of the fixed-body series against the loop of fresh solves.
AGAINST_LOOP = [(256, 100, 40), (512, 50, 20), (1024, 20, 8)]
LOOP_TARGET = 0.7


def synthetic_series(nt, n, seed=0):
    rng = np.random.default_rng(seed)
    h = 1.0 / n
    x = h * np.arange(n)
    X, Y = np.meshgrid(x, x, indexing="ij")
    t = 0.02 * np.arange(nt)[:, None, None]
    Sx = (2 * np.pi * np.cos(2 * np.pi * (X - t)) * np.sin(3 * Y) + Y).astype(np.float64)
    Sy = (3 * np.sin(2 * np.pi * (X - t)) * np.cos(3 * Y) + X).astype(np.float64)
    Sx += 0.05 * rng.standard_normal(Sx.shape)
    Sy += 0.05 * rng.standard_normal(Sy.shape)
    holes = rng.random(Sx.shape) < 0.002
    Sx[holes] = np.nan
    return Sx, Sy, h


def fixed_body_series(nt, n, masked, seed=0):
    """A drifting smooth field with noise on the unit square, [t, x, y]; a round
    body of NaN at the same place in every snapshot when `masked`."""
    rng = np.random.default_rng(seed)
    h = 1.0 / n
    x = h * (np.arange(n) + 0.5)
    X, Y = np.meshgrid(x, x, indexing="ij")
    Sx = np.empty((nt, n, n))
    Sy = np.empty((nt, n, n))
    for k in range(nt):
        t = 0.02 * k
        Sx[k] = 2 * np.pi * np.cos(2 * np.pi * (X - t)) * np.sin(3 * Y) + Y + 0.05 * rng.standard_normal((n, n))
        Sy[k] = 3 * np.sin(2 * np.pi * (X - t)) * np.cos(3 * Y) + X + 0.05 * rng.standard_normal((n, n))
    if masked:
        body = (X - 0.6) ** 2 + (Y - 0.5) ** 2 < 0.15**2
        Sx[:, body] = np.nan
        Sy[:, body] = np.nan
    return Sx, Sy, h


def fresh_loop(Sx, Sy, h, threads, warm=True):
    """A loop of `zelkor.solve`, each snapshot warm-started from the pressure before it (or,
    not `warm`, from zero, as a plain loop over the snapshots solves them), the pressures kept
    in one stack as the series keeps them."""
    pressure = np.empty(Sx.shape)
    previous = None
    for k, (sx, sy) in enumerate(zip(Sx, Sy)):
        pressure[k] = zelkor.solve(sx, sy, spacing=h, indexing="ij", x0=previous, threads=threads).pressure
        previous = pressure[k] if warm else None
    return pressure


def kept_loop(solver, Sx, Sy):
    """The solves of the series alone: one `zelkor.Solver` built beforehand, each snapshot warm-started
    from the pressure before it and solved into its slot of one stack."""
    pressure = np.empty(Sx.shape)
    previous = None
    for k, (sx, sy) in enumerate(zip(Sx, Sy)):
        previous = solver.solve(sx, sy, x0=previous, out=pressure[k]).pressure
    return pressure


def against_loop(args, cores):
    rows = []
    for n, nt, quick_nt in AGAINST_LOOP:
        Sx, Sy, h = fixed_body_series(quick_nt if args.quick else nt, n, masked=True)
        solver = zelkor.Solver(np.isfinite(Sx[0]) & np.isfinite(Sy[0]), spacing=h, indexing="ij", threads=cores)
        times, _ = alternating({
            "series": lambda: zelkor.solve_series(Sx, Sy, spacing=h, indexing="ij", workers=1, threads=cores,
                                                  progress=False),
            "loop": lambda: fresh_loop(Sx, Sy, h, cores),
            "cold loop": lambda: fresh_loop(Sx, Sy, h, cores, warm=False),
            "kept": lambda: kept_loop(solver, Sx, Sy),
        }, args.repeat)
        median = {k: statistics.median(v) for k, v in times.items()}
        ratio = median["series"] / median["loop"]
        cold = median["series"] / median["cold loop"]
        rows.append({"grid": pretty((n, n)), "snapshots": f"{len(Sx)}",
                     "loop [ms/snapshot]": f"{1e3 * median['loop'] / len(Sx):.2f}",
                     "series [ms/snapshot]": f"{1e3 * median['series'] / len(Sx):.2f}",
                     "series/loop": f"{ratio:.2f}",
                     "target": f"<= {LOOP_TARGET:g}: {'met' if ratio <= LOOP_TARGET else 'NOT met'}",
                     "cold loop [ms/snapshot]": f"{1e3 * median['cold loop'] / len(Sx):.2f}",
                     "series/cold loop": f"{cold:.2f}",
                     "target (cold)": f"<= {LOOP_TARGET:g}: {'met' if cold <= LOOP_TARGET else 'NOT met'}",
                     "kept solves [ms/snapshot]": f"{1e3 * median['kept'] / len(Sx):.2f}",
                     "series/kept": f"{median['series'] / median['kept']:.2f}"})
        print("  " + "  ".join(f"{k} {v}" for k, v in rows[-1].items()), flush=True)
    return rows


def dct_throughput(n, workers, threads, seconds=0.5):
    """dctn + idctn pairs per second on an n x n float64 grid: `workers` pairs at once, each with `threads`."""
    fields = [np.random.default_rng(k).standard_normal((n, n)) for k in range(workers)]

    def pairs(a, stop):
        done = 0
        while time.perf_counter() < stop:
            scipy.fft.idctn(scipy.fft.dctn(a, type=2, workers=threads), type=2, workers=threads, overwrite_x=True)
            done += 1
        return done

    with ThreadPoolExecutor(max_workers=workers) as pool:
        list(pool.map(lambda a: pairs(a, time.perf_counter() + 0.05), fields))  # plans and pages
        start = time.perf_counter()
        done = sum(pool.map(lambda a: pairs(a, start + seconds), fields))
        return done / (time.perf_counter() - start)


def throughput(args, cores):
    rows = []
    for n, (nt, quick_nt) in THROUGHPUT.items():
        for masked in (True, False):
            Sx, Sy, h = fixed_body_series(quick_nt if args.quick else nt, n, masked)
            for workers, threads in ((1, cores), (cores, 1)):
                kw = dict(spacing=h, indexing="ij", workers=workers, threads=threads, progress=False)
                zelkor.solve_series(Sx[:workers], Sy[:workers], **kw)  # not timed
                best = None
                for _ in range(args.repeat):
                    r = zelkor.solve_series(Sx, Sy, **kw)
                    best = r.seconds if best is None else min(best, r.seconds)
                dct = dct_throughput(n, workers, threads)
                rate = len(Sx) / best
                rows.append({"grid": pretty((n, n)), "domain": "body" if masked else "full",
                             "workers x threads": f"{workers} x {threads}",
                             "snapshots/s": f"{rate:.1f}", "DCT pairs/s": f"{dct:.1f}",
                             "DCT/series": f"{dct / rate:.1f}", "mean its": f"{r.iterations.mean():.1f}"})
                print("  " + "  ".join(f"{k} {v}" for k, v in rows[-1].items()), flush=True)
    return rows


def targets(args):
    cores = available_cores()
    header = header_lines(f"series: default method, rtol 1e-6, best or median of {args.repeat}")
    for line in header:
        print(line)
    print("fixed-body series, one worker, against a loop of fresh solves:")
    loop_rows = against_loop(args, cores)
    print("series throughput:")
    rate_rows = throughput(args, cores)
    print()
    print_table(loop_rows)
    print()
    print_table(rate_rows)
    if args.no_docs:
        return
    block = [BEGIN, "", "## Series on a kept set-up", "",
             "Written by `python bench/bench_series.py --targets` (rerun it to refresh this",
             "section). A fixed-body series: a drifting smooth field with white noise (0.05)",
             "and the same round body of NaN (radius 0.15) in every snapshot, `solve_series`",
             "at its defaults (rtol 1e-6, each snapshot warm-started from the one before it).", ""]
    block += [f"    {line}" for line in header] + [""]
    block += ["One worker with all threads against a loop of fresh `zelkor.solve` calls with",
              "the same warm starts and threads that keeps its pressures in one stack as the",
              "series does: the series builds one set-up for all its snapshots. `cold loop`:",
              "the same loop with every snapshot started from zero, as a plain loop over the",
              "snapshots solves them (the series' own warm start then counts too). Median of",
              "the rounds, series and loops alternating. `kept solves`: the series' solves",
              "alone, a loop of `Solver.solve` on one set-up built beforehand, with the same",
              "warm starts, each into its slot of one stack (`series/kept`: what the series",
              "adds, its set-up among it).", ""]
    block += markdown_table(loop_rows) + [""]
    block += ["Throughput: snapshots per second of the whole series (best of the runs), with",
              "one worker of all threads or one worker per core of one thread each; `full`:",
              "no body, no hole, solved by the transform (the default method's choice for a",
              "whole grid; it has no iterations). `DCT pairs/s`: in the same run, a scipy.fft",
              "`dctn` + `idctn` pair on a field of the same grid, float64, with the same",
              "threads (one pair at a time with all of them, or one pair per core at once).", ""]
    block += markdown_table(rate_rows) + ["", END]
    splice(DOCS, BEGIN, END, block)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--snapshots", type=int, default=200)
    parser.add_argument("--n", type=int, default=256, help="grid of n x n cells")
    parser.add_argument("--method", default="multigrid", choices=("multigrid", "cg"))
    parser.add_argument("--stencil", default="face-crossing", choices=("face-crossing", "cell-centered"))
    parser.add_argument("--rtol", type=float, default=1e-6)
    parser.add_argument("--workers", default="1,2,all", help="comma-separated counts; 'all' = every core, 'auto' = solve_series' own choice")
    parser.add_argument("--threads", type=int, help="threads of each solve (default: cores // workers)")
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--cluster", action="store_true",
                        help="time the local runs with a Dask LocalCluster of one worker process open")
    parser.add_argument("--targets", action="store_true",
                        help="the fixed-body series against fresh solves and the throughput table")
    parser.add_argument("--quick", action="store_true", help="with --targets: shorter series")
    parser.add_argument("--no-docs", action="store_true", help="print only; docs/benchmarks.md is left alone")
    args = parser.parse_args()
    if args.targets:
        targets(args)
        return

    omp_before = os.environ.get("OMP_NUM_THREADS", "unset")
    cluster = None
    if args.cluster:
        from distributed import LocalCluster

        cluster = LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=":0")
        print(f"LocalCluster open: OMP_NUM_THREADS {omp_before} before it, "
              f"{os.environ.get('OMP_NUM_THREADS', 'unset')} after")
    try:
        run(args)
    finally:
        if cluster is not None:
            cluster.close()


def run(args):
    cores = available_cores()
    counts = [cores if w == "all" else None if w == "auto" else int(w) for w in args.workers.split(",")]
    Sx, Sy, h = synthetic_series(args.snapshots, args.n)
    print(f"{args.snapshots} snapshots of {args.n}x{args.n}, method={args.method}, stencil={args.stencil},"
          f" rtol={args.rtol:g}; {cores} cores (os.cpu_count() = {os.cpu_count()})")
    kw = dict(spacing=h, method=args.method, stencil=args.stencil, rtol=args.rtol, indexing="ij", progress=False)
    zelkor.solve_series(Sx[:4], Sy[:4], workers=1, **kw)  # warm-up: libraries, thread pools
    one = zelkor.solve(Sx[0], Sy[0], spacing=h, method=args.method, stencil=args.stencil, rtol=args.rtol,
                       indexing="ij")
    print(f"one snapshot alone: {one.iterations} iterations, {one.seconds * 1e3:.1f} ms")
    print(f"{'workers':>8} {'threads':>8} {'seconds':>9} {'snapshots/s':>12} {'mean its':>9} {'converged':>10}")
    for workers in counts:  # None: solve_series chooses
        best = None
        for _ in range(args.repeat):
            start = time.perf_counter()
            r = zelkor.solve_series(Sx, Sy, workers=workers, threads=args.threads, **kw)
            seconds = time.perf_counter() - start
            best = seconds if best is None else min(best, seconds)
        print(f"{r.workers:>8} {r.threads:>8} {best:>9.3f} {args.snapshots / best:>12.1f}"
              f" {r.iterations.mean():>9.1f} {int(r.converged.sum()):>6}/{args.snapshots}")


if __name__ == "__main__":
    main()
