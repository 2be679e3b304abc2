"""The pressure gradient from velocity, against flows with known pressure.

Truth no one here wrote: a decaying Taylor-Green vortex and a decaying
Lamb-Oseen vortex (exact unsteady Navier-Stokes solutions, whose unsteady and
viscous terms balance so that grad p = -rho (u . grad) u), and the steady ABC
flow in 3D (a Beltrami field: p = -rho |u|^2 / 2).
"""

import warnings
from itertools import product

import numpy as np
import pytest
from scipy.special import exp1

import zelkor
from zelkor.velocity import pressure_gradient

RHO, NU = 1.2, 0.05
MU = RHO * NU


def taylor_green(n, nt=5, t0=0.4, dt=None):
    """u = -cos x sin y e^{-2 nu t}, v = sin x cos y e^{-2 nu t} on [x, y, t] arrays.

    dt is half a cell over the time unless given; the grid Reynolds number
    h / nu is 1 at n = 126.
    """
    h = 2 * np.pi / n
    x = 0.1 + h * np.arange(n)
    y = 0.3 + 1.1 * h * np.arange(3 * n // 4)
    dt = 0.5 * h if dt is None else dt
    t = t0 + dt * np.arange(nt)
    X, Y, T = np.meshgrid(x, y, t, indexing="ij")
    e = np.exp(-2 * NU * T)
    u, v = -np.cos(X) * np.sin(Y) * e, np.sin(X) * np.cos(Y) * e
    p = -RHO / 4 * (np.cos(2 * X) + np.cos(2 * Y)) * e**2
    grad = (RHO / 2 * np.sin(2 * X) * e**2, RHO / 2 * np.sin(2 * Y) * e**2)
    return dict(u=u, v=v, p=p, grad=grad, spacing=(h, 1.1 * h), dt=dt, coords=(x, y, t))


def lamb_oseen(n, nt=4, t0=2.0, gamma=2 * np.pi, stream=0.0, dt=None):
    """Decaying vortex, u_theta = K/r (1 - exp(-r^2 / 4 nu t)), centre between cells.

    With `stream`, the vortex is carried along x at that speed, its centre at
    the origin at the middle snapshot; dt is half a cell over the time unless given.
    """
    h = 3.0 / n
    x = -1.5 + h * np.arange(n) + 0.013
    y = -1.2 + 0.9 * h * np.arange(n) + 0.021
    dt = 0.5 * h if dt is None else dt
    t = t0 + dt * np.arange(nt)
    X, Y, T = np.meshgrid(x, y, t, indexing="ij")
    K = gamma / (2 * np.pi)
    a2 = 4 * NU * T
    X = X - stream * (T - t[(nt - 1) // 2])
    eta = (X**2 + Y**2) / a2
    omega = K * -np.expm1(-eta) / (eta * a2)           # u_theta / r
    u, v = stream - omega * Y, omega * X
    # dp/dr = rho u_theta^2 / r; p = -rho int_r^inf u_theta^2 / r' dr'
    grad = (RHO * omega**2 * X, RHO * omega**2 * Y)
    p = -0.5 * RHO * K**2 / a2 * (np.expm1(-eta) ** 2 / eta + 2 * (exp1(eta) - exp1(2 * eta)))
    return dict(u=u, v=v, p=p, grad=grad, spacing=(h, 0.9 * h), dt=dt, coords=(x, y, t))


def abc_flow(n):
    """Steady ABC flow on [x, y, z]: grad p = -rho grad |u|^2 / 2."""
    A, B, C = 1.0, 0.8, 0.6
    h = 2 * np.pi / n
    ax = [0.1 + h * np.arange(n), 0.2 + 0.9 * h * np.arange(n), 0.3 + 1.2 * h * np.arange(n)]
    X, Y, Z = np.meshgrid(*ax, indexing="ij")
    u = A * np.sin(Z) + C * np.cos(Y)
    v = B * np.sin(X) + A * np.cos(Z)
    w = C * np.sin(Y) + B * np.cos(X)
    # d/dx_k of -rho (u^2 + v^2 + w^2) / 2
    gx = -RHO * (v * B * np.cos(X) - w * B * np.sin(X))
    gy = -RHO * (-u * C * np.sin(Y) + w * C * np.cos(Y))
    gz = -RHO * (u * A * np.cos(Z) - v * A * np.sin(Z))
    return dict(u=u, v=v, w=w, grad=(gx, gy, gz), spacing=(h, 0.9 * h, 1.2 * h))


def rms_error(got, want):
    return np.sqrt(sum(np.mean((g - w) ** 2) for g, w in zip(got, want)))


FORMS = {
    # The full time-resolved balance: unsteady + convective + viscous.
    "taylor-green, time-resolved": (taylor_green, dict(time_axis=2, mu=MU, use_dt=True)),
    "lamb-oseen, time-resolved": (lamb_oseen, dict(time_axis=2, mu=MU, use_dt=True)),
    # Unsteady and viscous terms cancel in both: the steady inviscid form is exact too.
    "taylor-green, steady": (taylor_green, dict(time_axis=2, mu=0.0, use_dt=False)),
}


@pytest.mark.parametrize("name", FORMS)
def test_second_order_convergence(name):
    flow, opts = FORMS[name]
    errors = []
    for n in (32, 64, 128):
        f = flow(n)
        g = pressure_gradient(f["u"], f["v"], spacing=f["spacing"], rho=RHO, mu=opts["mu"],
                              dt=f["dt"] if opts["use_dt"] else None,
                              time_axis=opts["time_axis"], indexing="ij")
        assert all(np.isfinite(c).all() for c in g)
        errors.append(rms_error(g, f["grad"]))
    ratios = np.array(errors[:-1]) / np.array(errors[1:])
    assert np.all((ratios > 3.5) & (ratios < 4.6)), (errors, ratios)


def test_viscous_and_unsteady_terms_matter():
    """Dropping either term of the time-resolved balance leaves an O(1) error."""
    f = lamb_oseen(64)
    args = dict(spacing=f["spacing"], rho=RHO, time_axis=2, indexing="ij")
    full = rms_error(pressure_gradient(f["u"], f["v"], dt=f["dt"], mu=MU, **args), f["grad"])
    inviscid = rms_error(pressure_gradient(f["u"], f["v"], dt=f["dt"], **args), f["grad"])
    assert inviscid > 20 * full


def test_3d_abc_flow_converges():
    errors = []
    for n in (16, 32):
        f = abc_flow(n)
        g = pressure_gradient(f["u"], f["v"], f["w"], spacing=f["spacing"], rho=RHO, indexing="ij")
        errors.append(rms_error(g, f["grad"]))
    assert 3.5 < errors[0] / errors[1] < 4.6


def test_invalid_vector_masks_only_itself():
    f = taylor_green(48, nt=1)
    u, v = f["u"][..., 0].copy(), f["v"][..., 0].copy()
    exact = [g[..., 0] for g in f["grad"]]
    args = dict(spacing=f["spacing"], rho=RHO, indexing="ij")
    clean = pressure_gradient(u, v, **args)
    i, j = 20, 17
    u[i, j] = np.nan
    holed = pressure_gradient(u, v, **args)
    for c, e, g in zip(clean, exact, holed):
        assert np.isnan(g[i, j])
        assert np.count_nonzero(np.isnan(g)) == 1
        # Cells two or more cells away along both axes use the same stencils.
        far = np.ones(g.shape, bool)
        far[i - 1:i + 2, j] = far[i, j - 1:j + 2] = False
        np.testing.assert_array_equal(g[far], c[far])
        # Its four neighbours switch to one-sided second-order stencils: the
        # error stays of the size of the edge cells' error.
        near = [(i - 1, j), (i + 1, j), (i, j - 1), (i, j + 1)]
        edge = max(np.abs(c - e)[[0, -1], :].max(), np.abs(c - e)[:, [0, -1]].max())
        for cell in near:
            assert abs(g[cell] - e[cell]) <= 1.5 * edge


def test_cell_without_neighbours_is_outside():
    """A valid cell whose both neighbours along x are invalid has no dp/dx."""
    f = taylor_green(32, nt=1)
    u, v = f["u"][..., 0].copy(), f["v"][..., 0].copy()
    u[9, 5] = u[11, 5] = np.nan
    g = pressure_gradient(u, v, spacing=f["spacing"], rho=RHO, indexing="ij")
    outside = np.isnan(g[0])
    assert outside[9, 5] and outside[11, 5] and outside[10, 5]
    assert np.count_nonzero(outside) == 3
    # A hole two cells wide: the cell beside it has one valid neighbour on the
    # far side only, and a first-order difference there.
    u2 = f["u"][..., 0].copy()
    u2[10:12, 5] = np.nan
    g2 = pressure_gradient(u2, v, spacing=f["spacing"], rho=RHO, indexing="ij")
    assert np.count_nonzero(np.isnan(g2[0])) == 2


def test_mask_equals_nan():
    f = taylor_green(32, nt=3)
    mask = np.ones(f["u"].shape[:2], bool)
    mask[5:8, 10:12] = False
    args = dict(spacing=f["spacing"], rho=RHO, mu=MU, dt=f["dt"], time_axis=2, indexing="ij")
    by_mask = pressure_gradient(f["u"], f["v"], mask=mask, **args)
    u = np.where(mask[..., None], f["u"], np.nan)
    by_nan = pressure_gradient(u, f["v"], **args)
    for a, b in zip(by_mask, by_nan):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("smoothing", ["none", "fit"])
def test_indexing_and_time_axis_agree(smoothing):
    """[x, y, t] with 'ij', [t, y, x] with 'xy' and [y, t, x] give one field."""
    f = lamb_oseen(24, nt=3)
    f["u"][3, 4, 1] = np.nan
    args = dict(spacing=f["spacing"], rho=RHO, mu=MU, dt=f["dt"], smoothing=smoothing)
    ref = pressure_gradient(f["u"], f["v"], time_axis=2, indexing="ij", **args)
    for axes, time_axis in (((2, 1, 0), 0), ((1, 2, 0), 1)):
        got = pressure_gradient(f["u"].transpose(axes), f["v"].transpose(axes), indexing="xy",
                                time_axis=time_axis, **args)
        for a, b in zip(got, ref):
            np.testing.assert_allclose(a, b.transpose(axes), rtol=1e-13, atol=1e-13)


@pytest.mark.parametrize("smoothing", ["none", "fit"])
def test_descending_axis(smoothing):
    """y stored descending (negative spacing) gives the same physical gradient."""
    f = taylor_green(32, nt=1)
    u, v = f["u"][:, ::-1, 0], f["v"][:, ::-1, 0]
    dx, dy = f["spacing"]
    gx, gy = pressure_gradient(u, v, spacing=(dx, -dy), rho=RHO, indexing="ij", smoothing=smoothing)
    ref = pressure_gradient(f["u"][..., 0], f["v"][..., 0], spacing=f["spacing"], rho=RHO, indexing="ij",
                            smoothing=smoothing)
    np.testing.assert_allclose(gx, ref[0][:, ::-1], atol=1e-12)
    np.testing.assert_allclose(gy, ref[1][:, ::-1], atol=1e-12)


def test_float32_stays_float32():
    f = taylor_green(32, nt=1)
    g = pressure_gradient(f["u"][..., 0].astype(np.float32), f["v"][..., 0].astype(np.float32),
                          spacing=f["spacing"], rho=RHO, indexing="ij")
    assert all(c.dtype == np.float32 for c in g)


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(v=np.zeros((4, 5))), ValueError, "differ in shape"),
    (dict(w=np.zeros((4, 4))), ValueError, "w on a 2D grid"),
    (dict(dt=0.1), ValueError, "no time axis"),
    (dict(u=np.zeros((4, 4, 3)), v=np.zeros((4, 4, 3)), dt=-1.0, time_axis=2), ValueError,
     "positive"),
    (dict(spacing=(1.0, 0.0)), ValueError, "nonzero"),
    (dict(spacing=(1.0, 1.0, 1.0)), ValueError, "spacing"),
    (dict(rho=0.0), ValueError, "rho"),
    (dict(indexing="ji"), ValueError, "indexing"),
    (dict(mask=np.ones((4, 4))), TypeError, "boolean"),
    (dict(time_axis=3), ValueError, "out of range"),
    (dict(smoothing="savgol"), ValueError, "smoothing must be one of"),
    (dict(smoothing="fit", window=4), ValueError, "window must be an odd"),
    (dict(window=1), ValueError, "window must be an odd"),
    (dict(frames=6), ValueError, "frames must be an odd"),
    (dict(frames=7.0), ValueError, "frames must be an odd"),
])
def test_bad_arguments(kwargs, error, text):
    args = dict(u=np.zeros((4, 4)), v=np.zeros((4, 4)), spacing=1.0, rho=1.0, indexing="ij")
    args.update(kwargs)
    with pytest.raises(error, match=text):
        pressure_gradient(**args)


