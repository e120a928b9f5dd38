from collections import namedtuple

import jax
import jax.numpy as jnp
import numpy as np
from jax import lax
from jax.scipy.linalg import solve_triangular

from .method import reml_or_ml

OptimizationResult = namedtuple(
    "OptimizationResult", ["params", "hessian_inv", "fun", "success", "message"]
)

# Status codes in `message`.
CONVERGED = 0
# The refining search used up `max_iter` steps before it met `tol`.
MAX_ITER_REACHED = 1
# The loss was NaN somewhere on the scan or at the result.
NAN_LOSS = 2
# The lowest point of the scan was still its upper end after every widening.
RANGE_EXHAUSTED = 3
# The loss falls without bound as sigma_u^2 -> 0: areas whose sampling
# variance is 0 lie exactly on a fit through them, and the likelihood has no
# maximum.
UNBOUNDED = 4

# Points of the scan: log-spaced from its lower to its upper end, plus
# sigma_u^2 = 0 below them.
_GRID_POINTS = 40
# The first scan reaches from this share of the smallest positive sampling
# variance up to its reciprocal times the largest. It depends on the
# sampling variances alone, not on y, so that the replicates of a bootstrap
# share its y-free half (log |V|, X'V^-1X and its factors). Below its lower
# end the loss is a quadratic in sigma_u^2 to within that share, so the cell
# from 0 to the lowest point holds at most one minimum.
_GRID_REACH = 1e4
# Most widenings of the scan while its lowest point is its upper end; each
# shifts the scan up by all but one of its steps (about eight decades on
# ordinary data).
_MAX_WIDENINGS = 20
# In the cell that starts at 0 the search stops once the bracket is this
# share of the cell: far below every sampling variance the loss no longer
# tells such values apart.
_ZERO_CELL_ATOL = 1e-6
# Directions of the design whose singular value is below this share of the
# largest are collinear with the others: they carry no information and are
# left out of the fit (the coefficients are the least-norm ones) instead of
# being ridged, so the loss is that of the design without them. The
# estimators leave out aliased covariates before the fit; this catches only
# what a column-by-column test cannot see.
_RANK_RTOL = 1e-12
# Golden-section step: the share of the bracket cut off at each iteration.
_GOLDEN = 0.3819660112501051
_LOG_2PI = 1.8378770664093453
# Local minima of the scan refined, lowest first: a minimum narrower than
# the scan's step may score worse on the scan than a higher one that a scan
# point happens to lie close to.
_CANDIDATES = 3
# The floor of the refining search's steps, relative to sigma_u^2: below the
# square root of the machine epsilon relative differences in sigma_u^2 no
# longer show in the loss.
_TOL_FLOOR = 1.4901161193847656e-08
# Newton steps on the loss's exact slope in log sigma_u after the search,
# where `tol` lies below that floor, and the largest step taken (a twentieth
# in log sigma_u: the search leaves the point far closer).
_NEWTON_STEPS = 3
_NEWTON_REACH = 0.05


def _may_polish(tol):
    """Whether the fit may take Newton steps for `tol`: not for a number known
    when the program is built that is at least the floor, which then needs
    none of their code (as in the bootstrap's refits)."""
    return not (isinstance(tol, (int, float)) and tol >= _TOL_FLOOR)
# Where every sampling variance is positive and the largest is at most this
# many times the smallest, X'V^-1X has a condition number below it at every
# sigma_u^2 (the design's coordinates are orthonormal), and the normal
# equations lose no more than this many units in the last place: the loss is
# then taken from them, which costs a few matrix products over the areas for
# a whole scan. Wider spreads, and areas without sampling error, take the QR
# factorisation of the scaled rows.
_NORMAL_RANGE = 1e4
# Up to this many entries the design also keeps every row's outer product,
# which turns X'V^-1X into one matrix product over the areas (and over many
# variances at once, one product for all of them).
_OUTER_MAX_ENTRIES = 1 << 22


Design = namedtuple(
    "Design",
    ["T", "outer", "to_beta", "lam0", "used", "tied", "log_det_X", "mask", "n", "rank", "moderate"],
)


