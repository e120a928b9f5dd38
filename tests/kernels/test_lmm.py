"""Nested-error likelihood and its fit, against dense and exact-profile computations."""

import qelvo_sae  # noqa: F401  (sets the jax defaults before jax loads)

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from scipy.optimize import brentq, minimize_scalar

jax.config.update("jax_enable_x64", True)

from qelvo_sae.core.containers import OptimizationResult  # noqa: E402
from qelvo_sae.kernels.buckets import bucket, bucket_mask, padded  # noqa: E402
from qelvo_sae.kernels.optimization import lmm  # noqa: E402
from qelvo_sae.kernels.optimization.lmm import (  # noqa: E402
    _compute_sufficient_stats,
    evaluate_lmm_stats,
    fit_lmm_ml,
    fit_lmm_reml,
    lmm_core_calc,
    lmm_loss_ml,
    lmm_loss_reml,
)



def _dense(theta, X, y, area, reml):
    """-2 log-likelihood (no 2*pi term) with V formed explicitly, N x N."""
    s2e, s2u = np.exp(2 * theta[0]), np.exp(2 * theta[1])
    Z = (area[:, None] == np.arange(area.max() + 1)[None, :]).astype(float)
    V = s2e * np.eye(len(y)) + s2u * Z @ Z.T
    Vi = np.linalg.inv(V)
    A = X.T @ Vi @ X
    beta = np.linalg.solve(A, X.T @ Vi @ y)
    r = y - X @ beta
    out = np.linalg.slogdet(V)[1] + r @ Vi @ r
    if reml:
        out += np.linalg.slogdet(A)[1]
    return out, beta, np.linalg.inv(A)


def _sample(m=12, n=90, seed=0, sigma_u=0.8, sigma_e=1.0):
    rng = np.random.default_rng(seed)
    # Unequal area sizes, every area sampled at least twice.
    area = np.concatenate([np.repeat(np.arange(m), 2), rng.integers(0, m, n - 2 * m)])
    X = np.column_stack([np.ones(n), rng.normal(size=n), rng.uniform(-1, 1, n)])
    y = (
        X @ np.array([1.0, 0.5, -0.7])
        + sigma_u * rng.normal(size=m)[area]
        + sigma_e * rng.normal(size=n)
    )
    return X, y, area


# Compiled once per shape: eagerly each of its operations compiles its own.
_sufficient_stats = jax.jit(_compute_sufficient_stats, static_argnums=3)


def _stats(X, y, area, m):
    ni = np.bincount(area, minlength=m).astype(float)
    y_sq, yi, Xi, XtX, Xty = _sufficient_stats(X, y, area, m)
    return (jnp.asarray(ni), yi, Xi, XtX, Xty, y_sq)


@pytest.fixture(scope="module")
def sample():
    X, y, area = _sample()
    return X, y, area, 12


# --- likelihood ---------------------------------------------------------------


@pytest.mark.parametrize("theta", [(0.0, 0.0), (-0.3, -1.2), (0.4, 0.9), (-1.0, -6.0)])
@pytest.mark.parametrize("method", ["REML", "ML"])
def test_likelihood_matches_dense_evaluation(sample, theta, method):
    X, y, area, m = sample
    got, beta, cov = evaluate_lmm_stats(
        jnp.array(theta), jnp.asarray(X), jnp.asarray(y), jnp.asarray(area), m,
        method=method,
    )
    want, w_beta, w_cov = _dense(np.array(theta), X, y, area, method == "REML")
    assert float(got) == pytest.approx(want, rel=1e-10)
    np.testing.assert_allclose(beta, w_beta, rtol=1e-9)
    np.testing.assert_allclose(cov, w_cov, rtol=1e-9)


