"""Minimum-energy paths, barriers and saddles (libvantor.barriers, ``libvantor barrier``,
``libvantor plot --mep/--map/--csv``), checked against saddles solved independently:
SciPy's root finder on the analytic formulas and on the dataset's own energies."""

import csv
import json
import math

import numpy as np
import pytest

from libvantor import MoleculeSurfacePES, barriers, cli, examples

optimize = pytest.importorskip("scipy.optimize")

BOHR = examples.LENGTH_FACTORS[1][1]  # angstrom in one bohr
HARTREE = examples.ENERGY_FACTORS[3][1]  # eV in one hartree


def _weak_atom(symmetry="C3v"):
    """The atom-surface model of write_reactive_dataset."""
    return examples.AtomSurfaceModel(symmetry=symmetry, lattice_constant=5.25, depth=1e-4, alpha=0.6, z0=3.0,
                                     pair_a=1e-4, pair_b=1.0, pair_cutoff=6.0)


@pytest.fixture(scope="module")
def reactive(tmp_path_factory):
    return examples.write_reactive_dataset(str(tmp_path_factory.mktemp("barrier") / "h2"))


@pytest.fixture(scope="module")
def pes(reactive):
    return MoleculeSurfacePES(reactive.path)


# ---- the solvers on analytic functions ------------------------------------------------------------


def muller_brown(p):
    """The Mueller-Brown surface and its analytic gradient."""
    a = np.array([-200.0, -100.0, -170.0, 15.0])
    b = np.array([-1.0, -1.0, -6.5, 0.7])
    c = np.array([0.0, 0.0, 11.0, 0.6])
    d = np.array([-10.0, -10.0, -6.5, 0.7])
    x0 = np.array([1.0, 0.0, -0.5, -1.0])
    y0 = np.array([0.0, 0.5, 1.5, 1.0])
    x, y = p[:, :1] - x0, p[:, 1:] - y0
    t = a * np.exp(b * x**2 + c * x * y + d * y**2)
    return t.sum(axis=1), np.stack([(t * (2 * b * x + c * y)).sum(axis=1), (t * (c * x + 2 * d * y)).sum(axis=1)],
                                   axis=-1)


def reactive_elbow(u, v, theta, phi):
    """The reactive model's elbow (angstrom, eV) from its analytic formula, with a central-difference gradient."""
    model = examples.ReactiveModel(atom=_weak_atom())
    cell = np.array([[1.0, 0.0], [0.5, math.sqrt(3.0) / 2.0]]) * 5.25 * BOHR
    centre = u * cell[0] + v * cell[1]
    t, f = math.radians(theta), math.radians(phi)
    axis = np.array([math.sin(t) * math.cos(f), math.sin(t) * math.sin(f), math.cos(t)])

    def energy(p):
        mid = np.stack([np.full(len(p), centre[0]), np.full(len(p), centre[1]), p[:, 1]], axis=-1)
        half = 0.5 * p[:, :1] * axis
        return model._energy((mid - half) / BOHR, (mid + half) / BOHR) * HARTREE

    def function(p):
        p = np.asarray(p, float).reshape(-1, 2)
        h = 1e-6
        dr = (energy(p + [h, 0]) - energy(p - [h, 0])) / (2 * h)
        dz = (energy(p + [0, h]) - energy(p - [0, h])) / (2 * h)
        return energy(p), np.stack([dr, dz], axis=-1)

    return function


