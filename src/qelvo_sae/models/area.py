from __future__ import annotations

import functools
import logging
from typing import Literal, Sequence

import jax
import jax.numpy as jnp
import numpy as np
import polars as pl
from polars.exceptions import ColumnNotFoundError
from qelvo import RE, Feature, ModelError, RandomState, seed_from_random_state

try:
    from qelvo import PopParam
except ImportError:
    from enum import StrEnum

    class PopParam(StrEnum):
        MEAN = "Mean"
        TOTAL = "Total"
        PROP = "Proportion"
        RATIO = "Ratio"
        MEDIAN = "Median"


from qelvo_sae.core import options
from qelvo_sae.core.containers import (
    FixedEffect,
    RandomEffect,
    SAEPred,
    SAEResults,
    SAEStats,
)
from qelvo_sae.core.utils import (
    listed,
    non_polars_message,
    sort_predictions,
)
from qelvo_sae.kernels import (
    estimate_mse_prasad_rao,
    fit_fay_herriot_ml,
    fit_fay_herriot_reml,
)
from qelvo_sae.kernels.optimization.fh import (
    MAX_ITER_REACHED,
    RANGE_EXHAUSTED,
    UNBOUNDED,
)
from qelvo_sae.models.prepare import (
    area_keys,
    check_area_codes,
    check_area_ids,
    check_columns,
    check_count,
    check_distinct_names,
    check_numeric,
    check_search,
    check_values,
    fit_units,
    model_columns,
    random_state,
    nan_ids_as_null,
    resolve_covariates,
    to_caller_units,
)

log = logging.getLogger(__name__)


def _check_one_row_per_area(df: pl.DataFrame, area_col: str) -> None:
    # A second row of an area would be fitted as another area with the same
    # label: two predictions for it, and both shifted. Rows are of one area
    # when their codes are (7, "007" and " 7 "), as in the unit-level fits.
    codes = df.get_column(area_col)
    key = area_keys(codes)
    n_areas = key.n_unique()
    if n_areas == df.height:
        return
    repeated = (
        pl.DataFrame({"key": key, "code": codes})
        .filter(key.is_duplicated())
        .group_by("key", maintain_order=True)
        .agg(pl.col("code").unique(maintain_order=True))
        .get_column("code")
        .to_list()
    )
    shown = listed(
        repr(codes[0]) + (f" (also written {', '.join(repr(c) for c in codes[1:])})"
                          if len(codes) > 1 else "")
        for codes in repeated
    )
    raise ModelError(
        title="Data not aggregated",
        detail=(
            f"The Fay-Herriot model expects one row per area, but the data have "
            f"{df.height} rows for {n_areas} areas; area(s) {shown} appear more "
            "than once. Aggregate them first, or drop the repeated rows."
        ),
    )


def _check_variance_column(schema, variance: str) -> None:
    # Text fails later in a comparison that names nothing; a Boolean column
    # would be read silently as variances 0 and 1.
    dtype = schema[variance]
    if not dtype.is_numeric():
        raise ModelError(
            title="Non-numeric column",
            detail=(
                f"The sampling variance {variance!r} in the data holds {dtype} values; "
                "it must be numeric."
            ),
        )


def _check_fit_range(y, variance, y_vec, y_scale, D_scaled) -> None:
    # sigma_u^2 and the MSEs come out in the outcome's units squared; an
    # outcome whose spread squared exceeds float64 would turn the whole fit
    # into NaN, and so would sampling variances beyond float64 once divided
    # by that square.
    if not np.isfinite(y_scale**2):
        spread = float(np.max(np.abs(y_vec - np.median(y_vec))))
        raise ModelError(
            title="Outcome out of range",
            detail=(
                f"The outcome '{y}' spreads too widely for float64: its values lie up to "
                f"{spread:.3g} apart, and sigma_u^2 and the MSEs are in its units squared, "
                "beyond the largest float64 (about 1.8e308). Divide the outcome by a power "
                f"of ten and '{variance}' by its square, and multiply the results back."
            ),
        )
    if not np.all(np.isfinite(D_scaled)):
        raise ModelError(
            title="Sampling variances out of range",
            detail=(
                f"The sampling variances in '{variance}' are too large for the spread of "
                f"'{y}': divided by its square, the units the fit works in, they exceed "
                f"float64. Check that '{variance}' holds variances in the units of '{y}' "
                "squared."
            ),
        )


