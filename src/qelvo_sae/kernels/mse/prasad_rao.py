from typing import Tuple

import numpy as np


def estimate_mse_prasad_rao(
    X: np.ndarray,
    y: np.ndarray,
    D: np.ndarray,
    beta_hat: np.ndarray,
    sigma_u2: float,
    beta_cov: np.ndarray,
    method: str = "REML",
) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    m = len(y)
    V_i = sigma_u2 + D
    # An area with V_i = 0 (sigma_u^2 = 0 and no sampling error) is known
    # exactly: the limit as sigma_u^2 -> 0 is its own y with MSE 0. Such
    # areas fix the fit along their covariates and carry no information on
    # sigma_u^2 (their residuals are 0 whatever it is): its variance comes
    # from the other areas. (Their weights 1/V_i^2 in the textbook sum would
    # take it to 0 and every other area's g3 with it.)
    exact = V_i == 0
    V_i = np.where(exact, 1.0, V_i)
    V_inv = 1.0 / V_i
    gamma = np.where(exact, 1.0, sigma_u2 / V_i)

    mu = X @ beta_hat
    estimates = gamma * y + (1 - gamma) * mu

    g1 = gamma * D
    B_d = D / V_i
    # x_i' C x_i for every area at once, without the m x m matrix X C X'.
    term_g2 = np.sum((X @ beta_cov) * X, axis=1)
    g2 = B_d**2 * term_g2

    sum_inv_vi2 = np.sum(V_inv**2)
    bias_correction = np.zeros(m)

    if exact.any():
        var_sigma2 = 0.0
        if method in ("REML", "ML") and not exact.all():
            var_sigma2 = 2.0 / np.sum(V_inv[~exact] ** 2)
        if method == "ML":
            # X'V^-2X / sum V^-2 tends to the mean of x x' over those areas.
            bias_correction = -np.mean(term_g2[exact]) * B_d**2
    elif method == "REML":
        var_sigma2 = 2.0 / sum_inv_vi2
    elif method == "ML":
        var_sigma2 = 2.0 / sum_inv_vi2
        Xt_Vi2_X = (X.T * V_inv**2) @ X
        trace_term = np.trace(beta_cov @ Xt_Vi2_X)
        b_ml = -1.0 * trace_term / sum_inv_vi2
        bias_correction = b_ml * B_d**2
    elif method == "FH":
        sum_inv_vi = np.sum(V_inv)
        var_sigma2 = (m * 2.0) / sum_inv_vi**2
        numerator = m * sum_inv_vi2 - sum_inv_vi**2
        denominator = sum_inv_vi**3
        b_fh = 2.0 * numerator / denominator
        bias_correction = b_fh * B_d**2
    else:
        var_sigma2 = 0.0

    g3 = B_d**2 * var_sigma2 / V_i
    mse = g1 + g2 + 2 * g3 - bias_correction
    return estimates, mse, g1, g2, g3
