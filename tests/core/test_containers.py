import msgspec
import numpy as np
import polars as pl
import pytest

from qelvo_sae.core import containers
from qelvo_sae.core.containers import (
    FixedEffect,
    OptimizationResult,
    RandomEffect,
    SAEPred,
    SAEResults,
    SAEStats,
    enc_hook,
)


def test_text_forms():
    fe = FixedEffect("x1", 1.23456, 0.1, 12.3456, 0.0000123, 0.0, 0.0)
    assert str(fe) == "FixedEffect(term='x1', est=1.2346, se=0.1000, z=12.35, p=1.23e-05)"
    assert str(RandomEffect(["a", "b"], "Normal", 0.5, 0.1)) == (
        "RandomEffect(term='a, b', dist=Normal, sigma=0.5000)"
    )
    assert str(RandomEffect(("a", "b"), "Normal", 0.5, 0.1)) == (
        "RandomEffect(term=('a', 'b'), dist=Normal, sigma=0.5000)"
    )
    st = SAEStats("ML", 100, 30, 0.25, 1.0, -10.5, 1.0, 2.0, 3.0, 0.125)
    assert str(st) == (
        "SAEStats(method=ML, n_areas=30, n_obs=100, sigma_u=0.2500, "
        "icc=0.1250, logLik=-10.5000)"
    )
    pred = SAEPred(3, 1.0, 0.01, 0.1, 0.8, 1.2)
    assert pred.indicator == "mean"
    assert str(pred) == "SAEPred(area=3, pred=1.0000, mse=0.0100, cv=0.1000)"
    assert str(SAEPred("03", 1.0, 0.01, 0.1, 0.8, 1.2)).startswith("SAEPred(area='03',")


def test_optimization_result_is_a_named_tuple_with_short_text():
    res = OptimizationResult(np.zeros(2), np.eye(2), 1.5, True, 0)
    assert str(res) == "OptimizationResult(success=True, fun=1.5, message=0)"
    assert repr(res).startswith("OptimizationResult(params=array(")
    params, _, fun, success, message = res
    assert fun == 1.5 and success is True and res[4] == 0
    assert OptimizationResult._fields == ("params", "hessian_inv", "fun", "success", "message")


def test_records_frozen_but_container_mutable(make_results):
    fe = FixedEffect("x", 1, 1, 1, 1, 1, 1)
    with pytest.raises(AttributeError):
        fe.est = 2.0
    res = make_results()
    res.y = "other"
    assert res.y == "other"


def test_field_layout():
    assert SAEResults.__struct_fields__ == (
        "level", "y", "model_type", "stats", "fixed_effects", "random_effects",
        "prediction", "_print_width", "PRINT_WIDTH", "_area_dtype",
    )
    assert SAEPred.__struct_fields__ == ("area", "pred", "mse", "cv", "lci", "uci", "indicator")
    assert SAEStats.__struct_fields__ == (
        "method", "n_obs", "n_areas", "sigma_u", "sigma_e", "log_likelihood",
        "aic", "bic", "kic", "icc",
    )
    assert SAEPred.__doc__ is None
    assert SAEResults.__doc__ == "Container for Small Area Estimation results."
    assert SAEResults.__annotations__["_area_dtype"] == "Any"


def test_saepred_to_dict_keeps_values_as_stored():
    value = np.float32(1.5)
    d = SAEPred(1, value, 0.1, 0.2, 0.3, 0.4, "Mean").to_dict()
    assert list(d) == ["area", "pred", "mse", "cv", "lci", "uci", "indicator"]
    assert d["pred"] is value


@pytest.mark.parametrize(
    "obj, expected, kind",
    [
        (np.float32(1.5), 1.5, float),
        (np.float64(2.5), 2.5, float),
        (np.int32(7), 7, int),
        (np.int64(3), 3, int),
        (np.array([1.0, 2.0]), [1.0, 2.0], list),
        (pl.Int64(), "Int64", str),
    ],
)
def test_enc_hook_conversions(obj, expected, kind):
    out = enc_hook(obj)
    assert out == expected and type(out) is kind


@pytest.mark.parametrize("obj", [np.float16(1.0), np.int8(1), np.uint32(1), np.bool_(True), object()])
def test_enc_hook_rejects_other_types(obj):
    with pytest.raises(TypeError) as info:
        enc_hook(obj)
    assert str(info.value) == f"Encoding objects of type {type(obj)} is unsupported"


def test_to_dict_drops_private_fields_and_converts_numpy(make_results):
    res = make_results(
        prediction=[SAEPred(np.int64(1), np.float32(2.5), 0.1, 0.1, 0.0, 1.0)],
        _area_dtype=pl.Int64(),  # estimators store the schema's dtype instance
    )
    res.set_print_width(80)
    res.PRINT_WIDTH = 90
    d = res.to_dict()
    assert list(d) == [
        "level", "y", "model_type", "stats", "fixed_effects", "random_effects", "prediction",
    ]
    assert d["prediction"] == [
        {"area": 1, "pred": 2.5, "mse": 0.1, "cv": 0.1, "lci": 0.0, "uci": 1.0, "indicator": "mean"}
    ]
    assert d["random_effects"] == {"term": "Area", "dist": "Normal", "est": 0.5, "se": 0.05}
    assert d["stats"]["n_areas"] == 30


