"""Unit-level EBP: indicators, sample and fit, population buckets, Monte Carlo
estimates, bootstrap MSE, results and errors.

One small sample (69 units in 9 areas, one of them missing from the
population) and one census (10 areas of 10 to 60 units, two without sample)
serve throughout. One fit runs the real kernels with spies around them; the
other tests replace the simulation and the bootstrap by recorders, so that
they check what reaches the kernels without compiling them again.
"""

import contextlib
import functools
import logging
import warnings
from types import SimpleNamespace

import jax
import jax.numpy as jnp
import numpy as np
import polars as pl
import pytest
from qelvo import ModelError
from qelvo.core.terms import Cat
from scipy.optimize import minimize
from scipy.stats import norm

from frames import float64_copy, same_frame
import qelvo_sae.models.ebp as ebp_mod
import qelvo_sae.models.nested_error as nested_mod
import qelvo_sae.models.area_ids as area_ids_mod
import qelvo_sae.models.checks as checks_mod
from qelvo_sae.core.containers import OptimizationResult
from qelvo_sae.core.enumerations import Indicator
from qelvo_sae.kernels.simulations.ebp_monte_carlo import (
    _back_transformed_outcome,
    calc_headcount,
    calc_mean,
    calc_poverty_gap,
    simulate_ebp_padded,
)
from qelvo_sae.kernels.transformations.boxcox import inverse_transform
from qelvo_sae.models.unit import UnitLevel

X = ["x1", "x2"]
POP_COUNTS = dict(zip(range(1, 11), [40, 25, 60, 10, 30, 50, 20, 35, 15, 45]))
SMP_COUNTS = {1: 8, 2: 6, 3: 12, 4: 5, 5: 9, 6: 10, 7: 7, 8: 6, 11: 6}  # 11: not in census
POP_IDS = sorted(str(a) for a in POP_COUNTS)  # text order: 1, 10, 2, ..., 9
NAMELESS_MEAN = functools.partial(calc_mean)  # a callable without __name__
INDICATORS = ["fgt0", "fgt1", "foo", NAMELESS_MEAN]
NAMES = ["Poverty Headcount", "Poverty Gap", "custom_2"]
N_MC = 50


def _line(y):
    return 0.6 * float(np.median(y))


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    u = {a: rng.normal(0.0, 0.3) for a in range(1, 12)}

    def units(a, n):
        x1 = rng.normal(size=n)
        x2 = (rng.random(n) < 0.4).astype(float)
        y = np.exp(2.0 + 0.3 * x1 + 0.4 * x2 + u[a] + rng.normal(0.0, 0.5, n))
        return x1, x2, y

    parts = []
    for a, n in SMP_COUNTS.items():
        x1, x2, y = units(a, n)
        parts.append(pl.DataFrame({"area": [a] * n, "y": y, "x1": x1, "x2": x2}))
    perm = rng.permutation(sum(SMP_COUNTS.values()))
    sample = pl.concat(parts)[perm]  # shuffled: nothing may rely on row order
    parts = []
    for a, n in POP_COUNTS.items():
        x1, x2, _ = units(a, n)
        # Zero-padded text ids in the census, integers in the sample.
        parts.append(pl.DataFrame({"area": [f"{a:02d}"] * n, "x1": x1, "x2": x2}))
    return sample, pl.concat(parts)


def _sorted_sample(sample):
    """The sample as the fit sees it: rows ordered by the text of the area id."""
    return sample.with_columns(pl.col("area").cast(pl.Utf8)).sort("area", maintain_order=True)


@contextlib.contextmanager
def _captured_logs():
    records = []
    handler = logging.Handler(level=logging.INFO)
    handler.emit = records.append
    logger = logging.getLogger("qelvo_sae")
    old = logger.level
    logger.setLevel(logging.INFO)
    logger.addHandler(handler)
    try:
        yield records
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old)


def _spy(mp, name, replacement=None):
    calls = []
    # The EBP's own stages call the kernels, the shared nested-error fit
    # calls the likelihood's.
    module = ebp_mod if hasattr(ebp_mod, name) else nested_mod
    target = replacement or getattr(module, name)

    def spy(*args, **kwargs):
        out = target(*args, **kwargs)
        calls.append(SimpleNamespace(args=args, kwargs=kwargs, out=out))
        return out

    mp.setattr(module, name, spy)
    return calls


def _dense_reml(X_mat, y, groups):
    """Independent REML fit with dense matrices: variances, GLS coefficients
    and the full -2 log-likelihood."""
    n, p = X_mat.shape
    Z = (groups[:, None] == np.unique(groups)[None, :]).astype(float)
    ZZ = Z @ Z.T

    def parts(log_var):
        su2, se2 = np.exp(log_var)
        V = su2 * ZZ + se2 * np.eye(n)
        Vi = np.linalg.inv(V)
        A = X_mat.T @ Vi @ X_mat
        beta = np.linalg.solve(A, X_mat.T @ Vi @ y)
        r = y - X_mat @ beta
        m2ll = (np.linalg.slogdet(V)[1] + np.linalg.slogdet(A)[1] + r @ Vi @ r
                + (n - p) * np.log(2 * np.pi))
        return m2ll, beta, np.linalg.inv(A)

    v0 = np.log([np.var(y) / 2] * 2)
    opt = minimize(lambda v: parts(v)[0], v0, method="Nelder-Mead",
                   options={"xatol": 1e-10, "fatol": 1e-12, "maxiter": 4000})
    m2ll, beta, cov = parts(opt.x)
    su2, se2 = np.exp(opt.x)
    return dict(su2=su2, se2=se2, beta=beta, se=np.sqrt(np.diag(cov)), m2ll=m2ll)


# ---- one fit with the real kernels -----------------------------------------


@pytest.fixture(scope="module")
def fit(data):
    sample, census = data
    before = (sample.clone(), census.clone())
    with pytest.MonkeyPatch.context() as mp, _captured_logs() as records:
        sims = _spy(mp, "simulate_ebp_padded")
        boots = _spy(mp, "bootstrap_ebp_units")
        searches = _spy(mp, "estimate_boxcox_lambda")
        res = UnitLevel(sample).ebp(
            "y", x=X, area="area", pop_data=census, indicators=INDICATORS,
            threshold=_line, n_mc=N_MC, n_reps=3, rstate=11,
        )
    assert sample.equals(before[0]) and census.equals(before[1])
    return SimpleNamespace(res=res, sims=sims, boots=boots, searches=searches,
                           logs=[(r.name, r.levelno, r.getMessage()) for r in records])


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize(
    "width", [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64],
    ids=lambda w: w.__name__)
def test_counts_of_every_numpy_integer_width_fit_as_the_same_int(fit, data, width):
    """n_mc, n_reps and max_iter of any numpy width give the fit's results
    with the Python ints, bit for bit and without a numpy warning. (Kept in
    16 bits or fewer, n_mc times a census's cells overflowed.)"""
    sample, census = data
    got = UnitLevel(sample).ebp(
        "y", x=X, area="area", pop_data=census, indicators=INDICATORS, threshold=_line,
        n_mc=width(N_MC), n_reps=width(3), max_iter=width(100), rstate=11,
    )
    assert repr((got.stats, got.fixed_effects, got.prediction)) == repr(
        (fit.res.stats, fit.res.fixed_effects, fit.res.prediction))


def test_logs_of_the_fit(fit):
    unit, kernel = "qelvo_sae.models.unit", "qelvo_sae.kernels.mse.bootstrap_unit"
    assert (unit, logging.WARNING, "Indicator 'foo' not found in registry. Skipping.") in fit.logs
    assert (unit, logging.INFO, "Running bootstrap with 3 reps...") in fit.logs
    assert (unit, logging.WARNING, "Bootstrap: 1 sample areas were not found in the population "
            "data. They take part in every replicate's refit but get no estimate.") in fit.logs
    assert (unit, logging.WARNING, "1 of 9 sample areas are not in pop_data: they take part in "
            "the fit but get no estimate.") in fit.logs
    # An unknown indicator is warned about once, by the estimator only.
    assert [m for *_, m in fit.logs if "foo" in m] == [
        "Indicator 'foo' not found in registry. Skipping."]
    assert (kernel, logging.INFO, "Pre-computing constant design statistics (EBP)...") in fit.logs
    # The estimated Box-Cox parameter is said once, with the argument that
    # fixes it at exactly the value the fit used.
    lam = float(fit.searches[0].out)
    (said,) = [(n, lv, m) for n, lv, m in fit.logs if "Box-Cox parameter estimated" in m]
    assert said == (unit, logging.INFO, f"The Box-Cox parameter estimated for 'y' is {lam:.6g}; "
                    f"boxcox_param={lam!r} fixes it at this value.")
    assert float(said[2].split("boxcox_param=")[1].split(" ")[0]) == lam
    assert not any("exceed 10x" in m or "boxcox_bounds" in m for *_, m in fit.logs)


def test_fit_matches_dense_reml_on_the_transformed_scale(fit, data):
    sample = _sorted_sample(data[0])
    (search,) = fit.searches
    lam = search.out
    assert isinstance(lam, float) and -2.0 <= lam <= 2.0
    y = sample["y"].to_numpy()
    Xr = sample.select(X).to_numpy()
    # The parameter search sees the shifted outcome and covariates
    # standardised with 1e-6 added to their standard deviations.
    X_s, y_s, idx, m = (np.asarray(a) for a in search.args)
    X_expected = np.column_stack([np.ones(len(y)), (Xr - Xr.mean(0)) / (Xr.std(0) + 1e-6)])
    assert np.allclose(X_s, X_expected)
    assert np.array_equal(y_s, y) and int(m) == 9
    assert idx.tolist() == np.searchsorted(np.unique(sample["area"]), sample["area"]).tolist()
    assert search.kwargs == {"interval": (-2.0, 2.0)}

    y_trans = (y**lam - 1) / lam
    ref = _dense_reml(np.column_stack([np.ones(len(y)), Xr]), y_trans, sample["area"].to_numpy())
    res = fit.res
    assert res.stats.sigma_u**2 == pytest.approx(ref["su2"], rel=1e-3)
    assert res.stats.sigma_e**2 == pytest.approx(ref["se2"], rel=1e-3)
    np.testing.assert_allclose([f.est for f in res.fixed_effects], ref["beta"], rtol=1e-3)
    np.testing.assert_allclose([f.se for f in res.fixed_effects], ref["se"], rtol=1e-3)
    n, k = len(y), 5
    assert res.stats.log_likelihood == pytest.approx(-0.5 * ref["m2ll"], abs=1e-3)
    assert res.stats.aic == pytest.approx(ref["m2ll"] + 2 * k, abs=2e-3)
    assert res.stats.bic == pytest.approx(ref["m2ll"] + k * np.log(n), abs=2e-3)
    assert res.stats.kic == pytest.approx(ref["m2ll"] + 3 * k, abs=2e-3)


def test_population_buckets_and_padding(fit, data):
    census = data[1]
    counts = [POP_COUNTS[int(a)] for a in POP_IDS]
    # Ten areas of 10 to 60 units make one layout of 64 areas of 64 units
    # (the smallest size bucket; cut in two, each part would be padded to
    # 64 areas too): the areas by size descending (ties by position), then
    # 54 rows of padding at the positions after the census's ten.
    order = sorted(range(10), key=lambda i: (-counts[i], i))
    (call,) = fit.sims
    assert call.kwargs["area_idx"].tolist() == order + list(range(10, 64))
    # The census reaches the simulation as X·beta of each unit, with the
    # fit's coefficients: a design of one column (whose coefficient is 1).
    beta = np.array([f.est for f in fit.res.fixed_effects])
    sim_key = jax.random.split(jax.random.PRNGKey(11))[0]
    key, n_mc, Xb, mb = call.args[:4]
    assert np.array_equal(key, sim_key) and n_mc == N_MC
    assert call.kwargs["transformation"] == "boxcox"
    assert call.kwargs["indicator_fns"] == (calc_headcount, calc_poverty_gap, NAMELESS_MEAN)
    Xb, mb = np.asarray(Xb), np.asarray(mb)
    assert Xb.shape == (64, 64, 1) and mb.shape == (64, 64)
    for r, i in enumerate(order):
        n_i = counts[i]
        units = census.filter(pl.col("area") == f"{int(POP_IDS[i]):02d}").select(X).to_numpy()
        assert mb[r].tolist() == [1.0] * n_i + [0.0] * (64 - n_i)
        np.testing.assert_allclose(Xb[r, :n_i, 0], beta[0] + units @ beta[1:], rtol=1e-12)
        assert not Xb[r, n_i:].any()
    assert not mb[10:].any() and not Xb[10:].any()


def test_area_effects_line_and_parameters_reach_the_simulation(fit, data):
    sample = _sorted_sample(data[0])
    y = sample["y"].to_numpy()
    lam = fit.searches[0].out
    beta = np.array([f.est for f in fit.res.fixed_effects])
    su, se = fit.res.stats.sigma_u, fit.res.stats.sigma_e
    design = np.column_stack([np.ones(len(y)), sample.select(X).to_numpy()])
    resid = (y**lam - 1) / lam - design @ beta
    # The padding rows after the ten areas have no effect and no shrinkage.
    gamma, u = np.zeros(64), np.zeros(64)
    for a in range(1, 9):  # 9 and 10 have no sample; 11 is not in the census
        r = resid[sample["area"].to_numpy() == str(a)]
        g = su**2 / (su**2 + se**2 / len(r))
        gamma[POP_IDS.index(str(a))] = g
        u[POP_IDS.index(str(a))] = g * r.mean()
    for call in fit.sims:
        idx = call.kwargs["area_idx"]
        # The census comes as X·beta (test_population_buckets_and_padding).
        assert np.asarray(call.args[4]).tolist() == [1.0]
        np.testing.assert_allclose(np.asarray(call.args[5]), u[idx], rtol=1e-8, atol=1e-12)
        np.testing.assert_allclose(np.asarray(call.args[6]), gamma[idx], rtol=1e-8)
        assert call.args[7:11] == (pytest.approx(su), pytest.approx(se), lam, 0.0)
        assert call.args[11] == pytest.approx(0.6 * np.median(y), rel=1e-12)


def test_padded_estimates_equal_one_call_over_the_areas_alone(fit):
    """Per-area keys and draws: the census padded to size buckets gives the
    estimates of one call over its ten areas, each row as wide as the largest."""
    width = max(POP_COUNTS.values())
    X_pop, mask_pop = np.zeros((10, width, 1)), np.zeros((10, width))
    u, gamma = np.zeros(10), np.zeros(10)
    for call in fit.sims:
        idx = np.asarray(call.kwargs["area_idx"])
        areas = idx < 10
        Xb, mb = np.asarray(call.args[2])[areas], np.asarray(call.args[3])[areas]
        assert not mb[:, width:].any()
        X_pop[idx[areas]], mask_pop[idx[areas]] = Xb[:, :width], mb[:, :width]
        u[idx[areas]] = np.asarray(call.args[5])[areas]
        gamma[idx[areas]] = np.asarray(call.args[6])[areas]
    c = fit.sims[0]
    whole = simulate_ebp_padded(c.args[0], N_MC, X_pop, mask_pop, c.args[4], u, gamma,
                                *c.args[7:12], indicator_fns=c.kwargs["indicator_fns"],
                                transformation="boxcox")
    labels = [f"{int(a):02d}" for a in POP_IDS]
    for k, name in enumerate(NAMES):
        got = {p.area: p.pred for p in fit.res.prediction if p.indicator == name}
        np.testing.assert_allclose([got[a] for a in labels], np.asarray(whole[k]), rtol=1e-6)


