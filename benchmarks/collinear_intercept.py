"""The intercept's standard error, z and interval near collinearity, in the
Fay-Herriot fit, the EBLUP and the EBP, against the well conditioned
design that spans the same columns.

x2 = x1 + eps·z (x1 of mean 2 and standard deviation 1, z independent
standard normal) and w = (x2 - x1) / eps read back from the stored x2, so
that [1, x1, x2] and [1, x1, w] are the same model (the same intercept)
while the second is well conditioned. The outcome is 1 + 1.5·x1 + w (plus
0.5·x3 where a third covariate x3, uniform on [0, 3], is in the design),
with an area effect of standard deviation 0.6 (Fay-Herriot; sampling
variances uniform on [0.2, 1]) or 0.7 and a unit error of 1 (unit level).

For each fit, design and eps, 6 seeds each fit x = ["x1", "x2"] (and
"x3") and the same with "w" for "x2"; the table gives the largest relative
difference over the seeds of the intercept's estimate, standard error, z,
lower and upper bound of its 95 % interval, and of sigma_u² between the
two fits, and the largest differences of the estimate and the bounds in
units of the standard error; "var/se" is the part of the estimate's
difference that the two fits' variances alone make (numpy's GLS on the
well conditioned design at each fit's variances), in the same units. `--tol` sets the fits' `tol` (default 1e-4):
where the intercept's z and interval differ by more than its standard
error, the cause is sigma_u², which the two fits place at different
points within their search's precision, and a smaller `tol` shows it.

Fay-Herriot: 60 areas, eps down to 3e-10 (its cutoff is 1e-10 of x2
outside the span of [1, x1]). EBLUP and EBP (transformation "none", the
mean only, 10 populations, no bootstrap): 30 areas of 5 to 15 sampled
units, a census of 100 units an area, eps down to 1.5e-9 (their cutoff is
1e-9); a seed whose fit drops x2 is counted under "dropped" and left out.

Run: .venv/bin/python benchmarks/collinear_intercept.py [fh|eblup|ebp] [--tol T]
(all three by default; under a minute with a filled compilation cache).
"""

import logging
import sys

import numpy as np
import polars as pl

from qelvo_sae import AreaLevel, UnitLevel

SEEDS = range(6)
EPS = {
    "fh": (1e-6, 1e-7, 1e-8, 3e-9, 1e-9, 3e-10),
    "eblup": (1e-6, 1e-7, 1e-8, 3e-9, 1.5e-9),
    "ebp": (1e-6, 1e-7, 1e-8, 3e-9, 1.5e-9),
}


def covariates(rng, size, eps):
    x1 = rng.normal(2.0, 1.0, size)
    x2 = x1 + eps * rng.normal(size=size)
    return {"x1": x1, "x2": x2, "w": (x2 - x1) / eps, "x3": rng.uniform(0.0, 3.0, size)}


def area_data(eps, seed):
    rng = np.random.default_rng(seed)
    m = 60
    cols = covariates(rng, m, eps)
    var = rng.uniform(0.2, 1.0, m)
    y = (1 + 1.5 * cols["x1"] + cols["w"] + 0.5 * cols["x3"] + rng.normal(0, 0.6, m)
         + rng.normal(0, np.sqrt(var)))
    return pl.DataFrame({"area": np.arange(1, m + 1), "y": y, "var": var, **cols})


def unit_data(eps, seed):
    rng = np.random.default_rng(seed)
    n_i = rng.integers(5, 16, 30)
    area = np.repeat(np.arange(1, 31), 100)
    census = pl.DataFrame({"area": area, **covariates(rng, area.size, eps)})
    first = np.tile(np.arange(100), 30) < np.repeat(n_i, 100)
    sample = census.filter(pl.Series(first))
    u = rng.normal(0.0, 0.7, 30)
    y = (1 + 1.5 * sample["x1"].to_numpy() + sample["w"].to_numpy()
         + 0.5 * sample["x3"].to_numpy() + u[sample["area"].to_numpy() - 1]
         + rng.normal(size=sample.height))
    return sample.with_columns(pl.Series("y", y)), census


