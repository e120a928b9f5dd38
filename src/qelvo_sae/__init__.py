import importlib.util
import os
from pathlib import Path

try:
    _CACHE_DIR = Path.home() / ".cache" / "qelvo_sae" / "jax_cache"
    _CACHE_DIR.mkdir(parents=True, exist_ok=True)
except (OSError, RuntimeError) as _error:
    # The cache only saves compile time. A read-only or missing home
    # directory, or a file where the directory should be, must not make the
    # package unimportable: fit without a persistent cache instead.
    if "JAX_COMPILATION_CACHE_DIR" not in os.environ:
        __import__("warnings").warn(
            f"qelvo_sae: the persistent compilation cache is off: {_error}",
            RuntimeWarning,
            stacklevel=2,
        )
    _CACHE_DIR = None

os.environ.setdefault("JAX_ENABLE_X64", "1")
if _CACHE_DIR is not None:
    os.environ.setdefault("JAX_COMPILATION_CACHE_DIR", str(_CACHE_DIR))
os.environ.setdefault("JAX_PERSISTENT_CACHE_MIN_COMPILE_TIME_SECS", "0.0")
os.environ.setdefault("JAX_TRACEBACK_FILTERING", "tracebackhide")
if importlib.util.find_spec("filelock") is not None:
    os.environ.setdefault("JAX_COMPILATION_CACHE_MAX_SIZE", "536870912")

_LAZY_NAMES = {
    "Indicator": ".core.enumerations",
    "SAEStats": ".core.containers",
    "SAEPred": ".core.containers",
    "FixedEffect": ".core.containers",
    "RandomEffect": ".core.containers",
    "SAEResults": ".core.containers",
    "OptimizationResult": ".core.containers",
    "AreaLevel": ".models",
    "UnitLevel": ".models",
    "warmup": ".warmup",
}


def __getattr__(name: str):
    module = _LAZY_NAMES.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module, __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(__all__)


__all__ = [
    "AreaLevel",
    "UnitLevel",
    "Indicator",
    "SAEStats",
    "SAEPred",
    "FixedEffect",
    "RandomEffect",
    "SAEResults",
    "OptimizationResult",
    "warmup",
]

__version__ = "0.4.1"
