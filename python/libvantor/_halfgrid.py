"""Grid convergence without new ab-initio data: the dataset on every other knot of its grids."""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from ._validate import ValidationReport
from ._validate_common import (
    ATOM_REGIONS,
    REGIONS,
    Errors,
    _cuts,
    _errors,
    _factor_of,
    _internal,
    _nearest_cut,
    _number,
    _regions,
    elbow_barriers,
)

__all__ = ["HalfGridReport", "half_grid"]


#: Most random geometries of a half-grid comparison.
SAMPLES_LIMIT = 10_000_000
#: A grid of fewer knots than this is kept whole (a cubic spline needs a few knots to stand on).
_THIN_MINIMUM = 5


def _tables(files: Mapping[str, Any]) -> Any:
    """The DatasetTables of the tables that read_files returned."""
    from ._datasetio import AtomCut, DatasetTables, MoleculeCut

    def stem(name: str) -> str:
        base = os.path.splitext(os.path.basename(name))[0]
        head, _, rest = base.partition("_")
        return rest if head.isdigit() and rest else base

    t = DatasetTables(
        symmetry=files["symmetry"], length_unit=files["length_unit"], energy_unit=files["energy_unit"],
        lattice_constant=files["lattice_constant"], layer_spacings=tuple(files["layer_spacings"]),
        numlayers=files.get("numlayers"), displacement=files.get("displacement"), info=list(files.get("info", [])),
        sites=[(u, v) for u, v, _ in files["sites"]], site_names=[stem(f) for _, _, f in files["sites"]],
        atom_cuts=[AtomCut(np.asarray(c["x"], float), np.asarray(c["y"], float), (c["first_slope"], c["last_slope"]))
                   for c in files["atom_cuts"]],
        pair_r=np.asarray(files["pair"]["x"], float), pair_v=np.asarray(files["pair"]["y"], float),
        pair_slopes=(files["pair"]["first_slope"], files["pair"]["last_slope"]),
    )
    if files.get("molecule"):
        t.issmooth = bool(files["issmooth"])
        t.switch = tuple(files["switch"])
        t.far_z, t.far_v = np.asarray(files["far"]["x"], float), np.asarray(files["far"]["y"], float)
        t.isolated_r = np.asarray(files["isolated"]["x"], float)
        t.isolated_v = np.asarray(files["isolated"]["y"], float)
        for (u, v, theta, phi, name), grid in zip(files["cuts"], files["grids"]):
            nr = len(grid["r"])
            energy = np.asarray(grid["energy"], float).reshape(-1, nr)
            t.cuts.append(MoleculeCut(u, v, theta, phi, np.asarray(grid["r"], float), np.asarray(grid["z"], float),
                                      energy))
            t.cut_names.append(stem(name).split("_")[0])
    return t


def _kept(n: int) -> np.ndarray:
    """The knots kept of a grid of n: every other one, and always both ends."""
    if n < _THIN_MINIMUM:
        return np.arange(n)
    keep = np.arange(0, n, 2)
    return keep if keep[-1] == n - 1 else np.append(keep, n - 1)


def _thinned(t: Any) -> Tuple[Any, List[Dict[str, Any]]]:
    """The tables with every other interior knot of each cut's grids dropped (the molecule cuts of a
    molecule dataset, the atom cuts of an atom dataset), and per cut the dropped knots."""
    import copy

    half = copy.deepcopy(t)
    dropped: List[Dict[str, Any]] = []
    if t.molecule:
        for c in half.cuts:
            kr, kz = _kept(len(c.r)), _kept(len(c.z))
            gone: List[Any] = [(j, i) for j in range(len(c.z)) for i in range(len(c.r)) if not (i in kr and j in kz)]
            dropped.append({"r": c.r.copy(), "z": c.z.copy(), "knots": gone, "energy": c.energy.copy()})
            c.r, c.z, c.energy = c.r[kr], c.z[kz], c.energy[np.ix_(kz, kr)]
    else:
        for c in half.atom_cuts:
            kz = _kept(len(c.z))
            gone = [j for j in range(len(c.z)) if j not in kz]  # heights only
            dropped.append({"z": c.z.copy(), "knots": gone, "energy": c.energy.copy()})
            c.z, c.energy = c.z[kz], c.energy[kz]
    return half, dropped


