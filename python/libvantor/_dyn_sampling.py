"""Initial states of trajectories: the start height, the far field between the top of
the data and it, and states sampled from six uniform numbers per trajectory (each
trajectory's own random stream in an ensemble: :func:`trajectory_uniforms`).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, List, Optional, Tuple, cast

import numpy as np

from ._dyn_levels import _HBAR_ACTION, KINETIC, DiatomicLevel, GasPhase, _effective, _nonnegative_int
from .pes import MoleculeSurfacePES


@dataclass
class InitialStates:
    """Start positions and velocities of a batch of trajectories, shapes ``(n, 2, 3)``.

    Made by :func:`sample_states`.  ``xyz`` (angstrom) and ``velocity`` (angstrom/fs)
    hold the atoms A and B of each trajectory; ``level`` is the molecule's
    :class:`DiatomicLevel`, ``energy`` the translational energy far from the surface
    (eV), ``polar`` and ``azimuth`` the incidence angles (degrees), ``z0`` the start
    height of the centre (angstrom) and ``mJ`` the projection of the angular momentum
    on the surface normal (None: random).  ``len(states)`` is the trajectory count.
    """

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
        return cast(np.ndarray, self._pes.evaluate(xyz)[0])  # an array of geometries: an array of energies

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


def _phase_table(gas: GasPhase, level: DiatomicLevel, points: int = 4097) -> Tuple[np.ndarray, np.ndarray]:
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


def _vibration(gas: GasPhase, level: DiatomicLevel, u: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """r and p_r at the uniformly random phases ``u`` (in [0, 1)) of the vibrational period."""
    mu = level.reduced_mass
    l2 = level.J * (level.J + 1) * _HBAR_ACTION**2
    r1, r2 = level.turning_points
    c, h = 0.5 * (r1 + r2), 0.5 * (r2 - r1)
    t_grid, frac = _phase_table(gas, level)
    phase = 2.0 * u
    outward = phase < 1.0
    f = np.where(outward, phase, 2.0 - phase)
    r = c + h * np.sin(np.interp(f, frac, t_grid))
    r = np.clip(r, r1, r2)
    kin = np.maximum(level.energy - _effective(gas, r, l2, mu), 0.0)
    p_r = np.sqrt(2.0 * mu * kin / KINETIC) * np.where(outward, 1.0, -1.0)
    return r, p_r


def _rotation(
    level: DiatomicLevel, u: np.ndarray, mJ: Optional[int], r: np.ndarray, p_r: np.ndarray
) -> Tuple[np.ndarray, np.ndarray]:
    """The bond's unit vector and the relative velocity of the atoms from three uniform
    numbers per trajectory (columns: cos of the polar angle of L, its azimuth, the bond's
    angle about L): L uniform on the sphere (or of projection mJ on the normal), the bond
    uniform about it."""
    n = len(u)
    mu = level.reduced_mass
    l2 = level.J * (level.J + 1) * _HBAR_ACTION**2
    if level.J == 0:
        cos_l = 2.0 * u[:, 0] - 1.0
    elif mJ is None:
        cos_l = 2.0 * u[:, 0] - 1.0
    else:
        cos_l = np.full(n, mJ / math.sqrt(level.J * (level.J + 1)))
    sin_l = np.sqrt(np.maximum(0.0, 1.0 - cos_l * cos_l))
    phi_l = 2.0 * math.pi * u[:, 1]
    lhat = np.stack([sin_l * np.cos(phi_l), sin_l * np.sin(phi_l), cos_l], axis=1)
    e1 = np.stack([cos_l * np.cos(phi_l), cos_l * np.sin(phi_l), -sin_l], axis=1)
    e2 = np.cross(lhat, e1)
    psi = 2.0 * math.pi * u[:, 2]
    if level.J == 0:
        bond = lhat  # no angular momentum: the bond itself is uniform on the sphere
    else:
        bond = np.cos(psi)[:, None] * e1 + np.sin(psi)[:, None] * e2
    lvec = math.sqrt(l2) * lhat
    vrel = (p_r / mu)[:, None] * bond + np.cross(lvec, bond) / (mu * r[:, None])
    return bond, vrel


def _centre_motion(
    pes: MoleculeSurfacePES, u: np.ndarray, mass: float, energy: float, polar: float, azimuth: float, z0: float
) -> Tuple[np.ndarray, np.ndarray]:
    """The centre above the uniformly random point ``u`` (lattice fractions) of the cell,
    and its velocity, moving in at the angle of incidence.

    Energy and angles are those far from the surface, so the normal kinetic energy at the
    start height is what is left of energy cos^2(polar) after the rise of the far field
    between the top of the data and z0 (a molecule that the far field turns back before
    z0 starts at its turning point, at rest along the normal).
    """
    cell = pes.with_options(length="angstrom").cell
    centre = np.empty((len(u), 3))
    centre[:, :2] = u[:, 0:1] * cell[0] + u[:, 1:2] * cell[1]
    th, ph = math.radians(polar), math.radians(azimuth)
    kin = 1.0 / (mass * KINETIC)  # v^2 = 2 E / (2 m KINETIC) for the centre of two atoms of mass m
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
    return centre, vcm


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
    r, p_r = _vibration(GasPhase(pes), level, u[:, 0])
    bond, vrel = _rotation(level, u[:, 1:4], mJ, r, p_r)
    centre, vcm = _centre_motion(pes, u[:, 4:6], level.mass, energy, polar, azimuth, z0)
    n = len(u)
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

    Parameters
    ----------
    pes : MoleculeSurfacePES
        The PES.
    level : DiatomicLevel
        The molecule's level (:func:`diatomic_level`).
    count : int
        The number of states (at least 0).
    energy : float
        The translational energy far from the surface (eV, positive).
    polar, azimuth : float, optional
        The incidence angles (degrees): polar from the surface normal, in [0, 90),
        azimuth from the x axis.
    mJ : int, optional
        The projection of the angular momentum on the normal, -J .. J (None: random).
    z0 : float, optional
        The start height of the centre (angstrom; default: where the gas phase begins).
    seed : int, numpy.random.Generator or None, optional
        The seed of a NumPy Generator, or the Generator itself.

    Returns
    -------
    InitialStates
        Positions and velocities of shape ``(count, 2, 3)``.

    Raises
    ------
    ValueError
        For a non-positive energy, angles out of range, an ``mJ`` beyond J or a start
        height outside the data.

    Examples
    --------
    >>> from libvantor import MoleculeSurfacePES, dynamics, testing
    >>> pes = MoleculeSurfacePES(testing.example_dataset("reactive").path)
    >>> level = dynamics.diatomic_level(pes, 0, 0, mass="H")
    >>> states = dynamics.sample_states(pes, level, 20, energy=0.6, seed=1)
    >>> len(states), states.xyz.shape, states.z0
    (20, (20, 2, 3), 5.3)
    """
    count = _nonnegative_int(count, "count")
    energy = float(energy)
    if not (energy > 0.0 and math.isfinite(energy)):
        raise ValueError(f"the translational energy must be positive and finite, not {energy}")
    polar, azimuth = _check_angles(polar, azimuth)
    mJ = _check_mj(mJ, level.J)
    z = _start_height(pes, z0)
    rng = seed if isinstance(seed, np.random.Generator) else np.random.default_rng(seed)
    return _states_of(pes, level, rng.random((count, 6)), energy, polar, azimuth, mJ, z)



