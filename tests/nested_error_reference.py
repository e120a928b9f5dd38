"""The nested-error REML fit computed from the dense covariance, for the tests.

Written from the model y_ij = x_ij'beta + u_i + e_ij, u_i ~ N(0, sigma_u^2),
e_ij ~ N(0, sigma_e^2), not from the package: the batched refit's tests and
the bootstrap tests that rebuild replicates by hand both check against it,
on padded samples made by `_pad`.
"""

import numpy as np
from scipy.optimize import minimize_scalar

# V = sigma_e^2 I + sigma_u^2 ZZ' (Z the unit-to-area incidence) shares its
# eigenvectors with the dense ZZ' for every sigma_e and sigma_u, so in that
# basis V is diagonal. The global optimum is found by a dense grid over the
# variance ratio lambda = sigma_u^2 / sigma_e^2 (sigma_e^2 profiled out in
# closed form), 0 included, then refined by scipy inside the best cell.

_LAMBDA_GRID = np.r_[0.0, np.logspace(-10, 7, 1701)]


def _spectrum(X, area):
    """Eigenvalues and orthonormal eigenvectors of the dense ZZ', and Q'X.

    ZZ' holds a block of ones for each area: its units' normalised constant
    vector has eigenvalue n_i, and the Helmert contrasts within the area
    (orthonormal, orthogonal to that constant) eigenvalue 0. Beyond 1,000
    units that basis is written down directly, as a dense eigensolver takes
    seconds for it; below, the eigensolver's basis serves. (Both are exact;
    where a replicate's profile is flat to rounding, the point its
    refinement stops at depends on the rounding of the basis.)"""
    n = len(area)
    if n <= 1000:
        Z = (area[:, None] == np.unique(area)[None, :]).astype(float)
        ev, Q = np.linalg.eigh(Z @ Z.T)
        return ev, Q, Q.T @ X
    ev, Q = np.zeros(n), np.zeros((n, n))
    col = 0
    for a in np.unique(area):
        at = np.flatnonzero(area == a)
        k = len(at)
        H = np.zeros((k, k))
        H[:, 0] = 1.0 / np.sqrt(k)
        j = np.arange(1, k)
        H[:, 1:] = (np.arange(k)[:, None] < j[None, :]) / np.sqrt(j * (j + 1.0))
        H[j, j] = -j / np.sqrt(j * (j + 1.0))
        Q[at, col:col + k] = H
        ev[col] = k
        col += k
    return ev, Q, Q.T @ X


def _profile(lam, ev, QX, Qy):
    """-2 log L_R profiled over sigma_e^2 at ratios `lam` (K,) for outcomes Qy (n, R):
    (objective (K, R), sigma_e^2 (K, R))."""
    n, p = QX.shape
    w = 1.0 / (1.0 + np.outer(lam, ev))
    A = (w @ (QX[:, :, None] * QX[:, None, :]).reshape(n, p * p)).reshape(-1, p, p)
    b = np.stack([w @ (QX[:, i:i + 1] * Qy) for i in range(p)], axis=-1)
    yPy = w @ Qy**2 - np.sum(b * np.linalg.solve(A[:, None], b[..., None])[..., 0], axis=-1)
    s2e = yPy / (n - p)
    obj = (n - p) * np.log(s2e) - np.log(w).sum(1)[:, None] + np.linalg.slogdet(A)[1][:, None]
    return obj, s2e


def _nll_terms(s_e, s_u, ev, QX, qy):
    """The terms of minus twice the restricted log-likelihood at (s_e, s_u): log d
    (n,) of the diagonal covariance d, log det X'V^-1X, the GLS residuals r (n,)
    and r / d (n,); and the GLS coefficients."""
    d = s_e**2 + s_u**2 * ev
    A = QX.T @ (QX / d[:, None])
    beta = np.linalg.solve(A, QX.T @ (qy / d))
    r = qy - QX @ beta
    return np.log(d), np.linalg.slogdet(A)[1], r, r / d, beta


def _nll_and_beta(s_e, s_u, ev, QX, qy):
    """Minus the restricted log-likelihood (no 2 pi term) and the GLS coefficients."""
    log_d, logdet, r, r_d, beta = _nll_terms(s_e, s_u, ev, QX, qy)
    return 0.5 * (np.sum(log_d) + logdet + r @ r_d), beta


