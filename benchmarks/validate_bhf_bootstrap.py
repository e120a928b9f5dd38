"""Bootstrap MSE of the unit-level (BHF) EBLUP against the analytical MSE.

A well-posed synthetic nested-error model (40 sampled areas of 5 to 20 units,
10 population areas without sample, ICC 0.2) is fitted once by REML. Then:

1. at the fitted parameters, the bootstrap MSE with R replicates (infinite
   population, the setting of the analytical formula) is set against the
   Prasad-Rao forms g1 + g2, g1 + g2 + g3 and g1 + g2 + 2 g3, with the
   covariance of the variance estimates from the REML information matrix
   (formed densely here) and from the rough approximation the estimator uses
   (2 sigma^4 / (n - p) and 2 sigma_u^4 / m, no covariance);
2. at the true parameters, the same bootstrap is a Monte Carlo estimate of
   the true MSE of the EBLUP (data generated from the model, REML refit,
   EBLUP), set against g1 + g2 + g3, its second-order approximation.

The bootstrap at fixed parameters targets the MSE at those parameters,
g1 + g2 + g3 to second order; the analytical estimator adds a second g3 to
correct the downward bias of g1 evaluated at estimated variances. So the
bootstrap should sit on g1 + g2 + g3 within Monte Carlo error plus
O(m^-3/2), and below g1 + g2 + 2 g3 by about g3.

3. A sample with a capital (300 units in one area, 30 areas of one or two,
   5 population areas without sample, sigma_u = 0.15, sigma_e = 1), where the
   REML profile of a replicate can have two minima: the bootstrap against the
   same replicates (drawn here from the documented key layout) refitted at
   their global REML optimum, found by a dense grid over the variance ratio
   and refined by scipy. The two agree to the reference's precision when
   every refit reaches its global optimum; refits that stop at the wrong
   minimum pull the MSEs apart.

Run: .venv/bin/python benchmarks/validate_bhf_bootstrap.py [R]
"""

import sys
import time

import qelvo_sae  # noqa: F401  (sets the jax defaults before jax loads)

import jax
import jax.numpy as jnp
import numpy as np
from scipy.optimize import minimize_scalar

jax.config.update("jax_enable_x64", True)

from qelvo_sae.kernels.mse.analytical_unit import analytical_mse_bhf  # noqa: E402
from qelvo_sae.kernels.mse.bootstrap_unit import mse_bootstrap_bhf  # noqa: E402
from qelvo_sae.kernels.optimization.lmm import evaluate_lmm_stats, fit_lmm_reml  # noqa: E402

BETA = np.array([1.0, 0.5])
SIGMA_U, SIGMA_E = 0.5, 1.0
M_SMP, M_UNSMP = 40, 10


def make_problem(seed=1):
    rng = np.random.default_rng(seed)
    M = M_SMP + M_UNSMP
    centre = rng.normal(size=M)  # covariate level differs between areas
    N_i = rng.integers(200, 500, size=M).astype(float)
    X_pop_means = np.column_stack([np.ones(M), centre + rng.normal(size=M) / np.sqrt(N_i)])
    n_i = rng.integers(5, 21, size=M_SMP)
    area = np.repeat(np.arange(M_SMP), n_i)
    x = centre[area] + rng.normal(size=area.size)
    X = np.column_stack([np.ones(area.size), x])
    u = rng.normal(size=M) * SIGMA_U
    y = X @ BETA + u[area] + rng.normal(size=area.size) * SIGMA_E
    X_pad = np.zeros((M_SMP, n_i.max(), 2))
    mask = np.zeros((M_SMP, n_i.max()))
    for a in range(M_SMP):
        X_pad[a, : n_i[a]] = X[area == a]
        mask[a, : n_i[a]] = 1.0
    return dict(X=X, y=y, area=area, n_i=n_i, X_pad=X_pad, mask=mask,
                X_pop_means=X_pop_means, N_i=N_i, idx=np.arange(M_SMP))


