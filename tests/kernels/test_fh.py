import qelvo_sae  # noqa: F401  (sets the jax defaults before jax loads)

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from scipy.optimize import minimize_scalar

jax.config.update("jax_enable_x64", True)

from qelvo_sae.kernels.optimization.fh import (  # noqa: E402
    _ml_loss,
    _reml_loss,
    fit_fay_herriot_ml,
    fit_fay_herriot_reml,
)

LOG2PI = np.log(2 * np.pi)


def _np_loss(theta, X, y, D, reml):
    """Negative log-likelihood written from the textbook dense form."""
    s2 = np.exp(2 * np.clip(theta, -10, 10))
    V = np.diag(s2 + D)
    Vi = np.linalg.inv(V)
    A = X.T @ Vi @ X + 1e-8 * np.eye(X.shape[1])
    beta = np.linalg.solve(A, X.T @ Vi @ y)
    r = y - X @ beta
    n, p = X.shape
    ll = -0.5 * (np.linalg.slogdet(V)[1] + r @ Vi @ r)
    if reml:
        return -(ll - 0.5 * np.linalg.slogdet(A)[1]) + 0.5 * (n - p) * LOG2PI
    return -ll + 0.5 * n * LOG2PI


def _data(m=40, p=3, sigma_u=0.8, seed=0):
    rng = np.random.default_rng(seed)
    X = np.column_stack([np.ones(m), rng.normal(size=(m, p - 1))])
    D = rng.uniform(0.2, 1.2, m)
    beta = np.linspace(1.0, -1.0, p)
    y = X @ beta + sigma_u * rng.normal(size=m) + np.sqrt(D) * rng.normal(size=m)
    return X, y, D


@pytest.mark.parametrize("theta", [-3.0, -0.4, 0.0, 0.7, 2.5])
@pytest.mark.parametrize("reml", [True, False])
def test_losses_match_dense_textbook_likelihood(theta, reml):
    X, y, D = _data()
    loss = _reml_loss if reml else _ml_loss
    got = loss(jnp.array([theta]), jnp.array(X), jnp.array(y), jnp.array(D))
    assert float(got) == pytest.approx(_np_loss(theta, X, y, D, reml), rel=1e-10)


@pytest.mark.parametrize("loss", [_reml_loss, _ml_loss])
def test_losses_flat_beyond_clip_bounds_and_ignore_extra_entries(loss):
    X, y, D = (jnp.array(a) for a in _data())
    for bound, beyond in [(10.0, 13.0), (-10.0, -12.5)]:
        assert float(loss(jnp.array([beyond]), X, y, D)) == float(
            loss(jnp.array([bound]), X, y, D)
        )
        g = jax.grad(loss)(jnp.array([beyond]), X, y, D)
        assert float(g[0]) == 0.0
    assert float(loss(jnp.array([0.3, 99.0]), X, y, D)) == float(
        loss(jnp.array([0.3]), X, y, D)
    )


def test_losses_finite_with_duplicate_columns_and_negative_variances():
    X, y, D = _data()
    X_dup = np.column_stack([X, X[:, 1]])
    D_neg = D.copy()
    D_neg[0] = -5.0
    for loss in (_reml_loss, _ml_loss):
        assert np.isfinite(float(loss(jnp.zeros(1), jnp.array(X_dup), jnp.array(y), jnp.array(D))))
        # V_0 falls below the floor: weight and log-det both use 1e-10.
        got = float(loss(jnp.zeros(1), jnp.array(X), jnp.array(y), jnp.array(D_neg)))
        assert np.isfinite(got)


