"""Frame comparison for the tests of the estimators' inputs."""

import polars as pl


def same_frame(a: pl.DataFrame, b: pl.DataFrame) -> bool:
    """`a.equals(b)`, with columns of Python objects (which polars does not
    compare) compared by their values."""
    if a.schema != b.schema:
        return False
    objects = [name for name, dtype in a.schema.items() if dtype == pl.Object]
    return (a.drop(objects).equals(b.drop(objects))
            and all(a[name].to_list() == b[name].to_list() for name in objects))
