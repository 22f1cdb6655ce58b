"""libvantor build / export: datasets from computed points, every problem at once, exact round trips."""

import csv
import math
import os
import sys

import numpy as np
import pytest

import libvantor
from libvantor import _build_classify, _build_common, cli, dataset, testing
from libvantor._cli_common import _random_geometries

SMALL = dict(nr=5, nz=6, atom_nz=10, nfar=6, nisolated=10, npair=12)


def _compare(original, rebuilt, molecule, count=400, rtol=1e-12, atol=None):
    cls = libvantor.MoleculeSurfacePES if molecule else libvantor.AtomSurfacePES
    with cls(original) as a, cls(rebuilt) as b:
        xyz = _random_geometries(a, count, np.random.default_rng(7))
        ea, ga = a.evaluate(xyz)
        eb, gb = b.evaluate(xyz)
    assert np.count_nonzero(ea) > count // 5  # many points lie inside the data
    atol = 1e-3 * rtol if atol is None else atol
    assert np.all(np.abs(ea - eb) <= rtol * np.abs(ea) + atol)
    assert np.max(np.abs(ga - gb)) <= rtol * max(1.0, np.max(np.abs(ga))) + 10 * atol


@pytest.mark.parametrize(
    "symmetry, kind, fmt, options",
    [
        ("C3v", "molecule", "extxyz", {}),
        ("C4v", "molecule", "db", dict(issmooth=True, length_unit=0, energy_unit=4)),
        ("C3v", "molecule", "extxyz", dict(issmooth=True)),
        ("C6v", "molecule", "extxyz", dict(energy_unit=2)),
        ("C4v", "atom", "db", {}),
    ],
)
def test_export_then_build_gives_the_same_pes(make_dataset, tmp_path, symmetry, kind, fmt, options):
    pytest.importorskip("ase")
    extra = SMALL if kind == "molecule" else dict(nz=10, npair=12)
    ds = make_dataset(kind, symmetry, **extra, **options)
    exported = tmp_path / f"points.{fmt}"
    count = dataset.export(ds.path, exported, format=fmt)
    assert count > 0
    _check_ase_view(ds, exported, kind)
    if ds.length_unit != 1:  # the export's exact values are in bohr: a rebuild in other units is refused
        with pytest.raises(ValueError, match="the length unit cannot be angstrom"):
            dataset.build(exported, tmp_path / "other", length="angstrom")
    calls = []
    # no options: the export carries them
    result = dataset.build(exported, tmp_path / "rebuilt", progress=lambda done, total: calls.append((done, total)))
    assert calls[-1][0] == calls[-1][1] > 0  # read to the end (rows of a database, bytes of a file)
    assert all(0 <= d0 <= d1 for (d0, _), (d1, _) in zip(calls, calls[1:]))
    assert (result.symmetry, result.kind) == (symmetry, kind)
    _compare(ds.path, result.path, kind == "molecule")
    if kind == "molecule":
        _compare(ds.path, result.path, False)  # the embedded atom-surface PES as well


BOHR, HARTREE = 0.529177249, 27.2113961  # angstrom per bohr, eV per hartree


def _check_ase_view(ds, exported, kind):
    """What plain ASE reads from an export: positions in angstrom, energies in eV, matching the
    dataset's knots (the dataset's grids are in bohr and hartree, its files in its own units)."""
    import ase.io

    frames = ase.io.read(exported, index=":")
    if str(exported).endswith(".db"):  # ase.io.read leaves a database's key-value pairs out
        import ase.db

        with ase.db.connect(exported) as db:
            for f, row in zip(frames, db.select()):
                f.info.update(row.key_value_pairs)
    assert frames[0].info["vantor_structure_units"] == "angstrom eV"
    a = ds.lattice_constant
    assert np.allclose(frames[0].cell.lengths()[:2], a * BOHR, rtol=1e-12)
    if kind == "atom":
        for k, _site in enumerate(ds.atom_sites):
            got = [f for f in frames if f.info.get("vantor_kind") == "atom" and f.info["vantor_cut"] == k + 1]
            xyz, e = ds.site_points(k)
            assert np.allclose([f.positions[0] for f in got], xyz * BOHR, rtol=0, atol=1e-7)
            assert np.allclose([f.get_potential_energy() for f in got], e * HARTREE, rtol=1e-9, atol=1e-12)
            # the library, in its units of angstrom and eV, gives those energies at those positions
            # (inner knots: an end knot converted back to bohr may round to just outside the cut)
            with libvantor.AtomSurfacePES(ds.path) as pes:
                inner = [f.positions[0] for f in got[1:-1]]
                assert np.allclose(pes.evaluate(inner)[0], e[1:-1] * HARTREE, rtol=1e-9, atol=1e-12)
        return
    pes = libvantor.MoleculeSurfacePES(ds.path, outside="raise")
    to_file = libvantor.examples.energy_from_hartree(1.0, ds.energy_unit)
    for k in range(len(ds.molecule_cuts)):
        got = [f for f in frames if f.info.get("vantor_kind") == "molecule" and f.info["vantor_cut"] == k + 1]
        A, B, rr, zz, e = ds.cut_points(k)  # (nz, nr): r fastest, as export writes them
        bonds = [np.linalg.norm(f.positions[1] - f.positions[0]) for f in got]
        centres = [f.positions.mean(axis=0) for f in got]
        assert np.allclose(bonds, rr.ravel() * BOHR, rtol=0, atol=2e-8)
        assert np.allclose(centres, 0.5 * (A + B).reshape(-1, 3) * BOHR, rtol=0, atol=2e-8)
        energies = np.array([f.get_potential_energy() for f in got])
        # the exact tabulated value (the remainder of a smooth dataset) travels in the metadata
        assert np.allclose([f.info["vantor_value"] for f in got], e.ravel() * to_file, rtol=1e-12, atol=0)
        if not ds.issmooth:
            assert np.allclose(energies, e.ravel() * HARTREE, rtol=1e-9, atol=1e-12)
            continue
        # a smooth dataset's structures carry their total energy: what the library's molecule PES
        # gives at that geometry, at grid points below the switch where it reproduces the cut
        # (inner knots: an edge knot recomputed from the atoms can round to just outside the grid)
        inner = np.zeros(rr.shape, bool)
        inner[1:-1, 1:-1] = True
        below = inner & (zz <= ds.zswitchmin)
        assert np.count_nonzero(below) >= 4
        xyz = np.stack([A[below], B[below]], axis=1) * BOHR
        assert np.allclose(energies[below.ravel()], pes.evaluate(xyz)[0], rtol=1e-9, atol=1e-9)
        assert not np.allclose(energies, e.ravel() * HARTREE, rtol=1e-3)  # not the remainder
    pes.close()


