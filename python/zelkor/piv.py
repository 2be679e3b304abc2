"""Velocity fields from PIV files, as xarray Datasets.

Every reader returns variables ``u``, ``v`` (and ``w`` for three-component
data) on dims ``("y", "x")``, rows in the file's order (image-based PIV often
stores y descending), with invalid vectors as NaN and the file's own flags
kept beside them; what each tool's flag means is said once, in `FLAG_RULES`,
which `zelkor.pressure_from_velocity` applies too. Units sit in the ``units``
attribute of each coordinate and variable; a format that carries no units
gets none, and says so in the Dataset's ``note``.

Formats:

- Insight ``.vec`` (TSI): the ``CHC`` column, the vector's status: positive
  for a vector to use (1 as measured, 2 and up replaced or interpolated by
  the validation), 0 or negative for a rejected or missing one.
- OpenPIV ``.vec`` / ``.txt``: columns x, y, u, v and then either flags and
  mask (a flag other than 0 marks an invalid vector; the mask column marks
  cells masked out of the image, 1 = masked, kept as the variable
  ``masked``) or one fifth column, a flag when it holds only 0 and 1 and
  otherwise a per-vector quality value.
- DaVis ``.vc7`` (LaVision), through ``lvpyio`` (extra ``piv``), which applies
  the active vector choice, the mask, the enabled flags and the axis scales.
  Where the file holds DaVis's per-vector uncertainty (the frames
  ``TS:Uncertainty Vx``, ``Vy``, ``Vz`` that DaVis stores when asked for
  them), it comes in as ``u_sigma``, ``v_sigma`` (``w_sigma``), in the
  velocity's units, NaN where the file gives none (0 in the file: vectors
  that DaVis interpolated or replaced, and invalid ones).
- DaVis text export (``#DaVis`` header): zero vectors are disabled ones.
- PIVlab ``.mat`` (MATLAB v7.3/HDF5 through h5py, older through SciPy):
  ``resultslist`` or the ``u_original`` / ``u_filtered`` export; typevector 0
  marks masked or invalid vectors.
"""

from __future__ import annotations

import atexit
import glob as _glob
import os
import re
import threading
from collections.abc import Callable
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from ._units import seconds_per

if TYPE_CHECKING:
    import xarray

__all__ = ["FLAG_RULES", "PIV_SUFFIXES", "invalid_vectors", "is_piv_file", "read_piv",
           "read_piv_series", "uncertainty_variables"]

PIV_SUFFIXES = (".vec", ".vc7", ".txt", ".mat")

_NO_DT_NOTE = ("the files give no time between snapshots: t is the snapshot index, so pass "
               "dt (the time between snapshots, not the pulse separation) for the "
               "time-resolved form")


def _xarray() -> Any:
    from ._extras import require
    return require("xarray", "io")


def _h5py() -> Any:
    from ._extras import require
    return require("h5py", "io")


def _scipy_io() -> Any:
    from ._extras import require
    return require("scipy.io", "io")


# ----------------------------------------------------------------------------
# Recognising files

def _head(path: str | os.PathLike[str], size: int = 4096) -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read(size)
    except OSError:
        return b""


def _kind(path: str | os.PathLike[str]) -> str | None:
    """The reader for a file, from its suffix and first bytes; None if not PIV."""
    path = Path(path)
    suffix = path.suffix.lower()
    if suffix not in PIV_SUFFIXES or not path.is_file():
        return None
    head = _head(path)
    if suffix == ".vc7":
        return "vc7"
    if suffix == ".mat":
        return "pivlab" if (b"resultslist" in head or b"u_original" in head
                            or _mat_has_pivlab(path)) else None
    text = head.decode("latin-1")
    if text.lstrip().startswith("TITLE=") or "VARIABLES=" in text[:2000]:
        return "insight"
    if text.startswith("#DaVis"):
        return "davis_txt"
    first = next((line for line in text.splitlines() if line.strip()), "")
    if first.lstrip().startswith("#") or _numbers(first) is not None:
        # OpenPIV: an optional "# x y u v ..." header, then 5 or 6 columns.
        lines = [l for l in text.splitlines()[:20] if l.strip() and not l.lstrip().startswith("#")]
        if lines and all((n := _numbers(l)) is not None and len(n) in (5, 6) for l in lines[:-1]):
            return "openpiv"
    return None


def _numbers(line: str) -> list[float] | None:
    try:
        return [float(tok) for tok in line.split()]
    except ValueError:
        return None


