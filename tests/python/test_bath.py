"""The surface oscillator and electronic friction: the physics they must obey.

Fluctuation-dissipation (a molecule in a uniform electron density reaches the electron
temperature, the oscillator alone the surface temperature), pure damping at T_e = 0,
energy bookkeeping (without its phonon bath the oscillator gains what the molecule
loses; with friction the electrons take what the molecule loses), the frozen surface
unchanged bit for bit when nothing is attached and approached by a heavy cold
oscillator, results independent of the chunks, and the Friction/ files: read from a
cube file and a CHGCAR alike, refused with file and line when damaged.
"""

import json
import math
import os
import shutil

import numpy as np
import pytest

import libvantor
from libvantor import MoleculeSurfacePES, dynamics
from libvantor import _dyn_bath as bath
from libvantor.cli import main

KB = bath.BOLTZMANN
MASS_H = dynamics.atomic_mass("H")
ETA_UNIT = 5.48579909065e-4 / 0.02418884326585  # u/fs in one m_e / t_au


@pytest.fixture(scope="module")
def reactive(tmp_path_factory, examples):
    """The reactive example with the model friction files of ``libvantor example --friction``."""
    folder = str(tmp_path_factory.mktemp("bath") / "h2")
    assert main(["example", folder, "--reactive", "--friction"]) == 0
    return MoleculeSurfacePES(folder)


def _uniform(tmp_path_factory, examples, rate):
    """The reactive example with a uniform density from 10 to 60 angstrom and a flat table:
    every atom relaxes with the rate ``rate`` (1/fs) there."""
    folder = str(tmp_path_factory.mktemp("uniform") / "h2")
    examples.write_reactive_dataset(folder)
    eta_au = rate * MASS_H / ETA_UNIT
    data = bath.FrictionData(z=np.linspace(10.0, 60.0, 6), density=np.full((6, 3, 3), 0.01),
                             rs=np.array([1.0, 5.0, 20.0]), eta=np.full(3, eta_au))
    bath.write_friction(folder, data)
    return MoleculeSurfacePES(folder)


@pytest.fixture(scope="module")
def uniform(tmp_path_factory, examples):
    return _uniform(tmp_path_factory, examples, 0.2)


def _far_molecules(n, velocity=(0.0, 0.0, 0.0)):
    """n molecules at rest (or moving together) 30 angstrom above the surface, bond 0.8
    angstrom along x: far above the data, where the PES is the isolated molecule's."""
    xyz = np.zeros((n, 2, 3))
    xyz[:, 0] = (0.0, 0.0, 30.0)
    xyz[:, 1] = (0.8, 0.0, 30.0)
    vel = np.zeros((n, 2, 3))
    vel[:, :] = velocity
    return xyz, vel


FAR = dict(mass="H", dt=0.05, z0=1e6, final=False, max_energy_error=None)  # never scatters


def test_a_molecule_in_a_uniform_density_reaches_the_electron_temperature(uniform):
    n, t_e = 600, 900.0
    xyz, vel = _far_molecules(n)
    res = dynamics.run_trajectories(uniform, xyz, vel, max_time=40.0, friction=True, electron_temperature=t_e,
                                    seed=3, **FAR)
    assert res.counts()["trapped"] == n
    kinetic = 0.5 * MASS_H * dynamics.KINETIC * (res.velocity**2).sum(axis=(1, 2))  # six quadratic terms
    kt = KB * t_e
    # E_kin = (kT / 2) chi^2_6: mean 3 kT, standard error kT sqrt(3 / n)
    assert abs(kinetic.mean() - 3.0 * kt) < 4.0 * kt * math.sqrt(3.0 / n)


