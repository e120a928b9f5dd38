from collections.abc import Callable, Sequence
from functools import partial

import jax
import jax.numpy as jnp

from qelvo_sae.kernels.transformations.boxcox import inverse_transform

# Memory allowed to one batch of simulated populations. Cells are counted at
# 4 bytes because the populations are float32.
_SIM_BYTES_BUDGET = 67108864


# ---------------------------------------------------------------------------
# Indicator kernels: one population in the padded area layout to one value per
# area. They are traced inside the compiled callers, so they stay pure and
# branch only element-wise.
# ---------------------------------------------------------------------------


def calc_mean(y, mask, N_i, threshold=None):
    """Simple weighted mean."""
    return jnp.sum(y * mask, axis=1) / jnp.maximum(N_i, 1.0)


def _sorted_units(y, mask):
    # Padding goes to +inf so that one ascending sort leaves each row's
    # units at its front, whatever positions they held.
    y_safe = jnp.where(mask > 0, y, jnp.inf)
    return jnp.sort(y_safe, axis=1)


def calc_median(y, mask, N_i, threshold=None):
    """Median of the valid units; even counts average the two middle values."""
    y_sorted = _sorted_units(y, mask)
    n = jnp.maximum(N_i, 1.0).astype(jnp.int32)
    lo = jnp.take_along_axis(y_sorted, ((n - 1) // 2)[:, None], axis=1)[:, 0]
    hi = jnp.take_along_axis(y_sorted, (n // 2)[:, None], axis=1)[:, 0]
    return jnp.where(N_i > 0, 0.5 * (lo + hi), 0.0)


def calc_headcount(y, mask, N_i, threshold):
    """Poverty Headcount (FGT0)."""
    is_poor = (y < threshold) * mask
    return jnp.sum(is_poor, axis=1) / jnp.maximum(N_i, 1.0)


def calc_poverty_gap(y, mask, N_i, threshold):
    """Poverty Gap (FGT1)."""
    # No upper bound: a negative outcome has a shortfall above 1.
    gap = jnp.clip(1.0 - y / threshold, 0.0, None) * mask
    return jnp.sum(gap, axis=1) / jnp.maximum(N_i, 1.0)


def calc_poverty_severity(y, mask, N_i, threshold):
    """Poverty Severity (FGT2)."""
    gap = jnp.clip(1.0 - y / threshold, 0.0, None)
    gap_sq = gap * gap * mask
    return jnp.sum(gap_sq, axis=1) / jnp.maximum(N_i, 1.0)


def _ranked_units(y, mask, N_i):
    y_sorted = _sorted_units(y, mask)
    _, max_N = y.shape
    ranks = jnp.arange(1, max_N + 1, dtype=jnp.float32)
    valid_rank_mask = ranks[None, :] <= N_i[:, None]
    y_s = jnp.where(valid_rank_mask, y_sorted, 0.0)
    return ranks, y_s


def calc_gini(y, mask, N_i, threshold=None):
    """Optimized Gini Coefficient.

    G = 2 * sum(i * y_(i)) / (N * sum(y)) - (N + 1) / N over the ascending
    order statistics of each area; 0.0 where N * sum(y) <= 1e-10.
    """
    ranks, y_s = _ranked_units(y, mask, N_i)
    weighted_sum = jnp.sum(ranks[None, :] * y_s, axis=1)
    total_sum = jnp.sum(y_s, axis=1)
    numerator = 2.0 * weighted_sum
    denominator = N_i * total_sum
    return jnp.where(denominator > 1e-10, numerator / denominator - (N_i + 1.0) / N_i, 0.0)


def calc_qsr(y, mask, N_i, threshold=None):
    """Optimized Quintile Share Ratio (S80/S20).

    The bottom group holds floor(0.2 N) units and the top group
    N - floor(0.8 N); 0.0 where the bottom sum is not above 1e-06.
    """
    ranks, y_s = _ranked_units(y, mask, N_i)
    cut_20 = (0.2 * N_i).astype(jnp.int32)
    cut_80 = (0.8 * N_i).astype(jnp.int32)
    r_broad = ranks[None, :]
    mask_bot = r_broad <= cut_20[:, None]
    mask_top = (r_broad > cut_80[:, None]) & (r_broad <= N_i[:, None])
    sum_bot = jnp.sum(y_s * mask_bot, axis=1)
    sum_top = jnp.sum(y_s * mask_top, axis=1)
    return jnp.where(sum_bot > 1e-06, sum_top / sum_bot, 0.0)


# ---------------------------------------------------------------------------
# Monte Carlo simulation of census populations
# ---------------------------------------------------------------------------


def _mc_batch_size(n_areas: int, max_N: int, n_mc: int) -> int:
    per_draw = max(n_areas * max_N * 4, 1)
    return int(min(n_mc, max(1, _SIM_BYTES_BUDGET // per_draw)))


def _generate_synthetic_population(
    k1_areas,
    k2_areas,
    X_pop_padded,
    beta,
    u_eblup,
    sigma_u_cond,
    sigma_e,
    lmbda,
    shift,
    max_N,
    transformation,
):
    # Keys come per area so that each area's numbers travel with the area,
    # whichever other areas share the call.
    def generate_area(k_u, k_e, X_i, u_i, u_cond_scale):
        u_sim = u_i + jax.random.normal(k_u, (), dtype=X_i.dtype) * u_cond_scale
        e_sim = jax.random.normal(k_e, (max_N,), dtype=X_i.dtype) * sigma_e
        term_fixed = X_i @ beta
        y_star = term_fixed + u_sim + e_sim
        y_trans = inverse_transform(y_star, lmbda, transformation)
        y_out = y_trans - shift
        # A Box-Cox inverse of a non-positive base is NaN and padded cells are
        # simulated too: zero them so that masked sums stay finite.
        return jnp.where(jnp.isfinite(y_out), y_out, 0.0)

    return jax.vmap(generate_area)(k1_areas, k2_areas, X_pop_padded, u_eblup, sigma_u_cond)


@partial(jax.jit, static_argnames=["n_mc", "indicator_fns", "transformation", "n_areas_total"])
def simulate_ebp_padded(
    rng_key,
    n_mc: int,
    X_pop_padded: jnp.ndarray,
    mask_pop: jnp.ndarray,
    beta: jnp.ndarray,
    u_eblup: jnp.ndarray,
    gamma: jnp.ndarray,
    sigma_u: float,
    sigma_e: float,
    lmbda: float,
    shift: float,
    threshold: float,
    indicator_fns: Sequence[Callable],
    transformation: str = "boxcox",
    area_idx=None,
    n_areas_total: int | None = None,
):
    """Monte Carlo EBP of each indicator for the given areas.

    Simulates `n_mc` census populations from the nested-error model on the
    transformed scale (float32), back-transforms them, removes `shift` and
    returns, per function of `indicator_fns`, the mean over the draws of that
    indicator for every area (float64). With `area_idx` (positions in the full
    area list) and `n_areas_total` (its length), an area receives the same
    draws whichever other areas share the call.
    """
    if n_mc < 1:
        raise ValueError(f"n_mc must be at least 1, got {n_mc}")

    f32 = jnp.float32
    X_pop_padded = X_pop_padded.astype(f32)
    mask_pop = mask_pop.astype(f32)
    beta = beta.astype(f32)
    u_eblup = u_eblup.astype(f32)
    gamma = gamma.astype(f32)
    sigma_u = jnp.asarray(sigma_u, dtype=f32)
    sigma_e = jnp.asarray(sigma_e, dtype=f32)
    lmbda = jnp.asarray(lmbda, dtype=f32)
    shift = jnp.asarray(shift, dtype=f32)
    threshold = jnp.asarray(threshold, dtype=f32)

    n_areas, max_N, _ = X_pop_padded.shape
    N_i = jnp.sum(mask_pop, axis=1)
    sigma_u_cond = jnp.sqrt(sigma_u**2 * (1.0 - gamma))
    keys = jax.random.split(rng_key, n_mc)
    n_split = n_areas_total if n_areas_total is not None else n_areas

    def _area_keys(k):
        # Split over the full area list and pick this call's rows, so an
        # area's key depends on its position in that list only.
        keys_all = jax.random.split(k, n_split)
        if area_idx is None:
            return keys_all
        return keys_all[jnp.asarray(area_idx)]

    def single_iteration(key):
        k1, k2 = jax.random.split(key, 2)
        y_sim = _generate_synthetic_population(
            _area_keys(k1),
            _area_keys(k2),
            X_pop_padded,
            beta,
            u_eblup,
            sigma_u_cond,
            sigma_e,
            lmbda,
            shift,
            max_N,
            transformation,
        )
        return tuple(fn(y_sim, mask_pop, N_i, threshold) for fn in indicator_fns)

    batch = _mc_batch_size(n_areas, max_N, n_mc)

    if batch >= n_mc:
        results_batch = jax.vmap(single_iteration)(keys)
        return tuple(jnp.mean(r.astype(jnp.float64), axis=0) for r in results_batch)

    n_batches = -(-n_mc // batch)
    pad = n_batches * batch - n_mc
    keys_padded = jnp.concatenate([keys, jnp.zeros((pad, 2), dtype=keys.dtype)], axis=0)
    weights = jnp.concatenate([jnp.ones(n_mc), jnp.zeros(pad)]).reshape(n_batches, batch)
    keys_batched = keys_padded.reshape(n_batches, batch, 2)
    init = tuple(jnp.zeros((n_areas,), dtype=jnp.float64) for _ in indicator_fns)

    def scan_step(carry, xs):
        batch_keys, batch_weights = xs
        res = jax.vmap(single_iteration)(batch_keys)
        w = batch_weights[:, None]
        # The padded draws are real simulations with a dummy key: select
        # them out rather than multiply by 0, so that an overflow or NaN in
        # one of them cannot poison the totals.
        sums = tuple(jnp.sum(jnp.where(w > 0, r * w, 0.0), axis=0) for r in res)
        return tuple(c + t for c, t in zip(carry, sums)), None

    totals, _ = jax.lax.scan(scan_step, init, (keys_batched, weights))
    return tuple(t / n_mc for t in totals)