def _equivalent(symmetry, a, x, y, direction, rng):
    """A random symmetry image and lattice translation of a position and bond direction."""
    ops = _build_classify._group(symmetry)
    g = ops[rng.integers(len(ops))]
    px, py = g @ np.array([x, y])
    cell = [np.array([a, 0.0]), np.array([0.0, a]) if symmetry == "C4v" else np.array([0.5 * a, 0.5 * math.sqrt(3) * a])]
    shift = rng.integers(-2, 3) * cell[0] + rng.integers(-2, 3) * cell[1]
    d = None
    if direction is not None:
        d = np.concatenate([g @ direction[:2], direction[2:]])
        if rng.random() < 0.5:
            d = -d  # atoms A and B exchanged
    return px + shift[0], py + shift[1], d


def _angles(d):
    return math.degrees(math.acos(max(-1.0, min(1.0, d[2])))), math.degrees(math.atan2(d[1], d[0]))


def _model_rows(ds, rng):
    """CSV rows of the model's energies at random images of every tabulated point (bohr, hartree)."""
    sym, a = ds.symmetry, ds.lattice_constant
    am = ds.atom_model
    rows = []
    for _name, sx, sy in ds.atom_sites:
        for z in ds.z_atom:
            x, y, _ = _equivalent(sym, a, sx * a, sy * a, None, rng)
            e, _, _, slope = am.energy_and_gradient(x, y, z)
            rows.append(dict(kind="atom", x=x, y=y, z=z, energy=float(e), slope=float(slope)))
    mm = ds.model
    for _name, u, v, theta, phi in ds.molecule_cuts:
        cx, cy = _build_common._site_xy(sym, u, v, a)
        t, p = math.radians(theta), math.radians(phi)
        d0 = np.array([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)])
        for z in ds.z_grid:
            for r in ds.r_grid:
                x, y, d = _equivalent(sym, a, cx, cy, d0, rng)
                centre = np.array([x, y, z])
                e = float(mm.energy(centre - 0.5 * r * d, centre + 0.5 * r * d))
                th, ph = _angles(d)
                rows.append(dict(kind="molecule", x=x, y=y, theta=th, phi=ph, r=r, z=z, energy=e))
    for r in ds.r_isolated:
        rows.append(dict(r=r, energy=float(mm.isolated(r)[0])))  # no height: the isolated molecule
    re = ds.r_isolated[np.argmin(np.abs(ds.r_isolated - mm.re0))]
    for z in ds.z_far:
        centre = np.array([0.0, 0.0, z])
        d = np.array([1.0, 0.0, 0.0])
        rows.append(dict(kind="far", x=0.0, y=0.0, theta=90.0, phi=0.0, r=re, z=z,
                         energy=float(mm.energy(centre - 0.5 * re * d, centre + 0.5 * re * d))))
    return rows


def _write_csv(path, rows):
    names = ["kind", "site", "x", "y", "theta", "phi", "r", "z", "energy", "slope"]
    with open(path, "w", newline="") as fh:
        w = csv.DictWriter(fh, fieldnames=names)
        w.writeheader()
        for row in rows:
            w.writerow({k: (repr(float(v)) if isinstance(v, (float, np.floating)) else v) for k, v in row.items()})


def _pair_file(ds, path):
    """Writes the pair potential table; returns its end slopes."""
    v2, dv2 = ds.atom_model.pair_potential(ds.r_pair)
    np.savetxt(path, np.column_stack([ds.r_pair, v2]), fmt="%.17g")
    return float(dv2[0]), float(dv2[-1])


