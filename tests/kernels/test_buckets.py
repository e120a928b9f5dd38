import jax
import jax.numpy as jnp
import numpy as np

from qelvo_sae.kernels import buckets


def test_buckets_are_four_to_an_octave_and_pad_at_most_a_quarter():
    assert [buckets.bucket(n) for n in (0, 1, 8, 9, 10, 11, 16, 17, 33, 1511)] == [
        8, 8, 8, 10, 10, 12, 16, 20, 40, 1536]
    sizes = np.arange(9, 100_000)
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
