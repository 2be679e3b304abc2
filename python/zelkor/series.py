"""Pressure for a series of snapshots: many solves, locally in threads or on Dask.

A series is a stack of gradient fields with the snapshots along the first
axis.  Locally the snapshots run in a pool of threads (the native solve
releases the GIL; a single chunk on the calling thread), each solve with its
share of the cores; the snapshots are
cut into contiguous chunks, one per worker, and each snapshot starts from the
pressure of the one before it in its chunk, which is close to its own answer
in a time-resolved series.  With Dask, one chunk of snapshots is one task.

The snapshots of a chunk that share a domain (most PIV series have one: a
body mask, or no hole at all) are solved on one set-up, a `zelkor.Solver`
built for that domain by the first of them, which gives each the result of a
fresh `zelkor.solve` with the same start without building the multigrid
hierarchy again; a snapshot whose domain differs builds the set-up of its own.

A `sigma` that every snapshot shares belongs to those set-ups; one stacked
with the snapshots makes each snapshot a fresh solve with its own.  The
noise draws of an `uncertainty` come from one generator per snapshot,
spawned in snapshot order from one seed, so that neither the workers nor the
chunks change them.
"""

from __future__ import annotations

import logging
import math
import threading
import time
import warnings
from collections import OrderedDict
from collections.abc import Callable, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from . import _core, _solve, _solver, _uncertainty
from ._extras import require
from ._layout import DEFAULT_INDEXING, Layout, check_indexing, signed_steps, solve_dtype, unmasked
from ._solve import ConvergenceWarning

__all__ = ["SeriesResult", "solve_series"]

log = logging.getLogger("zelkor")

# Longest stop reason of a solve, as the width of the per-snapshot reason array.
_REASON_DTYPE = np.dtype("<U32")

# Dask tasks of a series are named TASK_PREFIX + "<first>-<stop>-<token>".
TASK_PREFIX = "zelkor-snapshots-"

# Series at least this long get a progress bar when none was asked for.
_LONG_SERIES = 100

# A stack of results is first written by one thread per this many bytes of
# it, up to the threads of the solves; in blocks of whole pages.
_TOUCHED_BYTES = 2**21
_PAGE = 2**12


def available_cores() -> int:
    """The cores a solve may use, by the rule of the native solves.

    ``OMP_NUM_THREADS`` as it was when zelkor was imported (the OpenMP runtime
    reads it once, at its start); when it was not set, the CPUs this process
    may run on (its affinity), capped by its cgroup CPU quota.  A later change
    of the environment does not count: a Dask ``LocalCluster`` writes
    ``OMP_NUM_THREADS=1`` into the environment of the process that starts it,
    meant for its worker processes.
    """
    return _core.available_cores()


@dataclass
class SeriesResult:
    """The outcome of `solve_series`.

    Attributes
    ----------
    pressure : ndarray or dask array
        The pressures, stacked like the input (snapshots first).
    iterations, residual, converged, reason : 1-D arrays, one entry per snapshot
        The figures of each snapshot's solve (see `zelkor.SolveResult`).
    seconds : float
        Wall time of the whole series (0 for a lazy result not yet computed).
    workers, threads : int
        Snapshots solved at once, and threads of each solve (local runs).
    uncertainty : ndarray or dask array or None
        With ``uncertainty=K``: the standard deviation of each snapshot's
        pressure (see `zelkor.SolveResult`), stacked like the pressure;
        otherwise None.
    """

    pressure: Any
    iterations: Any
    residual: Any
    converged: Any
    reason: Any
    seconds: float = 0.0
    workers: int = 1
    threads: int | None = None
    lazy: bool = field(default=False, repr=False)
    uncertainty: Any = None

    def __len__(self) -> int:
        return int(self.pressure.shape[0])

    def __repr__(self) -> str:
        n = len(self)
        shape = " x ".join(str(s) for s in self.pressure.shape[1:])
        if self.lazy:
            return f"SeriesResult: {n} snapshots of {shape} (lazy, Dask)"
        conv = int(np.count_nonzero(self.converged))
        its = np.asarray(self.iterations)
        lines = [
            f"SeriesResult: {n} snapshots of {shape}",
            f"  converged: {conv} of {n}",
            f" iterations: {its.min() if n else 0} to {its.max() if n else 0}"
            f" (mean {its.mean() if n else 0:.1f})",
            f"   residual: max {np.max(self.residual) if n else 0:.3g}",
            f"    seconds: {self.seconds:.3f} ({n / self.seconds if self.seconds else 0:.1f} snapshots/s,"
            f" {self.workers} workers x {self.threads} threads)",
        ]
        return "\n".join(lines)