@pytest.mark.parametrize("fit,reml", [(fit_fay_herriot_reml, True), (fit_fay_herriot_ml, False)])
def test_fit_reaches_independent_optimum(fit, reml):
    X, y, D = _data(m=60, seed=3)
    res = fit(jnp.zeros(4), jnp.array(X), jnp.array(y), jnp.array(D))
    assert bool(res.success)
    opt = minimize_scalar(
        lambda t: _np_loss(t, X, y, D, reml), bounds=(-5, 3), method="bounded",
        options={"xatol": 1e-10},
    )
    p = X.shape[1]
    theta = float(res.params[-1])
    assert theta == pytest.approx(opt.x, abs=2e-3)
    assert float(res.fun) == pytest.approx(opt.fun, abs=1e-6)

    # Coefficients and their covariance are GLS at the fitted variance.
    V = np.exp(2 * theta) + D
    A = (X.T / V) @ X
    np.testing.assert_allclose(res.params[:p], np.linalg.solve(A, X.T @ (y / V)), rtol=1e-7)
    H = np.asarray(res.hessian_inv)
    np.testing.assert_allclose(H[:p, :p], np.linalg.inv(A), rtol=1e-6)
    assert np.all(H[:p, p] == 0) and np.all(H[p, :p] == 0)

    # Last diagonal entry: inverse curvature of the unscaled loss in log sigma.
    h = 1e-4
    curv = (
        _np_loss(theta + h, X, y, D, reml)
        - 2 * _np_loss(theta, X, y, D, reml)
        + _np_loss(theta - h, X, y, D, reml)
    ) / h**2
    assert H[p, p] == pytest.approx(1.0 / curv, rel=1e-4)


def test_fit_reads_only_last_start_entry():
    X, y, D = (jnp.array(a) for a in _data(seed=5))
    a = fit_fay_herriot_reml(jnp.array([0.0, 0.0, 0.0]), X, y, D)
    b = fit_fay_herriot_reml(jnp.array([5.0, 0.0]), X, y, D)
    for fa, fb in zip(a, b):
        np.testing.assert_array_equal(np.asarray(fa), np.asarray(fb))


@pytest.mark.parametrize("fit", [fit_fay_herriot_reml, fit_fay_herriot_ml])
def test_fit_reaches_exact_zero_from_any_start(fit):
    # y lies almost exactly on the regression plane: the optimum is
    # sigma_u^2 = 0, and a start far below or above it must not hold the fit.
    rng = np.random.default_rng(1)
    m = 30
    X = np.column_stack([np.ones(m), rng.normal(size=m)])
    y = X @ np.array([1.0, 2.0]) + 1e-6 * rng.normal(size=m)
    D = np.ones(m)
    for start in (-11.0, 0.0, 3.0):
        res = fit(jnp.array([start]), jnp.array(X), jnp.array(y), jnp.array(D))
        assert bool(res.success)
        assert np.exp(2 * float(res.params[-1])) == 0.0
        # The loss is flat in log sigma_u there: its variance is the inverse
        # of the ridge alone.
        assert float(res.hessian_inv[-1, -1]) == pytest.approx(1e8)
        np.testing.assert_allclose(res.params[:2], [1.0, 2.0], atol=1e-5)


def test_non_convergence_is_reported_not_raised():
    rng = np.random.default_rng(7)
    m = 30
    X = np.column_stack([np.ones(m), rng.normal(size=m)])
    y = X @ np.array([1.0, 2.0]) + 3 * rng.normal(size=m)
    D = np.ones(m)
    res = fit_fay_herriot_reml(
        jnp.array([3.0]), jnp.array(X), jnp.array(y), jnp.array(D), max_iter=1
    )
    assert not bool(res.success)
    assert int(res.message) != 0
    assert np.all(np.isfinite(np.asarray(res.params)))


def test_fit_under_jit_and_vmap_equals_single_calls():
    X, y, D = _data(m=25, seed=11)
    rng = np.random.default_rng(2)
    ys = y + rng.normal(size=(4, y.size)) * np.array([[0.1], [1.0], [3.0], [0.01]])
    Xj, Dj = jnp.array(X), jnp.array(D)
    batched = jax.jit(jax.vmap(lambda yy: fit_fay_herriot_reml(jnp.zeros(1), Xj, yy, Dj)))(
        jnp.array(ys)
    )
    for r in range(ys.shape[0]):
        single = fit_fay_herriot_reml(jnp.zeros(1), Xj, jnp.array(ys[r]), Dj)
        np.testing.assert_allclose(batched.params[r], single.params, rtol=1e-8, atol=1e-10)
        assert bool(batched.success[r]) == bool(single.success)


