"""Time of a solve with a kept multigrid set-up against a fresh one.

Side by side in one process, per grid and precision, face-crossing stencil,
rtol 1e-6, on a field with a round body of NaN in the middle (a disc in 2D, a
ball in 3D):

* fresh: `_core.multigrid_solve`, which builds the hierarchy at every call;
* plan: `_core.MultigridPlan.solve` on a plan built once for the domain, with
  the blocks of a fresh solve (the same bits);
* kept: the same with ``kept=True``, the plan that `zelkor.Solver` keeps: the
  finest level cut into smaller blocks on small grids, so that more threads
  share its loops, and the coarsest level visited once from the level above
  it (the same answer to the tolerance, not the bits).

The three calls alternate, so that a change in the machine's load reaches all;
each is timed --repeat times (at least 10) and reported as its median with the
range (min to max). Then the kept plan's call is taken apart:

* native: the solve as the core times it (info["solve_seconds"]), the rest of
  the call being the pressure array's allocation and start, and the result's
  conversion;
* per iteration: the slope of the native time over capped solves of 1 and
  --slope iterations (rtol 0), and the fixed part of a solve, the native time
  less its iterations at that slope: the right-hand side, the first residual
  and preconditioner, the final pass over the pressure;
* first touch: the fresh call's native solve time less the kept plan's, the
  pages of the fresh work fields being first touched by the solve (where the
  kept plan's blocks and cycle differ from a fresh solve's, their gain is in
  it too).

The parts are taken from the fastest call of each kind (the least disturbed
by other work on the machine), the totals as medians and ranges.

Not a test: it prints figures (nothing is asserted, nothing written).

    python bench/bench_plan.py [--cases 256x256,512x512,1024x1024,128x128x128] [--repeat 15] [--threads N]
"""

import argparse
import statistics
import time

import numpy as np

from zelkor import _core


def body_field(shape: tuple[int, ...], dtype: type) -> list[np.ndarray]:
    """Sources of a smooth pressure (core layout) with a round body of NaN in the middle."""
    axes = np.meshgrid(*[np.linspace(0.0, 1.0, n) for n in shape], indexing="ij")
    r2 = sum((a - 0.5) ** 2 for a in axes)
    body = r2 < 0.2 ** 2
    phase = sum((k + 1.3) * a for k, a in enumerate(axes))
    fields = [np.cos(3.0 * phase) * (k + 1) for k in range(len(shape))]
    fields[0][body] = np.nan
    return [np.asfortranarray(f, dtype=dtype) for f in fields]


def timed(call) -> float:
    t0 = time.perf_counter()
    call()
    return time.perf_counter() - t0


def spread(values: list[float]) -> str:
    ms = [1e3 * v for v in values]
    return f"{statistics.median(ms):8.2f} ({min(ms):.2f}-{max(ms):.2f})"


def run_case(shape: tuple[int, ...], dtype: type, repeat: int, slope: int, threads: int | None) -> None:
    ndim = len(shape)
    sx, sy, *rest = body_field(shape, dtype)
    sz = rest[0] if ndim == 3 else None
    spacing = [1.0] * ndim
    inside = np.asfortranarray(~np.isnan(sx))
    args = (sx, sy, sz)

    same_blocks = _core.MultigridPlan(inside, spacing, "face-crossing", ndim, dtype, threads=threads)
    t0 = time.perf_counter()
    plan = _core.MultigridPlan(inside, spacing, "face-crossing", ndim, dtype, threads=threads, kept=True)
    build = time.perf_counter() - t0

    def fresh(**kw):
        return _core.multigrid_solve(*args, spacing, "face-crossing", ndim, kw.pop("rtol", 1e-6), 0.0,
                                     threads=threads, **kw)

    def kept(**kw):
        return plan.solve(*args, kw.pop("rtol", 1e-6), 0.0, threads=threads, **kw)

    fresh()  # the process's first solve of this size is not the subject here
    kept()
    same_blocks.solve(*args, 1e-6, 0.0, threads=threads)
    fresh_t, plan_t, kept_t, fresh_native, fresh_setup, kept_native = [], [], [], [], [], []
    for _ in range(repeat):
        info = {}
        fresh_t.append(timed(lambda: info.update(fresh()[1])))
        fresh_native.append(info["solve_seconds"])
        fresh_setup.append(info["setup_seconds"])
        plan_t.append(timed(lambda: same_blocks.solve(*args, 1e-6, 0.0, threads=threads)))
        kept_t.append(timed(lambda: info.update(kept()[1])))
        kept_native.append(info["solve_seconds"])
    iterations = int(info["iterations"])

    # The slope of the native solve time over capped solves. The parts of
    # the call are told apart on the fastest of each kind, the least
    # disturbed by other work on the machine.
    one, many = [], []
    for _ in range(repeat):
        one.append(kept(rtol=0.0, maxiter=1)[1]["solve_seconds"])
        many.append(kept(rtol=0.0, maxiter=slope)[1]["solve_seconds"])
    per_iteration = (min(many) - min(one)) / (slope - 1)
    fixed = min(kept_native) - iterations * per_iteration

    label = "x".join(map(str, shape)) + f" {np.dtype(dtype).name}"
    ratio = statistics.median(kept_t) / statistics.median(fresh_t)
    print(f"{label:<22} fresh {spread(fresh_t)} ms   plan {spread(plan_t)} ms   kept {spread(kept_t)} ms"
          f"   plan/fresh {statistics.median(plan_t) / statistics.median(fresh_t):.2f}   kept/fresh {ratio:.2f}"
          f"   (best {min(kept_t) / min(fresh_t):.2f})")
    print(f"{'':<22} fresh: set-up {spread(fresh_setup)}, native solve {spread(fresh_native)};"
          f" kept plan built in {1e3 * build:.2f} ms, {plan.nbytes / 2**20:.1f} MiB")
    outside = min(kept_t) - min(kept_native)
    touch = min(fresh_native) - min(kept_native)
    print(f"{'':<22} kept: native {spread(kept_native)}, outside it {1e3 * outside:.2f};"
          f" {iterations} iterations at {1e3 * per_iteration:.2f}, fixed {1e3 * fixed:.2f};"
          f" first touch in the fresh solve {1e3 * touch:.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", default="256x256,512x512,1024x1024,128x128x128")
    parser.add_argument("--dtypes", default="float64,float32")
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--slope", type=int, default=6, help="iterations of the longer capped solve")
    parser.add_argument("--threads", type=int, default=None)
    options = parser.parse_args()
    repeat = max(10, options.repeat)
    print(f"median (min-max) of {repeat} alternating calls, ms; threads {options.threads or _core.available_cores()}")
    for case in options.cases.split(","):
        shape = tuple(int(n) for n in case.split("x"))
        for name in options.dtypes.split(","):
            run_case(shape, np.dtype(name).type, repeat, options.slope, options.threads)


if __name__ == "__main__":
    main()
