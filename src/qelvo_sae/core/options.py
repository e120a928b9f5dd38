from __future__ import annotations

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
