from __future__ import annotations

import logging
from typing import Callable, Literal, Sequence

import jax
import jax.numpy as jnp
import numpy as np
import polars as pl
from polars.exceptions import ColumnNotFoundError
from qelvo import RE, Feature, ModelError, RandomState

from qelvo_sae.core import options
from qelvo_sae.core.containers import (
    FixedEffect,
    RandomEffect,
    SAEPred,
    SAEResults,
    SAEStats,
)
from qelvo_sae.core.enumerations import Indicator
from qelvo_sae.core.utils import (
    non_polars_message,
    padding_buckets,
    sort_predictions,
)
from qelvo_sae.kernels.design import centred_census, offset_free_units
from qelvo_sae.kernels.mse.analytical_unit import analytical_mse_bhf
from qelvo_sae.kernels.mse.bootstrap_unit import (
    INDICATOR_REGISTRY,
    _bootstrap_bhf_units,
    _bootstrap_ebp_units,
    _resolve_indicators,
)
from qelvo_sae.kernels.optimization.lmm import (
    STATUS_EXACT_FIT,
    STATUS_MAX_ITER,
    STATUS_NO_WITHIN_VARIATION,
    evaluate_lmm_stats,
    fit_lmm_ml,
    fit_lmm_reml,
)
from qelvo_sae.kernels.simulations.ebp_monte_carlo import simulate_ebp_padded
from qelvo_sae.kernels.transformations.boxcox import boxcox_transform
from qelvo_sae.kernels.transformations.estimation import estimate_boxcox_lambda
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
    check_values,
    empty_population,
    fit_units,
    label_map,
    level_queries,
    model_columns,
    population_problems,
    random_seed,
    random_state,
    resolve_covariates,
    standardize_area_col,
    to_caller_units,
)

log = logging.getLogger(__name__)

_POP_BUCKETS = 4
# Prefix of the per-covariate null counts of a census aggregation.
_NULLS = "_qelvo_sae_nulls_"

# Indicators that are shares or ratios, free of the outcome's unit.
_UNIT_FREE = frozenset(
    INDICATOR_REGISTRY[name]
    for name in ("Poverty Headcount", "Poverty Gap", "Poverty Severity", "Gini Coefficient",
                 "Quintile Share Ratio")
)

# The analytical MSE is a few dozen array operations; run eagerly, their
# dispatch costs more than the arithmetic on a small problem. One compiled
# program per shape, with the same arithmetic.
_analytical_mse_bhf_jit = jax.jit(analytical_mse_bhf)


