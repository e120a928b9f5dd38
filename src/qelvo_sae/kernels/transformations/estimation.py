import jax.numpy as jnp

from qelvo_sae.kernels.optimization.lmm import fit_lmm_reml
from qelvo_sae.kernels.transformations.boxcox import boxcox_log_jacobian, boxcox_transform

# Score of a candidate lambda whose inner fit fails: far above any real
# objective, so the search moves away from it without raising.
_FAILED_FIT_PENALTY = 1e12
# Tolerance of the search on lambda. Where the objective keeps improving
# towards an end of the interval, the search stops within this distance of
# that end.
_LAMBDA_ATOL = 1e-3


def estimate_boxcox_lambda(
    X_mat: jnp.ndarray,
    y_raw: jnp.ndarray,
    area_indices: jnp.ndarray,
    n_areas: int,
    interval: tuple = (-2.0, 2.0),
    tol: float = 1e-4,
    max_iter: int = 100,
) -> float:
    """Box-Cox parameter that maximises the REML profile likelihood.

    For each candidate lambda the outcome is transformed, standardised and
    fitted by REML with the nested-error model; the likelihood is carried
    back to the scale of the transformed outcome by n log(sd) (not the
    (n - p) log(sd) of that outcome's own REML likelihood, which would make
    the estimate depend on the outcome's unit) and the log-Jacobian of the
    transform is added. `X_mat` must carry its own intercept column.
    Returns a float within `interval`.
    """
    from scipy.optimize import minimize_scalar

    X_mat = jnp.array(X_mat)
    y_raw = jnp.array(y_raw)
    area_indices = jnp.array(area_indices)
    n_obs = len(y_raw)

    def neg_profile_loglike(lmbda):
        y_trans = boxcox_transform(y_raw, lmbda)
        yt_mean = jnp.mean(y_trans)
        yt_std = jnp.std(y_trans)
        # A constant outcome has no scale to remove: leave it unscaled.
        yt_std_safe = jnp.where(yt_std > 1e-9, yt_std, 1.0)
        y_trans_scaled = (y_trans - yt_mean) / yt_std_safe

        # Standardising keeps the inner fit's tolerances meaningful whatever
        # lambda does to the outcome's scale; the fit needs no start point.
        opt_result = fit_lmm_reml(
            None,
            X_mat,
            y_trans_scaled,
            area_indices,
            n_areas,
            tol=tol,
            max_iter=max_iter,
            compute_hessian=False,
        )
        if not opt_result.success:
            return _FAILED_FIT_PENALTY

        neg_2_ll_scaled = opt_result.fun
        ll_scaled = -0.5 * neg_2_ll_scaled
        ll_unscaled = ll_scaled - n_obs * jnp.log(yt_std_safe)
        jacobian = boxcox_log_jacobian(y_raw, lmbda)
        profile_ll = ll_unscaled + jacobian
        return -profile_ll

    result = minimize_scalar(
        neg_profile_loglike, bounds=interval, method="bounded", options={"xatol": _LAMBDA_ATOL}
    )
    return float(result.x)


def end_reached(lmbda: float, interval: tuple) -> int | None:
    """0 or 1 when the estimate `lmbda` lies at the lower or upper end of
    `interval` (within the search's tolerance), else None.

    There the parameter is held by the interval rather than estimated.
    """
    lower, upper = interval
    if lmbda - lower <= _LAMBDA_ATOL:
        return 0
    if upper - lmbda <= _LAMBDA_ATOL:
        return 1
    return None
