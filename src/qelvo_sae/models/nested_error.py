"""The stages both unit-level estimators share: the sample as the fits read
it, the nested-error fit, the population frame and the results."""

from __future__ import annotations

import logging
from typing import NamedTuple

import numpy as np
import polars as pl
from polars.exceptions import ColumnNotFoundError
from qelvo import ModelError

from qelvo_sae.core.containers import RandomEffect, SAEPred, SAEResults, SAEStats
from qelvo_sae.core.levels import (
    census_dummy_expression,
    dummy_expression,
    dummy_level,
    levels_by_value,
    narrower_float,
)
from qelvo_sae.core.utils import sort_predictions
from qelvo_sae.kernels.optimization.lmm import (
    COLUMN_RTOL,
    STATUS_EXACT_FIT,
    STATUS_MAX_ITER,
    STATUS_NO_WITHIN_VARIATION,
    fit_lmm_ml,
    fit_lmm_reml,
    lmm_statistics,
)
from qelvo_sae.models.area_ids import (
    area_codes,
    area_labels,
    check_area_codes,
    check_area_ids,
    standardize_area_col,
)
from qelvo_sae.models.checks import (
    as_float64,
    check_area_column,
    check_columns,
    check_distinct_names,
    check_level_types,
    check_numeric,
    check_population_values,
    empty_population,
    finite_matrix,
    frame_rows,
    log_dropped_rows,
    model_columns,
    population_problems,
    query_engine,
    resolve_covariates,
    unused_name,
)
from qelvo_sae.models.scaling import (
    fit_units,
    identified_columns,
    log2_outcome_scale,
    power_text,
    Scaling,
    to_caller_units,
    warn_dropped_columns,
)
from qelvo_sae.models.results import fixed_effects

# The unit-level estimators' messages all go out under one logger, which
# callers filter on, whichever module of theirs writes them.
log = logging.getLogger("qelvo_sae.models.unit")

# Prefix of the per-covariate null counts of a census aggregation.
_NULLS = "_qelvo_sae_nulls_"

# The outcome scales s the fits take. `fit_units` sums the outcome's
# squares over its n units, n s^2, in the caller's units, and sigma_u^2,
# sigma_e^2 and the MSEs come out there as s^2 times the fit's own numbers.
# n s^2 stays a factor of 1e3 below the largest float64, as those numbers
# can pass the outcome's variance (sigma_u^2 of areas far apart, the MSE of
# an area far out in the covariates). s^2 stays a factor of 1e6 above the
# smallest normal float64, so that variances and MSEs down to 1e-6 of the
# outcome's variance keep all their digits: below it they go subnormal,
# keep fewer, and then round to 0.
_WIDEST = 1e3
_NARROWEST = 1e6
_LOG2_WIDEST = float(np.log2(np.finfo(np.float64).max / _WIDEST))
_LOG2_NARROWEST = float(np.log2(np.finfo(np.float64).tiny * _NARROWEST))


def census_sizes(area_col, names) -> str:
    """The column of `read_population`'s aggregated census that holds each
    area's unit count: N_i, or a name apart from the caller's columns (the
    area column and the covariates `names`) if one of them is N_i."""
    return unused_name("N_i", [area_col, *names])


class Sample(NamedTuple):
    """The sample as the fits read it, its units sorted by area id."""

    y: np.ndarray  # the outcome as given
    X: np.ndarray  # the covariates as given, without an intercept column
    names: list  # the covariates' names (a categorical term's dummies included)
    exprs: list  # their expressions, for a census with the caller's columns
    sources: dict  # the caller's column behind each name
    cats: list  # the categorical terms
    areas: np.ndarray  # the distinct area ids, ascending
    area_indices: np.ndarray  # each unit's row of `areas`


