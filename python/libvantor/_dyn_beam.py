"""Molecular beams: the sticking probability of a beam of molecules with a spread of
incidence energies and a mix of rovibrational states, from per-(v, J) QCT curves.

A beam (:class:`Beam`) has the flux-weighted speed distribution of a supersonic nozzle,
``f(u) ~ u^3 exp(-((u - u_s) / alpha)^2)`` (u the speed, u_s the stream velocity, alpha
the width; angstrom per fs), and the internal states of the nozzle: vibration at the
vibrational temperature (default the nozzle temperature T_n), rotation at the rotational
temperature (default 0.8 T_n), each level (v, J) with its degeneracy 2J + 1 and the
nuclear-spin weight of its J (:data:`NUCLEAR_SPIN_WEIGHTS`).  Papers quote the stream
energy and an energy width; with the molecule's mass M (two atoms):

    E_s = M u_s^2 / 2,    Delta E = M u_s alpha = 2 E_s alpha / u_s,

so ``Delta E`` is the change of the energy for a change of the speed by alpha at the
stream velocity (:meth:`Beam.from_energy`; the full width at half maximum of the energy
distribution of a narrow beam is about ``2 sqrt(ln 2) Delta E``).

The beam's S0 is ``sum_i w_i <S0_i>``: the populations w_i of the states kept
(:func:`beam_populations`) times each state's S0 averaged over the beam's energy
distribution.  S0_i(E) is known on an energy grid; between the grid's energies it is the
natural cubic spline through them (or the straight line, ``interpolation="linear"``), and
beyond the grid's ends it stays at the end values.  The average is therefore a fixed
linear combination of the grid's values, which gives its standard error exactly from
theirs (the grid's points are independent ensembles), and :func:`beam_average` is a pure
function of the curves: one set of per-state curves serves every beam of a sweep.
"""

from __future__ import annotations

import math
import numbers
import os
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from ._dyn_ensemble import (
    ENERGIES_LIMIT,
    _end_pool,
    _energy_list,
    _own_pool,
    available_threads_for,
    sticking,
)
from ._dyn_fit import Efficacy, FitError, StickingFit, binomial_floor, efficacy, fit_sticking
from ._dyn_levels import KINETIC, atomic_mass, diatomic_level
from ._dyn_results import StickingResult, _json_number
from ._facts import VERSION
from .pes import MoleculeSurfacePES

State = Tuple[int, int]

#: The Boltzmann constant in eV per kelvin.
BOLTZMANN: float = 8.617333262e-5

#: Nuclear-spin statistical weights (even J, odd J) of the homonuclear molecule of each
#: element: ortho:para 3:1 (odd:even J) for H2 and T2, 2:1 (even:odd J) for D2.  Add an
#: element here (or give ``spin_weights=``) for other molecules.
NUCLEAR_SPIN_WEIGHTS: Dict[str, Tuple[float, float]] = {"H": (1.0, 3.0), "D": (2.0, 1.0), "T": (1.0, 3.0)}

#: States whose population is below this fraction of the total are left out by default.
POPULATION_THRESHOLD: float = 1e-3
#: The most (v, J) states one beam calculation keeps, and the highest J and v looked at.
STATES_LIMIT = 500
J_LIMIT = 200
V_LIMIT = 50

# Levels are looked at until their Boltzmann factor falls below this fraction of the
# largest one: what is left out beyond weighs less than the dropped fraction can show.
_NEGLIGIBLE = 1e-12
# The beam's speed distribution is integrated over |u - u_s| <= _REACH alpha (exp(-64)).
_REACH = 8.0
_PIECE = 0.25  # in units of alpha: pieces of Gauss-Legendre quadrature
_GAUSS = np.polynomial.legendre.leggauss(8)
# The automatic grid covers the energies between these tail fractions of every beam.
_TAIL = 1e-4


