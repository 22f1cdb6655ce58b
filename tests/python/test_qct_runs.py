"""Ensemble runs of quasi-classical trajectories as work: Ctrl-C keeps what finished and
ends every worker, workers end with their parent, memory stays bounded whatever the
trajectory count, arguments that size the work have stated bounds, and the output files
of ``libvantor qct`` are checked before the run and never lost."""

import contextlib
import itertools
import json
import multiprocessing
import os
import pty
import re
import select
import signal
import subprocess
import sys
import time
import tracemalloc

import numpy as np
import pytest

import libvantor
from libvantor import dynamics


@pytest.fixture(scope="module")
def reactive(tmp_path_factory, examples):
    ds = examples.write_reactive_dataset(str(tmp_path_factory.mktemp("runs") / "reactive"))
    return ds, libvantor.MoleculeSurfacePES(ds.path)


def stop_after(count):
    """A progress callback that presses Ctrl-C once ``count`` trajectories have finished."""
    def progress(done, total):
        if done >= count:
            raise KeyboardInterrupt

    return progress


RUN = dict(v=0, J=0, seed=4, max_time=400.0)


# ---- Ctrl-C and workers -------------------------------------------------------------------


@pytest.mark.parametrize("workers", [1, 2])
def test_an_interrupted_run_keeps_the_energies_that_finished(reactive, workers):
    _, pes = reactive
    energies = [0.3, 0.6, 0.9, 1.2]
    with pytest.raises(dynamics.StickingInterrupted) as stopped:
        dynamics.sticking(pes, energies, trajectories=40, chunk=10, workers=workers, rows=True,
                          progress=stop_after(40), **RUN)
    assert isinstance(stopped.value, KeyboardInterrupt)
    part = stopped.value.result
    assert part.partial and part.to_json()["partial"] is True
    if workers == 1:  # in this process the chunks finish in order: exactly the first energy
        assert part.energies.tolist() == [0.3]
    assert sorted(part.energies.tolist() + part.unfinished.tolist()) == energies
    assert len(part.energies) < len(energies)
    # what is kept is whole and the same as in a run that was not interrupted
    full = dynamics.sticking(pes, energies, trajectories=40, workers=1, rows=True, **RUN)
    assert not full.partial and full.unfinished.size == 0
    for k, energy in enumerate(part.energies):
        j = energies.index(energy)
        assert sum(int(part.counts[name][k]) for name in dynamics.OUTCOMES) == 40
        assert {name: int(part.counts[name][k]) for name in dynamics.OUTCOMES} == \
               {name: int(full.counts[name][j]) for name in dynamics.OUTCOMES}
        assert part.final_states[k] == full.final_states[j]
        assert part.max_energy_errors[k] == full.max_energy_errors[j]
        for name, values in part.rows[k].items():
            np.testing.assert_array_equal(values, full.rows[j][name], err_msg=name)
    assert multiprocessing.active_children() == []  # the pool's workers were ended


@pytest.mark.parametrize("workers", [1, 2])
def test_memory_does_not_grow_with_the_trajectory_count(reactive, workers):
    _, pes = reactive
    tracemalloc.start()
    try:
        with pytest.raises(dynamics.StickingInterrupted) as stopped:
            dynamics.sticking(pes, [0.3, 0.9], trajectories=10**6, chunk=10, workers=workers,
                              progress=stop_after(200), **RUN)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # the ensemble is 10^5 chunks per energy; the parent holds a window of them
    assert peak < 20e6, peak
    assert stopped.value.result.energies.size == 0


def test_chunks_run_here_in_pieces_give_the_rows_of_a_pool(reactive):
    _, pes = reactive
    here = dynamics.sticking(pes, [0.5, 1.0], trajectories=45, chunk=45, workers=1, threads=2, rows=True, **RUN)
    pooled = dynamics.sticking(pes, [0.5, 1.0], trajectories=45, chunk=7, workers=2, rows=True, **RUN)
    assert here.to_json() == pooled.to_json()
    for k in range(2):
        for name in here.rows[k]:
            np.testing.assert_array_equal(here.rows[k][name], pooled.rows[k][name], err_msg=name)


# ---- arguments ----------------------------------------------------------------------------


