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

The field is fitted in blocks, tiles of the spatial axes with a halo of half
a window, each walked snapshot by snapshot, so that the work held at once
stays within `_BUDGET` bytes whatever the size of the field. Every number a
cell gets depends on its own window only, so the blocks change no bit of the
result.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from itertools import product
from math import prod

import numpy as np
from scipy import ndimage  # type: ignore[import-untyped]

from .differences import Array

# Cells solved at once (at most): the normal equations of a chunk take chunk x terms^2 values.
_CHUNK = 1 << 12
# Bytes of moment fields, right-hand sides, coefficients and equations that
# the fit holds at once, whatever the size of the field (`_Plan.bytes_per_cell`:
# 6.9 kB per cell of a tile's snapshot in 3D with 7 snapshots, so that a
# tile is about 34^3 cells with its halo, whose correlations add 45 % to
# those of its interior of 30^3).
_BUDGET = 256 << 20
# A fit is taken only where its window holds more valid vectors than the
# polynomial has coefficients, and where its normal equations are well
# conditioned (smallest over largest eigenvalue of the equations in offsets
# scaled to the window, above this bound): a fit over a thin strip of valid
# cells, or over cells on one line, would extrapolate.
_CONDITION = 1e-4
# Room the shortcut of the condition test leaves for rounding (of the
# moments, of the reference windows' eigenvalues and of eigvalsh's own), as a
# share of the largest eigenvalue: those errors are under 1e-10 of it.
_SLACK = 1e-8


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
    # covariances[m][(e, f)], e <= f: the covariance of the coefficients e and
    # f of component m under the noise the fit was given (None without).
    covariances: list[dict[tuple[tuple[int, ...], tuple[int, ...]], Array]] | None = None

    def exponent(self, i: int | None = None, power: int = 1) -> tuple[int, ...]:
        """The exponents of the monomial (offset along fit variable i)^power; the constant without i."""
        return tuple(power * int(j == i) for j in range(self.variables))

    def has(self, e: tuple[int, ...]) -> bool:
        """Whether the fit has the monomial of exponents e among those it keeps."""
        return e in self.coefficients[0]

    def value(self, c: int) -> Array:
        """The fitted component c."""
        return self.coefficients[c][self.exponent()]

    def first(self, c: int, i: int) -> Array:
        """The derivative of component c along fit variable i, per cell or snapshot."""
        return self.coefficients[c][self.exponent(i)]

    def second(self, c: int, i: int) -> Array:
        """The second derivative along fit variable i (0 where the fit is linear in it)."""
        square = self.exponent(i, 2)
        terms = self.coefficients[c]
        return 2 * terms[square] if square in terms else np.zeros_like(self.value(c))

    def covariance(self, m: int, e: tuple[int, ...], f: tuple[int, ...]) -> Array:
        """The covariance of the coefficients e and f of component m (as `coefficients` holds them)."""
        assert self.covariances is not None, "the fit was given no noise"
        return self.covariances[m][_ordered(e, f)]

    @property
    def variables(self) -> int:
        return len(next(iter(self.coefficients[0])))


def _ordered(e: tuple[int, ...], f: tuple[int, ...]) -> tuple[tuple[int, ...], tuple[int, ...]]:
    """The key of a pair of monomials, whichever comes first."""
    return (e, f) if e <= f else (f, e)


def _terms_of(count: int, time_degree: int | None) -> list[tuple[int, ...]]:
    """Exponents of the monomials of total degree <= 2 in `count` variables.

    With time_degree, the last variable is time, of degree at most that.
    """
    terms = [e for e in product(range(3), repeat=count) if sum(e) <= 2]
    if time_degree is not None:
        terms = [e for e in terms if e[-1] <= time_degree]
    return sorted(terms, key=lambda e: (sum(e), [-x for x in e]))


def _spatial_moments(a: Array, axes: Sequence[int], radius: Sequence[int],
                     exponents: Sequence[tuple[int, ...]]) -> dict[tuple[int, ...], Array]:
    """For each exponent tuple e, the sum over each cell's window of a times the product of (offset / radius)^e.

    Correlated along the axes in their order; a correlation shared by several
    exponents (the same leading exponents) is done once.
    """
    out: dict[tuple[int, ...], Array] = {}
    # The partial results along the leading axes wait on a stack until their last axis is done.
    stack = [(a, 0, sorted(set(exponents)))]
    while stack:
        partial, depth, wanted = stack.pop()
        r = radius[depth]
        for e in sorted({w[depth] for w in wanted}, reverse=True):
            done = ndimage.correlate1d(partial, (np.arange(-r, r + 1) / r) ** e, axis=axes[depth],
                                       mode="constant", cval=0.0)
            below = [w for w in wanted if w[depth] == e]
            if depth + 1 == len(axes):
                out[below[0]] = done
            else:
                stack.append((done, depth + 1, below))
    return out


