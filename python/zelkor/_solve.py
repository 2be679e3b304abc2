"""One gradient field to one pressure field: `solve` and its `SolveResult`."""

from __future__ import annotations

import logging
import math
import os
import time
import warnings
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any, Literal, Union

import numpy as np
import numpy.typing as npt
from scipy import ndimage

import _zelkor_core

__all__ = ["ConvergenceWarning", "DeviceWarning", "SolveResult", "ZelkorWarning", "solve"]

logger = logging.getLogger("zelkor")

Stencil = Literal["face-crossing", "cell-centered"]
Method = Literal["multigrid", "cg"]
Indexing = Literal["ij", "xy"]
Device = Literal["cpu", "gpu"]
Reference = Union[
    Literal["mean"],
    npt.ArrayLike,
    tuple[Sequence[int], float],
    tuple[npt.ArrayLike, float],
]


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
        CG iterations of the last start of the solve.
    residual : float
        Final residual of the system, relative to the initial one.
    converged : bool
        Whether the tolerance was met.
    reason : str
        Why the solve stopped: "converged", "iteration limit", "no progress"
        or "nothing to solve".
    history : ndarray
        Relative residual after each iteration, float64; ``history[0] == 1``.
    seconds : float
        Wall time of the call.
    pieces : int
        Connected pieces of the domain (after `min_piece`).
    piece_sizes : ndarray
        Cells of each piece, int64, in the order of their first cell in the
        input's memory-independent (C) order of indices.
    method, stencil : str
        The method and the stencil used.
    dtype : numpy.dtype
        The element type the system was solved in.
    device : str
        Where the solve ran: "cpu" or "gpu".
    """

    pressure: npt.NDArray[np.floating[Any]]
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

    def __repr__(self) -> str:
        # Printed like SciPy's OptimizeResult: names right-aligned, one per line.
        items: list[tuple[str, Any]] = [
            ("converged", self.converged),
            ("reason", self.reason),
            ("iterations", self.iterations),
            ("residual", self.residual),
            ("method", self.method),
            ("stencil", self.stencil),
            ("dtype", self.dtype),
            ("device", self.device),
            ("pieces", self.pieces),
            ("piece_sizes", self.piece_sizes),
            ("seconds", self.seconds),
            ("pressure", self.pressure),
            ("history", self.history),
        ]
        width = max(len(name) for name, _ in items) + 1
        lines = []
        for name, value in items:
            text = repr(value) if not isinstance(value, np.dtype) else str(value)
            text = text.replace("\n", "\n" + " " * (width + 2))
            lines.append(f"{name.rjust(width)}: {text}")
        return "\n".join(lines)


_STENCILS = ("face-crossing", "cell-centered")
_METHODS = ("multigrid", "cg")
_INDEXINGS = ("ij", "xy")
_DEVICES = ("cpu", "gpu")

# Fields of the solve's element type held at once by the native solves
# (pressure, right-hand side and the work vectors; multigrid also its coarse
# levels and per-cell denominators).
_SOLVE_FIELDS = {"cg": 6, "multigrid": 14}


def _choice(name: str, value: object, allowed: tuple[str, ...]) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a string, one of {', '.join(map(repr, allowed))}; got {value!r}")
    if value not in allowed:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, allowed))}; got {value!r}")
    return value


def _gradient(name: str, value: object) -> npt.NDArray[Any]:
    array = np.asarray(value)
    kind = array.dtype.kind
    if kind == "c":
        raise TypeError(f"{name} is complex ({array.dtype}); the gradient must be real")
    if kind not in "fiu":
        raise TypeError(f"{name} must hold real numbers; got dtype {array.dtype}")
    return array


def _spacing(spacing: object, ndim: int) -> tuple[float, ...]:
    if spacing is None:
        raise TypeError("spacing is required: the grid spacing, a scalar or one value per axis (x, y[, z])")
    values = np.asarray(spacing)
    if values.dtype.kind == "c":
        raise TypeError(f"spacing is complex ({spacing!r}); it must be real")
    if values.dtype.kind not in "fiu":
        raise TypeError(f"spacing must be a number or a sequence of numbers; got {spacing!r}")
    if values.ndim == 0:
        values = np.repeat(values, ndim)
    if values.ndim != 1 or values.size != ndim:
        raise ValueError(f"spacing must be a scalar or {ndim} values (x, y{', z' if ndim == 3 else ''}); got {spacing!r}")
    result = tuple(float(v) for v in values)
    if not all(math.isfinite(v) and v > 0 for v in result):
        raise ValueError(f"spacing must be finite and positive; got {spacing!r}")
    return result


def _available_memory() -> int | None:
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError):
        return None


def _check_memory(cells: int, dtype: np.dtype[Any], method: str, copies: int) -> None:
    """Refuses, before anything is allocated, a grid the machine cannot hold."""
    # Per cell: the native solve's fields and the input copies in the solve's
    # type; the domain masks (bool), the piece labels (int32) and the float64
    # sums of the reference shift.
    per_cell = (_SOLVE_FIELDS[method] + copies) * dtype.itemsize + 3 + 4 + 8
    need = cells * per_cell
    available = _available_memory()
    if available is not None and need > available:
        raise MemoryError(
            f"a solve of {cells} cells needs about {need} bytes ({need / 2**30:.1f} GiB), "
            f"more than the {available} bytes ({available / 2**30:.1f} GiB) available"
        )


def _user_index(flat: int, physical_shape: tuple[int, ...], indexing: str) -> tuple[int, ...]:
    """Index in the user's indexing of a cell given by its C-order flat index in [x, y(, z)]."""
    index = tuple(int(i) for i in np.unravel_index(flat, physical_shape))
    return index[::-1] if indexing == "xy" else index


