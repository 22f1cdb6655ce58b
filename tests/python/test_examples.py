"""The example-dataset generator: file formats, required sites and cuts, units,
ranges, and the analytic models (gradients and symmetry)."""

import math
import os
import subprocess
import sys

import numpy as np
import pytest
from conftest import SYMMETRIES
from conftest import examples_module as ex

from libvantor import testing

S3 = math.sqrt(3.0)
LENGTH_IN = {0: 1.0, 1: 1.8897259885789233}
ENERGY_IN = {2: 1.0, 3: 0.03674930886769165, 4: 0.0015936012193981555, 5: 0.0003808798325521404,
             6: 2.293712479479932e17}

# Required atom sites (X/a, Y/a), in order.
ATOM_SITES = {
    "C3v": [(0, 0), (1 / 2, 0), (1 / 2, S3 / 6), (1 / 4, S3 / 12), (5 / 12, S3 / 12), (1 / 6, 0), (1 / 3, 0),
            (1, S3 / 6), (11 / 12, S3 / 4), (1, S3 / 3)],
    "C4v": [(0, 0), (1 / 2, 1 / 2), (1 / 2, 0), (1 / 4, 1 / 4), (1 / 2, 1 / 4), (1 / 4, 0)],
    "C6v": [(0, 0), (1 / 2, 0), (1 / 2, S3 / 6), (1 / 4, S3 / 12), (5 / 12, S3 / 12), (1 / 6, 0), (1 / 3, 0)],
}


def _group(u, v, angles):
    return [(u, v, t, p) for t, p in angles]


# Required molecule cuts (u, v, theta, phi), in order; an upright cut has phi free (checked as "any").
ANY = None
MOLECULE_CUTS = {
    "C3v": _group(0, 0, [(0, ANY), (90, 0), (90, 30)])
    + _group(1 / 2, 0, [(0, ANY), (90, 0), (90, 60), (90, 90)])
    + _group(1 / 3, 1 / 3, [(0, ANY), (90, 0), (90, 30), (45, 30), (45, 90)])
    + _group(1 / 6, 1 / 6, [(0, ANY), (90, 30), (90, 120), (45, 30), (45, 120), (45, 210)])
    + _group(1 / 3, 5 / 6, [(0, ANY), (90, 60), (90, 330), (45, 150), (45, 60), (45, 330)])
    + _group(2 / 3, 2 / 3, [(0, ANY), (90, 0), (90, 30), (45, 30), (45, 90)]),
    "C4v": _group(0, 0, [(0, ANY), (90, 0), (90, 45)])
    + _group(1 / 2, 0, [(0, ANY), (90, 0), (90, 45), (90, 90)])
    + _group(1 / 2, 1 / 2, [(0, ANY), (90, 0), (90, 45)])
    + _group(1 / 4, 1 / 4, [(0, ANY), (45, 225), (45, 45), (90, 45), (90, 135), (45, 135)]),
    "C6v": _group(0, 0, [(0, ANY), (90, 0), (90, 30)])
    + _group(1 / 2, 0, [(0, ANY), (90, 0), (90, 60), (90, 90)])
    + _group(1 / 3, 1 / 3, [(0, ANY), (90, 0), (90, 30), (45, 30), (45, 90)])
    + _group(1 / 6, 1 / 6, [(0, ANY), (90, 30), (90, 120), (45, 30), (45, 210), (45, 120)]),
}


# ---------------------------------------------------------------------------
# A tiny reader for the dataset files (one list of words per line).
# ---------------------------------------------------------------------------


def words(path):
    with open(path) as fh:
        return [line.replace(",", " ").split() for line in fh.read().split("\n")[:-1]]


def read_descriptor(ds):
    w = words(ds.file("VantorData"))
    n = int(w[3][0])
    return dict(symmetry=w[0][0], length=int(w[1][0]), energy=int(w[1][1]), a=float(w[2][0]), n=n,
                spacings=[float(x) for x in w[4][: n - 1]], rest=w[5:])


def read_sites(ds):
    w = words(ds.file("VantorData.3D"))
    n = int(w[0][0])
    assert len(w) == n + 1
    return [(float(x[0]), float(x[1]), x[2]) for x in w[1:]]


def read_atom_cut(path):
    w = words(path)
    n = int(w[0][0])
    assert len(w) == n + 3
    data = np.array([[float(x[0]), float(x[1])] for x in w[3:]])
    return float(w[1][0]), float(w[2][0]), data


def read_pair(path):
    w = words(path)
    n = int(w[2][0])
    assert len(w) == n + 3
    return float(w[0][0]), float(w[1][0]), np.array([[float(x[0]), float(x[1])] for x in w[3:]])


def read_cut_list(ds):
    w = words(ds.file("VantorData.6D"))
    n = int(w[0][0])
    assert len(w) == n + 1
    return w[0][1], [(float(x[0]), float(x[1]), float(x[2]), float(x[3]), x[4]) for x in w[1:]]


