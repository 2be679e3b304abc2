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


def _sigma(sigma: Any, ds: xarray.Dataset, grad: Sequence[Any], lay: Layout, template: xarray.DataArray) -> Any:
    """`sigma` as the solve takes it: variables (named, or DataArrays) in the solve's order, with or without
    the time; numbers and "estimate" as they are."""
    def one(s: Any, what: str) -> Any:
        if isinstance(s, str):
            if s not in ds.variables:
                have = ", ".join(map(str, ds.data_vars)) or "none"
                raise ValueError(f"{what}: no variable {s!r} in the dataset (variables: {have})")
            units, want = ds[s].attrs.get("units"), template.attrs.get("units")
            if units is not None and want is not None and str(units).strip() != str(want).strip():
                raise ValueError(f"{what}: {s!r} is in {units!r}, the gradient in {want!r}; "
                                 "sigma must be in the gradient's units")
            return lay.region(ds[s], template, f"{what} {s!r}")
        if np.ndim(s) == 0:
            return s
        return lay.region(s, template, what)

    if sigma is None or (isinstance(sigma, str) and sigma == "estimate"):
        return sigma
    if isinstance(sigma, (tuple, list)):
        if len(sigma) != len(grad):
            raise ValueError(f"sigma has {len(sigma)} entries; expected one per gradient variable ({len(grad)})")
        return tuple(one(s, f"sigma of {g!r}") for s, g in zip(sigma, grad))
    return one(sigma, "sigma")


def _noise_model(sigma: Any, grad: Sequence[Any], template: xarray.DataArray) -> str:
    """What the draws of an uncertainty were made of, in words."""
    units = template.attrs.get("units")

    def one(s: Any) -> str:
        if isinstance(s, str):
            return f"variable {s}"
        if np.ndim(s) == 0:
            return str(s) + (f" {units}" if units else "")
        name = getattr(s, "name", None)
        return "a field given" if name is None else f"the field {name} given"

    if isinstance(sigma, str) and sigma == "estimate":
        where = "estimated from the part of the gradient that no pressure explains"
    elif isinstance(sigma, (tuple, list)):
        where = ", ".join(f"{g}: {one(s)}" for s, g in zip(sigma, grad))
    else:
        where = f"{one(sigma)} for every component"
    return f"independent Gaussian noise of the gradient per component and cell, standard deviation {where}"


def _drawn_seed(sigma: Any, uncertainty: Any, seed: Any) -> Any:
    """The seed of the draws, once the count of draws, the seed and a sigma to draw from are checked as the
    solves check them: `seed`, or with `uncertainty` and no seed a fresh one, so that the result says how to
    draw it again."""
    from .series import check_noise

    check_noise(sigma, uncertainty, seed)
    if uncertainty is not None and seed is None:
        return int(np.random.SeedSequence().generate_state(1)[0])
    return seed


def _seed_attrs(seed: Any) -> dict[str, int]:
    """The attribute that says how to draw again from `seed` (a Generator says nothing that can be stored)."""
    return {} if isinstance(seed, np.random.Generator) else {"seed": int(seed)}


