from __future__ import annotations

import math
import numbers

# Options arrive as plain strings; each table maps a normalised key (lower
# case, no surrounding space, inner spaces as underscores) to its canonical
# value. Hyphenated and underscored spellings are both listed because the key
# rule rewrites spaces only.

METHOD: dict[str, str] = {
    "reml": "REML",
    "ml": "ML",
    "maximum-likelihood": "ML",
    "maximum_likelihood": "ML",
    "restricted-maximum-likelihood": "REML",
    "restricted_maximum_likelihood": "REML",
}

MSE: dict[str, str] = {
    "analytical": "analytical",
    "prasad_rao": "analytical",
    "prasad-rao": "analytical",
    "prasadrao": "analytical",
    "bootstrap": "bootstrap",
    "boot": "bootstrap",
    "parametric-bootstrap": "bootstrap",
    "parametric_bootstrap": "bootstrap",
}

STATISTIC: dict[str, str] = {
    "mean": "mean",
    "total": "total",
    "sum": "total",
    "proportion": "proportion",
    "prop": "proportion",
    "ratio": "ratio",
}

TRANSFORMATION: dict[str, str] = {
    "boxcox": "boxcox",
    "box-cox": "boxcox",
    "box_cox": "boxcox",
    "log": "log",
    "logarithm": "log",
    "none": "none",
    "identity": "none",
}


def normalize(value: str, table: dict[str, str], param: str) -> str:
    """Resolve `value` against `table`, ignoring case and surrounding space."""
    if not isinstance(value, str):
        value = str(value)
    key = value.strip().lower().replace(" ", "_")
    try:
        return table[key]
    except KeyError:
        canonical = sorted(set(table.values()))
        raise ValueError(
            f"{param}={value!r} is not recognised. "
            f"Expected one of {canonical} (case-insensitive)."
        ) from None


# Canonical values are exactly the values of ``Indicator``.
INDICATOR: dict[str, str] = {
    "mean": "Mean",
    "median": "Median",
    "headcount": "Poverty Headcount",
    "poverty_headcount": "Poverty Headcount",
    "poverty-headcount": "Poverty Headcount",
    "fgt0": "Poverty Headcount",
    "gap": "Poverty Gap",
    "poverty_gap": "Poverty Gap",
    "poverty-gap": "Poverty Gap",
    "fgt1": "Poverty Gap",
    "severity": "Poverty Severity",
    "poverty_severity": "Poverty Severity",
    "poverty-severity": "Poverty Severity",
    "fgt2": "Poverty Severity",
    "gini": "Gini Coefficient",
    "gini_coefficient": "Gini Coefficient",
    "qsr": "Quintile Share Ratio",
    "quintile_share_ratio": "Quintile Share Ratio",
}


# ---------------------------------------------------------------------------
# Numeric options checked by name before any data are read
# ---------------------------------------------------------------------------


def real_number(value) -> float | None:
    """`value` as a float when it is one real number, else None.

    Text, booleans and containers are no number even where float() would
    take them ("40", True, [12.0]); a 0-d array of a numeric type is one.
    """
    if isinstance(value, (bool, str, bytes)):
        return None
    if isinstance(value, numbers.Real):
        return float(value)
    dtype = getattr(value, "dtype", None)
    if getattr(value, "ndim", None) == 0 and getattr(dtype, "kind", "") in ("i", "u", "f"):
        return float(value)
    return None


def describe(value) -> str:
    """A short description of `value` for an error message."""
    shape = getattr(value, "shape", None)
    if shape == () and hasattr(value, "item"):
        # A numpy scalar or 0-d array (a numpy bool, say): what it holds.
        return describe(value.item())
    if shape is not None:
        return f"an array of shape {tuple(shape)}"
    if isinstance(value, (list, tuple)):
        return f"a {type(value).__name__} of {len(value)} item(s)"
    text = repr(value)
    return f"{type(value).__name__} {text if len(text) <= 40 else text[:37] + '...'}"


def check_poverty_line(value: float, ratio_users: list[str], source: str = "") -> None:
    """A poverty line that is finite, and above 0 where an indicator divides by it.

    `ratio_users` names the requested indicators that measure shortfalls
    relative to the line; `source` says where the value came from.
    """
    # A NaN line would make every FGT estimate silently 0 or NaN.
    if not math.isfinite(value):
        raise ValueError(f"threshold must be a finite number{source}; got {value!r}.")
    if value <= 0 and ratio_users:
        raise ValueError(
            "threshold must be positive when the poverty gap or severity is requested, "
            f"since both are shortfalls relative to the line; got {value!r}{source}."
        )


def check_threshold(threshold, line_users: list[str], ratio_users: list[str]) -> None:
    """The poverty line argument: one number or a function, or None where nothing reads it.

    `line_users` names the requested indicators that read the line (a
    caller's function may), `ratio_users` those that divide by it. A
    function is called only once the sample is read; its result is checked
    then (`check_poverty_line`).
    """
    if callable(threshold):
        return
    if threshold is None:
        if line_users:
            raise TypeError(
                "threshold is None, but the indicator(s) "
                f"{', '.join(repr(n) for n in line_users)} need a poverty line: pass one "
                "number, or a function of the sample's outcome that returns one."
            )
        return
    value = real_number(threshold)
    if value is None:
        raise TypeError(
            "threshold must be one number (the poverty line) or a function of the sample's "
            f"outcome that returns one; got {describe(threshold)}."
        )
    check_poverty_line(value, ratio_users)


def check_bounds(bounds, name: str) -> tuple[float, float]:
    """A search interval given as two finite numbers, the lower below the upper."""
    what = f"{name} must be a pair of numbers (lower, upper)"
    if isinstance(bounds, (str, bytes)) or not hasattr(bounds, "__len__"):
        raise TypeError(f"{what}; got {describe(bounds)}.")
    if len(bounds) != 2:
        raise ValueError(f"{what}; got {describe(bounds)}.")
    pair = [real_number(b) for b in bounds]
    if None in pair:
        raise TypeError(f"{what}; got {describe(bounds)}: {bounds!r}.")
    lower, upper = pair
    if not (math.isfinite(lower) and math.isfinite(upper)):
        raise ValueError(f"{name} must be two finite numbers; got {name}={(lower, upper)!r}.")
    if not lower < upper:
        raise ValueError(
            f"{name} must have its lower bound below its upper bound; got "
            f"{name}={(lower, upper)!r}."
        )
    return lower, upper
