"""Result rows that the area-level and unit-level fits assemble alike."""

from __future__ import annotations

import numpy as np

from qelvo_sae.core.containers import FixedEffect


def fixed_effects(terms, beta_hat, beta_se, kept=None) -> list[FixedEffect]:
    """One row per term with its Wald z score, two-sided normal p-value and
    95 % interval.

    `beta_hat` and `beta_se` are those of the terms `kept` (a mask over
    `terms`; all of them when None); a term the design cannot identify, left
    out of the fit, is reported in its place with estimate 0 and standard
    error NaN, which gives z and p-value NaN. A standard error of 0 (a
    coefficient the data fix exactly) gives z of infinite size and p-value
    0, or z 0 and p-value 1 for an estimate of exactly 0."""
    # scipy takes about a quarter of a second to load and only this needs it,
    # once per fit; importing it with the package would charge every import.
    from scipy.special import ndtr

    if kept is not None:
        beta_hat = _in_place(kept, beta_hat, 0.0)
        beta_se = _in_place(kept, beta_se, np.nan)
    beta_hat = np.asarray(beta_hat, dtype=np.float64)
    beta_se = np.asarray(beta_se, dtype=np.float64)
    positive = beta_se > 0
    # One vectorised normal CDF for all coefficients: a scipy distribution
    # call costs far more than its arithmetic, and the values are those of
    # the scalar calls.
    z = np.divide(beta_hat, beta_se, out=np.zeros_like(beta_hat), where=positive)
    p_value = np.where(positive, 2 * (1 - ndtr(np.abs(z))), 1.0)
    known = (beta_se == 0) & (beta_hat != 0)
    z = np.where(known, np.copysign(np.inf, beta_hat), z)
    p_value = np.where(known, 0.0, p_value)
    unidentified = np.isnan(beta_se)
    z = np.where(unidentified, np.nan, z)
    p_value = np.where(unidentified, np.nan, p_value)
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


def _in_place(kept, values, fill) -> np.ndarray:
    """`values` of the kept terms at their places among all terms, `fill` elsewhere."""
    out = np.full(len(kept), fill, dtype=np.float64)
    out[np.asarray(kept, dtype=bool)] = values
    return out
