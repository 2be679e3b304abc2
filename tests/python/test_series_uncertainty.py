"""The noise of the gradient through series, datasets, files and the command line.

A series must give, snapshot by snapshot, what `zelkor.solve` gives for the
same sigma, start and seed: snapshot i draws from the i-th generator spawned
from ``numpy.random.SeedSequence(seed)``, whatever the workers, the chunks or
the scheduler.  The fields below make a slip show: the sigma of each
snapshot differs (a noisy patch that moves, a hole of infinite sigma in one
snapshot only), so a snapshot solved with another's sigma, or drawing from
another's generator, gives other bits.
"""

import numpy as np
import pytest

import zelkor
from zelkor import io
from zelkor.cli import main
from zelkor.series import solve_series

from test_zelkor_conventions import _checker_report
from test_zelkor_series import thread_client  # noqa: F401  (a cluster of two threads: scheduler, client)

xr = pytest.importorskip("xarray")

SPACING = (0.05, 0.04)
NT, NY, NX = 6, 20, 24
K = 6  # draws: enough to tell generators apart, few enough to be quick


def truth():
    """p = sin(2x) cos(y) + x y on [t, y, x] ("xy"), and its exact gradient."""
    x = SPACING[0] * np.arange(NX)
    y = SPACING[1] * np.arange(NY)
    X, Y = np.meshgrid(x, y)
    t = 0.1 * np.arange(NT)[:, None, None]
    p = (np.sin(2 * X) * np.cos(Y) + X * Y) * (1 + t)
    return p, (2 * np.cos(2 * X) * np.cos(Y) + Y) * (1 + t), (-np.sin(2 * X) * np.sin(Y) + X) * (1 + t)


def moving_patch():
    """Per-snapshot sigma (t, y, x): 0.02 everywhere, 0.5 on a patch that moves two cells
    per snapshot, and in snapshot 2 a 3 x 3 hole of infinite sigma in both components."""
    sigma = np.full((NT, NY, NX), 0.02)
    for k in range(NT):
        sigma[k, 4:9, 3 + 2 * k:8 + 2 * k] = 0.5
    sigma[2, 12:15, 15:18] = np.inf
    return sigma


@pytest.fixture(scope="module")
def noisy():
    """The gradient with the noise `moving_patch` says, and that sigma."""
    _, sx, sy = truth()
    sigma = moving_patch()
    rng = np.random.default_rng(7)
    finite = np.where(np.isfinite(sigma), sigma, 0.0)
    return sx + finite * rng.standard_normal(sx.shape), sy + finite * rng.standard_normal(sy.shape), sigma


OPTIONS = dict(spacing=SPACING, method="multigrid", rtol=1e-9, threads=1)


def single(Sx, Sy, sigma_of, *, seed=None, starts=None, **kw):
    """zelkor.solve snapshot by snapshot, with snapshot k's sigma `sigma_of(k)`: what a
    series must give bit for bit.  `seed`: snapshot k draws from the k-th child of
    SeedSequence(seed).  `starts`: the snapshots that start a chunk (the others start
    from the pressure before them); None: every one from zero."""
    children = None if seed is None else np.random.SeedSequence(seed).spawn(len(Sx))
    out, previous = [], None
    for k in range(len(Sx)):
        x0 = None if starts is None or k in starts else np.nan_to_num(previous, nan=0.0)
        if children is not None:
            kw["seed"] = np.random.default_rng(children[k])
        r = zelkor.solve(Sx[k], Sy[k], sigma=sigma_of(k), x0=x0, **OPTIONS, **kw)
        out.append(r)
        previous = r.pressure
    return out


def stacked(results, key):
    return np.stack([getattr(r, key) for r in results])


