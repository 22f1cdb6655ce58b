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

The module needs only NumPy.  It gathers the public names of the steps: levels
(``_dyn_levels``), initial states (``_dyn_sampling``), integration and final states
(``_dyn_integrate``), the surface oscillator and electronic friction (``_dyn_bath``),
scattering channels (``_dyn_channels``: state-to-state and
diffraction), ensembles (``_dyn_ensemble``) their results (``_dyn_results``), HDF5 files of results
(``_dyn_hdf5``, which needs h5py only when it writes or reads one),
molecular beams (``_dyn_beam``: :class:`Beam`, :func:`beam_sticking`) and the erf fits of
sticking curves with the efficacies from them (``_dyn_fit``: :func:`fit_sticking`,
:func:`efficacy`; these need SciPy).

Examples
--------
The workflow on the reactive example dataset, in a temporary folder:

>>> import os, tempfile
>>> from libvantor import MoleculeSurfacePES, dynamics, examples
>>> pes = MoleculeSurfacePES(examples.write_reactive_dataset(os.path.join(tempfile.mkdtemp(), "h2")).path)
>>> level = dynamics.diatomic_level(pes, 0, 0, mass="H")
>>> states = dynamics.sample_states(pes, level, 20, energy=0.6, seed=1)
>>> dynamics.run_trajectories(pes, states).counts()
{'dissociated': 12, 'scattered': 8, 'trapped': 0, 'left_data': 0, 'failed': 0}
>>> dynamics.sticking(pes, [0.2, 1.5], v=0, J=0, trajectories=50, seed=1, workers=1).sticking.tolist()
[0.0, 0.98]
"""

from __future__ import annotations

from ._dyn_bath import BathRecord, SurfaceOscillator, friction_at
from ._dyn_beam import (
                            BOLTZMANN,
                            NUCLEAR_SPIN_WEIGHTS,
                            POPULATION_THRESHOLD,
                            Beam,
                            BeamAverage,
                            BeamInterrupted,
                            BeamResult,
                            Populations,
                            beam_average,
                            beam_coefficients,
                            beam_populations,
                            beam_sticking,
                            boltzmann_populations,
                            spin_weights_for,
)
from ._dyn_channels import (
                            CHANNEL_BINS,
                            ChannelTally,
                            ScatteringChannels,
                            bin_rotational,
                            bin_vibrational,
                            nearest_reciprocal,
                            reciprocal_vectors,
                            tally_chunk,
)
from ._dyn_ensemble import (
                            CHUNK_LIMIT,
                            ENERGIES_LIMIT,
                            EXECUTORS,
                            MAX_TRAJECTORIES,
                            ROWS_LIMIT,
                            STEPS_LIMIT,
                            TRAJECTORIES_LIMIT,
                            StickingInterrupted,
                            available_threads_for,
                            sticking,
)
from ._dyn_fit import Efficacy, FitError, StickingFit, binomial_floor, efficacy, fit_sticking
from ._dyn_hdf5 import COLUMNS, ROW_BLOCK, ResultsFile, ResultsWriter, read_results
from ._dyn_integrate import (
                            FRAMES_LIMIT,
                            MAX_ENERGY_ERROR,
                            OUTCOMES,
                            RecordedFrames,
                            TrajectoryResults,
                            default_time_step,
                            final_states,
                            run_trajectories,
)
from ._dyn_levels import HBAR, KINETIC, MASSES, DiatomicLevel, GasPhase, atomic_mass, diatomic_level
from ._dyn_paired import PairedStickingResult, paired_sticking
from ._dyn_results import HISTOGRAM_BINS, StickingResult
from ._dyn_sampling import InitialStates, sample_states, trajectory_uniforms
from ._dyn_schedule import s0_error

__all__ = [
    "paired_sticking",
    "PairedStickingResult",
    "OUTCOMES",
    "MASSES",
    "HBAR",
    "KINETIC",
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
    "MAX_TRAJECTORIES",
    "EXECUTORS",
    "sticking",
    "s0_error",
    "trajectory_uniforms",
    "available_threads_for",
    "CHANNEL_BINS",
    "ChannelTally",
    "ScatteringChannels",
    "bin_rotational",
    "bin_vibrational",
    "nearest_reciprocal",
    "reciprocal_vectors",
    "tally_chunk",
    "BOLTZMANN",
    "NUCLEAR_SPIN_WEIGHTS",
    "POPULATION_THRESHOLD",
    "Beam",
    "Populations",
    "boltzmann_populations",
    "beam_populations",
    "spin_weights_for",
    "BeamAverage",
    "beam_coefficients",
    "beam_average",
    "BeamResult",
    "BeamInterrupted",
    "beam_sticking",
    "StickingFit",
    "FitError",
    "fit_sticking",
    "binomial_floor",
    "Efficacy",
    "efficacy",
    "ResultsWriter",
    "ResultsFile",
    "read_results",
    "COLUMNS",
    "ROW_BLOCK",
    "RecordedFrames",
    "FRAMES_LIMIT",
    "SurfaceOscillator",
    "BathRecord",
    "friction_at",
]