@pytest.mark.parametrize("symmetry", ["C3v", "C4v"])
def test_a_table_at_symmetry_images_of_the_sites_builds_the_pes(make_dataset, tmp_path, symmetry):
    # The model's energies at random images of every site, cut and orientation (in bohr and hartree):
    # the builder finds each cut, and the PES is that of the dataset written directly from the model.
    # the isolated-molecule grid holds the bond length of the far-field table (1.4 bohr)
    ds = make_dataset("molecule", symmetry, length_unit=0, energy_unit=2, **dict(SMALL, nisolated=39))
    rows = _model_rows(ds, np.random.default_rng(3))
    _write_csv(tmp_path / "points.csv", rows)
    slopes = _pair_file(ds, tmp_path / "pair.txt")
    zs = (ds.zswitchmin, ds.zswitchmax)
    result = dataset.build(
        tmp_path / "points.csv", tmp_path / "built", symmetry=symmetry, lattice_constant=ds.lattice_constant,
        layer_spacings=ds.atom_model.layer_spacings, length="bohr", energy="hartree",
        pair_potential=str(tmp_path / "pair.txt"), pair_slopes=slopes, switch=zs,
    )
    assert result.structures == len(rows)
    # The energies at the symmetry images equal those at the sites up to rounding.
    with libvantor.MoleculeSurfacePES(ds.path, length="bohr", energy="hartree") as a, \
            libvantor.MoleculeSurfacePES(result.path, length="bohr", energy="hartree") as b:
        xyz = _random_geometries(a, 300, np.random.default_rng(5))
        ea, eb = a.evaluate(xyz)[0], b.evaluate(xyz)[0]
        assert np.max(np.abs(ea - eb)) < 1e-10 * np.max(np.abs(ea))
    with libvantor.AtomSurfacePES(ds.path, length="bohr", energy="hartree") as a, \
            libvantor.AtomSurfacePES(result.path, length="bohr", energy="hartree") as b:
        for _name, sx, sy in ds.atom_sites:
            knots = np.column_stack([np.full_like(ds.z_atom, sx), np.full_like(ds.z_atom, sy), ds.z_atom])
            knots[:, :2] *= ds.lattice_constant
            assert np.allclose(a.evaluate(knots)[0], b.evaluate(knots)[0], rtol=1e-12, atol=1e-14)


def test_every_problem_is_reported_at_once_and_nothing_is_written(make_dataset, tmp_path, capsys):
    ds = make_dataset("atom", "C4v", length_unit=0, energy_unit=2, nz=6, npair=12)
    a = ds.lattice_constant
    rows = [dict(site=name, z=z, energy=float(e))
            for k, (name, _, _) in enumerate(ds.atom_sites) for z, e in zip(*ds.site_points(k)[0][:, 2:].T, ds.site_points(k)[1])]
    rows = [row for row in rows if row["site"] != "bridge-hollow"]             # a required site with no data
    missing = next(row for row in rows if row["site"] == "hollow" and row["z"] == ds.z_atom[3])
    rows.remove(missing)                                                      # a missing grid point
    rows.append(dict(rows[0], energy=rows[0]["energy"] + 0.01))               # a duplicate with another energy
    rows.append(dict(site="top", z=11.0, energy=float("nan")))                # not finite
    rows.append(dict(x=0.1 * a, y=0.05 * a, z=ds.z_atom[0], energy=0.0))      # fits no site
    _write_csv(tmp_path / "bad.csv", rows)
    _pair_file(ds, tmp_path / "pair.txt")
    options = dict(symmetry="C4v", lattice_constant=a, layer_spacings=ds.atom_model.layer_spacings,
                   length="bohr", energy="hartree", pair_potential=str(tmp_path / "pair.txt"))
    config = tmp_path / "options.toml"  # the same options from a TOML file
    config.write_text("".join(f"{k} = {v!r}\n".replace("(", "[").replace(",)", "]").replace(")", "]")
                              for k, v in options.items()).replace("'", '"'))
    with pytest.raises(dataset.DatasetBuildError) as caught:
        dataset.build(tmp_path / "bad.csv", tmp_path / "out", config=config)
    text = "\n".join(caught.value.problems)
    n = len(rows) + 1  # the line of the last row (the header is line 1)
    assert "site 5 (bridge-hollow) has no data" in text
    assert f"the cut of site 2 (hollow): no structure at Z = {ds.z_atom[3]:.10g}" in text
    assert f"line {n - 2}: the same point of the cut of site 1 (top) as line 2 with another energy" in text
    assert f"line {n - 1}: the energy nan is not finite" in text
    assert f"line {n}: at x = {0.1 * a:.6g}, y = {0.05 * a:.6g} fits no required C4v atom-surface site" in text
    assert len(caught.value.problems) == 5
    assert not (tmp_path / "out").exists() and not [p for p in os.listdir(tmp_path) if p.startswith(".vantor")]

    # the command line prints the same list and exits 1
    argv = ["build", str(tmp_path / "bad.csv"), "-o", str(tmp_path / "out"), "--symmetry", "C4v",
            "--lattice-constant", repr(a), "--layer-spacings", repr(ds.atom_model.layer_spacings[0]),
            "--length", "bohr", "--energy", "hartree", "--pair-potential", str(tmp_path / "pair.txt")]
    assert cli.main(argv) == 1
    err = capsys.readouterr().err
    assert "5 problem(s); nothing was written" in err and "site 5 (bridge-hollow) has no data" in err
    assert not (tmp_path / "out").exists()


