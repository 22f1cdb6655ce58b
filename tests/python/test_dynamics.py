"""Quasi-classical trajectories: EBK levels against a direct solution of the radial
Schroedinger equation, exact sampled energies, outcomes of velocity Verlet in C++,
and the same results for any thread count."""

import math

import numpy as np
import pytest

import libvantor
from libvantor import dynamics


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
    scipy_linalg = pytest.importorskip("scipy.linalg")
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
    e_int = 0.5 * mu * k * (vrel**2).sum(axis=1) + dynamics.GasPhase(pes)(r)
    lvec = mu * np.cross(d, vrel)
    hbar = dynamics.HBAR / k
    # 0.37 eV is the translational energy far from the surface: the total energy is that
    # of the molecule in its level at rest far away plus 0.37 eV; at z0 the normal motion
    # has paid for the rise of the far field since the top of the data, the parallel
    # motion keeps its share 0.37 sin^2(polar)
    top = x.copy()
    top[:, :, 2] += dynamics.GasPhase(pes).z - states.z0
    v_start, v_far = pes.evaluate(x)[0], pes.evaluate(top)[0]
    kinetic = 0.5 * m * k * (w**2).sum(axis=(1, 2))
    np.testing.assert_allclose(v_start + kinetic, 0.37 + level.energy, rtol=1e-12)
    e_parallel = 0.5 * (2.0 * m) * k * (vcm[:, :2] ** 2).sum(axis=1)
    e_normal_far = 0.5 * (2.0 * m) * k * vcm[:, 2] ** 2 + (v_start - v_far)
    np.testing.assert_allclose(e_parallel, 0.37 * math.sin(math.radians(polar)) ** 2, rtol=1e-9, atol=1e-15)
    np.testing.assert_allclose(e_normal_far, 0.37 * math.cos(math.radians(polar)) ** 2, rtol=1e-9)
    assert np.ptp(v_start - v_far) < 1e-12 and abs(v_start[0] - v_far[0]) > 1e-3  # one rise, and not a small one
    np.testing.assert_allclose(e_int, level.energy, rtol=1e-9)
    np.testing.assert_allclose(np.linalg.norm(lvec, axis=1), math.sqrt(J * (J + 1)) * hbar, rtol=1e-9, atol=1e-15)
    np.testing.assert_allclose((lvec * d).sum(axis=1), 0.0, atol=1e-12)  # L perpendicular to the bond
    if mJ is not None:
        np.testing.assert_allclose(lvec[:, 2], mJ * hbar, rtol=1e-9)
    # incidence: towards the surface, from the start height, in the plane of the azimuth
    assert np.all(vcm[:, 2] < 0.0)
    if polar > 0.0:
        np.testing.assert_allclose(np.degrees(np.arctan2(vcm[:, 1], vcm[:, 0])), 20.0, atol=1e-7)
    np.testing.assert_allclose(0.5 * (x[:, 0, 2] + x[:, 1, 2]), states.z0)
    # the phase of the vibration is uniform: r spends most time near the turning points
    r1, r2 = level.turning_points
    assert r1 - 1e-12 <= r.min() and r.max() <= r2 + 1e-12
    assert np.mean((r - r1) < 0.1 * (r2 - r1)) + np.mean((r2 - r) < 0.1 * (r2 - r1)) > 0.3


def test_trajectories_give_the_same_results_on_any_thread_count(example):
    _, pes = example
    level = dynamics.diatomic_level(pes, 0, 1, mass="H")
    states = dynamics.sample_states(pes, level, 300, energy=0.25, seed=5)
    one = dynamics.run_trajectories(pes, states, max_time=100.0, dt=0.1, threads=1)
    eight = dynamics.run_trajectories(pes, states, max_time=100.0, dt=0.1, threads=8)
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


def test_the_outcomes_are_the_integrators_table_by_code():
    assert libvantor._libvantor._facts["outcomes"] == (
        (0, "dissociated"), (1, "scattered"), (2, "trapped"), (3, "left_data"), (4, "failed"))
    assert dynamics.OUTCOMES == ("dissociated", "scattered", "trapped", "left_data", "failed")