def test_noisy_time_derivative_warns():
    """Snapshots too close for their noise: the unsteady term swamps the flow."""
    f = taylor_green(32, nt=4)
    rng = np.random.default_rng(1)
    u = f["u"] + rng.normal(0, 0.05, f["u"].shape)
    v = f["v"] + rng.normal(0, 0.05, f["v"].shape)
    message = "unsteady term is .* times the convective"
    with pytest.warns(zelkor.ZelkorWarning, match=message) as seen:
        pressure_gradient(u, v, spacing=f["spacing"], rho=RHO, dt=1e-3, time_axis=2, indexing="ij")
    assert seen[0].filename == __file__


# ----------------------------------------------------------------------------
# Datasets: gradient, solve, units

xr = pytest.importorskip("xarray")


def velocity_dataset(f, *, length="m", velocity="m/s", scale=1.0, descending=True):
    """The flow as a PIV reader gives it: [t, y, x], y descending, units in attrs."""
    x, y, t = f["coords"]
    u, v = f["u"].transpose(2, 1, 0), f["v"].transpose(2, 1, 0)
    if descending:
        y, u, v = y[::-1], u[:, ::-1], v[:, ::-1]
    return xr.Dataset(
        {"u": (("t", "y", "x"), u / scale, {"units": velocity}),
         "v": (("t", "y", "x"), v / scale, {"units": velocity})},
        coords={"x": ("x", x / scale, {"units": length}), "y": ("y", y / scale, {"units": length}),
                "t": ("t", t, {"units": "s"})})


