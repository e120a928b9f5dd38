import qelvo_sae  # noqa: F401  (sets the jax defaults before jax loads)

import jax
import numpy as np
import pytest

jax.config.update("jax_enable_x64", True)

import fh_reference as fh_ref  # noqa: E402
from qelvo_sae.kernels import estimate_mse_prasad_rao  # noqa: E402
from qelvo_sae.kernels.buckets import bucket_mask, padded  # noqa: E402
from qelvo_sae.kernels.mse import bootstrap_area  # noqa: E402
from qelvo_sae.kernels.mse.bootstrap_area import mse_bootstrap_area_fh  # noqa: E402


def _problem(m, seed, sigma_u=1.0):
    rng = np.random.default_rng(seed)
    X = np.column_stack([np.ones(m), rng.normal(size=m)])
    D = rng.uniform(0.5, 1.5, m)
    y = X @ np.array([2.0, 1.0]) + sigma_u * rng.normal(size=m) + np.sqrt(D) * rng.normal(size=m)
    return X, y, D


def _boot(X, D, *args, **kw):
    """The bootstrap on the areas padded to their size bucket, as the
    estimator runs it (so that tests share its compiled programs); the
    areas' MSEs."""
    m = len(D)
    kw.setdefault("progress_bar", False)
    mse = mse_bootstrap_area_fh(padded(X, dtype=np.float64), padded(D, fill=1.0, dtype=np.float64),
                                *args, mask=bucket_mask(m, bool), **kw)
    return np.asarray(mse)[:m]


def test_batch_size_does_not_change_result(capsys):
    X, _, D = _problem(12, 0)
    args = dict(beta_hat=np.array([2.0, 1.0]), sigma_u=0.9, method="REML", B=70,
                rng_key=jax.random.PRNGKey(3))
    programs = bootstrap_area._run_bootstrap_fh_batch.program._cache_size
    results = []
    for bs in (7, 20, None):
        before = programs()
        results.append(_boot(X, D, **args, batch_size=bs))
        # A last batch short of the others is filled up: one program.
        assert programs() - before <= 1
    for r in results[1:]:
        np.testing.assert_allclose(r, results[0], rtol=1e-10)
    assert results[0].shape == (12,) and np.all(results[0] >= 0)
    assert capsys.readouterr().out == ""


def test_ml_and_reml_refits_differ_and_zero_sigma_is_accepted():
    X, _, D = _problem(10, 1)
    common = dict(X=X, D=D, beta_hat=np.array([2.0, 1.0]), B=20,
                  rng_key=jax.random.PRNGKey(0))
    reml = _boot(sigma_u=0.7, method="REML", **common)
    ml = _boot(sigma_u=0.7, method="ML", **common)
    assert not np.allclose(reml, ml)
    zero = _boot(sigma_u=0.0, method="REML", **common)
    assert np.all(np.isfinite(zero)) and np.all(zero >= 0)


def test_printed_progress_when_enabled_without_bar(monkeypatch, capsys):
    import builtins

    real_import = builtins.__import__

    def no_tqdm(name, *a, **k):
        if name == "tqdm":
            raise ImportError(name)
        return real_import(name, *a, **k)

    monkeypatch.setattr(builtins, "__import__", no_tqdm)
    X, _, D = _problem(10, 1)
    _boot(X, D, np.array([2.0, 1.0]), 0.7, "REML", 20, jax.random.PRNGKey(0), batch_size=7,
          progress_bar=True)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Bootstrap FH: 20 reps, batch_size=7, batches=3"
    assert out[1:] == ["  Batch 1/3 completed.", "  Batch 3/3 completed."]


def test_bootstrap_agrees_with_analytical_mse_within_monte_carlo_error():
    m, B = 30, 2000
    X, y, D = _problem(m, 1)
    # The REML fit, from the independent reference.
    s2, _ = fh_ref.optimum(X, y, D, True)
    beta, cov, _ = fh_ref.gls(s2, X, y, D)
    sigma_u = float(np.sqrt(s2))
    # Well posed: the fitted area variance is of the order of the sampling
    # variances, far from the boundary where both approximations break down.
    assert 0.5 < sigma_u**2 < 2.0
    _, mse_pr, g1, g2, g3 = estimate_mse_prasad_rao(X, y, D, beta, sigma_u**2, cov, "REML")
    boot = _boot(X, D, beta, sigma_u, "REML", B, jax.random.PRNGKey(2024))
    # A squared normal error has relative sd sqrt(2): the Monte Carlo sd of
    # one area's average over B replicates is about sqrt(2 / B) * MSE.
    mc_sd = np.sqrt(2.0 / B) * mse_pr
    # The naive bootstrap at the fitted sigma_u targets g1 + g2 + g3 to second
    # order; the analytical form adds a second g3 for the bias of g1(sigma^2).
    # Both are within O(1/m) of each other, so allow that gap per area.
    assert np.all(np.abs(boot - mse_pr) <= 4 * mc_sd + g3)
    # Averaged over areas the Monte Carlo error shrinks by sqrt(m), and the
    # bootstrap lands on its own second-order target.
    target = g1 + g2 + g3
    assert abs(boot.mean() - target.mean()) <= 4 * mc_sd.mean() / np.sqrt(m)


