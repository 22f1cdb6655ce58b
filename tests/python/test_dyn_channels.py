"""Scattering channels of QCT ensembles: the bins of the final vibrational and rotational
states (a homonuclear molecule keeps the parity of J), the classical diffraction channels
(a laterally flat surface diffracts nothing; on a corrugated one the channel populations
have the symmetry of the surface) and their tables, JSON and plots on ``qct``."""

import json
import math

import numpy as np
import pytest

import libvantor
from libvantor import dynamics

HBAR = dynamics.HBAR / dynamics.KINETIC  # u angstrom^2 / fs


@pytest.fixture(scope="module")
def reactive(tmp_path_factory, examples):
    ds = examples.write_reactive_dataset(str(tmp_path_factory.mktemp("channels") / "reactive"))
    return ds, libvantor.MoleculeSurfacePES(ds.path)


@pytest.fixture(scope="module")
def flat(tmp_path_factory, examples):
    """The reactive model without any lateral dependence (site term, atom model and pair sum
    all flat): a molecule keeps its parallel momentum, whatever its bond does."""
    atom = examples.AtomSurfaceModel(symmetry="C3v", lattice_constant=5.25, depth=1e-4, alpha=0.6, z0=3.0,
                                     depth_mod=(0.0, 0.0), wall_mod=(0.0, 0.0), pair_a=0.0, pair_cutoff=6.0)
    model = examples.ReactiveModel(atom=atom, ws=0.0)
    ds = examples.write_reactive_dataset(str(tmp_path_factory.mktemp("channels") / "flat"), model=model, nr=24,
                                         nz=24)
    return libvantor.MoleculeSurfacePES(ds.path)


# ---- the bins ------------------------------------------------------------------------------


@pytest.mark.parametrize("parity, j, expected", [
    (None, [0.0, 0.49, 0.5, 1.0, 1.4999, 1.5, 2.5, 7.5], [0, 0, 1, 1, 1, 2, 3, 8]),
    (0, [0.0, 0.5, 0.999, 1.0, 2.0, 2.999, 3.0, 5.0], [0, 0, 0, 2, 2, 2, 4, 6]),
    (1, [0.0, 1.0, 1.999, 2.0, 3.0, 3.999, 4.0, 6.0], [1, 1, 1, 3, 3, 3, 5, 7]),
])
def test_rotational_bins_take_their_lower_edge(parity, j, expected):
    assert dynamics.bin_rotational(j, parity).tolist() == expected


def test_vibrational_bins_and_refusals():
    assert dynamics.bin_vibrational([-0.5, 0.0, 0.4999, 0.5, 1.5, 2.49, float("nan")]).tolist() == \
        [0, 0, 0, 1, 2, 2, -1]
    with pytest.raises(ValueError, match="parity must be 0"):
        dynamics.bin_rotational([1.0], parity=2)


LATTICES = {"hexagonal": [[1.0, 0.0], [0.5, math.sqrt(3.0) / 2.0]], "square": [[1.0, 0.0], [0.0, 1.0]]}


@pytest.mark.parametrize("lattice, coords, expected", [
    # coordinates (m, n) in the basis b1, b2 -> the nearest vector
    ("square", [0.5, 0.0], [1, 0]),  # a tie: the half-up one
    ("square", [0.4999, -0.5], [0, 0]),
    ("square", [-0.5, 2.5], [0, 3]),
    ("hexagonal", [0.5, 0.5], [1, 1]),  # a tie between 0 and b1 + b2
    ("hexagonal", [0.55, 0.4], [0, 0]),  # rounding would say (1, 0)
    ("hexagonal", [-0.55, -0.4], [0, 0]),
    ("hexagonal", [1.45, 0.6], [2, 1]),  # rounding would say (1, 1)
    ("hexagonal", [3.0, -2.0], [3, -2]),
])
def test_diffraction_bins_are_the_nearest_reciprocal_vector(lattice, coords, expected):
    cell = 2.7 * np.array(LATTICES[lattice])
    b = 2.0 * math.pi * np.linalg.inv(cell).T
    assert dynamics.nearest_reciprocal(np.array([coords]) @ b, b).tolist() == [expected]


