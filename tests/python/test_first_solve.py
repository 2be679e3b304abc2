"""What a fresh process loads: `import zelkor` and a plain solve leave out the modules that only some
solves need (SciPy's cost most of the import, and SciPy's BLAS, which they load, starts threads that
poll beside the first solve), and the solves that need them load them on first use."""

import json
import subprocess
import sys
import textwrap

import pytest

# Modules that `import zelkor` must not load: the labelling of pieces, the transform's DCT, and
# scipy.linalg, whose import loads SciPy's BLAS.
LAZY = ["scipy.ndimage", "scipy.fft", "scipy.linalg"]


def run_fresh(code):
    """Runs `code` in a fresh interpreter (the same environment); returns what it printed as JSON."""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


# What each step, in a fresh process, must leave unloaded: SciPy itself too (its import alone took
# 10 ms of `import zelkor`) where nothing needs it.
LEFT_OUT = {
    "import zelkor": ("import zelkor", LAZY + ["scipy"]),
    "import the transform": ("import zelkor._transform", LAZY),
    "import the pieces": ("import zelkor._pieces", LAZY + ["scipy"]),
    # Nor does a multigrid solve of plain arrays on a grid without holes need them, or numpy.ma,
    # which NumPy imports on first use.
    "solve": (
        """
        import numpy as np
        import zelkor
        y, x = np.mgrid[0:20, 0:30] * 0.1
        assert zelkor.solve(2 * x, 2 * y, spacing=0.1, method="multigrid").converged
        """,
        LAZY + ["numpy.ma", "scipy"],
    ),
}


@pytest.mark.parametrize("step", sorted(LEFT_OUT))
def test_a_fresh_process_leaves_out_what_only_some_solves_need(step):
    code, modules = LEFT_OUT[step]
    tail = f"import json, sys\nprint(json.dumps([m for m in {modules!r} if m in sys.modules]))\n"
    assert run_fresh(textwrap.dedent(code) + "\n" + tail) == []


# Each solve needs one of the modules left out, or (the labelling of pieces, which runs natively)
# no longer needs it; in a fresh process it loads it or leaves it out, and gives the answer that a
# count made another way gives.
PATHS = {
    # Two pieces (a band of rows masked out): their sizes are labelled after the solve.
    "pieces after the solve": (
        """
        mask = np.ones((40, 30), dtype=bool)
        mask[17:20] = False
        res = zelkor.solve(Sx, Sy, spacing=0.1, mask=mask)
        answer = [res.pieces, sorted(res.piece_sizes.tolist())]
        """,
        "scipy.ndimage", False,
        [2, [17 * 30, 20 * 30]],
    ),
    # An island below min_piece, dropped before the solve: labelled first.
    "pieces before the solve": (
        """
        mask = np.ones((40, 30), dtype=bool)
        mask[:, 3] = False
        res = zelkor.solve(Sx, Sy, spacing=0.1, mask=mask, min_piece=200)
        answer = [res.pieces, res.piece_sizes.tolist(), int(np.isnan(res.pressure).sum())]
        """,
        "scipy.ndimage", False,
        [1, [40 * 26], 40 * 4],
    ),
    # The CG with holes and a reference cell: labelled before the solve, the reference's piece
    # (the second, in the user's order) pinned at the cell.
    "pieces of a reference cell": (
        """
        mask = np.ones((40, 30), dtype=bool)
        mask[:, 11:13] = False
        mask[5, 7] = False
        res = zelkor.solve(Sx, Sy, spacing=0.1, mask=mask, method="cg", reference=((3, 20), 1.5))
        answer = [res.pieces, res.piece_sizes.tolist(), round(float(res.pressure[3, 20]), 6)]
        """,
        "scipy.ndimage", False,
        [2, [40 * 11 - 1, 40 * 17], 1.5],
    ),
    # The transform solve of a grid without holes, against the multigrid's pressure.
    "transform": (
        """
        from zelkor._transform import transform_solve
        p = transform_solve(Sx.T, Sy.T, spacing=0.1)
        ref = zelkor.solve(Sx, Sy, spacing=0.1, method="multigrid", rtol=1e-12).pressure.T
        answer = bool(np.allclose(p - p.mean(), ref - ref.mean(), atol=1e-8))
        """,
        "scipy.fft", True,
        True,
    ),
}


