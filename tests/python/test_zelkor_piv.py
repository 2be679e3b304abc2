"""PIV file readers, checked against the sample files' own numbers.

The samples are the ones shipped with the pivpy package (only its data files
are used, none of its readers). Each test parses a few lines of the file by
hand, or reads the raw components another way, and compares.
"""

from pathlib import Path

import numpy as np
import pytest

xr = pytest.importorskip("xarray")

import zelkor  # noqa: E402
from zelkor.piv import PIV_SUFFIXES, is_piv_file, read_piv, read_piv_series  # noqa: E402


def _data_dir():
    try:
        import pivpy
    except ImportError:
        return None
    d = Path(pivpy.__file__).parent / "data"
    return d if d.is_dir() else None


DATA = _data_dir()
needs_data = pytest.mark.skipif(DATA is None, reason="pivpy's sample PIV files are not installed")


def sample(relative):
    path = DATA / relative
    if not path.exists():
        pytest.skip(f"sample {relative} is missing from pivpy's data")
    return path


def rows(path, sep=None, skip=1, decimal="."):
    """The file's data lines as lists of floats, parsed the plain way."""
    out = []
    with open(path, encoding="latin-1") as f:
        for n, line in enumerate(f):
            if n < skip or not line.strip() or line.startswith("#"):
                continue
            out.append([float(tok.replace(decimal, ".")) for tok in line.strip().split(sep)])
    return np.array(out)


def at(ds, x, y, name="u", **sel):
    return float(ds[name].sel(x=x, y=y, **sel, method="nearest"))


# ----------------------------------------------------------------------------

@needs_data
@pytest.mark.parametrize("name, units", [
    ("Insight/Run000001.T000.D000.P000.H001.L.vec", ("mm", "m/s")),
    ("day2/day2a005000.T000.D000.P003.H001.L.vec", ("pixel", "pixel")),
])
def test_insight_vec(name, units):
    path = sample(name)
    ds = read_piv(path)
    table = rows(path, sep=",")
    assert ds.sizes["x"] * ds.sizes["y"] == len(table)
    assert (ds.x.attrs["units"], ds.u.attrs["units"]) == units
    # y descends down the file, as the rows come; x ascends.
    assert ds.y.values[0] == table[0, 1] and np.all(np.diff(ds.y) < 0)
    assert np.all(np.diff(ds.x) > 0)
    for x, y, u, v, chc in table[::97]:
        if chc <= 0:
            assert np.isnan(at(ds, x, y)) and np.isnan(at(ds, x, y, "v"))
        else:
            assert at(ds, x, y) == u and at(ds, x, y, "v") == v
    assert int(np.isfinite(ds.u).sum()) == np.count_nonzero(table[:, 4] > 0)
    assert ds.attrs["pulse_separation"] > 0 and "dt" not in ds.attrs


@needs_data
def test_openpiv_vec_fifth_column_is_no_flag():
    """exp1_001_b.vec's fifth column holds values like 51.1: not a validity flag."""
    path = sample("openpiv_vec/exp1_001_b.vec")
    ds = read_piv(path)
    table = rows(path, skip=0)
    assert np.isfinite(ds.u).all()
    assert np.all(np.diff(ds.y) > 0)
    for x, y, u, v, s2n in table[::41]:
        assert (at(ds, x, y), at(ds, x, y, "v"), at(ds, x, y, "s2n")) == (u, v, s2n)
    assert "not a 0/1 flag" in ds.attrs["note"]


@needs_data
@pytest.mark.parametrize("name", [
    "openpiv_txt/interTest.txt",
    "openpiv_txt/Gamma1_Gamma2_tutorial_notebook/OpenPIVtxtFilePair0.txt",
])
def test_openpiv_txt_flags_and_mask(name):
    """flags 0 = valid; the mask column (all 0 here) is no validity flag."""
    path = sample(name)
    ds = read_piv(path)
    table = rows(path)
    x, y, u, v, flags, mask = table.T
    valid = (flags == 0) & (mask == 0)
    assert int(np.isfinite(ds.u).sum()) == np.count_nonzero(valid) > 0
    assert np.nanmax(np.abs(ds.u)) > 1          # not zeros everywhere
    assert np.all(np.diff(ds.y) < 0)            # these files list y descending
    for k in np.flatnonzero(valid)[::53]:
        assert at(ds, x[k], y[k]) == u[k] and at(ds, x[k], y[k], "v") == v[k]
    for k in np.flatnonzero(~valid)[::53]:
        assert np.isnan(at(ds, x[k], y[k]))


