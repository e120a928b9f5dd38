"""The package root: environment defaults, cache directory and lazy names.

Each scenario runs in a fresh interpreter, because the root body acts once
per process on os.environ, sys.modules and the home directory.
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

_JAX_VARIABLES = (
    "JAX_ENABLE_X64",
    "JAX_COMPILATION_CACHE_DIR",
    "JAX_PERSISTENT_CACHE_MIN_COMPILE_TIME_SECS",
    "JAX_TRACEBACK_FILTERING",
    "JAX_COMPILATION_CACHE_MAX_SIZE",
)


def run_python(code: str, home: Path, **env_overrides: str | None) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k not in _JAX_VARIABLES}
    env["HOME"] = str(home)
    for key, value in env_overrides.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        cwd=home,
    )


REPORT = """
    import json, os, sys, warnings
    warnings.simplefilter("always")
    with warnings.catch_warnings(record=True) as caught:
        import qelvo_sae
    print(json.dumps({
        "env": {k: os.environ.get(k) for k in %r},
        "warnings": [str(w.message) for w in caught if w.category is RuntimeWarning],
        "loaded": sorted(m for m in ("jax", "numpy", "polars", "msgspec", "rich", "scipy")
                         if m in sys.modules),
        "cache_dir": None if qelvo_sae._CACHE_DIR is None else str(qelvo_sae._CACHE_DIR),
    }))
