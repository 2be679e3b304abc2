"""The zelkor command line and the file formats behind it.

Every format round-trips a small analytic field through ``zelkor solve``; a
failed or interrupted run leaves neither an output nor a temporary file.
"""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import zelkor
from zelkor import io
from zelkor._io import hdf5
from zelkor.cli import main

xr = pytest.importorskip("xarray")
h5py = pytest.importorskip("h5py")

TOL = 3e-3  # O(h^2) discretisation error of the grid below


def analytic(nt=None):
    """Gradient of p = sin(2x) cos(y) + x y on (y, x[, t]) with y descending, and p (mean removed)."""
    x = np.linspace(0.0, 2.0, 33)
    y = np.linspace(1.5, 0.0, 25)
    t = 0.1 * np.arange(nt or 1)
    Y, X, T = np.meshgrid(y, x, t, indexing="ij")
    dpdx = (2 * np.cos(2 * X) * np.cos(Y) + Y) * (1 + T)
    dpdy = (-np.sin(2 * X) * np.sin(Y) + X) * (1 + T)
    p = (np.sin(2 * X) * np.cos(Y) + X * Y) * (1 + T)
    p -= p.mean(axis=(0, 1))
    dims = ("y", "x", "t")
    ds = xr.Dataset({"dpdx": (dims, dpdx, {"units": "Pa/m"}), "dpdy": (dims, dpdy, {"units": "Pa/m"})},
                    coords={"x": ("x", x, {"units": "m"}), "y": ("y", y, {"units": "m"}), "t": t})
    if nt is None:
        return ds.isel(t=0, drop=True), p[..., 0]
    return ds, p


def matlab_73(path, arrays):
    """A v7.3 file as MATLAB writes it: HDF5 after a 512-byte header, axes reversed."""
    with h5py.File(path, "w", userblock_size=512) as f:
        for name, a in arrays.items():
            a = np.atleast_2d(a)
            d = f.create_dataset(name, data=a.T)
            d.attrs["MATLAB_class"] = np.bytes_("double")
    with open(path, "r+b") as f:
        f.write(b"MATLAB 7.3 MAT-file, Platform: GLNXA64".ljust(116) + bytes(12))


def write_input(ds, path):
    """The gradient file of `ds` at `path`; .mat73 means a MATLAB v7.3 file written with h5py."""
    if path.endswith(".mat73"):
        path = path[:-2]
        grids = np.meshgrid(ds.x.values, ds.y.values)  # MATLAB's meshgrid: ny-by-nx
        matlab_73(path, {"x": grids[0], "y": grids[1], "dpdx": ds.dpdx.values, "dpdy": ds.dpdy.values})
    else:
        io.write(ds, path)
    return path


INPUTS = ["in.nc", "in.zarr", "in.h5", "in.mat", "in.mat73", "in.npz"]
OUTPUTS = ["out.nc", "out.zarr", "out.h5", "out.mat", "out.npz"]


def only(folder, *names):
    assert sorted(os.listdir(folder)) == sorted(names)


@pytest.mark.parametrize("name", INPUTS)
def test_every_input_format(tmp_path, name):
    ds, expected = analytic()
    src = write_input(ds, str(tmp_path / name))
    assert main(["solve", src, "-o", str(tmp_path / "out.nc"), "--rtol", "1e-10"]) == 0
    out = zelkor.open(tmp_path / "out.nc")
    assert out.p.dims == ("y", "x")
    assert out.p.attrs.get("units") == (None if name == "in.mat73" else "Pa")  # MATLAB's own files carry none
    np.testing.assert_array_equal(out.y.values, ds.y.values)
    assert np.abs(out.p.values - expected).max() < TOL
    only(tmp_path, os.path.basename(src), "out.nc")


@pytest.mark.parametrize("name, extra", [(n, []) for n in OUTPUTS] + [("out.mat", ["--mat-version", "7.3"])])
def test_every_output_format(tmp_path, name, extra):
    ds, expected = analytic()
    io.write(ds, tmp_path / "in.nc")
    assert main(["solve", str(tmp_path / "in.nc"), "-o", str(tmp_path / name), "--rtol", "1e-10"] + extra) == 0
    out = zelkor.open(tmp_path / name).load()
    assert out.p.dims == ("y", "x") and out.p.attrs["units"] == "Pa"
    assert out.p.attrs["converged"] == 1 and out.p.attrs["reason"] == "converged"
    assert np.abs(out.p.values - expected).max() < TOL


