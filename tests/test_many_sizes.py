"""Fits of many data sizes in one process: neighbouring sizes share their
compiled programs, and the programs kept stay bounded.

Each case runs in a fresh interpreter, so that what it counts (compile
requests, memory mappings) is its own and the suite's programs are not.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest


_PRELUDE = textwrap.dedent(
    """
    import json
    import numpy as np
    import polars as pl
    from jax import monitoring
    from qelvo_sae.kernels import buckets
    from qelvo_sae.models import AreaLevel, UnitLevel

    compiles = []
    monitoring.register_event_listener(
        lambda event, **kw: compiles.append(1)
        if event == "/jax/compilation_cache/compile_requests_use_cache" else None
    )

    def mappings():
        with open("/proc/self/maps") as f:
            return sum(1 for _ in f)

    def fh(m, seed=0):
        rng = np.random.default_rng(seed)
        X = rng.normal(size=(m, 2))
        D = rng.uniform(0.3, 1.5, m)
        y = 1 + X @ [0.5, -0.3] + rng.normal(0, 0.7, m) + np.sqrt(D) * rng.normal(size=m)
        frame = pl.DataFrame({"area": np.arange(m), "y": y, "x1": X[:, 0], "x2": X[:, 1],
                              "var": D})
        return AreaLevel(frame).fh(y="y", x=["x1", "x2"], area="area", variance="var")

    def eblup(n, m=12, M=None, seed=0, **options):
        # n units in m sample areas, M (default m) population areas given by
        # their means.
        M = m if M is None else M
        rng = np.random.default_rng(seed)
        area = np.concatenate([np.arange(m), rng.integers(0, m, n - m)])
        x = rng.normal(size=n)
        y = 2 + x + rng.normal(0, 0.6, m)[area] + rng.normal(size=n)
        sample = pl.DataFrame({"area": area, "x1": x, "y": y})
        means = pl.DataFrame({"area": np.arange(M), "x1": rng.normal(0, 0.3, M),
                              "N": rng.integers(200, 2000, M)})
        return UnitLevel(sample).eblup(y="y", x=["x1"], area="area", pop_data=means,
                                       pop_size="N", **options)

    def eblup_bootstrap(n, m, M):
        return eblup(n, m, M, mse="bootstrap", n_reps=5, rstate=1)

    # One census of 14 areas for every sample.
    _r = np.random.default_rng(99)
    CENSUS = pl.DataFrame({"area": np.repeat(np.arange(14), 40),
                           "x1": _r.normal(size=14 * 40)})

    def ebp(n, m, seed=0):
        # n units in m of the census's areas; the Box-Cox parameter estimated.
        rng = np.random.default_rng(seed)
        area = np.concatenate([np.arange(m), rng.integers(0, m, n - m)])
        x = rng.normal(size=n)
        y = np.exp(2 + 0.3 * x + rng.normal(0, 0.3, m)[area] + rng.normal(0, 0.5, n))
        sample = pl.DataFrame({"area": area, "x1": x, "y": y})
        return UnitLevel(sample).ebp("y", x=["x1"], area="area", pop_data=CENSUS,
                                     indicators=["mean", "fgt0"], threshold=6.0, n_mc=4,
                                     n_reps=2, rstate=1)
    """
)


def _run(body: str) -> dict:
    env = dict(os.environ)
    out = subprocess.run(
        [sys.executable, "-c", _PRELUDE + textwrap.dedent(body)],
        capture_output=True, text=True, env=env, timeout=600,
    )
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


# Sizes within one bucket, per fit: areas (Fay-Herriot); units with the same
# areas (EBLUP); units, sample areas and population areas (EBLUP with its
# bootstrap); units and sample areas with one census (EBP).
_ONE_BUCKET = {
    "fh": [41, 44, 47, 48],
    "eblup": [41, 43, 46, 48],
    "eblup_bootstrap": [(41, 12, 13), (43, 11, 14), (46, 12, 14), (48, 11, 13)],
    "ebp": [(41, 12), (44, 11), (47, 12), (48, 11)],
}


def test_sizes_in_one_bucket_compile_once():
    # One interpreter for all four: each fit's first size compiles, the
    # others in its bucket compile nothing.
    counts = _run(
        f"""
        counts = {{}}
        for fit, sizes in {_ONE_BUCKET!r}.items():
            counts[fit] = []
            for size in sizes:
                before = len(compiles)
                args = size if isinstance(size, tuple) else (size,)
                globals()[fit](*args)
                counts[fit].append(len(compiles) - before)
        print(json.dumps({{"counts": counts}}))
        """
    )["counts"]
    for fit, sizes in _ONE_BUCKET.items():
        assert counts[fit][0] > 0, (fit, counts[fit])
        assert counts[fit][1:] == [0] * (len(sizes) - 1), (fit, counts[fit])


# The numbers below were computed by this very body with the code from
# before the census was padded to size buckets (each census group then
# padded to its own largest area only), so that padding it changes no draw.
# The draws are the same; the simulation's 32-bit sums may round otherwise
# over wider rows. So the estimates agree to 1e-6, and a root MSE, the root
# mean square over replicates of the estimate's error, moves by at most
# what a relative 1e-6 on each estimate can move it: 1e-6 of the estimate.
_BEFORE_BUCKETS = {
    "10x300": {"0 Mean": [7.3110411167144775, 0.6103849412628417],
               "9 Poverty Headcount": [0.43833332508802414, 0.005142361293981501]},
    "11x290": {"0 Mean": [7.622143387794495, 0.3378000262813615],
               "9 Poverty Headcount": [0.40431033819913864, 0.013436384637630801]},
    "capital": {"0 Poverty Gap": [0.11981290206313133, 0.00011197970524359552],
                "0 masked_mean": [7.625175595283508, 0.15384407804444042],
                "5 masked_mean": [8.953715562820435, 0.8544999523522101],
                "12 Poverty Gap": [0.14501981809735298, 0.0004686195818174388]},
}


def test_neighbouring_censuses_compile_nothing_and_keep_their_draws():
    # Censuses of 10 areas of 300 units, then 301, 310, and 11 areas of 290:
    # the same size buckets of areas and units, so the EBP's simulation and
    # bootstrap compile nothing after the first. Then one census whose
    # capital holds most of its units, under the log transformation, with a
    # caller's indicator that multiplies by the mask.
    result = _run(
        """
        import jax.numpy as jnp

        _r = np.random.default_rng(7)
        _area = np.repeat(np.arange(10), 8)
        _x = _r.normal(size=80)
        SAMPLE10 = pl.DataFrame({"area": _area, "x1": _x, "y": np.exp(
            2 + 0.3 * _x + _r.normal(0, 0.3, 10)[_area] + _r.normal(0, 0.5, 80))})

        def masked_mean(y, mask, N_i, threshold):
            return jnp.sum(y * mask, axis=1) / jnp.maximum(N_i, 1.0)

        def census_ebp(sizes, **options):
            # The sample's ten areas in a census of areas of the given sizes.
            r = np.random.default_rng(len(sizes))
            census = pl.DataFrame({"area": np.repeat(np.arange(len(sizes)), sizes),
                                   "x1": r.normal(size=sum(sizes))})
            res = UnitLevel(SAMPLE10).ebp("y", x=["x1"], area="area", pop_data=census,
                                          threshold=6.0, n_mc=4, n_reps=2, rstate=1, **options)
            return {f"{p.area} {p.indicator}": [p.pred, p.mse] for p in res.prediction}

        out = {"compiles": [], "fits": {}}
        for m, n in [(10, 300), (10, 301), (10, 310), (11, 290)]:
            before = len(compiles)
            out["fits"][f"{m}x{n}"] = census_ebp([n] * m, indicators=["mean", "fgt0"])
            out["compiles"].append(len(compiles) - before)
        out["fits"]["capital"] = census_ebp([3000] + [40 + 3 * a for a in range(12)],
                                            transformation="log",
                                            indicators=["fgt1", masked_mean])
        print(json.dumps(out))
        """
    )
    counts = result["compiles"]
    assert counts[0] > 0 and counts[1:] == [0, 0, 0], counts
    for fit, before in _BEFORE_BUCKETS.items():
        for key, (pred, mse) in before.items():
            got_pred, got_mse = result["fits"][fit][key]
            assert got_pred == pytest.approx(pred, rel=1e-6), (fit, key)
            assert got_mse**0.5 == pytest.approx(mse**0.5, abs=1e-6 * abs(pred)), (fit, key)


def test_programs_kept_stay_bounded():
    # With a budget of mappings a little above what two fits leave, fits
    # over many buckets add within about one program of it to what the
    # process held when the kernels last dropped their programs (the
    # machine code of a dropped program is unmapped); unbounded, each new
    # bucket keeps about a thousand more.
    result = _run(
        """
        seen, floors = [], []
        for m in [80, 112, 160, 224, 320, 448]:
            fh(m)
            seen.append(mappings())
            floors.append(buckets._floor)
            if len(seen) == 2:
                buckets._MAX_MAPPINGS = seen[-1] + 500
        print(json.dumps({"seen": seen, "floors": floors, "budget": buckets._MAX_MAPPINGS}))
        """
    )
    seen, floors, budget = result["seen"], result["floors"], result["budget"]
    assert floors[:2] == [0, 0]
    assert max(s - f for s, f in zip(seen[2:], floors[2:])) < budget + 1500, (seen, floors)
