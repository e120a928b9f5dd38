"""What the unit-level bootstraps (BHF and EBP) share: the sample's layout in
padded units and rows, the replicates' area effects, their keys, batches and
the mean of their results."""

import logging
from functools import partial

import jax
import jax.numpy as jnp
import numpy as np

from qelvo_sae.core.utils import _progress_iterator
from qelvo_sae.kernels.buckets import bounded, bucket, bucket_mask, padded
from qelvo_sae.kernels.design import offset_free_units
from qelvo_sae.kernels.optimization.lmm_batched import unit_design_stats

# Logged under the BHF bootstrap's module name: the unit-level bootstraps
# share one logger, which callers filter their messages (the warning about
# refits that did not converge among them) on.
log = logging.getLogger("qelvo_sae.kernels.mse.bootstrap_unit")

_BOOTSTRAP_BATCH_CAP = 100
_BOOTSTRAP_BYTES_BUDGET = 67108864  # 64 MiB, counted at 8 bytes per padded cell


def bootstrap_batch_size(cells_per_rep: int, n_reps: int, n_mc: int = 1) -> int:
    """Replicates per batch: as many as fit the memory budget, at most the cap.

    `cells_per_rep` is the number of float64 cells one replicate works on
    (its sample units, or its census cells), `n_mc` the populations each
    replicate simulates on them.
    """
    per_rep = max(cells_per_rep * 8 * max(n_mc, 1), 1)
    fits = max(1, _BOOTSTRAP_BYTES_BUDGET // per_rep)
    return max(1, int(min(n_reps, _BOOTSTRAP_BATCH_CAP, fits)))


def units_of_padded(X_smp_padded, mask_smp):
    """The units of a padded sample: (covariates (n, p), row (n,), slot (n,), width).

    Units are taken row by row, slot by slot; the slot and the padded width
    keep each unit's place in the padded layout, which its draws follow.
    """
    rows, slots = np.nonzero(np.asarray(mask_smp))
    X = np.asarray(X_smp_padded)[rows, slots]
    return X, rows.astype(np.int32), slots.astype(np.int32), int(mask_smp.shape[1])


def padded_units(X_smp, smp_area, smp_slot, n_rows, smp_area_idx_in_pop, n_pop, pop_rows):
    """The sample's units and rows padded to size buckets, as host arrays.

    Units go to bucket(n) (zero covariates, mask 0, in row `rows`, one past
    the last, so that the rows stay in ascending order and every per-row
    sum drops them: their draws, left unmasked, reach no row) and sample
    rows to bucket(n_rows) (no units). A sample row whose population
    position is `n_pop` or more (an area the population lacks), and every
    padding row, is moved to position `pop_rows` + row, past the population
    padded to `pop_rows` areas: such rows draw their own effects and get no
    prediction. Sizes within one
    bucket then share the compiled programs. Returns (X, area, slot, mask,
    positions, rows).
    """
    X = padded(X_smp)
    n = len(smp_area)
    rows = bucket(n_rows)
    area = padded(smp_area, fill=rows, dtype=np.int32)
    slot = padded(smp_slot, dtype=np.int32)
    mask = bucket_mask(n, X.dtype)
    pos = pop_rows + np.arange(rows, dtype=np.int64)
    given = np.asarray(smp_area_idx_in_pop, dtype=np.int64)
    pos[:n_rows] = np.where(given < n_pop, given, pos[:n_rows])
    return X, area, slot, mask, pos, rows


@bounded
@partial(jax.jit, static_argnames=("n_rows", "has_intercept", "orthogonal"))
def prepare_sample(X_smp, unit_mask, smp_area, beta_hat, X_pop_means, n_rows, has_intercept,
                   orthogonal=False):
    """The padded sample in units free of the covariates' offsets and scales, and
    its design statistics: (units (`CovariateUnits`, with their orthogonal
    rotation if `orthogonal`), X_pop_means or None in those units, design,
    sum_X, n_i), `offset_free_units` and `unit_design_stats` in one program."""
    units = offset_free_units(X_smp, beta_hat, has_intercept, unit_mask, orthogonal)
    if X_pop_means is not None:
        X_pop_means = (X_pop_means - units.loc) / units.scale
    return (units, X_pop_means, *unit_design_stats(units.X, smp_area, n_rows, unit_mask))


def to_population(values, smp_area_idx_in_pop, n_pop):
    """Per-sample-area values written at their population positions, 0 elsewhere.

    Sample areas outside the population (positions n_pop and above) are dropped.
    """
    return jnp.zeros(n_pop, values.dtype).at[smp_area_idx_in_pop].set(values, mode="drop")


def sample_area_effects(k_gen_u, u_star, smp_area_idx_in_pop, in_pop, sigma_u):
    """The area effect of every sample area in a replicate.

    A sample area in the population shares its population area's effect; one
    that the population lacks draws its own from a stream of its own, so the
    draws of the population areas are the same whether or not such areas
    exist.
    """
    u_own = jax.random.normal(jax.random.fold_in(k_gen_u, 1), smp_area_idx_in_pop.shape,
                              u_star.dtype) * sigma_u
    return jnp.where(in_pop, u_star[jnp.where(in_pop, smp_area_idx_in_pop, 0)], u_own)


def check_counts(n_reps, batch_size):
    # With no replicate the average would be 0/0, and a non-positive batch
    # size would run no batch at all: both would come back as a plausible
    # looking result.
    if int(n_reps) < 1:
        raise ValueError(f"n_reps must be at least 1, got {n_reps}")
    if batch_size is not None and int(batch_size) < 1:
        raise ValueError(f"batch_size must be at least 1, got {batch_size}")


def _replicate_keys(rng_key, n_reps, batch_size):
    """Keys (n_batches * batch_size, 3, 2): replicate r owns outputs 3r..3r+2.

    The key of a replicate depends only on its index, so the grouping into
    batches changes nothing but the order of summation. The last batch is
    filled with all-zero keys, whose replicates are later weighted 0.
    """
    keys = jax.random.split(rng_key, n_reps * 3).reshape(n_reps, 3, 2)
    n_batches = int(np.ceil(n_reps / batch_size))
    pad_len = (batch_size - n_reps % batch_size) % batch_size
    if pad_len > 0:
        keys = jnp.concatenate([keys, jnp.zeros((pad_len, 3, 2), dtype=keys.dtype)])
    return keys, n_batches, pad_len


def _drop_padding(batch_res, batch_size, pad_len):
    # Select rather than multiply by 0, so that a non-finite padding
    # replicate cannot leak into the sums of the real ones.
    valid = jnp.arange(batch_size) < batch_size - pad_len
    valid = valid.reshape((batch_size,) + (1,) * (batch_res.ndim - 1))
    return jnp.where(valid, batch_res, 0.0)


def mean_over_replicates(run_batch, rng_key, n_reps, batch_size, progress_bar, msg,
                         after_batch=None):
    """Mean over `n_reps` replicates of `run_batch`'s per-replicate results.

    `run_batch(keys)` takes a batch's (batch_size, 3, 2) keys and returns one
    result per replicate along its first axis, and whether each replicate's
    refit converged. Batches run one after another, each waited for; the
    filler replicates of the last batch are dropped. Replicates whose refit
    did not converge stay in the mean; one warning gives their number.
    """
    keys, n_batches, pad_len = _replicate_keys(rng_key, n_reps, batch_size)
    total = 0.0
    n_unconverged = 0
    batches = _progress_iterator(
        n_batches=n_batches,
        batch_size=batch_size,
        n_reps=n_reps,
        enabled=progress_bar,
        use_tqdm=True,
        msg=msg,
    )
    for i in batches:
        batch_res, converged = run_batch(keys[i * batch_size : i * batch_size + batch_size])
        batch_res.block_until_ready()
        if after_batch is not None:
            after_batch()
        if i == n_batches - 1 and pad_len > 0:
            batch_res = _drop_padding(batch_res, batch_size, pad_len)
            converged = converged | (jnp.arange(batch_size) >= batch_size - pad_len)
        total = total + jnp.sum(batch_res, axis=0)
        n_unconverged = n_unconverged + jnp.sum(~converged)
    n_unconverged = int(n_unconverged)
    if n_unconverged:
        log.warning(
            f"{msg['desc']}: {n_unconverged} of {n_reps} replicates' refits did not converge "
            "to the REML optimum of their data; their squared errors are included in the "
            "MSE, which may be off by as much."
        )
    return total / n_reps
