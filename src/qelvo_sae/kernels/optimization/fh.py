from collections import namedtuple

import jax.numpy as jnp
from jax import hessian, lax
from jax.scipy.linalg import lu_factor, lu_solve

OptimizationResult = namedtuple(
    "OptimizationResult", ["params", "hessian_inv", "fun", "success", "message"]
)

# Golden-section step: the share of the bracket cut off at each iteration.
_GOLDEN = 0.3819660112501051
# Bracket widths below this share of the search range count as converged
# whatever tol says: the loss cannot resolve finer steps in sigma_u^2.
_RANGE_ATOL = 1e-10
# Most tenfold widenings of the search range when the optimum lies at its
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
    # One pivoted LU serves the solve and the REML log-determinant.
    lu = lu_factor(Xt_Vinv_X_stable)
    beta_hat = lu_solve(lu, Xt_Vinv_y)
    return V_diag, V_inv_diag, Xt_Vinv_X_stable, beta_hat, lu


def _reml_profile(sigma_u_sq, X, y, D):
    """REML loss (half the restricted deviance, 2π term included) at sigma_u^2."""
    N, p = X.shape
    V_diag, V_inv_diag, _, beta_hat, lu = _gls_at_variance(sigma_u_sq, X, y, D)
    residuals = y - X @ beta_hat
    log_det_V = jnp.sum(jnp.log(jnp.maximum(V_diag, 1e-10)))
    # log |det A|: the sign is dropped, as a ridged near-singular A may carry
    # a rounding sign.
    log_det_XtVinvX = jnp.sum(jnp.log(jnp.abs(jnp.diagonal(lu[0]))))
    rss_weighted = jnp.sum(residuals**2 * V_inv_diag)
    constant_term = (N - p) * jnp.log(2 * jnp.pi)
    deviance = constant_term + log_det_V + log_det_XtVinvX + rss_weighted
    return 0.5 * deviance


def _ml_profile(sigma_u_sq, X, y, D):
    """ML loss (half the deviance, 2π term included) at sigma_u^2."""
    N = X.shape[0]
    V_diag, V_inv_diag, _, beta_hat, _ = _gls_at_variance(sigma_u_sq, X, y, D)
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


def _search_range(X, y):
    """A first upper end for sigma_u^2: four times the least-squares residual variance."""
    # That variance estimates sigma_u^2 plus an average sampling variance, so
    # it holds the optimum on ordinary data; the fit widens the range when
    # the optimum comes out at its upper end.
    N, p = X.shape
    XtX = X.T @ X + 1e-8 * jnp.eye(p, dtype=X.dtype)
    resid = y - X @ jnp.linalg.solve(XtX, X.T @ y)
    upper = 4.0 * jnp.sum(resid**2) / jnp.maximum(N - p, 1)
    return jnp.maximum(upper, jnp.finfo(y.dtype).tiny)


