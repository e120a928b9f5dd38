import pytest

from qelvo_sae.core.containers import (
    FixedEffect,
    RandomEffect,
    SAEPred,
    SAEResults,
    SAEStats,
)


@pytest.fixture
def make_results():
    def build(**overrides):
        fields = dict(
            level="Area Level",
            y="income",
            model_type="Fay-Herriot",
            stats=SAEStats(
                method="REML", n_obs=100, n_areas=30, sigma_u=0.5, sigma_e=1.0,
                log_likelihood=-123.456, aic=250.9, bic=260.125, kic=255.5, icc=0.2,
            ),
            fixed_effects=[
                FixedEffect("Intercept", 1.23456, 0.1, 12.3456, 0.0000123, 1.04, 1.43),
                FixedEffect("x1", 0.5, 0.3, 1.6, 0.2, -0.09, 1.09),
            ],
            random_effects=RandomEffect("Area", "Normal", 0.5, 0.05),
            prediction=[
                SAEPred("2", 1.0, 0.01, 0.1, 0.8, 1.2),
                SAEPred("1", 2.0, 0.04, 0.1, 1.6, 2.4),
            ],
        )
        fields.update(overrides)
        return SAEResults(**fields)

    return build


@pytest.fixture
def restore_default_width():
    saved = SAEResults.PRINT_WIDTH
    yield
    SAEResults.PRINT_WIDTH = saved
