"""Cost of `import qelvo_sae` next to `import json`, each in a fresh interpreter.

Prints the median in-process import time over several runs and the ratio.
The package import should stay in the range of a small standard-library
module: it loads no numerical library.

Usage: python benchmarks/import_cost.py [runs]
"""

import statistics
import subprocess
import sys

PROBE = (
    "import time, sys\n"
    "t = time.perf_counter()\n"
    "import {module}\n"
    "print(time.perf_counter() - t)\n"
)


def import_seconds(module: str, runs: int) -> list[float]:
    times = []
    for _ in range(runs):
        done = subprocess.run(
            [sys.executable, "-c", PROBE.format(module=module)],
            capture_output=True,
            text=True,
            check=True,
        )
        times.append(float(done.stdout))
    return times


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    import_seconds("qelvo_sae", 1)  # the first run creates the cache directory
    results = {m: statistics.median(import_seconds(m, runs)) for m in ("json", "qelvo_sae")}
    for module, seconds in results.items():
        print(f"import {module:<10} median {seconds * 1e3:8.3f} ms over {runs} runs")
    print(f"ratio qelvo_sae / json: {results['qelvo_sae'] / results['json']:.2f}")


if __name__ == "__main__":
    main()
