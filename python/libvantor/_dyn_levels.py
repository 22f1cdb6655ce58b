"""Levels of the isolated molecule: atomic masses, the gas-phase potential of a
molecule-surface PES and its semiclassical (EBK) levels (v, J).

The level obeys ``oint p_r dr = (v + 1/2) h`` on the PES's gas-phase potential plus
``J (J + 1) hbar^2 / (2 mu r^2)``; the same orbit integrals give the classical action of
a scattered molecule (its final v) in :mod:`libvantor._dyn_integrate`.
"""

from __future__ import annotations

import contextlib
import functools
import math
import os
import threading
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, Optional, Tuple, Union, cast

import numpy as np

from . import _libvantor
from .pes import MoleculeSurfacePES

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

# Gauss-Legendre nodes of the action and period integrals (r = c + h sin t).
_NODES = 256


def atomic_mass(mass: Union[str, float]) -> float:
    """The mass in u of an element symbol of :data:`MASSES` or of a positive number (u).

    Parameters
    ----------
    mass : str or float
        An element symbol of :data:`MASSES` (in any letter case), a number in u, or
        the text of one.

    Returns
    -------
    float
        The mass in u.

    Raises
    ------
    ValueError
        For an unknown element or a mass that is not positive and finite.
    TypeError
        For anything that is neither text nor a number (booleans included).

    Examples
    --------
    >>> from libvantor import dynamics
    >>> dynamics.atomic_mass("H"), dynamics.atomic_mass("d"), dynamics.atomic_mass(4.0026)
    (1.00782503223, 2.01410177812, 4.0026)
    """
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
    ``r_range`` of its isolated-molecule table.  Calling it with bond lengths r
    (angstrom, any shape) gives V(r) in eV (NaN outside the data).

    Parameters
    ----------
    pes : MoleculeSurfacePES
        The PES, in any units (the gas phase is read in angstrom and eV).

    Raises
    ------
    TypeError
        For anything but a :class:`~libvantor.MoleculeSurfacePES`.

    Examples
    --------
    >>> from libvantor import MoleculeSurfacePES, dynamics, testing
    >>> pes = MoleculeSurfacePES(testing.example_dataset("reactive").path)
    >>> gas = dynamics.GasPhase(pes)
    >>> gas.z, f"{gas(0.741):.6f}"
    (9.5, '-4.750002')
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

    def __call__(self, r: Any) -> Union[np.float64, np.ndarray]:
        r = np.asarray(r, dtype=float)
        xyz = np.zeros(r.shape + (2, 3))
        xyz[..., 0, 0] = -0.5 * r
        xyz[..., 1, 0] = 0.5 * r
        xyz[..., :, 2] = self.z
        if r.ndim == 0:
            return np.float64(self.pes.evaluate(xyz)[0])
        return cast(np.ndarray, self.pes.evaluate(xyz)[0])


def _effective(gas: GasPhase, r: np.ndarray, l2: Any, mu: float) -> np.ndarray:
    """V(r) + L^2 / (2 mu r^2) with L^2 in (u angstrom^2 / fs)^2."""
    return cast(np.ndarray, gas(r) + KINETIC * np.asarray(l2) / (2.0 * mu * r * r))


def _bisect(f: Callable[[np.ndarray], np.ndarray], lo: Any, hi: Any, iterations: int = 64) -> np.ndarray:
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
    return cast(np.ndarray, 0.5 * (lo + hi))


@functools.lru_cache(maxsize=None)
def _legendre() -> Tuple[np.ndarray, np.ndarray]:
    """The Gauss-Legendre nodes and weights of the orbit integrals, made on first use
    (an eigenproblem of order _NODES: it has no place in the import of the command line),
    on one BLAS thread: the same bits as on many (OpenBLAS's threads only slow an
    eigenproblem this small, by a second on a busy machine)."""
    with _LEGENDRE_LOCK, _one_blas_thread():
        return np.polynomial.legendre.leggauss(_NODES)


_LEGENDRE_LOCK = threading.Lock()


