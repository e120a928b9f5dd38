"""Fay-Herriot estimation of area means on a synthetic area-level data set.

Each row is one area: a direct survey estimate `y`, its sampling variance
`var` and two auxiliary covariates. Run:
    python examples/fh_synthetic.py
"""

import numpy as np
import polars as pl
from rich.console import Console

from qelvo_sae import AreaLevel


def synthetic_areas(m: int = 300, seed: int = 2024) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    x1 = rng.normal(50.0, 10.0, m)
    x2 = rng.uniform(0.0, 1.0, m)
    sampling_var = rng.uniform(4.0, 25.0, m)
    true_mean = 20.0 + 0.6 * x1 - 8.0 * x2 + rng.normal(0.0, 3.0, m)
    direct = true_mean + rng.normal(0.0, np.sqrt(sampling_var))
    return pl.DataFrame(
        {"area": np.arange(1, m + 1), "y": direct, "x1": x1, "x2": x2, "var": sampling_var}
    )


def main() -> None:
    df = synthetic_areas()
    results = AreaLevel(df).fh(y="y", x=["x1", "x2"], area="area", variance="var")
    Console().print(results)
    print(results.to_polars("predictions").head(10))


if __name__ == "__main__":
    main()