def _mat_has_pivlab(path: str | os.PathLike[str]) -> bool:
    names = _mat_names(path)
    return bool(names & {"resultslist", "u_original", "u_filtered"})


def _mat_names(path: str | os.PathLike[str]) -> set[str]:
    try:
        h5py = _h5py()
        if h5py.is_hdf5(path):
            with h5py.File(path, "r") as f:
                return set(f.keys())
    except ImportError:
        pass
    try:
        return {name for name, *_ in _scipy_io().whosmat(path)}
    except (ImportError, ValueError, OSError, NotImplementedError):
        return set()


def is_piv_file(path: str | os.PathLike[str]) -> bool:
    """True when `read_piv` can read the file (a PIV vector file of a known format)."""
    try:
        return _kind(path) is not None
    except (OSError, ValueError, TypeError):
        return False


# ----------------------------------------------------------------------------
# Which vectors a PIV tool rejected
#
# Each tool marks its rejected vectors its own way; the readers keep the mark
# as a variable of the tool's name, and this table is the one place that says
# what its values mean, for the readers and for `pressure_from_velocity` alike.

def _chc_invalid(values: Any) -> Any:
    # Insight's vector status: 1 as measured, 2 and up replaced (another
    # correlation peak) or interpolated by the validation, 0 or negative
    # rejected or never computed.
    finite = np.isfinite(values)
    if not np.all(values[finite] == np.round(values[finite])):
        raise ValueError("the 'chc' variable holds values that are not whole numbers, so it "
                         "is not a vector status (positive: valid; 0 or negative: invalid): "
                         "rename or drop it")
    return ~(values > 0)


FLAG_RULES: dict[str, Callable[[Any], Any]] = {
    "chc": _chc_invalid,
    # OpenPIV's validation flag: 0 for a vector that passed.
    "flags": lambda values: values != 0,
    # OpenPIV's image mask, kept as "masked" (True where the window lies
    # outside the flow) so that it is not taken for a mask of the domain,
    # which is True inside.
    "masked": lambda values: values != 0,
    # PIVlab's typevector: 1 valid, 2 interpolated, 0 masked or invalid.
    "typevector": lambda values: values == 0,
    # DaVis's enabled flag, and a plain validity flag.
    "enabled": lambda values: ~values.astype(bool),
    "valid": lambda values: ~values.astype(bool),
}
"""Flag variables a PIV tool sets, by name: a function of the values, True where the
vector is not to be used."""


def invalid_vectors(ds: xarray.Dataset) -> xarray.DataArray | None:
    """Where the flag variables of `ds` (those named in `FLAG_RULES`) reject a vector.

    Returns a boolean DataArray, True at a rejected vector, on the dims of the
    flags (their union when there are several), or None when `ds` has no flag.
    """
    invalid = None
    for name, rule in FLAG_RULES.items():
        if name in ds.data_vars:
            flag = ds[name]
            this = flag.copy(data=np.asarray(rule(np.asarray(flag.values)), dtype=bool))
            invalid = this if invalid is None else invalid | this
    return invalid


def uncertainty_variables(ds: xarray.Dataset) -> tuple[str, ...] | None:
    """The variables of `ds` that hold the uncertainty of each velocity component, as `sigma` takes them.

    For each of ``u``, ``v`` (``w``), the variable its ``ancillary_variables``
    attribute names whose ``standard_name`` ends in ``standard_error`` (the
    netCDF CF way of attaching an uncertainty), else the variable
    ``<component>_sigma`` (as the readers name it). Returns the names in
    the order of the components, for
    ``zelkor.pressure_from_velocity(ds, sigma=...)``, or None unless every
    component present has one.
    """
    found = []
    for name in ("u", "v", "w"):
        if name not in ds.data_vars:
            break
        linked = str(ds[name].attrs.get("ancillary_variables", "")).split()
        errors = [a for a in linked if a in ds.data_vars
                  and str(ds[a].attrs.get("standard_name", "")).endswith("standard_error")]
        if errors:
            found.append(errors[0])
        elif f"{name}_sigma" in ds.data_vars:
            found.append(f"{name}_sigma")
        else:
            return None
    return tuple(found) if found else None


def _apply_flags(ds: xarray.Dataset) -> xarray.Dataset:
    """`ds` with every velocity component NaN where its flags reject the vector."""
    invalid = invalid_vectors(ds)
    if invalid is not None:
        for name in ("u", "v", "w"):
            if name in ds.data_vars:
                ds[name] = ds[name].where(~invalid)
    return ds


