"""The ASE calculator: microseconds per get_forces (unchanged atoms, and atoms moved
every call) and per step of ASE's VelocityVerlet, beside the PES evaluation alone and a
VelocityVerlet step on a calculator that computes nothing (ASE's own cost).

    python bench/bench_ase.py [--repeat 5] [--steps 2000]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import timeit

import numpy as np
from ase import Atoms, units
from ase.calculators.calculator import Calculator
from ase.md.verlet import VelocityVerlet

import libvantor
from libvantor import dynamics, examples
from libvantor.ase import VantorCalculator


class Nothing(Calculator):
    """A calculator that returns zero forces without looking at the atoms."""

    implemented_properties = ["energy", "forces"]

    def get_property(self, name, atoms=None, allow_calculation=True):
        return np.zeros((len(atoms), 3)) if name == "forces" else 0.0


def best_us(action, number, repeat):
    return min(timeit.repeat(action, number=number, repeat=repeat)) / number * 1e6


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--steps", type=int, default=2000)
    args = p.parse_args(argv)
    with tempfile.TemporaryDirectory() as tmp:
        pes = libvantor.MoleculeSurfacePES(examples.write_reactive_dataset(os.path.join(tmp, "h2")).path)
        level = dynamics.diatomic_level(pes, 0, 0, mass="H")
        states = dynamics.sample_states(pes, level, 1, energy=0.6, seed=1)
        dt = dynamics.default_time_step(level)

        def molecule(calc):
            atoms = Atoms("H2", positions=states.xyz[0], masses=[level.mass, level.mass])
            atoms.set_velocities(states.velocity[0] / units.fs)
            atoms.calc = calc
            return atoms

        atoms = molecule(VantorCalculator(pes, indices=(0, 1), origin=(0.0, 0.0, 0.0)))
        atoms.get_forces()
        plain = pes.with_options(length="angstrom", energy="eV", threads=1)
        xyz = atoms.positions.copy()
        n = 20000
        cached = best_us(atoms.get_forces, n, args.repeat)
        shift = np.array([1e-9, 0.0, 0.0])

        def moved():
            atoms.positions[0] += shift
            atoms.get_forces()

        fresh = best_us(moved, n // 4, args.repeat)
        evaluation = best_us(lambda: plain.evaluate(xyz), n, args.repeat)

        def verlet(calc):
            md = VelocityVerlet(molecule(calc), timestep=dt * units.fs)
            return best_us(lambda: md.run(args.steps), 1, args.repeat) / args.steps

        ours = verlet(VantorCalculator(pes, indices=(0, 1), origin=(0.0, 0.0, 0.0)))
        nothing = verlet(Nothing())
    print(f"PES evaluation alone               {evaluation:8.2f} us")
    print(f"get_forces, atoms unchanged        {cached:8.2f} us")
    print(f"get_forces, atoms moved each call  {fresh:8.2f} us")
    print(f"VelocityVerlet step                {ours:8.2f} us   ({args.steps} steps)")
    print(f"VelocityVerlet step, no calculator {nothing:8.2f} us   (ASE's own cost)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