def fit(kind, data, x, tol):
    if kind == "fh":
        res = AreaLevel(data).fh(y="y", x=x, area="area", variance="var", tol=tol)
    elif kind == "eblup":
        sample, census = data
        res = UnitLevel(sample).eblup("y", x=x, area="area", pop_data=census, tol=tol)
    else:
        sample, census = data
        res = UnitLevel(sample).ebp("y", x=x, area="area", pop_data=census,
                                    transformation="none", indicators=["mean"],
                                    threshold=None, n_mc=10, n_reps=0, rstate=1, tol=tol)
    b0 = res.fixed_effects[0]
    second = res.fixed_effects[2]
    lost = second.est == 0 and bool(np.isnan(second.se))
    sigma_e = res.stats.sigma_e if kind != "fh" else np.nan
    return np.array([b0.est, b0.se, b0.t_score, b0.lci, b0.uci, res.stats.sigma_u ** 2,
                     sigma_e ** 2]), lost


def gls_intercept(kind, data, x, sigma_u2, sigma_e2):
    """The GLS intercept at given variances, by numpy on the well conditioned
    design: what the variances alone make of it."""
    if kind == "fh":
        X = np.column_stack([np.ones(data.height)] + [data[c].to_numpy() for c in x])
        v = sigma_u2 + data["var"].to_numpy()
        A, b = X.T @ (X / v[:, None]), X.T @ (data["y"].to_numpy() / v)
    else:
        sample = data[0]
        X = np.column_stack([np.ones(sample.height)] + [sample[c].to_numpy() for c in x])
        y, area = sample["y"].to_numpy(), sample["area"].to_numpy()
        A, b = X.T @ X / sigma_e2, X.T @ y / sigma_e2
        for a in np.unique(area):
            rows = area == a
            n = rows.sum()
            g = sigma_u2 / (sigma_u2 + sigma_e2 / n)
            xs, ys = X[rows].sum(0), y[rows].sum()
            A -= g / n * np.outer(xs, xs) / sigma_e2
            b -= g / n * xs * ys / sigma_e2
    return np.linalg.solve(A, b)[0]


def rel(a, b):
    """Relative differences, but those of the estimate and the interval's
    bounds also in units of the reference's standard error (a bound near
    0 makes its relative difference mean little)."""
    d = np.abs(a - b)
    return np.r_[d[:6] / np.abs(b[:6]), d[[0, 3, 4]] / b[1]]


def main(kinds, tol):
    logging.getLogger("qelvo_sae").setLevel(logging.ERROR)  # the expected drop warnings
    head = ("fit", "design", "eps", "dropped", "est", "se", "z", "lci", "uci", "sigma_u2",
            "est/se", "lci/se", "uci/se", "var/se")
    print(f"tol={tol:g}")
    print("{:<6} {:<10} {:>7} {:>7}".format(*head[:4]) + "".join(f" {h:>8}" for h in head[4:]))
    for kind in kinds:
        for third in (False, True):
            for eps in EPS[kind]:
                worst, dropped = np.zeros(10), 0
                for seed in SEEDS:
                    data = area_data(eps, seed) if kind == "fh" else unit_data(eps, seed)
                    extra = ["x3"] if third else []
                    got, lost = fit(kind, data, ["x1", "x2", *extra], tol)
                    if lost:
                        dropped += 1
                        continue
                    ref, _ = fit(kind, data, ["x1", "w", *extra], tol)
                    # The intercept's move that the two fits' variances
                    # alone make, in units of its standard error.
                    by_var = abs(gls_intercept(kind, data, ["x1", "w", *extra], *got[5:])
                                 - gls_intercept(kind, data, ["x1", "w", *extra], *ref[5:]))
                    worst = np.maximum(worst, np.r_[rel(got, ref), by_var / ref[1]])
                design = "1,x1,x2,x3" if third else "1,x1,x2"
                cells = " ".join(f"{v:8.1e}" for v in worst)
                print(f"{kind:<6} {design:<10} {eps:7.1e} {dropped:>4}/{len(SEEDS)} {cells}",
                      flush=True)


if __name__ == "__main__":
    args = sys.argv[1:]
    tol = float(args.pop(args.index("--tol") + 1)) if "--tol" in args else 1e-4
    args = [a for a in args if a != "--tol"]
    main(args or ["fh", "eblup", "ebp"], tol)
