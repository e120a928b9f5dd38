"""Nested-error (Battese-Harter-Fuller) likelihood and its REML/ML fits.

For unit j of area i, y_ij = x_ij'beta + u_i + e_ij with u_i ~ N(0, sigma_u^2)
and e_ij ~ N(0, sigma_e^2). V is block diagonal with blocks
sigma_e^2 (I + lambda 11'), lambda = sigma_u^2 / sigma_e^2, whose inverse and
determinant have closed forms: every product with V^-1 splits into a part
within the areas and one between their means. After one pass over the units
the likelihood needs only per-area means and the within-area cross
products, and each evaluation costs O(m p^2 + p^3) whatever the number of
units; V is never formed.

Everything is computed in a basis of the design's column space: X T = Z with
Z'Z = I. Directions in which the design carries no information (a constant
or an exactly repeated column) get no coefficient, so an exactly collinear
design has the likelihood of its column space, and a nearly collinear one
its exact GLS fit, without a ridge to pull the coefficients.

Variance parameters are the vector [log sigma_e, log sigma_u], unit error
first.
"""

from functools import partial
from typing import NamedTuple

import jax
import jax.numpy as jnp
import jax.scipy.linalg as jsl
import numpy as np

from ...core.containers import OptimizationResult
from ..buckets import bounded, bucket, bucket_mask, padded
from ..design import far_from_collinear
from .method import reml_or_ml

_METHODS = ("REML", "ML")

# Eigenvalue, as a share of the largest, of X'X scaled to a unit diagonal
# below which a direction of the design is taken to carry no information,
# where only the cross products are at hand (`stats_from_sums`): rounding
# alone leaves eigenvalues of about 1e-16 in exactly collinear directions,
# while covariates that differ by 1e-5 of their spread still have 1e-11.
_RANK_RTOL = 1e-12
# The same, as a singular value of the units' design with its columns
# scaled to unit length, where the units are at hand (the fit and its
# statistics). Taken from a QR factorisation of the units, never from X'X,
# a singular value holds its digits down to about 1e-15; exactly collinear
# directions come out there, and a column that leaves COLUMN_RTOL of its
# length outside the others keeps a singular value far above this.
_UNITS_RANK_RTOL = 1e-13
# Length a centred, unit-length column must keep outside the span of the
# columns before it for the callers to fit it (`identified_columns`). The
# arithmetic carries a column's part outside that span to about 1e-16 /
# length of itself (the rounding of the centring and scaling, of the
# coefficients carried back to the caller's units and of the predictions
# formed with them): at 1e-9 the variances, the predictions and their MSEs
# still agree with those of the reparametrised design (the same column
# space, well conditioned) to 4e-7 or better, at 3e-10 only to about 2e-6.
COLUMN_RTOL = 1e-9

# Least-squares residual sum of squares, as a share of y'y, at or below
# which the outcome counts as an exact linear function of the covariates.
_EXACT_FIT_RTOL = 1e-20

# The scan of the variance ratio lambda: 0 and 10^k for k from -10 to 10 in
# steps of 1/8. A likelihood still falling at the top has (next to) no
# variation left within the areas.
_LOG10_RATIO_MIN = -10
_LOG10_RATIO_MAX = 10
_GRID_PER_DECADE = 8
_LOG_GRID = np.log(10.0) * np.arange(
    _LOG10_RATIO_MIN * _GRID_PER_DECADE, _LOG10_RATIO_MAX * _GRID_PER_DECADE + 1
) / _GRID_PER_DECADE
_GRID_STEP = float(np.log(10.0) / _GRID_PER_DECADE)
# Grid points evaluated together: bounds the memory of the scan to this
# many times the number of areas.
_GRID_BATCH = 32

# `message` of the fit's result.
STATUS_CONVERGED = 0
STATUS_MAX_ITER = 1  # the refinement took max_iter steps without reaching tol
STATUS_NOT_FINITE = 2  # no finite likelihood (e.g. no more units than coefficients)
STATUS_EXACT_FIT = 3  # the covariates reproduce the outcome exactly
STATUS_NO_WITHIN_VARIATION = 4  # no residual variation within the areas: sigma_e -> 0


