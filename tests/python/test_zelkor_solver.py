"""zelkor.Solver: a kept domain gives the fresh solve's answer (its own bits on any team); the transform path and its
refusals; threads."""

import inspect
import pickle
import re
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import zelkor

F32, F64 = np.float32, np.float64
FC, CC = "face-crossing", "cell-centered"


def physical_grid(shape_xyz, spacing):
    return np.meshgrid(*[np.arange(n) * abs(h) for n, h in zip(shape_xyz, spacing)], indexing="ij")


def to_user(a, indexing, order):
    """An [x, y(, z)] array as the user holds it: [y, x] / [z, y, x] for "xy", in memory order `order`."""
    a = a if indexing == "ij" else a.T
    return np.asfortranarray(a) if order == "F" else np.ascontiguousarray(a)


def noisy_gradient(shape_xyz, spacing, dtype, seed=0):
    """A smooth field plus noise, [x, y(, z)]: no gradient of anything, so the edges of the domain matter."""
    rng = np.random.default_rng(seed)
    X = physical_grid(shape_xyz, spacing)
    return [(np.cos(2 * X[0] + X[1]) + 0.4 * X[a] + 0.2 * rng.standard_normal(shape_xyz)).astype(dtype)
            for a in range(len(shape_xyz))]


def holed_domain(shape_xyz, seed=1):
    """A round body, scattered holes, and small islands cut off by a wall: several pieces of several sizes."""
    rng = np.random.default_rng(seed)
    X = np.meshgrid(*[np.linspace(0, 1, n) for n in shape_xyz], indexing="ij")
    inside = sum((x - 0.45) ** 2 for x in X) > 0.2**2
    inside &= rng.random(shape_xyz) > 0.06
    wall = shape_xyz[0] - 4
    inside[wall] = False  # a slab of islands beyond it
    inside[wall + 1:][rng.random(inside[wall + 1:].shape) < 0.5] = False
    return inside


def user_case(shape_xyz, spacing, dtype, indexing, order, outside="nan", seed=0):
    """The domain and gradient as the user holds them; outside the domain the gradient is NaN or finite junk."""
    inside = holed_domain(shape_xyz)
    grad = noisy_gradient(shape_xyz, spacing, dtype, seed)
    for g in grad:
        g[~inside] = np.nan if outside == "nan" else 1e3
    return to_user(inside, indexing, order), [to_user(g, indexing, order) for g in grad]


def same_result(a, b):
    np.testing.assert_array_equal(a.pressure, b.pressure)  # NaN in the same cells, the same bits elsewhere
    np.testing.assert_array_equal(a.history, b.history)
    np.testing.assert_array_equal(a.piece_sizes, b.piece_sizes)
    assert (a.iterations, a.reason, a.converged, a.pieces, a.method, a.dtype) == (
        b.iterations, b.reason, b.converged, b.pieces, b.method, b.dtype)
    assert a.residual == b.residual or (np.isnan(a.residual) and np.isnan(b.residual))


def same_answer(kept, fresh, rtol):
    """The same solve to the tolerance: the kept multigrid sums over other blocks than a fresh solve and visits its
    coarsest level less often, so the two may stop an iteration apart, each within rtol of the zero start's
    residual."""
    np.testing.assert_array_equal(np.isnan(kept.pressure), np.isnan(fresh.pressure))
    scale = np.nanmax(np.abs(fresh.pressure))
    np.testing.assert_allclose(kept.pressure, fresh.pressure, rtol=0, atol=100 * rtol * scale)
    np.testing.assert_array_equal(kept.piece_sizes, fresh.piece_sizes)
    assert (kept.reason, kept.converged, kept.pieces, kept.method, kept.dtype) == (
        fresh.reason, fresh.converged, fresh.pieces, fresh.method, fresh.dtype)
    assert abs(kept.iterations - fresh.iterations) <= 1 and kept.residual <= rtol


# --- a kept domain gives the answer of a fresh solve with that mask ---------

