import qelvo_sae  # noqa: F401  (sets the jax defaults before jax loads)

import jax
import jax.numpy as jnp
import numpy as np
import pytest

jax.config.update("jax_enable_x64", True)

import fh_reference as ref  # noqa: E402
from qelvo_sae.kernels.buckets import bucket_mask, padded  # noqa: E402
from qelvo_sae.kernels.optimization.fh import (  # noqa: E402
    MAX_ITER_REACHED,
    NAN_LOSS,
    UNBOUNDED,
    fit_fay_herriot,
    fit_fay_herriot_reml,
    gls_basis,
    moderate_spread,
)

# One compiled program per shape and spread of the sampling variances, for
# both methods: the method, tol and max_iter are values in it, as in the
# estimators. The spread is given as the estimators give it (known on the
# host); the fit that decides it as it runs is compared with this one under
# vmap below.
_FIT = jax.jit(fit_fay_herriot, static_argnames=("moderate",))
REML_ML = [pytest.param(True, id="REML"), pytest.param(False, id="ML")]
_gls_basis = jax.jit(gls_basis)


def _fit(reml, X, y, D, mask=None, **kw):
    """The fit on the areas padded to their size bucket, as the estimators
    run it (given a `mask`, on the rows as given)."""
    if mask is None:
        mask = bucket_mask(len(y), bool)
        X, y, D = padded(X, dtype=float), padded(y, dtype=float), padded(D, 1.0, float)
    return _FIT(None, np.asarray(X, float), np.asarray(y, float), np.asarray(D, float),
                np.asarray(reml), mask=mask, moderate=moderate_spread(D, mask), **kw)


def _s2(res):
    return float(np.exp(2 * float(res.params[-1])))


def _line(m, seed, s2, D):
    """y = 1 + 0.5 x + N(0, s2) + N(0, D)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=m)
    X = np.column_stack([np.ones(m), x])
    y = 1 + 0.5 * x + np.sqrt(s2) * rng.normal(size=m) + np.sqrt(D) * rng.normal(size=m)
    return X, y


def _survey(m, s2, seed, under=1.0):
    """Sampling variances over two orders of magnitude, as in strong-covariate
    applications; `under` < 1 makes the data less variable than D says."""
    rng = np.random.default_rng(seed)
    D = np.exp(rng.uniform(np.log(0.1), np.log(10.0), m))
    X, y = _line(m, seed + 100, s2, under * D)
    return X, y, D


def _two_modes(seed, s2_far):
    """30 precise areas (D = 0.01) near the regression and 30 imprecise ones
    (D = 400) scattered by 400 + s2_far: a profile with a minimum near 0.006 or
    at 0 and another at several hundred."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=60)
    X = np.column_stack([np.ones(60), x])
    D = np.r_[np.full(30, 0.01), np.full(30, 400.0)]
    dev = np.r_[rng.normal(0, np.sqrt(0.013), 30), rng.normal(0, np.sqrt(400 + s2_far), 30)]
    return X, 1 + 0.5 * x + dev, D


def _curvature_in_log_sigma(s2, X, y, D, reml, h=1e-4):
    """Second difference of the reference loss in log sigma_u."""
    f = [ref.loss(s2 * np.exp(2 * t), X, y, D, reml) for t in (-h, 0.0, h)]
    return (f[0] - 2 * f[1] + f[2]) / h**2


@pytest.mark.parametrize("reml", REML_ML)
def test_fit_reaches_independent_optimum(reml):
    X, y, D = _survey(60, 1.0, 3)
    X = np.column_stack([X, np.random.default_rng(4).normal(size=60)])
    res = _fit(reml, X, y, D)
    assert bool(res.success) and int(res.message) == 0
    s2_ref, f_ref = ref.optimum(X, y, D, reml)
    s2 = _s2(res)
    assert s2 == pytest.approx(s2_ref, rel=1e-4)
    assert float(res.fun) == pytest.approx(ref.loss(s2, X, y, D, reml), abs=1e-9)
    assert float(res.fun) == pytest.approx(f_ref, abs=1e-7)

    # Coefficients and their covariance are GLS at the fitted variance.
    beta, C, _ = ref.gls(s2, X, y, D)
    p = X.shape[1]
    np.testing.assert_allclose(res.params[:p], beta, rtol=1e-9)
    H = np.asarray(res.hessian_inv)
    np.testing.assert_allclose(H[:p, :p], C, rtol=1e-8)
    assert np.all(H[:p, p] == 0) and np.all(H[p, :p] == 0)
    # Last diagonal entry: inverse curvature of the loss in log sigma_u.
    assert H[p, p] == pytest.approx(1.0 / _curvature_in_log_sigma(s2, X, y, D, reml), rel=1e-4)