def _check_method(method):
    if method not in _METHODS:
        raise ValueError(
            f"method must be one of {list(_METHODS)} (case-sensitive), got {method!r}"
        )


def _compute_sufficient_stats(X, y, area_indices, n_areas):
    y_sq_sum = jnp.sum(y**2)
    yi_sum = jax.ops.segment_sum(y, area_indices, num_segments=n_areas)
    Xi_sum = jax.ops.segment_sum(X, area_indices, num_segments=n_areas)
    XtX = X.T @ X
    Xty = X.T @ y
    return y_sq_sum, yi_sum, Xi_sum, XtX, Xty


class NestedErrorStats(NamedTuple):
    """What the likelihood reads, in the design basis Z = X T.

    `e` is the outcome less Z b0, any fixed combination of the columns (the
    likelihood does not change when one is subtracted, and the least-squares
    one leaves small numbers that lose no digits when they are combined).
    The outcome's fields (`ebar`, `Wze`, `Wee`) may carry a leading axis of
    outcomes that share the design (bootstrap replicates): the design's
    factor at a variance ratio then serves all of them.
    """

    n: jnp.ndarray  # (m,) units per area
    zbar: jnp.ndarray  # (m, p) area means of Z
    ebar: jnp.ndarray  # ([R,] m) area means of e
    Wzz: jnp.ndarray  # (p, p) within-area cross products of Z
    Wze: jnp.ndarray  # ([R,] p)
    Wee: jnp.ndarray  # ([R])
    keep: jnp.ndarray  # (p,) bool: directions of Z that carry information
    T: jnp.ndarray  # (p, p) X T = Z; the columns of dropped directions are 0
    log_det_T: jnp.ndarray  # () log |T| over the kept directions
    b0: jnp.ndarray  # (p,) coefficients of Z taken out of y
    n_obs: jnp.ndarray  # () number of units
    rank: jnp.ndarray  # () number of kept directions


def _design_basis(XtX):
    # Scaled to a unit diagonal first, so the rank test does not depend on
    # the covariates' units; a zero column keeps scale 1.
    s = jnp.sqrt(jnp.diagonal(XtX))
    s = jnp.where(s > 0, s, 1.0)
    ev, vecs = jnp.linalg.eigh(XtX / jnp.outer(s, s))
    keep = ev > _RANK_RTOL * jnp.max(ev, initial=0.0)
    ev_kept = jnp.where(keep, ev, 1.0)
    T = (vecs / s[:, None]) * jnp.where(keep, 1.0 / jnp.sqrt(ev_kept), 0.0)[None, :]
    log_det_T = -jnp.sum(jnp.log(s)) - 0.5 * jnp.sum(jnp.log(ev_kept))
    return T, keep, log_det_T


def _units_basis(X):
    """`_design_basis` of the units X themselves: that of X'X where the
    columns are far from collinear (`far_from_collinear`), whose directions
    then keep their digits; else from the QR factorisation of X
    (`_qr_basis`)."""
    XtX = X.T @ X
    return jax.lax.cond(far_from_collinear(XtX), lambda X: _design_basis(XtX), _qr_basis, X)


def _qr_basis(X):
    """`_design_basis` of the units X: the singular values of X with its
    columns scaled to unit length, from the triangular factor of its QR
    factorisation. Formed from X'X they would keep their digits only down to
    about 1e-8 of the largest (its eigenvalues are their squares, and
    rounding leaves 1e-16 of the largest in each)."""
    n, p = X.shape
    s = jnp.sqrt(jnp.sum(X * X, axis=0))
    s = jnp.where(s > 0, s, 1.0)
    Xs = X / s
    if n < p:  # fewer rows than columns: the factor needs p rows
        Xs = jnp.concatenate([Xs, jnp.zeros((p - n, p), X.dtype)])
    R = jnp.linalg.qr(Xs, mode="r")
    _, S, Vt = jnp.linalg.svd(R)
    keep = S > _UNITS_RANK_RTOL * jnp.max(S, initial=0.0)
    S_kept = jnp.where(keep, S, 1.0)
    T = (Vt.T / s[:, None]) * jnp.where(keep, 1.0 / S_kept, 0.0)[None, :]
    log_det_T = -jnp.sum(jnp.log(s)) - jnp.sum(jnp.log(S_kept))
    return T, keep, log_det_T


