"""The transform solve of a grid without holes: the multigrid's pressure, analytic fields, refusals."""

import os
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import zelkor
from zelkor import _core, _transform
from zelkor._transform import TransformPlan, transform_solve

F32, F64 = np.float32, np.float64
# The transform's error beside the exact discrete pressure, relative to the
# largest pressure: rounding of the element type over a few passes.
EXACT = {F32: 1e-5, F64: 1e-10}


def random_gradient(shape, dtype, order, seed=3):
    """A gradient that is no gradient of anything: the least-squares right-hand side in full, edges included."""
    rng = np.random.default_rng(seed)
    return [np.asarray(rng.standard_normal(shape), dtype=dtype, order=order) for _ in shape]


def relative_error(p, truth):
    truth = np.asarray(truth, dtype=F64)
    return float(np.max(np.abs(np.asarray(p, dtype=F64) - truth)) / np.max(np.abs(truth)))


# shape, spacing, dtype, memory order, threads
CASES = [
    ((48, 40), (1.0, 1.0), F64, "F", 1),
    ((48, 40), (0.5, 2.0), F64, "C", 3),
    ((41, 37), (0.7, 1.3), F32, "F", 3),
    ((2, 33), (1.0, 0.25), F64, "F", 3),  # two cells across x: every row is an edge row in x
    ((33, 2), (0.3, 1.0), F32, "C", 1),
    ((7, 1), (1.0, 1.0), F64, "F", 3),  # a chain: one cell across y
    ((12, 10, 9), (1.0, 2.0, 0.7), F64, "F", 3),
    ((11, 13, 10), (1.0, 2.0, 0.7), F64, "C", 2),
    ((2, 9, 11), (0.5, 1.0, 1.0), F64, "C", 3),
    ((16, 12, 10), (0.3, 0.3, 1.2), F32, "C", 3),
    ((9, 2, 2), (1.0, 1.5, 0.5), F32, "F", 2),
    # Above the size from which the native passes share their lines out
    # among the threads: their blocks meet inside the grid.
    ((160, 121), (0.7, 1.3), F32, "F", 4),
    ((26, 30, 24), (1.0, 0.6, 1.7), F32, "C", 4),
    ((25, 31, 23), (1.2, 0.5, 0.9), F64, "F", 5),
]


@pytest.mark.parametrize("shape, spacing, dtype, order, threads", CASES)
def test_equals_the_multigrid(shape, spacing, dtype, order, threads):
    components = random_gradient(shape, dtype, order)
    kept = [c.copy() for c in components]
    p = transform_solve(*components, spacing=spacing, threads=threads)
    truth = zelkor.solve(*[c.astype(F64) for c in components], spacing=spacing, indexing="ij",
                         method="multigrid", rtol=1e-12).pressure
    assert p.dtype == dtype and p.shape == shape
    assert relative_error(p, truth) < EXACT[dtype]
    assert abs(np.mean(p, dtype=F64)) < EXACT[dtype] * np.max(np.abs(truth))
    # The threads' shares meet without changing a bit, and the input is read only.
    assert np.array_equal(p, transform_solve(*components, spacing=spacing, threads=1))
    assert all(np.array_equal(c, k) for c, k in zip(components, kept))


def cosine_mode(shape, spacing):
    """p = prod cos(pi x_a / L_a) at the cell centres, its exact gradient, and the amplitude of the discrete answer.

    Each component of the gradient is a sine mode along its own axis, which
    the face averages and the differences of the system map onto the same
    cosine mode: the discrete pressure is that mode times a factor computed
    here from the weights (shares of the face areas).
    """
    centres = [(np.arange(n) + 0.5) * h for n, h in zip(shape, spacing)]
    lengths = [n * h for n, h in zip(shape, spacing)]
    X = np.meshgrid(*centres, indexing="ij")
    cosines = [np.cos(np.pi * x / L) for x, L in zip(X, lengths)]
    p = np.prod(cosines, axis=0)
    gradient = []
    for a, (x, L) in enumerate(zip(X, lengths)):
        others = np.prod([c for b, c in enumerate(cosines) if b != a], axis=0)
        gradient.append(-np.pi / L * np.sin(np.pi * x / L) * others)
    areas = [np.prod([h for b, h in enumerate(spacing) if b != a]) for a in range(len(shape))]
    theta = [np.pi / n for n in shape]
    rhs = sum(w * h * (np.pi / L) * np.sin(t) for w, h, L, t in zip(areas, spacing, lengths, theta))
    eigenvalue = sum(4 * w * np.sin(t / 2) ** 2 for w, t in zip(areas, theta))
    return p, gradient, rhs / eigenvalue


