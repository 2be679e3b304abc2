"""A solver built once for a domain: `Solver`, which keeps the set-up that its solves share."""

from __future__ import annotations

import threading
import time
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _core
from ._checks import _METHODS, _STENCILS, _count
from ._layout import DEFAULT_INDEXING, FixedLayout, Native, check_indexing, one_of, signed_steps, solve_dtype
from ._pieces import _pieces, _reference_of
from ._solve import (
    _DCT_STENCIL, _Call, _CellsOf, _CGMethod, _dct_refusal, _Fields, _finish, _gradient_arrays,
    _MultigridMethod, _native_fields, _no_domain, _refuse_infinite, _Setting, _solve_options, _SolveMethod,
    _TransformMethod, _warm_start, _weighted_method, Indexing, Method, Reference, SolveResult, Stencil,
)
from ._transform import TransformPlan
from ._weights import Sigma, sigma_of, weighted_pieces

__all__ = ["Solver"]


def _multigrid_plan(
    inside: npt.NDArray[np.bool_], spacing: Sequence[float], stencil: str, ndim: int, dtype: np.dtype[Any],
    threads: int | None, variance: tuple[npt.NDArray[Any], ...] | None = None,
) -> Any:
    """The kept multigrid set-up of a domain given in the native layout (Fortran order), weighted by
    `variance` (native layout) where given, with the blocks and the cycle of a set-up kept for many solves: on
    small grids more threads share its loops, and its cycle visits the coarsest level once from the level above
    it."""
    return _core.MultigridPlan(inside, list(spacing), stencil, ndim, dtype, threads, variance=variance, kept=True)


def _check_out(out: object, shape: tuple[int, ...], dtype: np.dtype[Any], gradient: Sequence[Any]) -> None:
    """Refuses an `out` that cannot hold the pressure of a solve of `shape` and `dtype`, or that overlaps the
    `gradient` it is solved from (the solve would overwrite what it still reads)."""
    if out is None:
        return
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a NumPy array; got {type(out).__name__}")
    if out.shape != shape:
        raise ValueError(f"out has shape {out.shape}, the solver's domain {shape}: they must be equal")
    if out.dtype != dtype:
        raise TypeError(f"out has dtype {out.dtype}; the solve gives {dtype}")
    if not out.flags.writeable:
        raise ValueError("out is read-only")
    if any(np.may_share_memory(out, np.ma.getdata(g)) for g in gradient):
        raise ValueError("out shares memory with the gradient: the solve would overwrite the gradient it reads")


def _into(out: npt.NDArray[Any] | None, result: SolveResult) -> SolveResult:
    """The result with its pressure in `out` (unless None), copied there unless the solve wrote it there."""
    if out is not None:
        if not np.may_share_memory(result.pressure, out):
            out[...] = result.pressure
        result.pressure = out
    return result


class _PlanInto:
    """A kept multigrid plan whose solves write the pressure into `out` (core layout)."""

    def __init__(self, plan: Any, out: npt.NDArray[Any]) -> None:
        self.plan, self.out = plan, out

    def solve(self, *args: Any, **kwargs: Any) -> Any:
        return self.plan.solve(*args, out=self.out, **kwargs)


def _rebuilt(domain: npt.NDArray[np.bool_], options: dict[str, Any]) -> Solver:
    return Solver(domain, **options)


@dataclass(frozen=True)
class _Kept:
    """What a Solver keeps for one element type and one native layout (plain or mirrored)."""

    method: _SolveMethod | None  # None: no domain, nothing to solve with
    inside: npt.NDArray[np.bool_]  # the domain, native layout, Fortran order
    outside: npt.NDArray[np.bool_]
    outside_cells: _CellsOf  # of the transposed native layout: positions in its Fortran order

    @property
    def nbytes(self) -> int:
        return self.inside.nbytes + self.outside.nbytes + (0 if self.method is None else self.method.nbytes)


