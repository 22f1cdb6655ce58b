"""Data that a setup must refuse, and text it must read.

Each case writes a small dataset with ``libvantor.examples``, damages one file
in a way the old reader accepted silently (or reported without naming the
file), and requires libvantor.error with the exact file, the line and the
reason.  Then: a byte-order mark is skipped, bytes that are not UTF-8 (in a
file or in the dataset path) give libvantor.error, never UnicodeDecodeError.
"""

import os
import shutil

import numpy as np
import pytest

import libvantor

W = libvantor.vantor_python_wrapper
CUT = "Molecule/01_top_0_0.dat"  # first cut of a C3v molecule dataset: 4 by 4 points on lines 3..18


def _lines(ds, file):
    return libvantor.examples.read_lines(ds, file)


def _rewrite(ds, file, lines):
    with open(os.path.join(ds.path, file), "w") as out:
        out.write("".join(line + "\n" for line in lines))


def swap_lines(first, second):
    def edit(ds, file):
        lines = _lines(ds, file)
        lines[first - 1], lines[second - 1] = lines[second - 1], lines[first - 1]
        _rewrite(ds, file, lines)
    return edit


def replace_field(line, field, value):
    def edit(ds, file):
        lines = _lines(ds, file)
        words = lines[line - 1].split()
        words[field] = value if isinstance(value, str) else value(words, lines)
        lines[line - 1] = " ".join(words)
        _rewrite(ds, file, lines)
    return edit


def transpose_cut(ds, file):
    """The grid written with Z varying fastest instead of r."""
    lines = _lines(ds, file)
    body = lines[2:18]
    _rewrite(ds, file, lines[:2] + [body[4 * k + j] for j in range(4) for k in range(4)])


def reverse_knots(ds, file):
    lines = _lines(ds, file)
    _rewrite(ds, file, lines[:3] + lines[3:][::-1])


def tiny_knots(first, values):
    """Knots from line first on at 1e-152, 2e-152, ... with the given values: finite numbers within
    the bounds whose spline's second derivatives overflow (1e6 hartree over 1e-152 squared)."""
    def edit(ds, file):
        lines = _lines(ds, file)
        for k, value in enumerate(values):
            lines[first - 1 + k] = f"{(k + 1) * 1e-152!r} {value}"
        _rewrite(ds, file, lines)
    return edit


def tiny_bond_lengths(ds, file):
    """The first three bond lengths of every block at 1e-152, 2e-152, 3e-152 with energies 0, 2.7e7 eV, 0."""
    lines = _lines(ds, file)
    for block in range(4):
        z = lines[2 + 4 * block].split()[0]
        for k in range(3):
            lines[2 + 4 * block + k] = f"{z} {(k + 1) * 1e-152!r} {2.7e7 if k == 1 else 0.0}"
    _rewrite(ds, file, lines)


def first_site_file(ds):
    return "Atom/" + _lines(ds, "VantorData.3D")[1].split()[2]


