"""Datasets from computed energies, and back.

:func:`build` turns computed single points into a dataset folder:

* an ASE database (``.db``) or an extended XYZ file (``.xyz``, ``.extxyz``) with the
  energy of each structure, read through ASE (the optional extra ``[ase]``);
* or a plain table, CSV (``.csv``) or NumPy (``.npy`` structured array, ``.npz``
  of named columns), of ``site, theta, phi, r, z, energy`` (needs only NumPy).

It classifies every structure by site, orientation, bond length r and height Z
within the stated tolerances, using the symmetry of the surface (a structure may
lie at any site equivalent to a required one), groups the structures into the
cuts of the symmetry, checks that every cut is a complete rectangular grid, takes
the atom-surface cuts from the single-atom structures and the far-field and
isolated-molecule tables from the structures far from the surface, writes the
folder and sets it up with the library to prove that it reads.  Every problem is
reported at once (:class:`DatasetBuildError`), each naming the structure (its
index, or its id in a database) and what is wrong; nothing is written unless the
whole dataset is sound.

:func:`export` writes every tabulated point of a dataset as a structure with its
energy, together with what :func:`build` needs to rebuild the dataset, so that
``build(exported, folder)`` needs no further options.

The format of the folder is described in docs/dataset-format.md.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field
from typing import Any, List, Literal, Mapping, Optional, Sequence, Union

from numpy.typing import ArrayLike

from ._build_ase import _points_from_ase, _recorded_options, _SourceRules
from ._build_assemble import C4V_TOP_TOLERANCE_EV, _assemble, c4v_top_warnings
from ._build_common import (
    _KINDS,
    _TABLE_SUFFIXES,
    ENERGY_UNITS,
    LENGTH_UNITS,
    DatasetBuildError,
    DatasetWarning,
    _Path,
    _Point,
    _Progress,
)
from ._build_options import _gather_options, _metadata_options, _Settings, _settings, read_config
from ._build_table import _points_from_table
from ._build_write import _check_before_reading, _input_files, _write_checked
from ._datasetio import DatasetTables
from ._export import check_files, export, read_files
from ._halfgrid import HalfGridReport, half_grid
from ._suggest import suggest
from ._validate import ValidationReport, validate
from ._validate_common import ElbowBarrier, Errors

__all__ = ["build", "export", "read_config", "read_files", "check_files", "c4v_top_warnings", "DatasetBuildError",
           "DatasetWarning", "BuildResult", "LENGTH_UNITS", "ENERGY_UNITS", "C4V_TOP_TOLERANCE_EV",
           "validate", "half_grid", "suggest", "ValidationReport", "HalfGridReport", "ElbowBarrier", "Errors"]


@dataclass
class BuildResult:
    """What :func:`build` wrote."""

    path: str
    kind: str  # "atom" or "molecule"
    symmetry: str
    structures: int  # structures used
    files: List[str] = field(default_factory=list)


def build(
    source: _Path,
    output: _Path,
    *,
    symmetry: Optional[Literal["C3v", "C4v", "C6v"]] = None,
    lattice_constant: Optional[float] = None,
    layer_spacings: Optional[Union[str, Sequence[float]]] = None,
    numlayers: Optional[int] = None,
    origin: Union[Sequence[float], Literal["auto"]] = (0.0, 0.0, 0.0),
    adsorbate: Optional[Union[str, Sequence[int]]] = None,
    length: Optional[Union[str, int]] = None,
    energy: Optional[Union[str, int]] = None,
    pair_potential: Optional[Union[_Path, ArrayLike]] = None,
    pair_slopes: Optional[Sequence[float]] = None,
    switch: Optional[Sequence[float]] = None,
    far_height: Optional[float] = None,
    smooth: Optional[bool] = None,
    tolerance: float = 1e-3,
    angle_tolerance: float = 0.1,
    energy_tolerance: float = 1e-10,
    info: Optional[Sequence[str]] = None,
    format: Optional[str] = None,
    config: Optional[Union[_Path, Mapping[str, Any]]] = None,
    overwrite: bool = False,
    verify: bool = True,
    progress: Optional[_Progress] = None,
) -> BuildResult:
    """Builds the dataset folder ``output`` from the computed points in ``source``.

    ``source`` is an ASE database or extended XYZ file, or a CSV/NumPy table (see
    the module docstring and docs/dataset-format.md).  Options (also from a TOML
    file ``config``, explicit keywords taking precedence; a file written by
    :func:`export` carries them all):

    * ``symmetry`` ("C3v", "C4v", "C6v"), ``lattice_constant``, ``layer_spacings``
      (from the top down; C3v needs 3, C4v 1) and ``numlayers`` (default: one more
      than the spacings);
    * ``origin``: where the surface origin (a top-layer atom) lies in the frame of
      the structures, or "auto" for the highest non-adsorbate atom of each
      structure; x must run along the first lattice vector;
    * ``adsorbate``: which atoms form the adsorbate, an element symbol (``"H"``) or
      indices; by default every atom of a structure of one or two atoms;
    * ``length``, ``energy``: units of the input, also the units of the files
      written (default angstrom and eV); a file written by :func:`export`
      records them, and its structures (in ångström and eV) are converted back;
    * ``pair_potential``: the pair potential as a table, a file of two columns
      (R, V) or an (n, 2) array, with ``pair_slopes`` (dV/dR at both ends;
      estimated from the end knots when not given);
    * ``far_height``: molecule structures at or above this height of their centre
      form the far-field table, their energy minus that of the isolated molecule
      at the same bond length; ``switch``: (zswitchmin, zswitchmax), by default
      from the lowest far-field height to the top of the lowest cut grid;
    * ``smooth``: the molecule energies are the smooth remainder already;
    * ``tolerance`` (length), ``angle_tolerance`` (degrees), ``energy_tolerance``
      (relative): how close positions, orientations and duplicate energies must be.

    A C4v atom cut whose top energy is not 0 (within :data:`C4V_TOP_TOLERANCE_EV`)
    gives a :class:`DatasetWarning`.

    Isolated-molecule structures are those of two atoms with no periodicity (or,
    in a table, rows without a height).  Raises :class:`DatasetBuildError` with
    every problem; writes nothing then.  An existing ``output`` folder that holds a
    dataset is replaced only with ``overwrite`` (never a symbolic link, a folder
    without a dataset, the working folder or an ancestor of it, or a folder that
    holds an input), checked before the input is read; the new folder is written
    beside it and swapped in once it sets up, and the old one deleted only then.
    Text inputs must be UTF-8 (a byte-order mark is skipped).

    ``progress``, when given, is called as ``progress(done, total)`` while the
    structures are read (rows of a table or a database, bytes of a file), the bulk
    of the work on a large input.
    """
    options = _gather_options(dict(
        symmetry=symmetry, lattice_constant=lattice_constant, layer_spacings=layer_spacings, numlayers=numlayers,
        adsorbate=adsorbate, length=length, energy=energy, pair_potential=pair_potential, pair_slopes=pair_slopes,
        switch=switch, far_height=far_height, smooth=smooth, info=info, format=format,
    ), origin, config)
    source = os.fspath(source)
    output = os.fspath(output)
    if not os.path.isfile(source):
        raise FileNotFoundError(f"{source}: no such file")
    fmt = options.get("format")
    is_table = fmt in ("csv", "npy", "npz") or (fmt is None and source.lower().endswith(_TABLE_SUFFIXES))
    _check_before_reading(source, output, fmt, options, config, overwrite)
    meta = {} if is_table else _recorded_options(source, fmt)
    merged = {**_metadata_options(meta), **options}
    settings = _settings(source, merged, meta, tolerance, angle_tolerance, energy_tolerance)
    problems: List[str] = []
    points = _read_points(source, fmt, is_table, merged, settings, problems, progress)
    usable = _usable_points(points, problems)
    by_kind = {k: [p for p in usable if p.kind == k] for k in _KINDS}
    molecule = bool(by_kind["molecule"] or by_kind["far"] or by_kind["isolated"])
    tables = _assemble(settings, by_kind, molecule, merged, problems)
    if problems:
        raise DatasetBuildError(problems)
    _describe(tables, merged, source)
    files = _write_checked(output, tables, molecule, overwrite, verify, _input_files(source, options, config))
    return BuildResult(output, "molecule" if molecule else "atom", settings.symmetry, len(usable), files)


def _read_points(source: str, fmt: Optional[str], is_table: bool, merged: Mapping[str, Any], s: _Settings,
                 problems: List[str], progress: Optional[_Progress]) -> List[_Point]:
    """The points of the source, a table or a file that ASE reads."""
    if is_table:
        return _points_from_table(source, s.symmetry, s.a, s.far_height, problems, progress)[0]
    return _points_from_ase(source, fmt, merged.get("adsorbate"), merged.get("origin", (0.0, 0.0, 0.0)),
                            s.far_height, s.length_factor, s.energy_factor, problems, progress,
                            _SourceRules(s.symmetry, s.a, s.tol, s.energy_tol, s.smooth))[0]


def _usable_points(points: List[_Point], problems: List[str]) -> List[_Point]:
    """The points whose energy and coordinates are finite; the others are reported."""
    usable = []
    for p in points:
        if not math.isfinite(p.energy):
            problems.append(f"{p.label}: the energy {p.energy!r} is not finite")
            continue
        bad = [n for n, v in (("z", p.z), ("r", p.r), ("x", p.x), ("y", p.y))
               if (n in ("x", "y", "z") and p.kind in ("atom", "molecule", "far") and not math.isfinite(v))
               or (n == "r" and p.kind in ("molecule", "far", "isolated", "pair") and not math.isfinite(v))]
        if bad:
            problems.append(f"{p.label}: no finite {', '.join(bad)}")
            continue
        usable.append(p)
    return usable


def _describe(tables: DatasetTables, merged: Mapping[str, Any], source: str) -> None:
    """The info lines (given, or naming the source) and the displacement of an export."""
    meta_info = merged.get("info")
    if meta_info:
        tables.info = [str(line) for line in (meta_info if not isinstance(meta_info, str) else [meta_info])][:3]
    else:
        tables.info = [f"built by libvantor build from {os.path.basename(source)}"]
    if "displacement" in merged and merged["displacement"]:
        tables.displacement = tuple(merged["displacement"])[:2]