def test_two_unit_example_by_hand():
    # sigma_e = sigma_u = 1: lambda = 1, y'V^-1y = 14/3, X'V^-1X = 2/3,
    # X'V^-1y = 4/3, so beta = 2, the weighted residual sum 2 and
    # log|V| = log 3; REML adds log(2/3). No ridge pulls beta off 2.
    X, y, area = jnp.ones((2, 1)), jnp.array([1.0, 3.0]), jnp.array([0, 0])
    ml = evaluate_lmm_stats(jnp.zeros(2), X, y, area, 1, method="ML")
    reml = evaluate_lmm_stats(jnp.zeros(2), X, y, area, 1, method="REML")
    assert float(ml[1][0]) == pytest.approx(2.0, rel=1e-14)
    assert float(ml[0]) == pytest.approx(np.log(3) + 2.0, rel=1e-14)
    assert float(reml[0]) == pytest.approx(np.log(3) + np.log(2 / 3) + 2.0, rel=1e-14)
    assert float(reml[2][0, 0]) == pytest.approx(1.5, rel=1e-14)
    np.testing.assert_array_equal(ml[2], reml[2])


def test_likelihood_invariances(sample):
    X, y, area, m = sample
    Xj, yj = jnp.asarray(X), jnp.asarray(y)
    theta = jnp.array([0.1, -0.4])
    stats = _stats(X, y, area, m)
    for method, loss in [("REML", lmm_loss_reml), ("ML", lmm_loss_ml)]:
        base, beta = lmm_core_calc(theta, Xj, yj, *stats, method=method)
        # The losses are the first element of the core calculation.
        assert float(loss(theta, Xj, yj, *stats)) == float(base)
        # X and y are not read; entries of params beyond two are ignored.
        other, other_beta = lmm_core_calc(
            jnp.array([0.1, -0.4, 7.0]), None, jnp.zeros(3), *stats, method=method
        )
        assert float(other) == float(base)
        np.testing.assert_array_equal(other_beta, beta)
        # An area that has no units changes nothing (also in the middle).
        shifted = np.where(area >= 5, area + 1, area)
        e_ll, e_beta, e_cov = evaluate_lmm_stats(
            theta, Xj, yj, jnp.asarray(shifted), m + 1, method=method
        )
        assert float(e_ll) == pytest.approx(float(base), rel=1e-12)
        np.testing.assert_allclose(e_beta, beta, rtol=1e-12)


def test_vanishing_area_variance_gives_linear_model(sample):
    X, y, area, m = sample
    s2e = np.exp(2 * 0.2)
    got, beta, cov = evaluate_lmm_stats(
        jnp.array([0.2, -40.0]), jnp.asarray(X), jnp.asarray(y), jnp.asarray(area), m,
        method="ML",
    )
    ols = np.linalg.lstsq(X, y, rcond=None)[0]
    rss = np.sum((y - X @ ols) ** 2)
    assert float(got) == pytest.approx(len(y) * np.log(s2e) + rss / s2e, rel=1e-9)
    np.testing.assert_allclose(beta, ols, rtol=1e-6)
    np.testing.assert_allclose(cov, s2e * np.linalg.inv(X.T @ X), rtol=1e-6)


def test_unknown_method_is_refused(sample):
    X, y, area, m = sample
    args = (jnp.zeros(2), jnp.asarray(X), jnp.asarray(y), jnp.asarray(area), m)
    for bad in ["reml", "FH", ""]:
        with pytest.raises(ValueError, match="REML"):
            evaluate_lmm_stats(*args, method=bad)
        with pytest.raises(ValueError, match="REML"):
            lmm_core_calc(jnp.zeros(2), None, None, *_stats(X, y, area, m), method=bad)


def test_evaluation_reads_only_statistics():
    # The same statistics from 40 or 40,000 units give the same value: the
    # units are reduced first, and the likelihood never sees them again.
    X, y, area = _sample(m=8, n=40, seed=2)
    rep = 1000
    Xr, yr, ar = np.tile(X, (rep, 1)), np.tile(y, rep), np.tile(area, rep)
    small = _stats(X, y, area, 8)
    big = _stats(Xr, yr, ar, 8)
    scaled = (small[0] * rep, small[1] * rep, small[2] * rep, small[3] * rep,
              small[4] * rep, small[5] * rep)
    for a, b in zip(big, scaled):
        np.testing.assert_allclose(a, b, rtol=1e-9)
    theta = jnp.array([0.0, -0.5])
    want = _dense(np.asarray(theta), X, y, area, False)[0]
    one = float(lmm_loss_ml(theta, None, None, *small))
    assert one == pytest.approx(want, rel=1e-10)