def sample_covariates(data, area_col, y, x, pop_size=None, missing="Missing columns"):
    """The covariates of `x` resolved on the sample `data` (`resolve_covariates`:
    expressions, names, their source columns, categorical terms), once every
    column the fit reads is there, the area column's type serves as codes
    and no column is used twice. `missing` is the title of the error for a
    missing column."""
    check_columns(data, model_columns(area_col, y, x), "the sample", missing)
    check_area_column(data, area_col, "the sample")
    exprs, names, sources, cats = resolve_covariates(x, data)
    check_distinct_names(area_col, y, names, sources, pop_size=pop_size)
    return exprs, names, sources, cats


def read_sample(data, rows, area_col, y, x, drop_nulls, pop_size=None, missing="Missing columns",
                empty=("Empty dataset", "Dataset empty after dropping nulls.")) -> Sample:
    """The sample's columns checked, read, sorted by area and checked again.

    `rows` is the caller's frame's size where known (`frame_rows`).
    `missing` is the title of the error for a missing column, `empty` the
    title and detail of the one for a sample without rows.
    """
    exprs, names, sources, cats = sample_covariates(data, area_col, y, x, pop_size, missing)
    try:
        query = data.select([pl.col(area_col), pl.col(y), *exprs])
        query = standardize_area_col(query, area_col)
        if drop_nulls:
            query = query.drop_nulls()
        # A stable sort keeps the caller's unit order within each area, so
        # a seeded bootstrap pairs the same draws with the same units on
        # any machine and thread count.
        queries = [query.sort(area_col, maintain_order=True), area_codes(data, area_col)]
        if drop_nulls and rows is None:
            queries.append(data.select(pl.len()))
        df, clashes, *total = pl.collect_all(queries, engine=query_engine(rows))
    except ColumnNotFoundError as e:
        raise ModelError(title=missing, detail=str(e))
    if drop_nulls:
        total = rows if rows is not None else total[0].item()
        log_dropped_rows(log, total - df.height, total, "rows of the sample",
                         "area, outcome or covariate")
    if df.height == 0:
        raise ModelError(title=empty[0], detail=empty[1])
    check_area_ids(df[area_col].null_count(), area_col, "the sample")
    check_area_codes(clashes.to_series(), area_col, "the sample")
    check_numeric(df.schema, y, names, sources, "the sample")
    values = finite_matrix(df, [y, *names], sources)
    y_vec = np.ascontiguousarray(values[:, 0])
    _check_outcome_varies(y_vec, y)
    X_raw = np.ascontiguousarray(values[:, 1:])
    # The sample is sorted by its text ids, so the distinct ids in order of
    # appearance are np.unique's, and the run number of each row is its
    # position among them; polars finds both without sorting Python strings
    # again.
    area_series = df[area_col]
    areas = area_series.unique(maintain_order=True).to_numpy()
    area_indices = area_series.rle_id().to_numpy().astype(np.int64)
    _check_sample_area_count(len(areas))
    _check_repeated_units(area_indices)
    return Sample(y_vec, X_raw, names, exprs, sources, cats, areas, area_indices)


class Fit(NamedTuple):
    """The nested-error fit in the caller's units (of the transformed outcome for the EBP).

    `beta` and `beta_cov` are those of the design's identified columns
    (`keep`, over the model's terms, intercept first); `terms` names all of
    the model's terms, the dropped ones included.
    """

    sigma_u: float
    sigma_e: float
    beta: np.ndarray
    beta_cov: np.ndarray
    criteria: tuple  # log-likelihood, AIC, BIC, KIC
    terms: list
    keep: np.ndarray
    # The fit's units (`fit_units`), its design's orthonormal basis T and
    # the covariance of the coefficients in that basis, in the fit's outcome
    # units: see `_basis_rows`.
    scaling: Scaling
    basis: np.ndarray
    cov_basis: np.ndarray
    # The coefficients of the fit's design in the fit's units. Their
    # intercept is the outcome's level at the covariates' sample means; the
    # one in `beta` is that level less those means times the slopes, a
    # large number where a covariate carries a large offset, which x'beta
    # then has to cancel again.
    coef_fit: np.ndarray


