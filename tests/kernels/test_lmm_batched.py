"""The batched REML refit of the bootstraps' replicates, against the dense REML fit."""

import qelvo_sae  # noqa: F401  (sets the jax defaults before jax loads)

import jax
import jax.numpy as jnp
import numpy as np
import pytest

jax.config.update("jax_enable_x64", True)

from nested_error_reference import (  # noqa: E402
    _dense_reml, _nll_and_beta, _nll_rounding, _pad, _profile_slopes,
)
from qelvo_sae.kernels.optimization import lmm_batched as lb  # noqa: E402


# ---------------------------------------------------------------------------
# Design statistics and the batched Newton refit
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def refit_case():
    rng = np.random.default_rng(11)
    counts = [3, 5, 0, 4, 7, 2]  # one area without units
    X, mask = _pad(rng, counts, 8, p=3)
    u = rng.normal(size=len(counts)) * 0.8
    ys = []
    for r in range(3):
        e = rng.normal(size=mask.shape) * 0.6
        ys.append((X @ np.array([1.0, 0.5, -0.3]) + u[:, None] * (r + 1) + e) * mask)
    return X, mask, np.stack(ys)


# One program for the batches of three replicates below: the step limit is
# a value in it.
_newton_refit = jax.jit(lb.fit_lmm_reml_newton_batched, static_argnames=("p",))


def _refit(X, mask, Y, max_iter=lb._REFIT_MAX_ITER):
    Xt_X, sum_X, n_i = lb.precompute_design_stats(jnp.array(X), jnp.array(mask))
    Y = jnp.array(Y)
    Xt_y = jnp.einsum("ijk,bij->bk", jnp.array(X), Y)
    return _newton_refit(
        Xt_y, Xt_X, sum_X, Y.sum(axis=2), (Y**2).sum(axis=(1, 2)), n_i, X.shape[-1],
        max_iter=np.int32(max_iter),
    )


def _units_of(X, mask, Y):
    rows, cols = np.nonzero(mask)
    return X[rows, cols], Y[:, rows, cols], rows


def test_design_stats_ignore_padding(refit_case):
    X, mask, _ = refit_case
    Xt_X, sum_X, n_i = lb.precompute_design_stats(jnp.array(X), jnp.array(mask))
    Xz = X * mask[:, :, None]
    rows, cols = np.nonzero(mask)
    np.testing.assert_allclose(Xt_X, X[rows, cols].T @ X[rows, cols], rtol=1e-13)
    np.testing.assert_allclose(sum_X, Xz.sum(axis=1), rtol=1e-13)
    np.testing.assert_array_equal(n_i, [3, 5, 0, 4, 7, 2])
    assert not np.any(sum_X[2])
    for a, b in zip(lb.precompute_design_stats(jnp.array(Xz), jnp.array(mask)),
                    (Xt_X, sum_X, n_i)):
        np.testing.assert_allclose(a, b, rtol=1e-13)


def test_newton_refit_reaches_dense_reml_optimum(refit_case):
    X, mask, Y = refit_case
    betas, se, su, converged = _refit(X, mask, Y)
    assert np.all(converged)
    se_ref, su_ref, b_ref, _, _ = _dense_reml(*_units_of(X, mask, Y))
    np.testing.assert_allclose(np.c_[se, su], np.c_[se_ref, su_ref], rtol=1e-6)
    np.testing.assert_allclose(betas, b_ref, rtol=1e-6, atol=1e-8)
    # A replicate's fit does not depend on the rest of the batch.
    b1, se1, su1, _ = _refit(X, mask, np.stack([Y[1], 2.0 * Y[0], -Y[2]]))
    np.testing.assert_allclose(b1[0], betas[1], rtol=1e-10)
    np.testing.assert_allclose([se1[0], su1[0]], [se[1], su[1]], rtol=1e-10)


@pytest.mark.parametrize("case", ["aliased", "nearly collinear"])
def test_refit_handles_columns_as_the_main_fit_does(refit_case, case):
    """The refit works in the main fit's orthonormal basis: a column that an
    earlier one reproduces leaves the fit of the design without it, and
    x2 = x1 + 1e-5 noise with an effect of its own along the difference gets
    its exact GLS fit, as on the reparametrised design [1, x1, x2 - x1] that
    spans the same space. (A ridge of 1e-10 of the diagonal all but dropped
    that direction, and the variances took its effect.)"""
    X, mask, Y = refit_case
    X = X.copy()
    if case == "aliased":
        X[..., 2] = 2.0 * X[..., 1]
        Y = Y.copy()
        ref_cols = X[..., :2]
    else:
        noise = np.random.default_rng(5).normal(size=mask.shape)
        X[..., 2] = X[..., 1] + 1e-5 * noise
        diff = X[..., 2] - X[..., 1]  # exact: the two are within a factor 2
        Y = (Y + 0.5e5 * diff[None]) * mask
        ref_cols = np.concatenate([X[..., :2], diff[..., None]], axis=-1)
    betas, se, su, converged = _refit(X, mask, Y)
    assert np.all(converged)
    X_u, Y_u, rows = _units_of(X, mask, Y)
    R_u = _units_of(ref_cols, mask, Y)[0]
    se_ref, su_ref, b_ref, _, _ = _dense_reml(R_u, Y_u, rows)
    # The design's statistics come as raw sums (X'X of a condition near
    # 1e10): about 1e-6 of the difference's effect is rounding.
    np.testing.assert_allclose(np.c_[se, su], np.c_[se_ref, su_ref], rtol=1e-5)
    np.testing.assert_allclose(betas @ X_u.T, b_ref @ R_u.T, rtol=1e-5, atol=1e-5)


