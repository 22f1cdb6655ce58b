"""Scattering channels of the scattered molecules: state-to-state probabilities
P(v', J' | v, J) and classical diffraction channels (m, n).

Per chunk of trajectories :func:`tally_chunk` bins the scattered molecules into plain
counts; :class:`ChannelTally` merges those as they arrive (one per incidence energy) and
:class:`ScatteringChannels` turns the sums into probabilities with their standard errors,
their JSON and their tables.

Binning.  The final state of a scattered molecule comes from :func:`final_states`: the
classical vibrational number nu = action / h - 1/2 and the rotational number j of
L^2 = j (j + 1) hbar^2.  Every bin runs from one edge to the next and holds its lower edge:
v' = floor(nu + 1/2) (nu in [v' - 1/2, v' + 1/2)); plain rotational binning
J' = floor(j + 1/2).  The molecule is homonuclear (two equal atoms), so its potential is
symmetric under the exchange of the atoms and quantum mechanically J changes by even
steps only (for H2 and D2 the nuclear spins keep ortho and para apart as well): by default
J' keeps the parity p of the initial J, J' = p + 2 floor((j - p + 1) / 2), bins two wide
[J' - 1, J' + 1) (for J' = p the bin starts at j = 0).

Diffraction.  The change of the parallel momentum of the centre of mass, Delta K =
Delta p / hbar (p in u angstrom / fs, hbar from the unit table; Delta K in 1/angstrom),
is binned to the nearest vector G = m b1 + n b2 of the reciprocal lattice, b_i . a_j =
2 pi delta_ij with a1, a2 the registry's lattice vectors scaled by the lattice constant
(``pes.cell``).  A point as near to two vectors as to each other goes to the one that
half-up rounding of its coordinates (m, n) gives.  Each channel has two pairs of angles,
both in degrees from the surface normal in the frame of the incidence plane (the plane of
the normal and the incidence azimuth, which names it for normal incidence too): the
in-plane angle, atan2(p . e_in, p_z) of the final momentum p (positive on the specular
side), and the out-of-plane angle asin(p . e_out / |p|) (e_out = z x e_in).  The
``elastic`` angles are those of the momentum K_i + G with the incidence energy (None when
|K_i + G| passes the incident wave number: the channel is closed to elastic
scattering); the ``mean`` angles are the mean over the channel's trajectories of their
final angles, with the standard error of the mean.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from ._dyn_integrate import OUTCOMES, TrajectoryResults
from ._dyn_levels import _HBAR_ACTION, KINETIC
from ._dyn_sampling import InitialStates
from .pes import MoleculeSurfacePES

#: What the bins of the scattering channels mean (the rule is stated in the JSON and the tables).
CHANNEL_BINS: Dict[str, str] = {
    "vibrational": "v' = floor(nu + 1/2), nu = action / h - 1/2 (bins [v' - 1/2, v' + 1/2)); "
                   "-1: above what the gas-phase data confine",
    "rotational_parity": "J' keeps the parity p of the initial J (homonuclear: Delta J even): "
                         "J' = p + 2 floor((j - p + 1) / 2), bins [J' - 1, J' + 1), j from L^2 = j (j + 1) hbar^2",
    "rotational_plain": "J' = floor(j + 1/2), bins [J' - 1/2, J' + 1/2), j from L^2 = j (j + 1) hbar^2",
    "diffraction": "(m, n): the nearest G = m b1 + n b2 to Delta K = Delta p_parallel / hbar of the centre of mass "
                   "(b_i . a_j = 2 pi delta_ij); angles in degrees from the normal in the incidence plane's frame: "
                   "elastic from K_i + G at the incidence energy, mean over the channel's trajectories",
}

# columns of a diffraction channel's sums
_COUNT, _IN, _IN2, _OUT, _OUT2 = range(5)
# The angles are summed as integers of this many per degree: integer sums are exact, so
# the result does not depend on the order in which chunks merge (nor on the chunk size).
_ANGLE_QUANTUM = 10**9


def bin_vibrational(nu: Any) -> np.ndarray:
    """Vibrational bins v' = floor(nu + 1/2) of classical vibrational numbers.

    ``nu`` = action / h - 1/2 (the level v has nu = v); a bin holds [v' - 1/2, v' + 1/2).
    NaN (a molecule above what the gas-phase data confine) gives -1.

    Parameters
    ----------
    nu : array_like
        The classical vibrational numbers.

    Returns
    -------
    ndarray of int
        The bins.

    Examples
    --------
    >>> from libvantor import dynamics
    >>> dynamics.bin_vibrational([-0.5, 0.49, 0.5, 1.2, float("nan")]).tolist()
    [0, 0, 1, 1, -1]
    """
    nu = np.asarray(nu, float)
    out = np.full(nu.shape, -1, dtype=np.int64)
    ok = np.isfinite(nu)
    out[ok] = np.floor(nu[ok] + 0.5).astype(np.int64)
    return out


def bin_rotational(j: Any, parity: Optional[int] = None) -> np.ndarray:
    """Rotational bins of classical rotational numbers j (L^2 = j (j + 1) hbar^2).

    Plain binning (``parity`` None): J' = floor(j + 1/2), bins [J' - 1/2, J' + 1/2).
    With the parity p (0 even, 1 odd) kept, as Delta J even demands of a homonuclear
    molecule: J' = p + 2 floor((j - p + 1) / 2), bins [J' - 1, J' + 1), the lowest one
    J' = p taking every j from 0.

    Parameters
    ----------
    j : array_like
        The classical rotational numbers (at least 0).
    parity : {0, 1}, optional
        The parity the bins keep: that of the initial J.

    Returns
    -------
    ndarray of int
        The bins.

    Raises
    ------
    ValueError
        For a parity other than 0, 1 or None.

    Examples
    --------
    >>> from libvantor import dynamics
    >>> dynamics.bin_rotational([0.0, 0.5, 1.0, 1.49, 2.5]).tolist()
    [0, 1, 1, 1, 3]
    >>> dynamics.bin_rotational([0.0, 0.99, 1.0, 2.9, 3.0], parity=0).tolist()
    [0, 0, 2, 2, 4]
    >>> dynamics.bin_rotational([0.0, 1.99, 2.0, 3.99, 4.0], parity=1).tolist()
    [1, 1, 3, 3, 5]
    """
    j = np.asarray(j, float)
    if parity is None:
        return np.asarray(np.floor(j + 0.5), dtype=np.int64)
    if parity not in (0, 1):
        raise ValueError(f"parity must be 0 (even), 1 (odd) or None (plain binning), not {parity!r}")
    return np.asarray(parity + 2 * np.floor((j - parity + 1.0) / 2.0), dtype=np.int64)


def reciprocal_vectors(pes: MoleculeSurfacePES) -> np.ndarray:
    """The reciprocal lattice vectors b1, b2 of the surface (rows, 1/angstrom).

    b_i . a_j = 2 pi delta_ij with a1, a2 the lattice vectors of ``pes.cell`` in angstrom
    (the registry's vectors scaled by the dataset's lattice constant).

    Parameters
    ----------
    pes : MoleculeSurfacePES
        The PES.

    Returns
    -------
    ndarray
        Shape ``(2, 2)``: b1 and b2.

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np
    >>> from libvantor import MoleculeSurfacePES, dynamics, examples
    >>> pes = MoleculeSurfacePES(examples.write_reactive_dataset(os.path.join(tempfile.mkdtemp(), "h2")).path)
    >>> b = dynamics.reciprocal_vectors(pes)
    >>> bool(np.allclose(pes.cell @ b.T, 2 * np.pi * np.eye(2)))
    True
    """
    cell = np.asarray(pes.with_options(length="angstrom").cell, float)
    return 2.0 * math.pi * np.linalg.inv(cell).T


def nearest_reciprocal(dk: Any, reciprocal: Any) -> np.ndarray:
    """The indices (m, n) of the reciprocal-lattice vector m b1 + n b2 nearest to each dk.

    Half-up rounding of the coordinates of dk in the basis b1, b2 gives a first vector; a
    neighbour strictly nearer (by more than rounding) replaces it, so ties keep the
    half-up one.

    Parameters
    ----------
    dk : array_like
        Wave-vector changes, shape ``(n, 2)`` (1/angstrom).
    reciprocal : array_like
        b1 and b2 as rows (:func:`reciprocal_vectors`).

    Returns
    -------
    ndarray of int
        Shape ``(n, 2)``: m and n.

    Examples
    --------
    On a hexagonal lattice the nearest vector is not always the rounded coordinates:

    >>> import numpy as np
    >>> from libvantor import dynamics
    >>> b = 2 * np.pi * np.linalg.inv(np.array([[1.0, 0.0], [0.5, 3 ** 0.5 / 2]])).T
    >>> dynamics.nearest_reciprocal(np.array([[0.55, 0.4], [1.0, 0.0], [0.5, 0.5]]) @ b, b).tolist()
    [[0, 0], [1, 0], [1, 1]]
    """
    b = np.asarray(reciprocal, float)
    dk = np.asarray(dk, float).reshape(-1, 2)
    coords = dk @ np.linalg.inv(b)  # dk = coords @ b
    base = np.floor(coords + 0.5)
    steps = np.array([(i, k) for i in (-1, 0, 1) for k in (-1, 0, 1)], dtype=float)
    candidates = base[:, None, :] + steps[None, :, :]  # (n, 9, 2)
    d2 = (((dk[:, None, :] - candidates @ b) ** 2).sum(axis=-1))
    best = np.argmin(d2, axis=1)
    here = d2[:, 4]  # steps[4] is (0, 0): the half-up vector
    scale = float((b * b).sum())
    nearer = d2[np.arange(len(dk)), best] < here - 1e-12 * scale
    pick = np.where(nearer, best, 4)
    found: np.ndarray = candidates[np.arange(len(dk)), pick].astype(np.int64)
    return found


def _incidence_frame(azimuth: float) -> Tuple[np.ndarray, np.ndarray]:
    """e_in (the incidence azimuth) and e_out = z x e_in, in the surface plane."""
    ph = math.radians(azimuth)
    return np.array([math.cos(ph), math.sin(ph)]), np.array([-math.sin(ph), math.cos(ph)])


def _angles(parallel: np.ndarray, normal: np.ndarray, azimuth: float) -> Tuple[np.ndarray, np.ndarray]:
    """In-plane and out-of-plane angles (degrees) of momenta with these parallel (n, 2) and
    normal (n) parts, in the frame of the incidence plane."""
    e_in, e_out = _incidence_frame(azimuth)
    size = np.sqrt((parallel * parallel).sum(axis=-1) + normal * normal)
    inward = np.degrees(np.arctan2(parallel @ e_in, normal))
    with np.errstate(invalid="ignore", divide="ignore"):
        out = np.degrees(np.arcsin(np.clip((parallel @ e_out) / size, -1.0, 1.0)))
    return inward, out


def tally_chunk(
    pes: MoleculeSurfacePES, states: InitialStates, result: TrajectoryResults, parity: bool = True
) -> Dict[str, Any]:
    """The channel counts of one chunk of trajectories, as plain values (they travel
    between processes): ``states`` {(v', J'): n} and ``diffraction`` {(m, n): [n, sum and
    sum of squares of the in-plane angle, the same of the out-of-plane angle]} over the
    scattered molecules, the angles in integer units of 1e-9 degree (exact sums).

    Parameters
    ----------
    pes : MoleculeSurfacePES
        The PES (for its reciprocal lattice).
    states : InitialStates
        The initial states the trajectories started from.
    result : TrajectoryResults
        What they ended with, the final states computed.
    parity : bool, optional
        Keep the parity of the initial J in the rotational bins (default True).

    Returns
    -------
    dict
        ``states`` and ``diffraction`` as above.

    Examples
    --------
    >>> from libvantor import MoleculeSurfacePES, dynamics, testing
    >>> pes = MoleculeSurfacePES(testing.example_dataset("reactive").path)
    >>> level = dynamics.diatomic_level(pes, 0, 0, mass="H")
    >>> states = dynamics.sample_states(pes, level, 20, energy=0.3, seed=1)
    >>> counts = dynamics.tally_chunk(pes, states, dynamics.run_trajectories(pes, states))
    >>> sum(counts["states"].values()), all(j % 2 == 0 for _, j in counts["states"])
    (20, True)
    """
    scattered = np.flatnonzero(result.outcome == OUTCOMES.index("scattered"))
    v = bin_vibrational(result.v_classical[scattered])
    j = bin_rotational(result.J_classical[scattered], states.level.J % 2 if parity else None)
    pairs, counts = np.unique(np.stack([v, j], axis=1).reshape(-1, 2), axis=0, return_counts=True)
    out_states = {(int(a), int(b)): int(c) for (a, b), c in zip(pairs, counts)}
    # the parallel momentum of the centre of mass: the far field acts along the normal only
    mass = 2.0 * states.level.mass
    before = 0.5 * (states.velocity[scattered, 0, :2] + states.velocity[scattered, 1, :2])
    after = 0.5 * (result.velocity[scattered, 0, :2] + result.velocity[scattered, 1, :2])
    mn = nearest_reciprocal(mass * (after - before) / _HBAR_ACTION, reciprocal_vectors(pes))
    th = np.radians(result.polar[scattered])
    ph = np.radians(result.azimuth[scattered])
    direction = np.stack([np.sin(th) * np.cos(ph), np.sin(th) * np.sin(ph)], axis=1)
    inward, outward = _angles(direction, np.cos(th), states.azimuth)
    q_in = np.rint(inward * _ANGLE_QUANTUM).astype(np.int64).tolist()
    q_out = np.rint(outward * _ANGLE_QUANTUM).astype(np.int64).tolist()
    out_channels: Dict[Tuple[int, int], List[int]] = {}
    for k, (m, n) in enumerate(mn.tolist()):
        sums = out_channels.setdefault((int(m), int(n)), [0] * 5)
        sums[_COUNT] += 1
        sums[_IN] += q_in[k]
        sums[_IN2] += q_in[k] ** 2
        sums[_OUT] += q_out[k]
        sums[_OUT2] += q_out[k] ** 2
    return {"states": out_states, "diffraction": out_channels}


@dataclass
class ChannelTally:
    """The running channel counts of one incidence energy, merged from :func:`tally_chunk`
    in any order: ``states`` {(v', J'): n}, ``diffraction`` {(m, n): sums}.

    Examples
    --------
    >>> from libvantor import dynamics
    >>> tally = dynamics.ChannelTally()
    >>> tally.merge({"states": {(0, 2): 3}, "diffraction": {(0, 0): [3, 0, 0, 0, 0]}})
    >>> tally.merge({"states": {(0, 2): 1, (1, 0): 1}, "diffraction": {}})
    >>> tally.states
    {(0, 2): 4, (1, 0): 1}
    >>> dynamics.ChannelTally.from_json(tally.to_json()) == tally
    True
    """

    states: Dict[Tuple[int, int], int] = field(default_factory=dict)
    diffraction: Dict[Tuple[int, int], List[int]] = field(default_factory=dict)

    def merge(self, chunk: Dict[str, Any]) -> None:
        """Adds the counts of one chunk (:func:`tally_chunk`)."""
        for key, count in chunk["states"].items():
            self.states[key] = self.states.get(key, 0) + int(count)
        for key, sums in chunk["diffraction"].items():
            mine = self.diffraction.setdefault(key, [0] * 5)
            for i, value in enumerate(sums):
                mine[i] += int(value)

    def to_json(self) -> Dict[str, Any]:
        """The counts as plain JSON types (keys written "a,b"), for a file that keeps them."""
        return {
            "states": {f"{a},{b}": c for (a, b), c in sorted(self.states.items())},
            "diffraction": {f"{a},{b}": list(s) for (a, b), s in sorted(self.diffraction.items())},
        }

    @classmethod
    def from_json(cls, data: Dict[str, Any]) -> "ChannelTally":
        """The tally :meth:`to_json` wrote."""
        def key(text: str) -> Tuple[int, int]:
            a, b = text.split(",")
            return int(a), int(b)

        return cls(states={key(k): int(c) for k, c in data["states"].items()},
                   diffraction={key(k): [int(x) for x in s] for k, s in data["diffraction"].items()})


def _probability(count: float, trusted: float) -> Tuple[float, float]:
    """count / trusted and its binomial standard error (NaN without trusted trajectories)."""
    if trusted <= 0:
        return math.nan, math.nan
    p = count / trusted
    return p, math.sqrt(p * (1.0 - p) / trusted)


def _number(value: float) -> Optional[float]:
    return float(value) if math.isfinite(value) else None


def _pair(count: float, trusted: float) -> Dict[str, Optional[float]]:
    p, e = _probability(count, trusted)
    return {"P": _number(p), "stderr": _number(e)}


def _mean(total: int, squares: int, n: int) -> Tuple[float, float]:
    """Mean and its standard error (degrees) from the exact integer sum and sum of squares
    of n angles in units of 1 / _ANGLE_QUANTUM degree."""
    mean = total / n / _ANGLE_QUANTUM
    if n < 2:
        return mean, math.nan
    var = (squares * n - total * total) / (n * (n - 1.0)) / _ANGLE_QUANTUM**2  # exact up to the division
    return mean, math.sqrt(max(var, 0.0) / n)


@dataclass
class ScatteringChannels:
    """State-to-state and diffraction probabilities of a sticking ensemble, per incidence
    energy (``tallies[k]`` at ``energies[k]``, over ``trusted[k]`` trajectories).

    Probabilities are per trusted trajectory, as S0 is: summed over the final states (or
    the diffraction channels) they give the scattering probability.  Each has its binomial
    standard error sqrt(P (1 - P) / N).  The bins are those of :data:`CHANNEL_BINS`
    (``parity`` True: J' keeps the parity of ``J``).

    Examples
    --------
    >>> from libvantor import MoleculeSurfacePES, dynamics, testing
    >>> pes = MoleculeSurfacePES(testing.example_dataset("reactive").path)
    >>> result = dynamics.sticking(pes, [0.3], v=0, J=0, trajectories=20, seed=1, workers=1)
    >>> table = result.channels.state_to_state(0)
    >>> bool(abs(sum(row["P"] for row in table["states"]) - (1.0 - result.sticking[0])) < 1e-12)
    True
    >>> result.channels.diffraction(0)["channels"][0]["m"], result.channels.parity
    (0, True)
    """

    energies: np.ndarray
    v: int
    J: int
    mass: float  # of one atom, u
    polar: float
    azimuth: float
    parity: bool
    reciprocal: np.ndarray  # b1, b2 as rows, 1/angstrom
    tallies: List[ChannelTally]
    trusted: np.ndarray

    @property
    def rotational_rule(self) -> str:
        """The rotational binning in words."""
        return CHANNEL_BINS["rotational_parity" if self.parity else "rotational_plain"]

    def state_to_state(self, k: int) -> Dict[str, Any]:
        """P(v', J' | v, J) at ``energies[k]``: ``states`` rows {v, J, count, P, stderr} in
        order of v' then J', and the sums ``vibrational`` (excitation v' > v, de_excitation
        v' < v, elastic v' = v, unbound v' = -1) and ``rotational`` (excitation J' > J,
        de_excitation J' < J, elastic J' = J, over the bound molecules), each {P, stderr}."""
        n = float(self.trusted[k])
        tally = self.tallies[k].states
        rows = [{"v": v, "J": j, "count": c, **_pair(c, n)} for (v, j), c in sorted(tally.items())]

        def total(test: Any) -> Dict[str, Optional[float]]:
            return _pair(sum(c for (v, j), c in tally.items() if test(v, j)), n)

        return {
            "energy": float(self.energies[k]),
            "trusted": int(self.trusted[k]),
            "scattered": sum(tally.values()),
            "states": rows,
            "vibrational": {
                "excitation": total(lambda v, j: v > self.v),
                "de_excitation": total(lambda v, j: 0 <= v < self.v),
                "elastic": total(lambda v, j: v == self.v),
                "unbound": total(lambda v, j: v < 0),
            },
            "rotational": {
                "excitation": total(lambda v, j: v >= 0 and j > self.J),
                "de_excitation": total(lambda v, j: v >= 0 and j < self.J),
                "elastic": total(lambda v, j: v >= 0 and j == self.J),
            },
        }

    def diffraction(self, k: int) -> Dict[str, Any]:
        """The diffraction channels at ``energies[k]``, most populated first: rows {m, n,
        G (1/angstrom), count, P, stderr, elastic: {in_plane, out_of_plane} or None,
        mean: {in_plane, in_plane_stderr, out_of_plane, out_of_plane_stderr}} (degrees)."""
        n = float(self.trusted[k])
        energy = float(self.energies[k])
        th = math.radians(self.polar)
        e_in, _ = _incidence_frame(self.azimuth)
        # incident wave number (1/angstrom) of the centre of mass, 2 m per molecule
        k_in = math.sqrt(2.0 * (2.0 * self.mass) * energy / KINETIC) / _HBAR_ACTION
        k_par = k_in * math.sin(th) * e_in
        rows: List[Dict[str, Any]] = []
        for (m, n_b), sums in self.tallies[k].diffraction.items():
            g = m * self.reciprocal[0] + n_b * self.reciprocal[1]
            kf = k_par + g
            left = k_in * k_in - float(kf @ kf)
            elastic = None
            if left >= 0.0:
                a, b = _angles(kf[None, :], np.array([math.sqrt(left)]), self.azimuth)
                elastic = {"in_plane": float(a[0]), "out_of_plane": float(b[0])}
            count = sums[_COUNT]
            mean_in, err_in = _mean(sums[_IN], sums[_IN2], count)
            mean_out, err_out = _mean(sums[_OUT], sums[_OUT2], count)
            rows.append({
                "m": m, "n": n_b, "G": [float(g[0]), float(g[1])], "count": int(count), **_pair(count, n),
                "elastic": elastic,
                "mean": {"in_plane": mean_in, "in_plane_stderr": _number(err_in),
                         "out_of_plane": mean_out, "out_of_plane_stderr": _number(err_out)},
            })
        rows.sort(key=lambda row: (-row["count"], row["m"], row["n"]))
        return {"energy": energy, "trusted": int(self.trusted[k]), "channels": rows}

    def to_json(self) -> Dict[str, Any]:
        """``channel_bins`` (the rules), ``reciprocal_vectors``, and per energy
        ``state_to_state`` and ``diffraction`` (:meth:`state_to_state`, :meth:`diffraction`)."""
        return {
            "channel_bins": {"vibrational": CHANNEL_BINS["vibrational"], "rotational": self.rotational_rule,
                             "diffraction": CHANNEL_BINS["diffraction"]},
            "reciprocal_vectors": self.reciprocal.tolist(),
            "state_to_state": [self.state_to_state(k) for k in range(len(self.energies))],
            "diffraction": [self.diffraction(k) for k in range(len(self.energies))],
        }

    def state_table(self, k: int) -> List[str]:
        """The lines of the plain table of P(v', J' | v, J) at ``energies[k]``."""
        s = self.state_to_state(k)
        lines = [f"# state-to-state at Ei = {s['energy']:.4g} eV: P(v', J' | v = {self.v}, J = {self.J}) per trusted "
                 f"trajectory ({s['scattered']} scattered of {s['trusted']})",
                 f"# v': {CHANNEL_BINS['vibrational']}", f"# J': {self.rotational_rule}",
                 f"{'v_':>4} {'J_':>4} {'count':>8} {'P':>9} {'stderr':>9}".replace("_", "'")]
        lines += [f"{row['v']:4d} {row['J']:4d} {row['count']:8d} {_text(row['P'])} {_text(row['stderr'])}"
                  for row in s["states"]]
        for part in ("vibrational", "rotational"):
            lines.append(f"# {part}: " + ", ".join(
                f"{name.replace('_', '-')} {_text(p['P']).strip()} +- {_text(p['stderr']).strip()}"
                for name, p in s[part].items()))
        return lines

    def diffraction_table(self, k: int) -> List[str]:
        """The lines of the plain table of the diffraction channels at ``energies[k]``."""
        d = self.diffraction(k)
        b = self.reciprocal
        lines = [f"# diffraction at Ei = {d['energy']:.4g} eV over {d['trusted']} trusted trajectories: "
                 f"Delta K nearest to G = m b1 + n b2, b1 = ({b[0, 0]:.4f}, {b[0, 1]:.4f}), "
                 f"b2 = ({b[1, 0]:.4f}, {b[1, 1]:.4f}) 1/angstrom",
                 "# angles (degrees) from the normal in the incidence plane's frame: elastic from K_i + G at "
                 "the incidence energy (- when closed), mean over the channel's trajectories",
                 f"{'m':>4} {'n':>4} {'|G|':>8} {'count':>8} {'P':>9} {'stderr':>9} {'in_el':>8} {'out_el':>8} "
                 f"{'in_mean':>8} {'out_mean':>8}"]
        for row in d["channels"]:
            el = row["elastic"]
            lines.append(
                f"{row['m']:4d} {row['n']:4d} {math.hypot(*row['G']):8.4f} {row['count']:8d} {_text(row['P'])} "
                f"{_text(row['stderr'])} " + (f"{el['in_plane']:8.2f} {el['out_of_plane']:8.2f}" if el else
                                              f"{'-':>8} {'-':>8}")
                + f" {row['mean']['in_plane']:8.2f} {row['mean']['out_of_plane']:8.2f}")
        return lines

    def draw_state_to_state(self, axes: Sequence[Any], energies: Sequence[int]) -> Any:
        """Heat maps of P(v', J' | v, J), one per axes, at the energies of these indices
        (J' across, v' up; bound states); returns the last image, for a colour bar."""
        image = None
        top = max([p for k in energies for p in self._grid(k)[2].ravel()] + [1e-12])
        for ax, k in zip(axes, energies):
            vs, js, grid = self._grid(k)
            image = ax.imshow(grid, origin="lower", aspect="auto", cmap="viridis", vmin=0.0, vmax=top,
                              extent=(js[0] - 0.5, js[-1] + 0.5, vs[0] - 0.5, vs[-1] + 0.5))
            ax.set_title(f"$E_i$ = {self.energies[k]:.3g} eV", fontsize=8)
            ax.set_xlabel("$J'$")
            ax.set_ylabel("$v'$")
            ax.set_yticks(vs[:: max(1, math.ceil(len(vs) / 6))])
            ax.set_xticks(js[:: max(1, math.ceil(len(js) / 8))])
        return image

    def _grid(self, k: int) -> Tuple[List[int], List[int], np.ndarray]:
        """v' values, J' values and P on their grid at energy k (bound states)."""
        s = self.state_to_state(k)
        rows = [row for row in s["states"] if row["v"] >= 0]
        vs = list(range(0, max([row["v"] for row in rows] + [self.v]) + 1))
        js = list(range(0, max([row["J"] for row in rows] + [self.J]) + 1))
        grid = np.zeros((len(vs), len(js)))
        for row in rows:
            grid[row["v"], row["J"]] = row["P"] or 0.0
        return vs, js, grid


def _text(value: Optional[float]) -> str:
    return f"{value:9.5f}" if value is not None else f"{'nan':>9}"