def identified(sample: Sample, keep: np.ndarray) -> Sample:
    """The sample with only the covariates of `keep` (over `sample.X`'s columns)."""
    return sample._replace(X=sample.X[:, keep],
                           names=[n for n, k in zip(sample.names, keep) if k])


def fit_nested_error(X_raw, y, sample: Sample, intercept: bool, method: str, outcome: str,
                     tol, max_iter, keep=None) -> Fit:
    """The variance components, coefficients and information criteria of the
    nested-error model of `y` on `X_raw` by `method` ("REML" or "ML").

    Covariates the design does not identify (a constant one, one that the
    intercept and the covariates before it reproduce) are left out, as R's
    lm and lmer do: the fit, its likelihood and its information criteria
    are those of the design without them. `keep` is the mask of the
    covariates kept (`identified_columns`), computed here when not given.
    `outcome` names the outcome at the start of a sentence in the error of a
    failed fit.
    """
    _check_outcome_range(y, intercept, outcome)
    if keep is None:
        keep = identified_columns(X_raw, intercept, COLUMN_RTOL)
    warn_dropped_columns(log, sample.names, keep, intercept, COLUMN_RTOL)
    X_raw = X_raw[:, keep]
    terms = ["Intercept", *sample.names] if intercept else list(sample.names)
    model_keep = np.concatenate([[True], keep]) if intercept else np.asarray(keep)
    X_fit, y_fit, scaling = fit_units(X_raw, y, intercept)
    n_areas = len(sample.areas)
    # The fit scans the whole range of the variances: no start point.
    fit = fit_lmm_reml if method == "REML" else fit_lmm_ml
    opt = fit(None, X_fit, y_fit, sample.area_indices, n_areas, tol=tol, max_iter=max_iter)
    _check_fit(opt, outcome, tol, max_iter)
    # Only the variance components come from the fit; the coefficients,
    # their covariance and the likelihood are those of the raw data at
    # these variances.
    fit_logs = np.asarray(opt.params)[-2:]
    sigma_e = float(np.exp(fit_logs[0]) * scaling.y_scale)
    sigma_u = float(np.exp(fit_logs[1]) * scaling.y_scale)
    neg_2_ll, beta, beta_cov, stats = _raw_scale_statistics(
        fit_logs, X_fit, y_fit, sample.area_indices, n_areas, method, scaling
    )
    criteria = _information_criteria(neg_2_ll, len(y), X_fit.shape[1], method)
    return Fit(sigma_u, sigma_e, beta, beta_cov, criteria, terms, model_keep, scaling,
               np.asarray(stats.basis), np.asarray(stats.cov_basis), np.asarray(stats.beta))


def census_dummies(cats, exprs, names, sources, sample_schema, pop_schema) -> list[pl.Expr]:
    """The expressions of the covariates `exprs` (named `names`, from the
    columns `sources`) for the census: the sample's, but for the dummies of a
    categorical term whose census column is of another type than the
    sample's.

    polars compares a column with a level (a Python float) in the column's
    own type: on a float census column as narrow as the sample's float
    column, or narrower, the sample's expression compares at the narrower
    width already; on a Float64 one it would compare exactly, and the level
    0.1 of a Float32 sample would miss its own value widened
    (0.10000000149011612), so the census column is cast to the sample's
    width. Between numbers of other types (and Booleans) polars would
    compare in a supertype of both, where an Int64 code beyond 2^53 and its
    neighbour are one float64: there each level is compared as the census
    type's own value of it (`census_dummy_expression`). Sample levels that
    are one value in the census's type are refused before its dummies are
    used (`check_census_levels`)."""
    columns = {cat.name for cat in cats}
    census = []
    for expr, name in zip(exprs, names):
        column = sources[name]
        if column in columns and name != column:
            dummy = _census_dummy(column, name, sample_schema[column], pop_schema[column])
            expr = expr if dummy is None else dummy
        census.append(expr)
    return census


