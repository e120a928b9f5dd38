"""The checks of the arguments, columns and values that the area-level and
unit-level fits share.

Every check here runs before any fitting and raises an error that names the
argument, column or frame at fault.
"""

from __future__ import annotations

from typing import Sequence

import numpy as np
import polars as pl
from qelvo import ModelError, seed_from_random_state
from qelvo.core.terms import Cat

from qelvo_sae.core.levels import (
    census_level,
    exact_values,
    level_labels,
    level_values,
    levels_compare,
    narrower_float,
)
from qelvo_sae.core.utils import (
    NON_FINITE,
    covariate_columns,
    covariate_terms,
    listed,
    missing_columns_detail,
    non_polars_message,
    resolve_model_features,
    shown_value,
    term_column,
)

# ---------------------------------------------------------------------------
# Frames, columns and their roles
# ---------------------------------------------------------------------------


def model_data(data, refusal: str) -> pl.LazyFrame:
    """The data an estimator is built over, as a lazy frame; anything but a
    polars frame is refused with `refusal` and a hint for its type."""
    if not isinstance(data, (pl.DataFrame, pl.LazyFrame)):
        raise TypeError(refusal + non_polars_message(data, "data"))
    return data.lazy()


# Frames of up to this many rows are read by polars' in-memory engine: the
# default (streaming) engine costs about a millisecond more to set up each
# query, most of a small fit's time, and pays that back only on large frames.
_IN_MEMORY_ROWS = 50_000


def frame_rows(frame) -> int | None:
    """The rows of a DataFrame; None for a LazyFrame, whose size is not known before it runs."""
    return frame.height if isinstance(frame, pl.DataFrame) else None


def query_engine(*rows) -> str:
    """The polars engine for queries over frames of `rows` rows (`frame_rows`)."""
    small = all(r is not None and r <= _IN_MEMORY_ROWS for r in rows)
    return "in-memory" if small else "auto"


def check_frame(frame, argument: str) -> None:
    # Anything else fails later with "has no attribute 'lazy'", which names
    # neither the argument nor the remedy.
    if not isinstance(frame, (pl.DataFrame, pl.LazyFrame)):
        raise TypeError(
            f"{argument} must be a Polars DataFrame or LazyFrame; got "
            f"{type(frame).__module__}.{type(frame).__qualname__}."
            + non_polars_message(frame, argument)
        )


def column_name(value, argument: str, optional: bool = False):
    """`value` as the name of the one column given as `argument`: a str (or
    None where `optional`)."""
    # A list of one name would otherwise fail as an unhashable key, and an
    # expression would be looked up by its text; neither names the argument.
    # Only None means no column: an empty text is a name like any other,
    # refused as a missing column, not taken for an absent argument.
    if isinstance(value, str) or (optional and value is None):
        return value
    raise TypeError(f"{argument} takes one column name (a str); got {shown_value(value)}.")


def area_column(area) -> str:
    """The name of the area column: `area` itself, the name of a term (a
    Feature or RE); a number names the column of its text (area=3 reads the
    column "3")."""
    name = area.name if hasattr(area, "name") else area
    if isinstance(name, str):
        return name
    # A polars expression has a `name` that is no text; a list, tuple, set
    # or array holds several values, or none; None names no column (its
    # text would send the fit looking for a column 'None').
    if (area is None or hasattr(area, "name") or hasattr(area, "__iter__")
            or hasattr(area, "__len__")):
        raise TypeError(
            f"area takes one column name (a str, or a term such as Feature or RE); got "
            f"{shown_value(area)}."
        )
    return str(area)


def model_columns(area_col: str, y: str, x) -> list[tuple[str, str]]:
    """The (argument, column) pairs of the area, outcome and covariates, in that order."""
    return [("area", area_col), ("y", y), *(("x", c) for c in covariate_columns(x))]


def check_columns(lf: pl.LazyFrame, wanted, frame: str, title: str, code=None) -> None:
    """Refuse (argument, column) pairs whose column the frame lacks, by its schema."""
    # Checked before any query is built: polars' own error names only the
    # column, after a page of query plan and a guess at a similar name.
    detail = missing_columns_detail(lf.collect_schema().names(), wanted, frame)
    if detail:
        raise ModelError(title=title, detail=detail, code=code)