def _bounded_minimum(f, lo, hi, tol, atol, max_iter):
    """Brent's bounded minimisation of a scalar function on [lo, hi], traceable.

    Parabolic steps through the three best points, golden-section steps when
    a parabola is not trusted. Stops when both ends of the bracket lie
    within `tol` times the best point's size plus `atol` of it, or after
    `max_iter` steps. Returns the best point, its value and whether the
    bracket met the tolerance.
    """
    # Below the square root of the machine epsilon relative differences in
    # the argument no longer show in the loss.
    rtol = jnp.maximum(tol, jnp.sqrt(jnp.finfo(lo.dtype).eps))
    x0 = lo + _GOLDEN * (hi - lo)
    f0 = f(x0)
    zero = jnp.zeros_like(lo)

    def _tols(a, b, x):
        # The stopping test keeps both ends of the bracket within 2 * tol1 of
        # x, so x is within `tol` of the optimum, relative to its size.
        tol1 = 0.5 * (rtol * jnp.abs(x) + atol)
        return tol1, 2.0 * tol1, 0.5 * (a + b)

    def _open(state):
        a, b, x, fx, w, fw, v, fv, e, d, k = state
        _, tol2, xm = _tols(a, b, x)
        return jnp.logical_and(jnp.abs(x - xm) > tol2 - 0.5 * (b - a), k < max_iter)

    def _step(state):
        a, b, x, fx, w, fw, v, fv, e, d, k = state
        tol1, tol2, xm = _tols(a, b, x)
        # Parabola through x, w and v.
        r = (x - w) * (fx - fv)
        q = (x - v) * (fx - fw)
        p = (x - v) * q - (x - w) * r
        q = 2.0 * (q - r)
        p = jnp.where(q > 0, -p, p)
        q = jnp.abs(q)
        parabolic = jnp.logical_and(
            jnp.abs(e) > tol1,
            (jnp.abs(p) < jnp.abs(0.5 * q * e)) & (p > q * (a - x)) & (p < q * (b - x)),
        )
        d_par = p / jnp.where(q == 0, 1.0, q)
        u_par = x + d_par
        # Not too close to either end of the bracket.
        near_end = ((u_par - a) < tol2) | ((b - u_par) < tol2)
        toward_mid = jnp.where(xm - x >= 0, 1.0, -1.0)
        d_par = jnp.where(near_end, tol1 * toward_mid, d_par)
        e_gold = jnp.where(x >= xm, a - x, b - x)
        d_new = jnp.where(parabolic, d_par, _GOLDEN * e_gold)
        e_new = jnp.where(parabolic, d, e_gold)
        # Never a step below tol1: the loss could not tell the points apart.
        u = x + jnp.where(d_new >= 0, 1.0, -1.0) * jnp.maximum(jnp.abs(d_new), tol1)
        fu = f(u)

        better = fu <= fx
        a_new = jnp.where(better, jnp.where(u >= x, x, a), jnp.where(u < x, u, a))
        b_new = jnp.where(better, jnp.where(u >= x, b, x), jnp.where(u < x, b, u))
        # Shift the three best points.
        second = jnp.logical_and(~better, (fu <= fw) | (w == x))
        third = jnp.logical_and(~better & ~second, (fu <= fv) | (v == x) | (v == w))
        v_new = jnp.where(better | second, w, jnp.where(third, u, v))
        fv_new = jnp.where(better | second, fw, jnp.where(third, fu, fv))
        w_new = jnp.where(better, x, jnp.where(second, u, w))
        fw_new = jnp.where(better, fx, jnp.where(second, fu, fw))
        x_new = jnp.where(better, u, x)
        fx_new = jnp.where(better, fu, fx)
        return (a_new, b_new, x_new, fx_new, w_new, fw_new, v_new, fv_new,
                e_new, d_new, k + 1)

    state = (lo, hi, x0, f0, x0, f0, x0, f0, zero, zero, jnp.asarray(0, jnp.int32))
    state = lax.while_loop(_open, _step, state)
    a, b, x, fx = state[:4]
    _, tol2, xm = _tols(a, b, x)
    return x, fx, jnp.abs(x - xm) <= tol2 - 0.5 * (b - a)


def _fit_fay_herriot_base(init_params, X, y, D, loss_fn, tol, max_iter):
    """Fit sigma_u^2 by a bounded search of the profile loss.

    The variance is one number, so the loss (coefficients profiled out by
    GLS) is minimised directly over sigma_u^2 in [0, upper] by Brent's
    method, where upper is a few times the least-squares residual variance,
    widened tenfold and searched again while the optimum lies at its end.
    `tol` is a relative tolerance on sigma_u^2: the search stops once the
    optimum is bracketed to within
    `tol` times its value (floored at the square root of the machine
    epsilon, below which the loss cannot tell points apart) plus 1e-10 of
    the search range; `max_iter` caps the number of search steps, and
    `success` is false when it is reached first. Working on sigma_u^2 itself
    lets a boundary optimum come out as exactly 0: the end point 0 is taken
    when its loss is no higher than that of the search's best point.

    `init_params` keeps the record's layout ([beta..., log sigma_u]) but the
    search needs no start: it finds the same optimum from anywhere, which is
    what the bootstrap's refits rely on. Everything is traceable, so the fit
    compiles and vectorises inside the bootstrap's batch program.
    """
    del init_params
    profile = _PROFILES.get(loss_fn)
    if profile is None:
        def profile(s, *args):
            return loss_fn(jnp.reshape(0.5 * jnp.log(s), (1,)), *args)

    def f(s):
        return profile(s, X, y, D)

    lo0 = jnp.zeros_like(y[0])

    def _search(upper):
        return _bounded_minimum(f, lo0, upper, tol, _RANGE_ATOL * upper, max_iter)

    def _at_top(state):
        upper, s_best, _, _, k = state
        return jnp.logical_and(s_best > 0.99 * upper, k < _MAX_WIDENINGS)

    def _widen(state):
        upper, _, _, _, k = state
        return (upper * 10.0, *_search(upper * 10.0), k + 1)

    upper = _search_range(X, y)
    state = (upper, *_search(upper), jnp.asarray(0, jnp.int32))
    _, s_best, f_best, converged, _ = lax.while_loop(_at_top, _widen, state)

    f_zero = f(lo0)
    at_zero = f_zero <= f_best
    sigma_u_sq = jnp.where(at_zero, lo0, s_best)
    fun = jnp.where(at_zero, f_zero, f_best)
    # log sigma_u is -inf at the boundary; exp(2 * params[-1]) gives back
    # exactly 0.
    log_sigma = 0.5 * jnp.log(sigma_u_sq)

    p = X.shape[1]
    _, _, Xt_Vinv_X_stable, beta_hat, _ = _gls_at_variance(sigma_u_sq, X, y, D)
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
