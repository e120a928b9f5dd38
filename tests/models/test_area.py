import datetime
import io
import logging

import jax
import jax.numpy as jnp
import numpy as np
import polars as pl
import pytest
from qelvo import Feature, ModelError, seed_from_random_state
from qelvo.core.terms import Cat
from rich.console import Console
from scipy.stats import norm

import fh_reference as fh_ref
from frames import float64_copy, same_frame
from qelvo_sae.models import AreaLevel
import qelvo_sae.models.area as area_mod
from qelvo_sae.kernels.buckets import bucket_mask, padded
from qelvo_sae.kernels.optimization.fh import GLS, OptimizationResult


def _frame(m=60, seed=0, p=2):
    rng = np.random.default_rng(seed)
    xs = rng.normal(loc=3.0, scale=[2.0, 0.5][:p], size=(m, p))
    D = rng.uniform(0.3, 1.5, m)
    y = 10 + xs @ np.array([1.5, -2.0][:p]) + rng.normal(size=m) + np.sqrt(D) * rng.normal(size=m)
    areas = rng.permutation(np.arange(1, m + 1))  # shuffled, to test ordering
    cols = {"area": areas, "y": y, "var": D}
    cols.update({f"x{j + 1}": xs[:, j] for j in range(p)})
    return pl.DataFrame(cols)


def _reference_fit(X, y, D, method):
    """The independent fit: sigma_u^2 at the global optimum of the (restricted)
    profile likelihood, then GLS, the textbook EBLUP and MSE, and the marginal
    log-likelihood."""
    s2, _ = fh_ref.optimum(X, y, D, method == "REML")
    eblup, mse, beta, C = fh_ref.predict(X, y, D, s2, method)
    return dict(s2=s2, beta=beta, se=np.sqrt(np.diag(C)), eblup=eblup, mse=mse,
                ll=fh_ref.log_likelihood(X, y, D, s2, beta))


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_fit_matches_independent_dense_likelihood(method):
    df = _frame()
    res = AreaLevel(df).fh(y="y", x=["x1", "x2"], area="area", variance="var",
                           method=method.lower())
    order = np.argsort(df["area"].to_numpy())
    X = np.column_stack([np.ones(df.height), df["x1"], df["x2"]])
    ref = _reference_fit(X, df["y"].to_numpy(), df["var"].to_numpy(), method)

    assert res.stats.method == method
    assert res.stats.sigma_u**2 == pytest.approx(ref["s2"], rel=1e-3)
    assert [f.term for f in res.fixed_effects] == ["Intercept", "x1", "x2"]
    np.testing.assert_allclose([f.est for f in res.fixed_effects], ref["beta"], rtol=1e-4)
    np.testing.assert_allclose([f.se for f in res.fixed_effects], ref["se"], rtol=1e-4)
    assert res.stats.log_likelihood == pytest.approx(ref["ll"], abs=1e-4)
    k = 4
    assert res.stats.aic == pytest.approx(-2 * ref["ll"] + 2 * k, abs=1e-4)
    assert res.stats.bic == pytest.approx(-2 * ref["ll"] + k * np.log(df.height), abs=1e-4)

    preds = res.prediction
    assert [p.area for p in preds] == sorted(df["area"].to_list())
    np.testing.assert_allclose([p.pred for p in preds], ref["eblup"][order], rtol=1e-5)
    np.testing.assert_allclose([p.mse for p in preds], ref["mse"][order], rtol=1e-3)
    p0 = preds[0]
    assert p0.indicator == "mean"
    assert p0.cv == pytest.approx(np.sqrt(p0.mse) / p0.pred)
    assert p0.uci - p0.lci == pytest.approx(2 * 1.96 * np.sqrt(p0.mse))

    fe = res.fixed_effects[1]
    assert fe.t_score == pytest.approx(fe.est / fe.se)
    assert fe.p_value == pytest.approx(2 * norm.sf(abs(fe.t_score)))
    assert res.random_effects.term == "Area" and res.random_effects.se > 0
    assert res.stats.n_obs == res.stats.n_areas == df.height and res.stats.sigma_e == 0.0


def test_intercept_only_model_when_no_covariate_resolves():
    df = _frame(m=40, seed=2)
    res = AreaLevel(df).fh(y="y", x=[], area="area", variance="var")
    ref = _reference_fit(np.ones((df.height, 1)), df["y"].to_numpy(), df["var"].to_numpy(), "REML")
    assert [f.term for f in res.fixed_effects] == ["Intercept"]
    assert res.fixed_effects[0].est == pytest.approx(ref["beta"][0], rel=1e-5)
    assert res.stats.sigma_u**2 == pytest.approx(ref["s2"], rel=1e-3)
    order = np.argsort(df["area"].to_numpy())
    np.testing.assert_allclose([p.mse for p in res.prediction], ref["mse"][order], rtol=1e-3)


def test_bootstrap_mse_is_reproducible_and_on_callers_scale():
    from qelvo_sae.kernels.mse.bootstrap_area import mse_bootstrap_area_fh

    df = _frame(m=20, seed=4, p=1)
    model = AreaLevel(df)
    kw = dict(y="y", x="x1", area="area", variance="var", mse="bootstrap", n_reps=50)
    a = model.fh(**kw, rstate=7)
    b = model.fh(**kw, rstate=7)
    c = model.fh(**kw, rstate=8)
    assert a.model_type == "Fay-Herriot (MSE: Bootstrap)"
    assert [p.mse for p in a.prediction] == [p.mse for p in b.prediction]
    assert [p.mse for p in a.prediction] != [p.mse for p in c.prediction]
    # Point estimates do not depend on the MSE method.
    analytical = model.fh(y="y", x="x1", area="area", variance="var")
    assert [p.pred for p in a.prediction] == [p.pred for p in analytical.prediction]

    # The same replicates run on the caller's own scale give the same MSE:
    # catches a wrong rescaling of the bootstrap result.
    # (Padded to the areas' size bucket, as the estimator pads them.)
    X = np.column_stack([np.ones(df.height), df["x1"]])
    beta = np.array([f.est for f in a.fixed_effects])
    raw = mse_bootstrap_area_fh(
        padded(X), padded(df["var"].to_numpy(), fill=1.0), beta,
        a.stats.sigma_u, "REML", 50, jax.random.PRNGKey(seed_from_random_state(7)),
        progress_bar=False, mask=bucket_mask(df.height, bool),
    )
    order = np.argsort(df["area"].to_numpy())
    np.testing.assert_allclose([p.mse for p in a.prediction], np.asarray(raw)[order], rtol=1e-4)