def solve_series(
    Sx: Any,
    Sy: Any,
    Sz: Any = None,
    *,
    spacing: Any,
    client: Any = None,
    workers: int | None = None,
    progress: bool | None = None,
    chunk: int | None = None,
    warm_start: bool = True,
    sigma: Any = None,
    uncertainty: int | None = None,
    seed: int | np.random.Generator | None = None,
    **solve_kwargs: Any,
) -> SeriesResult:
    """Solve a series of snapshots, each as `zelkor.solve` would.

    Snapshots of one domain (the cells where no component is NaN and the
    mask is True) share one `zelkor.Solver`: locally one for all the
    workers, with Dask one per task; a snapshot whose domain differs gets
    one of its own, and the set-ups of the last few domains are kept.  Each
    snapshot's result is that of `zelkor.solve` with the same options and
    start.  With ``device="gpu"`` each snapshot is a `zelkor.solve` call.

    Parameters
    ----------
    Sx, Sy, Sz : array_like, shape (nt, ...)
        Gradient components with the snapshots along the first axis; every
        snapshot is what `zelkor.solve` takes (its `indexing`, "xy" by
        default, applies to the axes after the first).  NumPy arrays, NumPy
        masked arrays (a cell masked in any component is outside the domain)
        or Dask arrays.
    spacing : float or sequence of float
        Grid spacing, as for `zelkor.solve`.
    client : dask.distributed.Client, optional
        Run on this cluster, one task per chunk of snapshots; the result is a
        lazy Dask collection whose computation has started on the cluster.
        NumPy input is scattered to the workers first, so that the task
        graph holds its keys and not its bytes.
        A Dask input without `client` gives a lazy result for whatever
        scheduler computes it.
    workers : int, optional
        Snapshots solved at once locally (default: as many as there are
        cores, at most the number of snapshots).  Each solve then gets
        ``threads = cores // workers`` unless `threads` is given.
    progress : bool, optional
        Show a progress bar (needs tqdm).  Default: a bar for long series
        on a terminal when tqdm is installed, silently none otherwise.
    chunk : int, optional
        Snapshots per chunk.  Default: locally the series split evenly among
        the workers; with Dask the time chunks of the input, or the series
        split among the cluster's threads.
    warm_start : bool
        Start each snapshot from the pressure of the previous one in its
        chunk (default True).  The result then depends on the chunking only
        within the solver tolerance.
    sigma : float, array_like, sequence or "estimate", optional
        The standard deviation of the measured gradient, as for
        `zelkor.solve` (one value, one field for all the components, one
        value or field per component, or "estimate"), the same for every
        snapshot; or, in place of any of its fields, a stack of fields with
        the snapshots first, one per snapshot (NumPy, or Dask read in the
        time chunks of the series).  A sigma that all snapshots share is
        kept in the set-up of each domain; a snapshot with a sigma of its
        own is a fresh `zelkor.solve`.
    uncertainty : int, optional
        K >= 2: each snapshot's pressure standard deviation from K draws
        of the noise that `sigma` describes, as for `zelkor.solve`; in the
        result's ``uncertainty``.  Needs `sigma`.
    seed : None, int or numpy.random.Generator
        The draws of the snapshots: snapshot i draws from the i-th of the
        generators spawned in snapshot order from
        ``numpy.random.SeedSequence(seed)`` (from a Generator, from its
        seed sequence, as its ``spawn`` does), so that one seed gives the
        same draws whatever the workers, the chunks or the scheduler.
        None: fresh entropy.
    **solve_kwargs
        Passed to `zelkor.solve` (`stencil`, `method`, `rtol`, `indexing`,
        `mask`, ...).  A `mask` may be one field for all snapshots or one
        per snapshot.

    Returns
    -------
    SeriesResult
    """
    if "x0" in solve_kwargs:
        raise TypeError("solve_series warm-starts by itself; x0 cannot be given")
    comps = [Sx, Sy] if Sz is None else [Sx, Sy, Sz]
    mask = solve_kwargs.pop("mask", None)
    check_indexing(solve_kwargs.get("indexing", DEFAULT_INDEXING))
    dask_input = any(_is_dask(a) for a in comps + [mask])
    lazy = client is not None or dask_input
    if not dask_input:
        comps, masked = unmasked(comps)
    shape = tuple(comps[0].shape)
    for name, a in zip(("Sx", "Sy", "Sz"), comps):
        if tuple(a.shape) != shape:
            raise ValueError(f"{name} has shape {tuple(a.shape)}, Sx has {shape}")
    if len(shape) != len(comps) + 1:
        raise ValueError(
            f"a series of {len(comps)}D snapshots needs {len(comps) + 1}-D arrays"
            f" (snapshots first), got shape {shape}"
        )
    if mask is not None:
        if not _is_dask(mask):
            mask = np.asarray(mask, dtype=bool)
        if tuple(mask.shape) not in (shape, shape[1:]):
            raise ValueError(f"mask has shape {tuple(mask.shape)}; expected {shape[1:]} or {shape}")
    if not dask_input:
        mask = _with_masked(mask, masked)
    if chunk is not None and chunk < 1:
        raise ValueError(f"chunk must be at least 1, got {chunk}")
    if workers is not None and workers < 1:
        raise ValueError(f"workers must be at least 1, got {workers}")
    noise = _Noise.of(sigma, uncertainty, seed, shape, len(comps))
    if uncertainty is not None:
        solve_kwargs["uncertainty"] = uncertainty
    if lazy:
        return _solve_dask(comps, mask, spacing, solve_kwargs, client, chunk, warm_start, noise)
    return _solve_local(comps, mask, spacing, solve_kwargs, workers, progress, chunk, warm_start, noise)


