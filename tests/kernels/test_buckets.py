import itertools

import jax
import jax.numpy as jnp
import numpy as np
import pytest

from qelvo_sae.kernels import buckets


def test_buckets_are_four_to_an_octave_and_pad_at_most_a_quarter():
    assert [buckets.bucket(n) for n in (0, 1, 8, 64, 65, 80, 81, 97, 128, 129, 1511)] == [
        64, 64, 64, 64, 80, 80, 96, 112, 128, 160, 1536]
    sizes = np.arange(65, 100_000)
    padded = np.array([buckets.bucket(n) for n in sizes])
    assert np.all(padded >= sizes) and np.all(padded <= 1.25 * sizes)
    # Each octave above the smallest bucket holds four of them.
    assert len(np.unique(padded[(sizes > 1024) & (sizes <= 2048)])) == 4


def test_kernels_keep_a_bounded_number_of_programs_and_leave_the_callers(monkeypatch):
    monkeypatch.setattr(buckets, "_MAX_PROGRAMS", 3)
    monkeypatch.setattr(buckets, "_MAX_MAPPINGS", 10**9)
    monkeypatch.setattr(buckets, "_KERNELS", [])
    first = buckets.bounded(jax.jit(lambda x: x + 1.0))
    second = buckets.bounded(jax.jit(lambda x: x * 2.0))
    callers = jax.jit(lambda x: x - 1.0)
    for n in range(1, 4):
        callers(jnp.ones(n))
        first(jnp.ones(n))
    assert first.program._cache_size() == 3
    second(jnp.ones(1))
    # Over the bound: the other kernel's programs go, the caller's stay.
    assert first.program._cache_size() == 0 and second.program._cache_size() == 1
    assert callers._cache_size() == 3
    for n in range(1, 6):
        second(jnp.ones(n))
        assert second.program._cache_size() <= 3
    np.testing.assert_array_equal(second(jnp.ones(2)), [2.0, 2.0])


@pytest.fixture
def two_kernels(monkeypatch):
    """Two fresh kernels in a process whose mappings the test sets (`held["n"]`),
    bounded by mappings alone, the kernels never having dropped their programs."""
    held = {"n": 0}
    monkeypatch.setattr(buckets, "_mappings", lambda: held["n"])
    monkeypatch.setattr(buckets, "_MAX_PROGRAMS", 10**9)
    monkeypatch.setattr(buckets, "_floor", 0)
    monkeypatch.setattr(buckets, "_KERNELS", [])
    first = buckets.bounded(jax.jit(lambda x: x + 3.0))
    second = buckets.bounded(jax.jit(lambda x: x * 3.0))
    return held, first, second


def test_mappings_of_other_code_do_not_make_the_kernels_drop_theirs_at_every_compile(
        two_kernels, monkeypatch):
    # The process already holds more mappings than the limit (other code's
    # programs): the kernels drop theirs once, and then only when they have
    # added the limit's worth since.
    held, first, second = two_kernels
    held["n"] = 30_000
    monkeypatch.setattr(buckets, "_MAX_MAPPINGS", 20_000)
    first(jnp.ones(1))
    assert buckets._floor == 30_000
    for _ in range(3):
        second(jnp.ones(1))
        first(jnp.ones(1))
    assert first.program._cache_size() == second.program._cache_size() == 1
    held["n"] = 50_001
    first(jnp.ones(2))
    assert first.program._cache_size() == 0 and second.program._cache_size() == 0
    assert buckets._floor == 50_001


def test_kernels_drop_their_programs_well_before_the_kernels_limit_on_mappings(two_kernels):
    # Linux ends a process at vm.max_map_count mappings (65,530 by
    # default): the kernels must let go with room to spare for the caller's
    # own programs, and not so early that ordinary fits reload theirs.
    held, first, second = two_kernels
    first(jnp.ones(1))
    held["n"] = 10_000
    second(jnp.ones(1))
    assert first.program._cache_size() == 1
    held["n"] = 30_000
    second(jnp.ones(2))
    assert first.program._cache_size() == 0


def test_smaller_smallest_buckets_keep_four_to_an_octave():
    assert [buckets.bucket(n, 1) for n in (1, 2, 7, 8, 9, 11, 16, 17, 63, 65)] == [
        1, 2, 7, 8, 10, 12, 16, 20, 64, 80]
    assert [buckets.bucket(n, 16) for n in (1, 16, 17, 40)] == [16, 16, 20, 40]


