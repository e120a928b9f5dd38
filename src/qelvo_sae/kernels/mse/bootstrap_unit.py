"""Parametric-bootstrap MSE of the unit-level EBLUP (BHF).

The EBP's bootstrap (`bootstrap_ebp`), the batched refit
(`lmm_batched`) and the indicator registry are importable from here too.
"""

import logging
from functools import partial

import jax
import jax.numpy as jnp
import numpy as np

from qelvo_sae.kernels.buckets import bounded, bucket, padded
from qelvo_sae.kernels.mse.bootstrap_ebp import INDICATOR_REGISTRY, mse_bootstrap_ebp
from qelvo_sae.kernels.mse.bootstrap_replicates import (
    bootstrap_batch_size,
    check_counts,
    mean_over_replicates,
    padded_units,
    prepare_sample,
    sample_area_effects,
    to_population,
    units_of_padded,
)
from qelvo_sae.kernels.optimization.lmm_batched import (
    area_sums,
    fit_lmm_reml_newton_batched,
    precompute_design_stats,
    standardise_and_refit,
)
from qelvo_sae.kernels.simulations.ebp_monte_carlo import _normals_at

__all__ = [
    "INDICATOR_REGISTRY",
    "bootstrap_bhf_units",
    "fit_lmm_reml_newton_batched",
    "mse_bootstrap_bhf",
    "mse_bootstrap_ebp",
    "precompute_design_stats",
]

log = logging.getLogger(__name__)


@partial(jax.jit, static_argnames=("has_intercept", "wide_counters"))
def _run_bootstrap_bhf_batch(
    keys,
    X_smp,
    smp_area,
    smp_slot,
    unit_mask,
    n_max,
    X_pop_means,
    N_i,
    smp_area_idx_in_pop,
    beta_hat,
    sigma_u,
    sigma_e,
    design,
    sum_X_const,
    n_i_const,
    infinite_pop,
    has_intercept=True,
    wide_counters=False,
):
    """Squared errors (B, M) of every area's EBLUP in every replicate of a batch,
    and whether each replicate's refit converged (B,).

    The sample comes as its n units: covariates `X_smp` (n, p), sample row
    `smp_area` and slot `smp_slot` of each, rows in order. Unit errors are
    the draws row * n_max + slot of one (rows, n_max) normal array per
    replicate, so a unit's draw is the one it has in the padded layout
    without that layout being formed. A sample row whose position is M or
    more is a sample area that the population lacks: it takes part in every
    refit with an area effect of its own and has no prediction. Units whose
    `unit_mask` is 0 have the row S, one past the last, which every per-row
    sum drops; they, the rows without units and the population rows past
    the caller's (padding up to size buckets) change nothing for the
    others. Their draws are made and left unmasked: masking every draw
    keeps XLA from fusing the generator into its consumers. `n_max` is a
    value, not a size, so that it compiles nothing new, and `wide_counters`
    says that the counters need 64 bits.
    """
    M = X_pop_means.shape[0]
    S = n_i_const.shape[0]
    f64 = jax.dtypes.canonicalize_dtype(jnp.float64)
    in_pop = smp_area_idx_in_pop < M
    ctype = jnp.uint64 if wide_counters else jnp.uint32
    cells = smp_area.astype(ctype) * n_max.astype(ctype) + smp_slot.astype(ctype)
    # Rows to read per-row values at: the padding units' row is past the end.
    at_row = jnp.minimum(smp_area, S - 1)
    pred_smp = X_smp @ beta_hat
    n_safe = jnp.maximum(n_i_const, 1.0)

    def gen_data_bhf(key_tuple):
        k_gen_u, k_gen_e = key_tuple[0], key_tuple[1]
        u_star = jax.random.normal(k_gen_u, (M,)) * sigma_u
        u_smp = sample_area_effects(k_gen_u, u_star, smp_area_idx_in_pop, in_pop, sigma_u)
        k_e_smp, k_e_rest = jax.random.split(k_gen_e)
        e_smp = _normals_at(k_e_smp, cells, f64) * sigma_e
        y_smp = pred_smp + u_smp[at_row] + e_smp
        # The mean error of an area's unsampled units, drawn directly.
        e_bar_rest = jax.random.normal(k_e_rest, (M,))
        return u_star, e_bar_rest, e_smp, y_smp

    batch_u_star, batch_z_rest, batch_e_smp, batch_y_smp = jax.vmap(gen_data_bhf)(keys)

    fixed_part = X_pop_means @ beta_hat
    n_i_pop_aligned = to_population(n_i_const, smp_area_idx_in_pop, M)
    e_bar_smp = area_sums(batch_e_smp, smp_area, S) / n_safe
    e_bar_smp_pop = jax.vmap(to_population, (0, None, None))(e_bar_smp, smp_area_idx_in_pop, M)
    N_minus_n = jnp.maximum(N_i - n_i_pop_aligned, 0.0)
    sigma_rest = sigma_e / jnp.sqrt(jnp.maximum(N_minus_n, 1e-06))
    e_bar_rest = jnp.where(N_minus_n > 0, batch_z_rest * sigma_rest, 0.0)
    f_i = n_i_pop_aligned / jnp.maximum(N_i, 1.0)
    finite_mean = fixed_part + batch_u_star + (f_i * e_bar_smp_pop + (1.0 - f_i) * e_bar_rest)
    infinite_mean = fixed_part + batch_u_star
    batch_true_means = jnp.where(infinite_pop, infinite_mean, finite_mean)

    beta_boot, sig_e_boot, sig_u_boot, converged = standardise_and_refit(
        batch_y_smp, smp_area, design, n_i_const, has_intercept, unit_mask
    )
    batch_y_bar_s = area_sums(batch_y_smp, smp_area, S) / n_safe

    def calc_eblup(y_bar_s, i_beta, i_su, i_se):
        X_bar_s = sum_X_const / n_safe[:, None]
        resid_s = y_bar_s - X_bar_s @ i_beta
        gamma_i = i_su**2 / (i_su**2 + i_se**2 / n_safe)
        u_hat_s = gamma_i * resid_s
        return X_pop_means @ i_beta + to_population(u_hat_s, smp_area_idx_in_pop, M)

    batch_eblups = jax.vmap(calc_eblup)(batch_y_bar_s, beta_boot, sig_u_boot, sig_e_boot)
    return (batch_eblups - batch_true_means) ** 2, converged


