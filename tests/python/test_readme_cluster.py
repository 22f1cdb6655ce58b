"""The README's section on clusters runs as written: the HDF5 example end to end, the
Dask example on a local cluster in place of Slurm's, and the job scripts' command lines
parse as the options of ``qct`` (CI runs them on MPI ranks: tools/run_mpi.sh)."""

import pathlib
import re
import shlex
import subprocess
import sys
import threading
import types

import pytest
from conftest import console_script_env

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def blocks(language):
    text = README.read_text(encoding="utf-8")
    part = text[text.index("<!-- cluster:start -->"):text.index("<!-- cluster:end -->")]
    return re.findall(r"```" + language + r"\n(.*?)```", part, flags=re.S)


def test_the_hdf5_example_runs(tmp_path, monkeypatch):
    pytest.importorskip("h5py")
    env = console_script_env(tmp_path)
    (console,) = blocks("console")
    for command in [line[2:] for line in console.splitlines() if line.startswith("$ ")]:
        done = subprocess.run(command + (" --workers 2" if " qct " in command else ""), shell=True, cwd=tmp_path,
                              env=env, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "readme"}
    exec(compile(blocks("python")[0], str(README), "exec"), namespace)
    assert namespace["top"]["trajectory"].tolist() == list(range(50))
    assert namespace["bounces"] >= 0


def test_the_job_scripts_run_qct_on_mpi_ranks():
    from libvantor import cli

    lines = [line for block in blocks("bash") for line in block.splitlines() if "libvantor.cli" in line]
    assert len(lines) == 2 and lines[0].startswith("srun ") and lines[1].startswith("mpiexec -n 64 ")
    for line in lines:
        words = shlex.split(line)
        assert words[words.index("python"):words.index("libvantor.cli")] == ["python", "-m", "mpi4py.futures", "-m"]
        args = cli.build_parser().parse_args(words[words.index("libvantor.cli") + 1:])
        assert args.command == "qct" and args.mpi and args.h5 == "s0.h5" and args.trajectories == 100000


def test_the_dask_example_runs_on_a_local_cluster(tmp_path, monkeypatch, examples):
    distributed = pytest.importorskip("distributed")
    pytest.importorskip("h5py")
    (code,) = [block for block in blocks("python") if "SLURMCluster" in block]
    dataset = examples.write_reactive_dataset(str(tmp_path / "h2-reactive"))
    code = code.replace('"/shared/h2-reactive"', repr(dataset.path)).replace("trajectories=100_000", "trajectories=20")
    clusters = []

    def local_cluster(**kwargs):  # what the example asks of Slurm, on two worker threads here
        assert set(kwargs) == {"cores", "processes", "memory", "walltime"}
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False, protocol="tcp",
                                           host="127.0.0.1", scheduler_port=0, dashboard_address=None)
        cluster.scale = lambda jobs: None
        clusters.append(cluster)
        return cluster

    monkeypatch.setitem(sys.modules, "dask_jobqueue", types.SimpleNamespace(SLURMCluster=local_cluster))
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "readme"}
    runner = threading.Thread(target=exec, args=(compile(code, str(README), "exec"), namespace), daemon=True)
    runner.start()
    runner.join(timeout=120)
    clusters[0].close()
    assert not runner.is_alive(), "the Dask example did not finish in 120 s"
    from libvantor import dynamics

    with dynamics.read_results(str(tmp_path / "s0-dask.h5")) as back:
        assert back.summary == namespace["result"].to_json() and len(back) == 60
