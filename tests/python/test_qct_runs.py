"""Ensemble runs of quasi-classical trajectories as work: Ctrl-C keeps what finished and
ends every worker, workers end with their parent, memory stays bounded whatever the
trajectory count, arguments that size the work have stated bounds, and the output files
of ``libvantor qct`` are checked before the run and never lost."""

import itertools
import multiprocessing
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
