"""A beam calculation records every state's chunks in a checkpoint folder and goes on with it."""

import os

import numpy as np
import pytest

from libvantor import MoleculeSurfacePES, dynamics


@pytest.fixture(scope="module")
def pes(tmp_path_factory):
    from libvantor import examples

    return MoleculeSurfacePES(examples.write_reactive_dataset(str(tmp_path_factory.mktemp("beam") / "h2")).path)


def run(pes, **where):
    beam = dynamics.Beam.from_energy(300.0, 0.6, 0.1, mass="H")
    return dynamics.beam_sticking(pes, beam, mass="H", trajectories=24, seed=5, grid_points=3, workers=1,
                                  threshold=0.1, chunk=8, **where)


def test_a_resumed_beam_is_the_uninterrupted_one(pes, tmp_path):
    plain = run(pes)
    folder = tmp_path / "ckpt"
    first = run(pes, checkpoint=folder)
    assert sorted(os.listdir(folder)) == [f"v{v}_J{J}.checkpoint" for v, J in plain.states]
    assert first.sticking.tolist() == plain.sticking.tolist()
    # one state lost its file (a run stopped before it began): it starts there, the others resume
    os.remove(folder / sorted(os.listdir(folder))[-1])
    again = run(pes, resume=folder)
    assert again.sticking.tolist() == plain.sticking.tolist()
    assert np.array_equal(again.stderr, plain.stderr)
    assert len(os.listdir(folder)) == len(plain.states)


def test_checkpoint_folder_refusals(pes, tmp_path):
    (tmp_path / "there").mkdir()
    with pytest.raises(FileExistsError, match="exists: resume it"):
        run(pes, checkpoint=tmp_path / "there")
    with pytest.raises(FileNotFoundError, match="no such checkpoint folder"):
        run(pes, resume=tmp_path / "missing")
    with pytest.raises(ValueError, match="not both"):
        run(pes, checkpoint=tmp_path / "a", resume=tmp_path / "there")


def test_a_beam_on_a_warm_surface(pes, tmp_path, capsys):
    """The surface oscillator reaches every state's ensemble, through the API and the command line."""
    from libvantor import cli

    warm = run(pes, surface=dynamics.SurfaceOscillator("Cu", temperature=300.0))
    frozen = run(pes)
    assert all(curve.surroundings is not None for curve in warm.curves.values())
    assert all(curve.surroundings is None for curve in frozen.curves.values())
    state = warm.states[0]
    alone = dynamics.sticking(pes, warm.energies, v=state[0], J=state[1], trajectories=24,
                              seed=int(warm.curves[state].seed), mass="H", workers=1, chunk=8,
                              surface=dynamics.SurfaceOscillator("Cu", temperature=300.0))
    assert alone.sticking.tolist() == warm.curves[state].sticking.tolist()
    out = tmp_path / "beam.json"
    assert cli.main(["beam", pes.path, "--nozzle-temperature", "300", "--stream-energy", "0.6", "--width", "0.1",
                     "--mass", "H", "--trajectories", "8", "--seed", "1", "--grid-points", "2", "--threshold", "0.1",
                     "--workers", "1", "--surface-temperature", "300", "--surface-mass", "Cu", "--json", str(out),
                     "-q"]) == 0
    assert out.is_file()