def test_ase_slab_structures_with_forces(make_dataset, tmp_path):
    # Structures as a DFT code leaves them: a slab of Cu atoms, the H atom above a site image, the
    # surface origin found from the top layer, the end slopes from the forces.
    pytest.importorskip("ase")
    import ase.io
    from ase.calculators.singlepoint import SinglePointCalculator

    ds = make_dataset("atom", "C6v", nz=8, npair=12)  # angstrom and eV
    am = ds.atom_model
    bohr = 0.529177249
    a = ds.lattice_constant * bohr
    rng = np.random.default_rng(11)
    slab = [[i * a + 0.5 * j * a, 0.5 * math.sqrt(3) * j * a, 10.0] for i in range(3) for j in range(3)]
    frames = []
    for _name, sx, sy in ds.atom_sites:
        for z in ds.z_atom:
            x, y, _ = _equivalent("C6v", ds.lattice_constant, sx * ds.lattice_constant, sy * ds.lattice_constant,
                                  None, rng)
            e, gx, gy, gz = am.energy_and_gradient(x, y, z)
            atoms = ase.Atoms("Cu9H", positions=slab + [[x * bohr, y * bohr, 10.0 + z * bohr]],
                              cell=[[3 * a, 0.0, 0.0], [1.5 * a, 1.5 * math.sqrt(3) * a, 0.0], [0.0, 0.0, 30.0]],
                              pbc=True)  # a 3 x 3 cell of the surface lattice
            forces = np.zeros((10, 3))
            forces[9] = -np.array([gx, gy, gz]) * (27.2113961 / bohr)
            atoms.calc = SinglePointCalculator(atoms, energy=float(e) * 27.2113961, forces=forces)
            frames.append(atoms)
    ase.io.write(tmp_path / "points.extxyz", frames)
    v2, dv2 = am.pair_potential(ds.r_pair)
    np.savetxt(tmp_path / "pair.txt", np.column_stack([ds.r_pair * bohr, v2 * 27.2113961]), fmt="%.17g")
    result = dataset.build(
        tmp_path / "points.extxyz", tmp_path / "built", symmetry="C6v", lattice_constant=a, adsorbate="H",
        origin="auto", pair_potential=str(tmp_path / "pair.txt"),
        pair_slopes=(dv2[0] * 27.2113961 / bohr, dv2[-1] * 27.2113961 / bohr), tolerance=1e-6,
    )
    assert result.kind == "atom" and result.structures == len(frames)
    # extxyz writes positions with 8 decimals: the heights agree to 1e-8 angstrom
    _compare(ds.path, result.path, False, rtol=1e-6, atol=1e-6)


def test_export_refuses_a_dataset_that_does_not_set_up(make_dataset, examples, tmp_path):
    pytest.importorskip("ase")
    ds = make_dataset("atom", "C6v", nz=6, npair=10)
    testing.corrupt(ds, ds.atom_files[2], 5, "1.0 broken")
    with pytest.raises(libvantor.error, match=f"{ds.atom_files[2]}, line 5"):
        dataset.export(ds.path, tmp_path / "points.extxyz")
    assert not (tmp_path / "points.extxyz").exists()


def test_smooth_export_refuses_an_atom_outside_the_atom_surface_data(make_dataset, tmp_path):
    """A smooth cut point whose atom lies above the top site's data has no total energy to write."""
    pytest.importorskip("ase")
    ds = make_dataset("molecule", "C3v", issmooth=True, **SMALL)
    site = os.path.join(ds.path, ds.atom_files[0])
    with open(site) as fh:
        lines = fh.read().splitlines()
    count = int(lines[0].split()[0])
    keep = count - 4  # the top cut now ends below the highest atoms of the molecule cuts
    lines[0] = f"{keep}          number of knots"
    with open(site, "w") as fh:
        fh.write("\n".join(lines[:3 + keep]) + "\n")
    libvantor.MoleculeSurfacePES(ds.path).close()  # a smooth dataset still sets up
    with pytest.raises(ValueError, match="cut 1 .*outside the atom-surface data"):
        dataset.export(ds.path, tmp_path / "points.extxyz")
    assert not (tmp_path / "points.extxyz").exists()


def test_build_shows_progress_on_a_large_input(make_dataset, tmp_path, monkeypatch, capsys):
    pytest.importorskip("ase")
    from libvantor import _cli_build

    ds = make_dataset("atom", "C4v", nz=6, npair=10)
    dataset.export(ds.path, tmp_path / "points.extxyz")
    monkeypatch.setattr(_cli_build, "BUILD_PROGRESS_BYTES", 100)
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True, raising=False)
    for quiet, out in ((False, "shown"), (True, "quiet")):
        argv = ["build", str(tmp_path / "points.extxyz"), "-o", str(tmp_path / out)] + ["-q"] * quiet
        assert cli.main(argv) == 0
        err = capsys.readouterr().err
        assert (("build [" in err and "100.0%" in err) != quiet) and ("build [" in err) != quiet