def test_the_oscillator_alone_reaches_the_surface_temperature(uniform):
    n, t_s = 500, 400.0
    surface = dynamics.SurfaceOscillator(60.0, t_s, frequencies=(20.0, 20.0, 25.0), friction=0.1)
    xyz, vel = _far_molecules(n)
    res = dynamics.run_trajectories(uniform, xyz, vel, max_time=60.0, surface=surface, seed=4, **FAR)
    mass, omega, _, _ = surface.resolved()
    kt = KB * t_s
    potential = 0.5 * mass * dynamics.KINETIC * np.asarray(omega) ** 2 * res.bath.surface_xyz**2
    kinetic = 0.5 * mass * dynamics.KINETIC * res.bath.surface_velocity**2
    for quadratic in (potential, kinetic):
        # each term (kT / 2) chi^2_1: mean kT / 2, standard error kT / sqrt(2 m) over m terms
        assert abs(quadratic.mean() - 0.5 * kt) < 4.0 * kt / math.sqrt(2.0 * quadratic.size)
    # far from the surface nothing passes between the molecule and the oscillator
    assert np.abs(res.bath.energy_lattice).max() < 1e-5  # the splitting's error of the oscillator alone


def test_at_zero_electron_temperature_an_atom_slows_as_exp_minus_eta_t(uniform):
    v0 = np.array([0.02, -0.01, 0.005])
    xyz, vel = _far_molecules(4, v0)
    res = dynamics.run_trajectories(uniform, xyz, vel, max_time=10.0, friction=True, electron_temperature=0.0, **FAR)
    centre = res.velocity.mean(axis=1)
    rate = dynamics.friction_at(uniform, [[0.0, 0.0, 30.0]])[0][0] / MASS_H
    assert rate == pytest.approx(0.2, rel=1e-5)
    expected = v0 * np.exp(-rate * res.time[:, None])
    np.testing.assert_allclose(centre, expected, rtol=1e-9)
    # what the molecule lost went to the electrons
    end = 0.5 * MASS_H * dynamics.KINETIC * (res.velocity**2).sum(axis=(1, 2)) + uniform.evaluate(res.xyz)[0]
    np.testing.assert_allclose(res.energy_start - end, res.bath.energy_electrons, atol=1e-5)  # the vibration's error
    assert (res.bath.energy_electrons > 0.0).all()


def test_without_its_phonon_bath_the_oscillator_gains_what_the_molecule_loses(reactive):
    level = dynamics.diatomic_level(reactive, 0, 0, mass="H")
    states = dynamics.sample_states(reactive, level, 60, energy=0.6, seed=2)
    surface = dynamics.SurfaceOscillator("Cu", 0.0, friction=0.0)  # at rest at the start
    res = dynamics.run_trajectories(reactive, states, surface=surface, final=False)
    assert res.max_energy_error < 1e-3  # molecule + oscillator
    scattered = res.outcome == dynamics.OUTCOMES.index("scattered")
    assert scattered.sum() > 10
    xyz, vel = res.xyz[scattered], res.velocity[scattered]
    relative = xyz - res.bath.surface_xyz[scattered][:, None, :]
    molecule = 0.5 * MASS_H * dynamics.KINETIC * (vel**2).sum(axis=(1, 2)) + reactive.evaluate(relative)[0]
    lost = res.energy_start[scattered] - molecule
    np.testing.assert_allclose(lost, res.bath.energy_lattice[scattered], atol=1e-3)
    assert res.bath.energy_lattice[scattered].mean() > 0.01  # a cold copper atom takes a real share
    assert (res.bath.energy_electrons == 0.0).all()


def test_nothing_attached_is_the_frozen_surface_bit_for_bit(reactive):
    level = dynamics.diatomic_level(reactive, 0, 0, mass="H")
    states = dynamics.sample_states(reactive, level, 40, energy=0.6, seed=5)
    plain = dynamics.run_trajectories(reactive, states)
    off = dynamics.run_trajectories(reactive, states, surface=None, friction=False, seed=9, energy_index=3)
    assert off.bath is None
    for name in ("outcome", "time", "bounces", "xyz", "velocity", "energy_start", "energy_error", "v_final",
                 "translational_energy"):
        assert np.array_equal(getattr(plain, name), getattr(off, name), equal_nan=True), name


