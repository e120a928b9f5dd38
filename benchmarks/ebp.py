"""Timing and memory of the unit-level EBP fit (UnitLevel.ebp).

Three cases, each in a fresh interpreter so that its peak memory is its own:
- income: the synthetic income survey (17,199 people, 52 provinces) with the
  census of five provinces (713,581 people), log of income + 3600, FGT0,
  n_mc = 200; then the bootstrap MSE with n_mc = 50, per replicate;
- synthetic: a census of about 175,000 units in 60 areas and a sample of
  about 1,100 units in 50 of them, n_mc = 200;
- large: a census of 2,000,000 units in 500 areas of unequal size, n_mc = 200
  and 20 bootstrap replicates: the time of each part and the peak memory;
- census_levels: the large case's census with a categorical term of five
  integer levels, scanned from a Parquet file: the time of the census's
  level check (the distinct values of the term's column in both frames),
  of an ebp and an eblup refused for a level the sample lacks, and of the
  whole ebp (n_mc = 200, no bootstrap) and eblup;
- indicators: the income census with n_mc = 50, FGT0 alone and FGT0 with FGT1:
  what the second indicator adds to the point estimates and per replicate;
- capital: a census of 500 areas of 100 units and one of 1,000,000, n_mc = 50
  and 5 bootstrap replicates: peak memory and time per replicate, against
  capital_equal, the same 1,050,000 units in 501 areas of equal size;
- capital_2pct: the capital census sampled at 2 % in every area (20,000 of
  the 21,000 sample units in the capital), n_mc = 50 and 5 replicates, against
  capital_2pct_equal, the equal-areas census sampled at 2 % alike;
- sample_capital: a sample of one area of 50,000 units and 999 of 10, a census
  of 20 units per sampled unit, n_mc = 20 and 5 replicates: time per replicate
  and peak memory, against sample_spread, the same 60,000 units spread evenly
  over 1,000 areas (censuses of 1,200).
For each, the first call (compilation included; cold only with an empty
persistent cache, e.g. JAX_COMPILATION_CACHE_DIR set to a fresh directory) and
a warm call; peak memory is the process's max RSS (the CPU backend's buffers
included).
Run from the repository's root folder with the venv's Python, which runs the
installed build (rebuilt by scripts/dev after an edit of src/):
    .venv/bin/python benchmarks/ebp.py synthetic
Name the cases to run (the keys of CASES), or "pairs" for the capital cases and
their twins with their ratios. Without an argument it runs every case, the
2,000,000-unit "large" one and the million-unit capital ones included: many
minutes and gigabytes. "synthetic" is the quick one (with an empty compilation
cache about 14 s on 8 cores, 21 s on 2). PYTHONPATH=src in front runs the
modules of src/ in place of the build.

The figures are printed with their ratio to a budget (the *_BUDGET constants);
a run over budget still exits 0: nothing here fails. BOOT_REP_BUDGET_S is a
target for 8 cores: the time one bootstrap replicate may add to the income
case's EBP at n_mc = 50. Measured with jax 0.12.1 on a quiet 8-core machine:
0.22 to 0.24 s per replicate, and 0.24 s on 2 cores (both over it).
"""

import logging
import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import polars as pl

from timing import timed

WARM_INCOME_BUDGET_S = 0.8
BOOT_REP_BUDGET_S = 0.1
WARM_SYNTHETIC_BUDGET_S = 0.25
LARGE_RSS_BUDGET_MIB = 3 * 1024
CAPITAL_TIME_RATIO_BUDGET = 2.0
SAMPLE_LAYOUT_RSS_BUDGET_MIB = 1.5 * 1024
ADDED_INDICATOR_BUDGET = 0.30

DATA = Path(__file__).resolve().parent.parent / "tests" / "data"
INCOME_X = ["age2", "age3", "age4", "age5", "nat1", "educ1", "educ3", "labor1", "labor2"]


