import contextlib
import math
import threading
from collections.abc import Callable, Sequence
from functools import partial

import jax
import jax.numpy as jnp
import numpy as np

from qelvo_sae.kernels.buckets import bounded
from qelvo_sae.kernels.transformations.boxcox import inverse_transform

# Memory allowed to one batch of simulated populations. Cells are counted at
# 4 bytes because the populations are float32.
_SIM_BYTES_BUDGET = 67108864


# ---------------------------------------------------------------------------
# Indicator kernels: one population in the padded area layout to one value per
# area. They are traced inside the compiled callers, so they stay pure and
# branch only element-wise.
# ---------------------------------------------------------------------------


def _units_only(values, mask):
    # The per-unit terms of a sum, 0 at padding. Selecting rather than
    # multiplying by the 0/1 mask gives the same sums; it also keeps XLA's
    # CPU backend from handing the reduction to a library kernel that takes
    # every operand as a full array: with two indicators on one simulated
    # population, that materialised the mask and the constants for every
    # draw and doubled the simulation's time.
    return jnp.where(mask > 0, values, 0.0)


def calc_mean(y, mask, N_i, threshold=None):
    """Simple weighted mean."""
    return jnp.sum(_units_only(y, mask), axis=1) / jnp.maximum(N_i, 1.0)


# The sorts made while the indicators of one population are computed: the
# order-based indicators (median, Gini, quintile share ratio) of one
# population then share a single sort, the most expensive step of each. XLA
# does not merge the identical sorts by itself.
_population = threading.local()


@contextlib.contextmanager
def _one_population():
    """Within the block, order-based indicators share the sort of each population."""
    outer = getattr(_population, "sorts", None)
    _population.sorts = {}
    try:
        yield
    finally:
        _population.sorts = outer


# Integer types whose order on a float's bits, once `_order_keys` has folded
# the negative ones, is the order of the floats.
_KEY_TYPES = {np.dtype(np.float32): jnp.int32, np.dtype(np.float64): jnp.int64}


def _order_keys(bits):
    # Floats of sign 1 have bits that read as negative integers, in reverse
    # order: flipping every bit but the sign puts them in order below those
    # of sign 0. The same flip undoes itself.
    low = jnp.array(np.iinfo(bits.dtype).max, bits.dtype)
    return jnp.where(bits < 0, bits ^ low, bits)


def _sort_rows(values):
    """`values` sorted ascending along axis 1.

    XLA's CPU backend sorts floats (by jnp.sort's comparator, which orders
    NaN and -0.0 apart) more than ten times slower than the integers of the
    same size, which it compares directly. So float32 and float64 rows are
    sorted as integers that order as their floats do, and turned back: the
    values themselves, in order, every NaN last (as the default NaN). Only
    the order among zeros of either sign and numbers too small to be normal
    may differ from jnp.sort's, which takes them all as equal. A stable sort
    is asked for because XLA's is the faster one here; equal keys are equal
    values, so it changes nothing.
    """
    key_type = _KEY_TYPES.get(np.dtype(values.dtype))
    if key_type is None:
        return jnp.sort(values, axis=1)
    # A NaN of sign 1 would otherwise go first.
    values = jnp.where(jnp.isnan(values), jnp.full((), jnp.nan, values.dtype), values)
    keys = _order_keys(jax.lax.bitcast_convert_type(values, key_type))
    keys = jax.lax.sort(keys, dimension=1, is_stable=True)
    return jax.lax.bitcast_convert_type(_order_keys(keys), values.dtype)


def _sorted_units(y, mask):
    sorts = getattr(_population, "sorts", None)
    entry = sorts.get((id(y), id(mask))) if sorts is not None else None
    if entry is not None and entry[0] is y and entry[1] is mask:
        return entry[2]
    # Padding goes to +inf so that one ascending sort leaves each row's
    # units at its front, whatever positions they held.
    y_safe = jnp.where(mask > 0, y, jnp.inf)
    y_sorted = _sort_rows(y_safe)
    if sorts is not None:
        # The entry keeps y and mask alive, so their ids stay theirs.
        sorts[(id(y), id(mask))] = (y, mask, y_sorted)
    return y_sorted