def test_to_dict_rejects_foreign_arrays(make_results):
    class ForeignArray:  # an array type of some other library
        pass

    res = make_results(random_effects=RandomEffect("Area", "Normal", ForeignArray(), 0.1))
    with pytest.raises(TypeError, match="is unsupported"):
        res.to_dict()


def test_to_polars_components(make_results):
    res = make_results()
    fixed = res.to_polars()
    assert fixed.equals(res.to_polars("fixed"))
    assert fixed.columns == ["term", "est", "se", "t_score", "p_value", "lci", "uci"]
    assert fixed["term"].to_list() == ["Intercept", "x1"]

    random = res.to_polars("random")
    assert random.shape == (1, 4) and random.columns == ["term", "dist", "est", "se"]

    preds = res.to_polars("predictions")
    assert preds.columns == ["area", "pred", "mse", "cv", "lci", "uci", "indicator"]
    assert preds["area"].dtype == pl.String

    assert make_results(fixed_effects=[]).to_polars("fixed").shape == (0, 0)


@pytest.mark.parametrize("component, shown", [("Fixed", "Fixed"), (None, "None"), ("pred", "pred")])
def test_to_polars_invalid_component(make_results, component, shown):
    with pytest.raises(ValueError) as info:
        make_results().to_polars(component)
    assert str(info.value) == (
        f"Invalid component '{shown}'. Expected one of ['fixed', 'predictions', 'random']."
    )


def test_to_polars_predictions_casts_area_dtype(make_results):
    res = make_results(_area_dtype=pl.Int64)
    df = res.to_polars("predictions")
    assert df["area"].dtype == pl.Int64 and df["area"].to_list() == [2, 1]

    bad = make_results(
        prediction=[SAEPred("A", 1.0, 0.1, 0.1, 0.0, 1.0)], _area_dtype=pl.Int64
    )
    with pytest.raises(pl.exceptions.InvalidOperationError):
        bad.to_polars("predictions")
    with pytest.raises(pl.exceptions.ColumnNotFoundError):
        make_results(prediction=[], _area_dtype=pl.Int64).to_polars("predictions")


def test_set_print_width(make_results):
    res = make_results()
    assert res.set_print_width(21) is res and res._print_width == 21
    assert res.set_print_width(80.9)._print_width == 80
    assert res.set_print_width("100")._print_width == 100
    for bad in (20, True, -5):
        with pytest.raises(ValueError) as info:
            res.set_print_width(bad)
        assert str(info.value) == "print width must be > 20 characters."
    assert res._print_width == 100  # a failed setter keeps the old width
    with pytest.raises(TypeError) as info:
        res.set_print_width("wide")
    assert str(info.value) == "print width must be int or None; got 'wide'"
    assert isinstance(info.value.__cause__, ValueError)
    assert res.set_print_width(None)._print_width is None


def test_class_wide_width_is_independent_of_the_field(make_results, restore_default_width):
    res = make_results()
    assert SAEResults.PRINT_WIDTH is None
    assert SAEResults.set_default_print_width(100) is None
    assert SAEResults.PRINT_WIDTH == 100
    # The instance field keeps working after the class-wide width is set.
    assert res.PRINT_WIDTH is None
    res.PRINT_WIDTH = 55
    assert res.PRINT_WIDTH == 55 and SAEResults.PRINT_WIDTH == 100
    assert make_results(PRINT_WIDTH=70).PRINT_WIDTH == 70
    assert msgspec.structs.asdict(res)["PRINT_WIDTH"] == 55

    with pytest.raises(ValueError) as info:
        SAEResults.set_default_print_width(20)
    assert str(info.value) == "class print width must be > 20 characters."
    with pytest.raises(TypeError) as info:
        SAEResults.set_default_print_width([1])
    assert str(info.value) == "class print width must be int or None; got [1]"
    assert isinstance(info.value.__cause__, TypeError)
    assert SAEResults.PRINT_WIDTH == 100

    SAEResults.set_default_print_width(None)
    assert SAEResults.PRINT_WIDTH is None


def test_str_renders_through_sibling_at_resolved_width(make_results, restore_default_width):
    res = make_results().set_print_width(70)
    text = str(res)
    lines = text.splitlines()
    assert all(len(line) == 70 for line in lines)
    assert "Fay-Herriot" in lines[0]

    SAEResults.set_default_print_width(60)
    unset = make_results()
    assert {len(line) for line in str(unset).splitlines()} == {60}


def test_str_falls_back_to_repr_without_sibling_printing(make_results, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "qelvo.ui.printing", None)
    res = make_results()
    assert str(res) == repr(res)
    assert repr(res).startswith("SAEResults(level='Area Level', y='income', model_type=")


def test_module_does_not_import_jax():
    assert containers.__dict__.get("jax") is None
    assert containers.Number == int | float
