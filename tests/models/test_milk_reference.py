"""Fay-Herriot fit of the milk expenditure data against published numbers.

The reference fit maximises the likelihood in sigma_u^2 by Fisher scoring
with a precision of 1e-4; this package searches sigma_u^2 by Brent's method
to a relative tolerance of 1e-4. Both reach the same optimum, but only to the
accuracy of their stopping rules: on this data sigma_u^2 agrees to about
2e-5 (relative) under REML and ML, the EBLUPs to 3e-6 and the MSEs to 2e-5. The reported log-likelihood is the marginal (ML-form) Gaussian one for
both methods, as in the reference, so it is compared too.
"""

import json
from pathlib import Path

import numpy as np
import polars as pl
import pytest
from qelvo.core.terms import Cat

from qelvo_sae.models import AreaLevel

DATA = Path(__file__).resolve().parent.parent / "data"


@pytest.fixture(scope="module")
def milk():
    return pl.read_csv(DATA / "milk.csv")


@pytest.fixture(scope="module")
def reference():
    return json.loads((DATA / "milk_fh_reference.json").read_text())


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_milk_fay_herriot_matches_reference(milk, reference, method):
    ref = reference[method]
    res = AreaLevel(milk).fh(
        y="yi", x=Cat("MajorArea"), area="SmallArea", variance="var", method=method
    )
    assert [f.term for f in res.fixed_effects] == [
        "Intercept", "MajorArea_2", "MajorArea_3", "MajorArea_4",
    ]
    assert [p.area for p in res.prediction] == list(range(1, 44))

    # Three significant digits for sigma_u^2, four for EBLUPs and MSEs.
    assert res.stats.sigma_u**2 == pytest.approx(ref["sigma_u2"], rel=5e-4)
    np.testing.assert_allclose([p.pred for p in res.prediction], ref["eblup"], rtol=5e-5)
    np.testing.assert_allclose([p.mse for p in res.prediction], ref["mse"], rtol=5e-5)
    np.testing.assert_allclose([f.est for f in res.fixed_effects], ref["beta"], rtol=5e-5)
    np.testing.assert_allclose([f.se for f in res.fixed_effects], ref["beta_se"], rtol=5e-5)
    assert res.stats.log_likelihood == pytest.approx(ref["loglike"], abs=1e-4)
