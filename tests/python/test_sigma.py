"""`sigma=` of zelkor.solve and zelkor.Solver: the solve weighted by the standard deviation of the gradient.

The truth is the generalized least-squares problem over the stencil's edges,
assembled with scipy.sparse in test_weighted_core (the native core's own
reference), here reached through the public API's layouts: C and Fortran
order, "xy" and "ij" indexing, negative steps, masks and pieces.
"""

import warnings

import numpy as np
import pytest

import zelkor
from test_weighted_core import gls_reference

SPACING = (0.07, 0.05)  # unequal on purpose


def field(shape=(23, 31), spacing=SPACING):
    """p = sin x cos 2y and its exact gradient, physical [x, y] order."""
    x = np.arange(shape[0])[:, None] * spacing[0]
    y = np.arange(shape[1])[None, :] * spacing[1]
    p = np.sin(x) * np.cos(2 * y)
    return [np.cos(x) * np.cos(2 * y), -2 * np.sin(x) * np.sin(2 * y)], p


def scattered_sigma(shape, seed=0, bad=0.1):
    rng = np.random.default_rng(seed)
    sx = 0.05 * np.exp(rng.normal(0, 0.7, shape))
    sy = 0.05 * np.exp(rng.normal(0, 0.7, shape))
    sx[rng.random(shape) < bad] = np.inf  # untrusted x components, scattered
    return sx, sy


def user_layout(a, indexing, order, flip_x):
    """A physical [x, y] field as the user holds it; flip_x: the x axis runs towards -x."""
    if flip_x:
        a = a[::-1]
    a = a.T if indexing == "xy" else a
    return np.asarray(a, order=order)


LAYOUTS = [(i, o, f) for i in ("xy", "ij") for o in ("C", "F") for f in (False, True)]


@pytest.mark.parametrize("indexing, order, flip_x", LAYOUTS)
def test_weighted_solve_is_the_gls_optimum_in_every_layout(indexing, order, flip_x):
    shape = (23, 31)
    S, _ = field(shape)
    rng = np.random.default_rng(3)
    S = [s + rng.normal(0, 0.05, shape) for s in S]
    sx, sy = scattered_sigma(shape)
    inside = rng.random(shape) > 0.08  # scattered holes
    inside[:, 14] = False  # and a cut: two pieces
    truth = gls_reference([np.asfortranarray(s) for s in S], [np.asfortranarray(v ** 2) for v in (sx, sy)],
                          SPACING, "face-crossing", inside)
    sign = -1 if flip_x else 1
    lay = lambda a: user_layout(a, indexing, order, flip_x)  # noqa: E731
    res = zelkor.solve(lay(np.where(inside, S[0], np.nan)), lay(S[1]), spacing=(sign * SPACING[0], SPACING[1]),
                       indexing=indexing, sigma=(lay(sx), lay(sy)), rtol=1e-12)
    got = res.pressure.T if indexing == "xy" else res.pressure
    got = got[::-1] if flip_x else got
    assert res.method == "multigrid"
    finite = np.isfinite(truth)
    assert np.array_equal(np.isfinite(got), finite)
    # Each piece's constant: zero mean over the cells the GLS links.
    for piece in np.unique(_labels(got)):
        if piece:
            cells = _labels(got) == piece
            got[cells] -= got[cells].mean()
            truth[cells] -= truth[cells].mean()
    np.testing.assert_allclose(got[finite], truth[finite], atol=1e-8 * np.abs(truth[finite]).max())
    assert res.sigma is not None and res.sigma[0].shape == res.pressure.shape


def _labels(p):
    import scipy.ndimage as ndi

    return ndi.label(np.isfinite(p))[0]


CASES_UNIFORM = [
    dict(),  # a grid without holes: the transform solve
    dict(holes=True),
    dict(holes=True, stencil="cell-centered"),
    dict(holes=True, method="cg"),
    dict(method="dct"),
]