@pytest.mark.parametrize("name, extra", [("series.nc", []), ("series.zarr", []), ("series.h5", []),
                                         ("series.mat", ["--mat-version", "7.3"]), ("series.npz", [])])
def test_series_streamed_in_blocks(tmp_path, monkeypatch, name, extra):
    """Blocks of 3 snapshots: each block solved once, whatever the variables written from it."""
    from zelkor import series

    ds, expected = analytic(nt=7)
    io.write(ds, tmp_path / "in.nc")
    blocks = []
    real = series.solve_chunk
    monkeypatch.setattr(series, "solve_chunk", lambda comps, *a, **k: blocks.append(len(comps[0])) or real(comps, *a, **k))
    assert main(["solve", str(tmp_path / "in.nc"), "-o", str(tmp_path / name), "--chunk", "3",
                 "--workers", "2", "--rtol", "1e-10", "--no-progress"] + extra) == 0
    assert sorted(blocks) == [1, 3, 3]
    out = zelkor.open(tmp_path / name).load()
    assert out.p.dims == ("y", "x", "t") and out.iterations.dims == ("t",)
    assert out.converged.values.all()
    assert np.abs(out.p.values - expected).max() < TOL


def test_progress_bar_of_a_series(tmp_path, capsys):
    pytest.importorskip("tqdm")
    ds, _ = analytic(nt=6)
    io.write(ds, tmp_path / "in.nc")
    assert main(["solve", str(tmp_path / "in.nc"), "-o", str(tmp_path / "out.nc"), "--chunk", "2", "--progress"]) == 0
    assert "6/6" in capsys.readouterr().err


def test_file_round_trip_keeps_everything(tmp_path):
    """Writers and readers alone: values, dtypes, dims, coordinates and attributes."""
    ds, _ = analytic(nt=3)
    ds["dpdx"] = ds.dpdx.astype(np.float32)
    ds = ds.assign_coords(converged=("t", [True, False, True]), reason=("t", ["converged", "no progress", "x"]))
    ds.attrs["title"] = "run 3"
    for name in OUTPUTS + ["out73.mat"]:
        path = tmp_path / name
        io.write(ds, path, mat_version="7.3" if "73" in name else "5")
        back = zelkor.open(path).load()
        assert set(back.variables) == set(ds.variables), name
        for v in ds.variables:
            assert back[v].dims == ds[v].dims and back[v].dtype == ds[v].dtype, (name, v)
            np.testing.assert_array_equal(back[v].values, ds[v].values)
            # Self-describing files also name every variable (CF): the rest is as it was.
            cf = not name.endswith((".npz", ".mat"))
            assert {k: a for k, a in back[v].attrs.items() if not cf or k in ds[v].attrs} == ds[v].attrs, (name, v)
            assert not cf or "long_name" in back[v].attrs, (name, v)
        assert back.attrs["title"] == "run 3"


def test_matlab_axes_come_out_in_matlab_order(tmp_path):
    """A field that is ny-by-nx in MATLAB is (ny, nx), for v5 (scipy.io) and v7.3 (h5py) alike."""
    scipy_io = pytest.importorskip("scipy.io")
    a = np.arange(12.0).reshape(3, 4)
    scipy_io.savemat(tmp_path / "v5.mat", {"dpdx": a})
    matlab_73(tmp_path / "v73.mat", {"dpdx": a})
    for name in ("v5.mat", "v73.mat"):
        np.testing.assert_array_equal(zelkor.open(tmp_path / name).dpdx.values, a)


def test_info(tmp_path, capsys):
    ds, _ = analytic(nt=4)
    io.write(ds, tmp_path / "in.nc")
    assert main(["info", str(tmp_path / "in.nc")]) == 0
    text = capsys.readouterr().out
    assert "dimensions: y = 25, x = 33, t = 4" in text
    assert "dpdx  (y, x, t)  float64  25 x 33 x 4  [Pa/m]" in text
    assert "step -0.0625  (descending)" in text
    assert "x = x (spacing 0.0625 m), y = y (spacing 0.0625 m, descending); 4 snapshots along t; p in Pa" in text