def _inverse_counts(n):
    return jnp.where(n > 0, 1.0 / jnp.maximum(n, 1.0), 0.0)


def _stats_from_units(X, y, area_indices, n_areas, unit_mask=None):
    """`NestedErrorStats` of the units; rows whose `unit_mask` is 0 (padding,
    with X and y zero there) count in no area and in no sum."""
    p = X.shape[1]
    w = jnp.ones_like(y) if unit_mask is None else unit_mask
    T, keep, log_det_T = _units_basis(X)
    # Every sum is taken of Z = X T itself: X'X carried over by T would
    # bring its condition into Z'Z.
    Z = X @ T
    # Least squares in the basis (Z'Z is the identity up to rounding).
    b0 = _masked_solve(Z.T @ Z, Z.T @ y, keep)
    Ze = jnp.column_stack([Z, y - Z @ b0])
    # One scatter for the counts and the sums of Z and e.
    sums = jax.ops.segment_sum(
        jnp.column_stack([w, Ze * w[:, None]]), area_indices, num_segments=n_areas
    )
    n = sums[:, 0]
    means = sums[:, 1:] * _inverse_counts(n)[:, None]
    # Deviations from the area means, unit by unit: the within-area sums of
    # squares then hold their digits however small they are next to the
    # between-area ones (formed from the raw sums they would be the
    # difference of two large numbers).
    dev = (Ze - means[area_indices]) * w[:, None]
    W = dev.T @ dev
    return NestedErrorStats(
        n=n, zbar=means[:, :p], ebar=means[:, p], Wzz=W[:p, :p], Wze=W[:p, p], Wee=W[p, p],
        keep=keep, T=T, log_det_T=log_det_T, b0=b0, n_obs=jnp.sum(n),
        rank=jnp.sum(keep).astype(n.dtype),
    )


def stats_from_sums(ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum):
    """`NestedErrorStats` from the per-area counts and sums and the cross products.

    `yi_sum` ([R,] m), `Xty` ([R,] p) and `y_sq_sum` ([R]) may hold R
    outcomes on the one design. The within-area sums are the differences
    of the raw ones here.
    """
    T, keep, log_det_T = _design_basis(XtX)
    inv_n = _inverse_counts(ni)
    Zi_sum = Xi_sum @ T
    zbar = Zi_sum * inv_n[:, None]
    ybar = yi_sum * inv_n
    return NestedErrorStats(
        n=ni, zbar=zbar, ebar=ybar,
        Wzz=T.T @ XtX @ T - zbar.T @ Zi_sum,
        Wze=Xty @ T - yi_sum @ zbar,
        Wee=y_sq_sum - jnp.sum(ybar * yi_sum, axis=-1),
        keep=keep, T=T, log_det_T=log_det_T, b0=jnp.zeros_like(Xty),
        n_obs=jnp.sum(ni), rank=jnp.sum(keep).astype(ni.dtype),
    )


class UnitsDesign(NamedTuple):
    """The design's part of `NestedErrorStats`, formed once from the units for
    outcomes that share them (bootstrap replicates), with the units in the
    basis: an outcome's cross products are then taken with Z itself."""

    n: jnp.ndarray  # (m,) units per area
    zbar: jnp.ndarray  # (m, p) area means of Z
    Wzz: jnp.ndarray  # (p, p) within-area cross products of Z
    keep: jnp.ndarray  # (p,) bool
    T: jnp.ndarray  # (p, p) X T = Z
    log_det_T: jnp.ndarray  # ()
    Z: jnp.ndarray  # (N, p) the units in the basis; 0 where the mask is 0


