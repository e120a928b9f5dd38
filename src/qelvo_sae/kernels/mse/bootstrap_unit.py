import ctypes
import logging
from functools import partial
from typing import Any, Dict, Sequence

import jax
import jax.numpy as jnp
import numpy as np

from qelvo_sae.core import options
from qelvo_sae.core.enumerations import Indicator
from qelvo_sae.core.utils import _progress_iterator
from qelvo_sae.kernels.buckets import bounded, bucket, bucket_mask, padded
from qelvo_sae.kernels.design import census_fixed_part, centred_census, offset_free_units
from qelvo_sae.kernels.optimization.lmm import (
    degrees,
    gls_coefficients,
    neg2ll_basis,
    profile_terms,
    stats_from_design,
    stats_from_sums,
    units_design,
)
from qelvo_sae.kernels.simulations.ebp_monte_carlo import (
    _back_transformed_outcome,
    _finite_padding,
    _normals_at,
    _one_population,
    _standard_normals,
    calc_gini,
    calc_headcount,
    calc_mean,
    calc_median,
    calc_poverty_gap,
    calc_poverty_severity,
    calc_qsr,
    check_indicator_shape,
    simulate_ebp_padded,
)
from qelvo_sae.kernels.transformations.boxcox import inverse_transform

log = logging.getLogger(__name__)

# The same function objects are handed out on every lookup, so a tuple of
# them hashes equal across calls and compiled programs keyed on it are reused.
INDICATOR_REGISTRY = {
    str(Indicator.MEAN): calc_mean,
    str(Indicator.MEDIAN): calc_median,
    str(Indicator.POVERTY_HEADCOUNT): calc_headcount,
    str(Indicator.POVERTY_GAP): calc_poverty_gap,
    str(Indicator.POVERTY_SEVERITY): calc_poverty_severity,
    str(Indicator.GINI): calc_gini,
    str(Indicator.QSR): calc_qsr,
}

_BOOTSTRAP_BATCH_CAP = 100
_BOOTSTRAP_BYTES_BUDGET = 67108864  # 64 MiB, counted at 8 bytes per padded cell