def _census_dummy(column, name, sample_dtype, census_dtype):
    """The census's expression of the dummy `name` of the categorical column
    `column` (`census_dummies`); None where the sample's serves."""
    if sample_dtype == census_dtype:
        return None
    if sample_dtype.is_float() and census_dtype.is_float():
        width = narrower_float(sample_dtype, census_dtype)
        if width is None or width == census_dtype:
            return None
        return dummy_expression(column, dummy_level(column, name), name, width)
    if levels_by_value(sample_dtype, census_dtype):
        return census_dummy_expression(column, dummy_level(column, name, sample_dtype), name,
                                       sample_dtype, census_dtype)
    return None


def population_columns(pop_data, area_col, exprs, names, sources, cats,
                       pop_size=None, sample_schema=None) -> list[pl.Expr]:
    """The area and covariate columns (and sizes) that `read_population`
    selects from `pop_data`, once every column they read is known to be there
    and the area column's type to serve as codes.

    `exprs`, `names`, `sources` and `cats` are the sample's covariates as
    `resolve_covariates` gives them. A census gives their expressions (a
    categorical term's dummies from its column; where the sample's column,
    by `sample_schema`, is of another type, once the two types are known to
    compare (`check_level_types`), compared in the census's type or at the
    narrower float width: `census_dummies`); area means with `pop_size`
    give the covariates by name (a categorical term's dummies included) and
    the sizes.
    """
    if pop_size is None:
        wanted = [("x", sources[c]) for c in names]
        wanted += [("x", cat.name) for cat in cats]
    else:
        wanted = [("x" if sources[c] == c else f"x, the 0/1 column of Cat({sources[c]!r})", c)
                  for c in names]
        wanted.append(("pop_size", pop_size))
        columns = [pl.col(area_col), *(pl.col(c) for c in names), pl.col(pop_size)]
    check_columns(pop_data.lazy(), [("area", area_col), *wanted], "pop_data",
                  "Missing Population Columns")
    check_area_column(pop_data.lazy(), area_col, "pop_data")
    if pop_size is None:
        if sample_schema is not None and cats:
            pop_schema = pop_data.lazy().collect_schema()
            check_level_types(cats, sample_schema, pop_schema)
            exprs = census_dummies(cats, exprs, names, sources, sample_schema, pop_schema)
        columns = [pl.col(area_col), *exprs]
    return columns


