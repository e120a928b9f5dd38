"""Frame helpers for the tests of the estimators' inputs."""

import polars as pl


def same_frame(a: pl.DataFrame, b: pl.DataFrame) -> bool:
    """`a.equals(b)`, with columns of Python objects (which polars does not
    compare) compared by their values."""
    if a.schema != b.schema:
        return False
    objects = [name for name, dtype in a.schema.items() if dtype == pl.Object]
    return (a.drop(objects).equals(b.drop(objects))
            and all(a[name].to_list() == b[name].to_list() for name in objects))


def float64_copy(frame: pl.DataFrame) -> pl.DataFrame:
    """`frame` with every numeric column but the area cast to Float64: the
    same values, exactly."""
    return frame.with_columns(pl.col(c).cast(pl.Float64) for c, t in frame.schema.items()
                              if c != "area" and t.is_numeric())
