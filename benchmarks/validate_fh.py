"""Validation of the area-level Fay-Herriot fit and its bootstrap MSE.

Plain script, printing figures; run from the repository's root folder with
.venv/bin/python benchmarks/validate_fh.py (a few minutes).

1. Small area variance next to widely spread sampling variances (m = 5,000:
   D = exp(U(log 0.1, log 10)), one unused normal draw, x ~ N(0, 1),
   y = 1 + 0.5 x + N(0, 0.001) + N(0, D), seed 0), against R sae's eblupFH
   (ML 0.000872, log-likelihood -7074.1722; REML 0.001056) and the
   independent reference of the tests (tests/fh_reference.py: a dense scan
   of the profile likelihood refined with scipy).
2. The same generation with no area variance (m = 30 and 5,000), and a
   sweep over m = 5 ... 20,000: sigma_u^2 against that reference (0 where
   the profile is lowest at 0), and the ML log-likelihood never below it.
3. Bootstrap MSE against an independent parametric bootstrap (numpy, scipy
   refits) at sigma_u^2 = 0, near 0 and away from it.
4. Covariate offsets and units: largest relative change of slope, SE,
   sigma_u^2, EBLUP and MSE under x -> x + c and x -> c x.
5. Profiles with two minima (30 areas with D = 0.01 beside 30 with D = 400,
   scattered by 400 + s_far): sigma_u^2 and the loss against a dense scan.
6. An optimum far above the first scan (D ~ U(1e-6, 2e-6), sigma_u^2 = 1):
   sigma_u^2 for tol = 0.5 ... 1e-6 against the dense scan.
7. Extremes: sampling variances over 14 and 24 orders of magnitude, every
   D = 1e10, covariates correlated 1 - 7.5e-11, and an area with D = 0 at
   sigma_u = 0: sigma_u^2, EBLUPs and MSEs against an exact (QR) fit.
"""

import sys
import time
from pathlib import Path

import jax
import jax.numpy as jnp
import numpy as np
import polars as pl

from qelvo_sae.models import AreaLevel
from qelvo_sae.kernels.mse.bootstrap_area import mse_bootstrap_area_fh

# The tests' independent numpy/scipy computation of the model (QR-based
# weighted least squares, dense scans of the profile).
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import fh_reference as ref  # noqa: E402

R_FIGURES = {"ML": (0.000872, -7074.1722), "REML": (0.001056, None)}


def survey(m, s2, seed=0):
    rng = np.random.default_rng(seed)
    D = np.exp(rng.uniform(np.log(0.1), np.log(10), m))
    rng.normal(size=m)
    x = rng.normal(size=m)
    y = 1 + 0.5 * x + rng.normal(0, np.sqrt(s2), m) + rng.normal(0, np.sqrt(D))
    return pl.DataFrame({"area": np.arange(m), "y": y, "x": x, "D": D})


def profile(X, y, D, method):
    return lambda s2: ref.loss(s2, X, y, D, method == "REML")


def scipy_fit(df, method):
    X = np.column_stack([np.ones(df.height), df["x"]])
    y, D = df["y"].to_numpy(), df["D"].to_numpy()
    s2, _ = ref.optimum(X, y, D, method == "REML")
    return s2, ref.log_likelihood(X, y, D, s2, ref.gls(s2, X, y, D)[0])


def fit(df, method, **kw):
    return AreaLevel(df).fh(y="y", x="x", area="area", variance="D", method=method, **kw)


def part1_and_2():
    print("1. small area variance, m = 5,000")
    df = survey(5000, 0.001)
    for method in ("ML", "REML"):
        res = fit(df, method)
        s2, ll_ref = scipy_fit(df, method)
        r_s2, r_ll = R_FIGURES[method]
        print(f"  {method:4s} sigma_u^2 {res.stats.sigma_u**2:.6f} (R {r_s2}, reference {s2:.6f}, "
              f"rel. to R {res.stats.sigma_u**2 / r_s2 - 1:+.1e}); log-lik "
              f"{res.stats.log_likelihood:.4f}" + (f" (R {r_ll})" if r_ll else ""))
    print("2. sigma_u^2 against the reference (relative error, or value where it gives 0)")
    for m, s2_true in [(30, 0.0), (5000, 0.0), (5, 0.001), (50, 0.001), (500, 0.001),
                       (5000, 0.001), (20000, 0.001), (20000, 0.0), (500, 1.0)]:
        df = survey(m, s2_true)
        row = []
        for method in ("REML", "ML"):
            res = fit(df, method)
            s2, ll = scipy_fit(df, method)
            got = res.stats.sigma_u**2
            cmp = f"{got:.1e} (reference 0)" if s2 == 0 else f"{got / s2 - 1:+.1e}"
            lldiff = res.stats.log_likelihood - ll
            row.append(f"{method} {cmp}" + (f", ll - reference {lldiff:+.1e}" if method == "ML"
                                            else ""))
        print(f"  m={m:>6} true {s2_true:<6}: " + "; ".join(row))


def independent_bootstrap(X, D, beta, s2, B, seed):
    rng = np.random.default_rng(seed)
    m = len(D)
    err = np.empty((B, m))
    for b in range(B):
        theta = X @ beta + np.sqrt(s2) * rng.normal(size=m)
        y = theta + np.sqrt(D) * rng.normal(size=m)
        s, _ = ref.optimum(X, y, D, True, points=200)
        err[b] = (ref.predict(X, y, D, s, "REML")[0] - theta) ** 2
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


def frame(X, y, D):
    cols = {"area": np.arange(len(y)), "y": y, "D": D}
    cols.update({f"x{j}": X[:, j] for j in range(1, X.shape[1])})
    return pl.DataFrame(cols)


