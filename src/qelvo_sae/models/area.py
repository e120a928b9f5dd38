from __future__ import annotations

import functools
import logging
from typing import Literal, NamedTuple, Sequence

import jax
import jax.numpy as jnp
import numpy as np
import polars as pl
from polars.exceptions import ColumnNotFoundError
from qelvo import RE, Feature, ModelError, RandomState

from qelvo_sae.core import options
from qelvo_sae.core.containers import RandomEffect, SAEPred, SAEResults, SAEStats
from qelvo_sae.core.utils import listed, sort_predictions
from qelvo_sae.kernels import estimate_mse_prasad_rao
from qelvo_sae.kernels.mse.bootstrap_area import mse_bootstrap_area_fh
from qelvo_sae.kernels.buckets import bounded, bucket_mask, padded
from qelvo_sae.kernels.optimization.fh import (
    CONVERGED,
    MAX_ITER_REACHED,
    RANGE_EXHAUSTED,
    UNBOUNDED,
    fit_fay_herriot_sorted,
    moderate_spread,
)
from qelvo_sae.models.area_ids import (
    area_keys,
    check_area_codes,
    check_area_ids,
    nan_ids_as_null,
)
from qelvo_sae.models.checks import (
    area_column,
    check_area_column,
    check_columns,
    check_count,
    check_distinct_names,
    check_numeric,
    check_search,
    column_name,
    finite_matrix,
    frame_rows,
    log_dropped_rows,
    model_columns,
    model_data,
    query_engine,
    random_seed,
    random_state,
    resolve_covariates,
)
from qelvo_sae.models.scaling import (
    fit_units,
    identified_columns,
    Scaling,
    to_caller_units,
    warn_dropped_columns,
)
from qelvo_sae.models.results import fixed_effects

log = logging.getLogger(__name__)

# A covariate is fitted when, centred and scaled to unit length, more than
# this share of it lies outside the span of the intercept and the covariates
# before it; the others are aliased with those (or constant) and left out.
# The fit's own rank tolerance sits below this, for what the column-by-column
# test cannot see.
_IDENTIFIED_RTOL = 1e-10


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


def _fit_program(fit, moderate, X, y, D, mask, reml, tol, max_iter):
    """The fit, and the GLS at its sigma_u^2 in the orthonormal coordinates it
    works in, as one vector: the results reach the host in one transfer."""
    opt, basis = fit(X, y, D, mask, reml, tol, max_iter, moderate=moderate)
    return jnp.concatenate([
        opt.params, jnp.ravel(opt.hessian_inv), basis.coef, jnp.ravel(basis.cov_coef),
        jnp.ravel(basis.to_beta), jnp.ravel(basis.T),
        jnp.reshape(opt.message, (1,)).astype(opt.params.dtype),
    ])


@functools.cache
def _compiled(fit, moderate):
    # The fit builds fresh closures on every call, so calling it eagerly
    # retraces and recompiles its scan and search loops each time. One
    # program per fit function and spread of the sampling variances, kept
    # for the life of the process, compiles once per size bucket (the rows
    # are padded up to it) and leaves the arithmetic exactly that of the
    # fit itself; it keeps a bounded number of compiled shapes. The spread
    # is known here, so the program holds only the branch of the loss it
    # takes: half the code of one that chooses as it runs, and half the
    # time to compile. The method is a value in it: REML and ML share it.
    return bounded(jax.jit(functools.partial(_fit_program, fit, moderate)))


def _padded(X, y, D):
    """The rows padded up to their size bucket with inert values, and the mask of the real ones."""
    return (padded(X, dtype=np.float64), padded(y, dtype=np.float64),
            padded(D, fill=1.0, dtype=np.float64), bucket_mask(len(y), bool))


