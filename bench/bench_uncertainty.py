"""Weighted solves and the pressure's error bar, on exact fields with known noise and on one real PIV file.

Cell centres tile the unit square: n cells per axis, spacing h = 1/n, centres
at (i + 1/2) h. The gradient is sampled analytically at the cell centres and
independent Gaussian noise is added to each component of each cell:

* Taylor vortex: p = -exp(-r^2 / (2 s^2)), s = 0.15, centred (Taylor's
  decaying vortex, an exact Navier-Stokes solution, at one instant);
* Taylor-Green: p = -(cos 2kx + cos 2ky) / 4, k = 2 pi, on the window offset
  by (0.13, 0.29);
* Taylor-Green with a body: the same field with a round body of radius 0.12
  at (0.62, 0.45) left out of the domain (``mask``).

The noise's standard deviation is 1 % of the largest |grad p| in the domain
at every cell ("uniform"), or that with 3 % of the domain's cells (chosen at
random, both components) 20 times noisier, or with 1 % of them 50 times
noisier (the bad vectors that validation leaves), or 20 % of them 3 times
noisier, or 8 x 8 patches on 10 % of the domain 5 times noisier. Every draw is solved three
ways in the same run, on the same noisy gradient: without weights, with the
known sigma (``sigma=`` the array of the grid's shape that made the noise)
and with ``sigma="estimate"``; and, unweighted, with the bad cells
(known exactly) left out of the domain instead. The error is the RMS of the difference of the
mean-removed pressures over the domain, over the exact pressure's range;
the mean over the seeds, each seed a fresh map of bad cells and a fresh
draw. The same draws are solved again in float32.

The pressure's standard deviation from ``uncertainty=K`` is set beside a
brute-force Monte Carlo of the same estimator (``--mc`` independent full
solves of the exact gradient plus a fresh noise draw of the known sigma, each
weighted by that sigma) and, on the 65 x 65 grid, beside the exact linear
propagation of the noise through the generalized least-squares problem of the
face differences, assembled with scipy.sparse from its objective alone:
minimise sum over the face edges (c, n) of
(p_n - p_c - h (S_c + S_n) / 2)^2 / (sigma_c^2 + sigma_n^2), each component
along its own axis, the mean over the domain zero, whose covariance
M diag(sigma^2) M^T is formed column by column through a sparse LU.
Per cell, the relative difference |a / b - 1| over the domain: its median and
95th percentile, beside what sampling alone gives to two independent
estimates of a standard deviation from K and M draws (a normal of deviation
sqrt(1/(2(K-1)) + 1/(2(M-1))): median 0.674 and 95th percentile 1.96 times
that).

Last, the jet of pivpy's shipped PIV samples (PIVMAT_jet/B00001.VC7, read by
`zelkor.piv.read_piv`; the gradient by `zelkor.pressure_from_velocity`,
steady form, rho = 1.2 kg/m^3): the truth is unknown, so the table gives the
statistics of the estimated sigma and of sigma_p, and the figure the
residual map (the part of the measured gradient that the weighted solution's
differences do not explain, per cell the RMS over its face edges).

Every solve is multigrid at rtol 1e-8 (float32: 1e-5), face-crossing
stencil, on 4 threads. Times are wall times on a shared machine: read them as orders of
size.

Not a test: it prints the tables and writes them into docs/uncertainty.md
(between <!-- uncertainty:begin --> and <!-- uncertainty:end -->) and the
figure docs/uncertainty.png; --no-docs leaves both alone.

    python bench/bench_uncertainty.py [--seeds 5] [--draws 200] [--mc 1000] [--no-docs]
"""

import argparse
import dataclasses
import os
import time
import warnings
from pathlib import Path

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import zelkor
from bench_solver import splice            # after NumPy: its BLAS keeps its threads for the dense inverse
from bench_velocity import markdown

N, SMALL = 129, 65
BASE = 0.01                     # the noise's deviation, as a share of the largest |grad p|
WIDTH = 0.15
TG_K, TG_OFFSET = 2 * np.pi, (0.13, 0.29)
BODY_CENTRE, BODY_RADIUS = (0.62, 0.45), 0.12
# The bad cells: (share of the domain's cells, how many times noisier, the side of the square patches they
# come in: 1 for single cells chosen at random).
MODELS = {"uniform": None, "3 % of cells 20×": (0.03, 20.0, 1), "1 % of cells 50×": (0.01, 50.0, 1),
          "20 % of cells 3×": (0.20, 3.0, 1), "8×8 patches on 10 %, 5×": (0.10, 5.0, 8)}
