import jax
import jax.numpy as jnp
import numpy as np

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


def test_mappings_of_other_code_do_not_make_the_kernels_drop_theirs_at_every_compile(
        monkeypatch):
    # The process already holds more mappings than the limit (other code's
    # programs): the kernels drop theirs once, and then only when they have
    # added the limit's worth since.
    held = {"n": 30_000}
    monkeypatch.setattr(buckets, "_mappings", lambda: held["n"])
    monkeypatch.setattr(buckets, "_MAX_MAPPINGS", 20_000)
    monkeypatch.setattr(buckets, "_MAX_PROGRAMS", 10**9)
    monkeypatch.setattr(buckets, "_floor", 0)
    monkeypatch.setattr(buckets, "_KERNELS", [])
    first = buckets.bounded(jax.jit(lambda x: x + 3.0))
    second = buckets.bounded(jax.jit(lambda x: x * 3.0))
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


def test_kernels_drop_their_programs_well_before_the_kernels_limit_on_mappings(monkeypatch):
    # Linux ends a process at vm.max_map_count mappings (65,530 by
    # default): the kernels must let go with room to spare for the caller's
    # own programs, and not so early that ordinary fits reload theirs.
    held = {"n": 0}
    monkeypatch.setattr(buckets, "_mappings", lambda: held["n"])
    monkeypatch.setattr(buckets, "_MAX_PROGRAMS", 10**9)
    monkeypatch.setattr(buckets, "_floor", 0)
    monkeypatch.setattr(buckets, "_KERNELS", [])
    first = buckets.bounded(jax.jit(lambda x: x + 5.0))
    second = buckets.bounded(jax.jit(lambda x: x * 5.0))
    first(jnp.ones(1))
    held["n"] = 10_000
    second(jnp.ones(1))
    assert first.program._cache_size() == 1
    held["n"] = 30_000
    second(jnp.ones(2))
    assert first.program._cache_size() == 0
