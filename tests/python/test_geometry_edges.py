"""Geometries at the edges of what the PES objects evaluate: knots of the data given
in another unit, lattice translations far from the origin cell, and coordinates that
cannot be evaluated at all (NaN, infinite, too far out, two atoms at one position)."""

import math
import re

import numpy as np
import pytest

import libvantor

BOHR = 0.529177249  # angstrom in one bohr, as the library converts
SYMMETRIES = ("C3v", "C4v", "C6v")


@pytest.fixture(scope="module")
def datasets(tmp_path_factory, examples):
    """An atom and a molecule dataset of every symmetry, the atom ones with their
    files in bohr and in angstrom."""
    root = tmp_path_factory.mktemp("edges")
    made = {}
    for symmetry in SYMMETRIES:
        for unit in (0, 1):
            made["atom", symmetry, unit] = examples.write_atom_dataset(
                str(root / f"atom_{symmetry}_{unit}"), symmetry, length_unit=unit
            )
        made["molecule", symmetry, 0] = examples.write_molecule_dataset(
            str(root / f"molecule_{symmetry}"), symmetry, length_unit=0
        )
    return made


# ---- knots given in angstrom ------------------------------------------------------------


@pytest.mark.parametrize("unit", [0, 1], ids=["bohr files", "angstrom files"])
@pytest.mark.parametrize("symmetry", SYMMETRIES)
def test_every_atom_knot_given_in_angstrom_reproduces_the_tabulated_energy(datasets, symmetry, unit):
    # The knots come back from angstrom a few units in the last place off; the first
    # and last knot of every cut must still be on the data, not outside it.
    ds = datasets["atom", symmetry, unit]
    pes = libvantor.AtomSurfacePES(ds.path, energy="hartree", outside="raise")
    for k in range(len(ds.atom_sites)):
        xyz, expected = ds.site_points(k)
        energy, _ = pes.evaluate(xyz * BOHR)
        if symmetry == "C4v":  # at and above the top knot of the C4v grid the energy is 0
            assert energy[-1] == 0.0
            energy, expected = energy[:-1], expected[:-1]
        scale = np.max(np.abs(expected))
        np.testing.assert_allclose(energy, expected, rtol=0, atol=1e-11 * scale, err_msg=f"site {k + 1}")


@pytest.mark.parametrize("symmetry", SYMMETRIES)
def test_every_molecule_knot_given_in_angstrom_reproduces_the_tabulated_energy(datasets, symmetry):
    # Every (r, Z) knot of every cut, edge knots included; the bond length and the
    # height recomputed from the two atoms round to either side of an edge knot.
    ds = datasets["molecule", symmetry, 0]
    pes = libvantor.MoleculeSurfacePES(ds.path, energy="hartree", outside="raise")
    for k in range(len(ds.molecule_cuts)):
        a, b, _, z, expected = ds.cut_points(k)
        below = z <= ds.zswitchmin  # above it the cut blends into the gas-phase form
        energy, _ = pes.evaluate(np.stack([a[below], b[below]], axis=-2) * BOHR)
        scale = np.max(np.abs(expected))
        np.testing.assert_allclose(energy, expected[below], rtol=0, atol=1e-11 * scale, err_msg=f"cut {k + 1}")


def test_points_clearly_beyond_an_edge_stay_outside(datasets):
    ds = datasets["atom", "C3v", 0]
    pes = libvantor.AtomSurfacePES(ds.path, length="bohr", outside="nan")
    lo, hi = ds.z_range
    z = np.array([lo * (1 - 1e-9), lo, hi, hi * (1 + 1e-9)])
    energy, _ = pes.evaluate(np.column_stack([np.zeros(4), np.zeros(4), z]))
    assert np.isnan(energy[[0, 3]]).all() and np.isfinite(energy[[1, 2]]).all()


# ---- lattice translations ---------------------------------------------------------------


