"""A failed allocation inside a solve raises MemoryError and leaks nothing."""

import textwrap

CHILD = textwrap.dedent(
    """
    import resource
    import numpy as np
    import zelkor_gpu_bind

    def vm_bytes():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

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