def _sorted_rows(X, y, D, mask):
    """The padded rows in the order the fit takes them (ascending sampling
    variance, stably, padding last), and that order."""
    order = np.argsort(np.where(mask, D, np.inf), kind="stable")
    return X[order], y[order], D[order], mask[order], order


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

    Args:
        data: a polars DataFrame or LazyFrame with one row per area; any
            other type raises TypeError.

    ``fh`` gives the Fay-Herriot EBLUP of every area's value, with its MSE:
    it fits the area-level model ``y_i = x_i' beta + u_i + e_i`` (an
    intercept always included), with area effects ``u_i`` of variance
    sigma_u^2 and sampling errors ``e_i`` of the known variances in
    ``variance``, and predicts each area that has a direct estimate. Its
    arguments are listed here, where ``help(AreaLevel)`` shows them.

    Arguments of fh:
        y: the name of the column of the direct estimates.
        x: the covariates: a column name, a ``Feature`` or ``Cat`` term,
            or a list of them; ``[]`` fits the intercept alone.
        area: the area column: its name (a number names the column of
            its text), or a ``Feature`` or ``RE`` term naming it.
        variance: the name of the column of the direct estimates'
            sampling variances, 0 or more, in the units of ``y`` squared.
        method: how sigma_u^2 is estimated, "reml" or "ml" (case
            ignored); default "reml".
        mse: "analytical", the Prasad-Rao MSE g1 + g2 + 2 g3, or
            "bootstrap", a parametric bootstrap; default "analytical".
        n_reps: the bootstrap's replicates, read only with
            mse="bootstrap"; default 1000.
        drop_nulls: True drops the rows with a null in a column the fit
            reads (those areas get no estimate) and logs how many; False
            refuses them; default False.
        rstate: seeds the bootstrap: None (a seed from numpy's global
            generator), an int in [0, 2**63), or a numpy Generator or
            RandomState (not advanced); default None.
        tol: the relative tolerance on sigma_u^2 at which its search
            stops refining; default 0.0001.
        max_iter: the most refinement steps of that search; default 100.

    Returns an ``SAEResults``; raises ``ModelError`` for data the model
    cannot fit, with a message that says what is wrong.
    """

    __slots__ = ("_data", "_rows", "fitted")

    def __init__(self, data: pl.DataFrame | pl.LazyFrame):
        self._data = model_data(
            data,
            "AreaLevel takes a Polars DataFrame or LazyFrame with one row per area. "
            "To start from a qelvo.Sample, aggregate it first with "
            "sample.estimation.<statistic>(y=..., by=<area>) and pass the result.",
        )
        self._rows = frame_rows(data)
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
        y = column_name(y, "y")
        area_col = area_column(area)
        variance = column_name(variance, "variance")
        method = options.normalize(method, options.METHOD, "method")
        mse = options.normalize(mse, options.MSE, "mse")
        if mse == "bootstrap":
            # Zero replicates would report NaN for every MSE as a success;
            # True would run one replicate, 2.5 fail deep inside jax.
            n_reps = check_count(n_reps, "n_reps", 1, " for the bootstrap MSE")
        max_iter = check_search(tol, max_iter)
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
            rstate=rstate,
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
        rstate,
        tol,
        max_iter,
    ) -> SAEResults:
        # `method` and `mse_method` come normalised: "REML" or "ML", and
        # "analytical" or "bootstrap".
        df_clean, feature_names, values = _read_area_data(
            df_lazy, self._rows, y, x, variance, area_id_col, drop_nulls
        )
        y_vec, D_vec, X_raw = _area_design(values, variance)
        # Aliased and constant covariates are left out: the fit is that of the
        # design without them, whatever a constant's value.
        kept = identified_columns(X_raw, intercept=True, rtol=_IDENTIFIED_RTOL)
        warn_dropped_columns(log, feature_names, kept, True, _IDENTIFIED_RTOL)
        _check_area_count(len(y_vec), int(np.sum(kept)) + 1)
        fit = _fit_fay_herriot(X_raw[:, kept], y_vec, D_vec, method, y, variance, tol, max_iter)
        est, mse_pr = _prasad_rao(fit, method)
        if mse_method == "bootstrap":
            mse_final = _fh_bootstrap_mse(fit, method, B, rstate)
        else:
            mse_final = mse_pr
        results = _fh_results(
            df_clean, area_id_col, y, ["Intercept", *feature_names], kept, method, mse_method,
            fit, y_vec, D_vec, est, mse_final,
        )
        self.fitted = results
        return results


# ---------------------------------------------------------------------------
# Stages of the Fay-Herriot fit
# ---------------------------------------------------------------------------


def _read_area_data(df_lazy, rows, y, x, variance, area_col, drop_nulls):
    """The area-level data checked and read, with the covariates' names and
    the outcome, covariates and sampling variances as one float64 matrix.

    `rows` is the caller's frame's size where known (`frame_rows`).
    """
    # Named against the frame's schema, so that the message says which
    # argument names what, without polars' query plan; a categorical term's
    # column too, before its levels are read.
    check_columns(
        df_lazy, [*model_columns(area_col, y, x), ("variance", variance)],
        "the area-level data", "Missing columns", code="MISSING_COLUMN",
    )
    check_area_column(df_lazy, area_col, "the area-level data")
    feature_exprs, feature_names, sources, _ = resolve_covariates(x, df_lazy)
    check_distinct_names(area_col, y, feature_names, sources, variance=variance)
    try:
        query = df_lazy.select([pl.col(area_col), pl.col(y), *feature_exprs, pl.col(variance)])
        query = nan_ids_as_null(query, area_col)
        if drop_nulls:
            query = query.drop_nulls()
        queries = [query]
        if drop_nulls and rows is None:
            queries.append(df_lazy.select(pl.len()))
        df_clean, *total = pl.collect_all(queries, engine=query_engine(rows))
    except ColumnNotFoundError as e:
        raise ModelError(title="Missing columns", detail=str(e), code="MISSING_COLUMN")
    if drop_nulls:
        total = rows if rows is not None else total[0].item()
        log_dropped_rows(log, total - df_clean.height, total, "rows of the area-level data",
                         "area, outcome, covariate or variance", ": those areas get no estimate")

    if df_clean.height == 0:
        raise ModelError(title="Empty dataset", detail="Dataset empty.")
    check_area_ids(df_clean[area_col].null_count(), area_col, "the area-level data")
    check_area_codes(df_clean[area_col], area_col, "the area-level data")
    _check_one_row_per_area(df_clean, area_col)
    check_numeric(df_clean.schema, y, feature_names, sources, "the data")
    _check_variance_column(df_clean.schema, variance)
    return df_clean, feature_names, finite_matrix(df_clean, [y, *feature_names, variance],
                                                  sources)


def _area_design(values: np.ndarray, variance):
    """The outcome, the sampling variances and the covariates (without the
    intercept) from the columns of `values` (outcome, covariates, sampling
    variance), checked for what the model needs of them. Without covariate
    columns the model has the intercept alone, still a proper Fay-Herriot
    model (shrinkage towards a common mean)."""
    y_vec = np.ascontiguousarray(values[:, 0])
    D_vec = np.ascontiguousarray(values[:, -1])
    X_raw = np.ascontiguousarray(values[:, 1:-1])
    N = len(y_vec)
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
    return y_vec, D_vec, X_raw


def _check_area_count(N: int, n_coef: int) -> None:
    # With no residual degrees of freedom the area variance is not
    # identified: the optimiser stops at its start value and reports
    # success. Only the coefficients the design identifies count: the fit
    # is that of the design without the others.
    if N <= n_coef:
        raise ModelError(
            title="Too few areas",
            detail=(
                f"{N} area(s) for {n_coef} coefficients (intercept included); "
                "the Fay-Herriot model needs more areas than coefficients."
            ),
        )


class _FHFit(NamedTuple):
    """The Fay-Herriot fit: in the fit's units, and carried back to the caller's."""

    X: np.ndarray  # design in the fit's units, intercept column first
    y: np.ndarray  # outcome in the fit's units
    D: np.ndarray  # sampling variances in the fit's units
    beta_fit: np.ndarray
    beta_cov_fit: np.ndarray
    # The design in the orthonormal coordinates of the fit, the GLS
    # estimates there and their covariance: X beta = T coef, without the
    # digits a nearly collinear design would cancel.
    T: np.ndarray
    coef: np.ndarray
    coef_cov: np.ndarray
    sigma_u_fit: float
    scaling: Scaling
    beta: np.ndarray  # in the caller's units
    beta_se: np.ndarray
    sigma_u: float
    var_log_sigma: float  # variance of log sigma_u, from the inverse Hessian


def _fit_fay_herriot(X_raw, y_vec, D_vec, method, y, variance, tol, max_iter) -> _FHFit:
    # The fit works on the outcome and covariates centred and divided by
    # their standard deviations, so neither their units nor their offsets
    # change it; the intercept absorbs the centring and everything is
    # carried back exactly below.
    with np.errstate(over="ignore", invalid="ignore"):
        X_fit, y_fit, scaling = fit_units(X_raw, y_vec, True)
        y_scale = scaling.y_scale
        D_fit = D_vec / y_scale**2
    _check_fit_range(y, variance, y_vec, y_scale, D_fit)

    # The fit searches the whole range of sigma_u^2 and takes no start. The
    # compiled program takes the host arrays as they are, padded to their
    # size bucket and sorted as the fit takes them.
    n, p = X_fit.shape
    X_s, y_s, D_s, mask_s, order = _sorted_rows(*_padded(X_fit, y_fit, D_fit))
    program = _compiled(fit_fay_herriot_sorted, moderate_spread(D_s, mask_s))
    out = np.asarray(program(X_s, y_s, D_s, mask_s, np.asarray(method == "REML"), tol, max_iter))
    status = int(out[-1])
    if status != CONVERGED:
        raise _fit_failure(status, method, y, variance, D_vec, tol, max_iter)

    # The slices of the one vector the program returns.
    params, out = out[: p + 1], out[p + 1 :]
    hessian_inv, out = out[: (p + 1) ** 2].reshape(p + 1, p + 1), out[(p + 1) ** 2 :]
    coef, out = out[:p], out[p:]
    coef_cov, out = out[: p * p].reshape(p, p), out[p * p :]
    to_beta, out = out[: p * p].reshape(p, p), out[p * p :]
    T = np.empty((len(order), p))
    T[order] = out[:-1].reshape(len(order), p)
    beta_fit = params[:-1]
    sigma_u_fit = float(np.exp(params[-1]))
    beta_cov_fit = hessian_inv[:-1, :-1]
    beta, beta_cov = to_caller_units(beta_fit, to_beta, coef_cov, scaling)
    return _FHFit(
        X_fit, y_fit, D_fit, beta_fit, beta_cov_fit, T[:n], coef, coef_cov, sigma_u_fit,
        scaling, beta, np.sqrt(np.diag(beta_cov)), float(sigma_u_fit * y_scale),
        hessian_inv[-1, -1],
    )


def _prasad_rao(fit: _FHFit, method):
    """The EBLUP and its Prasad-Rao MSE of every area, in the caller's units."""
    # Taken in the fit's orthonormal coordinates and carried back: the EBLUP
    # is affine in the outcome and the MSE scales with its square, while on
    # the caller's design, or on a nearly collinear one, x' Cov(beta) x
    # would cancel digits away; t' Cov(coef) t is the same number.
    est_fit, mse_fit, _, _, _ = estimate_mse_prasad_rao(
        fit.T, fit.y, fit.D, fit.coef, fit.sigma_u_fit**2, fit.coef_cov, method
    )
    y_scale = fit.scaling.y_scale
    return fit.scaling.y_loc + y_scale * est_fit, y_scale**2 * mse_fit