def _temperature(value: Any, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number (K), not {type(value).__name__}")
    t = float(value)
    if not (t > 0.0 and math.isfinite(t)):
        raise ValueError(f"{name} must be positive and finite (K), not {t}")
    return t


def _nonnegative(value: Any, name: str, unit: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number ({unit}), not {type(value).__name__}")
    x = float(value)
    if not (x >= 0.0 and math.isfinite(x)):
        raise ValueError(f"{name} must be finite and not negative ({unit}), not {x}")
    return x


def _molecule_mass(mass: Union[str, float]) -> float:
    """The mass of the molecule (two atoms of ``mass``), u."""
    return 2.0 * atomic_mass(mass)


@dataclass(frozen=True)
class Beam:
    """A molecular beam: its speed distribution and the temperatures of its internal states.

    The flux-weighted speed distribution is ``f(u) ~ u^3 exp(-((u - u_s) / alpha)^2)``
    with ``stream_velocity`` u_s and ``velocity_width`` alpha (angstrom per fs; 1
    angstrom/fs = 100 km/s; alpha = 0 is a beam of one speed, u_s = 0 the effusive beam).
    Internal states are populated at ``rotational_temperature`` (default 0.8 times the
    ``nozzle_temperature``) and ``vibrational_temperature`` (default the nozzle
    temperature), in K.  :meth:`from_energy` makes one from the stream energy and energy
    width that papers quote.

    Parameters
    ----------
    nozzle_temperature : float
        T_n in K.
    stream_velocity, velocity_width : float
        u_s and alpha (angstrom/fs, at least 0, not both 0).
    rotational_temperature, vibrational_temperature : float, optional
        In K (defaults 0.8 T_n and T_n).

    Examples
    --------
    >>> from libvantor import dynamics
    >>> beam = dynamics.Beam.from_energy(1000.0, 0.5, 0.1, mass="H")
    >>> beam.rotational_temperature, round(beam.stream_energy("H"), 12), round(beam.energy_width("H"), 12)
    (800.0, 0.5, 0.1)
    >>> round(beam.mean_energy("H"), 4)
    0.5174
    """

    nozzle_temperature: float
    stream_velocity: float
    velocity_width: float
    rotational_temperature: float = field(default=None)  # type: ignore[assignment]
    vibrational_temperature: float = field(default=None)  # type: ignore[assignment]

    def __post_init__(self) -> None:
        tn = _temperature(self.nozzle_temperature, "nozzle_temperature")
        us = _nonnegative(self.stream_velocity, "stream_velocity", "angstrom/fs")
        alpha = _nonnegative(self.velocity_width, "velocity_width", "angstrom/fs")
        if us == 0.0 and alpha == 0.0:
            raise ValueError("a beam needs a stream velocity or a width: both are 0")
        tr = 0.8 * tn if self.rotational_temperature is None else _temperature(
            self.rotational_temperature, "rotational_temperature")
        tv = tn if self.vibrational_temperature is None else _temperature(
            self.vibrational_temperature, "vibrational_temperature")
        for name, value in (("nozzle_temperature", tn), ("stream_velocity", us), ("velocity_width", alpha),
                            ("rotational_temperature", tr), ("vibrational_temperature", tv)):
            object.__setattr__(self, name, value)

    @classmethod
    def from_energy(
        cls,
        nozzle_temperature: float,
        stream_energy: float,
        energy_width: float,
        *,
        mass: Union[str, float],
        rotational_temperature: Optional[float] = None,
        vibrational_temperature: Optional[float] = None,
    ) -> "Beam":
        """The beam of stream energy E_s and energy width Delta E (eV) for molecules of two
        atoms of ``mass``: ``u_s = sqrt(2 E_s / M)``, ``alpha = Delta E / (M u_s)``.

        Parameters
        ----------
        nozzle_temperature : float
            T_n in K.
        stream_energy : float
            E_s = M u_s^2 / 2 (eV, positive).
        energy_width : float
            Delta E = M u_s alpha (eV, at least 0).
        mass : str or float
            The mass of one atom (an element symbol or u).
        rotational_temperature, vibrational_temperature : float, optional
            In K (defaults 0.8 T_n and T_n).

        Returns
        -------
        Beam
            The beam, by its velocities.
        """
        es = _nonnegative(stream_energy, "stream_energy", "eV")
        if es == 0.0:
            raise ValueError("stream_energy must be positive (eV)")
        de = _nonnegative(energy_width, "energy_width", "eV")
        m = _molecule_mass(mass)
        us = math.sqrt(2.0 * es / (KINETIC * m))
        temperatures = {name: t for name, t in (("rotational_temperature", rotational_temperature),
                                                ("vibrational_temperature", vibrational_temperature)) if t is not None}
        return cls(nozzle_temperature, us, de / (KINETIC * m * us), **temperatures)

    def stream_energy(self, mass: Union[str, float]) -> float:
        """E_s = M u_s^2 / 2 (eV) for molecules of two atoms of ``mass``."""
        return 0.5 * KINETIC * _molecule_mass(mass) * self.stream_velocity**2

    def energy_width(self, mass: Union[str, float]) -> float:
        """Delta E = M u_s alpha (eV) for molecules of two atoms of ``mass``."""
        return KINETIC * _molecule_mass(mass) * self.stream_velocity * self.velocity_width

    def energy_distribution(self, mass: Union[str, float], breaks: Any = ()) -> Tuple[np.ndarray, np.ndarray]:
        """Quadrature of the beam's flux over incidence energy: nodes (eV) and weights (sum 1).

        ``sum(w * g(E))`` is the flux-weighted average of g over the beam.  The nodes come
        from Gauss-Legendre pieces over the speeds within 8 alpha of u_s, split also at the
        energies ``breaks`` (where the integrand has a kink, e.g. a grid's energies); a beam
        of one speed gives its one energy.

        Parameters
        ----------
        mass : str or float
            The mass of one atom.
        breaks : array_like of float, optional
            Energies (eV) where the quadrature's pieces must end.

        Returns
        -------
        (numpy.ndarray, numpy.ndarray)
            The energies and their weights.
        """
        m = _molecule_mass(mass)
        us, alpha = self.stream_velocity, self.velocity_width
        if alpha == 0.0:
            return np.array([0.5 * KINETIC * m * us**2]), np.array([1.0])
        lo = max(-us / alpha, -_REACH)
        pieces = np.linspace(lo, _REACH, max(2, int(math.ceil((_REACH - lo) / _PIECE)) + 1))
        b = np.asarray(breaks, dtype=float).ravel()
        if b.size:
            ub = (np.sqrt(2.0 * np.maximum(b, 0.0) / (KINETIC * m)) - us) / alpha
            pieces = np.unique(np.concatenate([pieces, ub[(ub > lo) & (ub < _REACH)]]))
        x, w = _GAUSS
        a, c = pieces[:-1, None], pieces[1:, None]
        u = (0.5 * (a + c) + 0.5 * (c - a) * x).ravel()
        wu = (0.5 * (c - a) * w).ravel()
        speed = us + alpha * u
        weight = wu * speed**3 * np.exp(-(u * u))
        return 0.5 * KINETIC * m * speed**2, weight / weight.sum()

    def mean_energy(self, mass: Union[str, float]) -> float:
        """The flux-weighted mean incidence energy <Ei> (eV) of molecules of two atoms of ``mass``."""
        e, w = self.energy_distribution(mass)
        return float(np.dot(e, w))

    def energy_range(self, mass: Union[str, float], tail: float = _TAIL) -> Tuple[float, float]:
        """The energies (eV) between which all but ``tail`` of the flux lies on either side."""
        e, w = self.energy_distribution(mass)
        c = np.cumsum(w)
        return float(e[min(int(np.searchsorted(c, tail)), len(e) - 1)]), float(
            e[min(int(np.searchsorted(c, 1.0 - tail)), len(e) - 1)])

    def to_json(self, mass: Union[str, float]) -> Dict[str, Any]:
        """The beam as plain JSON types, with its energies for molecules of two atoms of ``mass``.

        Returns
        -------
        dict
            Temperatures (K), velocities (angstrom/fs) and energies (eV).
        """
        return {"nozzle_temperature": self.nozzle_temperature, "rotational_temperature": self.rotational_temperature,
                "vibrational_temperature": self.vibrational_temperature, "stream_velocity": self.stream_velocity,
                "velocity_width": self.velocity_width, "stream_energy": self.stream_energy(mass),
                "energy_width": self.energy_width(mass), "mean_energy": self.mean_energy(mass)}


# ---- populations of the internal states ------------------------------------------------


def spin_weights_for(mass: Union[str, float], spin_weights: Optional[Tuple[float, float]] = None) -> Tuple[float, float]:
    """The nuclear-spin weights (even J, odd J) of the molecule of two atoms of ``mass``.

    Parameters
    ----------
    mass : str or float
        An element symbol (looked up in :data:`NUCLEAR_SPIN_WEIGHTS`) or a mass in u.
    spin_weights : (float, float), optional
        The weights to use instead (required for a mass in u or an element not in the table).

    Returns
    -------
    (float, float)
        The weights of even and odd J.

    Raises
    ------
    ValueError
        For a mass without weights in the table and none given, or weights that are negative
        or both 0.

    Examples
    --------
    >>> from libvantor import dynamics
    >>> dynamics.spin_weights_for("H"), dynamics.spin_weights_for("d"), dynamics.spin_weights_for(4.0, (1, 0))
    ((1.0, 3.0), (2.0, 1.0), (1.0, 0.0))
    """
    if spin_weights is None:
        if isinstance(mass, str):
            for name, weights in NUCLEAR_SPIN_WEIGHTS.items():
                if mass.strip().lower() == name.lower():
                    return (float(weights[0]), float(weights[1]))
        raise ValueError(f"no nuclear-spin weights for the mass {mass!r}: give spin_weights=(even J, odd J) "
                         f"(the table NUCLEAR_SPIN_WEIGHTS holds {', '.join(NUCLEAR_SPIN_WEIGHTS)})")
    try:
        even, odd = (float(x) for x in spin_weights)
    except (TypeError, ValueError):
        raise ValueError(f"spin_weights must be two numbers (even J, odd J), not {spin_weights!r}") from None
    if not (even >= 0.0 and odd >= 0.0 and math.isfinite(even + odd) and even + odd > 0.0):
        raise ValueError(f"spin_weights must be finite, not negative and not both 0, not {spin_weights!r}")
    return (even, odd)


@dataclass(frozen=True)
class Populations:
    """The populations of the (v, J) states of a beam.

    ``states`` are the states kept, by (v, J), with ``weights`` (their populations scaled
    to sum 1) and ``energies`` (of the levels, eV); ``dropped_fraction`` is the share of
    the total population in the states left out (below ``threshold`` each).
    ``all_states`` and ``all_populations`` (sum 1) are every state looked at.
    """

    states: Tuple[State, ...]
    weights: np.ndarray
    energies: np.ndarray
    dropped_fraction: float
    threshold: float
    all_states: Tuple[State, ...]
    all_populations: np.ndarray


def boltzmann_populations(
    levels: Mapping[State, float],
    *,
    rotational_temperature: float,
    vibrational_temperature: float,
    spin_weights: Tuple[float, float],
    threshold: float = POPULATION_THRESHOLD,
    spin_ratio: str = "thermal",
) -> Populations:
    """Populations of (v, J) levels at a rotational and a vibrational temperature.

    ``P(v, J) ~ g(J) (2J + 1) exp(-E_vib(v) / k T_vib) exp(-E_rot(v, J) / k T_rot)`` with
    ``E_vib(v) = E(v, 0) - E(0, 0)``, ``E_rot(v, J) = E(v, J) - E(v, 0)`` and g the
    nuclear-spin weight of even or odd J.  With ``spin_ratio="normal"`` the even and odd
    J together keep the share of their weights, ``g_even : g_odd`` (as in normal
    hydrogen, whose ortho and para forms do not interconvert in the nozzle), the
    Boltzmann factors sharing it out within each; ``"thermal"`` (the default) is the
    equilibrium above.  States below ``threshold`` of the total are left out.

    Parameters
    ----------
    levels : mapping of (v, J) to float
        The level energies (eV); (0, 0) and (v, 0) of every v among them.
    rotational_temperature, vibrational_temperature : float
        In K.
    spin_weights : (float, float)
        The weights of even and odd J.
    threshold : float, optional
        The least population kept (a fraction of the total, in [0, 1)).
    spin_ratio : {"thermal", "normal"}, optional
        How even and odd J share the population.

    Returns
    -------
    Populations
        The states kept and their weights, and the fraction dropped.

    Examples
    --------
    >>> from libvantor import dynamics
    >>> p = dynamics.boltzmann_populations({(0, 0): 0.0, (0, 1): 0.01, (0, 2): 0.03}, rotational_temperature=300,
    ...                                    vibrational_temperature=300, spin_weights=(1, 3), threshold=0.12)
    >>> p.states, [round(float(w), 4) for w in p.weights], round(p.dropped_fraction, 4)
    (((0, 1), (0, 2)), [0.796, 0.204], 0.1152)
    """
    tr = _temperature(rotational_temperature, "rotational_temperature")
    tv = _temperature(vibrational_temperature, "vibrational_temperature")
    g = spin_weights_for(0.0, spin_weights)
    if not (0.0 <= float(threshold) < 1.0):
        raise ValueError(f"threshold must be in [0, 1), not {threshold}")
    if spin_ratio not in ("thermal", "normal"):
        raise ValueError(f"spin_ratio must be 'thermal' or 'normal', not {spin_ratio!r}")
    states = sorted(levels)
    if (0, 0) not in levels:
        raise ValueError("the levels need (v, J) = (0, 0), the reference of the energies")
    for v, _ in states:
        if (v, 0) not in levels:
            raise ValueError(f"the levels need (v, J) = ({v}, 0), the reference of the rotational energies of v = {v}")
    e00 = float(levels[(0, 0)])
    log_p = np.array([
        -(float(levels[(v, 0)]) - e00) / (BOLTZMANN * tv) - (float(levels[(v, J)]) - float(levels[(v, 0)]))
        / (BOLTZMANN * tr) for v, J in states])
    odd = np.array([J % 2 == 1 for _, J in states])
    degeneracy = np.array([2 * J + 1 for _, J in states], dtype=float)
    base = degeneracy * np.exp(log_p - log_p.max())
    p = base * np.where(odd, g[1], g[0])
    if spin_ratio == "normal":
        p = np.zeros(len(states))
        for mask, share in ((~odd, g[0]), (odd, g[1])):
            if mask.any() and base[mask].sum() > 0.0:
                p[mask] = share * base[mask] / base[mask].sum()
    p = p / p.sum()
    keep = p >= float(threshold)
    kept = p[keep]
    return Populations(
        states=tuple(s for s, k in zip(states, keep) if k), weights=kept / kept.sum(),
        energies=np.array([float(levels[s]) for s, k in zip(states, keep) if k]),
        dropped_fraction=float(p[~keep].sum()), threshold=float(threshold),
        all_states=tuple(states), all_populations=p,
    )


def _levels_for(pes: MoleculeSurfacePES, mass: float, rotational_temperature: float,
                vibrational_temperature: float) -> Dict[State, float]:
    """The EBK level energies that a beam at these temperatures populates beyond
    _NEGLIGIBLE of its most populated level, and that the data hold."""
    levels: Dict[State, float] = {}
    ground = diatomic_level(pes, 0, 0, mass=mass).energy
    kt_v, kt_r = BOLTZMANN * vibrational_temperature, BOLTZMANN * rotational_temperature
    for v in range(V_LIMIT + 1):
        try:
            ev = diatomic_level(pes, v, 0, mass=mass).energy
        except ValueError:
            break  # the data hold no higher vibration
        vib = math.exp(-(ev - ground) / kt_v)
        if vib < _NEGLIGIBLE:
            break
        levels[(v, 0)] = ev
        for J in range(1, J_LIMIT + 1):
            try:
                e = diatomic_level(pes, v, J, mass=mass).energy
            except ValueError:
                break
            levels[(v, J)] = e
            rot = e - ev
            if rot > kt_r and vib * (2 * J + 1) * math.exp(-rot / kt_r) < _NEGLIGIBLE:
                break
    return levels


def beam_populations(
    pes: MoleculeSurfacePES,
    beam: Beam,
    *,
    mass: Union[str, float],
    spin_weights: Optional[Tuple[float, float]] = None,
    threshold: float = POPULATION_THRESHOLD,
    spin_ratio: str = "thermal",
) -> Populations:
    """The populations of the (v, J) states of a beam on the PES's own EBK levels.

    The levels are :func:`diatomic_level`'s for molecules of two atoms of ``mass``; the
    populations :func:`boltzmann_populations`' at the beam's rotational and vibrational
    temperatures.  Levels are looked at until their Boltzmann factor falls below 1e-12 of
    the ground state's (or the data hold no higher level), so the dropped fraction
    counts all that matters.

    Parameters
    ----------
    pes : MoleculeSurfacePES
        The PES whose gas phase holds the molecule.
    beam : Beam
        The beam.
    mass : str or float
        The mass of one atom: an element symbol, or u (then ``spin_weights`` is required).
    spin_weights : (float, float), optional
        Nuclear-spin weights (even J, odd J); by default from :data:`NUCLEAR_SPIN_WEIGHTS`.
    threshold : float, optional
        The least population kept (fraction of the total; default 1e-3).
    spin_ratio : {"thermal", "normal"}, optional
        As for :func:`boltzmann_populations`.

    Returns
    -------
    Populations
        The states kept, their weights and the fraction dropped.

    Examples
    --------
    >>> from libvantor import MoleculeSurfacePES, dynamics, testing
    >>> pes = MoleculeSurfacePES(testing.example_dataset("reactive").path)
    >>> beam = dynamics.Beam.from_energy(300.0, 0.3, 0.05, mass="H")
    >>> p = dynamics.beam_populations(pes, beam, mass="H")
    >>> p.states, [round(float(w), 3) for w in p.weights]
    (((0, 0), (0, 1), (0, 2), (0, 3), (0, 4)), [0.159, 0.699, 0.093, 0.047, 0.001])
    """
    if not isinstance(beam, Beam):
        raise TypeError(f"beam must be a Beam, not {type(beam).__name__}")
    g = spin_weights_for(mass, spin_weights)
    m = atomic_mass(mass)
    levels = _levels_for(pes, m, beam.rotational_temperature, beam.vibrational_temperature)
    return boltzmann_populations(levels, rotational_temperature=beam.rotational_temperature,
                                 vibrational_temperature=beam.vibrational_temperature, spin_weights=g,
                                 threshold=threshold, spin_ratio=spin_ratio)


# ---- averaging over a beam (pure) ------------------------------------------------------------


INTERPOLATIONS = ("cubic", "linear")


def _cardinal(grid: np.ndarray, x: np.ndarray, interpolation: str) -> np.ndarray:
    """B with B @ y = the interpolant through (grid, y) at x: a natural cubic spline or
    straight lines between the grid's points, the end values beyond them."""
    n = len(grid)
    if n == 1:
        return np.ones((len(x), 1))
    xc = np.clip(x, grid[0], grid[-1])
    k = np.clip(np.searchsorted(grid, xc, side="right") - 1, 0, n - 2)
    h = grid[1:] - grid[:-1]
    t = (xc - grid[k]) / h[k]
    rows = np.arange(len(x))
    out = np.zeros((len(x), n))
    out[rows, k] += 1.0 - t
    out[rows, k + 1] += t
    if interpolation == "linear" or n == 2:
        return out
    # natural spline: second derivatives M = S y with M_0 = M_{n-1} = 0, from the
    # tridiagonal system h_{i-1} M_{i-1} + 2 (h_{i-1} + h_i) M_i + h_i M_{i+1} = (R y)_i,
    # solved for every column of S at once (Thomas' elimination: no BLAS, whose threads
    # would spin beside the trajectories' worker processes)
    r = np.zeros((n, n))
    i = np.arange(1, n - 1)
    r[i, i - 1] = 6.0 / h[i - 1]
    r[i, i] = -6.0 / h[i - 1] - 6.0 / h[i]
    r[i, i + 1] = 6.0 / h[i]
    diag = np.zeros(n)
    diag[i] = 2.0 * (h[i - 1] + h[i])
    s = np.zeros((n, n))
    c = np.zeros(n)
    for j in range(1, n - 1):
        below = h[j - 1] if j > 1 else 0.0
        pivot = diag[j] - below * c[j - 1]
        c[j] = h[j] / pivot if j < n - 2 else 0.0
        s[j] = (r[j] - below * s[j - 1]) / pivot
    for j in range(n - 3, 0, -1):
        s[j] -= c[j] * s[j + 1]
    hk = h[k][:, None]
    u = 1.0 - t
    out += hk**2 / 6.0 * (((u**3 - u)[:, None]) * s[k] + ((t**3 - t)[:, None]) * s[k + 1])
    return out


def beam_coefficients(beam: Beam, mass: Union[str, float], energies: Any,
                      interpolation: str = "cubic") -> np.ndarray:
    """The coefficients c of the beam average of a curve known on a grid: ``<S> = c @ S``.

    ``c_k`` is the flux-weighted average over the beam of the k-th cardinal function of the
    interpolant through the grid (see the module's documentation); they sum to 1.

    Parameters
    ----------
    beam : Beam
        The beam.
    mass : str or float
        The mass of one atom.
    energies : array_like
        The grid (eV, increasing).
    interpolation : {"cubic", "linear"}, optional
        The interpolant between the grid's energies.

    Returns
    -------
    numpy.ndarray
        One coefficient per grid energy.
    """
    grid = np.asarray(energies, dtype=float).ravel()
    e, w = beam.energy_distribution(mass, grid)
    return np.asarray((w[:, None] * _cardinal(grid, e, interpolation)).sum(axis=0))


@dataclass(frozen=True)
class BeamAverage:
    """Averages over beams of per-state curves (made by :func:`beam_average`).

    Per beam b: ``sticking[b]`` = sum_i ``weights[b, i]`` <S0_i>_b and its ``stderr[b]``,
    ``mean_energies[b]`` the flux-weighted <Ei> (eV); per beam and state,
    ``state_sticking[b, i]`` = <S0_i>_b and ``contributions[b, i]`` = weights * state_sticking
    (they sum to ``sticking[b]``).
    """

    sticking: np.ndarray
    stderr: np.ndarray
    mean_energies: np.ndarray
    state_sticking: np.ndarray
    state_stderr: np.ndarray
    contributions: np.ndarray


def beam_average(
    beams: Sequence[Beam],
    mass: Union[str, float],
    energies: Any,
    curves: Any,
    stderr: Any,
    weights: Any,
    *,
    interpolation: str = "cubic",
) -> BeamAverage:
    """The beam-averaged S0 of per-state curves on one energy grid: no trajectories run.

    Parameters
    ----------
    beams : sequence of Beam
        The beams (e.g. a sweep of stream energies).
    mass : str or float
        The mass of one atom.
    energies : array_like
        The grid (eV, increasing), shape (E,).
    curves, stderr : array_like
        S0 of each state on the grid and its standard errors, shape (states, E).
    weights : array_like
        The weights of the states in each beam, shape (beams, states) (or (states,) for
        all beams): each row sums to 1.
    interpolation : {"cubic", "linear"}, optional
        The interpolant between the grid's energies (natural cubic spline by default).

    Returns
    -------
    BeamAverage
        S0 of every beam with its standard error, <Ei>, and the states' shares.

    Examples
    --------
    >>> import numpy as np
    >>> from libvantor import dynamics
    >>> beam = dynamics.Beam.from_energy(300.0, 0.5, 1e-9, mass="H")   # (almost) one energy
    >>> grid = np.linspace(0.1, 1.0, 10)
    >>> avg = dynamics.beam_average([beam], "H", grid, [grid / 2], [np.full(10, 0.01)], [1.0])
    >>> round(float(avg.sticking[0]), 9), round(float(avg.mean_energies[0]), 6)
    (0.25, 0.5)
    """
    if interpolation not in INTERPOLATIONS:
        raise ValueError(f"interpolation must be one of {', '.join(INTERPOLATIONS)}, not {interpolation!r}")
    beams = list(beams)
    if not beams or not all(isinstance(b, Beam) for b in beams):
        raise TypeError("beams must be a non-empty sequence of Beam")
    grid = np.asarray(energies, dtype=float).ravel()
    if grid.size == 0 or not np.all(np.isfinite(grid)) or np.any(np.diff(grid) <= 0.0):
        raise ValueError("the energy grid must be finite and strictly increasing, with at least one energy")
    s = np.atleast_2d(np.asarray(curves, dtype=float))
    sd = np.atleast_2d(np.asarray(stderr, dtype=float))
    if s.shape[1] != grid.size or sd.shape != s.shape:
        raise ValueError(f"curves and stderr must have the shape (states, {grid.size}), not {s.shape} and {sd.shape}")
    w = np.asarray(weights, dtype=float)
    w = np.broadcast_to(w, (len(beams), s.shape[0])) if w.ndim == 1 else w
    if w.shape != (len(beams), s.shape[0]):
        raise ValueError(f"weights must have the shape ({len(beams)}, {s.shape[0]}), not {w.shape}")
    if np.any(w < 0.0) or not np.allclose(w.sum(axis=1), 1.0, rtol=0.0, atol=1e-9):
        raise ValueError("the weights of each beam must be at least 0 and sum to 1")
    coef = np.array([beam_coefficients(b, mass, grid, interpolation) for b in beams])  # (beams, E)
    # sums, not matrix products: BLAS threads would spin beside the trajectories' workers
    state = (coef[:, None, :] * s[None, :, :]).sum(axis=2)  # (beams, states)
    state_err = np.sqrt(((coef**2)[:, None, :] * (sd**2)[None, :, :]).sum(axis=2))
    contributions = w * state
    return BeamAverage(
        sticking=contributions.sum(axis=1), stderr=np.sqrt(((w * state_err) ** 2).sum(axis=1)),
        mean_energies=np.array([b.mean_energy(mass) for b in beams]), state_sticking=state,
        state_stderr=state_err, contributions=contributions,
    )


# ---- beam sticking from trajectories ---------------------------------------------------------


def _state_seed(seed: int, state: State) -> int:
    """The seed of a state's ensemble: its own stream of the beam's seed."""
    return int(np.random.SeedSequence([seed, state[0], state[1]]).generate_state(1, np.uint32)[0])


def _beams(beam: Union[Beam, Iterable[Beam]]) -> List[Beam]:
    beams = [beam] if isinstance(beam, Beam) else list(beam) if isinstance(beam, Iterable) else None
    if not beams or not all(isinstance(b, Beam) for b in beams):
        raise TypeError("beam must be a Beam or a non-empty sequence of Beam")
    if len(beams) > ENERGIES_LIMIT:
        raise ValueError(f"more than {ENERGIES_LIMIT} beams: the limit is {ENERGIES_LIMIT}")
    return beams


def beam_grid(beams: Sequence[Beam], mass: Union[str, float], points: int) -> np.ndarray:
    """The energy grid (eV) of ``points`` equal steps over all but 1e-4 of each tail of
    every beam's energy distribution (one energy when the beams have one)."""
    ranges = [b.energy_range(mass) for b in beams]
    lo, hi = min(r[0] for r in ranges), max(r[1] for r in ranges)
    lo = max(lo, 1e-3 * hi)
    if hi - lo <= 1e-9 * hi or points == 1:
        return np.array([0.5 * (lo + hi)])
    return np.linspace(lo, hi, points)


class BeamInterrupted(KeyboardInterrupt):
    """Ctrl-C during :func:`beam_sticking`: ``result`` holds the states whose curves had
    all finished (``result.partial`` is True; its beam averages are NaN).

    Parameters
    ----------
    result : BeamResult
        The partial result, kept as ``result``.
    """

    def __init__(self, result: "BeamResult") -> None:
        super().__init__(f"interrupted: {len(result.curves)} of {len(result.states)} states finished")
        self.result = result


@dataclass
class BeamResult:
    """The sticking probability of one or more beams, from per-state QCT curves.

    ``beams`` and, per beam, ``sticking`` with its ``stderr`` (propagated from the
    binomial errors of the curves' points, each at least :func:`binomial_floor`),
    ``mean_energies`` (<Ei>, eV), ``stream_energies`` (eV) and ``dropped_fractions`` (of
    the population, in states below ``threshold``).  ``states`` are the (v, J) states
    run (those any beam keeps), ``level_energies`` theirs (eV), ``weights[b, i]`` the
    weight of state i in beam b, ``contributions[b, i]`` its share of S0;
    ``curves[(v, J)]`` the :class:`StickingResult` on the grid ``energies``.
    """

    beams: List[Beam]
    mass: float
    energies: np.ndarray
    states: List[State]
    level_energies: np.ndarray
    weights: np.ndarray
    dropped_fractions: np.ndarray
    threshold: float
    curves: Dict[State, StickingResult]
    sticking: np.ndarray
    stderr: np.ndarray
    mean_energies: np.ndarray
    stream_energies: np.ndarray
    contributions: np.ndarray
    state_sticking: np.ndarray
    trajectories: int
    seed: int
    interpolation: str
    spin_weights: Tuple[float, float]
    spin_ratio: str
    dataset: str = ""
    polar: float = 0.0
    azimuth: float = 0.0
    partial: bool = False

    def fit_states(self, amplitude: Optional[float] = None) -> Tuple[Dict[State, StickingFit], Dict[State, str]]:
        """Erf fits of the per-state curves (:func:`fit_sticking`): the fits, and the
        reasons of the states whose curve has none (e.g. no rise on the grid).

        Parameters
        ----------
        amplitude : float, optional
            Hold A at this value.

        Returns
        -------
        (dict, dict)
            (v, J) -> StickingFit, and (v, J) -> the message of its FitError.
        """
        fits: Dict[State, StickingFit] = {}
        failed: Dict[State, str] = {}
        for state, curve in sorted(self.curves.items()):
            ok = np.isfinite(curve.sticking)
            try:
                fits[state] = fit_sticking(curve.energies[ok], curve.sticking[ok], curve.stderr[ok],
                                           trajectories=curve.trusted[ok], amplitude=amplitude)
            except FitError as exc:
                failed[state] = str(exc)
        return fits, failed

    def efficacies(self, amplitude: Optional[float] = None) -> List[Efficacy]:
        """Vibrational and rotational efficacies from the fits of the per-state curves
        (:func:`efficacy`); states without a fit are left out.

        Parameters
        ----------
        amplitude : float, optional
            Hold A of every fit at this value.

        Returns
        -------
        list of Efficacy
            Those whose state and reference state both have a fit.
        """
        fits, _ = self.fit_states(amplitude)
        return efficacy(fits, dict(zip(self.states, (float(e) for e in self.level_energies))))

    def to_json(self) -> Dict[str, Any]:
        """The result as plain JSON types (energies in eV, None for NaN).

        Returns
        -------
        dict
            The beams and their S0, the states, weights and per-state curves.
        """
        return {
            "kind": "beam",
            "dataset": self.dataset,
            "mass": self.mass,
            "trajectories": self.trajectories,
            "seed": self.seed,
            "polar": self.polar,
            "azimuth": self.azimuth,
            "interpolation": self.interpolation,
            "threshold": self.threshold,
            "spin_weights": list(self.spin_weights),
            "spin_ratio": self.spin_ratio,
            "partial": self.partial,
            "beams": [b.to_json(self.mass) for b in self.beams],
            "stream_energies": [float(e) for e in self.stream_energies],
            "mean_energies": [float(e) for e in self.mean_energies],
            "sticking": [_json_number(s) for s in self.sticking],
            "stderr": [_json_number(s) for s in self.stderr],
            "dropped_fractions": [float(f) for f in self.dropped_fractions],
            "states": [list(s) for s in self.states],
            "level_energies": [float(e) for e in self.level_energies],
            "weights": [[float(w) for w in row] for row in self.weights],
            "contributions": [[_json_number(c) for c in row] for row in self.contributions],
            "energies": [float(e) for e in self.energies],
            "curves": [
                {"v": s[0], "J": s[1], "seed": c.seed, "sticking": [_json_number(x) for x in c.sticking],
                 "stderr": [_json_number(x) for x in c.stderr], "trusted": [int(n) for n in c.trusted],
                 "dissociated": [int(n) for n in c.counts["dissociated"]],
                 "max_energy_error": c.max_energy_error}
                for s, c in sorted(self.curves.items())
            ],
            "libvantor_version": VERSION,
        }


def _floored_stderr(curve: StickingResult) -> np.ndarray:
    return np.asarray(np.maximum(curve.stderr, binomial_floor(curve.sticking, curve.trusted)))


def beam_sticking(
    pes: MoleculeSurfacePES,
    beam: Union[Beam, Iterable[Beam]],
    *,
    mass: Union[str, float],
    trajectories: int,
    seed: int,
    energies: Any = None,
    grid_points: int = 24,
    spin_weights: Optional[Tuple[float, float]] = None,
    threshold: float = POPULATION_THRESHOLD,
    spin_ratio: str = "thermal",
    interpolation: str = "cubic",
    polar: float = 0.0,
    azimuth: float = 0.0,
    executor: Any = None,
    workers: Optional[int] = None,
    progress: Optional[Callable[[int, int], None]] = None,
    checkpoint: Optional[Union[str, "os.PathLike[str]"]] = None,
    resume: Optional[Union[str, "os.PathLike[str]"]] = None,
    **options: Any,
) -> BeamResult:
    """The sticking probability of a molecular beam (or a sweep of beams) from QCT.

    The states (v, J) that any of the beams populates above ``threshold``
    (:func:`beam_populations`) each run a degeneracy-averaged ensemble (random mJ) of
    ``trajectories`` per energy on one energy grid (:func:`sticking`), which covers every
    beam's energy distribution (``grid_points`` equal steps over all but 1e-4 of each
    tail; or ``energies``); then :func:`beam_average` averages the curves over each beam.
    State (v, J) draws its trajectories from its own seed, derived from ``seed`` and
    (v, J), so its curve does not depend on which other states run.  Work runs on one
    process pool (or ``executor``) for all states.

    A point of a curve counts in the error of the average with at least
    :func:`binomial_floor`'s error (not 0 where no trajectory, or every one, dissociated).

    Parameters
    ----------
    pes : MoleculeSurfacePES
        The PES.
    beam : Beam or sequence of Beam
        The beam, or the beams of a sweep (they share the states' curves).
    mass : str or float
        The mass of one atom (an element symbol or u; for u, ``spin_weights`` is required).
    trajectories, seed : int
        Trajectories per energy and state; the seed of the whole calculation.
    energies : sequence of float, optional
        The grid (eV, increasing) instead of the automatic one.
    grid_points : int, optional
        Energies of the automatic grid (1 to :data:`ENERGIES_LIMIT`; default 24).
    spin_weights, threshold, spin_ratio : optional
        As for :func:`beam_populations`.
    interpolation : {"cubic", "linear"}, optional
        The interpolant between the grid's energies.
    polar, azimuth : float, optional
        The angles of incidence (degrees).
    executor, workers : optional
        As for :func:`sticking` (one pool serves all states).
    progress : callable, optional
        ``progress(done, total)`` over the trajectories of all states.
    checkpoint : str or os.PathLike, optional
        A new folder (created; an existing one is refused) that gets one checkpoint of
        :func:`sticking` per state, ``v{v}_J{J}.checkpoint``, recording every chunk as it
        finishes.
    resume : str or os.PathLike, optional
        Such a folder to go on with: a state with a checkpoint there runs only its missing
        chunks (refused, naming what differs, if the state's run changed), the others start
        theirs there.  The curves, and so every beam average, are those of an uninterrupted
        run; the beams themselves may change between the parts.
    **options
        ``z0``, ``dt``, ``max_time``, ``r_diss``, ``max_energy_error``, ``chunk``,
        ``threads`` of :func:`sticking`, and its ``surface``, ``friction`` and
        ``electron_temperature`` (the surface oscillator and electronic friction).

    Returns
    -------
    BeamResult
        S0 of every beam with its standard error, the per-state curves and the weights.

    Raises
    ------
    BeamInterrupted
        On Ctrl-C, with the curves of the states that had finished.
    ValueError, TypeError
        For arguments out of their bounds or of the wrong type.

    Examples
    --------
    >>> from libvantor import MoleculeSurfacePES, dynamics, testing
    >>> pes = MoleculeSurfacePES(testing.example_dataset("reactive").path)
    >>> beam = dynamics.Beam.from_energy(300.0, 0.6, 0.1, mass="H")
    >>> r = dynamics.beam_sticking(pes, beam, mass="H", trajectories=20, seed=1, grid_points=4, workers=1,
    ...                            threshold=0.1)
    >>> r.states, r.energies.round(3).tolist(), round(float(r.sticking[0]), 3)
    ([(0, 0), (0, 1)], [0.376, 0.553, 0.729, 0.906], 0.496)
    """
    if not isinstance(pes, MoleculeSurfacePES):
        raise TypeError(f"a molecule-surface PES is needed, not {type(pes).__name__}")
    beams = _beams(beam)
    m = atomic_mass(mass)
    g = spin_weights_for(mass, spin_weights)
    if interpolation not in INTERPOLATIONS:
        raise ValueError(f"interpolation must be one of {', '.join(INTERPOLATIONS)}, not {interpolation!r}")
    if isinstance(grid_points, bool) or not isinstance(grid_points, (int, np.integer)) \
            or not 1 <= grid_points <= ENERGIES_LIMIT:
        raise ValueError(f"grid_points must be an integer from 1 to {ENERGIES_LIMIT}, not {grid_points!r}")
    unknown = set(options) - {"z0", "dt", "max_time", "r_diss", "max_energy_error", "chunk", "threads", "surface",
                              "friction", "electron_temperature"}
    if unknown:
        raise TypeError(f"beam_sticking got unexpected keyword arguments: {', '.join(sorted(unknown))}")
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable (done, total), not {type(progress).__name__}")
    populations = [beam_populations(pes, b, mass=m, spin_weights=g, threshold=threshold, spin_ratio=spin_ratio)
                   for b in beams]
    states = sorted({s for p in populations for s in p.states})
    if len(states) > STATES_LIMIT:
        raise ValueError(f"the beams keep {len(states)} states, more than the limit of {STATES_LIMIT}: "
                         f"raise the threshold")
    weights = np.zeros((len(beams), len(states)))
    for b, p in enumerate(populations):
        for s, w in zip(p.states, p.weights):
            weights[b, states.index(s)] = w
    grid = beam_grid(beams, m, grid_points) if energies is None else _energy_list(energies)
    if np.any(np.diff(grid) <= 0.0):
        raise ValueError("the energies of the grid must increase")
    level_energies = np.array([diatomic_level(pes, v, J, mass=m).energy for v, J in states])
    per_state = len(grid) * int(trajectories) if isinstance(trajectories, (int, np.integer)) else 0
    total = len(states) * per_state
    curves: Dict[State, StickingResult] = {}

    def report(done: int, _total: int) -> None:
        if progress is not None:
            progress(len(curves) * per_state + done, total)

    folder = _checkpoint_folder(checkpoint, resume)
    own = None
    run_on = executor
    if executor is None and available_threads_for(workers) > 1:
        own = _own_pool(available_threads_for(workers))
        run_on = own
    try:
        for v, J in states:
            curves[(v, J)] = sticking(
                pes, grid, v=v, J=J, trajectories=trajectories, seed=_state_seed(seed, (v, J)), mass=m, mJ=None,
                polar=polar, azimuth=azimuth, executor=run_on, workers=1 if run_on is None else None,
                progress=report, **dict(options, **_state_checkpoint(folder, resume is not None, (v, J))))
    except KeyboardInterrupt:
        if own is not None:
            _end_pool(own)
            own = None
        raise BeamInterrupted(_beam_result(pes, beams, m, grid, states, level_energies, weights, populations, curves,
                                           trajectories, seed, interpolation, g, spin_ratio, threshold, polar,
                                           azimuth, partial=True)) from None
    except BaseException:
        if own is not None:
            _end_pool(own)
            own = None
        raise
    finally:
        if own is not None:
            own.shutdown(wait=True)
    return _beam_result(pes, beams, m, grid, states, level_energies, weights, populations, curves, trajectories,
                        seed, interpolation, g, spin_ratio, threshold, polar, azimuth, partial=False)


def _checkpoint_folder(checkpoint: Any, resume: Any) -> Optional[str]:
    """The folder of the states' checkpoints: a new one (created here) or one to resume."""
    if checkpoint is not None and resume is not None:
        raise ValueError("give checkpoint (a new folder) or resume (a folder to go on with), not both")
    if resume is not None:
        folder = str(os.fspath(resume))
        if not os.path.isdir(folder):
            raise FileNotFoundError(f"{folder}: no such checkpoint folder")
        return folder
    if checkpoint is None:
        return None
    folder = str(os.fspath(checkpoint))
    if os.path.lexists(folder):
        raise FileExistsError(f"the checkpoint folder {folder} exists: resume it, or remove it to start again")
    os.mkdir(folder)
    return folder


def _state_checkpoint(folder: Optional[str], resuming: bool, state: State) -> Dict[str, str]:
    """The checkpoint keyword of one state's :func:`sticking`."""
    if folder is None:
        return {}
    path = os.path.join(folder, f"v{state[0]}_J{state[1]}.checkpoint")
    return {"resume": path} if resuming and os.path.exists(path) else {"checkpoint": path}


def _beam_result(pes: MoleculeSurfacePES, beams: List[Beam], mass: float, grid: np.ndarray, states: List[State],
                 level_energies: np.ndarray, weights: np.ndarray, populations: List[Populations],
                 curves: Dict[State, StickingResult], trajectories: int, seed: int, interpolation: str,
                 spin_weights: Tuple[float, float], spin_ratio: str, threshold: float, polar: float, azimuth: float,
                 partial: bool) -> BeamResult:
    n_b, n_s = len(beams), len(states)
    if partial:
        nan = np.full(n_b, math.nan)
        avg = BeamAverage(nan, nan.copy(), np.array([b.mean_energy(mass) for b in beams]),
                          np.full((n_b, n_s), math.nan), np.full((n_b, n_s), math.nan),
                          np.full((n_b, n_s), math.nan))
    else:
        s = np.array([curves[st].sticking for st in states])
        sd = np.array([_floored_stderr(curves[st]) for st in states])
        avg = beam_average(beams, mass, grid, s, sd, weights, interpolation=interpolation)
    return BeamResult(
        beams=beams, mass=mass, energies=grid, states=states, level_energies=level_energies, weights=weights,
        dropped_fractions=np.array([p.dropped_fraction for p in populations]), threshold=float(threshold),
        curves=dict(curves), sticking=avg.sticking, stderr=avg.stderr, mean_energies=avg.mean_energies,
        stream_energies=np.array([b.stream_energy(mass) for b in beams]), contributions=avg.contributions,
        state_sticking=avg.state_sticking, trajectories=int(trajectories), seed=int(seed),
        interpolation=interpolation, spin_weights=spin_weights, spin_ratio=spin_ratio, dataset=pes.path,
        polar=float(polar), azimuth=float(azimuth), partial=partial,
    )