@pytest.mark.parametrize("case", CASES_UNIFORM)
@pytest.mark.parametrize("form", ["scalar", "array", "parts"])
def test_uniform_sigma_changes_no_bit(case, form):
    shape = (40, 33)
    S, _ = field(shape)
    S = [np.ascontiguousarray(s.T) for s in S]  # "xy"
    if case.get("holes"):
        rng = np.random.default_rng(1)
        S[0][rng.random(S[0].shape) < 0.05] = np.nan
    sigma = {"scalar": 0.3, "array": np.full(S[0].shape, 0.3), "parts": [0.3, np.full(S[0].shape, 0.3)]}[form]
    options = {k: v for k, v in case.items() if k != "holes"}
    plain = zelkor.solve(*S, spacing=SPACING, **options)
    weighted = zelkor.solve(*S, spacing=SPACING, sigma=sigma, **options)
    assert weighted.method == plain.method
    assert np.array_equal(plain.pressure, weighted.pressure, equal_nan=True)
    assert weighted.iterations == plain.iterations


def test_uniform_inside_differs_outside_changes_no_bit():
    # Values outside the domain are not read: NaN, 0 or anything there.
    shape = (30, 26)
    S, _ = field(shape)
    mask = np.ones(shape, bool)
    mask[5:9, 3:20] = False
    sigma = np.where(mask, 0.2, np.nan)
    sigma[6, 4] = 0.0
    plain = zelkor.solve(*S, spacing=SPACING, indexing="ij", mask=mask)
    weighted = zelkor.solve(*S, spacing=SPACING, indexing="ij", mask=mask, sigma=sigma)
    assert np.array_equal(plain.pressure, weighted.pressure, equal_nan=True)


@pytest.mark.parametrize("stencil", ["face-crossing", "cell-centered"])
def test_infinite_sigma_in_every_component_is_a_hole(stencil):
    shape = (28, 35)
    S, _ = field(shape)
    rng = np.random.default_rng(4)
    holes = rng.random(shape) < 0.07
    sx, sy = (0.05 * np.exp(rng.normal(0, 0.5, shape)) for _ in range(2))
    sx_inf, sy_inf = np.where(holes, np.inf, sx), np.where(holes, np.inf, sy)
    by_sigma = zelkor.solve(*S, spacing=SPACING, indexing="ij", stencil=stencil, sigma=(sx_inf, sy_inf))
    by_nan = zelkor.solve(np.where(holes, np.nan, S[0]), S[1], spacing=SPACING, indexing="ij", stencil=stencil,
                          sigma=(sx, sy))
    assert np.isnan(by_sigma.pressure[holes]).all()
    assert np.array_equal(by_sigma.pressure, by_nan.pressure, equal_nan=True)
    assert by_sigma.pieces == by_nan.pieces
    assert np.array_equal(by_sigma.piece_sizes, by_nan.piece_sizes)
    # Uniform elsewhere: the unweighted solve of that domain, to the bit.
    uniform = zelkor.solve(*S, spacing=SPACING, indexing="ij", stencil=stencil, sigma=np.where(holes, np.inf, 0.1))
    masked = zelkor.solve(*S, spacing=SPACING, indexing="ij", stencil=stencil, mask=~holes)
    assert np.array_equal(uniform.pressure, masked.pressure, equal_nan=True)


