import qelvo_sae  # noqa: F401  (sets the jax defaults before jax loads)

import logging

import jax
import jax.numpy as jnp
import numpy as np
import pytest

jax.config.update("jax_enable_x64", True)

from nested_error_reference import _dense_fit, _pad  # noqa: E402
from qelvo_sae.core.enumerations import Indicator  # noqa: E402
from qelvo_sae.kernels.mse import bootstrap_ebp as be  # noqa: E402
from qelvo_sae.kernels.mse import bootstrap_replicates as br  # noqa: E402
from qelvo_sae.kernels.mse import bootstrap_unit as bu  # noqa: E402
from qelvo_sae.kernels.simulations import ebp_monte_carlo as mc  # noqa: E402
from qelvo_sae.kernels.transformations.boxcox import inverse_transform  # noqa: E402

LOGGER = "qelvo_sae.kernels.mse.bootstrap_unit"


# ---------------------------------------------------------------------------
# Module frame
# ---------------------------------------------------------------------------


def test_registry_constants_and_logger():
    assert list(bu.INDICATOR_REGISTRY) == [
        "Mean", "Median", "Poverty Headcount", "Poverty Gap", "Poverty Severity",
        "Gini Coefficient", "Quintile Share Ratio",
    ]
    assert bu.INDICATOR_REGISTRY["Mean"] is mc.calc_mean
    assert bu.INDICATOR_REGISTRY[Indicator.GINI] is mc.calc_gini
    assert bu.INDICATOR_REGISTRY[Indicator.QSR] is mc.calc_qsr
    assert "gini" not in bu.INDICATOR_REGISTRY and "qsr" not in bu.INDICATOR_REGISTRY
    assert (br._BOOTSTRAP_BATCH_CAP, br._BOOTSTRAP_BYTES_BUDGET) == (100, 67108864)
    assert logging.getLogger(LOGGER) is bu.log


@pytest.mark.parametrize(
    "args, expected",
    [
        ((1000, 1000), 100),  # the cap
        ((1000, 30), 30),  # no more than the replicates wanted
        ((200_000, 500, 200), 1),  # one replicate is over budget: still 1
        ((10_000, 500, 50), 16),  # 64 MiB // (10,000 cells * 8 bytes * 50)
        ((100, 0), 1),
        ((0, 40), 40),  # per-replicate bytes floored at 1
    ],
)
def test_batch_size(args, expected):
    assert br.bootstrap_batch_size(*args) == expected


def test_unconverged_refits_are_counted_in_one_warning(caplog):
    # 7 replicates in batches of 3: the last batch's two filler replicates
    # do not count, whatever their refits did.
    flags = iter([[True, False, True], [True, True, True], [False, False, False]])

    def run_batch(keys):
        return jnp.ones((keys.shape[0], 2)), jnp.array(next(flags))

    with caplog.at_level(logging.INFO, logger=LOGGER):
        mean = br.mean_over_replicates(run_batch, jax.random.PRNGKey(0), 7, 3, False,
                                       {"desc": "Bootstrap BHF", "fallback": "x"})
    np.testing.assert_allclose(mean, [1.0, 1.0])
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "Bootstrap BHF: 2 of 7 replicates' refits did not converge to the REML "
                    "optimum of their data; their squared errors are included in the MSE, "
                    "which may be off by as much."),
    ]


# ---------------------------------------------------------------------------
# BHF bootstrap
# ---------------------------------------------------------------------------

BHF_BETA = np.array([1.0, 0.5])
BHF_SU, BHF_SE = 1.0, 0.5


@pytest.fixture(scope="module")
def bhf_case():
    rng = np.random.default_rng(5)
    counts = [5, 3, 4, 2, 5, 4]
    X, mask = _pad(rng, counts, 5)
    # Six sampled and two unsampled population areas: N = n (no remainder),
    # N < n (remainder 0, sampled share above 1), and an unsampled area
    # with N = 0.
    idx = np.array([0, 1, 3, 4, 6, 7])
    N_i = np.array([40.0, 3.0, 0.0, 30.0, 1.0, 25.0, 60.0, 20.0])
    Xpm = np.column_stack([np.ones(8), rng.normal(size=8) * 0.5])
    return dict(X=X, mask=mask, Xpm=Xpm, N_i=N_i, idx=idx)


