"""Error that the step from velocity to pressure adds, on time-resolved flows with known pressure.

Exact Navier-Stokes solutions sampled as a PIV series: 128 x 96 cells, 7
snapshots, the peak speed travelling 2 cells between snapshots, with i.i.d.
Gaussian noise of a share of the peak speed added to every component of every
vector:

- carried vortex: a Lamb-Oseen vortex, u_theta = K/r (1 - e^{-r^2/4 nu t}),
  core radius sqrt(4 nu t) of 10 cells, carried by a uniform stream (1, 0)
  (about 1.6 times the vortex's peak speed); the unsteady term has a gradient
  part, so the time-resolved form is needed;
- Taylor-Green: the decaying vortex array u = -cos x sin y e^{-2 nu t},
  v = sin x cos y e^{-2 nu t} at a grid Reynolds number of 1 (nu = U h), with
  mu given: the unsteady and viscous terms cancel, as in micro-PIV or flows
  of glycerol;
- small core: the carried vortex with a core radius of 2.5 cells, where a
  smoothing scheme shows its bias.

The pressure error is the RMS of p - exact after removing each snapshot's
mean, over the range of the exact p, at the middle and at the first
snapshot, the mean over 3 seeds (one draw per seed, the same for every
scheme). Each row gives the differences of the neighbours
(smoothing="none", the scheme before the fit) and the default
(smoothing="auto") from the same noisy velocities; the solve is multigrid at
rtol 1e-8. Times per snapshot are wall times on a shared machine: read them
as orders of size.

    python bench/bench_velocity.py [--seeds 3] [--figure docs/velocity.png]

With --cost, the time and the peak memory of the gradient instead, each case
in a fresh process (its VmHWM from /proc/self/status): 2D and 3D series of 7
snapshots, float32 and float64, 1 % of the vectors invalid at random, with the
differences (smoothing="none") and with the fit (smoothing="fit").

    python bench/bench_velocity.py --cost
"""

import argparse
import json
import os
import subprocess
import sys
import time
import warnings

import numpy as np
from scipy.special import exp1

import zelkor
from zelkor.velocity import pressure_gradient

RHO = 1000.0
NX, NY, SNAPSHOTS = 128, 96, 7
NOISE = (0.0, 0.001, 0.003, 0.01, 0.03)
SCHEMES = ("none", "auto")
FORMS = ("time-resolved", "steady")


def centred(h):
    return h * (np.arange(NX) - (NX - 1) / 2), h * (np.arange(NY) - (NY - 1) / 2)


def carried_vortex(core_cells=10.0, stream=(1.0, 0.0)):
    nu, K, t0 = 1e-2, 0.5, 4.0
    a = np.sqrt(4 * nu * t0)
    h = a / core_cells
    x, y = centred(h)
    peak = 0.638 * K / a + np.hypot(*stream)     # max of K/r (1 - e^{-r^2/a^2}) is 0.638 K/a
    dt = 2 * h / peak
    t = t0 + dt * np.arange(SNAPSHOTS)
    T, Y, X = np.meshgrid(t, y, x, indexing="ij")
    U, V = stream
    # The centre passes the middle of the field at the middle snapshot.
    middle = dt * (SNAPSHOTS - 1) / 2
    rx, ry = X - U * (T - t0 - middle), Y - V * (T - t0 - middle)
    a2 = 4 * nu * T
    eta = (rx**2 + ry**2) / a2
    omega = K * -np.expm1(-eta) / (eta * a2)
    p = -0.5 * RHO * K**2 / a2 * (np.expm1(-eta) ** 2 / eta + 2 * (exp1(eta) - exp1(2 * eta)))
    return U - omega * ry, V + omega * rx, p, h, dt, RHO * nu


def taylor_green(grid_reynolds=1.0):
    h = 2 * np.pi / NX
    nu = h / grid_reynolds                       # peak speed 1
    x, y = centred(h)
    x, y = x + np.pi, y + 0.75 * np.pi
    dt = 2 * h
    t = dt * np.arange(SNAPSHOTS)
    T, Y, X = np.meshgrid(t, y, x, indexing="ij")
    e = np.exp(-2 * nu * T)
    p = -RHO / 4 * (np.cos(2 * X) + np.cos(2 * Y)) * e**2
    return -np.cos(X) * np.sin(Y) * e, np.sin(X) * np.cos(Y) * e, p, h, dt, RHO * nu