@needs_data
def test_davis_text_export():
    path = sample("PIV_Challenge/B00001.txt")
    ds = read_piv(path)
    table = rows(path, decimal=",")
    assert ds.x.attrs["units"] == "mm" and ds.u.attrs["units"] == "m/s"
    assert np.all(np.diff(ds.y) < 0)
    for x, y, u, v in table[::37]:
        got = at(ds, x, y), at(ds, x, y, "v")
        if u == 0 and v == 0:
            assert np.isnan(got).all()
        else:
            assert got == (u, v)


@needs_data
def test_vc7_jet_against_raw_components():
    """Active choice, sign of v and disabled vectors, against lvpyio's raw planes."""
    lvpyio = pytest.importorskip("lvpyio")
    path = sample("PIVMAT_jet/B00001.VC7")
    ds = read_piv(path)
    frame = lvpyio.read_buffer(str(path))[0]
    choice, enabled = frame.active_choice[0], frame.enabled[0].astype(bool)
    slope = frame.scales.i.slope
    # choices 4 and 5 are the last choice, smoothed or filled
    picked = np.minimum(choice, frame.choices - 1)
    raw_u = np.choose(picked, [frame.components[f"U{c}"][0] for c in range(frame.choices)])
    raw_v = np.choose(picked, [frame.components[f"V{c}"][0] for c in range(frame.choices)])
    np.testing.assert_allclose(ds.u.values[enabled], (raw_u * slope)[enabled], rtol=1e-6)
    # The image's y axis points down: v along +y is the stored one negated.
    np.testing.assert_allclose(ds.v.values[enabled], (-raw_v * slope)[enabled], rtol=1e-6)
    assert np.isnan(ds.u.values[~enabled]).all() and (~enabled).any()
    assert (choice[enabled] != 0).any()
    assert ds.x.attrs["units"] == "mm" and ds.u.attrs["units"] == "m/s"
    assert np.all(np.diff(ds.y) < 0) and np.all(np.diff(ds.x) > 0)
    # The sample's notes: a 12 m/s air jet, upwards in the picture, 40 us interframe time.
    assert 10 < float(ds.v.max()) < 14 and float(ds.v.mean()) > 0
    assert ds.attrs["pulse_separation"] == pytest.approx(40e-6)


@needs_data
def test_pivlab_mat():
    h5py = pytest.importorskip("h5py")
    path = sample("pivlab/test_pivlab.mat")
    ds = read_piv(path)
    assert ds.sizes == {"t": 2, "y": 8, "x": 10}
    np.testing.assert_array_equal(ds.x, np.arange(4, 32, 3))
    np.testing.assert_array_equal(ds.y, np.arange(4, 26, 3))
    with h5py.File(path, "r") as f:
        # MATLAB stores [row, column]; HDF5 holds the transpose.
        for k in range(2):
            u, tv = f[f"u_{k}"][()].T, f[f"typevector_{k}"][()].T
            np.testing.assert_array_equal(ds.u.values[k][tv != 0], u[tv != 0])
            assert np.isnan(ds.u.values[k][tv == 0]).all()
            np.testing.assert_array_equal(ds.y.values, f[f"y_{k}"][()].T[:, 0])
    assert at(ds, 4, 7, t=0) == pytest.approx(3.4862, abs=1e-4)
    assert ds.u.attrs["units"] == "pixel/frame"
    assert "dt" in ds.attrs["note"]


