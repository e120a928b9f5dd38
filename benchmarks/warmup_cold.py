"""What stays cold after warmup(): the first fit, in a new process, of fits
that differ from the ones the warm-up ran.

1. warmup(sample, ...) on a caller's data set (50 areas of uneven sample and
   census sizes, two covariates and a categorical term of three levels), in
   a fresh process with an empty compilation cache of its own, with its
   defaults: the Box-Cox EBP path, n_mc=200, 100 bootstrap replicates.
   Then each fit of the table runs twice in a new process whose cache starts
   as a copy of the warmed one, on other data of the same shapes: the first
   call is what a user meets; the second, in the same process, is the fit's
   work with every program compiled. Their difference is what the first
   call pays on top: reading programs from the cache and tracing them
   (a program found in the cache is traced again first), and compiling
   those the warm-up did not. jax's own events count the programs compiled
   in the first call, the seconds spent compiling them, and those spent
   tracing and lowering programs, whether compiled or found in the cache.
2. The same for a few fits after warmup() on the built-in synthetic data.

Every run is a separate interpreter whose JAX_COMPILATION_CACHE_DIR points
into a temporary directory, so the user's own cache is neither read nor
written. The cores the run uses are those it may run on: pin them with
taskset (e.g. taskset -c 0-1 ...); the count is printed.
Run against the built library: .venv/bin/python benchmarks/warmup_cold.py
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

N_AREAS = 50
THREE = ("r0", "r1", "r2")

# name -> (estimator path, keyword arguments beyond the data's); the first
# of each estimator is the fit the warm-up ran.
CASES = {
    "fh (as warmed)": ("fh", {}),
    "fh mse='bootstrap', n_reps=200": ("fh", dict(mse="bootstrap", n_reps=200, rstate=3)),
    "fh method='ml'": ("fh", dict(method="ml")),
    "eblup analytical (as warmed)": ("eblup", {}),
    "eblup method='ml'": ("eblup", dict(method="ml")),
    "eblup bootstrap n_reps=100 (as warmed)": ("eblup", dict(mse="bootstrap", n_reps=100,
                                                             rstate=3)),
    "eblup bootstrap n_reps=50": ("eblup", dict(mse="bootstrap", n_reps=50, rstate=3)),
    "eblup bootstrap n_reps=250": ("eblup", dict(mse="bootstrap", n_reps=250, rstate=3)),
    "eblup analytical, area means + pop_size": ("eblup", dict(pop_size="N")),
    "eblup bootstrap, area means + pop_size": ("eblup", dict(pop_size="N", mse="bootstrap",
                                                             n_reps=100, rstate=3)),
    "ebp (as warmed)": ("ebp", {}),
    "ebp n_reps=50": ("ebp", dict(n_reps=50)),
    "ebp n_reps=250": ("ebp", dict(n_reps=250)),
    "ebp n_reps=0": ("ebp", dict(n_reps=0)),
    "ebp n_mc=100": ("ebp", dict(n_mc=100)),
    "ebp indicators mean, gini": ("ebp", dict(indicators=["mean", "gini"])),
    "ebp indicators qsr": ("ebp", dict(indicators=["qsr"])),
    "ebp all 7 indicators": ("ebp", dict(indicators=["mean", "median", "headcount", "gap",
                                                      "severity", "gini", "qsr"])),
    "ebp caller function": ("ebp", dict(indicators=["headcount", "rich_share"])),
    "ebp transformation='log'": ("ebp", dict(transformation="log")),
    "ebp transformation='none'": ("ebp", dict(transformation="none")),
    "ebp boxcox_param=0.2": ("ebp", dict(boxcox_param=0.2)),
}
BUILTIN_CASES = ("fh (as warmed)", "eblup bootstrap n_reps=100 (as warmed)",
                 "eblup bootstrap n_reps=50", "ebp (as warmed)", "ebp n_reps=50",
                 "ebp indicators mean, gini", "ebp transformation='log'")


def caller_data(seed: int):
    """Survey and census with fixed per-area sizes: only the values depend on
    the seed, so every seed gives the same array shapes."""
    import numpy as np
    import polars as pl

    rng = np.random.default_rng(seed)
    n_smp = 3 + np.arange(N_AREAS) % 8
    n_pop = 80 + 15 * (np.arange(N_AREAS) % 11)

    def frame(sizes):
        area = np.repeat(np.arange(N_AREAS), sizes)
        u = np.repeat(rng.normal(0.0, 0.3, N_AREAS), sizes)
        x1 = rng.uniform(0.0, 5.0, area.size)
        x2 = rng.normal(2.0, 1.0, area.size)
        # Every level in the first rows, so that every seed has all three.
        level = np.concatenate([[0, 1, 2], rng.integers(0, 3, area.size - 3)])
        y = np.exp(2.0 + 0.3 * x1 - 0.2 * x2 + 0.1 * level + u
                   + rng.normal(0.0, 0.4, area.size))
        return pl.DataFrame({"area": area, "x1": x1, "x2": x2,
                             "region": np.array(THREE)[level], "income": y})

    return frame(n_smp), frame(n_pop).drop("income")


def dataset(name: str, seed: int):
    """(sample, census, y, x): the caller's data set or the built-in pair."""
    if name == "builtin":
        from qelvo_sae.warmup import _synthetic_pair

        smp, pop = _synthetic_pair()
        return smp, pop, "y", ["x1", "x2"]
    from qelvo.core.terms import Cat

    smp, pop = caller_data(seed)
    return smp, pop, "income", ["x1", "x2", Cat("region")]