@contextlib.contextmanager
def _one_blas_thread() -> Iterator[None]:
    """NumPy's bundled OpenBLAS on one thread for a while (nothing when it is not found)."""
    lib: Any = None
    try:
        import ctypes
        import glob

        folder = os.path.join(os.path.dirname(os.path.dirname(np.__file__)), "numpy.libs")
        for path in glob.glob(os.path.join(folder, "*openblas*.so*")):
            candidate = ctypes.CDLL(path)
            if hasattr(candidate, "scipy_openblas_get_num_threads64_"):
                lib = candidate
                break
    except OSError:
        lib = None
    if lib is None:
        yield
        return
    before = int(lib.scipy_openblas_get_num_threads64_())
    lib.scipy_openblas_set_num_threads64_(1)
    try:
        yield
    finally:
        lib.scipy_openblas_set_num_threads64_(before)


def _orbit_integrals(
    gas: GasPhase, energy: Any, l2: Any, mu: float, r1: Any, r2: Any
) -> Tuple[np.ndarray, np.ndarray]:
    """(action / (pi hbar), half period in fs) between the turning points r1 < r2.

    With r = c + h sin t the square-root behaviour of p_r at both turning points
    cancels against dr = h cos t dt, so Gauss-Legendre converges fast.
    """
    energy = np.atleast_1d(np.asarray(energy, float))
    l2 = np.broadcast_to(np.asarray(l2, float), energy.shape)
    c = 0.5 * (np.asarray(r2) + np.asarray(r1))
    h = 0.5 * (np.asarray(r2) - np.asarray(r1))
    x, w = _legendre()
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


def _turning_points(gas: GasPhase, well: _Well, energy: Any, l2: Any, mu: float) -> Tuple[np.ndarray, np.ndarray]:
    energy = np.atleast_1d(np.asarray(energy, float))

    def f(r: np.ndarray) -> np.ndarray:
        return cast(np.ndarray, _effective(gas, r, l2, mu) - energy)

    shape = energy.shape
    r1 = _bisect(f, np.full(shape, well.r_lo), np.full(shape, well.r_min))
    r2 = _bisect(f, np.full(shape, well.r_min), np.full(shape, well.r_top))
    return r1, r2


@dataclass(frozen=True)
class DiatomicLevel:
    """A semiclassical (EBK) level of the isolated molecule on a PES's gas-phase potential.

    Made by :func:`diatomic_level`.  ``v`` and ``J`` are the quantum numbers, ``mass``
    that of one atom and ``reduced_mass`` (u), ``energy`` the level's energy (eV, on the
    energy scale of the PES), ``turning_points`` the inner and outer turning points of
    the vibration (angstrom), ``period`` that of the vibration (fs) and
    ``rotational_energy`` J(J+1) hbar^2 / (2 mu r^2) averaged over the vibration (eV).
    """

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
        """The angular momentum sqrt(J (J + 1)) hbar, in u angstrom^2 / fs."""
        return math.sqrt(self.J * (self.J + 1)) * _HBAR_ACTION


def _illinois(f: Callable[[float], float], a: float, fa: float, b: float, fb: float) -> float:
    """The root of f between a and b, where f has the values fa and fb of opposite
    signs: regula falsi with the Illinois halving of the end that stays."""
    side = 0
    e = b
    for _ in range(200):
        e = (a * fb - b * fa) / (fb - fa)
        fe = f(e)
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
    return e


def _rotational_energy(gas: GasPhase, e: float, l2: float, mu: float, r1: float, r2: float, half: float) -> float:
    """L^2 / (2 mu r^2) (eV) averaged over the time of the vibration at the energy e
    between the turning points r1 < r2, whose half period is ``half`` (fs)."""
    x, w = _legendre()
    t = 0.5 * math.pi * x
    c, h = 0.5 * (r1 + r2), 0.5 * (r2 - r1)
    r = c + h * np.sin(t)
    kin = np.maximum(e - _effective(gas, r, l2, mu), 0.0)
    p = np.sqrt(2.0 * mu * kin / KINETIC)
    jac = h * np.cos(t) * (0.5 * math.pi)
    inv = np.where(p > 0.0, mu / np.where(p > 0.0, p, 1.0), 0.0)
    return float((inv * jac * w * KINETIC * l2 / (2.0 * mu * r * r)).sum() / half) if half > 0 else 0.0


