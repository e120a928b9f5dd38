import qelvo_sae  # noqa: F401  (sets the jax defaults before jax loads)

import jax
import jax.numpy as jnp
import numpy as np
import pytest

jax.config.update("jax_enable_x64", True)

from qelvo_sae.kernels.simulations.ebp_monte_carlo import (  # noqa: E402
    _sort_rows,
    calc_gini,
    calc_headcount,
    calc_mean,
    calc_median,
    calc_poverty_gap,
    calc_poverty_severity,
    calc_qsr,
)

KERNELS = {
    "mean": calc_mean,
    "median": calc_median,
    "headcount": calc_headcount,
    "gap": calc_poverty_gap,
    "severity": calc_poverty_severity,
    "gini": calc_gini,
    "qsr": calc_qsr,
}
# Compiled once per kernel, shape and dtype: run eagerly, each of a kernel's
# operations would compile a program of its own for every new shape.
JITTED = {name: jax.jit(fn) for name, fn in KERNELS.items()}
# The width of the padded layout of the one-area examples below: one shape
# for all of them.
WIDTH = 16


def _np_indicator(name, units, z):
    """Textbook definitions on one area's units (a plain 1-d array)."""
    n = len(units)
    if n == 0:
        return 0.0
    s = np.sort(units)
    if name == "mean":
        return units.mean()
    if name == "median":
        return np.median(units)
    if name == "headcount":
        return np.mean(units < z)
    if name == "gap":
        return np.mean(np.maximum(1 - units / z, 0))
    if name == "severity":
        return np.mean(np.maximum(1 - units / z, 0) ** 2)
    if name == "gini":
        # Mean absolute difference over twice the mean.
        if n * units.sum() <= 1e-10:
            return 0.0
        return np.abs(units[:, None] - units[None, :]).sum() / (2 * n * n * units.mean())
    if name == "qsr":
        bottom = s[: int(np.floor(0.2 * n))].sum()
        top = s[int(np.floor(0.8 * n)) :].sum()
        return top / bottom if bottom > 1e-6 else 0.0
    raise KeyError(name)


def _pad(areas, width, rng, scatter=True):
    """Padded layout with units at random positions and finite junk in padding."""
    y = rng.normal(50.0, 500.0, size=(len(areas), width))
    mask = np.zeros((len(areas), width))
    for i, units in enumerate(areas):
        pos = rng.permutation(width)[: len(units)] if scatter else np.arange(len(units))
        y[i, pos] = units
        mask[i, pos] = 1.0
    return y, mask


@pytest.fixture(scope="module")
def ragged():
    rng = np.random.default_rng(11)
    counts = [0, 1, 2, 4, 5, 7, 10, 13, 24]
    areas = [rng.lognormal(4.0, 0.8, size=c) for c in counts]
    # One area with negative outcomes and one with ties, to reach the
    # unbounded shortfall and the even-count median.
    areas.append(np.array([-50.0, 20.0, 80.0, 80.0, 120.0, 40.0]))
    areas.append(np.full(8, 33.0))
    y, mask = _pad(areas, 26, rng)
    return areas, y, mask


@pytest.mark.parametrize("name", list(KERNELS))
def test_kernels_match_numpy_on_ragged_areas(ragged, name):
    areas, y, mask = ragged
    z = 60.0
    expected = np.array([_np_indicator(name, a, z) for a in areas])
    fn = JITTED[name]
    got = np.asarray(fn(y, mask, mask.sum(1), z))
    assert got.shape == (len(areas),)
    np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-12)

    # Padding width and unit positions do not matter; float32 inputs give
    # float32 results close to the float64 ones.
    y2, mask2 = _pad(areas, 40, np.random.default_rng(5))
    f32 = [np.asarray(a, dtype=np.float32) for a in (y2, mask2, mask2.sum(1))]
    got32 = fn(*f32, np.float32(z))
    assert got32.dtype == jnp.float32
    np.testing.assert_allclose(np.asarray(got32), expected, rtol=2e-5, atol=1e-5)


@pytest.mark.parametrize(
    "name, units, z, expected",
    [
        ("mean", [1.0, 2.0, 3.0, 4.0], 0.0, 2.5),
        ("median", [1.0, 2.0, 3.0, 4.0], 0.0, 2.5),
        ("gini", [1.0, 2.0, 3.0, 4.0], 0.0, 0.25),
        ("median", [5.0, 1.0, 4.0, 2.0, 3.0], 0.0, 3.0),
        ("qsr", list(range(1, 11)), 0.0, 19.0 / 3.0),
        ("qsr", list(range(1, 8)), 0.0, 13.0),
        ("qsr", [1.0, 2.0, 3.0, 4.0], 0.0, 0.0),
        ("gini", [7.0] * 6, 0.0, 0.0),
        ("median", [42.0], 0.0, 42.0),
        ("gini", [42.0], 0.0, 0.0),
        ("gini", [-3.0, 1.0], 0.0, 0.0),
        ("qsr", [42.0], 0.0, 0.0),
        ("headcount", [99.0, 100.0, 101.0], 100.0, 1.0 / 3.0),
        ("headcount", [50.0, 100.0, 150.0], 100.0, 1.0 / 3.0),
        ("gap", [50.0, 100.0, 150.0], 100.0, 0.5 / 3.0),
        ("severity", [50.0, 100.0, 150.0], 100.0, 0.25 / 3.0),
        ("gap", [-50.0], 100.0, 1.5),
        ("severity", [-50.0], 100.0, 2.25),
    ],
)
def test_worked_examples(name, units, z, expected):
    y, mask = _pad([np.asarray(units, dtype=float)], WIDTH, np.random.default_rng(1))
    got = JITTED[name](y, mask, mask.sum(1), z)
    assert float(got[0]) == pytest.approx(expected, rel=1e-12, abs=1e-12)


