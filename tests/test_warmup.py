import inspect
import logging
import subprocess
import sys
import textwrap

import numpy as np
import polars as pl
import pytest
from qelvo import ModelError
from qelvo.core.terms import Cat

from qelvo_sae.warmup import _WARM_REPS, _synthetic_pair, warmup


def test_synthetic_pair_is_fixed_draw_for_draw():
    smp, pop = _synthetic_pair()
    again_smp, again_pop = _synthetic_pair()
    assert smp.equals(again_smp) and pop.equals(again_pop)
    assert smp.schema == pl.Schema({"area": pl.Int64, "x1": pl.Float64, "x2": pl.Float64,
                                    "y": pl.Float64})
    assert pop.schema == pl.Schema({"area": pl.Int64, "x1": pl.Float64, "x2": pl.Float64})

    # One generator seeded with 0 serves both frames, sample first: area
    # effects, x1, x2, unit errors, for 6 and then 40 units in each of 30 areas.
    rng = np.random.default_rng(0)
    for frame, k in ((smp, 6), (pop, 40)):
        u = rng.normal(0.0, 0.3, 30)
        x1 = rng.uniform(1.0, 6.0, 30 * k)
        x2 = rng.uniform(0.0, 4.0, 30 * k)
        e = rng.normal(0.0, 0.5, 30 * k)
        assert frame["area"].to_list() == [a for a in range(30) for _ in range(k)]
        np.testing.assert_array_equal(frame["x1"].to_numpy(), x1)
        np.testing.assert_array_equal(frame["x2"].to_numpy(), x2)
        if "y" in frame.columns:
            # The exact outcome, and through it the area effect shared by an
            # area's rows.
            log_y = np.log(frame["y"].to_numpy())
            np.testing.assert_allclose(log_y, 1.0 + 0.4 * x1 + 0.2 * x2 + np.repeat(u, k) + e,
                                       rtol=1e-13)
    assert smp["y"].min() > 0


