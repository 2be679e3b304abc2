"""The terms of the momentum balance, grad p = -rho (du/dt + (u . grad) u) + mu lap u, and their sum."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass

import numpy as np

from .differences import Array, _derivatives
from .fit import Fitted, fit_blocks


# The fit is the default only where the data carry noise, the estimated
# velocity noise (`_velocity_noise`, of the speed) above this. On noise-free
# data its bias would cost: on Taylor-Green vortices (bench/bench_velocity.py)
# 0.11 % of the range against 0.030 % with the differences, and no residual
# tells that uniform bias. From about 0.07 % noise the fit (with the residual
# rule below) is the better on every flow of that benchmark, and from 1 % it
# cuts the error to a third or less. The threshold lies above that because
# noise-free but coarse fields feed the estimate themselves (Taylor-Green on
# 16 cells per period, the ABC flow on 12: 0.17 to 0.18 %).
FIT_NOISE_FRACTION = 0.0025


@dataclass(frozen=True)
class Smoothing:
    """A local least-squares fit of the velocity: cells per spatial axis and snapshots of its window.

    The steady form fits each snapshot in space and ignores frames.
    """

    window: int
    frames: int

    def describe(self, dt: float | None, snapshots: int) -> dict[str, object]:
        """What the fit does, for the result's attrs."""
        frames = 1 if dt is None else min(self.frames, snapshots)
        text = (f"quadratic least-squares fit of the velocity over {self.window} cells along each "
                f"spatial axis" + (f" and {frames} snapshots" if frames > 1 else
                                   ", each snapshot on its own"))
        return {"scheme": "fit", "smoothing": text, "fit_window": self.window, "fit_frames": frames}


SMOOTHINGS = ("auto", "fit", "none")
# Bytes of work the fit may hold at once (None: its own default); tests set it
# small to cut a small field into many blocks.
_FIT_BUDGET: int | None = None
# Where the fit's residual (its variance) exceeds this multiple of its median
# over the domain, the velocity departs from a quadratic over the window by
# far more than its noise (a structure smaller than the window: a vortex core
# of a few cells), the fit would be biased there, and the cell takes the
# differences. The median residual is the noise as the fit sees it,
# correlated or not. Measured (bench/bench_velocity.py, 3 seeds, middle /
# first snapshot): on a core of 2.5 cells at 1 % noise 0.43 / 0.92 % of the
# range, against 1.26 / 1.13 % for the fit everywhere and 1.44 / 3.41 % for
# the differences; the noise-free core with the fit forced on it keeps the
# differences' error. Real PIV noise is not uniform: with a multiple of 2 the
# fit would leave 20 to 35 % of the shipped samples' cells to the
# differences, with 8 it leaves 1 to 13 %.
RESIDUAL_RATIO = 8.0