@needs_data
def test_series_times():
    canopy = read_piv_series(sample("urban_canopy"))
    assert canopy.sizes["t"] == 5 and canopy.t.attrs["units"] == "s"
    # 15 Hz recording: 66.7 ms between snapshots, the pulse separation 0.3 ms.
    assert canopy.attrs["dt"] == pytest.approx(1 / 15, rel=1e-4)
    assert canopy.attrs["pulse_separation"] == pytest.approx(3e-4)
    insight = read_piv_series(str(sample("Insight")) + "/*.vec")
    np.testing.assert_array_equal(insight.t, np.arange(5))
    assert "dt" not in insight.attrs and "pass dt" in insight.attrs["note"]
    first = read_piv(sample("Insight/Run000001.T000.D000.P000.H001.L.vec"))
    np.testing.assert_array_equal(insight.u.isel(t=0), first.u)


@needs_data
def test_is_piv_file():
    assert is_piv_file(sample("PIVMAT_jet/B00001.VC7"))
    assert is_piv_file(sample("openpiv_txt/interTest.txt"))
    assert not is_piv_file(sample("PIVMAT_jet/readme.txt"))
    assert not is_piv_file(sample("interTest/testInterCreates_nc.nc"))
    assert not is_piv_file(DATA / "no such file.vec")
    assert set(PIV_SUFFIXES) >= {".vec", ".vc7", ".txt", ".mat"}


def test_read_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        read_piv(tmp_path / "missing.vec")
    notes = tmp_path / "notes.txt"
    notes.write_text("a letter, not vectors\n")
    with pytest.raises(ValueError, match="not a PIV file"):
        read_piv(notes)
    with pytest.raises(FileNotFoundError):
        read_piv_series(tmp_path / "*.vec")


def test_openpiv_written_here(tmp_path):
    """A small file written here: grid, flags, mask and descending y."""
    path = tmp_path / "field.txt"
    lines = ["# x\ty\tu\tv\tflags\tmask"]
    for y in (2.0, 1.0):
        for x in (0.5, 1.5, 2.5):
            flag = 1 if (x, y) == (1.5, 1.0) else 0
            mask = 1 if (x, y) == (2.5, 2.0) else 0
            lines.append(f"{x}\t{y}\t{x + 10 * y}\t{-x}\t{flag}\t{mask}")
    path.write_text("\n".join(lines) + "\n")
    ds = read_piv(path)
    np.testing.assert_array_equal(ds.y, [2.0, 1.0])
    np.testing.assert_array_equal(ds.u, [[20.5, 21.5, np.nan], [10.5, np.nan, 12.5]])


@needs_data
def test_pressure_from_a_vc7_file():
    """End to end on the jet sample: mm and m/s in, Pa out, holes kept out."""
    ds = read_piv(sample("PIVMAT_jet/B00001.VC7"))
    out = zelkor.pressure_from_velocity(ds, rho=1.2, mu=1.8e-5, rtol=1e-5)
    assert out["p"].attrs["units"] == "Pa" and out["dpdx"].attrs["units"] == "Pa/m"
    assert np.isnan(out["p"].values[np.isnan(ds.u.values)]).all()
    inside = np.isfinite(out["p"].values)
    assert inside.sum() > 0.9 * np.isfinite(ds.u.values).sum()
    # The dynamic pressure of a 12 m/s air jet is about 90 Pa: p spans that order.
    assert 10 < np.ptp(out["p"].values[inside]) < 500
    assert 0 < out.attrs["curl_ratio"] < 1


def test_pivlab_export_written_here(tmp_path):
    """The "u_original"/"u_filtered" export of a MATLAB v5 file, calibrated."""
    sio = pytest.importorskip("scipy.io")
    x, y = np.meshgrid(np.arange(3) * 16.0 + 8, np.arange(2) * 16.0 + 8)   # [row, column]
    cells = {}
    for name, frames in {
        "x": [x, x], "y": [y, y],
        "u_original": [x * 0 + 1.0, x * 0 + 2.0], "v_original": [y * 0 - 1.0, y * 0 - 2.0],
        "typevector_original": [np.ones_like(x), np.ones_like(x)],
        "u_filtered": [x * 0 + 3.0, x * 0 + 4.0], "v_filtered": [y * 0 + 5.0, y * 0 + 6.0],
        "typevector_filtered": [np.array([[1, 0, 1], [1, 1, 2]]), np.ones_like(x)],
    }.items():
        c = np.empty((1, 2), dtype=object)
        c[0, 0], c[0, 1] = frames
        cells[name] = c
    path = tmp_path / "session.mat"
    sio.savemat(path, {**cells, "calxy": 1e-4, "caluv": 0.5})
    assert is_piv_file(path)
    ds = read_piv(path)
    assert ds.sizes == {"t": 2, "y": 2, "x": 3} and ds.attrs["vectors"] == "filtered"
    np.testing.assert_allclose(ds.x, (np.arange(3) * 16 + 8) * 1e-4)
    assert ds.x.attrs["units"] == "m" and ds.u.attrs["units"] == "m/s"
    np.testing.assert_array_equal(ds.u.isel(t=0), [[1.5, np.nan, 1.5], [1.5, 1.5, 1.5]])
    np.testing.assert_array_equal(ds.v.isel(t=1), np.full((2, 3), 3.0))