# ----------------------------------------------------------------------------
# Scattered rows to a grid

def _grid(x: Any, y: Any, columns: Any) -> Any:
    """Rows (x, y, values...) on a regular grid to [y, x] arrays.

    y keeps the file's direction (descending when the first row has the
    largest y), x runs ascending. Cells the file does not list are NaN.
    """
    ux = np.unique(x)
    uy = np.unique(y)
    if len(y) and y[0] > y[-1]:
        uy = uy[::-1]
    if ux.size * uy.size > 4 * len(x):
        raise ValueError(f"the vectors do not lie on a regular grid ({ux.size} x values, "
                         f"{uy.size} y values for {len(x)} vectors)")
    ix = np.searchsorted(ux, x)
    iy = np.searchsorted(uy, y) if uy[0] <= uy[-1] else uy.size - 1 - np.searchsorted(uy[::-1], y)
    out = []
    for values in columns:
        grid = np.full((uy.size, ux.size), np.nan)
        grid[iy, ix] = values
        out.append(grid)
    return ux, uy, out


def _dataset(x: Any, y: Any, fields: Any, *, length_unit: str | None = None, velocity_unit: str | None = None,
             attrs: dict[str, Any] | None = None, flags: Any = None, path: Any = None, fmt: str | None = None) -> xarray.Dataset:
    xr = _xarray()
    data_vars = {}
    for name, values in fields.items():
        data_vars[name] = (("y", "x"), values,
                           {"units": velocity_unit} if velocity_unit else {})
        data_vars[name][2]["long_name"] = f"velocity {name}"
    for name, (values, meta) in (flags or {}).items():
        data_vars[name] = (("y", "x"), values, meta)
    coord_attrs = {"units": length_unit} if length_unit else {}
    ds: xarray.Dataset = xr.Dataset(data_vars, coords={"x": ("x", x, dict(coord_attrs)),
                                       "y": ("y", y, dict(coord_attrs))})
    ds.attrs.update(attrs or {})
    ds.attrs["format"] = fmt
    if path is not None:
        ds.attrs["source"] = str(path)
    if not length_unit or not velocity_unit:
        ds.attrs["note"] = _join(ds.attrs.get("note"), "the file gives no units")
    return ds


def _join(*notes: str | None) -> str:
    return "; ".join(n for n in notes if n)


# ----------------------------------------------------------------------------
# Insight (TSI) .vec

_QUOTED = re.compile(r'"([^"]*)"')


def _read_insight(path: str | os.PathLike[str]) -> xarray.Dataset:
    with open(path, encoding="latin-1") as f:
        header = f.readline()
        body = np.loadtxt(f, delimiter=",", ndmin=2)
    variables = header.split("VARIABLES=", 1)[1].split("DATASETAUXDATA", 1)[0]
    names = _QUOTED.findall(variables)
    aux = dict(re.findall(r'DATASETAUXDATA\s+(\w+)="([^"]*)"', header))
    if body.shape[1] < 4:
        raise ValueError(f"{path}: expected columns x, y, u, v[, chc], found {body.shape[1]}")

    def unit(i: int) -> str | None:
        parts = names[i].split(None, 1) if i < len(names) else []
        return parts[1] if len(parts) == 2 else None

    chc = body[:, 4] if body.shape[1] > 4 else np.ones(len(body))
    x, y, (u, v, flag) = _grid(body[:, 0], body[:, 1], [body[:, 2], body[:, 3], chc])
    attrs: dict[str, Any] = {}
    if "MicrosecondsPerDeltaT" in aux:
        # The time between the two exposures of one image pair, not between
        # snapshots of a series.
        attrs["pulse_separation"] = float(aux["MicrosecondsPerDeltaT"]) * 1e-6
        attrs["pulse_separation_units"] = "s"
    # Cells the file leaves out are missing vectors: status 0.
    return _apply_flags(_dataset(
        x, y, {"u": u, "v": v}, length_unit=unit(0), velocity_unit=unit(2), attrs=attrs,
        flags={"chc": (np.where(np.isnan(flag), 0, flag).astype(np.int16),
                       {"long_name": "vector status (CHC)",
                        "description": "positive: valid (1 measured, 2 and up replaced or "
                                       "interpolated); 0 or negative: invalid (NaN in u, v)"})},
        path=path, fmt="Insight vec"))


# ----------------------------------------------------------------------------
# OpenPIV text (.vec / .txt)