def _bhf(case, key, R, N_i=None, **kw):
    kw.setdefault("progress_bar", False)
    return np.asarray(bu.mse_bootstrap_bhf(
        jax.random.PRNGKey(key), R, jnp.array(case["X"]), jnp.array(case["mask"]),
        jnp.array(case["Xpm"]), jnp.array(case["N_i"] if N_i is None else N_i),
        jnp.array(case["idx"]), jnp.array(BHF_BETA), BHF_SU, BHF_SE, **kw,
    ))


def _bhf_reference(case, key, R, N_i):
    """Textbook BHF bootstrap, replicate r drawing from keys 3r, 3r + 1."""
    X, mask, Xpm, idx = case["X"], case["mask"], case["Xpm"], case["idx"]
    M, (S, n_max) = len(Xpm), mask.shape
    n = mask.sum(axis=1)
    # Sample areas at positions M and above are not in the population: they
    # are refitted with an area effect of their own and predicted nowhere.
    inside = idx < M
    n_pop = np.zeros(M)
    n_pop[idx[inside]] = n[inside]
    keys = jax.random.split(jax.random.PRNGKey(key), 3 * R).reshape(R, 3, 2)
    total = np.zeros(M)
    for r in range(R):
        u = np.asarray(jax.random.normal(keys[r, 0], (M,))) * BHF_SU
        u_own = np.asarray(jax.random.normal(jax.random.fold_in(keys[r, 0], 1), (S,))) * BHF_SU
        u_smp = np.where(inside, u[np.where(inside, idx, 0)], u_own)
        k_smp, k_rest = jax.random.split(keys[r, 1])
        e = np.asarray(jax.random.normal(k_smp, (S, n_max))) * BHF_SE
        y = (X @ BHF_BETA + u_smp[:, None] + e) * mask
        truth = Xpm @ BHF_BETA + u
        if N_i.max() > 1.0:
            e_bar = np.zeros(M)
            e_bar[idx[inside]] = ((e * mask).sum(axis=1) / n)[inside]
            rest = N_i - n_pop
            z = np.asarray(jax.random.normal(k_rest, (M,)))
            e_rest = np.where(rest > 0, BHF_SE * z / np.sqrt(np.maximum(rest, 1e-6)), 0.0)
            f = n_pop / np.maximum(N_i, 1.0)
            truth = truth + f * e_bar + (1 - f) * e_rest
        b, se, su = _dense_fit(X, mask, y)
        gamma = su**2 / (su**2 + se**2 / n)
        x_bar = (X * mask[:, :, None]).sum(axis=1) / n[:, None]
        eblup = Xpm @ b
        eblup[idx[inside]] += (gamma * (y.sum(axis=1) / n - x_bar @ b))[inside]
        total += (eblup - truth) ** 2
    return total / R


@pytest.fixture(scope="module")
def bhf_runs(bhf_case):
    # Batches of 4 and 7 leave 1 and 6 filler replicates in the last one;
    # 4 is also the batch of the textbook comparisons below.
    return {bs: _bhf(bhf_case, 3, 15, batch_size=bs) for bs in (4, 7, None)}


def test_bhf_result_does_not_depend_on_batch_size(bhf_runs):
    ref = bhf_runs[None]
    assert ref.shape == (8,) and np.all(np.isfinite(ref)) and np.all(ref > 0)
    for bs in (4, 7):
        np.testing.assert_allclose(bhf_runs[bs], ref, rtol=1e-9, atol=0)


@pytest.mark.parametrize("population", ["finite", "infinite"])
def test_bhf_matches_textbook_replicates(bhf_case, population, caplog):
    N_i = bhf_case["N_i"] if population == "finite" else np.ones(8)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        got = _bhf(bhf_case, 9, 4, N_i=N_i, batch_size=7)
    expected = _bhf_reference(bhf_case, 9, 4, N_i)
    # The reference optimum (Nelder-Mead) is good to about 1e-6.
    np.testing.assert_allclose(got, expected, rtol=5e-5)
    line = {
        "finite": "BHF Bootstrap: Using Finite Population Correction.",
        "infinite": "BHF Bootstrap: Using Infinite Population Assumption.",
    }[population]
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        line, "Pre-computing constant design statistics (BHF)...",
    ]