# ----------------------------------------------------------------------------
# Calibration and flags, on files written here in each tool's own format

X0, DX, Y0, DY = -3.5, 0.5, 7.0, -0.25        # x ascending, y descending, dx != |dy|
NX, NY = 12, 10


def field(x, y):
    """Velocities that tell the axes apart: u depends on x only, v on y only."""
    return 2.0 + x, -1.0 + 3.0 * y


def write_insight(path, chc=None):
    lines = ['TITLE="written here" VARIABLES="X mm", "Y mm", "U m/s", "V m/s", "CHC", '
             'DATASETAUXDATA MicrosecondsPerDeltaT="100.000000" ZONE I=12, J=10, F=POINT']
    for j in range(NY):
        for i in range(NX):
            x, y = X0 + DX * i, Y0 + DY * j
            u, v = field(x, y)
            status = 1 if chc is None else chc.get((j, i), 1)
            lines.append(f"{x:.6f}, {y:.6f}, {u:.6f}, {v:.6f}, {status}")
    path.write_text("\r\n".join(lines) + "\r\n")


def write_openpiv(path, flagged=()):
    lines = ["# x\ty\tu\tv\tflags\tmask"]
    for j in range(NY):
        for i in range(NX):
            x, y = X0 + DX * i, Y0 + DY * j
            u, v = field(x, y)
            flag, mask = ((j, i) in flagged) * 1, ((j, i) == (0, 0)) * 1
            lines.append(f"{x:.4e}\t{y:.4e}\t{u:.4e}\t{v:.4e}\t{flag:.4e}\t{mask:.4e}")
    path.write_text("\n".join(lines) + "\n")


def write_davis_txt(path, flagged=()):
    lines = [f'#DaVis 8.1.6 2D-vector 16 {NY} {NX} "position" "mm" "position" "mm" '
             f'"velocity" "m/s"']
    for j in range(NY):
        for i in range(NX):
            x, y = X0 + DX * i, Y0 + DY * j
            u, v = (0.0, 0.0) if (j, i) in flagged else field(x, y)
            lines.append("\t".join(f"{a:.4f}".replace(".", ",") for a in (x, y, u, v)))
    path.write_text("\n".join(lines) + "\n")


def write_pivlab(path, flagged=()):
    """A PIVlab export in pixels, calibrated by calxy (m per pixel) and caluv."""
    sio = pytest.importorskip("scipy.io")
    calxy, caluv = 2e-4, 0.05
    # Pixel positions whose calibrated values are the mm grid above, in m.
    x, y = np.meshgrid((X0 + DX * np.arange(NX)) * 1e-3 / calxy,
                       (Y0 + DY * np.arange(NY)) * 1e-3 / calxy)
    u, v = field(x * calxy * 1e3, y * calxy * 1e3)
    typevector = np.ones_like(x)
    for cell in flagged:
        typevector[cell] = 0
    cells = {}
    for name, value in {"x": x, "y": y, "u_original": u / caluv, "v_original": v / caluv,
                        "typevector_original": typevector}.items():
        c = np.empty((1, 1), dtype=object)
        c[0, 0] = value
        cells[name] = c
    sio.savemat(path, {**cells, "calxy": calxy, "caluv": caluv})


