"""Analytical MSE of the unit-level (BHF) EBLUP against its simulated MSE.

For a few designs (few or many units per area, small or large area variance
against unit variance), the nested-error model

    y_ij = b0 + b1 x_ij + u_i + e_ij,  u_i ~ N(0, su2),  e_ij ~ N(0, se2)

is simulated R times with the covariates held fixed. Each replicate is fitted
with `UnitLevel.eblup` (REML) twice: with the analytical MSE and with the
bootstrap MSE. The target of the EBLUP is the area's model mean
Xbar_i' b + u_i; the population sizes are set to 1e6 so that the bootstrap's
finite-population truth is that mean too. Per area:

- empirical MSE: mean over replicates of (EBLUP - true mean)^2;
- analytical: mean over replicates of the reported analytical MSE;
- bootstrap: mean over replicates of the reported bootstrap MSE.

A squared, nearly normal error has relative sd about sqrt(2), so one area's
empirical MSE carries a Monte Carlo sd of about sqrt(2 / R) of itself; the
worst area of a design is the least certain figure.

At the true parameters the script also forms, with numpy alone, the
second-order approximation g1 + g2 + g3 of the MSE, g3 once with the
covariance of the REML variance estimates from the inverse REML information
(dense V), and once with the rough variances the estimator takes,
2 se2^2 / (n - p) and 2 su2^2 / m without covariance: the ratio of the two
g3 terms shows how far the rough form falls short.

Run: .venv/bin/python benchmarks/validate_bhf_analytical_mse.py [R] [n_reps]
(R replicates per design, default 500; n_reps bootstrap replicates per fit,
default 200.)
"""

import logging
import sys
import time

import numpy as np
import polars as pl
from qelvo import ModelError

from qelvo_sae import UnitLevel

logging.getLogger("qelvo_sae").setLevel(logging.ERROR)

BETA = np.array([1.0, 0.5])

# label, areas, units per area (lowest, highest), su2, se2
DESIGNS = [
    ("few units, small su2/se2", 30, (2, 10), 0.81, 9.0),
    ("few units, small su2/se2, 100 areas", 100, (2, 10), 0.81, 9.0),
    ("few units, large su2/se2", 30, (2, 10), 4.0, 1.0),
    ("some units, moderate su2/se2", 50, (3, 15), 1.0, 4.0),
    ("many units, small su2/se2", 30, (20, 50), 0.81, 9.0),
    ("many units, large su2/se2", 30, (20, 50), 4.0, 1.0),
]


def make_design(m, n_range, seed):
    """Fixed covariates: sample units around an area level, population means at it."""
    rng = np.random.default_rng(seed)
    n_i = rng.integers(n_range[0], n_range[1] + 1, size=m)
    # Every size of the range occurs at least once when there are enough areas.
    sizes = np.arange(n_range[0], n_range[1] + 1)
    if m >= len(sizes):
        n_i[: len(sizes)] = sizes
    area = np.repeat(np.arange(m), n_i)
    centre = rng.normal(size=m)
    x = centre[area] + rng.normal(size=area.size)
    X = np.column_stack([np.ones(area.size), x])
    X_pop = np.column_stack([np.ones(m), centre])
    return n_i, area, X, X_pop


def second_order_mse(n_i, area, X, X_pop, su2, se2):
    """g1, g2, g3 at the true variances (g3 with REML information and rough form)."""
    m = len(n_i)
    n, p = X.shape
    Z = (area[:, None] == np.arange(m)[None, :]).astype(float)
    ZZ = Z @ Z.T
    V = se2 * np.eye(n) + su2 * ZZ
    Vi = np.linalg.inv(V)
    XtViX = X.T @ Vi @ X
    P = Vi - Vi @ X @ np.linalg.solve(XtViX, X.T @ Vi)
    derivs = [np.eye(n), ZZ]  # d V / d se2, d V / d su2
    PD = [P @ d for d in derivs]
    info = np.array([[0.5 * np.sum(a * b.T) for b in PD] for a in PD])
    vc_reml = np.linalg.inv(info)
    vc_rough = np.diag([2.0 * se2**2 / (n - p), 2.0 * su2**2 / m])

    gamma = su2 / (su2 + se2 / n_i)
    g1 = (1.0 - gamma) * su2
    x_smp = (Z.T @ X) / n_i[:, None]
    d = X_pop - gamma[:, None] * x_smp
    g2 = np.einsum("ij,jk,ik->i", d, np.linalg.inv(XtViX), d)

    def g3(vc):
        # Rao and Molina: n_i^-2 (su2 + se2/n_i)^-3 times the quadratic form
        # of (se2, -su2) in the covariance of (se2_hat, su2_hat).
        quad = se2**2 * vc[1, 1] - 2.0 * se2 * su2 * vc[0, 1] + su2**2 * vc[0, 0]
        return quad / (n_i**2 * (su2 + se2 / n_i) ** 3)

    return g1, g2, g3(vc_reml), g3(vc_rough), vc_reml, vc_rough


