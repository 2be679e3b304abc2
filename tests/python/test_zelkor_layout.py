"""The user's arrays in every layout give one pressure: indexing, memory order, signs, one-cell axes, masks."""

import numpy as np
import pytest

import zelkor
from zelkor.series import solve_series
from zelkor.velocity import pressure_gradient

# A grid with unequal spacings and unequal sizes, so that swapping two axes,
# two components or two spacings changes the answer.
NX, NY, DX, DY = 23, 14, 0.05, 0.08
# The restarted CG stops at "no progress" on some of these grids below about
# 1e-9; the multigrid goes on to 1e-12.
RTOL = {"multigrid": 1e-10, "cg": 1e-8}


def quadratic(x, y):
    """p and its gradient: asymmetric, with a cross term that an axis swap or a sign slip changes.

    Each stencil integrates the gradient along a segment by the trapezoidal
    rule, exact for a gradient linear along the segment: the solve recovers
    this p to rounding, with holes and on every neighbourhood.
    """
    p = 0.7 * x**2 - 1.3 * x * y + 0.4 * y**2 + 2 * x - y
    return p, 1.4 * x - 1.3 * y + 2, -1.3 * x + 0.8 * y - 1


def field(holes=True):
    """Truth p and gradient, [x, y] arrays on the grid, with NaN at scattered cells of both components."""
    x, y = np.meshgrid(DX * np.arange(NX), DY * np.arange(NY), indexing="ij")
    p, sx, sy = quadratic(x, y)
    if holes:
        out = np.random.default_rng(3).random((NX, NY)) < 0.08
        sx[out] = sy[out] = p[out] = np.nan
    return p, sx, sy


def zero_mean(p):
    return p - np.nanmean(p)


def close_to_truth(pressure, truth, rtol):
    # The system is exact for `quadratic`: only the solve's tolerance and
    # rounding remain, at most cond(A) * rtol of the range, cond(A) below
    # about 10^3 on these grids.
    np.testing.assert_array_equal(np.isnan(pressure), np.isnan(truth))
    assert np.nanmax(np.abs(pressure - zero_mean(truth))) < 1e3 * rtol * np.nanmax(np.abs(truth))


def layouts():
    """(name, Sx, Sy, Sz or None, spacing, indexing, back): one physical field as a user may hold it.

    `back` takes the user-shaped pressure to the [x, y] array of the truth.
    """
    p, sx, sy = field()
    f = np.asfortranarray
    c = np.ascontiguousarray
    masked = np.isnan(sx)
    fill = [np.ma.masked_array(np.where(masked, -9999.0, a), mask=masked) for a in (sx, sy)]
    return p, [
        ("ij F", f(sx), f(sy), None, (DX, DY), "ij", lambda q: q),
        ("ij C", c(sx), c(sy), None, (DX, DY), "ij", lambda q: q),
        ("xy C", c(sx.T), c(sy.T), None, (DX, DY), "xy", lambda q: q.T),
        ("xy F", f(sx.T), f(sy.T), None, (DX, DY), "xy", lambda q: q.T),
        ("strided", np.repeat(sx, 2, axis=0)[::2], np.repeat(sy, 2, axis=0)[::2], None, (DX, DY), "ij",
         lambda q: q),
        # The array's y axis runs towards -y: its cells hold the field at
        # descending y, and the step from one to the next is -DY.
        ("xy, y descending", c(sx.T[::-1]), c(sy.T[::-1]), None, (DX, -DY), "xy", lambda q: q[::-1].T),
        ("ij, x descending", f(sx[::-1]), f(sy[::-1]), None, (-DX, DY), "ij", lambda q: q[::-1]),
        ("ij, both descending", c(sx[::-1, ::-1]), c(sy[::-1, ::-1]), None, (-DX, -DY), "ij",
         lambda q: q[::-1, ::-1]),
        # A 3D grid of one layer is the 2D problem; Sz is not read.
        ("3D nz=1 F", f(sx[..., None]), f(sy[..., None]), np.full((NX, NY, 1), np.nan, order="F"),
         (DX, DY, 0.3), "ij", lambda q: q[..., 0]),
        ("3D nz=1 C", c(sx[..., None]), c(sy[..., None]), np.full((NX, NY, 1), 7.0), (DX, DY, 0.3), "ij",
         lambda q: q[..., 0]),
        ("3D zyx nz=1", c(sx.T[None]), c(sy.T[None]), np.zeros((1, NY, NX)), (DX, DY, 0.3), "xy",
         lambda q: q[0].T),
        ("3D ny=1", f(sx[:, None, :]), np.zeros((NX, 1, NY), order="F"), f(sy[:, None, :]), (DX, 9.0, DY), "ij",
         lambda q: q[:, 0, :]),
        # A netCDF-like masked array: fill values under the mask.
        ("masked, -9999", fill[0], fill[1], None, (DX, DY), "ij", lambda q: q),
    ]


