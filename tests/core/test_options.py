import pytest

from qelvo_sae.core import options
from qelvo_sae.core.enumerations import Indicator
from qelvo_sae.core.options import (
    INDICATOR,
    METHOD,
    MSE,
    STATISTIC,
    TRANSFORMATION,
    normalize,
)


@pytest.mark.parametrize(
    "value, table, expected",
    [
        (" REML ", METHOD, "REML"),
        ("Reml", METHOD, "REML"),
        ("reml", METHOD, "REML"),
        ("Restricted Maximum Likelihood", METHOD, "REML"),
        ("maximum-likelihood", METHOD, "ML"),
        ("\tML\n", METHOD, "ML"),
        ("Box Cox", TRANSFORMATION, "boxcox"),
        ("Prasad Rao", MSE, "analytical"),
        ("prasadrao", MSE, "analytical"),
        ("Parametric-Bootstrap", MSE, "bootstrap"),
        (None, TRANSFORMATION, "none"),
        ("Poverty Gap", INDICATOR, "Poverty Gap"),
        ("FGT2", INDICATOR, "Poverty Severity"),
        ("sum", STATISTIC, "total"),
    ],
)
def test_normalize_accepts_case_space_and_aliases(value, table, expected):
    assert normalize(value, table, "opt") == expected


@pytest.mark.parametrize(
    "value, table",
    [
        ("restricted maximum-likelihood", METHOD),  # one underscore, one hyphen
        ("poverty  gap", INDICATOR),  # two spaces -> two underscores
        ("poverty\tgap", INDICATOR),
        ("", MSE),
        ("   ", MSE),
        (None, METHOD),
        (5, METHOD),
    ],
)
def test_normalize_rejects_unknown_keys(value, table):
    with pytest.raises(ValueError, match="is not recognised"):
        normalize(value, table, "p")


def test_error_message_shows_value_as_passed_and_sorted_canonicals():
    with pytest.raises(ValueError) as info:
        normalize("Foo ", METHOD, "method")
    assert str(info.value) == (
        "method='Foo ' is not recognised. Expected one of ['ML', 'REML'] (case-insensitive)."
    )
    assert info.value.__cause__ is None
    assert info.value.__suppress_context__

    with pytest.raises(ValueError) as info:
        normalize(None, METHOD, "method")
    assert "method='None' is not recognised" in str(info.value)

    with pytest.raises(ValueError) as info:
        normalize("x", INDICATOR, "indicator")
    assert str(info.value).endswith(
        "Expected one of ['Gini Coefficient', 'Mean', 'Median', 'Poverty Gap', "
        "'Poverty Headcount', 'Poverty Severity', 'Quintile Share Ratio'] (case-insensitive)."
    )


def test_other_errors_propagate():
    class Bad:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError):
        normalize(Bad(), METHOD, "method")
    with pytest.raises(TypeError):
        normalize("reml", None, "method")


def test_tables_shape_and_canonical_values():
    assert list(METHOD) == [
        "reml", "ml", "maximum-likelihood", "maximum_likelihood",
        "restricted-maximum-likelihood", "restricted_maximum_likelihood",
    ]
    assert (len(METHOD), len(MSE), len(STATISTIC), len(TRANSFORMATION), len(INDICATOR)) == (
        6, 8, 6, 7, 18,
    )
    assert sorted(set(MSE.values())) == ["analytical", "bootstrap"]
    assert sorted(set(STATISTIC.values())) == ["mean", "proportion", "ratio", "total"]
    assert sorted(set(TRANSFORMATION.values())) == ["boxcox", "log", "none"]
    assert set(INDICATOR.values()) == {m.value for m in Indicator}
    assert not hasattr(options, "__all__")
    assert options.__annotations__ == {
        name: "dict[str, str]"
        for name in ("METHOD", "MSE", "STATISTIC", "TRANSFORMATION", "INDICATOR")
    }


def test_every_indicator_round_trips():
    for member in Indicator:
        key = member.value.lower().replace(" ", "_")
        assert INDICATOR[key] == member.value
        # Members are str subclasses and are normalised as they stand.
        assert normalize(member, INDICATOR, "indicator") == member.value
