import qelvo_sae  # noqa: F401  (sets the jax defaults before jax loads)

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from scipy.optimize import minimize as sp_minimize

jax.config.update("jax_enable_x64", True)

from qelvo_sae.core.containers import OptimizationResult  # noqa: E402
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

RIDGE = 1e-6


def _dense(theta, X, y, area, reml):
    """-2 log-likelihood (no 2*pi term) with V formed explicitly, N x N."""
    s2e, s2u = np.exp(2 * theta[0]), np.exp(2 * theta[1])
    Z = (area[:, None] == np.arange(area.max() + 1)[None, :]).astype(float)
    V = s2e * np.eye(len(y)) + s2u * Z @ Z.T
    Vi = np.linalg.inv(V)
    A = X.T @ Vi @ X
    Ar = A + RIDGE * np.eye(X.shape[1])
    beta = np.linalg.solve(Ar, X.T @ Vi @ y)
    r = y - X @ beta
    out = np.linalg.slogdet(V)[1] + r @ Vi @ r
    if reml:
        out += np.linalg.slogdet(Ar)[1]
    return out, beta, np.linalg.inv(Ar)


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


def _stats(X, y, area, m):
    ni = np.bincount(area, minlength=m).astype(float)
    y_sq, yi, Xi, XtX, Xty = _compute_sufficient_stats(
        jnp.asarray(X), jnp.asarray(y), jnp.asarray(area), m
    )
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
    # sigma_e = sigma_u = 1: lambda = 1, w = 1/3, y'V^-1y = 14/3,
    # X'V^-1X = 2/3, X'V^-1y = 4/3, log|V| = log 3.
    X, y, area = jnp.ones((2, 1)), jnp.array([1.0, 3.0]), jnp.array([0, 0])
    ml = evaluate_lmm_stats(jnp.zeros(2), X, y, area, 1, method="ML")
    reml = evaluate_lmm_stats(jnp.zeros(2), X, y, area, 1, method="REML")
    beta = (4 / 3) / (2 / 3 + RIDGE)
    assert float(ml[1][0]) == pytest.approx(beta, rel=1e-12)
    assert float(ml[1][0]) == pytest.approx(1.999997, abs=1e-6)
    rss = 14 / 3 - 2 * beta * 4 / 3 + beta**2 * 2 / 3
    assert float(ml[0]) == pytest.approx(np.log(3) + rss, rel=1e-12)
    assert float(ml[0]) == pytest.approx(3.0986123, abs=1e-6)
    assert float(reml[0]) == pytest.approx(2.6931487, abs=1e-6)
    assert float(reml[2][0, 0]) == pytest.approx(1 / (2 / 3 + RIDGE), rel=1e-12)
    np.testing.assert_array_equal(ml[2], reml[2])


def test_likelihood_invariances(sample):
    X, y, area, m = sample
    Xj, yj, aj = jnp.asarray(X), jnp.asarray(y), jnp.asarray(area)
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


# --- fit driver -----------------------------------------------------------------


def _dense_optimum(X, y, area, reml):
    res = sp_minimize(
        lambda t: _dense(t, X, y, area, reml)[0],
        x0=np.array([-0.5, -0.5]),
        method="Nelder-Mead",
        options={"xatol": 1e-9, "fatol": 1e-12, "maxiter": 4000},
    )
    return res


@pytest.fixture(scope="module")
def fits(sample):
    X, y, area, m = sample
    args = (jnp.asarray(X), jnp.asarray(y), jnp.asarray(area), m)
    return {
        "REML": fit_lmm_reml(jnp.array([-0.5, -0.5]), *args),
        "ML": fit_lmm_ml(jnp.array([-0.5, -0.5]), *args),
    }


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_fit_reaches_optimum_of_dense_likelihood(sample, fits, method):
    X, y, area, m = sample
    res = fits[method]
    assert isinstance(res, OptimizationResult)
    assert bool(res.success)
    assert np.issubdtype(np.asarray(res.message).dtype, np.integer)
    reml = method == "REML"
    opt = _dense_optimum(X, y, area, reml)
    theta = np.asarray(res.params[-2:])
    np.testing.assert_allclose(theta, opt.x, atol=2e-4)
    assert float(res.fun) == pytest.approx(opt.fun, abs=1e-7)
    # fun is the unscaled loss at the final point; coefficients are GLS there.
    assert float(res.fun) == pytest.approx(_dense(theta, X, y, area, reml)[0], rel=1e-12)
    np.testing.assert_allclose(res.params[:3], _dense(theta, X, y, area, reml)[1], rtol=1e-9)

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


