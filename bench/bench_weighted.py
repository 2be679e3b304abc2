"""Iterations and time of the weighted multigrid solve when the variances vary widely.

Cases (each solved by `_core.multigrid_solve` with ``variance=``, and once
unweighted for comparison):

* jet: the shipped PIV jet of pivpy (PIVMAT_jet/B00001.VC7), its gradient by
  `zelkor.pressure_from_velocity` (steady, rho 1.2), weighted by the sigma
  that ``sigma="estimate"`` finds (``result.sigma``);
* on a square (2D) or cube (3D) of smooth gradient plus noise, with seeded
  per-cell standard deviations: log-uniform over 1, 1.5 or 3 decades ("spread1",
  "spread1.5", "spread3"), uniform with 3 % of the cells 20 times noisier ("outliers"),
  uniform with 8 x 8 (x 8) patches on 10 % of the domain 5 times noisier
  ("patches").

Both stencils, float64, rtol 1e-6 and 1e-8; the time is the best of a few
solves (set-up included; the weighted set-up's own time beside it) on a shared machine: read it as an order of size.
Not a test: it prints a table.

    python bench/bench_weighted.py [--n2 512] [--n3 64] [--threads 4] [--repeat 3]
"""

import argparse
import time
import warnings
from pathlib import Path

import numpy as np

import zelkor
from zelkor import _core

STENCILS = ("face-crossing", "cell-centered")


def gradient(shape, seed):
    """A smooth gradient (p = sin x cos 2y (+ z^2/2)) plus unit-scale noise, core layout."""
    rng = np.random.default_rng(seed)
    h = 1.0 / shape[0]
    axes = [np.arange(m) * h for m in shape]
    X = np.meshgrid(*axes, indexing="ij")
    S = [np.cos(X[0]) * np.cos(2 * X[1]), -2 * np.sin(X[0]) * np.sin(2 * X[1])]
    if len(shape) == 3:
        S.append(X[2].copy())
    return [np.asfortranarray(a + 0.01 * rng.standard_normal(shape)) for a in S], [h] * len(shape)


def sigmas(kind, shape, seed):
    rng = np.random.default_rng(1000 + seed)
    if kind.startswith("spread"):
        decades = float(kind[len("spread"):])
        return 10.0 ** (decades * rng.random(shape))
    sigma = np.ones(shape)
    if kind == "outliers":
        sigma[rng.random(shape) < 0.03] = 20.0
    elif kind == "patches":
        side = 8
        blocks = tuple(-(-m // side) for m in shape)
        chosen = rng.random(blocks) < 0.10
        for axis in range(len(shape)):
            chosen = np.repeat(chosen, side, axis=axis)
        sigma[chosen[tuple(slice(0, m) for m in shape)]] = 5.0
    return sigma


def run(S, spacing, stencil, variance, rtol, threads, repeat):
    Sz = S[2] if len(S) == 3 else None
    best, setup, info = np.inf, np.inf, None
    for _ in range(repeat):
        t0 = time.perf_counter()
        _, info = _core.multigrid_solve(S[0], S[1], Sz, list(spacing), stencil, len(S), rtol, 0.0,
                                        threads=threads, variance=variance)
        best = min(best, time.perf_counter() - t0)
        setup = min(setup, info["setup_seconds"])
    return info["iterations"], best, setup


def jet():
    try:
        import pivpy
    except ImportError:
        return None
    from zelkor.piv import read_piv

    path = Path(pivpy.__file__).parent / "data" / "PIVMAT_jet" / "B00001.VC7"
    if not path.exists():
        return None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = zelkor.pressure_from_velocity(read_piv(path), rho=1.2)
    gx, gy = (out[v].transpose("y", "x").values for v in ("dpdx", "dpdy"))
    x, y = out["x"].values, out["y"].values
    scale = {"mm": 1e-3, "m": 1.0}[out["x"].attrs.get("units", "mm")]
    spacing = (abs(x[1] - x[0]) * scale, abs(y[1] - y[0]) * scale)
    res = zelkor.solve(gx, gy, spacing=spacing, method="multigrid", sigma="estimate", rtol=1e-8)
    S = [np.asfortranarray(a.T) for a in (gx, gy)]
    variance = tuple(np.asfortranarray(np.asarray(s, float).T ** 2) for s in res.sigma)
    return S, list(spacing), variance


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n2", type=int, default=512)
    ap.add_argument("--n3", type=int, default=64)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cases", default="jet,spread1,spread1.5,spread3,outliers,patches")
    ap.add_argument("--dims", default="2,3")
    ap.add_argument("--stencils", default=",".join(STENCILS))
    args = ap.parse_args()
    rows = []
    cases = args.cases.split(",")
    if "jet" in cases:
        got = jet()
        if got is not None:
            S, spacing, variance = got
            for stencil in args.stencils.split(","):
                rows.append(("jet", f"{S[0].shape}", stencil, None, S, spacing, variance))
    for dim in map(int, args.dims.split(",")):
        shape = (args.n2,) * 2 if dim == 2 else (args.n3,) * 3
        S, spacing = gradient(shape, 0)
        for kind in cases:
            if kind == "jet":
                continue
            if kind.startswith("last"):
                # The last component alone noisier, uniformly (the depth
                # component of a volume measurement).
                factor = float(kind[len("last"):])
                variance = tuple(np.full(shape, (factor if a == dim - 1 else 1.0) ** 2, order="F")
                                 for a in range(dim))
            else:
                sigma = sigmas(kind, shape, 0)
                variance = tuple(np.asfortranarray(sigma**2) for _ in range(dim))
            for stencil in args.stencils.split(","):
                rows.append((kind, f"{shape}", stencil, None, S, spacing, variance))
    print(f"{'case':9s} {'grid':15s} {'stencil':14s} {'rtol':>6s} {'plain it':>8s} {'weighted it':>11s}"
          f" {'plain s':>8s} {'weighted s':>10s} {'its set-up':>10s}")
    for kind, grid, stencil, _, S, spacing, variance in rows:
        for rtol in (1e-6, 1e-8):
            ip, tp, _ = run(S, spacing, stencil, None, rtol, args.threads, args.repeat)
            iw, tw, sw = run(S, spacing, stencil, variance, rtol, args.threads, args.repeat)
            print(f"{kind:9s} {grid:15s} {stencil:14s} {rtol:6.0e} {ip:8d} {iw:11d} {tp:8.3f} {tw:10.3f} {sw:10.4f}",
                  flush=True)


if __name__ == "__main__":
    main()
