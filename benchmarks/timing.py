"""The timing helper the benchmark scripts share."""

import time


def timed(fn, repeat=1):
    """The shortest of `repeat` wall-clock times of `fn()`, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best