def test_bhf_refits_sample_areas_outside_the_population(bhf_case):
    # Sample rows 2 and 5 belong to no population area (positions 8 + row):
    # they are in every refit, with effects of their own, and get no MSE.
    case = dict(bhf_case, idx=np.array([0, 1, 10, 4, 6, 13]))
    got = _bhf(case, 9, 4, batch_size=7)
    assert got.shape == (8,)
    np.testing.assert_allclose(got, _bhf_reference(case, 9, 4, case["N_i"]), rtol=5e-5)


@pytest.mark.parametrize("scale, offset", [(1e-4, 0.0), (1e4, 0.0), (1e8, 0.0), (1.0, 1e4),
                                           (1.0, 1e8), (1e-3, -1e6)])
def test_bhf_results_are_free_of_the_covariates_units_and_offsets(bhf_case, bhf_runs, scale,
                                                                  offset):
    # The same model with the covariate in other units and about another
    # origin, and the coefficients to match: the same replicates, the same
    # MSEs. (The replicates' outcomes were X·beta of the raw columns, and the
    # refit's columns were scaled but not centred: an offset of 1e4 moved the
    # MSEs by 10 %, one of 1e5 by a factor of 4.)
    X = bhf_case["X"].copy()
    X[:, :, 1] = (X[:, :, 1] * scale + offset) * bhf_case["mask"]
    Xpm = bhf_case["Xpm"] * [1.0, scale] + [0.0, offset]
    beta = np.array([BHF_BETA[0] - offset * BHF_BETA[1] / scale, BHF_BETA[1] / scale])
    got = np.asarray(bu.mse_bootstrap_bhf(
        jax.random.PRNGKey(3), 15, jnp.array(X), jnp.array(bhf_case["mask"]), jnp.array(Xpm),
        jnp.array(bhf_case["N_i"]), jnp.array(bhf_case["idx"]), jnp.array(beta), BHF_SU,
        BHF_SE, progress_bar=False))
    np.testing.assert_allclose(got, bhf_runs[None], rtol=1e-6)


def test_bhf_without_intercept_centring_reaches_the_same_fit(bhf_case, bhf_runs):
    # Without centring the refit starts from a different standardised point;
    # the REML optimum, and so the MSE, is the same.
    got = _bhf(bhf_case, 3, 15, batch_size=None, has_intercept=False)
    np.testing.assert_allclose(got, bhf_runs[None], rtol=1e-5)


def _units(X, mask):
    rows, slots = np.nonzero(mask)
    return jnp.array(X[rows, slots]), rows, slots, mask.shape[1]


@pytest.fixture(scope="module")
def capital_case():
    # One area holds most of the sample, the others one to three units, and
    # the area effect dominates; rows are padded wider than the capital, and
    # one unit sits away from the front of its row.
    rng = np.random.default_rng(21)
    counts = [40, 1, 2, 1, 3, 2, 1, 1]
    X, mask = _pad(rng, counts, 44)
    X[3, 5], mask[3, 5] = X[3, 0], 1.0
    X[3, 0], mask[3, 0] = 0.0, 0.0
    N_i = np.array([800.0, 30.0, 25.0, 40.0, 20.0, 35.0, 50.0, 45.0, 60.0])
    Xpm = np.column_stack([np.ones(9), rng.normal(size=9) * 0.5])
    return dict(X=X, mask=mask, Xpm=Xpm, N_i=N_i, idx=np.arange(8))


@pytest.mark.parametrize("entry", ["padded", "units"])
def test_bhf_sample_with_a_capital_matches_textbook_replicates(capital_case, entry):
    # The estimator hands the kernel the sample's units with their rows and
    # slots; a caller may hand it the padded layout. Either way each unit
    # draws its error at row * width + slot of the padded layout.
    if entry == "padded":
        got = _bhf(capital_case, 13, 4, batch_size=4)
    else:
        X_u, rows, slots, width = _units(capital_case["X"], capital_case["mask"])
        got = np.asarray(bu.bootstrap_bhf_units(
            jax.random.PRNGKey(13), 4, X_u, rows, slots, width, jnp.array(capital_case["Xpm"]),
            jnp.array(capital_case["N_i"]), jnp.array(capital_case["idx"]),
            jnp.array(BHF_BETA), BHF_SU, BHF_SE, batch_size=4, progress_bar=False))
    expected = _bhf_reference(capital_case, 13, 4, capital_case["N_i"])
    np.testing.assert_allclose(got, expected, rtol=5e-5)


