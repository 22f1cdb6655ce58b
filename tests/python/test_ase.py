"""libvantor.ase.VantorCalculator: ASE's calculator conventions and an energy-conserving trajectory."""

import numpy as np
import pytest

ase = pytest.importorskip("ase", reason="ASE is an optional extra (pip install libvantor[ase])")

from ase import Atoms, units  # noqa: E402
from ase.calculators.calculator import PropertyNotImplementedError  # noqa: E402
from ase.md.verlet import VelocityVerlet  # noqa: E402

import libvantor  # noqa: E402
from libvantor.ase import VantorCalculator  # noqa: E402


@pytest.fixture(scope="module")
def molecule(tmp_path_factory, examples):
    dataset = examples.write_dataset(str(tmp_path_factory.mktemp("ase") / "mol"), "C3v", "molecule")
    return libvantor.MoleculeSurfacePES(dataset.path, outside="raise")


@pytest.fixture(scope="module")
def atom(tmp_path_factory, examples):
    dataset = examples.write_dataset(str(tmp_path_factory.mktemp("ase") / "atom"), "C6v", "atom")
    return libvantor.AtomSurfacePES(dataset.path, length="bohr", energy="hartree")


class Counting(VantorCalculator):
    calls = 0

    def calculate(self, *args, **kwargs):
        Counting.calls += 1
        super().calculate(*args, **kwargs)


def test_energy_and_forces_come_from_the_pes_with_the_origin_and_indices(molecule):
    origin = np.array([10.0, -3.0, 5.0])
    # A spectator atom first; the molecule is atoms 2 (A) and 1 (B).
    xyz = np.array([[0.7, 0.4, 2.3], [1.5, 0.5, 2.4]])
    atoms = Atoms("ArH2", positions=[[0.0, 0.0, 9.0], xyz[1] + origin, xyz[0] + origin])
    atoms.calc = VantorCalculator(molecule, indices=(2, 1), origin=origin)
    # The calculator sees the positions less the origin (rounded as ASE stores them).
    energy, gradient = molecule.evaluate(atoms.positions[[2, 1]] - origin)
    assert energy == pytest.approx(molecule.evaluate(xyz)[0], rel=1e-12)
    assert atoms.get_potential_energy() == energy
    forces = atoms.get_forces()
    np.testing.assert_array_equal(forces[2], -gradient[0])
    np.testing.assert_array_equal(forces[1], -gradient[1])
    assert not forces[0].any()
    with pytest.raises(PropertyNotImplementedError):
        atoms.get_stress()
    assert VantorCalculator.implemented_properties == ["energy", "forces"]


def test_results_are_cached_only_for_identical_atoms(molecule):
    atoms = Atoms("H2", positions=[[0.7, 0.4, 2.3], [1.4, 0.4, 2.3]])
    atoms.calc = Counting(molecule, indices=(0, 1), origin=(0.0, 0.0, 0.0))
    Counting.calls = 0
    first = atoms.get_potential_energy()
    atoms.get_forces()
    atoms.get_potential_energy()
    assert Counting.calls == 1
    atoms.positions[0, 2] += 0.01
    assert atoms.get_potential_energy() != first
    assert Counting.calls == 2


def test_units_of_the_pes_do_not_matter(atom):
    atoms = Atoms("He", positions=[[0.3, 0.2, 2.0]])
    atoms.calc = VantorCalculator(atom, indices=0, origin=[0.0, 0.0, 0.0])
    in_ev = atom.with_options(length="angstrom", energy="eV")
    energy, gradient = in_ev.evaluate([0.3, 0.2, 2.0])
    assert atoms.get_potential_energy() == pytest.approx(energy, rel=1e-14)
    np.testing.assert_allclose(atoms.get_forces()[0], -gradient, rtol=1e-13)
    assert atom.energy == "hartree"  # the caller's object is unchanged


@pytest.mark.parametrize(
    "indices, origin, error",
    [((0,), (0, 0, 0), ValueError), ((0, 0), (0, 0, 0), ValueError), ((0, 1), (0, 0), ValueError)],
)
def test_constructor_checks(molecule, indices, origin, error):
    with pytest.raises(error):
        VantorCalculator(molecule, indices=indices, origin=origin)
    with pytest.raises(TypeError):
        VantorCalculator(molecule)  # which atoms and where the surface lies must be given


def test_velocity_verlet_conserves_the_total_energy(molecule):
    """1000 steps of H2 rattling and rolling above the surface."""
    atoms = Atoms("H2", positions=[[0.7, 0.4, 2.5], [1.49, 0.4, 2.5]], masses=[2.0, 2.0])
    atoms.calc = VantorCalculator(molecule, indices=(0, 1), origin=(0.0, 0.0, 0.0))
    atoms.set_velocities([[0.01, 0.005, -0.005], [0.01, 0.0, 0.005]])
    dynamics = VelocityVerlet(atoms, timestep=0.1 * units.fs)
    start = atoms.get_total_energy()
    totals, kinetic = [], []
    for _ in range(1000):
        dynamics.run(1)
        totals.append(atoms.get_total_energy())
        kinetic.append(atoms.get_kinetic_energy())
    assert max(abs(np.array(totals) - start)) < 1e-4
    assert max(kinetic) - min(kinetic) > 0.02  # the motion exchanges energy in earnest