@pytest.mark.parametrize("lattice", sorted(LATTICES))
def test_diffraction_bins_agree_with_an_exhaustive_search(lattice):
    cell = 2.7 * np.array(LATTICES[lattice])
    b = 2.0 * math.pi * np.linalg.inv(cell).T
    dk = np.random.default_rng(5).uniform(-12.0, 12.0, (2000, 2))
    grid = np.array([(m, n) for m in range(-12, 13) for n in range(-12, 13)])
    nearest = grid[np.argmin(((dk[:, None, :] - (grid @ b)[None]) ** 2).sum(axis=-1), axis=1)]
    np.testing.assert_array_equal(dynamics.nearest_reciprocal(dk, b), nearest)


def test_the_reciprocal_lattice_is_dual_to_the_registry_cell(reactive):
    _, pes = reactive
    b = dynamics.reciprocal_vectors(pes.with_options(length="bohr"))  # 1/angstrom whatever the PES's unit
    a = 5.25 * 0.529177249 * np.array(LATTICES["hexagonal"])
    np.testing.assert_allclose(a @ b.T, 2.0 * math.pi * np.eye(2), atol=1e-12)


def spinning(pes, j, mass="H"):
    """Molecules high above the surface at rest but for a rotation of L^2 = j (j + 1) hbar^2."""
    level = dynamics.diatomic_level(pes, 0, 0, mass=mass)
    mu = 0.5 * dynamics.atomic_mass(mass)
    r = level.turning_points[0]
    j = np.asarray(j, float)
    w = np.sqrt(j * (j + 1.0)) * HBAR / (mu * r)  # relative speed perpendicular to the bond
    xyz = np.zeros((len(j), 2, 3))
    xyz[:, 0, 0], xyz[:, 1, 0], xyz[:, :, 2] = -0.5 * r, 0.5 * r, 7.0
    vel = np.zeros((len(j), 2, 3))
    vel[:, 0, 1], vel[:, 1, 1] = -0.5 * w, 0.5 * w
    return xyz, vel


def test_final_states_give_the_classical_numbers_and_their_bins(reactive):
    _, pes = reactive
    j = [0.3, 0.9, 1.2, 2.3, 2.7, 3.6]
    xyz, vel = spinning(pes, j)
    final = dynamics.final_states(pes, xyz, vel, mass="H")
    np.testing.assert_allclose(final["J_classical"], j, rtol=1e-9)
    assert final["J_final"].tolist() == [0, 1, 1, 2, 3, 4]
    assert dynamics.bin_rotational(final["J_classical"], 0).tolist() == [0, 0, 2, 2, 2, 4]
    assert dynamics.bin_rotational(final["J_classical"], 1).tolist() == [1, 1, 1, 3, 3, 3]
    # a sampled level has its quantum numbers as classical numbers
    level = dynamics.diatomic_level(pes, 1, 3, mass="D")
    states = dynamics.sample_states(pes, level, 8, energy=0.3, seed=4)
    final = dynamics.final_states(pes, states.xyz, states.velocity, mass="D")
    np.testing.assert_allclose(final["v_classical"], 1.0, atol=1e-6)
    np.testing.assert_allclose(final["J_classical"], 3.0, atol=1e-9)
    assert dynamics.bin_vibrational(final["v_classical"]).tolist() == final["v_final"].tolist() == [1] * 8


def scattered_by(pes, states, kick):
    """The results of trajectories that scattered with the centre's velocity changed by ``kick``."""
    vel = states.velocity.copy()
    vel[:, :, :2] += kick[:, None, :]
    vel[:, :, 2] *= -1.0
    final = dynamics.final_states(pes, states.xyz, vel, mass=states.level.mass)
    n = len(states)
    return dynamics.TrajectoryResults(
        outcome=np.full(n, dynamics.OUTCOMES.index("scattered")), time=np.zeros(n), bounces=np.ones(n, int),
        xyz=states.xyz, velocity=vel, energy_start=np.zeros(n), energy_error=np.zeros(n), r_dissociation=2.5,
        r_dissociation_note="", **final)


