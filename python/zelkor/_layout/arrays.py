"""NumPy arrays as the user holds them, mapped to the solve's grid and the native layout, and back.

Three layouts meet here:

- the user's: 2D [y, x] and 3D [z, y, x] with ``indexing="xy"``, [x, y(, z)]
  with ``indexing="ij"``, any memory order, a signed spacing per physical
  axis (a negative one: the axis runs towards -x, -y or -z);
- the solve grid: the physical axes x, y(, z) that hold more than one cell,
  in that order, at least two of them (a chain of cells is a grid of one
  row, a single cell a grid of one cell);
- the native one: the solve grid's fields in Fortran order, read as they
  are where their memory allows (a C-ordered field is the Fortran-ordered
  field of the mirrored grid, axes reversed).

An axis of one cell is dropped: nothing lies along it to integrate towards,
so its component is not read, and the problem of lower dimension is solved.
A negative step is solved as its positive one with that component negated:
negating is exact, and the step from a cell to the next along the axis then
has the same value in every term of the system, so the native solve sees
the operator of the flipped grid on the user's own cells.
"""

from __future__ import annotations

import math
import sys
from collections.abc import Sequence
from dataclasses import dataclass
from functools import cached_property
from typing import Any, Final, Literal

import numpy as np
import numpy.typing as npt

__all__ = [
    "DEFAULT_INDEXING",
    "FixedLayout",
    "INDEXINGS",
    "Layout",
    "Native",
    "check_indexing",
    "check_steps",
    "one_of",
    "signed_steps",
    "solve_dtype",
    "spatial_axes",
    "unmasked",
]

INDEXINGS = ("xy", "ij")


def solve_dtype(arrays: Sequence[npt.NDArray[Any]]) -> np.dtype[np.floating[Any]]:
    """The element type of a solve: float32 if every array is float32, float64 otherwise."""
    if all(a.dtype == np.float32 for a in arrays):
        return np.dtype(np.float32)
    return np.dtype(np.float64)
# As PIV files, images and numpy.meshgrid hold fields: 2D [y, x], 3D [z, y, x].
DEFAULT_INDEXING: Final = "xy"

def one_of(name: str, value: object, allowed: tuple[str, ...]) -> str:
    """`value` itself, once it is known to be one of the strings `allowed`."""
    listed = ", ".join(map(repr, allowed))
    if not isinstance(value, str):
        raise TypeError(f"{name} must be one of {listed}; got {value!r}")
    if value not in allowed:
        raise ValueError(f"{name} must be one of {listed}; got {value!r}")
    return value


def check_indexing(indexing: object) -> str:
    """`indexing` itself, once it is known to be one of `INDEXINGS`."""
    return one_of("indexing", indexing, INDEXINGS)


def spatial_axes(axes: Sequence[int], indexing: str) -> tuple[int, ...]:
    """The array axis of each physical axis x, y(, z), given the spatial array axes in order."""
    check_indexing(indexing)
    return tuple(axes) if indexing == "ij" else tuple(axes)[::-1]


def signed_steps(spacing: object, ndim: int) -> tuple[float, ...]:
    """The step of each physical axis x, y(, z): finite and nonzero, negative where the axis descends."""
    names = "(dx, dy, dz)" if ndim == 3 else "(dx, dy)"
    try:
        values = np.asarray(spacing)
    except ValueError:
        raise ValueError(f"spacing must be a scalar or {ndim} values {names}; got {spacing!r}") from None
    if values.dtype.kind == "c":
        raise TypeError(f"spacing is complex ({spacing!r}); it must be real")
    if values.dtype.kind not in "fiu":
        raise TypeError(f"spacing must be a number or {ndim} numbers {names}; got {spacing!r}")
    if values.ndim == 0:
        values = np.repeat(values, ndim)
    if values.ndim != 1 or values.size != ndim:
        raise ValueError(f"spacing must be a scalar or {ndim} values {names}; got {spacing!r}")
    steps = tuple(float(v) for v in values)
    if not all(math.isfinite(v) and v != 0 for v in steps):
        raise ValueError(
            f"spacing must be finite and nonzero (negative where the coordinate decreases along "
            f"the array axis); got {spacing!r}"
        )
    return steps