def test_numpy_integers_count_and_seed_as_ints():
    df = _frame(m=20, seed=4, p=1)
    kw = dict(y="y", x="x1", area="area", variance="var", mse="bootstrap")
    a = AreaLevel(df).fh(**kw, n_reps=50, rstate=7)
    b = AreaLevel(df).fh(**kw, n_reps=np.int64(50), rstate=np.uint32(7))
    assert [p.mse for p in a.prediction] == [p.mse for p in b.prediction]


def test_option_aliases_and_area_terms():
    df = _frame(m=15, seed=5, p=1)
    model = AreaLevel(df.lazy())
    r1 = model.fh("y", x=Feature("x1"), area=Feature("area"), variance="var",
                  method="  Restricted Maximum Likelihood ", mse="Prasad Rao")
    assert r1.stats.method == "REML" and r1.model_type == "Fay-Herriot (MSE: Prasad-Rao)"
    r2 = model.fh("y", x=["x1"], area="area", variance="var", method="Maximum_Likelihood")
    assert r2.stats.method == "ML"
    assert model.fitted is r2


@pytest.mark.parametrize("x", [
    np.array(["x1", "x2"]),
    np.array(["x1", "x2"], dtype=object),  # as a pandas Index gives its names
    pl.Series("names", ["x1", "x2"]),
])
def test_covariate_names_as_an_array_fit_as_their_list(x):
    """An array or Series of names is the list of its names (a numpy array
    was one column named "['x1' 'x2']", a Series one named after the Series)."""
    df = _frame()
    want = AreaLevel(df).fh(y="y", x=["x1", "x2"], area="area", variance="var")
    got = AreaLevel(df).fh(y="y", x=x, area="area", variance="var")
    assert [f.term for f in got.fixed_effects] == ["Intercept", "x1", "x2"]
    assert got.fixed_effects == want.fixed_effects
    assert got.prediction == want.prediction and got.stats == want.stats


def _fails(model, exc, **kw):
    base = dict(y="y", x=["x1", "x2"], area="area", variance="var")
    base.update(kw)
    with pytest.raises(exc) as info:
        model.fh(**base)
    return info.value


COLUMNS = "The columns of the area-level data are: 'area', 'y', 'var', 'x1', 'x2'."


@pytest.mark.parametrize("override, named", [
    ({"y": "Y"}, "'Y' (given as y; did you mean 'y'?)"),
    ({"x": ["x1", "nope"]}, "'nope' (given as x)"),
    ({"x": [Feature("x1"), Feature("x9 ")]}, "'x9 ' (given as x)"),
    ({"x": Cat("g")}, "'g' (given as x)"),
    ({"variance": " var"}, "' var' (given as variance; did you mean 'var'?)"),
    ({"area": "nope", "y": "nope"}, "'nope' (given as area and y)"),
])
def test_missing_columns_error(override, named):
    """The argument that names a missing column is told, without polars' query plan."""
    model = AreaLevel(_frame(m=10))
    err = _fails(model, ModelError, **override)
    assert err.title == "Missing columns" and err.code == "MISSING_COLUMN"
    assert err.detail == f"Not a column of the area-level data: {named}. {COLUMNS}"
    assert model.fitted is None


def test_errors_leave_previous_result_in_place(monkeypatch):
    df = _frame(m=12)
    model = AreaLevel(df.with_columns(pl.when(pl.col("area") > 0).then(None)
                                      .otherwise(pl.col("y")).alias("y_null")))
    first = model.fh(y="y", x=["x1", "x2"], area="area", variance="var")

    err = _fails(model, ModelError, y="y_null", drop_nulls=True)
    assert (err.title, err.detail) == ("Empty dataset", "Dataset empty.")

    for kw, msg in [
        (dict(method="bayes", mse="nope"),
         "method='bayes' is not recognised. Expected one of ['ML', 'REML'] (case-insensitive)."),
        (dict(mse="jackknife"),
         "mse='jackknife' is not recognised. Expected one of ['analytical', 'bootstrap'] "
         "(case-insensitive)."),
    ]:
        err = _fails(model, ValueError, **kw)
        assert str(err) == msg and err.__cause__ is None

    monkeypatch.setattr(area_mod, "fit_fay_herriot_sorted", _failed_fit(1))
    err = _fails(model, ModelError)
    assert err.title == "Optimization failed"
    assert model.fitted is first


def _failed_fit(status):
    def fit(X, y, D, mask, reml, tol=1e-4, max_iter=100, moderate=None):
        N, p = X.shape
        opt = OptimizationResult(
            params=jnp.zeros(p + 1), hessian_inv=jnp.eye(p + 1), fun=jnp.array(0.0),
            success=jnp.array(False), message=jnp.array(status),
        )
        return opt, GLS(jnp.zeros((N, p)), jnp.zeros(p), jnp.eye(p), jnp.eye(p))
    return fit


@pytest.mark.parametrize("status,title,detail_has", [
    (1, "Optimization failed",
     ["used all max_iter=7 steps", "within tol=0.001", "Raise max_iter or loosen tol."]),
    (2, "Optimization failed", ["REML loss came out NaN", "'y'", "'var'"]),
    (3, "Optimization failed", ["kept falling as sigma_u^2 grew", "'var' are too small"]),
    (4, "Unbounded likelihood",
     ["0 area(s) have sampling variance 0 in 'var'", "restricted likelihood grows without"]),
])
def test_failed_fit_says_what_happened(status, title, detail_has, monkeypatch):
    monkeypatch.setattr(area_mod, "fit_fay_herriot_sorted", _failed_fit(status))
    err = _fails(AreaLevel(_frame(m=12)), ModelError, tol=1e-3, max_iter=7)
    assert err.title == title
    for part in detail_has:
        assert part in err.detail


