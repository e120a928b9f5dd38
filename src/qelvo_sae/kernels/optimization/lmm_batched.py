"""The REML refit of a batch of nested-error replicates, all at once.

The unit-level bootstraps refit the model to every replicate of a batch in
one program: each replicate starts near the global optimum of its REML
profile over the variance ratio and takes Newton steps on the log standard
deviations until every replicate of the batch has converged. The refits
work in the main fit's basis of the design's column space (`lmm`), from
the sample's design, formed once, and each replicate's sums of its outcome.
"""

from functools import partial

import jax
import jax.numpy as jnp

from qelvo_sae.kernels.optimization.lmm import (
    degrees,
    gls_coefficients,
    neg2ll_basis,
    profile_terms,
    stats_from_design,
    stats_from_sums,
    units_design,
)


def precompute_design_stats(X_smp_padded, mask_smp):
    """Design statistics of a padded sample that no replicate changes.

    Returns (Xt_X (p, p), sum_X (areas, p), n_i (areas,)); padding slots are
    cancelled by the mask whatever covariates they hold.
    """
    masked = X_smp_padded * mask_smp[:, :, None]
    Xt_X = jnp.einsum("ijk,ijl->kl", masked, X_smp_padded)
    sum_X = jnp.sum(masked, axis=1)
    n_i = jnp.sum(mask_smp, axis=1)
    return Xt_X, sum_X, n_i


def area_sums(values, smp_area, n_rows):
    """Per sample row sums of per-unit values; `values` has units on its last axis.

    The units lie in row order, and a batch of replicates is summed with its
    replicate axis inside each unit's update rather than one scatter per
    replicate.
    """
    sums = jax.ops.segment_sum(
        jnp.moveaxis(values, -1, 0), smp_area, num_segments=n_rows, indices_are_sorted=True
    )
    return jnp.moveaxis(sums, 0, -1)


@partial(jax.jit, static_argnames=("n_rows",))
def unit_design_stats(X_smp, smp_area, n_rows, unit_mask=None):
    """The design of a sample given as units with their rows, for the refits:
    (design (`UnitsDesign`), sum_X, n_i); units whose `unit_mask` is 0 (with
    zero covariates) count in no row.

    The refits work in the main fit's basis of the design's column space,
    formed from the units (never from X'X, which holds a nearly collinear
    direction only to the square of its share), and take every replicate's
    cross products with the units in that basis."""
    design = units_design(X_smp, smp_area, n_rows, unit_mask)
    sum_X = area_sums(X_smp.T, smp_area, n_rows).T
    return design, sum_X, design.n


# The replicate refit iterates until every replicate of a batch has
# converged, at most this many Newton steps.
_REFIT_MAX_ITER = 50
# Convergence: the Newton step, on the log scale of both standard
# deviations, is below this (the last step is still taken, which leaves the
# fit much closer than that).
_REFIT_STEP_TOL = 1e-6
# ... or the decrease of the objective (minus the restricted log-likelihood)
# that the Newton step promises is below this.
_REFIT_GAIN_TOL = 1e-12
# Log standard deviations are clipped inside the objective to keep exp finite.
_REFIT_LOG_CLIP = 40.0
# Newton steps shorter than this (log scale) are taken without step halving.
_REFIT_TRUST_STEP = 1e-3
# Step halvings tried before a replicate's search counts as stuck.
_REFIT_HALVINGS = 40
# sigma_u^2 * n_max / sigma_e^2 below which a likelihood still rising with
# sigma_u is taken to have its optimum at sigma_u = 0; the value that
# sigma_u is then set to, and the one at which such a fit counts as
# converged (the area effects then move no EBLUP by more than that share).
_BOUNDARY_SHARE = 1e-4
_BOUNDARY_FLOOR = 1e-12
_BOUNDARY_CONVERGED = 1e-10
# Every refit starts from the lowest point of the REML profile over the
# variance ratio sigma_u^2 / sigma_e^2 (`_profile_start`): 0 and this many
# ratios spaced evenly on the log scale, from the one at which the largest
# area's effect weighs `_PROFILE_LOW` of its units' error (sigma_u^2 n_max /
# sigma_e^2) to the one at which the smallest area's weighs `_PROFILE_HIGH`
# times its units' error: six to eight points per tenfold. Below that range
# the area effects move no EBLUP; above it every shrinkage factor is 1 to
# within 1e-6 and the profile is c log(ratio) + (N - p) log(a + b / ratio),
# convex on the log scale, so a Newton search from the range's end finds its
# one optimum. Within the range the profile can have more than one minimum
# (one area holding most of the sample against many small ones); the two
# lowest are taken again on a grid `_PROFILE_FINE` times finer. Starting in
# the basin of the global optimum, the Newton search, which never climbs,
# cannot leave it.
_PROFILE_POINTS = 96
_PROFILE_LOW = 1e-6
_PROFILE_HIGH = 1e6
_PROFILE_FINE = 4


