"""Unit-level estimator: area ids, the EBLUP fit, its MSE, results and errors.

One small sample (52 units in 10 areas, one of them missing from the
population) is fitted throughout, so the compiled fit is reused; the
population frames vary freely around it.
"""

import datetime
import decimal
import logging

import jax.numpy as jnp
import numpy as np
import polars as pl
import pytest
from qelvo import RE, Feature, ModelError
from qelvo.core.terms import Cat
from scipy.optimize import minimize
from scipy.stats import norm

import qelvo_sae.models.area_ids as area_ids_mod
import qelvo_sae.models.checks as checks_mod
import qelvo_sae.models.scaling as scaling_mod
import qelvo_sae.models.nested_error as nested_mod
import qelvo_sae.models.unit as unit_mod
from frames import float64_copy, same_frame
from qelvo_sae.core import options
from qelvo_sae.core.containers import OptimizationResult
from qelvo_sae.core.utils import NON_FINITE
from qelvo_sae.models import AreaLevel, UnitLevel
from qelvo_sae.models.area_ids import area_labels, LABEL, label_map, standardize_area_col
from qelvo_sae.warmup import warmup

SAMPLE_AREAS = [1, 2, 3, 4, 5, 6, 7, 8, 10, 11]  # 11 is not in the population
SAMPLE_SIZES = [3, 5, 8, 4, 6, 7, 5, 4, 6, 4]
POP_AREAS = list(range(1, 11))  # 9 has no sample
X = ["x1", "x2"]


@pytest.fixture(scope="module")
def sample():
    rng = np.random.default_rng(11)
    area = np.repeat(SAMPLE_AREAS, SAMPLE_SIZES)
    u = dict(zip(SAMPLE_AREAS, rng.normal(0.0, 1.5, len(SAMPLE_AREAS))))
    x1 = rng.normal(2.0, 1.0, len(area))
    x2 = rng.uniform(0.0, 3.0, len(area))
    y = 5.0 + 1.2 * x1 - 0.8 * x2 + np.array([u[a] for a in area]) + rng.normal(size=len(area))
    # Shuffled rows: nothing may rely on the caller's row order.
    perm = rng.permutation(len(area))
    return pl.DataFrame({"area": area[perm], "y": y[perm], "x1": x1[perm], "x2": x2[perm]})


@pytest.fixture(scope="module")
def census():
    rng = np.random.default_rng(12)
    area = rng.permutation(np.repeat(POP_AREAS, 20))
    return pl.DataFrame(
        {"area": area, "x1": rng.normal(2.0, 1.0, len(area)), "x2": rng.uniform(0, 3, len(area))}
    )


@pytest.fixture(scope="module")
def pop_means(census):
    return census.group_by("area").agg(pl.len().alias("N"), pl.col(X).mean()).sort("area")


@pytest.fixture(scope="module")
def fits(sample, census):
    """One fit per method, with a copy of the caller's frames to compare after."""
    before = (sample.clone(), census.clone())
    out = {m: UnitLevel(sample).eblup("y", X, "area", census, method=m) for m in ("REML", "ML")}
    assert sample.equals(before[0]) and census.equals(before[1])
    return out


# ---- independent dense computations ----------------------------------------


def _design(sample, intercept=True):
    Xr = sample.select(X).to_numpy()
    return np.column_stack([np.ones(sample.height), Xr]) if intercept else Xr


def _dense_neg2ll(log_sig, Xd, y, area, method):
    """-2 log-likelihood with V formed explicitly, constants included.

    GLS by least squares (QR) on L^-1 X and L^-1 y, V = L L', so that a
    nearly collinear design keeps its digits.
    """
    se2, su2 = np.exp(2 * np.asarray(log_sig))
    Z = (area[:, None] == np.unique(area)[None, :]).astype(float)
    V = se2 * np.eye(len(y)) + su2 * Z @ Z.T
    L = np.linalg.cholesky(V)
    Xw, yw = np.linalg.solve(L, Xd), np.linalg.solve(L, y)
    Q, R = np.linalg.qr(Xw)
    beta = np.linalg.solve(R, Q.T @ yw)
    R_inv = np.linalg.inv(R)
    r = yw - Xw @ beta
    n, p = Xd.shape
    out = 2 * np.sum(np.log(np.diag(L))) + r @ r
    if method == "REML":
        out += 2 * np.sum(np.log(np.abs(np.diag(R)))) + (n - p) * np.log(2 * np.pi)
        return out, beta, R_inv @ R_inv.T
    return out + n * np.log(2 * np.pi), beta, R_inv @ R_inv.T


def _dense_fit(sample, method, intercept=True, covariates=X):
    Xd = sample.select(covariates).to_numpy().reshape(sample.height, len(covariates))
    if intercept:
        Xd = np.column_stack([np.ones(sample.height), Xd])
    y, area = sample["y"].to_numpy(), sample["area"].to_numpy()
    start = np.log([y.std(), y.std()]) if intercept else np.log([y.std(), np.abs(y).mean()])
    f = lambda t: _dense_neg2ll(t, Xd, y, area, method)[0]  # noqa: E731
    opt = minimize(f, start, method="BFGS", options={"gtol": 1e-9})
    # Polished without gradients, which finite differences blur where the
    # likelihood is flat.
    opt = minimize(f, opt.x, method="Nelder-Mead",
                   options={"xatol": 1e-10, "fatol": 1e-14, "maxiter": 2000})
    return np.exp(2 * opt.x)  # sigma_e^2, sigma_u^2


def _textbook_eblup_mse(sample, census, res, intercept=True):
    """EBLUP and Prasad-Rao MSE (g1 + g2 + 2 g3) at the fit's own variances."""
    se2, su2 = res.stats.sigma_e**2, res.stats.sigma_u**2
    Xd, y, area = _design(sample, intercept), sample["y"].to_numpy(), sample["area"].to_numpy()
    n2ll, beta, cov = _dense_neg2ll(np.log([res.stats.sigma_e, res.stats.sigma_u]), Xd, y, area,
                                    res.stats.method)
    n, p = Xd.shape
    m = len(np.unique(area))
    var_e, var_u = 2 * se2**2 / (n - p), 2 * su2**2 / m
    est, mse = [], []
    for a in POP_AREAS:
        sel = area == a
        xp = census.filter(pl.col("area") == a).select(X).to_numpy().mean(axis=0)
        xp = np.r_[1.0, xp] if intercept else xp
        ni = sel.sum()
        if ni == 0:
            est.append(xp @ beta)
            mse.append(su2 + xp @ cov @ xp)
            continue
        xs = Xd[sel].mean(axis=0)
        g = su2 / (su2 + se2 / ni)
        est.append(xp @ beta + g * (y[sel].mean() - xs @ beta))
        d = xp - g * xs
        g3 = (se2**2 * var_u + su2**2 * var_e) / (ni**2 * (su2 + se2 / ni) ** 3)
        mse.append(g * se2 / ni + d @ cov @ d + 2 * g3)
    return dict(beta=beta, cov=cov, ll=-0.5 * n2ll, est=np.array(est), mse=np.array(mse))


# ---- area ids --------------------------------------------------------------


@pytest.mark.parametrize(
    "values, expected",
    [
        ([7, 12, -3], ["7", "12", "-3"]),
        ([7.0, 3.5, 3.0, -0.0, 1e20, 1e-7, 0.1 + 0.2],
         ["7", "3.5", "3", "0", "1" + "0" * 20, "0.0000001", "0.30000000000000004"]),
        # The same number written differently is one id, written the one way.
        (["007", "010.0", "1.50", "7.00", "000", "00.5"], ["7", "10", "1.5", "7", "0", "0.5"]),
        (["-07", "+7", " 7.00 ", "1e3", "1E+03", "10e-1", ".5", "5.", "-0", "-0.0"],
         ["-7", "7", "7", "1000", "1000", "1", "0.5", "5", "0", "0"]),
        # Exact: digits are moved, never rounded through a float.
        (["12345678901234567891", "1.2345e2", "-0.00120e3"],
         ["12345678901234567891", "123.45", "-1.2"]),
        (["0", "0A", "A01", " 12 ", None], ["0", "0A", "A01", "12", None]),
        # Only numbers are harmonised: text codes keep their zeros and ".0".
        (["R3.0", "00A", "007B", " -7.0", "+07", "1.2.3", "1e1000", "inf", "e5", "+", "\u0661"],
         ["R3.0", "00A", "007B", "-7", "7", "1.2.3", "1e1000", "inf", "e5", "+", "\u0661"]),
        ([7.0, float("nan"), None, 7.0], ["7", None, None, "7"]),  # NaN is a missing id
    ],
)
def test_standardized_area_ids(values, expected):
    lf = pl.LazyFrame({"k": [1] * len(values), "a": values})
    out = standardize_area_col(lf, "a").collect()
    assert out.columns == ["k", "a"] and out["a"].dtype == pl.Utf8
    assert out["a"].to_list() == expected


def test_label_frame_order_dtype_and_shared_ids():
    labels = area_labels(pl.LazyFrame({"a": [10, 2, None, 1, 2]}), "a").collect()
    assert labels.columns == ["a", LABEL]
    assert labels["a"].to_list() == [None, "1", "2", "10"]  # caller's order, nulls first
    assert labels[LABEL].to_list() == [None, 1, 2, 10] and labels[LABEL].dtype == pl.Int64

    shared = area_labels(pl.LazyFrame({"a": ["1", "01", "2"]}), "a").collect()
    assert label_map(shared, "a") == {"1": "01", "2": "2"}


def test_constructor():
    with pytest.raises(TypeError, match=r"^UnitLevel takes a Polars DataFrame or LazyFrame of "
                       r"survey microdata\. To start from a qelvo\.Sample, pass its `\.data`\.$"):
        UnitLevel({"y": [1.0]})
    lf = pl.LazyFrame({"y": [1.0]})
    model = UnitLevel(lf)
    assert model._data is lf and model.fitted is None
    assert isinstance(UnitLevel(pl.DataFrame({"y": [1.0]}))._data, pl.LazyFrame)
    assert not hasattr(model, "__dict__")
    with pytest.raises(TypeError, match=r"pass its `\.data`\. data is a pandas DataFrame: "
                       r"convert it with pl\.from_pandas\(data\)\.$"):
        UnitLevel(PandasFrame())


# Recognised by its module, as a real pandas frame would be (pandas itself is
# not needed to tell it).
PandasFrame = type("DataFrame", (), {"__module__": "pandas.core.frame"})


# ---- the fit against dense computations ------------------------------------


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_eblup_matches_dense_computation(fits, sample, census, method):
    res = fits[method]
    se2, su2 = _dense_fit(sample, method)
    assert res.stats.sigma_e**2 == pytest.approx(se2, rel=1e-4)
    assert res.stats.sigma_u**2 == pytest.approx(su2, rel=1e-4)

    ref = _textbook_eblup_mse(sample, census, res)
    assert [f.term for f in res.fixed_effects] == ["Intercept", "x1", "x2"]
    est = np.array([f.est for f in res.fixed_effects])
    se = np.array([f.se for f in res.fixed_effects])
    np.testing.assert_allclose(est, ref["beta"], rtol=1e-9)
    np.testing.assert_allclose(se, np.sqrt(np.diag(ref["cov"])), rtol=1e-9)
    for f, b, s in zip(res.fixed_effects, est, se):
        assert f.t_score == pytest.approx(b / s)
        assert f.p_value == pytest.approx(2 * norm.sf(abs(b / s)))
        assert (f.lci, f.uci) == pytest.approx((b - 1.96 * s, b + 1.96 * s))

    assert [p.area for p in res.prediction] == POP_AREAS  # 9 before 10, 11 absent
    assert {p.indicator for p in res.prediction} == {"Mean"}
    pred = np.array([p.pred for p in res.prediction])
    mse = np.array([p.mse for p in res.prediction])
    np.testing.assert_allclose(pred, ref["est"], rtol=1e-9)
    np.testing.assert_allclose(mse, ref["mse"], rtol=1e-9)
    for p in res.prediction:
        assert p.cv == pytest.approx(np.sqrt(p.mse) / p.pred)
        assert (p.lci, p.uci) == pytest.approx((p.pred - 1.96 * np.sqrt(p.mse),
                                                p.pred + 1.96 * np.sqrt(p.mse)))

    s = res.stats
    k = 5  # three coefficients and two variances
    assert (s.method, s.n_obs, s.n_areas) == (method, sample.height, len(POP_AREAS))
    assert s.log_likelihood == pytest.approx(ref["ll"], rel=1e-7)
    assert s.aic == pytest.approx(-2 * ref["ll"] + 2 * k, rel=1e-7)
    assert s.bic == pytest.approx(-2 * ref["ll"] + k * np.log(sample.height), rel=1e-7)
    assert s.kic == pytest.approx(-2 * ref["ll"] + 3 * k, rel=1e-7)
    assert s.icc == pytest.approx(su2 / (su2 + se2), rel=1e-4)
    assert res.random_effects.term == "Area" and res.random_effects.dist == "Normal"
    assert (res.random_effects.est, res.random_effects.se) == (s.sigma_u, 0.0)
    assert (res.level, res.y) == ("Unit Level", "y")
    assert res.model_type == "BHF (EBLUP) - MSE: Analytical"
    assert res._area_dtype == pl.Int64


def test_unsampled_area_gets_synthetic_estimate(fits, census):
    res = fits["REML"]
    beta = np.array([f.est for f in res.fixed_effects])
    xp = census.filter(pl.col("area") == 9).select(X).to_numpy().mean(axis=0)
    p9 = next(p for p in res.prediction if p.area == 9)
    assert p9.pred == pytest.approx(np.r_[1.0, xp] @ beta, rel=1e-12)


def test_population_forms_and_area_spellings_agree(fits, sample, census, pop_means):
    """Means with sizes, and a census whose ids are text ("007", " 3 ") or
    floats, give the same estimates as the integer census; labels follow the
    population's own values and dtype."""
    ref = fits["REML"].prediction
    model = UnitLevel(sample)

    agg = model.eblup("y", X, "area", pop_means, pop_size="N")
    assert [p.area for p in agg.prediction] == POP_AREAS
    np.testing.assert_allclose([p.pred for p in agg.prediction], [p.pred for p in ref], rtol=1e-12)
    np.testing.assert_allclose([p.mse for p in agg.prediction], [p.mse for p in ref], rtol=1e-12)

    padded = census.with_columns(
        pl.when(pl.col("area") == 3).then(pl.lit(" 3 "))
        .otherwise(pl.format("00{}", pl.col("area"))).alias("area"))
    txt = model.eblup("y", X, "area", padded.lazy(), pop_size=None)  # census form
    assert txt._area_dtype == pl.Utf8
    assert [p.area for p in txt.prediction] == [
        " 3 " if a == 3 else f"00{a}" for a in POP_AREAS]
    np.testing.assert_allclose([p.pred for p in txt.prediction], [p.pred for p in ref], rtol=1e-12)

    flt = model.eblup("y", X, "area", census.with_columns(pl.col("area").cast(pl.Float64)))
    assert flt._area_dtype == pl.Float64 and [p.area for p in flt.prediction] == [
        float(a) for a in POP_AREAS]
    assert model.fitted is None


