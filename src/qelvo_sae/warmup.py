import logging
import time
from typing import Sequence

# One full unit-level bootstrap batch: the batch kernel is what gets compiled,
# so a larger count would add arithmetic and no compilation.
_WARM_REPS = 100

log = logging.getLogger(__name__)


def _synthetic_pair():
    """A tiny survey/census pair: 30 areas, 6 sampled and 40 census units each."""
    import numpy as np
    import polars as pl

    rng = np.random.default_rng(0)
    n_areas, n_smp, n_pop = 30, 6, 40

    def frame(units_per_area: "int"):
        area = np.repeat(np.arange(n_areas), units_per_area)
        u = np.repeat(rng.normal(0.0, 0.3, n_areas), units_per_area)
        x1 = rng.uniform(1.0, 6.0, area.size)
        x2 = rng.uniform(0.0, 4.0, area.size)
        e = rng.normal(0.0, 0.5, area.size)
        y = np.exp(1.0 + 0.4 * x1 + 0.2 * x2 + u + e)
        return pl.DataFrame({"area": area, "x1": x1, "x2": x2, "y": y})

    # The census draws follow the sample's in the one stream: keep this order.
    sample = frame(n_smp)
    census = frame(n_pop).drop("y")
    return sample, census


def warmup(
    data=None,
    *,
    y: "str | None" = None,
    x: "str | Sequence[str] | None" = None,
    area: "str | None" = None,
    pop_data=None,
    transformations: "Sequence[str]" = ("boxcox",),
    threshold=None,
    n_mc: "int" = 200,
    rstate: "int" = 0,
    verbose: "bool" = True,
) -> "dict[str, float]":
    """Run every estimator path once, populating the persistent compile cache.

    Compiled kernels are cached on disk keyed by the shapes of their inputs,
    so the first fit on a new machine, or on data shaped unlike anything
    fitted before, pays several seconds of compilation. This runs the
    Fay-Herriot fit, the unit-level EBLUP with analytical and bootstrap MSE,
    and one EBP per transformation, one after another, so that cost is paid
    here instead.

    Without arguments every path runs on a small built-in synthetic survey
    and census; that shows every path works and warms the built-in shapes
    only. With ``data`` (the survey sample), ``pop_data``, ``y``, ``x`` and
    ``area`` every path runs on exactly those shapes, so later fits of the
    same data start warm. Pass the ``n_mc`` and ``transformations`` of the
    real fits: ``n_mc`` is compiled into the Monte Carlo kernels.

    The Fay-Herriot path fits the area means of ``y`` and their sampling
    variances, computed from the sample; areas with fewer than two outcomes
    are left out of that path only. ``threshold`` is the poverty line of the
    EBP paths (default: 0.6 times the sample median of ``y``); ``rstate``
    seeds every path that draws random numbers.

    Returns the elapsed seconds of each path, keyed "fh", "eblup",
    "eblup/bootstrap", then "ebp/" followed by each transformation, in run
    order. With ``verbose`` each path and a closing summary are logged at
    info level on the "qelvo_sae.warmup" logger.
    """
    import polars as pl

    from qelvo_sae.models import AreaLevel, UnitLevel

    if data is None:
        if pop_data is not None or y is not None or x is not None or area is not None:
            raise ValueError("pass `data` (the sample) when passing pop_data/y/x/area")
        data, pop_data = _synthetic_pair()
        y, x, area = "y", ["x1", "x2"], "area"
    elif pop_data is None or y is None or x is None or area is None:
        raise ValueError("warmup with data requires y=, x=, area= and pop_data=")

    smp = data.collect() if isinstance(data, pl.LazyFrame) else data
    x = [x] if isinstance(x, str) else list(x)
    if threshold is None:
        threshold = 0.6 * float(smp[y].median())

    timings = {}

    def run(name: "str", fn) -> None:
        t0 = time.perf_counter()
        fn()
        timings[name] = time.perf_counter() - t0
        if verbose:
            log.info(f"warmup {name}: {timings[name]:.2f}s")

    # Direct estimates per area and the variance of their mean, as a survey
    # would deliver them to the Fay-Herriot model.
    agg = smp.group_by(area).agg(
        pl.col(y).mean().alias("_direct"),
        (pl.col(y).var() / pl.len()).alias("_var"),
        *[pl.col(name).mean() for name in x],
    ).drop_nulls("_var")

    run(
        "fh",
        lambda: AreaLevel(agg).fh(y="_direct", x=x, variance="_var", area=area, rstate=rstate),
    )
    run(
        "eblup",
        lambda: UnitLevel(smp).eblup(y=y, x=x, area=area, pop_data=pop_data, mse="analytical"),
    )
    run(
        "eblup/bootstrap",
        lambda: UnitLevel(smp).eblup(
            y=y, x=x, area=area, pop_data=pop_data,
            mse="bootstrap", n_reps=_WARM_REPS, rstate=rstate,
        ),
    )
    for tr in transformations:
        run(
            f"ebp/{tr}",
            lambda tr=tr: UnitLevel(smp).ebp(
                y=y, x=x, area=area, pop_data=pop_data, transformation=tr,
                threshold=threshold, n_mc=n_mc, n_reps=_WARM_REPS, rstate=rstate,
            ),
        )

    if verbose:
        log.info(f"warmup done: {len(timings)} paths in {sum(timings.values()):.2f}s")
    return timings
