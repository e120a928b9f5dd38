from __future__ import annotations

import logging
from typing import Callable, Literal, Sequence

import jax
import numpy as np
import polars as pl
from qelvo import RE, Feature, ModelError, RandomState

from qelvo_sae.core import options
from qelvo_sae.core.containers import SAEResults
from qelvo_sae.core.enumerations import Indicator
from qelvo_sae.kernels.buckets import bounded, padded
from qelvo_sae.kernels.mse.analytical_unit import analytical_mse_bhf
from qelvo_sae.kernels.mse.bootstrap_unit import bootstrap_bhf_units
from qelvo_sae.kernels.optimization.lmm import COLUMN_RTOL
from qelvo_sae.models.ebp import (
    DEFAULT_INDICATORS,
    census_areas,
    census_buckets,
    census_predictors,
    check_census_indicators,
    check_census_units,
    check_outcome_size,
    check_outcome_spread,
    check_threshold_argument,
    ebp_centre,
    ebp_bootstrap_mse,
    ebp_threshold,
    resolve_ebp_indicators,
    sample_area_effects,
    simulate_indicators,
    transform_outcome,
    warn_estimates,
    warn_non_finite_mses,
)
from qelvo_sae.models.nested_error import (
    Fit,
    Sample,
    census_sizes,
    centred_coefficients,
    fit_nested_error,
    identified,
    read_population,
    read_sample,
    sample_counts,
    sample_positions,
    sample_units,
    unit_results,
)
from qelvo_sae.models.area_ids import label_column, label_map
from qelvo_sae.models.checks import (
    area_column,
    check_census_levels,
    check_count,
    check_finite,
    check_frame,
    check_population_sizes,
    check_search,
    column_name,
    frame_rows,
    model_data,
    random_seed,
    random_state,
)
from qelvo_sae.models.scaling import identified_columns, Scaling

log = logging.getLogger(__name__)

# The analytical MSE is a few dozen array operations; run eagerly, their
# dispatch costs more than the arithmetic on a small problem. One compiled
# program per shape, with the same arithmetic.
# Areas are padded to bucket(m) rows (no sample, sliced off after), so that
# neighbouring numbers of areas share one program.
_analytical_mse_bhf_jit = bounded(jax.jit(analytical_mse_bhf))