# shape [x, y(, z)], spacing, stencil, dtype, indexing, memory order, gradient outside, extra options
KEPT = [
    ((29, 23), (0.7, 1.3), FC, F64, "xy", "C", "nan", {}),
    # Grids of several blocks of the kept set-up, and fewer of a fresh solve.
    ((130, 95), (0.7, 1.3), FC, F64, "xy", "C", "nan", {}),
    ((33, 27, 21), (0.5, 0.4, 0.6), CC, F64, "ij", "F", "finite", {"min_piece": 3, "x0": "previous"}),
    ((29, 23), (-0.5, 0.9), CC, F32, "ij", "F", "finite", {}),
    ((31, 20), (1.0, 7.0), FC, F64, "ij", "C", "finite", {"min_piece": 4}),  # the mirrored layout
    ((31, 20), (0.4, -0.4), CC, F64, "xy", "F", "nan", {"min_piece": 3, "reference": "cell"}),
    ((14, 11, 9), (0.3, 0.5, 0.4), FC, F32, "xy", "C", "finite", {"reference": "region"}),
    ((14, 11, 9), (1.0, 1.0, 2.0), CC, F64, "ij", "C", "nan", {"x0": "previous"}),
    ((13, 9, 10), (-0.6, 0.5, -0.8), FC, F64, "ij", "F", "finite", {"min_piece": 5, "x0": "previous"}),
    ((20, 1, 15), (0.5, 9.0, 0.7), CC, F64, "xy", "C", "finite", {}),  # one layer across y: a 2D problem
    ((29, 23), (0.7, 1.3), FC, F64, "xy", "C", "finite", {"method": "cg"}),
    ((12, 10, 8), (0.7, 1.3, 1.0), CC, F32, "ij", "C", "nan", {"method": "cg", "reference": "cell"}),
]


@pytest.mark.parametrize("shape, spacing, stencil, dtype, indexing, order, outside, extra", KEPT)
def test_a_kept_domain_gives_the_answer_of_a_fresh_masked_solve(shape, spacing, stencil, dtype, indexing, order,
                                                                outside, extra):
    domain, grad = user_case(shape, spacing, dtype, indexing, order, outside)
    built = {k: v for k, v in extra.items() if k in ("min_piece", "method")}
    solver = zelkor.Solver(domain, spacing=spacing, stencil=stencil, indexing=indexing, **built)
    per_call = {}
    if extra.get("reference") == "region":
        region = np.zeros(domain.shape, dtype=bool)
        region[tuple(slice(0, 3) for _ in domain.shape)] = True
        per_call["reference"] = (region, 4.0)
    elif "reference" in extra:  # the first cell of the domain, near a corner: in its largest piece
        per_call["reference"] = (tuple(int(i) for i in np.argwhere(domain)[0]), -2.0)
    if "x0" in extra:  # the pressure of a neighbouring snapshot
        _, earlier = user_case(shape, spacing, dtype, indexing, order, outside, seed=5)
        per_call["x0"] = zelkor.solve(*earlier, spacing=spacing, stencil=stencil, indexing=indexing,
                                      mask=domain, **built).pressure
    rtol = 1e-4 if dtype == F32 else 1e-8
    fresh = zelkor.solve(*grad, spacing=spacing, stencil=stencil, indexing=indexing, mask=domain, rtol=rtol,
                         **built, **per_call)
    kept = solver.solve(*grad, rtol=rtol, **per_call)
    again = solver.solve(*grad, rtol=rtol, **per_call)  # what the first solve kept changes nothing
    assert kept.converged and kept.method == solver.method == extra.get("method", "multigrid")
    same_answer(kept, fresh, rtol)
    same_result(again, kept)
    assert solver.pieces == fresh.pieces > 1
    np.testing.assert_array_equal(solver.piece_sizes, fresh.piece_sizes)


def test_the_domain_is_copied_and_the_gradient_left_alone():
    domain, grad = user_case((25, 19), (1.0, 1.0), F64, "xy", "C", "finite")
    kept_domain, kept_grad = domain.copy(), [g.copy() for g in grad]
    solver = zelkor.Solver(domain, spacing=1.0)
    first = solver.solve(*grad)
    domain[:] = False
    np.testing.assert_array_equal(solver.solve(*grad).pressure, first.pressure)
    for g, k in zip(grad, kept_grad):
        np.testing.assert_array_equal(g, k)
    np.testing.assert_array_equal(np.isnan(first.pressure), ~kept_domain)


def test_a_solver_pickles_as_what_it_was_built_from():
    domain, grad = user_case((25, 19), (0.5, 1.0), F32, "ij", "F")
    solver = zelkor.Solver(domain, spacing=(0.5, 1.0), stencil=CC, indexing="ij", min_piece=3, dtype=F32)
    copy = pickle.loads(pickle.dumps(solver))
    assert (copy.shape, copy.spacing, copy.stencil, copy.method, copy.dtype, copy.pieces) == (
        solver.shape, solver.spacing, solver.stencil, solver.method, solver.dtype, solver.pieces)
    same_result(copy.solve(*grad), solver.solve(*grad))