def test_bootstrap_receives_whole_census_valid_sample_and_buckets(fit, data):
    sample = _sorted_sample(data[0])
    (boot,) = fit.boots
    a = boot.args
    assert np.array_equal(a[0], jax.random.split(jax.random.PRNGKey(11))[1])
    assert a[1:3] == (3, N_MC)
    X_smp, smp_area, smp_slot, idx = (np.asarray(v) for v in (a[3], a[4], a[5], a[9]))
    # Every sample area, 11 (not in the census) included at a position past
    # the ten census areas: it is refitted in every replicate.
    areas = ["1", "11", "2", "3", "4", "5", "6", "7", "8"]
    assert idx.tolist() == [POP_IDS.index(v) if v in POP_IDS else 10 + r
                            for r, v in enumerate(areas)]
    assert idx[1] == 11
    # The sample comes as its units grouped by row, each with its rank in its
    # area, and the width of a layout padded to the largest area.
    assert X_smp.shape == (sum(SMP_COUNTS.values()), 3) and a[6] == 12
    assert np.bincount(smp_area).tolist() == [SMP_COUNTS[int(v)] for v in areas]
    # The covariates as given (their offsets are small against their
    # spreads: nothing to centre), and the fit's coefficients.
    for r, v in enumerate(areas):
        units = sample.filter(pl.col("area") == v).select(X).to_numpy()
        at = smp_area == r
        assert np.array_equal(X_smp[at], np.column_stack([np.ones(len(units)), units]))
        assert smp_slot[at].tolist() == list(range(len(units)))
    # The census comes as the buckets alone: no layout padded to its largest area.
    assert a[7] is None and a[8] is None
    np.testing.assert_allclose(np.asarray(a[10]), [f.est for f in fit.res.fixed_effects],
                               rtol=1e-12)
    assert a[11:16] == (fit.res.stats.sigma_u, fit.res.stats.sigma_e, fit.searches[0].out, 0.0,
                       fit.sims[0].args[11])
    kw = boot.kwargs
    # The indicators that resolved, each once: nothing left for the kernel to warn of.
    assert kw["indicators"] == ["Poverty Headcount", "Poverty Gap", NAMELESS_MEAN]
    assert kw["progress_bar"] is False and kw["transformation"] == "boxcox"
    assert len(kw["pop_buckets"]) == len(fit.sims)
    # Rows from the tenth position on are padding; the draws follow the
    # largest area's 60 units, however wide the layouts are padded.
    assert (kw["n_areas"], kw["max_N"]) == (10, 60)
    # The same buckets, in the caller's units; the point estimates'
    # simulation reads X·beta of each of their cells.
    beta = np.array([f.est for f in fit.res.fixed_effects])
    for (i, xb, mb), sim in zip(kw["pop_buckets"], fit.sims):
        assert np.array_equal(i, sim.kwargs["area_idx"]) and np.array_equal(mb, sim.args[3])
        np.testing.assert_allclose(np.asarray(sim.args[2])[..., 0], np.asarray(xb) @ beta,
                                   rtol=1e-12, atol=1e-13)
    # The kernel's arrays, in population order, become the reported MSEs.
    labels = [f"{int(v):02d}" for v in POP_IDS]
    assert list(boot.out) == NAMES
    for name in NAMES:
        got = {p.area: p.mse for p in fit.res.prediction if p.indicator == name}
        assert [got[a] for a in labels] == np.asarray(boot.out[name]).tolist()
        assert all(v > 0 for v in got.values())


def test_results_records(fit, data):
    res = fit.res
    preds = res.prediction
    # Labels are the census's own text values; order numeric by label, then
    # by indicator name as text.
    assert [p.area for p in preds] == [f"{a:02d}" for a in range(1, 11) for _ in range(3)]
    assert [p.indicator for p in preds[:3]] == ["Poverty Gap", "Poverty Headcount", "custom_2"]
    assert res._area_dtype == pl.String
    for p in preds:
        rmse = np.sqrt(p.mse)
        assert p.cv == pytest.approx(rmse / p.pred if p.pred > 0 else 0.0)
        assert p.lci == pytest.approx(p.pred - 1.96 * rmse)
        assert p.uci == pytest.approx(p.pred + 1.96 * rmse)
        if p.indicator != "custom_2":
            assert 0.0 <= p.pred <= 1.0
    gap = {p.area: p.pred for p in preds if p.indicator == "Poverty Gap"}
    head = {p.area: p.pred for p in preds if p.indicator == "Poverty Headcount"}
    assert all(gap[a] < head[a] for a in gap)
    assert res.level == "Unit Level" and res.y == "y" and res.model_type == "EBP (boxcox)"
    s = res.stats
    assert (s.method, s.n_obs, s.n_areas) == ("REML", sum(SMP_COUNTS.values()), 10)
    assert s.icc == pytest.approx(s.sigma_u**2 / (s.sigma_u**2 + s.sigma_e**2))
    re = res.random_effects
    assert (re.term, re.dist, re.est, re.se) == ("Area", "Normal", s.sigma_u, 0.0)
    assert [f.term for f in res.fixed_effects] == ["Intercept", *X]
    for f in res.fixed_effects:
        assert f.t_score == pytest.approx(f.est / f.se)
        assert f.p_value == pytest.approx(2 * norm.sf(abs(f.t_score)))
        assert f.lci == pytest.approx(f.est - 1.96 * f.se)
        assert f.uci == pytest.approx(f.est + 1.96 * f.se)


@pytest.fixture(scope="module")
def equal_census():
    # Equal area sizes: one bucket, so few compilations.
    rng = np.random.default_rng(8)
    return pl.DataFrame({"area": np.repeat(np.arange(1, 11), 30),
                         "x1": rng.normal(size=300), "x2": (rng.random(300) < 0.4) * 1.0})


def test_ebp_of_the_mean_without_transformation_is_the_eblup(data, equal_census):
    """transformation 'none' with the mean: the Monte Carlo average of the
    simulated area means converges to the census mean of x'beta plus the
    EBLUP area effect, computed here from an independent dense REML fit."""
    sample, census = data[0], equal_census
    res = UnitLevel(sample).ebp("y", x=X, area="area", pop_data=census, transformation="none",
                                indicators="mean", threshold=1.0, n_mc=400, n_reps=0, rstate=5)
    srt = _sorted_sample(sample)
    y, groups = srt["y"].to_numpy(), srt["area"].to_numpy()
    Xs = np.column_stack([np.ones(len(y)), srt.select(X).to_numpy()])
    ref = _dense_reml(Xs, y, groups)
    assert res.stats.sigma_u**2 == pytest.approx(ref["su2"], rel=1e-3)
    assert res.stats.sigma_e**2 == pytest.approx(ref["se2"], rel=1e-3)
    got = {p.area: p.pred for p in res.prediction}
    assert [p.indicator for p in res.prediction] == ["Mean"] * 10
    for a in range(1, 11):
        units = census.filter(pl.col("area") == a).select(X).to_numpy()
        r = y[groups == str(a)] - Xs[groups == str(a)] @ ref["beta"]
        g = ref["su2"] / (ref["su2"] + ref["se2"] / len(r)) if len(r) else 0.0
        u = g * r.mean() if len(r) else 0.0
        closed = np.column_stack([np.ones(30), units]).mean(0) @ ref["beta"] + u
        # Monte Carlo standard error of a mean over 400 simulated censuses.
        mc_se = np.sqrt((ref["su2"] * (1 - g) + ref["se2"] / 30) / 400)
        assert abs(got[a] - closed) < 4 * mc_se + 1e-3 * abs(closed)


# ---- recorders in place of the simulation and the bootstrap ----------------


@pytest.fixture
def kernels(monkeypatch):
    """Record the simulation and bootstrap calls and answer with constants:
    indicator k gets the estimate values[k] (default k + 1) and MSE 0.04."""
    state = SimpleNamespace(values=None, sims=None, boots=None)

    def fake_sim(*args, indicator_fns, **kwargs):
        n = args[2].shape[0]
        vals = state.values or [k + 1.0 for k in range(len(indicator_fns))]
        return tuple(jnp.full(n, vals[k]) for k in range(len(indicator_fns)))

    def fake_boot(*args, indicators, n_areas, **kwargs):
        _, _, names = ebp_mod.resolve_ebp_indicators(indicators)
        return {name: jnp.full(n_areas, 0.04) for name in names}

    state.sims = _spy(monkeypatch, "simulate_ebp_padded", fake_sim)
    state.boots = _spy(monkeypatch, "bootstrap_ebp_units", fake_boot)
    return state


# Recognised by its module, as a real pandas frame would be.
PandasFrame = type("DataFrame", (), {"__module__": "pandas.core.frame"})


def _ebp(sample, census, **kw):
    args = dict(x=X, area="area", pop_data=census, transformation="log", threshold=5.0,
                n_mc=N_MC, n_reps=0, rstate=1)
    args.update(kw)
    before = (sample.clone(), census.clone())
    try:
        return UnitLevel(sample).ebp("y", **args)
    finally:
        assert same_frame(sample, before[0]) and same_frame(census, before[1])


@pytest.mark.parametrize(
    "transformation, boxcox_param, shift, kind, lam, forward",
    [
        ("Box Cox", 0.0, 0.0, "boxcox", 0.0, np.log),
        (" LOG ", 0.5, 0.0, "log", 0.5, np.log),
        ("identity", None, -8.0, "none", 0.0, lambda v: v),
        ("box-cox", 0.5, 1.0, "boxcox", 0.5, lambda v: (v**0.5 - 1) / 0.5),
    ],
)
def test_transformations(kernels, data, monkeypatch, transformation, boxcox_param, shift, kind,
                         lam, forward):
    def no_search(*a, **k):
        raise AssertionError("no parameter search expected")

    monkeypatch.setattr(ebp_mod, "estimate_boxcox_lambda", no_search)
    sample, census = data
    res = _ebp(sample, census, transformation=transformation, boxcox_param=boxcox_param,
               transform_shift=shift)
    assert res.model_type == f"EBP ({kind})"
    call = kernels.sims[0]
    assert call.kwargs["transformation"] == kind and call.args[9:11] == (lam, shift)
    srt = _sorted_sample(sample)
    y_trans = forward(srt["y"].to_numpy() + shift)
    ref = _dense_reml(np.column_stack([np.ones(len(y_trans)), srt.select(X).to_numpy()]),
                      y_trans, srt["area"].to_numpy())
    assert res.stats.sigma_u**2 == pytest.approx(ref["su2"], rel=1e-3)
    np.testing.assert_allclose([f.est for f in res.fixed_effects], ref["beta"], rtol=1e-3)


def test_search_and_fit_arguments_with_a_constant_covariate(kernels, data, monkeypatch):
    sample, census = data
    sample = sample.with_columns(pl.lit(2.5).alias("c"))
    census = census.with_columns(pl.lit(2.5).alias("c"))
    with pytest.MonkeyPatch.context() as mp:
        searches = _spy(mp, "estimate_boxcox_lambda", lambda *a, **k: 0.25)
        fits = _spy(mp, "fit_lmm_reml")
        res = _ebp(sample, census, x=["x1", "c"], transformation="boxcox",
                   boxcox_bounds=(-1.0, 1.5), tol=1e-5, max_iter=60)
    (search,) = searches
    assert search.kwargs == {"interval": (-1.0, 1.5)}
    # The search fits the fit's design: the constant column is left out.
    assert np.asarray(search.args[0]).shape[1] == 2
    (f,) = fits
    assert f.args[0] is None  # the fit scans the variances: no start point
    # The constant column is left out of the fit's design.
    assert np.asarray(f.args[1]).shape[1] == 2 and int(f.args[4]) == 9
    assert f.kwargs == {"tol": 1e-5, "max_iter": 60}
    y = np.asarray(f.args[2])
    assert y.mean() == pytest.approx(0.0, abs=1e-12) and y.std() == pytest.approx(1.0)
    assert kernels.sims[0].args[9] == 0.25
    assert [t.term for t in res.fixed_effects] == ["Intercept", "x1", "c"]


def test_threshold_callable_gets_raw_outcome(kernels, data):
    sample, census = data
    seen = []

    def median_line(y):
        seen.append(y)
        y.sort()  # a caller's function may even reorder what it is given
        return float(np.median(y))

    _ebp(sample, census, transform_shift=10.0, threshold=median_line, indicators="fgt0")
    (y,) = seen
    raw = np.sort(sample["y"].to_numpy())
    assert np.array_equal(y, raw)
    assert kernels.sims[0].args[11] == float(np.median(raw))


@pytest.mark.parametrize(
    "threshold, indicators, message",
    [
        (float("nan"), "fgt0", "threshold must be a finite number; got nan."),
        (float("inf"), "mean", "threshold must be a finite number; got inf."),
        (lambda y: np.nan, "fgt0", "threshold must be a finite number; got nan."),
        # A function's result must be one number; the error says what came back.
        (lambda y: 0.6 * y, "fgt0", "function returned an array of shape (69,)."),
        (lambda y: np.percentile(y, [60]), "fgt0", "function returned an array of shape (1,)."),
        (lambda y: jnp.asarray(y)[:2], "fgt0", "function returned an array of shape (2,)."),
        (lambda y: [5.0], "fgt0", "function returned a list of 1 item(s)."),
        (lambda y: "5.0", "fgt0", "function returned str '5.0'."),
        (lambda y: None, "fgt0", "function returned NoneType None."),
        (0.0, ["fgt0", "fgt1"], "got 0.0"),
        (-1.0, "fgt2", "got -1.0"),
        (0.0, ["fgt0", "mean"], None),
    ],
)
def test_threshold_checks(kernels, data, threshold, indicators, message):
    sample, census = data
    if message is None:
        _ebp(sample, census, threshold=threshold, indicators=indicators)
        assert kernels.sims[0].args[11] == 0.0
        return
    with pytest.raises(ValueError) as err:
        _ebp(sample, census, threshold=threshold, indicators=indicators)
    assert message in str(err.value)
    if "got 0.0" in message or "got -1.0" in message:
        assert "poverty gap or severity" in str(err.value)
    if "function returned" in message:
        assert str(err.value).startswith(
            "threshold must be a number or a function returning one number (the poverty line); "
            "the threshold function returned ")
    assert kernels.sims == []


def test_threshold_none_or_one_number_of_any_type(kernels, data):
    """None is a line only for indicators that read none; a numpy scalar or
    a 0-d array is one number. The bounds may come as a list or an array."""
    sample, census = data
    _ebp(sample, census, threshold=None, indicators=["mean", "median", "gini", "qsr"])
    assert np.isnan(kernels.sims[-1].args[11])
    for line in (np.float32(5.0), np.array(5.0), np.int64(5), jnp.asarray(5.0)):
        _ebp(sample, census, threshold=line, indicators="fgt1", boxcox_bounds=np.array([-1, 1]))
        assert kernels.sims[-1].args[11] == 5.0 and type(kernels.sims[-1].args[11]) is float


def test_census_of_one_unit_per_area_is_kept_where_the_sample_fits_in_it(kernels, data):
    """Areas of one census unit each are a census as long as no area has more
    sampled units than that: here only unsampled areas and one sampled
    once (a one-unit sample area beside the others, which have several)."""
    sample, census = data
    tiny = census.group_by("area", maintain_order=True).head(1).with_columns(
        pl.format("9{}", pl.col("area")).alias("area"))
    tiny = pl.concat([tiny, census.filter(pl.col("area") == "01").head(1).with_columns(
        pl.lit("12").alias("area"))])
    one = sample.filter(pl.col("area") == 1).head(1).with_columns(
        pl.lit(12, dtype=sample.schema["area"]).alias("area"))
    res = _ebp(pl.concat([sample, one]), tiny, indicators="mean", n_reps=2)
    assert len(res.prediction) == 11
    assert max(int(np.asarray(c.args[3]).sum(axis=1).max()) for c in kernels.sims) == 1


