"""From measured velocity to pressure.

The momentum equation of an incompressible Newtonian fluid gives the pressure
gradient from the velocity field,

    grad p = -rho (du/dt + (u . grad) u) + mu lap u,

which `pressure_gradient` forms on a regular grid and `pressure_from_velocity`
then integrates with `zelkor.solve` for an xarray Dataset as PIV tools give it.

Derivatives use only valid vectors: next to a hole or an edge the central
difference gives way to a one-sided one, so an invalid vector removes only its
own cell from the domain instead of spoiling the gradients of its neighbours.

The velocity's own uncertainty (`sigma`: a deviation per component and
vector, as PIV tools export it) is carried through the same step to the
gradient's standard deviation, which weights the solve, and, with
`uncertainty`, through the whole pipeline to the pressure's (``p_sigma``).
"""

from __future__ import annotations

import logging
import time
import warnings
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from ._layout import DEFAULT_INDEXING, check_indexing, signed_steps, solve_dtype, spatial_axes, unmasked
from ._units import TIME_UNITS, length_factor, seconds_per, velocity_factor  # noqa: F401 (TIME_UNITS: zelkor.velocity.TIME_UNITS)
from ._velocity.guidance import (  # noqa: F401 (the thresholds: zelkor.velocity.CURL_WARN_RATIO, ...)
    CURL_WARN_RATIO,
    NOISE_WARN_FRACTION,
    TRAVEL_WARN_FRACTION,
    UNSTEADY_WARN_RATIO,
    UNSTEADY_WARN_RATIO_FIT,
    _curl_ratio,
    _guidance,
    _travel,
    _travel_message,
    _unsteady_limit,
    _unsteady_message,
    _unsteady_ratio,
    _velocity_noise,
)
from ._velocity.momentum import (  # noqa: F401 (the thresholds: zelkor.velocity.FIT_NOISE_FRACTION, ...)
    FIT_NOISE_FRACTION,
    RESIDUAL_RATIO,
    Smoothing,
    _sum_terms,
    _terms,
    choose_smoothing,
)
from ._velocity.noise import noisy, velocity_deviations

if TYPE_CHECKING:
    import xarray

__all__ = ["pressure_gradient", "pressure_from_velocity"]

logger = logging.getLogger("zelkor")


def _warn(message: str) -> None:
    """Warn through zelkor's own warning class, as seen from the caller's caller."""
    warnings.warn(message, _warning_category(), stacklevel=3)


def _spatial_axes(ndim: int, indexing: str, time_axis: int | None) -> tuple[list[int], int | None]:
    """Array axis of each physical axis (x, y[, z]), and the time axis."""
    check_indexing(indexing)
    if time_axis is not None:
        if not -ndim <= time_axis < ndim:
            raise ValueError(f"time_axis {time_axis} is out of range for {ndim}-D arrays")
        time_axis %= ndim
    axes = [a for a in range(ndim) if a != time_axis]
    if len(axes) not in (2, 3):
        raise ValueError(f"velocity arrays must be 2D or 3D in space (plus an optional time "
                         f"axis); got {ndim}-D arrays with time_axis={time_axis}")
    return list(spatial_axes(axes, indexing)), time_axis


