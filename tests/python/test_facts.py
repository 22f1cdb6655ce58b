"""The unit and symmetry facts the extension exports are the core's: the unit
codes and factors the conversions apply, and the cut counts setup demands."""

import numpy as np
import pytest
from conftest import examples_module as ex

import libvantor
from libvantor import _facts, cli

# The unit codes of the library with their output factors (number of the unit in one internal unit).
UNITS = [
    (0, "length", "bohr", 1.0), (1, "length", "angstrom", 0.529177249),
    (2, "energy", "hartree", 1.0), (3, "energy", "eV", 27.2113961), (4, "energy", "kcal/mol", 627.50956),
    (5, "energy", "kJ/mol", 2625.49999904), (6, "energy", "J", 4.35974434e-18),
    (7, "mass", "electron mass", 1.0), (8, "mass", "proton mass", 1 / 1836.153),
    (9, "mass", "u", 1 / 1822.88839), (10, "mass", "kg", 9.10938291e-31),
    (11, "time", "atomic time", 1.0), (12, "time", "ps", 2.418884e-05), (13, "time", "fs", 0.02418884),
]


def test_unit_table_holds_every_code_with_its_exact_factor():
    assert list(libvantor._libvantor._facts["units"]) == UNITS
    assert _facts.INTERNAL_UNITS == (0, 2, 7, 11)
    assert _facts.FRIENDLY_UNITS == (1, 3, 7, 12)
    assert libvantor.LENGTH_UNITS == {"bohr": 0, "angstrom": 1}
    assert libvantor.ENERGY_UNITS == {"hartree": 2, "eV": 3, "kcal/mol": 4, "kJ/mol": 5, "J": 6}


@pytest.mark.parametrize("energy", ["hartree", "eV", "kcal/mol", "kJ/mol", "J"])
def test_the_exported_factors_are_the_ones_the_evaluation_applies(c3v_atom_dataset, energy):
    xyz = [0.3, 0.2, 2.5]  # bohr
    ref = libvantor.AtomSurfacePES(c3v_atom_dataset.path, length="bohr", energy="hartree").evaluate(xyz)[0]
    other = libvantor.AtomSurfacePES(c3v_atom_dataset.path, length="bohr", energy=energy).evaluate(xyz)[0]
    factor = _facts.UNIT_FACTORS[libvantor.ENERGY_UNITS[energy]][1]
    assert other == ref * factor


def test_symmetry_table_matches_the_data_each_symmetry_needs():
    assert _facts.SYMMETRIES == ("C3v", "C4v", "C6v")
    assert _facts.SYMMETRY_NAMES == {3: "C3v", 4: "C4v", 6: "C6v"}
    assert _facts.SKEWING_ANGLES == {"C3v": 60.0, "C4v": 90.0, "C6v": 60.0}
    assert _facts.REQUIRED_LAYERS == {"C3v": 4, "C4v": 2, "C6v": 1}
    # The example writer lists the required sites and cuts of each symmetry on its own.
    for name in _facts.SYMMETRIES:
        assert _facts.REQUIRED_SITES[name] == len(ex.ATOM_SITES[name])
        assert _facts.REQUIRED_CUTS[name] == len(ex.MOLECULE_CUTS[name])
    # the command line keeps no copy: its check is the library's setup in its collecting mode
    assert not any(hasattr(cli, name) for name in ("REQUIRED_CUTS", "_REQUIRED_CUTS", "_FreeFormat"))


@pytest.mark.parametrize("symmetry", ["C3v", "C4v", "C6v"])
def test_lattice_vectors_are_the_cell_of_the_pes_objects(c3v_atom_dataset, symmetry):
    (a1x, a1y), (a2x, a2y) = _facts.LATTICE_VECTORS[symmetry]
    angle = np.radians(_facts.SKEWING_ANGLES[symmetry])
    assert (a1x, a1y) == (1.0, 0.0)
    assert a2x == pytest.approx(np.cos(angle), abs=1e-15) and a2y == pytest.approx(np.sin(angle), abs=1e-15)
    # the exact doubles of the cell (a1 = a (1, 0), a2 = a (1/2, sqrt(3)/2) or a (0, 1)) at a = 1
    expected = {"C4v": ((1.0, 0.0), (0.0, 1.0))}.get(symmetry, ((1.0, 0.0), (0.5, 0.8660254037844386)))
    assert _facts.LATTICE_VECTORS[symmetry] == expected
    if symmetry == "C3v":  # and the cell of a record, at its lattice constant
        pes = libvantor.AtomSurfacePES(c3v_atom_dataset.path, length="bohr", energy="hartree")
        a = pes.lattice_constant
        assert np.array_equal(pes.cell, np.array(_facts.LATTICE_VECTORS[symmetry]) * a)