def quadratic(shape, spacing):
    """p = x^2 + x y / 2 - y^2 (- x z + z^2 / 3): the trapezoidal rule integrates its gradient exactly."""
    X = np.meshgrid(*[np.arange(n) * h for n, h in zip(shape, spacing)], indexing="ij")
    if len(shape) == 2:
        x, y = X
        return x**2 + 0.5 * x * y - y**2, [2 * x + 0.5 * y, 0.5 * x - 2 * y]
    x, y, z = X
    return (x**2 + 0.5 * x * y - y**2 - x * z + z**2 / 3,
            [2 * x + 0.5 * y - z, 0.5 * x - 2 * y, -x + 2 * z / 3])


@pytest.mark.parametrize("dtype", [F32, F64])
@pytest.mark.parametrize("shape, spacing", [((64, 24), (0.5, 2.0)), ((20, 14, 9), (1.0, 0.6, 2.5))])
def test_analytic_fields(shape, spacing, dtype):
    p, gradient, amplitude = cosine_mode(shape, spacing)
    got = transform_solve(*[g.astype(dtype) for g in gradient], spacing=spacing)
    assert relative_error(got, amplitude * p) < EXACT[dtype]
    # ... and the discrete answer tends to the field itself, second order in the cell size.
    assert abs(amplitude - 1) < max(np.pi / n for n in shape) ** 2 / 10
    q, gradient = quadratic(shape, spacing)
    got = transform_solve(*[g.astype(dtype) for g in gradient], spacing=spacing)
    assert relative_error(got, q - q.mean()) < EXACT[dtype]


@pytest.mark.parametrize("shape, layouts", [
    ((31, 20), ("F", "C")),
    ((31, 20), ("C", "F")),
    ((9, 8, 7), ("F", "C", "F")),
    ((9, 8, 7), ("C", "strided", "F")),
    ((9, 8, 7), ("strided", "C", "C")),
])
def test_components_of_mixed_layouts(shape, layouts):
    # Each component is read as the grid of Sx's order reads it: a slip
    # would read one of them along the wrong axes.
    spacing = (1.0, 0.5, 2.0)[:len(shape)]
    components = random_gradient(shape, F64, "F")

    def laid_out(c, layout):
        if layout == "strided":  # every other cell of a field twice as long in y
            wide = np.zeros((shape[0], 2 * shape[1], *shape[2:]), order="F")
            wide[:, ::2] = c
            return wide[:, ::2]
        return np.asarray(c, order=layout)

    mixed = [laid_out(c, layout) for c, layout in zip(components, layouts)]
    first = "F" if layouts[0] == "F" else "C"  # the pressure comes in C order unless Sx is in Fortran order
    uniform = transform_solve(*[np.asarray(c, order=first) for c in components], spacing=spacing)
    got = transform_solve(*mixed, spacing=spacing)
    assert np.array_equal(got, uniform)
    assert got.flags.c_contiguous if first == "C" else got.flags.f_contiguous


def test_a_kept_plan_serves_many_fields_and_threads():
    shape, spacing = (30, 22, 26), (1.0, 0.5, 2.0)  # enough cells for the native passes to share them out
    plan = TransformPlan(shape, spacing, F64, threads=3)
    fields = [random_gradient(shape, F64, order, seed=seed) for seed, order in enumerate("FCFCFC")]
    serial = [transform_solve(*f, spacing=spacing, threads=3) for f in fields]
    start = threading.Barrier(len(fields))

    def solve(f):
        start.wait()
        return plan.solve(*f)

    with ThreadPoolExecutor(max_workers=len(fields)) as pool:
        shared = list(pool.map(solve, fields))
    assert all(np.array_equal(a, b) for a, b in zip(shared, serial))


