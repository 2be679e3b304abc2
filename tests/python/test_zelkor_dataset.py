"""solve_dataset: grids read from xarray coordinates, against a closed-form pressure.

The field p = sin(2x) cos(y) + x y has the gradient (2 cos 2x cos y + y,
-sin 2x sin y + x); the discrete solve recovers it to O(h^2) (about 1e-3 on
these grids), while a sign slip along one axis, a swapped x and y or a wrong
spacing is off by O(1).
"""

import numpy as np
import pytest

import zelkor
from zelkor.dataset import coordinate_step, pressure_units

xr = pytest.importorskip("xarray")

TOL = 3e-3  # O(h^2) discretisation error of the grids below


def pressure(X, Y, T=0.0):
    return (np.sin(2 * X) * np.cos(Y) + X * Y) * (1 + T)


def gradient(X, Y, T=0.0):
    return (2 * np.cos(2 * X) * np.cos(Y) + Y) * (1 + T), (-np.sin(2 * X) * np.sin(Y) + X) * (1 + T)


def field(dims=("y", "x"), descending_y=True, nt=3, units=True, dtype=np.float64):
    """A Dataset of the analytic gradient on `dims` (a subset of x, y, t in any order)."""
    x = np.linspace(0.0, 2.0, 41)
    y = np.linspace(1.5, 0.0, 31) if descending_y else np.linspace(0.0, 1.5, 31)
    t = 0.1 * np.arange(nt)
    axes = {"x": x, "y": y, "t": t}
    grids = np.meshgrid(*(axes[d] for d in dims), indexing="ij")
    by = dict(zip(dims, grids))
    X, Y, T = by["x"], by["y"], by.get("t", 0.0)
    gx, gy = gradient(X, Y, T)
    gu = {"units": "Pa/m"} if units else {}
    ds = xr.Dataset(
        {"dpdx": (dims, gx.astype(dtype), dict(gu, source="PIV run 3")), "dpdy": (dims, gy.astype(dtype), gu)},
        coords={d: (d, axes[d], {"units": "m"} if units and d != "t" else {}) for d in dims},
    )
    p = pressure(X, Y, T)
    mean_axes = tuple(k for k, d in enumerate(dims) if d != "t")
    return ds, p - p.mean(axis=mean_axes, keepdims=True)


@pytest.mark.parametrize(
    "dims, descending",
    [(("y", "x"), True), (("y", "x"), False), (("x", "y"), True), (("y", "x", "t"), True), (("t", "x", "y"), False)],
)
def test_pressure_of_an_analytic_field(dims, descending):
    ds, expected = field(dims, descending)
    p = zelkor.solve_dataset(ds, rtol=1e-10)
    assert p.name == "p" and p.dims == dims
    for d in dims:
        np.testing.assert_array_equal(p[d].values, ds[d].values)
    assert np.abs(p.values - expected).max() < TOL


def test_sign_of_a_descending_axis_matters():
    """The same data with y relabelled ascending is another field: the answer must change."""
    ds, expected = field(("y", "x"), descending_y=True)
    flipped = ds.assign_coords(y=ds.y.values[::-1])
    p = zelkor.solve_dataset(flipped, rtol=1e-10)
    assert np.abs(p.values - expected).max() > 0.1


def test_3d_field_on_z_y_x():
    n = 14
    x, y, z = np.linspace(0, 1, n), np.linspace(1, 0, n + 1), np.linspace(0, 0.8, n - 2)
    Z, Y, X = np.meshgrid(z, y, x, indexing="ij")
    p = X * Y + np.sin(Z) * X + Y**2
    ds = xr.Dataset(
        {"dpdx": (("z", "y", "x"), Y + np.sin(Z)), "dpdy": (("z", "y", "x"), X + 2 * Y),
         "dpdz": (("z", "y", "x"), np.cos(Z) * X)},
        coords={"x": x, "y": y, "z": z},
    )
    out = zelkor.solve_dataset(ds, ("dpdx", "dpdy", "dpdz"), rtol=1e-10)
    assert out.dims == ("z", "y", "x")
    assert np.abs(out.values - (p - p.mean())).max() < TOL


def test_unnamed_dimensions_follow_the_documented_rule():
    """Without x/y names the last dim is x; dims= and the CF axis attribute say otherwise."""
    ds, expected = field(("y", "x"))
    plain = ds.rename(y="row", x="col")
    np.testing.assert_allclose(zelkor.solve_dataset(plain, rtol=1e-10).values, expected, atol=TOL)
    swapped = ds.rename(y="a", x="b").transpose("b", "a")
    np.testing.assert_allclose(zelkor.solve_dataset(swapped, dims=("b", "a"), rtol=1e-10).values,
                               expected.T, atol=TOL)
    swapped["a"].attrs["axis"] = "Y"
    swapped["b"].attrs["axis"] = "X"
    np.testing.assert_allclose(zelkor.solve_dataset(swapped, rtol=1e-10).values, expected.T, atol=TOL)


