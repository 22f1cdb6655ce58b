"""Trajectories to look at: run_trajectories records the frames of chosen trajectories
without changing any result, and ``qct --keep N --trajectories-out`` writes N
trajectories of each outcome, chosen by the seed, as extended-XYZ frames that ASE reads
back with the surface cell, the PES's energies and the velocities."""

import numpy as np
import pytest

import libvantor
from libvantor import dynamics


@pytest.fixture(scope="module")
def reactive(tmp_path_factory, examples):
    ds = examples.write_reactive_dataset(str(tmp_path_factory.mktemp("frames") / "reactive"))
    return libvantor.MoleculeSurfacePES(ds.path)


def test_recording_keeps_every_result_and_the_frames_lie_on_the_trajectory(reactive):
    level = dynamics.diatomic_level(reactive, 0, 0, mass="H")
    states = dynamics.sample_states(reactive, level, 300, energy=0.6, seed=2)
    plain = dynamics.run_trajectories(reactive, states, max_time=300.0, threads=3)
    record = [299, 0, 140]
    kept = dynamics.run_trajectories(reactive, states, max_time=300.0, threads=3, record=record, record_every=25)
    for name in ("outcome", "time", "bounces", "xyz", "velocity", "energy_start", "energy_error"):
        np.testing.assert_array_equal(getattr(plain, name), getattr(kept, name), err_msg=name)
    frames = kept.frames
    assert frames.index.tolist() == record and frames.every == 25
    for slot, i in enumerate(record):
        count = int(frames.count[slot])
        assert 1 < count <= frames.xyz.shape[1]
        assert frames.time[count - 1] <= plain.time[i] < frames.time[count - 1] + 2 * 25 * frames.dt
        np.testing.assert_array_equal(frames.xyz[slot, 0], states.xyz[i])
        np.testing.assert_array_equal(frames.velocity[slot, 0], states.velocity[i])
        xyz, vel = frames.xyz[slot, :count], frames.velocity[slot, :count]
        np.testing.assert_array_equal(frames.energy[slot, :count], reactive.evaluate(xyz)[0])
        kinetic = 0.5 * level.mass * dynamics.KINETIC * (vel ** 2).sum(axis=(1, 2))
        drift = np.abs(frames.energy[slot, :count] + kinetic - plain.energy_start[i])
        assert drift.max() <= plain.energy_error[i]  # the frames are states the integrator checked
    assert plain.frames is None


@pytest.mark.parametrize("change, error, message", [
    (dict(record=[0, 0]), ValueError, "a trajectory twice"),
    (dict(record=[5]), ValueError, "outside the batch of 4"),
    (dict(record=[0.5]), TypeError, "trajectory indices"),
    (dict(record=[0], record_every=0), ValueError, "record_every must be an int of at least 1"),
    (dict(record=[0, 1, 2, 3], max_time=1e5, dt=0.1), ValueError, "more than the limit of 2,000,000 frames"),
])
def test_recording_refuses_what_it_cannot_keep(reactive, change, error, message):
    level = dynamics.diatomic_level(reactive, 0, 0, mass="H")
    states = dynamics.sample_states(reactive, level, 4, energy=0.6, seed=2)
    with pytest.raises(error, match=message):
        dynamics.run_trajectories(reactive, states, **dict(dict(max_time=50.0), **change))


def test_qct_keeps_trajectories_of_each_outcome_that_ase_reads_back(reactive, tmp_path, capsys):
    ase_io = pytest.importorskip("ase.io")
    pytest.importorskip("h5py")
    from ase import units

    from libvantor import cli

    keep = 3
    base = ["qct", reactive.path, "--energies", "0.6,1.2", "--trajectories", "40", "--seed", "8", "--max-time",
            "300", "--keep", str(keep), "--record-every", "40", "-q"]
    first = tmp_path / "kept.extxyz"
    assert cli.main(base + ["--workers", "1", "--trajectories-out", str(first), "--h5", str(tmp_path / "s0.h5")]) == 0
    # the choice depends on the seed alone: chunks of 7 on two processes keep the same file
    again = tmp_path / "again.extxyz"
    assert cli.main(base + ["--workers", "2", "--chunk", "7", "--trajectories-out", str(again)]) == 0
    assert again.read_bytes() == first.read_bytes()
    assert cli.main(base + ["--workers", "1", "--trajectories-out", str(first)]) == 1
    assert "exists" in capsys.readouterr().err

    images = ase_io.read(str(first), index=":")
    with dynamics.read_results(str(tmp_path / "s0.h5")) as back:
        rows = [back.energy(k) for k in range(2)]
    runs = {}
    for atoms in images:
        runs.setdefault((atoms.info["energy_index"], atoms.info["trajectory"]), []).append(atoms)
    for k in range(2):  # keep of each outcome, or all there were
        for code, name in enumerate(dynamics.OUTCOMES):
            there = int((rows[k]["outcome"] == code).sum())
            mine = [key for key, run in runs.items() if key[0] == k and run[0].info["outcome"] == name]
            assert len(mine) == min(keep, there), (k, name)
    cell = reactive.cell
    for (k, i), run in runs.items():
        row = {name: values[i] for name, values in rows[k].items()}
        assert row["trajectory"] == i and dynamics.OUTCOMES[row["outcome"]] == run[0].info["outcome"]
        assert [atoms.info["frame"] for atoms in run] == list(range(len(run)))
        np.testing.assert_allclose(run[0].positions, row["xyz_start"], rtol=1e-11, atol=1e-11)
        assert run[-1].info["time"] <= row["time"]
        for atoms in run:
            np.testing.assert_allclose(atoms.cell[:2, :2], cell, rtol=1e-9)
            assert atoms.pbc.tolist() == [True, True, False]
            energy = atoms.get_potential_energy()
            assert energy == pytest.approx(reactive.evaluate(atoms.positions)[0], abs=1e-9)
            kinetic = atoms.get_kinetic_energy()  # from ASE's masses and momenta
            assert abs(energy + kinetic - row["energy_start"]) <= row["energy_error"] + 1e-9
        # angstrom per fs; ASE's fs comes from newer constants than the library's unit table (5e-8 apart)
        velocity = run[0].get_velocities() * units.fs
        np.testing.assert_allclose(velocity, row["velocity_start"], rtol=2e-7, atol=1e-12)


@pytest.mark.parametrize("extra, message", [
    (["--keep", "2"], "--keep N and --trajectories-out FILE.extxyz go together"),
    (["--trajectories-out", "t.extxyz"], "go together"),
    (["--keep", "2", "--trajectories-out", "t.txt"], "name a .extxyz or .xyz file"),
    (["--keep", "100", "--trajectories-out", "t.extxyz", "--record-every", "1", "--max-time", "1000"],
     "more than the limit of 2,000,000 frames"),
])
def test_qct_refuses_keep_options_that_do_not_fit(reactive, tmp_path, monkeypatch, capsys, extra, message):
    from libvantor import cli

    monkeypatch.chdir(tmp_path)
    assert cli.main(["qct", reactive.path, "--energies", "0.6", "--trajectories", "2", "--workers", "1"] + extra) == 1
    assert message in capsys.readouterr().err
    assert list(tmp_path.iterdir()) == []
