"""zelkor.solve: analytic fields, agreement with solver, layouts, pieces and
references, validation, warnings and logging, memory and Ctrl-C."""

import inspect
import logging
import os
import pickle
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from zelkor import _core
import zelkor
import zelkor_gpu_bind

F32, F64 = np.float32, np.float64
FC, CC = "face-crossing", "cell-centered"
STENCILS = [FC, CC]
# Tight tolerances each element type can reach, and the usual ones.
TIGHT = {F32: 1e-6, F64: 1e-13}
LOOSE = {F32: 1e-4, F64: 1e-8}


def grid(shape, spacing):
    return np.meshgrid(*[np.arange(n) * h for n, h in zip(shape, spacing)], indexing="ij")


def quadratic(shape, spacing, dtype=F64):
    """p = x^2 + x y / 2 - y^2 (+ z^2 / 3 - x z): its gradient is linear along
    every segment, so the trapezoidal rule integrates it exactly and the
    discrete solution is p itself, up to a constant."""
    X = grid(shape, spacing)
    if len(shape) == 2:
        x, y = X
        p = x**2 + 0.5 * x * y - y**2
        S = [2 * x + 0.5 * y, 0.5 * x - 2 * y]
    else:
        x, y, z = X
        p = x**2 + 0.5 * x * y - y**2 + z**2 / 3 - x * z
        S = [2 * x + 0.5 * y - z, 0.5 * x - 2 * y, 2 * z / 3 - x]
    return p, [s.astype(dtype) for s in S]


def noisy(shape, dtype=F64, holes=0.0, seed=1, every=False):
    """A smooth field with noise (its gradient is not a gradient) and scattered
    holes, NaN in Sx (or in `every` component)."""
    rng = np.random.default_rng(seed)
    X = grid(shape, [1.0 / n for n in shape])
    S = [np.cos(3 * X[0] + X[1]) + 0.3 * X[a] + 0.1 * rng.standard_normal(shape) for a in range(len(shape))]
    if holes:
        hole = rng.random(shape) < holes
        for s in S if every else S[:1]:
            s[hole] = np.nan
    return [s.astype(dtype) for s in S]


def zero_mean(p, inside=None):
    inside = ~np.isnan(p) if inside is None else inside
    out = np.where(inside, p, np.nan)
    return out - np.nanmean(out)


# --- analytic fields ------------------------------------------------------


@pytest.mark.parametrize("method", ["multigrid", "cg"])
@pytest.mark.parametrize("stencil", STENCILS)
@pytest.mark.parametrize("dtype", [F32, F64])
@pytest.mark.parametrize("shape, spacing", [((41, 29), (0.05, 0.08)), ((15, 12, 10), (0.1, 0.07, 0.12))])
def test_quadratic_field_is_recovered(method, stencil, dtype, shape, spacing):
    p, S = quadratic(shape, spacing, dtype)
    rtol = LOOSE[dtype] / 100
    res = zelkor.solve(*S, spacing=spacing, stencil=stencil, method=method, rtol=rtol, indexing="ij")
    assert res.converged and res.reason == "converged"
    assert res.pressure.shape == shape and res.pressure.dtype == dtype and res.dtype == dtype
    err = np.max(np.abs(res.pressure - zero_mean(p))) / np.ptp(p)
    # The error of a solve to rtol is at most cond(A) rtol; these grids keep
    # cond(A) below about 10^3.
    assert err < 1e3 * rtol + 50 * np.finfo(dtype).eps
    assert abs(float(np.mean(res.pressure, dtype=F64))) < 10 * np.finfo(dtype).eps * np.ptp(p)
    assert res.history[0] == 1 and res.history.dtype == F64 and res.history[-1] == pytest.approx(res.residual)
    assert res.pieces == 1 and list(res.piece_sizes) == [np.prod(shape)]


def test_pressure_has_the_units_of_gradient_times_spacing():
    p, S = quadratic((30, 20), (1.0, 1.0))
    unit = zelkor.solve(*S, spacing=1.0, rtol=1e-10, indexing="ij").pressure
    # The same gradient on a grid of spacing 3: the pressure differences triple.
    coarse = zelkor.solve(*S, spacing=3.0, rtol=1e-10, indexing="ij").pressure
    np.testing.assert_allclose(coarse, 3 * unit, atol=1e-6 * np.ptp(coarse))


# --- the CG method is solver's CG ----------------------------------------


@pytest.mark.parametrize("stencil", STENCILS)
@pytest.mark.parametrize("dtype", [F32, F64])
@pytest.mark.parametrize("shape", [(37, 23), (11, 9, 7)])
def test_cg_gives_solvers_bits(stencil, dtype, shape):
    S = noisy(shape, dtype, holes=0.08)
    spacing = (0.3, 0.5, 0.8)[: len(shape)]
    rtol, atol = (1e-5, 0.0) if dtype == F32 else (1e-9, 1e-12)
    sz = S[2] if len(shape) == 3 else np.zeros_like(S[0])
    expected, table = zelkor_gpu_bind.solver(
        S[0], S[1], sz, np.array(spacing),
        {"SolverToleranceRel": rtol, "SolverToleranceAbs": atol, "Kernel": stencil},
    )
    F = [np.asfortranarray(s) for s in S]
    pressure, history, log, device, status = _core.cg_solve(
        F[0], F[1], F[2] if len(shape) == 3 else None, list(spacing), stencil, len(shape), rtol, atol
    )
    assert pressure.tobytes() == expected.tobytes()  # NaN outside included
    assert history.tobytes() == table.tobytes() and log == [] and device == "cpu" and status == "converged"

    res = zelkor.solve(*F, spacing=spacing, stencil=stencil, method="cg", rtol=rtol, atol=atol, indexing="ij")
    # Then only the mean is taken off (summed in another order than here).
    inside = ~np.isnan(expected)
    shifted = np.where(inside, expected - np.mean(expected[inside], dtype=F64).astype(dtype), np.nan)
    np.testing.assert_allclose(res.pressure, shifted, rtol=0, atol=4 * np.finfo(dtype).eps * np.nanmax(np.abs(expected)))
    assert res.iterations == int(table[-1, 0]) and res.history.size == table.shape[0]


