"""CPU solve time of zelkor_gpu_bind against scipy.sparse.linalg.cg.

Both solve the same linear system, side by side in one process: the
omnidirectional stencil is assembled here in NumPy as a CSR matrix over the
domain cells only (a hole of NaN cells in the middle of the grid is left out),
with the same right-hand side, the same start x0 = 0 and the same tolerances.
The module's relative residual is taken against the initial residual, which
with x0 = 0 is ||b||, so its SolverToleranceRel is SciPy's rtol.

Not a test: it prints figures. Per case it reports our iterations, total time
and time per iteration, SciPy's iterations and time per iteration, the ratio,
and our effective memory bandwidth (traffic model printed with the table).

    python bench/bench_solve.py [--quick] [--cases 1024,128x] [--rtol 1e-2] [--scipy-budget 3]
"""

import argparse
import itertools
import os
import tempfile
import time

import numpy as np
import scipy
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import zelkor_gpu_bind

GRIDS = [(256, 256), (1024, 1024), (2048, 2048), (64, 64, 64), (128, 128, 128)]
QUICK_GRIDS = [(256, 256), (64, 64, 64)]
STENCILS = ("face-crossing", "cell-centered")
DTYPES = (np.float32, np.float64)
TARGET_GRIDS = {(1024, 1024): "1024x1024", (128, 128, 128): "128x128x128"}
TARGET_SPEEDUP = 5.0

# 3D cell-centred weights of a cubic cell (face, edge, corner) to six digits:
# they come from solid-angle quadratures that are not worth repeating here, and
# the timing does not depend on the last digits. Renormalised to sum to one.
CUBE_WEIGHTS = (0.0601021, 0.0395111, 0.0206568)

# Memory traffic per CG iteration in fields of N elements: operator 3 (reads x
# and rhs, writes out), 3 dots x 2, 3 scalings x 2, 1 subtraction x 3,
# 2 additions x 3, 1 copy x 2.
FIELDS_PER_ITERATION = 3 + 3 * 2 + 3 * 2 + 1 * 3 + 2 * 3 + 1 * 2
TRAFFIC_MODEL = ("bytes/iteration = 26 N sizeof(T): operator 3N (x, rhs, out), "
                 "3 dots x 2N, 3 scalings x 2N, subtraction 3N, 2 additions x 3N, copy 2N; "
                 "N = all cells of the grid")


def label(shape, kernel, dtype=None):
    name = f"{'x'.join(map(str, shape))}/{kernel}"
    return name if dtype is None else f"{name}/{np.dtype(dtype).name}"


def neighbours(ndim, kernel, h):
    """(displacement, weight) of every neighbour of an interior cell."""
    if ndim == 2:
        dx, dy = h[:2]
        if kernel == "face-crossing":
            face, diagonal = (dy / (2 * (dx + dy)), dx / (2 * (dx + dy))), 0.0
        else:
            H = np.hypot(dx, dy)
            face, diagonal = (2 * (H - dy) / (4 * H), 2 * (H - dx) / (4 * H)), (dx + dy - H) / (4 * H)
        weight = lambda axes: face[axes[0]] if len(axes) == 1 else diagonal
    elif kernel == "face-crossing":
        areas = (h[1] * h[2], h[0] * h[2], h[0] * h[1])
        weight = lambda axes: areas[axes[0]] / (2 * sum(areas)) if len(axes) == 1 else 0.0
    else:
        if not np.allclose(h, h[0]):
            raise ValueError("the 3D cell-centred weights here are for cubic cells only")
        total = 6 * CUBE_WEIGHTS[0] + 12 * CUBE_WEIGHTS[1] + 8 * CUBE_WEIGHTS[2]
        weight = lambda axes: CUBE_WEIGHTS[len(axes) - 1] / total
    stencil = []
    for disp in itertools.product((-1, 0, 1), repeat=ndim):
        axes = [a for a in range(ndim) if disp[a]]
        if axes and weight(axes) > 0:
            stencil.append((disp, weight(axes)))
    return stencil