def _design(X, D, mask, moderate=None):
    """The design in the coordinates the losses work in; independent of y and sigma_u^2.

    X = U S W': the fit works on the orthonormal columns of U, so that a
    badly scaled or nearly collinear design costs no precision, and
    directions with a negligible singular value are dropped (exact
    collinearity leaves the profile as that of the reduced design). The
    basis is then turned so that some of its coordinates (`tied`) span the
    covariate rows of the areas with sampling variance 0: at sigma_u^2 = 0
    those areas are known exactly and tie the fit to them along exactly
    those coordinates. Returns T (N x p), the map from coordinates to
    coefficients, the tied coordinates' squared lengths over those areas,
    and the constant that makes log|X'V^-1X| of the coordinates that of X.
    Rows outside `mask` (padding) are zero in T and count nowhere.
    """
    X = jnp.where(mask[:, None], X, 0.0)
    U, S, Wt = jnp.linalg.svd(X, full_matrices=False)
    keep = S > _RANK_RTOL * S[0]
    Z = U * keep
    zero = ((D == 0) & mask).astype(X.dtype)
    G = (Z.T * zero) @ Z
    # Dropped directions get eigenvalue -1, so that the eigenvectors keep
    # them apart from the used ones.
    G = G - jnp.diag(jnp.where(keep, 0.0, 1.0))
    lam0, Q = jnp.linalg.eigh(G)
    used = lam0 > -0.5
    tied = lam0 > 1e-12 * jnp.maximum(jnp.max(lam0), 0.0)
    inv_S = jnp.where(keep, 1.0 / jnp.where(keep, S, 1.0), 0.0)
    to_beta = (Wt.T * inv_S) @ Q
    log_det_X = 2.0 * jnp.sum(jnp.where(keep, jnp.log(jnp.where(keep, S, 1.0)), 0.0))
    T = (Z @ Q) * used
    N, p = T.shape
    outer = None
    if N * p * p <= _OUTER_MAX_ENTRIES:
        outer = jnp.reshape(T[:, :, None] * T[:, None, :], (N, p * p))
    d_min = jnp.min(jnp.where(mask, D, jnp.inf))
    d_max = jnp.max(jnp.where(mask, D, 0.0))
    if moderate is None:
        moderate = (d_min > 0) & (d_max <= _NORMAL_RANGE * d_min)
    return Design(T, outer, to_beta, lam0, used, tied, log_det_X, mask, jnp.sum(mask),
                  jnp.sum(used), moderate)


def _householder(C):
    """Householder QR of a tall matrix given by its columns C (p x n, p small and static).

    Returns the reflection vectors (p x n), their factors 2 / v'v and R.
    Written out column by column rather than through LAPACK: for the few
    columns of a design this is a handful of fused passes over the rows,
    and it vectorises over the scan's points and differentiates like any
    other arithmetic. A column of zeros gets no reflection and R_kk = 0.
    """
    p, n = C.shape
    rows = jnp.arange(n)
    vs, taus = [], []
    for k in range(p):
        x = jnp.where(rows >= k, C[k], 0.0)
        # The norm scaled by the largest entry: the rows' weights may reach
        # far beyond the square root of the largest float.
        size = jnp.max(jnp.abs(x))
        scale = jnp.where(size > 0, size, 1.0)
        alpha = scale * jnp.sqrt(jnp.sum((x / scale) ** 2))
        x_k = C[k, k]
        sign = jnp.where(x_k >= 0, 1.0, -1.0)
        v = x.at[k].add(sign * alpha)
        tau = jnp.where(alpha > 0, 1.0 / jnp.where(alpha > 0, alpha * (alpha + jnp.abs(x_k)), 1.0),
                        0.0)
        C = C - (tau * (C @ v))[:, None] * v[None, :]
        vs.append(v)
        taus.append(tau)
    return jnp.stack(vs), jnp.stack(taus), jnp.triu(C[:, :p].T)


def _apply_qt(vs, taus, b):
    """Q'b for the reflections of `_householder`."""
    for k in range(vs.shape[0]):
        b = b - taus[k] * vs[k] * (vs[k] @ b)
    return b


Weighted = namedtuple(
    "Weighted", ["w", "sw", "zero", "tied", "free", "q", "vs", "taus", "R", "const", "excess"]
)