def test_a_heavy_cold_oscillator_gives_the_frozen_surface_sticking(reactive):
    kw = dict(v=0, J=0, trajectories=150, seed=1, workers=1)
    frozen = dynamics.sticking(reactive, [0.6], **kw)
    heavy = dynamics.SurfaceOscillator(1e9, 0.0, frequencies=(20.0, 20.0, 20.0), friction=0.0)
    stuck = dynamics.sticking(reactive, [0.6], surface=heavy, **kw)
    assert abs(stuck.sticking[0] - frozen.sticking[0]) <= 2.0 / 150
    assert frozen.surroundings is None and stuck.to_json()["surroundings"]["surface_oscillator"]["mass"] == 1e9


def test_ensembles_with_a_bath_do_not_depend_on_the_chunks(reactive):
    kw = dict(v=0, J=0, trajectories=30, seed=7, workers=1, rows=True, friction=True,
              surface=dynamics.SurfaceOscillator("Cu", 300.0))
    whole = dynamics.sticking(reactive, [0.4, 0.9], **kw)
    pieces = dynamics.sticking(reactive, [0.4, 0.9], chunk=7, **kw)
    for a, b in zip(whole.rows, pieces.rows):
        for name in ("outcome", "time", "energy_error"):
            assert np.array_equal(a[name], b[name]), name
    # every trajectory has its own stream: a different seed changes them
    other = dynamics.sticking(reactive, [0.4, 0.9], **dict(kw, seed=8))
    assert not np.array_equal(whole.rows[0]["time"], other.rows[0]["time"])
    # the mean energies given to the baths are exact sums: the same bits for any chunks and workers
    assert pieces.bath_energy is not None and whole.bath_energy is not None
    for name in ("lattice", "electrons"):
        assert whole.bath_energy[name].tolist() == pieces.bath_energy[name].tolist()
    threads = dynamics.sticking(reactive, [0.4, 0.9], **dict(kw, workers=3, chunk=4))
    assert threads.bath_energy["lattice"].tolist() == whole.bath_energy["lattice"].tolist()
    assert whole.to_json()["bath_energy"]["electrons"] == whole.bath_energy["electrons"].tolist()
    assert dynamics.sticking(reactive, [0.4], v=0, J=0, trajectories=5, seed=7, workers=1).bath_energy is None


def test_the_energies_given_to_the_baths_are_the_trajectories_own(reactive, tmp_path):
    """The per-energy means are those of the per-trajectory rows of the HDF5 file."""
    pytest.importorskip("h5py")
    kw = dict(v=0, J=0, trajectories=25, seed=3, workers=1, chunk=10, friction=True,
              surface=dynamics.SurfaceOscillator("Cu", 300.0))
    result = dynamics.sticking(reactive, [0.5, 0.9], h5=str(tmp_path / "r.h5"), **kw)
    with dynamics.read_results(str(tmp_path / "r.h5")) as back:
        for k in range(2):
            rows = back.energy(k)
            kept = rows["outcome"] != dynamics.OUTCOMES.index("failed")
            for name in ("lattice", "electrons"):
                mean = float(np.mean(rows[f"energy_{name}"][kept]))
                assert result.bath_energy[name][k] == pytest.approx(mean, abs=1e-11)
    assert np.any(result.bath_energy["lattice"] > 0.0)  # an H2 molecule warms a copper lattice


@pytest.mark.parametrize("bad, error", [
    (dict(surface="Cu"), TypeError),
    (dict(friction=1), TypeError),
    (dict(electron_temperature=300.0), ValueError),  # without friction
    (dict(friction=True), ValueError),  # no temperature to take
    (dict(surface=dynamics.SurfaceOscillator("Xx", 300.0)), ValueError),
    (dict(surface=dynamics.SurfaceOscillator(50.0, 300.0)), ValueError),  # no Debye temperature or frequencies
    (dict(surface=dynamics.SurfaceOscillator("Cu", -1.0)), ValueError),
    (dict(surface=dynamics.SurfaceOscillator("Cu", 300.0, frequencies=(1.0, 2.0))), ValueError),
])
def test_bath_arguments_are_checked(reactive, bad, error):
    xyz, vel = _far_molecules(2)
    with pytest.raises(error):
        dynamics.run_trajectories(reactive, xyz, vel, **dict(FAR, **bad))


