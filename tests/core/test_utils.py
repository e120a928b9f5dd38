import datetime
import decimal
import sys
from decimal import Decimal
from types import SimpleNamespace

import numpy as np
import polars as pl
import pytest
from qelvo.core.terms import Cat, Feature
from qelvo.errors.model_errors import ModelError

from qelvo_sae.core.containers import SAEPred
from qelvo_sae.core.utils import (
    _progress_iterator,
    covariate_columns,
    missing_columns_detail,
    resolve_model_features,
    sort_predictions,
)

# ---------------------------------------------------------------- covariates


def names_and_frame(x, df):
    exprs, names = resolve_model_features(x, df.lazy())
    assert len(exprs) == len(names)
    out = df.lazy().select(exprs).collect()
    assert out.columns == names
    return names, out


def test_plain_named_and_mixed_items():
    df = pl.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0], "None": [0, 0]})
    assert names_and_frame("a", df)[0] == ["a"]
    assert names_and_frame(["b", "a"], df)[0] == ["b", "a"]
    assert names_and_frame((Feature("a"), "b"), df)[0] == ["a", "b"]
    # Repeated names are kept; selecting them is the caller's concern.
    assert resolve_model_features(["a", Feature("a")], df.lazy())[1] == ["a", "a"]
    assert names_and_frame(None, df)[0] == ["None"]
    assert names_and_frame(Feature("b"), df)[0] == ["b"]
    assert resolve_model_features([], df.lazy()) == ([], [])
    assert resolve_model_features((), df.lazy()) == ([], [])


def _temporal(counts, dtype):
    """`counts` of `dtype`'s unit (days, or nanoseconds for a Time) as a column of `dtype`."""
    return pl.Series(counts, dtype=pl.Int64).cast(dtype)


@pytest.mark.parametrize(
    "values, ref, expected",
    [
        ([1, 2, 3, 2], 2, ["c_1", "c_3"]),
        ([1.0, 2.0, 3.0, 2.0], 3, ["c_1.0", "c_2.0"]),
        ([1, 2, 3, 2], None, ["c_2", "c_3"]),
        (["b", "a", "c"], None, ["c_b", "c_c"]),
        ([True, False, True], None, ["c_True"]),
        ([1.0, 2.0, None], None, ["c_2.0"]),
        # Narrow floats are their values as written, not their float64 expansions.
        (pl.Series([0.1, 0.2, 0.3, 0.2, 1e20], dtype=pl.Float32), 0.2,
         ["c_0.1", "c_0.3", "c_1e+20"]),
        (pl.Series([0.2, 0.1], dtype=pl.Float16), None, ["c_0.2"]),
        # Temporal levels at their full precision: a value Python holds is
        # named by Python's text of it, a finer one with nine digits.
        (_temporal([1, 2, 3], pl.Datetime("ns")), None,
         ["c_1970-01-01 00:00:00.000000002", "c_1970-01-01 00:00:00.000000003"]),
        (_temporal([0, 1, 1000], pl.Datetime("us", "Europe/Paris")), None,
         ["c_1970-01-01 01:00:00.000001+01:00", "c_1970-01-01 01:00:00.001000+01:00"]),
        (_temporal([0, 1001], pl.Time), None, ["c_00:00:00.000001001"]),
        (_temporal([-2, -1, 1], pl.Duration("ns")), None,
         ["c_-1 day, 23:59:59.999999999", "c_0:00:00.000000001"]),
        (_temporal([3, 1, 2], pl.Duration("ms")), datetime.timedelta(milliseconds=2), ["c_0:00:00.001000", "c_0:00:00.003000"]),
        (_temporal([0, 1, 10957], pl.Date), None, ["c_1970-01-02", "c_2000-01-01"]),
    ],
)
def test_categorical_treatment_coding(values, ref, expected):
    df = pl.DataFrame({"c": values})
    names, out = names_and_frame(Cat("c", ref=ref), df)
    assert names == expected
    assert out.dtypes == [pl.Float64] * len(expected)