def test_random_keys(kernels, data, monkeypatch):
    sample, census = data

    def keys_of():
        return np.asarray(kernels.sims[-1].args[0]), np.asarray(kernels.boots[-1].args[0])

    def expected(seed):
        k = jax.random.split(jax.random.PRNGKey(seed))
        return np.asarray(k[0]), np.asarray(k[1])

    np.random.seed(5)
    _ebp(sample, census, rstate=None, n_reps=2)
    seed = np.random.RandomState(5).randint(0, 1073741824)
    assert all(np.array_equal(a, b) for a, b in zip(keys_of(), expected(seed)))

    seen = []
    monkeypatch.setattr(checks_mod, "seed_from_random_state", lambda r: seen.append(r) or 123)
    _ebp(sample, census, rstate=7, n_reps=2)
    assert all(np.array_equal(a, b) for a, b in zip(keys_of(), expected(7)))
    _ebp(sample, census, rstate=np.random.default_rng(3), n_reps=2)
    assert all(np.array_equal(a, b) for a, b in zip(keys_of(), expected(123)))
    assert [type(r) for r in seen if not isinstance(r, int)] == [np.random.Generator]


def test_no_bootstrap_gives_zero_mse(kernels, data, caplog):
    sample, census = data
    with caplog.at_level(logging.INFO, logger="qelvo_sae"):
        res = _ebp(sample, census, n_reps=0)
    assert kernels.boots == [] and not any("bootstrap" in m for m in caplog.messages)
    # Without the bootstrap the fit still counts the sample areas it cannot place.
    assert "1 of 9 sample areas are not in pop_data: they take part in the fit but get no " \
        "estimate." in caplog.messages
    caplog.clear()
    n_sims = len(kernels.sims)
    with caplog.at_level(logging.WARNING, logger="qelvo_sae"):
        elsewhere = census.with_columns(pl.format("9{}", pl.col("area")).alias("area"))
        res = _ebp(sample, elsewhere, n_reps=0)
    assert caplog.messages == [
        "None of the 9 sample areas is in pop_data, so every estimate is synthetic (no area "
        "effect from the sample). Check that the area codes of the sample and of pop_data match."]
    assert all(not np.asarray(c.args[5]).any() for c in kernels.sims[n_sims:])
    assert len(res.prediction) == 20  # default indicators: headcount and gap
    assert [p.indicator for p in res.prediction[:2]] == ["Poverty Gap", "Poverty Headcount"]
    for p in res.prediction:
        assert (p.mse, p.cv, p.lci, p.uci) == (0.0, 0.0, p.pred, p.pred)


def test_census_groups_padded_to_size_buckets(kernels, data, monkeypatch):
    """Three areas of about 3,000 units and ten of 30 to 57 make two groups,
    each padded to size buckets: 4 rows of 3,072 units and 64 rows of 64.
    Their padding rows take positions 13 to 66, one each, and hold no unit;
    every area's estimate comes from its own row."""
    sample, _ = data
    sizes = [3000, 2900, 2800] + [30 + 3 * k for k in range(10)]
    rng = np.random.default_rng(9)
    census = pl.DataFrame({"area": np.repeat(np.arange(1, 14), sizes),
                           "x1": rng.normal(size=sum(sizes)),
                           "x2": (rng.random(sum(sizes)) < 0.4) * 1.0})

    def sizes_of_rows(*args, indicator_fns, **kwargs):
        return tuple(jnp.sum(args[3], axis=1) for _ in indicator_fns)

    sims = _spy(monkeypatch, "simulate_ebp_padded", sizes_of_rows)
    res = _ebp(sample, census, n_reps=2)
    positions = [np.asarray(c.kwargs["area_idx"]).tolist() for c in sims]
    # Areas in the order of their ids as text: 1, 10, 11, 12, 13, 2, ..., 9.
    pos = {a: sorted(str(b) for b in range(1, 14)).index(str(a)) for a in range(1, 14)}
    assert positions == [[pos[1], pos[2], pos[3], 13],
                         [pos[a] for a in range(13, 3, -1)] + list(range(14, 68))]
    assert [np.asarray(c.args[2]).shape for c in sims] == [(4, 3072, 1), (64, 64, 1)]
    assert np.asarray(sims[0].args[3]).sum(1).tolist() == [3000, 2900, 2800, 0]
    assert not np.asarray(sims[1].args[3])[10:].any()
    for p in res.prediction:
        assert p.pred == sizes[int(p.area) - 1]
    (boot,) = kernels.boots
    assert (boot.kwargs["n_areas"], boot.kwargs["max_N"]) == (13, 3000)
    assert [np.asarray(b[0]).tolist() for b in boot.kwargs["pop_buckets"]] == positions


def test_duplicate_names_and_shared_functions(kernels, data):
    sample, census = data

    def share(y, mask, N_i, threshold):
        return calc_mean(y, mask, N_i, threshold)

    def other(y, mask, N_i, threshold):
        return calc_mean(y, mask, N_i, threshold)

    # One indicator named twice (the same function, or two names of a
    # built-in) is simulated once and gives one row per area: a join on
    # (area, indicator) must not count it twice.
    res = _ebp(sample, census, indicators=[share, "fgt1", share, "gap", "Poverty Gap"],
               n_reps=2)
    assert all(c.kwargs["indicator_fns"] == (share, calc_poverty_gap) for c in kernels.sims)
    assert len(kernels.sims) == 1  # one call per census bucket
    (boot,) = kernels.boots
    assert boot.kwargs["indicators"] == [share, "Poverty Gap"]
    first = [(p.indicator, p.pred, p.mse) for p in res.prediction if p.area == "01"]
    assert first == [("Poverty Gap", 2.0, 0.04), ("share", 1.0, 0.04)]
    assert len(res.prediction) == 20

    # Two different functions under one name would overwrite each other's
    # results: refused before any data is read, whichever comes first.
    def Mean(y, mask, N_i, threshold):  # noqa: N802  (named like the built-in)
        return calc_mean(y, mask, N_i, threshold)

    n_sims = len(kernels.sims)
    other.__name__ = "share"
    clashes = [([share, other], "share"), ([lambda *a: 0, lambda *a: 1], "<lambda>"),
               (["mean", Mean], "Mean"), ([Mean, Indicator.MEAN], "Mean")]
    for indicators, name in clashes:
        with pytest.raises(ValueError) as err:
            _ebp(sample, census, indicators=indicators, n_reps=2)
        assert str(err.value) == (
            f"Two different indicator functions are both named {name!r}, so their results "
            "would overwrite each other. Give each function a name of its own (its __name__).")
    assert len(kernels.sims) == n_sims


def test_extreme_estimates_warn_once_per_indicator(kernels, data, caplog):
    sample, census = data
    y_scale = float(np.abs(sample["y"].to_numpy()).max())
    kernels.values = [10.0 * y_scale, 10.0 * y_scale * 1.5, 0.3]
    with caplog.at_level(logging.WARNING, logger="qelvo_sae.models.unit"):
        res = _ebp(sample, census, indicators=["mean", "median", "fgt0"])
    wild = [m for m in caplog.messages if "exceed 10x" in m]
    # Exactly 10x is not counted; the median's ten areas are, in one warning.
    assert wild == [
        f"Indicator 'Median': 10 area estimate(s) exceed 10x the largest observed outcome "
        f"(max {15 * y_scale:.3g} vs observed {y_scale:.3g}). The 'log' back-transformation "
        "amplifies extreme simulated draws, and unbounded indicators have no protection against "
        "this; their bootstrap MSEs are unreliable too. Consider a bounded indicator, "
        "transformation='log' or 'none', or a larger n_mc. See the 'indicators' note in "
        "UnitLevel.ebp."
    ]
    assert {p.pred for p in res.prediction if p.indicator == "Median"} == {15 * y_scale}
    assert "Note on ``indicators``" in UnitLevel.ebp.__doc__


def test_extreme_warning_only_for_indicators_on_the_outcomes_scale(kernels, data, caplog):
    """With the outcome in thousandths every share and ratio exceeds ten times
    its largest value, which says nothing about the draws: only the mean and
    the median are compared with it."""
    sample, census = data
    small = sample.with_columns(pl.col("y") * 1e-3)
    y_max = float(small["y"].max())
    kernels.values = [0.9, 0.5, 0.3, 0.4, 6.0, 12.0 * y_max, 0.5 * y_max]
    with caplog.at_level(logging.WARNING, logger="qelvo_sae.models.unit"):
        _ebp(small, census, threshold=5e-3,
             indicators=["fgt0", "fgt1", "fgt2", "gini", "qsr", "mean", "median"])
    assert [m.split(":")[0] for m in caplog.messages if "exceed 10x" in m] == ["Indicator 'Mean'"]


def test_estimates_without_a_finite_value_warn_once_through_the_logger(kernels, data, caplog,
                                                                       monkeypatch):
    """An infinite estimate with an infinite MSE has a NaN CV and interval:
    one logged warning says why, and numpy adds none of its own."""
    sample, census = data
    kernels.values = [np.inf, 0.2]

    def infinite_mse(*args, indicators, n_areas, **kwargs):
        return {"Mean": jnp.full(n_areas, jnp.inf), "Poverty Headcount": jnp.full(n_areas, 0.01)}

    monkeypatch.setattr(ebp_mod, "bootstrap_ebp_units", infinite_mse)
    with caplog.at_level(logging.WARNING, logger="qelvo_sae"), warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        res = _ebp(sample, census, indicators=["mean", "fgt0"], n_reps=2)
    mean = [p for p in res.prediction if p.indicator == "Mean"]
    assert all(np.isinf(p.pred) and np.isnan(p.cv) and np.isnan(p.lci) for p in mean)
    (said,) = [m for m in caplog.messages if "without a finite value" in m]
    assert said.startswith("Area estimates without a finite value: 'Mean' (10).")


def test_non_finite_estimates_without_overflow_blame_the_function(kernels, data, caplog):
    """A caller's indicator that returns NaN on finite outcomes: the warning
    says so, without the explanation and advice about outcomes beyond the
    float32 range (under the log transformation the model puts none there)."""
    sample, census = data

    def my_nan_indicator(y, mask, N_i, threshold):
        return jnp.full(y.shape[0], jnp.nan)

    kernels.values = [np.nan, 0.2]
    with caplog.at_level(logging.WARNING, logger="qelvo_sae"):
        _ebp(sample, census, indicators=[my_nan_indicator, "fgt0"])
    (said,) = [m for m in caplog.messages if "without a finite value" in m]
    assert said.startswith(
        "Area estimates without a finite value: 'my_nan_indicator' (10). The simulated census "
        "outcomes are finite (the fitted model expects 0 of the 16500 simulated units beyond "
        "the range of 32-bit floats), so the indicator function(s) returned non-finite values "
        "on finite outcomes")
    assert "32-bit float (3.4e38)" not in said and "Consider" not in said


@pytest.mark.parametrize("transformation, shift, indicators, warned", [
    # Normal draws around outcomes of a few units: some fall below 0.
    ("none", 0.0, ["gini", "qsr", "fgt0"], ["Gini Coefficient", "Quintile Share Ratio"]),
    ("none", 0.0, ["fgt0", "mean"], []),  # indicators that take any outcome
    # A shift of 3 taken off after the log's inverse: draws below log(3).
    ("log", 3.0, ["qsr"], ["Quintile Share Ratio"]),
    ("log", 0.0, ["gini", "qsr"], []),  # exp(.) > 0: none at or below 0
    ("boxcox", 3.0, ["gini"], ["Gini Coefficient"]),
    # Draws below the inverse's range (-1/lambda) are simulated as 0 and
    # counted: about 0.1 % of these incomes' draws.
    ("boxcox", 0.0, ["gini"], ["Gini Coefficient"]),
])
def test_indicators_that_need_non_negative_outcomes_are_warned_about(
        kernels, data, caplog, transformation, shift, indicators, warned):
    """Each census unit's draw is at or below 0 with probability
    Phi((T(shift) - x'beta - u) / sqrt(sigma_u^2 (1 - gamma) + sigma_e^2)):
    the warning gives the mean of that over the census."""
    sample, census = data
    with caplog.at_level(logging.WARNING, logger="qelvo_sae.models.unit"):
        res = _ebp(sample, census, transformation=transformation, transform_shift=shift,
                   indicators=indicators, boxcox_param=0.5 if transformation == "boxcox" else None)
    said = [m for m in caplog.messages if "non-negative outcomes" in m]
    if not warned:
        assert said == []
        return
    share = _share_at_or_below_zero(res, sample, census, transformation, shift)
    (msg,) = said
    assert msg.startswith("Indicators " + ", ".join(f"'{n}'" for n in warned) + ": the fitted "
                          "model puts ")
    assert float(msg.split("puts ")[1].split(" %")[0]) == pytest.approx(100 * share, rel=1e-2)
    assert share > 5e-4


# Box-Cox with the parameter 0.5 the tests above fix.
_FORWARD = {"none": lambda v: v, "log": np.log, "boxcox": lambda v: (v**0.5 - 1) / 0.5}


def _share_at_or_below_zero(res, sample, census, transformation, shift):
    """The mean over census units of Phi((T(shift) - x'beta - u) /
    sqrt(sigma_u^2 (1 - gamma) + sigma_e^2)), from the fit's beta and
    sigmas: the share of draws whose outcome, less the shift, is at or below
    0 (for Box-Cox at shift 0, T(0) = -1/lambda, the edge of its range)."""
    beta = np.array([f.est for f in res.fixed_effects])
    su2, se2 = res.stats.sigma_u**2, res.stats.sigma_e**2
    srt = _sorted_sample(sample)
    forward = _FORWARD[transformation]
    z = forward(srt["y"].to_numpy() + shift)
    resid = z - np.column_stack([np.ones(len(z)), srt.select(X).to_numpy()]) @ beta
    cut = forward(shift)
    share = []
    for a in range(1, 11):
        r = resid[srt["area"].to_numpy() == str(a)]
        g = su2 / (su2 + se2 / len(r)) if len(r) else 0.0
        units = census.filter(pl.col("area") == f"{a:02d}").select(X).to_numpy()
        mu = np.column_stack([np.ones(len(units)), units]) @ beta + (g * r.mean() if len(r) else 0.0)
        share.append(norm.cdf((cut - mu) / np.sqrt(su2 * (1 - g) + se2)))
    return float(np.mean(np.concatenate(share)))


def test_boxcox_draws_simulated_as_zero_are_counted_whatever_the_shift(kernels, data, caplog):
    """Outcomes near 0 (their square roots spread across 0): under Box-Cox
    0.5 a draw below -2 has no value and is simulated as 0, at or below 0
    whatever the shift. Shift 0 and shift 1e-20 give the same estimates and
    the same warning, with the model's share below -2. (At shift 0 the cut
    was -inf and nothing was said; at 1e-20 the cut was T(1e-20), about -2,
    and 7.9 % was.)"""
    sample, census = data
    near_zero = sample.with_columns((pl.col("y").log() - 1.6) ** 2)
    said = []
    for shift in (0.0, 1e-20):
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="qelvo_sae.models.unit"):
            res = _ebp(near_zero, census, transformation="boxcox", boxcox_param=0.5,
                       transform_shift=shift, indicators=["gini", "qsr"])
        said.append([m for m in caplog.messages if "non-negative outcomes" in m])
    assert said[0] == said[1] and len(said[0]) == 1
    share = _share_at_or_below_zero(res, near_zero, census, "boxcox", 0.0)
    assert share > 0.01
    assert float(said[0][0].split("puts ")[1].split(" %")[0]) == pytest.approx(100 * share,
                                                                              rel=1e-2)