def test_bhf_mse_follows_the_outcome_units(capital_case):
    # An outcome in other units draws the same replicates in those units:
    # the MSEs scale with the square of the unit.
    got = _bhf(capital_case, 13, 4, batch_size=4)
    for c in (1e-4, 1e4):
        scaled = np.asarray(bu.mse_bootstrap_bhf(
            jax.random.PRNGKey(13), 4, jnp.array(capital_case["X"]),
            jnp.array(capital_case["mask"]), jnp.array(capital_case["Xpm"]),
            jnp.array(capital_case["N_i"]), jnp.array(capital_case["idx"]),
            jnp.array(BHF_BETA * c), BHF_SU * c, BHF_SE * c, batch_size=4, progress_bar=False))
        np.testing.assert_allclose(scaled, got * c**2, rtol=1e-8)


def test_bhf_printed_progress_without_tqdm(bhf_case, monkeypatch, capsys):
    import builtins

    real_import = builtins.__import__

    def no_tqdm(name, *a, **k):
        if name == "tqdm":
            raise ImportError(name)
        return real_import(name, *a, **k)

    monkeypatch.setattr(builtins, "__import__", no_tqdm)
    _bhf(bhf_case, 3, 15, batch_size=7, progress_bar=True)
    out = capsys.readouterr().out.splitlines()
    assert out == [
        "Starting BHF Bootstrap: 15 reps, batch_size=7, batches=3",
        "  Batch 1/3 completed.",
        "  Batch 3/3 completed.",
    ]


@pytest.mark.parametrize(
    "R, kw, match",
    [
        (0, {}, "n_reps"),
        (5, {"batch_size": 0}, "batch_size"),
        (5, {"batch_size": -2}, "batch_size"),
    ],
)
def test_bhf_rejects_counts_that_give_no_replicate(bhf_case, R, kw, match):
    with pytest.raises(ValueError, match=match):
        _bhf(bhf_case, 0, R, **kw)


def test_padding_replicates_cannot_poison_the_sums():
    res = jnp.array([[1.0, 2.0], [jnp.nan, jnp.inf]])
    np.testing.assert_array_equal(br._drop_padding(res, 2, 1), [[1.0, 2.0], [0.0, 0.0]])


# ---------------------------------------------------------------------------
# EBP bootstrap
# ---------------------------------------------------------------------------

EBP_BETA = np.array([2.0, 0.3])
EBP_SU, EBP_SE, EBP_LAMBDA, EBP_SHIFT, EBP_Z = 0.8, 0.5, 0.5, 0.5, 3.0
N_MC = 3


def top_half_mean(y, mask, N_i, threshold):
    return jnp.sum(jnp.where(y > threshold, y, 0.0) * mask, axis=1) / jnp.maximum(N_i, 1.0)


class _Nameless:
    def __call__(self, y, mask, N_i, threshold):
        return jnp.max(jnp.where(mask > 0, y, -jnp.inf), axis=1)


@pytest.fixture(scope="module")
def ebp_case():
    rng = np.random.default_rng(2)
    X, mask = _pad(rng, [5, 4, 6, 4, 5], 6)
    # Six census areas, one without sample; census rows wider than the
    # sample rows, so the bootstrap sample is nested in the census.
    Xp, mp = _pad(rng, [9, 7, 6, 10, 8, 7], 10)
    nameless = _Nameless()
    indicators = ["mean", " FGT1 ", Indicator.GINI, top_half_mean, "no such thing",
                  nameless, Indicator.MEAN]
    return dict(X=X, mask=mask, Xp=Xp, mp=mp, idx=np.array([0, 2, 3, 4, 5]),
                indicators=indicators, nameless=nameless)


def _ebp(case, key, R, indicators=None, lam=EBP_LAMBDA, **kw):
    kw.setdefault("progress_bar", False)
    res = bu.mse_bootstrap_ebp(
        jax.random.PRNGKey(key), R, N_MC, jnp.array(case["X"]), jnp.array(case["mask"]),
        jnp.array(case["Xp"]), jnp.array(case["mp"]), jnp.array(case["idx"]),
        jnp.array(EBP_BETA), EBP_SU, EBP_SE, lam, EBP_SHIFT, EBP_Z,
        case["indicators"] if indicators is None else indicators, **kw,
    )
    return {k: np.asarray(v) for k, v in res.items()}