# --- the multigrid solve agrees with a tight CG ---------------------------


@pytest.mark.parametrize("stencil", STENCILS)
@pytest.mark.parametrize("dtype", [F32, F64])
@pytest.mark.parametrize("shape", [(23, 17), (13, 11, 9)])
@pytest.mark.parametrize("holes", [0.0, 0.1])
def test_multigrid_agrees_with_a_tight_cg(stencil, dtype, shape, holes):
    S = noisy(shape, dtype, holes=holes)
    spacing = (0.5, 0.7, 0.9)[: len(shape)]
    ref = zelkor.solve(*S, spacing=spacing, stencil=stencil, method="cg", rtol=TIGHT[dtype], indexing="ij")
    res = zelkor.solve(*S, spacing=spacing, stencil=stencil, method="multigrid", rtol=LOOSE[dtype], indexing="ij")
    assert res.converged and res.method == "multigrid"
    np.testing.assert_array_equal(np.isnan(res.pressure), np.isnan(ref.pressure))
    diff = np.nanmax(np.abs(res.pressure - ref.pressure)) / np.nanmax(np.abs(ref.pressure))
    assert diff < 10 * LOOSE[dtype]


def body_field(n, ndim):
    """Gradients of a smooth pressure on the unit square or cube, NaN in a
    round body in the middle (radius 0.15)."""
    X = grid((n,) * ndim, (1.0 / n,) * ndim)
    r2 = sum((x - 0.5) ** 2 for x in X)
    S = [np.pi * np.sin(np.pi * X[a]) * np.cos(2 * np.pi * X[(a + 1) % ndim]) + X[a] * np.exp(-r2 / 0.02)
         for a in range(ndim)]
    S = [s.astype(F32) for s in S]
    S[0][r2 < 0.15**2] = np.nan
    return S


@pytest.mark.parametrize("stencil", STENCILS)
@pytest.mark.parametrize("small, large, ndim", [(256, 2048, 2), (32, 192, 3)])
def test_multigrid_iterations_stay_flat_as_the_grid_grows(stencil, small, large, ndim):
    its = []
    for n in (small, large):
        res = zelkor.solve(*body_field(n, ndim), spacing=(1.0 / n,) * ndim, stencil=stencil, rtol=1e-6, indexing="ij")
        assert res.converged
        its.append(res.iterations)
    assert abs(its[1] - its[0]) <= 3, its


def test_a_float32_3d_solve_neither_stalls_nor_breaks_down():
    # In float32, with rows of L formed as d x_c - sum of w_n x_n, the
    # recurred residual of this solve stopped falling near 2e-7, having parted
    # from the true residual (1e-5), and sat there for fifteen iterations
    # until rounding broke the iteration down (32 in all). Restarted once it
    # stalls, it took 21; with rows formed as differences it takes 13.
    n = 57
    X = np.meshgrid(*(np.arange(n, dtype=F64),) * 3, indexing="ij")
    a, b, c = 2.1 / n, 1.7 / n, 1.3 / n
    S = [a * np.cos(a * X[0]) * np.cos(b * X[1]), -b * np.sin(a * X[0]) * np.sin(b * X[1]), -c * np.sin(c * X[2])]
    S[0][sum((x - n / 2) ** 2 for x in X) < (0.2 * n) ** 2] = np.nan
    res = zelkor.solve(*(s.astype(F32) for s in S), spacing=1.0, rtol=1e-7, indexing="ij")
    ref = zelkor.solve(*S, spacing=1.0, rtol=1e-10, indexing="ij")
    assert res.converged and res.iterations <= 15, res.history
    assert np.all(res.history[1:] < 10 * res.history[:-1]), "restarted"
    assert np.nanmax(np.abs(res.pressure - ref.pressure)) < 1e-4 * np.nanmax(np.abs(ref.pressure))


def test_multigrid_result_does_not_depend_on_the_thread_count():
    S = noisy((300, 200), holes=0.05)
    one = zelkor.solve(*S, spacing=0.1, threads=1, indexing="ij")
    three = zelkor.solve(*S, spacing=0.1, threads=3, indexing="ij")
    assert one.pressure.tobytes() == three.pressure.tobytes()