@pytest.mark.parametrize(
    "rows, width, shape",
    [
        (10, 300, (32, 320)),  # 64 rows of 320 units would exceed 16,384 cells
        (11, 290, (32, 320)),
        (40, 60, (64, 64)),
        (1, 1_000_000, (1, 1_048_576)),  # a capital alone is not padded to 64 rows
        (2000, 3, (2048, 8)),  # nor many areas of 3 units to 64 units
        (5, 250_000, (5, 262_144)),
        (130, 70, (160, 80)),
    ],
)
def test_layout_shapes(rows, width, shape):
    assert buckets.bucket_shape(rows, width) == shape


def test_layout_shapes_pad_little_beyond_the_smallest_buckets():
    # Within the smallest buckets' cells, or at most a quarter more on each side.
    rng = np.random.default_rng(3)
    for rows, width in zip(rng.integers(1, 3000, 2000), np.exp(rng.uniform(0, 14, 2000))):
        width = int(width) + 1
        r, w = buckets.bucket_shape(rows, width)
        assert r >= rows and w >= width
        assert r * w <= max(buckets._SMALLEST_CELLS, 1.5625 * rows * width), (rows, width)


def _padded_cells(counts, groups):
    return sum(np.prod(buckets.bucket_shape(len(g), max(counts[i] for i in g))) for g in groups)


def _fewest_cells(counts, max_groups):
    """Fewest padded cells, then fewest groups, over every way of cutting the
    areas (count descending, ties by position) between counts of different
    buckets into at most `max_groups` consecutive groups: brute force."""
    order = sorted(range(len(counts)), key=lambda i: (-counts[i], i))
    sizes = [buckets.bucket(counts[i], 1) for i in order]
    changes = [j for j in range(1, len(order)) if sizes[j] != sizes[j - 1]]
    best = None
    for k in range(1, max_groups + 1):
        for inner in itertools.combinations(changes, k - 1):
            bounds = (0, *inner, len(order))
            cells = _padded_cells(counts, [order[a:b] for a, b in zip(bounds, bounds[1:])])
            best = min(best or (cells, k), (cells, k))
    return best, order


@pytest.mark.parametrize(
    "counts, max_groups",
    [
        ([1_000_000] + [100] * 500, 4),  # the capital alone: 1 x 1,048,576 and 512 x 112
        ([300] * 10, 4),  # equal areas: one group
        ([40, 25, 60, 10, 30, 50, 20, 35, 15, 45], 4),  # one group of 64 x 64 beats any cut
        ([5000, 4000, 3000, 200, 150, 120, 100, 90, 80, 70, 60, 50], 3),
        ([7, 3, 7, 3, 3, 1], 2),
        ([9], 4),
    ],
)
def test_census_groups_have_the_fewest_padded_cells(counts, max_groups):
    groups = buckets.bucketed_groups(counts, max_groups)
    (cells, n_groups), order = _fewest_cells(counts, max_groups)
    # Consecutive groups of the descending order, every area once.
    assert [int(i) for g in groups for i in g] == order
    assert _padded_cells(counts, groups) == cells and len(groups) == n_groups


def test_census_groups_on_random_counts_and_neighbouring_censuses():
    rng = np.random.default_rng(4)
    for _ in range(100):
        counts = np.exp(rng.uniform(0, 9, int(rng.integers(1, 12)))).astype(int) + 1
        max_groups = int(rng.integers(1, 5))
        groups = buckets.bucketed_groups(counts, max_groups)
        (cells, n_groups), _ = _fewest_cells(counts.tolist(), max_groups)
        assert _padded_cells(counts, groups) == cells and len(groups) == n_groups
        # A census whose areas keep their size buckets is laid out alike:
        # each count drawn anew within its bucket (from one past the bucket
        # below, a step of the grid lower).
        sizes = [buckets.bucket(c, 1) for c in counts]
        steps = [1 << max((s - 1).bit_length() - 3, 0) for s in sizes]
        near = np.array([rng.integers(s - d + 1, s + 1) for s, d in zip(sizes, steps)])
        assert [buckets.bucket(c, 1) for c in near] == sizes
        shapes = [buckets.bucket_shape(len(g), max(counts[g])) for g in groups]
        near_groups = buckets.bucketed_groups(near, max_groups)
        assert [buckets.bucket_shape(len(g), max(near[g])) for g in near_groups] == shapes
    assert buckets.bucketed_groups([], 4) == []
