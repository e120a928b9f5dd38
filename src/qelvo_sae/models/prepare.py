"""Input checks, area codes and the fit's units that the area-level and
unit-level fits share.

Every check here runs before any fitting and raises an error that names the
argument, column or frame at fault. The last section carries the design and
outcome into the units the fits work in and their coefficients back.
"""

from __future__ import annotations

import re
from typing import NamedTuple, Sequence

import numpy as np
import polars as pl
from qelvo import ModelError, seed_from_random_state
from qelvo.core.terms import Cat

from qelvo_sae.core.utils import (
    NON_FINITE,
    covariate_columns,
    covariate_terms,
    level_values,
    listed,
    missing_columns_detail,
    non_polars_message,
    resolve_model_features,
    term_column,
)

# Column of the label frame that holds the caller's area value.
LABEL = "_qelvo_sae_area_label"
# Working columns of the standardisation: a code and its id.
_CODE, _ID = "_qelvo_sae_area_code", "_qelvo_sae_area_id"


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
    if isinstance(value, str) or (optional and value is None):
        return value
    raise TypeError(f"{argument} takes one column name (a str); got {_shown(value)}.")


def area_column(area) -> str:
    """The name of the area column: `area` itself, the name of a term (a
    Feature or RE), or the text of any other single value (3 names "3")."""
    name = area.name if hasattr(area, "name") else area
    if isinstance(name, str):
        return name
    # A polars expression has a `name` that is no text; a list, tuple, set
    # or array holds several values, or none.
    if hasattr(area, "name") or hasattr(area, "__iter__") or hasattr(area, "__len__"):
        raise TypeError(
            f"area takes one column name (a str, or a term such as Feature or RE); got "
            f"{_shown(area)}."
        )
    return str(area)


def _shown(value) -> str:
    """`value`'s type and a short text of it, for an error message."""
    # A polars expression's repr carries its address; its text is the
    # expression as written.
    text = str(value) if isinstance(value, pl.Expr) else repr(value)
    line = text.split("\n", 1)[0]
    if len(line) > 40 or line != text:
        line = line[:37] + "..."
    return f"{type(value).__name__} {line}"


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
    if pop_size:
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
    if pop_size:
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
        known = set(level_values(smp.get_column(cat.name)))
        unknown = [lv for lv in level_values(pop.get_column(cat.name)) if lv not in known]
        if unknown:
            shown = listed(repr(lv) for lv in sorted(unknown, key=str))
            raise ModelError(
                title="Unknown category in population",
                detail=(
                    f"Level(s) {shown} of the categorical term Cat({cat.name!r}) occur in "
                    "pop_data but not in the sample, so the model has no coefficient for "
                    "them. Merge them into a level the sample has, or drop those "
                    "population rows."
                ),
            )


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
# Area ids and area codes
# ---------------------------------------------------------------------------


# A code that is a number: a sign, digits with at most one point, and an
# exponent of at most three digits (any float prints within that). ASCII
# digits only.
_NUMBER = re.compile(r"([+-]?)([0-9]*)\.?([0-9]*)(?:[eE]([+-]?[0-9]{1,3}))?")


def _area_id(code: str | None) -> str | None:
    """The standardised id of one code's text: a number written the one way,
    any other text as it is, without surrounding blanks.

    A number loses its plus sign, its leading zeros before the point, its
    trailing zeros after it, a point without a fraction and its exponent
    ("-07", "+7.00" and "7e0" give "-7", "7" and "7"; "1e3" gives "1000",
    "00.50" "0.5"; -0 is 0). The digits are only moved, never rounded: two
    codes get one id exactly when they are the same number.
    """
    if code is None:
        return None
    text = code.strip()
    match = _NUMBER.fullmatch(text)
    if match is None or not (match[2] or match[3]):
        return text
    sign, whole, fraction, exponent = match.groups()
    digits = whole + fraction
    significant = digits.lstrip("0")
    # The point sits after `point` of the significant digits.
    point = len(whole) + int(exponent or 0) - (len(digits) - len(significant))
    significant = significant.rstrip("0")
    if not significant:
        return "0"
    if point <= 0:
        magnitude = "0." + "0" * -point + significant
    elif point >= len(significant):
        magnitude = significant + "0" * (point - len(significant))
    else:
        magnitude = significant[:point] + "." + significant[point:]
    return "-" + magnitude if sign == "-" else magnitude