def _structure(stencil: str, ndim: int) -> npt.NDArray[np.bool_]:
    # Cells coupled by the stencil: face neighbours, or all of the 3^ndim block.
    return ndimage.generate_binary_structure(ndim, 1 if stencil == "face-crossing" else ndim)


def _reference_shift(
    pressure: npt.NDArray[np.floating[Any]],
    labels: npt.NDArray[np.int32] | None,
    pieces: int,
    reference: object,
    to_physical: Any,
) -> None:
    """Gives each piece its constant, in place: zero mean, or the user's reference.

    `pressure` is finite inside the domain and NaN outside; `labels` numbers
    the pieces (0 outside), None for a domain of one piece covering the grid.
    """
    # One flat order for every field: that of the pressure's memory, so that
    # its flat view is no copy.
    order = "F" if pressure.flags.f_contiguous and not pressure.flags.c_contiguous else "C"
    flat_p = pressure.reshape(-1, order=order)
    lab = np.ones(flat_p.size, np.int32) if labels is None else labels.reshape(-1, order=order)

    def piece_means(select: npt.NDArray[np.bool_] | None) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
        chosen = lab if select is None else np.where(select, lab, 0)
        weights = np.where(chosen > 0, flat_p, 0).astype(np.float64)
        return (np.bincount(chosen, weights=weights, minlength=pieces + 1),
                np.bincount(chosen, minlength=pieces + 1))

    sums, counts = piece_means(None)
    shift = sums / np.maximum(counts, 1)
    if not (isinstance(reference, str) and reference == "mean"):
        target, value = _parse_reference(reference)
        if isinstance(target, tuple):
            index = to_physical(target)
            if not all(0 <= i < n for i, n in zip(index, pressure.shape)):
                raise ValueError(f"the reference cell {target} is outside the grid")
            flat = int(np.ravel_multi_index(index, pressure.shape, order=order))
            piece = int(lab[flat])
            if piece == 0:
                raise ValueError(f"the reference cell {target} is outside the domain")
            shift[piece] = float(flat_p[flat]) - value
        else:
            region = to_physical(target).reshape(-1, order=order)
            r_sums, r_counts = piece_means(region)
            hit = r_counts > 0
            hit[0] = False
            if not hit.any():
                raise ValueError("the reference region holds no cell inside the domain")
            shift[hit] = r_sums[hit] / r_counts[hit] - value
    shift[0] = 0.0
    flat_p -= shift.astype(pressure.dtype)[lab]


