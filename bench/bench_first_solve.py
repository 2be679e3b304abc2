"""What the first zelkor.solve of a process costs beside the later ones.

Each repeat is a fresh interpreter: it imports NumPy, then zelkor, then
solves the same gradient field several times in a row, and reports the wall
and CPU time of the imports and of every solve, the threads the process has
once it has imported zelkor, and of the first solve also the time of its
first native call (which also starts the solve's threads: the OpenMP
runtime's team and the block loops' workers). The parent prints, per case,
the median and the range over the repeats.

The `dctn` case times, instead of a solve, a scipy.fft dctn + idctn pair of a
field of the same size with all workers (what the transform solve of a grid
without holes runs), and in the last column the import of scipy.fft, which
its first pair pays for where nothing imported it before.

The CPU time counts every thread of the process, those of the BLAS libraries
that NumPy and SciPy load too: each starts one thread fewer than there are
CPUs as it loads, and they poll for work for a while (0.1-0.15 s here) before
they sleep, beside whatever the process runs meanwhile. The threads column
shows which of them the imports started: the interpreter's own and NumPy's,
or SciPy's as well.

Not a test: it prints figures. On a shared machine they are noisy: compare
runs made side by side (--compare runs the cases of each given PYTHONPATH in
turn, one repeat each round).

    python bench/bench_first_solve.py [--n 128] [--repeats 7] [--solves 6]
        [--cases mg-face,mg-cell,mg-masked,mg-pieces,cg-face,mg-3d,mg-cell-3d,dctn] [--compare PATH1;PATH2]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

CASES = {
    "mg-face": dict(method="multigrid", stencil="face-crossing", masked=False),
    "mg-cell": dict(method="multigrid", stencil="cell-centered", masked=False),
    "mg-masked": dict(method="multigrid", stencil="face-crossing", masked=True),
    # A mask that leaves several pieces: their sizes are labelled.
    "mg-pieces": dict(method="multigrid", stencil="face-crossing", masked="pieces"),
    "cg-face": dict(method="cg", stencil="face-crossing", masked=False),
    # A 3D grid of about as many cells as the 2D one (25^3 for n = 128).
    "mg-3d": dict(method="multigrid", stencil="face-crossing", masked=False, ndim=3),
    # Its 3D cell-centered weights are integrals that the first solve computes on its team.
    "mg-cell-3d": dict(method="multigrid", stencil="cell-centered", masked=False, ndim=3),
    "dctn": dict(kind="dctn"),
}

# Run in the fresh interpreter: prints one JSON line.
CHILD = r"""
import json, os, sys, time
t0, c0 = time.perf_counter(), time.process_time()
import numpy as np
t1, c1 = time.perf_counter(), time.process_time()
import zelkor
from zelkor import _core
t2, c2 = time.perf_counter(), time.process_time()
imported = {"numpy": (t1 - t0, c1 - c0), "zelkor": (t2 - t1, c2 - c1)}
threads = len(os.listdir("/proc/self/task"))
case = json.loads(sys.argv[1])
n, solves = case["n"], case["solves"]

native = {}
def timed(name):
    call = getattr(_core, name)
    def wrapper(*args, **kwargs):
        start = time.perf_counter()
        try:
            return call(*args, **kwargs)
        finally:
            native.setdefault(name, time.perf_counter() - start)
    setattr(_core, name, wrapper)
for name in ("domain_of", "multigrid_solve", "cg_solve", "mask_outside", "label_pieces"):
    if hasattr(_core, name):  # a build from before the native labelling has none
        timed(name)

mask = None
if case.get("ndim", 2) == 3:
    m = round(n ** (2 / 3))
    axes = np.meshgrid(*(np.linspace(0, 1, m),) * 3, indexing="ij")
    S, spacing = [2 * a for a in axes], 1 / (m - 1)  # p = x^2 + y^2 + z^2