def assemble(sources, inside, h, kernel):
    """CSR matrix A and right-hand side b over the domain cells.

    Row c: x_c - sum over present n of w_n x_n / d_c = b_c, with
    b_c = -sum over present n of w_n (sum_a s_a h_a (S_a[c] + S_a[n]) / 2) / d_c,
    d_c = 1 - (weights of the absent neighbours). Unknowns are numbered in the
    module's memory order (x fastest); the neighbours are visited in order of
    their memory offset so that the column indices of each row come out sorted.
    """
    shape, ndim = inside.shape, inside.ndim
    stencil = neighbours(ndim, kernel, h)
    offset = lambda disp: sum(dk * int(np.prod(shape[:a])) for a, dk in enumerate(disp))

    flat_inside = inside.ravel(order="F")
    n = int(flat_inside.sum())
    number = (np.cumsum(flat_inside) - 1).reshape(shape, order="F")
    domain = lambda field: field.ravel(order="F")[flat_inside]

    pad = lambda field, fill: np.pad(field, 1, constant_values=fill)
    padded_inside, padded_number = pad(inside, False), pad(number, -1)
    padded_sources = [pad(s, 0.0) for s in sources[:ndim]]
    at = lambda padded, disp: padded[tuple(slice(1 + dk, 1 + dk + m) for dk, m in zip(disp, shape))]

    present = [domain(at(padded_inside, disp)) for disp, _ in stencil]
    d = 1.0 - sum(w * ~p for (_, w), p in zip(stencil, present))

    # One slot per row entry: the neighbours and, at offset 0, the diagonal.
    slots = sorted([(offset(disp), disp, w, p) for (disp, w), p in zip(stencil, present)]
                   + [(0, None, None, None)], key=lambda slot: slot[0])
    b = np.zeros(n)
    columns, values, valid = [], [], []
    for _, disp, w, p in slots:
        if disp is None:
            columns.append(np.arange(n))
            values.append(np.ones(n))
            valid.append(np.ones(n, dtype=bool))
            continue
        columns.append(domain(at(padded_number, disp)))
        values.append(-w / d)
        valid.append(p)
        increment = sum(s * h[a] * (domain(src) + domain(at(psrc, disp))) / 2
                        for a, (s, src, psrc) in enumerate(zip(disp, sources, padded_sources)) if s)
        b -= np.where(p, w * increment / d, 0.0)

    valid = np.stack(valid, axis=1)
    indices = np.stack(columns, axis=1)[valid].astype(np.int32)
    data = np.stack(values, axis=1)[valid]
    indptr = np.concatenate(([0], np.cumsum(valid.sum(axis=1)))).astype(np.int64)
    A = sp.csr_matrix((data, indices, indptr), shape=(n, n))
    A.has_sorted_indices = True
    return A, b, domain


def test_field(shape, h, width=12.0):
    """Gradient of a Gaussian pressure bump beside a hole (NaN in Sx) mid-grid.

    The bump is `width` cells wide on every grid, so the solution is local and
    the number of iterations to a given tolerance hardly grows with the grid.
    A noise floor of 1e-5 of the peak gradient, too weak to change the
    iteration count, keeps every value of the solve a normal number: where the
    bump's tail and the Krylov vectors far from it would underflow to subnormal
    numbers, every operation on them is some 20 times slower, here and in SciPy.
    """
    X = np.meshgrid(*(np.arange(m) * step for m, step in zip(shape, h)), indexing="ij")
    centre = [0.5 * m * step for m, step in zip(shape, h)]
    centre[0] += (0.15 * shape[0] + 2 * width) * h[0]
    sigma2 = (width * h[0]) ** 2
    p = np.exp(-sum((Xa - c) ** 2 for Xa, c in zip(X, centre)) / (2 * sigma2))
    grads = [-(Xa - c) / sigma2 * p for Xa, c in zip(X, centre)]
    rng = np.random.default_rng(0)
    floor = 1e-5 * max(np.abs(g).max() for g in grads)
    grads = [g + rng.normal(0.0, floor, shape) for g in grads]
    inside = sum((Xa / (m * step) - 0.5) ** 2 for Xa, m, step in zip(X, shape, h)) >= 0.15**2
    if len(shape) == 2:
        grads.append(np.zeros(shape))
    grads[0][~inside] = np.nan
    return grads, inside