class _Noise:
    """The sigma of a series, and the seeds of its snapshots' draws.

    `sigma` is one item for every component or one per component (`each`);
    an item is shared by the snapshots or `stacked` with them (snapshots
    first).  `seeds` holds one seed sequence (or generator) per snapshot when
    the snapshots draw, else None.
    """

    def __init__(self, items: list[Any], each: bool, stacked: Sequence[bool], seeds: Sequence[Any] | None) -> None:
        self.items, self.each, self.stacked, self.seeds = items, each, tuple(stacked), seeds

    @classmethod
    def of(cls, sigma: Any, uncertainty: Any, seed: Any, shape: tuple[int, ...], components: int) -> _Noise:
        """The noise of a series of `shape`, checked."""
        check_noise(sigma, uncertainty, seed)
        seeds = None if uncertainty is None else snapshot_seeds(seed, shape[0])
        if sigma is None:
            return cls([], False, (), seeds)
        each = isinstance(sigma, (list, tuple))
        items = list(sigma) if each else [sigma]
        if each and len(items) != components:
            raise ValueError(f"sigma has {len(items)} entries; expected one per component ({components})")
        stacked = []
        for k, a in enumerate(items):
            name = f"sigma[{k}]" if each else "sigma"
            if isinstance(a, str) or np.ndim(a) == 0:
                stacked.append(False)  # "estimate", or a value the solve checks
                continue
            if tuple(np.shape(a)) not in (shape, shape[1:]):
                raise ValueError(f"{name} has shape {tuple(np.shape(a))}; expected {shape[1:]} (every snapshot)"
                                 f" or {shape} (one per snapshot)")
            stacked.append(np.ndim(a) == len(shape))
            if stacked[-1] and not _is_dask(a):
                items[k] = np.asarray(a)
        return cls(items, each, stacked, seeds)

    @property
    def shared(self) -> bool:
        """Whether every snapshot has the same sigma (or none)."""
        return not any(self.stacked)

    def sigma(self, i: int | None = None) -> Any:
        """The sigma of a solve: the shared one (i None), or that of snapshot `i`."""
        if not self.items:
            return None
        items = [np.asarray(a[i]) if i is not None and s else a for a, s in zip(self.items, self.stacked)]
        return tuple(items) if self.each else items[0]

    def of_snapshot(self, i: int) -> dict[str, Any]:
        """The options of snapshot `i`'s solve that are its own."""
        own: dict[str, Any] = {}
        if not self.shared:
            own["sigma"] = self.sigma(i)
        if self.seeds is not None:
            own["seed"] = np.random.default_rng(self.seeds[i])
        return own

    def at(self, sl: slice) -> _Noise:
        """The noise of the snapshots `sl`."""
        items = [a[sl] if s else a for a, s in zip(self.items, self.stacked)]
        return _Noise(items, self.each, self.stacked, None if self.seeds is None else self.seeds[sl])