def _fh_bootstrap_mse(fit: _FHFit, method, B, rstate) -> np.ndarray:
    # On the rows padded to their size bucket, as the fit.
    n = len(fit.y)
    X, _, D, mask = _padded(fit.X, fit.y, fit.D)
    mse_boot_fit = mse_bootstrap_area_fh(
        X=X,
        D=D,
        mask=mask,
        beta_hat=fit.beta_fit,
        sigma_u=fit.sigma_u_fit,
        method=method,
        B=B,
        rng_key=jax.random.PRNGKey(random_seed(rstate)),
        progress_bar=False,
    )
    log.info(f"Computed MSE using Parametric Bootstrap (B={B})")
    return np.asarray(mse_boot_fit)[:n] * fit.scaling.y_scale**2


def _fh_results(df_clean, area_col, y, terms, kept, method, mse_method, fit: _FHFit, y_vec,
                D_vec, est, mse_final) -> SAEResults:
    sigma_u = fit.sigma_u
    var_sigma = sigma_u**2 * fit.var_log_sigma
    random_effects = RandomEffect(
        term="Area",
        dist="Normal",
        est=float(sigma_u),
        se=float(np.sqrt(var_sigma)) if var_sigma > 0 else 0.0,
    )
    # Each area's figures computed for all areas at once (the same operations
    # as one by one), then taken as Python numbers.
    est = np.asarray(est, dtype=np.float64)
    mse = np.asarray(mse_final, dtype=np.float64)
    rmse = np.sqrt(mse)
    nonzero = est != 0
    cv = np.divide(rmse, est, out=np.zeros_like(rmse), where=nonzero)
    predictions = [
        SAEPred(area=area_value, pred=val, mse=m, cv=c, lci=lo, uci=hi)
        for area_value, val, m, c, lo, hi in zip(
            df_clean[area_col].to_list(), est.tolist(), mse.tolist(), cv.tolist(),
            (est - 1.96 * rmse).tolist(), (est + 1.96 * rmse).tolist(),
        )
    ]
    n = len(y_vec)
    ll_final, icc = _marginal_likelihood(fit, y_vec, D_vec)
    # Only the fitted coefficients count as parameters; a covariate left out
    # is reported in its place with estimate 0 and no standard error.
    k = len(fit.beta) + 1
    stats_obj = SAEStats(
        method=method,
        n_obs=n,
        n_areas=n,
        sigma_u=float(sigma_u),
        sigma_e=0.0,
        log_likelihood=float(ll_final),
        aic=float(-2 * ll_final + 2 * k),
        bic=float(-2 * ll_final + k * np.log(n)),
        kic=float(-2 * ll_final + 3 * k),
        icc=float(icc),
    )
    mse_label = "Prasad-Rao" if mse_method == "analytical" else mse_method.title()
    return SAEResults(
        level="Area Level",
        y=y,
        model_type=f"Fay-Herriot (MSE: {mse_label})",
        stats=stats_obj,
        fixed_effects=fixed_effects(terms, fit.beta, fit.beta_se, np.r_[True, kept]),
        random_effects=random_effects,
        prediction=sort_predictions(predictions),
        _area_dtype=df_clean.schema[area_col],
    )


def _marginal_likelihood(fit: _FHFit, y_vec, D_vec):
    """The marginal Gaussian log-likelihood at the fit, and the mean share of
    sigma_u^2 in the areas' variances (ICC)."""
    # The same form for REML and ML, so that information criteria compare
    # across methods. An area with V = 0 (sigma_u = 0 and sampling variance
    # 0) is fitted exactly, and its density, hence the likelihood, is
    # infinite in the limit.
    sigma_u = fit.sigma_u
    resid = fit.scaling.y_scale * (fit.y - fit.T @ fit.coef)
    V_i = sigma_u**2 + D_vec
    exact = V_i == 0
    V_safe = np.where(exact, 1.0, V_i)
    if exact.any():
        ll_final = np.inf
    else:
        ll_final = -0.5 * np.sum(np.log(2 * np.pi * V_i) + resid**2 / V_i)
    return ll_final, np.mean(np.where(exact, 1.0, sigma_u**2 / V_safe))
