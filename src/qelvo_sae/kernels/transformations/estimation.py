import jax
import jax.numpy as jnp
import numpy as np

from qelvo_sae.kernels.buckets import bounded, bucket_mask, padded
from qelvo_sae.kernels.optimization.lmm import fit_lmm_reml
from qelvo_sae.kernels.transformations.boxcox import boxcox_log_jacobian, boxcox_transform

# Score of a candidate lambda whose inner fit fails: far above any real
# objective, so the search moves away from it without raising.
_FAILED_FIT_PENALTY = 1e12
# Tolerance of the search on lambda. Where the objective keeps improving
# towards an end of the interval, the search stops within this distance of
# that end.
_LAMBDA_ATOL = 1e-3


@bounded
@jax.jit
def _standardised_outcome(y_raw, unit_mask, lmbda):
    """The outcome Box-Cox transformed by `lmbda` and standardised, for the search.

    Returns (standardised outcome, log of its standard deviation, the
    transform's log-Jacobian (lmbda - 1) sum log y). Units whose `unit_mask`
    is 0 (padding up to a size bucket, holding 1.0, whose log is 0) count in
    no sum and come out 0, so that samples of neighbouring sizes share this
    program. A constant outcome has no scale to remove: it is left unscaled.
    """
    real = unit_mask > 0
    n = jnp.sum(unit_mask)
    y_trans = boxcox_transform(y_raw, lmbda)
    mean = jnp.sum(jnp.where(real, y_trans, 0.0)) / n
    std = jnp.sqrt(jnp.sum(jnp.where(real, (y_trans - mean) ** 2, 0.0)) / n)
    std = jnp.where(std > 1e-9, std, 1.0)
    return (jnp.where(real, (y_trans - mean) / std, 0.0), jnp.log(std),
            boxcox_log_jacobian(y_raw, lmbda))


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

    # Host arrays throughout: the per-candidate work runs in compiled
    # programs on the outcome padded to a size bucket, and the fit pads the
    # design itself, so a new sample size inside a known bucket compiles
    # nothing.
    X_mat = np.asarray(X_mat)
    area_indices = np.asarray(area_indices)
    y_host = np.asarray(y_raw, dtype=np.float64)
    n_obs = len(y_host)
    # Padding holds 1.0, whose transform and log are finite at every lambda.
    y_pad = padded(y_host, fill=1.0)
    mask = bucket_mask(n_obs)

    def neg_profile_loglike(lmbda):
        y_scaled, log_std, jacobian = jax.device_get(
            _standardised_outcome(y_pad, mask, np.float64(lmbda))
        )

        # Standardising keeps the inner fit's tolerances meaningful whatever
        # lambda does to the outcome's scale; the fit needs no start point.
        opt_result = fit_lmm_reml(
            None,
            X_mat,
            y_scaled[:n_obs],
            area_indices,
            n_areas,
            tol=tol,
            max_iter=max_iter,
            compute_hessian=False,
        )
        if not opt_result.success:
            return _FAILED_FIT_PENALTY

        ll_scaled = -0.5 * opt_result.fun
        ll_unscaled = ll_scaled - n_obs * log_std
        return -(ll_unscaled + jacobian)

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
