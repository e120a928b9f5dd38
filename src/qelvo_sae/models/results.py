"""Result rows that the area-level and unit-level fits assemble alike."""

from __future__ import annotations

import numpy as np

from qelvo_sae.core.containers import FixedEffect


def fixed_effects(terms, beta_hat, beta_se) -> list[FixedEffect]:
    """One row per coefficient with its Wald z score, two-sided normal p-value
    and 95 % interval; a standard error that is not above 0 gives z 0 and
    p-value 1."""
    # scipy takes about a quarter of a second to load and only this needs it,
    # once per fit; importing it with the package would charge every import.
    from scipy.special import ndtr

    beta_hat = np.asarray(beta_hat, dtype=np.float64)
    beta_se = np.asarray(beta_se, dtype=np.float64)
    positive = beta_se > 0
    # One vectorised normal CDF for all coefficients: a scipy distribution
    # call costs far more than its arithmetic, and the values are those of
    # the scalar calls.
    z = np.divide(beta_hat, beta_se, out=np.zeros_like(beta_hat), where=positive)
    p_value = np.where(positive, 2 * (1 - ndtr(np.abs(z))), 1.0)
    return [
        FixedEffect(
            term=term,
            est=float(b),
            se=float(s),
            t_score=float(t),
            p_value=float(p),
            lci=float(b - 1.96 * s),
            uci=float(b + 1.96 * s),
        )
        for term, b, s, t, p in zip(terms, beta_hat, beta_se, z, p_value)
    ]
