"""The ``zelkor`` command line: ``zelkor solve`` and ``zelkor info``.

Errors are one line on standard error, "zelkor: error: ...", warnings one line
each, "zelkor: warning: ...", and a solve ends with a one-line summary there
(silenced by ``-q``).  Exit codes are in `EXIT_CODES`; an interrupted run
leaves no output behind.
"""

from __future__ import annotations

import argparse
import contextlib
import glob
import logging
import os
import signal
import sys
import threading
import time
import warnings
from collections.abc import Callable, Iterator
from types import FrameType, ModuleType
from typing import TYPE_CHECKING, Any, Literal, NoReturn, TextIO

import numpy as np

from ._checks import _METHODS

if TYPE_CHECKING:
    import xarray

__all__ = ["EXIT_CODES", "main"]

EXIT_CODES = {
    0: "every snapshot solved and converged",
    1: "error (a file that cannot be read or written, a missing variable, a bad grid)",
    2: "bad command line",
    3: "written, but a snapshot did not converge or had no cell to solve",
    130: "interrupted (Ctrl-C)",
    143: "terminated (SIGTERM)",
}
_NOT_CONVERGED = 3

log = logging.getLogger("zelkor")

# A series is solved and written in blocks of about this many bytes of input.
_BLOCK_BYTES = 256 * 2**20


class _Failure(Exception):
    """A run that cannot go on; its message is the one line the user sees."""


class _Terminated(BaseException):
    """SIGTERM, turned into an exception so that the output is cleaned up."""


# Set by the SIGTERM handler, which also raises _Terminated. Python drops an
# exception raised while it runs a finalizer or a weakref callback ("Exception
# ignored in ..."), and a signal can land there: the run then checks this at
# its own safe points (before writing, and between the tasks of a series).
_terminating = threading.Event()


def _check_terminated() -> None:
    if _terminating.is_set():
        raise _Terminated()


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"zelkor: error: {message}\n")