def test_an_empty_domain_solves_to_no_domain_as_a_fresh_solve():
    grad = noisy_gradient((9, 8), (1.0, 1.0), F64)
    nothing = np.zeros((9, 8), dtype=bool)
    solver = zelkor.Solver(nothing, spacing=1.0, indexing="ij")
    with pytest.warns(zelkor.ConvergenceWarning, match="no domain"):
        kept = solver.solve(*grad)
    with pytest.warns(zelkor.ConvergenceWarning, match="no domain"):
        fresh = zelkor.solve(*grad, spacing=1.0, indexing="ij", mask=nothing)
    same_result(kept, fresh)
    assert kept.reason == "no domain" and solver.pieces == 0


# --- element types -----------------------------------------------------------


def test_a_solver_without_a_dtype_builds_one_set_up_per_element_type_met():
    domain, grad = user_case((27, 21), (0.8, 1.1), F64, "xy", "C")
    solver = zelkor.Solver(domain, spacing=(0.8, 1.1))
    assert solver.dtype is None and "set-ups=[]" in repr(solver)
    for dtype in (F32, F64, F32):
        g = [a.astype(dtype) for a in grad]
        kept = solver.solve(*g, rtol=1e-5)
        assert kept.dtype == dtype and kept.pressure.dtype == dtype
        same_answer(kept, zelkor.solve(*g, spacing=(0.8, 1.1), mask=domain, rtol=1e-5), 1e-5)
    assert "set-ups=[float32, float64]" in repr(solver)


def test_a_given_dtype_casts_the_gradient_to_it():
    domain, grad = user_case((27, 21), (0.8, 1.1), F64, "xy", "C")
    solver = zelkor.Solver(domain, spacing=(0.8, 1.1), dtype=F32)
    assert "set-ups=[float32]" in repr(solver) and solver.nbytes > domain.nbytes
    kept = solver.solve(*grad, rtol=1e-5)
    same_answer(kept, zelkor.solve(*[g.astype(F32) for g in grad], spacing=(0.8, 1.1), mask=domain, rtol=1e-5), 1e-5)


# --- the transform path: the multigrid's pressure on grids without holes -----

# user shape, spacing, indexing, memory order, dtype
FULL = [
    ((30, 26), (1.0, 7.0), "xy", "C", F64),  # anisotropic, 1:7
    ((30, 26), (7.0, -1.0), "ij", "C", F64),  # the mirrored layout, a descending axis
    ((1, 40), (0.5, 3.0), "xy", "C", F64),  # one row: a chain along x
    ((17, 1, 12), (0.4, 9.0, 0.3), "ij", "F", F64),  # one cell across y: the 2D problem in x and z
    ((33, 28), (0.3, 0.2), "xy", "F", F32),
    ((10, 12, 14), (0.5, 0.25, 1.0), "xy", "C", F32),
    ((11, 9, 13), (-1.0, 2.0, 0.6), "ij", "C", F64),
]


@pytest.mark.parametrize("shape, spacing, indexing, order, dtype", FULL)
def test_the_transform_path_gives_the_multigrids_pressure(shape, spacing, indexing, order, dtype):
    rng = np.random.default_rng(7)
    grad = [np.asarray(rng.standard_normal(shape), dtype=dtype, order=order) for _ in shape]
    solver = zelkor.Solver(np.ones(shape, dtype=bool), spacing=spacing, indexing=indexing)
    kept = solver.solve(*grad)
    fresh = zelkor.solve(*grad, spacing=spacing, indexing=indexing)
    truth = zelkor.solve(*[g.astype(F64) for g in grad], spacing=spacing, indexing=indexing, method="multigrid",
                         rtol=1e-13).pressure
    assert solver.method == kept.method == fresh.method == "dct"
    same_result(kept, fresh)
    assert kept.converged and kept.reason == "converged" and kept.iterations == 0
    assert kept.pressure.dtype == dtype and kept.pressure.shape == shape and kept.history[0] == 1
    # Measured, as the multigrid measures its own: only rounding is left.
    assert 0 < kept.residual < (1e-5 if dtype == F32 else 1e-12) and kept.history[-1] == kept.residual
    error = np.max(np.abs(kept.pressure - truth)) / np.max(np.abs(truth))
    assert error < (1e-5 if dtype == F32 else 1e-10)