class NativeStdout:
    """Collects what the module writes to file descriptor 1 (its own stream)."""

    def __enter__(self):
        self._file = tempfile.TemporaryFile(mode="w+b")
        self._saved = os.dup(1)
        os.dup2(self._file.fileno(), 1)
        return self

    def __exit__(self, *exc):
        os.dup2(self._saved, 1)
        os.close(self._saved)
        self._file.seek(0)
        self.text = self._file.read().decode(errors="replace")
        self._file.close()


def run_ours(sources, h, kernel, rtol):
    options = {"Verbose": False, "Kernel": kernel, "SolverDevice": "CPU",
               "SolverToleranceRel": rtol, "SolverToleranceAbs": 0.0}
    with NativeStdout() as out:
        start = time.perf_counter()
        p, history = zelkor_gpu_bind.solver(*sources, np.asarray(h), options)
        seconds = time.perf_counter() - start
    if out.text.strip():
        print("  module output:", " | ".join(out.text.strip().splitlines()[:3]))
    return p, int(history[-1, 0]), seconds, "Diverged" in out.text


def run_scipy(A, b, rtol, maxiter):
    count = [0]

    def callback(_):
        count[0] += 1

    start = time.perf_counter()
    x, info = spla.cg(A, b, x0=np.zeros_like(b), rtol=rtol, atol=0.0, maxiter=maxiter,
                      callback=callback)
    return x, count[0], time.perf_counter() - start, info


def relative_residual(A, x, b):
    x = x.astype(np.float64)
    return np.linalg.norm(A @ x - b) / np.linalg.norm(b)


def bench_case(shape, kernel, dtype, system, sources, args):
    A64, b64, domain = system
    h = (1.0,) * len(shape)
    ours_sources = [np.asfortranarray(s, dtype=dtype) for s in sources]
    # Our threaded solve suffers far more from other load on the machine than
    # SciPy's (its sparse product runs on one thread), so it gets the extra run
    # on large grids.
    small = np.prod(shape) <= 300_000
    repeats = args.repeat or (3 if small else 2)
    sp_repeats = args.repeat or (3 if small else 1)

    # Our time per iteration is differential: a solve that stops in its first
    # iteration carries the same set-up (weights, right-hand side, initial
    # residual), so the difference is the cost of the remaining iterations.
    short = min(run_ours(ours_sources, h, kernel, 1e30)[2] for _ in range(repeats))
    runs = [run_ours(ours_sources, h, kernel, args.rtol) for _ in range(repeats)]
    p, iterations, total, diverged = min(runs, key=lambda run: run[2])
    per_iteration = (total - short) / max(iterations - 1, 1)
    noisy = per_iteration <= 0  # the set-up runs were slowed by other load
    if noisy:
        per_iteration = total / iterations
    check = relative_residual(A64, domain(p), b64)

    A, b = A64.astype(dtype), b64.astype(dtype)
    # A short probe (the better of two) sizes maxiter to the time budget.
    estimate = min(run[2] / max(run[1], 1) for run in (run_scipy(A, b, args.rtol, 10)
                                                      for _ in range(2)))
    maxiter = int(max(10, min(4 * iterations, args.scipy_budget / estimate)))
    x, sp_iterations, sp_total, info = min((run_scipy(A, b, args.rtol, maxiter)
                                            for _ in range(sp_repeats)), key=lambda run: run[2])
    sp_per_iteration = sp_total / max(sp_iterations, 1)
    bandwidth = FIELDS_PER_ITERATION * np.prod(shape) * np.dtype(dtype).itemsize / per_iteration
    return {
        "case": label(shape, kernel, dtype),
        "N": f"{np.prod(shape):,}",
        "it": f"{iterations}{' (restarted)' if diverged else ''}",
        "total [s]": f"{total:.3f}",
        "setup [s]": f"{short:.3f}",
        "ms/it": f"{1e3 * per_iteration:.3f}{' (noisy)' if noisy else ''}",
        "GB/s": f"{bandwidth / 1e9:.1f}",
        "SciPy it": f"{sp_iterations}{'' if info == 0 else ' (cap)'}",
        "SciPy ms/it": f"{1e3 * sp_per_iteration:.3f}",
        "ratio": f"{sp_per_iteration / per_iteration:.1f}x",
        "ours relres": f"{check:.1e}",
        "SciPy relres": f"{relative_residual(A64, x, b64):.1e}",
        "_ratio": sp_per_iteration / per_iteration,
        "_shape": shape,
    }