def _set(col, rows, value):
    """Frame edit: put `value` into column `col` at the given row positions."""
    def edit(df):
        hit = pl.int_range(pl.len()).is_in(rows)
        return df.with_columns(pl.when(hit).then(value).otherwise(pl.col(col)).alias(col))
    return edit


def _codes(df, codes):
    """The area column as text, the given rows holding the given codes."""
    area = pl.col("area").cast(pl.String)
    for row, code in codes.items():
        area = pl.when(pl.int_range(pl.len()) == row).then(pl.lit(code)).otherwise(area)
    return df.with_columns(area.alias("area"))


_NAN_TITLE = "Input data contains NaNs"
_X_TAKES = ("x takes a column name (a str) or a term such as Feature or Cat, or a sequence of "
            "them; got ")


@pytest.mark.parametrize("edit,kw,exc,title,detail_has", [
    (_set("y", [2], float("nan")), {}, ModelError, _NAN_TITLE, ["'y'."]),
    (_set("x2", [0], float("inf")), {}, ModelError, _NAN_TITLE, ["'x2'."]),
    (_set("var", [5], None), {}, ModelError, _NAN_TITLE, ["'var'.", "drop_nulls"]),
    # drop_nulls removes nulls only: a NaN outcome and an infinite variance stay.
    (lambda df: _set("var", [1], float("-inf"))(_set("y", [7], float("nan"))(df)),
     {"drop_nulls": True}, ModelError, _NAN_TITLE, ["'y', 'var'."]),
    (_set("var", [0, 4], -0.5), {}, ModelError, "Negative variances",
     ["2 of 12 sampling variances in 'var'"]),
    (lambda df: df.head(1), {"x": []}, ModelError, "Too few areas",
     ["1 area(s) for 1 coefficients"]),
    (lambda df: df.head(3), {}, ModelError, "Too few areas", ["3 area(s) for 3 coefficients"]),
    (lambda df: df, {"mse": "bootstrap", "n_reps": 0}, ValueError, None,
     ["n_reps must be at least 1 for the bootstrap MSE; got n_reps=0."]),
    (lambda df: df, {"mse": "bootstrap", "n_reps": -5}, ValueError, None, ["got n_reps=-5"]),
    # A Boolean or non-integer replicate count names the argument.
    (lambda df: df, {"mse": "bootstrap", "n_reps": True}, TypeError, None, ["n_reps", "bool"]),
    (lambda df: df, {"mse": "bootstrap", "n_reps": 2.5}, TypeError, None,
     ["n_reps must be an int for the bootstrap MSE; got float 2.5."]),
    (lambda df: df, {"mse": "bootstrap", "n_reps": 10.0}, TypeError, None,
     ["n_reps must be an int for the bootstrap MSE; got float 10.0."]),
    (lambda df: df, {"mse": "bootstrap", "n_reps": "10"}, TypeError, None, ["n_reps", "str"]),
    (lambda df: df, {"mse": "bootstrap", "n_reps": 2**40}, ValueError, None,
     ["n_reps must be at most 16777216 for the bootstrap MSE; got n_reps=1099511627776: the "
      "random key of every draw is made before the first one runs and held in memory"]),
    (lambda df: df, {"mse": "bootstrap", "n_reps": 10**20}, ValueError, None,
     ["got n_reps=100000000000000000000"]),
    # The optimiser's options and the random state, before the data are read.
    (lambda df: df.drop("x2"), {"tol": float("nan")}, ValueError, None,
     ["tol must be a finite number above 0; got tol=nan."]),
    (lambda df: df, {"tol": float("inf")}, ValueError, None, ["got tol=inf."]),
    (lambda df: df, {"tol": 0}, ValueError, None, ["got tol=0."]),
    (lambda df: df, {"tol": "tight"}, TypeError, None, ["tol must be a number; got str."]),
    (lambda df: df, {"tol": False}, TypeError, None, ["tol must be a number; got bool."]),
    (lambda df: df, {"max_iter": -1}, ValueError, None,
     ["max_iter must be at least 1; got max_iter=-1."]),
    (lambda df: df, {"max_iter": 1.5}, TypeError, None, ["max_iter must be an int; got float 1.5."]),
    (lambda df: df, {"max_iter": 2**31}, ValueError, None,
     ["max_iter must be at most 2147483647; got max_iter=2147483648: the optimiser counts "
      "its iterations in 32-bit integers."]),
    (lambda df: df, {"rstate": -1}, ValueError, None,
     ["an integer rstate must lie in [0, 2**63); got -1"]),
    (lambda df: df, {"rstate": np.bool_(True)}, TypeError, None, ["rstate must be an int"]),
    # Each of y, area and variance names one column.
    (lambda df: df, {"y": ["y"]}, TypeError, None,
     ["y takes one column name (a str); got list ['y']."]),
    (lambda df: df, {"variance": ["var"]}, TypeError, None,
     ["variance takes one column name (a str); got list ['var']."]),
    (lambda df: df, {"area": pl.col("area")}, TypeError, None,
     ['area takes one column name (a str, or a term such as Feature or RE); got Expr '
      'col("area").']),
    (lambda df: df, {"area": None}, TypeError, None,
     ["area takes one column name (a str, or a term such as Feature or RE); got NoneType "
      "None."]),
    # Covariates: names and terms only, an array of names of one dimension;
    # refused before the columns are looked up.
    (lambda df: df, {"x": [pl.col("x1")]}, TypeError, None, [_X_TAKES + 'Expr col("x1").']),
    (lambda df: df, {"x": np.array([["x1"], ["x2"]])}, TypeError, None,
     [_X_TAKES + "ndarray of shape (2, 1)."]),
    (lambda df: df, {"x": [pl.Series(["x1", "x2"])]}, TypeError, None,
     [_X_TAKES + "Series shape: (2,)..."]),
    # One column in two roles.
    (lambda df: df, {"x": ["x1", "y"]}, ModelError, "Duplicate columns",
     ["'y' is used twice: as the outcome and as a covariate"]),
    (lambda df: df, {"x": ["x1", "var"]}, ModelError, "Duplicate columns",
     ["'var' is used twice: as a covariate and as the sampling variance"]),
    (lambda df: df, {"x": ["area", "x1"]}, ModelError, "Duplicate columns",
     ["'area' is used twice: as the area column and as a covariate"]),
    (lambda df: df, {"x": ["x1", "x1"]}, ModelError, "Duplicate columns",
     ["'x1' is used twice as a covariate"]),
    (lambda df: df, {"variance": "y"}, ModelError, "Duplicate columns",
     ["'y' is used twice: as the outcome and as the sampling variance"]),
    # Text and Boolean columns.
    (lambda df: df.with_columns(pl.col("var").cast(pl.String)), {}, ModelError,
     "Non-numeric column", ["sampling variance 'var'", "String"]),
    (lambda df: df.with_columns(pl.col("var") > 0.5), {}, ModelError,
     "Non-numeric column", ["sampling variance 'var'", "Boolean"]),
    (lambda df: df.with_columns(pl.col("x2").cast(pl.String)), {}, ModelError,
     "Non-numeric column", ["Covariate 'x2' (String)"]),
    # Area codes polars cannot compare as text: Python objects, lists.
    (lambda df: df.with_columns(pl.Series("area", [(a,) for a in df["area"]], pl.Object)), {},
     ModelError, "Invalid area column",
     ["The area column 'area' of the area-level data holds Object values, which cannot serve "
      "as area codes. Give each area a number or a text code."]),
    (lambda df: df.with_columns(pl.concat_list("area")), {}, ModelError, "Invalid area column",
     ["'area' of the area-level data holds List(Int64) values"]),
    # Area labels: missing (a NaN id is one, as in the unit-level fits), repeated.
    (_set("area", [3], None), {}, ModelError, "Missing area ids", ["1 null value(s)"]),
    (lambda df: _set("area", [3, 5], float("nan"))(df.with_columns(pl.col("area") * 1.0)),
     {}, ModelError, "Missing area ids",
     ["The area column 'area' has 2 null value(s) in the area-level data. Set drop_nulls=True "
      "or fill them."]),
    (lambda df: _set("area", [4, 7], pl.col("area").first())(df), {}, ModelError,
     "Data not aggregated", ["12 rows for 10 areas", "area(s) 5 appear more than once"]),
    # Area codes read as in the unit-level fits: one number written three
    # ways is one area, repeated; text codes that differ only by a ".0" are
    # refused as ambiguous.
    (lambda df: _codes(df, {2: "70", 5: " 070 ", 8: "+70.0", 9: "-4", 10: "-04e0"}), {},
     ModelError, "Data not aggregated",
     ["12 rows for 9 areas; area(s) '70' (also written ' 070 ', '+70.0'), '-4' (also written "
      "'-04e0') appear more than once"]),
    # Bytes are read as the text they spell, as in the unit-level fits.
    (lambda df: _codes(df, {2: "70", 5: "070"}).with_columns(pl.col("area").cast(pl.Binary)),
     {}, ModelError, "Data not aggregated",
     ["12 rows for 11 areas; area(s) b'70' (also written b'070') appear more than once"]),
    (lambda df: _codes(df, {0: "R3", 1: "R3.0", 3: "0B", 4: "00B"}), {}, ModelError,
     "Ambiguous area codes",
     ["The area column 'area' of the area-level data holds codes that differ only in leading "
      "zeros or a trailing '.0' but are not numbers: '00B', '0B'; 'R3', 'R3.0'."]),
    # A categorical term on a float column: NaN is no level of its own.
    (lambda df: _set("g", [2], float("nan"))(df.with_columns(
        (pl.col("x2") > 3.0).cast(pl.Float64).alias("g"))), {"x": ["x1", Cat("g")]},
     ModelError, _NAN_TITLE, ["Missing or non-finite values found in 'g'."]),
    (lambda df: df.with_columns(pl.Series("region", ["a", "b", "c"] * 4)),
     {"x": ["x1", Cat("region", ref="d")]}, ModelError, "Unknown reference level",
     ["The reference level 'd' of Cat('region') does not occur in the column 'region'; its "
      "levels are 'a', 'b', 'c'."]),
    # A missing category is reported under its column, not under a dummy.
    (lambda df: _set("region", [2], None)(df.with_columns(
        pl.Series("region", ["a", "b", "c"] * 4))), {"x": ["x1", Cat("region")]},
     ModelError, _NAN_TITLE, ["found in 'region'."]),
])
def test_unusable_input_is_rejected_before_fitting(edit, kw, exc, title, detail_has, monkeypatch):
    def must_not_fit(*args, **kwargs):
        raise AssertionError("the fit ran on unusable input")

    monkeypatch.setattr(area_mod, "fit_fay_herriot_sorted", must_not_fit)
    df = edit(_frame(m=12))
    before = df.clone()
    model = AreaLevel(df)
    err = _fails(model, exc, **kw)
    text = err.detail if title is not None else str(err)
    if title is not None:
        assert err.title == title
    for part in detail_has:
        assert part in text
    assert same_frame(df, before) and model.fitted is None


