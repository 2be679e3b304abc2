"""The standard deviation of the measured gradient (`sigma`): checked, and as the weighted native solve reads it."""

from __future__ import annotations

import numbers
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _core
from ._layout import Layout, Native

__all__ = ["Sigma", "sigma_of", "weighted_pieces"]

_USAGE = (
    "sigma must be None, 'estimate', a positive number, an array of the grid's shape or a sequence of one number "
    "or array per component"
)


def _part(value: object, shape: tuple[int, ...], what: str) -> npt.NDArray[np.float64] | float:
    """One component's sigma: a float, or a float64 array of the grid's shape (masked cells: untrusted)."""
    if isinstance(value, (bool, np.bool_)) or isinstance(value, str):
        raise TypeError(f"{_USAGE}; {what} is {value!r}")
    if isinstance(value, numbers.Real):
        s = float(value)
        if not (np.isfinite(s) and s > 0):
            raise ValueError(f"{what} must be finite and positive; got {value!r}")
        return s
    a = np.ma.filled(value, np.inf) if isinstance(value, np.ma.MaskedArray) else np.asarray(value)
    if a.dtype.kind not in "fiu":
        raise TypeError(f"{what} must hold real numbers; got dtype {a.dtype}")
    if a.ndim == 0:
        return _part(float(a), shape, what)
    if a.shape != shape:
        raise ValueError(f"{what} has shape {a.shape}, Sx has {shape}: they must be equal")
    return a.astype(np.float64, copy=False)


@dataclass(frozen=True)
class Sigma:
    """The standard deviation of each component of the gradient (x, y[, z]): a float, or an array in the
    user's shape and indexing."""

    parts: tuple[npt.NDArray[np.float64] | float, ...]

    def on_grid(self, grid: Layout) -> list[npt.NDArray[np.float64] | float]:
        """The sigma of each kept axis of the solve grid (views of the user's arrays)."""
        return [p if isinstance(p, float) else grid.solve_view(p) for k in grid.kept for p in (self.parts[k],)]

    def user_parts(self, grid: Layout) -> tuple[npt.NDArray[np.float64], ...]:
        """The sigma of each component as a float64 array of the user's shape (read-only where broadcast)."""
        return tuple(np.broadcast_to(p, grid.shape) if isinstance(p, float) else p for p in self.parts)

    def holes(self, grid: Layout) -> npt.NDArray[np.bool_] | None:
        """The cells of the solve grid untrusted in every component they are read in; None: no such cell."""
        parts = self.on_grid(grid)
        if not parts or any(isinstance(p, float) for p in parts):
            return None
        untrusted = np.isposinf(parts[0])
        for p in parts[1:]:
            untrusted &= np.isposinf(p)
        return untrusted if untrusted.any() else None

    def check(self, grid: Layout, inside: npt.NDArray[np.bool_]) -> None:
        """Refuses a sigma that is NaN, zero or negative at a cell inside the domain (solve grid)."""
        bad = np.zeros(grid.solve_shape, dtype=bool)
        for p in self.on_grid(grid):
            if not isinstance(p, float):
                bad |= ~(p > 0)
        bad &= inside
        count = int(np.count_nonzero(bad))
        if count:
            raise ValueError(
                f"sigma is NaN, zero or negative at {count} cell(s) inside the domain, the first at index "
                f"{grid.first_cell(bad)}"
            )

    def least(self, grid: Layout, inside: npt.NDArray[np.bool_]) -> float | None:
        """The least sigma inside the domain; None where the sigma is one value there (the unweighted
        system)."""
        lows, highs = [], []
        for p in self.on_grid(grid):
            if isinstance(p, float):
                lows.append(p)
                highs.append(p)
            elif inside.any():
                values = p[inside]
                lows.append(float(values.min()))
                highs.append(float(values.max()))
        if not lows or min(lows) == max(highs):
            return None
        return min(lows)

    def variances(
        self, grid: Layout, native: Native, dtype: np.dtype[Any], scale: float,
    ) -> tuple[npt.NDArray[Any], ...]:
        """(sigma / scale)^2 of each native field (the native axis order, Fortran order, the solve's dtype):
        the components follow the solve's fields, mirrored or not; a negative step negates a component, not
        its variance. Only their ratios weigh the edges: `scale` keeps them in the dtype's range."""
        out: list[npt.NDArray[Any]] = []
        parts = self.on_grid(grid)
        for axis in range(grid.ndim):
            p = parts[axis] if axis < len(parts) else 1.0  # an added axis of one cell: no edge reads it
            v = np.square(np.broadcast_to(np.divide(p, scale), grid.solve_shape), dtype=np.float64)
            out.append(np.asfortranarray(native.view(v), dtype=dtype))
        return tuple(out[::-1] if native.mirrored else out)


def sigma_of(sigma: object, shape: tuple[int, ...], components: int) -> Sigma | str | None:
    """`sigma` checked against the grid (of `components` components): None, "estimate", or a `Sigma`."""
    if sigma is None:
        return None
    if isinstance(sigma, str):
        if sigma == "estimate":
            return sigma
        raise ValueError(f"{_USAGE}; got {sigma!r}")
    if isinstance(sigma, (list, tuple)):
        if len(sigma) != components:
            raise ValueError(f"sigma holds {len(sigma)} parts; the grid has {components} components")
        names = "xyz"
        return Sigma(tuple(_part(s, shape, f"the sigma of the {names[k]} component") for k, s in enumerate(sigma)))
    if isinstance(sigma, Sequence) and not isinstance(sigma, np.ndarray):
        raise TypeError(f"{_USAGE}; got {type(sigma).__name__}")
    part = _part(sigma, shape, "sigma")
    return Sigma((part,) * components)


def weighted_pieces(
    fields: Sequence[npt.NDArray[Any]], steps: Sequence[float], stencil: str, ndim: int,
    variance: tuple[npt.NDArray[Any], ...], grid: Layout, native: Native, threads: int | None, min_piece: int = 1,
) -> tuple[npt.NDArray[np.int32], int, npt.NDArray[np.int64]]:
    """The pieces of the weighted solve (joined along trusted edges only) on the domain of the first native
    field's NaN: labels in the solve grid's order, numbered in the order in which a C-order scan of the user's
    indices first meets them, their count and sizes. Pieces of fewer than `min_piece` cells are dropped (label
    0), as `min_piece` drops the domain's own."""
    core, count, sizes = _core.weighted_pieces(
        fields[0], fields[1], fields[2] if len(fields) == 3 else None, list(steps), stencil, ndim, variance, threads,
    )
    labels = native.view(core)
    sizes = np.asarray(sizes, dtype=np.int64)
    kept = sizes >= min_piece
    if count > 1 or not kept.all():
        user = grid.user_view(labels).reshape(-1)
        present, first = np.unique(user, return_index=True)
        order = present[1:][np.argsort(first[1:], kind="stable")] if present[0] == 0 else present[np.argsort(first)]
        order = order[kept[order - 1]]
        renumber = np.zeros(count + 1, dtype=np.int32)
        renumber[order] = np.arange(1, order.size + 1, dtype=np.int32)
        labels = renumber[labels]
        sizes = sizes[order - 1]
        count = order.size
    return labels, int(count), sizes
