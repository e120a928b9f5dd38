from functools import partial
from typing import cast

import jax.numpy as jnp
from jax import Array, jit

from qelvo_sae.kernels.buckets import bounded

# Two cut-offs on |lambda|. Below the wider one the limit forms (log, exp)
# replace the power forms; the narrower one only keeps the divisor of the
# power form (computed for every element, then discarded) away from zero.
_LMBDA_DIVISOR_FLOOR = 1e-6
_LMBDA_ZERO = 1e-4
_Y_FLOOR = 1e-6


@bounded
@partial(jit, static_argnames=["inverse"])
def boxcox_transform(y: Array, lmbda: float, inverse: bool = False) -> Array:
    """Box-Cox transform of `y` (or its inverse when `inverse` is true).

    Forward: log(max(y, 1e-6)) when |lmbda| < 1e-4, else
    (max(y, 1e-6)**lmbda - 1) / lmbda. Inverse: exp(z) when |lmbda| < 1e-4,
    else (lmbda*z + 1)**(1/lmbda) where lmbda*z + 1 > 0. Where
    lmbda*z + 1 <= 0 the inverse is +inf for a negative lmbda (z at or past
    the pole -1/lmbda: a value above every finite one) and NaN for a
    positive one (below the transform's lower limit).
    """
    lmbda_safe = jnp.where(jnp.abs(lmbda) < _LMBDA_DIVISOR_FLOOR, _LMBDA_DIVISOR_FLOOR, lmbda)
    is_zero = jnp.abs(lmbda) < _LMBDA_ZERO

    if inverse:
        inner = lmbda_safe * y + 1.0
        # A non-positive base has no real root. With lmbda < 0 the inverse
        # grows without bound as the base falls to 0, so a base at or below
        # 0 lies at or past the pole: taken as 0, whose negative power
        # 1/lmbda is +inf. With lmbda > 0 it lies below the lower limit of
        # the range: NaN says so instead of a silently clamped value.
        past_range = jnp.where(lmbda_safe < 0.0, 0.0, jnp.nan)
        inner_safe = jnp.where(inner > 0.0, inner, past_range)
        result = jnp.where(is_zero, jnp.exp(y), jnp.power(inner_safe, 1.0 / lmbda_safe))
    else:
        y_safe = jnp.maximum(y, _Y_FLOOR)
        result = jnp.where(
            is_zero, jnp.log(y_safe), (jnp.power(y_safe, lmbda) - 1.0) / lmbda_safe
        )
    return cast(Array, result)


TRANSFORMS = ("boxcox", "log", "none")


@partial(jit, static_argnames=["kind"])
def inverse_transform(y_trans: Array, lmbda: float, kind: str = "boxcox") -> Array:
    """Back-transform `y_trans` by transformation kind ("boxcox", "log", "none").

    `kind` is matched exactly; callers normalise options beforehand.
    `lmbda` must be a real number even for the kinds that ignore it.
    """
    if kind == "boxcox":
        return cast(Array, boxcox_transform(y_trans, lmbda, inverse=True))
    if kind == "log":
        return cast(Array, jnp.exp(y_trans))
    if kind == "none":
        return cast(Array, y_trans)
    raise ValueError(f"unknown transformation {kind!r}; expected one of {TRANSFORMS}")


@jit
def inverse_boxcox_transform(y_trans: Array, lmbda: float) -> Array:
    """Inverse Box-Cox transform."""
    return cast(Array, boxcox_transform(y_trans, lmbda, inverse=True))


@bounded
@jit
def boxcox_log_jacobian(y: Array, lmbda: float) -> Array:
    """Log-Jacobian of the forward Box-Cox transform: (lmbda - 1) * sum(log y).

    Uses the same floor at 1e-6 as the forward transform.
    """
    y_safe = jnp.maximum(y, _Y_FLOOR)
    return cast(Array, (lmbda - 1.0) * jnp.sum(jnp.log(y_safe)))