def _weighted(sigma_u_sq, design, D, reml, lapack=False):
    """The half of the loss at one sigma_u^2 >= 0 that does not involve y.

    V = sigma_u^2 + D stays a length-N vector. An area with V = 0 (only at
    sigma_u^2 = 0, where its D is 0) has no error: the fit passes through it
    exactly, which is the limit of its weight 1/V growing without bound;
    along the tied coordinates such areas fix the fit by themselves, and the
    weighted least squares run over the other (free) coordinates. They are
    solved by a QR factorisation of the rows scaled by V^-1/2, never by the
    normal equations: the rows come sorted most precise first (see the
    driver), which keeps the factors exact to the last digits of the data
    where the sampling variances span many orders of magnitude. `const` is
    the loss without its residual term; `excess` counts the areas with V = 0
    beyond what the limit absorbs (REML: beyond the tied coordinates; ML:
    all of them).
    """
    T, mask = design.T, design.mask
    V = sigma_u_sq + D
    zero = (V == 0) & mask
    weighted = mask & ~zero
    V_safe = jnp.where(weighted, V, 1.0)
    w = jnp.where(weighted, 1.0 / V_safe, 0.0)
    # V^-1/2, with a derivative also where it is 0 (padding, V = 0).
    sw = jnp.where(weighted, 1.0 / jnp.sqrt(V_safe), 0.0)
    tied = design.tied & (sigma_u_sq == 0)
    free = design.used & ~tied
    # The coordinates outside `free` are 0 in every scaled row; a unit row
    # for each keeps the triangular factor regular, with log 1 = 0 on its
    # diagonal and coefficient 0 there.
    cols = (T * free).T * sw
    cols = jnp.concatenate([jnp.diag((~free).astype(T.dtype)), cols], axis=1)
    if lapack:
        # LAPACK's QR, for many points at once where no derivative is taken:
        # faster there than the reflections written out.
        q, R = jnp.linalg.qr(cols.T)
        vs = taus = None
    else:
        q = None
        vs, taus, R = _householder(cols)
    log_det_V = jnp.sum(jnp.log(V_safe))
    n_zero = jnp.sum(zero)
    # REML: log |det|: the sign is dropped, as rounding may flip it on a
    # nearly singular matrix. Each area with V = 0 adds log V -> -inf; each
    # tied coordinate takes one of them back through log|X'V^-1X|.
    log_det_A = (
        2.0 * jnp.sum(jnp.log(jnp.abs(jnp.diagonal(R))))
        + jnp.sum(jnp.where(tied, jnp.log(jnp.where(tied, design.lam0, 1.0)), 0.0))
        + design.log_det_X
    )
    const = reml_or_ml(reml,
                       0.5 * ((design.n - design.rank) * _LOG_2PI + log_det_V + log_det_A),
                       0.5 * (design.n * _LOG_2PI + log_det_V))
    excess = reml_or_ml(reml, n_zero - jnp.sum(tied), n_zero)
    return Weighted(w, sw, zero, tied, free, q, vs, taus, R, const, excess)


def _gls(wt, design, y):
    """GLS coordinates and residuals for the weights of `_weighted`."""
    T = design.T
    g_tied = T.T @ jnp.where(wt.zero, y, 0.0)
    g_tied = jnp.where(wt.tied, g_tied / jnp.where(wt.tied, design.lam0, 1.0), 0.0)
    p = T.shape[1]
    rest = jnp.concatenate([jnp.zeros(p, y.dtype), (y - T @ g_tied) * wt.sw])
    head = (wt.q.T @ rest) if wt.q is not None else _apply_qt(wt.vs, wt.taus, rest)[:p]
    coef = solve_triangular(wt.R, head, lower=False) + g_tied
    return coef, jnp.where(design.mask, y - T @ coef, 0.0)


def _coef_cov(wt):
    """(X'V^-1X)^-1 in the design's coordinates: 0 along the tied and dropped ones."""
    p = wt.R.shape[0]
    R_inv = solve_triangular(wt.R, jnp.eye(p, dtype=wt.R.dtype), lower=False)
    return jnp.where(wt.free[:, None] & wt.free[None, :], R_inv @ R_inv.T, 0.0)


def _profile_qr(sigma_u_sq, design, y, D, reml):
    """Half the (restricted) deviance, 2π term included, at sigma_u^2 >= 0.

    REML: ½[(N − p) log 2π + log|V| + log|X'V^-1X| + r'V^-1r];
    ML: ½[N log 2π + log|V| + r'V^-1r], r the GLS residuals and p the rank
    of the design. At sigma_u^2 = 0 with areas of sampling variance 0 this
    is the limit from above: finite under REML while those areas' covariate
    rows are independent, -inf where more such areas than that lie exactly
    on the fit (under ML: any such area), +inf where they cannot all be
    fitted exactly.
    """
    wt = _weighted(sigma_u_sq, design, D, reml)
    _, resid = _gls(wt, design, y)
    return _value(wt, resid, y)


def _value(wt, resid, y):
    # The residual term from the residuals themselves: a closed form
    # e'V^-1e - b'A^-1b would cancel where V is tiny against them.
    value = wt.const + 0.5 * jnp.sum(wt.w * resid**2)
    # The areas with V = 0 beyond what the limit absorbs must lie on the fit
    # through the others; if they do not, their residuals over V -> 0 win.
    missed = jnp.any(wt.zero & (jnp.abs(resid) > 1e-8 * jnp.max(jnp.abs(y))))
    return jnp.where(wt.excess > 0, jnp.where(missed, jnp.inf, -jnp.inf), value)


def _scan_qr(points, design, y, D, reml):
    wt = jax.vmap(lambda s: _weighted(s, design, D, reml, lapack=True))(points)
    return jax.vmap(lambda w: _value(w, _gls(w, design, y)[1], y))(wt)


def _information(w, design):
    """X'WX in the design's coordinates, W = diag(w)."""
    T = design.T
    if design.outer is None:
        return (T.T * w) @ T
    p = T.shape[1]
    return jnp.reshape(w @ design.outer, (p, p))


