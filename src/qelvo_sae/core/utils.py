import numbers
from decimal import Context, Decimal
from fractions import Fraction
from typing import List, Sequence, Tuple, Union

import numpy as np
import polars as pl
from qelvo.core.terms import Cat, Feature
from qelvo.errors.model_errors import ModelError


NON_FINITE = (
    "Ensure 'drop_nulls=True' or clean your data manually; 'drop_nulls' removes nulls "
    "but not NaN or infinite values."
)


def shown_value(value) -> str:
    """`value`'s type and a short text of it, for an error message."""
    # A polars expression's repr carries its address; its text is the
    # expression as written.
    text = str(value) if isinstance(value, pl.Expr) else repr(value)
    line = text.split("\n", 1)[0]
    if len(line) > 40 or line != text:
        line = line[:37] + "..."
    return f"{type(value).__name__} {line}"


# What `x` takes, the start of the refusal of anything else.
_X_TAKES = "x takes a column name (a str) or a term such as Feature or Cat, or a sequence of them"


def _covariate_term(item):
    """`item` checked as one covariate term: a column name (a str) or a term
    object, whose `name` is a str. Anything else without a `name` (a number,
    None, a 0-d array) names the column of its text."""
    if isinstance(item, (str, numbers.Number, np.bool_)):
        return item
    if hasattr(item, "__array__"):
        # A Series or an array is several values, not one column (its text,
        # "['x1' 'x2']", names none); a 0-d one is one value.
        if np.ndim(item) == 0:
            return item
    elif hasattr(item, "name"):
        # A term; a polars expression has a `name` that is no text.
        if isinstance(item.name, str):
            return item
    elif not hasattr(item, "__iter__"):
        # Any other collection would be looked up by a text that names no
        # column.
        return item
    raise TypeError(f"{_X_TAKES}; got {shown_value(item)}.")


def covariate_terms(x) -> List:
    """The terms of the covariates `x`: a list or tuple term by term, an array
    of names (a numpy array, a polars or pandas Series, a pandas Index) name
    by name, anything else (a name, a term object, a categorical term, a
    0-d array) as one term.

    Each term is a column name (a str), a term object (Feature, Cat) or a
    single value without a `name` (a number, None), which names the column
    of its text; a collection, an object whose `name` is not a str (a
    polars expression) and an array of more than one dimension are refused
    with a TypeError naming x."""
    if isinstance(x, (list, tuple)):
        items = list(x)
    elif isinstance(x, (str, numbers.Number, np.bool_)) or not hasattr(x, "__array__"):
        items = [x]
    else:
        # Read by numpy, so that any array of names (pandas' among them,
        # without importing pandas) gives its names as Python values; its
        # text would name one column that no frame has.
        values = np.asarray(x)
        if values.ndim > 1:
            raise TypeError(f"{_X_TAKES}; got {type(x).__name__} of shape {values.shape}.")
        # A 0-d array is one term, the value it holds.
        items = values.tolist() if values.ndim == 1 else [x]
    return [_covariate_term(item) for item in items]


def term_column(term) -> str:
    """The frame column a covariate term (of `covariate_terms`) reads: a name
    is itself, a term object gives its `name`, anything else its text."""
    if isinstance(term, str):
        return term
    return term.name if hasattr(term, "name") else str(term)


# Floats narrower than float64, by the numpy type that prints them shortest.
_NARROW_FLOATS = {pl.Float32: np.float32, pl.Float16: np.float16}
_FLOAT_BITS = {pl.Float16: 16, pl.Float32: 32, pl.Float64: 64}


def narrower_float(*dtypes):
    """The narrowest of `dtypes` where all are float types and it is
    narrower than Float64 (Float32 or Float16); None otherwise.

    Levels of two categorical columns of such types are compared at that
    width: a Float32 column's 0.1 and the same value widened to Float64
    (0.10000000149011612), or written as the decimal 0.1 in a Float64 column,
    are one level. Two Float64 columns, or a float against an integer or
    decimal column, compare exactly."""
    bits = [_FLOAT_BITS.get(dtype) for dtype in dtypes]
    if not bits or None in bits or min(bits) == 64:
        return None
    return dtypes[bits.index(min(bits))]


def _narrowed(value, narrow) -> float:
    """`value` as the float its shortest text in the numpy type `narrow` spells."""
    with np.errstate(over="ignore"):
        return float(str(narrow(value)))