def read_molecule_cut(path):
    """(r grid, Z grid, E[j, k]) checking the block layout: ny blocks of nx lines, r fastest."""
    w = words(path)
    nx, ny = int(w[0][0]), int(w[1][0])
    assert len(w) == nx * ny + 2
    data = np.array([[float(t) for t in x[:3]] for x in w[2:]]).reshape(ny, nx, 3)
    z, r = data[:, 0, 0], data[0, :, 1]
    assert np.all(data[:, :, 0] == z[:, None]) and np.all(data[:, :, 1] == r[None, :])
    assert np.all(np.diff(z) > 0) and np.all(np.diff(r) > 0)
    return r, z, data[:, :, 2]


def read_table(path, header):
    w = words(path)
    n = int(w[header - 1][0])
    assert len(w) == n + header
    return [float(x[0]) for x in w[: header - 1]], np.array([[float(t) for t in x[:2]] for x in w[header:]])


def fd_check(f, x, grad, h=1e-5, rtol=1e-6, atol=1e-9):
    x = np.asarray(x, float)
    for i in range(x.size):
        d = np.zeros_like(x)
        d.flat[i] = h
        num = (f(x + d) - f(x - d)) / (2 * h)
        assert num == pytest.approx(grad.flat[i], rel=rtol, abs=atol)


# ---------------------------------------------------------------------------
# Descriptor, site list and atom files.
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("symmetry,layers", [("C3v", 4), ("C4v", 2), ("C6v", 1)])
def test_descriptor_holds_symmetry_units_slab_and_displacement(make_dataset, symmetry, layers):
    ds = make_dataset("atom", symmetry, length_unit=1, energy_unit=3)
    d = read_descriptor(ds)
    assert (d["symmetry"], d["length"], d["energy"], d["n"]) == (symmetry, 1, 3, layers)
    assert len(d["spacings"]) == layers - 1
    assert d["a"] * LENGTH_IN[1] == ds.lattice_constant
    assert [s * LENGTH_IN[1] for s in d["spacings"]] == list(ds.atom_model.layer_spacings)
    assert [float(x) for x in d["rest"][0][:2]] == [0.0, 0.0]
    info = open(ds.file("VantorData.info")).read().split("\n")
    assert symmetry in info[0] and len(info) == 4 and info[3] == ""
    no_disp = make_dataset("atom", symmetry, displacement=None, info=False)
    assert read_descriptor(no_disp)["rest"] == []
    assert not os.path.exists(no_disp.file("VantorData.info"))


def test_site_lists_are_the_required_sites_in_order(atom_dataset):
    assert all(os.path.isfile(atom_dataset.file(f)) for f in atom_dataset.files)
    sites = read_sites(atom_dataset)
    expected = ATOM_SITES[atom_dataset.symmetry]
    assert len(sites) == len(expected)
    for (x, y, name), (ex_x, ex_y) in zip(sites, expected):
        assert (x, y) == pytest.approx((ex_x, ex_y), abs=1e-15)
        assert "/" not in name and " " not in name
        assert os.path.isfile(atom_dataset.file("Atom/" + name))


def test_atom_cuts_hold_the_total_model_energy_with_exact_end_slopes(atom_dataset):
    ds, m = atom_dataset, atom_dataset.atom_model
    a = ds.lattice_constant
    lu, eu = ds.length_unit, ds.energy_unit
    grids = []
    for x, y, name in read_sites(ds):
        s1, sn, data = read_atom_cut(ds.file("Atom/" + name))
        z = data[:, 0] * LENGTH_IN[lu]
        assert np.array_equal(z, ds.z_atom)  # the knots as the library reads them
        e, _, _, gz = m.energy_and_gradient(x * a, y * a, z)
        np.testing.assert_allclose(data[:, 1] * ENERGY_IN[eu], e, rtol=1e-15, atol=1e-300)
        slope = ENERGY_IN[eu] / LENGTH_IN[lu]
        assert s1 * slope == pytest.approx(gz[0], rel=1e-14)
        assert sn * slope == pytest.approx(gz[-1], rel=1e-14)
        grids.append(data[:, 0])
    # identical knots in every cut (the C4v reader requires it)
    assert all(np.array_equal(g, grids[0]) for g in grids)
    assert 20 <= len(grids[0]) <= 30


def test_pair_potential_file_vanishes_smoothly_at_its_last_knot(atom_dataset):
    ds, m = atom_dataset, atom_dataset.atom_model
    s1, sn, data = read_pair(ds.file("Atom/intrep.dat"))
    r = data[:, 0] * LENGTH_IN[1]
    v, dv = m.pair_potential(r)
    np.testing.assert_allclose(data[:, 1] * ENERGY_IN[3], v, rtol=1e-14, atol=1e-300)
    assert s1 * ENERGY_IN[3] / LENGTH_IN[1] == pytest.approx(dv[0], rel=1e-14)
    assert abs(sn) < 1e-30 and abs(data[-1, 1]) < 1e-30
    assert np.all(np.diff(r) > 0) and np.all(np.diff(data[:, 1]) < 0)
    assert r[0] < ds.z_atom[0]