CASES = [case[0] for case in layouts()[1]]


def solve_case(name, method="multigrid", **kwargs):
    _, cases = layouts()
    (_, sx, sy, sz, spacing, indexing, back), = [c for c in cases if c[0] == name]
    res = zelkor.solve(sx, sy, sz, spacing=spacing, indexing=indexing, method=method, rtol=RTOL[method], **kwargs)
    assert res.converged and res.pressure.shape == sx.shape
    return back(res.pressure), res


@pytest.mark.parametrize("stencil", ["face-crossing", "cell-centered"])
@pytest.mark.parametrize("method", ["multigrid", "cg"])
@pytest.mark.parametrize("name", CASES)
def test_every_layout_gives_the_analytic_pressure(name, method, stencil):
    truth, _ = layouts()
    pressure, res = solve_case(name, method=method, stencil=stencil)
    close_to_truth(pressure, truth, RTOL[method])
    assert res.pieces == 1


# Bit for bit where the native solve gets the same fields in the same memory:
# an "xy" array is the transposed "ij" one (a view, the same memory); a grid
# of one layer is the 2D grid's memory with an axis of one cell; a masked
# array's mask gives the first component the same NaN that holes give, and the
# other component is never read at a cell outside the domain. Flipped grids
# and the other memory order visit the neighbours in another order: equal to
# the tolerance only.
@pytest.mark.parametrize("stencil", ["face-crossing", "cell-centered"])
@pytest.mark.parametrize("name, same_as", [
    ("xy C", "ij F"), ("xy F", "ij C"), ("3D nz=1 F", "ij F"), ("3D nz=1 C", "ij C"),
    ("3D zyx nz=1", "ij F"), ("masked, -9999", "ij C"),
])
def test_one_memory_gives_one_set_of_bits(name, same_as, stencil):
    a, _ = solve_case(name, stencil=stencil)
    b, _ = solve_case(same_as, stencil=stencil)
    assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("indexing, shape, back", [
    ("ij", (NX, 1), lambda q: q[:, 0]),
    ("xy", (1, NX), lambda q: q[0]),
    ("ij", (NX, 1, 1), lambda q: q[:, 0, 0]),
    ("xy", (NX, 1, 1), lambda q: q[:, 0, 0]),  # [z, y, x]: a chain along z
])
@pytest.mark.parametrize("method", ["multigrid", "dct"])
def test_a_chain_of_cells_is_integrated_along_its_axis(indexing, shape, back, method):
    # p = t^2 - t along the chain's axis; the other components are not read.
    t = 0.1 * np.arange(NX)
    p = t**2 - t
    grad = (2 * t - 1).reshape(shape)
    ndim = len(shape)
    comps = [np.full(shape, np.nan) for _ in range(ndim)]
    along = [k for k in range(ndim) if shape[k] > 1][0]
    # The physical axis of the chain: array axis `along`, read through the indexing.
    physical = along if indexing == "ij" else ndim - 1 - along
    comps[physical] = grad
    spacing = [5.0] * ndim
    spacing[physical] = 0.1
    res = zelkor.solve(*comps, spacing=spacing, indexing=indexing, method=method, rtol=1e-12)
    assert res.converged and res.pressure.shape == shape and res.method == method
    np.testing.assert_allclose(back(res.pressure), p - p.mean(), atol=1e-12)


def test_a_single_cell_is_its_reference():
    res = zelkor.solve([[3.0]], [[np.nan]], spacing=1.0, indexing="xy", reference=((0, 0), 2.5))
    assert res.pressure.tolist() == [[2.5]] and res.pieces == 1


def test_a_reference_cell_and_x0_are_read_in_the_users_layout():
    truth, cases = layouts()
    _, sx, sy, sz, spacing, indexing, back = [c for c in cases if c[0] == "3D zyx nz=1"][0]
    i, j = 5, 9  # [x, y] of the truth; the user's index is (0, j, i)
    assert np.isfinite(truth[i, j])
    res = zelkor.solve(sx, sy, sz, spacing=spacing, indexing=indexing, rtol=1e-10, reference=((0, j, i), 1.0))
    np.testing.assert_allclose(back(res.pressure), truth - truth[i, j] + 1.0, atol=1e-8)
    # The answer as a warm start: nothing left to do.
    again = zelkor.solve(sx, sy, sz, spacing=spacing, indexing=indexing, method="cg", rtol=1e-6, x0=res.pressure)
    assert again.iterations <= 1


def test_infinite_values_are_reported_at_the_users_index():
    _, sx, sy = field(holes=False)
    sy = sy.copy()
    sy[4, 7] = np.inf
    with pytest.raises(ValueError, match=r"at index \(0, 7, 4\)"):
        zelkor.solve(sx.T[None], sy.T[None], np.zeros((1, NY, NX)), spacing=(DX, DY, 1.0), indexing="xy")