def with_values(shape, component, cells, value, dtype=F64):
    components = random_gradient(shape, dtype, "F")
    for c in cells:
        components[component][c] = value
    return components


@pytest.mark.parametrize("components, kwargs, error, match", [
    # Scattered holes in one component, or in another than Sx.
    (with_values((16, 12), 0, [(3, 4), (15, 0), (7, 11)], np.nan), {}, ValueError, "Sx holds NaN at 3 cell"),
    (with_values((6, 5, 4), 1, [(0, 0, 0)], np.nan), {}, ValueError, "Sy holds NaN at 1 cell"),
    (with_values((6, 5, 4), 2, [(5, 4, 3)], -np.inf), {}, ValueError, "Sz is infinite at 1 cell"),
    (with_values((16, 12), 0, [(0, 0), (0, 1)], 3e38, F32), {}, ValueError, "overflows float32"),
    ([np.ma.masked_invalid(c) for c in with_values((8, 8), 0, [(2, 2)], np.nan)], {}, ValueError, "masked cells"),
    (random_gradient((8, 8), F64, "F"), {"stencil": "cell-centered"}, ValueError, "face-crossing stencil"),
    (random_gradient((8, 8, 1), F64, "F"), {}, ValueError, "one z-layer"),
    (random_gradient((8, 8), F64, "F"), {"spacing": (1.0, 1.0, 1.0)}, ValueError, "a scalar or 2 values"),
    (random_gradient((8, 8), F64, "F"), {"spacing": (1.0, -1.0)}, ValueError, "must be positive"),
    (random_gradient((8, 8), F64, "F"), {"spacing": (1.0, 0.0)}, ValueError, "finite and nonzero"),
    (random_gradient((8, 8), F32, "F"), {"spacing": (1.0, 1e-30)}, ValueError, "cannot be solved in float32"),
    (random_gradient((8, 8), F64, "F"), {"threads": 0}, ValueError, "threads must be at least 1"),
    (random_gradient((8, 8, 3), F64, "F")[:2], {}, ValueError, "needs Sz"),
    ([np.ones((8, 8)), np.ones((8, 7))], {}, ValueError, "Sy has shape"),
    ([np.ones((8, 8)), np.ones((8, 8), dtype=complex)], {}, TypeError, "real numbers"),
])
def test_refusals(components, kwargs, error, match):
    kept = [np.ma.copy(c) for c in components]
    with pytest.raises(error, match=match):
        transform_solve(*components, **{"spacing": (1.0,) * components[0].ndim, **kwargs})
    assert all(np.array_equal(np.ma.getdata(c), np.ma.getdata(k), equal_nan=True) for c, k in zip(components, kept))


def sparse_system(shape, spacing, gradient):
    """L = D A and f = D b of the face-crossing system, assembled with scipy.sparse, on C-order flat cells.

    Each axis a: the differences B_a across its inner faces, the face averages
    of S_a; L = sum of w_a B_a^T B_a and f = sum of w_a h_a B_a^T (face
    averages), w_a the share of the faces across a in the cell's face area.
    D is the diagonal of L, the renormalised one of the edge rows.
    """
    from scipy import sparse

    areas = [np.prod([h for b, h in enumerate(spacing) if b != a]) for a in range(len(shape))]
    L = sparse.csr_array((np.prod(shape), np.prod(shape)))
    f = np.zeros(np.prod(shape))
    for a, (n, h) in enumerate(zip(shape, spacing)):
        w = areas[a] / (2 * sum(areas))
        before, after = sparse.identity(np.prod(shape[:a])), sparse.identity(np.prod(shape[a + 1:]))
        faces = sparse.diags_array([-np.ones(n - 1), np.ones(n - 1)], offsets=[0, 1], shape=(n - 1, n))
        mean = abs(faces) / 2
        B = sparse.kron(sparse.kron(before, faces), after)
        M = sparse.kron(sparse.kron(before, mean), after)
        L = L + w * (B.T @ B)
        f = f + w * h * (B.T @ (M @ np.asarray(gradient[a], dtype=F64).ravel()))
    return L.tocsr(), f