def test_one_number_written_differently_is_one_area(fits, sample, census, caplog):
    """Sample codes that write the census's numbers differently (a sign, a
    fraction of zeros, an exponent) match them: the estimates of the plain
    codes, and no area left synthetic."""
    spelled = {1: "+1", 2: "2.00", 3: "3e0", 4: "0.4E1", 5: " 5.0 ", 6: "-06", 10: "1e+1"}
    pop = census.with_columns(pl.when(pl.col("area") == 6).then(-6).otherwise(pl.col("area"))
                              .alias("area"))
    with caplog.at_level(logging.WARNING, logger="qelvo_sae"):
        res = UnitLevel(_codes(spelled)(sample)).eblup("y", X, "area", pop)
    assert caplog.messages == ["1 of 10 sample areas are not in pop_data: they take part in the "
                               "fit but get no estimate."]  # area 11, as with plain codes
    ref = {(-6 if p.area == 6 else p.area): (p.pred, p.mse) for p in fits["REML"].prediction}
    got = {p.area: (p.pred, p.mse) for p in res.prediction}
    assert got.keys() == ref.keys()
    np.testing.assert_allclose([got[a] for a in ref], [ref[a] for a in ref], rtol=1e-8)


def test_labels_pool_spellings_and_text_order_of_ids(sample, census):
    """Rows whose ids standardise equal form one area labelled by the first
    caller value; predictions are ordered numerically although the ids
    sort as text."""
    pop = census.with_columns(pl.col("area").cast(pl.Utf8)).with_columns(
        pl.when((pl.col("area") == "1") & (pl.int_range(pl.len()) % 2 == 0))
        .then(pl.lit("01")).otherwise(pl.col("area")).alias("area"))
    res = UnitLevel(sample).eblup("y", X, "area", pop)
    assert [p.area for p in res.prediction] == ["01"] + [str(a) for a in POP_AREAS[1:]]


def test_no_intercept_fits_the_model_asked_for(sample, census):
    """Without an intercept nothing is centred: the variances, coefficients,
    likelihood and predictions are those of the uncentred model, fitted
    densely on the raw data. With no covariate either, the area effects
    carry the whole level of the outcome."""
    res = UnitLevel(sample).eblup("y", X, "area", census, intercept=False)
    assert [f.term for f in res.fixed_effects] == X
    se2, su2 = _dense_fit(sample, "REML", intercept=False)
    assert (res.stats.sigma_e**2, res.stats.sigma_u**2) == pytest.approx((se2, su2), rel=1e-4)
    ref = _textbook_eblup_mse(sample, census, res, intercept=False)
    np.testing.assert_allclose([f.est for f in res.fixed_effects], ref["beta"], rtol=1e-6)
    np.testing.assert_allclose([p.pred for p in res.prediction], ref["est"], rtol=1e-6)
    np.testing.assert_allclose([p.mse for p in res.prediction], ref["mse"], rtol=1e-6)
    assert res.stats.log_likelihood == pytest.approx(ref["ll"], rel=1e-7)

    bare = UnitLevel(sample).eblup("y", [], "area", census, intercept=False, method="ML")
    se2, su2 = _dense_fit(sample, "ML", intercept=False, covariates=[])
    assert (bare.stats.sigma_e**2, bare.stats.sigma_u**2) == pytest.approx((se2, su2), rel=1e-4)
    y, area = sample["y"].to_numpy(), sample["area"].to_numpy()
    for p in bare.prediction:
        n = np.sum(area == p.area)
        expected = su2 / (su2 + se2 / n) * y[area == p.area].mean() if n else 0.0
        assert p.pred == pytest.approx(expected, rel=1e-4, abs=1e-9)
    assert np.mean([p.pred for p in bare.prediction if p.area != 9]) > 0.8 * y.mean()


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_constant_covariate_without_intercept_is_the_intercept(fits, sample, census, method,
                                                               caplog):
    """Without an intercept a constant column is not dropped: it is the
    intercept under another name. c = 7 with intercept=False is the model
    with an intercept and without c (`fits`, checked against the dense
    fit): the same variances, predictions, analytical MSEs and slopes, c's
    coefficient and SE a seventh of the intercept's, and no warning. The
    restricted likelihood has log|X'V^-1X|, whose root a column seven times
    the intercept multiplies by 7: REML's log-likelihood loses log 7, ML's
    is the same."""
    smp, pop = (f.with_columns(pl.lit(7.0).alias("c7")) for f in (sample, census))
    with caplog.at_level(logging.WARNING, logger="qelvo_sae.models.unit"):
        got = UnitLevel(smp).eblup("y", ["c7", *X], "area", pop, method=method,
                                   intercept=False)
        assert _dropped_warnings(caplog) == []
    ref = fits[method]
    assert [f.term for f in got.fixed_effects] == ["c7", *X]
    unit = np.array([7.0, 1.0, 1.0])[:, None]
    np.testing.assert_allclose([[f.est, f.se] for f in got.fixed_effects] * unit,
                               [[f.est, f.se] for f in ref.fixed_effects], rtol=1e-9)
    for stat in ("sigma_u", "sigma_e"):
        assert getattr(got.stats, stat) == pytest.approx(getattr(ref.stats, stat), rel=1e-9)
    shift = np.log(7.0) if method == "REML" else 0.0
    assert got.stats.log_likelihood == pytest.approx(ref.stats.log_likelihood - shift, rel=1e-9)
    for attr in ("pred", "mse"):
        np.testing.assert_allclose([getattr(p, attr) for p in got.prediction],
                                   [getattr(p, attr) for p in ref.prediction], rtol=1e-9)


def test_nearly_collinear_covariates_get_their_exact_gls_fit(sample, census):
    """x2 = x1 + 1e-5 noise, with an effect of its own along the difference:
    the variances are the dense REML fit's and the coefficients and EBLUPs
    the exact GLS ones at them, where a fixed ridge on X'V^-1X all but
    dropped that effect (EBLUPs off by up to 0.1)."""
    rng = np.random.default_rng(21)

    def near(frame):
        return frame.with_columns(
            pl.Series("x2", frame["x1"].to_numpy() + 1e-5 * rng.normal(size=frame.height)))

    smp = near(sample)
    smp = smp.with_columns(pl.col("y") + 0.5e5 * (pl.col("x2") - pl.col("x1")))
    pop = near(census)
    res = UnitLevel(smp).eblup("y", X, "area", pop)
    se2, su2 = _dense_fit(smp, "REML")
    assert (res.stats.sigma_e**2, res.stats.sigma_u**2) == pytest.approx((se2, su2), rel=1e-4)
    ref = _textbook_eblup_mse(smp, pop, res)
    assert ref["beta"][2] == pytest.approx(0.5e5, rel=0.5)  # the difference has its effect
    np.testing.assert_allclose([p.pred for p in res.prediction], ref["est"], rtol=1e-7)
    np.testing.assert_allclose([p.mse for p in res.prediction], ref["mse"], rtol=1e-5)


def _near_copy(frame, eps, rng):
    """`frame` with x2 = x1 + eps z and z, z fresh noise read back from the
    stored columns, so that [1, x1, x2] = [1, x1, z] M holds to the last
    digit (M maps z to eps z + x1, |det M| = eps)."""
    x1 = frame["x1"].to_numpy()
    x2 = x1 + eps * rng.normal(size=frame.height)
    return frame.with_columns(pl.Series("x2", x2), pl.Series("z", (x2 - x1) / eps))


@pytest.mark.parametrize("eps", [1e-6, 3e-7, 3e-9])
def test_nearly_collinear_column_is_fitted_as_its_reparametrised_design(sample, census, eps):
    """x2 = x1 + eps z with z noise of its own that enters y: the design spans
    the column space of [1, x1, z], which is well conditioned, and the fit
    is that design's (variances, predictions, analytical and bootstrap MSEs
    to 1e-6), its REML log-likelihood less log eps. Less than 1e-6 of x2
    lies outside [1, x1]: it was dropped without a word, or dropped by the
    fit's basis while reported as fitted, and sigma_u, sigma_e and the
    predictions were those of [1, x1]. At 3e-9, just above the cutoff, a
    basis taken from X'X does not hold the direction (its eigenvalue, 1e-17,
    is below X'X's rounding); the bootstrap's refits, formed from sums,
    did not hold one of 1e-6. (The bootstrap's settings are `boot_fit`'s,
    whose programs serve.)"""
    rng = np.random.default_rng(31)
    smp = _near_copy(sample, eps, rng).with_columns(pl.col("y") + pl.col("z"))
    pop = _near_copy(census, eps, rng)
    for mse in ("analytical", "bootstrap"):
        kw = dict(mse=mse, n_reps=40, rstate=4)
        got = UnitLevel(smp).eblup("y", X, "area", pop, **kw)
        ref = UnitLevel(smp).eblup("y", ["x1", "z"], "area", pop, **kw)
        assert got.stats.sigma_u == pytest.approx(ref.stats.sigma_u, rel=1e-6)
        assert got.stats.sigma_e == pytest.approx(ref.stats.sigma_e, rel=1e-6)
        for attr in ("pred", "mse"):
            np.testing.assert_allclose([getattr(p, attr) for p in got.prediction],
                                       [getattr(p, attr) for p in ref.prediction], rtol=1e-6)
    assert got.stats.log_likelihood == pytest.approx(ref.stats.log_likelihood - np.log(eps),
                                                     abs=1e-6)
    # z's coefficient is eps times x2's.
    assert got.fixed_effects[2].est * eps == pytest.approx(ref.fixed_effects[2].est, rel=1e-6)


def test_column_selection_needs_its_second_gram_schmidt_pass():
    """x2 leaves 3e-9 of its length outside [1, x1] and is kept; x3 = 2 x2 - x1
    leaves only its rounding and is not. After one Gram-Schmidt pass x2's
    unit direction is orthogonal to x1's only to about 1e-16 / 3e-9, and x3
    then seemed to keep 2e-8 of its length outside the span, above the
    cutoff of 1e-9. Checked against the residuals of least squares by
    Householder QR."""
    rng = np.random.default_rng(0)
    x1 = rng.normal(2.0, 1.0, 52)
    x2 = x1 + 3e-9 * rng.normal(size=52)
    X_raw = np.column_stack([x1, x2, 2.0 * x2 - x1])

    def outside(j):
        c = X_raw[:, j] - X_raw[:, j].mean()
        q = np.linalg.qr(np.column_stack([np.ones(52), X_raw[:, :j]]))[0]
        return np.linalg.norm(c - q @ (q.T @ c)) / np.linalg.norm(c)

    lengths = [outside(j) for j in range(3)]
    assert lengths[1] > 2e-9 and lengths[2] < 1e-14
    assert scaling_mod.identified_columns(X_raw, True, 1e-9).tolist() == [True, True, False]


def test_tol_reaches_the_fit(fits, sample, census):
    """A loose tol stops the variance search early, within tol (relative) of
    the optimum that the default reaches."""
    su2 = fits["REML"].stats.sigma_u**2
    loose = UnitLevel(sample).eblup("y", X, "area", census, tol=0.3).stats.sigma_u**2
    assert loose != su2 and abs(loose / su2 - 1) < 0.3


@pytest.mark.parametrize(
    "outcome, title, detail",
    [
        # 7.2 times a normal draw per area, plus a multiple of x1: no
        # variation within the areas beyond what x1 explains. (Fitted, sigma_u
        # came out 1.46e3 where the area means spread by about 7, and the
        # bootstrap MSEs near 1e15.)
        (lambda s: pl.col("area").hash(7).cast(pl.Float64) / 2**64 * 25.0 + 2.0 * pl.col("x1"),
         "No variation within areas",
         "The outcome 'y' does not vary within the sample areas once the covariates are "
         "accounted for (its unit-level variance would be below 1e-10 of the area-effect "
         "variance): the likelihood grows without bound as sigma_e goes to 0, so the "
         "nested-error model has no fit. A model of the area means (AreaLevel.fh) suits such "
         "an outcome."),
        # Once a non-convergence with advice (rescale, drop covariates) that
        # does not apply.
        (lambda s: 1.0 + 2.0 * pl.col("x1") - pl.col("x2"), "Outcome fitted exactly",
         "The outcome 'y' is an exact linear function of the covariates in the sample: the "
         "residuals vanish, so there is no variance to split between area effects and unit "
         "errors."),
    ],
    ids=["constant within areas", "linear in the covariates"],
)
@pytest.mark.parametrize("mse", ["analytical", "bootstrap"])
def test_outcome_without_unit_level_variation_is_refused(sample, census, outcome, title,
                                                         detail, mse):
    smp = sample.with_columns(outcome(sample).alias("y"))
    with pytest.raises(ModelError) as info:
        UnitLevel(smp).eblup("y", X, "area", census, mse=mse, n_reps=20, rstate=1)
    assert (info.value.title, info.value.detail) == (title, detail)


_UNIDENTIFIED = {
    # 0.1 is not exact in binary: its spread comes out about 1e-17, not 0,
    # and scaled by it the column was a copy of the intercept (coefficients
    # near 1e15, MSEs near 1e12 or negative).
    "c = 0.1": (["x1", "c"], pl.lit(0.1)),
    "c = 1e6 + 0.1": (["x1", "c"], pl.lit(1e6 + 0.1)),
    # Each of an aliased pair took half the effect, with the same z.
    "k = 2 x1 after x1": (["x1", "c"], 2.0 * pl.col("x1")),
    "k = 2 x1 before x1": (["c", "x1"], 2.0 * pl.col("x1")),
}


def _dropping(name):
    """The warning of a fit with an intercept that drops the covariate `name`."""
    return (
        f"The design does not identify covariate '{name}': dropping 1 column; its coefficient "
        "is reported as 0 with no standard error, and the fit is that of the design without "
        "it. Centred and scaled to unit length, less than 1e-9 of it lies outside the span "
        "of the intercept and the covariates before it in x (a constant, or nearly a "
        "combination of those)."
    )


def _dropped_warnings(caplog):
    return [r.getMessage() for r in caplog.records
            if r.name == "qelvo_sae.models.unit" and "does not identify" in r.getMessage()]