@pytest.mark.filterwarnings("ignore::zelkor.DeviceWarning")
def test_solves_on_several_threads_keep_their_own_history_and_log():
    from concurrent.futures import ThreadPoolExecutor

    fields = [noisy((50, 40), holes=0.05, seed=k) for k in range(6)]
    devices = ["gpu" if k % 2 else "cpu" for k in range(6)]
    serial = [zelkor.solve(*f, spacing=0.1, method="cg", threads=1, indexing="ij") for f in fields]
    with ThreadPoolExecutor(3) as pool:
        parallel = list(pool.map(
            lambda k: zelkor.solve(*fields[k], spacing=0.1, method="cg", threads=1, device=devices[k], indexing="ij"), range(6)
        ))
    for res, alone, device in zip(parallel, serial, devices):
        assert res.pressure.tobytes() == alone.pressure.tobytes()
        assert res.history.tobytes() == alone.history.tobytes()
        # Only the solves that looked for a device report on it.
        assert bool(res.log) == (device == "gpu") and res.device == "cpu"


# --- indexing and memory order --------------------------------------------


@pytest.mark.parametrize("method", ["multigrid", "cg"])
@pytest.mark.parametrize("shape", [(31, 19), (9, 8, 7)])
def test_xy_indexing_is_the_transposed_problem(method, shape):
    S = noisy(shape, holes=0.05)
    spacing = (0.4, 0.6, 0.9)[: len(shape)]
    ij = zelkor.solve(*S, spacing=spacing, method=method, rtol=1e-10, indexing="ij")
    # The same fields as [y, x] / [z, y, x] arrays of their own (C order).
    xy = zelkor.solve(*[np.ascontiguousarray(s.T) for s in S], spacing=spacing, method=method, rtol=1e-10,
                      indexing="xy")
    assert xy.pressure.shape == shape[::-1]
    np.testing.assert_allclose(xy.pressure.T, ij.pressure, atol=1e-7 * np.nanmax(np.abs(ij.pressure)))
    # Transposed views are the very same problem: the same bits.
    views = zelkor.solve(*[s.T for s in S], spacing=spacing, method=method, rtol=1e-10, indexing="xy")
    assert views.pressure.T.tobytes(order="A") == ij.pressure.tobytes(order="A")


@pytest.mark.parametrize("method", ["multigrid", "cg"])
@pytest.mark.parametrize("dtype", [F32, F64])
@pytest.mark.parametrize("shape", [(40, 27), (10, 9, 8)])
def test_c_ordered_input_is_solved_in_place_and_agrees(monkeypatch, method, dtype, shape):
    S = noisy(shape, dtype, holes=0.05, every=True)
    C = [np.ascontiguousarray(s) for s in S]
    F = [np.asfortranarray(s) for s in S]
    rtol = LOOSE[dtype] / 10
    f = zelkor.solve(*F, spacing=(0.3, 0.5, 0.7)[: len(shape)], method=method, rtol=rtol, indexing="ij")

    seen = []
    native = getattr(_core, "cg_solve" if method == "cg" else "multigrid_solve")

    def spy(*args):
        seen.extend(a for a in args[:3] if isinstance(a, np.ndarray))
        return native(*args)

    monkeypatch.setattr(_core, native.__name__, spy)
    c = zelkor.solve(*C, spacing=(0.3, 0.5, 0.7)[: len(shape)], method=method, rtol=rtol, indexing="ij")
    assert c.pressure.dtype == dtype and c.pressure.flags.c_contiguous
    # Every component holds NaN where the domain ends, so the mirrored
    # problem's Sx (the last component) needs no masked copy either.
    assert len(seen) == len(shape) and all(any(np.shares_memory(a, s) for s in C) for a in seen)
    scale = np.nanmax(np.abs(f.pressure))
    np.testing.assert_allclose(c.pressure, f.pressure, atol=100 * rtol * scale)


def test_other_dtypes_solve_in_float64_and_float32_stays():
    p, S = quadratic((20, 15), (1.0, 1.0))
    ints = [np.rint(4 * s).astype(np.int32) for s in S]
    assert zelkor.solve(*ints, spacing=1, indexing="ij").dtype == F64
    assert zelkor.solve(S[0].astype(F32), S[1], spacing=1, indexing="ij").pressure.dtype == F64
    res = zelkor.solve(*[s.astype(F32) for s in S], spacing=[1, 1], indexing="ij")
    assert res.pressure.dtype == F32
    lists = zelkor.solve(S[0].tolist(), S[1].tolist(), spacing=np.float32(1.0), indexing="ij")
    np.testing.assert_allclose(lists.pressure, zero_mean(p), atol=1e-4)


def unaligned(a):
    """The values of a in a buffer that starts one byte off alignment."""
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = np.frombuffer(raw.data, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda a: pickle.loads(pickle.dumps(a)), id="unpickled"),  # a dtype object of its own
        pytest.param(unaligned, id="unaligned"),
        pytest.param(lambda a: a.astype(a.dtype.newbyteorder()), id="byte-swapped"),
    ],
)
def test_arrays_as_readers_and_workers_give_them_are_solved(convert):
    p, S = quadratic((20, 15), (0.1, 0.1))
    res = zelkor.solve(*[convert(s) for s in S], spacing=0.1, indexing="ij")
    np.testing.assert_allclose(res.pressure, zero_mean(p), atol=1e-6)


# --- the domain: NaN in any component, masks, pieces ----------------------


@pytest.mark.parametrize("method", ["multigrid", "cg"])
def test_nan_in_any_component_is_outside(method):
    p, S = quadratic((25, 18), (0.1, 0.1))
    S[1][7, 5] = np.nan  # Sy alone
    S[0][12, 9] = np.nan
    res = zelkor.solve(*S, spacing=0.1, method=method, rtol=1e-10, indexing="ij")
    outside = np.zeros(p.shape, bool)
    outside[7, 5] = outside[12, 9] = True
    np.testing.assert_array_equal(np.isnan(res.pressure), outside)
    np.testing.assert_allclose(res.pressure, zero_mean(p, ~outside), atol=1e-7)
    # The caller's arrays are left as they were.
    assert not np.isnan(S[0][7, 5])