def check_noise(sigma: Any, uncertainty: Any, seed: Any) -> None:
    """The count of draws and the seed, as the solves check them, and a sigma to draw from."""
    _uncertainty.draws_of(uncertainty, seed)
    if uncertainty is not None and sigma is None:
        raise ValueError(_uncertainty.NO_SIGMA)


def snapshot_seeds(seed: Any, n: int) -> list[Any]:
    """One seed per snapshot, spawned in snapshot order from `seed` (checked; see `solve_series`)."""
    if isinstance(seed, np.random.Generator):
        sequence = seed.bit_generator.seed_seq
        if not isinstance(sequence, np.random.SeedSequence):
            raise TypeError("seed: this Generator has no seed sequence to spawn the snapshots' generators from;"
                            " give an integer")
        return list(sequence.spawn(n))
    return list(np.random.SeedSequence(seed).spawn(n))


def _with_masked(mask: Any, masked: Sequence[np.ndarray | None]) -> Any:
    """`mask` without the cells that a masked array's mask covers in any component."""
    covered = [m for m in masked if m is not None]
    if not covered:
        return mask
    inside = ~np.logical_or.reduce(covered)
    return inside if mask is None else inside & np.asarray(mask, dtype=bool)


def _is_dask(a: object) -> bool:
    return type(a).__module__.startswith("dask.")


def _chunks(n: int, parts: int, size: int | None) -> list[slice]:
    """Contiguous pieces of range(n): of `size` each, or `parts` nearly equal ones."""
    if size is None:
        size = max(1, math.ceil(n / max(1, parts)))
    return [slice(i, min(n, i + size)) for i in range(0, n, size)]


# Options of a snapshot's solve that its set-up takes, and those of each solve
# on it (threads: both).
_SETUP_OPTIONS = frozenset({"stencil", "indexing", "method", "min_piece", "threads", "sigma"})
_SOLVE_OPTIONS = frozenset({"rtol", "atol", "reference", "maxiter", "threads", "uncertainty"})

# Set-ups kept for the domains met, the last used first: a series whose
# snapshots alternate between a few domains (a body in two positions, say)
# builds each once.
_KEPT_SETUPS = 4


class _Setup:
    """One domain's `Solver`, and what tells whether a snapshot has that domain."""

    def __init__(self, solver: Any, domain: np.ndarray) -> None:
        self.solver = solver
        # The cells where a new one could appear.
        self.outside = _solve._CellsOf(~domain)

    def holds(self, read: Sequence[np.ndarray], mask: np.ndarray | None) -> bool:
        """Whether a snapshot's domain is no larger than this one's.

        The `Solver` refuses a NaN inside its domain; this finds a cell outside
        it that the snapshot has (no component NaN, not masked), from the
        outside cells alone.
        """
        outside = self.outside
        new = np.ones(outside.positions.shape, dtype=bool) if mask is None else outside.of(mask)
        for c in read:
            new &= ~np.isnan(outside.of(c))
        return not new.any()


class _Setups:
    """The set-ups of the domains met, by the domain's bits; thread-safe.

    One store may serve the chunks of a whole run: a domain's set-up is
    built once, by the first chunk that meets it, the others waiting for it.
    """

    def __init__(self, size: int = _KEPT_SETUPS) -> None:
        self._size = size
        self._setups: OrderedDict[bytes, Future[_Setup]] = OrderedDict()
        self._lock = threading.Lock()

    def get(self, domain: np.ndarray, build: Callable[[np.ndarray], Any]) -> _Setup:
        key = np.packbits(domain).tobytes()
        with self._lock:
            found = self._setups.get(key)
            mine = found is None
            if found is None:
                found = self._setups[key] = Future()
            self._setups.move_to_end(key, last=False)
            while len(self._setups) > self._size:
                self._setups.popitem(last=True)  # the longest unused; a chunk still holds its own
        if mine:
            try:
                found.set_result(_Setup(build(domain), domain))
            except BaseException as error:
                found.set_exception(error)
                with self._lock:
                    if self._setups.get(key) is found:
                        del self._setups[key]
                raise
        return found.result()


