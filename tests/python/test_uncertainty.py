"""`uncertainty=K`: the standard deviation of the pressure under the noise of the gradient.

Truth computed two other ways: the exact linear propagation (the weighted
least-squares solve written as a dense matrix with scipy.sparse and NumPy,
applied to the noise covariance), and a brute-force Monte Carlo of full
solves of S + noise. Both agree with the K-draw estimate within its own
Monte Carlo error, about 1 / sqrt(2 K) relative at each cell.
"""

import numpy as np
import pytest
import scipy.sparse as sp

import reference as ref
import zelkor

SPACING = (0.07, 0.05)


def exact_std(shape, sx, sy, inside, spacing, reference=None):
    """sqrt(diag(A Sigma A^T)) on the face-crossing stencil, physical [x, y] layout: A maps the gradient
    (Sx, Sy at every cell) to the pressure of the weighted least squares over the face edges (each datum the
    trapezoid of its component, of variance (h/2)^2 (s_c^2 + s_n^2), weighed by the stencil's direction
    weight over that variance), each piece of the graph of trusted edges at zero mean (the
    pseudo-inverse), or shifted to 0 at the reference cell's piece."""
    w = ref.weights(np.float64, 2, ref.FACE_CROSSING, *spacing, 1.0)
    n = inside.size
    ids = np.arange(n).reshape(shape)
    rows, G_cols, G_vals, T_cols, T_vals, var = [], [], [], [], [], []
    edge = 0
    for a, s in ((0, sx), (1, sy)):
        h = spacing[a]
        for c in zip(*np.nonzero(inside)):
            nb = list(c)
            nb[a] += 1
            nb = tuple(nb)
            if nb[a] >= shape[a] or not inside[nb]:
                continue
            v = (h / 2) ** 2 * (s[c] ** 2 + s[nb] ** 2)
            if not np.isfinite(v):
                continue
            i, j = ids[c], ids[nb]
            rows += [edge, edge]
            G_cols += [j, i]
            G_vals += [1.0, -1.0]  # p_n - p_c
            T_cols += [a * n + i, a * n + j]
            T_vals += [h / 2, h / 2]
            var.append(v / float(w["XY"[a]]))
            edge += 1
    G = sp.csr_matrix((G_vals, (rows, G_cols)), shape=(edge, n)).toarray()
    T = sp.csr_matrix((T_vals, (rows, T_cols)), shape=(edge, 2 * n)).toarray()
    C = np.diag(1 / np.array(var))
    keep = np.flatnonzero(inside.ravel())
    L = (G.T @ C @ G)[np.ix_(keep, keep)]
    A = np.zeros((n, 2 * n))
    A[keep] = np.linalg.pinv(L, rcond=1e-10, hermitian=True) @ (G.T @ C @ T)[keep]  # zero mean on each piece
    if reference is not None:
        import scipy.sparse.csgraph as csgraph

        _, label = csgraph.connected_components(sp.csr_matrix(np.abs(G.T @ G) > 0), directed=False)
        r = ids[reference]
        piece = label == label[r]
        A[piece & inside.ravel()] -= A[r]
    cov = np.concatenate([np.nan_to_num(sx.ravel() ** 2, posinf=0), np.nan_to_num(sy.ravel() ** 2, posinf=0)])
    std = np.sqrt(np.einsum("ij,j,ij->i", A, cov, A)).reshape(shape)
    std[~inside] = np.nan
    return std


def small_case(seed=0):
    shape = (13, 11)  # physical [x, y]
    rng = np.random.default_rng(seed)
    inside = rng.random(shape) > 0.1  # scattered holes
    inside[:, 6] = False  # two pieces
    sx = 0.05 * np.exp(rng.normal(0, 0.6, shape))
    sy = 0.05 * np.exp(rng.normal(0, 0.6, shape))
    sx[rng.random(shape) < 0.08] = np.inf  # untrusted components
    x = np.arange(shape[0])[:, None] * SPACING[0]
    y = np.arange(shape[1])[None, :] * SPACING[1]
    S = [np.cos(x) * np.cos(2 * y), -2 * np.sin(x) * np.sin(2 * y)]
    S[0] = np.where(inside, S[0], np.nan)
    return shape, S, sx, sy, inside


def relative_error_bound(K, quantile=4.5):
    return quantile / np.sqrt(2 * K)


@pytest.mark.parametrize("indexing, order", [("ij", "F"), ("xy", "C"), ("xy", "F")])
def test_matches_the_exact_linear_propagation(indexing, order):
    shape, S, sx, sy, inside = small_case()
    truth = exact_std(shape, sx, sy, inside, SPACING)
    lay = (lambda a: np.asarray(a.T, order=order)) if indexing == "xy" else (lambda a: np.asarray(a, order=order))
    K = 600
    res = zelkor.solve(lay(S[0]), lay(S[1]), spacing=SPACING, indexing=indexing, sigma=(lay(sx), lay(sy)),
                       uncertainty=K, seed=1, rtol=1e-10)
    got = res.uncertainty.T if indexing == "xy" else res.uncertainty
    assert got.shape == shape
    assert np.array_equal(np.isnan(got), ~inside)
    ratio = got[inside] / truth[inside]
    assert np.max(np.abs(ratio - 1)) < relative_error_bound(K)
    assert abs(np.median(ratio) - 1) < 1.5 / np.sqrt(2 * K)


