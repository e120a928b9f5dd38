import qelvo_sae  # noqa: F401  (sets the jax defaults before jax loads)

import jax
import jax.numpy as jnp
import numpy as np
import pytest

jax.config.update("jax_enable_x64", True)

from qelvo_sae.kernels.prediction import predict_unit_eblup  # noqa: E402

BETA = np.array([0.5, -1.0])


@pytest.fixture(scope="module")
def sample():
    # Five area slots; slot 3 has no unit, slot 1 a single one.
    rng = np.random.default_rng(3)
    area = np.array([0, 0, 0, 1, 2, 2, 4, 4, 4, 4])
    X = np.column_stack([np.ones(len(area)), rng.normal(size=len(area))])
    y = X @ BETA + rng.normal(size=len(area))
    return X, y, area


def _predict(X, y, area, sigma_u, sigma_e, beta=BETA, m=5):
    u, g = predict_unit_eblup(
        jnp.asarray(X), jnp.asarray(y), jnp.asarray(beta), sigma_u, sigma_e,
        jnp.asarray(area), m,
    )
    return np.asarray(u), np.asarray(g)


def test_matches_dense_blup(sample):
    X, y, area = sample
    su, se = 0.8, 1.3
    Z = (area[:, None] == np.arange(5)[None, :]).astype(float)
    V = se**2 * np.eye(len(y)) + su**2 * Z @ Z.T
    want_u = su**2 * Z.T @ np.linalg.solve(V, y - X @ BETA)
    n = Z.sum(0)
    want_g = np.where(n > 0, su**2 / (su**2 + se**2 / np.maximum(n, 1)), 0.0)
    u, g = _predict(X, y, area, su, se)
    np.testing.assert_allclose(u, want_u, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(g, want_g, rtol=1e-14)
    assert u[3] == 0.0 and g[3] == 0.0


def test_limiting_variances(sample):
    X, y, area = sample
    r = y - X @ BETA
    mean_r = np.array([r[area == i].mean() if np.any(area == i) else 0.0 for i in range(5)])
    sampled = np.isin(np.arange(5), area)

    u, g = _predict(X, y, area, 0.0, 1.3)
    np.testing.assert_array_equal(u, 0.0)
    np.testing.assert_array_equal(g, 0.0)

    # No unit error: full shrinkage to the area's mean residual. The area
    # without units stays at 0 rather than 0/0.
    u, g = _predict(X, y, area, 0.8, 0.0)
    np.testing.assert_array_equal(g, sampled.astype(float))
    np.testing.assert_allclose(u, mean_r, rtol=1e-12)
    assert np.all(np.isfinite(u)) and np.all(np.isfinite(g))


def test_one_unit_per_area(sample):
    X, y, _ = sample
    su, se = 0.6, 0.9
    u, g = _predict(X, y, np.arange(10), su, se, m=10)
    gam = su**2 / (su**2 + se**2)
    np.testing.assert_allclose(g, gam, rtol=1e-14)
    np.testing.assert_allclose(u, gam * (y - X @ BETA), rtol=1e-12)