def unmasked(
    arrays: Sequence[npt.ArrayLike | None],
) -> tuple[list[npt.NDArray[Any] | None], list[npt.NDArray[np.bool_] | None]]:
    """The data of each array and its mask (True: masked; None where nothing is).

    A NumPy masked array's mask marks cells outside the domain; the data
    under it (a file's fill value, -9999 say) is never read as a value.
    """
    data: list[npt.NDArray[Any] | None] = []
    masks: list[npt.NDArray[np.bool_] | None] = []
    # Asked without naming np.ma, which NumPy imports on first use (it took
    # twice as long as a small solve): a masked array exists only once its
    # class has been defined, which another thread may be doing meanwhile.
    masked_array = getattr(sys.modules.get("numpy.ma.core"), "MaskedArray", None)
    for a in arrays:
        if masked_array is not None and isinstance(a, masked_array):
            m = np.ma.getmaskarray(a)
            data.append(np.ma.getdata(a))
            masks.append(m if m.any() else None)
        else:
            data.append(None if a is None else np.asarray(a))
            masks.append(None)
    return data, masks


def _representable_steps(steps: Sequence[float], dtype: np.dtype[Any], what: str) -> None:
    """Refuses steps whose weights or right-hand side the element type cannot form.

    The weights of the stencils are formed in the element type from products
    of two spacings (face areas, squared lengths) and their sums, then as
    ratios of those; the right-hand side multiplies the gradient by the
    spacing and a weight. All of it stays finite and normal when the square
    of the smallest step, and every weight down to (smallest / largest)^2
    over a few, are normal numbers, and a few squares of the largest step
    are finite.
    """
    info = np.finfo(dtype)
    tiny, huge = float(info.smallest_normal), float(info.max)
    small, large = min(steps), max(steps)
    # 4 n squares bound the largest sum the weights form (the cell-centred
    # 2D Q = 4 sqrt(dx^2 + dy^2), the face 3D 2 (Ax + Ay + Az)).
    bound = 4 * len(steps)
    if small * small >= tiny and bound * large * large <= huge and small * small >= bound * large * large * tiny:
        return
    raise ValueError(
        f"the spacing {tuple(steps)} cannot be solved {what}: the weights of the stencil are formed "
        f"from products of two spacings, which must be normal finite {dtype} numbers (here every spacing "
        f"between {math.sqrt(tiny * bound):.3g} and {math.sqrt(huge / bound):.3g}, and the largest "
        f"at most {1 / math.sqrt(tiny * bound):.3g} times the smallest); express the lengths in another "
        f"unit{' or pass float64 arrays' if dtype == np.float32 and 'float64' not in what else ''}"
    )


def check_steps(steps: Sequence[float], dtype: np.dtype[Any], method: str) -> None:
    """Refuses positive steps that a solve by `method` in `dtype` cannot form its weights from."""
    if method == "multigrid" and dtype != np.float32:
        # The multigrid's coarse levels hold their operators in float32 in a
        # float64 solve too.
        _representable_steps(steps, np.dtype(np.float32), "by the multigrid (its coarse levels are float32)")
    else:
        _representable_steps(steps, dtype, f"in {dtype}")