def test_ebp_indicator_that_is_not_jax_code_is_named(ebp_case):
    """The bootstrap refuses a caller's function that converts its traced
    arguments to numpy before it runs a replicate, naming the function;
    jax's error is the cause."""
    def numpy_mean(y, mask, N_i, threshold):
        return np.asarray(y).mean(axis=1)

    with pytest.raises(TypeError, match=r"^Indicator 'numpy_mean' in indicators \(.*numpy_mean "
                       r"defined at .*\) is not jax code") as err:
        _ebp(ebp_case, 4, 3, indicators=["mean", numpy_mean])
    assert type(err.value.__cause__) is jax.errors.TracerArrayConversionError


def test_ebp_indicator_that_raises_is_named(ebp_case):
    """The bootstrap refuses a caller's function that raises before it runs
    a replicate, naming the function; its exception is the cause."""
    def own_bug(y, mask, N_i, threshold):
        raise RuntimeError("my own bug")

    with pytest.raises(ValueError, match=r"^Indicator 'own_bug' in indicators \(.*own_bug "
                       r"defined at .*\) raised RuntimeError on a population of 6 areas of 10 "
                       r"units: my own bug$") as err:
        _ebp(ebp_case, 4, 3, indicators=["mean", own_bug])
    assert type(err.value.__cause__) is RuntimeError


def top10_mean(y, mask, N_i, threshold):
    return jnp.mean(jax.lax.top_k(jnp.where(mask > 0, y, -jnp.inf), 10)[0], axis=1)


def float32_line(y, mask, N_i, threshold):
    # lax adds only arrays of one type: the true census is float64.
    return jax.lax.add(mc.calc_mean(y, mask, N_i), jnp.float32(0.0))


def complex_mean(y, mask, N_i, threshold):
    return mc.calc_mean(y, mask, N_i) + 0j


@pytest.mark.parametrize("fn, layout, refused", [
    (top10_mean, "whole", None),
    (top10_mean, "buckets", r"raised \w+ on a population of 4 areas of 9 units: "),
    (float32_line, "whole", r"raised \w+ on the bootstrap's true census in float64, a block of "
                            r"6 areas of 10 units: "),
    (complex_mean, "whole", r"returned complex64 values on a population of 6 areas of 10 "
                            r"units; "),
], ids=["top10 of 10 units", "top10 of 9 units", "float32 on the true census", "complex"])
def test_ebp_indicator_is_judged_on_the_census_layouts(ebp_case, fn, layout, refused):
    """The bootstrap traces a caller's function on the populations its own
    census layouts give it, the simulation's and the true census's: one
    that runs on them goes on (to the count of replicates, 0 here), one
    that raises on one, or returns values that are not real, is refused by
    name, naming the population, before any replicate."""
    kw = {}
    if layout == "buckets":
        # The census in two buckets of areas padded to 10 and to 9 units.
        kw["pop_buckets"] = [(jnp.array(idx), jnp.array(ebp_case["Xp"][idx, :w]),
                              jnp.array(ebp_case["mp"][idx, :w]))
                             for idx, w in (([1, 3], 10), ([0, 2, 4, 5], 9))]
    if refused is None:
        with pytest.raises(ValueError, match="^n_reps must be at least 1, got 0$"):
            _ebp(ebp_case, 4, 0, indicators=["mean", fn], **kw)
        return
    with pytest.raises(ValueError, match=rf"^Indicator '{fn.__name__}' in indicators \(.*"
                       rf"{fn.__name__} defined at .*\) {refused}"):
        _ebp(ebp_case, 4, 0, indicators=["mean", fn], **kw)


def _padded_layout(case, extra_rows, extra_cells):
    """The census in two buckets, each with `extra_rows` rows (at positions past
    the six areas) and `extra_cells` cells of padding that hold junk
    covariates under mask 0."""
    rng = np.random.default_rng(17)
    layout, next_pad = [], case["mp"].shape[0]
    for idx, width in (([1, 3], 10), ([0, 2, 4, 5], 9)):
        rows = len(idx) + extra_rows
        X = rng.normal(size=(rows, width + extra_cells, case["Xp"].shape[2])) * 5.0
        mask = np.zeros((rows, width + extra_cells))
        X[: len(idx), :width] = case["Xp"][idx, :width]
        mask[: len(idx), :width] = case["mp"][idx, :width]
        positions = np.r_[idx, next_pad + np.arange(extra_rows)]
        next_pad += extra_rows
        layout.append((jnp.array(positions), jnp.array(X), jnp.array(mask)))
    return layout