# ---------------------------------------------------------------------------
# Tables of a dataset as build input: the rows a user's CSV would hold
# ---------------------------------------------------------------------------

TABLE_COLUMNS = ("kind", "site", "x", "y", "theta", "phi", "r", "z", "energy")


def _table_of(path):
    """(options, rows, pair table) that build turns back into the dataset ``path``: the files' own
    values, as the library reads them, in the files' units."""
    t = dataset.read_files(path)
    sym = t["symmetry"]
    rows = []
    for (name, _, _), cut in zip(libvantor.examples.ATOM_SITES[sym], t["atom_cuts"]):
        rows += [dict(site=name, z=z, energy=e) for z, e in zip(cut["x"], cut["y"])]
    if t["molecule"]:
        for (name, _, _, th, ph), g in zip(libvantor.examples.MOLECULE_CUTS[sym], t["grids"]):
            nr = len(g["r"])
            rows += [dict(site=name, theta=th, phi=ph, r=r, z=z, energy=g["energy"][i + j * nr])
                     for j, z in enumerate(g["z"]) for i, r in enumerate(g["r"])]
        iso_r, iso_v = np.array(t["isolated"]["x"]), np.array(t["isolated"]["y"])
        rows += [dict(r=r, energy=v) for r, v in zip(iso_r, iso_v)]
        k = int(np.argmin(iso_v))
        rows += [dict(kind="far", x=0.0, y=0.0, theta=90.0, r=iso_r[k], z=z, energy=v + iso_v[k])
                 for z, v in zip(t["far"]["x"], t["far"]["y"])]
    names = {c: n for n, c in dataset.LENGTH_UNITS.items()}, {c: n for n, c in dataset.ENERGY_UNITS.items()}
    options = dict(symmetry=sym, lattice_constant=t["lattice_constant"], layer_spacings=t["layer_spacings"],
                   length=names[0][t["length_unit"]], energy=names[1][t["energy_unit"]],
                   pair_slopes=(t["pair"]["first_slope"], t["pair"]["last_slope"]))
    if t["molecule"]:
        options["switch"] = t["switch"]
    return options, rows, np.column_stack([t["pair"]["x"], t["pair"]["y"]])


def _write_table(tmp_path, ds_path, edit=None, name="points.csv"):
    """Writes the CSV (rows changed by ``edit(rows)``) and pair table of a dataset; returns
    (csv path, build options)."""
    options, rows, pair = _table_of(ds_path)
    if edit is not None:
        rows = edit(rows)
    path = tmp_path / name
    with open(path, "w", newline="") as fh:
        w = csv.DictWriter(fh, fieldnames=TABLE_COLUMNS)
        w.writeheader()
        for row in rows:
            w.writerow({k: repr(float(v)) if isinstance(v, (float, np.floating)) else v for k, v in row.items()})
    np.savetxt(tmp_path / "pair.txt", pair, fmt="%.17g")
    options["pair_potential"] = str(tmp_path / "pair.txt")
    return path, options


def _problems(source, tmp_path, **options):
    with pytest.raises(dataset.DatasetBuildError) as caught:
        dataset.build(source, tmp_path / "out", **options)
    assert not (tmp_path / "out").exists()
    return caught.value.problems


# ---------------------------------------------------------------------------
# C4v atom cuts end at zero
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("step_ev, warned", [(0.0, False), (0.9e-3, False), (0.08, True), (-2e-3, True)])
def test_a_c4v_atom_cut_that_does_not_end_at_zero_is_warned_about(make_dataset, tmp_path, capsys, step_ev, warned):
    # the example's cuts end at 0 to far below the tolerance; the hollow cut's top energy moves by step_ev
    ds = make_dataset("atom", "C4v", nz=6, npair=10, energy_unit=2)  # files in hartree
    step = step_ev / 27.2113961
    top = max(row["z"] for row in _table_of(ds.path)[1])

    def edit(rows):
        return [dict(row, energy=row["energy"] + step) if row["site"] == "hollow" and row["z"] == top else row
                for row in rows]

    source, options = _write_table(tmp_path, ds.path, edit)
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        dataset.build(source, tmp_path / "built", **options)
    texts = [str(w.message) for w in caught if issubclass(w.category, dataset.DatasetWarning)]
    assert len(texts) == int(warned)
    if warned:
        assert texts[0].startswith(f"the C4v atom cut of site 2 (hollow) ends at Z = {top:.10g} with the energy ")
        size = float(texts[0].split("steps by ")[1].split()[0])
        assert size == pytest.approx(abs(step), abs=1e-7)  # the model's own top energy is ~1e-8 hartree
        assert texts[0].endswith(f"hartree there (tolerance {1e-3 / 27.2113961:.3g} hartree, 0.001 eV)")
    # libvantor check says the same of the folder, and still passes
    assert cli.main(["check", str(tmp_path / "built"), "-q", "--points", "5"]) == 0
    out = capsys.readouterr().out
    assert ("warning: the C4v atom cut of site 2 (Atom/02_hollow.dat) ends at" in out) == warned
    assert out.count("warning:") == int(warned)
    # the command line's build prints the warning as one line and still writes the folder
    argv = ["build", str(source), "-o", str(tmp_path / "again"), "-q", "--symmetry", "C4v",
            "--lattice-constant", repr(options["lattice_constant"]),
            "--layer-spacings", repr(options["layer_spacings"][0]), "--energy", "hartree",
            "--pair-potential", options["pair_potential"]]
    assert cli.main(argv) == 0
    err = capsys.readouterr().err
    assert err.count("libvantor: warning: the C4v atom cut of site 2 (hollow) ends at") == int(warned)
    assert err.count("\n") == int(warned)


