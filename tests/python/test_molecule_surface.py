"""End-to-end behaviour of the molecule-surface PES through the legacy module.

Datasets are written by ``libvantor.examples`` from its analytic molecule
model (files in angstrom and eV); the legacy routines take angstrom and return
eV and eV/angstrom.  r = (zA, xA, yA, zB, xB, yB), f = (dE/dxA, dE/dyA, dE/dzA,
dE/dxB, dE/dyB, dE/dzB).
"""

import math

import numpy as np
import pytest

from libvantor import vantor_python_wrapper as w

BOHR_IN_ANGSTROM = 0.529177249
HARTREE_IN_EV = 27.2113961
SYMMETRIES = ("C3v", "C4v", "C6v")
# r index of each gradient component: f[i] is the derivative along r[R_OF_F[i]]
R_OF_F = (1, 2, 0, 4, 5, 3)


def to_array(a, b):
    """Atom positions (x, y, z) in bohr -> the legacy array in angstrom."""
    return np.array([a[2], a[0], a[1], b[2], b[0], b[1]]) * BOHR_IN_ANGSTROM


def molecule(x, y, z, r, theta, phi):
    """Legacy array of a molecule centred at (x, y, z) bohr, bond r bohr, angles in radians."""
    h = 0.5 * r
    d = np.array([h * math.sin(theta) * math.cos(phi), h * math.sin(theta) * math.sin(phi), h * math.cos(theta)])
    c = np.array([x, y, z])
    return to_array(c - d, c + d)


@pytest.fixture
def loaded(make_dataset):
    """Factory: writes a molecule dataset and sets it up in the legacy module."""

    def load(symmetry, **kwargs):
        ds = make_dataset("molecule", symmetry, **kwargs)
        w.initialize()
        w.setup_vantor_potential(ds.path)
        return ds

    yield load
    w.destroy_vantor_potential()


def random_geometries(rng, ds, count, zlow=2.6, zhigh=7.9):
    a = ds.lattice_constant
    for _ in range(count):
        yield molecule(
            rng.uniform(-a, 2 * a),
            rng.uniform(-a, 2 * a),
            rng.uniform(zlow, zhigh),
            rng.uniform(1.0, 2.6),
            rng.uniform(0.0, math.pi),
            rng.uniform(-math.pi, math.pi),
        )


def energy(r):
    return w.calculate_vantor_potential(r)[0]


@pytest.mark.parametrize("symmetry", SYMMETRIES)
def test_reproduces_every_cut_at_every_grid_point_up_to_the_switch(loaded, symmetry):
    ds = loaded(symmetry)
    m = ds.model
    # Grid points on the edge of the data are moved inside by a relative 1e-12, so
    # that the rounding of the unit conversions cannot put them outside.
    rs = ds.r_grid.copy()
    zs = ds.z_grid[ds.z_grid <= ds.zswitchmin].copy()
    rs[0] *= 1 + 1e-12
    rs[-1] *= 1 - 1e-12
    zs[0] *= 1 + 1e-12
    for site, u, v, th, ph in ds.molecule_cuts:
        for z in zs:
            for r in rs:
                a, b = m.cut_atoms(u, v, th, ph, r, z)
                e = energy(to_array(a, b))
                expected = m.energy(a, b) * HARTREE_IN_EV
                assert e == pytest.approx(expected, rel=1e-11, abs=1e-9), (site, th, ph, r, z)


@pytest.mark.parametrize("symmetry", SYMMETRIES)
def test_exchanging_the_atoms_exchanges_the_gradient_triples(loaded, symmetry):
    ds = loaded(symmetry)
    rng = np.random.default_rng(7)
    for r in random_geometries(rng, ds, 40):
        e, f = w.calculate_vantor_potential(r)
        e2, f2 = w.calculate_vantor_potential(np.concatenate([r[3:], r[:3]]))
        assert e != 0.0
        assert e2 == pytest.approx(e, rel=1e-12, abs=1e-12)
        np.testing.assert_allclose(np.concatenate([f2[3:], f2[:3]]), f, rtol=1e-10, atol=1e-10)


