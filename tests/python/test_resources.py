"""A failed allocation inside a solve raises MemoryError and leaks nothing."""

import textwrap

import pytest

# The children's measure of their address space.
VM_BYTES = textwrap.dedent(
    """
    def vm_bytes():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
    """
)

CHILD = VM_BYTES + textwrap.dedent(
    """
    import resource
    import numpy as np
    import zelkor_gpu_bind

    shape = (2000, 2500)  # 40 MB per float64 field
    S = [np.zeros(shape, order="F") for _ in range(3)]  # zero residual: no iterations
    zelkor_gpu_bind.solver(*S)  # warm up: thread team, weights
    # Room for the pressure and the right-hand side, not for the CG work vectors.
    limit = vm_bytes() + 160 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    before = vm_bytes()
    for attempt in range(3):
        try:
            zelkor_gpu_bind.solver(*S)
        except MemoryError:
            print("MemoryError")
    print("grown", vm_bytes() - before)
    small = [np.ones((30, 20)) for _ in range(3)]
    pressure, history = zelkor_gpu_bind.solver(*small)
    print("small", history.shape[0] >= 2)
    """
)


def test_failed_allocation_raises_memory_error_and_releases_everything(run_fresh):
    out = run_fresh(CHILD).split("\n")
    assert out[:3] == ["MemoryError"] * 3, out
    grown = int(out[3].split()[1])
    assert grown < 2**20, f"address space grew by {grown} bytes over three failed solves"
    assert out[4] == "small True"


INTERRUPTED = VM_BYTES + textwrap.dedent(
    """
    import _thread, ctypes, pathlib, signal, threading
    import numpy as np
    import zelkor_gpu_bind

    signal.signal(signal.SIGINT, signal.default_int_handler)
    x, y = np.meshgrid(np.linspace(0, 3, 600), np.linspace(0, 2, 500), indexing="ij")
    S = [np.asfortranarray(s) for s in (np.cos(x) * y, np.sin(x), 0 * x)]
    never = {"SolverToleranceRel": 0.0, "SolverToleranceAbs": 0.0}

    def interrupted(options):
        timer = threading.Timer(0.2, _thread.interrupt_main)
        timer.start()
        try:
            zelkor_gpu_bind.solver(*S, np.array([0.01]), dict(never, **options))
        except KeyboardInterrupt:
            return True
        finally:
            timer.join()
        return False

    interrupted({})  # warm up: thread team, allocator arenas
    before = vm_bytes()
    print("interrupted", all(interrupted({}) for _ in range(3)))
    print("grown", vm_bytes() - before)

    emulator = pathlib.Path(zelkor_gpu_bind.__file__).resolve().parent / "libzelkor_cudaemu.so"
    if emulator.exists():
        emu = ctypes.CDLL(str(emulator))
        emu.zelkorEmuAddDevice.argtypes = [ctypes.c_char_p, ctypes.c_ulonglong, ctypes.c_int]
        emu.zelkorEmuAddDevice(b"Emulated A100", 40 * 10**9, 0)
        ok = interrupted({"SolverDevice": "GPU"})
        print("device", ok, emu.zelkorEmuLiveAllocations(), emu.zelkorEmuLiveStreams())
    else:
        print("device True 0 0")
    """
)


def test_interrupted_solve_releases_everything(run_fresh, monkeypatch):
    monkeypatch.setenv("OMP_NUM_THREADS", "2")
    out = run_fresh(INTERRUPTED).split("\n")
    assert out[0] == "interrupted True", out
    grown = int(out[1].split()[1])
    assert grown < 2**20, f"address space grew by {grown} bytes over three interrupted solves"
    assert out[2] == "device True 0 0"