def test_hand_built_momentum_changes_fall_in_their_channels(reactive):
    _, pes = reactive
    b = dynamics.reciprocal_vectors(pes)
    level = dynamics.diatomic_level(pes, 0, 0, mass="D")
    states = dynamics.sample_states(pes, level, 6, energy=0.5, polar=20.0, azimuth=10.0, seed=1)
    channels = np.array([[0, 0], [1, 0], [0, -1], [2, 1], [-1, -1], [1, 1]])
    jitter = np.array([[0.3, -0.2], [-0.4, 0.1], [0.2, 0.2], [0.1, -0.45], [-0.3, 0.3], [0.45, 0.0]]) * 0.5
    dk = (channels + jitter) @ b  # within the nearest vector's cell: |jitter| below half a neighbour distance
    kick = dk * HBAR / (2.0 * level.mass)
    counts = dynamics.tally_chunk(pes, states, scattered_by(pes, states, kick))
    assert counts["diffraction"].keys() == {tuple(c) for c in channels.tolist()}
    assert all(sums[0] == 1 for sums in counts["diffraction"].values())
    assert sum(counts["states"].values()) == 6


# ---- ensembles -----------------------------------------------------------------------------


RUN = dict(v=0, seed=7, workers=1, threads=2, max_time=400.0)


def test_a_homonuclear_molecule_keeps_the_parity_of_j(reactive):
    _, pes = reactive
    even = dynamics.sticking(pes, [0.3], J=0, trajectories=300, **RUN)
    plain = dynamics.sticking(pes, [0.3], J=0, trajectories=300, parity=False, **RUN)
    odd = dynamics.sticking(pes, [0.3], J=1, trajectories=150, **RUN)
    assert even.channels.parity and not plain.channels.parity
    scattered = int(even.counts["scattered"][0])
    final_j = {j for _, j in even.channels.tallies[0].states}
    assert final_j and all(j % 2 == 0 for j in final_j)
    assert sum(even.channels.tallies[0].states.values()) == scattered
    assert any(j % 2 == 1 for _, j in plain.channels.tallies[0].states)  # the rule did something
    assert all(j % 2 == 1 for _, j in odd.channels.tallies[0].states)
    # plain bins are those of the final-state histogram
    assert plain.channels.tallies[0].states == plain.final_states[0]["vib_rot"]
    summary = even.to_json()
    assert "parity" in summary["channel_bins"]["rotational"] and "floor" in plain.to_json()["channel_bins"]["rotational"]
    table = summary["state_to_state"][0]
    n = even.trusted[0]
    for row in table["states"]:
        assert row["P"] == pytest.approx(row["count"] / n)
        assert row["stderr"] == pytest.approx(math.sqrt(row["P"] * (1.0 - row["P"]) / n))
    assert sum(row["P"] for row in table["states"]) == pytest.approx(scattered / n)
    rot = table["rotational"]
    assert rot["excitation"]["P"] + rot["elastic"]["P"] + rot["de_excitation"]["P"] + \
        table["vibrational"]["unbound"]["P"] == pytest.approx(scattered / n)
    assert rot["excitation"]["P"] > 0.2 and rot["de_excitation"]["P"] == 0.0  # from J = 0 only up
    assert table["vibrational"]["elastic"]["P"] == pytest.approx(scattered / n)  # 0.3 eV excites no vibration