@pytest.mark.parametrize("length_unit", [0, 1])
@pytest.mark.parametrize("energy_unit", [2, 3, 4, 5, 6])
def test_every_unit_code_reads_back_to_the_model_value(make_dataset, length_unit, energy_unit):
    ds = make_dataset("atom", "C6v", length_unit=length_unit, energy_unit=energy_unit, nz=6)
    d = read_descriptor(ds)
    assert (d["length"], d["energy"]) == (length_unit, energy_unit)
    nominal = ex.AtomSurfaceModel("C6v").lattice_constant
    assert d["a"] * LENGTH_IN[length_unit] == pytest.approx(nominal, rel=4e-16)
    x, y, name = read_sites(ds)[2]
    s1, _, data = read_atom_cut(ds.file("Atom/" + name))
    z = data[:, 0] * LENGTH_IN[length_unit]
    assert z[0] == pytest.approx(ex.ATOM_Z_RANGE["C6v"][0], rel=4e-16)
    assert z[-1] == pytest.approx(ex.ATOM_Z_RANGE["C6v"][1], rel=4e-16)
    e, _, _, gz = ds.atom_model.energy_and_gradient(x * ds.lattice_constant, y * ds.lattice_constant, z)
    np.testing.assert_allclose(data[:, 1] * ENERGY_IN[energy_unit], e, rtol=1e-15)
    assert (s1 * ENERGY_IN[energy_unit]) / LENGTH_IN[length_unit] == pytest.approx(gz[0], rel=1e-15)


def test_unit_helpers_use_the_library_factors():
    assert ex.length_from_bohr(1.0, 1) == 0.529177249
    assert ex.length_to_bohr(1.0, 1) == 1.8897259885789233
    for code, f in ENERGY_IN.items():
        assert ex.energy_to_hartree(1.0, code) == f
    assert ex.slope_from_internal(1.0, 1, 3) == 27.2113961 / 0.529177249
    with pytest.raises(ValueError):
        ex.write_atom_dataset("/nonexistent/never", "C3v", energy_unit=7)
    with pytest.raises(ValueError):
        ex.write_atom_dataset("/nonexistent/never", "c3v")


# ---------------------------------------------------------------------------
# Molecule files.
# ---------------------------------------------------------------------------


def test_cut_lists_are_the_required_cuts_in_order(molecule_dataset):
    smooth, cuts = read_cut_list(molecule_dataset)
    expected = MOLECULE_CUTS[molecule_dataset.symmetry]
    assert smooth == "F"
    assert len(cuts) == {"C3v": 29, "C4v": 16, "C6v": 18}[molecule_dataset.symmetry] == len(expected)
    for (u, v, th, ph, name), (eu, ev, eth, eph) in zip(cuts, expected):
        assert (u, v, th) == pytest.approx((eu, ev, eth), abs=1e-15)
        if eph is not ANY:
            assert ph == eph
        assert os.path.isfile(molecule_dataset.file("Molecule/" + name))
    assert len({c[4] for c in cuts}) == len(cuts)


def _cut_site(symmetry, u, v, a):
    if symmetry == "C4v":
        return a * u, a * v
    return a * (u + v / 2), a * v * S3 / 2


@pytest.mark.parametrize("issmooth", [False, True])
def test_molecule_cuts_hold_the_model_energy_at_the_cut_geometry(make_dataset, issmooth):
    for symmetry in SYMMETRIES:
        ds = make_dataset("molecule", symmetry, issmooth=issmooth, length_unit=0, energy_unit=2)
        m, a = ds.model, ds.lattice_constant
        smooth, cuts = read_cut_list(ds)
        assert smooth == ("T" if issmooth else "F")
        for u, v, th, ph, name in cuts[:: 4 if symmetry == "C3v" else 3]:
            r, z, e = read_molecule_cut(ds.file("Molecule/" + name))
            assert (len(r), len(z)) == (12, 14)
            xs, ys = _cut_site(symmetry, u, v, a)
            t, p = math.radians(th), math.radians(ph)
            rr, zz = np.meshgrid(r, z)
            h = 0.5 * rr
            off = np.stack([h * math.sin(t) * math.cos(p), h * math.sin(t) * math.sin(p), h * math.cos(t)], -1)
            centre = np.stack([np.full_like(zz, xs), np.full_like(zz, ys), zz], -1)
            A, B = centre - off, centre + off
            want = m.energy(A, B)
            if issmooth:
                at = ds.atom_model
                want = want - at.energy(A[..., 0], A[..., 1], A[..., 2]) - at.energy(B[..., 0], B[..., 1], B[..., 2])
            np.testing.assert_allclose(e, want, rtol=1e-13, atol=1e-15)


