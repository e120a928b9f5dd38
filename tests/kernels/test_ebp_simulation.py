import qelvo_sae  # noqa: F401  (sets the jax defaults before jax loads)

import jax
import jax.extend.random  # noqa: F401
import jax.numpy as jnp
import numpy as np
import pytest
from scipy.stats import norm

jax.config.update("jax_enable_x64", True)

from qelvo_sae.kernels.simulations import ebp_monte_carlo as mc  # noqa: E402
from qelvo_sae.kernels.simulations.ebp_monte_carlo import (  # noqa: E402
    _mc_batch_size,
    calc_gini,
    calc_headcount,
    calc_mean,
    calc_median,
    calc_poverty_gap,
    calc_qsr,
    simulate_ebp_padded,
)

FNS = (calc_mean, calc_median, calc_headcount, calc_gini, calc_qsr)
N_MC = 400
SIGMA_U, SIGMA_E = 0.5, 0.7


def _layout(counts, width, p=3, seed=0):
    rng = np.random.default_rng(seed)
    A = len(counts)
    mask = (np.arange(width)[None, :] < np.asarray(counts)[:, None]).astype(float)
    X = np.concatenate([np.ones((A, width, 1)), rng.normal(size=(A, width, p - 1))], axis=2)
    return X * mask[:, :, None], mask


@pytest.fixture(scope="module")
def pop():
    counts = np.array([12, 3, 9, 1, 0, 7, 12, 5, 10, 2])
    X, mask = _layout(counts, 12)
    rng = np.random.default_rng(1)
    return dict(
        counts=counts,
        X=X,
        mask=mask,
        beta=np.array([1.0, 0.4, -0.3]),
        u=rng.normal(0, 0.3, len(counts)),
        gamma=np.where(counts > 0, rng.uniform(0.2, 0.9, len(counts)), 0.0),
        key=jax.random.PRNGKey(7),
    )


def _sim(pop, n_mc, fns, transformation, lmbda=0.0, shift=0.0, threshold=1.5, rows=None,
         padding=(0, 0), **kw):
    """The simulation of all areas, or of the areas `rows` in a layout as wide as
    the largest of them, padded by `padding` (rows, cells) of mask 0."""
    sel = slice(None) if rows is None else rows
    X, mask = pop["X"][sel], pop["mask"][sel]
    u, gamma = pop["u"][sel], pop["gamma"][sel]
    if rows is not None:
        width = max(int(mask.sum(1).max()), 1)
        X, mask = X[:, :width], mask[:, :width]
    extra_rows, extra_cells = padding
    X = np.pad(X, ((0, extra_rows), (0, extra_cells), (0, 0)))
    mask = np.pad(mask, ((0, extra_rows), (0, extra_cells)))
    u, gamma = np.pad(u, (0, extra_rows)), np.pad(gamma, (0, extra_rows))
    out = simulate_ebp_padded(
        pop["key"], n_mc, X, mask, jnp.asarray(pop["beta"]), u, gamma,
        SIGMA_U, SIGMA_E, lmbda, shift, threshold,
        indicator_fns=fns, transformation=transformation, **kw,
    )  # fmt: skip
    return tuple(r[: len(r) - extra_rows] for r in out)


@pytest.fixture(scope="module")
def full_none(pop):
    return _sim(pop, N_MC, FNS, "none")


def test_result_layout_and_determinism(pop, full_none):
    assert isinstance(full_none, tuple) and len(full_none) == len(FNS)
    for r in full_none:
        assert r.shape == (10,) and r.dtype == jnp.float64
        assert np.isfinite(np.asarray(r)).all()
    # The empty area gets every kernel's empty value.
    assert [float(r[4]) for r in full_none] == [0.0] * len(FNS)
    again = _sim(pop, N_MC, FNS, "none")
    for a, b in zip(full_none, again):
        np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


def test_untransformed_mean_and_headcount_match_closed_form(pop, full_none):
    mu = pop["X"] @ pop["beta"] + pop["u"][:, None]
    n = np.maximum(pop["counts"], 1)
    s_uc2 = SIGMA_U**2 * (1 - pop["gamma"])
    expected_mean = (mu * pop["mask"]).sum(1) / n
    sd_mean = np.sqrt((s_uc2 + SIGMA_E**2 / n) / N_MC)
    ok = pop["counts"] > 0
    z = (np.asarray(full_none[0]) - expected_mean)[ok] / sd_mean[ok]
    assert np.abs(z).max() < 4.5, z
    # Marginally over the area effect, each unit is poor with probability
    # Phi((t - mu) / sqrt(s_uc2 + s_e2)).
    p_poor = norm.cdf((1.5 - mu) / np.sqrt(s_uc2 + SIGMA_E**2)[:, None])
    expected_hc = (p_poor * pop["mask"]).sum(1) / n
    np.testing.assert_allclose(np.asarray(full_none[2])[ok], expected_hc[ok], atol=0.06)