@pytest.fixture(scope="module")
def ebp_runs(ebp_case):
    buckets = [
        (jnp.array([1, 3]), jnp.array(ebp_case["Xp"][[1, 3]]), jnp.array(ebp_case["mp"][[1, 3]])),
        # A bucket padded only to its own largest area.
        (jnp.array([0, 2, 4, 5]), jnp.array(ebp_case["Xp"][[0, 2, 4, 5], :9]),
         jnp.array(ebp_case["mp"][[0, 2, 4, 5], :9])),
    ]
    padded = _padded_layout(ebp_case, 3, 6)
    return {
        "b2": _ebp(ebp_case, 4, 3, batch_size=2),
        "default": _ebp(ebp_case, 4, 3),
        "buckets": _ebp(ebp_case, 4, 3, batch_size=2, pop_buckets=buckets),
        "padded": _ebp(ebp_case, 4, 3, batch_size=2, pop_buckets=padded, n_areas=6, max_N=10),
        "bucket_layout": buckets,
        "padded_layout": padded,
    }


def test_ebp_resolves_indicators_in_order(ebp_runs):
    assert list(ebp_runs["b2"]) == [
        "Mean", "Poverty Gap", "Gini Coefficient", "top_half_mean", "custom_4",
    ]


def test_ebp_batch_size_buckets_and_padding_do_not_change_result(ebp_runs):
    # Each replicate's census, estimates and truth alike, is generated in the
    # buckets' layout with the draws of the whole layout, padding rows and
    # cells taking no part. The float32 simulation may round differently in
    # the compiled programs (the Gini's rank sums over rows of other widths),
    # hence 1e-5, not 1e-9.
    assert list(ebp_runs["buckets"]) == list(ebp_runs["padded"]) == list(ebp_runs["default"])
    for name, ref in ebp_runs["default"].items():
        assert ref.shape == (6,) and np.all(np.isfinite(ref)) and np.all(ref >= 0)
        np.testing.assert_allclose(ebp_runs["b2"][name], ref, rtol=1e-9, atol=1e-15)
        np.testing.assert_allclose(ebp_runs["buckets"][name], ref, rtol=1e-5, atol=1e-12)
        assert ebp_runs["padded"][name].shape == (6,)
        np.testing.assert_allclose(ebp_runs["padded"][name], ref, rtol=1e-5, atol=1e-12)


def _ebp_reference(case, key, R, fns, transformation, lam=EBP_LAMBDA):
    """Replicates built from the documented key layout and a dense REML refit."""
    X, mask, Xp, mp, idx = case["X"], case["mask"], case["Xp"], case["mp"], case["idx"]
    (n_smp, max_n), (n_pop, max_N) = mask.shape, mp.shape
    n = mask.sum(axis=1)
    # Sample areas at positions n_pop and above are not in the census: they
    # draw their effect and errors from streams of their own.
    inside = idx < n_pop
    at = np.where(inside, idx, 0)
    keys = jax.random.split(jax.random.PRNGKey(key), 3 * R).reshape(R, 3, 2)
    total = np.zeros((len(fns), n_pop))
    for r in range(R):
        u = np.asarray(jax.random.normal(keys[r, 0], (n_pop,))) * EBP_SU
        u_own = np.asarray(jax.random.normal(jax.random.fold_in(keys[r, 0], 1), (n_smp,))) * EBP_SU
        e_pop = np.asarray(jax.random.normal(keys[r, 1], (n_pop, max_N))) * EBP_SE
        k = jax.random.fold_in(keys[r, 1], 1)
        e_own = np.asarray(jax.random.normal(k, (n_smp, max_n))) * EBP_SE
        # The sample areas of the census carry their census units' errors
        # when each fits in a census row; one outside the census, however
        # wide, has no say in it.
        if max_N >= n[inside].max(initial=0):
            width = min(max_n, max_N)
            e_smp = e_own.copy()
            e_smp[inside, :width] = e_pop[at[inside], :width]
        else:
            e_smp = e_own
        y_pop = Xp @ EBP_BETA + u[:, None] + e_pop
        y_smp = (X @ EBP_BETA + np.where(inside, u[at], u_own)[:, None] + e_smp) * mask
        b, se, su = _dense_fit(X, mask, y_smp)
        gamma = su**2 / (su**2 + se**2 / n)
        u_hat = gamma * ((y_smp - X @ b) * mask).sum(axis=1) / n
        u_pop, g_pop = np.zeros(n_pop), np.zeros(n_pop)
        u_pop[idx[inside]], g_pop[idx[inside]] = u_hat[inside], gamma[inside]
        est = mc.simulate_ebp_padded(
            keys[r, 2], N_MC, jnp.array(Xp), jnp.array(mp), jnp.array(b), jnp.array(u_pop),
            jnp.array(g_pop), su, se, lam, EBP_SHIFT, EBP_Z,
            indicator_fns=tuple(fns), transformation=transformation,
        )
        y_true = np.asarray(inverse_transform(jnp.array(y_pop), lam, transformation)) - EBP_SHIFT
        if transformation == "boxcox" and lam < 0:
            # At or past the pole: an income above every finite amount.
            y_true = np.where(lam * y_pop + 1 <= 0, np.inf, y_true)
        # Below the lower limit of a positive parameter: 0.0. Padding: any
        # finite value.
        y_true = np.where(np.isnan(y_true) | (mp == 0), 0.0, y_true)
        for k, fn in enumerate(fns):
            truth = np.asarray(fn(jnp.array(y_true), jnp.array(mp), jnp.array(mp.sum(1)), EBP_Z))
            with np.errstate(invalid="ignore"):  # inf - inf: no finite error
                total[k] += (np.asarray(est[k]) - truth) ** 2
    return total / R


