"""The solve weighted by the variance of the gradient, called on the native core.

The weighted solve is generalized least squares over the edges of the
stencil: each edge's datum (the trapezoid increment of the pressure along it)
weighed by the stencil's direction weight over the datum's variance. The
reference here assembles that problem with scipy.sparse from the edge list
and solves its normal equations directly.
"""

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.csgraph as csgraph
import scipy.sparse.linalg as spla

import reference as ref
from zelkor import _core

KERNELS = {"face-crossing": ref.FACE_CROSSING, "cell-centered": ref.CELL_CENTERED}


def positive_half(neighbours):
    """The neighbours at a positive offset of the flat field (z, then y, then x)."""
    return [(d, name) for d, name in neighbours if (d[2], d[1], d[0]) > (0, 0, 0)]


def gls_reference(S, var, spacing, stencil, inside):
    """Each piece's zero-mean solution of G^T C G p = G^T C d, with one cell of
    every piece of the graph of weighted edges pinned; isolated cells 0. On a
    3D grid one cell thick the weights of the missing z neighbours are left
    over on every row: (excess I + G^T C G) p = G^T C d, solved as it is."""
    ndim = len(S)
    shape = inside.shape
    n = inside.size
    h = list(spacing) + [1.0] * (3 - ndim)
    w = ref.weights(np.float64, ndim, KERNELS[stencil], *h)
    ids = np.arange(n).reshape(shape, order="F")
    finite = np.concatenate([v[inside] for v in var])
    s = finite[np.isfinite(finite)].min()
    heads, tails, coef, data = [], [], [], []
    for d, name in positive_half(ref.NEIGHBOURS[(ndim, KERNELS[stencil])]):
        d = d[:ndim]
        here = tuple(slice(max(0, -e), m - max(0, e)) for e, m in zip(d, shape))
        there = tuple(slice(max(0, e), m - max(0, -e)) for e, m in zip(d, shape))
        both = inside[here] & inside[there]
        increment = np.zeros(both.shape)
        variance = np.zeros(both.shape)
        uniform = 0.0
        for a in range(ndim):
            if d[a] == 0:
                continue
            increment += d[a] * h[a] * (S[a][here] + S[a][there]) / 2
            variance += h[a] ** 2 * (var[a][here] + var[a][there])
            uniform += h[a] ** 2 * 2 * s
        with np.errstate(invalid="ignore"):
            factor = np.where(variance < np.inf, uniform / variance, 0.0)
        keep = both & (factor > 0)
        heads.append(ids[here][keep])
        tails.append(ids[there][keep])
        coef.append(float(w[name]) * factor[keep])
        data.append(-increment[keep])  # p_c - p_n
    heads, tails = np.concatenate(heads), np.concatenate(tails)
    coef, data = np.concatenate(coef), np.concatenate(data)
    m = heads.size
    G = sp.csr_matrix(
        (np.r_[np.ones(m), -np.ones(m)], (np.r_[np.arange(m), np.arange(m)], np.r_[heads, tails])),
        shape=(m, n),
    )
    C = sp.diags(coef)
    A = (G.T @ C @ G).tocsr()
    b = G.T @ (coef * data)
    linked = np.zeros(n, bool)
    linked[heads] = linked[tails] = True
    if ndim == 3 and shape[2] == 1:
        present = [name for d, name in ref.NEIGHBOURS[(ndim, KERNELS[stencil])] if d[2] == 0]
        excess = 1.0 - sum(float(w[name]) for name in present)
        p = np.zeros(n)
        p[linked] = spla.spsolve((A + excess * sp.eye(n)).tocsc()[linked][:, linked], b[linked])
        out = p.reshape(shape, order="F")
        out[~inside] = np.nan
        return out
    pieces, label = csgraph.connected_components(sp.csr_matrix((np.ones(m), (heads, tails)), shape=(n, n)),
                                                 directed=False)
    pin = np.zeros(n)
    _, first = np.unique(label, return_index=True)
    pin[first] = 1.0
    p = spla.spsolve((A + sp.diags(pin)).tocsc(), b)
    for piece in range(pieces):
        cells = (label == piece) & linked
        if cells.any():
            p[cells] -= p[cells].mean()
    p[~linked] = 0.0
    out = p.reshape(shape, order="F")
    out[~inside] = np.nan
    return out