def _normal(sigma_u_sq, design, D, reml):
    """The y-free half of the loss from the normal equations (every V > 0).

    Returns the weights 1/V, X'V^-1X with the identity along the dropped
    coordinates, and the loss without its residual term.
    """
    used = design.used
    V = jnp.where(design.mask, sigma_u_sq + D, 1.0)
    w = jnp.where(design.mask, 1.0 / V, 0.0)
    A = _information(w, design)
    A = jnp.where(used[:, None] & used[None, :], A, jnp.eye(A.shape[0], dtype=A.dtype))
    log_det_V = jnp.sum(jnp.log(V))
    const = reml_or_ml(
        reml,
        0.5 * ((design.n - design.rank) * _LOG_2PI + log_det_V + jnp.linalg.slogdet(A)[1]
               + design.log_det_X),
        0.5 * (design.n * _LOG_2PI + log_det_V),
    )
    return w, A, const


def _profile_normal(sigma_u_sq, design, y, D, reml):
    w, A, const = _normal(sigma_u_sq, design, D, reml)
    T = design.T
    coef = jnp.linalg.solve(A, T.T @ (w * y))
    resid = jnp.where(design.mask, y - T @ coef, 0.0)
    return const + 0.5 * jnp.sum(w * resid**2)


def _scan_normal(points, design, y, D, reml):
    """The residual term as r'V^-1r = e'V^-1e - b'A^-1b with e the least-squares
    residuals and b = X'V^-1e: a few matrix products over the points. With
    the spread of V bounded it cancels no more digits than that spread."""
    w, A, const = jax.vmap(lambda s: _normal(s, design, D, reml))(points)
    T = design.T
    used = design.used
    A_inv = jnp.where(used[:, None] & used[None, :], jnp.linalg.inv(A), 0.0)
    e = jnp.where(design.mask, y - T @ (T.T @ y), 0.0)
    b = w @ (T * e[:, None])
    quad = w @ e**2 - jnp.einsum("kp,kpq,kq->k", b, A_inv, b)
    return const + 0.5 * quad


def moderate_spread(D, mask=None) -> bool:
    """Whether the normal equations serve sampling variances `D` (rows in
    `mask`): every one positive and the largest at most _NORMAL_RANGE times
    the smallest. On the host, for a caller that builds one program for
    many fits on the same variances (a bootstrap): the program then holds
    only the branch they take."""
    D = np.asarray(D, dtype=np.float64)
    mask = np.ones(D.shape, dtype=bool) if mask is None else np.asarray(mask, dtype=bool)
    d_min = np.min(np.where(mask, D, np.inf))
    d_max = np.max(np.where(mask, D, 0.0))
    return bool((d_min > 0) & (d_max <= _NORMAL_RANGE * d_min))


def _branch(moderate, normal, qr, operand):
    """`normal` of `operand` where the spread of the sampling variances is
    moderate, else `qr`: chosen when the program is built where the caller
    knows the spread (a Python bool), by a branch in the program otherwise."""
    if isinstance(moderate, bool):
        return (normal if moderate else qr)(operand)
    return lax.cond(moderate, normal, qr, operand)


def _at_fit(sigma_u_sq, design, y, D, reml):
    """GLS coordinates, residuals, loss and the coordinates' covariance at sigma_u^2."""

    def normal(s):
        w, A, const = _normal(s, design, D, reml)
        T = design.T
        cov = jnp.linalg.inv(A)
        coef = cov @ (T.T @ (w * y))
        resid = jnp.where(design.mask, y - T @ coef, 0.0)
        used = design.used[:, None] & design.used[None, :]
        return coef, resid, const + 0.5 * jnp.sum(w * resid**2), jnp.where(used, cov, 0.0)

    def qr(s):
        wt = _weighted(s, design, D, reml)
        coef, resid = _gls(wt, design, y)
        return coef, resid, _value(wt, resid, y), _coef_cov(wt)

    return _branch(design.moderate, normal, qr, sigma_u_sq)


def _profile(sigma_u_sq, design, y, D, reml):
    """The loss at one sigma_u^2 >= 0 (see `_profile_qr`), from the normal
    equations where the sampling variances allow it."""
    return _branch(design.moderate,
                   lambda s: _profile_normal(s, design, y, D, reml),
                   lambda s: _profile_qr(s, design, y, D, reml), sigma_u_sq)


def _scan_values(points, design, y, D, reml):
    """The loss at positive values of sigma_u^2, all at once.

    The y-free half of every point (log |V| and X'V^-1X or its QR factors)
    is computed once for all of them and, as it does not involve y, once
    for all replicates of a bootstrap.
    """
    return _branch(design.moderate,
                   lambda s: _scan_normal(s, design, y, D, reml),
                   lambda s: _scan_qr(s, design, y, D, reml), points)


