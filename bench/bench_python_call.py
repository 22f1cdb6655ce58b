"""Python call overhead of the legacy calculate_vantor_potential, and one geometry
through MoleculeSurfacePES.evaluate against one legacy call.

Measures one call on a PES that does no work (nothing set up: the call converts
its argument, creates f and returns) for the usual kinds of argument, beside
numpy.zeros(6) timed in the same run.  Prints ns per call and the ratio.  Then
times, on a generated dataset of each symmetry, ``pes.evaluate(xyz)`` for one
molecule in the surface region against ``calculate_vantor_potential`` of the
same geometry (legacy order, same units), in alternating rounds, best of each.
Then one geometry through ``pes.evaluate`` with keywords (``threads``, ``outside``,
``return_status``) against the call without them, in alternating rounds (target: at
most 1.3x).

    python bench/bench_python_call.py
"""

import os
import tempfile
import timeit

import numpy as np

import libvantor
from libvantor import examples


def per_call_ns(statement, namespace, number=200_000, repeat=7):
    best = min(timeit.repeat(statement, globals=namespace, number=number, repeat=repeat))
    return best / number * 1e9


def main():
    w = libvantor.vantor_python_wrapper
    w.initialize()
    w.destroy_vantor_potential()
    ns = {"w": w, "np": np, "lst": [0.0, 0.0, 2.0, 0.0, 0.0, 3.4], "tup": (0.0, 0.0, 2.0, 0.0, 0.0, 3.4),
          "arr": np.array([0.0, 0.0, 2.0, 0.0, 0.0, 3.4]), "ints": [0, 0, 2, 0, 0, 3]}
    baseline = per_call_ns("np.zeros(6)", ns)
    print(f"numpy.zeros(6)                          {baseline:8.1f} ns")
    for label, stmt in [("float64 array", "w.calculate_vantor_potential(arr)"),
                        ("list of floats", "w.calculate_vantor_potential(lst)"),
                        ("tuple of floats", "w.calculate_vantor_potential(tup)"),
                        ("list of ints", "w.calculate_vantor_potential(ints)"),
                        ("keyword r=array", "w.calculate_vantor_potential(r=arr)")]:
        t = per_call_ns(stmt, ns)
        print(f"calculate_vantor_potential({label:16s}) {t:8.1f} ns   ratio to numpy.zeros(6): {t / baseline:5.2f}")
    single_geometry(w)
    keywords()


def single_geometry(w, rounds=9):
    """One geometry: MoleculeSurfacePES.evaluate against the legacy call (target: no slower)."""
    with tempfile.TemporaryDirectory() as folder:
        for symmetry in ("C3v", "C4v", "C6v"):
            path = os.path.join(folder, symmetry)
            examples.write_molecule_dataset(path, symmetry)
            pes = libvantor.MoleculeSurfacePES(path)
            a = pes.cell[0]
            xyz = np.array([[0.31 * a[0], 0.22, 2.0], [0.31 * a[0] + 0.5, 0.42, 2.3]])
            r = np.ascontiguousarray(xyz[:, [2, 0, 1]].reshape(6))  # (zA, xA, yA, zB, xB, yB)
            w.setup_vantor_potential(path)
            ns = {"pes": pes, "xyz": xyz, "w": w, "r": r}
            t_pes = t_legacy = float("inf")
            for _ in range(rounds):
                t_pes = min(t_pes, per_call_ns("pes.evaluate(xyz)", ns, number=20_000, repeat=1))
                t_legacy = min(t_legacy, per_call_ns("w.calculate_vantor_potential(r)", ns, number=20_000, repeat=1))
            w.destroy_vantor_potential()
            print(f"{symmetry} one geometry: MoleculeSurfacePES.evaluate {t_pes:7.1f} ns, legacy call "
                  f"{t_legacy:7.1f} ns, ratio {t_pes / t_legacy:5.2f} (target <= 1)")


def keywords(rounds=9):
    """One geometry: evaluate with keywords against evaluate(xyz) (target: at most 1.3x)."""
    calls = ["pes.evaluate(xyz)", "pes.evaluate(xyz, threads=None)", "pes.evaluate(xyz, threads=1)",
             "pes.evaluate(xyz, threads=4)", "pes.evaluate(xyz, outside='nan')",
             "pes.evaluate(xyz, return_status=True)",
             "pes.evaluate(xyz, threads=1, outside='zero', return_status=False)"]
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "C3v")
        examples.write_molecule_dataset(path, "C3v")
        pes = libvantor.MoleculeSurfacePES(path)
        a = pes.cell[0]
        ns = {"pes": pes, "xyz": np.array([[0.31 * a[0], 0.22, 2.0], [0.31 * a[0] + 0.5, 0.42, 2.3]])}
        best = {call: float("inf") for call in calls}
        for _ in range(rounds):
            for call in calls:
                best[call] = min(best[call], per_call_ns(call, ns, number=20_000, repeat=1))
        for call in calls:
            print(f"C3v {call:66s} {best[call]:7.1f} ns, ratio {best[call] / best[calls[0]]:5.2f} (target <= 1.3)")


if __name__ == "__main__":
    main()
