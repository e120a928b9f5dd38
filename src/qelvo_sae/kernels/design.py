"""Covariates in units free of their offsets and scales, and of their collinearity.

Shared by the EBP's point estimates and the unit-level bootstraps: both form
X·beta of census and sample rows, which with a covariate carrying a large
offset is the difference of two large numbers unless the columns are
centred first; and with two nearly collinear columns, whose coefficients are
large and of opposite sign, it is one even after centring unless the columns
are made orthogonal too.
"""

from functools import partial
from typing import NamedTuple

import jax
import jax.numpy as jnp
import jax.scipy.linalg as jsl

# Share of a centred, scaled column's length outside the span of the columns
# before it below which it counts as aliased: such a column has no
# orthogonal part to scale up, and is left as it is (the refits' basis
# drops its direction). The fit keeps no column below 1e-9; rounding leaves
# about 1e-16 in an exactly aliased one.
_ALIASED_RTOL = 1e-13


class CovariateUnits(NamedTuple):
    """The sample's covariates in the units of `offset_free_units`: a row x
    becomes (x - loc) / scale there, and X·beta of the caller's units is
    X·beta of these; those times `rotation` are orthogonal units, in which
    the coefficients are `rotation_inv` times beta."""

    loc: jnp.ndarray  # (p,)
    scale: jnp.ndarray  # (p,)
    X: jnp.ndarray  # (n, p) the sample in the centred units
    beta: jnp.ndarray  # (p,) the coefficients in the centred units
    rotation: jnp.ndarray  # (p, p) upper triangular; the identity unless orthogonal
    rotation_inv: jnp.ndarray  # (p, p) its inverse


@partial(jax.jit, static_argnames=("has_intercept", "orthogonal"))
def offset_free_units(X_smp, beta, has_intercept, unit_mask=None, orthogonal=False):
    """The sample's covariates in units free of their offsets and scales, and
    with `orthogonal` a rotation of those free of their collinearity
    (`CovariateUnits`).

    With an intercept (column 0) every other column is centred on its sample
    mean and divided by its standard deviation, and the intercept takes
    loc·beta; without one nothing is centred and each column is divided by
    its root mean square. A zero scale becomes 1.0. The replicates'
    outcomes, the refits and the predictions all work in these units: with
    a covariate carrying a large offset, X·beta of the raw columns is the
    difference of two large numbers, and the replicates would inherit its
    rounding. Rows whose `unit_mask` is 0 (padding up to a size bucket)
    count in no mean and come out as zero rows.

    The rotation is sqrt(n) R^-1, R the triangular factor (positive
    diagonal) of the QR factorisation of the centred columns after the
    intercept (of all columns without one): it leaves the intercept exactly
    1 and makes the other columns orthogonal to it and to each other with
    root mean square 1 over the sample, and beta becomes R beta / sqrt(n).
    X·beta is unchanged, but where two columns are nearly collinear (their
    coefficients large and of opposite sign) it no longer sums large terms
    that cancel, which in 32 bits would take its digits. An aliased column
    (`_ALIASED_RTOL`) is left as it is and takes no part in the others'
    rotation.
    """
    if unit_mask is None:
        n = X_smp.shape[0]
        units = lambda a: a  # noqa: E731
    else:
        n = jnp.sum(unit_mask)
        units = lambda a: jnp.where(unit_mask[:, None] > 0, a, 0.0)  # noqa: E731
    p = X_smp.shape[1]
    lead = jnp.arange(p) == 0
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
    X_c = units((X_smp - loc) / scale)
    rotation = rotation_inv = jnp.eye(p, dtype=X_c.dtype)
    if orthogonal:
        first = 1 if has_intercept else 0
        W, W_inv = _orthogonal_rotation(X_c[:, first:], n)
        rotation = rotation.at[first:, first:].set(W)
        rotation_inv = rotation_inv.at[first:, first:].set(W_inv)
    return CovariateUnits(loc, scale, X_c, beta_c, rotation, rotation_inv)