def check_area_column(lf: pl.LazyFrame, area_col: str, frame: str) -> None:
    """Refuse an area column whose values cannot be codes: Python objects,
    lists, arrays and structs, which polars can neither compare as text nor
    standardise (it fails with an error that names no argument)."""
    dtype = lf.collect_schema()[area_col]
    if dtype == pl.Object or dtype.is_nested():
        raise ModelError(
            title="Invalid area column",
            detail=(
                f"The area column '{area_col}' of {frame} holds {dtype} values, which cannot "
                "serve as area codes. Give each area a number or a text code."
            ),
        )


def resolve_covariates(x, lf: pl.LazyFrame):
    """Covariate expressions and names, the caller's column behind each name, and the Cat terms.

    A categorical term's dummies are named after their levels; messages
    about them name the column they come from.
    """
    exprs, names, sources, cats = [], [], {}, []
    for item in covariate_terms(x):
        item_exprs, item_names = resolve_model_features([item], lf)
        exprs += item_exprs
        names += item_names
        for name in item_names:
            sources.setdefault(name, term_column(item))
        if isinstance(item, Cat) and hasattr(item, "name"):
            cats.append(item)
    return exprs, names, sources, cats


def unused_name(base: str, taken) -> str:
    """`base`, or `base` behind as many underscores as make it a name none of
    `taken` has: a working column of the fits' own beside the caller's
    columns, whatever the caller named them."""
    taken = set(taken)
    while base in taken:
        base = "_" + base
    return base


def as_float64(schema, columns) -> list[pl.Expr]:
    """Casts to Float64 of the numeric (and Boolean) `columns` of `schema`
    that are not Float64 already.

    Computed in a Float32 column's own type, a covariate less its centre or
    its area's mean keeps 24 bits: with an offset of 1e5 its spread loses
    the digits the float64 copy of the same values keeps. An integer column
    is cast as its float64 copy would be. Other types are left to the
    checks that name them."""
    return [pl.col(c).cast(pl.Float64) for c in dict.fromkeys(columns)
            if schema[c] != pl.Float64 and _numeric(schema[c])]


def log_dropped_rows(log, dropped: int, total: int, rows: str, columns: str,
                     consequence: str = "", warn: bool = False) -> None:
    """One line on `log` saying that drop_nulls=True dropped `dropped` of
    the `total` `rows` ("rows of the sample") for a null in `columns`, and
    what follows from it; nothing when it dropped none.

    A warning with `warn`, where the rows dropped change the population
    (its areas' sizes, the units the EBP simulates), else an info: dropped
    without a word, a census's units would leave every area smaller than
    the caller's census, and nothing would say why."""
    if not dropped:
        return
    message = (
        f"drop_nulls=True dropped {dropped} of {total} {rows}, which hold a null in the "
        f"{columns} columns{consequence}."
    )
    (log.warning if warn else log.info)(message)


def check_distinct_names(area_col, y, feature_names, sources, pop_size=None,
                         variance=None) -> None:
    # Two selections under one name end in polars' DuplicateError with its
    # query plan; name the clash instead.
    roles = [(area_col, "the area column"), (y, "the outcome")]
    roles += [(name, f"a covariate (from {sources[name]!r})" if sources[name] != name
               else "a covariate") for name in feature_names]
    if pop_size is not None:
        roles.append((pop_size, "pop_size"))
    if variance is not None:
        roles.append((variance, "the sampling variance"))
    seen = {}
    for name, role in roles:
        if name in seen:
            uses = (f"twice as {role}" if seen[name] == role
                    else f"twice: as {seen[name]} and as {role}")
            raise ModelError(
                title="Duplicate columns",
                detail=(
                    f"Column {name!r} is used {uses}. Each column can play one part in the "
                    "model; drop it from x or name another column."
                ),
            )
        seen[name] = role


# ---------------------------------------------------------------------------
# Numeric and finite values
# ---------------------------------------------------------------------------


def _numeric(dtype) -> bool:
    """Whether a column of `dtype` holds numbers the fits read (Booleans and
    all-null columns too, as 0/1 and as missing values)."""
    return dtype.is_numeric() or dtype in (pl.Boolean, pl.Null)