def fit_fay_herriot_reml(init_params, X, y, D, tol=1e-4, max_iter=100, mask=None,
                         moderate=None):
    return fit_fay_herriot(init_params, X, y, D, reml=True, tol=tol, max_iter=max_iter,
                           mask=mask, moderate=moderate)


def fit_fay_herriot_ml(init_params, X, y, D, tol=1e-4, max_iter=100, mask=None,
                       moderate=None):
    return fit_fay_herriot(init_params, X, y, D, reml=False, tol=tol, max_iter=max_iter,
                           mask=mask, moderate=moderate)


def _sorted(X, y, D, mask):
    """The rows most precise first (padding last), and the permutation that undoes it.

    V = sigma_u^2 + D keeps this order at every sigma_u^2, and a QR
    factorisation of rows scaled by V^-1/2 stays exact over sampling
    variances of many orders of magnitude when the heaviest rows come first.
    """
    if mask is None:
        mask = jnp.ones(D.shape, dtype=bool)
    order = jnp.argsort(jnp.where(mask, D, jnp.inf), stable=True)
    mask = mask[order]
    X = jnp.where(mask[:, None], X[order], 0.0)
    y = jnp.where(mask, y[order], 0.0)
    D = jnp.where(mask, D[order], 1.0)
    return X, y, D, mask, jnp.argsort(order)


GLS = namedtuple("GLS", ["T", "coef", "cov_coef", "to_beta"])


def gls_basis(sigma_u_sq, X, y, D, mask=None):
    """The GLS fit at `sigma_u_sq` in the orthonormal coordinates the fit works in.

    Returns T (the rows of X in those coordinates, in the caller's row
    order), the coordinates' GLS estimates and their covariance, and the
    map from coordinates to coefficients: X beta = T coef, beta = to_beta
    coef and x_i' Cov(beta) x_i = t_i' Cov(coef) t_i, without the digits a
    badly scaled or nearly collinear X would cancel. Traceable.
    """
    X, y, D, mask, undo = _sorted(X, y, D, mask)
    design = _design(X, D, mask)
    coef, _, _, cov_coef = _at_fit(sigma_u_sq, design, y, D, True)
    return GLS(design.T[undo], coef, cov_coef, design.to_beta)


def _first_scan(design, D, mask):
    """The lower end and the step ratio of the first scan, from the sampling variances.

    Where some areas have sampling variance 0, the loss also changes on the
    scale of sigma_u^2 over which those areas' covariate rows outweigh the
    others' information: the lower end reaches that far down as well.
    """
    positive = (D > 0) & mask
    d_min = jnp.min(jnp.where(positive, D, jnp.inf))
    d_max = jnp.max(jnp.where(mask, D, 0.0))
    # With no positive variance at all the fit has a closed form (see the
    # driver); the scan then only needs finite ends.
    any_positive = jnp.any(positive)
    d_min = jnp.where(any_positive, d_min, 1.0)
    d_max = jnp.where(any_positive, d_max, 1.0)
    lam_tied = jnp.min(jnp.where(design.tied, design.lam0, 1.0))
    bottom = d_min * jnp.minimum(lam_tied, 1.0) / _GRID_REACH
    top = d_max * _GRID_REACH
    return bottom, (top / bottom) ** (1.0 / (_GRID_POINTS - 1))