def units_design(X, area_indices, n_areas, unit_mask=None) -> UnitsDesign:
    """The `UnitsDesign` of the units X (N, p) in areas `area_indices`; units
    whose `unit_mask` is 0, or whose area is `n_areas` or above, count in no
    area and in no sum."""
    T, keep, log_det_T = _units_basis(X if unit_mask is None else X * unit_mask[:, None])
    w = jnp.ones(X.shape[0], X.dtype) if unit_mask is None else unit_mask
    Z = (X @ T) * w[:, None]
    sums = jax.ops.segment_sum(jnp.column_stack([w, Z]), area_indices, num_segments=n_areas)
    n = sums[:, 0]
    zbar = sums[:, 1:] * _inverse_counts(n)[:, None]
    # Deviations unit by unit, as in the fit: no difference of raw sums.
    in_area = (area_indices < n_areas).astype(X.dtype) * w
    dev = (Z - zbar[jnp.minimum(area_indices, n_areas - 1)]) * in_area[:, None]
    return UnitsDesign(n=n, zbar=zbar, Wzz=dev.T @ dev, keep=keep, T=T, log_det_T=log_det_T,
                       Z=Z)


def stats_from_design(design: UnitsDesign, yi_sum, Zty, y_sq_sum):
    """`NestedErrorStats` of outcomes on the units of `design`, from their
    per-area sums `yi_sum` ([R,] m), their cross products with the units in
    the basis `Zty` ([R,] p) and their sums of squares `y_sq_sum` ([R])."""
    ybar = yi_sum * _inverse_counts(design.n)
    return NestedErrorStats(
        n=design.n, zbar=design.zbar, ebar=ybar, Wzz=design.Wzz,
        Wze=Zty - yi_sum @ design.zbar,
        Wee=y_sq_sum - jnp.sum(ybar * yi_sum, axis=-1),
        keep=design.keep, T=design.T, log_det_T=design.log_det_T, b0=jnp.zeros_like(Zty),
        n_obs=jnp.sum(design.n), rank=jnp.sum(design.keep).astype(design.n.dtype),
    )


def _masked(A, c, keep):
    # Dropped directions get an identity row and column and no right-hand
    # side: their coefficient is 0 and they add nothing to log |A|.
    both = keep[:, None] & keep[None, :]
    return jnp.where(both, A, jnp.eye(A.shape[0], dtype=A.dtype)), jnp.where(keep, c, 0.0)


def _masked_solve(A, c, keep):
    A, c = _masked(A, c, keep)
    return jsl.cho_solve((jnp.linalg.cholesky(A), True), c)


def _triangular(L, c, lower):
    """L x = c (lower) or L' x = c for right-hand sides c (..., p)."""
    if c.shape[-1] == 0:  # a design without columns
        return c
    flat = c.reshape(-1, c.shape[-1]).T
    A = L if lower else L.T
    return jsl.solve_triangular(A, flat, lower=lower).T.reshape(c.shape)


def _gls_factor(lam, st):
    """The GLS system's parts at the variance ratio `lam` (V = sigma_e^2 H).

    Returns (Q, log |H|, log |Z'H^-1 Z|, L, v), with L the Cholesky factor of
    A = Z'H^-1 Z (an identity row and column in dropped directions), v = L^-1
    Z'H^-1 e and Q = min_b (e - Z b)'H^-1(e - Z b) = e'H^-1e - v'v. L depends
    on the design only: one factor serves every outcome of `st`.
    """
    # H_i^-1 = (I - J_i) + J_i / (1 + n_i lam), J_i the averaging projector.
    d = st.n / (1.0 + st.n * lam)
    zd = st.zbar * d[:, None]
    both = st.keep[:, None] & st.keep[None, :]
    A = jnp.where(both, st.Wzz + zd.T @ st.zbar, jnp.eye(st.keep.shape[0], dtype=zd.dtype))
    c = jnp.where(st.keep, st.Wze + st.ebar @ zd, 0.0)
    L = jnp.linalg.cholesky(A)
    v = _triangular(L, c, lower=True)
    Q = st.Wee + (st.ebar**2) @ d - jnp.sum(v * v, axis=-1)
    log_det_H = jnp.sum(jnp.log1p(st.n * lam))
    log_det_A = 2.0 * jnp.sum(jnp.log(jnp.diagonal(L)))
    return Q, log_det_H, log_det_A, L, v