def test_matches_a_brute_force_monte_carlo():
    shape, S, sx, sy, inside = small_case(seed=2)
    K = 400
    res = zelkor.solve(*S, spacing=SPACING, indexing="ij", sigma=(sx, sy), uncertainty=K, seed=7, rtol=1e-10)
    rng = np.random.default_rng(11)
    finite = lambda s: np.where(np.isfinite(s), s, 0.0)  # noqa: E731
    runs = []
    for _ in range(K):
        noisy = [S[0] + rng.standard_normal(shape) * finite(sx), S[1] + rng.standard_normal(shape) * finite(sy)]
        runs.append(zelkor.solve(*noisy, spacing=SPACING, indexing="ij", sigma=(sx, sy), rtol=1e-10).pressure)
    brute = np.std(runs, axis=0, ddof=1)
    # A cell whose every edge is untrusted is a piece of its own, at 0 in every draw.
    alone = inside & (brute == 0)
    assert np.array_equal(res.uncertainty[alone], brute[alone])
    ratio = res.uncertainty[inside & ~alone] / brute[inside & ~alone]
    # Two independent estimates: the error of their ratio is sqrt(2) that of one.
    assert np.max(np.abs(ratio - 1)) < np.sqrt(2) * relative_error_bound(K)
    assert abs(np.median(ratio) - 1) < 3 / np.sqrt(2 * K)


def test_a_reference_cell_has_no_uncertainty_and_moves_only_its_piece():
    shape, S, sx, sy, inside = small_case(seed=3)
    cell = next(c for c in zip(*np.nonzero(inside)) if c[1] < 6)  # in the first piece
    K = 300
    mean = zelkor.solve(*S, spacing=SPACING, indexing="ij", sigma=(sx, sy), uncertainty=K, seed=5)
    pinned = zelkor.solve(*S, spacing=SPACING, indexing="ij", sigma=(sx, sy), uncertainty=K, seed=5,
                          reference=(cell, 2.0))
    assert pinned.uncertainty[cell] == 0
    # The other piece keeps its zero mean: the same draws give the same bits there.
    other = inside.copy()
    other[:, :7] = False
    np.testing.assert_allclose(pinned.uncertainty[other], mean.uncertainty[other], rtol=1e-6)
    truth = exact_std(shape, sx, sy, inside, SPACING, reference=cell)
    first = inside.copy()
    first[:, 6:] = False
    first[cell] = False
    ratio = pinned.uncertainty[first] / truth[first]
    assert np.max(np.abs(ratio - 1)) < relative_error_bound(K)


def test_uniform_sigma_on_a_full_grid_uses_the_transform_and_agrees():
    # One sigma on a grid without holes: the draws go through the transform
    # solve; the exact propagation of the same face-crossing system agrees.
    shape = (12, 9)
    S = [np.ones(shape), np.zeros(shape)]
    inside = np.ones(shape, bool)
    K = 500
    res = zelkor.solve(*S, spacing=SPACING, indexing="ij", sigma=0.1, uncertainty=K, seed=0)
    assert res.method == "dct"
    truth = exact_std(shape, np.full(shape, 0.1), np.full(shape, 0.1), inside, SPACING)
    ratio = res.uncertainty / truth
    assert np.max(np.abs(ratio - 1)) < relative_error_bound(K)


def test_same_seed_same_bits_whatever_the_memory_order():
    shape, S, sx, sy, _ = small_case(seed=4)
    a = zelkor.solve(*S, spacing=SPACING, indexing="ij", sigma=(sx, sy), uncertainty=20, seed=9)
    b = zelkor.solve(*(np.ascontiguousarray(s) for s in S), spacing=SPACING, indexing="ij",
                     sigma=(np.asfortranarray(sx), sy), uncertainty=20, seed=np.random.default_rng(9))
    c = zelkor.solve(*S, spacing=SPACING, indexing="ij", sigma=(sx, sy), uncertainty=20, seed=10)
    assert np.array_equal(a.uncertainty, b.uncertainty, equal_nan=True)
    assert not np.array_equal(a.uncertainty, c.uncertainty, equal_nan=True)


def test_solver_gives_the_solves_uncertainty():
    shape, S, sx, sy, inside = small_case(seed=5)
    solver = zelkor.Solver(inside, spacing=SPACING, indexing="ij", sigma=(sx, sy))
    kept = solver.solve(*S, uncertainty=30, seed=3)
    one = zelkor.solve(*S, spacing=SPACING, indexing="ij", sigma=(sx, sy), uncertainty=30, seed=3)
    np.testing.assert_allclose(kept.uncertainty, one.uncertainty, rtol=1e-6)
    assert np.array_equal(np.isnan(kept.uncertainty), ~inside)


def test_estimated_sigma_propagates():
    n = 65
    rng = np.random.default_rng(0)
    S = [rng.normal(0, 0.03, (n, n)), rng.normal(0, 0.03, (n, n))]
    res = zelkor.solve(*S, spacing=0.1, sigma="estimate", uncertainty=40, seed=1)
    fixed = zelkor.solve(*S, spacing=0.1, sigma=res.sigma, uncertainty=40, seed=1)
    np.testing.assert_allclose(res.uncertainty, fixed.uncertainty, rtol=1e-6)


@pytest.mark.parametrize("options, error", [
    (dict(uncertainty=1), ValueError),
    (dict(uncertainty=0), ValueError),
    (dict(uncertainty=2.5), TypeError),
    (dict(uncertainty=True), TypeError),
    (dict(uncertainty=5, seed="a"), TypeError),
    (dict(uncertainty=5, seed=1.5), TypeError),
])
def test_bad_draws_are_refused(options, error):
    S = [np.ones((8, 7)), np.zeros((8, 7))]
    with pytest.raises(error):
        zelkor.solve(*S, spacing=0.1, sigma=0.1, **options)
    with pytest.raises(error):
        zelkor.Solver(np.ones((8, 7), bool), spacing=0.1, sigma=0.1).solve(*S, **options)
