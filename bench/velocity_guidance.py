"""The figures behind the guidance thresholds of `zelkor.pressure_from_velocity`, for both schemes.

For the PIV samples shipped in the `pivpy` package (steady form per snapshot)
and for the exact Lamb-Oseen and Taylor-Green vortices of
tests/python/test_zelkor_velocity.py with white noise: the curl ratio, the
estimated velocity noise, the unsteady-to-convective ratio (time-resolved,
with dt and with dt 30 times too short) and the scheme that `smoothing="auto"`
chose, with the differences (`smoothing="none"`) and the default beside.

    python bench/velocity_guidance.py
"""

import os
import sys
import warnings
from pathlib import Path

import numpy as np

import zelkor
from zelkor.piv import read_piv, read_piv_series

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
from test_zelkor_velocity import MU, RHO, lamb_oseen, taylor_green, velocity_dataset  # noqa: E402

SAMPLES = {
    "Insight, 5 files": ("Insight", "series"),
    "Insight day2, 6 files": ("day2", "series"),
    "DaVis vc7 urban canopy, 5": ("urban_canopy", "series"),
    "DaVis vc7 jet, 3": ("PIVMAT_jet", "series"),
    "DaVis text (PIV Challenge), 2": ("PIV_Challenge", "series"),
    "OpenPIV exp1_001_b.vec": ("openpiv_vec/exp1_001_b.vec", "file"),
    "PIVlab test_pivlab.mat": ("pivlab/test_pivlab.mat", "file"),
}


def figures(ds, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = {s: zelkor.pressure_from_velocity(ds, smoothing=s, method="multigrid", **kwargs)
               for s in ("none", "auto")}
    a = out["auto"].attrs
    return (f"{out['none'].attrs['curl_ratio']:.3g}", f"{a['curl_ratio']:.3g}", f"{a['velocity_noise']:.2g}",
            f"{out['none'].attrs['unsteady_to_convective']:.3g}", f"{a['unsteady_to_convective']:.3g}",
            a["scheme"])


def vortex(flow, noise, dt_factor, seed=3):
    f = flow(64, nt=5)
    ds = velocity_dataset(f)
    peak = float(np.hypot(ds["u"], ds["v"]).max())
    rng = np.random.default_rng(seed)
    for name in ("u", "v"):
        ds[name] = ds[name] + rng.normal(0, noise * peak, ds[name].shape)
    return figures(ds, rho=RHO, mu=MU, dt=f["dt"] * dt_factor)


def main():
    import pivpy

    data = Path(pivpy.__file__).parent / "data"
    header = ("data", "curl (differences)", "curl (auto)", "velocity noise", "unsteady (differences)",
              "unsteady (auto)", "auto scheme")
    rows = []
    for name, (where, kind) in SAMPLES.items():
        ds = read_piv_series(data / where) if kind == "series" else read_piv(data / where)
        if "t" in ds.dims and ds.sizes["t"] == 1:
            ds = ds.isel(t=0)
        rows.append((name, *figures(ds, rho=1.2)))
    for flow in (taylor_green, lamb_oseen):
        for noise in (0.0, 0.01, 0.05, 0.2, 0.5):
            rows.append((f"{flow.__name__}, {100 * noise:g} %", *vortex(flow, noise, 1.0)))
        for factor in (30.0, 1 / 30):
            rows.append((f"{flow.__name__}, 1 %, dt x {factor:.3g}", *vortex(flow, 0.01, factor)))
    table = [header] + rows
    widths = [max(len(r[c]) for r in table) for c in range(len(header))]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |")


if __name__ == "__main__":
    main()