@pytest.mark.parametrize("change, error, message", [
    (dict(energies=[[0.5]]), TypeError, "energies[0] is a list"),
    (dict(energies=np.array([[0.5, 0.6]])), TypeError, "energies must be a number or a flat sequence"),
    (dict(energies="0.5"), TypeError, "energies must be a number or a flat sequence of numbers (eV), not str"),
    (dict(energies=None), TypeError, "energies must be"),
    (dict(energies=[0.5, True]), TypeError, "energies[1] is a bool"),
    (dict(energies=[0.5, -1.0]), ValueError, "must be positive and finite"),
    (dict(energies=itertools.count(0.1)), ValueError, "the limit is 1000"),
    (dict(polar="30"), TypeError, "polar must be a number, not str"),
    (dict(azimuth=[0.0]), TypeError, "azimuth must be a number, not list"),
    (dict(z0=[6.0]), TypeError, "z0 must be a number, not list"),
    (dict(dt=[0.1]), TypeError, "dt must be a number, not list"),
    (dict(dt=0.0), ValueError, "dt must be positive and finite (fs)"),
    (dict(max_time=-5.0), ValueError, "max_time must be positive and finite (fs)"),
    (dict(max_time=float("inf")), ValueError, "max_time must be positive and finite (fs)"),
    (dict(r_diss="2.5"), TypeError, "r_diss must be a number, not str"),
    (dict(executor=object()), TypeError, "executor must have a concurrent.futures-style submit"),
    (dict(progress=3), TypeError, "progress must be callable"),
    (dict(workers=1.5), TypeError, "workers must be an int"),
    (dict(trajectories=dynamics.TRAJECTORIES_LIMIT + 1), ValueError, "the limit of 1,000,000,000 per energy"),
    (dict(chunk=dynamics.CHUNK_LIMIT + 1), ValueError, "at most 100,000 trajectories"),
    (dict(trajectories=dynamics.ROWS_LIMIT, energies=[0.5, 0.6], rows=True), ValueError,
     "the limit of 1,000,000 rows"),
    (dict(dt=1e-12), ValueError, "steps per trajectory, more than the limit of 10,000,000"),
    (dict(max_time=1e9), ValueError, "steps per trajectory, more than the limit of 10,000,000"),
])
def test_sticking_refuses_arguments_naming_them(reactive, change, error, message):
    _, pes = reactive
    kwargs = dict(energies=[0.5], trajectories=2, workers=1, **RUN)
    kwargs.update(change)
    energies = kwargs.pop("energies")
    with pytest.raises(error) as refused:
        dynamics.sticking(pes, energies, **kwargs)
    assert message in str(refused.value)


def test_sticking_records_what_was_run(reactive):
    ds, pes = reactive
    result = dynamics.sticking(pes, np.array([0.5, 0.9]), trajectories=6, workers=1, polar=20.0, azimuth=35.0,
                               z0=6.0, r_diss=2.4, **RUN)
    summary = result.to_json()
    assert summary["dataset"] == pes.path
    assert (summary["polar"], summary["azimuth"], summary["z0"]) == (20.0, 35.0, 6.0)
    assert (summary["r_dissociation"], summary["r_dissociation_note"]) == (2.4, "as given")
    assert summary["libvantor_version"] not in ("", None)
    assert len(summary["max_energy_errors"]) == 2 and max(summary["max_energy_errors"]) == summary["max_energy_error"]
    assert set(summary["histogram_bins"]) == set(summary["final_states"][0])
    assert summary["partial"] is False and summary["unfinished_energies"] == []


# ---- the command line: signals, in a subprocess -------------------------------------------