@pytest.mark.parametrize("m,s2,under,seed", [
    (400, 1.0, 1.0, 0),     # ordinary
    (400, 0.05, 1.0, 1),    # area variance far below most sampling variances
    (400, 0.0, 0.7, 2),     # optimum on the boundary
    (5, 0.5, 1.0, 3),       # very few areas
])
@pytest.mark.parametrize("reml", REML_ML)
def test_fit_matches_profile_search_whatever_the_size_of_sigma(reml, m, s2, under, seed):
    X, y, D = _survey(m, s2, seed, under=under)
    res = _fit(reml, X, y, D)
    assert bool(res.success) and int(res.message) == 0
    s2_ref, f_ref = ref.optimum(X, y, D, reml)
    if s2_ref == 0.0:
        assert _s2(res) == 0.0
    else:
        assert _s2(res) == pytest.approx(s2_ref, rel=1e-4)
    assert float(res.fun) == pytest.approx(f_ref, abs=1e-8)


@pytest.mark.parametrize("s2_far,seed", [
    (3000.0, 0),   # global minimum near 0.006, local one near 740
    (3000.0, 1),   # global minimum at 0, local one near 560
    (6000.0, 2),   # global minimum near 2700, local one near 0.0015
])
@pytest.mark.parametrize("reml", REML_ML)
def test_two_minima_give_the_global_one(reml, s2_far, seed):
    X, y, D = _two_modes(seed, s2_far)
    # The constructions do have two minima on a dense scan.
    grid = np.geomspace(1e-5, 1e5, 3000)
    f = ref.losses(grid, X, y, D, reml)
    assert np.sum((f[1:-1] < f[:-2]) & (f[1:-1] < f[2:])) + (f[0] < f[1]) == 2
    res = _fit(reml, X, y, D)
    assert bool(res.success)
    s2_ref, f_ref = ref.optimum(X, y, D, reml, lo=1e-7, hi=1e6, points=6000)
    if s2_ref == 0.0:
        assert _s2(res) == 0.0
    else:
        assert _s2(res) == pytest.approx(s2_ref, rel=1e-4)
    assert float(res.fun) == pytest.approx(f_ref, abs=1e-8)


def _beyond_the_residual_variance():
    """56 imprecise areas (D = 1e4) close to the regression and 4 precise ones
    scattered by 2000: the optimum (about 660) lies above four times the
    least-squares residual variance (about 310)."""
    rng = np.random.default_rng(1)
    x = rng.normal(size=60)
    X = np.column_stack([np.ones(60), x])
    D = np.r_[np.full(56, 1e4), np.full(4, 1.0)]
    y = 1 + 0.5 * x + np.r_[rng.normal(0, 1.0, 56), rng.normal(0, np.sqrt(2000.0), 4)]
    return X, y, D


def _beyond_the_first_scan():
    """Sampling variances of 1e-6 against an area variance of about 1: the
    optimum lies far above the first scan, which the search must widen."""
    D = np.random.default_rng(5).uniform(1e-6, 2e-6, 60)
    X, y = _line(60, 6, 1.0, D)
    return X, y, D


@pytest.mark.parametrize("case", [_beyond_the_residual_variance, _beyond_the_first_scan])
def test_range_decision_does_not_depend_on_tol(case):
    X, y, D = case()
    s2_ref, _ = ref.optimum(X, y, D, True)
    for tol in (0.5, 0.1, 0.02, 1e-4):
        res = _fit(True, X, y, D, tol=tol)
        assert bool(res.success), tol
        assert abs(_s2(res) - s2_ref) <= tol * s2_ref, tol