# --- fit ---------------------------------------------------------------------


def _profile_ref(lam, X, y, area, reml):
    """-2 log L with sigma_e^2 profiled out at the ratio lam = sigma_u^2 / sigma_e^2.

    Least squares (QR) on H^-1/2 X and H^-1/2 y, H_i = I + lam 11', whose
    square root is I - c_i 11'/n_i with (1 - c_i)^2 = 1 / (1 + n_i lam); up
    to a constant. Returns (value, sigma_e^2 at its optimum).
    """
    _, inv, n_i = np.unique(area, return_inverse=True, return_counts=True)
    c = 1.0 - 1.0 / np.sqrt(1.0 + n_i * lam)

    def white(v):
        means = np.zeros((len(n_i),) + v.shape[1:])
        np.add.at(means, inv, v)
        shape = (-1,) + (1,) * (v.ndim - 1)
        return v - (c.reshape(shape) * means / n_i.reshape(shape))[inv]

    Q_x, R = np.linalg.qr(white(X))
    yw = white(y)
    rss = np.sum((yw - Q_x @ (Q_x.T @ yw)) ** 2)
    n, p = X.shape
    k = n - p if reml else n
    out = k * np.log(rss / k) + np.sum(np.log1p(n_i * lam))
    if reml:
        out += 2 * np.sum(np.log(np.abs(np.diag(R))))
    return out, rss / k


_LOG_GRID = np.linspace(-12, 12, 385) * np.log(10)


def _exact_fit(X, y, area, reml):
    """sigma_u^2 and sigma_e^2 at the global optimum of the exact profile:
    a dense grid in log lambda, scipy's bounded search in the best cell, and
    0 where the boundary is no worse; then the root of the central-difference
    slope near that point, which the rounding of the profile's values does
    not blur as it does their minimum. Also the grid, lambda = 0 first."""
    f = lambda t: _profile_ref(np.exp(t), X, y, area, reml)[0]  # noqa: E731
    grid = np.array([_profile_ref(0.0, X, y, area, reml)[0]] + [f(t) for t in _LOG_GRID])
    k = max(int(np.argmin(grid[1:])), 1)
    best = minimize_scalar(f, bounds=(_LOG_GRID[k - 1], _LOG_GRID[min(k + 1, len(_LOG_GRID) - 1)]),
                           method="bounded", options={"xatol": 1e-10})
    if grid[0] <= best.fun:
        return 0.0, _profile_ref(0.0, X, y, area, reml)[1], grid
    slope = lambda t: (f(t + 1e-3) - f(t - 1e-3)) / 2e-3  # noqa: E731
    t = brentq(slope, best.x - 0.01, best.x + 0.01, xtol=1e-12)
    lam = np.exp(t)
    s2e = _profile_ref(lam, X, y, area, reml)[1]
    return lam * s2e, s2e, grid


def _variances(res):
    return np.exp(2 * np.asarray(res.params[-2:]))  # sigma_e^2, sigma_u^2


def _run(fit, X, y, area, m, **kw):
    return fit(None, jnp.asarray(X), jnp.asarray(y), jnp.asarray(area), m, **kw)


FITS = {"REML": fit_lmm_reml, "ML": fit_lmm_ml}


