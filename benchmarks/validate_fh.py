"""Validation of the area-level Fay-Herriot fit and its bootstrap MSE.

Plain script, printing figures; run from the source tree with
PYTHONPATH=src .venv/bin/python benchmarks/validate_fh.py (a few minutes).

1. Small area variance next to widely spread sampling variances (m = 5,000:
   D = exp(U(log 0.1, log 10)), one unused normal draw, x ~ N(0, 1),
   y = 1 + 0.5 x + N(0, 0.001) + N(0, D), seed 0), against R sae's eblupFH
   (ML 0.000872, log-likelihood -7074.1722; REML 0.001056) and an
   independent bounded search of the profile likelihood with scipy.
2. The same generation with no area variance (m = 30 and 5,000), and a
   sweep over m = 5 ... 20,000: sigma_u^2 against the scipy search (0 where
   the profile is lowest at 0), and the ML log-likelihood never below it.
3. Bootstrap MSE against an independent parametric bootstrap (numpy, scipy
   refits) at sigma_u^2 = 0, near 0 and away from it.
4. Covariate offsets and units: largest relative change of slope, SE,
   sigma_u^2, EBLUP and MSE under x -> x + c and x -> c x.
"""

import time

import jax
import jax.numpy as jnp
import numpy as np
import polars as pl
from scipy.optimize import minimize_scalar

from qelvo_sae.models import AreaLevel
from qelvo_sae.kernels.mse.bootstrap_area import mse_bootstrap_area_fh

R_FIGURES = {"ML": (0.000872, -7074.1722), "REML": (0.001056, None)}


def survey(m, s2, seed=0):
    rng = np.random.default_rng(seed)
    D = np.exp(rng.uniform(np.log(0.1), np.log(10), m))
    rng.normal(size=m)
    x = rng.normal(size=m)
    y = 1 + 0.5 * x + rng.normal(0, np.sqrt(s2), m) + rng.normal(0, np.sqrt(D))
    return pl.DataFrame({"area": np.arange(m), "y": y, "x": x, "D": D})


def profile(X, y, D, method):
    def negll(s2):
        V = s2 + D
        A = (X.T / V) @ X
        beta = np.linalg.solve(A, X.T @ (y / V))
        r = y - X @ beta
        out = 0.5 * (np.sum(np.log(V)) + r @ (r / V))
        return out + (0.5 * np.linalg.slogdet(A)[1] if method == "REML" else 0.0)
    return negll


def scipy_fit(df, method):
    X = np.column_stack([np.ones(df.height), df["x"]])
    y, D = df["y"].to_numpy(), df["D"].to_numpy()
    f = profile(X, y, D, method)
    upper = 10 * np.var(y)
    opt = minimize_scalar(f, bounds=(0.0, upper), method="bounded", options={"xatol": 1e-14})
    s2 = 0.0 if f(0.0) <= opt.fun else opt.x
    V = s2 + D
    beta = np.linalg.solve((X.T / V) @ X, X.T @ (y / V))
    r = y - X @ beta
    return s2, -0.5 * np.sum(np.log(2 * np.pi * V) + r**2 / V)


def fit(df, method, **kw):
    return AreaLevel(df).fh(y="y", x="x", area="area", variance="D", method=method, **kw)


def part1_and_2():
    print("1. small area variance, m = 5,000")
    df = survey(5000, 0.001)
    for method in ("ML", "REML"):
        res = fit(df, method)
        s2, ll_ref = scipy_fit(df, method)
        r_s2, r_ll = R_FIGURES[method]
        print(f"  {method:4s} sigma_u^2 {res.stats.sigma_u**2:.6f} (R {r_s2}, scipy {s2:.6f}, "
              f"rel. to R {res.stats.sigma_u**2 / r_s2 - 1:+.1e}); log-lik "
              f"{res.stats.log_likelihood:.4f}" + (f" (R {r_ll})" if r_ll else ""))
    print("2. sigma_u^2 against the scipy search (relative error, or value where scipy gives 0)")
    for m, s2_true in [(30, 0.0), (5000, 0.0), (5, 0.001), (50, 0.001), (500, 0.001),
                       (5000, 0.001), (20000, 0.001), (20000, 0.0), (500, 1.0)]:
        df = survey(m, s2_true)
        row = []
        for method in ("REML", "ML"):
            res = fit(df, method)
            s2, ll = scipy_fit(df, method)
            got = res.stats.sigma_u**2
            cmp = f"{got:.1e} (scipy 0)" if s2 == 0 else f"{got / s2 - 1:+.1e}"
            lldiff = res.stats.log_likelihood - ll
            row.append(f"{method} {cmp}" + (f", ll - scipy {lldiff:+.1e}" if method == "ML" else ""))
        print(f"  m={m:>6} true {s2_true:<6}: " + "; ".join(row))


