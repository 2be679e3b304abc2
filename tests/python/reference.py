"""A small NumPy "gold" reference of the host solve of zelkor_gpu_bind.

Written another way than the C++ code: whole-grid array operations on shifted
copies of the fields, with an explicit presence mask per neighbour, in place of
a loop over cells. The arithmetic is arranged so that every rounding happens
where the host code rounds, so that with one OpenMP thread the module and this
reference agree bit for bit:

* every value of element type T is a NumPy array or scalar of that dtype, so
  that nothing is silently widened or narrowed;
* neighbours are visited in the fixed stencil order, each term is rounded on
  its own and the running sums are rounded to T after every step;
* the float right-hand side of a 2D grid forms its products with the half
  spacing, the diagonal combination, the division and the additions in double
  precision and rounds the running sum back to float after each addition;
* the dot product is the sequential sum of one OpenMP thread (np.cumsum is
  sequential, np.sum is not), skipping cells where either operand is NaN.

Fields are held as arrays of shape (nx, ny, nz) indexed [i, j, k]; a 2D grid
has nz = 1. The flat order of the module's fields (i fastest) is Fortran order.

The one part that is not bit for bit is the quadrature behind the 3D
cell-centred weights: 24 million trigonometric samples, summed here pairwise
with NumPy's own sin, cos, tan and arctan, give the double weights to about
1e-15 relative, not to the last bit (see cell_centred_weights_3d).
"""

import functools
import math

import numpy as np

FACE_CROSSING = 0
CELL_CENTERED = 1

SETS = ("X", "Y", "Z", "XY", "XZ", "YZ", "XYZ")

# Neighbour tables: (displacement (di, dj, dk), set), in the visiting order.
_FACES_2D = [((1, 0, 0), "X"), ((-1, 0, 0), "X"), ((0, 1, 0), "Y"), ((0, -1, 0), "Y")]
_DIAGONALS_2D = [((1, 1, 0), "XY"), ((-1, 1, 0), "XY"), ((1, -1, 0), "XY"), ((-1, -1, 0), "XY")]
_FACES_3D = _FACES_2D + [((0, 0, 1), "Z"), ((0, 0, -1), "Z")]


def _pairs(axis_a, axis_b, name):
    out = []
    for sa in (1, -1):
        for sb in (1, -1):
            d = [0, 0, 0]
            d[axis_a], d[axis_b] = sa, sb
            out.append((tuple(d), name))
    return out


_CORNERS_3D = [((sx, sy, sz), "XYZ") for sx in (1, -1) for sy in (1, -1) for sz in (1, -1)]

NEIGHBOURS = {
    (2, FACE_CROSSING): _FACES_2D,
    (2, CELL_CENTERED): _FACES_2D + _DIAGONALS_2D,
    (3, FACE_CROSSING): _FACES_3D,
    (3, CELL_CENTERED): _FACES_3D
    + _pairs(0, 1, "XY")
    + _pairs(0, 2, "XZ")
    + _pairs(1, 2, "YZ")
    + _CORNERS_3D,
}

HALF_PI = 1.5707963267948966

RESTART_LIMIT = 100
RESTART_WARNING = (
    "***Warning! CG did not meet its tolerances after 100 restarts; returning the last iterate.***"
)
NAN_LINES = ("======== Result was NAN! ========", "Make sure your coordinate system is correct.")


# ----------------------------------------------------------------------------
# Weights
# ----------------------------------------------------------------------------


