"""Quasi-classical trajectories: EBK levels against a direct solution of the radial
Schroedinger equation, exact sampled energies, outcomes of velocity Verlet in C++,
and the same results for any thread count."""

import math

import numpy as np
import pytest

import libvantor
from libvantor import dynamics

scipy_linalg = pytest.importorskip("scipy.linalg")


@pytest.fixture(scope="module")
def example(tmp_path_factory, examples):
    """The default C3v example dataset (isolated molecule: a Morse bond on 40 knots)."""
    ds = examples.write_molecule_dataset(str(tmp_path_factory.mktemp("qct") / "example"), "C3v")
    return ds, libvantor.MoleculeSurfacePES(ds.path)


@pytest.fixture(scope="module")
def fine_morse(tmp_path_factory, examples):
    """The same model with its isolated Morse bond tabulated on 1200 knots."""
    ds = examples.write_molecule_dataset(
        str(tmp_path_factory.mktemp("qct") / "morse"), "C3v", nisolated=1200, isolated_r_range=(0.6, 9.0)
    )
    return ds, libvantor.MoleculeSurfacePES(ds.path)


def schroedinger_levels(gas, mass, J, count, points):
    """The lowest radial eigenvalues of -hbar^2/(2 mu) u'' + V_eff u = E u by second-order
    finite differences on the gas-phase potential (u = 0 at the ends of its data)."""
    mu = 0.5 * mass
    lo, hi = gas.r_range
    r = np.linspace(lo, hi, points + 2)[1:-1]
    h = r[1] - r[0]
    hbar2_2mu = dynamics.HBAR**2 / (2.0 * mu * dynamics.KINETIC)  # eV angstrom^2
    veff = gas(r) + hbar2_2mu * J * (J + 1) / r**2
    diag = veff + 2.0 * hbar2_2mu / h**2
    off = np.full(points - 1, -hbar2_2mu / h**2)
    return scipy_linalg.eigh_tridiagonal(diag, off, select="i", select_range=(0, count - 1))[0]


def converged_levels(gas, mass, J, count):
    # Richardson extrapolation of the O(h^2) error from two grids.
    coarse = schroedinger_levels(gas, mass, J, count, 6000)
    fine = schroedinger_levels(gas, mass, J, count, 12000)
    return fine + (fine - coarse) / 3.0


@pytest.mark.parametrize("J", [0, 5])
def test_ebk_levels_agree_with_the_radial_schroedinger_equation(example, J):
    _, pes = example
    exact = converged_levels(dynamics.GasPhase(pes), dynamics.MASSES["H"], J, 4)
    for v in range(4):
        level = dynamics.diatomic_level(pes, v, J, mass="H")
        assert abs(level.energy - exact[v]) < 1e-3, (v, J, level.energy, exact[v])
        r1, r2 = level.turning_points
        gas = dynamics.GasPhase(pes)
        centrifugal = dynamics.HBAR**2 * J * (J + 1) / (level.reduced_mass * dynamics.KINETIC)
        for r in (r1, r2):  # the effective potential equals the level's energy there
            assert gas(r) + 0.5 * centrifugal / r**2 == pytest.approx(level.energy, abs=1e-9)


def test_ebk_is_exact_for_a_morse_bond(fine_morse, examples):
    ds, pes = fine_morse
    model = ds.model
    de = examples.energy_from_hartree(model.de, 3)
    bohr = examples.length_from_bohr(1.0, 1)
    beta = model.beta / bohr  # 1/angstrom
    mu = 0.5 * dynamics.MASSES["H"]
    omega = beta * math.sqrt(2.0 * de / (mu * dynamics.KINETIC))  # 1/fs
    hw = dynamics.HBAR * omega
    offset = float(dynamics.GasPhase(pes)(examples.length_from_bohr(model.re0, 1))) + de  # far-field constant
    for v in range(4):
        exact = -de + offset + hw * (v + 0.5) - (hw * (v + 0.5)) ** 2 / (4.0 * de)
        assert dynamics.diatomic_level(pes, v, 0, mass="H").energy == pytest.approx(exact, abs=1e-5)


