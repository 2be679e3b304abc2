"""One gradient field to one pressure field: `solve` and its `SolveResult`."""

from __future__ import annotations

import logging
import math
import time
import warnings
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any, Literal, NoReturn, Union

import numpy as np
import numpy.typing as npt

from . import _core
from ._checks import _DEVICES, _METHODS, _STENCILS, _check_memory, _count, _gradient, _tolerance
from ._layout import (
    DEFAULT_INDEXING, FixedLayout, Layout, Native, check_indexing, one_of, signed_steps, solve_dtype, unmasked,
)
from ._pieces import FloatArray, _pieces, _reference_of, _shift_pieces
from ._transform import TransformPlan, plan_of
from ._weights import Sigma, sigma_of, weighted_pieces

__all__ = ["ConvergenceWarning", "DeviceWarning", "SolveResult", "ZelkorWarning", "solve"]

logger = logging.getLogger("zelkor")

Stencil = Literal["face-crossing", "cell-centered"]
Method = Literal["auto", "multigrid", "dct", "cg"]
Indexing = Literal["xy", "ij"]
Device = Literal["cpu", "gpu"]
Reference = Union[str, npt.ArrayLike, tuple[Sequence[int], float], tuple[npt.ArrayLike, float]]


class ZelkorWarning(UserWarning):
    """Base class of the warnings of zelkor."""


class ConvergenceWarning(ZelkorWarning):
    """The solve stopped before it met its tolerance, or its result holds NaN."""


class DeviceWarning(ZelkorWarning):
    """The device asked for is not available: the solve ran on the host."""


@dataclass(repr=False)
class SolveResult:
    """The pressure field and how the solve went.

    Attributes
    ----------
    pressure : ndarray
        The pressure, of the shape of the input and in the same indexing; NaN
        outside the domain. Its units are those of the gradient times those of
        the spacing (Pa/m times m gives Pa).
    iterations : int
        Iterations of the solve (for ``method="cg"``: of its last restart; 0
        for a transform solve).
    residual : float
        Final residual norm of the system relative to ``|b|``, the residual
        of the zero start (as ``scipy.sparse.linalg.cg`` measures `rtol`),
        whatever `x0` is, as the iteration carries it; NaN when there is no
        domain. For ``method="multigrid"`` ``b`` is taken less each piece's
        mean, the part of it that no pressure can meet. In float32 the
        residual of the returned pressure itself stays near the rounding of
        that pressure (about 1e-4 relative on a 512 x 512 grid): ask for a
        tighter `rtol` in float64. For a transform solve (``method="dct"``),
        which is exact to rounding, the residual of the returned pressure as
        the multigrid measures its own, computed in float64 in one pass
        (about 1e-15 in float64; in float32 that of the pressure's rounding,
        about 1e-7 to 1e-6).
    converged : bool
        Whether the tolerance was met: ``residual * |b| <= max(rtol * |b|,
        atol)``. False when there is no domain. A transform solve is exact
        to rounding whatever the tolerance (in float32, to float32's
        rounding: about 1e-6 of the pressure's range): converged when its
        pressure is finite.
    reason : str
        Why the solve stopped: "converged", "iteration limit", "no progress",
        "nothing to solve" (a zero gradient, or one that only a constant
        pressure on each piece fits: the pressure is 0; converged) or "no domain"
        (every cell NaN or masked out, or every piece smaller than
        `min_piece`: the pressure is all NaN; not converged, with a
        `ConvergenceWarning`).
    history : ndarray
        Residual relative to ``|b|`` at the start and after each iteration,
        float64. ``history[0]`` is that of the start: 1 for a cold start,
        ``|r(x0)| / |b|`` for a warm one (for ``method="cg"``, of its last
        restart); for a transform solve, which starts from nothing, 1 and
        the residual of its pressure.
    seconds : float
        Wall time of the call.
    pieces : int
        Connected pieces of the domain (after `min_piece`).
    piece_sizes : ndarray
        Cells of each piece, int64, in the order in which a C-order scan of
        the input's indices first meets them.
    method, stencil : str
        The method and the stencil of the solve.
    dtype : numpy.dtype
        The element type the system was solved in (float32 or float64).
    device : str
        Where the solve ran: "cpu" or "gpu".
    log : list of str
        The native solver's own report lines of this call (warnings of the
        restarted CG, device discovery), also logged at DEBUG level.
    uncertainty : ndarray or None
        With ``uncertainty=K``: the standard deviation of the pressure at
        every cell under the noise model of `sigma` (the pressure's shape and
        indexing, NaN outside the domain), relative to the pressure's
        reference as the pressure is; else None.
    sigma : tuple of ndarray or None
        The standard deviation of each component (x, y[, z]) that the
        weights used, in the input's shape and indexing (float64): the
        estimate for ``sigma="estimate"``, the given one otherwise; None
        without `sigma`.
    """

    pressure: FloatArray
    iterations: int
    residual: float
    converged: bool
    reason: str
    history: npt.NDArray[np.float64]
    seconds: float
    pieces: int
    piece_sizes: npt.NDArray[np.int64]
    method: str
    stencil: str
    dtype: np.dtype[Any]
    device: str = "cpu"
    log: list[str] = field(default_factory=list)
    uncertainty: FloatArray | None = None
    sigma: tuple[npt.NDArray[np.float64], ...] | None = None

    def __repr__(self) -> str:
        # Printed like SciPy's OptimizeResult: names right-aligned, one a line;
        # the two arrays as a summary.
        items: list[tuple[str, object]] = [
            ("converged", self.converged),
            ("reason", self.reason),
            ("iterations", self.iterations),
            ("residual", self.residual),
            ("method", self.method),
            ("stencil", self.stencil),
            ("dtype", str(self.dtype)),
            ("device", self.device),
            ("pieces", self.pieces),
            ("piece_sizes", self.piece_sizes),
            ("seconds", self.seconds),
        ]
        width = max(len(name) for name, _ in items) + 1
        lines = [f"{name.rjust(width)}: {value!r}" for name, value in items]
        p = self.pressure
        lines.append(f"{'pressure'.rjust(width)}: <{'x'.join(map(str, p.shape))} {p.dtype} array>")
        lines.append(f"{'history'.rjust(width)}: <{self.history.size} relative residuals>")
        return "\n".join(lines)


