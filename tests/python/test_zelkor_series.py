"""solve_series and the series path of solve_dataset: threads, warm starts, Dask.

With warm starts off, every snapshot is the solve of one field with the same
thread count, so the series must equal the serial solves bit for bit; with
them on, each snapshot starts elsewhere and agrees within the tolerance. The
Dask paths run the same chunk code, so with the same chunks they equal the
local run bit for bit, also on a real cluster of two worker processes.
"""

import re
import sys
import threading
import warnings

import numpy as np
import pytest

import zelkor
from zelkor.series import solve_series

xr = pytest.importorskip("xarray")

SPACING = (0.05, 0.04)


def series(nt=6, nx=28, ny=22, seed=0):
    """A slowly changing smooth field plus noise: (nt, nx, ny) gradient stacks."""
    rng = np.random.default_rng(seed)
    x = SPACING[0] * np.arange(nx)
    y = SPACING[1] * np.arange(ny)
    X, Y = np.meshgrid(x, y, indexing="ij")
    t = 0.05 * np.arange(nt)[:, None, None]
    Sx = np.cos(2 * X + t) * np.cos(Y) + 0.05 * rng.standard_normal((nt, nx, ny))
    Sy = -np.sin(2 * X + t) * np.sin(Y) + 0.05 * rng.standard_normal((nt, nx, ny))
    return Sx, Sy


def serial(Sx, Sy, indexing="ij", **kw):
    return [zelkor.solve(a, b, spacing=SPACING, threads=1, indexing=indexing, **kw) for a, b in zip(Sx, Sy)]


@pytest.mark.parametrize("method", ["cg", "multigrid"])
def test_series_equals_serial_solves(method):
    Sx, Sy = series()
    ref = serial(Sx, Sy, method=method, rtol=1e-8)
    out = solve_series(Sx, Sy, spacing=SPACING, workers=3, threads=1, warm_start=False, method=method, rtol=1e-8, indexing="ij")
    np.testing.assert_array_equal(out.pressure, np.stack([r.pressure for r in ref]))
    np.testing.assert_array_equal(out.iterations, [r.iterations for r in ref])
    np.testing.assert_array_equal(out.residual, [r.residual for r in ref])
    assert out.converged.all() and list(out.reason) == [r.reason for r in ref]


def test_warm_start_agrees_within_tolerance_and_saves_iterations():
    Sx, Sy = series(nt=8)
    cold = solve_series(Sx, Sy, spacing=SPACING, workers=2, method="cg", rtol=1e-8, warm_start=False, indexing="ij")
    warm = solve_series(Sx, Sy, spacing=SPACING, workers=2, method="cg", rtol=1e-8, indexing="ij")
    scale = np.abs(cold.pressure).max()
    np.testing.assert_allclose(warm.pressure, cold.pressure, atol=1e-5 * scale)
    assert warm.iterations.sum() < cold.iterations.sum()
    assert warm.iterations[0] == cold.iterations[0]  # a chunk's first snapshot starts cold


def test_masks_per_snapshot_and_shared():
    Sx, Sy = series(nt=3)
    per = np.ones(Sx.shape, dtype=bool)
    per[1, 4:8, 4:8] = False
    out = solve_series(Sx, Sy, spacing=SPACING, mask=per, method="cg", indexing="ij")
    assert np.isnan(out.pressure[1, 4:8, 4:8]).all()
    assert np.isfinite(out.pressure[[0, 2]]).all()
    out = solve_series(Sx, Sy, spacing=SPACING, mask=per[1], method="cg", indexing="ij")
    assert np.isnan(out.pressure[:, 4:8, 4:8]).all()


def test_holes_that_move_between_snapshots_warm_start_cleanly():
    Sx, Sy = series(nt=4)
    Sx[1, 3:6, 3:6] = np.nan
    Sx[2, 10:14, 10:14] = np.nan
    out = solve_series(Sx, Sy, spacing=SPACING, workers=1, method="cg", rtol=1e-8, indexing="ij")
    ref = serial(Sx, Sy, method="cg", rtol=1e-8)
    for r, p in zip(ref, out.pressure):
        np.testing.assert_allclose(p, r.pressure, atol=1e-5 * np.nanmax(np.abs(r.pressure)))
        np.testing.assert_array_equal(np.isnan(p), np.isnan(r.pressure))