class _Snapshots:
    """The solves of one chunk's snapshots, on set-ups kept while their domain holds."""

    def __init__(self, shape: tuple[int, ...], dtype: np.dtype[Any], spacing: Any,
                 solve_kwargs: dict[str, Any], setups: _Setups | None = None) -> None:
        options = dict(solve_kwargs)
        if options.get("device", "cpu") == "cpu":
            options.pop("device", None)  # the host is where a Solver runs
        self.setup_options = {k: v for k, v in options.items() if k in _SETUP_OPTIONS}
        self.solve_options = {k: v for k, v in options.items() if k in _SOLVE_OPTIONS}
        # A device, an unknown option: one fresh solve per snapshot, which
        # says what it makes of them.
        self.fresh = not set(options) <= _SETUP_OPTIONS | _SOLVE_OPTIONS
        self.solve_kwargs, self.spacing, self.dtype, self.shape = solve_kwargs, spacing, dtype, shape
        # The components the solve reads: not those along an axis of one cell.
        indexing = options.get("indexing", DEFAULT_INDEXING)
        self.kept_axes = Layout(shape, indexing, signed_steps(spacing, len(shape))).kept
        self.setups = _Setups() if setups is None else setups
        self.current: _Setup | None = None
        self.mask: np.ndarray | None = None  # that of the snapshot `current` was last used for

    def solve(self, comps: Sequence[np.ndarray], mask: np.ndarray | None, x0: np.ndarray | None,
              out: np.ndarray, **own: Any) -> Any:
        """The snapshot's solve, its pressure in `out` where the solve can write it there (then the
        result's pressure is `out`); `own`: its options that are its own (a seed, a sigma)."""
        if self.fresh or "sigma" in own:
            kw = dict(self.solve_kwargs, **own) if mask is None else dict(self.solve_kwargs, mask=mask, **own)
            return _solve.solve(*comps, spacing=self.spacing, x0=x0, **kw)
        read = [comps[k] for k in self.kept_axes]
        if self.current is not None and self._same_mask(mask) and self.current.holds(read, mask):
            try:
                return self.current.solver.solve(*comps, x0=x0, out=out, **self.solve_options, **own)
            except ValueError:
                # A NaN inside its domain; any other fault of the snapshot is
                # met again on the set-up of the snapshot's own domain.
                pass
        # In the memory order of the gradient, for which the Solver builds
        # its set-up at once.
        domain = np.ones_like(read[0], dtype=bool) if read else np.ones(self.shape, dtype=bool)
        if mask is not None:
            domain &= mask
        for c in read:
            domain &= ~np.isnan(c)
        self.current, self.mask = self.setups.get(domain, self._build), mask
        return self.current.solver.solve(*comps, x0=x0, out=out, **self.solve_options, **own)

    def _same_mask(self, mask: np.ndarray | None) -> bool:
        if mask is self.mask:
            return True
        if mask is None or self.mask is None or not np.array_equal(mask, self.mask):
            return False
        self.mask = mask
        return True

    def _build(self, domain: np.ndarray) -> Any:
        log.debug("series: a set-up for a domain of %d cells", np.count_nonzero(domain))
        return _solver.Solver(domain, spacing=self.spacing, dtype=self.dtype, **self.setup_options)


