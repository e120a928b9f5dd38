"""EBP bootstrap MSE against the empirical MSE of the EBP under a known model.

A synthetic census (30 areas of 150 to 300 units, one covariate) follows a
nested-error model on the log scale, log y = 1 + 0.3 x + u + e with
sigma_u = 0.3 and sigma_e = 0.5. The survey is the first n_i census units of
25 of the areas (5 to 15 units each); 5 areas have no sample.

Empirical MSE: T times, new area effects and unit errors give a new census
and with it a new sample; the model is fitted by REML (the package's
nested-error fit), the EBP of every indicator is computed by the Monte Carlo
simulation with n_mc populations, and its squared error against the census
value is averaged over the T populations.

Bootstrap MSE: on the first S of those samples, the EBP bootstrap is run at
that sample's fitted parameters with n_reps replicates of n_mc populations.
Its MSEs, averaged over areas and over the S samples, are set against the
empirical MSE averaged over areas. The bootstrap works at estimated
parameters, so agreement is expected up to Monte Carlo error of both sides
and the second-order effect of the parameter estimates.

Run: .venv/bin/python benchmarks/validate_ebp_bootstrap.py [T S n_reps n_mc
[sigma_u sigma_e]]; for instance with sigma_u = 0.8 and sigma_e = 0.1, area effects that
dominate the unit errors (intra-class correlation 0.98).
"""

import sys
import time

import qelvo_sae  # noqa: F401  (sets the jax defaults before jax loads)

import jax
import jax.numpy as jnp
import numpy as np

jax.config.update("jax_enable_x64", True)

from qelvo_sae.kernels.mse.bootstrap_ebp import (  # noqa: E402
    INDICATOR_REGISTRY,
    mse_bootstrap_ebp,
)
from qelvo_sae.kernels.optimization.lmm import fit_lmm_reml  # noqa: E402
from qelvo_sae.kernels.simulations.ebp_monte_carlo import simulate_ebp_padded  # noqa: E402

BETA = np.array([1.0, 0.3])
SIGMA_U, SIGMA_E = 0.3, 0.5
M, M_SMP = 30, 25
INDICATORS = ["Mean", "Poverty Headcount", "Poverty Gap", "Gini Coefficient"]


def make_design(seed=3):
    rng = np.random.default_rng(seed)
    N_i = rng.integers(150, 301, size=M)
    n_i = rng.integers(5, 16, size=M_SMP)
    centre = rng.normal(size=M)
    X_pop = np.zeros((M, N_i.max(), 2))
    mask_pop = np.zeros((M, N_i.max()))
    for a in range(M):
        X_pop[a, : N_i[a], 0] = 1.0
        X_pop[a, : N_i[a], 1] = centre[a] + rng.normal(size=N_i[a])
        mask_pop[a, : N_i[a]] = 1.0
    smp_idx = np.arange(M_SMP)
    max_n = n_i.max()
    # The sample is the first n_i units of each sampled area's census row.
    X_smp = X_pop[smp_idx, :max_n].copy()
    mask_smp = (np.arange(max_n)[None, :] < n_i[:, None]).astype(float)
    X_smp *= mask_smp[:, :, None]
    # Poverty line: 0.6 times the median income of a large draw of the model.
    big = X_pop[mask_pop > 0] @ BETA
    y_big = np.exp(big + rng.normal(size=big.size) * np.hypot(SIGMA_U, SIGMA_E))
    z = 0.6 * np.median(y_big)
    return dict(X_pop=X_pop, mask_pop=mask_pop, X_smp=X_smp, mask_smp=mask_smp,
                smp_idx=smp_idx, n_i=n_i, N_i=N_i, z=z)


def draw_population(d, rng):
    u = rng.normal(size=M) * SIGMA_U
    e = rng.normal(size=d["mask_pop"].shape) * SIGMA_E
    return (d["X_pop"] @ BETA + u[:, None] + e) * d["mask_pop"]


def fit_sample(d, log_y_pop):
    rows, cols = np.nonzero(d["mask_smp"])
    X = d["X_smp"][rows, cols]
    y = log_y_pop[d["smp_idx"]][rows, cols]
    fit = fit_lmm_reml(jnp.zeros(2), jnp.array(X), jnp.array(y), jnp.array(rows), M_SMP)
    params = np.asarray(fit.params)
    beta, se, su = params[:2], float(np.exp(params[2])), float(np.exp(params[3]))
    n = d["n_i"]
    gamma = su**2 / (su**2 + se**2 / n)
    y_bar = np.bincount(rows, weights=y, minlength=M_SMP) / n
    x_bar = d["X_smp"].sum(axis=1) / n[:, None]
    u_pop, g_pop = np.zeros(M), np.zeros(M)
    u_pop[d["smp_idx"]] = gamma * (y_bar - x_bar @ beta)
    g_pop[d["smp_idx"]] = gamma
    return beta, se, su, u_pop, g_pop, bool(fit.success)


