"""The Python face of zelkor_gpu_bind: argument matching, dtype dispatch, array
conversions, the input checks and their order, the options dictionary and the
configuration echo on standard output.

Floating-point values in the echo follow the current notation of the native
standard output stream, which the first CG log line of a process switches to
scientific for good. Tests in this process therefore parse echoed numbers;
the exact general-notation texts are checked in fresh interpreters.
"""

import itertools
import re
import shutil
import subprocess

import numpy as np
import pytest

import zelkor_gpu_bind
from zelkor_gpu_bind import solver

START_CPU = "========Starting CPU Solver========"
START_GPU = "========Starting GPU Solver========"
FALLBACK = "***GPU initialization failed. Defaulting to CPU.***"
DONE = "ZELKOR completed successfully!"
VERBOSE_ON = ["SolverConfig.Verbose = TRUE", "Welcome to ZELKOR!"]

EMPTY = "Error: Sx, Sy, and Sz cannot be empty."
NOT_2D_3D = "Error: Input arrays must be 2D or 3D only."
NDIM = "Error: Sx, Sy, Sz must have the same number of dimensions."
SHAPE = "Error: Sx, Sy, Sz must have the same shape."
SAME_DTYPE = "All inputs (Sx, Sy, Sz) must have the same dtype."
FLOAT_ONLY = "Only float32 and float64 arrays are supported."
PRECISION = "Unsupported float precision: only 32-bit or 64-bit allowed."
DELTA_SIZE = "Invalid grid delta size."
DEVICE = "SolverDevice must be either 'GPU' or 'CPU'."
KERNEL = "Kernel must be either 'face-crossing' or 'cell-centered'."
NOT_WRITEABLE = "array is not writeable"

SIGNATURE = (
    "solver(Sx: numpy.ndarray, Sy: numpy.ndarray, Sz: numpy.ndarray, "
    "delta: numpy.ndarray = array([], dtype=float64), options: dict = {}) -> object"
)
SOLVER_DOC = (
    "Solve the omnidirectional pressure Poisson equation\n\n"
    "Parameters:\n"
    "  Sx, Sy, Sz: Source term arrays (2D or 3D)\n"
    "  delta: Grid spacing array)\n"
    "  options: Dictionary with solver options\n"
    "    - Verbose: bool\n"
    "    - SolverToleranceRel: float\n"
    "    - SolverToleranceAbs: float\n"
    "    - SolverDevice: 'CPU' or 'GPU' \n"
    "    - Kernel: 'face-crossing' or 'cell-centered'\n"
)


def cast_error(type_name):
    return (
        f"Unable to cast Python instance of type <class '{type_name}'> to C++ type '?' "
        "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
    )


def exactly(text):
    return "^" + re.escape(text) + "$"


def fields(shape, dtype=np.float64):
    """Three distinct C-ordered source terms of a well-posed solve."""
    rng = np.random.default_rng(sum(shape))
    return tuple(rng.standard_normal(shape).astype(dtype) for _ in range(3))


def frozen(a):
    a.flags.writeable = False
    return a


def assert_same(result, expected):
    """Bitwise equality of two (pressure, history) results."""
    for got, want in zip(result, expected, strict=True):
        assert got.dtype == want.dtype and got.shape == want.shape
        np.testing.assert_array_equal(got, want, strict=True)


def head(out, start=START_CPU):
    """The lines a verbose solve prints before its solver starts."""
    lines = out.splitlines()
    assert start in lines and lines[-1] == DONE, out
    return lines[: lines.index(start)]


def assert_lines(lines, expected):
    """Compares echo lines: a str entry is the exact line; a (prefix, value)
    entry is a line whose number (or bracketed triple) parses to value, in
    whichever notation the stream is in."""
    assert len(lines) == len(expected), lines
    for line, want in zip(lines, expected):
        if isinstance(want, str):
            assert line == want
            continue
        prefix, value = want
        assert line.startswith(prefix), line
        rest = line[len(prefix) :]
        if isinstance(value, tuple):
            assert rest[0] == "[" and rest[-1] == "]", line
            assert tuple(float(v) for v in rest[1:-1].split(", ")) == value, line
        else:
            assert float(rest) == value, line


def geometry(size, spacing):
    """The three geometry echo lines of a grid of extents `size` (nx, ny, nz)."""
    return [
        "Input Box Size = [" + ", ".join(map(str, size)) + "]",
        f"Total Box Size = {int(np.prod(size))}",
        ("Input Box Deltas = ", tuple(float(d) for d in spacing)),
    ]


# ---------------------------------------------------------------------------
# Module, signature and argument matching


def test_module_exports_one_documented_function():
    assert zelkor_gpu_bind.__doc__ == "ZELKOR solver interface (CPU+GPU, float/double, 2D/3D)"
    assert [name for name in dir(zelkor_gpu_bind) if not name.startswith("_")] == ["solver"]
    doc = solver.__doc__
    assert doc.split("\n", 1)[0] == SIGNATURE
    assert SIGNATURE + "\n\n" + SOLVER_DOC in doc