@pytest.fixture(scope="module")
def fits(sample):
    X, y, area, m = sample
    return {method: _run(fit, X, y, area, m) for method, fit in FITS.items()}


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_fit_reaches_optimum_of_dense_likelihood(sample, fits, method):
    X, y, area, m = sample
    res = fits[method]
    reml = method == "REML"
    assert isinstance(res, OptimizationResult)
    assert bool(res.success) and int(res.message) == lmm.STATUS_CONVERGED
    su2, se2, _ = _exact_fit(X, y, area, reml)
    np.testing.assert_allclose(_variances(res), [se2, su2], rtol=1e-6)
    # fun is the -2 log-likelihood at the returned point, the coefficients
    # are the GLS ones there.
    theta = np.asarray(res.params[-2:])
    want, beta, _ = _dense(theta, X, y, area, reml)
    assert float(res.fun) == pytest.approx(want, rel=1e-12)
    np.testing.assert_allclose(res.params[:3], beta, rtol=1e-9)

    # Covariance of the log-sigmas: inverse observed information, that is
    # twice the inverse Hessian of the -2 log-likelihood, by finite differences.
    h = 1e-4
    f = lambda t: _dense(t, X, y, area, reml)[0]  # noqa: E731
    H = np.empty((2, 2))
    for i in range(2):
        for j in range(2):
            ei, ej = np.eye(2)[i] * h, np.eye(2)[j] * h
            H[i, j] = (f(theta + ei + ej) - f(theta + ei - ej) - f(theta - ei + ej)
                       + f(theta - ei - ej)) / (4 * h * h)
    hinv = np.asarray(res.hessian_inv)
    assert hinv.shape == (5, 5)
    np.testing.assert_allclose(hinv[3:, 3:], 2 * np.linalg.inv(H), rtol=1e-4)
    assert not hinv[:3, :].any() and not hinv[:, :3].any()


def test_fit_without_hessian(sample, fits):
    X, y, area, m = sample
    res = _run(fit_lmm_reml, X, y, area, m, compute_hessian=False)
    assert bool(res.success)
    want = np.zeros((5, 5))
    want[3, 3] = want[4, 4] = 1e-6
    np.testing.assert_array_equal(res.hessian_inv, want)
    np.testing.assert_array_equal(res.params, fits["REML"].params)


@pytest.fixture(scope="module")
def unbalanced():
    """25 areas of 1 to 3 units and 6 of 20 to 100: a small sigma_u^2 is
    where a search that stops on a small gradient stops short. 345 units in
    31 areas and two columns, as in `capital`, so that both share programs."""
    rng = np.random.default_rng(7)
    small = rng.integers(1, 4, 25)
    sizes = np.r_[small, 20 + rng.multinomial(345 - small.sum() - 120, np.ones(6) / 6)]
    area = np.repeat(np.arange(31), sizes)
    X = np.column_stack([np.ones(345), rng.normal(size=345)])
    u = rng.normal(size=31)[area]
    e = rng.normal(size=345)
    return X, area, lambda sigma_u: X @ [1.0, 0.5] + sigma_u * u + e


@pytest.mark.parametrize("method", ["REML", "ML"])
@pytest.mark.parametrize("sigma_u", [0.2, 0.3, 0.5, 1.0])
def test_variances_match_exact_profile(unbalanced, method, sigma_u):
    """sigma_u^2 within 1e-6 (relative) of the exact profile's optimum, also
    where it is small next to sigma_e^2 (0.0039 and, by ML, 0.0004 against
    0.93 at sigma_u = 0.3), and exactly 0 where that is at the boundary
    (sigma_u = 0.2)."""
    X, area, outcome = unbalanced
    y = outcome(sigma_u)
    su2, se2, _ = _exact_fit(X, y, area, method == "REML")
    res = _run(FITS[method], X, y, area, 31)
    assert bool(res.success)
    got_e, got_u = _variances(res)
    assert got_e == pytest.approx(se2, rel=1e-6)
    if su2 == 0.0:
        assert got_u == 0.0 and float(res.params[-1]) == -np.inf
    else:
        assert got_u == pytest.approx(su2, rel=1e-6)
    assert (su2 == 0.0) == (sigma_u == 0.2)