def test_ebp_matches_replicates_built_independently(ebp_case, ebp_runs):
    fns = (mc.calc_mean, mc.calc_poverty_gap, mc.calc_gini, top_half_mean,
           ebp_case["nameless"])
    expected = _ebp_reference(ebp_case, 4, 3, fns, "boxcox")
    # The simulation runs in float32, so refits that agree to ~1e-7 give
    # estimates that agree to a few float32 ulps.
    for k, name in enumerate(ebp_runs["b2"]):
        np.testing.assert_allclose(ebp_runs["b2"][name], expected[k], rtol=1e-4, atol=1e-9)


def test_ebp_truth_past_the_pole_is_never_poor(ebp_case):
    # lambda = -0.5 puts about half the census cells at or past the pole:
    # incomes above every finite amount, with no shortfall (the gap), and an
    # infinite mean. The compiled programs of the runs above serve again.
    got = _ebp(ebp_case, 4, 3, batch_size=2, lam=-0.5)
    fns = (mc.calc_mean, mc.calc_poverty_gap, mc.calc_gini, top_half_mean,
           ebp_case["nameless"])
    expected = _ebp_reference(ebp_case, 4, 3, fns, "boxcox", lam=-0.5)
    assert np.isfinite(got["Poverty Gap"]).all() and not np.isfinite(got["Mean"]).any()
    for k, name in enumerate(got):
        np.testing.assert_allclose(got[name], expected[k], rtol=1e-4, atol=1e-9)


@pytest.mark.parametrize("layout", [{}, {"n_areas": 6, "max_N": 10}])
def test_ebp_refits_sample_areas_outside_the_census(ebp_case, ebp_runs, layout):
    # Sample rows 1 and 4 belong to no census area (positions 6 + row): they
    # are refitted with effects and errors of their own streams, also where
    # the census's padding rows take positions 6 to 11.
    case = dict(ebp_case, idx=np.array([0, 7, 3, 4, 10]))
    buckets = ebp_runs["padded_layout" if layout else "bucket_layout"]
    got = _ebp(case, 4, 3, batch_size=2, pop_buckets=buckets, **layout)
    fns = (mc.calc_mean, mc.calc_poverty_gap, mc.calc_gini, top_half_mean,
           ebp_case["nameless"])
    expected = _ebp_reference(case, 4, 3, fns, "boxcox")
    for k, name in enumerate(got):
        assert got[name].shape == (6,)
        np.testing.assert_allclose(got[name], expected[k], rtol=1e-4, atol=1e-9)
    # Without those rows the refit has other data: the census areas' MSEs move.
    assert not np.allclose(got["Mean"], ebp_runs["b2"]["Mean"], rtol=1e-3)


