"""Pressure from the gradient variables of an xarray Dataset.

The grid comes from the Dataset's coordinates: they must be uniform, and each
one's step, with its sign, is the spacing along its dimension.  Which
dimension is x, y or z:

1. a dimension named ``x``, ``y`` or ``z`` (any case), or whose coordinate has
   the CF attribute ``axis`` = ``"X"``, ``"Y"`` or ``"Z"``, is that axis;
2. otherwise the dimensions are taken from the end, in the (z, y, x) order of
   CF conventions and of PIV files: the last spatial dimension is x, the one
   before it y, then z;
3. ``dims=`` names them explicitly, in the order x, y[, z].

The first gradient variable is the derivative along x, the second along y,
the third along z.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from ._extras import require

__all__ = ["Layout", "coordinate_step", "layout", "pressure_units", "solve_dataset"]

_AXES = ("x", "y", "z")
_TIME_NAMES = ("time", "t")

# Default tolerance of the uniformity test, as a fraction of a cell: files
# written in single precision or converted between units jitter by far less.
COORD_RTOL = 1e-4

# Figures of one solve kept in the attributes of its pressure.
_FIGURES = ("iterations", "residual", "converged", "reason", "method", "stencil", "seconds", "pieces")


@dataclass(frozen=True)
class Layout:
    """How a Dataset's gradient variables map onto the grid of a solve.

    Attributes
    ----------
    dims : tuple of str
        The variables' dimensions as they are stored.
    spatial : tuple of str
        The spatial dimensions in the order x, y[, z].
    time : str or None
        The dimension of the snapshots.
    spacing : tuple of float
        The cell size along x, y[, z] (positive).
    sign : tuple of int
        +1 where the coordinate ascends along its dimension, -1 where it
        descends (the gradient along it is then negated for the solve).
    units : str or None
        The units of the pressure, when the gradient and coordinates say.
    """

    dims: tuple
    spatial: tuple
    time: str | None
    spacing: tuple
    sign: tuple
    units: str | None


def coordinate_step(values, name: str, rtol: float = COORD_RTOL) -> float | None:
    """The signed step of a uniform 1-D coordinate, or None for a single value.

    Raises ValueError naming the coordinate when its steps differ by more than
    `rtol` of a cell (plus the rounding of its own dtype), or when it does not
    advance.
    """
    raw = np.asarray(values)
    if raw.ndim != 1:
        raise ValueError(f"coordinate {name!r} must be 1-D, it has shape {raw.shape}")
    if not np.issubdtype(raw.dtype, np.number):
        raise ValueError(f"coordinate {name!r} is not numeric ({raw.dtype})")
    v = raw.astype(np.float64)
    if v.size < 2:
        return None
    step = (v[-1] - v[0]) / (v.size - 1)
    if not math.isfinite(step) or step == 0.0:
        raise ValueError(f"coordinate {name!r} does not advance (first {v[0]:g}, last {v[-1]:g})")
    steps = np.diff(v)
    eps = np.finfo(raw.dtype).eps if np.issubdtype(raw.dtype, np.floating) else 0.0
    tolerance = rtol * abs(step) + 4.0 * eps * float(np.max(np.abs(v)))
    if not np.all(np.abs(steps - step) <= tolerance):
        raise ValueError(
            f"coordinate {name!r} is not uniform: its steps range from {steps.min():.6g}"
            f" to {steps.max():.6g} (the solve needs a regular grid; tolerance {rtol:g} of a cell)"
        )
    return float(step)


def pressure_units(gradient: str | None, length: str | None) -> str | None:
    """Units of a pressure from those of its gradient and of length: "Pa/m" and "m" give "Pa"."""
    if not gradient or not length:
        return None
    g, c = gradient.strip(), length.strip()
    for suffix in (f"/{c}", f" / {c}", f" {c}-1", f" {c}^-1", f".{c}-1", f" {c}**-1"):
        if g.endswith(suffix):
            return g[: -len(suffix)].strip() or "1"
    return f"({g}) {c}" if "/" in g else f"{g} {c}"


def _axis_name(ds, dim: str) -> str | None:
    if dim.lower() in _AXES:
        return dim.lower()
    if dim in ds.coords:
        axis = str(ds.coords[dim].attrs.get("axis", "")).lower()
        if axis in _AXES:
            return axis
    return None


def _same_units(ds, names, what):
    units = {n: ds[n].attrs.get("units") for n in names}
    if any(u is None for u in units.values()):
        return None
    if len(set(units.values())) > 1:
        listed = ", ".join(f"{n} in {u!r}" for n, u in units.items())
        raise ValueError(f"the {what} have different units ({listed}); convert them to one unit")
    return next(iter(units.values()))


def layout(ds, grad, *, time_dim=None, dims=None, spacing=None, coord_rtol=COORD_RTOL) -> Layout:
    """Find the grid of `grad` in `ds`: spatial and time dimensions, spacings, units.

    See `solve_dataset` for the parameters.
    """
    grad = tuple(grad)
    if len(grad) not in (2, 3):
        raise ValueError(f"grad names 2 or 3 variables, got {len(grad)}")
    for name in grad:
        if name not in ds.data_vars and name not in ds.coords:
            have = ", ".join(map(str, ds.data_vars)) or "none"
            raise KeyError(f"variable {name!r} is not in the dataset (variables: {have})")
    stored = tuple(ds[grad[0]].dims)
    for name in grad[1:]:
        if set(ds[name].dims) != set(stored):
            raise ValueError(f"{name!r} has dimensions {ds[name].dims}, {grad[0]!r} has {stored}")
    ndim = len(grad)
    if time_dim is not None and time_dim not in stored:
        raise ValueError(f"time dimension {time_dim!r} is not a dimension of {grad[0]!r} {stored}")
    if dims is not None:
        spatial = tuple(dims)
        if len(spatial) != ndim or not set(spatial) <= set(stored) or len(set(spatial)) != ndim:
            raise ValueError(f"dims must name {ndim} distinct dimensions of {grad[0]!r} {stored}, got {dims}")
        rest = [d for d in stored if d not in spatial]
        if time_dim is None and len(rest) == 1:
            time_dim = rest[0]
    else:
        if time_dim is None and len(stored) == ndim + 1:
            named = [d for d in stored if d.lower() in _TIME_NAMES]
            unnamed = [d for d in stored if _axis_name(ds, d) is None]
            if len(named) == 1:
                time_dim = named[0]
            elif len(unnamed) == 1:
                time_dim = unnamed[0]
            else:
                raise ValueError(
                    f"cannot tell which dimension of {grad[0]!r} {stored} holds the snapshots: pass time_dim="
                )
        candidates = [d for d in stored if d != time_dim]
        if len(candidates) != ndim:
            raise ValueError(
                f"{ndim} gradient components need {ndim} spatial dimensions; {grad[0]!r} has {stored}"
                + ("" if time_dim else " (pass time_dim= for a series)")
            )
        by_axis = {_axis_name(ds, d): d for d in candidates}
        if set(by_axis) >= set(_AXES[:ndim]):
            spatial = tuple(by_axis[a] for a in _AXES[:ndim])
        else:
            spatial = tuple(reversed(candidates))
    rest = [d for d in stored if d not in spatial]
    if rest and rest != [time_dim]:
        raise ValueError(f"dimensions {rest} of {grad[0]!r} are neither spatial nor the time dimension")

    if spacing is not None:
        given = np.broadcast_to(np.asarray(spacing, dtype=np.float64), (ndim,))
        if not np.all(np.isfinite(given)) or np.any(given <= 0):
            raise ValueError(f"spacing must be positive, got {spacing}")
    steps, signs = [], []
    for k, dim in enumerate(spatial):
        step = coordinate_step(ds[dim].values, dim, coord_rtol) if dim in ds.coords else None
        sign = -1 if step is not None and step < 0 else 1
        if spacing is not None:
            step = float(given[k])
        if step is None:
            reason = "has one cell" if ds.sizes[dim] < 2 else "has no coordinate"
            raise ValueError(f"dimension {dim!r} {reason}: give its spacing (spacing=)")
        steps.append(abs(step))
        signs.append(sign)

    coords_with_units = [d for d in spatial if d in ds.coords]
    length = _same_units(ds, coords_with_units, "coordinates") if len(coords_with_units) == ndim else None
    units = pressure_units(_same_units(ds, grad, "gradient variables"), length)
    return Layout(stored, spatial, time_dim, tuple(steps), tuple(signs), units)


def _solve_default(name):
    import inspect

    from ._solve import solve

    return inspect.signature(solve).parameters[name].default


def solve_dataset(
    ds,
    grad=("dpdx", "dpdy"),
    *,
    time_dim: str | None = None,
    dims=None,
    spacing=None,
    client=None,
    workers: int | None = None,
    progress: bool | None = None,
    coord_rtol: float = COORD_RTOL,
    **solve_kwargs,
):
    """Pressure from the gradient variables of an xarray Dataset.

    Parameters
    ----------
    ds : xarray.Dataset
        Holds the gradient components, with their coordinates in any order
        of dimensions (PIV files give (y, x) or (y, x, t), often with y
        descending), loaded or Dask-backed.
    grad : sequence of 2 or 3 str
        Names of the derivatives along x, y[, z].
    time_dim : str, optional
        The dimension of the snapshots.  Default: none for variables with
        only spatial dimensions; else the one named ``time`` or ``t``, or the
        one that is not named x, y or z.
    dims : sequence of str, optional
        The dimensions that are x, y[, z], in that order (default: see the
        module's rule: by name, else the last dimension is x).
    spacing : float or sequence of float, optional
        Cell sizes along x, y[, z], for dimensions without coordinates or in
        place of the coordinates' steps (the coordinates still give the
        direction).
    client : dask.distributed.Client, optional
        Solve the snapshots on this cluster, one chunk of snapshots per task
        (the chunks along `time_dim`, or the series split among the
        cluster's threads when `ds` is not chunked).
    workers, progress
        For a series solved locally, as in `zelkor.solve_series`.
    coord_rtol : float
        Tolerance of the uniformity test of the coordinates, in cells.
    **solve_kwargs
        Passed to `zelkor.solve` (`stencil`, `method`, `rtol`, ...).  `mask`
        may be the name of a boolean variable or a DataArray.

    Returns
    -------
    xarray.DataArray
        ``p``, with the dimensions, coordinates and attributes of the first
        gradient variable; ``units`` from the gradient's times the
        coordinates' (when both are given).  One snapshot: the solve's figures
        (iterations, residual, converged, reason, method, stencil, seconds,
        pieces) in ``attrs``.  A series: the per-snapshot iterations,
        residual, converged and reason as coordinates along `time_dim`, and
        the solve's method and stencil in ``attrs``; lazy (Dask) when `ds`
        is Dask-backed or `client` is given.
    """
    xr = require("xarray", "io")
    for key in ("indexing", "x0"):
        if key in solve_kwargs:
            raise TypeError(f"solve_dataset takes {key} from the dataset; it cannot be given")
    grad = tuple(grad)
    lay = layout(ds, grad, time_dim=time_dim, dims=dims, spacing=spacing, coord_rtol=coord_rtol)
    order = ((lay.time,) if lay.time else ()) + lay.spatial
    comps = []
    for name, sign in zip(grad, lay.sign):
        # A descending coordinate: the array runs towards -x, so the gradient
        # along the array is the negated one.
        v = ds[name].transpose(*order).variable
        comps.append(-v.data if sign < 0 else v.data)
    mask = solve_kwargs.pop("mask", None)
    if mask is not None:
        m = ds[mask] if isinstance(mask, str) else mask
        m = m.broadcast_like(ds[grad[0]]) if m.dims != ds[grad[0]].dims else m
        mask_order = tuple(d for d in order if d in m.dims)
        solve_kwargs["mask"] = m.transpose(*mask_order).data
    solve_kwargs["indexing"] = "ij"
    template = ds[grad[0]]
    attrs = {k: v for k, v in template.attrs.items() if k not in ("units", "long_name", "standard_name")}
    attrs["long_name"] = "pressure"
    if lay.units is not None:
        attrs["units"] = lay.units

    if lay.time is None:
        from ._solve import solve

        r = solve(*(np.asarray(c) for c in comps), spacing=lay.spacing, **solve_kwargs)
        for key in _FIGURES:
            attrs[key] = getattr(r, key)
        p = xr.DataArray(r.pressure, dims=order, coords=template.coords, name="p", attrs=attrs)
        return p.transpose(*lay.dims)

    from .series import solve_series

    lazy = client is not None or any(type(c).__module__.startswith("dask.") for c in comps)
    if not lazy:
        solve_kwargs.update(workers=workers, progress=progress)
    out = solve_series(*comps, spacing=lay.spacing, client=client, **solve_kwargs)
    for key in ("method", "stencil"):
        attrs[key] = solve_kwargs.get(key, _solve_default(key))
    p = xr.DataArray(out.pressure, dims=order, coords=template.coords, name="p", attrs=attrs)
    p = p.assign_coords(
        {
            "iterations": (lay.time, out.iterations),
            "residual": (lay.time, out.residual),
            "converged": (lay.time, out.converged),
            "reason": (lay.time, out.reason),
        }
    )
    return p.transpose(*lay.dims)
