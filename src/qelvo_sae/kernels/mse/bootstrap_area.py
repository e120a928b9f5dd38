import logging
from functools import partial

import jax
import jax.numpy as jnp
import numpy as np

from qelvo_sae.core.utils import _progress_iterator
from qelvo_sae.kernels.buckets import bounded
from qelvo_sae.kernels.optimization.fh import fit_fay_herriot, moderate_spread

log = logging.getLogger(__name__)


@bounded
@partial(jax.jit, static_argnames=["moderate"])
def _run_bootstrap_fh_batch(
    keys: jnp.ndarray,
    X: jnp.ndarray,
    D: jnp.ndarray,
    beta_hat: jnp.ndarray,
    sigma_u: float,
    reml: jnp.ndarray,
    mask: jnp.ndarray,
    moderate: bool,
    n_real: jnp.ndarray,
) -> tuple[jnp.ndarray, jnp.ndarray]:
    """Runs a single batch of bootstrap simulations.
    Returns the SUM of squared errors for this batch (for accumulation) and
    the number of replicates whose refit did not reach its optimum, over
    its first `n_real` replicates: the others fill the last batch up to the
    size of the rest, so that every batch runs one program. Rows
    outside `mask` are padding: their draws are made (so that every area's
    draws are those of the unpadded data) and ignored by the refits.
    `moderate` is `moderate_spread(D, mask)`: every refit shares the
    sampling variances, so the program holds only the branch they take.
    `reml` (a bool value: REML or ML refits) is traced, so that one program
    serves both methods.
    """
    N = X.shape[0]
    mu_hat = X @ beta_hat
    sqrt_D = jnp.sqrt(D)

    def bootstrap_step(key):
        k1, k2 = jax.random.split(key)
        u_star = jax.random.normal(k1, (N,)) * sigma_u
        e_star = jax.random.normal(k2, (N,)) * sqrt_D
        theta_star = mu_hat + u_star
        y_star = theta_star + e_star

        # The refit searches the whole range of sigma_u^2 and takes no start.
        opt = fit_fay_herriot(None, X, y_star, D, reml, mask=mask, moderate=moderate)

        beta_star = opt.params[:-1]
        # A replicate whose optimum is 0 gets exactly 0 (log sigma_u is -inf).
        sigma_u_sq_star = jnp.exp(2.0 * opt.params[-1])
        # An area without sampling error keeps its own value, also at 0.
        V_star = sigma_u_sq_star + D
        exact = V_star == 0
        gamma_star = jnp.where(exact, 1.0, sigma_u_sq_star / jnp.where(exact, 1.0, V_star))
        mu_star = X @ beta_star
        pred_star = gamma_star * y_star + (1.0 - gamma_star) * mu_star
        return (pred_star - theta_star) ** 2, ~opt.success

    batch_errors, failed = jax.vmap(bootstrap_step)(keys)
    # Selected out, not multiplied by 0: a filler's NaN cannot reach the sums.
    real = jnp.arange(keys.shape[0]) < n_real
    return (jnp.sum(jnp.where(real[:, None], batch_errors, 0.0), axis=0),
            jnp.sum(failed & real))


def mse_bootstrap_area_fh(
    X: jnp.ndarray,
    D: jnp.ndarray,
    beta_hat: jnp.ndarray,
    sigma_u: float,
    method: str,
    B: int,
    rng_key: jax.random.PRNGKey,
    batch_size: int | None = None,
    progress_bar: bool = True,
    mask=None,
) -> jnp.ndarray:
    """Parametric Bootstrap MSE for Area-Level Models with Progress Bar.

    `mask` (default: every row) marks the areas of a design padded to a size
    bucket; the padding rows' MSEs are meaningless. Host arrays are taken as
    they are and the sums kept on the host, so that a new number of areas
    in a size already seen compiles nothing.
    """
    N = X.shape[0]
    if mask is None:
        mask = np.ones(N, dtype=bool)
    if batch_size is None:
        batch_size = max(1, min(B, 100))

    # Replicate b always draws from key b of this one split, so the result
    # does not depend on how the replicates are grouped into batches.
    keys = np.asarray(jax.random.split(rng_key, B))
    moderate = moderate_spread(D, mask)
    n_batches = int(np.ceil(B / batch_size))
    # Every batch runs this many replicates: a short last one is filled up.
    run = min(batch_size, B)
    reml = np.asarray(method == "REML")

    sum_sq_errors = np.zeros(N)
    n_failed = 0
    progress_msg = {"desc": "Bootstrap FH", "fallback": "Bootstrap FH"}
    batches = _progress_iterator(
        n_batches=n_batches,
        batch_size=batch_size,
        n_reps=B,
        enabled=progress_bar,
        use_tqdm=True,
        msg=progress_msg,
    )
    for i in batches:
        batch_keys = keys[i * batch_size : (i + 1) * batch_size]
        n_real = len(batch_keys)
        if n_real < run:
            # Replicates from the start fill the last batch; they are not counted.
            batch_keys = np.concatenate([batch_keys, keys[: run - n_real]])
        batch_sum, batch_failed = _run_bootstrap_fh_batch(
            batch_keys, X, D, beta_hat, sigma_u, reml, mask, moderate, np.int32(n_real),
        )
        sum_sq_errors = sum_sq_errors + np.asarray(batch_sum)
        n_failed = n_failed + batch_failed
    n_failed = int(n_failed)
    if n_failed:
        log.warning(
            f"{progress_msg['desc']}: {n_failed} of {B} replicates' refits did not reach "
            f"the {method} optimum of their data; their squared errors are included in the "
            "MSE, which may be off by as much."
        )

    return jnp.asarray(sum_sq_errors / B)