def _read_openpiv(path: str | os.PathLike[str]) -> xarray.Dataset:
    body = np.loadtxt(path, comments="#", ndmin=2)
    if body.shape[1] not in (5, 6):
        raise ValueError(f"{path}: expected 5 or 6 columns (x y u v flags [mask]), "
                         f"found {body.shape[1]}")
    extra = [body[:, k] for k in range(4, body.shape[1])]
    x, y, grids = _grid(body[:, 0], body[:, 1], [body[:, 2], body[:, 3], *extra])
    u, v, rest = grids[0], grids[1], grids[2:]
    missing = np.isnan(rest[0])
    flags, note = {}, None
    fifth = body[:, 4]
    if body.shape[1] == 6 or np.all(np.isin(fifth, (0.0, 1.0))):
        flag = np.where(missing, 1, rest[0])
        flags["flags"] = (flag.astype(np.int8),
                          {"long_name": "validation flag",
                           "description": "0: valid; otherwise invalid (set to NaN in u, v)"})
    else:
        flags["s2n"] = (rest[0], {"long_name": "fifth column: per-vector quality "
                                               "(not a 0/1 flag)"})
        note = ("the fifth column is not a 0/1 flag, so it is kept as a quality value "
                "(s2n) and no vector is taken as invalid from it")
    if body.shape[1] == 6:
        # The image mask: 1 where the interrogation window is masked out.
        masked = np.where(missing, 1, rest[1]) != 0
        flags["masked"] = (masked, {"long_name": "masked out of the image",
                                  "description": "True: outside the flow (NaN in u, v)"})
    ds = _apply_flags(_dataset(x, y, {"u": u, "v": v}, flags=flags, path=path,
                               fmt="OpenPIV text"))
    ds.attrs["note"] = _join(ds.attrs.get("note"), "OpenPIV text files carry no units "
                             "(pixels and pixels per frame unless the analysis scaled them)",
                             note)
    return ds


# ----------------------------------------------------------------------------
# DaVis text export

def _read_davis_txt(path: str | os.PathLike[str]) -> xarray.Dataset:
    with open(path, encoding="latin-1") as f:
        header = f.readline()
        text = f.read().replace(",", ".")
    body = np.loadtxt(text.splitlines(), ndmin=2)
    if "2D-vector" not in header.split('"', 1)[0]:
        raise ValueError(f"{path}: only DaVis 2D-vector text exports are read "
                         f"(header {header.strip()[:60]!r})")
    quoted = _QUOTED.findall(header)
    # Header: "#DaVis <version> 2D-vector <grid> <nx> <ny> "label" "unit" ... pairs for
    # x, y and the velocity.
    units = quoted[1::2]
    x, y, (u, v) = _grid(body[:, 0], body[:, 1], [body[:, 2], body[:, 3]])
    # DaVis writes disabled and masked vectors as exact zeros.
    invalid = (u == 0) & (v == 0) | np.isnan(u)
    return _apply_flags(_dataset(x, y, {"u": u, "v": v},
                    length_unit=units[0] if units else None,
                    velocity_unit=units[2] if len(units) > 2 else None,
                    flags={"enabled": (~invalid, {"long_name": "vector enabled",
                                                  "description": "False: written as a zero "
                                                                 "vector (NaN in u, v)"})},
                    path=path, fmt="DaVis text"))


# ----------------------------------------------------------------------------
# DaVis .vc7 through lvpyio

def _seconds(text: object) -> float | None:
    """'1529976 µs' or '40 us' to seconds; None when it is not a time."""
    if not isinstance(text, str):
        return None
    parts = text.split()
    factor = seconds_per(parts[1]) if len(parts) == 2 else None
    if factor is None:
        return None
    try:
        return float(parts[0]) * factor
    except ValueError:
        return None


# The vendor's reader runs in a child process: a corrupt file can crash it
# (a segmentation fault) or make it allocate without bound, and neither may
# reach the caller.  The child may grow by this much beyond what it holds
# when the read starts, plus a multiple of the file's size.
_VC7_MEMORY = 2 * 2**30
_VC7_MEMORY_PER_BYTE = 64


