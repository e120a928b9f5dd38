from __future__ import annotations

import logging
from functools import partial
from typing import Callable, Literal, Sequence

import jax
import jax.numpy as jnp
import numpy as np
import polars as pl
from polars.exceptions import ColumnNotFoundError
from qelvo import RE, Feature, ModelError, RandomState, seed_from_random_state

from qelvo_sae.core import options
from qelvo_sae.core.containers import (
    FixedEffect,
    RandomEffect,
    SAEPred,
    SAEResults,
    SAEStats,
)
from qelvo_sae.core.enumerations import Indicator
from qelvo_sae.core.utils import resolve_model_features, size_buckets, sort_predictions
from qelvo_sae.kernels.mse.analytical_unit import analytical_mse_bhf
from qelvo_sae.kernels.mse.bootstrap_unit import (
    INDICATOR_REGISTRY,
    _resolve_indicators,
    mse_bootstrap_bhf,
    mse_bootstrap_ebp,
)
from qelvo_sae.kernels.optimization.lmm import (
    evaluate_lmm_stats,
    fit_lmm_ml,
    fit_lmm_reml,
)
from qelvo_sae.kernels.simulations.ebp_monte_carlo import simulate_ebp_padded
from qelvo_sae.kernels.transformations.boxcox import boxcox_transform
from qelvo_sae.kernels.transformations.estimation import estimate_boxcox_lambda

log = logging.getLogger(__name__)

_POP_BUCKETS = 4
_LABEL = "_qelvo_sae_area_label"