@pytest.mark.parametrize("call, error, match", [
    (dict(Sz=np.zeros((2, 3, 3))), ValueError, "Sz has shape"),
    (dict(x0=np.zeros((3, 3))), TypeError, "x0 cannot be given"),
    (dict(workers=0), ValueError, "workers must be at least 1"),
    (dict(mask=np.ones((4, 4), dtype=bool)), ValueError, "mask has shape"),
    (dict(stencil="nope", workers=2), ValueError, "stencil"),  # from the build of the workers' set-up
])
def test_bad_calls(call, error, match):
    Sx = np.zeros((2, 3, 4))
    with pytest.raises(error, match=match):
        solve_series(Sx, Sx, spacing=1.0, indexing="ij", **call)


def test_2d_arrays_are_not_a_series():
    with pytest.raises(ValueError, match="3-D arrays"):
        solve_series(np.zeros((3, 4)), np.zeros((3, 4)), spacing=1.0, indexing="ij")


def test_progress_bar(capsys, monkeypatch):
    Sx, Sy = series(nt=3)
    solve_series(Sx, Sy, spacing=SPACING, method="cg", progress=True, indexing="ij")
    assert "3/3" in capsys.readouterr().err
    solve_series(Sx, Sy, spacing=SPACING, method="cg", progress=False, indexing="ij")
    assert capsys.readouterr().err == ""
    monkeypatch.setitem(sys.modules, "tqdm", None)  # tqdm not installed
    solve_series(Sx, Sy, spacing=SPACING, method="cg", progress=None, indexing="ij")
    with pytest.raises(ImportError, match=r"zelkor_gpu_bind\[progress\]"):
        solve_series(Sx, Sy, spacing=SPACING, method="cg", progress=True, indexing="ij")


def test_warnings_said_once_for_the_series():
    Sx, Sy = series(nt=3)
    with pytest.warns(zelkor.ConvergenceWarning) as caught:
        out = solve_series(Sx, Sy, spacing=SPACING, method="multigrid", rtol=1e-12, maxiter=2, workers=2, indexing="ij")
    assert len(caught) == 1 and "(3 of 3 snapshots" in str(caught[0].message)
    assert not out.converged.any() and set(out.reason) == {"iteration limit"}


def test_repr_says_what_happened():
    Sx, Sy = series(nt=2)
    text = repr(solve_series(Sx, Sy, spacing=SPACING, method="cg", indexing="ij"))
    assert "2 snapshots of 28 x 22" in text and "converged: 2 of 2" in text


# ----------------------------------------------------------------------------
# Dask

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")


def test_dask_arrays_give_a_lazy_result_equal_to_the_local_one():
    Sx, Sy = series(nt=6)
    local = solve_series(Sx, Sy, spacing=SPACING, workers=3, threads=1, method="cg", rtol=1e-8, indexing="ij")
    lazy = solve_series(da.from_array(Sx, chunks=(2, -1, -1)), da.from_array(Sy, chunks=(2, -1, -1)),
                        spacing=SPACING, threads=1, method="cg", rtol=1e-8, indexing="ij")
    assert isinstance(lazy.pressure, da.Array) and "lazy" in repr(lazy)
    np.testing.assert_array_equal(lazy.pressure.compute(), local.pressure)
    np.testing.assert_array_equal(lazy.iterations.compute(), local.iterations)


def test_chunked_dataset_gives_a_lazy_dataarray():
    Sx, Sy = series(nt=4)
    ds = xr.Dataset({"dpdx": (("t", "x", "y"), Sx), "dpdy": (("t", "x", "y"), Sy)},
                    coords={"x": SPACING[0] * np.arange(28), "y": SPACING[1] * np.arange(22)})
    eager = zelkor.solve_dataset(ds, method="cg", threads=1, workers=2)
    lazy = zelkor.solve_dataset(ds.chunk({"t": 2}), method="cg", threads=1)
    assert isinstance(lazy.data, da.Array)
    np.testing.assert_array_equal(lazy.values, eager.values)
    np.testing.assert_array_equal(lazy.iterations.values, eager.iterations.values)


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as c:
        yield c


