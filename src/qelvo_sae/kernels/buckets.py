"""Data sizes rounded up to a few buckets, and a bound on the programs the kernels keep.

A compiled program is specialised to the shapes of its inputs, and jax
keeps every one it compiles, each holding memory mappings of its machine
code (hundreds for a fit). A process that fits data of many sizes (a
simulation study, a loop over years or subsets) would compile a program
for every size and keep them all, until the kernel's limit on mappings
ends it. Sizes are therefore padded up to buckets, four to an octave (a
quarter at most of padding), so that neighbouring sizes share one program;
and when a new program leaves the process with more than `_MAX_MAPPINGS`
memory mappings beyond those it held after the kernels last dropped their
programs (or the kernels with more than `_MAX_PROGRAMS` programs), the
package's kernels drop theirs (never the caller's). A dropped program
comes back from the persistent compilation cache when its shapes are seen
again.
"""

import functools

import numpy as np

# The smallest bucket; below it every size takes this one. Up to this many
# rows the arithmetic of a fit costs next to nothing against compiling a
# program for it, so small data sets of any size share one.
_SMALLEST = 64
# Cells that the smallest buckets of a two-dimensional layout (areas by
# their units) may hold: 64 areas of 256 units. Beyond, the smallest bucket
# of one side shrinks, so that a few wide areas (or many narrow ones) are
# not padded to many times their cells.
_SMALLEST_CELLS = 16384
# Memory mappings of the process, beyond those it held after the kernels
# last dropped their programs, above which a new program makes the kernels
# drop the others: a Fay-Herriot program holds over a thousand, a small one
# a few dozen, so the mappings are the measure; the kernel's limit
# (vm.max_map_count) is 65,530 by default.
_MAX_MAPPINGS = 20_000
# The mappings the process held right after the kernels last dropped their
# programs (0 before they ever have). Counted from there, the mappings of
# other code in the process (the caller's own programs) do not make the
# kernels drop theirs at every new compilation: above the limit, a search
# that alternates between two kernels would otherwise compile one of them
# again at every call.
_floor = 0
# Compiled programs the package's kernels keep, all together, where the
# mappings cannot be counted.
_MAX_PROGRAMS = 64
# Every kernel made by `bounded`, in the order they were made.
_KERNELS = []


