import qelvo_sae  # noqa: F401  (sets the jax defaults before jax loads)

import jax
import numpy as np
import pytest
import scipy.optimize
from scipy.optimize import minimize
from scipy.stats import boxcox as sp_boxcox

jax.config.update("jax_enable_x64", True)

from qelvo_sae.kernels.transformations import estimation  # noqa: E402
from qelvo_sae.kernels.transformations.estimation import estimate_boxcox_lambda  # noqa: E402
from qelvo_sae.models.ebp import transform_outcome  # noqa: E402
from qelvo_sae.models.nested_error import Sample  # noqa: E402


def _nested(m, n, seed, sigma_u=0.4, sigma_e=0.6):
    """Nested-error data on the transformed scale: eta = X beta + u + e."""
    rng = np.random.default_rng(seed)
    area = np.sort(rng.integers(0, m, n))
    area[:m] = np.arange(m)  # every area sampled
    x = rng.normal(size=n)
    X = np.column_stack([np.ones(n), x])
    eta = 2.0 + 0.5 * x + rng.normal(0, sigma_u, m)[area] + rng.normal(0, sigma_e, n)
    return X, eta, area


@pytest.fixture(scope="module")
def data():
    return _nested(30, 600, seed=3)


def test_recovers_log_and_square_root_transforms(data):
    X, eta, area = data
    lam_log = estimate_boxcox_lambda(X, np.exp(eta), area, 30)
    assert isinstance(lam_log, float)
    assert abs(lam_log) < 0.1
    # (y**0.5 - 1)/0.5 = eta, so y = (0.5*eta + 1)**2 (0.5*eta + 1 > 0 here).
    assert (0.5 * eta + 1).min() > 0
    lam_sqrt = estimate_boxcox_lambda(X, (0.5 * eta + 1) ** 2, area, 30)
    assert abs(lam_sqrt - 0.5) < 0.1


def _capture_objective(monkeypatch):
    # The objective is a closure of the search: catch it at the one place
    # it leaves the function, the call of the bounded minimiser.
    caught = {}

    def fake_minimize_scalar(fun, bounds, method, options):
        caught.update(fun=fun, bounds=bounds, method=method, options=options)
        return scipy.optimize.OptimizeResult(x=np.float64(sum(bounds) / 2))

    monkeypatch.setattr(scipy.optimize, "minimize_scalar", fake_minimize_scalar)
    return caught


def _dense_reml_neg2ll(theta, X, y, area):
    """-2 REML log-likelihood with V formed explicitly, no constant terms."""
    s2e, s2u = np.exp(2 * theta)
    Z = (area[:, None] == np.arange(area.max() + 1)[None, :]).astype(float)
    V = s2e * np.eye(len(y)) + s2u * Z @ Z.T
    Vi = np.linalg.inv(V)
    A = X.T @ Vi @ X
    beta = np.linalg.solve(A, X.T @ Vi @ y)
    r = y - X @ beta
    return np.linalg.slogdet(V)[1] + np.linalg.slogdet(A)[1] + r @ Vi @ r


def test_profile_likelihood_matches_dense_reml(monkeypatch):
    # Small enough that the dense algebra stays cheap; at some of these
    # lambdas the area variance sits at its lower boundary.
    X, eta, area = _nested(8, 64, seed=8, sigma_u=0.6)
    y = np.exp(0.8 * eta)
    caught = _capture_objective(monkeypatch)
    assert estimate_boxcox_lambda(X, y, area, 8, interval=(-1.0, 1.5)) == 0.25
    assert caught["bounds"] == (-1.0, 1.5)
    assert caught["method"] == "bounded" and caught["options"] == {"xatol": 1e-3}

    n, p = X.shape
    for lam in (-0.5, 0.0, 0.3, 1.0):
        yt = sp_boxcox(y, lmbda=lam)
        best = minimize(
            _dense_reml_neg2ll,
            x0=[-0.5, -0.5],
            args=(X, yt, area),
            method="Nelder-Mead",
            options={"xatol": 1e-9, "fatol": 1e-11, "maxiter": 4000},
        )
        jacobian = (lam - 1.0) * np.log(y).sum()
        dense_profile = -0.5 * best.fun + jacobian
        # The objective carries the REML fit of the standardised outcome back
        # with n*log(sd), as a full likelihood would; the REML likelihood of
        # y_trans itself scales with (n - p)*log(sd). The two differ by
        # exactly p*log(sd) at every lambda, and the n form is what keeps the
        # estimate free of the outcome's unit (checked below).
        expected = dense_profile - p * np.log(np.std(yt))
        got = -float(caught["fun"](lam))
        assert got == pytest.approx(expected, abs=2e-4), lam


def test_estimate_does_not_depend_on_the_outcome_unit():
    X, eta, area = _nested(8, 64, seed=8, sigma_u=0.6)
    y = np.exp(0.8 * eta)
    lams = [estimate_boxcox_lambda(X, c * y, area, 8) for c in (1.0, 0.01, 1000.0)]
    np.testing.assert_allclose(lams, lams[0], atol=1e-6)