def test_bootstrap_mses_without_a_finite_value_are_warned_about(kernels, data, caplog,
                                                                monkeypatch):
    """A caller's indicator that is NaN in some replicates: a finite estimate
    with a NaN MSE is named, with the number of such areas."""
    sample, census = data

    def sometimes_nan(y, mask, N_i, threshold):
        return jnp.zeros(y.shape[0])

    def nan_mse(*args, indicators, n_areas, **kwargs):
        return {"Poverty Headcount": jnp.full(n_areas, 0.01),
                "sometimes_nan": jnp.full(n_areas, 0.02).at[1].set(jnp.nan).at[4].set(jnp.inf)}

    monkeypatch.setattr(ebp_mod, "bootstrap_ebp_units", nan_mse)
    with caplog.at_level(logging.WARNING, logger="qelvo_sae"):
        res = _ebp(sample, census, indicators=["fgt0", sometimes_nan], n_reps=2)
    (said,) = [m for m in caplog.messages if "MSEs without a finite value" in m]
    assert said.startswith("Bootstrap MSEs without a finite value: 'sometimes_nan' (2), for "
                           "finite area estimates.")
    mses = [p.mse for p in res.prediction if p.indicator == "sometimes_nan"]
    assert sum(not np.isfinite(v) for v in mses) == 2


@pytest.mark.parametrize("bounds, side, bound", [((0.5, 2.0), "lower", 0.5),
                                                 ((-2.0, -0.5), "upper", -0.5)])
def test_boxcox_parameter_at_an_end_of_its_bounds_is_warned_about(kernels, data, caplog, bounds,
                                                                   side, bound):
    # Log-normal incomes: the profile likelihood peaks near 0, outside both
    # intervals, so the search stops at the end nearest to it.
    sample, census = data
    with caplog.at_level(logging.WARNING, logger="qelvo_sae.models.unit"):
        _ebp(sample, census, transformation="boxcox", boxcox_bounds=bounds)
    lam = kernels.sims[0].args[9]
    assert abs(lam - bound) < 1e-3
    (said,) = [m for m in caplog.messages if "Box-Cox parameter" in m]
    assert said == (
        f"The estimated Box-Cox parameter ({lam:.4g}) ends at the {side} bound {bound:g} of "
        f"boxcox_bounds={bounds!r}: it is held there by the bound, not estimated, and a "
        "parameter beyond it may fit the outcome better. Widen boxcox_bounds, or fix the "
        "parameter with boxcox_param.")


def test_extreme_warning_needs_a_nonzero_outcome(caplog):
    with caplog.at_level(logging.WARNING, logger="qelvo_sae.models.unit"):
        ebp_mod._warn_extreme_estimates({"Mean": np.array([1e9])}, np.zeros(3), "log")
        ebp_mod._warn_extreme_estimates({"Mean": np.array([])}, np.ones(3), "log")
        ebp_mod._warn_extreme_estimates({"Mean": np.array([-31.0, 2.0])}, np.array([-3.0]), "none")
    assert len(caplog.messages) == 1 and "1 area estimate(s)" in caplog.messages[0]


def test_area_spellings_categorical_terms_and_unsampled_areas(kernels, data):
    """Sample ids '007' or ' +7.00 ' (text) and census ids 7.0 (float) are
    one area; a categorical term gives the census the sample's dummy columns."""
    sample, census = data
    sample = sample.with_columns(pl.when(pl.col("area") == 7).then(pl.lit(" +7.00 "))
                                 .otherwise(pl.format("00{}", pl.col("area"))).alias("area"),
                                 pl.col("x2").cast(pl.Int64).alias("g"))
    census = census.with_columns(pl.col("area").cast(pl.Float64),
                                 pl.col("x2").cast(pl.Int64).alias("g"))
    res = _ebp(sample, census, x=["x1", Cat("g")], n_reps=2)
    assert [f.term for f in res.fixed_effects] == ["Intercept", "x1", "g_1"]
    assert res._area_dtype == pl.Float64 and res.prediction[0].area == 1.0
    u = np.zeros(64)  # ten areas and the padding rows after them
    for call in kernels.sims:
        u[call.kwargs["area_idx"]] = np.asarray(call.args[5])
    assert not u[10:].any()
    pos7, pos9 = POP_IDS.index("7"), POP_IDS.index("9")
    assert u[pos7] != 0.0 and u[pos9] == 0.0
    # The census's dummy column holds 0 and 1, and the simulation reads X·beta
    # of the census's units.
    beta = np.array([f.est for f in res.fixed_effects])
    g_pop = []
    for (_, xb, mb), sim in zip(kernels.boots[0].kwargs["pop_buckets"], kernels.sims):
        xb, units = np.asarray(xb), np.asarray(mb) > 0
        np.testing.assert_allclose(np.asarray(sim.args[2])[..., 0], xb @ beta,
                                   rtol=1e-12, atol=1e-13)
        g_pop.append(xb[units][:, 2])
    g_pop = np.concatenate(g_pop)
    assert set(g_pop.tolist()) == {0.0, 1.0}


def test_duration_and_byte_codes_are_areas_like_integers(kernels, data):
    """Durations, in any time unit, and bytes, UTF-8 text or not, are area
    codes as integers are: the fit and the sample's area effects of the
    integer codes, in the census areas those codes match. (Polars casts
    neither a duration nor bytes that are no UTF-8 to text: both failed.)"""
    sample, census = data
    census = census.with_columns(pl.col("area").cast(pl.Int64))
    codes = {a: f"\xe9{a}".encode("latin-1") if a % 2 else str(a).encode()
             for a in [*POP_COUNTS, *SMP_COUNTS]}

    def hours(unit):
        return lambda f: f.with_columns(
            pl.duration(hours=pl.col("area"), time_unit=unit).alias("area"))

    def as_bytes(f):
        return f.with_columns(pl.col("area").replace_strict(codes, return_dtype=pl.Binary))

    def fitted(smp, pop):
        kernels.sims.clear()
        res = _ebp(smp, pop)
        u = np.zeros(64)  # the census's ten areas and the padding rows after them
        for call in kernels.sims:
            u[call.kwargs["area_idx"]] = np.asarray(call.args[5])
        return res, np.sort(u)

    ref, u_ref = fitted(sample, census)
    assert np.count_nonzero(u_ref) == 8  # the sampled census areas
    for to_sample, to_census in [(hours("ms"), hours("us")), (as_bytes, as_bytes)]:
        pop = to_census(census)
        res, u = fitted(to_sample(sample), pop)
        assert res._area_dtype == pop.schema["area"]
        assert {p.area for p in res.prediction} == set(pop["area"].to_list())
        np.testing.assert_allclose(u, u_ref, rtol=1e-10)
        np.testing.assert_allclose([f.est for f in res.fixed_effects],
                                   [f.est for f in ref.fixed_effects], rtol=1e-10)


def _kernel_inputs(kernels, start):
    """What the fit handed the kernels from the `start`-th simulation call
    on: each census bucket's X·beta and its covariates as the bootstrap
    reads them."""
    return ([np.asarray(c.args[2]) for c in kernels.sims[start:]],
            [np.asarray(xb) for _, xb, _ in kernels.boots[-1].kwargs["pop_buckets"]])


def _same_inputs(a, b):
    return all(len(x) == len(y) and all(np.array_equal(u, v) for u, v in zip(x, y))
               for x, y in zip(a, b))


@pytest.mark.parametrize("stored", [
    dict(y=pl.col("y").cast(pl.Float32), x1=(pl.col("x1") + 1e4).cast(pl.Float32),
         x2=pl.col("x2").cast(pl.Float32)),
    dict(y=(pl.col("y") * 100).round().cast(pl.Int32),
         x1=(pl.col("x1") * 1e3 + 1e9).round().cast(pl.Int64), x2=pl.col("x2").cast(pl.UInt8)),
], ids=["Float32", "integers"])
def test_float32_and_integer_columns_give_the_results_of_their_float64_copies(
        kernels, data, stored):
    """Outcome and covariates stored as Float32 or integers give the
    simulation and the bootstrap, bit for bit, the census and fit of the
    same values cast to Float64 beforehand. (A census covariate with an
    offset was centred in Float32: at x1 = 1e4 + N(0, 1) the estimated
    means moved by up to 8.8e-5 of themselves.)"""
    sample, census = data
    sample = sample.with_columns(e.alias(c) for c, e in stored.items())
    census = census.with_columns(stored[c].alias(c) for c in X)
    start = len(kernels.sims)
    got = _ebp(sample, census, n_reps=2)
    got_inputs = _kernel_inputs(kernels, start)
    start = len(kernels.sims)
    want = _ebp(float64_copy(sample), float64_copy(census), n_reps=2)
    assert _same_inputs(got_inputs, _kernel_inputs(kernels, start))
    assert [(f.est, f.se) for f in got.fixed_effects] == [(f.est, f.se) for f in want.fixed_effects]


def test_float32_categorical_against_its_values_widened_in_the_census(kernels, data):
    """A categorical column stored as Float32 in the sample and widened to
    Float64 in the census (0.10000000149011612) gives the simulation and the
    bootstrap, bit for bit, the census and fit of the Float64 copy of both.
    (It was refused as "Level(s) 0.10000000149011612, ... occur in pop_data
    but not in the sample".)"""
    sample, census = data
    g = (pl.col("x2") * 0.2 + pl.col("x1").gt(0).cast(pl.Float64) * 0.1 + 0.1).cast(pl.Float32)
    sample, census = sample.with_columns(g.alias("g")), census.with_columns(g.alias("g"))
    x = ["x1", Cat("g")]
    start = len(kernels.sims)
    got = _ebp(sample, float64_copy(census), x=x, n_reps=2)
    got_inputs = _kernel_inputs(kernels, start)
    assert [f.term for f in got.fixed_effects] == ["Intercept", "x1", "g_0.2", "g_0.3", "g_0.4"]
    start = len(kernels.sims)
    want = _ebp(float64_copy(sample), float64_copy(census), x=x, n_reps=2)
    assert _same_inputs(got_inputs, _kernel_inputs(kernels, start))
    assert [(f.est, f.se) for f in got.fixed_effects] == [(f.est, f.se) for f in want.fixed_effects]


@pytest.mark.parametrize("name", [area_ids_mod.LABEL, area_ids_mod._CODE, area_ids_mod._ID])
def test_columns_named_like_the_fits_working_columns(kernels, data, name):
    """An area, outcome or covariate column may bear the name of a working
    column of the fit's own (area codes and ids, labels): the kernels get
    what they get under the usual names, and the labels are the caller's.
    (A column named like an area code's working column lost its values.)"""
    sample, census = data
    sample = sample.with_columns(pl.col("area").cast(pl.Utf8))  # text codes in both
    start = len(kernels.sims)
    ref = _ebp(sample, census, n_reps=2)
    ref_inputs = _kernel_inputs(kernels, start)
    for role in ["area", "x1", "y"]:
        rename = {role: name}
        kw = dict(area=name) if role == "area" else dict(x=[name, "x2"]) if role == "x1" else {}
        start = len(kernels.sims)
        args = dict(x=X, area="area", pop_data=census.rename(
            {k: v for k, v in rename.items() if k in census.columns}), transformation="log",
            threshold=5.0, n_mc=N_MC, n_reps=2, rstate=1)
        args.update(kw)
        res = UnitLevel(sample.rename(rename)).ebp(name if role == "y" else "y", **args)
        assert _same_inputs(_kernel_inputs(kernels, start), ref_inputs)
        assert [(p.area, p.indicator) for p in res.prediction] == [
            (p.area, p.indicator) for p in ref.prediction]
        assert res._area_dtype == pl.Utf8
        assert [(f.est, f.se) for f in res.fixed_effects] == [
            (f.est, f.se) for f in ref.fixed_effects]


def test_rows_dropped_for_nulls_are_logged_per_frame(kernels, data, caplog):
    """drop_nulls logs the rows it drops: an info for the sample, a warning
    for the census, whose areas' sizes and simulated populations shrink."""
    sample, census = data
    sample = sample.with_columns(pl.when(pl.int_range(pl.len()) == 5).then(None)
                                 .otherwise(pl.col("x1")).alias("x1"))
    census = census.with_columns(pl.when(pl.int_range(pl.len()).is_in([0, 7, 99])).then(None)
                                 .otherwise(pl.col("x2")).alias("x2"))
    with caplog.at_level(logging.INFO, logger="qelvo_sae.models.unit"):
        UnitLevel(sample.lazy()).ebp("y", x=X, area="area", pop_data=census.lazy(),
                                     transformation="log", threshold=5.0, n_mc=N_MC, n_reps=0,
                                     rstate=1, drop_nulls=True)
    dropped = [(r.levelno, r.getMessage()) for r in caplog.records
               if r.getMessage().startswith("drop_nulls")]
    assert dropped == [
        (logging.INFO, "drop_nulls=True dropped 1 of 69 rows of the sample, which hold a null "
         "in the area, outcome or covariate columns."),
        (logging.WARNING, "drop_nulls=True dropped 3 of 330 units of the census in pop_data, "
         "which hold a null in the area or covariate columns: each area's population size "
         "counts only the units kept, and the simulated populations hold only those."),
    ]
    # The simulation gets the census without those units.
    masks = [np.asarray(c.args[3]) for c in kernels.sims]
    assert sum(float(m.sum()) for m in masks) == 327


def test_no_covariate_fits_the_intercept_only_model(kernels, data):
    sample, census = data
    res = _ebp(sample, census, x=[], n_reps=2)
    srt = _sorted_sample(sample)
    y = np.log(srt["y"].to_numpy())
    ref = _dense_reml(np.ones((len(y), 1)), y, srt["area"].to_numpy())
    assert [f.term for f in res.fixed_effects] == ["Intercept"]
    assert res.fixed_effects[0].est == pytest.approx(ref["beta"][0], rel=1e-4)
    counts = [POP_COUNTS[int(a)] for a in POP_IDS] + [0] * 54  # padding rows: no unit
    for call in kernels.sims:
        Xb, mb = np.asarray(call.args[2]), np.asarray(call.args[3])
        assert Xb.shape[2] == 1
        np.testing.assert_allclose(Xb[:, :, 0], res.fixed_effects[0].est * mb, rtol=1e-12)
        assert mb.sum(1).tolist() == [counts[i] for i in call.kwargs["area_idx"]]
    assert np.asarray(kernels.boots[0].args[3]).shape == (sum(SMP_COUNTS.values()), 1)




def pooled_mean(y, mask, N_i, threshold):
    return jnp.sum(y * mask) / jnp.sum(N_i)


def unit_values(y, mask, N_i, threshold):
    return y * mask


def per_unit_position(y, mask, N_i, threshold):
    return jnp.sum(y * mask, axis=0)


def complex_mean(y, mask, N_i, threshold):
    # Complex, as a log or square root of a complex cast gives.
    return calc_mean(y, mask, N_i) + 0j


def _defined(fn):
    """Where the refusals say `fn` is defined."""
    code = fn.__code__
    return f"{fn.__qualname__} defined at {code.co_filename}:{code.co_firstlineno}"


def share_line(y, mask, N_i, threshold):
    return calc_headcount(y, mask, N_i, threshold)


def _with_g(nan_row):
    """A 0/1 float column 'g' from x2, NaN at `nan_row` unless it is None."""
    def edit(f):
        g = pl.col("x2").cast(pl.Float64)
        if nan_row is not None:
            g = pl.when(pl.int_range(pl.len()) == nan_row).then(float("nan")).otherwise(g)
        return f.with_columns(g.alias("g"))
    return edit