def test_tol_and_max_iter_bound_the_refinement():
    X, y, D = _survey(400, 0.05, 1)
    s2_ref, _ = ref.optimum(X, y, D, True)
    for tol in (1e-2, 1e-4, 1e-6):
        res = _fit(True, X, y, D, tol=tol)
        assert bool(res.success)
        assert abs(_s2(res) - s2_ref) <= tol * s2_ref, tol
    # Three steps suffice for a loose tolerance but not for a tight one, and
    # one step for neither: reported, not raised.
    assert bool(_fit(True, X, y, D, tol=0.3, max_iter=3).success)
    for tol, max_iter in [(1e-10, 3), (0.3, 1)]:
        res = _fit(True, X, y, D, tol=tol, max_iter=max_iter)
        assert not bool(res.success) and int(res.message) == MAX_ITER_REACHED
        assert np.all(np.isfinite(np.asarray(res.params[:-1])))


@pytest.mark.parametrize("reml", REML_ML)
def test_tol_below_the_floor_of_the_search_holds(reml):
    # Below the square root of the machine epsilon the loss no longer tells
    # values of sigma_u^2 apart (the search stopped some 1e-7 relative from
    # the optimum); its slope does. Against the root of the textbook score:
    # within about 1e-15 D, so 1e-12 relative at sigma_u^2 of D or 1e-3 D and
    # 1e-10 at 1e-5 D, whatever smaller tol.
    rng = np.random.default_rng(16)
    X = np.column_stack([np.ones(60), rng.normal(size=60)])
    z = rng.normal(size=60)
    z -= X @ np.linalg.lstsq(X, z, rcond=None)[0]
    cases = [(*_survey(60, 1.0, seed), 1e-12) for seed in (3, 4)]
    # Equal sampling variances D = 2: the optimum is RSS / (m - p) - D (ML:
    # RSS / m - D), here ratio * D.
    for ratio, bound in [(1e-3, 1e-12), (1e-5, 1e-10)]:
        r = z * np.sqrt(2.0 * (1 + ratio) * (58 if reml else 60) / np.sum(z**2))
        cases.append((X, X @ np.array([1.0, 0.5]) + r, np.full(60, 2.0), bound))
    for X_, y, D, bound in cases:
        for tol in (1e-8, 1e-10, 1e-14):
            res = _fit(reml, X_, y, D, tol=tol)
            assert bool(res.success)
            s2 = _s2(res)
            root = ref.score_root(X_, y, D, reml, s2)
            assert abs(s2 - root) <= bound * root, (tol, bound)


def test_small_area_variance_against_its_closed_form():
    # With equal sampling variances the REML optimum is RSS / (m - p) - D.
    # tol holds relative to sigma_u^2 down to about 1e-3 D; below that the
    # loss tells values apart only to some 5e-8 D (5e-3 relative at 1e-5 D),
    # yet an optimum far below the lowest scan point (1e-4 D) is still found
    # and is not 0.
    rng = np.random.default_rng(16)
    X = np.column_stack([np.ones(60), rng.normal(size=60)])
    z = rng.normal(size=60)
    z -= X @ np.linalg.lstsq(X, z, rcond=None)[0]
    D = np.full(60, 2.0)
    for ratio, bound in [(1e-2, 1e-4), (1e-3, 1e-4), (1e-5, 5e-3), (2e-5, 2.5e-3),
                         (5e-6, 1e-2)]:
        r = z * np.sqrt(2.0 * (1 + ratio) * 58 / np.sum(z**2))
        s2_exact = np.sum(r**2) / 58 - 2.0
        res = _fit(True, X, X @ np.array([1.0, 0.5]) + r, D)
        assert bool(res.success)
        assert abs(_s2(res) - s2_exact) <= bound * s2_exact, ratio


@pytest.mark.parametrize("reml", REML_ML)
def test_exact_zero_when_y_lies_on_the_regression(reml):
    X, y = _line(60, 7, 0.0, 0.0)
    y = y + 1e-6 * np.random.default_rng(8).normal(size=60)
    D = np.ones(60)
    res = _fit(reml, X, y, D)
    assert bool(res.success) and _s2(res) == 0.0
    assert float(res.fun) == pytest.approx(ref.loss(0.0, X, y, D, reml), abs=1e-9)
    np.testing.assert_allclose(res.params[:2], ref.gls(0.0, X, y, D)[0], rtol=1e-9)


