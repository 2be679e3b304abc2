"""Whether a velocity field and its dt make a pressure to trust: term ratios, grid-scale noise, curl, travel."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
from scipy import ndimage  # type: ignore[import-untyped]

from .differences import Array, _derivatives


# The thresholds of the guidance, set from the shipped real samples and the
# exact vortices with and without noise (bench/velocity_guidance.py; the
# figures are in docs/velocity.md), for both schemes of the derivatives.
#
# The unsteady term is suspicious above this multiple of the convective one
# (RMS over the domain), with the differences: the exact vortices give 0.15 to
# 1.14 with up to 1 % velocity noise, 3.8 at 5 %, 31 to 34 with a dt 30 times
# too short, and the real series with their pulse separation taken for dt 2.5
# to 213.
UNSTEADY_WARN_RATIO = 2.0
# The same with the fit, which takes most of the noise out of both terms: the
# exact vortices give 0.15 to 0.2 with up to 1 % noise, 0.55 to 0.59 at 5 %,
# 1.8 to 2.0 at 20 % and 5.4 to 6.0 with a dt 30 times too short, and the real
# series with their pulse separation taken for dt 1.9 (Insight, 2 ms) to 148.
UNSTEADY_WARN_RATIO_FIT = 1.0


def _unsteady_limit(fitted: bool) -> float:
    """The unsteady ratio above which the time derivative is suspicious, for the scheme used."""
    return UNSTEADY_WARN_RATIO_FIT if fitted else UNSTEADY_WARN_RATIO
# The curl ratio of white velocity noise is 0.7 to 0.85 whatever its level
# with the differences, 0.06 to 0.09 at 1 %, 0.27 to 0.37 at 5 % and up to
# 0.64 at 50 % after the fit; every real sample lies between 0.57 and 1.5 with
# the differences and 0.46 and 1.5 with the fit (noise, which the solve
# drops): only a ratio above this is more than noise gives.
CURL_WARN_RATIO = 2.0
# A time derivative needs snapshots that see the same fluid: dt is implausible
# when the fastest vector travels more than this fraction of the field's
# smallest extent between snapshots. The exact vortices resolve it at 0.01 to
# 0.3, the real series with their recorded snapshot spacing travel 2.6 (the
# urban canopy at 15 Hz) and 19 (the jet) fields.
TRAVEL_WARN_FRACTION = 0.5
# The velocity noise, as a fraction of the speed (its 99th percentile), above
# which the guidance calls the data noisy: the real samples of full size give
# 0.004 to 0.016 (the 8 x 10 PIVlab test field 0.22); the exact vortices
# recover their noise (0.010, 0.047 to 0.049 and 0.15 for 1, 5 and 20 %).
NOISE_WARN_FRACTION = 0.1


def _rms(components: Sequence[Array], domain: Array) -> float:
    if not domain.any():
        return np.nan
    return float(np.sqrt(sum(np.mean(c[domain] ** 2) for c in components)))


def _rms_per_snapshot(components: Sequence[Array], domain: Array, time_axis: int) -> Array:
    """RMS of the vector over the domain of each snapshot (NaN for an empty one)."""
    spatial = tuple(a for a in range(domain.ndim) if a != time_axis)
    total = sum(np.square(np.where(domain, c, 0.0)).sum(axis=spatial) for c in components)
    with np.errstate(divide="ignore", invalid="ignore"):
        rms: Array = np.sqrt(total / domain.sum(axis=spatial))
    return rms


def _unsteady_ratio(unsteady: Sequence[Array], convective: Sequence[Array], domain: Array,
                    time_axis: int | None = None) -> Any:
    """RMS of the unsteady over RMS of the convective term; per snapshot with time_axis."""
    with np.errstate(divide="ignore", invalid="ignore"):
        if time_axis is not None:
            return (_rms_per_snapshot(unsteady, domain, time_axis)
                    / _rms_per_snapshot(convective, domain, time_axis))
        return float(np.float64(_rms(unsteady, domain)) / _rms(convective, domain))


def _velocity_noise(comps: Sequence[Array], valid: Array, axes: Sequence[int]) -> float:
    """The deviation of white noise in the velocity, estimated robustly, over the speed.

    The fourth difference along each spatial axis over five valid cells in a
    row, f-2 - 4 f-1 + 6 f0 - 4 f1 + f2, carries 70 sigma^2 of white noise of
    deviation sigma and h^4 f'''' of the flow: the flow's share is negligible
    wherever it is resolved, and the median of the absolute differences over
    the whole field ignores the few cells where it is not (a vortex core of a
    few cells). sigma of each component is 1.4826 times that median over
    sqrt(70), and the figure is the RMS of the components' sigma over the
    99th percentile of the speed. NaN without five valid cells in a row.
    """
    kernel = np.array([1.0, -4.0, 6.0, -4.0, 1.0])
    variances = []
    for c in comps:
        pieces = []
        for a in axes:
            d = ndimage.correlate1d(np.where(valid, c, 0.0), kernel, axis=a, mode="constant")
            run = ndimage.correlate1d(valid.astype(np.int8), np.ones(5, np.int8), axis=a, mode="constant")
            pieces.append(np.abs(d[run == 5]))
        residual = np.concatenate(pieces)
        if residual.size:
            variances.append((1.4826 * float(np.median(residual))) ** 2 / 70.0)
    speed = np.sqrt(sum(np.square(c[valid]) for c in comps))
    if not variances or speed.size == 0:
        return np.nan
    scale = float(np.percentile(speed, 99))
    return float(np.sqrt(np.mean(variances))) / scale if scale > 0 else np.nan


def _curl_ratio(grad: Sequence[Array], domain: Array, axes: Sequence[int], h: Sequence[float],
                time_axis: int | None = None) -> tuple[float, Array | None]:
    """RMS of the discrete curl times the spacing, over RMS |grad p|.

    Zero for a field that is the gradient of something (up to the truncation
    of the differences); near 1 for a field with no potential part at all.
    Returns the ratio over the whole domain, and with `time_axis` also the
    ratio of each snapshot (else None).
    """
    d: dict[tuple[int, int], Array] = {}
    inside = domain.copy()
    n = len(axes)
    for i in range(n):
        for k in range(n):
            if i != k:
                d[i, k], ok, _ = _derivatives(grad[i], domain, axes[k], h[k])
                inside &= ok
    if n == 2:
        curl = [d[1, 0] - d[0, 1]]
    else:
        curl = [d[2, 1] - d[1, 2], d[0, 2] - d[2, 0], d[1, 0] - d[0, 1]]
    scale = float(np.exp(np.mean(np.log(np.abs(h)))))
    size = _rms(grad, inside)
    overall = _rms(curl, inside) * scale / size if size > 0 else np.nan
    if time_axis is None:
        return overall, None
    with np.errstate(divide="ignore", invalid="ignore"):
        each = (_rms_per_snapshot(curl, inside, time_axis) * scale
                / _rms_per_snapshot(grad, inside, time_axis))
    return overall, each


def _travel(comps: Sequence[Array], valid: Array, h: Sequence[float], time_axis: int | None,
            dt: float) -> tuple[float, float]:
    """How far the fastest valid vector travels in dt: (cells, fraction of the field).

    The field's extent is its smallest one, in cells along the spatial axes.
    """
    speed = np.sqrt(sum(np.square(np.where(valid, c, 0.0)) for c in comps))
    if not valid.any():
        return np.nan, np.nan
    distance = float(speed.max()) * dt
    cells = distance / float(np.min(np.abs(h)))
    spatial = [n for a, n in enumerate(valid.shape) if a != time_axis]
    extent = float(min(n * abs(hk) for n, hk in zip(spatial, h)))
    return cells, distance / extent


def _travel_message(cells: float, fraction: float, dt: float) -> str:
    return (f"dt = {dt:g} is implausible for these velocities: the fastest vector travels "
            f"{cells:.3g} cells, {fraction:.3g} times the field's smallest extent, between "
            f"snapshots, so consecutive snapshots do not see the same fluid and du/dt from "
            f"them means nothing; check dt (the time between snapshots, in seconds) and the "
            f"units of the coordinates and velocities, or use the steady form (dt=None)")


def _unsteady_message(ratio: float, dt: float) -> str:
    return (f"the unsteady term is {ratio:.3g} times the convective term (RMS over the "
            f"domain) with dt = {dt:g}: the time derivative from consecutive snapshots is "
            f"probably dominated by noise, or dt is not the time between snapshots (a "
            f"file's pulse separation is not); check dt or use the steady form (dt=None)")


def _guidance(ratio: float, curl: float, travel: float, noise: float, dt: float | None, rho: float, mu: float,
              series: bool, notes: Sequence[str], fitted: bool) -> dict[str, Any]:
    form = "time-resolved" if dt is not None else "steady" + (" (per snapshot)" if series else "")
    text = [f"{form} form, rho = {rho:g}, mu = {mu:g}" + (f", dt = {dt:g}" if dt else "")]
    if dt is not None:
        text.append(f"unsteady/convective term (RMS) = {ratio:.3g}"
                    + (": suspiciously large; check dt (the time between snapshots, not the "
                       "pulse separation) or use the steady form" if ratio > _unsteady_limit(fitted)
                       else ""))
    if dt is not None and travel > TRAVEL_WARN_FRACTION:
        text.append(f"the fastest vector travels {travel:.3g} times the field's smallest "
                    f"extent between snapshots: dt is implausible, or the snapshots too far apart "
                    f"for a time derivative; use the steady form")
    if np.isfinite(noise):
        text.append(f"velocity noise about {100 * noise:.2g} % of the speed"
                    + (": noisy data; the pressure error is of the order of the noise, so "
                       "smooth or average the velocities first" if noise > NOISE_WARN_FRACTION
                       else ""))
    if np.isfinite(curl):
        if curl > CURL_WARN_RATIO:
            verdict = (": far from integrable, more than noise at the grid scale gives; the "
                       "solve drops the non-integrable part, so the velocity data, not the "
                       "solver, limit the pressure")
        elif curl > 0.1:
            verdict = (": mostly noise at the grid scale, as in measured fields (white "
                       "velocity noise of any level gives 70 to 85 % with the differences, "
                       "10 to 65 % after the fit), which the solve drops")
        else:
            verdict = ""
        text.append(f"curl of the measured gradient = {100 * curl:.3g} % of its size{verdict}")
    attrs = {"form": form, "rho": float(rho), "mu": float(mu),
             "unsteady_to_convective": float(ratio), "curl_ratio": float(curl),
             "velocity_noise": float(noise), "guidance": "; ".join(text)}
    if dt is not None:
        attrs["dt"] = float(dt)
        attrs["travel_to_width"] = float(travel)
    if notes:
        attrs["note"] = "; ".join(notes)
    return attrs
