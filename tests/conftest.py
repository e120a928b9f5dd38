import sys
from pathlib import Path

import pytest

# Reference computations shared by tests in several folders live beside this
# file; pytest's importlib mode does not put it on the import path.
sys.path.insert(0, str(Path(__file__).resolve().parent))


@pytest.fixture(autouse=True, scope="module")
def _release_compiled_programs():
    # Every compiled program keeps its code mapped for as long as jax's
    # in-memory caches hold it; over the whole suite one process would pass
    # the kernel's limit on memory mappings (vm.max_map_count, 65530 by
    # default) and abort. Programs a later module needs again come back
    # from the persistent compilation cache.
    yield
    jax = sys.modules.get("jax")
    if jax is not None:
        jax.clear_caches()
