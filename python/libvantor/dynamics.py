"""Quasi-classical trajectories of a diatomic molecule on a molecule-surface PES.

The workflow of a sticking calculation::

    from libvantor import MoleculeSurfacePES, dynamics

    pes = MoleculeSurfacePES("H2_example")
    level = dynamics.diatomic_level(pes, 0, 0, mass="H")          # EBK level (v, J)
    states = dynamics.sample_states(pes, level, 1000, energy=0.6, seed=1)
    result = dynamics.run_trajectories(pes, states)               # C++ velocity Verlet
    print(result.counts())
    s = dynamics.sticking(pes, [0.2, 0.6, 1.0], v=0, J=0, trajectories=2000, seed=1)

Units: positions in angstrom, velocities in angstrom per femtosecond, time in fs,
energies in eV (on the energy scale of the PES), masses in u, angles in degrees.
Masses are given per atom, by element symbol (:data:`MASSES`) or in u.

Initial states (:func:`sample_states`) are quantised semiclassically: the level
(v, J) of the isolated molecule (:func:`diatomic_level`) obeys the EBK condition
``oint p_r dr = (v + 1/2) h`` on the PES's own gas-phase potential (the PES far
above the surface) plus ``J (J + 1) hbar^2 / (2 mu r^2)``.  Every sample has exactly
the level's internal energy, the angular momentum ``sqrt(J (J + 1)) hbar`` and the
translational energy asked for, far from the surface: the far field of the data may
still vary between the top of the data and the start height z0, and the sample pays
that rise from its normal kinetic energy at z0, as a molecule coming from far away
would.  Final translational energies and angles are those far from the surface too.

:func:`run_trajectories` integrates a batch in C++ (interpreter lock released,
``threads`` worker threads); every trajectory ends in one of :data:`OUTCOMES`.
:func:`sticking` runs ensembles over incidence energies in chunks on any
``concurrent.futures``-style executor: a local process pool by default, Dask's
``Client.get_executor()`` for a cluster, or mpi4py's ``MPIPoolExecutor``.  Every
trajectory draws its random numbers from its own stream, keyed by (energy index,
trajectory index) through NumPy's ``SeedSequence``, so results do not depend on
the chunk size, the thread count or the executor.

The module needs only NumPy.
"""

from __future__ import annotations

import collections
import itertools
import math
import numbers
import os
import queue
import signal
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _libvantor
from ._facts import OUTCOME_NAMES
from .pes import MoleculeSurfacePES, _thread_count

__all__ = [
    "OUTCOMES",
    "MASSES",
    "HBAR",
    "atomic_mass",
    "GasPhase",
    "DiatomicLevel",
    "diatomic_level",
    "InitialStates",
    "sample_states",
    "TrajectoryResults",
    "run_trajectories",
    "default_time_step",
    "MAX_ENERGY_ERROR",
    "final_states",
    "StickingResult",
    "StickingInterrupted",
    "HISTOGRAM_BINS",
    "TRAJECTORIES_LIMIT",
    "ENERGIES_LIMIT",
    "STEPS_LIMIT",
    "CHUNK_LIMIT",
    "ROWS_LIMIT",
    "sticking",
    "trajectory_uniforms",
]

#: The outcome classes of a trajectory, in the order of their codes (the integrator's table).
OUTCOMES: Tuple[str, ...] = OUTCOME_NAMES

#: Atomic masses in u (the most abundant isotope; D and T for hydrogen's heavier ones).
MASSES: Dict[str, float] = {
    "H": 1.00782503223,
    "D": 2.01410177812,
    "T": 3.0160492779,
    "C": 12.0,
    "N": 14.00307400443,
    "O": 15.99491461957,
    "F": 18.99840316273,
    "Cl": 34.968852682,
}

_CONSTANTS = _libvantor._dynamics_constants()
#: The reduced Planck constant in eV fs (from the library's unit table).
HBAR: float = _CONSTANTS["hbar"]
# eV in one u angstrom^2 / fs^2: E_kin = KINETIC * m v^2 / 2.
KINETIC: float = _CONSTANTS["kinetic"]
# hbar in u angstrom^2 / fs, the unit of angular momentum and action here.
_HBAR_ACTION = HBAR / KINETIC

#: The default bound (eV) of a trajectory's energy error: a trajectory whose total energy
#: strays further from its start is not trusted and counts as ``failed``.  At the default
#: time step the reactive example's trajectories stay below 0.6 meV (1000 of them from
#: 0.2 to 1.4 eV); 10 meV is far above that and far below the energies that decide an
#: outcome (barriers of tenths of an eV); at 0.5 fs most trajectories exceed it.
MAX_ENERGY_ERROR: float = 0.01

# Gauss-Legendre nodes of the action and period integrals (r = c + h sin t).
_NODES = 256


def atomic_mass(mass: Union[str, float]) -> float:
    """The mass in u of an element symbol of :data:`MASSES` or of a positive number (u)."""
    if isinstance(mass, str):
        key = mass.strip()
        for name, value in MASSES.items():
            if key.lower() == name.lower():
                return value
        try:
            mass = float(key)
        except ValueError:
            raise ValueError(
                f"unknown element {mass!r}: give one of {', '.join(MASSES)} or the mass in u"
            ) from None
    if isinstance(mass, bool) or not isinstance(mass, (int, float, np.integer, np.floating)):
        raise TypeError(f"mass must be an element symbol or a number (u), not {type(mass).__name__}")
    value = float(mass)
    if not (value > 0.0 and math.isfinite(value)):
        raise ValueError(f"the mass must be positive and finite, not {value}")
    return value