@functools.lru_cache(maxsize=None)
def _direction_domain(n, u, w):
    """Midpoint-rule sums of cos(theta) g sin(theta) dtheta dphi over D(n, u, w).

    The domain is split at phi* = atan(w / u); in the first piece theta runs up
    to atan(u / (n cos phi)), in the second up to atan(w / (n sin phi)). With
    p = n tan(theta) cos(phi) and q = n tan(theta) sin(phi), the three factors g
    of the face, edge and corner integrals are (u - p)(w - q), (w - q) p and p q.
    Returns the three sums by name; a domain shared by several integrals is
    sampled once.
    """
    steps = (np.arange(1000, dtype=np.float64) + 0.5) / 1000
    phi_star = math.atan(w / u)
    sums = {"face": 0.0, "edge": 0.0, "corner": 0.0}
    for lo, hi, first in ((0.0, phi_star, True), (phi_star, HALF_PI, False)):
        phi = steps * (hi - lo) + lo
        d_phi = (hi - lo) * 0.001
        cos_phi, sin_phi = np.cos(phi)[:, None], np.sin(phi)[:, None]
        theta_max = np.arctan(u / (n * cos_phi)) if first else np.arctan(w / (n * sin_phi))
        theta = steps[None, :] * theta_max
        tan_t = np.tan(theta)
        p = (tan_t * n) * cos_phi
        q = (tan_t * n) * sin_phi
        measure = (np.cos(theta) * np.sin(theta)) * ((theta_max * 0.001) * d_phi)
        sums["face"] += float(np.sum(measure * ((u - p) * (w - q))))
        sums["edge"] += float(np.sum(measure * ((w - q) * p)))
        sums["corner"] += float(np.sum(measure * ((((n * n * tan_t) * tan_t) * sin_phi) * cos_phi)))
    return sums


def _face_integral(a, b, c):
    return 4.0 * _direction_domain(c, a, b)["face"]


def _edge_integral(a, b, c):
    return 2.0 * (_direction_domain(c, a, b)["edge"] + _direction_domain(a, c, b)["edge"])


def _corner_integral(a, b, c):
    return sum(_direction_domain(*lengths)["corner"] for lengths in ((c, a, b), (a, c, b), (b, a, c)))


@functools.lru_cache(maxsize=None)
def cell_centred_weights_3d(ly, lz):
    """The seven 3D cell-centred weights in double, for lengths (1, ly, lz) in units of dx.

    Returned as a dict of Python floats. They match the module's double
    quotients to about 1e-15 relative: the module adds its 24 million samples
    one by one with the C library's trigonometry, this sums them pairwise
    with NumPy's.
    """
    lx = 1.0
    fx, fy, fz = _face_integral(lz, ly, lx), _face_integral(lx, lz, ly), _face_integral(lx, ly, lz)
    exy, exz, eyz = _edge_integral(lx, lz, ly), _edge_integral(lx, ly, lz), _edge_integral(ly, lx, lz)
    corner = _corner_integral(lx, ly, lz)
    k = (4.0 * ((exy + exz) + eyz) + 2.0 * ((fy + fx) + fz)) + 8.0 * corner
    return {
        "X": fx / k,
        "Y": fy / k,
        "Z": fz / k,
        "XY": exy / k,
        "XZ": exz / k,
        "YZ": eyz / k,
        "XYZ": corner / k,
        "integrals": (fx, exy, corner),
        "K": k,
    }


def weights(dtype, ndim, kernel, dx, dy, dz):
    """The seven weights as scalars of dtype; the ones the case does not compute stay 1."""
    t = np.dtype(dtype).type
    dx, dy, dz = t(dx), t(dy), t(dz)
    two = t(2)
    w = {name: t(1) for name in SETS}
    if ndim == 2 and kernel == FACE_CROSSING:
        s = two * dx + two * dy
        w["X"] = (two * dy) / (two * s)
        w["Y"] = (two * dx) / (two * s)
    elif ndim == 2:
        h = np.sqrt(dx * dx + dy * dy)
        quarter = t(4) * h
        w["X"] = (two * (h - dy)) / quarter
        w["Y"] = (two * (h - dx)) / quarter
        w["XY"] = ((dx + dy) - h) / quarter
    elif kernel == FACE_CROSSING:
        ax, ay, az = dy * dz, dx * dz, dx * dy
        s = (ax + ay) + az
        w["X"], w["Y"], w["Z"] = ax / (two * s), ay / (two * s), az / (two * s)
    else:
        cc = cell_centred_weights_3d(float(dy) / float(dx), float(dz) / float(dx))
        for name in SETS:
            w[name] = t(cc[name])
    return w