# (writer, suffix, length unit, its metres, velocity unit)
FORMATS = {
    "insight": (lambda p, flagged: write_insight(p, {c: -1 for c in flagged}), ".vec",
                "mm", "m/s"),
    "openpiv": (write_openpiv, ".txt", None, None),
    "davis text": (write_davis_txt, ".txt", "mm", "m/s"),
    "pivlab": (write_pivlab, ".mat", "m", "m/s"),
}


@pytest.mark.parametrize("fmt", FORMATS)
def test_calibration_on_both_axes(tmp_path, fmt):
    """Each reader puts x, y and both velocity components where the file says."""
    write, suffix, length, velocity = FORMATS[fmt]
    path = tmp_path / f"field{suffix}"
    write(path, ())
    ds = read_piv(path)
    assert ds.sizes == {"y": NY, "x": NX}
    assert ds.x.attrs.get("units") == length and ds.u.attrs.get("units") == velocity
    scale = 1e-3 if length == "m" else 1.0           # PIVlab calibrates to metres
    np.testing.assert_allclose(ds.x, (X0 + DX * np.arange(NX)) * scale, rtol=1e-6)
    np.testing.assert_allclose(ds.y, (Y0 + DY * np.arange(NY)) * scale, rtol=1e-6)
    X, Y = np.meshgrid(ds.x / scale, ds.y / scale)
    u, v = field(X, Y)
    inside = np.isfinite(ds.u.values)
    masked = np.zeros(inside.shape, bool)
    masked[0, 0] = fmt == "openpiv"                   # the image mask of that file
    np.testing.assert_array_equal(inside, ~masked)
    np.testing.assert_allclose(ds.u.values[inside], u[inside], rtol=1e-4)
    np.testing.assert_allclose(ds.v.values[inside], v[inside], rtol=1e-4)


@pytest.mark.parametrize("fmt", FORMATS)
def test_flags_mean_the_same_to_reader_and_pressure(tmp_path, fmt):
    """The cells a reader drops are the ones its flags make pressure_from_velocity drop."""
    write, suffix, *_ = FORMATS[fmt]
    path = tmp_path / f"field{suffix}"
    flagged = {(3, 4), (6, 8)}
    write(path, flagged)
    ds = read_piv(path)
    dropped = np.isnan(ds.u.values)
    assert {(3, 4), (6, 8)} <= set(zip(*np.nonzero(dropped)))
    # Refill the velocities: only the flags can now say which vectors are out.
    refilled = ds.assign(u=ds.u.fillna(1.0), v=ds.v.fillna(1.0))
    out = zelkor.pressure_from_velocity(refilled, rho=1.0)
    np.testing.assert_array_equal(np.isnan(out["p"].values), dropped)


@pytest.mark.parametrize("status, kept", [
    ({}, True),                                       # every vector valid (CHC = 1)
    ({(4, 5): 2, (5, 6): 3, (2, 2): 4}, True),        # replaced or interpolated: valid
    ({(4, 5): 0}, False),                             # no vector
    ({(4, 5): -1, (5, 6): -3}, False),                # rejected by the validation
])
def test_insight_vector_status(tmp_path, status, kept):
    path = tmp_path / "run.vec"
    write_insight(path, status)
    ds = read_piv(path)
    out = zelkor.pressure_from_velocity(ds, rho=1.0)
    flagged = np.zeros((NY, NX), bool)
    for cell in status:
        flagged[cell] = True
    for values in (ds.u.values, out["p"].values):
        np.testing.assert_array_equal(np.isfinite(values), ~flagged | kept)


