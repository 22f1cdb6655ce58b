"""Barriers of dissociation: minimum-energy paths on elbow cuts and saddles of the full PES.

The elbow plot of a molecule-surface PES is the cut E(r, Z) at a site and bond
orientation.  :func:`elbow_barrier` finds its minimum-energy path (the simplified string
method) from the gas-phase minimum to the dissociated end and the saddle on it (a
minimum-mode-following Newton search); :func:`cut_barriers` does so for every required
cut of the dataset, the table of barrier heights per site and orientation;
:func:`refine_saddle` refines the best of them into a saddle of the full
six-dimensional PES.  :func:`energy_map` and :func:`barrier_map` give the energy and the
elbow barrier over the surface cell.  Positions are in angstrom, energies in eV, angles
in degrees, whatever the units of the PES object; barrier heights are relative to the
gas-phase minimum far from the surface (:func:`gas_phase_minimum`: the least energy over
bond lengths at the top of the data's heights, where the far field has ended).

The module needs only NumPy.  Its names are defined in ``libvantor._barrier``.

Examples
--------
>>> import os, tempfile
>>> from libvantor import MoleculeSurfacePES, barriers, examples
>>> pes = MoleculeSurfacePES(examples.write_reactive_dataset(os.path.join(tempfile.mkdtemp(), "h2")).path)
>>> hollow = barriers.elbow_barrier(pes, "hcp", theta=90.0, phi=0.0)
>>> hollow.maximum, round(hollow.barrier, 2)
('saddle', 0.4)
"""

from __future__ import annotations

from . import _barrier
from ._barrier import *  # noqa: F401,F403  (the public names, those of its __all__)

__all__ = list(_barrier.__all__)