@pytest.mark.parametrize("reference", [((4, 3), 2.0), "region"])
def test_the_transform_path_fixes_the_constant_as_asked(reference):
    p_grid = physical_grid((21, 16), (0.5, 0.3))
    x, y = p_grid
    p = x**2 - x * y + 0.5 * y  # quadratic: the face-crossing system holds it exactly
    sx, sy = 2 * x - y, 0.5 - x
    if reference == "region":
        region = np.zeros(x.shape, dtype=bool)
        region[5:9, 2:6] = True
        reference, expected = (region, 2.0), p - p[region].mean() + 2.0
    else:
        expected = p - p[4, 3] + 2.0
    res = zelkor.solve(sx, sy, spacing=(0.5, 0.3), indexing="ij", reference=reference)
    assert res.method == "dct"
    np.testing.assert_allclose(res.pressure, expected, atol=1e-11)


def test_the_transform_needs_no_start_and_has_no_iterations_to_bound():
    grad = noisy_gradient((24, 20), (1.0, 1.0), F64)
    cold = zelkor.solve(*grad, spacing=1.0, indexing="ij")
    warm = zelkor.solve(*grad, spacing=1.0, indexing="ij", x0=np.ones((24, 20)), maxiter=1, rtol=1e-15)
    same_result(warm, cold)
    zero = zelkor.solve(np.zeros((6, 5)), np.zeros((6, 5)), spacing=1.0)
    assert zero.method == "dct" and zero.reason == "nothing to solve" and zero.converged
    assert not zero.pressure.any() and zero.history.size == 0


def test_a_float64_grid_beyond_the_multigrids_float32_levels_is_solved_by_the_transform():
    x, y = physical_grid((12, 10), (1.0, 1.0))
    with pytest.raises(ValueError, match="cannot be solved by the multigrid"):
        zelkor.solve(x, y, spacing=1e-20, indexing="ij", method="multigrid")
    res = zelkor.solve(x, y, spacing=1e-20, indexing="ij")
    assert res.method == "dct" and res.converged
    np.testing.assert_allclose(res.pressure, 1e-20 * ((x**2 + y**2) / 2 - ((x**2 + y**2) / 2).mean()), rtol=1e-12)


@pytest.mark.parametrize("method", ["auto", "dct"])
def test_the_transform_runs_on_the_host_with_a_device_warning(method):
    grad = noisy_gradient((8, 7), (1.0, 1.0), F64)
    with pytest.warns(zelkor.DeviceWarning, match="dct solve has no device path"):
        res = zelkor.solve(*grad, spacing=1.0, method=method, device="gpu")
    assert res.method == "dct" and res.device == "cpu"


# --- what the transform cannot solve, and gradients a kept domain cannot take --


def refusal_cases():
    grad = noisy_gradient((10, 8), (1.0, 1.0), F64)
    holed = [g.copy() for g in grad]
    holed[1][3, 4] = np.nan
    hidden = [np.ma.masked_array(g, mask=np.zeros(g.shape, dtype=bool)) for g in grad]
    hidden[0][2, 2] = np.ma.masked
    mask = np.ones((10, 8), dtype=bool)
    mask[0, 7] = False
    return [
        (grad, {"stencil": CC}, "face-crossing stencil"),
        (holed, {}, "1 of its 80 cells are outside the domain"),
        (hidden, {}, "1 of its 80 cells"),
        (grad, {"mask": mask}, "1 of its 80 cells"),
        (grad, {"min_piece": 81}, "min_piece=81 drops the whole grid"),
    ]


@pytest.mark.parametrize("case", range(5))
def test_dct_refuses_what_it_cannot_solve_exactly(case):
    grad, kwargs, match = refusal_cases()[case]
    with pytest.raises(ValueError, match=match):
        zelkor.solve(*grad, spacing=1.0, method="dct", **kwargs)
    built = {k: v for k, v in kwargs.items() if k in ("stencil", "min_piece")}
    domain = ~np.isnan(sum(np.ma.filled(g, np.nan) for g in grad)) & kwargs.get("mask", True)
    with pytest.raises(ValueError, match=match):
        zelkor.Solver(domain, spacing=1.0, method="dct", **built)
    assert zelkor.Solver(domain, spacing=1.0, **built).method == "multigrid"  # what "auto" takes instead