@pytest.mark.parametrize("method", ["REML", "ML"])
@pytest.mark.parametrize("pop_form", ["census", "means"])
@pytest.mark.parametrize("case", list(_UNIDENTIFIED))
def test_columns_the_design_does_not_identify(sample, census, pop_means, case, pop_form,
                                              method, caplog):
    """A constant covariate, or one aliased with an earlier one, leaves the
    fit of the design without it, as R's lmer: the same variances,
    predictions, MSEs, likelihood and information criteria; the first of an
    aliased set carries the reduced design's coefficient and SE, the others
    are reported with estimate 0 and SE NaN, and named in one warning."""
    x, expr = _UNIDENTIFIED[case]
    pop = census if pop_form == "census" else pop_means
    size = None if pop_form == "census" else "N"
    kw = dict(pop_size=size, method=method)
    with caplog.at_level(logging.WARNING, logger="qelvo_sae.models.unit"):
        got = UnitLevel(sample.with_columns(expr.alias("c"))).eblup(
            "y", x, "area", pop.with_columns(expr.alias("c")), **kw)
        warned = _dropped_warnings(caplog)
        caplog.clear()
        ref = UnitLevel(sample).eblup("y", ["x1"], "area", pop, **kw)
        assert _dropped_warnings(caplog) == []
    assert [f.term for f in got.fixed_effects] == ["Intercept", *x]
    table = {f.term: f for f in got.fixed_effects}
    dropped, kept = ("c", "x1") if x[0] == "x1" or case.startswith("c =") else ("x1", "c")
    assert warned == [_dropping(dropped)]
    assert table[dropped].est == 0.0 and np.isnan(table[dropped].se)
    ratio = 2.0 if kept == "c" else 1.0  # c = 2 x1 carries half x1's coefficient
    ref_tab = {f.term: f for f in ref.fixed_effects}
    for term, want in (("Intercept", 1.0), (kept, ratio)):
        ref_term = "x1" if term == kept else term
        np.testing.assert_allclose([table[term].est * want, table[term].se * want],
                                   [ref_tab[ref_term].est, ref_tab[ref_term].se], rtol=1e-9)
    for stat in ("sigma_u", "sigma_e"):
        assert getattr(got.stats, stat) == pytest.approx(getattr(ref.stats, stat), rel=1e-9)
    # The restricted likelihood has log|X'V^-1X|: a column twice x1 halves
    # its determinant's root, the log-likelihood loses log 2.
    shift = np.log(ratio) if method == "REML" else 0.0
    for stat, per in (("log_likelihood", -1.0), ("aic", 2.0), ("bic", 2.0), ("kic", 2.0)):
        assert getattr(got.stats, stat) == pytest.approx(
            getattr(ref.stats, stat) + per * shift, rel=1e-9)
    np.testing.assert_allclose([p.pred for p in got.prediction],
                               [p.pred for p in ref.prediction], rtol=1e-9)
    np.testing.assert_allclose([p.mse for p in got.prediction],
                               [p.mse for p in ref.prediction], rtol=1e-9)


def test_columns_the_design_does_not_identify_in_bootstrap_and_ebp(sample, census, boot_fit,
                                                                   caplog):
    """The bootstrap's replicates and refits and the EBP's fit, census
    design and bootstrap work on the identified columns: with a constant
    0.1 column the results are those without it, draw for draw, and each
    fit names it in one warning. (The bootstrap without it is `boot_fit`'s,
    whose compiled programs serve both.)"""
    smp, pop = (f.with_columns(pl.lit(0.1).alias("c")) for f in (sample, census))
    with caplog.at_level(logging.WARNING, logger="qelvo_sae.models.unit"):
        got = UnitLevel(smp).eblup("y", [*X, "c"], "area", pop, mse="bootstrap", n_reps=40,
                                   rstate=4)
        assert _dropped_warnings(caplog) == [_dropping("c")]
    np.testing.assert_allclose([p.mse for p in got.prediction],
                               [p.mse for p in boot_fit.prediction], rtol=1e-8)
    kw = dict(area="area", transformation="log", indicators=["mean", "fgt0"], threshold=8.0,
              n_mc=5, n_reps=2, rstate=2)
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="qelvo_sae.models.unit"):
        got = UnitLevel(smp.with_columns(pl.col("y") + 20)).ebp("y", x=[*X, "c"], pop_data=pop,
                                                                **kw)
        assert _dropped_warnings(caplog) == [_dropping("c")]
    ref = UnitLevel(sample.with_columns(pl.col("y") + 20)).ebp("y", x=X, pop_data=census,
                                                               **kw)
    assert got.fixed_effects[3].est == 0.0 and np.isnan(got.fixed_effects[3].se)
    np.testing.assert_allclose([f.est for f in got.fixed_effects[:3]],
                               [f.est for f in ref.fixed_effects], rtol=1e-9)
    for attr in ("pred", "mse"):
        np.testing.assert_allclose([getattr(p, attr) for p in got.prediction],
                                   [getattr(p, attr) for p in ref.prediction], rtol=1e-6)


def _summary(res):
    return (np.array([f.est for f in res.fixed_effects]), np.array([f.se for f in res.fixed_effects]),
            np.array([p.pred for p in res.prediction]), np.array([p.mse for p in res.prediction]))


@pytest.fixture(scope="module")
def boot_fit(sample, census):
    return UnitLevel(sample).eblup("y", X, "area", census, mse="bootstrap", n_reps=40, rstate=4)


@pytest.mark.parametrize("c", [1e-4, 1e4])
@pytest.mark.parametrize("mse", ["analytical", "bootstrap"])
def test_results_follow_the_units_of_outcome_and_covariates(fits, boot_fit, sample, census, c,
                                                            mse):
    """y -> c y multiplies coefficients, SEs and predictions by c and MSEs by
    c^2; x -> c x divides the slopes and their SEs by c and leaves the
    predictions and MSEs as they are. (The GLS ridge once outweighed the
    information when the outcome's variance was large: the intercept moved
    and the predictions fell far below the data.)"""
    kw = dict(mse="bootstrap", n_reps=40, rstate=4) if mse == "bootstrap" else {}
    beta, se, pred, mse_ = _summary(boot_fit if mse == "bootstrap" else fits["REML"])
    by_y = UnitLevel(sample.with_columns(pl.col("y") * c)).eblup("y", X, "area", census, **kw)
    for got, want in zip(_summary(by_y), (beta * c, se * c, pred * c, mse_ * c**2)):
        np.testing.assert_allclose(got, want, rtol=1e-6)
    by_x = UnitLevel(sample.with_columns(pl.col(X) * c)).eblup(
        "y", X, "area", census.with_columns(pl.col(X) * c), **kw)
    unit = np.array([1.0, c, c])
    for got, want in zip(_summary(by_x), (beta / unit, se / unit, pred, mse_)):
        np.testing.assert_allclose(got, want, rtol=1e-6)


# The fixture's outcome has a standard deviation of 2.16 over 52 units: its
# scale is taken from about 6.9e-152 (s^2 1e6 above the smallest normal
# float64) to 2.7e151 (52 s^2 1e3 below the largest), and without an
# intercept, where its root mean square of 6.9 counts, to 8.5e150.
@pytest.mark.parametrize("c, intercept, refused", [
    (1e-150, True, None), (1e-80, True, None), (1e80, True, None), (1e150, True, None),
    (7e-152, True, None), (2.5e151, True, None),
    (6e-152, True, "narrowly"), (1e-162, True, "narrowly"), (3e151, True, "widely"),
    (1e155, True, "widely"), (1e151, False, "widely"),
])
def test_outcome_scales_fit_exactly_or_are_refused_before_the_fit(
        fits, boot_fit, sample, census, monkeypatch, c, intercept, refused):
    """y -> c y multiplies the predictions by c and the analytical and
    bootstrap MSEs by c^2, to 1e-9, with every MSE a normal float, up to
    the edges of the outcome scales the fit takes; beyond them the outcome
    is refused before anything is fitted, with its scale. (At 1e80 the
    variances' variances, fourth powers of the scale, overflowed; at
    1e-150 every analytical MSE came out NaN. At 7e-152 the bootstrap's
    compiled program flushed its smaller subnormal squared errors to 0 and
    its MSEs came out up to 8e-7 low. At 1e155 the sum of squares
    overflowed and the outcome was refused as fitted exactly; at 1e-162
    the predictions were 2 % off and the MSEs 0.)"""
    y = sample.with_columns(pl.col("y") * c)
    if refused:
        def no_fit(*args, **kwargs):
            raise AssertionError("fitted an outcome out of range")

        for name in ("fit_units", "fit_lmm_reml", "fit_lmm_ml"):
            monkeypatch.setattr(nested_mod, name, no_fit)
        with pytest.raises(ModelError) as info:
            UnitLevel(y).eblup("y", X, "area", census, intercept=intercept)
        y_raw = sample["y"].to_numpy()
        scale = np.std(y_raw) if intercept else np.sqrt(np.mean(y_raw**2))
        measure = "standard deviation" if intercept else "root mean square"
        assert info.value.title == "Outcome out of range"
        assert info.value.detail.startswith(
            f"The outcome 'y' spreads too {refused} for float64: its {measure} is about "
            f"{scale * c:.3g}, ")
        return
    for ref, kw in ((fits["REML"], {}), (boot_fit, dict(mse="bootstrap", n_reps=40, rstate=4))):
        pred, mse_ = _summary(ref)[2:]
        got_pred, got_mse = _summary(UnitLevel(y).eblup("y", X, "area", census, **kw))[2:]
        assert np.all(got_mse >= np.finfo(np.float64).tiny)
        np.testing.assert_allclose(got_pred / c, pred, rtol=1e-9)
        np.testing.assert_allclose(got_mse / c**2, mse_, rtol=1e-9)


def test_mses_below_the_normal_floats_are_refused(sample, census):
    """An outcome the covariates explain all but 1e-7 of its variance, at a
    scale the fit takes, has MSEs of about 1e-309: refused, analytical or
    bootstrap, rather than returned subnormal with few digits left. (The
    analytical ones came out from 9.6e-310, the bootstrap's as NaN or 0: it
    flushed its subnormal numbers to 0.)"""
    steep = sample.with_columns((pl.col("y") + 3000.0 * pl.col("x1")) * 1e-154)
    for kw in ({}, dict(mse="bootstrap", n_reps=40, rstate=4)):
        with pytest.raises(ModelError) as info:
            UnitLevel(steep).eblup("y", X, "area", census, **kw)
        assert info.value.title == "MSE out of range"
        assert "below the smallest normal float64 (about 2.2e-308) in the units of 'y' squared" \
            in info.value.detail


def test_analytical_mse_without_a_finite_value_is_refused():
    with pytest.raises(ModelError, match="MSE out of range") as err:
        unit_mod._check_analytical_mse(np.array([1.0, np.inf, np.nan]), "y")
    assert "in 2 area(s)" in str(err.value.detail) and "'y' squared" in str(err.value.detail)


@pytest.mark.parametrize("pop", ["census", "means"])
@pytest.mark.parametrize("mse", ["analytical", "bootstrap"])
@pytest.mark.parametrize("col, c, o, rounding", [
    ("x1", 1e-4, 1e6, 1e-6), ("x1", 1.0, 1e9, 1e-6), ("x1", 1e4, 1e9, 1e-6),
    ("x1", 1e-4, 1e9, 1e-3), ("y", 1.0, 1e6, 1e-6),
])
def test_eblup_is_free_of_offsets(fits, boot_fit, sample, census, pop_means, col, c, o,
                                  rounding, mse, pop):
    """x1 -> c x1 + o is the same model, and y -> y + o moves the predictions
    by o: the predictions and MSEs are those of the fit to the same stored
    numbers less o (exact in float64), within 1e-8 and 1e-6, with the
    population given as a census or as means. (Formed in the caller's
    units, g2 was the difference of large numbers: at x1 1e-4 + 1e6 a third
    of the MSEs came out negative, at x1 + 1e9 8 % off. At x1 1e-4 + 1e9 an
    intercept of 5e12 cancelled against beta'x and the sample means, summed
    raw, kept 3 digits: the predictions (about 5) were 1.3e-3 off, the
    analytical MSEs 3.7e-4, and with a census averaged raw the bootstrap
    MSEs 1.1e-3.) Against the fit to the unmoved data they differ by the
    stored numbers' rounding, which `rounding` bounds."""
    moved, back = pl.col(col) * c + o, pl.col(col) - o
    kw = dict(mse="bootstrap", n_reps=40, rstate=4) if mse == "bootstrap" else {}
    frame, size = (census, None) if pop == "census" else (pop_means, "N")
    smp = sample.with_columns(moved)
    # The population has no outcome.
    pop_data = frame if col == "y" else frame.with_columns(moved)
    ref_pop = frame if col == "y" else pop_data.with_columns(back)
    got = UnitLevel(smp).eblup("y", X, "area", pop_data, pop_size=size, **kw)
    ref = UnitLevel(smp.with_columns(back)).eblup("y", X, "area", ref_pop, pop_size=size, **kw)
    pred, mse_ = _summary(got)[2:]
    if col == "y":
        pred = pred - o
    np.testing.assert_allclose(pred, _summary(ref)[2], rtol=1e-8)
    np.testing.assert_allclose(mse_, _summary(ref)[3], rtol=1e-6)
    # The census's means are the means' frame: one unmoved fit serves both.
    unmoved = boot_fit if mse == "bootstrap" else fits["REML"]
    np.testing.assert_allclose(mse_, _summary(unmoved)[3], rtol=rounding)
    np.testing.assert_allclose(pred, _summary(unmoved)[2], rtol=10 * rounding)


def test_cv_is_zero_where_the_prediction_is_not_positive(sample, census):
    """The CV is rmse / prediction where the prediction is positive and 0.0
    elsewhere (a negative mean has no meaningful relative error)."""
    res = UnitLevel(sample.with_columns(pl.col("y") - 8.0)).eblup("y", X, "area", census)
    pred = np.array([p.pred for p in res.prediction])
    assert (pred < 0).any() and (pred > 0).any()
    for p in res.prediction:
        assert p.cv == (np.sqrt(p.mse) / p.pred if p.pred > 0 else 0.0)


def test_categorical_term_with_census_microdata(sample, census):
    """A census gets the sample's dummy columns; the result equals the fit on
    aggregated means whose dummy means (level shares) are computed by hand."""
    def grouped(frame):
        return frame.with_columns(pl.when(pl.col("x2") > 2.0).then(pl.lit("hi"))
                                  .when(pl.col("x2") > 1.0).then(pl.lit("mid"))
                                  .otherwise(pl.lit("lo")).alias("g"))

    smp, pop = grouped(sample), grouped(census)
    terms = ["x1", Cat("g", ref="lo")]
    res = UnitLevel(smp).eblup("y", terms, "area", pop)
    assert [f.term for f in res.fixed_effects] == ["Intercept", "x1", "g_hi", "g_mid"]
    means = pop.group_by("area").agg(
        pl.len().alias("N"), pl.col("x1").mean(),
        (pl.col("g") == "hi").mean().alias("g_hi"), (pl.col("g") == "mid").mean().alias("g_mid"))
    agg = UnitLevel(smp).eblup("y", terms, "area", means, pop_size="N")
    for got, want in zip(_summary(res), _summary(agg)):
        np.testing.assert_allclose(got, want, rtol=1e-10)