def test_a_dataset_without_friction_files_is_refused_for_friction(examples, tmp_path):
    pes = MoleculeSurfacePES(examples.write_reactive_dataset(str(tmp_path / "h2")).path)
    xyz, vel = _far_molecules(2)
    with pytest.raises(ValueError, match="no Friction/ files"):
        dynamics.run_trajectories(pes, xyz, vel, friction=True, electron_temperature=0.0, **FAR)


def test_friction_vanishes_above_the_grid_and_below_it_the_molecule_left_the_data(reactive):
    eta, rho = dynamics.friction_at(reactive, [[0.0, 0.0, 9.0], [0.3, 0.2, -1.5], [0.0, 0.0, 1.0]])
    assert eta[0] == 0.0 and rho[0] == 0.0
    assert np.isnan(eta[1]) and np.isnan(rho[1])
    assert eta[2] > 0.0
    xyz = np.array([[[0.0, 0.0, 1.0], [0.0, 0.0, -0.9]]])
    res = dynamics.run_trajectories(reactive, xyz, np.array([[[0, 0, -0.1], [0, 0, -0.1]]]), friction=True,
                                    electron_temperature=0.0, **FAR)
    assert dynamics.OUTCOMES[res.outcome[0]] in ("left_data",)


# ---- the Friction/ files ----------------------------------------------------------------------


def _slab(cell, c, top_fraction):
    from ase import Atoms

    a1, a2 = np.append(cell[0], 0.0), np.append(cell[1], 0.0)
    top = top_fraction[0] * a1 + top_fraction[1] * a2 + (0.0, 0.0, 8.0)
    return Atoms("Cu2", positions=[top, top + 0.5 * (a1 + a2) - (0.0, 0.0, 2.0)],
                 cell=[a1, a2, (0.0, 0.0, c)], pbc=True)


def _analytic(u, v, h):
    """electrons per cubic angstrom at the lattice fractions from the top atom and the height above it"""
    return 0.05 * (1.0 + 0.3 * np.cos(2 * np.pi * u) + 0.2 * np.sin(2 * np.pi * v)) * np.exp(-0.5 * (h / 1.5) ** 2)


def test_a_cube_file_and_a_chgcar_of_one_density_give_the_same_eta(reactive, tmp_path):
    pytest.importorskip("ase")
    from ase.calculators.vasp import VaspChargeDensity
    from ase.io.cube import write_cube

    cell = np.asarray(reactive.with_options(length="angstrom").cell)[:2, :2]
    c, shape, shift = 20.0, (10, 10, 120), (0.13, 0.27)  # the top atom off the grid's nodes
    atoms = _slab(cell, c, shift)
    i, j, k = np.meshgrid(*(np.arange(n) / n for n in shape), indexing="ij")
    rho = _analytic(i - shift[0], j - shift[1], k * c - 8.0)
    cube, chgcar = str(tmp_path / "rho.cube"), str(tmp_path / "CHGCAR")
    with open(cube, "w") as fh:
        write_cube(fh, atoms, rho * 0.529177249**3)  # electrons per bohr^3
    vasp = VaspChargeDensity(None)
    vasp.atoms, vasp.chg = [atoms], [rho]
    vasp.write(chgcar, format="chgcar")
    table = tmp_path / "eta.txt"
    table.write_text("# r_s (bohr)  eta (a.u.)\n" + "".join(f"{r} {0.5 * math.exp(-r / 2)}\n"
                                                           for r in np.arange(1.0, 10.01, 0.5)))
    rng = np.random.default_rng(0)
    points = np.column_stack([rng.uniform(-3, 3, 50), rng.uniform(-3, 3, 50), rng.uniform(-1.5, 4.0, 50)])
    got = []
    for source in (cube, chgcar):
        folder = str(tmp_path / ("from-" + os.path.basename(source)))
        shutil.copytree(reactive.path, folder, ignore=shutil.ignore_patterns("Friction"))
        assert main(["friction", folder, "--density", source, "--eta", str(table)]) == 0
        got.append(dynamics.friction_at(MoleculeSurfacePES(folder), points))
    np.testing.assert_allclose(got[0][1], got[1][1], rtol=1e-4, atol=1e-7)
    np.testing.assert_allclose(got[0][0], got[1][0], rtol=1e-3, atol=1e-8)
    inverse = np.linalg.inv(cell.T)
    u, v = inverse @ points[:, :2].T
    np.testing.assert_allclose(got[0][1], _analytic(u, v, points[:, 2]), rtol=2e-3, atol=1e-6)