# kind, symmetry, options, file (or a function of the dataset), edit, line, part of the reason
CASES = [
    ("swapped points of the second block", "molecule", "C3v", {}, CUT, swap_lines(7, 8), 7,
     "grid point 5 (height 2, bond length 1) has r = 1.5333333333333334, but bond length 1 of the grid is "
     "r = 0.8 (line 3); every block lists the same bond lengths in the same order"),
    ("a height that is not its block's", "molecule", "C3v", {}, CUT,
     replace_field(9, 0, lambda words, lines: lines[10].split()[0]), 9,
     "grid point 7 (height 2, bond length 3) has Z = 6.1, but its block holds height Z = 4.199999999999999 (line 7)"),
    ("grid written with Z fastest", "molecule", "C3v", {}, CUT, transpose_cut, 4,
     "grid point 2 (height 1, bond length 2) has Z = 4.199999999999999, but its block holds height Z = 2.3 "
     "(line 3); the grid lines come in blocks of one height, the bond length r varying fastest"),
    ("descending heights of a C3v atom cut", "atom", "C3v", {}, first_site_file, reverse_knots, 5,
     ": expected the Z values to ascend strictly: Z ="),
    ("descending heights of a C6v atom cut", "atom", "C6v", {}, first_site_file, reverse_knots, 5,
     ": expected the Z values to ascend strictly: Z ="),
    ("a repeated pair-potential knot", "atom", "C3v", {}, "Atom/intrep.dat", replace_field(5, 0, "0.2645886245"), 5,
     "DSPLIN: knots are not strictly monotonic at knot 2; expected the R values to ascend strictly: R = 0.2645886245 "
     "of knot 2 does not lie above R = 0.2645886245 of knot 1"),
    ("a cut that turns back", "atom", "C6v", {}, first_site_file,
     replace_field(8, 0, lambda words, lines: lines[5].split()[0]), 8,
     "DSPLIN: knots are not strictly monotonic at knot 4; expected the Z values to ascend strictly: Z ="),
    ("an energy that overflows in the conversion", "atom", "C3v", {"energy_unit": 6}, first_site_file,
     replace_field(6, 1, "1e300"), 6,
     "expected E of knot 3 (a number that stays finite in internal units), found 1e+300"),
    ("a far-field height that overflows in the conversion", "molecule", "C3v", {"length_unit": 1},
     "Molecule/extrapol.dat",
     replace_field(24, 0, "1e308"), 24, "(a number that stays finite in internal units), found 1e+308"),
    # finite values whose spline overflows: refused at the knot where it does
    ("values whose spline is not finite", "atom", "C3v", {"energy_unit": 2}, "Atom/02_bridge.dat",
     tiny_knots(4, [0.0, 5e5, 0.0]), 6,
     "the cubic spline through the values of this file is not finite at knot 3 (values or end slopes too large for "
     "the spacing of their knots)"),
    ("a far-field table whose spline is not finite", "molecule", "C6v", {}, "Molecule/extrapol.dat",
     tiny_knots(4, [0.0, 2.7e7, 0.0]), 6,
     "the spline through the values of this file is not finite at knot 3 (values too large for the spacing"),
    ("a cut whose spline is not finite", "molecule", "C3v", {}, CUT, tiny_bond_lengths, 5,
     "the spline through the values of this file is not finite at grid point 3 (height 1, bond length 3): values "
     "too large for the spacing of their grid"),
    ("a C4v periodic spline that is not finite", "atom", "C4v", {}, first_site_file,
     lambda ds, file: replace_field(3, 0, "1e-160")(ds, "VantorData"), 4,
     "the periodic spline through the cuts of the site list is not finite at knot 1 of this cut (site 1): its "
     "values are too large for the spacing of its knots or for the spacing a/4 ="),
    # finite values far beyond any physical dataset
    ("an absurd energy of an atom cut", "atom", "C4v", {"energy_unit": 2}, first_site_file,
     replace_field(6, 1, "1.7e308"), 6,
     "expected E of knot 3 (an energy of at most 1e+06 hartree in magnitude, far beyond any physical dataset), "
     "found 1.7e+308"),
    ("an absurd far-field energy", "molecule", "C3v", {}, "Molecule/extrapol.dat", replace_field(5, 1, "1e308"), 5,
     "expected the energy of knot 2 (an energy of at most 2.72114e+07 eV (1e+06 hartree) in magnitude, far beyond "
     "any physical dataset), found 1e+308"),
    ("an absurd energy of a molecule cut", "molecule", "C4v", {}, CUT, replace_field(4, 2, "-3e7"), 4,
     "expected E of grid point 2 (an energy of at most 2.72114e+07 eV (1e+06 hartree) in magnitude"),
    ("an absurd end slope", "atom", "C6v", {}, first_site_file, replace_field(2, 0, "1e200"), 2,
     "expected dE/dZ at the first knot (a slope of at most 5.14221e+10 eV/angstrom (1e+09 hartree/bohr) in "
     "magnitude, far beyond any physical dataset), found 1e+200"),
    ("an absurd height of an atom cut", "atom", "C3v", {}, first_site_file, replace_field(11, 0, "1e300"), 11,
     "expected Z of knot 8 (a length of at most 529177 angstrom (1e+06 bohr) in magnitude"),
    ("an absurd displacement", "atom", "C6v", {}, "VantorData", replace_field(6, 1, "1e30"), 6,
     "expected the second displacement (a length of at most 529177 angstrom (1e+06 bohr) in magnitude, far "
     "beyond any physical dataset), found 1e+30"),
    ("an absurd lattice constant", "molecule", "C4v", {}, "VantorData", replace_field(3, 0, "2e6"), 3,
     "expected the lattice constant (a length of at most 1e+06 bohr in magnitude"),
    ("a site beyond any length", "atom", "C6v", {}, "VantorData.3D", replace_field(2, 0, "1e308"), 2,
     "times the lattice constant is not a finite length"),
    # the cut list and the site list against the symmetry's tables
    ("a required cut at phi 30 instead of 45", "molecule", "C4v", {}, "VantorData.6D", replace_field(4, 3, "30.0"), 4,
     "expected cut 3 of a C4v dataset at the site (0.0, 0.0) with theta = 90.0, phi = 45.0, or a configuration "
     "equivalent to it by the symmetry of the surface, found the site (0.0, 0.0) with theta = 90.0, phi = 30.0"),
    ("an upright cut at theta 10", "molecule", "C6v", {}, "VantorData.6D", replace_field(2, 2, "10.0"), 2,
     "expected cut 1 of a C6v dataset at the site (0.0, 0.0) with theta = 0 (any phi), or a configuration"),
    ("the hcp cut at the fcc hollow", "molecule", "C3v", {}, "VantorData.6D",
     lambda ds, file: [replace_field(9, k, "0.6666666666666666")(ds, file) for k in (0, 1)], 9,
     "expected cut 8 of a C3v dataset at the site (0.3333333333333333, 0.3333333333333333) with theta = 0 (any phi)"),
    ("the hcp site at the fcc hollow", "atom", "C3v", {}, "VantorData.3D",
     lambda ds, file: [replace_field(4, 0, "1.0")(ds, file), replace_field(4, 1, "0.5773502691896257")(ds, file)], 4,
     "expected site 3 of a C3v dataset at X/a = 0.5, Y/a = 0.28867513459481287, or at a site equivalent to it by "
     "the symmetry of the surface, found X/a = 1.0, Y/a = 0.5773502691896257"),
    ("zswitchmin above zswitchmax", "molecule", "C6v", {}, "Molecule/extrapol.dat", replace_field(1, 0, "7.6"), 2,
     "expected the upper height of the switch zswitchmax not below zswitchmin = 7.6, found 7.5"),
    ("zswitchmax above the cuts", "molecule", "C4v", {}, "Molecule/extrapol.dat", replace_field(2, 0, "8.5"), 2,
     "the upper height of the switch zswitchmax = 8.5 lies above the last height Z of cut 1"),
    ("zswitchmin below the far-field table", "molecule", "C3v", {"far_z_range": (6.4, 16.0)},
     "Molecule/extrapol.dat", replace_field(1, 0, "6.3"), 1,
     "the lower height of the switch zswitchmin = 6.3 lies below the first height of the far-field table"),
    ("zswitchmin below the cuts", "molecule", "C3v", {"far_z_range": (1.0, 16.0)}, "Molecule/extrapol.dat",
     replace_field(1, 0, "1.0"), 1, "the lower height of the switch zswitchmin = 1.0 lies below the first height Z of cut 1"),
]