def reml_information_inverse(X, area, sigma_e2, sigma_u2):
    """Inverse REML information of [sigma_e^2, sigma_u^2], with V formed densely."""
    Z = (area[:, None] == np.arange(area.max() + 1)[None, :]).astype(float)
    V = sigma_e2 * np.eye(len(area)) + sigma_u2 * Z @ Z.T
    Vi = np.linalg.inv(V)
    P = Vi - Vi @ X @ np.linalg.solve(X.T @ Vi @ X, X.T @ Vi)
    derivs = [np.eye(len(area)), Z @ Z.T]
    info = np.array([[0.5 * np.trace(P @ a @ P @ b) for b in derivs] for a in derivs])
    return np.linalg.inv(info)


def analytical(prob, beta_cov, sigma_e2, sigma_u2, var_cov):
    n_pop = np.zeros(len(prob["X_pop_means"]))
    n_pop[prob["idx"]] = prob["n_i"]
    X_smp_means = prob["X_pop_means"].copy()
    X_smp_means[prob["idx"]] = prob["X_pad"].sum(axis=1) / prob["n_i"][:, None]
    args = (sigma_u2, sigma_e2, jnp.array(beta_cov), jnp.array(prob["X_pop_means"]),
            jnp.array(n_pop))
    kw = dict(X_smp_means=jnp.array(X_smp_means))
    g12 = np.asarray(analytical_mse_bhf(*args, **kw))
    full = np.asarray(analytical_mse_bhf(*args, var_cov_params=jnp.array(var_cov), **kw))
    g3 = (full - g12) / 2.0
    return g12, g3


def bootstrap(prob, beta, sigma_u, sigma_e, R, seed):
    return np.asarray(mse_bootstrap_bhf(
        jax.random.PRNGKey(seed), R, jnp.array(prob["X_pad"]), jnp.array(prob["mask"]),
        jnp.array(prob["X_pop_means"]), jnp.ones(len(prob["N_i"])), jnp.array(prob["idx"]),
        jnp.array(beta), sigma_u, sigma_e, progress_bar=False,
    ))


def report(label, boot, target, R, smp):
    # A squared, nearly normal error has relative sd about sqrt(2): the Monte
    # Carlo sd of one area's average over R replicates is sqrt(2 / R) * MSE.
    rel = boot / target - 1.0
    mc = np.sqrt(2.0 / R)
    for name, sel in (("sampled", smp), ("unsampled", ~smp)):
        r = rel[sel]
        print(f"  {label:<34} {name:>9}: mean rel diff {r.mean():+7.2%} "
              f"(MC sd of the mean {mc / np.sqrt(sel.sum()):.2%}), "
              f"mean |rel diff| {np.abs(r).mean():6.2%} (MC sd per area {mc:.2%}), "
              f"max |rel diff| {np.abs(r).max():6.2%}")