class Solver:
    """A solver of the pressure of gradients on one fixed domain, built once.

    Holds what does not change from one gradient field to the next: the
    layout of the grid, the domain's connected pieces (after `min_piece`),
    and the set-up of the method: the multigrid hierarchy, or the
    eigenvalues of the transform solve. Each `solve` then gives what
    `zelkor.solve` with ``mask=domain`` gives for the same gradient, to the
    tolerance, without building it again: the way to solve a series of
    snapshots that share a domain (a body mask, validated fields without
    holes). The multigrid's kept set-up shares the loops over the grid out in
    smaller blocks than a one-off solve does, so that on grids of up to some
    hundred thousand cells more threads take part, and its cycle visits the
    coarsest level less often; its pressure then differs from the fresh
    solve's within the tolerance. A given `Solver` gives the same bits on any
    thread count and from any thread.

    Parameters
    ----------
    domain : array_like of bool
        True inside the domain, of the shape of the gradients it will solve,
        2D or 3D, in the indexing `indexing` (as the `mask` of
        `zelkor.solve`). It is copied: changing it afterwards changes
        nothing.
    spacing : float or sequence of float
        As for `zelkor.solve`: one value, or one per physical axis (dx, dy[,
        dz]); negative where the array's axis runs towards -x (-y, -z).
    stencil : {"face-crossing", "cell-centered"}
        As for `zelkor.solve`.
    indexing : {"xy", "ij"}
        How the domain and the gradients are indexed, as for `zelkor.solve`.
    dtype : {None, float32, float64}
        The element type of the solves. None (the default): that of the
        gradients at each solve, as `zelkor.solve` chooses it (float32 if
        every component is float32, else float64); the set-up of an element
        type is built on the first solve that needs it, once (under a lock:
        threads that meet it together wait for one build). A given dtype:
        its set-up is built at once, and the gradients are cast to it.
    method : {"auto", "multigrid", "dct", "cg"}
        As for `zelkor.solve`, decided once for the domain: "auto" takes the
        transform solve ("dct") for a domain that is the whole grid under
        the face-crossing stencil and the multigrid for every other;
        "dct" refuses any other domain or stencil with a ValueError; "cg",
        the restarted CG of ``zelkor_gpu_bind.solver``, keeps nothing but
        the layout and the pieces.
    threads : int, optional
        Host threads of the set-up and of the solves (a solve may ask for
        others); None as for `zelkor.solve`.
    min_piece : int
        Pieces of the domain with fewer cells are dropped, as for
        `zelkor.solve`: the domain the solves see is what remains.
    sigma : None, float, array_like, sequence or "estimate"
        The standard deviation of the gradient, as for `zelkor.solve`: the
        weights belong to the set-up (a cell untrusted in every component
        leaves the domain; a sigma that varies over the domain takes the
        weighted multigrid). "estimate": each solve estimates its own
        weights, as ``zelkor.solve(..., mask=domain, sigma="estimate")``
        does, and keeps no set-up.

    Raises
    ------
    TypeError
        A domain that is not boolean, a dtype other than None, float32 and
        float64, an option of the wrong type.
    ValueError
        A domain that is not 2D or 3D or is empty, a bad spacing, an unknown
        option value, ``method="dct"`` for a domain that is not the whole
        grid or for the cell-centered stencil.

    Notes
    -----
    One `Solver` may serve several threads at once: what it keeps is not
    changed by a solve, and a set-up built on first use is built under a
    lock. It pickles as what it was built from; its set-ups are built again
    where it is unpickled. A domain with no cell inside (or none left after `min_piece`) is
    allowed: each solve then gives the "no domain" result of `zelkor.solve`.

    The native solve reads Fortran-ordered [x, y(, z)] fields, and a
    gradient held in the other memory order is solved as the mirrored grid
    without a copy (as `zelkor.solve` does): a set-up is kept for each
    layout the solves meet, the first one (for a given `dtype`) that of the
    memory order of `domain`.

    Examples
    --------
    >>> import numpy as np, zelkor
    >>> y, x = np.mgrid[0:64, 0:64] / 64
    >>> body = (x - 0.5) ** 2 + (y - 0.5) ** 2 > 0.2 ** 2
    >>> solver = zelkor.Solver(body, spacing=1 / 64)
    >>> res = solver.solve(np.where(body, 2 * x, np.nan), np.where(body, 2 * y, np.nan))
    >>> res.converged, res.method
    (True, 'multigrid')
    """

    def __init__(
        self,
        domain: npt.ArrayLike,
        *,
        spacing: float | Sequence[float] | npt.ArrayLike,
        stencil: Stencil = "face-crossing",
        indexing: Indexing = DEFAULT_INDEXING,
        dtype: npt.DTypeLike | None = None,
        method: Method = "auto",
        threads: int | None = None,
        min_piece: int = 1,
        sigma: object = None,
    ) -> None:
        stencil = one_of("stencil", stencil, _STENCILS)  # type: ignore[assignment]
        method = one_of("method", method, _METHODS)  # type: ignore[assignment]
        indexing = check_indexing(indexing)  # type: ignore[assignment]
        self._threads = _count("threads", threads, optional=True)
        pieces_min = _count("min_piece", min_piece, optional=False)
        assert pieces_min is not None
        kind = None if dtype is None else np.dtype(dtype)
        if kind is not None and kind not in (np.float32, np.float64):
            raise TypeError(f"dtype must be None, float32 or float64; got {kind}")
        user = np.asarray(domain)
        if user.dtype != np.bool_:
            raise TypeError(f"domain must be a boolean array; got dtype {user.dtype}")
        if user.ndim not in (2, 3):
            raise ValueError(f"domain must be 2D or 3D; got {user.ndim} dimension(s)")
        if user.size == 0:
            raise ValueError(f"the domain is empty (shape {user.shape})")
        self._grid = FixedLayout(user.shape, indexing, signed_steps(spacing, user.ndim))
        self._stencil: str = stencil
        weights = sigma_of(sigma, user.shape, len(self._grid.axes))
        self._sigma = weights
        self._asked = {"method": method, "min_piece": pieces_min}
        # Owned, in the solve grid's axes: a later change to `domain` is not seen.
        inside = np.array(self._grid.solve_view(user), order="K", copy=True)
        holes = weights.holes(self._grid) if isinstance(weights, Sigma) else None
        if holes is not None:
            inside &= ~holes
        self._inside, self._labels, self._pieces, self._sizes = _pieces(
            inside, self._grid, stencil, pieces_min, threads=self._threads
        )
        self._least: float | None = None
        if isinstance(weights, Sigma):
            weights.check(self._grid, self._inside)
            self._least = weights.least(self._grid, self._inside)
            method = _weighted_method(method, self._least)  # type: ignore[assignment]
            if self._least is not None and self._pieces:
                self._weighted_pieces(weights, pieces_min)
        self._count = int(self._sizes.sum())
        if method in ("auto", "dct"):
            whole = self._labels is None and self._pieces == 1
            if method == "dct" and stencil != "face-crossing":
                raise ValueError(_DCT_STENCIL)
            if method == "dct" and not whole:
                raise ValueError(_dct_refusal(int(np.count_nonzero(~inside)), pieces_min, inside.size))
            method = "dct" if whole and stencil == "face-crossing" else "multigrid"
        self._method: str = method
        self._options = {"spacing": self._grid.steps, "stencil": stencil, "indexing": indexing, "dtype": kind,
                         "method": method, "threads": self._threads, "sigma": sigma}
        self._dtype = kind
        self._kept: dict[tuple[np.dtype[Any], bool], _Kept] = {}
        self._lock = threading.Lock()
        if kind is not None:
            self._grid.check_representable(kind, method)
            self._kept_for(kind, mirrored=not inside.flags.f_contiguous and inside.flags.c_contiguous)

    def _weighted_pieces(self, weights: Sigma, min_piece: int) -> None:
        """The pieces of the weighted solves: the domain's, cut where untrusted edges alone cut it."""
        grid = self._grid
        shape = grid.solve_shape
        first = np.asfortranarray(np.where(self._inside, 0.0, np.nan))
        others = [np.zeros(shape, order="F")] * (grid.ndim - 1)
        plain = Native(False, ())
        assert self._least is not None
        variance = weights.variances(grid, plain, np.dtype(np.float64), self._least)
        self._labels, self._pieces, self._sizes = weighted_pieces(
            [first, *others], list(grid.solve_steps), self._stencil, grid.ndim, variance, grid, plain, self._threads,
            min_piece,
        )
        # Pieces that untrusted edges alone cut off, dropped by min_piece, leave the domain.
        self._inside = self._inside & (self._labels > 0)

    # --- what it was built for ----------------------------------------------

    @property
    def shape(self) -> tuple[int, ...]:
        """The shape of the domain, and of the gradients it solves."""
        return self._grid.shape

    @property
    def spacing(self) -> tuple[float, ...]:
        """The signed step of each physical axis (dx, dy[, dz])."""
        return self._grid.steps

    @property
    def indexing(self) -> str:
        """How the domain and the gradients are indexed: "xy" or "ij"."""
        return self._grid.indexing

    @property
    def stencil(self) -> str:
        """The stencil of its solves."""
        return self._stencil

    @property
    def method(self) -> str:
        """The method of its solves: "multigrid", "dct" or "cg" ("auto" decided)."""
        return self._method

    @property
    def dtype(self) -> np.dtype[Any] | None:
        """The element type of its solves; None: that of each solve's gradients."""
        return self._dtype

    @property
    def pieces(self) -> int:
        """Connected pieces of the domain (after `min_piece`)."""
        return self._pieces

    @property
    def piece_sizes(self) -> npt.NDArray[np.int64]:
        """Cells of each piece, in the order in which a C-order scan of the domain's indices first meets them."""
        return self._sizes.copy()

    @property
    def nbytes(self) -> int:
        """Bytes of what it keeps: the domain, the piece labels and the set-ups built so far."""
        with self._lock:
            kept = sum(k.nbytes for k in self._kept.values())
        return self._inside.nbytes + (0 if self._labels is None else self._labels.nbytes) + kept

    def __repr__(self) -> str:
        with self._lock:
            built = [f"{dtype}{' mirrored' if mirrored else ''}" for dtype, mirrored in self._kept]
        return (
            f"Solver(shape={self.shape}, spacing={self.spacing}, indexing={self.indexing!r}, "
            f"stencil={self.stencil!r}, method={self.method!r}, dtype={None if self.dtype is None else str(self.dtype)}, "
            f"pieces={self.pieces}, set-ups=[{', '.join(built)}], nbytes={self.nbytes})"
        )

    def __reduce__(self) -> tuple[Any, ...]:
        # Pickled as what it is built from (the domain after min_piece, which
        # drops nothing more): the set-ups are built again where it is
        # unpickled, e.g. once in each process of a cluster.
        return (_rebuilt, (self._grid.user_view(self._inside), self._options))

    # --- the set-ups ---------------------------------------------------------

    def _kept_for(self, dtype: np.dtype[Any], *, mirrored: bool) -> _Kept:
        """The set-up of one element type and native layout: built on first use, once."""
        key = (dtype, mirrored)
        kept = self._kept.get(key)
        if kept is None:
            with self._lock:
                kept = self._kept.get(key)
                if kept is None:
                    kept = self._build(dtype, mirrored)
                    self._kept[key] = kept
        return kept

    def _build(self, dtype: np.dtype[Any], mirrored: bool) -> _Kept:
        grid = self._grid
        inside = np.asfortranarray(self._inside.T if mirrored else self._inside)
        steps = list(grid.solve_steps[::-1] if mirrored else grid.solve_steps)
        method: _SolveMethod | None = None
        if not self._pieces:
            pass
        elif self._method == "dct":
            method = _TransformMethod(TransformPlan(inside.shape, steps, dtype, threads=self._threads))
        elif self._method == "cg":
            method = _CGMethod(steps, self._stencil, grid.ndim)
        else:
            variance = None
            if self._least is not None:
                assert isinstance(self._sigma, Sigma)
                variance = self._sigma.variances(grid, Native(mirrored, ()), dtype, self._least)
            method = _MultigridMethod(
                _multigrid_plan(inside, steps, self._stencil, grid.ndim, dtype, self._threads, variance)
            )
        return _Kept(method, inside, ~inside, _CellsOf(~inside.T))

    # --- solving ---------------------------------------------------------------

    def solve(
        self,
        Sx: npt.ArrayLike,
        Sy: npt.ArrayLike,
        Sz: npt.ArrayLike | None = None,
        *,
        rtol: float = 1e-6,
        atol: float = 0.0,
        x0: npt.ArrayLike | None = None,
        reference: Reference = "mean",
        maxiter: int | None = None,
        threads: int | None = None,
        uncertainty: int | None = None,
        seed: int | np.random.Generator | None = None,
        out: npt.NDArray[np.floating[Any]] | None = None,
    ) -> SolveResult:
        """The pressure of one gradient field on the solver's domain.

        Parameters
        ----------
        Sx, Sy, Sz : array_like
            The gradient, as for `zelkor.solve`, of the solver's shape and
            indexing. Inside the domain every component is finite (NaN,
            masked or infinite there: a ValueError); outside it the values
            are not read.
        rtol, atol, x0, reference, maxiter :
            As for `zelkor.solve` (a transform solve needs no `x0` and has no
            iterations: `maxiter`, `rtol` and `atol` play no part in it).
        threads : int, optional
            Host threads of this solve; None: those the solver was built
            with.
        uncertainty : int, optional
            K >= 2: the standard deviation of the pressure under the noise
            of the solver's `sigma`, as for `zelkor.solve` (``result.uncertainty``),
            from K draws solved with one set-up built for them. Needs the
            solver's `sigma`.
        seed : None, int or numpy.random.Generator
            The draws' generator, as for `zelkor.solve`.
        out : ndarray, optional
            A writeable array of the solver's shape and of the solve's dtype
            that receives the pressure, as NumPy's ``out=``: the result's
            ``pressure`` is then `out` (one snapshot of a stack of results,
            say). The multigrid writes into it as it solves when its memory
            order is that of the gradient; otherwise the pressure is copied
            in. It may be `x0` itself, and must share no memory with the
            gradient; what it held is lost, also when the solve raises.

        Returns
        -------
        SolveResult
            What ``zelkor.solve(Sx, Sy, Sz, mask=domain, ...)`` with the
            solver's options returns.

        Raises
        ------
        ValueError
            A gradient of another shape, NaN, masked or infinite at cells
            inside the domain (the message gives how many and the index of
            the first, in the solver's indexing), an `out` of another shape
            or read-only, and as `zelkor.solve`.
        TypeError, MemoryError, KeyboardInterrupt
            As `zelkor.solve`; TypeError also for an `out` that is not an
            ndarray of the solve's dtype.

        Warns
        -----
        ConvergenceWarning
            As `zelkor.solve`.
        """
        from . import _uncertainty

        start = time.perf_counter()
        grid = self._grid
        options = _solve_options(self._method, rtol, atol, maxiter, self._threads if threads is None else threads)
        draws = _uncertainty.draws_of(uncertainty, seed)
        if draws is not None and self._sigma is None:
            raise ValueError(f"{_uncertainty.NO_SIGMA} (Solver(..., sigma=))")
        user, component_masks = _gradient_arrays(Sx, Sy, Sz)
        if user[0].shape != grid.shape:
            raise ValueError(f"Sx has shape {user[0].shape}, the solver's domain {grid.shape}: they must be equal")
        dtype = solve_dtype(user) if self._dtype is None else self._dtype
        _check_out(out, grid.shape, np.dtype(dtype), user)
        if isinstance(self._sigma, str):
            return _into(out, self._solve_estimated(user, component_masks, options, x0, reference, draws, start))
        if self._dtype is None:
            grid.check_representable(dtype, self._method)
        fields = _native_fields(grid, user, dtype, self._method)
        kept = self._kept_for(dtype, mirrored=fields.native.mirrored)
        method = kept.method
        if isinstance(method, _MultigridMethod) and out is not None:
            into = fields.native.view(grid.solve_view(out))
            if into.flags.f_contiguous:
                method = _MultigridMethod(_PlanInto(method.plan, into))

        # A multigrid set-up checks the gradient inside its domain itself, in
        # the pass that forms the right-hand side; masks of the components
        # make a domain of their own, checked here.
        masked = grid.domain_mask(component_masks)
        native_check = isinstance(kept.method, _MultigridMethod) and masked is None
        if isinstance(kept.method, _TransformMethod) and masked is None:
            pass  # a domain of the whole grid: nothing lies outside it, and the transform checks the rest
        elif native_check:
            # The native solve takes its domain from the first field's NaN:
            # a finite Sx outside the domain is read at the outside cells alone.
            if not np.isnan(kept.outside_cells.of(fields.core[0].T)).all():
                fields.nan_outside(kept.outside)
        else:
            self._check_domain(fields, kept, masked, options.threads)
        target, value = _reference_of(reference, grid, self._inside) if self._pieces else (None, 0.0)
        guess = _warm_start(x0, grid, fields.native, dtype, needed=self._method != "dct")
        if method is None:
            outcome = _no_domain(fields.core[0].shape, dtype)
        elif native_check:
            assert isinstance(method, _MultigridMethod)
            outcome = method.run(fields, options, guess, check=True)
            if outcome.reason == "domain mismatch":
                self._check_domain(fields, kept, masked, options.threads)
                raise AssertionError("the native solve found a gradient not finite inside the domain, the check none")
        elif isinstance(kept.method, _TransformMethod) and masked is None:
            # The transform sees a gradient not finite anywhere in its
            # transformed right-hand side (a NaN or an infinity reaches the
            # sum of every cell's): the check then says where.
            try:
                outcome = kept.method.run(fields, options, guess)
            except ValueError:
                self._check_domain(fields, kept, masked, options.threads)
                raise
        else:
            outcome = method.run(fields, options, guess)
        result = _finish(
            start, grid, fields, self._method, kept.method is not None and kept.method.zero_means, outcome,
            kept.inside, self._labels, self._pieces, self._sizes.copy(), target, value, self._stencil, options,
        )
        if isinstance(self._sigma, Sigma):
            result.sigma = self._sigma.user_parts(grid)
            if draws is not None:
                setting = _Setting(grid, self._inside, self._labels, self._pieces, target, self._stencil,
                                   np.dtype(dtype), options, self._sigma, self._least, self._method == "dct")
                result.uncertainty = _uncertainty.pressure_std(setting, draws)
                result.seconds = time.perf_counter() - start
        return _into(out, result)

    def _solve_estimated(
        self, user: list[npt.NDArray[Any]], component_masks: list[npt.NDArray[np.bool_] | None], options: Any,
        x0: npt.ArrayLike | None, reference: Reference, draws: Any, start: float,
    ) -> SolveResult:
        """A solve that estimates its own weights, on the solver's domain (as `zelkor.solve` with its mask)."""
        from . import _uncertainty
        from ._estimate import solve_estimated

        grid = self._grid
        if self._dtype is not None:
            user = [np.asarray(a, dtype=self._dtype) for a in user]
        call = _Call(user, component_masks, grid.steps, self._stencil, str(self._asked["method"]), grid.indexing,
                     grid.user_view(self._inside), reference, int(self._asked["min_piece"]), options, "cpu", x0)
        done = solve_estimated(call, stacklevel=5)
        if draws is not None:
            done.result.uncertainty = _uncertainty.pressure_std(done.setting, draws)
        done.result.seconds = time.perf_counter() - start
        return done.result

    def _check_domain(
        self, fields: _Fields, kept: _Kept, masked: npt.NDArray[np.bool_] | None, threads: int | None,
    ) -> None:
        """Refuses a gradient that is NaN, masked or infinite inside the kept domain; gives the first field NaN
        outside it where it is not."""
        grid = self._grid
        # The kept domain, checked against the gradient's NaN and masks in one
        # pass: the cells it finds inside are those of the domain, or fewer.
        domain = kept.inside
        if masked is not None:
            domain = domain & np.asfortranarray(fields.native.view(masked))
        core = fields.core
        found, count, infinite_count, stray = _core.domain_of(core[0], core[1], fields.sz, domain, threads)
        if count != self._count:
            first = grid.first_cell(self._inside & ~fields.native.view(found))
            raise ValueError(
                f"the gradient is NaN or masked at {self._count - count} cell(s) inside the solver's domain, the "
                f"first at index {first}: solve it with a Solver of its own domain, or zelkor.solve"
            )
        if infinite_count:
            _refuse_infinite(fields, self._inside, grid, infinite_count)
        if stray and self._pieces:
            fields.nan_outside(kept.outside)  # the native solve takes its domain from the first field's NaN