@pytest.mark.parametrize("indexing, method", [("xy", "auto"), ("ij", "auto"), ("xy", "cg")])
@pytest.mark.parametrize("spoil, what", [
    (lambda g, i: g[0].__setitem__(i, np.nan), "NaN or masked at 2 cell"),
    (lambda g, i: g[1].__setitem__(i, np.inf), "infinite at 2 cell"),
])
def test_a_gradient_the_kept_domain_cannot_take_is_refused_with_where(indexing, method, spoil, what):
    domain, grad = user_case((20, 16), (1.0, 1.0), F64, indexing, "C", "nan")
    inside = np.argwhere(domain)
    first, second = tuple(inside[3]), tuple(inside[40])  # the first in C order of the user's indices
    solver = zelkor.Solver(domain, spacing=1.0, indexing=indexing, method=method)
    for cell in (second, first):
        spoil(grad, cell)
    with pytest.raises(ValueError, match=rf"{what}\(s\) inside the .*first at index \({first[0]}, {first[1]}\)"):
        solver.solve(*grad)


@pytest.mark.parametrize("shape", [(20, 16), (9, 8, 7)])
@pytest.mark.parametrize("component, value, what", [(1, np.nan, "NaN or masked"), (0, -np.inf, "infinite")])
def test_a_gradient_not_finite_on_a_kept_whole_grid_is_refused_with_where(shape, component, value, what):
    # The transform's own solve, which no separate pass checks, meets it.
    grad = noisy_gradient(shape, (1.0,) * len(shape), F64)
    cells = [tuple(n - 2 for n in shape), (3,) * len(shape)]
    for cell in cells:
        grad[component][cell] = value
    solver = zelkor.Solver(np.ones(shape, dtype=bool), spacing=1.0, indexing="ij")
    assert solver.method == "dct"
    first = ", ".join(map(str, min(cells)))
    with pytest.raises(ValueError, match=rf"{what} at 2 cell\(s\) inside the .*first at index \({first}\)"):
        solver.solve(*grad)


def island_domain(shape_xyz):
    """The whole grid but for a block of 5 cells a side around cell (4, 4[, 2]), whose centre alone is kept: a
    piece of one cell, without a neighbour under either stencil."""
    centre = (4, 4, 2)[:len(shape_xyz)]
    inside = np.ones(shape_xyz, dtype=bool)
    inside[tuple(slice(c - 2, c + 3) for c in centre)] = False
    inside[centre] = True
    return inside


# shape [x, y(, z)], dtype, indexing, memory order ("ij" in C order: the mirrored layout), the component spoilt,
# its value there, the cells [x, y(, z)] spoilt
SPOILT = [
    ((20, 16), F64, "xy", "C", 1, np.nan, [(7, 9), (12, 3)]),  # Sy alone
    ((20, 16), F32, "ij", "C", 1, np.nan, [(15, 2)]),
    ((20, 16), F64, "xy", "F", 1, np.nan, [(4, 4), (9, 9)]),  # the one-cell piece among them
    ((12, 10, 8), F64, "xy", "C", 2, np.nan, [(3, 7, 5)]),  # Sz alone
    ((12, 10, 8), F32, "ij", "F", 2, -np.inf, [(3, 7, 5), (10, 1, 1)]),
    ((12, 10, 8), F64, "ij", "C", 0, np.inf, [(4, 4, 2)]),  # the one-cell piece alone
]


@pytest.mark.parametrize("shape, dtype, indexing, order, component, value, cells", SPOILT)
def test_a_gradient_not_finite_inside_a_kept_multigrid_domain_is_refused_in_any_component(
        shape, dtype, indexing, order, component, value, cells):
    inside = island_domain(shape)
    grad = noisy_gradient(shape, (1.0,) * len(shape), dtype)
    for g in grad:
        g[~inside] = np.nan
    for cell in cells:
        assert inside[cell]
        grad[component][cell] = value
    domain = to_user(inside, indexing, order)
    solver = zelkor.Solver(domain, spacing=1.0, indexing=indexing)
    assert solver.method == "multigrid" and solver.pieces == 2
    user_cells = [cell if indexing == "ij" else cell[::-1] for cell in cells]
    first = ", ".join(map(str, min(user_cells)))
    what = "NaN or masked" if np.isnan(value) else "infinite"
    with pytest.raises(ValueError, match=rf"{what} at {len(cells)} cell\(s\) inside the .*first at index \({first}\)"):
        solver.solve(*[to_user(g, indexing, order) for g in grad])


