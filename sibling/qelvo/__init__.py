"""Stand-in for the qelvo survey-analysis package.

It offers only the names that qelvo-sae imports: the term classes, the model
error, the random-state helpers and the population-parameter enumeration.
"""

from __future__ import annotations

import copy
from enum import StrEnum, unique

import numpy as np

from .core.terms import RE, Feature
from .errors.model_errors import ModelError

RandomState = int | np.random.Generator | np.random.RandomState

# Derived seeds stay below 2**32 so that jax accepts them whether or not
# 64-bit mode is on.
_DERIVED_SEED_BOUND = 2**32
_MAX_INT_SEED = 2**63


def seed_from_random_state(rstate: RandomState) -> int:
    """Integer seed for `jax.random.PRNGKey` from a random state.

    A non-negative int is returned unchanged. A numpy Generator or RandomState
    yields a seed drawn from a copy of its state, so the caller's object is
    not advanced and the same state always gives the same seed.
    """
    if isinstance(rstate, bool):
        raise TypeError("rstate must be an int, a numpy Generator or a numpy RandomState; got bool")
    if isinstance(rstate, int):
        if rstate < 0 or rstate >= _MAX_INT_SEED:
            raise ValueError(f"an integer rstate must lie in [0, 2**63); got {rstate}")
        return rstate
    if isinstance(rstate, np.random.Generator):
        draw = copy.deepcopy(rstate).integers(0, _DERIVED_SEED_BOUND, dtype=np.int64)
        return int(draw)
    if isinstance(rstate, np.random.RandomState):
        draw = copy.deepcopy(rstate).randint(0, _DERIVED_SEED_BOUND, dtype=np.int64)
        return int(draw)
    raise TypeError(
        "rstate must be an int, a numpy Generator or a numpy RandomState; "
        f"got {type(rstate).__name__}"
    )


@unique
class PopParam(StrEnum):
    """Population parameters a survey estimate can target."""

    MEAN = "Mean"
    TOTAL = "Total"
    PROP = "Proportion"
    RATIO = "Ratio"
    MEDIAN = "Median"


__all__ = [
    "RE",
    "Feature",
    "ModelError",
    "RandomState",
    "seed_from_random_state",
    "PopParam",
]
