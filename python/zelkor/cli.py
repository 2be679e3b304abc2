"""The ``zelkor`` command line: ``zelkor solve`` and ``zelkor info``.

Errors are one line on standard error, "zelkor: error: ...", with exit code 1
for a failed run (missing file or variable, bad grid), 2 for a bad command
line, 130 when interrupted and 143 when terminated; an interrupted run leaves
no output behind.
"""

from __future__ import annotations

import argparse
import logging
import os
import signal
import sys
import threading

import numpy as np

__all__ = ["main"]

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
    def error(self, message):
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


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="zelkor", description="Pressure from a measured pressure-gradient field.")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=_Parser)

    solve = sub.add_parser("solve", help="solve for the pressure and write it to a file",
                           description="Solve for the pressure of a gradient (or velocity) file and write it.")
    solve.add_argument("input", metavar="INPUT", help="NetCDF, Zarr, HDF5, .mat, .npz or PIV file (or PIV folder)")
    solve.add_argument("-o", "--output", required=True, metavar="OUTPUT",
                       help="output file; its suffix (.nc, .zarr, .h5, .mat, .npz) sets the format")
    solve.add_argument("--vars", type=_names, metavar="DPDX,DPDY[,DPDZ]",
                       help="gradient variables (default: dpdx,dpdy and dpdz when present)")
    solve.add_argument("--time-dim", metavar="DIM", help="dimension of the snapshots of a series")
    solve.add_argument("--spacing", type=_float_list, metavar="DX,DY[,DZ]",
                       help="cell sizes, in place of the coordinates' steps (or where there are none)")
    solve.add_argument("--indexing", choices=("ij", "xy"),
                       help="for dimensions not named x, y, z: ij = the first is x, xy = the last is x (default)")
    solve.add_argument("--stencil", choices=("face-crossing", "cell-centered"), default="face-crossing")
    solve.add_argument("--method", choices=("multigrid", "cg"), default="multigrid")
    solve.add_argument("--rtol", type=float, default=1e-6, help="relative tolerance (default 1e-6)")
    solve.add_argument("--atol", type=float, default=0.0, help="absolute tolerance (default 0)")
    solve.add_argument("--maxiter", type=_positive_int, help="iteration limit of each solve")
    solve.add_argument("--workers", type=_positive_int, help="snapshots solved at once (default: one per core)")
    solve.add_argument("--chunk", type=_positive_int,
                       help="snapshots read, solved and written at a time (default: about 256 MB of input)")
    solve.add_argument("--mat-version", choices=("5", "7.3"), default="5", help="MATLAB output version")
    progress = solve.add_mutually_exclusive_group()
    progress.add_argument("--progress", dest="progress", action="store_true", default=None,
                          help="always show a progress bar (needs tqdm)")
    progress.add_argument("--no-progress", dest="progress", action="store_false")
    velocity = solve.add_argument_group("from velocity")
    velocity.add_argument("--from-velocity", action="store_true",
                          help="INPUT holds velocity (u, v[, w]): form the pressure gradient first")
    velocity.add_argument("--rho", type=float, help="density (kg/m^3), needed with --from-velocity")
    velocity.add_argument("--mu", type=float, default=0.0, help="dynamic viscosity (Pa s), default 0")
    velocity.add_argument("--dt", help="time between snapshots (s), or 'coords' for the time coordinate")

    info = sub.add_parser("info", help="show the variables, dimensions and spacings of a file",
                          description="Show the variables, dimensions, shapes and spacings of a file.")
    info.add_argument("input", metavar="INPUT")
    info.add_argument("--vars", type=_names, metavar="DPDX,DPDY[,DPDZ]", help="gradient variables to describe")
    info.add_argument("--time-dim", metavar="DIM")
    return parser


def main(argv: list[str] | None = None) -> int:
    """Run the command line; returns the exit code."""
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as stop:  # --help, or a bad command line (already reported)
        return int(stop.code or 0)
    logging.basicConfig(level=logging.WARNING, format="zelkor: %(message)s")
    _terminating.clear()
    previous = _catch_sigterm()
    try:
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


def _fail(message: str) -> int:
    print(f"zelkor: error: {message.splitlines()[0] if message else 'failed'}", file=sys.stderr)
    return 1


def _catch_sigterm():
    if threading.current_thread() is not threading.main_thread():
        return None

    def terminate(signum, frame):
        _terminating.set()
        raise _Terminated()

    return signal.signal(signal.SIGTERM, terminate)


def _open(path, chunks=None):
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


def _gradient_names(ds, given):
    if given:
        return list(given)
    names = [n for n in ("dpdx", "dpdy", "dpdz") if n in ds.data_vars]
    if names[:2] != ["dpdx", "dpdy"]:
        have = ", ".join(map(str, ds.data_vars)) or "none"
        raise _Failure(f"no gradient variables dpdx, dpdy in the input (variables: {have}); name them with --vars")
    return names


def _dims(ds, grad, time_dim, indexing):
    """The spatial dims in x, y, z order for --indexing, else None (zelkor's own rule)."""
    if indexing is None:
        return None
    from .dataset import _axis_name, layout

    lay = layout(ds, grad, time_dim=time_dim, spacing=1.0)
    stored = [d for d in lay.dims if d != lay.time]
    if all(_axis_name(ds, d) is not None for d in stored):
        return None  # the names say which is which
    return tuple(stored) if indexing == "ij" else tuple(reversed(stored))


