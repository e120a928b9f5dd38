from collections import namedtuple

import jax
import jax.numpy as jnp
from jax import hessian, lax

OptimizationResult = namedtuple(
    "OptimizationResult", ["params", "hessian_inv", "fun", "success", "message"]
)

# Golden-section step: the share of the bracket cut off at each iteration.
_GOLDEN = 0.3819660112501051
# Bracket widths below this share of the search range count as converged
# whatever tol says: the loss cannot resolve finer steps in sigma_u^2.
_RANGE_ATOL = 1e-10
# Most tenfold widenings of the search range when the loss still falls at its
# upper end.
_MAX_WIDENINGS = 20


def _gls_at_variance(sigma_u_sq, X, y, D):
    # Shared by both losses and the driver: the GLS coefficients at one value
    # of sigma_u^2. V is diagonal and stays a length-N vector, so the work
    # is O(N p^2) and no N x N matrix is formed.
    p = X.shape[1]
    V_diag = sigma_u_sq + D
    V_inv_diag = 1.0 / jnp.maximum(V_diag, 1e-10)
    X_weighted = X.T * V_inv_diag
    Xt_Vinv_X = X_weighted @ X
    Xt_Vinv_y = X_weighted @ y
    Xt_Vinv_X_stable = Xt_Vinv_X + 1e-8 * jnp.eye(p, dtype=Xt_Vinv_X.dtype)
    beta_hat = jnp.linalg.solve(Xt_Vinv_X_stable, Xt_Vinv_y)
    return V_diag, V_inv_diag, Xt_Vinv_X_stable, beta_hat


def _gls_at(log_sigma, X, y, D):
    return _gls_at_variance(jnp.exp(2 * jnp.clip(log_sigma, -10, 10)), X, y, D)


def _reml_profile(sigma_u_sq, X, y, D):
    """REML loss (half the restricted deviance, 2π term included) at sigma_u^2."""
    N, p = X.shape
    V_diag, V_inv_diag, Xt_Vinv_X_stable, beta_hat = _gls_at_variance(sigma_u_sq, X, y, D)
    residuals = y - X @ beta_hat
    log_det_V = jnp.sum(jnp.log(jnp.maximum(V_diag, 1e-10)))
    _sign, log_det_XtVinvX = jnp.linalg.slogdet(Xt_Vinv_X_stable)
    rss_weighted = jnp.sum(residuals**2 * V_inv_diag)
    constant_term = (N - p) * jnp.log(2 * jnp.pi)
    deviance = constant_term + log_det_V + log_det_XtVinvX + rss_weighted
    return 0.5 * deviance


def _ml_profile(sigma_u_sq, X, y, D):
    """ML loss (half the deviance, 2π term included) at sigma_u^2."""
    N = X.shape[0]
    V_diag, V_inv_diag, _, beta_hat = _gls_at_variance(sigma_u_sq, X, y, D)
    residuals = y - X @ beta_hat
    log_det_V = jnp.sum(jnp.log(jnp.maximum(V_diag, 1e-10)))
    rss_weighted = jnp.sum(residuals**2 * V_inv_diag)
    constant_term = N * jnp.log(2 * jnp.pi)
    deviance = constant_term + log_det_V + rss_weighted
    return 0.5 * deviance


def _reml_loss(log_sigma_vec, X, y, D):
    return _reml_profile(jnp.exp(2 * jnp.clip(log_sigma_vec[0], -10, 10)), X, y, D)


def _ml_loss(log_sigma_vec, X, y, D):
    return _ml_profile(jnp.exp(2 * jnp.clip(log_sigma_vec[0], -10, 10)), X, y, D)


_PROFILES = {_reml_loss: _reml_profile, _ml_loss: _ml_profile}


def fit_fay_herriot_reml(init_params, X, y, D, tol=1e-4, max_iter=100):
    return _fit_fay_herriot_base(
        init_params, X, y, D, loss_fn=_reml_loss, tol=tol, max_iter=max_iter
    )


def fit_fay_herriot_ml(init_params, X, y, D, tol=1e-4, max_iter=100):
    return _fit_fay_herriot_base(
        init_params, X, y, D, loss_fn=_ml_loss, tol=tol, max_iter=max_iter
    )


def _search_range(profile, X, y, D):
    """An upper end for sigma_u^2 beyond which the loss only rises."""
    # The residual variance of least squares estimates sigma_u^2 plus the
    # average sampling variance; a few times it holds the optimum on any
    # ordinary data. Where the loss still falls there, the range widens.
    N, p = X.shape
    XtX = X.T @ X + 1e-8 * jnp.eye(p, dtype=X.dtype)
    resid = y - X @ jnp.linalg.solve(XtX, X.T @ y)
    upper = 10.0 * jnp.sum(resid**2) / jnp.maximum(N - p, 1) + 10.0 * jnp.mean(jnp.abs(D))
    upper = jnp.maximum(upper, jnp.finfo(y.dtype).tiny)
    slope = jax.grad(profile)

    def _falling(state):
        u, k = state
        return jnp.logical_and(slope(u, X, y, D) < 0, k < _MAX_WIDENINGS)

    def _widen(state):
        u, k = state
        return u * 10.0, k + 1

    upper, _ = lax.while_loop(_falling, _widen, (upper, jnp.asarray(0, jnp.int32)))
    return upper