def test_gas_phase_tables_match_the_model(molecule_dataset):
    ds, m = molecule_dataset, molecule_dataset.model
    (zs, ze), far = read_table(ds.file("Molecule/extrapol.dat"), 3)
    zs, ze = zs * LENGTH_IN[1], ze * LENGTH_IN[1]
    assert (zs, ze) == pytest.approx((ds.zswitchmin, ds.zswitchmax), rel=1e-15)
    zf = far[:, 0] * LENGTH_IN[1]
    assert zf[0] <= zs and np.all(np.diff(zf) > 0)
    np.testing.assert_allclose(far[:, 1] * ENERGY_IN[3], m.far_field(zf), rtol=1e-13, atol=1e-18)
    # flat at the top of the table, where the library continues it with zero slope
    assert abs(far[-1, 1] * ENERGY_IN[3]) < 1e-7
    _, iso = read_table(ds.file("Molecule/VH2.dat"), 1)
    r = iso[:, 0] * LENGTH_IN[1]
    np.testing.assert_allclose(iso[:, 1] * ENERGY_IN[3], m.isolated(r)[0], rtol=1e-13, atol=1e-18)
    assert r[0] <= ds.r_grid[0] and r[-1] >= ds.r_grid[-1]
    # the model tends to the isolated molecule far from the surface
    A, B = m.atoms_from_molecular(1.0, 2.0, 40.0, ds.r_grid, 0.7, 0.3)
    np.testing.assert_allclose(m.energy(A, B), m.isolated(ds.r_grid)[0], atol=1e-12)


def test_cut_points_and_site_points_match_the_files(molecule_dataset):
    ds = molecule_dataset  # written in angstrom and eV
    _, cuts = read_cut_list(ds)
    for k in (0, len(cuts) - 1):
        r, z, e = read_molecule_cut(ds.file("Molecule/" + cuts[k][4]))
        A, B, rr, zz, E = ds.cut_points(k)
        assert np.array_equal(r * LENGTH_IN[1], ds.r_grid) and np.array_equal(z * LENGTH_IN[1], ds.z_grid)
        assert np.array_equal(rr[0], ds.r_grid) and np.array_equal(zz[:, 0], ds.z_grid)
        np.testing.assert_allclose(np.linalg.norm(B - A, axis=-1), rr, rtol=1e-15)
        np.testing.assert_allclose(0.5 * (A[..., 2] + B[..., 2]), zz, rtol=1e-15)
        np.testing.assert_allclose(e * ENERGY_IN[3], E, rtol=1e-15, atol=1e-300)
        Ai, _, rri, zzi, Ei = ds.cut_points(k, interior=True)
        assert Ai.shape == (12, 10, 3) and np.array_equal(Ei, E[1:-1, 1:-1])
    x, y, name = read_sites(ds)[-1]
    _, _, data = read_atom_cut(ds.file("Atom/" + name))
    pts, energies = ds.site_points(len(ds.atom_sites) - 1)
    assert np.array_equal(pts[:, 2], data[:, 0] * LENGTH_IN[1])
    np.testing.assert_allclose(data[:, 1] * ENERGY_IN[3], energies, rtol=1e-15, atol=1e-300)


def test_an_atom_dataset_has_no_cut_points(c3v_atom_dataset):
    with pytest.raises(ValueError, match="is an atom-surface dataset: it has no molecule cuts"):
        c3v_atom_dataset.cut_points(0)


def test_ranges_keep_every_cut_atom_inside_the_atom_data(molecule_dataset):
    ds = molecule_dataset
    m, at = ds.model, ds.atom_model
    zlo, zhi = ds.z_range
    rmin_pair = ds.r_pair[0]
    surface = at.surface_atoms()
    assert ds.z_grid[0] < ds.zswitchmin < ds.zswitchmax <= ds.z_grid[-1]
    for _, u, v, th, ph in ds.molecule_cuts:
        rr, zz = np.meshgrid(ds.r_grid, ds.z_grid)
        A, B = m.cut_atoms(u, v, th, ph, rr, zz)
        for P in (A.reshape(-1, 3), B.reshape(-1, 3)):
            assert P[:, 2].min() >= zlo and P[:, 2].max() <= zhi
            fx, fy = at.fold(P[:, 0], P[:, 1])
            q = np.stack([fx, fy, P[:, 2]], -1)
            dist = np.linalg.norm(q[:, None, :] - surface[None, :, :], axis=-1)
            assert dist.min() > rmin_pair


def test_c4v_atom_energy_is_negligible_at_the_top_knot(c4v_atom_dataset):
    ds = c4v_atom_dataset
    a = ds.lattice_constant
    x, y = np.meshgrid(np.linspace(0, a, 7), np.linspace(0, a, 7))
    e, gx, gy, gz = ds.atom_model.energy_and_gradient(x, y, ds.z_atom[-1])
    assert np.abs(e).max() < 1e-6 and np.abs(gz).max() < 1e-6


