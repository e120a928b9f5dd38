import importlib.util
import os

import jax

jax.config.update("jax_enable_x64", True)

_cache_dir = os.environ.get("JAX_COMPILATION_CACHE_DIR")
if _cache_dir:
    jax.config.update("jax_compilation_cache_dir", _cache_dir)
    jax.config.update("jax_persistent_cache_min_compile_time_secs", 0.0)
    if importlib.util.find_spec("filelock") is not None:
        jax.config.update("jax_compilation_cache_max_size", 536870912)

from .area import AreaLevel  # noqa: E402
from .unit import UnitLevel  # noqa: E402

__all__ = ["AreaLevel", "UnitLevel"]
