"""EBP of the synthetic income survey against published numbers.

The reference is the Molina-Rao EBP of an established implementation: log of
income + 3600, nine covariates, the poverty line 0.6 times the sample median
income and 200 Monte Carlo populations, for the five provinces of the census
(713,581 people); the 47 other sample provinces take part in the fit only.

The variance components and coefficients are deterministic and must agree to
1e-3 (relative). The indicators are Monte Carlo averages on both sides, so
they can agree only within Monte Carlo error, which is dominated by the area
effect: it is drawn once per simulated census, with the conditional standard
deviation sqrt(sigma_u^2 (1 - gamma_i)), and the provinces have only 20 to 72
sampled people. For FGT0 and FGT1 that error is about 0.005, and the test
allows 0.01 absolute. For the mean income one census mean moves by about
sd_u * (mean + shift) / mean, 6 to 9 %, so the average over 200 censuses
carries 0.4 to 0.6 % on each side and the difference of the two runs up to
0.85 % (province 42). A flat 1 % would then fail for a fair share of seeds;
the test allows the larger of 1 % and three standard errors of that
difference, computed from the fitted variances (1.7 to 2.5 %).
"""

import json
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from qelvo_sae.models.unit import UnitLevel

DATA = Path(__file__).resolve().parent.parent / "data"
COVARIATES = ["age2", "age3", "age4", "age5", "nat1", "educ1", "educ3", "labor1", "labor2"]


@pytest.fixture(scope="module")
def reference():
    return json.loads((DATA / "income_ebp_reference.json").read_text())


@pytest.fixture(scope="module")
def fit(reference):
    sample = pl.read_csv(DATA / "incomedata.csv")
    census = pl.read_parquet(DATA / "income_census.parquet")
    lines = []

    def line(y):
        lines.append(0.6 * float(np.median(y)))
        return lines[-1]

    res = UnitLevel(sample).ebp(
        "income", x=COVARIATES, area="prov", pop_data=census, transformation="log",
        transform_shift=float(reference["shift"]), indicators=["fgt0", "fgt1", "mean"],
        threshold=line, n_mc=reference["MC"], n_reps=0, rstate=2024,
    )
    return res, lines


def test_model_fit_matches_reference(fit, reference):
    res, lines = fit
    assert lines == [pytest.approx(reference["threshold"], rel=1e-9)]
    assert res.stats.sigma_u**2 == pytest.approx(reference["sigma_u2"], rel=1e-3)
    assert res.stats.sigma_e**2 == pytest.approx(reference["sigma_e2"], rel=1e-3)
    assert [f.term for f in res.fixed_effects] == ["Intercept", *COVARIATES]
    np.testing.assert_allclose([f.est for f in res.fixed_effects], reference["beta"], rtol=1e-3)
    assert res.stats.n_obs == 17199 and res.stats.n_areas == 5


def test_indicators_match_reference_within_monte_carlo_error(fit, reference):
    res, _ = fit
    sample = pl.read_csv(DATA / "incomedata.csv")
    sample_sizes = dict(sample.group_by("prov").len().iter_rows())
    got = {(p.area, p.indicator): p.pred for p in res.prediction}
    assert sorted({p.area for p in res.prediction}) == sorted(reference["prov"])
    for i, prov in enumerate(reference["prov"]):
        assert got[prov, "Poverty Headcount"] == pytest.approx(reference["fgt0"][i], abs=0.01)
        assert got[prov, "Poverty Gap"] == pytest.approx(reference["fgt1"][i], abs=0.01)
        # Monte Carlo standard error of the difference of two independent
        # averages over MC censuses, relative to the mean (module docstring).
        n_i = sample_sizes[prov]
        su2, se2 = res.stats.sigma_u**2, res.stats.sigma_e**2
        gamma = su2 / (su2 + se2 / n_i)
        mean = reference["mean"][i]
        rel_sd = np.sqrt(su2 * (1 - gamma)) * (mean + reference["shift"]) / mean
        tol = max(0.01, 3 * np.sqrt(2 / reference["MC"]) * rel_sd)
        assert got[prov, "Mean"] == pytest.approx(mean, rel=tol)


# The nested-error EBLUP of income itself (no transformation), with each
# province's own sample means as its population means and a population of
# 1e12 (the infinite-population form), as fitted by R's sae (eblupBHF, REML).
R_EBLUP_BETA = [11476.986, -564.19346, -474.04426, 1164.2094, 683.58897, -309.05566,
                -2339.8403, 5220.7147, 2585.4849, -814.9973]
R_EBLUP_SIGMA_U2, R_EBLUP_SIGMA_E2 = 2162927.5, 44767551


@pytest.mark.parametrize("c", [1.0, 1e-4, 1e4])
def test_income_eblup_coefficients_match_reference_in_any_unit(c):
    """The unit variance of income (about 4.5e7) is large: a fixed 1e-6 ridge
    on the raw X'V^-1X outweighed the information and moved the intercept
    from 11,477 to 10,264; income in units of 1e4 drove every coefficient
    to about 0."""
    sample = pl.read_csv(DATA / "incomedata.csv").with_columns(pl.col("income") * c)
    means = sample.group_by("prov").agg(pl.col(COVARIATES).mean(), pl.lit(1e12).alias("N"))
    res = UnitLevel(sample).eblup("income", COVARIATES, "prov", means, pop_size="N")
    np.testing.assert_allclose([f.est / c for f in res.fixed_effects], R_EBLUP_BETA, rtol=1e-4)
    assert res.stats.sigma_u**2 / c**2 == pytest.approx(R_EBLUP_SIGMA_U2, rel=1e-4)
    assert res.stats.sigma_e**2 / c**2 == pytest.approx(R_EBLUP_SIGMA_E2, rel=1e-4)
    # The predictions of the infinite-population form are the province means
    # of x'beta plus the shrunk effects: close to the sample means, never
    # far below them.
    y_bar = dict(sample.group_by("prov").agg(pl.col("income").mean()).iter_rows())
    for p in res.prediction:
        assert p.pred == pytest.approx(y_bar[p.area], rel=0.2)