def _fixed_effects(terms, beta_hat, beta_se, norm) -> list:
    # One row per coefficient with its Wald z score, two-sided normal p-value
    # and 95 % interval; a zero standard error gives z 0 and p-value 1.
    rows = []
    for term, b, s in zip(terms, beta_hat, beta_se):
        rows.append(
            FixedEffect(
                term=term,
                est=float(b),
                se=float(s),
                t_score=float(b / s) if s > 0 else 0.0,
                p_value=float(2 * (1 - norm.cdf(abs(b / s)))) if s > 0 else 1.0,
                lci=float(b - 1.96 * s),
                uci=float(b + 1.96 * s),
            )
        )
    return rows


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

    __slots__ = ("_data", "fitted")

    def __init__(self, data: pl.DataFrame | pl.LazyFrame):
        if not isinstance(data, (pl.DataFrame, pl.LazyFrame)):
            raise TypeError(
                "UnitLevel takes a Polars DataFrame or LazyFrame of survey microdata. "
                "To start from a qelvo.Sample, pass its `.data`."
                + non_polars_message(data, "data")
            )
        self._data = data.lazy()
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
        from scipy import stats

        # ---- options, then the sample's columns ----------------------------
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
        check_columns(self._data, model_columns(area_col, y, x), "the sample", "Missing columns")
        feature_exprs, feature_names, sources, cats = resolve_covariates(x, self._data)
        check_distinct_names(area_col, y, feature_names, sources, pop_size=pop_size)

        # ---- sample: select, standardise the area ids, fit -----------------
        try:
            query = self._data.select([pl.col(area_col), pl.col(y), *feature_exprs])
            query = standardize_area_col(query, area_col)
            if drop_nulls:
                query = query.drop_nulls()
            # A stable sort keeps the caller's unit order within each area, so
            # a seeded bootstrap pairs the same draws with the same units on
            # any machine and thread count.
            df_sample, clashes = pl.collect_all(
                [query.sort(area_col, maintain_order=True),
                 area_codes(self._data, area_col)]
            )
        except ColumnNotFoundError as e:
            raise ModelError(title="Missing columns", detail=str(e))

        if df_sample.height == 0:
            raise ModelError(title="Empty dataset", detail="Dataset empty after dropping nulls.")

        check_area_ids(df_sample[area_col].null_count(), area_col, "the sample")
        check_area_codes(clashes.to_series(), area_col, "the sample")
        check_numeric(df_sample.schema, y, feature_names, sources, "the sample")
        check_values(df_sample, [y, *feature_names], sources)

        y_vec = np.asarray(df_sample[y].to_numpy(), dtype=np.float64)
        _check_outcome_varies(y_vec, y)
        n_obs = df_sample.height
        X_raw = _frame_matrix(df_sample, feature_names)

        # The sample is sorted by its text ids, so the distinct ids in order
        # of appearance are np.unique's, and the run number of each row is its
        # position among them; polars finds both without sorting Python
        # strings again.
        area_series = df_sample[area_col]
        unique_areas = area_series.unique(maintain_order=True).to_numpy()
        n_areas = len(unique_areas)
        area_indices = area_series.rle_id().to_numpy().astype(np.int64)
        _check_sample_area_count(n_areas)
        _check_repeated_units(area_indices)

        X_mat_scaled, y_scaled, scaling = fit_units(X_raw, y_vec, intercept)
        final_feature_names = ["Intercept", *feature_names] if intercept else list(feature_names)
        n_coef = len(final_feature_names)

        if mse_type == "analytical" and n_obs <= n_coef:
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

        # The fit scans the whole range of the variances: no start point.
        fit_func = fit_lmm_reml if method.upper() == "REML" else fit_lmm_ml
        opt_result = fit_func(
            None,
            jnp.array(X_mat_scaled),
            jnp.array(y_scaled),
            jnp.array(area_indices),
            n_areas,
            tol=tol,
            max_iter=max_iter,
        )
        _check_fit(opt_result, f"The outcome '{y}'", tol, max_iter)

        # Only the variance components come from the fit; the coefficients,
        # their covariance and the likelihood are those of the raw data at
        # these variances.
        fit_logs = np.asarray(opt_result.params)[-2:]
        sigma_e_raw = float(np.exp(fit_logs[0]) * scaling.y_scale)
        sigma_u_raw = float(np.exp(fit_logs[1]) * scaling.y_scale)
        neg_2_ll, beta_hat, beta_cov = _raw_scale_statistics(
            fit_logs, X_mat_scaled, y_scaled, area_indices, n_areas, method.upper(), scaling
        )
        beta_se = np.sqrt(np.diag(beta_cov))

        # ---- population: sizes and covariate means per area ---------------
        # The census form is aggregated inside the query that reads it, so only
        # one row per area is ever materialised; the sample side is matched to
        # it on the host, from the arrays of the fit. Aggregated means are
        # read by name (a categorical term's dummies included); a census
        # gets the sample's covariate expressions, dummies and all.
        census_form = not pop_size
        if census_form:
            pop_wanted = [("x", sources[c]) for c in feature_names]
            pop_wanted += [("x", cat.name) for cat in cats]
        else:
            pop_wanted = [("x" if sources[c] == c else f"x, the 0/1 column of Cat({sources[c]!r})",
                           c) for c in feature_names]
            pop_wanted.append(("pop_size", pop_size))
        check_columns(pop_data.lazy(), [("area", area_col), *pop_wanted], "pop_data",
                       "Missing Population Columns")
        try:
            if census_form:
                pop_cols = [pl.col(area_col), *feature_exprs]
            else:
                pop_cols = [pl.col(area_col), *(pl.col(c) for c in feature_names),
                            pl.col(pop_size)]
            lf_pop = standardize_area_col(pop_data.lazy().select(pop_cols), area_col)
            if drop_nulls:
                lf_pop = lf_pop.drop_nulls()
            pop_schema = lf_pop.collect_schema()
            check_numeric(pop_schema, pop_size or None, feature_names, sources, "pop_data")
            if census_form:
                # A NaN or infinite value makes its area's mean non-finite; the
                # nulls, which a mean skips, are counted alongside.
                null_counts = [pl.col(c).null_count().alias(f"{_NULLS}{j}")
                               for j, c in enumerate(feature_names)]
                lf_pop_agg = (
                    lf_pop.group_by(area_col)
                    .agg(pl.len().alias("N_i"), *(pl.col(c).mean().alias(c) for c in feature_names),
                         *null_counts)
                    .sort(area_col)
                )
            else:
                lf_pop_agg = lf_pop.sort(area_col)
            queries = [lf_pop_agg, area_labels(pop_data.lazy(), area_col),
                       area_codes(pop_data.lazy(), area_col)]
            if census_form:
                queries += level_queries(cats, pop_data.lazy(), self._data)
            pop_agg, labels, pop_clashes, *levels = pl.collect_all(queries)
        except ColumnNotFoundError as e:
            raise ModelError(title="Missing Population Columns", detail=str(e))

        if pop_agg.height == 0:
            raise ModelError(title="Empty population", detail=empty_population(drop_nulls))
        null_ids = pop_agg.filter(pl.col(area_col).is_null())
        check_area_ids(
            int(null_ids["N_i"].sum()) if census_form else null_ids.height, area_col, "pop_data"
        )
        check_area_codes(pop_clashes.to_series(), area_col, "pop_data")
        if census_form:
            bad = [c for j, c in enumerate(feature_names)
                   if pop_agg[f"{_NULLS}{j}"].sum() or not pop_agg[c].is_finite().all()]
        else:
            bad = population_problems(pop_agg, feature_names, pop_size)
        check_population_values(bad, sources)
        if census_form:
            check_population_levels(cats, levels)

        if pop_size:
            n_pop_areas = pop_agg[area_col].n_unique()
            if pop_agg.height != n_pop_areas:
                raise ModelError(
                    title="Population data not aggregated",
                    detail=(
                        f"pop_size={pop_size!r} expects one row per area with the area's "
                        f"covariate means, but pop_data has {pop_agg.height} rows for "
                        f"{n_pop_areas} areas. Aggregate it first, or drop pop_size to pass "
                        "unit-level microdata."
                    ),
                )
            N_i = pop_agg[pop_size].to_numpy().astype(np.float64)
            N_i_for_boot = N_i
        else:
            n_pop_areas = pop_agg.height
            N_i = pop_agg["N_i"].to_numpy()
            N_i_for_boot = np.ones(n_pop_areas) if N_i.max() <= 1 else N_i
        pop_areas = pop_agg[area_col].to_numpy()
        k = len(feature_names)
        X_pop_means = np.empty((n_pop_areas, 0))
        if k:
            X_pop_means = np.column_stack(
                [pop_agg[c].to_numpy() for c in feature_names]
            ).astype(np.float64)

        # Sample size and means per sample area (rows of unique_areas), then
        # per population area, 0 where the population area has no sample.
        n_smp = np.bincount(area_indices, minlength=n_areas)
        y_bar_smp = np.bincount(area_indices, weights=y_vec, minlength=n_areas) / n_smp
        X_bar_smp = np.empty((n_areas, 0))
        if k:
            X_bar_smp = np.column_stack(
                [np.bincount(area_indices, weights=X_raw[:, j], minlength=n_areas)
                 for j in range(k)]
            ) / n_smp[:, None]
        smp_row = {a: i for i, a in enumerate(unique_areas)}
        pos = np.array([smp_row.get(a, -1) for a in pop_areas], dtype=np.int64)
        in_smp = pos >= 0
        _warn_missing_sample_areas(n_areas - int(in_smp.sum()), n_areas)
        n_i = np.where(in_smp, n_smp[pos], 0)
        y_bar_s = np.where(in_smp, y_bar_smp[pos], 0.0)
        X_smp_means = np.where(in_smp[:, None], X_bar_smp[pos], 0.0)
        if intercept:
            X_pop_means = np.column_stack([np.ones(len(N_i)), X_pop_means])
            X_smp_means = np.column_stack([np.ones(len(N_i)), X_smp_means])

        area_label = label_map(labels, area_col)
        if pop_size:
            check_population_sizes(N_i, n_i, pop_areas, area_label, pop_size)
        elif N_i.max() > 1:
            check_population_sizes(N_i, n_i, pop_areas, area_label)

        gamma_i = sigma_u_raw**2 / (sigma_u_raw**2 + sigma_e_raw**2 / np.maximum(n_i, 1.0))
        gamma_i[n_i == 0] = 0.0
        resid_s = y_bar_s - X_smp_means @ beta_hat
        u_hat = gamma_i * resid_s
        eblup_est = X_pop_means @ beta_hat + u_hat

        # ---- MSE ------------------------------------------------------------
        mse_est = np.zeros(n_pop_areas)
        if mse_type == "bootstrap":
            log.info(f"Computing Parametric Bootstrap MSE (BHF) with {n_reps} reps...")
            rng_key = jax.random.PRNGKey(random_seed(rstate))

            # Every sample area is refitted in every replicate, as in the fit;
            # one that the population lacks has a position past the last
            # population area and gets no prediction.
            smp_area_idx_in_pop = _sample_positions(unique_areas, pop_areas)
            # The sample goes as its units, not padded to its largest area:
            # one large area (a capital) would pad every other one to its size.
            X_smp, smp_area, smp_slot, n_max = _sample_units(
                X_raw, area_indices, n_areas, intercept=intercept
            )

            mse_vals = _bootstrap_bhf_units(
                rng_key,
                n_reps,
                jnp.array(X_smp),
                smp_area,
                smp_slot,
                n_max,
                jnp.array(X_pop_means),
                jnp.array(N_i_for_boot),
                jnp.array(smp_area_idx_in_pop),
                jnp.array(beta_hat),
                sigma_u_raw,
                sigma_e_raw,
                progress_bar=False,
                has_intercept=intercept,
            )
            mse_est = np.array(mse_vals)
        else:
            log.info("Computing Analytical MSE (Prasad-Rao)...")
            var_var_e = 2.0 * (sigma_e_raw**2) ** 2 / (len(y_vec) - len(final_feature_names))
            var_var_u = 2.0 * (sigma_u_raw**2) ** 2 / n_areas
            cov_eu = 0.0
            approx_cov_params = jnp.array([[var_var_e, cov_eu], [cov_eu, var_var_u]])
            mse_vals = _analytical_mse_bhf_jit(
                sigma_u_raw**2,
                sigma_e_raw**2,
                jnp.array(beta_cov),
                jnp.array(X_pop_means),
                jnp.array(n_i),
                var_cov_params=approx_cov_params,
                X_smp_means=jnp.array(X_smp_means),
            )
            mse_est = np.array(mse_vals)

        # ---- results --------------------------------------------------------
        predictions = []
        for i, area_name in enumerate(pop_areas):
            val = float(eblup_est[i])
            m = float(mse_est[i])
            rmse = np.sqrt(m)
            predictions.append(
                SAEPred(
                    area=area_label[area_name],
                    indicator="Mean",
                    pred=val,
                    mse=m,
                    cv=float(rmse / val) if val > 0 else 0.0,
                    lci=float(val - 1.96 * rmse),
                    uci=float(val + 1.96 * rmse),
                )
            )

        n_obs = len(y_vec)
        log_ll, aic, bic, kic = _information_criteria(
            neg_2_ll, n_obs, n_coef, method.upper()
        )

        stats_obj = SAEStats(
            method=method,
            n_obs=n_obs,
            n_areas=n_pop_areas,
            sigma_u=float(sigma_u_raw),
            sigma_e=float(sigma_e_raw),
            log_likelihood=float(log_ll),
            aic=float(aic),
            bic=float(bic),
            kic=float(kic),
            icc=float(sigma_u_raw**2 / (sigma_u_raw**2 + sigma_e_raw**2)),
        )

        fe = _fixed_effects(final_feature_names, beta_hat, beta_se, stats.norm)

        random_effects = RandomEffect(
            term="Area", dist="Normal", est=float(sigma_u_raw), se=0.0
        )

        return SAEResults(
            level="Unit Level",
            y=y,
            model_type=f"BHF (EBLUP) - MSE: {mse_type.title()}",
            stats=stats_obj,
            fixed_effects=fe,
            random_effects=random_effects,
            prediction=sort_predictions(predictions),
            _area_dtype=labels.schema[LABEL],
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
        outcome (before the shift). With ``n_reps`` above 0 the MSE is a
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
        from scipy import stats

        # ---- options and indicators ----------------------------------------
        area_col = area.name if hasattr(area, "name") else str(area)
        transformation = options.normalize(transformation, options.TRANSFORMATION, "transformation")
        indicators, resolved_fns, resolved_names = _resolve_ebp_indicators(indicators)
        indicator_fns_tuple = tuple(resolved_fns)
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
        check_columns(self._data, model_columns(area_col, y, x), "the sample",
                      "Missing Sample Columns")
        feature_exprs, feature_names, sources, cats = resolve_covariates(x, self._data)
        check_distinct_names(area_col, y, feature_names, sources)

        # ---- sample --------------------------------------------------------
        try:
            query = self._data.select([pl.col(area_col), pl.col(y), *feature_exprs])
            query = standardize_area_col(query, area_col)
            if drop_nulls:
                query = query.drop_nulls()
            df_sample, clashes = pl.collect_all(
                [query.sort(area_col, maintain_order=True),
                 area_codes(self._data, area_col)]
            )
        except ColumnNotFoundError as e:
            raise ModelError(title="Missing Sample Columns", detail=str(e))

        if df_sample.height == 0:
            raise ModelError(
                title="Empty Dataset", detail="Sample data is empty after dropping nulls."
            )
        check_area_ids(df_sample[area_col].null_count(), area_col, "the sample")
        check_area_codes(clashes.to_series(), area_col, "the sample")

        feature_names = [c for c in df_sample.columns if c not in (area_col, y)]
        check_numeric(df_sample.schema, y, feature_names, sources, "the sample")
        check_values(df_sample, [y, *feature_names], sources)
        y_vec = np.asarray(df_sample[y].to_numpy(), dtype=np.float64)
        _check_outcome_varies(y_vec, y)
        area_vec = df_sample[area_col].to_numpy()
        X_raw = _frame_matrix(df_sample, feature_names)

        unique_sample_areas = np.unique(area_vec)
        n_sample_areas = len(unique_sample_areas)
        area_indices = np.searchsorted(unique_sample_areas, area_vec)
        _check_sample_area_count(n_sample_areas)
        _check_repeated_units(area_indices)

        # ---- shift, transformation and fit ---------------------------------
        y_shifted = y_vec + transform_shift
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

        n_obs = len(y_vec)
        ones = np.ones(n_obs)
        est_lambda = boxcox_param
        if transformation == "boxcox" and est_lambda is None:
            X_est_s = np.column_stack(
                [ones, (X_raw - X_raw.mean(axis=0)) / (X_raw.std(axis=0) + 1e-06)]
            )
            est_lambda = float(
                estimate_boxcox_lambda(
                    jnp.array(X_est_s),
                    jnp.array(y_shifted),
                    jnp.array(area_indices),
                    n_sample_areas,
                    interval=boxcox_bounds,
                )
            )
        if est_lambda is None:
            est_lambda = 0.0

        if transformation == "boxcox":
            y_trans = np.asarray(boxcox_transform(jnp.array(y_shifted), est_lambda))
        elif transformation == "log":
            y_trans = np.log(y_shifted)
        else:
            y_trans = y_shifted

        yt_std = float(np.std(y_trans))
        X_fit, y_fit, scaling = fit_units(X_raw, y_trans, True)

        opt = fit_lmm_reml(
            None,
            jnp.array(X_fit),
            jnp.array(y_fit),
            jnp.array(area_indices),
            n_sample_areas,
            tol=tol,
            max_iter=max_iter,
        )
        outcome = f"The outcome '{y}'"
        if transformation != "none":
            outcome += f" after the {transformation} transformation"
        _check_fit(opt, outcome, tol, max_iter)
        fit_logs = np.asarray(opt.params)[-2:]
        sigma_e_trans = float(np.exp(fit_logs[0])) * yt_std
        sigma_u_trans = float(np.exp(fit_logs[1])) * yt_std

        # The coefficients are those of the unscaled transformed outcome on the
        # raw covariates at the fitted variances, so that they apply to the
        # raw census covariates.
        X_model_trans = np.column_stack([ones, X_raw])
        neg_2_ll, beta_hat, beta_cov = _raw_scale_statistics(
            fit_logs, X_fit, y_fit, area_indices, n_sample_areas, "REML", scaling
        )
        beta_se = np.sqrt(np.diag(beta_cov))

        log_ll, aic, bic, kic = _information_criteria(
            neg_2_ll, n_obs, X_model_trans.shape[1], "REML"
        )

        # ---- population: areas, size buckets, area effects -----------------
        check_columns(
            pop_data.lazy(),
            [("area", area_col), *(("x", sources[c]) for c in feature_names),
             *(("x", cat.name) for cat in cats)],
            "pop_data",
            "Missing Population Columns",
        )
        try:
            lf_pop = pop_data.lazy().select([pl.col(area_col), *feature_exprs])
            lf_pop = standardize_area_col(lf_pop, area_col)
            if drop_nulls:
                lf_pop = lf_pop.drop_nulls()
            df_pop, labels, pop_clashes, *levels = pl.collect_all(
                [lf_pop, area_labels(pop_data.lazy(), area_col),
                 area_codes(pop_data.lazy(), area_col),
                 *level_queries(cats, pop_data.lazy(), self._data)]
            )
        except ColumnNotFoundError as e:
            raise ModelError(
                title="Missing Population Columns",
                detail=(
                    "Population data is missing columns required by the model formula.\n"
                    f"Details: {e}"
                ),
            )

        if df_pop.height == 0:
            raise ModelError(title="Empty population", detail=empty_population(drop_nulls))
        check_area_ids(df_pop[area_col].null_count(), area_col, "pop_data")
        check_area_codes(pop_clashes.to_series(), area_col, "pop_data")
        check_numeric(df_pop.schema, None, feature_names, sources, "pop_data")
        check_population_values(population_problems(df_pop, feature_names), sources)
        check_population_levels(cats, levels)

        pop_areas = df_pop[area_col].unique().sort().to_numpy()
        n_pop_areas = len(pop_areas)
        pop_groups = df_pop.partition_by(area_col, as_dict=True)
        ordered_pop_matrices = []
        counts_list = []
        for area_val in pop_areas:
            group_key = (area_val,)
            if group_key in pop_groups:
                mat = _frame_matrix(pop_groups[group_key], feature_names)
            else:
                mat = np.zeros((0, len(feature_names)))
            ordered_pop_matrices.append(mat)
            counts_list.append(mat.shape[0])

        area_label = label_map(labels, area_col)
        n_s = dict(zip(unique_sample_areas, np.bincount(area_indices, minlength=n_sample_areas)))
        smp_counts = np.array([n_s.get(a, 0) for a in pop_areas])
        _warn_missing_sample_areas(n_sample_areas - int(np.count_nonzero(smp_counts)),
                                   n_sample_areas)
        if max(counts_list) > 1:
            check_population_sizes(np.array(counts_list), smp_counts, pop_areas, area_label)

        # Each bucket is padded to its largest area; the buckets are cut where
        # they waste the fewest cells, so one very large area (a capital) does
        # not pad the small ones to its size.
        n_cols = len(feature_names) + 1
        pop_buckets = []
        for idx in padding_buckets(counts_list, _POP_BUCKETS):
            idx = np.asarray(idx)
            Xb, mb = _pad_areas([ordered_pop_matrices[i] for i in idx], n_cols)
            # One device copy per bucket serves the point estimates and the
            # bootstrap's replicates; the host copy is not kept.
            pop_buckets.append((idx, jnp.array(Xb), jnp.array(mb)))
        # From here on the census lives in the device buckets alone.
        del Xb, mb, df_pop, pop_groups, ordered_pop_matrices

        resid = y_trans - X_model_trans @ beta_hat
        sample_u_dict = _sample_area_effects(
            resid, area_indices, unique_sample_areas, sigma_u_trans, sigma_e_trans
        )
        gamma_pop = np.zeros(n_pop_areas)
        u_eblup_pop = np.zeros(n_pop_areas)
        for i, a_val in enumerate(pop_areas):
            if a_val in sample_u_dict:
                gamma_pop[i], u_eblup_pop[i] = sample_u_dict[a_val]

        # ---- keys, poverty line, Monte Carlo estimates ---------------------
        rng_key = jax.random.PRNGKey(random_seed(rstate))
        sim_key, mse_key = jax.random.split(rng_key)

        z_val = _ebp_threshold(threshold, y_vec, resolved_fns)

        res_sim_tuple = tuple(np.zeros(n_pop_areas) for _ in indicator_fns_tuple)
        # The simulation forms X·beta in 32 bits: with the raw columns a
        # covariate's offset would cancel there against the intercept and
        # take the estimates' digits with it, so the census goes in the
        # sample's centred units.
        loc, scale, _, beta_dev = offset_free_units(
            jnp.array(X_model_trans), jnp.array(beta_hat), True
        )
        for idx, Xb, mb in pop_buckets:
            out = simulate_ebp_padded(
                sim_key,
                n_mc,
                centred_census(Xb, mb, loc, scale),
                mb,
                beta_dev,
                jnp.array(u_eblup_pop[idx]),
                jnp.array(gamma_pop[idx]),
                sigma_u_trans,
                sigma_e_trans,
                est_lambda,
                transform_shift,
                z_val,
                indicator_fns=indicator_fns_tuple,
                transformation=transformation,
                area_idx=jnp.array(idx),
                n_areas_total=n_pop_areas,
            )
            for k, arr in enumerate(out):
                res_sim_tuple[k][idx] = np.asarray(arr)

        results_map = {}
        for k, name in enumerate(resolved_names):
            results_map[name] = np.array(res_sim_tuple[k])

        # Shares and ratios keep their range whatever the outcome's unit:
        # only indicators on the outcome's scale are compared with it.
        _warn_extreme_estimates(
            {name: results_map[name] for name, fn in zip(resolved_names, resolved_fns)
             if fn not in _UNIT_FREE},
            y_vec,
            transformation,
        )
        _warn_non_finite_estimates(
            results_map,
            lambda: _share_beyond_range(
                pop_buckets, beta_hat, u_eblup_pop, gamma_pop, sigma_u_trans, sigma_e_trans,
                est_lambda, transformation,
            ),
            est_lambda,
            transformation,
        )

        mse_results = {name: np.zeros(n_pop_areas) for name in resolved_names}

        # ---- bootstrap MSE -------------------------------------------------
        if n_reps > 0:
            log.info(f"Running bootstrap with {n_reps} reps...")
            # Every sample area is refitted in every replicate, as in the fit;
            # one that the population lacks has a position past the last
            # population area and gets no estimate.
            smp_area_idx_in_pop = _sample_positions(unique_sample_areas, pop_areas)
            n_missing = int(np.sum(smp_area_idx_in_pop >= n_pop_areas))
            if n_missing:
                log.warning(
                    f"Bootstrap: {n_missing} sample areas were not found in the population "
                    "data. They take part in every replicate's refit but get no estimate."
                )
            X_smp, smp_area, smp_slot, max_n = _sample_units(
                X_raw, area_indices, n_sample_areas
            )
            # The census is read from the buckets alone, each replicate's
            # census too, and the sample goes as its units: padding every area
            # to the largest one would make the bootstrap's memory and time
            # grow with the largest area times the number of areas.
            boot_mse_map = _bootstrap_ebp_units(
                mse_key,
                n_reps,
                n_mc,
                jnp.array(X_smp),
                smp_area,
                smp_slot,
                max_n,
                None,
                None,
                jnp.array(smp_area_idx_in_pop),
                jnp.array(beta_hat),
                sigma_u_trans,
                sigma_e_trans,
                est_lambda,
                transform_shift,
                z_val,
                indicators=indicators,
                progress_bar=False,
                transformation=transformation,
                pop_buckets=tuple((jnp.array(i), xb, m) for i, xb, m in pop_buckets),
            )
            for name in resolved_names:
                if name in boot_mse_map:
                    mse_results[name] = np.array(boot_mse_map[name])

        # ---- results -------------------------------------------------------
        predictions = []
        for i, area_name in enumerate(pop_areas):
            for name in resolved_names:
                val = float(results_map[name][i])
                mse_val = float(mse_results[name][i])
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

        fe = _fixed_effects(["Intercept", *feature_names], beta_hat, beta_se, stats.norm)

        stats_obj = SAEStats(
            method="REML",
            n_obs=len(y_vec),
            n_areas=n_pop_areas,
            sigma_u=float(sigma_u_trans),
            sigma_e=float(sigma_e_trans),
            log_likelihood=float(log_ll),
            aic=float(aic),
            bic=float(bic),
            kic=float(kic),
            icc=float(sigma_u_trans**2 / (sigma_u_trans**2 + sigma_e_trans**2)),
        )

        return SAEResults(
            level="Unit Level",
            y=y,
            model_type=f"EBP ({transformation})",
            stats=stats_obj,
            fixed_effects=fe,
            random_effects=RandomEffect("Area", "Normal", float(sigma_u_trans), 0.0),
            prediction=sort_predictions(predictions),
            _area_dtype=labels.schema[LABEL],
        )


# ---------------------------------------------------------------------------
# EBP helpers
# ---------------------------------------------------------------------------


def _resolve_ebp_indicators(indicators) -> tuple[list, list, list[str]]:
    """The caller's indicators as a list, with the functions and names they resolve to."""
    # The bootstrap kernel resolves the same list again with the same
    # function, so both sides key their per-indicator arrays by the same names.
    if isinstance(indicators, (list, tuple)):
        indicators = list(indicators)
    else:
        indicators = [indicators]
    resolved_fns, resolved_names, unknown = _resolve_indicators(indicators)
    for ind_str in unknown:
        log.warning(f"Indicator '{ind_str}' not found in registry. Skipping.")
    if not resolved_fns:
        raise ValueError("No valid indicators resolved. Please check 'indicators' argument.")
    return indicators, resolved_fns, resolved_names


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
    """-2 log L (without its 2π term), coefficients and their covariance on the raw scale.

    The statistics are taken in the fit's units, at the fit's variances, and
    carried over exactly: solved on the raw design, a large offset or a
    small unit of a covariate would cost the GLS step digits. With
    X_raw = X_fit M and y = y_loc + c y_fit, beta = M^-1 (c b + y_loc e_0),
    Cov = c^2 M^-1 Cov_fit M^-T, and -2 log L gains 2 (n - p) log c +
    2 log|M| (REML) or 2 n log c (ML).
    """
    neg_2_ll_fit, b_fit, cov_fit = evaluate_lmm_stats(
        jnp.array(fit_logs),
        jnp.array(X_fit),
        jnp.array(y_fit),
        jnp.array(area_indices),
        n_areas,
        method=method,
    )
    c = scaling.y_scale
    beta_hat, beta_cov = to_caller_units(b_fit, cov_fit, scaling)
    n, p = X_fit.shape
    if method == "REML":
        jacobian = 2.0 * (n - p) * np.log(c) + 2.0 * np.sum(np.log(scaling.X_scale))
    else:
        jacobian = 2.0 * n * np.log(c)
    return float(neg_2_ll_fit) + jacobian, beta_hat, beta_cov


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


def _sample_area_effects(
    resid: np.ndarray,
    area_indices: np.ndarray,
    unique_sample_areas: np.ndarray,
    sigma_u: float,
    sigma_e: float,
) -> dict:
    """Sample area id to (shrinkage factor, EBLUP area effect) on the transformed scale."""
    n_areas = len(unique_sample_areas)
    n_s = np.bincount(area_indices, minlength=n_areas)
    resid_sum = np.bincount(area_indices, weights=resid, minlength=n_areas)
    gamma = sigma_u**2 / (sigma_u**2 + sigma_e**2 / n_s)
    u_hat = gamma * (resid_sum / n_s)
    return {a: (gamma[i], u_hat[i]) for i, a in enumerate(unique_sample_areas)}


def _ebp_threshold(threshold, y_vec: np.ndarray, resolved_fns: list) -> float:
    """The poverty line as a float; a callable gets a copy of the observed outcome."""
    if callable(threshold):
        # A copy, so that a caller's function cannot reorder or change the
        # outcome used afterwards.
        line = threshold(y_vec.copy())
        z_val = _one_number(line)
        if z_val is None:
            raise ValueError(
                "threshold must be a number or a function returning one number (the poverty "
                f"line); the threshold function returned {_describe_value(line)}."
            )
    else:
        z_val = float(threshold)
    # A NaN line would make every FGT estimate silently 0 or NaN.
    if not np.isfinite(z_val):
        raise ValueError(f"threshold must be a finite number; got {z_val!r}.")
    divides = {INDICATOR_REGISTRY["Poverty Gap"], INDICATOR_REGISTRY["Poverty Severity"]}
    if z_val <= 0 and any(fn in divides for fn in resolved_fns):
        raise ValueError(
            "threshold must be positive when the poverty gap or severity is requested, "
            f"since both are shortfalls relative to the line; got {z_val!r}."
        )
    return z_val


def _one_number(value) -> float | None:
    """`value` as a float when it is one number (not text, not an array of any other shape)."""
    if isinstance(value, (str, bytes, bool, np.bool_, list, tuple)):
        return None
    try:
        return float(value) if np.ndim(value) == 0 else None
    except (TypeError, ValueError):
        return None


def _describe_value(value) -> str:
    shape = getattr(value, "shape", None)
    if shape is not None:
        return f"an array of shape {tuple(shape)}"
    if isinstance(value, (list, tuple)):
        return f"a {type(value).__name__} of {len(value)} item(s)"
    text = repr(value)
    return f"{type(value).__name__} {text if len(text) <= 40 else text[:37] + '...'}"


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
        mu = np.asarray(jnp.einsum("ijk,k->ij", Xb, jnp.asarray(beta_hat)))
        mu = mu + u_eblup_pop[idx][:, None]
        m = np.asarray(mb)
        beyond += float(np.sum(norm.sf((top - mu) / sd[idx][:, None]) * m))
        cells += float(m.sum())
    return beyond / cells if cells else 0.0


def _warn_non_finite_estimates(results_map: dict, share_fn, lmbda, transformation: str) -> None:
    """One warning for every estimate that has no finite value, with the reason."""
    counts = {
        name: int(np.sum(~np.isfinite(est)))
        for name, est in results_map.items()
        if not np.all(np.isfinite(est))
    }
    if not counts:
        return
    share = share_fn()
    listed = ", ".join(f"'{name}' ({n})" for name, n in counts.items())
    if transformation == "boxcox" and lmbda <= -1e-4:
        cause = (
            f"with the Box-Cox parameter {lmbda:.4g} the inverse transform has a pole at "
            f"{-1.0 / lmbda:.4g} on the transformed scale, and a draw at or past it is an "
            "income above every finite amount"
        )
    else:
        cause = "their back-transformed draws exceed the largest 32-bit float (3.4e38)"
    log.warning(
        f"Area estimates without a finite value: {listed}. The fitted model gives "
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