@dataclass(frozen=True)
class _Plan:
    """What every block of one fit shares: the monomials, the windows and the axes."""

    axes: list[int]             # the spatial axes of the arrays, in the order of the fit's variables
    plane: list[int]            # the same axes within one snapshot
    time_axis: int | None
    snapshots: int
    radius: list[int]
    frames: int | None          # snapshots of the time window; None: each snapshot on its own
    half: int                   # the time offsets' scale, in snapshots
    terms: list[tuple[int, ...]]
    pairs: list[tuple[int, ...]]
    kept: list[tuple[int, ...]]
    unscale: dict[tuple[int, ...], float]
    components: int
    noise: bool                 # whether the coefficients' covariance is asked for

    @property
    def spatial(self) -> int:
        return len(self.axes)

    @property
    def space_parts(self) -> list[tuple[int, ...]]:
        return sorted({e[:self.spatial] for e in self.pairs})

    @property
    def full(self) -> int:
        """Valid vectors in a window without holes or edges."""
        return prod(2 * r + 1 for r in self.radius) * (self.frames or 1)

    @property
    def bytes_per_cell(self) -> int:
        """Work held for one cell of one snapshot of a tile (with its halo).

        The moments of the snapshots of the time window (validity, data
        against each monomial, squares), the normal equations and right-hand
        sides summed over them (once over the tile, once over its interior,
        and a stack of the frames' parts while summing), the coefficients
        kept, and the condition test's bounds with their temporaries.
        """
        held = self.frames or 1
        c, t = self.components, len(self.terms)
        fields = held * (len(self.space_parts) + c * t + c + 2) + 2 * (len(self.pairs) + c * t) \
            + held + c * len(self.kept) + 4 + 6
        if self.noise:
            # The moments of the noise's variance, per frame and summed, and the covariances kept.
            k = len(self.kept)
            fields += c * (held * len(self.space_parts) + 2 * len(self.pairs) + k * (k + 1) // 2)
        return 8 * fields

    @property
    def bytes_per_equation(self) -> int:
        """The normal equations of one cell being solved, with their copies and solution."""
        c, t = self.components, len(self.terms)
        noise = 2 * t * t + 2 * len(self.kept) * t if self.noise else 0
        return 8 * (2 * t * t + 4 * t * c + 2 * t + noise)


def _pair(e: tuple[int, ...], f: tuple[int, ...]) -> tuple[int, ...]:
    """The exponents of the product of two monomials."""
    return tuple(x + y for x, y in zip(e, f))


def _equations(moments: dict[tuple[int, ...], Array], terms: Sequence[tuple[int, ...]],
               rows: Array | slice) -> Array:
    """The normal equations of the cells `rows` of the moments: entry (a, b) is the moment of terms[a] terms[b]."""
    A = np.empty((moments[_pair(terms[0], terms[0])][rows].size, len(terms), len(terms)))
    for a, e in enumerate(terms):
        for b, f in enumerate(terms[a:], start=a):
            A[:, a, b] = A[:, b, a] = moments[_pair(e, f)][rows]
    return A


@dataclass(frozen=True)
class _Reference:
    """The normal equations of each cell's window without holes, for one snapshot of a tile.

    Only the cuts at the field's edges (per spatial axis, the offsets the
    window keeps on either side) and the time window tell these apart, so a
    tile's snapshot has a few window shapes, each with its equations once:
    shape[i] is the shape of the tile's interior cell i (flat), moments[e]
    the moment e of each shape, lowest and highest the extreme eigenvalues of
    its equations, inverse[e] the sum of the entries of the equations'
    inverse at the pairs of monomials whose exponents add up to e (lowest and
    inverse are 0 where the shape's own equations fail the condition test).
    """

    shape: Array
    moments: dict[tuple[int, ...], Array]
    lowest: Array
    highest: Array
    inverse: dict[tuple[int, ...], Array]

    def bounds(self, flatM: dict[tuple[int, ...], Array], cells: Array) -> tuple[Array, Array]:
        """Bounds on the smallest and the largest eigenvalue of the cells' normal equations.

        A cell's equations are its shape's, M, less D, the sum of v v^T over
        the window's invalid vectors (v: the monomials at their offsets).
        D is positive semi-definite, so the largest eigenvalue is at most
        M's; and D <= t M with t = trace(M^-1 D) (the sum of the missing
        vectors' leverages in the window without holes), so the smallest is
        at least (1 - t) times M's. The moments of D are those of M less
        the cell's.
        """
        shape = self.shape[cells]
        t = np.zeros(cells.size)
        for e, weight in self.inverse.items():
            t += weight[shape] * (self.moments[e][shape] - flatM[e][cells])
        return (1.0 - t) * self.lowest[shape], self.highest[shape]


def _reference(plan: _Plan, extents: Sequence[int], tile: dict[int, tuple[int, int, int, int]],
               taus: Sequence[float] | None) -> _Reference:
    """The window shapes of the interior of a tile and their equations; taus: the time window's offsets."""
    inner_shape = [tile[a][3] - tile[a][2] for a in sorted(tile)]
    shape = np.zeros(inner_shape, dtype=np.intp)
    sums: list[Array] = []      # per variable: the powers 0 to 4 of the offsets summed over each cut
    for i, (a, r) in enumerate(zip(plan.axes, plan.radius)):
        at = np.arange(tile[a][2], tile[a][3])
        cuts, which = np.unique(np.stack([np.minimum(at, r), np.minimum(extents[a] - 1 - at, r)], axis=1),
                                axis=0, return_inverse=True)
        offsets = np.arange(-r, r + 1)
        inside = (offsets >= -cuts[:, :1]) & (offsets <= cuts[:, 1:])
        sums.append(np.stack([np.sum(np.where(inside, (offsets / r) ** x, 0.0), axis=1) for x in range(5)],
                             axis=1))
        shape = shape * len(cuts) + which.reshape([-1 if d == plan.plane[i] else 1 for d in range(len(tile))])
    if taus is not None:
        sums.append(np.array([[np.sum(np.asarray(taus) ** x) for x in range(5)]]))
    moments = {}
    for e in plan.pairs:
        m = np.ones(1)
        for part, x in zip(sums, e):
            m = np.multiply.outer(m, part[:, x]).reshape(-1)
        moments[e] = m
    terms = plan.terms
    A = _equations(moments, terms, slice(None))
    eig = np.linalg.eigvalsh(A)
    sound = eig[:, 0] > (_CONDITION + _SLACK) * eig[:, -1]
    X = np.zeros_like(A)
    X[sound] = np.linalg.inv(A[sound])
    inverse = {e: np.zeros(A.shape[0]) for e in plan.pairs}
    for (a, e), (b, f) in product(enumerate(terms), repeat=2):
        inverse[_pair(e, f)] += X[:, a, b]
    return _Reference(shape.reshape(-1), moments, np.where(sound, eig[:, 0], 0.0), eig[:, -1], inverse)


def _surely_conditioned(reference: _Reference, flatM: dict[tuple[int, ...], Array], cells: Array) -> Array:
    """The cells whose normal equations pass the condition test by the bounds alone (without eigenvalues).

    The bounds take the test's eigenvalues within rounding, so a cell passed
    here passes the test; a cell not passed is tested on its eigenvalues.
    """
    lowest, highest = reference.bounds(flatM, cells)
    return lowest > (_CONDITION + _SLACK) * highest


def _plan(components: int, shape: Sequence[int], axes: Sequence[int], time_axis: int | None, window: int,
          frames: int | None, noise: bool = False) -> _Plan:
    spatial = len(axes)
    radius = [window // 2] * spatial
    snapshots = 1 if time_axis is None else shape[time_axis]
    frames = None if frames is None or time_axis is None else min(frames, snapshots)
    count = spatial + (frames is not None)
    terms = _terms_of(count, None if frames is None else min(2, frames - 1))
    pairs = sorted({_pair(e, f) for e in terms for f in terms})
    kept = [e for e in terms if sum(e) == 0 or (sum(e) in (1, 2) and max(e) == sum(e))]
    half = 1 if frames is None else max(frames // 2, 1)
    # Offsets were scaled to the window (offset / radius): back to cells and snapshots.
    scales = [float(r) for r in radius] + ([float(half)] if frames is not None else [])
    unscale = {e: float(np.prod([s ** -x for s, x in zip(scales, e)])) for e in terms}
    plane = list(axes) if time_axis is None else [a - (a > time_axis) for a in axes]
    return _Plan(list(axes), plane, time_axis, snapshots, radius, frames, half, terms, pairs, kept, unscale,
                 components, noise)


# A tile: (start, stop) of its halo and of its interior along each spatial axis of the arrays, in their order.
Tile = list[tuple[int, int, int, int]]


def _tiles(extents: Sequence[int], radius: int, per_cell: int, budget: int) -> Iterator[Tile]:
    """Tiles of the spatial extents (in array order) whose halos hold at most budget bytes of work.

    Splits the longest interior first (the slowest axis on a tie) until a
    tile fits, or its interior is one cell.
    """
    pieces = [1] * len(extents)
    while True:
        s = [-(-n // k) for n, k in zip(extents, pieces)]
        longest = max(range(len(s)), key=lambda a: s[a])
        if prod(min(n, m + 2 * radius) for n, m in zip(extents, s)) * per_cell <= budget or s[longest] <= 1:
            break
        pieces[longest] += 1
    ranges = []
    for n, k in zip(extents, pieces):
        cuts = [round(i * n / k) for i in range(k + 1)]
        ranges.append([(max(a - radius, 0), min(b + radius, n), a, b) for a, b in zip(cuts, cuts[1:]) if b > a])
    return (list(t) for t in product(*ranges))


def fit_blocks(comps: Sequence[Array], valid: Array, axes: Sequence[int], time_axis: int | None,
               window: int, frames: int | None, use: Callable[[tuple[int | slice, ...], Fitted], None], *,
               budget: int | None = None, noise: Sequence[Array] | None = None) -> None:
    """Quadratic least-squares fits of each component over windows of valid cells, block by block.

    window: cells of the window along each spatial axis (odd); frames: snapshots
    of the window along time_axis (None: each snapshot fitted in space on its
    own). Fewer snapshots than `frames` fit over all of them; two snapshots
    fit a straight line in time. The coefficients kept are those of the
    value, the first derivatives and the second derivatives along each
    variable.

    use(region, fitted) receives the fits of each region (one snapshot of a
    block's interior; an index of the arrays) as they are done: it keeps what
    it needs. budget: bytes of work held at once (default `_BUDGET`).

    noise: the variance of independent noise in each component at each cell
    (0 at invalid cells); with it, each fit also carries the covariance of
    its coefficients under that noise (`Fitted.covariance`). The
    coefficients are A^-1 B for the normal equations A (the moments of the
    window's validity against each pair of monomials) and right-hand sides B
    (of the data), so their covariance is A^-1 S A^-1, S the moments of the
    noise's variance: exact for the window's validity, whatever the noise's
    level.
    """
    plan = _plan(len(comps), valid.shape, axes, time_axis, window, frames, noise is not None)
    budget = _BUDGET if budget is None else budget
    # A quarter of the budget at most for the equations of the chunk being solved.
    chunk = max(1, min(_CHUNK, budget // 4 // plan.bytes_per_equation))
    spatial_order = sorted(axes)
    for tile in _tiles([valid.shape[a] for a in spatial_order], window // 2, plan.bytes_per_cell,
                       budget - chunk * plan.bytes_per_equation):
        _fit_tile(comps, valid, plan, dict(zip(spatial_order, tile)), chunk, use, noise)


def _fit_tile(comps: Sequence[Array], valid: Array, plan: _Plan, tile: dict[int, tuple[int, int, int, int]],
              chunk_size: int, use: Callable[[tuple[int | slice, ...], Fitted], None],
              noise: Sequence[Array] | None = None) -> None:
    """The fits of one tile's interior, snapshot by snapshot, handed to `use`; chunk_size cells solved at once."""
    spatial, terms, nterms, kept = plan.spatial, plan.terms, len(plan.terms), plan.kept
    count = spatial + (plan.frames is not None)
    frames, snapshots, half, time_axis = plan.frames, plan.snapshots, plan.half, plan.time_axis
    space_terms = [e[:spatial] for e in terms]

    def index(j: int | None, inner: bool) -> tuple[int | slice, ...]:
        """The tile (its interior, or with its halo) in snapshot j of the arrays."""
        return tuple(j if a == time_axis and j is not None else slice(*tile[a][2:] if inner else tile[a][:2])
                     for a in range(valid.ndim))

    def take(a: Array, j: int | None) -> Array:
        return a[index(j, False)]

    # The interior within the tile, along the axes of one snapshot.
    inner = tuple(slice(tile[a][2] - tile[a][0], tile[a][3] - tile[a][0]) for a in sorted(tile))

    # Moments over the spatial window of the validity, of the data against
    # each monomial and of the data's squares (for the residual), snapshot by
    # snapshot: only those of the current time window are held, and only
    # over the interior (the halo only feeds the correlations).
    Moments = tuple[dict[tuple[int, ...], Array], list[dict[tuple[int, ...], Array]], list[Array],
                    list[dict[tuple[int, ...], Array]]]
    held: dict[int | None, Moments] = {}

    def interior(d: dict[tuple[int, ...], Array]) -> dict[tuple[int, ...], Array]:
        return {e: m[inner].copy() for e, m in d.items()}

    def moments(j: int | None) -> Moments:
        if j not in held:
            here = take(valid, j)
            data = [np.where(here, take(c, j), 0.0) for c in comps]
            zero = (0,) * spatial
            held[j] = (interior(_spatial_moments(here.astype(np.float64), plan.plane, plan.radius,
                                                 plan.space_parts)),
                       [interior(_spatial_moments(d, plan.plane, plan.radius, space_terms)) for d in data],
                       [_spatial_moments(d * d, plan.plane, plan.radius, [zero])[zero][inner].copy()
                        for d in data],
                       [interior(_spatial_moments(take(s, j), plan.plane, plan.radius, plan.space_parts))
                        for s in noise or ()])
        return held[j]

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
                               for (S, _, _, _), tau in parts]) for e in plan.pairs}
        rhs = [{e: np.add.reduce([tau ** e[-1] * R[c][e[:spatial]] if frames is not None else R[c][e]
                                  for (_, R, _, _), tau in parts]) for e in terms} for c in range(len(comps))]
        squares = np.add.reduce([sum(Q) for (_, _, Q, _), _ in parts]).reshape(-1)
        flatN = [{e: np.add.reduce([tau ** e[-1] * N[m][e[:spatial]] if frames is not None else N[m][e]
                                    for (_, _, _, N), tau in parts]).reshape(-1) for e in plan.pairs}
                 for m in range(len(noise or ()))]
        here = take(valid, k)[inner]
        flatM = {e: m.reshape(-1) for e, m in M.items()}
        flatR = [{e: r.reshape(-1) for e, r in rc.items()} for rc in rhs]
        del M, rhs
        cells = np.flatnonzero(here.reshape(-1) & (flatM[(0,) * count] > nterms))
        flat_ok = np.zeros(here.size, dtype=bool)
        flat_residual = np.zeros(here.size)
        out = [{e: np.zeros(here.size) for e in kept} for _ in comps]
        pairs_kept = [(a, b) for a in range(len(kept)) for b in range(a, len(kept))]
        rows_kept = [terms.index(e) for e in kept]
        covariances = [{_ordered(kept[a], kept[b]): np.zeros(here.size) for a, b in pairs_kept} for _ in flatN]
        # Cells with a full window of valid vectors share their normal
        # equations (bit for bit: their moments are sums of the same
        # numbers): those are solved once, the others cell by cell. Most of
        # the others pass the condition test by bounds from the equations of
        # their window without holes; only the rest need eigenvalues.
        full = flatM[(0,) * count][cells] == plan.full
        taus = None if frames is None else [tau for _, tau in window_frames]
        sure = _surely_conditioned(_reference(plan, valid.shape, tile, taus), flatM, cells[~full])
        for group, shared in ((cells[full], True), (cells[~full], False)):
            for begin in range(0, group.size, chunk_size):
                chunk = group[begin:begin + chunk_size]
                rows = chunk[:1] if shared else chunk
                A = _equations(flatM, terms, rows)
                B = np.empty((chunk.size, nterms, len(comps)))
                for c, fr in enumerate(flatR):
                    for a, e in enumerate(terms):
                        B[:, a, c] = fr[e][chunk]
                good = np.zeros(rows.size, dtype=bool) if shared else sure[begin:begin + chunk_size].copy()
                if not good.all():
                    eig = np.linalg.eigvalsh(A[~good])
                    good[~good] = eig[:, 0] > _CONDITION * eig[:, -1]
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
                        out[c][e][idx] = coef[:, terms.index(e), c] * plan.unscale[e]
                if flatN:
                    # The rows of A^-1 of the coefficients kept, then A^-1 S A^-1 between them.
                    K = (np.linalg.inv(A[0])[None] if shared else np.linalg.inv(A[good]))[:, rows_kept, :]
                    for m, fn in enumerate(flatN):
                        C = K @ _equations(fn, terms, idx) @ K.transpose(0, 2, 1)
                        for a, b in pairs_kept:
                            e, f = kept[a], kept[b]
                            covariances[m][_ordered(e, f)][idx] = C[:, a, b] * (plan.unscale[e] * plan.unscale[f])
        shape = here.shape
        use(index(k, True), Fitted([{e: o.reshape(shape) for e, o in oc.items()} for oc in out],
                                   flat_ok.reshape(shape), flat_residual.reshape(shape),
                                   [{p: v.reshape(shape) for p, v in cm.items()} for cm in covariances]
                                   if flatN else None))