def float_rounding_is_certain(value, rel=1e-11):
    """True when a double within rel of value rounds to the same float as value.

    Used for the 3D cell-centred weights of a float solve: when every weight is
    certain, the reference holds the module's float weights bit for bit even
    though its double quadrature is not.
    """
    f = np.float32(value)
    lo = np.nextafter(f, np.float32(-np.inf))
    hi = np.nextafter(f, np.float32(np.inf))
    # The rounding boundaries are the midpoints to the two adjacent floats.
    lower = (float(lo) + float(f)) / 2
    upper = (float(hi) + float(f)) / 2
    margin = rel * abs(value)
    return lower < value - margin and value + margin < upper


# ----------------------------------------------------------------------------
# Set-up: the record of one solve
# ----------------------------------------------------------------------------


class Setup:
    """What the module takes from the arrays, delta and options for one solve."""

    def __init__(self, shape, dtype, delta=None, options=None):
        options = {} if options is None else options
        self.dtype = np.dtype(dtype)
        self.t = self.dtype.type
        self.shape = tuple(shape)
        self.ndim = len(shape)
        nx, ny = shape[0], shape[1]
        nz = shape[2] if self.ndim == 3 else 1
        self.box = (nx, ny, nz)
        self.n = nx * ny * nz
        d = np.asarray([] if delta is None else delta).astype(self.dtype).ravel()
        if d.size == 0:
            spacing = (1, 1, 1)
        elif d.size == 1:
            spacing = (d[0], d[0], d[0])
        elif self.ndim == 2:
            spacing = (d[0], d[1], 1)
        elif d.size == 2:
            raise ValueError("two spacings for a 3D grid")
        else:
            spacing = (d[0], d[1], d[2])
        self.dx, self.dy, self.dz = (self.t(v) for v in spacing)
        kernel = str(options.get("Kernel", "face-crossing")).lower()
        self.kernel = CELL_CENTERED if kernel == "cell-centered" else FACE_CROSSING
        self.verbose = bool(options.get("Verbose", False))
        self.tol_rel = self.t(options.get("SolverToleranceRel", 1e-4))
        self.tol_abs = self.t(options.get("SolverToleranceAbs", 1e-4))
        self.w = weights(self.dtype, self.ndim, self.kernel, self.dx, self.dy, self.dz)
        # The neighbourhood follows nz, the weights the number of dimensions.
        self.neighbours = NEIGHBOURS[(2 if nz == 1 else 3, self.kernel)]
        self.sets = [s for s in SETS if any(name == s for _, name in self.neighbours)]

    def field(self, a):
        """An input array as a (nx, ny, nz) array of T."""
        return np.asarray(a, dtype=self.dtype).reshape(self.box, order="F")


# ----------------------------------------------------------------------------
# Stencil pieces
# ----------------------------------------------------------------------------


def _shifted(a, d, fill):
    """b[i, j, k] = a[i + di, j + dj, k + dk] inside the grid, fill beyond its edge."""
    out = np.full(a.shape, fill, dtype=a.dtype)
    target, source = [], []
    for step, size in zip(d, a.shape):
        target.append(slice(max(0, -step), size - max(0, step)))
        source.append(slice(max(0, step), size - max(0, -step)))
    out[tuple(target)] = a[tuple(source)]
    return out


def _presence(setup, mask):
    """One boolean array per neighbour: inside the grid and not NaN in the mask vector."""
    return [~np.isnan(_shifted(mask, d, np.nan)) for d, _ in setup.neighbours]


def _denominator(setup, present):
    """d = 1 - S, S the count-weighted absent weight summed in the set order, in T."""
    t = setup.t
    counts = {s: np.zeros(setup.box, dtype=np.int64) for s in setup.sets}
    for (_, name), here in zip(setup.neighbours, present):
        counts[name] += ~here
    removed = None
    for s in setup.sets:
        product = counts[s].astype(setup.dtype) * setup.w[s]
        removed = product if removed is None else removed + product
    return t(1) - removed


def _nan_where(mask, values):
    """values, with the positive quiet NaN wherever mask is NaN."""
    return np.where(np.isnan(mask), values.dtype.type(np.nan), values)


class Stencil:
    """Presence of every neighbour and the denominator d of every cell, for one mask vector."""

    def __init__(self, setup, mask):
        with np.errstate(all="ignore"):
            self.mask = mask
            self.present = _presence(setup, mask)
            self.d = _denominator(setup, self.present)