@pytest.mark.parametrize("symmetry", SYMMETRIES)
def test_lattice_translations_leave_the_energy_unchanged(loaded, symmetry):
    # The interpolated remainder and the atom-surface energies are both periodic.
    ds = loaded(symmetry)
    a = ds.lattice_constant * BOHR_IN_ANGSTROM
    if symmetry == "C4v":
        vectors = [(a, 0.0), (0.0, a), (-a, 2 * a)]
    else:
        vectors = [(a, 0.0), (0.5 * a, 0.5 * math.sqrt(3.0) * a), (-1.5 * a, 0.5 * math.sqrt(3.0) * a)]
    rng = np.random.default_rng(3)
    for r in random_geometries(rng, ds, 20):
        e, f = w.calculate_vantor_potential(r)
        for dx, dy in vectors:
            moved = r + np.array([0.0, dx, dy, 0.0, dx, dy])
            e2, f2 = w.calculate_vantor_potential(moved)
            assert e2 == pytest.approx(e, rel=1e-9, abs=1e-9)
            np.testing.assert_allclose(f2, f, rtol=1e-8, atol=1e-8)


def _rotation(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[c, -s], [s, c]])


# Operations of the point group about the top site at the origin.
POINT_GROUP = {
    "C3v": [_rotation(2 * math.pi / 3), _rotation(-2 * math.pi / 3), np.diag([-1.0, 1.0])],
    "C6v": [_rotation(math.pi / 3), _rotation(math.pi), np.diag([1.0, -1.0]), np.diag([-1.0, 1.0])],
    "C4v": [_rotation(math.pi / 2), np.diag([1.0, -1.0]), np.array([[0.0, 1.0], [1.0, 0.0]])],
}


