"""Unit-level EBLUP of the area effects of the nested-error model."""

from functools import partial

import jax
import jax.numpy as jnp


@partial(jax.jit, static_argnames=("n_areas",))
def predict_unit_eblup(X, y, beta, sigma_u, sigma_e, area_ids, n_areas):
    """Calculates EBLUP (Empirical Best Linear Unbiased Predictor) for Unit Level.

    Returns: (predicted_random_effects, signal_to_noise_ratios)
    """
    residuals = y - jnp.dot(X, beta)
    n_i = jax.ops.segment_sum(jnp.ones_like(y), area_ids, num_segments=n_areas)
    sum_r_i = jax.ops.segment_sum(residuals, area_ids, num_segments=n_areas)
    sigma_u2 = sigma_u**2
    sigma_e2 = sigma_e**2
    has_sample = n_i > 0
    # An area without sample gets no shrinkage and no effect. Selecting that
    # explicitly keeps it at 0 also when sigma_e = 0, where the ratio forms
    # below would be 0/0.
    gamma_i = jnp.where(has_sample, sigma_u2 / (sigma_u2 + sigma_e2 / n_i), 0.0)
    # This form needs no division by n_i: u_hat = gamma_i * mean residual.
    factor = sigma_u2 / (sigma_e2 + n_i * sigma_u2)
    u_hat = jnp.where(has_sample, factor * sum_r_i, 0.0)
    return u_hat, gamma_i
