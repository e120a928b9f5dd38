import pytest

import qelvo_sae.core as core
from qelvo_sae.core.enumerations import ImputationType, Indicator


def test_indicator_members_values_and_order():
    assert [(m.name, m.value) for m in Indicator] == [
        ("MEAN", "Mean"),
        ("MEDIAN", "Median"),
        ("POVERTY_HEADCOUNT", "Poverty Headcount"),
        ("POVERTY_GAP", "Poverty Gap"),
        ("POVERTY_SEVERITY", "Poverty Severity"),
        ("GINI", "Gini Coefficient"),
        ("QSR", "Quintile Share Ratio"),
    ]
    assert [(m.name, m.value) for m in ImputationType] == [
        ("PARAMETRIC", "Parametric"),
        ("RESIDUAL", "Residual Bootstrap"),
    ]


def test_members_behave_as_their_strings():
    assert Indicator.MEAN == "Mean"
    table = {Indicator.MEAN: 1}
    assert table["Mean"] == 1 and {"Mean": 2}[Indicator.MEAN] == 2
    assert str(Indicator.GINI) == "Gini Coefficient"
    assert f"{Indicator.QSR}" == "Quintile Share Ratio"
    assert str(ImputationType.RESIDUAL) == "Residual Bootstrap"
    assert Indicator("Poverty Gap") is Indicator.POVERTY_GAP
    assert Indicator["QSR"] is Indicator.QSR


def test_lookup_failures():
    with pytest.raises(ValueError):
        Indicator("poverty gap")
    with pytest.raises(KeyError):
        Indicator["GAP"]


def test_docstrings_and_core_reexport():
    import qelvo_sae.core.enumerations as enums

    assert enums.__doc__ == "Provides the custom enums used throughout the SAE module."
    assert Indicator.__doc__ == "Standard Poverty and Inequality Indicators."
    assert ImputationType.__doc__ == "Strategy for Mass Imputation (Census generation)."
    assert core.Indicator is Indicator
    assert core.__all__ == [
        "Indicator", "OptimizationResult", "SAEStats", "SAEPred",
        "FixedEffect", "RandomEffect", "SAEResults",
    ]
    assert core.__doc__ is None
