"""REML or ML: chosen as a program is built, or as it runs."""

import jax.numpy as jnp
import numpy as np


def reml_or_ml(reml, if_reml, if_ml):
    """`if_reml` under REML, `if_ml` under ML.

    A Python (or numpy) bool chooses as the program is built, which then
    holds one method's code; a traced one chooses as it runs, so that one
    compiled program serves both methods.
    """
    if isinstance(reml, (bool, np.bool_)):
        return if_reml if reml else if_ml
    return jnp.where(reml, if_reml, if_ml)