def test_reference_level_at_the_column_width():
    """On a Float32 column ref names a level as written (0.3) or as polars
    gives it back (0.30000001192092896): the same dummies. A Float64 column
    compares ref exactly: 0.30000001192092896 is not its decimal 0.3, nor
    0.3 its widened Float32 value. (On the Float32 column the second was
    refused as a level the column lacks.)"""
    decimals = pl.Series([0.1, 0.3, 0.2, 0.3, None])
    frames = {"Float32": decimals.cast(pl.Float32), "Float64": decimals,
              "Float32 widened": decimals.cast(pl.Float32).cast(pl.Float64)}
    taken = [("Float32", 0.3), ("Float32", 0.30000001192092896), ("Float64", 0.3),
             ("Float32 widened", 0.30000001192092896)]
    refused = [("Float64", 0.30000001192092896), ("Float32 widened", 0.3)]
    want = [[1.0, 0.0, 0.0, 0.0, None], [0.0, 0.0, 1.0, 0.0, None]]
    for stored, ref in taken:
        names, out = names_and_frame(Cat("c", ref=ref), pl.DataFrame({"c": frames[stored]}))
        assert names[0].startswith("c_0.1") and names[1].startswith("c_0.2")
        assert [out[name].to_list() for name in names] == want
    for stored, ref in refused:
        with pytest.raises(ModelError) as info:
            resolve_model_features(Cat("c", ref=ref), pl.DataFrame({"c": frames[stored]}).lazy())
        assert info.value.title == "Unknown reference level"


_TENTHS = [0.1, 0.2, 0.3]


@pytest.mark.parametrize("values, ref, reference", [
    # A number names the level it is matched with as a census value of the
    # column's type would be: exact at a Decimal's scale, nearest a float.
    (pl.Series([decimal.Decimal(str(v)) for v in _TENTHS], dtype=pl.Decimal(10, 2)), 0.1, 0),
    (pl.Series(_TENTHS), decimal.Decimal("0.1"), 0),
    (pl.Series(_TENTHS, dtype=pl.Float32), decimal.Decimal("0.2"), 1),
    (pl.Series([1, 2, 3]), decimal.Decimal("2"), 1),
    (pl.Series([1, 2, 3]), 3.0, 2),
    (pl.Series([1, 2, 3], dtype=pl.Decimal(10, 2)), 2, 1),
    (pl.Series([True, False]), 1, 1),
    (pl.Series([decimal.Decimal(str(v)) for v in _TENTHS], dtype=pl.Decimal(10, 2)), 0.125, None),
    (pl.Series([1, 2, 3]), 2.5, None),
    (pl.Series([1, 2, 3]), "2", None),
    (pl.Series(["1", "2"]), 1, None),
    # A temporal level by the Python value of its type, in the column's zone.
    (_temporal([0, 1000, 1001], pl.Datetime("ns")), datetime.datetime(1970, 1, 1, 0, 0, 0, 1), 1),
    (_temporal([0, 1], pl.Datetime("us", "Asia/Tokyo")),
     datetime.datetime(1970, 1, 1, 0, 0, 0, 1, tzinfo=datetime.timezone.utc), 1),
    (_temporal([0, 1], pl.Datetime("us", "UTC")), datetime.datetime(1970, 1, 1, 0, 0, 0, 1), None),
    (_temporal([0, 1], pl.Datetime("us")),
     datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc), None),
    (_temporal([0, 1001, 2002], pl.Time), datetime.time(0, 0, 0, 1), None),
    (_temporal([0, 1000, 2002], pl.Time), datetime.time(0, 0, 0, 1), 1),
    (_temporal([0, 1], pl.Date), datetime.date(1970, 1, 2), 1),
    (_temporal([0, 1], pl.Date), datetime.datetime(1970, 1, 2), None),
    (_temporal([0, 1], pl.Duration("ns")), datetime.timedelta(0), 0),
])
def test_reference_level_across_types(values, ref, reference):
    """`ref` names the level (by its index among the sorted levels) that a
    census value of its own type would be matched with, or is refused as a
    level the column lacks (`reference` None). (The Decimal(10, 2) column's
    0.10 was not named by 0.1, nor the Float64 0.1 by Decimal("0.1").)"""
    frame = pl.DataFrame({"c": values})
    if reference is None:
        with pytest.raises(ModelError) as info:
            resolve_model_features(Cat("c", ref=ref), frame.lazy())
        assert info.value.title == "Unknown reference level"
        return
    _, out = names_and_frame(Cat("c", ref=ref), frame)
    # The reference's row is the one row with no dummy at 1.
    assert out.sum_horizontal().to_list().count(0.0) == 1
    assert out.sum_horizontal()[values.arg_sort()[reference]] == 0.0