def test_zero_variance_is_valid_and_keeps_the_direct_estimate():
    df = _set("var", [3], 0.0)(_frame(m=12))
    res = AreaLevel(df).fh(y="y", x=["x1", "x2"], area="area", variance="var")
    area = df["area"][3]
    pred = next(p for p in res.prediction if p.area == area)
    # With no sampling error the EBLUP is the direct estimate, known exactly.
    assert pred.pred == pytest.approx(df["y"][3]) and pred.mse == pytest.approx(0.0, abs=1e-12)
    assert all(p.mse > 0 for p in res.prediction if p.area != area)


@pytest.mark.parametrize("bad", [{"y": [1.0]}, [1, 2], "frame.csv", None])
def test_constructor_rejects_non_polars_input(bad):
    with pytest.raises(TypeError) as info:
        AreaLevel(bad)
    assert str(info.value) == (
        "AreaLevel takes a Polars DataFrame or LazyFrame with one row per area. "
        "To start from a qelvo.Sample, aggregate it first with "
        "sample.estimation.<statistic>(y=..., by=<area>) and pass the result."
    )


def test_constructor_suggests_converting_a_pandas_frame():
    # Recognised by its module, as a real pandas frame would be.
    frame = type("DataFrame", (), {"__module__": "pandas.core.frame"})()
    with pytest.raises(TypeError, match=r"pass the result\. data is a pandas DataFrame: "
                       r"convert it with pl\.from_pandas\(data\)\.$"):
        AreaLevel(frame)