def _orthogonal_rotation(X, n):
    """W (q, q) upper triangular, so that X W has orthogonal columns of root
    mean square 1 over the n units of X (n_rows, q) (zero rows count in
    nothing), and its inverse: W = sqrt(n) R^-1 with R the triangular factor
    of X. W leaves an aliased column as it is, and makes the others
    orthogonal to the columns before them that are not aliased."""
    q = X.shape[1]
    if q == 0:
        return jnp.zeros((0, 0), X.dtype), jnp.zeros((0, 0), X.dtype)
    root_n = jnp.sqrt(n)
    aliased = jnp.abs(jnp.diagonal(_triangular_factor(X))) <= _ALIASED_RTOL * root_n
    # The aliased columns go last, as zero columns: the factor of the others
    # is then that of those columns alone, and the last rows and columns of
    # the factor are zero, where the identity leaves them as they are.
    order = jnp.argsort(aliased, stable=True)
    R = _triangular_factor(jnp.where(aliased[order], 0.0, X[:, order]))
    R = R + jnp.diag(jnp.where(aliased[order], root_n, 0.0))
    W = jsl.solve_triangular(R, root_n * jnp.eye(q, dtype=X.dtype), lower=False)
    back = jnp.argsort(order)
    # The inverse is the factor itself (over sqrt(n)): coefficients are
    # carried over by a product, not a solve.
    return W[back][:, back], R[back][:, back] / root_n


# Smallest eigenvalue of X'X with its columns scaled to unit length, against
# its largest, above which factors taken from X'X hold their digits: its
# directions then lose at most about 1e-8 of theirs.
_GRAM_RTOL = 1e-8


def far_from_collinear(XtX):
    """Whether the columns behind the cross products `XtX`, scaled to unit
    length, are far enough from collinear for a factor of X'X to stand in
    for one of the units themselves.

    The units' QR factorisation is left to the designs that need it: it is
    run by a multithreaded LAPACK that keeps its threads spinning after it
    returns, and slows what the process does next on the host; `lax.cond`
    on this runs only the branch taken."""
    d = jnp.sqrt(jnp.diagonal(XtX))
    d = jnp.where(d > 0, d, 1.0)
    ev = jnp.linalg.eigvalsh(XtX / jnp.outer(d, d))
    return jnp.min(ev, initial=jnp.inf) > _GRAM_RTOL * jnp.max(ev, initial=0.0)


def _triangular_factor(X):
    """The triangular factor R (q, q) of X (rows, q), its diagonal at or above 0:
    from the Cholesky factor of X'X where the columns are far from collinear
    (`far_from_collinear`), else from the QR factorisation of X."""
    G = X.T @ X
    return jax.lax.cond(far_from_collinear(G), lambda X: jnp.linalg.cholesky(G).T,
                        _qr_factor, X)


def _qr_factor(X):
    rows, q = X.shape
    if rows < q:  # fewer rows than columns: the factor needs q rows
        X = jnp.concatenate([X, jnp.zeros((q - rows, q), X.dtype)])
    R = jnp.linalg.qr(X, mode="r")
    sign = jnp.where(jnp.diagonal(R) < 0, -1.0, 1.0)
    return R * sign[:, None]


def census_fixed_part(X, mask, loc, scale, beta):
    """X·beta of every padded census cell, in float64, from the covariates in
    the units of `offset_free_units` (`beta` in those units); padding cells
    give 0.

    Column by column, so that no centred copy of the census is held: where
    two columns are nearly collinear their terms cancel here with no more
    rounding than a rotation to orthogonal units would bring, and the
    float32 simulations take the sum, not its terms.
    """
    m = mask.astype(X.dtype)
    return sum(((X[..., k] - loc[k] * m) / scale[k]) * beta[k] for k in range(X.shape[-1]))


def centred_census(X, mask, loc, scale, rotation):
    """Padded census covariates in the units of `offset_free_units`, times its
    `rotation`; padding cells are divided by the scale only, so zeros there
    stay zeros."""
    return ((X - loc * mask[..., None].astype(X.dtype)) / scale) @ rotation