def test_float32_categorical_levels_are_named_and_matched_as_written(sample, census):
    """A Float32 column's levels are its values as written (0.1, 0.2, 0.3): the
    dummies' names, the reference and a Float64 census of the same decimals
    agree with them, and the fit is that of the Float64 column. (They were
    named by their float64 expansions, 0.20000000298023224: ref=0.2 and the
    census were refused.)"""
    def shares(frame, dtype):
        return frame.with_columns(pl.when(pl.col("x2") > 2.0).then(0.3)
                                  .when(pl.col("x2") > 1.0).then(0.2).otherwise(0.1)
                                  .cast(dtype).alias("g"))

    terms = ["x1", Cat("g", ref=0.2)]
    f32, f64 = pl.Float32, pl.Float64
    ref = UnitLevel(shares(sample, f64)).eblup("y", terms, "area", shares(census, f64))
    fitted = [UnitLevel(shares(sample, s)).eblup("y", terms, "area", shares(census, c))
              for s, c in [(f32, f64), (f64, f32), (f32, f32)]]
    # Means under the names the caller writes for the dummies.
    means = shares(census, f64).group_by("area").agg(
        pl.len().alias("N"), pl.col("x1").mean(),
        *((pl.col("g") == v).mean().alias(f"g_{v}") for v in (0.1, 0.3)))
    fitted.append(UnitLevel(shares(sample, f32)).eblup("y", terms, "area", means,
                                                       pop_size="N"))
    for fit in fitted:
        assert [f.term for f in fit.fixed_effects] == ["Intercept", "x1", "g_0.1", "g_0.3"]
        for got, want in zip(_summary(fit), _summary(ref)):
            np.testing.assert_allclose(got, want, rtol=1e-12)


# The shares 0.1, 0.2, 0.3 as decimals in Float64, in a narrow float, or in a
# narrow float widened to Float64 (0.10000000149011612), as a pipeline that
# casts every float column to Float64 gives them.
SHARES = {
    "Float64": lambda g: g,
    "Float32": lambda g: g.cast(pl.Float32),
    "Float32 widened": lambda g: g.cast(pl.Float32).cast(pl.Float64),
    "Float16": lambda g: g.cast(pl.Float16),
    "Float16 widened": lambda g: g.cast(pl.Float16).cast(pl.Float64),
}


def _shares(frame, stored):
    g = pl.when(pl.col("x2") > 2.0).then(0.3).when(pl.col("x2") > 1.0).then(0.2).otherwise(0.1)
    return frame.with_columns(SHARES[stored](g).alias("g"))


# (sample, census, the all-Float64 copy both are compared with).
NARROW_CASES = [
    ("Float32", "Float32 widened", "Float32 widened"),
    ("Float32 widened", "Float32", "Float32 widened"),
    ("Float32", "Float64", "Float64"),
    ("Float64", "Float32", "Float64"),
    ("Float16", "Float16 widened", "Float16 widened"),
    ("Float32", "Float16", "Float64"),
    ("Float64", "Float16", "Float64"),
]


def test_float_categorical_levels_match_at_the_narrower_width(sample, census):
    """A categorical column stored as Float32 (or Float16) in one frame and
    as Float64 in the other is matched at the narrower width: the fit is,
    bit for bit, the one on the all-Float64 copy of both frames (the Float32
    values widened in both, or the decimals in both), so the census's
    dummies are 1 for its units of the sample's levels. The dummies keep
    their names: a Float32 column's levels by their shortest text. (A
    Float32 sample and its values widened in the census were refused as
    "Level(s) 0.10000000149011612, ... occur in pop_data but not in the
    sample", and the other way round as "Level(s) 0.1, 0.2, 0.3".)"""
    terms = ["x1", Cat("g")]
    for in_sample, in_census, reference in NARROW_CASES:
        got = UnitLevel(_shares(sample, in_sample)).eblup("y", terms, "area",
                                                          _shares(census, in_census))
        want = UnitLevel(_shares(sample, reference)).eblup("y", terms, "area",
                                                           _shares(census, reference))
        levels = (["0.20000000298023224", "0.30000001192092896"]
                  if in_sample == "Float32 widened" else ["0.2", "0.3"])
        assert [f.term for f in got.fixed_effects] == ["Intercept", "x1",
                                                      *(f"g_{v}" for v in levels)]
        for got_part, want_part in zip(_summary(got), _summary(want)):
            np.testing.assert_array_equal(got_part, want_part)
        assert got.stats == want.stats


def test_reference_of_a_float32_level_as_written_or_as_polars_gives_it(sample, census):
    """ref takes a Float32 level as written (0.3) or as polars gives it back
    (0.30000001192092896, `df["g"][i]`): the same dummies and, bit for bit,
    the fit of the Float64 column of the decimals with ref=0.3. (The second
    was refused as "The reference level 0.30000001192092896 of Cat('g') does
    not occur".) A Float64 column's levels stay exact: see
    tests/core/test_utils.py."""
    smp, pop = _shares(sample, "Float32"), _shares(census, "Float32")
    assert smp["g"].max() == 0.30000001192092896
    want = UnitLevel(_shares(sample, "Float64")).eblup(
        "y", ["x1", Cat("g", ref=0.3)], "area", _shares(census, "Float64"))
    for ref in (0.3, 0.30000001192092896):
        got = UnitLevel(smp).eblup("y", ["x1", Cat("g", ref=ref)], "area", pop)
        assert [f.term for f in got.fixed_effects] == ["Intercept", "x1", "g_0.1", "g_0.2"]
        for got_part, want_part in zip(_summary(got), _summary(want)):
            np.testing.assert_array_equal(got_part, want_part)


def _bands(frame, levels, stored):
    """`frame` with 'g' holding the three `levels` by bands of x2, stored as `stored`."""
    lo, mid, hi = levels
    g = pl.when(pl.col("x2") > 2.0).then(hi).when(pl.col("x2") > 1.0).then(mid).otherwise(lo)
    return frame.with_columns(g.cast(stored).alias("g"))


MERGED_DETAIL = (
    "Levels {} of the categorical term Cat('g') differ in the sample but are one value in "
    "pop_data's narrower column (the sample's column is {}, pop_data's {}), so the census "
    "cannot tell its units of one level from another's. Merge them into one level in the "
    "sample, or give pop_data the column at the sample's precision."
)

# (the sample's levels, its type, the census's type, ref, the levels the refusal names).
MERGED = [
    ((0.1, 0.1000000000001, 0.3), pl.Float64, pl.Float32, None, "0.1 and 0.1000000000001"),
    ((0.1, 0.09998, 0.3), pl.Float32, pl.Float16, None, "0.09998 and 0.1"),
    ((0.1, 0.09998, 0.3), pl.Float32, pl.Float16, 0.1, "0.09998 and 0.1"),
    ((0.1, 0.1000000000001, 0.1000000000002), pl.Float64, pl.Float16, None,
     "0.1, 0.1000000000001 and 0.1000000000002"),
]


@pytest.mark.parametrize("levels, stored, in_census, ref, shown", MERGED)
def test_sample_levels_that_are_one_value_in_a_narrower_census_are_refused(
        sample, census, levels, stored, in_census, ref, shown):
    """Sample levels that are one value at the census column's narrower width
    are refused, naming them as the sample holds them and both types. (Every
    census unit of that value was 1 in both dummies, or counted as the level
    that is not the reference: predictions off by up to 18 %, unsaid.)"""
    smp = _bands(sample, levels, stored)
    pop = _bands(census, levels, stored).with_columns(pl.col("g").cast(in_census))
    # Distinct in the sample, one value in the census.
    assert smp["g"].n_unique() == 3 and pop["g"].n_unique() < 3
    with pytest.raises(ModelError) as info:
        UnitLevel(smp).eblup("y", ["x1", Cat("g", ref=ref)], "area", pop)
    assert info.value.title == "Indistinguishable categories in population"
    assert info.value.detail == MERGED_DETAIL.format(shown, stored, in_census)


@pytest.mark.parametrize("levels, stored, names", [
    ((0.1, 0.1000000000001, 0.3), pl.Float64, ["g_0.1000000000001", "g_0.3"]),
    ((0.1, 0.09998, 0.3), pl.Float32, ["g_0.1", "g_0.3"]),
])
def test_near_levels_in_a_census_of_the_sample_s_width_are_levels_of_their_own(
        sample, census, levels, stored, names):
    """The same levels with the census at the sample's width are distinct in
    both: the fit is that on the area shares of each level, counted by hand
    (numpy, at the stored width)."""
    smp, pop = _bands(sample, levels, stored), _bands(census, levels, stored)
    got = UnitLevel(smp).eblup("y", ["x1", Cat("g")], "area", pop)
    others = sorted(levels)[1:]
    assert [f.term for f in got.fixed_effects] == ["Intercept", "x1", *names]
    g, area = pop["g"].to_numpy(), pop["area"].to_numpy()
    areas = np.unique(area)
    shares = {name: [np.mean(g[area == a] == g.dtype.type(v)) for a in areas]
              for name, v in zip(names, others)}
    means = pl.DataFrame({"area": areas, "N": [np.sum(area == a) for a in areas],
                          "x1": [pop["x1"].to_numpy()[area == a].mean() for a in areas],
                          **shares})
    want = UnitLevel(smp).eblup("y", ["x1", Cat("g")], "area", means, pop_size="N")
    for got_part, want_part in zip(_summary(got), _summary(want)):
        np.testing.assert_allclose(got_part, want_part, rtol=1e-10)


def _held(frame, codes, dtype):
    """`frame` with 'g' holding the true `codes` (ascending) unit by unit in
    turn, stored as `dtype`, and their 0/1 columns made by hand: 'd1', 'd2',
    ... are 1 where a unit's code is the second, third, ... of `codes`."""
    if dtype.base_type() in (pl.String, pl.Categorical, pl.Enum):
        distinct = pl.Series([str(c) for c in codes]).cast(dtype)
    elif dtype == pl.Boolean:
        distinct = pl.Series([bool(c) for c in codes])
    elif isinstance(dtype, pl.Decimal):
        distinct = pl.Series([decimal.Decimal(str(c)) for c in codes], dtype=dtype)
    elif isinstance(codes[0], (datetime.date, datetime.time, datetime.timedelta)):
        # The same dates, instants, times or durations in any unit or zone.
        distinct = pl.Series(codes).cast(dtype)
    elif all(isinstance(c, int) for c in codes):
        # Cast by polars, as a frame downcast to save memory holds them.
        distinct = pl.Series(codes, dtype=pl.Int64).cast(dtype)
    else:
        distinct = pl.Series([float(c) for c in codes]).cast(dtype)
    index = np.arange(frame.height) % len(codes)
    return frame.with_columns(
        distinct.gather(index).alias("g"),
        *(pl.Series(f"d{j}", (index == j).astype(float)) for j in range(1, len(codes))),
    )


_NINE_DIGITS = (350000000, 350000001, 350000040)
_INSTANTS = (datetime.datetime(2024, 3, 1), datetime.datetime(2024, 3, 1, 0, 0, 0, 1),
             datetime.datetime(2024, 3, 31, 23))
_ZONED = tuple(t.replace(tzinfo=datetime.timezone.utc) for t in _INSTANTS[::2]) + (
    datetime.datetime(2024, 7, 1, 12, tzinfo=datetime.timezone.utc),)
_SPANS = (datetime.timedelta(0), datetime.timedelta(milliseconds=1), datetime.timedelta(hours=3))
_DAYS = (datetime.date(1999, 12, 31), datetime.date(2000, 1, 1), datetime.date(2024, 2, 29))
_TEXT_ENUM = pl.Enum(["0", "1", "2", "3"])

# (the sample's type, the census's, the true codes, and None where both
# frames give the fit on the hand-made 0/1 columns, else the refusal's title
# and what it names).
CODE_PAIRS = [
    # Codes the census's type holds exactly.
    (pl.Int64, pl.Float32, (1, 2, 40), None),
    (pl.Int64, pl.Float32, (2**24, 2**24 + 2, 2**24 + 4), None),
    (pl.Int64, pl.Float64, _NINE_DIGITS, None),
    (pl.Float32, pl.Int64, (1, 2, 40), None),
    (pl.Int16, pl.UInt8, (1, 2, 3), None),
    (pl.Int64, pl.Decimal(38, 0), (2**53, 2**53 + 1, 2**53 + 2), None),
    (pl.Decimal(10, 2), pl.Float64, ("0.1", "0.2", "0.3"), None),
    (pl.Float64, pl.Decimal(10, 2), ("0.1", "0.2", "0.3"), None),
    (pl.UInt8, pl.Boolean, (0, 1), None),
    (pl.Boolean, pl.Float32, (0, 1), None),
    (pl.String, pl.Categorical, (1, 2, 3), None),
    # Codes the census's float type cannot tell apart: each of its units
    # would count as every level of its value.
    (pl.Int64, pl.Float32, tuple(range(350000000, 350000041)),
     ("Indistinguishable categories in population", "Levels 350000000, 350000001, ")),
    (pl.Int64, pl.Float32, (2**24, 2**24 + 1, 2**24 + 2),
     ("Indistinguishable categories in population", "Levels 16777216 and 16777217 of")),
    (pl.Int64, pl.Float64, (2**53, 2**53 + 1, 2**53 + 2),
     ("Indistinguishable categories in population",
      "Levels 9007199254740992 and 9007199254740993 of")),
    (pl.Decimal(20, 0), pl.Float64, (2**53, 2**53 + 1, 2**53 + 2),
     ("Indistinguishable categories in population",
      "Levels Decimal('9007199254740992') and Decimal('9007199254740993') of")),
    (pl.Int32, pl.Float16, (2048, 2049, 2050),
     ("Indistinguishable categories in population", "Levels 2048 and 2049 of")),
    # A Float32 sample holds 2^24 + 1 as 2^24: the census's 2^24 + 1 is no level.
    (pl.Float32, pl.Int64, (2**24, 2**24 + 1, 2**24 + 2),
     ("Unknown category in population", "Level(s) 16777217 of")),
    # Types whose values do not compare: text is never read as a number.
    (pl.String, pl.Int64, (1, 2, 3), ("Categories of incomparable types", "")),
    (pl.Int64, pl.Categorical, (1, 2, 3), ("Categories of incomparable types", "")),
    (_TEXT_ENUM, pl.Float64, (1, 2, 3), ("Categories of incomparable types", "")),
    (pl.Decimal(10, 2), pl.String, (1, 2, 3), ("Categories of incomparable types", "")),
    (pl.Boolean, pl.Categorical, (0, 1), ("Categories of incomparable types", "")),
    (pl.Boolean, pl.Decimal(10, 2), (0, 1), ("Categories of incomparable types", "")),
    # Temporal codes at their full precision (integer codes are counts of
    # each column's own unit): nanoseconds apart are levels of their own,
    # a census's nanoseconds are no microsecond level of the sample's, and
    # two zones compare by instant.
    (pl.Datetime("ns"), pl.Datetime("ns"), (1, 2, 3), None),
    (pl.Time, pl.Time, (0, 1001, 2002), None),
    (pl.Duration("ns"), pl.Duration("ns"), (-1, 1, 2), None),
    (pl.Datetime("us"), pl.Datetime("ns"), _INSTANTS, None),
    (pl.Datetime("us", "UTC"), pl.Datetime("ns", "Europe/Paris"), _ZONED, None),
    (pl.Datetime("ms", "Asia/Kolkata"), pl.Datetime("us", "UTC"), _ZONED, None),
    (pl.Duration("ms"), pl.Duration("ns"), _SPANS, None),
    (pl.Date, pl.Date, _DAYS, None),
    (pl.Datetime("us"), pl.Datetime("ns"), (0, 1, 2),
     ("Unknown category in population",
      "Level(s) '1970-01-01 00:00:00.000000001', '1970-01-01 00:00:00.000000002' of")),
    (pl.Datetime("us", "UTC"), pl.Datetime("us"), _ZONED,
     ("Categories of incomparable types", "")),
    (pl.Datetime("us"), pl.Datetime("us", "Europe/Paris"), _INSTANTS,
     ("Categories of incomparable types", "")),
    (pl.Date, pl.Datetime("us"), _DAYS, ("Categories of incomparable types", "")),
]