def _is_text(dtype) -> bool:
    return dtype in (pl.String, pl.Categorical) or isinstance(dtype, pl.Enum)


def _byte_ids(codes: list) -> list:
    """The standardised id of every code of `codes` (bytes or None).

    Bytes that spell UTF-8 text are that text, standardised as text is (b"007"
    is the area 7, as in a text column); any other bytes spell no text and
    match no text code: their id is their hex digits after a blank, which no
    standardised text starts with."""
    ids = []
    for code in codes:
        try:
            ids.append(None if code is None else _area_id(code.decode("utf-8")))
        except UnicodeDecodeError:
            ids.append(" " + code.hex())
    return ids


def _as_code(col: str, dtype) -> pl.Expr:
    """The column `col` of type `dtype` as the codes `_code_ids` takes: numbers
    and bytes as they are, a duration as its ISO 8601 text (P1DT2H, whatever
    its time unit; polars casts no duration to text), anything else as text."""
    if dtype.is_float() or dtype == pl.Binary:
        return pl.col(col)
    if dtype == pl.Duration:
        return pl.col(col).dt.to_string("iso")
    return pl.col(col).cast(pl.Utf8)


def _code_ids(codes: pl.LazyFrame, dtype) -> pl.LazyFrame:
    """`codes`, distinct codes of type `dtype` in the column _CODE (`_as_code`),
    with their standardised ids (_ID; null for a NaN)."""
    if dtype == pl.Binary:
        ids = pl.col(_CODE).map_batches(
            lambda codes: pl.Series(_byte_ids(codes.to_list()), dtype=pl.Utf8),
            return_dtype=pl.Utf8,
            is_elementwise=True,
        )
        return codes.with_columns(ids.alias(_ID))
    text = pl.col(_CODE).cast(pl.Utf8)
    if dtype.is_float():
        # A NaN id is a missing id, like a null, not an area called "NaN".
        text = pl.when(pl.col(_CODE).is_nan()).then(pl.lit(None, pl.Utf8)).otherwise(text)
    ids = text.map_batches(
        lambda texts: pl.Series([_area_id(t) for t in texts.to_list()], dtype=pl.Utf8),
        return_dtype=pl.Utf8,
        is_elementwise=True,
    )
    return codes.with_columns(ids.alias(_ID))


def standardize_area_col(lf: pl.LazyFrame, col: str) -> pl.LazyFrame:
    """Robustly standardizes area ID column."""
    # Sample and population often spell the same area differently (7, "007",
    # 7.0, " 7 ", "+7", "7.00", "7e0"); every join and grouping runs on this
    # standardised text. Only numbers are harmonised: dropping a ".0" or
    # leading zeros from a text code ("R3.0", "00A") could merge it with
    # another area's code.
    schema = lf.collect_schema()
    dtype = schema[col]
    if dtype.is_integer():
        # An integer's text is already written the one way.
        return lf.with_columns(pl.col(col).cast(pl.Utf8))
    # The text work runs once per distinct code, not once per row (a census
    # has millions of rows and a few hundred areas), and is joined back,
    # under working names apart from every column of the caller's in `lf`.
    codes = _as_code(col, dtype).alias(_CODE)
    ids = _code_ids(lf.select(codes.drop_nulls().unique()), dtype)
    code = unused_name(_CODE, schema.names())
    ident = unused_name(_ID, [*schema.names(), code])
    return (
        lf.with_columns(codes.alias(code))
        .join(ids.rename({_CODE: code, _ID: ident}), on=code, how="left",
              maintain_order="left")
        .with_columns(pl.col(ident).alias(col))
        .drop(code, ident)
    )