def check_numeric(schema, y, feature_names, sources, frame: str) -> None:
    # Text and categorical columns would fail inside numpy ("could not convert
    # string to float"); a categorical covariate needs its dummies.
    if y is not None and not _numeric(schema[y]):
        role = "pop_size" if frame == "pop_data" else "The outcome"
        raise ModelError(
            title="Non-numeric column",
            detail=f"{role} {y!r} in {frame} holds {schema[y]} values; it must be numeric.",
        )
    bad = [name for name in feature_names if not _numeric(schema[name])]
    if bad:
        shown = ", ".join(f"{sources[name]!r} ({schema[name]})" for name in bad)
        which = f"Covariate {shown} in {frame} is" if len(bad) == 1 else (
            f"Covariates {shown} in {frame} are")
        raise ModelError(
            title="Non-numeric column",
            detail=(
                f"{which} not numeric. Covariates must be numeric; "
                f"pass a categorical column as Cat({sources[bad[0]]!r}) to get one 0/1 "
                "column per level."
            ),
        )


def unusable_columns(df: pl.DataFrame, names: Sequence[str]) -> list[str]:
    # A null, NaN or infinite value reaches the optimiser as a NaN loss, which
    # surfaces much later as a non-convergence that points nowhere near the
    # data. Integer and decimal columns can only hold nulls. One query for
    # all columns: a query per column costs more than its scan.
    names = list(dict.fromkeys(names))
    if not names:
        return []
    schema = df.schema

    def unusable(name):
        col = pl.col(name)
        bad = col.null_count() > 0
        if schema[name].is_float():
            bad = bad | ~col.is_finite().all()
        return bad.alias(name)

    flags = df.select([unusable(name) for name in names]).row(0)
    return [name for name, bad in zip(names, flags) if bad]


def named(names, sources) -> str:
    """The caller's columns behind `names`, quoted, each once."""
    return ", ".join(f"'{c}'" for c in dict.fromkeys(sources.get(n, n) for n in names))


def check_values(df: pl.DataFrame, columns, sources) -> None:
    """Refuse a null, NaN or infinite value in the sample's `columns`, naming the caller's columns."""
    # A null, NaN or infinite value reaches the optimiser as a NaN loss and
    # surfaces as a non-convergence that points nowhere near the data.
    unusable = unusable_columns(df, columns)
    if unusable:
        raise ModelError(
            title="Input data contains NaNs",
            detail=f"Missing or non-finite values found in {named(unusable, sources)}. "
            + NON_FINITE,
        )


def finite_matrix(df: pl.DataFrame, columns, sources) -> np.ndarray:
    """`columns` as one float64 matrix, refusing a null, NaN or infinite value
    as `check_values` does, naming the caller's columns."""
    if not columns:
        return np.empty((df.height, 0))
    # Column by column: a selection of the frame would run one more query.
    # A null count is known without a pass, and the numbers are checked in
    # one; only a bad value costs the query that names its columns.
    if any(df.get_column(c).null_count() for c in columns):
        check_values(df, columns, sources)
    values = np.column_stack([np.asarray(df.get_column(c).to_numpy(), dtype=np.float64)
                              for c in columns])
    if not np.isfinite(values).all():
        check_values(df, columns, sources)
    return values


def population_problems(df: pl.DataFrame, feature_names, pop_size=None) -> list[str]:
    """The covariates with a null or non-finite value, and a size column with a null or NaN."""
    bad = unusable_columns(df, feature_names)
    if pop_size is not None:
        # Infinite, zero and negative sizes are reported per area later.
        sizes = df.get_column(pop_size)
        if sizes.null_count() or (sizes.dtype.is_float() and sizes.is_nan().any()):
            bad.append(pop_size)
    return bad


def check_population_values(bad, sources) -> None:
    # A missing or non-finite population value would make its area's
    # prediction NaN, or, in a simulated census, a unit at 0 that counts as
    # poor; nulls are dropped with drop_nulls=True, as in the sample.
    if bad:
        raise ModelError(
            title="Input data contains NaNs",
            detail=(
                f"Missing or non-finite values found in population column(s) "
                f"{named(bad, sources)} of pop_data. " + NON_FINITE
            ),
        )