def test_cluster_equals_local(client):
    Sx, Sy = series(nt=8)
    local = solve_series(Sx, Sy, spacing=SPACING, workers=2, threads=1, method="cg", rtol=1e-8, indexing="ij")
    remote = solve_series(Sx, Sy, spacing=SPACING, client=client, chunk=4, threads=1, method="cg", rtol=1e-8, indexing="ij")
    np.testing.assert_array_equal(remote.pressure.compute(), local.pressure)
    np.testing.assert_array_equal(remote.reason.compute(), local.reason)


def test_dataset_on_cluster_equals_serial(client):
    Sx, Sy = series(nt=4)
    ds = xr.Dataset({"dpdx": (("t", "y", "x"), Sx.transpose(0, 2, 1)), "dpdy": (("t", "y", "x"), Sy.transpose(0, 2, 1))},
                    coords={"x": SPACING[0] * np.arange(28), "y": SPACING[1] * np.arange(22)})
    ref = serial(Sx, Sy, method="multigrid", rtol=1e-8)
    p = zelkor.solve_dataset(ds, client=client, method="multigrid", rtol=1e-8, threads=1)
    assert p.dims == ("t", "y", "x") and isinstance(p.data, da.Array)
    scale = max(np.abs(r.pressure).max() for r in ref)
    np.testing.assert_allclose(p.values.transpose(0, 2, 1), np.stack([r.pressure for r in ref]), atol=1e-6 * scale)


# ----------------------------------------------------------------------------
# The core count

# Local series before and inside a LocalCluster of worker processes, which
# writes OMP_NUM_THREADS=1 into this process's environment as it starts them.
CLUSTER_IN_THE_SAME_PROCESS = """
import os
PRESET
import numpy as np
import zelkor, distributed
from zelkor.series import available_cores

Sx = np.random.default_rng(0).standard_normal((6, 40, 30))

def counts():
    r = zelkor.solve_series(Sx, Sx.copy(), spacing=1.0, method="cg", indexing="ij")
    return available_cores(), r.workers, r.threads

before = counts()
with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=":0"):
    written = os.environ.get("OMP_NUM_THREADS")
    inside = counts()
print(*before, written, *inside)
"""