def test_spacing_and_indexing_from_the_command_line(tmp_path):
    ds, expected = analytic()
    ascending = ds.isel(y=slice(None, None, -1))
    bare = ascending.drop_vars(["x", "y"]).rename(y="j", x="i").transpose("i", "j")
    io.write(bare, tmp_path / "in.npz")
    args = ["solve", str(tmp_path / "in.npz"), "-o", str(tmp_path / "out.nc"), "--rtol", "1e-10",
            "--spacing", "0.0625,0.0625", "--indexing", "ij"]
    assert main(args) == 0
    got = zelkor.open(tmp_path / "out.nc").p
    assert got.dims == ("i", "j")
    assert np.abs(got.values - expected[::-1].T).max() < TOL
    # dimensions named y, x: the names win over --indexing
    io.write(ds, tmp_path / "named.nc")
    assert main(["solve", str(tmp_path / "named.nc"), "-o", str(tmp_path / "named_p.nc"), "--rtol", "1e-10",
                 "--indexing", "ij"]) == 0
    assert np.abs(zelkor.open(tmp_path / "named_p.nc").p.values - expected).max() < TOL
    # partly named (x, j): refused without --indexing, which then says which is which
    partly = ascending.drop_vars("y").rename(y="j").transpose("x", "j")
    io.write(partly, tmp_path / "partly.nc")
    out = ["-o", str(tmp_path / "partly_p.nc"), "--rtol", "1e-10", "--spacing", "0.0625,0.0625"]
    assert main(["solve", str(tmp_path / "partly.nc"), *out]) == 1
    assert main(["solve", str(tmp_path / "partly.nc"), *out, "--indexing", "ij"]) == 0
    assert np.abs(zelkor.open(tmp_path / "partly_p.nc").p.values - expected[::-1].T).max() < TOL