def read_population(pop_data, data, rows, area_col, sample: Sample, drop_nulls, pop_size=None,
                    aggregate=False, missing_detail="{}", centre=None):
    """pop_data's columns checked, read with standardised area ids and checked
    again; returns the frame and the frame of area labels (`area_labels`).

    With `pop_size` the frame holds one row per area with the covariate means
    and the size, sorted by area. Without, it is a census with the sample's
    covariate expressions (dummies and all), one row per unit, or with
    `aggregate` one row per area, sorted, with the unit count (in the column
    `census_sizes` names) and the covariate means. The covariates and sizes
    are read as float64. With `centre` (one number per covariate of
    `sample.names`) the covariates are read less it, before any mean is
    taken. `missing_detail` formats polars' error for a missing column. With
    `drop_nulls`, the rows dropped are logged.
    """
    names, sources, cats = sample.names, sample.sources, sample.cats
    census = pop_size is None
    columns = population_columns(pop_data, area_col, sample.exprs, names, sources, cats,
                                 pop_size, data.collect_schema() if cats else None)
    # A census is aggregated inside the query that reads it, so only one row
    # per area is ever materialised.
    try:
        lf_pop = standardize_area_col(pop_data.lazy().select(columns), area_col)
        if drop_nulls:
            lf_pop = lf_pop.drop_nulls()
        schema = lf_pop.collect_schema()
        check_numeric(schema, pop_size, names, sources, "pop_data")
        # In float64 before any arithmetic, as the sample is read.
        casts = as_float64(schema, [*names, *([] if census else [pop_size])])
        if casts:
            lf_pop = lf_pop.with_columns(casts)
        if centre is not None:
            # Centred unit by unit: the mean of raw values that carry a large
            # offset is rounded to the offset's last digit, which can be most
            # of their spread; the differences from a centre near them are
            # exact, and so nearly is their mean.
            lf_pop = lf_pop.with_columns(pl.col(c) - float(v) for c, v in zip(names, centre))
        if aggregate:
            # A NaN or infinite value makes its area's mean non-finite; the
            # nulls, which a mean skips, are counted alongside. The working
            # columns are named apart from the caller's.
            sizes = census_sizes(area_col, names)
            nulls = []
            for j in range(len(names)):
                nulls.append(unused_name(f"{_NULLS}{j}", [area_col, *names, sizes, *nulls]))
            lf_pop = (
                lf_pop.group_by(area_col)
                .agg(pl.len().alias(sizes), *(pl.col(c).mean().alias(c) for c in names),
                     *(pl.col(c).null_count().alias(n) for c, n in zip(names, nulls)))
                .sort(area_col)
            )
        elif not census:
            lf_pop = lf_pop.sort(area_col)
        # No categorical levels are read here: the fits check them before
        # fitting, from their distinct values alone (`check_census_levels`).
        queries = [lf_pop, area_labels(pop_data.lazy(), area_col),
                   area_codes(pop_data.lazy(), area_col)]
        pop_rows = frame_rows(pop_data)
        if drop_nulls and pop_rows is None:
            queries.append(pop_data.lazy().select(pl.len()))
        frame, labels, clashes, *total = pl.collect_all(
            queries, engine=query_engine(rows, pop_rows)
        )
    except ColumnNotFoundError as e:
        raise ModelError(title="Missing Population Columns", detail=missing_detail.format(e))
    if drop_nulls:
        total = pop_rows if pop_rows is not None else total[0].item()
        kept = int(frame[sizes].sum()) if aggregate else frame.height
        if census:
            log_dropped_rows(
                log, total - kept, total, "units of the census in pop_data", "area or covariate",
                ": each area's population size and covariate means count only the units kept"
                if aggregate else ": each area's population size counts only the units kept, "
                "and the simulated populations hold only those", warn=True,
            )
        else:
            log_dropped_rows(log, total - kept, total, "rows of pop_data",
                             "area, covariate or pop_size", ": those areas get no estimate")

    if frame.height == 0:
        raise ModelError(title="Empty population", detail=empty_population(drop_nulls))
    if aggregate:
        n_null = int(frame.filter(pl.col(area_col).is_null())[sizes].sum())
    else:
        n_null = frame[area_col].null_count()
    check_area_ids(n_null, area_col, "pop_data")
    check_area_codes(clashes.to_series(), area_col, "pop_data")
    if aggregate:
        bad = [c for c, n in zip(names, nulls)
               if frame[n].sum() or not frame[c].is_finite().all()]
    else:
        bad = population_problems(frame, names, pop_size)
    check_population_values(bad, sources)
    return frame, labels


def sample_counts(sample: Sample, pop_areas: np.ndarray):
    """Each population area's row of the sample's areas (-1 for none) and its
    sample size (0 for none); warns of sample areas the population lacks."""
    n_areas = len(sample.areas)
    n_smp = np.bincount(sample.area_indices, minlength=n_areas)
    row = {a: i for i, a in enumerate(sample.areas)}
    pos = np.array([row.get(a, -1) for a in pop_areas], dtype=np.int64)
    in_smp = pos >= 0
    _warn_missing_sample_areas(n_areas - int(in_smp.sum()), n_areas)
    return pos, np.where(in_smp, n_smp[pos], 0)


