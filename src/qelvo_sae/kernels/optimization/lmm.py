"""Nested-error (Battese-Harter-Fuller) likelihood and its REML/ML fits.

For unit j of area i, y_ij = x_ij'beta + u_i + e_ij with u_i ~ N(0, sigma_u^2)
and e_ij ~ N(0, sigma_e^2). V is block diagonal with blocks
sigma_e^2 I + sigma_u^2 11', whose inverse and determinant have closed forms,
so the likelihood needs only per-area sums of y and of the rows of X plus the
global cross products. After one pass over the units every evaluation costs
O(m p^2 + p^3), whatever the number of units; V is never formed.

Variance parameters are the vector [log sigma_e, log sigma_u], unit error
first.
"""

from functools import partial

import jax
import jax.numpy as jnp
import jax.scipy.linalg as jsl
from jax import hessian
from jax.scipy.optimize import minimize

from ...core.containers import OptimizationResult

_GRAD_ATOL = 1e-3
_MAX_RESTARTS = 5

_METHODS = ("REML", "ML")

# Ridge added to X'V^-1 X: keeps the Cholesky factor defined when the design
# is (nearly) collinear. It is left out of the weighted residual sum.
_RIDGE = 1e-6


def _check_method(method):
    if method not in _METHODS:
        raise ValueError(
            f"method must be one of {list(_METHODS)} (case-sensitive), got {method!r}"
        )


def _compute_sufficient_stats(X, y, area_indices, n_areas):
    y_sq_sum = jnp.sum(y**2)
    yi_sum = jax.ops.segment_sum(y, area_indices, num_segments=n_areas)
    Xi_sum = jax.ops.segment_sum(X, area_indices, num_segments=n_areas)
    XtX = X.T @ X
    Xty = X.T @ y
    return y_sq_sum, yi_sum, Xi_sum, XtX, Xty


def _weighted_cross_products(params, ni, Xi_sum, XtX):
    # Shared by the likelihood and the coefficient covariance, so both use
    # exactly the same X'V^-1 X.
    log_sigma_e = params[0]
    log_sigma_u = params[1]
    sigma_e2 = jnp.exp(2 * log_sigma_e)
    sigma_u2 = jnp.exp(2 * log_sigma_u)
    lam = sigma_u2 / sigma_e2
    denom = 1.0 + ni * lam
    wi = lam / denom
    scaled_Xi_sum = Xi_sum * jnp.sqrt(wi)[:, None]
    XtVinvX_a = XtX / sigma_e2
    XtVinvX_b = scaled_Xi_sum.T @ scaled_Xi_sum / sigma_e2
    XtVinvX = XtVinvX_a - XtVinvX_b
    return sigma_e2, sigma_u2, lam, denom, wi, scaled_Xi_sum, XtVinvX


def lmm_core_calc(params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum, method="REML"):
    # X and y are part of the signature so that every loss shares one
    # argument list; only the statistics are read.
    _check_method(method)
    sigma_e2, sigma_u2, lam, denom, wi, scaled_Xi_sum, XtVinvX = (
        _weighted_cross_products(params, ni, Xi_sum, XtX)
    )

    # y'V^-1 y with V_i^-1 = (I - w_i 11') / sigma_e^2.
    term_a = y_sq_sum / sigma_e2
    term_b = jnp.sum(wi * yi_sum**2) / sigma_e2
    yPy = term_a - term_b

    XtVinvy_a = Xty / sigma_e2
    XtVinvy_b = scaled_Xi_sum.T @ (yi_sum * jnp.sqrt(wi)) / sigma_e2
    XtVinvy = XtVinvy_a - XtVinvy_b

    diag_jitter = _RIDGE * jnp.eye(XtVinvX.shape[0], dtype=XtVinvX.dtype)
    L = jnp.linalg.cholesky(XtVinvX + diag_jitter)
    beta_hat = jsl.cho_solve((L, True), XtVinvy)

    rss = yPy - 2.0 * (beta_hat @ XtVinvy) + beta_hat @ XtVinvX @ beta_hat

    N = jnp.sum(ni)
    log_det_V = N * jnp.log(sigma_e2) + jnp.sum(jnp.log(denom))

    if method == "ML":
        neg_2_ll = log_det_V + rss
    else:
        log_det_XtVinvX = 2.0 * jnp.sum(jnp.log(jnp.diag(L)))
        neg_2_ll = log_det_V + log_det_XtVinvX + rss
    return neg_2_ll, beta_hat


def lmm_loss_reml(params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum):
    return lmm_core_calc(
        params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum, method="REML"
    )[0]


def lmm_loss_ml(params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum):
    return lmm_core_calc(
        params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum, method="ML"
    )[0]


# The compiled helpers below are what keeps a warm fit cheap: a fresh eager
# BFGS run would retrace and recompile its loop on every call. They receive
# only the statistics (X and y stand in as None, the losses never read them),
# so one program serves every sample size with the same areas and columns.


@partial(jax.jit, static_argnames=("n_areas",))
def _unit_stats(X, y, area_indices, n_areas):
    ones = jnp.ones_like(y)
    ni = jax.ops.segment_sum(ones, area_indices, num_segments=n_areas)
    y_sq_sum, yi_sum, Xi_sum, XtX, Xty = _compute_sufficient_stats(
        X, y, area_indices, n_areas
    )
    return ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum


def _make_scaled_loss(loss_fn, n_obs):
    # The minimiser works on the per-unit loss so that the gradient threshold
    # means the same thing for 500 units as for 500,000.
    def _scaled_loss(params, *loss_args):
        return loss_fn(params, *loss_args) / n_obs

    return _scaled_loss


