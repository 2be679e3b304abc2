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
_CHUNK = 1 << 12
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
    taken (elsewhere the coefficients are 0); residual: the variance of the
    fit's residual over its window (per degree of freedom, the mean over the
    components), which is the noise's where the velocity is a quadratic
    over the window and larger where it is not.
    """

    coefficients: list[dict[tuple[int, ...], Array]]
    ok: Array
    residual: Array

    def value(self, c: int) -> Array:
        """The fitted component c."""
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
        kernel = (np.arange(-r, r + 1) / r) ** e
        out = ndimage.correlate1d(out, kernel, axis=axis, mode="constant", cval=0.0)
    return out


def local_fit(comps: Sequence[Array], valid: Array, axes: Sequence[int], time_axis: int | None,
              window: int, frames: int | None) -> Fitted:
    """Quadratic least-squares fits of each component over windows of valid cells.

    window: cells of the window along each spatial axis (odd); frames: snapshots
    of the window along time_axis (None: each snapshot fitted in space on its
    own). Fewer snapshots than `frames` fit over all of them; two snapshots
    fit a straight line in time. The coefficients kept are those of the
    value, the first derivatives and the second derivatives along each
    variable.
    """
    spatial = len(axes)
    radius = [window // 2] * spatial
    snapshots = 1 if time_axis is None else valid.shape[time_axis]
    frames = None if frames is None or time_axis is None else min(frames, snapshots)
    count = spatial + (frames is not None)
    terms = _terms_of(count, None if frames is None else min(2, frames - 1))
    nterms = len(terms)
    pairs = sorted({tuple(a + b for a, b in zip(e, f)) for e in terms for f in terms})
    space_parts = sorted({e[:spatial] for e in pairs})
    kept = [e for e in terms if sum(e) == 0 or (sum(e) in (1, 2) and max(e) == sum(e))]
    half = 1 if frames is None else max(frames // 2, 1)
    # Offsets were scaled to the window (offset / radius): back to cells and snapshots.
    scales = [float(r) for r in radius] + ([float(half)] if frames is not None else [])
    unscale = {e: float(np.prod([s ** -x for s, x in zip(scales, e)])) for e in terms}

    def take(a: Array, j: int | None) -> Array:
        return a if j is None else np.take(a, j, axis=time_axis)

    # The spatial axes within one snapshot.
    plane = list(axes) if time_axis is None else [a - (a > time_axis) for a in axes]

    # Moments over the spatial window of the validity, of the data against
    # each monomial and of the data's squares (for the residual), snapshot by
    # snapshot: only those of the current time window are held.
    Moments = tuple[dict[tuple[int, ...], Array], list[dict[tuple[int, ...], Array]], list[Array]]
    held: dict[int | None, Moments] = {}

    def moments(j: int | None) -> Moments:
        if j not in held:
            here = take(valid, j)
            data = [np.where(here, take(c, j), 0.0) for c in comps]
            held[j] = ({e: _spatial_moment(here.astype(np.float64), plane, radius, e) for e in space_parts},
                       [{e[:spatial]: _spatial_moment(d, plane, radius, e[:spatial]) for e in terms}
                        for d in data],
                       [_spatial_moment(d * d, plane, radius, (0,) * spatial) for d in data])
        return held[j]

    coefficients = [{e: np.zeros(valid.shape) for e in kept} for _ in comps]
    ok = np.zeros(valid.shape, dtype=bool)
    residual = np.zeros(valid.shape)
    for k in range(snapshots) if time_axis is not None else [None]:
        if frames is None:
            window_frames: list[tuple[int | None, float]] = [(k, 0.0)]
        else:
            assert k is not None
            start = int(np.clip(k - frames // 2, 0, snapshots - frames))
            window_frames = [(j, (j - k) / half) for j in range(start, start + frames)]
            for j in [j for j in held if j is not None and j < start]:
                del held[j]
        parts = [(moments(j), tau) for j, tau in window_frames]
        M = {e: np.add.reduce([tau ** e[-1] * S[e[:spatial]] if frames is not None else S[e]
                               for (S, _, _), tau in parts]) for e in pairs}
        rhs = [{e: np.add.reduce([tau ** e[-1] * R[c][e[:spatial]] if frames is not None else R[c][e]
                                  for (_, R, _), tau in parts]) for e in terms} for c in range(len(comps))]
        squares = np.add.reduce([sum(Q) for (_, _, Q), _ in parts]).reshape(-1)
        here = take(valid, k)
        flatM = {e: m.reshape(-1) for e, m in M.items()}
        flatR = [{e: r.reshape(-1) for e, r in rc.items()} for rc in rhs]
        cells = np.flatnonzero(here.reshape(-1) & (flatM[(0,) * count] > nterms))
        flat_ok = np.zeros(here.size, dtype=bool)
        flat_residual = np.zeros(here.size)
        out = [{e: np.zeros(here.size) for e in kept} for _ in comps]
        # Cells with a full window of valid vectors share their normal
        # equations: those are solved once, the others cell by cell.
        counts = flatM[(0,) * count][cells]
        full = counts == counts.max() if cells.size else np.zeros(0, dtype=bool)
        for group, shared in ((cells[full], True), (cells[~full], False)):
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
                # The residual sum of squares of a least-squares fit is the
                # data's sum of squares less coefficients times right-hand sides.
                explained = np.einsum("ntc,ntc->n", coef, B if shared else B[good])
                dof = flatM[(0,) * count][idx] - nterms
                flat_residual[idx] = np.maximum(squares[idx] - explained, 0.0) / (dof * len(comps))
                for c in range(len(comps)):
                    for e in kept:
                        out[c][e][idx] = coef[:, terms.index(e), c] * unscale[e]
        region = tuple(k if a == time_axis else slice(None) for a in range(valid.ndim))
        ok[region] = flat_ok.reshape(here.shape)
        residual[region] = flat_residual.reshape(here.shape)
        for c in range(len(comps)):
            for e in kept:
                coefficients[c][e][region] = out[c][e].reshape(here.shape)
    return Fitted(coefficients, ok, residual)
