"""HDF5 results of sticking ensembles: every trajectory's row streamed as the chunks
finish, memory bounded whatever the trajectory count, the summary and options as
attributes, and a user's file never lost (refused without overwrite, written aside and
renamed; an error keeps the old file, Ctrl-C puts a partial file in place, a kill leaves
a readable ``.part`` file beside it)."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import libvantor
from libvantor import dynamics

h5py = pytest.importorskip("h5py")

RUN = dict(v=0, J=0, seed=5, max_time=400.0)


@pytest.fixture(scope="module")
def reactive(tmp_path_factory, examples):
    ds = examples.write_reactive_dataset(str(tmp_path_factory.mktemp("h5") / "reactive"))
    return libvantor.MoleculeSurfacePES(ds.path)


@pytest.fixture(scope="module")
def serial(reactive):
    return dynamics.sticking(reactive, [0.4, 1.2], trajectories=30, workers=1, rows=True, **RUN)


def test_a_streamed_file_holds_every_trajectory_of_a_serial_run(reactive, serial, tmp_path):
    path = str(tmp_path / "s0.h5")
    # chunks of 7 on two processes finish in any order; the rows say where they belong
    result = dynamics.sticking(reactive, [0.4, 1.2], trajectories=30, workers=2, chunk=7, h5=path, **RUN)
    assert result.to_json() == serial.to_json()
    with dynamics.read_results(path) as back:
        assert back.complete and len(back) == 60
        assert back.summary == serial.to_json()
        assert back.options["seed"] == 5 and back.options["chunk"] == 7 and back.options["mJ"] is None
        assert back.options["libvantor_version"] == serial.to_json()["libvantor_version"]
        assert back.options["dataset"] == reactive.path
        assert back.outcomes == dynamics.OUTCOMES
        for k in range(2):
            rows = back.energy(k)
            assert rows["trajectory"].tolist() == list(range(30))
            for name, values in serial.rows[k].items():
                np.testing.assert_array_equal(rows[name], values, err_msg=name)
        # the initial states are those the trajectories started from: their energy is the
        # PES energy plus the kinetic energy, as the integrator recorded it
        xyz, vel, start = back["xyz_start"], back["velocity_start"], back["energy_start"]
        kinetic = 0.5 * dynamics.MASSES["H"] * dynamics.KINETIC * (vel ** 2).sum(axis=(1, 2))
        np.testing.assert_allclose(reactive.evaluate(xyz)[0] + kinetic, start, rtol=0, atol=1e-12)
        # the final states too: a dissociated molecule ends with its bond past r_diss
        final = back["xyz_final"][back["outcome"] == dynamics.OUTCOMES.index("dissociated")]
        assert (np.linalg.norm(final[:, 1] - final[:, 0], axis=1) > result.r_dissociation).all()
        blocks = list(back.blocks(size=16, columns=["outcome"]))
        assert [len(b["outcome"]) for b in blocks] == [16, 16, 16, 12]


def test_a_result_writes_its_summary_and_rows(serial, tmp_path):
    path = str(tmp_path / "kept.h5")
    serial.to_hdf5(path)
    with dynamics.read_results(path) as back:
        assert back.summary == serial.to_json()
        np.testing.assert_array_equal(back.energy(1)["outcome"], serial.rows[1]["outcome"])
        assert np.isnan(back["xyz_final"]).all()  # rows=True keeps no states: left empty, not invented
    with h5py.File(path) as raw:
        assert raw["summary/counts/dissociated"][...].tolist() == serial.counts["dissociated"].tolist()
        assert raw.attrs["partial"] == False  # noqa: E712  (a numpy bool)


def stop_after(count, error=KeyboardInterrupt):
    def progress(done, total):
        if done >= count:
            raise error("stop")

    return progress


@pytest.mark.parametrize("stop", ["error", "ctrl-c"])
def test_a_run_that_stops_keeps_the_old_file_or_puts_a_partial_one_in_place(reactive, tmp_path, stop):
    path = tmp_path / "s0.h5"
    path.write_bytes(b"the old results")
    with pytest.raises(FileExistsError, match="overwrite=True"):
        dynamics.sticking(reactive, [0.4], trajectories=4, workers=1, h5=str(path), **RUN)
    if stop == "error":
        with pytest.raises(RuntimeError):
            dynamics.sticking(reactive, [0.4, 1.2], trajectories=20, chunk=5, workers=1, h5=str(path),
                              overwrite=True, progress=stop_after(25, RuntimeError), **RUN)
        assert path.read_bytes() == b"the old results"
    else:
        with pytest.raises(dynamics.StickingInterrupted) as stopped:
            dynamics.sticking(reactive, [0.4, 1.2], trajectories=20, chunk=5, workers=1, h5=str(path),
                              overwrite=True, progress=stop_after(25), **RUN)
        with dynamics.read_results(str(path)) as back:
            assert back.summary["partial"] is True and back.summary["energies"] == [0.4]
            assert back.summary == stopped.value.result.to_json()
            assert len(back) >= 25  # the rows of every chunk that finished, the unfinished energy's too
    assert sorted(os.listdir(tmp_path)) == ["s0.h5"]  # no temporary file left


def test_a_killed_run_leaves_a_readable_part_file_beside_the_old_one(tmp_path):
    old = tmp_path / "s0.h5"
    old.write_bytes(b"the old results")
    script = textwrap.dedent(f"""
        import os, signal
        import numpy as np
        from libvantor import dynamics
        writer = dynamics.ResultsWriter({str(old)!r}, overwrite=True, options={{"seed": 3}})
        half = dynamics.ROW_BLOCK // 2
        for first in range(0, 7 * half, half):  # three blocks and a half
            writer.add(0, first, {{"outcome": np.ones(half, dtype=int)}})
        os.kill(os.getpid(), signal.SIGKILL)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == -signal.SIGKILL, done.stderr
    assert old.read_bytes() == b"the old results"
    (part,) = [name for name in os.listdir(tmp_path) if name.endswith(".part")]
    assert part.startswith(".s0.h5.")
    with dynamics.read_results(str(tmp_path / part)) as back:
        assert not back.complete and back.summary == {} and back.options["seed"] == 3
        assert len(back) == 3 * dynamics.ROW_BLOCK  # every block written before the kill
        assert (back["outcome"] == 1).all()


