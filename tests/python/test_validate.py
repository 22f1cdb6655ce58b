"""Validation of a PES against held-out points, the half-grid convergence indicator and the
suggestions: every figure is checked against a direct computation on an analytic model."""

import json
import math

import numpy as np
import pytest

from libvantor import AtomSurfacePES, MoleculeSurfacePES, cli
from libvantor._build_common import _direction, _site_xy
from libvantor._datasetio import write_tables
from libvantor._export import read_files
from libvantor._halfgrid import _tables
from libvantor._validate_common import REGIONS, _bottleneck, elbow_barriers
from libvantor.dataset import half_grid, validate
from libvantor.examples import _BOHR_IN_ANGSTROM, _HARTREE_IN_EV, MOLECULE_CUTS

SITES = {"C3v": ("top", "bridge", "hcp", "fcc"), "C4v": ("top", "bridge", "hollow")}


@pytest.fixture(scope="module")
def reactive(tmp_path_factory):
    """The reactive C3v example (ångström, eV) and its analytic model."""
    from libvantor import examples

    return examples.write_reactive_dataset(str(tmp_path_factory.mktemp("re") / "h2"), "C3v")


def _model_energy(ds, xyz):
    """The analytic model's energy (eV) of geometries in ångström."""
    return np.asarray(ds.model.energy(xyz[:, 0] / _BOHR_IN_ANGSTROM, xyz[:, 1] / _BOHR_IN_ANGSTROM), float) \
        * _HARTREE_IN_EV


def _held_out_table(path, ds, pes, rng, count, below=0):
    """A CSV of held-out points at the cut sites, at random orientations, bond lengths and heights,
    with the model's energies; ``below`` more rows lie below the data.  Returns the geometries."""
    sites = {name: (u, v) for name, u, v, _, _ in MOLECULE_CUTS["C3v"]}
    rows, xyz = [], []
    for k in range(count + below):
        site = str(rng.choice(list(sites)))
        theta, phi = float(rng.uniform(0, 90)), float(rng.uniform(0, 360))
        r, z = float(rng.uniform(0.6, 1.3)), float(rng.uniform(2.2, 4.0) if k < count else 0.2)
        x, y = _site_xy("C3v", *sites[site], pes.lattice_constant)
        half = 0.5 * r * _direction(theta, phi)
        centre = np.array([x, y, z])
        xyz.append(np.stack([centre - half, centre + half]))
        rows.append((site, theta, phi, r, z))
    xyz = np.array(xyz)
    energy = _model_energy(ds, xyz)
    with open(path, "w") as fh:
        fh.write("site,theta,phi,r,z,energy\n")
        for (site, theta, phi, r, z), e in zip(rows, energy):
            fh.write(f"{site},{theta!r},{phi!r},{r!r},{z!r},{float(e)!r}\n")
    return xyz[:count], energy[:count]


def test_errors_are_those_of_a_direct_computation(reactive, tmp_path):
    pes = MoleculeSurfacePES(reactive.path)
    xyz, truth = _held_out_table(tmp_path / "points.csv", reactive, pes, np.random.default_rng(5), 300, below=4)
    report = validate(pes, tmp_path / "points.csv")
    direct = pes.evaluate(xyz)[0] - truth
    assert report.count == 304 and report.evaluated == 300
    assert report.overall.rms == pytest.approx(math.sqrt(np.mean(direct**2)), rel=1e-9)
    assert report.overall.max == pytest.approx(np.max(np.abs(direct)), rel=1e-9)
    assert report.overall.mean == pytest.approx(np.mean(direct), rel=1e-9, abs=1e-15)
    # the points below the data are counted and named by their line, never dropped silently
    assert report.outside == [f"line {k}" for k in range(302, 306)]
    # the worst point is the largest error, named by its line of the file
    k = int(np.argmax(np.abs(direct)))
    assert report.worst[0]["label"] == f"line {k + 2}"
    assert report.worst[0]["error"] == pytest.approx(direct[k], rel=1e-12)
    # regions, height bands and cuts each partition the evaluated points
    for groups in (report.regions, report.height_bands, report.cuts):
        assert sum(g.count for g in groups.values()) == 300
    assert list(report.regions) == list(REGIONS)
    assert sum(g.count * g.rms**2 for g in report.regions.values()) == pytest.approx(300 * report.overall.rms**2)
    assert all(lo <= w["z"] for w in report.worst for lo in [0.0])
    text = report.summary()
    assert "lowest barrier" in text and "outside the data: line 302" in text