def sparse_residual(shape, spacing, gradient, pressure):
    """|D^-1 (f - L p)| / |D^-1 f|, the means removed as the multigrid removes them."""
    L, f = sparse_system(shape, spacing, gradient)
    r = f - L @ np.asarray(pressure, dtype=F64).ravel()
    inverse = 1 / L.diagonal()
    return np.linalg.norm(inverse * (r - r.mean())) / np.linalg.norm(inverse * (f - f.mean()))


def native_rhs(components, spacing, out=None, threads=4):
    """_core.transform_rhs of core-layout components: (whether it is finite, f)."""
    ndim = components[0].ndim
    if out is None:
        out = np.full(components[0].shape, np.nan, dtype=components[0].dtype, order="F")
    finite = _core.transform_rhs(components[0], components[1], components[2] if ndim == 3 else None, list(spacing),
                                 ndim, out, threads=threads)
    return finite, out


# shape, spacing, dtype
RHS_CASES = [
    ((37, 29), (0.5, 2.0), F64),
    ((160, 121), (0.7, 1.3), F32),  # enough lines for the threads to share them
    ((1, 9), (1.0, 0.3), F64),  # one cell across x
    ((9, 1), (0.4, 1.0), F32),
    ((2, 7), (1.0, 0.25), F32),
    ((3, 11), (2.0, 0.5), F32),  # no cell between the ends of a line
    ((11, 9, 7), (1.0, 2.0, 0.7), F64),
    ((26, 30, 24), (1.0, 0.6, 1.7), F32),
    ((1, 6, 5), (2.0, 1.0, 0.5), F64),
    ((6, 1, 5), (1.0, 0.5, 2.0), F32),
    ((6, 5, 2), (0.7, 1.0, 1.3), F64),
    ((7, 6, 1), (0.5, 1.0, 2.0), F64),  # the mirrored grid of a C-ordered (1, 6, 7)
]


@pytest.mark.parametrize("shape, spacing, dtype", RHS_CASES)
def test_native_rhs_is_the_assembled_one(shape, spacing, dtype):
    components = random_gradient(shape, dtype, "F")
    finite, got = native_rhs(components, spacing)
    _, f = sparse_system(shape, spacing, components)
    assert finite
    assert np.max(np.abs(got - f.reshape(shape))) <= {F32: 2e-6, F64: 1e-13}[dtype] * np.max(np.abs(f))


@pytest.mark.parametrize("shape, component, cell, value, finite", [
    ((40, 9), 0, (0, 0), np.nan, False),  # a corner, a cell of its own
    ((40, 9), 1, (17, 4), np.inf, False),  # a cell between a line's ends, formed a vector at a time
    ((40, 9), 0, (39, 8), -np.inf, False),
    ((9, 10, 11), 2, (4, 9, 10), np.nan, False),
    ((9, 10, 11), 1, (5, 5, 5), np.inf, False),
    ((1, 9), 0, (0, 3), np.nan, True),  # Sx of a grid one cell across x is never read
    ((9, 1, 4), 1, (2, 0, 1), np.inf, True),
])
def test_native_rhs_says_where_it_is_not_finite(shape, component, cell, value, finite):
    components = random_gradient(shape, F64, "F")
    components[component][cell] = value
    got, f = native_rhs(components, (1.0, 0.5, 2.0)[:len(shape)])
    assert got == finite == bool(np.isfinite(f).all())


def test_native_passes_refuse_what_they_cannot_write():
    components = random_gradient((8, 6), F64, "F")
    with pytest.raises(ValueError, match="out must be an aligned Fortran-contiguous array"):
        native_rhs(components, (1.0, 1.0), out=np.zeros((8, 6)))
    with pytest.raises(TypeError, match="out must have the dtype of Sx"):
        native_rhs(components, (1.0, 1.0), out=np.zeros((8, 6), dtype=F32, order="F"))
    eigenvalues = list(_core.transform_eigenvalues([8, 6], [1.0, 1.0], F64))
    with pytest.raises(ValueError, match="eigenvalues"):
        _core.transform_divide(np.zeros((8, 6), order="F"), eigenvalues[::-1])
    with pytest.raises(ValueError, match="eigenvalues"):
        _core.transform_divide(np.zeros((8, 6), dtype=F32, order="F"), eigenvalues)