def _bounded_minimum(f, end_a, end_b, start, tol, atol, max_iter):
    """Brent's bounded minimisation of a scalar function on [a, b], traceable.

    `end_a`, `end_b` and `start` are (point, value) pairs: a < x < b (or
    x at an end), with f(x) no higher than at either end. The ends' values
    (which may be approximate) only shape the first parabola. Parabolic
    steps through the three best points, golden-section steps when a
    parabola is not trusted. Stops when both ends of the bracket lie within
    `tol` times the best point's size plus `atol` of it, or after
    `max_iter` steps. Returns the best point, its value and whether
    the bracket met the tolerance.
    """
    (a, fa), (b, fb), (x, fx) = end_a, end_b, start
    # Below the square root of the machine epsilon relative differences in
    # the argument no longer show in the loss.
    rtol = jnp.maximum(tol, jnp.sqrt(jnp.finfo(a.dtype).eps))

    def _tols(a, b, x):
        # The stopping test keeps both ends of the bracket within 2 * tol1 of
        # x, so x is within `tol` of the optimum, relative to its size.
        tol1 = 0.5 * (rtol * jnp.abs(x) + atol)
        return tol1, 2.0 * tol1, 0.5 * (a + b)

    def _open(state):
        a, b, x, fx, w, fw, v, fv, e, d, k = state
        _, tol2, xm = _tols(a, b, x)
        return jnp.logical_and(jnp.abs(x - xm) > tol2 - 0.5 * (b - a), k < max_iter)

    def _step(state):
        a, b, x, fx, w, fw, v, fv, e, d, k = state
        tol1, tol2, xm = _tols(a, b, x)
        # Parabola through x, w and v.
        r = (x - w) * (fx - fv)
        q = (x - v) * (fx - fw)
        p = (x - v) * q - (x - w) * r
        q = 2.0 * (q - r)
        p = jnp.where(q > 0, -p, p)
        q = jnp.abs(q)
        parabolic = jnp.logical_and(
            jnp.abs(e) > tol1,
            (jnp.abs(p) < jnp.abs(0.5 * q * e)) & (p > q * (a - x)) & (p < q * (b - x)),
        )
        d_par = p / jnp.where(q == 0, 1.0, q)
        u_par = x + d_par
        # Not too close to either end of the bracket.
        near_end = ((u_par - a) < tol2) | ((b - u_par) < tol2)
        toward_mid = jnp.where(xm - x >= 0, 1.0, -1.0)
        d_par = jnp.where(near_end, tol1 * toward_mid, d_par)
        e_gold = jnp.where(x >= xm, a - x, b - x)
        d_new = jnp.where(parabolic, d_par, _GOLDEN * e_gold)
        e_new = jnp.where(parabolic, d, e_gold)
        # Never a step below tol1: the loss could not tell the points apart.
        u = x + jnp.where(d_new >= 0, 1.0, -1.0) * jnp.maximum(jnp.abs(d_new), tol1)
        fu = f(u)

        better = fu <= fx
        a_new = jnp.where(better, jnp.where(u >= x, x, a), jnp.where(u < x, u, a))
        b_new = jnp.where(better, jnp.where(u >= x, b, x), jnp.where(u < x, b, u))
        # Shift the three best points.
        second = jnp.logical_and(~better, (fu <= fw) | (w == x))
        third = jnp.logical_and(~better & ~second, (fu <= fv) | (v == x) | (v == w))
        v_new = jnp.where(better | second, w, jnp.where(third, u, v))
        fv_new = jnp.where(better | second, fw, jnp.where(third, fu, fv))
        w_new = jnp.where(better, x, jnp.where(second, u, w))
        fw_new = jnp.where(better, fx, jnp.where(second, fu, fw))
        x_new = jnp.where(better, u, x)
        fx_new = jnp.where(better, fu, fx)
        return (a_new, b_new, x_new, fx_new, w_new, fw_new, v_new, fv_new,
                e_new, d_new, k + 1)

    # The ends are the second and third best points so far, and the first
    # step may be a parabola through all three.
    a_lower = fa <= fb
    w, fw = jnp.where(a_lower, a, b), jnp.where(a_lower, fa, fb)
    v, fv = jnp.where(a_lower, b, a), jnp.where(a_lower, fb, fa)
    state = (a, b, x, fx, w, fw, v, fv, b - a, jnp.zeros_like(a), jnp.asarray(0, jnp.int32))
    state = lax.while_loop(_open, _step, state)
    a, b, x, fx = state[:4]
    _, tol2, xm = _tols(a, b, x)
    return x, fx, jnp.abs(x - xm) <= tol2 - 0.5 * (b - a)


def fit_fay_herriot(init_params, X, y, D, reml, tol=1e-4, max_iter=100, mask=None,
                    moderate=None):
    """Fit sigma_u^2 by the global minimum of the profile loss over [0, inf).

    The loss, with the coefficients profiled out by GLS, is evaluated at
    sigma_u^2 = 0 and at _GRID_POINTS log-spaced values from 1e-4 of the
    smallest positive sampling variance to 1e4 times the largest; while the
    lowest of these is the upper end, the scan moves up and is evaluated
    again. Brent's method then refines between the neighbours of each of the
    _CANDIDATES lowest local minima of the scan, and the lowest refined
    point is kept. So a profile with two minima gives its lower one, whatever
    the tolerance and however narrow the minima, and a minimum at 0 is found
    as such: the end point 0 is taken when its loss is no higher than that
    of the refined point.

    `tol` is a relative tolerance on sigma_u^2: the refinement stops once
    the optimum is bracketed to within `tol` times its value (floored at the
    square root of the machine epsilon, below which the loss cannot tell
    points apart); between 0 and the lowest scan point the bracket also
    stops at 1e-6 of that cell. A `tol` below that floor adds up to
    _NEWTON_STEPS Newton steps on the loss's exact slope in log sigma_u,
    which place sigma_u^2 to the precision of the slope (about 1e-15 of the
    sampling variances). `max_iter` caps the refinement's steps (the scans
    and Newton steps are not counted). `success` is false, with a status code in
    `message`, when that cap is reached, the loss is NaN, the scan's upper
    end is still its lowest point after _MAX_WIDENINGS widenings, or the
    loss is unbounded below at sigma_u^2 = 0.

    `mask` (default: every row) marks the areas; the other rows are padding
    and count nowhere, so that data of neighbouring sizes share one program.
    `moderate`, where given, is `moderate_spread(D, mask)` known on the
    host (a Python bool): the program then holds only the branch it takes.
    `reml` chooses REML (true) or ML: a Python bool builds one method's
    program, a traced one a program that serves both.

    `init_params` is accepted for the callers' layout and not read: the
    search needs no start and finds the same optimum from anywhere, which is
    what the bootstrap's refits rely on. Everything is traceable, so the fit
    compiles and vectorises inside the bootstrap's batch program.
    """
    del init_params
    return fit_fay_herriot_sorted(*_sorted(X, y, D, mask)[:4], reml, tol, max_iter,
                                  moderate=moderate)[0]