@pytest.fixture(scope="module")
def log_means(pop):
    return _sim(pop, N_MC, (calc_mean,), "log", shift=0.25)[0]


def test_log_mean_matches_lognormal_closed_form(pop, log_means):
    mu = pop["X"] @ pop["beta"] + pop["u"][:, None]
    m = pop["mask"]
    n = np.maximum(pop["counts"], 1)
    s_uc2 = SIGMA_U**2 * (1 - pop["gamma"])
    a = np.exp(mu) * m
    expected = np.exp((s_uc2 + SIGMA_E**2) / 2) * a.sum(1) / n - 0.25
    # E[M^2] for M = mean_j exp(mu_j + u + e_j): shared u, independent e_j.
    cross = a.sum(1) ** 2 - (a**2).sum(1)
    own = (a**2).sum(1)
    second = np.exp(2 * s_uc2) * (np.exp(SIGMA_E**2) * cross + np.exp(2 * SIGMA_E**2) * own)
    var = second / n**2 - (expected + 0.25) ** 2
    ok = pop["counts"] > 0
    z = (np.asarray(log_means) - expected)[ok] / np.sqrt(var[ok] / N_MC)
    assert np.abs(z).max() < 4.5, z


def test_boxcox_at_zero_is_the_log_path(pop, log_means):
    bc0 = _sim(pop, N_MC, (calc_mean,), "boxcox", lmbda=0.0, shift=0.25)[0]
    np.testing.assert_allclose(np.asarray(bc0), np.asarray(log_means), rtol=1e-6)


def masked_mean(y, mask, N_i, threshold):
    # A caller's indicator that multiplies by the mask: padded cells must be
    # finite for it.
    return jnp.sum(y * mask, axis=1) / jnp.maximum(N_i, 1.0)


@pytest.mark.parametrize("lmbda", [-1.0, -0.5, 0.3])
def test_draws_outside_the_range_of_the_inverse(pop, lmbda):
    """Box-Cox draws past the pole (lambda < 0) are incomes above every
    finite amount: never poor. Below the lower limit (lambda > 0) they are
    0.0, poor. Either way the headcount is the closed form: each unit is poor
    with probability Phi((T(t + shift) - mu) / sqrt(s_uc2 + s_e2))."""
    t, shift = 1.5, 0.5
    fns = (calc_headcount, calc_poverty_gap, calc_mean, masked_mean)
    hc, gap, mean, mmean = (np.asarray(r) for r in _sim(
        pop, N_MC, fns, "boxcox", lmbda=lmbda, shift=shift, threshold=t))
    mu = pop["X"] @ pop["beta"] + pop["u"][:, None]
    sd = np.sqrt(SIGMA_U**2 * (1 - pop["gamma"]) + SIGMA_E**2)[:, None]
    line = ((t + shift) ** lmbda - 1) / lmbda
    n = np.maximum(pop["counts"], 1)
    expected = (norm.cdf((line - mu) / sd) * pop["mask"]).sum(1) / n
    ok = pop["counts"] > 0
    np.testing.assert_allclose(hc[ok], expected[ok], atol=0.06)
    w = pop["counts"][ok] / pop["counts"].sum()
    assert abs(w @ (hc[ok] - expected[ok])) < 0.02
    assert np.all((gap >= 0) & (gap <= 1))
    # Past the pole the mean has no finite value, wherever a draw got there.
    past = norm.sf((-1 / lmbda - mu) / sd) * pop["mask"] if lmbda < 0 else 0 * mu
    assert np.array_equal(np.isinf(mean), past.sum(1) * N_MC > 5)
    np.testing.assert_allclose(mmean, mean, rtol=1e-6)


@pytest.mark.parametrize("padding", [(0, 0), (5, 7)])
def test_groups_and_padding_reproduce_one_full_call(pop, full_none, padding):
    # Two groups of areas, each as wide as its own largest area, bare or
    # padded with rows (at positions past the ten areas) and cells of mask 0:
    # every area keeps its draws.
    full = [np.asarray(r) for r in full_none]
    extra_rows = padding[0]
    for idx in ([0, 6, 8, 2, 5], [7, 1, 9, 3, 4]):
        idx = np.array(idx)
        positions = np.concatenate([idx, 10 + np.arange(extra_rows)])
        part = _sim(pop, N_MC, FNS, "none", rows=idx, padding=padding, area_idx=positions)
        for f, r in zip(full, part):
            np.testing.assert_allclose(np.asarray(r), f[idx], rtol=2e-6, atol=1e-6)