# A process that bootstraps samples of many sizes keeps a bounded number of
# these programs.
_run_bootstrap_bhf_batch = bounded(_run_bootstrap_bhf_batch)


def mse_bootstrap_bhf(
    rng_key,
    n_reps,
    X_smp_padded,
    mask_smp,
    X_pop_means,
    N_i,
    smp_area_idx_in_pop,
    beta_hat,
    sigma_u,
    sigma_e,
    batch_size=None,
    progress_bar=True,
    has_intercept=True,
) -> jnp.ndarray:
    """Parametric-bootstrap MSE of the unit-level EBLUP of every population area.

    Returns one MSE per row of `X_pop_means`; areas without sample get the
    MSE of their synthetic prediction.
    """
    X_smp, smp_area, smp_slot, n_max = units_of_padded(X_smp_padded, mask_smp)
    return bootstrap_bhf_units(
        rng_key, n_reps, X_smp, smp_area, smp_slot, n_max, X_pop_means, N_i,
        smp_area_idx_in_pop, beta_hat, sigma_u, sigma_e, batch_size=batch_size,
        progress_bar=progress_bar, has_intercept=has_intercept,
    )


def bootstrap_bhf_units(
    rng_key,
    n_reps,
    X_smp,
    smp_area,
    smp_slot,
    n_max,
    X_pop_means,
    N_i,
    smp_area_idx_in_pop,
    beta_hat,
    sigma_u,
    sigma_e,
    batch_size=None,
    progress_bar=True,
    has_intercept=True,
):
    """`mse_bootstrap_bhf` of a sample given as its units.

    `X_smp` (n, p) holds the units' covariates, `smp_area` (n,) their sample
    rows in ascending order, `smp_slot` (n,) their slots in a padded layout
    of width `n_max`: the draws are those of that padded sample, while the
    work follows the n units however they are spread over the areas. The
    replicates, refits and predictions work in the sample's centred
    covariate units (`offset_free_units`), so the MSEs do not depend on
    the covariates' offsets and units.
    """
    check_counts(n_reps, batch_size)
    n_rows = int(np.shape(smp_area_idx_in_pop)[0])
    n_units = int(X_smp.shape[0])
    if batch_size is None:
        # Counted on the padded units, so that sizes of one bucket share it.
        batch_size = bootstrap_batch_size(bucket(n_units), n_reps)

    # The work goes to the compiled programs as host arrays (an eager
    # conversion compiles a program for every new shape), padded to size
    # buckets: units, sample rows and population areas.
    N_i = np.asarray(N_i, dtype=np.float64)
    X_pop_means = np.asarray(X_pop_means, dtype=np.float64)
    M = int(X_pop_means.shape[0])
    pop_rows = bucket(M)
    infinite_pop = bool(N_i.max(initial=0.0) <= 1.0)
    if infinite_pop:
        log.info("BHF Bootstrap: Using Infinite Population Assumption.")
    else:
        log.info("BHF Bootstrap: Using Finite Population Correction.")
    X_pop = padded(X_pop_means, rows=pop_rows)
    N_pop = padded(N_i, rows=pop_rows)
    X_pad, area, slot, mask, positions, rows = padded_units(
        np.asarray(X_smp, dtype=np.float64), smp_area, smp_slot, n_rows,
        smp_area_idx_in_pop, M, pop_rows,
    )
    n_max = int(n_max)
    wide_counters = (rows + 1) * n_max >= 2**32

    log.info("Pre-computing constant design statistics (BHF)...")
    units, X_pop_c, design, sum_X_const, n_i_const = prepare_sample(
        X_pad, mask, area, np.asarray(beta_hat, dtype=np.float64), X_pop, rows,
        bool(has_intercept),
    )
    X_c, beta_c = units.X, units.beta
    n_max = np.asarray(n_max, dtype=np.int64)

    def run_batch(batch_keys):
        return _run_bootstrap_bhf_batch(
            batch_keys,
            X_c,
            area,
            slot,
            mask,
            n_max,
            X_pop_c,
            N_pop,
            positions,
            beta_c,
            sigma_u,
            sigma_e,
            design,
            sum_X_const,
            n_i_const,
            infinite_pop=infinite_pop,
            has_intercept=has_intercept,
            wide_counters=wide_counters,
        )

    mse = mean_over_replicates(
        run_batch, rng_key, n_reps, batch_size, progress_bar,
        {"desc": "Bootstrap BHF", "fallback": "Starting BHF Bootstrap"},
    )
    return np.asarray(mse)[:M]