# shape, spacing, memory order of the gradient, of the pressure, threads
RESIDUAL_CASES = [
    ((40, 33), (0.5, 2.0), "F", "F", 3),
    ((33, 40), (1.3, 0.7), "C", "F", 2),
    ((2, 31), (1.0, 0.25), "F", "C", 3),
    ((9, 1), (1.0, 0.4), "F", "F", 1),  # every cell's y neighbours beyond the edge
    ((12, 10, 9), (1.0, 2.0, 0.7), "F", "F", 3),
    ((9, 11, 2), (0.6, 1.0, 1.5), "C", "C", 2),
    ((1, 8, 7), (2.0, 1.0, 0.5), "F", "C", 3),
]


@pytest.mark.parametrize("shape, spacing, order, p_order, threads", RESIDUAL_CASES)
def test_residual_is_the_multigrids(shape, spacing, order, p_order, threads):
    components = random_gradient(shape, F64, order)
    plan = TransformPlan(shape, spacing, F64, threads=threads)
    # zelkor.solve solves a 3D grid with an axis of one cell as the 2D grid
    # of the others (another system); in float32 the residual it reports is
    # the one its iteration carries, from which the returned pressure's own
    # parts.
    if shape[0] > 1:
        result = zelkor.solve(*components, spacing=spacing, indexing="ij", method="multigrid", rtol=1e-6)
        got = plan.residual(np.asarray(result.pressure, order=p_order), *components)
        assert got == pytest.approx(result.residual, rel=1e-4)
    # Any pressure, not only a near answer: a far guess, in float32 too.
    rng = np.random.default_rng(11)
    guess = np.asarray(rng.standard_normal(shape), order=p_order)
    for dtype in (F64, F32):
        fields = [c.astype(dtype) for c in components]
        plan = TransformPlan(shape, spacing, dtype, threads=threads)
        assert plan.residual(guess.astype(dtype), *fields) == pytest.approx(
            sparse_residual(shape, spacing, fields, guess.astype(dtype)), rel=1e-10)


@pytest.mark.parametrize("dtype", [F32, F64])
def test_residual_of_the_transform_solve_is_its_rounding(dtype):
    shape, spacing = (48, 36), (0.5, 1.5)
    p, gradient, _ = cosine_mode(shape, spacing)
    fields = [g.astype(dtype) for g in gradient]
    plan = TransformPlan(shape, spacing, dtype, threads=3)
    answer = plan.solve(*fields)
    got = plan.residual(answer, *fields)
    assert got == pytest.approx(sparse_residual(shape, spacing, fields, answer), rel=1e-6)
    assert got < {F32: 1e-4, F64: 1e-12}[dtype]
    # The constant is no part of the residual (added exactly, in float64);
    # the field itself (not the discrete answer) leaves the discretisation's.
    assert plan.residual(answer.astype(F64) + 3, *fields) == pytest.approx(got, rel=1e-8)
    assert 1e-4 < plan.residual(p, *fields) < 0.1


@pytest.mark.parametrize("shape, components, pressure, expected", [
    ((1, 1), [np.ones((1, 1))] * 2, np.ones((1, 1)), 0.0),
    ((6, 5), [np.zeros((6, 5))] * 2, np.full((6, 5), 2.0), 0.0),
    ((6, 5), [np.zeros((6, 5))] * 2, np.arange(30.0).reshape(6, 5), np.inf),
    ((6, 5), [np.ones((6, 5))] * 2, np.where(np.eye(6, 5) > 0, np.nan, 0.0), np.nan),
])
def test_residual_without_a_scale(shape, components, pressure, expected):
    got = TransformPlan(shape, 1.0, F64).residual(pressure, *components)
    assert got == expected or (np.isnan(expected) and np.isnan(got))


