"""Batch evaluation of a molecule-surface PES against a Python loop of legacy calls.

    python bench/bench_batch.py [--count 100000] [--symmetry C3v] [--repeat 3] [--max-threads N]

Writes a generated dataset into a temporary folder, draws `count` random geometries
inside its data (surface and switch regions), and measures, in the same run:

* a Python loop of ``vantor_python_wrapper.calculate_vantor_potential`` over the
  geometries (already in the legacy coordinate order, so the loop does nothing else);
* ``MoleculeSurfacePES.evaluate`` of the whole batch on one thread;
* the same batch on N threads, N = 1, 2, 4, ... up to the processors available.

Prints ns per evaluation and the ratios (batch / loop, N threads / one thread) and
checks that every result agrees with the legacy one to the documented tolerance
(1e-13 of the scale of the values, the largest magnitude of the energies or of the
gradients, with the allowance near an upright bond), printing the largest difference.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import tempfile
import time

# NumPy's BLAS threads keep spinning after a call and would compete with the
# worker threads measured here.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import libvantor  # noqa: E402
from libvantor import examples  # noqa: E402


def geometries(pes, count, seed=0):
    rng = np.random.default_rng(seed)
    uv = rng.random((count, 2))
    cell = pes.cell
    centre = uv[:, :1] * cell[0] + uv[:, 1:] * cell[1]
    rlo, rhi = pes.r_range
    r = rlo + (0.3 + 0.4 * rng.random(count)) * (rhi - rlo)
    zs, ze = pes.switch_range
    z = 1.7 + (ze - 1.7) * rng.random(count)
    return examples.molecules_at(centre, z, r, rng)


def best_of(repeat, action):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - start)
    return best


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=100_000)
    parser.add_argument("--symmetry", default="C3v", choices=("C3v", "C4v", "C6v"))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--max-threads", type=int, default=libvantor.available_threads())
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench")
        examples.write_molecule_dataset(path, args.symmetry)
        pes = libvantor.MoleculeSurfacePES(path)
        xyz = geometries(pes, args.count)
        legacy_rows = np.ascontiguousarray(xyz[:, :, [2, 0, 1]].reshape(-1, 6))  # (zA, xA, yA, zB, xB, yB)

        wrapper = libvantor.vantor_python_wrapper
        wrapper.initialize()
        wrapper.setup_vantor_potential(path)
        calculate = wrapper.calculate_vantor_potential
        legacy_e = np.empty(args.count)
        legacy_g = np.empty((args.count, 6))

        def loop():
            for i, row in enumerate(legacy_rows):
                legacy_e[i], legacy_g[i] = calculate(row)

        energy, gradient = pes.evaluate(xyz)  # warm-up, and the results to compare
        counts = [1]
        while counts[-1] * 2 <= args.max_threads:
            counts.append(counts[-1] * 2)
        if counts[-1] != args.max_threads:
            counts.append(args.max_threads)
        # Rounds over the loop and every thread count, best of each: a change of
        # machine load during the run then touches all of them alike.
        t_loop = math.inf
        times = {n: math.inf for n in counts}
        for _ in range(args.repeat):
            t_loop = min(t_loop, best_of(1, loop))
            for n in counts:
                times[n] = min(times[n], best_of(1, lambda n=n: pes.evaluate(xyz, threads=n)))
        wrapper.destroy_vantor_potential()
        # |difference| / (scale of the values * allowance near an upright bond).
        d = xyz[:, 1, :] - xyz[:, 0, :]
        allowance = 1.0 + 1e-2 / np.maximum(np.hypot(d[:, 0], d[:, 1]) / np.linalg.norm(d, axis=1), 1e-9)
        de = np.abs(energy - legacy_e)
        dg = np.abs(gradient.reshape(-1, 6) - legacy_g)
        scaled_e = np.max(de / allowance) / np.max(np.abs(legacy_e))
        scaled_g = np.max(dg / allowance[:, None]) / np.max(np.abs(legacy_g))
        same = max(scaled_e, scaled_g) <= 1e-13
        outside = int(np.count_nonzero(energy == 0.0))
        t_one = times[1]

    ns = 1e9 / args.count
    print(f"{args.count} {args.symmetry} molecule geometries, best of {args.repeat}; "
          f"{outside} outside the data; results within the tolerance of legacy: {same}")
    print(f"  largest difference from legacy: energy {np.max(de):.3g} ({scaled_e:.3g} of the scale), "
          f"gradient {np.max(dg):.3g} ({scaled_g:.3g} of the scale)")
    print(f"  Python loop of legacy calls   {t_loop * ns:9.1f} ns/evaluation")
    print(f"  batch, one thread             {t_one * ns:9.1f} ns/evaluation   "
          f"x{t_loop / t_one:.2f} the loop (target >= 3)")
    for n in counts:
        speedup = times[1] / times[n]
        print(f"  batch, {n:3d} thread(s)          {times[n] * ns:9.1f} ns/evaluation   "
              f"x{speedup:5.2f} one thread = {speedup / n:.2f} N (target >= 0.8 N)")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
