"""Data sizes rounded up to a few buckets, and a bound on the programs the kernels keep.

A compiled program is specialised to the shapes of its inputs, and jax
keeps every one it compiles, each holding memory mappings of its machine
code (hundreds for a fit). A process that fits data of many sizes (a
simulation study, a loop over years or subsets) would compile a program
for every size and keep them all, until the kernel's limit on mappings
ends it. Sizes are therefore padded up to buckets, four to an octave (a
quarter at most of padding), so that neighbouring sizes share one program;
and the package's kernels together keep at most `_MAX_PROGRAMS` of them in
memory, dropping their own (never the caller's) when they hold more. A
dropped program comes back from the persistent compilation cache when its
shapes are seen again.
"""

import functools

# The smallest bucket; below it every size takes this one.
_SMALLEST = 8
# Compiled programs the package's kernels keep, all together.
_MAX_PROGRAMS = 24
# Every kernel made by `bounded`, in the order they were made.
_KERNELS = []


def bucket(n: int) -> int:
    """The size `n` rounded up to the next bucket: 8, 10, 12, 14, 16, 20, 24, 28, 32, 40, ...

    Four buckets to an octave, so a padded size is at most a quarter above
    the size itself.
    """
    n = int(n)
    if n <= _SMALLEST:
        return _SMALLEST
    step = 1 << ((n - 1).bit_length() - 3)
    return -(-n // step) * step


def bounded(program):
    """The jitted `program`, counted against the programs all kernels may keep.

    When a call compiles a new program and the kernels then hold more than
    _MAX_PROGRAMS, every other kernel's programs are dropped (and this one's
    too if it alone holds more). Only the package's own kernels are
    cleared: other jitted functions in the process, the caller's included,
    keep theirs.
    """
    _KERNELS.append(program)

    @functools.wraps(program)
    def call(*args, **kwargs):
        before = program._cache_size()
        out = program(*args, **kwargs)
        if program._cache_size() > before and _held() > _MAX_PROGRAMS:
            for kernel in _KERNELS:
                if kernel is not program:
                    kernel.clear_cache()
            if program._cache_size() > _MAX_PROGRAMS:
                program.clear_cache()
        return out

    call.program = program
    return call


def _held() -> int:
    return sum(kernel._cache_size() for kernel in _KERNELS)