def _reml_profile(ratio, st):
    """-2 log L_R with sigma_e^2 profiled out, up to a constant, at variance ratios
    `ratio` (K,) for the replicates of `st` (`NestedErrorStats` with a leading
    replicate axis on the outcome's fields).

    Returns (profile (K, R), log y'P_H y (K, R)); points where y'P_H y is not
    positive (rounding, where the covariates fit the outcome exactly) get +inf.
    The profile is the main fit's (`profile_terms`): the design's factor at
    each ratio serves every replicate.
    """
    profile, yPy = jax.vmap(lambda r: profile_terms(r, st, True))(ratio)
    ok = yPy > 0.0
    log_yPy = jnp.log(jnp.where(ok, yPy, 1.0))
    return jnp.where(ok & jnp.isfinite(profile), profile, jnp.inf), log_yPy


def _parabola_vertex(f_lo, f_mid, f_hi):
    """Offset (in grid steps, within [-1/2, 1/2]) and value of the vertex of the
    parabola through three equally spaced values whose middle is the lowest."""
    curv = f_lo - 2.0 * f_mid + f_hi
    curved = (curv > 0.0) & jnp.isfinite(curv)
    safe = jnp.where(curved, curv, 1.0)
    offset = jnp.where(curved, 0.5 * (f_lo - f_hi) / safe, 0.0)
    return offset, jnp.where(curved, f_mid - 0.125 * (f_hi - f_lo) ** 2 / safe, f_mid)