def test_new_object_state():
    lf = _frame(m=5).lazy()
    model = AreaLevel(lf)
    assert model.fitted is None and isinstance(model._data, pl.LazyFrame)
    with pytest.raises(AttributeError):
        model.other = 1


_DAYS = [datetime.date(2024, 3, d) for d in (9, 10, 2, 1, 30, 4, 5, 6, 7, 8)]


@pytest.mark.parametrize("dtype,labels,numeric", [
    (pl.Int32, None, True),
    (pl.String, None, True),
    (pl.String, ["9", "10", "2", "1", "30", "4", "5", "6", "7", "8"], True),
    # Labels that the export writes as text must come back in their own type.
    (pl.Date, _DAYS, False),
    (pl.Datetime("us", "Europe/Berlin"),
     [datetime.datetime(2024, 3, 1, h, 30, tzinfo=datetime.timezone.utc) for h in range(10)],
     False),
    (pl.Time, [datetime.time(h, 15) for h in range(10)], False),
    (pl.Duration("ms"), [datetime.timedelta(days=d, seconds=1) for d in range(10)], False),
    (pl.Binary, [f"a{i}".encode() for i in range(10)], False),
])
def test_predictions_round_trip_area_dtype_and_order(dtype, labels, numeric):
    df = _frame(m=10, seed=9)
    if labels is not None:
        df = df.with_columns(pl.Series("area", labels))
    df = df.with_columns(pl.col("area").cast(dtype))
    res = AreaLevel(df).fh(y="y", x=["x1", "x2"], area="area", variance="var")
    out = res.to_polars("predictions")
    assert out.schema["area"] == dtype
    assert sorted(out["area"].to_list()) == sorted(df["area"].to_list())
    assert out["area"].to_list() == [p.area for p in res.prediction]
    if numeric:
        keys = [float(a) for a in out["area"].to_list()]
        assert keys == sorted(keys)


def test_panel_renders():
    res = AreaLevel(_frame(m=15)).fh(y="y", x=["x1", "x2"], area="area", variance="var")
    text = str(res)
    assert "Fay-Herriot (MSE: Prasad-Rao)" in text and "Intercept" in text
    buf = io.StringIO()
    Console(file=buf, width=100).print(res)
    assert "x2" in buf.getvalue()


@pytest.mark.parametrize("cache_dir", ["", "/tmp/qelvo_sae_test_cache"])
def test_models_import_configures_jax(cache_dir):
    import json
    import os
    import subprocess
    import sys

    code = (
        "import json, jax\n"
        "before = jax.config.jax_compilation_cache_dir\n"
        "import qelvo_sae.models as m\n"
        "print(json.dumps([jax.config.jax_enable_x64, m.__all__, before,"
        " jax.config.jax_compilation_cache_dir,"
        " jax.config.jax_persistent_cache_min_compile_time_secs]))\n"
    )
    env = dict(os.environ, JAX_COMPILATION_CACHE_DIR=cache_dir, JAX_ENABLE_X64="0")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                         text=True, check=True).stdout
    x64, names, before, after, min_secs = json.loads(out)
    assert x64 is True and names == ["AreaLevel", "UnitLevel"]
    if cache_dir:
        assert (after, min_secs) == (cache_dir, 0.0)
    else:
        assert after == before


def _summary(res):
    return dict(
        beta=np.array([f.est for f in res.fixed_effects]),
        se=np.array([f.se for f in res.fixed_effects]),
        s2=res.stats.sigma_u**2, s_se=res.random_effects.se,
        pred=np.array([p.pred for p in res.prediction]),
        mse=np.array([p.mse for p in res.prediction]),
    )


@pytest.mark.parametrize("mse", ["analytical", "bootstrap"])
@pytest.mark.parametrize("change,x_factor,y_factor", [
    (pl.col("x1") + 1e5, 1.0, 1.0),
    (pl.col("x1") + 1e8, 1.0, 1.0),
    (pl.col("x1") * 1e-4, 1e-4, 1.0),
    (pl.col("x1") * 1e4, 1e4, 1.0),
    (None, 1.0, 1e-4),
    (None, 1.0, 1e4),
])
def test_results_free_of_covariate_offset_and_units(change, x_factor, y_factor, mse):
    # A large covariate offset used to let the ridge of the GLS step pull the
    # slope towards 0; units of x or y must not matter either.
    df = _frame(m=20, seed=4, p=1)
    kw = dict(y="y", x="x1", area="area", variance="var", mse=mse, n_reps=50, rstate=7)
    base = _summary(AreaLevel(df).fh(**kw))
    if change is not None:
        df = df.with_columns(change.alias("x1"))
    df = df.with_columns(pl.col("y") * y_factor, pl.col("var") * y_factor**2)
    got = _summary(AreaLevel(df).fh(**kw))
    rel = dict(rtol=1e-6)
    # The slope and its SE scale with y / x; the intercept takes up the offset.
    np.testing.assert_allclose(got["beta"][1:], base["beta"][1:] * y_factor / x_factor, **rel)
    np.testing.assert_allclose(got["se"][1:], base["se"][1:] * y_factor / x_factor, **rel)
    assert got["s2"] == pytest.approx(base["s2"] * y_factor**2, rel=1e-6)
    assert got["s_se"] == pytest.approx(base["s_se"] * y_factor, rel=1e-6)
    np.testing.assert_allclose(got["pred"], base["pred"] * y_factor, **rel)
    np.testing.assert_allclose(got["mse"], base["mse"] * y_factor**2, **rel)


def _small_area_variance_frame(m, s2, seed):
    # Sampling variances over two orders of magnitude and a small area
    # variance: where strong covariates leave little between-area variation.
    rng = np.random.default_rng(seed)
    D = np.exp(rng.uniform(np.log(0.1), np.log(10), m))
    rng.normal(size=m)
    x = rng.normal(size=m)
    y = 1 + 0.5 * x + rng.normal(0, np.sqrt(s2), m) + rng.normal(0, np.sqrt(D))
    return pl.DataFrame({"area": np.arange(1, m + 1), "y": y, "x1": x, "var": D})