def max_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def synthetic(n_areas, census_sizes, sample_sizes, seed=0):
    """Census covariates and a log-normal outcome from a nested-error model
    on the log scale; the sample is drawn from the first len(sample_sizes) areas."""
    rng = np.random.default_rng(seed)
    u = rng.normal(0.0, 0.25, n_areas)

    def units(area, n):
        x1 = rng.normal(size=n)
        x2 = (rng.random(n) < 0.3).astype(float)
        x3 = rng.uniform(0.0, 1.0, n)
        return area, x1, x2, x3

    areas = np.repeat(np.arange(n_areas), census_sizes)
    _, x1, x2, x3 = units(areas, len(areas))
    census = pl.DataFrame({"area": areas, "x1": x1, "x2": x2, "x3": x3})
    s_areas = np.repeat(np.arange(len(sample_sizes)), sample_sizes)
    _, s1, s2, s3 = units(s_areas, len(s_areas))
    eta = 9.0 + 0.3 * s1 + 0.2 * s2 - 0.4 * s3 + u[s_areas]
    y = np.exp(eta + rng.normal(0.0, 0.5, len(s_areas)))
    sample = pl.DataFrame({"area": s_areas, "y": y, "x1": s1, "x2": s2, "x3": s3})
    return sample, census


def line(y):
    return 0.6 * float(np.median(y))


def case_income():
    from qelvo_sae.models import UnitLevel

    sample = pl.read_csv(DATA / "incomedata.csv")
    census = pl.read_parquet(DATA / "income_census.parquet")
    model = UnitLevel(sample)
    kw = dict(x=INCOME_X, area="prov", pop_data=census, transformation="log",
              transform_shift=3600.0, indicators="fgt0", threshold=line, rstate=1)
    fit = lambda: model.ebp("income", **kw, n_mc=200, n_reps=0)  # noqa: E731
    first = timed(fit)
    warm = timed(fit, repeat=3)
    reps = 10
    base50 = lambda: model.ebp("income", **kw, n_mc=50, n_reps=0)  # noqa: E731
    boot50 = lambda: model.ebp("income", **kw, n_mc=50, n_reps=reps)  # noqa: E731
    boot_first = timed(boot50)
    t_base = timed(base50, repeat=3)
    t_boot = timed(boot50, repeat=2)
    per_rep = (t_boot - t_base) / reps
    print("income census (713,581 people, 5 provinces), FGT0")
    print(f"  first ebp n_mc=200: {first:.2f} s; warm: {warm:.3f} s "
          f"(ratio to {WARM_INCOME_BUDGET_S} s budget {warm / WARM_INCOME_BUDGET_S:.2f})")
    print(f"  bootstrap n_mc=50, {reps} reps: first call {boot_first:.2f} s; warm {t_boot:.2f} s, "
          f"without bootstrap {t_base:.3f} s")
    print(f"  per replicate: {per_rep:.3f} s (ratio to {BOOT_REP_BUDGET_S} s budget "
          f"{per_rep / BOOT_REP_BUDGET_S:.2f})")
    print(f"  max RSS: {max_rss_mib():.0f} MiB")


def case_synthetic():
    from qelvo_sae.models import UnitLevel

    rng = np.random.default_rng(1)
    census_sizes = rng.integers(1500, 4300, 60)  # about 175,000 units
    sample_sizes = rng.integers(12, 33, 50)  # about 1,100 units in 50 areas
    sample, census = synthetic(60, census_sizes, sample_sizes)
    model = UnitLevel(sample)
    fit = lambda: model.ebp("y", x=["x1", "x2", "x3"], area="area", pop_data=census,  # noqa: E731
                            threshold=line, n_mc=200, n_reps=0, rstate=1)
    first = timed(fit)
    warm = timed(fit, repeat=3)
    print(f"synthetic census ({census.height:,} units in 60 areas; sample {sample.height:,} "
          f"units in 50), Box-Cox, FGT0 and FGT1, n_mc=200")
    print(f"  first ebp: {first:.2f} s; warm: {warm:.3f} s "
          f"(ratio to {WARM_SYNTHETIC_BUDGET_S} s budget {warm / WARM_SYNTHETIC_BUDGET_S:.2f})")
    print(f"  max RSS: {max_rss_mib():.0f} MiB")


def large_pair():
    """The large case's sample and census, and the census's area sizes."""
    rng = np.random.default_rng(2)
    w = rng.lognormal(0.0, 1.0, 500)
    census_sizes = np.maximum(50, np.round(w / w.sum() * 2_000_000)).astype(int)
    sample_sizes = rng.integers(5, 40, 400)  # 400 of the 500 areas sampled
    sample, census = synthetic(500, census_sizes, sample_sizes, seed=3)
    return sample, census, census_sizes