def unit_results(y, model_type, method, n_obs, fit: Fit, pop_areas, area_label,
                 names, estimates: dict, mses: dict, area_dtype) -> SAEResults:
    """The result: a prediction per population area and indicator of `names`.

    Every term of the model has its row; one the design does not identify
    has estimate 0 and no standard error (NaN).
    """
    predictions = []
    for i, area_name in enumerate(pop_areas):
        for name in names:
            val = float(estimates[name][i])
            mse_val = float(mses[name][i])
            # An estimate without a finite value has had its warning; its
            # CV and interval are NaN or infinite without another one.
            with np.errstate(invalid="ignore"):
                rmse = np.sqrt(mse_val)
                cv = float(rmse / val) if val > 0 else 0.0
                lci, uci = float(val - 1.96 * rmse), float(val + 1.96 * rmse)
            predictions.append(
                SAEPred(
                    area=area_label[area_name],
                    indicator=name,
                    pred=val,
                    mse=mse_val,
                    cv=cv,
                    lci=lci,
                    uci=uci,
                )
            )
    log_ll, aic, bic, kic = fit.criteria
    sigma_u, sigma_e = fit.sigma_u, fit.sigma_e
    stats_obj = SAEStats(
        method=method,
        n_obs=n_obs,
        n_areas=len(pop_areas),
        sigma_u=float(sigma_u),
        sigma_e=float(sigma_e),
        log_likelihood=float(log_ll),
        aic=float(aic),
        bic=float(bic),
        kic=float(kic),
        icc=float(sigma_u**2 / (sigma_u**2 + sigma_e**2)),
    )
    return SAEResults(
        level="Unit Level",
        y=y,
        model_type=model_type,
        stats=stats_obj,
        fixed_effects=fixed_effects(fit.terms, fit.beta, np.sqrt(np.diag(fit.beta_cov)),
                                    fit.keep),
        random_effects=RandomEffect("Area", "Normal", float(sigma_u), 0.0),
        prediction=sort_predictions(predictions),
        _area_dtype=area_dtype,
    )


def sample_units(
    X_raw: np.ndarray, area_indices: np.ndarray, n_areas: int, intercept: bool = True
) -> tuple[np.ndarray, np.ndarray, np.ndarray, int]:
    """The sample's units grouped by area, for the bootstrap kernels.

    Returns (covariates (n, p) with a leading 1.0 column when `intercept` is
    true, area (n,) ascending, slot (n,): the unit's rank within its area,
    and the largest area's size). Slot and size place each unit where a
    layout padded to the largest area would, which its bootstrap draws follow.
    """
    # A stable sort groups the units by area without reordering them within
    # an area, so a seeded bootstrap meets the units in the caller's order.
    order = np.argsort(area_indices, kind="stable")
    counts = np.bincount(area_indices, minlength=n_areas)
    area = area_indices[order].astype(np.int32)
    starts = np.cumsum(counts) - counts
    slot = (np.arange(len(order)) - starts[area]).astype(np.int32)
    X = X_raw[order]
    if intercept:
        X = np.column_stack([np.ones(len(order)), X])
    return X, area, slot, int(counts.max(initial=0))


def sample_positions(sample_areas: np.ndarray, pop_areas: np.ndarray) -> np.ndarray:
    """Population position of every sample area; len(pop_areas) + row for one it lacks.

    The bootstrap kernels refit every sample area and predict only those
    below len(pop_areas).
    """
    pop_pos = {a: i for i, a in enumerate(pop_areas)}
    n_pop = len(pop_areas)
    return np.array(
        [pop_pos.get(a, n_pop + j) for j, a in enumerate(sample_areas)], dtype=np.int64
    )