def level_values(values: pl.Series, width=None) -> List:
    """The values of a categorical column as its levels: a Float32 (or Float16)
    value as the float its shortest text in that type spells (0.2, not
    0.20000000298023224), any other value as it is.

    So such a column's levels are named and matched as they were written:
    its dummy "c_0.2", a reference 0.2, and 0.2 in a Float64 column of the
    other frame are that level. With `width` (a narrow float type from
    `narrower_float`) a float column's values are taken at that width
    instead, whatever their own type.
    """
    narrow = _NARROW_FLOATS.get(values.dtype if width is None else width)
    if narrow is None or not values.dtype.is_float():
        return values.to_list()
    return [None if v is None else _narrowed(v, narrow) for v in values.to_list()]


def _reference_level(ref, dtype):
    """A reference level `ref` as a level of a column of `dtype`: on a Float32
    (or Float16) column a number is taken at that width, so the level 0.3 is
    named by 0.3 or by 0.30000001192092896, the value polars gives back."""
    narrow = _NARROW_FLOATS.get(dtype)
    if narrow is None or isinstance(ref, (bool, np.bool_)) or not isinstance(
            ref, (int, float, np.integer, np.floating)):
        return ref
    try:
        return _narrowed(ref, narrow)
    except (OverflowError, ValueError):
        return ref  # beyond any float: refused as a level the column lacks


def dummy_expression(column: str, level, name: str, width=None) -> pl.Expr:
    """The 0/1 column `name` of `level` of the categorical column `column`
    (null where the column is null), compared in the float type `width` when
    given (the column cast to it first)."""
    values = pl.col(column) if width is None else pl.col(column).cast(width)
    return (values == level).cast(pl.Float64).alias(name)


def dummy_level(column: str, name: str, dtype=pl.Float64):
    """The level of the dummy `name` of a categorical column `column` of
    `dtype`: its name is the column, "_" and the level's text, which for a
    number, a decimal, a Boolean or a text gives back that level exactly."""
    text = name[len(column) + 1:]
    if dtype.is_float():
        return float(text)
    if dtype.is_integer():
        return int(text)
    if dtype.base_type() == pl.Decimal:
        return Decimal(text)
    if dtype == pl.Boolean:
        return text == "True"
    return text


# Level types by what their values compare with: numbers with numbers,
# Booleans as the numbers 0 and 1 (but not as decimals, which polars does
# not compare with them), text only with text, whatever its type.
_COMPARABLE = {
    "text": {"text"},
    "integer": {"integer", "float", "decimal", "bool"},
    "float": {"integer", "float", "decimal", "bool"},
    "decimal": {"integer", "float", "decimal"},
    "bool": {"integer", "float", "bool"},
}


def _level_family(dtype):
    """The family of `_COMPARABLE` of a column of `dtype`; None for any other type."""
    base = dtype.base_type()
    if base in (pl.String, pl.Categorical, pl.Enum):
        return "text"
    if base == pl.Boolean:
        return "bool"
    if dtype.is_float():
        return "float"
    if dtype.is_integer():
        return "integer"
    if base == pl.Decimal:
        return "decimal"
    return None


def levels_compare(sample_dtype, census_dtype) -> bool:
    """Whether levels of a categorical column of `sample_dtype` can be
    matched with values of one of `census_dtype`. Text never matches a
    number, so codes read as text in one frame and as numbers in the other
    are no levels of each other; types outside the families of
    `_COMPARABLE` (dates, durations) match only their own type. A column of
    nulls only holds no level to match."""
    if pl.Null in (sample_dtype, census_dtype):
        return True
    families = _level_family(sample_dtype), _level_family(census_dtype)
    if None in families:
        return sample_dtype.base_type() == census_dtype.base_type()
    return families[1] in _COMPARABLE[families[0]]


def levels_by_value(sample_dtype, census_dtype) -> bool:
    """Whether a census column's levels are matched as the census type's own
    values of the sample's levels (`census_level`, `census_dummy_expression`):
    numbers or Booleans of two types, but for two floats, which compare at
    the narrower width."""
    families = {_level_family(sample_dtype), _level_family(census_dtype)}
    return (sample_dtype != census_dtype and families <= {"integer", "float", "decimal", "bool"}
            and families != {"float"})


def _exact_number(level) -> Decimal:
    """A numeric or Boolean level as the exact decimal it stands for: a
    float as its shortest text, the level as `level_values` names it."""
    if isinstance(level, (bool, np.bool_)):
        return Decimal(int(level))
    if isinstance(level, (float, np.floating)):
        return Decimal(repr(float(level)))
    return Decimal(level)


_FLOAT_TYPES = {pl.Float16: np.float16, pl.Float32: np.float32, pl.Float64: np.float64}
_INTEGERS = {pl.Int8: np.int8, pl.Int16: np.int16, pl.Int32: np.int32, pl.Int64: np.int64,
             pl.UInt8: np.uint8, pl.UInt16: np.uint16, pl.UInt32: np.uint32,
             pl.UInt64: np.uint64}
