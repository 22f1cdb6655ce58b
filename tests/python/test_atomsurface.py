"""Atom-surface PES end to end: datasets written by libvantor.examples in every
symmetry and several unit codes, read by the core and evaluated through
libvantor.AtomSurfacePES."""

import numpy as np
import pytest

import libvantor
from libvantor import testing

SYMMETRIES = ("C3v", "C4v", "C6v")
SITE_COUNTS = {"C3v": 10, "C4v": 6, "C6v": 7}


@pytest.mark.parametrize("symmetry", SYMMETRIES)
@pytest.mark.parametrize("units", [(0, 2), (1, 3), (1, 4), (0, 5)])
def test_tabulated_energies_are_reproduced_at_the_sites_and_knots(make_dataset, symmetry, units):
    ds = make_dataset("atom", symmetry, length_unit=units[0], energy_unit=units[1])
    pes = libvantor.AtomSurfacePES(ds.path, length="bohr", energy="hartree")
    assert len(ds.atom_sites) == SITE_COUNTS[symmetry]
    for k in range(len(ds.atom_sites)):
        xyz, expected = ds.site_points(k)
        if symmetry == "C4v":  # zero at and above the top of the grid
            xyz, expected = xyz[:-1], expected[:-1]
        energy, _ = pes.evaluate(xyz)
        scale = np.max(np.abs(expected))
        np.testing.assert_allclose(energy, expected, rtol=0, atol=1e-11 * scale, err_msg=f"site {k + 1}")


@pytest.mark.parametrize("symmetry", SYMMETRIES)
def test_caller_units_convert_energy_and_gradient(make_dataset, symmetry):
    ds = make_dataset("atom", symmetry)
    internal = libvantor.AtomSurfacePES(ds.path, length="bohr", energy="hartree")
    friendly = libvantor.AtomSurfacePES(ds.path, length="angstrom", energy="eV")
    rng = np.random.default_rng(5)
    lo, hi = ds.z_range
    xyz = np.column_stack([rng.uniform(-8, 8, 20), rng.uniform(-8, 8, 20), rng.uniform(lo + 0.5, lo + 4.0, 20)])
    e0, g0 = internal.evaluate(xyz)
    e1, g1 = friendly.evaluate(xyz * 0.529177249)
    np.testing.assert_allclose(e1, e0 * 27.2113961, rtol=1e-11, atol=1e-14)
    np.testing.assert_allclose(g1, g0 * 27.2113961 / 0.529177249, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("symmetry", SYMMETRIES)
def test_interpolation_follows_the_analytic_model(make_dataset, symmetry):
    # Between the sites and knots the PES is an interpolation of the model: close
    # to it, and with the model's gradient to the same order.
    ds = make_dataset("atom", symmetry, length_unit=0, energy_unit=2)
    pes = libvantor.AtomSurfacePES(ds.path, length="bohr", energy="hartree")
    rng = np.random.default_rng(11)
    lo, _ = ds.z_range
    a = ds.lattice_constant
    xyz = np.column_stack([rng.uniform(0, a, 40), rng.uniform(0, a, 40), rng.uniform(lo + 1.0, lo + 4.0, 40)])
    energy, gradient = pes.evaluate(xyz)
    model_e = ds.atom_model.energy(xyz[:, 0], xyz[:, 1], xyz[:, 2])
    model_g = ds.atom_model.gradient(xyz[:, 0], xyz[:, 1], xyz[:, 2])
    scale = np.max(np.abs(model_e))
    assert np.max(np.abs(energy - model_e)) < 0.02 * scale
    assert np.max(np.abs(gradient - model_g)) < 0.03 * np.max(np.abs(model_g))


@pytest.mark.parametrize(
    "symmetry, file, line, text, parts",
    [
        ("C3v", "VantorData.3D", 1, "9", ["VantorData.3D", "exactly 10 sites, found 9"]),
        ("C6v", "VantorData.3D", 1, "0", ["VantorData.3D", "exactly 7 sites, found 0"]),
        ("C4v", "Atom/intrep.dat", 3, "1", ["intrep.dat", "at least 2 knots"]),
        ("C4v", "Atom/intrep.dat", 5, "1.0 zero", ["intrep.dat", "line 5"]),
    ],
)
def test_malformed_datasets_are_refused_naming_the_file(tmp_path, examples, symmetry, file, line, text, parts):
    ds, target = testing.write_broken_dataset(str(tmp_path / "broken"), symmetry, "atom", file=file, line=line,
                                               text=text)
    with pytest.raises(libvantor.error) as info:
        libvantor.AtomSurfacePES(ds.path)
    for part in parts:
        assert part in str(info.value)


def test_square_cuts_must_share_the_knots_of_the_first_cut(make_dataset, examples):
    ds = make_dataset("atom", "C4v", length_unit=0, energy_unit=2)
    second = ds.atom_files[1]
    lines = examples.read_lines(ds, second)
    z, e = lines[5].split()[:2]
    target = testing.corrupt(ds, second, 6, f"{float(z) + 1e-9!r} {e}")
    with pytest.raises(libvantor.error) as info:
        libvantor.AtomSurfacePES(ds.path)
    assert str(info.value) == f"Input error in file {target}, line 6: Error in data for site 2"