@pytest.mark.parametrize("layout", ["C", "F", "strided"])
def test_scattered_holes_in_every_component_and_layout(layout):
    # More cells than one block of the native domain scan; holes in each
    # component alone and a mask, so that every rule of the domain shows.
    rng = np.random.default_rng(3)
    shape = (70, 40, 30)
    p, S = quadratic(shape, (0.1, 0.2, 0.15))
    outside = np.zeros(shape, bool)
    for s in S:
        holes = rng.random(shape) < 0.01
        s[holes] = np.nan
        outside |= holes
    mask = rng.random(shape) > 0.01
    outside |= ~mask
    if layout == "F":
        S = [np.asfortranarray(s) for s in S]
    elif layout == "strided":
        S = [np.repeat(s, 2, axis=1)[:, ::2] for s in S]
    res = zelkor.solve(*S, spacing=(0.1, 0.2, 0.15), mask=mask, rtol=1e-10, indexing="ij")
    np.testing.assert_array_equal(np.isnan(res.pressure), outside)
    assert res.piece_sizes.sum() == np.count_nonzero(~outside)
    np.testing.assert_allclose(res.pressure, zero_mean(p, ~outside), atol=1e-6)


def test_mask_is_the_same_as_nan():
    p, S = quadratic((25, 18), (0.1, 0.1))
    mask = np.ones(p.shape, bool)
    mask[3:9, 4:10] = False
    with_mask = zelkor.solve(*S, spacing=0.1, mask=mask, indexing="ij")
    holed = [np.where(mask, s, np.nan) for s in S]
    with_nan = zelkor.solve(*holed, spacing=0.1, indexing="ij")
    np.testing.assert_array_equal(with_mask.pressure, with_nan.pressure)
    np.testing.assert_array_equal(np.isnan(with_mask.pressure), ~mask)


def islands():
    """A 12 x 10 domain cut in two by a wall, with an island of 1 cell, one of
    2 cells and two cells that touch only at a corner."""
    inside = np.ones((12, 10), bool)
    inside[5, :] = False  # wall: pieces [0:5] and [6:12]
    inside[0:3, 0:3] = False
    inside[1, 1] = True  # island of 1
    inside[8:12, 6:10] = False
    inside[9, 7:9] = True  # island of 2
    inside[0:4, 6:10] = False
    inside[1, 7] = inside[2, 8] = True  # diagonal pair
    return inside


@pytest.mark.parametrize("stencil, pieces, sizes", [
    (FC, 6, [25, 1, 1, 1, 44, 2]),  # face neighbours only: the corner pair is two pieces
    (CC, 5, [25, 1, 2, 44, 2]),
])
def test_pieces_follow_the_stencils_connectivity(stencil, pieces, sizes):
    inside = islands()
    shape = inside.shape
    _, S = quadratic(shape, (1.0, 1.0))
    res = zelkor.solve(*S, spacing=1.0, stencil=stencil, mask=inside, indexing="ij")
    assert res.pieces == pieces and res.piece_sizes.tolist() == sizes
    # Every piece has zero mean (a single cell: 0).
    from scipy import ndimage

    labels, n = ndimage.label(inside, ndimage.generate_binary_structure(2, 1 if stencil == FC else 2))
    assert n == pieces
    for k in range(1, n + 1):
        assert abs(np.mean(res.pressure[labels == k])) < 1e-9


@pytest.mark.parametrize("stencil", STENCILS)
def test_min_piece_drops_small_islands(stencil):
    inside = islands()
    _, S = quadratic(inside.shape, (1.0, 1.0))
    res = zelkor.solve(*S, spacing=1.0, stencil=stencil, mask=inside, min_piece=3, indexing="ij")
    assert res.pieces == 2 and res.piece_sizes.tolist() == [25, 44]
    assert np.isnan(res.pressure[1, 1]) and np.isnan(res.pressure[9, 7]) and np.isnan(res.pressure[1, 7])
    assert np.count_nonzero(~np.isnan(res.pressure)) == 69
    with pytest.warns(zelkor.ConvergenceWarning, match="no domain"):
        nothing = zelkor.solve(*S, spacing=1.0, stencil=stencil, mask=inside, min_piece=1000, indexing="ij")
    assert nothing.pieces == 0 and nothing.reason == "no domain" and not nothing.converged
    assert np.isnan(nothing.pressure).all()


def test_piece_sizes_follow_the_users_indexing():
    inside = islands()
    _, S = quadratic(inside.shape, (1.0, 1.0))
    ij = zelkor.solve(*S, spacing=1.0, mask=inside, indexing="ij")
    xy = zelkor.solve(*[s.T for s in S], spacing=1.0, mask=inside.T, indexing="xy")
    assert ij.piece_sizes.tolist() == [25, 1, 1, 1, 44, 2]
    assert xy.piece_sizes.tolist() == [25, 44, 1, 1, 2, 1]  # met scanning the [y, x] array row by row


# --- the reference of each piece ------------------------------------------


def two_pieces():
    p, S = quadratic((20, 16), (0.1, 0.1))
    S[0][9:11, :] = np.nan
    return p, S