# The forms of sigma a series takes: (what the series is given, snapshot k's sigma for the single solve).
def _forms(sigma):
    shared = sigma[0]
    return {
        "scalar": (0.03, lambda k: 0.03),
        "shared-field": (shared, lambda k: shared),
        "per-component-shared": ((shared, 2 * shared), lambda k: (shared, 2 * shared)),
        "per-snapshot": (sigma, lambda k: sigma[k]),
        "per-snapshot-fortran": (np.asfortranarray(sigma), lambda k: sigma[k]),
        "mixed": ((sigma, 0.05), lambda k: (sigma[k], 0.05)),
        "estimate": ("estimate", lambda k: "estimate"),
    }


@pytest.mark.parametrize("form", ["scalar", "shared-field", "per-component-shared", "per-snapshot",
                                  "per-snapshot-fortran", "mixed", "estimate"])
@pytest.mark.parametrize("warm_start, workers", [(False, 3), (True, 1), (True, 2)])
def test_each_snapshot_is_the_single_solve_of_its_own_sigma(noisy, form, warm_start, workers):
    Sx, Sy, sigma = noisy
    given, sigma_of = _forms(sigma)[form]
    out = solve_series(Sx, Sy, sigma=given, warm_start=warm_start, workers=workers, **OPTIONS)
    starts = None if not warm_start else set(range(0, NT, -(-NT // workers)))
    ref = single(Sx, Sy, sigma_of, starts=starts)
    np.testing.assert_array_equal(out.pressure, stacked(ref, "pressure"))
    np.testing.assert_array_equal(out.iterations, [r.iterations for r in ref])
    assert out.uncertainty is None
    if form.startswith("per-snapshot"):  # untrusted in both components: a hole of snapshot 2 alone
        hole = np.isnan(out.pressure[:, 12:15, 15:18]).all(axis=(1, 2))
        assert list(hole) == [k == 2 for k in range(NT)]


def test_weights_of_each_snapshot_cut_the_error(noisy):
    """The heteroscedastic series solved with its sigma is nearer the truth than without."""
    Sx, Sy, sigma = noisy
    p = truth()[0]
    plain = solve_series(Sx, Sy, **OPTIONS).pressure
    weighted = solve_series(Sx, Sy, sigma=sigma, **OPTIONS).pressure

    def error(q):
        e = q - p
        e -= np.nanmean(e, axis=(1, 2), keepdims=True)
        return np.sqrt(np.nanmean(e**2, axis=(1, 2)))

    assert (error(weighted) < 0.7 * error(plain)).all()


def test_a_shared_sigma_is_kept_in_the_one_setup_of_a_domain(noisy, monkeypatch):
    from zelkor import _solver

    Sx, Sy, sigma = noisy
    real, built = _solver.Solver, []

    class Counted(real):
        def __init__(self, domain, *args, **kw):
            built.append(kw.get("sigma"))
            super().__init__(domain, *args, **kw)

    monkeypatch.setattr(_solver, "Solver", Counted)
    solve_series(Sx, Sy, sigma=sigma[0], workers=3, **OPTIONS)
    assert len(built) == 1 and built[0] is not None


# ----------------------------------------------------------------------------
# Seeds

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")


def _run(Sx, Sy, sigma, how, client=None, **kw):
    """The series' pressure and uncertainty, computed, run as `how` says."""
    how = dict(how)
    chunks = how.pop("dask", None)
    if chunks is not None:
        Sx, Sy = (da.from_array(a, chunks=(chunks[0], -1, -1)) for a in (Sx, Sy))
        if sigma is not None and np.ndim(sigma) == 3:
            sigma = da.from_array(sigma, chunks=(chunks[1], -1, -1))
    if how.pop("cluster", False):
        how["client"] = client
    out = solve_series(Sx, Sy, sigma=sigma, **how, **OPTIONS, **kw)
    return dask.compute(out.pressure, out.uncertainty) if out.lazy else (out.pressure, out.uncertainty)


# Workers, chunks, and Dask with the sigma chunked unlike the components
# (the series reads it in its own time chunks).
RUNS = {
    "one-worker": dict(workers=1),
    "three-workers": dict(workers=3),
    "chunks-of-four": dict(workers=2, chunk=4),
    "dask": dict(dask=(2, 3)),
    "cluster": dict(cluster=True, chunk=5),
}


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("per_snapshot", [False, True], ids=["shared-sigma", "per-snapshot-sigma"])
def test_one_seed_gives_the_same_bits_whatever_the_workers(noisy, thread_client, run, per_snapshot):
    Sx, Sy, sigma = noisy
    given = sigma if per_snapshot else sigma[0]
    p, spread = _run(Sx, Sy, given, RUNS[run], client=thread_client[1], uncertainty=K, seed=11, warm_start=False)
    ref = single(Sx, Sy, (lambda k: sigma[k]) if per_snapshot else (lambda k: sigma[0]), seed=11,
                 uncertainty=K)
    np.testing.assert_array_equal(p, stacked(ref, "pressure"))
    np.testing.assert_array_equal(spread, stacked(ref, "uncertainty"))
    assert spread.dtype == p.dtype and spread.shape == p.shape
    assert np.isfinite(spread[np.isfinite(p)]).all() and np.isnan(spread[~np.isfinite(p)]).all()


def test_warm_starts_leave_the_uncertainty_alone(noisy):
    """The draws do not start from the snapshot before: with warm starts the chunks move the pressure within
    the tolerance, and the uncertainty not at all."""
    Sx, Sy, sigma = noisy
    runs = [solve_series(Sx, Sy, sigma=sigma, uncertainty=K, seed=4, workers=w, **OPTIONS) for w in (1, 3)]
    np.testing.assert_array_equal(runs[0].uncertainty, runs[1].uncertainty)
    assert not np.array_equal(runs[0].pressure, runs[1].pressure, equal_nan=True)


def test_the_seed_decides_the_draws(noisy):
    Sx, Sy, sigma = noisy
    runs = [solve_series(Sx[:2], Sy[:2], sigma=sigma[:2], uncertainty=K, seed=s, **OPTIONS).uncertainty
            for s in (1, 1, 2)]
    np.testing.assert_array_equal(runs[0], runs[1])
    assert not np.array_equal(runs[0], runs[2], equal_nan=True)
    # From a Generator: its seed sequence's children, as Generator.spawn makes them.
    rng = np.random.default_rng(1)
    spawned = solve_series(Sx[:2], Sy[:2], sigma=sigma[:2], uncertainty=K, seed=rng, **OPTIONS).uncertainty
    np.testing.assert_array_equal(spawned, runs[0])


def test_snapshots_draw_independently(noisy):
    """Two identical snapshots with one seed still draw apart: each has its own generator."""
    Sx, Sy, sigma = noisy
    twice = [np.stack([a[0], a[0]]) for a in (Sx, Sy, sigma)]
    out = solve_series(*twice[:2], sigma=twice[2], uncertainty=K, seed=3, warm_start=False, **OPTIONS)
    np.testing.assert_array_equal(out.pressure[0], out.pressure[1])
    assert not np.array_equal(out.uncertainty[0], out.uncertainty[1], equal_nan=True)


# ----------------------------------------------------------------------------
# Bad calls

@pytest.mark.parametrize("kw, error, match", [
    (dict(uncertainty=K), ValueError, "uncertainty needs sigma"),
    (dict(sigma=0.1, uncertainty=1), ValueError, "at least 2"),
    (dict(sigma=0.1, uncertainty=2.5), TypeError, "uncertainty must be"),
    (dict(sigma=0.1, uncertainty=True), TypeError, "uncertainty must be"),
    (dict(sigma=0.1, uncertainty=K, seed=-1), ValueError, "non-negative"),
    (dict(sigma=0.1, uncertainty=K, seed=1.5), TypeError, "seed must be"),
    (dict(sigma=np.ones((NT, NY, NX + 1))), ValueError, r"sigma has shape \(6, 20, 25\)"),
    (dict(sigma=np.ones(NX)), ValueError, r"sigma has shape \(24,\)"),
    (dict(sigma=(0.1, 0.1, 0.1)), ValueError, "one per component"),
    (dict(sigma=[np.ones((NY, NX))] * NT), ValueError, "one per component"),  # a list is per component
    (dict(sigma=(0.1, np.ones((NY, NX - 1)))), ValueError, r"sigma\[1\] has shape"),
])
@pytest.mark.parametrize("lazy", [False, True], ids=["local", "dask"])
def test_bad_calls_fail_at_once(noisy, kw, error, match, lazy):
    Sx, Sy, _ = noisy
    if lazy:
        Sx, Sy = (da.from_array(a, chunks=(2, -1, -1)) for a in (Sx, Sy))
    with pytest.raises(error, match=match):
        solve_series(Sx, Sy, **kw, **OPTIONS)


def test_a_bad_sigma_value_is_the_solves_message(noisy):
    Sx, Sy, sigma = noisy
    bad = sigma.copy()
    bad[4, 3, 5] = 0.0
    with pytest.raises(ValueError) as series_error:
        solve_series(Sx, Sy, sigma=bad, **OPTIONS)
    with pytest.raises(ValueError) as solve_error:
        zelkor.solve(Sx[4], Sy[4], sigma=bad[4], **OPTIONS)
    assert str(series_error.value) == str(solve_error.value)


# ----------------------------------------------------------------------------
# Datasets and files

def dataset(noisy, sigma_dims=("t", "y", "x")):
    """The series as a Dataset on (t, y, x), the sigma as the variable "s" on `sigma_dims`."""
    Sx, Sy, sigma = noisy
    dims = ("t", "y", "x")
    ds = xr.Dataset(
        {"dpdx": (dims, Sx, {"units": "Pa/m"}), "dpdy": (dims, Sy, {"units": "Pa/m"}),
         "s": (dims, sigma, {"units": "Pa/m"})},
        coords={"x": ("x", SPACING[0] * np.arange(NX), {"units": "m"}),
                "y": ("y", SPACING[1] * np.arange(NY), {"units": "m"}), "t": 0.1 * np.arange(NT)})
    ds["s"] = ds["s"].transpose(*sigma_dims)
    return ds


def ij(a):
    """A [t, y, x] stack as [t, x, y], the order in which solve_dataset hands the snapshots to the solve."""
    return a.transpose(0, 2, 1)


@pytest.mark.parametrize("sigma_dims", [("t", "y", "x"), ("x", "t", "y")])
def test_dataset_gives_p_and_p_sigma_of_the_series(noisy, sigma_dims):
    Sx, Sy, sigma = noisy
    ds = dataset(noisy, sigma_dims)
    out = zelkor.solve_dataset(ds, sigma="s", uncertainty=K, seed=5, warm_start=False, workers=2, **OPTIONS)
    ref = solve_series(ij(Sx), ij(Sy), sigma=ij(sigma), uncertainty=K, seed=5, warm_start=False, indexing="ij",
                       **OPTIONS)
    assert isinstance(out, xr.Dataset) and set(out.data_vars) == {"p", "p_sigma"}
    assert out.p_sigma.dims == out.p.dims == ("t", "y", "x")
    np.testing.assert_array_equal(out.p.values, ij(ref.pressure))
    np.testing.assert_array_equal(out.p_sigma.values, ij(ref.uncertainty))
    attrs = out.p_sigma.attrs
    assert attrs["units"] == out.p.attrs["units"] == "Pa" and attrs["samples"] == K and attrs["seed"] == 5
    assert "Gaussian" in attrs["noise_model"] and "s" in attrs["noise_model"]
    assert out.p.attrs["ancillary_variables"] == "p_sigma"
    assert out.converged.dims == ("t",)


def test_dataset_without_a_seed_writes_the_one_it_drew(noisy):
    ds = dataset(noisy).isel(t=slice(0, 2))
    first = zelkor.solve_dataset(ds, sigma=("s", 0.05), uncertainty=K, **OPTIONS)
    again = zelkor.solve_dataset(ds, sigma=("s", 0.05), uncertainty=K, seed=first.p_sigma.attrs["seed"], **OPTIONS)
    np.testing.assert_array_equal(again.p_sigma.values, first.p_sigma.values)


def test_one_snapshot_dataset_is_the_single_solve(noisy):
    Sx, Sy, sigma = noisy
    ds = dataset(noisy).isel(t=1, drop=True)
    # A sigma along y only: broadcast along x.
    ds["sy"] = ds["s"].isel(x=0, drop=True)
    out = zelkor.solve_dataset(ds, sigma=("s", "sy"), uncertainty=K, seed=4, **OPTIONS)
    along_y = np.repeat(sigma[1][:, :1], NX, axis=1)
    ref = zelkor.solve(Sx[1].T, Sy[1].T, sigma=(sigma[1].T, along_y.T), uncertainty=K, seed=4, indexing="ij",
                       **OPTIONS)
    np.testing.assert_array_equal(out.p.values, ref.pressure.T)
    np.testing.assert_array_equal(out.p_sigma.values, ref.uncertainty.T)
    assert out.p.attrs["converged"] and out.p_sigma.attrs["seed"] == 4


def test_p_sigma_is_relative_to_the_reference_cell_as_p_is(noisy):
    """A reference cell given in the dataset's order of dimensions (y, x): 0 there in p and in p_sigma."""
    out = zelkor.solve_dataset(dataset(noisy).isel(t=slice(0, 3)), sigma="s", uncertainty=K, seed=1,
                               reference=((3, 5), 0.0), **OPTIONS)
    np.testing.assert_array_equal(out.p.values[:, 3, 5], 0.0)
    np.testing.assert_array_equal(out.p_sigma.values[:, 3, 5], 0.0)
    assert (out.p_sigma.values[:, 3, 6] > 0).all()


def test_dataset_without_uncertainty_is_the_pressure_alone(noisy):
    Sx, Sy, sigma = noisy
    p = zelkor.solve_dataset(dataset(noisy), sigma="s", warm_start=False, **OPTIONS)
    ref = solve_series(ij(Sx), ij(Sy), sigma=ij(sigma), warm_start=False, indexing="ij", **OPTIONS)
    assert isinstance(p, xr.DataArray)
    np.testing.assert_array_equal(p.values, ij(ref.pressure))


def test_lazy_dataset_equals_the_eager_one(noisy):
    ds = dataset(noisy)
    eager = zelkor.solve_dataset(ds, sigma="s", uncertainty=K, seed=2, warm_start=False, **OPTIONS)
    lazy = zelkor.solve_dataset(ds.chunk({"t": 4}), sigma="s", uncertainty=K, seed=2, warm_start=False,
                                **OPTIONS)
    assert isinstance(lazy.p_sigma.data, da.Array)
    np.testing.assert_array_equal(lazy.p_sigma.values, eager.p_sigma.values)


@pytest.mark.parametrize("sigma, kw, error, match", [
    ("nothere", {}, ValueError, "no variable 'nothere'"),
    (("s",), {}, ValueError, "one per gradient variable"),
    ("bad_units", {}, ValueError, "in 'mm', the gradient in 'Pa/m'"),
    (xr.DataArray(np.ones((NY, NX - 1)), dims=("y", "x")), {}, ValueError, "23 cells along 'x'"),
    (xr.DataArray(np.ones((NY, 2)), dims=("y", "c")), {}, ValueError, "dimension 'c'"),
    (None, dict(uncertainty=K), ValueError, "uncertainty needs sigma"),
], ids=["missing", "too-few", "units", "short", "foreign-dimension", "no-sigma"])
def test_dataset_bad_sigma(noisy, sigma, kw, error, match):
    ds = dataset(noisy)
    ds["bad_units"] = ds["s"].assign_attrs(units="mm")
    with pytest.raises(error, match=match):
        zelkor.solve_dataset(ds, sigma=sigma, **kw, **OPTIONS)


FILES = [("out.nc", {}), ("out.zarr", {}), ("out.h5", {}), ("out.mat", {}), ("out.mat", dict(mat_version="7.3")),
         ("out.npz", {})]


@pytest.mark.parametrize("name, kw", FILES, ids=["netcdf", "zarr", "hdf5", "mat5", "mat73", "npz"])
def test_p_sigma_round_trips_through_every_format(noisy, tmp_path, name, kw):
    out = zelkor.solve_dataset(dataset(noisy).isel(t=slice(0, 3)), sigma="s", uncertainty=K, seed=9, **OPTIONS)
    io.write(out, tmp_path / name, **kw)
    back = zelkor.open(tmp_path / name).load()
    for v in ("p", "p_sigma"):
        assert back[v].dims == out[v].dims
        np.testing.assert_array_equal(back[v].values, out[v].values)
    for key in ("units", "samples", "seed", "noise_model"):
        assert back.p_sigma.attrs[key] == out.p_sigma.attrs[key]
    assert back.p.attrs["ancillary_variables"] == "p_sigma"


# ----------------------------------------------------------------------------
# The command line

def test_command_line_end_to_end(noisy, tmp_path, capsys, monkeypatch):
    from zelkor import series

    ds = dataset(noisy).isel(t=slice(0, 4))
    io.write(ds, tmp_path / "in.nc")
    ref = zelkor.solve_dataset(ds, sigma="s", uncertainty=K, seed=3, warm_start=False, method="multigrid",
                               rtol=1e-9)
    real, blocks = series.solve_chunk, []
    monkeypatch.setattr(series, "solve_chunk",
                        lambda comps, *a, **k: blocks.append(len(comps[0])) or real(comps, *a, **k))
    for name in ("one.nc", "two.h5"):
        blocks.clear()
        assert main(["solve", str(tmp_path / "in.nc"), "-o", str(tmp_path / name), "--sigma", "s",
                     "--uncertainty", str(K), "--seed", "3", "--method", "multigrid", "--rtol", "1e-9",
                     "--workers", "2", "--chunk", "2", "--no-progress"]) == 0
        assert blocks == [2, 2]  # p and p_sigma written from one run of each block's solves
        out = zelkor.open(tmp_path / name).load()
        # Warm-started in blocks of 2: the same within the tolerance.
        for v in ("p", "p_sigma"):
            np.testing.assert_allclose(out[v].values, ref[v].values, rtol=0,
                                       atol=1e-6 * np.nanmax(np.abs(ref[v].values)))
        assert out.p_sigma.attrs["seed"] == 3 and out.p_sigma.attrs["samples"] == K
    assert "converged 4 of 4" in capsys.readouterr().err
    # One snapshot, a number and "estimate" as the sigma.
    io.write(ds.isel(t=0, drop=True), tmp_path / "one_snapshot.nc")
    for sigma in ("0.05", "estimate"):
        out_path = tmp_path / f"p-{sigma}.npz"
        assert main(["solve", str(tmp_path / "one_snapshot.nc"), "-o", str(out_path), "--sigma", sigma,
                     "--uncertainty", str(K), "-q"]) == 0
        out = zelkor.open(out_path)
        assert np.isfinite(out.p_sigma.values).all() and (out.p_sigma.values >= 0).all()
        assert "seed" in out.p_sigma.attrs


def test_command_line_netcdf_with_p_sigma_passes_the_cf_checks(noisy, tmp_path):
    io.write(dataset(noisy).isel(t=slice(0, 2)), tmp_path / "in.nc")
    out = tmp_path / "p.nc"
    assert main(["solve", str(tmp_path / "in.nc"), "-o", str(out), "--sigma", "s", "--uncertainty", "3", "-q"]) == 0
    report = _checker_report(out, tmp_path)
    failed = [(c["name"], c["msgs"]) for level in ("high_priorities", "medium_priorities")
              for c in report[level] if c["value"][0] != c["value"][1]]
    assert failed == []