def _states_of(pes: MoleculeSurfacePES, level: DiatomicLevel, u: np.ndarray, energy: float, polar: float,
               azimuth: float, mJ: Optional[int], z0: float) -> InitialStates:
    """The initial states of the trajectories whose six uniform numbers are the rows of ``u``."""
    xyz, vel = _states_from_uniforms(pes, level, u, energy, polar, azimuth, mJ, z0)
    return InitialStates(xyz, vel, level, energy, polar, azimuth, z0, mJ)


def trajectory_uniforms(seed: int, energy_index: int, first: int, count: int) -> np.ndarray:
    """The six uniform numbers of each trajectory ``first .. first + count - 1``.

    Trajectory i of the incidence energy ``energy_index`` draws from its own stream, the
    child (energy_index, i) of ``SeedSequence(seed)`` (what ``spawn`` gives at these
    indices), so a trajectory's numbers do not depend on how the work is cut.

    Parameters
    ----------
    seed : int
        The seed of the ensemble.
    energy_index : int
        The index of the incidence energy.
    first, count : int
        The first trajectory and the number of trajectories.

    Returns
    -------
    ndarray
        Shape ``(count, 6)``, uniform in [0, 1).

    Examples
    --------
    >>> from libvantor import dynamics
    >>> both = dynamics.trajectory_uniforms(1, 0, 0, 2)
    >>> second = dynamics.trajectory_uniforms(1, 0, 1, 1)
    >>> both.shape, bool((both[1] == second[0]).all())
    ((2, 6), True)
    """
    if first + count > _M32 + 1:  # two words per index: NumPy's own streams
        out = np.empty((count, 6))
        for j in range(count):
            sequence = np.random.SeedSequence(seed, spawn_key=(energy_index, first + j))
            out[j] = np.random.Generator(np.random.PCG64(sequence)).random(6)
        return out
    return _pcg64_uniforms(_seed_states(seed, energy_index, first, count), 6)


