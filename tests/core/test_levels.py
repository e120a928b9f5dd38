from decimal import Decimal

import polars as pl
import pytest

from qelvo_sae.core.levels import census_dummy_expression


@pytest.mark.parametrize("level, sample_dtype, values, census_dtype, expected", [
    # Compared as Int64, not as float64, where 2^53 + 1 is 2^53.
    (float(2**53), pl.Float64, [2**53, 2**53 + 1, None], pl.Int64, [1.0, 0.0, None]),
    # The code as the Float32 census holds it.
    (2**24 + 1, pl.Int64, [2.0**24, 2.0**24 + 2], pl.Float32, [1.0, 0.0]),
    # No census value of these types is the level.
    (1.5, pl.Float64, [1, 2, None], pl.Int64, [0.0, 0.0, None]),
    (Decimal("0.125"), pl.Decimal(10, 3), [Decimal("0.12"), Decimal("0.13")],
     pl.Decimal(10, 2), [0.0, 0.0]),
    (True, pl.Boolean, [0.0, 1.0], pl.Float32, [0.0, 1.0]),
])
def test_census_dummy_compares_in_the_census_type(level, sample_dtype, values, census_dtype,
                                                   expected):
    """A census column of another type than the sample's is compared with
    the census type's own value of each level, null where it is null."""
    census = pl.DataFrame({"c": pl.Series(values, dtype=census_dtype)})
    dummy = census_dummy_expression("c", level, "c_1", sample_dtype, census_dtype)
    assert census.select(dummy)["c_1"].to_list() == expected