@pytest.mark.parametrize("pressure, components, error, match", [
    (np.zeros((8, 7)), with_values((8, 8), 1, [(3, 3)], np.nan), ValueError, "pressure has shape"),
    (np.zeros((8, 8)), with_values((8, 8), 1, [(3, 3)], np.nan), ValueError, "Sy holds NaN at 1 cell"),
    (np.zeros((8, 8), dtype=complex), random_gradient((8, 8), F64, "F"), TypeError, "pressure must hold real"),
    # A NaN in Sx is no edge of a domain here: the grid has no holes.
    (np.zeros((8, 8)), with_values((8, 8), 0, [(0, 5)], np.nan), ValueError, "Sx holds NaN at 1 cell"),
    (np.zeros((8, 8)), with_values((8, 8), 0, [(2, 2)], 1e300), ValueError, "overflows float64"),
])
def test_residual_refusals(pressure, components, error, match):
    with pytest.raises(error, match=match):
        TransformPlan((8, 8), 1.0, F64).residual(pressure, *components)


def scattered_holes(components, fraction, seed=5):
    """The gradient with NaN in Sx at scattered cells: a domain of several pieces and isolated cells."""
    holes = np.random.default_rng(seed).random(components[0].shape) < fraction
    components[0][holes] = np.nan
    return components


# shape, spacing, stencil, dtype of the fields
HOLED_CASES = [
    ((40, 33), (0.5, 2.0), "face-crossing", F64),
    ((40, 33), (1.0, 1.3), "cell-centered", F32),
    ((12, 10, 9), (1.0, 2.0, 0.7), "face-crossing", F32),
    ((12, 10, 9), (0.6, 1.0, 1.5), "cell-centered", F64),
]


@pytest.mark.parametrize("shape, spacing, stencil, dtype", HOLED_CASES)
def test_native_residual_on_a_domain_with_holes(shape, spacing, stencil, dtype):
    # The residual the multigrid reports for a start (history[0]), of the
    # float64 system of the same values, is the native residual of that
    # start, bit for bit: its pieces' means removed, its holes' rows.
    components = scattered_holes(random_gradient(shape, dtype, "F"), 0.25)
    pressure = np.asfortranarray(np.random.default_rng(8).standard_normal(shape).astype(dtype))
    Sz = components[2] if len(shape) == 3 else None
    got = _core.relative_residual(pressure, components[0], components[1], Sz, list(spacing), stencil, len(shape),
                                  threads=3)
    wide = [c.astype(F64, order="F") for c in components]
    _, info = _core.multigrid_solve(wide[0], wide[1], wide[2] if Sz is not None else None, list(spacing), stencil,
                                    len(shape), 1e-6, 0.0, maxiter=1, x0=pressure.astype(F64, order="F"))
    assert got == info["history"][0]
    # A NaN of Sx taken as a NaN of the gradient instead.
    assert np.isnan(_core.relative_residual(pressure, components[0], components[1], Sz, list(spacing), stencil,
                                            len(shape), holes=False))


@pytest.mark.parametrize("pressure, error, match", [
    (np.zeros((8, 8), dtype=F32, order="F"), TypeError, "pressure must have the dtype of Sx"),
    (np.zeros((8, 8)), ValueError, "pressure must be an aligned Fortran-contiguous array"),
    (np.zeros((8, 7), order="F"), ValueError, "pressure must have the shape of Sx"),
])
def test_native_residual_refusals(pressure, error, match):
    components = random_gradient((8, 8), F64, "F")
    with pytest.raises(error, match=match):
        _core.relative_residual(pressure, *components, None, [1.0, 1.0], "face-crossing", 2)


FORKED_SOLVE = """
import os
import numpy as np
from zelkor import _transform
# Enough cells for the native passes to share them out among threads.
fields = [np.random.default_rng(0).standard_normal((200, 100)) for _ in range(2)]
before = _transform.transform_solve(*fields, spacing=(1.0, 1.0), threads=3)
pid = os.fork()
if pid == 0:
    after = _transform.transform_solve(*fields, spacing=(1.0, 1.0), threads=3)
    os._exit(0 if np.array_equal(before, after) else 1)
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")
def test_a_forked_child_solves_with_threads_of_its_own(run_fresh):
    # The pool's threads of the parent do not run in the child: without its
    # own, the child would wait for them for ever.
    assert run_fresh(FORKED_SOLVE).strip() == "0"