def level_queries(cats, pop_lf: pl.LazyFrame, sample_lf: pl.LazyFrame) -> list[pl.LazyFrame]:
    """The distinct non-null levels of each categorical term's column: population, then sample."""
    return [
        lf.select(pl.col(cat.name).drop_nulls().unique())
        for lf in (pop_lf, sample_lf)
        for cat in cats
    ]


def census_keys(smp_values: pl.Series, pop_values: pl.Series):
    """The value of each level of a categorical column in the census's type
    (`smp_values`: the sample's distinct values; None for a level no census
    value is), and each census value (`pop_values`: its distinct values) as
    it is matched with them.

    Two float columns are matched at the narrower one's width, as the
    census's dummies compare them (`census_dummies`); any other census
    value is matched as it is, with the census type's own value of each
    level (`census_level`)."""
    width = narrower_float(smp_values.dtype, pop_values.dtype)
    if smp_values.dtype.is_float() and pop_values.dtype.is_float():
        return level_values(smp_values, width), level_values(pop_values, width)
    keys = [census_level(level, smp_values.dtype, pop_values.dtype)
            for level in level_values(smp_values)]
    return keys, exact_values(pop_values)


def merged_levels(levels, keys) -> list[list]:
    """The `levels` of a categorical column that have one census value
    (`keys`, from `census_keys`), each such group in level order, the groups
    by their first level."""
    groups = {}
    for level, key in zip(levels, keys):
        if key is not None:
            groups.setdefault(key, []).append(level)
    return sorted((sorted(g) for g in groups.values() if len(g) > 1), key=lambda g: g[0])


def _group_text(group) -> str:
    """Levels one census value stands for, as a message names them: all of
    them, or the first ten of a longer run of codes and how many more."""
    texts = [repr(level) for level in group]
    if len(texts) > 10:
        return listed(texts)
    return ", ".join(texts[:-1]) + f" and {texts[-1]}"


def check_level_types(cats, sample_schema, pop_schema) -> None:
    """Refuse a categorical term whose columns in the sample and pop_data
    hold types whose values do not compare (`levels_compare`); a column
    either frame lacks is left to the check of the columns."""
    for cat in cats:
        if cat.name not in sample_schema or cat.name not in pop_schema:
            continue
        smp_dtype, pop_dtype = sample_schema[cat.name], pop_schema[cat.name]
        if not levels_compare(smp_dtype, pop_dtype):
            # Text is never read as numbers: "007" and 7 may or may not be
            # one code, and only the caller knows which.
            raise ModelError(
                title="Categories of incomparable types",
                detail=(
                    f"The categorical term Cat({cat.name!r}) holds {smp_dtype} values in the "
                    f"sample and {pop_dtype} values in pop_data, which cannot be matched as "
                    "levels. Cast one column to the other's type, so that both frames hold "
                    "its levels alike."
                ),
            )