def _fit_failure(status, method, y, variance, D_vec, tol, max_iter) -> ModelError:
    """The error for a Fay-Herriot fit that did not reach its optimum, by the fit's status."""
    if status == UNBOUNDED:
        n_exact = int(np.sum(D_vec == 0))
        likelihood = "restricted likelihood" if method == "REML" else "likelihood"
        advice = (
            "Under ML a single such area does this, under REML only more of them than "
            "the covariates can fit through: use method='reml', give those areas their "
        ) if method == "ML" else "Give those areas their "
        return ModelError(
            title="Unbounded likelihood",
            detail=(
                f"{n_exact} area(s) have sampling variance 0 in '{variance}', and the fit "
                f"passes exactly through their values of '{y}': as sigma_u^2 shrinks to 0 the "
                f"{likelihood} grows without bound, so it has no maximum and sigma_u^2 no "
                f"estimate. {advice}sampling variances, or fit without them."
            ),
        )
    if status == MAX_ITER_REACHED:
        detail = (
            f"The search for sigma_u^2 found the region of the {method} optimum but used "
            f"all max_iter={max_iter} steps of its refinement before it had bracketed the "
            f"optimum to within tol={tol:g} (relative). Raise max_iter or loosen tol."
        )
    elif status == RANGE_EXHAUSTED:
        detail = (
            f"The {method} loss kept falling as sigma_u^2 grew, through every widening of "
            "the search range, far beyond the spread of the data: the sampling variances "
            f"in '{variance}' are too small for the spread of '{y}', or not in its units "
            "squared."
        )
    else:
        detail = (
            f"The {method} loss came out NaN during the search for sigma_u^2: the data hold "
            "values too large or too small to compute with in float64 after the fit's "
            f"rescaling. Check '{y}', the covariates and '{variance}' for extreme values."
        )
    return ModelError(title="Optimization failed", detail=detail)


@functools.cache
def _compiled(fit):
    # The fit builds fresh closures on every call, so calling it eagerly
    # retraces and recompiles its scan and search loops each time. One jit
    # wrapper per fit function, kept for the life of the process, compiles
    # once per shape and leaves the arithmetic exactly that of the fit itself.
    return jax.jit(fit)


