"""Sticking ensembles: the checks of :func:`sticking`'s arguments, the chunks of work made
as they are submitted, their runs in this process, on a caller's executor or on the own
process pool (whose workers end with this process), and the running sums that the
chunk results are merged into.
"""

from __future__ import annotations

import dataclasses
import itertools
import math
import numbers
import os
import signal
import sys
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union, overload

import numpy as np

from ._dyn_bath import SurfaceOscillator, chunk_keywords, describe_bath, ensemble_bath
from ._dyn_channels import ChannelTally, ScatteringChannels, reciprocal_vectors, tally_chunk
from ._dyn_dispatch import interrupts, run_here, run_on, run_threads
from ._dyn_hdf5 import ResultsWriter, finish_sinks, run_options
from ._dyn_integrate import (
    MAX_ENERGY_ERROR,
    OUTCOMES,
    _dissociation_length,
    _energy_bound,
    default_time_step,
    run_trajectories,
)
from ._dyn_levels import _nonnegative_int, atomic_mass, diatomic_level
from ._dyn_results import _ANGLE_BIN, _ENERGY_BIN, _ROW_NAMES, PairedStickingResult, StickingResult, _histogram
from ._dyn_sampling import (
    _check_angles,
    _check_mj,
    _FarField,
    _start_height,
    _states_of,
    trajectory_uniforms,
)
from ._dyn_schedule import Schedule
from .pes import MoleculeSurfacePES, _thread_count

#: Bounds of one ensemble, which keep its work and memory finite: trajectories per
#: incidence energy, incidence energies, integration steps per trajectory (max_time / dt),
#: trajectories per chunk, and trajectories in all when every one's row is kept.
TRAJECTORIES_LIMIT = 10**9
ENERGIES_LIMIT = 1000
STEPS_LIMIT = 10**7
CHUNK_LIMIT = 100_000
ROWS_LIMIT = 10**6

# Chunks submitted to a caller's executor and not yet merged (the own pool: two per
# process): the parent holds this window of futures, never the whole ensemble.
_WINDOW = 1024
#: The most trajectories per energy with a target error when none is given.
MAX_TRAJECTORIES = 100_000
#: The executors sticking() runs itself, by name.
EXECUTORS = ("threads", "processes")

_PES_CACHE: Dict[str, MoleculeSurfacePES] = {}
_PES_LOCK = threading.Lock()


def _open_cached(path: str) -> MoleculeSurfacePES:
    with _PES_LOCK:
        pes = _PES_CACHE.get(path)
        if pes is None:
            pes = MoleculeSurfacePES(path)
            _PES_CACHE[path] = pes
        return pes



def _run_chunk(task: Dict[str, Any], pes: Optional[MoleculeSurfacePES] = None) -> Dict[str, Any]:
    """Runs trajectories ``first .. first + count - 1`` of one incidence energy (in any
    process; in this one on the caller's PES, elsewhere on the dataset opened by its path)."""
    if pes is None:
        pes = _open_cached(task["path"])
    level = diatomic_level(pes, task["v"], task["J"], mass=task["mass"])
    z0 = _start_height(pes, task["z0"])
    u = trajectory_uniforms(task["seed"], task["energy_index"], task["first"], task["count"])
    states = _states_of(pes, level, u, task["energy"], task["polar"], task["azimuth"], task["mJ"], z0)
    res = run_trajectories(
        pes, states, dt=task["dt"], max_time=task["max_time"], r_diss=task["r_diss"], threads=task["threads"],
        max_energy_error=task["max_energy_error"], **chunk_keywords(task),
    )
    scattered = res.outcome == OUTCOMES.index("scattered")
    out: Dict[str, Any] = {
        "energy_index": task["energy_index"],
        "first": task["first"],
        "count": task["count"],
        "counts": np.bincount(res.outcome, minlength=len(OUTCOMES)).tolist(),
        "max_energy_error": res.max_energy_error,
        "energy_failures": res.energy_failures,
        "vibrational": _histogram(res.v_final[scattered]),
        "rotational": _histogram(res.J_final[scattered]),
        "vib_rot": _histogram(res.v_final[scattered] * 100000 + res.J_final[scattered]),
        "translational_energy": _histogram(np.floor(res.translational_energy[scattered] / _ENERGY_BIN).astype(int)),
        "polar": _histogram(np.floor(res.polar[scattered] / _ANGLE_BIN).astype(int)),
        "r_dissociation": res.r_dissociation,
        "r_dissociation_note": res.r_dissociation_note,
        "dt": task["dt"] if task["dt"] is not None else default_time_step(level),
        "channels": tally_chunk(pes, states, res, task["parity"]),
    }
    if res.bath is not None:  # exact sums (integer units of 1e-12 eV): any order of chunks gives the same bits
        trusted = res.outcome != OUTCOMES.index("failed")
        out["bath_energy"] = [_exact_sum(res.bath.energy_lattice[trusted]),
                              _exact_sum(res.bath.energy_electrons[trusted])]
    if task["rows"]:
        out["rows"] = {
            name: getattr(res, name)
            for name in ("outcome", "time", "bounces", "energy_error", "v_final", "J_final", "translational_energy",
                         "polar", "azimuth")
        }
    if task.get("columns"):  # every number of every trajectory, for the sinks of the ensemble
        out["columns"] = dict(
            {name: getattr(res, name) for name in ("outcome", "time", "bounces", "energy_start", "energy_error",
                                                   "v_final", "J_final", "translational_energy", "polar", "azimuth")},
            xyz_start=states.xyz, velocity_start=states.velocity, xyz_final=res.xyz, velocity_final=res.velocity,
            **({} if res.bath is None else {"energy_lattice": res.bath.energy_lattice,
                                            "energy_electrons": res.bath.energy_electrons}))
    return out