def case_large():
    from qelvo_sae.models import UnitLevel

    sample, census, census_sizes = large_pair()
    rss_data = max_rss_mib()
    model = UnitLevel(sample)
    kw = dict(x=["x1", "x2", "x3"], area="area", pop_data=census, threshold=line, n_mc=200,
              rstate=1)
    first = timed(lambda: model.ebp("y", **kw, n_reps=0))
    warm = timed(lambda: model.ebp("y", **kw, n_reps=0))
    rss_fit = max_rss_mib()
    boot_first = timed(lambda: model.ebp("y", **kw, n_reps=20))
    print(f"large census ({census.height:,} units in 500 areas, largest "
          f"{census_sizes.max():,}; sample {sample.height:,} units in 400 areas), Box-Cox, "
          "FGT0 and FGT1, n_mc=200")
    print(f"  fit and point estimates: first {first:.2f} s, warm {warm:.2f} s")
    print(f"  with 20 bootstrap replicates (first call): {boot_first:.2f} s, "
          f"bootstrap part about {boot_first - warm:.2f} s")
    rss = max_rss_mib()
    print(f"  max RSS: data {rss_data:.0f} MiB, after point estimates {rss_fit:.0f} MiB, "
          f"after bootstrap {rss:.0f} MiB (ratio to {LARGE_RSS_BUDGET_MIB} MiB budget "
          f"{rss / LARGE_RSS_BUDGET_MIB:.2f})")


def case_census_levels():
    """What the census's level check costs against the fits it comes before:
    the check reads one column of the Parquet census (its distinct values),
    the fits read the whole census. Measured from source on 3 cores of a
    shared 8-core machine, compilation cache empty: the check 7 to 8 ms
    (about 8 % of a warm eblup of 0.09 s, 0.1 % of a warm ebp of 7 s); a
    refused ebp or eblup 0.01 s, first call included. Reading the levels
    with the census after the fit, as the fits did before, the first
    refused ebp took 3.5 s (15 records in jax's compile log) and a warm one
    0.14 s; warm eblup times are the same either way (0.09 s): the census's
    own query no longer reads the levels."""
    import tempfile

    from qelvo import ModelError
    from qelvo.core.terms import Cat
    from qelvo_sae.models import UnitLevel
    from qelvo_sae.models.checks import check_census_levels

    sample, census, _ = large_pair()
    rng = np.random.default_rng(4)
    sample = sample.with_columns(g=pl.Series(rng.integers(0, 5, sample.height)))
    census = census.with_columns(g=pl.Series(rng.integers(0, 5, census.height)))
    with tempfile.TemporaryDirectory() as folder:
        path, unknown_path = Path(folder) / "census.parquet", Path(folder) / "unknown.parquet"
        census.write_parquet(path)
        # One unit of a level the sample lacks.
        census.with_columns(pl.when(pl.int_range(pl.len()) == 1_000_000).then(5)
                            .otherwise(pl.col("g")).alias("g")).write_parquet(unknown_path)
        del census
        pop, unknown = pl.scan_parquet(path), pl.scan_parquet(unknown_path)
        model = UnitLevel(sample)
        x = ["x1", "x2", "x3", Cat("g")]
        check = median_time(lambda: check_census_levels([Cat("g")], sample.lazy(),
                                                        sample.height, pop))

        def refused(fit):
            try:
                fit()
            except ModelError as error:
                assert error.title == "Unknown category in population", error
            else:
                raise AssertionError("the census with an unknown level was not refused")

        ebp_kw = dict(x=x, area="area", threshold=line, n_mc=200, n_reps=0, rstate=1)
        # Before any fit: the first refusals compile nothing either.
        ebp_refused = [timed(lambda: refused(lambda: model.ebp("y", **ebp_kw, pop_data=unknown)))]
        eblup_refused = [timed(lambda: refused(lambda: model.eblup("y", x, "area", unknown)))]
        ebp_refused.append(median_time(lambda: refused(
            lambda: model.ebp("y", **ebp_kw, pop_data=unknown))))
        eblup_refused.append(median_time(lambda: refused(
            lambda: model.eblup("y", x, "area", unknown))))
        ebp_first = timed(lambda: model.ebp("y", **ebp_kw, pop_data=pop))
        ebp_warm = median_time(lambda: model.ebp("y", **ebp_kw, pop_data=pop), repeat=3)
        eblup_first = timed(lambda: model.eblup("y", x, "area", pop))
        eblup_warm = median_time(lambda: model.eblup("y", x, "area", pop), repeat=3)
    print(f"census levels (the large census of 2,000,000 units, Cat of 5 levels, from Parquet; "
          f"sample {sample.height:,} units)")
    print(f"  level check: {check:.3f} s ({check / ebp_warm:.1%} of a warm ebp, "
          f"{check / eblup_warm:.1%} of a warm eblup)")
    print("  refused for a level the sample lacks: ebp first {:.3f} s, warm {:.3f} s; "
          "eblup first {:.3f} s, warm {:.3f} s".format(*ebp_refused, *eblup_refused))
    print(f"  ebp n_mc=200: first {ebp_first:.2f} s, warm {ebp_warm:.2f} s; "
          f"eblup: first {eblup_first:.2f} s, warm {eblup_warm:.2f} s")


