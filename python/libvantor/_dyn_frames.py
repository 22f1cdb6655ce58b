"""Trajectories to look at: a few trajectories of each outcome of an ensemble, chosen by
the seed, written as extended-XYZ frames (``qct --keep N --trajectories-out FILE``).

:class:`TrajectoryKeeper` is a sink of :func:`sticking`: it sees the outcome of every
trajectory as the chunks finish and keeps, for each incidence energy and outcome, the N
trajectories whose key, a hash of (seed, energy index, trajectory index), is smallest:
a random choice that depends on the seed alone, never on the order in which the chunks
finish, in memory of N indices per energy and outcome.  At the end it runs the chosen
trajectories again with their frames recorded (every trajectory has its own random
stream, so the second run is the first, bit for bit) and writes them with
:func:`write_extxyz`.
"""

from __future__ import annotations

import math
from typing import IO, Any, Dict, List, Mapping, Sequence, Tuple

import numpy as np

from ._dyn_integrate import OUTCOMES, RecordedFrames, TrajectoryResults, run_trajectories
from ._dyn_levels import KINETIC, diatomic_level
from ._dyn_sampling import _states_of, trajectory_uniforms
from ._files import replace_file
from .pes import MoleculeSurfacePES

#: The most trajectories :class:`TrajectoryKeeper` keeps per incidence energy and outcome.
KEEP_LIMIT = 100

_MIX = (0x9E3779B97F4A7C15, 0xBF58476D1CE4E5B9, 0x94D049BB133111EB)


def trajectory_keys(seed: int, energy_index: int, trajectories: np.ndarray) -> np.ndarray:
    """The keys (uint64) by which :class:`TrajectoryKeeper` chooses: a 64-bit mix of the
    seed, the energy index and each trajectory index (the finalizer of splitmix64)."""
    x = np.asarray(trajectories, dtype=np.uint64).copy()
    with np.errstate(over="ignore"):
        x *= np.uint64(_MIX[2])
        x ^= np.full_like(x, seed % 2**64) * np.uint64(_MIX[0])
        x ^= np.full_like(x, energy_index) * np.uint64(_MIX[1])
        x ^= x >> np.uint64(30)
        x *= np.uint64(_MIX[1])
        x ^= x >> np.uint64(27)
        x *= np.uint64(_MIX[2])
        x ^= x >> np.uint64(31)
    return x


class TrajectoryKeeper:
    """Keeps ``keep`` trajectories of each outcome and incidence energy of an ensemble and
    writes them, frames recorded every ``every`` steps, to an extended-XYZ file.

    Parameters
    ----------
    path : str
        The file to write (checked by the caller; written under a temporary name and
        renamed into place).
    pes : MoleculeSurfacePES
        The PES of the ensemble.
    energies : sequence of float
        The incidence energies of the ensemble, in its order.
    seed : int
        The seed of the ensemble: it chooses the trajectories.
    keep : int
        Trajectories per energy and outcome (1 to :data:`KEEP_LIMIT`).
    every : int
        Steps between two frames.
    symbol : str
        The chemical symbol written for both atoms.
    threads : int
        Threads of the second run.
    """

    def __init__(self, path: str, pes: MoleculeSurfacePES, energies: Sequence[float], seed: int, keep: int,
                 every: int, symbol: str = "H", threads: int = 1) -> None:
        if not 1 <= keep <= KEEP_LIMIT:
            raise ValueError(f"keep must be 1 to {KEEP_LIMIT} trajectories per energy and outcome, not {keep}")
        self.path, self.pes, self.keep, self.every = path, pes, keep, every
        self.energies = [float(e) for e in energies]
        self.symbol, self.threads = symbol, threads
        self.seed = seed
        # (energy index, outcome code) -> (keys, trajectory indices), at most `keep` of each
        self.kept: Dict[Tuple[int, int], Tuple[np.ndarray, np.ndarray]] = {}

    def add(self, energy_index: int, first: int, columns: Mapping[str, np.ndarray]) -> None:
        """Takes the outcomes of trajectories ``first ..`` of one energy."""
        outcome = np.asarray(columns["outcome"])
        index = np.arange(first, first + len(outcome), dtype=np.int64)
        keys = trajectory_keys(self.seed, energy_index, index)
        for code in np.unique(outcome):
            mine = outcome == code
            old_keys, old_index = self.kept.get((energy_index, int(code)), (keys[:0], index[:0]))
            all_keys = np.concatenate([old_keys, keys[mine]])
            all_index = np.concatenate([old_index, index[mine]])
            order = np.lexsort((all_index, all_keys))[: self.keep]
            self.kept[(energy_index, int(code))] = (all_keys[order], all_index[order])

    def chosen(self, energy_index: int) -> List[Tuple[int, int]]:
        """The kept (outcome code, trajectory index) of one energy, by outcome, then key."""
        return [(code, int(i)) for code in range(len(OUTCOMES))
                for i in self.kept.get((energy_index, code), (None, np.zeros(0, dtype=np.int64)))[1]]

    def finish(self, result: Any) -> None:
        """Runs the kept trajectories of the energies of ``result`` (a
        :class:`StickingResult`) again, recording them, and writes the file."""
        finished = {float(e) for e in result.energies}

        def write(name: str) -> None:
            with open(name, "w", encoding="utf-8", newline="\n") as fh:
                for k, energy in enumerate(self.energies):
                    chosen = self.chosen(k)
                    if energy not in finished or not chosen:
                        continue
                    res = rerun(self.pes, result, k, energy, [i for _, i in chosen], self.every, self.threads)
                    assert res.frames is not None
                    for slot, (_, i) in enumerate(chosen):
                        info = {"trajectory": i, "energy_index": k, "Ei": energy,
                                "outcome": OUTCOMES[int(res.outcome[slot])]}
                        write_extxyz(fh, self.pes, res.frames, slot, result.mass, self.symbol, info)

        replace_file(self.path, write)

    def abort(self) -> None:
        """Nothing was written yet: nothing to remove."""