def test_categorical_values_and_nulls():
    df = pl.DataFrame({"c": ["x", None, "y", "z"], "v": [1.0, 2.0, 3.0, 4.0]})
    names, out = names_and_frame(["v", Cat("c", ref="y")], df)
    assert names == ["v", "c_x", "c_z"]
    assert out["c_x"].to_list() == [1.0, None, 0.0, 0.0]
    assert out["c_z"].to_list() == [0.0, None, 0.0, 1.0]


@pytest.mark.parametrize("values", [[7, 7, 7], [None, None], [None, 4]])
def test_categorical_without_contrast_contributes_nothing(values):
    df = pl.DataFrame({"c": values, "a": [0] * len(values)})
    assert names_and_frame(["a", Cat("c")], df)[0] == ["a"]


@pytest.mark.parametrize("values, ref, title, detail", [
    # NaN or an infinite value would be a level of its own.
    ([1.0, float("nan"), 2.0], None, "Input data contains NaNs",
     "Missing or non-finite values found in 'c'. Ensure 'drop_nulls=True'"),
    ([1.0, None, float("-inf")], 1.0, "Input data contains NaNs",
     "Missing or non-finite values found in 'c'."),
    # A reference that does not occur would leave the smallest level the
    # reference without a word; so would one on a constant column.
    ([1, 2, 3, 2], 5, "Unknown reference level",
     "The reference level 5 of Cat('c') does not occur in the column 'c'; its levels are 1, 2, 3."),
    (["b", "a"], "A", "Unknown reference level", "its levels are 'a', 'b'."),
    ([7, 7], 1, "Unknown reference level", "its levels are 7."),
    ([None, None], "a", "Unknown reference level", "its levels are none (every value is null)."),
    (list(range(12)), -1, "Unknown reference level", "its levels are 0, 1, 2, 3, 4, 5, 6, 7, 8, "
     "9 and 2 more."),
])
def test_categorical_refusals(values, ref, title, detail):
    df = pl.DataFrame({"c": values, "a": [0.0] * len(values)})
    with pytest.raises(ModelError) as info:
        resolve_model_features(["a", Cat("c", ref=ref)], df.lazy())
    assert info.value.title == title and detail in info.value.detail


def test_categorical_on_missing_column_raises_model_error():
    df = pl.DataFrame({"a": [1, 2]})
    with pytest.raises(ModelError) as info:
        resolve_model_features(Cat("nope"), df.lazy())
    err = info.value
    assert err.title == "Categorical Resolution Error"
    assert "nope" in err.detail
    assert isinstance(err.__context__, pl.exceptions.ColumnNotFoundError)
    assert err.__cause__ is None


_X_TAKES = ("x takes a column name (a str) or a term such as Feature or Cat, or a sequence of "
            "them; got ")


def test_object_without_name_is_taken_by_its_text():
    class Unnamed:
        def __str__(self):
            return "a"

    df = pl.DataFrame({"a": [1.0]})
    assert names_and_frame([Unnamed()], df)[0] == ["a"]


@pytest.mark.parametrize("x, names", [
    # An array or Series of names is the list of its names, as Python text.
    (np.array(["b", "a"]), ["b", "a"]),
    (np.array(["b", "a"], dtype=object), ["b", "a"]),
    (pl.Series("s", ["b", "a"]), ["b", "a"]),
    (np.array([], dtype=str), []),
    # A 0-d array holds one name; a number names the column of its text.
    (np.array("a"), ["a"]),
    ([np.array("b"), "a"], ["b", "a"]),
    (np.array([3, 1]), ["3", "1"]),
    ([2.5, np.float32(0.1), np.int64(7), True], ["2.5", "0.1", "7", "True"]),
    (np.array(np.float32(0.1)), ["0.1"]),
])
def test_covariate_names_as_arrays_and_numbers(x, names):
    assert covariate_columns(x) == names
    got = resolve_model_features(x, pl.LazyFrame())[1]
    assert got == names and all(type(n) is str for n in got)