def _prepare(u: Any, v: Any, w: Any, spacing: Any, dt: float | None, rho: float, mu: float, indexing: str,
             mask: Any, time_axis: int | None) -> tuple[list[Any], Any, list[int], Any, int | None, np.dtype[Any]]:
    data, masks = unmasked([c for c in (u, v, w) if c is not None])
    comps = [c for c in data if c is not None]  # none is: each was given
    shape = comps[0].shape
    for c in comps:
        if c.shape != shape:
            raise ValueError(f"velocity components differ in shape: "
                             f"{[c.shape for c in comps]}")
        if not (np.issubdtype(c.dtype, np.floating) or np.issubdtype(c.dtype, np.integer)):
            raise TypeError(f"velocity components must be real numbers, not {c.dtype}")
    axes, time_axis = _spatial_axes(len(shape), indexing, time_axis)
    if len(comps) != len(axes):
        if len(axes) == 2:
            raise ValueError("w on a 2D grid: its out-of-plane derivatives are not "
                             "measured, so pass u and v only")
        raise ValueError("a 3D grid needs u, v and w")
    h = signed_steps(spacing, len(axes))
    for name, a in zip("xyz", axes):
        if shape[a] < 2:
            raise ValueError(f"the {name} axis (array axis {a}) has one cell: no derivative can be formed "
                             f"along it; pass the arrays without it and the other components only")
    for name, value in (("rho", rho), ("mu", mu)):
        if not (np.isscalar(value) and np.isfinite(value) and value >= 0):
            raise ValueError(f"{name} must be a finite number >= 0; got {value!r}")
    if not rho > 0:
        raise ValueError(f"rho must be positive; got {rho!r}")
    if dt is not None:
        if time_axis is None:
            raise ValueError("dt is given but the arrays have no time axis: pass time_axis")
        if not (np.isscalar(dt) and np.isfinite(dt) and dt > 0):
            raise ValueError(f"dt must be a positive number (the time between snapshots); "
                             f"got {dt!r}")
        if shape[time_axis] < 2:
            raise ValueError("a time derivative needs at least 2 snapshots")
    out_dtype = solve_dtype(comps)
    comps = [c.astype(np.float64, copy=False) for c in comps]
    valid = np.logical_and.reduce([np.isfinite(c) for c in comps])
    for m in masks:
        if m is not None:
            valid &= ~m
    if mask is not None:
        mask = np.asarray(mask)
        if mask.dtype != bool:
            raise TypeError(f"mask must be boolean (True inside the domain), not {mask.dtype}")
        if mask.shape != shape:
            spatial = tuple(shape[a] for a in range(len(shape)) if a != time_axis)
            if time_axis is None or mask.shape != spatial:
                raise ValueError(f"mask has shape {mask.shape}; expected {shape}"
                                 + ("" if time_axis is None else f" or {spatial}"))
            mask = np.expand_dims(mask, time_axis)
        valid = valid & mask
    return comps, valid, axes, h, time_axis, out_dtype