def test_reference_cell_sets_its_piece_only():
    p, S = two_pieces()
    res = zelkor.solve(*S, spacing=0.1, reference=((3, 4), 2.5), rtol=1e-10, indexing="ij")
    assert res.pressure[3, 4] == pytest.approx(2.5, abs=1e-9)
    lower, upper = res.pressure[:9], res.pressure[11:]
    np.testing.assert_allclose(lower, p[:9] - p[3, 4] + 2.5, atol=1e-7)
    assert abs(np.mean(upper)) < 1e-9  # the other piece keeps zero mean
    # In "xy" indexing the index is (j, i).
    xy = zelkor.solve(*[s.T for s in S], spacing=0.1, reference=((4, 3), 2.5), rtol=1e-10, indexing="xy")
    np.testing.assert_allclose(xy.pressure.T, res.pressure, atol=1e-12)
    negative = zelkor.solve(*S, spacing=0.1, reference=((-17, -12), 2.5), rtol=1e-10, indexing="ij")
    np.testing.assert_allclose(negative.pressure, res.pressure, atol=1e-12)


def test_reference_region_sets_the_mean_of_each_piece_it_touches():
    p, S = two_pieces()
    region = np.zeros(p.shape, bool)
    region[:, :2] = True  # both pieces
    res = zelkor.solve(*S, spacing=0.1, reference=(region, -1.0), indexing="ij")
    assert np.mean(res.pressure[:9, :2]) == pytest.approx(-1.0)
    assert np.mean(res.pressure[11:, :2]) == pytest.approx(-1.0)
    bare = zelkor.solve(*S, spacing=0.1, reference=region, indexing="ij")
    np.testing.assert_allclose(bare.pressure, res.pressure + 1.0, atol=1e-12)
    lower = np.zeros(p.shape, bool)
    lower[0, 0] = True
    one = zelkor.solve(*S, spacing=0.1, reference=(lower, 4.0), indexing="ij")
    assert one.pressure[0, 0] == pytest.approx(4.0) and abs(np.mean(one.pressure[11:])) < 1e-9


@pytest.mark.parametrize("reference, error, match", [
    (((9, 3), 1.0), ValueError, "outside the domain"),
    (((20, 3), 1.0), ValueError, "outside the grid"),
    (((1, 2, 3), 1.0), ValueError, "needs 2 indices"),
    (((1, 2), "one"), TypeError, "real number"),
    (((1, 2), np.inf), ValueError, "finite"),
    ((np.zeros((20, 16), bool), 1.0), ValueError, "no cell inside"),
    ((np.ones((4, 4), bool), 1.0), ValueError, "shape"),
    ("median", ValueError, "reference must be"),
    (3.0, TypeError, "reference must be"),
    ((np.ones((20, 16)), 1.0), TypeError, "boolean"),
])
def test_bad_references(reference, error, match):
    _, S = two_pieces()
    with pytest.raises(error, match=match):
        zelkor.solve(*S, spacing=0.1, reference=reference, indexing="ij")


# --- warm start -----------------------------------------------------------


@pytest.mark.parametrize("method", ["multigrid", "cg"])
def test_warm_start_from_the_answer_needs_few_iterations(method):
    S = noisy((60, 45), holes=0.05)
    cold = zelkor.solve(*S, spacing=0.2, method=method, rtol=1e-8, indexing="ij")
    warm = zelkor.solve(*S, spacing=0.2, method=method, rtol=1e-8, x0=cold.pressure, indexing="ij")  # NaN outside: allowed
    assert warm.converged and warm.iterations < cold.iterations / 4
    np.testing.assert_allclose(warm.pressure, cold.pressure, atol=1e-5 * np.nanmax(np.abs(cold.pressure)))


@pytest.mark.parametrize("method", ["multigrid", "cg"])
@pytest.mark.parametrize("order", ["C", "F"])
def test_a_start_not_finite_inside_the_domain_counts_as_zero_there(method, order):
    S = [np.asarray(a, order=order) for a in noisy((40, 30), holes=0.05)]
    start = np.asarray(np.random.default_rng(5).standard_normal((40, 30)), order=order)
    spoilt = start.copy(order="K")
    spoilt[3, 4], spoilt[20, 7], spoilt[31, 29] = np.nan, np.inf, -np.inf
    zeroed = np.where(np.isfinite(spoilt), spoilt, 0.0)
    a = zelkor.solve(*S, spacing=0.2, method=method, x0=spoilt, indexing="ij")
    b = zelkor.solve(*S, spacing=0.2, method=method, x0=zeroed, indexing="ij")
    assert a.converged and np.array_equal(a.pressure, b.pressure, equal_nan=True)
    assert a.iterations == b.iterations and np.array_equal(a.history, b.history)
    assert np.isnan(spoilt[3, 4]) and np.isinf(spoilt[20, 7])  # the caller's start is left as it was


# --- validation -----------------------------------------------------------

SQ = np.ones((6, 5))


