"""Parametric-bootstrap MSE of the EBP indicators (Molina-Rao), and the
indicators it and the EBP estimator resolve their lists with."""

import ctypes
import logging
from functools import partial
from typing import Any, Dict, Sequence

import jax
import jax.numpy as jnp
import numpy as np

from qelvo_sae.core import options
from qelvo_sae.core.enumerations import Indicator
from qelvo_sae.kernels.buckets import bounded
from qelvo_sae.kernels.design import census_fixed_part, centred_census
from qelvo_sae.kernels.mse.bootstrap_replicates import (
    bootstrap_batch_size,
    check_counts,
    mean_over_replicates,
    padded_units,
    prepare_sample,
    sample_area_effects,
    to_population,
    units_of_padded,
)
from qelvo_sae.kernels.optimization.lmm_batched import area_sums, standardise_and_refit
from qelvo_sae.kernels.simulations.ebp_monte_carlo import (
    _back_transformed_outcome,
    _finite_padding,
    _normals_at,
    _one_population,
    _standard_normals,
    calc_gini,
    calc_headcount,
    calc_mean,
    calc_median,
    calc_poverty_gap,
    calc_poverty_severity,
    calc_qsr,
    check_indicator_shape,
    simulate_ebp_padded,
    simulated_population,
)
from qelvo_sae.kernels.transformations.boxcox import inverse_transform

# Logged under the BHF bootstrap's module name: the unit-level bootstraps
# share one logger, which callers filter their messages on.
log = logging.getLogger("qelvo_sae.kernels.mse.bootstrap_unit")


# The same function objects are handed out on every lookup, so a tuple of
# them hashes equal across calls and compiled programs keyed on it are reused.
INDICATOR_REGISTRY = {
    str(Indicator.MEAN): calc_mean,
    str(Indicator.MEDIAN): calc_median,
    str(Indicator.POVERTY_HEADCOUNT): calc_headcount,
    str(Indicator.POVERTY_GAP): calc_poverty_gap,
    str(Indicator.POVERTY_SEVERITY): calc_poverty_severity,
    str(Indicator.GINI): calc_gini,
    str(Indicator.QSR): calc_qsr,
}


# Memory for the cells of one block of bootstrap census areas (float64). XLA
# keeps several temporaries of a block's size alive at once.
_CENSUS_BLOCK_BYTES = 8388608