def pressure_gradient(u: Any, v: Any, w: Any = None, *, spacing: Any, dt: float | None = None, rho: float,
                      mu: float = 0.0, indexing: str = DEFAULT_INDEXING, mask: Any = None,
                      time_axis: int | None = None, smoothing: str | None = "auto", window: int = 5,
                      frames: int = 7, sigma: Any = None
                      ) -> tuple[np.ndarray, ...] | tuple[tuple[np.ndarray, ...], tuple[np.ndarray, ...]]:
    """The pressure gradient that the momentum equation gives for a velocity field.

    grad p = -rho (du/dt + (u . grad) u) + mu lap u on a regular 2D or 3D
    grid. Without `dt` the steady form (convective and viscous terms) is
    formed, for a steady or mean flow, or for each snapshot of a series on its
    own; with `dt` and a `time_axis`, the time-resolved form.

    Parameters
    ----------
    u, v, w : array_like
        Velocity components of one shape, [y, x] / [z, y, x] with
        indexing="xy" (the default, as PIV files and `numpy.meshgrid` hold
        fields) or [x, y(, z)] with indexing="ij", with the time axis
        `time_axis` inserted anywhere. `w` is given on 3D grids only. NaN
        marks an invalid vector, and so does the mask of a NumPy masked
        array (of any component). Every spatial axis holds at least two
        cells.
    spacing : float or sequence of float
        Grid spacing, one value for all axes or one per physical axis (x, y[,
        z]), finite and nonzero. A negative value means the coordinate
        decreases along the array axis (descending y, as image-based PIV
        gives it), as in `zelkor.solve`.
    dt : float, optional
        Time between snapshots. Time derivatives are central, one-sided at the
        ends of the series and next to invalid vectors.
    rho : float
        Density.
    mu : float, optional
        Dynamic viscosity; 0 (default) drops the viscous term.
    indexing : {"xy", "ij"}
        Axis order of the arrays, as in `numpy.meshgrid`; "xy" by default.
    mask : array_like of bool, optional
        True inside the domain, of the arrays' shape or of their spatial
        shape; combined with the invalid vectors.
    time_axis : int, optional
        The array axis that runs over snapshots.
    smoothing : {"auto", "fit", "none"} or None
        How the derivatives are taken. "fit": from a quadratic least-squares
        fit of the velocity over `window` cells along each spatial axis and,
        in the time-resolved form, `frames` snapshots, around each cell.
        "none" (or None): from the differences of the neighbours, central or
        one-sided (the scheme before this option, bit for bit).
        "auto" (default): the fit when the velocity noise estimated from the
        data is above `FIT_NOISE_FRACTION` (0.25 %) of the speed, else the
        differences, so that noise-free data keep their resolution.
    window : int, optional
        Cells of the fit's window along each spatial axis, odd, 5 by default.
    frames : int, optional
        Snapshots of the fit's window in time, odd, 7 by default; a shorter
        series fits over all its snapshots (a straight line for two).
    sigma : float, array_like or sequence of them, optional
        The velocity's uncertainty: the standard deviation of independent
        noise in each velocity component of each vector (and snapshot), in
        the velocity's units. A positive scalar (all alike), one array of the
        velocity's shape (or of its spatial shape, alike in every snapshot)
        for all components, or one scalar or array per component (u, v[,
        w]). +inf marks a vector not to be trusted at all: it is left out as
        an invalid vector is. Zero, negative or NaN at a valid vector:
        ValueError. With it, the standard deviation of the gradient is
        returned too.

    Returns
    -------
    tuple of ndarray
        (dp/dx, dp/dy[, dp/dz]), each of the input's shape and indexing,
        float32 for float32 input and float64 otherwise, NaN outside the
        domain: at invalid vectors and at cells where a derivative cannot be
        formed along some axis (no valid neighbour along it).
        With `sigma`, the pair (gradient, gradient_sigma): gradient_sigma
        holds the standard deviation of each component of the gradient at
        each cell under that noise, in the same layout, NaN outside the
        domain; `zelkor.solve(*gradient, sigma=gradient_sigma)` weights the
        solve by it.

    Notes
    -----
    Spatial differences are of second order: central, or one-sided over two
    valid cells next to a hole or an edge; first-order one-sided where only
    one valid neighbour exists on that side. The second derivatives of the
    viscous term use central, four-cell one-sided or three-cell one-sided
    stencils and drop the axis's viscous share where fewer than three valid
    cells are in a row.

    The fit is a polynomial of total degree 2 in space and time fitted to
    the valid vectors of the window only: the convective term is the fitted
    velocity times its fitted gradient, the viscous term mu times the fit's
    Laplacian, the unsteady term its time derivative. Windows are cut at the
    field's edges; in time the window keeps its length and shifts inwards at
    the ends of the series. A cell whose window holds too few valid vectors,
    or vectors that do not span it (a strip, a line), takes the differences,
    and so does a cell whose fit leaves a residual far above the field's
    (`RESIDUAL_RATIO` times its median: a structure smaller than the
    window, such as a vortex core of a few cells).
    The domain (the cells with a gradient) is the same for both schemes.
    Which scheme was used is logged (logger "zelkor", INFO) and, in
    `pressure_from_velocity`, said in the result's attrs.

    When the unsteady term is more than twice the convective one (RMS over
    the domain; once with the fit, which takes most of the noise out of
    both), a warning says so: see `pressure_from_velocity`.

    The gradient's sigma is the exact propagation of independent Gaussian
    velocity noise through the step actually taken at each cell (the
    stencils of the differences, or the fit's coefficients for the validity
    of its window, which are linear in the data): the response linear in the
    noise, about the measured (or fitted) velocity, plus the convective
    term's product of the noise with itself (uncorrelated with the linear
    part; it keeps sigma above 0 in fluid at rest). It is the diagonal of
    the gradient's covariance: the covariance between neighbouring cells
    (they share velocity vectors) is left out, as weights per cell need only
    the diagonal. The fit's choice of cells (`RESIDUAL_RATIO`) is the
    measured field's.
    """
    comps, valid, axes, h, time_axis, out_dtype = _prepare(
        u, v, w, spacing, dt, rho, mu, indexing, mask, time_axis)
    deviations = None
    if sigma is not None:
        deviations, valid = velocity_deviations(sigma, len(comps), comps[0].shape, valid, time_axis)
    fit = _smoothing(smoothing, window, frames, comps, valid, axes)[0]
    unsteady, convective, viscous, domain, _, variance = _terms(comps, valid, axes, h, dt, rho, mu,
                                                                time_axis, fit, deviations)
    if unsteady is not None and dt is not None:  # the unsteady term is there when dt is
        ratio = _unsteady_ratio(unsteady, convective, domain)
        if ratio > _unsteady_limit(fit is not None):
            _warn(_unsteady_message(ratio, dt))
    gradient = tuple(_sum_terms(unsteady, convective, viscous, c).astype(out_dtype, copy=False)
                     for c in range(len(comps)))
    if variance is None:
        return gradient
    return gradient, tuple(np.sqrt(v).astype(out_dtype, copy=False) for v in variance)


