"""The levels of a categorical column: their values and names, the
reference level a caller's value names, and how the levels of a sample
column are matched with the values of a census column, of the same type or
another.

A level is a Python value: a number, a Boolean or a text as the column
holds it (a Float32 or Float16 number as its shortest text spells it), or,
for a temporal column, the whole number that is its exact value, so that no
nanosecond is lost and two time units compare in the finer one: a Datetime
or a Duration in nanoseconds (a Datetime as its instant from the epoch in
UTC, whatever its zone), a Date in days and a Time in nanoseconds since
midnight.
"""

import datetime
from decimal import Context, Decimal
from fractions import Fraction
from typing import List

import numpy as np
import polars as pl


# ---------------------------------------------------------------------------
# Level values and names
# ---------------------------------------------------------------------------


# Floats narrower than float64, by the numpy type that prints them shortest.
_NARROW_FLOATS = {pl.Float32: np.float32, pl.Float16: np.float16}
_FLOAT_BITS = {pl.Float16: 16, pl.Float32: 32, pl.Float64: 64}

# Nanoseconds in one step of each time unit.
_UNIT_NS = {"ns": 1, "us": 1_000, "ms": 1_000_000}
_EPOCH = datetime.datetime(1970, 1, 1)
_EPOCH_DAY = datetime.date(1970, 1, 1)


