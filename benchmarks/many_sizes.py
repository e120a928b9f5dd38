"""Many fits of distinct data sizes in one process, as a simulation study runs them.

Fits the Fay-Herriot model and the unit-level EBLUP (analytical MSE) on
data of a new size each time, or the EBP (n_mc = 50, 10 bootstrap
replicates) of one sample on a census of a new size each time (10 areas
and one more every 8 fits, of 300 units and 7 more at each fit), and
prints, every so often, the process's memory mappings (each compiled
program holds some for as long as it is kept), the fits done and the mean
time per fit. Without bounds the mappings grow with every new size until
the kernel's limit (vm.max_map_count, 65,530 by default) aborts the
interpreter; here they must stay below MAPPINGS_BUDGET.
Run against the built library:
.venv/bin/python benchmarks/many_sizes.py [fh|eblup|both|ebp] [n_fits]
("both" alternates the first two estimators, each on sizes of its own).
"""

import sys
import time

import numpy as np
import polars as pl

from qelvo_sae.models import AreaLevel, UnitLevel

MAPPINGS_BUDGET = 30_000


def mappings() -> int:
    with open("/proc/self/maps") as f:
        return sum(1 for _ in f)


def fh_frame(m: int, rng) -> pl.DataFrame:
    X = rng.normal(size=(m, 2))
    D = rng.uniform(0.3, 1.5, m)
    y = 1.0 + X @ np.array([0.5, -0.3]) + rng.normal(0, 0.7, m) + np.sqrt(D) * rng.normal(size=m)
    return pl.DataFrame({"area": np.arange(m), "y": y, "x1": X[:, 0], "x2": X[:, 1], "var": D})


def unit_frames(n: int, rng):
    m = max(5, n // 12)
    area = np.concatenate([np.arange(m), rng.integers(0, m, n - m)])
    x = rng.normal(size=n)
    y = 2.0 + x + rng.normal(0, 0.6, m)[area] + rng.normal(size=n)
    sample = pl.DataFrame({"area": area, "x1": x, "y": y})
    means = pl.DataFrame({"area": np.arange(m), "x1": rng.normal(0, 0.3, m),
                          "N": rng.integers(200, 2000, m)})
    return sample, means


def ebp_census(k: int, rng) -> pl.DataFrame:
    m, n = 10 + k // 8, 300 + 7 * k
    return pl.DataFrame({"area": np.repeat(np.arange(m), n), "x1": rng.normal(size=m * n)})


def ebp_sample(rng) -> pl.DataFrame:
    # Eight units in each of ten areas, the census's first ten.
    area = np.repeat(np.arange(10), 8)
    x = rng.normal(size=80)
    y = np.exp(2.0 + 0.3 * x + rng.normal(0, 0.3, 10)[area] + rng.normal(0, 0.5, 80))
    return pl.DataFrame({"area": area, "x1": x, "y": y})


def main() -> None:
    which = sys.argv[1] if len(sys.argv) > 1 else "fh"
    n_fits = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    rng = np.random.default_rng(0)
    start_maps = mappings()
    peak = start_maps
    t0 = time.perf_counter()
    sample = ebp_sample(rng) if which == "ebp" else None
    for k in range(n_fits):
        if which == "ebp":
            UnitLevel(sample).ebp("y", x=["x1"], area="area", pop_data=ebp_census(k, rng),
                                  indicators=["fgt0", "mean"], threshold=6.0, n_mc=50,
                                  n_reps=10, rstate=1)
        elif which == "fh" or (which == "both" and k % 2 == 0):
            AreaLevel(fh_frame(20 + k, rng)).fh(y="y", x=["x1", "x2"], area="area",
                                               variance="var")
        else:
            sample, means = unit_frames(60 + k, rng)
            UnitLevel(sample).eblup(y="y", x=["x1"], area="area", pop_data=means,
                                    pop_size="N")
        peak = max(peak, mappings())
        if (k + 1) % max(1, n_fits // 10) == 0:
            elapsed = time.perf_counter() - t0
            last = {"fh": 20 + k, "ebp": f"{10 + k // 8}x{300 + 7 * k}"}.get(which, 60 + k)
            print(f"{which}: {k + 1:5d} fits (last size {last}), "
                  f"mappings {mappings():6d} (peak {peak}), {elapsed / (k + 1) * 1e3:7.1f} ms/fit",
                  flush=True)
    print(f"{which}: {n_fits} fits of distinct sizes, mappings from {start_maps} to "
          f"{mappings()} (peak {peak}; budget {MAPPINGS_BUDGET}): "
          f"{'within' if peak < MAPPINGS_BUDGET else 'OVER'} budget")


if __name__ == "__main__":
    main()