@pytest.mark.parametrize("case", sorted(PATHS))
def test_solve_loads_what_it_needs(case):
    code, module, loads, expected = PATHS[case]
    head = textwrap.dedent(
        f"""
        import json, sys
        import numpy as np
        import zelkor

        before = {module!r} in sys.modules
        y, x = np.mgrid[0:40, 0:30] * 0.1  # [y, x]
        Sx, Sy = 2 * x + y, 2 * y + x  # p = x^2 + y^2 + x y
        """
    )
    tail = f"print(json.dumps([before, {module!r} in sys.modules, answer]))\n"
    before, after, answer = run_fresh(head + textwrap.dedent(code) + tail)
    assert (before, after, answer) == (False, loads, expected)


# The native labelling of pieces against scipy.ndimage.label over the user's array (scipy numbers
# pieces in the order of a C-order scan): random domains near the density where pieces are many and
# tangled, both stencils, 2D and 3D, one-cell axes, both indexings, and the domain in the memory
# orders the solve hands over (Fortran, the mirrored C order, and a strided view that is neither).
LABELLED = [
    # user shape, indexing, stencil, memory of the domain, min_piece
    ((23, 31), "xy", "face-crossing", "F", 1),
    ((23, 31), "xy", "cell-centered", "C", 1),
    ((31, 23), "ij", "cell-centered", "strided", 4),
    ((31, 23), "ij", "face-crossing", "C", 3),
    ((9, 11, 13), "xy", "face-crossing", "F", 1),
    ((9, 11, 13), "xy", "cell-centered", "C", 2),
    ((13, 9, 11), "ij", "cell-centered", "strided", 1),
    ((13, 9, 11), "ij", "face-crossing", "strided", 5),
    ((1, 17, 19), "xy", "cell-centered", "C", 1),  # a one-cell axis: a 2D solve grid
    ((17, 1), "ij", "face-crossing", "F", 2),  # a solve grid of one line
]


@pytest.mark.parametrize("shape, indexing, stencil, memory, min_piece", LABELLED)
def test_pieces_are_labelled_as_scipy_labels_the_users_array(shape, indexing, stencil, memory, min_piece):
    import numpy as np
    from scipy import ndimage

    from zelkor._layout import Layout
    from zelkor._pieces import _pieces

    rng = np.random.default_rng(len(LABELLED) * sum(shape) + min_piece)
    density = 0.6 if len(shape) == 2 else 0.3
    grid = Layout(shape, indexing, tuple(float(d) for d in rng.choice([-1.5, 0.5, 2.0], size=len(shape))))
    user = rng.random(shape) < (density if stencil == "face-crossing" else density - 0.15)
    solve = grid.solve_view(user)
    inside = {
        "F": np.asfortranarray(solve),
        "C": np.ascontiguousarray(solve),
        "strided": np.repeat(solve, 2, axis=0)[::2],
    }[memory]

    structure = ndimage.generate_binary_structure(user.ndim, 1 if stencil == "face-crossing" else user.ndim)
    expected, count = ndimage.label(user, structure=structure)
    sizes = np.bincount(expected.ravel(), minlength=count + 1)[1:]
    kept = sizes >= min_piece
    expected = np.concatenate(([0], np.cumsum(kept) * kept))[expected]
    assert count > 3 and (min_piece == 1 or not kept.all())  # the data can show the order and the drop

    domain, labels, pieces, piece_sizes = _pieces(inside, grid, stencil, min_piece)
    assert labels is not None and labels.dtype == np.int32
    np.testing.assert_array_equal(grid.user_view(labels), expected)
    np.testing.assert_array_equal(piece_sizes, sizes[kept])
    assert pieces == int(kept.sum()) and piece_sizes.dtype == np.int64
    np.testing.assert_array_equal(domain, labels > 0)


def test_a_multigrid_solve_starts_its_block_loops_team_alone():
    # A multigrid solve runs block loops only: it starts their workers and no OpenMP team (whose
    # start cost milliseconds of a first solve); a host CG solve, which runs OpenMP regions, then
    # starts that team, and later solves reuse both.
    grown = run_fresh(textwrap.dedent(
        """
        import json, os
        import numpy as np
        import zelkor

        y, x = np.mgrid[0:160, 0:150] * 0.01  # enough cells for the block loops to use their team
        base = len(os.listdir("/proc/self/task"))
        grown = []
        for method in ["multigrid", "multigrid", "cg", "multigrid"]:
            assert zelkor.solve(2 * x, 2 * y, spacing=0.01, method=method, threads=4).converged
            grown.append(len(os.listdir("/proc/self/task")) - base)
        print(json.dumps(grown))
        """
    ))
    assert grown == [3, 3, 6, 6]