@pytest.mark.parametrize("in_sample, in_census, codes, refusal", CODE_PAIRS)
def test_categorical_codes_of_two_types_fit_as_their_0_1_columns_or_are_refused(
        sample, census, monkeypatch, in_sample, in_census, codes, refusal):
    """A categorical column of one type in the sample and another in the
    census gives, bit for bit, the fit on the 0/1 columns of its true codes
    made by hand, or is refused naming the term, both types and the levels
    (or census values) at fault. (Int64 codes beyond 2^24 against a Float32
    census, or beyond 2^53 against a Float64 one, were compared as floats of
    the census's width: two codes were one value and each census unit of it
    counted as both, with nothing said; text against numbers failed with
    polars' "cannot compare string with numeric type".)"""
    smp, pop = _held(sample, codes, in_sample), _held(census, codes, in_census)
    terms = ["x1", Cat("g")]
    if refusal is None:
        got = UnitLevel(smp).eblup("y", terms, "area", pop)
        hand = ["x1", *(f"d{j}" for j in range(1, len(codes)))]
        want = UnitLevel(smp).eblup("y", hand, "area", pop)
        for got_part, want_part in zip(_summary(got), _summary(want)):
            np.testing.assert_array_equal(got_part, want_part)
        assert got.stats == want.stats
        return
    # Refused before the fit: reached, it would fail as no function.
    monkeypatch.setattr(unit_mod, "fit_nested_error", None)
    with pytest.raises(ModelError) as info:
        UnitLevel(smp).eblup("y", terms, "area", pop)
    title, named = refusal
    detail = info.value.detail
    assert info.value.title == title
    assert "Cat('g')" in detail and named in detail
    if title == "Categories of incomparable types":
        assert (f"holds {in_sample} values in the sample and {in_census} values in pop_data"
                in detail and "Cast one column to the other's type" in detail)
    else:
        assert f"(the sample's column is {in_sample}, pop_data's {in_census})" in detail
    if len(codes) > 3:
        # The census holds two values, split where float32 rounding splits them.
        first = next(c for c in codes if np.float32(c) != np.float32(codes[0]))
        assert f"; {first}, {first + 1}, " in detail


def _nan_at_7(frame):
    return frame.with_columns(
        pl.when(pl.int_range(pl.len()) == 7).then(float("nan")).otherwise(pl.col("g"))
        .alias("g"))


# (the sample's codes and type, the census's codes, type and edit, the
# refusal's title and detail): each rule on a census's categorical levels,
# the types told by the schemas and the rest by the distinct values.
LEVEL_REFUSALS = [
    ((1, 2, 3), pl.String, (1, 2, 3), pl.Int64, None, "Categories of incomparable types",
     "The categorical term Cat('g') holds String values in the sample and Int64 values in "
     "pop_data, which cannot be matched as levels. Cast one column to the other's type, so "
     "that both frames hold its levels alike."),
    ((1, 2, 3), pl.Int64, (1, 2, 3, 4), pl.Int64, None, "Unknown category in population",
     "Level(s) 4 of the categorical term Cat('g') occur in pop_data but not in the sample, so "
     "the model has no coefficient for them. Merge them into a level the sample has, or drop "
     "those population rows."),
    ((2**24, 2**24 + 1, 2**24 + 2), pl.Int64, (2**24, 2**24 + 1, 2**24 + 2), pl.Float32, None,
     "Indistinguishable categories in population",
     MERGED_DETAIL.format("16777216 and 16777217", pl.Int64, pl.Float32)),
    ((1.0, 2.0, 3.0), pl.Float64, (1.0, 2.0, 3.0), pl.Float64, _nan_at_7,
     "Input data contains NaNs",
     "Missing or non-finite values found in population column(s) 'g' of pop_data. "
     + NON_FINITE),
]


@pytest.mark.parametrize("call", ["eblup", "ebp", "warmup"])
@pytest.mark.parametrize("in_sample, smp_type, in_census, pop_type, edit, title, detail",
                         LEVEL_REFUSALS, ids=[r[5] for r in LEVEL_REFUSALS])
def test_census_levels_are_refused_before_any_fit(sample, census, monkeypatch, call, in_sample,
                                                  smp_type, in_census, pop_type, edit, title,
                                                  detail):
    """A census whose categorical levels do not match the sample's is refused
    by eblup, ebp and warmup before anything is fitted, as the other input
    rules are. (Only the types were checked first: the levels were read with
    the census, after a fit that compiled the fit's programs, and warmup ran
    its Fay-Herriot path before the EBLUP refused them.)"""
    def no_fit(*args, **kwargs):
        raise AssertionError("fitted before the census's levels were checked")

    monkeypatch.setattr(unit_mod, "fit_nested_error", no_fit)
    monkeypatch.setattr(unit_mod, "transform_outcome", no_fit)
    monkeypatch.setattr(AreaLevel, "fh", no_fit)
    smp, pop = _held(sample, in_sample, smp_type), _held(census, in_census, pop_type)
    pop = edit(pop) if edit else pop
    x = ["x1", Cat("g")]
    with pytest.raises(ModelError) as info:
        if call == "eblup":
            UnitLevel(smp).eblup("y", x, "area", pop)
        elif call == "ebp":
            UnitLevel(smp).ebp("y", x=x, area="area", pop_data=pop, threshold=4.0)
        else:
            warmup(smp, y="y", x=x, area="area", pop_data=pop, threshold=4.0, verbose=False)
    assert (info.value.title, info.value.detail) == (title, detail)


def test_duration_and_byte_codes_are_areas_like_integers(fits, sample, census, caplog):
    """Durations, in any time unit, and bytes, UTF-8 text or not, are area
    codes as integers are: the same areas matched across the frames, the
    integer codes' estimates, labels in the census's own dtype. (Polars casts
    neither a duration nor bytes that are no UTF-8 to text: both failed.)"""
    ref = {p.area: (p.pred, p.mse) for p in fits["REML"].prediction}
    codes = {a: f"\xe9{a}".encode("latin-1") if a % 2 else str(a).encode()
             for a in SAMPLE_AREAS + POP_AREAS}

    def hours(unit):
        return lambda f: f.with_columns(
            pl.duration(hours=pl.col("area"), time_unit=unit).alias("area"))

    def as_bytes(f):
        return f.with_columns(pl.col("area").replace_strict(codes, return_dtype=pl.Binary))

    for to_sample, to_census, label in [
        (hours("ms"), hours("us"), lambda a: datetime.timedelta(hours=a)),
        (as_bytes, as_bytes, codes.get),
    ]:
        caplog.clear()
        pop = to_census(census)
        with caplog.at_level(logging.WARNING, logger="qelvo_sae"):
            res = UnitLevel(to_sample(sample)).eblup("y", X, "area", pop)
        assert caplog.messages == ["1 of 10 sample areas are not in pop_data: they take part "
                                   "in the fit but get no estimate."]  # area 11
        assert res._area_dtype == pop.schema["area"]
        got = {p.area: (p.pred, p.mse) for p in res.prediction}
        assert got.keys() == {label(a) for a in POP_AREAS}
        np.testing.assert_allclose([got[label(a)] for a in POP_AREAS],
                                   [ref[a] for a in POP_AREAS], rtol=1e-10)


def test_drop_nulls_in_sample_and_population(fits, sample, census):
    """Rows with a null are dropped from the fit and from the population
    means, while their area values still label the predictions."""
    extra = pl.DataFrame({"area": [3], "y": [None], "x1": [1.0], "x2": [1.0]},
                         schema=sample.schema)
    pop = pl.concat([census, pl.DataFrame({"area": [99], "x1": [None], "x2": [0.0]},
                                          schema=census.schema)])
    res = UnitLevel(pl.concat([sample, extra])).eblup("y", X, "area", pop, drop_nulls=True)
    assert res.stats.n_obs == sample.height
    assert [p.pred for p in res.prediction] == pytest.approx(
        [p.pred for p in fits["REML"].prediction], rel=1e-12)

    # NaN area ids are missing ids: dropped like nulls, in both frames.
    def nan_ids(frame):
        return frame.with_columns(pl.col("area").cast(pl.Float64)).vstack(
            frame.head(2).with_columns(pl.lit(float("nan")).alias("area")))

    res = UnitLevel(nan_ids(sample)).eblup("y", X, "area", nan_ids(census), drop_nulls=True)
    assert res.stats.n_obs == sample.height
    assert [p.area for p in res.prediction] == [float(a) for a in POP_AREAS]
    assert [p.pred for p in res.prediction] == pytest.approx(
        [p.pred for p in fits["REML"].prediction], rel=1e-12)


DROPPED_SAMPLE = ("drop_nulls=True dropped {} of {} rows of the sample, which hold a null in "
                  "the area, outcome or covariate columns.")
DROPPED_CENSUS = ("drop_nulls=True dropped {} of {} units of the census in pop_data, which hold "
                  "a null in the area or covariate columns: each area's population size and "
                  "covariate means count only the units kept.")
DROPPED_MEANS = ("drop_nulls=True dropped {} of {} rows of pop_data, which hold a null in the "
                 "area, covariate or pop_size columns: those areas get no estimate.")


@pytest.mark.parametrize("lazy", [False, True])
def test_rows_dropped_for_nulls_are_logged_per_frame(sample, census, caplog, lazy):
    """One line per frame that drop_nulls shortens, with the count: an info
    for the sample and for population means (an area without estimate), a
    warning for a census, whose areas' sizes shrink. A frame that keeps all
    its rows is not mentioned, a LazyFrame is counted as a DataFrame."""
    smp = sample.with_columns(_at("y", 4, None), _area_at([9], None, pl.Int64))
    pop = census.with_columns(_at("x1", 3, None)).with_columns(
        pl.when(pl.int_range(pl.len()).is_in([3, 17, 150])).then(None).otherwise(pl.col("x2"))
        .alias("x2"))
    means = _agg(census).with_columns(_at("x2", 2, None))
    frame = (lambda f: f.lazy()) if lazy else (lambda f: f)
    cases = [
        (smp, pop, None, [(logging.INFO, DROPPED_SAMPLE.format(2, 52)),
                          (logging.WARNING, DROPPED_CENSUS.format(3, 200))]),
        (sample, means, "N", [(logging.INFO, DROPPED_MEANS.format(1, 10))]),
        (sample, census, None, []),
    ]
    for smp_data, pop_data, size, expected in cases:
        caplog.clear()
        with caplog.at_level(logging.INFO, logger="qelvo_sae.models.unit"):
            res = UnitLevel(frame(smp_data)).eblup("y", X, "area", frame(pop_data),
                                                   pop_size=size, drop_nulls=True)
        dropped = [(r.levelno, r.getMessage()) for r in caplog.records
                   if r.getMessage().startswith("drop_nulls")]
        assert dropped == expected
        assert all(r.name == "qelvo_sae.models.unit" for r in caplog.records)
    assert len(res.prediction) == len(POP_AREAS)
    # Without drop_nulls the nulls are refused, not dropped: nothing to log.
    caplog.clear()
    with caplog.at_level(logging.INFO, logger="qelvo_sae.models.unit"), \
            pytest.raises(ModelError, match="Missing area ids"):
        UnitLevel(frame(smp)).eblup("y", X, "area", frame(pop))
    assert not [m for m in caplog.messages if m.startswith("drop_nulls")]


def _records(res):
    return ([(p.area, p.pred, p.mse) for p in res.prediction],
            [(f.term, f.est, f.se) for f in res.fixed_effects], res.stats)


# How statistics offices store columns: a covariate with a large offset in
# 32 bits, counts as integers of several widths.
STORED = {
    "Float32": dict(y=pl.col("y").cast(pl.Float32),
                    x1=(pl.col("x1") + 1e5).cast(pl.Float32), x2=pl.col("x2").cast(pl.Float32),
                    N=pl.col("N").cast(pl.Float32)),
    "integers": dict(y=(pl.col("y") * 100).round().cast(pl.Int32),
                     x1=(pl.col("x1") * 1e3 + 1e9).round().cast(pl.Int64),
                     x2=pl.col("x2").round().cast(pl.UInt8), N=pl.col("N").cast(pl.UInt16)),
}


@pytest.mark.parametrize("stored, pop, intercept", [
    ("Float32", "census", True), ("Float32", "means", True), ("Float32", "census", False),
    ("integers", "census", True), ("integers", "means", True), ("integers", "census", False),
])
def test_float32_and_integer_columns_give_the_results_of_their_float64_copies(
        sample, census, pop, stored, intercept):
    """Outcome, covariates and sizes stored as Float32 or integers give, bit
    for bit, the results of the same values cast to Float64 beforehand, in
    the sample and in the population given as a census or as means. (A
    census was centred and averaged in Float32, means centred: with x1 =
    1e5 + N(2, 1) the predictions moved by 5.5e-4 where they span 4.4, the
    MSEs by 1.4e-4 of themselves; without an intercept by 2.8e-7.)"""
    cast = STORED[stored]
    smp = sample.with_columns(cast[c].alias(c) for c in ("y", *X))
    frame = census.with_columns(cast[c].alias(c) for c in X)
    if pop == "means":
        frame = _agg(frame.with_columns(pl.col(X).cast(pl.Float64))).with_columns(
            pl.col("x1").cast(smp.schema["x1"]), cast["N"].alias("N"))
    size = "N" if pop == "means" else None
    got = UnitLevel(smp).eblup("y", X, "area", frame, pop_size=size, intercept=intercept)
    want = UnitLevel(float64_copy(smp)).eblup("y", X, "area", float64_copy(frame),
                                               pop_size=size, intercept=intercept)
    assert _records(got) == _records(want)


