"""The velocity's uncertainty carried to the pressure: the gradient's sigma, the weights, p_sigma, the readers' fields.

Truth comes from outside the propagation: a Monte Carlo of the gradient step
itself (velocity noise drawn and the gradient recomputed through the public
function), the gradient's response to perturbations of well-separated
vectors, and the exact Taylor-Green vortex.
"""

import re
import warnings

import numpy as np
import pytest

from zelkor.velocity import pressure_gradient

RHO = 1.3


def flow(shape, seed, timed=True, noise=0.01, scale=1.0):
    """A smooth unsteady 2D flow on [t,] y, x with white noise: not a polynomial, so no scheme is exact on it.

    Returns the components and their deviations, one of each per component.
    A 3D shape without time (z, y, x) gives the ABC flow instead; scale=0
    a fluid at rest (the same holes and deviations).
    """
    rng = np.random.default_rng(seed)
    if len(shape) == 3 and not timed:
        z, y, x = np.meshgrid(*(np.linspace(0.0, 2.0, n) for n in shape), indexing="ij")
        comps = [np.sin(z) + np.cos(y), np.sin(x) + np.cos(z), np.sin(y) + np.cos(x)]
        comps = [scale * (c + noise * rng.standard_normal(shape)) for c in comps]
        comps[0][3, 2, 4] = np.nan
        comps[2][0, 5, 1] = np.nan
        return comps, [1e-3 * (1.0 + k + rng.random(shape)) for k in range(3)]
    ny, nx = shape[-2:]
    y, x = np.meshgrid(np.linspace(0.0, 2.0, ny), np.linspace(0.0, 2.5, nx), indexing="ij")
    times = np.arange(shape[0]) * 0.1 if len(shape) == 3 else np.zeros(1)
    u = np.stack([np.sin(x) * np.cos(y) * np.exp(-t) + 0.2 * y for t in times])
    v = np.stack([-np.cos(x) * np.sin(y) * np.exp(-t) + 0.3 * x * y for t in times])
    if len(shape) == 2:
        u, v = u[0], v[0]
    u = scale * (u + noise * rng.standard_normal(u.shape))
    v = scale * (v + noise * rng.standard_normal(v.shape))
    # Scattered holes, so that one-sided stencils and cut fit windows are in play.
    u[..., 4, 5] = np.nan
    v[..., 0, 3] = np.nan
    v[..., 7, 9] = np.nan
    # Heteroscedastic: each component and vector its own deviation.
    su = 1e-3 * (1.0 + 3.0 * rng.random(u.shape))
    sv = 2e-3 * (1.0 + rng.random(u.shape))
    return [u, v], [su, sv]


# (shape, options): both schemes, steady and time-resolved, with the viscous
# term, unequal spacings and a descending y.
CASES = {
    "differences-steady": ((11, 12), dict(smoothing="none", mu=0.3, spacing=(0.2, 0.15))),
    "fit-steady": ((11, 12), dict(smoothing="fit", mu=0.3, spacing=(0.2, -0.15))),
    "differences-unsteady": ((5, 11, 12), dict(smoothing="none", mu=0.2, dt=0.1, time_axis=0,
                                                spacing=(0.2, 0.15))),
    "fit-unsteady": ((5, 11, 12), dict(smoothing="fit", mu=0.2, dt=0.1, time_axis=0, frames=3,
                                       spacing=(0.2, 0.15))),
    "fit-steady-series": ((3, 11, 12), dict(smoothing="fit", mu=0.3, time_axis=0, spacing=(0.2, 0.15))),
    "differences-3d": ((8, 9, 10), dict(smoothing="none", mu=0.2, spacing=(0.2, 0.15, 0.25))),
    "fit-3d": ((7, 8, 9), dict(smoothing="fit", mu=0.2, spacing=(0.2, -0.15, 0.25))),
    # At rest and inviscid, the noise's own product in the convective term is all there is.
    "differences-rest": ((11, 12), dict(smoothing="none", spacing=(0.2, 0.15), at_rest=True)),
    "fit-rest": ((11, 12), dict(smoothing="fit", spacing=(0.2, 0.15), at_rest=True)),
    # A vortex core of a cell or two: the fit's residual there sends its cells to the differences.
    "fit-core": ((13, 14), dict(smoothing="fit", mu=0.3, spacing=(0.2, 0.15), core=True)),
}


