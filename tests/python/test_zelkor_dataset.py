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
    assert p.attrs["units"] == "Pa" and p.attrs["method"] == "auto"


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


# ----------------------------------------------------------------------------
# What users hold: partly named dimensions, printed coordinates, regions in the
# dataset's own order, units to convert, one-layer grids, negative spacings

def _rename(ds, expected, names):
    """`field(("y", "x"[, "t"]))` with its dimensions renamed to `names`, in that order."""
    return ds.rename(dict(zip(ds.dpdx.dims, names))), expected


@pytest.mark.parametrize("stored, names, dims", [
    (("y", "x"), ("row", "x"), ("x", "row")),
    (("y", "x"), ("y", "col"), ("col", "y")),
    (("t", "y", "x"), ("time", "y", "j"), ("j", "y")),
])
def test_partly_named_dimensions_refused_and_dims_solves_them(stored, names, dims):
    """A named x beside an unnamed dimension used to take that dimension as x: swapped silently."""
    ds, expected = _rename(*field(stored), names)
    unnamed = next(n for n in names if n not in ("x", "y", "time"))
    with pytest.raises(ValueError, match=rf"dimension '{unnamed}' .* not named x, y or z.*rename.*dims="):
        zelkor.solve_dataset(ds, rtol=1e-10)
    p = zelkor.solve_dataset(ds, dims=dims, rtol=1e-10)
    assert p.dims == names
    assert np.abs(p.values - expected).max() < TOL


def test_named_plane_takes_axes_in_order_whatever_the_stored_order():
    """An x-z plane stored (x, z) or (z, x): x first, z second, never the stored order reversed."""
    ds, expected = field(("y", "x"))
    xz = ds.rename(y="z")
    a = zelkor.solve_dataset(xz, rtol=1e-10)
    b = zelkor.solve_dataset(xz.transpose("x", "z"), rtol=1e-10)
    assert np.abs(a.values - expected).max() < TOL
    np.testing.assert_array_equal(b.transpose("z", "x").values, a.values)


def test_one_axis_named_twice_refused():
    ds, _ = field(("y", "x"))
    twice = ds.rename(y="col")
    twice["col"].attrs["axis"] = "X"
    with pytest.raises(ValueError, match=r"name one axis twice \('col' as x, 'x' as x\)"):
        zelkor.solve_dataset(twice)


def _pivpy_file(name):
    pivpy = pytest.importorskip("pivpy")
    from pathlib import Path

    path = Path(pivpy.__file__).parent / "data" / name
    if not path.exists():
        pytest.skip(f"pivpy ships no {name}")
    return path


@pytest.mark.parametrize("name", [
    "openpiv_txt/Gamma1_Gamma2_tutorial_notebook/OpenPIVtxtFilePair0.txt",  # steps 0.941-0.942
    "openpiv_txt/interTest.txt",
])
def test_openpiv_text_file_with_five_digit_coordinates_is_solved(name):
    from zelkor.piv import read_piv

    ds = read_piv(_pivpy_file(name))
    out = zelkor.pressure_from_velocity(ds, rho=1.0)
    assert out.p.attrs["converged"] and np.isfinite(out.p.values).any()
    np.testing.assert_array_equal(out.x.values, ds.x.values)


def _printed(values, fmt):
    return np.array([float(format(v, fmt)) for v in values])


@pytest.mark.parametrize("fmt", [".4e", ".3f", ".6g"])
def test_printed_coordinates_give_the_true_step(fmt):
    """A grid from 0.94 to 113 printed to its format's digits: the steps differ by its round-off."""
    h = 16 / 17
    printed = _printed(h * np.arange(1, 121), fmt)
    assert coordinate_step(printed, "x") == pytest.approx(h, rel=1e-4)
    assert coordinate_step(printed[::-1].astype(np.float32), "y") == pytest.approx(-h, rel=1e-4)