def _near_levels(stored):
    """A column 'g' of the levels 0.1 and 0.1000000000001 by x2, stored as `stored`."""
    def edit(f):
        g = pl.when(pl.col("x2") > 0).then(0.1000000000001).otherwise(0.1)
        return f.with_columns(g.cast(stored).alias("g"))
    return edit


def _with_instants(stored):
    """A column 'g' of 0 and 1 by x2, counted in the time unit of the
    Datetime type `stored`."""
    def edit(f):
        return f.with_columns((pl.col("x2") > 0).cast(pl.Int64).cast(stored).alias("g"))
    return edit


def _optimizer_fails(monkeypatch):
    monkeypatch.setattr(
        nested_mod, "fit_lmm_reml",
        lambda *a, **k: OptimizationResult(params=jnp.zeros(5), hessian_inv=None, fun=0.0,
                                           success=jnp.array(False), message=1),
    )


# (id, changes to the call, frame edits (sample, census), error, title or message, detail)
ERRORS = [
    ("transformation", dict(transformation="sqrt"), None, ValueError,
     "transformation='sqrt' is not recognised. Expected one of ['boxcox', 'log', 'none'] "
     "(case-insensitive).", None),
    ("no-indicator", dict(indicators=[]), None, ValueError,
     "No valid indicators resolved. Please check 'indicators' argument.", None),
    ("unknown-only", dict(indicators=["foo", " Bar "]), None, ValueError,
     "No valid indicators resolved. Please check 'indicators' argument.", None),
    ("n_mc", dict(n_mc=0), None, ValueError, "n_mc must be at least 1; got n_mc=0.", None),
    # A float is refused whole or not, as for the random state.
    ("n_mc float", dict(n_mc=20.0), None, TypeError, "n_mc must be an int; got float 20.0.", None),
    ("n_mc half", dict(n_mc=20.5), None, TypeError, "n_mc must be an int; got float 20.5.", None),
    ("n_reps float", dict(n_reps=10.0), None, TypeError,
     "n_reps must be an int; got float 10.0.", None),
    ("n_reps negative", dict(n_reps=-5), None, ValueError,
     "n_reps must be at least 0; got n_reps=-5.", None),
    ("n_reps nan", dict(n_reps=float("nan")), None, TypeError,
     "n_reps must be an int; got float nan.", None),
    ("n_mc beyond memory", dict(n_mc=2**40), None, ValueError,
     "n_mc must be at most 16777216; got n_mc=1099511627776: the random key of every draw is "
     "made before the first one runs and held in memory; at this count the Monte Carlo error "
     "is already below 0.05 % of the estimate.", None),
    ("n_reps beyond memory", dict(n_reps=10**20), None, ValueError,
     "n_reps must be at most 16777216; got n_reps=100000000000000000000: the random key of "
     "every draw is made before the first one runs and held in memory; at this count the "
     "Monte Carlo error is already below 0.05 % of the estimate.", None),
    # Checked before the data are read: the missing column comes second.
    ("tol", dict(tol=float("inf"), x=["x9"]), None, ValueError,
     "tol must be a finite number above 0; got tol=inf.", None),
    ("tol text", dict(tol=None), None, TypeError, "tol must be a number; got NoneType.", None),
    ("max_iter", dict(max_iter=2**32 + 5), None, ValueError,
     "max_iter must be at most 2147483647; got max_iter=4294967301: the optimiser counts its "
     "iterations in 32-bit integers.", None),
    ("rstate", dict(rstate=np.int64(-3)), None, ValueError,
     "an integer rstate must lie in [0, 2**63); got -3", None),
    ("rstate text", dict(rstate="seed"), None, TypeError,
     "rstate must be an int, a numpy Generator or a numpy RandomState; got str", None),
    # The poverty line and the Box-Cox search interval are checked by name
    # before the data are read (the missing column would come second).
    *[(f"threshold {label}", dict(threshold=value, x=["x9"]), None, TypeError,
       "threshold must be one number (the poverty line) or a function of the sample's outcome "
       f"that returns one; got {got}.", None)
      for label, value, got in [
          ("list", [12.0], "a list of 1 item(s)"),
          ("array", np.array([12.0]), "an array of shape (1,)"),
          ("bool", True, "bool True"),
          ("numpy bool", np.True_, "bool True"),
          ("text", "40", "str '40'"),
      ]],
    ("threshold None with a line", dict(threshold=None, indicators=["mean", "fgt1", share_line],
                                        x=["x9"]), None, TypeError,
     "threshold is None, but the indicator(s) 'Poverty Gap', 'share_line' need a poverty line: "
     "pass one number, or a function of the sample's outcome that returns one.", None),
    ("threshold nan", dict(threshold=float("nan"), x=["x9"]), None, ValueError,
     "threshold must be a finite number; got nan.", None),
    *[(f"boxcox_bounds {label}", dict(boxcox_bounds=value, x=["x9"]), None, exc,
       f"boxcox_bounds {text}.", None)
      for label, value, exc, text in [
          ("one", (1.0,), ValueError,
           "must be a pair of numbers (lower, upper); got a tuple of 1 item(s)"),
          ("three", [0.0, 1.0, 2.0], ValueError,
           "must be a pair of numbers (lower, upper); got a list of 3 item(s)"),
          ("text", "ab", TypeError, "must be a pair of numbers (lower, upper); got str 'ab'"),
          ("None", None, TypeError, "must be a pair of numbers (lower, upper); got NoneType None"),
          ("text item", (0.0, "1"), TypeError,
           "must be a pair of numbers (lower, upper); got a tuple of 2 item(s): (0.0, '1')"),
          ("bool item", (False, 1.0), TypeError,
           "must be a pair of numbers (lower, upper); got a tuple of 2 item(s): (False, 1.0)"),
          ("nan", (np.nan, 1), ValueError,
           "must be two finite numbers; got boxcox_bounds=(nan, 1.0)"),
          ("inf", (-2, np.inf), ValueError,
           "must be two finite numbers; got boxcox_bounds=(-2.0, inf)"),
          ("reversed", (2, -2), ValueError,
           "must have its lower bound below its upper bound; got boxcox_bounds=(2.0, -2.0)"),
          ("empty", (1.0, 1.0), ValueError,
           "must have its lower bound below its upper bound; got boxcox_bounds=(1.0, 1.0)"),
      ]],
    ("boxcox_param nan", dict(transformation="boxcox", boxcox_param=float("nan")), None,
     ValueError, "boxcox_param must be a finite number; got boxcox_param=nan.", None),
    ("boxcox_param -inf", dict(boxcox_param=-np.inf), None, ValueError,
     "boxcox_param must be a finite number; got boxcox_param=-inf.", None),
    ("transform_shift inf", dict(transform_shift=np.inf), None, ValueError,
     "transform_shift must be a finite number; got transform_shift=inf.", None),
    # Judged on the census's own layout: its 10 areas padded to 64 of 64 units.
    ("indicator scalar", dict(indicators=["fgt0", pooled_mean]), None, ValueError,
     "Indicator 'pooled_mean' must return one value per area, an array of shape (areas,); "
     "on a population of 64 areas of 64 units (the padded layout of pop_data's 10 areas, the "
     "largest of 60 units) it returned shape ().", None),
    ("indicator 2-D", dict(indicators=[functools.partial(calc_mean), unit_values]), None,
     ValueError, "Indicator 'unit_values' must return one value per area, an array of shape "
     "(areas,); on a population of 64 areas of 64 units (the padded layout of pop_data's 10 "
     "areas, the largest of 60 units) it returned shape (64, 64).", None),
    # On a square layout a value per unit position has one per area's length:
    # told apart on the layout with a unit more, but named on the census's own.
    ("indicator per unit", dict(indicators=[per_unit_position]), None, ValueError,
     "Indicator 'per_unit_position' must return one value per area, an array of shape "
     "(areas,); on a population of 64 areas of 64 units (the padded layout of pop_data's 10 "
     "areas, the largest of 60 units) it returned shape (64,) but, with a unit more in every "
     "area, shape (65,).", None),
    ("indicator complex", dict(indicators=["mean", complex_mean]), None, ValueError,
     f"Indicator 'complex_mean' in indicators ({_defined(complex_mean)}) returned complex64 "
     "values on a population of 64 areas of 64 units (the padded layout of pop_data's 10 "
     "areas, the largest of 60 units); an indicator's values must be real numbers (take "
     "jnp.real or jnp.abs of a complex result).", None),
    ("area list", dict(area=["area"]), None, TypeError,
     "area takes one column name (a str, or a term such as Feature or RE); got list ['area'].",
     None),
    ("area None", dict(area=None), None, TypeError,
     "area takes one column name (a str, or a term such as Feature or RE); got NoneType None.",
     None),
    ("area in x", dict(x=["x1", "area"]), None, ModelError, "Duplicate columns",
     "Column 'area' is used twice: as the area column and as a covariate."),
    ("outcome in x", dict(x=["y", "x2"]), None, ModelError, "Duplicate columns",
     "Column 'y' is used twice: as the outcome and as a covariate."),
    ("text covariate", {}, (lambda s: s.with_columns(pl.col("x2").cast(pl.Utf8)), None),
     ModelError, "Non-numeric column", "pass a categorical column as Cat('x2')"),
    ("inf outcome", {}, (lambda s: s.with_columns(
        pl.when(pl.int_range(pl.len()) == 3).then(float("inf")).otherwise(pl.col("y"))
        .alias("y")), None),
     ModelError, "Input data contains NaNs", "Missing or non-finite values found in 'y'."),
    ("pop_data pandas", dict(pop_data=PandasFrame()), None, TypeError,
     "pop_data must be a Polars DataFrame or LazyFrame; got pandas.core.frame.DataFrame. "
     "pop_data is a pandas DataFrame: convert it with pl.from_pandas(pop_data).", None),
    # Missing columns name the argument and the frame, without a query plan.
    ("categorical", dict(x=["x1", Cat("x9")]), None, ModelError, "Missing Sample Columns",
     "Not a column of the sample: 'x9' (given as x). The columns of the sample are: 'area', "
     "'y', 'x1', 'x2'."),
    ("sample-column", dict(x=["x1", "x9"], area="Area "), None, ModelError,
     "Missing Sample Columns", "Not a column of the sample: 'Area ' (given as area; did you mean "
     "'area'?); 'x9' (given as x)."),
    ("nan-area", {}, (lambda s: s.with_columns(
        pl.when(pl.col("y") > 20).then(float("nan")).otherwise(pl.col("area")).alias("area")),
        None), ModelError, "Missing area ids", "null value(s) in the sample."),
    ("object-area", {}, (lambda s: s.with_columns(
        pl.Series("area", [(a,) for a in s["area"]], pl.Object)), None), ModelError,
     "Invalid area column", "The area column 'area' of the sample holds Object values, which "
     "cannot serve as area codes."),
    ("pop-object-area", {}, (None, lambda c: c.with_columns(
        pl.Series("area", [(a,) for a in c["area"]], pl.Object))), ModelError,
     "Invalid area column", "The area column 'area' of pop_data holds Object values"),
    ("constant-y", {}, (lambda s: s.with_columns(pl.lit(2.5).alias("y")), None), ModelError,
     "Constant outcome", "The outcome 'y' is constant (2.5 in every sampled unit)"),
    ("one-unit-per-area", {}, (lambda s: s.unique("area", keep="first"), None), ModelError,
     "Too few units per area", "at least one area needs two or more sampled units."),
    ("text-codes", {}, (lambda s: s.with_columns(
        pl.when(pl.col("area") == 1).then(pl.lit("007B")).otherwise(pl.lit("7B")).alias("area")),
        None), ModelError, "Ambiguous area codes", "are not numbers: '007B', '7B'."),
    ("empty", dict(drop_nulls=True),
     (lambda s: s.with_columns(pl.lit(None, dtype=pl.Float64).alias("y")), None),
     ModelError, "Empty Dataset", "Sample data is empty after dropping nulls."),
    ("nan", {}, (lambda s: s.with_columns(pl.when(pl.col("x1") > 1).then(None)
                                          .otherwise(pl.col("x1")).alias("x1")), None),
     ModelError, "Input data contains NaNs",
     "Missing or non-finite values found in 'x1'. Ensure 'drop_nulls=True' or clean "
     "your data manually; 'drop_nulls' removes nulls but not NaN or infinite values."),
    ("null-area", {}, (lambda s: s.with_columns(pl.when(pl.col("y") > 20).then(None)
                                                .otherwise(pl.col("area")).alias("area")), None),
     ModelError, "Missing area ids", None),
    ("one-area", {}, (lambda s: s.with_columns(pl.lit(3).alias("area")), None),
     ModelError, "Too few areas", None),
    ("non-positive", {}, (lambda s: s.with_columns(
        pl.when(pl.int_range(pl.len()) < 2).then(0.0).otherwise(pl.col("y")).alias("y")), None),
     ModelError, "Non-positive outcome under log/Box-Cox",
     "2 value(s) of 'y' are <= 0 after transform_shift=0.0. The 'log' transformation needs a "
     "strictly positive outcome; raise transform_shift or use transformation='none'."),
    ("optimizer", "fails", None, ModelError, "Optimization failed",
     "The search for the variance components took max_iter=100 refinement steps without "
     "reaching tol=0.0001, so they are unreliable. Raise max_iter or loosen tol."),
    ("population-column", {}, (None, lambda c: c.drop("x2")), ModelError,
     "Missing Population Columns",
     "Not a column of pop_data: 'x2' (given as x). The columns of pop_data are: 'area', 'x1'."),
    ("census nan area", {}, (None, lambda c: c.with_columns(
        pl.col("area").cast(pl.Float64)).with_columns(
        pl.when(pl.int_range(pl.len()) < 3).then(float("nan")).otherwise(pl.col("area"))
        .alias("area"))), ModelError, "Missing area ids", None),
    ("census text codes", {}, (None, lambda c: c.with_columns(
        pl.when(pl.col("area") == "01").then(pl.lit("R3.0")).when(pl.col("area") == "02")
        .then(pl.lit("R3")).otherwise(pl.col("area")).alias("area"))),
     ModelError, "Ambiguous area codes", "The area column 'area' of pop_data holds codes that "
     "differ only in leading zeros or a trailing '.0' but are not numbers: 'R3', 'R3.0'."),
    # Area 3 has 12 sampled units: a census of 5 would give a sampled share
    # above 1 in the bootstrap's finite population.
    ("census below sample", {}, (None, lambda c: c.filter(
        (pl.col("area") != "03") | (pl.int_range(pl.len()).over("area") < 5))),
     ModelError, "Invalid population sizes", "The census in pop_data has fewer units (N) than "
     "the sample (n) in 1 area(s): '03' (N=5, n=12)."),
    # Area means with a size column (the EBLUP's form) are no census: read as
    # units they would make every area a one-person population.
    ("census of area means", {}, (None, lambda c: c.group_by("area", maintain_order=True).agg(
        pl.col("x1").mean(), pl.col("x2").mean(), pl.len().alias("N"))),
     ModelError, "Census without units", "pop_data has one row per area, while the sample has "
     "more units than that in 8 area(s): '01' (n=8), '02' (n=6), '03' (n=12), '04' (n=5), "
     "'05' (n=9), '06' (n=10), '07' (n=7), '08' (n=6). The EBP simulates every unit of each "
     "area's census, so it needs the census units' covariates, one row per unit; area means "
     "with a size column are what eblup takes (with pop_size)."),
    # Two sampled units are already more than one census row.
    ("area means for two units an area", {}, (lambda s: s.group_by("area", maintain_order=True)
                                              .head(2),
                                              lambda c: c.unique("area", keep="first")),
     ModelError, "Census without units", "while the sample has more units than that in 8 "
     "area(s): '01' (n=2), '02' (n=2), '03' (n=2), '04' (n=2), '05' (n=2), '06' (n=2), "
     "'07' (n=2), '08' (n=2)."),
    # A null or NaN census covariate would make its units' simulated outcome
    # NaN, replaced by 0, which counts them as poor.
    ("census null", {}, (None, lambda c: c.with_columns(
        pl.when(pl.int_range(pl.len()) < 20).then(None).otherwise(pl.col("x1")).alias("x1"))),
     ModelError, "Input data contains NaNs",
     "Missing or non-finite values found in population column(s) 'x1' of pop_data."),
    ("census nan, dropping nulls", dict(drop_nulls=True), (None, lambda c: c.with_columns(
        pl.when(pl.int_range(pl.len()) == 7).then(float("nan")).otherwise(pl.col("x2"))
        .alias("x2"))),
     ModelError, "Input data contains NaNs",
     "Missing or non-finite values found in population column(s) 'x2' of pop_data."),
    ("census text covariate", {}, (None, lambda c: c.with_columns(pl.col("x1").cast(pl.Utf8))),
     ModelError, "Non-numeric column", "Covariate 'x1' (String) in pop_data is not numeric."),
    ("empty census", {}, (None, lambda c: c.head(0)), ModelError, "Empty population",
     "pop_data has no rows, so there is no area to predict."),
    ("census empty after dropping nulls", dict(drop_nulls=True),
     (None, lambda c: c.with_columns(pl.lit(None, dtype=pl.Float64).alias("x1"))),
     ModelError, "Empty population",
     "pop_data has no rows left after dropping nulls, so there is no area to predict."),
    ("Cat with NaN", dict(x=["x1", Cat("g")]), (_with_g(0), None), ModelError,
     "Input data contains NaNs", "Missing or non-finite values found in 'g'."),
    ("census Cat with NaN", dict(x=["x1", Cat("g")]), (_with_g(None), _with_g(3)), ModelError,
     "Input data contains NaNs",
     "Missing or non-finite values found in population column(s) 'g' of pop_data."),
    ("Cat reference not a level", dict(x=["x1", Cat("g", ref=-1)]), (_with_g(None), None),
     ModelError, "Unknown reference level", "its levels are 0.0, 1.0."),
    ("level not in sample", dict(x=["x1", Cat("g")]),
     (lambda s: s.with_columns(pl.when(pl.col("x2") > 0).then(pl.lit("b")).otherwise(pl.lit("a"))
                               .alias("g")),
      lambda c: c.with_columns(pl.when(pl.col("x1") > 1.5).then(pl.lit("z"))
                               .when(pl.col("x2") > 0).then(pl.lit("b")).otherwise(pl.lit("a"))
                               .alias("g"))),
     ModelError, "Unknown category in population",
     "Level(s) 'z' of the categorical term Cat('g') occur in pop_data but not in the sample"),
    # Text codes against integer codes: refused before the fit, not read as numbers.
    ("Cat text against numbers", dict(x=["x1", Cat("g")]),
     (lambda s: s.with_columns((pl.col("x2") > 0).cast(pl.Utf8).alias("g")),
      lambda c: c.with_columns((pl.col("x2") > 0).cast(pl.Int64).alias("g"))), ModelError,
     "Categories of incomparable types",
     "The categorical term Cat('g') holds String values in the sample and Int64 values in "
     "pop_data, which cannot be matched as levels. Cast one column to the other's type, so "
     "that both frames hold its levels alike."),
    # Instants of a time zone against naive ones, which polars refused to
    # compare; a census's nanoseconds, which were taken for the sample's
    # microsecond levels.
    ("Cat zoned against naive instants", dict(x=["x1", Cat("g")]),
     (_with_instants(pl.Datetime("us", "UTC")), _with_instants(pl.Datetime("us"))), ModelError,
     "Categories of incomparable types",
     "The categorical term Cat('g') holds Datetime(time_unit='us', time_zone='UTC') values in "
     "the sample and Datetime(time_unit='us', time_zone=None) values in pop_data"),
    ("Cat nanoseconds no sample level", dict(x=["x1", Cat("g")]),
     (_with_instants(pl.Datetime("us")), _with_instants(pl.Datetime("ns"))), ModelError,
     "Unknown category in population",
     "Level(s) '1970-01-01 00:00:00.000000001' of the categorical term Cat('g') occur in "
     "pop_data but not in the sample (the sample's column is Datetime(time_unit='us', "
     "time_zone=None), pop_data's Datetime(time_unit='ns', time_zone=None))"),
    # Two sample levels that are one value in a narrower census column: its
    # units of that value would all count as the level that is not the reference.
    ("levels one value in the census", dict(x=["x1", Cat("g")]),
     (_near_levels(pl.Float64), _near_levels(pl.Float32)), ModelError,
     "Indistinguishable categories in population",
     "Levels 0.1 and 0.1000000000001 of the categorical term Cat('g') differ in the sample but "
     "are one value in pop_data's narrower column (the sample's column is Float64, pop_data's "
     "Float32), so the census cannot tell its units of one level from another's."),
]