# Both fits refuse a non-converged variance fit with the same explanation.
_NOT_CONVERGED = (
    "The REML/ML optimizer did not converge, so the variance components are "
    "unreliable. A non-converged fit tends to drive sigma_u to zero, which "
    "silently reduces the EBLUP to a synthetic regression with no borrowing "
    "of strength \u2014 worth failing on rather than reporting. Try rescaling "
    "the outcome, dropping collinear covariates, or raising max_iter."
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


def _standardize_area_col(lf: pl.LazyFrame, col: str) -> pl.LazyFrame:
    """Robustly standardizes area ID column."""
    # Sample and population often spell the same area differently (7, "007",
    # 7.0, " 7 "); every join and grouping runs on this canonical text.
    return lf.with_columns(
        pl.col(col)
        .cast(pl.Utf8)
        .str.strip_chars()
        .str.replace(r"\.0$", "")
        .str.replace(r"^0+(\d)", "${1}")
        .alias(col)
    )


def _area_labels(lf: pl.LazyFrame, col: str) -> pl.LazyFrame:
    """Map each standardized area id back to the caller's value, in the caller's dtype."""
    # Distinct values first, so the text operations run once per area rather
    # than once per row.
    distinct = lf.select(pl.col(col).unique().sort()).with_columns(
        pl.col(col).alias(_LABEL)
    )
    return _standardize_area_col(distinct, col).unique(
        subset=col, keep="first", maintain_order=True
    )


def _label_map(labels: pl.DataFrame, col: str) -> dict:
    return dict(zip(labels[col].to_list(), labels[_LABEL].to_list()))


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
        bootstrap with ``n_reps`` replicates.
        """
        from scipy import stats

        area_col = area.name if hasattr(area, "name") else str(area)
        feature_exprs, feature_names = resolve_model_features(x, self._data)

        method = options.normalize(method, options.METHOD, "method")
        mse_type = options.normalize(mse, options.MSE, "mse")
        if mse_type not in ("analytical", "bootstrap"):
            raise ValueError(f"Invalid mse option: '{mse}'. Must be 'Analytical' or 'Bootstrap'.")
        # With no replicate the bootstrap would divide by zero and hand back
        # NaN MSEs as if they were results.
        if mse_type == "bootstrap" and not n_reps >= 1:
            raise ValueError(
                f"n_reps must be at least 1 for the bootstrap MSE; got n_reps={n_reps!r}."
            )

        # ---- sample: select, standardise the area ids, fit -----------------
        try:
            query = self._data.select([pl.col(area_col), pl.col(y), *feature_exprs])
            query = _standardize_area_col(query, area_col)
            if drop_nulls:
                query = query.drop_nulls()
            # A stable sort keeps the caller's unit order within each area, so
            # a seeded bootstrap pairs the same draws with the same units on
            # any machine and thread count.
            df_sample = query.sort(area_col, maintain_order=True).collect()
        except ColumnNotFoundError as e:
            raise ModelError(title="Missing columns", detail=str(e))

        if df_sample.height == 0:
            raise ModelError(title="Empty dataset", detail="Dataset empty after dropping nulls.")

        _check_sample_area_ids(df_sample, area_col)

        y_vec = np.asarray(df_sample[y].to_numpy(), dtype=np.float64)
        n_obs = df_sample.height
        if feature_names:
            X_raw = np.column_stack(
                [df_sample[c].to_numpy() for c in feature_names]
            ).astype(np.float64)
        else:
            X_raw = np.empty((n_obs, 0))

        _check_no_nans(y_vec, X_raw)

        # The sample is sorted by its text ids, so the distinct ids in order
        # of appearance are np.unique's, and the run number of each row is its
        # position among them; polars finds both without sorting Python
        # strings again.
        area_series = df_sample[area_col]
        unique_areas = area_series.unique(maintain_order=True).to_numpy()
        n_areas = len(unique_areas)
        area_indices = area_series.rle_id().to_numpy().astype(np.int64)
        _check_sample_area_count(n_areas)

        y_mean = np.mean(y_vec)
        y_std = np.std(y_vec)
        if y_std == 0:
            y_std = 1.0
        y_scaled = (y_vec - y_mean) / y_std

        X_means = np.mean(X_raw, axis=0)
        X_stds = np.std(X_raw, axis=0)
        X_stds[X_stds == 0] = 1.0
        X_scaled_raw = (X_raw - X_means) / X_stds

        if intercept:
            ones = np.ones(n_obs)
            X_mat_scaled = np.column_stack([ones, X_scaled_raw])
            X_mat_raw = np.column_stack([ones, X_raw])
            final_feature_names = ["Intercept", *feature_names]
        else:
            X_mat_scaled = X_scaled_raw
            X_mat_raw = X_raw
            final_feature_names = list(feature_names)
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

        try:
            ols_beta = np.linalg.lstsq(X_mat_scaled, y_scaled, rcond=None)[0]
            ols_resid = y_scaled - X_mat_scaled @ ols_beta
            ols_sigma2 = np.var(ols_resid)
            init_sigma = np.sqrt(ols_sigma2) * 0.5
            init_log_sigma = np.log(max(init_sigma, 0.001))
            init_params = jnp.array([init_log_sigma, init_log_sigma])
        except Exception:
            init_params = jnp.array([-0.5, -0.5])

        fit_func = fit_lmm_reml if method.upper() == "REML" else fit_lmm_ml
        opt_result = fit_func(
            init_params,
            jnp.array(X_mat_scaled),
            jnp.array(y_scaled),
            jnp.array(area_indices),
            n_areas,
            tol=tol,
            max_iter=max_iter,
        )
        if not opt_result.success:
            raise ModelError(
                title="Optimization failed",
                detail=_NOT_CONVERGED,
            )

        # Only the variance components come from the standardised fit; the
        # coefficients and the likelihood are recomputed on the raw data.
        fitted_params = np.asarray(opt_result.params)
        sigma_e_raw = float(np.exp(fitted_params[-2]) * y_std)
        sigma_u_raw = float(np.exp(fitted_params[-1]) * y_std)
        raw_params = jnp.array([np.log(sigma_e_raw), np.log(sigma_u_raw)])
        neg_2_ll, beta_hat, beta_cov = evaluate_lmm_stats(
            raw_params,
            jnp.array(X_mat_raw),
            jnp.array(y_vec),
            jnp.array(area_indices),
            n_areas,
            method=method.upper(),
        )
        beta_hat = np.array(beta_hat)
        beta_cov = np.array(beta_cov)
        beta_se = np.sqrt(np.diag(beta_cov))

        # ---- population: sizes and covariate means per area ---------------
        # The census form is aggregated inside the query that reads it, so only
        # one row per area is ever materialised; the sample side is matched to
        # it on the host, from the arrays of the fit.
        try:
            pop_cols = [pl.col(area_col), *(pl.col(c) for c in feature_names)]
            if pop_size:
                pop_cols.append(pl.col(pop_size))
            lf_pop = _standardize_area_col(pop_data.lazy().select(pop_cols), area_col)
            if drop_nulls:
                lf_pop = lf_pop.drop_nulls()
            if pop_size:
                lf_pop = lf_pop.sort(area_col)
            else:
                lf_pop = (
                    lf_pop.group_by(area_col)
                    .agg(pl.len().alias("N_i"), *(pl.col(c).mean().alias(c) for c in feature_names))
                    .sort(area_col)
                )
            pop_agg, labels = pl.collect_all([lf_pop, _area_labels(pop_data.lazy(), area_col)])
        except ColumnNotFoundError as e:
            raise ModelError(title="Missing Population Columns", detail=str(e))

        if pop_agg.height == 0:
            raise ModelError(
                title="Empty population",
                detail=(
                    "pop_data has no rows"
                    + (" left after dropping nulls" if drop_nulls else "")
                    + ", so there is no area to predict."
                ),
            )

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
            N_i = pop_agg[pop_size].to_numpy()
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
        n_i = np.where(in_smp, n_smp[pos], 0)
        y_bar_s = np.where(in_smp, y_bar_smp[pos], 0.0)
        X_smp_means = np.where(in_smp[:, None], X_bar_smp[pos], 0.0)
        if intercept:
            X_pop_means = np.column_stack([np.ones(len(N_i)), X_pop_means])
            X_smp_means = np.column_stack([np.ones(len(N_i)), X_smp_means])

        gamma_i = sigma_u_raw**2 / (sigma_u_raw**2 + sigma_e_raw**2 / np.maximum(n_i, 1.0))
        gamma_i[n_i == 0] = 0.0
        resid_s = y_bar_s - X_smp_means @ beta_hat
        u_hat = gamma_i * resid_s
        eblup_est = X_pop_means @ beta_hat + u_hat

        # ---- MSE ------------------------------------------------------------
        mse_est = np.zeros(n_pop_areas)
        if mse_type == "bootstrap":
            log.info(f"Computing Parametric Bootstrap MSE (BHF) with {n_reps} reps...")
            rng_key = jax.random.PRNGKey(_seed(rstate))

            smp_rows, smp_area_idx_in_pop = _sample_areas_in_population(unique_areas, pop_areas)
            if not len(smp_rows):
                raise ModelError(
                    title="No sample area in population",
                    detail=(
                        f"None of the {n_areas} sample areas occurs in pop_data, so the "
                        "bootstrap has no sample to resample. Check that both frames use "
                        f"the same area ids in '{area_col}'."
                    ),
                )
            X_smp_padded, mask_smp = _pad_areas(
                _sample_area_matrices(X_raw, area_indices, n_areas, smp_rows),
                n_coef,
                intercept=intercept,
            )

            mse_vals = mse_bootstrap_bhf(
                rng_key,
                n_reps,
                jnp.array(X_smp_padded),
                jnp.array(mask_smp),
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
        area_label = _label_map(labels, area_col)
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
            neg_2_ll, n_obs, X_mat_raw.shape[1], method.upper()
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
            _area_dtype=labels.schema[_LABEL],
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
        parametric bootstrap with that many replicates; otherwise it is 0.0.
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
        """
        from scipy import stats

        # ---- options and indicators ----------------------------------------
        area_col = area.name if hasattr(area, "name") else str(area)
        transformation = options.normalize(transformation, options.TRANSFORMATION, "transformation")
        feature_exprs, _ = resolve_model_features(x, self._data)
        indicators, resolved_fns, resolved_names = _resolve_ebp_indicators(indicators)
        indicator_fns_tuple = tuple(resolved_fns)
        # Without a single simulated population the estimates are undefined
        # (a mean over no draws); fail before the data are read.
        if not n_mc >= 1:
            raise ValueError(f"n_mc must be at least 1; got n_mc={n_mc!r}.")

        # ---- sample --------------------------------------------------------
        try:
            query = self._data.select([pl.col(area_col), pl.col(y), *feature_exprs])
            query = _standardize_area_col(query, area_col)
            if drop_nulls:
                query = query.drop_nulls()
            df_sample = query.sort(area_col, maintain_order=True).collect()
        except ColumnNotFoundError as e:
            raise ModelError(title="Missing Sample Columns", detail=str(e))

        if df_sample.height == 0:
            raise ModelError(
                title="Empty Dataset", detail="Sample data is empty after dropping nulls."
            )
        _check_sample_area_ids(df_sample, area_col)

        feature_names = [c for c in df_sample.columns if c not in (area_col, y)]
        y_vec = np.asarray(df_sample[y].to_numpy(), dtype=np.float64)
        area_vec = df_sample[area_col].to_numpy()
        X_raw = _frame_matrix(df_sample, feature_names)

        _check_no_nans(y_vec, X_raw)

        unique_sample_areas = np.unique(area_vec)
        n_sample_areas = len(unique_sample_areas)
        area_indices = np.searchsorted(unique_sample_areas, area_vec)
        _check_sample_area_count(n_sample_areas)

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

        yt_mean = float(np.mean(y_trans))
        yt_std = float(np.std(y_trans))
        y_fit = (y_trans - yt_mean) / (yt_std if yt_std != 0 else 1.0)
        X_m = X_raw.mean(axis=0)
        X_s = X_raw.std(axis=0)
        X_s[X_s == 0] = 1.0
        X_fit = np.column_stack([ones, (X_raw - X_m) / X_s])

        opt = fit_lmm_reml(
            jnp.array([-0.5, -0.5]),
            jnp.array(X_fit),
            jnp.array(y_fit),
            jnp.array(area_indices),
            n_sample_areas,
            tol=tol,
            max_iter=max_iter,
        )
        if not opt.success:
            raise ModelError(
                title="Optimization failed",
                detail=_NOT_CONVERGED,
            )
        sigma_e_trans = float(np.exp(opt.params[-2])) * yt_std
        sigma_u_trans = float(np.exp(opt.params[-1])) * yt_std

        # The coefficients are recomputed on the unscaled data at the fitted
        # variances, so that they apply to the raw census covariates.
        X_model_trans = np.column_stack([ones, X_raw])
        neg_2_ll, beta_hat, beta_cov = evaluate_lmm_stats(
            jnp.array([np.log(sigma_e_trans), np.log(sigma_u_trans)]),
            jnp.array(X_model_trans),
            jnp.array(y_trans),
            jnp.array(area_indices),
            n_sample_areas,
            method="REML",
        )
        beta_hat = np.array(beta_hat)
        beta_se = np.sqrt(np.diag(np.array(beta_cov)))

        log_ll, aic, bic, kic = _information_criteria(
            neg_2_ll, n_obs, X_model_trans.shape[1], "REML"
        )

        # ---- population: areas, size buckets, area effects -----------------
        try:
            lf_pop = pop_data.lazy().select([pl.col(area_col), *feature_exprs])
            lf_pop = _standardize_area_col(lf_pop, area_col)
            if drop_nulls:
                lf_pop = lf_pop.drop_nulls()
            df_pop, labels = pl.collect_all([lf_pop, _area_labels(pop_data.lazy(), area_col)])
        except ColumnNotFoundError as e:
            raise ModelError(
                title="Missing Population Columns",
                detail=(
                    "Population data is missing columns required by the model formula.\n"
                    f"Details: {e}"
                ),
            )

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

        n_cols = len(feature_names) + 1
        pop_buckets = []
        for idx in size_buckets(counts_list, _POP_BUCKETS):
            idx = np.asarray(idx)
            Xb, mb = _pad_areas([ordered_pop_matrices[i] for i in idx], n_cols)
            # One device copy per bucket serves the point estimates and the
            # bootstrap's replicate estimates; the host copy is not kept.
            pop_buckets.append((idx, jnp.array(Xb), jnp.array(mb)))
        if pop_buckets:
            # From here on the census lives in the device buckets alone.
            del Xb, mb
        del df_pop, pop_groups, ordered_pop_matrices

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
        rng_key = jax.random.PRNGKey(_seed(rstate))
        sim_key, mse_key = jax.random.split(rng_key)

        z_val = _ebp_threshold(threshold, y_vec, resolved_fns)

        res_sim_tuple = tuple(np.zeros(n_pop_areas) for _ in indicator_fns_tuple)
        beta_dev = jnp.array(beta_hat)
        for idx, Xb, mb in pop_buckets:
            out = simulate_ebp_padded(
                sim_key,
                n_mc,
                Xb,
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

        _warn_extreme_estimates(results_map, y_vec, transformation)

        mse_results = {name: np.zeros(n_pop_areas) for name in resolved_names}

        # ---- bootstrap MSE -------------------------------------------------
        if n_reps > 0:
            log.info(f"Running bootstrap with {n_reps} reps...")
            smp_rows, smp_area_idx_in_pop = _sample_areas_in_population(
                unique_sample_areas, pop_areas
            )
            n_missing = len(unique_sample_areas) - len(smp_rows)
            if n_missing:
                log.warning(
                    f"Bootstrap: {n_missing} sample areas were not found in the population "
                    "data. They will be excluded from the MSE refitting step."
                )
            if not len(smp_rows) and n_pop_areas:
                raise ModelError(
                    title="No sample area in population",
                    detail=(
                        f"None of the {n_sample_areas} sample areas occurs in pop_data, so the "
                        "bootstrap has no sample to resample. Check that both frames use "
                        f"the same area ids in '{area_col}', or set n_reps=0."
                    ),
                )
            if n_pop_areas:
                X_smp_padded, mask_smp = _pad_areas(
                    _sample_area_matrices(X_raw, area_indices, n_sample_areas, smp_rows),
                    n_cols,
                )

                # The whole census padded to its largest area is the largest
                # array of the fit: assemble it on the device from the buckets,
                # which hold the same rows, rather than on the host and copy.
                # Given the buckets, the kernel reads the census's covariates
                # from them and this layout for its shape only (and the
                # simulation works in float32), so it comes in float32; so
                # does the 0/1 mask, exact in any type.
                X_pop_dev, mask_pop_dev = _census_layout(
                    tuple((idx, Xb, mb) for idx, Xb, mb in pop_buckets),
                    n_pop_areas,
                    max(counts_list),
                )
                boot_mse_map = mse_bootstrap_ebp(
                    mse_key,
                    n_reps,
                    n_mc,
                    jnp.array(X_smp_padded),
                    jnp.array(mask_smp),
                    X_pop_dev,
                    mask_pop_dev,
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
        area_label = _label_map(labels, area_col)
        predictions = []
        for i, area_name in enumerate(pop_areas):
            for name in resolved_names:
                val = float(results_map[name][i])
                mse_val = float(mse_results[name][i])
                rmse = np.sqrt(mse_val)
                predictions.append(
                    SAEPred(
                        area=area_label[area_name],
                        indicator=name,
                        pred=val,
                        mse=mse_val,
                        cv=float(rmse / val) if val > 0 else 0.0,
                        lci=float(val - 1.96 * rmse),
                        uci=float(val + 1.96 * rmse),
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
            _area_dtype=labels.schema[_LABEL],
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


def _check_sample_area_ids(df_sample: pl.DataFrame, area_col: str) -> None:
    n_null_areas = df_sample[area_col].null_count()
    if n_null_areas:
        # A unit without an area cannot be given an area effect; numpy would
        # otherwise fail comparing None with text while sorting the areas.
        raise ModelError(
            title="Missing area ids",
            detail=(
                f"The area column '{area_col}' has {n_null_areas} null value(s) in the "
                "sample. Set drop_nulls=True or fill them."
            ),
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


def _sample_area_matrices(
    X_raw: np.ndarray, area_indices: np.ndarray, n_areas: int, rows: np.ndarray
) -> list[np.ndarray]:
    """The covariate rows of each sample area in `rows`, in the sample's unit order."""
    # A stable sort groups the units by area without reordering them within
    # an area, so a seeded bootstrap meets the units in the caller's order.
    order = np.argsort(area_indices, kind="stable")
    counts = np.bincount(area_indices, minlength=n_areas)
    per_area = np.split(X_raw[order], np.cumsum(counts)[:-1])
    return [per_area[j] for j in rows]


def _sample_areas_in_population(
    sample_areas: np.ndarray, pop_areas: np.ndarray
) -> tuple[np.ndarray, np.ndarray]:
    """Positions of the sample areas that the population has, and their population positions."""
    pop_pos = {a: i for i, a in enumerate(pop_areas)}
    rows = [j for j, a in enumerate(sample_areas) if a in pop_pos]
    return (
        np.array(rows, dtype=np.int64),
        np.array([pop_pos[sample_areas[j]] for j in rows], dtype=np.int64),
    )


def _seed(rstate) -> int:
    # A plain integer is the seed itself; any other random state goes
    # through the survey package, and None draws from numpy's global
    # generator.
    if rstate is None:
        return np.random.randint(0, 1073741824)
    if isinstance(rstate, int):
        return rstate
    return seed_from_random_state(rstate)


def _check_no_nans(y_vec: np.ndarray, X_raw: np.ndarray) -> None:
    if np.isnan(y_vec).any() or np.isnan(X_raw).any():
        raise ModelError(
            title="Input data contains NaNs",
            detail=(
                "Missing values found in 'y' or predictor variables. "
                "Ensure 'drop_nulls=True' or clean your data manually."
            ),
        )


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


@partial(jax.jit, static_argnames=("n_areas", "width"))
def _census_layout(buckets, n_areas: int, width: int):
    """Padded covariates and mask (float32) of all areas, in area order, from the buckets.

    Every area sits in one bucket, padded there to its bucket's width; here
    each row is padded to `width`, the largest area.
    """
    n_cols = buckets[0][1].shape[2]
    X = jnp.zeros((n_areas, width, n_cols), jnp.float32)
    mask = jnp.zeros((n_areas, width), jnp.float32)
    for idx, Xb, mb in buckets:
        X = X.at[idx, : Xb.shape[1]].set(Xb.astype(jnp.float32))
        mask = mask.at[idx, : mb.shape[1]].set(mb.astype(jnp.float32))
    return X, mask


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
    # A copy, so that a caller's function cannot reorder or change the
    # outcome used afterwards.
    z_val = float(threshold(y_vec.copy())) if callable(threshold) else float(threshold)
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


def _warn_extreme_estimates(results_map: dict, y_vec: np.ndarray, transformation: str) -> None:
    y_scale = float(np.max(np.abs(y_vec))) if len(y_vec) else 0.0
    for name, est in results_map.items():
        wild = np.abs(est) > 10.0 * y_scale
        if y_scale > 0 and wild.any():
            log.warning(
                f"Indicator '{name}': {int(wild.sum())} area estimate(s) exceed 10x the largest "
                f"observed outcome (max {np.abs(est).max():.3g} vs observed {y_scale:.3g}). "
                f"The {transformation!r} back-transformation amplifies extreme simulated draws, "
                "and unbounded indicators have no protection against this; their bootstrap "
                "MSEs are unreliable too. Consider a bounded indicator, transformation='log' "
                "or 'none', or a larger n_mc. See the 'indicators' note in UnitLevel.ebp."
            )