@pytest.mark.parametrize("label, kind, symmetry, options, file, edit, line, reason", CASES, ids=[c[0] for c in CASES])
def test_bad_data_is_refused_naming_file_line_and_reason(tmp_path, label, kind, symmetry, options, file, edit, line,
                                                         reason):
    if kind == "molecule":
        # lengths in bohr: the grid is r = 0.8 .. 3.0 by Z = 2.3 .. 8.0, the switch 6.5 .. 7.5, the
        # far-field table 6.0 .. 16.0
        options = dict({"nr": 4, "nz": 4, "atom_nz": 8, "length_unit": 0}, **options)
    ds = libvantor.examples.write_dataset(str(tmp_path / "ds"), symmetry, kind, **options)
    if callable(file):
        file = file(ds)
    edit(ds, file)
    cls = libvantor.MoleculeSurfacePES if kind == "molecule" else libvantor.AtomSurfacePES
    with pytest.raises(libvantor.error) as info:
        cls(ds.path)
    where = os.path.join(ds.path, file) + (f", line {line}: " if line else ": ")
    assert str(info.value).startswith("Input error in file " + where), str(info.value)
    assert reason in str(info.value)


def _energies(pes, points):
    return pes.evaluate(np.asarray(points, dtype=float))[0]


def replace_fields(line, values):
    def edit(ds, file):
        for field, value in values.items():
            replace_field(line, field, value)(ds, file)
    return edit


# Written entries that are a required one in another form: an image under the
# point group, a lattice translation or the exchange of the atoms (the same
# energies to rounding), or the required one rounded (the same energies to the
# size of the rounding).  kind, symmetry, file, edit, relative tolerance of the energies
IMAGES = [
    ("hcp cut rotated by 120 degrees and translated", "molecule", "C3v", "VantorData.6D",
     replace_fields(12, {0: "-0.6666666666666667", 3: "150.0"}), 1e-12),
    ("t2h cut with its atoms exchanged", "molecule", "C4v", "VantorData.6D",
     replace_fields(13, {2: "135.0", 3: "45.0"}), 1e-12),
    ("bridge cut mirrored", "molecule", "C6v", "VantorData.6D", replace_fields(7, {0: "-0.5", 3: "120.0"}), 1e-12),
    ("upright top cut written with another phi", "molecule", "C6v", "VantorData.6D", replace_fields(2, {3: "75.0"}),
     1e-12),
    ("hcp cuts written 0.3333", "molecule", "C3v", "VantorData.6D", replace_fields(9, {0: "0.3333", 1: "0.3333"}),
     1e-4),
    ("hcp site translated", "atom", "C3v", "VantorData.3D", replace_fields(4, {0: "1.5"}), 1e-12),
    ("bridge-hollow site mirrored", "atom", "C4v", "VantorData.3D", replace_fields(6, {0: "0.25", 1: "0.5"}), 1e-12),
    ("top-hollow site written 0.1443", "atom", "C6v", "VantorData.3D", replace_fields(5, {1: "0.1443"}), 1e-4),
]