@pytest.mark.parametrize("args, kwargs, error, match", [
    ((SQ, SQ), {}, TypeError, "spacing"),
    ((SQ, SQ), {"spacing": 1, "tolerance": 1e-3}, TypeError, "tolerance"),
    ((SQ, SQ), {"spacing": [1, 2, 3]}, ValueError, "spacing must be a scalar or 2 values"),
    ((SQ, SQ), {"spacing": [[1, 2]]}, ValueError, "spacing must be a scalar"),
    ((SQ, SQ), {"spacing": [1, 0]}, ValueError, "finite and nonzero"),
    ((SQ, SQ), {"spacing": [1, -0.0]}, ValueError, "finite and nonzero"),
    ((SQ, SQ), {"spacing": np.nan}, ValueError, "finite and nonzero"),
    ((SQ, SQ), {"spacing": 1 + 1j}, TypeError, "complex"),
    ((SQ, SQ), {"spacing": "1"}, TypeError, "spacing must be a number"),
    ((SQ, SQ), {"spacing": [1, [2, 3]]}, ValueError, "spacing must be a scalar"),
    ((SQ + 0j, SQ), {"spacing": 1}, TypeError, "Sx is complex"),
    ((SQ, SQ.astype(bool)), {"spacing": 1}, TypeError, "Sy must hold real numbers"),
    ((SQ, np.ones((5, 6))), {"spacing": 1}, ValueError, "Sy has shape"),
    ((SQ, SQ, SQ), {"spacing": 1}, ValueError, "Sz is only for a 3D grid"),
    ((np.ones((3, 3, 3)), np.ones((3, 3, 3))), {"spacing": 1}, ValueError, "needs Sz"),
    ((np.ones(5), np.ones(5)), {"spacing": 1}, ValueError, "2D or 3D"),
    ((np.ones((4, 0)), np.ones((4, 0))), {"spacing": 1}, ValueError, "empty"),
    ((SQ, SQ), {"spacing": 1, "stencil": "face_crossing"}, ValueError, "stencil must be one of"),
    ((SQ, SQ), {"spacing": 1, "method": "jacobi"}, ValueError, "method must be one of"),
    ((SQ, SQ), {"spacing": 1, "indexing": "yx"}, ValueError, "indexing must be one of"),
    ((SQ, SQ), {"spacing": 1, "device": "cuda"}, ValueError, "device must be one of"),
    ((SQ, SQ), {"spacing": 1, "device": None}, TypeError, "device must be one of"),
    ((SQ, SQ), {"spacing": 1, "rtol": -1e-6}, ValueError, "rtol must be finite"),
    ((SQ, SQ), {"spacing": 1, "atol": "0"}, TypeError, "atol must be a real number"),
    ((SQ, SQ), {"spacing": 1, "method": "cg", "rtol": 0.0}, ValueError, "rtol > 0 or atol > 0"),
    ((SQ, SQ), {"spacing": 1, "method": "cg", "maxiter": 10}, ValueError, "maxiter is for"),
    ((SQ, SQ), {"spacing": 1, "maxiter": 0}, ValueError, "maxiter must be at least 1"),
    ((SQ, SQ), {"spacing": 1, "threads": 1.5}, TypeError, "threads must be None or an integer"),
    ((SQ, SQ), {"spacing": 1, "min_piece": 0}, ValueError, "min_piece must be at least 1"),
    ((SQ, SQ), {"spacing": 1, "mask": np.ones((6, 5))}, TypeError, "mask must be a boolean"),
    ((SQ, SQ), {"spacing": 1, "mask": np.ones((5, 6), bool)}, ValueError, "mask has shape"),
    ((SQ, SQ), {"spacing": 1, "x0": np.ones((5, 6))}, ValueError, "x0 has shape"),
])
def test_bad_input_is_refused(args, kwargs, error, match):
    with pytest.raises(error, match=match):
        zelkor.solve(*args, **kwargs)


# shape, dtype, stencil, what spoils the grid, the method "auto" takes
@pytest.mark.parametrize("shape, dtype, stencil, spoil, taken", [
    ((12, 9), F64, FC, None, "dct"),
    ((12, 9), F32, FC, None, "dct"),
    ((7, 6, 5), F64, FC, None, "dct"),
    ((12, 9, 1), F32, FC, "nan in Sz", "dct"),  # a component along an axis of one cell is not read
    ((12, 9), F64, CC, None, "multigrid"),
    ((12, 9), F64, FC, "nan in Sy", "multigrid"),
    ((7, 6, 5), F32, FC, "mask", "multigrid"),
    ((12, 9), F64, FC, "masked", "multigrid"),
])
def test_auto_takes_the_transform_exactly_for_a_grid_without_holes(shape, dtype, stencil, spoil, taken):
    S = noisy(shape, dtype)
    kwargs = {"spacing": (0.5, 1.5, 1.0)[: len(shape)], "stencil": stencil, "indexing": "ij"}
    if spoil == "nan in Sz":
        S[2][:] = np.nan
    elif spoil == "nan in Sy":
        S[1][3, 4] = np.nan
    elif spoil == "mask":
        kwargs["mask"] = np.ones(shape, dtype=bool)
        kwargs["mask"][1, 2, 3] = False
    elif spoil == "masked":
        S[0] = np.ma.masked_array(S[0], mask=np.zeros(shape, dtype=bool))
        S[0][5, 5] = np.ma.masked
    auto = zelkor.solve(*S, **kwargs)
    asked = zelkor.solve(*S, method=taken, **kwargs)
    assert auto.method == taken and auto.converged
    np.testing.assert_array_equal(auto.pressure, asked.pressure)