def test_tol_stops_the_refinement(unbalanced):
    """A loose tol stops early and leaves sigma_u^2 within tol of the
    optimum; a tight one reaches it to rounding."""
    X, area, outcome = unbalanced
    y = outcome(0.5)
    su2, _, _ = _exact_fit(X, y, area, True)
    got = {tol: _variances(_run(fit_lmm_reml, X, y, area, 31, tol=tol))[1]
           for tol in (0.2, 1e-3, 1e-12)}
    assert got[1e-12] == pytest.approx(su2, rel=1e-6)
    for tol in (0.2, 1e-3):
        assert abs(got[tol] / su2 - 1) <= tol
    # The steps that a loose tol skips are visible.
    assert abs(got[0.2] / su2 - 1) > 1e-6


def test_max_iter_caps_the_steps(unbalanced):
    X, area, outcome = unbalanced
    y = outcome(0.5)
    res = _run(fit_lmm_reml, X, y, area, 31, tol=1e-10, max_iter=1)
    assert not bool(res.success) and int(res.message) == lmm.STATUS_MAX_ITER
    assert bool(_run(fit_lmm_reml, X, y, area, 31, tol=1e-10, max_iter=8).success)


@pytest.fixture(scope="module")
def capital():
    """One area of 300 units and 30 of one or two: the profile can have a
    minimum at sigma_u = 0 and another inside."""
    sizes = np.r_[300, np.tile([1, 2], 15)]
    area = np.repeat(np.arange(31), sizes)
    X = np.column_stack([np.ones(len(area)), np.random.default_rng(0).normal(size=len(area))])

    def outcome(seed):
        rng = np.random.default_rng(seed)
        return X @ [1.0, 0.5] + 0.15 * rng.normal(size=31)[area] + rng.normal(size=len(area))

    return X, area, outcome


@pytest.mark.parametrize(
    "method, seed, global_at_zero",
    [("REML", 32, False), ("REML", 119, False), ("REML", 25, True), ("ML", 3, False),
     ("ML", 11, True)],
)
def test_global_optimum_where_the_profile_has_two_minima(capital, method, seed,
                                                         global_at_zero):
    X, area, outcome = capital
    y = outcome(seed)
    reml = method == "REML"
    su2, se2, grid = _exact_fit(X, y, area, reml)
    # The fixture is what it claims: a minimum at 0 and one inside.
    inner = (grid[1:-1] < grid[:-2]) & (grid[1:-1] <= grid[2:])
    assert grid[0] <= grid[1] and inner[1:].sum() == 1
    assert (su2 == 0.0) == global_at_zero
    res = _run(FITS[method], X, y, area, 31)
    assert bool(res.success)
    got_e, got_u = _variances(res)
    assert got_e == pytest.approx(se2, rel=1e-6)
    assert got_u == pytest.approx(su2, rel=1e-6, abs=0.0)


def test_nearly_collinear_design_gets_its_exact_gls_fit(sample):
    """Two covariates that differ by 1e-5 of their spread: the coefficients
    and the fit follow the exact GLS, whose information along their
    difference a fixed ridge used to outweigh."""
    X, _, area, m = sample
    rng = np.random.default_rng(9)
    X = X.copy()
    X[:, 2] = X[:, 1] + 1e-5 * rng.normal(size=len(area))
    y = X[:, 1] + 0.3 * (X[:, 2] - X[:, 1]) / 1e-5 + rng.normal(size=12)[area] + rng.normal(
        size=len(area))
    res = _run(fit_lmm_reml, X, y, area, m)
    su2, se2, _ = _exact_fit(X, y, area, True)
    np.testing.assert_allclose(_variances(res), [se2, su2], rtol=1e-6)
    # GLS at the fitted variances by least squares on V^-1/2 [X y].
    lam = su2 / se2
    c = 1.0 - 1.0 / np.sqrt(1.0 + np.bincount(area) * lam)
    white = lambda v: v - (c[:, None] * _area_means(v, area, m))[area]  # noqa: E731
    beta = np.linalg.lstsq(white(X), white(y[:, None])[:, 0], rcond=None)[0]
    assert abs(beta[2] * 1e-5 - 0.3) < 0.1  # the difference's own effect is there
    got = np.asarray(res.params[:3])
    points = np.column_stack([np.ones(5), rng.normal(size=5), np.zeros(5)])
    points[:, 2] = points[:, 1] + 1e-5 * rng.normal(size=5)
    np.testing.assert_allclose(points @ got, points @ beta, rtol=1e-7, atol=1e-7)
    _, b_eval, cov = evaluate_lmm_stats(res.params[-2:], X, y, area, m)
    np.testing.assert_allclose(b_eval, got, rtol=1e-12)
    R_inv = np.linalg.inv(np.linalg.qr(white(X))[1])
    np.testing.assert_allclose(points @ cov @ points.T,
                               se2 * points @ R_inv @ R_inv.T @ points.T, rtol=1e-6)


