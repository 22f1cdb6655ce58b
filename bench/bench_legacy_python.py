"""One legacy Python evaluation of a molecule-surface PES.

Writes generated C3v, C4v and C6v molecule datasets into a temporary folder,
sets each up through the legacy module and times one call of
calculate_vantor_potential(r) (energy and gradient, r a float64 array of six
numbers in angstrom, the molecule in the surface region) beside
numpy.zeros(6) and a call on an empty PES (the bare call overhead), all in the
same run.  Prints ns per call and the ratios.

    python bench/bench_legacy_python.py [--seconds 0.2]
"""

import argparse
import itertools
import math
import tempfile
import timeit

import numpy as np

from libvantor import examples
from libvantor import vantor_python_wrapper as w

BOHR_IN_ANGSTROM = 0.529177249


def per_call_ns(statement, namespace, seconds):
    timer = timeit.Timer(statement, globals=namespace)
    number, _ = timer.autorange()
    number = max(number, int(number * seconds / 0.2))
    best = min(timer.repeat(repeat=5, number=number))
    return best / number * 1e9


def geometries(ds, count=256, seed=1):
    rng = np.random.default_rng(seed)
    a = ds.lattice_constant
    out = []
    for _ in range(count):
        x, y = rng.uniform(0, 2 * a, 2)
        z = rng.uniform(3.2, 6.0)
        r = rng.uniform(1.1, 2.4)
        th, ph = rng.uniform(0, math.pi), rng.uniform(-math.pi, math.pi)
        h = 0.5 * r
        d = np.array([h * math.sin(th) * math.cos(ph), h * math.sin(th) * math.sin(ph), h * math.cos(th)])
        c = np.array([x, y, z])
        A, B = c - d, c + d
        out.append(np.array([A[2], A[0], A[1], B[2], B[0], B[1]]) * BOHR_IN_ANGSTROM)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=0.2)
    args = parser.parse_args()
    w.initialize()
    w.destroy_vantor_potential()
    ns = {"w": w, "np": np, "r": np.array([1.0, 0.0, 0.0, 1.7, 0.3, 0.0]), "it": None, "rs": None}
    zeros = per_call_ns("np.zeros(6)", ns, args.seconds)
    empty = per_call_ns("w.calculate_vantor_potential(r)", ns, args.seconds)
    print(f"numpy.zeros(6)                                  {zeros:8.1f} ns")
    print(f"calculate_vantor_potential, no PES set up       {empty:8.1f} ns   {empty / zeros:5.2f} x numpy.zeros(6)")
    with tempfile.TemporaryDirectory() as tmp:
        for symmetry in ("C3v", "C4v", "C6v"):
            ds = examples.write_molecule_dataset(f"{tmp}/{symmetry}", symmetry)
            w.setup_vantor_potential(ds.path)
            rs = geometries(ds)
            assert all(w.calculate_vantor_potential(r)[0] != 0.0 for r in rs)
            ns["rs"] = rs
            # one call per statement, cycling through the geometries
            ns["it"] = itertools.cycle(rs)
            t = per_call_ns("w.calculate_vantor_potential(next(it))", ns, args.seconds)
            t_next = per_call_ns("next(it)", ns, args.seconds)
            call = t - t_next
            print(
                f"calculate_vantor_potential, {symmetry} molecule        {call:8.1f} ns   "
                f"{call / zeros:5.2f} x numpy.zeros(6), {call - empty:8.1f} ns above the bare call"
            )
            w.destroy_vantor_potential()
    print("target: one legacy C3v call below 3000 ns")


if __name__ == "__main__":
    main()