# ---------------------------------------------------------------------------
# Table input: mistakes that are refused, naming the line
# ---------------------------------------------------------------------------


def _header(text, old, new):
    lines = text.splitlines(True)
    lines[0] = lines[0].replace(old, new)
    return "".join(lines)


def _row(text, line, change):
    lines = text.splitlines(True)
    lines[line - 1] = change(lines[line - 1].rstrip("\n")) + "\n"
    return "".join(lines)


def _drop_column(text, name):
    rows = list(csv.reader(text.splitlines()))
    k = rows[0].index(name)
    return "".join(",".join(r[:k] + r[k + 1:]) + "\n" for r in rows)


# the header is kind,site,x,y,theta,phi,r,z,energy; line 5 is an atom row "",top,"","","","","",Z,E
TABLE_CASES = [
    ("a column named twice", lambda t: _header(t, "theta", "energy"),
     "{path}, line 1: columns 5 ('energy') and 9 ('energy') both name the column 'energy'; each column is named once"),
    ("two names of one column", lambda t: _header(t, "theta", "height"),
     "{path}, line 1: columns 5 ('height') and 8 ('z') both name the column 'z'; each column is named once"),
    ("a field more than the header", lambda t: _row(t, 5, lambda line: line + ",1.5"),
     "line 5: 10 fields, but the header (line 1) names 9 columns"),
    ("a field less than the header", lambda t: _row(t, 5, lambda line: line.rsplit(",", 1)[0]),
     "line 5: 8 fields, but the header (line 1) names 9 columns"),
    ("an empty energy", lambda t: _row(t, 5, lambda line: line.rsplit(",", 1)[0] + ","),
     "line 5: no energy (the energy field is empty)"),
    ("a height that is no number", lambda t: _row(t, 5, lambda line: ",".join(line.split(",")[:7] + ["1.5.0"] + line.split(",")[8:])),
     "line 5: the z field '1.5.0' is not a number"),
    ("no z column", lambda t: _drop_column(t, "z"),
     "{path}: the table has no z column (columns found: kind, site, x, y, theta, phi, r, energy; expected: "
     "site (or x and y), theta, phi, r, z, energy; optional kind, slope)"),
]


@pytest.mark.parametrize("label, edit, expected", TABLE_CASES, ids=[c[0] for c in TABLE_CASES])
def test_table_mistakes_are_refused_naming_the_line(make_dataset, tmp_path, label, edit, expected):
    ds = make_dataset("atom", "C4v", nz=6, npair=10)
    source, options = _write_table(tmp_path, ds.path)
    source.write_text(edit(source.read_text()))
    problems = _problems(source, tmp_path, **options)
    assert expected.format(path=source) in problems, problems
    # a bad row is left out: its site then misses that height, and nothing else is wrong
    assert len(problems) <= 2
    assert all(p == expected.format(path=source) or "no structure at Z =" in p for p in problems)


def test_one_c4v_height_that_is_off_blames_its_row_not_the_other_sites(make_dataset, tmp_path):
    ds = make_dataset("atom", "C4v", nz=6, npair=10)
    rows = _table_of(ds.path)[1]
    off = next(k for k, row in enumerate(rows) if row["site"] == "bridge")
    z = rows[off]["z"]

    source, options = _write_table(tmp_path, ds.path, lambda rows: [
        dict(row, z=row["z"] + 0.05) if k == off else row for k, row in enumerate(rows)])
    problems = _problems(source, tmp_path, **options)
    heights = ", ".join(f"{row['z']:.10g}" for row in rows if row["site"] == "top")
    assert problems == [
        f"line {off + 2}: Z = {z + 0.05:.10g} of site 3 (bridge) is a height of no other C4v site; every C4v cut "
        f"needs the same heights, and most of the sites share Z = {heights}",
        f"the cut of site 3 (bridge): no structure at Z = {z:.10g} (every C4v cut needs the heights of all others)",
    ]


def test_many_structures_at_one_point_make_one_message(make_dataset, tmp_path):
    # heights closer together than the tolerance are one height: 20 rows at one point, with
    # other energies, are counted in one message with the first few
    ds = make_dataset("atom", "C4v", nz=6, npair=10)
    rows = _table_of(ds.path)[1]
    first = rows[0]
    extra = [dict(first, z=first["z"] + k * 1e-5, energy=first["energy"] + k) for k in range(1, 21)]
    source, options = _write_table(tmp_path, ds.path, lambda rows: rows + extra)
    problems = _problems(source, tmp_path, **options)
    assert len(problems) == 1
    assert problems[0].startswith("20 structures lie at the same point of the cut of site 1 (top) as another one "
                                  "with another energy (points closer together than the tolerance are one point), "
                                  f"among them line {len(rows) + 2}: the same point of the cut of site 1 (top) as "
                                  "line 2 with another energy")
    assert problems[0].endswith("; ...") and problems[0].count("the same point of") == 4