@pytest.mark.parametrize("x, shown", [
    # A polars expression's `name` is no text: it was looked up as the
    # column "<polars.expr.name.ExprNameNameSpace object at 0x...>".
    ([pl.col("a")], 'Expr col("a").'),
    (pl.col("a"), 'Expr col("a").'),
    ({"a": 1}, "dict {'a': 1}."),
    ([b"a"], "bytes b'a'."),
    ([["a", "b"]], "list ['a', 'b']."),
    ([pl.Series("a", [1.0])], "Series shape: (1,)..."),
    ({"a", "b"} - {"b"}, "set {'a'}."),
    ((n for n in ["a"]), "generator <generator object"),
    # An array of more than one dimension is not flattened.
    (np.array([["a", "b"]]), "ndarray of shape (1, 2)."),
    (np.array([["a"], ["b"]], dtype=object), "ndarray of shape (2, 1)."),
    (pl.DataFrame({"a": ["a", "b"]}), "DataFrame of shape (2, 1)."),
])
def test_items_neither_names_nor_terms_are_refused_naming_x(x, shown):
    for read in (covariate_columns, lambda x: resolve_model_features(x, pl.LazyFrame())):
        with pytest.raises(TypeError) as info:
            read(x)
        assert str(info.value).startswith(_X_TAKES + shown)


# ------------------------------------------------------------------ progress


def run(it, capsys):
    seen = list(it)
    return seen, capsys.readouterr().out.splitlines()


def test_disabled_progress_is_a_silent_range(capsys):
    it = _progress_iterator(
        n_batches=3, batch_size=2, n_reps=6, enabled=False, use_tqdm=True, msg=42
    )
    assert it == range(3)
    assert capsys.readouterr().out == ""


def test_tqdm_bar_label(capsys):
    from tqdm import tqdm

    bar = _progress_iterator(
        n_batches=4, batch_size=25, n_reps=100, enabled=True, use_tqdm=True, msg=None
    )
    assert isinstance(bar, tqdm)
    assert bar.desc == "Bootstrap (Batch size: 25)" and bar.unit == "batch"
    assert list(bar) == [0, 1, 2, 3]

    bar = _progress_iterator(
        n_batches=1, batch_size=5, n_reps=5, enabled=True, use_tqdm=True,
        msg={"desc": "FH bootstrap", "fallback": "ignored"},
    )
    assert bar.desc == "FH bootstrap (Batch size: 5)"
    list(bar)


