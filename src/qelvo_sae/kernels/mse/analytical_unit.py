"""Analytical (Prasad-Rao) MSE of the unit-level EBLUP of area means."""

import jax.numpy as jnp
from jax import Array

# Floor on the sample size: an area without sample keeps finite
# intermediates, and the where() selections below give it gamma = 0, g3 = 0.
_N_FLOOR = 1e-6


def analytical_mse_bhf(
    sigma_u2: float,
    sigma_e2: float,
    beta_cov: Array,
    X_pop_means: Array,
    n_i_sample: Array,
    var_cov_params: Array | None = None,
    X_smp_means: Array | None = None,
) -> Array:
    """Computes the Analytical MSE (Prasad-Rao) for the BHF EBLUP.

    MSE = g1 + g2 + 2*g3
    """
    n_i = jnp.array(n_i_sample)
    n_floor = jnp.maximum(n_i, _N_FLOOR)
    ratio = sigma_e2 / n_floor
    gamma = jnp.where(n_i > 0, sigma_u2 / (sigma_u2 + ratio), 0.0)

    # Leading term: the variance of the area effect left after shrinkage.
    g1 = sigma_u2 * (1.0 - gamma)

    # Estimation of beta: the quadratic form per area, only the diagonal of
    # X_scaled C X_scaled' is computed.
    if X_smp_means is None:
        X_scaled = X_pop_means * (1.0 - gamma)[:, None]
    else:
        X_scaled = X_pop_means - gamma[:, None] * X_smp_means
    g2 = jnp.einsum("ij,jk,ik->i", X_scaled, beta_cov, X_scaled)

    if var_cov_params is None:
        g3 = jnp.zeros_like(g1)
        mse = g1 + g2
        return mse

    # Estimation of the variances: delta method on gamma, with the
    # covariance of the estimates of [sigma_e^2, sigma_u^2].
    Vi = sigma_u2 + ratio
    dg_dse2 = -sigma_u2 / (n_floor * Vi**2)
    dg_dsu2 = ratio / Vi**2
    var_ee = var_cov_params[0, 0]
    var_uu = var_cov_params[1, 1]
    cov_eu = var_cov_params[0, 1]
    g3 = Vi * (
        dg_dse2**2 * var_ee + dg_dsu2**2 * var_uu + 2.0 * dg_dse2 * dg_dsu2 * cov_eu
    )
    g3 = jnp.where(n_i > 0, g3, 0.0)
    mse = g1 + g2 + 2.0 * g3
    return mse