@dataclass
class HalfGridReport:
    """What :func:`half_grid` found: how far the PES on every other knot lies from the full one.
    Differences are the half-grid PES minus the full one, in the dataset's file units."""

    dataset: str
    units: Tuple[str, str]
    knots: Dict[str, int]  # knots of the cut grids in all, and dropped
    dropped: Errors  # at the tabulated points that were dropped
    dropped_cuts: Dict[str, Errors]
    random: Errors  # at random geometries among the cuts
    random_regions: Dict[str, Errors]
    grid_error: float  # the estimated rms grid error of the full grid
    conventions: Dict[str, Any]
    # per random geometry, for the suggestions: height, bond length, region, nearest cut, difference
    table: Dict[str, np.ndarray] = field(default_factory=dict, repr=False)

    def verdict(self, held_out: Optional[ValidationReport] = None) -> str:
        """Whether the remaining error looks like grid error or angular and lateral error."""
        e = self.units[1]
        text = (f"Halving the (r, Z) grids moves the PES by {self.random.rms:.3g} {e} rms "
                f"({self.dropped.rms:.3g} {e} rms at the dropped knots); the full grid's own grid error is "
                f"about {self.grid_error:.3g} {e} (a cubic spline's error falls as the fourth power of the "
                "knot spacing).")
        if held_out is None or not math.isfinite(held_out.overall.rms):
            return text + " Held-out points tell whether that is the limit of the PES."
        rms = held_out.overall.rms * _factor_of("energy", held_out.units[1], e)
        if rms > 3.0 * self.grid_error:
            return text + (f" The held-out error ({rms:.3g} {e} rms) is well above it: the remaining error is "
                           "angular and lateral (too few sites or orientations). Refining the grids will not "
                           "help; new cuts will (see the suggestions).")
        return text + (f" The held-out error ({rms:.3g} {e} rms) is of that size: grid error is a large part "
                       "of it, and refining the (r, Z) grids helps.")

    def to_json(self) -> Dict[str, Any]:
        """A JSON-ready dictionary of the report (without the per-point table)."""
        return {
            "dataset": self.dataset, "units": {"length": self.units[0], "energy": self.units[1]},
            "knots": self.knots, "dropped": self.dropped.to_json(),
            "dropped_cuts": {k: v.to_json() for k, v in self.dropped_cuts.items()},
            "random": self.random.to_json(),
            "random_regions": {k: v.to_json() for k, v in self.random_regions.items()},
            "grid_error": _number(self.grid_error), "verdict": self.verdict(), "conventions": self.conventions,
        }


def half_grid(pes: Any, *, samples: int = 2000, seed: int = 0, window: Optional[float] = None,
              bond_window: Optional[float] = None, wall: Optional[float] = None) -> HalfGridReport:
    """A grid-convergence indicator that needs no new ab-initio data.

    The dataset is written again, in a temporary folder that is removed afterwards, with every
    other interior knot of each cut's r and Z grids dropped (the molecule cuts of a molecule
    dataset, the atom cuts of an atom dataset; grids of fewer than 5 knots are kept whole).  The
    PES of that dataset is compared with the full one at the tabulated points that were dropped
    and at ``samples`` random geometries among the cuts (random sites in the cell, orientations,
    bond lengths and heights within the cuts' ranges), grouped by region as :func:`validate`
    does.  A cubic spline's error falls as the fourth power of the knot spacing, so the full
    grid's own grid error is estimated as 1/16 of the half grid's.

    Parameters
    ----------
    pes : MoleculeSurfacePES or AtomSurfacePES
    samples : int, optional
        Random geometries (at most :data:`SAMPLES_LIMIT`).
    seed : int, optional
        Seed of the random geometries.
    window, bond_window, wall : float, optional
        The regions, as for :func:`validate` (in the dataset's file units).

    Returns
    -------
    HalfGridReport

    Examples
    --------
    >>> from libvantor import MoleculeSurfacePES, testing
    >>> from libvantor.dataset import half_grid
    >>> d = testing.example_dataset("molecule", "C4v")
    >>> report = half_grid(MoleculeSurfacePES(d.path), samples=200)
    >>> report.knots["dropped"] > 0, report.random.count, 0.0 < report.grid_error < report.random.rms
    (True, 200, True)
    """
    import tempfile

    from ._datasetio import write_tables
    from ._export import read_files

    samples = int(samples)
    if not 1 <= samples <= SAMPLES_LIMIT:
        raise ValueError(f"samples must lie in [1, {SAMPLES_LIMIT}], not {samples}")
    molecule = hasattr(pes, "r_range")
    units = pes.data_units
    full = pes.with_options(length=units[0], energy=units[1], outside="nan")
    to_l = _factor_of("length", "angstrom", units[0])
    to_e = _factor_of("energy", "eV", units[1])
    window = 0.3 * to_e if window is None else float(window)
    bond_window = 0.3 * to_l if bond_window is None else float(bond_window)
    wall = 2.0 * to_e if wall is None else float(wall)
    tables = _tables(read_files(pes.path, "molecule" if molecule else "atom"))
    thin, dropped = _thinned(tables)
    with tempfile.TemporaryDirectory(prefix="libvantor-half-grid-") as work:
        folder = os.path.join(work, "half")
        write_tables(folder, thin)
        half = type(pes)(folder, length=units[0], energy=units[1], outside="nan")
        try:
            return _compare_half(pes, full, half, tables, dropped, samples, seed, window, bond_window, wall)
        finally:
            half.close()


