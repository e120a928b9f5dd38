"""Data sizes rounded up to a few buckets, and a bound on the programs a kernel keeps.

A compiled program is specialised to the shapes of its inputs, and jax
keeps every one it compiles, each holding memory mappings of its machine
code. A process that fits data of many sizes (a simulation study, a loop
over years or subsets) would compile a program for every size and keep
them all, until the kernel's limit on mappings ends it. Sizes are
therefore padded up to buckets, four to an octave (a quarter at most of
padding), so that neighbouring sizes share one program; and each kernel
keeps at most `_MAX_PROGRAMS` of them in memory, dropping its own (never
the caller's) when it has more. A dropped program comes back from the
persistent compilation cache when its shapes are seen again.
"""

import functools

# The smallest bucket; below it every size takes this one.
_SMALLEST = 8
# Compiled shapes one kernel keeps before it drops them all.
_MAX_PROGRAMS = 12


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
    """The jitted `program`, dropping its compiled shapes once it holds more than _MAX_PROGRAMS.

    Only this program's own cache is cleared: other jitted functions in the
    process, the caller's included, keep theirs.
    """

    @functools.wraps(program)
    def call(*args, **kwargs):
        out = program(*args, **kwargs)
        if program._cache_size() > _MAX_PROGRAMS:
            program.clear_cache()
        return out

    call.program = program
    return call