FLOWS = {
    "carried vortex": carried_vortex,
    "Taylor-Green": taylor_green,
    "small core": lambda: carried_vortex(core_cells=2.5),
}


def pressure_error(p, exact):
    inside = np.isfinite(p)
    d = (p[inside] - p[inside].mean()) - (exact[inside] - exact[inside].mean())
    return np.sqrt(np.mean(d**2)) / np.ptp(exact)


def errors(flow, noise, form, smoothing, seeds, **options):
    """(middle, first) pressure errors, the mean over the seeds, and ms per snapshot of the gradient."""
    u, v, exact, h, dt, mu = flow
    peak = np.hypot(u, v).max()
    found, seconds = [], 0.0
    for seed in range(seeds if noise else 1):
        rng = np.random.default_rng(seed)
        un = u + rng.normal(0.0, noise * peak, u.shape)
        vn = v + rng.normal(0.0, noise * peak, v.shape)
        start = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            g = pressure_gradient(un, vn, spacing=h, rho=RHO, mu=mu, time_axis=0, smoothing=smoothing, **options,
                                  dt=dt if form == "time-resolved" else None)
        seconds += time.perf_counter() - start
        found.append([pressure_error(zelkor.solve(g[0][k], g[1][k], spacing=h, method="multigrid",
                                                  rtol=1e-8).pressure, exact[k])
                      for k in (SNAPSHOTS // 2, 0)])
    return np.mean(found, axis=0), 1e3 * seconds / len(found) / SNAPSHOTS


def measure(seeds):
    results = {}
    for name, make in FLOWS.items():
        flow = make()
        for form in FORMS:
            for noise in NOISE:
                for smoothing in SCHEMES:
                    results[name, form, noise, smoothing] = errors(flow, noise, form, smoothing, seeds)
    return results


def table(results):
    header = ("flow", "form", "noise", "middle, differences", "middle, default", "first, differences",
              "first, default", "ms, differences", "ms, default")
    rows = []
    for name in FLOWS:
        for form in FORMS:
            for noise in NOISE:
                (md, fd), td = results[name, form, noise, "none"]
                (ma, fa), ta = results[name, form, noise, "auto"]
                rows.append((name, form, f"{100 * noise:g} %", f"{100 * md:.3g} %", f"{100 * ma:.3g} %",
                             f"{100 * fd:.3g} %", f"{100 * fa:.3g} %", f"{td:.1f}", f"{ta:.1f}"))
    return markdown(header, rows, labels=3)


def markdown(header, rows, labels):
    """A Markdown table, its first `labels` columns to the left and the figures to the right."""
    lines = [header] + rows
    widths = [max(len(r[c]) for r in lines) for c in range(len(header))]
    out = ["| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |",
           "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    for row in rows:
        out.append("| " + " | ".join(c.ljust(w) if i < labels else c.rjust(w)
                                     for i, (c, w) in enumerate(zip(row, widths))) + " |")
    return "\n".join(out)


def figure(results, path, seeds):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, panels = plt.subplots(1, len(FLOWS), figsize=(13, 4.2), sharey=True)
    levels = np.array(NOISE[1:]) * 100
    look = {"none": dict(color="C3", label="differences"), "auto": dict(color="C0", label="default (fit)")}
    for ax, name in zip(panels, FLOWS):
        for smoothing in SCHEMES:
            for k, (where, style) in enumerate((("middle", "-"), ("first", "--"))):
                y = [100 * results[name, "time-resolved", s, smoothing][0][k] for s in NOISE[1:]]
                ax.plot(levels, y, style, marker="o", ms=4, **dict(look[smoothing],
                                                                    label=f"{look[smoothing]['label']}, {where}"))
            clean = 100 * results[name, "time-resolved", 0.0, smoothing][0][0]
            ax.axhline(clean, color=look[smoothing]["color"], ls=":", lw=1)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xticks(levels, [f"{v:g}" for v in levels])
        ax.minorticks_off()
        ax.set_xlabel("velocity noise σ [% of the peak speed]")
        ax.set_title(name)
        ax.grid(True, which="both", alpha=0.3)
    panels[0].set_ylabel("RMS error / range of p [%]")
    panels[0].legend(fontsize=7, loc="upper left")
    fig.suptitle(f"Time-resolved pressure from velocity, {NX} x {NY} cells, {SNAPSHOTS} snapshots "
                 f"(mean of {seeds} seeds; dotted: the noise-free error, middle snapshot)", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


COST_GRIDS = ((96, 128), (512, 512), (64, 64, 64), (128, 128, 128))


def _peak_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return 1024 * int(line.split()[1])
    return float("nan")


def cost_child(grid, dtype, smoothing):
    """In a fresh process: seconds, peak memory and the input's size of one gradient; printed as JSON."""
    shape = (SNAPSHOTS, *grid)
    rng = np.random.default_rng(0)
    axes = np.meshgrid(*[np.linspace(0.0, 1.0, n) for n in grid], indexing="ij", sparse=True)
    comps = []
    for c in range(len(grid)):
        f = np.empty(shape, dtype)
        for k in range(SNAPSHOTS):
            f[k] = np.sin(3 * axes[-1] + c + 0.1 * k) * np.cos(2 * axes[0] - c)
        f += rng.normal(0.0, 0.01, shape).astype(dtype)
        f[rng.random(shape) < 0.01] = np.nan
        comps.append(f)
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pressure_gradient(*comps, spacing=1.0 / max(grid), rho=RHO, mu=1e-3, dt=0.01, time_axis=0,
                          smoothing=smoothing)
    print(json.dumps(dict(seconds=time.perf_counter() - start, peak=_peak_bytes(),
                          input=sum(c.nbytes for c in comps))))


def cost_table():
    header = ("grid", "dtype", "input MiB", "s, differences", "s, fit", "peak MiB, differences", "peak MiB, fit")
    rows = []
    for grid in COST_GRIDS:
        for dtype in ("float32", "float64"):
            found = {}
            for smoothing in ("none", "fit"):
                run = subprocess.run([sys.executable, __file__, "--cost-child", "x".join(map(str, grid)), dtype,
                                      smoothing], check=True, capture_output=True, text=True)
                found[smoothing] = json.loads(run.stdout.splitlines()[-1])
            mib = 2.0 ** 20
            rows.append((" x ".join(map(str, grid[::-1])) + f" x {SNAPSHOTS}", dtype,
                         f"{found['fit']['input'] / mib:.0f}",
                         f"{found['none']['seconds']:.2f}", f"{found['fit']['seconds']:.2f}",
                         f"{found['none']['peak'] / mib:.0f}", f"{found['fit']['peak'] / mib:.0f}"))
            print("| " + " | ".join(rows[-1]) + " |", file=sys.stderr, flush=True)   # progress: the runs are long
    return markdown(header, rows, labels=2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--figure", default=None,
                        help="write the figure there (PNG; e.g. docs/velocity.png); an existing file "
                             "is replaced only with --force")
    parser.add_argument("--force", action="store_true", help="replace an existing figure")
    parser.add_argument("--cost", action="store_true",
                        help="time and peak memory of the gradient on large 2D and 3D series instead")
    parser.add_argument("--cost-child", nargs=3, metavar=("GRID", "DTYPE", "SMOOTHING"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.cost_child:
        grid, dtype, smoothing = args.cost_child
        cost_child(tuple(int(n) for n in grid.split("x")), dtype, smoothing)
        return
    if args.cost:
        print(f"The gradient of a series of {SNAPSHOTS} snapshots (time-resolved, mu given), 1 % of the "
              f"vectors invalid; s: wall seconds on a shared machine; peak: the process's VmHWM")
        print()
        print(cost_table())
        return
    if args.figure and os.path.exists(args.figure) and not args.force:
        parser.error(f"{args.figure} exists: pass --force to replace it")
    results = measure(args.seeds)
    print(f"{NX} x {NY} cells, {SNAPSHOTS} snapshots 2 cells of peak travel apart, solve multigrid "
          f"(rtol 1e-8); noise: share of the peak speed; p error: RMS after removing the mean / range of "
          f"p, mean of {args.seeds} seeds; middle / first snapshot; ms: the gradient, per snapshot")
    print()
    print(table(results))
    if args.figure:
        figure(results, args.figure, args.seeds)
        print(f"\nwritten {args.figure}")


if __name__ == "__main__":
    main()
