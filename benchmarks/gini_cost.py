"""What the Gini coefficient and the quintile share ratio add to an EBP
bootstrap replicate, against numpy's sort of the same values.

Both indicators rank every simulated population, so their cost is mostly a
sort. For each census below, in one run:
- the time per bootstrap replicate (n_mc = 50) of `UnitLevel.ebp` with the
  default indicators (FGT0, FGT1) and with FGT0, FGT1, Gini and QSR: the
  slope between calls with R1 and R2 replicates, so that the fit, the point
  estimates and the bootstrap's set-up cancel; each call is the best of two;
- numpy's sort of the same values: n_mc float32 draws of every census unit,
  one (n_mc, N_a) array per area sorted along its units (np.sort, one thread),
  the best of three.
Printed: the added cost per replicate of Gini and QSR, and its ratio to
numpy's sort (target: at most RATIO_BUDGET).

Cases: capital (100 areas, 600,000 units, one of them 100,000) and large
(200 areas, 2,000,000 units of unequal size); by default capital alone.
Run: .venv/bin/python benchmarks/gini_cost.py [capital] [large]
The cores the run uses are those it may run on: pin them with taskset
(e.g. taskset -c 0-1 ...); the count is printed.
"""

import logging
import os
import sys

import numpy as np
import polars as pl

from timing import timed

RATIO_BUDGET = 4.0
N_MC = 50
DEFAULT = ["fgt0", "fgt1"]
WITH_RANKS = ["fgt0", "fgt1", "gini", "qsr"]


def synthetic(census_sizes, sample_sizes, seed):
    """Census covariates and a log-normal outcome from a nested-error model on
    the log scale; the sample is drawn from the first len(sample_sizes) areas."""
    rng = np.random.default_rng(seed)
    n_areas = len(census_sizes)
    u = rng.normal(0.0, 0.25, n_areas)

    def units(n):
        return rng.normal(size=n), (rng.random(n) < 0.3).astype(float), rng.uniform(0.0, 1.0, n)

    areas = np.repeat(np.arange(n_areas), census_sizes)
    x1, x2, x3 = units(len(areas))
    census = pl.DataFrame({"area": areas, "x1": x1, "x2": x2, "x3": x3})
    s_areas = np.repeat(np.arange(len(sample_sizes)), sample_sizes)
    s1, s2, s3 = units(len(s_areas))
    eta = 9.0 + 0.3 * s1 + 0.2 * s2 - 0.4 * s3 + u[s_areas]
    y = np.exp(eta + rng.normal(0.0, 0.5, len(s_areas)))
    sample = pl.DataFrame({"area": s_areas, "y": y, "x1": s1, "x2": s2, "x3": s3})
    return sample, census


def numpy_sort_time(census_sizes, seed=0):
    rng = np.random.default_rng(seed)
    pops = [np.exp(rng.normal(9.0, 0.6, (N_MC, n))).astype(np.float32) for n in census_sizes]

    def sort_all():
        for p in pops:
            np.sort(p, axis=1)

    return timed(sort_all, 3)


def per_replicate(model, kw, indicators, r1, r2):
    def call(n_reps):
        return timed(lambda: model.ebp("y", **kw, indicators=indicators, n_reps=n_reps), 2)

    # The first call compiles; it is not timed.
    model.ebp("y", **kw, indicators=indicators, n_reps=r1)
    t1, t2 = call(r1), call(r2)
    return (t2 - t1) / (r2 - r1)


def run(label, census_sizes, sample_sizes, r1, r2):
    from qelvo_sae.models import UnitLevel

    sample, census = synthetic(census_sizes, sample_sizes, seed=4)
    model = UnitLevel(sample)
    kw = dict(x=["x1", "x2", "x3"], area="area", pop_data=census, transformation="log",
              threshold=lambda y: 0.6 * float(np.median(y)), n_mc=N_MC, rstate=1)
    base = per_replicate(model, kw, DEFAULT, r1, r2)
    ranks = per_replicate(model, kw, WITH_RANKS, r1, r2)
    t_np = numpy_sort_time(census_sizes)
    added = ranks - base
    print(f"{label}: census {census.height:,} units in {len(census_sizes)} areas (largest "
          f"{max(census_sizes):,}), sample {sample.height:,} units, log, n_mc={N_MC}; "
          f"{len(os.sched_getaffinity(0))} cores")
    print(f"  per replicate ({r1} to {r2} replicates): {' + '.join(DEFAULT)} {base:.3f} s, "
          f"with gini + qsr {ranks:.3f} s")
    print(f"  gini + qsr add {added:.3f} s per replicate; numpy sorts the {N_MC} x "
          f"{sum(census_sizes):,} float32 values in {t_np:.3f} s (one thread)")
    ratio = added / t_np
    print(f"  ratio of the added cost to numpy's sort: {ratio:.2f} "
          f"(target: at most {RATIO_BUDGET:.0f}; ratio to target {ratio / RATIO_BUDGET:.2f})")


def case_capital():
    rng = np.random.default_rng(5)
    w = rng.uniform(0.5, 1.5, 99)
    rest = np.round(w / w.sum() * 500_000).astype(int)
    rest[0] += 500_000 - rest.sum()
    sizes = [100_000] + rest.tolist()
    sample_sizes = rng.integers(5, 40, 100)
    sample_sizes[0] = 200
    run("capital", sizes, sample_sizes, 1, 4)


def case_large():
    rng = np.random.default_rng(2)
    w = rng.lognormal(0.0, 1.0, 200)
    sizes = np.maximum(50, np.round(w / w.sum() * 2_000_000)).astype(int)
    sizes[np.argmax(sizes)] += 2_000_000 - sizes.sum()
    sample_sizes = rng.integers(5, 40, 160)
    run("large", sizes.tolist(), sample_sizes, 1, 3)


CASES = {"capital": case_capital, "large": case_large}


def main():
    logging.getLogger("qelvo_sae").setLevel(logging.ERROR)
    for name in sys.argv[1:] or ["capital"]:
        CASES[name]()


if __name__ == "__main__":
    main()