@pytest.mark.parametrize("indexing", ["xy", "ij"])
def test_a_column_of_untrusted_x_components_cuts_the_domain(indexing):
    # No hole anywhere: the x edges into and out of column 12 are untrusted,
    # so the x-y plane splits in three pieces (the column itself linked by
    # its y edges); each gets its own constant, and the reference moves only
    # its own.
    shape = (30, 20)  # physical [x, y]
    S, p = field(shape)
    sx = np.full(shape, 0.1)
    sx[12] = np.inf
    sy = np.full(shape, 0.1)
    sy[3, 4] = 0.3  # not uniform
    lay = (lambda a: np.ascontiguousarray(a.T)) if indexing == "xy" else (lambda a: a)
    res = zelkor.solve(lay(S[0]), lay(S[1]), spacing=SPACING, indexing=indexing, sigma=(lay(sx), lay(sy)),
                       rtol=1e-12)
    assert res.pieces == 3
    assert list(res.piece_sizes) == [12 * 20, 20, 17 * 20]
    got = res.pressure.T if indexing == "xy" else res.pressure
    for part in (slice(0, 12), slice(12, 13), slice(13, 30)):
        assert abs(got[part].mean()) < 1e-10
        # Exact data: each piece is p up to its constant.
        np.testing.assert_allclose(got[part] - got[part].mean(), p[part] - p[part].mean(), atol=1e-3)
    cell = (20, 5) if indexing == "ij" else (5, 20)
    moved = zelkor.solve(lay(S[0]), lay(S[1]), spacing=SPACING, indexing=indexing, sigma=(lay(sx), lay(sy)),
                         rtol=1e-12, reference=(cell, 1.0)).pressure
    moved = moved.T if indexing == "xy" else moved
    assert moved[20, 5] == pytest.approx(1.0)
    np.testing.assert_allclose(moved[:13], got[:13], atol=1e-12)


@pytest.mark.parametrize("use_solver", [False, True])
def test_min_piece_drops_a_piece_that_untrusted_edges_alone_cut_off(use_solver):
    # The column of 20 cells that untrusted x edges cut off is a piece of its
    # own: min_piece=21 drops it as it drops a small piece of the domain (NaN
    # there, counted outside), and the two pieces left are solved as before.
    shape = (30, 20)
    S, p = field(shape)
    sx = np.full(shape, 0.1)
    sx[12] = np.inf
    sy = np.full(shape, 0.1)
    sy[3, 4] = 0.3
    kwargs = dict(spacing=SPACING, indexing="ij", sigma=(sx, sy))
    whole = zelkor.solve(*S, rtol=1e-12, **kwargs)
    if use_solver:
        res = zelkor.Solver(np.ones(shape, dtype=bool), min_piece=21, **kwargs).solve(*S, rtol=1e-12)
    else:
        res = zelkor.solve(*S, rtol=1e-12, min_piece=21, **kwargs)
    assert res.pieces == 2 and list(res.piece_sizes) == [12 * 20, 17 * 20]
    assert np.isnan(res.pressure[12]).all() and np.isfinite(np.delete(res.pressure, 12, axis=0)).all()
    for part in (slice(0, 12), slice(13, 30)):
        np.testing.assert_allclose(res.pressure[part], whole.pressure[part], atol=1e-9)
    # A reference cell in the dropped piece is one outside the domain.
    with pytest.raises(ValueError):
        zelkor.solve(*S, rtol=1e-12, min_piece=21, reference=((12, 3), 0.0), **kwargs)


def test_piece_sizes_follow_the_users_scan_order():
    shape = (30, 20)
    S, _ = field(shape)
    sx = np.full(shape, 0.1)
    sx[12] = np.inf
    sx[0, 0] = 0.2
    res = zelkor.solve(*S, spacing=SPACING, indexing="ij", sigma=(sx, 0.1))
    # A C-order scan of [x, y] meets x = 0..11 first, then the column, then the rest.
    assert list(res.piece_sizes) == [12 * 20, 20, 17 * 20]


def heteroscedastic(n=97, seed=0, bad=0.03, factor=20.0):
    h = 2 * np.pi / (n - 1)
    y, x = np.mgrid[0:n, 0:n] * h
    p = np.sin(x) * np.cos(2 * y)
    rng = np.random.default_rng(seed)
    sigma = np.full((n, n), 0.02)
    sigma[rng.random((n, n)) < bad] *= factor
    Sx = np.cos(x) * np.cos(2 * y) + rng.standard_normal((n, n)) * sigma
    Sy = -2 * np.sin(x) * np.sin(2 * y) + rng.standard_normal((n, n)) * sigma
    return Sx, Sy, sigma, p - p.mean(), h


def rms(res, truth):
    return float(np.sqrt(np.mean((res.pressure - truth) ** 2)))