@pytest.mark.parametrize("indexing, order", [("xy", "C"), ("ij", "C"), ("xy", "F")])
def test_a_finite_sx_at_a_few_cells_outside_the_kept_domain_is_not_read(indexing, order):
    inside = holed_domain((23, 19))
    grad = noisy_gradient((23, 19), (1.0, 1.0), F64)
    outside = np.argwhere(~inside)
    grad[0][~inside] = np.nan
    grad[0][tuple(outside[len(outside) // 2])] = 5.0  # one outside cell in Sx; Sy finite outside throughout
    grad[1][~inside] = -3.0
    domain = to_user(inside, indexing, order)
    user = [to_user(g, indexing, order) for g in grad]
    fresh = zelkor.solve(*user, spacing=1.0, indexing=indexing, mask=domain)
    same_result(zelkor.Solver(domain, spacing=1.0, indexing=indexing).solve(*user), fresh)
    assert fresh.converged and np.isnan(fresh.pressure[~domain]).all()


def test_a_masked_component_inside_the_kept_domain_is_refused_and_outside_it_is_not_read():
    domain, grad = user_case((20, 16), (1.0, 1.0), F64, "xy", "C", "finite")
    solver = zelkor.Solver(domain, spacing=1.0)
    reference = solver.solve(*grad)
    outside = np.ma.masked_array(grad[1], mask=~domain)
    same_result(solver.solve(grad[0], outside), reference)
    inside_cell = tuple(np.argwhere(domain)[0])
    outside.mask[inside_cell] = True
    with pytest.raises(ValueError, match=r"NaN or masked at 1 cell\(s\)"):
        solver.solve(grad[0], outside)


@pytest.mark.parametrize("build, call, error, match", [
    ({"domain": np.ones((4, 5), dtype=np.int8)}, {}, TypeError, "boolean"),
    ({"domain": np.ones(5, dtype=bool)}, {}, ValueError, "2D or 3D"),
    ({"dtype": np.int32}, {}, TypeError, "float32 or float64"),
    ({"method": "fft"}, {}, ValueError, "method must be one of"),
    ({}, {"Sx": np.zeros((5, 4))}, ValueError, r"Sx has shape \(5, 4\), the solver's domain \(4, 5\)"),
    ({}, {"threads": 0}, ValueError, "threads must be at least 1"),
    ({"method": "cg"}, {"maxiter": 3}, ValueError, "maxiter is for method='multigrid'"),
])
def test_bad_solvers_and_solves_are_refused(build, call, error, match):
    grad = {"Sx": np.zeros((4, 5)), "Sy": np.zeros((4, 5))}
    if "Sx" in call:
        call["Sy"] = call["Sx"]
    options = {"domain": np.ones((4, 5), dtype=bool), "spacing": 1.0, **build}
    with pytest.raises(error, match=match):
        zelkor.Solver(options.pop("domain"), **options).solve(**{**grad, **call})


# --- threads -------------------------------------------------------------------


@pytest.mark.parametrize("full", [False, True], ids=["multigrid", "dct"])
def test_a_solver_shared_by_threads_gives_the_bits_of_serial_use(full):
    # Of many blocks of the kept multigrid (its sums taken block by block), each
    # solve on a team of another size than the serial one's.
    shape = (150, 110)
    domain, _ = user_case(shape, (1.0, 1.0), F64, "xy", "C")
    domain = np.ones_like(domain) if full else domain
    fields = [user_case(shape, (1.0, 1.0), F64, "xy", "C", "finite", seed=s)[1] for s in range(8)]
    fields = [[np.where(domain, g, np.nan) for g in f] for f in fields]
    serial = zelkor.Solver(domain, spacing=1.0, threads=1)
    expected = [serial.solve(*f, rtol=1e-8) for f in fields]
    shared = zelkor.Solver(domain, spacing=1.0, threads=3)  # its set-up is built by whichever thread comes first
    start = threading.Barrier(4)

    def solve(f):
        start.wait()
        return shared.solve(*f, rtol=1e-8)

    with ThreadPoolExecutor(4) as pool:
        first = list(pool.map(solve, fields[:4]))  # four at once, on a set-up not yet built
        rest = list(pool.map(lambda f: shared.solve(*f, rtol=1e-8), fields[4:]))
    for got, want in zip(first + rest, expected):
        same_result(got, want)
    assert shared.method == ("dct" if full else "multigrid") and repr(shared).count("float64") == 1


@pytest.mark.parametrize("function", [zelkor.Solver, zelkor.Solver.solve])
def test_every_argument_is_documented(function):
    doc = inspect.getdoc(function)
    for name in inspect.signature(function).parameters:
        if name == "self":
            continue
        assert re.search(rf"^(\w+, )*{name}(, \w+)* :", doc, re.M), name
    assert "\nParameters\n" in doc and "\nRaises\n" in doc