def _nll_rounding(s_e, s_u, ev, QX, qy):
    """A bound on the rounding of `_nll_and_beta`'s value at (s_e, s_u).

    The value is a sum of n terms of both signs, each rounded to about a
    machine epsilon of its size (as are the outcomes Q'y they are made of).
    The bound is log2(n) epsilons of the sum of the terms' magnitudes, the
    error bound of a pairwise sum (numpy's); epsilon times the value would
    not serve, as the terms' signs bring it near zero at some samples."""
    log_d, logdet, r, r_d, _ = _nll_terms(s_e, s_u, ev, QX, qy)
    size = np.abs(log_d).sum() + abs(logdet) + r @ r_d
    return 0.5 * np.log2(len(qy)) * np.finfo(float).eps * size


def _profile_slopes(lam, ev, QX, qy, h=1e-2):
    """Where the objective moves along the profile over sigma_e at a ratio lam > 0:
    the second derivative of `_nll_and_beta`'s value in log lambda, and the first
    derivatives of log sigma_e and of beta (p,), by central differences of step h
    (small against the profile's features, large against its rounding)."""
    lams = lam * np.exp([-h, 0.0, h])
    s2e = _profile(lams, ev, QX, qy[:, None])[1][:, 0]
    (f_lo, b_lo), (f_mid, _), (f_hi, b_hi) = (
        _nll_and_beta(np.sqrt(s2), np.sqrt(l * s2), ev, QX, qy) for l, s2 in zip(lams, s2e))
    return ((f_lo - 2.0 * f_mid + f_hi) / h**2, np.log(s2e[2] / s2e[0]) / (4.0 * h),
            (b_hi - b_lo) / (2.0 * h))


def _dense_reml(X, Y, area):
    """Global REML optimum of each outcome row of Y (R, n): arrays (sigma_e (R,),
    sigma_u (R,), beta (R, p), nll (R,)) and the spectrum, for `_nll_and_beta`."""
    ev, Q, QX = _spectrum(X, area)
    QY = Q.T @ np.atleast_2d(Y).T
    grid_obj = _profile(_LAMBDA_GRID, ev, QX, QY)[0]
    out = []
    for r in range(QY.shape[1]):
        qy = QY[:, r:r + 1]
        k = int(np.argmin(grid_obj[:, r]))
        lam, best = _LAMBDA_GRID[k], grid_obj[k, r]
        if k > 0:
            lo, hi = np.log(_LAMBDA_GRID[max(k - 1, 1)]), np.log(_LAMBDA_GRID[min(k + 1, 1701)])
            res = minimize_scalar(lambda t: _profile(np.exp([t]), ev, QX, qy)[0][0, 0],
                                  bounds=(lo, hi), method="bounded", options=dict(xatol=1e-10))
            if res.fun < best:
                lam = np.exp(res.x)
        s_e = np.sqrt(_profile(np.array([lam]), ev, QX, qy)[1][0, 0])
        nll, beta = _nll_and_beta(s_e, np.sqrt(lam) * s_e, ev, QX, qy[:, 0])
        out.append((s_e, np.sqrt(lam) * s_e, beta, nll))
    s_e, s_u, beta, nll = (np.array(v) for v in zip(*out))
    return s_e, s_u, beta, nll, (ev, Q, QX)


def _dense_fit(X_pad, mask, y_pad):
    """Global REML optimum (beta, sigma_e, sigma_u) of a padded sample."""
    rows, cols = np.nonzero(mask)
    s_e, s_u, beta, _, _ = _dense_reml(X_pad[rows, cols], y_pad[rows, cols], rows)
    return beta[0], s_e[0], s_u[0]


def _pad(rng, counts, width, p=2):
    """Padded design with an intercept; padding slots hold junk covariates."""
    X = rng.normal(size=(len(counts), width, p)) * 5.0
    mask = np.zeros((len(counts), width))
    for i, n in enumerate(counts):
        X[i, :n, 0] = 1.0
        X[i, :n, 1:] = rng.normal(size=(n, p - 1))
        mask[i, :n] = 1.0
    return X, mask