@pytest.mark.parametrize("stencil", ["face-crossing", "cell-centered"])
def test_known_sigma_cuts_the_error_of_bad_vectors(stencil):
    ratios = []
    for seed in range(3):
        Sx, Sy, sigma, truth, h = heteroscedastic(seed=seed)
        plain = zelkor.solve(Sx, Sy, spacing=h, stencil=stencil)
        weighted = zelkor.solve(Sx, Sy, spacing=h, stencil=stencil, sigma=sigma)
        ratios.append(rms(weighted, truth) / rms(plain, truth))
    assert np.mean(ratios) < 0.5  # measured about 0.3 (the prototype's 68 % cut)


def test_estimate_costs_little_on_clean_noise_and_cuts_bad_vectors():
    clean, bad = [], []
    for seed in range(3):
        for factor, out in ((1.0, clean), (20.0, bad)):
            Sx, Sy, _, truth, h = heteroscedastic(seed=seed, factor=factor)
            plain = zelkor.solve(Sx, Sy, spacing=h)
            est = zelkor.solve(Sx, Sy, spacing=h, sigma="estimate")
            out.append(rms(est, truth) / rms(plain, truth))
            assert est.sigma is not None and np.isfinite(est.sigma[0]).all()
            if factor == 1.0:
                # The estimated level is the noise's (0.02), to some 20 %.
                assert np.median(est.sigma[0]) == pytest.approx(0.02, rel=0.2)
    assert np.mean(clean) < 1.04
    assert np.mean(bad) < 0.6


def test_estimate_finds_the_bad_vectors():
    Sx, Sy, sigma, _, h = heteroscedastic(seed=5)
    est = zelkor.solve(Sx, Sy, spacing=h, sigma="estimate")
    flagged = sigma > 0.1
    assert np.median(est.sigma[0][flagged]) > 4 * np.median(est.sigma[0][~flagged])


@pytest.mark.parametrize("order", ["C", "F"])
def test_solver_keeps_the_weighted_set_up(order):
    shape = (26, 37)
    S, _ = field(shape)
    rng = np.random.default_rng(8)
    S = [np.asarray(s + rng.normal(0, 0.05, shape), order=order) for s in S]
    domain = rng.random(shape) > 0.05
    sx, sy = scattered_sigma(shape, seed=2)
    sx[7] = np.inf  # cuts the domain
    sx, sy = np.asarray(sx, order=order), np.asarray(sy, order=order)
    solver = zelkor.Solver(np.asarray(domain, order=order), spacing=SPACING, indexing="ij", sigma=(sx, sy))
    one = zelkor.solve(np.where(domain, S[0], np.nan), S[1], spacing=SPACING, indexing="ij", sigma=(sx, sy))
    kept = solver.solve(np.where(domain, S[0], np.nan), S[1])
    assert solver.method == "multigrid"
    assert solver.pieces == one.pieces and np.array_equal(solver.piece_sizes, one.piece_sizes)
    np.testing.assert_allclose(kept.pressure, one.pressure, atol=1e-6 * np.nanmax(np.abs(one.pressure)))
    assert np.array_equal(np.isnan(kept.pressure), np.isnan(one.pressure))
    # A uniform sigma keeps the unweighted set-up and its bits.
    plain = zelkor.Solver(domain, spacing=SPACING, indexing="ij").solve(np.where(domain, S[0], np.nan), S[1])
    same = zelkor.Solver(domain, spacing=SPACING, indexing="ij", sigma=0.2).solve(np.where(domain, S[0], np.nan),
                                                                                   S[1])
    assert np.array_equal(plain.pressure, same.pressure, equal_nan=True)


def test_solver_estimates_each_solve():
    Sx, Sy, _, truth, h = heteroscedastic(seed=1)
    solver = zelkor.Solver(np.ones(Sx.shape, bool), spacing=h, sigma="estimate")
    res = solver.solve(Sx, Sy)
    direct = zelkor.solve(Sx, Sy, spacing=h, sigma="estimate")
    assert np.array_equal(res.pressure, direct.pressure)