def _temporal(dtype) -> bool:
    return dtype.base_type() in (pl.Date, pl.Datetime, pl.Duration, pl.Time)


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
    0.20000000298023224), a temporal value as the whole number of its exact
    value (see the module's text), any other value as it is.

    So such a column's levels are named and matched as they were written:
    its dummy "c_0.2", a reference 0.2, and 0.2 in a Float64 column of the
    other frame are that level. With `width` (a narrow float type from
    `narrower_float`) a float column's values are taken at that width
    instead, whatever their own type.
    """
    if _temporal(values.dtype):
        # The physical values are exact; Python's datetimes, times and
        # timedeltas stop at microseconds.
        scale = _UNIT_NS.get(getattr(values.dtype, "time_unit", None), 1)
        return [None if v is None else v * scale for v in values.to_physical().to_list()]
    narrow = _NARROW_FLOATS.get(values.dtype if width is None else width)
    if narrow is None or not values.dtype.is_float():
        return values.to_list()
    return [None if v is None else _narrowed(v, narrow) for v in values.to_list()]


def exact_values(values: pl.Series) -> List:
    """A column's values as they are matched exactly, each a value of the
    column's own type: a temporal value as its whole number (as
    `level_values` gives it), any other value as it is (a Float32 value
    widened to the float it is)."""
    return level_values(values) if _temporal(values.dtype) else values.to_list()


def level_labels(levels, dtype) -> List:
    """The `levels` (of `level_values`) of a column of `dtype` as they are
    named (a dummy is the column, "_" and its label) and shown in messages:
    a temporal level as the Python date, datetime, time or timedelta polars
    gives for it or, where that would drop part of a microsecond, as the
    text of that value with nine digits after the seconds ("1970-01-01
    00:00:00.000000001"); any other level as it is.

    So distinct levels get distinct names, and a level Python holds
    exactly is named by Python's text of it."""
    if not _temporal(dtype):
        return list(levels)
    if dtype == pl.Date:
        # Whole days.
        return pl.Series(levels, dtype=pl.Int32).cast(dtype).to_list()
    scale = _UNIT_NS.get(getattr(dtype, "time_unit", None), 1)
    # Each level floored to a whole microsecond, which Python holds exactly.
    floored = [None if lv is None else (lv - lv % 1_000) // scale for lv in levels]
    values = pl.Series(floored, dtype=pl.Int64).cast(dtype).to_list()
    labels = []
    for level, value in zip(levels, values):
        if level is not None and level % 1_000:
            if isinstance(value, datetime.timedelta):
                value -= datetime.timedelta(microseconds=value.microseconds)
            else:
                value = value.replace(microsecond=0)
            text = str(value)
            at = text.index(":") + 6
            value = f"{text[:at]}.{level % 10**9:09d}{text[at:]}"
        labels.append(value)
    return labels


# ---------------------------------------------------------------------------
# Level types: which compare, and how
# ---------------------------------------------------------------------------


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
    `_COMPARABLE` match only their own type: a Datetime or a Duration in
    any time unit, a Datetime of a time zone only one of a time zone (two
    zones compare by instant), a naive Datetime only a naive one. A column
    of nulls only holds no level to match."""
    if pl.Null in (sample_dtype, census_dtype):
        return True
    families = _level_family(sample_dtype), _level_family(census_dtype)
    if None in families:
        if sample_dtype.base_type() != census_dtype.base_type():
            return False
        # A naive datetime is a wall-clock reading, the same text of
        # different instants in different places: it is no instant to
        # match with one of a zone.
        zones = [getattr(dtype, "time_zone", None) for dtype in (sample_dtype, census_dtype)]
        return (zones[0] is None) == (zones[1] is None)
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


# ---------------------------------------------------------------------------
# Reference levels
# ---------------------------------------------------------------------------


def _number_type(value):
    """The column type whose level family a number `value` belongs to; None
    for anything that is not a number, or not a finite one."""
    if isinstance(value, (bool, np.bool_)):
        return pl.Boolean
    if isinstance(value, (int, np.integer)):
        return pl.Int64
    if isinstance(value, Decimal):
        return pl.Decimal(38, 0) if value.is_finite() else None
    if isinstance(value, (float, np.floating)):
        return pl.Float64 if np.isfinite(value) else None
    return None


def _temporal_reference(ref, dtype):
    """A Python date, datetime, time or timedelta `ref` as the level of a
    temporal column of `dtype` it is (`level_values`); None for any other
    value, and for a naive datetime on a column of a time zone or an aware
    one on a naive column (`levels_compare`). A pandas Timestamp's or
    Timedelta's nanoseconds count."""
    base = dtype.base_type()
    nanos = getattr(ref, "nanosecond", 0)
    if base == pl.Date:
        if type(ref) is datetime.date:
            return (ref - _EPOCH_DAY).days
        return None
    if base == pl.Datetime and isinstance(ref, datetime.datetime):
        if (ref.tzinfo is None) != (dtype.time_zone is None):
            return None
        epoch = _EPOCH if ref.tzinfo is None else _EPOCH.replace(tzinfo=datetime.timezone.utc)
        span = ref - epoch
    elif base == pl.Duration and isinstance(ref, datetime.timedelta):
        span = ref
    elif base == pl.Time and isinstance(ref, datetime.time) and ref.tzinfo is None:
        span = datetime.datetime.combine(datetime.date.min, ref) - datetime.datetime.min
    else:
        return None
    return ((span.days * 86_400 + span.seconds) * 1_000_000 + span.microseconds) * 1_000 + nanos


def reference_level(ref, dtype):
    """A reference level `ref` as the level (`level_values`) of a column of
    `dtype` it names; `ref` itself where it names none, so that it is
    refused as a level the column lacks.

    A number names a level by the rule a census value is matched by
    (`census_level`): on an integer column a whole number, on a Decimal
    column a number exact at its scale (0.1 is the Decimal 0.10), on a
    Float64 column the float nearest it (Decimal("0.1") is 0.1); on a
    Float32 (or Float16) column a number is taken at that width, so the
    level 0.3 is named by 0.3 or by 0.30000001192092896, the value polars
    gives back. A temporal column's level is named by the Python value of
    its type (`_temporal_reference`)."""
    if _temporal(dtype):
        level = _temporal_reference(ref, dtype)
        return ref if level is None else level
    narrow = _NARROW_FLOATS.get(dtype)
    ref_type = _number_type(ref)
    if ref_type is None or _level_family(dtype) not in _COMPARABLE[_level_family(ref_type)]:
        return ref
    if narrow is not None:
        if ref_type == pl.Boolean:
            return ref
        try:
            return _narrowed(ref, narrow)
        except (OverflowError, ValueError):
            return ref  # beyond any float: refused as a level the column lacks
    level = census_level(ref, ref_type, dtype)
    return ref if level is None else level


# ---------------------------------------------------------------------------
# Dummies
# ---------------------------------------------------------------------------


def dummy_expression(column: str, level, name: str, width=None, dtype=None) -> pl.Expr:
    """The 0/1 column `name` of `level` of the categorical column `column`
    (null where the column is null), compared in the float type `width` when
    given (the column cast to it first).

    With `dtype`, a temporal column's type, `level` is its whole number
    (`level_values`) and the column's exact values are compared with it in
    `dtype`'s time unit, so that the expression serves a column of the same
    kind in any time unit or zone whose values are levels of `dtype`'s
    (a census's, once checked)."""
    values = pl.col(column) if width is None else pl.col(column).cast(width)
    if dtype is not None and _temporal(dtype):
        unit = getattr(dtype, "time_unit", None)
        if unit is not None:
            values = values.dt.cast_time_unit(unit)
        values, level = values.to_physical(), level // _UNIT_NS.get(unit, 1)
    return (values == level).cast(pl.Float64).alias(name)


def dummy_level(column: str, name: str, dtype=pl.Float64):
    """The level of the dummy `name` of a categorical column `column` of
    `dtype` (not a temporal one): its name is the column, "_" and the
    level's text, which for a number, a decimal, a Boolean or a text gives
    back that level exactly."""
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