@pytest.mark.parametrize("symmetry", SYMMETRIES)
def test_lattice_translations_change_the_atom_energy_only_by_rounding(tmp_path, examples, symmetry):
    # Points at lattice points, on the cell's edges and in its wedges, translated by
    # i a1 + j a2 with |i|, |j| <= 40, for lattice constants across 4.5..5.5 bohr.
    for constant in (4.5, 4.77, 5.0, 5.31, 5.5):
        ds = examples.write_atom_dataset(str(tmp_path / f"{symmetry}_{constant}"), symmetry, lattice_constant=constant)
        pes = libvantor.AtomSurfacePES(ds.path, outside="raise")
        cell = pes.cell
        z = pes.z_range[0] + 0.7
        fractions = np.array([[0, 0], [0.5, 0], [0, 0.5], [0.5, 0.5], [1, 1], [0.25, 0.75], [1 / 3, 1 / 3], [0.9, 0.1]])
        base = np.column_stack([fractions @ cell, np.full(len(fractions), z)])
        e0, g0 = pes.evaluate(base)
        i, j = np.meshgrid(np.arange(-40, 41), np.arange(-40, 41), indexing="ij")
        shifts = np.column_stack([i.ravel(), j.ravel()]) @ cell
        xyz = base[None, :, :] + np.concatenate([shifts, np.zeros((len(shifts), 1))], axis=1)[:, None, :]
        energy, gradient = pes.evaluate(xyz)
        np.testing.assert_allclose(energy, np.broadcast_to(e0, energy.shape), rtol=1e-9, atol=1e-12,
                                   err_msg=f"{symmetry} a = {constant}")
        np.testing.assert_allclose(gradient, np.broadcast_to(g0, gradient.shape), rtol=1e-7, atol=1e-9)