def test_inconsistent_ranges_are_refused(tmp_path):
    with pytest.raises(ValueError, match="atom Z range"):
        ex.write_molecule_dataset(str(tmp_path / "a"), "C3v", z_range=(1.0, 8.0))
    with pytest.raises(ValueError, match="far-field"):
        ex.write_molecule_dataset(str(tmp_path / "b"), "C3v", far_z_range=(7.0, 16.0))
    with pytest.raises(ValueError, match="zswitchmin"):
        ex.write_molecule_dataset(str(tmp_path / "c"), "C3v", zswitch=(7.5, 8.5))
    with pytest.raises(ValueError, match="pair cutoff"):
        ex.AtomSurfaceModel("C4v", pair_cutoff=11.0)


def test_small_and_large_grids_on_request(make_dataset):
    ds = make_dataset("molecule", "C4v", nr=4, nz=5, atom_nz=8, nfar=6, nisolated=9, npair=10)
    _, cuts = read_cut_list(ds)
    r, z, _ = read_molecule_cut(ds.file("Molecule/" + cuts[0][4]))
    assert (len(r), len(z)) == (4, 5)
    assert len(read_atom_cut(ds.file(ds.atom_files[0]))[2]) == 8
    assert len(read_pair(ds.file("Atom/intrep.dat"))[2]) == 10


# ---------------------------------------------------------------------------
# The analytic models.
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("symmetry", SYMMETRIES)
def test_atom_model_gradient_matches_finite_differences(symmetry):
    m = ex.AtomSurfaceModel(symmetry)
    rng = np.random.default_rng(7)
    for _ in range(6):
        p = np.array([rng.uniform(-6, 6), rng.uniform(-6, 6), rng.uniform(0.8, 9.0)])
        e, gx, gy, gz = m.energy_and_gradient(*p)
        fd_check(lambda q: m.energy(*q), p, np.array([gx, gy, gz]))


@pytest.mark.parametrize("symmetry", SYMMETRIES)
def test_molecule_model_gradient_matches_finite_differences(symmetry):
    m = ex.MoleculeSurfaceModel(ex.AtomSurfaceModel(symmetry))
    rng = np.random.default_rng(11)
    for _ in range(6):
        a = np.array([rng.uniform(-5, 5), rng.uniform(-5, 5), rng.uniform(1.5, 7.0)])
        b = a + rng.normal(0, 0.9, 3)
        e, ga, gb = m.energy_and_gradient(a, b)
        fd_check(lambda q: m.energy(q[:3], q[3:]), np.concatenate([a, b]), np.concatenate([ga, gb]))
        r6 = np.array([a[2], a[0], a[1], b[2], b[0], b[1]])
        e6, f6 = m.energy_and_gradient_array(r6)
        assert e6 == e and np.array_equal(f6, np.concatenate([ga, gb]))
    # upright bond: theta derivatives are well defined
    a = np.array([0.3, 0.2, 3.0])
    e, ga, gb = m.energy_and_gradient(a, a + [0, 0, 1.4])
    fd_check(lambda q: m.energy(q[:3], q[3:]), np.concatenate([a, a + [0, 0, 1.4]]), np.concatenate([ga, gb]))


def _hex(u, v, a):
    return a * (u + v / 2), a * v * S3 / 2


def test_pair_sum_equals_the_libraries_finite_patches():
    """The model's lattice sum is the sum over the fixed atom sets the library uses."""
    ivec = [(0, -2), (1, -2), (2, -2), (3, -2), (-1, -1), (0, -1), (1, -1), (2, -1), (3, -1), (-2, 0), (-1, 0),
            (0, 0), (1, 0), (2, 0), (3, 0), (-2, 1), (-1, 1), (0, 1), (1, 1), (2, 1), (3, 1), (-2, 2), (-1, 2),
            (0, 2), (1, 2), (2, 2), (-2, 3), (-1, 3), (0, 3), (1, 3)]
    l1 = [(0, -2), (-1, -1), (0, -1), (1, -1), (2, -1), (-2, 0), (-1, 0), (0, 0), (1, 0), (2, 0), (-1, 1), (0, 1),
          (1, 1), (2, 1), (0, 2), (1, 2)]
    l2 = [(-0.5, -1.5), (0.5, -1.5), (1.5, -1.5), (-1.5, -0.5), (-0.5, -0.5), (0.5, -0.5), (1.5, -0.5), (-1.5, 0.5),
          (-0.5, 0.5), (0.5, 0.5), (1.5, 0.5), (2.5, 0.5), (-0.5, 1.5), (0.5, 1.5), (1.5, 1.5), (0.5, 2.5)]
    rng = np.random.default_rng(3)
    for symmetry in SYMMETRIES:
        m = ex.AtomSurfaceModel(symmetry)
        a, d = m.lattice_constant, m.layer_spacings
        if symmetry == "C6v":
            atoms = [(*_hex(i, j, a), 0.0) for i, j in ivec]
        elif symmetry == "C4v":
            atoms = [(x * a, y * a, 0.0) for x, y in l1] + [(x * a, y * a, -d[0]) for x, y in l2]
        else:
            depth = [0.0, -d[0], -d[0] - d[1], -d[0] - d[1] - d[2]]
            atoms = [(*_hex(i + t, j + t, a), depth[L]) for i in range(-3, 5) for j in range(-3, 5)
                     for L, t in enumerate([0, 1 / 3, 2 / 3, 0])]
        atoms = np.array(atoms)
        for _ in range(8):
            if symmetry == "C4v":  # the irreducible wedge 0 <= y <= x <= a/2
                x = rng.uniform(0, a / 2)
                y = rng.uniform(0, x)
            else:
                x, y = _hex(rng.uniform(0, 1), rng.uniform(0, 1), a)
            z = rng.uniform(0.6, 9.0)
            r = np.linalg.norm(atoms - [x, y, z], axis=1)
            want = m.pair_potential(r)[0].sum()
            assert m.pair_sum(x, y, z)[0] == pytest.approx(want, rel=1e-13, abs=1e-300)