def smooth_gradient(shape, spacing, dtype=np.float64):
    """The exact gradient of p = sin(x) cos(2y) (+ z^2 / 2 in 3D) at the cells, and p."""
    axes = [np.arange(m) * h for m, h in zip(shape, spacing)]
    X = np.meshgrid(*axes, indexing="ij")
    p = np.sin(X[0]) * np.cos(2 * X[1])
    S = [np.cos(X[0]) * np.cos(2 * X[1]), -2 * np.sin(X[0]) * np.sin(2 * X[1])]
    if len(shape) == 3:
        p = p + X[2] ** 2 / 2
        S.append(X[2].copy())
    return [np.asfortranarray(a, dtype=dtype) for a in S], p


def solve(S, spacing, stencil, variance=None, rtol=1e-11, **kwargs):
    Sz = S[2] if len(S) == 3 else None
    return _core.multigrid_solve(S[0], S[1], Sz, list(spacing), stencil, len(S), rtol, 0.0,
                                 variance=variance, **kwargs)


def with_holes(S, rng, fraction):
    holes = rng.random(S[0].shape) < fraction
    for a in S:
        a[holes] = np.nan
    return ~holes


CASES = [
    # shape, spacing, stencil
    ((23, 17), (0.3, 0.2), "face-crossing"),
    ((23, 17), (0.3, 0.2), "cell-centered"),
    ((11, 9, 8), (0.3, 0.25, 0.4), "face-crossing"),
    ((11, 9, 8), (0.3, 0.25, 0.4), "cell-centered"),
]


# One layer with the weights of a 3D grid: every row keeps an excess, and the
# system has a unique solution.
ONE_LAYER = [
    ((17, 13, 1), (0.3, 0.2, 0.25), "face-crossing"),
    ((17, 13, 1), (0.3, 0.2, 0.25), "cell-centered"),
]


