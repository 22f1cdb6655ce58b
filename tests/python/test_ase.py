"""libvantor.ase.VantorCalculator: ASE's calculator conventions and an energy-conserving trajectory."""

import os

import numpy as np
import pytest

ase = pytest.importorskip("ase", reason="ASE is an optional extra (pip install libvantor[ase])")

from ase import Atoms, units  # noqa: E402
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
    assert atoms.get_potential_energy(force_consistent=True) == energy
    # The surface is fixed: no stress, in ASE's Voigt form.
    atoms.cell = [[2.7, 0.0, 0.0], [1.35, 2.3, 0.0], [0.0, 0.0, 20.0]]
    atoms.pbc = (True, True, False)
    np.testing.assert_array_equal(atoms.get_stress(), np.zeros(6))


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


def _move_in_place(atoms):
    atoms.positions[1, 0] += 1e-6


def _move_by_set_positions(atoms):
    atoms.set_positions(atoms.get_positions() + [[0.0, 0.0, 1e-6], [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]])


def _grow(atoms):
    atoms.append("Ar")
    atoms.positions[-1] = [5.0, 5.0, 9.0]


def _cell_in_place(atoms):
    atoms.cell[2, 2] += 1.0


def _numbers_in_place(atoms):
    atoms.numbers[2] = 10


def _pbc_in_place(atoms):
    atoms.pbc[0] = not atoms.pbc[0]


def _charges(atoms):
    atoms.set_initial_charges([0.0, 0.0, 0.5])


@pytest.mark.parametrize("change, moves", [
    (_move_in_place, True), (_move_by_set_positions, True), (_grow, False), (_cell_in_place, False),
    (lambda atoms: atoms.set_cell(atoms.cell * 1.01), False), (_numbers_in_place, False),
    (_pbc_in_place, False), (lambda atoms: atoms.set_pbc(False), False), (_charges, False),
])
def test_every_change_of_the_atoms_is_seen_and_unchanged_atoms_hit_the_cache(molecule, change, moves):
    atoms = Atoms("H2Ar", positions=[[0.7, 0.4, 2.3], [1.4, 0.4, 2.3], [0.0, 0.0, 9.0]],
                  cell=[[2.7, 0.0, 0.0], [1.35, 2.3, 0.0], [0.0, 0.0, 20.0]], pbc=(True, True, False))
    atoms.calc = Counting(molecule, indices=(0, 1), origin=(0.0, 0.0, 0.0))
    Counting.calls = 0
    energy, forces = atoms.get_potential_energy(), atoms.get_forces()
    before = forces.copy()
    for _ in range(3):  # unchanged atoms, and an equal copy of them: the results of the first call
        assert atoms.get_potential_energy() == energy
        np.testing.assert_array_equal(atoms.calc.get_forces(atoms.copy()), forces)
    assert Counting.calls == 1
    forces[0, 0] = 99.0  # a returned array is a copy
    assert atoms.get_forces()[0, 0] != 99.0
    change(atoms)
    after = atoms.get_forces()
    assert Counting.calls == 2
    assert after.shape == (len(atoms), 3)
    if moves:  # a new geometry: new results
        assert not np.array_equal(after[:2], before[:2])
        assert atoms.get_potential_energy() != energy
    else:  # the molecule did not move: the same numbers, computed again
        np.testing.assert_array_equal(after[:2], before[:2])
    atoms.get_potential_energy()
    assert Counting.calls == 2
    # what ASE's own comparison sees agrees: nothing changed since the last calculation
    assert atoms.calc.check_state(atoms) == []


def test_a_reset_or_a_calculation_left_to_ase_forgets_the_cache(molecule):
    atoms = Atoms("H2", positions=[[0.7, 0.4, 2.3], [1.4, 0.4, 2.3]])
    atoms.calc = Counting(molecule, indices=(0, 1), origin=(0.0, 0.0, 0.0))
    Counting.calls = 0
    atoms.get_forces()
    atoms.calc.reset()
    atoms.get_forces()
    assert Counting.calls == 2
    assert atoms.calc.get_property("energy", atoms, allow_calculation=False) is not None
    atoms.positions[0, 2] += 0.01
    assert atoms.calc.get_property("energy", atoms, allow_calculation=False) is None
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


# ---- outside the data, pickling, ASE's socket calculators ------------------------------------------


@pytest.fixture(scope="module")
def default_molecule(molecule):
    """The molecule PES with its own default policy ("zero")."""
    return libvantor.MoleculeSurfacePES(molecule.path)


@pytest.mark.parametrize(
    "positions, words",
    [
        ([[0.7, 0.4, 2.3], [4.7, 0.4, 2.3]], "the bond length r = 4 angstrom lies outside the data"),
        ([[0.7, 0.4, 0.2], [1.4, 0.4, 0.2]], "the height Z = 0.2 angstrom of the centre of mass lies below the data"),
        ([[0.7, 0.4, 7.0], [7.7, 0.4, 7.0]], "molecule far from the surface (Z = 7 angstrom) lies outside the table"),
        ([[0.7, np.nan, 2.3], [1.4, 0.4, 2.3]], "a coordinate is not a finite number"),
        ([[0.7, 0.4, 2.3], [0.7, 0.4, 2.3]], "the two atoms are at one position"),
    ],
)
def test_dynamics_stop_outside_the_data_naming_the_coordinate(default_molecule, positions, words):
    atoms = Atoms("H2", positions=positions)
    atoms.calc = VantorCalculator(default_molecule, indices=(0, 1), origin=(0.0, 0.0, 0.0))
    with pytest.raises(libvantor.OutsideDataError, match="atoms 0 and 1 left the data of the molecule-surface PES"
                       ) as caught:
        atoms.get_forces()
    assert words in str(caught.value)
    # The PES object keeps its own default; the calculator follows outside= when given.
    assert default_molecule.outside == "zero"
    atoms.calc = VantorCalculator(default_molecule, indices=(0, 1), origin=(0.0, 0.0, 0.0), outside="zero")
    assert atoms.get_potential_energy() == 0.0 and not atoms.get_forces().any()