def _knot_geometries(pes: Any, full: Any, tables: Any, dropped: Sequence[Mapping[str, Any]]
                     ) -> Tuple[np.ndarray, np.ndarray, List[str]]:
    """The geometries of the dropped knots, the cut of each, and the cut names."""
    cuts = _cuts(pes, full)
    geoms, owner = [], []
    for k, gone in enumerate(dropped):
        c = cuts[k]
        for knot in gone["knots"]:
            if tables.molecule:
                j, i = knot
                centre = np.array([c.xy[0], c.xy[1], gone["z"][j]])
                half = 0.5 * gone["r"][i] * c.direction
                geoms.append(np.stack([centre - half, centre + half]))
            else:
                geoms.append(np.array([c.xy[0], c.xy[1], gone["z"][knot]]))
            owner.append(k)
    shape = (0, 2, 3) if tables.molecule else (0, 3)
    return (np.asarray(geoms, float) if geoms else np.zeros(shape)), np.asarray(owner, int), [c.name for c in cuts]


def _random_among_cuts(pes: Any, full: Any, count: int, rng: np.random.Generator) -> np.ndarray:
    """Random geometries within the cuts' ranges: a random place in the cell, and for a molecule a
    random orientation, bond length and height."""
    from .examples import molecules_at

    cell = np.asarray(full.cell, float)
    uv = rng.random((count, 2))
    centre = uv[:, :1] * cell[0] + uv[:, 1:] * cell[1]
    if hasattr(pes, "r_range"):
        cuts = pes.cuts
        rlo, rhi = max(c["r_range"][0] for c in cuts), min(c["r_range"][1] for c in cuts)
        zlo, zhi = max(c["z_range"][0] for c in cuts), min(c["z_range"][1] for c in cuts)
        r = rlo + (rhi - rlo) * rng.random(count)
        z = zlo + (zhi - zlo) * rng.random(count)
        return np.asarray(molecules_at(centre, z, r, rng), float)
    zlo, zhi = full.z_range
    return np.column_stack([centre, zlo + (zhi - zlo) * rng.random(count)])


def _compare_half(pes: Any, full: Any, half: Any, tables: Any, dropped: Sequence[Mapping[str, Any]], samples: int,
                  seed: int, window: float, bond_window: float, wall: float) -> HalfGridReport:
    molecule = tables.molecule
    knots, owner, names = _knot_geometries(pes, full, tables, dropped)
    diff_knots = np.asarray(half.evaluate(knots)[0], float) - np.asarray(full.evaluate(knots)[0], float) \
        if len(knots) else np.zeros(0)
    ok = np.isfinite(diff_knots)
    rng = np.random.default_rng(seed)
    geoms = _random_among_cuts(pes, full, samples, rng)
    e_full = np.asarray(full.evaluate(geoms)[0], float)
    diff = np.asarray(half.evaluate(geoms)[0], float) - e_full
    good = np.isfinite(diff)
    geoms, e_full, diff = geoms[good], e_full[good], diff[good]
    if molecule:
        barriers, gas = elbow_barriers(full)
        found = [b for b in barriers if math.isfinite(b.energy)]
        barrier = min(found, key=lambda b: b.energy) if found else None
        centre, r, _, _ = _internal(geoms)
    else:
        zlo, zhi = full.z_range
        gas = float(full.evaluate(np.array([0.0, 0.0, zhi]))[0])
        barrier, centre, r = None, geoms, None
    region = _regions(molecule, e_full, centre[:, 2], r, barrier, gas, window, bond_window, wall)
    region_names = REGIONS if molecule else ATOM_REGIONS
    cuts = _cuts(pes, full)
    bond = None
    if r is not None:
        bond = (geoms[:, 1] - geoms[:, 0]) / r[:, None]
        bond = np.where(bond[:, 2:3] < 0.0, -bond, bond)
    nearest = _nearest_cut(pes, cuts, centre, bond, full.lattice_constant) if len(geoms) else np.zeros(0, int)
    total = sum(len(c.r) * len(c.z) for c in tables.cuts) if molecule else sum(len(c.z) for c in tables.atom_cuts)
    random = _errors(diff)
    return HalfGridReport(
        dataset=pes.path, units=pes.data_units,
        knots={"total": int(total), "dropped": int(len(knots))},
        dropped=_errors(diff_knots[ok]),
        dropped_cuts={names[k]: _errors(diff_knots[ok & (owner == k)]) for k in range(len(names))
                      if np.any(ok & (owner == k))},
        random=random,
        random_regions={name: _errors(diff[region == k]) for k, name in enumerate(region_names)},
        grid_error=random.rms / 16.0,
        conventions={"difference": "half-grid PES minus full PES", "samples": samples, "seed": seed,
                     "thinned": "every other interior knot of each cut's grids; grids under 5 knots kept",
                     "grid_error": "1/16 of the half grid's rms difference (cubic splines: error ~ h^4)",
                     "cut_names": [c.name for c in cuts], "cut_sites": [c.site for c in cuts]},
        table={"z": centre[:, 2], "r": r if r is not None else np.full(len(geoms), np.nan), "region": region,
               "cut": nearest, "difference": diff},
    )