def fit_arrays(X, y, D, method="REML", **kw):
    x = [f"x{j}" for j in range(1, X.shape[1])]
    return AreaLevel(frame(X, y, D)).fh(y="y", x=x, area="area", variance="D", method=method,
                                        **kw)


def line(m, seed, s2, D):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=m)
    X = np.column_stack([np.ones(m), x])
    return X, 1 + 0.5 * x + np.sqrt(s2) * rng.normal(size=m) + np.sqrt(D) * rng.normal(size=m)


def part5():
    print("5. two minima: sigma_u^2 (dense scan), loss - dense scan's")
    for s_far, seed in [(3000.0, 0), (3000.0, 1), (3000.0, 2), (6000.0, 2), (6000.0, 3)]:
        rng = np.random.default_rng(seed)
        x = rng.normal(size=60)
        X = np.column_stack([np.ones(60), x])
        D = np.r_[np.full(30, 0.01), np.full(30, 400.0)]
        y = 1 + 0.5 * x + np.r_[rng.normal(0, np.sqrt(0.013), 30),
                                rng.normal(0, np.sqrt(400 + s_far), 30)]
        row = []
        for method in ("REML", "ML"):
            res = fit_arrays(X, y, D, method)
            s2, f_ref = ref.optimum(X, y, D, method == "REML", 1e-7, 1e6, 6000)
            got = res.stats.sigma_u**2
            f = profile(X, y, D, method)
            row.append(f"{method} {got:.5g} ({s2:.5g}), {f(got) - f_ref:+.1e}")
        print(f"  s_far={s_far:<6} seed {seed}: " + "; ".join(row))


def part6():
    print("6. optimum far above the first scan: relative error of sigma_u^2 by tol")
    D = np.random.default_rng(5).uniform(1e-6, 2e-6, 60)
    X, y = line(60, 6, 1.0, D)
    s2, _ = ref.optimum(X, y, D, True, 1e-12, 1e3, 6000)
    errors = []
    for tol in (0.5, 0.1, 0.02, 1e-4, 1e-6):
        got = fit_arrays(X, y, D, tol=tol).stats.sigma_u**2
        errors.append(f"tol {tol:g}: {abs(got / s2 - 1):.1e}")
    print(f"  sigma_u^2 {s2:.6g}; " + ", ".join(errors))


def part7():
    print("7. extremes against an exact fit")
    for lo, hi, s2_true in [(1e-7, 1e7, 0.0), (1e-12, 1e12, 1.0)]:
        D = np.exp(np.random.default_rng(21).uniform(np.log(lo), np.log(hi), 100))
        X, y = line(100, 22, s2_true, D)
        res = fit_arrays(X, y, D)
        s2, _ = ref.optimum(X, y, D, True, 1e-8 * lo, 1e4 * hi, 6000)
        eblup, mse, _, _ = ref.predict(X, y, D, s2, "REML")
        pred = np.array([p.pred for p in res.prediction])
        got = np.array([p.mse for p in res.prediction])
        i = np.argmin(D)
        print(f"  D in [{lo:g}, {hi:g}], sigma_u^2 {s2_true:g}: sigma_u^2 "
              f"{res.stats.sigma_u**2:.6g} (exact {s2:.6g}); EBLUP off by at most "
              f"{np.max(np.abs(pred - eblup) / np.sqrt(mse)):.1e} RMSE; MSE ratio "
              f"{np.min(got / mse):.6f} .. {np.max(got / mse):.6f}; smallest D {D[i]:.2g}: "
              f"EBLUP - y {pred[i] - y[i]:+.2g}, MSE {got[i]:.3g}")
    X, y = line(100, 23, 0.0, 1.0)
    y = 1 + 2.0 * X[:, 1] + (y - 1 - 0.5 * X[:, 1])
    D = np.full(100, 1e10)
    res = fit_arrays(X, y, D)
    beta, C, _ = ref.gls(0.0, X, y, D)
    print(f"  every D = 1e10: slope {res.fixed_effects[1].est:.6g} (exact {beta[1]:.6g}), SE "
          f"{res.fixed_effects[1].se:.6g} (exact {np.sqrt(C[1, 1]):.6g})")
    rng = np.random.default_rng(24)
    X3 = np.column_stack([X, X[:, 1] + np.sqrt(1.5e-10) * rng.normal(size=100)])
    D = rng.uniform(0.5, 1.5, 100)
    y = X3 @ np.array([1.0, 0.5, 0.3]) + rng.normal(size=100) + np.sqrt(D) * rng.normal(size=100)
    s2, _ = ref.optimum(X3, y, D, True)
    print(f"  correlation {np.corrcoef(X3[:, 1], X3[:, 2])[0, 1]:.12f}: sigma_u^2 "
          f"{fit_arrays(X3, y, D).stats.sigma_u**2:.7g} (exact {s2:.7g})")
    D = np.random.default_rng(25).uniform(0.5, 2.0, 40)
    X, y = line(40, 26, 0.0, 0.3 * D)
    D[5], y[5] = 0.0, 1 + 0.5 * X[5, 1]
    res = fit_arrays(X, y, D)
    p5 = res.prediction[5]
    print(f"  an area with D = 0 at sigma_u = {res.stats.sigma_u}: EBLUP - y {p5.pred - y[5]:g}, "
          f"MSE {p5.mse:g}; log-likelihood {res.stats.log_likelihood}")


if __name__ == "__main__":
    t0 = time.perf_counter()
    part1_and_2()
    part3()
    part4()
    part5()
    part6()
    part7()
    print(f"done in {time.perf_counter() - t0:.0f} s")