def main():
    R = int(sys.argv[1]) if len(sys.argv) > 1 else 4000
    prob = make_problem()
    M = len(prob["X_pop_means"])
    smp = np.zeros(M, dtype=bool)
    smp[prob["idx"]] = True

    fit = fit_lmm_reml(jnp.zeros(2), jnp.array(prob["X"]), jnp.array(prob["y"]),
                       jnp.array(prob["area"]), M_SMP)
    log_se, log_su = np.asarray(fit.params[-2:])
    se_hat, su_hat = float(np.exp(log_se)), float(np.exp(log_su))
    _, beta_hat, beta_cov = evaluate_lmm_stats(
        jnp.array([log_se, log_su]), jnp.array(prob["X"]), jnp.array(prob["y"]),
        jnp.array(prob["area"]), M_SMP)
    beta_hat = np.asarray(beta_hat)
    n, p = len(prob["y"]), 2
    print(f"Sample: {n} units in {M_SMP} areas; {M_UNSMP} population areas without sample")
    print(f"True:   beta {BETA}, sigma_u {SIGMA_U}, sigma_e {SIGMA_E}")
    print(f"Fitted: beta {np.round(beta_hat, 4)}, sigma_u {su_hat:.4f}, sigma_e {se_hat:.4f}"
          f" (converged: {bool(fit.success)})")

    # --- 1. at the fitted parameters -------------------------------------
    vc_reml = reml_information_inverse(prob["X"], prob["area"], se_hat**2, su_hat**2)
    vc_rough = np.diag([2.0 * se_hat**4 / (n - p), 2.0 * su_hat**4 / M_SMP])
    g12, g3 = analytical(prob, beta_cov, se_hat**2, su_hat**2, vc_reml)
    _, g3_rough = analytical(prob, beta_cov, se_hat**2, su_hat**2, vc_rough)
    t0 = time.perf_counter()
    boot = bootstrap(prob, beta_hat, su_hat, se_hat, R, seed=2024)
    elapsed = time.perf_counter() - t0
    print(f"\n1. Fitted parameters: bootstrap with R = {R} ({elapsed:.1f} s, compilation included)")
    print(f"  average over sampled areas: bootstrap {boot[smp].mean():.5f}; "
          f"g1+g2 {g12[smp].mean():.5f}; g3 {g3[smp].mean():.5f} "
          f"(rough variance approximation: {g3_rough[smp].mean():.5f})")
    print(f"  average over unsampled areas: bootstrap {boot[~smp].mean():.5f}; "
          f"g1+g2 {g12[~smp].mean():.5f} (g3 = 0)")
    report("vs g1+g2+g3 (REML information)", boot, g12 + g3, R, smp)
    report("vs g1+g2+2g3 (REML information)", boot, g12 + 2 * g3, R, smp)
    report("vs g1+g2+2g3 (estimator's approx.)", boot, g12 + 2 * g3_rough, R, smp)
    report("vs g1+g2", boot, g12, R, smp)

    # --- 2. at the true parameters ----------------------------------------
    X_true = jnp.array(prob["X"])
    y_fake = jnp.array(prob["X"] @ BETA)
    _, _, cov_true = evaluate_lmm_stats(
        jnp.log(jnp.array([SIGMA_E, SIGMA_U])), X_true, y_fake, jnp.array(prob["area"]),
        M_SMP)
    vc_true = reml_information_inverse(prob["X"], prob["area"], SIGMA_E**2, SIGMA_U**2)
    g12_t, g3_t = analytical(prob, cov_true, SIGMA_E**2, SIGMA_U**2, vc_true)
    true_mse = bootstrap(prob, BETA, SIGMA_U, SIGMA_E, R, seed=7)
    print(f"\n2. True parameters: Monte Carlo MSE of the EBLUP over R = {R} samples "
          "from the model")
    print(f"  average over sampled areas: simulated {true_mse[smp].mean():.5f}; "
          f"g1+g2 {g12_t[smp].mean():.5f}; g1+g2+g3 {(g12_t + g3_t)[smp].mean():.5f}")
    report("vs g1+g2+g3 (REML information)", true_mse, g12_t + g3_t, R, smp)
    report("vs g1+g2", true_mse, g12_t, R, smp)

    capital(R)