def _check_outcome_range(y: np.ndarray, intercept: bool, outcome: str) -> None:
    """Refuse, before the fit, an outcome whose scale lies outside the range
    the fits compute exactly in (`_WIDEST`, `_NARROWEST`). Beyond it they
    failed in ways that named another cause: an overflowing sum of squares
    made the outcome look fitted exactly, and subnormal variances moved the
    predictions and MSEs without a word.

    `outcome` names the fitted outcome at the start of a sentence.
    """
    log2_scale = log2_outcome_scale(y, intercept)
    # A constant outcome (after a transformation) has no scale to judge:
    # the fit refuses it as fitted exactly.
    if log2_scale == -np.inf:
        return
    measure = "standard deviation" if intercept else "root mean square"
    scale = "beyond float64" if log2_scale == np.inf else f"about {power_text(log2_scale)}"
    if np.log2(len(y)) + 2.0 * log2_scale > _LOG2_WIDEST:
        detail = (
            f"{outcome} spreads too widely for float64: its {measure} is {scale}, and "
            f"the fit sums its squares over the {len(y)} sampled units and forms sigma_u^2, "
            "sigma_e^2 and the MSEs in its units squared, which would come within a factor of "
            f"1e{round(np.log10(_WIDEST))} of the largest float64 (about 1.8e308) or pass "
            "it. Divide the outcome by a power of ten and multiply the results back (the "
            "MSEs by its square)."
        )
    elif 2.0 * log2_scale < _LOG2_NARROWEST:
        detail = (
            f"{outcome} spreads too narrowly for float64: its {measure} is {scale}, and "
            "the fit forms sigma_u^2, sigma_e^2 and the MSEs in its units squared, which would "
            f"come within a factor of 1e{round(np.log10(_NARROWEST))} of the smallest "
            "normal float64 (about 2.2e-308) or fall below it and lose their digits. Multiply "
            "the outcome by a power of ten and divide the results back (the MSEs by its "
            "square)."
        )
    else:
        return
    raise ModelError(title="Outcome out of range", detail=detail)


def _check_fit(opt, outcome: str, tol, max_iter) -> None:
    """Refuse a variance fit that did not succeed, saying what stopped it.

    `outcome` names the fitted outcome at the start of a sentence.
    """
    if bool(opt.success):
        return
    status = int(opt.message)
    if status == STATUS_EXACT_FIT:
        raise ModelError(
            title="Outcome fitted exactly",
            detail=(
                f"{outcome} is an exact linear function of the covariates in the sample: "
                "the residuals vanish, so there is no variance to split between area "
                "effects and unit errors."
            ),
        )
    if status == STATUS_NO_WITHIN_VARIATION:
        raise ModelError(
            title="No variation within areas",
            detail=(
                f"{outcome} does not vary within the sample areas once the covariates are "
                "accounted for (its unit-level variance would be below 1e-10 of the "
                "area-effect variance): the likelihood grows without bound as sigma_e goes "
                "to 0, so the nested-error model has no fit. A model of the area means "
                "(AreaLevel.fh) suits such an outcome."
            ),
        )
    if status == STATUS_MAX_ITER:
        detail = (
            f"The search for the variance components took max_iter={max_iter} refinement "
            f"steps without reaching tol={tol}, so they are unreliable. Raise max_iter or "
            "loosen tol."
        )
    else:
        detail = (
            "The likelihood of the nested-error model is not finite for this sample, so "
            "its variance components cannot be fitted: it needs more sample units than "
            "independent coefficients."
        )
    raise ModelError(title="Optimization failed", detail=detail)


def _raw_scale_statistics(fit_logs, X_fit, y_fit, area_indices, n_areas, method, scaling):
    """-2 log L (without its 2π term), coefficients and their covariance on the raw
    scale, and the statistics in the fit's units (`LmmStatistics`).

    The statistics are taken in the fit's units, at the fit's variances, and
    carried over exactly: solved on the raw design, a large offset or a
    small unit of a covariate would cost the GLS step digits. With
    X_raw = X_fit M and y = y_loc + c y_fit, beta = M^-1 (c b + y_loc e_0),
    Cov = c^2 M^-1 Cov_fit M^-T (formed from the fit's basis, see
    `to_caller_units`), and -2 log L gains 2 (n - p) log c +
    2 log|M| (REML) or 2 n log c (ML).
    """
    stats = lmm_statistics(fit_logs, X_fit, y_fit, area_indices, n_areas, method=method)
    neg_2_ll_fit, b_fit = stats[:2]
    c = scaling.y_scale
    beta_hat, beta_cov = to_caller_units(b_fit, stats.basis, stats.cov_basis, scaling)
    n, p = X_fit.shape
    if method == "REML":
        jacobian = 2.0 * (n - p) * np.log(c) + 2.0 * np.sum(np.log(scaling.X_scale))
    else:
        jacobian = 2.0 * n * np.log(c)
    return float(neg_2_ll_fit) + jacobian, beta_hat, beta_cov, stats


