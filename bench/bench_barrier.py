"""Minimum-energy paths of elbow cuts: the time of one elbow's path and barrier, of the table
over every required cut, and of the six-dimensional saddle search, beside the time of one
batch evaluation of as many geometries as the paths evaluated.

    python bench/bench_barrier.py [--symmetry C3v] [--images 41] [--repeat 3]

Writes the reactive example dataset into a temporary folder.  Per cut it prints the best
of --repeat times of ``barriers.elbow_barrier``, its string iterations and evaluations and
where its maximum is; then the median and the largest time per elbow, the time of one
batch evaluation of the same number of geometries (what the evaluations alone cost), and
the time and steps of ``barriers.refine_saddle`` from the lowest elbow barrier.
"""

from __future__ import annotations

import argparse
import math
import os
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from libvantor import MoleculeSurfacePES, barriers, examples  # noqa: E402


def best_of(repeat, action):
    best, value = math.inf, None
    for _ in range(repeat):
        start = time.perf_counter()
        value = action()
        best = min(best, time.perf_counter() - start)
    return best, value


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--symmetry", default="C3v", choices=("C3v", "C4v", "C6v"))
    p.add_argument("--images", type=int, default=41)
    p.add_argument("--repeat", type=int, default=3)
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        pes = MoleculeSurfacePES(examples.write_reactive_dataset(os.path.join(folder, "h2"), args.symmetry).path)
        times, results = [], []
        print(f"{'site':<8} {'theta':>6} {'phi':>6} {'ms':>8} {'iter':>6} {'evals':>7}  maximum")
        for cut in pes.cuts:
            seconds, result = best_of(args.repeat, lambda cut=cut: barriers.elbow_barrier(
                pes, (cut["sitex"], cut["sitey"]), cut["theta"], cut["phi"], images=args.images))
            times.append(seconds)
            results.append(result)
            print(f"{result.site:<8} {result.theta:>6g} {result.phi:>6g} {1e3 * seconds:>8.1f} {result.iterations:>6} "
                  f"{result.evaluations:>7}  {result.maximum}")
        evaluations = int(np.median([r.evaluations for r in results]))
        geometries = np.tile(results[0].elbow.atoms(np.array([[0.9, 3.0]])), (evaluations, 1, 1))
        batch, _ = best_of(args.repeat, lambda: pes.evaluate(geometries))
        print(f"per elbow: median {1e3 * float(np.median(times)):.1f} ms, largest {1e3 * max(times):.1f} ms, "
              f"all {len(times)} cuts {sum(times):.2f} s")
        print(f"one batch evaluation of {evaluations} geometries (the median elbow's evaluations): "
              f"{1e3 * batch:.1f} ms")
        best = min((r for r in results if r.maximum == "saddle"), key=lambda r: r.barrier)
        seconds, saddle = best_of(args.repeat, lambda: barriers.refine_saddle(pes, best.geometry(),
                                                                               guess=best.direction()))
        print(f"six-dimensional saddle from {best.site} (theta {best.theta:g}, phi {best.phi:g}): "
              f"{1e3 * seconds:.1f} ms, {saddle.iterations} steps, "
              f"{saddle.negative_eigenvalues} negative eigenvalue(s), "
              f"barrier {saddle.energy - best.reference:.4f} eV (elbow {best.barrier:.4f} eV)")


if __name__ == "__main__":
    main()
