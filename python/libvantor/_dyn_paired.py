"""Paired comparisons of two surfaces: the same initial states, trajectory for trajectory.

Two datasets of one system (two functionals, a full and a half grid, a dataset before and
after new points) give S0 curves whose difference is what matters.  Run independently, each
S0 carries its own binomial error and the difference the sum of both.  Run on the same
initial states, most trajectories end the same way on both surfaces, and the error of the
difference is that of the few whose outcome changed: the paired standard error
sqrt(var(d) / n) of d = stuck on the first - stuck on the second.
"""

from __future__ import annotations

from typing import Callable, Iterable, Optional, Union

import numpy as np

from ._dyn_ensemble import _checked_plan
from ._dyn_integrate import MAX_ENERGY_ERROR, OUTCOMES, _dissociation_length, run_trajectories
from ._dyn_levels import diatomic_level
from ._dyn_results import PairedStickingResult
from ._dyn_sampling import _states_of, trajectory_uniforms
from .pes import MoleculeSurfacePES

__all__ = ["PairedStickingResult", "paired_sticking"]

_DISSOCIATED = OUTCOMES.index("dissociated")
_FAILED = OUTCOMES.index("failed")


def check_comparable(pes: MoleculeSurfacePES, other: MoleculeSurfacePES) -> None:
    """Refuses two surfaces that do not share symmetry and lattice, naming what differs."""
    if not isinstance(other, MoleculeSurfacePES):
        raise TypeError(f"compare needs a molecule-surface PES, not {type(other).__name__}")
    wrong = []
    if pes.symmetry != other.symmetry:
        wrong.append(f"symmetry {pes.symmetry} against {other.symmetry}")
    a = pes.with_options(length="angstrom").cell
    b = other.with_options(length="angstrom").cell
    if not np.allclose(a, b, rtol=1e-9, atol=1e-12):
        wrong.append(f"lattice vectors {np.round(a, 9).tolist()} against {np.round(b, 9).tolist()} angstrom")
    if wrong:
        raise ValueError(f"{pes.path} and {other.path} cannot be compared trajectory for trajectory: "
                         + "; ".join(wrong))