class UnitLevel:
    """Unit-level small area estimation (Battese-Harter-Fuller and Molina-Rao).

    Built over survey microdata: one row per sampled unit with the outcome,
    the covariates and an area identifier. The population frame is not part
    of the object but is passed to each fit as ``pop_data``: it is a separate
    dataset, often of millions of rows, that belongs to one estimation rather
    than to the model. A survey-design object of the sibling package is not
    accepted, because the nested-error model is unweighted and has no use for
    the design; pass the sample's frame instead.

    Args:
        data: a polars DataFrame or LazyFrame of the sample, one row per
            sampled unit; any other type raises TypeError.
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

        Args:
            y: the name of the outcome column.
            x: the covariates: a column name, a ``Feature`` or ``Cat`` term,
                or a list of them.
            area: the area column: its name (a number names the column of
                its text), or a ``Feature`` or ``RE`` term naming it.
            pop_data: the population, a polars DataFrame or LazyFrame with
                the sample's area and covariate columns: census microdata,
                or one row per area of covariate means with ``pop_size``.
            pop_size: the name of ``pop_data``'s column of area population
                sizes, when it holds area means; None reads it as census
                microdata; default None.
            method: how the variances are estimated, "reml" or "ml" (case
                ignored); default "reml".
            intercept: True fits an intercept. False fits the model without
                one, ``y_ij = x_ij' beta + u_i + e_ij``: its level then comes
                from the covariates alone (a constant covariate is kept and
                stands in for the intercept), nothing is centred, and the
                fixed effects have no "Intercept" row; default True.
            mse: "analytical", the Prasad-Rao MSE g1 + g2 + 2 g3, or
                "bootstrap", a parametric bootstrap; default "analytical".
            n_reps: the bootstrap's replicates, read only with
                mse="bootstrap"; default 1000.
            drop_nulls: True drops the rows with a null in a column the fit
                reads, from the sample and from ``pop_data``, and logs how
                many; False refuses them; default False.
            rstate: seeds the bootstrap: None (a seed from numpy's global
                generator), an int in [0, 2**63), or a numpy Generator or
                RandomState (not advanced); default None.
            tol: the relative change of sigma_u^2 / sigma_e^2 at which the
                variance search stops refining; default 0.0001.
            max_iter: the most refinement steps of that search; default 100.

        Returns an ``SAEResults`` with one prediction per area of
        ``pop_data``.
        """
        # ---- inputs ---------------------------------------------------------
        y = column_name(y, "y")
        area_col = area_column(area)
        pop_size = column_name(pop_size, "pop_size", optional=True)
        method = options.normalize(method, options.METHOD, "method")
        mse_type = options.normalize(mse, options.MSE, "mse")
        if mse_type not in ("analytical", "bootstrap"):
            raise ValueError(f"Invalid mse option: '{mse}'. Must be 'Analytical' or 'Bootstrap'.")
        # With no replicate the bootstrap would divide by zero and hand back
        # NaN MSEs as if they were results.
        if mse_type == "bootstrap":
            n_reps = check_count(n_reps, "n_reps", 1, " for the bootstrap MSE")
        max_iter = check_search(tol, max_iter)
        rstate = random_state(rstate)
        check_frame(pop_data, "pop_data")
        sample = read_sample(self._data, self._rows, area_col, y, x, drop_nulls,
                             pop_size=pop_size)
        if pop_size is None:
            # A census's categorical levels, from their distinct values
            # alone: a census refused for them costs no fit.
            check_census_levels(sample.cats, self._data, self._rows, pop_data)
        keep = identified_columns(sample.X, intercept, COLUMN_RTOL)
        if mse_type == "analytical":
            _check_analytical_dof(len(sample.y), int(keep.sum()) + intercept)

        # ---- fit ------------------------------------------------------------
        fit = fit_nested_error(sample.X, sample.y, sample, intercept, method.upper(),
                               f"The outcome '{y}'", tol, max_iter, keep=keep)

        # ---- population: sizes and covariate means per area ---------------
        # Covariate means read less the sample's centre (none without an
        # intercept): the predictions and MSEs are formed in those units
        # (`centred_coefficients`).
        centre = np.zeros(len(sample.names))
        centre[keep] = fit.scaling.X_loc
        frame, labels = read_population(pop_data, self._data, self._rows, area_col, sample,
                                        drop_nulls, pop_size=pop_size, aggregate=pop_size is None,
                                        centre=centre if intercept else None)
        pop_areas, N_i, N_boot, X_pop_means = _area_sizes_and_means(
            frame, area_col, sample.names, pop_size
        )
        # From here on the model has the columns the design identifies.
        X_pop_means = X_pop_means[:, keep]
        sample = identified(sample, keep)
        area_label = label_map(labels, area_col)
        pos, n_i = sample_counts(sample, pop_areas)
        check_population_sizes(N_i, n_i, pop_areas, area_label, pop_size)

        # ---- prediction -----------------------------------------------------
        y_bar_s, X_smp_means = _sample_means(sample, pos, fit.scaling)
        if intercept:
            X_pop_means = np.column_stack([np.ones(len(N_i)), X_pop_means])
            X_smp_means = np.column_stack([np.ones(len(N_i)), X_smp_means])
        estimates = _bhf_predictions(fit, n_i, y_bar_s, X_smp_means, X_pop_means)

        # ---- MSE ------------------------------------------------------------
        if mse_type == "bootstrap":
            mse_est = _bhf_bootstrap_mse(rstate, n_reps, sample, intercept, pop_areas,
                                         X_pop_means, N_boot, fit)
            # A bootstrap MSE of 0 is a replicate error of 0 every time.
            positive = mse_est > 0
        else:
            mse_est, mse_fit = _bhf_analytical_mse(fit, len(sample.y), len(fit.beta),
                                                   len(sample.areas), X_pop_means, n_i,
                                                   X_smp_means)
            _check_analytical_mse(mse_est, y)
            positive = mse_fit > 0
        _check_mse_normal(mse_est, positive, y)

        # ---- result ---------------------------------------------------------
        return unit_results(
            y, f"BHF (EBLUP) - MSE: {mse_type.title()}", method, len(sample.y), fit, pop_areas,
            area_label, ["Mean"], {"Mean": estimates}, {"Mean": mse_est},
            labels.schema[label_column(area_col)],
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
            DEFAULT_INDICATORS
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

        Args:
            y: the name of the outcome column.
            x: the covariates: a column name, a ``Feature`` or ``Cat`` term,
                or a list of them.
            area: the area column: its name (a number names the column of
                its text), or a ``Feature`` or ``RE`` term naming it.
            pop_data: the census, a polars DataFrame or LazyFrame of one row
                per unit with the sample's area and covariate columns.
            transformation: "boxcox", "log" or "none", applied to the
                outcome plus ``transform_shift`` before the fit; default
                "boxcox".
            boxcox_param: the Box-Cox parameter lambda, fixed; None
                estimates it by profile likelihood within ``boxcox_bounds``.
                Read only under "boxcox"; default None.
            boxcox_bounds: the interval (lower, upper) the estimated lambda
                is searched in. Read only under "boxcox" with
                ``boxcox_param`` None, though always checked; default
                (-2.0, 2.0).
            transform_shift: added to the outcome before the transformation
                and subtracted from the simulated outcomes after the
                back-transformation, so the indicators are on the outcome's
                own scale; under "log" and "boxcox" every outcome plus the
                shift must be above 0; default 0.0.
            indicators: one indicator or a sequence of them: names,
                ``Indicator`` members or functions (see the note below);
                default the poverty headcount and the poverty gap.
            threshold: the poverty line, required, with no default: a
                number, a function of the observed outcome (before the
                shift) that returns one, or None when no indicator asked
                for reads a line.
            n_mc: the simulated census populations; default 200.
            n_reps: the bootstrap's replicates; 0 skips the MSE (reported
                as 0.0); default 100.
            drop_nulls: True drops the rows with a null in a column the fit
                reads, from the sample and the census, and logs how many;
                False refuses them; default False.
            rstate: seeds the simulations and the bootstrap: None (a seed
                from numpy's global generator), an int in [0, 2**63), or a
                numpy Generator or RandomState (not advanced); default None.
            max_iter: the most refinement steps of the variance search;
                default 100.
            tol: the relative change of sigma_u^2 / sigma_e^2 at which that
                search stops refining; default 0.0001.

        Returns an ``SAEResults`` with one prediction per area of
        ``pop_data`` and indicator.

        Note on ``indicators``
        ----------------------
        ``indicators`` takes names ("mean", "median", "fgt0" or "headcount",
        "fgt1" or "gap", "fgt2" or "severity", "gini", "qsr"), ``Indicator``
        members, or functions ``fn(y, mask, N_i, threshold)`` that return one
        real value per area of a padded population, a row per area; an
        unknown name is skipped with a warning. Each call of such a function
        holds only some of the areas (one size bucket's, and in the
        bootstrap's true census one block of its rows), so each area's value
        must come from its own row alone: an area's share of a total over
        the areas is a share of one bucket's total. Whether a function that
        needs k units is refused depends on the width a bucket's areas are
        padded to, not on their own sizes; an area of fewer than k units in
        a bucket wide enough comes out -inf, with a logged warning.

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
        y = column_name(y, "y")
        area_col = area_column(area)
        transformation = options.normalize(transformation, options.TRANSFORMATION, "transformation")
        indicators, resolved_fns, resolved_names = resolve_ebp_indicators(indicators)
        # Without a single simulated population the estimates are undefined
        # (a mean over no draws); fail before the data are read. A negative
        # replicate count is a mistake, not a request to skip the bootstrap.
        n_mc = check_count(n_mc, "n_mc", 1)
        n_reps = check_count(n_reps, "n_reps", 0)
        max_iter = check_search(tol, max_iter)
        rstate = random_state(rstate)
        check_frame(pop_data, "pop_data")
        check_finite(boxcox_param, "boxcox_param")
        check_finite(transform_shift, "transform_shift")
        boxcox_bounds = options.check_bounds(boxcox_bounds, "boxcox_bounds")
        check_threshold_argument(threshold, resolved_fns, resolved_names)
        sample = read_sample(
            self._data, self._rows, area_col, y, x, drop_nulls, missing="Missing Sample Columns",
            empty=("Empty Dataset", "Sample data is empty after dropping nulls."),
        )
        check_census_levels(sample.cats, self._data, self._rows, pop_data)

        # ---- shift, transformation and fit ---------------------------------
        # The simulation runs in float32: an outcome beyond its range is
        # refused before anything is fitted, by its size here and by the
        # spread of the fitted outcome once it is transformed.
        check_outcome_size(sample.y, y)
        # The covariates the design identifies, for the parameter search and the fit.
        keep = identified_columns(sample.X, True, COLUMN_RTOL)
        y_trans, est_lambda = transform_outcome(sample, y, transformation, boxcox_param,
                                                boxcox_bounds, transform_shift, keep)
        outcome = f"The outcome '{y}'"
        if transformation != "none":
            outcome += f" after the {transformation} transformation"
        check_outcome_spread(y_trans, outcome, transformation, est_lambda)
        # The coefficients are those of the unscaled transformed outcome on the
        # raw covariates at the fitted variances, so that they apply to the
        # raw census covariates.
        fit = fit_nested_error(sample.X, y_trans, sample, True, "REML", outcome, tol, max_iter,
                               keep=keep)

        # ---- population: areas, size buckets, area effects -----------------
        # From here on the covariates of sample and census that carry an
        # offset large against their spread are less the sample's mean
        # (`ebp_centre`), and the model's intercept is the transformed
        # outcome's level there (`model`): with the raw intercept, X·beta
        # would cancel such an offset again and take the estimates' digits
        # with it. The results report the raw `fit`.
        centre = ebp_centre(fit.scaling)
        read_centre = np.zeros(len(sample.names))
        read_centre[fit.keep[1:]] = centre
        df_pop, labels = read_population(
            pop_data, self._data, self._rows, area_col, sample, drop_nulls,
            missing_detail="Population data is missing columns required by the model "
            "formula.\nDetails: {}", centre=read_centre if centre.any() else None,
        )
        sample = identified(sample, fit.keep[1:])
        sample = sample._replace(X=sample.X - centre)
        beta = centred_coefficients(fit)
        beta[0] += fit.scaling.y_loc + (centre - fit.scaling.X_loc) @ beta[1:]
        model = fit._replace(beta=beta)
        pop_areas, matrices, counts = census_areas(df_pop, area_col, sample.names)
        area_label = label_map(labels, area_col)
        pos, smp_counts = sample_counts(sample, pop_areas)
        check_census_units(np.array(counts), smp_counts, pop_areas, area_label)
        check_population_sizes(np.array(counts), smp_counts, pop_areas, area_label)
        pop_buckets = census_buckets(matrices, counts, len(sample.names) + 1)
        # From here on the census lives in the device buckets alone.
        del df_pop, matrices

        X_model = np.column_stack([np.ones(len(sample.y)), sample.X])
        gamma, u_hat = sample_area_effects(y_trans - X_model @ model.beta, sample.area_indices,
                                           len(sample.areas), fit.sigma_u, fit.sigma_e)
        in_smp = pos >= 0
        gamma_pop = np.where(in_smp, gamma[pos], 0.0)
        u_eblup_pop = np.where(in_smp, u_hat[pos], 0.0)

        # ---- keys, poverty line, Monte Carlo estimates ---------------------
        rng_key = jax.random.PRNGKey(random_seed(rstate))
        sim_key, mse_key = jax.random.split(rng_key)
        z_val = ebp_threshold(threshold, sample.y, resolved_fns)
        check_census_indicators(resolved_fns, resolved_names, pop_buckets, counts, z_val,
                                n_reps)
        predictors = census_predictors(pop_buckets, X_model, model)
        results_map = simulate_indicators(
            sim_key, n_mc, pop_buckets, predictors, model, u_eblup_pop, gamma_pop, est_lambda,
            transform_shift, z_val, resolved_fns, resolved_names, transformation,
        )
        warn_estimates(results_map, resolved_fns, resolved_names, sample.y, pop_buckets,
                       predictors, model, u_eblup_pop, gamma_pop, est_lambda, transform_shift,
                       transformation, n_mc)
        del predictors

        # ---- bootstrap MSE -------------------------------------------------
        mse_results = ebp_bootstrap_mse(
            mse_key, n_reps, n_mc, sample, pop_areas, pop_buckets, max(counts), model, est_lambda,
            transform_shift, z_val, indicators, resolved_names, transformation,
        )
        warn_non_finite_mses(results_map, mse_results)

        # ---- result ---------------------------------------------------------
        return unit_results(
            y, f"EBP ({transformation})", "REML", len(sample.y), fit, pop_areas, area_label,
            resolved_names, results_map, mse_results, labels.schema[label_column(area_col)],
        )


# ---------------------------------------------------------------------------
# EBLUP stages
# ---------------------------------------------------------------------------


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


def _check_analytical_mse(mse_est: np.ndarray, y: str) -> None:
    """Refuse analytical MSEs without a finite value, which a result would
    otherwise carry as if they were estimates."""
    # Every term is finite for a finite fit; only an outcome whose scale
    # squared leaves float64 can make one overflow.
    bad = int(np.sum(~np.isfinite(mse_est)))
    if bad:
        raise ModelError(
            title="MSE out of range",
            detail=(
                f"The analytical MSE has no finite value in {bad} area(s): it is in the units "
                f"of '{y}' squared, beyond the range of float64 (about 1.8e308 down to "
                f"2.2e-308). Divide (or multiply) '{y}' by a power of ten and scale the "
                "MSEs back by its square."
            ),
        )


def _check_mse_normal(mse_est: np.ndarray, positive: np.ndarray, y: str) -> None:
    """Refuse MSEs that `positive` marks as above 0 but that reach the
    caller's units below the smallest normal float64, subnormal or 0.

    The outcome's scale is checked before the fit with room for the MSEs
    of an ordinary fit; an outcome the covariates explain all but a tiny
    share of, at the narrow end of that range, can still leave them there.
    """
    bad = int(np.sum(positive & (mse_est < np.finfo(np.float64).tiny)))
    if bad:
        raise ModelError(
            title="MSE out of range",
            detail=(
                f"The MSE of {bad} area(s) falls below the smallest normal float64 (about "
                f"2.2e-308) in the units of '{y}' squared, where it keeps fewer digits or "
                f"rounds to 0. Multiply '{y}' by a power of ten and divide the MSEs back by "
                "its square."
            ),
        )


def _area_sizes_and_means(frame: pl.DataFrame, area_col, names, pop_size):
    """Population areas, their sizes (as given and as the bootstrap reads them)
    and covariate means, from `read_population`'s frame of one row per area."""
    if pop_size is not None:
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
        N_i = frame[census_sizes(area_col, names)].to_numpy()
        # A census of at most one row per area is an infinite population.
        N_boot = np.ones(n_pop_areas) if N_i.max() <= 1 else N_i
    X_means = np.empty((n_pop_areas, 0))
    if names:
        X_means = np.column_stack([frame[c].to_numpy() for c in names]).astype(np.float64)
    return frame[area_col].to_numpy(), N_i, N_boot, X_means


def _sample_means(sample: Sample, pos: np.ndarray, scaling: Scaling):
    """The outcome's and covariates' sample means of every population area
    (`pos`: its row of the sample's areas), 0 where it has no sample; less
    the sample's centre (`scaling.y_loc` and `X_loc`, 0 without an intercept).

    Each unit is centred before the sums: summed raw, values with a large
    offset would round the sums to the offset's last digits."""
    n_areas = len(sample.areas)
    idx = sample.area_indices
    n_smp = np.bincount(idx, minlength=n_areas)
    y_bar = np.bincount(idx, weights=sample.y - scaling.y_loc, minlength=n_areas) / n_smp
    X_bar = np.empty((n_areas, 0))
    if sample.X.shape[1]:
        X_c = sample.X - scaling.X_loc
        X_bar = np.column_stack(
            [np.bincount(idx, weights=X_c[:, j], minlength=n_areas)
             for j in range(X_c.shape[1])]
        ) / n_smp[:, None]
    in_smp = pos >= 0
    return np.where(in_smp, y_bar[pos], 0.0), np.where(in_smp[:, None], X_bar[pos], 0.0)


def _bhf_predictions(fit: Fit, n_i, y_bar_s, X_smp_means, X_pop_means) -> np.ndarray:
    """The EBLUP of every population area's mean; synthetic where n_i is 0.

    Means less the sample's centre (`_sample_means`), with the intercept
    column as it is."""
    su2, se2 = fit.sigma_u**2, fit.sigma_e**2
    gamma = su2 / (su2 + se2 / np.maximum(n_i, 1.0))
    gamma[n_i == 0] = 0.0
    beta = centred_coefficients(fit)
    return fit.scaling.y_loc + (X_pop_means @ beta + gamma * (y_bar_s - X_smp_means @ beta))


def _bhf_bootstrap_mse(rstate, n_reps, sample: Sample, intercept, pop_areas, X_pop_means,
                       N_boot, fit: Fit) -> np.ndarray:
    """The parametric bootstrap MSE, on the covariates less the sample's
    centre: `X_pop_means` are so (intercept column first, when there is
    one), and so are the sample's units and the coefficients given to the
    replicates. Raw means would carry the rounding of a large offset into
    every replicate's truth and prediction."""
    log.info(f"Computing Parametric Bootstrap MSE (BHF) with {n_reps} reps...")
    rng_key = jax.random.PRNGKey(random_seed(rstate))
    # Every sample area is refitted in every replicate, as in the fit; one
    # that the population lacks has a position past the last population area
    # and gets no prediction.
    smp_area_idx_in_pop = sample_positions(sample.areas, pop_areas)
    # The sample goes as its units, not padded to its largest area: one
    # large area (a capital) would pad every other one to its size.
    X_smp, smp_area, smp_slot, n_max = sample_units(
        sample.X - fit.scaling.X_loc, sample.area_indices, len(sample.areas),
        intercept=intercept
    )
    # The replicates run on the outcome divided by the power of two nearest
    # its scale, and their MSEs are multiplied back: both exact, so the MSEs
    # are bit for bit those of the caller's units wherever those stay normal
    # floats. The compiled program flushes subnormal results to 0, and at
    # an outcome's scale of 1e-150 the squares of the smaller replicate
    # errors are subnormal: in the caller's units they were dropped, and
    # the MSEs came out low.
    e = int(np.frexp(fit.scaling.y_scale)[1])
    # Host arrays: the kernel pads them to size buckets before they reach
    # the device.
    mse_vals = bootstrap_bhf_units(
        rng_key,
        n_reps,
        X_smp,
        smp_area,
        smp_slot,
        n_max,
        X_pop_means,
        N_boot,
        smp_area_idx_in_pop,
        np.ldexp(centred_coefficients(fit), -e),
        float(np.ldexp(fit.sigma_u, -e)),
        float(np.ldexp(fit.sigma_e, -e)),
        progress_bar=False,
        has_intercept=intercept,
    )
    return np.ldexp(np.array(mse_vals), 2 * e)


def _basis_rows(X_means: np.ndarray, fit: Fit) -> np.ndarray:
    """Rows of the model's design (intercept column first, when there is one),
    their covariates less the sample's centre, in the fit's orthonormal
    basis: x'beta = row'b, with b the coefficients of the basis, whose
    covariance is `fit.cov_basis` times the outcome's scale squared. The
    intercept column is taken as it is (1, or 0 for an area without sample,
    whose row is weighted 0)."""
    s = fit.scaling
    if s.intercept:
        cols = np.column_stack([X_means[:, :1], X_means[:, 1:] / s.X_scale])
    else:
        cols = X_means / s.X_scale
    return cols @ fit.basis


def _bhf_analytical_mse(fit: Fit, n_obs, n_coef, n_areas, X_pop_means, n_i,
                        X_smp_means) -> np.ndarray:
    log.info("Computing Analytical MSE (Prasad-Rao)...")
    # Formed in the fit's units and scaled back at the end: in the caller's
    # units the variances' own variances are fourth powers of the outcome's
    # scale, which overflow (or vanish) long before the MSE itself does.
    y_scale = fit.scaling.y_scale
    su2, se2 = (fit.sigma_u / y_scale) ** 2, (fit.sigma_e / y_scale) ** 2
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
        fit.cov_basis,
        padded(_basis_rows(X_pop_means, fit), dtype=np.float64),
        padded(n_i, dtype=np.float64),
        var_cov_params=np.array([[var_var_e, 0.0], [0.0, var_var_u]]),
        X_smp_means=padded(_basis_rows(X_smp_means, fit), dtype=np.float64),
    )
    # Times the scale twice, not its square: the square alone may overflow
    # where the MSE does not. Returned with the MSEs in the fit's units, which
    # say where one of the caller's is 0 by underflow.
    mse_fit = np.asarray(mse_vals)[:m]
    return mse_fit * y_scale * y_scale, mse_fit