@pytest.mark.parametrize("polar, azimuth", [(0.0, 0.0), (35.0, 20.0)])
def test_a_laterally_flat_surface_scatters_every_molecule_into_the_specular_channel(flat, polar, azimuth):
    result = dynamics.sticking(flat, [0.3, 0.8], J=0, trajectories=100, mass="D", polar=polar, azimuth=azimuth,
                               **RUN)
    for k in range(2):
        scattered = int(result.counts["scattered"][k])
        assert scattered >= 30  # (sticking takes the others)
        d = result.channels.diffraction(k)
        assert [(row["m"], row["n"], row["count"]) for row in d["channels"]] == [(0, 0, scattered)]
        row = d["channels"][0]
        assert row["elastic"]["in_plane"] == pytest.approx(polar, abs=1e-9)
        assert row["elastic"]["out_of_plane"] == pytest.approx(0.0, abs=1e-9)
        assert abs(row["mean"]["out_of_plane"]) < 0.02  # the parallel momentum is kept
        # rotational excitation takes normal energy: the molecules leave no closer to the normal
        assert row["mean"]["in_plane"] >= polar - 1e-3


def orbit_chi_square(counts, operations):
    """Pearson's chi-square of the channel counts against populations constant on each orbit
    of the operations (integer matrices acting on (m, n) as rows), and its degrees of freedom."""
    seen, chi2, dof = set(), 0.0, 0
    for channel in counts:
        if channel in seen:
            continue
        orbit = {tuple(int(x) for x in np.array(channel) @ op) for op in operations}
        seen |= orbit
        n = np.array([counts.get(c, 0) for c in orbit], float)
        chi2 += float(((n - n.mean()) ** 2).sum() / n.mean())
        dof += len(orbit) - 1
    return chi2, dof


def on_indices(pes, rotations):
    """The point-group operations (2x2, Cartesian) as integer matrices acting on (m, n)."""
    b = dynamics.reciprocal_vectors(pes)
    out = []
    for g in rotations:
        op = b @ g.T @ np.linalg.inv(b)  # (m, n) @ op are the indices of g G
        assert np.allclose(op, np.rint(op), atol=1e-9)
        out.append(np.rint(op).astype(int))
    return out


@pytest.mark.parametrize("polar, azimuth", [(0.0, 0.0), (30.0, 90.0)])
def test_diffraction_has_the_symmetry_of_the_surface(reactive, polar, azimuth):
    from libvantor._build_classify import _group

    _, pes = reactive
    result = dynamics.sticking(pes, [0.3], J=0, trajectories=1500, polar=polar, azimuth=azimuth, **RUN)
    counts = {key: sums[0] for key, sums in result.channels.tallies[0].diffraction.items()}
    assert len(counts) > 20
    incidence = np.array([math.cos(math.radians(azimuth)), math.sin(math.radians(azimuth))])
    group = _group(pes.symmetry)
    keep = [g for g in group if polar == 0.0 or np.allclose(g @ incidence, incidence)]
    assert len(keep) == (6 if polar == 0.0 else 2)  # normal incidence: the whole group; else the mirror
    chi2, dof = orbit_chi_square(counts, on_indices(pes, keep))
    assert chi2 < dof + 5.0 * math.sqrt(2.0 * dof), (chi2, dof)
    if polar:  # the statistic sees a broken symmetry: a rotation moves the incidence direction
        chi2, dof = orbit_chi_square(counts, on_indices(pes, [group[0], group[1]]))
        assert chi2 > dof + 10.0 * math.sqrt(2.0 * dof), (chi2, dof)
    # the elastic angles are those of K_i + G at the incidence energy
    k_in = math.sqrt(2.0 * 2.0 * result.mass * 0.3 / dynamics.KINETIC) / HBAR
    k_par = k_in * math.sin(math.radians(polar)) * incidence
    for row in result.channels.diffraction(0)["channels"]:
        left = k_in**2 - float(((k_par + np.array(row["G"])) ** 2).sum())
        if row["elastic"] is None:
            assert left < 0.0
        else:
            cos_polar = math.cos(math.radians(row["elastic"]["in_plane"])) * \
                math.cos(math.radians(row["elastic"]["out_of_plane"]))
            assert cos_polar == pytest.approx(math.sqrt(left) / k_in, abs=1e-9)