def test_the_integrator_takes_its_settings_by_keyword_and_refuses_others(example):
    _, pes = example
    level = dynamics.diatomic_level(pes, 0, 0, mass="H")
    states = dynamics.sample_states(pes, level, 4, energy=0.3, seed=2)
    settings = dict(mass_a=level.mass, mass_b=level.mass, dt=0.1, max_time=20.0, r_dissociation=2.5,
                    z_scatter=states.z0, max_energy_error=math.inf, threads=1)
    core = pes._require_core()
    out = libvantor._libvantor._integrate_trajectories(core, states.xyz, states.velocity, **settings)
    trapped = dynamics.OUTCOMES.index("trapped")
    assert list(out[2]) == [trapped] * 4 and np.all(out[3] == 20.0)
    for change, words in [({"dt": None}, "dt= is missing"), ({"step": 0.1}, "no setting is called 'step'"),
                          ({"threads": 1.0}, "threads must be an int")]:
        given = dict(settings, **change)
        given = {k: v for k, v in given.items() if v is not None}
        with pytest.raises(TypeError, match=words):
            libvantor._libvantor._integrate_trajectories(core, states.xyz, states.velocity, **given)
    with pytest.raises(TypeError):
        libvantor._libvantor._integrate_trajectories(core, states.xyz, states.velocity, *settings.values())


# ---- the reactive example and ensembles --------------------------------------------------


@pytest.fixture(scope="module")
def reactive(tmp_path_factory, examples):
    ds = examples.write_reactive_dataset(str(tmp_path_factory.mktemp("qct") / "reactive"))
    return ds, libvantor.MoleculeSurfacePES(ds.path)


@pytest.fixture(scope="module")
def reactive_run(reactive):
    """1000 trajectories of the reactive example at the default time step, over four energies."""
    _, pes = reactive
    return dynamics.sticking(
        pes, [0.2, 0.6, 1.0, 1.4], v=0, J=0, trajectories=250, seed=11, workers=1, threads=2, chunk=125,
        max_time=400.0,
    )


def test_energy_is_conserved_over_1000_reactive_trajectories(reactive_run):
    assert sum(int(c.sum()) for c in reactive_run.counts.values()) == 1000
    assert reactive_run.counts["failed"].sum() == 0
    assert 0.0 < reactive_run.max_energy_error < 1e-3


def test_the_reactive_example_sticks_from_about_0_to_near_1(reactive_run):
    s0 = reactive_run.sticking
    assert s0[0] < 0.05 and s0[-1] > 0.85
    assert np.all(np.diff(s0) > 0.0)
    assert reactive_run.r_dissociation == 2.5 and reactive_run.r_dissociation_note == "the default"
    np.testing.assert_allclose(reactive_run.stderr, np.sqrt(s0 * (1 - s0) / 250))
    scattered = reactive_run.counts["scattered"]
    for k, fs in enumerate(reactive_run.final_states):
        assert sum(fs["vibrational"].values()) == scattered[k] == sum(fs["vib_rot"].values())
        assert sum(fs["translational_energy"].values()) == scattered[k]


def test_sticking_does_not_depend_on_chunks_threads_or_processes(reactive, reactive_run):
    _, pes = reactive
    energies = [0.2, 0.6]
    serial = dynamics.sticking(pes, energies, v=0, J=0, trajectories=60, seed=11, workers=1, chunk=60,
                               max_time=400.0)
    pooled = dynamics.sticking(pes, energies, v=0, J=0, trajectories=60, seed=11, workers=2, chunk=17, threads=3,
                               max_time=400.0)
    assert serial.to_json() == pooled.to_json()
    # the first 60 of the 250 trajectories of the big run are these 60
    again = dynamics.sticking(pes, [0.2, 0.6, 1.0, 1.4], v=0, J=0, trajectories=60, seed=11, workers=1,
                              max_time=400.0, rows=True)
    assert again.rows[1]["outcome"].tolist()[:60] == again.rows[1]["outcome"].tolist()
    assert [int(c) for c in again.counts["dissociated"][:2]] == [int(c) for c in serial.counts["dissociated"]]