# ---------------------------------------------------------------------------
# How low the data may reach: inside the atom-surface data, beyond the pair potential's first knot
# ---------------------------------------------------------------------------

TINY = dict(nr=4, nz=4, atom_nz=8, nfar=4, nisolated=6, npair=8, length_unit=0)  # lengths in bohr


def _cut_atoms(model, rows):
    """(row index, atom A, atom B) of every molecule cut row, placed by the model from the row's site and angles."""
    out = []
    sites = {name: (u, v) for name, u, v, _, _ in libvantor.examples.MOLECULE_CUTS[model.symmetry]}
    for k, row in enumerate(rows):
        if "theta" in row and row.get("kind") != "far":
            A, B = model.cut_atoms(*sites[row["site"]], row["theta"], row["phi"], row["r"], row["z"])
            out.append((k, np.asarray(A, float).ravel(), np.asarray(B, float).ravel()))
    return out


@pytest.mark.parametrize("symmetry", ["C3v", "C4v"])
def test_cut_points_below_the_atom_data_or_too_close_to_a_surface_atom_are_named(make_dataset, tmp_path, symmetry):
    ds = make_dataset("molecule", symmetry, **TINY)
    rows = _table_of(ds.path)[1]
    zmin = min(row["z"] for row in rows if row.get("site") and "r" not in row)
    low = min(row["z"] for row in rows if "theta" in row and row.get("kind") != "far")
    moved = [dict(row, z=row["z"] - 1.7) if "theta" in row and row.get("kind") != "far" and row["z"] == low else row
             for row in rows]
    source, options = _write_table(tmp_path, ds.path, lambda rows: moved)
    problems = _problems(source, tmp_path, **options)
    # the atoms of every row, placed independently: the model's geometry, the lattice scaled by a
    atoms = _cut_atoms(ds.model, moved)
    surface = ds.atom_model.surface_atoms()
    below = [k for k, A, B in atoms if min(A[2], B[2]) < zmin]
    r0 = ds.r_pair[0]
    near = [k for k, A, B in atoms
            if min(np.min(np.linalg.norm(surface - A, axis=1)), np.min(np.linalg.norm(surface - B, axis=1))) < r0]
    lowest = min(min(A[2], B[2]) for _, A, B in atoms)
    assert below and near
    assert len(problems) == 2, problems
    assert problems[0].startswith(f"{len(below)} molecule cut point(s) put an atom below the atom-surface data, "
                                  f"whose lowest height is Z = {zmin:.10g}: line {below[0] + 2} (cut 1 (top, theta 0")
    assert problems[0].endswith(f"; atom cuts that reach down to Z = {lowest:.6g} would admit them, or cut points "
                                f"with Z - (r/2)|cos theta| >= {zmin:.10g}")
    assert problems[1].startswith(f"{len(near)} molecule cut point(s) put an atom closer to a surface atom than the "
                                  f"first pair-potential knot R = {r0:.10g}: line {near[0] + 2} (")
    assert problems[1].endswith("or below would admit them")
    assert not any("library refuses" in p for p in problems)


def test_atom_points_closer_to_a_surface_atom_than_the_first_pair_knot_are_named(make_dataset, tmp_path):
    # the pair potential starts above the lowest top-site height: the library would stop at
    # "Error in MURII: R too small" in a file of the folder being written
    ds = make_dataset("atom", "C3v", nz=8, npair=10, length_unit=0, energy_unit=2)
    source, options = _write_table(tmp_path, ds.path)
    pair = np.loadtxt(tmp_path / "pair.txt")
    z_top = sorted(row["z"] for row in _table_of(ds.path)[1] if row["site"] == "top")
    first = z_top[0] + 0.05  # only the lowest top-site point lies closer than this to a surface atom
    start = [first, float(ds.atom_model.pair_potential(np.array([first]))[0][0])]
    np.savetxt(tmp_path / "pair.txt", np.vstack([start, pair[pair[:, 0] > first]]), fmt="%.17g")
    options.pop("pair_slopes")
    problems = _problems(source, tmp_path, **options)
    assert len(problems) == 1, problems
    assert problems[0] == (f"1 atom-surface point(s) lie closer to a surface atom than the first pair-potential knot "
                           f"R = {first:.10g}: line 2 (site 1 (top), Z = {z_top[0]:.6g}: {z_top[0]:.6g} from a "
                           f"surface atom); a pair potential that starts at R = {z_top[0]:.6g} or below would admit them")


# ---------------------------------------------------------------------------
# ASE input: structures that contradict the surface, the adsorbate or their own vantor_* keys
# ---------------------------------------------------------------------------


def _set(frame, **changes):
    for key, value in changes.items():
        if key == "energy":
            frame.calc.results["energy"] += value
        elif key == "symbols":
            frame.set_chemical_symbols(value)
        elif key == "cell":
            frame.set_cell(np.asarray(frame.cell[:]) * value)
        elif key == "move":  # (atom, displacement in angstrom)
            frame.positions[value[0]] += value[1]
        else:
            frame.info[key] = value