def _gls(lam, st):
    """GLS at the variance ratio `lam`, with V = sigma_e^2 H.

    Returns (Q, log |H|, log |Z'H^-1 Z|, b, A^-1): Q = min_b (e - Z b)'H^-1(e - Z b),
    attained at b, and A^-1 the inverse of Z'H^-1 Z (T has zero columns in the
    dropped directions, so they do not reach the coefficients' covariance).
    """
    Q, log_det_H, log_det_A, L, v = _gls_factor(lam, st)
    b = _triangular(L, v, lower=False)
    A_inv = jsl.cho_solve((L, True), jnp.eye(L.shape[0], dtype=L.dtype))
    return Q, log_det_H, log_det_A, b, A_inv


def gls_coefficients(lam, st):
    """The GLS coefficients of Z (not of X) at the variance ratio `lam`, per outcome of `st`."""
    _, _, _, L, v = _gls_factor(lam, st)
    return _triangular(L, v, lower=False)


def degrees(st, reml):
    """Degrees of freedom of sigma_e^2's optimum Q / k: n - rank (REML) or n (ML)."""
    return reml_or_ml(reml, st.n_obs - st.rank, st.n_obs)


def profile_terms(lam, st, reml):
    """The profile at the ratio `lam`, sigma_e^2 profiled out: (k log Q + log |H|
    [+ log |Z'H^-1 Z| under REML], Q), per outcome of `st`.

    -2 log L is the first term less k log k, up to a constant; k = `degrees`.
    """
    Q, log_det_H, log_det_A, _, _ = _gls_factor(lam, st)
    out = degrees(st, reml) * jnp.log(Q) + log_det_H
    return reml_or_ml(reml, out + log_det_A, out), Q


def _profile(lam, st, reml):
    """-2 log L at the ratio `lam` with sigma_e^2 at its optimum Q / k, up to a constant."""
    Q, log_det_H, log_det_A, _, _ = _gls_factor(lam, st)
    k = degrees(st, reml)
    out = k * jnp.log(Q / k) + log_det_H
    return reml_or_ml(reml, out + log_det_A, out)


def _neg2ll_factor(log_sigma_e, log_sigma_u, st, reml):
    """`neg2ll_basis` with the GLS factor (L, v) it was formed from."""
    sigma_e2 = jnp.exp(2.0 * log_sigma_e)
    lam = jnp.exp(2.0 * log_sigma_u) / sigma_e2
    Q, log_det_H, log_det_A, L, v = _gls_factor(lam, st)
    out = st.n_obs * jnp.log(sigma_e2) + log_det_H + Q / sigma_e2
    # log |X'V^-1X| = log |Z'H^-1Z| - rank log sigma_e^2 - 2 log |T|.
    out = reml_or_ml(reml, out + log_det_A - st.rank * jnp.log(sigma_e2), out)
    return out, L, v


def neg2ll_basis(log_sigma_e, log_sigma_u, st, reml):
    """-2 log L (no 2 pi term) at [log sigma_e, log sigma_u] less the constant
    -2 log |T| of REML, per outcome of `st`."""
    return _neg2ll_factor(log_sigma_e, log_sigma_u, st, reml)[0]


def _neg2ll(log_sigma_e, log_sigma_u, st, reml):
    """-2 log L (no 2 pi term) and the coefficients of X."""
    out, L, v = _neg2ll_factor(log_sigma_e, log_sigma_u, st, reml)
    out = reml_or_ml(reml, out - 2.0 * st.log_det_T, out)
    return out, st.T @ (st.b0 + _triangular(L, v, lower=False))


