from __future__ import annotations

import logging
from typing import Callable, Literal, NamedTuple, Sequence

import jax
import numpy as np
import polars as pl
from polars.exceptions import ColumnNotFoundError
from qelvo import RE, Feature, ModelError, RandomState

from qelvo_sae.core import options
from qelvo_sae.core.containers import (
    RandomEffect,
    SAEPred,
    SAEResults,
    SAEStats,
)
from qelvo_sae.core.enumerations import Indicator
from qelvo_sae.core.utils import listed, padding_buckets, sort_predictions
from qelvo_sae.kernels.buckets import bounded, bucket_mask, padded
from qelvo_sae.kernels.design import centred_census, offset_free_units
from qelvo_sae.kernels.mse.analytical_unit import analytical_mse_bhf
from qelvo_sae.kernels.mse.bootstrap_unit import (
    INDICATOR_REGISTRY,
    _bootstrap_bhf_units,
    _bootstrap_ebp_units,
    _resolve_indicators,
)
from qelvo_sae.kernels.optimization.lmm import (
    COLUMN_RTOL,
    STATUS_EXACT_FIT,
    STATUS_MAX_ITER,
    STATUS_NO_WITHIN_VARIATION,
    fit_lmm_ml,
    fit_lmm_reml,
    lmm_statistics,
)
from qelvo_sae.kernels.simulations.ebp_monte_carlo import simulate_ebp_padded
from qelvo_sae.kernels.transformations.boxcox import boxcox_transform
from qelvo_sae.kernels.transformations.estimation import end_reached, estimate_boxcox_lambda
from qelvo_sae.models.prepare import (
    LABEL,
    area_codes,
    area_labels,
    check_area_codes,
    check_area_ids,
    check_columns,
    check_count,
    check_distinct_names,
    check_finite,
    check_frame,
    check_numeric,
    check_population_levels,
    check_population_sizes,
    check_population_values,
    check_search,
    empty_population,
    finite_matrix,
    fit_units,
    frame_rows,
    Scaling,
    identified_columns,
    label_map,
    level_queries,
    model_columns,
    model_data,
    population_problems,
    query_engine,
    random_seed,
    random_state,
    resolve_covariates,
    standardize_area_col,
    to_caller_units,
)
from qelvo_sae.models.results import fixed_effects

log = logging.getLogger(__name__)

_POP_BUCKETS = 4
# Prefix of the per-covariate null counts of a census aggregation.
_NULLS = "_qelvo_sae_nulls_"

# Built-in indicators that do not read the poverty line, and those that
# measure shortfalls relative to it (a line of 0 or below makes no sense).
_LINE_FREE = frozenset(
    INDICATOR_REGISTRY[name] for name in ("Mean", "Median", "Gini Coefficient",
                                          "Quintile Share Ratio")
)
_RATIO_TO_LINE = frozenset(
    INDICATOR_REGISTRY[name] for name in ("Poverty Gap", "Poverty Severity")
)

# Indicators that are shares or ratios, free of the outcome's unit.
_UNIT_FREE = frozenset(
    INDICATOR_REGISTRY[name]
    for name in ("Poverty Headcount", "Poverty Gap", "Poverty Severity", "Gini Coefficient",
                 "Quintile Share Ratio")
)

# The analytical MSE is a few dozen array operations; run eagerly, their
# dispatch costs more than the arithmetic on a small problem. One compiled
# program per shape, with the same arithmetic.
# Areas are padded to bucket(m) rows (no sample, sliced off after), so that
# neighbouring numbers of areas share one program.
_analytical_mse_bhf_jit = bounded(jax.jit(analytical_mse_bhf))
# The sample's covariate units for the EBP's simulation, on units padded to
# a size bucket.
_offset_free_units = bounded(offset_free_units)
# The census groups in those units: one program per group shape, where run
# eagerly each of its three operations would compile one, and on a large
# census it runs on every core (numpy would take one).
_centred_census = bounded(jax.jit(centred_census))