@pytest.mark.parametrize("indexing, cells, where", [
    ("ij", [(2, 3), (4, 4)], (2, 3)),
    ("xy", [(2, 3), (4, 4)], (3, 2)),
    # The first in the C order of the user's indices, not of the solve's axes.
    ("xy", [(1, 4), (3, 0)], (0, 3)),
])
def test_infinite_gradient_says_how_many_and_where(indexing, cells, where):
    S = [np.ones((6, 5)), np.ones((6, 5))]
    S[1][cells[0]] = np.inf
    S[0][cells[1]] = -np.inf
    S[0][0, 0] = np.nan
    S[1][0, 0] = np.inf  # outside the domain: not counted
    if indexing == "xy":
        S = [s.T for s in S]
    with pytest.raises(ValueError, match=re.escape(f"infinite at 2 cell(s) inside the domain, the first at index {where}")):
        zelkor.solve(*S, spacing=1, indexing=indexing)


def test_an_absurd_grid_raises_memory_error_before_any_copy():
    # A broadcast view of 10^13 cells: nothing of its size exists, and any
    # copy or full pass over it would take hours.
    huge = np.broadcast_to(np.float32(1), (100_000, 100_000, 1000))
    started = time.perf_counter()
    with pytest.raises(MemoryError, match=r"needs about \d+ bytes"):
        zelkor.solve(huge, huge, huge, spacing=1, indexing="ij")
    assert time.perf_counter() - started < 5


FAILED_ALLOCATION = """
import resource
import numpy as np
import zelkor

def vm_bytes():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

S = [np.ones((2000, 2500), order="F"), np.zeros((2000, 2500), order="F")]  # 40 MB each
small = [np.ones((30, 20)), np.ones((30, 20))]
for method in ("cg", "multigrid"):
    zelkor.solve(*small, spacing=1, method=method, threads=2)  # warm up: thread team, weights
# Room for the pressure and a little more, not for the work vectors.
resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + 60 * 2**20, resource.RLIM_INFINITY))
sizes = []
for method in ("cg", "multigrid") * 3:
    try:
        zelkor.solve(*S, spacing=1, method=method, rtol=0.5, threads=2)
    except MemoryError:
        print("MemoryError")
    sizes.append(vm_bytes())
# Nothing left behind: after the first round the process stays the same size.
print(max(abs(a - b) for a, b in zip(sizes[2:4], sizes[4:6])) < 2**20)
print(zelkor.solve(*small, spacing=1, threads=2).converged)
"""


def test_a_failed_allocation_in_the_solve_raises_memory_error(run_fresh):
    assert run_fresh(FAILED_ALLOCATION).split() == ["MemoryError"] * 6 + ["True", "True"]


REFUSED_THREADS = """
import resource
import numpy as np
import zelkor

def vm_bytes():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

rng = np.random.default_rng(3)
Sx, Sy, Sz = (rng.standard_normal((90, 70, 3)) for _ in range(3))
Sx[rng.random(Sx.shape) < 0.1] = np.nan
reference = zelkor.solve(Sx, Sy, Sz, spacing=(1.0, 0.7, 1.3), threads=1).pressure
# A thread's stack takes 8 MiB of address space: room for {room} MiB more.
resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + {room} * 2**20, resource.RLIM_INFINITY))
res = zelkor.solve(Sx, Sy, Sz, spacing=(1.0, 0.7, 1.3), threads=8)
print(res.converged, np.array_equal(res.pressure, reference, equal_nan=True))
"""


@pytest.mark.parametrize("room", [6, 20], ids=["no-worker", "some-workers"])
def test_a_team_the_system_will_not_fully_give_still_solves(run_fresh, room):
    # The multigrid's team keeps the workers it could make; the blocks, and
    # so the bits, are those of any other team.
    assert run_fresh(REFUSED_THREADS.format(room=room)).split() == ["True", "True"]


REFUSED_RUNTIME_THREADS = """
import os
os.environ["OMP_NUM_THREADS"] = "8"
import resource
import numpy as np
import zelkor, zelkor_gpu_bind

def vm_bytes():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

rng = np.random.default_rng(5)
Sx, Sy, Sz = (np.asfortranarray(rng.standard_normal((60, 50, 4))) for _ in range(3))
Sx[rng.random(Sx.shape) < 0.1] = np.nan
zelkor.solve(Sx[:6, :6, :2], Sy[:6, :6, :2], Sz[:6, :6, :2], spacing=1, threads=1)  # imports, weights
import scipy.ndimage  # which the labelling of the CG solve's pieces loads on first use
resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + {room} * 2**20, resource.RLIM_INFINITY))
# Spacings this process has not seen: each call below runs parallel regions of
# the OpenMP runtime with a larger team than this thread has had.
for spacing, method in [((1.0, 0.6, 1.4), "multigrid"), ((1.0, 0.8, 1.2), "cg")]:
    res = zelkor.solve(Sx, Sy, Sz, spacing=spacing, method=method, rtol=1e-9, threads=8)
    one = zelkor.solve(Sx, Sy, Sz, spacing=spacing, method=method, rtol=1e-9, threads=1)
    # The multigrid's bits do not depend on the team; the CG's sums do.
    if method == "multigrid":
        agree = np.array_equal(res.pressure, one.pressure, equal_nan=True)
    else:
        agree = np.allclose(res.pressure, one.pressure, atol=1e-6, equal_nan=True)
    print(res.converged, agree)
p, history = zelkor_gpu_bind.solver(Sx, Sy, Sz, np.array([1.0, 0.9, 1.1]), {{"SolverToleranceRel": 1e-6}})
print(bool(np.isfinite(p[~np.isnan(Sx)]).all()), history.shape[0] > 1)
"""


