"""The Fay-Herriot model computed independently with numpy and scipy, for the tests.

Written from the model y_i = x_i'beta + u_i + e_i, u_i ~ N(0, s2),
e_i ~ N(0, D_i), not from the package. The weighted least squares use a QR
factorisation of V^-1/2 X with the rows taken most precise first, which
stays exact where the sampling variances span many orders of magnitude or
covariates are nearly collinear (the normal equations would lose digits
there). The loss is half the deviance with its 2π term: under REML
½[(m − p) log 2π + log|V| + log|X'V^-1X| + r'V^-1r], under ML
½[m log 2π + log|V| + r'V^-1r].
"""

import numpy as np
from scipy.optimize import brentq, minimize_scalar

LOG_2PI = np.log(2 * np.pi)


def gls(s2, X, y, D):
    """Coefficients, their covariance (X'V^-1X)^-1 and log|X'V^-1X| at s2."""
    V = s2 + D
    order = np.argsort(V)
    w = 1.0 / np.sqrt(V[order])
    Q, R = np.linalg.qr(X[order] * w[:, None])
    beta = np.linalg.solve(R, Q.T @ (y[order] * w))
    R_inv = np.linalg.inv(R)
    return beta, R_inv @ R_inv.T, 2.0 * np.sum(np.log(np.abs(np.diag(R))))


def loss(s2, X, y, D, reml):
    V = s2 + D
    beta, _, log_det = gls(s2, X, y, D)
    r = y - X @ beta
    m, p = X.shape
    out = 0.5 * (np.sum(np.log(V)) + np.sum(r**2 / V))
    if reml:
        return out + 0.5 * log_det + 0.5 * (m - p) * LOG_2PI
    return out + 0.5 * m * LOG_2PI


def losses(grid, X, y, D, reml):
    """The loss at many values of s2 at once (normal equations: for scans only)."""
    V = grid[:, None] + D[None, :]
    A = np.einsum("km,mi,mj->kij", 1.0 / V, X, X)
    b = np.einsum("km,mi,m->ki", 1.0 / V, X, y)
    beta = np.linalg.solve(A, b[..., None])[..., 0]
    r = y[None, :] - beta @ X.T
    m, p = X.shape
    out = 0.5 * (np.sum(np.log(V), axis=1) + np.sum(r**2 / V, axis=1))
    if reml:
        return out + 0.5 * np.linalg.slogdet(A)[1] + 0.5 * (m - p) * LOG_2PI
    return out + 0.5 * m * LOG_2PI


def optimum(X, y, D, reml, lo=None, hi=None, points=2000, exact=False):
    """The global minimum of the loss over s2 >= 0: (s2, loss).

    A scan of 0 and `points` log-spaced values from `lo` to `hi` (by default
    1e-8 of the smallest positive D to 1e4 times the largest D or the
    outcome's variance), then a bounded search between the neighbours of
    every local minimum of the scan; the lowest is kept, and 0 when its loss
    is no higher. `exact` takes the scan from the QR profile, point by point
    (the normal equations lose digits where D spans many orders).
    """
    positive = D[D > 0]
    lo = lo if lo is not None else 1e-8 * (positive.min() if positive.size else np.var(y))
    hi = hi if hi is not None else 1e4 * max(D.max(), np.var(y))
    grid = np.concatenate([[0.0], np.geomspace(lo, hi, points)])
    with np.errstate(divide="ignore", invalid="ignore"):
        if exact:
            values = np.array([np.inf] + [loss(s, X, y, D, reml) for s in grid[1:]])
        else:
            values = losses(grid, X, y, D, reml)
    values[0] = loss(0.0, X, y, D, reml) if D.min() > 0 else np.inf
    v = np.where(np.isnan(values), np.inf, values)
    minima = [j for j in range(1, points + 1)
              if v[j] <= v[j - 1] and (j == points or v[j] <= v[j + 1])]
    best = (np.inf, np.inf)
    for j in minima or [int(np.argmin(v))]:
        a, b = grid[max(j - 1, 0)], grid[min(j + 1, points)]
        opt = minimize_scalar(lambda s: loss(s, X, y, D, reml), bounds=(a, b),
                              method="bounded", options={"xatol": 1e-13 * b})
        if opt.fun < best[1]:
            best = (opt.x, opt.fun)
    if values[0] <= best[1]:
        return 0.0, values[0]
    return best


def score(s2, X, y, D, reml):
    """The derivative of the loss in s2 (the negative score), from its textbook form.

    ML: ½[Σ 1/V − Σ r²/V²]; REML: ½[tr P − y'P²y] with P = V^-1 − V^-1X(X'V^-1X)^-1X'V^-1,
    Py = r/V and tr P = Σ 1/V − tr((X'V^-1X)^-1 X'V^-2X), r the GLS residuals.
    """
    V = s2 + D
    beta, C, _ = gls(s2, X, y, D)
    r = y - X @ beta
    trace = np.sum(1.0 / V)
    if reml:
        trace -= np.trace(C @ ((X.T / V**2) @ X))
    return 0.5 * (trace - np.sum(r**2 / V**2))


def score_root(X, y, D, reml, near):
    """The s2 where the score vanishes, bracketed within a factor 2 of `near`: the
    optimum to the precision of the score, far beyond what the loss itself tells."""
    return brentq(lambda s: score(s, X, y, D, reml), near / 2, near * 2, xtol=1e-300,
                  rtol=4 * np.finfo(float).eps, maxiter=500)


def predict(X, y, D, s2, method):
    """EBLUP and second-order MSE g1 + g2 + 2 g3 (plus the ML bias term) at s2."""
    beta, C, _ = gls(s2, X, y, D)
    V = s2 + D
    gamma = s2 / V
    B = D / V
    eblup = gamma * y + (1 - gamma) * (X @ beta)
    var_s2 = 2.0 / np.sum(V**-2)
    mse = gamma * D + B**2 * np.einsum("ij,jk,ik->i", X, C, X) + 2 * B**2 * var_s2 / V
    if method == "ML":
        mse = mse + np.trace(C @ ((X.T / V**2) @ X)) / np.sum(V**-2) * B**2
    return eblup, mse, beta, C


def log_likelihood(X, y, D, s2, beta):
    """The marginal Gaussian log-likelihood (ML form) at s2 and beta."""
    V = s2 + D
    r = y - X @ beta
    return -0.5 * np.sum(np.log(2 * np.pi * V) + r**2 / V)