def _profile_start(st):
    """Per replicate, [log sigma_e, log sigma_u] (R, 2) near the global optimum of
    its REML profile over the variance ratio sigma_u^2 / sigma_e^2.

    The profile (`_reml_profile`) is taken at 0 and on the log grid of
    `_PROFILE_POINTS` ratios; the two lowest local minima of the grid are
    each taken again on a grid `_PROFILE_FINE` times finer across their two
    cells, and every minimum is valued at the vertex of the parabola through
    its lowest point and that point's neighbours. A minimum between grid
    points can lie below every grid point by more than the depth of a
    shallow second minimum; the finer grid and the parabola leave an error
    far below it. The search starts at the lowest of these and of the
    grid's ends; at ratio 0 it starts where the area effects weigh
    `_BOUNDARY_FLOOR`, and the boundary rule decides from there.
    """
    n_i = st.n
    has_units = n_i > 0
    n_max = jnp.maximum(jnp.max(n_i), 1.0)
    n_min = jnp.maximum(jnp.min(jnp.where(has_units, n_i, n_max)), 1.0)
    dof = jnp.maximum(degrees(st, True), 1.0)
    log_ratio = jnp.linspace(
        jnp.log(_PROFILE_LOW / n_max), jnp.log(_PROFILE_HIGH / n_min), _PROFILE_POINTS
    )
    step = log_ratio[1] - log_ratio[0]
    ratio = jnp.concatenate([jnp.zeros(1, log_ratio.dtype), jnp.exp(log_ratio)])
    profile, log_yPy = _reml_profile(ratio, st)

    # The grid's inner local minima, valued by their parabolas; the two
    # lowest go to the finer grid.
    f = profile[1:]
    f_lo, f_mid, f_hi = f[:-2], f[1:-1], f[2:]
    local = (f_mid <= f_lo) & (f_mid <= f_hi) & jnp.isfinite(f_mid)
    coarse_value = jnp.where(local, _parabola_vertex(f_lo, f_mid, f_hi)[1], jnp.inf)
    _, pair = jax.lax.top_k(-coarse_value.T, 2)  # (R, 2): indices into log_ratio[1:-1]
    centre = log_ratio[pair + 1]
    fine_t = jnp.linspace(-1.0, 1.0, 2 * _PROFILE_FINE + 1)
    fine_log = centre[:, :, None] + step * fine_t  # (R, 2, F)
    R = pair.shape[0]

    def one_replicate(log_r, ebar_r, Wze_r, Wee_r):
        one = st._replace(ebar=ebar_r[None], Wze=Wze_r[None], Wee=Wee_r[None])
        fp, fl = _reml_profile(jnp.exp(log_r.reshape(-1)), one)
        return fp.reshape(log_r.shape), fl.reshape(log_r.shape)

    fine, fine_log_yPy = jax.vmap(one_replicate)(fine_log, st.ebar, st.Wze, st.Wee)
    k = jnp.clip(jnp.argmin(fine, axis=2), 1, 2 * _PROFILE_FINE - 1)[..., None]
    at = lambda a, d: jnp.take_along_axis(a, k + d, axis=2)[..., 0]
    offset, value = _parabola_vertex(at(fine, -1), at(fine, 0), at(fine, 1))
    fine_step = step / _PROFILE_FINE
    refined_log = at(fine_log, 0) + offset * fine_step
    l_lo, l_mid, l_hi = at(fine_log_yPy, -1), at(fine_log_yPy, 0), at(fine_log_yPy, 1)
    refined_log_yPy = (l_mid + 0.5 * offset * (l_hi - l_lo)
                       + 0.5 * offset**2 * (l_lo - 2.0 * l_mid + l_hi))
    # A pair entry that is no local minimum (fewer than two) is no candidate.
    value = jnp.where(jnp.isfinite(jnp.take_along_axis(coarse_value.T, pair, axis=1)),
                      value, jnp.inf)

    # Candidates per replicate: ratio 0, the grid's two ends, the two minima.
    ends = jnp.stack([profile[0], profile[1], profile[-1]], axis=1)  # (R, 3)
    values = jnp.concatenate([ends, value], axis=1)
    zero_log = jnp.log(_BOUNDARY_FLOOR / n_max)
    logs = jnp.concatenate([jnp.stack([jnp.full(R, zero_log), jnp.full(R, log_ratio[0]),
                                       jnp.full(R, log_ratio[-1])], axis=1), refined_log], axis=1)
    log_yPys = jnp.concatenate([jnp.stack([log_yPy[0], log_yPy[1], log_yPy[-1]], axis=1),
                                refined_log_yPy], axis=1)
    best = jnp.argmin(values, axis=1)[:, None]
    log_start = jnp.take_along_axis(logs, best, axis=1)[:, 0]
    log_e = 0.5 * (jnp.take_along_axis(log_yPys, best, axis=1)[:, 0] - jnp.log(dof))
    return jnp.clip(jnp.stack([log_e, log_e + 0.5 * log_start], axis=1), -30.0, 30.0)


def fit_lmm_reml_newton_batched(Xt_y, Xt_X, sum_X, sum_y, y_sq_sum, n_i, p,
                                max_iter=_REFIT_MAX_ITER):
    """REML fit of a batch of nested-error replicates from sufficient statistics.

    Every replicate starts at the lowest point of its REML profile over a
    grid of variance ratios (`_profile_start`), then takes Newton steps on
    [log sigma_e, log sigma_u] with step halving, so that every step lowers
    the objective, until every replicate has converged or `max_iter` steps
    have been taken; then the GLS coefficients. Returns (final_betas (R, p),
    sigma_e (R,), sigma_u (R,), converged (R,) bool). A replicate has
    converged when its Newton step is below `_REFIT_STEP_TOL` where the
    likelihood curves upwards, or when its optimum is sigma_u = 0.
    """
    # The main fit's statistics, in its orthonormal basis of the design's
    # column space: every product with V^-1 splits into a part within the
    # areas and one between them, the within sums taken as differences of
    # the raw ones, and a direction the design does not identify gets no
    # coefficient (no ridge).
    st = stats_from_sums(n_i, sum_y, sum_X, Xt_X, Xt_y, y_sq_sum)
    return _refit_batched(st, max_iter)