def _float_list(text: str) -> list[float]:
    try:
        values = [float(v) for v in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected numbers separated by commas, got {text!r}") from None
    if len(values) not in (1, 2, 3) or not all(np.isfinite(v) and v > 0 for v in values):
        raise argparse.ArgumentTypeError(f"expected 1 to 3 positive numbers, got {text!r}")
    return values


def _names(text: str) -> list[str]:
    names = [v.strip() for v in text.split(",") if v.strip()]
    if len(names) not in (2, 3):
        raise argparse.ArgumentTypeError(f"expected 2 or 3 variable names separated by commas, got {text!r}")
    return names


def _tolerance(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not (np.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"expected a number >= 0, got {text!r}")
    return value


def _whole_number(low: int, what: str) -> Callable[[str], int]:
    """The argument type of an integer of at least `low` (`what` it is, for the message)."""
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = low - 1
        if value < low:
            raise argparse.ArgumentTypeError(f"expected {what}, got {text!r}")
        return value

    return parse


_positive_int = _whole_number(1, "a positive integer")
_draws = _whole_number(2, "a count of draws of at least 2")
_seed = _whole_number(0, "an integer >= 0")


def _sigma(text: str) -> float | str | tuple[str, ...]:
    """--sigma: a positive number, "estimate", or one variable name or one per component."""
    try:
        value = float(text)
    except ValueError:
        pass
    else:
        if not (np.isfinite(value) and value > 0):
            raise argparse.ArgumentTypeError(f"expected a positive finite number, 'estimate' or variable names, "
                                             f"got {text!r}")
        return value
    if text.strip() == "estimate":
        return "estimate"
    names = [v.strip() for v in text.split(",")]
    if not all(names) or len(names) not in (1, 2, 3):
        raise argparse.ArgumentTypeError(f"expected a number, 'estimate', a variable name or 2 or 3 names "
                                         f"separated by commas, got {text!r}")
    return names[0] if len(names) == 1 else tuple(names)


_COORD_RTOL_HELP = "how far, in cells, coordinates may stray from uniform steps (printed round-off)"


def _epilog() -> str:
    return "exit codes:\n" + "\n".join(f"  {code:<4} {text}" for code, text in EXIT_CODES.items())


def _parser() -> argparse.ArgumentParser:
    from . import __version__
    from .io import FORMATS

    parser = _Parser(prog="zelkor", description="Pressure from a measured pressure-gradient field.",
                     epilog=_epilog(), formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"zelkor {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=_Parser)

    solve = sub.add_parser("solve", help="solve for the pressure and write it to a file",
                           description="Solve for the pressure of a gradient (or velocity) file and write it.",
                           epilog=_epilog(), formatter_class=argparse.RawDescriptionHelpFormatter)
    solve.add_argument("input", metavar="INPUT", nargs="+",
                       help="NetCDF, Zarr, HDF5, .mat, .npz or PIV file, PIV folder, or PIV files "
                            "(several, or a quoted glob such as 'run/*.vc7', taken in natural order)")
    solve.add_argument("-o", "--output", required=True, metavar="OUTPUT",
                       help="output file; its suffix (.nc, .zarr, .h5, .mat, .npz) sets the format")
    solve.add_argument("--format", choices=FORMATS, help="output format, in place of the suffix's")
    solve.add_argument("--overwrite", action="store_true",
                       help="replace an existing output (only a file, or a Zarr store for zarr)")
    solve.add_argument("-q", "--quiet", action="store_true", help="no summary line on success")
    solve.add_argument("--vars", type=_names, metavar="DPDX,DPDY[,DPDZ]",
                       help="gradient variables (default: dpdx,dpdy and dpdz when present)")
    solve.add_argument("--time-dim", metavar="DIM", help="dimension of the snapshots of a series")
    solve.add_argument("--spacing", type=_float_list, metavar="DX,DY[,DZ]",
                       help="cell sizes, in place of the coordinates' steps (or where there are none)")
    solve.add_argument("--indexing", choices=("ij", "xy"),
                       help="for dimensions not named x, y, z: ij = the first is x, xy = the last is x (default)")
    solve.add_argument("--stencil", choices=("face-crossing", "cell-centered"), default="face-crossing")
    solve.add_argument("--method", choices=_METHODS, default="auto",
                       help="auto (default): dct for a grid without holes under the face-crossing stencil, "
                            "else multigrid")
    solve.add_argument("--rtol", type=float, default=1e-6, help="relative tolerance (default 1e-6)")
    solve.add_argument("--atol", type=float, default=0.0, help="absolute tolerance (default 0)")
    solve.add_argument("--maxiter", type=_positive_int, help="iteration limit of each solve")
    solve.add_argument("--coord-rtol", type=_tolerance, metavar="RTOL", help=_COORD_RTOL_HELP)
    solve.add_argument("--workers", type=_positive_int, help="snapshots solved at once (default: one per core)")
    solve.add_argument("--chunk", type=_positive_int,
                       help="snapshots read, solved and written at a time (default: about 256 MB of input)")
    solve.add_argument("--mat-version", choices=("5", "7.3"), default="5", help="MATLAB output version")
    progress = solve.add_mutually_exclusive_group()
    progress.add_argument("--progress", dest="progress", action="store_true", default=None,
                          help="always show a progress bar (needs tqdm)")
    progress.add_argument("--no-progress", dest="progress", action="store_false")
    noise = solve.add_argument_group("uncertainty")
    noise.add_argument("--sigma", type=_sigma, metavar="VALUE|estimate|VAR[,VAR...]",
                       help="standard deviation of the measured gradient, in its units, to weight the solve by: "
                            "a number; 'estimate', found from the part of the gradient that no pressure explains; "
                            "a variable of INPUT for every component; or one variable per component. With "
                            "--from-velocity: that of the velocity, in its units, or its variables (u_sigma,v_sigma)")
    noise.add_argument("--uncertainty", type=_draws, metavar="K",
                       help="also write p_sigma, the standard deviation of the pressure from K draws of the "
                            "noise that --sigma gives (needs --sigma)")
    noise.add_argument("--seed", type=_seed, metavar="N",
                       help="seed of the draws (default: a fresh one, written in the attributes of p_sigma)")
    velocity = solve.add_argument_group("from velocity")
    velocity.add_argument("--from-velocity", action="store_true",
                          help="INPUT holds velocity (u, v[, w]): form the pressure gradient first")
    velocity.add_argument("--rho", type=float, help="density (kg/m^3), needed with --from-velocity")
    velocity.add_argument("--mu", type=float, default=0.0, help="dynamic viscosity (Pa s), default 0")
    velocity.add_argument("--dt", help="time between snapshots (s), or 'coords' for the time coordinate")
    velocity.add_argument("--smoothing", choices=("auto", "fit", "none"), default="auto",
                          help="derivatives of the velocity: 'fit' a local quadratic least-squares fit, 'none' the "
                               "differences of the neighbours, 'auto' (default) the fit where the data carry noise")

    info = sub.add_parser("info", help="show the variables, dimensions and spacings of a file",
                          description="Show the variables, dimensions, shapes and spacings of a file.")
    info.add_argument("input", metavar="INPUT")
    info.add_argument("--vars", type=_names, metavar="DPDX,DPDY[,DPDZ]", help="gradient variables to describe")
    info.add_argument("--time-dim", metavar="DIM")
    info.add_argument("--coord-rtol", type=_tolerance, metavar="RTOL", help=_COORD_RTOL_HELP)
    return parser


def main(argv: list[str] | None = None) -> int:
    """Run the command line; returns the exit code."""
    parser = _parser()
    try:
        args = parser.parse_args(argv)
        if args.command == "solve":
            _check_options(parser, args)
    except SystemExit as stop:  # --help, or a bad command line (already reported)
        return int(stop.code or 0)
    logging.basicConfig(level=logging.WARNING, format="zelkor: %(message)s")
    _terminating.clear()
    previous = _catch_sigterm()
    try:
        with _one_line_warnings():
            if args.command == "info":
                return _info(args)
            return _solve(args)
    except _Failure as e:
        return _fail(str(e))
    except KeyError as e:
        return _fail(str(e.args[0]) if e.args else "missing key")
    except (ValueError, TypeError, OSError, ImportError, RuntimeError, MemoryError) as e:
        return _fail(str(e) or type(e).__name__)
    except KeyboardInterrupt:
        print("zelkor: interrupted", file=sys.stderr)
        return 130
    except _Terminated:
        print("zelkor: terminated", file=sys.stderr)
        return 143
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


def _check_options(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Options of `zelkor solve` that need one another (a bad command line: exit code 2)."""
    if args.uncertainty is not None and args.sigma is None:
        parser.error("--uncertainty needs --sigma (the noise the draws are made of)")
    if args.seed is not None and args.uncertainty is None:
        parser.error("--seed goes with --uncertainty")
    if args.sigma == "estimate" and args.from_velocity:
        parser.error("--sigma estimate does not go with --from-velocity: give the velocity's standard deviation")


@contextlib.contextmanager
def _one_line_warnings() -> Iterator[None]:
    """Warnings shown as "zelkor: warning: <text>", each on one line, for this run only."""
    def show(message: Warning | str, category: type[Warning], filename: str, lineno: int,
             file: TextIO | None = None, line: str | None = None) -> None:
        text = " ".join(str(message).split())
        print(f"zelkor: warning: {text}", file=sys.stderr if file is None else file)

    with warnings.catch_warnings():
        if not sys.warnoptions:  # python -W ... sets the user's own filters
            warnings.simplefilter("default")
        warnings.showwarning = show
        yield


def _fail(message: str) -> int:
    print(f"zelkor: error: {message.splitlines()[0] if message else 'failed'}", file=sys.stderr)
    return 1


def _catch_sigterm() -> Any:
    if threading.current_thread() is not threading.main_thread():
        return None

    def terminate(signum: int, frame: FrameType | None) -> None:
        _terminating.set()
        raise _Terminated()

    return signal.signal(signal.SIGTERM, terminate)


def _open(path: str, chunks: Any = None) -> xarray.Dataset:
    from . import io

    if not os.path.exists(path):
        raise _Failure(f"no such file or folder: {path}")
    return io.open(path, chunks=chunks) if chunks is not None else io.open(path)


def _has_dask() -> bool:
    try:
        import dask.array  # noqa: F401
    except ImportError:
        return False
    return True


def _gradient_names(ds: xarray.Dataset, given: list[str] | None) -> list[str]:
    if given:
        return list(given)
    names = [n for n in ("dpdx", "dpdy", "dpdz") if n in ds.data_vars]
    if names[:2] != ["dpdx", "dpdy"]:
        have = ", ".join(map(str, ds.data_vars)) or "none"
        raise _Failure(f"no gradient variables dpdx, dpdy in the input (variables: {have}); name them with --vars")
    return names


def _refuse_velocity(ds: xarray.Dataset, names: list[str], source: str) -> None:
    """A velocity field given as a gradient would "solve" to a meaningless field: point to --from-velocity."""
    from ._units import velocity_factor

    def units(n: str) -> Any:
        return ds[n].attrs.get("units") if n in ds.variables else None

    if names is None:
        if any(n in ds.data_vars for n in ("dpdx", "dpdy")):
            return
        names = [n for n in ("u", "v", "w") if n in ds.data_vars]
        if len(names) < 2:
            return
    if not all(n in ds.variables for n in names):
        return  # the solve names the missing one
    fast = [n for n in names if velocity_factor(units(n)) is not None]
    bare = set(names) <= {"u", "v", "w"} and all(units(n) is None for n in names)
    if fast or bare:
        what = f" (units {units(fast[0])})" if fast else ""
        raise _Failure(f"{source}: {', '.join(names)} are velocities{what}, not a pressure gradient: "
                       f"use --from-velocity (with --rho)")


def _inputs(items: list[str]) -> list[str]:
    """The inputs: each path as given, or a glob pattern's matches in natural order."""
    from .io import natural_key

    paths: list[str] = []
    for item in items:
        if os.path.exists(item) or not any(c in item for c in "*?["):
            if not os.path.exists(item):
                raise _Failure(f"no such file or folder: {item}")
            paths.append(item)
            continue
        found = sorted(glob.glob(item), key=natural_key)
        if not found:
            raise _Failure(f"{item}: no file matches this pattern")
        paths.extend(found)
    return paths


def _one_input(paths: list[str], from_velocity: bool) -> Any:
    """The input as a path, or as a list of PIV files (a series)."""
    if len(paths) == 1:
        return paths[0]
    from .piv import is_piv_file

    other = next((p for p in paths if not is_piv_file(p)), None)
    if other is not None:
        raise _Failure(f"{other}: several inputs must all be PIV files, read as one series")
    if not from_velocity:
        raise _Failure(f"{paths[0]}: PIV files hold velocities, not a pressure gradient: "
                       f"use --from-velocity (with --rho)")
    return paths


def _dims(ds: xarray.Dataset, grad: list[str], time_dim: str | None, indexing: str) -> tuple[Any, ...] | None:
    """The spatial dims in x, y, z order for --indexing, else None (zelkor's own rule)."""
    if indexing is None:
        return None
    from ._layout.labelled import _axis_name, time_dimension

    # Before the layout reads the names: --indexing is what tells dimensions
    # that are not named x, y or z apart.
    time = time_dim if time_dim is not None else time_dimension(ds, grad)
    stored: list[Any] = [d for d in ds[grad[0]].dims if d != time]
    if all(_axis_name(ds, d) is not None for d in stored):
        return None  # the names say which is which
    return tuple(stored) if indexing == "ij" else tuple(reversed(stored))


def _solve(args: argparse.Namespace) -> int:
    from . import io

    start = time.perf_counter()
    paths = _inputs(args.input)
    try:
        io.check_output(args.output, paths, format=args.format, overwrite=args.overwrite)
    except FileExistsError:
        raise _Failure(f"{args.output}: the output exists (--overwrite replaces it)") from None
    args.input = _one_input(paths, args.from_velocity)
    if args.from_velocity:
        _solve_velocity(args)
    else:
        if args.rho is not None or args.dt is not None:
            raise _Failure("--rho and --dt go with --from-velocity")
        _solve_gradient(args)
    return _report(args, time.perf_counter() - start)


def _solve_options(args: argparse.Namespace) -> dict[str, Any]:
    kw = {"stencil": args.stencil, "method": args.method, "rtol": args.rtol, "atol": args.atol}
    if args.maxiter is not None:
        kw["maxiter"] = args.maxiter
    for key in ("sigma", "uncertainty", "seed"):
        if getattr(args, key) is not None:
            kw[key] = getattr(args, key)
    kw.update(_grid_options(args))
    return kw


def _grid_options(args: argparse.Namespace) -> dict[str, Any]:
    """The options of the grid check: how far coordinates may stray from uniform steps."""
    return {} if args.coord_rtol is None else {"coord_rtol": args.coord_rtol}


def _solve_gradient(args: argparse.Namespace) -> None:
    from . import io
    from .dataset import layout, solve_dataset
    from .series import TASK_PREFIX, available_cores, progress_bar

    kw = _solve_options(args)
    grid = _grid_options(args)
    lazy = _has_dask()
    ds = _open(args.input, chunks={} if lazy else None)
    try:
        _refuse_velocity(ds, args.vars, args.input)
        grad = _gradient_names(ds, args.vars)
        dims = _dims(ds, grad, args.time_dim, args.indexing)
        lay = layout(ds, grad, time_dim=args.time_dim, dims=dims, spacing=args.spacing, **grid)
        keep = [n for n in ds.data_vars if n in grad or n in _sigma_names(args.sigma)]
        if lay.time is None or not lazy:
            ds = ds[keep].load()
            p = solve_dataset(ds, grad, time_dim=lay.time, dims=dims, spacing=args.spacing,
                              workers=args.workers, progress=args.progress, **kw)
            _write(io, p, args)
            return
        ds.close()

        # A series: read, solve and write one block of snapshots at a time.
        nt = ds.sizes[lay.time]
        itemsize = max(ds[n].dtype.itemsize for n in grad)
        cells = int(np.prod([ds.sizes[d] for d in lay.spatial]))
        fields = len(grad) + len(_sigma_names(args.sigma))  # read per snapshot
        chunk = args.chunk or max(1, min(nt, _BLOCK_BYTES // max(1, cells * itemsize * fields)))
        ds = _open(args.input, chunks={lay.time: chunk})
        workers = args.workers or max(1, min(available_cores(), -(-nt // chunk)))
        kw["threads"] = max(1, available_cores() // workers)
        p = solve_dataset(ds[keep], grad, time_dim=lay.time, dims=dims, spacing=args.spacing, **kw)
        import dask

        bar = progress_bar(nt, args.progress)
        with dask.config.set(scheduler="threads", num_workers=workers), _Progress(bar, TASK_PREFIX):
            _write(io, p, args)
    finally:
        ds.close()


def _sigma_names(sigma: Any) -> tuple[str, ...]:
    """The variables --sigma names."""
    if sigma is None or isinstance(sigma, float) or sigma == "estimate":
        return ()
    return (sigma,) if isinstance(sigma, str) else tuple(sigma)


def _write(io: ModuleType, p: Any, args: argparse.Namespace) -> None:
    _check_terminated()
    io.write(p, args.output, format=args.format, mat_version=args.mat_version, overwrite=args.overwrite)


def _report(args: argparse.Namespace, seconds: float) -> int:
    """The summary line, from what was written; exit code 3 when a snapshot failed."""
    from . import io

    out = io.open(args.output, format=args.format, **({"chunks": {}} if _has_dask() else {}))
    try:
        p = out["p"]
        # The figures the solve wrote beside the pressure; the pressure itself
        # is not read again.
        if "converged" in out.coords and out["converged"].ndim == 1:  # a series: figures per snapshot
            converged = np.asarray(out["converged"].values, dtype=bool)
            iterations = np.asarray(out["iterations"].values) if "iterations" in out.coords else None
            reasons = np.asarray(out["reason"].values, dtype=str) if "reason" in out.coords else None
        else:
            converged = np.array([bool(p.attrs.get("converged", True))])
            iterations = np.array([p.attrs["iterations"]]) if "iterations" in p.attrs else None
            reasons = np.array([str(p.attrs["reason"])]) if "reason" in p.attrs else None
    finally:
        out.close()
    empty = np.zeros(converged.shape, bool) if reasons is None else reasons == "no domain"
    converged &= ~empty
    n, ok = converged.size, int(np.count_nonzero(converged))
    text = f"{args.output}: converged {ok} of {n}"
    if iterations is not None and iterations.size:
        lo, hi = int(iterations.min()), int(iterations.max())
        text += f", {lo} iterations" if lo == hi else f", {lo}-{hi} iterations"
    text += f", {seconds:.2f} s"
    failed = []
    if not (converged | empty).all():
        failed.append(f"{np.count_nonzero(~converged & ~empty)} did not converge")
    if empty.any():
        failed.append(f"{np.count_nonzero(empty)} had no cell to solve")
    if failed:
        print(f"zelkor: {text} ({', '.join(failed)})", file=sys.stderr)
        return _NOT_CONVERGED
    if not args.quiet:
        print(f"zelkor: {text}", file=sys.stderr)
    return 0


class _Progress:
    """Advances a progress bar as the Dask tasks of a series finish, and stops
    the series at the next task once SIGTERM has come."""

    def __init__(self, bar: Any, prefix: str) -> None:
        self.bar, self.prefix = bar, prefix
        self.callback: Any = None

    def __enter__(self) -> _Progress:
        from dask.callbacks import Callback

        def start(key: Any, dsk: Any, state: Any) -> None:
            _check_terminated()

        def done(key: Any, result: Any, dsk: Any, state: Any, worker_id: Any) -> None:
            _check_terminated()
            if self.bar is None:
                return
            name = key if isinstance(key, str) else key[0] if isinstance(key, tuple) else ""
            if isinstance(name, str) and name.startswith(self.prefix):
                first, stop = name[len(self.prefix):].split("-")[:2]
                self.bar.update(int(stop) - int(first))

        self.callback = Callback(pretask=start, posttask=done)
        self.callback.__enter__()
        return self

    def __exit__(self, *exc: object) -> Literal[False]:
        if self.callback is not None:
            self.callback.__exit__(*exc)
        if self.bar is not None:
            self.bar.close()
        return False


def _solve_velocity(args: argparse.Namespace) -> None:
    from . import io
    from .velocity import pressure_from_velocity

    kw = _solve_options(args)
    if args.rho is None:
        raise _Failure("--from-velocity needs --rho (the density)")
    if args.indexing is not None or args.spacing is not None or args.vars is not None:
        raise _Failure("--vars, --spacing and --indexing do not go with --from-velocity")
    if isinstance(args.input, list):
        from .piv import read_piv_series

        ds = read_piv_series(args.input)
    else:
        ds = io.open(args.input).load()  # PIV files and folders too, failing in one line that names the file
    dt = args.dt
    if dt is not None and dt != "coords":
        try:
            dt = float(dt)
        except ValueError:
            raise _Failure(f"--dt must be a number or 'coords', got {args.dt!r}") from None
    out = pressure_from_velocity(ds, rho=args.rho, mu=args.mu, dt=dt, time_dim=args.time_dim,
                                 smoothing=args.smoothing, **kw)
    _write(io, out, args)


def _info(args: argparse.Namespace) -> int:
    from .dataset import coordinate_step, layout

    grid = _grid_options(args)
    ds = _open(args.input, chunks={} if _has_dask() else None)
    try:
        from . import io

        lines = [f"{args.input}: {io.detect_format(args.input)}"]
        lines.append("dimensions: " + (", ".join(f"{d} = {n}" for d, n in ds.sizes.items()) or "none"))
        lines.append("coordinates:")
        for name, c in ds.coords.items():
            lines.append("  " + _describe(name, c) + _step_text(coordinate_step, name, c, grid))
        lines.append("variables:")
        for name, v in ds.data_vars.items():
            lines.append("  " + _describe(name, v))
        try:
            grad = _gradient_names(ds, args.vars)
        except _Failure:
            grad = None
        if grad is not None:
            try:
                lay = layout(ds, grad, time_dim=args.time_dim, **grid)
            except ValueError as e:
                lines.append(f"grid of {', '.join(grad)}: {e}")
            else:
                lines.append(f"grid of {', '.join(grad)}: " + _grid_text(ds, lay))
        print("\n".join(lines))
        return 0
    finally:
        ds.close()


def _grid_text(ds: xarray.Dataset, lay: Any) -> str:
    axes = []
    for axis, dim, h, sign in zip("xyz", lay.spatial, lay.spacing, lay.sign):
        units = ds[dim].attrs.get("units") if dim in ds.coords else None
        axes.append(f"{axis} = {dim} (spacing {h:g}{' ' + str(units) if units else ''}{', descending' if sign < 0 else ''})")
    text = ", ".join(axes)
    if lay.time:
        text += f"; {ds.sizes[lay.time]} snapshots along {lay.time}"
    if lay.units:
        text += f"; p in {lay.units}"
    return text


def _describe(name: Any, v: Any) -> str:
    shape = " x ".join(map(str, v.shape)) or "scalar"
    units = f"  [{v.attrs['units']}]" if "units" in v.attrs else ""
    return f"{name}  ({', '.join(map(str, v.dims))})  {v.dtype}  {shape}{units}"


def _step_text(step_of: Any, name: Any, c: Any, grid: dict[str, Any]) -> str:
    from ._layout.labelled import COORD_RTOL

    if c.dims != (name,) or not np.issubdtype(c.dtype, np.number) or c.size < 2:
        return ""
    try:
        step = step_of(c.values, str(name), grid.get("coord_rtol", COORD_RTOL))
    except ValueError:
        return "  not uniform"
    return f"  step {step:g}" + ("  (descending)" if step < 0 else "")