@pytest.mark.parametrize("symmetry", SYMMETRIES)
def test_lattice_translations_change_the_molecule_energy_only_by_rounding(datasets, symmetry):
    ds = datasets["molecule", symmetry, 0]
    pes = libvantor.MoleculeSurfacePES(ds.path, outside="raise")
    cell = pes.cell
    r = np.mean(pes.r_range)
    centres = np.array([[0, 0], [0.5, 0.5], [1, 0], [0.3, 0.6]]) @ cell
    upright = np.array([[0.0, 0.0, -0.5 * r], [0.0, 0.0, 0.5 * r]])
    flat = np.array([[-0.5 * r, 0.0, 0.0], [0.5 * r, 0.0, 0.0]])
    base = np.array([np.column_stack([np.tile(c, (2, 1)), np.full(2, 2.0)]) + bond
                     for c in centres for bond in (upright, flat)])
    e0, g0 = pes.evaluate(base)
    steps = np.array([[i, j] for i in (-40, -17, 0, 3, 40) for j in (-40, -1, 0, 29, 40)]) @ cell
    shift = np.concatenate([steps, np.zeros((len(steps), 1))], axis=1)
    energy, gradient = pes.evaluate(base[None] + shift[:, None, None, :])
    np.testing.assert_allclose(energy, np.broadcast_to(e0, energy.shape), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(gradient, np.broadcast_to(g0, gradient.shape), rtol=1e-7, atol=1e-9)


# ---- coordinates that cannot be evaluated -----------------------------------------------

NAN, INF = math.nan, math.inf
ATOM_CASES = [(axis, value) for axis in range(3) for value in (NAN, INF, -INF)] + [(0, 1e15), (1, -1e15)]
ATOM_NAMES = ["x", "y", "z"]
MOLECULE_NAMES = ["xA", "yA", "zA", "xB", "yB", "zB"]


def _good_atom(pes):
    return np.array([0.3, 0.2, pes.z_range[0] + 0.5])


def _good_molecule(pes):
    r = np.mean(pes.r_range)
    return np.array([[0.3, 0.2, 2.0 - 0.5 * r], [0.3, 0.2, 2.0 + 0.5 * r]])


@pytest.mark.parametrize("policy", ["zero", "nan", "raise"])
@pytest.mark.parametrize("kind", ["atom", "molecule"])
@pytest.mark.parametrize("symmetry", SYMMETRIES)
def test_unusable_coordinates_follow_the_outside_policy(datasets, symmetry, kind, policy):
    """Every coordinate of every symmetry set to NaN, +-inf or 1e15 (beyond 1e12 lattice
    constants, for x and y): the policy decides, in a batch and for one geometry, and a
    raised error names the geometry (counted from 0) and the coordinate."""
    ds = datasets[kind, symmetry, 0]
    cls = libvantor.AtomSurfacePES if kind == "atom" else libvantor.MoleculeSurfacePES
    pes = cls(ds.path, outside=policy)
    good = _good_atom(pes) if kind == "atom" else _good_molecule(pes)
    names = ATOM_NAMES if kind == "atom" else MOLECULE_NAMES
    cases = [(axis + 3 * atom, value) for atom in range(good.size // 3) for axis, value in ATOM_CASES]
    e_good, _ = pes.evaluate(good)
    assert math.isfinite(e_good) and e_good != 0.0
    for coordinate, value in cases:
        bad = good.copy()
        bad.reshape(-1)[coordinate] = value
        batch = np.stack([good, good, bad, good])
        if policy == "raise":
            for xyz, where in ((batch, "geometry 2 of the batch"), (bad, "the geometry")):
                with pytest.raises(libvantor.OutsideDataError) as info:
                    pes.evaluate(xyz)
                text = str(info.value)
                assert text.startswith(f"{where} cannot be evaluated: {names[coordinate]} is "), text
                assert info.value.index == (2 if xyz is batch else None)
            continue
        energy, gradient, status = pes.evaluate(batch, threads=2, return_status=True)
        assert status.tolist() == [libvantor.STATUS_INSIDE] * 2 + [libvantor.STATUS_UNUSABLE, libvantor.STATUS_INSIDE]
        assert energy[0] == energy[1] == energy[3] == e_good
        single, single_gradient = pes.evaluate(bad)
        if policy == "zero":
            assert energy[2] == 0.0 and not gradient[2].any() and single == 0.0 and not single_gradient.any()
        else:
            assert np.isnan(energy[2]) and np.isnan(gradient[2]).all() and math.isnan(single)


@pytest.mark.parametrize(
    "kind, change, message",
    [
        ("molecule", lambda g: g.__setitem__((1, slice(None)), g[0]), "its two atoms are at one position"),
        ("atom", lambda g: g.__setitem__(2, 1e308), "z is 1e+308 angstrom, too large to convert to bohr"),
        ("atom", lambda g: g.__setitem__(0, 6e12), "x is 6e+12 angstrom, more than 1e+12 lattice constants"),
    ],
)
def test_other_unusable_geometries_name_what_is_wrong(datasets, kind, change, message):
    ds = datasets[kind, "C4v", 0]
    cls = libvantor.AtomSurfacePES if kind == "atom" else libvantor.MoleculeSurfacePES
    pes = cls(ds.path, outside="raise")
    bad = _good_atom(pes) if kind == "atom" else _good_molecule(pes)
    change(bad)
    with pytest.raises(libvantor.OutsideDataError, match=re.escape(message)):
        pes.evaluate(bad)
    assert pes.evaluate(bad, outside="zero", return_status=True)[2] == libvantor.STATUS_UNUSABLE


def test_status_of_geometries_outside_the_data_and_not_reached(datasets):
    ds = datasets["atom", "C3v", 0]
    pes = libvantor.AtomSurfacePES(ds.path)
    xyz = np.tile(_good_atom(pes), (5, 1))
    xyz[1, 2] = pes.z_range[1] + 1.0  # above the data
    xyz[3, 0] = NAN
    _, _, status = pes.evaluate(xyz, return_status=True)
    assert status.dtype == np.int8
    assert status.tolist() == [0, 1, 0, 2, 0]
    with pytest.raises(libvantor.OutsideDataError, match="geometry 1 of the batch lies outside the data"):
        pes.evaluate(xyz, outside="raise")