def _fit_fay_herriot_base(init_params, X, y, D, loss_fn, tol, max_iter):
    """Fit sigma_u^2 by a bounded golden-section search of the profile loss.

    The variance is one number, so the loss (coefficients profiled out by
    GLS) is searched directly over sigma_u^2 in [0, upper], where upper is a
    few times the least-squares residual variance, widened while the loss
    still falls there. The search brackets the optimum and stops when the
    bracket is narrower than `tol` times the current sigma_u^2 (a relative
    tolerance on the parameter), or than 1e-10 of the search range; `max_iter`
    caps the number of bracket reductions. Working on sigma_u^2 itself lets a
    boundary optimum come out as exactly 0: the end point 0 is taken when its
    loss is no higher than that of the bracket's best point.

    `init_params` keeps the record's layout ([beta..., log sigma_u]) but the
    search does not need a start: it returns the same optimum from anywhere.
    Everything is traceable, so the fit compiles and vectorises inside the
    bootstrap's batch program.
    """
    del init_params
    profile = _PROFILES.get(loss_fn)
    if profile is None:
        def profile(s, *args):
            return loss_fn(jnp.reshape(0.5 * jnp.log(s), (1,)), *args)

    def f(s):
        return profile(s, X, y, D)

    upper = _search_range(profile, X, y, D)
    lo0 = jnp.zeros_like(upper)
    c0 = upper - (1.0 - _GOLDEN) * upper
    d0 = lo0 + (1.0 - _GOLDEN) * upper
    atol = _RANGE_ATOL * upper

    def _wide(a, b, c, d, fc, fd):
        best = jnp.where(fc <= fd, c, d)
        return (b - a) > tol * best + atol

    def _open(state):
        return jnp.logical_and(_wide(*state[:6]), state[6] < max_iter)

    def _cut(state):
        a, b, c, d, fc, fd, k = state
        left = fc <= fd
        # Keep the side of the lower loss; the surviving inner point is
        # reused, so each cut costs one loss evaluation.
        a_new = jnp.where(left, a, c)
        b_new = jnp.where(left, d, b)
        x_new = jnp.where(left, b_new - (1.0 - _GOLDEN) * (b_new - a_new),
                          a_new + (1.0 - _GOLDEN) * (b_new - a_new))
        f_new = f(x_new)
        c_new = jnp.where(left, x_new, d)
        fc_new = jnp.where(left, f_new, fd)
        d_new = jnp.where(left, c, x_new)
        fd_new = jnp.where(left, fc, f_new)
        return a_new, b_new, c_new, d_new, fc_new, fd_new, k + 1

    state0 = (lo0, upper, c0, d0, f(c0), f(d0), jnp.asarray(0, jnp.int32))
    a, b, c, d, fc, fd, n_iter = lax.while_loop(_open, _cut, state0)
    converged = jnp.logical_not(_wide(a, b, c, d, fc, fd))

    s_best = jnp.where(fc <= fd, c, d)
    f_best = jnp.minimum(fc, fd)
    f_zero = f(lo0)
    at_zero = f_zero <= f_best
    sigma_u_sq = jnp.where(at_zero, lo0, s_best)
    fun = jnp.where(at_zero, f_zero, f_best)
    # log sigma_u is -inf at the boundary; exp(2 * params[-1]) gives back
    # exactly 0.
    log_sigma = 0.5 * jnp.log(sigma_u_sq)

    p = X.shape[1]
    _, _, Xt_Vinv_X_stable, beta_hat = _gls_at_variance(sigma_u_sq, X, y, D)
    cov_beta = jnp.linalg.inv(Xt_Vinv_X_stable)

    # The variance of log sigma_u comes from the unscaled loss: it is the
    # observed information of the whole data set, not of one area.
    hess_sigma_val = hessian(loss_fn)(jnp.reshape(log_sigma, (1,)), X, y, D)
    hess_sigma_val_safe = hess_sigma_val + 1e-8 * jnp.eye(1, dtype=hess_sigma_val.dtype)
    cov_sigma = jnp.linalg.inv(hess_sigma_val_safe)

    full_hessian_inv = jnp.zeros((p + 1, p + 1), dtype=cov_beta.dtype)
    full_hessian_inv = full_hessian_inv.at[:p, :p].set(cov_beta)
    full_hessian_inv = full_hessian_inv.at[p:, p:].set(cov_sigma)

    final_params = jnp.concatenate([beta_hat, jnp.reshape(log_sigma, (1,))])
    success = jnp.logical_and(converged, jnp.isfinite(fun))

    return OptimizationResult(
        params=final_params,
        hessian_inv=full_hessian_inv,
        fun=fun,
        success=success,
        # 0: the bracket met the tolerance; 1: the iteration limit came first.
        message=jnp.where(converged, 0, 1).astype(jnp.int32),
    )