def _with_uncertainty(p: xarray.DataArray, spread: Any, lay: Layout, template: xarray.DataArray,
                      noise: dict[str, Any]) -> xarray.Dataset:
    """The Dataset of the pressure `p` and its standard deviation "p_sigma" (`spread`, in the solve's order)."""
    attrs = {"long_name": "standard deviation of the pressure"}
    if "units" in p.attrs:
        attrs["units"] = p.attrs["units"]
    attrs.update(noise)
    p.attrs["ancillary_variables"] = "p_sigma"
    p_sigma = lay.labelled(spread, template, "p_sigma", attrs)
    return p.to_dataset().assign(p_sigma=p_sigma)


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
    sigma: Any = None,
    uncertainty: int | None = None,
    seed: int | np.random.Generator | None = None,
    **solve_kwargs: Any,
) -> xarray.DataArray | xarray.Dataset:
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
    sigma : float, str, DataArray or tuple, optional
        The standard deviation of the measured gradient, in the gradient's
        units: a number; "estimate" (see `zelkor.solve`); the name of a
        variable (or a DataArray, aligned by its dimension names) for all
        the components; or a tuple of one per gradient variable, in the
        order of `grad` (names, DataArrays or numbers; a variable named
        "estimate" is given this way).  A variable may hold the time or not
        (one field per snapshot, or one for all of them), and may lack a
        spatial dimension along which it does not vary.  A variable whose
        ``units`` differ from the gradient's is refused.
    uncertainty : int, optional
        K >= 2: the pressure's standard deviation from K draws of the noise
        that `sigma` describes (see `zelkor.solve`); needs `sigma`.
    seed : None, int or numpy.random.Generator
        The seed of the draws (a series: as in `zelkor.solve_series`).
        None: a fresh one, written in the attributes of "p_sigma".
    **solve_kwargs
        Passed to `zelkor.solve` (`stencil`, `method`, `rtol`, ...).  A
        `mask` may be the name of a boolean variable, a DataArray (aligned
        by its dimension names) or a NumPy bool array in the order of the
        first gradient variable's dimensions, with or without the time.  A
        `reference` region is given the same way (without the time), a
        reference cell as indices in that order.

    Returns
    -------
    xarray.DataArray or xarray.Dataset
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
        is Dask-backed or `client` is given.  With `uncertainty`, a Dataset
        of ``p`` and ``p_sigma``, the pressure's standard deviation (NaN
        outside the domain, relative to the pressure's reference as ``p``
        is), on the same dimensions and coordinates; its ``attrs`` hold
        the ``units`` of ``p``, the count of draws (``samples``), the
        ``seed`` (when it was not a Generator) and the ``noise_model``;
        ``p`` names it in ``ancillary_variables``.
    """
    require("xarray", "io")
    for key in ("indexing", "x0"):
        if key in solve_kwargs:
            raise TypeError(f"solve_dataset takes {key} from the dataset; it cannot be given")
    grad = tuple(grad)
    seed = _drawn_seed(sigma, uncertainty, seed)
    lay = layout(ds, grad, time_dim=time_dim, dims=dims, spacing=spacing, coord_rtol=coord_rtol)
    template = ds[grad[0]]
    noise: dict[str, Any] = {}
    if uncertainty is not None:
        noise = {"samples": int(uncertainty), "noise_model": _noise_model(sigma, grad, template),
                 **_seed_attrs(seed)}
        solve_kwargs["uncertainty"] = uncertainty
    if seed is not None:
        solve_kwargs["seed"] = seed
    if sigma is not None:
        solve_kwargs["sigma"] = _sigma(sigma, ds, grad, lay, template)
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
        p = lay.labelled(r.pressure, template, "p", attrs)
        return p if uncertainty is None else _with_uncertainty(p, r.uncertainty, lay, template, noise)

    from .series import solve_series

    lazy = client is not None or any(type(c).__module__.startswith("dask.") for c in comps)
    if not lazy:
        solve_kwargs.update(workers=workers, progress=progress)
    out = solve_series(*comps, spacing=spacing, client=client, **solve_kwargs)
    for key in ("method", "stencil"):
        attrs[key] = solve_kwargs.get(key, _solve_default(key))
    p = lay.labelled(out.pressure, template, "p", attrs)
    found: xarray.DataArray | xarray.Dataset = p
    if uncertainty is not None:
        found = _with_uncertainty(p, out.uncertainty, lay, template, noise)
    return found.assign_coords(
        {
            "iterations": (lay.time, out.iterations),
            "residual": (lay.time, out.residual),
            "converged": (lay.time, out.converged),
            "reason": (lay.time, out.reason),
        }
    )