def calc_median(y, mask, N_i, threshold=None):
    """Median of the valid units; even counts average the two middle values."""
    y_sorted = _sorted_units(y, mask)
    n = jnp.maximum(N_i, 1.0).astype(jnp.int32)
    lo = jnp.take_along_axis(y_sorted, ((n - 1) // 2)[:, None], axis=1)[:, 0]
    hi = jnp.take_along_axis(y_sorted, (n // 2)[:, None], axis=1)[:, 0]
    return jnp.where(N_i > 0, 0.5 * (lo + hi), 0.0)


def calc_headcount(y, mask, N_i, threshold):
    """Poverty Headcount (FGT0)."""
    is_poor = _units_only((y < threshold).astype(y.dtype), mask)
    return jnp.sum(is_poor, axis=1) / jnp.maximum(N_i, 1.0)


def calc_poverty_gap(y, mask, N_i, threshold):
    """Poverty Gap (FGT1)."""
    # No upper bound: a negative outcome has a shortfall above 1.
    gap = _units_only(jnp.clip(1.0 - y / threshold, 0.0, None), mask)
    return jnp.sum(gap, axis=1) / jnp.maximum(N_i, 1.0)


def calc_poverty_severity(y, mask, N_i, threshold):
    """Poverty Severity (FGT2)."""
    gap = jnp.clip(1.0 - y / threshold, 0.0, None)
    gap_sq = _units_only(gap * gap, mask)
    return jnp.sum(gap_sq, axis=1) / jnp.maximum(N_i, 1.0)


def _ranked_units(y, mask, N_i):
    y_sorted = _sorted_units(y, mask)
    _, max_N = y.shape
    ranks = jnp.arange(1, max_N + 1, dtype=jnp.float32)
    valid_rank_mask = ranks[None, :] <= N_i[:, None]
    y_s = jnp.where(valid_rank_mask, y_sorted, 0.0)
    return ranks, y_s


def calc_gini(y, mask, N_i, threshold=None):
    """Optimized Gini Coefficient.

    G = 2 * sum(i * y_(i)) / (N * sum(y)) - (N + 1) / N over the ascending
    order statistics of each area; 0.0 where N * sum(y) <= 1e-10.
    """
    ranks, y_s = _ranked_units(y, mask, N_i)
    weighted_sum = jnp.sum(ranks[None, :] * y_s, axis=1)
    total_sum = jnp.sum(y_s, axis=1)
    numerator = 2.0 * weighted_sum
    denominator = N_i * total_sum
    return jnp.where(denominator > 1e-10, numerator / denominator - (N_i + 1.0) / N_i, 0.0)


def calc_qsr(y, mask, N_i, threshold=None):
    """Optimized Quintile Share Ratio (S80/S20).

    The bottom group holds floor(0.2 N) units and the top group
    N - floor(0.8 N); 0.0 where the bottom sum is not above 1e-06.
    """
    ranks, y_s = _ranked_units(y, mask, N_i)
    cut_20 = (0.2 * N_i).astype(jnp.int32)
    cut_80 = (0.8 * N_i).astype(jnp.int32)
    r_broad = ranks[None, :]
    mask_bot = r_broad <= cut_20[:, None]
    mask_top = (r_broad > cut_80[:, None]) & (r_broad <= N_i[:, None])
    # Selected, not multiplied: an infinite top unit times a 0 of the bottom
    # mask would be NaN.
    sum_bot = jnp.sum(jnp.where(mask_bot, y_s, 0.0), axis=1)
    sum_top = jnp.sum(jnp.where(mask_top, y_s, 0.0), axis=1)
    return jnp.where(sum_bot > 1e-06, sum_top / sum_bot, 0.0)


_UNIT_SELECTING_KERNELS = frozenset(
    (calc_mean, calc_median, calc_headcount, calc_poverty_gap, calc_poverty_severity,
     calc_gini, calc_qsr)
)


# What jax raises where a function reads its traced arguments' values: a
# conversion to a numpy array, to a Python bool, int or float, or a
# numpy-style boolean mask.
_NOT_JAX = (
    jax.errors.TracerArrayConversionError,
    jax.errors.ConcretizationTypeError,
    jax.errors.TracerBoolConversionError,
    jax.errors.TracerIntegerConversionError,
    jax.errors.NonConcreteBooleanIndexError,
)

# A traced value given as a shape (jnp.zeros(n), n read from the arguments)
# gets a plain TypeError from jax, the one a shape of the wrong type gets
# (jnp.zeros("abc")). Only where a dimension is a traced value does jax add
# its advice on `static_argnums`, which tells the two apart.
_SHAPE_ERROR = "Shapes must be 1D sequences of concrete values"
_TRACED_DIMENSION = "static_argnums"


def _reads_traced_values(err: Exception) -> bool:
    """Whether jax raised `err` because a function read its traced arguments' values."""
    if isinstance(err, _NOT_JAX):
        return True
    text = str(err)
    return type(err) is TypeError and text.startswith(_SHAPE_ERROR) and _TRACED_DIMENSION in text


def _defined_as(fn) -> str:
    """Where a caller's function comes from: its definition's file and line,
    or its repr (a lambda's name says nothing, a partial has none)."""
    code = getattr(fn, "__code__", None)
    if code is None:
        return repr(fn)
    name = getattr(fn, "__qualname__", code.co_name)
    return f"{name} defined at {code.co_filename}:{code.co_firstlineno}"


def simulated_population(n_areas: int, max_N: int, census: str | None = None) -> tuple:
    """What `simulate_ebp_padded` gives its indicator functions for a census
    layout of `n_areas` rows of `max_N` cells, as `check_indicator_shape`
    takes it: float32 outcomes, mask and unit counts, and a float32 line;
    not the bootstrap's true census. `census` names the areas the layout
    pads, or is None."""
    return (int(n_areas), int(max_N), np.dtype(np.float32), jax.ShapeDtypeStruct((), jnp.float32),
            False, census)


def _population(n_areas: int, max_N: int, dtype, true_census: bool, census: str | None) -> str:
    """A population as the refusals name it, after "on"."""
    # The layout alone is the size buckets' (64 areas of 224 units for 20
    # areas of 200), which the caller never laid out: beside it, the
    # caller's own areas it pads show why a function that needs k units
    # fails on it, or runs.
    if true_census:
        # The same layout may pass in the simulations' float32 and fail
        # here alone; without the type and the bootstrap the refusal would
        # name a population the function was seen to run on.
        return (f"the bootstrap's true census in {np.dtype(dtype).name}, a block of "
                f"{n_areas} areas of {max_N} units"
                + (f" (of the padded layout of {census})" if census else ""))
    return (f"a population of {n_areas} areas of {max_N} units"
            + (f" (the padded layout of {census})" if census else ""))


def _one_draw(fn, n_areas: int, max_N: int, dtype, threshold):
    """The abstract result of `fn` in one draw of a batch of populations."""
    draws = jax.ShapeDtypeStruct((1, n_areas, max_N), dtype)
    return jax.eval_shape(
        jax.vmap(fn, in_axes=(0, None, None, None)),
        draws,
        jax.ShapeDtypeStruct((n_areas, max_N), dtype),
        jax.ShapeDtypeStruct((n_areas,), dtype),
        threshold,
    )


def _draw_shape(out):
    """The shape of one draw's result (`_one_draw`'s without its leading
    axis), or None where the function returned no array."""
    shape = getattr(out, "shape", None)
    return None if shape is None else tuple(shape)[1:]


def _shown(out) -> str:
    shape = _draw_shape(out)
    return f"shape {shape}" if shape is not None else f"a {type(out).__name__}"


def _per_area_message(name: str, population: str, true_census: bool) -> str:
    """A refusal of a result that is not one value per area, up to what it was."""
    # The true census's name has a comma of its own.
    on = f"on {population}," if true_census else f"on {population}"
    return (f"Indicator {name!r} must return one value per area, an array of shape (areas,); "
            f"{on} it returned")


def _real_valued(dtype) -> bool:
    """Whether values of `dtype` are real numbers: floating, integer or boolean.

    Integer and boolean values (a count, a flag) average over the
    simulated populations as numbers do.
    """
    return any(jnp.issubdtype(dtype, kind) for kind in (jnp.floating, jnp.integer, jnp.bool_))


def check_indicator_shape(fn, name: str, n_areas: int, max_N: int, dtype, threshold,
                          true_census: bool = False, census: str | None = None) -> None:
    """Raise ValueError unless `fn` gives one real value per area of a padded population.

    The population is one the simulations give the function: `n_areas`
    areas of `max_N` cells, whose outcomes, mask and unit counts are of
    `dtype` and whose poverty line is `threshold` (an abstract value, or
    None); with `true_census`, a block of the bootstrap's true census,
    which the messages name as such. Where the population pads a caller's
    census, `census` names its areas there (as "pop_data's 20 areas, the
    largest of 200 units"), which the messages give beside the padded
    layout. The function is mapped over a batch of draws of the outcomes,
    the rest being the same in every draw. Traced on abstract arrays only,
    so nothing is computed or compiled: a scalar, a 2-D result or one of
    the wrong length is caught before any simulation, rather than spread
    over the areas or failing deep inside it; so is a result that is not
    real (complex), which the simulations' sums cannot hold; so is (as a
    TypeError, jax's error its cause) a function that reads its traced
    arguments' values, which is not jax code, and (as a ValueError, with
    the function's own exception as its cause) one that raises any other
    error.
    """
    population = _population(n_areas, max_N, dtype, true_census, census)
    try:
        out = _one_draw(fn, n_areas, max_N, dtype, threshold)
    except Exception as err:
        if _reads_traced_values(err):
            # Left to the simulation, this surfaced from deep inside its
            # compiled program as pages of jax's internals, naming neither
            # the function nor the argument.
            raise TypeError(
                f"Indicator {name!r} in indicators ({_defined_as(fn)}) is not jax code: it must "
                "compute with jax.numpy on the arrays it is given, without converting them to "
                "numpy arrays or Python numbers or branching on their values in Python, since "
                "it runs inside the compiled simulations. jax's error: "
                f"{str(err).splitlines()[0] if str(err) else type(err).__name__}"
            ) from err.with_traceback(None)
        # Left to the simulation, the function's own error ended a page of
        # jax's frames, naming neither the function nor the argument. Its
        # traceback is kept from the function's own frame on, where the
        # caller's fault lies (whole, where no frame is the function's: a
        # partial or a callable object).
        tb = err.__traceback__
        code = getattr(fn, "__code__", None)
        while tb is not None and tb.tb_frame.f_code is not code:
            tb = tb.tb_next
        tb = tb or err.__traceback__
        text = str(err).splitlines()[0] if str(err) else ""
        raise ValueError(
            f"Indicator {name!r} in indicators ({_defined_as(fn)}) raised "
            f"{type(err).__name__} on {population}"
            + (f": {text}" if text else ".")
        ) from err.with_traceback(tb)
    if _draw_shape(out) != (n_areas,):
        raise ValueError(f"{_per_area_message(name, population, true_census)} {_shown(out)}.")
    if not _real_valued(out.dtype):
        # Left to the simulation, a complex result failed inside its batched
        # loop, whose float64 totals cannot take it, with jax's word on the
        # loop's types alone; unbatched, its imaginary part was dropped.
        raise ValueError(
            f"Indicator {name!r} in indicators ({_defined_as(fn)}) returned "
            f"{out.dtype} values on {population}; an indicator's values must "
            "be real numbers (take jnp.real or jnp.abs of a complex result)."
        )
    if n_areas == max_N:
        # As many areas as cells: a value per cell position (a sum over the
        # areas) has the length of one per area here. With a cell more it
        # has not. The function is judged on the populations it is given
        # alone, so an error on this one is no fault of it, and a refusal
        # names the population it is given, not this one.
        try:
            wider = _one_draw(fn, n_areas, max_N + 1, dtype, threshold)
        except Exception:
            return
        if _draw_shape(wider) != (n_areas,):
            raise ValueError(
                f"{_per_area_message(name, population, true_census)} shape {(n_areas,)} but, "
                f"with a unit more in every area, {_shown(wider)}."
            )


# ---------------------------------------------------------------------------
# Monte Carlo simulation of census populations
# ---------------------------------------------------------------------------


def _mc_batch_size(n_areas: int, max_N: int, n_mc: int) -> int:
    per_draw = max(n_areas * max_N * 4, 1)
    return int(min(n_mc, max(1, _SIM_BYTES_BUDGET // per_draw)))


# With several indicators a batch's populations are written out once and
# read by every indicator (XLA's CPU backend hands each reduction a
# materialised input, so the indicators cannot share one fused pass over
# the draws). Batches of at most this many bytes keep those passes in the
# processors' caches instead of main memory.
_SHARED_BYTES_BUDGET = 16777216


def _shared_batch_size(n_areas: int, max_N: int) -> int:
    return int(max(1, _SHARED_BYTES_BUDGET // max(n_areas * max_N * 4, 1)))


def _balanced_batch(batch: int, n_mc: int) -> int:
    # Spread the draws evenly over the batches the budget calls for: the
    # number of batches stays, no batch grows, and the filler draws of the
    # last batch (simulated, then discarded) drop to fewer than one per batch.
    n_batches = -(-n_mc // batch)
    return -(-n_mc // n_batches)


# Rotation constants of Threefry-2x32 (20 rounds, key injection every 4).
_THREEFRY_ROTATIONS = ((13, 15, 26, 6), (17, 29, 16, 24))
_THREEFRY_PARITY = 0x1BD11BDA


def _threefry_words(key, counters):
    """Threefry-2x32 of the key over the 64-bit counters `counters`.

    Returns the two output words, shaped like `counters` (uint32), from which
    jax's partitionable threefry forms its random bits: draw j of an array
    drawn with this key has the counter j, its flat index, split into a high
    and a low word. Counters given as uint32 have a high word of 0; uint64
    ones reach past 2**32 draws. jax lowers the 20 rounds on CPU as a loop
    whose every step reads and writes whole arrays, which leaves the
    generator bound by memory and hands its consumers a materialised array;
    written out element-wise the rounds fuse with whatever consumes the
    numbers, and any subset of the draws can be made on its own.
    """
    u32 = jnp.uint32
    ks = (key[0], key[1], key[0] ^ key[1] ^ u32(_THREEFRY_PARITY))
    if counters.dtype == jnp.uint64:
        x0 = (counters >> jnp.uint64(32)).astype(u32) + ks[0]
    else:
        x0 = jnp.zeros(counters.shape, u32) + ks[0]
    x1 = counters.astype(u32) + ks[1]
    for step in range(5):
        for r in _THREEFRY_ROTATIONS[step % 2]:
            x0 = x0 + x1
            x1 = (x1 << u32(r)) | (x1 >> u32(32 - r))
            x1 = x0 ^ x1
        x0 = x0 + ks[(step + 1) % 3]
        x1 = x1 + ks[(step + 2) % 3] + u32(step + 1)
    return x0, x1


def _normals_at(key, counters, dtype=jnp.float32):
    """The draws at flat positions `counters` of jax.random.normal(key, shape, dtype).

    Bit for bit, for float32 or float64; `counters` holds flat indices into
    `shape`, in any layout (uint32, or uint64 for indices from 2**32 on). The bits (the xor of the two words for float32; high
    word, low word for float64) give a uniform on [nextafter(-1, 0), 1)
    through their top mantissa bits, and the normal is sqrt(2) * erfinv(u),
    the conversion jax applies by default.
    """
    dtype = jnp.dtype(dtype)
    w0, w1 = _threefry_words(key, counters)
    if dtype == jnp.float32:
        bits = w0 ^ w1
        mantissa = (bits >> jnp.uint32(9)) | jnp.uint32(0x3F800000)
    elif dtype == jnp.float64:
        u64 = jnp.uint64
        bits = (w0.astype(u64) << u64(32)) | w1.astype(u64)
        mantissa = (bits >> u64(12)) | u64(0x3FF0000000000000)
    else:
        raise TypeError(f"float32 or float64 normals only, got {dtype}")
    one = np.array(1.0, dtype)
    lo = np.nextafter(-one, np.array(0.0, dtype), dtype=dtype)
    unit = jax.lax.bitcast_convert_type(mantissa, dtype) - one
    u = jnp.maximum(lo, unit * (one - lo) + lo)
    return np.array(np.sqrt(2), dtype) * jax.lax.erf_inv(u)


def _keys_at(key, positions):
    """Rows `positions` of jax.random.split(key, n), for any n above them, bit for bit.

    Key i of a split is Threefry-2x32 of the key over the counter i, so an
    area's key depends on its position alone, not on how many areas there
    are (padding up to a size bucket included) or which share the call.
    """
    w0, w1 = _threefry_words(key, jnp.asarray(positions).astype(jnp.uint32))
    return jnp.stack([w0, w1], axis=-1)


def _standard_normals(key, shape, dtype=jnp.float32):
    """jax.random.normal(key, shape, dtype), bit for bit (see `_normals_at`)."""
    size = math.prod(shape)
    if size >= 2**32:
        raise ValueError(f"at most 2**32 - 1 draws per key, got shape {tuple(shape)}")
    return _normals_at(key, jnp.arange(size, dtype=jnp.uint32).reshape(shape), dtype)


def _back_transformed_outcome(y_out):
    """Simulated outcomes on the scale of the data, ready for the indicators.

    NaN, a Box-Cox inverse below the lower limit of its range (a positive
    parameter), becomes 0.0. +inf stays: a draw at or past the pole of the
    inverse (a negative parameter), or beyond the largest float, is an
    outcome above every finite amount, never below a poverty line; read as
    0.0 it would count as poor.
    """
    # NaN compares false, so NaN and -inf (as before) both become 0.0.
    return jnp.where(y_out > -jnp.inf, y_out, 0.0)


def _finite_padding(y, mask, indicator_fns):
    """`y` with its padded cells at 0.0 when a caller's indicator function may read them.

    Padded cells are simulated like units and may be +inf. A caller's
    function may multiply by the mask (0 * inf is NaN); the built-in kernels
    select the units and never read padding, so they skip the extra pass.
    """
    if all(fn in _UNIT_SELECTING_KERNELS for fn in indicator_fns):
        return y
    return jnp.where(mask > 0, y, 0.0)


def _generate_synthetic_population(
    k1_areas,
    k2_areas,
    term_fixed,
    u_eblup,
    sigma_u_cond,
    sigma_e,
    lmbda,
    shift,
    max_N,
    transformation,
):
    # Keys come per area so that each area's numbers travel with the area,
    # whichever other areas share the call. `term_fixed` is X·beta of every
    # padded cell: it is the same in every draw, so the caller forms it once.
    def generate_area(k_u, k_e, fixed_i, u_i, u_cond_scale):
        u_sim = u_i + _standard_normals(k_u, ()) * u_cond_scale
        e_sim = _standard_normals(k_e, (max_N,)) * sigma_e
        y_star = fixed_i + u_sim + e_sim
        y_trans = inverse_transform(y_star, lmbda, transformation)
        return _back_transformed_outcome(y_trans - shift)

    return jax.vmap(generate_area)(k1_areas, k2_areas, term_fixed, u_eblup, sigma_u_cond)


# Every census group shape and indicator list compiles a program of its own
# (the estimator pads the groups to size buckets, so neighbouring censuses
# share them): a process that fits many censuses keeps only the last few.
@bounded
@partial(jax.jit, static_argnames=["n_mc", "indicator_fns", "transformation"])
def simulate_ebp_padded(
    rng_key,
    n_mc: int,
    X_pop_padded: jnp.ndarray,
    mask_pop: jnp.ndarray,
    beta: jnp.ndarray,
    u_eblup: jnp.ndarray,
    gamma: jnp.ndarray,
    sigma_u: float,
    sigma_e: float,
    lmbda: float,
    shift: float,
    threshold: float,
    indicator_fns: Sequence[Callable],
    transformation: str = "boxcox",
    area_idx=None,
):
    """Monte Carlo EBP of each indicator for the given areas.

    Simulates `n_mc` census populations from the nested-error model on the
    transformed scale (float32), back-transforms them, removes `shift` and
    returns, per function of `indicator_fns`, the mean over the draws of that
    indicator for every area (float64). An area's draws follow its position
    in the full area list, `area_idx` (by default its row): it receives the
    same draws whichever other areas share the call, and however wide its
    row is padded.
    """
    if n_mc < 1:
        raise ValueError(f"n_mc must be at least 1, got {n_mc}")

    f32 = jnp.float32
    X_pop_padded = X_pop_padded.astype(f32)
    mask_pop = mask_pop.astype(f32)
    beta = beta.astype(f32)
    u_eblup = u_eblup.astype(f32)
    gamma = gamma.astype(f32)
    sigma_u = jnp.asarray(sigma_u, dtype=f32)
    sigma_e = jnp.asarray(sigma_e, dtype=f32)
    lmbda = jnp.asarray(lmbda, dtype=f32)
    shift = jnp.asarray(shift, dtype=f32)
    threshold = jnp.asarray(threshold, dtype=f32)

    n_areas, max_N, _ = X_pop_padded.shape
    N_i = jnp.sum(mask_pop, axis=1)
    sigma_u_cond = jnp.sqrt(sigma_u**2 * (1.0 - gamma))
    # The fixed part of every cell does not depend on the draw; XLA would
    # otherwise recompute it inside the loop over draws.
    term_fixed = jax.vmap(lambda X_i: X_i @ beta)(X_pop_padded)
    keys = jax.random.split(rng_key, n_mc)
    positions = jnp.arange(n_areas) if area_idx is None else area_idx

    def _area_keys(k):
        # The keys a split of `k` over the full area list gives this call's
        # rows, made for these rows alone.
        return _keys_at(k, positions)

    def single_iteration(key):
        k1, k2 = jax.random.split(key, 2)
        y_sim = _generate_synthetic_population(
            _area_keys(k1),
            _area_keys(k2),
            term_fixed,
            u_eblup,
            sigma_u_cond,
            sigma_e,
            lmbda,
            shift,
            max_N,
            transformation,
        )
        y_sim = _finite_padding(y_sim, mask_pop, indicator_fns)
        with _one_population():
            return tuple(fn(y_sim, mask_pop, N_i, threshold) for fn in indicator_fns)

    # Counted on the cells a batch holds, padding included; each draw has
    # its own key, so the batching changes no draw.
    batch = _mc_batch_size(n_areas, max_N, n_mc)
    if len(indicator_fns) > 1:
        batch = min(batch, _shared_batch_size(n_areas, max_N))

    if batch >= n_mc:
        results_batch = jax.vmap(single_iteration)(keys)
        return tuple(jnp.mean(r.astype(jnp.float64), axis=0) for r in results_batch)

    batch = _balanced_batch(batch, n_mc)
    n_batches = -(-n_mc // batch)
    pad = n_batches * batch - n_mc
    keys_padded = jnp.concatenate([keys, jnp.zeros((pad, 2), dtype=keys.dtype)], axis=0)
    weights = jnp.concatenate([jnp.ones(n_mc), jnp.zeros(pad)]).reshape(n_batches, batch)
    keys_batched = keys_padded.reshape(n_batches, batch, 2)
    init = tuple(jnp.zeros((n_areas,), dtype=jnp.float64) for _ in indicator_fns)

    def scan_step(carry, xs):
        batch_keys, batch_weights = xs
        res = jax.vmap(single_iteration)(batch_keys)
        w = batch_weights[:, None]
        # The padded draws are real simulations with a dummy key: select
        # them out rather than multiply by 0, so that an overflow or NaN in
        # one of them cannot poison the totals.
        sums = tuple(jnp.sum(jnp.where(w > 0, r * w, 0.0), axis=0) for r in res)
        return tuple(c + t for c, t in zip(carry, sums)), None

    totals, _ = jax.lax.scan(scan_step, init, (keys_batched, weights))
    return tuple(t / n_mc for t in totals)
