"""Quick start: generate a small C3v molecule dataset and evaluate it.

Writes a dataset folder made from the analytic model of libvantor.examples,
sets it up through the legacy Python surface and prints the energy and the
gradient of an upright and a flat molecule along a path towards the surface.

    python examples/quickstart.py [FOLDER]
"""

import sys
import tempfile
from pathlib import Path

import libvantor
from libvantor import examples


def main(argv):
    folder = Path(argv[1]) if len(argv) > 1 else Path(tempfile.mkdtemp(prefix="vantor-")) / "molecule-c3v"
    examples.write_molecule_dataset(folder, "C3v")
    w = libvantor.vantor_python_wrapper
    w.initialize()
    w.setup_vantor_potential(str(folder))
    a, b, angle = w.get_potential_info()
    print(f"dataset {folder}: lattice constants {a:.6f} {b:.6f} angstrom, cell angle {angle:g} degrees")
    bond = 0.74  # angstrom
    for label, offset in [("upright above the top site", (0.0, 0.0, bond)), ("flat above the top site", (bond, 0.0, 0.0))]:
        print(f"\n{label}, bond {bond} angstrom")
        print(f"{'Z/A':>6} {'E/eV':>14} {'dE/dxA':>12} {'dE/dyA':>12} {'dE/dzA':>12} {'dE/dxB':>12} {'dE/dyB':>12} {'dE/dzB':>12}")
        for step in range(12):
            z = 4.0 - 0.25 * step
            dx, dy, dz = offset
            r = [z - dz / 2, -dx / 2, -dy / 2, z + dz / 2, dx / 2, dy / 2]
            v, f = w.calculate_vantor_potential(r)
            print(f"{z:6.2f} {v:14.8f} " + " ".join(f"{g:12.6f}" for g in f))
    w.destroy_vantor_potential()


if __name__ == "__main__":
    main(sys.argv)