def _vc7_contents(path: str, limit: int) -> Any:
    """In the child: the parts of a vc7 file the Dataset is made of, as plain data."""
    import resource

    from ._extras import require

    lvpyio = require("lvpyio", "piv")  # imported before the cap, which is for the file alone
    with open("/proc/self/status") as status:
        held = next((int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:")), 0)
    before, hard = resource.getrlimit(resource.RLIMIT_AS)
    cap = held + limit if before == resource.RLIM_INFINITY else min(held + limit, before)
    resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
    try:
        buffer = lvpyio.read_buffer(str(path))
        if len(buffer) < 1:
            raise ValueError(f"{path}: the file holds no frame")
        frame = buffer[0]
        if type(frame).__name__ != "VectorFrame":
            raise ValueError(f"{path}: not a vector field (a {type(frame).__name__})")
        scales, grid = frame.scales, frame.grid
        names = ("u", "v", "w") if frame.is_3c else ("u", "v")
        planes = []
        # DaVis's per-vector uncertainty of each component, where it was stored.
        uncertain = {n: f"TS:Uncertainty {f}" for n, f in zip(names, ("Vx", "Vy", "Vz"))}
        uncertain = {n: f for n, f in uncertain.items() if f in frame.components}
        if len(uncertain) != len(names):
            uncertain = {}
        sigma_unit = None
        for k in range(len(frame)):
            # Scaled to the velocity unit, the active choice of each vector, signs
            # turned to the axes' directions, masked and disabled vectors masked.
            data = frame.as_masked_array(k)
            plane = {n: np.ma.filled(data[n].astype(np.float64), np.nan) for n in names}
            for n, f in uncertain.items():
                component = frame.components[f]
                raw = np.asarray(component.planes[k], dtype=np.float64)
                # A magnitude, in the velocity's unit by the frame's scale; 0 where none was found.
                sigma = np.abs(raw * component.scale.slope + component.scale.offset)
                plane[f"{n}_sigma"] = np.where((raw != 0) & np.isfinite(plane[n]), sigma, np.nan)
                sigma_unit = component.scale.unit
            planes.append(plane)
        axes = {a: (getattr(grid, a, 1), getattr(scales, a).slope, getattr(scales, a).offset, getattr(scales, a).unit)
                for a in ("x", "y", "z") if a != "z" or len(planes) > 1}
        return {"shape": tuple(frame.shape), "names": names, "planes": planes, "axes": axes,
                "velocity_unit": scales.i.unit, "sigma_names": tuple(uncertain), "sigma_unit": sigma_unit,
                "attributes": {k: frame.attributes.get(k) for k in ("FrameDt", "AcqTimeSeries")}}
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (before, hard))


def _vc7_serve() -> None:
    """The child's loop: read (path, limit) requests from stdin, answer each on the original stdout."""
    import pickle
    import signal
    import sys

    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is the parent's to handle; it ends this child
    replies = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)  # what the vendor's code prints goes to stderr, not into the replies
    while True:
        try:
            path, limit = pickle.load(sys.stdin.buffer)
        except EOFError:
            return
        try:
            reply = ("ok", _vc7_contents(path, limit))
        except MemoryError:
            reply = ("memory", "")
        except Exception as error:  # noqa: BLE001 - every failure goes back to the caller as text
            reply = ("error", " ".join(str(error).split()) or type(error).__name__)
        pickle.dump(reply, replies)
        replies.flush()