def apply_operator(setup, x, rhs, stencil=None):
    """(A x) at unmasked cells: x_c - sum over present n of (w_n x_n) / d_c, in the neighbour order.

    rhs is the mask vector; stencil, if given, is Stencil(setup, rhs).
    """
    stencil = Stencil(setup, rhs) if stencil is None else stencil
    with np.errstate(all="ignore"):
        v = x.copy()
        for (disp, name), here in zip(setup.neighbours, stencil.present):
            t = (setup.w[name] * _shifted(x, disp, 0)) / stencil.d
            v = np.where(here, v - t, v)
        return _nan_where(rhs, v)


def operator_matrix(setup, mask):
    """The operator as a dense matrix over the cells where mask is not NaN, in flat order.

    Entry (c, c) is 1 and entry (c, n) is -w_n / d_c for every present neighbour n;
    for analysing the system, not for reproducing its rounding.
    """
    stencil = Stencil(setup, mask)
    inside = ~np.isnan(mask)
    count = int(inside.sum())
    flat = np.full(setup.n, -1, dtype=np.int64)
    flat[inside.ravel(order="F")] = np.arange(count)
    index = flat.reshape(setup.box, order="F")
    matrix = np.eye(count)
    for (disp, name), here in zip(setup.neighbours, stencil.present):
        rows = here & inside
        coupling = float(setup.w[name]) / stencil.d[rows].astype(np.float64)
        matrix[index[rows], _shifted(index, disp, -1)[rows]] -= coupling
    return matrix


def build_rhs(setup, sx, sy, sz):
    """The right-hand side from the gradient components; NaN where sx is NaN."""
    t = setup.t
    sources = (sx, sy, sz)
    h = (setup.dx, setup.dy, setup.dz)
    two_d = setup.box[2] == 1
    cell_centred_3d = not two_d and setup.kernel == CELL_CENTERED
    # The float instance of a 2D grid widens to double for these steps.
    wide = np.float64 if two_d else t
    half = wide(0.5)
    with np.errstate(all="ignore"):
        stencil = Stencil(setup, sx)
        present, d = stencil.present, stencil.d
        d_wide = d.astype(wide)
        total = np.zeros(setup.box, dtype=setup.dtype)
        for (disp, name), here in zip(setup.neighbours, present):
            axes = [(a, s) for a, s in enumerate(disp) if s != 0]
            pair = {a: sources[a] + _shifted(sources[a], disp, 0) for a, _ in axes}
            if cell_centred_3d:
                parts = {a: ((pair[a] * h[a]) * t(0.5)) for a, _ in axes}
                q = None
                for a, s in axes:
                    part = parts[a] if s > 0 else -parts[a]
                    q = part if q is None else q + part
                term = (q * setup.w[name]) / d
                total = np.where(here, total - term, total)
                continue
            if len(axes) == 1:
                (a, s), = axes
                scaled = pair[a] * (t(-s) * setup.w[name])
                if two_d:
                    term = (scaled.astype(wide) * (wide(h[a]) * half)) / d_wide
                else:
                    term = ((scaled * h[a]) * t(0.5)) / d
            else:  # a 2D diagonal
                parts = [s * (pair[a].astype(wide) * (wide(h[a]) * half)) for a, s in axes]
                term = ((parts[0] + parts[1]) * (-wide(setup.w[name]))) / d_wide
            total = np.where(here, (total.astype(wide) + term).astype(setup.dtype), total)
        return _nan_where(sx, total)


def dot(a, b):
    """NaN-skipping dot product of one OpenMP thread: products rounded to T, summed in flat order."""
    t = a.dtype.type
    a, b = a.ravel(order="F"), b.ravel(order="F")
    keep = ~(np.isnan(a) | np.isnan(b))
    with np.errstate(all="ignore"):
        products = a[keep] * b[keep]
        if products.size == 0:
            return t(0)
        # The sum starts at +0, which only matters for the sign of a zero sum.
        return t(0) + np.cumsum(products, dtype=a.dtype)[-1]


# ----------------------------------------------------------------------------
# The conjugate-gradient driver
# ----------------------------------------------------------------------------