def _smoothing(smoothing: str | None, window: int, frames: int, comps: list[Any], valid: Any,
               axes: list[int]) -> tuple[Smoothing | None, float]:
    """The fit to use (None: the differences) and the velocity noise that chose it."""
    noise = _velocity_noise(comps, valid, axes)
    fit = choose_smoothing(smoothing, window, frames, noise)
    logger.info("pressure gradient by %s (velocity noise %.3g of the speed, smoothing=%r)",
                "the differences" if fit is None else
                f"a fit over {fit.window} cells per axis (up to {fit.frames} snapshots in time)",
                noise, smoothing)
    return fit, noise


def _time_step(ds: xarray.Dataset, time_dim: str) -> float:
    """Seconds between snapshots from the time coordinate (dt="coords")."""
    from .dataset import coordinate_step

    if ds.sizes[time_dim] < 2:
        raise ValueError(f"dt='coords' needs at least two snapshots along {time_dim!r}: give dt in seconds")
    if time_dim not in ds.coords:
        raise ValueError(f"dt='coords' needs a coordinate {time_dim!r}")
    t = ds[time_dim]
    factor: float | None = 1.0
    if np.issubdtype(t.dtype, np.datetime64):
        seconds = (t.values - t.values[0]) / np.timedelta64(1, "s")
    else:
        unit = t.attrs.get("units")
        factor = seconds_per(unit)
        if factor is None:
            raise ValueError(f"dt='coords': the coordinate {time_dim!r} has no time units "
                             f"(units {unit!r}; the snapshot index of a series without "
                             f"times is not one): give dt in seconds")
        seconds = t.values
    step = coordinate_step(seconds, time_dim)
    assert step is not None and factor is not None  # two values or more, in known units
    return step * factor


def _invalid_from_flags(ds: xarray.Dataset, dims: tuple[Any, ...]) -> Any:
    """Cells the flag variables of a PIV tool reject, on `dims`; None without flags."""
    from .piv import invalid_vectors

    invalid = invalid_vectors(ds)
    if invalid is None:
        return None
    return invalid.broadcast_like(ds["u"]).transpose(*dims).values


