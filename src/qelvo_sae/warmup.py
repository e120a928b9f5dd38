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
    transformations: "str | Sequence[str]" = ("boxcox",),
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
    real fits: ``n_mc`` is compiled into the Monte Carlo kernels. ``x``
    takes what the fits take, categorical terms (``Cat``) included, and
    ``transformations`` one name or any iterable of names.

    The Fay-Herriot path fits the area means of ``y`` and their sampling
    variances, computed from the sample, on the area means of the
    covariates (of a categorical term's 0/1 columns); areas with fewer than
    two outcomes are left out of that path only. ``threshold`` is the
    poverty line of the EBP paths (default: 0.6 times the sample median of
    ``y``); ``rstate`` seeds every path that draws random numbers.

    The arguments, the options and the columns of the sample and of
    ``pop_data`` are checked before the first path runs, with the errors
    the fits give, and so are the levels of a categorical term in
    ``pop_data``; so is, when an EBP path is to run, that ``pop_data``
    holds census units, not area means.

    Returns the elapsed seconds of each path, keyed "fh", "eblup",
    "eblup/bootstrap", then "ebp/" followed by each transformation, in run
    order. With ``verbose`` each path and a closing summary are logged at
    info level on the "qelvo_sae.warmup" logger.

    A path is one estimator with the options that choose its compiled
    kernels: the Fay-Herriot fit ("fh"), the EBLUP with analytical MSE
    ("eblup") and with bootstrap MSE ("eblup/bootstrap"), and the EBP
    under one transformation ("ebp/boxcox", "ebp/log", "ebp/none"). Each
    compiles its own kernels on its first fit of a shape.

    Args:
        data: the survey sample, a polars DataFrame or LazyFrame; None runs
            every path on the built-in synthetic data, and then ``y``,
            ``x``, ``area`` and ``pop_data`` must be None too; default None.
        y: the name of the outcome column; required with ``data``; default
            None.
        x: the covariates, as the fits take them; required with ``data``;
            default None.
        area: the area column, as the fits take it; required with
            ``data``; default None.
        pop_data: the census, one row per unit; required with ``data``;
            default None.
        transformations: the EBP's transformations, one path each, in this
            order: a name or a sequence of names; default ("boxcox",).
        threshold: the poverty line of the EBP paths; None takes 0.6 times
            the sample median of ``y``; default None.
        n_mc: the simulated populations of each EBP fit; default 200.
        rstate: seeds every path that draws random numbers; default 0.
        verbose: log each path's time and a summary; default True.
    """
    # Polars and the estimators' modules (which import jax) load when a
    # warm-up runs, not when the package's `warmup` name is first read.
    import polars as pl

    from qelvo_sae.core import options
    from qelvo_sae.core.utils import covariate_terms, shown_value
    from qelvo_sae.models import AreaLevel, UnitLevel
    from qelvo_sae.models.ebp import (
        DEFAULT_INDICATORS,
        census_unit_counts,
        check_census_units,
        check_threshold_argument,
        resolve_ebp_indicators,
    )
    from qelvo_sae.models.nested_error import population_columns, sample_covariates
    from qelvo_sae.models.checks import (
        area_column,
        check_census_levels,
        check_count,
        check_frame,
        check_numeric,
        column_name,
        random_state,
        unused_name,
    )

    if data is None:
        if pop_data is not None or y is not None or x is not None or area is not None:
            raise ValueError("pass `data` (the sample) when passing pop_data/y/x/area")
        data, pop_data = _synthetic_pair()
        y, x, area = "y", ["x1", "x2"], "area"
    elif pop_data is None or y is None or x is None or area is None:
        raise ValueError("warmup with data requires y=, x=, area= and pop_data=")

    # Everything a path would refuse by its arguments or the frames' columns
    # is refused here, with the fits' own checks and messages: found by a
    # later path, it would cost the compilation of the paths before it.
    check_frame(data, "data")
    smp = data.collect() if isinstance(data, pl.LazyFrame) else data
    # The columns as the fits read them: one name each for the outcome and
    # the area (a number names the column of its text), and the covariates
    # term by term, so that warmup's own aggregation reads what they read.
    y, area = column_name(y, "y"), area_column(area)
    x = covariate_terms(x)
    # One name is one transformation, as one name is one covariate.
    if isinstance(transformations, str):
        transformations = [transformations]
    elif isinstance(transformations, (bytes, bytearray)) or not hasattr(
            transformations, "__iter__"):
        # Each name is then checked as the EBP checks its transformation;
        # a single non-text value would fail as "not iterable", and bytes
        # as their numbers ("108" for b"log"), naming neither the argument
        # nor what it takes.
        raise TypeError(
            "transformations takes a transformation name (a str) or a sequence of them; got "
            f"{shown_value(transformations)}."
        )
    elif getattr(transformations, "ndim", None) == 0:
        # A 0-d array, which cannot be iterated, holds one name.
        transformations = [transformations[()]]
    random_state(rstate)
    # Read once into a list, so that a generator checked here still has its
    # paths to run and a Series needs no truth value below.
    transformations = list(transformations)
    for tr in transformations:
        options.normalize(tr, options.TRANSFORMATION, "transformation")
    if transformations:
        check_count(n_mc, "n_mc", 1)
    check_frame(pop_data, "pop_data")

    # The sample and the census, as the unit-level fits read them.
    lf = smp.lazy()
    exprs, names, sources, cats = sample_covariates(lf, area, y, x)
    check_numeric(lf.select(pl.col(y), *exprs).collect_schema(), y, names, sources,
                  "the sample")
    pop_columns = population_columns(pop_data, area, exprs, names, sources, cats,
                                     sample_schema=lf.collect_schema())
    check_numeric(pop_data.lazy().select(pop_columns).collect_schema(), None, names, sources,
                  "pop_data")
    # The census's categorical levels, which every unit-level path checks
    # before its fit: refused here, not behind the area-level path.
    check_census_levels(cats, lf, smp.height, pop_data)

    if threshold is None:
        threshold = 0.6 * float(smp[y].median())
    if transformations:
        # The line the EBP's default indicators need.
        check_threshold_argument(threshold, *resolve_ebp_indicators(DEFAULT_INDICATORS)[1:])
        # Area means in place of census units: the EBP refuses them only
        # after its fit, behind the paths that run before it.
        check_census_units(*census_unit_counts(smp, pop_data, area))

    timings = {}

    def run(name: "str", fn) -> None:
        t0 = time.perf_counter()
        fn()
        timings[name] = time.perf_counter() - t0
        if verbose:
            log.info(f"warmup {name}: {timings[name]:.2f}s")

    # Direct estimates per area and the variance of their mean, as a survey
    # would deliver them to the Fay-Herriot model, with the covariates' area
    # means (a categorical term's: the shares of its levels). The two
    # estimates are named apart from the area and every covariate.
    taken = {area, *names}
    direct, var = unused_name("_direct", taken), unused_name("_var", taken)
    agg = smp.group_by(area).agg(
        pl.col(y).mean().alias(direct),
        (pl.col(y).var() / pl.len()).alias(var),
        *[expr.mean().alias(name) for expr, name in zip(exprs, names)],
    ).drop_nulls(var)

    run(
        "fh",
        lambda: AreaLevel(agg).fh(y=direct, x=names, variance=var, area=area, rstate=rstate),
    )
    unit_data = dict(y=y, x=x, area=area, pop_data=pop_data)
    run("eblup", lambda: UnitLevel(smp).eblup(**unit_data, mse="analytical"))
    run(
        "eblup/bootstrap",
        lambda: UnitLevel(smp).eblup(
            **unit_data, mse="bootstrap", n_reps=_WARM_REPS, rstate=rstate,
        ),
    )
    for tr in transformations:
        run(
            f"ebp/{tr}",
            lambda tr=tr: UnitLevel(smp).ebp(
                **unit_data, transformation=tr,
                threshold=threshold, n_mc=n_mc, n_reps=_WARM_REPS, rstate=rstate,
            ),
        )

    if verbose:
        log.info(f"warmup done: {len(timings)} paths in {sum(timings.values()):.2f}s")
    return timings