@pytest.mark.parametrize("case", ERRORS, ids=[c[0] for c in ERRORS])
def test_errors_leave_frames_unchanged(case, kernels, data, monkeypatch):
    _, changes, edits, exc, text, detail = case
    sample, census = data
    if edits:
        sample = edits[0](sample) if edits[0] else sample
        census = edits[1](census) if edits[1] else census
    if changes == "fails":
        _optimizer_fails(monkeypatch)
        changes = {}
    with pytest.raises(exc) as err:
        _ebp(sample, census, **changes)
    if exc in (ValueError, TypeError):
        assert str(err.value) == text
        return
    assert err.value.title == text and err.value.code is None
    if detail is not None:
        assert detail in err.value.detail
    assert "\n" not in err.value.detail


def test_outcome_without_unit_level_variation_is_refused(kernels, data):
    """Under the log transformation an outcome exp(area level + 0.3 x1) has
    no variation within the areas beyond the covariates': named, not fitted
    with sigma_e near 0."""
    sample, census = data
    level = pl.col("area").cast(pl.Float64) / 10.0
    flat = sample.with_columns((level + 0.3 * pl.col("x1")).exp().alias("y"))
    with pytest.raises(ModelError) as err:
        _ebp(flat, census)
    assert err.value.title == "No variation within areas"
    assert err.value.detail.startswith(
        "The outcome 'y' after the log transformation does not vary within the sample areas")
    linear = sample.with_columns((1.0 + 0.3 * pl.col("x1") - pl.col("x2")).alias("y"))
    with pytest.raises(ModelError) as err:
        _ebp(linear, census, transformation="none")
    assert err.value.title == "Outcome fitted exactly"
    assert err.value.detail.startswith("The outcome 'y' is an exact linear function")


@pytest.fixture(scope="module")
def scaled_ebp(data):
    """The EBP of the mean and the headcount, with a small bootstrap, of the
    sample's outcome times c (the poverty line, 0.6 times its median, with
    it): {indicator: (estimates, MSEs)}, areas in order."""
    sample, census = data

    @functools.cache
    def ebp(transformation, c):
        res = UnitLevel(sample.with_columns(pl.col("y") * c)).ebp(
            "y", x=X, area="area", pop_data=census, transformation=transformation,
            indicators=["mean", "fgt0"], threshold=_line, n_mc=N_MC, n_reps=3, rstate=11)
        return {name: (np.array([p.pred for p in res.prediction if p.indicator == name]),
                       np.array([p.mse for p in res.prediction if p.indicator == name]))
                for name in ("Mean", "Poverty Headcount")}

    return ebp


def _fitted_spread(y, transformation, lam):
    """The standard deviation of the outcome `y` transformed for the fit;
    inf where the transform passes float64."""
    if transformation == "boxcox":
        with np.errstate(over="ignore"):
            y = (y**lam - 1.0) / lam
    elif transformation == "log":
        y = np.log(y)
    return np.std(y) if np.all(np.isfinite(y)) else np.inf


# The sample's outcome has a largest value of 29.5 and a standard deviation
# of 6.47. The EBP takes it from x3.99e-34 to x1.16e25 in size (its largest
# value 1e6 above the smallest normal float32 and 1e12 below the largest),
# and untransformed from x1.68e-17 to x9.01e16 in spread (its variance 1e6
# above the smallest normal float32 and 1e3 below the largest).
@pytest.mark.parametrize("c, transformation, lam, refused", [
    (8.5e16, "none", None, None),
    (1.8e-17, "none", None, None),
    (1.1e25, "log", None, None),
    (4.2e-34, "log", None, None),
    (9.5e16, "none", None, ("spreads too widely", "Divide the outcome")),
    (1.6e-17, "none", None, ("spreads too narrowly", "Multiply the outcome")),
    (1.2e25, "log", None, ("is too large", "Divide the outcome")),
    (3.8e-34, "log", None, ("is too small", "Multiply the outcome")),
    (1e155, "none", None, ("is too large", "Divide the outcome")),
    (1e-162, "none", None, ("is too small", "Multiply the outcome")),
    (1e80, "boxcox", 2.0, ("is too large", "Divide the outcome")),
    # Sizes the EBP takes, whose Box-Cox transforms it cannot square: the
    # transformed spread goes with c**lambda, and with a parameter of 20,
    # beyond float64.
    (1e9, "boxcox", 2.0, ("spreads too widely", "or divide the outcome")),
    (1e-5, "boxcox", -4.0, ("spreads too widely", "or multiply the outcome")),
    (1e18, "boxcox", 20.0, ("spreads too widely", "or divide the outcome")),
])
def test_outcome_scales_the_float32_simulation_takes(data, scaled_ebp, monkeypatch, c,
                                                     transformation, lam, refused):
    """Up to the edges of the outcome scales the EBP takes, y -> c y (the
    poverty line with it) multiplies the mean's estimates by c and their
    bootstrap MSEs by c^2, and leaves the headcount's, to float32's
    precision. (Under the log the draws are made on the log scale, where
    float32 holds numbers near -78, the log of 1e-34, to about 4e-6, an
    error the exponential carries into the outcomes.) Beyond the edges the outcome, or its transform, is refused before
    anything is fitted, with its size or spread and the simulation's 32-bit
    floats as the cause. (Further out the simulation failed: untransformed,
    at x1e19 sigma_u^2 overflowed and the means came out inf, the warning
    blaming the indicator functions; at x1e-20 it was flushed to 0 and the
    means were 11 % off, the headcounts up to 23 %, without a word. Under
    the log the areas' sums overflowed from x1e34 and the means came out
    inf; from x1e-40 every simulated outcome was 0.)"""
    if refused is None:
        rtol = {"none": 1e-6, "log": 1e-5}[transformation]
        base, got = scaled_ebp(transformation, 1.0), scaled_ebp(transformation, c)
        np.testing.assert_allclose(got["Mean"][0] / c, base["Mean"][0], rtol=rtol)
        np.testing.assert_allclose(got["Mean"][1] / c / c, base["Mean"][1], rtol=10 * rtol)
        np.testing.assert_allclose(got["Poverty Headcount"], base["Poverty Headcount"],
                                   rtol=1e-6)
        return
    sample, census = data

    def no_fit(*args, **kwargs):
        raise AssertionError("fitted an outcome out of range")

    for name in ("fit_units", "fit_lmm_reml"):
        monkeypatch.setattr(nested_mod, name, no_fit)
    monkeypatch.setattr(ebp_mod, "estimate_boxcox_lambda", no_fit)
    with pytest.raises(ModelError) as err:
        _ebp(sample.with_columns(pl.col("y") * c), census, transformation=transformation,
             boxcox_param=lam)
    y = sample["y"].to_numpy() * c
    what, advice = refused
    if what.startswith("is too"):
        outcome, measure, scale = "The outcome 'y'", "largest value", np.max(np.abs(y))
    else:
        outcome = "The outcome 'y'" + (
            "" if transformation == "none" else f" after the {transformation} transformation")
        measure, scale = "standard deviation", _fitted_spread(y, transformation, lam)
    shown = f"about {scale:.3g}" if np.isfinite(scale) else "beyond float64"
    assert err.value.title == "Outcome out of range"
    assert err.value.detail.startswith(
        f"{outcome} {what} for the EBP: its {measure} is {shown}")
    assert "The EBP simulates census populations in 32-bit floats" in err.value.detail
    assert advice in err.value.detail


def test_non_positive_outcome_passes_with_shift_or_without_transformation(kernels, data):
    sample, census = data
    sample = sample.with_columns(
        pl.when(pl.int_range(pl.len()) < 2).then(0.0).otherwise(pl.col("y")).alias("y"))
    _ebp(sample, census, transform_shift=1.0)
    _ebp(sample.with_columns(pl.col("y") - 5.0), census, transformation="none")
    assert len(kernels.sims) == 2


# ---- indicator resolution --------------------------------------------------


def _nameless(y, mask, N_i, threshold):
    return calc_mean(y, mask, N_i, threshold)


def share_below(y, mask, N_i, threshold):
    return calc_headcount(y, mask, N_i, threshold)


NAMELESS = functools.partial(_nameless)


@pytest.mark.parametrize(
    "indicators, names, skipped",
    [
        ("fgt0", ["Poverty Headcount"], []),
        (Indicator.GINI, ["Gini Coefficient"], []),
        ([Indicator.GINI, " Mean ", share_below], ["Gini Coefficient", "Mean", "share_below"], []),
        (("mean", "foo", NAMELESS), ["Mean", "custom_1"], ["foo"]),
        ([" Foo ", "Poverty Gap", "poverty severity", "QSR", "median", "Median"],
         ["Poverty Gap", "Poverty Severity", "Quintile Share Ratio", "Median"], [" Foo "]),
        (["gap", "fgt1", Indicator.MEAN, "mean"], ["Poverty Gap", "Mean"], []),
        ([NAMELESS, "fgt0", NAMELESS, "headcount"], ["custom_0", "Poverty Headcount"], []),
        (NAMELESS, ["custom_0"], []),
    ],
)
def test_indicator_resolution(caplog, indicators, names, skipped):
    with caplog.at_level(logging.WARNING, logger="qelvo_sae.models.unit"):
        as_list, fns, got = ebp_mod.resolve_ebp_indicators(indicators)
    assert got == names and len(fns) == len(names)
    # What the bootstrap gets: each indicator once, a built-in by its name.
    assert as_list == [name if name in ebp_mod.INDICATOR_REGISTRY else fn
                       for fn, name in zip(fns, names)]
    assert caplog.messages == [f"Indicator '{s}' not found in registry. Skipping." for s in skipped]
    if share_below in fns:
        assert fns[2] is share_below


def branches_on_line(y, mask, N_i, threshold):
    return calc_mean(y, mask, N_i) if threshold > 0 else calc_headcount(y, mask, N_i, threshold)


def line_as_float(y, mask, N_i, threshold):
    return jnp.full(y.shape[0], float(threshold))


def numpy_mask(y, mask, N_i, threshold):
    return jnp.full(y.shape[0], y[np.asarray(mask) > 0].mean())


def boolean_mask(y, mask, N_i, threshold):
    return jnp.full(y.shape[0], y[mask > 0].mean())


def _numpy_mean(y, mask, N_i, threshold):
    return np.asarray(y).mean(axis=1)


def traced_shape(y, mask, N_i, threshold):
    return jnp.zeros(N_i[0]) + calc_mean(y, mask, N_i)


NUMPY_LAMBDA = lambda y, mask, N_i, t: np.asarray(y).mean(axis=1)  # noqa: E731
NUMPY_PARTIAL = functools.partial(_numpy_mean)


