"""Error that the step from velocity to pressure adds, on flows with known pressure.

Three time-resolved flows, velocity sampled on a grid with Gaussian noise of
0, 1 and 5 % of the peak speed added to every component of every snapshot:

- Taylor-Green: the decaying vortex array, u = -cos x sin y e^{-2 nu t},
  v = sin x cos y e^{-2 nu t}, p = -rho/4 (cos 2x + cos 2y) e^{-4 nu t};
- Lamb-Oseen: a decaying vortex at rest, u_theta = K/r (1 - e^{-r^2/4 nu t});
- convected: the same vortex carried by a uniform stream, where the steady
  form misses the unsteady term.

For each: the gradient error (RMS of grad p - exact, over RMS |exact|), the
pressure error after the solve (RMS of p - exact after removing the mean of
each snapshot, over the range of exact p), in the time-resolved form and in
the steady form (convective and viscous terms: it misses the unsteady term,
which for the two vortices at rest only balances the viscous one), and the
time per snapshot of the gradient and of the solve. Snapshots are one cell
of travel at the peak speed apart.

    python bench/bench_velocity.py [--n 128] [--method multigrid|cg] [--threads 1] [--seed 0]

Timings are wall times on a shared machine: read them as orders of size.
"""

import argparse
import time
import warnings

import numpy as np
from scipy.special import exp1

import zelkor
from zelkor.velocity import pressure_gradient

RHO = 1000.0
NOISE = (0.0, 0.01, 0.05)
SNAPSHOTS = 5


def taylor_green(n):
    nu = 0.01
    h = 2 * np.pi / n
    x = h * (np.arange(n) + 0.5)
    dt = h                                  # peak speed 1: one cell per snapshot
    t = 1.0 + dt * np.arange(SNAPSHOTS)
    T, Y, X = np.meshgrid(t, x, x, indexing="ij")
    e = np.exp(-2 * nu * T)
    u, v = -np.cos(X) * np.sin(Y) * e, np.sin(X) * np.cos(Y) * e
    p = -RHO / 4 * (np.cos(2 * X) + np.cos(2 * Y)) * e**2
    grad = (RHO / 2 * np.sin(2 * X) * e**2, RHO / 2 * np.sin(2 * Y) * e**2)
    return u, v, p, grad, h, dt, RHO * nu


def lamb_oseen(n, stream=(0.0, 0.0)):
    nu, K = 1e-2, 0.5
    h = 4.0 / n
    x = -2.0 + h * (np.arange(n) + 0.5)
    # One cell per snapshot at the peak speed (the vortex's, about 0.8, plus the stream's).
    dt = h / (0.8 + np.hypot(*stream))
    t = 4.0 + dt * np.arange(SNAPSHOTS)
    T, Y, X = np.meshgrid(t, x, x, indexing="ij")
    U, V = stream
    rx, ry = X - U * (T - t[0]), Y - V * (T - t[0])
    a2 = 4 * nu * T
    eta = (rx**2 + ry**2) / a2
    omega = K * -np.expm1(-eta) / (eta * a2)
    u, v = U - omega * ry, V + omega * rx
    grad = (RHO * omega**2 * rx, RHO * omega**2 * ry)
    p = -0.5 * RHO * K**2 / a2 * (np.expm1(-eta) ** 2 / eta + 2 * (exp1(eta) - exp1(2 * eta)))
    return u, v, p, grad, h, dt, RHO * nu


FLOWS = {
    "Taylor-Green": taylor_green,
    "Lamb-Oseen": lamb_oseen,
    "convected": lambda n: lamb_oseen(n, stream=(0.3, 0.1)),
}


def pressure_error(p, exact):
    errors = []
    for pk, ek in zip(p, exact):
        inside = np.isfinite(pk)
        d = (pk[inside] - pk[inside].mean()) - (ek[inside] - ek[inside].mean())
        errors.append(np.mean(d**2))
    return np.sqrt(np.mean(errors)) / np.ptp(exact)


def run(name, n, noise, form, method, threads, rng):
    u, v, exact, grad, h, dt, mu = FLOWS[name](n)
    peak = np.hypot(u, v).max()
    u = u + rng.normal(0.0, noise * peak, u.shape)
    v = v + rng.normal(0.0, noise * peak, v.shape)
    start = time.perf_counter()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g = pressure_gradient(u, v, spacing=h, rho=RHO, mu=mu, indexing="xy", time_axis=0,
                              dt=dt if form == "time-resolved" else None)
    gradient_ms = 1e3 * (time.perf_counter() - start) / SNAPSHOTS
    warned = any(issubclass(w.category, zelkor.ZelkorWarning) for w in caught)
    size = np.sqrt(np.mean(grad[0] ** 2 + grad[1] ** 2))
    g_error = np.sqrt(np.nanmean((g[0] - grad[0]) ** 2 + (g[1] - grad[1]) ** 2)) / size
    start = time.perf_counter()
    p = np.stack([zelkor.solve(g[0][k], g[1][k], spacing=h, indexing="xy", method=method,
                               rtol=1e-6, threads=threads).pressure for k in range(SNAPSHOTS)])
    solve_ms = 1e3 * (time.perf_counter() - start) / SNAPSHOTS
    return (name, f"{100 * noise:g} %", form, f"{100 * g_error:.3g} %",
            f"{100 * pressure_error(p, exact):.3g} %", f"{gradient_ms:.1f}", f"{solve_ms:.0f}",
            "yes" if warned else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=128, help="cells along each axis (default 128)")
    parser.add_argument("--method", default="multigrid", choices=("multigrid", "cg"))
    parser.add_argument("--threads", type=int, default=1,
                        help="threads of each solve (default 1: a series solves one snapshot "
                             "per core)")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    header = ("flow", "noise", "form", "grad error", "p error", "grad ms", "solve ms", "warned")
    rows = [run(name, args.n, noise, form, args.method, args.threads, rng)
            for name in FLOWS for noise in NOISE for form in ("time-resolved", "steady")]
    print(f"{args.n} x {args.n} cells, {SNAPSHOTS} snapshots, solve {args.method} (rtol 1e-6, "
          f"{args.threads} thread{'s' if args.threads > 1 else ''}); "
          f"noise: share of the peak speed; grad error: RMS / RMS |grad p|; p error: RMS after "
          f"removing the mean / range of p; times per snapshot")
    print()
    table = [header] + rows
    widths = [max(len(r[c]) for r in table) for c in range(len(header))]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print("| " + " | ".join(c.ljust(w) if i < 3 else c.rjust(w)
                                for i, (c, w) in enumerate(zip(row, widths))) + " |")


if __name__ == "__main__":
    main()