def paired_sticking(
    pes: MoleculeSurfacePES,
    other: MoleculeSurfacePES,
    energies: Union[float, Iterable[float]],
    *,
    v: int,
    J: int,
    trajectories: int,
    seed: int,
    mass: Union[str, float] = "H",
    mJ: Optional[int] = None,
    polar: float = 0.0,
    azimuth: float = 0.0,
    z0: Optional[float] = None,
    dt: Optional[float] = None,
    max_time: float = 1000.0,
    r_diss: Optional[float] = None,
    chunk: int = 500,
    threads: int = 0,
    progress: Optional[Callable[[int, int], None]] = None,
    max_energy_error: Optional[float] = MAX_ENERGY_ERROR,
) -> PairedStickingResult:
    """S0(Ei) on two surfaces from the same initial states, with the paired error of the difference.

    The initial states are those :func:`sticking` samples on ``pes`` (each trajectory's own
    random stream, from ``seed``); every one is run on ``pes`` and on ``other``, which must share
    the symmetry and the lattice.  Between a dataset and itself the difference is exactly zero
    with zero error.  This is how a PES uncertainty is carried into S0: compare the PES with one
    changed within its error.  The chunks run in this process, each on ``threads`` threads (0:
    every processor); the arguments and their bounds are those of :func:`sticking`.

    Parameters
    ----------
    pes, other : MoleculeSurfacePES
        The two surfaces; the states are sampled on ``pes`` (its gas phase and far field).
    energies, v, J, trajectories, seed, mass, mJ, polar, azimuth, z0, dt, max_time, r_diss, chunk
        As for :func:`sticking`.
    threads : int, optional
        Threads of the integrator (0: every processor).
    progress : callable, optional
        Called as ``progress(done, total)`` with the trajectories done (counting both surfaces once).
    max_energy_error : float or None, optional
        As for :func:`sticking` (None: no bound).

    Returns
    -------
    PairedStickingResult

    Raises
    ------
    ValueError
        Surfaces of other symmetries or lattices (naming what differs), or an argument beyond its
        bound.

    Examples
    --------
    >>> from libvantor import MoleculeSurfacePES, dynamics, testing
    >>> pes = MoleculeSurfacePES(testing.example_dataset("reactive").path)
    >>> same = dynamics.paired_sticking(pes, pes, [0.6], v=0, J=0, trajectories=40, seed=3)
    >>> same.difference.tolist(), same.paired_stderr.tolist(), same.changed.tolist()
    ([0.0], [0.0], [0.0])
    """
    check_comparable(pes, other)
    plan = _checked_plan(
        pes, energies, v=v, J=J, trajectories=trajectories, seed=seed, mass=mass, mJ=mJ, polar=polar,
        azimuth=azimuth, z0=z0, dt=dt, max_time=max_time, r_diss=r_diss, executor=None, workers=1, chunk=chunk,
        threads=threads, rows=False, progress=progress, max_energy_error=max_energy_error,
    )
    _dissociation_length(other, plan.r_diss)  # the second surface holds the dissociation length too
    n_e = len(plan.energies)
    counts = np.zeros((2, len(OUTCOMES), n_e), dtype=np.int64)
    pairs = np.zeros(n_e, dtype=np.int64)
    d_sum = np.zeros(n_e, dtype=np.int64)
    d_sq = np.zeros(n_e, dtype=np.int64)
    changed = np.zeros(n_e, dtype=np.int64)
    level = diatomic_level(pes, plan.v, plan.J, mass=plan.mass)
    total, done = n_e * plan.trajectories, 0
    for k, energy in enumerate(plan.energies):
        for first in range(0, plan.trajectories, plan.chunk):
            count = min(plan.chunk, plan.trajectories - first)
            u = trajectory_uniforms(plan.seed, k, first, count)
            states = _states_of(pes, level, u, float(energy), plan.polar, plan.azimuth, plan.mJ, plan.z0)
            outcome = []
            for surface in (pes, other):  # the integrator copies the states: both start from the same
                res = run_trajectories(surface, states, dt=plan.dt, max_time=plan.max_time, r_diss=plan.r_diss,
                                       threads=plan.threads, max_energy_error=plan.max_energy_error_bound)
                outcome.append(np.asarray(res.outcome))
            for s in (0, 1):
                counts[s, :, k] += np.bincount(outcome[s], minlength=len(OUTCOMES))
            both = (outcome[0] != _FAILED) & (outcome[1] != _FAILED)
            d = (outcome[0][both] == _DISSOCIATED).astype(np.int64) - (outcome[1][both] == _DISSOCIATED)
            pairs[k] += int(np.count_nonzero(both))
            d_sum[k] += int(d.sum())
            d_sq[k] += int((d * d).sum())
            changed[k] += int(np.count_nonzero(outcome[0] != outcome[1]))
            done += count
            if progress is not None:
                progress(done, total)
    trusted = plan.trajectories - counts[:, _FAILED, :]
    with np.errstate(invalid="ignore", divide="ignore"):
        s0 = counts[:, _DISSOCIATED, :] / trusted
        se = np.sqrt(s0 * (1.0 - s0) / trusted)
        mean = d_sum / pairs
        var = np.maximum(d_sq / pairs - mean * mean, 0.0)
        paired = np.sqrt(var / pairs)
    return PairedStickingResult(
        energies=plan.energies.copy(), datasets=[pes.path, other.path], sticking=s0, stderr=se,
        counts=[{name: counts[s, i].copy() for i, name in enumerate(OUTCOMES)} for s in (0, 1)],
        pairs=pairs, difference=mean, paired_stderr=paired, unpaired_stderr=np.sqrt(se[0] ** 2 + se[1] ** 2),
        changed=changed / plan.trajectories, trajectories=plan.trajectories, v=plan.v, J=plan.J, mass=plan.mass,
        seed=plan.seed,
        conventions={
            "initial_states": f"sampled on {pes.path} (its gas phase and far field), the same on both",
            "difference": "S0(first) - S0(second) over the trajectories trusted on both",
            "paired_stderr": "sqrt(var(d) / pairs), d = stuck on the first - stuck on the second",
            "unpaired_stderr": "sqrt(stderr_1^2 + stderr_2^2): two independent runs",
            "changed": "fraction of all trajectories whose outcome differs",
            "incidence_energy": "translational energy far from the surface (eV)",
            "polar": plan.polar, "azimuth": plan.azimuth, "z0": plan.z0, "dt": plan.step,
            "max_time": plan.max_time, "r_dissociation": plan.r_dissociation,
        },
    )