def _information_criteria(neg_2_ll, n_obs: int, n_fixed: int, method: str):
    """Log-likelihood, AIC, BIC and KIC from the fit's -2 log L without its 2π term.

    The 2π constant counts n - p observations under REML and n under ML; the
    parameters are the coefficients and the two variances.
    """
    n_params = n_fixed + 2
    if method == "REML":
        const_term = (n_obs - n_fixed) * np.log(2 * np.pi)
    else:
        const_term = n_obs * np.log(2 * np.pi)
    corrected_neg_2_ll = float(neg_2_ll + const_term)
    log_ll = -0.5 * corrected_neg_2_ll
    aic = corrected_neg_2_ll + 2 * n_params
    bic = corrected_neg_2_ll + n_params * np.log(n_obs)
    kic = corrected_neg_2_ll + 3 * n_params
    return log_ll, aic, bic, kic


def _check_repeated_units(area_indices: np.ndarray) -> None:
    # With one unit per area the area effect and the unit error enter every
    # observation alike: the likelihood depends on their sum only, and the
    # fit splits it in two equal halves.
    if np.bincount(area_indices).max() < 2:
        raise ModelError(
            title="Too few units per area",
            detail=(
                "Every sample area has a single sampled unit, so the area-effect and "
                "unit-error variances cannot be told apart; at least one area needs two or "
                "more sampled units."
            ),
        )


def _check_outcome_varies(y_vec: np.ndarray, y: str) -> None:
    # A constant outcome leaves no variance to split; the fit would end in a
    # non-convergence whose advice (rescale, drop covariates) does not help.
    if y_vec.min() == y_vec.max():
        raise ModelError(
            title="Constant outcome",
            detail=(
                f"The outcome '{y}' is constant ({y_vec[0]:g} in every sampled unit), so "
                "there is no variation to model between or within areas."
            ),
        )


def _warn_missing_sample_areas(n_missing: int, n_sample_areas: int) -> None:
    # Not an error: estimating areas the sample does not cover is what the
    # model is for. But codes that fail to match are a common slip.
    if n_missing == n_sample_areas:
        log.warning(
            f"None of the {n_sample_areas} sample areas is in pop_data, so every estimate is "
            "synthetic (no area effect from the sample). Check that the area codes of the "
            "sample and of pop_data match."
        )
    elif n_missing:
        log.warning(
            f"{n_missing} of {n_sample_areas} sample areas are not in pop_data: they take part "
            "in the fit but get no estimate."
        )


def _check_sample_area_count(n_sample_areas: int) -> None:
    if n_sample_areas < 2:
        # One area leaves its effect confounded with the intercept: the area
        # variance has no information to be estimated from.
        raise ModelError(
            title="Too few areas",
            detail=(
                f"The sample covers {n_sample_areas} area; the area-effect variance needs "
                "at least two sample areas."
            ),
        )


def centred_coefficients(fit: Fit) -> np.ndarray:
    """The coefficients for covariates less the sample's centre and the
    outcome less its mean (`fit.scaling`): the caller's slopes, and as the
    intercept the level of the centred outcome at that centre.

    The caller's intercept is this level less each covariate's centre times
    its slope: with a large offset both are large, and x'beta formed from
    them cancels them again, taking the prediction's digits with it.
    Without an intercept nothing is centred and these are the caller's."""
    s = fit.scaling
    if not s.intercept:
        return fit.beta
    return np.concatenate([[s.y_scale * fit.coef_fit[0]], fit.beta[1:]])