def area_keys(codes: pl.Series) -> pl.Series:
    """The standardised id of every code of `codes`, as `standardize_area_col`
    gives it; codes of a type that is neither a number, text nor bytes
    (dates, durations) have one spelling and are their own ids."""
    if codes.dtype.is_integer():
        return codes.cast(pl.Utf8)
    if codes.dtype == pl.Binary:
        return pl.Series(codes.name, _byte_ids(codes.to_list()), dtype=pl.Utf8)
    if not (codes.dtype.is_float() or _is_text(codes.dtype)):
        return codes
    text = codes.cast(pl.Utf8)
    if codes.dtype.is_float():
        text = text.set(codes.is_nan(), None)
    return pl.Series(codes.name, [_area_id(t) for t in text.to_list()], dtype=pl.Utf8)


def nan_ids_as_null(lf: pl.LazyFrame, col: str) -> pl.LazyFrame:
    """`lf` with a NaN id of `col` made null: a missing id, refused as one and
    dropped by drop_nulls, as in `standardize_area_col`."""
    if lf.collect_schema()[col].is_float():
        return lf.with_columns(pl.col(col).fill_nan(None))
    return lf


def area_codes(lf: pl.LazyFrame, col: str) -> pl.LazyFrame:
    """The distinct codes of `col` as text when they are text (none when they
    are numbers, dates or the like, which cannot be mistaken), for
    `check_area_codes`."""
    if not _is_text(lf.collect_schema()[col]):
        return pl.LazyFrame(schema={col: pl.Utf8})
    return lf.select(pl.col(col).cast(pl.Utf8).unique())


def check_area_codes(codes: pl.Series, area_col: str, frame: str) -> None:
    """Refuse text codes of one frame that differ only by leading zeros or a
    trailing ".0" but are not numbers, which are kept apart ("R3", "R3.0")."""
    # Kept apart they would be two areas where the caller may mean one;
    # merged, two areas would be pooled. Neither is safe to guess.
    if not _is_text(codes.dtype):
        return
    groups: dict = {}
    for code in codes.cast(pl.Utf8).unique().to_list():
        if code is None:
            continue
        text = code.strip()
        key = re.sub(r"^0+(\d)", r"\1", re.sub(r"\.0$", "", text, count=1), count=1)
        groups.setdefault(key, {}).setdefault(_area_id(text), set()).add(text)
    clashes = [sorted(set().union(*ids.values())) for _, ids in sorted(groups.items())
               if len(ids) > 1]
    if not clashes:
        return
    shown = listed((", ".join(repr(c) for c in group) for group in clashes), sep="; ")
    raise ModelError(
        title="Ambiguous area codes",
        detail=(
            f"The area column '{area_col}' of {frame} holds codes that differ only in "
            f"leading zeros or a trailing '.0' but are not numbers: {shown}. Only "
            "numeric codes are matched across such spellings (7, 007 and 7.0 are one "
            "area); give each area a single code."
        ),
    )


def check_area_ids(n_null_areas: int, area_col: str, frame: str) -> None:
    """Refuse null ids (NaN ids count as null); in a population they would
    form an area of their own, predicted under the label None."""
    if n_null_areas:
        raise ModelError(
            title="Missing area ids",
            detail=(
                f"The area column '{area_col}' has {n_null_areas} null value(s) in "
                f"{frame}. Set drop_nulls=True or fill them."
            ),
        )


def area_labels(lf: pl.LazyFrame, col: str) -> pl.LazyFrame:
    """Map each standardized area id back to the caller's value, in the caller's dtype."""
    # Distinct values first, so the text operations run once per area rather
    # than once per row.
    distinct = lf.select(pl.col(col).unique().sort()).with_columns(
        pl.col(col).alias(label_column(col))
    )
    return standardize_area_col(distinct, col).unique(
        subset=col, keep="first", maintain_order=True
    )