def test_draws_follow_documented_keys_and_prefix_property(pop):
    # Per-area keys plus the prefix property of the generator: for one key,
    # n normals are the first n of m > n normals. Bucketing relies on it.
    k = jax.random.PRNGKey(3)
    long = jax.random.normal(k, (37,), dtype=jnp.float32)
    for n in (1, 5, 12, 36):
        np.testing.assert_array_equal(
            np.asarray(jax.random.normal(k, (n,), dtype=jnp.float32)), np.asarray(long[:n])
        )

    # One draw, no area effect variance (gamma 1), intercept-only design:
    # the simulated first unit of each area is beta0 + u + sigma_e * z with
    # z from key row `position` of split(split(split(rng_key, 1)[0])[1], n).
    def first_unit(y, mask, N_i, threshold):
        # Populations are simulated in float32, whatever the inputs were.
        assert y.dtype == mask.dtype == N_i.dtype == threshold.dtype == jnp.float32
        return y[:, 0]

    A, W = 4, 6
    X = np.zeros((A, W, 1))
    X[:, :, 0] = 1.0
    mask = np.ones((A, W))
    u = np.array([0.1, -0.2, 0.3, 0.0])
    idx = jnp.array([5, 0, 8, 2])
    got = simulate_ebp_padded(
        pop["key"], 1, X, mask, jnp.array([2.0]), u, np.ones(A), 0.9, 0.5, 0.0, 0.0, 0.0,
        indicator_fns=(first_unit,), transformation="none", area_idx=idx,
    )[0]  # fmt: skip
    draw_key = jax.random.split(pop["key"], 1)[0]
    _, k2 = jax.random.split(draw_key, 2)
    area_keys = jax.random.split(k2, 9)[idx]
    z = jax.vmap(lambda k: jax.random.normal(k, (W,), dtype=jnp.float32)[0])(area_keys)
    np.testing.assert_allclose(np.asarray(got), 2.0 + u + 0.5 * np.asarray(z), rtol=1e-6)


@pytest.mark.parametrize(
    "n_areas, max_N, n_mc, expected",
    [
        (10, 100, 200, 200),
        (100, 1000, 200, 167),
        (1, 16777217, 50, 1),
        (5, 5, 1, 1),
        (0, 10, 500, 500),
        (3, 0, 10**8, 67108864),
    ],
)
def test_batch_size_follows_budget(n_areas, max_N, n_mc, expected):
    assert _mc_batch_size(n_areas, max_N, n_mc) == expected


@pytest.fixture
def small_budget(monkeypatch):
    # The batch size is read while the program is built: drop cached
    # programs on both sides of the patch.
    simulate_ebp_padded.program.clear_cache()
    yield lambda nbytes: monkeypatch.setattr(mc, "_SIM_BYTES_BUDGET", nbytes)
    simulate_ebp_padded.program.clear_cache()


def _cells(pop):
    return pop["X"].shape[0] * pop["X"].shape[1]


def test_batched_scan_equals_single_vmap(pop, small_budget):
    fns = (calc_mean, calc_gini)
    single = _sim(pop, 23, fns, "boxcox", lmbda=0.3)
    small_budget(_cells(pop) * 4 * 5)  # 5 draws per batch: 5 batches, 2 padded draws
    assert _mc_batch_size(10, 12, 23) == 5
    batched = _sim(pop, 23, fns, "boxcox", lmbda=0.3)
    for a, b in zip(single, batched):
        assert b.dtype == jnp.float64
        np.testing.assert_allclose(np.asarray(b), np.asarray(a), rtol=1e-6, atol=1e-7)


def test_padded_draws_cannot_poison_the_totals(pop, small_budget):
    # The dummy draws that fill the last batch use the all-zero key. An
    # indicator that is NaN exactly on that draw must not reach the result.
    A, W = 3, 4
    X = np.ones((A, W, 1))
    mask = np.ones((A, W))
    k1, k2 = jax.random.split(jnp.zeros(2, dtype=jnp.uint32), 2)
    dummy = jax.vmap(lambda k: jax.random.normal(k, (W,), dtype=jnp.float32)[0])(
        jax.random.split(k2, A)
    )

    def nan_on_dummy(y, mask, N_i, threshold):
        return jnp.where(jnp.abs(y[:, 0] - dummy) < 1e-6, jnp.nan, 1.0)

    small_budget(A * W * 4 * 2)  # 2 draws per batch, 7 draws: one padded draw
    out = simulate_ebp_padded(
        pop["key"], 7, X, mask, jnp.zeros(1), np.zeros(A), np.ones(A), 1.0, 1.0, 0.0, 0.0, 0.0,
        indicator_fns=(nan_on_dummy,), transformation="none",
    )[0]  # fmt: skip
    np.testing.assert_array_equal(np.asarray(out), np.ones(A))