def test_fallback_when_tqdm_cannot_be_imported(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    it = _progress_iterator(
        n_batches=3, batch_size=4, n_reps=12, enabled=True, use_tqdm=True, msg=None
    )
    assert capsys.readouterr().out == ""  # nothing until the first request
    seen, lines = run(it, capsys)
    assert seen == [0, 1, 2]
    assert lines == [
        "Bootstrap: 12 reps, batch_size=4, batches=3",
        "  Batch 1/3 completed.",
        "  Batch 3/3 completed.",
    ]


def test_printed_lines_follow_the_consumer(capsys):
    it = _progress_iterator(
        n_batches=12, batch_size=10, n_reps=120, enabled=True, use_tqdm=False,
        msg={"desc": "EBP", "fallback": "EBP bootstrap MSE"},
    )
    assert next(it) == 0
    assert capsys.readouterr().out == "EBP bootstrap MSE: 120 reps, batch_size=10, batches=12\n"
    assert next(it) == 1
    # The line for batch 1 comes only after the consumer finished batch 0.
    assert capsys.readouterr().out == "  Batch 1/12 completed.\n"
    rest = list(it)
    assert rest == list(range(2, 12))
    assert capsys.readouterr().out.splitlines() == [
        "  Batch 6/12 completed.",
        "  Batch 11/12 completed.",
        "  Batch 12/12 completed.",
    ]


@pytest.mark.parametrize(
    "n_batches, print_every, reported",
    [
        (5, 1, [5]),
        (5, 2, [1, 3, 5]),
        (6, 2, [1, 3, 5, 6]),
        (3, 10, [1, 3]),
        (1, 10, [1]),
        (4, -3, [4]),
        (4, "2", [1, 3, 4]),
        (0, 5, []),
    ],
)
def test_print_every_rule(n_batches, print_every, reported, capsys):
    it = _progress_iterator(
        n_batches=n_batches, batch_size=1, n_reps=n_batches, enabled=True,
        use_tqdm=False, msg={"print_every": print_every},
    )
    seen, lines = run(it, capsys)
    assert seen == list(range(n_batches))
    assert lines[0] == f"Bootstrap: {n_batches} reps, batch_size=1, batches={n_batches}"
    assert lines[1:] == [f"  Batch {b}/{n_batches} completed." for b in reported]


def test_progress_errors():
    with pytest.raises(ValueError):
        _progress_iterator(
            n_batches=2, batch_size=1, n_reps=2, enabled=True, use_tqdm=False,
            msg={"print_every": "often"},
        )
    it = _progress_iterator(
        n_batches=2, batch_size=1, n_reps=2, enabled=True, use_tqdm=False,
        msg={"print_every": 0},
    )
    assert next(it) == 0
    with pytest.raises(ZeroDivisionError):
        next(it)
    with pytest.raises(AttributeError):
        _progress_iterator(
            n_batches=2, batch_size=1, n_reps=2, enabled=True, use_tqdm=False, msg=[1]
        )


# ---------------------------------------------------------- ordering/buckets


def row(area, indicator=None):
    return SimpleNamespace(area=area) if indicator is None else SimpleNamespace(
        area=area, indicator=indicator
    )


@pytest.mark.parametrize(
    "areas, expected",
    [
        (["1", "2", "10"], ["1", "2", "10"]),
        (["10", "2", "1"], ["1", "2", "10"]),
        (["10", "A", "2", "1"], ["1", "10", "2", "A"]),
        ([3, "2", 1.5, " 10 "], [1.5, "2", 3, " 10 "]),
        ([None, 2, 1], [1, 2, None]),
        ([], []),
    ],
)
def test_sort_predictions_area_order(areas, expected):
    assert [p.area for p in sort_predictions([row(a, "") for a in areas])] == expected


def test_sort_predictions_indicator_and_ties():
    rows = [
        SAEPred(2, 0, 0, 0, 0, 0, "Poverty Headcount"),
        SAEPred(2, 1, 0, 0, 0, 0, "Mean"),
        SAEPred("02", 2, 0, 0, 0, 0, "Gini Coefficient"),
        row(2),
        SAEPred(1, 3, 0, 0, 0, 0, "Poverty Gap"),
        SAEPred("1", 4, 0, 0, 0, 0, "Poverty Gap"),
        row(2, None),
    ]
    rows[6].indicator = None
    out = sort_predictions(iter(rows))
    order = [rows.index(p) for p in out]
    # 1 and "1" tie on both keys and keep their input order; the rows
    # without an indicator come ahead of named ones in the same area.
    assert order == [4, 5, 3, 6, 2, 1, 0]
    assert out is not rows


def test_sort_predictions_errors_and_unhashable_labels():
    with pytest.raises(AttributeError):
        sort_predictions([SimpleNamespace(pred=1.0)])
    with pytest.raises(TypeError):
        sort_predictions(5)
    out = sort_predictions([row([2]), row([1])])
    assert [p.area for p in out] == [[1], [2]]


# ---------------------------------------------------------- missing columns


def test_covariate_columns_read_x_like_the_resolver():
    assert covariate_columns("a") == ["a"] and covariate_columns(Cat("g")) == ["g"]
    assert covariate_columns(("a", Feature("b"), Cat("g"), 3)) == ["a", "b", "g", "3"]
    assert covariate_columns([]) == []


def test_missing_columns_detail_of_a_wide_frame():
    """Present names give None; a wide frame's columns are cut after twenty."""
    cols = [f"c{i}" for i in range(25)]
    assert missing_columns_detail(cols, [("x", "c3"), ("y", "c0")], "pop_data") is None
    detail = missing_columns_detail(cols, [("x", "C3"), ("area", "d"), ("x", "d")], "pop_data")
    assert detail == (
        "Not a column of pop_data: 'C3' (given as x; did you mean 'c3'?); 'd' (given as area "
        "and x). The columns of pop_data are: " + ", ".join(repr(c) for c in cols[:20])
        + " and 5 more.")