def label_column(col: str) -> str:
    """The column of `area_labels`' frame that holds the caller's values:
    LABEL, or a name apart from the area column `col` if that is LABEL."""
    return unused_name(LABEL, [col])


def label_map(labels: pl.DataFrame, col: str) -> dict:
    return dict(zip(labels[col].to_list(), labels[label_column(col)].to_list()))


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


# ---------------------------------------------------------------------------
# Units of the fit
# ---------------------------------------------------------------------------


# A column whose values all lie within this share of their largest size of
# each other is constant: its spread is rounding (0.1 is not exact in
# binary, and its standard deviation comes out about 1e-17, not 0).
_CONSTANT_RTOL = 64 * np.finfo(np.float64).eps


def identified_columns(X_raw: np.ndarray, intercept: bool, rtol: float) -> np.ndarray:
    """Which covariates the design identifies, as a mask over the columns of `X_raw`.

    The columns are taken in their order, after the intercept when there is
    one: a column is kept when, centred (with an intercept) and scaled to
    unit length, it leaves more than `rtol` of its length outside the span
    of the intercept and the columns kept before it. So in each set of
    aliased columns the first one in the caller's order stays and carries
    the coefficient of the design without the others, as R's lm does. A
    zero column is never kept, and with an intercept neither is a constant
    one, whatever its value.
    """
    n, k = X_raw.shape
    keep = np.zeros(k, dtype=bool)
    # The orthonormal basis so far, one vector over the units per row: its
    # first `m` rows, each contiguous, and none copied when one is added.
    basis = np.empty((k + 1, n))
    m = 0
    if intercept and n:
        basis[0] = 1.0 / np.sqrt(n)
        m = 1
    for j in range(k):
        x = X_raw[:, j]
        size = float(np.max(np.abs(x))) if n else 0.0
        if size == 0.0:
            continue
        constant = float(np.max(x) - np.min(x)) <= _CONSTANT_RTOL * size
        if constant and intercept:
            continue
        if constant:
            c = np.full(n, 1.0 / np.sqrt(n))
        else:
            c = x - np.mean(x) if intercept else x
            c = c / _length(c)
        # Gram-Schmidt twice: once more restores the orthogonality the first
        # pass loses to rounding.
        r = _project_out(basis[:m], _project_out(basis[:m], c))
        length = _length(r)
        if length <= rtol:
            continue
        keep[j] = True
        basis[m] = r / length
        m += 1
    return keep


# The products and lengths over the units run in numpy's own loops, not in
# BLAS: over more than a few thousand units a BLAS product or norm wakes
# threads that keep spinning after it returns, and take the cores from the
# host work after the fit (reading a census took twice as long).


def _project_out(basis: np.ndarray, c: np.ndarray) -> np.ndarray:
    """`c` less its projection on the orthonormal rows of `basis`."""
    return c - np.einsum("j,ji->i", np.einsum("ji,i->j", basis, c), basis)


def _length(v: np.ndarray) -> float:
    return float(np.sqrt(np.einsum("i,i->", v, v)))


def warn_dropped_columns(log, names, keep, intercept: bool, rtol: float) -> None:
    """One warning on `log` naming the covariates of `names` that `keep` (from
    `identified_columns` with `rtol`) leaves out; nothing when it keeps them all.

    A dropped covariate is reported with estimate 0 and no standard error,
    which without a word reads like a covariate that was fitted and had no
    effect."""
    dropped = [name for name, k in zip(names, keep) if not k]
    if not dropped:
        return
    one = len(dropped) == 1
    shown = listed(f"'{name}'" for name in dropped)
    cutoff = f"{rtol:g}".replace("e-0", "e-")
    shape = "Centred and scaled" if intercept else "Scaled"
    span = ("the intercept and the covariates before it" if intercept
            else "the covariates before it")
    kind = "a constant" if intercept else "a column of zeros"
    log.warning(
        f"The design does not identify {'covariate' if one else 'covariates'} {shown}: "
        f"dropping {len(dropped)} {'column' if one else 'columns'}; "
        f"{'its coefficient is' if one else 'their coefficients are'} reported as 0 with "
        f"no standard error, and the fit is that of the design without "
        f"{'it' if one else 'them'}. {shape} to unit length, less than {cutoff} of "
        f"{'it' if one else 'each'} lies outside the span of {span} in x ({kind}, or "
        "nearly a combination of those)."
    )