BAD = [
    (dict(sigma="guess"), ValueError, "estimate"),
    (dict(sigma=True), TypeError, "sigma"),
    (dict(sigma=-1.0), ValueError, "positive"),
    (dict(sigma=0.0), ValueError, "positive"),
    (dict(sigma=np.inf), ValueError, "positive"),
    (dict(sigma=np.ones((3, 3))), ValueError, "shape"),
    (dict(sigma=[1.0]), ValueError, "2 components"),
    (dict(sigma=[1.0, 1.0, 1.0]), ValueError, "2 components"),
    (dict(sigma=np.ones((12, 10), complex)), TypeError, "real"),
    (dict(sigma=[1.0, "a"]), TypeError, "y component"),
    (dict(sigma={1.0}), TypeError, "sigma"),
    (dict(sigma=np.ones((12, 10)) * 2, method="dct", vary=True), ValueError, "multigrid"),
    (dict(sigma=np.ones((12, 10)) * 2, method="cg", vary=True), ValueError, "multigrid"),
    (dict(uncertainty=10), ValueError, "needs sigma"),
]


@pytest.mark.parametrize("options, error, words", BAD)
def test_bad_sigma_is_refused(options, error, words):
    options = dict(options)
    if options.pop("vary", False):
        options["sigma"][3, 4] = 0.5
    S = [np.ones((12, 10)), np.zeros((12, 10))]
    with pytest.raises(error, match=words):
        zelkor.solve(*S, spacing=0.1, **options)
    with pytest.raises(error, match=words):
        if "uncertainty" in options:
            zelkor.Solver(np.ones((12, 10), bool), spacing=0.1).solve(*S, uncertainty=options["uncertainty"])
        else:
            zelkor.Solver(np.ones((12, 10), bool), spacing=0.1, **options)


@pytest.mark.parametrize("indexing", ["xy", "ij"])
@pytest.mark.parametrize("bad", [np.nan, 0.0, -2.0])
def test_bad_sigma_inside_gives_count_and_first_index(indexing, bad):
    S = [np.ones((12, 10)), np.zeros((12, 10))]
    sigma = np.ones((12, 10))
    sigma[7, 3] = sigma[9, 1] = sigma[2, 8] = bad
    mask = np.ones((12, 10), bool)
    mask[2, 8] = False  # outside: not read
    with pytest.raises(ValueError, match=r"at 2 cell\(s\) inside the domain, the first at index \(7, 3\)"):
        zelkor.solve(*S, spacing=0.1, indexing=indexing, mask=mask, sigma=(1.0, sigma))
    with pytest.raises(ValueError, match=r"at 2 cell\(s\) inside the domain, the first at index \(7, 3\)"):
        zelkor.Solver(mask, spacing=0.1, indexing=indexing, sigma=sigma)


def test_masked_sigma_is_untrusted():
    shape = (20, 18)
    S, _ = field(shape)
    sigma = np.ma.masked_array(np.full(shape, 0.1), mask=np.zeros(shape, bool))
    sigma.mask[4, 5] = True
    res = zelkor.solve(*S, spacing=SPACING, indexing="ij", sigma=sigma)
    assert np.isnan(res.pressure[4, 5]) and np.isfinite(res.pressure).sum() == sigma.size - 1


def test_sigma_of_a_grid_of_one_layer():
    # A 3D grid one cell thick solves the 2D problem; the sigma of z is not read.
    shape = (14, 11)
    S, _ = field(shape)
    rng = np.random.default_rng(2)
    sx, sy = (np.exp(rng.normal(0, 0.5, shape)) for _ in range(2))
    flat = zelkor.solve(*S, spacing=SPACING, indexing="ij", sigma=(sx, sy))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        layer = zelkor.solve(*(s[:, :, None] for s in S), np.zeros(shape + (1,)), spacing=SPACING + (1.0,),
                             indexing="ij", sigma=(sx[:, :, None], sy[:, :, None], 1.0))
    np.testing.assert_allclose(layer.pressure[:, :, 0], flat.pressure, atol=1e-12)