def _area_means(v, area, m):
    v = v.reshape(len(area), -1)
    sums = np.zeros((m, v.shape[1]))
    np.add.at(sums, area, v)
    return sums / np.bincount(area, minlength=m)[:, None]


@pytest.mark.parametrize("extra", [0.0, 3.0])
def test_collinear_columns_drop_out(sample, extra):
    """A column of zeros, or a copy of a column in other units, carries no
    information: the fit is the exact one of the design without it, and a
    zero column's coefficient is 0."""
    X, y, area, m = sample
    wide = np.column_stack([X[:, :2], extra * X[:, 1]])
    res = _run(fit_lmm_reml, wide, y, area, m)
    su2, se2, _ = _exact_fit(X[:, :2], y, area, True)
    np.testing.assert_allclose(_variances(res), [se2, su2], rtol=1e-6)
    beta = _dense(np.log([se2, su2]) / 2, X[:, :2], y, area, True)[1]
    np.testing.assert_allclose(wide @ np.asarray(res.params[:3]), X[:, :2] @ beta, rtol=1e-5)
    if extra == 0.0:
        assert float(res.params[2]) == 0.0


def _degenerate_cases():
    # Two columns and two area slots throughout, so the cases share programs.
    rng = np.random.default_rng(5)
    X10 = np.column_stack([np.ones(10), rng.normal(size=10)])
    two = np.repeat(np.arange(2), 5)
    return {
        # as many units as coefficients, one unit per area: the two
        # variances are not separable
        "n_equals_p": (X10[:2], rng.normal(size=2), np.array([0, 1]), 2),
        # fewer units than coefficients
        "n_below_p": (X10[:1], rng.normal(size=1), np.array([0]), 2),
        # one area: its effect is confounded with the intercept
        "one_area": (X10, rng.normal(size=10), np.zeros(10, int), 1),
        # a constant outcome
        "constant": (X10, np.ones(10), two, 2),
        # an empty sample
        "empty": (np.zeros((0, 2)), np.zeros(0), np.zeros(0, int), 2),
    }


@pytest.mark.parametrize("case", list(_degenerate_cases()))
@pytest.mark.parametrize("fit", [fit_lmm_reml, fit_lmm_ml])
def test_degenerate_samples_do_not_raise(case, fit):
    X, y, area, m = _degenerate_cases()[case]
    res = _run(fit, X, y, area, m)
    p = X.shape[1]
    assert res.params.shape == (p + 2,)
    assert res.hessian_inv.shape == (p + 2, p + 2)
    assert np.asarray(res.success).dtype == bool
    # A non-finite fit must never count as converged.
    if not np.all(np.isfinite(np.asarray(res.params[:-1]))) or not np.isfinite(float(res.fun)):
        assert not bool(res.success)


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_outcomes_without_unit_level_variation(sample, method):
    """sigma_e at its boundary: an outcome constant within every area (the
    likelihood grows without bound as sigma_e -> 0) and one that is an
    exact linear function of the covariates are reported as such; an
    outcome with a little within-area variation is fitted to the exact
    profile, however large sigma_u / sigma_e."""
    X, _, area, m = sample
    fit = FITS[method]
    rng = np.random.default_rng(3)
    means = 7.2 * rng.normal(size=m)[area]
    flat = _run(fit, X, means, area, m)
    assert not bool(flat.success) and int(flat.message) == lmm.STATUS_NO_WITHIN_VARIATION
    # Within-area variation explained by the covariates is no variation.
    slope = _run(fit, X, means + X @ [0.0, 2.0, -1.0], area, m)
    assert int(slope.message) == lmm.STATUS_NO_WITHIN_VARIATION
    exact = _run(fit, X, X @ [1.0, 2.0, -1.0], area, m)
    assert not bool(exact.success) and int(exact.message) == lmm.STATUS_EXACT_FIT

    y = means + 1e-3 * rng.normal(size=len(area))
    res = _run(fit, X, y, area, m)
    su2, se2, _ = _exact_fit(X, y, area, method == "REML")
    assert bool(res.success) and su2 / se2 > 1e6
    np.testing.assert_allclose(_variances(res), [se2, su2], rtol=1e-6)


