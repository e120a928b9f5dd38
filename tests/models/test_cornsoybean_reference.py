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
    one with all twelve counties listed when the other eleven are listed
    under ids the sample does not use (it was 2,087 with county 1 alone in
    pop_data, against 94, while its prediction stayed 122.197)."""
    sample, means = corn
    model = UnitLevel(sample)
    elsewhere = pl.when(pl.col("County") > 1).then(pl.col("County") + 100)
    mse = {}
    for name, pop in (("all", means),
                      ("county 1", means.with_columns(elsewhere.otherwise(1).alias("County")))):
        res = model.eblup("CornHec", ["CornPix", "SoyBeansPix"], "County", pop,
                          pop_size="PopnSegments", mse="bootstrap", n_reps=400, rstate=3)
        (county_1,) = [p for p in res.prediction if p.area == 1]
        assert county_1.pred == pytest.approx(122.197, abs=1e-3)
        mse[name] = county_1.mse
    # Same seed, same draws for county 1; the other counties' effects come
    # from another stream when the population does not list them. The Monte
    # Carlo standard error of one estimate is about 7 %.
    assert mse["county 1"] == pytest.approx(mse["all"], rel=0.15)
    assert 70 < mse["all"] < 120  # the analytical MSE is 89.9