class UnitLevel:
    """Unit-level small area estimation (Battese-Harter-Fuller and Molina-Rao).

    Built over survey microdata: one row per sampled unit with the outcome,
    the covariates and an area identifier. The population frame is not part
    of the object but is passed to each fit as ``pop_data``: it is a separate
    dataset, often of millions of rows, that belongs to one estimation rather
    than to the model. A survey-design object of the sibling package is not
    accepted, because the nested-error model is unweighted and has no use for
    the design; pass the sample's frame instead.
    """

    __slots__ = ("_data", "_rows", "fitted")

    def __init__(self, data: pl.DataFrame | pl.LazyFrame):
        self._data = model_data(
            data,
            "UnitLevel takes a Polars DataFrame or LazyFrame of survey microdata. "
            "To start from a qelvo.Sample, pass its `.data`.",
        )
        self._rows = frame_rows(data)
        self.fitted = None

    def eblup(
        self,
        y: str,
        x: str | Feature | Sequence[str | Feature],
        area: str | Feature | RE,
        pop_data: pl.DataFrame | pl.LazyFrame,
        pop_size: str | None = None,
        method: Literal["reml", "ml"] = "reml",
        intercept: bool = True,
        mse: Literal["analytical", "bootstrap"] = "analytical",
        n_reps: int = 1000,
        drop_nulls: bool = False,
        rstate: int | RandomState | None = None,
        tol: float = 0.0001,
        max_iter: int = 100,
    ) -> SAEResults:
        """Empirical Best Linear Unbiased Predictor (EBLUP) for Unit-Level Models (BHF).

        Fits the nested-error model ``y_ij = x_ij' beta + u_i + e_ij`` to the
        sample by REML or ML and predicts the mean of every area of
        ``pop_data``: given as one row per area with covariate means and the
        size in ``pop_size``, or as unit-level census data (``pop_size`` None).
        The MSE is the analytical Prasad-Rao approximation or a parametric
        bootstrap with ``n_reps`` replicates. A census with more than one row
        in some area is a finite population, which must hold at least each
        area's sampled units; one row per area is read as an infinite one.
        """
        # ---- inputs ---------------------------------------------------------
        area_col = area.name if hasattr(area, "name") else str(area)
        method = options.normalize(method, options.METHOD, "method")
        mse_type = options.normalize(mse, options.MSE, "mse")
        if mse_type not in ("analytical", "bootstrap"):
            raise ValueError(f"Invalid mse option: '{mse}'. Must be 'Analytical' or 'Bootstrap'.")
        # With no replicate the bootstrap would divide by zero and hand back
        # NaN MSEs as if they were results.
        if mse_type == "bootstrap":
            check_count(n_reps, "n_reps", 1, " for the bootstrap MSE")
        check_search(tol, max_iter)
        rstate = random_state(rstate)
        check_frame(pop_data, "pop_data")
        sample = _read_sample(self._data, self._rows, area_col, y, x, drop_nulls,
                              pop_size=pop_size)
        keep = identified_columns(sample.X, intercept, COLUMN_RTOL)
        if mse_type == "analytical":
            _check_analytical_dof(len(sample.y), int(keep.sum()) + intercept)

        # ---- fit ------------------------------------------------------------
        fit = _fit_nested_error(sample.X, sample.y, sample, intercept, method.upper(),
                                f"The outcome '{y}'", tol, max_iter, keep=keep)

        # ---- population: sizes and covariate means per area ---------------
        frame, labels = _read_population(pop_data, self._data, self._rows, area_col, sample,
                                         drop_nulls,
                                         pop_size=pop_size, aggregate=not pop_size)
        pop_areas, N_i, N_boot, X_pop_means = _area_sizes_and_means(
            frame, area_col, sample.names, pop_size
        )
        # From here on the model has the columns the design identifies.
        X_pop_means = X_pop_means[:, keep]
        sample = _identified(sample, keep)
        area_label = label_map(labels, area_col)
        pos, n_i = _sample_counts(sample, pop_areas)
        check_population_sizes(N_i, n_i, pop_areas, area_label, pop_size or None)

        # ---- prediction -----------------------------------------------------
        y_bar_s, X_smp_means = _sample_means(sample, pos)
        if intercept:
            X_pop_means = np.column_stack([np.ones(len(N_i)), X_pop_means])
            X_smp_means = np.column_stack([np.ones(len(N_i)), X_smp_means])
        estimates = _bhf_predictions(fit, n_i, y_bar_s, X_smp_means, X_pop_means)

        # ---- MSE ------------------------------------------------------------
        if mse_type == "bootstrap":
            mse_est = _bhf_bootstrap_mse(rstate, n_reps, sample, intercept, pop_areas,
                                         X_pop_means, N_boot, fit)
        else:
            mse_est = _bhf_analytical_mse(fit, len(sample.y), len(fit.beta), len(sample.areas),
                                          X_pop_means, n_i, X_smp_means)

        # ---- result ---------------------------------------------------------
        return _unit_results(
            y, f"BHF (EBLUP) - MSE: {mse_type.title()}", method, len(sample.y), fit, pop_areas,
            area_label, ["Mean"], {"Mean": estimates}, {"Mean": mse_est}, labels.schema[LABEL],
        )

    def ebp(
        self,
        y: str,
        *,
        x: str | Feature | Sequence[str | Feature],
        area: str | Feature | RE,
        pop_data: pl.DataFrame | pl.LazyFrame,
        transformation: Literal["boxcox", "log", "none"] = "boxcox",
        boxcox_param: float | None = None,
        boxcox_bounds: tuple[float, float] = (-2.0, 2.0),
        transform_shift: float = 0.0,
        indicators: str | Indicator | Callable | Sequence[str | Indicator | Callable] = (
            Indicator.POVERTY_HEADCOUNT,
            Indicator.POVERTY_GAP,
        ),
        threshold: float | Callable[[np.ndarray], float],
        n_mc: int = 200,
        n_reps: int = 100,
        drop_nulls: bool = False,
        rstate: int | RandomState | None = None,
        max_iter: int = 100,
        tol: float = 0.0001,
    ) -> SAEResults:
        """Empirical Best Predictor (EBP) of area indicators for Unit-Level Models (Molina-Rao).

        Fits the nested-error model by REML to the outcome plus
        ``transform_shift``, transformed by Box-Cox (parameter estimated within
        ``boxcox_bounds``, or ``boxcox_param``), log or none. It then simulates
        ``n_mc`` census populations of every area of ``pop_data`` (unit-level
        census covariates) from the model given the sample, back-transforms
        them and averages each indicator over the populations. ``threshold``
        is the poverty line: a number, or a function of the observed sample
        outcome (before the shift); None where only the mean, median, Gini
        coefficient or quintile share ratio are asked for. With ``n_reps`` above 0 the MSE is a
        parametric bootstrap with that many replicates; with 0 it is 0.0.
        Fixed effects, variances and statistics are on the transformed scale.

        Note on ``indicators``
        ----------------------
        ``indicators`` takes names ("mean", "median", "fgt0" or "headcount",
        "fgt1" or "gap", "fgt2" or "severity", "gini", "qsr"), ``Indicator``
        members, or functions ``fn(y, mask, N_i, threshold)`` that return one
        value per area of a padded population; an unknown name is skipped
        with a warning.

        The populations are drawn on the transformed scale and then
        back-transformed. The log and Box-Cox inverses grow steeply (with a
        negative Box-Cox parameter the inverse even has a pole at the edge of
        its range), so a rare large draw of the area effect or of the unit
        error turns into an outcome many times larger than anything observed.
        Bounded indicators hardly notice such draws: the poverty headcount is
        a share, the poverty gap and severity count shortfalls below the line
        only, and the median ignores the tails. Unbounded indicators have no
        such protection: the mean, the quintile share ratio and caller
        functions that sum outcomes can be dominated by a few extreme draws,
        and so can their bootstrap MSEs (the Gini coefficient stays bounded
        but is pulled towards 1). When the fit warns that estimates exceed 10x
        the largest observed outcome, prefer a bounded indicator (the median
        rather than the mean), a milder transformation (``transformation=
        'log'`` or ``'none'``, or a ``boxcox_param`` nearer 1), or a larger
        ``n_mc``, and check how well the model fits the upper tail of the
        outcome.

        A draw at or past the pole of a negative Box-Cox parameter is an
        income above every finite amount (+inf): never poor, but the mean
        and the indicators that rank or sum such units then have no finite
        estimate. They are reported as inf or NaN, with one warning giving
        the share of census units the model puts there.
        """
        # ---- inputs ---------------------------------------------------------
        area_col = area.name if hasattr(area, "name") else str(area)
        transformation = options.normalize(transformation, options.TRANSFORMATION, "transformation")
        indicators, resolved_fns, resolved_names = _resolve_ebp_indicators(indicators)
        # Without a single simulated population the estimates are undefined
        # (a mean over no draws); fail before the data are read. A negative
        # replicate count is a mistake, not a request to skip the bootstrap.
        check_count(n_mc, "n_mc", 1)
        check_count(n_reps, "n_reps", 0)
        check_search(tol, max_iter)
        rstate = random_state(rstate)
        check_frame(pop_data, "pop_data")
        check_finite(boxcox_param, "boxcox_param")
        check_finite(transform_shift, "transform_shift")
        boxcox_bounds = options.check_bounds(boxcox_bounds, "boxcox_bounds")
        # A caller's function may read the line: only the built-in indicators
        # that never do leave it free to be None.
        options.check_threshold(
            threshold,
            [n for fn, n in zip(resolved_fns, resolved_names) if fn not in _LINE_FREE],
            [n for fn, n in zip(resolved_fns, resolved_names) if fn in _RATIO_TO_LINE],
        )
        sample = _read_sample(
            self._data, self._rows, area_col, y, x, drop_nulls, missing="Missing Sample Columns",
            empty=("Empty Dataset", "Sample data is empty after dropping nulls."),
        )

        # ---- shift, transformation and fit ---------------------------------
        y_trans, est_lambda = _transform_outcome(sample, y, transformation, boxcox_param,
                                                 boxcox_bounds, transform_shift)
        outcome = f"The outcome '{y}'"
        if transformation != "none":
            outcome += f" after the {transformation} transformation"
        # The coefficients are those of the unscaled transformed outcome on the
        # raw covariates at the fitted variances, so that they apply to the
        # raw census covariates.
        fit = _fit_nested_error(sample.X, y_trans, sample, True, "REML", outcome, tol, max_iter)

        # ---- population: areas, size buckets, area effects -----------------
        df_pop, labels = _read_population(
            pop_data, self._data, self._rows, area_col, sample, drop_nulls,
            missing_detail="Population data is missing columns required by the model "
            "formula.\nDetails: {}",
        )
        sample = _identified(sample, fit.keep[1:])
        pop_areas, matrices, counts = _census_areas(df_pop, area_col, sample.names)
        area_label = label_map(labels, area_col)
        pos, smp_counts = _sample_counts(sample, pop_areas)
        _check_census_units(np.array(counts), smp_counts, pop_areas, area_label)
        check_population_sizes(np.array(counts), smp_counts, pop_areas, area_label)
        pop_buckets = _census_buckets(matrices, counts, len(sample.names) + 1)
        # From here on the census lives in the device buckets alone.
        del df_pop, matrices

        X_model = np.column_stack([np.ones(len(sample.y)), sample.X])
        gamma, u_hat = _sample_area_effects(y_trans - X_model @ fit.beta, sample.area_indices,
                                            len(sample.areas), fit.sigma_u, fit.sigma_e)
        in_smp = pos >= 0
        gamma_pop = np.where(in_smp, gamma[pos], 0.0)
        u_eblup_pop = np.where(in_smp, u_hat[pos], 0.0)

        # ---- keys, poverty line, Monte Carlo estimates ---------------------
        rng_key = jax.random.PRNGKey(random_seed(rstate))
        sim_key, mse_key = jax.random.split(rng_key)
        z_val = _ebp_threshold(threshold, sample.y, resolved_fns)
        results_map = _simulate_indicators(
            sim_key, n_mc, pop_buckets, X_model, fit, u_eblup_pop, gamma_pop, est_lambda,
            transform_shift, z_val, resolved_fns, resolved_names, transformation,
        )
        _warn_estimates(results_map, resolved_fns, resolved_names, sample.y, pop_buckets, fit,
                        u_eblup_pop, gamma_pop, est_lambda, transformation, n_mc)

        # ---- bootstrap MSE -------------------------------------------------
        mse_results = _ebp_bootstrap_mse(
            mse_key, n_reps, n_mc, sample, pop_areas, pop_buckets, fit, est_lambda,
            transform_shift, z_val, indicators, resolved_names, transformation,
        )

        # ---- result ---------------------------------------------------------
        return _unit_results(
            y, f"EBP ({transformation})", "REML", len(sample.y), fit, pop_areas, area_label,
            resolved_names, results_map, mse_results, labels.schema[LABEL],
        )


