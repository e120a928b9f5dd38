"""Unit-level EBLUP of the Battese-Harter-Fuller corn survey against published numbers.

The reference fits the nested-error model with nlme and predicts the county
means in the infinite-population form, as this package does. The variances
and the EBLUPs agree to about 1e-5 (relative). The coefficients and their
standard errors agree to about 6e-4: the fit adds a 1e-6 ridge to X'V^-1X
on the unscaled design, where the intercept is nearly collinear with the
pixel counts (condition number about 5e6), so the ridge moves the intercept
in the fourth digit; without it the same variances give the reference
coefficients to 4e-7. The ML log-likelihood agrees to 1e-7; the REML one is
compared loosely, since the ridge also enters its log-determinant.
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
    np.testing.assert_allclose([p.pred for p in res.prediction], ref["eblup"], rtol=1e-4)
    np.testing.assert_allclose([f.est for f in res.fixed_effects], ref["beta"], rtol=1e-3)
    np.testing.assert_allclose([f.se for f in res.fixed_effects], ref["beta_se"], rtol=1e-3)
    tol = 1e-4 if method == "ML" else 1e-3
    assert res.stats.log_likelihood == pytest.approx(ref["loglike"], abs=tol)