# OMP_NUM_THREADS before Python starts, set before zelkor's import, the cores
# that follow, and what the cluster leaves in the environment.
@pytest.mark.parametrize("environment, preset, cores, written", [
    (None, "", None, "1"),
    ("3", "", 3, "3"),
    (None, "os.environ['OMP_NUM_THREADS'] = '2'", 2, "2"),
], ids=["unset", "before-python", "before-import"])
def test_a_cluster_started_in_the_process_leaves_the_local_counts_alone(run_fresh, monkeypatch,
                                                                         environment, preset, cores, written):
    pytest.importorskip("distributed")
    if environment is None:
        monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("OMP_NUM_THREADS", environment)
    out = run_fresh(CLUSTER_IN_THE_SAME_PROCESS.replace("PRESET", preset)).split()
    before, left, inside = out[:3], out[3], out[4:]
    assert left == written
    assert inside == before
    found, workers, threads = map(int, before)
    if cores is not None:
        assert found == cores
    assert workers == min(found, 6) and threads == max(1, found // workers)


# ----------------------------------------------------------------------------
# NumPy input on a cluster

@pytest.fixture(scope="module")
def thread_client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, processes=False, threads_per_worker=1,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as c:
        yield cluster.scheduler, c


def test_numpy_input_reaches_a_cluster_beside_the_graph(thread_client):
    import pickle

    from distributed.diagnostics.plugin import SchedulerPlugin

    scheduler, client = thread_client

    class TaskBytes(SchedulerPlugin):
        """The pickled size of every task the scheduler is given."""

        def __init__(self):
            self.size = {}

        def transition(self, key, start, finish, *args, **kwargs):
            task = scheduler.tasks.get(key)
            if task is not None and key not in self.size:
                self.size[key] = len(pickle.dumps(task.run_spec))

    Sx, Sy = series(nt=8, nx=96, ny=64)
    mask = np.ones(Sx.shape, dtype=bool)
    mask[3, 10:20, 5:9] = False
    tasks = TaskBytes()
    scheduler.add_plugin(tasks, name="task-bytes")
    try:
        remote = solve_series(Sx, Sy, spacing=SPACING, mask=mask, client=client, chunk=4, threads=1,
                              method="cg", rtol=1e-8, indexing="ij")
        got = remote.pressure.compute()
    finally:
        scheduler.remove_plugin(name="task-bytes")
    local = solve_series(Sx, Sy, spacing=SPACING, mask=mask, workers=2, threads=1, method="cg", rtol=1e-8,
                         indexing="ij")
    np.testing.assert_array_equal(got, local.pressure)
    data = Sx.nbytes + Sy.nbytes + mask.nbytes
    assert any(str(k).startswith(zelkor.series.TASK_PREFIX) for k in tasks.size)
    assert sum(tasks.size.values()) < data / 20, f"the tasks hold {sum(tasks.size.values())} bytes of {data}"


# ----------------------------------------------------------------------------
# Warm-start order and result order

NT = 7


@pytest.fixture
def solves(monkeypatch):
    """Records each snapshot solve of a series: (its Sx, the x0 it was given)."""
    from zelkor import series

    real, calls = series._Snapshots.solve, []

    def recording(self, comps, mask, x0, *rest, **own):
        calls.append((np.array(comps[0]), None if x0 is None else np.array(x0)))
        return real(self, comps, mask, x0, *rest, **own)

    monkeypatch.setattr(series._Snapshots, "solve", recording)
    return calls


@pytest.mark.parametrize("how, firsts", [
    (dict(workers=1), {0}),
    (dict(workers=2), {0, 4}),
    (dict(workers=2, chunk=3), {0, 3, 6}),
    (dict(workers=3, warm_start=False), set(range(NT))),
    (dict(dask_chunks=3), {0, 3, 6}),
], ids=["one-chunk", "two-workers", "chunk-3", "cold", "dask"])
def test_each_snapshot_starts_from_the_answer_before_it_in_its_chunk(solves, how, firsts):
    Sx, Sy = series(nt=NT)
    Sx[1, 3:6, 4:9] = np.nan  # cells outside the domain of snapshot 1 start snapshot 2 from zero
    how = dict(how)
    step = how.pop("dask_chunks", None)
    lazy = [Sx, Sy] if step is None else [da.from_array(a, chunks=(step, -1, -1)) for a in (Sx, Sy)]
    with dask.config.set(scheduler="threads"):  # in this process, where the solves are recorded
        out = solve_series(*lazy, spacing=SPACING, method="cg", rtol=1e-6, indexing="ij", threads=1, **how)
        pressure = np.asarray(out.pressure)
    started = {}
    for sx, x0 in solves:
        (i,) = [k for k in range(NT) if np.array_equal(sx, Sx[k], equal_nan=True)]
        assert i not in started, f"snapshot {i} solved twice"
        started[i] = x0
    assert sorted(started) == list(range(NT))
    for i, x0 in started.items():
        if i in firsts:
            assert x0 is None, f"snapshot {i} starts a chunk but was warm-started"
        else:
            assert x0 is not None, f"snapshot {i} started cold"
            np.testing.assert_array_equal(x0, pressure[i - 1])  # its NaN taken as 0 by the solve


def quadratic_series(nt, nx=40, ny=30):
    """Snapshot k: p = a x^2 + b x y + c y^2 with its own a, b, c, and its exact gradient."""
    h = (0.1, 0.08)
    X, Y = np.meshgrid(h[0] * np.arange(nx), h[1] * np.arange(ny), indexing="ij")
    a, b, c = (np.linspace(lo, hi, nt)[:, None, None] for lo, hi in [(1, -2), (0.5, 3), (-1, 1.5)])
    p = a * X**2 + b * X * Y + c * Y**2
    return p, 2 * a * X + b * Y, b * X + 2 * c * Y, h


@pytest.mark.parametrize("path", ["local", "dask"])
def test_results_keep_the_input_order_whatever_order_the_snapshots_finish_in(monkeypatch, path):
    from zelkor import series

    # One snapshot per worker, and the first cannot finish before the last
    # has: the chunks come back out of the input's order.
    p, Sx, Sy, h = quadratic_series(nt=5)
    real, last_done = series._Snapshots.solve, threading.Event()

    def out_of_order(self, comps, *args):
        r = real(self, comps, *args)
        if np.array_equal(comps[0], Sx[-1]):
            last_done.set()
        elif np.array_equal(comps[0], Sx[0]):
            assert last_done.wait(timeout=60), "the last snapshot did not finish"
        return r

    monkeypatch.setattr(series._Snapshots, "solve", out_of_order)
    kw = dict(spacing=h, method="multigrid", rtol=1e-10, indexing="ij", threads=1)
    if path == "local":
        out = solve_series(Sx, Sy, workers=len(p), **kw)
    else:  # one task per snapshot, on as many scheduler threads
        with dask.config.set(scheduler="threads", num_workers=len(p)):
            out = solve_series(*(da.from_array(a, chunks=(1, -1, -1)) for a in (Sx, Sy)), **kw)
            out.pressure = out.pressure.compute()
    assert last_done.is_set()
    got = out.pressure
    for k in range(len(p)):
        truth = p[k] - p[k].mean()
        np.testing.assert_allclose(got[k] - got[k].mean(), truth, atol=1e-7 * np.ptp(truth), err_msg=f"snapshot {k}")


# ----------------------------------------------------------------------------
# One set-up for the snapshots of one domain

BODY = (slice(9, 15), slice(6, 12))  # a body: outside the domain in every snapshot
THREADS = 2


def fixed_body(nt=7):
    Sx, Sy = series(nt=nt)
    Sx[(slice(None),) + BODY] = np.nan
    Sy[(slice(None),) + BODY] = np.nan
    return Sx, Sy


def fresh_loop(Sx, Sy, starts, mask=None, **kw):
    """zelkor.solve snapshot by snapshot, each started from the pressure before
    it unless it starts a chunk: what the series must give, bit for bit."""
    out, previous = [], None
    for k in range(len(Sx)):
        x0 = None if k in starts else np.nan_to_num(previous, nan=0.0)
        m = None if mask is None else mask[k] if mask.ndim == Sx.ndim else mask
        r = zelkor.solve(Sx[k], Sy[k], spacing=SPACING, indexing="ij", x0=x0, mask=m, threads=THREADS, **kw)
        out.append(r)
        previous = r.pressure
    return out


def assert_same_solves(out, ref):
    np.testing.assert_array_equal(np.asarray(out.pressure), np.stack([r.pressure for r in ref]))
    np.testing.assert_array_equal(np.asarray(out.iterations), [r.iterations for r in ref])
    np.testing.assert_array_equal(np.asarray(out.residual), [r.residual for r in ref])
    assert list(np.asarray(out.reason)) == [r.reason for r in ref]


class Built(list):
    """The domain of each Solver built (the list can be cleared), and the Solvers."""

    def __init__(self):
        super().__init__()
        self.solvers = []

    def clear(self):
        super().clear()
        self.solvers.clear()

    def setups(self):
        """How many native set-ups each Solver holds, from its repr."""
        return [len(re.search(r"set-ups=\[([^]]*)\]", repr(s)).group(1).split(", ")) for s in self.solvers]


@pytest.fixture
def builds(monkeypatch):
    """The domains of the Solvers built from here on."""
    from zelkor import _solver

    real, built = _solver.Solver, Built()

    class Counted(real):
        def __init__(self, domain, *args, **kw):
            built.append(np.array(domain))
            built.solvers.append(self)
            super().__init__(domain, *args, **kw)

    monkeypatch.setattr(_solver, "Solver", Counted)
    return built


def fortran_snapshots(a):
    """The stack with each snapshot Fortran-ordered (the snapshots still first)."""
    return np.ascontiguousarray(a.transpose(0, 2, 1)).transpose(0, 2, 1)


# Locally the workers share one set-up; a Dask task builds its own. Without
# a body the grid is whole, and solved by the transform. Snapshots in either
# memory order are solved on the one native set-up built with the Solver.
@pytest.mark.parametrize("how, starts, setups", [
    (dict(workers=1), {0}, 1),
    (dict(workers=3), {0, 3, 6}, 1),
    (dict(dask_chunks=4), {0, 4}, 2),
    (dict(workers=2, body=False), {0, 4}, 1),
    (dict(workers=1, snapshots=fortran_snapshots), {0}, 1),
], ids=["one-worker", "three-workers", "dask-threads", "no-body", "fortran-snapshots"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_fixed_body_series_gives_the_fresh_solves_on_one_setup(builds, how, starts, setups, dtype):
    how = dict(how)
    Sx, Sy = (a.astype(dtype) for a in (fixed_body() if how.pop("body", True) else series(nt=7)))
    Sx, Sy = map(how.pop("snapshots", np.asarray), (Sx, Sy))
    ref = fresh_loop(Sx, Sy, starts, rtol=1e-8)
    builds.clear()
    step = how.pop("dask_chunks", None)
    comps = [Sx, Sy] if step is None else [da.from_array(a, chunks=(step, -1, -1)) for a in (Sx, Sy)]
    with dask.config.set(scheduler="threads"):  # in this process, where the builds are counted
        out = solve_series(*comps, spacing=SPACING, indexing="ij", threads=THREADS, rtol=1e-8, **how)
        out.pressure, out.iterations, out.residual, out.reason = dask.compute(
            out.pressure, out.iterations, out.residual, out.reason)  # one run of the tasks
    assert_same_solves(out, ref)
    assert out.pressure.dtype == dtype
    assert len(builds) == setups and builds.setups() == [1] * setups
    inside = np.isfinite(Sx[0])
    for domain in builds:
        np.testing.assert_array_equal(domain, inside)


def _hole_from_3(Sx, Sy, mask):
    Sx[3:, 2:5, 15:19] = np.nan


def _hole_until_3(Sx, Sy, mask):  # cells join the domain at snapshot 3
    Sx[:3, 2:5, 15:19] = np.nan


def _hole_in_sy_at_2(Sx, Sy, mask):  # and gone again at 3: back to the first domain
    Sy[2, 20, 3] = np.nan


def _two_bodies_in_turn(Sx, Sy, mask):
    Sx[1::2, 20:24, 15:19] = np.nan


def _hole_moves_each_snapshot(Sx, Sy, mask):  # more domains than are kept
    for k in range(len(Sx)):
        Sx[k, 2 + 3 * k, 20] = np.nan


def _mask_from_4(Sx, Sy, mask):
    mask[4:, 0, :] = False


def _mask_change_under_the_body(Sx, Sy, mask):  # the domain stays the same
    mask[2:, 10, 7] = False



# How the domain changes along the series, the set-ups it needs, and the
# memory order of the stacks (in Fortran order a snapshot is not contiguous).
@pytest.mark.parametrize("change, setups, order", [
    (_hole_from_3, 2, "C"),
    (_hole_until_3, 2, "C"),
    (_hole_until_3, 2, "F"),
    (_hole_in_sy_at_2, 2, "C"),
    (_two_bodies_in_turn, 2, "C"),
    (_hole_moves_each_snapshot, 7, "C"),
    (_mask_from_4, 2, "C"),
    (_mask_from_4, 2, "F"),
    (_mask_change_under_the_body, 1, "C"),
], ids=lambda c: c.__name__.strip("_") if callable(c) else None)
def test_a_snapshot_whose_domain_differs_gets_its_own_setup(builds, change, setups, order):
    Sx, Sy = fixed_body()
    mask = np.ones(Sx.shape, dtype=bool)
    change(Sx, Sy, mask)
    Sx, Sy, mask = (np.asarray(a, order=order) for a in (Sx, Sy, mask))
    ref = fresh_loop(Sx, Sy, {0}, mask=mask, rtol=1e-8)
    builds.clear()
    out = solve_series(Sx, Sy, spacing=SPACING, mask=mask, workers=1, threads=THREADS, rtol=1e-8, indexing="ij")
    assert_same_solves(out, ref)
    assert len(builds) == setups
    domains = [np.isfinite(r.pressure) for r in ref]
    assert {d.tobytes() for d in domains} == {d.tobytes() for d in builds}


def test_a_component_the_solve_does_not_read_leaves_the_setup_alone(builds):
    # Snapshots of one layer along z: Sz is not read, nor are its NaN.
    Sx, Sy = fixed_body(nt=4)
    Sx, Sy = Sx[..., None], Sy[..., None]
    Sz = np.zeros_like(Sx)
    Sz[0, 3:6, 3:6, 0] = np.nan  # where the first snapshot's set-up is built
    h = SPACING + (0.1,)
    ref, previous = [], None
    for k in range(4):
        x0 = None if previous is None else np.nan_to_num(previous, nan=0.0)
        ref.append(zelkor.solve(Sx[k], Sy[k], Sz[k], spacing=h, indexing="ij", x0=x0, threads=THREADS))
        previous = ref[-1].pressure
    builds.clear()
    out = solve_series(Sx, Sy, Sz, spacing=h, workers=1, threads=THREADS, indexing="ij")
    assert_same_solves(out, ref)
    assert len(builds) == 1


def test_a_fault_of_one_snapshot_is_raised_not_taken_for_a_new_domain(builds):
    Sx, Sy = fixed_body(nt=4)
    Sx[2, 20, 3] = np.inf
    with pytest.raises(ValueError, match="infinite"):
        zelkor.solve(Sx[2], Sy[2], spacing=SPACING, indexing="ij")
    builds.clear()
    with pytest.raises(ValueError, match="infinite"):
        solve_series(Sx, Sy, spacing=SPACING, workers=1, threads=THREADS, indexing="ij")
    assert len(builds) == 1


def test_a_device_solve_is_a_fresh_solve_per_snapshot(builds):
    # A Solver runs on the host: with a device asked for, each snapshot goes
    # to zelkor.solve, which says where it ran.
    Sx, Sy = fixed_body(nt=3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", zelkor.DeviceWarning)
        ref = fresh_loop(Sx, Sy, {0}, method="cg", device="gpu")
        builds.clear()
        out = solve_series(Sx, Sy, spacing=SPACING, workers=1, threads=THREADS, method="cg", device="gpu",
                           indexing="ij")
    assert_same_solves(out, ref)
    assert not builds


@pytest.mark.parametrize("shape, dtype, threads", [
    ((5, 301, 1001), np.float32, None),  # blocks that end inside a page, and a last one shorter
    ((3, 257, 1021), np.float64, 3),
    ((3, 257, 1021), np.float64, 64),  # more threads than blocks of the stack
    ((2, 7, 5), np.float64, 4),  # too small to share out
])
def test_the_rest_of_a_result_stack_is_filled_whole_by_its_threads(shape, dtype, threads):
    # Filled in blocks by several threads; a block left out would keep the
    # zeros of fresh memory.
    from zelkor.series import fill_nan

    stack = np.empty(shape, dtype=dtype)
    fill_nan(stack[1:], threads)  # the rest of a stack, from one snapshot on
    assert np.isnan(stack[1:]).all()
    fill_nan(stack[:, 1:], threads)  # not contiguous
    assert np.isnan(stack[:, 1:]).all()


def two_bodies(dtype=np.float64, order="C"):
    """One snapshot with two round bodies of NaN and a ring of NaN that cuts off an island: several pieces."""
    Sx, Sy = (np.array(a[3], dtype=dtype, order=order) for a in series(nt=4, nx=36, ny=30))
    X, Y = np.meshgrid(np.arange(36), np.arange(30), indexing="ij")
    r = np.hypot(X - 24, Y - 15)
    holes = (np.hypot(X - 8, Y - 9) < 4) | ((r > 4) & (r < 6))
    Sx[holes] = Sy[holes] = np.nan
    return Sx, Sy


# A slot of a result stack in the gradient's memory order is written by the
# multigrid itself; others (another order, a negative step, the transform,
# an estimated sigma) get the pressure copied in: the same bits every way.
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("order, slot_order, indexing, spacing, full, extra", [
    ("C", "C", "ij", SPACING, False, {}),
    ("F", "F", "ij", SPACING, False, {}),
    ("C", "C", "xy", SPACING, False, {}),
    ("C", "F", "ij", SPACING, False, {}),
    ("C", "C", "ij", (-0.05, 0.04), False, {}),
    ("C", "C", "ij", SPACING, True, {}),
    ("C", "C", "ij", SPACING, False, {"sigma": "estimate"}),
], ids=["c", "f", "xy", "other-order", "negative-step", "transform", "estimated-sigma"])
def test_a_solve_into_a_stack_slot_gives_the_bits_of_a_solve_without_it(dtype, order, slot_order, indexing,
                                                                        spacing, full, extra):
    Sx, Sy = (np.array(a[2], dtype=dtype, order=order) for a in series(nt=3, nx=36, ny=30)) if full else \
        two_bodies(dtype, order)
    solver = zelkor.Solver(np.isfinite(Sx), spacing=spacing, indexing=indexing, threads=THREADS, **extra)
    start = solver.solve(Sx * 0.9, Sy * 1.1, rtol=1e-3).pressure  # a warm start with NaN outside
    plain = solver.solve(Sx, Sy, x0=start, rtol=1e-8)
    stack = np.full((3,) + Sx.shape, 7.0, dtype=dtype)
    if slot_order == "F":  # each slot Fortran-ordered
        stack = np.full((3,) + Sx.shape[::-1], 7.0, dtype=dtype).transpose(0, 2, 1)
    into = solver.solve(Sx, Sy, x0=start, rtol=1e-8, out=stack[1])
    assert np.shares_memory(into.pressure, stack[1]) and into.pressure.shape == Sx.shape
    np.testing.assert_array_equal(stack[1], plain.pressure)
    assert np.all(stack[[0, 2]] == 7.0)  # the neighbouring slots untouched
    assert (into.iterations, into.residual, into.reason) == (plain.iterations, plain.residual, plain.reason)
    # The start itself as the slot: it is read before it is overwritten.
    again = start.copy()
    same = solver.solve(Sx, Sy, x0=again, rtol=1e-8, out=again)
    assert same.pressure is again
    np.testing.assert_array_equal(again, plain.pressure)


@pytest.mark.parametrize("out, error, match", [
    (lambda s: np.zeros((30, 36)), ValueError, "out has shape"),
    (lambda s: np.zeros(s, dtype=np.float32), TypeError, "out has dtype"),
    (lambda s: np.zeros(s).tolist(), TypeError, "NumPy array"),
    (lambda s: np.broadcast_to(0.0, s), ValueError, "read-only"),
])
def test_an_out_that_cannot_hold_the_pressure_is_refused(out, error, match):
    Sx, Sy = two_bodies()
    solver = zelkor.Solver(np.isfinite(Sx), spacing=SPACING, indexing="ij")
    with pytest.raises(error, match=match):
        solver.solve(Sx, Sy, out=out(Sx.shape))


def test_an_out_over_the_gradient_is_refused_before_the_gradient_is_touched():
    # Solving into the gradient's own memory would overwrite what the solve
    # still reads: refused, and the gradient left as it was.
    Sx, Sy = two_bodies()
    stack = np.stack([Sx, Sy])
    kept = stack.copy()
    solver = zelkor.Solver(np.isfinite(Sx), spacing=SPACING, indexing="ij")
    with pytest.raises(ValueError, match="shares memory with the gradient"):
        solver.solve(stack[0], stack[1], out=stack[1])
    np.testing.assert_array_equal(stack, kept)