@pytest.mark.parametrize("symmetry", ["C3v", "C4v", "C6v"])
def test_lattice_points_are_the_doubles_the_writers_have_always_produced(symmetry):
    # the dataset writers place sites and cells with lattice_point: on the hexagonal lattice
    # a (u + v/2) and a v sqrt(3)/2 in that order of operations, on the square one a u and
    # a v, so that stored example datasets and builder outputs stay the same bit for bit
    rng = np.random.default_rng(7)
    u, v = rng.uniform(-3.0, 3.0, 500), rng.uniform(-3.0, 3.0, 500)
    a = 5.25
    x, y = _facts.lattice_point(symmetry, u, v, a)
    s3 = np.sqrt(3.0)
    if symmetry == "C4v":
        assert np.array_equal(x, a * u) and np.array_equal(y, a * v)
    else:
        assert np.array_equal(x, a * (u + 0.5 * v)) and np.array_equal(y, a * v * (s3 / 2.0))
    (a1x, a1y), (a2x, a2y) = _facts.LATTICE_VECTORS[symmetry]
    assert np.allclose(x, a * (u * a1x + v * a2x), rtol=0, atol=1e-13)
    assert np.allclose(y, a * (u * a1y + v * a2y), rtol=0, atol=1e-13)
    # the inverse, in units of a: the same doubles as x - y/sqrt3, 2y/sqrt3 (square: x, y)
    uu, vv = _facts.lattice_coordinates(symmetry, x / a, y / a)
    if symmetry == "C4v":
        assert np.array_equal(uu, x / a) and np.array_equal(vv, y / a)
    else:
        assert np.array_equal(uu, x / a - (y / a) / s3) and np.array_equal(vv, 2.0 * (y / a) / s3)
    assert np.allclose(uu, u, rtol=0, atol=1e-13) and np.allclose(vv, v, rtol=0, atol=1e-13)


@pytest.mark.parametrize("symmetry", ["C3v", "C4v", "C6v"])
def test_setup_refuses_one_cut_fewer_than_the_table_requires(tmp_path, symmetry):
    ds = ex.write_molecule_dataset(str(tmp_path / "m"), symmetry)
    path = tmp_path / "m" / "VantorData.6D"
    lines = path.read_text().splitlines()
    count = int(lines[0].split()[0])
    assert count == _facts.REQUIRED_CUTS[symmetry]
    lines[0] = lines[0].replace(str(count), str(count - 1), 1)
    path.write_text("\n".join(lines[: 1 + count - 1] + lines[1 + count:]) + "\n")
    with pytest.raises(libvantor.error, match=f"needs {count}"):
        libvantor.MoleculeSurfacePES(ds.path)


@pytest.mark.parametrize("symmetry", ["C3v", "C4v"])
def test_setup_refuses_a_slab_one_layer_short_of_the_table(tmp_path, symmetry):
    ds = ex.write_atom_dataset(str(tmp_path / "a"), symmetry)
    path = tmp_path / "a" / "VantorData"
    lines = path.read_text().splitlines()
    layers = _facts.REQUIRED_LAYERS[symmetry]
    assert int(lines[3].split()[0]) == layers
    lines[3] = f"{layers - 1}          number of layers"
    lines[4] = " ".join(lines[4].split()[: layers - 2]) + "          layer spacings"
    path.write_text("\n".join(lines) + "\n")
    with pytest.raises(libvantor.error, match="VantorData"):
        libvantor.AtomSurfacePES(ds.path)
    lines[3] = f"{layers}          number of layers"  # the table's count sets up
    path.write_text("\n".join(lines[:4]) + "\n" + "2.0 " * (layers - 1) + "\n0.0 0.0\n")
    assert libvantor.AtomSurfacePES(ds.path).symmetry == symmetry