# --- padding to size buckets --------------------------------------------------


def test_padded_fit_equals_the_fit_of_the_units_alone(sample, fits, monkeypatch):
    """Units padded to bucket(n) rows and areas to bucket(m) change nothing:
    padded rows count in no area, no sum and not in n; and a sample of
    another size within the same buckets compiles no new program."""
    X, y, area, m = sample
    params = np.array([-0.1, -0.4])
    padded_stats = evaluate_lmm_stats(params, X, y, area, m)
    before = lmm._fit_program.program._cache_size()
    # Fewer units and one area fewer, inside the same buckets (96 rows, 12 areas).
    keep = area < m - 1
    assert 80 < keep.sum() < 90
    smaller = fit_lmm_reml(None, X[keep], y[keep], area[keep], m - 1)
    assert lmm._fit_program.program._cache_size() == before
    monkeypatch.setattr(lmm, "bucket", lambda n: int(n))
    alone = _run(fit_lmm_reml, X, y, area, m)
    for got, want in zip(fits["REML"][:3], alone[:3]):
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-14)
    assert int(fits["REML"].message) == int(alone.message)
    for got, want in zip(padded_stats, evaluate_lmm_stats(params, X, y, area, m)):
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-14)
    alone = fit_lmm_reml(None, X[keep], y[keep], area[keep], m - 1)
    np.testing.assert_allclose(smaller.params, alone.params, rtol=1e-12, atol=1e-14)


def test_units_design_of_padded_units_when_the_areas_fill_their_bucket():
    """The bootstrap pads its units to bucket(n) with zero rows of mask 0 in
    area `n_areas`, one past the last; when the sample's areas fill their
    bucket exactly (64 here) that last area is a real one. The padding
    units count in no area: the counts, area means and within-area cross
    products of Z = X T are those of the real units alone, by hand. (Taken
    as deviations from the last area's mean, the padding added
    10 zbar_63 zbar_63' to Wzz.)"""
    rng = np.random.default_rng(5)
    m, n = 64, 150
    assert bucket(m) == m and bucket(n) == 160  # the areas fill theirs, the units do not
    area = np.sort(np.concatenate([np.arange(m), rng.integers(0, m, n - m)])).astype(np.int32)
    X = np.column_stack([np.ones(n), rng.normal(3.0, 1.0, n), rng.uniform(-1.0, 2.0, n)])
    design = jax.jit(lmm.units_design, static_argnums=2)(
        padded(X), padded(area, fill=m), m, bucket_mask(n))

    Z = X @ np.asarray(design.T)
    counts = np.bincount(area, minlength=m)
    zbar = np.array([Z[area == a].mean(axis=0) for a in range(m)])
    dev = Z - zbar[area]
    np.testing.assert_array_equal(design.n, counts)
    np.testing.assert_allclose(design.zbar, zbar, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(design.Wzz, dev.T @ dev, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(design.Z[:n], Z, rtol=1e-12, atol=1e-14)
    assert not np.any(np.asarray(design.Z[n:]))
