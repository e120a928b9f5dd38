import numpy as np
import pytest

from qelvo_sae.kernels.mse.prasad_rao import estimate_mse_prasad_rao


def _setup(m=25, seed=0, D=None, sigma_u2=0.6):
    rng = np.random.default_rng(seed)
    X = np.column_stack([np.ones(m), rng.normal(size=(m, 2))])
    if D is None:
        D = rng.uniform(0.1, 1.5, m)
    y = X @ np.array([1.0, 0.5, -0.3]) + rng.normal(size=m)
    V = sigma_u2 + D
    beta_cov = np.linalg.inv(X.T @ np.diag(1 / V) @ X)
    beta = beta_cov @ X.T @ np.diag(1 / V) @ y
    return X, y, D, beta, sigma_u2, beta_cov


def _textbook(X, y, D, beta, s2, C, method):
    """Area-by-area second-order MSE (Prasad-Rao, Datta-Lahiri corrections)."""
    m = len(y)
    V = s2 + D
    S1, S2 = np.sum(1 / V), np.sum(1 / V**2)
    if method == "FH":
        var_s2 = 2 * m / S1**2
        bias = 2 * (m * S2 - S1**2) / S1**3
    else:
        var_s2 = 2 / S2
        bias = 0.0
        if method == "ML":
            XtV2X = sum(np.outer(X[i], X[i]) / V[i] ** 2 for i in range(m))
            bias = -np.trace(C @ XtV2X) / S2
    out = []
    for i in range(m):
        B = D[i] / (s2 + D[i])
        est = (1 - B) * y[i] + B * (X[i] @ beta)
        g1 = s2 * D[i] / (s2 + D[i])
        g2 = B**2 * (X[i] @ C @ X[i])
        g3 = D[i] ** 2 / (s2 + D[i]) ** 3 * var_s2
        out.append((est, g1 + g2 + 2 * g3 - bias * B**2, g1, g2, g3))
    return [np.array(c) for c in zip(*out)]


@pytest.mark.parametrize("method", ["REML", "ML", "FH"])
def test_matches_textbook_components(method):
    args = _setup()
    got = estimate_mse_prasad_rao(*args, method=method)
    want = _textbook(*args, method)
    assert len(got) == 5
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-12)


def test_ml_bias_term_raises_mse_only():
    args = _setup(seed=4)
    reml = estimate_mse_prasad_rao(*args, method="REML")
    ml = estimate_mse_prasad_rao(*args, method="ML")
    for a, b in zip(reml[:1] + reml[2:], ml[:1] + ml[2:]):
        np.testing.assert_array_equal(a, b)
    assert np.all(ml[1] > reml[1])


def test_unknown_method_drops_g3_and_bias():
    args = _setup(seed=2)
    est, mse, g1, g2, g3 = estimate_mse_prasad_rao(*args, method="reml")
    np.testing.assert_array_equal(g3, np.zeros(len(est)))
    np.testing.assert_allclose(mse, g1 + g2, rtol=0, atol=0)


def test_degenerate_variances():
    X, y, D, beta, _, C = _setup(seed=3)
    # sigma_u^2 = 0: pure synthetic estimate, g3 = var(sigma^2) / D.
    est, mse, g1, g2, g3 = estimate_mse_prasad_rao(X, y, D, beta, 0.0, C)
    np.testing.assert_allclose(est, X @ beta, rtol=1e-14)
    np.testing.assert_array_equal(g1, 0.0)
    np.testing.assert_allclose(g2, np.einsum("ij,jk,ik->i", X, C, X), rtol=1e-12)
    np.testing.assert_allclose(g3, (2.0 / np.sum(1 / D**2)) / D, rtol=1e-12)
    # D = 0: the direct estimate is returned with zero MSE.
    est, mse, g1, g2, g3 = estimate_mse_prasad_rao(X, y, np.zeros_like(D), beta, 0.5, C, "ML")
    np.testing.assert_allclose(est, y, rtol=1e-14)
    for a in (mse, g1, g2, g3):
        np.testing.assert_array_equal(a, 0.0)


@pytest.mark.parametrize("method", ["REML", "ML", "FH"])
def test_area_without_sampling_error_at_zero_sigma_is_the_limit(method):
    # sigma_u^2 = 0 with one D = 0: the textbook terms as sigma_u^2 -> 0 (its
    # own y with MSE 0; the bias terms vanish). The exact area carries no
    # information on sigma_u^2: under REML and ML its variance is that of
    # the other areas, 2 / sum D^-2 over them.
    X, y, D, beta, _, C = _setup(seed=5)
    D[3] = 0.0
    got = estimate_mse_prasad_rao(X, y, D, beta, 0.0, C, method)
    want = _textbook(X, y, D, beta, 1e-13, C, method)
    assert got[0][3] == y[3] and got[1][3] == 0.0
    if method != "FH":
        others = np.arange(len(D)) != 3
        g3 = np.where(others, 2.0 / np.sum(D[others] ** -2.0) / np.where(others, D, 1.0), 0.0)
        want[1] = want[1] - 2 * want[4] + 2 * g3
        want[4] = g3
        assert np.all(got[1][others] > want[2][others] + want[3][others])
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-9, atol=1e-12)


def test_fh_bias_vanishes_with_equal_variances():
    args = _setup(D=np.full(25, 0.4), sigma_u2=0.6)
    fh = estimate_mse_prasad_rao(*args, method="FH")
    reml = estimate_mse_prasad_rao(*args, method="REML")
    for a, b in zip(fh, reml):
        np.testing.assert_allclose(a, b, rtol=1e-12)