def test_attributes_units_and_figures_carried():
    ds, _ = field(("y", "x"))
    p = zelkor.solve_dataset(ds, method="cg", stencil="cell-centered")
    assert p.attrs["units"] == "Pa" and p.attrs["source"] == "PIV run 3" and p.attrs["long_name"] == "pressure"
    assert p.attrs["method"] == "cg" and p.attrs["stencil"] == "cell-centered"
    assert p.attrs["converged"] and p.attrs["iterations"] > 0 and p.attrs["residual"] <= 1e-6
    assert p.x.attrs["units"] == "m"
    bare, _ = field(("y", "x"), units=False)
    assert "units" not in zelkor.solve_dataset(bare).attrs


def test_series_figures_are_per_snapshot_coordinates():
    ds, expected = field(("y", "x", "t"), nt=4)
    p = zelkor.solve_dataset(ds, rtol=1e-10, workers=2)
    assert p.iterations.dims == ("t",) and p.converged.values.all()
    assert list(p.reason.values) == ["converged"] * 4
    assert p.attrs["units"] == "Pa" and p.attrs["method"] == "multigrid"


@pytest.mark.parametrize("gradient, length, expected", [
    ("Pa/m", "m", "Pa"), ("kPa/mm", "mm", "kPa"), ("Pa m-1", "m", "Pa"), ("Pa/m", "mm", "(Pa/m) mm"),
    ("bar", "m", "bar m"), (None, "m", None), ("Pa/m", None, None),
])
def test_pressure_units(gradient, length, expected):
    assert pressure_units(gradient, length) == expected


def test_coordinates_of_different_units_refused():
    ds, _ = field(("y", "x"))
    ds.y.attrs["units"] = "mm"
    with pytest.raises(ValueError, match="different units"):
        zelkor.solve_dataset(ds)


def test_jitter_accepted_non_uniform_refused():
    ds, expected = field(("y", "x"))
    rng = np.random.default_rng(1)
    h = ds.x.values[1] - ds.x.values[0]
    jittered = ds.assign_coords(x=ds.x.values + 1e-6 * h * rng.standard_normal(ds.sizes["x"]))
    a = zelkor.solve_dataset(ds, rtol=1e-10).values
    b = zelkor.solve_dataset(jittered, rtol=1e-10).values
    np.testing.assert_allclose(b, a, atol=1e-5)
    bent = ds.x.values.copy()
    bent[20:] += 0.01 * h
    with pytest.raises(ValueError, match="coordinate 'x' is not uniform"):
        zelkor.solve_dataset(ds.assign_coords(x=bent))


def test_coordinate_step():
    assert coordinate_step(np.array([3.0, 2.0, 1.0]), "y") == -1.0
    assert coordinate_step(np.array([5.0]), "y") is None
    with pytest.raises(ValueError, match="'y' does not advance"):
        coordinate_step(np.zeros(4), "y")
    # float32 coordinates far from zero round by more than 1e-4 of a cell
    far = (1000.0 + 0.01 * np.arange(50)).astype(np.float32)
    assert coordinate_step(far, "x") == pytest.approx(0.01, rel=1e-3)


def test_missing_coordinates_need_a_spacing():
    ds, expected = field(("y", "x"), descending_y=False)
    bare = ds.drop_vars(["x", "y"])
    with pytest.raises(ValueError, match="dimension 'x' has no coordinate"):
        zelkor.solve_dataset(bare)
    h = (2.0 / 40, 1.5 / 30)
    np.testing.assert_allclose(zelkor.solve_dataset(bare, spacing=h, rtol=1e-10).values, expected, atol=TOL)


@pytest.mark.parametrize("call, error, match", [
    (dict(grad=("dpdx", "dpdz")), KeyError, "'dpdz' is not in the dataset"),
    (dict(time_dim="s"), ValueError, "time dimension 's'"),
    (dict(indexing="xy"), TypeError, "takes indexing from the dataset"),
    (dict(dims=("x", "x")), ValueError, "distinct"),
    (dict(grad=("dpdx",)), ValueError, "2 or 3"),
])
def test_bad_calls(call, error, match):
    ds, _ = field(("y", "x"))
    with pytest.raises(error, match=match):
        zelkor.solve_dataset(ds, **call)


def test_time_dimension_must_be_told_when_it_cannot_be_guessed():
    ds, _ = field(("y", "x", "t"))
    odd = ds.rename(t="run", x="col", y="row")
    with pytest.raises(ValueError, match="pass time_dim="):
        zelkor.solve_dataset(odd)
    assert zelkor.solve_dataset(odd, time_dim="run", rtol=1e-8).dims == ("row", "col", "run")


def test_mask_variable_and_float32():
    ds, expected = field(("y", "x"), dtype=np.float32)
    ds["valid"] = ds.dpdx > -10
    ds["valid"][5:9, 10:14] = False
    p = zelkor.solve_dataset(ds, mask="valid", rtol=1e-5)
    assert p.dtype == np.float32
    assert np.isnan(p.values[5:9, 10:14]).all() and np.isfinite(p.values[:5]).all()
