"""How good is a PES: its errors against held-out ab-initio points, by region and by cut.

:func:`validate` evaluates the PES at points that were not used to build it and reports the
errors of the energies (and of the forces, where the points have them): overall, per region
of the elbow (near the lowest barrier, the entrance channel, the repulsive wall, past the
barrier; see :mod:`libvantor._validate_common`), per height band and per nearest tabulated
cut, with the worst points and every point that lies outside the data.  :func:`suggest`
turns a validation (and a half-grid comparison) into places where new points would help.

Every energy is in the energy unit of the points and every length in their length unit:
those of the dataset's files for a table, ångström and eV for a file that ASE reads.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from ._build_common import _TABLE_SUFFIXES, _Path, _Progress
from ._validate_common import (
    ATOM_REGIONS,
    REGIONS,
    ElbowBarrier,
    Errors,
    _bands,
    _cuts,
    _errors,
    _factor_of,
    _internal,
    _nearest_cut,
    _regions,
    elbow_barriers,
)

__all__ = ["ValidationReport", "validate", "plot_validation"]

#: Most points listed as the worst.
LISTED_LIMIT = 10_000


# ---- the held-out points ------------------------------------------------------------------


@dataclass
class _Points:
    """Geometries with reference energies (and forces), in the units of the evaluation ``units``."""

    labels: List[str]
    xyz: np.ndarray  # (n, 2, 3) for a molecule, (n, 3) for an atom
    energy: np.ndarray
    forces: np.ndarray  # the shape of xyz; NaN where a point has none
    units: Tuple[str, str]
    skipped: List[str] = field(default_factory=list)  # points that are not geometries above the surface


def _points_from_arrays(points: Mapping[str, Any], molecule: bool, units: Tuple[str, str]) -> _Points:
    """Points given as arrays: ``xyz`` ((n, 2, 3) or (n, 3)), ``energy`` (n) and optionally
    ``forces`` and ``labels``."""
    shape = (2, 3) if molecule else (3,)
    xyz = np.asarray(points["xyz"], float)
    if xyz.shape[1:] != shape:
        raise ValueError(f"points['xyz'] has the shape {xyz.shape}; expected (n, {', '.join(map(str, shape))})")
    energy = np.asarray(points["energy"], float).reshape(-1)
    if energy.shape[0] != xyz.shape[0]:
        raise ValueError(f"points['energy'] has {energy.shape[0]} values for {xyz.shape[0]} geometries")
    forces = np.full(xyz.shape, np.nan)
    if points.get("forces") is not None:
        forces = np.asarray(points["forces"], float).reshape(xyz.shape)
    labels = [str(x) for x in points.get("labels", [f"point {k + 1}" for k in range(len(energy))])]
    return _Points(labels, xyz, energy, forces, units)


def _points_from_table(path: str, pes: Any, units: Tuple[str, str], far_height: Optional[float]) -> _Points:
    """The rows of a CSV or NumPy table that ``build`` reads, as geometries."""
    from ._build_common import DatasetBuildError
    from ._build_table import _points_from_table as read

    problems: List[str] = []
    ev = pes.with_options(length=units[0], energy=units[1])
    pts = read(path, pes.symmetry, ev.lattice_constant, far_height, problems)[0]
    if problems:
        raise DatasetBuildError(problems)
    return _geometries(pts, hasattr(pes, "r_range"), units)


def _geometries(pts: Sequence[Any], molecule: bool, units: Tuple[str, str]) -> _Points:
    """The geometries of the builder's points; the isolated molecule and pair-potential points are
    skipped (they are not above the surface)."""
    labels, xyz, energy, skipped = [], [], [], []
    want = ("molecule", "far") if molecule else ("atom",)
    for p in pts:
        if p.kind not in want:
            skipped.append(f"{p.label} ({p.kind})")
            continue
        centre = np.array([p.x, p.y, p.z])
        if molecule:
            half = 0.5 * p.r * np.asarray(p.direction, float)
            xyz.append(np.stack([centre - half, centre + half]))
        else:
            xyz.append(centre)
        labels.append(p.label)
        energy.append(float(p.given) if p.given is not None else float(p.energy))
    shape = (0, 2, 3) if molecule else (0, 3)
    arr = np.asarray(xyz, float).reshape((-1,) + shape[1:]) if xyz else np.zeros(shape)
    return _Points(labels, arr, np.asarray(energy, float), np.full(arr.shape, np.nan), units, skipped)


def _points_from_ase(path: str, fmt: Optional[str], molecule: bool, adsorbate: Any, origin: Any) -> _Points:
    """The structures of a file that ASE reads (ångström, eV), with their forces where they have them."""
    from ._build_ase import _adsorbate_positions, _ase_images, _select

    want = 2 if molecule else 1
    labels, xyz, energy, forces, skipped = [], [], [], [], []
    for label, atoms, info, e, f in _ase_images(path, fmt):
        kind = str(info.get("vantor_kind", "")).lower()
        picked = _select(atoms, adsorbate)
        if picked is None or len(picked) != want or kind in ("isolated", "pair", "far" if not molecule else "-"):
            skipped.append(f"{label} ({kind or f'{len(atoms)} atoms'})")
            continue
        if len(atoms) == len(picked) and not any(atoms.pbc) and molecule and kind != "molecule":
            skipped.append(f"{label} (isolated)")  # no surface: the isolated molecule
            continue
        if e is None:
            raise ValueError(f"{path}: {label} has no energy")
        pos = _adsorbate_positions(np.asarray(atoms.get_positions(), float), picked, origin, 1.0)
        labels.append(label)
        xyz.append(pos if molecule else pos[0])
        energy.append(float(e))
        if f is not None:
            fa = np.asarray(f, float)[picked]
            forces.append(fa if molecule else fa[0])
        else:
            forces.append(np.full((2, 3) if molecule else (3,), np.nan))
    shape = (0, 2, 3) if molecule else (0, 3)
    arr = np.asarray(xyz, float) if xyz else np.zeros(shape)
    far = np.asarray(forces, float) if forces else np.zeros(shape)
    return _Points(labels, arr, np.asarray(energy, float), far, ("angstrom", "eV"), skipped)


def _read_points(pes: Any, points: Any, *, format: Optional[str], adsorbate: Any, origin: Any,
                 far_height: Optional[float], length: Optional[str], energy: Optional[str]) -> _Points:
    molecule = hasattr(pes, "r_range")
    data_units = pes.data_units
    units = (length or data_units[0], energy or data_units[1])
    if isinstance(points, Mapping):
        return _points_from_arrays(points, molecule, units)
    path = os.fspath(points)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"{path}: no such file")
    is_table = format in ("csv", "npy", "npz") or (format is None and path.lower().endswith(_TABLE_SUFFIXES))
    if is_table:
        return _points_from_table(path, pes, units, far_height)
    if length is not None or energy is not None:
        raise ValueError("length= and energy= are the units of a table; a file that ASE reads is in ångström and eV")
    return _points_from_ase(path, format, molecule, adsorbate, origin)


# ---- the report -----------------------------------------------------------------------------------


@dataclass
class ValidationReport:
    """What :func:`validate` found.  Errors are the PES minus the reference (ab-initio) energy."""

    dataset: str
    points: str
    units: Tuple[str, str]  # length, energy of every number below
    count: int  # points read that are geometries above the surface
    evaluated: int
    overall: Errors
    regions: Dict[str, Errors]
    height_bands: Dict[str, Errors]
    cuts: Dict[str, Errors]
    worst: List[Dict[str, Any]]
    outside: List[str]  # labels of the points outside the data
    skipped: List[str]  # points that are not geometries above the surface (isolated molecule, pair)
    barrier: Optional[ElbowBarrier]
    conventions: Dict[str, Any]
    # per evaluated point, for plots and the suggestions: label, height, region, cut, reference, error
    table: Dict[str, np.ndarray] = field(default_factory=dict, repr=False)

    def to_json(self) -> Dict[str, Any]:
        """A JSON-ready dictionary of the report (without the per-point table)."""
        return {
            "dataset": self.dataset, "points": self.points,
            "units": {"length": self.units[0], "energy": self.units[1]},
            "count": self.count, "evaluated": self.evaluated,
            "outside": {"count": len(self.outside), "points": self.outside},
            "skipped": {"count": len(self.skipped), "points": self.skipped},
            "overall": self.overall.to_json(),
            "regions": {k: v.to_json() for k, v in self.regions.items()},
            "height_bands": {k: v.to_json() for k, v in self.height_bands.items()},
            "cuts": {k: v.to_json() for k, v in self.cuts.items()},
            "worst": self.worst,
            "barrier": None if self.barrier is None else self.barrier.to_json(),
            "conventions": self.conventions,
        }

    def summary(self) -> str:
        """The report as a plain table."""
        e = self.units[1]
        lines = [f"{self.dataset} against {self.points}: {self.evaluated} of {self.count} points evaluated, "
                 f"{len(self.outside)} outside the data, {len(self.skipped)} not above the surface "
                 f"(energies in {e}; error = PES - reference)"]
        if self.barrier is not None:
            b = self.barrier
            lines.append(f"lowest barrier: {b.height:.4f} {e} above the gas-phase minimum at {b.cut} "
                         f"(r = {b.r:.3f}, Z = {b.z:.3f} {self.units[0]})")
        lines.append(f"{'group':<24} {'points':>7} {'rms':>10} {'mean':>10} {'max':>10}"
                     f" {'force rms':>10} {'force max':>10}")
        groups = [("all", self.overall)] + [(f"region {k}", v) for k, v in self.regions.items()] \
            + [(f"Z in {k}", v) for k, v in self.height_bands.items()] \
            + [(f"cut {k}", v) for k, v in self.cuts.items()]
        for name, s in groups:
            lines.append(f"{name:<24} {s.count:>7} {_fmt(s.rms)} {_fmt(s.mean)} {_fmt(s.max)}"
                         f" {_fmt(s.force_rms)} {_fmt(s.force_max)}")
        if self.worst:
            lines.append("worst points:")
            for w in self.worst[:10]:
                bond = "" if w.get("r") is None else f", r = {w['r']:.3f}"
                lines.append(f"  {w['label']}: error {w['error']:+.5f} ({w['region']}, near {w['cut']}, "
                             f"Z = {w['z']:.3f}{bond})")
        if self.outside:
            shown = "; ".join(self.outside[:5]) + ("; ..." if len(self.outside) > 5 else "")
            lines.append(f"outside the data: {shown}")
        return "\n".join(lines)


def _fmt(x: float) -> str:
    return f"{x:>10.5f}" if math.isfinite(x) else f"{'-':>10}"


def validate(
    pes: Any,
    points: Union[_Path, Mapping[str, Any]],
    *,
    format: Optional[str] = None,
    adsorbate: Optional[Union[str, Sequence[int]]] = None,
    origin: Union[Sequence[float], str] = (0.0, 0.0, 0.0),
    far_height: Optional[float] = None,
    length: Optional[str] = None,
    energy: Optional[str] = None,
    window: Optional[float] = None,
    bond_window: Optional[float] = None,
    wall: Optional[float] = None,
    band: Optional[float] = None,
    worst: int = 20,
    progress: Optional[_Progress] = None,
) -> ValidationReport:
    """The errors of a PES against ab-initio points that were not used to build it.

    Parameters
    ----------
    pes : MoleculeSurfacePES or AtomSurfacePES
        The PES to judge.
    points : str, os.PathLike or mapping
        Any input that :func:`build` reads (an ASE database or extended XYZ file, whose forces
        are compared too, or a CSV/NumPy table of site, theta, phi, r, Z and energy), or a
        mapping of arrays ``xyz`` ((n, 2, 3) or (n, 3)), ``energy`` and optionally ``forces``
        and ``labels``.  Structures of the isolated molecule or of the pair potential are
        counted as skipped.
    format, adsorbate, origin, far_height
        As for :func:`build`.
    length, energy : str, optional
        The units of a table or of arrays (default: those of the dataset's files).  A file
        that ASE reads is in ångström and eV.
    window : float, optional
        Half-width of the energy window of the ``barrier`` region (default 0.3 eV, in the
        points' energy unit).
    bond_window : float, optional
        Half-width of its bond-length window (default 0.3 Å).
    wall : float, optional
        Energy above the gas-phase minimum (or, for an atom, the energy far from the surface)
        beyond which a point is on the repulsive wall (default 2 eV).
    band : float, optional
        Width of the height bands (default 0.5 Å).
    worst : int, optional
        How many of the worst points to list (at most :data:`LISTED_LIMIT`).
    progress : callable, optional
        Called as ``progress(done, total)``.

    Returns
    -------
    ValidationReport

    Raises
    ------
    ValueError
        Points of the wrong kind (two atoms for an atom PES), no usable point, or bad options.
    DatasetBuildError
        A table that cannot be read, with every problem.

    Examples
    --------
    >>> import numpy as np
    >>> from libvantor import MoleculeSurfacePES, testing
    >>> from libvantor.dataset import validate
    >>> d = testing.example_dataset("reactive", "C4v")
    >>> pes = MoleculeSurfacePES(d.path)
    >>> xyz = np.array([[[0.3, 0.2, 2.0], [0.3, 0.2, 2.8]], [[1.0, 0.5, 2.0], [1.8, 0.5, 2.1]]])
    >>> computed = pes.evaluate(xyz)[0] + np.array([0.01, -0.02])  # stand-ins for ab-initio energies
    >>> report = validate(pes, {"xyz": xyz, "energy": computed})
    >>> report.evaluated, round(report.overall.max, 12), round(report.overall.mean, 12)
    (2, 0.02, 0.005)
    """
    molecule = hasattr(pes, "r_range")
    worst = int(worst)
    if not 0 <= worst <= LISTED_LIMIT:
        raise ValueError(f"worst must lie in [0, {LISTED_LIMIT}], not {worst}")
    pts = _read_points(pes, points, format=format, adsorbate=adsorbate, origin=origin, far_height=far_height,
                       length=length, energy=energy)
    ev = pes.with_options(length=pts.units[0], energy=pts.units[1], outside="nan")
    to_l = _factor_of("length", "angstrom", pts.units[0])
    to_e = _factor_of("energy", "eV", pts.units[1])
    window = 0.3 * to_e if window is None else float(window)
    bond_window = 0.3 * to_l if bond_window is None else float(bond_window)
    wall = 2.0 * to_e if wall is None else float(wall)
    band = 0.5 * to_l if band is None else float(band)
    for name, value in (("window", window), ("bond_window", bond_window), ("wall", wall), ("band", band)):
        if not (math.isfinite(value) and value > 0.0):
            raise ValueError(f"{name} must be a positive number, not {value!r}")
    if pts.xyz.shape[0] == 0:
        raise ValueError(f"{points}: no geometry above the surface to compare with"
                         + (f" ({len(pts.skipped)} skipped: isolated molecule or pair potential)" if pts.skipped
                            else ""))
    if progress is not None:
        progress(0, 3)
    from .pes import STATUS_INSIDE

    e_pes, grad, status = ev.evaluate(pts.xyz, return_status=True)
    e_pes = np.atleast_1d(np.asarray(e_pes, float))
    status = np.atleast_1d(np.asarray(status))
    inside = (status == STATUS_INSIDE) & np.isfinite(e_pes)
    outside = [pts.labels[k] for k in np.flatnonzero(~inside)]
    if progress is not None:
        progress(1, 3)
    barrier: Optional[ElbowBarrier] = None
    if molecule:
        barriers, gas = elbow_barriers(ev)
        found = [b for b in barriers if math.isfinite(b.energy)]
        barrier = min(found, key=lambda b: b.energy) if found else None
    else:
        zlo, zhi = ev.z_range
        top = zhi if math.isfinite(zhi) else zlo + 10.0 * ev.lattice_constant
        gas = float(ev.evaluate(np.array([0.0, 0.0, top]))[0])
    if progress is not None:
        progress(2, 3)
    keep = np.flatnonzero(inside)
    xyz = pts.xyz[keep]
    ref = pts.energy[keep]
    err = e_pes[keep] - ref
    forces = -np.asarray(grad, float).reshape(pts.xyz.shape)[keep]
    ferr = (forces - pts.forces[keep]).reshape(len(keep), -1)
    if molecule:
        centre, r, theta, phi = _internal(xyz)
        bond = (xyz[:, 1] - xyz[:, 0]) / np.where(r > 0.0, r, 1.0)[:, None]
        bond = np.where(bond[:, 2:3] < 0.0, -bond, bond)
    else:
        centre, r, theta, phi, bond = xyz, None, None, None, None
    cuts = _cuts(pes, ev)
    nearest = _nearest_cut(pes, cuts, centre, bond, ev.lattice_constant) if len(keep) else np.zeros(0, int)
    region = _regions(molecule, ref, centre[:, 2], r, barrier, gas, window, bond_window, wall)
    band_of, band_names = _bands(centre[:, 2], band) if len(keep) else (np.zeros(0, int), [])
    names = REGIONS if molecule else ATOM_REGIONS
    report = ValidationReport(
        dataset=pes.path, points=str(points if not isinstance(points, Mapping) else "arrays"),
        units=pts.units, count=int(pts.xyz.shape[0]), evaluated=int(len(keep)),
        overall=_errors(err, ferr),
        regions={name: _errors(err[region == k], ferr[region == k]) for k, name in enumerate(names)},
        height_bands={name: _errors(err[band_of == k], ferr[band_of == k]) for k, name in enumerate(band_names)},
        cuts={c.name: _errors(err[nearest == k], ferr[nearest == k]) for k, c in enumerate(cuts)
              if np.any(nearest == k)},
        worst=[], outside=outside, skipped=pts.skipped, barrier=barrier,
        conventions={
            "error": "PES minus reference", "gas_minimum": gas, "window": window, "bond_window": bond_window,
            "wall": wall, "band": band, "regions": list(names),
            "region_rule": ("barrier: |E - E_barrier| <= window and |r - r_barrier| <= bond_window; wall: "
                            "E - E_gas > wall; entrance: Z >= Z_barrier; surface: the rest (first match)"
                            if molecule else "wall: E - E_far > wall; attractive: the rest"),
            "nearest_cut": "nearest site over the symmetry images, then the closest orientation there",
            "cut_names": [c.name for c in cuts], "cut_sites": [c.site for c in cuts],
        },
        table={"index": keep, "z": centre[:, 2], "r": r if r is not None else np.full(len(keep), np.nan),
               "region": region, "cut": nearest, "reference": ref, "error": err,
               "pes": e_pes[keep]},
    )
    order = np.argsort(-np.abs(err), kind="stable")[:worst]
    for k in order:
        w: Dict[str, Any] = {"label": pts.labels[keep[k]], "reference": float(ref[k]), "pes": float(e_pes[keep[k]]),
                             "error": float(err[k]), "region": names[region[k]], "cut": cuts[nearest[k]].name,
                             "xyz": xyz[k].tolist(), "z": float(centre[k, 2])}
        if molecule:
            assert r is not None and theta is not None and phi is not None
            w.update(r=float(r[k]), theta=float(theta[k]), phi=float(phi[k]))
        report.worst.append(w)
    if progress is not None:
        progress(3, 3)
    return report


# ---- the plots ------------------------------------------------------------------------------------


def plot_validation(report: ValidationReport, path: str) -> None:
    """Draws the parity plot (PES against reference) and the error against height, coloured by the
    site of the nearest cut, to the PNG file ``path`` (needs matplotlib)."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError("the plot needs matplotlib: pip install 'libvantor[plot]'") from None
    t = report.table
    sites = np.array([report.conventions["cut_sites"][int(k)] for k in t["cut"]]) if len(t["cut"]) else np.array([])
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.8))
    length, energy = report.units
    for site in dict.fromkeys(sites.tolist()):
        sel = sites == site
        left.scatter(t["reference"][sel], t["pes"][sel], s=8, label=site)
        right.scatter(t["z"][sel], t["error"][sel], s=8, label=site)
    if len(t["reference"]):
        lo = float(min(t["reference"].min(), t["pes"].min()))
        hi = float(max(t["reference"].max(), t["pes"].max()))
        left.plot([lo, hi], [lo, hi], "k-", lw=0.8)
    left.set_xlabel(f"reference energy ({energy})")
    left.set_ylabel(f"PES energy ({energy})")
    left.set_title("parity")
    right.axhline(0.0, color="k", lw=0.8)
    right.set_xlabel(f"height Z of the centre ({length})")
    right.set_ylabel(f"PES - reference ({energy})")
    right.set_title(f"rms {report.overall.rms:.3g} {energy}, max {report.overall.max:.3g} {energy}")
    right.legend(title="nearest site", fontsize="small")
    fig.suptitle(f"{os.path.basename(report.dataset.rstrip(os.sep))} against {os.path.basename(report.points)}: "
                 f"{report.evaluated} points")
    fig.tight_layout()
    fig.savefig(path, format="png", dpi=120)
    plt.close(fig)