def _refit_batched(st, max_iter):
    """`fit_lmm_reml_newton_batched` of the replicates of `st` (`NestedErrorStats`
    with a leading replicate axis on the outcome's fields)."""
    log_n_max = jnp.log(jnp.maximum(jnp.max(st.n), 1.0))
    st = st._replace(Wee=jnp.maximum(st.Wee, 0.0))
    init_params = _profile_start(st)

    def one(W_ze_i, W_ee_i, ebar_i):
        return st._replace(Wze=W_ze_i, Wee=W_ee_i, ebar=ebar_i)

    def single_nll(theta, *stats):
        log_e = jnp.clip(theta[0], -_REFIT_LOG_CLIP, _REFIT_LOG_CLIP)
        log_u = jnp.clip(theta[1], -_REFIT_LOG_CLIP, _REFIT_LOG_CLIP)
        return 0.5 * neg2ll_basis(log_e, log_u, one(*stats), True)

    def _grad_and_value(theta, *stats):
        value, grad = jax.value_and_grad(single_nll)(theta, *stats)
        return grad, (grad, value)

    def _value_grad_hess(theta, *stats):
        hess, (grad, value) = jax.jacfwd(_grad_and_value, has_aux=True)(theta, *stats)
        return value, grad, hess

    batch_vgh = jax.vmap(_value_grad_hess)
    batch_nll = jax.vmap(single_nll)

    def get_beta(theta, *stats):
        log_e = jnp.clip(theta[0], -_REFIT_LOG_CLIP, _REFIT_LOG_CLIP)
        log_u = jnp.clip(theta[1], -_REFIT_LOG_CLIP, _REFIT_LOG_CLIP)
        return gls_coefficients(jnp.exp(2.0 * (log_u - log_e)), one(*stats))

    # The objective is fitted to the residuals from the GLS coefficients at
    # the start, b_0, and the coefficients are solved as b_0 plus a
    # correction: Z'H^-1e and e'H^-1e are then small, and e'P e no longer
    # the small difference of two large numbers whose rounding would make
    # the objective rough near the optimum.
    beta_0 = jax.vmap(get_beta)(init_params, st.Wze, st.Wee, st.ebar)
    W_zz_b0 = beta_0 @ st.Wzz
    stats = (
        st.Wze - W_zz_b0,
        jnp.maximum(
            st.Wee - 2.0 * jnp.sum(beta_0 * st.Wze, axis=1) + jnp.sum(beta_0 * W_zz_b0, axis=1),
            0.0,
        ),
        st.ebar - beta_0 @ st.zbar.T,
    )

    def directions(theta, g, H):
        """Per replicate: the search direction; the last step, once converged; whether
        it has converged; whether the direction is a Newton step short enough to take
        without a search."""
        # Newton on the Hessian with its eigenvalues made positive: plain
        # Newton where the likelihood curves upwards, still a descent
        # direction where it does not (near sigma_u = 0 it is flat or
        # curves down). The curvatures of the two log sigmas can differ by
        # many orders (near sigma_u = 0 that of sigma_u vanishes), so the
        # eigenvalues are taken of the Hessian scaled to a unit diagonal.
        d = jnp.sqrt(jnp.maximum(jnp.abs(jnp.diagonal(H, axis1=1, axis2=2)), 1e-300))
        lam, Q = jnp.linalg.eigh(H / (d[:, :, None] * d[:, None, :]))
        scale = jnp.max(jnp.abs(lam), axis=1)
        lam_pos = jnp.maximum(jnp.abs(lam), 1e-8 * scale[:, None] + 1e-300)
        g_eig = jnp.einsum("rji,rj->ri", Q, g / d)
        newton = -jnp.einsum("rij,rj->ri", Q, g_eig / lam_pos) / d
        newton_size = jnp.max(jnp.abs(newton), axis=1)
        # What a Newton step would still gain: where the data hardly
        # determine a sigma (a flat likelihood), its step can stay above the
        # tolerance on rounding noise alone while the fit is already as good
        # as it gets.
        decrement = 0.5 * jnp.sum(g_eig**2 / lam_pos, axis=1)
        # Never move the larger component more than about 1 on the log scale.
        capped = newton * jnp.minimum(1.0, 1.0 / (newton_size + 1e-06))[:, None]
        inside = jnp.all(jnp.abs(theta) < _REFIT_LOG_CLIP - 1.0, axis=1)
        curved = lam[:, 0] > 1e-8 * scale
        small = (newton_size < _REFIT_STEP_TOL) | (decrement < _REFIT_GAIN_TOL)
        at_optimum = curved & small & inside
        # So close to an optimum the Newton step is reliable, while the
        # decrease it brings may be below the rounding of the objective: take
        # it without the search.
        near_optimum = curved & (newton_size < _REFIT_TRUST_STEP)

        # sigma_u^2 * n_max / sigma_e^2: what the area effects weigh in the
        # largest area next to the unit errors.
        log_share = 2.0 * (theta[:, 1] - theta[:, 0]) + log_n_max
        # Where the area effects weigh next to nothing and the likelihood
        # still rises with sigma_u, it is linear in sigma_u^2 with a
        # positive slope: the optimum is sigma_u = 0. Newton would creep
        # towards it by half a unit of log sigma_u per step; instead sigma_u
        # jumps to where its weight is `_BOUNDARY_FLOOR` and sigma_e is
        # fitted alone.
        to_zero = (g[:, 1] >= 0.0) & (log_share < jnp.log(_BOUNDARY_SHARE))
        step_e = jnp.clip(-g[:, 0] / (jnp.abs(H[:, 0, 0]) + 1e-300), -1.0, 1.0)
        jump = jnp.minimum(0.5 * (jnp.log(_BOUNDARY_FLOOR) - log_share), 0.0)
        boundary = jnp.stack([step_e, step_e + jump], axis=1)
        at_zero = (
            to_zero
            & (H[:, 0, 0] > 0.0)
            & (log_share <= jnp.log(_BOUNDARY_CONVERGED))
            & (jnp.abs(step_e) < _REFIT_STEP_TOL)
            & (jnp.abs(theta[:, 0]) < _REFIT_LOG_CLIP - 1.0)
        )
        search = jnp.where(to_zero[:, None], boundary, capped)
        last = jnp.where(at_optimum[:, None], newton, boundary)
        return search, last, at_optimum | at_zero, near_optimum & ~to_zero

    def line_search(theta, f, g, d, active):
        """Step lengths t = 1, 1/2, 1/4, ... along d: the first that lowers f enough.

        Returns (t, found); replicates that are not active are left alone.
        """
        # Never accept a rise, whatever the direction's first-order slope.
        slope = jnp.minimum(jnp.sum(g * d, axis=1), 0.0)

        def cond(carry):
            _, found, k = carry
            return (k < _REFIT_HALVINGS) & jnp.any(active & ~found)

        def body(carry):
            t, found, k = carry
            f_new = batch_nll(theta + t[:, None] * d, *stats)
            ok = jnp.isfinite(f_new) & (f_new <= f + 1e-4 * t * slope)
            found = found | (active & ok)
            return jnp.where(found, t, 0.5 * t), found, k + 1

        t0 = jnp.ones_like(f)
        t, found, _ = jax.lax.while_loop(cond, body, (t0, ~active, 0))
        return t, found & active

    def cond(carry):
        k, _, done, _ = carry
        return (k < max_iter) & jnp.any(~done)

    def body(carry):
        k, theta, done, converged = carry
        f, g, H = batch_vgh(theta, *stats)
        finite = jnp.isfinite(f) & jnp.all(jnp.isfinite(g), axis=1)
        finite = finite & jnp.all(jnp.isfinite(H), axis=(1, 2))
        search, last, at_end, sure = directions(theta, g, H)
        arrived = ~done & finite & at_end
        active = ~done & finite & ~at_end
        t, moved = line_search(theta, f, g, search, active & ~sure)
        moved = moved | (active & sure)
        t = jnp.where(active & sure, 1.0, t)
        stepped = jnp.where(moved[:, None], theta + t[:, None] * search, theta)
        theta = jnp.where(arrived[:, None], theta + last, stepped)
        # A replicate whose search finds no lower point, or whose objective
        # is not finite, stops where it is, unconverged.
        done = done | arrived | (~done & ~finite) | (active & ~moved)
        return k + 1, theta, done, converged | arrived

    R = init_params.shape[0]
    no = jnp.zeros(R, dtype=bool)
    _, final_params, _, converged = jax.lax.while_loop(cond, body, (0, init_params, no, no))
    sigma_e = jnp.exp(final_params[:, 0])
    sigma_u = jnp.exp(final_params[:, 1])

    final_betas = (beta_0 + jax.vmap(get_beta)(final_params, *stats)) @ st.T.T
    return final_betas, sigma_e, sigma_u, converged