def _parse_reference(reference: object) -> tuple[Any, float]:
    if isinstance(reference, tuple) and len(reference) == 2 and not isinstance(reference[0], (int, np.integer)):
        target, value = reference
        try:
            value = float(value)
        except (TypeError, ValueError):
            raise TypeError(f"the reference value must be a number; got {value!r}") from None
        if not math.isfinite(value):
            raise ValueError(f"the reference value must be finite; got {value!r}")
        if isinstance(target, (tuple, list)) and all(isinstance(i, (int, np.integer)) for i in target):
            return tuple(int(i) for i in target), value
        region = np.asarray(target)
        if region.dtype != np.bool_:
            raise TypeError("reference=(target, value) needs a cell index tuple or a boolean region as target")
        return region, value
    region = np.asarray(reference)
    if region.dtype != np.bool_:
        raise TypeError(
            "reference must be 'mean', ((i, j[, k]), value), (boolean region, value) or a boolean region; "
            f"got {reference!r}"
        )
    return region, 0.0


def solve(
    Sx: npt.ArrayLike,
    Sy: npt.ArrayLike,
    Sz: npt.ArrayLike | None = None,
    *,
    spacing: float | Sequence[float] | npt.ArrayLike,
    stencil: Stencil = "face-crossing",
    method: Method = "multigrid",
    rtol: float = 1e-6,
    atol: float = 0.0,
    x0: npt.ArrayLike | None = None,
    indexing: Indexing = "ij",
    mask: npt.ArrayLike | None = None,
    reference: Reference = "mean",
    min_piece: int = 1,
    maxiter: int | None = None,
    threads: int | None = None,
    device: Device = "cpu",
) -> SolveResult:
    """Reconstruct the pressure from its gradient.

    Solves the omnidirectional pressure Poisson equation on a regular 2D or 3D
    grid: each cell's pressure is the weighted mean of what its neighbours
    predict for it (a neighbour's pressure plus the gradient integrated along
    the segment between the two).

    Parameters
    ----------
    Sx, Sy : array_like
        Components of the pressure gradient along x and y, of equal shape,
        2D or 3D. Indexed [x, y(, z)] with ``indexing="ij"`` (the default) or
        [y, x] / [z, y, x] with ``indexing="xy"`` (as ``numpy.meshgrid`` and
        PIV files give 2D fields). float32 input is solved in float32; every
        other real dtype (float64, integers) in float64.
    Sz : array_like, optional
        The z component; required for a 3D grid, not allowed for a 2D one.
    spacing : float or sequence of float
        Grid spacing: one value for all axes, or one per physical axis in the
        order (dx, dy[, dz]) whatever the indexing. Finite and positive.
    stencil : {"face-crossing", "cell-centered"}
        Neighbours of a cell: its face neighbours only, or also the diagonal
        (edge and corner) ones.
    method : {"multigrid", "cg"}
        The multigrid-preconditioned CG (default, fast on large grids), or
        the restarted CG of ``zelkor_gpu_bind.solver`` (same result as
        ``solver`` with the same tolerances, before the reference shift).
    rtol : float
        Stop when the residual, relative to its initial value, is at most
        `rtol`.
    atol : float
        Also stop when the residual norm is at most `atol` (0: relative test
        only). The residual is that of the normalised system, in units of
        pressure.
    x0 : array_like, optional
        Initial guess (warm start), the shape of `Sx` in the same indexing,
        for example the pressure of the previous field of a series. NaN
        outside the domain is allowed.
    indexing : {"ij", "xy"}
        How the arrays are indexed; see `Sx`. The result uses the same.
    mask : array_like of bool, optional
        True inside the domain. A cell is outside the domain when the mask is
        False there or when any gradient component is NaN there.
    reference : "mean", tuple or array_like of bool
        The constant of each connected piece of the domain (the gradient
        fixes the pressure only up to one constant per piece):

        - ``"mean"``: each piece has zero mean;
        - ``((i, j[, k]), p_ref)``: the cell at that index (in the input's
          indexing) gets ``p_ref``, so its piece is shifted to match; the
          other pieces keep zero mean;
        - ``(region, p_ref)`` with a boolean array of the input's shape: the
          mean over the region is ``p_ref`` in every piece the region
          touches, the other pieces keep zero mean;
        - a boolean array alone: the same with ``p_ref = 0``.
    min_piece : int
        Pieces of the domain with fewer cells than this are dropped (set to
        NaN, outside the domain), e.g. islands of one or two cells left by a
        PIV mask. Pieces are connected through the neighbours of the stencil.
    maxiter : int, optional
        Bound on the iterations of the multigrid solve (None: chosen from the
        grid). The CG method bounds itself as ``solver`` does.
    threads : int, optional
        Host threads of the solve (None: ``OMP_NUM_THREADS`` when set, else
        the CPUs this process may use).
    device : {"cpu", "gpu"}
        Where to solve. "gpu" runs the CG method on the GPU when there is
        one; without a GPU, or for the multigrid method, the solve runs on
        the host with a `DeviceWarning`.

    Returns
    -------
    SolveResult
        ``pressure`` (shape and indexing of the input, element type of the
        solve, NaN outside the domain; units of gradient times spacing),
        ``iterations``, ``residual``, ``converged``, ``reason``, ``history``,
        ``seconds``, ``pieces``, ``piece_sizes``, ``method``, ``stencil``,
        ``dtype``, ``device``.

    Raises
    ------
    TypeError
        Complex or non-numeric input, an unknown keyword argument.
    ValueError
        Shapes that differ, an empty grid, an invalid spacing or option, an
        infinite gradient value inside the domain (the message gives how many
        and the index of the first).
    MemoryError
        The grid needs more memory than is available; raised before anything
        is copied.
    KeyboardInterrupt
        Ctrl-C during the solve; everything it allocated is released.

    Warns
    -----
    ConvergenceWarning
        The tolerance was not met, or the result holds NaN inside the domain.
    DeviceWarning
        No GPU: the solve ran on the host.

    Notes
    -----
    Progress and a summary of each solve go to ``logging.getLogger("zelkor")``
    (level DEBUG and INFO); nothing is printed.

    Examples
    --------
    >>> import numpy as np, zelkor
    >>> x, y = np.meshgrid(np.linspace(0, 1, 65), np.linspace(0, 1, 33), indexing="ij")
    >>> res = zelkor.solve(2 * x, 2 * y, spacing=(1 / 64, 1 / 32))
    >>> res.converged
    True
    """
    start = time.perf_counter()
    stencil = _choice("stencil", stencil, _STENCILS)  # type: ignore[assignment]
    method = _choice("method", method, _METHODS)  # type: ignore[assignment]
    indexing = _choice("indexing", indexing, _INDEXINGS)  # type: ignore[assignment]
    device = _choice("device", device, _DEVICES)  # type: ignore[assignment]
    for name, tol in (("rtol", rtol), ("atol", atol)):
        if isinstance(tol, bool) or not isinstance(tol, (int, float, np.integer, np.floating)):
            raise TypeError(f"{name} must be a real number; got {tol!r}")
        if not (math.isfinite(float(tol)) and float(tol) >= 0):
            raise ValueError(f"{name} must be finite and at least 0; got {tol!r}")
    if isinstance(min_piece, bool) or not isinstance(min_piece, (int, np.integer)) or min_piece < 1:
        raise ValueError(f"min_piece must be an integer of at least 1; got {min_piece!r}")
    if maxiter is not None and (isinstance(maxiter, bool) or not isinstance(maxiter, (int, np.integer))
                                or maxiter < 1):
        raise ValueError(f"maxiter must be None or an integer of at least 1; got {maxiter!r}")
    if threads is not None and (isinstance(threads, bool) or not isinstance(threads, (int, np.integer))
                                or threads < 1):
        raise ValueError(f"threads must be None or an integer of at least 1; got {threads!r}")

    user = [_gradient("Sx", Sx), _gradient("Sy", Sy)]
    if user[0].ndim not in (2, 3):
        raise ValueError(f"Sx must be 2D or 3D; got {user[0].ndim} dimensions")
    ndim = user[0].ndim
    if ndim == 3:
        if Sz is None:
            raise ValueError("a 3D grid needs Sz")
        user.append(_gradient("Sz", Sz))
    elif Sz is not None:
        raise ValueError("Sz is only for a 3D grid; Sx and Sy are 2D")
    for name, a in zip(("Sy", "Sz"), user[1:]):
        if a.shape != user[0].shape:
            raise ValueError(f"{name} has shape {a.shape}, Sx has {user[0].shape}: they must be equal")
    if user[0].size == 0:
        raise ValueError(f"the grid is empty (shape {user[0].shape})")
    steps = _spacing(spacing, ndim)
    dtype = np.dtype(np.float32) if all(a.dtype == np.float32 for a in user) else np.dtype(np.float64)

    # The arrays in physical order [x, y(, z)]: an "xy" array is the transposed
    # "ij" one (a view).
    phys = [a.T if indexing == "xy" else a for a in user]

    def to_physical_array(a: npt.NDArray[Any]) -> npt.NDArray[Any]:
        return a.T if indexing == "xy" else a

    def to_physical_index(index: tuple[int, ...]) -> tuple[int, ...]:
        if len(index) != ndim:
            raise ValueError(f"the reference cell {index} needs {ndim} indices")
        index = index[::-1] if indexing == "xy" else index
        return tuple(i + n if i < 0 else i for i, n in zip(index, phys[0].shape))

    # The core reads Fortran order [x, y(, z)]. A C-ordered [x, y] array is an
    # F-ordered [y, x] one: then the mirrored problem (axes reversed, the
    # components and spacings with them) is solved on the same memory.
    typed = all(a.dtype == dtype for a in phys)
    mirrored = typed and not all(a.flags.f_contiguous for a in phys) and all(a.flags.c_contiguous for a in phys)
    copies = 0 if typed and (mirrored or all(a.flags.f_contiguous for a in phys)) else ndim
    cells = int(np.prod(phys[0].shape, dtype=np.int64))
    _check_memory(cells, dtype, method, copies + 1)

    if mirrored:
        core = [a.T for a in reversed(phys)]
        core_steps = steps[::-1]
    else:
        core = [np.asfortranarray(a, dtype=dtype) for a in phys]
        core_steps = steps

    def from_core(a: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """A core-layout field back in physical order."""
        return a.T if mirrored else a

    # Domain: no component NaN, and the mask where one is given.
    inside = ~np.isnan(phys[0])
    for a in phys[1:]:
        inside &= ~np.isnan(a)
    if mask is not None:
        m = np.asarray(mask)
        if m.dtype != np.bool_:
            raise TypeError(f"mask must be a boolean array; got dtype {m.dtype}")
        if m.shape != user[0].shape:
            raise ValueError(f"mask has shape {m.shape}, Sx has {user[0].shape}: they must be equal")
        inside &= to_physical_array(m)
    infinite = np.zeros(phys[0].shape, dtype=bool)
    for a in phys:
        infinite |= np.isinf(a)
    infinite &= inside
    count = int(np.count_nonzero(infinite))
    if count:
        first = _user_index(int(np.flatnonzero(infinite)[0]), phys[0].shape, indexing)
        raise ValueError(f"the gradient is infinite at {count} cell(s) inside the domain, the first at index {first}")

    # Connected pieces, labelled over the user's array so that they are
    # numbered in the order of the user's indices.
    labels: npt.NDArray[np.int32] | None = None
    full = bool(inside.all())
    if full:
        pieces, sizes = 1, np.array([cells], dtype=np.int64)
    else:
        user_inside = inside.T if indexing == "xy" else inside
        user_labels, pieces = ndimage.label(user_inside, structure=_structure(stencil, ndim))
        sizes = np.bincount(user_labels.ravel(), minlength=pieces + 1)[1:].astype(np.int64)
        small = sizes < min_piece
        if small.any():
            keep = np.concatenate(([0], np.cumsum(~small) * ~small)).astype(np.int32)
            user_labels = keep[user_labels]
            sizes = sizes[~small]
            pieces = int(sizes.size)
        labels = to_physical_array(user_labels)
        inside = labels > 0
    if full and min_piece > cells:
        inside = np.zeros_like(inside)
        labels, pieces, sizes, full = np.zeros(inside.shape, np.int32), 0, np.zeros(0, np.int64), False

    # The core takes its mask from (core) Sx: a masked copy only when the
    # domain is smaller than what Sx's NaN say.
    core_inside = from_core(inside) if mirrored else inside
    if not full and bool(np.any(~core_inside & ~np.isnan(core[0]))):
        sx = np.array(core[0], dtype=dtype, order="F", copy=True)
        sx[~core_inside] = np.nan
        core[0] = sx
    start_field = None
    if x0 is not None:
        guess = np.asarray(x0)
        if guess.shape != user[0].shape:
            raise ValueError(f"x0 has shape {guess.shape}, Sx has {user[0].shape}: they must be equal")
        guess = to_physical_array(guess)
        guess = guess.T if mirrored else guess
        start_field = np.asfortranarray(np.where(np.isfinite(guess), guess, 0), dtype=dtype)

    log: list[str] = []
    ran_on = "cpu"
    if pieces == 0:
        pressure = np.full(phys[0].shape, np.nan, dtype=dtype, order="F")
        history = np.ones(1)
        iterations, residual, converged, reason = 0, 0.0, True, "nothing to solve"
    elif method == "cg":
        pressure, table, log, ran_on = _zelkor_core.cg_solve(
            core[0], core[1], core[2] if ndim == 3 else None, list(core_steps), stencil, ndim,
            float(rtol), float(atol), threads, device, start_field,
        )
        history = np.asarray(table[:, 1], dtype=np.float64)
        iterations = int(table[-1, 0]) if table.shape[0] > 1 else 0
        residual = float(history[-1])
        gave_up = any("did not meet its tolerances" in line for line in log)
        restarted = any("CG Diverged" in line for line in log)
        converged = not gave_up and not restarted and math.isfinite(residual)
        reason = "converged" if converged else ("iteration limit" if gave_up else "no progress")
        pressure = from_core(pressure)
    else:
        if device == "gpu":
            warnings.warn("the multigrid solve has no device path: solving on the host", DeviceWarning,
                          stacklevel=2)
        multigrid = getattr(_zelkor_core, "multigrid_solve", None)
        if multigrid is None:
            raise NotImplementedError("this build of zelkor has no multigrid solve; use method='cg'")
        pressure, info = multigrid(
            core[0], core[1], core[2] if ndim == 3 else None, list(core_steps), stencil, ndim,
            float(rtol), float(atol), 0 if maxiter is None else int(maxiter), start_field, threads,
        )
        log = list(info["log"])
        history = np.asarray(info["history"], dtype=np.float64)
        iterations, residual = int(info["iterations"]), float(info["residual"])
        converged, reason = bool(info["converged"]), str(info["reason"])
        pressure = from_core(pressure)

    for line in log:
        logger.debug("core: %s", line)
    if device == "gpu" and method == "cg" and ran_on == "cpu":
        warnings.warn("no usable GPU: the solve ran on the host", DeviceWarning, stacklevel=2)

    if pieces:
        pressure[~inside] = np.nan  # cells dropped with their piece
        nan_inside = bool(np.isnan(pressure[inside]).any())
        if nan_inside:
            converged, reason = False, "no progress"
            warnings.warn("the result is NaN inside the domain: check the gradient and the spacing "
                          "(and that the axes follow the indexing)", ConvergenceWarning, stacklevel=2)
        else:
            _reference_shift(pressure, labels, pieces, reference, lambda t: (
                to_physical_index(t) if isinstance(t, tuple) else _region(t, user[0].shape, to_physical_array)))
        if not converged and not nan_inside:
            warnings.warn(f"the {method} solve stopped before its tolerance ({reason}): relative residual "
                          f"{residual:.3g} after {iterations} iterations", ConvergenceWarning, stacklevel=2)

    result = SolveResult(
        pressure=pressure.T if indexing == "xy" else pressure,
        iterations=iterations, residual=residual, converged=converged, reason=reason,
        history=history, seconds=time.perf_counter() - start, pieces=int(pieces),
        piece_sizes=np.asarray(sizes, dtype=np.int64), method=method, stencil=stencil, dtype=dtype,
        device=ran_on, log=log,
    )
    logger.info("solve %s %s %s %s: %s after %d iterations, relative residual %.3g, %d piece(s), %.3f s",
                method, stencil, "x".join(map(str, user[0].shape)), dtype, reason, iterations, residual,
                pieces, result.seconds)
    return result


def _region(target: npt.NDArray[Any], shape: tuple[int, ...], to_physical: Any) -> npt.NDArray[np.bool_]:
    if target.shape != shape:
        raise ValueError(f"the reference region has shape {target.shape}, Sx has {shape}: they must be equal")
    return np.asarray(to_physical(target))