class AreaLevel:
    """Area-level small area estimation (Fay-Herriot).

    Takes a polars frame with one row per area: a direct estimate, its
    sampling variance and the auxiliary covariates. Survey microdata are not
    accepted: a class that also took a survey sample and aggregated it would
    have to guess the mode from whether ``variance=`` was passed, and a sample
    passed together with ``variance=`` would silently be fitted with one
    "area" per microdata row. Keeping the boundary at a frame makes that state
    unrepresentable and leaves the intermediate frame, where sampling
    variances are smoothed before a Fay-Herriot fit, in the caller's hands.
    """

    __slots__ = ("_data", "fitted")

    def __init__(self, data: pl.DataFrame | pl.LazyFrame):
        if not isinstance(data, (pl.DataFrame, pl.LazyFrame)):
            raise TypeError(
                "AreaLevel takes a Polars DataFrame or LazyFrame with one row per area. "
                "To start from a qelvo.Sample, aggregate it first with "
                "sample.estimation.<statistic>(y=..., by=<area>) and pass the result."
                + non_polars_message(data, "data")
            )
        self._data = data.lazy()
        self.fitted = None

    def fh(
        self,
        y: str,
        *,
        x: str | Feature | Sequence[str | Feature],
        area: str | Feature | RE,
        variance: str,
        method: Literal["reml", "ml"] = "reml",
        mse: Literal["analytical", "bootstrap"] = "analytical",
        n_reps: int = 1000,
        drop_nulls: bool = False,
        rstate: int | RandomState | None = None,
        tol: float = 1e-4,
        max_iter: int = 100,
    ) -> SAEResults:
        area_col = area.name if hasattr(area, "name") else str(area)
        method = options.normalize(method, options.METHOD, "method")
        mse = options.normalize(mse, options.MSE, "mse")
        if mse == "bootstrap":
            # Zero replicates would report NaN for every MSE as a success;
            # True would run one replicate, 2.5 fail deep inside jax.
            check_count(n_reps, "n_reps", 1, " for the bootstrap MSE")
        check_search(tol, max_iter)
        rstate = random_state(rstate)
        return self._fit_fh_core(
            df_lazy=self._data,
            y=y,
            x=x,
            variance=variance,
            area_id_col=area_col,
            method=method,
            mse_method=mse,
            B=n_reps,
            drop_nulls=drop_nulls,
            random_state=rstate,
            tol=tol,
            max_iter=max_iter,
        )

    def _fit_fh_core(
        self,
        df_lazy,
        y,
        x,
        variance,
        area_id_col,
        method,
        mse_method,
        B,
        drop_nulls,
        random_state,
        tol,
        max_iter,
    ) -> SAEResults:
        from scipy import stats

        # Named against the frame's schema, so that the message says which
        # argument names what, without polars' query plan; a categorical
        # term's column too, before its levels are read.
        check_columns(
            df_lazy, [*model_columns(area_id_col, y, x), ("variance", variance)],
            "the area-level data", "Missing columns", code="MISSING_COLUMN",
        )

        feature_exprs, feature_names, sources, _ = resolve_covariates(x, df_lazy)
        check_distinct_names(area_id_col, y, feature_names, sources, variance=variance)

        try:
            query = df_lazy.select(
                [pl.col(area_id_col), pl.col(y), *feature_exprs, pl.col(variance)]
            )
            query = nan_ids_as_null(query, area_id_col)
            if drop_nulls:
                query = query.drop_nulls()
            df_clean = query.collect()
        except ColumnNotFoundError as e:
            raise ModelError(title="Missing columns", detail=str(e), code="MISSING_COLUMN")

        if df_clean.height == 0:
            raise ModelError(title="Empty dataset", detail="Dataset empty.")

        check_area_ids(df_clean[area_id_col].null_count(), area_id_col, "the area-level data")
        check_area_codes(df_clean[area_id_col], area_id_col, "the area-level data")
        _check_one_row_per_area(df_clean, area_id_col)
        check_numeric(df_clean.schema, y, feature_names, sources, "the data")
        _check_variance_column(df_clean.schema, variance)

        y_vec = np.asarray(df_clean[y].to_numpy(), dtype=np.float64)
        D_vec = np.asarray(df_clean[variance].to_numpy(), dtype=np.float64)
        area_ids = df_clean[area_id_col].to_list()
        N = df_clean.height
        if feature_names:
            X_raw = np.asarray(df_clean.select(feature_names).to_numpy(), dtype=np.float64)
        else:
            # No covariate column at all: the intercept-only model, which is
            # still a proper Fay-Herriot model (shrinkage towards a common mean).
            X_raw = np.empty((N, 0))

        check_values(df_clean, [y, *feature_names, variance], sources)
        n_negative = int(np.sum(D_vec < 0))
        if n_negative:
            # A negative variance makes the MSE negative and the ICC exceed 1;
            # in the bootstrap it turns every area's MSE into NaN.
            raise ModelError(
                title="Negative variances",
                detail=(
                    f"{n_negative} of {N} sampling variances in '{variance}' are negative; "
                    "sampling variances must be zero or positive."
                ),
            )

        X_mat = np.column_stack([np.ones(N), X_raw])
        final_feature_names = ["Intercept", *feature_names]
        if N <= X_mat.shape[1]:
            # With no residual degrees of freedom the area variance is not
            # identified: the optimiser stops at its start value and reports
            # success.
            raise ModelError(
                title="Too few areas",
                detail=(
                    f"{N} area(s) for {X_mat.shape[1]} coefficients (intercept included); "
                    "the Fay-Herriot model needs more areas than coefficients."
                ),
            )

        # The fit works on the outcome and covariates centred and divided by
        # their standard deviations, so neither their units nor their offsets
        # change it; the intercept absorbs the centring and everything is
        # carried back exactly below.
        with np.errstate(over="ignore", invalid="ignore"):
            X_mat_scaled, y_scaled, scaling = fit_units(X_raw, y_vec, True)
            y_scale = scaling.y_scale
            D_scaled = D_vec / y_scale**2
        _check_fit_range(y, variance, y_vec, y_scale, D_scaled)

        method_upper = method.upper().strip()
        if method_upper == "REML":
            fit_fn = fit_fay_herriot_reml
        elif method_upper == "ML":
            fit_fn = fit_fay_herriot_ml
        else:
            raise ValueError("Unknown method.")

        # The fit searches the whole range of sigma_u^2 and takes no start.
        opt_result = _compiled(fit_fn)(
            None,
            jnp.array(X_mat_scaled),
            jnp.array(y_scaled),
            jnp.array(D_scaled),
            tol=tol,
            max_iter=max_iter,
        )

        if not opt_result.success:
            raise _fit_failure(
                int(opt_result.message), method_upper, y, variance, D_vec, tol, max_iter
            )

        beta_hat_scaled = np.asarray(opt_result.params[:-1])
        sigma_u_scaled = float(np.exp(opt_result.params[-1]))
        sigma_u = float(sigma_u_scaled * y_scale)
        fisher_info_scaled = np.asarray(opt_result.hessian_inv)
        beta_cov_scaled = fisher_info_scaled[:-1, :-1]
        beta_hat, beta_cov = to_caller_units(beta_hat_scaled, beta_cov_scaled, scaling)
        beta_se = np.sqrt(np.diag(beta_cov))
        var_log_sigma = fisher_info_scaled[-1, -1]

        # Taken in the fit's units and carried back: the EBLUP is affine in
        # the outcome and the MSE scales with its square, while on the
        # caller's design a large covariate offset would cancel digits away
        # in x' Cov(beta) x.
        est_fit, mse_fit, _, _, _ = estimate_mse_prasad_rao(
            X_mat_scaled, y_scaled, D_scaled, beta_hat_scaled, sigma_u_scaled**2,
            beta_cov_scaled, method_upper
        )
        est = scaling.y_loc + y_scale * est_fit
        mse_pr = y_scale**2 * mse_fit
        mse_final = mse_pr

        if mse_method.lower() == "bootstrap":
            from qelvo_sae.kernels.mse.bootstrap_area import mse_bootstrap_area_fh

            if random_state is None:
                seed_val = np.random.randint(0, 1073741824)
            else:
                seed_val = seed_from_random_state(random_state)
            rng_key = jax.random.PRNGKey(seed_val)
            mse_boot_scaled = mse_bootstrap_area_fh(
                X=jnp.array(X_mat_scaled),
                D=jnp.array(D_scaled),
                beta_hat=jnp.array(beta_hat_scaled),
                sigma_u=sigma_u_scaled,
                method=method_upper,
                B=B,
                rng_key=rng_key,
                progress_bar=False,
            )
            mse_final = np.asarray(mse_boot_scaled) * y_scale**2
            log.info(f"Computed MSE using Parametric Bootstrap (B={B})")

        fixed_effects = []
        for i, name in enumerate(final_feature_names):
            val = beta_hat[i]
            se = beta_se[i]
            z = val / se if se > 0 else 0
            fixed_effects.append(
                FixedEffect(
                    term=name,
                    est=float(val),
                    se=float(se),
                    t_score=float(z),
                    p_value=float(2 * (1 - stats.norm.cdf(abs(z)))),
                    lci=float(val - 1.96 * se),
                    uci=float(val + 1.96 * se),
                )
            )

        var_sigma = sigma_u**2 * var_log_sigma
        random_effects = RandomEffect(
            term="Area",
            dist="Normal",
            est=float(sigma_u),
            se=float(np.sqrt(var_sigma)) if var_sigma > 0 else 0.0,
        )

        predictions = []
        for i, area_value in enumerate(area_ids):
            val = float(est[i])
            m = float(mse_final[i])
            rmse = np.sqrt(m)
            predictions.append(
                SAEPred(
                    area=area_value,
                    pred=val,
                    mse=m,
                    cv=float(rmse / val) if val != 0 else 0.0,
                    lci=float(val - 1.96 * rmse),
                    uci=float(val + 1.96 * rmse),
                )
            )

        resid = y_scale * (y_scaled - X_mat_scaled @ beta_hat_scaled)
        V_i = sigma_u**2 + D_vec
        # Marginal Gaussian log-likelihood, the same form for REML and ML so
        # that information criteria compare across methods. An area with
        # V = 0 (sigma_u = 0 and sampling variance 0) is fitted exactly, and
        # its density, hence the likelihood, is infinite in the limit.
        exact = V_i == 0
        V_safe = np.where(exact, 1.0, V_i)
        if exact.any():
            ll_final = np.inf
        else:
            ll_final = -0.5 * np.sum(np.log(2 * np.pi * V_i) + resid**2 / V_i)
        n = len(y_vec)
        k = len(beta_hat) + 1
        aic = -2 * ll_final + 2 * k
        bic = -2 * ll_final + k * np.log(n)
        kic = -2 * ll_final + 3 * k
        icc = np.mean(np.where(exact, 1.0, sigma_u**2 / V_safe))

        mse_label = "Prasad-Rao" if mse_method == "analytical" else mse_method.title()
        model_type_str = f"Fay-Herriot (MSE: {mse_label})"

        stats_obj = SAEStats(
            method=method_upper,
            n_obs=n,
            n_areas=n,
            sigma_u=float(sigma_u),
            sigma_e=0.0,
            log_likelihood=float(ll_final),
            aic=float(aic),
            bic=float(bic),
            kic=float(kic),
            icc=float(icc),
        )

        results = SAEResults(
            level="Area Level",
            y=y,
            model_type=model_type_str,
            stats=stats_obj,
            fixed_effects=fixed_effects,
            random_effects=random_effects,
            prediction=sort_predictions(predictions),
            _area_dtype=df_clean.schema[area_id_col],
        )
        self.fitted = results
        return results