def median_time(fn, repeat=5):
    fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return float(np.median(times))


def case_indicators():
    """What a second indicator costs on the income census (n_mc = 50): the
    indicators share each simulated population, so FGT0 and FGT1 together
    should cost little more than FGT0 alone."""
    from qelvo_sae.models import UnitLevel

    sample = pl.read_csv(DATA / "incomedata.csv")
    census = pl.read_parquet(DATA / "income_census.parquet")
    model = UnitLevel(sample)
    rows = {}
    for inds in (["fgt0"], ["fgt0", "fgt1"]):
        kw = dict(x=INCOME_X, area="prov", pop_data=census, transformation="log",
                  transform_shift=3600.0, indicators=inds, threshold=line, rstate=1, n_mc=50)
        point = median_time(lambda: model.ebp("income", **kw, n_reps=0))
        # Per replicate: the slope between 10 and 30 replicates, which leaves
        # out the bootstrap's set-up.
        boot10 = median_time(lambda: model.ebp("income", **kw, n_reps=10))
        boot30 = median_time(lambda: model.ebp("income", **kw, n_reps=30), repeat=3)
        per_rep = (boot30 - boot10) / 20
        rows[len(inds)] = (point, per_rep)
        print(f"income census, n_mc=50, {' + '.join(inds)}: point estimates {point:.3f} s, "
              f"bootstrap per replicate {per_rep * 1000:.1f} ms")
    (p1, r1), (p2, r2) = rows[1], rows[2]
    print(f"  a second indicator adds {100 * (p2 / p1 - 1):.0f} % to the point estimates and "
          f"{100 * (r2 / r1 - 1):.0f} % per replicate (target: at most {ADDED_INDICATOR_BUDGET:.0%})")


def _capital_pair(census_sizes, seed):
    """A census with the given area sizes and a sample of 400 of its areas (5 to 40
    units each, 200 in the largest area), as in a survey of a country with one
    very large capital."""
    rng = np.random.default_rng(seed)
    sample_sizes = rng.integers(5, 40, 400)
    sample_sizes[0] = 200
    return synthetic(len(census_sizes), census_sizes, sample_sizes, seed=seed)


def _capital_run(census_sizes, label, sample_sizes=None, n_mc=50):
    from qelvo_sae.models import UnitLevel

    if sample_sizes is None:
        sample, census = _capital_pair(census_sizes, seed=4)
    else:
        sample, census = synthetic(len(census_sizes), census_sizes, sample_sizes, seed=4)
    model = UnitLevel(sample)
    kw = dict(x=["x1", "x2", "x3"], area="area", pop_data=census, threshold=line, n_mc=n_mc,
              rstate=1)
    reps = 5
    point_first = timed(lambda: model.ebp("y", **kw, n_reps=0))
    point = timed(lambda: model.ebp("y", **kw, n_reps=0), repeat=2)
    boot_first = timed(lambda: model.ebp("y", **kw, n_reps=reps))
    boot = timed(lambda: model.ebp("y", **kw, n_reps=reps))
    per_rep = (boot - point) / reps
    n_smp_areas = sample["area"].n_unique()
    print(f"{label}: census {census.height:,} units in {len(census_sizes)} areas (largest "
          f"{max(census_sizes):,}), sample {sample.height:,} units in {n_smp_areas} areas "
          f"(largest {sample['area'].value_counts()['count'].max():,}), Box-Cox, "
          f"FGT0 and FGT1, n_mc={n_mc}, n_reps={reps}")
    print(f"  point estimates: first {point_first:.2f} s, warm {point:.2f} s; with bootstrap: "
          f"first {boot_first:.2f} s, warm {boot:.2f} s")
    print(f"  per replicate: {per_rep:.3f} s")
    print(f"  max RSS: {max_rss_mib():.0f} MiB (ratio to {LARGE_RSS_BUDGET_MIB} MiB budget "
          f"{max_rss_mib() / LARGE_RSS_BUDGET_MIB:.2f})")
    return per_rep