@pytest.mark.parametrize("name", ["N_i", LABEL, area_ids_mod._CODE, area_ids_mod._ID,
                                  nested_mod._NULLS + "0", nested_mod._NULLS + "1"])
def test_columns_named_like_the_fits_working_columns(sample, census, name):
    """An area, outcome or covariate column of the caller's may bear any
    name the fits use for their own working columns: the census's sizes,
    null counts, area codes and ids, and the label column. The results are
    those of the usual names, the area labels in the caller's type. (A
    covariate or area named N_i failed in polars with DuplicateError, one
    named like an area code's working column lost its values, and an area
    column named like the labels' gave text labels.)"""
    # Text codes in the sample and float codes in the census take the
    # standardisation's text path in both frames.
    smp = sample.with_columns(pl.col("area").cast(pl.Utf8))
    pop = census.with_columns(pl.col("area").cast(pl.Float64))
    pop_forms = [(pop, None), (_agg(pop), "N")]
    refs = [UnitLevel(smp).eblup("y", X, "area", frame, pop_size=size)
            for frame, size in pop_forms]
    for role in ["area", "x1", "y"]:
        names = {"area": "area", "y": "y", "x": list(X)}
        if role == "x1":
            names["x"] = [name, "x2"]
        else:
            names[role] = name
        rename = {role: name}
        for (frame, size), ref in zip(pop_forms, refs):
            res = UnitLevel(smp.rename(rename)).eblup(
                names["y"], names["x"], names["area"],
                frame.rename({k: v for k, v in rename.items() if k in frame.columns}),
                pop_size=size)
            assert [p.area for p in res.prediction] == [float(a) for a in POP_AREAS]
            assert res._area_dtype == pl.Float64
            assert [(p.pred, p.mse) for p in res.prediction] == [
                (p.pred, p.mse) for p in ref.prediction]
            assert [(f.est, f.se) for f in res.fixed_effects] == [
                (f.est, f.se) for f in ref.fixed_effects]


EBP_KW = dict(transformation="log", indicators=["mean", "fgt0"], threshold=8.0, n_mc=5,
              n_reps=0, rstate=2)


@pytest.fixture(scope="module")
def ebp_listed(sample, census):
    """An EBP of the shapes `test_columns_the_design_does_not_identify_in_bootstrap_and_ebp`
    compiles, without its bootstrap; the outcome shifted to be positive."""
    return UnitLevel(sample.with_columns(pl.col("y") + 20)).ebp("y", x=X, area="area",
                                                                pop_data=census, **EBP_KW)


@pytest.mark.parametrize("x", [
    np.array(X),
    np.array(X, dtype=object),  # as a pandas Index gives its names
    pl.Series("names", X),
])
def test_covariate_names_as_an_array_fit_as_their_list(fits, ebp_listed, sample, census, x):
    """An array or Series of names is the list of its names in both fits (a
    numpy array was one column named "['x1' 'x2']", a Series one named after
    the Series)."""
    got = UnitLevel(sample).eblup("y", x, "area", census, method="REML")
    assert [f.term for f in got.fixed_effects] == ["Intercept", *X]
    assert _records(got) == _records(fits["REML"])
    got = UnitLevel(sample.with_columns(pl.col("y") + 20)).ebp("y", x=x, area="area",
                                                               pop_data=census, **EBP_KW)
    assert _records(got) == _records(ebp_listed)


@pytest.mark.parametrize("x, shown", [
    ([pl.col("x1")], 'Expr col("x1").'),
    (np.array([X]), "ndarray of shape (1, 2)."),
])
def test_covariates_neither_names_nor_terms_are_refused_by_the_ebp(sample, census, x, shown):
    model = UnitLevel(sample)
    with pytest.raises(TypeError) as info:
        model.ebp("y", x=x, area="area", pop_data=census, **EBP_KW)
    assert str(info.value) == X_TAKES + shown and model.fitted is None


def test_method_aliases_select_the_likelihood(fits, sample, census):
    res = UnitLevel(sample).eblup("y", [Feature("x1"), "x2"], RE("area"), census,
                                  method=" Ml ", mse="ANALYTICAL")
    assert res.stats.method == "ML"
    assert res.stats.sigma_u == pytest.approx(fits["ML"].stats.sigma_u, rel=1e-12)


def test_fit_arguments(fits, sample, census, monkeypatch):
    seen = {}
    real = nested_mod.fit_lmm_reml

    def spy(init_params, *a, **k):
        seen["init"], seen["idx"], seen["m"] = init_params, np.asarray(a[2]), a[3]
        return real(init_params, *a, **k)

    monkeypatch.setattr(nested_mod, "fit_lmm_reml", spy)
    res = UnitLevel(sample).eblup("y", X, "area", census)
    assert seen["init"] is None  # the fit scans the variances: no start point
    assert res.stats.sigma_u == fits["REML"].stats.sigma_u
    # Areas are indexed in the text order of their ids: 1, 10, 11, 2, ..., 8.
    counts = dict(zip(SAMPLE_AREAS, SAMPLE_SIZES))
    text_order = sorted(SAMPLE_AREAS, key=str)
    assert seen["m"] == len(SAMPLE_AREAS)
    assert np.bincount(seen["idx"]).tolist() == [counts[a] for a in text_order]


# ---- bootstrap -------------------------------------------------------------


@pytest.fixture
def boot_spy(monkeypatch):
    """Record what reaches the bootstrap kernel instead of running it."""
    calls = []

    def spy(rng_key, n_reps, X_smp, smp_area, smp_slot, n_max, X_pop_means, N_i, idx, beta,
            su, se, **kw):
        calls.append(dict(key=np.asarray(rng_key), n_reps=n_reps, X=np.asarray(X_smp),
                          area=np.asarray(smp_area), slot=np.asarray(smp_slot), n_max=n_max,
                          Xp=np.asarray(X_pop_means), N=np.asarray(N_i), idx=np.asarray(idx),
                          beta=np.asarray(beta), su=su, se=se, kw=kw))
        return jnp.arange(X_pop_means.shape[0], dtype=float)

    monkeypatch.setattr(unit_mod, "bootstrap_bhf_units", spy)
    return calls


@pytest.mark.parametrize("intercept", [True, False])
def test_bootstrap_sample_layout(boot_spy, sample, census, caplog, intercept):
    with caplog.at_level(logging.INFO, logger="qelvo_sae.models.unit"):
        res = UnitLevel(sample).eblup("y", X, "area", census, mse="bootstrap", n_reps=3,
                                      rstate=5, intercept=intercept)
    assert "Computing Parametric Bootstrap MSE (BHF) with 3 reps..." in caplog.messages
    assert res.model_type == "BHF (EBLUP) - MSE: Bootstrap"
    (c,) = boot_spy
    assert c["n_reps"] == 3 and c["kw"] == {"progress_bar": False, "has_intercept": intercept}
    assert np.array_equal(c["key"], np.asarray(jnp.array([0, 5], dtype=jnp.uint32)))
    # Every sample area, in text order of the ids (1, 10, 11, 2, ..., 8): 11,
    # which the population lacks, is refitted too, at a position past the
    # ten population areas (10 + its row).
    areas = ["1", "10", "11", "2", "3", "4", "5", "6", "7", "8"]
    pop_ids = sorted(str(a) for a in POP_AREAS)
    assert c["idx"].tolist() == [pop_ids.index(a) if a in pop_ids else 10 + areas.index(a)
                                 for a in areas]
    assert c["idx"][areas.index("11")] == 12
    # The sample goes as its units, grouped by row in that order; a unit's
    # slot is its rank within its area (its place in a layout padded to the
    # largest area, eight units), in the sample's own order.
    counts = dict(zip(SAMPLE_AREAS, SAMPLE_SIZES))
    assert c["n_max"] == 8 and c["X"].shape == (sum(SAMPLE_SIZES), 3 if intercept else 2)
    assert np.bincount(c["area"]).tolist() == [counts[int(a)] for a in areas]
    assert np.all(np.diff(c["area"]) >= 0)
    # With an intercept the covariates come less their sample mean, and the
    # population means less the same; without one, as they are.
    centre = sample.select(X).to_numpy().mean(axis=0) if intercept else np.zeros(len(X))
    for row, a in enumerate(areas):
        raw = sample.filter(pl.col("area") == int(a)).select(X).to_numpy()
        at = c["area"] == row
        assert c["slot"][at].tolist() == list(range(len(raw)))
        if intercept:
            np.testing.assert_allclose(c["X"][at][:, -2:], raw - centre, rtol=0, atol=1e-14)
        else:
            assert np.array_equal(c["X"][at][:, -2:], raw)
    means = census.group_by(pl.col("area").cast(pl.Utf8)).agg(pl.col(X).mean()).sort("area")
    np.testing.assert_allclose(c["Xp"][:, -2:], means.select(X).to_numpy() - centre, rtol=0,
                               atol=1e-14)
    if intercept:
        assert np.all(c["X"][:, 0] == 1.0)
    assert c["N"].tolist() == [20] * 10
    # The replicates run on the outcome divided by a power of two, exactly:
    # the coefficients and both sigmas alike. The kernel's vector comes back
    # in the population order of the ids, times that power squared.
    unit = res.stats.sigma_e / c["se"]
    assert np.frexp(unit)[0] == 0.5 and res.stats.sigma_u / c["su"] == unit
    assert np.array_equal(c["beta"][-2:] * unit, [f.est for f in res.fixed_effects][-2:])
    assert [p.mse for p in res.prediction] == [
        float(pop_ids.index(str(a))) * unit**2 for a in POP_AREAS]


def test_bootstrap_sizes_and_seeds(boot_spy, sample, census, pop_means, monkeypatch):
    model = UnitLevel(sample)
    one_per_area = pop_means.drop("N")
    model.eblup("y", X, "area", one_per_area, mse="bootstrap", n_reps=2, rstate=1)
    assert boot_spy[-1]["N"].dtype == np.float64 and boot_spy[-1]["N"].tolist() == [1.0] * 10
    sizes = pop_means.with_columns(pl.Series("N", np.arange(10, 101, 10)))
    model.eblup("y", X, "area", sizes, pop_size="N", mse="bootstrap", n_reps=2, rstate=1)
    # Given sizes kept, in the text order of the ids.
    assert boot_spy[-1]["N"].tolist() == [10, 100, 20, 30, 40, 50, 60, 70, 80, 90]

    np.random.seed(0)
    model.eblup("y", X, "area", census, mse="bootstrap", n_reps=2)
    np.random.seed(0)
    model.eblup("y", X, "area", census, mse="bootstrap", n_reps=2)
    assert np.array_equal(boot_spy[-1]["key"], boot_spy[-2]["key"])

    # A whole number, a numpy integer too, is the seed itself; a generator
    # goes through the sibling's seed function.
    seen = []
    monkeypatch.setattr(checks_mod, "seed_from_random_state", lambda r: seen.append(r) or 123)
    model.eblup("y", X, "area", census, mse="bootstrap", n_reps=2, rstate=9)
    model.eblup("y", X, "area", census, mse="bootstrap", n_reps=2, rstate=np.int64(9))
    model.eblup("y", X, "area", census, mse="bootstrap", n_reps=2,
                rstate=np.random.default_rng(3))
    assert [type(r) for r in seen if not isinstance(r, int)] == [np.random.Generator]
    assert [c["key"].tolist() for c in boot_spy[-3:]] == [[0, 9], [0, 9], [0, 123]]


def test_bootstrap_end_to_end(fits, sample, census):
    """The real kernel: repeatable under one seed, one finite MSE per
    population area, in the analytical MSE's range."""
    model = UnitLevel(sample)
    a = model.eblup("y", X, "area", census, mse="bootstrap", n_reps=40, rstate=7)
    b = model.eblup("y", X, "area", census, mse="bootstrap", n_reps=40, rstate=7)
    # Same seed, same draws: equal up to the summation order of the means.
    np.testing.assert_allclose([p.mse for p in a.prediction], [p.mse for p in b.prediction],
                               rtol=1e-12)
    boot = np.array([p.mse for p in a.prediction])
    ana = np.array([p.mse for p in fits["REML"].prediction])
    assert np.isfinite(boot).all() and len(boot) == len(POP_AREAS)
    assert np.all((boot > ana / 3) & (boot < ana * 3))
    np.testing.assert_allclose([p.pred for p in a.prediction],
                               [p.pred for p in fits["REML"].prediction], rtol=1e-12)


@pytest.fixture(scope="module")
def boot_100(sample, census):
    return UnitLevel(sample).eblup("y", X, "area", census, mse="bootstrap", n_reps=100,
                                   max_iter=100, rstate=7)


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize(
    "width", [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64],
    ids=lambda w: w.__name__)
def test_counts_of_every_numpy_integer_width_fit_as_the_same_int(boot_100, sample, census,
                                                                 width):
    """n_reps=100 and max_iter=100 of any numpy width give the fit of the
    Python ints, bit for bit and without a numpy warning. (Kept in 8 bits,
    100 replicates' 3 keys each were 44 keys: a shape error inside jax.)"""
    got = UnitLevel(sample).eblup("y", X, "area", census, mse="bootstrap", n_reps=width(100),
                                  max_iter=width(100), rstate=7)
    assert repr((got.stats, got.fixed_effects, got.prediction)) == repr(
        (boot_100.stats, boot_100.fixed_effects, boot_100.prediction))


def test_bootstrap_without_any_sample_area_in_the_population(fits, sample, census, caplog):
    """Synthetic predictions for areas the sample does not cover: the
    bootstrap refits the whole sample and its MSEs agree with the analytical
    ones (sigma_u^2 + x'Cov(beta)x for an unsampled area) within Monte Carlo
    error. Each fit warns that every estimate is synthetic."""
    elsewhere = census.with_columns(pl.col("area") + 100)
    model = UnitLevel(sample)
    with caplog.at_level(logging.WARNING, logger="qelvo_sae.models.unit"):
        boot = model.eblup("y", X, "area", elsewhere, mse="bootstrap", n_reps=40, rstate=2)
        ana = model.eblup("y", X, "area", elsewhere)
    assert caplog.messages == [SYNTHETIC_ONLY.format(10)] * 2
    assert [p.area for p in boot.prediction] == [a + 100 for a in POP_AREAS]
    ratio = np.array([p.mse for p in boot.prediction]) / [p.mse for p in ana.prediction]
    assert np.all((ratio > 1 / 3) & (ratio < 3)) and 0.75 < ratio.mean() < 1.3