def test_forces_of_an_ase_file_are_compared(reactive, tmp_path):
    ase = pytest.importorskip("ase")
    from ase.calculators.singlepoint import SinglePointCalculator
    from ase.io import write

    pes = MoleculeSurfacePES(reactive.path)
    rng = np.random.default_rng(2)
    images, xyz = [], []
    for _ in range(20):
        centre = np.array([rng.uniform(0, 2), rng.uniform(0, 2), rng.uniform(2.5, 3.5)])
        half = 0.5 * rng.uniform(0.7, 1.0) * _direction(rng.uniform(0, 90), rng.uniform(0, 360))
        pos = np.stack([centre - half, centre + half])
        e, g = pes.evaluate(pos)
        atoms = ase.Atoms("H2", positions=pos, cell=[[*pes.cell[0], 0], [*pes.cell[1], 0], [0, 0, 20]], pbc=[True, True, False])
        atoms.calc = SinglePointCalculator(atoms, energy=e + 0.01, forces=-g + 0.02)
        images.append(atoms)
        xyz.append(pos)
    write(tmp_path / "points.extxyz", images)
    report = validate(pes, tmp_path / "points.extxyz")
    assert report.evaluated == 20 and report.units == ("angstrom", "eV")
    # extended XYZ keeps about 8 decimals
    assert report.overall.mean == pytest.approx(-0.01, abs=1e-7) and report.overall.rms == pytest.approx(0.01, abs=1e-7)
    assert report.overall.force_count == 20
    assert report.overall.force_rms == pytest.approx(0.02, abs=1e-6)
    assert report.overall.force_max == pytest.approx(0.02, abs=1e-6)


def test_an_atom_dataset_has_its_own_regions(c4v_atom_dataset):
    pes = AtomSurfacePES(c4v_atom_dataset.path)
    rng = np.random.default_rng(0)
    xyz = np.column_stack([rng.uniform(0, 3, 50), rng.uniform(0, 3, 50), rng.uniform(0.6, 4.0, 50)])
    energy = pes.evaluate(xyz)[0] + 0.001 * rng.standard_normal(50)
    report = validate(pes, {"xyz": xyz, "energy": energy})
    assert list(report.regions) == ["wall", "attractive"] and report.barrier is None
    assert sum(g.count for g in report.regions.values()) == 50
    assert sum(g.count for g in report.cuts.values()) == 50


@pytest.mark.parametrize("points, message", [
    ({"xyz": np.zeros((2, 3)), "energy": [0.0, 0.0]}, "expected (n, 2, 3)"),
    ({"xyz": np.zeros((2, 2, 3)), "energy": [0.0]}, "1 values for 2 geometries"),
    ("/no/such/points.csv", "no such file"),
])
def test_refusals(reactive, points, message):
    with pytest.raises((ValueError, OSError), match=message.replace("(", r"\(").replace(")", r"\)")):
        validate(MoleculeSurfacePES(reactive.path), points)


def test_nearest_cut_sees_the_symmetry_images(reactive):
    """A geometry moved by a lattice vector or a point-group operation keeps its nearest cut."""
    pes = MoleculeSurfacePES(reactive.path)
    a1, a2 = pes.cell
    base = np.array([[[0.1, 0.05, 2.6], [0.1, 0.05, 3.4]]])  # upright, near top
    moved = base + np.array([*(a1 + 2 * a2), 0.0])
    turned = base @ np.array([[-0.5, -math.sqrt(0.75), 0], [math.sqrt(0.75), -0.5, 0], [0, 0, 1]])  # 120 degrees
    tilted = np.array([[[1.0, 0.6, 3.0], [1.6, 0.6, 3.2]]])  # nearly flat, along x
    mirrored = tilted * np.array([-1.0, 1.0, 1.0])  # the C3v mirror x -> -x
    for xyz, cut in ((base, "top 0 0"), (moved, "top 0 0"), (turned, "top 0 0")):
        report = validate(pes, {"xyz": xyz, "energy": pes.evaluate(xyz)[0]})
        assert list(report.cuts) == [cut]
    one = validate(pes, {"xyz": tilted, "energy": pes.evaluate(tilted)[0]})
    two = validate(pes, {"xyz": mirrored, "energy": pes.evaluate(mirrored)[0]})
    assert list(one.cuts) == list(two.cuts)


def test_bottleneck_finds_the_saddle_of_a_grid():
    """A valley from the top row to the dissociated end with one bump of known height."""
    e = np.full((9, 9), 5.0)
    e[4:, 2] = 0.0  # the entrance: down from the top row along column 2
    e[4, 2:] = 0.0  # then along row 4 to the last column
    e[4, 5] = 0.7  # the bump
    value, j, i = _bottleneck(e)
    assert (value, j, i) == (0.7, 4, 5)


def test_elbow_barriers_refine_with_the_grid(reactive):
    pes = MoleculeSurfacePES(reactive.path)
    coarse, gas = elbow_barriers(pes, points=40)
    fine, gas2 = elbow_barriers(pes, points=160)
    assert gas == pytest.approx(gas2, abs=1e-6)
    b0, b1 = min(coarse, key=lambda b: b.energy), min(fine, key=lambda b: b.energy)
    assert b0.cut == b1.cut and abs(b0.height - b1.height) < 0.03
    with pytest.raises(ValueError, match="points must lie"):
        elbow_barriers(pes, points=4)