# A multigrid solve on a team, under an address-space limit that leaves room
# for a few of its threads' stacks and nothing else: each step of the sweep,
# a fresh child of fork, fills the address space and then gives back a block
# of one size, so that the team's threads and the solve's fields meet the
# limit at every point of a thread's stack size in turn. Every step must end
# in a result or in MemoryError, never in the process being killed (glibc
# aborts when a thread's first use of a dlopened library's thread-local data
# finds no memory).
TEAM_UNDER_LIMIT = VM_BYTES + textwrap.dedent(
    """
    import os, resource
    import numpy as np
    import zelkor

    rng = np.random.default_rng(0)
    S = [rng.standard_normal((1200, 1200)) for _ in range(2)]

    def step(give_back):
        zelkor.solve(*S, spacing=1.0, method="multigrid", threads=1, indexing="ij")  # weights, modules, this thread's state
        resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + 300 * 2**20, resource.RLIM_INFINITY))
        reserve = bytearray(give_back)
        hold = []
        for size in [2**k for k in range(26, 5, -1)]:
            while True:
                try:
                    hold.append(bytearray(size))
                except MemoryError:
                    break
        del reserve
        try:
            zelkor.solve(*S, spacing=1.0, method="multigrid", threads=4, indexing="ij")
            return 0
        except MemoryError:
            return 3

    outcomes = []
    # The last step gives back room for the whole solve.
    for give_back in [*range(3 * 2**19, 14 * 2**19, 2**18), 250 * 2**20]:
        pid = os.fork()
        if pid == 0:
            os._exit(step(give_back))
        _, status = os.waitpid(pid, 0)
        outcomes.append(os.waitstatus_to_exitcode(status))
    print(" ".join(map(str, outcomes)))
    """
)


def test_a_team_under_an_address_space_limit_raises_memory_error_or_solves(run_fresh):
    outcomes = [int(code) for code in run_fresh(TEAM_UNDER_LIMIT, timeout=300).split()]
    # 127: glibc's abort; negative: killed by that signal.
    assert set(outcomes) <= {0, 3}, outcomes
    assert 3 in outcomes and outcomes[-1] == 0, "the sweep no longer crosses the limit"


# The first 3D cell-centered solve computes its weights' integrals on a team,
# whose rows it keeps in a ring about a thread's stack in size: under an
# address-space limit that leaves room for only a few threads' stacks, the
# solve must run with the threads it can have and still find the room for
# its own memory (the OpenMP runtime ends the process when it is refused a
# thread; a team that took the ring's room raised MemoryError at every limit
# but a whole number of stacks). Each limit is tried in a fresh child of
# fork of a process that runs no thread but its own: then no thread of
# another library's pool (BLAS's, or scipy.fft's, which a transform starts)
# is still making its first allocations as the limit is set (the limit once
# cut off one of them, and glibc ended the process, or their arenas took the
# room after it was measured), and the child has no stacks of the parent's
# threads, which glibc keeps for its new threads: they would give the team
# its threads for free.
WEIGHTS_UNDER_LIMIT = VM_BYTES + textwrap.dedent(
    """
    import os, resource
    import numpy as np
    import zelkor

    rng = np.random.default_rng(1)
    S = [rng.standard_normal((14, 13, 12)) for _ in range(3)]
    zelkor.solve(*S, spacing=1.0, method="multigrid", threads=1, indexing="ij")  # modules, this thread's state
    assert len(os.listdir("/proc/self/task")) == 1, "a thread besides the main one"

    def step(room):
        resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + room, resource.RLIM_INFINITY))
        try:
            result = zelkor.solve(*S, spacing=(1.0, 1.5, 2.0), stencil="cell-centered", method=METHOD,
                                  threads=6, indexing="ij")
        except MemoryError:
            return 3
        return 0 if np.isfinite(result.pressure).all() else 4

    outcomes = []
    for mib in ROOMS:
        pid = os.fork()
        if pid == 0:
            os._exit(step(int(mib * 2**20)))
        _, status = os.waitpid(pid, 0)
        outcomes.append(os.waitstatus_to_exitcode(status))
    print(" ".join(map(str, outcomes)))
    """
)

# Room in MiB: less than the ring, and then one to a few stacks (of 8 MiB by
# default) and some between them.
ROOMS = (4, 9, 12.5, 16, 19, 24, 30.5)


@pytest.mark.parametrize("method", ["multigrid", "cg"])
def test_first_cell_centered_3d_weights_under_a_thread_limit(run_fresh, monkeypatch, method):
    monkeypatch.setenv("OPENBLAS_NUM_THREADS", "1")  # no BLAS pool
    source = WEIGHTS_UNDER_LIMIT.replace("METHOD", repr(method)).replace("ROOMS", repr(ROOMS))
    outcomes = [int(code) for code in run_fresh(source).split()]
    # 3: MemoryError, 4: a pressure not finite; 127: glibc's abort; negative: killed by that signal.
    assert outcomes == [3] + [0] * (len(ROOMS) - 1), dict(zip(ROOMS, outcomes))