@pytest.mark.parametrize("grid", [
    _printed(np.cumsum(0.94 * 1.01 ** np.arange(60)), ".4e"),  # stretched by 1 % a cell
    _printed(16 / 17 * np.arange(1, 80) + 0.004 * (np.arange(1, 80) > 40), ".4e"),  # bent by 0.4 % of a cell
    np.array([0.0, 1, 2, 3, 5, 6, 7, 8]),  # a column missing, printed as integers
    np.array([10.0, 20, 30, 50, 60]),
], ids=["stretched", "bent", "missing-column", "missing-column-coarse"])
def test_printed_but_non_uniform_coordinates_refused(grid):
    with pytest.raises(ValueError, match="coordinate 'x' is not uniform"):
        coordinate_step(grid, "x")


def _velocity_field(bend):
    """A uniform flow (p constant) on x, y in m whose x coordinate is bent by `bend` of a cell."""
    x, y = np.linspace(0.0, 1.0, 21), np.linspace(0.0, 0.5, 11)
    x = x + bend * (x[1] - x[0]) * (np.arange(x.size) >= 10)
    shape = (y.size, x.size)
    return xr.Dataset(
        {"u": (("y", "x"), np.ones(shape), {"units": "m/s"}), "v": (("y", "x"), np.zeros(shape), {"units": "m/s"})},
        coords={"x": ("x", x, {"units": "m"}), "y": ("y", y, {"units": "m"})},
    )


@pytest.mark.parametrize("entry", ["solve_dataset", "pressure_from_velocity"])
def test_coord_rtol_reaches_the_check_from_every_entry_point(entry):
    ds = _velocity_field(bend=3e-3)
    if entry == "solve_dataset":
        ds = ds.rename(u="dpdx", v="dpdy")
        for name in ("dpdx", "dpdy"):
            ds[name].attrs["units"] = "Pa/m"
        run = lambda **kw: zelkor.solve_dataset(ds, **kw)  # noqa: E731
    else:
        run = lambda **kw: zelkor.pressure_from_velocity(ds, rho=1.0, **kw)  # noqa: E731
    with pytest.raises(ValueError, match="coordinate 'x' is not uniform.*coord_rtol=0.0001"):
        run()
    run(coord_rtol=1e-2)
    with pytest.raises(ValueError, match="coord_rtol=0.001"):
        run(coord_rtol=1e-3)


def test_reference_region_and_cell_in_the_datasets_order():
    """On a 31 x 41 grid stored (y, x), a region and a cell index are given as the data is."""
    ds, expected = field(("y", "x"))
    region = np.zeros(ds.dpdx.shape, dtype=bool)
    region[2:6, 30:38] = True
    want = expected - expected[region].mean() + 2.0
    for given in (region, xr.DataArray(region, dims=("y", "x")).transpose("x", "y")):
        p = zelkor.solve_dataset(ds, reference=(given, 2.0), rtol=1e-10)
        assert np.abs(p.values - want).max() < TOL
        assert p.values[region].mean() == pytest.approx(2.0, abs=1e-9)
    p = zelkor.solve_dataset(ds, reference=((3, 35), -1.0), rtol=1e-10)
    assert p.values[3, 35] == pytest.approx(-1.0, abs=1e-9)
    assert np.abs(p.values - (expected - expected[3, 35] - 1.0)).max() < 2 * TOL
    with pytest.raises(ValueError, match=r"reference region has shape \(41, 31\); expected \(31, 41\)"):
        zelkor.solve_dataset(ds, reference=region.T)


@pytest.mark.parametrize("dims, full", [(("y", "x"), False), (("y", "x", "t"), False), (("y", "x", "t"), True)])
def test_mask_as_a_numpy_array_in_the_datasets_order(dims, full):
    ds, _ = field(dims)
    valid = np.ones((ds.sizes["y"], ds.sizes["x"]), dtype=bool)
    valid[3:7, 25:33] = False  # a hole off the diagonal of a non-square grid
    ds["valid"] = (("y", "x"), valid)
    given = np.broadcast_to(valid[..., None], ds.dpdx.shape) if full else valid
    p = zelkor.solve_dataset(ds, mask=given, rtol=1e-10)
    q = zelkor.solve_dataset(ds, mask="valid", rtol=1e-10)
    np.testing.assert_array_equal(p.values, q.values)
    hole = np.broadcast_to((~valid)[..., None] if len(dims) == 3 else ~valid, p.shape)
    assert np.isnan(p.values[hole]).all() and np.isfinite(p.values[~hole]).all()
    with pytest.raises(ValueError, match="mask has shape"):
        zelkor.solve_dataset(ds, mask=valid.T)