def lmm_core_calc(params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum, method="REML"):
    """-2 log L (no 2 pi term) and the GLS coefficients from the raw sums.

    X and y are part of the signature so that every loss shares one argument
    list; only the statistics are read. The within-area sums are the
    differences of the raw ones here; the fit forms them unit by unit.
    """
    _check_method(method)
    st = stats_from_sums(ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum)
    return _neg2ll(params[0], params[1], st, method == "REML")


def lmm_loss_reml(params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum):
    return lmm_core_calc(
        params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum, method="REML"
    )[0]


def lmm_loss_ml(params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum):
    return lmm_core_calc(
        params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum, method="ML"
    )[0]


def _value_slope_curvature(f, t):
    (value, slope), (_, curvature) = jax.jvp(jax.value_and_grad(f), (t,), (jnp.ones_like(t),))
    return value, slope, curvature


def _refine(f, a, b, x, tol, max_iter):
    """Minimum of f in [a, b], from x inside.

    Newton steps on the slope where f curves upwards and the step stays
    inside the bracket, bisection towards the downhill side otherwise; the
    sign of the slope at each point tried says which end it replaces. The
    slope is exact (automatic differentiation) and holds its digits where
    the values of f, differing in their last digits only, no longer tell
    two points apart. Stops after a Newton step shorter than `tol` (the
    error left is then of the order of its square), or whose promised
    decrease is below the rounding of f (a `tol` finer than the likelihood
    resolves), or when the bracket is narrower than `tol`. Returns
    (x, f(x), converged).
    """
    fx, gx, hx = _value_slope_curvature(f, x)
    rounding = 16.0 * jnp.finfo(fx.dtype).eps
    a, b = jnp.where(gx > 0, a, x), jnp.where(gx > 0, x, b)

    def cond(state):
        it, *_, done = state
        return (it < max_iter) & ~done

    def body(state):
        it, a, b, x, fx, gx, hx, _ = state
        newton = x - gx / hx
        use_newton = (hx > 0) & (newton > a) & (newton < b)
        gain = 0.5 * gx * (x - newton)
        small = (jnp.abs(newton - x) <= tol) | (gain <= rounding * (1.0 + jnp.abs(fx)))
        u = jnp.where(use_newton, newton, jnp.where(gx > 0, 0.5 * (a + x), 0.5 * (x + b)))
        fu, gu, hu = _value_slope_curvature(f, u)
        a, b = jnp.where(gu > 0, a, u), jnp.where(gu > 0, u, b)
        done = (use_newton & small) | (b - a <= tol)
        return it + 1, a, b, u, fu, gu, hu, done

    state = (0, a, b, x, fx, gx, hx, jnp.zeros((), dtype=bool))
    _, _, _, x, fx, _, _, done = jax.lax.while_loop(cond, body, state)
    return x, fx, done


def _padded(X, y, area_indices, n_areas):
    """The units padded to bucket(n) rows (zero covariates and outcome, mask 0,
    area 0) and the areas to bucket(n_areas), as host arrays: sizes within
    one bucket share one compiled program."""
    y = np.asarray(y)
    return (padded(X), padded(y), padded(area_indices, dtype=np.int32),
            bucket_mask(len(y), y.dtype), bucket(n_areas))


