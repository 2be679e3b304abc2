"""Local least-squares fits of the velocity: derivatives from a quadratic over a window of valid cells.

Each cell's fit is a polynomial of total degree 2 in the offsets of its
window (cells along the spatial axes, snapshots along the time axis), fitted
to the valid vectors of the window only. Its coefficients give the smoothed
velocity, its first derivatives and its second derivatives at the cell. The
normal equations of every cell are assembled from moments of the validity,
which are separable correlations, so that holes only change the weights.

Spatial windows are cut at the edges of the field (a cell near an edge fits
the part of its window inside the field); the time window keeps its length
and shifts inwards at the ends of the series, so that the first and last
snapshots are fitted over as many snapshots as the middle ones.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from itertools import product

import numpy as np
from scipy import ndimage  # type: ignore[import-untyped]

from .differences import Array

# Cells solved at once: the normal equations of a chunk take chunk x terms^2 values.
_CHUNK = 1 << 15
# A fit is taken only where its window holds more valid vectors than the
# polynomial has coefficients, and where its normal equations are well
# conditioned (smallest over largest eigenvalue of the equations in offsets
# scaled to the window, above this bound): a fit over a thin strip of valid
# cells, or over cells on one line, would extrapolate.
_CONDITION = 1e-4


@dataclass
class Fitted:
    """The fitted polynomials of each velocity component, and where they hold.

    coefficients[c][e]: the coefficient of the monomial with exponents e in
    the offsets (cells along the spatial axes in the order given, then
    snapshots) of component c, at each cell; ok: the cells whose fit is
    taken (elsewhere the coefficients are 0).
    """

    coefficients: list[dict[tuple[int, ...], Array]]
    ok: Array

    def value(self, c: int) -> Array:
        return self.coefficients[c][(0,) * self.variables]

    def first(self, c: int, i: int) -> Array:
        """The derivative of component c along fit variable i, per cell or snapshot."""
        return self.coefficients[c][tuple(int(j == i) for j in range(self.variables))]

    def second(self, c: int, i: int) -> Array:
        """The second derivative along fit variable i (0 where the fit is linear in it)."""
        square = tuple(2 * int(j == i) for j in range(self.variables))
        terms = self.coefficients[c]
        return 2 * terms[square] if square in terms else np.zeros_like(self.value(c))

    @property
    def variables(self) -> int:
        return len(next(iter(self.coefficients[0])))


def _terms_of(count: int, time_degree: int | None) -> list[tuple[int, ...]]:
    """Exponents of the monomials of total degree <= 2 in `count` variables.

    With time_degree, the last variable is time, of degree at most that.
    """
    terms = [e for e in product(range(3), repeat=count) if sum(e) <= 2]
    if time_degree is not None:
        terms = [e for e in terms if e[-1] <= time_degree]
    return sorted(terms, key=lambda e: (sum(e), [-x for x in e]))


def _spatial_moment(a: Array, axes: Sequence[int], radius: Sequence[int], exponents: Sequence[int]) -> Array:
    """Sum over each cell's window of a times the product of (offset / radius)^exponent."""
    out = a
    for axis, r, e in zip(axes, radius, exponents):
        if r == 0:
            continue
        kernel = (np.arange(-r, r + 1) / r) ** e
        out = ndimage.correlate1d(out, kernel, axis=axis, mode="constant", cval=0.0)
    return out


