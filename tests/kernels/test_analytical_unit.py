import qelvo_sae  # noqa: F401  (sets the jax defaults before jax loads)

import jax
import numpy as np
import pytest

jax.config.update("jax_enable_x64", True)

from qelvo_sae.kernels.mse.analytical_unit import analytical_mse_bhf  # noqa: E402

S2U, S2E = 0.7, 1.9


@pytest.fixture(scope="module")
def design():
    """A small sample with one unsampled area (the last) and its dense GLS."""
    rng = np.random.default_rng(11)
    m = 6
    n_i = np.array([1, 2, 4, 7, 12, 0])
    area = np.repeat(np.arange(m), n_i)
    n = len(area)
    X = np.column_stack([np.ones(n), rng.normal(size=n), rng.uniform(0, 3, n)])
    Z = (area[:, None] == np.arange(m)[None, :]).astype(float)
    V = S2E * np.eye(n) + S2U * Z @ Z.T
    Vi = np.linalg.inv(V)
    C = np.linalg.inv(X.T @ Vi @ X)
    X_pop = np.column_stack([np.ones(m), rng.normal(size=m), rng.uniform(0, 3, m)])
    X_smp = np.vstack(
        [X[area == i].mean(0) if n_i[i] else np.zeros(3) for i in range(m)]
    )
    return dict(X=X, Z=Z, V=V, Vi=Vi, C=C, n_i=n_i, X_pop=X_pop, X_smp=X_smp)


def _textbook(s2u, s2e, C, X_pop, n_i, cov, X_smp):
    """g1, g2, g3 of the nested-error EBLUP, area by area (Rao & Molina, ch. 7)."""
    g1, g2, g3 = [], [], []
    for i, n in enumerate(n_i):
        if n == 0:
            g1.append(s2u)
            g2.append(X_pop[i] @ C @ X_pop[i])
            g3.append(0.0)
            continue
        gam = s2u / (s2u + s2e / n)
        d = X_pop[i] - gam * X_smp[i]
        g1.append(gam * s2e / n)
        g2.append(d @ C @ d)
        g3.append(
            (s2e**2 * cov[1, 1] + s2u**2 * cov[0, 0] - 2 * s2e * s2u * cov[0, 1])
            / (n**2 * (s2u + s2e / n) ** 3)
        )
    return np.array(g1), np.array(g2), np.array(g3)


# Compiled, as the estimator runs it: one program for each combination of
# the optional arguments, where eagerly every operation compiles its own.
_mse = jax.jit(analytical_mse_bhf)


def _call(d, s2u=S2U, s2e=S2E, cov=None, smp=True):
    return np.asarray(
        _mse(
            s2u, s2e, d["C"], d["X_pop"], np.asarray(d["n_i"], float),
            var_cov_params=cov, X_smp_means=d["X_smp"] if smp else None,
        )
    )


@pytest.mark.parametrize(
    "cov",
    [
        np.array([[0.05, -0.01], [-0.01, 0.12]]),
        np.array([[0.05, 0.0], [0.0, 0.12]]),  # no cross term
        np.array([[0.02, 0.03], [0.07, 0.3]]),  # element [1, 0] is not read
    ],
)
def test_matches_textbook_terms(design, cov):
    d = design
    g1, g2, g3 = _textbook(S2U, S2E, d["C"], d["X_pop"], d["n_i"], cov, d["X_smp"])
    np.testing.assert_allclose(_call(d, cov=cov), g1 + g2 + 2 * g3, rtol=1e-12)
    np.testing.assert_allclose(_call(d), g1 + g2, rtol=1e-12)
    # A zero covariance takes the g3 path and adds nothing.
    np.testing.assert_allclose(_call(d, cov=np.zeros((2, 2))), g1 + g2, rtol=1e-12)
    # Unsampled area: sigma_u^2 plus the synthetic part, never g3.
    x = d["X_pop"][-1]
    assert _call(d, cov=cov)[-1] == pytest.approx(S2U + x @ d["C"] @ x, rel=1e-12)


def test_g1_plus_g2_is_exact_mse_of_blup(design):
    # With known variances the BLUP of X_pop_i'beta + u_i is a fixed linear
    # combination a_i'y; its MSE Var(a_i'y - u_i) follows from V directly.
    d = design
    X, Z, V, Vi, C = d["X"], d["Z"], d["V"], d["Vi"], d["C"]
    P = np.eye(len(X)) - X @ C @ X.T @ Vi
    want = []
    for i in range(len(d["n_i"])):
        a = d["X_pop"][i] @ C @ X.T @ Vi + S2U * Z[:, i] @ Vi @ P
        want.append(a @ V @ a - 2 * S2U * a @ Z[:, i] + S2U)
    np.testing.assert_allclose(_call(d), want, rtol=1e-10)


def test_sample_means_default_and_degenerate_variances(design):
    d = design
    cov = np.array([[0.05, -0.01], [-0.01, 0.12]])
    same = dict(d, X_smp=d["X_pop"])
    np.testing.assert_allclose(_call(same, cov=cov), _call(d, cov=cov, smp=False), rtol=1e-14)

    # No area variance: no shrinkage, g1 = 0, and g3 = var_uu * n_i / sigma_e^2.
    got = _call(d, s2u=0.0, cov=cov, smp=False)
    C, Xp, n = d["C"], d["X_pop"], d["n_i"]
    g2 = np.einsum("ij,jk,ik->i", Xp, C, Xp)
    g3 = np.where(n > 0, cov[1, 1] * n / S2E, 0.0)
    np.testing.assert_allclose(got, g2 + 2 * g3, rtol=1e-12)

    # A very large area: g1 -> sigma_e^2 / n and g2 -> the quadratic form of
    # the difference between population and sample means.
    big = dict(d, n_i=np.full(6, 1e9))
    got = _call(big)
    diff = d["X_pop"] - d["X_smp"]
    np.testing.assert_allclose(
        got, S2E / 1e9 + np.einsum("ij,jk,ik->i", diff, C, diff), rtol=1e-6
    )