def test_channels_do_not_depend_on_the_chunks(reactive):
    _, pes = reactive
    one = dynamics.sticking(pes, [0.4], J=0, trajectories=60, chunk=60, **RUN)
    many = dynamics.sticking(pes, [0.4], J=0, trajectories=60, chunk=7, **dict(RUN, workers=2))
    assert one.channels.tallies == many.channels.tallies
    assert json.dumps(one.to_json()) == json.dumps(many.to_json())
    tally = one.channels.tallies[0]
    assert dynamics.ChannelTally.from_json(json.loads(json.dumps(tally.to_json()))) == tally


# ---- the command line ----------------------------------------------------------------------


def test_qct_prints_the_channel_tables_and_writes_them(reactive, tmp_path, capsys):
    from libvantor import cli

    ds, _ = reactive
    argv = ["qct", ds.path, "--energies", "0.3,0.6", "--trajectories", "40", "--seed", "2", "--workers", "1",
            "--max-time", "400", "-q", "--state-to-state", "--diffraction", "--json", str(tmp_path / "s.json")]
    assert cli.main(argv) == 0
    out = capsys.readouterr().out
    summary = json.loads((tmp_path / "s.json").read_text())
    assert out.count("# state-to-state at Ei = ") == 2 and out.count("# diffraction at Ei = ") == 2
    assert "J' keeps the parity p of the initial J" in out and summary["channel_bins"]["rotational"] in out
    for table in summary["state_to_state"]:
        for row in table["states"]:
            assert f"{row['v']:4d} {row['J']:4d} {row['count']:8d} {row['P']:9.5f} {row['stderr']:9.5f}" in out
    for k, d in enumerate(summary["diffraction"]):
        assert sum(row["count"] for row in d["channels"]) == summary["counts"]["scattered"][k]
    assert cli.main(argv[:-2] + ["--plain-binning"]) == 0
    assert "J' = floor(j + 1/2)" in capsys.readouterr().out
    assert cli.main(argv[:-4]) == 0
    assert "state-to-state" not in capsys.readouterr().out  # the tables only when asked for


def test_qct_plots_heat_maps_and_the_normal_energy_curve(reactive, tmp_path, monkeypatch):
    matplotlib = pytest.importorskip("matplotlib")
    from libvantor import _cli_qct, cli

    ds, _ = reactive
    drawn = []
    draw = _cli_qct._figure
    monkeypatch.setattr(_cli_qct, "_figure", lambda result, title: drawn.append(draw(result, title)) or drawn[-1])
    energies = [0.3, 0.5, 0.7, 0.9, 1.1, 1.3, 1.5, 1.7]
    base = ["qct", ds.path, "--energies", ",".join(map(str, energies)), "--trajectories", "4", "--seed", "2",
            "--workers", "1", "--max-time", "400", "-q"]
    assert cli.main(base + ["--polar", "40", "--state-to-state", "--plot", str(tmp_path / "a.png")]) == 0
    fig = drawn[-1]
    s0 = fig.axes[0]
    assert len(s0.containers) == 2
    normal = s0.containers[1].lines[0].get_xdata()
    np.testing.assert_allclose(normal, np.array(energies) * math.cos(math.radians(40.0)) ** 2)
    assert "normal energy" in s0.get_legend().get_texts()[1].get_text()
    maps = [ax for ax in fig.axes[1:] if ax.images]
    assert [ax.get_title() for ax in maps] == [f"$E_i$ = {e:.3g} eV" for e in (0.3, 0.5, 0.9, 1.1, 1.5, 1.7)]
    assert (tmp_path / "a.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert cli.main(base + ["--plot", str(tmp_path / "b.png")]) == 0  # normal incidence, no tables asked
    assert len(drawn[-1].axes) == 1 and len(drawn[-1].axes[0].containers) == 1
    matplotlib.pyplot.close("all")


def test_sticking_refuses_a_parity_that_is_not_a_bool(reactive):
    _, pes = reactive
    with pytest.raises(TypeError, match="parity must be True or False, not str"):
        dynamics.sticking(pes, [0.5], J=0, trajectories=2, parity="no", **RUN)