def test_failed_inner_fit_scores_penalty(monkeypatch, data):
    X, eta, area = data
    real_fit = estimation.fit_lmm_reml

    def failing_fit(*args, **kwargs):
        return real_fit(*args, **kwargs)._replace(success=np.bool_(False))

    monkeypatch.setattr(estimation, "fit_lmm_reml", failing_fit)
    caught = _capture_objective(monkeypatch)
    estimate_boxcox_lambda(X, np.exp(eta), area, 30)
    assert caught["fun"](0.3) == 1e12
    monkeypatch.undo()

    # With every fit failing the search is flat and still returns a float in
    # the interval, without raising.
    monkeypatch.setattr(estimation, "fit_lmm_reml", failing_fit)
    lam = estimate_boxcox_lambda(X, np.exp(eta), area, 30, interval=(-1.0, 1.0))
    assert isinstance(lam, float) and -1.0 <= lam <= 1.0


def test_degenerate_outcomes_and_intervals(data):
    X, eta, area = data
    y = np.exp(eta)
    # A caller's interval is searched as given: log-normal data ends at its
    # lower edge when 0 lies outside it.
    lam = estimate_boxcox_lambda(X, y, area, 30, interval=(0.2, 0.8))
    assert 0.2 <= lam < 0.21
    # Zero and negative outcomes are floored at 1e-6, not turned into NaN.
    y_bad = y.copy()
    y_bad[:5] = [0.0, -1.0, 0.0, -3.0, 1e-9]
    lam = estimate_boxcox_lambda(X, y_bad, area, 30)
    assert np.isfinite(lam) and -2.0 <= lam <= 2.0
    # A constant outcome has no scale to remove and raises nothing.
    lam = estimate_boxcox_lambda(X, np.full(600, 3.0), area, 30)
    assert isinstance(lam, float) and -2.0 <= lam <= 2.0
    with pytest.raises(ValueError):
        estimate_boxcox_lambda(X, y, area, 30, interval=(1.0, -1.0))


def _lambda_of_model(X, y, area):
    """The EBP's Box-Cox estimate for the covariates X (no intercept column)."""
    m = int(area.max()) + 1
    names = [f"x{j}" for j in range(X.shape[1])]
    sample = Sample(y, X, names, None, None, None, np.arange(m), area)
    return transform_outcome(sample, "y", "boxcox", None, (-2.0, 2.0), 0.0)[1]


def test_model_search_fits_the_design_the_model_identifies(data):
    # Constant, aliased and nearly aliased columns (1e-11 of their spread
    # apart: below the fit's cutoff) are dropped from the fit; the search
    # must fit that same design, and its result must not depend on the
    # covariates' units or offsets.
    X, eta, area = data
    x = X[:, 1]
    y = np.exp(eta)
    noise = np.random.default_rng(0).normal(size=len(x))
    reference = _lambda_of_model(x[:, None], y, area)
    # Against the search itself on the reduced, standardised design.
    standardised = np.column_stack([np.ones(len(x)), (x - x.mean()) / x.std()])
    assert reference == estimate_boxcox_lambda(standardised, y, area, 30)
    for extra in (np.full(len(x), 0.1), np.full(len(x), 1e6 + 0.1), 2.0 * x - 3.0,
                  x + 1e-11 * x.std() * noise):
        got = _lambda_of_model(np.column_stack([x, extra]), y, area)
        assert got == pytest.approx(reference, rel=0, abs=1e-11)
    for scaled in (1e-4 * x, 1e4 * x, x + 1e6):
        got = _lambda_of_model(scaled[:, None], y, area)
        assert got == pytest.approx(reference, rel=0, abs=1e-9)


@pytest.mark.parametrize("eps", [3e-7, 3e-9])
def test_model_search_fits_a_nearly_collinear_column_as_its_reparametrised_design(data, eps):
    # x2 = x + eps z, z noise of its own that enters the outcome: the search
    # fits the standardised [1, x, x2], whose column space is that of the
    # well conditioned [1, x, z], and finds that design's parameter. (With
    # less than 1e-6 of x2 outside [1, x] it used to drop x2 and find the
    # parameter of [1, x].)
    X, eta, area = data
    x = X[:, 1]
    x2 = x + eps * np.random.default_rng(1).normal(size=len(x))
    z = (x2 - x) / eps  # read back: [1, x, x2] = [1, x, z] M exactly
    y = np.exp(eta + 0.3 * z)
    reference = _lambda_of_model(np.column_stack([x, z]), y, area)
    assert abs(reference - _lambda_of_model(x[:, None], y, area)) > 0.01
    got = _lambda_of_model(np.column_stack([x, x2]), y, area)
    assert got == pytest.approx(reference, rel=0, abs=1e-6)