@pytest.mark.parametrize("fn, name, cause", [
    (NUMPY_LAMBDA, "<lambda>", jax.errors.TracerArrayConversionError),
    (NUMPY_PARTIAL, "custom_1", jax.errors.TracerArrayConversionError),
    (numpy_mask, "numpy_mask", jax.errors.TracerArrayConversionError),
    (branches_on_line, "branches_on_line", jax.errors.TracerBoolConversionError),
    (line_as_float, "line_as_float", jax.errors.ConcretizationTypeError),
    (boolean_mask, "boolean_mask", jax.errors.NonConcreteBooleanIndexError),
    # jax's plain TypeError for a shape that is not a concrete integer.
    (traced_shape, "traced_shape", TypeError),
], ids=lambda v: v if isinstance(v, str) else None)
@pytest.mark.parametrize("n_reps", [0, 2])
def test_indicator_that_is_not_jax_code_is_named(kernels, data, fn, name, cause, n_reps):
    """A caller's function that reads its traced arguments' values (numpy on
    them, a Python branch or number, a shape, a boolean mask) is refused
    before any simulation, with or without the bootstrap: the error names
    indicators and the function, says it must be jax code, and has jax's
    error as its cause. (It failed inside the simulation with jax's error
    alone.)"""
    sample, census = data
    with pytest.raises(TypeError) as err:
        _ebp(sample, census, indicators=["fgt0", fn], n_reps=n_reps)
    msg = str(err.value)
    code = getattr(fn, "__code__", None)
    where = (f"{fn.__qualname__} defined at {code.co_filename}:{code.co_firstlineno}"
             if code else repr(fn))
    assert msg.startswith(f"Indicator {name!r} in indicators ({where}) is not jax code: it "
                          "must compute with jax.numpy on the arrays it is given")
    assert type(err.value.__cause__) is cause
    assert msg.endswith("jax's error: " + str(err.value.__cause__).splitlines()[0])
    assert kernels.sims == [] and kernels.boots == []


# What the refusals say after the function's name and place: "raised" is
# followed by the type of the function's own exception. The census's ten
# areas, of 10 to 60 units, are laid out in 64 rows of 64 units.
TEN_AREAS = "pop_data's 10 areas, the largest of 60 units"
SIMULATED = f"on a population of 64 areas of 64 units (the padded layout of {TEN_AREAS})"
TRUE_CENSUS = ("on the bootstrap's true census in float64, a block of 64 areas of 64 units (of "
               f"the padded layout of {TEN_AREAS})")
OF_5_UNITS = ("on a population of 1280 areas of 8 units (the padded layout of 1100 of "
              "pop_data's 1110 areas, the largest of 5 units)")


def raises_own_error(y, mask, N_i, threshold):
    raise RuntimeError("my own bug")


def fixed_reshape(y, mask, N_i, threshold):
    return y.reshape(7)


def float_shape(y, mask, N_i, threshold):
    return jnp.zeros(y.shape[0] / 1.0)


@pytest.mark.parametrize("fn, cause, says", [
    (raises_own_error, RuntimeError, "my own bug"),
    # jax.numpy's own error, not one of a function that is not jax code.
    (fixed_reshape, TypeError, "cannot reshape array of shape (64, 64)"),
    # The TypeError a traced shape gets too, for a shape of the wrong type.
    (float_shape, TypeError, "Shapes must be 1D sequences of concrete values of integer type, "
                             "got (64.0,)."),
], ids=["own error", "jax.numpy error", "shape of floats"])
@pytest.mark.parametrize("n_reps", [0, 2])
def test_indicator_that_raises_is_named(kernels, data, fn, cause, says, n_reps):
    """A caller's function that raises is refused before any simulation, with
    or without the bootstrap, by an error naming indicators, the function and
    where it is defined, with the function's exception as its cause, whose
    traceback starts at the function. (It surfaced from the simulation as
    the function's error alone, after a page of jax's frames.)"""
    sample, census = data
    with pytest.raises(ValueError) as err:
        _ebp(sample, census, indicators=["fgt0", fn], n_reps=n_reps)
    code = fn.__code__
    assert str(err.value).startswith(
        f"Indicator {fn.__name__!r} in indicators ({fn.__qualname__} defined at "
        f"{code.co_filename}:{code.co_firstlineno}) raised {cause.__name__} {SIMULATED}: {says}")
    assert type(err.value.__cause__) is cause
    assert err.value.__cause__.__traceback__.tb_frame.f_code is code
    assert kernels.sims == [] and kernels.boots == []


def top10_mean(y, mask, N_i, threshold):
    return jnp.mean(jax.lax.top_k(jnp.where(mask > 0, y, -jnp.inf), 10)[0], axis=1)


def top100_mean(y, mask, N_i, threshold):
    return jnp.mean(jax.lax.top_k(jnp.where(mask > 0, y, -jnp.inf), 100)[0], axis=1)


def sorted_top10_mean(y, mask, N_i, threshold):
    # The ten largest by a full sort, largest first as top_k gives them, so
    # that the mean adds the same numbers in the same order.
    largest_first = jnp.flip(jnp.sort(jnp.where(mask > 0, y, -jnp.inf), axis=1), axis=1)
    return jnp.mean(largest_first[:, :10], axis=1)


def float32_line(y, mask, N_i, threshold):
    # lax adds only arrays of one type: the bootstrap's true census is float64.
    return jax.lax.add(calc_mean(y, mask, N_i), jnp.float32(0.0))


def numpy_by_callback(y, mask, N_i, threshold):
    # Says nothing of how the call maps over a batch of draws.
    return jax.pure_callback(lambda v: np.mean(v, axis=1, dtype=v.dtype),
                             jax.ShapeDtypeStruct(N_i.shape, y.dtype), y)


def test_top10_mean_runs_on_a_census_of_ten_units_an_area(data):
    """The mean of each area's 10 largest simulated outcomes (top_k) runs on
    the census (10 to 60 units an area) and equals the same mean by a full
    sort, on the same draws, exactly. (It was refused for the 5 units of a
    fixed trial population.)"""
    sample, census = data
    res = UnitLevel(sample).ebp("y", x=X, area="area", pop_data=census, threshold=5.0,
                                indicators=[top10_mean, sorted_top10_mean], n_mc=N_MC, n_reps=0,
                                rstate=1)
    got = {name: np.array([p.pred for p in res.prediction if p.indicator == name])
           for name in ("top10_mean", "sorted_top10_mean")}
    assert got["top10_mean"].shape == (10,) and np.all(np.isfinite(got["top10_mean"]))
    np.testing.assert_array_equal(got["top10_mean"], got["sorted_top10_mean"])


def _with_more_areas(census, n_areas, units):
    """The census and `n_areas` more areas of `units` units, none sampled."""
    rng = np.random.default_rng(8)
    n = n_areas * units
    return pl.concat([census, pl.DataFrame({
        "area": [str(1000 + a) for a in range(n_areas) for _ in range(units)],
        "x1": rng.normal(size=n), "x2": (rng.random(n) < 0.4).astype(float)})])


def count_above_line(y, mask, N_i, threshold):
    return jnp.sum((y > threshold) & (mask > 0), axis=1)


def any_above_line(y, mask, N_i, threshold):
    return jnp.any((y > threshold) & (mask > 0), axis=1)


def sixty_four_wide(y, mask, N_i, threshold):
    return jnp.mean(y.reshape(y.shape[0], 64), axis=1)


@pytest.mark.parametrize("fn, more_areas, n_reps, refused", [
    (top10_mean, None, 0, None),
    (top10_mean, None, 2, None),
    # Areas of 10 to 60 units are padded to 64.
    (top100_mean, None, 0, f"raised {{}} {SIMULATED}: "),
    # 1,100 areas of 5 units are padded to 8 units, beside the census's own
    # ten in a layout of 64 units: the refusal names the areas of its layout.
    (top10_mean, (1100, 5), 0, f"raised {{}} {OF_5_UNITS}: "),
    (top10_mean, (1100, 5), 2, f"raised {{}} {OF_5_UNITS}: "),
    # An area of 2,000 units is laid out alone, the ten beside it as before.
    (sixty_four_wide, (1, 2000), 0, "raised {} on a population of 8 areas of 2048 units (the "
                                    "padded layout of 1 of pop_data's 11 areas, of 2000 units): "),
    # Runs on the simulations' float32 populations, not on the bootstrap's
    # float64 true census, which the refusal names as such.
    (float32_line, None, 0, None),
    (float32_line, None, 2, f"raised {{}} {TRUE_CENSUS}: "),
    # The simulations map the function over their draws.
    (numpy_by_callback, None, 0, f"raised {{}} {SIMULATED}: "),
    # Values that are not real numbers, on every population; integer and
    # boolean ones average as numbers do.
    (complex_mean, None, 0, f"returned complex64 values {SIMULATED}; "),
    (complex_mean, None, 2, f"returned complex64 values {SIMULATED}; "),
    (count_above_line, None, 2, None),
    (any_above_line, None, 2, None),
], ids=["top10", "top10 bootstrap", "top100", "top10 of 5 units",
        "top10 of 5 units bootstrap", "one large area", "float32", "float32 bootstrap",
        "callback", "complex", "complex bootstrap", "integer", "boolean"])
def test_indicator_is_judged_on_the_census_populations(kernels, data, fn, more_areas, n_reps,
                                                       refused):
    """A caller's function is traced on the populations the census's own
    layouts give it, in the simulation and, with replicates, in the
    bootstrap: one that runs on them and returns real numbers reaches the
    simulation; one that raises on them, or returns values that are not
    real, is refused by name, naming the population and the census's areas
    it pads, before any."""
    sample, census = data
    if more_areas:
        census = _with_more_areas(census, *more_areas)
    if refused is None:
        _ebp(sample, census, indicators=[fn], n_reps=n_reps)
        assert kernels.sims and len(kernels.boots) == (n_reps > 0)
        return
    with pytest.raises(ValueError) as err:
        _ebp(sample, census, indicators=[fn], n_reps=n_reps)
    cause = type(err.value.__cause__).__name__
    assert str(err.value).startswith(
        f"Indicator {fn.__name__!r} in indicators ({_defined(fn)}) {refused.format(cause)}")
    assert kernels.sims == [] and kernels.boots == []


@pytest.mark.parametrize("c", [1e-4, 1e4])
def test_untransformed_ebp_follows_the_units_of_outcome_and_covariates(data, equal_census, c):
    """Without a transformation, y -> c y multiplies the coefficients, their
    SEs and the mean's estimates by c; x -> c x divides the slopes by c and
    leaves the estimates. The coefficients are exact to 1e-6; the estimates
    go through the float32 simulation. (The bootstrap's refit, shared with
    the EBLUP, is checked for the units there.)"""
    sample, census = data[0], equal_census
    kw = dict(area="area", transformation="none", indicators="mean", n_mc=400, n_reps=0,
              rstate=3)
    base = UnitLevel(sample).ebp("y", x=X, pop_data=census, threshold=5.0, **kw)
    by_y = UnitLevel(sample.with_columns(pl.col("y") * c)).ebp(
        "y", x=X, pop_data=census, threshold=5.0 * c, **kw)
    by_x = UnitLevel(sample.with_columns(pl.col(X) * c)).ebp(
        "y", x=X, pop_data=census.with_columns(pl.col(X) * c), threshold=5.0, **kw)
    unit = np.array([1.0, c, c])
    for res, scale, coef in ((by_y, c, np.full(3, c)), (by_x, 1.0, 1.0 / unit)):
        np.testing.assert_allclose([f.est for f in res.fixed_effects],
                                   [f.est for f in base.fixed_effects] * coef, rtol=1e-6)
        np.testing.assert_allclose([f.se for f in res.fixed_effects],
                                   [f.se for f in base.fixed_effects] * coef, rtol=1e-6)
        np.testing.assert_allclose([p.pred for p in res.prediction],
                                   [p.pred * scale for p in base.prediction], rtol=1e-5)


# ---- Box-Cox draws outside the range of the inverse --------------------------


@pytest.fixture(scope="module")
def boxcox_fits(data, equal_census):
    sample = data[0]
    line = float(np.median(sample["y"].to_numpy()))
    fits = {}
    for lam in (-1.0, -0.5, 0.3):
        with _captured_logs() as records:
            res = UnitLevel(sample).ebp(
                "y", x=X, area="area", pop_data=equal_census, boxcox_param=lam,
                indicators=["fgt0", "mean"], threshold=line, n_mc=400, n_reps=0, rstate=2)
        # The sample holds areas the census lacks; that warning is not the
        # one looked at here.
        fits[lam] = (res, [r.getMessage() for r in records if r.levelno == logging.WARNING
                           and "not in pop_data" not in r.getMessage()])
    return line, fits


@pytest.mark.parametrize("lam", [-1.0, -0.5, 0.3])
def test_boxcox_headcount_matches_closed_form(data, equal_census, boxcox_fits, lam):
    """Each census unit is poor with probability
    Phi((T(t) - x'beta - u) / sqrt(sigma_u^2 (1 - gamma) + sigma_e^2)), from
    the fit's own beta, sigmas and EBLUP effects: draws past the pole of a
    negative parameter are incomes above every finite amount, never poor."""
    line, fits = boxcox_fits
    res, warnings = fits[lam]
    beta = np.array([f.est for f in res.fixed_effects])
    su2, se2 = res.stats.sigma_u**2, res.stats.sigma_e**2
    srt = _sorted_sample(data[0])
    z = (srt["y"].to_numpy() ** lam - 1) / lam
    resid = z - np.column_stack([np.ones(len(z)), srt.select(X).to_numpy()]) @ beta
    got = {p.area: p.pred for p in res.prediction if p.indicator == "Poverty Headcount"}
    mean = {p.area: p.pred for p in res.prediction if p.indicator == "Mean"}
    expected, share = {}, []
    for a in range(1, 11):
        r = resid[srt["area"].to_numpy() == str(a)]
        g = su2 / (su2 + se2 / len(r)) if len(r) else 0.0
        mu = (np.column_stack([np.ones(30), equal_census.filter(pl.col("area") == a)
                               .select(X).to_numpy()]) @ beta + (g * r.mean() if len(r) else 0.0))
        sd = np.sqrt(su2 * (1 - g) + se2)
        expected[a] = norm.cdf(((line**lam - 1) / lam - mu) / sd).mean()
        share.append(norm.sf((-1 / lam - mu) / sd) if lam < 0 else 0 * mu)
    diff = np.array([got[a] - expected[a] for a in expected])
    assert np.abs(diff).max() < 0.05 and abs(diff.mean()) < 0.015, diff
    share = float(np.mean(share))
    if lam == -1.0:
        # About 12 % of the units lie past the pole (read as 0.0 they would
        # raise the headcount by as much): the mean has no finite value,
        # said once with that share.
        assert share > 0.05 and all(np.isinf(v) for v in mean.values())
        (msg,) = warnings
        assert msg.startswith("Area estimates without a finite value: 'Mean' (10).")
        pct = float(msg.split("gives ")[1].split(" %")[0])
        assert pct == pytest.approx(100 * share, rel=0.01)
        assert "pole at 1 on the transformed scale" in msg
    elif lam == 0.3:
        assert warnings == [] and all(np.isfinite(v) for v in mean.values())


@pytest.mark.parametrize(
    "transformation, lam, top",
    [("boxcox", -1.0, 1.0), ("boxcox", -0.25, 4.0), ("log", 0.0, np.log(3.4028235e38)),
     ("boxcox", 5e-5, np.log(3.4028235e38)), ("none", 0.0, None)],
)
def test_share_of_units_without_a_finite_outcome(transformation, lam, top):
    # Units whose transformed draw is centred at the edge of the range (the
    # pole, or the log of the largest float32) lie beyond it half the time.
    Xb = jnp.ones((2, 3, 1))
    mb = jnp.array([[1.0, 1.0, 1.0], [1.0, 0.0, 0.0]])
    at_edge = np.zeros(2) if top is None else np.full(2, top)
    share = ebp_mod._share_beyond_range([(np.array([0, 1]), Xb, mb)], [0.0 * Xb], at_edge,
                                         np.array([0.5, 0.0]), 0.3, 0.4, lam, transformation)
    assert share == pytest.approx(0.0 if top is None else 0.5, abs=1e-6)