else:
    x, y = np.meshgrid(np.linspace(0, 1, n), np.linspace(0, 2, n))  # [y, x]
    S, spacing = [2 * x, 2 * y], (1 / (n - 1), 2 / (n - 1))  # p = x^2 + y^2
    if case.get("masked") == "pieces":
        mask = np.abs(y - 1.0) > 0.05  # two halves
    elif case.get("masked"):
        mask = (x - 0.5) ** 2 + (y - 1.0) ** 2 > 0.1
times = []
if case.get("kind") == "dctn":
    start = time.perf_counter()
    import scipy.fft
    native["import scipy.fft"] = time.perf_counter() - start
for k in range(solves):
    w, c = time.perf_counter(), time.process_time()
    if case.get("kind") == "dctn":
        field = scipy.fft.idctn(scipy.fft.dctn(S[0], type=2, workers=-1), type=2, workers=-1)
    else:
        res = zelkor.solve(*S, spacing=spacing, method=case["method"], stencil=case["stencil"], mask=mask,
                           indexing="ij" if len(S) == 3 else "xy")
        assert res.converged
    times.append((time.perf_counter() - w, time.process_time() - c))
print(json.dumps({"import": imported, "threads": threads, "solves": times, "native": native}))
"""


def run_case(case, n, solves, path=None):
    request = json.dumps(dict(case, n=n, solves=solves))
    env = os.environ.copy()
    if path is not None:
        env["PYTHONPATH"] = path
    out = subprocess.run([sys.executable, "-c", CHILD, request], check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def summary(values):
    ms = sorted(1e3 * v for v in values)
    return f"{statistics.median(ms):7.1f} ({ms[0]:.1f}-{ms[-1]:.1f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=128, help="grid of n x n cells")
    parser.add_argument("--repeats", type=int, default=7, help="fresh processes per case")
    parser.add_argument("--solves", type=int, default=6, help="solves per process, the first included")
    parser.add_argument("--cases", default=",".join(CASES), help=f"comma-separated, of {', '.join(CASES)}")
    parser.add_argument("--compare", help="PYTHONPATHs separated by ';', run side by side (default: the current one)")
    args = parser.parse_args()
    if args.solves < 2:
        parser.error("--solves must be at least 2: the later solves are the yardstick")
    names = [c for c in args.cases.split(",") if c]
    unknown = sorted(set(names) - set(CASES))
    if unknown:
        parser.error(f"unknown cases {unknown}; choose from {sorted(CASES)}")
    paths = args.compare.split(";") if args.compare else [None]

    print(f"{args.n}x{args.n} (mg-3d: {round(args.n ** (2 / 3))}^3), {args.repeats} fresh processes per case, "
          f"{args.solves} solves each; ms: median (range); CPU: all threads of the process; "
          f"threads: the process's after the imports")
    for k, path in enumerate(paths):
        if path is not None:
            print(f"  [{k}] PYTHONPATH={path}")
    head = ["import numpy", "import zelkor", "threads", "first wall", "first CPU", "later wall", "later CPU",
            "1st native / scipy.fft"]
    print(f"{'case':13} " + " ".join(f"{h:>20}" for h in head))
    for name in names:
        runs = {path: [] for path in paths}
        for _ in range(args.repeats):
            for path in paths:
                runs[path].append(run_case(CASES[name], args.n, args.solves, path))
        for k, path in enumerate(paths):
            done = runs[path]
            first = [r["solves"][0] for r in done]
            # Each process's median of its later solves.
            later = [statistics.median(s[0] for s in r["solves"][1:]) for r in done]
            later_cpu = [statistics.median(s[1] for s in r["solves"][1:]) for r in done]
            setup = "import scipy.fft" if CASES[name].get("kind") == "dctn" else "domain_of"
            threads = sorted(r["threads"] for r in done)
            label = name if path is None else f"{name} [{k}]"
            cells = [summary(r["import"]["numpy"][0] for r in done), summary(r["import"]["zelkor"][0] for r in done),
                     f"{threads[0]}-{threads[-1]}", summary(f[0] for f in first), summary(f[1] for f in first),
                     summary(later), summary(later_cpu), summary(r["native"][setup] for r in done)]
            print(f"{label:13} " + " ".join(f"{c:>20}" for c in cells))


if __name__ == "__main__":
    main()