def _solve(args) -> int:
    from . import io
    from .dataset import layout, solve_dataset
    from .series import TASK_PREFIX, available_cores, progress_bar

    kw = {"stencil": args.stencil, "method": args.method, "rtol": args.rtol, "atol": args.atol}
    if args.maxiter is not None:
        kw["maxiter"] = args.maxiter
    io._format_for_output(args.output, None)
    if os.path.abspath(args.output) == os.path.abspath(args.input):
        raise _Failure("the output would overwrite the input")
    if args.from_velocity:
        return _solve_velocity(args, kw)
    if args.rho is not None or args.dt is not None:
        raise _Failure("--rho and --dt go with --from-velocity")

    lazy = _has_dask()
    ds = _open(args.input, chunks={} if lazy else None)
    try:
        grad = _gradient_names(ds, args.vars)
        dims = _dims(ds, grad, args.time_dim, args.indexing)
        lay = layout(ds, grad, time_dim=args.time_dim, dims=dims, spacing=args.spacing)
        keep = [n for n in ds.data_vars if n in grad]
        if lay.time is None or not lazy:
            ds = ds[keep].load()
            p = solve_dataset(ds, grad, time_dim=lay.time, dims=dims, spacing=args.spacing,
                              workers=args.workers, progress=args.progress, **kw)
            _write(io, p, args)
            return 0
        ds.close()

        # A series: read, solve and write one block of snapshots at a time.
        nt = ds.sizes[lay.time]
        itemsize = max(ds[n].dtype.itemsize for n in grad)
        cells = int(np.prod([ds.sizes[d] for d in lay.spatial]))
        chunk = args.chunk or max(1, min(nt, _BLOCK_BYTES // max(1, cells * itemsize * len(grad))))
        ds = _open(args.input, chunks={lay.time: chunk})
        workers = args.workers or max(1, min(available_cores(), -(-nt // chunk)))
        kw["threads"] = max(1, available_cores() // workers)
        p = solve_dataset(ds[keep], grad, time_dim=lay.time, dims=dims, spacing=args.spacing, **kw)
        import dask

        bar = progress_bar(nt, args.progress)
        with dask.config.set(scheduler="threads", num_workers=workers), _Progress(bar, TASK_PREFIX):
            _write(io, p, args)
        return 0
    finally:
        ds.close()


def _write(io, p, args):
    _check_terminated()
    ds = p.to_dataset(name="p")
    io.write(ds, args.output, mat_version=args.mat_version)


class _Progress:
    """Advances a progress bar as the Dask tasks of a series finish, and stops
    the series at the next task once SIGTERM has come."""

    def __init__(self, bar, prefix):
        self.bar, self.prefix, self.callback = bar, prefix, None

    def __enter__(self):
        from dask.callbacks import Callback

        def start(key, dsk, state):
            _check_terminated()

        def done(key, result, dsk, state, worker_id):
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

    def __exit__(self, *exc):
        if self.callback is not None:
            self.callback.__exit__(*exc)
        if self.bar is not None:
            self.bar.close()
        return False


def _solve_velocity(args, kw):
    from . import io
    from .velocity import pressure_from_velocity

    if args.rho is None:
        raise _Failure("--from-velocity needs --rho (the density)")
    if args.indexing is not None or args.spacing is not None or args.vars is not None:
        raise _Failure("--vars, --spacing and --indexing do not go with --from-velocity")
    if not os.path.exists(args.input):
        raise _Failure(f"no such file or folder: {args.input}")
    fmt = io.detect_format(args.input)
    if fmt == "piv-series":
        from .piv import read_piv_series

        ds = read_piv_series(args.input)
    elif fmt == "piv":
        from .piv import read_piv

        ds = read_piv(args.input)
    else:
        ds = io.open(args.input).load()
    dt = args.dt
    if dt is not None and dt != "coords":
        try:
            dt = float(dt)
        except ValueError:
            raise _Failure(f"--dt must be a number or 'coords', got {args.dt!r}") from None
    out = pressure_from_velocity(ds, rho=args.rho, mu=args.mu, dt=dt, time_dim=args.time_dim, **kw)
    io.write(out, args.output, mat_version=args.mat_version)
    return 0


def _info(args) -> int:
    from .dataset import coordinate_step, layout

    ds = _open(args.input, chunks={} if _has_dask() else None)
    try:
        from . import io

        lines = [f"{args.input}: {io.detect_format(args.input)}"]
        lines.append("dimensions: " + (", ".join(f"{d} = {n}" for d, n in ds.sizes.items()) or "none"))
        lines.append("coordinates:")
        for name, c in ds.coords.items():
            lines.append("  " + _describe(name, c) + _step_text(coordinate_step, name, c))
        lines.append("variables:")
        for name, v in ds.data_vars.items():
            lines.append("  " + _describe(name, v))
        try:
            grad = _gradient_names(ds, args.vars)
        except _Failure:
            grad = None
        if grad is not None:
            try:
                lay = layout(ds, grad, time_dim=args.time_dim)
            except ValueError as e:
                lines.append(f"grid of {', '.join(grad)}: {e}")
            else:
                lines.append(f"grid of {', '.join(grad)}: " + _grid_text(ds, lay))
        print("\n".join(lines))
        return 0
    finally:
        ds.close()


def _grid_text(ds, lay) -> str:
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


def _describe(name, v) -> str:
    shape = " x ".join(map(str, v.shape)) or "scalar"
    units = f"  [{v.attrs['units']}]" if "units" in v.attrs else ""
    return f"{name}  ({', '.join(map(str, v.dims))})  {v.dtype}  {shape}{units}"


def _step_text(step_of, name, c) -> str:
    if c.dims != (name,) or not np.issubdtype(c.dtype, np.number) or c.size < 2:
        return ""
    try:
        step = step_of(c.values, str(name))
    except ValueError:
        return "  not uniform"
    return f"  step {step:g}" + ("  (descending)" if step < 0 else "")
