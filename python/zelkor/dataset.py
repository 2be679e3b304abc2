"""Pressure from the gradient variables of an xarray Dataset.

The grid comes from the Dataset's coordinates (see `zelkor._layout.labelled`
for which dimension is x, y or z): they must be uniform, and each one's step,
with its sign, is the spacing along its dimension.  The first gradient
variable is the derivative along x, the second along y, the third along z.
"""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from ._extras import require
# The command line and the velocity module take these from here too.
from ._layout.labelled import COORD_RTOL, _axis_name, coordinate_step, layout
from ._layout.labelled import LabelledLayout as Layout
from ._units import pressure_units

if TYPE_CHECKING:
    import xarray

__all__ = ["Layout", "coordinate_step", "layout", "pressure_units", "solve_dataset"]

# Figures of one solve kept in the attributes of its pressure.
_FIGURES = ("iterations", "residual", "converged", "reason", "method", "stencil", "seconds", "pieces")


def _reference(reference: Any, lay: Layout, template: xarray.DataArray) -> Any:
    """`reference` given in the dataset's own order of dimensions, in the solve's order."""
    xr = require("xarray", "io")

    def region(target: Any) -> Any:
        values = np.asarray(lay.region(target, template, "the reference region"))
        if values.ndim != len(lay.spatial):
            raise ValueError(f"the reference region must hold only the spatial dimensions {lay.stored_spatial}")
        return values

    def is_region(target: Any) -> bool:
        return isinstance(target, xr.DataArray) or (isinstance(target, np.ndarray) and target.dtype == np.bool_)

    if is_region(reference):
        return region(reference)
    if isinstance(reference, tuple) and len(reference) == 2:
        target, value = reference
        if is_region(target):
            return region(target), value
        if isinstance(target, (tuple, list)):
            return lay.cell_index(target), value
    return reference


def _solve_default(name: str) -> Any:
    import inspect

    from ._solve import solve

    return inspect.signature(solve).parameters[name].default


def solve_dataset(
    ds: xarray.Dataset,
    grad: Sequence[Any] = ("dpdx", "dpdy"),
    *,
    time_dim: str | None = None,
    dims: Sequence[str] | None = None,
    spacing: Any = None,
    client: Any = None,
    workers: int | None = None,
    progress: bool | None = None,
    coord_rtol: float = COORD_RTOL,
    **solve_kwargs: Any,
) -> xarray.DataArray:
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
        Cell sizes along x, y[, z], in the coordinates' units, for
        dimensions without coordinates or in place of the coordinates'
        steps.  A coordinate gives the direction of its axis; without one,
        a negative spacing means the array's axis runs towards -x (-y, -z),
        as in `zelkor.solve`.  A negative spacing along an ascending
        coordinate is refused.
    client : dask.distributed.Client, optional
        Solve the snapshots on this cluster, one chunk of snapshots per task
        (the chunks along `time_dim`, or the series split among the
        cluster's threads when `ds` is not chunked).
    workers, progress
        For a series solved locally, as in `zelkor.solve_series`.
    coord_rtol : float
        Tolerance of the uniformity test of the coordinates, in cells (the
        round-off of coordinates printed to a few digits is allowed besides).
    **solve_kwargs
        Passed to `zelkor.solve` (`stencil`, `method`, `rtol`, ...).  A
        `mask` may be the name of a boolean variable, a DataArray (aligned
        by its dimension names) or a NumPy bool array in the order of the
        first gradient variable's dimensions, with or without the time.  A
        `reference` region is given the same way (without the time), a
        reference cell as indices in that order.

    Returns
    -------
    xarray.DataArray
        ``p``, with the dimensions, coordinates and attributes of the first
        gradient variable; ``units`` from the gradient's times the
        coordinates' (when both are given): a gradient per metre on
        coordinates in mm gives Pa, the spacing converted as the units say.
        Units that cannot be brought together are kept as their product,
        with a ``note`` and a `ZelkorWarning`.  One snapshot: the solve's figures
        (iterations, residual, converged, reason, method, stencil, seconds,
        pieces) in ``attrs``.  A series: the per-snapshot iterations,
        residual, converged and reason as coordinates along `time_dim`, and
        the method asked for (with "auto", the default, each snapshot's
        solve chose its own) and the stencil in ``attrs``; lazy (Dask) when `ds`
        is Dask-backed or `client` is given.
    """
    require("xarray", "io")
    for key in ("indexing", "x0"):
        if key in solve_kwargs:
            raise TypeError(f"solve_dataset takes {key} from the dataset; it cannot be given")
    grad = tuple(grad)
    lay = layout(ds, grad, time_dim=time_dim, dims=dims, spacing=spacing, coord_rtol=coord_rtol)
    template = ds[grad[0]]
    comps = [ds[name].transpose(*lay.order).variable.data for name in grad]
    mask = solve_kwargs.pop("mask", None)
    if mask is not None:
        solve_kwargs["mask"] = lay.region(ds[mask] if isinstance(mask, str) else mask, template, "mask")
    if "reference" in solve_kwargs:
        solve_kwargs["reference"] = _reference(solve_kwargs["reference"], lay, template)
    solve_kwargs["indexing"] = "ij"
    # Signed, as the solve takes it: negative where the array runs towards -x.
    spacing = tuple(h * lay.length_scale for h in lay.steps)
    attrs = {k: v for k, v in template.attrs.items() if k not in ("units", "long_name", "standard_name")}
    attrs["long_name"] = "pressure"
    if lay.units is not None:
        attrs["units"] = lay.units
    if lay.note is not None:
        from ._solve import ZelkorWarning

        attrs["note"] = "; ".join(n for n in (attrs.get("note"), lay.note) if n)
        warnings.warn(lay.note, ZelkorWarning, stacklevel=2)

    if lay.time is None:
        from ._solve import solve

        r = solve(*(np.asarray(c) for c in comps), spacing=spacing, **solve_kwargs)
        for key in _FIGURES:
            attrs[key] = getattr(r, key)
        return lay.labelled(r.pressure, template, "p", attrs)

    from .series import solve_series

    lazy = client is not None or any(type(c).__module__.startswith("dask.") for c in comps)
    if not lazy:
        solve_kwargs.update(workers=workers, progress=progress)
    out = solve_series(*comps, spacing=spacing, client=client, **solve_kwargs)
    for key in ("method", "stencil"):
        attrs[key] = solve_kwargs.get(key, _solve_default(key))
    return lay.labelled(out.pressure, template, "p", attrs).assign_coords(
        {
            "iterations": (lay.time, out.iterations),
            "residual": (lay.time, out.residual),
            "converged": (lay.time, out.converged),
            "reason": (lay.time, out.reason),
        }
    )