def test_an_atom_above_the_data_is_named_by_its_height(atom):
    atoms = Atoms("He", positions=[[0.3, 0.2, 40.0]])
    atoms.calc = VantorCalculator(atom, indices=0, origin=(0.0, 0.0, 0.0))
    with pytest.raises(libvantor.OutsideDataError, match=r"atom 0 left .*: the height z = 40 angstrom lies outside"):
        atoms.get_potential_energy()


def test_calculator_and_dataset_factory_pickle(molecule):
    import functools
    import pickle

    origin = (1.0, -2.0, 0.5)
    factory = functools.partial(VantorCalculator.from_dataset, molecule.path, indices=(1, 0), origin=origin)
    atoms = Atoms("H2", positions=np.array([[1.5, 0.5, 2.4], [0.7, 0.4, 2.3]]) + origin)
    direct = VantorCalculator(molecule, indices=(1, 0), origin=origin)
    for calc in (factory(), pickle.loads(pickle.dumps(factory))(), pickle.loads(pickle.dumps(direct))):
        assert calc.indices == (1, 0) and calc.pes.outside == "raise"
        np.testing.assert_array_equal(calc.origin, origin)
        atoms.calc = calc
        assert atoms.get_potential_energy() == direct.get_potential_energy(atoms)
        np.testing.assert_array_equal(atoms.get_forces(), direct.get_forces(atoms))
    # One index opens the atom-surface PES of the molecule dataset.
    single = VantorCalculator.from_dataset(molecule.path, indices=0, origin=origin, outside="nan")
    assert isinstance(single.pes, libvantor.AtomSurfacePES) and single.pes.outside == "nan"


def _socket_name(tmp_path):
    # ASE puts unix sockets at /tmp/ipi_NAME: a name of this test run alone.
    return f"vantor-{os.getpid()}-{tmp_path.name}"


def _socket_run(server_calc, atoms, direct):
    """Energies and forces through the socket along a short path agree with the direct calculator."""
    atoms.calc = server_calc
    for step in range(4):
        atoms.positions[:, 2] += 0.05 * step
        energy, forces = atoms.get_potential_energy(), atoms.get_forces()
        assert energy == pytest.approx(direct.get_potential_energy(atoms), rel=1e-12, abs=1e-12)
        np.testing.assert_allclose(forces, direct.get_forces(atoms), rtol=1e-11, atol=1e-12)
        np.testing.assert_array_equal(atoms.get_stress(), np.zeros(6))


def _surface_atoms(molecule):
    a1, a2 = molecule.cell
    atoms = Atoms("H2", positions=[[0.7, 0.4, 2.3], [1.45, 0.45, 2.35]],
                  cell=[[*a1, 0.0], [*a2, 0.0], [0.0, 0.0, 15.0]], pbc=(True, True, False))
    return atoms


def test_socket_server_and_client_over_a_unix_socket(molecule, tmp_path):
    import threading

    from ase.calculators.socketio import SocketClient, SocketIOCalculator

    name = _socket_name(tmp_path)
    atoms = _surface_atoms(molecule)
    direct = VantorCalculator(molecule, indices=(0, 1), origin=(0.0, 0.0, 0.0))
    failures = []

    def client():
        try:
            mine = atoms.copy()
            mine.calc = VantorCalculator.from_dataset(molecule.path, indices=(0, 1), origin=(0.0, 0.0, 0.0))
            SocketClient(unixsocket=name, timeout=20).run(mine, use_stress=True)
        except Exception as exc:  # reported on the main thread
            failures.append(exc)

    with SocketIOCalculator(unixsocket=name, timeout=20) as server:
        worker = threading.Thread(target=client, daemon=True)
        worker.start()
        _socket_run(server, atoms.copy(), direct)
    worker.join(20)
    assert not worker.is_alive() and not failures


def test_socket_server_launches_a_python_client_from_a_dataset_factory(molecule, tmp_path):
    import functools

    from ase.calculators.socketio import PySocketIOClient, SocketIOCalculator

    factory = functools.partial(VantorCalculator.from_dataset, molecule.path, indices=(0, 1), origin=(0.0, 0.0, 0.0))
    direct = VantorCalculator(molecule, indices=(0, 1), origin=(0.0, 0.0, 0.0))
    launcher = PySocketIOClient(factory)
    with SocketIOCalculator(launch_client=launcher, unixsocket=_socket_name(tmp_path), timeout=30) as server:
        _socket_run(server, _surface_atoms(molecule), direct)
        process = server.server.proc
    process.wait(timeout=20)  # the client ends when the server says EXIT
    assert process.returncode == 0