# ---------------------------------------------------------------------------
# Stages that the EBLUP and the EBP share
# ---------------------------------------------------------------------------


class _Sample(NamedTuple):
    """The sample as the fits read it, its units sorted by area id."""

    y: np.ndarray  # the outcome as given
    X: np.ndarray  # the covariates as given, without an intercept column
    names: list  # the covariates' names (a categorical term's dummies included)
    exprs: list  # their expressions, for a census with the caller's columns
    sources: dict  # the caller's column behind each name
    cats: list  # the categorical terms
    areas: np.ndarray  # the distinct area ids, ascending
    area_indices: np.ndarray  # each unit's row of `areas`


def _read_sample(data, rows, area_col, y, x, drop_nulls, pop_size=None, missing="Missing columns",
                 empty=("Empty dataset", "Dataset empty after dropping nulls.")) -> _Sample:
    """The sample's columns checked, read, sorted by area and checked again.

    `rows` is the caller's frame's size where known (`frame_rows`).
    `missing` is the title of the error for a missing column, `empty` the
    title and detail of the one for a sample without rows.
    """
    check_columns(data, model_columns(area_col, y, x), "the sample", missing)
    exprs, names, sources, cats = resolve_covariates(x, data)
    check_distinct_names(area_col, y, names, sources, pop_size=pop_size)
    try:
        query = data.select([pl.col(area_col), pl.col(y), *exprs])
        query = standardize_area_col(query, area_col)
        if drop_nulls:
            query = query.drop_nulls()
        # A stable sort keeps the caller's unit order within each area, so
        # a seeded bootstrap pairs the same draws with the same units on
        # any machine and thread count.
        df, clashes = pl.collect_all(
            [query.sort(area_col, maintain_order=True), area_codes(data, area_col)],
            engine=query_engine(rows),
        )
    except ColumnNotFoundError as e:
        raise ModelError(title=missing, detail=str(e))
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
    return _Sample(y_vec, X_raw, names, exprs, sources, cats, areas, area_indices)