WAYS = ("no weights", "known σ", "estimate", "bad cells masked")
RTOL = {np.float64: 1e-8, np.float32: 1e-5}
JET = "PIVMAT_jet/B00001.VC7"
THREADS = 4                     # a small team: steadier times on a shared machine
RHO_AIR = 1.2

HERE = os.path.dirname(os.path.abspath(__file__))
DOCS = os.path.normpath(os.path.join(HERE, os.pardir, "docs"))
BEGIN, END = "<!-- uncertainty:begin -->", "<!-- uncertainty:end -->"


@dataclasses.dataclass
class Case:
    name: str
    p: np.ndarray               # the exact pressure, [y, x]
    S: tuple                    # (Sx, Sy), [y, x]
    h: float
    inside: np.ndarray          # True in the domain

    @property
    def mask(self):
        return None if self.inside.all() else self.inside


def taylor_vortex(n):
    h = 1.0 / n
    X, Y = np.meshgrid((np.arange(n) + 0.5) * h, (np.arange(n) + 0.5) * h)
    g = np.exp(-((X - 0.5) ** 2 + (Y - 0.5) ** 2) / (2 * WIDTH**2))
    return Case("Taylor vortex", -g, ((X - 0.5) / WIDTH**2 * g, (Y - 0.5) / WIDTH**2 * g), h,
                np.ones(X.shape, bool))


def taylor_green(n, body=False):
    h = 1.0 / n
    X, Y = np.meshgrid((np.arange(n) + 0.5) * h, (np.arange(n) + 0.5) * h)
    phase = [2 * TG_K * (X + TG_OFFSET[0]), 2 * TG_K * (Y + TG_OFFSET[1])]
    inside = np.ones(X.shape, bool)
    if body:
        inside = np.hypot(X - BODY_CENTRE[0], Y - BODY_CENTRE[1]) > BODY_RADIUS
    return Case("Taylor–Green with a body" if body else "Taylor–Green",
                -(np.cos(phase[0]) + np.cos(phase[1])) / 4, tuple(TG_K / 2 * np.sin(ph) for ph in phase), h,
                inside)


FIELDS = (taylor_vortex, taylor_green, lambda n: taylor_green(n, body=True))


def sigma_map(case, model, rng):
    """The noise's standard deviation at every cell (both components alike)."""
    base = BASE * np.hypot(*case.S)[case.inside].max()
    sigma = np.full(case.p.shape, base)
    if MODELS[model] is None:
        return sigma
    share, factor, side = MODELS[model]
    cells = np.flatnonzero(case.inside)
    if side == 1:
        sigma.flat[rng.choice(cells, round(share * cells.size), replace=False)] *= factor
        return sigma
    bad = np.zeros(case.p.shape, bool)
    while (bad & case.inside).sum() < share * cells.size:
        i, j = rng.integers(0, np.array(case.p.shape) - side + 1)
        bad[i:i + side, j:j + side] = True
    sigma[bad] *= factor
    return sigma


def noisy(case, sigma, rng):
    return tuple(s + sigma * rng.standard_normal(s.shape) for s in case.S)


def solve(case, S, dtype=np.float64, sigma=None, **options):
    if sigma is not None and not isinstance(sigma, str):
        sigma = np.asarray(sigma, dtype)
    return zelkor.solve(*(np.asarray(s, dtype) for s in S), spacing=case.h, mask=case.mask, method="multigrid",
                        rtol=RTOL[dtype], threads=THREADS, sigma=sigma, **options)


def error(p, case):
    inside = case.inside
    d = (p[inside] - p[inside].mean()) - (case.p[inside] - case.p[inside].mean())
    return np.sqrt(np.mean(d**2)) / np.ptp(case.p[inside])


def rng_for(*keys):
    return np.random.default_rng(np.random.SeedSequence(list(keys)))