def independent_bootstrap(X, D, beta, s2, B, seed):
    rng = np.random.default_rng(seed)
    m = len(D)
    err = np.empty((B, m))
    for b in range(B):
        theta = X @ beta + np.sqrt(s2) * rng.normal(size=m)
        y = theta + np.sqrt(D) * rng.normal(size=m)
        f = profile(X, y, D, "REML")
        opt = minimize_scalar(f, bounds=(0.0, 10 * np.var(y)), method="bounded",
                              options={"xatol": 1e-10})
        s = 0.0 if f(0.0) <= opt.fun else opt.x
        V = s + D
        bh = np.linalg.solve((X.T / V) @ X, X.T @ (y / V))
        g = s / V
        err[b] = (g * y + (1 - g) * (X @ bh) - theta) ** 2
    return err


def part3():
    print("3. bootstrap MSE / independent bootstrap (mean over areas, range over areas)")
    for m, s2, B in [(30, 0.0, 2000), (30, 0.3, 2000), (30, 1.0, 2000), (5000, 0.0005, 1000)]:
        df = survey(m, s2, seed=1)
        X = np.column_stack([np.ones(m), df["x"]])
        D = df["D"].to_numpy()
        beta = np.array([1.0, 0.5])
        boot = np.asarray(mse_bootstrap_area_fh(
            jnp.array(X), jnp.array(D), jnp.array(beta), float(np.sqrt(s2)), "REML", B,
            jax.random.PRNGKey(5), progress_bar=False))
        err = independent_bootstrap(X, D, beta, s2, B, seed=6)
        ref = err.mean(axis=0)
        ratio = boot / ref
        sd = np.sqrt(2) * err.mean(axis=1).std() / np.sqrt(B) / ref.mean()
        print(f"  m={m:>5} sigma_u^2={s2:<7} B={B}: mean ratio {boot.mean() / ref.mean():.3f} "
              f"(MC sd {sd:.3f}), per area {ratio.min():.2f} .. {ratio.max():.2f}")


def part4():
    print("4. largest relative change under covariate offsets and units (m = 200)")
    df = survey(200, 0.05, seed=2)

    def summary(frame):
        res = fit(frame, "REML")
        return (np.array([res.fixed_effects[1].est, res.fixed_effects[1].se,
                          res.stats.sigma_u**2]),
                np.array([p.pred for p in res.prediction]),
                np.array([p.mse for p in res.prediction]))

    base = summary(df)
    for label, expr, factor in [("x + 1e5", pl.col("x") + 1e5, 1.0),
                                ("x + 1e6", pl.col("x") + 1e6, 1.0),
                                ("x + 1e8", pl.col("x") + 1e8, 1.0),
                                ("x * 1e-4", pl.col("x") * 1e-4, 1e-4),
                                ("x * 1e4", pl.col("x") * 1e4, 1e4)]:
        got = summary(df.with_columns(expr.alias("x")))
        want = (base[0] * np.array([1 / factor, 1 / factor, 1.0]), base[1], base[2])
        worst = max(np.max(np.abs(g / w - 1)) for g, w in zip(got, want))
        print(f"  {label:9s}: {worst:.1e}")


if __name__ == "__main__":
    t0 = time.perf_counter()
    part1_and_2()
    part3()
    part4()
    print(f"done in {time.perf_counter() - t0:.0f} s")