def test_fit_without_hessian_and_start_values(sample, fits):
    X, y, area, m = sample
    args = (jnp.asarray(X), jnp.asarray(y), jnp.asarray(area), m)
    res = fit_lmm_reml([0.3, 0.2], *args, compute_hessian=False)
    assert bool(res.success)
    want = np.zeros((5, 5))
    want[3, 3] = want[4, 4] = 1e-6
    np.testing.assert_array_equal(res.hessian_inv, want)
    # Another start reaches the same optimum.
    np.testing.assert_allclose(res.params, fits["REML"].params, atol=1e-4)


@pytest.fixture
def counted_runs(monkeypatch):
    calls = []
    real = lmm._bfgs_run

    def spy(x0, *a, **k):
        out = real(x0, *a, **k)
        calls.append((np.asarray(x0), np.asarray(out[0])))
        return out

    monkeypatch.setattr(lmm, "_bfgs_run", spy)
    return calls


def test_restarts_continue_from_previous_end(sample, fits, counted_runs, monkeypatch):
    X, y, area, m = sample
    args = (jnp.asarray(X), jnp.asarray(y), jnp.asarray(area), m)
    # A well-posed fit stops as soon as the gradient threshold is met (here
    # the first run ends on a failed line search, the second converges).
    res = fit_lmm_ml(jnp.array([-0.5, -0.5]), *args)
    assert 1 <= len(counted_runs) < 5
    assert bool(res.success)
    counted_runs.clear()

    # A threshold that can never be met: five runs, chained, and success is
    # the last run's own flag.
    monkeypatch.setattr(lmm, "_GRAD_ATOL", -1.0)
    res = fit_lmm_ml(jnp.array([2.0, -3.0]), *args, max_iter=1)
    assert len(counted_runs) == 5
    np.testing.assert_array_equal(counted_runs[0][0], [2.0, -3.0])
    for (_, end), (start, _) in zip(counted_runs, counted_runs[1:]):
        np.testing.assert_array_equal(start, end)
    assert not bool(res.success)
    assert int(res.message) == 1  # the minimiser's iteration limit
    np.testing.assert_array_equal(res.params[-2:], counted_runs[-1][1])
    # fun belongs to the returned point even though the last run's line search
    # failed (the minimiser's own value then comes from another trial step).
    assert float(res.fun) == pytest.approx(
        float(lmm_loss_ml(res.params[-2:], None, None, *_stats(X, y, area, m))), rel=1e-12
    )


def test_non_convergence_is_reported_not_raised(sample):
    X, y, area, m = sample
    args = (jnp.asarray(X), jnp.asarray(y), jnp.asarray(area), m)
    res = fit_lmm_reml(jnp.array([3.0, -4.0]), *args, max_iter=1)
    assert not bool(res.success)
    assert int(res.message) != 0


def _degenerate_cases():
    # Two columns and two area slots throughout, so the cases share programs.
    rng = np.random.default_rng(5)
    X10 = np.column_stack([np.ones(10), rng.normal(size=10)])
    return {
        # as many units as coefficients, one unit per area: the two
        # variances are not separable
        "n_equals_p": (X10[:2], rng.normal(size=2), np.array([0, 1]), 2),
        # fewer units than coefficients
        "n_below_p": (X10[:1], rng.normal(size=1), np.array([0]), 2),
        # one area: its effect is confounded with the intercept
        "one_area": (X10, rng.normal(size=10), np.zeros(10, int), 1),
        # a constant outcome
        "constant": (X10, np.ones(10), np.repeat(np.arange(2), 5), 2),
        # an empty sample
        "empty": (np.zeros((0, 2)), np.zeros(0), np.zeros(0, int), 2),
    }


@pytest.mark.parametrize("case", list(_degenerate_cases()))
@pytest.mark.parametrize("fit", [fit_lmm_reml, fit_lmm_ml])
def test_degenerate_samples_do_not_raise(case, fit):
    X, y, area, m = _degenerate_cases()[case]
    res = fit(jnp.array([-0.5, -0.5]), jnp.asarray(X), jnp.asarray(y), jnp.asarray(area), m)
    p = X.shape[1]
    assert res.params.shape == (p + 2,)
    assert res.hessian_inv.shape == (p + 2, p + 2)
    assert np.asarray(res.success).dtype == bool
    # A non-finite fit must never count as converged.
    if not np.all(np.isfinite(np.asarray(res.params))) or not np.isfinite(float(res.fun)):
        assert not bool(res.success)
