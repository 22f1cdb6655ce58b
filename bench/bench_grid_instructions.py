"""Instructions per geometry on a shared grid and on a grid per cut, and their ratio.

Runs bench_batch_instructions under callgrind for every symmetry, molecule and
atom, once on the example dataset whose cuts share one grid and once on the same
model with every cut on a grid of its own (``own``: counts, spacings and ranges
differ from cut to cut), and prints the instructions per geometry of each and the
ratio own / shared.  Needs valgrind::

    python bench/bench_grid_instructions.py [BUILD_DIR] [COUNT]

BUILD_DIR defaults to .test-work/build-cpp (configured with -DVANTOR_BUILD_BENCH=ON),
COUNT (geometries per run) to 2000.  VANTOR_SIMD=baseline in the environment
measures the baseline code path.
"""

import os
import re
import subprocess
import sys


def instructions(program: str, count: int, kind: str, symmetry: int, grids: str) -> float:
    """Instructions per geometry of one batch, as callgrind counts them."""
    run = subprocess.run(
        ["valgrind", "--tool=callgrind", "--collect-atstart=no",
         "--toggle-collect=vantor::evaluate_*surface_batch*", "--callgrind-out-file=/dev/null",
         program, str(count), kind, str(symmetry), "objects", grids],
        capture_output=True, text=True, check=True)
    collected = re.search(r"Collected\s*:\s*(\d+)", run.stderr)
    if collected is None:
        raise RuntimeError("no instruction count in the output of callgrind:\n" + run.stderr)
    return int(collected.group(1)) / count


def main() -> None:
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(".test-work", "build-cpp")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    program = os.path.join(build, "bench", "bench_batch_instructions")
    path = os.environ.get("VANTOR_SIMD", "avx2")
    print(f"instructions per geometry ({path} path, {count} geometries)")
    print(f"{'':14s} {'shared grid':>12s} {'own grids':>12s} {'ratio':>7s}")
    for kind in ("molecule", "atom"):
        for symmetry in (3, 4, 6):
            shared = instructions(program, count, kind, symmetry, "shared")
            own = instructions(program, count, kind, symmetry, "own")
            print(f"C{symmetry}v {kind:10s} {shared:12.0f} {own:12.0f} {own / shared:7.2f}")


if __name__ == "__main__":
    main()