class Scaling(NamedTuple):
    """Location and scale of the outcome and of each covariate in the fit."""

    y_loc: float
    y_scale: float
    X_loc: np.ndarray
    X_scale: np.ndarray
    intercept: bool


def fit_units(X_raw: np.ndarray, y: np.ndarray, intercept: bool):
    """The design and outcome in the units the fit works in, and those units.

    With an intercept the outcome and covariates are centred and divided by
    their standard deviations: the intercept absorbs the centring. Without
    one the model has no free level, so nothing is centred and each column
    is divided by its root mean square. A zero scale becomes 1.0.
    """
    if intercept:
        y_loc, y_scale = float(np.mean(y)), float(np.std(y))
        X_loc, X_scale = np.mean(X_raw, axis=0), np.std(X_raw, axis=0)
    else:
        y_loc, y_scale = 0.0, float(np.sqrt(np.mean(y**2)))
        X_loc, X_scale = np.zeros(X_raw.shape[1]), np.sqrt(np.mean(X_raw**2, axis=0))
    if y_scale == 0:
        y_scale = 1.0
    X_scale = np.where(X_scale == 0, 1.0, X_scale)
    y_fit = (y - y_loc) / y_scale
    X_fit = (X_raw - X_loc) / X_scale
    if intercept:
        X_fit = np.column_stack([np.ones(len(y)), X_fit])
    return X_fit, y_fit, Scaling(y_loc, y_scale, X_loc, X_scale, intercept)


def to_caller_units(b_fit, basis, cov_basis, scaling):
    """Coefficients and their covariance of the fit carried back to the caller's units.

    With X_raw = X_fit M and y = y_loc + c y_fit: beta = M^-1 (c b + y_loc e_0)
    (without an intercept nothing was centred and M is diagonal). Solved in
    the fit's centred, standardised units, the GLS step depends on neither a
    covariate's offset nor its unit.

    The covariance comes from the fit's orthonormal basis: b = T g (`basis`
    T), with g's covariance `cov_basis` well conditioned, so Cov = c^2 A
    cov_basis A' with A = M^-1 T. Formed as M^-1 Cov_fit M^-T instead, the
    intercept's variance a' Cov_fit a (a = (1, -loc/scale)) would sum terms
    that grow as the inverse square of how far nearly collinear columns are
    apart, and cancel them to a small number: its digits go first, and at
    a share of 1e-9 it comes out negative. A row of A only cancels terms of
    the inverse of that share.
    """
    c = scaling.y_scale
    inv_scale = 1.0 / scaling.X_scale
    if scaling.intercept:
        k = len(inv_scale)
        M_inv = np.zeros((k + 1, k + 1))
        M_inv[0, 0] = 1.0
        M_inv[0, 1:] = -scaling.X_loc * inv_scale
        M_inv[1:, 1:] = np.diag(inv_scale)
        shift = np.zeros(k + 1)
        shift[0] = scaling.y_loc
    else:
        M_inv = np.diag(inv_scale)
        shift = np.zeros(len(inv_scale))
    beta_hat = M_inv @ (c * np.asarray(b_fit) + shift)
    A = c * (M_inv @ np.asarray(basis))
    beta_cov = A @ np.asarray(cov_basis) @ A.T
    return beta_hat, beta_cov