def test_a_level_the_data_cannot_hold_is_refused(example):
    _, pes = example
    with pytest.raises(ValueError, match="cannot hold the level v = 40"):
        dynamics.diatomic_level(pes, 40, 0, mass="H")
    with pytest.raises(ValueError, match="unknown element"):
        dynamics.diatomic_level(pes, 0, 0, mass="Xx")
    with pytest.raises(ValueError, match="must not be negative"):
        dynamics.diatomic_level(pes, -1, 0, mass="H")


@pytest.mark.parametrize("J, mJ, polar", [(0, None, 0.0), (3, None, 30.0), (4, 2, 0.0), (2, -2, 55.0)])
def test_samples_have_exactly_the_requested_energies_and_angular_momentum(example, J, mJ, polar):
    _, pes = example
    level = dynamics.diatomic_level(pes, 1, J, mass="D")
    states = dynamics.sample_states(pes, level, 300, energy=0.37, polar=polar, azimuth=20.0, mJ=mJ, seed=3)
    m = level.mass
    mu = level.reduced_mass
    k = dynamics.KINETIC
    x, w = states.xyz, states.velocity
    vcm = 0.5 * (w[:, 0] + w[:, 1])
    d = x[:, 1] - x[:, 0]
    r = np.linalg.norm(d, axis=1)
    vrel = w[:, 1] - w[:, 0]
    e_trans = 0.5 * (2.0 * m) * k * (vcm**2).sum(axis=1)
    e_int = 0.5 * mu * k * (vrel**2).sum(axis=1) + dynamics.GasPhase(pes)(r)
    lvec = mu * np.cross(d, vrel)
    hbar = dynamics.HBAR / k
    np.testing.assert_allclose(e_trans, 0.37, rtol=1e-9)
    np.testing.assert_allclose(e_int, level.energy, rtol=1e-9)
    np.testing.assert_allclose(np.linalg.norm(lvec, axis=1), math.sqrt(J * (J + 1)) * hbar, rtol=1e-9, atol=1e-15)
    np.testing.assert_allclose((lvec * d).sum(axis=1), 0.0, atol=1e-12)  # L perpendicular to the bond
    if mJ is not None:
        np.testing.assert_allclose(lvec[:, 2], mJ * hbar, rtol=1e-9)
    # incidence: towards the surface at the polar angle, from the start height
    np.testing.assert_allclose(np.degrees(np.arccos(-vcm[:, 2] / np.linalg.norm(vcm, axis=1))), polar, atol=1e-7)
    np.testing.assert_allclose(0.5 * (x[:, 0, 2] + x[:, 1, 2]), states.z0)
    # the phase of the vibration is uniform: r spends most time near the turning points
    r1, r2 = level.turning_points
    assert r1 - 1e-12 <= r.min() and r.max() <= r2 + 1e-12
    assert np.mean((r - r1) < 0.1 * (r2 - r1)) + np.mean((r2 - r) < 0.1 * (r2 - r1)) > 0.3


def test_trajectories_give_the_same_results_on_any_thread_count(example):
    _, pes = example
    level = dynamics.diatomic_level(pes, 0, 1, mass="H")
    states = dynamics.sample_states(pes, level, 300, energy=0.25, seed=5)
    one = dynamics.run_trajectories(pes, states, max_time=120.0, threads=1)
    eight = dynamics.run_trajectories(pes, states, max_time=120.0, threads=8)
    for name in ("outcome", "time", "bounces", "xyz", "velocity", "energy_error", "v_final", "J_final"):
        np.testing.assert_array_equal(getattr(one, name), getattr(eight, name), err_msg=name)
    counts = one.counts()
    assert sum(counts.values()) == 300
    assert counts["scattered"] > 0 and counts["trapped"] > 0
    assert one.max_energy_error < 5e-3
    assert "just inside the data" in one.r_dissociation_note
    scattered = one.outcome == dynamics.OUTCOMES.index("scattered")
    assert np.all(one.bounces[scattered] >= 1)
    assert np.all(one.v_final[scattered] >= 0) and np.all(one.J_final[scattered] >= 0)