@pytest.mark.parametrize("method", ["REML", "ML"])
@pytest.mark.parametrize("m,s2,seed", [(200, 0.02, 0), (30, 0.0, 1)])
def test_small_and_zero_area_variance_match_independent_fit(method, m, s2, seed):
    df = _small_area_variance_frame(m, s2, seed)
    res = AreaLevel(df).fh(y="y", x="x1", area="area", variance="var", method=method.lower())
    X = np.column_stack([np.ones(m), df["x1"]])
    ref = _reference_fit(X, df["y"].to_numpy(), df["var"].to_numpy(), method)
    if ref["s2"] == 0.0:
        assert res.stats.sigma_u == 0.0 and res.random_effects.se == 0.0
    else:
        assert res.stats.sigma_u**2 == pytest.approx(ref["s2"], rel=1e-3)
    np.testing.assert_allclose([p.pred for p in res.prediction], ref["eblup"], rtol=1e-4)
    np.testing.assert_allclose([p.mse for p in res.prediction], ref["mse"], rtol=1e-3)
    if method == "ML":
        assert res.stats.log_likelihood >= ref["ll"] - 1e-6


@pytest.mark.parametrize("missing", [None, float("nan")])
def test_missing_area_label_is_dropped_with_drop_nulls(missing):
    df = _set("area", [3], missing)(_frame(m=12).with_columns(pl.col("area") * 1.0))
    res = AreaLevel(df).fh(y="y", x=["x1", "x2"], area="area", variance="var", drop_nulls=True)
    keys = [p.area for p in res.prediction]
    assert len(keys) == 11 and all(np.isfinite(keys)) and keys == sorted(keys)


@pytest.mark.parametrize("stored", [
    dict(y=pl.col("y").cast(pl.Float32), x1=(pl.col("x1") + 1e5).cast(pl.Float32),
         x2=pl.col("x2").cast(pl.Float32), var=pl.col("var").cast(pl.Float32)),
    dict(y=(pl.col("y") * 100).round().cast(pl.Int32),
         x1=(pl.col("x1") * 1e3 + 1e9).round().cast(pl.Int64),
         x2=(pl.col("x2") * 10).round().cast(pl.UInt8),
         var=(pl.col("var") * 1e4).round().cast(pl.UInt16)),
], ids=["Float32", "integers"])
def test_float32_and_integer_columns_give_the_results_of_their_float64_copies(stored):
    """Outcome, covariates and sampling variances stored as Float32 or
    integers give, bit for bit, the fit of the same values cast to Float64
    beforehand."""
    df = _frame().with_columns(e.alias(c) for c, e in stored.items())
    kw = dict(y="y", x=["x1", "x2"], area="area", variance="var")
    got, want = AreaLevel(df).fh(**kw), AreaLevel(float64_copy(df)).fh(**kw)
    assert [(p.area, p.pred, p.mse) for p in got.prediction] == [
        (p.area, p.pred, p.mse) for p in want.prediction]
    assert [(f.est, f.se) for f in got.fixed_effects] == [
        (f.est, f.se) for f in want.fixed_effects]
    assert got.stats == want.stats


@pytest.mark.parametrize("lazy", [False, True])
def test_rows_dropped_for_nulls_are_logged(caplog, lazy):
    """drop_nulls logs, as an info, how many rows it dropped: those areas
    get no estimate. Nothing is logged when it drops none."""
    df = _set("y", [2], None)(_set("var", [5], None)(_frame(m=12)))
    frame = (lambda f: f.lazy()) if lazy else (lambda f: f)
    kw = dict(y="y", x=["x1", "x2"], area="area", variance="var", drop_nulls=True)
    with caplog.at_level("INFO", logger="qelvo_sae.models.area"):
        res = AreaLevel(frame(df)).fh(**kw)
        AreaLevel(frame(df.drop_nulls())).fh(**kw)
    assert len(res.prediction) == 10
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [(
        "qelvo_sae.models.area", logging.INFO,
        "drop_nulls=True dropped 2 of 12 rows of the area-level data, which hold a null in the "
        "area, outcome, covariate or variance columns: those areas get no estimate.")]


def _fit_arrays(X, y, D, method="reml", **kw):
    """Fit the areas 0 .. m-1 given as arrays; predictions come back in that order."""
    cols = {"area": np.arange(len(y)), "y": y, "var": D}
    cols.update({f"x{j}": X[:, j] for j in range(1, X.shape[1])})
    x = [f"x{j}" for j in range(1, X.shape[1])]
    return AreaLevel(pl.DataFrame(cols)).fh(y="y", x=x, area="area", variance="var",
                                            method=method, **kw)


def _line_frame(m, seed, s2, D):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=m)
    X = np.column_stack([np.ones(m), x])
    return X, 1 + 0.5 * x + np.sqrt(s2) * rng.normal(size=m) + np.sqrt(D) * rng.normal(size=m)


@pytest.mark.parametrize("lo,hi,s2", [(1e-7, 1e7, 0.0), (1e-12, 1e12, 1.0)])
def test_sampling_variances_over_many_orders_of_magnitude(lo, hi, s2):
    # No floor on sigma_u^2 + D: the most precise areas keep their own
    # estimates with MSEs of the order of their sampling variances.
    D = np.exp(np.random.default_rng(21).uniform(np.log(lo), np.log(hi), 100))
    X, y = _line_frame(100, 22, s2, D)
    res = _fit_arrays(X, y, D)
    ref = _reference_fit(X, y, D, "REML")
    if ref["s2"] == 0.0:
        assert res.stats.sigma_u == 0.0
    else:
        assert res.stats.sigma_u**2 == pytest.approx(ref["s2"], rel=1e-4)
    pred = np.array([p.pred for p in res.prediction])
    mse = np.array([p.mse for p in res.prediction])
    assert np.max(np.abs(pred - ref["eblup"]) / np.sqrt(ref["mse"])) < 1e-4
    np.testing.assert_allclose(mse, ref["mse"], rtol=1e-4)
    i = np.argmin(D)
    assert mse[i] == pytest.approx(ref["mse"][i], rel=1e-6)
    if s2 > 0:
        assert abs(pred[i] - y[i]) < 2 * np.sqrt(D[i]) and mse[i] < 2 * D[i]


