"""What the warm-up buys: compile time moved out of the first fits.

1. A fresh process with an empty compilation cache runs warmup(); a second
   fresh process with the same cache runs it again. Prints both times and
   their ratio (target: the second at least 3 times faster).
2. warmup() on a caller's data set (50 areas, uneven sample and census
   sizes), then, each in a new process, the first fit of each estimator on
   other data of the same shapes: with that warmed cache, and with an empty
   cache. Prints both times per fit and their ratio.

Every run is a separate interpreter whose JAX_COMPILATION_CACHE_DIR points
to a temporary directory, so the user's own cache is neither read nor
written. Run against the built library: .venv/bin/python benchmarks/warmup.py
"""

import json
import os
import subprocess
import sys
import tempfile
import time

TARGET_RATIO = 3.0
N_AREAS = 50
FITS = ("fh", "eblup", "eblup/bootstrap", "ebp/boxcox")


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
        y = np.exp(2.0 + 0.3 * x1 - 0.2 * x2 + u + rng.normal(0.0, 0.4, area.size))
        return pl.DataFrame({"area": area, "x1": x1, "x2": x2, "income": y})

    return frame(n_smp), frame(n_pop).drop("income")


def child(task: str) -> dict:
    """Runs in a fresh interpreter; returns seconds per step."""
    t0 = time.perf_counter()
    import polars as pl

    from qelvo_sae import AreaLevel, UnitLevel, warmup

    imported = time.perf_counter() - t0
    if task == "warmup-builtin":
        return {"import": imported, **warmup(verbose=False)}
    kw = dict(y="income", x=["x1", "x2"], area="area")
    if task == "warmup-data":
        smp, pop = caller_data(seed=1)
        return {"import": imported, **warmup(smp, pop_data=pop, verbose=False, **kw)}

    # task "fit:<path>": the first fit of one estimator path on fresh data
    # of the warmed shapes.
    path = task.split(":", 1)[1]
    smp, pop = caller_data(seed=2)
    threshold = 0.6 * float(smp["income"].median())
    t0 = time.perf_counter()
    if path == "fh":
        agg = smp.group_by("area").agg(
            pl.col("income").mean().alias("direct"),
            (pl.col("income").var() / pl.len()).alias("var"),
            pl.col("x1").mean(), pl.col("x2").mean(),
        ).drop_nulls("var")
        AreaLevel(agg).fh(y="direct", x=["x1", "x2"], area="area", variance="var")
    elif path == "eblup":
        UnitLevel(smp).eblup(pop_data=pop, **kw)
    elif path == "eblup/bootstrap":
        UnitLevel(smp).eblup(pop_data=pop, mse="bootstrap", n_reps=200, rstate=3, **kw)
    else:
        UnitLevel(smp).ebp(pop_data=pop, threshold=threshold, n_mc=200, n_reps=100,
                           rstate=3, **kw)
    return {"import": imported, path: time.perf_counter() - t0}


def run_child(task: str, cache_dir: str) -> tuple[dict, float]:
    env = dict(os.environ, JAX_COMPILATION_CACHE_DIR=cache_dir)
    t0 = time.perf_counter()
    done = subprocess.run([sys.executable, __file__, "--child", task], env=env,
                          capture_output=True, text=True)
    wall = time.perf_counter() - t0
    if done.returncode != 0:
        sys.exit(f"child {task!r} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1]), wall


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="qelvo_sae_bench_") as tmp:
        cache = os.path.join(tmp, "builtin")
        cold, cold_wall = run_child("warmup-builtin", cache)
        warm, warm_wall = run_child("warmup-builtin", cache)
        print("1. warmup() on the built-in data, each in a fresh process")
        print(f"{'path':<18} {'empty cache [s]':>16} {'warm cache [s]':>15} {'ratio':>7}")
        for key in cold:
            print(f"{key:<18} {cold[key]:>16.2f} {warm[key]:>15.2f} {cold[key] / warm[key]:>7.1f}")
        total_cold = sum(v for k, v in cold.items() if k != "import")
        total_warm = sum(v for k, v in warm.items() if k != "import")
        ratio = total_cold / total_warm
        print(f"{'warmup() total':<18} {total_cold:>16.2f} {total_warm:>15.2f} {ratio:>7.1f}"
              f"   (target >= {TARGET_RATIO:.0f}: {'met' if ratio >= TARGET_RATIO else 'NOT met'})")
        print(f"{'process wall':<18} {cold_wall:>16.2f} {warm_wall:>15.2f} "
              f"{cold_wall / warm_wall:>7.1f}")

        warmed = os.path.join(tmp, "data")
        prep, _ = run_child("warmup-data", warmed)
        print()
        print(f"2. first fit in a new process, {N_AREAS} areas, after warmup() on data of the "
              f"same shapes ({sum(v for k, v in prep.items() if k != 'import'):.1f} s)")
        print(f"{'fit':<18} {'empty cache [s]':>16} {'warmed [s]':>11} {'ratio':>7}")
        for path in FITS:
            empty, _ = run_child(f"fit:{path}", os.path.join(tmp, "empty_" + path.replace("/", "_")))
            hot, _ = run_child(f"fit:{path}", warmed)
            print(f"{path:<18} {empty[path]:>16.2f} {hot[path]:>11.2f} "
                  f"{empty[path] / hot[path]:>7.1f}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        print(json.dumps(child(sys.argv[2])))
    else:
        main()