def pressure_from_velocity(ds: xarray.Dataset, *, rho: float, mu: float = 0.0, dt: float | str | None = None,
                           time_dim: str | None = None, method: str = "auto", client: Any = None,
                           coord_rtol: float | None = None, smoothing: str | None = "auto", window: int = 5,
                           frames: int = 7, sigma: Any = None, uncertainty: int | None = None, seed: Any = None,
                           **solve_kwargs: Any) -> xarray.Dataset:
    """Pressure from a measured velocity field in an xarray Dataset.

    Forms the pressure gradient (`pressure_gradient`) and integrates it
    (`zelkor.solve`, or `zelkor.solve_series` over a series).

    Parameters
    ----------
    ds : xarray.Dataset
        Variables ``u``, ``v`` (and ``w`` on a 3D grid) on uniform
        coordinates, as `zelkor.piv.read_piv` and PIV tools give them: dims
        ``y``, ``x`` (``z``) in any order, plus the time dimension of a
        series. Units from the ``units`` attributes. NaN marks an invalid
        vector, and so do the flag variables the readers keep
        (`zelkor.piv.FLAG_RULES`: Insight's ``chc`` 0 or negative, OpenPIV's
        ``flags`` or ``masked`` nonzero, PIVlab's ``typevector`` 0, DaVis's
        ``enabled`` or a boolean ``valid`` False).
    rho : float
        Density (kg/m³ for SI inputs).
    mu : float, optional
        Dynamic viscosity (Pa s); 0 drops the viscous term.
    dt : float or "coords", optional
        Time between snapshots (s) for the time-resolved form; "coords" takes
        it from the time coordinate (which then needs time units). Without
        it, every snapshot gets the steady form (convective and viscous terms).
    time_dim : str, optional
        The dimension of the snapshots; default ``t`` or ``time`` when present.
    method : {"auto", "multigrid", "dct", "cg"}
        The solve's method, as for `zelkor.solve`.
    client : dask.distributed.Client, optional
        Solve the snapshots of a series on this cluster.
    coord_rtol : float, optional
        Tolerance of the uniformity test of the coordinates, in cells, as in
        `zelkor.solve_dataset` (default 1e-4).
    smoothing, window, frames
        How the derivatives are taken, as in `pressure_gradient`: by default
        a least-squares fit over 5 cells along each axis and 7 snapshots when
        the data carry noise, else the differences (``"none"``: always the
        differences, the scheme before these options).
    sigma : float, str or sequence of them, optional
        The velocity's uncertainty: the standard deviation of independent
        noise in each component of each vector. A positive number (in the
        velocity's units, for every component and vector), the name of a
        variable (for every component) or one name or number per component
        (``("u_sigma", "v_sigma")`` as the readers give them), the variables
        broadcast against ``u`` (a variable without the time dimension is
        alike in every snapshot) and in the velocity's units unless their
        own ``units`` say otherwise. It is carried through the gradient step
        to the standard deviation of the gradient (`pressure_gradient`),
        which weights the solve (`zelkor.solve`'s ``sigma``). +inf leaves a
        vector out, as NaN does; zero, negative or NaN at a valid vector:
        ValueError.
    uncertainty : int, optional
        K >= 2 (requires `sigma`): ``p_sigma``, the standard deviation of
        the pressure at each cell under that velocity noise, from K draws
        of the noise carried through the whole pipeline: each draw's
        velocity through the same gradient step (the scheme chosen for the
        measured field) and the same weighted solve, relative to the
        pressure's reference as ``p`` is. It costs K gradient steps and K
        solves; memory stays that of one draw.
    seed : int or numpy.random.Generator, optional
        The draws' seed, as for `numpy.random.default_rng`: the same seed
        gives the same bits. None: a fresh one, written in the attributes
        of ``p_sigma``.
    **solve_kwargs
        Passed to `zelkor.solve` (``stencil``, ``rtol``, ...).

    Returns
    -------
    xarray.Dataset
        ``p`` and the gradient ``dpdx``, ``dpdy`` (``dpdz``) on the input's
        dimensions and coordinates. With SI inputs (coordinates in m, mm, cm
        or µm; velocity in m/s, mm/s, ...; converted to SI first) ``p`` is in
        Pa and the gradient in Pa/m; otherwise (pixels, no units) the values
        are in the inputs' own units and ``attrs["note"]`` says which.
        ``attrs`` hold the guidance: ``unsteady_to_convective`` (RMS of the
        unsteady over the convective term; NaN for the steady form),
        ``curl_ratio`` (RMS of the curl of the measured gradient times the
        spacing over RMS |grad p|: 0 for an integrable gradient; the
        solver's answer cannot be better than the gradient it integrates),
        ``velocity_noise`` (the deviation of white velocity noise, estimated
        from the data's fourth differences, over the speed's 99th
        percentile; it chooses the scheme of ``smoothing="auto"``), for the
        time-resolved form ``travel_to_width`` (the fastest vector's travel in dt over the
        field's smallest extent), and a ``guidance`` text saying which of
        them is out of bounds. ``scheme`` says how the derivatives were
        taken ("differences" or "fit"), ``smoothing`` in words; with the
        fit also ``fit_window``, ``fit_frames`` (the snapshots it used: 1
        for the steady form, the whole series when shorter than `frames`)
        and ``fitted_fraction`` (the share of the domain's cells whose
        terms come from the fit; the others, next to holes or where the
        velocity is not a quadratic over the window, take the
        differences). For a series the first two figures of each
        snapshot are coordinates along the time dimension, beside the solve's
        ``iterations``, ``residual``, ``converged`` and ``reason``.
        With `sigma`, also ``dpdx_sigma``, ``dpdy_sigma`` (``dpdz_sigma``),
        the gradient's standard deviation that weighted the solve; with
        `uncertainty`, ``p_sigma`` (its attrs say the noise model, the
        number of draws and the seed).

    Warns
    -----
    ZelkorWarning
        When the unsteady term is more than twice the convective one (once
        with the fit, `UNSTEADY_WARN_RATIO_FIT`): a time derivative
        dominated by noise, or a dt that is not the time between snapshots. When dt is implausible for
        the velocities: the fastest vector travels more than half the field
        between snapshots (``attrs["travel_to_width"]``). When `mu` is given
        and the inputs carry no SI units: mu is then taken against
        coordinates and velocities as if in m and m/s (also said in
        ``attrs["note"]``).
    """
    from ._extras import require
    from ._layout.labelled import COORD_RTOL
    from ._uncertainty import draws_of
    from .dataset import _drawn_seed, _seed_attrs, layout, solve_dataset

    xr = require("xarray", "io")
    if not isinstance(ds, xr.Dataset):
        raise TypeError(f"ds must be an xarray.Dataset, not {type(ds).__name__}")
    # The count of draws, the seed and a sigma to draw from, as the solves check them, before the work.
    seed = _drawn_seed(sigma, uncertainty, seed)
    draws = draws_of(uncertainty, seed)
    for name in ("u", "v"):
        if name not in ds.data_vars:
            raise KeyError(f"the dataset has no velocity variable {name!r} "
                           f"(variables: {', '.join(map(str, ds.data_vars)) or 'none'})")
    if time_dim is None:
        time_dim = next((d for d in ("t", "time") if d in ds["u"].dims), None)
    spatial_count = ds["u"].ndim - (time_dim is not None)
    names = ["u", "v", "w"][:spatial_count]
    notes = []
    if spatial_count == 2 and "w" in ds.data_vars:
        notes.append("w ignored: its out-of-plane derivatives are not measured on a plane")
    if spatial_count == 3 and "w" not in ds.data_vars:
        raise KeyError("a 3D grid needs a velocity variable 'w'")
    coord_rtol = COORD_RTOL if coord_rtol is None else coord_rtol
    lay = layout(ds, names, time_dim=time_dim, coord_rtol=coord_rtol)
    order = lay.order

    # Units: SI when both the coordinates and the velocity say what they are.
    length_units = {ds[d].attrs.get("units") for d in lay.spatial if d in ds.coords}
    velocity_units = {ds[n].attrs.get("units") for n in names}
    length_unit = length_units.pop() if len(length_units) == 1 else None
    velocity_unit = velocity_units.pop() if len(velocity_units) == 1 else None
    metres, metres_per_second = length_factor(length_unit), velocity_factor(velocity_unit)
    if metres is not None and metres_per_second is not None:
        si, to_m, to_ms = True, metres, metres_per_second
    else:
        si, to_m, to_ms = False, 1.0, 1.0
    if not si:
        if length_unit is None and velocity_unit is None:
            notes.append("the inputs carry no units: p is in the units of rho times velocity "
                         "squared, its gradient per unit of the coordinates")
        else:
            notes.append(f"coordinates in {length_unit!r} and velocity in {velocity_unit!r} "
                         f"are not converted to SI: p is in units of rho x ({velocity_unit})^2 "
                         f"and its gradient per {length_unit}; calibrate the field for pascals")
        if mu:
            # The viscous term scales as mu u / L^2 against rho u^2 / L for the
            # convective one: data in mm and mm/s taken as m and m/s make it
            # 10^6 too weak, so the units cannot be left to guessing silently.
            unsure = (f"mu = {mu:g} is taken in Pa s with the coordinates and velocities "
                      f"as if in m and m/s (SI), since they carry "
                      + ("no units" if length_unit is None and velocity_unit is None else
                         f"units that are not SI lengths and speeds ({length_unit!r}, "
                         f"{velocity_unit!r})")
                      + ": if they are in mm and mm/s, say so in their units attributes, "
                        "or the viscous term is 10^6 off against the others")
            notes.append(unsure)
            warnings.warn(unsure, _warning_category(), stacklevel=2)

    if dt is None and lay.time is not None and ds.sizes[lay.time] > 1:
        try:
            spacing_in_time = _time_step(ds, lay.time)
        except ValueError:
            spacing_in_time = None
        if spacing_in_time is not None:
            notes.append(f"snapshots {spacing_in_time:.4g} s apart by the time coordinate: "
                         f"dt='coords' gives the time-resolved form, worth it only when the "
                         f"snapshots resolve the flow's changes")
    step: float | None = None  # seconds between snapshots, for the time-resolved form
    if dt is not None:
        if lay.time is None:
            raise ValueError("dt is given but the dataset has no time dimension "
                             "(pass time_dim= for a series)")
        if isinstance(dt, str):
            if dt != "coords":
                raise ValueError(f"dt must be a number or 'coords', not {dt!r}")
            dt = _time_step(ds, lay.time)
        step = float(dt)

    comps = [ds[n].transpose(*order).values.astype(np.float64) * to_ms for n in names]
    mask = None
    flagged = _invalid_from_flags(ds, order)
    if flagged is not None:
        mask = ~flagged
    spacing = [h * to_m for h in lay.steps]
    given_sigma = None if sigma is None else _sigma_fields(ds, sigma, names, order, to_ms, si, velocity_unit)
    start = time.perf_counter()
    comps, valid, axes, h, taxis, _ = _prepare(
        comps[0], comps[1], comps[2] if len(comps) == 3 else None, spacing=spacing, dt=step, rho=rho,
        mu=mu, indexing="ij", mask=mask, time_axis=0 if lay.time else None)
    deviations = None
    if given_sigma is not None:
        deviations, valid = velocity_deviations(given_sigma, len(comps), comps[0].shape, valid, taxis,
                                                [f"{d} index" for d in order])
    fit, noise = _smoothing(smoothing, window, frames, comps, valid, axes)
    unsteady, convective, viscous, domain, fitted, variance = _terms(comps, valid, axes, h, step, rho, mu,
                                                                     taxis, fit, deviations)
    grad = [_sum_terms(unsteady, convective, viscous, c) for c in range(len(comps))]
    ratio = travel = np.nan
    if unsteady is not None and step is not None:  # the unsteady term is there when dt is
        ratio = _unsteady_ratio(unsteady, convective, domain)
        if ratio > _unsteady_limit(fit is not None):
            warnings.warn(_unsteady_message(ratio, step), _warning_category(), stacklevel=2)
        travel_cells, travel = _travel(comps, valid, h, taxis, step)
        if travel > TRAVEL_WARN_FRACTION:
            warnings.warn(_travel_message(travel_cells, travel, step), _warning_category(),
                          stacklevel=2)
    curl, curl_each = _curl_ratio(grad, domain, axes, h, taxis)
    ratio_each = (None if unsteady is None
                  else _unsteady_ratio(unsteady, convective, domain, taxis))
    gradient_seconds = time.perf_counter() - start
    logger.debug("pressure gradient of %s cells in %.3f s", valid.size, gradient_seconds)

    template = ds["u"]
    grad_units = "Pa/m" if si else None
    grad_names = ["dpdx", "dpdy", "dpdz"][:len(grad)]
    sigma_names = [f"{n}_sigma" for n in grad_names] if variance is not None else []

    def gradient_dataset(grad: Sequence[Any]) -> xarray.Dataset:
        """The gradient (and its sigma) as variables on the velocity's coordinates."""
        fields = {n: (g, f"pressure gradient {n[-1]}") for n, g in zip(grad_names, grad)}
        for n, v in zip(sigma_names, variance or ()):
            fields[n] = (np.sqrt(v), f"standard deviation of the pressure gradient {n[3]} "
                                     f"from the velocity's")
        gradient: xarray.Dataset = xr.Dataset(coords=template.coords)
        for n, (g, long_name) in fields.items():
            attrs = {"long_name": long_name}
            if grad_units:
                attrs["units"] = grad_units
            gradient[n] = xr.DataArray(g, dims=order, coords=template.coords,
                                       attrs=attrs).transpose(*template.dims)
        return gradient

    def solved(gradient: xarray.Dataset) -> xarray.DataArray:
        # The coordinates keep the file's units: the solve converts the spacing to
        # the gradient's metres as the units say.
        weights: dict[str, Any] = {"sigma": tuple(sigma_names)} if sigma_names else {}
        result = solve_dataset(gradient, grad_names, time_dim=lay.time, dims=lay.spatial, spacing=lay.spacing,
                               client=client, method=method, coord_rtol=coord_rtol, **weights, **solve_kwargs)
        assert isinstance(result, xr.DataArray)  # no uncertainty asked of the solve: the pressure alone
        p: xarray.DataArray = result
        return p

    out = gradient_dataset(grad)
    p = solved(out)
    p.attrs.pop("units", None)
    if si:
        p.attrs["units"] = "Pa"
    if lay.time is not None:
        # The same figures snapshot by snapshot, beside the solve's own.
        p = p.assign_coords(curl_ratio=(lay.time, curl_each))
        if ratio_each is not None:
            p = p.assign_coords(unsteady_to_convective=(lay.time, ratio_each))
    out["p"] = p
    if draws is not None:
        assert deviations is not None  # the draws need sigma
        spread = _pressure_spread(draws.count, draws.rng, p, lambda drawn: solved(gradient_dataset(
            _gradient_of(drawn, valid, axes, h, step, rho, mu, taxis, fit))), comps, deviations, valid)
        out["p_sigma"] = xr.DataArray(spread, dims=p.dims, coords={d: p[d] for d in p.dims if d in p.coords})
        out["p"].attrs["ancillary_variables"] = "p_sigma"
        out["p_sigma"].attrs = {
            "long_name": "standard deviation of the pressure",
            **({"units": "Pa"} if si else {}),
            "noise_model": "independent Gaussian noise of the velocity's sigma in each component of each "
                           "vector, carried through the gradient step and the weighted solve",
            "samples": draws.count,
            **_seed_attrs(seed),
        }
    out = out[["p", *(["p_sigma"] if "p_sigma" in out else []),
               *(n for n in out.data_vars if n not in ("p", "p_sigma"))]]
    out.attrs.update({k: ds.attrs[k] for k in ("format", "source", "sources") if k in ds.attrs})
    out.attrs.update(_guidance(ratio, curl, travel, noise, step, rho, mu, lay.time is not None,
                               notes, fit is not None))
    if fit is None:
        out.attrs.update({"scheme": "differences", "smoothing": "none: differences of the neighbours"})
    else:
        out.attrs.update(fit.describe(step, ds.sizes[lay.time] if lay.time is not None else 1))
        assert fitted is not None  # the terms say where the fit holds when there is one
        inside = int(np.count_nonzero(domain))
        out.attrs["fitted_fraction"] = float(np.count_nonzero(fitted) / inside) if inside else np.nan
    out.attrs["gradient_seconds"] = gradient_seconds
    return out