def choose_smoothing(smoothing: str | None, window: int, frames: int, noise: float) -> Smoothing | None:
    """The fit that `smoothing` asks for, given the data's estimated noise; None for the differences.

    "auto" fits when the noise is above FIT_NOISE_FRACTION, "fit" always,
    "none" (or None) never.
    """
    if smoothing is None:
        smoothing = "none"
    if smoothing not in SMOOTHINGS:
        raise ValueError(f"smoothing must be one of {', '.join(map(repr, SMOOTHINGS))} or None; "
                         f"got {smoothing!r}")
    for name, value, least in (("window", window, 3), ("frames", frames, 3)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < least \
                or value % 2 == 0:
            raise ValueError(f"{name} must be an odd whole number >= {least}; got {value!r}")
    if smoothing == "none" or (smoothing == "auto" and not noise > FIT_NOISE_FRACTION):
        return None
    return Smoothing(int(window), int(frames))


def _spatial_differences(comps: Sequence[Array], c: int, valid: Array, axes: Sequence[int], h: Sequence[float],
                         rho: float, mu: float) -> tuple[Array, Array | None, Array]:
    """The convective and viscous (None without mu) terms of component c from the differences, and where they exist.

    Accumulated one derivative at a time, so that memory stays a few fields
    whatever the number of components and axes.
    """
    conv = np.zeros_like(comps[c])
    visc = np.zeros_like(comps[c]) if mu else None
    where = valid.copy()
    for k, (a, hk) in enumerate(zip(axes, h)):
        d1, ok, d2 = _derivatives(comps[c], valid, a, hk, second=bool(mu))
        conv += comps[k] * d1
        if visc is not None and d2 is not None:
            visc += d2
        where &= ok
    conv *= -rho
    if visc is not None:
        visc *= mu
    return conv, visc, where


def _lattice(deviation: Array, valid: Array, axis: int, reach: int,
             stencil: Callable[[Array], Sequence[Array]]) -> list[tuple[Array, Array]]:
    """What linear stencils along `axis` do to independent noise of the given deviation per cell.

    stencil(f) gives one or more fields, each linear in f and reaching at
    most `reach` cells either side. For each, returns (spread, centre):
    spread, the sum over the cells j other than the stencil's own of
    (coefficient of j x deviation(j))^2; centre, the coefficient of the cell
    itself times its deviation, which the caller adds to the other terms'
    before squaring. The stencils are applied to the deviation on a lattice
    of period 2 reach + 1 along the axis, one phase at a time: no stencil
    reaches two of its cells, so each value is one coefficient times one
    deviation.
    """
    period = 2 * reach + 1
    phase = (np.arange(valid.shape[axis]) % period).reshape(
        [-1 if a == axis else 1 for a in range(valid.ndim)])
    sums: list[tuple[Array, Array]] = []
    for r in range(period):
        on = phase == r
        for i, y in enumerate(stencil(np.where(on, deviation, 0.0))):
            if i == len(sums):
                sums.append((np.zeros(valid.shape), np.zeros(valid.shape)))
            spread, centre = sums[i]
            spread += np.where(on, 0.0, y * y)
            centre += np.where(on, y, 0.0)
    return sums


def _difference_variance(comps: Sequence[Array], c: int, valid: Array, axes: Sequence[int], h: Sequence[float],
                         dt: float | None, rho: float, mu: float, time_axis: int | None,
                         deviations: Sequence[Array]) -> Array:
    """The variance of component c of grad p from the differences, for independent Gaussian velocity noise.

    deviations[m]: the deviation of the noise of component m at each cell
    (independent from cell to cell, snapshot to snapshot and component to
    component). The step's response to noise e is

        d(grad p)_c = -rho (D_t e_c + sum_k u_k D_k e_c + sum_k e_k D_k u_c) + mu sum_k D2_k e_c
                      - rho sum_k e_k D_k e_c,

    D the stencils the differences take at the cell: a linear part and the
    convective term's product of the noise with itself. For Gaussian noise
    the two are uncorrelated (their covariance is a third moment), and so
    are the products of different k, so the variance is the linear part's
    plus rho^2 sum_k (var e_k var D_k e_c + [k = c] cov(e_c, D_c e_c)^2):
    exact, the correlation of neighbouring cells aside. The noise of
    component m at the cell itself enters through every stencil and through
    the factor e_m D_m u_c; that of the other cells only through the
    stencils of component c. The product's mean, rho cov(e_c, D_c e_c) (a
    bias of one-sided stencils), is not a spread and is left out.
    """
    variance = np.zeros(valid.shape)
    centre = np.zeros(valid.shape)
    for k, (a, hk) in enumerate(zip(axes, h)):
        slope = _derivatives(comps[c], valid, a, hk)[0]
        if k == c:
            centre -= rho * slope * deviations[c]
        else:
            variance += np.square(rho * slope * deviations[k])

        def stencil(f: Array, a: int = a, hk: float = hk, k: int = k) -> tuple[Array, Array]:
            d1, _, d2 = _derivatives(f, valid, a, hk, second=bool(mu))
            y = -rho * comps[k] * d1
            return (y + mu * d2 if d2 is not None else y), d1

        (spread, mid), (d_spread, d_mid) = _lattice(deviations[c], valid, a, 3 if mu else 2, stencil)
        variance += spread
        centre += mid
        # The noise's own product: var D_k e_c is its spread and centre squared;
        # cov(e_c, D_c e_c) is the centre's coefficient times var e_c.
        product = np.square(deviations[k]) * (d_spread + d_mid * d_mid)
        if k == c:
            product += np.square(d_mid * deviations[c])
        variance += rho * rho * product
    if dt is not None and time_axis is not None:
        step, taxis = dt, time_axis
        (spread, mid), = _lattice(deviations[c], valid, taxis, 2,
                                  lambda f: (-rho * _derivatives(f, valid, taxis, step)[0],))
        variance += spread
        centre += mid
    variance += centre * centre
    return variance


def _time_difference(comps: Sequence[Array], c: int, valid: Array, time_axis: int, dt: float, rho: float
                     ) -> tuple[Array, Array]:
    """The unsteady term of component c from the differences, and where it exists."""
    d1, ok, _ = _derivatives(comps[c], valid, time_axis, dt)
    d1 *= -rho
    return d1, ok


def _terms(comps: Sequence[Array], valid: Array, axes: Sequence[int], h: Sequence[float], dt: float | None,
           rho: float, mu: float, time_axis: int | None, smoothing: Smoothing | None = None,
           deviations: Sequence[Array] | None = None
           ) -> tuple[list[Array] | None, list[Array], list[Array] | None, Array, Array | None, list[Array] | None]:
    """The three terms of grad p, each a list of components (x, y[, z]).

    Without `smoothing`, from the differences of `_derivatives`. With it, from
    the local fits of `fit_blocks` wherever a cell's fit holds, and from the
    differences at the other cells of the domain.

    Returns (unsteady or None, convective, viscous or None, domain, fitted,
    variance): domain is where every needed first derivative of the
    differences exists (the fit changes values, never the domain); fitted,
    the cells of the domain whose terms come from the fit (None without
    smoothing); variance, with `deviations` (the deviation of independent
    Gaussian noise in each velocity component at each cell), the variance
    of each component of grad p under that noise by the scheme each cell
    used (`_difference_variance`, or the fit's), NaN outside the domain;
    None without deviations.
    """
    domain = valid.copy()
    convective: list[Array] = []
    viscous: list[Array] | None = [] if mu else None
    for c in range(len(comps)):
        conv, visc, ok = _spatial_differences(comps, c, valid, axes, h, rho, mu)
        domain &= ok
        convective.append(conv)
        if visc is not None and viscous is not None:
            viscous.append(visc)
    unsteady: list[Array] | None = None
    if dt is not None:
        unsteady = []
        for c in range(len(comps)):
            assert time_axis is not None  # a time step comes with its axis
            d1, ok = _time_difference(comps, c, valid, time_axis, dt, rho)
            unsteady.append(d1)
            domain &= ok
    variance = None
    if deviations is not None:
        variance = [_difference_variance(comps, c, valid, axes, h, dt, rho, mu, time_axis, deviations)
                    for c in range(len(comps))]
    fitted = None
    if smoothing is not None:
        fitted = _fit_terms(comps, valid, axes, h, dt, rho, mu, time_axis, smoothing, domain,
                            unsteady, convective, viscous, deviations, variance)
    for term in (unsteady, convective, viscous, variance):
        for t in term or ():
            t[~domain] = np.nan
    return unsteady, convective, viscous, domain, fitted, variance


def _fit_terms(comps: Sequence[Array], valid: Array, axes: Sequence[int], h: Sequence[float], dt: float | None,
               rho: float, mu: float, time_axis: int | None, smoothing: Smoothing, domain: Array,
               unsteady: list[Array] | None, convective: list[Array], viscous: list[Array] | None,
               deviations: Sequence[Array] | None = None, variance: list[Array] | None = None) -> Array:
    """Replace the terms by those of the fitted velocity where its fit holds; returns those cells.

    The fit holds where it could be taken and where its residual is of the
    noise's size (`RESIDUAL_RATIO`).

    The convective term is the fitted velocity times its fitted gradient,
    the viscous one mu times the fit's Laplacian and the unsteady one the
    fit's time derivative.

    With `deviations`, the cells the fit holds get in `variance` the
    variance of the fit's terms instead of the differences': the fit is
    linear in the data for its window's validity, so its coefficients'
    covariance under the noise is exact (`Fitted.covariance`), and the
    terms' response to the noise is taken as the differences' is,

        d(grad p)_c = -rho (d_t dU_c + sum_k U_k d_k dU_c + sum_k dU_k d_k U_c) + mu lap dU_c
                      - rho sum_k dU_k d_k dU_c,

    U the fitted velocity, dU the fit of the noise (`_fit_variance`).

    The fit's terms go straight into the terms' arrays, block by block, so
    that the fit keeps no field of coefficients: the cells whose residual
    then proves too large get their differences back, computed anew.
    """
    frames = smoothing.frames if dt is not None else None
    n = len(axes)
    ok = np.zeros(valid.shape, dtype=bool)
    residual = np.zeros(valid.shape)
    noise = None
    if deviations is not None:
        noise = [np.where(valid, np.square(d), 0.0) for d in deviations]
        fit_variance = [np.zeros(valid.shape) for _ in comps]

    def use(region: tuple[int | slice, ...], fit: Fitted) -> None:
        taken = fit.ok & domain[region]
        ok[region] = taken
        residual[region] = fit.residual
        for c in range(len(comps)):
            conv = np.add.reduce([fit.value(k) * fit.first(c, k) / h[k] for k in range(n)])
            convective[c][region][taken] = -rho * conv[taken]
            if viscous is not None:
                lap = np.add.reduce([fit.second(c, k) / (h[k] * h[k]) for k in range(n)])
                viscous[c][region][taken] = mu * lap[taken]
            if unsteady is not None and dt is not None:
                unsteady[c][region][taken] = -rho * fit.first(c, n)[taken] / dt
            if noise is not None:
                fit_variance[c][region][taken] = _fit_variance(fit, c, h, dt, rho, mu)[taken]

    fit_blocks(comps, valid, axes, time_axis, smoothing.window, frames, use, budget=_FIT_BUDGET,
               noise=noise)
    fitted = ok
    if fitted.any():
        # A floor well above the rounding of the residual (a difference of
        # sums of squares): exact polynomials leave residuals of rounding
        # only, which say nothing of structure.
        scale = float(np.mean([np.mean(np.square(c[fitted])) for c in comps]))
        floor = 1e-12 * scale
        fitted = ok & (residual <= RESIDUAL_RATIO * max(float(np.median(residual[fitted])), floor))
    del residual
    if variance is not None and noise is not None:
        for c in range(len(comps)):
            variance[c][fitted] = fit_variance[c][fitted]
    rejected = ok & ~fitted
    if rejected.any():
        for c in range(len(comps)):
            conv, visc, _ = _spatial_differences(comps, c, valid, axes, h, rho, mu)
            convective[c][rejected] = conv[rejected]
            if viscous is not None and visc is not None:
                viscous[c][rejected] = visc[rejected]
            del conv, visc
            if unsteady is not None and dt is not None and time_axis is not None:
                unsteady[c][rejected] = _time_difference(comps, c, valid, time_axis, dt, rho)[0][rejected]
    return fitted


def _fit_variance(fit: Fitted, c: int, h: Sequence[float], dt: float | None, rho: float, mu: float) -> Array:
    """The variance of component c of the fit's grad p under independent Gaussian noise (see `_fit_terms`).

    The linear part is a combination of the fit's coefficients with factors
    of the fitted field: of component c's coefficients for the noise of c,
    and of the value of component m with the factor -rho d_m U_c for the
    noise of each other component m, whose fits are independent of c's. The
    convective term's product of the noise's fits, -rho sum_k dU_k d_k dU_c,
    adds rho^2 sum_k (var dU_k var d_k dU_c + [k = c] cov(dU_c, d_c dU_c)^2),
    uncorrelated with the linear part as in `_difference_variance`.
    """
    n = len(h)
    value = fit.exponent()
    factors: dict[tuple[int, ...], Array | float] = {value: -rho * fit.first(c, c) / h[c]}
    for k in range(n):
        factors[fit.exponent(k)] = -rho * fit.value(k) / h[k]
        if mu and fit.has(fit.exponent(k, 2)):
            factors[fit.exponent(k, 2)] = 2.0 * mu / (h[k] * h[k])
    if dt is not None:
        factors[fit.exponent(n)] = -rho / dt
    total = np.zeros_like(fit.value(c))
    for e, fe in factors.items():
        for f, ff in factors.items():
            total += fe * ff * fit.covariance(c, e, f)
    for m in range(n):
        if m != c:
            total += np.square(rho * fit.first(c, m) / h[m]) * fit.covariance(m, value, value)
    for k in range(n):
        slope = fit.exponent(k)
        product = fit.covariance(k, value, value) * fit.covariance(c, slope, slope)
        if k == c:
            product = product + np.square(fit.covariance(c, value, slope))
        total += (rho / h[k]) ** 2 * product
    return total


def _sum_terms(unsteady: Sequence[Array] | None, convective: Sequence[Array], viscous: Sequence[Array] | None,
               c: int) -> Array:
    total = convective[c].copy()
    for term in (unsteady, viscous):
        if term is not None:
            total += term[c]
    return total