def test_the_friction_command_refuses_what_does_not_fit(reactive, tmp_path, capsys):
    pytest.importorskip("ase")
    from ase.io.cube import write_cube

    cell = np.asarray(reactive.with_options(length="angstrom").cell)[:2, :2]
    wrong = _slab(cell * 1.1, 20.0, (0.0, 0.0))
    cube = str(tmp_path / "wrong.cube")
    with open(cube, "w") as fh:
        write_cube(fh, wrong, np.ones((4, 4, 20)))
    table = tmp_path / "eta.txt"
    table.write_text("1 0.5\n2 0.3\n")
    assert main(["friction", reactive.path, "--density", cube, "--eta", str(table), "--force"]) != 0
    assert "the cell vector a1" in capsys.readouterr().err
    before = open(os.path.join(reactive.path, "Friction", "density.dat")).read()
    assert main(["friction", reactive.path, "--density", cube, "--eta", str(table)]) != 0
    assert "use --force" in capsys.readouterr().err
    table.write_text("1 0.5\n2 x\n")
    assert main(["friction", reactive.path, "--density", cube, "--eta", str(table), "--force"]) != 0
    assert f"Input error in file {table}, line 2" in capsys.readouterr().err
    assert open(os.path.join(reactive.path, "Friction", "density.dat")).read() == before


@pytest.mark.parametrize("name, line, text, expected", [
    ("density.dat", 2, "12 12\n", "the file ends"),
    ("density.dat", 2, "0 12 91\n", "n1 >= 1"),
    ("density.dat", 3, None, "the length unit angstrom or bohr"),
    ("density.dat", 4, "8.0 -1.0\n", "the last plane above the first"),
    ("density.dat", 5, "x\n", "as a number"),
    ("eta.dat", 2, "1\n", "between 2 and"),
    ("eta.dat", 4, "0.5 0.1\n", "above the row before"),
    ("eta.dat", 3, "1.0 -0.2\n", "at least 0"),
])
def test_damaged_friction_files_are_refused_with_file_and_line(reactive, tmp_path, name, line, text, expected):
    folder = str(tmp_path / "h2")
    shutil.copytree(reactive.path, folder)
    path = os.path.join(folder, "Friction", name)
    lines = open(path).read().splitlines(keepends=True)
    if text is None:
        text = "furlong\n"
    if name == "density.dat" and line == 2 and text == "12 12\n":
        lines = lines[:1] + [text]  # the file ends before the counts are complete
    else:
        lines[line - 1] = text
    open(path, "w").write("".join(lines))
    with pytest.raises(libvantor.error, match=rf"Input error in file {path}, line \d+: expected .*{expected}"):
        bath.read_friction(folder)


def test_qct_runs_with_a_surface_temperature_and_friction(reactive, capsys, tmp_path):
    args = ["qct", reactive.path, "--energies", "0.6", "--trajectories", "20", "--workers", "1", "-q"]
    summary = str(tmp_path / "s0.json")
    assert main(args + ["--surface-temperature", "300", "--surface-mass", "Cu", "--friction", "--json", summary]) == 0
    assert "0.600" in capsys.readouterr().out
    surroundings = json.load(open(summary))["surroundings"]
    assert surroundings["friction"] is True and surroundings["electron_temperature"] == 300.0
    oscillator = surroundings["surface_oscillator"]
    assert oscillator["mass"] == 63.546 and oscillator["temperature"] == 300.0
    assert oscillator["frequencies_meV"] == pytest.approx([math.sqrt(0.6) * KB * 343.0 * 1e3] * 3)
    assert main(args + ["--friction"]) != 0
    assert "--friction needs --electron-temperature" in capsys.readouterr().err
    assert main(args + ["--debye-temperature", "300"]) != 0
    assert "needs --surface-temperature" in capsys.readouterr().err