def study_errors(seeds):
    """{(field, model, dtype, way): [error per seed]}."""
    out = {}
    for f, make in enumerate(FIELDS):
        case = make(N)
        for m, model in enumerate(MODELS):
            for seed in range(seeds):
                rng = rng_for(seed, f, m)
                sigma = sigma_map(case, model, rng)
                S = noisy(case, sigma, rng)
                for dtype in (np.float64, np.float32):
                    for way, weights in zip(WAYS, (None, sigma, "estimate")):
                        p = solve(case, S, dtype, sigma=weights).pressure
                        out.setdefault((case.name, model, dtype, way), []).append(error(p, case))
                    # The bad cells, known exactly, left out of the domain instead (their pressure lost).
                    kept = dataclasses.replace(case, inside=case.inside & (sigma == sigma[case.inside].min()))
                    p = solve(kept, S, dtype).pressure
                    out.setdefault((case.name, model, dtype, WAYS[3]), []).append(error(p, kept))
    return out


def error_table(found, dtype):
    header = ("field", "noise", *WAYS, "known σ / none", "estimate / none", "masked / none")
    rows = []
    for name in dict.fromkeys(k[0] for k in found):
        for model in MODELS:
            e = {way: np.array(found[name, model, dtype, way]) for way in WAYS}
            rows.append((name, model, *(f"{100 * e[w].mean():.4f} %" for w in WAYS),
                         *(f"{np.mean(e[w] / e['no weights']):.3f}" for w in WAYS[1:])))
    return markdown(header, rows, labels=2)


def float32_note(found):
    """The largest relative change of any mean error from float64 to float32."""
    worst = 0.0
    for (name, model, dtype, way), e in found.items():
        if dtype is np.float32:
            e64 = np.mean(found[name, model, np.float64, way])
            worst = max(worst, abs(np.mean(e) / e64 - 1))
    return worst


# -- The exact propagation: generalized least squares of the face differences, assembled from its objective


def face_edges(case):
    """For each axis of the array (x = 1, y = 0): the flat cells (c, n) of the face edges inside the domain."""
    number = np.arange(case.p.size).reshape(case.p.shape)
    out = []
    for component, axis in ((0, 1), (1, 0)):
        lower = tuple(slice(0, -1) if b == axis else slice(None) for b in range(2))
        upper = tuple(slice(1, None) if b == axis else slice(None) for b in range(2))
        both = case.inside[lower] & case.inside[upper]
        out.append((component, number[lower][both], number[upper][both]))
    return out


def gls_operators(case, sigma):
    """A = G^T C G and B = G^T C T over the domain's cells, the data the stacked (Sx, Sy) of every cell."""
    n = case.p.size
    cells = np.flatnonzero(case.inside)
    var = sigma.ravel() ** 2
    G, T, C = [], [], []
    for component, c, nb in face_edges(case):
        m = c.size
        rows = np.arange(m)
        G.append(sp.csr_matrix((np.r_[-np.ones(m), np.ones(m)], (np.r_[rows, rows], np.r_[c, nb])), shape=(m, n)))
        T.append(sp.csr_matrix((np.full(2 * m, case.h / 2), (np.r_[rows, rows], component * n + np.r_[c, nb])),
                               shape=(m, 2 * n)))
        C.append(1.0 / (var[c] + var[nb]))
    G, T, C = sp.vstack(G).tocsr()[:, cells], sp.vstack(T).tocsr(), sp.diags(np.concatenate(C))
    return (G.T @ C @ G).tocsc(), (G.T @ C @ T).tocsc(), cells


def gls_pressure(case, S, sigma):
    A, B, cells = gls_operators(case, sigma)
    A[0, 0] += 1.0                      # one cell held: the domain is one piece
    p = spla.splu(A).solve(B @ np.concatenate([s.ravel() for s in S]))
    out = np.full(case.p.shape, np.nan)
    out.flat[cells] = p - p.mean()
    return out


def gls_deviation(case, sigma):
    """The exact standard deviation of the zero-mean GLS pressure under the noise of `sigma`, per cell: the
    pressure is M d with M = P A^-1 B (A with one cell held, P removing the mean), its covariance
    M diag(sigma^2) M^T, of which the diagonal is wanted; A^-1 dense (the grid is small)."""
    A, B, cells = gls_operators(case, sigma)
    A[0, 0] += 1.0
    inverse = np.linalg.inv(A.toarray())
    MT = np.asarray(B.T @ inverse)                  # row k: the response of every cell to datum k
    MT -= MT.mean(axis=1, keepdims=True)
    sd = np.concatenate([sigma.ravel(), sigma.ravel()])
    out = np.full(case.p.shape, np.nan)
    out.flat[cells] = np.sqrt(((MT * sd[:, None]) ** 2).sum(axis=0))
    return out