def _independent_bootstrap(X, D, beta, s2, B, seed):
    """Parametric bootstrap written from the model: simulate, refit sigma_u^2 at
    the global REML optimum of the replicate, predict; squared errors (B, m)."""
    rng = np.random.default_rng(seed)
    m = len(D)
    errors = np.empty((B, m))
    for rep in range(B):
        theta = X @ beta + np.sqrt(s2) * rng.normal(size=m)
        y = theta + np.sqrt(D) * rng.normal(size=m)
        s, _ = fh_ref.optimum(X, y, D, True, points=200)
        eblup, _, _, _ = fh_ref.predict(X, y, D, s, "REML")
        errors[rep] = (eblup - theta) ** 2
    return errors


@pytest.mark.parametrize("s2", [0.0, 0.05, 1.0])
def test_bootstrap_matches_independent_bootstrap_at_and_away_from_zero(s2):
    # At sigma_u^2 = 0 about half the replicates have their optimum at 0 and
    # the rest must move away from the start: a refit held near its start
    # gives too small an MSE there.
    m, B = 30, 1000
    X, _, D = _problem(m, 5)
    beta = np.array([2.0, 1.0])
    boot = _boot(X, D, beta, float(np.sqrt(s2)), "REML", B, jax.random.PRNGKey(11))
    errors = _independent_bootstrap(X, D, beta, s2, B, seed=12)
    ref = errors.mean(axis=0)
    # Both are Monte Carlo averages over B replicates of the same quantity.
    sd_area = np.sqrt(2.0) * errors.std(axis=0) / np.sqrt(B)
    sd_mean = np.sqrt(2.0) * errors.mean(axis=1).std() / np.sqrt(B)
    assert np.all(np.abs(boot - ref) <= 5 * sd_area)
    assert abs(boot.mean() - ref.mean()) <= 4 * sd_mean


def test_refits_that_fail_are_counted_in_one_warning(caplog):
    # One area without sampling error: under ML every replicate's likelihood
    # is unbounded at sigma_u = 0, so every refit fails; that area's
    # prediction is its own (exact) value all the same, and nothing is NaN.
    X, _, D = _problem(10, 1)
    D[4] = 0.0
    common = dict(X=X, D=D, beta_hat=np.array([2.0, 1.0]), B=20,
                  rng_key=jax.random.PRNGKey(0))
    with caplog.at_level("WARNING", logger="qelvo_sae"):
        ml = _boot(sigma_u=0.0, method="ML", **common)
    assert [r.getMessage() for r in caplog.records] == [
        "Bootstrap FH: 20 of 20 replicates' refits did not reach the ML optimum of their "
        "data; their squared errors are included in the MSE, which may be off by as much."
    ]
    caplog.clear()
    with caplog.at_level("WARNING", logger="qelvo_sae"):
        reml = _boot(sigma_u=0.0, method="REML", **common)
    assert caplog.records == []
    for mse in (ml, reml):
        assert np.all(np.isfinite(mse)) and mse[4] == 0.0 and np.all(np.delete(mse, 4) > 0)


def test_padded_rows_change_nothing():
    # Rows beyond the mask draw their own errors (after every area's) and
    # are left out of the refits: the areas' MSEs are those of the unpadded
    # design, to rounding.
    X, _, D = _problem(12, 6)
    common = dict(beta_hat=np.array([2.0, 1.0]), sigma_u=0.8, method="REML", B=20,
                  rng_key=jax.random.PRNGKey(5), progress_bar=False)
    plain = np.asarray(mse_bootstrap_area_fh(X, D, **common))
    X_pad = np.vstack([X, np.full((52, 2), 3.0)])
    D_pad = np.r_[D, np.full(52, 1e-6)]
    junk = np.asarray(mse_bootstrap_area_fh(X_pad, D_pad, mask=np.arange(64) < 12, **common))
    np.testing.assert_allclose(junk[:12], plain, rtol=1e-12)