def test_keywords_and_defaults():
    sx, sy, sz = fields((5, 4))
    spacing, options = np.array([0.5, 2.0]), {"Kernel": "cell-centered"}
    positional = solver(sx, sy, sz, spacing, options)
    assert_same(solver(Sz=sz, options=options, Sy=sy, delta=spacing, Sx=sx), positional)

    defaults = solver(sx, sy, sz)
    explicit = {
        "Verbose": False,
        "SolverToleranceRel": 1e-4,
        "SolverToleranceAbs": 1e-4,
        "SolverDevice": "CPU",
        "Kernel": "face-crossing",
    }
    assert_same(solver(sx, sy, sz, np.ones(3), explicit), defaults)
    assert_same(solver(sx, sy, sz, options={}), defaults)
    assert_same(solver(sx, sy, sz, np.empty(0)), defaults)
    # The comparisons above can tell options apart.
    assert not np.array_equal(solver(sx, sy, sz, options=options)[0], defaults[0])


A = np.ones((3, 4))


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param((A.tolist(), A, A), {}, id="list-Sx"),
        pytest.param((A, tuple(map(tuple, A)), A), {}, id="tuple-Sy"),
        pytest.param((A, A, None), {}, id="None-Sz"),
        pytest.param((A, A, A, [0.5]), {}, id="list-delta"),
        pytest.param((A, A, A, 0.5), {}, id="float-delta"),
        pytest.param((A, A, A), {"options": None}, id="None-options"),
        pytest.param((A, A, A, np.empty(0), [("Verbose", True)]), {}, id="pairs-options"),
        pytest.param((A.tolist(), A.astype(np.int32), A), {}, id="before-dtype-check"),
        pytest.param((A, A), {}, id="missing-Sz"),
        pytest.param((A, A, A), {"opts": {}}, id="unknown-keyword"),
        pytest.param((A, A, A, np.empty(0), {}, {}), {}, id="too-many"),
    ],
)
def test_argument_matching_refuses(args, kwargs):
    with pytest.raises(TypeError, match=r"^solver\(\): incompatible function arguments"):
        solver(*args, **kwargs)


# ---------------------------------------------------------------------------
# Dtype dispatch and conversions


@pytest.mark.parametrize(
    "dtypes, result",
    [
        (("f4", "f4", "f4"), np.float32),
        (("f8", "f8", "f8"), np.float64),
        ((">f4", "<f4", ">f4"), np.float32),  # byte order does not enter the dtype test
        ((">f8", ">f8", ">f8"), np.float64),
    ],
)
def test_results_follow_the_source_dtype(dtypes, result):
    sources = tuple(a.astype(t) for a, t in zip(fields((5, 4)), dtypes))
    pressure, history = solver(*sources)
    assert pressure.dtype == result and history.dtype == result
    assert history.ndim == 2 and history.shape[0] >= 1 and history.shape[1] == 3
    assert history.flags.c_contiguous
    assert history[0].tolist() == [0.0, 1.0, 0.0]
    assert_same((pressure, history), solver(*(a.astype(result) for a in sources)))


