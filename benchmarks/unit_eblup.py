"""Timing and memory of the unit-level EBLUP (Battese-Harter-Fuller).

Small case: about 1,500 sample units in 50 sampled areas, 60 population
areas given as covariate means, 2 covariates. Large case: a unit-level
census of 200,000 and of 1,000,000 units in 1,000 areas with a sample of
100,000 units (every area's census holds more units than its sample). For
each: the first call of eblup (compilation included), a warm call with the
analytical MSE, and the first and a warm call with a bootstrap of 200
replicates; at the end the process's peak resident memory.
Then, each in a process of its own, the bootstrap (50 replicates) of a sample
of 60,000 units in 1,000 areas laid out two ways: one area (a capital) of
50,000 units and 999 of 10, and the evenly spread twin of 1,000 areas of 60;
time per replicate and peak memory, with the capital's ratio to its twin.
First calls include compilation only when the persistent compilation cache
is cold: point JAX_COMPILATION_CACHE_DIR at an empty directory to see it.
Run against the built library: .venv/bin/python benchmarks/unit_eblup.py (scripts/dev sets up .venv)
With the argument "layouts" (or "capital", "spread") only the sample layouts run.
"""

import resource
import subprocess
import sys

import numpy as np
import polars as pl

from timing import timed

from qelvo_sae.models import UnitLevel

SMALL_WARM_BUDGET_S = 0.005
SMALL_BOOT_BUDGET_S = 0.35
LARGE_WARM_BUDGET_S = 1.0
LARGE_BOOT_BUDGET_S = 10.0
PEAK_RSS_BUDGET_MIB = 3 * 1024
LAYOUT_RSS_BUDGET_MIB = 1.5 * 1024
LAYOUT_TIME_RATIO_BUDGET = 2.0
LAYOUT_REPS = 50
BETA = np.array([2.0, 1.0, -0.5])
# R's sae::eblupBHF on the small case's design (about 1,500 units in 60
# areas), warm, as measured beside this package on another machine: R is
# not installed where these benchmarks run. The target is a warm eblup at
# least 4.5 times as fast, aiming at 10 times.
R_EBLUPBHF_MS = (42.0, 80.0)
R_SPEEDUP_TARGET = 4.5


def make_sample(n: int, m: int, seed: int = 0) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    area = rng.integers(0, m, n)
    x = rng.normal(size=(n, 2))
    u = rng.normal(0.0, 0.7, m)
    y = BETA[0] + x @ BETA[1:] + u[area] + rng.normal(size=n)
    return pl.DataFrame({"area": area, "y": y, "x1": x[:, 0], "x2": x[:, 1]})


def make_census(N: int, m: int, seed: int = 1) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(N, 2))
    return pl.DataFrame({"area": rng.integers(0, m, N), "x1": x[:, 0], "x2": x[:, 1]})


def make_means(m: int, seed: int = 2) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    return pl.DataFrame({"area": np.arange(m), "x1": rng.normal(0, 0.3, m),
                         "x2": rng.normal(0, 0.3, m), "N": rng.integers(200, 5000, m)})