#: The unit of the exact sums of the energies exchanged with the baths (eV).
_BATH_ENERGY_UNIT = 1e-12


def _exact_sum(values: np.ndarray) -> int:
    """The sum of ``values`` (eV) in integer units of _BATH_ENERGY_UNIT (a Python int: no overflow)."""
    finite = values[np.isfinite(values)]
    return sum(int(x) for x in np.rint(finite / _BATH_ENERGY_UNIT).astype(np.int64))


def _merge(into: Dict[Any, int], more: Dict[Any, int]) -> None:
    for k, c in more.items():
        into[k] = into.get(k, 0) + c



class StickingInterrupted(KeyboardInterrupt):
    """Ctrl-C (KeyboardInterrupt) during :func:`sticking`.

    ``result`` is the :class:`StickingResult` of the incidence energies whose
    trajectories had all finished (``result.partial`` is True); the work not yet done
    was cancelled and the workers of the own pool ended.  ``checkpoint`` is the file
    that holds every chunk that finished (None without one): ``resume=`` it.

    Parameters
    ----------
    result : StickingResult
        The partial result, kept as ``result``.
    checkpoint : str, optional
        The checkpoint of the run, kept as ``checkpoint``.
    """

    def __init__(self, result: StickingResult, checkpoint: Optional[str] = None) -> None:
        total = len(result.energies) + len(result.unfinished)
        super().__init__(f"interrupted: {len(result.energies)} of {total} incidence energies finished"
                         + (f"; every finished chunk is in {checkpoint}" if checkpoint else ""))
        self.result = result
        self.checkpoint = checkpoint