def _gradient_of(comps: list[Any], valid: Any, axes: list[int], h: Any, dt: float | None, rho: float, mu: float,
                 time_axis: int | None, fit: Smoothing | None) -> list[Any]:
    """grad p of a velocity field by the given scheme (the terms summed), NaN outside the domain."""
    unsteady, convective, viscous, *_ = _terms(comps, valid, axes, h, dt, rho, mu, time_axis, fit)
    return [_sum_terms(unsteady, convective, viscous, c) for c in range(len(comps))]


def _pressure_spread(draws: int, rng: np.random.Generator, p: xarray.DataArray, pressure: Any,
                     comps: list[Any], deviations: list[Any], valid: Any) -> Any:
    """The standard deviation over `draws` draws of the velocity noise of pressure(drawn velocity).

    The draws come one at a time from `rng`, and only the sums of each
    draw's departure from `p` and of its square are kept, so memory is that
    of one draw whatever their number.
    """
    total = np.zeros(p.shape)
    squares = np.zeros(p.shape)
    start = time.perf_counter()
    for _ in range(draws):
        departure = np.asarray(pressure(noisy(comps, deviations, valid, rng)).transpose(*p.dims).values,
                               dtype=np.float64) - p.values
        total += departure
        squares += departure * departure
    logger.info("p_sigma from %d draws of the velocity noise in %.3f s", draws, time.perf_counter() - start)
    variance = np.maximum(squares - total * total / draws, 0.0) / (draws - 1)
    return np.where(np.isfinite(p.values), np.sqrt(variance), np.nan)