def _check_analytical_dof(n_obs: int, n_coef: int) -> None:
    if n_obs <= n_coef:
        # The analytical MSE spends n - p degrees of freedom on the unit
        # variance; with none left it would divide by zero or go negative.
        raise ModelError(
            title="Too few sample units",
            detail=(
                f"The analytical MSE needs more sample units than coefficients, but the "
                f"sample has {n_obs} units for {n_coef} coefficients. Add data, drop "
                "covariates or use mse='bootstrap'."
            ),
        )


class _Fit(NamedTuple):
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


def _identified(sample: _Sample, keep: np.ndarray) -> _Sample:
    """The sample with only the covariates of `keep` (over `sample.X`'s columns)."""
    return sample._replace(X=sample.X[:, keep],
                           names=[n for n, k in zip(sample.names, keep) if k])


def _fit_nested_error(X_raw, y, sample: _Sample, intercept: bool, method: str, outcome: str,
                      tol, max_iter, keep=None) -> _Fit:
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
    if keep is None:
        keep = identified_columns(X_raw, intercept, COLUMN_RTOL)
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
    return _Fit(sigma_u, sigma_e, beta, beta_cov, criteria, terms, model_keep, scaling,
                np.asarray(stats.basis), np.asarray(stats.cov_basis))


def _read_population(pop_data, data, rows, area_col, sample: _Sample, drop_nulls, pop_size=None,
                     aggregate=False, missing_detail="{}"):
    """pop_data's columns checked, read with standardised area ids and checked
    again; returns the frame and the frame of area labels (`area_labels`).

    With `pop_size` the frame holds one row per area with the covariate means
    and the size, sorted by area. Without, it is a census with the sample's
    covariate expressions (dummies and all), one row per unit, or with
    `aggregate` one row per area, sorted, with the unit count N_i and the
    covariate means. `missing_detail` formats polars' error for a missing
    column.
    """
    names, sources, cats = sample.names, sample.sources, sample.cats
    census = not pop_size
    # A census is aggregated inside the query that reads it, so only one row
    # per area is ever materialised. Aggregated means are read by name (a
    # categorical term's dummies included).
    if census:
        wanted = [("x", sources[c]) for c in names]
        wanted += [("x", cat.name) for cat in cats]
        columns = [pl.col(area_col), *sample.exprs]
    else:
        wanted = [("x" if sources[c] == c else f"x, the 0/1 column of Cat({sources[c]!r})", c)
                  for c in names]
        wanted.append(("pop_size", pop_size))
        columns = [pl.col(area_col), *(pl.col(c) for c in names), pl.col(pop_size)]
    check_columns(pop_data.lazy(), [("area", area_col), *wanted], "pop_data",
                  "Missing Population Columns")
    try:
        lf_pop = standardize_area_col(pop_data.lazy().select(columns), area_col)
        if drop_nulls:
            lf_pop = lf_pop.drop_nulls()
        check_numeric(lf_pop.collect_schema(), pop_size or None, names, sources, "pop_data")
        if aggregate:
            # A NaN or infinite value makes its area's mean non-finite; the
            # nulls, which a mean skips, are counted alongside.
            null_counts = [pl.col(c).null_count().alias(f"{_NULLS}{j}")
                           for j, c in enumerate(names)]
            lf_pop = (
                lf_pop.group_by(area_col)
                .agg(pl.len().alias("N_i"), *(pl.col(c).mean().alias(c) for c in names),
                     *null_counts)
                .sort(area_col)
            )
        elif not census:
            lf_pop = lf_pop.sort(area_col)
        queries = [lf_pop, area_labels(pop_data.lazy(), area_col),
                   area_codes(pop_data.lazy(), area_col)]
        if census:
            queries += level_queries(cats, pop_data.lazy(), data)
        frame, labels, clashes, *levels = pl.collect_all(
            queries, engine=query_engine(rows, frame_rows(pop_data))
        )
    except ColumnNotFoundError as e:
        raise ModelError(title="Missing Population Columns", detail=missing_detail.format(e))

    if frame.height == 0:
        raise ModelError(title="Empty population", detail=empty_population(drop_nulls))
    if aggregate:
        n_null = int(frame.filter(pl.col(area_col).is_null())["N_i"].sum())
    else:
        n_null = frame[area_col].null_count()
    check_area_ids(n_null, area_col, "pop_data")
    check_area_codes(clashes.to_series(), area_col, "pop_data")
    if aggregate:
        bad = [c for j, c in enumerate(names)
               if frame[f"{_NULLS}{j}"].sum() or not frame[c].is_finite().all()]
    else:
        bad = population_problems(frame, names, pop_size or None)
    check_population_values(bad, sources)
    if census:
        check_population_levels(cats, levels)
    return frame, labels


def _sample_counts(sample: _Sample, pop_areas: np.ndarray):
    """Each population area's row of the sample's areas (-1 for none) and its
    sample size (0 for none); warns of sample areas the population lacks."""
    n_areas = len(sample.areas)
    n_smp = np.bincount(sample.area_indices, minlength=n_areas)
    row = {a: i for i, a in enumerate(sample.areas)}
    pos = np.array([row.get(a, -1) for a in pop_areas], dtype=np.int64)
    in_smp = pos >= 0
    _warn_missing_sample_areas(n_areas - int(in_smp.sum()), n_areas)
    return pos, np.where(in_smp, n_smp[pos], 0)