def _nonnegative_int(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < 0:
        raise ValueError(f"{name} must not be negative, not {value}")
    return int(value)


# ---- the gas-phase potential -------------------------------------------------------------


class GasPhase:
    """The gas-phase potential V(r) of a molecule-surface PES, in eV against r in angstrom.

    It is the PES far above the surface, where it no longer depends on the height:
    evaluated at the top of the data's heights (``z``), inside the bond lengths
    ``r_range`` of its isolated-molecule table.
    """

    def __init__(self, pes: MoleculeSurfacePES) -> None:
        if not isinstance(pes, MoleculeSurfacePES):
            raise TypeError(f"a molecule-surface PES is needed, not {type(pes).__name__}")
        self.pes = pes.with_options(length="angstrom", energy="eV", outside="nan", threads=1)
        d = self.pes._describe()
        self.z = float(max(d["z_range"][1], d["switch_range"][1]))
        lo, hi = (float(x) for x in d["gas_r_range"])
        # Bond lengths recomputed from positions may round across the table's ends.
        pad = 1e-9 * max(1.0, hi)
        self.r_range: Tuple[float, float] = (lo + pad, hi - pad)

    def __call__(self, r: Any) -> np.ndarray:
        r = np.asarray(r, dtype=float)
        xyz = np.zeros(r.shape + (2, 3))
        xyz[..., 0, 0] = -0.5 * r
        xyz[..., 1, 0] = 0.5 * r
        xyz[..., :, 2] = self.z
        if r.ndim == 0:
            return np.float64(self.pes.evaluate(xyz)[0])
        return self.pes.evaluate(xyz)[0]


def _effective(gas: GasPhase, r: np.ndarray, l2: Any, mu: float) -> np.ndarray:
    """V(r) + L^2 / (2 mu r^2) with L^2 in (u angstrom^2 / fs)^2."""
    return gas(r) + KINETIC * np.asarray(l2) / (2.0 * mu * r * r)


def _bisect(f: Callable[[np.ndarray], np.ndarray], lo: np.ndarray, hi: np.ndarray, iterations: int = 64):
    """Roots of f in [lo, hi] elementwise, f(lo) and f(hi) of opposite signs (vectorised bisection)."""
    lo = np.array(lo, dtype=float)
    hi = np.array(hi, dtype=float)
    flo = f(lo)
    for _ in range(iterations):
        mid = 0.5 * (lo + hi)
        fm = f(mid)
        same = np.sign(fm) == np.sign(flo)
        lo = np.where(same, mid, lo)
        flo = np.where(same, fm, flo)
        hi = np.where(same, hi, mid)
        if np.all(hi - lo <= 4e-16 * np.maximum(1.0, np.abs(hi))):
            break
    return 0.5 * (lo + hi)


_LEGENDRE = np.polynomial.legendre.leggauss(_NODES)


def _orbit_integrals(gas: GasPhase, energy, l2, mu: float, r1, r2):
    """(action / (pi hbar), half period in fs) between the turning points r1 < r2.

    With r = c + h sin t the square-root behaviour of p_r at both turning points
    cancels against dr = h cos t dt, so Gauss-Legendre converges fast.
    """
    energy = np.atleast_1d(np.asarray(energy, float))
    l2 = np.broadcast_to(np.asarray(l2, float), energy.shape)
    c = 0.5 * (np.asarray(r2) + np.asarray(r1))
    h = 0.5 * (np.asarray(r2) - np.asarray(r1))
    x, w = _LEGENDRE
    t = 0.5 * math.pi * x
    r = c[..., None] + h[..., None] * np.sin(t)
    kin = np.maximum(energy[..., None] - _effective(gas, r, l2[..., None], mu), 0.0)
    p = np.sqrt(2.0 * mu * kin / KINETIC)
    jac = h[..., None] * np.cos(t) * (0.5 * math.pi)
    action = (p * jac * w).sum(axis=-1) / (math.pi * _HBAR_ACTION)
    with np.errstate(divide="ignore", invalid="ignore"):
        inv = np.where(p > 0.0, mu / p, 0.0)
    half_period = (inv * jac * w).sum(axis=-1)
    return action, half_period


@dataclass(frozen=True)
class _Well:
    """Where the effective potential of one J confines the motion inside the data."""

    r_lo: float
    r_min: float
    r_top: float
    v_min: float
    e_top: float


def _well(gas: GasPhase, l2: float, mu: float) -> Optional[_Well]:
    lo, hi = gas.r_range
    r = np.linspace(lo, hi, 4001)
    v = _effective(gas, r, l2, mu)
    k = int(np.argmin(v))
    if k == 0 or k == len(r) - 1:
        return None
    outer = k + int(np.argmax(v[k:]))
    e_top = float(min(v[0], v[outer]))
    return _Well(lo, float(r[k]), float(r[outer]), float(v[k]), e_top)


def _turning_points(gas: GasPhase, well: _Well, energy, l2, mu: float):
    energy = np.atleast_1d(np.asarray(energy, float))

    def f(r):
        return _effective(gas, r, l2, mu) - energy

    shape = energy.shape
    r1 = _bisect(f, np.full(shape, well.r_lo), np.full(shape, well.r_min))
    r2 = _bisect(f, np.full(shape, well.r_min), np.full(shape, well.r_top))
    return r1, r2


@dataclass(frozen=True)
class DiatomicLevel:
    """A semiclassical (EBK) level of the isolated molecule on a PES's gas-phase potential."""

    v: int
    J: int
    mass: float  # of one atom, u
    reduced_mass: float  # u
    energy: float  # eV, on the energy scale of the PES
    turning_points: Tuple[float, float]  # angstrom
    period: float  # of the vibration, fs
    rotational_energy: float  # J(J+1) hbar^2 / (2 mu r^2) averaged over the vibration, eV

    @property
    def angular_momentum(self) -> float:
        """sqrt(J (J + 1)) hbar, in u angstrom^2 / fs."""
        return math.sqrt(self.J * (self.J + 1)) * _HBAR_ACTION


_LEVEL_CACHE: Dict[Tuple[Any, ...], DiatomicLevel] = {}
_LEVEL_LOCK = threading.Lock()


def diatomic_level(pes: MoleculeSurfacePES, v: int, J: int, *, mass: Union[str, float] = "H") -> DiatomicLevel:
    """The EBK level (v, J) of the molecule of two atoms of ``mass`` on the gas-phase potential.

    The energy solves ``oint p_r dr = (v + 1/2) h`` with the centrifugal term
    ``J (J + 1) hbar^2 / (2 mu r^2)``, converged to far below 1e-6 eV.  A level that the
    data cannot hold (its energy would lie above what the potential confines between
    the data's bond lengths) raises ValueError.
    """
    v = _nonnegative_int(v, "v")
    J = _nonnegative_int(J, "J")
    m = atomic_mass(mass)
    gas = GasPhase(pes)
    key = (gas.pes.path, v, J, m)
    with _LEVEL_LOCK:
        if key in _LEVEL_CACHE:
            return _LEVEL_CACHE[key]
    mu = 0.5 * m
    l2 = J * (J + 1) * _HBAR_ACTION**2
    target = v + 0.5
    well = _well(gas, l2, mu)
    lo, hi = gas.r_range
    if well is None:
        raise ValueError(
            f"the gas-phase potential of {pes.name} has no well for J = {J} (mass {m} u) "
            f"between the data's bond lengths {lo:.4g} and {hi:.4g} angstrom"
        )

    def action(e: float) -> float:
        r1, r2 = _turning_points(gas, well, e, l2, mu)
        return float(_orbit_integrals(gas, e, l2, mu, r1, r2)[0][0])

    e_hi = well.e_top - 1e-12 * max(1.0, abs(well.e_top))
    n_top = action(e_hi)
    if n_top < target:
        raise ValueError(
            f"the data of {pes.name} cannot hold the level v = {v}, J = {J} (mass {m} u): "
            f"the gas-phase potential confines energies only up to {well.e_top:.6f} eV between the "
            f"bond lengths {lo:.4g} and {well.r_top:.4g} angstrom, where v + 1/2 reaches {n_top:.3f}"
        )
    # Regula falsi (Illinois) on n(E) - (v + 1/2): n rises monotonically with E.
    a, fa = well.v_min, -target
    b, fb = e_hi, n_top - target
    side = 0
    e = b
    for _ in range(200):
        e = (a * fb - b * fa) / (fb - fa)
        fe = action(e) - target
        if fe == 0.0 or abs(b - a) < 1e-11:
            break
        if (fe > 0.0) == (fb > 0.0):
            b, fb = e, fe
            if side == -1:
                fa *= 0.5
            side = -1
        else:
            a, fa = e, fe
            if side == 1:
                fb *= 0.5
            side = 1
        if abs(fe) < 1e-13:
            break
    r1, r2 = _turning_points(gas, well, e, l2, mu)
    n, half = _orbit_integrals(gas, e, l2, mu, r1, r2)
    x, w = _LEGENDRE
    t = 0.5 * math.pi * x
    c, h = 0.5 * (r1[0] + r2[0]), 0.5 * (r2[0] - r1[0])
    r = c + h * np.sin(t)
    kin = np.maximum(e - _effective(gas, r, l2, mu), 0.0)
    p = np.sqrt(2.0 * mu * kin / KINETIC)
    jac = h * np.cos(t) * (0.5 * math.pi)
    inv = np.where(p > 0.0, mu / np.where(p > 0.0, p, 1.0), 0.0)
    rot = float((inv * jac * w * KINETIC * l2 / (2.0 * mu * r * r)).sum() / half[0]) if half[0] > 0 else 0.0
    level = DiatomicLevel(
        v=v,
        J=J,
        mass=m,
        reduced_mass=mu,
        energy=float(e),
        turning_points=(float(r1[0]), float(r2[0])),
        period=float(2.0 * half[0]),
        rotational_energy=rot,
    )
    with _LEVEL_LOCK:
        _LEVEL_CACHE[key] = level
    return level


# ---- initial states ----------------------------------------------------------------------


@dataclass
class InitialStates:
    """Start positions and velocities of a batch of trajectories, shapes ``(n, 2, 3)``."""

    xyz: np.ndarray
    velocity: np.ndarray
    level: DiatomicLevel
    energy: float  # translational energy far from the surface, eV
    polar: float  # degrees
    azimuth: float  # degrees
    z0: float  # start height of the centre, angstrom
    mJ: Optional[int] = None

    def __len__(self) -> int:
        return len(self.xyz)


def _start_height(pes: MoleculeSurfacePES, z0: Optional[float]) -> float:
    d = pes.with_options(length="angstrom")._describe()
    gas_from = float(d["switch_range"][1])
    if z0 is None:
        return gas_from
    z0 = float(z0)
    if not (math.isfinite(z0) and z0 >= gas_from):
        raise ValueError(
            f"the start height z0 = {z0} angstrom must lie in the gas-phase region of the data "
            f"(at or above {gas_from:.6g} angstrom)"
        )
    return z0


class _FarField:
    """The rise of the potential from the top of the data (where the far field is flat)
    down to the height z of the centre, for heights at or above the start height z0.

    Above the switch region the PES is a function of the centre's height plus the
    isolated molecule's potential of the bond length, so the rise is one function of z,
    the same for every bond length, orientation and lateral position, and the motion of
    the centre along the normal separates from the internal motion: a molecule that comes
    in from far away with the translational energy Ei keeps its internal state and its
    parallel momentum, and its normal kinetic energy at z is Ei cos^2(polar) - rise(z).
    """

    def __init__(self, pes: MoleculeSurfacePES, z0: float, points: int = 513) -> None:
        gas = GasPhase(pes)
        self._pes = gas.pes
        self.top = gas.z
        self._r = 0.5 * sum(gas.r_range)
        z = np.linspace(z0, self.top, points) if self.top > z0 else np.array([z0])
        self._far = float(self._energy(np.array(self.top))[0])
        self.z = z
        self.rise = self._energy(z) - self._far
        self.barrier = float(self.rise.max()) if len(z) else 0.0

    def _energy(self, z: np.ndarray) -> np.ndarray:
        z = np.atleast_1d(np.asarray(z, float))
        xyz = np.zeros(z.shape + (2, 3))
        xyz[..., 0, 0] = -0.5 * self._r
        xyz[..., 1, 0] = 0.5 * self._r
        xyz[..., :, 2] = z[..., None]
        return self._pes.evaluate(xyz)[0]

    def at(self, z: Any) -> np.ndarray:
        """The rise V(z) - V(top) (eV) at centre heights z >= z0 (0 above the top)."""
        z = np.asarray(z, float)
        return np.where(z >= self.top, 0.0, self._energy(np.minimum(z, self.top)).reshape(z.shape) - self._far)

    def turning_point(self, normal_energy: float) -> float:
        """The highest height where the rise reaches ``normal_energy``: where a molecule
        coming from far away with that normal energy turns back (needs normal_energy <=
        the barrier)."""
        k = int(np.flatnonzero(self.rise >= normal_energy)[-1])
        if k == len(self.z) - 1:
            return float(self.z[k])
        lo, hi = float(self.z[k]), float(self.z[k + 1])
        for _ in range(60):
            mid = 0.5 * (lo + hi)
            if float(self.at(mid)) >= normal_energy:
                lo = mid
            else:
                hi = mid
        return lo


def _check_angles(polar: float, azimuth: float) -> Tuple[float, float]:
    polar = float(polar)
    azimuth = float(azimuth)
    if not (0.0 <= polar < 90.0):
        raise ValueError(f"the polar angle of incidence must lie in [0, 90) degrees, not {polar}")
    if not math.isfinite(azimuth):
        raise ValueError("the azimuth of incidence must be finite")
    return polar, azimuth


def _check_mj(mJ: Optional[int], J: int) -> Optional[int]:
    if mJ is None:
        return None
    if isinstance(mJ, bool) or not isinstance(mJ, (int, np.integer)):
        raise TypeError(f"mJ must be an int or None, not {type(mJ).__name__}")
    if abs(int(mJ)) > J:
        raise ValueError(f"mJ = {mJ} needs |mJ| <= J = {J}")
    return int(mJ)


def _phase_table(gas: GasPhase, level: DiatomicLevel, points: int = 4097):
    """(t, cumulative time / half period) along the outward half of the vibration."""
    mu = level.reduced_mass
    l2 = level.J * (level.J + 1) * _HBAR_ACTION**2
    r1, r2 = level.turning_points
    c, h = 0.5 * (r1 + r2), 0.5 * (r2 - r1)
    t = np.linspace(-0.5 * math.pi, 0.5 * math.pi, points)
    r = c + h * np.sin(t)
    kin = np.maximum(level.energy - _effective(gas, r, l2, mu), 0.0)
    p = np.sqrt(2.0 * mu * kin / KINETIC)
    dtau = h * np.cos(t) * mu / np.where(p > 0.0, p, np.inf)
    # the ends: dtau/dt keeps a finite limit; take it from the neighbours
    dtau[0], dtau[-1] = 2.0 * dtau[1] - dtau[2], 2.0 * dtau[-2] - dtau[-3]
    cum = np.concatenate([[0.0], np.cumsum(0.5 * (dtau[1:] + dtau[:-1]) * np.diff(t))])
    return t, cum / cum[-1]


def _states_from_uniforms(
    pes: MoleculeSurfacePES,
    level: DiatomicLevel,
    u: np.ndarray,
    energy: float,
    polar: float,
    azimuth: float,
    mJ: Optional[int],
    z0: float,
) -> Tuple[np.ndarray, np.ndarray]:
    """Start positions and velocities from six uniform numbers per trajectory.

    Columns: vibrational phase, orientation of the angular momentum (cos of its polar
    angle, its azimuth), the bond's angle about it, the lattice fractions of the centre.
    """
    gas = GasPhase(pes)
    n = len(u)
    mu = level.reduced_mass
    m = level.mass
    l2 = level.J * (level.J + 1) * _HBAR_ACTION**2
    r1, r2 = level.turning_points
    c, h = 0.5 * (r1 + r2), 0.5 * (r2 - r1)

    # r and p_r at a uniformly random phase of the vibrational period
    t_grid, frac = _phase_table(gas, level)
    phase = 2.0 * u[:, 0]
    outward = phase < 1.0
    f = np.where(outward, phase, 2.0 - phase)
    r = c + h * np.sin(np.interp(f, frac, t_grid))
    r = np.clip(r, r1, r2)
    kin = np.maximum(level.energy - _effective(gas, r, l2, mu), 0.0)
    p_r = np.sqrt(2.0 * mu * kin / KINETIC) * np.where(outward, 1.0, -1.0)

    # orientation: L uniform on the sphere (or fixed projection mJ), the bond uniform about it
    if level.J == 0:
        cos_l = 2.0 * u[:, 1] - 1.0
    elif mJ is None:
        cos_l = 2.0 * u[:, 1] - 1.0
    else:
        cos_l = np.full(n, mJ / math.sqrt(level.J * (level.J + 1)))
    sin_l = np.sqrt(np.maximum(0.0, 1.0 - cos_l * cos_l))
    phi_l = 2.0 * math.pi * u[:, 2]
    lhat = np.stack([sin_l * np.cos(phi_l), sin_l * np.sin(phi_l), cos_l], axis=1)
    e1 = np.stack([cos_l * np.cos(phi_l), cos_l * np.sin(phi_l), -sin_l], axis=1)
    e2 = np.cross(lhat, e1)
    psi = 2.0 * math.pi * u[:, 3]
    if level.J == 0:
        bond = lhat  # no angular momentum: the bond itself is uniform on the sphere
    else:
        bond = np.cos(psi)[:, None] * e1 + np.sin(psi)[:, None] * e2
    lvec = math.sqrt(l2) * lhat
    vrel = (p_r / mu)[:, None] * bond + np.cross(lvec, bond) / (mu * r[:, None])

    # centre above a uniformly random point of the cell, moving in at the angle of
    # incidence; energy and angles are those far from the surface, so the normal kinetic
    # energy at the start height is what is left of energy cos^2(polar) after the rise of
    # the far field between the top of the data and z0 (a molecule that the far field
    # turns back before z0 starts at its turning point, at rest along the normal).
    cell = pes.with_options(length="angstrom").cell
    centre = np.empty((n, 3))
    centre[:, :2] = u[:, 4:5] * cell[0] + u[:, 5:6] * cell[1]
    th, ph = math.radians(polar), math.radians(azimuth)
    kin = 1.0 / (m * KINETIC)  # v^2 = 2 E / (2 m KINETIC) for the centre of two atoms of mass m
    normal = energy * math.cos(th) ** 2
    far = _FarField(pes, z0)
    if normal > far.barrier:
        centre[:, 2] = z0
        normal_start = normal - float(far.at(z0))
    else:
        centre[:, 2] = far.turning_point(normal)
        normal_start = 0.0
    parallel = math.sqrt(kin * energy) * math.sin(th)
    vcm = np.array([parallel * math.cos(ph), parallel * math.sin(ph), -math.sqrt(kin * normal_start)])

    xyz = np.empty((n, 2, 3))
    vel = np.empty((n, 2, 3))
    half = 0.5 * r[:, None] * bond
    xyz[:, 0] = centre - half
    xyz[:, 1] = centre + half
    vel[:, 0] = vcm - 0.5 * vrel
    vel[:, 1] = vcm + 0.5 * vrel
    return xyz, vel


def sample_states(
    pes: MoleculeSurfacePES,
    level: DiatomicLevel,
    count: int,
    *,
    energy: float,
    polar: float = 0.0,
    azimuth: float = 0.0,
    mJ: Optional[int] = None,
    z0: Optional[float] = None,
    seed: Any = None,
) -> InitialStates:
    """``count`` initial states of the molecule in ``level`` with translational energy ``energy``.

    r and p_r at a uniformly random phase of the vibration; a random bond orientation
    with the angular momentum sqrt(J(J+1)) hbar perpendicular to the bond (``mJ`` fixes
    its projection on the surface normal); the centre at height ``z0`` (default: where
    the data's gas phase begins) above a uniformly random point of the cell; the centre
    moving towards the surface at the polar angle ``polar`` from the normal and the
    ``azimuth`` from the x axis (degrees).  ``seed`` seeds a NumPy Generator (or is one).

    ``energy`` (eV) and the angles are those far from the surface, where the far field is
    flat (the top of the data): ``energy`` is the whole translational energy there, of
    which ``energy cos^2(polar)`` is along the normal.  Above the switch region the far
    field depends on the centre's height alone, so on the way in it changes only the
    normal motion: at z0 the normal kinetic energy is ``energy cos^2(polar) - (V(z0) -
    V_far)``, the same rise for every bond length and orientation, and the total energy is
    the level's energy plus ``energy``.  A molecule that the far field turns back above z0
    (normal energy at most the highest rise) starts at its turning point, at rest along
    the normal, and leaves unchanged.
    """
    count = _nonnegative_int(count, "count")
    energy = float(energy)
    if not (energy > 0.0 and math.isfinite(energy)):
        raise ValueError(f"the translational energy must be positive and finite, not {energy}")
    polar, azimuth = _check_angles(polar, azimuth)
    mJ = _check_mj(mJ, level.J)
    z = _start_height(pes, z0)
    rng = seed if isinstance(seed, np.random.Generator) else np.random.default_rng(seed)
    xyz, vel = _states_from_uniforms(pes, level, rng.random((count, 6)), energy, polar, azimuth, mJ, z)
    return InitialStates(xyz, vel, level, energy, polar, azimuth, z, mJ)


# ---- integration and final states --------------------------------------------------------


@dataclass
class TrajectoryResults:
    """What a batch of trajectories ended with (arrays over the trajectories).

    ``outcome`` holds codes into :data:`OUTCOMES`.  The final-state arrays hold values
    for scattered trajectories only (NaN, or -1 for the quantum numbers, elsewhere):
    ``v_final``, ``J_final`` are the binned classical action and angular momentum
    (``v_final`` -1 also for a molecule above what the gas-phase data confine),
    ``translational_energy`` in eV and the scattering angles ``polar`` (from the
    surface normal) and ``azimuth`` in degrees.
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
    internal_energy: np.ndarray = field(default_factory=lambda: np.zeros(0))
    translational_energy: np.ndarray = field(default_factory=lambda: np.zeros(0))
    polar: np.ndarray = field(default_factory=lambda: np.zeros(0))
    azimuth: np.ndarray = field(default_factory=lambda: np.zeros(0))

    def __len__(self) -> int:
        return len(self.outcome)

    @property
    def outcome_names(self) -> np.ndarray:
        return np.array(OUTCOMES, dtype=object)[self.outcome]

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
    """The default time step (fs): 1/150 of the level's vibrational period, which keeps
    the velocity-Verlet energy error of the vibration near 0.1 meV."""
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
) -> TrajectoryResults:
    """Integrates trajectories with velocity Verlet in C++ until each reaches its outcome.

    ``states`` is an :class:`InitialStates` (which brings the mass and start height) or an
    array of positions ``(n, 2, 3)`` with ``velocity`` of the same shape and ``mass``.
    ``dt`` and ``max_time`` in fs (``dt`` by default 1/150 of the initial level's
    vibrational period, 0.05 fs for H2 in v = 0, or 0.05 fs for plain arrays); a trajectory dissociates when its bond grows longer
    than ``r_diss`` (default 2.5 angstrom, or just inside the data when they end sooner),
    scatters when its centre is back above ``z0`` moving away with the normal energy to
    climb what the far field still rises above it, and is trapped at ``max_time``.  A
    trajectory whose total energy strays from its start by more than
    ``max_energy_error`` (eV, default :data:`MAX_ENERGY_ERROR`; None: no bound) stops
    there and counts as ``failed``.  With ``final`` the final states of scattered
    molecules are computed.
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
    out = _libvantor._integrate_trajectories(
        core,
        xyz,
        vel,
        mass_a=m,
        mass_b=m,
        dt=float(dt),
        max_time=float(max_time),
        r_dissociation=rd,
        z_scatter=float(z_scatter),
        max_energy_error=bound,
        threads=_thread_count(threads),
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
    )
    n = len(result)
    result.v_final = np.full(n, -1)
    result.J_final = np.full(n, -1)
    for name in ("internal_energy", "translational_energy", "polar", "azimuth"):
        setattr(result, name, np.full(n, np.nan))
    if final:
        scattered = np.flatnonzero(result.outcome == OUTCOMES.index("scattered"))
        if len(scattered):
            fs = final_states(pes, result.xyz[scattered], result.velocity[scattered], mass=m)
            for name, values in fs.items():
                getattr(result, name)[scattered] = values
    return result


def final_states(pes: MoleculeSurfacePES, xyz: np.ndarray, velocity: np.ndarray, *, mass) -> Dict[str, np.ndarray]:
    """Final states of molecules in the gas phase: arrays ``v_final``, ``J_final``,
    ``internal_energy`` (eV, on the PES's scale), ``translational_energy`` (eV) and the
    angles ``polar`` and ``azimuth`` (degrees) of the centre's velocity.

    The angular momentum L gives j from L^2 = j (j + 1) hbar^2 and J_final = round(j); the
    classical action at the internal energy and L gives v_final = floor(action / h) (the
    level v holds action (v + 1/2) h).  A molecule whose internal energy lies above what
    the data's gas-phase potential confines gets v_final = -1.  The translational energy
    and the angles are those far from the surface: the normal kinetic energy gains the
    rise of the potential between the molecule's height and the top of the data (the
    far field acts on the centre's height only, so nothing else changes on the way out).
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
    wells = [_well_cached(gas, float(l2[k]), mu) for k in range(len(r))]
    bound = np.array([w is not None and w.v_min < e_int[k] < w.e_top for k, w in enumerate(wells)], dtype=bool)
    idx = np.flatnonzero(bound)
    if len(idx):
        lo = np.array([wells[k].r_lo for k in idx])
        mid = np.array([wells[k].r_min for k in idx])
        top = np.array([wells[k].r_top for k in idx])
        e, ll = e_int[idx], l2[idx]

        def f(x):
            return _effective(gas, x, ll, mu) - e

        r1 = _bisect(f, lo, mid)
        r2 = _bisect(f, mid, top)
        n = _orbit_integrals(gas, e, ll, mu, r1, r2)[0]
        v_final[idx] = np.floor(n).astype(int)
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
        "J_final": np.rint(j).astype(int),
        "internal_energy": e_int,
        "translational_energy": 0.5 * (2.0 * m) * KINETIC * speed2,
        "polar": polar,
        "azimuth": np.degrees(np.arctan2(vcm[:, 1], vcm[:, 0])),
    }


_WELL_CACHE: Dict[Tuple[Any, ...], Optional[_Well]] = {}


def _well_cached(gas: GasPhase, l2: float, mu: float) -> Optional[_Well]:
    # Wells of nearby L^2 share their bracketing points; the bisection refines them.
    jj = 0.5 * (math.sqrt(1.0 + 4.0 * l2 / _HBAR_ACTION**2) - 1.0)
    key = (gas.pes.path, mu, round(jj, 1))
    if key not in _WELL_CACHE:
        _WELL_CACHE[key] = _well(gas, l2, mu)
    w = _WELL_CACHE[key]
    if w is None:
        return None
    # the exact L^2 may move the minimum and the top a little: re-evaluate the energies
    v_min = float(_effective(gas, np.array(w.r_min), l2, mu))
    e_top = float(min(_effective(gas, np.array(w.r_lo), l2, mu), _effective(gas, np.array(w.r_top), l2, mu)))
    return _Well(w.r_lo, w.r_min, w.r_top, v_min, e_top)


# ---- ensembles ---------------------------------------------------------------------------

# Bins of the final-state histograms of scattered molecules.
_ENERGY_BIN = 0.05  # eV
_ANGLE_BIN = 5.0  # degrees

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
# Chunks run in this process go in pieces of about this many seconds.
_PIECE_SECONDS = 0.5

#: What the keys of the final-state histograms of scattered molecules mean.
HISTOGRAM_BINS: Dict[str, str] = {
    "vibrational": "final v: floor of the classical action / h (-1: above what the gas-phase data confine)",
    "rotational": "final J: j rounded, from L^2 = j (j + 1) hbar^2",
    "vib_rot": "final (v, J), written 'v,J'",
    "translational_energy": f"lower edge (eV) of a {_ENERGY_BIN:g} eV bin of the final translational energy",
    "polar": f"lower edge (degrees) of a {_ANGLE_BIN:g} degree bin of the final polar angle from the surface normal",
}

_PES_CACHE: Dict[str, MoleculeSurfacePES] = {}
_PES_LOCK = threading.Lock()


def _open_cached(path: str) -> MoleculeSurfacePES:
    with _PES_LOCK:
        pes = _PES_CACHE.get(path)
        if pes is None:
            pes = MoleculeSurfacePES(path)
            _PES_CACHE[path] = pes
        return pes


def trajectory_uniforms(seed: int, energy_index: int, first: int, count: int) -> np.ndarray:
    """The six uniform numbers of each trajectory ``first .. first + count - 1`` of the
    incidence energy ``energy_index``: trajectory i draws from its own stream, the child
    (energy_index, i) of ``SeedSequence(seed)`` (what ``spawn`` gives at these indices)."""
    out = np.empty((count, 6))
    for j in range(count):
        sequence = np.random.SeedSequence(seed, spawn_key=(energy_index, first + j))
        out[j] = np.random.Generator(np.random.PCG64(sequence)).random(6)
    return out


def _histogram(values: np.ndarray) -> Dict[int, int]:
    keys, counts = np.unique(values, return_counts=True)
    return {int(k): int(c) for k, c in zip(keys, counts)}


def _run_chunk(task: Dict[str, Any]) -> Dict[str, Any]:
    """Runs trajectories ``first .. first + count - 1`` of one incidence energy (in any process)."""
    pes = _open_cached(task["path"])
    level = diatomic_level(pes, task["v"], task["J"], mass=task["mass"])
    z0 = _start_height(pes, task["z0"])
    u = trajectory_uniforms(task["seed"], task["energy_index"], task["first"], task["count"])
    xyz, vel = _states_from_uniforms(
        pes, level, u, task["energy"], task["polar"], task["azimuth"], task["mJ"], z0
    )
    states = InitialStates(xyz, vel, level, task["energy"], task["polar"], task["azimuth"], z0, task["mJ"])
    res = run_trajectories(
        pes, states, dt=task["dt"], max_time=task["max_time"], r_diss=task["r_diss"], threads=task["threads"],
        max_energy_error=task["max_energy_error"],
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
    }
    if task["rows"]:
        out["rows"] = {
            name: getattr(res, name)
            for name in ("outcome", "time", "bounces", "energy_error", "v_final", "J_final", "translational_energy",
                         "polar", "azimuth")
        }
    return out


def _merge(into: Dict[Any, int], more: Dict[Any, int]) -> None:
    for k, c in more.items():
        into[k] = into.get(k, 0) + c


_ROW_NAMES = ("outcome", "time", "bounces", "energy_error", "v_final", "J_final", "translational_energy", "polar",
              "azimuth")


@dataclass
class StickingResult:
    """Dissociative sticking probabilities and final states over incidence energies.

    ``energies`` are translational energies far from the surface (see :func:`sticking`).
    ``sticking[k]`` = dissociated / trusted trajectories at ``energies[k]``, ``stderr[k]``
    its binomial standard error sqrt(S0 (1 - S0) / N) with N the trusted trajectories:
    those that did not fail (``trusted[k]`` = trajectories - failed; NaN where none is
    left).  ``energy_failures[k]`` of the failed ones passed the energy-error bound
    ``max_energy_error_bound`` (eV; infinity when there was none).  ``far_field_rise`` is
    the rise of the potential between the top of the data and the start height ``z0``
    (eV), which the molecule climbs before it reaches z0.  ``counts[name][k]`` the trajectories
    of each outcome; ``final_states[k]`` histograms of the scattered molecules:
    ``vibrational`` {v: n}, ``rotational`` {J: n}, ``vib_rot`` {(v, J): n},
    ``translational_energy`` {bin start in eV: n} (bins of 0.05 eV) and ``polar``
    {bin start in degrees: n} (bins of 5 degrees); :data:`HISTOGRAM_BINS` says the same
    in words.  ``partial`` is True when the run was interrupted: ``energies`` then holds
    the incidence energies whose trajectories had all finished, ``unfinished`` the others.
    """

    energies: np.ndarray
    sticking: np.ndarray
    stderr: np.ndarray
    counts: Dict[str, np.ndarray]
    trajectories: int
    max_energy_errors: np.ndarray
    final_states: List[Dict[str, Dict[Any, int]]]
    v: int
    J: int
    mJ: Optional[int]
    mass: float
    seed: int
    dt: float
    max_time: float
    r_dissociation: float
    r_dissociation_note: str
    rows: Optional[List[Dict[str, np.ndarray]]] = None
    max_energy_error_bound: float = math.inf
    energy_failures: np.ndarray = field(default_factory=lambda: np.zeros(0, dtype=np.int64))
    trusted: np.ndarray = field(default_factory=lambda: np.zeros(0, dtype=np.int64))
    z0: float = math.nan
    far_field_rise: float = 0.0
    dataset: str = ""
    polar: float = 0.0
    azimuth: float = 0.0
    partial: bool = False
    unfinished: np.ndarray = field(default_factory=lambda: np.zeros(0))

    @property
    def max_energy_error(self) -> float:
        return float(self.max_energy_errors.max()) if len(self.max_energy_errors) else 0.0

    def to_json(self) -> Dict[str, Any]:
        """The summary as plain JSON types (energies in eV)."""
        return {
            "energies": [float(e) for e in self.energies],
            "sticking": [_json_number(s) for s in self.sticking],
            "stderr": [_json_number(s) for s in self.stderr],
            "counts": {name: [int(c) for c in self.counts[name]] for name in OUTCOMES},
            "max_energy_error": self.max_energy_error,
            "max_energy_errors": [float(e) for e in self.max_energy_errors],
            "max_energy_error_bound": _json_number(self.max_energy_error_bound),
            "energy_failures": [int(c) for c in self.energy_failures],
            "trusted": [int(c) for c in self.trusted],
            "far_field_rise": self.far_field_rise,
            "v": self.v,
            "J": self.J,
            "mJ": self.mJ,
            "mass": self.mass,
            "seed": self.seed,
            "trajectories": self.trajectories,
            "dataset": self.dataset,
            "polar": self.polar,
            "azimuth": self.azimuth,
            "z0": self.z0,
            "dt": self.dt,
            "max_time": self.max_time,
            "r_dissociation": self.r_dissociation,
            "r_dissociation_note": self.r_dissociation_note,
            "partial": self.partial,
            "unfinished_energies": [float(e) for e in self.unfinished],
            "libvantor_version": _package_version(),
            "histogram_bins": dict(HISTOGRAM_BINS),
            "final_states": [
                {
                    "vibrational": {str(k): c for k, c in sorted(fs["vibrational"].items())},
                    "rotational": {str(k): c for k, c in sorted(fs["rotational"].items())},
                    "vib_rot": {f"{k[0]},{k[1]}": c for k, c in sorted(fs["vib_rot"].items())},
                    "translational_energy": {f"{k:.2f}": c for k, c in sorted(fs["translational_energy"].items())},
                    "polar": {f"{k:g}": c for k, c in sorted(fs["polar"].items())},
                }
                for fs in self.final_states
            ],
        }


def _json_number(value: float) -> Optional[float]:
    """A float for JSON: None for NaN or infinity (no trusted trajectory, no bound)."""
    value = float(value)
    return value if math.isfinite(value) else None
def _package_version() -> str:
    from ._facts import VERSION

    return VERSION


class StickingInterrupted(KeyboardInterrupt):
    """Ctrl-C (KeyboardInterrupt) during :func:`sticking`.  ``result`` is the
    :class:`StickingResult` of the incidence energies whose trajectories had all finished
    (``result.partial`` is True); the work not yet done was cancelled and the workers of
    the own pool ended."""

    def __init__(self, result: StickingResult) -> None:
        total = len(result.energies) + len(result.unfinished)
        super().__init__(f"interrupted: {len(result.energies)} of {total} incidence energies finished")
        self.result = result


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
        if self.rows is not None:
            self.rows[k][out["first"]] = out["rows"]
        # last: an energy counts as finished only once everything of its chunks is merged
        self.done[k] += out["count"]
        self.total_done += out["count"]

    def rows_of(self, k: int) -> Dict[str, np.ndarray]:
        assert self.rows is not None
        parts = [self.rows[k][first] for first in sorted(self.rows[k])]
        return {name: np.concatenate([part[name] for part in parts]) for name in _ROW_NAMES}


def _chunks(base: Dict[str, Any], energies: np.ndarray, trajectories: int, chunk: int):
    """The tasks of an ensemble, made as they are submitted (never all at once)."""
    for k, e in enumerate(energies):
        for first in range(0, trajectories, chunk):
            yield dict(base, energy_index=k, energy=float(e), first=first, count=min(chunk, trajectories - first))


def _run_here(tasks: Iterable[Dict[str, Any]], add: Callable[[Dict[str, Any]], None], threads: int) -> None:
    """Runs the chunks in this process, each in pieces of about _PIECE_SECONDS: Python sees
    Ctrl-C only between two calls into the integrator.  The pieces give the same results as
    the whole chunk (every trajectory has its own random stream)."""
    size = threads
    for task in tasks:
        first, end = task["first"], task["first"] + task["count"]
        while first < end:
            count = min(size, end - first)
            start = time.monotonic()
            add(_run_chunk(dict(task, first=first, count=count)))
            first += count
            elapsed = time.monotonic() - start
            if elapsed < 0.5 * _PIECE_SECONDS:
                size = min(2 * size, task["count"])
            elif elapsed > 2.0 * _PIECE_SECONDS:
                size = max(threads, size // 2)


def _run_on(executor: Any, tasks: Iterable[Dict[str, Any]], add: Callable[[Dict[str, Any]], None],
            window: int) -> None:
    """Runs the chunks on an executor with at most ``window`` of them submitted and not yet
    merged.  On any exception (Ctrl-C included) the chunks not yet finished are cancelled."""
    finished: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
    in_flight: set = set()
    ordered: collections.deque = collections.deque()  # futures without callbacks, collected in order

    def collect() -> None:
        if ordered:
            future = ordered.popleft()
        else:
            future = finished.get()
            in_flight.discard(future)
        add(future.result())

    try:
        for task in tasks:
            while len(in_flight) + len(ordered) >= window:
                collect()
            future = executor.submit(_run_chunk, task)
            if callable(getattr(future, "add_done_callback", None)):
                in_flight.add(future)
                future.add_done_callback(finished.put)
            else:
                ordered.append(future)
        while in_flight or ordered:
            collect()
    except BaseException:
        for future in list(in_flight) + list(ordered):
            cancel = getattr(future, "cancel", None)
            if callable(cancel):
                cancel()
        raise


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


def sticking(
    pes: MoleculeSurfacePES,
    energies: Iterable[float],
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
    executor: Any = None,
    workers: Optional[int] = None,
    chunk: int = 500,
    threads: int = 1,
    rows: bool = False,
    progress: Optional[Callable[[int, int], None]] = None,
    max_energy_error: Optional[float] = MAX_ENERGY_ERROR,
) -> StickingResult:
    """Dissociative sticking probability S0(Ei) of the molecule in (v, J) from QCT ensembles.

    For every incidence energy (eV) ``trajectories`` trajectories are sampled
    (:func:`sample_states`) and integrated (:func:`run_trajectories`).  The work is cut
    into chunks of ``chunk`` trajectories, run on ``executor``: any object with a
    ``concurrent.futures``-style ``submit`` (Dask's ``Client.get_executor()``, mpi4py's
    ``MPIPoolExecutor``, a ``ProcessPoolExecutor``); by default a local process pool of
    ``workers`` processes (all processors, never more; ``workers=1`` runs in this
    process).  Every trajectory has its own random stream (:func:`trajectory_uniforms`),
    so the result depends on ``seed`` alone, never on ``chunk``, ``threads``, ``workers``
    or the executor.  ``threads`` is the thread count inside each chunk.  ``progress(done,
    total)`` is called as chunks finish; ``rows=True`` keeps every trajectory's result.
    Workers open the dataset by its absolute path, so on a cluster it must be readable
    under the same path on every worker.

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

    Ctrl-C (KeyboardInterrupt) stops within about a second: the chunks not started are
    cancelled, the own pool's workers ended, and :class:`StickingInterrupted` (a
    KeyboardInterrupt) is raised with the result of the energies that had finished.  The
    own pool's workers also end when this process dies in any other way.
    """
    if not isinstance(pes, MoleculeSurfacePES):
        raise TypeError(f"a molecule-surface PES is needed, not {type(pes).__name__}")
    energies = _energy_list(energies)
    v = _nonnegative_int(v, "v")
    J = _nonnegative_int(J, "J")
    trajectories = _nonnegative_int(trajectories, "trajectories")
    if trajectories == 0:
        raise ValueError("trajectories must be positive")
    if trajectories > TRAJECTORIES_LIMIT:
        raise ValueError(f"trajectories = {trajectories} is more than the limit of {TRAJECTORIES_LIMIT:,} per energy")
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
    if executor is not None and not callable(getattr(executor, "submit", None)):
        raise TypeError(f"executor must have a concurrent.futures-style submit, not {type(executor).__name__}")
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable (done, total), not {type(progress).__name__}")
    threads = _thread_count(threads)
    processes = available_threads_for(workers) if executor is None else 0
    level = diatomic_level(pes, v, J, mass=m)  # refuses a level the data cannot hold, here and now
    step = dt if dt is not None else default_time_step(level)
    if max_time / step > STEPS_LIMIT:
        raise ValueError(f"max_time / dt = {max_time:g} / {step:.4g} fs is {max_time / step:.3g} steps per trajectory, "
                         f"more than the limit of {STEPS_LIMIT:,}: make dt longer or max_time shorter")
    base = {
        "path": pes.path, "v": v, "J": J, "mass": m, "mJ": mJ, "polar": polar, "azimuth": azimuth, "z0": height,
        "dt": dt, "max_time": max_time, "r_diss": None if r_diss is None else rd, "seed": seed, "threads": threads,
        "rows": bool(rows), "max_energy_error": bound,
    }
    n_e = len(energies)
    total = n_e * trajectories
    tally = _Tally(n_e, bool(rows))

    def add(out: Dict[str, Any]) -> None:
        tally.add(out)
        if progress is not None:
            progress(tally.total_done, total)

    def result(keep: np.ndarray, partial: bool) -> StickingResult:
        idx = np.flatnonzero(keep)
        counts = {name: tally.counts[i, idx].copy() for i, name in enumerate(OUTCOMES)}
        trusted = trajectories - counts["failed"]
        with np.errstate(invalid="ignore", divide="ignore"):
            s0 = counts["dissociated"] / trusted
            stderr = np.sqrt(s0 * (1.0 - s0) / trusted)
        return StickingResult(
            energies=energies[idx], sticking=s0, stderr=stderr, counts=counts,
            trajectories=trajectories, max_energy_errors=tally.max_err[idx].copy(),
            final_states=[tally.final[k] for k in idx], v=v, J=J, mJ=mJ, mass=m, seed=seed, dt=float(step),
            max_time=max_time, r_dissociation=rd, r_dissociation_note=note,
            rows=None if tally.rows is None else [tally.rows_of(k) for k in idx],
            dataset=pes.path, polar=polar, azimuth=azimuth, z0=height, partial=partial,
            unfinished=energies[~keep], max_energy_error_bound=bound,
            energy_failures=tally.energy_failures[idx].copy(), trusted=trusted,
            far_field_rise=float(_FarField(pes, height).at(height)),
        )

    tasks = _chunks(base, energies, trajectories, chunk)
    pool = None
    try:
        if executor is not None:
            _run_on(executor, tasks, add, _WINDOW)
        else:
            processes = min(processes, n_e * -(-trajectories // chunk))
            if processes <= 1:
                _run_here(tasks, add, threads)
            else:
                pool = _own_pool(processes)
                _run_on(pool, tasks, add, 2 * processes)
    except BaseException as exc:
        if pool is not None:
            _end_pool(pool)
        if isinstance(exc, KeyboardInterrupt) and not isinstance(exc, StickingInterrupted):
            raise StickingInterrupted(result(tally.done == trajectories, True)) from None
        raise
    if pool is not None:
        pool.shutdown(wait=True)
    return result(np.ones(n_e, dtype=bool), False)


def available_threads_for(workers: Optional[int]) -> int:
    """The worker processes of the default pool: ``workers`` (never more than the
    processors), or every processor when None or 0."""
    from .pes import available_threads

    if workers is None:
        return available_threads()
    workers = _nonnegative_int(workers, "workers")
    return available_threads() if workers == 0 else min(workers, available_threads())