def _sigma_fields(ds: xarray.Dataset, sigma: Any, names: list[str], order: tuple[Any, ...], to_ms: float,
                  si: bool, velocity_unit: str | None) -> list[Any]:
    """The velocity's sigma of each component, in the units of the velocity the step uses, on `order`."""
    entries = list(sigma) if isinstance(sigma, (list, tuple)) else [sigma] * len(names)
    if len(entries) != len(names):
        raise ValueError(f"sigma has {len(entries)} entries for {len(names)} velocity components "
                         f"({', '.join(names)})")
    fields: list[Any] = []
    for name, entry in zip(names, entries):
        if isinstance(entry, str):
            if entry not in ds.data_vars:
                raise KeyError(f"sigma names {entry!r}, which the dataset does not hold "
                               f"(variables: {', '.join(map(str, ds.data_vars))})")
            var = ds[entry]
            if not set(var.dims) <= set(ds[name].dims):
                raise ValueError(f"sigma variable {entry!r} has dims {var.dims}, not among {name!r}'s "
                                 f"{ds[name].dims}")
            unit = var.attrs.get("units")
            factor = to_ms
            if unit is not None and unit != velocity_unit:
                converted = velocity_factor(unit) if si else None
                if converted is None:
                    raise ValueError(f"sigma variable {entry!r} is in {unit!r}, the velocity in "
                                     f"{velocity_unit!r}: give them in one unit")
                factor = converted
            fields.append(var.broadcast_like(ds[name]).transpose(*order).values * factor)
        elif isinstance(entry, (int, float, np.integer, np.floating)) and not isinstance(entry, (bool, np.bool_)):
            fields.append(float(entry) * to_ms)
        else:
            raise TypeError(f"sigma must be a number, a variable name or one of them per component; "
                            f"got {entry!r}")
    return fields


def _warning_category() -> type[Warning]:
    try:
        from ._solve import ZelkorWarning
    except ImportError:
        return UserWarning
    return ZelkorWarning
