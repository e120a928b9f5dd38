"""The EBP's stages: the outcome's transformation, the census in device
groups, the Monte Carlo estimates, their warnings and the bootstrap MSE.
`UnitLevel.ebp` runs them in order."""

from __future__ import annotations

import logging

import jax
import numpy as np
import polars as pl
from qelvo import ModelError

from qelvo_sae.core import options
from qelvo_sae.core.enumerations import Indicator
from qelvo_sae.core.utils import listed
from qelvo_sae.kernels.buckets import bounded, bucket_mask, bucket_shape, bucketed_groups, padded
from qelvo_sae.kernels.design import census_fixed_part, offset_free_units
from qelvo_sae.kernels.mse.bootstrap_ebp import (
    INDICATOR_REGISTRY,
    bootstrap_ebp_units,
    check_indicators,
    indicator_populations,
    resolve_indicators,
)
from qelvo_sae.kernels.optimization.lmm import COLUMN_RTOL
from qelvo_sae.kernels.simulations.ebp_monte_carlo import simulate_ebp_padded
from qelvo_sae.kernels.transformations.boxcox import boxcox_transform
from qelvo_sae.kernels.transformations.estimation import end_reached, estimate_boxcox_lambda
from qelvo_sae.models.area_ids import area_labels, label_map, standardize_area_col
from qelvo_sae.models.checks import unused_name
from qelvo_sae.models.nested_error import Fit, Sample, sample_positions, sample_units
from qelvo_sae.models.scaling import (
    identified_columns,
    log2_outcome_scale,
    power_text,
    Scaling,
)

# The EBP's messages go out under the unit-level estimators' logger, which
# callers filter on.
log = logging.getLogger("qelvo_sae.models.unit")

# The indicators an EBP estimates unless the caller names others.
DEFAULT_INDICATORS = (Indicator.POVERTY_HEADCOUNT, Indicator.POVERTY_GAP)

# The census areas go to the device in at most this many groups, each
# padded to the size buckets of its areas and of its largest area's units.
_POP_BUCKETS = 4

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

# Outcomes are simulated in float32: a back-transformed draw above this is
# +inf there, and one below the smallest normal value is 0.
_F32_MAX = float(np.finfo(np.float32).max)
_F32_TINY = float(np.finfo(np.float32).tiny)

# The outcome sizes the EBP takes. The simulation draws census outcomes in
# float32 around the observed ones, and the indicators take them as they
# come: the mean sums them over an area's N units, the Gini coefficient
# sums them weighted by their ranks (up to about N^2 / 2 times their mean),
# and the upper tail of a log or Box-Cox transformation's draws lies well
# beyond the largest outcome observed. So the largest outcome stays a
# factor of 1e12 below the largest float32, room for areas of up to about a
# million units. It stays a factor of 1e6 above the smallest normal float32,
# so that simulated outcomes and poverty lines down to a millionth of it
# keep their digits: below it they go subnormal, which the compiled
# simulation flushes to 0.
_ROOM_ABOVE = 1e12
_ROOM_BELOW = 1e6
_LARGEST_OUTCOME = _F32_MAX / _ROOM_ABOVE
_SMALLEST_OUTCOME = _F32_TINY * _ROOM_BELOW

# The spreads of the fitted (transformed) outcome the EBP takes. The
# simulation squares sigma_u in float32. The fitted outcome's variance
# stays a factor of 1e3 below the largest float32, as sigma_u^2 can pass it
# (areas far apart), and a factor of 1e6 above the smallest normal one, so
# that an area's sigma_u^2 (1 - gamma) down to 1e-6 of it is not flushed to
# 0 and the area's effect with it.
_WIDEST = 1e3
_NARROWEST = 1e6
_LOG2_WIDEST = float(np.log2(_F32_MAX / _WIDEST))
_LOG2_NARROWEST = float(np.log2(_F32_TINY * _NARROWEST))

# The sample's covariate units for the EBP's simulation, on units padded to
# a size bucket.
_offset_free_units = bounded(offset_free_units)


@bounded
@jax.jit
def _census_predictor(X, mask, loc, scale, beta):
    """X·beta of every padded census cell (`census_fixed_part`) as a design of
    one column, for the simulation's X·1.

    One program per group shape (the units are arguments), where run
    eagerly each of its operations would compile one; on a large census it
    runs on every core (numpy would take one).
    """
    return census_fixed_part(X, mask, loc, scale, beta)[..., None]


