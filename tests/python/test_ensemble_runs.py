"""Sticking ensembles on threads, processes and executors, checkpoints that survive a
killed run and resume to the same bits, a target error instead of a count, and Ctrl-C of
``libvantor qct`` with a checkpoint."""

import json
import os
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import libvantor
from libvantor import _dyn_checkpoint, dynamics

RUN = dict(v=0, J=0, seed=4, max_time=400.0)


@pytest.fixture(scope="module")
def reactive(tmp_path_factory, examples):
    ds = examples.write_reactive_dataset(str(tmp_path_factory.mktemp("ensemble") / "reactive"))
    return ds, libvantor.MoleculeSurfacePES(ds.path)


def same(a, b):
    """Two results are the same, bit for bit: summary, histograms and every row."""
    assert a.to_json() == b.to_json()
    assert (a.rows is None) == (b.rows is None)
    for ra, rb in zip(a.rows or [], b.rows or []):
        for name in ra:
            assert ra[name].tobytes() == rb[name].tobytes(), name


# ---- every trajectory's stream -------------------------------------------------------------


@pytest.mark.parametrize("seed, energy, first, count", [
    (0, 0, 0, 40), (1, 3, 10**6, 20), (2**40 + 5, 7, 0, 10), (2**200 + 17, 999, 4 * 10**8, 5),
    (12345, 1, dynamics.TRAJECTORIES_LIMIT - 3, 3),
])
def test_the_streams_are_numpys_seed_sequence_children(seed, energy, first, count):
    expected = np.array([np.random.Generator(np.random.PCG64(np.random.SeedSequence(
        seed, spawn_key=(energy, first + j)))).random(6) for j in range(count)])
    assert dynamics.trajectory_uniforms(seed, energy, first, count).tobytes() == expected.tobytes()


# ---- where the chunks run ------------------------------------------------------------------


def test_threads_processes_and_executors_give_the_same_bits(reactive):
    _, pes = reactive
    energies = [0.4, 1.1]
    base = dynamics.sticking(pes, energies, trajectories=30, workers=1, chunk=30, rows=True, **RUN)
    with ThreadPoolExecutor(2) as pool:
        runs = [
            dynamics.sticking(pes, energies, trajectories=30, workers=3, chunk=7, rows=True, **RUN),
            dynamics.sticking(pes, energies, trajectories=30, workers=2, chunk=4, threads=2, executor="threads",
                              rows=True, **RUN),
            dynamics.sticking(pes, energies, trajectories=30, workers=2, chunk=11, executor="processes",
                              rows=True, **RUN),
            dynamics.sticking(pes, energies, trajectories=30, chunk=5, executor=pool, rows=True, **RUN),
        ]
    for run in runs:
        same(base, run)


def test_an_unknown_executor_name_is_refused(reactive):
    _, pes = reactive
    with pytest.raises(ValueError, match="executor must be one of 'threads', 'processes' or an executor"):
        dynamics.sticking(pes, [0.5], trajectories=2, executor="mpi", **RUN)


# ---- a target error ------------------------------------------------------------------------


def test_the_error_rule_is_binomial_away_from_0_and_1_and_wilson_near_them():
    assert dynamics.s0_error(50, 100) == pytest.approx(0.05, rel=1e-15)  # sqrt(0.25 / 100)
    assert dynamics.s0_error(10, 100) == pytest.approx(0.03, rel=1e-15)  # sqrt(0.09 / 100)
    wilson = dynamics.s0_error(9, 100)
    p = 0.09
    assert wilson == pytest.approx(np.sqrt(p * (1 - p) / 100 + 1 / 40000) / 1.01, rel=1e-15)
    assert dynamics.s0_error(0, 100) == pytest.approx(0.005 / 1.01, rel=1e-15) == dynamics.s0_error(100, 100)
    assert dynamics.s0_error(0, 0) == np.inf