@partial(jax.jit, static_argnames=("loss_fn", "max_iter"))
def _bfgs_run(x0, stats, n_obs, tol, loss_fn, max_iter):
    _scaled_loss = _make_scaled_loss(loss_fn, n_obs)
    _args = (None, None) + tuple(stats)
    result = minimize(
        fun=_scaled_loss,
        x0=x0,
        method="BFGS",
        tol=tol,
        options={"maxiter": max_iter},
        args=_args,
    )
    grad_norm = jnp.linalg.norm(jax.grad(_scaled_loss)(result.x, *_args))
    return result.x, result.success, result.status, grad_norm


@partial(jax.jit, static_argnames=("loss_fn", "method_str", "compute_hessian"))
def _fit_summary(final_logs, stats, n_obs, loss_fn, method_str, compute_hessian):
    _args = (None, None) + tuple(stats)
    _, beta_hat = lmm_core_calc(final_logs, *_args, method=method_str)
    _scaled_loss = _make_scaled_loss(loss_fn, n_obs)
    # The objective is taken at the point returned, not from the minimiser:
    # after a failed line search jax's BFGS can report a value that belongs
    # to another trial step than the one it returns.
    final_fun = _scaled_loss(final_logs, *_args)
    final_grad_norm = jnp.linalg.norm(jax.grad(_scaled_loss)(final_logs, *_args))

    fallback = jnp.eye(2, dtype=final_logs.dtype) * 1e-6
    if compute_hessian:
        # Hessian of the unscaled -2 log-likelihood: twice its inverse is the
        # inverse observed information of the log-sigmas.
        hess_func = hessian(loss_fn)
        hess_val = hess_func(final_logs, *_args)
        cov_variance = 2.0 * jnp.linalg.inv(hess_val)
        cov_variance = jnp.where(
            jnp.all(jnp.isfinite(cov_variance)), cov_variance, fallback
        )
    else:
        cov_variance = fallback

    final_params = jnp.concatenate([beta_hat, final_logs])
    p = beta_hat.shape[0]
    full_hessian_inv = jnp.zeros((p + 2, p + 2), dtype=final_params.dtype)
    full_hessian_inv = full_hessian_inv.at[p:, p:].set(cov_variance)
    return final_params, full_hessian_inv, final_fun, final_grad_norm


def _float_dtype(y):
    dtype = jnp.asarray(y).dtype
    return dtype if jnp.issubdtype(dtype, jnp.floating) else jnp.zeros(()).dtype


def _fit_lmm_base(
    init_params, X, y, area_indices, n_areas, loss_fn, tol, max_iter, method_str,
    compute_hessian=True,
):
    _check_method(method_str)
    dtype = _float_dtype(y)
    X = jnp.asarray(X, dtype=dtype)
    y = jnp.asarray(y, dtype=dtype)
    area_indices = jnp.asarray(area_indices)
    n_areas = int(n_areas)

    stats = _unit_stats(X, y, area_indices, n_areas)
    n_obs = y.shape[0]
    n_obs_arr = jnp.asarray(n_obs, dtype=dtype)
    tol_arr = jnp.asarray(tol, dtype=dtype)
    max_iter = int(max_iter)

    final_logs = jnp.asarray(init_params, dtype=dtype)
    for _ in range(_MAX_RESTARTS):
        # Each run starts where the previous one stopped; restarting resets
        # BFGS's curvature estimate, which is what rescues a stalled run.
        x, run_success, status, grad_norm = _bfgs_run(
            final_logs, stats, n_obs_arr, tol_arr, loss_fn, max_iter
        )
        final_logs = x
        if float(grad_norm) < _GRAD_ATOL:
            break

    final_params, full_hessian_inv, final_fun, final_grad_norm = _fit_summary(
        final_logs, stats, n_obs_arr, loss_fn, method_str, bool(compute_hessian)
    )
    _converged = final_grad_norm < _GRAD_ATOL

    return OptimizationResult(
        params=final_params,
        hessian_inv=full_hessian_inv,
        fun=final_fun * n_obs,
        success=jnp.logical_or(run_success, _converged),
        message=status,
    )


def fit_lmm_reml(
    init_params, X, y, area_indices, n_areas, tol=1e-4, max_iter=100,
    compute_hessian=True,
):
    return _fit_lmm_base(
        init_params, X, y, area_indices, n_areas, lmm_loss_reml, tol, max_iter,
        "REML", compute_hessian=compute_hessian,
    )


def fit_lmm_ml(
    init_params, X, y, area_indices, n_areas, tol=1e-4, max_iter=100,
    compute_hessian=True,
):
    return _fit_lmm_base(
        init_params, X, y, area_indices, n_areas, lmm_loss_ml, tol, max_iter,
        "ML", compute_hessian=compute_hessian,
    )


@partial(jax.jit, static_argnames=("n_areas", "method"))
def _evaluate_lmm_stats(params, X, y, area_indices, n_areas, method):
    ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum = _unit_stats(X, y, area_indices, n_areas)
    neg_2_ll, beta_hat = lmm_core_calc(
        params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum, method=method
    )
    *_, XtVinvX = _weighted_cross_products(params, ni, Xi_sum, XtX)
    eye = jnp.eye(XtVinvX.shape[0], dtype=XtVinvX.dtype)
    beta_cov = jnp.linalg.inv(XtVinvX + _RIDGE * eye)
    return neg_2_ll, beta_hat, beta_cov


def evaluate_lmm_stats(params, X, y, area_indices, n_areas, method="REML"):
    _check_method(method)
    dtype = _float_dtype(y)
    return _evaluate_lmm_stats(
        jnp.asarray(params, dtype=dtype), jnp.asarray(X, dtype=dtype),
        jnp.asarray(y, dtype=dtype), jnp.asarray(area_indices), int(n_areas), method,
    )
