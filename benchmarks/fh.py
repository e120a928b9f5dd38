"""Timing and memory of the area-level Fay-Herriot fit.

For m = 50, 500 and 5,000 areas with 3 covariates: the first call of fh
(compilation included), a warm call, a warm bootstrap MSE with B = 1000, and
peak memory (host allocations through tracemalloc, process max RSS).
Run against the built library: .venv/bin/python benchmarks/fh.py (scripts/dev sets up .venv)
"""

import resource
import tracemalloc

import numpy as np
import polars as pl

from timing import timed

from qelvo_sae.models import AreaLevel

WARM_FIT_BUDGET_S = 0.050  # 5,000 areas
WARM_BOOT_BUDGET_S = 2.0  # 500 areas, B = 1000
# R sae's eblupFH (REML, analytical MSE) on the 50-area frame below, warm.
R_EBLUPFH_50_S = 0.0014


def make_frame(m: int, seed: int = 0) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(m, 3))
    D = rng.uniform(0.3, 1.5, m)
    y = 5.0 + X @ np.array([1.0, -0.5, 0.25]) + rng.normal(size=m) + np.sqrt(D) * rng.normal(size=m)
    return pl.DataFrame({"area": np.arange(m), "y": y, "x1": X[:, 0], "x2": X[:, 1],
                         "x3": X[:, 2], "var": D})


def main() -> None:
    kw = dict(y="y", x=["x1", "x2", "x3"], area="area", variance="var")
    print(f"{'m':>6} {'first fh [s]':>13} {'warm fh [ms]':>13} {'boot first [s]':>15} "
          f"{'boot warm [s]':>14} {'host peak [MiB]':>16} {'max RSS [MiB]':>14}")
    figures = {}
    for m in (50, 500, 5000):
        model = AreaLevel(make_frame(m))
        first = timed(lambda: model.fh(**kw))
        # The best of many calls: the machine may be shared.
        warm = timed(lambda: model.fh(**kw), repeat=50 if m < 5000 else 10)
        boot = lambda: model.fh(**kw, mse="bootstrap", n_reps=1000, rstate=1)
        boot_first = timed(boot)
        boot_warm = timed(boot)
        tracemalloc.start()
        model.fh(**kw)
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        figures[m] = (warm, boot_warm)
        print(f"{m:>6} {first:>13.3f} {warm * 1e3:>13.2f} {boot_first:>15.3f} "
              f"{boot_warm:>14.3f} {peak / 2**20:>16.2f} {rss:>14.1f}")
    print()
    print(f"warm fit, 50 areas: {figures[50][0] * 1e3:.2f} ms "
          f"(ratio to R eblupFH's {R_EBLUPFH_50_S * 1e3:.1f} ms: "
          f"{figures[50][0] / R_EBLUPFH_50_S:.2f})")
    print(f"warm fit, 5,000 areas: {figures[5000][0] * 1e3:.1f} ms "
          f"(ratio to 50 ms budget {figures[5000][0] / WARM_FIT_BUDGET_S:.2f})")
    print(f"warm bootstrap B=1000, 500 areas: {figures[500][1]:.3f} s "
          f"(ratio to 2 s budget {figures[500][1] / WARM_BOOT_BUDGET_S:.2f})")
    print(f"warm fit time ratio 5,000 / 500 areas: {figures[5000][0] / figures[500][0]:.1f}")


if __name__ == "__main__":
    main()