def test_c3v_hollows_differ_and_c6v_hollows_agree():
    z = np.linspace(1.5, 6, 10)
    for symmetry, same in (("C3v", False), ("C6v", True)):
        m = ex.AtomSurfaceModel(symmetry)
        a = m.lattice_constant
        hcp = m.energy(*_hex(1 / 3, 1 / 3, a), z)
        fcc = m.energy(*_hex(2 / 3, 2 / 3, a), z)
        assert np.allclose(hcp, fcc, rtol=1e-12, atol=1e-14) == same


def _hex_images(m, x, y):
    """Points equivalent to (x, y) on a hexagonal surface with the matrices mapping gradients."""
    a = m.lattice_constant
    c, s = 0.5, S3 / 2
    rot120 = np.array([[-c, -s], [s, -c]])
    mirror_x = np.array([[-1.0, 0.0], [0.0, 1.0]])  # X -> -X: the mirror line through top, hcp and fcc sites
    out = [(np.array([x + a, y]), np.eye(2)), (np.array([x + a / 2, y + a * s]), np.eye(2)),
           (rot120 @ [x, y], rot120), (rot120 @ rot120 @ [x, y], rot120 @ rot120),
           (mirror_x @ [x, y], mirror_x)]
    if m.symmetry == "C6v":
        rot60 = np.array([[c, -s], [s, c]])
        out.append((rot60 @ [x, y], rot60))
    return out


def _square_images(m, x, y):
    a = m.lattice_constant
    R = {"swap": np.array([[0.0, 1.0], [1.0, 0.0]]), "mx": np.array([[-1.0, 0.0], [0.0, 1.0]]),
         "my": np.array([[1.0, 0.0], [0.0, -1.0]]), "rot": np.array([[0.0, -1.0], [1.0, 0.0]])}
    out = [(np.array([x + a, y]), np.eye(2)), (np.array([x, y - a]), np.eye(2)),
           (np.array([y, x]), R["swap"]), (np.array([a - x, y]), R["mx"]), (np.array([x, a - y]), R["my"]),
           (R["rot"] @ [x, y], R["rot"])]
    return out


@pytest.mark.parametrize("symmetry", SYMMETRIES)
def test_atom_model_has_the_surface_symmetry(symmetry):
    m = ex.AtomSurfaceModel(symmetry)
    rng = np.random.default_rng(5)
    for _ in range(4):
        x, y, z = rng.uniform(0, 5), rng.uniform(0, 5), rng.uniform(1.0, 6.0)
        e, gx, gy, gz = m.energy_and_gradient(x, y, z)
        images = _square_images(m, x, y) if symmetry == "C4v" else _hex_images(m, x, y)
        for (xi, yi), M in images:
            ei, gxi, gyi, gzi = m.energy_and_gradient(xi, yi, z)
            assert ei == pytest.approx(e, rel=1e-12, abs=1e-14)
            np.testing.assert_allclose([gxi, gyi], M @ [gx, gy], rtol=1e-9, atol=1e-12)
            assert gzi == pytest.approx(gz, rel=1e-9, abs=1e-12)