def bucket(n: int, smallest: int = _SMALLEST) -> int:
    """The size `n` rounded up to the next bucket: 64, 80, 96, 112, 128, 160, ...

    Every size up to `smallest` (a power of two) takes `smallest`; above,
    four buckets to an octave (every size up to 8), so a padded size is at
    most a quarter above the size itself.
    """
    n = int(n)
    if n <= smallest:
        return smallest
    step = 1 << max((n - 1).bit_length() - 3, 0)
    return -(-n // step) * step


def bucket_shape(rows: int, width: int) -> tuple[int, int]:
    """A layout of `rows` rows of `width` cells rounded up to buckets: (rows, width).

    Each side takes its bucket, except that its smallest bucket is halved
    (down to 1) until that many rows, or columns, beside the other side's
    bucket hold at most `_SMALLEST_CELLS` cells. Neighbouring layouts
    share a shape, and the padding stays within that many cells or a
    little over half the layout: one area of a million units is not padded
    to 64 of them, nor 2,000 areas of 3 units each to 64 units.
    """
    return (bucket(rows, _smallest_beside(width)), bucket(width, _smallest_beside(rows)))


def _smallest_beside(other: int) -> int:
    smallest, across = _SMALLEST, bucket(other)
    while smallest > 1 and smallest * across > _SMALLEST_CELLS:
        smallest //= 2
    return smallest


def padded(values, fill=0.0, dtype=None, rows=None) -> np.ndarray:
    """`values` (rows first) followed by rows of `fill` up to `rows` (by default
    its number of rows' bucket), as a host array of `dtype` (by default that
    of `values`)."""
    values = np.asarray(values)
    n = values.shape[0]
    rows = bucket(n) if rows is None else rows
    out = np.full((rows,) + values.shape[1:], fill, dtype=dtype or values.dtype)
    out[:n] = values
    return out


def bucket_mask(n: int, dtype=np.float64) -> np.ndarray:
    """1 for the first `n` of bucket(n) rows, 0 for the padding after them."""
    mask = np.zeros(bucket(n), dtype=dtype)
    mask[:n] = 1
    return mask


def bounded(program):
    """The jitted `program`, counted against the programs all kernels may keep.

    When a call compiles a new program and the process is then over its
    budget (`_over_budget`), every other kernel's programs are dropped, and
    this one's too if it holds more than the one just compiled. Only the package's own
    kernels are cleared: other jitted functions in the process, the
    caller's included, keep theirs.
    """
    _KERNELS.append(program)

    @functools.wraps(program)
    def call(*args, **kwargs):
        before = program._cache_size()
        out = program(*args, **kwargs)
        if program._cache_size() > before and _over_budget():
            for kernel in _KERNELS:
                if kernel is not program:
                    kernel.clear_cache()
            if program._cache_size() > 1:
                program.clear_cache()
            _set_floor()
        return out

    call.program = program
    return call


def _mappings() -> int | None:
    """The process's memory mappings, or None where they cannot be counted."""
    try:
        with open("/proc/self/maps", "rb") as maps:
            return sum(1 for _ in maps)
    except OSError:
        return None


def _set_floor():
    global _floor
    _floor = _mappings() or 0


def _over_budget() -> bool:
    """Whether the kernels hold more than _MAX_PROGRAMS programs or the
    process more than _MAX_MAPPINGS memory mappings beyond `_floor` (read
    only after a compilation, which costs far more than the reading)."""
    if sum(kernel._cache_size() for kernel in _KERNELS) > _MAX_PROGRAMS:
        return True
    mappings = _mappings()
    return mappings is not None and mappings - _floor > _MAX_MAPPINGS


def bucketed_groups(counts, max_groups: int) -> list:
    """Areas of `counts` units grouped into layouts padded to size buckets.

    The areas, ordered by count descending (ties by position), are cut into
    at most `max_groups` consecutive groups, each laid out as its number of
    areas by its largest area's units, padded by `bucket_shape`. The cuts
    fall where the counts change bucket (`bucket(count, 1)`) and leave the
    fewest padded cells, fewer groups on a tie: one very large area (a
    capital) then does not pad the small ones to its size, and the groups'
    shapes depend on how many areas each bucket of counts holds, not on the
    counts themselves, so that neighbouring censuses lay out alike. Returns
    the groups as integer index arrays into `counts`, the largest areas first.
    """
    counts = np.asarray(counts, dtype=np.int64)
    if counts.size == 0:
        return []
    order = np.argsort(-counts, kind="stable")
    sizes = [bucket(int(c), 1) for c in counts[order]]
    starts = [0] + [j for j in range(1, len(sizes)) if sizes[j] != sizes[j - 1]]
    bounds = starts + [len(sizes)]
    n_classes = len(starts)

    def cells(a, b):
        # A group of the classes a..b-1 is padded to the width of class a.
        rows, width = bucket_shape(bounds[b] - bounds[a], sizes[bounds[a]])
        return rows * width

    # best[k][j]: fewest cells of the first j classes in k groups, and the
    # class at which the last of them starts.
    best = [[(0, 0)] + [None] * n_classes]
    for k in range(1, min(int(max_groups), n_classes) + 1):
        prev, row = best[-1], [None] * (n_classes + 1)
        for j in range(1, n_classes + 1):
            options = [(prev[a][0] + cells(a, j), a) for a in range(j) if prev[a] is not None]
            row[j] = min(options) if options else None
        best.append(row)
    k = min(range(1, len(best)), key=lambda g: (best[g][n_classes][0], g))
    cuts, j = [n_classes], n_classes
    for g in range(k, 0, -1):
        j = best[g][j][1]
        cuts.append(j)
    cuts.reverse()
    return [order[bounds[a]:bounds[b]] for a, b in zip(cuts, cuts[1:])]
