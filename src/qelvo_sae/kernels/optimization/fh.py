from collections import namedtuple

import jax.numpy as jnp
from jax import grad, hessian, lax
from jax.scipy.optimize import minimize

OptimizationResult = namedtuple(
    "OptimizationResult", ["params", "hessian_inv", "fun", "success", "message"]
)

_GRAD_ATOL = 1e-3
_MAX_RESTARTS = 5


def _gls_at(log_sigma, X, y, D):
    # Shared by both losses and the driver: the GLS coefficients at one value
    # of log sigma_u. V is diagonal and stays a length-N vector, so the work
    # is O(N p^2) and no N x N matrix is formed.
    sigma_u_sq = jnp.exp(2 * jnp.clip(log_sigma, -10, 10))
    p = X.shape[1]
    V_diag = sigma_u_sq + D
    V_inv_diag = 1.0 / jnp.maximum(V_diag, 1e-10)
    X_weighted = X.T * V_inv_diag
    Xt_Vinv_X = X_weighted @ X
    Xt_Vinv_y = X_weighted @ y
    Xt_Vinv_X_stable = Xt_Vinv_X + 1e-8 * jnp.eye(p, dtype=Xt_Vinv_X.dtype)
    beta_hat = jnp.linalg.solve(Xt_Vinv_X_stable, Xt_Vinv_y)
    return V_diag, V_inv_diag, Xt_Vinv_X_stable, beta_hat


def _reml_loss(log_sigma_vec, X, y, D):
    N, p = X.shape
    V_diag, V_inv_diag, Xt_Vinv_X_stable, beta_hat = _gls_at(log_sigma_vec[0], X, y, D)
    residuals = y - X @ beta_hat
    log_det_V = jnp.sum(jnp.log(jnp.maximum(V_diag, 1e-10)))
    _sign, log_det_XtVinvX = jnp.linalg.slogdet(Xt_Vinv_X_stable)
    rss_weighted = jnp.sum(residuals**2 * V_inv_diag)
    constant_term = (N - p) * jnp.log(2 * jnp.pi)
    deviance = constant_term + log_det_V + log_det_XtVinvX + rss_weighted
    return 0.5 * deviance


def _ml_loss(log_sigma_vec, X, y, D):
    N = X.shape[0]
    V_diag, V_inv_diag, _, beta_hat = _gls_at(log_sigma_vec[0], X, y, D)
    residuals = y - X @ beta_hat
    log_det_V = jnp.sum(jnp.log(jnp.maximum(V_diag, 1e-10)))
    rss_weighted = jnp.sum(residuals**2 * V_inv_diag)
    constant_term = N * jnp.log(2 * jnp.pi)
    deviance = constant_term + log_det_V + rss_weighted
    return 0.5 * deviance


def fit_fay_herriot_reml(init_params, X, y, D, tol=1e-4, max_iter=100):
    return _fit_fay_herriot_base(
        init_params, X, y, D, loss_fn=_reml_loss, tol=tol, max_iter=max_iter
    )


def fit_fay_herriot_ml(init_params, X, y, D, tol=1e-4, max_iter=100):
    return _fit_fay_herriot_base(
        init_params, X, y, D, loss_fn=_ml_loss, tol=tol, max_iter=max_iter
    )


def _fit_fay_herriot_base(init_params, X, y, D, loss_fn, tol, max_iter):
    init_log_sigma = init_params[-1]
    n_areas = y.shape[0]

    # The minimiser works on the per-area loss so that its gradient
    # thresholds mean the same thing for 20 areas as for 20,000.
    def _scaled_loss(log_sigma_vec, *loss_args):
        return loss_fn(log_sigma_vec, *loss_args) / n_areas

    _grad_fn = grad(_scaled_loss)

    def _grad_norm(x):
        return jnp.linalg.norm(_grad_fn(x, X, y, D))

    def _run(x):
        return minimize(
            fun=_scaled_loss,
            x0=x,
            method="BFGS",
            tol=tol,
            options={"maxiter": max_iter},
            args=(X, y, D),
        )

    result = _run(jnp.reshape(jnp.asarray(init_log_sigma, dtype=y.dtype), (1,)))

    # Restarts are a traced loop, not a Python one, so the whole fit stays
    # one program that the bootstrap can compile and vectorise.
    def _stalled(state):
        x, k, _ = state
        return jnp.logical_and(_grad_norm(x) >= _GRAD_ATOL, k < _MAX_RESTARTS)

    def _restart(state):
        x, k, _ = state
        r = _run(x)
        return (r.x, k + 1, r.status)

    init_state = (result.x, jnp.asarray(0, dtype=jnp.int32), result.status)
    final_x, _, final_status = lax.while_loop(_stalled, _restart, init_state)

    best_log_sigma = jnp.clip(final_x[0], -10, 10)

    p = X.shape[1]
    _, _, Xt_Vinv_X_stable, beta_hat = _gls_at(best_log_sigma, X, y, D)
    cov_beta = jnp.linalg.inv(Xt_Vinv_X_stable)

    # The variance of log sigma_u comes from the unscaled loss: it is the
    # observed information of the whole data set, not of one area.
    hess_sigma_func = hessian(loss_fn)
    hess_sigma_val = hess_sigma_func(jnp.reshape(best_log_sigma, (1,)), X, y, D)
    hess_sigma_val_safe = hess_sigma_val + 1e-8 * jnp.eye(1, dtype=hess_sigma_val.dtype)
    cov_sigma = jnp.linalg.inv(hess_sigma_val_safe)

    full_hessian_inv = jnp.zeros((p + 1, p + 1), dtype=cov_beta.dtype)
    full_hessian_inv = full_hessian_inv.at[:p, :p].set(cov_beta)
    full_hessian_inv = full_hessian_inv.at[p:, p:].set(cov_sigma)

    final_params = jnp.concatenate([beta_hat, jnp.reshape(best_log_sigma, (1,))])
    _converged = _grad_norm(final_x) < _GRAD_ATOL

    return OptimizationResult(
        params=final_params,
        hessian_inv=full_hessian_inv,
        fun=_scaled_loss(final_x, X, y, D) * n_areas,
        success=jnp.logical_or(final_status == 0, _converged),
        message=final_status,
    )