def processes_with_parent(pid):
    """The live (not zombie) processes whose parent is pid, from /proc."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as fh:
                    fields = fh.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid and fields[0] != "Z":
                found.append(int(entry))
    return found


def alive(pids):
    live = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as fh:
                if fh.read().rsplit(")", 1)[1].split()[0] != "Z":
                    live.append(pid)
        except OSError:
            pass
    return live


def wait_for(condition, what, seconds=60.0):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


needs_a_pool = pytest.mark.skipif(
    not os.path.isdir("/proc/self") or libvantor.pes.available_threads() < 2,
    reason="needs /proc and two processors (the pool never has more workers than processors)")

# A long ensemble (hours on two workers): whatever finishes in a test finished early.
LONG = ["--energies", "0.3:1.2:0.002", "--trajectories", "2000", "--chunk", "50", "--seed", "1", "--max-time", "400"]


@contextlib.contextmanager
def long_qct(ds, tmp_path, *extra, **popen):
    """A long ``qct`` on two workers in a subprocess; yields (child, its workers), the
    workers once the pool has started.  Whatever is left running is killed at the end."""
    command = [sys.executable, "-m", "libvantor.cli", "qct", ds.path, *LONG, "--workers", "2", "--executor", "processes",
               *extra]
    child = subprocess.Popen(command, cwd=tmp_path, **popen)
    workers = []
    try:
        wait_for(lambda: len(processes_with_parent(child.pid)) == 2, "the pool did not start")
        workers.extend(processes_with_parent(child.pid))
        yield child, workers
    finally:
        for pid in alive(workers):
            os.kill(pid, signal.SIGKILL)
        if child.poll() is None:
            child.kill()
            child.wait()


@needs_a_pool
def test_ctrl_c_stops_the_command_and_writes_what_finished_marked_partial(reactive, tmp_path):
    ds, _ = reactive
    controller, terminal = pty.openpty()  # a terminal on standard error: the progress bar shows the count done
    outputs = ["--json", str(tmp_path / "s0.json"), "--csv", str(tmp_path / "s0.csv")]
    try:
        with long_qct(ds, tmp_path, *outputs, stdout=subprocess.PIPE, stderr=terminal, text=True) as (child, workers):
            os.close(terminal)
            seen = b""
            done = 0
            # the first energy is whole once its 2000 and the four chunks in flight beyond them are done
            while done < 2000 + 4 * 50:
                ready, _, _ = select.select([controller], [], [], 60.0)
                assert ready, "no progress in 60 s"
                seen += os.read(controller, 4096)
                counts = re.findall(rb"(\d+)/\d+ trajectories", seen)
                done = int(counts[-1]) if counts else 0
            child.send_signal(signal.SIGINT)
            out, _ = child.communicate(timeout=30)  # the whole ensemble would take hours
            assert child.returncode == 130
            assert alive(workers) == []
    finally:
        os.close(controller)
    summary = json.loads((tmp_path / "s0.json").read_text())
    assert summary["partial"] is True
    assert summary["energies"][0] == pytest.approx(0.3) and len(summary["unfinished_energies"]) > 400
    for k in range(len(summary["energies"])):  # only whole energies are kept
        assert sum(c[k] for c in summary["counts"].values()) == 2000
    assert len((tmp_path / "s0.csv").read_text().splitlines()) == 1 + 2000 * len(summary["energies"])
    assert "# interrupted" in out and "   0.300 " in out
    assert sorted(os.listdir(tmp_path)) == ["s0.csv", "s0.json"]  # no temporary file left


@needs_a_pool
def test_the_workers_end_with_a_killed_parent(reactive, tmp_path):
    ds, _ = reactive
    with long_qct(ds, tmp_path, "-q", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as (child, workers):
        child.kill()
        child.wait()
        wait_for(lambda: alive(workers) == [], "workers outlived their killed parent", seconds=20.0)


# ---- the command line: outputs and bounds, checked before the run -------------------------


def qct(ds, *extra):
    from libvantor import cli

    try:
        return cli.main(["qct", ds.path, "--energies", "0.5", "--trajectories", "3", "--workers", "1",
                         "--max-time", "400", "-q", *extra])
    except SystemExit as exc:  # usage errors end in the parser, with status 2
        return exc.code


@pytest.fixture
def no_run(monkeypatch):
    """sticking() replaced by a recorder: a refusal must come before any trajectory."""
    calls = []
    monkeypatch.setattr(dynamics, "sticking", lambda *args, **kwargs: calls.append(kwargs))
    return calls


def unwritable(folder):
    folder.mkdir()
    folder.chmod(0o500)
    if os.access(folder, os.W_OK):  # root writes anywhere
        pytest.skip("this user can write in a read-only folder")
    return folder


def proc():
    if not os.path.isdir("/proc/self"):
        pytest.skip("no /proc")
    return "/proc"


@pytest.mark.parametrize("outputs, status, message", [
    (lambda t: ["--json", str(t / "missing" / "s0.json")], 1, "the folder"),
    (lambda t: ["--json", str(t / "old.json")], 1, "old.json exists (use --force to overwrite it)"),
    (lambda t: ["--csv", str(t)], 1, "is a folder"),
    (lambda t: ["--json", str(t / "a"), "--csv", str(t / "a")], 1, "--csv: " + str("{t}/a") + " is the file of --json"),
    (lambda t: ["--plot", str(unwritable(t / "locked") / "s0.png")], 1, "cannot write in the folder"),
    (lambda t: ["--json", os.path.join(proc(), "s0.json")], 1, "cannot write in the folder /proc"),  # even root
    (lambda t: ["--plot", str(t / "s0.png"), "--matplotlib-missing"], 1, "--plot needs matplotlib"),
    (lambda t: ["--csv", str(t / "s0.csv"), "--trajectories", "600000", "--energies", "0.2,0.4"], 1,
     "is more than the limit of 1,000,000 rows"),
    (lambda t: ["--energies", "0.2:0.3:1e-9"], 2, "gives 1e+08 energies, more than the limit of 1000"),
    (lambda t: ["--energies", ",".join(["0.5"] * 1001)], 2, "1001 energies are more than the limit of 1000"),
    (lambda t: ["--trajectories", "1000000001"], 2, "above the largest allowed value 1000000000"),
    (lambda t: ["--chunk", "100001"], 2, "above the largest allowed value 100000"),
])
def test_qct_refuses_before_running(reactive, tmp_path, capsys, monkeypatch, no_run, outputs, status, message):
    ds, _ = reactive
    (tmp_path / "old.json").write_text("keep me")
    extra = outputs(tmp_path)
    if "--matplotlib-missing" in extra:
        extra.remove("--matplotlib-missing")
        monkeypatch.setitem(sys.modules, "matplotlib", None)
    assert qct(ds, *extra) == status
    assert message.replace("{t}", str(tmp_path)) in capsys.readouterr().err
    assert no_run == []
    assert (tmp_path / "old.json").read_text() == "keep me"


def test_qct_refuses_a_step_count_over_the_limit_before_running(reactive, capsys):
    ds, _ = reactive
    assert qct(ds, "--dt", "1e-12") == 1
    assert "4e+14 steps per trajectory, more than the limit of 10,000,000" in capsys.readouterr().err


def test_qct_replaces_a_file_only_with_force_and_never_leaves_half_a_file(reactive, tmp_path, monkeypatch):
    from libvantor import _cli_qct

    ds, _ = reactive
    target = tmp_path / "s0.json"
    target.write_text("old")
    target.chmod(0o640)

    def half_then_ctrl_c(fh, out):
        fh.write('{"energies": [')
        raise KeyboardInterrupt

    with monkeypatch.context() as patch:
        patch.setattr(_cli_qct, "_write_json", half_then_ctrl_c)
        assert qct(ds, "--json", str(target), "--force") == 130
    assert target.read_text() == "old" and os.listdir(tmp_path) == ["s0.json"]
    assert qct(ds, "--json", str(target), "--force") == 0
    assert json.loads(target.read_text())["trajectories"] == 3
    assert (target.stat().st_mode & 0o777) == 0o640 and os.listdir(tmp_path) == ["s0.json"]


def test_qct_passes_the_incidence_options_and_records_them(reactive, tmp_path, monkeypatch):
    matplotlib = pytest.importorskip("matplotlib")
    from libvantor import _cli_qct

    ds, pes = reactive
    drawn = {}
    draw = _cli_qct._figure

    def figure(result, title):
        drawn["figure"] = fig = draw(result, title)
        return fig

    monkeypatch.setattr(_cli_qct, "_figure", figure)
    assert qct(ds, "--energies", "0.5,0.9", "--polar", "20", "--azimuth", "35", "--z0", "6", "--r-diss", "2.4",
               "--threads", "2", "--mass", "D", "--json", str(tmp_path / "s0.json"),
               "--plot", str(tmp_path / "s0.png")) == 0
    summary = json.loads((tmp_path / "s0.json").read_text())
    expected = dynamics.sticking(pes, [0.5, 0.9], trajectories=3, workers=1, mass="D", polar=20.0, azimuth=35.0,
                                 z0=6.0, r_diss=2.4, v=0, J=0, seed=0, max_time=400.0).to_json()
    assert {key: summary[key] for key in expected} == expected
    assert summary["dataset"] == pes.path and summary["mass_name"] == "D"
    fig = drawn["figure"]
    assert "mass D (2.0141 u) per atom" in fig.axes[0].get_title()
    assert any("one binomial standard error" in text.get_text() for text in fig.texts)
    assert (tmp_path / "s0.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    matplotlib.pyplot.close("all")