def test_python_m_zelkor(tmp_path):
    ds, expected = analytic()
    io.write(ds, tmp_path / "in.h5")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-m", "zelkor", "solve", str(tmp_path / "in.h5"), "-o",
                          str(tmp_path / "out.zarr"), "--stencil", "cell-centered", "--method", "cg"],
                         env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    out = zelkor.open(tmp_path / "out.zarr")
    assert out.p.attrs["stencil"] == "cell-centered" and np.abs(out.p.values - expected).max() < TOL
    run = subprocess.run([sys.executable, "-m", "zelkor", "solve", "--stencil", "nine-point", "x", "-o", "y.nc"],
                         env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 2 and run.stderr.startswith("zelkor: error: argument --stencil")


def _nonuniform(tmp_path):
    ds, _ = analytic()
    x = ds.x.values.copy()
    x[10:] += 0.01
    io.write(ds.assign_coords(x=x), tmp_path / "in.nc")


def _plain(tmp_path):
    io.write(analytic()[0], tmp_path / "in.nc")


@pytest.mark.parametrize("make, args, code, message", [
    (None, ["solve", "missing.nc", "-o", "out.nc"], 1, "no such file or folder: missing.nc"),
    (_plain, ["solve", "in.nc", "-o", "out.nc", "--vars", "u,v"], 1, "variable 'u' is not in the dataset"),
    (_nonuniform, ["solve", "in.nc", "-o", "out.nc"], 1, "coordinate 'x' is not uniform"),
    (_plain, ["solve", "in.nc", "-o", "out.txt"], 1, "cannot tell the output format"),
    (_plain, ["solve", "in.nc", "-o", "out.nc", "--time-dim", "t"], 1, "time dimension 't' is not a dimension"),
    (_plain, ["solve", "in.nc", "-o", "out.nc", "--from-velocity"], 1, "--from-velocity needs --rho"),
    (_plain, ["solve", "in.nc", "-o", "in.nc"], 1, "the output would overwrite the input"),
    (_plain, ["solve", "in.nc", "-o", "nowhere/out.nc"], 1, "no such folder for the output"),
    (_plain, ["info", "missing.h5"], 1, "no such file or folder: missing.h5"),
    (_plain, ["solve", "in.nc", "-o", "out.nc", "--stencil", "nine-point"], 2, "argument --stencil"),
    (_plain, ["solve", "in.nc", "-o", "out.nc", "--spacing", "1,-1"], 2, "1 to 3 positive numbers"),
    (_plain, ["solve", "in.nc", "-o", "out.nc", "--rtol", "small"], 2, "argument --rtol"),
    (_plain, ["solve", "in.nc"], 2, "the following arguments are required: -o/--output"),
    (_plain, ["solve", "in.nc", "-o", "out.nc", "--sigma", "0"], 2, "argument --sigma"),
    (_plain, ["solve", "in.nc", "-o", "out.nc", "--sigma", "a,,b"], 2, "argument --sigma"),
    (_plain, ["solve", "in.nc", "-o", "out.nc", "--uncertainty", "8"], 2, "--uncertainty needs --sigma"),
    (_plain, ["solve", "in.nc", "-o", "out.nc", "--sigma", "0.1", "--uncertainty", "1"], 2, "argument --uncertainty"),
    (_plain, ["solve", "in.nc", "-o", "out.nc", "--sigma", "0.1", "--seed", "3"], 2, "--seed goes with --uncertainty"),
    (_plain, ["solve", "in.nc", "-o", "out.nc", "--sigma", "dpdx_sigma"], 1, "no variable 'dpdx_sigma'"),
    (_plain, ["solve", "in.nc", "-o", "out.nc", "--sigma", "estimate", "--from-velocity", "--rho", "1"], 2,
     "--sigma estimate does not go with --from-velocity"),
    (None, ["frobnicate"], 2, "invalid choice: 'frobnicate'"),
])
def test_errors(tmp_path, monkeypatch, capsys, make, args, code, message):
    monkeypatch.chdir(tmp_path)
    if make is not None:
        make(tmp_path)
    before = sorted(os.listdir(tmp_path))
    assert main(args) == code
    err = capsys.readouterr().err
    assert err.startswith("zelkor: error: ") and message in err and err.count("\n") == 1, err
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("failure, code", [(OSError("disk full"), 1), (KeyboardInterrupt(), 130)])
@pytest.mark.parametrize("name", ["out.nc", "out.zarr", "out.h5"])
def test_failed_write_leaves_nothing(tmp_path, monkeypatch, capsys, failure, code, name):
    """The writer fails half-way, after the temporary output has data in it."""
    ds, _ = analytic(nt=4)
    io.write(ds, tmp_path / "in.nc")
    if name.endswith(".h5"):
        real, calls = hdf5._store, []

        def broken(data, d, transpose, pending):
            real(data, d, transpose, pending)
            calls.append(data)
            if len(calls) == 3:
                raise failure

        monkeypatch.setattr(hdf5, "_store", broken)
    else:
        method = "to_zarr" if name.endswith(".zarr") else "to_netcdf"
        real = getattr(xr.Dataset, method)

        def broken(self, path, **k):
            real(self, path, **k)  # the whole output written, not yet in place
            raise failure

        monkeypatch.setattr(xr.Dataset, method, broken)
    assert main(["solve", str(tmp_path / "in.nc"), "-o", str(tmp_path / name), "--no-progress"]) == code
    only(tmp_path, "in.nc")
    assert capsys.readouterr().err.startswith("zelkor: ")


def test_killed_run_leaves_nothing(tmp_path):
    """SIGTERM in the middle of a long series: no output, no temporary file."""
    ds, _ = analytic(nt=400)
    io.write(ds, tmp_path / "in.nc")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.Popen([sys.executable, "-m", "zelkor", "solve", str(tmp_path / "in.nc"), "-o",
                              str(tmp_path / "out.nc"), "--method", "cg", "--rtol", "1e-12", "--chunk", "4",
                              "--workers", "1", "--no-progress"],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    # Signalled once the temporary output holds data: the run is writing.
    while not any(".zelkor-tmp-" in n and os.path.getsize(tmp_path / n) > 0 for n in os.listdir(tmp_path)):
        assert child.poll() is None, child.communicate()
        assert time.monotonic() < deadline
        time.sleep(0.01)
    child.send_signal(signal.SIGTERM)
    _, err = child.communicate(timeout=60)
    assert child.returncode == 143, err
    assert "terminated" in err
    only(tmp_path, "in.nc")


def test_sigterm_lost_in_a_finalizer_still_ends_the_run(tmp_path, monkeypatch, capsys):
    """Python drops an exception raised in a finalizer: a SIGTERM that lands in one still ends the run."""
    from dask.callbacks import Callback

    ds, _ = analytic(nt=40)
    io.write(ds, tmp_path / "in.nc")
    lost = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: lost.append(u.exc_type))

    class Finalizer:
        def __del__(self):
            signal.getsignal(signal.SIGTERM)(signal.SIGTERM, None)

    def first_task(key, dsk, state):
        if not lost:
            Finalizer()  # dropped at once: the handler runs in its __del__

    with Callback(pretask=first_task):
        code = main(["solve", str(tmp_path / "in.nc"), "-o", str(tmp_path / "out.nc"), "--method", "cg",
                     "--chunk", "4", "--workers", "1", "--no-progress"])
    assert [t.__name__ for t in lost] == ["_Terminated"]
    assert code == 143
    assert "terminated" in capsys.readouterr().err
    only(tmp_path, "in.nc")


def test_from_velocity(tmp_path):
    """Solid-body rotation u = -w y, v = w x: p = rho w^2 r^2 / 2."""
    pytest.importorskip("zelkor.velocity")
    w, rho = 2.0, 1000.0
    x = np.linspace(-1, 1, 33)
    y = np.linspace(1, -1, 29)
    Y, X = np.meshgrid(y, x, indexing="ij")
    ds = xr.Dataset({"u": (("y", "x"), -w * Y, {"units": "m/s"}), "v": (("y", "x"), w * X, {"units": "m/s"})},
                    coords={"x": ("x", x, {"units": "m"}), "y": ("y", y, {"units": "m"})})
    io.write(ds, tmp_path / "vel.nc")
    assert main(["solve", "--from-velocity", "--rho", str(rho), "--mu", "1e-3", str(tmp_path / "vel.nc"),
                 "-o", str(tmp_path / "p.nc"), "--rtol", "1e-10"]) == 0
    p = zelkor.open(tmp_path / "p.nc").p
    expected = rho * w**2 * (X**2 + Y**2) / 2
    expected -= expected.mean()
    assert p.dims == ("y", "x")
    assert np.abs(p.values - expected).max() < 1e-6 * np.abs(expected).max()  # linear velocity: exact up to the solve
    # Clean data keep the differences; --smoothing asks for the fit, which a
    # linear field also meets exactly.
    assert zelkor.open(tmp_path / "p.nc").attrs["scheme"] == "differences"
    assert main(["solve", "--from-velocity", "--rho", str(rho), "--smoothing", "fit", str(tmp_path / "vel.nc"),
                 "-o", str(tmp_path / "fit.nc"), "--rtol", "1e-10"]) == 0
    fitted = zelkor.open(tmp_path / "fit.nc")
    assert fitted.attrs["scheme"] == "fit"
    assert np.abs(fitted.p.values - expected).max() < 1e-6 * np.abs(expected).max()


def test_from_velocity_with_the_velocity_sigma(tmp_path):
    """--sigma is the velocity's with --from-velocity: p_sigma is that of pressure_from_velocity with the same
    noise model and seed, not that of a gradient noise of the same number."""
    pytest.importorskip("zelkor.velocity")
    rng = np.random.default_rng(5)
    x, y = np.linspace(0, 1, 24), np.linspace(0, 0.8, 20)
    Y, X = np.meshgrid(y, x, indexing="ij")
    u = np.sin(np.pi * X) * np.cos(np.pi * Y) + 0.01 * rng.standard_normal(X.shape)
    v = -np.cos(np.pi * X) * np.sin(np.pi * Y) + 0.01 * rng.standard_normal(X.shape)
    ds = xr.Dataset({"u": (("y", "x"), u, {"units": "m/s"}), "v": (("y", "x"), v, {"units": "m/s"})},
                    coords={"x": ("x", x, {"units": "m"}), "y": ("y", y, {"units": "m"})})
    io.write(ds, tmp_path / "vel.nc")
    assert main(["solve", "--from-velocity", "--rho", "2", str(tmp_path / "vel.nc"), "-o", str(tmp_path / "p.nc"),
                 "--sigma", "0.01", "--uncertainty", "8", "--seed", "4", "-q"]) == 0
    out = zelkor.open(tmp_path / "p.nc")
    expected = zelkor.pressure_from_velocity(ds, rho=2.0, sigma=0.01, uncertainty=8, seed=4)
    np.testing.assert_allclose(out.p_sigma.values, expected.p_sigma.values, rtol=1e-12)
    np.testing.assert_allclose(out.p.values, expected.p.values, rtol=1e-12, atol=1e-12)
    assert np.all(np.isfinite(out.p_sigma.values)) and out.p_sigma.values.max() > 0


def test_from_velocity_folder_of_piv_files(tmp_path):
    """A folder of OpenPIV text files of the same rotation: the pressure of each snapshot."""
    pytest.importorskip("zelkor.piv")
    w, rho = 0.1, 2.0
    x, y = np.arange(-7.5, 8.0, 1.0), np.arange(5.5, -6.0, -1.0)
    folder = tmp_path / "piv"
    folder.mkdir()
    for k in range(3):
        lines = ["# x\ty\tu\tv\tflags\tmask"]
        lines += [f"{a}\t{b}\t{-w * b}\t{w * a}\t0\t0" for b in y for a in x]
        (folder / f"frame{k:03d}.txt").write_text("\n".join(lines) + "\n")
    assert zelkor.open(folder / "frame000.txt").u.dims == ("y", "x")
    assert main(["solve", "--from-velocity", "--rho", str(rho), str(folder), "-o", str(tmp_path / "p.nc"),
                 "--rtol", "1e-10"]) == 0
    p = zelkor.open(tmp_path / "p.nc").p.transpose("t", "y", "x")
    Y, X = np.meshgrid(y, x, indexing="ij")
    expected = rho * w**2 * (X**2 + Y**2) / 2
    expected -= expected.mean()
    assert p.shape == (3,) + X.shape
    assert np.abs(p.values - expected).max() < 1e-6 * np.abs(expected).max()  # linear velocity: exact up to the solve


# ----------------------------------------------------------------------------
# Exit codes, messages and the summary line

def _series_with_a_hole(tmp_path):
    """Three snapshots; the second one all NaN (no cell to solve)."""
    ds, _ = analytic(nt=3)
    ds["dpdx"][..., 1] = np.nan
    ds["dpdy"][..., 1] = np.nan
    io.write(ds, tmp_path / "in.nc")


def _all_nan(tmp_path):
    ds, _ = analytic()
    io.write(ds * np.nan, tmp_path / "in.nc")


@pytest.mark.parametrize("make, extra, code, summary", [
    (_plain, [], 0, "converged 1 of 1, "),
    (_plain, ["--method", "multigrid", "--maxiter", "1", "--rtol", "1e-14"], 3, "converged 0 of 1, 1 iterations"),
    (_all_nan, [], 3, "converged 0 of 1"),
    (_series_with_a_hole, ["--no-progress"], 3, "converged 2 of 3"),
    (_plain, ["-q"], 0, None),
    (_plain, ["-q", "--method", "multigrid", "--maxiter", "1", "--rtol", "1e-14"], 3, "did not converge"),
])
def test_exit_code_and_summary(tmp_path, capsys, make, extra, code, summary):
    """0 only when every snapshot converged on cells to solve; stderr holds zelkor's one-line messages only."""
    make(tmp_path)
    assert main(["solve", str(tmp_path / "in.nc"), "-o", str(tmp_path / "out.nc")] + extra) == code
    err = capsys.readouterr().err
    lines = err.splitlines()
    assert all(line.startswith("zelkor: ") for line in lines), err
    last = [line for line in lines if not line.startswith(("zelkor: warning: ", "zelkor: error: "))]
    if summary is None:
        assert last == []
    else:
        assert len(last) == 1 and last[0].startswith(f"zelkor: {tmp_path / 'out.nc'}: ") and summary in last[0], err
    assert os.path.exists(tmp_path / "out.nc")  # a failed solve is still written, for a look at it


def test_warnings_are_one_line_each(tmp_path, capsys):
    """A solve that stops early warns; the command line prints it as one line, the library's class unchanged."""
    _plain(tmp_path)
    ds, _ = analytic()
    with pytest.warns(zelkor.ConvergenceWarning):  # the library, outside the command line
        zelkor.solve(ds.dpdx.values, ds.dpdy.values, spacing=0.0625, indexing="xy", method="multigrid", maxiter=1,
                     rtol=1e-14)
    assert main(["solve", str(tmp_path / "in.nc"), "-o", str(tmp_path / "out.nc"), "--method", "multigrid",
                 "--maxiter", "1", "--rtol", "1e-14"]) == 3
    warned = [line for line in capsys.readouterr().err.splitlines() if line.startswith("zelkor: warning: ")]
    assert len(warned) >= 1 and "stopped before meeting its tolerance" in warned[0]


def test_version_and_exit_codes_in_help(capsys):
    with pytest.raises(SystemExit) as stop:
        zelkor.cli._parser().parse_args(["--version"])
    assert stop.value.code == 0 and capsys.readouterr().out.strip() == f"zelkor {zelkor.__version__}"
    assert main(["solve", "--help"]) == 0
    text = capsys.readouterr().out
    for code, meaning in zelkor.cli.EXIT_CODES.items():
        assert f"{code:<4} {meaning}" in text


def test_format_chosen_explicitly(tmp_path):
    _plain(tmp_path)
    assert main(["solve", str(tmp_path / "in.nc"), "-o", str(tmp_path / "p.data"), "--format", "npz", "-q"]) == 0
    assert io.detect_format(tmp_path / "p.data") == "npz"
    assert zelkor.open(tmp_path / "p.data", format="npz").p.dims == ("y", "x")


# ----------------------------------------------------------------------------
# Outputs: nothing replaced that is not asked for, never an input

def test_existing_output_needs_overwrite(tmp_path, capsys):
    _plain(tmp_path)
    (tmp_path / "out.nc").write_text("keep me")
    args = ["solve", str(tmp_path / "in.nc"), "-o", str(tmp_path / "out.nc"), "-q"]
    assert main(args) == 1
    assert "exists" in capsys.readouterr().err and (tmp_path / "out.nc").read_text() == "keep me"
    assert main(args + ["--overwrite"]) == 0
    assert zelkor.open(tmp_path / "out.nc").p.dims == ("y", "x")


def _input_in_zarr_folder(tmp_path):
    (tmp_path / "r.zarr").mkdir()
    io.write(analytic()[0], tmp_path / "r.zarr" / "in.nc")


def _symlinked_input(tmp_path):
    io.write(analytic()[0], tmp_path / "data.nc")
    (tmp_path / "link.nc").symlink_to(tmp_path / "data.nc")


def _plain_folder(tmp_path):
    _plain(tmp_path)
    (tmp_path / "notes.zarr").mkdir()
    (tmp_path / "notes.zarr" / "notes.txt").write_text("mine")


@pytest.mark.parametrize("make, args, message", [
    (_input_in_zarr_folder, ["r.zarr/in.nc", "-o", "r.zarr"], "would overwrite the input"),
    (_symlinked_input, ["link.nc", "-o", "data.nc"], "would overwrite the input"),
    (_plain_folder, ["in.nc", "-o", "notes.zarr"], "not a Zarr store"),
])
def test_output_never_replaces_an_input_or_a_foreign_folder(tmp_path, monkeypatch, capsys, make, args, message):
    """Even with --overwrite: before, these runs exited 0 and deleted the input or the folder's contents."""
    monkeypatch.chdir(tmp_path)
    make(tmp_path)
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    assert main(["solve", *args, "--overwrite"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("zelkor: error: ") and message in err and err.count("\n") == 1, err
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before


# ----------------------------------------------------------------------------
# Inputs

def _velocity(tmp_path, units="m/s"):
    x, y = np.linspace(-1, 1, 9), np.linspace(1, -1, 7)
    Y, X = np.meshgrid(y, x, indexing="ij")
    attrs = {"units": units} if units else {}
    ds = xr.Dataset({"u": (("y", "x"), -Y, attrs), "v": (("y", "x"), X, attrs)},
                    coords={"x": ("x", x, {"units": "mm"}), "y": ("y", y, {"units": "mm"})})
    io.write(ds, tmp_path / "vel.nc")


@pytest.mark.parametrize("units, extra", [("m/s", []), ("m/s", ["--vars", "u,v"]), ("mm s-1", ["--vars", "v,u"]),
                                          (None, [])])
def test_velocity_file_is_pointed_to_from_velocity(tmp_path, capsys, units, extra):
    """Before, --vars u,v "solved" a velocity as a gradient, with units "(m/s) mm"."""
    _velocity(tmp_path, units)
    assert main(["solve", str(tmp_path / "vel.nc"), "-o", str(tmp_path / "p.nc")] + extra) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"zelkor: error: {tmp_path / 'vel.nc'}: ") and "use --from-velocity" in err, err
    assert not os.path.exists(tmp_path / "p.nc")


def _rotation_frames(folder, scales):
    """OpenPIV text files of solid-body rotations u = -w y, v = w x, frame k with w = scales[k]."""
    x, y = np.arange(-3.5, 4.0, 1.0), np.arange(2.5, -3.0, -1.0)
    folder.mkdir()
    for name, w in scales.items():
        lines = ["# x\ty\tu\tv\tflags\tmask"] + [f"{a}\t{b}\t{-w * b}\t{w * a}\t0\t0" for b in y for a in x]
        (folder / name).write_text("\n".join(lines) + "\n")


@pytest.mark.parametrize("quoted", [True, False])
def test_glob_of_piv_files_in_natural_order(tmp_path, quoted):
    """'run/f*.txt' expanded by the tool (quoted) or by the shell (several inputs): f2 before f10 either way."""
    pytest.importorskip("zelkor.piv")
    scales = {"f1.txt": 1.0, "f2.txt": 2.0, "f10.txt": 3.0}
    _rotation_frames(tmp_path / "run", scales)
    inputs = [str(tmp_path / "run" / "f*.txt")] if quoted else [str(tmp_path / "run" / n) for n in ("f10.txt", "f2.txt", "f1.txt")]
    assert main(["solve", "--from-velocity", "--rho", "1", *inputs, "-o", str(tmp_path / "p.nc"), "-q",
                 "--no-progress"]) == 0
    p = zelkor.open(tmp_path / "p.nc").p.load()
    time_dim = next(d for d in p.dims if d not in ("x", "y"))
    peak = np.nanmax(p.values, axis=tuple(k for k, d in enumerate(p.dims) if d != time_dim))
    np.testing.assert_allclose(peak / peak[0], [1.0, 4.0, 9.0], rtol=1e-6)  # p scales as w^2


def test_glob_without_a_match_and_gradient_files_given_as_several(tmp_path, capsys):
    _plain(tmp_path)
    io.write(analytic()[0], tmp_path / "in2.nc")
    assert main(["solve", str(tmp_path / "none*.nc"), "-o", str(tmp_path / "p.nc")]) == 1
    assert "no file matches" in capsys.readouterr().err
    assert main(["solve", str(tmp_path / "in.nc"), str(tmp_path / "in2.nc"), "-o", str(tmp_path / "p.nc")]) == 1
    assert "must all be PIV files" in capsys.readouterr().err


def test_coord_rtol_reaches_the_grid_check(tmp_path, capsys):
    """Coordinates printed with round-off: refused by default, accepted with a wider --coord-rtol."""
    ds, expected = analytic()
    x = ds.x.values.copy()
    x[5] += 0.05 * (x[1] - x[0])
    io.write(ds.assign_coords(x=x), tmp_path / "in.nc")
    args = ["solve", str(tmp_path / "in.nc"), "-o", str(tmp_path / "p.nc"), "--rtol", "1e-10", "-q"]
    assert main(args) == 1
    assert "not uniform" in capsys.readouterr().err
    assert main(args + ["--coord-rtol", "0.2"]) == 0
    assert np.abs(zelkor.open(tmp_path / "p.nc").p.values - expected).max() < TOL
    capsys.readouterr()
    for extra, shown in (([], "not uniform"), (["--coord-rtol", "0.2"], "x = x (spacing 0.0625")):
        assert main(["info", str(tmp_path / "in.nc"), *extra]) == 0
        assert shown in capsys.readouterr().out


VELOCITY = ["--from-velocity", "--rho", "1"]


@pytest.mark.parametrize("name, make, extra", [
    ("in.npz", lambda p: p.write_bytes(b""), []),
    ("in.npz", lambda p: p.write_bytes(b"PK\x03\x04 truncated"), []),
    ("in.mat", lambda p: p.write_bytes(b"MATLAB 5.0 MAT-file truncated"), []),
    ("in.npz", lambda p: np.savez(p, dpdx=np.ones((3, 4)), dpdy=np.ones((3, 4)), zelkor_meta=np.array("[1, 2]")), []),
    ("in.vec", lambda p: p.write_bytes(b""), VELOCITY),
    ("in.txt", lambda p: p.write_text("# x\ty\tu\tv\tflags\tmask\n0\t0\t1\t1\t0\t0\n1\t0\n"), VELOCITY),
])
def test_unreadable_input_is_one_line(tmp_path, capsys, name, make, extra):
    make(tmp_path / name)
    assert main(["solve", str(tmp_path / name), "-o", str(tmp_path / "p.nc"), *extra]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"zelkor: error: {tmp_path / name}: ") and err.count("\n") == 1, err
