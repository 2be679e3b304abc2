"""A prototype: CG on the cell-centred system of a full grid, preconditioned by the face-crossing transform solve.

On a grid without holes the face-crossing system is the one a DCT-II
diagonalises; the cell-centred one (9 neighbours in 2D, 27 in 3D) is not, but
the two are close: their symbols differ by a bounded factor (about 2.4 in 2D
with square cells, from 0.59 at the (pi, pi) mode to 1.41 at the smooth
ones), so CG on the cell-centred system with the face-crossing solve as its
preconditioner needs a number of iterations that does not grow with the grid.
This measures that number and the time to rtol 1e-6 against
``zelkor.solve(stencil="cell-centered", method="multigrid")`` on the same
grid.

The system: L = D - W and f = D b of the cell-centred stencil over every
cell, assembled with scipy.sparse (bench_multigrid.symmetric_system; in 3D
with the cube weights of bench_solve, to 6 digits); the preconditioner: a
kept `TransformPlan` of the face-crossing stencil, float64, all threads; the
stopping test the multigrid's own, |D^-1 r| <= rtol |D^-1 f| with f less its
mean. The field: one cosine wave per axis and 1 % white noise on the unit
square or cube, no body. Everything in float64.

Printed per grid: the iterations, the time of the PCG solve and its parts (the
preconditioner, the sparse operator, the vector updates), the time with the
operator left out (the least any implementation of this iteration could take,
the operator free), and the multigrid's iterations and time (best of
--repeats).

Not a test: it prints figures.

    python bench/bench_dct_pcg.py [--quick] [--repeats 3]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_multigrid import symmetric_system  # noqa: E402  (sets BLAS to one thread before NumPy loads)

import argparse  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402

import zelkor  # noqa: E402
from zelkor._transform import TransformPlan  # noqa: E402

GRIDS = [(256, 256), (1024, 1024), (2048, 2048), (128, 128, 128)]
QUICK_GRIDS = [(64, 64), (128, 128), (32, 32, 32)]
RTOL = 1e-6
MAXITER = 200


def field(shape, seed=0):
    """A smooth gradient with 1 % noise on the unit square or cube, Fortran-ordered [x, y(, z)], and its spacing."""
    h = tuple(1.0 / n for n in shape)
    rng = np.random.default_rng(seed)
    grads = []
    for a, (n, step) in enumerate(zip(shape, h)):
        x = ((np.arange(n) + 0.5) * step).reshape([-1 if a == b else 1 for b in range(len(shape))])
        g = np.broadcast_to(-2 * np.pi * np.sin(2 * np.pi * x + 0.3 * a), shape)
        grads.append(np.asfortranarray(g + 0.02 * np.pi * rng.standard_normal(shape)))
    return grads, h


def dot(a, b):
    # Not np.dot: a team of BLAS threads on one vector costs more than it brings.
    return float(np.einsum("i,i->", a, b))


class FaceCrossingPreconditioner:
    """z = L_fc^-1 r, the zero-mean solve of the face-crossing system of the same grid by its kept plan."""

    def __init__(self, shape, h):
        self.plan = TransformPlan(shape, h, np.float64)
        self.shape = shape
        self.buffer = np.empty(shape, order="F")

    def __call__(self, r):
        np.copyto(self.buffer, r.reshape(self.shape, order="F"))
        z = self.plan._invert(self.buffer, False, self._refuse)
        # The next call writes into z (the transforms may hand back the
        # buffer or one of their own): CG has used it by then.
        self.buffer = z
        return z.reshape(-1, order="F")

    @staticmethod
    def _refuse():
        raise FloatingPointError("the residual is not finite")


def pcg(L, f, d, precondition, rtol=RTOL, maxiter=MAXITER):
    """Preconditioned CG on L x = f (f less its mean); returns x, iterations, final |D^-1 r| / |D^-1 f|, times."""
    spent = {"preconditioner": 0.0, "operator": 0.0, "vectors": 0.0}

    def timed(part, call, *args):
        start = time.perf_counter()
        out = call(*args)
        spent[part] += time.perf_counter() - start
        return out

    start = time.perf_counter()
    r = f - f.mean()
    inverse_d = 1 / d
    weighted = lambda v: np.sqrt(dot(v * inverse_d, v * inverse_d))  # noqa: E731
    scale = weighted(r)
    x = np.zeros_like(f)
    z = timed("preconditioner", precondition, r)
    p = z.copy()
    rz = dot(r, z)
    iterations, residual = 0, 1.0
    while iterations < maxiter:
        q = timed("operator", L.__matmul__, p)

        def update():
            alpha = rz / dot(p, q)
            x.__iadd__(alpha * p)
            r.__isub__(alpha * q)
            return weighted(r) / scale

        residual = timed("vectors", update)
        iterations += 1
        if residual <= rtol:
            break
        z = timed("preconditioner", precondition, r)

        def direction():
            nonlocal rz
            rz_new = dot(r, z)
            beta, rz = rz_new / rz, rz_new
            p.__imul__(beta)
            p.__iadd__(z)

        timed("vectors", direction)
    spent["total"] = time.perf_counter() - start
    return x, iterations, residual, spent


def multigrid(grads, h, repeats):
    """The best time of the cell-centred multigrid solve, and its result."""
    times, result = [], None
    for _ in range(repeats):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            start = time.perf_counter()
            result = zelkor.solve(*grads, spacing=h, stencil="cell-centered", method="multigrid", rtol=RTOL,
                                  indexing="ij")
            times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="64^2, 128^2 and 32^3, a smoke run")
    parser.add_argument("--repeats", type=int, default=3, help="timed solves per figure (best of them)")
    args = parser.parse_args()
    load = ", ".join(f"{v:.1f}" for v in os.getloadavg())
    print(f"numpy {np.__version__}, {os.cpu_count()} CPUs, load average {load}; rtol {RTOL:g}, float64, "
          f"best of {args.repeats}; times in ms")
    head = (f"{'grid':>12} {'PCG it':>6} {'PCG':>8} {'precond':>8} {'operator':>8} {'vectors':>8} "
            f"{'no operator':>11} {'MG it':>5} {'MG':>8} {'PCG/MG':>6} {'no op/MG':>8} {'PCG relres':>10} "
            f"{'vs MG':>8}")
    print(head)
    print("-" * len(head))
    for shape in QUICK_GRIDS if args.quick else GRIDS:
        grads, h = field(shape)
        L, f, d = symmetric_system(grads, np.ones(shape, dtype=bool), h, "cell-centered")
        precondition = FaceCrossingPreconditioner(shape, h)
        precondition(f)  # the plan's first transforms, not timed
        runs = [pcg(L, f, d, precondition) for _ in range(args.repeats)]
        x, iterations, residual, spent = min(runs, key=lambda run: run[3]["total"])
        mg_seconds, result = multigrid(grads, h, args.repeats)
        reference = np.asarray(result.pressure, dtype=np.float64).ravel(order="F")
        x = x - x.mean()
        error = np.max(np.abs(x - reference)) / np.max(np.abs(reference))
        total, free = spent["total"], spent["total"] - spent["operator"]
        print(f"{'x'.join(map(str, shape)):>12} {iterations:6d} {1e3 * total:8.1f} "
              f"{1e3 * spent['preconditioner']:8.1f} {1e3 * spent['operator']:8.1f} {1e3 * spent['vectors']:8.1f} "
              f"{1e3 * free:11.1f} {result.iterations:5d} {1e3 * mg_seconds:8.1f} {total / mg_seconds:6.2f} "
              f"{free / mg_seconds:8.2f} {residual:10.1e} {error:8.1e}", flush=True)
        del L, f, d, precondition, runs


if __name__ == "__main__":
    main()