def test_a_target_takes_whole_chunks_in_order_until_the_error_reaches_it(reactive):
    _, pes = reactive
    energies = [0.2, 0.9, 1.5]
    target = dict(target_stderr=0.06, max_trajectories=120, chunk=10)
    aimed = dynamics.sticking(pes, energies, workers=1, rows=True, **target, **RUN)
    full = dynamics.sticking(pes, energies, trajectories=120, workers=1, rows=True, **RUN)
    n = aimed.trajectories_per_energy
    for k in range(len(energies)):
        assert n[k] % 10 == 0 or n[k] == 120
        outcome = full.rows[k]["outcome"]
        failed = dynamics.OUTCOMES.index("failed")
        stuck = dynamics.OUTCOMES.index("dissociated")

        # the first multiple of the chunk where the rule holds, or the most
        ends = [m for m in range(10, 121, 10)
                if dynamics.s0_error(int((outcome[:m] == stuck).sum()), int((outcome[:m] != failed).sum())) <= 0.06]
        assert n[k] == (ends[0] if ends else 120)
        assert aimed.reached_target[k] == bool(ends)
        assert aimed.rows[k]["outcome"].tobytes() == outcome[:n[k]].tobytes()
        assert sum(int(aimed.counts[name][k]) for name in dynamics.OUTCOMES) == n[k]
    assert len(set(n.tolist())) > 1  # the energies stopped at different counts
    summary = aimed.to_json()
    assert summary["target_stderr"] == 0.06 and summary["trajectories_per_energy"] == n.tolist()
    assert summary["reached_target"] == aimed.reached_target.tolist()
    with ThreadPoolExecutor(3) as pool:  # the same on any executor, whatever order chunks finish in
        for kwargs in (dict(workers=3), dict(workers=2, executor="processes"), dict(executor=pool)):
            same(aimed, dynamics.sticking(pes, energies, rows=True, **target, **kwargs, **RUN))


@pytest.mark.parametrize("change, error, message", [
    (dict(target_stderr=0.01, trajectories=10), ValueError, "not both"),
    (dict(target_stderr=0.0), ValueError, "target_stderr must lie between 0 and 0.5"),
    (dict(target_stderr="0.1"), TypeError, "target_stderr must be a number"),
    (dict(target_stderr=0.01, max_trajectories=dynamics.TRAJECTORIES_LIMIT + 1), ValueError,
     "max_trajectories = 1000000001 is more than the limit"),
    (dict(trajectories=10, max_trajectories=20), ValueError, "max_trajectories goes with target_stderr"),
    (dict(), TypeError, "needs trajectories"),
    (dict(trajectories=10, checkpoint="a", resume="b"), ValueError, "goes on in the same file"),
    (dict(trajectories=10, checkpoint=3), TypeError, "checkpoint must be a path"),
])
def test_target_and_checkpoint_arguments_are_checked(reactive, change, error, message):
    _, pes = reactive
    with pytest.raises(error, match=message.replace("(", r"\(")):
        dynamics.sticking(pes, [0.5], workers=1, **change, **RUN)


# ---- checkpoints ---------------------------------------------------------------------------


def test_a_checkpoint_resumes_to_the_same_bits_whatever_ran_each_part(reactive, tmp_path):
    _, pes = reactive
    energies = [0.3, 0.8, 1.3]
    full = dynamics.sticking(pes, energies, trajectories=40, workers=1, rows=True, **RUN)
    path = tmp_path / "run.ckpt"
    calls = []

    def stop(done, total):
        calls.append(done)
        if done >= 50:
            raise KeyboardInterrupt

    with pytest.raises(dynamics.StickingInterrupted) as stopped:
        dynamics.sticking(pes, energies, trajectories=40, chunk=9, workers=1, rows=True, checkpoint=path,
                          progress=stop, **RUN)
    assert stopped.value.checkpoint == str(path) and str(path) in str(stopped.value)
    head, chunks, _ = _dyn_checkpoint.read(str(path))
    assert head["options"]["trajectories"] == 40 and head["dataset"]["path"] == pes.path
    assert sum(c["count"] for c in chunks) >= 50
    with pytest.raises(FileExistsError, match="exists"):
        dynamics.sticking(pes, energies, trajectories=40, workers=1, checkpoint=path, **RUN)
    resumed = dynamics.sticking(pes, energies, trajectories=40, chunk=4, workers=2, executor="processes",
                                rows=True, resume=path, **RUN)
    same(full, resumed)
    assert resumed.checkpoint == str(path)
    # everything is in the file now: resuming again runs nothing and gives the same
    before = len(calls)
    again = dynamics.sticking(pes, energies, trajectories=40, workers=2, rows=True, resume=path,
                              progress=lambda done, total: calls.append(-1), **RUN)
    same(full, again)
    assert len(calls) == before