def main():
    global SIGMA_U, SIGMA_E
    args = [int(a) for a in sys.argv[1:5]]
    T, S, n_reps, n_mc = args + [300, 5, 100, 50][len(args):]
    if len(sys.argv) > 5:
        SIGMA_U, SIGMA_E = float(sys.argv[5]), float(sys.argv[6])
    d = make_design()
    fns = tuple(INDICATOR_REGISTRY[name] for name in INDICATORS)
    N_i = jnp.array(d["mask_pop"].sum(axis=1))
    rng = np.random.default_rng(11)
    key = jax.random.PRNGKey(5)
    print(f"Census {int(d['N_i'].sum())} units in {M} areas; sample {int(d['n_i'].sum())} "
          f"units in {M_SMP} areas; poverty line {d['z']:.3f}")
    print(f"T = {T} populations, bootstrap on S = {S} of their samples with "
          f"n_reps = {n_reps}, n_mc = {n_mc}; sigma_u = {SIGMA_U}, sigma_e = {SIGMA_E}")

    sq_err = np.zeros((len(fns), M))
    truths = np.zeros((len(fns), M))
    boot = []
    n_failed = 0
    t0 = time.perf_counter()
    for t in range(T):
        log_y = draw_population(d, rng)
        beta, se, su, u_pop, g_pop, ok = fit_sample(d, log_y)
        n_failed += not ok
        k_sim, k_boot = jax.random.split(jax.random.fold_in(key, t))
        est = simulate_ebp_padded(
            k_sim, n_mc, jnp.array(d["X_pop"]), jnp.array(d["mask_pop"]), jnp.array(beta),
            jnp.array(u_pop), jnp.array(g_pop), su, se, 0.0, 0.0, d["z"],
            indicator_fns=fns, transformation="log",
        )
        y = jnp.array(np.exp(log_y))
        for k, fn in enumerate(fns):
            truth = np.asarray(fn(y, jnp.array(d["mask_pop"]), N_i, d["z"]))
            truths[k] += truth / T
            sq_err[k] += (np.asarray(est[k]) - truth) ** 2 / T
        if t < S:
            res = mse_bootstrap_ebp(
                k_boot, n_reps, n_mc, jnp.array(d["X_smp"]), jnp.array(d["mask_smp"]),
                jnp.array(d["X_pop"]), jnp.array(d["mask_pop"]), jnp.array(d["smp_idx"]),
                jnp.array(beta), su, se, 0.0, 0.0, d["z"], INDICATORS,
                progress_bar=False, transformation="log",
            )
            boot.append(np.stack([np.asarray(res[name]) for name in INDICATORS]))
    elapsed = time.perf_counter() - t0
    boot_each = np.array(boot)  # (S, indicators, areas)
    boot = boot_each.mean(axis=0)
    smp = np.zeros(M, dtype=bool)
    smp[d["smp_idx"]] = True
    print(f"Done in {elapsed:.0f} s; fits not converged: {n_failed}\n")

    head = (f"{'indicator':<18} {'areas':>9} {'mean value':>11} {'empirical':>11} "
            f"{'bootstrap':>11} {'ratio':>7} {'RMSE ratio':>10} {'boot. sd':>9}")
    print(head)
    print("-" * len(head))
    for k, name in enumerate(INDICATORS):
        for label, sel in (("sampled", smp), ("unsampled", ~smp), ("all", np.ones(M, bool))):
            emp, bs = sq_err[k, sel].mean(), boot[k, sel].mean()
            # Spread of the area-averaged bootstrap MSE over the S samples,
            # as a relative sd of their mean.
            per_sample = boot_each[:, k, sel].mean(axis=1)
            sd = per_sample.std(ddof=1) / np.sqrt(S) / bs if S > 1 else np.nan
            print(f"{name:<18} {label:>9} {truths[k, sel].mean():11.4f} {emp:11.3e} "
                  f"{bs:11.3e} {bs / emp:7.3f} {np.sqrt(bs / emp):10.3f} {sd:9.1%}")
    # The empirical MSE of one area averages T squared errors: its relative
    # Monte Carlo sd is about sqrt(2 / T) (more for skewed indicators); the
    # bootstrap side averages S * n_reps squared errors, but its S samples
    # also carry the spread of the fitted parameters.
    print("boot. sd: relative sd of the bootstrap column from the spread over the S samples")
    print(f"Relative Monte Carlo sd of one area's empirical MSE: about "
          f"{np.sqrt(2 / T):.1%}; of an area average: about {np.sqrt(2 / T / M):.1%} "
          f"if areas were independent")


if __name__ == "__main__":
    main()
