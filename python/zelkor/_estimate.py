"""A solve that estimates its own weights (``sigma="estimate"``): an iteratively reweighted least squares.

Each round solves, reads the residual of every face edge's datum against
the pressure difference (natively, with the stencil's own trapezoid rule),
and forms from it a variance for each component at each cell:

- ``q``: at each cell, the mean over its face edges along the component's
  axis of ``r^2 / (h^2 / 2)`` (an estimate of that component's variance where
  the noise is the same at both ends of an edge);
- the background: a box mean of ``q`` over the cell's neighbourhood
  (``_WINDOW`` cells a side, inside the domain only), with each ``q`` first
  clipped at ``_CLIP`` times the domain's median-based level, so that bad
  vectors do not raise their neighbours' background;
- the cell's own variance: the background, or ``q`` itself where it is more
  than ``_OUTLIER`` times the background (a redescending, Tukey-like rule:
  a clearly bad vector is weighed by its own residual, every other by its
  neighbourhood's, so that clean noise keeps weights close to uniform);
- a factor ``ndim / (ndim - 1)`` for the part of the noise the pressure
  absorbs (one unknown per cell against ``ndim`` edges: the mean leverage).

`_ROUNDS` rounds after the unweighted solve. Measured at 129^2 (p = sin x
cos 2y, 4 seeds, error relative to the unweighted solve's): clean white
noise 1.009 (rounds 1, 2, 3: 0.998, 1.009, 1.024: further rounds fit the
noise of the estimate itself); 3 % of the cells 20x noisier 0.42 (known
sigma: 0.35; 1, 2, 3 rounds: 0.50, 0.42, 0.41); 8x8 patches 5x noisier 0.78
(known sigma: 0.70).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
from scipy import ndimage  # type: ignore[import-untyped]

from . import _core
from ._weights import Sigma

if TYPE_CHECKING:
    from ._solve import _Call, _Done

__all__ = ["solve_estimated"]

_ROUNDS = 2
_WINDOW = 7
_CLIP = 9.0
_OUTLIER = 9.0
# The median of the mean of two squared standard normals, over its mean (2 ln 2 / 2).
_MEDIAN_OVER_MEAN = float(np.log(2.0))


def _smoothed(q: npt.NDArray[np.float64], inside: npt.NDArray[np.bool_]) -> npt.NDArray[np.float64]:
    """The box mean of `q` over the cells inside the window."""
    size = [min(_WINDOW, n) for n in q.shape]
    total = ndimage.uniform_filter(np.where(inside, q, 0.0), size=size, mode="constant")
    weight = ndimage.uniform_filter(inside.astype(np.float64), size=size, mode="constant")
    with np.errstate(invalid="ignore", divide="ignore"):
        mean: npt.NDArray[np.float64] = total / weight
    return mean


def _variances(q: npt.NDArray[np.float64], inside: npt.NDArray[np.bool_], ndim: int) -> npt.NDArray[np.float64]:
    """The variance of one component at each cell (solve grid) from its residual figures `q`."""
    known = inside & np.isfinite(q)
    if not known.any():
        return np.ones_like(q)
    level = float(np.median(q[known])) / _MEDIAN_OVER_MEAN
    if not level > 0:
        level = float(np.mean(q[known])) or 1.0
    clipped = np.minimum(np.where(known, q, level), _CLIP * level)
    background = _smoothed(clipped, known)
    background = np.where(np.isfinite(background) & (background > 0), background, level)
    own = np.where(known, q, 0.0)
    return np.where(own > _OUTLIER * background, own, background) * (ndim / (ndim - 1))


def _estimate(done: _Done) -> Sigma:
    """The sigma of each component (user layout) from the residual of a solve's pressure."""
    from ._solve import _native_fields

    result, setting = done.result, done.setting
    grid = setting.grid
    fields = _native_fields(grid, done.call.user, setting.dtype, "multigrid")
    to_core = fields.native.view
    inside = setting.inside & np.isfinite(grid.solve_view(result.pressure))
    p_core = np.asfortranarray(to_core(grid.solve_view(result.pressure)), dtype=setting.dtype)
    figures = list(_core.edge_residuals(p_core, fields.core[0], fields.core[1], fields.sz,
                                        np.asfortranarray(to_core(inside)), fields.steps, grid.ndim,
                                        setting.options.threads))
    if fields.native.mirrored:
        figures = figures[::-1]
    parts: list[Any] = []
    kept = {k: position for position, k in enumerate(grid.kept)}
    for k in range(len(grid.axes)):
        if k not in kept:
            parts.append(1.0)  # a component along an axis of one cell is not read
            continue
        q = np.asarray(to_core(figures[kept[k]]), dtype=np.float64)
        sigma = np.sqrt(_variances(q, inside, grid.ndim))
        sigma[~inside] = np.nan
        parts.append(np.ascontiguousarray(grid.user_view(sigma)))
    return Sigma(tuple(parts))


def solve_estimated(call: _Call, stacklevel: int = 4) -> _Done:
    """The solve of `call` weighted by the sigma it estimates from its own residual."""
    from ._solve import _solve_weighted

    done = _solve_weighted(call, None, stacklevel=stacklevel)
    done.call = call
    for _ in range(_ROUNDS):
        if not done.setting.pieces:
            break
        weights = _estimate(done)
        done = _solve_weighted(call, weights, stacklevel=stacklevel)
        done.call = call
    return done
