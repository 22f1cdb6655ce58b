"""Integration of a batch of trajectories in C++ (velocity Verlet) and the final states
of the scattered molecules: the outcome classes, the default time step, the
dissociation length and the bound of the energy error.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Dict, Optional, Sequence, Tuple, Union, cast

import numpy as np

from . import _libvantor
from ._dyn_bath import BathRecord, SurfaceOscillator, bath_batch
from ._dyn_levels import (
    _HBAR_ACTION,
    KINETIC,
    DiatomicLevel,
    GasPhase,
    _bisect,
    _effective,
    _orbit_integrals,
    _wells_cached,
    atomic_mass,
)
from ._dyn_sampling import InitialStates, _start_height
from ._facts import OUTCOME_NAMES
from .pes import MoleculeSurfacePES, _thread_count

#: The outcome classes of a trajectory, in the order of their codes (the integrator's table).
OUTCOMES: Tuple[str, ...] = OUTCOME_NAMES

#: The default bound (eV) of a trajectory's energy error: a trajectory whose total energy
#: strays further from its start is not trusted and counts as ``failed``.  At the default
#: time step the reactive example's trajectories stay below 0.6 meV (1000 of them from
#: 0.2 to 1.4 eV); 10 meV is far above that and far below the energies that decide an
#: outcome (barriers of tenths of an eV); at 0.5 fs most trajectories exceed it.
MAX_ENERGY_ERROR: float = 0.01

#: The most frames :func:`run_trajectories` records in one call (recorded trajectories x
#: frames each): 13 numbers a frame, so at most 208 MB of frames.
FRAMES_LIMIT = 2_000_000


@dataclass
class RecordedFrames:
    """Frames of the recorded trajectories of a batch, one every ``every`` steps from the
    start while the trajectory runs (the last at or before its end).

    ``index[s]`` is the trajectory of slot s; ``xyz[s, f]`` and ``velocity[s, f]`` its
    positions (angstrom) and velocities (angstrom/fs) in frame f, ``energy[s, f]`` the
    potential energy (eV) there, ``count[s]`` the frames it has (the rest are zeros) and
    ``time[f]`` the time of frame f (fs).
    """

    index: np.ndarray
    xyz: np.ndarray
    velocity: np.ndarray
    energy: np.ndarray
    count: np.ndarray
    every: int
    dt: float

    @property
    def time(self) -> np.ndarray:
        """The time of each frame (fs)."""
        times: np.ndarray = np.arange(self.xyz.shape[1]) * (self.every * self.dt)
        return times


@dataclass
class TrajectoryResults:
    """What a batch of trajectories ended with (arrays over the trajectories).

    ``outcome`` holds codes into :data:`OUTCOMES`.  The final-state arrays hold values
    for scattered trajectories only (NaN, or -1 for the quantum numbers, elsewhere):
    ``v_final``, ``J_final`` are the binned classical action and angular momentum
    (``v_final`` -1 also for a molecule above what the gas-phase data confine),
    ``v_classical`` and ``J_classical`` the same unbinned (action / h - 1/2, NaN above what the
    data confine, and j of L^2 = j (j + 1) hbar^2), ``translational_energy`` in eV and the scattering angles ``polar`` (from the
    surface normal) and ``azimuth`` in degrees.  ``time`` (fs) and ``bounces`` are
    those at the end, ``xyz`` and ``velocity`` the final positions and velocities,
    ``energy_start`` and ``energy_error`` the total energy at the start and the largest
    deviation from it (eV); ``r_dissociation`` is the bond length (angstrom) past which
    a trajectory dissociated and ``r_dissociation_note`` where it came from.  ``frames``
    holds the :class:`RecordedFrames` of the trajectories recorded (``record=``), else None.

    Examples
    --------
    >>> from libvantor import MoleculeSurfacePES, dynamics, testing
    >>> pes = MoleculeSurfacePES(testing.example_dataset("reactive").path)
    >>> level = dynamics.diatomic_level(pes, 0, 0, mass="H")
    >>> states = dynamics.sample_states(pes, level, 20, energy=0.6, seed=1)
    >>> result = dynamics.run_trajectories(pes, states)
    >>> result.counts()
    {'dissociated': 12, 'scattered': 8, 'trapped': 0, 'left_data': 0, 'failed': 0}
    >>> result.max_energy_error < dynamics.MAX_ENERGY_ERROR, result.energy_failures
    (True, 0)
    """

    outcome: np.ndarray
    time: np.ndarray
    bounces: np.ndarray
    xyz: np.ndarray
    velocity: np.ndarray
    energy_start: np.ndarray
    energy_error: np.ndarray
    r_dissociation: float
    r_dissociation_note: str
    max_energy_error_bound: float = math.inf
    v_final: np.ndarray = field(default_factory=lambda: np.zeros(0, int))
    J_final: np.ndarray = field(default_factory=lambda: np.zeros(0, int))
    v_classical: np.ndarray = field(default_factory=lambda: np.zeros(0))
    J_classical: np.ndarray = field(default_factory=lambda: np.zeros(0))
    internal_energy: np.ndarray = field(default_factory=lambda: np.zeros(0))
    translational_energy: np.ndarray = field(default_factory=lambda: np.zeros(0))
    polar: np.ndarray = field(default_factory=lambda: np.zeros(0))
    azimuth: np.ndarray = field(default_factory=lambda: np.zeros(0))
    frames: Optional[RecordedFrames] = None
    bath: Optional[BathRecord] = None  # what the surface oscillator and the electrons took (None: frozen surface)

    def __len__(self) -> int:
        return len(self.outcome)

    @property
    def outcome_names(self) -> np.ndarray:
        """The outcome of each trajectory by name (an object array of :data:`OUTCOMES`)."""
        return cast(np.ndarray, np.array(OUTCOMES, dtype=object)[self.outcome])

    def counts(self) -> Dict[str, int]:
        """The number of trajectories of every outcome class."""
        k = np.bincount(self.outcome, minlength=len(OUTCOMES))
        return {name: int(k[i]) for i, name in enumerate(OUTCOMES)}

    @property
    def max_energy_error(self) -> float:
        """The largest deviation of the total energy from its start over the batch (eV)."""
        e = self.energy_error[np.isfinite(self.energy_error)]
        return float(e.max()) if len(e) else 0.0

    @property
    def energy_failures(self) -> int:
        """The trajectories that count as failed because their energy error passed
        ``max_energy_error_bound``."""
        dropped = (self.outcome == OUTCOMES.index("failed")) & (self.energy_error > self.max_energy_error_bound)
        return int(np.count_nonzero(dropped))


def default_time_step(level: DiatomicLevel) -> float:
    """The default time step (fs): 1/150 of the level's vibrational period.

    That keeps the velocity-Verlet energy error of the vibration near 0.1 meV.

    Parameters
    ----------
    level : DiatomicLevel
        The initial level of the molecule.

    Returns
    -------
    float
        The time step in fs.

    Examples
    --------
    >>> from libvantor import MoleculeSurfacePES, dynamics, testing
    >>> pes = MoleculeSurfacePES(testing.example_dataset("reactive").path)
    >>> level = dynamics.diatomic_level(pes, 0, 0, mass="H")
    >>> f"{dynamics.default_time_step(level):.6f}"
    '0.052120'
    """
    return level.period / 150.0


def _dissociation_length(pes: MoleculeSurfacePES, r_diss: Optional[float]) -> Tuple[float, str]:
    d = pes.with_options(length="angstrom")._describe()
    end = min(float(d["r_range"][1]), float(d["gas_r_range"][1]))
    if r_diss is not None:
        r_diss = float(r_diss)
        if not (r_diss > 0.0 and math.isfinite(r_diss)):
            raise ValueError(f"r_diss must be positive and finite, not {r_diss}")
        return r_diss, "as given"
    if end > 2.5:
        return 2.5, "the default"
    return end * (1.0 - 1e-9), f"just inside the data, whose bond lengths end at {end:.6g} angstrom"


def _energy_bound(max_energy_error: Optional[float]) -> float:
    if max_energy_error is None:
        return math.inf
    if isinstance(max_energy_error, bool) or not isinstance(max_energy_error, (int, float, np.integer, np.floating)):
        raise TypeError(f"max_energy_error must be a number (eV) or None, not {type(max_energy_error).__name__}")
    bound = float(max_energy_error)
    if not bound > 0.0:
        raise ValueError(f"max_energy_error must be positive (eV), not {bound}")
    return bound


def run_trajectories(
    pes: MoleculeSurfacePES,
    states: Union[InitialStates, np.ndarray],
    velocity: Optional[np.ndarray] = None,
    *,
    mass: Union[str, float, None] = None,
    dt: Optional[float] = None,
    max_time: float = 1000.0,
    r_diss: Optional[float] = None,
    z0: Optional[float] = None,
    threads: int = 1,
    final: bool = True,
    max_energy_error: Optional[float] = MAX_ENERGY_ERROR,
    record: Optional[Sequence[int]] = None,
    record_every: int = 1,
    surface: Optional[SurfaceOscillator] = None,
    friction: bool = False,
    electron_temperature: Optional[float] = None,
    seed: int = 0,
    energy_index: int = 0,
    stream: Optional[np.ndarray] = None,
) -> TrajectoryResults:
    """Integrates trajectories with velocity Verlet in C++ until each reaches its outcome.

    ``states`` is an :class:`InitialStates` (which brings the mass and start height) or an
    array of positions ``(n, 2, 3)`` with ``velocity`` of the same shape and ``mass``.
    ``dt`` and ``max_time`` in fs (``dt`` by default 1/150 of the initial level's
    vibrational period, 0.05 fs for H2 in v = 0, or 0.05 fs for plain arrays); a
    trajectory dissociates when its bond grows longer than ``r_diss`` (default 2.5 angstrom, or just inside the data when they end sooner),
    scatters when its centre is back above ``z0`` moving away with the normal energy to
    climb what the far field still rises above it, and is trapped at ``max_time``.  A
    trajectory whose total energy strays from its start by more than
    ``max_energy_error`` (eV, default :data:`MAX_ENERGY_ERROR`; None: no bound) stops
    there and counts as ``failed``.  With ``final`` the final states of scattered
    molecules are computed.

    ``record`` names trajectories (indices into the batch) whose positions, velocities
    and potential energy are kept every ``record_every`` steps (``result.frames``, a
    :class:`RecordedFrames`): at most :data:`FRAMES_LIMIT` frames in all, i.e.
    len(record) x (max_time / dt / record_every + 1).  Recording changes no result.

    Parameters
    ----------
    pes : MoleculeSurfacePES
        The PES.
    states : InitialStates or ndarray
        The initial states, or positions of shape ``(n, 2, 3)`` (angstrom).
    velocity : ndarray, optional
        The velocities (angstrom/fs) of plain positions.
    mass : str or float, optional
        The mass of one atom (an element symbol or u): needed with plain positions.
    dt, max_time : float, optional
        The time step and the longest time of a trajectory (fs).
    r_diss : float, optional
        The bond length (angstrom) past which a trajectory dissociated.
    z0 : float, optional
        The height (angstrom) above which a molecule moving away has scattered.
    threads : int, optional
        Worker threads (0: one per processor).
    final : bool, optional
        Compute the final states of the scattered molecules (default True).
    max_energy_error : float or None, optional
        The bound of the energy error (eV).  With a bath it bounds the total energy of
        molecule and oscillator minus the energy the baths did on them (which
        ``energy_error`` then reports).
    surface : SurfaceOscillator, optional
        A surface oscillator at T_s with its phonon bath (None: the frozen surface).
    friction : bool, optional
        Electronic friction from the dataset's ``Friction/`` files (default False).
    electron_temperature : float, optional
        T_e (K) of the friction's random force (default the surface temperature).
    seed, energy_index : int, optional
        The key of the bath's random streams (default 0).
    stream : ndarray, optional
        Each trajectory's index in its ensemble, its stream (default its place).
    record : sequence of int, optional
        The trajectories to record (distinct indices into the batch).
    record_every : int, optional
        Steps between two recorded frames (default 1).

    Returns
    -------
    TrajectoryResults
        Outcomes, final positions, energy errors and final states.

    Raises
    ------
    TypeError
        For a PES that is not a molecule-surface PES, or plain positions without
        ``velocity`` and ``mass``.
    ValueError
        For shapes that do not match, or a non-positive time step, time or bound, or a
        recording beyond :data:`FRAMES_LIMIT`.

    Examples
    --------
    >>> from libvantor import MoleculeSurfacePES, dynamics, testing
    >>> pes = MoleculeSurfacePES(testing.example_dataset("reactive").path)
    >>> level = dynamics.diatomic_level(pes, 0, 0, mass="H")
    >>> states = dynamics.sample_states(pes, level, 20, energy=0.6, seed=1)
    >>> result = dynamics.run_trajectories(pes, states)
    >>> len(result), result.counts()["dissociated"], result.counts()["scattered"]
    (20, 12, 8)
    """
    if not isinstance(pes, MoleculeSurfacePES):
        raise TypeError(f"a molecule-surface PES is needed, not {type(pes).__name__}")
    if isinstance(states, InitialStates):
        xyz, vel = states.xyz, states.velocity
        m = states.level.mass if mass is None else atomic_mass(mass)
        z_scatter = states.z0 if z0 is None else float(z0)
        if dt is None:
            dt = default_time_step(states.level)
    else:
        if velocity is None or mass is None:
            raise TypeError("positions need velocity= and mass=")
        xyz, vel = np.asarray(states, float), np.asarray(velocity, float)
        m = atomic_mass(mass)
        z_scatter = _start_height(pes, z0)
        if dt is None:
            dt = 0.05
    rd, note = _dissociation_length(pes, r_diss)
    bound = _energy_bound(max_energy_error)
    core = pes._require_core()
    slot, every, frames, index = _recording(record, record_every, len(xyz), float(dt), float(max_time))
    bath = bath_batch(pes, len(xyz), surface, friction, electron_temperature, seed, energy_index, stream)
    out: Tuple[Any, ...] = _libvantor._integrate_trajectories(
        core,
        xyz,
        vel,
        slot,
        every,
        frames,
        mass_a=m,
        mass_b=m,
        dt=float(dt),
        max_time=float(max_time),
        r_dissociation=rd,
        z_scatter=float(z_scatter),
        max_energy_error=bound,
        threads=_thread_count(threads),
        **({} if bath is None else {"bath": bath.options}),
    )
    result = TrajectoryResults(
        outcome=out[2],
        time=out[3],
        bounces=out[4],
        xyz=out[0],
        velocity=out[1],
        energy_start=out[5],
        energy_error=out[6],
        r_dissociation=rd,
        r_dissociation_note=note,
        max_energy_error_bound=bound,
        bath=None if bath is None else bath.record(),
    )
    if slot is not None:
        fx, fv, fe, fc = out[7]
        result.frames = RecordedFrames(index=index, xyz=fx, velocity=fv, energy=fe, count=fc, every=every, dt=float(dt))
    _add_final_states(pes, result, m, final)
    return result


def _recording(record: Optional[Sequence[int]], every: Any, n: int, dt: float,
               max_time: float) -> Tuple[Optional[np.ndarray], int, int, np.ndarray]:
    """The slot of each trajectory (None without recording), the steps between frames, the
    frames per slot and the recorded trajectories, checked against FRAMES_LIMIT."""
    if isinstance(every, bool) or not isinstance(every, (int, np.integer)) or every < 1:
        raise ValueError(f"record_every must be an int of at least 1 (steps), not {every!r}")
    every = int(every)
    if record is None:
        return None, every, 0, np.zeros(0, dtype=np.int64)
    index = np.asarray(record)
    if index.ndim != 1 or (index.size and index.dtype.kind not in "iu"):
        raise TypeError("record must be a sequence of trajectory indices (ints)")
    index = index.astype(np.int64)
    if index.size and (index.min() < 0 or index.max() >= n):
        raise ValueError(f"record holds an index outside the batch of {n} trajectories")
    if len(np.unique(index)) != len(index):
        raise ValueError("record holds a trajectory twice")
    steps = max(1, math.ceil(max_time / dt * (1.0 - 1e-12)))
    frames = steps // every + 1
    if len(index) * frames > FRAMES_LIMIT:
        raise ValueError(f"recording {len(index)} trajectories of {frames:,} frames each (max_time / dt / "
                         f"record_every + 1) is more than the limit of {FRAMES_LIMIT:,} frames: record fewer or "
                         f"make record_every larger")
    slot = np.full(n, -1, dtype=np.intc)
    slot[index] = np.arange(len(index), dtype=np.intc)
    return slot, every, frames, index


def _add_final_states(pes: MoleculeSurfacePES, result: TrajectoryResults, mass: float, final: bool) -> None:
    """Fills the final-state arrays of ``result``: those of its scattered molecules when
    ``final``, NaN (-1 for the quantum numbers) elsewhere."""
    n = len(result)
    result.v_final = np.full(n, -1)
    result.J_final = np.full(n, -1)
    for name in ("v_classical", "J_classical", "internal_energy", "translational_energy", "polar", "azimuth"):
        setattr(result, name, np.full(n, np.nan))
    if final:
        scattered = np.flatnonzero(result.outcome == OUTCOMES.index("scattered"))
        if len(scattered):
            fs = final_states(pes, result.xyz[scattered], result.velocity[scattered], mass=mass)
            for name, values in fs.items():
                getattr(result, name)[scattered] = values


def final_states(
    pes: MoleculeSurfacePES, xyz: np.ndarray, velocity: np.ndarray, *, mass: Union[str, float]
) -> Dict[str, np.ndarray]:
    """Final states of molecules in the gas phase: arrays ``v_final``, ``J_final``,
    their unbinned values ``v_classical`` and ``J_classical``, ``internal_energy`` (eV, on the PES's scale), ``translational_energy`` (eV) and the
    angles ``polar`` and ``azimuth`` (degrees) of the centre's velocity.

    The angular momentum L gives j from L^2 = j (j + 1) hbar^2 (``J_classical``) and
    J_final = floor(j + 1/2); the classical action at the internal energy and L gives
    ``v_classical`` = action / h - 1/2 and v_final = floor(action / h) (the level v holds
    action (v + 1/2) h): both bins run from half-integer to half-integer and take their
    lower edge.  A molecule whose internal energy lies above what the data's gas-phase
    potential confines gets v_final = -1 and v_classical NaN.  The translational energy
    and the angles are those far from the surface: the normal kinetic energy gains the
    rise of the potential between the molecule's height and the top of the data (the
    far field acts on the centre's height only, so nothing else changes on the way out).

    Parameters
    ----------
    pes : MoleculeSurfacePES
        The PES.
    xyz, velocity : ndarray
        Positions (angstrom) and velocities (angstrom/fs) of shape ``(n, 2, 3)``.
    mass : str or float
        The mass of one atom (an element symbol or u).

    Returns
    -------
    dict of str to ndarray
        The arrays ``v_final``, ``J_final``, ``v_classical``, ``J_classical``, ``internal_energy``,
        ``translational_energy``, ``polar`` and ``azimuth``, one value per molecule.

    Examples
    --------
    >>> from libvantor import MoleculeSurfacePES, dynamics, testing
    >>> pes = MoleculeSurfacePES(testing.example_dataset("reactive").path)
    >>> level = dynamics.diatomic_level(pes, 0, 0, mass="H")
    >>> states = dynamics.sample_states(pes, level, 2, energy=0.6, seed=1)
    >>> final = dynamics.final_states(pes, states.xyz, states.velocity, mass="H")
    >>> sorted(final)
    ['J_classical', 'J_final', 'azimuth', 'internal_energy', 'polar', 'translational_energy', 'v_classical', 'v_final']
    """
    m = atomic_mass(mass)
    mu = 0.5 * m
    xyz = np.asarray(xyz, float).reshape(-1, 2, 3)
    velocity = np.asarray(velocity, float).reshape(-1, 2, 3)
    gas = GasPhase(pes)
    d = xyz[:, 1] - xyz[:, 0]
    r = np.sqrt((d * d).sum(axis=1))
    bond = d / r[:, None]
    vrel = velocity[:, 1] - velocity[:, 0]
    vcm = 0.5 * (velocity[:, 0] + velocity[:, 1])
    lvec = mu * r[:, None] * np.cross(bond, vrel)
    l2 = (lvec * lvec).sum(axis=1)
    j = 0.5 * (np.sqrt(1.0 + 4.0 * l2 / _HBAR_ACTION**2) - 1.0)
    e_int = 0.5 * mu * KINETIC * (vrel * vrel).sum(axis=1) + gas(r)
    v_final = np.full(len(r), -1)
    nu = np.full(len(r), np.nan)
    has, r_lo, r_min, r_top, v_min, e_top = _wells_cached(gas, l2, mu)
    bound = has.copy()
    bound[has] = (v_min < e_int[has]) & (e_int[has] < e_top)
    idx = np.flatnonzero(bound)
    if len(idx):
        inner = bound[has]  # of the molecules with a well, those bound in it
        lo, mid, top = r_lo[inner], r_min[inner], r_top[inner]
        e, ll = e_int[idx], l2[idx]

        def f(x: np.ndarray) -> np.ndarray:
            return cast(np.ndarray, _effective(gas, x, ll, mu) - e)

        r1 = _bisect(f, lo, mid)
        r2 = _bisect(f, mid, top)
        n = _orbit_integrals(gas, e, ll, mu, r1, r2)[0]
        v_final[idx] = np.floor(n).astype(int)
        nu[idx] = n - 0.5
    # The centre's velocity far from the surface: on its way out the molecule still
    # gains (or loses) the rise of the far field between its height and the top of the
    # data, in the normal motion only (the far field depends on the centre's height alone).
    centre = 0.5 * (xyz[:, 0] + xyz[:, 1])
    far = xyz.copy()
    far[:, :, 2] += (np.maximum(centre[:, 2], gas.z) - centre[:, 2])[:, None]
    rise = gas.pes.evaluate(xyz)[0] - gas.pes.evaluate(far)[0]
    normal = np.maximum(0.5 * (2.0 * m) * KINETIC * vcm[:, 2] ** 2 + rise, 0.0)
    vcm = vcm.copy()
    vcm[:, 2] = np.copysign(np.sqrt(normal / (m * KINETIC)), vcm[:, 2])
    speed2 = (vcm * vcm).sum(axis=1)
    speed = np.sqrt(speed2)
    with np.errstate(invalid="ignore", divide="ignore"):
        polar = np.degrees(np.arccos(np.clip(vcm[:, 2] / speed, -1.0, 1.0)))
    return {
        "v_final": v_final,
        "J_final": np.floor(j + 0.5).astype(int),
        "v_classical": nu,
        "J_classical": j,
        "internal_energy": e_int,
        "translational_energy": 0.5 * (2.0 * m) * KINETIC * speed2,
        "polar": polar,
        "azimuth": np.degrees(np.arctan2(vcm[:, 1], vcm[:, 0])),
    }