@pytest.mark.parametrize("gradient, g_per_pa_m, length, x_per_m, units, p_per_pa", [
    ("Pa/m", 1.0, "mm", 1e3, "Pa", 1.0),
    ("Pa m-1", 1.0, "cm", 1e2, "Pa", 1.0),
    ("kPa/mm", 1e-6, "m", 1.0, "kPa", 1e-3),
    ("Pa/mm", 1e-3, "mm", 1e3, "Pa", 1.0),
])
def test_units_converted_as_they_say(gradient, g_per_pa_m, length, x_per_m, units, p_per_pa):
    """The same field in other units gives the same pressure in the units the attribute names."""
    ds, expected = field(("y", "x", "t"))
    si = zelkor.solve_dataset(ds, rtol=1e-12)
    other = ds.assign_coords(x=ds.x * x_per_m, y=ds.y * x_per_m)
    for c in ("x", "y"):
        other[c].attrs["units"] = length
    for name in ("dpdx", "dpdy"):
        other[name] = other[name] * g_per_pa_m
        other[name].attrs["units"] = gradient
    p = zelkor.solve_dataset(other, rtol=1e-12)
    assert p.attrs["units"] == units and "note" not in p.attrs
    np.testing.assert_allclose(p.values / p_per_pa, si.values, rtol=1e-6, atol=1e-9)
    np.testing.assert_array_equal(p.x.values, other.x.values)


def test_units_that_do_not_meet_are_kept_with_a_note_and_a_warning():
    ds, _ = field(("y", "x"))
    px = ds.assign_coords(x=ds.x * 100, y=ds.y * 100)
    for c in ("x", "y"):
        px[c].attrs["units"] = "px"
    plain = zelkor.solve_dataset(px.drop_vars(["x", "y"]), spacing=(5.0, -5.0), rtol=1e-10)
    with pytest.warns(zelkor.ZelkorWarning, match="not converted"):
        p = zelkor.solve_dataset(px, rtol=1e-10)
    assert p.attrs["units"] == "(Pa/m) px" and "'px'" in p.attrs["note"]
    np.testing.assert_allclose(p.values, plain.values, rtol=1e-12, atol=1e-12)


def test_3d_grid_of_one_layer():
    """dims (z, y, x) with nz = 1: the plane's pressure, the layer's coordinate kept."""
    x, y = np.linspace(0.0, 2.0, 41), np.linspace(1.5, 0.0, 31)
    Y, X = np.meshgrid(y, x, indexing="ij")
    gx, gy = gradient(X, Y)
    p = pressure(X, Y)
    dims = ("z", "y", "x")
    ds = xr.Dataset(
        {"dpdx": (dims, gx[None]), "dpdy": (dims, gy[None]), "dpdz": (dims, np.zeros((1,) + gx.shape))},
        coords={"x": x, "y": y, "z": [0.25]},
    )
    out = zelkor.solve_dataset(ds, ("dpdx", "dpdy", "dpdz"), rtol=1e-10)
    assert out.dims == ("z", "y", "x") and out.z.values.tolist() == [0.25]
    assert np.abs(out.values[0] - (p - p.mean())).max() < TOL


def test_negative_spacing_means_the_axis_runs_towards_minus():
    """spacing=(dx, -dy) on bare arrays is what a descending y coordinate says."""
    ds, expected = field(("y", "x"), descending_y=True)
    bare = ds.drop_vars(["x", "y"])
    p = zelkor.solve_dataset(bare, spacing=(0.05, -0.05), rtol=1e-10)
    assert np.abs(p.values - expected).max() < TOL
    np.testing.assert_array_equal(zelkor.solve_dataset(ds, spacing=(0.05, -0.05), rtol=1e-10).values, p.values)
    ascending, _ = field(("y", "x"), descending_y=False)
    with pytest.raises(ValueError, match="spacing -0.05 along 'y'.*coordinate ascends"):
        zelkor.solve_dataset(ascending, spacing=(0.05, -0.05))