def _linear_dataset(examples, tmp_path, symmetry):
    """A smooth dataset whose cut energies are bilinear in r and Z: every cubic spline through them
    is the same function, whatever its knots."""
    ds = examples.write_molecule_dataset(str(tmp_path / "base"), symmetry, issmooth=True)
    t = _tables(read_files(ds.path))
    for k, c in enumerate(t.cuts):
        zz, rr = np.meshgrid(c.z, c.r, indexing="ij")
        c.energy = 0.01 * k + 0.3 * rr - 0.2 * zz + 0.05 * rr * zz
    write_tables(str(tmp_path / "linear"), t)
    return str(tmp_path / "linear")


@pytest.mark.parametrize("symmetry", ["C3v", "C6v"])
def test_half_grid_of_a_function_the_splines_reproduce_is_zero(examples, tmp_path, symmetry):
    report = half_grid(MoleculeSurfacePES(_linear_dataset(examples, tmp_path, symmetry)), samples=300)
    assert report.knots["dropped"] > 0 and report.dropped.count == report.knots["dropped"]
    assert report.dropped.max < 1e-12 and report.random.max < 1e-12
    assert report.random.count == 300


def test_half_grid_of_a_curved_model_and_its_verdicts(reactive):
    pes = MoleculeSurfacePES(reactive.path)
    report = half_grid(pes, samples=400, seed=1)
    assert report.random.rms > 0 and report.grid_error == pytest.approx(report.random.rms / 16)
    assert sum(g.count for g in report.random_regions.values()) == 400
    assert "Held-out points tell" in report.verdict()
    again = half_grid(pes, samples=400, seed=1)
    assert again.random.rms == report.random.rms  # the seed fixes the geometries
    e = pes.evaluate(np.array([[[0.0, 0.0, 3.0], [0.0, 0.0, 3.8]]]))[0]
    far = validate(pes, {"xyz": np.array([[[0.0, 0.0, 3.0], [0.0, 0.0, 3.8]]]), "energy": e + 1.0})
    assert "angular and lateral" in report.verdict(far)
    near = validate(pes, {"xyz": np.array([[[0.0, 0.0, 3.0], [0.0, 0.0, 3.8]]]), "energy": e + report.grid_error})
    assert "refining the (r, Z) grids helps" in report.verdict(near)


def test_suggestions_rank_the_worst_cut_first(reactive):
    from libvantor._suggest import suggest

    pes = MoleculeSurfacePES(reactive.path)
    rng = np.random.default_rng(9)
    sites = {name: (u, v) for name, u, v, _, _ in MOLECULE_CUTS["C3v"]}
    xyz = []
    for site in ("top", "bridge", "hcp", "fcc") * 10:
        x, y = _site_xy("C3v", *sites[site], pes.lattice_constant)
        half = 0.5 * 0.75 * np.array([0.0, 0.0, 1.0])
        c = np.array([x, y, rng.uniform(3.0, 4.0)])
        xyz.append(np.stack([c - half, c + half]))
    xyz = np.array(xyz)
    energy = pes.evaluate(xyz)[0] + 0.001
    energy[2::4] += 0.05  # the hcp points are badly off
    report = validate(pes, {"xyz": xyz, "energy": energy})
    found = suggest(report, count=2)
    assert found[0]["cut"] == "hcp 0 0" and found[0]["source"] == "held-out" and found[0]["rank"] == 1
    assert found[0]["rms"] == pytest.approx(0.051, rel=1e-6)
    assert found[0]["z_range"][0] >= 3.0 and found[0]["z_range"][1] <= 4.0
    with pytest.raises(ValueError, match="needs a validation report"):
        suggest()


def test_command_line(reactive, tmp_path, capsys):
    pes = MoleculeSurfacePES(reactive.path)
    _held_out_table(tmp_path / "points.csv", reactive, pes, np.random.default_rng(1), 40)
    out = tmp_path / "report.json"
    argv = ["validate", reactive.path, str(tmp_path / "points.csv"), "--half-grid", "--samples", "100",
            "--suggest", "3", "--json", str(out)]
    assert cli.main(argv) == 0
    text = capsys.readouterr().out
    assert "40 of 40 points evaluated" in text and "half grid:" in text and "1. " in text
    saved = json.loads(out.read_text())
    assert saved["validation"]["evaluated"] == 40 and len(saved["suggestions"]) == 3
    assert saved["half_grid"]["random"]["count"] == 100 and saved["half_grid"]["verdict"]
    before = out.read_text()
    assert cli.main(argv) == 1  # an existing file needs --force
    assert "exists (use --force" in capsys.readouterr().err and out.read_text() == before
    assert cli.main(["validate", reactive.path]) == 1
    assert "give POINTS" in capsys.readouterr().err


def test_plot_is_drawn(reactive, tmp_path):
    pytest.importorskip("matplotlib")
    pes = MoleculeSurfacePES(reactive.path)
    _held_out_table(tmp_path / "points.csv", reactive, pes, np.random.default_rng(1), 30)
    png = tmp_path / "parity.png"
    assert cli.main(["validate", reactive.path, str(tmp_path / "points.csv"), "--plot", str(png), "-q"]) == 0
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
