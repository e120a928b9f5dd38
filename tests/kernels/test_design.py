import qelvo_sae  # noqa: F401  (sets the jax defaults before jax loads)

import jax
import numpy as np
import pytest

jax.config.update("jax_enable_x64", True)

from qelvo_sae.kernels.design import centred_census, offset_free_units  # noqa: E402

N, ROWS = 50, 64  # units, padded to a size bucket of rows


def _columns(case, rng):
    """Covariates (N, k), which of them are aliased, and coefficients whose
    X·beta is of order 1."""
    x1 = 100.0 + 3.0 * rng.normal(size=N)
    z, w = rng.normal(size=N), rng.normal(size=N)
    if case == "nearly collinear":
        # x2 leaves about 3e-9 of its length outside x1: the fit keeps it, with
        # coefficients of about 1e8 and opposite sign.
        return np.column_stack([x1, x1 + 1e-8 * z, w]), [], [0.5, 3e7, -3e7, 1.0]
    if case == "aliased":
        return np.column_stack([x1, w, 2.0 * x1]), [3], [0.5, 1.0, 1.0, -0.5]
    if case == "constant":
        return np.column_stack([x1, np.full(N, 7.0), w]), [2], [0.5, 1.0, 2.0, 1.0]
    if case == "no intercept":
        return np.column_stack([x1, x1 + 1e-6 * z]), [], [3e5, -3e5]
    raise AssertionError(case)


@pytest.mark.parametrize("case", ["nearly collinear", "aliased", "constant", "no intercept"])
def test_orthogonal_units_keep_x_beta_with_no_large_term(case):
    """The orthogonal units: the intercept exactly 1, every other column not
    aliased orthogonal to it and to the others with root mean square 1 over
    the sample, a positive multiple of its own column less its part along
    the columns before it (R's diagonal positive); an aliased column as it
    was; X·beta unchanged, and in float32 within
    1e-5 of its value, as no term of it is large (in the centred units the
    nearly collinear terms are 1e8 and cancel)."""
    rng = np.random.default_rng(4)
    cov, aliased, beta = _columns(case, rng)
    intercept = case != "no intercept"
    X = np.column_stack([np.ones(N), cov]) if intercept else cov
    beta = np.array(beta)
    X_pad = np.zeros((ROWS, X.shape[1]))
    X_pad[:N] = X
    mask = (np.arange(ROWS) < N).astype(float)
    units = offset_free_units(X_pad, beta, intercept, mask, orthogonal=True)
    W, W_inv = np.asarray(units.rotation), np.asarray(units.rotation_inv)
    X_c = np.asarray(units.X)
    # The census of the sample's own rows reads them in the same units.
    X_u = np.asarray(centred_census(X_pad[None], mask[None], units.loc, units.scale, W))[0]
    np.testing.assert_allclose(X_u, X_c @ W, rtol=0, atol=1e-12)
    assert not X_u[N:].any()
    np.testing.assert_allclose(np.triu(W), W, rtol=0, atol=0)
    np.testing.assert_allclose(W @ W_inv, np.eye(len(beta)), atol=1e-6)

    X_u = X_u[:N]
    first = 1 if intercept else 0
    if intercept:
        assert np.array_equal(X_u[:, 0], np.ones(N))
    kept = [k for k in range(first, X.shape[1]) if k not in aliased]
    gram = np.column_stack([X_u[:, :first], X_u[:, kept]])
    gram = gram.T @ gram / N
    # Up to the rounding of the centring of a column with an offset of 33
    # times its spread, of which only 3e-9 lies outside the column before it:
    # about 1e-16 * 33 / 3e-9 = 1e-6.
    np.testing.assert_allclose(gram, np.eye(len(gram)), atol=1e-5)
    # Each column less its part along the columns before it, scaled up.
    assert np.all(np.diag(W) > 0)
    for k in aliased:
        assert np.array_equal(X_u[:, k], X_c[:N, k])

    beta_u = W_inv @ np.asarray(units.beta)
    x_beta = X @ beta
    np.testing.assert_allclose(X_u @ beta_u, x_beta, rtol=0, atol=1e-6 * np.abs(x_beta).max())
    f32 = (X_u.astype(np.float32) * beta_u.astype(np.float32)).astype(np.float64)
    assert np.abs(f32).max() < 10.0 * np.abs(x_beta).max()
    np.testing.assert_allclose(f32.sum(axis=1), x_beta, rtol=0,
                               atol=1e-5 * np.abs(x_beta).max())