SYNTHETIC_ONLY = ("None of the {} sample areas is in pop_data, so every estimate is synthetic "
                  "(no area effect from the sample). Check that the area codes of the sample "
                  "and of pop_data match.")


def test_sample_areas_missing_from_the_population_are_counted(fits, sample, census, caplog):
    """Text codes that differ from a population code only by a ".0" or
    leading zeros are other areas: "R3.0" in the sample does not reach "R3"
    of the census, which gets the synthetic estimate. The warning counts it
    with area 11."""
    def text(frame, three):
        return frame.with_columns(
            pl.when(pl.col("area") == 3).then(pl.lit(three))
            .otherwise(pl.format("R{}", pl.col("area"))).alias("area"))

    with caplog.at_level(logging.WARNING, logger="qelvo_sae.models.unit"):
        res = UnitLevel(text(sample, "R3.0")).eblup("y", X, "area", text(census, "R3"))
    assert caplog.messages == [
        "2 of 10 sample areas are not in pop_data: they take part in the fit but get no estimate."]
    beta = np.array([f.est for f in res.fixed_effects])
    xp = census.filter(pl.col("area") == 3).select(X).to_numpy().mean(axis=0)
    assert next(p for p in res.prediction if p.area == "R3").pred == pytest.approx(
        np.r_[1.0, xp] @ beta, rel=1e-12)


def _dominant_area_effect(sigma_e):
    """30 areas of 2 to 10 units whose effects (sigma_u = 5) dwarf the unit
    errors; population x means per area, 500 units each."""
    m = 30
    rng = np.random.default_rng(9)
    area = np.repeat(np.arange(m), rng.integers(2, 11, m))
    x = rng.normal(size=area.size)
    y = 3 + 1.5 * x + rng.normal(0, 5.0, m)[area] + rng.normal(0, sigma_e, area.size)
    pop = pl.DataFrame({"area": np.arange(m), "x": rng.normal(0, 0.3, m), "N": np.full(m, 500)})
    return pl.DataFrame({"area": area, "x": x, "y": y}), pop


@pytest.mark.parametrize("sigma_e, r_pbmse", [(0.5, 0.052), (0.02, 8.3e-5)])
def test_bootstrap_with_a_dominant_area_effect(sigma_e, r_pbmse, caplog):
    """Intra-class correlations 0.99 and 0.99998: every replicate's refit
    reaches its own optimum, so the bootstrap agrees with the analytical MSE
    and with R sae's pbmseBHF on these data (B = 400). Refits that stopped
    after a fixed number of steps once left about one replicate in nine
    with sigma_u near 0 and the MSE 100 to 200,000 times too large."""
    smp, pop = _dominant_area_effect(sigma_e)
    model = UnitLevel(smp)
    with caplog.at_level(logging.WARNING):
        boot = model.eblup("y", ["x"], "area", pop, pop_size="N", mse="bootstrap", n_reps=40,
                           rstate=1)
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
    ana = np.mean([p.mse for p in model.eblup("y", ["x"], "area", pop, pop_size="N").prediction])
    boot = np.mean([p.mse for p in boot.prediction])
    np.testing.assert_allclose(ana, r_pbmse, rtol=0.01)
    assert 0.8 < boot / ana < 1.25 and 0.8 < boot / r_pbmse < 1.25


# ---- errors ----------------------------------------------------------------


def _one_area(s):
    return s.filter(pl.col("area") == 3)


def _two_areas_three_units(s):
    return s.filter(pl.col("area").is_in([1, 2])).head(3).with_columns(
        pl.Series("area", [1, 1, 2]))


OPT_FAILED = (
    "The search for the variance components took max_iter=100 refinement steps without "
    "reaching tol=0.0001, so they are unreliable. Raise max_iter or loosen tol."
)

def _agg(pop):
    """The census aggregated by hand: size and covariate means per area."""
    return pop.group_by("area").agg(pl.len().alias("N"), pl.col(X).mean()).sort("area")


def _at(col, row, value, dtype=pl.Float64):
    """`col` with `value` at `row` (None for a null)."""
    return (pl.when(pl.int_range(pl.len()) == row).then(pl.lit(value, dtype))
            .otherwise(pl.col(col)).alias(col))


def _size_of(area, value):
    return lambda p: _agg(p).with_columns(
        pl.when(pl.col("area") == area).then(pl.lit(value, pl.Float64))
        .otherwise(pl.col("N").cast(pl.Float64)).alias("N"))


NAN_DETAIL = "Missing or non-finite values found in {}. Ensure 'drop_nulls=True' or clean"
POP_NAN_DETAIL = "Missing or non-finite values found in population column(s) {} of pop_data."
BAD_SIZES = ("pop_size='N' must be a finite number above 0 and at least the area's sample "
             "size (n), but is not for 1 area(s): {}.")
SMALL_CENSUS = ("The census in pop_data has fewer units (N) than the sample (n) in {} area(s): "
                "{}. Each area's census must hold at least its sampled units")
NOT_IN_SAMPLE = "Not a column of the sample: {}. The columns of the sample are: {}."
NOT_IN_POP = "Not a column of pop_data: {}. The columns of pop_data are: {}."
def _object_area(frame):
    """`frame` with its area codes as Python objects (one-tuples)."""
    return frame.with_columns(pl.Series("area", [(a,) for a in frame["area"]], pl.Object))


NULL_IDS = "The area column 'area' has {} null value(s) in {}. Set drop_nulls=True or fill them."


def _area_at(rows, value, dtype=pl.Float64):
    """The area column cast to `dtype`, `value` at the given rows."""
    return (pl.when(pl.int_range(pl.len()).is_in(rows)).then(pl.lit(value, dtype))
            .otherwise(pl.col("area").cast(dtype)).alias("area"))


def _census_cut(area, keep):
    """The census with only `keep` units left in `area`."""
    return lambda p: p.filter((pl.col("area") != area) | (pl.int_range(pl.len()).over("area")
                                                            < keep))


def _with_g(nan_rows=()):
    """A 0/1 float column 'g' from x2, NaN at the given rows."""
    def edit(f):
        g = (pl.col("x2") > 1.5).cast(pl.Float64)
        nan = pl.int_range(pl.len()).is_in(list(nan_rows))
        return f.with_columns(pl.when(nan).then(float("nan")).otherwise(g).alias("g"))
    return edit


def _codes(mapping):
    """The area column as text, some areas given other codes."""
    expr = pl.col("area").cast(pl.Utf8)
    for a, code in mapping.items():
        expr = pl.when(pl.col("area") == a).then(pl.lit(code)).otherwise(expr)
    return lambda f: f.with_columns(expr.alias("area"))

X_TAKES = ("x takes a column name (a str) or a term such as Feature or Cat, or a sequence of "
           "them; got ")