def fit_fay_herriot_sorted(X, y, D, mask, reml, tol=1e-4, max_iter=100, moderate=None):
    """The fit of `fit_fay_herriot_reml` (or `_ml`) on rows already sorted, with its GLS basis.

    The rows must come as `_sorted` leaves them: by ascending sampling
    variance (stably), the padding (rows outside `mask`, with X and y 0 and
    D 1) last. A caller holding them on the host sorts them there, far
    faster than a sort in the program. Returns the OptimizationResult and
    the GLS at the fitted sigma_u^2 in the fit's orthonormal coordinates
    (see `gls_basis`), rows in the order given. `reml` and `moderate` as in
    `fit_fay_herriot`.
    """
    design = _design(X, D, mask, moderate)

    def f(s):
        return _profile(s, design, y, D, reml)

    # The first scan: sigma_u^2 = 0 and _GRID_POINTS log-spaced values.
    bottom, ratio = _first_scan(design, D, mask)
    steps = jnp.arange(-1, _GRID_POINTS, dtype=bottom.dtype)
    points = bottom * ratio**steps
    zero = jnp.zeros_like(bottom)
    points = points.at[0].set(zero)
    f_zero = f(zero)
    values = jnp.concatenate(
        [jnp.reshape(f_zero, (1,)), _scan_values(points[1:], design, y, D, reml)]
    )
    nan_seen = jnp.any(jnp.isnan(values))

    def _lowest(values):
        return jnp.argmin(jnp.where(jnp.isnan(values), jnp.inf, values))

    def _at_top(state):
        _, values, _, k = state
        return jnp.logical_and(_lowest(values) == _GRID_POINTS, k < _MAX_WIDENINGS)

    def _widen(state):
        points, _, nan_seen, k = state
        # The next scan keeps the spacing and starts one step below the old
        # upper end. Point by point: it is rare, and in a bootstrap its
        # points differ between replicates.
        points = points[_GRID_POINTS - 1] * ratio ** (steps + 1.0)
        values = lax.map(f, points)
        return points, values, nan_seen | jnp.any(jnp.isnan(values)), k + 1

    points, values, nan_seen, _ = lax.while_loop(
        _at_top, _widen, (points, values, nan_seen, jnp.asarray(0, jnp.int32))
    )
    at_end = _lowest(values) == _GRID_POINTS

    # The local minima of the scan, lowest first; where there are fewer
    # than _CANDIDATES, the lowest stands in for the missing ones.
    v = jnp.where(jnp.isnan(values), jnp.inf, values)
    inf1 = jnp.full((1,), jnp.inf, v.dtype)
    is_min = (v <= jnp.concatenate([inf1, v[:-1]])) & (v <= jnp.concatenate([v[1:], inf1]))
    score = jnp.where(is_min & (v < jnp.inf), v, jnp.inf)
    j = jnp.argsort(score, stable=True)[:_CANDIDATES]
    # Counted before the lowest point stands in for the missing ones.
    n_cand = jnp.maximum(jnp.sum(score[j] < jnp.inf), 1)
    j = jnp.where(score[j] < jnp.inf, j, _lowest(values))
    i_a = jnp.maximum(j - 1, 0)
    i_b = jnp.minimum(j + 1, _GRID_POINTS)
    a, b = points[i_a], points[i_b]
    # When 0 is a minimum and the parabola through it and the next two
    # points rises from 0, the minimum is 0: no search.
    s1, s2 = points[1], points[2]
    d1 = (values[1] - values[0]) / s1
    d2 = (values[2] - values[0]) / s2
    slope_at_zero = d1 - s1 * (d2 - d1) / (s2 - s1)
    b = jnp.where((j == 0) & (a == 0) & ~(slope_at_zero < 0), a, b)
    atol = jnp.where(a == 0, _ZERO_CELL_ATOL * b, 0.0)

    def _refine(i):
        return _bounded_minimum(f, (a[i], values[i_a[i]]), (b[i], values[i_b[i]]),
                                (points[j[i]], values[j[i]]), tol, atol[i], max_iter)

    # One after the other, as many as the scan has: most profiles have one.

    def _next(state):
        i, s_best, f_best, converged = state
        s_i, f_i, conv_i = _refine(i)
        lower = f_i < f_best
        return (i + 1, jnp.where(lower, s_i, s_best), jnp.where(lower, f_i, f_best),
                jnp.where(lower, conv_i, converged))

    _, s_best, f_best, converged = lax.while_loop(
        lambda state: state[0] < n_cand, _next, (1, *_refine(0))
    )

    # Every sampling variance 0: V = sigma_u^2 I, and the optimum is the
    # residual sum of squares of the least-squares fit over N - rank (REML)
    # or N (ML); 0 is taken when that sum is 0.
    no_positive = ~jnp.any((D > 0) & mask)
    rss = jnp.sum((y - design.T @ (design.T.T @ y)) ** 2)
    s_closed = rss / jnp.maximum(reml_or_ml(reml, design.n - design.rank, design.n), 1)
    s_best = jnp.where(no_positive, s_closed, s_best)
    converged = converged | no_positive
    at_end = at_end & ~no_positive

    # (With no positive variance, f_zero is -inf or +inf.)
    at_zero = f_zero <= f_best
    sigma_u_sq = jnp.where(at_zero, zero, s_best)

    # The slope and curvature of the loss in log sigma_u, forward over
    # forward (one scalar in, one out). The curvature gives the variance of
    # log sigma_u: the inverse observed information of the whole data set,
    # 0 at the boundary.
    def _in_log_sigma(theta):
        return f(jnp.exp(2.0 * theta))

    def _slope(theta):
        return jax.jvp(_in_log_sigma, (theta,), (jnp.ones_like(theta),))[1]

    def _slope_and_curvature(theta):
        return jax.jvp(_slope, (theta,), (jnp.ones_like(theta),))

    s_safe = jnp.where(sigma_u_sq > 0, sigma_u_sq, points[-1])
    theta0 = 0.5 * jnp.log(s_safe)
    if _may_polish(tol):
        # Below the floor of the search's steps the loss no longer tells
        # points apart, but its slope does: Newton steps on the exact slope
        # carry the refined point to the optimum, to the precision of the
        # slope. Only for such a `tol`, so that a fit at a coarser one is
        # that of the search alone. A step is taken only where the loss
        # curves upwards, and the point of smallest slope is kept; the
        # curvature there comes from the same evaluations.
        n_eval = jnp.where((tol < _TOL_FLOOR) & (sigma_u_sq > 0), _NEWTON_STEPS + 1, 1)

        def _newton(k, state):
            theta, best = state
            g, h = _slope_and_curvature(theta)
            better = (k == 0) | (jnp.abs(g) < jnp.abs(best[1]))
            best = tuple(jnp.where(better, new, old) for new, old in zip((theta, g, h), best))
            step = -g / h
            theta = jnp.where((h > 0) & (jnp.abs(step) <= _NEWTON_REACH), theta + step, theta)
            return theta, best

        _, (theta, _, curvature) = lax.fori_loop(
            0, n_eval, _newton, (theta0, (theta0, zero, zero))
        )
        sigma_u_sq = jnp.where(theta != theta0, jnp.exp(2.0 * theta), sigma_u_sq)
    else:
        curvature = _slope_and_curvature(theta0)[1]
    curvature = jnp.where(sigma_u_sq > 0, curvature, 0.0)
    var_log_sigma = 1.0 / (curvature + 1e-8)

    # log sigma_u is -inf at the boundary; exp(2 * params[-1]) gives back
    # exactly 0.
    log_sigma = 0.5 * jnp.log(sigma_u_sq)

    coef, _, fun, cov_coef = _at_fit(sigma_u_sq, design, y, D, reml)
    beta_hat = design.to_beta @ coef
    cov_beta = design.to_beta @ cov_coef @ design.to_beta.T

    p = X.shape[1]
    full_hessian_inv = jnp.zeros((p + 1, p + 1), dtype=cov_beta.dtype)
    full_hessian_inv = full_hessian_inv.at[:p, :p].set(cov_beta)
    full_hessian_inv = full_hessian_inv.at[p, p].set(var_log_sigma)

    final_params = jnp.concatenate([beta_hat, jnp.reshape(log_sigma, (1,))])
    nan_seen = nan_seen | jnp.isnan(fun)
    status = jnp.where(
        nan_seen, NAN_LOSS,
        jnp.where(fun == -jnp.inf, UNBOUNDED,
                  jnp.where(at_end, RANGE_EXHAUSTED,
                            jnp.where(converged, CONVERGED, MAX_ITER_REACHED))),
    ).astype(jnp.int32)

    opt = OptimizationResult(
        params=final_params,
        hessian_inv=full_hessian_inv,
        fun=fun,
        success=status == CONVERGED,
        message=status,
    )
    # The basis at the variance the caller reads back from params.
    coef_read, _, _, cov_read = _at_fit(jnp.exp(2.0 * log_sigma), design, y, D, reml)
    return opt, GLS(design.T, coef_read, cov_read, design.to_beta)
