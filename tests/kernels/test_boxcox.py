import qelvo_sae  # noqa: F401  (sets the jax defaults before jax loads)

import jax
import jax.numpy as jnp
import numpy as np
import pytest

jax.config.update("jax_enable_x64", True)

from qelvo_sae.kernels.transformations.boxcox import (  # noqa: E402
    TRANSFORMS,
    boxcox_log_jacobian,
    boxcox_transform,
    inverse_boxcox_transform,
    inverse_transform,
)

LOG_FLOOR = np.log(1e-6)


def _fwd(y, lam):
    return np.asarray(boxcox_transform(jnp.asarray(y, dtype=jnp.float64), lam))


def _inv(z, lam):
    return np.asarray(boxcox_transform(jnp.asarray(z, dtype=jnp.float64), lam, inverse=True))


@pytest.mark.parametrize(
    "lam, y, expected",
    [
        (0.0, [0.0, 1.0, np.e], [LOG_FLOOR, 0.0, 1.0]),
        # Between the two cut-offs the limit form is used, not the power form.
        (5e-5, [np.e, 4.0], [1.0, np.log(4.0)]),
        (1e-7, [np.e], [1.0]),
        # At 1e-4 exactly the power form applies (the test is strict).
        (1e-4, [4.0], [(4.0**1e-4 - 1.0) / 1e-4]),
        (0.5, [4.0, 9.0], [2.0, 4.0]),
        (-1.0, [2.0, 4.0], [0.5, 0.75]),
        (1.0, [3.0, 0.0, -5.0], [2.0, 1e-6 - 1.0, 1e-6 - 1.0]),
        (2.0, [-1.0], [(1e-12 - 1.0) / 2.0]),
    ],
)
def test_forward_transform(lam, y, expected):
    np.testing.assert_allclose(_fwd(y, lam), expected, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize(
    "lam, z, expected",
    [
        (0.0, [0.0, 1.0, -2.0], [1.0, np.e, np.exp(-2.0)]),
        (5e-5, [1.0], [np.e]),
        (0.5, [2.0], [4.0]),
        # lambda*z + 1 at or below 0 has no real root. For lambda < 0 that is
        # at or past the pole -1/lambda: above every finite value, +inf.
        (-1.0, [0.5, 1.0, 1.5], [2.0, np.inf, np.inf]),
        (-0.5, [1.0, 1.999, 2.0, 7.0], [4.0, 0.0005**-2, np.inf, np.inf]),
        # For lambda > 0 it is below the lower limit: NaN, not a clamp.
        (1.0, [2.0, -1.0, -3.0], [3.0, np.nan, np.nan]),
        (1e-4, [1.0], [(1e-4 + 1.0) ** 1e4]),
    ],
)
def test_inverse_transform_boxcox(lam, z, expected):
    np.testing.assert_allclose(_inv(z, lam), expected, rtol=1e-12)
    np.testing.assert_allclose(
        np.asarray(inverse_boxcox_transform(jnp.asarray(z), lam)), expected, rtol=1e-12
    )


@pytest.mark.parametrize("lam", [-2.0, -0.7, -1e-4, 0.0, 3e-5, 1e-4, 0.25, 1.0, 2.0])
def test_round_trip_and_scipy_agreement(lam):
    from scipy.stats import boxcox as sp_boxcox

    y = np.array([1.5e-6, 0.01, 0.3, 1.0, 2.5, 17.0, 400.0])
    z = _fwd(y, lam)
    # y**lambda - 1 cancels for tiny y and |lambda| > 1: absolute tolerance.
    np.testing.assert_allclose(_inv(z, lam), y, rtol=1e-8, atol=1e-10)
    if abs(lam) >= 1e-4 or lam == 0.0:
        np.testing.assert_allclose(z, sp_boxcox(y, lmbda=lam), rtol=1e-9)


def test_transforms_keep_float32_and_shape():
    y = jnp.ones((3, 4), dtype=jnp.float32) * 2.0
    for out in (
        boxcox_transform(y, 0.3),
        boxcox_transform(y, 0.3, inverse=True),
        inverse_transform(y, 0.3, "boxcox"),
        inverse_transform(y, 0.3, "log"),
        inverse_transform(y, 0.3, "none"),
    ):
        assert out.shape == (3, 4) and out.dtype == jnp.float32


def test_inverse_transform_by_kind():
    z = jnp.array([-1.0, 0.0, 0.5, 3.0])
    assert TRANSFORMS == ("boxcox", "log", "none")
    np.testing.assert_array_equal(np.asarray(inverse_transform(z, 123.0, "none")), np.asarray(z))
    np.testing.assert_allclose(np.asarray(inverse_transform(z, 0.5, "log")), np.exp(z), rtol=1e-14)
    np.testing.assert_allclose(
        np.asarray(inverse_transform(z, 0.5)), _inv(z, 0.5), rtol=0, equal_nan=True
    )


@pytest.mark.parametrize("kind", ["identity", "Log", "BOXCOX", "box-cox", ""])
def test_inverse_transform_rejects_non_canonical_kind(kind):
    msg = f"unknown transformation {kind!r}; expected one of ('boxcox', 'log', 'none')"
    with pytest.raises(ValueError) as err:
        inverse_transform(jnp.ones(2), 0.0, kind)
    assert str(err.value) == msg


@pytest.mark.parametrize(
    "y, lam, expected",
    [
        ([0.5, 3.0, 7.0], 1.0, 0.0),
        ([1.0, np.e, np.e**2], 0.0, -3.0),
        ([0.0, 1.0], 2.0, LOG_FLOOR),
        # No limit form for small lambda: (lambda - 1) * sum(log y).
        ([np.e, np.e], 1e-7, (1e-7 - 1.0) * 2.0),
        ([2.0, 5.0, 0.1], -0.5, -1.5 * np.log(2.0 * 5.0 * 0.1)),
    ],
)
def test_log_jacobian(y, lam, expected):
    got = boxcox_log_jacobian(jnp.asarray(y, dtype=jnp.float64), lam)
    assert got.shape == ()
    assert float(got) == pytest.approx(expected, rel=1e-12, abs=1e-14)


def test_log_jacobian_matches_numerical_derivative():
    # d/dy of the forward transform is y**(lambda - 1); its log summed over
    # the sample is the Jacobian term of the profile likelihood.
    y = np.array([0.4, 1.3, 2.0, 9.0])
    lam, h = 0.35, 1e-6
    deriv = (_fwd(y + h, lam) - _fwd(y - h, lam)) / (2 * h)
    expected = np.sum(np.log(deriv))
    got = float(boxcox_log_jacobian(jnp.asarray(y), lam))
    assert got == pytest.approx(expected, rel=1e-7)
