import sys
from pathlib import Path

import pytest

from qelvo_sae.kernels.buckets import _mappings

# Reference computations shared by tests in several folders live beside this
# file; pytest's importlib mode does not put it on the import path.
sys.path.insert(0, str(Path(__file__).resolve().parent))


# Memory mappings above which jax's in-memory caches are emptied after a
# test module: well below the kernel's limit (vm.max_map_count, 65,530 by
# default), which a process holding every program of the suite would pass.
_MAX_MAPPINGS = 40_000


@pytest.fixture(autouse=True, scope="module")
def _release_compiled_programs():
    # Every compiled program keeps its code mapped for as long as jax's
    # in-memory caches hold it. The package's kernels bound their own, but
    # the tests' own programs and jax's per-operation ones add up; emptied
    # only when they do, so that a later module reuses the programs an
    # earlier one traced (a program from the persistent cache is traced
    # again before it is found there).
    yield
    jax = sys.modules.get("jax")
    mappings = _mappings()
    # Where they cannot be counted, emptied after every module.
    if jax is not None and (mappings is None or mappings > _MAX_MAPPINGS):
        jax.clear_caches()