def _fit_program(X, y, area_indices, unit_mask, n_areas, tol, max_iter, reml, compute_hessian):
    st = _stats_from_units(X, y, area_indices, n_areas, unit_mask)
    k = degrees(st, reml)

    # Scan the whole range of the ratio in log lambda, then refine in the
    # best cell: the likelihood can have two minima (one area holding most
    # of the sample), and a search from one start point finds the one on
    # its own side.
    def f(t):
        return _profile(jnp.exp(t), st, reml)

    grid = jnp.asarray(_LOG_GRID, dtype=y.dtype)
    f_grid = jax.lax.map(f, grid, batch_size=_GRID_BATCH)
    f_grid = jnp.where(jnp.isfinite(f_grid), f_grid, jnp.inf)
    f_zero = _profile(jnp.zeros((), y.dtype), st, reml)
    j = jnp.argmin(f_grid)
    top = j == grid.shape[0] - 1
    zero_first = f_zero <= f_grid[j]
    lo = jnp.where(j == 0, grid[0] - 4.0 * _GRID_STEP, grid[jnp.maximum(j - 1, 0)])
    hi = grid[jnp.minimum(j + 1, grid.shape[0] - 1)]
    skip = zero_first | top
    # sigma_u = 0 exactly when the boundary is at least as good as every
    # point of the scan; the refinement only lowers the best of them.
    t_opt, _, converged = _refine(f, lo, hi, grid[j], tol, jnp.where(skip, 0, max_iter))
    at_zero = zero_first
    lam = jnp.where(at_zero, 0.0, jnp.exp(t_opt))
    converged = converged | at_zero

    Q = _gls(lam, st)[0]
    log_sigma_e = 0.5 * jnp.log(Q / k)
    log_sigma_u = jnp.where(at_zero, -jnp.inf, log_sigma_e + 0.5 * t_opt)
    final_logs = jnp.stack([log_sigma_e, log_sigma_u])
    fun, beta = _neg2ll(log_sigma_e, log_sigma_u, st, reml)

    # Hessian of the -2 log-likelihood: twice its inverse is the inverse
    # observed information of the log-sigmas. Formed also where it is not
    # asked for (a few products over the areas), so that one program
    # serves both.
    fallback = jnp.eye(2, dtype=y.dtype) * 1e-6
    hess = jax.hessian(lambda th: _neg2ll(th[0], th[1], st, reml)[0])(final_logs)
    cov_variance = 2.0 * jnp.linalg.inv(hess)
    cov_variance = jnp.where(compute_hessian & jnp.all(jnp.isfinite(cov_variance)),
                             cov_variance, fallback)

    exact = _gls(jnp.zeros((), y.dtype), st)[0] <= _EXACT_FIT_RTOL * (y @ y)
    finite = jnp.isfinite(fun) & jnp.all(jnp.isfinite(beta)) & jnp.isfinite(log_sigma_e)
    status = jnp.select(
        [k <= 0, exact, top & ~at_zero, ~converged, ~finite],
        [STATUS_NOT_FINITE, STATUS_EXACT_FIT, STATUS_NO_WITHIN_VARIATION, STATUS_MAX_ITER,
         STATUS_NOT_FINITE],
        STATUS_CONVERGED,
    )
    p = beta.shape[0]
    hessian_inv = jnp.zeros((p + 2, p + 2), dtype=y.dtype).at[p:, p:].set(cov_variance)
    return jnp.concatenate([beta, final_logs]), hessian_inv, fun, status


# The method and whether the Hessian is wanted are values in the program:
# one program per size bucket serves REML and ML fits, and the Box-Cox
# search's fits too.
_fit_program = bounded(jax.jit(_fit_program, static_argnames=("n_areas",)))


def _float_dtype(y):
    # Read from the array as it is: jnp.asarray of a host array compiles a
    # program for every new shape.
    dtype = jax.dtypes.canonicalize_dtype(y.dtype if hasattr(y, "dtype") else np.asarray(y).dtype)
    return dtype if jnp.issubdtype(dtype, jnp.floating) else jnp.zeros(()).dtype


def _fit_lmm_base(X, y, area_indices, n_areas, tol, max_iter, method_str, compute_hessian):
    _check_method(method_str)
    dtype = _float_dtype(y)
    X, y, area, mask, n_rows = _padded(
        np.asarray(X, dtype=dtype), np.asarray(y, dtype=dtype), area_indices, n_areas
    )
    # Host arrays go to the compiled program as they are, and its results
    # come back in one transfer: an eager conversion costs a dispatch apiece.
    params, hessian_inv, fun, status = jax.device_get(_fit_program(
        X, y, area, mask, n_rows, np.asarray(tol, dtype=dtype),
        np.asarray(max_iter, dtype=np.int32), np.asarray(method_str == "REML"),
        np.asarray(bool(compute_hessian)),
    ))
    return OptimizationResult(
        params=params, hessian_inv=hessian_inv, fun=fun,
        success=status == STATUS_CONVERGED, message=status,
    )