@pytest.mark.parametrize("reml", REML_ML)
def test_free_of_units_over_wide_sampling_variances(reml):
    # Sampling variances from 1e-12 to 1e12 around an area variance of 1,
    # in three units of the outcome: sigma_u^2 scales with the square of the
    # unit, the variance of log sigma_u not at all, and both match the
    # reference (the area variance reaches 1e-10 in the smallest unit).
    rng = np.random.default_rng(9)
    D = np.exp(rng.uniform(np.log(1e-12), np.log(1e12), 60))
    X, y = _line(60, 10, 1.0, D)
    s2_ref, _ = ref.optimum(X, y, D, reml)
    var_log_sigma = 1.0 / _curvature_in_log_sigma(s2_ref, X, y, D, reml)
    for c in (1e-5, 1.0, 1e5):
        res = _fit(reml, X, c * y, c**2 * D)
        assert bool(res.success), c
        assert _s2(res) / c**2 == pytest.approx(s2_ref, rel=1e-4), c
        assert float(res.hessian_inv[-1, -1]) == pytest.approx(var_log_sigma, rel=1e-3), c
        np.testing.assert_allclose(res.params[:2] / c, ref.gls(s2_ref, X, y, D)[0], rtol=1e-5)


def test_collinear_columns():
    X, y, D = _survey(60, 1.0, 11)
    base = _fit(True, X, y, D)
    # An exact copy of a column and a multiple of the intercept carry nothing:
    # the same sigma_u^2 and fitted values as without them.
    for extra in (X[:, 1], -3.0 * X[:, 0]):
        X3 = np.column_stack([X, extra])
        res = _fit(True, X3, y, D)
        assert bool(res.success)
        assert _s2(res) == pytest.approx(_s2(base), rel=1e-9)
        np.testing.assert_allclose(X3 @ np.asarray(res.params[:3]), X @ np.asarray(base.params[:2]),
                                   rtol=1e-9)
    # A nearly collinear one (correlation 1 - 7.5e-11) carries a little: the
    # fit is that of the exact reference, not of a ridged design.
    rng = np.random.default_rng(12)
    near = X[:, 1] + np.sqrt(1.5e-10) * rng.normal(size=60)
    X3 = np.column_stack([X, near])
    y3 = y + 0.3 * near
    res = _fit(True, X3, y3, D)
    s2_ref, _ = ref.optimum(X3, y3, D, True)
    assert _s2(res) == pytest.approx(s2_ref, rel=1e-4)
    np.testing.assert_allclose(X3 @ np.asarray(res.params[:3]),
                               X3 @ ref.gls(_s2(res), X3, y3, D)[0], rtol=1e-9)


def test_areas_without_sampling_error():
    X, y, D = _survey(60, 0.0, 13, under=0.5)
    # Area 7 is known exactly and lies on the regression line.
    D[7] = 0.0
    y[7] = X[7] @ np.array([1.0, 0.5])
    # REML: the limit at sigma_u^2 -> 0 is finite and the optimum; the fit
    # passes through the exact area and is GLS over the others.
    res = _fit(True, X, y, D)
    assert bool(res.success) and _s2(res) == 0.0
    tiny = 1e-10 * D[D > 0].min()
    assert ref.loss(tiny, X, y, D, True) < ref.loss(1e3 * tiny, X, y, D, True)
    assert float(res.fun) == pytest.approx(ref.loss(tiny, X, y, D, True), abs=1e-6)
    np.testing.assert_allclose(res.params[:2], ref.gls(tiny, X, y, D)[0], rtol=1e-6)
    assert X[7] @ np.asarray(res.params[:2]) == pytest.approx(y[7], rel=1e-12)
    # ML: log V of that area falls without bound.
    res = _fit(False, X, y, D)
    assert not bool(res.success) and int(res.message) == UNBOUNDED
    assert float(res.fun) == -np.inf

    # Every variance 0: V = sigma_u^2 I, the least-squares residual variance.
    D0 = np.zeros(60)
    for reml in (True, False):
        res = _fit(reml, X, y, D0)
        assert bool(res.success)
        assert _s2(res) == pytest.approx(ref.optimum(X, y, D0, reml, lo=1e-6, hi=1e3)[0],
                                         rel=1e-6)
    # ... and the outcome on a line through them all leaves no maximum.
    res = _fit(True, X, X @ np.array([2.0, -1.0]), D0)
    assert int(res.message) == UNBOUNDED and not bool(res.success)