def rerun(pes: MoleculeSurfacePES, result: Any, energy_index: int, energy: float, trajectories: Sequence[int],
          every: int, threads: int = 1) -> TrajectoryResults:
    """Runs trajectories of an ensemble again, from their own random streams, recording
    all of them every ``every`` steps: what the ensemble ran, bit for bit."""
    level = diatomic_level(pes, result.v, result.J, mass=result.mass)
    u = np.concatenate([trajectory_uniforms(result.seed, energy_index, i, 1) for i in trajectories])
    states = _states_of(pes, level, u, energy, result.polar, result.azimuth, result.mJ, result.z0)
    bound = result.max_energy_error_bound
    return run_trajectories(pes, states, dt=result.dt, max_time=result.max_time, r_diss=result.r_dissociation,
                            threads=threads, max_energy_error=None if math.isinf(bound) else bound,
                            record=list(range(len(trajectories))), record_every=every)


def write_extxyz(fh: IO[str], pes: MoleculeSurfacePES, frames: RecordedFrames, slot: int, mass: float,
                 symbol: str, info: Mapping[str, Any]) -> None:
    """Writes the frames of one recorded trajectory as extended-XYZ frames: the surface
    cell (the two lattice vectors and a vertical third, periodic along the first two),
    the potential ``energy`` (eV), the ``time`` (fs), the masses (u) and momenta (in
    ASE's units, so that ASE gives the velocities back) of both atoms, and ``info``."""
    a1, a2 = pes.with_options(length="angstrom").cell
    height = 2.0 * max(1.0, float(np.max(frames.xyz[slot, : frames.count[slot], :, 2], initial=1.0)))
    lattice = " ".join(f"{x:.10g}" for x in (a1[0], a1[1], 0.0, a2[0], a2[1], 0.0, 0.0, 0.0, height))
    extra = " ".join(f"{key}={_text(value)}" for key, value in info.items())
    to_ase = math.sqrt(KINETIC)  # angstrom/fs in angstrom per ASE's time unit, sqrt(u angstrom^2 / eV)
    times = frames.time
    for f in range(int(frames.count[slot])):
        fh.write(f"2\nLattice=\"{lattice}\" Properties=species:S:1:pos:R:3:masses:R:1:momenta:R:3 "
                 f"energy={frames.energy[slot, f]:.12g} time={times[f]:.6g} frame={f} pbc=\"T T F\" {extra}\n")
        for atom in range(2):
            p = frames.xyz[slot, f, atom]
            m = mass * frames.velocity[slot, f, atom] * to_ase
            fh.write(f"{symbol} {p[0]:.12g} {p[1]:.12g} {p[2]:.12g} {mass:.10g} {m[0]:.12g} {m[1]:.12g} "
                     f"{m[2]:.12g}\n")


def _text(value: Any) -> str:
    if isinstance(value, str):
        return value if value and all(c.isalnum() or c in "_-." for c in value) else '"' + value + '"'
    return f"{value:.10g}" if isinstance(value, float) else str(value)


def element_symbol(mass_name: str) -> str:
    """The chemical symbol of a mass given by name: H for its isotopes D and T, the name of
    another element as written (``X``, ASE's unknown element, for a mass in u)."""
    name = mass_name.strip()
    if name.upper() in ("H", "D", "T"):
        return "H"
    if name.isalpha():
        return name[0].upper() + name[1:].lower()
    return "X"