def fit_lmm_reml(
    init_params, X, y, area_indices, n_areas, tol=1e-4, max_iter=100,
    compute_hessian=True,
):
    """REML fit of the nested-error model.

    The variance ratio sigma_u^2 / sigma_e^2 is scanned over 0 and twenty
    decades with sigma_e^2 profiled out, and refined in the best cell by
    Newton steps on its logarithm until a step is shorter than `tol` (a
    relative change of the ratio), at most `max_iter` steps. sigma_u is
    exactly 0 where the boundary is the optimum. `init_params` is not read:
    the scan needs no start point. `message` is one of the STATUS_ codes;
    `success` is true for STATUS_CONVERGED only.
    """
    return _fit_lmm_base(X, y, area_indices, n_areas, tol, max_iter, "REML", compute_hessian)


def fit_lmm_ml(
    init_params, X, y, area_indices, n_areas, tol=1e-4, max_iter=100,
    compute_hessian=True,
):
    """ML fit of the nested-error model; as `fit_lmm_reml` otherwise."""
    return _fit_lmm_base(X, y, area_indices, n_areas, tol, max_iter, "ML", compute_hessian)


class LmmStatistics(NamedTuple):
    """The fit's statistics at given variances.

    The coefficients' covariance is T cov_basis T': `basis` (T) carries the
    design into its orthonormal basis Z = X T, and `cov_basis` is the
    covariance of the coefficients of Z. A quadratic form x'Cov x, formed
    as (T'x)' cov_basis (T'x), keeps its digits where the design's columns
    are nearly collinear and Cov itself is the difference of large terms.
    """

    neg2ll: jnp.ndarray  # () -2 log L without its 2 pi term
    beta: jnp.ndarray  # (p,) GLS coefficients of X
    cov: jnp.ndarray  # (p, p) their covariance
    basis: jnp.ndarray  # (p, p) T
    cov_basis: jnp.ndarray  # (p, p) covariance of the coefficients of Z


@partial(jax.jit, static_argnames=("n_areas",))
def _evaluate_lmm_stats(params, X, y, area_indices, unit_mask, n_areas, reml):
    st = _stats_from_units(X, y, area_indices, n_areas, unit_mask)
    neg_2_ll, beta = _neg2ll(params[0], params[1], st, reml)
    sigma_e2 = jnp.exp(2.0 * params[0])
    A_inv = _gls(jnp.exp(2.0 * params[1]) / sigma_e2, st)[4]
    cov_basis = sigma_e2 * A_inv
    return LmmStatistics(neg_2_ll, beta, st.T @ cov_basis @ st.T.T, st.T, cov_basis)


_evaluate_lmm_stats = bounded(_evaluate_lmm_stats)


def lmm_statistics(params, X, y, area_indices, n_areas, method="REML") -> LmmStatistics:
    """-2 log L (no 2 pi term), GLS coefficients and their covariance at fixed
    variances `params` ([log sigma_e, log sigma_u]), with the design's basis."""
    _check_method(method)
    dtype = _float_dtype(y)
    X, y, area, mask, n_rows = _padded(
        np.asarray(X, dtype=dtype), np.asarray(y, dtype=dtype), area_indices, n_areas
    )
    return LmmStatistics(*jax.device_get(_evaluate_lmm_stats(
        np.asarray(params, dtype=dtype), X, y, area, mask, n_rows, np.asarray(method == "REML"),
    )))


def evaluate_lmm_stats(params, X, y, area_indices, n_areas, method="REML"):
    """-2 log L (no 2 pi term), GLS coefficients and their covariance at fixed variances."""
    return tuple(lmm_statistics(params, X, y, area_indices, n_areas, method)[:3])