@pytest.mark.parametrize("dtype, rtol, atol", [(np.float64, 1e-11, 1e-7), (np.float32, 1e-6, 5e-5)])
@pytest.mark.parametrize("shape, spacing, stencil", CASES + ONE_LAYER)
def test_weighted_solve_is_the_generalized_least_squares_optimum(shape, spacing, stencil, dtype, rtol, atol):
    """Scattered holes, unequal spacings, variances spread over three decades
    per component, a few untrusted components, and a column of cells whose x
    component is not trusted (which cuts every edge of those cells but the
    ones along y and z, so that the column is a piece of its own). A warm
    start from the answer meets the tolerance at once: the residual and its
    scale are those of the weighted system."""
    rng = np.random.default_rng(7)
    S, _ = smooth_gradient(shape, spacing)
    for a in S:
        a += 0.05 * rng.standard_normal(a.shape)
    inside = with_holes(S, rng, 0.08)
    var = [np.asfortranarray(10.0 ** rng.uniform(-3, 0, shape)) for _ in S]
    var[1][rng.random(shape) < 0.03] = np.inf
    var[0][shape[0] // 2] = np.inf
    S, var = [np.asfortranarray(a, dtype=dtype) for a in S], [np.asfortranarray(v, dtype=dtype) for v in var]
    p, info = solve(S, spacing, stencil, variance=tuple(var), rtol=rtol)
    assert info["converged"], info
    expected = gls_reference([a.astype(np.float64) for a in S], [v.astype(np.float64) for v in var], spacing,
                             stencil, inside)
    assert np.array_equal(np.isnan(p), ~inside)
    scale = np.nanmax(np.abs(expected))
    np.testing.assert_allclose(p[inside], expected[inside], rtol=0, atol=atol * scale)
    again, info = solve(S, spacing, stencil, variance=tuple(var), rtol=rtol, x0=np.asfortranarray(np.where(inside, p, 0)))
    assert info["converged"] and info["iterations"] <= 1, info


@pytest.mark.parametrize(
    "shape, spacing, stencil",
    [
        ((96, 80), (0.3, 0.2), "face-crossing"),
        ((96, 80), (0.3, 0.2), "cell-centered"),
        ((24, 20, 18), (0.3, 0.25, 0.4), "face-crossing"),
        ((24, 20, 18), (0.3, 0.25, 0.4), "cell-centered"),
    ],
)
def test_widely_varying_weights_reach_the_least_squares_optimum(shape, spacing, stencil):
    """Standard deviations spread over three decades cell to cell (edge
    factors over six), and a band across the grid 300 times noisier (nearly a
    cut: the weak edges of an estimated sigma along a shear layer). The cycle
    takes many more iterations here than on uniform weights, but it must stay
    a positive definite preconditioner of the weighted system: CG meets a
    tight tolerance, at the generalized least-squares optimum, within a
    generous bound (a smoother damped past what the weighted spectrum allows,
    or coarse levels built from the unweighted rows, stall or leave it)."""
    rng = np.random.default_rng(29)
    S, _ = smooth_gradient(shape, spacing)
    for a in S:
        a += 0.05 * rng.standard_normal(a.shape)
    inside = with_holes(S, rng, 0.03)
    sigma = 10.0 ** rng.uniform(0, 3, shape)
    band = slice(shape[0] // 3, shape[0] // 3 + 2)
    sigma[band] *= 300
    var = tuple(np.asfortranarray(sigma**2) for _ in S)
    p, info = solve(S, spacing, stencil, variance=var, rtol=1e-10, maxiter=2000)
    assert info["converged"] and info["iterations"] <= 1000, info
    expected = gls_reference(S, list(var), spacing, stencil, inside)
    scale = np.nanmax(np.abs(expected))
    np.testing.assert_allclose(p[inside], expected[inside], rtol=0, atol=1e-6 * scale)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("shape, spacing, stencil", CASES)
def test_uniform_variance_gives_the_unweighted_bits(shape, spacing, stencil, dtype):
    rng = np.random.default_rng(3)
    S, _ = smooth_gradient(shape, spacing, dtype)
    with_holes(S, rng, 0.05)
    # Outside the domain the variance is never read.
    var = tuple(np.asfortranarray(np.where(np.isnan(S[0]), np.nan, 0.04).astype(dtype)) for _ in S)
    start = np.asfortranarray(rng.standard_normal(shape).astype(dtype))
    for x0 in (None, start):
        plain, _ = solve(S, spacing, stencil, rtol=1e-6, x0=x0)
        weighted, _ = solve(S, spacing, stencil, variance=var, rtol=1e-6, x0=x0)
        assert plain.tobytes() == weighted.tobytes()


@pytest.mark.parametrize("shape, spacing, stencil", CASES)
def test_untrusted_cells_are_holes(shape, spacing, stencil):
    """Cells whose every component has infinite (or NaN) variance drop out:
    the rest of the field is what the same cells as holes give, here with
    the unweighted solve (the variance is uniform elsewhere)."""
    rng = np.random.default_rng(11)
    S, _ = smooth_gradient(shape, spacing)
    for a in S:
        a += 0.05 * rng.standard_normal(a.shape)
    bad = rng.random(shape) < 0.1
    var = []
    for a in range(len(S)):
        v = np.full(shape, 0.25)
        v[bad] = np.inf if a % 2 == 0 else np.nan
        var.append(np.asfortranarray(v))
    weighted, info = solve(S, spacing, stencil, variance=tuple(var))
    assert info["converged"], info
    holed = [np.asfortranarray(np.where(bad, np.nan, a)) for a in S]
    plain, plain_info = solve(holed, spacing, stencil)
    assert np.all(weighted[bad] == 0)
    np.testing.assert_allclose(weighted[~bad], plain[~bad], rtol=0, atol=1e-8 * np.abs(plain[~bad]).max())
    # The untrusted cells are pieces of a single cell beside the holed solve's.
    assert info["pieces"] == plain_info["pieces"] + bad.sum()


@pytest.mark.parametrize("stencil", ["face-crossing", "cell-centered"])
def test_weights_cut_the_error_of_a_heteroscedastic_field(stencil):
    """3 % of the cells 20 times noisier than the rest (seeded)."""
    shape, spacing = (97, 81), (0.05, 0.05)
    rng = np.random.default_rng(2027)
    S, p_true = smooth_gradient(shape, spacing)
    sigma = np.full(shape, 0.02)
    sigma[rng.random(shape) < 0.03] *= 20
    for a in S:
        a += sigma * rng.standard_normal(shape)
    var = tuple(np.asfortranarray(sigma**2) for _ in S)

    def error(p):
        e = (p - p.mean()) - (p_true - p_true.mean())
        return np.sqrt(np.mean(e**2))

    plain, _ = solve(S, spacing, stencil, rtol=1e-8)
    weighted, info = solve(S, spacing, stencil, variance=var, rtol=1e-8)
    assert info["converged"], info
    assert error(weighted) < 0.5 * error(plain)


@pytest.mark.parametrize(
    "shape, spacing, stencil, dtype",
    [
        ((150, 130), (1.0, 1.3), "cell-centered", np.float64),
        ((150, 130), (1.0, 1.3), "face-crossing", np.float32),
        ((30, 28, 26), (1.0, 1.0, 0.8), "face-crossing", np.float32),
        ((30, 28, 26), (1.0, 1.0, 0.8), "cell-centered", np.float64),
    ],
)
def test_weighted_solve_is_the_same_on_any_team(shape, spacing, stencil, dtype):
    """Grids large enough to be shared out: the answer and its history are
    those of one thread, to the bit."""
    rng = np.random.default_rng(9)
    S, _ = smooth_gradient(shape, spacing, dtype)
    with_holes(S, rng, 0.02)
    var = [10.0 ** rng.uniform(-2, 0, shape) for _ in S]
    var[0][rng.random(shape) < 0.01] = np.inf
    var = tuple(np.asfortranarray(v, dtype=dtype) for v in var)
    one, info_one = solve(S, spacing, stencil, variance=var, rtol=1e-6, threads=1)
    for threads in (2, 5):
        p, info = solve(S, spacing, stencil, variance=var, rtol=1e-6, threads=threads)
        assert p.tobytes() == one.tobytes()
        assert info["history"].tobytes() == info_one["history"].tobytes()


@pytest.mark.parametrize("shape, spacing, stencil", [CASES[1], CASES[2], CASES[3]])
def test_plan_keeps_the_weights_it_was_built_with(shape, spacing, stencil):
    """The plan's solves give the bits of the one-off weighted solve, also
    once the caller's variance arrays have changed (the plan keeps the
    couplings, or with the 27-point stencil the variances, of its own)."""
    rng = np.random.default_rng(5)
    S, _ = smooth_gradient(shape, spacing)
    inside = with_holes(S, rng, 0.05)
    var = tuple(np.asfortranarray(10.0 ** rng.uniform(-2, 0, shape)) for _ in S)
    expected, _ = solve(S, spacing, stencil, variance=var, rtol=1e-8)
    plan = _core.MultigridPlan(np.asfortranarray(inside), list(spacing), stencil, len(S), np.float64, variance=var)
    for v in var:
        v[...] = 1.0
    Sz = S[2] if len(S) == 3 else None
    for _ in range(2):
        p, info = plan.solve(S[0], S[1], Sz, 1e-8, 0.0)
        assert p.tobytes() == expected.tobytes()
    assert info["pieces"] == plan.pieces


@pytest.mark.parametrize(
    "change, error, match",
    [
        (lambda v: v[0].__setitem__((3, 4), 0.0), ValueError, "positive"),
        (lambda v: v[1].__setitem__((3, 4), -1.0), ValueError, "positive"),
        (lambda v: v.__setitem__(1, v[1].astype(np.float32)), TypeError, r"variance\[1\] must have the dtype"),
        (lambda v: v.__setitem__(0, v[0][:-1]), ValueError, r"variance\[0\] must have the shape"),
        (lambda v: v.__setitem__(0, np.ascontiguousarray(v[0])), ValueError, "Fortran"),
        (lambda v: v.pop(), ValueError, "one array per component"),
    ],
)
def test_bad_variances_are_refused(change, error, match):
    shape, spacing = (12, 10), (1.0, 1.0)
    S, _ = smooth_gradient(shape, spacing)
    var = [np.asfortranarray(np.full(shape, 0.5)) for _ in S]
    var[0][0, 0] = 2.0
    change(var)
    with pytest.raises(error, match=match):
        solve(S, spacing, "face-crossing", variance=tuple(var))