@pytest.mark.parametrize("delta_dtype", ["i1", "u2", "i4", "i8", "f2", "f4", "f8"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_delta_of_any_numeric_dtype(capfd, dtype, delta_dtype):
    sx, sy, sz = fields((3, 3, 2), dtype)
    solver(sx, sy, sz, np.array([2, 4, 8], delta_dtype), {"Verbose": True})
    assert_lines(head(capfd.readouterr().out)[2:], geometry((3, 3, 2), (2, 4, 8)))


def _strided(a):
    big = np.zeros((2 * a.shape[0],) + a.shape[1:], a.dtype)
    big[::2] = a
    return big[::2]


@pytest.mark.parametrize("shape", [(5, 4), (3, 4, 2)])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize(
    "relayout",
    [
        pytest.param(np.ascontiguousarray, id="C"),
        pytest.param(_strided, id="strided"),
        pytest.param(lambda a: np.flip(np.flip(a).copy()), id="reversed"),
    ],
)
def test_any_layout_gives_fortran_pressure(shape, dtype, relayout):
    fortran = tuple(np.asfortranarray(a) for a in fields(shape, dtype))
    expected = solver(*fortran)
    sources = tuple(relayout(a) for a in fortran)
    assert not sources[0].flags.f_contiguous
    result = solver(*sources)
    pressure = result[0]
    assert pressure.shape == shape and pressure.flags.f_contiguous and pressure.flags.writeable
    assert not any(np.shares_memory(pressure, a) for a in sources + fortran)
    assert_same(result, expected)


@pytest.mark.parametrize("which", [0, 1, 2], ids=["Sx", "Sy", "Sz"])
@pytest.mark.parametrize(
    "shape, order, dtype, refused",
    [
        ((5, 4), "F", "f4", True),  # used in place
        ((3, 4, 2), "F", "f8", True),
        ((5, 4), "C", "f4", False),  # copied into Fortran order
        ((3, 4, 2), "C", "f8", False),
        ((1, 5), "C", "f4", True),  # also Fortran-contiguous: not copied
        ((5, 4), "F", ">f4", False),  # byte-swapped: converted
    ],
)
def test_read_only_sources(shape, order, dtype, refused, which):
    sources = [np.asfortranarray(a) for a in fields(shape, np.dtype(dtype).newbyteorder("="))]
    expected = solver(*sources)
    sources[which] = frozen(sources[which].astype(dtype, order=order))
    if refused:
        with pytest.raises(ValueError, match=exactly(NOT_WRITEABLE)):
            solver(*sources)
    else:
        assert_same(solver(*sources), expected)


@pytest.mark.parametrize(
    "dtype, delta, refused",
    [
        (np.float64, np.array([0.5]), True),
        (np.float32, np.array([0.5, 0.5, 2.0], np.float32), True),
        (np.float64, np.array(0.5), True),  # zero-dimensional: one spacing
        (np.float64, np.empty(0), False),  # no spacing read
        (np.float32, np.array([0.5]), False),  # float64 to float32: copied
        (np.float64, np.array([2]), False),  # int to float64: copied
    ],
)
def test_read_only_delta(dtype, delta, refused):
    sx, sy, sz = fields((4, 3), dtype)
    expected = solver(sx, sy, sz, delta.copy())
    if refused:
        with pytest.raises(ValueError, match=exactly(NOT_WRITEABLE)):
            solver(sx, sy, sz, frozen(delta.copy()))
    else:
        assert_same(solver(sx, sy, sz, frozen(delta.copy())), expected)


# ---------------------------------------------------------------------------
# Input checks: texts and order


def _ones(shape, dtype="f8"):
    return np.ones(shape, dtype)


def _case(id, sx, sy, sz, message, exc=RuntimeError, **kwargs):
    return pytest.param(sx, sy, sz, kwargs, exc, message, id=id)


def _shapes(id, sx, sy, sz, message, **kwargs):
    return _case(id, _ones(sx), _ones(sy), _ones(sz), exactly(message), **kwargs)


def _dtypes(id, sx, sy, sz, message):
    return _case(id, _ones((3, 4), sx), _ones((3, 4), sy), _ones((3, 4), sz), exactly(message))


LONG_DOUBLE_IS_DOUBLE = np.dtype(np.longdouble).itemsize == 8

CHECKS = [
    # dtype dispatch comes first
    _dtypes("Sy-float64", "f4", "f8", "f4", SAME_DTYPE),
    _dtypes("Sz-float32", "f8", "f8", "f4", SAME_DTYPE),
    _dtypes("int-Sx-float-siblings", "i4", "f4", "f4", SAME_DTYPE),
    _dtypes("half-Sx-float-siblings", "f2", "f4", "f4", SAME_DTYPE),
    _dtypes("int32", "i4", "i4", "i4", FLOAT_ONLY),
    _dtypes("complex64", "c8", "c8", "c8", FLOAT_ONLY),
    _dtypes("bool", "?", "?", "?", FLOAT_ONLY),
    _dtypes("float16", "f2", "f2", "f2", PRECISION),
    pytest.param(
        *_dtypes("longdouble", "g", "g", "g", PRECISION).values,
        id="longdouble",
        marks=pytest.mark.skipif(LONG_DOUBLE_IS_DOUBLE, reason="long double is double here"),
    ),
    _case("dtype-before-emptiness", *(_ones(0, "i4"),) * 3, exactly(FLOAT_ONLY)),
    _case("dtype-before-shape", _ones((3, 4), "f4"), _ones(5), _ones((4, 3), "f4"), exactly(SAME_DTYPE)),
    # emptiness
    _shapes("extent-0", (4, 0), (4, 0), (4, 0), EMPTY),
    _shapes("empty-before-shape", (4, 0), (4, 3), (4, 3), EMPTY),
    _shapes("empty-before-dims", (0,), (0,), (0,), EMPTY),
    _shapes("empty-Sy-before-dims-of-Sx", (5,), (0, 3), (5,), EMPTY),
    _shapes("empty-Sz", (3, 4), (3, 4), (3, 0), EMPTY),
    _shapes("empty-3d", (2, 0, 3), (2, 0, 3), (2, 0, 3), EMPTY),
    # number of dimensions of Sx
    _shapes("1d", (5,), (5,), (5,), NOT_2D_3D),
    _shapes("0d", (), (), (), NOT_2D_3D),  # one element: not empty
    _shapes("4d-Sx-2d-siblings", (2, 2, 2, 2), (3, 4), (3, 4), NOT_2D_3D),
    _shapes("1d-Sx-2d-siblings", (12,), (3, 4), (3, 4), NOT_2D_3D),
    # same number of dimensions
    _shapes("2d-3d", (3, 4), (3, 4, 1), (3, 4), NDIM),
    _shapes("3d-2d", (3, 4, 2), (3, 4, 2), (3, 4), NDIM),
    _shapes("1d-Sy", (3, 4), (12,), (3, 4), NDIM),
    _shapes("ndim-before-shape", (3, 4), (3, 4, 2), (4, 3), NDIM),
    # same shape
    _shapes("transposed-Sz", (3, 4), (3, 4), (4, 3), SHAPE),
    _shapes("Sy-longer", (3, 4), (3, 5), (3, 4), SHAPE),
    _shapes("3d-last-axis", (2, 3, 4), (2, 3, 4), (2, 3, 5), SHAPE),
    _shapes("shape-before-delta", (2, 3, 4), (2, 4, 3), (2, 3, 4), SHAPE, delta=np.array([1.0, 2.0])),
    # spacing
    _shapes("two-spacings-3d", (2, 3, 4), (2, 3, 4), (2, 3, 4), DELTA_SIZE, delta=np.array([0.5, 2.0])),
    _shapes("two-spacings-3d-2d-delta", (2, 3, 4), (2, 3, 4), (2, 3, 4), DELTA_SIZE, delta=np.ones((2, 1))),
    _shapes(
        "delta-before-options",
        (2, 3, 4),
        (2, 3, 4),
        (2, 3, 4),
        DELTA_SIZE,
        delta=np.array([1, 2]),
        options={"SolverToleranceRel": "x", "Kernel": "x"},
    ),
    _case(
        "read-only-delta-before-options",
        *fields((4, 3)),
        exactly(NOT_WRITEABLE),
        exc=ValueError,
        delta=frozen(np.array([0.5])),
        options={"Kernel": "x"},
    ),
    _case(
        "delta-not-numeric",
        *fields((4, 3)),
        "^could not convert string to float",
        exc=ValueError,
        delta=np.array(["x"]),
    ),
    # options, read in a fixed order
    _shapes("unknown-device", (3, 4), (3, 4), (3, 4), DEVICE, options={"SolverDevice": "cuda"}),
    _shapes("unknown-kernel", (3, 4), (3, 4), (3, 4), KERNEL, options={"Kernel": "five-point"}),
    _shapes("device-before-kernel", (3, 4), (3, 4), (3, 4), DEVICE, options={"Kernel": "x", "SolverDevice": "x"}),
    _shapes(
        "tolerance-before-kernel",
        (3, 4),
        (3, 4),
        (3, 4),
        cast_error("str"),
        options={"Kernel": "x", "SolverToleranceAbs": "x"},
    ),
    _shapes(
        "verbose-before-device",
        (3, 4),
        (3, 4),
        (3, 4),
        cast_error("str"),
        options={"SolverDevice": "x", "Verbose": "yes"},
    ),
    _case(
        "options-before-read-only-Sx",
        frozen(np.asfortranarray(A)),
        A,
        A,
        exactly(KERNEL),
        options={"Kernel": "x"},
    ),
]


@pytest.mark.parametrize("sx, sy, sz, kwargs, exc, pattern", CHECKS)
def test_input_checks(capfd, sx, sy, sz, kwargs, exc, pattern):
    with pytest.raises(exc, match=pattern):
        solver(sx, sy, sz, **kwargs)
    assert capfd.readouterr().out == ""


def _huge_extents_script(shapes):
    return f"""
import numpy as np
from numpy.lib.stride_tricks import as_strided
from zelkor_gpu_bind import solver

cell = np.zeros(1, np.float32)
for shape in {shapes!r}:
    # Fortran strides over one cell: the conversion keeps the view as it is,
    # so no memory is allocated or touched before the extents are checked.
    strides = tuple(4 * int(np.prod(shape[:axis])) for axis in range(len(shape)))
    huge = as_strided(cell, shape=shape, strides=strides)
    assert huge.flags.f_contiguous and huge.flags.writeable
    try:
        solver(huge, huge, huge)
    except Exception as error:
        print(type(error).__name__)
    else:
        print("accepted")
"""


def test_extents_beyond_int32_refused(run_fresh):
    # In a child process: a front end that took these would read far beyond
    # the one-cell buffer.
    shapes = [(2**31, 1), (2, 2**31), (1, 3, 2**31), (2**32 + 3, 2), (2, 2**32 + 2, 1)]
    assert run_fresh(_huge_extents_script(shapes)).split() == ["RuntimeError"] * len(shapes)


# ---------------------------------------------------------------------------
# Grid spacing


@pytest.mark.parametrize(
    "shape, make_delta, spacing",
    [
        pytest.param((4, 3), None, (1, 1, 1), id="default"),
        pytest.param((4, 3), lambda t: np.empty(0, t), (1, 1, 1), id="empty"),
        pytest.param((4, 3), lambda t: np.array([0.5], t), (0.5, 0.5, 0.5), id="one-2d"),
        pytest.param((3, 3, 2), lambda t: np.array([0.5], t), (0.5, 0.5, 0.5), id="one-3d"),
        pytest.param((3, 3, 2), lambda t: np.array(0.25, t), (0.25, 0.25, 0.25), id="zero-dim"),
        pytest.param((4, 3), lambda t: np.array([0.5, 2], t), (0.5, 2, 1), id="two-2d"),
        pytest.param((4, 3), lambda t: np.array([0.5, 2, 4], t), (0.5, 2, 1), id="three-2d"),
        pytest.param((4, 3), lambda t: np.array([0.5, 2, 4, 8], t), (0.5, 2, 1), id="four-2d"),
        pytest.param((3, 3, 2), lambda t: np.array([0.5, 2, 4], t), (0.5, 2, 4), id="three-3d"),
        pytest.param((3, 3, 2), lambda t: np.array([1, 2, 3, 4], t), (1, 2, 3), id="four-3d"),
        pytest.param((3, 3, 2), lambda t: np.array([[1, 2], [3, 4]], t), (1, 2, 3), id="2d-delta"),
        # Views the conversion keeps (dtype already T): read by logical index.
        pytest.param((3, 3, 2), lambda t: np.array([9, 1, 9, 2, 9, 3], t)[1::2], (1, 2, 3), id="strided"),
        pytest.param((3, 3, 2), lambda t: np.array([3, 2, 1], t)[::-1], (1, 2, 3), id="reversed"),
        pytest.param(
            (3, 3, 2), lambda t: np.arange(1, 13, dtype=t).reshape(3, 4)[:, ::2], (1, 3, 5), id="strided-2d"
        ),
        # A dense Fortran-ordered delta is read in memory order.
        pytest.param((3, 3, 2), lambda t: np.array([[1, 4], [2, 5], [3, 6]], t).T, (1, 4, 2), id="fortran-2d"),
    ],
)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_grid_spacing(capfd, dtype, shape, make_delta, spacing):
    sx, sy, sz = fields(shape, dtype)
    args = () if make_delta is None else (make_delta(dtype),)
    solver(sx, sy, sz, *args, options={"Verbose": True})
    size = shape + (1,) * (3 - len(shape))
    assert_lines(head(capfd.readouterr().out), VERBOSE_ON + geometry(size, spacing))


# ---------------------------------------------------------------------------
# Options and the configuration echo


def test_echo_order_is_fixed_whatever_the_dict_order(capfd):
    options = {
        "Verbose": True,
        "SolverToleranceRel": 0.25,
        "SolverToleranceAbs": 0.125,
        "SolverDevice": "cpu",
        "Kernel": "Cell-Centered",
    }
    expected = VERBOSE_ON + [
        ("SolverConfig.solverToleranceRel = ", 0.25),
        ("SolverConfig.solverToleranceAbs = ", 0.125),
        "SolverConfig.SolverDevice = CPU",
        "SolverConfig.Kernel = CELL_CENTERED",
    ]
    sx, sy, sz = fields((4, 3))
    for keys in itertools.permutations(options):
        solver(sx, sy, sz, np.array([0.5, 2.0]), {key: options[key] for key in keys})
        out = capfd.readouterr().out
        assert_lines(head(out), expected + geometry((4, 3, 1), (0.5, 2, 1)))
        progress = out.splitlines()[len(expected) + 4 : -1]
        assert progress and all(line.startswith(("Initial Residual Norm=", "CG Iteration=")) for line in progress)


@pytest.mark.parametrize(
    "options, echoed",
    [
        ({"Verbose": True}, []),
        ({"Verbose": 1}, []),
        ({"Verbose": 0.5}, []),
        ({"Verbose": np.bool_(True)}, []),
        ({"Verbose": np.int64(3)}, []),
        ({"Kernel": "FACE-CROSSING", "Verbose": True}, ["SolverConfig.Kernel = FACE_CROSSING"]),
        ({"SolverToleranceAbs": 0.5, "Verbose": True}, [("SolverConfig.solverToleranceAbs = ", 0.5)]),
        ({}, None),
        ({"Verbose": False}, None),
        ({"Verbose": None}, None),
        ({"Verbose": 0}, None),
        ({"Verbose": 0.0}, None),
        ({"Verbose": np.bool_(False)}, None),
        ({"verbose": True}, None),
        ({"VERBOSE": True}, None),
        ({"Verbose ": True}, None),
        ({"Verbose": False, "Kernel": "cell-centered", "SolverToleranceRel": 0.5}, None),
    ],
)
def test_verbose_governs_the_echo(capfd, options, echoed):
    sx, sy, sz = fields((4, 3))
    solver(sx, sy, sz, options=options)
    out = capfd.readouterr().out
    if echoed is None:
        assert out == ""
    else:
        assert_lines(head(out), VERBOSE_ON + echoed + geometry((4, 3, 1), (1, 1, 1)))


@pytest.mark.parametrize(
    "key, value, line, canonical",
    [
        ("SolverToleranceRel", 1, ("SolverConfig.solverToleranceRel = ", 1.0), 1.0),
        ("SolverToleranceRel", np.float32(0.5), ("SolverConfig.solverToleranceRel = ", 0.5), 0.5),
        ("SolverToleranceAbs", np.int64(2), ("SolverConfig.solverToleranceAbs = ", 2.0), 2.0),
        ("SolverDevice", "CPU", "SolverConfig.SolverDevice = CPU", "CPU"),
        ("SolverDevice", "cpu", "SolverConfig.SolverDevice = CPU", "CPU"),
        ("SolverDevice", b"cPu", "SolverConfig.SolverDevice = CPU", "CPU"),
        ("SolverDevice", bytearray(b"Cpu"), "SolverConfig.SolverDevice = CPU", "CPU"),
        ("Kernel", "FACE-CROSSING", "SolverConfig.Kernel = FACE_CROSSING", "face-crossing"),
        ("Kernel", "Face-Crossing", "SolverConfig.Kernel = FACE_CROSSING", "face-crossing"),
        ("Kernel", b"face-crossing", "SolverConfig.Kernel = FACE_CROSSING", "face-crossing"),
        ("Kernel", "cell-centered", "SolverConfig.Kernel = CELL_CENTERED", "cell-centered"),
        ("Kernel", "CELL-CENTERED", "SolverConfig.Kernel = CELL_CENTERED", "cell-centered"),
        ("Kernel", np.str_("cell-Centered"), "SolverConfig.Kernel = CELL_CENTERED", "cell-centered"),
    ],
)
def test_option_values_accepted(capfd, key, value, line, canonical):
    sx, sy, sz = fields((4, 3))
    result = solver(sx, sy, sz, options={"Verbose": True, key: value})
    assert_lines(head(capfd.readouterr().out)[2:3], [line])
    assert_same(result, solver(sx, sy, sz, options={key: canonical}))


@pytest.mark.parametrize("dtype, echoed", [(np.float32, 0.0), (np.float64, 1e-300)])
def test_tolerance_takes_the_element_type(capfd, dtype, echoed):
    solver(*fields((4, 3), dtype), options={"Verbose": True, "SolverToleranceAbs": 1e-300})
    assert_lines(head(capfd.readouterr().out)[2:3], [("SolverConfig.solverToleranceAbs = ", echoed)])


@pytest.mark.parametrize("value", ["gpu", "GPU", "gPu", b"Gpu"])
def test_gpu_selected_case_insensitively(capfd, value):
    sx, sy, sz = fields((4, 3))
    on_host = solver(sx, sy, sz)
    result = solver(sx, sy, sz, options={"Verbose": True, "SolverDevice": value})
    lines = capfd.readouterr().out.splitlines()
    assert lines[:3] == VERBOSE_ON + ["SolverConfig.SolverDevice = GPU "]
    assert lines[-1] == DONE
    if FALLBACK in lines:  # no usable device here: the host solves
        assert lines[lines.index(FALLBACK) + 1] == START_CPU and START_GPU not in lines
        assert_same(result, on_host)
    else:
        assert START_GPU in lines and START_CPU not in lines
        np.testing.assert_allclose(result[0], on_host[0], rtol=0, atol=1e-3 * np.abs(on_host[0]).max())


def test_gpu_fallback_is_reported_without_verbose(capfd):
    solver(*fields((4, 3)), options={"SolverDevice": "GPU"})
    out = capfd.readouterr().out
    if out:  # a solve on a device prints nothing; the fallback always tells
        assert out.splitlines()[-1] == FALLBACK and START_CPU not in out


@pytest.mark.parametrize(
    "key, value, message",
    [
        ("SolverDevice", "cuda", DEVICE),
        ("SolverDevice", "CPU ", DEVICE),
        ("SolverDevice", " gpu", DEVICE),
        ("SolverDevice", "", DEVICE),
        ("SolverDevice", "CPU\x00", DEVICE),
        ("SolverDevice", "\uff23PU", DEVICE),  # fullwidth C
        ("Kernel", "face_crossing", KERNEL),
        ("Kernel", "cell_centered", KERNEL),
        ("Kernel", "face-crossing ", KERNEL),
        ("Kernel", "cell-centred", KERNEL),
        ("Kernel", "cell-centered\x00", KERNEL),
    ],
)
def test_unknown_names_refused_after_earlier_echo(capfd, key, value, message):
    options = {key: value, "SolverToleranceRel": 0.5, "Verbose": True}
    expected = VERBOSE_ON + [("SolverConfig.solverToleranceRel = ", 0.5)]
    if key == "Kernel":
        options["SolverDevice"] = "CPU"
        expected.append("SolverConfig.SolverDevice = CPU")
    with pytest.raises(RuntimeError, match=exactly(message)):
        solver(*fields((4, 3)), options=options)
    assert_lines(capfd.readouterr().out.splitlines(), expected)


@pytest.mark.parametrize(
    "key, value, type_name",
    [
        ("Verbose", "yes", "str"),
        ("Verbose", "", "str"),
        ("Verbose", [True], "list"),
        ("SolverToleranceRel", "1e-3", "str"),
        ("SolverToleranceRel", None, "NoneType"),
        ("SolverToleranceAbs", 1j, "complex"),
        ("SolverToleranceAbs", [0.1], "list"),
        ("SolverDevice", 1, "int"),
        ("SolverDevice", None, "NoneType"),
        ("Kernel", 0, "int"),
        ("Kernel", ["cell-centered"], "list"),
    ],
)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_option_cast_errors(capfd, dtype, key, value, type_name):
    with pytest.raises(RuntimeError, match=exactly(cast_error(type_name))):
        solver(*fields((4, 3), dtype), options={key: value})
    assert capfd.readouterr().out == ""


# ---------------------------------------------------------------------------
# The echo in general notation, before any solve of the process has switched
# the stream to scientific notation


def _echo_script(dtype, shape, delta, options):
    return f"""
import numpy as np
from zelkor_gpu_bind import solver

rng = np.random.default_rng(5)
sources = [rng.standard_normal({shape!r}).astype("{dtype}") for _ in range(3)]
for _ in range(2):
    solver(*sources, np.array({delta!r}), {options!r})
"""


@pytest.mark.parametrize(
    "dtype, shape, delta, options, first, later",
    [
        pytest.param(
            "f8",
            (4, 3),
            [0.5, 2.0],
            {
                "Kernel": "Cell-Centered",
                "SolverDevice": "cpu",
                "SolverToleranceAbs": 1e-05,
                "SolverToleranceRel": 0.0001,
                "Verbose": True,
            },
            [
                "SolverConfig.solverToleranceRel = 0.0001",
                "SolverConfig.solverToleranceAbs = 1e-05",
                "SolverConfig.SolverDevice = CPU",
                "SolverConfig.Kernel = CELL_CENTERED",
                "Input Box Size = [4, 3, 1]",
                "Total Box Size = 12",
                "Input Box Deltas = [0.5, 2, 1]",
            ],
            [
                "SolverConfig.solverToleranceRel = 1.000000e-04",
                "SolverConfig.solverToleranceAbs = 1.000000e-05",
                "SolverConfig.SolverDevice = CPU",
                "SolverConfig.Kernel = CELL_CENTERED",
                "Input Box Size = [4, 3, 1]",
                "Total Box Size = 12",
                "Input Box Deltas = [5.000000e-01, 2.000000e+00, 1.000000e+00]",
            ],
            id="float64-2d",
        ),
        pytest.param(
            "f4",
            (2, 3, 4),
            [0.5],
            {"SolverToleranceAbs": 1e-300, "SolverToleranceRel": 0.1, "Verbose": True},
            [
                "SolverConfig.solverToleranceRel = 0.1",
                "SolverConfig.solverToleranceAbs = 0",
                "Input Box Size = [2, 3, 4]",
                "Total Box Size = 24",
                "Input Box Deltas = [0.5, 0.5, 0.5]",
            ],
            [
                "SolverConfig.solverToleranceRel = 1.000000e-01",
                "SolverConfig.solverToleranceAbs = 0.000000e+00",
                "Input Box Size = [2, 3, 4]",
                "Total Box Size = 24",
                "Input Box Deltas = [5.000000e-01, 5.000000e-01, 5.000000e-01]",
            ],
            id="float32-3d",
        ),
        pytest.param(
            "f8",
            (3, 2, 2),
            [1, 2, 3, 4],
            {"SolverDevice": "GPU", "Verbose": True, "SolverToleranceRel": 1234567.0},
            [
                "SolverConfig.solverToleranceRel = 1.23457e+06",
                "SolverConfig.SolverDevice = GPU ",
                "Input Box Size = [3, 2, 2]",
                "Total Box Size = 12",
                "Input Box Deltas = [1, 2, 3]",
            ],
            [
                "SolverConfig.solverToleranceRel = 1.234567e+06",
                "SolverConfig.SolverDevice = GPU ",
                "Input Box Size = [3, 2, 2]",
                "Total Box Size = 12",
                "Input Box Deltas = [1.000000e+00, 2.000000e+00, 3.000000e+00]",
            ],
            id="gpu-device",
        ),
    ],
)
def test_echo_text_in_a_fresh_process(run_fresh, dtype, shape, delta, options, first, later):
    lines = run_fresh(_echo_script(dtype, shape, delta, options)).splitlines()
    assert lines.count(DONE) == 2 and lines[-1] == DONE
    split = lines.index(DONE) + 1
    for call, expected in ((lines[:split], first), (lines[split:], later)):
        assert call[: 2 + len(expected)] == VERBOSE_ON + expected
        assert START_CPU in call or START_GPU in call


# ---------------------------------------------------------------------------
# Grid spacings that have no stencil


def bad_spacing(text):
    return exactly(f"Error: every grid spacing in delta must be finite and positive; got {text}.")


@pytest.mark.parametrize(
    "shape, delta, got",
    [
        pytest.param((4, 3), [0.0], "0", id="zero"),
        pytest.param((4, 3), [-0.0], "-0", id="minus-zero"),
        pytest.param((4, 3), [-0.5], "-0.5", id="negative"),
        pytest.param((4, 3), [1.0, -2.0], "-2", id="negative-dy"),
        pytest.param((4, 3), [1.0, np.nan, 3.0], "nan", id="nan-dy"),
        pytest.param((3, 3, 2), [1.0, 2.0, np.inf], "inf", id="inf-dz"),
        pytest.param((3, 3, 2), [-np.inf], "-inf", id="minus-inf-3d"),
        pytest.param((3, 3, 2), [1.0, 0.0, -1.0], "0", id="first-bad-one"),
    ],
)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_bad_spacing_refused(capfd, shape, delta, got, dtype):
    with pytest.raises(RuntimeError, match=bad_spacing(got)):
        solver(*fields(shape, dtype), np.array(delta), {"Verbose": True})
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "shape, delta, refused",
    [
        # checked after the count of spacings, before the options
        pytest.param((2, 3, 4), [0.0, -1.0], exactly(DELTA_SIZE), id="count-first"),
        pytest.param((4, 3), [-1.0], bad_spacing("-1"), id="before-options"),
        # only the spacings the grid uses count: the options are read next
        pytest.param((4, 3), [1.0, 2.0, np.nan], exactly(KERNEL), id="2d-third-unused"),
        pytest.param((3, 3, 2), [1.0, 2.0, 3.0, -4.0], exactly(KERNEL), id="3d-fourth-unused"),
    ],
)
def test_spacing_check_order_and_reach(capfd, shape, delta, refused):
    with pytest.raises(RuntimeError, match=refused):
        solver(*fields(shape), np.array(delta), {"Kernel": "x"})
    assert capfd.readouterr().out == ""


def test_spacing_checked_as_the_solve_uses_it(capfd):
    # 1e300 is a spacing in double and infinite in float; 1e-300 rounds to 0.
    sources = fields((4, 3), np.float32)
    with pytest.raises(RuntimeError, match=bad_spacing("inf")), pytest.warns(RuntimeWarning, match="overflow"):
        solver(*sources, np.array([1e300]))
    with pytest.raises(RuntimeError, match=bad_spacing("0")):
        solver(*sources, np.array([1e-300]))
    for value in (1e300, 1e-300):
        solver(*(s.astype(np.float64) for s in sources), np.array([value]))
    capfd.readouterr()


# ---------------------------------------------------------------------------
# Cells outside the domain

POSITIVE_QUIET_NAN = {np.float32: 0x7FC00000, np.float64: 0x7FF8000000000000}
UINT = {np.float32: np.uint32, np.float64: np.uint64}


def outside_bits_are_the_quiet_nan(pressure, outside):
    dtype = pressure.dtype.type
    bits = pressure.view(UINT[dtype])
    return bool(np.all(bits[outside] == POSITIVE_QUIET_NAN[dtype]) and not np.any(np.isnan(pressure[~outside])))


def scattered_holes(shape, dtype):
    """Source terms with holes of every NaN flavour in Sx: positive, negative, with a payload."""
    sx, sy, sz = fields(shape, dtype)
    rng = np.random.default_rng(3)
    holes = rng.random(shape) < 0.25
    nans = np.array([np.nan, -np.nan, np.nan], dtype)
    nans.view(UINT[dtype])[2] |= 0x5  # a payload
    sx[holes] = rng.choice(nans, holes.sum())
    return (sx, sy, sz), holes


@pytest.mark.parametrize("shape", [(13, 11), (7, 6, 5)])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("options", [{}, {"Kernel": "cell-centered"}, {"SolverDevice": "GPU"}], ids=["fc", "cc", "gpu"])
def test_solve_gives_the_quiet_nan_outside_the_domain(capfd, shape, dtype, options):
    # What every solve with iterations already gave before the mask was written
    # after the solve: the bits of these results did not change.
    sources, holes = scattered_holes(shape, dtype)
    pressure, history = solver(*sources, options=options)
    assert history.shape[0] > 2
    assert outside_bits_are_the_quiet_nan(pressure, holes)
    capfd.readouterr()


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("device", ["CPU", "GPU"])
def test_zero_residual_solve_masks_the_outside(capfd, dtype, device):
    (sx, _, _), holes = scattered_holes((6, 5, 4), dtype)
    zeros = np.zeros_like(sx)
    pressure, history = solver(np.where(holes, sx, zeros), zeros, zeros, options={"SolverDevice": device})
    assert outside_bits_are_the_quiet_nan(pressure, holes)
    inside = pressure[~holes]
    assert np.all(inside == 0) and not np.any(np.signbit(inside))
    np.testing.assert_array_equal(history, [[0, 1, 0], [1, 0, 0]])
    capfd.readouterr()


def test_all_outside_gives_all_nan(capfd):
    sx = np.full((5, 4), np.nan)
    pressure, history = solver(sx, np.ones_like(sx), np.ones_like(sx))
    assert outside_bits_are_the_quiet_nan(pressure, np.ones(sx.shape, bool))
    np.testing.assert_array_equal(history, [[0, 1, 0], [1, 0, 0]])
    capfd.readouterr()


# ---------------------------------------------------------------------------
# Option names fold ASCII letters only


@pytest.mark.parametrize(
    "key, value, message",
    [
        ("Kernel", b"FACE-CROSS\xddNG", KERNEL),  # capital dotted I of ISO-8859-9, which folds to i there
        ("Kernel", "FACE-CROSS\u0130NG", KERNEL),  # the same letter in UTF-8
        ("Kernel", "face-cross\u0131ng", KERNEL),  # dotless i
        ("SolverDevice", b"CP\xdc", DEVICE),  # U with diaeresis, ISO-8859-1
        ("SolverDevice", "CP\u00dc", DEVICE),
        ("SolverDevice", "\u0441pu", DEVICE),  # Cyrillic small es
    ],
)
def test_non_ascii_letters_do_not_fold(capfd, key, value, message):
    with pytest.raises(RuntimeError, match=exactly(message)):
        solver(*fields((4, 3)), options={key: value})
    assert capfd.readouterr().out == ""


# Under a Turkish single-byte locale the C library folds I to dotless i and the
# dotted capital I to i; the option names fold as in any other locale.
_TURKISH_SCRIPT = """
import ctypes, locale
import numpy as np
from zelkor_gpu_bind import solver

locale.setlocale(locale.LC_ALL, "tr_TR.ISO-8859-9")
libc = ctypes.CDLL(None)
assert libc.tolower(ord("I")) != ord("i") and libc.tolower(0xDD) == ord("i")  # the locale is in force
sources = [np.ones((4, 3)) for _ in range(3)]
for value in ["FACE-CROSSING", "Face-Crossing", b"FACE-CROSS\\xddNG", "CELL-CENTERED", "cpu"]:
    key = "SolverDevice" if value == "cpu" else "Kernel"
    try:
        solver(*sources, options={key: value})
        print("accepted")
    except RuntimeError:
        print("refused")
"""


def test_option_folding_ignores_the_locale(run_fresh, tmp_path, monkeypatch):
    if shutil.which("localedef") is None:
        pytest.skip("no localedef to build a Turkish locale")
    built = subprocess.run(
        ["localedef", "-i", "tr_TR", "-f", "ISO-8859-9", str(tmp_path / "tr_TR.ISO-8859-9")],
        capture_output=True,
        timeout=60,
    )
    if built.returncode not in (0, 1) or not (tmp_path / "tr_TR.ISO-8859-9").exists():
        pytest.skip("the Turkish ISO-8859-9 locale cannot be built here")
    monkeypatch.setenv("LOCPATH", str(tmp_path))
    lines = [line for line in run_fresh(_TURKISH_SCRIPT).splitlines() if line in ("accepted", "refused")]
    assert lines == ["accepted", "accepted", "refused", "accepted", "accepted"]