CASES = {
    # name: (function, start, end, a guess of the saddle for SciPy, bounds, the string's tolerance)
    # (the Mueller-Brown surface's energies and curvatures are some 100 times those of the elbows in eV)
    "muller-brown": (muller_brown, (-0.558224, 1.441726), (0.623499, 0.028038), (-0.8, 0.6), None, 0.5),
    "reactive-hcp": (reactive_elbow(1 / 3, 1 / 3, 90.0, 0.0), (0.741, 5.3), (3.2, 2.8), (0.8, 2.9),
                     [(0.4, 3.2), (2.0, 5.3)], 0.02),
    "reactive-bridge": (reactive_elbow(0.5, 0.0, 90.0, 0.0), (0.741, 5.3), (3.2, 2.8), (0.78, 3.0),
                        [(0.4, 3.2), (2.0, 5.3)], 0.02),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_string_and_saddle_search_find_the_analytic_saddle(case):
    function, start, end, guess, bounds, tolerance = CASES[case]
    corner = (start[0], end[1]) if bounds else None
    initial = None if corner is None else [start, corner, end]
    path = barriers.minimum_energy_path(function, start, end, images=41, bounds=bounds, initial=initial,
                                        tolerance=tolerance)
    assert path.converged
    top = path.highest
    saddle = barriers.saddle_search(function, path.points[top], guess=path.points[top + 1] - path.points[top - 1])
    exact = optimize.root(lambda p: function(np.array([p]))[1][0], guess, tol=1e-13)
    assert exact.success
    exact_energy = float(function(np.array([exact.x]))[0][0])
    assert saddle.converged and saddle.negative_eigenvalues == 1
    assert np.abs(saddle.point - exact.x).max() < 0.01
    assert abs(saddle.energy - exact_energy) < 1e-3
    # the string passes the saddle: its highest image lies near it, not above it
    assert np.linalg.norm(path.points[top] - exact.x) < 2.5 * np.linalg.norm(path.points[1] - path.points[0])
    assert path.energies[top] <= exact_energy + 1e-3


def test_saddle_search_leaves_a_higher_order_saddle():
    # E = -x^2 - y^2 / 2 + y^4 / 4 at the origin has two negative modes; the first-order
    # saddles are at y = +-1, x = 0.  A start on the symmetric point must reach one.
    def function(p):
        x, y = p[:, 0], p[:, 1]
        return -x**2 - 0.5 * y**2 + 0.25 * y**4, np.stack([-2 * x, -y + y**3], axis=-1)

    saddle = barriers.saddle_search(function, [0.0, 0.0])
    assert saddle.converged and saddle.negative_eigenvalues == 1
    assert abs(abs(saddle.point[1]) - 1.0) < 1e-4 and abs(saddle.point[0]) < 1e-4


@pytest.mark.parametrize("call, message", [
    (lambda: barriers.minimum_energy_path(muller_brown, [0, 0], [1, 1], images=2), "images must be an int"),
    (lambda: barriers.minimum_energy_path(muller_brown, [0, 0], [1, 1], max_iterations=10**9), "max_iterations"),
    (lambda: barriers.site_position("C3v", "hollow"), "unknown site 'hollow' for C3v"),
    (lambda: barriers.site_position("C4v", "0.5,nan"), "must be finite"),
])
def test_bad_arguments_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()


# ---- elbows of a dataset --------------------------------------------------------------------------


def _dataset_saddle(pes, u, v, theta, phi, guess):
    """The elbow's saddle from the PES's energies alone: SciPy's root of the central-difference
    gradient in (r, Z), positions built here from the lattice vectors."""
    centre = u * pes.cell[0] + v * pes.cell[1]
    t, f = math.radians(theta), math.radians(phi)
    axis = np.array([math.sin(t) * math.cos(f), math.sin(t) * math.sin(f), math.cos(t)])

    def energy(r, z):
        mid = np.array([centre[0], centre[1], z])
        return float(pes.evaluate([mid - 0.5 * r * axis, mid + 0.5 * r * axis])[0])

    h = 1e-5

    def gradient(p):
        r, z = p
        return [(energy(r + h, z) - energy(r - h, z)) / (2 * h), (energy(r, z + h) - energy(r, z - h)) / (2 * h)]

    found = optimize.root(gradient, guess, tol=1e-12)
    assert found.success
    return found.x, energy(*found.x)


@pytest.mark.parametrize("site, u, v, guess, model_guess", [
    ("hcp", 1 / 3, 1 / 3, (0.8, 2.9), (0.8, 2.9)),
    ("top", 0.0, 0.0, (0.85, 3.17), (0.85, 3.17)),
])
def test_elbow_barrier_of_a_dataset(pes, site, u, v, guess, model_guess):
    result = barriers.elbow_barrier(pes, site, 90.0, 0.0)
    assert result.activated and result.maximum == "saddle" and result.negative_eigenvalues == 1
    position, energy = _dataset_saddle(pes, u, v, 90.0, 0.0, guess)
    assert np.abs(np.array(result.position) - position).max() < 0.01
    assert abs(result.barrier - (energy - result.reference)) < 1e-3
    # the reference is the gas-phase minimum far from the surface: the PES's energy there, least in r
    rg, zg = result.gas_phase
    assert zg == pytest.approx(pes.z_range[1]) and result.entrance[1] == pytest.approx(pes.switch_range[1])
    far = [float(pes.evaluate([[0.0, 0.0, zg], [rg + d, 0.0, zg]])[0]) for d in (0.0, 1e-3, -1e-3)]
    assert result.reference == pytest.approx(far[0], abs=1e-12) and far[0] < min(far[1:])
    # and the data reproduce the model's saddle to their interpolation error, from its gas-phase
    # minimum -De at re
    model = examples.ReactiveModel(atom=_weak_atom())
    assert rg == pytest.approx(model.re, abs=1e-3) and result.reference == pytest.approx(-model.De, abs=1e-3)
    function = reactive_elbow(u, v, 90.0, 0.0)
    exact = optimize.root(lambda p: function(np.array([p]))[1][0], model_guess, tol=1e-13)
    assert np.abs(np.array(result.position) - exact.x).max() < 0.02
    assert abs(result.barrier - (function(np.array([exact.x]))[0][0] + model.De)) < 0.02


def test_non_activated_elbow_and_outside_the_data(tmp_path):
    # Without the repulsion of the intact molecule, the path falls all the way from the gas phase.
    model = examples.ReactiveModel(atom=_weak_atom(), A0=0.0)
    flat = MoleculeSurfacePES(examples.write_reactive_dataset(str(tmp_path / "flat"), model=model).path)
    result = barriers.elbow_barrier(flat, "hcp", 90.0, 0.0)
    assert not result.activated and result.maximum == "entrance"
    assert result.barrier is None and result.position is None and result.geometry() is None
    assert result.path_energies.max() <= result.path_energies[0] + barriers.NON_ACTIVATED_TOLERANCE
    assert result.dissociated < -0.3
    with pytest.raises(barriers.OutsideElbowError, match="corner r = 0.4 A, Z = 1 A lies outside the data"):
        barriers.elbow(flat, "hcp", 90.0, 0.0, z=(1.0, 3.0))


def test_six_dimensional_saddle_has_one_negative_mode(pes):
    best = barriers.elbow_barrier(pes, "hcp", 90.0, 0.0)
    saddle = barriers.refine_saddle(pes, best.geometry(), guess=best.direction())
    assert saddle.converged and saddle.negative_eigenvalues == 1
    # the Hessian by central differences of the PES's gradient, computed here
    x = saddle.point.reshape(6)
    h = 1e-4
    shifted = np.concatenate([x + h * np.eye(6), x - h * np.eye(6)]).reshape(12, 2, 3)
    energy, gradient = pes.evaluate(shifted)
    g = gradient.reshape(12, 6)
    hessian = (g[:6] - g[6:]) / (2 * h)
    eigenvalues = np.linalg.eigvalsh(0.5 * (hessian + hessian.T))
    assert np.count_nonzero(eigenvalues < 0) == 1
    assert np.abs(pes.evaluate(x.reshape(2, 3))[1]).max() < 1e-3
    # relaxing the other four coordinates lowers the elbow's barrier, never raises it
    assert saddle.energy - best.reference <= best.barrier + 1e-6


def test_maps_are_periodic_over_the_cell(pes):
    x, y, energy = barriers.energy_map(pes, 0.9, 2.6, 60.0, 20.0, points=13)
    assert np.isfinite(energy).all() and energy.std() > 1e-3  # the map varies over the cell
    assert np.allclose(energy[0], energy[-1], atol=1e-9) and np.allclose(energy[:, 0], energy[:, -1], atol=1e-9)
    assert np.allclose([x[0, -1], y[0, -1]], pes.cell[0]) and np.allclose([x[-1, 0], y[-1, 0]], pes.cell[1])
    _, _, heights = barriers.barrier_map(pes, 90.0, 0.0, points=3)
    assert heights[0, 0] == pytest.approx(barriers.elbow_barrier(pes, "top", 90.0, 0.0, images=21).barrier)
    assert heights[0, 1] == pytest.approx(barriers.elbow_barrier(pes, "0.5,0", 90.0, 0.0, images=21).barrier)


# ---- the command line -------------------------------------------------------------------------------


def run(capsys, *argv):
    status = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


def test_barrier_command_one_elbow_and_json(reactive, pes, tmp_path, capsys):
    target = tmp_path / "hcp.json"
    status, out, _ = run(capsys, "barrier", reactive.path, "--site", "hcp", "--json", target)
    assert status == 0
    expected = barriers.elbow_barrier(pes, "hcp", 90.0, 0.0)
    assert f"barrier: {expected.barrier:.4f} eV at r = {expected.position[0]:.4f} A" in out
    assert "reference: the gas-phase minimum far from the surface" in out
    assert "1 negative Hessian eigenvalue(s)" in out
    saved = json.loads(target.read_text())
    assert saved["cuts"][0]["barrier_eV"] == pytest.approx(expected.barrier, abs=1e-9)
    assert saved["saddle"]["negative_eigenvalues"] == 1
    assert saved["lowest"]["barrier_eV"] == pytest.approx(saved["saddle"]["barrier_eV"])
    assert saved["lowest"]["barrier_eV"] < expected.barrier
    status, _, err = run(capsys, "barrier", reactive.path, "--site", "hcp", "--json", target)
    assert status == 1 and "exists (use --force to overwrite it)" in err
    assert json.loads(target.read_text()) == saved


def test_barrier_command_table_of_every_cut(reactive, pes, capsys):
    status, out, _ = run(capsys, "barrier", reactive.path, "--all", "--no-saddle", "--images", "15")
    assert status == 0
    rows = [line.split() for line in out.splitlines() if line[:4].strip().isdigit()]
    assert [(float(r[2]), float(r[3])) for r in rows] == [(c["theta"], c["phi"]) for c in pes.cuts]
    by_cut = {(r[1], r[2], r[3]): r for r in rows}
    assert by_cut[("hcp", "90", "0")][-1] == "saddle" and by_cut[("top", "0", "0")][4] != "none"
    assert "lowest barrier found" in out


@pytest.mark.parametrize("argv, message", [
    (["--all", "--site", "top"], "give either --site NAME"),
    ([], "give either --site NAME"),
    (["--site", "hollow"], "unknown site 'hollow' for C3v"),
    (["--site", "top", "--z", "1:3"], "lies outside the data"),
    (["--site", "top", "--r", "2:1"], "--r: MAX must lie above MIN"),
    (["--all", "--theta", "45"], "--all takes every cut"),
    (["--site", "top", "--json", "."], "is a folder"),
])
def test_barrier_command_refusals(reactive, capsys, argv, message):
    status, _, err = run(capsys, "barrier", reactive.path, *argv)
    assert status == 1 and message in err


def test_barrier_command_refuses_an_atom_dataset(tmp_path, capsys):
    atom = examples.write_atom_dataset(str(tmp_path / "h"), "C4v")
    status, _, err = run(capsys, "barrier", atom.path, "--site", "top")
    assert status == 1 and "needs a molecule-surface dataset" in err


def _read_csv(path):
    with open(path, newline="") as fh:
        rows = list(csv.reader(fh))
    return rows[0], np.array([[float(x) for x in row] for row in rows[1:]])


def test_plot_csv_round_trips_the_plotted_numbers(reactive, pes, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    png, table = tmp_path / "e.png", tmp_path / "e.csv"
    status, out, _ = run(capsys, "plot", reactive.path, "--site", "hcp", "--mep", "--points", "9", "-o", png,
                         "--csv", table, "-q")
    expected = barriers.elbow_barrier(pes, "hcp", 90.0, 0.0)
    assert status == 0 and f"barrier {expected.barrier:.6g} eV" in out and png.read_bytes()[:4] == b"\x89PNG"
    header, values = _read_csv(table)
    assert header == ["r_angstrom", "Z_angstrom", "energy_eV"] and values.shape == (81, 3)
    cut = barriers.elbow(pes, "hcp", 90.0, 0.0)
    assert np.array_equal(values[:, 2], cut(values[:, :2])[0])  # every digit: the very doubles
    status, _, err = run(capsys, "plot", reactive.path, "--points", "5", "-o", png, "--csv", table, "-q")
    assert status == 1 and "exists (use --force" in err and len(_read_csv(table)[1]) == 81
    status, _, _ = run(capsys, "plot", reactive.path, "--points", "5", "-o", png, "--csv", table, "-q", "--force")
    assert status == 0 and len(_read_csv(table)[1]) == 25
    assert sorted(p.name for p in tmp_path.iterdir()) == ["e.csv", "e.png"]  # no temporary file left
    # in other units: the same barrier, and the grid in those units
    status, out, _ = run(capsys, "plot", reactive.path, "--site", "hcp", "--mep", "--points", "5", "-o", png,
                         "--csv", tmp_path / "atomic.csv", "--length", "bohr", "--energy", "hartree", "-q")
    assert status == 0 and f"barrier {expected.barrier / HARTREE:.6g} hartree" in out
    assert f"r = {expected.position[0] / BOHR:.6g}, Z = {expected.position[1] / BOHR:.6g} bohr" in out
    header, atomic = _read_csv(tmp_path / "atomic.csv")
    assert header == ["r_bohr", "Z_bohr", "energy_hartree"]
    assert np.allclose(atomic[:, 2] * HARTREE, cut(atomic[:, :2] * BOHR)[0], rtol=1e-10, atol=1e-12)


def test_plot_map_csv_is_periodic(reactive, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    table = tmp_path / "map.csv"
    status, _, _ = run(capsys, "plot", reactive.path, "--map", "--r", "0.9", "--z", "2.6", "--theta", "60",
                       "--phi", "20", "--points", "11", "-o", tmp_path / "map.png", "--csv", table, "-q")
    assert status == 0
    header, values = _read_csv(table)
    assert header == ["u", "v", "x_angstrom", "y_angstrom", "energy_eV"]
    energy = values[:, 4].reshape(11, 11)
    assert np.allclose(energy[0], energy[-1], atol=1e-9) and np.allclose(energy[:, 0], energy[:, -1], atol=1e-9)
    for argv, message in [(["--map"], "--map needs --r"), (["--barrier"], "give it with --map"),
                          (["--map", "--barrier", "--points", "30"], "above the largest allowed value 25"),
                          (["--map", "--mep"], "does not go with --map")]:
        status, _, err = run(capsys, "plot", reactive.path, "-o", tmp_path / "x.png", *argv)
        assert status == 1 and message in err


def test_ctrl_c_stops_the_table_keeping_the_rows_done(reactive, tmp_path):
    import os
    import signal
    import subprocess
    import sys

    target = tmp_path / "all.json"
    process = subprocess.Popen([sys.executable, "-m", "libvantor.cli", "barrier", reactive.path, "--all", "--json",
                                str(target)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env=dict(os.environ, PYTHONUNBUFFERED="1"))
    try:
        lines = []
        while not (lines and lines[-1][:4].strip() == "1"):
            line = process.stdout.readline()
            assert line, "the command ended before its first row"
            lines.append(line)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
    finally:
        process.kill()
    assert process.returncode == 130 and "interrupted" in err and "Traceback" not in err
    rows = [line for line in lines + out.splitlines() if line[:4].strip().isdigit()]
    assert 1 <= len(rows) < 29 and not target.exists()