def solve_chunk(comps: Sequence[np.ndarray], mask: np.ndarray | None, spacing: Any, solve_kwargs: dict[str, Any],
                warm_start: bool = True, on_snapshot: Callable[[], None] | None = None,
                stop: threading.Event | None = None, setups: _Setups | None = None,
                out: np.ndarray | None = None, *, noise: _Noise | None = None,
                out_uncertainty: np.ndarray | None = None) -> tuple[np.ndarray, ...]:
    """Solve the snapshots of one chunk in order; returns (pressure, figures...[, uncertainty]).

    Snapshots of one domain share one set-up (a `zelkor.Solver`), built by
    the first of them, or taken from `setups`, a store the chunks of a run
    may share; a snapshot whose domain differs gets that of its own. The
    pressure has the shape and dtype of the solves (written into `out` when
    given; NaN for snapshots a stop left unsolved); the figures are 1-D
    arrays: iterations, residual, converged, reason.  `noise`: the chunk's
    sigma and seeds (a shared sigma goes into the set-ups).  With an
    ``uncertainty`` in `solve_kwargs`, the pressure's standard deviation
    comes last, stacked like the pressure (into `out_uncertainty` when
    given).  `on_snapshot()` is called after each snapshot; a set `stop`
    event ends the chunk early.
    """
    comps = [np.asarray(a) for a in comps]
    n = comps[0].shape[0]
    its = np.zeros(n, dtype=np.int64)
    res = np.full(n, np.nan)
    conv = np.zeros(n, dtype=bool)
    why = np.zeros(n, dtype=_REASON_DTYPE)
    dtype = solve_dtype(comps)
    if noise is not None and noise.shared and noise.items:
        solve_kwargs = dict(solve_kwargs, sigma=noise.sigma())
    snapshots = _Snapshots(comps[0].shape[1:], dtype, spacing, solve_kwargs, setups)
    pressure = np.empty(comps[0].shape, dtype=dtype) if out is None else out
    spread = None
    if solve_kwargs.get("uncertainty") is not None:
        spread = np.empty(comps[0].shape, dtype=dtype) if out_uncertainty is None else out_uncertainty
    # A solve on a kept set-up writes its snapshot's pressure into the stack
    # with all its threads; a copy would write fresh memory page by page, so
    # the rest of a stack is first filled by all the threads at once.
    filled: set[int] = set()

    def ready(stack: np.ndarray, i: int) -> None:
        if id(stack) not in filled:
            fill_nan(stack[i:], solve_kwargs.get("threads"))
            filled.add(id(stack))

    previous: np.ndarray | None = None
    for i in range(n):
        if stop is not None and stop.is_set():
            pressure[i:] = np.nan
            if spread is not None:
                spread[i:] = np.nan
            break
        m = None if mask is None else mask[i] if np.ndim(mask) == comps[0].ndim else mask
        # Cells that were outside the domain in the previous snapshot may be
        # inside this one: a solve starts them from zero, as it takes the NaN
        # of x0 (and a transform solve, which needs no start, reads nothing).
        own = {} if noise is None else noise.of_snapshot(i)
        # A kept set-up's solve writes the pressure straight into the stack.
        slot = pressure[i]
        r = snapshots.solve([a[i] for a in comps], m, previous if warm_start else None, slot, **own)
        if r.pressure is not slot:
            ready(pressure, i)
            slot[...] = r.pressure
        if spread is not None:
            ready(spread, i)
            spread[i] = np.nan if r.uncertainty is None else r.uncertainty
        previous = slot
        its[i], res[i], conv[i], why[i] = r.iterations, r.residual, r.converged, r.reason
        if on_snapshot is not None:
            on_snapshot()
    figures = (pressure, its, res, conv, why)
    return figures if spread is None else figures + (spread,)