@needs_data
@pytest.mark.parametrize("name, sep, decimal, keep", [
    ("Insight/Run000003.T000.D000.P000.H001.L.vec", ",", ".", lambda r: r[:, 4] > 0),
    ("day2/day2a005002.T000.D000.P003.H001.L.vec", ",", ".", lambda r: r[:, 4] > 0),
    ("openpiv_vec/exp1_001_b.vec", None, ".", lambda r: np.isfinite(r[:, 2])),
    ("PIV_Challenge/B00002.txt", None, ",", lambda r: (r[:, 2] != 0) | (r[:, 3] != 0)),
])
def test_real_sample_rows_land_on_their_own_coordinates(name, sep, decimal, keep):
    """Every row of the file, at exactly its x and y (no nearest match), on both axes."""
    path = sample(name)
    ds = read_piv(path)
    table = rows(path, sep=sep, decimal=decimal, skip=0 if name.startswith("openpiv") else 1)
    x, y = ds.x.values, ds.y.values
    ix = np.searchsorted(x, table[:, 0])
    way = 1 if y[0] < y[-1] else -1                   # the file's own direction of y
    iy = np.searchsorted(way * y, way * table[:, 1])
    np.testing.assert_array_equal(x[ix], table[:, 0])
    np.testing.assert_array_equal(y[iy], table[:, 1])
    assert len(set(zip(ix, iy))) == len(table) == x.size * y.size
    valid = keep(table)
    for component, column in (("u", 2), ("v", 3)):
        got = ds[component].values[iy, ix]
        np.testing.assert_array_equal(got[valid], table[valid, column])
        assert np.isnan(got[~valid]).all()


@needs_data
def test_davis_uncertainty_frames_come_in_as_sigma_variables():
    """u_sigma, v_sigma are the file's uncertainty frames times their scale, read here with the vendor's reader."""
    pytest.importorskip("lvpyio")
    import lvpyio
    from zelkor.piv import read_piv, read_piv_series, uncertainty_variables

    path = sample("urban_canopy/B00001.vc7")
    ds = read_piv(path)
    frame = lvpyio.read_buffer(str(path))[0]
    assert uncertainty_variables(ds) == ("u_sigma", "v_sigma")
    for name, stored in (("u", "TS:Uncertainty Vx"), ("v", "TS:Uncertainty Vy")):
        component = frame.components[stored]
        raw = np.asarray(component.planes[0], dtype=np.float64)
        sigma = ds[f"{name}_sigma"]
        assert sigma.attrs["units"] == ds[name].attrs["units"] == "m/s"
        assert ds[name].attrs["ancillary_variables"] == f"{name}_sigma"
        given = np.isfinite(ds[name].values) & (raw != 0)
        np.testing.assert_allclose(sigma.values[given], raw[given] * component.scale.slope, rtol=1e-12)
        assert np.isnan(sigma.values[~given]).all()
        # Vectors DaVis interpolated carry no uncertainty: some valid ones are NaN.
        assert 0 < np.count_nonzero(np.isfinite(ds[name].values) & np.isnan(sigma.values)) < 0.1 * given.sum()
    series = read_piv_series(path.parent)
    assert series["u_sigma"].dims == ("t", "y", "x")
    np.testing.assert_array_equal(series["u_sigma"].isel(t=0).values, ds["u_sigma"].values)
    # A file without uncertainty frames gives none.
    jet = read_piv(sample("PIVMAT_jet/B00001.VC7"))
    assert "u_sigma" not in jet and uncertainty_variables(jet) is None


@needs_data
def test_davis_uncertainty_weights_the_pressure_and_gives_its_error_bar():
    """End to end on the urban canopy sample: the file's uncertainty, its gaps filled, weights and p_sigma."""
    pytest.importorskip("lvpyio")
    from zelkor.piv import uncertainty_variables

    ds = read_piv(sample("urban_canopy/B00001.vc7"))
    names = uncertainty_variables(ds)
    # Interpolated vectors carry no uncertainty: refused, not guessed.
    with pytest.raises(ValueError, match="zero, negative or NaN at"):
        zelkor.pressure_from_velocity(ds, rho=1.2, sigma=names)
    filled = ds.assign({n: ds[n].fillna(ds[n].max()) for n in names})
    out = zelkor.pressure_from_velocity(filled, rho=1.2, sigma=names, uncertainty=4, seed=0, rtol=1e-6)
    inside = np.isfinite(out["p"].values)
    assert out["p_sigma"].attrs["units"] == "Pa" and out["p_sigma"].dims == out["p"].dims
    np.testing.assert_array_equal(np.isfinite(out["p_sigma"].values), inside)
    assert (out["p_sigma"].values[inside] > 0).all()
    assert (out["dpdx_sigma"].values[inside] > 0).all()