ERRORS = [
    # (id, sample edit, population edit, eblup keywords, exception, title, detail)
    ("method", None, None, dict(method="OLS"), ValueError, None, "method='OLS' is not recognised"),
    ("mse", None, None, dict(mse="jackknife"), ValueError, None,
     "mse='jackknife' is not recognised"),
    ("n_reps", None, None, dict(mse="bootstrap", n_reps=0), ValueError, None,
     "n_reps must be at least 1 for the bootstrap MSE; got n_reps=0."),
    # A float is refused whole or not, as for the random state.
    ("n_reps float", None, None, dict(mse="bootstrap", n_reps=20.0), TypeError, None,
     "n_reps must be an int for the bootstrap MSE; got float 20.0."),
    ("n_reps nan", None, None, dict(mse="bootstrap", n_reps=float("nan")), TypeError, None,
     "n_reps must be an int for the bootstrap MSE; got float nan."),
    ("n_reps numpy float", None, None, dict(mse="bootstrap", n_reps=np.float64(20.0)),
     TypeError, None, "n_reps must be an int for the bootstrap MSE; got float64 20.0."),
    ("n_reps text", None, None, dict(mse="bootstrap", n_reps="50"), TypeError, None,
     "n_reps must be an int for the bootstrap MSE; got str."),
    # The optimiser's options and the random state, checked before the data
    # are read: a column missing too does not hide them.
    ("tol nan", lambda s: s.drop("x2"), None, dict(tol=float("nan")), ValueError, None,
     "tol must be a finite number above 0; got tol=nan."),
    ("tol inf", None, None, dict(tol=-np.inf), ValueError, None,
     "tol must be a finite number above 0; got tol=-inf."),
    ("tol zero", None, None, dict(tol=0.0), ValueError, None, "got tol=0.0."),
    ("tol negative", None, None, dict(tol=-1e-4), ValueError, None, "got tol=-0.0001."),
    ("tol text", None, None, dict(tol="1e-4"), TypeError, None, "tol must be a number; got str."),
    ("tol bool", None, None, dict(tol=True), TypeError, None, "tol must be a number; got bool."),
    ("max_iter zero", None, None, dict(max_iter=0), ValueError, None,
     "max_iter must be at least 1; got max_iter=0."),
    ("max_iter float", None, None, dict(max_iter=50.0), TypeError, None,
     "max_iter must be an int; got float 50.0."),
    ("max_iter bool", None, None, dict(max_iter=True), TypeError, None,
     "max_iter must be an int; got bool."),
    # Used to wrap around and fail as a non-convergence.
    ("max_iter past 32 bits", None, None, dict(max_iter=2**31), ValueError, None,
     "max_iter must be at most 2147483647; got max_iter=2147483648: the optimiser counts its "
     "iterations in 32-bit integers."),
    ("n_reps beyond memory", None, None, dict(mse="bootstrap", n_reps=2**40), ValueError, None,
     "n_reps must be at most 16777216 for the bootstrap MSE; got n_reps=1099511627776: the "
     "random key of every draw is made before the first one runs and held in memory"),
    ("n_reps 1e20", None, None, dict(mse="bootstrap", n_reps=10**20), ValueError, None,
     "got n_reps=100000000000000000000: the random key"),
    ("rstate negative", None, None, dict(rstate=-1), ValueError, None,
     "an integer rstate must lie in [0, 2**63); got -1"),
    ("rstate numpy, out of range", None, None, dict(rstate=np.uint64(2**63)), ValueError, None,
     "an integer rstate must lie in [0, 2**63); got 9223372036854775808"),
    ("rstate bool", None, None, dict(rstate=True), TypeError, None,
     "rstate must be an int, a numpy Generator or a numpy RandomState; got bool"),
    ("rstate float", None, None, dict(rstate=7.0), TypeError, None, "rstate must be an int"),
    # Each of y, area and pop_size names one column.
    ("y list", None, None, dict(y=["y"]), TypeError, None,
     "y takes one column name (a str); got list ['y']."),
    ("area expression", None, None, dict(area=pl.col("area")), TypeError, None,
     'area takes one column name (a str, or a term such as Feature or RE); got Expr '
     'col("area").'),
    # None names no column; its text would be looked up as one.
    ("area None", None, None, dict(area=None), TypeError, None,
     "area takes one column name (a str, or a term such as Feature or RE); got NoneType None."),
    ("pop_size tuple", None, _agg, dict(pop_size=("N",)), TypeError, None,
     "pop_size takes one column name (a str); got tuple ('N',)."),
    # Covariates: names and terms only, an array of names of one dimension;
    # refused before the columns are looked up (an expression's `name` was
    # looked up by its text).
    ("x expression", None, None, dict(x=["x1", pl.col("x2")]), TypeError, None,
     X_TAKES + 'Expr col("x2").'),
    ("x 2-d", None, None, dict(x=np.array([X])), TypeError, None,
     X_TAKES + "ndarray of shape (1, 2)."),
    ("x set", None, None, dict(x=set(X)), TypeError, None, X_TAKES + "set {"),
    ("area in x", None, None, dict(x=["x1", "area"]), ModelError, "Duplicate columns",
     "Column 'area' is used twice: as the area column and as a covariate."),
    ("outcome in x", None, None, dict(x=["x1", "y"]), ModelError, "Duplicate columns",
     "Column 'y' is used twice: as the outcome and as a covariate."),
    ("repeated covariate", None, None, dict(x=["x1", "x2", "x1"]), ModelError,
     "Duplicate columns", "Column 'x1' is used twice as a covariate."),
    ("pop_size is a covariate", None, _agg, dict(pop_size="x1"), ModelError,
     "Duplicate columns", "Column 'x1' is used twice: as a covariate and as pop_size."),
    ("pop_data pandas", None, lambda p: PandasFrame(), {}, TypeError, None,
     "pop_data must be a Polars DataFrame or LazyFrame; got pandas.core.frame.DataFrame. "
     "pop_data is a pandas DataFrame: convert it with pl.from_pandas(pop_data)."),
    ("pop_data dict", None, lambda p: p.to_dict(), {}, TypeError, None,
     "pop_data must be a Polars DataFrame or LazyFrame; got builtins.dict."),
    # Missing columns name the argument and the frame, without a query plan.
    ("sample column", lambda s: s.drop("x2"), None, {}, ModelError, "Missing columns",
     NOT_IN_SAMPLE.format("'x2' (given as x)", "'area', 'y', 'x1'")),
    ("sample outcome, area and categorical term", None, None,
     dict(y="Y", area="county", x=["x1", Cat("g")]), ModelError, "Missing columns",
     NOT_IN_SAMPLE.format("'county' (given as area); 'Y' (given as y; did you mean 'y'?); "
                          "'g' (given as x)", "'area', 'y', 'x1', 'x2'")),
    ("empty", lambda s: s.with_columns(pl.lit(None, pl.Float64).alias("y")), None,
     dict(drop_nulls=True), ModelError, "Empty dataset", "Dataset empty after dropping nulls."),
    ("empty frame", lambda s: s.head(0), None, {}, ModelError, "Empty dataset",
     "Dataset empty after dropping nulls."),
    ("null area", lambda s: s.with_columns(
        pl.when(pl.int_range(pl.len()) == 4).then(None).otherwise(pl.col("area")).alias("area")),
     None, {}, ModelError, "Missing area ids",
     "The area column 'area' has 1 null value(s) in the sample. Set drop_nulls=True or fill them."),
    # Area codes polars cannot compare as text: Python objects, lists.
    ("object area", _object_area, None, {}, ModelError, "Invalid area column",
     "The area column 'area' of the sample holds Object values, which cannot serve as area "
     "codes. Give each area a number or a text code."),
    ("text covariate", lambda s: s.with_columns(pl.col("x2").cast(pl.Utf8)), None, {},
     ModelError, "Non-numeric column",
     "Covariate 'x2' (String) in the sample is not numeric. Covariates must be numeric; pass a "
     "categorical column as Cat('x2') to get one 0/1 column per level."),
    ("categorical covariate", lambda s: s.with_columns(pl.col("x2").cast(pl.Utf8)
                                                       .cast(pl.Categorical)), None, {},
     ModelError, "Non-numeric column", "pass a categorical column as Cat('x2')"),
    ("text outcome", lambda s: s.with_columns(pl.col("y").cast(pl.Utf8)), None, {}, ModelError,
     "Non-numeric column", "The outcome 'y' in the sample holds String values"),
    ("null y", lambda s: s.with_columns(_at("y", 4, None)), None, {}, ModelError,
     "Input data contains NaNs", NAN_DETAIL.format("'y'")),
    ("nan x", lambda s: s.with_columns(pl.lit(float("nan")).alias("x1")), None, {}, ModelError,
     "Input data contains NaNs", NAN_DETAIL.format("'x1'")),
    # Infinite values used to reach the optimiser and end as a non-convergence.
    ("inf y", lambda s: s.with_columns(_at("y", 4, float("inf"))), None, {}, ModelError,
     "Input data contains NaNs", NAN_DETAIL.format("'y'")),
    ("inf x, nan kept by drop_nulls", lambda s: s.with_columns(
        _at("x2", 3, -float("inf")), _at("x1", 5, float("nan"))), None, dict(drop_nulls=True),
     ModelError, "Input data contains NaNs", NAN_DETAIL.format("'x1', 'x2'")),
    ("one area", _one_area, None, {}, ModelError, "Too few areas",
     "The sample covers 1 area; the area-effect variance needs at least two sample areas."),
    ("nan area", lambda s: s.with_columns(_area_at([4, 9], float("nan"))), None, {}, ModelError,
     "Missing area ids", NULL_IDS.format(2, "the sample")),
    # One unit per area: the fit would return sigma_u = sigma_e and shrink
    # every area by one half.
    ("one unit per area", lambda s: s.unique("area", keep="first", maintain_order=True), None,
     {}, ModelError, "Too few units per area",
     "Every sample area has a single sampled unit, so the area-effect and unit-error variances "
     "cannot be told apart; at least one area needs two or more sampled units."),
    # A constant outcome has no variance to split: the fit must fail, not
    # report sigma_u and sigma_e near zero as a result.
    ("constant y", lambda s: s.with_columns(pl.lit(5.0).alias("y")), None, {}, ModelError,
     "Constant outcome", "The outcome 'y' is constant (5 in every sampled unit)"),
    ("text codes equal but for zeros", _codes({1: "0A", 2: "00A", 3: "R3.0", 4: "R3"}), None, {},
     ModelError, "Ambiguous area codes",
     "The area column 'area' of the sample holds codes that differ only in leading zeros or a "
     "trailing '.0' but are not numbers: '00A', '0A'; 'R3', 'R3.0'."),
    ("n <= p", _two_areas_three_units, None, {}, ModelError, "Too few sample units",
     "The analytical MSE needs more sample units than coefficients, but the sample has 3 units "
     "for 3 coefficients. Add data, drop covariates or use mse='bootstrap'."),
    ("pop covariate", None, lambda p: p.drop("x1"), {}, ModelError, "Missing Population Columns",
     NOT_IN_POP.format("'x1' (given as x)", "'area', 'x2'")),
    ("pop area", None, lambda p: p.rename({"area": "county"}), {}, ModelError,
     "Missing Population Columns", NOT_IN_POP.format("'area' (given as area)",
                                                     "'county', 'x1', 'x2'")),
    ("pop size", None, lambda p: p, dict(pop_size="N"), ModelError, "Missing Population Columns",
     NOT_IN_POP.format("'N' (given as pop_size)", "'area', 'x1', 'x2'")),
    # An empty name is a missing column, not an absent pop_size: read as a
    # census, area means would be one unit per area.
    ("pop size empty", None, _agg, dict(pop_size=""), ModelError, "Missing Population Columns",
     NOT_IN_POP.format("'' (given as pop_size)", "'area', 'N', 'x1', 'x2'")),
    ("pop dummy", lambda s: s.with_columns((pl.col("x2") > 1.5).alias("g")),
     lambda p: _agg(p).with_columns(pl.lit(0.5).alias("g")), dict(pop_size="N", x=["x1", Cat("g")]),
     ModelError, "Missing Population Columns",
     "'g_True' (given as x, the 0/1 column of Cat('g'))"),
    ("pop object area", None, _object_area, {}, ModelError, "Invalid area column",
     "The area column 'area' of pop_data holds Object values"),
    ("pop list area", None, lambda p: p.with_columns(pl.concat_list("area")), {}, ModelError,
     "Invalid area column", "The area column 'area' of pop_data holds List(Int64) values"),
    ("pop nan area", None, lambda p: p.with_columns(_area_at([0, 1, 2], float("nan"))), {},
     ModelError, "Missing area ids", NULL_IDS.format(3, "pop_data")),
    ("pop means null area", None, lambda p: _agg(p).with_columns(_area_at([4], None, pl.Int64)),
     dict(pop_size="N"), ModelError, "Missing area ids", NULL_IDS.format(1, "pop_data")),
    ("pop text codes equal but for zeros", None, _codes({9: "R3", 10: "R3.0"}), {}, ModelError,
     "Ambiguous area codes", "The area column 'area' of pop_data holds codes that differ only in "
     "leading zeros or a trailing '.0' but are not numbers: 'R3', 'R3.0'."),
    ("pop means text codes", None, lambda p: _codes({9: "R3", 10: "R3.0"})(_agg(p)),
     dict(pop_size="N"), ModelError, "Ambiguous area codes", "are not numbers: 'R3', 'R3.0'."),
    # A census of more than one unit per area is a finite population: an area
    # with fewer census units than sampled ones would get a sampled share
    # above 1 in the bootstrap.
    ("census below sample", None, _census_cut(3, 5), {}, ModelError, "Invalid population sizes",
     SMALL_CENSUS.format(1, "3 (N=5, n=8)")),
    ("census below sample twice", None, lambda p: _census_cut(6, 1)(_census_cut(3, 7)(p)), {},
     ModelError, "Invalid population sizes", SMALL_CENSUS.format(2, "3 (N=7, n=8), 6 (N=1, n=7)")),
    ("not aggregated", None, lambda p: p.with_columns(pl.lit(4).alias("N")), dict(pop_size="N"),
     ModelError, "Population data not aggregated",
     "pop_size='N' expects one row per area with the area's covariate means, but pop_data has "
     "200 rows for 10 areas. Aggregate it first, or drop pop_size to pass unit-level microdata."),
    ("empty pop", None, lambda p: p.head(0), {}, ModelError, "Empty population",
     "pop_data has no rows, so there is no area to predict."),
    ("all pop dropped", None, lambda p: p.with_columns(pl.lit(None, pl.Float64).alias("x2")),
     dict(drop_nulls=True), ModelError, "Empty population",
     "pop_data has no rows left after dropping nulls, so there is no area to predict."),
    # Census and aggregated population values that would give NaN predictions.
    ("pop nan", None, lambda p: p.with_columns(_at("x1", 7, float("nan"))), {}, ModelError,
     "Input data contains NaNs", POP_NAN_DETAIL.format("'x1'")),
    ("pop inf, dropping nulls", None, lambda p: p.with_columns(_at("x2", 7, float("inf"))),
     dict(drop_nulls=True), ModelError, "Input data contains NaNs",
     POP_NAN_DETAIL.format("'x2'")),
    ("pop null", None, lambda p: p.with_columns(_at("x1", 7, None)), {}, ModelError,
     "Input data contains NaNs", POP_NAN_DETAIL.format("'x1'")),
    ("pop means nan", None, lambda p: _agg(p).with_columns(_at("x2", 2, float("nan"))),
     dict(pop_size="N"), ModelError, "Input data contains NaNs", POP_NAN_DETAIL.format("'x2'")),
    ("pop text covariate", None, lambda p: p.with_columns(pl.col("x1").cast(pl.Utf8)), {},
     ModelError, "Non-numeric column", "Covariate 'x1' (String) in pop_data is not numeric."),
    ("size null", None, _size_of(3, None), dict(pop_size="N"), ModelError,
     "Input data contains NaNs", POP_NAN_DETAIL.format("'N'")),
    ("size nan", None, _size_of(3, float("nan")), dict(pop_size="N"), ModelError,
     "Input data contains NaNs", POP_NAN_DETAIL.format("'N'")),
    ("size zero", None, _size_of(9, 0.0), dict(pop_size="N"), ModelError,
     "Invalid population sizes", BAD_SIZES.format("9 (N=0, n=0)")),
    ("size negative", None, _size_of(9, -40.0), dict(pop_size="N"), ModelError,
     "Invalid population sizes", BAD_SIZES.format("9 (N=-40, n=0)")),
    ("size infinite", None, _size_of(4, float("inf")), dict(pop_size="N"), ModelError,
     "Invalid population sizes", BAD_SIZES.format("4 (N=inf, n=4)")),
    ("size below sample", None, _size_of(3, 2.0), dict(pop_size="N"), ModelError,
     "Invalid population sizes", BAD_SIZES.format("3 (N=2, n=8)")),
    # A categorical term on a float column: NaN is no level of its own, in the
    # sample (drop_nulls keeps it) or the census.
    ("Cat with NaN", _with_g([4]), None, dict(x=["x1", Cat("g")]), ModelError,
     "Input data contains NaNs", NAN_DETAIL.format("'g'")),
    ("Cat with NaN, dropping nulls", _with_g([4, 9]), None,
     dict(x=["x1", Cat("g")], drop_nulls=True), ModelError, "Input data contains NaNs",
     NAN_DETAIL.format("'g'")),
    ("census Cat with NaN", _with_g(), _with_g([7]), dict(x=["x1", Cat("g")]), ModelError,
     "Input data contains NaNs", POP_NAN_DETAIL.format("'g'")),
    ("Cat reference not a level", _with_g(), _with_g(), dict(x=["x1", Cat("g", ref=2.0)]),
     ModelError, "Unknown reference level",
     "The reference level 2.0 of Cat('g') does not occur in the column 'g'; its levels are "
     "0.0, 1.0."),
    # The census's levels are checked before the fit, its columns after: a
    # categorical column the census lacks is a missing column, not a query
    # that fails.
    ("census without the Cat column", lambda s: _held(s, (1, 2, 3), pl.Int64), None,
     dict(x=["x1", Cat("g")]), ModelError, "Missing Population Columns",
     NOT_IN_POP.format("'g' (given as x)", "'area', 'x1', 'x2'")),
    ("level not in sample",
     lambda s: s.with_columns(pl.when(pl.col("x2") > 1.5).then(pl.lit("b")).otherwise(pl.lit("a"))
                              .alias("g")),
     lambda p: p.with_columns(pl.when(pl.col("x2") > 2.5).then(pl.lit("c"))
                              .when(pl.col("x2") > 1.5).then(pl.lit("b")).otherwise(pl.lit("a"))
                              .alias("g")),
     dict(x=["x1", Cat("g")]), ModelError, "Unknown category in population",
     "Level(s) 'c' of the categorical term Cat('g') occur in pop_data but not in the sample"),
    # Decimals in the sample, floats in the census: the message says the two
    # frames' columns differ in type.
    ("levels of two types",
     lambda s: s.with_columns((pl.col("x2") > 1.5).cast(pl.Float64).add(1).truediv(10)
                              .cast(pl.Decimal(10, 2)).alias("g")),
     lambda p: p.with_columns(pl.when(pl.col("x2") > 1.5).then(0.3).otherwise(0.1)
                              .alias("g")),
     dict(x=["x1", Cat("g")]), ModelError, "Unknown category in population",
     "Level(s) 0.3 of the categorical term Cat('g') occur in pop_data but not in the "
     "sample (the sample's column is Decimal(precision=10, scale=2), pop_data's Float64), so "
     "the model has no coefficient for them."),
]


@pytest.mark.parametrize("case", ERRORS, ids=[c[0] for c in ERRORS])
def test_errors_leave_frames_unchanged(case, sample, census):
    _, edit_s, edit_p, kw, exc, title, detail = case
    smp = edit_s(sample) if edit_s else sample
    pop = edit_p(census) if edit_p else census
    before = (smp.clone(), pop.clone() if isinstance(pop, pl.DataFrame) else pop)
    model = UnitLevel(smp)
    args = dict(y="y", x=X, area="area", pop_data=pop)
    args.update(kw)
    with pytest.raises(exc) as info:
        model.eblup(**args)
    if title is None:
        assert detail in str(info.value)
    else:
        assert info.value.title == title
        assert detail in info.value.detail and "\n" not in info.value.detail
    assert same_frame(smp, before[0])
    if isinstance(pop, pl.DataFrame):
        assert same_frame(pop, before[1])
    assert model.fitted is None


def test_other_failures(sample, census, monkeypatch):
    # A table that maps an alias to an option the fit cannot run.
    monkeypatch.setitem(options.MSE, "jackknife", "jackknife")
    with pytest.raises(ValueError, match=r"^Invalid mse option: 'Jackknife'\. Must be "
                       r"'Analytical' or 'Bootstrap'\.$"):
        UnitLevel(sample).eblup("y", X, "area", census, mse="Jackknife")

    failed = OptimizationResult(params=jnp.zeros(5), hessian_inv=jnp.zeros((5, 5)), fun=0.0,
                                success=jnp.array(False), message=1)
    monkeypatch.setattr(nested_mod, "fit_lmm_ml", lambda *a, **k: failed)
    with pytest.raises(ModelError) as info:
        UnitLevel(sample).eblup("y", X, "area", census, method="ml")
    assert (info.value.title, info.value.detail) == ("Optimization failed", OPT_FAILED)


@pytest.mark.parametrize("scale, offset", [(1e8, 0.0), (1e-8, 0.0), (1.0, 1e4), (1.0, 1e8),
                                           (-1e3, 1e6)])
def test_bootstrap_mse_is_free_of_covariate_offsets_and_units(boot_fit, sample, census, scale,
                                                               offset):
    """x -> scale x + offset in sample and census is the same model: the same
    draws give the same bootstrap MSEs. (The replicates' outcomes were X·beta
    of the raw columns and the refits' columns were scaled, not centred: an
    offset of 1e4 moved the MSEs by 11 %, one of 1e5 by a factor of 6.)"""
    moved = [pl.col(c) * scale + offset for c in X]
    res = UnitLevel(sample.with_columns(moved)).eblup(
        "y", X, "area", census.with_columns(moved), mse="bootstrap", n_reps=40, rstate=4)
    np.testing.assert_allclose([p.mse for p in res.prediction],
                               [p.mse for p in boot_fit.prediction], rtol=1e-6)