def resolve_ebp_indicators(indicators) -> tuple[list, list, list[str]]:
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
    resolved_fns, resolved_names, unknown = resolve_indicators(indicators)
    for ind_str in unknown:
        log.warning(f"Indicator '{ind_str}' not found in registry. Skipping.")
    if not resolved_fns:
        raise ValueError("No valid indicators resolved. Please check 'indicators' argument.")
    resolved = [name if INDICATOR_REGISTRY.get(name) is fn else fn
                for fn, name in zip(resolved_fns, resolved_names)]
    return resolved, resolved_fns, resolved_names


# A covariate whose mean lies further than this many standard deviations
# from 0 is centred before the EBP's X·beta is formed, the others are left as
# they are: they cost it at most as many units of the last digit, while
# centring reads the census once more, unit by unit.
_EBP_OFFSET = 1e3


def ebp_centre(scaling: Scaling) -> np.ndarray:
    """The EBP's centre of each covariate: its sample mean where that is
    more than `_EBP_OFFSET` standard deviations from 0, else 0."""
    far = np.abs(scaling.X_loc) > _EBP_OFFSET * scaling.X_scale
    return np.where(far, scaling.X_loc, 0.0)


def transform_outcome(sample: Sample, y, transformation, boxcox_param, boxcox_bounds,
                      transform_shift, keep=None):
    """The shifted outcome, transformed; and the Box-Cox parameter (estimated
    when not given; 0.0 unless Box-Cox). The search fits the covariates
    `keep` marks (`identified_columns`, computed here when not given)."""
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
        if keep is None:
            keep = identified_columns(sample.X, True, COLUMN_RTOL)
        X_raw = sample.X[:, keep]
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
        # The coefficients and variances are on the scale of this parameter:
        # said, with the argument that keeps it for another fit.
        log.info(
            f"The Box-Cox parameter estimated for '{y}' is {est_lambda:.6g}; "
            f"boxcox_param={est_lambda!r} fixes it at this value."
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


def check_outcome_size(y_vec: np.ndarray, y: str) -> None:
    """Refuse an outcome too large or too small for the EBP's float32
    simulation (`_LARGEST_OUTCOME`, `_SMALLEST_OUTCOME`), before anything is
    fitted. Beyond those sizes the simulated outcomes or the indicators' sums
    overflowed to inf, with a warning that blamed the indicator functions,
    or went subnormal and then 0, and the estimates with them, without a
    word.

    Judged on the outcome as the caller gives it (before the shift and the
    transformation), in whose units the indicators read the simulated
    outcomes.
    """
    size = float(np.max(np.abs(y_vec))) if len(y_vec) else 0.0
    # An outcome of zeros has no size to judge: the fit refuses it.
    if size == 0.0:
        return
    if size > _LARGEST_OUTCOME:
        detail = (
            f"The outcome '{y}' is too large for the EBP: its largest value is about "
            f"{size:.3g} in size. {_SIMULATED_IN_FLOAT32}, which hold magnitudes up to about "
            "3.4e38: its simulated outcomes reach beyond the observed ones, and the "
            "indicators sum them over an area's units (the Gini coefficient weighted by "
            "their ranks), which would come within a factor of "
            f"1e{round(np.log10(_ROOM_ABOVE))} of that or pass it and give inf. "
            + _rescaled("Divide", "multiplied")
        )
    elif size < _SMALLEST_OUTCOME:
        detail = (
            f"The outcome '{y}' is too small for the EBP: its largest value is about "
            f"{size:.3g} in size. {_SIMULATED_IN_FLOAT32}, whose normal magnitudes go down to "
            "about 1.2e-38: its simulated outcomes and the poverty line would come within a "
            f"factor of 1e{round(np.log10(_ROOM_BELOW))} of that or fall below it, lose "
            "their digits and round to 0. " + _rescaled("Multiply", "divided")
        )
    else:
        return
    raise ModelError(title="Outcome out of range", detail=detail)


def check_outcome_spread(y_trans: np.ndarray, outcome: str, transformation: str,
                         lmbda: float) -> None:
    """Refuse a fitted outcome (`y_trans`, transformed by `transformation`
    with the Box-Cox parameter `lmbda`) whose spread the EBP's float32
    simulation cannot square (`_WIDEST`, `_NARROWEST`), before the model is
    fitted. Beyond it sigma_u^2 overflowed to inf there, and every estimate
    with it, or was flushed to 0: the areas' effects were dropped from the
    simulated censuses without a word.

    `outcome` names the fitted outcome at the start of a sentence.
    """
    log2_scale = log2_outcome_scale(y_trans, True)
    # A constant fitted outcome has no spread to judge: the fit refuses it.
    if log2_scale == -np.inf:
        return
    scale = "beyond float64" if log2_scale == np.inf else f"about {power_text(log2_scale)}"
    wide = 2.0 * log2_scale > _LOG2_WIDEST
    if not wide and 2.0 * log2_scale >= _LOG2_NARROWEST:
        return
    if wide:
        detail = (
            f"{outcome} spreads too widely for the EBP: its standard deviation is {scale}. "
            f"{_SIMULATED_IN_FLOAT32}, which hold magnitudes up to about 3.4e38, and it "
            "squares sigma_u there, which would come within a factor of "
            f"1e{round(np.log10(_WIDEST))} of that or pass it and give inf. "
        )
    else:
        detail = (
            f"{outcome} spreads too narrowly for the EBP: its standard deviation is {scale}. "
            f"{_SIMULATED_IN_FLOAT32}, whose normal magnitudes go down to about 1.2e-38, and "
            "it squares sigma_u there, which would come within a factor of "
            f"1e{round(np.log10(_NARROWEST))} of that or fall below it and round to 0, with "
            "the areas' effects. "
        )
    if transformation == "none":
        detail += _rescaled("Divide", "multiplied") if wide else _rescaled("Multiply", "divided")
    elif transformation == "boxcox" and abs(lmbda) >= 1e-4:
        # The transformed outcome's spread goes with the outcome's scale to
        # the power lambda.
        shrink = wide == (lmbda > 0)
        detail += (
            f"Under the Box-Cox parameter {lmbda:.4g} that spread goes with the outcome's "
            f"scale to the power {lmbda:.4g}: fix a parameter nearer 0 (boxcox_param), or "
            + _rescaled("divide" if shrink else "multiply", "multiplied" if shrink else "divided")
        )
    else:
        detail += ("The log of the outcome keeps its spread whatever the outcome's scale: the "
                   "outcome varies too little for the simulation to tell its values apart.")
    raise ModelError(title="Outcome out of range", detail=detail)


_SIMULATED_IN_FLOAT32 = "The EBP simulates census populations in 32-bit floats"


def _rescaled(verb: str, back: str) -> str:
    """What to do with an outcome out of the EBP's range: rescale it by a
    power of ten (`verb`) and take the estimates `back`."""
    return (
        f"{verb} the outcome, the poverty line and transform_shift by a power of ten: the "
        "poverty headcount, gap and severity, the Gini coefficient and the quintile share "
        f"ratio stay as they are, and the estimates on the outcome's scale are to be {back} "
        "back by it (their MSEs by its square)."
    )


def census_areas(df_pop: pl.DataFrame, area_col, names):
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


def _frame_matrix(df: pl.DataFrame, columns: list[str]) -> np.ndarray:
    # Selecting no column would give a frame without rows; an intercept-only
    # model still needs one (empty) row per unit.
    if not columns:
        return np.empty((df.height, 0))
    # Cast by polars: numpy's conversion of a frame of integer columns takes
    # three times as long.
    return df.select(columns).cast(pl.Float64).to_numpy()


def check_threshold_argument(threshold, fns, names) -> None:
    """Refuse a poverty line that the indicators (`fns`, named `names`) cannot use."""
    # A caller's function may read the line: only the built-in indicators
    # that never do leave it free to be None.
    options.check_threshold(
        threshold,
        [n for fn, n in zip(fns, names) if fn not in _LINE_FREE],
        [n for fn, n in zip(fns, names) if fn in _RATIO_TO_LINE],
    )


def check_census_units(counts: np.ndarray, smp_counts: np.ndarray, pop_areas, area_label) -> None:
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


def census_unit_counts(sample, pop_data, area: str):
    """The units per area of `pop_data` and of `sample` as `check_census_units`
    takes them: counts, sample counts, the population's area ids
    (standardised, ascending) and the caller's label of each id."""
    n = unused_name("n", [area])
    # One pass over each frame, grouped by the caller's codes; only the few
    # distinct codes are then standardised (7, "007" and 7.0 are one area,
    # as in the fits) and their counts summed per area id.
    pop_codes, smp_codes = pl.collect_all(
        [frame.lazy().group_by(area).agg(pl.len().alias(n)) for frame in (pop_data, sample)]
    )

    def per_area(codes):
        return (standardize_area_col(codes.lazy(), area).drop_nulls(area)
                .group_by(area).agg(pl.col(n).sum()).sort(area))

    pop, smp_n, labels = pl.collect_all(
        [per_area(pop_codes), per_area(smp_codes), area_labels(pop_codes.lazy(), area)]
    )
    pop_areas = pop[area].to_numpy()
    in_sample = dict(zip(smp_n[area].to_list(), smp_n[n].to_list()))
    smp_counts = np.array([in_sample.get(a, 0) for a in pop_areas], dtype=np.int64)
    return pop[n].to_numpy(), smp_counts, pop_areas, label_map(labels, area)


def census_buckets(matrices, counts, n_cols) -> list:
    """The census on the device as (positions, X padded with a 1.0 column, mask) buckets.

    Each bucket holds some of the areas, the rows of `positions` below
    len(counts) (their places in `counts`), first; its rows and width are
    padded up to size buckets (`bucket_shape`) with rows and cells of mask
    0, the padding rows at the positions from len(counts) on, one after
    another over the buckets.
    """
    # The buckets are cut where they waste the fewest cells, so one very
    # large area (a capital) does not pad the small ones to its size.
    # Padded to size buckets, neighbouring censuses share the compiled
    # programs: the simulations' draws follow each area's position and units,
    # whatever the padding. One device copy per bucket serves the point
    # estimates and the bootstrap's replicates.
    buckets = []
    next_pad = len(counts)
    for idx in bucketed_groups(counts, _POP_BUCKETS):
        rows, width = bucket_shape(len(idx), max(counts[i] for i in idx))
        pad = rows - len(idx)
        positions = np.concatenate([idx, np.arange(next_pad, next_pad + pad)]).astype(np.int64)
        next_pad += pad
        Xb, mb = _pad_areas([matrices[i] for i in idx], n_cols, rows, width)
        # Put on the device as they are: an eager conversion (jnp.array)
        # compiles a program for every new shape.
        buckets.append((positions, jax.device_put(Xb), jax.device_put(mb)))
    return buckets


def _units(n: int) -> str:
    return f"{n} unit" if n == 1 else f"{n} units"


def _bucket_areas(positions, counts) -> str:
    """The census areas a bucket at `positions` pads (those below len(counts),
    of `counts` units), as a refusal names them beside its padded layout:
    "pop_data's 20 areas, the largest of 200 units", "3 of pop_data's 20
    areas, the largest of 200 units", "1 of pop_data's 20 areas, of 500 units"."""
    counts = np.asarray(counts)
    own = counts[positions[positions < len(counts)]]
    whose = "pop_data's" if len(own) == len(counts) else f"{len(own)} of pop_data's"
    areas = f"{whose} {len(counts)} area" + ("" if len(counts) == 1 else "s")
    if len(own) == 1:
        return f"{areas}, of {_units(int(own[0]))}"
    return f"{areas}, the largest of {_units(int(own.max()))}"


def check_census_indicators(fns, names, pop_buckets, counts, z_val, n_reps) -> None:
    """Refuse a caller's indicator function among `fns` that cannot run on the
    populations this census (areas of `counts` units) gives it: each
    bucket's in the Monte Carlo simulation and, with `n_reps` replicates,
    in the bootstrap. Before any simulation, and at the buckets' padded
    shapes: a function that needs more units than the areas are padded to
    is refused by name, naming the census's areas beside the padded layout;
    one that runs on them runs."""
    shapes = [tuple(mb.shape) for _, _, mb in pop_buckets]
    censuses = [_bucket_areas(positions, counts) for positions, _, _ in pop_buckets]
    check_indicators(fns, names, indicator_populations(shapes, z_val, bootstrap=n_reps > 0,
                                                       censuses=censuses))


def _pad_areas(
    matrices: list[np.ndarray], n_cols: int, rows: int, width: int, intercept: bool = True
) -> tuple[np.ndarray, np.ndarray]:
    """Layout of `rows` areas of `width` units holding the per-area covariate
    matrices in its first rows, with a leading 1.0 column when `intercept` is
    true; 0.0 and mask 0 elsewhere."""
    X = np.zeros((rows, width, n_cols))
    mask = np.zeros((rows, width))
    lead = 1 if intercept else 0
    for r, mat in enumerate(matrices):
        n_i = mat.shape[0]
        if n_i > 0:
            if intercept:
                X[r, :n_i, 0] = 1.0
            X[r, :n_i, lead:] = mat
            mask[r, :n_i] = 1.0
    return X, mask


def sample_area_effects(resid: np.ndarray, area_indices: np.ndarray, n_areas: int,
                        sigma_u: float, sigma_e: float):
    """Shrinkage factor and EBLUP area effect of every sample area (rows of its areas)."""
    n_s = np.bincount(area_indices, minlength=n_areas)
    resid_sum = np.bincount(area_indices, weights=resid, minlength=n_areas)
    gamma = sigma_u**2 / (sigma_u**2 + sigma_e**2 / n_s)
    return gamma, gamma * (resid_sum / n_s)


def ebp_threshold(threshold, y_vec: np.ndarray, resolved_fns: list) -> float:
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


def census_predictors(pop_buckets, X_model, fit: Fit) -> list:
    """X·beta of every cell of each census bucket with the coefficients of
    `fit` (`_census_predictor`), on the device, for the simulation and the
    warnings alike."""
    # The simulation forms X·beta in 32 bits: with the raw columns a
    # covariate's offset would cancel there against the intercept, and the
    # large coefficients of opposite sign of two nearly collinear columns
    # against each other, and take the estimates' digits with them; so it
    # gets X·beta itself, formed in 64 bits from the sample's centred units,
    # as a design of one column with coefficient 1.
    # Host arrays padded to a size bucket of units: samples of neighbouring
    # sizes share one program.
    X_pad = padded(X_model, dtype=np.float64)
    mask = bucket_mask(X_model.shape[0])
    units = _offset_free_units(X_pad, np.asarray(fit.beta), True, mask)
    return [_census_predictor(Xb, mb, units.loc, units.scale, units.beta)
            for _, Xb, mb in pop_buckets]


def simulate_indicators(sim_key, n_mc, pop_buckets, predictors, fit: Fit, u_eblup_pop,
                        gamma_pop, lmbda, transform_shift, z_val, fns, names,
                        transformation) -> dict:
    """Each indicator's EBP of every population area: the mean over `n_mc`
    simulated censuses, with the buckets' X·beta `predictors`
    (`census_predictors`)."""
    n_pop_areas = len(u_eblup_pop)
    # The padding rows' positions come after the areas': no effect, no shrinkage.
    n_rows = n_pop_areas + sum(int(np.sum(idx >= n_pop_areas)) for idx, _, _ in pop_buckets)
    u_rows = padded(u_eblup_pop, rows=n_rows)
    gamma_rows = padded(gamma_pop, rows=n_rows)
    res_sim = tuple(np.zeros(n_rows) for _ in fns)
    one = np.ones(1)
    for (idx, _, mb), predictor in zip(pop_buckets, predictors):
        out = simulate_ebp_padded(
            sim_key,
            n_mc,
            predictor,
            mb,
            one,
            jax.device_put(u_rows[idx]),
            jax.device_put(gamma_rows[idx]),
            fit.sigma_u,
            fit.sigma_e,
            lmbda,
            transform_shift,
            z_val,
            indicator_fns=tuple(fns),
            transformation=transformation,
            area_idx=jax.device_put(idx),
        )
        for k, arr in enumerate(out):
            res_sim[k][idx] = np.asarray(arr)
    return {name: res_sim[k][:n_pop_areas].copy() for k, name in enumerate(names)}


def warn_estimates(results_map, fns, names, y_vec, pop_buckets, predictors, fit: Fit,
                   u_eblup_pop, gamma_pop, lmbda, transform_shift, transformation,
                   n_mc) -> None:
    # Shares and ratios keep their range whatever the outcome's unit: only
    # indicators on the outcome's scale are compared with it.
    _warn_extreme_estimates(
        {name: results_map[name] for name, fn in zip(names, fns) if fn not in _UNIT_FREE},
        y_vec,
        transformation,
    )
    n_draws = sum(float(np.asarray(mb).sum()) * n_mc for _, _, mb in pop_buckets)
    _warn_non_finite_estimates(
        results_map,
        lambda: _share_beyond_range(
            pop_buckets, predictors, u_eblup_pop, gamma_pop, fit.sigma_u, fit.sigma_e, lmbda,
            transformation,
        ),
        n_draws,
        lmbda,
        transformation,
    )
    amounts = [_NON_NEGATIVE[fn] for fn in fns if fn in _NON_NEGATIVE]
    if amounts:
        share = _census_share(
            pop_buckets, predictors, u_eblup_pop, gamma_pop, fit.sigma_u, fit.sigma_e,
            below=_transformed_zero(lmbda, transform_shift, transformation),
        )
        _warn_outcomes_at_or_below_zero(amounts, share, n_draws)


def _census_share(pop_buckets, predictors, u_eblup_pop, gamma_pop, sigma_u, sigma_e,
                  below=None, above=None) -> float:
    """Expected share of census units whose draw on the transformed scale lies
    at or below `below` (or above `above`).

    A unit's draw is normal with mean x'beta + u, x'beta its bucket's
    `predictors` cell (`census_predictors`), and variance
    sigma_u^2 (1 - gamma) + sigma_e^2.
    """
    # scipy.stats takes longer to import than the rest of the estimators
    # together; only a fit that reaches this point pays for it.
    from scipy.stats import norm

    if below == -np.inf or above == np.inf:
        return 0.0  # without a pass over the census
    sd = np.sqrt(sigma_u**2 * (1.0 - gamma_pop) + sigma_e**2)
    hits, cells = 0.0, 0.0
    for (idx, _, mb), predictor in zip(pop_buckets, predictors):
        # The areas' rows; the padding rows after them hold no unit.
        areas = idx < len(u_eblup_pop)
        idx = idx[areas]
        mu = np.asarray(predictor)[areas][..., 0] + u_eblup_pop[idx][:, None]
        m = np.asarray(mb)[areas]
        if below is not None:
            p = norm.cdf((below - mu) / sd[idx][:, None])
        else:
            p = norm.sf((above - mu) / sd[idx][:, None])
        hits += float(np.sum(p * m))
        cells += float(m.sum())
    return hits / cells if cells else 0.0


def _share_beyond_range(
    pop_buckets, predictors, u_eblup_pop, gamma_pop, sigma_u, sigma_e, lmbda, transformation
) -> float:
    """Expected share of census units whose simulated outcome has no finite value.

    A unit's draw has no finite value when its back-transform exceeds the
    largest float32 (for a negative Box-Cox parameter: at or just before
    the pole -1/lambda).
    """
    if transformation == "none":
        return 0.0
    if transformation == "boxcox" and abs(lmbda) >= 1e-4:
        top = (_F32_MAX**lmbda - 1.0) / lmbda
    else:
        top = np.log(_F32_MAX)
    return _census_share(pop_buckets, predictors, u_eblup_pop, gamma_pop, sigma_u, sigma_e,
                         above=top)


def _transformed_zero(lmbda, shift, transformation) -> float:
    """The draw on the transformed scale at or below which a simulated
    outcome, back-transformed in float32 and less `shift`, is at or below 0.

    The back-transform rises with the draw. Computed in float32, it is 0
    where its value would fall below the smallest normal float32 (the
    simulation's arithmetic flushes smaller values to 0): below the
    transform of that value, about -87.3 on the log scale and
    (F^lambda - 1) / lambda for a Box-Cox parameter lambda, F the smallest
    normal float32 (about -85.5 for lambda 5e-4, -89.3 for -5e-4). Less a
    shift of 0 such a draw is 0; less a positive shift, every draw up to the
    transform of the shift (above that cut, or on it for a shift as small)
    is at or below 0. A draw at or below -1/lambda, below the range of a
    positive Box-Cox parameter's inverse, has no value and is simulated as
    0, whatever the shift: it lies below both cuts, and is the only such
    draw under a negative shift. Under a negative shift the other
    transformations have none (-inf).
    """
    if transformation == "none":
        return float(shift)
    power = transformation == "boxcox" and abs(lmbda) >= 1e-4
    if shift >= 0:
        level = max(float(shift), _F32_TINY)
        if not power:
            return float(np.log(level))
        # A negative parameter's power of the smallest float32 can pass the
        # largest float64: the cut is then -inf, no draw reaches it.
        try:
            with np.errstate(over="ignore"):
                return float((level**lmbda - 1.0) / lmbda)
        except OverflowError:
            return -np.inf
    if power and lmbda > 0:
        return -1.0 / lmbda
    return -np.inf


# The indicators that read the outcomes as amounts of something: shares of
# a total, which no outcome below 0 has.
_NON_NEGATIVE = {
    INDICATOR_REGISTRY["Gini Coefficient"]: "Gini Coefficient",
    INDICATOR_REGISTRY["Quintile Share Ratio"]: "Quintile Share Ratio",
}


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


def _warn_outcomes_at_or_below_zero(names: list, share: float, n_draws: float) -> None:
    # The kernels keep their values (a Gini coefficient above 1, a quintile
    # share ratio of 0 where the poorest fifth sums to nothing), which read
    # as inequality figures; one warning says they are not.
    if share * n_draws < _FEW_BEYOND_RANGE:
        return
    named = ", ".join(f"'{name}'" for name in names)
    log.warning(
        f"Indicators {named}: the fitted model puts {100.0 * share:.3g} % of the simulated "
        "census units at or below 0 (back-transformed, less transform_shift). These "
        "indicators assume non-negative outcomes: with such units the Gini coefficient can "
        "exceed 1 and the quintile share ratio is 0 where the poorest fifth sums to 0 or "
        "less, so their estimates and MSEs do not measure inequality. Consider a "
        "transformation that keeps the simulated outcomes positive (log or Box-Cox, with "
        "transform_shift no larger than needed)."
    )


def warn_non_finite_mses(results_map: dict, mse_results: dict) -> None:
    """One warning for the bootstrap MSEs without a finite value whose estimates have one.

    (A non-finite estimate's warning speaks for its MSE too.)
    """
    counts = {}
    for name, est in results_map.items():
        n = int(np.sum(np.isfinite(est) & ~np.isfinite(mse_results[name])))
        if n:
            counts[name] = n
    if not counts:
        return
    named = ", ".join(f"'{name}' ({n})" for name, n in counts.items())
    log.warning(
        f"Bootstrap MSEs without a finite value: {named}, for finite area estimates. Some "
        "bootstrap replicates gave these indicators no finite value (an indicator function "
        "that returns NaN or inf on some populations, or simulated outcomes beyond the range "
        "of 32-bit floats), so their MSEs, CVs and intervals are not finite. Check the "
        "function(s)."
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


def ebp_bootstrap_mse(mse_key, n_reps, n_mc, sample: Sample, pop_areas, pop_buckets, max_N,
                      fit: Fit, lmbda, transform_shift, z_val, indicators, names,
                      transformation) -> dict:
    """Each indicator's parametric bootstrap MSE; 0.0 with no replicate.

    `pop_buckets` are `census_buckets`' and `max_N` the census's largest
    area's units.
    """
    mse_results = {name: np.zeros(len(pop_areas)) for name in names}
    if n_reps == 0:
        return mse_results
    log.info(f"Running bootstrap with {n_reps} reps...")
    # Every sample area is refitted in every replicate, as in the fit; one
    # that the population lacks has a position past the last population area
    # and gets no estimate.
    smp_area_idx_in_pop = sample_positions(sample.areas, pop_areas)
    n_missing = int(np.sum(smp_area_idx_in_pop >= len(pop_areas)))
    if n_missing:
        log.warning(
            f"Bootstrap: {n_missing} sample areas were not found in the population "
            "data. They take part in every replicate's refit but get no estimate."
        )
    X_smp, smp_area, smp_slot, max_n = sample_units(
        sample.X, sample.area_indices, len(sample.areas)
    )
    # The census is read from the buckets alone, each replicate's census
    # too, and the sample goes as its units: padding every area to the
    # largest one would make the bootstrap's memory and time grow with the
    # largest area times the number of areas.
    boot_mse_map = bootstrap_ebp_units(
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
        n_areas=len(pop_areas),
        max_N=max_N,
    )
    for name in names:
        if name in boot_mse_map:
            mse_results[name] = np.array(boot_mse_map[name])
    return mse_results