def test_fit_is_that_of_exact_gls_where_a_ridge_would_matter():
    # Sampling variances far above the spread of y: X'V^-1X is tiny.
    X, y = _line_frame(100, 23, 0.0, 1.0)
    y = 1 + 2.0 * X[:, 1] + (y - 1 - 0.5 * X[:, 1])
    D = np.full(100, 1e10)
    res = _fit_arrays(X, y, D)
    ref = _reference_fit(X, y, D, "REML")
    np.testing.assert_allclose([f.est for f in res.fixed_effects], ref["beta"], rtol=1e-8)
    np.testing.assert_allclose([f.se for f in res.fixed_effects], ref["se"], rtol=1e-8)
    # Two covariates correlated 1 - 7.5e-11.
    rng = np.random.default_rng(24)
    X3 = np.column_stack([X, X[:, 1] + np.sqrt(1.5e-10) * rng.normal(size=100)])
    D = rng.uniform(0.5, 1.5, 100)
    y = X3 @ np.array([1.0, 0.5, 0.3]) + rng.normal(size=100) + np.sqrt(D) * rng.normal(size=100)
    res = _fit_arrays(X3, y, D)
    assert res.stats.sigma_u**2 == pytest.approx(_reference_fit(X3, y, D, "REML")["s2"], rel=1e-4)


def test_area_without_sampling_error_when_sigma_u_is_zero():
    # Under-dispersed data and one area known exactly, on the regression
    # line: REML puts sigma_u at 0, and the limit there is that area's own
    # value with MSE 0; the others get the synthetic estimate of the fit
    # through it.
    D = np.random.default_rng(25).uniform(0.5, 2.0, 40)
    X, y = _line_frame(40, 26, 0.0, 0.3 * D)
    D[5] = 0.0
    y[5] = 1 + 0.5 * X[5, 1]
    res = _fit_arrays(X, y, D)
    assert res.stats.sigma_u == 0.0 and res.random_effects.se == 0.0
    pred = np.array([p.pred for p in res.prediction])
    mse = np.array([p.mse for p in res.prediction])
    assert pred[5] == y[5] and mse[5] == 0.0
    tiny = 1e-10 * D[D > 0].min()
    eblup, mse_ref, beta, _ = fh_ref.predict(X, y, D, tiny, "REML")
    # The limit of the textbook terms, except that the exact area carries no
    # information on sigma_u^2: its variance is 2 / sum D^-2 over the others.
    V = tiny + D
    others = D > 0
    g3_limit = (D / V) ** 2 * (2.0 / np.sum(V**-2.0)) / V
    g3 = np.where(others, 2.0 / np.sum(D[others] ** -2.0) / np.where(others, D, 1.0), 0.0)
    mse_ref = mse_ref - 2 * g3_limit + 2 * g3
    np.testing.assert_allclose([f.est for f in res.fixed_effects], beta, rtol=1e-7)
    np.testing.assert_allclose(pred, eblup, rtol=1e-7)
    np.testing.assert_allclose(mse, mse_ref, rtol=1e-6, atol=1e-7 * mse_ref.max())
    # Its density is infinite in the limit, and so is the likelihood.
    assert res.stats.log_likelihood == np.inf
    # Under ML that area makes the likelihood unbounded as sigma_u -> 0.
    err = pytest.raises(ModelError, _fit_arrays, X, y, D, method="ml").value
    assert err.title == "Unbounded likelihood"
    assert err.detail.startswith("1 area(s) have sampling variance 0 in 'var'")


def test_outcomes_that_leave_no_estimate_are_refused():
    X, y = _line_frame(30, 27, 1.0, 1.0)
    # Every area known exactly and all equal: no maximum of the likelihood.
    err = pytest.raises(ModelError, _fit_arrays, X, np.full(30, 4.2), np.zeros(30)).value
    assert err.title == "Unbounded likelihood" and "30 area(s)" in err.detail
    # One outcome of 1e160: sigma_u^2 and the MSEs would exceed float64.
    y[3] = 1e160
    err = pytest.raises(ModelError, _fit_arrays, X, y, np.ones(30)).value
    assert err.title == "Outcome out of range" and "'y'" in err.detail


