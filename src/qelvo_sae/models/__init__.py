import importlib.util
import os

import jax

jax.config.update("jax_enable_x64", True)

_cache_dir = os.environ.get("JAX_COMPILATION_CACHE_DIR")
if _cache_dir:
    jax.config.update("jax_compilation_cache_dir", _cache_dir)
    jax.config.update("jax_persistent_cache_min_compile_time_secs", 0.0)
    if importlib.util.find_spec("filelock") is not None:
        # The bound in the environment holds: the caller's own (-1 for none),
        # or the 512 MiB the package root put there when the caller set
        # none. jax read it at its import; it is applied again for a jax
        # imported before the package root set it.
        jax.config.update(
            "jax_compilation_cache_max_size",
            int(os.environ.get("JAX_COMPILATION_CACHE_MAX_SIZE") or 536870912),
        )

from .area import AreaLevel  # noqa: E402
from .unit import UnitLevel  # noqa: E402

__all__ = ["AreaLevel", "UnitLevel"]