# NumPy's SeedSequence and PCG64 for many trajectory indices at once, word for word (one
# trajectory's stream costs 10 us through NumPy's objects, 0.4 us here): the hash of
# the entropy (seed words, padded to the pool size of 4, then the spawn key (energy
# index, trajectory index)) into the pool, the pool into four 64-bit state words, and
# PCG64 (a 128-bit LCG with the XSL-RR output) seeded from them, drawing doubles as
# (next >> 11) / 2^53.  test_ensemble_runs.py compares them with NumPy's objects.
_M32 = 0xFFFFFFFF
_INIT_A, _MULT_A, _INIT_B, _MULT_B = 0x43B0D7E5, 0x931E8875, 0x8B51F9DD, 0x58F38DED
_MIX_L, _MIX_R = 0xCA01F9DD, 0x4973F715
_PCG_MULT = (2549297995355413924, 4865540595714422341)  # high, low 64 bits


def _words(n: int) -> List[int]:
    """The 32-bit words of a nonnegative int, least significant first (0: one word)."""
    out = [] if n else [0]
    while n > 0:
        out.append(n & _M32)
        n >>= 32
    return out


def _seed_states(seed: int, energy_index: int, first: int, count: int) -> List[np.ndarray]:
    """The four 64-bit words SeedSequence(seed, spawn_key=(energy_index, i)) generates,
    for i = first .. first + count - 1 (each below 2^32)."""
    u32 = np.uint32
    run = _words(seed)
    run += [0] * max(0, 4 - len(run))
    entropy = [np.full(count, w, dtype=u32) for w in run + _words(energy_index)]
    entropy.append(np.arange(first, first + count, dtype=np.uint64).astype(u32))
    hash_const = _INIT_A

    def hashmix(value: np.ndarray) -> np.ndarray:
        nonlocal hash_const
        value = value ^ u32(hash_const)
        hash_const = (hash_const * _MULT_A) & _M32
        value = value * u32(hash_const)
        return cast(np.ndarray, value ^ (value >> u32(16)))

    def mix(x: np.ndarray, y: np.ndarray) -> np.ndarray:
        r = x * u32(_MIX_L) - y * u32(_MIX_R)
        return cast(np.ndarray, r ^ (r >> u32(16)))

    pool = [hashmix(entropy[i]) for i in range(4)]
    for src in range(4):
        for dst in range(4):
            if src != dst:
                pool[dst] = mix(pool[dst], hashmix(pool[src]))
    for src in range(4, len(entropy)):
        for dst in range(4):
            pool[dst] = mix(pool[dst], hashmix(entropy[src]))
    hash_b = _INIT_B
    words = []
    for i in range(8):
        value = pool[i % 4] ^ u32(hash_b)
        hash_b = (hash_b * _MULT_B) & _M32
        value = value * u32(hash_b)
        words.append((value ^ (value >> u32(16))).astype(np.uint64))
    return [words[2 * j] | (words[2 * j + 1] << np.uint64(32)) for j in range(4)]


def _mul64(x: np.ndarray, y: np.uint64) -> Tuple[np.ndarray, np.ndarray]:
    """The 128-bit products x * y as (high, low) 64-bit words."""
    m, s = np.uint64(_M32), np.uint64(32)
    x0, x1, y0, y1 = x & m, x >> s, y & m, y >> s
    p00, p01, p10, p11 = x0 * y0, x0 * y1, x1 * y0, x1 * y1
    mid = (p00 >> s) + (p01 & m) + (p10 & m)
    return p11 + (p01 >> s) + (p10 >> s) + (mid >> s), (p00 & m) | (mid << s)


def _pcg64_uniforms(state: List[np.ndarray], draws: int) -> np.ndarray:
    """``draws`` doubles of PCG64 seeded with each (state, increment) of the four words."""
    one, mult_hi, mult_lo = np.uint64(1), np.uint64(_PCG_MULT[0]), np.uint64(_PCG_MULT[1])
    inc_hi = (state[2] << one) | (state[3] >> np.uint64(63))
    inc_lo = (state[3] << one) | one

    def step(hi: np.ndarray, lo: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        high, low = _mul64(lo, mult_lo)
        high = high + lo * mult_hi + hi * mult_lo
        new_lo = low + inc_lo
        return high + inc_hi + (new_lo < low).astype(np.uint64), new_lo

    low = inc_lo + state[1]  # the state after the first step from 0, plus the seed
    hi, lo = step(inc_hi + state[0] + (low < inc_lo).astype(np.uint64), low)
    out = np.empty((len(lo), draws))
    for d in range(draws):
        hi, lo = step(hi, lo)
        x = hi ^ lo
        turn = hi >> np.uint64(58)
        x = (x >> turn) | (x << ((np.uint64(64) - turn) & np.uint64(63)))
        out[:, d] = (x >> np.uint64(11)).astype(np.float64) * (1.0 / 9007199254740992.0)
    return out