def test_refit_starts_from_the_profile_and_fails_on_a_zero_outcome(refit_case):
    X, mask, Y = refit_case
    Y = Y.copy()
    Y[2] = 0.0
    # Without Newton steps the refit stops where it starts: the lowest point
    # of its profile over the variance ratio, close to the global optimum,
    # with the GLS coefficients of that point.
    betas, se, su, converged = _refit(X, mask, Y, max_iter=0)
    assert not np.any(converged)
    X_u, Y_u, rows = _units_of(X, mask, Y)
    _, _, _, nll_ref, (ev, Q, QX) = _dense_reml(X_u, Y_u[:2], rows)
    for r in range(2):
        nll, beta = _nll_and_beta(se[r], su[r], ev, QX, Q.T @ Y_u[r])
        assert nll_ref[r] <= nll < nll_ref[r] + 1e-4
        # Plain GLS at those variances (no ridge).
        np.testing.assert_allclose(betas[r], beta, rtol=1e-8)
    np.testing.assert_array_equal(betas[2], 0.0)
    # An outcome of zeros has no optimum (the likelihood grows without bound
    # as both sigmas shrink): that replicate, and only it, is reported.
    converged = _refit(X, mask, Y)[3]
    assert converged.tolist() == [True, True, False]


# The refit of replicates generated from the fitted model, across the
# intra-class correlations that surveys meet.
ICCS = (0.0, 0.05, 0.3, 0.9, 0.99, 0.9999)
ICC_REPS = 3

_refit_units = jax.jit(lb.standardise_and_refit, static_argnames=("centre",))


def _refit_layout(X, Y, rows):
    """The bootstraps' refit of outcomes Y (R, n) of units with covariates X (n, p)
    in sample rows `rows` (ascending)."""
    n_rows = int(rows.max()) + 1
    X, rows = jnp.array(X), jnp.array(rows, jnp.int32)
    design, _, n_i = lb.unit_design_stats(X, rows, n_rows)
    out = _refit_units(jnp.array(Y), rows, design, n_i, centre=True)
    return [np.asarray(a) for a in out]


def _check_global_optima(X, Y, rows, got, gamma_atol=1e-7):
    """Every refit is converged, at its replicate's global REML optimum (no lower
    point anywhere, sigma_u = 0 included), with that optimum's shrinkage factors.

    Each check asks for what the objective resolves. The refit's objective,
    valued by the reference, is at most the objective's rounding above the
    reference's optimum. Where the profile over the variance ratio curves by c
    in log lambda, a move of dt raises it by c dt^2 / 2, so that rounding hides
    moves up to sqrt(2 rounding / c): each argument may differ by what a move
    of that span makes of it, or by a fixed tolerance where that is wider (at
    the boundary sigma_u = 0, and wherever the profile is well curved). Where
    it is flat to rounding (a curvature near 1e-4), the span nears 1e-4, and
    within it the reference's optimum moves with numpy's thread count."""
    beta, se, su, converged = got
    se_ref, su_ref, b_ref, nll_ref, (ev, Q, QX) = _dense_reml(X, Y, rows)
    n = np.bincount(rows)
    QY = Q.T @ Y.T
    reps = range(len(Y))
    nll = np.array([_nll_and_beta(se[r], su[r], ev, QX, QY[:, r])[0] for r in reps])
    rounding = np.array([_nll_rounding(se_ref[r], su_ref[r], ev, QX, QY[:, r]) for r in reps])
    excess = (nll - nll_ref) / rounding
    off = np.flatnonzero(excess > 1.0)
    assert off.size == 0, (f"replicates {off} above their optimum by up to {excess.max():.3g} "
                           f"times the objective's rounding")
    assert np.all(converged)

    # The span in log lambda that rounding leaves, and how far it moves log
    # sigma_e and beta along the profile; none at the boundary sigma_u = 0.
    lam_ref = (su_ref / se_ref) ** 2
    span, dlog_se, dbeta = np.zeros(len(Y)), np.zeros(len(Y)), np.zeros_like(b_ref)
    for r in np.flatnonzero(lam_ref > 0.0):
        curv, dlog_se[r], dbeta[r] = _profile_slopes(lam_ref[r], ev, QX, QY[:, r])
        assert curv > 0.0, f"replicate {r}: the reference is at no minimum"
        span[r] = np.sqrt(2.0 * rounding[r] / curv)

    def check(name, got, ref, tol):
        ratio = (np.abs(got - ref) / tol).reshape(len(Y), -1).max(axis=1)
        off = np.flatnonzero(ratio > 1.0)
        assert off.size == 0, (
            f"{name} of replicates {off} off by up to {ratio.max():.3g} tolerances")

    check("sigma_e", np.log(se), np.log(se_ref), np.maximum(1e-6, np.abs(dlog_se) * span))
    # gamma_i = lambda n_i / (1 + lambda n_i) moves by gamma_i (1 - gamma_i) dt.
    gamma = su[:, None] ** 2 / (su[:, None] ** 2 + se[:, None] ** 2 / n)
    gamma_ref = su_ref[:, None] ** 2 / (su_ref[:, None] ** 2 + se_ref[:, None] ** 2 / n)
    check("gamma", gamma, gamma_ref, np.maximum(1e-5 * gamma_ref + gamma_atol,
                                                gamma_ref * (1.0 - gamma_ref) * span[:, None]))
    check("beta", beta, b_ref, np.maximum(1e-6 * np.abs(b_ref) + 1e-8 * np.abs(b_ref).max(),
                                          np.abs(dbeta) * span[:, None]))


