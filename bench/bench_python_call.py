"""Python call overhead of the legacy calculate_vantor_potential.

Measures one call on a PES that does no work (nothing set up: the call converts
its argument, creates f and returns) for the usual kinds of argument, beside
numpy.zeros(6) timed in the same run.  Prints ns per call and the ratio.

    python bench/bench_python_call.py
"""

import timeit

import numpy as np

import libvantor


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


if __name__ == "__main__":
    main()