def _unit_results(y, model_type, method, n_obs, fit: _Fit, pop_areas, area_label,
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


# ---------------------------------------------------------------------------
# EBLUP stages
# ---------------------------------------------------------------------------


def _area_sizes_and_means(frame: pl.DataFrame, area_col, names, pop_size):
    """Population areas, their sizes (as given and as the bootstrap reads them)
    and covariate means, from `_read_population`'s frame of one row per area."""
    if pop_size:
        n_pop_areas = frame[area_col].n_unique()
        if frame.height != n_pop_areas:
            raise ModelError(
                title="Population data not aggregated",
                detail=(
                    f"pop_size={pop_size!r} expects one row per area with the area's "
                    f"covariate means, but pop_data has {frame.height} rows for "
                    f"{n_pop_areas} areas. Aggregate it first, or drop pop_size to pass "
                    "unit-level microdata."
                ),
            )
        N_i = frame[pop_size].to_numpy().astype(np.float64)
        N_boot = N_i
    else:
        n_pop_areas = frame.height
        N_i = frame["N_i"].to_numpy()
        # A census of at most one row per area is an infinite population.
        N_boot = np.ones(n_pop_areas) if N_i.max() <= 1 else N_i
    X_means = np.empty((n_pop_areas, 0))
    if names:
        X_means = np.column_stack([frame[c].to_numpy() for c in names]).astype(np.float64)
    return frame[area_col].to_numpy(), N_i, N_boot, X_means


def _sample_means(sample: _Sample, pos: np.ndarray):
    """The outcome's and covariates' sample means of every population area
    (`pos`: its row of the sample's areas), 0 where it has no sample."""
    n_areas = len(sample.areas)
    idx = sample.area_indices
    n_smp = np.bincount(idx, minlength=n_areas)
    y_bar = np.bincount(idx, weights=sample.y, minlength=n_areas) / n_smp
    X_bar = np.empty((n_areas, 0))
    if sample.X.shape[1]:
        X_bar = np.column_stack(
            [np.bincount(idx, weights=sample.X[:, j], minlength=n_areas)
             for j in range(sample.X.shape[1])]
        ) / n_smp[:, None]
    in_smp = pos >= 0
    return np.where(in_smp, y_bar[pos], 0.0), np.where(in_smp[:, None], X_bar[pos], 0.0)


def _bhf_predictions(fit: _Fit, n_i, y_bar_s, X_smp_means, X_pop_means) -> np.ndarray:
    """The EBLUP of every population area's mean; synthetic where n_i is 0."""
    su2, se2 = fit.sigma_u**2, fit.sigma_e**2
    gamma = su2 / (su2 + se2 / np.maximum(n_i, 1.0))
    gamma[n_i == 0] = 0.0
    return X_pop_means @ fit.beta + gamma * (y_bar_s - X_smp_means @ fit.beta)


def _bhf_bootstrap_mse(rstate, n_reps, sample: _Sample, intercept, pop_areas, X_pop_means,
                       N_boot, fit: _Fit) -> np.ndarray:
    log.info(f"Computing Parametric Bootstrap MSE (BHF) with {n_reps} reps...")
    rng_key = jax.random.PRNGKey(random_seed(rstate))
    # Every sample area is refitted in every replicate, as in the fit; one
    # that the population lacks has a position past the last population area
    # and gets no prediction.
    smp_area_idx_in_pop = _sample_positions(sample.areas, pop_areas)
    # The sample goes as its units, not padded to its largest area: one
    # large area (a capital) would pad every other one to its size.
    X_smp, smp_area, smp_slot, n_max = _sample_units(
        sample.X, sample.area_indices, len(sample.areas), intercept=intercept
    )
    # Host arrays: the kernel pads them to size buckets before they reach
    # the device.
    mse_vals = _bootstrap_bhf_units(
        rng_key,
        n_reps,
        X_smp,
        smp_area,
        smp_slot,
        n_max,
        X_pop_means,
        N_boot,
        smp_area_idx_in_pop,
        fit.beta,
        fit.sigma_u,
        fit.sigma_e,
        progress_bar=False,
        has_intercept=intercept,
    )
    return np.array(mse_vals)


def _basis_rows(X_means: np.ndarray, fit: _Fit) -> np.ndarray:
    """Rows of the model's design (intercept column first, when there is one)
    in the fit's orthonormal basis: x'beta = row'b, with b the coefficients of
    the basis, whose covariance is `fit.cov_basis` times the outcome's scale
    squared. The intercept column is taken as it is (1, or 0 for an area
    without sample, whose row is weighted 0)."""
    s = fit.scaling
    if s.intercept:
        cols = np.column_stack([X_means[:, :1], (X_means[:, 1:] - s.X_loc) / s.X_scale])
    else:
        cols = X_means / s.X_scale
    return cols @ fit.basis


def _bhf_analytical_mse(fit: _Fit, n_obs, n_coef, n_areas, X_pop_means, n_i,
                        X_smp_means) -> np.ndarray:
    log.info("Computing Analytical MSE (Prasad-Rao)...")
    su2, se2 = fit.sigma_u**2, fit.sigma_e**2
    var_var_e = 2.0 * se2**2 / (n_obs - n_coef)
    var_var_u = 2.0 * su2**2 / n_areas
    # The compiled program takes the host arrays as they are: converting
    # each one eagerly first would cost a dispatch apiece.
    # g2 = x'Cov(beta)x is formed in the fit's basis: in the caller's units
    # a covariate's offset or unit makes it the difference of large numbers.
    m = len(n_i)
    mse_vals = _analytical_mse_bhf_jit(
        su2,
        se2,
        fit.cov_basis * fit.scaling.y_scale**2,
        padded(_basis_rows(X_pop_means, fit), dtype=np.float64),
        padded(n_i, dtype=np.float64),
        var_cov_params=np.array([[var_var_e, 0.0], [0.0, var_var_u]]),
        X_smp_means=padded(_basis_rows(X_smp_means, fit), dtype=np.float64),
    )
    return np.asarray(mse_vals)[:m]


# ---------------------------------------------------------------------------
# EBP stages
# ---------------------------------------------------------------------------


def _transform_outcome(sample: _Sample, y, transformation, boxcox_param, boxcox_bounds,
                       transform_shift):
    """The shifted outcome, transformed; and the Box-Cox parameter (estimated
    when not given; 0.0 unless Box-Cox)."""
    y_shifted = sample.y + transform_shift
    if transformation in ("boxcox", "log") and np.any(y_shifted <= 0):
        n_bad = int(np.sum(y_shifted <= 0))
        raise ModelError(
            title="Non-positive outcome under log/Box-Cox",
            detail=(
                f"{n_bad} value(s) of '{y}' are <= 0 after transform_shift={transform_shift}. "
                f"The '{transformation}' transformation needs a strictly positive outcome; "
                "raise transform_shift or use transformation='none'."
            ),
        )
    est_lambda = boxcox_param
    if transformation == "boxcox" and est_lambda is None:
        # The search fits the design the model's fit does: the covariates it
        # identifies, each standardised (none of them is constant, so none
        # has a spread of 0 to divide by).
        X_raw = sample.X[:, identified_columns(sample.X, True, COLUMN_RTOL)]
        X_est_s = np.column_stack(
            [np.ones(len(y_shifted)), (X_raw - X_raw.mean(axis=0)) / X_raw.std(axis=0)]
        )
        est_lambda = float(
            estimate_boxcox_lambda(
                X_est_s,
                y_shifted,
                sample.area_indices,
                len(sample.areas),
                interval=boxcox_bounds,
            )
        )
        _warn_lambda_at_bound(est_lambda, boxcox_bounds)
    if est_lambda is None:
        est_lambda = 0.0
    if transformation == "boxcox":
        # On the outcome padded to a size bucket (with 1.0): neighbouring
        # sample sizes share the program.
        y_pad = padded(y_shifted, fill=1.0, dtype=np.float64)
        y_trans = np.asarray(boxcox_transform(y_pad, np.float64(est_lambda)))[:len(y_shifted)]
    elif transformation == "log":
        y_trans = np.log(y_shifted)
    else:
        y_trans = y_shifted
    return y_trans, est_lambda


def _warn_lambda_at_bound(lmbda: float, bounds: tuple) -> None:
    # A parameter at an end of its interval was stopped there, not
    # estimated: the model's fit (and its sigma_e) then belong to a
    # transformation the data may not support.
    end = end_reached(lmbda, bounds)
    if end is None:
        return
    side = ("lower", "upper")[end]
    log.warning(
        f"The estimated Box-Cox parameter ({lmbda:.4g}) ends at the {side} bound "
        f"{bounds[end]:g} of boxcox_bounds={bounds!r}: it is held there by the bound, not "
        "estimated, and a parameter beyond it may fit the outcome better. Widen "
        "boxcox_bounds, or fix the parameter with boxcox_param."
    )


def _census_areas(df_pop: pl.DataFrame, area_col, names):
    """The census's areas, ascending, with each one's covariate matrix and unit count."""
    pop_areas = df_pop[area_col].unique().sort().to_numpy()
    groups = df_pop.partition_by(area_col, as_dict=True)
    matrices = []
    for area_val in pop_areas:
        key = (area_val,)
        if key in groups:
            matrices.append(_frame_matrix(groups[key], names))
        else:
            matrices.append(np.zeros((0, len(names))))
    return pop_areas, matrices, [m.shape[0] for m in matrices]


def _census_buckets(matrices, counts, n_cols) -> list:
    """The census on the device as (areas, X padded with a 1.0 column, mask) buckets."""
    # Each bucket is padded to its largest area; the buckets are cut where
    # they waste the fewest cells, so one very large area (a capital) does
    # not pad the small ones to its size. One device copy per bucket serves
    # the point estimates and the bootstrap's replicates.
    buckets = []
    for idx in padding_buckets(counts, _POP_BUCKETS):
        idx = np.asarray(idx)
        Xb, mb = _pad_areas([matrices[i] for i in idx], n_cols)
        # Put on the device as they are: an eager conversion (jnp.array)
        # compiles a program for every new shape.
        buckets.append((idx, jax.device_put(Xb), jax.device_put(mb)))
    return buckets


def _simulate_indicators(sim_key, n_mc, pop_buckets, X_model, fit: _Fit, u_eblup_pop,
                         gamma_pop, lmbda, transform_shift, z_val, fns, names,
                         transformation) -> dict:
    """Each indicator's EBP of every population area: the mean over `n_mc`
    simulated censuses."""
    n_pop_areas = len(u_eblup_pop)
    res_sim = tuple(np.zeros(n_pop_areas) for _ in fns)
    # The simulation forms X·beta in 32 bits: with the raw columns a
    # covariate's offset would cancel there against the intercept and take
    # the estimates' digits with it, so the census goes in the sample's
    # centred units.
    # Host arrays padded to a size bucket of units: samples of neighbouring
    # sizes share one program.
    X_pad = padded(X_model, dtype=np.float64)
    mask = bucket_mask(X_model.shape[0])
    loc, scale, _, beta_dev = _offset_free_units(X_pad, np.asarray(fit.beta), True, mask)
    for idx, Xb, mb in pop_buckets:
        out = simulate_ebp_padded(
            sim_key,
            n_mc,
            _centred_census(Xb, mb, loc, scale),
            mb,
            beta_dev,
            jax.device_put(u_eblup_pop[idx]),
            jax.device_put(gamma_pop[idx]),
            fit.sigma_u,
            fit.sigma_e,
            lmbda,
            transform_shift,
            z_val,
            indicator_fns=tuple(fns),
            transformation=transformation,
            area_idx=jax.device_put(idx),
            n_areas_total=n_pop_areas,
        )
        for k, arr in enumerate(out):
            res_sim[k][idx] = np.asarray(arr)
    return {name: np.array(res_sim[k]) for k, name in enumerate(names)}


def _warn_estimates(results_map, fns, names, y_vec, pop_buckets, fit: _Fit, u_eblup_pop,
                    gamma_pop, lmbda, transformation, n_mc) -> None:
    # Shares and ratios keep their range whatever the outcome's unit: only
    # indicators on the outcome's scale are compared with it.
    _warn_extreme_estimates(
        {name: results_map[name] for name, fn in zip(names, fns) if fn not in _UNIT_FREE},
        y_vec,
        transformation,
    )
    _warn_non_finite_estimates(
        results_map,
        lambda: _share_beyond_range(
            pop_buckets, fit.beta, u_eblup_pop, gamma_pop, fit.sigma_u, fit.sigma_e, lmbda,
            transformation,
        ),
        sum(float(np.asarray(mb).sum()) * n_mc for _, _, mb in pop_buckets),
        lmbda,
        transformation,
    )


def _ebp_bootstrap_mse(mse_key, n_reps, n_mc, sample: _Sample, pop_areas, pop_buckets,
                       fit: _Fit, lmbda, transform_shift, z_val, indicators, names,
                       transformation) -> dict:
    """Each indicator's parametric bootstrap MSE; 0.0 with no replicate."""
    mse_results = {name: np.zeros(len(pop_areas)) for name in names}
    if n_reps == 0:
        return mse_results
    log.info(f"Running bootstrap with {n_reps} reps...")
    # Every sample area is refitted in every replicate, as in the fit; one
    # that the population lacks has a position past the last population area
    # and gets no estimate.
    smp_area_idx_in_pop = _sample_positions(sample.areas, pop_areas)
    n_missing = int(np.sum(smp_area_idx_in_pop >= len(pop_areas)))
    if n_missing:
        log.warning(
            f"Bootstrap: {n_missing} sample areas were not found in the population "
            "data. They take part in every replicate's refit but get no estimate."
        )
    X_smp, smp_area, smp_slot, max_n = _sample_units(
        sample.X, sample.area_indices, len(sample.areas)
    )
    # The census is read from the buckets alone, each replicate's census
    # too, and the sample goes as its units: padding every area to the
    # largest one would make the bootstrap's memory and time grow with the
    # largest area times the number of areas.
    boot_mse_map = _bootstrap_ebp_units(
        mse_key,
        n_reps,
        n_mc,
        X_smp,
        smp_area,
        smp_slot,
        max_n,
        None,
        None,
        smp_area_idx_in_pop,
        fit.beta,
        fit.sigma_u,
        fit.sigma_e,
        lmbda,
        transform_shift,
        z_val,
        indicators=indicators,
        progress_bar=False,
        transformation=transformation,
        pop_buckets=tuple((jax.device_put(i), xb, m) for i, xb, m in pop_buckets),
    )
    for name in names:
        if name in boot_mse_map:
            mse_results[name] = np.array(boot_mse_map[name])
    return mse_results


# ---------------------------------------------------------------------------
# Checks and helpers
# ---------------------------------------------------------------------------


def _resolve_ebp_indicators(indicators) -> tuple[list, list, list[str]]:
    """The indicators as the bootstrap is to get them, with the functions and
    names they resolve to.

    Unknown names are warned about here, once, and left out; each indicator
    is listed once (a built-in under its canonical name), so the bootstrap
    kernel, which resolves the list again with the same function, keys its
    per-indicator arrays by the same names and has nothing to warn about.
    """
    if isinstance(indicators, (list, tuple)):
        indicators = list(indicators)
    else:
        indicators = [indicators]
    resolved_fns, resolved_names, unknown = _resolve_indicators(indicators)
    for ind_str in unknown:
        log.warning(f"Indicator '{ind_str}' not found in registry. Skipping.")
    if not resolved_fns:
        raise ValueError("No valid indicators resolved. Please check 'indicators' argument.")
    resolved = [name if INDICATOR_REGISTRY.get(name) is fn else fn
                for fn, name in zip(resolved_fns, resolved_names)]
    return resolved, resolved_fns, resolved_names


def _check_census_units(counts: np.ndarray, smp_counts: np.ndarray, pop_areas, area_label) -> None:
    """Refuse a census of one row per area that holds fewer units than the sample.

    The EBP simulates every unit of an area's census, so each row must be a
    unit. A census holds the sampled units, so a row per area where the
    sample has several units there is not a census but area means (the form
    the EBLUP takes with pop_size): read as units, every area would be a
    one-person population (a Gini coefficient of 0, a headcount of 0 or 1
    per draw). A census whose areas truly have one unit each, none sampled
    more than once, is kept.
    """
    if not len(counts) or counts.max() > 1:
        return  # areas of several rows: `check_population_sizes` compares them
    short = np.flatnonzero(counts < smp_counts)
    if not len(short):
        return
    shown = listed(f"{area_label[pop_areas[i]]!r} (n={int(smp_counts[i])})" for i in short)
    raise ModelError(
        title="Census without units",
        detail=(
            f"pop_data has one row per area, while the sample has more units than that in "
            f"{len(short)} area(s): {shown}. The EBP simulates every unit of each area's "
            "census, so it needs the census units' covariates, one row per unit; area means "
            "with a size column are what eblup takes (with pop_size)."
        ),
    )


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


def _frame_matrix(df: pl.DataFrame, columns: list[str]) -> np.ndarray:
    # Selecting no column would give a frame without rows; an intercept-only
    # model still needs one (empty) row per unit.
    if not columns:
        return np.empty((df.height, 0))
    return np.asarray(df.select(columns).to_numpy(), dtype=np.float64)


def _pad_areas(
    matrices: list[np.ndarray], n_cols: int, intercept: bool = True
) -> tuple[np.ndarray, np.ndarray]:
    """Padded area layout of per-area covariate matrices, with a leading 1.0 column
    when `intercept` is true."""
    max_n = max((m.shape[0] for m in matrices), default=0)
    X = np.zeros((len(matrices), max_n, n_cols))
    mask = np.zeros((len(matrices), max_n))
    lead = 1 if intercept else 0
    for r, mat in enumerate(matrices):
        n_i = mat.shape[0]
        if n_i > 0:
            if intercept:
                X[r, :n_i, 0] = 1.0
            X[r, :n_i, lead:] = mat
            mask[r, :n_i] = 1.0
    return X, mask


def _sample_units(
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


def _sample_positions(sample_areas: np.ndarray, pop_areas: np.ndarray) -> np.ndarray:
    """Population position of every sample area; len(pop_areas) + row for one it lacks.

    The bootstrap kernels refit every sample area and predict only those
    below len(pop_areas).
    """
    pop_pos = {a: i for i, a in enumerate(pop_areas)}
    n_pop = len(pop_areas)
    return np.array(
        [pop_pos.get(a, n_pop + j) for j, a in enumerate(sample_areas)], dtype=np.int64
    )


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
    Cov = c^2 M^-1 Cov_fit M^-T, and -2 log L gains 2 (n - p) log c +
    2 log|M| (REML) or 2 n log c (ML).
    """
    stats = lmm_statistics(fit_logs, X_fit, y_fit, area_indices, n_areas, method=method)
    neg_2_ll_fit, b_fit, cov_fit = stats[:3]
    c = scaling.y_scale
    beta_hat, beta_cov = to_caller_units(b_fit, cov_fit, scaling)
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


def _sample_area_effects(resid: np.ndarray, area_indices: np.ndarray, n_areas: int,
                         sigma_u: float, sigma_e: float):
    """Shrinkage factor and EBLUP area effect of every sample area (rows of its areas)."""
    n_s = np.bincount(area_indices, minlength=n_areas)
    resid_sum = np.bincount(area_indices, weights=resid, minlength=n_areas)
    gamma = sigma_u**2 / (sigma_u**2 + sigma_e**2 / n_s)
    return gamma, gamma * (resid_sum / n_s)


def _ebp_threshold(threshold, y_vec: np.ndarray, resolved_fns: list) -> float:
    """The poverty line as a float; a callable gets a copy of the observed outcome.

    The argument itself has been checked (`options.check_threshold`); None,
    where no requested indicator reads a line, gives NaN, which none reads.
    """
    if threshold is None:
        return float("nan")
    if not callable(threshold):
        return options.real_number(threshold)
    # A copy, so that a caller's function cannot reorder or change the
    # outcome used afterwards.
    line = threshold(y_vec.copy())
    z_val = options.real_number(line)
    if z_val is None:
        raise ValueError(
            "threshold must be a number or a function returning one number (the poverty "
            f"line); the threshold function returned {options.describe(line)}."
        )
    options.check_poverty_line(z_val, [fn for fn in resolved_fns if fn in _RATIO_TO_LINE])
    return z_val


# Outcomes are simulated in float32: a back-transformed draw above this is
# +inf there.
_F32_MAX = float(np.finfo(np.float32).max)


def _share_beyond_range(
    pop_buckets, beta_hat, u_eblup_pop, gamma_pop, sigma_u, sigma_e, lmbda, transformation
) -> float:
    """Expected share of census units whose simulated outcome has no finite value.

    A unit's draw on the transformed scale is normal with mean x'beta + u
    and variance sigma_u^2 (1 - gamma) + sigma_e^2; it has no finite value
    when its back-transform exceeds the largest float32 (for a negative
    Box-Cox parameter: at or just before the pole -1/lambda).
    """
    from scipy.stats import norm

    if transformation == "none":
        return 0.0
    if transformation == "boxcox" and abs(lmbda) >= 1e-4:
        top = (_F32_MAX**lmbda - 1.0) / lmbda
    else:
        top = np.log(_F32_MAX)
    sd = np.sqrt(sigma_u**2 * (1.0 - gamma_pop) + sigma_e**2)
    beyond, cells = 0.0, 0.0
    for idx, Xb, mb in pop_buckets:
        mu = np.einsum("ijk,k->ij", np.asarray(Xb), np.asarray(beta_hat))
        mu = mu + u_eblup_pop[idx][:, None]
        m = np.asarray(mb)
        beyond += float(np.sum(norm.sf((top - mu) / sd[idx][:, None]) * m))
        cells += float(m.sum())
    return beyond / cells if cells else 0.0


# Expected number of simulated census outcomes without a finite value below
# which they are taken not to have occurred: non-finite estimates then come
# from the indicator functions themselves.
_FEW_BEYOND_RANGE = 0.01


def _warn_non_finite_estimates(results_map: dict, share_fn, n_draws: float, lmbda,
                               transformation: str) -> None:
    """One warning for every estimate that has no finite value, with the reason.

    `share_fn()` gives the expected share of census units whose simulated
    outcome has no finite value, `n_draws` the units simulated in all (census
    units times populations).
    """
    counts = {
        name: int(np.sum(~np.isfinite(est)))
        for name, est in results_map.items()
        if not np.all(np.isfinite(est))
    }
    if not counts:
        return
    share = share_fn()
    named = ", ".join(f"'{name}' ({n})" for name, n in counts.items())
    if share * n_draws < _FEW_BEYOND_RANGE:
        log.warning(
            f"Area estimates without a finite value: {named}. The simulated census outcomes "
            f"are finite (the fitted model expects {share * n_draws:.2g} of the "
            f"{n_draws:.0f} simulated units beyond the range of 32-bit floats), so the "
            "indicator function(s) returned non-finite values on finite outcomes; their "
            "bootstrap MSEs, CVs and intervals are not finite either. Check the function(s)."
        )
        return
    if transformation == "boxcox" and lmbda <= -1e-4:
        cause = (
            f"with the Box-Cox parameter {lmbda:.4g} the inverse transform has a pole at "
            f"{-1.0 / lmbda:.4g} on the transformed scale, and a draw at or past it is an "
            "income above every finite amount"
        )
    else:
        cause = "their back-transformed draws exceed the largest 32-bit float (3.4e38)"
    log.warning(
        f"Area estimates without a finite value: {named}. The fitted model gives "
        f"{100.0 * share:.3g} % of the census units no finite outcome: {cause}. Such units "
        "count as not poor in the poverty headcount, gap and severity, but the mean, the Gini "
        "coefficient, the quintile share ratio, the median or a caller's function that reach "
        "them have no finite estimate (inf or NaN is reported), nor a finite bootstrap MSE. "
        "Consider transformation='log', a Box-Cox parameter of at least 0 (boxcox_bounds), "
        "or a bounded indicator."
    )


def _warn_extreme_estimates(results_map: dict, y_vec: np.ndarray, transformation: str) -> None:
    y_scale = float(np.max(np.abs(y_vec))) if len(y_vec) else 0.0
    for name, est in results_map.items():
        # Estimates without a finite value have a warning of their own.
        finite = np.isfinite(est)
        wild = finite & (np.abs(est) > 10.0 * y_scale)
        if y_scale > 0 and wild.any():
            log.warning(
                f"Indicator '{name}': {int(wild.sum())} area estimate(s) exceed 10x the largest "
                f"observed outcome (max {np.abs(est[finite]).max():.3g} vs observed "
                f"{y_scale:.3g}). "
                f"The {transformation!r} back-transformation amplifies extreme simulated draws, "
                "and unbounded indicators have no protection against this; their bootstrap "
                "MSEs are unreliable too. Consider a bounded indicator, transformation='log' "
                "or 'none', or a larger n_mc. See the 'indicators' note in UnitLevel.ebp."
            )
