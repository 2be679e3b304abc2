"""The standard deviation of the pressure under the noise of its gradient: K draws of that noise, each solved
with one kept set-up.

The solve is linear in the gradient, so the pressure of ``S + e`` less that
of ``S`` is the pressure of ``e`` alone (to the solve's tolerance): the
draws solve the noise alone, with each draw's constants fixed as the
result's are (each piece's mean, a reference cell, a region: the reference
value cancels), and the spread of those pressures at each cell is the
pressure's standard deviation. The draws are summed as they come (Welford's
running mean and sum of squares, float64): the memory is that of a few
fields whatever K is.
"""

from __future__ import annotations

import numbers
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._layout import Native
from ._pieces import _shift_pieces
from ._solver import _multigrid_plan
from ._transform import TransformPlan

if TYPE_CHECKING:
    from ._solve import _Setting

__all__ = ["Draws", "draws_of", "pressure_std"]


# The refusal of draws with no noise to draw.
NO_SIGMA = "uncertainty needs sigma: the noise of the gradient it propagates"


class Draws:
    """K draws of the noise, from one generator."""

    def __init__(self, count: int, rng: np.random.Generator) -> None:
        self.count, self.rng = count, rng


def draws_of(uncertainty: object, seed: object) -> Draws | None:
    """`uncertainty` and `seed` checked: None without `uncertainty`."""
    if seed is not None and not isinstance(seed, np.random.Generator) and (
        isinstance(seed, (bool, np.bool_)) or not isinstance(seed, numbers.Integral)
    ):
        raise TypeError(f"seed must be None, an int or a numpy.random.Generator; got {seed!r}")
    if uncertainty is None:
        return None
    if isinstance(uncertainty, (bool, np.bool_)) or not isinstance(uncertainty, numbers.Integral):
        raise TypeError(f"uncertainty must be None or an int (the number of draws); got {uncertainty!r}")
    if int(uncertainty) < 2:
        raise ValueError(f"uncertainty needs at least 2 draws to give a standard deviation; got {uncertainty}")
    rng = seed if isinstance(seed, np.random.Generator) else np.random.default_rng(None if seed is None else int(seed))
    return Draws(int(uncertainty), rng)


def _kept_solve(setting: _Setting, sigma: list[Any]) -> Any:
    """A function of the noise fields (core layout, Fortran order, NaN outside in the first) to their pressure
    (core layout), built once: a transform for one sigma on a grid without holes, else a multigrid plan."""
    grid, options, dtype = setting.grid, setting.options, setting.dtype
    steps = list(grid.solve_steps)
    if setting.full and setting.least is None and setting.stencil == "face-crossing":
        transform = TransformPlan(grid.solve_shape, steps, dtype, threads=options.threads)
        return lambda e: transform.solve(e[0], e[1], e[2] if len(e) == 3 else None)
    inside = np.asfortranarray(setting.inside)
    variance = None
    if setting.least is not None:
        assert setting.sigma is not None
        variance = setting.sigma.variances(grid, Native(False, ()), dtype, setting.least)
    # The draws are many solves of one set-up: the kept set-up's blocks and cycle.
    plan = _multigrid_plan(inside, steps, setting.stencil, grid.ndim, dtype, options.threads, variance)

    def solved(e: list[npt.NDArray[Any]]) -> npt.NDArray[Any]:
        pressure, _ = plan.solve(e[0], e[1], e[2] if len(e) == 3 else None, options.rtol, options.atol,
                                 0 if options.maxiter is None else options.maxiter, None, options.threads)
        out: npt.NDArray[Any] = pressure
        return out

    return solved


def pressure_std(setting: _Setting, draws: Draws, sigma: tuple[npt.NDArray[np.float64], ...] | None = None
                 ) -> npt.NDArray[Any]:
    """The standard deviation (ddof=1) over `draws` of the pressure of the noise of std `sigma` (user layout;
    None: the setting's), in the user's shape and indexing, NaN outside the domain."""
    grid = setting.grid
    parts = list(sigma if sigma is not None else setting.sigma.user_parts(grid))  # type: ignore[union-attr]
    out_shape = grid.solve_shape
    if not setting.pieces:
        return grid.user_view(np.full(out_shape, np.nan, dtype=setting.dtype))
    solve = _kept_solve(setting, parts)
    outside = ~setting.inside
    # No noise on an untrusted component: its edges carry no weight.
    scales = [np.where(np.isfinite(s), s, 0.0) for s in parts]
    mean = np.zeros(out_shape, dtype=np.float64)
    m2 = np.zeros(out_shape, dtype=np.float64)
    for k in range(1, draws.count + 1):
        # Drawn in the user's layout, component after component, so that the
        # same seed gives the same noise whatever the memory order.
        noise = [draws.rng.standard_normal(grid.shape) * s for s in scales]
        e = [np.asfortranarray(grid.solve_view(n), dtype=setting.dtype) for n in (noise[a] for a in grid.kept)]
        e += [np.zeros(out_shape, dtype=setting.dtype, order="F")] * (grid.ndim - len(e))
        e[0][outside] = np.nan
        for a in range(1, len(e)):
            e[a][outside] = 0
        p = solve(e)
        p[outside] = np.nan
        _shift_pieces(p, setting.labels, setting.pieces, setting.target, 0.0)
        delta = p - mean
        mean += delta / k
        m2 += delta * (p - mean)
    std = np.sqrt(m2 / (draws.count - 1)).astype(setting.dtype)
    std[outside] = np.nan
    return grid.user_view(std)
