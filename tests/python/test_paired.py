"""Paired comparisons of two surfaces: the same initial states on both, trajectory for trajectory."""

import numpy as np
import pytest

from libvantor import MoleculeSurfacePES, dynamics
from libvantor._datasetio import write_tables
from libvantor._export import read_files
from libvantor._halfgrid import _tables, _thinned


@pytest.fixture(scope="module")
def surfaces(tmp_path_factory):
    """The reactive example and the same dataset on every other knot: two close surfaces."""
    from libvantor import examples

    folder = tmp_path_factory.mktemp("paired")
    ds = examples.write_reactive_dataset(str(folder / "full"), "C3v")
    write_tables(str(folder / "half"), _thinned(_tables(read_files(ds.path)))[0])
    return MoleculeSurfacePES(ds.path), MoleculeSurfacePES(str(folder / "half"))


def test_a_surface_against_itself_differs_by_exactly_zero(surfaces):
    full, _ = surfaces
    r = dynamics.paired_sticking(full, full, [0.5, 0.8], v=0, J=0, trajectories=150, seed=4, chunk=60)
    assert r.difference.tolist() == [0.0, 0.0] and r.paired_stderr.tolist() == [0.0, 0.0]
    assert r.changed.tolist() == [0.0, 0.0]
    assert np.array_equal(r.sticking[0], r.sticking[1]) and np.all(r.unpaired_stderr > 0)


def test_close_surfaces_have_a_smaller_paired_error(surfaces):
    full, half = surfaces
    r = dynamics.paired_sticking(full, half, [0.4, 0.6], v=0, J=0, trajectories=300, seed=1, chunk=128, threads=2)
    assert np.all(r.paired_stderr < 0.5 * r.unpaired_stderr)
    assert np.all(r.changed > 0) and np.all(r.changed < 0.2)
    assert np.allclose(r.difference, r.sticking[0] - r.sticking[1])  # no trajectory failed here
    # the first surface's S0 is that of sticking with the same seed: the same initial states
    alone = dynamics.sticking(full, [0.4, 0.6], v=0, J=0, trajectories=300, seed=1, workers=1)
    assert r.sticking[0].tolist() == alone.sticking.tolist()
    # the half grid keeps the gas phase and the far field, so sticking samples the same states on it:
    # the paired figures follow from the two runs' own trajectories
    other = dynamics.sticking(half, [0.4, 0.6], v=0, J=0, trajectories=300, seed=1, workers=1, rows=True)
    mine = dynamics.sticking(full, [0.4, 0.6], v=0, J=0, trajectories=300, seed=1, workers=1, rows=True)
    for k in range(2):
        a, b = mine.rows[k]["outcome"], other.rows[k]["outcome"]
        d = (a == 0).astype(float) - (b == 0)
        assert r.difference[k] == pytest.approx(d.mean(), abs=1e-15)
        assert r.paired_stderr[k] == pytest.approx(d.std() / np.sqrt(len(d)), rel=1e-12)
        assert r.changed[k] == pytest.approx(np.mean(a != b), abs=1e-15)
    assert r.to_json()["conventions"]["paired_stderr"].startswith("sqrt(var(d)")


def test_other_symmetries_or_lattices_are_refused(surfaces, tmp_path):
    from libvantor import examples

    full, _ = surfaces
    c4v = MoleculeSurfacePES(examples.write_reactive_dataset(str(tmp_path / "c4v"), "C4v").path)
    with pytest.raises(ValueError, match="symmetry C3v against C4v"):
        dynamics.paired_sticking(full, c4v, [0.5], v=0, J=0, trajectories=10, seed=0)
    wider = MoleculeSurfacePES(examples.write_reactive_dataset(str(tmp_path / "wide"), "C3v",
                                                               lattice_constant=5.6).path)
    with pytest.raises(ValueError, match="lattice vectors"):
        dynamics.paired_sticking(full, wider, [0.5], v=0, J=0, trajectories=10, seed=0)


def test_sticking_compare_and_the_command_line(surfaces, tmp_path, capsys):
    import json

    from libvantor import cli

    full, half = surfaces
    direct = dynamics.paired_sticking(full, half, [0.5], v=0, J=0, trajectories=120, seed=2, chunk=50)
    through = dynamics.sticking(full, [0.5], compare=half, v=0, J=0, trajectories=120, seed=2, chunk=50)
    assert through.to_json() == direct.to_json()
    with pytest.raises(ValueError, match="does not take checkpoint"):
        dynamics.sticking(full, [0.5], compare=half, v=0, J=0, trajectories=10, seed=2, checkpoint=tmp_path / "c")
    with pytest.raises(ValueError, match="does not take surface"):
        dynamics.sticking(full, [0.5], compare=half, v=0, J=0, trajectories=10, seed=2,
                          surface=dynamics.SurfaceOscillator("Cu", 300.0))
    out = tmp_path / "paired.json"
    argv = ["qct", full.path, "--compare", half.path, "--energies", "0.5", "--trajectories", "120", "--seed", "2",
            "--chunk", "50", "--json", str(out), "-q"]
    assert cli.main(argv) == 0
    text = capsys.readouterr().out
    assert "paired" in text and "0.500" in text
    assert json.loads(out.read_text())["difference"] == direct.to_json()["difference"]
    assert cli.main(argv[:-3] + ["--csv", str(tmp_path / "rows.csv")]) == 1
    assert "--compare does not go with --csv" in capsys.readouterr().err
