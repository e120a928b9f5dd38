"""Small area estimation of area income and poverty, with all three estimators.

A synthetic census of 40 areas holds two covariates for every household; a
survey samples a few households in 32 of those areas and records their
income. From that one survey and census the script fits

- the area-level Fay-Herriot model to the survey's direct estimates,
- the unit-level EBLUP of mean income (Battese, Harter and Fuller),
- the unit-level EBP of the poverty headcount and gap (Molina and Rao),

prints each result panel and compares a few areas with the census truth,
which a real survey would not know. Run:
    python examples/main_job.py
"""

import numpy as np
import polars as pl
from rich.console import Console

from qelvo_sae import AreaLevel, UnitLevel

N_AREAS = 40
N_SAMPLED = 32


def synthetic_survey_and_census(seed: int = 2024):
    """Census households with covariates and income, and a survey drawn from it.

    Returns (survey, census, truth): the survey holds area, covariates and
    income of the sampled households; the census holds area and covariates
    of every household (no income, as in a real census); truth holds each
    area's true mean income and income of every household, for comparison.
    """
    rng = np.random.default_rng(seed)
    sizes = rng.integers(150, 400, N_AREAS)
    area = np.repeat(np.arange(1, N_AREAS + 1), sizes)
    area_effect = np.repeat(rng.normal(0.0, 0.25, N_AREAS), sizes)
    # Years of schooling of the household head and household members employed.
    school = np.clip(rng.normal(9.0, 3.0, area.size) + area_effect * 4, 0, None)
    employed = rng.poisson(1.2, area.size).astype(float)
    log_income = 6.0 + 0.08 * school + 0.15 * employed + area_effect + rng.normal(0, 0.45, area.size)
    # Income in thousands keeps the printed tables narrow.
    census = pl.DataFrame(
        {"area": area, "school": school, "employed": employed,
         "income": np.exp(log_income) / 1000.0}
    )

    # The survey covers 32 of the 40 areas with 4 to 20 households each.
    sampled = rng.choice(np.arange(1, N_AREAS + 1), N_SAMPLED, replace=False)
    n_per_area = dict(zip(sampled.tolist(), rng.integers(4, 21, N_SAMPLED).tolist()))
    survey = (
        census.filter(pl.col("area").is_in(sampled.tolist()))
        .with_columns(pl.int_range(pl.len()).shuffle(seed).over("area").alias("_draw"))
        .filter(pl.col("_draw") < pl.col("area").replace_strict(n_per_area))
        .drop("_draw")
        .sort("area")
    )
    return survey, census.drop("income"), census.select("area", "income")


def direct_estimates(survey: pl.DataFrame) -> pl.DataFrame:
    """One row per sampled area: mean income, the variance of that mean, and
    the area means of the covariates, as a survey analysis would deliver them."""
    return survey.group_by("area").agg(
        pl.col("income").mean().alias("income_direct"),
        (pl.col("income").var() / pl.len()).alias("income_var"),
        pl.col("school").mean(),
        pl.col("employed").mean(),
    ).sort("area")


def predictions(res, name: str, indicator: str | None = None) -> pl.DataFrame:
    """The point estimates of one result as a column `name`, by area."""
    df = res.to_polars("predictions")
    if indicator is not None:
        df = df.filter(pl.col("indicator") == indicator)
    return df.select("area", pl.col("pred").alias(name))


def main() -> None:
    console = Console()
    survey, census, truth = synthetic_survey_and_census()
    x = ["school", "employed"]
    poverty_line = 0.6 * float(survey["income"].median())
    console.print(
        f"Survey: {survey.height} households in {survey['area'].n_unique()} of {N_AREAS} areas; "
        f"census: {census.height} households. Poverty line: {poverty_line:.3f} (thousands)."
    )

    fh = AreaLevel(direct_estimates(survey)).fh(
        y="income_direct", x=x, area="area", variance="income_var"
    )
    console.rule("Fay-Herriot")
    console.print(
        "Mean income of each sampled area: its direct survey estimate shrunk towards "
        "a regression on the area's covariate means."
    )
    console.print(fh)

    eblup = UnitLevel(survey).eblup(y="income", x=x, area="area", pop_data=census)
    console.rule("EBLUP")
    console.print(
        "Mean income of every census area, sampled or not, from a household-level "
        "model with an area effect."
    )
    console.print(eblup)

    ebp = UnitLevel(survey).ebp(
        y="income", x=x, area="area", pop_data=census, threshold=poverty_line,
        indicators=["poverty headcount", "poverty gap"], n_mc=200, n_reps=50, rstate=7,
    )
    console.rule("EBP")
    console.print(
        "Share of households below the poverty line (headcount) and their mean shortfall "
        "(gap) in every census area, from simulated census incomes."
    )
    console.print(ebp)

    # A few areas side by side with the census truth.
    true = truth.group_by("area").agg(
        pl.col("income").mean().alias("true_mean"),
        (pl.col("income") < poverty_line).mean().alias("true_headcount"),
    )
    table = (
        true.join(predictions(eblup, "eblup_mean"), on="area")
        .join(predictions(fh, "fh_mean"), on="area", how="left")
        .join(predictions(ebp, "ebp_headcount", "Poverty Headcount"), on="area")
        .select("area", "fh_mean", "eblup_mean", "true_mean", "ebp_headcount", "true_headcount")
        .sort("area")
    )
    console.rule("First areas against the census truth (fh_mean is null where unsampled)")
    with pl.Config(tbl_rows=12, float_precision=3):
        print(table.head(12))


if __name__ == "__main__":
    main()
