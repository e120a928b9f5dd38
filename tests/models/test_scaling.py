"""The fit carried back to the caller's units: coefficients and their standard
errors where covariates are nearly collinear, in all three fits."""

import warnings

import numpy as np
import polars as pl
import pytest

from qelvo_sae.models import AreaLevel, UnitLevel


def _near_pair(frame, eps, seed):
    """`frame` with x2 = x1 + eps z and w = (x2 - x1) / eps read back from the
    stored x2: [1, x1, x2] and [1, x1, w] span the same columns and share the
    intercept column, so the intercept and its standard error are the same
    number in both. z is independent noise of x1's spread, so about eps of
    x2 (centred, scaled to unit length) lies outside [1, x1]."""
    z = np.random.default_rng(seed).normal(size=frame.height)
    x1 = frame["x1"].to_numpy()
    x2 = x1 + eps * z
    return frame.with_columns(pl.Series("x2", x2), pl.Series("w", (x2 - x1) / eps))


@pytest.fixture(scope="module")
def unit_frames():
    rng = np.random.default_rng(5)
    sizes = rng.integers(3, 9, 10)
    area = np.repeat(np.arange(1, 11), sizes)
    n = len(area)
    x1 = rng.normal(2.0, 1.0, n)
    y = 1.0 + 0.5 * x1 + rng.normal(0.0, 0.7, 10)[area - 1] + rng.normal(size=n)
    sample = pl.DataFrame({"area": area, "y": y, "x1": x1})
    census = pl.DataFrame({"area": np.repeat(np.arange(1, 11), 20),
                           "x1": rng.normal(2.0, 1.0, 200)})
    return sample, census


@pytest.fixture(scope="module")
def area_frame():
    rng = np.random.default_rng(6)
    x1 = rng.normal(2.0, 1.0, 40)
    D = rng.uniform(0.3, 1.5, 40)
    y = 1.0 + 0.5 * x1 + rng.normal(0.0, 0.8, 40) + np.sqrt(D) * rng.normal(size=40)
    return pl.DataFrame({"area": np.arange(1, 41), "y": y, "x1": x1, "var": D})


def _fit(kind, frames, x):
    if kind == "fh":
        return AreaLevel(frames).fh(y="y", x=x, area="area", variance="var")
    sample, census = frames
    if kind == "eblup":
        return UnitLevel(sample).eblup("y", x, "area", census)
    return UnitLevel(sample).ebp("y", x=x, area="area", pop_data=census,
                                 transformation="none", indicators=["mean"], threshold=2.0,
                                 n_mc=4, n_reps=0, rstate=1)


# Shares of x2 outside [1, x1] from 1e-7 down to just above each fit's
# cutoff (1e-9 for the unit level, 1e-10 for Fay-Herriot).
@pytest.mark.parametrize("kind, eps", [
    *[(kind, eps) for kind in ("eblup", "ebp") for eps in (1e-7, 1e-8, 3e-9, 1.5e-9)],
    *[("fh", eps) for eps in (1e-7, 1e-8, 1e-9, 2e-10)],
])
def test_intercept_standard_error_near_collinearity(kind, eps, unit_frames, area_frame):
    """The intercept's standard error (and its z, p-value and interval) is
    that of the reparametrised design [1, x1, w]: to 1e-6 at shares of 1e-8
    and above, to 1e-5 below, with no numpy warning. Formed as a'Cov a from
    the coefficients' covariance in the fit's centred, scaled units, it
    summed terms of the inverse square of the share and cancelled them: 0.5 %
    off at 1e-7, 16 % at 1e-8 and NaN (a negative variance) below."""
    if kind == "fh":
        frames = _near_pair(area_frame, eps, 7)
    else:
        frames = tuple(_near_pair(f, eps, 7 + i) for i, f in enumerate(unit_frames))
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        got = _fit(kind, frames, ["x1", "x2"])
    ref = _fit(kind, frames, ["x1", "w"])
    # x2 is kept: its coefficient has a standard error.
    assert [f.term for f in got.fixed_effects] == ["Intercept", "x1", "x2"]
    assert np.isfinite(got.fixed_effects[2].se)
    a, b = got.fixed_effects[0], ref.fixed_effects[0]
    rtol = 1e-6 if eps >= 1e-8 else 1e-5
    assert a.est == pytest.approx(b.est, rel=rtol)
    assert a.se == pytest.approx(b.se, rel=rtol)
    assert (a.lci, a.uci) == pytest.approx((b.lci, b.uci), rel=rtol)
    assert a.p_value == pytest.approx(b.p_value, rel=1e-4, abs=1e-12)