@dataclass(frozen=True)
class Layout:
    """How the user's grid maps to the solve grid and back.

    Arrays go to the solve grid as views (`solve_view`) and come back as
    views (`user_view`); indices map both ways.
    """

    shape: tuple[int, ...]  # the user's shape
    indexing: str
    steps: tuple[float, ...]  # signed, of the physical axes x, y(, z)

    @property
    def axes(self) -> tuple[int, ...]:
        """The user's array axis of each physical axis."""
        return spatial_axes(range(len(self.shape)), self.indexing)

    @property
    def kept(self) -> tuple[int, ...]:
        """The physical axes of more than one cell: those of the solve grid."""
        return tuple(k for k, a in enumerate(self.axes) if self.shape[a] > 1)

    @property
    def ndim(self) -> int:
        """Dimensions of the solve grid: the kept axes, and one-cell ones to make two."""
        return max(2, len(self.kept))

    @property
    def solve_shape(self) -> tuple[int, ...]:
        dims = tuple(self.shape[self.axes[k]] for k in self.kept)
        return dims + (1,) * (self.ndim - len(dims))

    @property
    def solve_steps(self) -> tuple[float, ...]:
        """|step| of each axis of the solve grid; an added axis of one cell takes that of the first axis."""
        steps = tuple(abs(self.steps[k]) for k in self.kept)
        fill = steps[0] if steps else abs(self.steps[0])
        return steps + (fill,) * (self.ndim - len(steps))

    @property
    def signs(self) -> tuple[int, ...]:
        """-1 for each axis of the solve grid whose component is negated, else 1."""
        signs = tuple(-1 if self.steps[k] < 0 else 1 for k in self.kept)
        return signs + (1,) * (self.ndim - len(signs))

    def solve_view(self, a: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """A user-shaped array seen on the solve grid (a view)."""
        physical = a.transpose(self.axes)
        index = tuple(slice(None) if k in self.kept else 0 for k in range(physical.ndim))
        kept = physical[index]
        return kept.reshape(self.solve_shape) if kept.ndim < self.ndim else kept

    def user_view(self, a: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """A field of the solve grid seen in the user's shape and indexing (a view)."""
        physical = a.reshape(tuple(self.shape[axis] for axis in self.axes))  # one-cell axes back: a view
        return physical.transpose(tuple(int(k) for k in np.argsort(self.axes)))

    def components(self, arrays: Sequence[npt.NDArray[Any]]) -> list[npt.NDArray[Any] | None]:
        """The component of each axis of the solve grid as a view, None for an added axis.

        `arrays` holds the user's components in the order x, y(, z).
        """
        views: list[npt.NDArray[Any] | None] = [self.solve_view(arrays[k]) for k in self.kept]
        return views + [None] * (self.ndim - len(views))

    def domain_mask(self, masks: Sequence[npt.NDArray[np.bool_] | None]) -> npt.NDArray[np.bool_] | None:
        """True where no component of a kept axis is masked, on the solve grid; None: none is."""
        kept = [self.solve_view(m) for k in self.kept if (m := masks[k]) is not None]
        if not kept:
            return None
        masked = kept[0].copy()
        for m in kept[1:]:
            masked |= m
        return ~masked

    def solve_index(self, index: tuple[int, ...]) -> tuple[int, ...]:
        """The solve grid's index of the cell at the user's `index` (negative indices allowed)."""
        if len(index) != len(self.shape):
            raise ValueError(f"the reference cell {index} needs {len(self.shape)} indices")
        if not all(-n <= i < n for i, n in zip(index, self.shape)):
            raise ValueError(f"the reference cell {index} is outside the grid of shape {self.shape}")
        index = tuple(i % n for i, n in zip(index, self.shape))
        kept = tuple(index[self.axes[k]] for k in self.kept)
        return kept + (0,) * (self.ndim - len(kept))

    def first_cell(self, cells: npt.NDArray[np.bool_]) -> tuple[int, ...]:
        """The user's index of the first of `cells` (a field of the solve grid) in the C order of the user's
        indices."""
        user = self.user_view(cells)
        return tuple(int(i) for i in np.unravel_index(int(np.flatnonzero(user)[0]), user.shape))

    def user_index(self, flat: int) -> tuple[int, ...]:
        """The user's index of the cell at C-order position `flat` of the solve grid."""
        solve = np.unravel_index(flat, self.solve_shape)
        index = [0] * len(self.shape)
        for position, k in enumerate(self.kept):
            index[self.axes[k]] = int(solve[position])
        return tuple(index)

    def region(self, target: npt.NDArray[np.bool_]) -> npt.NDArray[np.bool_]:
        """A boolean region of the user's shape, on the solve grid."""
        if target.shape != self.shape:
            raise ValueError(f"the reference region has shape {target.shape}, Sx has {self.shape}: they must be equal")
        return self.solve_view(target)

    def check_representable(self, dtype: np.dtype[Any], method: str) -> None:
        """Refuses a spacing the solve's element type cannot form its weights from."""
        check_steps(self.solve_steps, dtype, method)


def _once(derived: Any) -> Any:
    """A property of `Layout`, found once for an instance (racing threads find the same value)."""
    return cached_property(derived.fget)


class FixedLayout(Layout):
    """A layout fixed for the life of what holds it (a Solver's grid, one call's), so what derives from it
    is found once, not at each of the dozens of uses of a solve."""

    axes = _once(Layout.axes)
    kept = _once(Layout.kept)
    ndim = _once(Layout.ndim)
    solve_shape = _once(Layout.solve_shape)
    solve_steps = _once(Layout.solve_steps)
    signs = _once(Layout.signs)


@dataclass(frozen=True)
class Native:
    """How the solve grid's fields are laid out for the native solve.

    The native solve reads Fortran-ordered [x, y(, z)] fields. Fields it can
    read as they are stay where they are: all Fortran-ordered, or all
    C-ordered, a C-ordered [x, y] array being a Fortran-ordered [y, x] one,
    so that the mirrored grid (axes, components and steps reversed) runs on
    the same memory. The others are copied in that order.
    """

    mirrored: bool
    copied: tuple[bool, ...]  # per component of the solve grid: whether it is copied

    @classmethod
    def plan(cls, components: Sequence[npt.NDArray[Any] | None], signs: Sequence[int], dtype: np.dtype[Any]) -> Native:
        """The layout that copies least: decided from the components that need no copy of their own."""
        as_they_are = [
            a for a, s in zip(components, signs) if a is not None and s > 0 and a.dtype == dtype and a.flags.aligned
        ]
        fortran = all(a.flags.f_contiguous for a in as_they_are)
        mirrored = not fortran and all(a.flags.c_contiguous for a in as_they_are)
        order = "C" if mirrored else "F"
        copied = tuple(
            a is None or s < 0 or a.dtype != dtype or not a.flags.aligned
            or not (a.flags.c_contiguous if order == "C" else a.flags.f_contiguous)
            for a, s in zip(components, signs)
        )
        return cls(mirrored, copied)

    def view(self, a: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """A field of the solve grid in the native layout, or a native field on the solve grid."""
        return a.T if self.mirrored else a

    def steps(self, steps: Sequence[float]) -> list[float]:
        return list(steps[::-1]) if self.mirrored else list(steps)

    def fields(
        self, components: Sequence[npt.NDArray[Any] | None], signs: Sequence[int], dtype: np.dtype[Any],
        shape: tuple[int, ...],
    ) -> list[npt.NDArray[Any]]:
        """The native fields, in the native axis order: views where `plan` found none needed, else copies."""
        order: Literal["C", "F"] = "C" if self.mirrored else "F"
        out: list[npt.NDArray[Any]] = []
        for a, s, copy in zip(components, signs, self.copied):
            if a is None:
                field = np.zeros(shape, dtype=dtype, order=order)  # not read: no neighbour along its axis
            elif copy:
                field = np.array(a, dtype=dtype, order=order, copy=True)
                if s < 0:
                    np.negative(field, out=field)
            else:
                field = a
            out.append(self.view(field))
        return out[::-1] if self.mirrored else out
