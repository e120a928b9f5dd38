"""The fit's units: which covariates the design identifies, the location and
scale the fits work in, and their coefficients carried back to the caller's
units.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from qelvo_sae.core.utils import listed

# A column whose values all lie within this share of their largest size of
# each other is constant: its spread is rounding (0.1 is not exact in
# binary, and its standard deviation comes out about 1e-17, not 0).
_CONSTANT_RTOL = 64 * np.finfo(np.float64).eps


def identified_columns(X_raw: np.ndarray, intercept: bool, rtol: float) -> np.ndarray:
    """Which covariates the design identifies, as a mask over the columns of `X_raw`.

    The columns are taken in their order, after the intercept when there is
    one: a column is kept when, centred (with an intercept) and scaled to
    unit length, it leaves more than `rtol` of its length outside the span
    of the intercept and the columns kept before it. So in each set of
    aliased columns the first one in the caller's order stays and carries
    the coefficient of the design without the others, as R's lm does. A
    zero column is never kept, and with an intercept neither is a constant
    one, whatever its value.
    """
    n, k = X_raw.shape
    keep = np.zeros(k, dtype=bool)
    # The orthonormal basis so far, one vector over the units per row: its
    # first `m` rows, each contiguous, and none copied when one is added.
    basis = np.empty((k + 1, n))
    m = 0
    if intercept and n:
        basis[0] = 1.0 / np.sqrt(n)
        m = 1
    for j in range(k):
        x = X_raw[:, j]
        size = float(np.max(np.abs(x))) if n else 0.0
        if size == 0.0:
            continue
        constant = float(np.max(x) - np.min(x)) <= _CONSTANT_RTOL * size
        if constant and intercept:
            continue
        if constant:
            c = np.full(n, 1.0 / np.sqrt(n))
        else:
            c = x - np.mean(x) if intercept else x
            c = c / _length(c)
        # Gram-Schmidt twice: once more restores the orthogonality the first
        # pass loses to rounding.
        r = _project_out(basis[:m], _project_out(basis[:m], c))
        length = _length(r)
        if length <= rtol:
            continue
        keep[j] = True
        basis[m] = r / length
        m += 1
    return keep


# The products and lengths over the units run in numpy's own loops, not in
# BLAS: over more than a few thousand units a BLAS product or norm wakes
# threads that keep spinning after it returns, and take the cores from the
# host work after the fit (reading a census took twice as long).


def _project_out(basis: np.ndarray, c: np.ndarray) -> np.ndarray:
    """`c` less its projection on the orthonormal rows of `basis`."""
    return c - np.einsum("j,ji->i", np.einsum("ji,i->j", basis, c), basis)


def _length(v: np.ndarray) -> float:
    return float(np.sqrt(np.einsum("i,i->", v, v)))


def warn_dropped_columns(log, names, keep, intercept: bool, rtol: float) -> None:
    """One warning on `log` naming the covariates of `names` that `keep` (from
    `identified_columns` with `rtol`) leaves out; nothing when it keeps them all.

    A dropped covariate is reported with estimate 0 and no standard error,
    which without a word reads like a covariate that was fitted and had no
    effect."""
    dropped = [name for name, k in zip(names, keep) if not k]
    if not dropped:
        return
    one = len(dropped) == 1
    shown = listed(f"'{name}'" for name in dropped)
    cutoff = f"{rtol:g}".replace("e-0", "e-")
    shape = "Centred and scaled" if intercept else "Scaled"
    span = ("the intercept and the covariates before it" if intercept
            else "the covariates before it")
    kind = "a constant" if intercept else "a column of zeros"
    log.warning(
        f"The design does not identify {'covariate' if one else 'covariates'} {shown}: "
        f"dropping {len(dropped)} {'column' if one else 'columns'}; "
        f"{'its coefficient is' if one else 'their coefficients are'} reported as 0 with "
        f"no standard error, and the fit is that of the design without "
        f"{'it' if one else 'them'}. {shape} to unit length, less than {cutoff} of "
        f"{'it' if one else 'each'} lies outside the span of {span} in x ({kind}, or "
        "nearly a combination of those)."
    )


class Scaling(NamedTuple):
    """Location and scale of the outcome and of each covariate in the fit."""

    y_loc: float
    y_scale: float
    X_loc: np.ndarray
    X_scale: np.ndarray
    intercept: bool


def log2_outcome_scale(y: np.ndarray, intercept: bool) -> float:
    """log2 of the outcome's scale in the fit (`fit_units`: its standard
    deviation with an intercept, its root mean square without); -inf for
    an outcome of zeros, or a constant one with an intercept, and inf for
    one with values beyond float64 (a transformation's overflow).

    Taken on the outcome divided by the power of two nearest its largest
    size, which is exact: `fit_units`' own sum of squares overflows to inf
    from a spread of about 1e154, or drops digits to subnormal squares
    below 1e-154, and would measure that artefact instead of the scale.
    """
    size = float(np.max(np.abs(y))) if len(y) else 0.0
    if size == 0.0:
        return -np.inf
    if not np.isfinite(size):
        return np.inf
    e = int(np.frexp(size)[1])
    v = np.ldexp(y, -e)
    r = float(np.std(v)) if intercept else float(np.sqrt(np.mean(v * v)))
    return e + float(np.log2(r)) if r > 0.0 else -np.inf


def power_text(log2_value: float) -> str:
    """The positive number 2**log2_value as format '.3g' writes it, also
    where float64 cannot hold it."""
    log10_value = log2_value * np.log10(2.0)
    exponent = int(np.floor(log10_value))
    mantissa = f"{10.0 ** (log10_value - exponent):.3g}"
    if mantissa == "10":
        mantissa, exponent = "1", exponent + 1
    return f"{mantissa}e{exponent:+03d}"


def fit_units(X_raw: np.ndarray, y: np.ndarray, intercept: bool):
    """The design and outcome in the units the fit works in, and those units.

    With an intercept the outcome and covariates are centred and divided by
    their standard deviations: the intercept absorbs the centring. Without
    one the model has no free level, so nothing is centred and each column
    is divided by its root mean square. A zero scale becomes 1.0.
    """
    if intercept:
        y_loc, y_scale = float(np.mean(y)), float(np.std(y))
        X_loc, X_scale = np.mean(X_raw, axis=0), np.std(X_raw, axis=0)
    else:
        y_loc, y_scale = 0.0, float(np.sqrt(np.mean(y**2)))
        X_loc, X_scale = np.zeros(X_raw.shape[1]), np.sqrt(np.mean(X_raw**2, axis=0))
    if y_scale == 0:
        y_scale = 1.0
    X_scale = np.where(X_scale == 0, 1.0, X_scale)
    y_fit = (y - y_loc) / y_scale
    X_fit = (X_raw - X_loc) / X_scale
    if intercept:
        X_fit = np.column_stack([np.ones(len(y)), X_fit])
    return X_fit, y_fit, Scaling(y_loc, y_scale, X_loc, X_scale, intercept)


def to_caller_units(b_fit, basis, cov_basis, scaling):
    """Coefficients and their covariance of the fit carried back to the caller's units.

    With X_raw = X_fit M and y = y_loc + c y_fit: beta = M^-1 (c b + y_loc e_0)
    (without an intercept nothing was centred and M is diagonal). Solved in
    the fit's centred, standardised units, the GLS step depends on neither a
    covariate's offset nor its unit.

    The covariance comes from the fit's orthonormal basis: b = T g (`basis`
    T), with g's covariance `cov_basis` well conditioned, so Cov = c^2 A
    cov_basis A' with A = M^-1 T. Formed as M^-1 Cov_fit M^-T instead, the
    intercept's variance a' Cov_fit a (a = (1, -loc/scale)) would sum terms
    that grow as the inverse square of how far nearly collinear columns are
    apart, and cancel them to a small number: its digits go first, and at
    a share of 1e-9 it comes out negative. A row of A only cancels terms of
    the inverse of that share.
    """
    c = scaling.y_scale
    inv_scale = 1.0 / scaling.X_scale
    if scaling.intercept:
        k = len(inv_scale)
        M_inv = np.zeros((k + 1, k + 1))
        M_inv[0, 0] = 1.0
        M_inv[0, 1:] = -scaling.X_loc * inv_scale
        M_inv[1:, 1:] = np.diag(inv_scale)
        shift = np.zeros(k + 1)
        shift[0] = scaling.y_loc
    else:
        M_inv = np.diag(inv_scale)
        shift = np.zeros(len(inv_scale))
    beta_hat = M_inv @ (c * np.asarray(b_fit) + shift)
    A = c * (M_inv @ np.asarray(basis))
    beta_cov = A @ np.asarray(cov_basis) @ A.T
    return beta_hat, beta_cov