def test_c4v_wedge_folding_gives_the_tabulated_mapping():
    """Each of the eight cases of the fold maps to the wedge point with the listed gradient map."""
    m = ex.AtomSurfaceModel("C4v")
    a = m.lattice_constant
    z = 2.7
    for x, y in [(0.3, 0.1), (0.9, 0.2), (0.1, 0.3), (0.6, 0.35), (0.2, 0.9), (0.8, 0.7), (0.4, 0.7), (0.6, 0.9)]:
        x, y = x * a, y * a
        h = a / 2
        if y <= h:
            if x <= h:
                (xw, yw), M = ((x, y), np.eye(2)) if x >= y else ((y, x), np.array([[0, 1], [1, 0]]))
            elif y < a - x:
                (xw, yw), M = (a - x, y), np.array([[-1, 0], [0, 1]])
            else:
                (xw, yw), M = (y, a - x), np.array([[0, -1], [1, 0]])
        else:
            if x <= h:
                (xw, yw), M = ((a - y, x), np.array([[0, 1], [-1, 0]])) if y <= a - x else ((x, a - y), np.array([[1, 0], [0, -1]]))
            else:
                (xw, yw), M = ((a - y, a - x), np.array([[0, -1], [-1, 0]])) if x > y else ((a - x, a - y), -np.eye(2))
        assert 0 <= yw <= xw <= h
        e, gx, gy, _ = m.energy_and_gradient(x, y, z)
        ew, g1, g2, _ = m.energy_and_gradient(xw, yw, z)
        assert e == pytest.approx(ew, rel=1e-12)
        np.testing.assert_allclose([gx, gy], M @ [g1, g2], rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("symmetry", SYMMETRIES)
def test_molecule_model_symmetry(symmetry):
    m = ex.MoleculeSurfaceModel(ex.AtomSurfaceModel(symmetry))
    rng = np.random.default_rng(9)
    a_pos = np.array([0.7, 1.9, 3.1])
    b_pos = a_pos + rng.normal(0, 0.8, 3)
    e, ga, gb = m.energy_and_gradient(a_pos, b_pos)
    # exchange of the atoms exchanges the gradient triples
    e2, ga2, gb2 = m.energy_and_gradient(b_pos, a_pos)
    assert e2 == pytest.approx(e, rel=1e-13)
    np.testing.assert_allclose(ga2, gb, rtol=1e-12)
    np.testing.assert_allclose(gb2, ga, rtol=1e-12)
    images = (_square_images if symmetry == "C4v" else _hex_images)(m.atom, 0.0, 0.0)
    for (tx, ty), M in images:
        M3 = np.eye(3)
        M3[:2, :2] = M
        if np.allclose(M, np.eye(2)):  # translation
            shift = np.array([tx, ty, 0.0])
            ai, bi = a_pos + shift, b_pos + shift
        else:  # point operation about the origin (a top site)
            ai, bi = M3 @ a_pos, M3 @ b_pos
        ei, gai, gbi = m.energy_and_gradient(ai, bi)
        assert ei == pytest.approx(e, rel=1e-12)
        np.testing.assert_allclose(gai, M3 @ ga, rtol=1e-8, atol=1e-11)
        np.testing.assert_allclose(gbi, M3 @ gb, rtol=1e-8, atol=1e-11)


def _library_pes():
    try:
        from libvantor.pes import AtomSurfacePES, MoleculeSurfacePES
    except ImportError:
        pytest.skip("the compiled libvantor extension is not available")
    return AtomSurfacePES, MoleculeSurfacePES


@pytest.mark.parametrize("symmetry", SYMMETRIES)
def test_the_library_accepts_generated_datasets_and_reproduces_their_data(make_dataset, symmetry):
    """The real readers set the datasets up; the atom knots and the molecule grid
    points (below the switch, away from the edge knots) come back as written."""
    AtomSurfacePES, MoleculeSurfacePES = _library_pes()
    ds = make_dataset("molecule", symmetry, length_unit=1, energy_unit=4, nr=6, nz=10)
    atom = AtomSurfacePES(ds.path, length="bohr", energy="hartree")
    for k in range(len(ds.atom_sites)):
        pts, want = ds.site_points(k)
        got = atom.evaluate(pts)[0]
        if symmetry == "C4v":  # zero at and above the top knot, where the model is negligible
            assert got[-1] == 0.0 and abs(want[-1]) < 1e-6
            got, want = got[:-1], want[:-1]
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-14)
    mol = MoleculeSurfacePES(ds.path, length="bohr", energy="hartree")
    for k in range(len(ds.molecule_cuts)):
        A, B, _, zz, want = ds.cut_points(k, interior=True)
        keep = zz <= ds.zswitchmin
        got = mol.evaluate(np.stack([A[keep], B[keep]], axis=-2))[0]
        np.testing.assert_allclose(got, want[keep], rtol=1e-12, atol=1e-14)


# ---------------------------------------------------------------------------
# Broken datasets and the command line.
# ---------------------------------------------------------------------------