def test_ebp_sample_area_outside_the_census_wider_than_its_rows(ebp_case):
    # Row 4 (12 units) is in no census area and wider than every census row
    # (10): the census areas' sample units still carry their census units'
    # errors, as without that row.
    rng = np.random.default_rng(31)
    X, mask = _pad(rng, [5, 4, 6, 4, 12], 12)
    case = dict(ebp_case, X=X, mask=mask, idx=np.array([0, 2, 3, 4, 7]))
    fns = (mc.calc_mean, mc.calc_headcount)
    got = _ebp(case, 6, 3, indicators=list(fns), batch_size=3)
    expected = _ebp_reference(case, 6, 3, fns, "boxcox")
    for k, name in enumerate(got):
        np.testing.assert_allclose(got[name], expected[k], rtol=1e-4, atol=1e-9)


@pytest.mark.parametrize("entry", ["padded", "units"])
def test_ebp_sample_with_a_capital_matches_replicates_built_independently(ebp_case, entry):
    # 40 of the 51 sample units in one area, nested in a census whose rows
    # are wider still; one unit away from the front of its row. The
    # estimator hands the kernel the sample's units with their rows and
    # slots, a caller may hand it the padded layout: either way a unit draws
    # what it would in the padded sample.
    rng = np.random.default_rng(23)
    X, mask = _pad(rng, [40, 1, 2, 1, 3, 2, 1, 1], 40)
    X[3, 7], mask[3, 7] = X[3, 0], 1.0
    X[3, 0], mask[3, 0] = 0.0, 0.0
    Xp, mp = _pad(rng, [60, 4, 5, 9, 6, 4, 3, 3, 5], 60)
    case = dict(ebp_case, X=X, mask=mask, Xp=Xp, mp=mp, idx=np.arange(8))
    fns = (mc.calc_mean, mc.calc_headcount)
    if entry == "padded":
        got = _ebp(case, 5, 3, indicators=list(fns), batch_size=3)
    else:
        X_u, rows, slots, width = _units(X, mask)
        got = be.bootstrap_ebp_units(
            jax.random.PRNGKey(5), 3, N_MC, X_u, rows, slots, width, jnp.array(Xp),
            jnp.array(mp), jnp.arange(8), jnp.array(EBP_BETA), EBP_SU, EBP_SE, EBP_LAMBDA,
            EBP_SHIFT, EBP_Z, list(fns), batch_size=3, progress_bar=False)
    expected = _ebp_reference(case, 5, 3, fns, "boxcox")
    for k, name in enumerate(got):
        np.testing.assert_allclose(got[name], expected[k], rtol=1e-4, atol=1e-9)


def test_ebp_census_narrower_than_sample_draws_fresh_sample_errors(ebp_case, caplog):
    # Census rows of 5 slots, sample rows of 6: the sample errors come from
    # their own stream instead of the census errors.
    rng = np.random.default_rng(8)
    Xp, mp = _pad(rng, [5, 3, 5, 4, 5, 2], 5)
    case = dict(ebp_case, Xp=Xp, mp=mp)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        got = _ebp(case, 6, 2, indicators=["mean"], transformation="log")
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Pre-computing constant design statistics (EBP)...",
    ]
    expected = _ebp_reference(case, 6, 2, (mc.calc_mean,), "log")
    np.testing.assert_allclose(got["Mean"], expected[0], rtol=1e-4)


def test_ebp_warnings_progress_and_unresolvable_list(ebp_case, caplog, capsys):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert _ebp(ebp_case, 0, 3, indicators=["nope", " bogus "]) == {}
        assert _ebp(ebp_case, 0, 3, indicators=[]) == {}
    # The text is shown as passed, surrounding blanks included; nothing is
    # computed, so neither the info line nor any progress appears.
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "Skipping unknown indicator: nope"),
        ("WARNING", "Skipping unknown indicator:  bogus "),
    ]
    assert capsys.readouterr().out == ""


def test_ebp_rejects_zero_replicates(ebp_case):
    with pytest.raises(ValueError, match="n_reps"):
        _ebp(ebp_case, 0, 0, indicators=["mean"])


def test_ebp_rejects_an_indicator_without_one_value_per_area(ebp_case):
    def pooled(y, mask, N_i, threshold):
        return jnp.sum(y * mask) / jnp.sum(N_i)

    with pytest.raises(ValueError, match=r"Indicator 'pooled' must return one value per area.*"
                                         r"it returned shape \(\)\."):
        _ebp(ebp_case, 0, 2, indicators=["mean", pooled])