@pytest.mark.parametrize("code,expected", [
    # The lazy name resolves to the function; importing the submodule by its
    # dotted name binds the module instead. Neither loads numpy or polars.
    ("import qelvo_sae; w = qelvo_sae.warmup; kind = type(w).__name__", "function"),
    ("import qelvo_sae.warmup; kind = type(qelvo_sae.warmup).__name__", "module"),
])
def test_lazy_name_and_import_cost(code, expected):
    code += textwrap.dedent("""
        import sys
        print(kind, [m for m in ("numpy", "polars", "jax") if m in sys.modules])
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [expected, "[]"]


class _Recorder:
    """Stands in for both estimator classes: records every fit, fits nothing.

    Each call is bound to the real method's signature, so a keyword that
    the estimator does not take fails here as it would in a real fit.
    """

    def __init__(self, real):
        self.calls = []
        self.fail_on = None
        self.real = real
        recorder = self

        class Estimator:
            def __init__(self, data):
                self.data = data

            def _fit(self, method, kw):
                inspect.signature(getattr(real[method], method)).bind(None, **kw)
                recorder.calls.append((method, self.data, kw))
                if recorder.fail_on == method:
                    raise RuntimeError("fit failed")

            def fh(self, **kw):
                self._fit("fh", kw)

            def eblup(self, **kw):
                self._fit("eblup", kw)

            def ebp(self, **kw):
                self._fit("ebp", kw)

        self.cls = Estimator


@pytest.fixture
def rec(monkeypatch):
    import qelvo_sae.models

    models = qelvo_sae.models
    rec = _Recorder({"fh": models.AreaLevel, "eblup": models.UnitLevel,
                     "ebp": models.UnitLevel})
    monkeypatch.setattr(qelvo_sae.models, "AreaLevel", rec.cls)
    monkeypatch.setattr(qelvo_sae.models, "UnitLevel", rec.cls)
    return rec


def test_synthetic_mode_runs_every_path_with_its_arguments(rec, caplog):
    caplog.set_level(logging.INFO, logger="qelvo_sae.warmup")
    timings = warmup()
    assert list(timings) == ["fh", "eblup", "eblup/bootstrap", "ebp/boxcox"]
    assert all(isinstance(t, float) and t >= 0 for t in timings.values())
    assert [r.getMessage().split(":")[0] for r in caplog.records] == [
        "warmup fh", "warmup eblup", "warmup eblup/bootstrap", "warmup ebp/boxcox",
        "warmup done",
    ]
    assert caplog.records[-1].getMessage().startswith("warmup done: 4 paths in ")

    smp, pop = _synthetic_pair()
    (_, agg, fh_kw), (_, smp1, eb_kw), (_, smp2, boot_kw), (_, smp3, ebp_kw) = rec.calls
    assert fh_kw == dict(y="_direct", x=["x1", "x2"], variance="_var", area="area", rstate=0)
    unit = dict(y="y", x=["x1", "x2"], area="area")
    assert eb_kw.pop("pop_data").equals(pop) and eb_kw == dict(unit, mse="analytical")
    boot_kw.pop("pop_data")
    assert boot_kw == dict(unit, mse="bootstrap", n_reps=_WARM_REPS, rstate=0)
    ebp_kw.pop("pop_data")
    threshold = ebp_kw.pop("threshold")
    assert threshold == pytest.approx(0.6 * np.median(smp["y"].to_numpy()), rel=1e-15)
    assert ebp_kw == dict(unit, transformation="boxcox", n_mc=200, n_reps=100, rstate=0)
    assert smp1.equals(smp) and smp1 is smp2 is smp3

    # The area-level input: mean of y and variance of that mean per area.
    agg = agg.sort("area")
    assert agg.columns == ["area", "_direct", "_var", "x1", "x2"] and agg.height == 30
    y0 = smp.filter(pl.col("area") == 0)["y"].to_numpy()
    assert agg["_direct"][0] == pytest.approx(y0.mean())
    assert agg["_var"][0] == pytest.approx(y0.var(ddof=1) / 6)
    assert agg["x2"][0] == pytest.approx(smp.filter(pl.col("area") == 0)["x2"].mean())


@pytest.mark.parametrize("transformations,ebp_keys,ebp_runs", [
    (("boxcox", "log", "none"), ["ebp/boxcox", "ebp/log", "ebp/none"], ["boxcox", "log", "none"]),
    ((), [], []),
    # Run twice, timed once under its key (the second run).
    (["Log", "Log"], ["ebp/Log"], ["Log", "Log"]),
    # One name is one transformation, not a sequence of letters.
    ("log", ["ebp/log"], ["log"]),
    # Any iterable of names, read once: a generator used up by the checks
    # ran no path, a Series had no truth value.
    ((t for t in ["log", "none"]), ["ebp/log", "ebp/none"], ["log", "none"]),
    (pl.Series(["log", "none"]), ["ebp/log", "ebp/none"], ["log", "none"]),
    (np.array(["none", "log"]), ["ebp/none", "ebp/log"], ["none", "log"]),
    (np.array("log"), ["ebp/log"], ["log"]),
    ({"log": 1}, ["ebp/log"], ["log"]),
])
def test_transformations_give_one_ebp_path_each(rec, caplog, transformations, ebp_keys,
                                                ebp_runs):
    caplog.set_level(logging.INFO, logger="qelvo_sae.warmup")
    timings = warmup(transformations=transformations, n_mc=7, threshold=2.5, rstate=3)
    assert list(timings) == ["fh", "eblup", "eblup/bootstrap", *ebp_keys]
    ebp = [kw for method, _, kw in rec.calls if method == "ebp"]
    assert [kw["transformation"] for kw in ebp] == ebp_runs
    assert all(kw["n_mc"] == 7 and kw["threshold"] == 2.5 and kw["rstate"] == 3 for kw in ebp)
    assert caplog.records[-1].getMessage().startswith(f"warmup done: {len(timings)} paths")


def test_callers_data_reaches_every_path_as_given(rec, caplog):
    caplog.set_level(logging.INFO, logger="qelvo_sae.warmup")
    smp, pop = _synthetic_pair()
    # Area 29 keeps one sampled unit: too few for a sampling variance.
    smp = smp.filter((pl.col("area") != 29) | (pl.int_range(pl.len()).over("area") == 0))
    smp = smp.rename({"area": "county", "y": "income"})
    pop_lazy = pop.rename({"area": "county"}).lazy()

    timings = warmup(smp.lazy(), y="income", x=("x1",), area="county", pop_data=pop_lazy,
                     transformations=["log"], verbose=False)
    assert list(timings) == ["fh", "eblup", "eblup/bootstrap", "ebp/log"]
    assert caplog.records == []
    (_, agg, fh_kw), *unit_calls = rec.calls
    assert fh_kw["x"] == ["x1"] and fh_kw["area"] == "county"
    assert agg.height == 29 and 29 not in agg["county"].to_list()
    first = unit_calls[0][1]
    assert isinstance(first, pl.DataFrame) and first.equals(smp)
    for _, data, kw in unit_calls:
        assert data is first and kw["pop_data"] is pop_lazy and kw["x"] == ["x1"]
    assert unit_calls[-1][2]["threshold"] == pytest.approx(0.6 * smp["income"].median())

    # x as one name becomes a one-element list.
    rec.calls.clear()
    warmup(smp, y="income", x="x1", area="county", pop_data=pop_lazy, transformations=(),
           verbose=False)
    assert all(kw["x"] == ["x1"] for _, _, kw in rec.calls)


@pytest.mark.parametrize("x", [
    np.array(["x1", "x2"]),
    np.array(["x1", "x2"], dtype=object),  # as a pandas Index gives its names
    pl.Series("names", ["x1", "x2"]),
])
def test_covariate_names_as_an_array_reach_every_path_as_their_list(rec, x):
    """An array or Series of names is read as the list of its names (a numpy
    array was one column named "['x1' 'x2']", a Series one named '')."""
    smp, pop = _synthetic_pair()
    warmup(smp, y="y", x=["x1", "x2"], area="area", pop_data=pop, verbose=False)
    want = rec.calls[:]
    rec.calls.clear()
    warmup(smp, y="y", x=x, area="area", pop_data=pop, verbose=False)
    assert [m for m, _, _ in rec.calls] == ["fh", "eblup", "eblup", "ebp"]
    for (_, got_data, got_kw), (_, want_data, want_kw) in zip(rec.calls, want):
        assert got_kw.pop("pop_data", None) is want_kw.pop("pop_data", None)
        assert got_kw == want_kw and got_kw["x"] == ["x1", "x2"]
        assert all(type(name) is str for name in got_kw["x"])
        # The area-level input: the covariates' area means under their names.
        assert got_data.sort("area").equals(want_data.sort("area"))


_NO_DATA = "pass `data` (the sample) when passing pop_data/y/x/area"
_NEEDS_ALL = "warmup with data requires y=, x=, area= and pop_data="


@pytest.mark.parametrize("with_data,kw,message", [
    (False, dict(y="y"), _NO_DATA),
    (False, dict(x=[]), _NO_DATA),
    (False, dict(area=""), _NO_DATA),
    (False, dict(pop_data="census"), _NO_DATA),
    (True, dict(x="x1", area="area", pop_data="census"), _NEEDS_ALL),
    (True, dict(y="y", area="area", pop_data="census"), _NEEDS_ALL),
    (True, dict(y="y", x="x1", pop_data="census"), _NEEDS_ALL),
    (True, dict(y="y", x="x1", area="area"), _NEEDS_ALL),
])
def test_inconsistent_arguments(rec, caplog, with_data, kw, message):
    caplog.set_level(logging.INFO, logger="qelvo_sae.warmup")
    args = (_synthetic_pair()[0],) if with_data else ()
    with pytest.raises(ValueError) as info:
        warmup(*args, **kw)
    assert str(info.value) == message
    assert rec.calls == [] and caplog.records == []


def test_a_failing_path_stops_the_run(rec, caplog):
    caplog.set_level(logging.INFO, logger="qelvo_sae.warmup")
    rec.fail_on = "eblup"
    with pytest.raises(RuntimeError, match="fit failed"):
        warmup()
    assert [m for m, _, _ in rec.calls] == ["fh", "eblup"]
    assert [r.getMessage().split(":")[0] for r in caplog.records] == ["warmup fh"]


def test_real_estimators_run_on_the_synthetic_pair():
    # The EBP paths are left out to keep the suite quick; their arguments are
    # checked against the real signature above.
    timings = warmup(transformations=(), verbose=False)
    assert list(timings) == ["fh", "eblup", "eblup/bootstrap"]
    assert all(t > 0 for t in timings.values())


def _with_region(frame):
    """`frame` with a text column of three levels, whose shares vary between areas."""
    level = pl.when(pl.col("x1") < 2.5).then(0).when(pl.col("x1") < 4.5).then(1).otherwise(2)
    return frame.with_columns(region=pl.format("r{}", level))


def _area_means(frame, area, columns):
    """Mean of each of `columns` per area, by numpy, areas ascending."""
    codes = frame[area].to_numpy()
    return {a: [frame.filter(pl.Series(codes == a))[c].to_numpy().mean() for c in columns]
            for a in np.unique(codes)}


def test_categorical_terms_reach_the_area_level_path_as_level_shares(rec):
    smp, pop = (_with_region(f) for f in _synthetic_pair())
    x = ["x1", Cat("region", ref="r1")]
    warmup(smp, y="y", x=x, area="area", pop_data=pop, verbose=False)
    (_, agg, fh_kw), *unit_calls = rec.calls
    # The area-level path takes each level's 0/1 column but the reference's,
    # as the unit-level fits build them, averaged over the area.
    assert fh_kw["x"] == ["x1", "region_r0", "region_r2"]
    shares = smp.with_columns(region_r0=(pl.col("region") == "r0").cast(pl.Float64),
                              region_r2=(pl.col("region") == "r2").cast(pl.Float64))
    expected = _area_means(shares, "area", fh_kw["x"])
    for row in agg.iter_rows(named=True):
        np.testing.assert_allclose([row[c] for c in fh_kw["x"]], expected[row["area"]],
                                   rtol=1e-15)
    assert agg["region_r0"].n_unique() > 2
    # The unit-level paths take the terms as given.
    assert all(kw["x"] == x for _, _, kw in unit_calls)


@pytest.mark.parametrize("area,renames", [
    # A covariate, or the area column, named like the warm-up's own two
    # area-level columns; and one named like the name it would move to.
    ("area", {"x2": "_direct"}),
    ("area", {"x2": "_var"}),
    ("_var", {"x2": "_direct"}),
    ("area", {"x1": "_direct", "x2": "__direct"}),
])
def test_callers_columns_named_like_the_direct_estimates(rec, area, renames):
    smp, pop = _synthetic_pair()
    smp = smp.rename({"area": area, **renames})
    pop = pop.rename({"area": area, **renames})
    x = [renames.get(c, c) for c in ("x1", "x2")]
    warmup(smp, y="y", x=x, area=area, pop_data=pop, transformations=(), verbose=False)
    (_, agg, fh_kw), *_ = rec.calls
    direct, var = fh_kw["y"], fh_kw["variance"]
    assert fh_kw["x"] == x and fh_kw["area"] == area
    assert len({direct, var, area, *x}) == len(x) + 3 and len(set(agg.columns)) == agg.width
    # Each column holds what its name says: the covariates keep the caller's
    # values, the direct estimate and its variance are the outcome's.
    codes = smp[area].to_numpy()
    for row in agg.iter_rows(named=True):
        unit = smp.filter(pl.Series(codes == row[area]))
        y = unit["y"].to_numpy()
        assert row[direct] == pytest.approx(y.mean(), rel=1e-14)
        assert row[var] == pytest.approx(y.var(ddof=1) / len(y), rel=1e-14)
        np.testing.assert_allclose([row[c] for c in x], [unit[c].mean() for c in x],
                                   rtol=1e-14)


_X_TAKES = ("x takes a column name (a str) or a term such as Feature or Cat, or a sequence of "
            "them; got ")


def _instants(frame, zone):
    """`frame` with its region codes r1, r2, ... as that many microseconds
    from the epoch, naive or in `zone`."""
    return frame.with_columns(pl.col("region").str.strip_prefix("r").cast(pl.Int64)
                              .cast(pl.Datetime("us", zone)))


def _refusals():
    smp, pop = (_with_region(f) for f in _synthetic_pair())
    text_y = smp.with_columns(pl.col("y").cast(pl.Utf8))
    means = pop.group_by("area").agg(pl.col("x1", "x2").mean(), pl.len().alias("N"))
    return smp, pop, [
        # Options the estimators check before reading any data: the same
        # error as the fit itself gives (its method and its arguments).
        (dict(transformations=["boxcox", "bogus"]), ("ebp", dict(transformation="bogus"))),
        (dict(transformations="box-cox", n_mc=0), ("ebp", dict(n_mc=0))),
        (dict(n_mc=20.0), ("ebp", dict(n_mc=20.0))),
        (dict(rstate=True), ("eblup", dict(mse="bootstrap", rstate=True))),
        (dict(rstate=-1), ("eblup", dict(mse="bootstrap", rstate=-1))),
        (dict(threshold=-1.0), ("ebp", dict(threshold=-1.0))),
        (dict(threshold="40"), ("ebp", dict(threshold="40"))),
        (dict(pop_data=pop.to_dict()), ("eblup", dict(pop_data=pop.to_dict()))),
        (dict(transformations=123),
         (TypeError, "transformations takes a transformation name (a str) or a sequence of "
          "them; got int 123.")),
        # Bytes are no name, nor a sequence of names (b"log" was read as 108,
        # 111, 103).
        (dict(transformations=b"log"),
         (TypeError, "transformations takes a transformation name (a str) or a sequence of "
          "them; got bytes b'log'.")),
        (dict(transformations=bytearray(b"log")),
         (TypeError, "transformations takes a transformation name (a str) or a sequence of "
          "them; got bytearray bytearray(b'log').")),
        (dict(transformations=(t for t in ["log", "bogus"])),
         ("ebp", dict(transformation="bogus"))),
        # The sample's columns and terms, as the unit-level fits read them.
        (dict(x=["x1", "nope"]), ("eblup", dict(x=["x1", "nope"]))),
        (dict(area="county"), ("eblup", dict(area="county"))),
        # One name for y and area, and x term by term, as the fits take them.
        (dict(x=123), ("eblup", dict(x=123))),
        (dict(y=["y"]), ("eblup", dict(y=["y"]))),
        (dict(area=3), ("eblup", dict(area=3))),
        (dict(area=pl.col("area")), ("eblup", dict(area=pl.col("area")))),
        # An item that is neither a name nor a term (an expression's `name`
        # was looked up as a column by its text).
        (dict(x=["x1", pl.col("x2")]), (TypeError, _X_TAKES + 'Expr col("x2").')),
        (dict(x=["x1", None]), ("eblup", dict(x=["x1", None]))),
        (dict(x=np.array([["x1", "x2"]])), (TypeError, _X_TAKES + "ndarray of shape (1, 2).")),
        (dict(x=pl.Series(["x1", "x2"]).to_frame()),
         (TypeError, _X_TAKES + "DataFrame of shape (2, 1).")),
        (dict(x=["x1", Cat("region", ref="r7")]), ("eblup", dict(x=["x1", Cat("region",
                                                                               ref="r7")]))),
        (dict(x=["x1", "region"]), ("eblup", dict(x=["x1", "region"]))),
        (dict(x=["x1", "area"]), ("eblup", dict(x=["x1", "area"]))),
        (dict(data=text_y), ("eblup", dict(data=text_y))),
        # pop_data's columns: these the estimators read after their fit.
        (dict(pop_data=pop.drop("x2")),
         (ModelError, "Missing Population Columns: Not a column of pop_data: 'x2' (given as x)")),
        (dict(pop_data=pop.drop("region"), x=["x1", Cat("region")]),
         (ModelError, "Missing Population Columns: Not a column of pop_data: 'region' (given "
          "as x)")),
        (dict(pop_data=pop.with_columns(pl.col("x1").cast(pl.Utf8))),
         (ModelError, "Non-numeric column: Covariate 'x1' (String) in pop_data is not numeric")),
        # A categorical term's text codes in the sample against integer codes
        # in the census, which are no levels of each other.
        (dict(pop_data=pop.with_columns(pl.col("region").str.strip_prefix("r").cast(pl.Int64)),
              x=["x1", Cat("region")]),
         ("eblup", dict(pop_data=pop.with_columns(
             pl.col("region").str.strip_prefix("r").cast(pl.Int64)), x=["x1", Cat("region")]))),
        # Naive instants in the sample against instants of a time zone in
        # the census, which polars refused to compare.
        (dict(data=_instants(smp, None), pop_data=_instants(pop, "UTC"), x=["x1", Cat("region")]),
         ("eblup", dict(data=_instants(smp, None), pop_data=_instants(pop, "UTC"),
                        x=["x1", Cat("region")]))),
        # Area means in place of census units, which the EBP refuses after
        # its fit: its error, area by area, also where the codes are
        # spelled otherwise than in the sample (0.0 for 0).
        (dict(pop_data=means), ("ebp", dict(pop_data=means))),
        (dict(pop_data=means.with_columns(pl.col("area").cast(pl.Float64))),
         ("ebp", dict(pop_data=means.with_columns(pl.col("area").cast(pl.Float64))))),
    ]


_SMP, _POP, _REFUSALS = _refusals()


@pytest.mark.parametrize("kw,fit", _REFUSALS)
def test_refused_before_any_path_with_the_fits_error(rec, caplog, kw, fit):
    import qelvo_sae.models

    caplog.set_level(logging.INFO, logger="qelvo_sae.warmup")
    args = dict(data=_SMP, y="y", x=["x1", "x2"], area="area", pop_data=_POP, threshold=4.0)
    if isinstance(fit[0], str):
        # The real estimator refuses the same input: before it reads any
        # data, or, given area means for a census, after its fit.
        method, override = fit
        fit_args = {**args, **override}
        data = fit_args.pop("data")
        if method == "eblup":
            del fit_args["threshold"]
        with pytest.raises(Exception) as by_fit:
            getattr(rec.real[method](data), method)(**fit_args)
        expected_type, expected = type(by_fit.value), str(by_fit.value)
    else:
        expected_type, expected = fit
    with pytest.raises(Exception) as info:
        warmup(**{**args, **kw})
    assert type(info.value) is expected_type
    assert str(info.value).startswith(expected)
    assert rec.calls == [] and caplog.records == []
    assert qelvo_sae.models.UnitLevel is rec.cls


def test_real_estimators_take_categorical_terms():
    smp, pop = (_with_region(f) for f in _synthetic_pair())
    # Two 0/1 columns: the shapes of the test above, whose programs these
    # fits reuse.
    timings = warmup(smp, y="y", x=[Cat("region")], area="area", pop_data=pop,
                     transformations=(), verbose=False)
    assert list(timings) == ["fh", "eblup", "eblup/bootstrap"]
