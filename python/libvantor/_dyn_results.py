"""Results of sticking ensembles: :class:`StickingResult`, its JSON summary and the bins
of the final-state histograms of scattered molecules.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

import numpy as np

from ._dyn_channels import ScatteringChannels
from ._dyn_hdf5 import ResultsWriter
from ._dyn_integrate import OUTCOMES
from ._facts import VERSION

# Bins of the final-state histograms of scattered molecules.
_ENERGY_BIN = 0.05  # eV
_ANGLE_BIN = 5.0  # degrees

#: What the keys of the final-state histograms of scattered molecules mean.
HISTOGRAM_BINS: Dict[str, str] = {
    "vibrational": "final v: floor of the classical action / h (-1: above what the gas-phase data confine)",
    "rotational": "final J: j rounded, from L^2 = j (j + 1) hbar^2",
    "vib_rot": "final (v, J), written 'v,J'",
    "translational_energy": f"lower edge (eV) of a {_ENERGY_BIN:g} eV bin of the final translational energy",
    "polar": f"lower edge (degrees) of a {_ANGLE_BIN:g} degree bin of the final polar angle from the surface normal",
}


def _histogram(values: np.ndarray) -> Dict[int, int]:
    keys, counts = np.unique(values, return_counts=True)
    return {int(k): int(c) for k, c in zip(keys, counts)}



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
    in words.  ``channels`` holds the state-to-state and diffraction probabilities
    (:class:`ScatteringChannels`).  ``partial`` is True when the run was interrupted: ``energies`` then holds
    the incidence energies whose trajectories had all finished, ``unfinished`` the others.
    ``trajectories_per_energy[k]`` is the trajectories run at ``energies[k]``: all
    ``trajectories`` with a fixed count; with a target error ``target_stderr`` at most
    ``trajectories`` (the most per energy), and ``reached_target[k]`` says whether the
    error of S0 got to the target there (None without a target).  ``checkpoint`` is the
    file every finished chunk was recorded in (None without one).

    Examples
    --------
    >>> from libvantor import MoleculeSurfacePES, dynamics, testing
    >>> pes = MoleculeSurfacePES(testing.example_dataset("reactive").path)
    >>> result = dynamics.sticking(pes, [0.2, 1.5], v=0, J=0, trajectories=50, seed=1, workers=1)
    >>> result.sticking.tolist(), result.trusted.tolist(), result.partial
    ([0.0, 0.98], [50, 50], False)
    >>> result.counts["dissociated"].tolist()
    [0, 49]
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
    channels: Optional[ScatteringChannels] = None
    # a run to a target error (sticking's target_stderr) and its checkpoint
    trajectories_per_energy: Optional[np.ndarray] = None
    target_stderr: Optional[float] = None
    reached_target: Optional[np.ndarray] = None
    checkpoint: Optional[str] = None
    surroundings: Optional[Dict[str, Any]] = None  # the surface oscillator and electronic friction (None: frozen)
    # per energy, the mean energy (eV) a trusted trajectory gave the lattice and the electrons (None: frozen)
    bath_energy: Optional[Dict[str, np.ndarray]] = None

    @property
    def max_energy_error(self) -> float:
        """The largest energy error (eV) over all incidence energies (0 with none)."""
        return float(self.max_energy_errors.max()) if len(self.max_energy_errors) else 0.0

    def to_hdf5(self, path: str, overwrite: bool = False) -> None:
        """Writes the result to an HDF5 file (needs h5py): the summary of :meth:`to_json`
        as attributes and datasets, and the rows kept with ``rows=True`` (the rows of a
        run that gave :func:`sticking` ``h5=`` hold more: the initial and final states).

        The file is written under a temporary name beside ``path`` and renamed into
        place; an existing file is replaced only with ``overwrite``.  Read it with
        :func:`read_results`.

        Parameters
        ----------
        path : str
            The file to write.
        overwrite : bool, optional
            Replace an existing file.

        See :func:`read_results` for an example.
        """
        _to_hdf5(self, path, overwrite)

    def to_json(self) -> Dict[str, Any]:
        """The summary as plain JSON types (energies in eV), with the scattering channels
        (``channel_bins``, ``reciprocal_vectors``, ``state_to_state``, ``diffraction``).

        Returns
        -------
        dict
            Lists, numbers, text and None (for NaN or infinity), ready for ``json.dumps``.

        Examples
        --------
        >>> import os, tempfile
        >>> from libvantor import MoleculeSurfacePES, dynamics, examples
        >>> dataset = examples.write_reactive_dataset(os.path.join(tempfile.mkdtemp(), "h2"))
        >>> pes = MoleculeSurfacePES(dataset.path)
        >>> import json
        >>> result = dynamics.sticking(pes, [0.2], v=0, J=0, trajectories=10, seed=1, workers=1)
        >>> summary = json.loads(json.dumps(result.to_json()))
        >>> summary["energies"], summary["trajectories"]
        ([0.2], 10)
        """
        out = {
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
            "trajectories_per_energy": [int(n) for n in self.trajectories_per_energy]
            if self.trajectories_per_energy is not None else [self.trajectories] * len(self.energies),
            "target_stderr": self.target_stderr,
            "reached_target": None if self.reached_target is None else [bool(r) for r in self.reached_target],
            "libvantor_version": VERSION,
            "surroundings": self.surroundings,
            "bath_energy": None if self.bath_energy is None else {
                name: [_json_number(float(x)) for x in values] for name, values in self.bath_energy.items()},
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
        if self.channels is not None:
            out.update(self.channels.to_json())
        return out


def _to_hdf5(result: StickingResult, path: str, overwrite: bool) -> None:
    writer = ResultsWriter(path, overwrite)
    try:
        for k, rows in enumerate(result.rows or []):
            writer.add(k, 0, rows)
    except BaseException:
        writer.abort()
        raise
    writer.finish(result)


def _json_number(value: float) -> Optional[float]:
    """A float for JSON: None for NaN or infinity (no trusted trajectory, no bound)."""
    value = float(value)
    return value if math.isfinite(value) else None


@dataclass
class PairedStickingResult:
    """S0 on two surfaces from the same initial states, and their paired difference.

    ``sticking`` and ``stderr`` are (first, second) per energy over each surface's trusted
    trajectories (those that did not fail); ``difference`` is first minus second over the
    trajectories trusted on both (``pairs``), ``paired_stderr`` its standard error
    sqrt(var(d) / pairs), ``unpaired_stderr`` the error the difference would have from two
    independent runs, sqrt(stderr_1**2 + stderr_2**2); ``changed`` is the fraction of all
    trajectories whose outcome differs.
    """

    energies: np.ndarray
    datasets: List[str]
    sticking: np.ndarray  # (2, n_energies)
    stderr: np.ndarray
    counts: List[Dict[str, np.ndarray]]  # per surface, outcome name -> count per energy
    pairs: np.ndarray
    difference: np.ndarray
    paired_stderr: np.ndarray
    unpaired_stderr: np.ndarray
    changed: np.ndarray
    trajectories: int
    v: int
    J: int
    mass: float
    seed: int
    conventions: Dict[str, Any] = field(default_factory=dict)

    def to_json(self) -> Dict[str, Any]:
        """A JSON-ready dictionary of the result."""
        def floats(a: Any) -> List[Optional[float]]:
            return [None if not math.isfinite(x) else float(x) for x in np.asarray(a, float).ravel()]

        return {
            "energies": floats(self.energies), "datasets": self.datasets,
            "sticking": [floats(s) for s in self.sticking], "stderr": [floats(s) for s in self.stderr],
            "counts": [{k: [int(x) for x in v] for k, v in c.items()} for c in self.counts],
            "pairs": [int(x) for x in self.pairs], "difference": floats(self.difference),
            "paired_stderr": floats(self.paired_stderr), "unpaired_stderr": floats(self.unpaired_stderr),
            "changed": floats(self.changed), "trajectories": self.trajectories, "v": self.v, "J": self.J,
            "mass": self.mass, "seed": self.seed, "conventions": self.conventions,
        }