def _census_block_rows(n_areas: int, width: int) -> int:
    """Areas per block of the bootstrap census, at least 1, at most all."""
    return int(max(1, min(n_areas, _CENSUS_BLOCK_BYTES // max(width * 8, 1))))


@bounded
@jax.jit
def _census_layouts(layouts, loc, scale, rotation, beta):
    """Per layout of census areas: (positions, covariates in the sample's
    orthogonal units as float32, mask, X·beta, unit counts).

    The simulations read the census in the orthogonal units of the sample's
    covariates (`offset_free_units`: centred by `loc` and `scale`, then times
    `rotation`), in float32 as they cast it, the same in every replicate: so
    it is converted once per bootstrap, and held at half the size of the
    caller's. X·beta of every padded cell is the same in every replicate
    too, so it is formed once as well (`census_fixed_part`; `beta` is in
    the centred units).
    """
    f64 = jax.dtypes.canonicalize_dtype(jnp.float64)

    def orthogonal(X, mask):
        return centred_census(X, mask, loc, scale, rotation).astype(jnp.float32)

    return tuple(
        (idx, orthogonal(X, mask), mask, census_fixed_part(X, mask, loc, scale, beta),
         jnp.sum(mask, axis=1, dtype=f64))
        for idx, X, mask in layouts
    )


@bounded
@partial(jax.jit, static_argnames=("n_pop", "nested", "wide_counters"))
def _ebp_replicate_refits(
    keys,
    X_smp,
    smp_area,
    smp_slot,
    unit_mask,
    max_n,
    smp_area_idx_in_pop,
    beta_hat,
    sigma_u,
    sigma_e,
    design,
    n_i_const,
    max_N,
    n_pop,
    nested=True,
    wide_counters=False,
):
    """The sample side of a batch of EBP replicates: (beta (B, p), sigma_e (B,),
    sigma_u (B,), converged (B,), per sample row the sum of the replicate's
    residuals from its refit (B, rows)).

    The sample's draws are those described in `_run_bootstrap_ebp_batch`,
    which takes the same keys for the census. `nested` says that every
    sample area of the census fits in the census's largest area (`max_N`
    units, a value): its units then carry the errors of their census units.
    This is a program of its own: inside the program of the census and
    Monte Carlo work the refit's iterations ran many times slower than
    alone. Units whose `unit_mask` is 0 have the row past the last, which
    every per-row sum drops, and change nothing for the others, as in
    `_run_bootstrap_bhf_batch`; `max_n` is a value, not a size, and
    `wide_counters` says that the counters need 64 bits.
    """
    n_smp = n_i_const.shape[0]
    pred_smp = X_smp @ beta_hat
    f64 = jax.dtypes.canonicalize_dtype(jnp.float64)
    in_pop = smp_area_idx_in_pop < n_pop
    smp_pos = jnp.where(in_pop, smp_area_idx_in_pop, 0)
    # Rows to read per-row values at: the padding units' row is past the end.
    at_row = jnp.minimum(smp_area, n_smp - 1)
    # Counters of the census draws and of the sample's own draws (64-bit
    # ones give the same draws as 32-bit ones below 2**32).
    ctype = jnp.uint64 if wide_counters else jnp.uint32
    unit_slot = smp_slot.astype(ctype)
    own_cells = smp_area.astype(ctype) * max_n.astype(ctype) + unit_slot

    def gen_sample(key_tuple):
        k_gen_u, k_gen_e = key_tuple[0], key_tuple[1]
        u_star = _standard_normals(k_gen_u, (n_pop,), f64) * sigma_u
        u_smp = sample_area_effects(k_gen_u, u_star, smp_area_idx_in_pop, in_pop, sigma_u)
        e_own = _normals_at(jax.random.fold_in(k_gen_e, 1), own_cells, f64)
        if nested:
            # The bootstrap sample is nested in the bootstrap census: unit j
            # of a sample area carries the error of unit j of its census row.
            counters = smp_pos[at_row].astype(ctype) * max_N.astype(ctype) + unit_slot
            e_nested = _normals_at(k_gen_e, counters, f64)
            e_smp = jnp.where(in_pop[at_row], e_nested, e_own) * sigma_e
        else:
            e_smp = e_own * sigma_e
        return pred_smp + u_smp[at_row] + e_smp

    batch_y_smp = jax.vmap(gen_sample)(keys)
    # The EBP path always centres: its design carries an intercept.
    beta_boot, sig_e_boot, sig_u_boot, converged = standardise_and_refit(
        batch_y_smp, smp_area, design, n_i_const, True, unit_mask
    )
    # Per sample area, the sum of every replicate's residuals from its refit.
    batch_sum_r = area_sums(batch_y_smp - beta_boot @ X_smp.T, smp_area, n_smp)
    return beta_boot, sig_e_boot, sig_u_boot, converged, batch_sum_r


@bounded
@partial(jax.jit, static_argnames=("n_mc", "indicator_fns", "transformation", "wide_counters"))
def _run_bootstrap_ebp_batch(
    keys,
    n_mc,
    refits,
    census,
    max_N,
    rotation_inv,
    smp_area_idx_in_pop,
    sigma_u,
    sigma_e,
    lambda_param,
    shift,
    z,
    n_i_const,
    indicator_fns,
    transformation: str = "boxcox",
    wide_counters=False,
):
    """Squared errors (B, K, n_pop) of every EBP indicator in every replicate.

    `refits` is what `_ebp_replicate_refits` returns for the same keys; the
    sample's draws described here are made there.

    `census` holds the population areas in layouts of their own (size
    buckets), as made by `_census_layouts`; positions None stand for one
    layout of all areas in order, their covariates in the sample's
    orthogonal units; the refits' coefficients are in its centred units
    (`offset_free_units`), and `rotation_inv` carries them into the
    orthogonal ones. Area a's census errors are the draws a * max_N + j of one (n_pop, max_N)
    normal array per replicate, `max_N` (a value) the census's largest area,
    so the draws do not depend on how
    the areas are laid out, nor on how far the layouts are padded: rows at
    positions past the census's areas, and cells past an area's units, are
    padding, whose draws (their counters may overlap others' or wrap) no
    result reads. `wide_counters` says that the counters need 64 bits. The
    sample comes as its units (covariates `X_smp` (n, p), sample
    row `smp_area` and slot `smp_slot` of each, rows in order), and a unit
    draws what it would in a sample padded to `max_n` slots. A sample row
    whose position is n_pop or more is a sample area that the population
    lacks: it takes part in every refit with an area effect and errors of
    its own, and has no estimate.
    """
    n_pop = sum(c[1].shape[0] for c in census)
    f64 = jax.dtypes.canonicalize_dtype(jnp.float64)
    # Counters of the census draws (32-bit ones give the same draws as
    # 64-bit ones below 2**32).
    ctype = jnp.uint64 if wide_counters else jnp.uint32
    max_N = max_N.astype(ctype)

    def layout_truth(k_gen_e, u_star, pos, pred, mask, N):
        """True indicators of one layout's areas, generated a block of areas at a time.

        The last block starts early enough to end at the layout's last area;
        the areas it shares with the block before get the same values twice.
        """
        nb, width = pred.shape
        if pos is None:
            pos = jnp.arange(nb)
        block = _census_block_rows(nb, width)
        n_blocks = -(-nb // block)
        slots = jnp.arange(width, dtype=ctype)

        def one_block(b):
            start = jnp.minimum(b * block, nb - block)
            rows = start + jnp.arange(block)
            area = pos[rows]
            e = _normals_at(k_gen_e, area.astype(ctype)[:, None] * max_N + slots, f64)
            pred_b = jax.lax.dynamic_slice_in_dim(pred, start, block)
            y_pop = pred_b + u_star[area][:, None] + e * sigma_e
            y_true_orig = inverse_transform(y_pop, lambda_param, transformation) - shift
            # The mask may come in a narrower type; its 0/1 values are exact.
            m = jax.lax.dynamic_slice_in_dim(mask, start, block).astype(N.dtype)
            # The truth reads its cells as the simulation does.
            y_true_orig = _back_transformed_outcome(y_true_orig)
            y_true_orig = _finite_padding(y_true_orig, m, indicator_fns)
            n = jax.lax.dynamic_slice_in_dim(N, start, block)
            with _one_population():
                return rows, tuple(fn(y_true_orig, m, n, z) for fn in indicator_fns)

        if n_blocks == 1:
            # A layout within one block needs no loop (and no scatter).
            return pos, one_block(0)[1]
        rows, values = jax.lax.map(one_block, jnp.arange(n_blocks))
        rows = rows.reshape(-1)
        return pos, tuple(jnp.zeros(nb, v.dtype).at[rows].set(v.reshape(-1)) for v in values)

    def census_truth(k_gen_e, u_star):
        # The census enters the errors only through its true indicators:
        # take them layout by layout, so that no whole census is ever held.
        truth = [jnp.zeros(n_pop, f64) for _ in indicator_fns]
        for pos, _, mask, pred, N in census:
            pos, values = layout_truth(k_gen_e, u_star, pos, pred, mask, N)
            truth = [t.at[pos].set(v) for t, v in zip(truth, values)]
        return tuple(truth)

    def gen_truth(key_tuple):
        k_gen_u, k_gen_e = key_tuple[0], key_tuple[1]
        u_star = _standard_normals(k_gen_u, (n_pop,), f64) * sigma_u
        return census_truth(k_gen_e, u_star)

    batch_truth = jax.vmap(gen_truth)(keys)
    beta_boot, sig_e_boot, sig_u_boot, _, batch_sum_r = refits
    sim_keys = keys[:, 2]

    def run_sim(i_k, i_truth, sum_r, i_beta, i_su, i_se):
        n_s_i = n_i_const
        n_safe = jnp.maximum(n_s_i, 1.0)
        gam = i_su**2 / (i_su**2 + i_se**2 / n_safe)
        u_hat = gam * (sum_r / n_safe)
        # Areas without sample keep effect 0 and shrinkage 0: the simulation
        # then draws their whole effect.
        u_pop = to_population(u_hat, smp_area_idx_in_pop, n_pop)
        g_pop = to_population(gam, smp_area_idx_in_pop, n_pop)

        acc = [jnp.zeros(n_pop) for _ in indicator_fns]
        # The simulation forms X·beta in float32: in the orthogonal units, so
        # that nearly collinear columns' large coefficients do not cancel there.
        i_beta = rotation_inv @ i_beta
        for b_idx, b_X, b_mask, _, _ in census:
            if b_idx is None:
                acc = list(simulate_ebp_padded(
                    i_k, n_mc, b_X, b_mask, i_beta, u_pop, g_pop, i_su, i_se,
                    lambda_param, shift, z,
                    indicator_fns=indicator_fns, transformation=transformation,
                ))  # fmt: skip
                continue
            # Per-area keys follow the area's position among all n_pop
            # areas, so every bucket may share the replicate's key.
            b_est = simulate_ebp_padded(
                i_k, n_mc, b_X, b_mask, i_beta, u_pop[b_idx], g_pop[b_idx], i_su, i_se,
                lambda_param, shift, z,
                indicator_fns=indicator_fns, transformation=transformation, area_idx=b_idx,
            )
            acc = [a.at[b_idx].set(e) for a, e in zip(acc, b_est)]

        errors = [(acc[k] - i_truth[k]) ** 2 for k in range(len(indicator_fns))]
        return jnp.stack(errors)

    return jax.vmap(run_sim)(
        sim_keys, batch_truth, batch_sum_r, beta_boot, sig_u_boot, sig_e_boot
    )


def _heap_trimmer():
    try:
        return ctypes.CDLL(None).malloc_trim
    except (AttributeError, OSError, TypeError):
        # TypeError: no handle to the running process's own symbols (Windows).
        return None


# glibc keeps the pages of freed blocks below its mmap threshold (which rises
# to 32 MiB as large blocks come and go) for reuse, and the EBP bootstrap frees
# many such blocks per batch: without handing them back the process grows by
# hundreds of MiB over the first batches. Without malloc_trim (another C
# library) nothing is done.
_MALLOC_TRIM = _heap_trimmer()


def _return_freed_memory() -> None:
    if _MALLOC_TRIM is not None:
        _MALLOC_TRIM(0)


def resolve_indicators(indicators):
    """Indicator functions and result names in the order given, and the unknown entries.

    A callable keeps its own name (or "custom_<k>", k the number resolved
    before it); whether it runs on the census is judged where the census's
    layouts are known (`check_indicators`). Anything else goes through the
    alias table and the registry. A function reached a second time (an
    alias of an indicator already listed, such as "fgt0" beside
    "headcount", or the same callable again) is left out: it would give the
    same numbers in a second row and a second simulation.
    An entry that resolves to nothing is left out and returned, as the text
    it was looked up by, for the caller to warn about. The EBP estimator
    resolves the caller's list with this same function, so both key their
    per-indicator arrays by the same names.
    """
    resolved_fns, resolved_names, unknown = [], [], []
    for ind in indicators:
        if callable(ind):
            fn = ind
            name = getattr(ind, "__name__", None)
            if name is None:
                name = f"custom_{len(resolved_names)}"
        else:
            key = str(ind).strip().lower().replace(" ", "_")
            name = options.INDICATOR.get(key, str(ind))
            fn = INDICATOR_REGISTRY.get(name)
            if fn is None:
                unknown.append(name)
                continue
        if any(fn is seen for seen in resolved_fns):
            continue
        resolved_fns.append(fn)
        resolved_names.append(name)
    # Results are kept by name: one name for two different functions (two
    # lambdas, or a function named like a built-in indicator) would let one
    # function's estimates and MSEs silently replace the other's.
    first = {}
    for name, fn in zip(resolved_names, resolved_fns):
        if first.setdefault(name, fn) is not fn:
            raise ValueError(
                f"Two different indicator functions are both named {name!r}, so their results "
                "would overwrite each other. Give each function a name of its own "
                "(its __name__)."
            )
    return resolved_fns, resolved_names, unknown


def indicator_populations(shapes, z, bootstrap: bool = True, censuses=None) -> list:
    """The populations the EBP gives its indicator functions on census layouts
    of the given (rows, width) `shapes`, as `check_indicator_shape` takes them.

    Each layout's in the Monte Carlo simulations (`simulated_population`)
    and, with `bootstrap`, the bootstrap's true census, which is generated
    a block of the layout's rows at a time (`_census_block_rows`) in
    float64, with the poverty line `z` as the bootstrap is given it (marked
    as the true census, so that a refusal on it says so). `censuses`, one
    to a layout, name the caller's areas each pads, for the refusals; by
    default none is named.
    """
    f64 = np.dtype(jax.dtypes.canonicalize_dtype(jnp.float64))
    line = None
    if z is not None:
        # The line as the bootstrap's program receives it: a Python float
        # is a weakly typed float64 there, which adopts the type of the
        # arrays it meets.
        aval = jax.typeof(z)
        line = jax.ShapeDtypeStruct(aval.shape, aval.dtype, weak_type=aval.weak_type)
    if censuses is None:
        censuses = [None] * len(shapes)
    populations = []
    for (rows, width), census in zip(shapes, censuses, strict=True):
        populations.append(simulated_population(rows, width, census))
        if bootstrap:
            populations.append((_census_block_rows(rows, width), int(width), f64, line, True,
                                census))
    return populations


def check_indicators(fns, names, populations) -> None:
    """Refuse a caller's function among `fns` (named `names`) that cannot run
    on the `populations` it will be given (`indicator_populations`).

    Each function is traced once on each distinct population, its
    arguments abstract (`check_indicator_shape`): nothing is computed or
    compiled. A function that needs more units than the census's areas are
    padded to fails here, by name, before any simulation. The built-in
    indicators run on any population.
    """
    # Keyed on all but the areas named: two layouts of one shape give the
    # function the same abstract arrays, so it is traced once, and a
    # refusal names the first one's areas, on which it fails as it does on
    # the other's.
    distinct = {}
    for population in populations:
        distinct.setdefault(population[:5], population)
    builtin = set(INDICATOR_REGISTRY.values())
    for fn, name in zip(fns, names):
        if fn not in builtin:
            for population in distinct.values():
                check_indicator_shape(fn, name, *population)


def mse_bootstrap_ebp(
    rng_key,
    n_reps,
    n_mc,
    X_smp_padded,
    mask_smp,
    X_pop_padded,
    mask_pop,
    smp_area_idx_in_pop,
    beta_hat,
    sigma_u,
    sigma_e,
    lambda_param,
    shift,
    z,
    indicators: Sequence[Any],
    batch_size=None,
    progress_bar=True,
    transformation: str = "boxcox",
    pop_buckets=None,
    n_areas=None,
    max_N=None,
) -> Dict[str, jnp.ndarray]:
    """Parametric-bootstrap MSE of the EBP indicators of every population area.

    Returns a dict from indicator name, in resolution order, to one MSE per
    population area; an empty dict when no indicator resolves. With
    `pop_buckets` the census is read from the buckets alone, each replicate's
    census included, so `X_pop_padded` and `mask_pop` may then be None: a
    census padded whole to its largest area is never formed. The buckets
    may be padded to size buckets: `n_areas` is then the census's number of
    areas (rows at positions from `n_areas` on are padding and get no MSE)
    and `max_N` its largest area's units, which the draws follow; by default
    every row is an area and the widest bucket holds the largest. Positions
    in `smp_area_idx_in_pop` of n_pop (the census's areas) or more mark
    sample areas that the population lacks; they take part in every refit.
    """
    X_smp, smp_area, smp_slot, max_n = units_of_padded(X_smp_padded, mask_smp)
    return bootstrap_ebp_units(
        rng_key, n_reps, n_mc, X_smp, smp_area, smp_slot, max_n, X_pop_padded, mask_pop,
        smp_area_idx_in_pop, beta_hat, sigma_u, sigma_e, lambda_param, shift, z,
        indicators, batch_size=batch_size, progress_bar=progress_bar,
        transformation=transformation, pop_buckets=pop_buckets, n_areas=n_areas, max_N=max_N,
    )


def bootstrap_ebp_units(
    rng_key,
    n_reps,
    n_mc,
    X_smp,
    smp_area,
    smp_slot,
    max_n,
    X_pop_padded,
    mask_pop,
    smp_area_idx_in_pop,
    beta_hat,
    sigma_u,
    sigma_e,
    lambda_param,
    shift,
    z,
    indicators,
    batch_size=None,
    progress_bar=True,
    transformation="boxcox",
    pop_buckets=None,
    n_areas=None,
    max_N=None,
):
    """`mse_bootstrap_ebp` of a sample given as its units.

    The sample is laid out as in `bootstrap_bhf_units`: `X_smp` (n, p),
    `smp_area` (n,) ascending sample rows, `smp_slot` (n,) slots in a padded
    layout of width `max_n`, whose draws the units keep. Replicates, refits
    and simulations work in the sample's centred covariate units, as in the
    BHF bootstrap; the simulations, which form X·beta of the census in
    float32, in their orthogonal rotation (`offset_free_units`).
    """
    if pop_buckets is None:
        layouts = ((None, jax.device_put(X_pop_padded), jax.device_put(mask_pop)),)
    else:
        layouts = tuple((b_idx, b_X, b_mask) for b_idx, b_X, b_mask in pop_buckets)
    if batch_size is None:
        # The memory budget is counted on the cells the replicates work on,
        # padding included: censuses padded to the same size buckets share
        # a batch size, and with it the programs. A replicate's draws follow
        # its index, whatever batch it runs in.
        cells = sum(int(b_mask.shape[0]) * int(b_mask.shape[1]) for _, _, b_mask in layouts)
        batch_size = bootstrap_batch_size(cells, n_reps, n_mc)

    resolved_fns, resolved_names, unknown = resolve_indicators(indicators)
    # Judged on this census's own layouts, before any replicate.
    shapes = [tuple(b_mask.shape) for _, _, b_mask in layouts]
    check_indicators(resolved_fns, resolved_names, indicator_populations(shapes, z))
    for ind_str in unknown:
        log.warning(f"Skipping unknown indicator: {ind_str}")
    if not resolved_fns:
        return {}
    check_counts(n_reps, batch_size)
    indicator_fns_tuple = tuple(resolved_fns)

    log.info("Pre-computing constant design statistics (EBP)...")
    n_rows = int(np.shape(smp_area_idx_in_pop)[0])
    # The layouts' rows, padding rows included: the programs' census.
    n_pop = sum(int(b_mask.shape[0]) for _, _, b_mask in layouts)
    n_areas = n_pop if n_areas is None else int(n_areas)
    # The sample goes to the compiled programs as host arrays padded to size
    # buckets (units and sample rows), as in the BHF bootstrap; sample areas
    # outside the census go past every layout row.
    X_pad, area, slot, mask, positions, rows = padded_units(
        np.asarray(X_smp, dtype=np.float64), smp_area, smp_slot, n_rows,
        smp_area_idx_in_pop, n_areas, n_pop,
    )
    # The refits work in the centred units (in float64, in the main fit's
    # basis); the simulations, which form X·beta of the census in float32,
    # in the orthogonal ones, where no term of it is large however collinear
    # the covariates.
    units, _, design, _, n_i_const = prepare_sample(
        X_pad, mask, area, np.asarray(beta_hat, dtype=np.float64), None, rows, True,
        orthogonal=True,
    )
    X_c, beta_c = units.X, units.beta
    census = _census_layouts(layouts, units.loc, units.scale, units.rotation, beta_c)
    _return_freed_memory()

    if max_N is None:
        max_N = max(int(c[1].shape[1]) for c in census)
    max_N = int(max_N)
    # Only the sample areas of the census are tied to census units: one that
    # the census lacks draws its errors from its own stream whatever its
    # size, so it must not decide how the others' draws are made.
    in_census = np.asarray(smp_area_idx_in_pop) < n_areas
    rows_n = np.bincount(np.asarray(smp_area), minlength=n_rows)
    nested = max_N >= int(rows_n[in_census].max(initial=0))
    # The counters of the areas' cells and of the sample's own draws; those
    # of padding cells may wrap, whose draws no result reads.
    wide_counters = max(n_areas * max_N, (rows + 1) * int(max_n)) >= 2**32
    max_n = np.asarray(int(max_n), dtype=np.int64)
    # Values, not sizes: censuses whose largest area differs share programs.
    max_N = np.asarray(max_N, dtype=np.int64)

    def run_batch(batch_keys):
        refits = _ebp_replicate_refits(
            batch_keys, X_c, area, slot, mask, max_n, positions, beta_c, sigma_u,
            sigma_e, design, n_i_const, max_N, n_pop=n_pop,
            nested=nested, wide_counters=wide_counters,
        )
        errors = _run_bootstrap_ebp_batch(
            batch_keys,
            n_mc,
            refits,
            census,
            max_N,
            units.rotation_inv,
            positions,
            sigma_u,
            sigma_e,
            lambda_param,
            shift,
            z,
            n_i_const,
            indicator_fns=indicator_fns_tuple,
            transformation=transformation,
            wide_counters=wide_counters,
        )
        return errors, refits[3]

    mse_matrix = mean_over_replicates(
        run_batch, rng_key, n_reps, batch_size, progress_bar,
        {"desc": "Bootstrap EBP", "fallback": "Starting EBP Bootstrap"},
        after_batch=_return_freed_memory,
    )
    # On the host, so that the slicing compiles nothing per census size.
    mse_matrix = np.asarray(mse_matrix)
    return {name: mse_matrix[k, :n_areas] for k, name in enumerate(resolved_names)}