def test_corrupt_truncate_and_delete_break_one_file(c3v_atom_dataset):
    ds = c3v_atom_dataset
    before = ex.read_lines(ds, "Atom/intrep.dat")
    path = testing.corrupt(ds, "Atom/intrep.dat", 5, "0.5 not-a-number")
    after = ex.read_lines(ds.path, "Atom/intrep.dat")
    assert path == ds.file("Atom/intrep.dat")
    assert after[4] == "0.5 not-a-number" and after[:4] == before[:4] and after[5:] == before[5:]
    testing.corrupt(ds, "VantorData.3D", len(ex.read_lines(ds, "VantorData.3D")) + 1, "extra line")
    assert ex.read_lines(ds, "VantorData.3D")[-1] == "extra line"
    with pytest.raises(IndexError):
        testing.corrupt(ds, "VantorData", 99, "x")
    testing.truncate(ds, ds.atom_files[0], 7)
    assert len(ex.read_lines(ds, ds.atom_files[0])) == 7
    testing.delete(ds, ds.atom_files[1])
    assert not os.path.exists(ds.file(ds.atom_files[1]))
    # the other files are untouched
    assert len(ex.read_lines(ds, ds.atom_files[2])) == len(ds.z_atom) + 3


def test_write_broken_dataset_breaks_exactly_one_file(tmp_path):
    ds, target = testing.write_broken_dataset(str(tmp_path / "a"), "C4v", "atom", file="VantorData.3D", line=3,
                                              text="0.5 0.5")
    assert target == ds.file("VantorData.3D") and ex.read_lines(ds, "VantorData.3D")[2] == "0.5 0.5"
    assert all(os.path.exists(ds.file(f)) for f in ds.files)
    ds, target = testing.write_broken_dataset(str(tmp_path / "m"), "C6v", "molecule", file="Molecule/extrapol.dat",
                                              keep=2, nr=3, nz=4)
    assert len(ex.read_lines(ds, "Molecule/extrapol.dat")) == 2
    ds, target = testing.write_broken_dataset(str(tmp_path / "d"), "C3v", "molecule", file="Molecule/VH2.dat",
                                              remove=True, nr=3, nz=4)
    assert not os.path.exists(target) and os.path.exists(ds.file("Molecule/extrapol.dat"))
    with pytest.raises(ValueError):
        testing.write_broken_dataset(str(tmp_path / "x"), file="VantorData", line=1, keep=1)


@pytest.mark.parametrize("name, args, broken", [
    ("corrupt", ("Atom/intrep.dat", 5, "0.5 not-a-number"), lambda lines: lines[4] == "0.5 not-a-number"),
    ("truncate", ("Atom/intrep.dat", 3), lambda lines: len(lines) == 3),
    ("delete", ("Atom/intrep.dat",), None),
])
def test_the_old_names_in_examples_warn_and_break_the_file(tmp_path, name, args, broken):
    # the damage helpers moved to libvantor.testing; examples keeps their names as deprecated aliases
    ds = ex.write_dataset(str(tmp_path / "a"), "C6v", "atom")
    with pytest.warns(DeprecationWarning, match=rf"libvantor\.examples\.{name} is deprecated; use "
                                                 rf"libvantor\.testing\.{name}"):
        path = getattr(ex, name)(ds, *args)
    assert path == ds.file("Atom/intrep.dat")
    assert os.path.exists(path) == (broken is not None)
    assert broken is None or broken(ex.read_lines(ds, "Atom/intrep.dat"))
    with pytest.warns(DeprecationWarning, match="write_broken_dataset is deprecated"):
        ds, target = ex.write_broken_dataset(str(tmp_path / "b"), "C6v", "atom", file="VantorData", remove=True)
    assert target == ds.file("VantorData") and not os.path.exists(target)


def test_main_writes_a_dataset(tmp_path, capsys):
    assert ex.main([str(tmp_path / "m"), "--symmetry", "C4v", "--kind", "molecule", "--energy-unit", "kcal/mol"]) == 0
    assert "C4v" in capsys.readouterr().out
    d = words(str(tmp_path / "m" / "VantorData"))
    assert d[0][0] == "C4v" and d[1][:2] == ["1", "4"]
    assert os.path.isfile(tmp_path / "m" / "VantorData.6D")
    assert ex.main([str(tmp_path / "a"), "--kind", "atom", "--symmetry", "C6v", "--length-unit", "0"]) == 0
    assert not os.path.exists(tmp_path / "a" / "VantorData.6D")
    with pytest.raises(SystemExit):
        ex.main([str(tmp_path / "x"), "--energy-unit", "7"])


def test_module_runs_as_a_script(tmp_path):
    """``python -m libvantor.examples`` (or the source file) writes a dataset in a fresh process."""
    if ex.__name__ == "libvantor.examples":
        cmd = [sys.executable, "-m", "libvantor.examples"]
    else:
        cmd = [sys.executable, ex.__file__]
    out = subprocess.run(cmd + [str(tmp_path / "d"), "--symmetry", "C6v", "--kind", "atom"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert read_sites(type("D", (), {"file": lambda self, n: str(tmp_path / "d" / n)})())[1][:2] == (0.5, 0.0)