def dense_global_reml(X, Y, area):
    """Global REML optimum (sigma_e, sigma_u, beta) of every outcome row of Y:
    V is diagonal in the eigenvectors of the dense ZZ'; a grid over the ratio
    sigma_u^2 / sigma_e^2 (0 included, sigma_e^2 profiled out), then scipy
    inside the best cell."""
    Z = (area[:, None] == np.unique(area)[None, :]).astype(float)
    ev, Q = np.linalg.eigh(Z @ Z.T)
    QX, QY = Q.T @ X, Q.T @ Y.T
    n, p = X.shape

    def profile(lam, qy):
        w = 1.0 / (1.0 + np.outer(lam, ev))
        A = (w @ (QX[:, :, None] * QX[:, None, :]).reshape(n, p * p)).reshape(-1, p, p)
        b = np.stack([w @ (QX[:, i:i + 1] * qy) for i in range(p)], axis=-1)
        sol = np.linalg.solve(A[:, None], b[..., None])[..., 0]
        s2e = (w @ qy**2 - np.sum(b * sol, axis=-1)) / (n - p)
        obj = (n - p) * np.log(s2e) - np.log(w).sum(1)[:, None] + np.linalg.slogdet(A)[1][:, None]
        return obj, s2e, sol

    grid = np.r_[0.0, np.logspace(-9, 6, 1501)]
    obj = profile(grid, QY)[0]
    out = []
    for r in range(QY.shape[1]):
        qy = QY[:, r:r + 1]
        k = int(np.argmin(obj[:, r]))
        lam = grid[k]
        if k > 0:
            lo, hi = np.log(grid[max(k - 1, 1)]), np.log(grid[min(k + 1, len(grid) - 1)])
            res = minimize_scalar(lambda t: profile(np.exp([t]), qy)[0][0, 0], bounds=(lo, hi),
                                  method="bounded", options=dict(xatol=1e-10))
            if res.fun < obj[k, r]:
                lam = np.exp(res.x)
        _, s2e, beta = profile(np.array([lam]), qy)
        out.append((np.sqrt(s2e[0, 0]), np.sqrt(lam * s2e[0, 0]), beta[0, 0]))
    return out


def capital(R):
    rng = np.random.default_rng(3)
    counts = np.r_[300, rng.integers(1, 3, 30)]
    S, n_max, M = len(counts), counts.max(), len(counts) + 5
    beta, s_u, s_e = np.array([1.0, 0.5]), 0.15, 1.0
    mask = (np.arange(n_max)[None] < counts[:, None]).astype(float)
    X_pad = np.stack([mask, rng.normal(size=mask.shape) * mask], axis=-1)
    X_pop_means = np.column_stack([np.ones(M), rng.normal(0.0, 0.3, M)])
    rows, slots = np.nonzero(mask)
    X = X_pad[rows, slots]
    t0 = time.perf_counter()
    boot = np.asarray(mse_bootstrap_bhf(
        jax.random.PRNGKey(5), R, jnp.array(X_pad), jnp.array(mask), jnp.array(X_pop_means),
        jnp.ones(M), jnp.arange(S), jnp.array(beta), s_u, s_e, progress_bar=False))
    elapsed = time.perf_counter() - t0

    # The same replicates: replicate r draws its area effects from key 3r and
    # its unit errors, in the padded layout, from the first half of key 3r + 1.
    keys = jax.random.split(jax.random.PRNGKey(5), 3 * R).reshape(R, 3, 2)
    u = np.stack([np.asarray(jax.random.normal(k, (M,))) for k in keys[:, 0]]) * s_u
    e = np.stack([np.asarray(jax.random.normal(jax.random.split(k)[0], (S, n_max)))
                  for k in keys[:, 1]]) * s_e
    Y = X @ beta + u[:, rows] + e[:, rows, slots]
    truth = X_pop_means @ beta + u
    x_bar = X_pad.sum(axis=1) / counts[:, None]
    sq = np.zeros(M)
    at_zero = 0
    for r, (se_r, su_r, b_r) in enumerate(dense_global_reml(X, Y, rows)):
        gamma = su_r**2 / (su_r**2 + se_r**2 / counts)
        at_zero += gamma.max() < 1e-9
        eblup = X_pop_means @ b_r
        eblup[:S] += gamma * (np.bincount(rows, Y[r]) / counts - x_bar @ b_r)
        sq += (eblup - truth[r]) ** 2
    ref = sq / R
    ratio = boot / ref
    print(f"\n3. A capital: {int(counts.sum())} units, {counts[0]} in one area; R = {R} "
          f"({elapsed:.1f} s, compilation included); {at_zero} replicates have their "
          "optimum at sigma_u = 0")
    print(f"  bootstrap / same replicates at their global REML optimum: mean {ratio.mean():.6f}, "
          f"min {ratio.min():.6f}, max {ratio.max():.6f}")


if __name__ == "__main__":
    main()
