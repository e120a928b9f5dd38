from typing import List, Sequence, Tuple, Union

import polars as pl
from qelvo.core.terms import Cat, Feature
from qelvo.errors.model_errors import ModelError


def resolve_model_features(
    x: Union[str, Feature, Sequence[Union[str, Feature]]],
    df_lazy: pl.LazyFrame,
) -> Tuple[List[pl.Expr], List[str]]:
    # A Cat is a single term even if it were iterable, so it is wrapped
    # before the sequence test.
    if isinstance(x, (str, Cat)):
        specs = [x]
    elif isinstance(x, (list, tuple)):
        specs = x
    else:
        specs = [x]
    feature_specs = list(specs) if specs else []

    feature_exprs: List[pl.Expr] = []
    feature_names: List[str] = []
    for feat in feature_specs:
        if isinstance(feat, str):
            feature_exprs.append(pl.col(feat))
            feature_names.append(feat)
        elif not hasattr(feat, "name"):
            name = str(feat)
            feature_exprs.append(pl.col(name))
            feature_names.append(name)
        elif not isinstance(feat, Cat):
            feature_exprs.append(pl.col(feat.name))
            feature_names.append(feat.name)
        else:
            try:
                uniq = df_lazy.select(feat.name).unique().collect()
                levels = sorted(uniq.get_column(feat.name).drop_nulls().to_list())
            except Exception as e:
                raise ModelError(title="Categorical Resolution Error", detail=str(e))
            if len(levels) < 2:
                # A constant (or all-null) column carries no contrast.
                continue
            ref_val = feat.ref
            if ref_val is not None and ref_val in levels:
                levels = [ref_val] + [lv for lv in levels if lv != ref_val]
            # Treatment coding: the first level is the reference and gets no
            # column. Comparing to a null yields null, so rows with a missing
            # category stay missing instead of counting as 0.0.
            for level in levels[1:]:
                dummy_name = f"{feat.name}_{level}"
                feature_exprs.append(
                    (pl.col(feat.name) == level).cast(pl.Float64).alias(dummy_name)
                )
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


def size_buckets(counts: Sequence[int], n_buckets: int) -> List:
    import numpy as np

    counts = np.asarray(counts)
    if counts.size == 0:
        return []
    n = max(1, min(int(n_buckets), counts.size))
    order = np.argsort(-counts, kind="stable")
    return [part for part in np.array_split(order, n) if part.size > 0]