def run(label, model, pop, pop_size, repeat):
    kw = dict(y="y", x=["x1", "x2"], area="area", pop_data=pop, pop_size=pop_size)
    first = timed(lambda: model.eblup(**kw))
    warm = timed(lambda: model.eblup(**kw), repeat=repeat)
    boot = lambda: model.eblup(**kw, mse="bootstrap", n_reps=200, rstate=1)
    boot_first = timed(boot)
    boot_warm = timed(boot, repeat=max(1, repeat // 5))
    print(f"{label:<34} {first:>10.3f} {warm * 1e3:>11.2f} {boot_first:>11.3f} {boot_warm:>10.3f}")
    return warm, boot_warm


def make_layout_sample(sizes, seed: int = 4) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    m = len(sizes)
    area = np.repeat(np.arange(m), sizes)
    x = rng.normal(size=(len(area), 2))
    u = rng.normal(0.0, 0.7, m)
    y = BETA[0] + x @ BETA[1:] + u[area] + rng.normal(size=len(area))
    return pl.DataFrame({"area": area, "y": y, "x1": x[:, 0], "x2": x[:, 1]})


def peak_rss_mib() -> float:
    # The high-water mark of this process's own memory: ru_maxrss survives
    # exec, so a case started from a large parent would report the parent's.
    try:
        with open("/proc/self/status") as f:
            for row in f:
                if row.startswith("VmHWM:"):
                    return int(row.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def layout_case(name: str) -> None:
    """Bootstrap time per replicate and peak memory of one sample layout."""
    sizes = {"capital": [50_000] + [10] * 999, "spread": [60] * 1000}[name]
    model = UnitLevel(make_layout_sample(sizes))
    # Population sizes of 20 units per sampled unit.
    means = make_means(len(sizes)).with_columns(pl.Series("N", 20 * np.asarray(sizes)))
    kw = dict(y="y", x=["x1", "x2"], area="area", pop_data=means, pop_size="N")
    plain = timed(lambda: model.eblup(**kw), repeat=3)
    boot = lambda: model.eblup(**kw, mse="bootstrap", n_reps=LAYOUT_REPS, rstate=1)
    boot_first = timed(boot)
    boot_warm = timed(boot, repeat=2)
    per_rep = (boot_warm - plain) / LAYOUT_REPS
    rss = peak_rss_mib()
    print(f"{name}: {sum(sizes):,} units in {len(sizes)} areas (largest {max(sizes):,}), "
          f"bootstrap {LAYOUT_REPS} reps: first {boot_first:.2f} s, warm {boot_warm:.3f} s; "
          f"per replicate {per_rep * 1e3:.2f} ms; peak RSS {rss:.0f} MiB (ratio to "
          f"1.5 GiB budget {rss / LAYOUT_RSS_BUDGET_MIB:.2f})")
    print(f"PER_REP {name} {per_rep}")


def layouts() -> None:
    per_rep = {}
    for name in ("spread", "capital"):
        out = subprocess.run([sys.executable, __file__, name], check=True,
                             capture_output=True, text=True).stdout
        for row in out.splitlines():
            if row.startswith("PER_REP "):
                per_rep[name] = float(row.split()[2])
            else:
                print(row)
    ratio = per_rep["capital"] / per_rep["spread"]
    print(f"capital / spread time per replicate: {ratio:.2f} (ratio to budget "
          f"{LAYOUT_TIME_RATIO_BUDGET}: {ratio / LAYOUT_TIME_RATIO_BUDGET:.2f})")


def main() -> None:
    if len(sys.argv) > 1:
        for name in sys.argv[1:]:
            layouts() if name == "layouts" else layout_case(name)
        return
    print(f"{'case':<34} {'first [s]':>10} {'warm [ms]':>11} {'boot1 [s]':>11} {'boot [s]':>10}")
    small = UnitLevel(make_sample(1500, 50))
    s_warm, s_boot = run("1,500 units / 60 areas (means)", small, make_means(60), "N", 50)

    large = UnitLevel(make_sample(100_000, 1000, seed=3))
    figures = {}
    for N in (200_000, 1_000_000):
        figures[N] = run(f"100,000 units / census {N:,}", large, make_census(N, 1000), None, 5)
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print()
    print(f"small warm eblup: {s_warm * 1e3:.2f} ms (ratio to 5 ms budget "
          f"{s_warm / SMALL_WARM_BUDGET_S:.2f})")
    print(f"small warm eblup against R eblupBHF ({R_EBLUPBHF_MS[0]:.0f}-{R_EBLUPBHF_MS[1]:.0f} ms, "
          f"measured elsewhere): {R_EBLUPBHF_MS[0] / (s_warm * 1e3):.1f}-"
          f"{R_EBLUPBHF_MS[1] / (s_warm * 1e3):.1f} times as fast (target at least "
          f"{R_SPEEDUP_TARGET})")
    print(f"small warm bootstrap B=200: {s_boot:.3f} s (ratio to 0.35 s budget "
          f"{s_boot / SMALL_BOOT_BUDGET_S:.2f})")
    l_warm, l_boot = figures[1_000_000]
    print(f"large warm eblup, census 1,000,000: {l_warm:.3f} s (ratio to 1 s budget "
          f"{l_warm / LARGE_WARM_BUDGET_S:.2f})")
    print(f"large warm bootstrap B=200: {l_boot:.3f} s (ratio to 10 s budget "
          f"{l_boot / LARGE_BOOT_BUDGET_S:.2f})")
    print(f"warm eblup time ratio census 1,000,000 / 200,000: "
          f"{figures[1_000_000][0] / figures[200_000][0]:.2f}")
    print(f"peak RSS: {rss:.0f} MiB (ratio to 3 GiB budget {rss / PEAK_RSS_BUDGET_MIB:.2f})")
    print()
    layouts()


if __name__ == "__main__":
    main()