# -- sigma_p against the brute force


def monte_carlo(case, sigma, weights, draws, rng):
    """The standard deviation, per cell, of `draws` independent solves (weighted by `weights`, an array or
    "estimate") of the field plus fresh noise of `sigma`; the RMS of their errors over the draws and the
    domain; and the seconds per solve."""
    total = np.zeros(case.p.shape)
    squares = np.zeros(case.p.shape)
    errors = 0.0
    inside = case.inside
    exact = case.p[inside] - case.p[inside].mean()
    start = time.perf_counter()
    for _ in range(draws):
        p = solve(case, noisy(case, sigma, rng), sigma=weights).pressure
        total += p
        squares += p**2
        errors += np.sum((p[inside] - p[inside].mean() - exact) ** 2)
    seconds = (time.perf_counter() - start) / draws
    mean = total / draws
    spread = np.sqrt(np.maximum(squares - draws * mean**2, 0.0) / (draws - 1))
    return spread, np.sqrt(errors / draws / inside.sum()), seconds


def agreement(a, b, inside):
    rel = np.abs(a[inside] / b[inside] - 1)
    return np.median(rel), np.percentile(rel, 95)


def sampling_spread(*counts):
    s = np.sqrt(sum(1 / (2 * (k - 1)) for k in counts))
    return 0.674 * s, 1.96 * s


