"""The domain's connected pieces, the reference that fixes each piece's constant, and the shift that applies it."""

from __future__ import annotations

import math
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from . import _core
from ._layout import Layout


FloatArray = npt.NDArray[np.floating[Any]]
BoolArray = npt.NDArray[np.bool_]


def _parse_reference(reference: object) -> tuple[tuple[int, ...] | BoolArray, float]:
    """The target (a cell index or a boolean region) and the value of `reference`."""
    usage = "reference must be 'mean', ((i, j[, k]), value), (boolean region, value) or a boolean region"
    if isinstance(reference, tuple) and len(reference) == 2 and isinstance(reference[0], (tuple, list, np.ndarray)):
        target, value = reference
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
            raise TypeError(f"the reference value must be a real number; got {value!r}")
        if not math.isfinite(float(value)):
            raise ValueError(f"the reference value must be finite; got {value!r}")
        if isinstance(target, (tuple, list)) and all(
            isinstance(i, (int, np.integer)) and not isinstance(i, (bool, np.bool_)) for i in target
        ):
            return tuple(int(i) for i in target), float(value)
        region = np.asarray(target)
        if region.dtype != np.bool_:
            raise TypeError(f"{usage}; the target of a pair must be a cell index or a boolean array")
        return region, float(value)
    if isinstance(reference, str):
        raise ValueError(f"{usage}; got {reference!r}")
    if not isinstance(reference, np.ndarray) or reference.dtype != np.bool_:
        raise TypeError(f"{usage}; got {reference!r}")
    return reference, 0.0


def _pieces(
    inside: BoolArray, grid: Layout, stencil: str, min_piece: int, *, threads: int | None = None
) -> tuple[BoolArray, npt.NDArray[np.int32] | None, int, npt.NDArray[np.int64]]:
    """The domain after `min_piece`, its piece labels (None: one piece, the whole grid), count and sizes.

    Pieces are connected by the stencil's neighbours (faces; under the
    cell-centered stencil edges and corners too) and numbered from 1 in the
    order in which a C-order scan of the user's indices first meets them;
    labels are 0 outside and in pieces of fewer than `min_piece` cells, which
    the domain returned leaves out. `threads`: the labelling's team (None:
    that of a solve given none).
    """
    cells = inside.size
    if inside.all() and min_piece <= cells:
        return inside, None, 1, np.array([cells], dtype=np.int64)
    # Numbered in the order of the user's indices: the native labelling lays
    # its labels out as a C-ordered array of the user's shape, and numbers
    # the pieces in the order of that memory.
    user_steps = [math.prod(grid.shape[a + 1:]) for a in range(len(grid.shape))]
    steps = [user_steps[grid.axes[k]] for k in grid.kept] + [0] * (grid.ndim - len(grid.kept))
    if inside.flags.f_contiguous:
        core = inside
    elif inside.flags.c_contiguous:  # the mirrored layout: the same memory, its axes reversed
        core, steps = inside.T, steps[::-1]
    else:
        core = np.asfortranarray(inside)
    flat, count, sizes = _core.label_pieces(core, stencil, steps, min_piece=max(min_piece, 1), threads=threads)
    labels = grid.solve_view(flat.reshape(grid.shape))
    return labels > 0, labels, int(count), sizes


def _reference_of(
    reference: object, grid: Layout, inside: BoolArray
) -> tuple[tuple[int, ...] | BoolArray | None, float]:
    """`reference` checked before the solve: a cell index or a region in physical order (None: zero means)."""
    if isinstance(reference, str) and reference == "mean":
        return None, 0.0
    target, value = _parse_reference(reference)
    if isinstance(target, tuple):
        index = grid.solve_index(target)
        if not inside[index]:
            raise ValueError(f"the reference cell {target} is outside the domain")
        return index, value
    region = grid.region(target)
    if not np.any(region & inside):
        raise ValueError("the reference region holds no cell inside the domain")
    return region, value


def _shift_pieces(
    pressure: FloatArray,
    labels: npt.NDArray[np.int32] | None,
    pieces: int,
    target: tuple[int, ...] | BoolArray | None,
    value: float,
) -> None:
    """Gives each piece its constant, in place: zero mean, or the reference value.

    `pressure` is finite inside the domain and NaN outside, in physical order;
    `labels` numbers the pieces (0 outside), None for one piece covering the
    grid; `target` is a cell or a region, in physical order, or None.
    """
    # One flat order for every field: that of the pressure's memory, so that
    # its flat view is no copy.
    order: Literal["C", "F"] = "F" if pressure.flags.f_contiguous and not pressure.flags.c_contiguous else "C"
    flat_p = pressure.reshape(-1, order=order)
    flat_l = None if labels is None else labels.reshape(-1, order=order)

    def sums(select: BoolArray | None) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
        """Sum of the pressure and cell count of each piece (index 0: outside) over `select`."""
        if flat_l is None:
            values = flat_p if select is None else flat_p[select]
            return np.array([0.0, np.sum(values, dtype=np.float64)]), np.array([0, values.size])
        chosen = flat_l if select is None else np.where(select, flat_l, 0)
        weights = np.where(chosen > 0, flat_p, 0)
        return (np.bincount(chosen, weights=weights, minlength=pieces + 1),
                np.bincount(chosen, minlength=pieces + 1))

    total, count = sums(None)
    shift = total / np.maximum(count, 1)
    if isinstance(target, tuple):
        flat = int(np.ravel_multi_index(target, pressure.shape, order=order))
        shift[1 if flat_l is None else int(flat_l[flat])] = float(flat_p[flat]) - value
    elif target is not None:
        region = target.reshape(-1, order=order)
        if flat_l is None:
            region = region & ~np.isnan(flat_p)
        r_total, r_count = sums(region)
        hit = r_count > 0
        hit[0] = False
        shift[hit] = r_total[hit] / r_count[hit] - value
    shift[0] = 0.0
    if flat_l is None:
        flat_p -= pressure.dtype.type(shift[1])
    else:
        flat_p -= shift.astype(pressure.dtype)[flat_l]