def _device_message(log: list[str]) -> str:
    reasons = [line.strip("* ").rstrip(".!") for line in log if "GPU" in line and "Defaulting" not in line]
    why = f" ({'; '.join(reasons)})" if reasons else ""
    return f"no usable GPU{why}: the solve ran on the host"


_DCT_STENCIL = (
    "method='dct' is exact only under the face-crossing stencil; the cell-centered stencil needs "
    "method='multigrid' (or 'auto')"
)


def _dct_refusal(outside: int, min_piece: int, cells: int) -> str:
    """Why method='dct' cannot solve a domain that is not the whole grid."""
    if outside:
        why = f"{outside} of its {cells} cells are outside the domain"
    else:
        why = f"min_piece={min_piece} drops the whole grid of {cells} cells"
    return f"method='dct' solves a grid without holes, and {why}: method='multigrid' (or 'auto') solves it"


# --- the steps of a solve, shared by `solve` and `Solver.solve` -------------


@dataclass(frozen=True)
class _Options:
    """The per-call options of a solve, checked."""

    rtol: float
    atol: float
    maxiter: int | None
    threads: int | None


def _solve_options(method: str, rtol: object, atol: object, maxiter: object, threads: object) -> _Options:
    options = _Options(
        _tolerance("rtol", rtol), _tolerance("atol", atol), _count("maxiter", maxiter, optional=True),
        _count("threads", threads, optional=True),
    )
    if method == "cg":
        if options.maxiter is not None:
            raise ValueError("maxiter is for method='multigrid'; the CG method bounds its iterations itself")
        if options.rtol == 0 and options.atol == 0:
            raise ValueError("method='cg' needs rtol > 0 or atol > 0: it would never stop")
    return options


def _gradient_arrays(
    Sx: npt.ArrayLike, Sy: npt.ArrayLike, Sz: npt.ArrayLike | None
) -> tuple[list[npt.NDArray[Any]], list[npt.NDArray[np.bool_] | None]]:
    """The components as arrays, in the order x, y(, z), and their masks (None where a component has none)."""
    (sx, sy, sz_user), component_masks = unmasked([Sx, Sy, Sz])
    user = [_gradient("Sx", sx), _gradient("Sy", sy)]
    ndim = user[0].ndim
    if ndim not in (2, 3):
        raise ValueError(f"Sx must be 2D or 3D; got {ndim} dimension(s)")
    if ndim == 3:
        if sz_user is None:
            raise ValueError("a 3D grid needs Sz")
        user.append(_gradient("Sz", sz_user))
    elif sz_user is not None:
        raise ValueError("Sz is only for a 3D grid; Sx and Sy are 2D")
    shape = user[0].shape
    for name, a in zip(("Sy", "Sz"), user[1:]):
        if a.shape != shape:
            raise ValueError(f"{name} has shape {a.shape}, Sx has {shape}: they must be equal")
    if user[0].size == 0:
        raise ValueError(f"the grid is empty (shape {shape})")
    return user, component_masks


@dataclass
class _Fields:
    """The gradient in the native layout: what a solve reads."""

    native: Native
    components: list[npt.NDArray[Any] | None]  # the user's, on the solve grid (views)
    core: list[npt.NDArray[Any]]  # in the native axis order
    owned: list[bool]  # per native field: a copy of our own
    steps: list[float]  # of the native axes

    @property
    def sz(self) -> npt.NDArray[Any] | None:
        return self.core[2] if len(self.core) == 3 else None

    def nan_outside(self, outside: npt.NDArray[np.bool_]) -> None:
        """Gives the first field NaN wherever `outside` (native layout) is true: in a copy, unless it is one."""
        first = self.core[0]
        masked = first if self.owned[0] else np.array(first, order="F", copy=True)
        np.copyto(masked, np.nan, where=outside)
        self.core[0] = masked


def _native_fields(grid: Layout, user: Sequence[npt.NDArray[Any]], dtype: np.dtype[Any], method: str) -> _Fields:
    """The components of the solve grid's axes, negated where the step is, in the native layout: in place or
    mirrored where their memory allows, once the memory for the solve is known to be there."""
    components, signs = grid.components(user), grid.signs
    native = Native.plan(components, signs, dtype)
    first = -1 if native.mirrored else 0  # the component the native solve takes its mask from
    owned = list(native.copied[::-1] if native.mirrored else native.copied)
    cells = int(np.prod(grid.shape, dtype=np.int64))
    _check_memory(cells, dtype, method, sum(owned) + (not native.copied[first]))
    core = native.fields(components, signs, dtype, grid.solve_shape)
    return _Fields(native, components, core, owned, native.steps(grid.solve_steps))