def case_data(case, seed):
    shape, options = CASES[case]
    options = dict(options)
    at_rest = options.pop("at_rest", False)
    comps, sigma = flow(shape, seed, "time_axis" in options, scale=0.0 if at_rest else 1.0)
    if options.pop("core", False):
        y, x = np.indices(shape[-2:])
        r2 = (x - 8.3) ** 2 + (y - 6.6) ** 2
        comps[0] = comps[0] - 2.0 * (y - 6.6) * np.exp(-r2 / 1.5)
        comps[1] = comps[1] + 2.0 * (x - 8.3) * np.exp(-r2 / 1.5)
    return shape, options, comps, sigma


def gradient(comps, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the unsteady-ratio guidance of a short noisy series
        return pressure_gradient(*comps, rho=RHO, **options)


@pytest.mark.parametrize("case", [c for c in CASES if c != "differences-3d"])   # 3D: the fit only
def test_sigma_matches_a_monte_carlo_of_the_gradient_step(case):
    """Draw velocity noise of the given deviations, recompute the gradient, and compare its spread.

    The tolerance is the sampling error of the draws: with 600, a variance
    to sqrt(2/600) = 6 % for Gaussian spreads (the largest of some 250 cells
    within 30 %, their mean within 3 %). At rest the spread is a product of
    Gaussians, whose variance scatters twice as much, and the term of the
    product's covariance with the noise at the cell (the one-sided stencils
    and cut windows of the edges) moves the mean by 1 to 3 %: 2000 draws
    hold the largest cell within 20 % and the mean within 1.5 %.
    """
    shape, options, comps, sigma = case_data(case, 1)
    g, s = gradient(comps, sigma=sigma, **options)
    rng = np.random.default_rng(2)
    at_rest = case.endswith("rest")
    draws = 2000 if at_rest else 600
    total = [np.zeros(shape) for _ in comps]
    squares = [np.zeros(shape) for _ in comps]
    for _ in range(draws):
        drawn = gradient([a + d * rng.standard_normal(shape) for a, d in zip(comps, sigma)], **options)
        for c in range(len(comps)):
            total[c] += drawn[c] - g[c]
            squares[c] += np.square(drawn[c] - g[c])
    largest, mean = (0.2, 0.015) if at_rest else (0.3, 0.03)
    for c in range(len(comps)):
        inside = np.isfinite(g[c])
        assert np.array_equal(inside, np.isfinite(s[c]))
        assert (s[c][inside] > 0).all()
        spread = np.sqrt((squares[c] - total[c] ** 2 / draws) / (draws - 1))
        ratio = spread[inside] / s[c][inside]
        assert abs(np.mean(ratio) - 1) < mean, (case, c, np.mean(ratio))
        assert np.max(np.abs(ratio - 1)) < largest, (case, c, np.max(np.abs(ratio - 1)))


@pytest.mark.parametrize("case", [c for c in CASES if not c.endswith("rest") and c != "fit-3d"])
def test_sigma_is_the_exact_linear_response(case):
    """sigma^2 = sum_j (dG/du_j)^2 sigma_j^2, the response measured by perturbing vectors.

    Vectors 7 cells apart along each axis (and one snapshot at a time) never
    share a stencil or a fit window, so each perturbation of such a lattice
    shows each cell's response to one vector; a central difference of a
    step at most quadratic in the velocity is exact. A wrong coefficient of
    one one-sided stencil next to a hole shows here at its few cells. The
    deviations are scaled down until the noise's own product (of relative
    size sigma^2 / u^2) is below the tolerance.
    """
    shape, options, comps, sigma = case_data(case, 3)
    sigma = [1e-3 * d for d in sigma]
    _, s = gradient(comps, sigma=sigma, **options)
    period = 7
    variance = [np.zeros(shape) for _ in comps]
    index = np.indices(shape)
    timed = "time_axis" in options
    spatial = index[1:] if timed else index
    for t in range(shape[0]) if timed else [None]:
        for phase in np.ndindex(*(period,) * len(spatial)):
            on = np.logical_and.reduce([i % period == r for i, r in zip(spatial, phase)])
            if t is not None:
                on &= index[0] == t
            for comp, deviation in enumerate(sigma):
                step = np.where(on, deviation, 0.0)
                gp = gradient([a + step if k == comp else a for k, a in enumerate(comps)], **options)
                gm = gradient([a - step if k == comp else a for k, a in enumerate(comps)], **options)
                for c in range(len(comps)):
                    variance[c] += np.nan_to_num(np.square((gp[c] - gm[c]) / 2))
    for c in range(len(comps)):
        inside = np.isfinite(s[c])
        np.testing.assert_allclose(s[c][inside], np.sqrt(variance[c][inside]), rtol=1e-6)


def test_without_sigma_the_gradient_keeps_its_bits_and_inf_is_a_missing_vector():
    """sigma changes no bit of the gradient; an infinite deviation is the vector left out, bit for bit."""
    shape, options = CASES["fit-unsteady"]
    comps, sigma = flow(shape, 4)
    plain = gradient(comps, **options)
    g, s = gradient(comps, sigma=sigma, **options)
    for a, b in zip(plain, g):
        np.testing.assert_array_equal(a, b)
    cell = (2, 6, 6)
    untrusted = [d.copy() for d in sigma]
    untrusted[1][cell] = np.inf
    missing = [c.copy() for c in comps]
    missing[0][cell] = np.nan
    g_inf, s_inf = gradient(comps, sigma=untrusted, **options)
    g_nan, s_nan = gradient(missing, sigma=sigma, **options)
    for a, b in zip(g_inf + s_inf, g_nan + s_nan):
        np.testing.assert_array_equal(a, b)
    assert np.isnan(g_inf[0][cell])


def test_sigma_layouts_agree():
    """A scalar, one array for all, per-component arrays, a spatial array for a series: one sigma."""
    shape, options = CASES["differences-unsteady"]
    comps, _ = flow(shape, 5)
    spatial = 1e-3 * (1 + np.random.default_rng(6).random(shape[1:]))
    full = np.broadcast_to(spatial, shape)
    by_layout = [gradient(comps, sigma=given, **options)[1] for given in
                 (spatial, full, (full, spatial), [spatial, full.copy(order="F")])]
    for other in by_layout[1:]:
        for a, b in zip(by_layout[0], other):
            np.testing.assert_array_equal(a, b)
    scalar = gradient(comps, sigma=2e-3, **options)[1]
    alike = gradient(comps, sigma=(np.full(shape, 2e-3), 2e-3), **options)[1]
    for a, b in zip(scalar, alike):
        np.testing.assert_array_equal(a, b)
    # Transposed arrays with indexing="ij" give the transposed sigma.
    ij = gradient([c.transpose(0, 2, 1) for c in comps], sigma=spatial.T, indexing="ij",
                  **{**options, "spacing": options["spacing"]})[1]
    for a, b in zip(by_layout[0], ij):
        np.testing.assert_array_equal(a, b.transpose(0, 2, 1))


@pytest.mark.parametrize("sigma, error, words", [
    (0.0, ValueError, "positive finite"),
    (-1e-3, ValueError, "positive finite"),
    (np.inf, ValueError, "positive finite"),
    ("zero-at-one", ValueError, "at 1 valid vectors (the first at index (3, 2))"),
    ("nan-at-two", ValueError, "at 2 valid vectors"),
    ("negative-v", ValueError, "of component y"),
    ((1e-3,), ValueError, "2 components"),
    (np.ones((3, 3)), ValueError, "shape (3, 3)"),
    (True, TypeError, "number"),
    ("text", TypeError, "real numbers"),
])
def test_bad_sigma_is_refused_clearly(sigma, error, words):
    comps, deviations = flow((11, 12), 7)
    u = comps[0]
    case = sigma if isinstance(sigma, str) else None
    if case == "zero-at-one":
        sigma = deviations[0].copy()
        sigma[3, 2] = 0.0
        sigma[4, 5] = 0.0       # an invalid vector: not read
    elif case == "nan-at-two":
        sigma = (np.where(np.isfinite(u), 1e-3, np.nan), deviations[1].copy())
        sigma[0][1, 1] = sigma[0][2, 8] = np.nan
    elif case == "negative-v":
        sigma = (deviations[0], -deviations[1])
    with pytest.raises(error, match=re.escape(words)):
        gradient(comps, sigma=sigma, spacing=0.1, smoothing="none")


# ---------------------------------------------------------------------------
# The readers' uncertainty fields (DaVis's: in test_zelkor_piv.py)

def test_netcdf_uncertainty_is_found_by_its_cf_link(tmp_path):
    """A CF standard_error variable linked by ancillary_variables survives a netCDF round trip and is found."""
    xr = pytest.importorskip("xarray")
    pytest.importorskip("netCDF4")
    from zelkor.piv import uncertainty_variables

    comps, sigma = flow((11, 12), 8)
    ds = xr.Dataset({"u": (("y", "x"), comps[0], {"units": "m/s", "ancillary_variables": "u_flag u_err"}),
                     "v": (("y", "x"), comps[1], {"units": "m/s", "ancillary_variables": "v_err"}),
                     "u_flag": (("y", "x"), np.zeros((11, 12), np.int8), {"standard_name": "status_flag"}),
                     "u_err": (("y", "x"), sigma[0], {"units": "m/s", "standard_name": "x_velocity standard_error"}),
                     "v_err": (("y", "x"), sigma[1], {"units": "m/s", "standard_name": "y_velocity standard_error"}),
                     "v_sigma": (("y", "x"), sigma[1] * 2)},
                    coords={"x": ("x", np.arange(12) * 0.01, {"units": "m"}),
                            "y": ("y", np.arange(11) * 0.01, {"units": "m"})})
    ds.to_netcdf(tmp_path / "field.nc")
    with xr.open_dataset(tmp_path / "field.nc") as back:
        assert uncertainty_variables(back) == ("u_err", "v_err")
        np.testing.assert_array_equal(back["u_err"].values, sigma[0])
    # Without the link, the readers' names; one component without any: none.
    plain = ds.drop_vars(["u_err", "v_err"])
    plain["u"].attrs.pop("ancillary_variables")
    assert uncertainty_variables(plain) is None
    plain["u_sigma"] = plain["v_sigma"]
    assert uncertainty_variables(plain) == ("u_sigma", "v_sigma")


@pytest.mark.parametrize("case, budget", [("fit-unsteady", 150_000), ("fit-steady", 60_000)])
def test_fit_sigma_in_blocks_changes_no_bit(monkeypatch, case, budget):
    """A budget that cuts the field into tiles of a few cells gives the whole field's sigma, bit for bit."""
    import zelkor._velocity.fit as fit
    import zelkor._velocity.momentum as momentum

    shape, options, comps, sigma = case_data(case, 9)
    whole = gradient(comps, sigma=sigma, **options)
    tiles = []
    original = fit._fit_tile
    monkeypatch.setattr(fit, "_fit_tile", lambda *a: tiles.append(a[3]) or original(*a))
    monkeypatch.setattr(momentum, "_FIT_BUDGET", budget)
    blocked = gradient(comps, sigma=sigma, **options)
    assert len(tiles) >= 6
    for a, b in zip(whole[0] + whole[1], blocked[0] + blocked[1]):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("shape, frames, budget", [((1, 300, 250), None, 1 << 20), ((3, 130, 120), 3, 1 << 20)])
def test_fit_with_noise_holds_its_budget(shape, frames, budget):
    """The covariances' moments and equations count in the fit's budget: its work stays within it."""
    import tracemalloc

    from zelkor._velocity.fit import fit_blocks

    rng = np.random.default_rng(1)
    comps = [rng.standard_normal(shape) for _ in range(2)]
    valid = rng.random(shape) > 0.05
    noise = [np.where(valid, 1e-4 * (1 + rng.random(shape)), 0.0) for _ in comps]
    taken = []
    tracemalloc.start()
    try:
        fit_blocks(comps, valid, [2, 1], 0, 5, frames, lambda region, fit: taken.append(
            np.count_nonzero(fit.ok & (fit.covariance(1, fit.exponent(), fit.exponent()) > 0))),
            budget=budget, noise=noise)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak <= budget + (1 << 18) < sum(c.nbytes for c in comps + noise)
    assert sum(taken) > 0.9 * valid.sum()
# ---------------------------------------------------------------------------
# Through the solve: weights and p_sigma

def taylor_green(n, seed, bad=0.0, factor=1.0, base=0.01):
    """The steady Taylor-Green vortex on a periodic n x n cell (rows y, columns x) with heteroscedastic noise.

    u = sin x cos y, v = -cos x sin y solves the Euler equations with
    p = rho (cos 2x + cos 2y) / 4. A share `bad` of the vectors is `factor`
    times noisier than the others (`base` of the peak speed).
    """
    xr = pytest.importorskip("xarray")
    rng = np.random.default_rng(seed)
    axis = np.linspace(0.0, 2 * np.pi, n, endpoint=False)
    y, x = np.meshgrid(axis, axis, indexing="ij")
    sigma = np.full((n, n), base)
    sigma[rng.random((n, n)) < bad] *= factor
    u = np.sin(x) * np.cos(y) + sigma * rng.standard_normal((n, n))
    v = -np.cos(x) * np.sin(y) + sigma * rng.standard_normal((n, n))
    ds = xr.Dataset({"u": (("y", "x"), u, {"units": "m/s"}), "v": (("y", "x"), v, {"units": "m/s"}),
                     "u_sigma": (("y", "x"), sigma, {"units": "m/s"}),
                     "v_sigma": (("y", "x"), sigma * 1e3, {"units": "mm/s"})},
                    coords={"x": ("x", axis, {"units": "m"}), "y": ("y", axis, {"units": "m"})})
    exact = RHO * (np.cos(2 * x) + np.cos(2 * y)) / 4
    return ds, exact


def pressure_error(p, exact):
    """RMS error of p against the exact pressure, both taken relative to their mean, over the peak-to-peak."""
    p = np.asarray(p)
    inside = np.isfinite(p)
    e = (p - p[inside].mean()) - (exact - exact[inside].mean())
    return float(np.sqrt(np.mean(e[inside] ** 2)) / np.ptp(exact))


@pytest.mark.parametrize("smoothing", ["none", "fit"])
def test_weights_from_the_velocity_sigma_cut_the_pressure_error(smoothing):
    """3 % of the vectors 20 times noisier: their sigma through the gradient step weights the solve, and the error falls."""
    import zelkor

    plain, weighted = [], []
    for seed in range(4):
        ds, exact = taylor_green(64, seed, bad=0.03, factor=20.0)
        options = dict(rho=RHO, smoothing=smoothing, rtol=1e-9)
        plain.append(pressure_error(zelkor.pressure_from_velocity(ds, **options)["p"], exact))
        out = zelkor.pressure_from_velocity(ds, sigma=("u_sigma", "v_sigma"), **options)
        weighted.append(pressure_error(out["p"], exact))
        assert out["dpdx_sigma"].attrs["units"] == "Pa/m"
    assert np.mean(weighted) < 0.7 * np.mean(plain), (plain, weighted)


def test_p_sigma_matches_a_brute_force_loop_of_the_pipeline():
    """uncertainty=K against the loop a user would write: perturb the velocity, run the pipeline, take the spread.

    The loop draws its own noise (another generator) and gives each draw its
    own weights; two estimates of 300 draws each agree to their sampling
    error (the ratio of two such deviations scatters by about 6 %).
    """
    import zelkor

    ds, _ = taylor_green(24, 11, bad=0.05, factor=6.0)
    sigma = ("u_sigma", "v_sigma")
    draws = 300
    out = zelkor.pressure_from_velocity(ds, rho=RHO, smoothing="none", sigma=sigma, uncertainty=draws, seed=5)
    assert out["p_sigma"].attrs["samples"] == draws and out["p_sigma"].attrs["seed"] == 5
    assert out["p"].attrs["ancillary_variables"] == "p_sigma"
    rng = np.random.default_rng(99)
    su, sv = ds["u_sigma"].values, ds["v_sigma"].values * 1e-3
    total, squares = 0.0, 0.0
    for _ in range(draws):
        noisy = ds.copy(deep=True)
        noisy["u"] = ds["u"] + su * rng.standard_normal(su.shape)
        noisy["v"] = ds["v"] + sv * rng.standard_normal(sv.shape)
        p = zelkor.pressure_from_velocity(noisy, rho=RHO, smoothing="none", sigma=sigma)["p"].values
        total = total + p
        squares = squares + p * p
    brute = np.sqrt((squares - total * total / draws) / (draws - 1))
    ratio = out["p_sigma"].values / brute
    assert abs(np.median(ratio) - 1) < 0.05, np.median(ratio)
    assert np.percentile(np.abs(ratio - 1), 95) < 0.3


def test_p_sigma_of_a_series_is_reproducible_and_stacked_like_p():
    """A time-resolved series: p_sigma on p's dims, NaN where p is, the same bits for the same seed.

    Without a seed the draws' own is written in p_sigma's attributes, and
    gives the same bits again.
    """
    xr = pytest.importorskip("xarray")
    import zelkor

    comps, sigma = flow((4, 11, 12), 12)
    ds = xr.Dataset({"u": (("t", "y", "x"), comps[0], {"units": "m/s"}),
                     "v": (("t", "y", "x"), comps[1], {"units": "m/s"}),
                     "u_sigma": (("y", "x"), sigma[0][0], {"units": "m/s"})},
                    coords={"x": ("x", np.arange(12) * 0.2, {"units": "m"}),
                            "y": ("y", np.arange(11) * 0.15, {"units": "m"}),
                            "t": ("t", np.arange(4) * 0.1, {"units": "s"})})
    options = dict(rho=RHO, dt="coords", smoothing="fit", frames=3, sigma=("u_sigma", 2e-3), uncertainty=6)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the guidance on a short noisy series
        first = zelkor.pressure_from_velocity(ds, seed=7, **options)
        again = zelkor.pressure_from_velocity(ds, seed=np.random.default_rng(7), **options)
        other = zelkor.pressure_from_velocity(ds, seed=8, **options)
        fresh = zelkor.pressure_from_velocity(ds, **options)
        redrawn = zelkor.pressure_from_velocity(ds, seed=fresh["p_sigma"].attrs["seed"], **options)
    assert first["p_sigma"].dims == first["p"].dims
    np.testing.assert_array_equal(np.isnan(first["p_sigma"].values), np.isnan(first["p"].values))
    np.testing.assert_array_equal(first["p_sigma"].values, again["p_sigma"].values)
    assert not np.array_equal(first["p_sigma"].values, other["p_sigma"].values)
    assert "seed" not in again["p_sigma"].attrs
    np.testing.assert_array_equal(fresh["p_sigma"].values, redrawn["p_sigma"].values)


@pytest.mark.parametrize("options, error, words", [
    (dict(uncertainty=10), ValueError, "needs sigma"),
    (dict(sigma=1e-3, uncertainty=1), ValueError, "at least 2"),
    (dict(sigma=1e-3, uncertainty=True), TypeError, "the number of draws"),
    (dict(sigma=1e-3, uncertainty=3, seed=1.5), TypeError, "seed must be"),
    (dict(sigma="w_sigma"), KeyError, "'w_sigma'"),
    (dict(sigma=("u_sigma",)), ValueError, "1 entries for 2"),
    (dict(sigma=("u_sigma", None)), TypeError, "None"),
])
def test_bad_velocity_sigma_options_are_refused(options, error, words):
    import zelkor

    ds, _ = taylor_green(8, 0)
    with pytest.raises(error, match=re.escape(words)):
        zelkor.pressure_from_velocity(ds, rho=RHO, **options)