@pytest.mark.parametrize("change, words", [
    (dict(seed=5), "seed is 5, the checkpoint's 4"),
    (dict(trajectories=41), "trajectories is 41, the checkpoint's 40"),
    (dict(energies=[0.3, 0.9]), "energies is [0.3, 0.9], the checkpoint's [0.3, 0.8]"),
    (dict(mass="D"), "mass is 2.01"),
    (dict(rows=False), "rows is false, the checkpoint's true"),
])
def test_resuming_another_run_is_refused_naming_what_differs(reactive, tmp_path, change, words):
    _, pes = reactive
    path = tmp_path / "run.ckpt"
    kwargs = dict(RUN, energies=[0.3, 0.8], trajectories=40, rows=True)
    dynamics.sticking(pes, kwargs.pop("energies"), workers=1, chunk=40, checkpoint=path,
                      **dict(kwargs, trajectories=40))
    kwargs = dict(RUN, energies=[0.3, 0.8], trajectories=40, rows=True)
    kwargs.update(change)
    with pytest.raises(_dyn_checkpoint.CheckpointError) as refused:
        dynamics.sticking(pes, kwargs.pop("energies"), workers=1, resume=path, **kwargs)
    assert "was written for another run" in str(refused.value) and words in str(refused.value)


def test_resuming_on_other_data_is_refused(reactive, tmp_path, examples):
    _, pes = reactive
    path = tmp_path / "run.ckpt"
    dynamics.sticking(pes, [0.5], trajectories=4, workers=1, checkpoint=path, **RUN)
    other = libvantor.MoleculeSurfacePES(examples.write_reactive_dataset(str(tmp_path / "copy")).path)
    with pytest.raises(_dyn_checkpoint.CheckpointError, match="the dataset is .*copy, the checkpoint's is"):
        dynamics.sticking(other, [0.5], trajectories=4, workers=1, resume=path, **RUN)


def test_a_torn_last_record_is_dropped_and_damage_before_it_refused(reactive, tmp_path):
    _, pes = reactive
    path = tmp_path / "run.ckpt"
    full = dynamics.sticking(pes, [0.5, 1.0], trajectories=12, workers=1, chunk=3, checkpoint=path, **RUN)
    data = path.read_bytes()
    _, chunks, _ = _dyn_checkpoint.read(str(path))
    assert len(chunks) >= 8
    path.write_bytes(data[:-40])  # a record cut short, as a killed run leaves it
    _, fewer, keep = _dyn_checkpoint.read(str(path))
    assert len(fewer) == len(chunks) - 1 and keep < len(data) - 40
    same(full, dynamics.sticking(pes, [0.5, 1.0], trajectories=12, workers=1, chunk=5, resume=path, **RUN))
    assert _dyn_checkpoint.read(str(path))[2] == os.path.getsize(path)  # whole records only
    damaged = bytearray(path.read_bytes())
    damaged[len(_dyn_checkpoint.MAGIC) + 30] ^= 1  # a bit of the header record
    path.write_bytes(bytes(damaged))
    with pytest.raises(_dyn_checkpoint.CheckpointError, match=r"record 1 \(byte 32\) is damaged"):
        dynamics.sticking(pes, [0.5, 1.0], trajectories=12, workers=1, resume=path, **RUN)
    path.write_bytes(b"something else\n")
    with pytest.raises(_dyn_checkpoint.CheckpointError, match="line 1: not a libvantor sticking checkpoint"):
        dynamics.sticking(pes, [0.5, 1.0], trajectories=12, workers=1, resume=path, **RUN)


def test_a_checkpoint_with_a_target_resumes_to_the_same_bits(reactive, tmp_path):
    _, pes = reactive
    target = dict(target_stderr=0.06, max_trajectories=120, chunk=10)
    whole = dynamics.sticking(pes, [0.2, 0.9], workers=1, **target, **RUN)
    path = tmp_path / "aim.ckpt"
    with pytest.raises(dynamics.StickingInterrupted):
        dynamics.sticking(pes, [0.2, 0.9], workers=1, checkpoint=path, progress=_stop_at(25), **target, **RUN)
    same(whole, dynamics.sticking(pes, [0.2, 0.9], workers=2, resume=path, **target, **RUN))
    with pytest.raises(_dyn_checkpoint.CheckpointError, match="chunk is 20, the checkpoint's 10"):
        dynamics.sticking(pes, [0.2, 0.9], workers=1, resume=path, **dict(target, chunk=20), **RUN)


def _stop_at(count):
    def progress(done, total):
        if done >= count:
            raise KeyboardInterrupt

    return progress


# ---- the command line: killed, resumed, interrupted (in subprocesses) ----------------------

QCT = ["--energies", "0.3:1.2:0.3", "--trajectories", "600", "--chunk", "20", "--seed", "2", "--max-time", "400"]


def qct_command(ds, *extra):
    return [sys.executable, "-m", "libvantor.cli", "qct", ds.path, *QCT, "--workers", "2", "-q", *extra]


