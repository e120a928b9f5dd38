"""Covariates in units free of their offsets and scales.

Shared by the EBP's point estimates and the unit-level bootstraps: both form
X·beta of census and sample rows, which with a covariate carrying a large
offset is the difference of two large numbers unless the columns are
centred first.
"""

from functools import partial

import jax
import jax.numpy as jnp


@partial(jax.jit, static_argnames=("has_intercept",))
def offset_free_units(X_smp, beta, has_intercept, unit_mask=None):
    """The sample's covariates in units free of their offsets and scales.

    Returns (loc (p,), scale (p,), (X_smp - loc) / scale, beta in those
    units), so that the centred design times the new beta is X_smp·beta.
    With an intercept (column 0) every other column is centred on its sample
    mean and divided by its standard deviation, and the intercept takes
    loc·beta; without one nothing is centred and each column is divided by
    its root mean square. A zero scale becomes 1.0. The replicates'
    outcomes, the refits and the predictions all work in these units: with
    a covariate carrying a large offset, X·beta of the raw columns is the
    difference of two large numbers, and the replicates would inherit its
    rounding. Rows whose `unit_mask` is 0 (padding up to a size bucket)
    count in no mean and come out as zero rows.
    """
    if unit_mask is None:
        n = X_smp.shape[0]
        units = lambda a: a  # noqa: E731
    else:
        n = jnp.sum(unit_mask)
        units = lambda a: jnp.where(unit_mask[:, None] > 0, a, 0.0)  # noqa: E731
    lead = jnp.arange(X_smp.shape[1]) == 0
    if has_intercept:
        loc = jnp.where(lead, 0.0, jnp.sum(units(X_smp), axis=0) / n)
    else:
        loc = 0.0 * X_smp[0]
    scale = jnp.sqrt(jnp.sum(units((X_smp - loc) ** 2), axis=0) / n)
    if has_intercept:
        scale = jnp.where(lead, 1.0, scale)
    scale = jnp.where(scale > 0, scale, 1.0)
    beta_c = beta * scale
    if has_intercept:
        beta_c = beta_c.at[0].add(jnp.sum(loc * beta))
    return loc, scale, units((X_smp - loc) / scale), beta_c


def centred_census(X, mask, loc, scale):
    """Padded census covariates in the units of `offset_free_units`; padding
    cells are divided by the scale only, so zeros there stay zeros."""
    return (X - loc * mask[..., None].astype(X.dtype)) / scale