def fill_nan(stack: np.ndarray, threads: int | None) -> None:
    """Fills `stack` with NaN, by up to `threads` threads at once where it is contiguous and large.

    The pages of fresh memory are mapped when first written; the copy of one
    snapshot's pressure into a stack written by no one took 17 ms a 1024²
    snapshot (8 MB, huge pages, on a machine whose memory is backed only as
    it is used), more than the kept solve of the snapshot, where the first
    writes of 15 threads at once take about a tenth of that.
    """
    workers = min(available_cores() if threads is None else threads, stack.nbytes // _TOUCHED_BYTES)
    if workers < 2 or not stack.flags.c_contiguous:
        stack.fill(np.nan)
        return
    flat = stack.reshape(-1)
    # A few blocks per thread (a thread held up holds back little), each of
    # a whole number of pages' bytes.
    step = -(-flat.size // (4 * workers))
    pages = -(-step * flat.itemsize // _PAGE)
    step = pages * _PAGE // flat.itemsize
    with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="zelkor-touch") as pool:
        # numpy fills without the interpreter lock.
        list(pool.map(lambda begin: flat[begin:begin + step].fill(np.nan), range(0, flat.size, step)))


def progress_bar(total: int, progress: bool | None, desc: str = "snapshots") -> Any:
    """A tqdm bar, or None: for progress=None only on a terminal, when tqdm is there."""
    if progress is False or (progress is None and total < _LONG_SERIES):
        return None
    if progress:
        return require("tqdm", "progress").tqdm(total=total, desc=desc, unit="snapshot", disable=False)
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, desc=desc, unit="snapshot", disable=None)


def _solve_local(comps: Sequence[np.ndarray], mask: np.ndarray | None, spacing: Any, solve_kwargs: dict[str, Any],
                 workers: int | None, progress: bool | None, chunk: int | None, warm_start: bool,
                 noise: _Noise) -> SeriesResult:
    n = comps[0].shape[0]
    if n == 0:
        raise ValueError("the series has no snapshots")
    cores = available_cores()
    if workers is None:
        workers = max(1, min(cores, n))
    threads = solve_kwargs.pop("threads", None) or max(1, cores // workers)
    solve_kwargs["threads"] = threads
    pieces = _chunks(n, workers, chunk)
    bar = progress_bar(n, progress)
    stop = threading.Event()
    start = time.perf_counter()
    results: list[tuple[np.ndarray, ...] | None] = [None] * len(pieces)
    # The workers share their set-ups: one for a fixed domain.
    setups = _Setups()
    pressure = np.empty(comps[0].shape, dtype=solve_dtype(comps))
    spread = None if solve_kwargs.get("uncertainty") is None else np.empty_like(pressure)

    def run(k: int) -> None:
        sl = pieces[k]
        m = mask[sl] if mask is not None and mask.ndim == comps[0].ndim else mask
        results[k] = solve_chunk(
            [a[sl] for a in comps], m, spacing, solve_kwargs, warm_start,
            bar.update if bar is not None else None, stop, setups, pressure[sl],
            noise=noise.at(sl), out_uncertainty=None if spread is None else spread[sl],
        )

    log.debug("series of %d snapshots: %d chunks, %d workers x %d threads", n, len(pieces), workers, threads)
    # One chunk runs on the calling thread: on a thread of its own, made for
    # the call (and a team of solve threads made for that thread), the same
    # chunk took 1.13 to 1.15 times as long in an interleaved run (256² to
    # 1024², one worker of 15 threads), and at 1024² after series of smaller
    # grids in the same process once 1.7 times.
    pool = None
    # The warnings of the snapshots are gathered and said once for the
    # series, not once per snapshot.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            if len(pieces) == 1:
                run(0)
            else:
                pool = ThreadPoolExecutor(max_workers=min(workers, len(pieces)), thread_name_prefix="zelkor")
                futures = [pool.submit(run, k) for k in range(len(pieces))]
                for f in futures:
                    f.result()
        except BaseException:
            stop.set()
            raise
        finally:
            if pool is not None:
                pool.shutdown(wait=True, cancel_futures=True)
            if bar is not None:
                bar.close()
    seconds = time.perf_counter() - start
    parts = list(zip(*results))
    _say_once(caught, n)
    return SeriesResult(
        pressure=pressure,
        iterations=np.concatenate(parts[1]),
        residual=np.concatenate(parts[2]),
        converged=np.concatenate(parts[3]),
        reason=np.concatenate(parts[4]),
        seconds=seconds,
        workers=workers,
        threads=threads,
        uncertainty=spread,
    )


def _say_once(caught: Sequence[warnings.WarningMessage], n: int) -> None:
    """Re-issue gathered warnings: one per kind of message, with the count of snapshots."""
    groups: dict[Any, Any] = {}
    for w in caught:
        text = str(w.message)
        if issubclass(w.category, ConvergenceWarning):
            # The residual and iteration figures differ per snapshot.
            text = text.split(":")[0]
        groups.setdefault((w.category, text), []).append(w)
    for (category, text), found in groups.items():
        if len(found) == 1:
            warnings.warn(found[0].message, category, stacklevel=3)
        else:
            warnings.warn(f"{text} ({len(found)} of {n} snapshots; see the result's converged and reason)",
                          category, stacklevel=3)


def _local_scheduler_threads() -> int:
    """The threads of Dask's local threaded scheduler: its `num_workers`, or its own count of the CPUs."""
    import dask
    from dask.system import CPU_COUNT

    return dask.config.get("num_workers", None) or CPU_COUNT


def _task_threads() -> int:
    """Threads for a solve inside a Dask task: the cores shared among the tasks that run at once."""
    try:
        from distributed import get_worker

        running = get_worker().state.nthreads
    except (ImportError, ValueError, AttributeError):
        running = _local_scheduler_threads()
    return max(1, available_cores() // max(1, running))


def _dask_chunk(comps: Sequence[np.ndarray], mask: np.ndarray | None, sigma: list[Any], seeds: Any,
                form: tuple[bool, tuple[bool, ...]], spacing: Any, solve_kwargs: dict[str, Any],
                warm_start: bool) -> tuple[np.ndarray, ...]:
    kw = dict(solve_kwargs)
    if kw.get("threads") is None:
        kw["threads"] = _task_threads()
    return solve_chunk(comps, mask, spacing, kw, warm_start, noise=_Noise(sigma, *form, seeds))


def _scattered(client: Any, blocks: list[Any]) -> Any:
    """NumPy blocks as futures of the cluster's workers, sent there ahead of the
    graph, which then holds their keys and not their bytes; others as they are."""
    if blocks[0] is None or _is_dask(blocks[0]):
        return blocks
    return client.scatter(blocks)


def _solve_dask(comps: Sequence[Any], mask: Any, spacing: Any, solve_kwargs: dict[str, Any], client: Any,
                chunk: int | None, warm_start: bool, noise: _Noise) -> SeriesResult:
    dask = require("dask", "dask")
    da = require("dask.array", "dask")
    n = comps[0].shape[0]
    if chunk is None:
        lazy = next((a for a in comps if _is_dask(a)), None)
        if lazy is not None:
            bounds = np.cumsum((0,) + lazy.chunks[0])
            pieces = [slice(int(a), int(b)) for a, b in zip(bounds[:-1], bounds[1:])]
        else:
            slots = sum(client.nthreads().values()) if client is not None else _local_scheduler_threads()
            pieces = _chunks(n, slots, None)
    else:
        pieces = _chunks(n, 1, chunk)
    dtype = solve_dtype(comps)
    solve_kwargs = dict(solve_kwargs)
    per_snapshot_mask = mask is not None and mask.ndim == comps[0].ndim
    inputs = [[a[sl] for sl in pieces] for a in comps]
    inputs.append([mask[sl] if per_snapshot_mask else mask for sl in pieces])
    # The sigma of each task: a stack in the time chunks of the tasks, a
    # shared field once (sent to a cluster once).
    sigma = []
    for a, stacked in zip(noise.items, noise.stacked):
        if not stacked:
            once = client is not None and isinstance(a, np.ndarray) and a.ndim > 0
            sigma.append((_scattered(client, [a]) if once else [a]) * len(pieces))
            continue
        if _is_dask(a):
            a = a.rechunk({0: tuple(sl.stop - sl.start for sl in pieces)})
        blocks = [a[sl] for sl in pieces]
        sigma.append(blocks if client is None else _scattered(client, blocks))
    if client is not None:
        inputs = [_scattered(client, blocks) for blocks in inputs]
    form = (noise.each, noise.stacked)
    outputs = 5 if solve_kwargs.get("uncertainty") is None else 6
    parts: list[list[Any]] = [[] for _ in range(outputs)]
    dtypes = (dtype, np.int64, np.float64, np.bool_, _REASON_DTYPE, dtype)[:outputs]
    task = dask.delayed(_dask_chunk, nout=outputs, pure=True)
    for k, (sl, *blocks, m) in enumerate(zip(pieces, *inputs)):
        chunk_sigma = [items[k] for items in sigma]
        seeds = None if noise.seeds is None else noise.seeds[sl]
        token = dask.base.tokenize(blocks, m, chunk_sigma, seeds, form, spacing, solve_kwargs, warm_start)
        # The key names the snapshots of the task, for progress reports.
        out = task(blocks, m, chunk_sigma, seeds, form, spacing, solve_kwargs, warm_start,
                   dask_key_name=f"{TASK_PREFIX}{sl.start}-{sl.stop}-{token}")
        count = sl.stop - sl.start
        for j, (d, dt) in enumerate(zip(out, dtypes)):
            shape = (count,) + tuple(comps[0].shape[1:]) if j in (0, 5) else (count,)
            parts[j].append(da.from_delayed(d, shape=shape, dtype=dt))
    arrays = [da.concatenate(p) for p in parts]
    if client is not None:
        arrays = client.persist(arrays)
    pressure, iterations, residual, converged, reason = arrays[:5]
    return SeriesResult(pressure, iterations, residual, converged, reason, lazy=True,
                        uncertainty=arrays[5] if outputs == 6 else None)
