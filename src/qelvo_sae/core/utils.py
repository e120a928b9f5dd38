import numbers
from typing import List, Sequence, Tuple, Union

import numpy as np
import polars as pl
from qelvo.core.terms import Cat, Feature
from qelvo.errors.model_errors import ModelError

from qelvo_sae.core.levels import dummy_expression, level_labels, level_values, reference_level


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
                labels = level_labels(levels, values.dtype)
            except Exception as e:
                raise ModelError(title="Categorical Resolution Error", detail=str(e))
            ref_val = feat.ref
            ref_level = reference_level(ref_val, values.dtype)
            if ref_val is not None and ref_level not in levels:
                # Otherwise the smallest level would silently become the
                # reference, and every coefficient a contrast to it.
                shown = listed(repr(lv) for lv in labels) or "none (every value is null)"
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
            named = list(zip(levels, labels))
            if ref_val is not None:
                named = [(ref_level, None)] + [(lv, label) for lv, label in named
                                               if lv != ref_level]
            # Treatment coding: the first level is the reference and gets no
            # column. Comparing to a null yields null, so rows with a missing
            # category stay missing instead of counting as 0.0.
            for level, label in named[1:]:
                dummy_name = f"{feat.name}_{label}"
                feature_exprs.append(dummy_expression(feat.name, level, dummy_name,
                                                      dtype=values.dtype))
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