def simulate(design, R, n_reps, seed):
    label, m, n_range, su2, se2 = design
    n_i, area, X, X_pop = make_design(m, n_range, seed)
    pop = pl.DataFrame({"area": np.arange(m), "x": X_pop[:, 1], "N": np.full(m, 1e6)})
    rng = np.random.default_rng(seed + 1)
    sq_err, mse_a, mse_b, var_hat = [], [], [], []
    failed = 0
    for r in range(R):
        u = rng.normal(size=m) * np.sqrt(su2)
        y = X @ BETA + u[area] + rng.normal(size=area.size) * np.sqrt(se2)
        truth = X_pop @ BETA + u
        sample = pl.DataFrame({"area": area, "y": y, "x": X[:, 1]})
        model = UnitLevel(sample)
        try:
            ra = model.eblup(y="y", x=["x"], area="area", pop_data=pop, pop_size="N")
            rb = model.eblup(y="y", x=["x"], area="area", pop_data=pop, pop_size="N",
                             mse="bootstrap", n_reps=n_reps, rstate=seed * 100003 + r)
        except ModelError:
            # A fit that does not converge raises; it is counted, not used.
            failed += 1
            continue
        pa = ra.to_polars("predictions").sort("area")
        pb = rb.to_polars("predictions").sort("area")
        sq_err.append((pa["pred"].to_numpy() - truth) ** 2)
        mse_a.append(pa["mse"].to_numpy())
        mse_b.append(pb["mse"].to_numpy())
        var_hat.append((ra.stats.sigma_u**2, ra.stats.sigma_e**2))
    return (n_i, area, X, X_pop, np.array(sq_err), np.array(mse_a), np.array(mse_b),
            np.array(var_hat), failed)


def main():
    R = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    n_reps = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    print(f"{R} replicates per design; bootstrap MSE with {n_reps} replicates per fit.")
    print("Relative differences against the empirical MSE; 'mean' averages the areas' "
          "relative differences, 'worst' is the lowest area.\n")
    for k, design in enumerate(DESIGNS):
        label, m, n_range, su2, se2 = design
        t0 = time.perf_counter()
        n_i, area, X, X_pop, sq, ma, mb, var_hat, failed = simulate(
            design, R, n_reps, seed=11 + k)
        elapsed = time.perf_counter() - t0
        used = len(sq)
        emp = sq.mean(axis=0)
        ana = ma.mean(axis=0)
        boot = mb.mean(axis=0)
        rel_a = ana / emp - 1.0
        rel_b = boot / emp - 1.0
        g1, g2, g3_reml, g3_rough, vc_reml, vc_rough = second_order_mse(
            n_i, area, X, X_pop, su2, se2)
        so = g1 + g2 + g3_reml
        mc_area = np.sqrt(2.0 / used)
        print(f"{label}: m = {m}, n_i {n_range[0]}..{n_range[1]} (n = {n_i.sum()}), "
              f"su2 = {su2}, se2 = {se2}")
        print(f"  {used} replicates used, {failed} fits not converged ({elapsed:.0f} s); "
              f"mean empirical MSE {emp.mean():.4f}")
        su2_hat = var_hat[:, 0]
        print(f"  fitted su2: mean {su2_hat.mean():.3f}, median {np.median(su2_hat):.3f}, "
              f"below su2/10 in {np.mean(su2_hat < su2 / 10):.0%} of the fits; "
              f"fitted se2: mean {var_hat[:, 1].mean():.3f}")
        print(f"  MC sd of one area's empirical MSE about {mc_area:.1%}, "
              f"of the mean over areas about {mc_area / np.sqrt(m):.1%}")
        print(f"  analytical: mean {rel_a.mean():+7.1%}, worst area {rel_a.min():+7.1%}, "
              f"ratio of averages {ana.mean() / emp.mean():.3f}")
        print(f"  bootstrap:  mean {rel_b.mean():+7.1%}, worst area {rel_b.min():+7.1%}, "
              f"ratio of averages {boot.mean() / emp.mean():.3f}")
        # Areas pooled by sample size: less Monte Carlo noise than one area.
        groups = np.unique(n_i) if n_range[1] - n_range[0] < 12 else None
        if groups is not None:
            parts = []
            for g in groups:
                sel = n_i == g
                parts.append(f"n={g}: {ana[sel].sum() / emp[sel].sum() - 1:+.0%}"
                             f"/{boot[sel].sum() / emp[sel].sum() - 1:+.0%}")
            print("  by sample size (analytical/bootstrap): " + ", ".join(parts))
        print(f"  at the true variances: g1+g2+g3 (REML information) against empirical "
              f"{(so / emp - 1).mean():+.1%} (mean); g3 {g3_reml.mean():.4f} against "
              f"rough g3 {g3_rough.mean():.4f} (x{g3_reml.mean() / g3_rough.mean():.1f})")
        print(f"  var(su2_hat): REML information {vc_reml[1, 1]:.4f}, rough 2 su2^2/m "
              f"{vc_rough[1, 1]:.4f}; corr(se2_hat, su2_hat) "
              f"{vc_reml[0, 1] / np.sqrt(vc_reml[0, 0] * vc_reml[1, 1]):+.2f}\n")


if __name__ == "__main__":
    main()