@pytest.mark.parametrize("room", [6, 20], ids=["no-worker", "some-workers"])
def test_a_solve_runs_on_the_threads_the_system_gives(run_fresh, room):
    # The OpenMP runtime ends the process when it cannot make a thread of a
    # team; the solves ask it only for a team the system has room for.
    assert run_fresh(REFUSED_RUNTIME_THREADS.format(room=room)).split() == ["True"] * 6


# --- warnings, logging, standard output -----------------------------------


@pytest.mark.parametrize("method", ["multigrid", "cg"])
def test_gpu_without_a_device_falls_back_with_a_warning(capfd, method):
    _, S = quadratic((20, 15), (1.0, 1.0))
    with pytest.warns(zelkor.DeviceWarning, match="ran on the host") as record:
        res = zelkor.solve(*S, spacing=1, method=method, device="gpu", indexing="ij")
    assert record[0].filename == __file__  # stacklevel: the caller's line
    assert res.device == "cpu" and res.converged
    np.testing.assert_allclose(res.pressure, zelkor.solve(*S, spacing=1, method=method, indexing="ij").pressure, atol=1e-12)
    assert capfd.readouterr().out == ""  # nothing of the native log on standard output


def test_iteration_limit_warns_and_says_why():
    S = noisy((80, 60))
    with pytest.warns(zelkor.ConvergenceWarning, match="iteration limit"):
        res = zelkor.solve(*S, spacing=0.1, method="multigrid", maxiter=2, rtol=1e-12, indexing="ij")
    assert not res.converged and res.reason == "iteration limit" and res.iterations == 2
    assert res.history.size == 3 and not np.isnan(res.pressure).any()


def test_solve_logs_a_summary_and_prints_nothing(caplog, capfd):
    _, S = quadratic((20, 15), (1.0, 1.0))
    with caplog.at_level(logging.INFO, logger="zelkor"):
        res = zelkor.solve(*S, spacing=1, method="cg", indexing="ij")
    summary = [r for r in caplog.records if r.name == "zelkor" and r.levelno == logging.INFO]
    assert len(summary) == 1 and "cg solve" in summary[0].getMessage() and "converged" in summary[0].getMessage()
    captured = capfd.readouterr()
    assert captured.out == "" and captured.err == ""
    assert "converged" in repr(res) and "pressure: <20x15 float64 array>" in repr(res)


def test_result_prints_and_pickles_under_the_public_names():
    import pickle

    res = zelkor.solve(np.ones((5, 4)), np.zeros((5, 4)), spacing=1, indexing="ij")
    back = pickle.loads(pickle.dumps(res))
    assert type(back) is zelkor.SolveResult and np.array_equal(back.pressure, res.pressure)
    assert f"{zelkor.ConvergenceWarning.__module__}.{zelkor.ConvergenceWarning.__name__}" == "zelkor.ConvergenceWarning"
    assert repr(res).splitlines()[0] == "   converged: True"


def test_solver_still_writes_its_log_to_standard_output(capfd):
    # The log capture of zelkor is per call: solver's lines go where they always went.
    a = np.ones((4, 3))
    zelkor_gpu_bind.solver(a, a, a, np.array([1.0]), {"SolverDevice": "GPU"})
    out = capfd.readouterr().out
    assert "***GPU initialization failed. Defaulting to CPU.***" in out


# --- Ctrl-C ---------------------------------------------------------------

# SIGINT reaches the child once it has called the native solve (see
# native_interrupt); the multigrid solve runs for a second or more, until it
# makes no more progress, and the CG for minutes, so neither ends first.
LONG_SOLVE = """
import signal, sys
import numpy as np
import zelkor
from zelkor import _core
from native_interrupt import signal_inside
signal.signal(signal.SIGINT, signal.default_int_handler)
n = 2000
x, y = np.meshgrid(np.linspace(0, 1, n), np.linspace(0, 1, n), indexing="ij")
S = [np.cos(7 * x) * np.sin(3 * y), np.sin(5 * y) * x]
came_from_native = signal_inside(_core.cg_solve if sys.argv[1] == "cg" else _core.multigrid_solve)
try:
    if sys.argv[1] == "cg":
        zelkor.solve(*S, spacing=1 / n, method="cg", rtol=1e-14, threads=4, indexing="ij")
    else:
        zelkor.solve(*S, spacing=1 / n, method="multigrid", rtol=0.0, maxiter=10**6, threads=4, indexing="ij")
except KeyboardInterrupt as error:
    print("interrupted in the solve" if came_from_native(error) else "interrupted elsewhere")
else:
    print("finished")
"""


@pytest.mark.parametrize("method", ["multigrid", "cg"])
def test_ctrl_c_stops_a_long_solve(method):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-W", "ignore", "-c", LONG_SOLVE, method], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.stdout == "interrupted in the solve\n", done.stderr


# --- the documentation ----------------------------------------------------


def test_every_argument_is_documented():
    doc = inspect.getdoc(zelkor.solve)
    for name in inspect.signature(zelkor.solve).parameters:
        assert re.search(rf"^{name}(, \w+)* :|^\w+, {name} :", doc, re.M), name
    for section in ("Parameters", "Returns", "Raises", "Warns"):
        assert f"\n{section}\n" in doc
    assert "indexing" in doc and "NaN" in doc and "gradient times" in doc