def pressure_error(p, exact):
    inside = np.isfinite(p)
    d = (p - p[inside].mean()) - (exact - exact[inside].mean())
    return np.sqrt(np.mean(d[inside] ** 2)) / np.ptp(exact)


def test_pressure_of_a_decaying_vortex_series():
    f = lamb_oseen(64, nt=3)
    ds = velocity_dataset(f)
    out = pressure_from_velocity_quiet(ds, dt=f["dt"])
    assert out["p"].dims == ("t", "y", "x") and out["p"].attrs["units"] == "Pa"
    assert out["dpdx"].attrs["units"] == "Pa/m"
    exact = f["p"].transpose(2, 1, 0)[:, ::-1]
    for k in range(3):
        assert pressure_error(out["p"].values[k], exact[k]) < 2e-3
    assert out.attrs["form"] == "time-resolved"
    assert 0.05 < out.attrs["unsteady_to_convective"] < 2
    assert out.attrs["curl_ratio"] < 0.01


def pressure_from_velocity_quiet(ds, **kwargs):
    kwargs.setdefault("mu", MU)
    kwargs.setdefault("rtol", 1e-9)
    return zelkor.pressure_from_velocity(ds, rho=RHO, **kwargs)


def test_units_are_converted_to_si():
    """mm and mm/s give the pressure in Pa, equal to the one from m and m/s."""
    f = taylor_green(32, nt=1)
    si = pressure_from_velocity_quiet(velocity_dataset(f).isel(t=0), mu=0.0)
    mm = pressure_from_velocity_quiet(
        velocity_dataset(f, length="mm", velocity="mm/s", scale=1e-3).isel(t=0), mu=0.0)
    assert mm["p"].attrs["units"] == "Pa"
    np.testing.assert_allclose(mm["p"].values, si["p"].values, rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(mm["dpdy"].values, si["dpdy"].values, rtol=1e-9, atol=1e-12)
    exact = f["p"][..., 0].T[::-1]
    assert pressure_error(si["p"].values, exact) < 1e-2


def test_pixel_units_say_what_comes_out():
    f = taylor_green(32, nt=1)
    ds = velocity_dataset(f, length="pixel", velocity="pixel/frame").isel(t=0)
    out = pressure_from_velocity_quiet(ds, mu=0.0)
    assert "units" not in out["p"].attrs
    assert "pixel" in out.attrs["note"] and "not converted" in out.attrs["note"]


def test_steady_form_per_snapshot_and_flags():
    """Without dt every snapshot gets the steady form; a chc flag removes its cell."""
    f = taylor_green(32, nt=2)
    ds = velocity_dataset(f)
    chc = np.ones(ds["u"].shape, np.int16)
    chc[1, 10, 12] = -1
    ds["chc"] = (("t", "y", "x"), chc)
    out = pressure_from_velocity_quiet(ds, mu=0.0)
    assert out.attrs["form"] == "steady (per snapshot)"
    assert np.isnan(out["p"].values[1, 10, 12]) and np.isfinite(out["p"].values[0, 10, 12])
    assert np.isnan(out.attrs["unsteady_to_convective"])


def test_dt_from_coordinates_and_warning():
    f = taylor_green(32, nt=3)
    ds = velocity_dataset(f)
    ok = pressure_from_velocity_quiet(ds, dt="coords")
    assert ok.attrs["dt"] == pytest.approx(f["dt"])
    rng = np.random.default_rng(3)
    noisy = ds.copy()
    noisy["u"] = ds["u"] + rng.normal(0, 0.05, ds["u"].shape)
    with pytest.warns(zelkor.ZelkorWarning, match="dt") as seen:
        bad = zelkor.pressure_from_velocity(noisy, rho=RHO, mu=MU, dt=1e-3)
    assert seen[0].filename == __file__
    assert bad.attrs["unsteady_to_convective"] > 2
    assert "suspiciously large" in bad.attrs["guidance"]
    index = ds.assign_coords(t=("t", np.arange(3)))
    with pytest.raises(ValueError, match="no time units"):
        pressure_from_velocity_quiet(index, dt="coords")
    with pytest.raises(ValueError, match="at least two snapshots"):
        pressure_from_velocity_quiet(ds.isel(t=[0]), dt="coords", time_dim="t")


def test_3d_dataset_and_dimension_order():
    """A 3D ABC flow in (z, y, x) and in (x, y, z) order gives one pressure."""
    f = abc_flow(16)
    h = f["spacing"]
    axes = [np.arange(16) * s for s in h]
    X, Y, Z = np.meshgrid(*axes, indexing="ij")
    exact = -RHO / 2 * (f["u"] ** 2 + f["v"] ** 2 + f["w"] ** 2)
    dims = ("x", "y", "z")
    ds = xr.Dataset({n: (dims, f[n], {"units": "m/s"}) for n in ("u", "v", "w")},
                    coords={d: (d, a + 0.1 * k, {"units": "m"})
                            for k, (d, a) in enumerate(zip(dims, axes))})
    direct = pressure_from_velocity_quiet(ds, mu=0.0)
    assert direct["p"].dims == dims and "dpdz" in direct
    assert pressure_error(direct["p"].values, exact) < 2e-2
    flipped = pressure_from_velocity_quiet(ds.transpose("z", "y", "x"), mu=0.0)
    np.testing.assert_allclose(flipped["p"].transpose(*dims).values, direct["p"].values,
                               atol=1e-6 * np.ptp(exact))


@pytest.mark.parametrize("unit, factor", [
    ("m/s", 1.0), ("mm/s", 1e-3), ("cm/s", 1e-2), ("m s-1", 1.0), ("mm s^-1", 1e-3),
    ("m/ms", 1e3), ("pixel/frame", None), ("pixel", None), (None, None),
])
def test_velocity_units(unit, factor):
    from zelkor._units import velocity_factor

    assert velocity_factor(unit) == (None if factor is None else pytest.approx(factor))


def test_pressure_converges_at_second_order():
    """Velocity to pressure on Taylor-Green: the pressure error falls by 4 per halving."""
    errors = []
    for n in (32, 64):
        f = taylor_green(n, nt=3)
        out = pressure_from_velocity_quiet(velocity_dataset(f), dt=f["dt"])
        exact = f["p"].transpose(2, 1, 0)[:, ::-1]
        errors.append(max(pressure_error(out["p"].values[k], exact[k]) for k in range(3)))
    assert errors[1] < 2e-3 and 3.5 < errors[0] / errors[1] < 4.6, errors


def test_guidance_per_snapshot():
    """A series carries the guidance of each snapshot; the noisy one stands out."""
    f = taylor_green(32, nt=6)
    ds = velocity_dataset(f)
    noisy = ds["u"].values.copy()
    noisy[5] += np.random.default_rng(5).normal(0, 0.05, noisy[5].shape)
    ds["u"] = (ds["u"].dims, noisy, ds["u"].attrs)
    out = pressure_from_velocity_quiet(ds, dt=f["dt"])
    curl, unsteady = out["curl_ratio"].values, out["unsteady_to_convective"].values
    assert out["curl_ratio"].dims == ("t",) and curl.shape == (6,)
    # Snapshots 0 to 3 do not see the last one, not even through du/dt.
    np.testing.assert_allclose(curl[:4], curl[0], rtol=0.2)
    assert curl[5] > 10 * curl[0] and unsteady[4] > 3 * unsteady[0]
    assert curl.min() <= out.attrs["curl_ratio"] <= curl.max()


# ----------------------------------------------------------------------------
# Flags with NaN, units, an implausible dt, the guidance's thresholds

def test_flags_and_nan_together():
    """NaN, a chc status and a valid flag each remove their own cells, all of them."""
    f = taylor_green(32, nt=1)
    ds = velocity_dataset(f).isel(t=0)
    u = ds["u"].values.copy()
    u[5, 7] = np.nan
    chc = np.ones(u.shape, np.int16)
    chc[12, 20] = -1
    valid = np.ones(u.shape, bool)
    valid[20, 9] = False
    flagged = ds.assign(u=(ds["u"].dims, u, ds["u"].attrs), chc=(("y", "x"), chc),
                        valid=(("y", "x"), valid))
    holes = ds.copy()
    for name in ("u", "v"):
        values = holes[name].values.copy()
        values[[5, 12, 20], [7, 20, 9]] = np.nan
        holes[name] = (holes[name].dims, values, holes[name].attrs)
    got = pressure_from_velocity_quiet(flagged, mu=0.0)
    want = pressure_from_velocity_quiet(holes, mu=0.0)
    assert np.isnan(got["p"].values[[5, 12, 20], [7, 20, 9]]).all()
    np.testing.assert_array_equal(got["p"].values, want["p"].values)


@pytest.mark.parametrize("length, velocity, mu, warned", [
    (None, None, MU, True),                 # no units: taken as SI, said so
    ("pixel", "pixel/frame", MU, True),     # units that are not SI
    ("m", None, MU, True),                  # half the units
    ("mm", "mm/s", MU, False),              # converted to SI
    (None, None, 0.0, False),               # no viscous term, nothing to scale
])
def test_mu_without_units_is_said(length, velocity, mu, warned):
    f = taylor_green(32, nt=1)
    ds = velocity_dataset(f).isel(t=0)
    for name, unit in (("x", length), ("y", length), ("u", velocity), ("v", velocity)):
        ds[name].attrs.pop("units")
        if unit is not None:
            ds[name].attrs["units"] = unit
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        out = pressure_from_velocity_quiet(ds, mu=mu)
    said = [w for w in seen if issubclass(w.category, zelkor.ZelkorWarning)
            and "taken in Pa s" in str(w.message)]
    assert len(said) == warned
    assert ("taken in Pa s" in out.attrs.get("note", "")) == warned
    if warned:
        assert said[0].filename == __file__ and "m and m/s" in str(said[0].message)


@pytest.mark.parametrize("factor, warned", [
    (1.0, False),       # snapshots half a cell of travel apart
    (20.0, False),      # 10 cells, 0.38 of the field's height: still the same fluid
    (100.0, True),      # 50 cells: the fastest fluid leaves the field between snapshots
])
def test_implausible_dt_warns(factor, warned):
    f = taylor_green(32, nt=3)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        out = pressure_from_velocity_quiet(velocity_dataset(f), dt=f["dt"] * factor)
    said = [w for w in seen if "implausible" in str(w.message)]
    assert len(said) == warned
    assert ("implausible" in out.attrs["guidance"]) == warned
    # u dt over the field's smallest extent: peak speed 1, 24 cells of 1.1 h along y.
    assert out.attrs["travel_to_width"] == pytest.approx(
        factor * f["dt"] / (24 * f["spacing"][1]), rel=0.05)


def noisy_vortex(n, noise, rng):
    """One Lamb-Oseen snapshot with white noise of `noise` times the peak speed."""
    ds = velocity_dataset(lamb_oseen(n, nt=1)).isel(t=0)
    peak = float(np.hypot(ds["u"], ds["v"]).max())
    for name in ("u", "v"):
        ds[name] = ds[name] + rng.normal(0, noise * peak, ds[name].shape)
    return ds


@pytest.mark.parametrize("noise", [0.01, 0.05, 0.2])
@pytest.mark.parametrize("smoothing", ["none", "auto"])
def test_grid_scale_noise_is_not_called_far_from_integrable(noise, smoothing):
    """White velocity noise makes the curl ratio large at any level; that alone is no fault.

    The differences keep the noise at the grid scale; the fit removes most
    of it, so that its curl ratio stays well below theirs.
    """
    ds = noisy_vortex(48, noise, np.random.default_rng(7))
    out = pressure_from_velocity_quiet(ds, mu=0.0, smoothing=smoothing)
    assert "far from integrable" not in out.attrs["guidance"]
    if smoothing == "none":
        assert 0.1 < out.attrs["curl_ratio"] < 1.0
        assert "grid scale" in out.attrs["guidance"]
    else:
        assert out.attrs["scheme"] == "fit"
        differences = pressure_from_velocity_quiet(ds, mu=0.0, smoothing="none")
        assert out.attrs["curl_ratio"] < 0.75 * differences.attrs["curl_ratio"]


def test_a_chc_of_fractions_is_refused():
    """A chc holding a quality value, not a status, is no guess at which vectors to drop."""
    ds = velocity_dataset(taylor_green(16, nt=1)).isel(t=0)
    ds["chc"] = (("y", "x"), np.full(ds["u"].shape, 0.5))
    with pytest.raises(ValueError, match="chc.*not whole numbers"):
        pressure_from_velocity_quiet(ds, mu=0.0)


@pytest.mark.parametrize("noise, noisy", [(0.0, False), (0.01, False), (0.05, False),
                                          (0.3, True)])
def test_velocity_noise_is_estimated_and_much_noise_is_said(noise, noisy):
    """The grid-scale residual recovers white noise; the guidance names only much of it."""
    rng = np.random.default_rng(11)
    ds = noisy_vortex(64, noise, rng)
    # Holes: the estimate uses only cells whose neighbours are valid.
    ds["chc"] = (("y", "x"), np.where(rng.random(ds["u"].shape) < 0.05, -1, 1))
    out = pressure_from_velocity_quiet(ds, mu=0.0)
    estimate = out.attrs["velocity_noise"]
    if 0 < noise < 0.1:
        assert estimate == pytest.approx(noise, rel=0.15)
    assert estimate < 0.002 if noise == 0 else estimate > 0.5 * noise
    assert ("noisy data" in out.attrs["guidance"]) == noisy


# ----------------------------------------------------------------------------
# Smoothing: derivatives from a local least-squares fit where the data are noisy

def noisy(f, noise, seed):
    """The flow's u and v with white noise of `noise` times the peak speed (one draw per seed)."""
    peak = np.hypot(f["u"], f["v"]).max()
    rng = np.random.default_rng(seed)
    return [f[c] + rng.normal(0, noise * peak, f[c].shape) for c in ("u", "v")]


def snapshot_errors(f, u, v, **kwargs):
    """Pressure error of the middle and the first snapshot of a [x, y, t] series."""
    g = pressure_gradient(u, v, spacing=f["spacing"], rho=RHO, mu=MU, dt=f["dt"], time_axis=2,
                          indexing="ij", **kwargs)
    middle = (f["u"].shape[2] - 1) // 2
    return [pressure_error(zelkor.solve(g[0][..., k], g[1][..., k], spacing=f["spacing"], indexing="ij",
                                        method="multigrid", rtol=1e-9).pressure, f["p"][..., k])
            for k in (middle, 0)]


TIME_RESOLVED = {
    # A vortex carried by a stream twice its peak speed, two cells of travel per snapshot.
    "carried vortex": lambda: lamb_oseen(64, nt=7, stream=1.0, dt=3.0 / 64),
    # Viscous: grid Reynolds number 1.3, where the viscous and unsteady terms cancel.
    "taylor-green": lambda: taylor_green(96, nt=7, dt=4 * np.pi / 96),
}


@pytest.mark.parametrize("noise", [0.01, 0.03])
@pytest.mark.parametrize("flow", TIME_RESOLVED)
def test_default_halves_the_error_of_noisy_series(flow, noise):
    """On exact Navier-Stokes series with noise the default has at most half the differences' error.

    Measured over three seeds, the ratio is 0.10 to 0.22 for the carried
    vortex and 0.11 to 0.26 for Taylor-Green, at both noise levels; the
    middle and the first snapshot (whose time window lies on one side) alike.
    """
    f = TIME_RESOLVED[flow]()
    u, v = noisy(f, noise, seed=0)
    default = snapshot_errors(f, u, v)
    differences = snapshot_errors(f, u, v, smoothing="none")
    for got, old in zip(default, differences):
        assert got <= 0.5 * old


@pytest.mark.parametrize("f, forced", [
    # A core of 2.4 cells: a fit forced on it leaves the core to the
    # differences, its residual being far above the field's (measured: the
    # same error to 1e-4).
    (lamb_oseen(48, nt=5, t0=0.1, stream=1.0, dt=3.0 / 48), "as good"),
    # Cells of 30: the fit's bias is the same everywhere and no residual
    # tells it (measured: 8.7 times the differences' error), which is why
    # noise-free data do not get it.
    (taylor_green(48, nt=5), "costly"),
    (abc_flow(12), None),
], ids=["small core", "taylor-green", "3d abc"])
def test_clean_data_keep_the_differences(f, forced):
    """Without noise the default is the differences: a small core keeps its resolution, bit for bit."""
    comps = [f[c] for c in ("u", "v", "w") if c in f]
    args = dict(spacing=f["spacing"], rho=RHO, mu=MU, indexing="ij")
    if "dt" in f:
        args.update(dt=f["dt"], time_axis=2)
    for a, b in zip(pressure_gradient(*comps, **args), pressure_gradient(*comps, smoothing="none", **args)):
        np.testing.assert_array_equal(a, b)
    if forced:
        fitted = rms_error(pressure_gradient(*comps, smoothing="fit", **args), f["grad"])
        differences = rms_error(pressure_gradient(*comps, **args), f["grad"])
        assert fitted <= 1.2 * differences if forced == "as good" else fitted > 2 * differences


def test_differences_are_the_central_ones_inside():
    """smoothing='none' is the central-difference balance at every cell away from edges."""
    f = taylor_green(24, nt=4)
    u, v = noisy(f, 0.02, seed=4)
    (hx, hy), dt = f["spacing"], f["dt"]
    gx, gy = pressure_gradient(u, v, spacing=f["spacing"], rho=RHO, mu=MU, dt=dt, time_axis=2, indexing="ij",
                               smoothing="none")
    inner = (slice(1, -1), slice(1, -1), slice(1, -1))
    for c, got in ((u, gx), (v, gy)):
        dx, dy, dtt = np.gradient(c, hx, hy, dt)
        lap = (np.roll(c, 1, 0) - 2 * c + np.roll(c, -1, 0)) / hx**2 \
            + (np.roll(c, 1, 1) - 2 * c + np.roll(c, -1, 1)) / hy**2
        want = -RHO * (dtt + u * dx + v * dy) + MU * lap
        np.testing.assert_allclose(got[inner], want[inner], rtol=1e-12, atol=1e-12 * np.abs(want).max())


def quadratic_flow(shape, spacing, dt, linear_in_time=False):
    """A velocity of total degree 2 in x, y(, z) and t, and its exact grad p.

    Not a solution of the Navier-Stokes equations: pressure_gradient forms
    -rho (du/dt + (u . grad) u) + mu lap u of any field, and the fit and the
    stencils all reproduce quadratics.
    """
    rng = np.random.default_rng(len(shape))
    n = len(shape) - 1
    axes = [s * np.arange(m) - 0.4 * s * m for s, m in zip(spacing, shape[:n])]
    t = dt * np.arange(shape[-1])
    grids = np.meshgrid(*axes, t, indexing="ij")
    X, T = grids[:n], grids[n]
    vars_ = [*X, T]
    comps, gradients, seconds, laplacians = [], [], [], []
    for _ in range(n):
        a = rng.normal(size=n + 2)
        B = rng.normal(size=(n + 1, n + 1)) / 3
        B = (B + B.T) / 2
        if linear_in_time:
            B[n, :] = B[:, n] = 0
        comps.append(a[0] + sum(a[i + 1] * vars_[i] for i in range(n + 1))
                     + sum(B[i, j] * vars_[i] * vars_[j] for i in range(n + 1) for j in range(n + 1)))
        gradients.append([a[i + 1] + 2 * sum(B[i, j] * vars_[j] for j in range(n + 1)) for i in range(n + 1)])
        laplacians.append(2 * sum(B[i, i] for i in range(n)))
    steady = [-RHO * sum(comps[k] * gradients[c][k] for k in range(n)) + MU * laplacians[c] for c in range(n)]
    return comps, [steady[c] - RHO * gradients[c][n] for c in range(n)], steady


@pytest.mark.parametrize("shape, frames, linear", [
    ((20, 16, 7), 7, False),       # the window shifts inwards at the ends of the series
    ((20, 16, 9), 5, False),       # a window shorter than the series
    ((20, 16, 4), 7, False),       # a series shorter than the window: all of its snapshots
    ((20, 16, 2), 7, True),        # two snapshots: a straight line in time
    ((12, 10, 9, 5), 5, False),    # 3D
])
def test_fit_reproduces_quadratics_next_to_holes_and_at_the_ends(shape, frames, linear):
    """Quadratic velocities in space and time give the exact gradient everywhere, holes and ends included."""
    spacing, dt = (0.3, 0.2, 0.25)[:len(shape) - 1], 0.1
    comps, grad, _ = quadratic_flow(shape, spacing, dt, linear_in_time=linear)
    holes = np.zeros(shape, bool)
    nx, ny = shape[:2]
    holes[nx // 3:nx // 3 + 2, ny // 3:ny // 3 + 3] = True   # a body through the series
    holes[2 * nx // 3, 2 * ny // 3] = True                   # a hole through the series
    if shape[-1] >= 4:
        holes[nx // 2, 3 * ny // 4, ..., -1] = True          # one at the last snapshot only
    comps = [np.where(holes, np.nan, c) for c in comps]
    got = pressure_gradient(*comps, spacing=spacing, rho=RHO, mu=MU, dt=dt, time_axis=-1, indexing="ij",
                            smoothing="fit", frames=frames)
    for g, want in zip(got, grad):
        assert np.array_equal(np.isnan(g), holes)
        np.testing.assert_allclose(g[~holes], want[~holes], rtol=1e-8, atol=1e-8 * np.abs(want).max())


@pytest.mark.parametrize("shape", [
    (20, 4, 7),         # narrower than the window along y
    (4, 16, 7),         # along x
    (12, 10, 4, 5),     # along z
])
def test_fit_reproduces_quadratics_on_a_field_narrower_than_its_window(shape):
    """No cell has a full window: cells with as many valid vectors but other offsets
    (mirrored about the middle) must not share normal equations."""
    spacing, dt = (0.3, 0.2, 0.25)[:len(shape) - 1], 0.1
    comps, grad, _ = quadratic_flow(shape, spacing, dt)
    got = pressure_gradient(*comps, spacing=spacing, rho=RHO, mu=MU, dt=dt, time_axis=-1, indexing="ij",
                            smoothing="fit")
    for g, want in zip(got, grad):
        np.testing.assert_allclose(g, want, rtol=1e-8, atol=1e-8 * np.abs(want).max())


def test_steady_fit_reproduces_quadratics_in_space():
    comps, _, steady = quadratic_flow((18, 14, 1), (0.3, -0.2), 1.0)
    got = pressure_gradient(comps[0][..., 0], comps[1][..., 0], spacing=(0.3, -0.2), rho=RHO, mu=MU,
                            indexing="ij", smoothing="fit")
    for g, want in zip(got, steady):
        np.testing.assert_allclose(g, want[..., 0], rtol=1e-8, atol=1e-8 * np.abs(want).max())


def test_fit_takes_only_what_holes_leave_it():
    """A body and scattered holes: the domain is that of the differences, and a cell whose
    window the holes leave too thin (a channel two cells wide) takes the differences."""
    f = taylor_green(40, nt=5)
    u, v = noisy(f, 0.02, seed=2)
    body = np.zeros(u.shape[:2], bool)
    body[12:20, 10:18] = True
    body[25:40, 5:10] = True
    body[25:40, 12:30] = True                   # between these two: a channel at y = 10, 11
    rng = np.random.default_rng(3)
    scattered = rng.random(u.shape) < 0.03
    invalid = body[..., None] | scattered
    u = np.where(invalid, np.nan, u)
    args = dict(spacing=f["spacing"], rho=RHO, mu=MU, dt=f["dt"], time_axis=2, indexing="ij")
    fit = pressure_gradient(u, v, smoothing="fit", **args)
    differences = pressure_gradient(u, v, smoothing="none", **args)
    channel = (slice(30, 36), slice(10, 12))
    for a, b in zip(fit, differences):
        np.testing.assert_array_equal(np.isnan(a), np.isnan(b))
        assert np.isnan(a[invalid]).all()
        np.testing.assert_array_equal(a[channel], b[channel])
        # Elsewhere the fit is taken: next to the body too.
        assert not np.allclose(a[21, 14], b[21, 14])


def series_dataset(nt, noise, seed=0):
    f = lamb_oseen(32, nt=nt, stream=1.0, dt=3.0 / 32)
    u, v = noisy(f, noise, seed)
    return velocity_dataset(dict(f, u=u, v=v)), f["dt"]


@pytest.mark.parametrize("nt, noise, dt, smoothing, scheme, frames", [
    (7, 0.02, True, "auto", "fit", 7),
    (3, 0.02, True, "auto", "fit", 3),                 # shorter than the window: all of it
    (2, 0.02, True, "auto", "fit", 2),
    (5, 0.02, False, "auto", "fit", 1),                # the steady form fits each snapshot
    (5, 0.0, True, "auto", "differences", None),       # noise-free: the differences
    (5, 0.02, True, "none", "differences", None),
    # Forced on noise-free data, the fit leaves the cells whose residual is
    # far above the field's (the vortex's core) to the differences.
    (5, 0.0, True, "fit", "fit", 5),
])
def test_attrs_say_the_scheme(nt, noise, dt, smoothing, scheme, frames):
    ds, step = series_dataset(nt, noise)
    out = pressure_from_velocity_quiet(ds, dt=step if dt else None, smoothing=smoothing)
    assert out.attrs["scheme"] == scheme
    if frames is None:
        assert "fit_frames" not in out.attrs and "none" in out.attrs["smoothing"]
    else:
        assert out.attrs["fit_frames"] == frames and out.attrs["fit_window"] == 5
        assert "5 cells" in out.attrs["smoothing"]
        assert (0.9 < out.attrs["fitted_fraction"] <= 1.0) if noise else (0.5 < out.attrs["fitted_fraction"] < 1.0)
    if noise:
        # Noise of the peak speed, the estimate of the speed's 99th percentile.
        speed = np.hypot(ds["u"], ds["v"]).values
        want = noise * speed.max() / np.percentile(speed, 99)
        assert out.attrs["velocity_noise"] == pytest.approx(want, rel=0.2)


@pytest.mark.parametrize("noise, dt_factor, smoothing, warned", [
    (0.01, 1.0, "auto", False),
    (0.01, 0.1, "auto", True),      # a ratio of 1.9: above the fit's threshold, under the differences'
    (0.03, 1.0, "auto", False),
    (0.03, 1.0, "none", True),      # the differences' du/dt is noise at 3 %, the fit's is not
])
def test_unsteady_warning_has_the_threshold_of_its_scheme(noise, dt_factor, smoothing, warned):
    f = lamb_oseen(48, nt=5)
    u, v = noisy(f, noise, seed=1)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        pressure_gradient(u, v, spacing=f["spacing"], rho=RHO, mu=MU, dt=dt_factor * f["dt"], time_axis=2,
                          indexing="ij", smoothing=smoothing)
    assert any("unsteady term is" in str(w.message) for w in seen) == warned


def test_fit_leaves_a_small_core_to_the_differences():
    """Where the velocity departs from a quadratic over the window by more than its noise
    (a core of 3 cells), the differences serve; away from it the fit does."""
    f = lamb_oseen(64, nt=7, t0=0.07, stream=1.0, dt=3.0 / 64 / 3.2)   # two cells of peak travel
    u, v = noisy(f, 0.01, seed=0)
    args = dict(spacing=f["spacing"], rho=RHO, mu=MU, dt=f["dt"], time_axis=2, indexing="ij")
    default = pressure_gradient(u, v, **args)
    differences = pressure_gradient(u, v, smoothing="none", **args)
    x, y, t = f["coords"]
    X, Y = np.meshgrid(x, y, indexing="ij")
    r, core = np.hypot(X, Y), np.sqrt(4 * NU * t[3])    # the centre at the origin at the middle snapshot
    for a, b in zip(default, differences):
        same = a[..., 3] == b[..., 3]
        assert same[r < core].all()
        assert not same[r > 3 * core].any()


# The fit in blocks: its memory bounded whatever the field, its bits those of one block

def blocked_series(shape, seed=0):
    """Smooth noisy components of [x, y(, z), t], with scattered holes, a body and an invalid edge."""
    rng = np.random.default_rng(seed)
    n = len(shape) - 1
    grids = np.meshgrid(*[np.linspace(0.0, 1.0, m) for m in shape], indexing="ij")
    invalid = rng.random(shape) < 0.08                          # holes in nearly every window
    invalid[shape[0] // 2 - 1:shape[0] // 2 + 2, 2:5] = True    # a body across a cut between blocks
    invalid[:, -1] = True                                       # an edge without vectors
    return [np.where(invalid, np.nan, np.sin(3 * grids[0] + c) * np.cos(2 * grids[1] - grids[-1])
                     + 0.02 * rng.standard_normal(shape)) for c in range(n)]


@pytest.mark.parametrize("shape, dtype, time_axis, dt, frames, budget", [
    ((23, 17, 7), np.float64, -1, 0.1, 7, 100_000),      # time-resolved: the window shifts at the ends
    ((23, 17, 9), np.float64, -1, 0.1, 5, 200_000),      # a window shorter than the series
    ((23, 17, 3), np.float64, -1, 0.1, 7, 100_000),      # a series shorter than the window
    ((23, 17, 4), np.float64, -1, None, 7, 100_000),     # steady: each snapshot on its own
    ((23, 17, 7), np.float32, 0, 0.1, 7, 200_000),       # float32, time first
    ((13, 11, 9, 5), np.float64, -1, 0.1, 5, 2_000_000),  # 3D
    ((13, 11, 9, 2), np.float32, -1, None, 7, 600_000),  # 3D steady
])
@pytest.mark.filterwarnings("ignore:the unsteady term is")   # noisy data: not the point here
def test_fit_in_blocks_changes_no_bit(monkeypatch, shape, dtype, time_axis, dt, frames, budget):
    """A budget that cuts the field into tiles of a few cells gives the whole field's fit, bit for bit."""
    import zelkor._velocity.fit as fit
    import zelkor._velocity.momentum as momentum

    comps = [np.moveaxis(c, -1, time_axis).astype(dtype) for c in blocked_series(shape)]
    args = dict(spacing=(0.3, 0.2, 0.25)[:len(comps)], rho=RHO, mu=MU, dt=dt, time_axis=time_axis,
                indexing="ij", smoothing="fit", frames=frames)
    whole = pressure_gradient(*comps, **args)
    tiles = []
    original = fit._fit_tile
    monkeypatch.setattr(fit, "_fit_tile", lambda *a: tiles.append(a[3]) or original(*a))
    monkeypatch.setattr(momentum, "_FIT_BUDGET", budget)
    blocked = pressure_gradient(*comps, **args)
    assert len(tiles) >= 6                      # the budget did cut the field
    for a, b in zip(whole, blocked):
        assert a.dtype == b.dtype == dtype
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("shape, frames, budget", [
    ((1, 600, 500), None, 1 << 20),     # one snapshot: the input is 4.6 budgets
    ((5, 90, 80), 3, 1 << 19),          # a series: the input is 1.4 budgets, the old fit took 20
])
def test_fit_holds_its_budget_whatever_the_field(shape, frames, budget):
    """The fit's work (moments, equations, coefficients) stays within its budget on a field larger than it.

    Python's own objects (the tiles, the lists of monomials) come on top:
    a few hundred kB whatever the field.
    """
    import tracemalloc

    from zelkor._velocity.fit import fit_blocks

    rng = np.random.default_rng(1)
    comps = [rng.standard_normal(shape) for _ in range(2)]
    valid = rng.random(shape) > 0.05
    seen = []
    tracemalloc.start()
    try:
        fit_blocks(comps, valid, [2, 1], 0, 5, frames, lambda region, fit: seen.append(fit.ok.sum()),
                   budget=budget)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak <= budget + (1 << 18) and budget < sum(c.nbytes for c in comps)
    assert sum(seen) > 0.9 * valid.sum()      # the fit was taken, not skipped


# The condition test's shortcut: bounds from the window without holes, never a decision of its own

FIT_FIELDS = [   # validity [t, (z,) y, x], frames
    ((7, 14, 17), 7),          # time-resolved: the window shifts at the ends
    ((3, 14, 17), 7),          # a series shorter than the window
    ((2, 14, 17), None),       # steady
    ((7, 3, 17), 7),           # narrower than the window along y: every window is cut
    ((7, 2, 17), 5),           # two cells wide: no window spans y^2
    ((5, 6, 7, 8), 5),         # 3D
    ((1, 6, 7, 8), None),      # 3D steady
]


def fit_regions(shape, frames, density, seed=0):
    """Every region's fit of two noisy components with holes of the given density: (region, ok, residual, coefficients)."""
    from zelkor._velocity.fit import fit_blocks

    rng = np.random.default_rng(seed)
    valid = rng.random(shape) >= density
    comps = [rng.standard_normal(shape) for _ in range(2)]
    out = []
    fit_blocks(comps, valid, list(range(len(shape) - 1, 0, -1)), 0, 5, frames,
               lambda region, fit: out.append((region, fit.ok, fit.residual, fit.coefficients)))
    return valid, out


def window_equations(valid, cell, k, frames, window=5):
    """A cell's normal equations built point by point: the monomials of degree <= 2 at the
    valid vectors' offsets (cells / half the window, snapshots / half the time window)."""
    r, n = window // 2, valid.shape[0]
    points = []
    if frames is None:
        span, half, steps = [k], 1, False
    else:
        frames = min(frames, n)
        start = min(max(k - frames // 2, 0), n - frames)
        span, half, steps = range(start, start + frames), max(frames // 2, 1), True
    for j in span:
        for offset in product(range(-r, r + 1), repeat=valid.ndim - 1):
            at = tuple(c + o for c, o in zip(cell, offset))
            if all(0 <= a < m for a, m in zip(at, valid.shape[1:])) and valid[(j, *at)]:
                points.append([o / r for o in offset] + ([(j - k) / half] if steps else []))
    points = np.array(points)
    top = None if frames is None else min(2, frames - 1)
    exponents = [e for e in product(range(3), repeat=points.shape[1])
                 if sum(e) <= 2 and (top is None or e[-1] <= top)]
    V = np.stack([np.prod(points ** np.array(e), axis=1) for e in exponents], axis=1)
    return V.T @ V


@pytest.mark.parametrize("density", [0.01, 0.1, 0.3])
@pytest.mark.parametrize("shape, frames", FIT_FIELDS)
def test_condition_bounds_hold_for_equations_built_point_by_point(monkeypatch, shape, frames, density):
    """The shortcut's bounds hold the smallest and largest eigenvalues of every cell's equations between them."""
    import zelkor._velocity.fit as fit

    seen = []
    original = fit._surely_conditioned
    monkeypatch.setattr(fit, "_surely_conditioned",
                        lambda ref, M, cells: seen.append((cells, *ref.bounds(M, cells))) or original(ref, M, cells))
    valid, _ = fit_regions(shape, frames, density)
    assert len(seen) == shape[0]                 # one tile, each snapshot in turn
    tested = sure = 0
    for k, (cells, lowest, highest) in enumerate(seen):
        for cell, low, high in zip(cells, lowest, highest):
            eig = np.linalg.eigvalsh(window_equations(valid, np.unravel_index(cell, shape[1:]), k, frames))
            assert low <= eig[0] + 1e-10 * eig[-1] and eig[-1] <= high * (1 + 1e-10)
            tested += 1
            sure += low > 1e-4 * high
    assert tested > 0
    if density <= 0.01 and shape[-2] > 2:
        assert sure > 0.5 * tested          # the bounds do spare most eigenvalue solves


@pytest.mark.parametrize("density", [0.0, 0.01, 0.1, 0.3, 0.5])
@pytest.mark.parametrize("shape, frames", FIT_FIELDS)
def test_condition_shortcut_changes_no_decision_and_no_bit(monkeypatch, shape, frames, density):
    """With the shortcut, every cell's fit (where it is taken, its coefficients, its residual)
    is the one that eigenvalues alone decide."""
    import zelkor._velocity.fit as fit

    _, fast = fit_regions(shape, frames, density)
    monkeypatch.setattr(fit, "_surely_conditioned", lambda ref, M, cells: np.zeros(cells.size, bool))
    _, slow = fit_regions(shape, frames, density)
    assert len(fast) == len(slow)
    for (region, ok, residual, coefficients), (region_, ok_, residual_, coefficients_) in zip(fast, slow):
        assert region == region_
        np.testing.assert_array_equal(ok, ok_)
        np.testing.assert_array_equal(residual, residual_)
        for c, c_ in zip(coefficients, coefficients_):
            assert c.keys() == c_.keys()
            for e in c:
                np.testing.assert_array_equal(c[e], c_[e])