class Stream:
    """The notation state of the process's standard output and the lines written."""

    def __init__(self):
        self.scientific = False
        self.lines = []

    def number(self, value):
        value = float(value)
        return f"{value:.6e}" if self.scientific else f"{value:g}"

    def progress(self, k, e, a, converged=False):
        self.scientific = True
        tail = " [Converged]" if converged else ""
        self.lines.append(f"CG Iteration={k}; RelRes={self.number(e)}; AbsRes={self.number(a)}{tail}")


def _report_nan(a, x, sx, stream):
    """The NaN report at the end of a solve. NaN in the result inside the domain is
    reported too: the dot products skip NaN cells, so such a solve can end with a = 0."""
    if np.isnan(a) or np.any(np.isnan(x) & ~np.isnan(sx)):
        stream.lines.extend(NAN_LINES)


def conjugate_gradient(setup, sx, sy, sz, stream):
    """The restarted CG of the host driver; returns (x, history rows)."""
    t = setup.t
    n = setup.n
    tol_rel, tol_abs = setup.tol_rel, setup.tol_abs
    x = np.zeros(setup.box, dtype=setup.dtype)
    restarts = 0
    with np.errstate(all="ignore"):
        while True:  # one pass per start of the iteration
            b = build_rhs(setup, sx, sy, sz)
            stencil = Stencil(setup, b)
            r = b - apply_operator(setup, x, b, stencil)
            p = r.copy()
            norm0 = np.sqrt(dot(r, r))
            if setup.verbose:
                stream.lines.append(f"Initial Residual Norm={stream.number(norm0)}")
            history = [(0, np.float32(1), 0.0)]
            if norm0 == 0:
                # x already solves the system: report it converged. Cells
                # outside the domain hold NaN, as after any other solve.
                history.append((1, np.float32(0), 0.0))
                if setup.verbose:
                    stream.progress(0, 0.0, 0.0)
                    stream.progress(0, 0.0, 0.0, converged=True)
                x[np.isnan(sx)] = np.nan
                _report_nan(t(0), x, sx, stream)
                return x, history
            # The divergence guard compares residuals of the same solve: free of units.
            m = norm0
            k = 0
            while True:
                rho = dot(r, r)
                q = apply_operator(setup, p, b, stencil)
                pi = dot(p, q)
                alpha = rho / pi
                q = q * alpha
                r_next = r - q
                q = p * alpha
                x = x + q
                r = r_next.copy()
                rho_next = dot(r_next, r_next)
                a = np.sqrt(rho_next)
                e = a / norm0
                if a < m:
                    m = a
                if setup.verbose and k % 10 == 0:
                    stream.progress(k, e, a)
                history.append((k + 1, np.float32(e), 0.0))
                if not (e > tol_rel and a > tol_abs):
                    if setup.verbose:
                        stream.progress(k, e, a, converged=True)
                    _report_nan(a, x, sx, stream)
                    return x, history
                beta = rho_next / rho
                q = p * beta
                p = q + r_next
                diverged = float(a) > 100.0 * float(m)
                if not diverged:
                    k += 1
                    if k < n:
                        continue
                # A restart beyond the bound does not happen and is not announced.
                restarts += 1
                if restarts > RESTART_LIMIT:
                    stream.lines.append(RESTART_WARNING)
                    _report_nan(a, x, sx, stream)
                    return x, history
                if diverged:
                    tol_abs = t(1.001 * float(m))
                    stream.scientific = True
                    stream.lines.append(
                        f"==========CG Diverged! Restarting with AbsTol = {stream.number(tol_abs)}=========="
                    )
                break


def solve(sx, sy, sz, delta=None, options=None, stream=None):
    """Reference of solver(Sx, Sy, Sz, delta, options) on the host.

    Returns (pressure, history, stream): the pressure in the shape of sx, the
    (n, 3) history of dtype T and the Stream with the CG lines appended.
    """
    sx = np.asarray(sx)
    setup = Setup(sx.shape, sx.dtype, delta, options)
    stream = Stream() if stream is None else stream
    x, rows = conjugate_gradient(setup, setup.field(sx), setup.field(sy), setup.field(sz), stream)
    history = np.array([(it, rel, res) for it, rel, res in rows], dtype=setup.dtype).reshape(-1, 3)
    return x.reshape(sx.shape, order="F"), history, stream