def local_fit(comps: Sequence[Array], valid: Array, axes: Sequence[int], time_axis: int | None,
              window: int, frames: int | None) -> Fitted:
    """Quadratic least-squares fits of each component over windows of valid cells.

    window: cells of the window along each spatial axis (odd); frames: snapshots
    of the window along time_axis (None: each snapshot fitted in space on its
    own). Fewer snapshots than `frames` fit over all of them; two snapshots
    fit a straight line in time.
    """
    radius = [window // 2] * len(axes)
    count = len(axes)
    snapshots = 1 if time_axis is None else valid.shape[time_axis]
    frames = None if frames is None or time_axis is None else min(frames, snapshots)
    time_degree = None
    if frames is not None:
        count += 1
        time_degree = min(2, frames - 1)
    terms = _terms_of(count, time_degree)
    nterms = len(terms)
    pairs = sorted({tuple(a + b for a, b in zip(e, f)) for e in terms for f in terms})
    spatial = len(axes)

    weights = valid.astype(np.float64)
    data = [np.where(valid, c, 0.0) for c in comps]
    # Moments of the validity over the spatial window, and of the data
    # against each monomial, for every cell of every snapshot.
    space_parts = sorted({e[:spatial] for e in pairs})
    S = {e: _spatial_moment(weights, axes, radius, e) for e in space_parts}
    R = [{e[:spatial]: _spatial_moment(d, axes, radius, e[:spatial]) for e in terms} for d in data]

    coefficients = [{e: np.zeros_like(d) for e in terms} for d in data]
    ok = np.zeros(valid.shape, dtype=bool)
    # Offsets were scaled to the window (offset / radius): back to cells and snapshots.
    scales = [float(r) for r in radius] + ([float(max(frames // 2, 1))] if frames is not None else [])
    unscale = {e: float(np.prod([s ** -x for s, x in zip(scales, e)])) for e in terms}

    targets = range(snapshots) if time_axis is not None else [None]
    for k in targets:
        def take(a: Array, j: int | None) -> Array:
            return a if j is None else np.take(a, j, axis=time_axis)

        if frames is None:
            window_frames: list[tuple[int | None, float]] = [(k, 0.0)]
        else:
            assert k is not None
            start = int(np.clip(k - frames // 2, 0, snapshots - frames))
            half = max(frames // 2, 1)
            window_frames = [(j, (j - k) / half) for j in range(start, start + frames)]

        def moment(parts: dict[tuple[int, ...], Array], e: tuple[int, ...]) -> Array:
            if frames is None:
                return take(parts[e], k)
            return np.add.reduce([tau ** e[-1] * take(parts[e[:spatial]], j) for j, tau in window_frames])

        M = {e: moment(S, e) for e in pairs}
        rhs = [{e: moment(r, e) for e in terms} for r in R]
        here = take(valid, k)
        enough = here & (M[(0,) * count] > nterms)
        cells = np.flatnonzero(enough)
        shape = here.shape
        flat_ok = np.zeros(here.size, dtype=bool)
        out = [{e: np.zeros(here.size) for e in terms} for _ in comps]
        flatM = {e: m.reshape(-1) for e, m in M.items()}
        flatR = [{e: r.reshape(-1) for e, r in rc.items()} for rc in rhs]
        # Cells with a full window of valid vectors share their normal
        # equations: those are solved once, the others cell by cell.
        counts = flatM[(0,) * count][cells]
        full = counts == counts.max() if cells.size else np.zeros(0, dtype=bool)
        groups = [(cells[full], True), (cells[~full], False)]
        for group, shared in groups:
            for begin in range(0, group.size, _CHUNK):
                chunk = group[begin:begin + _CHUNK]
                rows = chunk[:1] if shared else chunk
                A = np.empty((rows.size, nterms, nterms))
                for a, e in enumerate(terms):
                    for b, f in enumerate(terms[a:], start=a):
                        A[:, a, b] = A[:, b, a] = flatM[tuple(x + y for x, y in zip(e, f))][rows]
                B = np.empty((chunk.size, nterms, len(comps)))
                for c, fr in enumerate(flatR):
                    for a, e in enumerate(terms):
                        B[:, a, c] = fr[e][chunk]
                eig = np.linalg.eigvalsh(A)
                good = eig[:, 0] > _CONDITION * eig[:, -1]
                if shared:
                    if not good[0]:
                        continue
                    coef = np.linalg.inv(A[0]) @ B
                    idx = chunk
                else:
                    coef = np.linalg.solve(A[good], B[good])
                    idx = chunk[good]
                flat_ok[idx] = True
                for c in range(len(comps)):
                    for t, e in enumerate(terms):
                        out[c][e][idx] = coef[:, t, c] * unscale[e]
        region: tuple[slice | int, ...] = (slice(None),) * valid.ndim
        if k is not None:
            region = tuple(k if a == time_axis else slice(None) for a in range(valid.ndim))
        ok[region] = flat_ok.reshape(shape)
        for c in range(len(comps)):
            for e in terms:
                coefficients[c][e][region] = out[c][e].reshape(shape)
    return Fitted(coefficients, ok)