def test_negative_spacing_means_the_same_in_the_gradient_and_the_solve():
    # Solid-body rotation, u = -W y, v = W x: grad p = rho W^2 (x, y), so
    # p = rho W^2 (x^2 + y^2) / 2. The velocity is linear, so every difference
    # is exact, and so is the solve of this quadratic p.
    rho, w = 1.2, 3.0
    x = -0.4 + 0.05 * np.arange(NX)
    y = 0.9 - 0.08 * np.arange(NY)  # descending, as image rows give it
    X, Y = np.meshgrid(x, y)  # [y, x]
    u, v = -w * Y, w * X
    u[3, 5] = np.nan
    spacing = (0.05, -0.08)
    gx, gy = pressure_gradient(u, v, spacing=spacing, rho=rho, indexing="xy")
    np.testing.assert_allclose(gy[~np.isnan(gy)], (rho * w**2 * Y)[~np.isnan(gy)], rtol=1e-12)
    res = zelkor.solve(gx, gy, spacing=spacing, indexing="xy", rtol=1e-10)
    truth = np.where(np.isnan(gx), np.nan, rho * w**2 * (X**2 + Y**2) / 2)
    close_to_truth(res.pressure, truth, 1e-10)


@pytest.mark.parametrize("spacing, in_float64", [
    (1e-46, False),  # 0 in float32
    (1e39, False),  # inf in float32
    (1e-20, True),  # its square is subnormal in float32: the weights would lose their digits
    ((1.0, 1e-19), False),  # the weights of x underflow against those of y
    ((1e-18, 1e18), False),  # each representable, their squares not
])
def test_a_spacing_float32_cannot_form_its_weights_from_is_refused(spacing, in_float64):
    x, y = np.meshgrid(np.arange(6.0), np.arange(5.0))
    sx, sy = (x + y).astype(np.float32), (x - y).astype(np.float32)
    for method in ("multigrid", "cg"):
        with pytest.raises(ValueError, match="cannot be solved in float32"):
            zelkor.solve(sx, sy, spacing=spacing, indexing="xy", method=method)
    # The multigrid's coarse levels are float32 in a float64 solve too.
    sx, sy = sx.astype(np.float64), sy.astype(np.float64)
    with pytest.raises(ValueError, match="cannot be solved by the multigrid"):
        zelkor.solve(sx, sy, spacing=spacing, indexing="xy", method="multigrid")
    if in_float64:  # within float64's range: solved by the CG (on a grid it solves at h = 1 too)
        x, y = np.meshgrid(np.arange(9.0), np.arange(8.0))
        res = zelkor.solve(x + y, x - y, spacing=spacing, indexing="xy", method="cg")
        assert res.converged and np.all(np.isfinite(res.pressure))


def test_a_masked_array_with_nan_in_the_gradient_step():
    # Masked cells and NaN cells both count as invalid vectors; what lies
    # under the mask is never read.
    x, y = np.meshgrid(0.1 * np.arange(12), 0.1 * np.arange(9))
    u, v = np.sin(x) * np.cos(y), -np.cos(x) * np.sin(y)
    u[2, 3] = np.nan
    hidden = np.zeros(u.shape, bool)
    hidden[5, 6] = hidden[7, 1] = True
    masked = np.ma.masked_array(np.where(hidden, -9999.0, v), mask=hidden)
    mask = np.ones(u.shape, bool)
    mask[0, 8] = False
    got = pressure_gradient(u, masked, spacing=0.1, rho=1.0, indexing="xy", mask=mask)
    want = pressure_gradient(u, np.where(hidden, np.nan, v), spacing=0.1, rho=1.0, indexing="xy", mask=mask)
    for a, b in zip(got, want):
        assert type(a) is np.ndarray and a.tobytes() == b.tobytes()
        assert np.isnan(a[2, 3]) and np.isnan(a[5, 6]) and np.isnan(a[0, 8])


def test_an_axis_of_one_cell_in_the_gradient_step_is_refused():
    u = np.ones((1, 8))
    with pytest.raises(ValueError, match="the y axis .* has one cell"):
        pressure_gradient(u, u, spacing=0.1, rho=1.0, indexing="xy")


def test_a_series_of_masked_arrays_keeps_its_mask():
    _, sx, sy = field()
    hidden = np.isnan(sx)
    series = [np.ma.masked_array(np.stack([np.where(hidden, -9999.0, a)] * 3), mask=np.stack([hidden] * 3))
              for a in (sx, sy)]
    res = solve_series(*series, spacing=(DX, DY), indexing="ij", rtol=1e-10, workers=1)
    one, _ = solve_case("ij C")
    for k in range(3):
        np.testing.assert_allclose(res.pressure[k], one, atol=1e-9)