# an export of a C4v molecule dataset (lengths in bohr): structures 0-7 the pair potential, 8-55 the
# site cuts (8 heights each), 56-311 the 16 cuts of 4 x 4 points (72: cut 2, flat along x, at the
# lowest r and Z), 312-317 the isolated molecule, 318-321 the far field
ASE_CASES = [
    ("a position that is not a number", 10, dict(move=(0, [np.nan, 0.0, 0.0])),
     "structure 10: the positions are not finite (atom 0)"),
    ("a cell that is not the lattice", 10, dict(cell=1.1), "structure 10: its cell vector 1 ("),
    ("an adsorbate of another element", 10, dict(symbols=["Li"]),
     "structure 10: the adsorbate is Li, but that of structure 0 is H; the structures of one dataset hold one "
     "adsorbate element"),
    ("a molecule of two elements", 72, dict(symbols=["H", "O"]),
     "structure 72: the adsorbate atoms are H and O; a molecule is two atoms of one element"),
    ("an atom moved away from its vantor_z", 10, dict(move=(0, [0.0, 0.0, 0.1])),
     "structure 10: vantor_z = "),
    ("an energy that is not its vantor_value", 10, dict(energy=0.5), "structure 10: vantor_value = "),
    ("a bond that is not its vantor_r", 72, dict(move=(1, [0.1, 0.0, 0.0])), "structure 72: vantor_r = "),
    ("a site that is not its vantor_cut", 10, dict(vantor_cut=2),
     "structure 10: vantor_cut 2 contradicts its position, which fit atom-surface site 1 (tolerance 0.001, "
     "0.1 degrees)"),
    ("a cut point of another kind", 72, dict(vantor_kind="atom"),
     "structure 72: vantor_kind atom contradicts its two adsorbate atoms"),
    ("a far-field energy that is not its vantor_value", 319, dict(energy=0.5), "structure 319: vantor_value = "),
]


@pytest.fixture(scope="module")
def exported_molecule(tmp_path_factory):
    pytest.importorskip("ase")
    folder = tmp_path_factory.mktemp("exported")
    ds = libvantor.examples.write_dataset(str(folder / "ds"), "C4v", "molecule", **TINY)
    dataset.export(ds.path, folder / "points.extxyz")
    return folder / "points.extxyz"


@pytest.mark.parametrize("label, index, changes, expected", ASE_CASES, ids=[c[0] for c in ASE_CASES])
def test_ase_structures_that_contradict_the_surface_or_their_keys_are_refused(exported_molecule, tmp_path, label,
                                                                              index, changes, expected):
    import ase.io

    frames = ase.io.read(exported_molecule, index=":")
    assert frames[index].info["vantor_kind"] == ("far" if index >= 318 else "molecule" if index >= 56 else "atom")
    _set(frames[index], **changes)
    ase.io.write(tmp_path / "edited.extxyz", frames)
    problems = _problems(tmp_path / "edited.extxyz", tmp_path)
    named = [p for p in problems if p.startswith(expected)]
    assert len(named) == 1, problems
    # the structure is left out: its grid point is then missing, and nothing else is wrong
    assert all(p in named or "no structure at" in p for p in problems), problems


def test_a_value_the_library_cannot_convert_is_refused_naming_its_row(make_dataset, tmp_path):
    # in joule, 1e300 is 2.3e317 hartree: the setup of the folder would refuse it in a file build wrote
    ds = make_dataset("atom", "C4v", nz=6, npair=10, energy_unit=6)
    source, options = _write_table(tmp_path, ds.path, lambda rows: [dict(rows[0], energy=1e300)] + rows[1:])
    problems = _problems(source, tmp_path, **options)
    assert problems == ["line 2: the energy 1e+300 J overflows when converted to bohr and hartree; the library "
                        "reads no such value"]


def test_a_wrong_lattice_constant_makes_one_message_not_one_per_point(make_dataset, tmp_path):
    ds = make_dataset("atom", "C3v", nz=6, npair=10)
    source, options = _write_table(tmp_path, ds.path, lambda rows: [
        dict(kind="atom", x=0.1 + 0.01 * k, y=0.05, z=row["z"], energy=row["energy"]) for k, row in enumerate(rows)])
    problems = _problems(source, tmp_path, **options)
    off = [p for p in problems if "fit" in p]
    assert len(off) == 1
    assert off[0].startswith("60 structures do not fit exactly one atom-surface site, among them line 2: at x = 0.1, "
                             "y = 0.05 fits no required C3v atom-surface site (tolerance 0.001, 0.1 degrees); line 3:")
    assert off[0].endswith("; ...")


@pytest.mark.parametrize("kind", ["atom", "molecule"])
def test_without_a_pair_potential_the_reach_is_not_checked_and_only_that_is_reported(make_dataset, tmp_path, kind):
    ds = make_dataset(kind, "C4v", **(TINY if kind == "molecule" else dict(nz=6, npair=10)))
    source, options = _write_table(tmp_path, ds.path)
    del options["pair_potential"]
    assert _problems(source, tmp_path, **options) == [
        "no pair potential: give its table (pair_potential=FILE of R, V)"]