def area_means(pop, x):
    """One row per area: the covariates' means (a categorical term's level
    shares, but the reference's) and the size N."""
    import polars as pl

    columns = []
    for term in x:
        if isinstance(term, str):
            columns.append(pl.col(term).mean())
        else:
            columns += [(pl.col(term.name) == lv).cast(pl.Float64).mean().alias(
                f"{term.name}_{lv}") for lv in THREE[1:]]
    return pop.group_by("area").agg(*columns, pl.len().alias("N"))


def rich_share(y, mask, N_i, threshold):
    """A caller's indicator: the share of people above twice the poverty line."""
    import jax.numpy as jnp

    above = jnp.where(mask > 0, (y > 2.0 * threshold).astype(y.dtype), 0.0)
    return jnp.sum(above, axis=1) / jnp.maximum(N_i, 1.0)


def fit(data_name: str, case: str, seed: int) -> float:
    import polars as pl

    from qelvo_sae import AreaLevel, UnitLevel

    path, kw = CASES[case]
    kw = dict(kw)
    smp, pop, y, x = dataset(data_name, seed)
    t0 = time.perf_counter()
    if path == "fh":
        means = area_means(smp, x)
        names = [c for c in means.columns if c not in ("area", "N")]
        agg = smp.group_by("area").agg(
            pl.col(y).mean().alias("direct"), (pl.col(y).var() / pl.len()).alias("var"),
        ).join(means, on="area").drop_nulls("var")
        AreaLevel(agg).fh(y="direct", x=names, area="area", variance="var", **kw)
    elif path == "eblup":
        if "pop_size" in kw:
            pop = area_means(pop, x)
        UnitLevel(smp).eblup(y=y, x=x, area="area", pop_data=pop, **kw)
    else:
        if "indicators" in kw:
            kw["indicators"] = [rich_share if i == "rich_share" else i
                                for i in kw["indicators"]]
        threshold = 0.6 * float(smp[y].median())
        UnitLevel(smp).ebp(y=y, x=x, area="area", pop_data=pop, threshold=threshold,
                           **{"n_mc": 200, "n_reps": 100, "rstate": 3, **kw})
    return time.perf_counter() - t0