INF = np.inf


@pytest.mark.parametrize(
    "name, units, z, expected",
    [
        # An infinite income is never poor and adds no shortfall.
        ("headcount", [50.0, INF, 150.0], 100.0, 1.0 / 3.0),
        ("gap", [50.0, INF], 100.0, 0.25),
        ("severity", [50.0, INF], 100.0, 0.125),
        ("mean", [1.0, INF], 0.0, INF),
        ("median", [1.0, 2.0, INF], 0.0, 2.0),
        ("median", [1.0, INF], 0.0, INF),
        # Top fifth infinite, bottom fifth finite: an infinite ratio, not NaN.
        ("qsr", list(range(1, 10)) + [INF], 0.0, INF),
        ("qsr", [1.0, 2.0, 3.0, INF], 0.0, 0.0),
        # No finite value: say so rather than a number.
        ("gini", [1.0, 2.0, INF], 0.0, np.nan),
    ],
)
def test_infinite_incomes(name, units, z, expected):
    y, mask = _pad([np.asarray(units, dtype=float)], WIDTH, np.random.default_rng(1))
    for dtype in (np.float64, np.float32):
        args = [np.asarray(a, dtype=dtype) for a in (y, mask, mask.sum(1))]
        got = float(JITTED[name](*args, dtype(z))[0])
        assert got == pytest.approx(expected, rel=1e-6, nan_ok=True)


def test_empty_areas_give_zero_whatever_the_padding():
    mask = np.zeros((1, WIDTH))
    for padding in (np.r_[1e6, -3.0, 7.0, np.ones(WIDTH - 3)], np.zeros(WIDTH)):
        for fn in JITTED.values():
            assert np.asarray(fn(padding[None], mask, mask.sum(1), 10.0)).tolist() == [0.0]


def test_order_based_indicators_of_one_population_share_its_sort_only():
    # Inside one population's block the median, Gini and QSR reuse one sort;
    # another population (or another mask) still gets its own.
    from qelvo_sae.kernels.simulations.ebp_monte_carlo import _one_population

    y1 = jnp.array([[5.0, 1.0, 4.0, 2.0, 3.0]])
    y2 = y1 * 10.0
    mask = jnp.ones((1, 5))
    short = jnp.array([[1.0, 1.0, 0.0, 0.0, 0.0]])
    N = mask.sum(1)
    with _one_population():
        got = [calc_median(y1, mask, N), calc_gini(y1, mask, N), calc_median(y2, mask, N),
               calc_median(y1, short, short.sum(1))]
    assert [float(v[0]) for v in got] == pytest.approx(
        [3.0, float(calc_gini(y1, mask, N)[0]), 30.0, 3.0])


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_order_based_kernels_rank_negative_outcomes(dtype):
    # Several negative units (and -inf, -0.0 beside 0.0): their order among
    # themselves decides the median and the Gini coefficient.
    areas = [
        np.array([-7.0, -3.0, -2.0, -1.0]),
        np.array([-np.inf, -1.0, 2.0]),
        np.array([-5.0, 3.0, -1.0, 0.0, -0.0, 8.0, -20.0, 2.0, 2.0, 15.0, -0.5, 40.0]),
        np.array([-0.25, 1.5, -4.0, 30.0, 12.0, -0.0, 6.0, 9.0, 25.0, 18.0, 4.0]),
    ]
    y, mask = _pad(areas, 16, np.random.default_rng(3))
    args = [np.asarray(a, dtype=dtype) for a in (y, mask, mask.sum(1))]
    for name in ("median", "gini", "qsr"):
        got = np.asarray(JITTED[name](*args, dtype(0.0)))
        expected = [_np_indicator(name, a, 0.0) for a in areas]
        np.testing.assert_allclose(got, expected, rtol=1e-6, err_msg=name)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_rows_sort_as_numpy_sorts_them(dtype):
    rng = np.random.default_rng(8)
    tiny = np.finfo(dtype).smallest_subnormal
    special = [np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0, tiny, -tiny, 1.0, -1.0, 1.0]
    rows = rng.normal(0.0, 1e3, size=(3, 40)).astype(dtype)
    rows[0, : len(special)] = special
    rows[1, ::3] = -2.5
    rows[2] = np.inf
    rows = rng.permuted(rows, axis=1)
    # numpy puts every NaN last; the comparison takes -0.0 and 0.0 as equal.
    np.testing.assert_array_equal(np.asarray(jax.jit(_sort_rows)(rows)), np.sort(rows, axis=1))