class _Vc7Reader:
    """The vendor's reader in a child process, started on first use and kept for the next files.

    A plain ``python -c`` child, not multiprocessing: spawning would import
    the caller's main script again.
    """

    def __init__(self) -> None:
        self.child: Any = None
        self.lock = threading.Lock()
        atexit.register(self.close)

    def _start(self) -> Any:
        import subprocess
        import sys

        path = os.pathsep.join(p for p in sys.path if isinstance(p, str) and p)
        env = dict(os.environ, PYTHONPATH=path)
        return subprocess.Popen([sys.executable, "-c", "from zelkor.piv import _vc7_serve; _vc7_serve()"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)

    def read(self, path: str | os.PathLike[str], limit: int) -> Any:
        import pickle

        with self.lock:
            if self.child is None or self.child.poll() is not None:
                self.child = self._start()
            child = self.child
            try:
                pickle.dump((str(path), limit), child.stdin)
                child.stdin.flush()
                status, value = pickle.load(child.stdout)
            except (EOFError, BrokenPipeError, pickle.UnpicklingError):
                code = self._stop()
                how = f"signal {-code}" if code < 0 else f"exit code {code}"
                raise ValueError(f"{path}: the DaVis reader crashed on this file ({how}): corrupt or "
                                 f"truncated?") from None
            except BaseException:
                self._stop()  # Ctrl-C half-way: the child's state is unknown
                raise
        if status == "ok":
            return value
        if status == "memory":
            raise ValueError(f"{path}: the DaVis reader needed more than {limit / 2**20:.0f} MiB for "
                             f"this {os.path.getsize(path) / 2**20:.1f} MiB file: corrupt?")
        raise ValueError(value if value.startswith(str(path)) else f"{path}: {value}")

    def _stop(self) -> int:
        child, self.child = self.child, None
        if child is None:
            return 0
        child.kill()
        code: int = child.wait()
        child.stdin.close()
        child.stdout.close()
        return code

    def close(self) -> None:
        with self.lock:
            child, self.child = self.child, None
        if child is not None:
            import subprocess

            child.stdin.close()  # the child's loop ends at end of input
            try:
                child.wait(timeout=30)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
            child.stdout.close()


_vc7_reader = _Vc7Reader()


def _vc7_in_child(path: str | os.PathLike[str]) -> Any:
    """`_vc7_contents` run in the reader's child process; its crash or runaway is a ValueError."""
    from ._extras import require

    require("lvpyio", "piv")  # a missing extra is an ImportError here, as for the other readers
    return _vc7_reader.read(path, _VC7_MEMORY + _VC7_MEMORY_PER_BYTE * os.path.getsize(path))


def _read_vc7(path: str | os.PathLike[str]) -> xarray.Dataset:
    xr = _xarray()
    found = _vc7_in_child(path)
    ny, nx = found["shape"]
    planes, names, axes = found["planes"], found["names"], found["axes"]

    def centres(axis: Any, n: int) -> Any:
        # Vector (i, j) sits at the centre of its interrogation cell, in scaled units.
        step, slope, offset, unit = axes[axis]
        return axis, (np.arange(n) + 0.5) * step * slope + offset, {"units": unit}

    dims = ("y", "x") if len(planes) == 1 else ("z", "y", "x")
    coords = {"x": centres("x", nx), "y": centres("y", ny)}
    if len(planes) > 1:
        coords["z"] = centres("z", len(planes))
    data_vars = {}
    for n in names:
        values = planes[0][n] if len(planes) == 1 else np.stack([p[n] for p in planes])
        data_vars[n] = (dims, values, {"units": found["velocity_unit"], "long_name": f"velocity {n}"})
    for n in found["sigma_names"]:
        values = planes[0][f"{n}_sigma"] if len(planes) == 1 else np.stack([p[f"{n}_sigma"] for p in planes])
        data_vars[f"{n}_sigma"] = (dims, values, {
            "units": found["sigma_unit"], "long_name": f"uncertainty of velocity {n}",
            "description": "DaVis's per-vector uncertainty, taken as one standard deviation; NaN "
                           "where the file gives none (interpolated, replaced or invalid vectors)"})
        data_vars[n][2]["ancillary_variables"] = f"{n}_sigma"
    ds: xarray.Dataset = xr.Dataset(data_vars, coords=coords)
    ds.attrs.update(format="DaVis vc7", source=str(path))
    pulse = _seconds(found["attributes"].get("FrameDt"))
    if pulse is not None:
        ds.attrs.update(pulse_separation=pulse, pulse_separation_units="s")
    acquired = _seconds(found["attributes"].get("AcqTimeSeries"))
    if acquired is not None:
        ds.attrs.update(acquisition_time=acquired, acquisition_time_units="s")
    return ds


# ----------------------------------------------------------------------------
# PIVlab .mat

def _mat_load(path: str | os.PathLike[str]) -> dict[str, Any]:
    """The variables of a MATLAB file: {name: value}, cell arrays as lists of frames.

    MATLAB v7.3 files are HDF5 and store arrays transposed; they come back
    in MATLAB's order here, [row, column] = [y, x].
    """
    h5py = _h5py()
    if h5py.is_hdf5(path):
        with h5py.File(path, "r") as f:
            def value(obj: Any) -> Any:
                if obj.dtype == object:
                    # A cell array: its entries are references, frames along the
                    # first HDF5 axis (MATLAB's columns).
                    refs = obj[()]
                    return [[value(f[r]) for r in row] for row in refs]
                arr = obj[()]
                if obj.attrs.get("MATLAB_empty", 0) or (arr.ndim == 1 and arr.size == 2
                                                        and not arr.any()
                                                        and obj.dtype.kind in "iu"):
                    return None
                return np.asarray(arr).T
            return {k: value(f[k]) for k in f.keys()
                    if isinstance(f[k], h5py.Dataset) and not k.startswith("#")}
    raw = _scipy_io().loadmat(path)

    def convert(a: Any) -> Any:
        if isinstance(a, np.ndarray) and a.dtype == object:
            # cells [row, column] -> list over columns (frames) of lists over rows
            return [[convert(a[r, c]) for r in range(a.shape[0])] for c in range(a.shape[1])]
        if isinstance(a, np.ndarray) and a.size == 0:
            return None
        return a
    return {k: convert(v) for k, v in raw.items() if not k.startswith("__")}


def _read_pivlab(path: str | os.PathLike[str]) -> xarray.Dataset:
    xr = _xarray()
    m = _mat_load(path)
    frames = []
    if "resultslist" in m:
        # One column per frame: rows x, y, u, v, typevector, then (rows 7-9)
        # the filtered u, v and typevector when post-processing made them.
        for col in m["resultslist"]:
            col = list(col) + [None] * (11 - len(col))
            if col[0] is None or col[2] is None:
                continue
            use_filtered = col[6] is not None and col[7] is not None
            u, v = (col[6], col[7]) if use_filtered else (col[2], col[3])
            typevector = col[8] if use_filtered and col[8] is not None else col[4]
            frames.append((col[0], col[1], u, v, typevector, use_filtered))
    elif "u_original" in m or "u_filtered" in m:
        def cells(name: str) -> Any:
            c = m.get(name)
            if c is None:
                return None
            return [row[0] if isinstance(row, list) else row for row in c] \
                if isinstance(c, list) else [c]
        xs, ys = cells("x"), cells("y")
        filt = cells("u_filtered")
        use_filtered = filt is not None and all(a is not None for a in filt)
        us = filt if use_filtered else cells("u_original")
        vs = cells("v_filtered" if use_filtered else "v_original")
        tv = cells("typevector_filtered" if use_filtered else "typevector_original")
        for k in range(len(us)):
            frames.append((xs[min(k, len(xs) - 1)], ys[min(k, len(ys) - 1)], us[k], vs[k],
                           None if tv is None else tv[k], use_filtered))
    if not frames:
        raise ValueError(f"{path}: no PIVlab vector field found (expected 'resultslist' "
                         f"or 'u_original')")
    calxy = _scalar(m.get("calxy"), 1.0)
    caluv = _scalar(m.get("caluv"), 1.0)
    calibrated = calxy != 1.0 or caluv != 1.0
    datasets = []
    for x2, y2, u, v, typevector, filtered in frames:
        x2, y2 = np.asarray(x2, float), np.asarray(y2, float)
        u, v = np.array(u, float), np.array(v, float)
        if not (x2.shape == y2.shape == u.shape == v.shape):
            raise ValueError(f"{path}: x, y, u, v differ in shape")
        x, y = x2[0, :] * calxy, y2[:, 0] * calxy
        invalid = ~np.isfinite(u) | ~np.isfinite(v)
        u[invalid] = v[invalid] = np.nan
        flags = {}
        if typevector is not None:
            flags["typevector"] = (np.asarray(typevector).astype(np.int8),
                                   {"long_name": "PIVlab vector type",
                                    "description": "0: masked or invalid (NaN in u, v); "
                                                   "1: valid; 2: interpolated"})
        ds = _apply_flags(_dataset(x, y, {"u": u * caluv, "v": v * caluv},
                                   length_unit="m" if calibrated else "pixel",
                                   velocity_unit="m/s" if calibrated else "pixel/frame",
                                   flags=flags, path=path, fmt="PIVlab mat"))
        ds.attrs["vectors"] = "filtered" if filtered else "original"
        ds.attrs["note"] = _join(ds.attrs.get("note"),
                                 "image axes as in the file: y points down, v along +y")
        datasets.append(ds)
    if len(datasets) == 1:
        return datasets[0]
    out: xarray.Dataset = xr.concat(datasets, dim="t", combine_attrs="override")
    out = out.assign_coords(t=("t", np.arange(len(datasets)),
                               {"long_name": "snapshot index"}))
    out.attrs["note"] = _join(out.attrs.get("note"), _NO_DT_NOTE)
    return out


def _scalar(value: Any, default: Any) -> Any:
    if value is None:
        return default
    a = np.asarray(value, dtype=float).ravel()
    return float(a[0]) if a.size else default


# ----------------------------------------------------------------------------
# Public readers

_READERS = {"insight": _read_insight, "openpiv": _read_openpiv, "davis_txt": _read_davis_txt,
            "vc7": _read_vc7, "pivlab": _read_pivlab}


def read_piv(path: str | os.PathLike[str]) -> xarray.Dataset:
    """Read one PIV vector file into an xarray Dataset.

    Parameters
    ----------
    path : str or path-like
        An Insight or OpenPIV ``.vec``, an OpenPIV ``.txt``, a DaVis ``.vc7``
        or text export, or a PIVlab ``.mat`` file.

    Returns
    -------
    xarray.Dataset
        ``u``, ``v`` (``w``) on dims ``("y", "x")`` (``("z", "y", "x")`` for
        a volume, ``("t", "y", "x")`` for a PIVlab file with several frames),
        invalid vectors NaN, the file's flags as variables, units in the
        ``units`` attributes, the pulse separation (when the file gives it)
        in ``attrs["pulse_separation"]`` in seconds.
    """
    path = Path(os.fspath(path))
    if not path.is_file():
        raise FileNotFoundError(f"no such file: {path}")
    kind = _kind(path)
    if kind is None:
        raise ValueError(f"{path}: not a PIV file of a known format (suffixes "
                         f"{', '.join(PIV_SUFFIXES)}: Insight/OpenPIV vec, DaVis vc7 or "
                         f"text, OpenPIV txt, PIVlab mat)")
    try:
        ds: xarray.Dataset = _READERS[kind](path)
        return ds
    except (IndexError, KeyError) as error:
        raise ValueError(f"{path}: malformed {kind} file ({error})") from error


def read_piv_series(
    folder_or_glob: str | os.PathLike[str] | list[str | os.PathLike[str]] | tuple[str | os.PathLike[str], ...],
) -> xarray.Dataset:
    """Read a series of PIV files and stack them along ``t``.

    Parameters
    ----------
    folder_or_glob : str, path-like or sequence of them
        A folder (every PIV file in it), a glob pattern, or a list of files;
        files are taken in natural name order (``f2`` before ``f10``).

    Returns
    -------
    xarray.Dataset
        As `read_piv`, with a leading dim ``t``. When the files give their
        acquisition times (DaVis), ``t`` holds them in seconds and
        ``attrs["dt"]`` their mean spacing; otherwise ``t`` is the snapshot
        index and ``attrs["note"]`` says that dt must be given.
    """
    from .io import natural_key

    xr = _xarray()
    if isinstance(folder_or_glob, (list, tuple)):
        files = sorted((Path(os.fspath(p)) for p in folder_or_glob), key=natural_key)
    else:
        where = os.fspath(folder_or_glob)
        if os.path.isdir(where):
            files = sorted((p for p in Path(where).iterdir() if is_piv_file(p)), key=natural_key)
        else:
            files = sorted((Path(p) for p in _glob.glob(where)), key=natural_key)
    if not files:
        raise FileNotFoundError(f"no PIV files in {folder_or_glob}")
    datasets = [read_piv(p) for p in files]
    first = datasets[0]
    for p, ds in zip(files, datasets):
        if ds.sizes != first.sizes:
            raise ValueError(f"{p}: grid {dict(ds.sizes)} differs from {files[0]}'s "
                             f"{dict(first.sizes)}")
        for c in first.coords:
            if not np.allclose(ds[c].values, first[c].values, rtol=1e-6, atol=0):
                raise ValueError(f"{p}: {c} coordinates differ from {files[0]}'s")
    # Identical grids: take the first file's coordinates so that rounding in
    # the files does not split the series.
    datasets = [ds.assign_coords({c: first[c] for c in first.coords}) for ds in datasets]
    times = [ds.attrs.get("acquisition_time") for ds in datasets]
    if "t" in first.dims:
        raise ValueError(f"{files[0]} holds a series already: read it with read_piv")
    out: xarray.Dataset = xr.concat(datasets, dim="t", data_vars="all", coords="minimal", compat="override",
                    join="override", combine_attrs="override")
    for name in out.data_vars:
        out[name].attrs = dict(first[name].attrs)
    out.attrs = {k: v for k, v in first.attrs.items()
                 if k not in ("source", "acquisition_time", "acquisition_time_units")}
    out.attrs["sources"] = [str(p) for p in files]
    if all(t is not None for t in times) and len(set(times)) == len(times):
        t = np.asarray(times) - times[0]
        out = out.assign_coords(t=("t", t, {"units": "s",
                                            "long_name": "time since the first snapshot"}))
        if len(t) > 1:
            out.attrs["dt"] = float(np.mean(np.diff(t)))
            out.attrs["dt_units"] = "s"
    else:
        out = out.assign_coords(t=("t", np.arange(len(files)),
                                   {"long_name": "snapshot index"}))
        out.attrs["note"] = _join(out.attrs.get("note"), _NO_DT_NOTE)
    return out