@pytest.mark.parametrize("label, kind, symmetry, file, edit, rtol", IMAGES, ids=[c[0] for c in IMAGES])
def test_an_image_of_a_required_entry_is_read_as_that_entry(tmp_path, label, kind, symmetry, file, edit, rtol):
    options = {"nr": 4, "nz": 4, "atom_nz": 8, "length_unit": 0} if kind == "molecule" else {}
    cls = libvantor.MoleculeSurfacePES if kind == "molecule" else libvantor.AtomSurfacePES
    ds = libvantor.examples.write_dataset(str(tmp_path / "ds"), symmetry, kind, **options)
    rng = np.random.default_rng(7)
    if kind == "molecule":
        # centres 1.6 .. 3 angstrom high, bonds of 0.6 .. 1.4 angstrom in every direction (inside the cuts' grids)
        centre = rng.uniform([0, 0, 1.6], [3, 3, 3.0], (40, 3))
        bond = rng.normal(size=(40, 3))
        bond *= (rng.uniform(0.3, 0.7, 40) / np.linalg.norm(bond, axis=1))[:, None]
        points = np.stack([centre - bond, centre + bond], axis=1)
    else:
        points = rng.uniform([0, 0, 1.5], [3, 3, 4.0], (40, 3))
    before = _energies(cls(ds.path), points)
    edit(ds, file)
    after = _energies(cls(ds.path), points)
    assert np.all(before != 0.0)
    np.testing.assert_allclose(after, before, rtol=rtol, atol=rtol * np.max(np.abs(before)))


def test_a_byte_order_mark_is_skipped(tmp_path, examples):
    ds = examples.write_molecule_dataset(str(tmp_path / "ds"), "C4v", nr=4, nz=4, atom_nz=8)
    points = [[[1.0, 1.5, 2.5], [1.0, 1.5, 3.3]], [[0.2, 0.0, 3.0], [0.9, 0.3, 3.1]]]
    before = _energies(libvantor.MoleculeSurfacePES(ds.path), points)
    for file in ("VantorData", "VantorData.6D", "Atom/intrep.dat", ds.atom_files[0], ds.molecule_files[0]):
        full = os.path.join(ds.path, file)
        with open(full, "rb") as handle:
            data = handle.read()
        with open(full, "wb") as handle:
            handle.write(b"\xef\xbb\xbf" + data)
    after = _energies(libvantor.MoleculeSurfacePES(ds.path), points)
    assert np.array_equal(before, after) and np.all(before != 0.0)


def test_bytes_that_are_not_text_give_a_library_error_naming_the_file(tmp_path, examples):
    ds = examples.write_atom_dataset(str(tmp_path / "ds"), "C3v")
    # A folder whose name is not UTF-8 holds a valid dataset: it opens by its bytes.
    odd = os.fsencode(str(tmp_path)) + b"/caf\xe9"
    os.rename(ds.path, odd)
    assert libvantor.AtomSurfacePES(odd).evaluate([0.0, 0.0, 3.0])[0] != 0.0
    shown = odd.decode("utf-8", "backslashreplace")  # how a message shows the bytes
    with open(odd + b"/Atom/intrep.dat", "r+b") as handle:
        data = handle.read().replace(b"40 ", b"4\xff0 ", 1)
        handle.seek(0)
        handle.write(data)
    message = f"Input error in file {shown}/Atom/intrep.dat, line 3: expected the number of knots (an integer), found '4\\xff0'"
    with pytest.raises(libvantor.error) as info:
        libvantor.AtomSurfacePES(odd)
    assert str(info.value) == message
    with pytest.raises(libvantor.error) as info:
        W.setup_vantor_potential(odd)  # the legacy routine: its molecule setup reads the atom files first
    assert str(info.value) == message
    missing = odd + b"\xfe"
    legacy = f"ERROR: Dataset {shown}\\xfe does not exist?"
    for setup in (libvantor.AtomSurfacePES, libvantor.MoleculeSurfacePES, W.setup_vantor_potential):
        with pytest.raises(libvantor.error) as info:
            setup(missing)
        if setup is W.setup_vantor_potential:
            assert str(info.value) == legacy
        else:  # the PES objects add where they looked
            assert str(info.value).startswith(f"{legacy} {shown}\\xfe (the path as given; ")
    shutil.rmtree(odd)