class _Tally:
    """The running sums of an ensemble: chunk results are merged as they arrive, in any
    order, so the parent holds the sums (and the rows when asked) and never the chunks."""

    def __init__(self, n_e: int, rows: bool) -> None:
        self.counts = np.zeros((len(OUTCOMES), n_e), dtype=np.int64)
        self.max_err = np.zeros(n_e)
        self.energy_failures = np.zeros(n_e, dtype=np.int64)
        self.final: List[Dict[str, Dict[Any, int]]] = [
            {"vibrational": {}, "rotational": {}, "vib_rot": {}, "translational_energy": {}, "polar": {}}
            for _ in range(n_e)
        ]
        # per energy: first trajectory of a chunk -> its columns
        self.rows: Optional[List[Dict[int, Dict[str, np.ndarray]]]] = [{} for _ in range(n_e)] if rows else None
        self.channels = [ChannelTally() for _ in range(n_e)]  # state-to-state and diffraction counts
        self.bath_energy: Optional[List[List[int]]] = None  # per energy: exact sums given to lattice, electrons
        self.done = np.zeros(n_e, dtype=np.int64)
        self.total_done = 0

    def add(self, out: Dict[str, Any]) -> None:
        k = out["energy_index"]
        self.counts[:, k] += out["counts"]
        self.max_err[k] = max(self.max_err[k], out["max_energy_error"])
        self.energy_failures[k] += out["energy_failures"]
        fs = self.final[k]
        _merge(fs["vibrational"], out["vibrational"])
        _merge(fs["rotational"], out["rotational"])
        _merge(fs["vib_rot"], {(key // 100000, key % 100000): c for key, c in out["vib_rot"].items()})
        _merge(fs["translational_energy"], {round(key * _ENERGY_BIN, 10): c
                                            for key, c in out["translational_energy"].items()})
        _merge(fs["polar"], {round(key * _ANGLE_BIN, 10): c for key, c in out["polar"].items()})
        self.channels[k].merge(out["channels"])
        if "bath_energy" in out:
            if self.bath_energy is None:
                self.bath_energy = [[0, 0] for _ in range(len(self.done))]
            self.bath_energy[k][0] += int(out["bath_energy"][0])
            self.bath_energy[k][1] += int(out["bath_energy"][1])
        if self.rows is not None:
            self.rows[k][out["first"]] = out["rows"]
        # last: an energy counts as finished only once everything of its chunks is merged
        self.done[k] += out["count"]
        self.total_done += out["count"]

    def rows_of(self, k: int) -> Dict[str, np.ndarray]:
        assert self.rows is not None
        parts = [self.rows[k][first] for first in sorted(self.rows[k])]
        return {name: np.concatenate([part[name] for part in parts]) for name in _ROW_NAMES}


# Linux's prctl option: the signal a process gets when its parent ends.
_PR_SET_PDEATHSIG = 1


def _worker_start(owner: int) -> None:
    """Initializer of the own pool's processes.  Ctrl-C is the parent's: it ends the
    workers itself.  A worker ends with its parent however that ends, SIGKILL included:
    the kernel kills it when the parent exits (Linux), and a thread watches the parent
    (for other systems, and for start methods that put a server process in between)."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    parent = os.getppid()
    if sys.platform.startswith("linux"):
        try:
            import ctypes

            ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, ctypes.c_ulong(signal.SIGKILL))
        except (OSError, AttributeError):
            pass
    threading.Thread(target=_watch_parent, args=(parent, owner), name="libvantor-watch-parent", daemon=True).start()


def _watch_parent(parent: int, owner: int) -> None:
    while True:
        try:
            os.kill(owner, 0)
            gone = os.getppid() != parent
        except ProcessLookupError:
            gone = True
        except PermissionError:
            gone = os.getppid() != parent
        if gone:
            os._exit(1)
        time.sleep(0.5)


def _own_pool(processes: int) -> Any:
    from concurrent.futures import ProcessPoolExecutor

    return ProcessPoolExecutor(max_workers=processes, initializer=_worker_start, initargs=(os.getpid(),))


def _end_pool(pool: Any) -> None:
    """Ends the own pool at once: the queued chunks are cancelled, the running ones killed."""
    processes = list((getattr(pool, "_processes", None) or {}).values())
    pool.shutdown(wait=False, cancel_futures=True)
    for process in processes:
        process.terminate()
    for process in processes:
        process.join(2.0)
        if process.is_alive():
            process.kill()
            process.join(2.0)


def _real(value: Any, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    return float(value)


def _positive_real(value: Any, name: str, unit: str) -> float:
    x = _real(value, name)
    if not (x > 0.0 and math.isfinite(x)):
        raise ValueError(f"{name} must be positive and finite ({unit}), not {x}")
    return x


def _energy_list(energies: Any) -> np.ndarray:
    """The incidence energies as a 1-D array: one number, or a flat sequence of numbers."""
    what = "energies must be a number or a flat sequence of numbers (eV)"
    if isinstance(energies, np.ndarray):
        if energies.ndim > 1:
            raise TypeError(f"{what}, not an array of shape {energies.shape}")
        if energies.dtype.kind not in "iuf":
            raise TypeError(f"{what}, not an array of {energies.dtype}")
        values: List[Any] = list(np.atleast_1d(energies))
    elif isinstance(energies, numbers.Real) and not isinstance(energies, bool):
        values = [energies]
    elif isinstance(energies, (str, bytes, dict)) or not isinstance(energies, Iterable):
        raise TypeError(f"{what}, not {type(energies).__name__}")
    else:
        values = list(itertools.islice(energies, ENERGIES_LIMIT + 1))
    if len(values) > ENERGIES_LIMIT:
        raise ValueError(f"more than {ENERGIES_LIMIT} incidence energies: the limit is {ENERGIES_LIMIT}")
    for i, e in enumerate(values):
        if isinstance(e, bool) or not isinstance(e, numbers.Real):
            raise TypeError(f"{what}: energies[{i}] is a {type(e).__name__}")
    out = np.array(values, dtype=float)
    if len(out) == 0 or not np.all(np.isfinite(out)) or np.any(out <= 0.0):
        raise ValueError("the incidence energies must be positive and finite, at least one")
    return out


# The result's type follows compare; the other keywords are those of the definition below.
@overload
def sticking(pes: MoleculeSurfacePES, energies: Iterable[float], *, compare: None = None,
             **options: Any) -> StickingResult: ...


@overload
def sticking(pes: MoleculeSurfacePES, energies: Iterable[float], *, compare: MoleculeSurfacePES,
             **options: Any) -> PairedStickingResult: ...


def sticking(  # type: ignore[misc]  # the overloads name only compare, the keywords are these
    pes: MoleculeSurfacePES,
    energies: Iterable[float],
    *,
    v: int,
    J: int,
    trajectories: Optional[int] = None,
    seed: int,
    mass: Union[str, float] = "H",
    mJ: Optional[int] = None,
    polar: float = 0.0,
    azimuth: float = 0.0,
    z0: Optional[float] = None,
    dt: Optional[float] = None,
    max_time: float = 1000.0,
    r_diss: Optional[float] = None,
    executor: Any = None,
    workers: Optional[int] = None,
    chunk: int = 500,
    threads: int = 1,
    rows: bool = False,
    progress: Optional[Callable[[int, int], None]] = None,
    max_energy_error: Optional[float] = MAX_ENERGY_ERROR,
    parity: bool = True,
    target_stderr: Optional[float] = None,
    max_trajectories: Optional[int] = None,
    checkpoint: Optional[Union[str, "os.PathLike[str]"]] = None,
    resume: Optional[Union[str, "os.PathLike[str]"]] = None,
    compare: Optional[MoleculeSurfacePES] = None,
    h5: Optional[str] = None,
    overwrite: bool = False,
    _sinks: Sequence[Any] = (),
    surface: Optional[SurfaceOscillator] = None,
    friction: bool = False,
    electron_temperature: Optional[float] = None,
) -> Union[StickingResult, PairedStickingResult]:
    """Dissociative sticking probability S0(Ei) of the molecule in (v, J) from QCT ensembles.

    For every incidence energy (eV) ``trajectories`` trajectories are sampled
    (:func:`sample_states`) and integrated (:func:`run_trajectories`).  The work is cut
    into chunks of ``chunk`` trajectories.  By default (``executor=None`` or
    ``"threads"``) they run on ``workers`` threads of this process (all processors,
    never more; ``workers=1``: on the calling thread), which share the open PES: the
    integrator releases the interpreter lock.  ``executor="processes"`` runs them on a
    local pool of ``workers`` processes instead, and any object with a
    ``concurrent.futures``-style ``submit`` (Dask's ``Client.get_executor()``, mpi4py's
    ``MPIPoolExecutor``) runs them on a cluster.  ``threads`` is the thread count inside
    each chunk (so up to ``workers * threads`` threads run).  Every trajectory has its
    own random stream (:func:`trajectory_uniforms`), keyed by (energy index, trajectory
    index), so the result depends on ``seed`` alone, never on ``chunk``, ``threads``,
    ``workers`` or the executor.  ``progress(done, total)`` is called as chunks
    finish; ``rows=True`` keeps every trajectory's result.  Workers elsewhere open the
    dataset by its absolute path, so on a cluster it must be readable under the same
    path on every worker.

    With ``target_stderr`` instead of ``trajectories`` each energy takes chunks until the
    error of its S0 is at or below the target, or ``max_trajectories`` have run: the
    binomial standard error, or, while fewer than 10 trusted trajectories dissociated
    or fewer than 10 did not (S0 near 0 or 1), the Wilson score half-width
    sqrt(S0 (1 - S0) / N + 1 / (4 N^2)) / (1 + 1 / N) (:func:`s0_error`).  The rule is
    tested after trajectories 0 .. n - 1, n a multiple of ``chunk`` (or the most), in
    trajectory order, so an energy always ends with the same trajectories whatever runs
    them: the result depends on ``seed``, ``chunk`` and the target, not on the executor,
    ``workers`` or ``threads``.  ``result.reached_target`` says where the target was
    reached, ``result.trajectories_per_energy`` how many ran.

    ``checkpoint=PATH`` records every finished chunk (its energy index, first
    trajectory, count and results) in a new file as it arrives, fsync'ed, with the
    dataset (its path and a checksum of its files), the library version and every option
    that decides the trajectories (one checksummed record a line); an existing file is
    refused.  ``resume=PATH`` reads such a file, runs only the chunks it lacks and
    records them there too: the result is the same, bit for bit, as a run that was never
    interrupted, whatever ``chunk``, ``workers``, ``threads`` or executor each part used
    (with a target, ``chunk`` is one of the options).  A checkpoint of another dataset,
    library version or options is refused, naming what differs.

    The incidence energies are translational energies far from the surface (the total
    translational energy, at the polar angle ``polar`` there): the trajectories start at
    ``z0`` with the normal kinetic energy reduced by the rise of the far field between the
    top of the data and z0 (:func:`sample_states`).  A trajectory whose energy error
    passes ``max_energy_error`` (eV, default :data:`MAX_ENERGY_ERROR`; None: no bound)
    counts as failed; S0 and its standard error are over the trajectories that did not
    fail.

    Bounds: at most :data:`TRAJECTORIES_LIMIT` trajectories per energy,
    :data:`ENERGIES_LIMIT` energies, :data:`STEPS_LIMIT` steps (``max_time / dt``) per
    trajectory, :data:`CHUNK_LIMIT` trajectories per chunk and, with ``rows=True``,
    :data:`ROWS_LIMIT` trajectories in all.  The chunks are made and submitted as the
    work goes (at most 1024 in flight on a given executor, two per process on the own
    pool) and merged as they finish, so memory does not grow with the trajectory count.

    Ctrl-C (KeyboardInterrupt) stops within about a second: the threads stop after the
    piece they are on (pieces of about half a second), the chunks not started are
    cancelled, the own pool's workers ended, what finished is recorded in the checkpoint,
    and :class:`StickingInterrupted` (a KeyboardInterrupt) is raised with the result of
    the energies that had finished.  The own pool's workers also end when this process
    dies in any other way.

    Parameters
    ----------
    pes : MoleculeSurfacePES
        The PES (opened again by its absolute path in worker processes).
    energies : float or sequence of float
        The incidence energies (eV, positive; at most :data:`ENERGIES_LIMIT`).
    v, J : int
        The initial level.
    trajectories : int, optional
        Trajectories per incidence energy (at most :data:`TRAJECTORIES_LIMIT`); needed
        unless ``target_stderr`` is given.
    seed : int
        The seed of every trajectory's random stream.
    mass : str or float, optional
        The mass of one atom (an element symbol or u; default "H").
    mJ, polar, azimuth, z0 : optional
        As for :func:`sample_states`.
    dt, max_time, r_diss : float, optional
        As for :func:`run_trajectories`.
    executor : {None, "threads", "processes"} or object, optional
        Threads of this process (the default), the own process pool, or a
        ``concurrent.futures``-style executor.
    workers : int, optional
        The chunks run at once on the own threads or processes (None or 0: all
        processors, never more; 1: on the calling thread).
    chunk : int, optional
        Trajectories per chunk of work (at most :data:`CHUNK_LIMIT`; default 500).
    threads : int, optional
        Threads inside each chunk.
    rows : bool, optional
        Keep every trajectory's result (at most :data:`ROWS_LIMIT` in all).
    progress : callable, optional
        Called as ``progress(done, total)`` as chunks finish.
    max_energy_error : float or None, optional
        The bound of the energy error (eV).
    parity : bool, optional
        Bin the final J of the state-to-state probabilities keeping the parity of J
        (default True: the molecule is homonuclear, Delta J is even); False: plain
        binning.
    target_stderr : float, optional
        The error of S0 each energy runs to (between 0 and 0.5), instead of
        ``trajectories``.
    max_trajectories : int, optional
        With ``target_stderr``: the most trajectories per energy (at most
        :data:`TRAJECTORIES_LIMIT`; default :data:`MAX_TRAJECTORIES`).
    checkpoint : str or os.PathLike, optional
        A new file recording every finished chunk.
    resume : str or os.PathLike, optional
        A checkpoint to go on with (and to record the chunks run now in).
    compare : MoleculeSurfacePES, optional
        A second surface of the same symmetry and lattice: run the same initial states on
        both, trajectory for trajectory, and return the :class:`PairedStickingResult` of
        :func:`paired_sticking` (S0 on each, their difference with its paired standard
        error, the fraction of outcomes that changed).  It runs in this process on
        ``threads`` threads and takes no executor, workers, rows, target or checkpoint.
    h5 : str, optional
        An HDF5 file (needs h5py) that gets the summary, the options and every
        trajectory's row as the chunks finish (:class:`ResultsWriter`; memory bounded
        whatever the trajectory count); read it with :func:`read_results`.
    overwrite : bool, optional
        Replace an existing ``h5`` file (refused otherwise, before any work).
    surface, friction, electron_temperature : optional
        The surface oscillator at T_s and electronic friction at T_e, as for
        :func:`run_trajectories`; trajectory i of energy k draws the bath's random
        numbers from the stream (seed, k, i), so these results too depend on ``seed``
        alone.

    Returns
    -------
    StickingResult
        S0, its standard error, the outcome counts, the final-state histograms and the
        scattering channels (``channels``: state-to-state and diffraction) per incidence
        energy.

    Raises
    ------
    StickingInterrupted
        On Ctrl-C, with the result of the energies that had finished.
    ValueError
        For an argument beyond its bound, or a level the data cannot hold;
        ``_dyn_checkpoint.CheckpointError`` (a ValueError) for a checkpoint that is
        damaged or belongs to another run.
    FileExistsError
        For a ``checkpoint`` file that exists already.
    TypeError
        For arguments of the wrong type (an executor without ``submit``, a
        ``progress`` that is not callable, ...).

    Examples
    --------
    >>> from libvantor import MoleculeSurfacePES, dynamics, testing
    >>> pes = MoleculeSurfacePES(testing.example_dataset("reactive").path)
    >>> result = dynamics.sticking(pes, [0.2, 1.5], v=0, J=0, trajectories=50, seed=1, workers=1)
    >>> result.sticking.tolist(), result.stderr.round(6).tolist()
    ([0.0, 0.98], [0.0, 0.019799])
    >>> aimed = dynamics.sticking(pes, [0.2, 1.5], v=0, J=0, target_stderr=0.015, max_trajectories=75, chunk=25,
    ...                           seed=1, workers=1)
    >>> aimed.trajectories_per_energy.tolist(), aimed.reached_target.tolist()
    ([50, 75], [True, False])
    """
    if compare is not None:
        return _compared(pes, compare, energies, v=v, J=J, trajectories=trajectories, seed=seed, mass=mass, mJ=mJ,
                         polar=polar, azimuth=azimuth, z0=z0, dt=dt, max_time=max_time, r_diss=r_diss,
                         chunk=chunk, threads=threads, progress=progress, max_energy_error=max_energy_error,
                         unsupported={"executor": executor, "workers": workers, "rows": rows or None,
                                      "target_stderr": target_stderr, "max_trajectories": max_trajectories,
                                      "checkpoint": checkpoint, "resume": resume, "h5": h5,
                                      "_sinks": _sinks or None, "surface": surface, "friction": friction or None,
                                      "electron_temperature": electron_temperature})
    plan = _checked_plan(
        pes, energies, v=v, J=J, trajectories=trajectories, seed=seed, mass=mass, mJ=mJ, polar=polar,
        azimuth=azimuth, z0=z0, dt=dt, max_time=max_time, r_diss=r_diss, executor=executor, workers=workers,
        chunk=chunk, threads=threads, rows=rows, progress=progress, max_energy_error=max_energy_error,
        parity=parity,
        target_stderr=target_stderr, max_trajectories=max_trajectories, checkpoint=checkpoint, resume=resume,
    )
    plan = dataclasses.replace(plan, bath=ensemble_bath(pes, surface, friction, electron_temperature))
    if _sinks and plan.bath is not None:
        raise ValueError("the trajectories kept to look at are run a second time with recording, which does not "
                         "take a surface oscillator or electronic friction yet")
    n_e = len(plan.energies)
    total = n_e * plan.trajectories
    tally = _Tally(n_e, plan.rows)
    schedule = Schedule(n_e, plan.trajectories, plan.chunk, plan.target_stderr, failed=OUTCOMES.index("failed"),
                        dissociated=OUTCOMES.index("dissociated"))
    if (h5 is not None or _sinks) and resume is not None:
        raise ValueError("h5 (or trajectories kept to look at) cannot go with resume: the checkpoint holds each "
                         "chunk's tallies, not every trajectory's row; write the file in a run from the start")
    record = _open_checkpoint(plan, schedule, tally)
    # Sinks take every trajectory's numbers chunk by chunk: add(energy index, first, columns),
    # finish(result) at the end or after Ctrl-C, abort() after an error.  A chunk reaches them
    # when the schedule merges it (with a target error, in trajectory order).
    sinks = list(_sinks) + ([ResultsWriter(h5, overwrite, run_options(plan))] if h5 is not None else [])

    def add(out: Dict[str, Any], report: bool = True) -> None:
        if record is not None:
            record.add({key: value for key, value in out.items() if key != "columns"})
        for part in schedule.accept(out):
            columns = part.pop("columns", None)
            for sink in sinks:
                sink.add(part["energy_index"], part["first"], columns)
            tally.add(part)
        if report and progress is not None:
            progress(tally.total_done, total)

    try:
        with interrupts() as flag:
            _run_ensemble(plan, schedule, add, flag, columns=bool(sinks))
    except KeyboardInterrupt as exc:
        if isinstance(exc, StickingInterrupted):
            finish_sinks(sinks, exc.result)
            raise
        part = _sticking_result(plan, tally, schedule, True)
        finish_sinks(sinks, part)
        raise StickingInterrupted(part, None if record is None else record.path) from None
    except BaseException:
        for sink in sinks:
            sink.abort()
        raise
    finally:
        if record is not None:
            record.close()
    result = _sticking_result(plan, tally, schedule, False)
    finish_sinks(sinks, result)
    return result


def _bath_energy(tally: _Tally, idx: Sequence[int], trusted: np.ndarray) -> Optional[Dict[str, np.ndarray]]:
    """The mean energy a trusted trajectory gave the lattice and the electrons, per energy (eV)."""
    if tally.bath_energy is None:
        return None
    sums = np.array([[float(tally.bath_energy[int(k)][s]) * _BATH_ENERGY_UNIT for k in idx] for s in (0, 1)])
    with np.errstate(invalid="ignore", divide="ignore"):
        return {"lattice": sums[0] / trusted, "electrons": sums[1] / trusted}


def _compared(pes: MoleculeSurfacePES, other: MoleculeSurfacePES, energies: Iterable[float], *,
              trajectories: Optional[int], threads: int, unsupported: Dict[str, Any], **options: Any
              ) -> PairedStickingResult:
    """``sticking(..., compare=other)``: the paired run of :func:`paired_sticking`."""
    from ._dyn_paired import paired_sticking

    given = [name for name, value in unsupported.items() if value is not None]
    if given:
        raise ValueError(f"compare= runs the pairs in this process with a fixed trajectory count; it does not "
                         f"take {', '.join(given)}")
    if trajectories is None:
        raise ValueError("compare= needs trajectories")
    return paired_sticking(pes, other, energies, trajectories=trajectories, threads=threads, **options)


@dataclass(frozen=True)
class _Plan:
    """The checked arguments of one ensemble: what its chunks run and its result reports."""

    pes: MoleculeSurfacePES
    energies: np.ndarray
    v: int
    J: int
    trajectories: int
    seed: int
    mass: float
    mJ: Optional[int]
    polar: float
    azimuth: float
    z0: float  # the start height, angstrom
    dt: Optional[float]  # as given (None: each chunk takes the level's default)
    step: float  # the time step the trajectories run with, fs
    max_time: float
    r_diss: Optional[float]  # as given, checked
    r_dissociation: float
    r_dissociation_note: str
    max_energy_error_bound: float
    executor: Any  # the caller's, or None
    kind: str  # "threads", "processes" (the own pool) or "executor" (the caller's)
    processes: int  # the chunks run at once: threads or processes of the own pool (0 with an executor)
    chunk: int
    threads: int
    rows: bool
    parity: bool = True  # the state-to-state bins keep the parity of J
    target_stderr: Optional[float] = None  # with it, ``trajectories`` is the most per energy
    checkpoint: Optional[str] = None  # the file the chunks are recorded in
    resume: bool = False  # whether that file holds chunks of this run already
    bath: Optional[Dict[str, Any]] = None  # the surface oscillator and electronic friction (None: frozen surface)


def _checked_plan(
    pes: MoleculeSurfacePES,
    energies: Any,
    *,
    v: Any,
    J: Any,
    trajectories: Any,
    seed: Any,
    mass: Union[str, float],
    mJ: Any,
    polar: Any,
    azimuth: Any,
    z0: Any,
    dt: Any,
    max_time: Any,
    r_diss: Any,
    executor: Any,
    workers: Any,
    chunk: Any,
    threads: Any,
    rows: Any,
    progress: Any,
    max_energy_error: Any,
    parity: Any = True,
    target_stderr: Any = None,
    max_trajectories: Any = None,
    checkpoint: Any = None,
    resume: Any = None,
) -> _Plan:
    """The arguments of :func:`sticking` checked against their types and bounds, always
    in the same order (a refusal names the first wrong one), before any work starts."""
    if not isinstance(pes, MoleculeSurfacePES):
        raise TypeError(f"a molecule-surface PES is needed, not {type(pes).__name__}")
    energies = _energy_list(energies)
    v = _nonnegative_int(v, "v")
    J = _nonnegative_int(J, "J")
    trajectories, target = _trajectory_plan(trajectories, target_stderr, max_trajectories)
    seed = _nonnegative_int(seed, "seed")
    chunk = _nonnegative_int(chunk, "chunk")
    if not 0 < chunk <= CHUNK_LIMIT:
        raise ValueError(f"chunk must be positive and at most {CHUNK_LIMIT:,} trajectories, not {chunk}")
    if rows and len(energies) * trajectories > ROWS_LIMIT:
        raise ValueError(f"rows=True keeps every trajectory: {len(energies)} energies x {trajectories} trajectories "
                         f"is more than the limit of {ROWS_LIMIT:,} rows")
    m = atomic_mass(mass)
    mJ = _check_mj(mJ, J)
    polar, azimuth = _check_angles(_real(polar, "polar"), _real(azimuth, "azimuth"))
    height = _start_height(pes, None if z0 is None else _real(z0, "z0"))
    bound = _energy_bound(max_energy_error)
    max_time = _positive_real(max_time, "max_time", "fs")
    dt = None if dt is None else _positive_real(dt, "dt", "fs")
    rd, note = _dissociation_length(pes, None if r_diss is None else _real(r_diss, "r_diss"))
    kind = executor if isinstance(executor, str) else ("threads" if executor is None else "executor")
    if kind not in EXECUTORS + ("executor",):
        raise ValueError(f"executor must be one of {', '.join(map(repr, EXECUTORS))} or an executor, not {executor!r}")
    if kind == "executor" and not callable(getattr(executor, "submit", None)):
        raise TypeError(f"executor must have a concurrent.futures-style submit, not {type(executor).__name__}")
    record, resuming = _checkpoint_paths(checkpoint, resume)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable (done, total), not {type(progress).__name__}")
    if not isinstance(parity, (bool, np.bool_)):
        raise TypeError(f"parity must be True or False, not {type(parity).__name__}")
    threads = _thread_count(threads)
    processes = available_threads_for(workers) if kind != "executor" else 0
    level = diatomic_level(pes, v, J, mass=m)  # refuses a level the data cannot hold, here and now
    step = dt if dt is not None else default_time_step(level)
    if max_time / step > STEPS_LIMIT:
        raise ValueError(f"max_time / dt = {max_time:g} / {step:.4g} fs is {max_time / step:.3g} steps per trajectory, "
                         f"more than the limit of {STEPS_LIMIT:,}: make dt longer or max_time shorter")
    return _Plan(
        pes=pes, energies=energies, v=v, J=J, trajectories=trajectories, seed=seed, mass=m, mJ=mJ, polar=polar,
        azimuth=azimuth, z0=height, dt=dt, step=float(step), max_time=max_time,
        r_diss=None if r_diss is None else rd, r_dissociation=rd, r_dissociation_note=note,
        max_energy_error_bound=bound, executor=executor if kind == "executor" else None, kind=kind,
        processes=processes, chunk=chunk, threads=threads, rows=bool(rows), target_stderr=target, checkpoint=record,
        resume=resuming, parity=bool(parity),
    )


def _task_base(plan: _Plan) -> Dict[str, Any]:
    """What every chunk of the ensemble shares: plain values, so that a task pickles small."""
    return {
        "path": plan.pes.path, "v": plan.v, "J": plan.J, "mass": plan.mass, "mJ": plan.mJ, "polar": plan.polar,
        "azimuth": plan.azimuth, "z0": plan.z0, "dt": plan.dt, "max_time": plan.max_time, "r_diss": plan.r_diss,
        "seed": plan.seed, "threads": plan.threads, "rows": plan.rows, "max_energy_error": plan.max_energy_error_bound,
        "parity": plan.parity, "bath": plan.bath,
    }


def _run_ensemble(plan: _Plan, schedule: Schedule, add: Callable[[Dict[str, Any], bool], None], flag: Any,
                  columns: bool = False) -> None:
    """Runs the chunks on the caller's executor, on threads of this process (in pieces),
    on this thread, or on the own process pool (never more threads or processes than
    chunks).  On any exception (Ctrl-C included) the own pool's workers are ended before
    it propagates."""
    base = dict(_task_base(plan), columns=columns)  # columns: every trajectory's numbers, for the sinks

    def make(k: int, first: int, count: int) -> Dict[str, Any]:
        return dict(base, energy_index=k, energy=float(plan.energies[k]), first=first, count=count)

    def here(task: Dict[str, Any]) -> Dict[str, Any]:
        return _run_chunk(task, plan.pes)

    if plan.kind == "executor":
        schedule.window = _WINDOW if plan.target_stderr is None else 64
        run_on(plan.executor, schedule, make, _run_chunk, add, schedule.window, flag)
        return
    workers = min(plan.processes, len(plan.energies) * -(-plan.trajectories // plan.chunk))
    schedule.window = 2 * max(workers, 1)
    if workers <= 1:
        run_here(schedule, make, here, add, plan.threads, flag)
    elif plan.kind == "threads":
        run_threads(schedule, make, here, add, workers, plan.threads, flag)
    else:
        pool = _own_pool(workers)
        try:
            run_on(pool, schedule, make, _run_chunk, add, 2 * workers, flag)
        except BaseException:
            _end_pool(pool)
            raise
        pool.shutdown(wait=True)


def _sticking_result(plan: _Plan, tally: _Tally, schedule: Schedule, partial: bool) -> StickingResult:
    """The result of the incidence energies that finished (all of them unless ``partial``):
    S0 and its binomial standard error over the trusted trajectories."""
    done = [int(d) for d in tally.done]
    keep = np.array(schedule.finished(done), dtype=np.bool_)
    idx = [int(k) for k in np.flatnonzero(keep)]
    counts = {name: tally.counts[i, idx].copy() for i, name in enumerate(OUTCOMES)}
    runs = np.array(schedule.trajectories(done), dtype=np.int64)[idx]
    trusted = runs - counts["failed"]
    with np.errstate(invalid="ignore", divide="ignore"):
        s0 = counts["dissociated"] / trusted
        stderr = np.sqrt(s0 * (1.0 - s0) / trusted)
    return StickingResult(
        energies=plan.energies[idx], sticking=s0, stderr=stderr, counts=counts,
        trajectories=plan.trajectories, max_energy_errors=tally.max_err[idx].copy(),
        final_states=[tally.final[k] for k in idx], v=plan.v, J=plan.J, mJ=plan.mJ, mass=plan.mass, seed=plan.seed,
        dt=plan.step, max_time=plan.max_time, r_dissociation=plan.r_dissociation,
        r_dissociation_note=plan.r_dissociation_note,
        rows=None if tally.rows is None else [tally.rows_of(int(k)) for k in idx],
        dataset=plan.pes.path, polar=plan.polar, azimuth=plan.azimuth, z0=plan.z0, partial=partial,
        unfinished=plan.energies[np.logical_not(keep)], max_energy_error_bound=plan.max_energy_error_bound,
        energy_failures=tally.energy_failures[idx].copy(), trusted=trusted,
        far_field_rise=float(_FarField(plan.pes, plan.z0).at(plan.z0)), surroundings=describe_bath(plan.bath),
        bath_energy=_bath_energy(tally, idx, trusted),
        channels=ScatteringChannels(
            energies=plan.energies[idx], v=plan.v, J=plan.J, mass=plan.mass, polar=plan.polar, azimuth=plan.azimuth,
            parity=plan.parity, reciprocal=reciprocal_vectors(plan.pes), tallies=[tally.channels[k] for k in idx],
            trusted=trusted),
        trajectories_per_energy=runs, target_stderr=plan.target_stderr,
        reached_target=np.array(schedule.reached, dtype=np.bool_)[idx] if plan.target_stderr is not None else None,
        checkpoint=plan.checkpoint,
    )


# ---- a target error, checkpoints: the parts of the plan they add ----------------------------


def _trajectory_plan(trajectories: Any, target_stderr: Any, max_trajectories: Any) -> Tuple[int, Optional[float]]:
    """(trajectories per energy, or the most per energy with a target; the target or None)."""
    if target_stderr is None:
        if max_trajectories is not None:
            raise ValueError("max_trajectories goes with target_stderr; give trajectories for a fixed count")
        if trajectories is None:
            raise TypeError("sticking() needs trajectories (per energy) or target_stderr")
        return _trajectory_count(trajectories, "trajectories"), None
    if trajectories is not None:
        raise ValueError("give trajectories (a fixed count) or target_stderr (a target error), not both")
    target = _real(target_stderr, "target_stderr")
    if not (0.0 < target < 0.5 and math.isfinite(target)):
        raise ValueError(f"target_stderr must lie between 0 and 0.5 (a standard error of S0), not {target}")
    most = MAX_TRAJECTORIES if max_trajectories is None else _trajectory_count(max_trajectories, "max_trajectories")
    return most, target


def _trajectory_count(value: Any, name: str) -> int:
    count = _nonnegative_int(value, name)
    if count == 0:
        raise ValueError(f"{name} must be positive")
    if count > TRAJECTORIES_LIMIT:
        raise ValueError(f"{name} = {count} is more than the limit of {TRAJECTORIES_LIMIT:,} per energy")
    return count


def _checkpoint_paths(checkpoint: Any, resume: Any) -> Tuple[Optional[str], bool]:
    """(the checkpoint file, whether it is resumed) from sticking's two arguments."""
    paths = []
    for name, value in (("checkpoint", checkpoint), ("resume", resume)):
        if value is not None and not isinstance(value, (str, os.PathLike)):
            raise TypeError(f"{name} must be a path, not {type(value).__name__}")
        paths.append(None if value is None else os.path.abspath(os.fspath(value)))
    new, old = paths
    if new is not None and old is not None and os.path.realpath(new) != os.path.realpath(old):
        raise ValueError(f"resume={old} goes on in the same file; give checkpoint={new} or leave it out")
    return (old if old is not None else new), old is not None


def _run_options(plan: _Plan) -> Dict[str, Any]:
    """Every option that decides a run's trajectories and what it keeps, as a checkpoint
    records them (what only decides where chunks run is left out)."""
    options: Dict[str, Any] = {
        "energies": [float(e) for e in plan.energies], "v": plan.v, "J": plan.J, "mJ": plan.mJ, "mass": plan.mass,
        "seed": plan.seed, "polar": plan.polar, "azimuth": plan.azimuth, "z0": plan.z0, "dt": plan.dt,
        "max_time": plan.max_time, "r_diss": plan.r_diss, "max_energy_error": plan.max_energy_error_bound,
        "rows": plan.rows, "parity": plan.parity, "bath": describe_bath(plan.bath),
    }
    if plan.target_stderr is None:
        options["trajectories"] = plan.trajectories
    else:  # the cells of the grid are where the target is tested
        options.update(target_stderr=plan.target_stderr, max_trajectories=plan.trajectories, chunk=plan.chunk)
    return options


def _open_checkpoint(plan: _Plan, schedule: Schedule, tally: _Tally) -> Any:
    """The checkpoint of the run (None without one); a resumed one's chunks are marked
    as run in the schedule and merged into the tally."""
    if plan.checkpoint is None:
        return None
    from . import _dyn_checkpoint

    head = _dyn_checkpoint.header(plan.pes, _run_options(plan))
    if not plan.resume:
        return _dyn_checkpoint.create(plan.checkpoint, head)
    record = _dyn_checkpoint.resume(plan.checkpoint, head)
    try:
        for out in record.chunks:
            schedule.cover(int(out["energy_index"]), int(out["first"]), int(out["count"]))
        for out in record.chunks:
            for part in schedule.accept(out):
                tally.add(part)
    except (KeyError, TypeError, ValueError) as exc:
        record.close()
        raise _dyn_checkpoint.CheckpointError(f"{plan.checkpoint}: a chunk record does not fit this run: "
                                              f"{exc}") from None
    record.chunks = []
    return record


def available_threads_for(workers: Optional[int]) -> int:
    """The worker processes of the default pool of :func:`sticking`.

    Parameters
    ----------
    workers : int or None
        The processes asked for (at least 0).

    Returns
    -------
    int
        ``workers``, never more than the processors, or every processor when None or 0.

    Examples
    --------
    >>> from libvantor import available_threads, dynamics
    >>> dynamics.available_threads_for(1), dynamics.available_threads_for(0) == available_threads()
    (1, True)
    """
    from .pes import available_threads

    if workers is None:
        return available_threads()
    workers = _nonnegative_int(workers, "workers")
    return available_threads() if workers == 0 else min(workers, available_threads())