def test_nan_in_the_data_is_reported():
    X, y, D = _survey(60, 1.0, 14)
    y[3] = np.nan
    res = _fit(True, X, y, D)
    assert not bool(res.success) and int(res.message) == NAN_LOSS


def test_fit_under_jit_and_vmap_equals_single_calls():
    X, y, D = _survey(60, 0.5, 15)
    rng = np.random.default_rng(2)
    ys = y + rng.normal(size=(4, y.size)) * np.array([[0.1], [1.0], [3.0], [0.01]])
    # The design as device arrays: the fit indexes it with traced values.
    Xj, Dj = jnp.asarray(X), jnp.asarray(D)
    batched = jax.jit(jax.vmap(lambda yy: fit_fay_herriot_reml(None, Xj, yy, Dj)))(ys)
    for r in range(ys.shape[0]):
        single = _fit(True, X, ys[r], D)
        np.testing.assert_allclose(batched.params[r], single.params, rtol=1e-8, atol=1e-10)
        assert bool(batched.success[r]) == bool(single.success)


def test_kernels_package_exports():
    import qelvo_sae.kernels as k

    assert k.__all__ == ["fit_fay_herriot_reml", "fit_fay_herriot_ml", "estimate_mse_prasad_rao"]
    ns = {}
    exec("from qelvo_sae.kernels import *", ns)
    assert {n for n in ns if not n.startswith("__")} == set(k.__all__)


def _orders(m, lo, hi, s2, seed):
    """Sampling variances log-uniform over [lo, hi] around an area variance s2."""
    D = np.exp(np.random.default_rng(seed).uniform(np.log(lo), np.log(hi), m))
    X, y = _line(m, seed + 1, s2, D)
    return X, y, D


@pytest.mark.parametrize("m,lo,hi,s2,seed", [
    (80, 1e-11, 1e11, 0.0, 47),   # the closed form of the residual term cancels here
    (20, 1e-9, 9e9, 1.0, 45),
])
@pytest.mark.parametrize("reml", REML_ML)
def test_sampling_variances_over_twenty_orders_against_qr_profile(reml, m, lo, hi, s2, seed):
    X, y, D = _orders(m, lo, hi, s2, seed)
    res = _fit(reml, X, y, D)
    assert bool(res.success)
    s2_ref, f_ref = ref.optimum(X, y, D, reml, exact=True)
    s2_fit = _s2(res)
    assert s2_fit == pytest.approx(s2_ref, rel=1e-4)
    assert float(res.fun) == pytest.approx(ref.loss(s2_fit, X, y, D, reml), rel=1e-12, abs=1e-9)
    assert float(res.fun) == pytest.approx(f_ref, abs=1e-7)
    # GLS coefficients and covariance at the fitted variance, as the QR gives them.
    beta, C, _ = ref.gls(s2_fit, X, y, D)
    se = np.sqrt(np.diag(C))
    assert np.all(np.abs(np.asarray(res.params[:2]) - beta) <= 1e-6 * se)
    np.testing.assert_allclose(np.asarray(res.hessian_inv)[:2, :2], C, rtol=1e-6)


def _two_sharp_minima():
    """8,500 precise areas (D = 1e-4, area effects sd 0.53) and 1,500 imprecise
    ones (D = 1e4, sd 881): minima near 0.28 and 95,000, each narrower than
    the scan's step, the upper one about 90 lower than the other."""
    rng = np.random.default_rng(0)
    x = rng.normal(size=10_000)
    X = np.column_stack([np.ones(10_000), x])
    D = np.r_[np.full(8_500, 1e-4), np.full(1_500, 1e4)]
    dev = np.r_[rng.normal(0, 0.53, 8_500), rng.normal(0, 881.0, 1_500)]
    return X, 1 + 0.5 * x + dev + np.sqrt(D) * rng.normal(size=10_000), D