def test_sticking_on_a_dask_cluster_matches_a_serial_run(reactive, tmp_path):
    distributed = pytest.importorskip("distributed")
    import json
    import threading

    from libvantor import cli

    ds, pes = reactive
    kwargs = dict(v=0, J=1, trajectories=40, seed=5, max_time=400.0, chunk=10)
    serial = dynamics.sticking(pes, [0.5, 1.0], workers=1, **kwargs)
    box = {}

    def run():
        # two workers in threads of this process, talking TCP on the loopback only
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False, protocol="tcp",
                                      host="127.0.0.1", scheduler_port=0, dashboard_address=None) as cluster, \
                distributed.Client(cluster, timeout=60) as client:
            box["result"] = dynamics.sticking(pes, [0.5, 1.0], executor=client.get_executor(), **kwargs)
            box["status"] = cli.main(["qct", ds.path, "--energies", "0.5,1.0", "--J", "1", "--trajectories", "40",
                                      "--seed", "5", "--max-time", "400", "--chunk", "10", "-q", "--scheduler",
                                      cluster.scheduler_address, "--json", str(tmp_path / "dask.json")])

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(timeout=120)
    assert not worker.is_alive(), "the Dask run did not finish in 120 s"
    assert box["result"].to_json() == serial.to_json()
    assert box["status"] == 0
    summary = json.loads((tmp_path / "dask.json").read_text())
    assert summary["counts"] == serial.to_json()["counts"] and summary["sticking"] == serial.to_json()["sticking"]


