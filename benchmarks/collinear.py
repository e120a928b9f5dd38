"""Nearly collinear covariates in the unit-level EBLUP, against their
reparametrised design.

x2 = x1 + eps·z (x1 of mean 2 and standard deviation 1, z independent
standard normal), and w = (x2 - x1) / eps read back from the stored x2, so
that [x1, x2] and [x1, w] span the same columns to the last digit while
the second pair is well conditioned. The outcome is 1.5·x1 + b·w plus an
area effect (sd 0.7) and a unit error (sd 1), with b 1 or 10. For each
layout, with and without an intercept, each b and each eps, 12 seeds each
fit `eblup(x=["x1", "x2"], mse="analytical")` and the same on ["x1", "w"],
with the unit-level census as pop_data, and the table gives the largest
relative difference over the seeds of the predictions ("pred"; "pred abs"
the largest absolute one), their analytical MSEs, sigma_u and sigma_e.
With b = 1 the predictions lie between about 0.8 and 5; with b = 10 some
come close to 0, where a relative difference means little.

"share" is the range over the seeds of the length x2 keeps outside the
span of x1 (and of the intercept, when there is one) once centred (only
with an intercept) and scaled to unit length, computed here by numpy least
squares as eps times the length of w's residual; a fit whose x2 leaves at
most 1e-9 of its length there drops it with a warning ("dropped" counts
those, which are left out of the differences).

Layouts: "ordinary", 30 areas of 5 to 15 sampled units, a census of 100
units an area; "capital", one area of 2,000 sampled units (census 4,000)
and 29 of 3 (census 100 each), 2,087 units in all.

Run: .venv/bin/python benchmarks/collinear.py (about 90 seconds with an
empty compilation cache, 45 with a filled one).
"""

import logging

import numpy as np
import polars as pl

from qelvo_sae import UnitLevel

SEEDS = range(12)
EPS = (1e-6, 1e-7, 1e-8, 3e-9, 2.4e-9, 1.1e-9, 1e-9)
COEF_W = (1.0, 10.0)
CUTOFF = 1e-9
LAYOUTS = {
    # Sampled units and census units of each area.
    "ordinary": lambda rng: (rng.integers(5, 16, 30), np.full(30, 100)),
    "capital": lambda rng: (np.r_[2000, np.full(29, 3)], np.r_[4000, np.full(29, 100)]),
}


def data(layout, eps, b, seed):
    rng = np.random.default_rng(seed)
    n_i, N_i = LAYOUTS[layout](rng)
    area = np.repeat(np.arange(1, len(N_i) + 1), N_i)
    x1 = rng.normal(2.0, 1.0, area.size)
    x2 = x1 + eps * rng.normal(size=area.size)
    w = (x2 - x1) / eps
    census = pl.DataFrame({"area": area, "x1": x1, "x2": x2, "w": w})
    # The first n_i census units of each area are its sample.
    first = np.concatenate([np.arange(n) for n in N_i]) < np.repeat(n_i, N_i)
    sample = census.filter(pl.Series(first))
    u = rng.normal(0.0, 0.7, len(N_i))
    y = (1.5 * sample["x1"].to_numpy() + b * sample["w"].to_numpy()
         + u[sample["area"].to_numpy() - 1] + rng.normal(size=sample.height))
    return sample.with_columns(pl.Series("y", y)), census


def share(sample, eps, intercept):
    """Length of x2, centred with an intercept and scaled to unit length,
    outside the span of x1 (and of 1): eps times w's residual on them, as
    x2 - x1 = eps·w holds to the last digit."""
    x1, x2, w = (sample[c].to_numpy() for c in ("x1", "x2", "w"))
    basis = np.column_stack([np.ones_like(x1), x1] if intercept else [x1])
    resid = w - basis @ np.linalg.lstsq(basis, w, rcond=None)[0]
    size = x2 - x2.mean() if intercept else x2
    return eps * np.linalg.norm(resid) / np.linalg.norm(size)


def rel(a, b):
    """Largest relative difference of `a` from `b` (0 where they are equal)."""
    a, b = np.atleast_1d(np.asarray(a, float)), np.atleast_1d(np.asarray(b, float))
    d = np.abs(a - b)
    return float(np.max(np.divide(d, np.abs(b), out=np.zeros_like(d), where=d > 0)))


def fit(sample, census, x, intercept):
    res = UnitLevel(sample).eblup("y", x=x, area="area", pop_data=census,
                                  intercept=intercept, mse="analytical")
    # A dropped column is reported with estimate 0 and no standard error.
    last = res.fixed_effects[-1]
    lost = last.est == 0 and bool(np.isnan(last.se))
    return (np.array([p.pred for p in res.prediction]), np.array([p.mse for p in res.prediction]),
            res.stats.sigma_u, res.stats.sigma_e, lost)


def main():
    logging.getLogger("qelvo_sae").setLevel(logging.ERROR)  # the expected drop warnings
    head = ("layout", "intercept", "b", "eps", "share (min..max)", "dropped", "pred",
            "pred abs", "mse", "sigma_u", "sigma_e")
    print("{:<9} {:<9} {:>2} {:>7} {:>19} {:>7} {:>8} {:>8} {:>8} {:>8} {:>8}".format(*head))
    for layout in LAYOUTS:
        for intercept in (False, True):
            for b in COEF_W:
                for eps in EPS:
                    row(layout, intercept, b, eps)


def row(layout, intercept, b, eps):
    shares, worst, dropped = [], np.zeros(5), 0
    for seed in SEEDS:
        sample, census = data(layout, eps, b, seed)
        s = share(sample, eps, intercept)
        shares.append(s)
        *got, lost = fit(sample, census, ["x1", "x2"], intercept)
        # The package's own test of the column must agree with numpy's.
        assert lost == (s <= CUTOFF), (layout, intercept, eps, seed, s)
        if lost:
            dropped += 1
            continue
        *ref, _ = fit(sample, census, ["x1", "w"], intercept)
        diffs = [rel(g, r) for g, r in zip(got, ref)]
        diffs.insert(1, float(np.max(np.abs(got[0] - ref[0]))))
        worst = np.maximum(worst, diffs)
    kept = dropped < len(SEEDS)
    cells = [f"{v:8.1e}" if kept else f"{'dropped':>8}" for v in worst]
    print(f"{layout:<9} {'yes' if intercept else 'no':<9} {b:2.0f} {eps:7.1e} "
          f"{min(shares):9.2e}..{max(shares):8.2e} {dropped:>4}/{len(SEEDS)} " + " ".join(cells))


if __name__ == "__main__":
    main()