@pytest.mark.parametrize("reml", REML_ML)
def test_two_minima_narrower_than_the_scan_step(reml):
    X, y, D = _two_sharp_minima()
    res = _fit(reml, X, y, D)
    assert bool(res.success)
    s2_ref, f_ref = ref.optimum(X, y, D, reml, lo=1e-3, hi=1e8, points=4000)
    assert s2_ref > 1e4
    assert _s2(res) == pytest.approx(s2_ref, rel=1e-4)
    assert float(res.fun) == pytest.approx(f_ref, rel=1e-10)


def _pad(X, y, D, size):
    """Rows padded to `size` with values that would change any fit that read them."""
    n = len(y)
    mask = np.arange(size) < n
    X_pad = np.vstack([X, np.full((size - n, X.shape[1]), 7.0)])
    return X_pad, np.r_[y, np.full(size - n, 1e3)], np.r_[D, np.full(size - n, 1e-9)], mask


@pytest.mark.parametrize("reml", REML_ML)
def test_padded_rows_count_nowhere(reml):
    # Ordinary variances (normal equations), and an area without sampling
    # error beside variances over many orders (QR).
    cases = [_survey(41, 0.5, 17), _orders(41, 1e-8, 1e8, 1.0, 18)]
    cases[1][2][5] = 0.0
    for X, y, D in cases:
        plain = _fit(reml, X, y, D, mask=np.ones(41, bool))
        junk = _fit(reml, *_pad(X, y, D, 64))
        for a, b in zip(plain[:3], junk[:3]):
            np.testing.assert_allclose(np.asarray(b), np.asarray(a), rtol=1e-12, atol=1e-300)
        assert int(plain.message) == int(junk.message)
        s2 = np.exp(2.0 * np.asarray(plain.params[-1]))
        g_plain = _gls_basis(s2, X, y, D)
        g_pad = _gls_basis(s2, *_pad(X, y, D, 64))
        # The same fitted means and leverages (the basis may turn its signs).
        for g in (g_plain, g_pad):
            assert np.all(np.isfinite(np.asarray(g.T)))
        T0, T1 = np.asarray(g_plain.T), np.asarray(g_pad.T)[:41]
        np.testing.assert_allclose(T1 @ np.asarray(g_pad.coef), T0 @ np.asarray(g_plain.coef),
                                   rtol=1e-12)
        lev = [np.einsum("ij,jk,ik->i", T, np.asarray(g.cov_coef), T)
               for T, g in ((T0, g_plain), (T1, g_pad))]
        np.testing.assert_allclose(lev[1], lev[0], rtol=1e-11)
        assert np.all(np.asarray(g_pad.T)[41:] == 0)


@pytest.mark.parametrize("delta", [1e-9, 1e-8, 1e-7])
def test_nearly_collinear_directions_are_fitted(delta):
    # x2 = x1 + delta noise: a singular value about delta / 2 of the largest,
    # far above rounding. The outcome depends on that direction, so a fit
    # that dropped it would miss the exact (QR) optimum.
    rng = np.random.default_rng(50)
    x1, noise = rng.normal(size=(2, 60))
    X = np.column_stack([np.ones(60), x1, x1 + delta * noise])
    D = rng.uniform(0.5, 1.5, 60)
    y = 1 + x1 + 2.0 * noise + rng.normal(size=60) + np.sqrt(D) * rng.normal(size=60)
    s = np.linalg.svd(X, compute_uv=False)
    assert 1e-10 < s[-1] / s[0] < 1e-6
    res = _fit(True, X, y, D)
    assert bool(res.success)
    s2_ref, f_ref = ref.optimum(X, y, D, True, exact=True)
    assert _s2(res) == pytest.approx(s2_ref, rel=1e-4)
    assert float(res.fun) == pytest.approx(f_ref, rel=1e-7)
