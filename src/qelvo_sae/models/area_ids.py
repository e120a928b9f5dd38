"""Area codes: the standardised id every join, grouping and sort between the
sample and the population runs on, the text/number rule behind it, and the
caller's own area values (labels) for the results.
"""

from __future__ import annotations

import re

import polars as pl
from qelvo import ModelError

from qelvo_sae.core.utils import listed
from qelvo_sae.models.checks import unused_name

# Column of the label frame that holds the caller's area value.
LABEL = "_qelvo_sae_area_label"
# Working columns of the standardisation: a code and its id.
_CODE, _ID = "_qelvo_sae_area_code", "_qelvo_sae_area_id"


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