def wait_for_chunks(path, count, child, seconds=120.0):
    """Waits until the checkpoint holds ``count`` chunks (the child still running)."""
    deadline = time.monotonic() + seconds
    while True:
        assert child.poll() is None, "the run ended before it was stopped"
        assert time.monotonic() < deadline, "the checkpoint did not grow"
        if os.path.exists(path):
            try:
                if len(_dyn_checkpoint.read(path)[1]) >= count:
                    return
            except _dyn_checkpoint.CheckpointError:
                pass
        time.sleep(0.05)


def test_a_killed_qct_resumes_to_the_table_of_an_uninterrupted_run(reactive, tmp_path):
    ds, _ = reactive
    path = str(tmp_path / "run.ckpt")
    child = subprocess.Popen(qct_command(ds, "--checkpoint", path), cwd=tmp_path, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        wait_for_chunks(path, 6, child)
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    kept = _dyn_checkpoint.read(path)[1]
    assert 6 * 20 <= sum(c["count"] for c in kept) < 4 * 600  # a part of the run
    resumed = subprocess.run(qct_command(ds, "--resume", path, "--json", str(tmp_path / "resumed.json"),
                                         "--executor", "processes"), cwd=tmp_path, capture_output=True,
                             text=True, timeout=300)
    assert resumed.returncode == 0, resumed.stderr
    whole = subprocess.run(qct_command(ds, "--json", str(tmp_path / "whole.json"), "--workers", "1"), cwd=tmp_path,
                           capture_output=True, text=True, timeout=300)
    assert whole.returncode == 0, whole.stderr
    assert resumed.stdout == whole.stdout
    a, b = (json.loads((tmp_path / name).read_text()) for name in ("resumed.json", "whole.json"))
    assert a.pop("checkpoint") == path and b.pop("checkpoint") is None
    assert a == b


def test_ctrl_c_writes_the_checkpoint_says_where_and_exits_130(reactive, tmp_path):
    ds, _ = reactive
    path = str(tmp_path / "run.ckpt")
    child = subprocess.Popen(qct_command(ds, "--checkpoint", path), cwd=tmp_path, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        wait_for_chunks(path, 3, child)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)  # the run would take far longer
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 130
    lines = err.strip().splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith("libvantor: interrupted: ") and f"--resume {path}" in lines[0]
    assert "# interrupted" in out
    chunks = _dyn_checkpoint.read(path)[1]
    assert len(chunks) >= 3 and os.path.getsize(path) == _dyn_checkpoint.read(path)[2]


@pytest.mark.parametrize("extra, message", [
    (["--target-stderr", "0.01", "--trajectories", "10"], "not both"),
    (["--max-trajectories", "10"], "--max-trajectories goes with --target-stderr"),
    (["--target-stderr", "0.7"], "must be at most 0.5, not 0.7"),
    (["--resume", "missing.ckpt"], "is not a checkpoint file"),
    (["--checkpoint", "old.ckpt"], "old.ckpt exists (go on with it: --resume old.ckpt"),
    (["--executor", "processes", "--scheduler", "tcp://127.0.0.1:1"], "with --scheduler they run on the Dask cluster"),
])
def test_qct_refuses_target_and_checkpoint_options_before_running(reactive, tmp_path, monkeypatch, capsys, extra,
                                                                 message):
    from libvantor import cli

    ds, _ = reactive
    monkeypatch.chdir(tmp_path)
    (tmp_path / "old.ckpt").write_text("keep me")
    calls = []
    monkeypatch.setattr(dynamics, "sticking", lambda *args, **kwargs: calls.append(kwargs))
    try:
        status = cli.main(["qct", ds.path, "--energies", "0.5", "-q", *extra])
    except SystemExit as exc:
        status = exc.code
    assert status in (1, 2)
    assert message in capsys.readouterr().err
    assert calls == [] and (tmp_path / "old.ckpt").read_text() == "keep me"


def test_qct_with_a_target_reports_where_it_was_reached(reactive, tmp_path, capsys):
    from libvantor import cli

    ds, pes = reactive
    out = tmp_path / "s0.json"
    assert cli.main(["qct", ds.path, "--energies", "0.2,1.5", "--target-stderr", "0.05", "--max-trajectories", "60",
                     "--chunk", "10", "--seed", "4", "--max-time", "400", "-q", "--workers", "1",
                     "--json", str(out)]) == 0
    text = capsys.readouterr().out
    expected = dynamics.sticking(pes, [0.2, 1.5], workers=1, target_stderr=0.05, max_trajectories=60, chunk=10,
                                 **RUN)
    summary = json.loads(out.read_text())
    assert summary["reached_target"] == expected.reached_target.tolist()
    assert summary["trajectories_per_energy"] == expected.trajectories_per_energy.tolist()
    assert f"# target error 0.05 reached at {sum(expected.reached_target)} of 2 energies" in text
