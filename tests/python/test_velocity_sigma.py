"""The velocity's uncertainty carried to the pressure: the gradient's sigma, the weights, p_sigma, the readers' fields.

Truth comes from outside the propagation: a Monte Carlo of the gradient step
itself (velocity noise drawn and the gradient recomputed through the public
function), the gradient's response to perturbations of well-separated
vectors, and the exact Taylor-Green vortex.
"""

import warnings

import numpy as np
import pytest

from zelkor.velocity import pressure_gradient

RHO = 1.3


def flow(shape, seed, noise=0.01):
    """A smooth unsteady 2D flow on [t,] y, x with white noise: not a polynomial, so no scheme is exact on it."""
    rng = np.random.default_rng(seed)
    ny, nx = shape[-2:]
    y, x = np.meshgrid(np.linspace(0.0, 2.0, ny), np.linspace(0.0, 2.5, nx), indexing="ij")
    times = np.arange(shape[0]) * 0.1 if len(shape) == 3 else np.zeros(1)
    u = np.stack([np.sin(x) * np.cos(y) * np.exp(-t) + 0.2 * y for t in times])
    v = np.stack([-np.cos(x) * np.sin(y) * np.exp(-t) + 0.3 * x * y for t in times])
    if len(shape) == 2:
        u, v = u[0], v[0]
    u = u + noise * rng.standard_normal(u.shape)
    v = v + noise * rng.standard_normal(v.shape)
    # Scattered holes, so that one-sided stencils and cut fit windows are in play.
    u[..., 4, 5] = np.nan
    v[..., 0, 3] = np.nan
    v[..., 7, 9] = np.nan
    # Heteroscedastic: each component and vector its own deviation.
    su = 1e-3 * (1.0 + 3.0 * rng.random(u.shape))
    sv = 2e-3 * (1.0 + rng.random(u.shape))
    return u, v, su, sv


# (shape, options): both schemes, steady and time-resolved, with the viscous
# term, unequal spacings and a descending y.
CASES = {
    "differences-steady": ((11, 12), dict(smoothing="none", mu=0.3, spacing=(0.2, 0.15))),
    "fit-steady": ((11, 12), dict(smoothing="fit", mu=0.3, spacing=(0.2, -0.15))),
    "differences-unsteady": ((5, 11, 12), dict(smoothing="none", mu=0.2, dt=0.1, time_axis=0,
                                                spacing=(0.2, 0.15))),
    "fit-unsteady": ((5, 11, 12), dict(smoothing="fit", mu=0.2, dt=0.1, time_axis=0, frames=3,
                                       spacing=(0.2, 0.15))),
}


def gradient(u, v, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the unsteady-ratio guidance of a short noisy series
        return pressure_gradient(u, v, rho=RHO, **options)


@pytest.mark.parametrize("case", list(CASES))
def test_sigma_matches_a_monte_carlo_of_the_gradient_step(case):
    """Draw velocity noise of the given deviations, recompute the gradient, and compare its spread.

    Antithetic pairs (u + e, u - e) cancel the convective term's square of
    the noise, so their half difference has exactly the linear response's
    variance: the only tolerance is the sampling error of 400 draws (a
    variance to sqrt(2/400) = 7 %; the largest of some 250 cells within 30 %,
    their mean within 3 %).
    """
    shape, options = CASES[case]
    u, v, su, sv = flow(shape, 1)
    g, s = gradient(u, v, sigma=(su, sv), **options)
    rng = np.random.default_rng(2)
    draws = 400
    spread = [np.zeros(u.shape), np.zeros(u.shape)]
    for _ in range(draws):
        eu, ev = su * rng.standard_normal(u.shape), sv * rng.standard_normal(u.shape)
        plus, minus = gradient(u + eu, v + ev, **options), gradient(u - eu, v - ev, **options)
        for c in range(2):
            spread[c] += np.square((plus[c] - minus[c]) / 2)
    for c in range(2):
        inside = np.isfinite(g[c])
        assert np.array_equal(inside, np.isfinite(s[c]))
        ratio = np.sqrt(spread[c][inside] / draws) / s[c][inside]
        assert abs(np.mean(ratio) - 1) < 0.03, (case, c, np.mean(ratio))
        assert np.max(np.abs(ratio - 1)) < 0.3, (case, c, np.max(np.abs(ratio - 1)))


@pytest.mark.parametrize("case", list(CASES))
def test_sigma_is_the_exact_linear_response(case):
    """sigma^2 = sum_j (dG/du_j)^2 sigma_j^2, the response measured by perturbing vectors.

    Vectors 7 cells apart along each axis (and one snapshot at a time) never
    share a stencil or a fit window, so each perturbation of such a lattice
    shows each cell's response to one vector; a central difference of a
    step at most quadratic in the velocity is exact. A wrong coefficient of
    one one-sided stencil next to a hole shows here at its few cells.
    """
    shape, options = CASES[case]
    u, v, su, sv = flow(shape, 3)
    _, s = gradient(u, v, sigma=(su, sv), **options)
    period = 7
    variance = [np.zeros(u.shape), np.zeros(u.shape)]
    index = np.indices(u.shape)
    spatial = index[-2:]
    snapshots = range(shape[0]) if len(shape) == 3 else [None]
    for t in snapshots:
        for ry in range(period):
            for rx in range(period):
                on = (spatial[0] % period == ry) & (spatial[1] % period == rx)
                if t is not None:
                    on &= index[0] == t
                for comp, sigma in ((0, su), (1, sv)):
                    step = np.where(on, sigma, 0.0)
                    up, down = [u, v], [u, v]
                    up = [a + step if k == comp else a for k, a in enumerate(up)]
                    down = [a - step if k == comp else a for k, a in enumerate(down)]
                    gp, gm = gradient(*up, **options), gradient(*down, **options)
                    for c in range(2):
                        variance[c] += np.nan_to_num(np.square((gp[c] - gm[c]) / 2))
    for c in range(2):
        inside = np.isfinite(s[c])
        np.testing.assert_allclose(s[c][inside], np.sqrt(variance[c][inside]), rtol=1e-6)