@functools.partial(jax.jit, static_argnames="kind")
def _simulated_outcome(z, lam, shift, kind):
    # As the simulation computes it: the float32 back-transform less the
    # shift, a value without a real inverse taken as 0.
    f32 = jnp.float32
    y = inverse_transform(z.astype(f32), jnp.asarray(lam, f32), kind) - jnp.asarray(shift, f32)
    return _back_transformed_outcome(y)


def _zero_edge(kind, lam, shift):
    """(last, first): the largest float32 draw whose simulated outcome is at
    or below 0 and the smallest above 0, on a grid over the whole float32
    line refined between the two; (-inf, smallest) when none is. Checks that
    the outcomes at or below 0 are exactly those below the edge."""
    f32 = np.float32
    wide = np.linspace(-100.0, 100.0, 400_001)
    wide = np.unique(np.concatenate([-np.logspace(-6, 38.5, 400_001), wide,
                                     np.logspace(-6, 38.5, 400_001)]).astype(f32))
    wide = wide[np.isfinite(wide)]
    zero = np.asarray(_simulated_outcome(wide, lam, shift, kind)) <= 0
    n = int(zero.sum())
    assert zero[:n].all(), "outcomes at or below 0 above one that is positive"
    if n == 0:
        return -np.inf, wide[0]
    if n == len(wide):
        return wide[-1], np.inf
    lo, hi = wide[n - 1], wide[n]
    fine = np.unique(np.linspace(lo, hi, 200_001).astype(f32))
    zero = np.asarray(_simulated_outcome(fine, lam, shift, kind)) <= 0
    m = int(zero.sum())
    assert zero[:m].all() and 0 < m < len(fine)
    return fine[m - 1], fine[m]


@pytest.mark.parametrize("kind, lam, shift", [
    ("log", 0.0, 0.0),  # exp below the smallest normal float32: -87.34
    ("log", 0.0, 3.0),
    ("log", 0.0, -1.0),  # never at or below 0
    ("boxcox", 5e-4, 0.0),  # -85.46, where -1/lambda is -2000
    ("boxcox", -5e-4, 0.0),  # -89.27: a negative power of a large base
    ("boxcox", 1e-4, 0.0),
    ("boxcox", 5e-5, 0.0),  # the log's
    ("boxcox", 0.1, 0.0),
    ("boxcox", 0.5, 0.0),  # -1/lambda, below the inverse's range
    ("boxcox", 0.5, 1e-20),
    ("boxcox", 0.5, 2.5),
    ("boxcox", 0.5, -1.0),
    ("boxcox", -0.5, 0.0),  # -1.8e19
    ("boxcox", 2.0, 0.0),
    ("none", 0.0, 2.0),
])
def test_cut_below_which_the_float32_back_transform_is_at_or_below_zero(kind, lam, shift):
    """The cut the warning counts draws below is where the simulation's own
    float32 back-transform, less the shift, turns from at or below 0 to
    positive, to within float32 rounding of the inverse's base."""
    last, first = _zero_edge(kind, lam, shift)
    cut = ebp_mod._transformed_zero(lam, shift, kind)
    if last == -np.inf:
        assert cut == -np.inf
        return
    tol = 1e-5 * max(1.0, abs(first))
    assert last - tol <= cut <= first + tol


def at_or_below_zero(y, mask, N_i, threshold):
    return jnp.sum(jnp.where(mask > 0, y <= 0, False), axis=1) / jnp.maximum(N_i, 1.0)


@pytest.fixture(scope="module")
def low_census():
    """20 areas of 200 census units, 60 of each (30 %) with x1 spread over
    [-48, -40], where x'beta, about 1 + 2 x1, crosses the edge below which
    the float32 back-transform is 0 (-87.3 for the log); and a sample of 10
    other units per area."""
    rng = np.random.default_rng(21)
    areas = np.arange(1, 21)
    u = rng.normal(0.0, 0.3, len(areas))
    x_smp = rng.normal(size=(20, 10))
    y = np.exp(1.0 + 2.0 * x_smp + u[:, None] + rng.normal(0.0, 0.5, x_smp.shape))
    sample = pl.DataFrame({"area": np.repeat(areas, 10), "y": y.ravel(), "x1": x_smp.ravel()})
    x_pop = np.concatenate([rng.uniform(-48.0, -40.0, (20, 60)), rng.normal(size=(20, 140))],
                           axis=1)
    census = pl.DataFrame({"area": np.repeat(areas, 200), "x1": x_pop.ravel()})
    return sample, census


@pytest.mark.parametrize("transformation, lam", [("log", 0.0), ("boxcox", 5e-4)])
def test_draws_the_float32_back_transform_takes_to_zero_are_counted(low_census, caplog,
                                                                    transformation, lam):
    """The Gini/QSR warning's share of census units at or below 0 counts the
    draws the float32 back-transform underflows to 0: it equals the mean
    over the census of Phi((cut - x'beta - u) / sd), the cut found on the
    simulation's own float32 function, and the share of 0s simulated. (Only
    draws below -1/lambda were counted: nothing was said for the log, where
    about 13 % of the simulated units are 0.)"""
    sample, census = low_census
    n_mc = 20
    with caplog.at_level(logging.WARNING, logger="qelvo_sae.models.unit"):
        res = UnitLevel(sample).ebp(
            "y", x=["x1"], area="area", pop_data=census, transformation=transformation,
            boxcox_param=lam if transformation == "boxcox" else None,
            indicators=["gini", "qsr", at_or_below_zero], threshold=1.0, n_mc=n_mc, n_reps=0,
            rstate=5)
    (msg,) = [m for m in caplog.messages if "non-negative outcomes" in m]
    assert msg.startswith("Indicators 'Gini Coefficient', 'Quintile Share Ratio': the fitted "
                          "model puts ")
    said = float(msg.split("puts ")[1].split(" %")[0]) / 100.0

    # The closed form, from the fit's coefficients and variances.
    beta = np.array([f.est for f in res.fixed_effects])
    su2, se2 = res.stats.sigma_u**2, res.stats.sigma_e**2
    y = sample["y"].to_numpy()
    z = np.log(y) if transformation == "log" else (y**lam - 1.0) / lam
    resid = z - beta[0] - beta[1] * sample["x1"].to_numpy()
    cut = _zero_edge(transformation, lam, 0.0)[1]
    p, sd_mean = [], []
    for k, a in enumerate(range(1, 21)):
        g = su2 / (su2 + se2 / 10)
        mu = beta[0] + beta[1] * census.filter(pl.col("area") == a)["x1"].to_numpy()
        p_a = norm.cdf((cut - mu - g * resid[10 * k:10 * k + 10].mean())
                       / np.sqrt(su2 * (1 - g) + se2))
        p.append(p_a)
        sd_mean.append(np.sqrt(p_a * (1 - p_a)).mean())
    closed = float(np.mean(np.concatenate(p)))
    assert 0.05 < closed < 0.25
    assert said == pytest.approx(closed, rel=1e-2)
    # Monte Carlo error: at most that of areas whose units are all alike.
    simulated = np.mean([q.pred for q in res.prediction if q.indicator == "at_or_below_zero"])
    mc_se = np.sqrt(np.sum(np.square(sd_mean))) / 20 / np.sqrt(n_mc)
    assert abs(simulated - closed) < 4 * mc_se


@pytest.mark.parametrize("lam", [5e-4, -5e-4])
def test_share_beyond_range_of_a_small_boxcox_parameter(lam):
    """A Box-Cox parameter of 5e-4 is far enough from 0 that the edge of the
    range is (F^lambda - 1) / lambda, F the largest float32: 90.72 for
    5e-4 and 86.78 for -5e-4, where log F is 88.72. With draws centred near
    88.7 the share beyond that edge is about 0.05 or 0.95, beyond log F
    about a half: the expected share is the normal tail at the power edge,
    averaged over the census units (not the padding cells or rows)."""
    rng = np.random.default_rng(8)
    top = (float(np.finfo(np.float32).max) ** lam - 1.0) / lam
    u, gamma = np.array([0.4, -0.2, 0.0]), np.array([0.6, 0.3, 0.0])
    su, se = 0.8, 0.9
    idx = np.array([0, 1, 2, 3])  # row 3 pads the areas
    mb = np.array([[1, 1, 1, 1, 0], [1, 1, 0, 0, 0], [1, 1, 1, 1, 1], [0, 0, 0, 0, 0]], float)
    xb = 88.7 + rng.normal(0.0, 0.7, mb.shape)
    sd = np.sqrt(su**2 * (1.0 - gamma) + se**2)
    tails = [norm.sf((top - xb[a, j] - u[a]) / sd[a])
             for a in range(3) for j in range(5) if mb[a, j]]
    share = ebp_mod._share_beyond_range(
        [(idx, np.zeros(mb.shape + (2,)), mb)], [xb[..., None]],
        u, gamma, su, se, lam, "boxcox")
    assert share == pytest.approx(np.mean(tails), rel=1e-9)
    assert abs(share - 0.5) > 0.3


@pytest.mark.parametrize("scale, offset", [(1e8, 0.0), (1e-3, 0.0), (1.0, 1e4), (1.0, 1e6),
                                           (1.0, 1e8)])
def test_estimates_and_bootstrap_mse_are_free_of_covariate_offsets_and_units(
    fit, data, scale, offset
):
    """x -> scale x + offset in sample and census is the same model: the same
    draws give the same estimates and bootstrap MSEs. (The replicates'
    outcomes and the census the simulations read were X·beta of the raw
    columns, the latter in float32, and the refits' columns were scaled, not
    centred: an offset of 1e4 multiplied the MSEs by about 90, and one of 1e6
    moved the estimated means by 5 %.)"""
    sample, census = data
    moved = [pl.col(c) * scale + offset for c in X]
    res = UnitLevel(sample.with_columns(moved)).ebp(
        "y", x=X, area="area", pop_data=census.with_columns(moved), indicators=INDICATORS,
        threshold=_line, n_mc=N_MC, n_reps=3, rstate=11,
    )
    np.testing.assert_allclose([p.pred for p in res.prediction],
                               [p.pred for p in fit.res.prediction], rtol=1e-6)
    np.testing.assert_allclose([p.mse for p in res.prediction],
                               [p.mse for p in fit.res.prediction], rtol=1e-6)


def test_a_large_offset_on_a_small_unit_costs_the_ebp_no_digits(data):
    """x stored as 1e-4 x + 1e9 keeps about three of x's digits, but the fit
    to those stored numbers is the fit to them less 1e9 (exact in float64):
    the same draws give the same estimates and bootstrap MSEs. (Formed with
    the raw intercept, about 1e12 here, X·beta cancelled it and the means
    moved by about 4e-3.)"""
    sample, census = data
    stored = [pl.col(c) * 1e-4 + 1e9 for c in X]
    less = [pl.col(c) - 1e9 for c in X]
    sample, census = sample.with_columns(stored), census.with_columns(stored)
    kw = dict(x=X, area="area", indicators=["mean", "fgt0"], threshold=_line,
              transformation="log", n_mc=N_MC, n_reps=3, rstate=11)
    res = UnitLevel(sample).ebp("y", pop_data=census, **kw)
    ref = UnitLevel(sample.with_columns(less)).ebp("y", pop_data=census.with_columns(less), **kw)
    np.testing.assert_allclose([p.pred for p in res.prediction],
                               [p.pred for p in ref.prediction], rtol=1e-6)
    np.testing.assert_allclose([p.mse for p in res.prediction],
                               [p.mse for p in ref.prediction], rtol=1e-6)


@pytest.mark.parametrize("transformation", ["log", "none"])
@pytest.mark.parametrize("eps", [1e-6, 1e-8])
def test_estimates_and_bootstrap_mse_are_free_of_nearly_collinear_covariates(
    data, transformation, eps
):
    """x2 -> x1 + eps x2 (a column within eps of the span of the others, yet
    identified) is the model on [x1, z], z = (x2 - x1) / eps from the stored
    columns: the same column space, so the same draws give the same
    estimates and bootstrap MSEs to float32 rounding. (The coefficients of
    x1 and x2, about 1/eps and of opposite sign, cancelled in the float32
    X·beta of the simulations: at eps = 1e-6 the estimates moved by up to
    5 % and their MSEs by up to a third, at 1e-8 both by several times.)"""
    sample, census = data

    def collinear(frame):
        frame = frame.with_columns((pl.col("x1") + eps * pl.col("x2")).alias("x2"))
        return frame.with_columns(((pl.col("x2") - pl.col("x1")) / eps).alias("z"))

    sample, census = collinear(sample), collinear(census)
    kw = dict(area="area", pop_data=census, transformation=transformation,
              indicators=["mean", "fgt0"], threshold=6.0, n_mc=N_MC, n_reps=3, rstate=7)
    near = UnitLevel(sample).ebp("y", x=["x1", "x2"], **kw)
    apart = UnitLevel(sample).ebp("y", x=["x1", "z"], **kw)
    assert [f.term for f in near.fixed_effects] == ["Intercept", "x1", "x2"]
    assert abs(near.fixed_effects[2].est) > 0.01 / eps  # the fit kept the column
    assert [(p.area, p.indicator) for p in near.prediction] == [
        (p.area, p.indicator) for p in apart.prediction]
    np.testing.assert_allclose([p.pred for p in near.prediction],
                               [p.pred for p in apart.prediction], rtol=1e-5)
    np.testing.assert_allclose([p.mse for p in near.prediction],
                               [p.mse for p in apart.prediction], rtol=1e-5)


def test_a_sample_area_outside_the_census_leaves_the_others_bootstrap_alone():
    """Nine census areas of 12 units with 9 sampled, and a sample area of 14
    units that the census lacks, wider than every census area. It takes part
    in the refits, but the other areas' replicates are built as without it:
    with the same seed their MSEs stay within Monte Carlo error of the fit
    without it (replicates tied to other draws made them about twice as large).
    The two samples (95 and 81 units in 10 and 9 areas) fall in the same
    size buckets, so both fits run the same compiled programs."""
    rng = np.random.default_rng(0)
    sample, census = [], []
    for a in range(10):
        n = 14 if a == 9 else 12
        x = rng.normal(size=n)
        y = np.exp(1.0 + 0.5 * x + rng.normal(0, 0.4) + rng.normal(0, 0.5, n))
        take = n if a == 9 else 9
        sample.append(pl.DataFrame({"area": [a] * take, "y": y[:take], "x": x[:take]}))
        if a < 9:
            census.append(pl.DataFrame({"area": [a] * n, "x": x}))
    sample, census = pl.concat(sample), pl.concat(census)
    kw = dict(x=["x"], area="area", pop_data=census, transformation="log", threshold=2.0,
              indicators=["mean", "fgt0"], n_mc=20, n_reps=30, rstate=3)
    with_it = UnitLevel(sample).ebp("y", **kw).to_polars("predictions")
    without = UnitLevel(sample.filter(pl.col("area") < 9)).ebp("y", **kw).to_polars("predictions")
    ratio = with_it.join(without, on=["area", "indicator"]).group_by("indicator").agg(
        (pl.col("mse") / pl.col("mse_right")).mean())
    assert ratio["mse"].is_between(0.8, 1.25).all(), ratio