def child(task: str) -> dict:
    """Runs in a fresh interpreter; returns seconds."""
    kind, data_name, *rest = task.split(":", 2)
    if kind == "warmup":
        from qelvo_sae import warmup

        if data_name == "builtin":
            return warmup(verbose=False)
        smp, pop, y, x = dataset(data_name, seed=1)
        return warmup(smp, y=y, x=x, area="area", pop_data=pop, verbose=False)
    case = rest[0]
    record = compile_record()
    first = fit(data_name, case, seed=2)
    compiled = dict(record)
    return {"first": first, "again": fit(data_name, case, seed=2), **compiled}


def compile_record() -> dict:
    """Counts, from now on, the programs compiled (not found in the persistent
    cache), the seconds spent compiling them and those spent tracing and
    lowering programs (compiled or found), from jax's own events."""
    import jax.monitoring as monitoring

    record = {"programs": 0, "compile_s": 0.0, "trace_s": 0.0}

    def on_event(event, **_):
        # Every program compiled is written to the cache (the package sets
        # no minimum compile time), once.
        if event == "/jax/compilation_cache/cache_misses":
            record["programs"] += 1

    def on_duration(event, duration_secs, **_):
        # The backend step holds a compile or a read from the cache; the
        # read's own time is taken off again.
        if event == "/jax/core/compile/backend_compile_duration":
            record["compile_s"] += duration_secs
        elif event == "/jax/compilation_cache/cache_retrieval_time_sec":
            record["compile_s"] -= duration_secs
        elif event in ("/jax/core/compile/jaxpr_trace_duration",
                       "/jax/core/compile/jaxpr_to_mlir_module_duration"):
            record["trace_s"] += duration_secs

    monitoring.register_event_listener(on_event)
    monitoring.register_event_duration_secs_listener(on_duration)
    return record


def run_child(task: str, cache_dir: str) -> dict:
    env = dict(os.environ, JAX_COMPILATION_CACHE_DIR=cache_dir)
    done = subprocess.run([sys.executable, __file__, "--child", task], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"child {task!r} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def section(tmp: str, title: str, warm_task: str, data_name: str, cases) -> None:
    warmed = os.path.join(tmp, warm_task.replace(":", "_"))
    t0 = time.perf_counter()
    paths = run_child(warm_task, warmed)
    print(f"\n{title}")
    print("  warmup, empty cache: " + ", ".join(f"{k} {v:.1f} s" for k, v in paths.items())
          + f"; {time.perf_counter() - t0:.1f} s with the interpreter")
    print(f"  {'fit (first in a new process)':<42} {'first [s]':>9} {'again [s]':>9} "
          f"{'first-again':>11} {'programs compiled':>17} {'compiling [s]':>13} "
          f"{'tracing [s]':>11}")
    for case in cases:
        cache = os.path.join(tmp, "case")
        shutil.rmtree(cache, ignore_errors=True)
        shutil.copytree(warmed, cache)
        t = run_child(f"fit:{data_name}:{case}", cache)
        print(f"  {case:<42} {t['first']:>9.2f} {t['again']:>9.2f} "
              f"{t['first'] - t['again']:>11.2f} {t['programs']:>17d} {t['compile_s']:>13.2f} "
              f"{t['trace_s']:>11.2f}")


def main() -> None:
    import jax
    import polars as pl

    # The cores this process may run on (taskset pins them), not the machine's.
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"{cores} cores, load average {os.getloadavg()[0]:.1f} at the start; "
          f"jax {jax.__version__}, polars {pl.__version__}")
    with tempfile.TemporaryDirectory(prefix="qelvo_sae_cold_") as tmp:
        section(tmp, f"1. after warmup(sample, ...) on the caller's data ({N_AREAS} areas)",
                "warmup:caller", "caller", CASES)
        section(tmp, "2. after warmup() on the built-in data (30 areas)", "warmup:builtin",
                "builtin", BUILTIN_CASES)
    print(f"\nload average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        print(json.dumps(child(sys.argv[2])))
    else:
        main()