@pytest.mark.parametrize("symmetry", SYMMETRIES)
def test_operations_of_the_surface_point_group_leave_the_energy_unchanged(loaded, symmetry):
    # Every cell point receives the molecule's azimuth turned into its own frame;
    # only then is the interpolated surface as symmetric as the surface itself.
    ds = loaded(symmetry)
    rng = np.random.default_rng(17)
    for r in random_geometries(rng, ds, 30, zhigh=7.4):
        e, f = w.calculate_vantor_potential(r)
        ga, gb = np.array([f[0], f[1]]), np.array([f[3], f[4]])
        for op in POINT_GROUP[symmetry]:
            a, b = op @ r[1:3], op @ r[4:6]
            e2, f2 = w.calculate_vantor_potential(np.array([r[0], a[0], a[1], r[3], b[0], b[1]]))
            assert e2 == pytest.approx(e, rel=1e-11, abs=1e-11)
            # the lateral gradient turns with the geometry, the height derivatives stay
            np.testing.assert_allclose(f2[[0, 1]], op @ ga, rtol=1e-9, atol=1e-9)
            np.testing.assert_allclose(f2[[3, 4]], op @ gb, rtol=1e-9, atol=1e-9)
            np.testing.assert_allclose(f2[[2, 5]], f[[2, 5]], rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("symmetry", SYMMETRIES)
def test_gradient_matches_centred_differences_in_every_region(loaded, symmetry):
    ds = loaded(symmetry)
    rng = np.random.default_rng(11)
    zs, ze = ds.zswitchmin, ds.zswitchmax
    regions = {"surface": 0, "switch": 0, "far": 0}
    h = 1e-5
    for r in random_geometries(rng, ds, 60):
        e, f = w.calculate_vantor_potential(r)
        assert e != 0.0
        zc = 0.5 * (r[0] + r[3]) / BOHR_IN_ANGSTROM
        regions["surface" if zc <= zs else "switch" if zc < ze else "far"] += 1
        fd = np.empty(6)
        for i, j in enumerate(R_OF_F):
            p = r.copy()
            p[j] += h
            q = r.copy()
            q[j] -= h
            fd[i] = (energy(p) - energy(q)) / (2 * h)
        scale = max(1.0, np.abs(f).max())
        assert np.abs(fd - f).max() <= 1e-6 * scale, (r, f, fd)
    assert min(regions.values()) >= 3, regions


@pytest.mark.parametrize("symmetry", SYMMETRIES)
def test_energy_is_continuous_where_the_switch_begins_and_ends(loaded, symmetry):
    ds = loaded(symmetry)
    rng = np.random.default_rng(5)
    a = ds.lattice_constant
    for _ in range(10):
        x, y = rng.uniform(0, a, 2)
        bond, th, ph = rng.uniform(1.1, 2.4), rng.uniform(0, math.pi), rng.uniform(-math.pi, math.pi)
        for height in (ds.zswitchmin, ds.zswitchmax):
            for delta in (1e-5, 1e-7):
                below = energy(molecule(x, y, height - delta, bond, th, ph))
                above = energy(molecule(x, y, height + delta, bond, th, ph))
                # no jump: the difference is the slope times 2 delta and shrinks with it
                assert abs(above - below) <= 20 * HARTREE_IN_EV * delta, (height, delta, above, below)


def test_index_orders_of_r_and_f(loaded):
    ds = loaded("C3v")
    # upright above the top site: (zA, xA, yA, zB, xB, yB) = (3.0, 0, 0, 4.4, 0, 0) bohr
    r = np.array([3.0, 0.0, 0.0, 4.4, 0.0, 0.0]) * BOHR_IN_ANGSTROM
    e, f = w.calculate_vantor_potential(r)
    a, b = np.array([0.0, 0.0, 3.0]), np.array([0.0, 0.0, 4.4])
    assert e == pytest.approx(ds.model.energy(a, b) * HARTREE_IN_EV, rel=1e-3)
    # the top site is a threefold axis: no lateral force on either atom
    np.testing.assert_allclose(f[[0, 1, 3, 4]], 0.0, atol=1e-10)
    # f[2] and f[5] are the height derivatives of A and B, found at r[0] and r[3]
    h = 1e-5
    for fi, ri in ((2, 0), (5, 3)):
        p, q = r.copy(), r.copy()
        p[ri] += h
        q[ri] -= h
        assert f[fi] == pytest.approx((energy(p) - energy(q)) / (2 * h), rel=1e-6)
    assert abs(f[2]) > 1e-3 and abs(f[5]) > 1e-3
    # an x displacement of atom B alone (r[4]) is measured by f[3]
    tilted = r.copy()
    tilted[4] += 0.05
    e2, f2 = w.calculate_vantor_potential(tilted)
    p, q = tilted.copy(), tilted.copy()
    p[4] += h
    q[4] -= h
    assert abs(f2[3]) > 1e-4
    assert f2[3] == pytest.approx((energy(p) - energy(q)) / (2 * h), rel=1e-6)


@pytest.mark.parametrize("symmetry", SYMMETRIES)
def test_geometry_outside_the_data_gives_zeros(loaded, symmetry):
    ds = loaded(symmetry)
    cases = [
        molecule(0.3, 0.2, ds.z_grid[0] - 0.1, 1.4, 1.0, 0.5),  # below the cut grids
        molecule(0.3, 0.2, 4.0, ds.r_grid[-1] + 0.1, 1.0, 0.5),  # bond longer than the cuts
        molecule(0.3, 0.2, 4.0, ds.r_grid[0] - 0.1, 1.0, 0.5),  # bond shorter than the cuts
        molecule(0.3, 0.2, 12.0, ds.r_isolated[-1] + 0.5, 1.0, 0.5),  # far, beyond the molecule table
    ]
    for r in cases:
        e, f = w.calculate_vantor_potential(r)
        assert e == 0.0
        assert np.all(f == 0.0)


def test_far_above_the_table_the_energy_is_the_gas_phase(loaded):
    ds = loaded("C6v")
    m = ds.model
    z = ds.z_far[-1] + 3.0
    bond = ds.r_isolated[7]  # a knot of the isolated-molecule table
    e, f = w.calculate_vantor_potential(molecule(1.0, 2.0, z, bond, 0.4, 0.9))
    expected = (m.far_field(ds.z_far[-1]) + m.isolated(bond)[0]) * HARTREE_IN_EV
    assert e == pytest.approx(expected, rel=1e-10)
    assert f[2] + f[5] == pytest.approx(0.0, abs=1e-12)  # no slope along the height of the centre