def check_population_levels(cats, levels) -> None:
    """`levels`: the frames of `level_queries`, population first."""
    # Dummies are made from the sample's levels: a population unit of a level
    # the sample lacks would get 0 in every dummy, that is the reference
    # level, without a word.
    pop_levels, sample_levels = levels[: len(cats)], levels[len(cats):]
    # A NaN level would be taken for the reference level, as a plain
    # covariate's NaN is refused.
    check_population_values(
        [cat.name for cat, pop in zip(cats, pop_levels)
         if pop.dtypes[0].is_float() and not pop.get_column(cat.name).is_finite().all()],
        {},
    )
    for cat, pop, smp in zip(cats, pop_levels, sample_levels):
        pop_values, smp_values = pop.get_column(cat.name), smp.get_column(cat.name)
        keys, pop_keys = census_keys(smp_values, pop_values)
        known = {key for key in keys if key is not None}
        unknown = [label for label, key in zip(
            level_labels(level_values(pop_values), pop_values.dtype), pop_keys)
            if key not in known]
        if unknown:
            shown = listed(repr(lv) for lv in sorted(unknown, key=str))
            types = ""
            if smp_values.dtype != pop_values.dtype:
                types = (f" (the sample's column is {smp_values.dtype}, pop_data's "
                         f"{pop_values.dtype})")
            raise ModelError(
                title="Unknown category in population",
                detail=(
                    f"Level(s) {shown} of the categorical term Cat({cat.name!r}) occur in "
                    f"pop_data but not in the sample{types}, so the model has no coefficient "
                    "for them. Merge them into a level the sample has, or drop those "
                    "population rows."
                ),
            )
        # A census column that holds the sample's levels at less precision
        # (a narrower float; a float against integer or decimal codes beyond
        # its precision): two sample levels that are one value there (0.1
        # and 0.1000000000001 in Float32, 16777216 and 16777217 in Float32)
        # would both be 1 for each census unit of that value, or count it as
        # the level that is not the reference.
        merged = merged_levels(level_values(smp_values), keys)
        if merged:
            shown = listed((_group_text(group) for group in merged), sep="; ")
            raise ModelError(
                title="Indistinguishable categories in population",
                detail=(
                    f"Levels {shown} of the categorical term Cat({cat.name!r}) differ in the "
                    f"sample but are one value in pop_data's narrower column (the sample's "
                    f"column is {smp_values.dtype}, pop_data's {pop_values.dtype}), so the "
                    "census cannot tell its units of one level from another's. Merge them "
                    "into one level in the sample, or give pop_data the column at the "
                    "sample's precision."
                ),
            )


def check_census_levels(cats, data: pl.LazyFrame, rows, pop_data) -> None:
    """Refuse a categorical term whose census column does not hold the
    sample's levels: of a type that does not compare with the sample's
    (`check_level_types`), NaN, no sample level, or one value for two sample
    levels (`check_population_levels`).

    `data` is the sample, of `rows` rows where known (`frame_rows`), and
    `pop_data` the census. Only the distinct values of each term's column
    are read, in one query over both frames: a census refused for its
    levels costs no fit, nor the reading of the rest of it. A column either
    frame lacks is left to the check of the columns."""
    if not cats:
        return
    pop_lf = pop_data.lazy()
    sample_schema, pop_schema = data.collect_schema(), pop_lf.collect_schema()
    check_level_types(cats, sample_schema, pop_schema)
    cats = [cat for cat in cats if cat.name in sample_schema and cat.name in pop_schema]
    if cats:
        levels = pl.collect_all(level_queries(cats, pop_lf, data),
                                engine=query_engine(rows, frame_rows(pop_data)))
        check_population_levels(cats, levels)


def check_finite(value, name: str) -> None:
    """A numeric argument that must be finite (None, where allowed, is passed over)."""
    if value is None:
        return
    try:
        finite = bool(np.isfinite(value))
    except (TypeError, ValueError):
        return  # not one number: left to the arithmetic that uses it
    if not finite:
        raise ValueError(f"{name} must be a finite number; got {name}={value!r}.")


# ---------------------------------------------------------------------------
# Counts and the random state
# ---------------------------------------------------------------------------


# Replicates and Monte Carlo populations: each one's random key is drawn
# before the first one runs and held in memory until the last (up to 24 bytes
# apiece), so the count is bounded by memory, not by precision: at this count
# a bootstrap's relative Monte Carlo error, about sqrt(2 / n_reps), is below
# 0.05 % of its MSE.
MAX_DRAWS = 2**24
# The optimisers count their iterations in 32-bit integers; a larger limit
# wraps around to a negative one.
MAX_ITER = 2**31 - 1


_TOO_MANY_DRAWS = (
    "the random key of every draw is made before the first one runs and held in memory; at "
    "this count the Monte Carlo error is already below 0.05 % of the estimate"
)