_LEVEL_CACHE: Dict[Tuple[Any, ...], DiatomicLevel] = {}
_LEVEL_LOCK = threading.Lock()


def diatomic_level(pes: MoleculeSurfacePES, v: int, J: int, *, mass: Union[str, float] = "H") -> DiatomicLevel:
    """The EBK level (v, J) of the molecule of two atoms of ``mass`` on the gas-phase potential.

    The energy solves ``oint p_r dr = (v + 1/2) h`` with the centrifugal term
    ``J (J + 1) hbar^2 / (2 mu r^2)``, converged to far below 1e-6 eV.

    Parameters
    ----------
    pes : MoleculeSurfacePES
        The PES whose gas-phase potential (:class:`GasPhase`) holds the molecule.
    v, J : int
        The vibrational and rotational quantum numbers (at least 0).
    mass : str or float, optional
        The mass of one atom: an element symbol of :data:`MASSES` or u (default "H").

    Returns
    -------
    DiatomicLevel
        The level: energy (eV), turning points (angstrom), period (fs) and more.

    Raises
    ------
    ValueError
        For a level that the data cannot hold (its energy would lie above what the
        potential confines between the data's bond lengths), a negative quantum
        number or a bad mass.
    TypeError
        For a PES that is not a molecule-surface PES, or quantum numbers that are not
        integers.

    Examples
    --------
    >>> from libvantor import MoleculeSurfacePES, dynamics, testing
    >>> pes = MoleculeSurfacePES(testing.example_dataset("reactive").path)
    >>> level = dynamics.diatomic_level(pes, 0, 0, mass="H")
    >>> f"{level.energy:.6f} eV", f"{level.period:.4f} fs", level.rotational_energy
    ('-4.481600 eV', '7.8180 fs', 0.0)
    >>> rotating = dynamics.diatomic_level(pes, 0, 1, mass="H")
    >>> f"{rotating.energy - level.energy:.6f}", f"{rotating.angular_momentum:.6f}"
    ('0.014805', '0.008981')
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
    # n(E) rises monotonically with E from v_min (n = 0) to e_hi (n = n_top).
    e = _illinois(lambda x: action(x) - target, well.v_min, -target, e_hi, n_top - target)
    r1, r2 = _turning_points(gas, well, e, l2, mu)
    n, half = _orbit_integrals(gas, e, l2, mu, r1, r2)
    rot = _rotational_energy(gas, e, l2, mu, float(r1[0]), float(r2[0]), float(half[0]))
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


_WELL_CACHE: Dict[Tuple[Any, ...], Optional[_Well]] = {}


def _shared_well(gas: GasPhase, l2: float, mu: float) -> Optional[_Well]:
    # Wells of nearby L^2 share their bracketing points; the bisection refines them.
    jj = 0.5 * (math.sqrt(1.0 + 4.0 * l2 / _HBAR_ACTION**2) - 1.0)
    key = (gas.pes.path, mu, round(jj, 1))
    if key not in _WELL_CACHE:
        _WELL_CACHE[key] = _well(gas, l2, mu)
    return _WELL_CACHE[key]


def _wells_cached(gas: GasPhase, l2: np.ndarray, mu: float) -> Tuple[np.ndarray, np.ndarray, np.ndarray,
                                                                        np.ndarray, np.ndarray, np.ndarray]:
    """The well of each L^2 of an array (:func:`_shared_well`), its energies at the exact
    L^2 (which may move the minimum and the top a little) evaluated for all of them at
    once: (has a well, r_lo, r_min, r_top, v_min, e_top), the last five of those with
    a well."""
    shared = [_shared_well(gas, float(x), mu) for x in l2]
    has = np.array([w is not None for w in shared], dtype=bool)
    wells = [w for w in shared if w is not None]
    r_lo, r_min, r_top = (np.array([getattr(w, name) for w in wells], dtype=float)
                          for name in ("r_lo", "r_min", "r_top"))
    ll = l2[has]
    if not len(ll):
        return has, r_lo, r_min, r_top, r_lo.copy(), r_lo.copy()
    v_min = _effective(gas, r_min, ll, mu)
    e_top = np.minimum(_effective(gas, r_lo, ll, mu), _effective(gas, r_top, ll, mu))
    return has, r_lo, r_min, r_top, v_min, e_top


