"""The velocity's own noise: its deviation per vector checked and laid out, and draws of it."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from .differences import Array


def _field(name: str, value: Any, shape: tuple[int, ...], time_axis: int | None) -> Array:
    """One component's deviation as a float64 array of the velocity's shape."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be a number or an array of numbers, not {value!r}")
    given = np.ma.asarray(value)
    if given.dtype.kind not in "fiu":
        raise TypeError(f"{name} must hold real numbers; got dtype {given.dtype}")
    a: Array = np.ma.filled(given.astype(np.float64), np.nan)
    if a.ndim == 0:
        if not (np.isfinite(a) and a > 0):
            raise ValueError(f"{name} must be a positive finite number (the deviation of the velocity "
                             f"noise, in the velocity's units), or an array of them; got {float(a)!r}")
        return np.full(shape, float(a))
    if a.shape != shape:
        spatial = tuple(n for k, n in enumerate(shape) if k != time_axis)
        if time_axis is None or a.shape != spatial:
            raise ValueError(f"{name} has shape {a.shape}; expected the velocity's {shape}"
                             + ("" if time_axis is None else f" or its spatial {spatial}"))
        a = np.broadcast_to(np.expand_dims(a, time_axis), shape)
    return a


def velocity_deviations(sigma: Any, count: int, shape: tuple[int, ...], valid: Array,
                        time_axis: int | None, dims: Sequence[Any] | None = None) -> tuple[list[Array], Array]:
    """The deviation of the noise of each velocity component at each cell, and the vectors left valid.

    sigma: a positive scalar (every component and vector alike), one array
    of the velocity's shape (or of its spatial shape, alike in every
    snapshot) for all components, or a sequence of `count` such scalars or
    arrays, one per component (x, y[, z]). An infinite deviation marks a
    vector that carries no information: it leaves the valid vectors, as a
    NaN would. At valid vectors a deviation that is zero, negative or NaN
    is a ValueError (it would claim an exact vector, or none); outside them
    the values are not read. dims: the names of the arrays' dimensions, to
    say where a bad value is (else its index).

    Returns (deviations, valid): the deviations as float64 arrays of
    `shape`, 0 outside the valid vectors, and the valid vectors less those
    of infinite deviation.
    """
    if isinstance(sigma, (list, tuple)):
        if len(sigma) != count:
            raise ValueError(f"sigma has {len(sigma)} entries; the velocity has {count} components "
                             f"(one deviation per component, in the order x, y[, z])")
        fields = [_field(f"sigma[{k}]", s, shape, time_axis) for k, s in enumerate(sigma)]
    else:
        fields = [_field("sigma", sigma, shape, time_axis)] * count
    kept = valid & np.logical_and.reduce([~np.isposinf(f) for f in fields])
    for k, f in enumerate(fields):
        bad = kept & ~(f > 0)   # zero, negative or NaN
        if bad.any():
            index = [int(i) for i in np.argwhere(bad)[0]]
            first = (f"index {tuple(index)}" if dims is None else
                     ", ".join(f"{d} = {i}" for d, i in zip(dims, index)))
            what = "" if len(fields) == 1 or fields[0] is fields[-1] else f" of component {'xyz'[k]}"
            raise ValueError(f"the velocity's sigma{what} is zero, negative or NaN at {int(bad.sum())} "
                             f"valid vectors (the first at {first}): give each valid vector a "
                             f"positive deviation (fill the gaps of a file's uncertainty, e.g. with "
                             f"its largest value), or inf where it is not to be trusted at all")
    return [np.where(kept, f, 0.0) for f in fields], kept


def noisy(comps: Sequence[Array], deviations: Sequence[Array], valid: Array,
          rng: np.random.Generator) -> list[Array]:
    """One draw of the velocity with independent Gaussian noise of the given deviations at the valid vectors.

    The draw takes one standard normal field per component, in the order of
    the components, whatever the validity, so that a seed gives the same
    noise on the same grid.
    """
    out = []
    for c, d in zip(comps, deviations):
        z = rng.standard_normal(c.shape)
        out.append(np.where(valid, c + d * z, c))
    return out