@pytest.fixture(scope="module")
def icc_case():
    rng = np.random.default_rng(9)
    # Many small areas and one that holds about half of the sample.
    counts = np.r_[rng.integers(2, 11, 29), 150]
    X, mask = _pad(rng, counts, counts.max())
    sigma_e = np.repeat(0.5, len(ICCS) * ICC_REPS)
    icc = np.repeat(ICCS, ICC_REPS)
    sigma_u = sigma_e * np.sqrt(icc / (1.0 - icc))
    u = rng.normal(size=(len(sigma_u), len(counts))) * sigma_u[:, None]
    e = rng.normal(size=(len(sigma_u),) + mask.shape) * sigma_e[:, None, None]
    X_u, Y_u, rows = _units_of(X, mask, (X @ np.array([3.0, 1.5]) + u[:, :, None] + e) * mask)
    return X_u, Y_u, rows, _refit_layout(X_u, Y_u, rows)


@pytest.mark.parametrize("k", range(len(ICCS)), ids=[f"icc={c}" for c in ICCS])
def test_refit_reaches_dense_reml_optimum_at_every_icc(icc_case, k):
    X, Y, rows, got = icc_case
    sel = slice(k * ICC_REPS, (k + 1) * ICC_REPS)
    _check_global_optima(X, Y[sel], rows, [g[sel] for g in got])


# Samples in which one area (a capital) holds most of the units: the REML
# profile over sigma_u^2 / sigma_e^2 can then have two minima, one at or near
# sigma_u = 0 that the capital pins down and one further in that the small
# areas favour. A search that starts on the wrong side of the hump between
# them walks to the boundary and reports converged.
CAPITALS = {
    # 300 units in one area, 30 of one or two units; sigma_u = 0.15, sigma_e = 1.
    "300+30": (np.r_[300, np.random.default_rng(4).integers(1, 3, 30)], 0.15, 1.0),
    # 2,000 units in one area, 50 of two to five; no area effect, sigma_e = 2.
    "2000+50": (np.r_[2000, np.random.default_rng(1).integers(2, 6, 50)], 0.0, 2.0),
}


@pytest.mark.parametrize("layout", CAPITALS)
def test_capital_refits_reach_their_global_optimum(layout):
    counts, s_u, s_e = CAPITALS[layout]
    rng = np.random.default_rng(2)
    rows = np.repeat(np.arange(len(counts)), counts)
    X = np.column_stack([np.ones(len(rows)), rng.normal(size=len(rows))])
    Y = (X @ np.array([1.0, 0.5]) + rng.normal(size=(200, len(counts)))[:, rows] * s_u
         + rng.normal(size=(200, len(rows))) * s_e)
    got = _refit_layout(X, Y, rows)
    # Both kinds of optimum occur in these replicates.
    gamma_max = got[2] ** 2 * counts[0] / (got[2] ** 2 * counts[0] + got[1] ** 2)
    assert 0.2 < np.mean(gamma_max < 1e-9) < 0.8
    _check_global_optima(X, Y, rows, got)