def case_capital():
    # One area of 1,000,000 units among 500 of 100: padding every area to the
    # largest one made the bootstrap hold 501 x 1,000,000 cells per array.
    _capital_run([1_000_000] + [100] * 500, "capital")


def case_capital_equal():
    # The same number of units and areas, all of one size: the reference for
    # the capital's time per replicate.
    sizes = [1_050_000 // 501] * 501
    sizes[0] += 1_050_000 - sum(sizes)
    _capital_run(sizes, "equal areas")


def _equal_sizes(total, m):
    sizes = [total // m] * m
    sizes[0] += total - sum(sizes)
    return sizes


def case_capital_2pct():
    # 2 % of every area: 20,000 of the 21,000 sample units in the capital.
    sizes = [1_000_000] + [100] * 500
    _capital_run(sizes, "capital, 2 % sample", [s // 50 for s in sizes])


def case_capital_2pct_equal():
    sizes = _equal_sizes(1_050_000, 501)
    _capital_run(sizes, "equal areas, 2 % sample", [round(s / 50) for s in sizes])


def case_sample_capital():
    # One area holds 50,000 of the 60,000 sample units; padding every sample
    # area to it made each replicate work on 1,000 x 50,000 cells.
    sizes = [50_000] + [10] * 999
    _capital_run([20 * s for s in sizes], "sample capital", sizes, n_mc=20)


def case_sample_spread():
    sizes = [60] * 1000
    _capital_run([20 * s for s in sizes], "sample spread", sizes, n_mc=20)


CASES = {"income": case_income, "indicators": case_indicators, "synthetic": case_synthetic,
         "large": case_large, "census_levels": case_census_levels, "capital": case_capital,
         "capital_equal": case_capital_equal, "capital_2pct": case_capital_2pct,
         "capital_2pct_equal": case_capital_2pct_equal,
         "sample_capital": case_sample_capital, "sample_spread": case_sample_spread}


# Cases whose time per replicate is set against that of their twin.
PAIRS = (("capital", "capital_equal"), ("capital_2pct", "capital_2pct_equal"),
         ("sample_capital", "sample_spread"))


def run_cases(names) -> None:
    """Each case in a fresh interpreter; then the ratios of the pairs run."""
    per_rep, rss = {}, {}
    for name in names:
        out = subprocess.run([sys.executable, __file__, name], check=True,
                             capture_output=True, text=True).stdout
        print(out)
        for row in out.splitlines():
            if row.strip().startswith("per replicate:"):
                per_rep[name] = float(row.split()[2])
            elif row.strip().startswith("max RSS:") and name == "sample_capital":
                rss[name] = float(row.split()[2])
    for a, b in PAIRS:
        if a in per_rep and b in per_rep:
            ratio = per_rep[a] / per_rep[b]
            print(f"{a} / {b} time per replicate: {ratio:.2f} (ratio to "
                  f"{CAPITAL_TIME_RATIO_BUDGET} budget {ratio / CAPITAL_TIME_RATIO_BUDGET:.2f})")
    if "sample_capital" in rss:
        print(f"sample_capital max RSS: {rss['sample_capital']:.0f} MiB (ratio to 1.5 GiB budget "
              f"{rss['sample_capital'] / SAMPLE_LAYOUT_RSS_BUDGET_MIB:.2f})")


def main() -> None:
    # The income census covers 5 of the 52 sample provinces; the fit's
    # warning about the 47 others would repeat on every call.
    logging.getLogger("qelvo_sae").setLevel(logging.ERROR)
    if sys.argv[1:] == ["pairs"]:
        run_cases([name for pair in PAIRS for name in pair])
    elif len(sys.argv) > 1:
        for name in sys.argv[1:]:
            CASES[name]()
    else:
        run_cases(CASES)


if __name__ == "__main__":
    main()