def test_kernels_package_exports():
    import qelvo_sae.kernels as k

    assert k.__all__ == ["fit_fay_herriot_reml", "fit_fay_herriot_ml", "estimate_mse_prasad_rao"]
    ns = {}
    exec("from qelvo_sae.kernels import *", ns)
    assert {n for n in ns if not n.startswith("__")} == set(k.__all__)


def _np_profile(s2, X, y, D, reml):
    """The same negative log-likelihood as _np_loss, as a function of sigma_u^2 >= 0."""
    V = s2 + D
    A = (X.T / V) @ X
    beta = np.linalg.solve(A, X.T @ (y / V))
    r = y - X @ beta
    n, p = X.shape
    out = 0.5 * (np.sum(np.log(V)) + r @ (r / V))
    if reml:
        return out + 0.5 * np.linalg.slogdet(A)[1] + 0.5 * (n - p) * LOG2PI
    return out + 0.5 * n * LOG2PI


def _survey(m, s2, seed, d_spread=(0.1, 10.0), under=1.0):
    """Sampling variances spread over two orders of magnitude, as in strong-covariate
    applications; `under` < 1 makes the data less variable than D says."""
    rng = np.random.default_rng(seed)
    D = np.exp(rng.uniform(*np.log(d_spread), m))
    x = rng.normal(size=m)
    X = np.column_stack([np.ones(m), x])
    y = 1 + 0.5 * x + np.sqrt(s2) * rng.normal(size=m) + np.sqrt(under * D) * rng.normal(size=m)
    return X, y, D


@pytest.mark.parametrize("m,s2,under,seed", [
    (400, 1.0, 1.0, 0),     # ordinary
    (400, 0.05, 1.0, 1),    # area variance far below most sampling variances
    (400, 0.0, 0.7, 2),     # optimum on the boundary
    (5, 0.5, 1.0, 3),       # very few areas
])
@pytest.mark.parametrize("fit,reml", [(fit_fay_herriot_reml, True), (fit_fay_herriot_ml, False)])
def test_fit_matches_bounded_profile_search_whatever_the_size_of_sigma(fit, reml, m, s2, under,
                                                                       seed):
    X, y, D = _survey(m, s2, seed, under=under)
    res = fit(jnp.zeros(3), jnp.array(X), jnp.array(y), jnp.array(D))
    assert bool(res.success) and int(res.message) == 0
    got = np.exp(2 * float(res.params[-1]))
    ref = minimize_scalar(lambda s: _np_profile(s, X, y, D, reml), bounds=(0.0, 50.0),
                          method="bounded", options={"xatol": 1e-12})
    if _np_profile(0.0, X, y, D, reml) <= ref.fun:
        assert got == 0.0
        assert float(res.fun) == pytest.approx(_np_profile(0.0, X, y, D, reml), abs=1e-9)
    else:
        assert got == pytest.approx(ref.x, rel=1e-3)
    # Never a worse optimum than the independent search.
    assert float(res.fun) <= min(ref.fun, _np_profile(0.0, X, y, D, reml)) + 1e-6


def test_tol_and_max_iter_bound_the_search():
    X, y, D = _survey(400, 0.05, 1)
    args = (jnp.zeros(1), jnp.array(X), jnp.array(y), jnp.array(D))
    ref = minimize_scalar(lambda s: _np_profile(s, X, y, D, True), bounds=(0.0, 50.0),
                          method="bounded", options={"xatol": 1e-14}).x
    for tol in (1e-2, 1e-4, 1e-7):
        res = fit_fay_herriot_reml(*args, tol=tol)
        assert bool(res.success)
        assert abs(np.exp(2 * float(res.params[-1])) - ref) <= tol * ref
    # Two steps cannot narrow the range enough: reported, not raised.
    res = fit_fay_herriot_reml(*args, max_iter=2)
    assert not bool(res.success) and int(res.message) == 1
