"""Unit-level EBLUP of the Battese-Harter-Fuller corn survey against published numbers.

The reference fits the nested-error model with nlme and predicts the county
means in the infinite-population form, as this package does. The variances
agree to about 5e-6 (relative), the EBLUPs, coefficients and their standard
errors to about 2e-6, and the log-likelihoods to 1e-7. (While the GLS step
added its 1e-6 ridge to X'V^-1X of the unscaled design, where the intercept
is nearly collinear with the pixel counts, the intercept moved in the fourth
digit; the statistics are now taken in the fit's standardised units.)
"""

import json
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from qelvo_sae.models import UnitLevel

DATA = Path(__file__).resolve().parent.parent / "data"


@pytest.fixture(scope="module")
def corn():
    sample = pl.read_csv(DATA / "cornsoybean.csv")
    means = pl.read_csv(DATA / "cornsoybeanmeans.csv").rename(
        {"CountyIndex": "County", "MeanCornPixPerSeg": "CornPix",
         "MeanSoyBeansPixPerSeg": "SoyBeansPix"}
    )
    return sample, means


@pytest.fixture(scope="module")
def reference():
    return json.loads((DATA / "cornsoybean_bhf_reference.json").read_text())


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_corn_survey_matches_reference(corn, reference, method):
    sample, means = corn
    ref = reference[method]
    res = UnitLevel(sample).eblup(
        "CornHec", ["CornPix", "SoyBeansPix"], "County", means,
        pop_size="PopnSegments", method=method,
    )
    assert [f.term for f in res.fixed_effects] == ["Intercept", "CornPix", "SoyBeansPix"]
    assert [p.area for p in res.prediction] == ref["county"]
    assert (res.stats.n_obs, res.stats.n_areas) == (36, 12)

    assert res.stats.sigma_u**2 == pytest.approx(ref["sigma_u2"], rel=1e-4)
    assert res.stats.sigma_e**2 == pytest.approx(ref["sigma_e2"], rel=1e-4)
    np.testing.assert_allclose([p.pred for p in res.prediction], ref["eblup"], rtol=1e-5)
    np.testing.assert_allclose([f.est for f in res.fixed_effects], ref["beta"], rtol=1e-5)
    np.testing.assert_allclose([f.se for f in res.fixed_effects], ref["beta_se"], rtol=1e-5)
    assert res.stats.log_likelihood == pytest.approx(ref["loglike"], abs=1e-5)


def test_bootstrap_mse_of_a_county_does_not_depend_on_the_other_counties(corn):
    """Every sample county is refitted in every replicate, whichever counties
    pop_data lists: county 1's MSE stays within Monte Carlo error of the
    one with all twelve counties (it was 256 with counties 1-3 and 2,087
    alone, against 94, while its prediction stayed 122.197)."""
    sample, means = corn
    model = UnitLevel(sample)
    mse = {}
    for counties in ((1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12), (1, 2, 3), (1,)):
        res = model.eblup("CornHec", ["CornPix", "SoyBeansPix"], "County",
                          means.filter(pl.col("County").is_in(counties)),
                          pop_size="PopnSegments", mse="bootstrap", n_reps=400, rstate=3)
        (county_1,) = [p for p in res.prediction if p.area == 1]
        assert county_1.pred == pytest.approx(122.197, abs=1e-3)
        mse[counties] = county_1.mse
    full = mse[tuple(range(1, 13))]
    # Same seed, same draws for county 1; the other counties' effects come
    # from another stream when they are not listed. The Monte Carlo standard
    # error of one estimate is about 7 %.
    assert mse[(1, 2, 3)] == pytest.approx(full, rel=0.15)
    assert mse[(1,)] == pytest.approx(full, rel=0.15)
    assert 70 < full < 120  # the analytical MSE is 89.9


def test_bootstrap_without_any_sample_county_in_the_population(corn):
    """Synthetic predictions for counties the sample does not cover: the
    bootstrap refits the whole sample and gives about the analytical MSE
    (sigma_u^2 + x'Cov(beta)x for an unsampled area)."""
    sample, means = corn
    model = UnitLevel(sample.filter(pl.col("County") <= 8))
    others = means.filter(pl.col("County") > 8)
    args = ("CornHec", ["CornPix", "SoyBeansPix"], "County", others)
    boot = model.eblup(*args, pop_size="PopnSegments", mse="bootstrap", n_reps=400, rstate=5)
    ana = model.eblup(*args, pop_size="PopnSegments")
    assert [p.area for p in boot.prediction] == [9, 10, 11, 12]
    ratio = np.array([p.mse for p in boot.prediction]) / [p.mse for p in ana.prediction]
    assert np.all((ratio > 0.75) & (ratio < 1.3))