def _dropped_warnings(caplog):
    return [r.getMessage() for r in caplog.records
            if r.name == "qelvo_sae.models.area" and "does not identify" in r.getMessage()]


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_columns_the_design_cannot_identify_are_left_out(method, caplog):
    # A constant that is not exact in binary (its standard deviation is not
    # 0), a large one, and multiples of a covariate with and without an
    # offset: the fit is that of the design without them, which R's lm
    # would give; they are reported in their places with no standard error,
    # and named in one warning.
    df = _frame(m=12)
    df = df.with_columns(c=pl.lit(0.1), big=pl.lit(1e6 + 0.1), k=2 * pl.col("x1"),
                         k3=2 * pl.col("x1") - 3)
    with caplog.at_level("WARNING", logger="qelvo_sae.models.area"):
        res = AreaLevel(df).fh(y="y", x=["c", "x1", "k", "big", "x2", "k3"], area="area",
                               variance="var", method=method.lower())
    assert _dropped_warnings(caplog) == [
        "The design does not identify covariates 'c', 'k', 'big', 'k3': dropping 4 columns; "
        "their coefficients are reported as 0 with no standard error, and the fit is that of "
        "the design without them. Centred and scaled to unit length, less than 1e-10 of each "
        "lies outside the span of the intercept and the covariates before it in x (a "
        "constant, or nearly a combination of those)."
    ]
    X = np.column_stack([np.ones(df.height), df["x1"], df["x2"]])
    ref = _reference_fit(X, df["y"].to_numpy(), df["var"].to_numpy(), method)
    fe = {f.term: f for f in res.fixed_effects}
    assert [f.term for f in res.fixed_effects] == ["Intercept", "c", "x1", "k", "big", "x2", "k3"]
    np.testing.assert_allclose([fe[t].est for t in ("Intercept", "x1", "x2")], ref["beta"],
                               rtol=1e-5)
    np.testing.assert_allclose([fe[t].se for t in ("Intercept", "x1", "x2")], ref["se"],
                               rtol=1e-4)
    for t in ("c", "k", "big", "k3"):
        assert fe[t].est == 0.0
        assert all(np.isnan(v) for v in (fe[t].se, fe[t].t_score, fe[t].p_value,
                                         fe[t].lci, fe[t].uci)), t
    assert fe["x1"].t_score == pytest.approx(fe["x1"].est / fe["x1"].se)
    # Likelihood and information criteria of the reduced design: 3
    # coefficients and sigma_u.
    assert res.stats.log_likelihood == pytest.approx(ref["ll"], abs=1e-5)
    n, k = df.height, 4
    assert res.stats.aic == pytest.approx(-2 * ref["ll"] + 2 * k, abs=1e-4)
    assert res.stats.bic == pytest.approx(-2 * ref["ll"] + k * np.log(n), abs=1e-4)
    assert res.stats.kic == pytest.approx(-2 * ref["ll"] + 3 * k, abs=1e-4)
    order = np.argsort(df["area"].to_numpy())
    np.testing.assert_allclose([p.pred for p in res.prediction], ref["eblup"][order], rtol=1e-6)
    np.testing.assert_allclose([p.mse for p in res.prediction], ref["mse"][order], rtol=1e-4)
    # The first of an aliased set in the caller's order carries the
    # coefficient: k = 2 x1 takes half of x1's slope.
    caplog.clear()
    with caplog.at_level("WARNING", logger="qelvo_sae.models.area"):
        swapped = AreaLevel(df).fh(y="y", x=["k", "x1", "x2"], area="area", variance="var",
                                   method=method.lower())
        dropped = _dropped_warnings(caplog)
        caplog.clear()
        AreaLevel(df).fh(y="y", x=["x1", "x2"], area="area", variance="var",
                         method=method.lower())
        assert _dropped_warnings(caplog) == []
    assert len(dropped) == 1 and dropped[0].startswith(
        "The design does not identify covariate 'x1': dropping 1 column; its coefficient is")
    fe2 = {f.term: f for f in swapped.fixed_effects}
    assert fe2["k"].est == pytest.approx(ref["beta"][1] / 2, rel=1e-5)
    assert fe2["k"].se == pytest.approx(ref["se"][1] / 2, rel=1e-4)
    assert fe2["x1"].est == 0.0 and np.isnan(fe2["x1"].p_value)
    # Only identified coefficients count against the areas: with as many
    # coefficients as areas, five more of them aliased, the fit is still
    # that of the design without them.
    more = {f"a{j}": j * pl.col("x1") - pl.col("x2") + j for j in range(5)}
    crowded = AreaLevel(df.with_columns(**more)).fh(
        y="y", x=["c", "x1", "k", "big", "x2", "k3", *more], area="area", variance="var",
        method=method.lower())
    assert len(crowded.fixed_effects) == df.height
    np.testing.assert_allclose([p.pred for p in crowded.prediction], ref["eblup"][order],
                               rtol=1e-6)
    assert crowded.stats.log_likelihood == pytest.approx(ref["ll"], abs=1e-5)


def test_prasad_rao_mse_free_of_covariate_units_and_collinearity():
    # x2 = x1 + 1e-9 noise spans the same space as [1, x1, x2 - x1], which is
    # well conditioned: the MSEs are those of that design, none negative.
    rng = np.random.default_rng(31)
    m = 60
    x1 = rng.normal(size=m)
    x2 = x1 + 1e-9 * rng.normal(size=m)
    D = rng.uniform(0.5, 1.5, m)
    y = 1 + x1 + 0.5 * x2 + rng.normal(size=m) + np.sqrt(D) * rng.normal(size=m)
    X = np.column_stack([np.ones(m), x1, x2])
    res = _fit_arrays(X, y, D)
    mse = np.array([p.mse for p in res.prediction])
    ref = _reference_fit(np.column_stack([np.ones(m), x1, x2 - x1]), y, D, "REML")
    assert res.stats.sigma_u**2 == pytest.approx(ref["s2"], rel=1e-4)
    assert np.all(mse > 0)
    np.testing.assert_allclose(mse, ref["mse"], rtol=1e-4)
    # Units and offsets of the covariates, as far as float64 holds them: the
    # fit of c x + o is that of the same values carried back to x.
    for c, o in [(1e-4, 1e6), (1e4, 1e9), (1e-4, 1e9), (1.0, 1e9)]:
        Xs = np.column_stack([np.ones(m), c * x1 + o, c * rng.normal(size=m) + o])
        back = np.column_stack([np.ones(m), (Xs[:, 1:] - o) / c])
        got = [p.mse for p in _fit_arrays(Xs, y, D).prediction]
        want = [p.mse for p in _fit_arrays(back, y, D).prediction]
        np.testing.assert_allclose(got, want, rtol=1e-6, err_msg=f"{c} {o}")


def test_as_many_exact_areas_as_coefficients():
    # Two areas without sampling error on the regression line fix both
    # coefficients exactly (standard error 0, infinitely significant), and
    # under-dispersed data put sigma_u at 0. The variance of sigma_u^2 comes
    # from the 18 other areas, whose MSE is then 2 g3 = 2 (2 / sum D^-2) / D.
    D = np.random.default_rng(32).uniform(0.5, 3.0, 20)
    X, y = _line_frame(20, 33, 0.0, 0.2 * D)
    D[[4, 9]] = 0.0
    y[[4, 9]] = 1 + 0.5 * X[[4, 9], 1]
    res = _fit_arrays(X, y, D)
    assert res.stats.sigma_u == 0.0
    for f, b in zip(res.fixed_effects, [1.0, 0.5]):
        assert f.est == pytest.approx(b, rel=1e-12) and f.se == 0.0
        assert f.t_score == np.inf and f.p_value == 0.0 and f.lci == f.uci == f.est
    mse = np.array([p.mse for p in res.prediction])
    pred = np.array([p.pred for p in res.prediction])
    others = D > 0
    var_s2 = 2.0 / np.sum(D[others] ** -2.0)
    np.testing.assert_allclose(mse[others], 2 * var_s2 / D[others], rtol=1e-9)
    np.testing.assert_allclose(pred, X @ np.array([1.0, 0.5]), rtol=1e-12)
    assert np.all(mse[~others] == 0.0)