def test_memory_does_not_grow_with_n_mc(small_budget):
    A, W = 4, 64
    X, mask = _layout([W] * A, W, p=1)
    per_draw = A * W * 4
    small_budget(per_draw * 4)

    def temp_bytes(n_mc):
        lowered = simulate_ebp_padded.program.lower(
            jax.random.PRNGKey(0), n_mc, X, mask, jnp.ones(1), np.zeros(A), np.zeros(A),
            0.5, 0.5, 0.0, 0.0, 1.0, indicator_fns=(calc_mean, calc_gini), transformation="log",
        )  # fmt: skip
        return lowered.compile().memory_analysis().temp_size_in_bytes

    growth = temp_bytes(4000) - temp_bytes(40)
    # Only the key list grows (a few bytes per draw); the populations of all
    # draws at once would need per_draw bytes each.
    assert growth < 0.05 * 3960 * per_draw


def test_invalid_draw_count_and_transformation(pop):
    with pytest.raises(ValueError, match="n_mc"):
        _sim(pop, 0, (calc_mean,), "none")
    with pytest.raises(ValueError, match="unknown transformation 'identity'"):
        _sim(pop, 3, (calc_mean,), "identity")


def test_areas_without_cells_give_zero():
    # Zero padded width: per_draw is floored at one byte, and every standard
    # kernel returns its empty-area value.
    fns = (calc_mean, calc_median, calc_headcount, calc_gini, calc_qsr)
    out = simulate_ebp_padded(
        jax.random.PRNGKey(0), 5, np.zeros((3, 0, 2)), np.zeros((3, 0)), jnp.ones(2),
        np.zeros(3), np.zeros(3), 1.0, 1.0, 0.5, 0.0, 1.0, indicator_fns=fns,
    )  # fmt: skip
    for r in out:
        np.testing.assert_array_equal(np.asarray(r), np.zeros(3))


# As the simulation runs it: compiled whole, one program per shape (called
# op by op, each of its operations would compile for every shape).
_own_normals = jax.jit(mc._standard_normals, static_argnums=(1, 2))


@pytest.mark.parametrize("dtype", [jnp.float32, jnp.float64])
def test_own_generator_is_jax_normal_with_prefix_property(dtype):
    # The simulation draws its normals with a fused copy of the generator:
    # it must give jax's numbers for the same key, and n draws must be the
    # first n of m > n, which the size buckets rely on.
    for seed, shape in ((0, ()), (7, (1,)), (11, (37,)), (5, (4, 9))):
        k = jax.random.PRNGKey(seed)
        ours = np.asarray(_own_normals(k, shape, dtype))
        np.testing.assert_array_equal(ours, np.asarray(jax.random.normal(k, shape, dtype)))
    k = jax.random.PRNGKey(3)
    long = np.asarray(_own_normals(k, (41,), dtype))
    for n in (1, 6, 40):
        np.testing.assert_array_equal(np.asarray(_own_normals(k, (n,), dtype)), long[:n])


def test_generator_counters_past_two_to_the_32():
    # Census layouts of more than 2**32 cells number their draws with 64-bit
    # counters: split into jax's two counter words, below 2**32 they give
    # the 32-bit counters' draws, above it jax's threefry on (high, low).
    k = jax.random.PRNGKey(9)
    low = np.array([0, 1, 5, 2**32 - 1], dtype=np.uint32)
    np.testing.assert_array_equal(
        np.asarray(mc._normals_at(k, jnp.asarray(low.astype(np.uint64)))),
        np.asarray(mc._normals_at(k, jnp.asarray(low))))
    high = np.array([2**32, 2**32 + 5, 3 * 2**32 + 7, 2**40 + 1], dtype=np.uint64)
    words = mc._threefry_words(k, jnp.asarray(high))
    expected = jax.extend.random.threefry2x32_p.bind(
        k[0], k[1], jnp.asarray(high >> np.uint64(32), jnp.uint32), jnp.asarray(high, jnp.uint32))
    for w, e in zip(words, expected):
        np.testing.assert_array_equal(np.asarray(w), np.asarray(e))


@pytest.mark.parametrize(
    "batch, n_mc, expected",
    [(200, 200, 200), (167, 200, 100), (1, 7, 1), (3, 7, 3), (6, 7, 4), (64, 200, 50)],
)
def test_balanced_batches_keep_the_batch_count_and_never_grow(batch, n_mc, expected):
    got = mc._balanced_batch(batch, n_mc)
    assert got == expected
    assert got <= batch and -(-n_mc // got) == -(-n_mc // batch)