""" % (_JAX_VARIABLES,)


def report(home: Path, **env: str | None) -> dict:
    done = run_python(REPORT, home, **env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_import_sets_defaults_and_creates_cache_without_loading_numerics(tmp_path):
    result = report(tmp_path)
    cache = tmp_path / ".cache" / "qelvo_sae" / "jax_cache"
    assert cache.is_dir()
    assert result["cache_dir"] == str(cache)
    assert result["env"] == {
        "JAX_ENABLE_X64": "1",
        "JAX_COMPILATION_CACHE_DIR": str(cache),
        "JAX_PERSISTENT_CACHE_MIN_COMPILE_TIME_SECS": "0.0",
        "JAX_TRACEBACK_FILTERING": "tracebackhide",
        # filelock is installed in the test environment
        "JAX_COMPILATION_CACHE_MAX_SIZE": "536870912",
    }
    assert result["loaded"] == []
    assert result["warnings"] == []


def test_caller_values_win_even_when_empty_and_cache_dir_is_still_created(tmp_path):
    other = tmp_path / "elsewhere"
    result = report(
        tmp_path,
        JAX_ENABLE_X64="",
        JAX_COMPILATION_CACHE_DIR=str(other),
        JAX_TRACEBACK_FILTERING="off",
    )
    assert result["env"]["JAX_ENABLE_X64"] == ""
    assert result["env"]["JAX_COMPILATION_CACHE_DIR"] == str(other)
    assert result["env"]["JAX_TRACEBACK_FILTERING"] == "off"
    assert result["env"]["JAX_PERSISTENT_CACHE_MIN_COMPILE_TIME_SECS"] == "0.0"
    assert (tmp_path / ".cache" / "qelvo_sae" / "jax_cache").is_dir()
    assert not other.exists()


def test_empty_cache_dir_variable_is_kept(tmp_path):
    result = report(tmp_path, JAX_COMPILATION_CACHE_DIR="")
    assert result["env"]["JAX_COMPILATION_CACHE_DIR"] == ""


def test_blocked_cache_directory_warns_and_leaves_cache_unset(tmp_path):
    # A file where the cache directory's parent should be: mkdir fails.
    (tmp_path / ".cache").write_text("not a directory")
    result = report(tmp_path)
    assert result["cache_dir"] is None
    assert result["env"]["JAX_COMPILATION_CACHE_DIR"] is None
    assert result["env"]["JAX_ENABLE_X64"] == "1"
    assert result["env"]["JAX_TRACEBACK_FILTERING"] == "tracebackhide"
    assert result["env"]["JAX_PERSISTENT_CACHE_MIN_COMPILE_TIME_SECS"] == "0.0"
    assert len(result["warnings"]) == 1
    assert "persistent compilation cache is off" in result["warnings"][0]


def test_blocked_cache_directory_is_silent_when_caller_chose_a_cache(tmp_path):
    (tmp_path / ".cache").write_text("not a directory")
    result = report(tmp_path, JAX_COMPILATION_CACHE_DIR=str(tmp_path / "mine"))
    assert result["warnings"] == []
    assert result["env"]["JAX_COMPILATION_CACHE_DIR"] == str(tmp_path / "mine")


def test_without_filelock_no_size_limit(tmp_path):
    code = """
        import json, os, sys
        sys.modules["filelock"] = None  # how a missing module looks to find_spec
        import qelvo_sae
        print(json.dumps(os.environ.get("JAX_COMPILATION_CACHE_MAX_SIZE")))
    """
    done = run_python(code, tmp_path)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) is None


@pytest.mark.parametrize("caller, limit", [
    (None, 536870912),  # the package's bound where the caller set none
    ("100000", 100000),
    ("-1", -1),  # no bound
])
@pytest.mark.parametrize("jax_first", [False, True])
def test_cache_size_limit_is_the_callers(tmp_path, caller, limit, jax_first):
    code = f"""
        import json
        {"import jax" if jax_first else ""}
        import qelvo_sae, qelvo_sae.models, jax
        print(json.dumps(jax.config.jax_compilation_cache_max_size))
    """
    done = run_python(code, tmp_path, JAX_COMPILATION_CACHE_MAX_SIZE=caller)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == limit


def test_public_surface():
    import qelvo_sae

    names = [
        "AreaLevel", "UnitLevel", "Indicator", "SAEStats", "SAEPred", "FixedEffect",
        "RandomEffect", "SAEResults", "OptimizationResult", "warmup",
    ]
    assert qelvo_sae.__all__ == names
    assert dir(qelvo_sae) == sorted(names)
    assert dir(qelvo_sae)[-1] == "warmup"
    assert list(qelvo_sae._LAZY_NAMES) == names[2:9] + names[:2] + ["warmup"]
    assert qelvo_sae.__version__ == "0.4.1"
    assert qelvo_sae.__doc__ is None


def test_unknown_attribute_error_names_package_and_attribute():
    import qelvo_sae

    with pytest.raises(AttributeError) as caught:
        qelvo_sae.no_such_thing
    assert str(caught.value) == "module 'qelvo_sae' has no attribute 'no_such_thing'"


def test_lazy_names_resolve_once_to_the_same_objects(tmp_path):
    code = """
        import sys
        import qelvo_sae
        for name in ("core", "models"):
            try:
                getattr(qelvo_sae, name)
            except AttributeError as error:
                assert str(error) == f"module 'qelvo_sae' has no attribute {name!r}", error
            else:
                raise AssertionError(name + " resolved before its import")
        calls = []
        real = qelvo_sae.__getattr__
        qelvo_sae.__getattr__ = lambda name: calls.append(name) or real(name)
        first = qelvo_sae.SAEResults
        assert qelvo_sae.SAEResults is first
        assert calls == ["SAEResults"], calls
        import qelvo_sae.core, qelvo_sae.core.containers, qelvo_sae.core.enumerations
        assert first is qelvo_sae.core.SAEResults is qelvo_sae.core.containers.SAEResults
        assert qelvo_sae.Indicator is qelvo_sae.core.Indicator is qelvo_sae.core.enumerations.Indicator
        for name in ("SAEStats", "SAEPred", "FixedEffect", "RandomEffect", "OptimizationResult"):
            assert getattr(qelvo_sae, name) is getattr(qelvo_sae.core.containers, name)
        assert "jax" not in sys.modules
        print("ok")
    """
    done = run_python(code, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