# The unsigned integer of each float's width, whose lowest bit is its last
# significand bit.
_UNSIGNED = {np.float16: np.uint16, np.float32: np.uint32, np.float64: np.uint64}


def _rounded_float(value: Fraction, kind):
    """`value` rounded to the nearest float of the numpy type `kind` (ties
    to the even one), as a Python float; None beyond its finite range.

    Rounded to float64 first and then to `kind`, a value can land on the
    wrong side of a midpoint of `kind`: the float64 result's neighbours in
    `kind` are compared with the exact value."""
    try:
        near = float(value)
    except OverflowError:
        return None
    with np.errstate(over="ignore"):
        near = kind(near)
    if not np.isfinite(near):
        return None
    candidates = [c for c in (np.nextafter(near, kind(-np.inf)), near,
                              np.nextafter(near, kind(np.inf))) if np.isfinite(c)]
    best = min(candidates, key=lambda c: (abs(Fraction(float(c)) - value),
                                          int(np.asarray(c).view(_UNSIGNED[kind])) & 1))
    return float(best)


def census_level(level, sample_dtype, census_dtype):
    """The value of a census column of `census_dtype` that is the level
    `level` (as `level_values` gives it) of a sample column of
    `sample_dtype`; None where no value of that type is it. Not for two
    float columns, which are matched at the narrower one's width
    (`narrower_float`) by their callers, census values and levels alike.

    A level is the census value of the same number: in a float census the
    level rounded to that float, in an integer census the level if it is a
    whole number in the type's range, in a decimal census the level if it
    is exact at that scale and precision, in a Boolean census True for 1
    and False for 0. Text and other types are their own values."""
    census, sample = _level_family(census_dtype), _level_family(sample_dtype)
    if census not in ("float", "integer", "decimal", "bool") or sample == "text":
        return level
    value = _exact_number(level)
    if census == "float":
        return _rounded_float(Fraction(value), _FLOAT_TYPES[census_dtype])
    if census == "decimal":
        scale = census_dtype.scale
        wide = Context(prec=max(len(value.as_tuple().digits), 1) + abs(value.as_tuple().exponent)
                       + scale + 2)
        at_scale = value.quantize(Decimal(1).scaleb(-scale), context=wide)
        if at_scale != value or len(at_scale.as_tuple().digits) > (census_dtype.precision or 38):
            return None
        return at_scale
    if value != value.to_integral_value():
        return None
    whole = int(value)
    if census == "bool":
        return {0: False, 1: True}.get(whole)
    info = np.iinfo(_INTEGERS[census_dtype])
    return whole if info.min <= whole <= info.max else None


def census_dummy_expression(column: str, level, name: str, sample_dtype,
                            census_dtype) -> pl.Expr:
    """The 0/1 column `name` of the sample level `level` for a census column
    of another type: the census column compared with the level's value in
    its own type (`census_level`), as a literal of that type, so that polars
    compares in the census's type and not in a supertype of both (an Int64
    column against a float compares in float64, which holds no integer
    beyond 2^53 exactly). Where no census value is the level, 0 (null where
    the census column is null)."""
    key = census_level(level, sample_dtype, census_dtype)
    if key is None:
        return pl.when(pl.col(column).is_not_null()).then(0.0).alias(name)
    return dummy_expression(column, pl.lit(key, dtype=census_dtype), name)


def resolve_model_features(
    x: Union[str, Feature, Sequence[Union[str, Feature]]],
    df_lazy: pl.LazyFrame,
) -> Tuple[List[pl.Expr], List[str]]:
    feature_exprs: List[pl.Expr] = []
    feature_names: List[str] = []
    for feat in covariate_terms(x):
        if not isinstance(feat, Cat) or not hasattr(feat, "name"):
            name = term_column(feat)
            feature_exprs.append(pl.col(name))
            feature_names.append(name)
        else:
            try:
                uniq = df_lazy.select(feat.name).unique().collect()
                values = uniq.get_column(feat.name).drop_nulls()
            except Exception as e:
                raise ModelError(title="Categorical Resolution Error", detail=str(e))
            if values.dtype.is_float() and not values.is_finite().all():
                # NaN would be a level of its own (and unorderable), where
                # the same column as a plain covariate is refused.
                raise ModelError(
                    title="Input data contains NaNs",
                    detail=f"Missing or non-finite values found in '{feat.name}'. " + NON_FINITE,
                )
            try:
                levels = sorted(level_values(values))
            except Exception as e:
                raise ModelError(title="Categorical Resolution Error", detail=str(e))
            ref_val = feat.ref
            ref_level = _reference_level(ref_val, values.dtype)
            if ref_val is not None and ref_level not in levels:
                # Otherwise the smallest level would silently become the
                # reference, and every coefficient a contrast to it.
                shown = listed(repr(lv) for lv in levels) or "none (every value is null)"
                raise ModelError(
                    title="Unknown reference level",
                    detail=(
                        f"The reference level {ref_val!r} of Cat({feat.name!r}) does not occur "
                        f"in the column {feat.name!r}; its levels are {shown}."
                    ),
                )
            if len(levels) < 2:
                # A constant (or all-null) column carries no contrast.
                continue
            if ref_val is not None:
                levels = [ref_level] + [lv for lv in levels if lv != ref_level]
            # Treatment coding: the first level is the reference and gets no
            # column. Comparing to a null yields null, so rows with a missing
            # category stay missing instead of counting as 0.0.
            for level in levels[1:]:
                dummy_name = f"{feat.name}_{level}"
                feature_exprs.append(dummy_expression(feat.name, level, dummy_name))
                feature_names.append(dummy_name)
    return feature_exprs, feature_names