def check_count(value, name: str, minimum: int, purpose: str = "",
                maximum: int = MAX_DRAWS, why: str = _TOO_MANY_DRAWS) -> int:
    """An int from `minimum` to `maximum` (replicates, Monte Carlo
    populations, iterations), returned as a Python int."""
    # One rule for every count, as for the random state: an int (a numpy
    # integer too), never a float, whole (20.0) or not (2.5, NaN), nor a
    # bool. A float would otherwise surface as a shape error deep inside
    # jax, and a negative count as a result with no replicate.
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        shown = f" {float(value)!r}" if isinstance(value, (float, np.floating)) else ""
        raise TypeError(f"{name} must be an int{purpose}; got {type(value).__name__}{shown}.")
    # A numpy integer keeps its width in arithmetic: an np.uint8 count of
    # 200 times 3 wraps to 88, an np.int16 one times a census's cells
    # overflows. Taken as a Python int it gives the results of the same int.
    value = int(value)
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}{purpose}; got {name}={value!r}.")
    if value > maximum:
        raise ValueError(
            f"{name} must be at most {maximum}{purpose}; got {name}={value!r}: {why}."
        )
    return value


def check_search(tol, max_iter) -> int:
    """The optimiser's tolerance (a finite number above 0) and iteration
    limit; returns the limit as a Python int."""
    # A NaN or negative tolerance never stops the search, and a zero one
    # only at the iteration limit; either ends as a non-convergence that
    # names neither argument.
    if isinstance(tol, (bool, np.bool_)) or not isinstance(tol, (int, float, np.integer,
                                                                  np.floating)):
        raise TypeError(f"tol must be a number; got {type(tol).__name__}.")
    if not np.isfinite(tol) or tol <= 0:
        raise ValueError(f"tol must be a finite number above 0; got tol={tol!r}.")
    return check_count(max_iter, "max_iter", 1, maximum=MAX_ITER,
                       why="the optimiser counts its iterations in 32-bit integers")


def random_state(rstate):
    """`rstate` checked before any work: None, a numpy Generator or
    RandomState, or a whole number in [0, 2**63), a numpy integer given as int."""
    if isinstance(rstate, np.integer):
        rstate = int(rstate)
    if rstate is not None and not isinstance(rstate, (np.random.Generator,
                                                      np.random.RandomState)):
        # Raises, naming rstate, for a bool, a number out of range or any
        # other type.
        seed_from_random_state(rstate)
    return rstate


def random_seed(rstate) -> int:
    """The seed of a random state that `random_state` has passed."""
    # A plain integer is the seed itself; any other random state goes
    # through the survey package, and None draws from numpy's global
    # generator.
    if rstate is None:
        return np.random.randint(0, 1073741824)
    if isinstance(rstate, int):
        return rstate
    return seed_from_random_state(rstate)


# ---------------------------------------------------------------------------
# Population sizes
# ---------------------------------------------------------------------------


def empty_population(drop_nulls: bool) -> str:
    return (
        "pop_data has no rows"
        + (" left after dropping nulls" if drop_nulls else "")
        + ", so there is no area to predict."
    )


def check_population_sizes(N_i, n_i, pop_areas, area_label, pop_size=None) -> None:
    """Refuse areas whose population size is not finite, not above 0 or below
    their sample size n: sizes given in the column `pop_size`, or with
    `pop_size` None the unit counts of a census, where a census of at most
    one unit per area stands for an infinite population and is not checked."""
    if pop_size is None and N_i.max() <= 1:
        return
    # A size of 0 or below would silently switch the bootstrap to an infinite
    # population, and one below the sample count gives a sampled share above
    # 1 (the bootstrap's truth would mix more sampled units than the area
    # has): both make the MSE wrong, not just imprecise.
    bad = np.flatnonzero(~np.isfinite(N_i) | (N_i <= 0) | (N_i < n_i))
    if not len(bad):
        return
    n_format = "d" if pop_size is None else "g"
    sizes = N_i.astype(np.int64) if pop_size is None else N_i
    shown = listed(
        f"{area_label[pop_areas[i]]!r} (N={sizes[i]:{n_format}}, n={int(n_i[i])})" for i in bad
    )
    if pop_size is None:
        detail = (
            f"The census in pop_data has fewer units (N) than the sample (n) in {len(bad)} "
            f"area(s): {shown}. Each area's census must hold at least its sampled "
            "units; a census of at most one row per area is read as an infinite population."
        )
    else:
        detail = (
            f"pop_size={pop_size!r} must be a finite number above 0 and at least the "
            f"area's sample size (n), but is not for {len(bad)} area(s): {shown}."
        )
    raise ModelError(title="Invalid population sizes", detail=detail)