def standardise_and_refit(batch_y_smp, smp_area, design, n_i_const, centre, unit_mask=None):
    """Refit every replicate's sample; coefficients and sds on the outcome's scale.

    `batch_y_smp` (B, n) holds each replicate's outcome of the n sample
    units, whose sample rows are `smp_area` and whose covariates' design is
    `design`, with `n_i_const` units per row (`unit_design_stats`). Returns
    (beta (B, p), sigma_e (B,), sigma_u (B,), converged (B,)). The outcome is pooled-standardised
    first (centred too when `centre`, the design then carrying an
    intercept). Units whose `unit_mask` is 0 (padding, with zero outcome and
    covariates) stay 0 and count nowhere.
    """
    n_total = jnp.sum(n_i_const)
    if unit_mask is None:
        y_sums = jnp.sum(batch_y_smp, axis=1)
        y_sq_sums = jnp.sum(batch_y_smp**2, axis=1)
    else:
        # Weighted by the mask rather than the outcome masked first: a
        # masked copy read by several sums makes XLA generate the draws
        # once for each of them.
        y_sums = batch_y_smp @ unit_mask
        y_sq_sums = batch_y_smp**2 @ unit_mask
    y_means = y_sums / n_total if centre else jnp.zeros_like(y_sums)
    # The outcome is divided by its spread and the fit multiplied back by the
    # same number, so the refit does not depend on the outcome's units. The
    # floor keeps a constant replicate finite; it is relative to the
    # outcome's size for the same reason.
    mean_sq = y_sq_sums / n_total
    y_stds = jnp.sqrt(jnp.maximum(mean_sq - y_means**2, 1e-10 * mean_sq))
    y_stds = jnp.where(y_stds > 0, y_stds, 1.0)
    batch_y_smp_s = (batch_y_smp - y_means[:, None]) / y_stds[:, None]
    if unit_mask is not None:
        batch_y_smp_s = jnp.where(unit_mask > 0, batch_y_smp_s, 0.0)

    batch_Zt_y = batch_y_smp_s @ design.Z
    batch_sum_y = area_sums(batch_y_smp_s, smp_area, n_i_const.shape[0])
    batch_y_sq_s = jnp.sum(batch_y_smp_s**2, axis=1)
    beta_s, sig_e_s, sig_u_s, converged = _refit_batched(
        stats_from_design(design, batch_sum_y, batch_Zt_y, batch_y_sq_s), _REFIT_MAX_ITER
    )
    beta = beta_s * y_stds[:, None]
    if centre:
        beta = beta.at[:, 0].add(y_means)
    return beta, sig_e_s * y_stds, sig_u_s * y_stds, converged