def print_table(rows):
    keys = [k for k in rows[0] if not k.startswith("_")]
    widths = [max(len(k), *(len(r[k]) for r in rows)) for k in keys]
    line = lambda cells: "  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                                   for i, (c, w) in enumerate(zip(cells, widths)))
    print(line(keys))
    print(line(["-" * w for w in widths]))
    for r in rows:
        print(line([r[k] for k in keys]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="only the 256x256 and 64x64x64 grids")
    parser.add_argument("--cases", default="",
                        help="comma-separated substrings of case labels such as "
                             "1024x1024/cell-centered/float32; a case runs if one matches")
    parser.add_argument("--rtol", type=float, default=1e-2,
                        help="SolverToleranceRel and SciPy's rtol (atol is 0 for both)")
    parser.add_argument("--scipy-budget", type=float, default=3.0,
                        help="seconds per SciPy solve; beyond that it stops at maxiter")
    parser.add_argument("--repeat", type=int, default=0,
                        help="runs per measurement, the fastest kept (default 3 up "
                             "to 300k cells, else 2 of ours and 1 of SciPy)")
    args = parser.parse_args()

    patterns = [p for p in args.cases.split(",") if p]
    selected = lambda shape, kernel, dtype: not patterns or any(
        p in label(shape, kernel, dtype) for p in patterns)
    print(f"zelkor_gpu_bind against scipy {scipy.__version__} cg; {os.cpu_count()} CPUs, "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}; rtol {args.rtol:g}, "
          f"atol 0, x0 = 0; unit spacing; Gaussian bump (12 cells wide, noise floor 1e-5) beside a masked hole of radius 0.15 L")
    print(f"ms/it: ours = (total - setup) / (it - 1), setup = a solve stopping in its "
          f"first iteration; SciPy = total / it")
    print(TRAFFIC_MODEL)
    print("relres: ||A x - b|| / ||b|| of each solution in the assembled system")
    print("load average at start: %.2f %.2f %.2f\n" % os.getloadavg(), flush=True)

    rows = []
    for shape in (QUICK_GRIDS if args.quick else GRIDS):
        for kernel in STENCILS:
            dtypes = [t for t in DTYPES if selected(shape, kernel, t)]
            if not dtypes:
                continue
            h = (1.0,) * len(shape)
            sources, inside = test_field(shape, h)
            start = time.perf_counter()
            system = assemble(sources, inside, h, kernel)
            print(f"{label(shape, kernel)}: assembled {system[0].shape[0]:,} rows, "
                  f"{system[0].nnz:,} entries in {time.perf_counter() - start:.1f} s", flush=True)
            for dtype in dtypes:
                rows.append(bench_case(shape, kernel, dtype, system, sources, args))
                print("  " + "  ".join(f"{k} {v}" for k, v in rows[-1].items()
                                       if not k.startswith("_")), flush=True)
            del system
    if not rows:
        print("no case matches --cases")
        return
    print("\nload average at end: %.2f %.2f %.2f (this run included)" % os.getloadavg())
    print_table(rows)
    target = [r for r in rows if r["_shape"] in TARGET_GRIDS]
    if target:
        worst = min(target, key=lambda r: r["_ratio"])
        verdict = "holds" if worst["_ratio"] >= TARGET_SPEEDUP else "is missed"
        print(f"\nTarget (>= {TARGET_SPEEDUP:g}x SciPy per iteration at "
              f"{' and '.join(TARGET_GRIDS.values())}) {verdict}: lowest ratio "
              f"{worst['_ratio']:.1f}x in {worst['case']}")


if __name__ == "__main__":
    main()