def _bootstrap_batch_size(cells_per_rep: int, n_reps: int, n_mc: int = 1) -> int:
    """Replicates per batch: as many as fit the memory budget, at most the cap.

    `cells_per_rep` is the number of float64 cells one replicate works on
    (its sample units, or its census cells), `n_mc` the populations each
    replicate simulates on them.
    """
    per_rep = max(cells_per_rep * 8 * max(n_mc, 1), 1)
    fits = max(1, _BOOTSTRAP_BYTES_BUDGET // per_rep)
    return max(1, int(min(n_reps, _BOOTSTRAP_BATCH_CAP, fits)))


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


def _units_of_padded(X_smp_padded, mask_smp):
    """The units of a padded sample: (covariates (n, p), row (n,), slot (n,), width).

    Units are taken row by row, slot by slot; the slot and the padded width
    keep each unit's place in the padded layout, which its draws follow.
    """
    rows, slots = np.nonzero(np.asarray(mask_smp))
    X = np.asarray(X_smp_padded)[rows, slots]
    return X, rows.astype(np.int32), slots.astype(np.int32), int(mask_smp.shape[1])


def _padded_units(X_smp, smp_area, smp_slot, n_rows, smp_area_idx_in_pop, n_pop, pop_rows):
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
def _prepare_sample(X_smp, unit_mask, smp_area, beta_hat, X_pop_means, n_rows, has_intercept,
                    orthogonal=False):
    """The padded sample in units free of the covariates' offsets and scales, and
    its design statistics: (units (`CovariateUnits`, with their orthogonal
    rotation if `orthogonal`), X_pop_means or None in those units, design,
    sum_X, n_i), `offset_free_units` and `_unit_design_stats` in one program."""
    units = offset_free_units(X_smp, beta_hat, has_intercept, unit_mask, orthogonal)
    if X_pop_means is not None:
        X_pop_means = (X_pop_means - units.loc) / units.scale
    return (units, X_pop_means, *_unit_design_stats(units.X, smp_area, n_rows, unit_mask))


def _area_sums(values, smp_area, n_rows):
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
def _unit_design_stats(X_smp, smp_area, n_rows, unit_mask=None):
    """The design of a sample given as units with their rows, for the refits:
    (design (`UnitsDesign`), sum_X, n_i); units whose `unit_mask` is 0 (with
    zero covariates) count in no row.

    The refits work in the main fit's basis of the design's column space,
    formed from the units (never from X'X, which holds a nearly collinear
    direction only to the square of its share), and take every replicate's
    cross products with the units in that basis."""
    design = units_design(X_smp, smp_area, n_rows, unit_mask)
    sum_X = _area_sums(X_smp.T, smp_area, n_rows).T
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


def _standardise_and_refit(batch_y_smp, smp_area, design, n_i_const, centre, unit_mask=None):
    """Refit every replicate's sample; coefficients and sds on the outcome's scale.

    `batch_y_smp` (B, n) holds each replicate's outcome of the n sample
    units, whose sample rows are `smp_area` and whose covariates' design is
    `design`, with `n_i_const` units per row (`_unit_design_stats`). Returns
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
    batch_sum_y = _area_sums(batch_y_smp_s, smp_area, n_i_const.shape[0])
    batch_y_sq_s = jnp.sum(batch_y_smp_s**2, axis=1)
    beta_s, sig_e_s, sig_u_s, converged = _refit_batched(
        stats_from_design(design, batch_sum_y, batch_Zt_y, batch_y_sq_s), _REFIT_MAX_ITER
    )
    beta = beta_s * y_stds[:, None]
    if centre:
        beta = beta.at[:, 0].add(y_means)
    return beta, sig_e_s * y_stds, sig_u_s * y_stds, converged


def _to_population(values, smp_area_idx_in_pop, n_pop):
    """Per-sample-area values written at their population positions, 0 elsewhere.

    Sample areas outside the population (positions n_pop and above) are dropped.
    """
    return jnp.zeros(n_pop, values.dtype).at[smp_area_idx_in_pop].set(values, mode="drop")


def _sample_area_effects(k_gen_u, u_star, smp_area_idx_in_pop, in_pop, sigma_u):
    """The area effect of every sample area in a replicate.

    A sample area in the population shares its population area's effect; one
    that the population lacks draws its own from a stream of its own, so the
    draws of the population areas are the same whether or not such areas
    exist.
    """
    u_own = jax.random.normal(jax.random.fold_in(k_gen_u, 1), smp_area_idx_in_pop.shape,
                              u_star.dtype) * sigma_u
    return jnp.where(in_pop, u_star[jnp.where(in_pop, smp_area_idx_in_pop, 0)], u_own)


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
        u_smp = _sample_area_effects(k_gen_u, u_star, smp_area_idx_in_pop, in_pop, sigma_u)
        k_e_smp, k_e_rest = jax.random.split(k_gen_e)
        e_smp = _normals_at(k_e_smp, cells, f64) * sigma_e
        y_smp = pred_smp + u_smp[at_row] + e_smp
        # The mean error of an area's unsampled units, drawn directly.
        e_bar_rest = jax.random.normal(k_e_rest, (M,))
        return u_star, e_bar_rest, e_smp, y_smp

    batch_u_star, batch_z_rest, batch_e_smp, batch_y_smp = jax.vmap(gen_data_bhf)(keys)

    fixed_part = X_pop_means @ beta_hat
    n_i_pop_aligned = _to_population(n_i_const, smp_area_idx_in_pop, M)
    e_bar_smp = _area_sums(batch_e_smp, smp_area, S) / n_safe
    e_bar_smp_pop = jax.vmap(_to_population, (0, None, None))(e_bar_smp, smp_area_idx_in_pop, M)
    N_minus_n = jnp.maximum(N_i - n_i_pop_aligned, 0.0)
    sigma_rest = sigma_e / jnp.sqrt(jnp.maximum(N_minus_n, 1e-06))
    e_bar_rest = jnp.where(N_minus_n > 0, batch_z_rest * sigma_rest, 0.0)
    f_i = n_i_pop_aligned / jnp.maximum(N_i, 1.0)
    finite_mean = fixed_part + batch_u_star + (f_i * e_bar_smp_pop + (1.0 - f_i) * e_bar_rest)
    infinite_mean = fixed_part + batch_u_star
    batch_true_means = jnp.where(infinite_pop, infinite_mean, finite_mean)

    beta_boot, sig_e_boot, sig_u_boot, converged = _standardise_and_refit(
        batch_y_smp, smp_area, design, n_i_const, has_intercept, unit_mask
    )
    batch_y_bar_s = _area_sums(batch_y_smp, smp_area, S) / n_safe

    def calc_eblup(y_bar_s, i_beta, i_su, i_se):
        X_bar_s = sum_X_const / n_safe[:, None]
        resid_s = y_bar_s - X_bar_s @ i_beta
        gamma_i = i_su**2 / (i_su**2 + i_se**2 / n_safe)
        u_hat_s = gamma_i * resid_s
        return X_pop_means @ i_beta + _to_population(u_hat_s, smp_area_idx_in_pop, M)

    batch_eblups = jax.vmap(calc_eblup)(batch_y_bar_s, beta_boot, sig_u_boot, sig_e_boot)
    return (batch_eblups - batch_true_means) ** 2, converged


# A process that bootstraps samples of many sizes keeps a bounded number of
# these programs.
_run_bootstrap_bhf_batch = bounded(_run_bootstrap_bhf_batch)


# Memory for the cells of one block of bootstrap census areas (float64). XLA
# keeps several temporaries of a block's size alive at once.
_CENSUS_BLOCK_BYTES = 8388608


def _census_block_rows(n_areas: int, width: int) -> int:
    """Areas per block of the bootstrap census, at least 1, at most all."""
    return int(max(1, min(n_areas, _CENSUS_BLOCK_BYTES // max(width * 8, 1))))


@bounded
@jax.jit
def _census_layouts(layouts, loc, scale, rotation, beta):
    """Per layout of census areas: (positions, covariates in the sample's
    orthogonal units as float32, mask, X·beta, unit counts).

    The simulations read the census in the orthogonal units of the sample's
    covariates (`offset_free_units`: centred by `loc` and `scale`, then times
    `rotation`), in float32 as they cast it, the same in every replicate: so
    it is converted once per bootstrap, and held at half the size of the
    caller's. X·beta of every padded cell is the same in every replicate
    too, so it is formed once as well (`census_fixed_part`; `beta` is in
    the centred units).
    """
    f64 = jax.dtypes.canonicalize_dtype(jnp.float64)

    def orthogonal(X, mask):
        return centred_census(X, mask, loc, scale, rotation).astype(jnp.float32)

    return tuple(
        (idx, orthogonal(X, mask), mask, census_fixed_part(X, mask, loc, scale, beta),
         jnp.sum(mask, axis=1, dtype=f64))
        for idx, X, mask in layouts
    )


@bounded
@partial(jax.jit, static_argnames=("n_pop", "nested", "wide_counters"))
def _ebp_replicate_refits(
    keys,
    X_smp,
    smp_area,
    smp_slot,
    unit_mask,
    max_n,
    smp_area_idx_in_pop,
    beta_hat,
    sigma_u,
    sigma_e,
    design,
    n_i_const,
    max_N,
    n_pop,
    nested=True,
    wide_counters=False,
):
    """The sample side of a batch of EBP replicates: (beta (B, p), sigma_e (B,),
    sigma_u (B,), converged (B,), per sample row the sum of the replicate's
    residuals from its refit (B, rows)).

    The sample's draws are those described in `_run_bootstrap_ebp_batch`,
    which takes the same keys for the census. `nested` says that every
    sample area of the census fits in the census's largest area (`max_N`
    units, a value): its units then carry the errors of their census units.
    This is a program of its own: inside the program of the census and
    Monte Carlo work the refit's iterations ran many times slower than
    alone. Units whose `unit_mask` is 0 have the row past the last, which
    every per-row sum drops, and change nothing for the others, as in
    `_run_bootstrap_bhf_batch`; `max_n` is a value, not a size, and
    `wide_counters` says that the counters need 64 bits.
    """
    n_smp = n_i_const.shape[0]
    pred_smp = X_smp @ beta_hat
    f64 = jax.dtypes.canonicalize_dtype(jnp.float64)
    in_pop = smp_area_idx_in_pop < n_pop
    smp_pos = jnp.where(in_pop, smp_area_idx_in_pop, 0)
    # Rows to read per-row values at: the padding units' row is past the end.
    at_row = jnp.minimum(smp_area, n_smp - 1)
    # Counters of the census draws and of the sample's own draws (64-bit
    # ones give the same draws as 32-bit ones below 2**32).
    ctype = jnp.uint64 if wide_counters else jnp.uint32
    unit_slot = smp_slot.astype(ctype)
    own_cells = smp_area.astype(ctype) * max_n.astype(ctype) + unit_slot

    def gen_sample(key_tuple):
        k_gen_u, k_gen_e = key_tuple[0], key_tuple[1]
        u_star = _standard_normals(k_gen_u, (n_pop,), f64) * sigma_u
        u_smp = _sample_area_effects(k_gen_u, u_star, smp_area_idx_in_pop, in_pop, sigma_u)
        e_own = _normals_at(jax.random.fold_in(k_gen_e, 1), own_cells, f64)
        if nested:
            # The bootstrap sample is nested in the bootstrap census: unit j
            # of a sample area carries the error of unit j of its census row.
            counters = smp_pos[at_row].astype(ctype) * max_N.astype(ctype) + unit_slot
            e_nested = _normals_at(k_gen_e, counters, f64)
            e_smp = jnp.where(in_pop[at_row], e_nested, e_own) * sigma_e
        else:
            e_smp = e_own * sigma_e
        return pred_smp + u_smp[at_row] + e_smp

    batch_y_smp = jax.vmap(gen_sample)(keys)
    # The EBP path always centres: its design carries an intercept.
    beta_boot, sig_e_boot, sig_u_boot, converged = _standardise_and_refit(
        batch_y_smp, smp_area, design, n_i_const, True, unit_mask
    )
    # Per sample area, the sum of every replicate's residuals from its refit.
    batch_sum_r = _area_sums(batch_y_smp - beta_boot @ X_smp.T, smp_area, n_smp)
    return beta_boot, sig_e_boot, sig_u_boot, converged, batch_sum_r


@bounded
@partial(jax.jit, static_argnames=("n_mc", "indicator_fns", "transformation", "wide_counters"))
def _run_bootstrap_ebp_batch(
    keys,
    n_mc,
    refits,
    census,
    max_N,
    rotation_inv,
    smp_area_idx_in_pop,
    sigma_u,
    sigma_e,
    lambda_param,
    shift,
    z,
    n_i_const,
    indicator_fns,
    transformation: str = "boxcox",
    wide_counters=False,
):
    """Squared errors (B, K, n_pop) of every EBP indicator in every replicate.

    `refits` is what `_ebp_replicate_refits` returns for the same keys; the
    sample's draws described here are made there.

    `census` holds the population areas in layouts of their own (size
    buckets), as made by `_census_layouts`; positions None stand for one
    layout of all areas in order, their covariates in the sample's
    orthogonal units; the refits' coefficients are in its centred units
    (`offset_free_units`), and `rotation_inv` carries them into the
    orthogonal ones. Area a's census errors are the draws a * max_N + j of one (n_pop, max_N)
    normal array per replicate, `max_N` (a value) the census's largest area,
    so the draws do not depend on how
    the areas are laid out, nor on how far the layouts are padded: rows at
    positions past the census's areas, and cells past an area's units, are
    padding, whose draws (their counters may overlap others' or wrap) no
    result reads. `wide_counters` says that the counters need 64 bits. The
    sample comes as its units (covariates `X_smp` (n, p), sample
    row `smp_area` and slot `smp_slot` of each, rows in order), and a unit
    draws what it would in a sample padded to `max_n` slots. A sample row
    whose position is n_pop or more is a sample area that the population
    lacks: it takes part in every refit with an area effect and errors of
    its own, and has no estimate.
    """
    n_pop = sum(c[1].shape[0] for c in census)
    f64 = jax.dtypes.canonicalize_dtype(jnp.float64)
    # Counters of the census draws (32-bit ones give the same draws as
    # 64-bit ones below 2**32).
    ctype = jnp.uint64 if wide_counters else jnp.uint32
    max_N = max_N.astype(ctype)

    def layout_truth(k_gen_e, u_star, pos, pred, mask, N):
        """True indicators of one layout's areas, generated a block of areas at a time.

        The last block starts early enough to end at the layout's last area;
        the areas it shares with the block before get the same values twice.
        """
        nb, width = pred.shape
        if pos is None:
            pos = jnp.arange(nb)
        block = _census_block_rows(nb, width)
        n_blocks = -(-nb // block)
        slots = jnp.arange(width, dtype=ctype)

        def one_block(b):
            start = jnp.minimum(b * block, nb - block)
            rows = start + jnp.arange(block)
            area = pos[rows]
            e = _normals_at(k_gen_e, area.astype(ctype)[:, None] * max_N + slots, f64)
            pred_b = jax.lax.dynamic_slice_in_dim(pred, start, block)
            y_pop = pred_b + u_star[area][:, None] + e * sigma_e
            y_true_orig = inverse_transform(y_pop, lambda_param, transformation) - shift
            # The mask may come in a narrower type; its 0/1 values are exact.
            m = jax.lax.dynamic_slice_in_dim(mask, start, block).astype(N.dtype)
            # The truth reads its cells as the simulation does.
            y_true_orig = _back_transformed_outcome(y_true_orig)
            y_true_orig = _finite_padding(y_true_orig, m, indicator_fns)
            n = jax.lax.dynamic_slice_in_dim(N, start, block)
            with _one_population():
                return rows, tuple(fn(y_true_orig, m, n, z) for fn in indicator_fns)

        if n_blocks == 1:
            # A layout within one block needs no loop (and no scatter).
            return pos, one_block(0)[1]
        rows, values = jax.lax.map(one_block, jnp.arange(n_blocks))
        rows = rows.reshape(-1)
        return pos, tuple(jnp.zeros(nb, v.dtype).at[rows].set(v.reshape(-1)) for v in values)

    def census_truth(k_gen_e, u_star):
        # The census enters the errors only through its true indicators:
        # take them layout by layout, so that no whole census is ever held.
        truth = [jnp.zeros(n_pop, f64) for _ in indicator_fns]
        for pos, _, mask, pred, N in census:
            pos, values = layout_truth(k_gen_e, u_star, pos, pred, mask, N)
            truth = [t.at[pos].set(v) for t, v in zip(truth, values)]
        return tuple(truth)

    def gen_truth(key_tuple):
        k_gen_u, k_gen_e = key_tuple[0], key_tuple[1]
        u_star = _standard_normals(k_gen_u, (n_pop,), f64) * sigma_u
        return census_truth(k_gen_e, u_star)

    batch_truth = jax.vmap(gen_truth)(keys)
    beta_boot, sig_e_boot, sig_u_boot, _, batch_sum_r = refits
    sim_keys = keys[:, 2]

    def run_sim(i_k, i_truth, sum_r, i_beta, i_su, i_se):
        n_s_i = n_i_const
        n_safe = jnp.maximum(n_s_i, 1.0)
        gam = i_su**2 / (i_su**2 + i_se**2 / n_safe)
        u_hat = gam * (sum_r / n_safe)
        # Areas without sample keep effect 0 and shrinkage 0: the simulation
        # then draws their whole effect.
        u_pop = _to_population(u_hat, smp_area_idx_in_pop, n_pop)
        g_pop = _to_population(gam, smp_area_idx_in_pop, n_pop)

        acc = [jnp.zeros(n_pop) for _ in indicator_fns]
        # The simulation forms X·beta in float32: in the orthogonal units, so
        # that nearly collinear columns' large coefficients do not cancel there.
        i_beta = rotation_inv @ i_beta
        for b_idx, b_X, b_mask, _, _ in census:
            if b_idx is None:
                acc = list(simulate_ebp_padded(
                    i_k, n_mc, b_X, b_mask, i_beta, u_pop, g_pop, i_su, i_se,
                    lambda_param, shift, z,
                    indicator_fns=indicator_fns, transformation=transformation,
                ))  # fmt: skip
                continue
            # Per-area keys follow the area's position among all n_pop
            # areas, so every bucket may share the replicate's key.
            b_est = simulate_ebp_padded(
                i_k, n_mc, b_X, b_mask, i_beta, u_pop[b_idx], g_pop[b_idx], i_su, i_se,
                lambda_param, shift, z,
                indicator_fns=indicator_fns, transformation=transformation, area_idx=b_idx,
            )
            acc = [a.at[b_idx].set(e) for a, e in zip(acc, b_est)]

        errors = [(acc[k] - i_truth[k]) ** 2 for k in range(len(indicator_fns))]
        return jnp.stack(errors)

    return jax.vmap(run_sim)(
        sim_keys, batch_truth, batch_sum_r, beta_boot, sig_u_boot, sig_e_boot
    )


def _heap_trimmer():
    try:
        return ctypes.CDLL(None).malloc_trim
    except (AttributeError, OSError, TypeError):
        # TypeError: no handle to the running process's own symbols (Windows).
        return None


# glibc keeps the pages of freed blocks below its mmap threshold (which rises
# to 32 MiB as large blocks come and go) for reuse, and the EBP bootstrap frees
# many such blocks per batch: without handing them back the process grows by
# hundreds of MiB over the first batches. Without malloc_trim (another C
# library) nothing is done.
_MALLOC_TRIM = _heap_trimmer()


def _return_freed_memory() -> None:
    if _MALLOC_TRIM is not None:
        _MALLOC_TRIM(0)


def _check_counts(n_reps, batch_size):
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


def _mean_over_replicates(run_batch, rng_key, n_reps, batch_size, progress_bar, msg,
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
    X_smp, smp_area, smp_slot, n_max = _units_of_padded(X_smp_padded, mask_smp)
    return _bootstrap_bhf_units(
        rng_key, n_reps, X_smp, smp_area, smp_slot, n_max, X_pop_means, N_i,
        smp_area_idx_in_pop, beta_hat, sigma_u, sigma_e, batch_size=batch_size,
        progress_bar=progress_bar, has_intercept=has_intercept,
    )


def _bootstrap_bhf_units(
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
    _check_counts(n_reps, batch_size)
    n_rows = int(np.shape(smp_area_idx_in_pop)[0])
    n_units = int(X_smp.shape[0])
    if batch_size is None:
        # Counted on the padded units, so that sizes of one bucket share it.
        batch_size = _bootstrap_batch_size(bucket(n_units), n_reps)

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
    X_pad, area, slot, mask, positions, rows = _padded_units(
        np.asarray(X_smp, dtype=np.float64), smp_area, smp_slot, n_rows,
        smp_area_idx_in_pop, M, pop_rows,
    )
    n_max = int(n_max)
    wide_counters = (rows + 1) * n_max >= 2**32

    log.info("Pre-computing constant design statistics (BHF)...")
    units, X_pop_c, design, sum_X_const, n_i_const = _prepare_sample(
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

    mse = _mean_over_replicates(
        run_batch, rng_key, n_reps, batch_size, progress_bar,
        {"desc": "Bootstrap BHF", "fallback": "Starting BHF Bootstrap"},
    )
    return np.asarray(mse)[:M]


def _resolve_indicators(indicators):
    """Indicator functions and result names in the order given, and the unknown entries.

    A callable keeps its own name (or "custom_<k>", k the number resolved
    before it) and must return one value per area (ValueError otherwise);
    anything else goes through the alias table and the registry. A function
    reached a second time (an alias of an indicator already listed, such as
    "fgt0" beside "headcount", or the same callable again) is left out: it
    would give the same numbers in a second row and a second simulation.
    An entry that resolves to nothing is left out and returned, as the text
    it was looked up by, for the caller to warn about. The EBP estimator
    resolves the caller's list with this same function, so both key their
    per-indicator arrays by the same names.
    """
    resolved_fns, resolved_names, unknown = [], [], []
    for ind in indicators:
        if callable(ind):
            fn = ind
            name = getattr(ind, "__name__", None)
            if name is None:
                name = f"custom_{len(resolved_names)}"
        else:
            key = str(ind).strip().lower().replace(" ", "_")
            name = options.INDICATOR.get(key, str(ind))
            fn = INDICATOR_REGISTRY.get(name)
            if fn is None:
                unknown.append(name)
                continue
        if any(fn is seen for seen in resolved_fns):
            continue
        resolved_fns.append(fn)
        resolved_names.append(name)
    # Results are kept by name: one name for two different functions (two
    # lambdas, or a function named like a built-in indicator) would let one
    # function's estimates and MSEs silently replace the other's.
    first = {}
    for name, fn in zip(resolved_names, resolved_fns):
        if first.setdefault(name, fn) is not fn:
            raise ValueError(
                f"Two different indicator functions are both named {name!r}, so their results "
                "would overwrite each other. Give each function a name of its own "
                "(its __name__)."
            )
    builtin = set(INDICATOR_REGISTRY.values())
    for name, fn in first.items():
        if fn not in builtin:
            check_indicator_shape(fn, name)
    return resolved_fns, resolved_names, unknown


def mse_bootstrap_ebp(
    rng_key,
    n_reps,
    n_mc,
    X_smp_padded,
    mask_smp,
    X_pop_padded,
    mask_pop,
    smp_area_idx_in_pop,
    beta_hat,
    sigma_u,
    sigma_e,
    lambda_param,
    shift,
    z,
    indicators: Sequence[Any],
    batch_size=None,
    progress_bar=True,
    transformation: str = "boxcox",
    pop_buckets=None,
    n_areas=None,
    max_N=None,
) -> Dict[str, jnp.ndarray]:
    """Parametric-bootstrap MSE of the EBP indicators of every population area.

    Returns a dict from indicator name, in resolution order, to one MSE per
    population area; an empty dict when no indicator resolves. With
    `pop_buckets` the census is read from the buckets alone, each replicate's
    census included, so `X_pop_padded` and `mask_pop` may then be None: a
    census padded whole to its largest area is never formed. The buckets
    may be padded to size buckets: `n_areas` is then the census's number of
    areas (rows at positions from `n_areas` on are padding and get no MSE)
    and `max_N` its largest area's units, which the draws follow; by default
    every row is an area and the widest bucket holds the largest. Positions
    in `smp_area_idx_in_pop` of n_pop (the census's areas) or more mark
    sample areas that the population lacks; they take part in every refit.
    """
    X_smp, smp_area, smp_slot, max_n = _units_of_padded(X_smp_padded, mask_smp)
    return _bootstrap_ebp_units(
        rng_key, n_reps, n_mc, X_smp, smp_area, smp_slot, max_n, X_pop_padded, mask_pop,
        smp_area_idx_in_pop, beta_hat, sigma_u, sigma_e, lambda_param, shift, z,
        indicators, batch_size=batch_size, progress_bar=progress_bar,
        transformation=transformation, pop_buckets=pop_buckets, n_areas=n_areas, max_N=max_N,
    )


def _bootstrap_ebp_units(
    rng_key,
    n_reps,
    n_mc,
    X_smp,
    smp_area,
    smp_slot,
    max_n,
    X_pop_padded,
    mask_pop,
    smp_area_idx_in_pop,
    beta_hat,
    sigma_u,
    sigma_e,
    lambda_param,
    shift,
    z,
    indicators,
    batch_size=None,
    progress_bar=True,
    transformation="boxcox",
    pop_buckets=None,
    n_areas=None,
    max_N=None,
):
    """`mse_bootstrap_ebp` of a sample given as its units.

    The sample is laid out as in `_bootstrap_bhf_units`: `X_smp` (n, p),
    `smp_area` (n,) ascending sample rows, `smp_slot` (n,) slots in a padded
    layout of width `max_n`, whose draws the units keep. Replicates, refits
    and simulations work in the sample's centred covariate units, as in the
    BHF bootstrap; the simulations, which form X·beta of the census in
    float32, in their orthogonal rotation (`offset_free_units`).
    """
    if pop_buckets is None:
        layouts = ((None, jax.device_put(X_pop_padded), jax.device_put(mask_pop)),)
    else:
        layouts = tuple((b_idx, b_X, b_mask) for b_idx, b_X, b_mask in pop_buckets)
    if batch_size is None:
        # The memory budget is counted on the cells the replicates work on,
        # padding included: censuses padded to the same size buckets share
        # a batch size, and with it the programs. A replicate's draws follow
        # its index, whatever batch it runs in.
        cells = sum(int(b_mask.shape[0]) * int(b_mask.shape[1]) for _, _, b_mask in layouts)
        batch_size = _bootstrap_batch_size(cells, n_reps, n_mc)

    resolved_fns, resolved_names, unknown = _resolve_indicators(indicators)
    for ind_str in unknown:
        log.warning(f"Skipping unknown indicator: {ind_str}")
    if not resolved_fns:
        return {}
    _check_counts(n_reps, batch_size)
    indicator_fns_tuple = tuple(resolved_fns)

    log.info("Pre-computing constant design statistics (EBP)...")
    n_rows = int(np.shape(smp_area_idx_in_pop)[0])
    # The layouts' rows, padding rows included: the programs' census.
    n_pop = sum(int(b_mask.shape[0]) for _, _, b_mask in layouts)
    n_areas = n_pop if n_areas is None else int(n_areas)
    # The sample goes to the compiled programs as host arrays padded to size
    # buckets (units and sample rows), as in the BHF bootstrap; sample areas
    # outside the census go past every layout row.
    X_pad, area, slot, mask, positions, rows = _padded_units(
        np.asarray(X_smp, dtype=np.float64), smp_area, smp_slot, n_rows,
        smp_area_idx_in_pop, n_areas, n_pop,
    )
    # The refits work in the centred units (in float64, in the main fit's
    # basis); the simulations, which form X·beta of the census in float32,
    # in the orthogonal ones, where no term of it is large however collinear
    # the covariates.
    units, _, design, _, n_i_const = _prepare_sample(
        X_pad, mask, area, np.asarray(beta_hat, dtype=np.float64), None, rows, True,
        orthogonal=True,
    )
    X_c, beta_c = units.X, units.beta
    census = _census_layouts(layouts, units.loc, units.scale, units.rotation, beta_c)
    _return_freed_memory()

    if max_N is None:
        max_N = max(int(c[1].shape[1]) for c in census)
    max_N = int(max_N)
    # Only the sample areas of the census are tied to census units: one that
    # the census lacks draws its errors from its own stream whatever its
    # size, so it must not decide how the others' draws are made.
    in_census = np.asarray(smp_area_idx_in_pop) < n_areas
    rows_n = np.bincount(np.asarray(smp_area), minlength=n_rows)
    nested = max_N >= int(rows_n[in_census].max(initial=0))
    # The counters of the areas' cells and of the sample's own draws; those
    # of padding cells may wrap, whose draws no result reads.
    wide_counters = max(n_areas * max_N, (rows + 1) * int(max_n)) >= 2**32
    max_n = np.asarray(int(max_n), dtype=np.int64)
    # Values, not sizes: censuses whose largest area differs share programs.
    max_N = np.asarray(max_N, dtype=np.int64)

    def run_batch(batch_keys):
        refits = _ebp_replicate_refits(
            batch_keys, X_c, area, slot, mask, max_n, positions, beta_c, sigma_u,
            sigma_e, design, n_i_const, max_N, n_pop=n_pop,
            nested=nested, wide_counters=wide_counters,
        )
        errors = _run_bootstrap_ebp_batch(
            batch_keys,
            n_mc,
            refits,
            census,
            max_N,
            units.rotation_inv,
            positions,
            sigma_u,
            sigma_e,
            lambda_param,
            shift,
            z,
            n_i_const,
            indicator_fns=indicator_fns_tuple,
            transformation=transformation,
            wide_counters=wide_counters,
        )
        return errors, refits[3]

    mse_matrix = _mean_over_replicates(
        run_batch, rng_key, n_reps, batch_size, progress_bar,
        {"desc": "Bootstrap EBP", "fallback": "Starting EBP Bootstrap"},
        after_batch=_return_freed_memory,
    )
    # On the host, so that the slicing compiles nothing per census size.
    mse_matrix = np.asarray(mse_matrix)
    return {name: mse_matrix[k, :n_areas] for k, name in enumerate(resolved_names)}