class _CellsOf:
    """Some cells of a grid, by their C-order positions: their values in a field, read without a pass over it
    (a set-up's outside cells, where a new cell of a gradient's domain would show)."""

    def __init__(self, cells: npt.NDArray[np.bool_]) -> None:
        self.positions = np.flatnonzero(cells)
        self._index: tuple[npt.NDArray[np.intp], ...] | None = None

    def of(self, a: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """The values of `a` (of the grid's shape) at the cells, in the order of their positions."""
        if a.flags.c_contiguous:
            taken: npt.NDArray[Any] = np.take(a.reshape(-1), self.positions)
            return taken
        if self._index is None:
            self._index = np.unravel_index(self.positions, a.shape)
        picked: npt.NDArray[Any] = a[self._index]
        return picked


def _refuse_infinite(fields: _Fields, inside: npt.NDArray[np.bool_], grid: Layout, count: int) -> NoReturn:
    infinite = np.zeros(grid.solve_shape, dtype=bool)
    for c in fields.components:
        if c is not None:
            infinite |= np.isinf(c)
    infinite &= inside
    first = grid.first_cell(infinite)
    raise ValueError(
        f"the gradient is infinite at {count} cell(s) inside the domain, the first at index {first}"
    )


def _warm_start(
    x0: npt.ArrayLike | None, grid: Layout, native: Native, dtype: np.dtype[Any], *, needed: bool
) -> FloatArray | None:
    """`x0` checked, and as the native solve takes it (non-finite values as 0); None without one, or where the
    method does not start from it."""
    if x0 is None:
        return None
    x0_array = np.ma.filled(x0, np.nan) if isinstance(x0, np.ma.MaskedArray) else np.asarray(x0)
    if x0_array.shape != grid.shape:
        raise ValueError(f"x0 has shape {x0_array.shape}, Sx has {grid.shape}: they must be equal")
    if x0_array.dtype.kind not in "fiu":
        raise TypeError(f"x0 must hold real numbers; got dtype {x0_array.dtype}")
    if not needed:
        return None
    # The native solve takes the start's non-finite values as 0 as it copies
    # it: a start of its layout and type is passed as it is.
    return np.asfortranarray(native.view(grid.solve_view(x0_array)), dtype=dtype)


@dataclass(frozen=True)
class _Outcome:
    """What a method's solve gave, before the pieces' constants and the checks of the result."""

    pressure: FloatArray  # native layout
    history: npt.NDArray[np.float64]
    iterations: int
    residual: float
    converged: bool
    reason: str
    log: list[str] = field(default_factory=list)
    device: str = "cpu"
    pieces: int | None = None  # the pieces the solve found itself, where it looks for them
    # The cells inside the domain where the pressure is NaN, where the solve
    # counted them while writing NaN outside the domain (None: not counted).
    nan_inside: int | None = None


class _OneShotMultigrid:
    """The multigrid set-up of a single solve, which the native solve makes and drops itself.

    It answers as a kept set-up does (``solve`` gives the pressure and the
    figures of the native multigrid), so that a one-shot solve and a solve
    on a kept domain run the same code; it keeps nothing but the grid (and
    the variances of a weighted solve).
    """

    setup_seconds = 0.0
    nbytes = 0

    def __init__(
        self, inside: npt.NDArray[np.bool_], spacing: Sequence[float], stencil: str, ndim: int,
        dtype: npt.DTypeLike, threads: int | None = None, variance: tuple[FloatArray, ...] | None = None,
    ) -> None:
        self.shape = inside.shape
        self.dtype = np.dtype(dtype)
        self._grid = (list(spacing), stencil, ndim)
        self._variance = variance

    def solve(
        self, Sx: FloatArray, Sy: FloatArray, Sz: FloatArray | None, rtol: float, atol: float, maxiter: int = 0,
        x0: FloatArray | None = None, threads: int | None = None,
    ) -> tuple[FloatArray, dict[str, Any]]:
        spacing, stencil, ndim = self._grid
        weighted = {} if self._variance is None else {"variance": self._variance}
        return _core.multigrid_solve(Sx, Sy, Sz, spacing, stencil, ndim, rtol, atol, maxiter, x0, threads,
                                     **weighted)


class _MultigridMethod:
    """The multigrid-preconditioned CG over a set-up of the domain (kept, or made for one solve)."""

    method = "multigrid"
    zero_means = True  # it leaves each piece at zero mean

    def __init__(self, plan: Any) -> None:
        self.plan = plan

    @property
    def nbytes(self) -> int:
        return int(self.plan.nbytes)

    def run(self, fields: _Fields, options: _Options, guess: FloatArray | None, *, check: bool = False) -> _Outcome:
        """The solve; `check` (a kept set-up's): the native solve checks that the gradient is finite inside the
        domain, and stops at once with the reason "domain mismatch" where it is not."""
        core = fields.core
        pressure, info = self.plan.solve(
            core[0], core[1], fields.sz, options.rtol, options.atol,
            0 if options.maxiter is None else options.maxiter, guess, options.threads,
            **({"check": True} if check else {}),
        )
        return _Outcome(
            pressure, np.asarray(info["history"], dtype=np.float64), int(info["iterations"]),
            float(info["residual"]), bool(info["converged"]), str(info["reason"]), list(info["log"]),
            pieces=int(info["pieces"]), nan_inside=int(info["nan_inside"]),
        )


class _CGMethod:
    """The restarted CG of ``zelkor_gpu_bind.solver``: it keeps nothing but the grid."""

    method = "cg"
    zero_means = False
    nbytes = 0

    def __init__(self, steps: Sequence[float], stencil: str, ndim: int, device: str = "cpu") -> None:
        self.steps, self.stencil, self.ndim, self.device = list(steps), stencil, ndim, device

    def run(self, fields: _Fields, options: _Options, guess: FloatArray | None) -> _Outcome:
        core = fields.core
        pressure, table, log, ran_on, status = _core.cg_solve(
            core[0], core[1], fields.sz, self.steps, self.stencil, self.ndim, options.rtol, options.atol,
            options.threads, self.device, guess,
        )
        history = np.asarray(table[:, 1], dtype=np.float64)
        iterations = int(table[-1, 0]) if table.shape[0] > 1 else 0
        residual = float(history[-1])
        # The core's stop status as a reason: after a divergence restart, and
        # with a NaN, the iteration made no progress it could keep.
        reason = {"restart limit": "iteration limit", "diverged": "no progress", "not a number": "no progress"}.get(
            status, status
        )
        converged = reason in ("converged", "nothing to solve") and math.isfinite(residual)
        if reason == "nothing to solve" or (converged and history[0] == 0):
            iterations = 0  # the start already solved the system: a zero gradient, or x0
        return _Outcome(pressure, history, iterations, residual, converged, reason, list(log), ran_on)


class _TransformRefused(MemoryError):
    """The system refused what scipy.fft needs to run (threads, their stacks)."""


class _TransformMethod:
    """The exact solve of a grid without holes under the face-crossing stencil, by the DCT-II.

    A direct solve: no iterations, no start (`x0` is not needed), no
    tolerance; the residual of its pressure is measured.
    """

    method = "dct"
    zero_means = True  # the constant's coefficient is set to 0

    def __init__(self, plan: TransformPlan) -> None:
        self.plan = plan

    @property
    def nbytes(self) -> int:
        return sum(self.plan.shape) * self.plan.dtype.itemsize  # one row of eigenvalues an axis

    def run(self, fields: _Fields, options: _Options, guess: FloatArray | None) -> _Outcome:
        outcome = self.run_finite(fields, options, refuse=True)
        assert outcome is not None
        return outcome

    def run_finite(self, fields: _Fields, options: _Options, *, refuse: bool = False) -> _Outcome | None:
        """The solve; where the gradient is not finite (or the right-hand side overflows): None, or with
        `refuse` the ValueError that says why."""
        plan = self.plan
        if options.threads is not None and options.threads != plan.threads:
            plan = plan_of(plan.shape, plan.spacing, plan.dtype, options.threads)
        core = fields.core
        try:
            pressure = plan.solve(core[0], core[1], fields.sz) if refuse else plan._solved(
                plan._fields(core[0], core[1], fields.sz))
        except (RuntimeError, ImportError) as error:
            # scipy.fft loads on its first use, and starts the threads of its
            # pool on its first call, even for one worker: under a limit on
            # processes or on address space the system may refuse either (the
            # import then fails to map its libraries).
            raise _TransformRefused(
                f"the transform solve could not start: scipy.fft says {str(error)!r} (the system refuses its "
                f"threads or their memory)"
            ) from error
        if pressure is None:
            return None
        if pressure.flat[0] == 0 and not pressure.any():  # a pass over the field only when it may be all 0
            # Only a constant fits the gradient: as the multigrid says it.
            return _Outcome(pressure, np.zeros(0), 0, 0.0, True, "nothing to solve")
        # A direct solve: what is left is the rounding of its passes, measured
        # (in float64, one native pass) as the multigrid measures its own.
        residual = plan.residual(pressure, core[0], core[1], fields.sz)
        # The residual reads every cell of the pressure: when it is finite, so is the pressure.
        finite = math.isfinite(residual)
        return _Outcome(pressure, np.array([1.0, residual]), 0, residual, finite, "converged",
                        nan_inside=0 if finite else None)


_SolveMethod = Union[_MultigridMethod, _CGMethod, _TransformMethod]


def _one_shot(
    method: str, fields: _Fields, inside_core: npt.NDArray[np.bool_], stencil: str, ndim: int, options: _Options,
    device: str, variance: tuple[FloatArray, ...] | None = None,
) -> _SolveMethod:
    """A method with the set-up of one solve of `fields`, on the domain `inside_core` (native layout);
    `variance`: the weights of a weighted multigrid solve (native layout)."""
    dtype = fields.core[0].dtype
    if method == "cg":
        return _CGMethod(fields.steps, stencil, ndim, device)
    if method == "dct":
        return _TransformMethod(plan_of(inside_core.shape, fields.steps, dtype, options.threads))
    return _MultigridMethod(
        _OneShotMultigrid(inside_core, fields.steps, stencil, ndim, dtype, options.threads, variance)
    )


def _weighted_method(method: str, least: float | None) -> str:
    """The method of a solve whose sigma is not one value inside the domain (`least` not None): the
    multigrid, the only one that weighs its edges."""
    if least is None or method in ("auto", "multigrid"):
        return "multigrid" if least is not None else method
    raise ValueError(
        f"method={method!r} solves the unweighted system; a sigma that varies over the domain needs "
        f"method='multigrid' (or 'auto')"
    )


def _no_domain(shape: tuple[int, ...], dtype: np.dtype[Any]) -> _Outcome:
    pressure: FloatArray = np.full(shape, np.nan, dtype=dtype, order="F")
    return _Outcome(pressure, np.full(1, np.nan), 0, math.nan, False, "no domain")


def _finish(
    start: float, grid: Layout, fields: _Fields, method: str, zero_means: bool, outcome: _Outcome,
    inside_core: npt.NDArray[np.bool_], labels: npt.NDArray[np.int32] | None, pieces: int,
    sizes: npt.NDArray[np.int64], target: tuple[int, ...] | npt.NDArray[np.bool_] | None, value: float,
    stencil: str, options: _Options, device: str = "cpu", stacklevel: int = 3,
) -> SolveResult:
    """The pieces' constants, the checks of the result and its report: the end of every solve.

    `inside_core` is the domain in the native layout, Fortran-ordered;
    `zero_means`: the method left each piece at zero mean. Warns on behalf
    of the public function that called it.
    """
    converged, reason = outcome.converged, outcome.reason
    # NaN outside the domain, and the cells inside that came back NaN.
    if not pieces:
        nan_inside = 0
    elif outcome.nan_inside is not None:
        nan_inside = outcome.nan_inside
    else:
        nan_inside = _core.mask_outside(outcome.pressure, inside_core, options.threads)
    pressure = fields.native.view(outcome.pressure)  # back in physical order
    for line in outcome.log:
        logger.debug("native solver: %s", line)
    if device == "gpu" and outcome.device == "cpu" and method == "cg":
        warnings.warn(_device_message(outcome.log), DeviceWarning, stacklevel=stacklevel)

    if not pieces:
        warnings.warn(
            "no domain: every cell is NaN in the gradient, masked out or in a piece smaller than min_piece",
            ConvergenceWarning, stacklevel=stacklevel,
        )
    elif nan_inside:
        converged, reason = False, "no progress"
        warnings.warn(
            f"the result is NaN at {nan_inside} cell(s) inside the domain: check the gradient, the spacing "
            f"and the indexing", ConvergenceWarning, stacklevel=stacklevel,
        )
    else:
        if target is not None or not zero_means:
            _shift_pieces(pressure, labels, pieces, target, value)
        if not converged:
            warnings.warn(
                f"the {method} solve stopped before meeting its tolerance ({reason}): relative residual "
                f"{outcome.residual:.3g} after {outcome.iterations} iterations", ConvergenceWarning, stacklevel=stacklevel,
            )

    dtype = outcome.pressure.dtype
    result = SolveResult(
        pressure=grid.user_view(pressure), iterations=outcome.iterations, residual=outcome.residual,
        converged=converged, reason=reason, history=outcome.history, seconds=time.perf_counter() - start,
        pieces=pieces, piece_sizes=sizes, method=method, stencil=stencil, dtype=dtype, device=outcome.device,
        log=outcome.log,
    )
    logger.info(
        "%s solve (%s, %s, %s): %s after %d iterations, relative residual %.3g, %d piece(s), %.3f s",
        method, stencil, "x".join(map(str, grid.shape)), dtype, reason, outcome.iterations, outcome.residual,
        pieces, result.seconds,
    )
    return result


def solve(
    Sx: npt.ArrayLike,
    Sy: npt.ArrayLike,
    Sz: npt.ArrayLike | None = None,
    *,
    spacing: float | Sequence[float] | npt.ArrayLike,
    stencil: Stencil = "face-crossing",
    method: Method = "auto",
    rtol: float = 1e-6,
    atol: float = 0.0,
    x0: npt.ArrayLike | None = None,
    indexing: Indexing = DEFAULT_INDEXING,
    mask: npt.ArrayLike | None = None,
    reference: Reference = "mean",
    min_piece: int = 1,
    maxiter: int | None = None,
    threads: int | None = None,
    device: Device = "cpu",
    sigma: object = None,
    uncertainty: int | None = None,
    seed: int | np.random.Generator | None = None,
) -> SolveResult:
    """Reconstruct the pressure from its gradient.

    Solves the omnidirectional pressure Poisson equation on a regular 2D or 3D
    grid: each cell's pressure is the weighted mean of what its neighbours
    predict for it (a neighbour's pressure plus the gradient integrated along
    the segment from it to the cell).

    Parameters
    ----------
    Sx, Sy : array_like
        The pressure gradient along x and along y, of equal shape, 2D or 3D.
        Indexed [y, x] / [z, y, x] with ``indexing="xy"`` (the default, as
        PIV files, images and ``numpy.meshgrid`` hold 2D fields) or
        [x, y(, z)] with ``indexing="ij"`` (as ``zelkor_gpu_bind.solver``;
        in 3D ``numpy.meshgrid`` gives [y, x, z], which is neither: pass
        ``indexing="ij"`` to it). All-float32 input is solved in float32; any
        other real dtype (float64, integers, a mix) in float64. Any memory
        order: the arrays are used in place where the solve can read them as
        they are. NumPy masked arrays: a cell masked in any component is
        outside the domain, and the data under the mask is not read. An axis
        of one cell is dropped and the problem of lower dimension solved (a
        3D grid of one layer is a 2D problem, a 2D grid of one row a chain of
        cells); the component along it is not read.
    Sz : array_like, optional
        The gradient along z: required for a 3D grid, not allowed for a 2D
        one.
    spacing : float or sequence of float
        Grid spacing: one value for all axes, or one per physical axis in the
        order (dx, dy[, dz]), whatever the indexing. Finite and nonzero; a
        negative step means the array's axis runs towards -x (-y, -z), as
        for a descending coordinate, the same as in `pressure_gradient`.
        The weights are formed from products of two spacings in the
        element type of the solve (float32 for the multigrid's coarse
        levels in any solve), so spacings far outside 1e-19 to 1e19, or
        whose ratio is beyond about 1e19, are refused with a ValueError.
    stencil : {"face-crossing", "cell-centered"}
        The neighbours of a cell: its face neighbours only, or also the
        diagonal (edge and corner) ones.
    method : {"auto", "multigrid", "dct", "cg"}
        "auto" (the default): "dct" for a grid without holes (no NaN, no
        masked cell, no cell masked out, no piece dropped) under the
        face-crossing stencil, "multigrid" for every other one.
        "multigrid": the multigrid-preconditioned CG (fast on large grids).
        "dct": the exact solve of a grid without holes under the
        face-crossing stencil by the DCT-II (a direct solve: `rtol`, `atol`
        and `maxiter` play no part, `x0` is checked and not needed); any
        other grid or stencil is refused with a ValueError. "cg": the
        restarted CG of ``zelkor_gpu_bind.solver``, which gives the result
        of ``solver`` with the same tolerances before each piece's constant
        is set. ``result.method`` says the method used.
    rtol : float
        Stop when the residual norm is at most ``rtol * |b|``, ``|b|`` the
        residual of the zero start, whatever `x0` is (as in
        ``scipy.sparse.linalg.cg``).
    atol : float
        Also stop when the residual norm is at most `atol`: the test is
        ``|r| <= max(rtol * |b|, atol)``; 0 (the default) leaves the
        relative test alone.
    x0 : array_like, optional
        Initial guess (warm start) of the shape of `Sx` in the same indexing,
        e.g. the pressure of the previous field of a series; non-finite
        values count as 0.
    indexing : {"xy", "ij"}
        How the arrays are indexed; see `Sx`. "xy" by default. The result is
        indexed the same way.
    mask : array_like of bool, optional
        True inside the domain, of the shape of `Sx`. A cell is outside the
        domain where the mask is False and where any gradient component is
        NaN.
    reference : "mean", tuple or array_like of bool
        How the constant of each connected piece of the domain is fixed (the
        gradient fixes the pressure only up to one constant a piece):

        - ``"mean"``: each piece has zero mean;
        - ``((i, j[, k]), p_ref)``: the pressure at that cell (an index in
          the input's indexing) is ``p_ref``; the piece that holds it is
          shifted to match, every other piece keeps zero mean;
        - ``(region, p_ref)``, `region` a boolean array of the input's
          shape: in every piece the region touches, the mean over the
          region's cells of that piece is ``p_ref``; the other pieces keep
          zero mean;
        - a boolean array alone: as ``(region, 0.0)``.
    min_piece : int
        Pieces of the domain with fewer cells than this are dropped: set to
        NaN and counted outside the domain (e.g. islands of one or two cells
        that a PIV mask leaves). Pieces are connected through the stencil's
        neighbours: faces for "face-crossing", also edges and corners for
        "cell-centered"; with `sigma`, through trusted edges only (a piece
        that untrusted edges alone cut off is dropped the same way).
    maxiter : int, optional
        Bound on the iterations of the multigrid solve; None chooses one from
        the grid. Not for ``method="cg"``, which bounds itself as ``solver``
        does; a transform solve has no iterations to bound.
    threads : int, optional
        Host threads of the solve; None: ``OMP_NUM_THREADS`` when it was set
        as zelkor was imported, else the CPUs this process may use (its
        affinity, capped by its cgroup CPU quota). Fewer when the system
        refuses some (a limit on processes or on address space).
    device : {"cpu", "gpu"}
        Where to solve. "gpu" runs the CG method on the GPU when there is
        one; without a usable GPU, and for the multigrid and transform
        solves, which have no device path, the solve runs on the host with a
        `DeviceWarning`.
    sigma : None, float, array_like, sequence or "estimate"
        The standard deviation of the measured gradient (in its units), which
        weighs each edge of the stencil by the inverse variance of its datum
        (generalized least squares): a positive number; an array of the
        grid's shape (every component alike); a sequence of one number or
        array per component, in the order (x, y[, z]); all in the layout and
        indexing of the components (any memory order; a masked value counts
        as untrusted). +inf: the component is untrusted there (its edges
        drop out; a cell untrusted in every component is a hole, NaN in the
        pressure; where untrusted edges alone cut the domain, the pieces are
        those they leave). NaN, zero or negative inside the domain: a
        ValueError; values outside it are not read. A sigma of one value
        inside the domain gives the unweighted answer, bit for bit, with the
        method "auto" chooses; one that varies needs the multigrid ("auto"
        takes it; "dct" and "cg" refuse it). ``"estimate"``: the solve
        estimates its own sigma from the part of the gradient that no
        pressure explains (the residual of each face edge's datum against
        the pressure difference), smoothed over a neighbourhood, with
        clearly bad vectors weighed by their own residual, in a few rounds
        of reweighting from the unweighted solve. It assumes independent
        noise from vector to vector, and counts every non-integrable part of
        the gradient as noise (model error, e.g. a gradient of a
        non-conservative field, is noise to it). On clean white noise it
        costs about 1 % of accuracy against the unweighted solve; on 3 % of
        the vectors 20 times noisier it cuts the error by about 58 % (known
        sigma: 65 %). The sigma used is ``result.sigma``.
    uncertainty : int, optional
        K >= 2: the standard deviation of the pressure at every cell under
        independent Gaussian noise of std `sigma` per component per cell
        (with "estimate", the estimated one), from K draws of that noise
        solved with one set-up of the weighted system (the solve is linear:
        the draws of the noise alone suffice), each draw's constant fixed
        as the result's (each piece's mean, the reference cell, which then
        has 0, or the region). ``result.uncertainty``, NaN outside the
        domain; its relative error is about ``1 / sqrt(2 K)``. Needs `sigma`.
    seed : None, int or numpy.random.Generator
        The generator of the draws, as ``numpy.random.default_rng(seed)``:
        the same seed gives the same bits, whatever the memory order.

    Returns
    -------
    SolveResult
        ``pressure``: the shape and indexing of the input, the element type
        of the solve, NaN outside the domain, in units of gradient times
        spacing; ``iterations``, ``residual``, ``converged``, ``reason``,
        ``history``, ``seconds``, ``pieces``, ``piece_sizes``, ``method``,
        ``stencil``, ``dtype``, ``device``, ``log``, ``uncertainty``,
        ``sigma``.

    Raises
    ------
    TypeError
        Complex or non-numeric arrays or spacing, an option of the wrong
        type, an unknown keyword argument.
    ValueError
        Arrays of different shapes, an empty grid, a spacing that is not
        finite and nonzero or has the wrong length, a spacing whose weights
        the element type cannot form (float32 holds spacings of about 1e-19
        to 1e19), an unknown option value, ``method="dct"`` for a grid with
        holes or the cell-centered stencil,
        an infinite gradient value inside the domain (the message gives how
        many and the index of the first, in the input's indexing); a sigma
        of the wrong shape or count, NaN, zero or negative inside the domain
        (how many, and the first index), a varying sigma with
        ``method="dct"`` or ``"cg"``, `uncertainty` without `sigma` or
        below 2.
    MemoryError
        The solve needs more memory than is available; raised before anything
        is copied, with the bytes it needs.
    KeyboardInterrupt
        Ctrl-C during the solve; everything it allocated is released.

    Warns
    -----
    ConvergenceWarning
        The tolerance was not met, the result holds NaN inside the domain, or
        there is no domain.
    DeviceWarning
        ``device="gpu"`` but the solve ran on the host.

    Notes
    -----
    Cells of the result hold NaN outside the domain. A summary of each solve
    is logged at INFO level, the native solver's report lines at DEBUG level,
    on ``logging.getLogger("zelkor")``; nothing is printed.

    Input of the solve's element type, all C-ordered or all Fortran-ordered,
    is solved without copying the components: a C-ordered [x, y] array is
    laid out in memory as a Fortran-ordered [y, x] one, which is how the
    native solve reads its fields, so the mirrored problem (axes, components
    and spacings reversed) is solved. Its result agrees with that of the
    Fortran-ordered input to the tolerance, not bit for bit. The native solve
    takes the domain from the NaN of the first component it reads (Sx, or
    for a mirrored solve the last one): where the domain is smaller (a
    mask, a NaN only in another component, dropped pieces), one field of
    that component is copied with NaN outside the domain. A component of a
    negative step is copied once, negated.

    See Also
    --------
    Solver : the set-up of a fixed domain, built once for the many fields
        that share it.

    Examples
    --------
    >>> import numpy as np, zelkor
    >>> x, y = np.meshgrid(np.linspace(0, 1, 65), np.linspace(0, 2, 33))  # [y, x]
    >>> res = zelkor.solve(2 * x, 2 * y, spacing=(1 / 64, 2 / 32))  # p = x^2 + y^2 + c
    >>> res.converged, res.pieces
    (True, 1)
    """
    start = time.perf_counter()
    stencil = one_of("stencil", stencil, _STENCILS)  # type: ignore[assignment]
    method = one_of("method", method, _METHODS)  # type: ignore[assignment]
    indexing = check_indexing(indexing)  # type: ignore[assignment]
    device = one_of("device", device, _DEVICES)  # type: ignore[assignment]
    options = _solve_options(method, rtol, atol, maxiter, threads)
    pieces_min = _count("min_piece", min_piece, optional=False)
    assert pieces_min is not None
    if method == "dct" and stencil != "face-crossing":
        raise ValueError(_DCT_STENCIL)
    from . import _uncertainty

    draws = _uncertainty.draws_of(uncertainty, seed)

    user, component_masks = _gradient_arrays(Sx, Sy, Sz)
    weights = sigma_of(sigma, user[0].shape, len(user))
    if draws is not None and weights is None:
        raise ValueError(_uncertainty.NO_SIGMA)
    call = _Call(user, component_masks, spacing, stencil, method, indexing, mask, reference, pieces_min, options,
                 device, x0)
    if isinstance(weights, str):
        from ._estimate import solve_estimated

        done = solve_estimated(call)
    else:
        done = _solve_weighted(call, weights)
    if draws is not None:
        done.result.uncertainty = _uncertainty.pressure_std(done.setting, draws)
    done.result.seconds = time.perf_counter() - start
    return done.result


@dataclass(frozen=True)
class _Call:
    """What a call of `solve` asks for, checked (the components as arrays, x first)."""

    user: list[npt.NDArray[Any]]
    component_masks: list[npt.NDArray[np.bool_] | None]
    spacing: Any
    stencil: str
    method: str
    indexing: str
    mask: npt.ArrayLike | None
    reference: Any
    min_piece: int
    options: _Options
    device: str
    x0: npt.ArrayLike | None


@dataclass(frozen=True)
class _Setting:
    """The system a solve solved, for the noise draws of its uncertainty: the domain (solve grid), its pieces
    and reference, the weights."""

    grid: Layout
    inside: npt.NDArray[np.bool_]
    labels: npt.NDArray[np.int32] | None
    pieces: int
    target: tuple[int, ...] | npt.NDArray[np.bool_] | None
    stencil: str
    dtype: np.dtype[Any]
    options: _Options
    sigma: Sigma | None
    least: float | None  # the least sigma inside where it varies there; None: one value (unweighted)
    full: bool  # a grid without holes


@dataclass
class _Done:
    result: SolveResult
    setting: _Setting
    call: Any = None


def _transform_first(
    call: _Call, weights: Sigma | None, grid: Layout, fields: _Fields, dtype: np.dtype[Any], start: float,
    stacklevel: int,
) -> _Done | None:
    """The solve of a call that gives its domain no bounds (no mask, no masked cell, one sigma everywhere or
    none) by the transform, first, where "auto" and "dct" would take it for a grid without holes.

    Its right-hand side's pass tells whether the gradient is finite wherever
    the system reads it: then the grid has no holes, and the pass of the
    domain's check (as long as the transform's own on a large grid) is not
    needed. None where the transform does not apply, or the gradient is not
    finite, or scipy.fft cannot start: the solve then goes the way of any
    domain from the start, with its own results, errors and messages.
    """
    if not (
        call.stencil == "face-crossing" and call.method in ("auto", "dct") and call.device == "cpu"
        and call.mask is None and all(m is None for m in call.component_masks)
        and (weights is None or _one_sigma(weights, grid))
    ):
        return None
    cells = int(np.prod(grid.shape, dtype=np.int64))
    if call.min_piece > cells:
        return None
    try:
        grid.check_representable(dtype, "dct")
    except ValueError:
        return None  # refused as that path refuses it, where it does
    options = call.options
    shape = fields.core[0].shape
    solver = _TransformMethod(plan_of(shape, fields.steps, dtype, options.threads))
    try:
        outcome = solver.run_finite(fields, options)
    except _TransformRefused:
        return None
    if outcome is None:
        return None
    everywhere = np.broadcast_to(np.True_, grid.solve_shape)
    target, value = _reference_of(call.reference, grid, everywhere)
    _warm_start(call.x0, grid, fields.native, dtype, needed=False)  # checked only
    # The domain in the native layout: read only where the solve did not
    # count the cells that came back NaN.
    inside_core = fields.native.view(everywhere) if outcome.nan_inside is not None else np.ones(shape, bool, "F")
    result = _finish(start, grid, fields, solver.method, solver.zero_means, outcome, inside_core, None, 1,
                     np.array([cells], dtype=np.int64), target, value, call.stencil, options, call.device,
                     stacklevel=stacklevel + 2)
    if weights is not None:
        result.sigma = weights.user_parts(grid)
    setting = _Setting(grid, everywhere, None, 1, target, call.stencil, np.dtype(dtype), options, weights, None, True)
    return _Done(result, setting)


def _one_sigma(weights: Sigma, grid: Layout) -> bool:
    """Whether the sigma is one number for every component the solve reads: the unweighted system, with no
    cell untrusted."""
    parts = weights.on_grid(grid)
    return all(isinstance(p, float) for p in parts) and len(set(parts)) <= 1


def _solve_weighted(call: _Call, weights: Sigma | None, stacklevel: int = 3) -> _Done:
    """One solve of `call` with the given sigma (None: unweighted); warns `stacklevel` frames up."""
    start = time.perf_counter()
    user, options, stencil, method = call.user, call.options, call.stencil, call.method
    asked, pieces_min, reference, x0, device = method, call.min_piece, call.reference, call.x0, call.device
    shape = user[0].shape
    dtype = solve_dtype(user)
    # A layout fixed for the call: what derives from it is found once, not at
    # each of its few dozen uses (about 50 us a solve).
    grid = FixedLayout(shape, call.indexing, signed_steps(call.spacing, user[0].ndim))
    if method != "auto":
        grid.check_representable(dtype, method)
    ndim = grid.ndim  # from here on, that of the solve grid (axes of one cell dropped)
    cells = int(np.prod(shape, dtype=np.int64))
    fields = _native_fields(grid, user, dtype, method)
    done = _transform_first(call, weights, grid, fields, dtype, start, stacklevel)
    if done is not None:
        return done
    core, to_core = fields.core, fields.native.view

    # The domain: no component NaN, no component masked, no cell whose every
    # component is untrusted, and the mask where there is one; found in one
    # pass of the solve's threads, in the core layout.
    domain_mask = grid.domain_mask(call.component_masks)
    holes = None if weights is None else weights.holes(grid)
    if holes is not None:
        domain_mask = ~holes if domain_mask is None else domain_mask & ~holes
    if call.mask is not None:
        m = np.asarray(call.mask)
        if m.dtype != np.bool_:
            raise TypeError(f"mask must be a boolean array; got dtype {m.dtype}")
        if m.shape != shape:
            raise ValueError(f"mask has shape {m.shape}, Sx has {shape}: they must be equal")
        domain_mask = grid.solve_view(m) if domain_mask is None else domain_mask & grid.solve_view(m)
    mask_core = None if domain_mask is None else np.asfortranarray(to_core(domain_mask))
    inside_core, count, infinite_count, stray = _core.domain_of(core[0], core[1], fields.sz, mask_core,
                                                                options.threads)
    inside = to_core(inside_core)
    if infinite_count:
        _refuse_infinite(fields, inside, grid, infinite_count)
    least = None
    if weights is not None:
        weights.check(grid, inside)
        least = weights.least(grid, inside)
        method = _weighted_method(method, least)
    # A grid without holes is one piece under either stencil.
    full = count == cells and pieces_min <= cells
    if method == "auto":
        method = "dct" if full and stencil == "face-crossing" else "multigrid"
        grid.check_representable(dtype, method)
    elif method == "dct" and not full:
        raise ValueError(_dct_refusal(cells - count, pieces_min, cells))
    # The multigrid solve leaves each piece at zero mean, and finds the
    # pieces itself. When nothing else needs them (no piece dropped, zero
    # means, no weights), labelling, which costs about as much as the
    # multigrid set-up on a large grid, waits for the solve, and runs only if
    # it found more than one piece, to give their sizes in the user's order.
    labels_later = (
        method == "multigrid" and pieces_min <= 1 and least is None
        and isinstance(reference, str) and reference == "mean"
    )
    labels: npt.NDArray[np.int32] | None = None
    if full or labels_later:
        whole, pieces = full, (1 if count else 0)
        sizes = np.array([count] if count else [], dtype=np.int64)
    else:
        inside, labels, pieces, sizes = _pieces(inside, grid, stencil, pieces_min, threads=options.threads)
        whole = labels is None
        inside_core = np.asfortranarray(to_core(inside))
    target, value = _reference_of(reference, grid, inside) if pieces else (None, 0.0)

    # The native solve takes its mask from its first field: that field with
    # NaN outside the domain where the domain is smaller than its NaN make
    # it (a copy, unless the field is a copy already).
    if not whole and pieces:
        if int(sizes.sum()) != count:  # pieces were dropped
            stray = int(np.count_nonzero(~inside_core & ~np.isnan(core[0])))
        if stray:
            fields.nan_outside(~inside_core)
    variance = None
    if least is not None and pieces:
        assert weights is not None
        variance = weights.variances(grid, fields.native, dtype, least)
        # The weighted solve's pieces are joined along trusted edges only:
        # untrusted edges may cut the domain where no hole does.
        labels, pieces, sizes = weighted_pieces(core, fields.steps, stencil, ndim, variance, grid, fields.native,
                                                options.threads, pieces_min)
        if int(sizes.sum()) != int(np.count_nonzero(inside)):
            # min_piece dropped pieces that untrusted edges alone cut off:
            # they leave the domain, as the domain's own small pieces do.
            inside = labels > 0
            inside_core = np.asfortranarray(to_core(inside))
            fields.nan_outside(~inside_core)
            target, value = _reference_of(reference, grid, inside) if pieces else (None, 0.0)
    guess = _warm_start(x0, grid, fields.native, dtype, needed=method != "dct")

    solver = _one_shot(method, fields, inside_core, stencil, ndim, options, device, variance)
    if device == "gpu" and method != "cg":
        warnings.warn(f"the {method} solve has no device path: it ran on the host", DeviceWarning, stacklevel=stacklevel)
    try:
        outcome = solver.run(fields, options, guess) if pieces else _no_domain(core[0].shape, dtype)
    except _TransformRefused as refused:
        if asked == "dct":
            raise
        # What "auto" chose cannot run here; the multigrid needs no more than
        # the threads the system gives it.
        logger.debug("%s: the multigrid solves the grid", refused)
        method = "multigrid"
        grid.check_representable(dtype, method)
        solver = _one_shot(method, fields, inside_core, stencil, ndim, options, device)
        outcome = solver.run(fields, options, _warm_start(x0, grid, fields.native, dtype, needed=True))
    if labels_later and outcome.pieces not in (None, 1):
        _, labels, pieces, sizes = _pieces(inside, grid, stencil, 1, threads=options.threads)
    result = _finish(start, grid, fields, method, solver.zero_means, outcome, inside_core, labels, pieces, sizes,
                     target, value, stencil, options, device, stacklevel=stacklevel + 1)
    if weights is not None:
        result.sigma = weights.user_parts(grid)
    setting = _Setting(grid, np.asarray(fields.native.view(inside_core)), labels, pieces, target, stencil,
                       np.dtype(dtype), options, weights, least, full)
    return _Done(result, setting)