def test_a_laterally_flat_model_keeps_the_parallel_momentum_and_reflects_specularly(tmp_path, examples):
    # No lateral or orientational dependence and no bound atoms: the molecule meets a
    # flat wall in the height of its centre, separable from its bond.
    atom = examples.AtomSurfaceModel(symmetry="C4v", lattice_constant=5.0, depth=1e-10, alpha=0.6, z0=3.0,
                                     depth_mod=(0.0, 0.0), wall_mod=(0.0, 0.0), pair_a=0.0, pair_cutoff=6.0)
    flat = examples.ReactiveModel(atom=atom, ws=0.0, wt=0.0, Da=0.0, c0=0.0)
    ds = examples.write_reactive_dataset(str(tmp_path / "flat"), "C4v", model=flat)
    pes = libvantor.MoleculeSurfacePES(ds.path)
    level = dynamics.diatomic_level(pes, 0, 0, mass="D")
    states = dynamics.sample_states(pes, level, 50, energy=0.2, polar=40.0, azimuth=25.0, seed=2)
    res = dynamics.run_trajectories(pes, states, max_time=2000.0)
    assert res.counts()["scattered"] == 50
    p_in = (states.velocity[:, 0, :2] + states.velocity[:, 1, :2])
    p_out = (res.velocity[:, 0, :2] + res.velocity[:, 1, :2])
    np.testing.assert_allclose(p_out, p_in, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(res.azimuth, 25.0, atol=1e-6)
    np.testing.assert_allclose(res.polar, 40.0, atol=0.02)  # specular
    np.testing.assert_allclose(res.translational_energy, 0.2, atol=1e-3)
    assert np.all(res.bounces >= 1)


@pytest.fixture(scope="module")
def sloping(tmp_path_factory, examples):
    """A reactive model whose repulsion reaches far: its far field still falls by about
    0.1 eV between the start height z0 and the top of the data."""
    atom = examples.AtomSurfaceModel(symmetry="C3v", lattice_constant=5.25, depth=1e-4, alpha=0.6, z0=3.0,
                                     pair_a=1e-4, pair_b=1.0, pair_cutoff=6.0)
    model = examples.ReactiveModel(atom=atom, am=0.9, ws=0.0, wt=0.0)
    ds = examples.write_reactive_dataset(str(tmp_path_factory.mktemp("qct") / "sloping"), model=model, nr=24, nz=24)
    pes = libvantor.MoleculeSurfacePES(ds.path)
    d = pes._describe()
    return pes, float(d["switch_range"][1]), float(d["z_range"][1])


@pytest.mark.parametrize("energy", [0.40, 0.44])
def test_a_sloping_far_field_gives_what_a_start_far_away_gives(sloping, energy):
    # Near its threshold S0 rises from 0 to 0.8 within 0.08 eV; taking the energy at z0
    # for the incidence energy would start the molecule 0.1 eV too fast and give S0 of
    # about 0.8 at both energies.  Started at the top of the data, where the far field is
    # flat, the molecule climbs the rise itself.
    pes, z0, top = sloping
    here, far = (dynamics.sticking(pes, [energy], v=0, J=0, trajectories=100, seed=1, workers=1, threads=4,
                                   z0=z, max_time=600.0, rows=True) for z in (z0, top))
    assert here.far_field_rise > 0.09 and far.far_field_rise == 0.0
    error = math.hypot(here.stderr[0], far.stderr[0]) + 0.5 / 100
    assert abs(here.sticking[0] - far.sticking[0]) < 4.0 * error
    assert here.sticking[0] < 0.6
    # the scattered molecules leave with the same energies, measured far from the surface
    mean = [np.nanmean(r.rows[0]["translational_energy"]) for r in (here, far)]
    assert mean[0] == pytest.approx(mean[1], abs=0.02)


def test_a_molecule_that_the_far_field_turns_back_scatters_unchanged(sloping):
    # 0.05 eV at normal incidence cannot climb the 0.1 eV of the far field above z0: the
    # molecule starts at its turning point and leaves with its energy and level.
    pes, z0, _ = sloping
    level = dynamics.diatomic_level(pes, 0, 1, mass="H")
    states = dynamics.sample_states(pes, level, 20, energy=0.05, seed=4)
    centre = 0.5 * (states.xyz[:, 0, 2] + states.xyz[:, 1, 2])
    assert np.all(centre > z0 + 0.1)
    res = dynamics.run_trajectories(pes, states, max_time=300.0)
    assert res.counts()["scattered"] == 20
    np.testing.assert_allclose(res.translational_energy, 0.05, rtol=1e-3)
    np.testing.assert_allclose(res.internal_energy, level.energy, atol=1e-4)
    np.testing.assert_array_equal(res.J_final, 1)


def test_a_molecule_the_far_field_holds_back_is_not_scattered(example):
    # The C3v example's far field pulls the molecule towards the surface by 3 meV at z0:
    # moving away with 1 meV of normal energy it turns back, with 5 meV it leaves.
    _, pes = example
    level = dynamics.diatomic_level(pes, 0, 0, mass="H")
    states = dynamics.sample_states(pes, level, 2, energy=0.1, seed=1)
    xyz = states.xyz.copy()
    xyz[:, :, 2] += 0.05
    vel = states.velocity - 0.5 * (states.velocity[:, :1] + states.velocity[:, 1:])  # centre at rest
    for k, e_normal in enumerate((0.001, 0.005)):
        vel[k, :, 2] += math.sqrt(e_normal / (level.mass * dynamics.KINETIC))
    res = dynamics.run_trajectories(pes, xyz, vel, mass="H", z0=states.z0, max_time=60.0)
    assert list(res.outcome_names) == ["trapped", "scattered"]
    top = xyz[1].copy()
    top[:, 2] += dynamics.GasPhase(pes).z - top[:, 2].mean()
    rise = pes.evaluate(xyz[1])[0] - pes.evaluate(top)[0]
    assert -0.003 < rise < -0.002
    assert res.translational_energy[1] == pytest.approx(0.005 + rise, rel=1e-3)


def test_a_purely_repulsive_model_never_sticks(tmp_path, examples):
    atom = examples.AtomSurfaceModel(symmetry="C3v", depth=1e-4, alpha=0.6, z0=3.0, pair_a=1e-4, pair_b=1.0,
                                     pair_cutoff=6.0)
    repulsive = examples.ReactiveModel(atom=atom, Da=0.0, c0=0.0)  # no bound atoms: only the molecule's wall
    ds = examples.write_reactive_dataset(str(tmp_path / "repulsive"), model=repulsive, nr=16, nz=16)
    pes = libvantor.MoleculeSurfacePES(ds.path)
    result = dynamics.sticking(pes, [1.5], v=0, J=0, trajectories=60, seed=1, workers=1, max_time=400.0)
    assert result.sticking[0] == 0.0 and result.counts["scattered"][0] == 60


def test_every_outcome_class_is_reached(reactive):
    _, pes = reactive
    level = dynamics.diatomic_level(pes, 0, 0, mass="H")
    states = dynamics.sample_states(pes, level, 5, energy=1.4, seed=9)
    xyz, vel = states.xyz.copy(), states.velocity.copy()
    vel[1] = -vel[1]                  # moving away from the surface: scattered at once
    vel[2, :, 2] *= 0.2               # slow: still on the way in at the maximum time (trapped)
    vel[3, :, 2] = -0.5               # far harder than the wall holds: below the lowest height (left the data)
    vel[4, 0, 0] = np.nan             # failed
    res = dynamics.run_trajectories(pes, xyz, vel, mass="H", max_time=60.0, z0=states.z0)
    names = list(res.outcome_names)
    assert names[1:] == ["scattered", "trapped", "left_data", "failed"]
    long = dynamics.run_trajectories(pes, states, max_time=400.0)
    assert "dissociated" in list(long.outcome_names)
    d = long.outcome == 0
    r = np.linalg.norm(long.xyz[d, 1] - long.xyz[d, 0], axis=1)
    assert np.all(r > 2.5)


def test_a_trajectory_past_the_energy_error_bound_fails_and_the_others_keep_their_bits(reactive):
    # At dt = 0.5 fs (ten times the default) errors of the reactive example spread around
    # 10 meV: a bound there splits the batch.
    _, pes = reactive
    level = dynamics.diatomic_level(pes, 0, 0, mass="H")
    states = dynamics.sample_states(pes, level, 100, energy=0.8, seed=2)
    free = dynamics.run_trajectories(pes, states, dt=0.5, max_time=400.0, max_energy_error=None)
    bound = dynamics.run_trajectories(pes, states, dt=0.5, max_time=400.0, max_energy_error=0.01)
    over = free.energy_error > 0.01
    assert 10 < over.sum() < 90
    assert np.all(bound.outcome_names[over] == "failed") and bound.energy_failures == over.sum()
    assert free.energy_failures == 0 and free.counts()["failed"] == 0
    assert np.all(bound.energy_error[over] > 0.01) and np.all(bound.time[over] <= free.time[over])
    for name in ("outcome", "time", "bounces", "xyz", "velocity", "energy_error", "v_final", "J_final",
                 "translational_energy"):
        np.testing.assert_array_equal(getattr(bound, name)[~over], getattr(free, name)[~over], err_msg=name)
    for bad, error in ((0.0, ValueError), (-1.0, ValueError), ("1", TypeError)):
        with pytest.raises(error, match="max_energy_error"):
            dynamics.run_trajectories(pes, states, max_energy_error=bad)


def test_sticking_counts_only_the_trusted_trajectories(reactive, tmp_path, capsys):
    import json

    from libvantor import cli

    ds, _ = reactive
    argv = ["qct", ds.path, "--energies", "0.8,1.4", "--trajectories", "40", "--seed", "2", "--dt", "0.5",
            "--max-time", "400", "--workers", "1", "-q", "--max-energy-error", "0.01", "--json",
            str(tmp_path / "s0.json")]
    assert cli.main(argv) == 0
    out = capsys.readouterr().out
    summary = json.loads((tmp_path / "s0.json").read_text())
    dropped = summary["energy_failures"]
    assert summary["max_energy_error_bound"] == 0.01 and sum(dropped) > 0
    assert dropped == summary["counts"]["failed"]
    assert f"warning: {sum(dropped)} trajectories passed the energy error bound of 0.01 eV" in out
    trusted = [40 - f for f in dropped]
    assert summary["trusted"] == trusted
    s0 = [d / n for d, n in zip(summary["counts"]["dissociated"], trusted)]
    assert summary["sticking"] == pytest.approx(s0)
    assert summary["stderr"] == pytest.approx([math.sqrt(p * (1 - p) / n) for p, n in zip(s0, trusted)])
    # without a bound every trajectory counts, whatever its error
    assert cli.main(argv[:-4] + ["--max-energy-error", "inf", "--json", str(tmp_path / "free.json")]) == 0
    assert "warning" not in capsys.readouterr().out
    free = json.loads((tmp_path / "free.json").read_text())
    assert free["max_energy_error_bound"] is None and free["counts"]["failed"] == [0, 0]
    assert free["max_energy_error"] > 0.01


# ---- the command line --------------------------------------------------------------------


@pytest.mark.parametrize("text, expected", [
    ("0.1:0.5:0.2", [0.1, 0.3, 0.5]),
    ("0.1:0.6:0.2", [0.1, 0.3, 0.5]),
    ("0.2,0.7, 1.1", [0.2, 0.7, 1.1]),
    ("0.4", [0.4]),
])
def test_energy_lists(text, expected):
    from libvantor._cli_qct import parse_energies

    assert parse_energies(text) == pytest.approx(expected)


def test_qct_command_writes_table_json_csv_and_plot(tmp_path, capsys):
    import csv
    import json

    from libvantor import cli

    folder = str(tmp_path / "reactive")
    assert cli.main(["example", folder, "--reactive"]) == 0
    assert "reactive C3v" in capsys.readouterr().out
    out = tmp_path / "s0"
    argv = ["qct", folder, "--energies", "0.2:1.4:0.6", "--v", "0", "--J", "0", "--trajectories", "30", "--seed",
            "3", "--mass", "H", "--max-time", "400", "--workers", "1", "--json", f"{out}.json", "--csv",
            f"{out}.csv"]
    try:
        import matplotlib  # noqa: F401  (the plot is drawn only where the [plot] extra is installed)

        argv += ["--plot", f"{out}.png"]
    except ImportError:
        pass
    assert cli.main(argv) == 0
    table = capsys.readouterr().out
    assert "Ei/eV" in table and "dissociated" in table and "r_diss = 2.5" in table
    assert "Ei is the translational energy far from the surface" in table
    summary = json.loads((tmp_path / "s0.json").read_text())
    assert summary["z0"] == pytest.approx(5.3) and summary["far_field_rise"] == pytest.approx(0.0163, abs=2e-4)
    assert summary["energies"] == pytest.approx([0.2, 0.8, 1.4])
    assert summary["v"] == 0 and summary["J"] == 0 and summary["seed"] == 3
    assert summary["mass"] == pytest.approx(dynamics.MASSES["H"])
    assert set(summary["counts"]) == set(dynamics.OUTCOMES)
    assert [sum(c[k] for c in summary["counts"].values()) for k in range(3)] == [30, 30, 30]
    assert summary["sticking"] == pytest.approx([d / 30 for d in summary["counts"]["dissociated"]])
    assert 0.0 < summary["max_energy_error"] < 1e-3
    rows = list(csv.DictReader(open(f"{out}.csv")))
    assert len(rows) == 90
    assert sum(r["outcome"] == "dissociated" for r in rows) == sum(summary["counts"]["dissociated"])
    if f"{out}.png" in argv:
        assert (tmp_path / "s0.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # the same seed on two worker processes: the same table
    argv2 = argv[:argv.index("--workers")] + ["--workers", "2", "--chunk", "7", "-q"]
    assert cli.main(argv2) == 0
    assert capsys.readouterr().out == table


@pytest.mark.parametrize("extra, message", [
    (["--energies", "1:0:0.1"], "START <= STOP"),
    (["--energies", "a,b"], "comma list"),
    (["--energies", "0.5", "--v", "60"], "cannot hold the level"),
    (["--energies", "0.5", "--mJ", "2"], "|mJ| <= J"),
    (["--energies", "0.5", "--mass", "Qq"], "unknown element"),
    (["--energies", "0.5", "--max-energy-error", "0"], "must be above 0"),
])
def test_qct_command_refuses_bad_input(reactive, capsys, extra, message):
    from libvantor import cli

    ds, _ = reactive
    try:
        status = cli.main(["qct", ds.path, "--trajectories", "2", "--workers", "1"] + extra)
    except SystemExit as exc:  # usage errors end in the parser, with status 2
        status = exc.code
    assert status in (1, 2)
    assert message in capsys.readouterr().err
