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


# What each step, in a fresh process, must leave unloaded.
LEFT_OUT = {
    "import zelkor": ("import zelkor", LAZY),
    "import the transform": ("import zelkor._transform", LAZY),
    "import the pieces": ("import zelkor._pieces", LAZY),
    # Nor does a multigrid solve of plain arrays on a grid without holes need them, or numpy.ma,
    # which NumPy imports on first use.
    "solve": (
        """
        import numpy as np
        import zelkor
        y, x = np.mgrid[0:20, 0:30] * 0.1
        assert zelkor.solve(2 * x, 2 * y, spacing=0.1, method="multigrid").converged
        """,
        LAZY + ["numpy.ma"],
    ),
}


@pytest.mark.parametrize("step", sorted(LEFT_OUT))
def test_a_fresh_process_leaves_out_what_only_some_solves_need(step):
    code, modules = LEFT_OUT[step]
    tail = f"import json, sys\nprint(json.dumps([m for m in {modules!r} if m in sys.modules]))\n"
    assert run_fresh(textwrap.dedent(code) + "\n" + tail) == []


# Each solve needs one of the modules left out; in a fresh process it loads it and gives the answer
# that a count made another way gives.
PATHS = {
    # Two pieces (a band of rows masked out): their sizes are labelled after the solve.
    "pieces after the solve": (
        """
        mask = np.ones((40, 30), dtype=bool)
        mask[17:20] = False
        res = zelkor.solve(Sx, Sy, spacing=0.1, mask=mask)
        answer = [res.pieces, sorted(res.piece_sizes.tolist())]
        """,
        "scipy.ndimage",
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
        "scipy.ndimage",
        [1, [40 * 26], 40 * 4],
    ),
    # The transform solve of a grid without holes, against the multigrid's pressure.
    "transform": (
        """
        from zelkor._transform import transform_solve
        p = transform_solve(Sx.T, Sy.T, spacing=0.1)
        ref = zelkor.solve(Sx, Sy, spacing=0.1, method="multigrid", rtol=1e-12).pressure.T
        answer = bool(np.allclose(p - p.mean(), ref - ref.mean(), atol=1e-8))
        """,
        "scipy.fft",
        True,
    ),
}


@pytest.mark.parametrize("case", sorted(PATHS))
def test_solve_loads_what_it_needs(case):
    code, module, expected = PATHS[case]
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
    assert (before, after, answer) == (False, True, expected)