def _progress_iterator(
    *,
    n_batches: int,
    batch_size: int,
    n_reps: int,
    enabled: bool,
    use_tqdm: bool,
    msg: Union[dict, None],
):
    if not enabled:
        return range(n_batches)
    msg = msg or {}
    desc = msg.get("desc", "Bootstrap")
    fallback = msg.get("fallback", desc)
    if use_tqdm:
        try:
            from tqdm import tqdm

            return tqdm(
                range(n_batches), desc=f"{desc} (Batch size: {batch_size})", unit="batch"
            )
        except ImportError:
            pass
    print_every = int(msg.get("print_every", 5))

    def gen():
        print(f"{fallback}: {n_reps} reps, batch_size={batch_size}, batches={n_batches}")
        for i in range(n_batches):
            yield i
            # Reached when the consumer asks for the next index, i.e. once
            # the work of batch i is done.
            if (i + 1) % print_every == 1 or i + 1 == n_batches:
                print(f"  Batch {i + 1}/{n_batches} completed.")

    return gen()


def sort_predictions(predictions) -> List:
    preds = list(predictions)
    try:
        numeric = {}
        for p in preds:
            numeric[p.area] = float(p.area)
    except (TypeError, ValueError):
        numeric = None

    def key(p):
        ind = getattr(p, "indicator", "") or ""
        if numeric is None:
            return (str(p.area), ind)
        return (numeric[p.area], ind)

    return sorted(preds, key=key)


def covariate_columns(x) -> List[str]:
    """The frame columns that the covariates `x` read, one per term, in order.

    A categorical term reads its own column, whatever dummies it becomes.
    """
    return [term_column(term) for term in covariate_terms(x)]


def listed(texts, limit: int = 10, sep: str = ", ") -> str:
    """The first `limit` of `texts` joined by `sep`, and " and N more" for the rest."""
    texts = list(texts)
    shown = sep.join(texts[:limit])
    if len(texts) > limit:
        shown += f" and {len(texts) - limit} more"
    return shown


def missing_columns_detail(columns: Sequence[str], wanted, frame: str) -> Union[str, None]:
    """What a frame lacks of the (argument, column) pairs in `wanted`, or None.

    `columns` are the frame's own names (from its schema) and `frame` names
    it in the text ("the sample", "pop_data"). A name that differs from a
    column only in case or surrounding blanks is pointed out, since that is
    the usual slip.
    """
    have = list(columns)
    present = set(have)
    missing = {}
    for argument, column in wanted:
        if column not in present:
            missing.setdefault(column, [])
            if argument not in missing[column]:
                missing[column].append(argument)
    if not missing:
        return None
    loose = {}
    for name in have:
        loose.setdefault(str(name).strip().casefold(), name)
    parts = []
    for column, arguments in missing.items():
        note = " and ".join(arguments)
        near = loose.get(str(column).strip().casefold())
        if near is not None:
            note += f"; did you mean {near!r}?"
        parts.append(f"{column!r} (given as {note})")
    shown = listed((repr(c) for c in have), limit=20)
    return (
        f"Not a column of {frame}: {'; '.join(parts)}. "
        f"The columns of {frame} are: {shown or 'none'}."
    )


def non_polars_message(obj, argument: str) -> str:
    """A sentence on how to convert `obj` to a polars frame, or "" when it is no pandas object."""
    # Checked by module name, so pandas is never imported for it.
    if type(obj).__module__.split(".")[0] != "pandas":
        return ""
    return (
        f" {argument} is a pandas {type(obj).__name__}: convert it with "
        f"pl.from_pandas({argument})."
    )