def test_a_million_rows_stream_in_bounded_memory(tmp_path):
    # the writer path of sticking(h5=...): chunks of 500 rows of every column, as a
    # chunk of the ensemble hands them over; the file of 10^6 rows would take 265 MB
    # held in memory
    path = tmp_path / "big.h5"
    script = textwrap.dedent(f"""
        import resource
        import numpy as np
        from libvantor import dynamics
        rng = np.random.default_rng(0)
        n, chunk = 10**6, 500
        columns = {{name: rng.random((chunk,) + shape).astype(dtype) if dtype[0] == "f" else
                    rng.integers(0, 5, (chunk,) + shape) for name, (dtype, shape, _) in dynamics.COLUMNS.items()
                    if name not in ("energy_index", "trajectory")}}
        writer = dynamics.ResultsWriter({str(path)!r}, options={{"trajectories": n}})
        for first in range(0, n, chunk):
            writer.add(first // 250000, first % 250000, columns)
        writer.finish_rows()
        # the peak resident memory of this process in KiB: VmHWM of Linux, since the
        # ru_maxrss of a child that started from a large parent (pytest) keeps the
        # parent's high-water mark across fork and exec
        try:
            with open("/proc/self/status") as status:
                print([line.split()[1] for line in status if line.startswith("VmHWM:")][0])
        except OSError:
            print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 200 * 1024, f"{int(done.stdout) / 1024:.0f} MiB"
    with dynamics.read_results(str(path)) as back:
        assert len(back) == 10**6
        last = back.energy(3, columns=["outcome"])
        assert last["trajectory"].tolist() == list(range(250000))
    path.unlink()


def test_qct_writes_hdf5_and_keeps_an_existing_file(reactive, tmp_path, capsys):
    from libvantor import cli

    out = tmp_path / "s0.h5"
    argv = ["qct", reactive.path, "--energies", "0.4,1.2", "--trajectories", "6", "--seed", "5", "--max-time", "400",
            "--workers", "1", "-q", "--h5", str(out)]
    assert cli.main(argv) == 0
    with dynamics.read_results(str(out)) as back:
        assert len(back) == 12 and back.summary["trajectories"] == 6
        assert json.loads(back.options["energies"]) == [0.4, 1.2]
    capsys.readouterr()
    before = out.read_bytes()
    assert cli.main(argv) == 1
    assert "--h5" in capsys.readouterr().err and out.read_bytes() == before
    assert cli.main(argv + ["--force"]) == 0