def best_time(call, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


KNOWN, ESTIMATE = "known σ", "estimate"
SIGMA_P_CASES = ((0, N, "uniform", KNOWN), (0, N, "3 % of cells 20×", KNOWN), (2, N, "3 % of cells 20×", KNOWN),
                 (2, N, "1 % of cells 50×", KNOWN), (0, SMALL, "3 % of cells 20×", KNOWN),
                 (2, SMALL, "1 % of cells 50×", KNOWN),
                 (0, N, "uniform", ESTIMATE), (0, N, "3 % of cells 20×", ESTIMATE),
                 (2, N, "1 % of cells 50×", ESTIMATE))


def study_sigma_p(draws, mc):
    """sigma_p of uncertainty=K against the brute force (and on the small grid the exact propagation), and
    the cost. With "estimate" the brute force re-estimates the weights at every draw, from noise of the true
    sigma, while uncertainty=K propagates the noise of the sigma it estimated from the one measured field."""
    rows, exact_rows, cost, checks, keep = [], [], [], [], {}
    for f, n, model, way in SIGMA_P_CASES:
        case = FIELDS[f](n)
        rng = rng_for(100, f, n, list(MODELS).index(model))
        sigma = sigma_map(case, model, rng)
        S = noisy(case, sigma, rng)
        weights = sigma if way == KNOWN else "estimate"
        res = solve(case, S, sigma=weights, uncertainty=draws, seed=7)
        brute, rms_error, per_solve = monte_carlo(case, sigma, weights, mc, rng)
        rms_sigma_p = np.sqrt(np.mean(res.uncertainty[case.inside] ** 2))
        clean = error(solve(case, case.S, sigma=sigma).pressure, case) * np.ptp(case.p[case.inside])
        label = (case.name, f"{n}²", model, way)
        rows.append((*label, *percent(agreement(res.uncertainty, brute, case.inside)),
                     *percent(sampling_spread(draws, mc)), f"{rms_error / rms_sigma_p:.2f}",
                     f"{clean / rms_sigma_p:.2f}"))
        if n == SMALL:
            exact = gls_deviation(case, sigma)
            exact_rows.append((*label, *percent(agreement(res.uncertainty, exact, case.inside)),
                               *percent(sampling_spread(draws)), *percent(agreement(brute, exact, case.inside)),
                               *percent(sampling_spread(mc))))
            gls = gls_pressure(case, S, sigma)
            checks.append((label, np.nanmax(np.abs(res.pressure - gls)) / np.ptp(case.p[case.inside])))
        one = best_time(lambda: solve(case, S, sigma=weights))
        many = best_time(lambda: solve(case, S, sigma=weights, uncertainty=draws, seed=7), repeat=1)
        cost.append((*label, f"{1e3 * one:.1f}", f"{1e3 * many:.0f}", f"{many / one:.0f}",
                     f"{many / one / draws:.2f}", f"{1e3 * per_solve:.1f}"))
        keep[label] = (case, sigma, S, res)
    labels = ("field", "grid", "noise", "weights")
    header = (*labels, "K vs MC, median", "K vs MC, 95th", "sampling, median", "sampling, 95th", "MC error / σ_p",
              "noise-free error / σ_p")
    exact_header = (*labels, "K vs exact, median", "K vs exact, 95th", "sampling K, median", "sampling K, 95th",
                    "MC vs exact, median", "MC vs exact, 95th", "sampling MC, median", "sampling MC, 95th")
    cost_header = (*labels, "one solve [ms]", f"uncertainty={draws} [ms]", "ratio", "ratio / K",
                   "MC, per solve [ms]")
    return (markdown(header, rows, labels=4), markdown(exact_header, exact_rows, labels=4),
            markdown(cost_header, cost, labels=4), checks, keep)


def percent(values):
    return [f"{100 * v:.1f} %" for v in values]


# -- A real PIV file


def residual_map(p, S, spacing, inside):
    """Per cell: the RMS, over its face edges inside the domain, of the measured increment's misfit per unit
    length, (p_n - p_c) / h - (S_c + S_n) / 2, each component along its own axis."""
    total = np.zeros(p.shape)
    count = np.zeros(p.shape)
    for component, axis in ((0, 1), (1, 0)):
        lower = tuple(slice(0, -1) if b == axis else slice(None) for b in range(2))
        upper = tuple(slice(1, None) if b == axis else slice(None) for b in range(2))
        both = inside[lower] & inside[upper]
        misfit = (p[upper] - p[lower]) / spacing[component] - (S[component][lower] + S[component][upper]) / 2
        misfit = np.where(both, misfit, 0.0) ** 2
        total[lower] += misfit
        total[upper] += misfit
        count[lower] += both
        count[upper] += both
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(inside & (count > 0), np.sqrt(total / count), np.nan)


def study_piv(draws):
    try:
        import pivpy
    except ImportError:
        return None
    from zelkor.piv import read_piv

    path = Path(pivpy.__file__).parent / "data" / JET
    if not path.exists():
        return None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = zelkor.pressure_from_velocity(read_piv(path), rho=RHO_AIR)
    gx, gy = (out[v].transpose("y", "x").values for v in ("dpdx", "dpdy"))
    x, y = out["x"].values, out["y"].values
    scale = {"mm": 1e-3, "m": 1.0}[out["x"].attrs.get("units", "mm")]
    spacing = ((x[1] - x[0]) * scale, (y[1] - y[0]) * scale)
    inside = np.isfinite(gx) & np.isfinite(gy)
    options = dict(spacing=spacing, method="multigrid", rtol=RTOL[np.float64], threads=THREADS)
    plain = zelkor.solve(gx, gy, **options)
    est = zelkor.solve(gx, gy, sigma="estimate", uncertainty=draws, seed=7, **options)
    t_plain = best_time(lambda: zelkor.solve(gx, gy, **options))
    t_est = best_time(lambda: zelkor.solve(gx, gy, sigma="estimate", **options))
    t_unc = best_time(lambda: zelkor.solve(gx, gy, sigma="estimate", uncertainty=draws, seed=7, **options), 1)
    domain = inside & np.isfinite(est.pressure)
    p = est.pressure[domain]
    span = np.ptp(p)
    sp_ = est.uncertainty[domain]
    sig = np.sqrt((est.sigma[0] ** 2 + est.sigma[1] ** 2) / 2)[domain]
    grad = np.hypot(gx, gy)[domain]
    resid = residual_map(est.pressure, (gx, gy), spacing, domain)
    resid_plain = residual_map(plain.pressure, (gx, gy), spacing, domain)
    shift = est.pressure - plain.pressure
    shift = shift[domain] - shift[domain].mean()
    ref = out["p"].transpose("y", "x").values
    agree = (plain.pressure - ref)[domain]
    rows = [
        ("vectors, cells in the domain", f"{x.size} × {y.size}, {domain.sum()}"),
        ("pressure range (sigma=\"estimate\")", f"{span:.1f} Pa"),
        ("RMS of the gradient's magnitude in the domain", f"{np.sqrt(np.mean(grad**2)):.0f} Pa/m"),
        ("estimated σ of the gradient: 1st pct, median, 95th pct, max",
         f"{np.percentile(sig, 1):.0f}, {np.median(sig):.0f}, {np.percentile(sig, 95):.0f}, {sig.max():.0f} Pa/m"),
        ("residual map, RMS: no weights, estimate",
         f"{np.sqrt(np.nanmean(resid_plain[domain] ** 2)):.0f}, {np.sqrt(np.nanmean(resid[domain] ** 2)):.0f} Pa/m"),
        ("estimate − no weights, RMS (mean removed)", f"{np.sqrt(np.mean(shift**2)):.2f} Pa "
                                                      f"({100 * np.sqrt(np.mean(shift**2)) / span:.2f} % of the range)"),
        (f"σ_p (uncertainty={draws}): median, 95th pct, max",
         f"{np.median(sp_):.2f}, {np.percentile(sp_, 95):.2f}, {sp_.max():.2f} Pa"),
        ("σ_p median / pressure range", f"{100 * np.median(sp_) / span:.2f} %"),
        ("multigrid iterations: no weights, estimate (its last round)", f"{plain.iterations}, {est.iterations}"),
        ("time: no weights, estimate, estimate + uncertainty",
         f"{1e3 * t_plain:.1f}, {1e3 * t_est:.1f}, {1e3 * t_unc:.0f} ms"),
    ]
    check = np.max(np.abs(agree - agree.mean())) / span
    return markdown(("", "jet, PIVMAT_jet/B00001.VC7"), rows, labels=1), check, dict(
        x=x * scale, y=y * scale, p=est.pressure, resid=resid, sigma_p=est.uncertainty,
        sigma=np.sqrt((est.sigma[0] ** 2 + est.sigma[1] ** 2) / 2))


def figure(keep, piv, path, draws):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    case, sigma, S, res = keep["Taylor–Green with a body", f"{N}²", "3 % of cells 20×", KNOWN]
    plain = solve(case, S).pressure
    est = solve(case, S, sigma="estimate").pressure
    rows = 2 if piv is not None else 1
    fig, axes = plt.subplots(rows, 4, figsize=(16, 4.1 * rows), squeeze=False)
    extent = (0, 1, 0, 1)

    def error_map(p):
        d = p - np.nanmean(p[case.inside]) - (case.p - case.p[case.inside].mean())
        return np.where(case.inside, np.abs(d), np.nan) / np.ptp(case.p[case.inside]) * 100

    maps = [(error_map(plain), "|error|, no weights"), (error_map(res.pressure), "|error|, known σ"),
            (error_map(est), '|error|, sigma="estimate"'),
            (np.where(case.inside, res.uncertainty, np.nan) / np.ptp(case.p[case.inside]) * 100,
             f"σ_p, known σ (uncertainty={draws})")]
    top = np.nanpercentile(maps[0][0], 99.5)
    for k, (ax, (field, title)) in enumerate(zip(axes[0], maps)):
        # The three errors on one scale; sigma_p on its own.
        im = ax.imshow(field, origin="lower", extent=extent, cmap="magma",
                       vmin=0 if k < 3 else np.nanpercentile(field, 0.5),
                       vmax=top if k < 3 else np.nanpercentile(field, 99.5))
        fig.colorbar(im, ax=ax, shrink=0.8, label="% of the pressure range" if k in (0, 3) else None)
        ax.set_title(title, fontsize=10)
        ax.set_xticks([]), ax.set_yticks([])
    axes[0][0].set_ylabel(f"Taylor–Green with a body, {N}²,\n3 % of cells 20× noisier")
    if piv is not None:
        ext = (piv["x"].min(), piv["x"].max(), piv["y"].min(), piv["y"].max())
        flip = piv["y"][0] > piv["y"][-1]
        show = (lambda a: a[::-1]) if flip else (lambda a: a)
        panels = [(piv["p"], "pressure [Pa], sigma=\"estimate\"", "RdBu_r"),
                  (piv["resid"], "residual map [Pa/m]", "viridis"),
                  (piv["sigma"], "estimated σ [Pa/m], log scale", "viridis"),
                  (piv["sigma_p"], f"σ_p [Pa] (uncertainty={draws})", "magma")]
        for k, (ax, (field, title, cmap)) in enumerate(zip(axes[1], panels)):
            lo, hi = np.nanpercentile(field, 1), np.nanpercentile(field, 99)
            if cmap == "RdBu_r":
                lo, hi = -max(abs(lo), abs(hi)), max(abs(lo), abs(hi))
            scale = dict(norm=matplotlib.colors.LogNorm(lo, hi)) if k == 2 else dict(vmin=lo, vmax=hi)
            im = ax.imshow(show(field), origin="lower", extent=ext, cmap=cmap, **scale)
            fig.colorbar(im, ax=ax, shrink=0.8)
            ax.set_title(title, fontsize=10)
            ax.set_xticks([]), ax.set_yticks([])
        axes[1][0].set_ylabel("PIV jet (pivpy sample),\ntruth unknown")
    fig.savefig(path, dpi=100, bbox_inches="tight")
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--draws", type=int, default=200, help="K of uncertainty=K")
    parser.add_argument("--mc", type=int, default=1000, help="solves of the brute-force Monte Carlo")
    parser.add_argument("--no-docs", action="store_true",
                        help="leave docs/uncertainty.md and docs/uncertainty.png alone")
    args = parser.parse_args()
    start = time.perf_counter()

    found = study_errors(args.seeds)
    worst32 = float32_note(found)
    table1 = error_table(found, np.float64)
    table1_32 = error_table(found, np.float32)
    table2, table2_exact, table2_cost, checks, keep = study_sigma_p(args.draws, args.mc)
    piv = study_piv(args.draws)
    seconds = time.perf_counter() - start

    block = ["### Error with and without weights", "",
             f"{N} × {N} cells, noise 1 % of the largest |grad p| (uniform) or that with bad cells; "
             f"RMS of the mean-removed error over the pressure range, mean of {args.seeds} seeds; "
             "the ratios are the means of each seed's ratio (float64). \"bad cells masked\": the bad cells, "
             "known exactly, left out of the domain instead of weighted (the error over the cells that "
             "remain).", "", table1, ""]
    if worst32 <= 0.02:
        block += [f"float32 (same draws, rtol 1e-5): every mean error within {100 * worst32:.2g} % of float64's.", ""]
    else:
        block += [f"float32 (same draws, rtol 1e-5; the largest change from float64: {100 * worst32:.2g} %):", "",
                  table1_32, ""]
    block += ["### σ_p against a brute-force Monte Carlo", "",
              f"K = {args.draws} draws of `uncertainty=K` against {args.mc} independent solves of the exact "
              "gradient plus a fresh draw of the noise (MC), weighted the same way (with \"estimate\" each MC "
              "solve estimates its own weights); per cell |K / MC − 1| over the domain, its median and 95th "
              "percentile. \"sampling\": what two independent estimates of a deviation from K and MC draws "
              "differ by from sampling alone. \"MC error / σ_p\": the RMS of the MC solves' errors against "
              "the exact pressure (over the draws and the domain) over the RMS of σ_p, 1 when σ_p has the "
              "size of the error; \"noise-free error / σ_p\": the same for the weighted solve (known σ) of "
              "the exact gradient, the discretisation's share, which σ_p does not hold.", "", table2, "",
              f"On {SMALL}², both against the exact propagation of the noise through the generalized "
              "least-squares problem (scipy.sparse, assembled from its objective), beside what sampling "
              "alone gives:", "", table2_exact, "",
              f"The weighted solve against that problem's own pressure, same data (max |Δp| / range): "
              + "; ".join(f"{label[0]}, {label[2]}: {v:.1e}" for label, v in checks) + ".", ""]
    block += ["Cost (wall ms; `ratio` = `uncertainty=K` over one weighted solve of the same data):", "",
              table2_cost, ""]
    if piv is not None:
        table3, check, _ = piv
        block += ["### A real PIV file (truth unknown)", "", table3, "",
                  f"(The unweighted solve here matches `pressure_from_velocity`'s own `p` to {check:.1e} of "
                  "the range.)", ""]
    else:
        block += ["The PIV sample (pivpy's data) is not installed: no real-file table.", ""]
    block += [f"Written by `bench/bench_uncertainty.py --seeds {args.seeds} --draws {args.draws} --mc {args.mc}` "
              f"in {seconds:.0f} s."]
    print("\n".join(block))
    if not args.no_docs:
        splice(os.path.join(DOCS, "uncertainty.md"), BEGIN, END, [BEGIN, ""] + block + ["", END])
        figure(keep, piv[2] if piv is not None else None, os.path.join(DOCS, "uncertainty.png"), args.draws)
        print("\nwritten docs/uncertainty.md and docs/uncertainty.png")


if __name__ == "__main__":
    main()
