"""What the validation tools share: error statistics, the nearest tabulated cut of a geometry, the
regions of configuration space and the lowest barrier of the elbows.

The regions, for a molecule, in this order (a point takes the first that fits, so that they
partition the points):

* ``barrier``: within ``window`` of the lowest barrier's energy and within ``bond_window``
  of its bond length;
* ``wall``: the reference energy lies more than ``wall`` above the gas-phase minimum;
* ``entrance``: the centre is at or above the height of the lowest barrier;
* ``surface``: the rest, past the barrier, near the surface.

For an atom: ``wall`` (more than ``wall`` above the energy far from the surface) and
``attractive`` (the rest).  The lowest barrier is the lowest saddle of the elbows E(r, Z)
of the tabulated cuts, on a grid of each cut (:func:`elbow_barriers`): the lowest energy
at which a path joins the top of the cut (the molecule far away) to the dissociated end
(the largest bond length, in the lower half of the heights).
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from ._barrier import gas_phase_minimum
from ._build_classify import _group, _wrap

__all__ = ["Errors", "ElbowBarrier", "REGIONS", "ATOM_REGIONS"]

#: The regions of a molecule's configuration space, in the order they are tried.
REGIONS = ("barrier", "wall", "entrance", "surface")
#: The regions of an atom's.
ATOM_REGIONS = ("wall", "attractive")
#: Most knots along each axis of the grid on which an elbow's barrier is searched.
ELBOW_POINTS_LIMIT = 400


@dataclass
class Errors:
    """Error statistics of a group of points (PES minus reference)."""

    count: int
    rms: float
    mean: float
    max: float  # the largest magnitude
    force_count: int = 0  # points with forces
    force_rms: float = math.nan  # over every Cartesian component
    force_max: float = math.nan

    def to_json(self) -> Dict[str, Any]:
        return {k: _number(v) for k, v in self.__dict__.items()}


def _errors(err: np.ndarray, ferr: Optional[np.ndarray] = None) -> Errors:
    """Statistics of the energy errors ``err`` (and of the force errors ``ferr``, (n, k), NaN where
    a point has no forces)."""
    if err.size == 0:
        out = Errors(0, math.nan, math.nan, math.nan)
    else:
        out = Errors(int(err.size), float(np.sqrt(np.mean(err * err))), float(np.mean(err)),
                     float(np.max(np.abs(err))))
    if ferr is not None and ferr.size:
        have = np.all(np.isfinite(ferr), axis=1)
        if np.any(have):
            f = ferr[have]
            out.force_count = int(np.count_nonzero(have))
            out.force_rms = float(np.sqrt(np.mean(f * f)))
            out.force_max = float(np.max(np.abs(f)))
    return out


def _number(value: Any) -> Any:
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def _factor_of(quantity: str, unit: str, to: str) -> float:
    """Number of ``to`` in one ``unit`` (both names of the unit table)."""
    from ._build_common import ENERGY_UNITS, LENGTH_UNITS, _factor, _unit

    table = LENGTH_UNITS if quantity == "length" else ENERGY_UNITS
    return _factor(_unit(table, unit, quantity), _unit(table, to, quantity))



# ---- the geometry of a point: centre, bond, nearest cut ---------------------------------------


def _internal(xyz: np.ndarray) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Centre (n, 3), bond length, polar angle and azimuth (degrees, the bond turned to z >= 0)."""
    centre = 0.5 * (xyz[:, 0] + xyz[:, 1])
    d = xyz[:, 1] - xyz[:, 0]
    r = np.linalg.norm(d, axis=1)
    d = np.where(d[:, 2:3] < 0.0, -d, d)
    with np.errstate(invalid="ignore", divide="ignore"):
        theta = np.degrees(np.arccos(np.clip(d[:, 2] / r, -1.0, 1.0)))
    phi = np.degrees(np.arctan2(d[:, 1], d[:, 0])) % 360.0
    return centre, r, theta, phi


@dataclass
class _Cut:
    name: str  # "top 0 0": the site and orientation
    site: str
    xy: np.ndarray
    direction: np.ndarray  # unit bond vector, z >= 0 (zero for an atom site)


def _site_name(entry: Mapping[str, Any]) -> str:
    base = os.path.splitext(str(entry.get("filename", "")))[0]
    parts = base.split("_")
    return parts[1] if len(parts) >= 2 else base


def _cuts(pes: Any, ev: Any) -> List[_Cut]:
    """The tabulated cuts (molecule) or sites (atom) of the dataset, in the units of ``ev``."""
    cell = np.asarray(ev.cell, float)
    out = []
    if hasattr(pes, "r_range"):
        for entry in pes.cuts:
            u, v, theta, phi = entry["sitex"], entry["sitey"], entry["theta"], entry["phi"]
            t, p = math.radians(theta), math.radians(phi)
            d = np.array([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)])
            site = _site_name(entry)
            out.append(_Cut(f"{site} {theta:g} {phi:g}", site, u * cell[0] + v * cell[1], d))
    else:
        from .examples import ATOM_SITES

        for name, u, v in ATOM_SITES[pes.symmetry]:
            out.append(_Cut(name, name, u * cell[0] + v * cell[1], np.zeros(3)))
    return out


def _nearest_cut(pes: Any, cuts: Sequence[_Cut], centre: np.ndarray, bond: Optional[np.ndarray], a: float
                 ) -> np.ndarray:
    """Index of the nearest cut of each point: the nearest site by lateral distance (over the surface's
    symmetry images and lattice translations), then among that site's cuts the orientation closest to
    the bond's image under the same symmetry operation."""
    ops = _group(pes.symmetry)
    xy = centre[:, :2]
    sites: Dict[str, np.ndarray] = {}
    for c in cuts:
        sites.setdefault(c.site, c.xy)
    names = list(sites)
    # distance[k, g, s]: point k moved by operation g to site s
    dist = np.empty((len(xy), len(ops), len(names)))
    for gi, g in enumerate(ops):
        moved = xy @ g.T
        for si, name in enumerate(names):
            s = sites[name]
            dist[:, gi, si] = _wrap(pes.symmetry, moved[:, 0] - s[0], moved[:, 1] - s[1], a)
    best = dist.min(axis=1)  # (n, sites)
    site = np.argmin(best, axis=1)
    if bond is None:
        return np.array([next(i for i, c in enumerate(cuts) if c.site == names[s]) for s in site], int)
    out = np.empty(len(xy), int)
    tie = 1e-6 * a
    for k in range(len(xy)):
        s = site[k]
        candidates = [i for i, c in enumerate(cuts) if c.site == names[s]]
        best_cos, best_i = -1.0, candidates[0]
        for gi, g in enumerate(ops):
            if dist[k, gi, s] > best[k, s] + tie:
                continue
            b = np.concatenate([g @ bond[k, :2], bond[k, 2:]])
            for i in candidates:
                cos = abs(float(b @ cuts[i].direction))
                if cos > best_cos + 1e-12:
                    best_cos, best_i = cos, i
        out[k] = best_i
    return out


# ---- the lowest barrier -------------------------------------------------------------------------


@dataclass
class ElbowBarrier:
    """The lowest saddle of one cut's elbow E(r, Z), on a grid: its energy, position and the
    gas-phase reference."""

    cut: str
    energy: float  # absolute, in the energy unit of the evaluation
    height: float  # above the gas-phase minimum
    r: float
    z: float
    activated: bool  # False when the path's highest point is the entrance itself

    def to_json(self) -> Dict[str, Any]:
        return {k: _number(v) for k, v in self.__dict__.items()}


def _find(parent: np.ndarray, i: int) -> int:
    while parent[i] != i:
        parent[i] = parent[parent[i]]
        i = parent[i]
    return int(i)


def _bottleneck(energy: np.ndarray) -> Tuple[float, int, int]:
    """The lowest energy at which a path of grid neighbours joins the top row (the entrance, Z
    largest: energy[-1, :]) to the last column in the lower half of the rows (the dissociated
    end); energy[j, i] at height j and bond length i.  Returns (energy, j, i) of the point where
    the two first join."""
    nz, nr = energy.shape
    flat = np.where(np.isfinite(energy), energy, np.inf).ravel()
    order = np.argsort(flat, kind="stable")
    parent = np.arange(nz * nr + 2)
    entrance, exit_ = nz * nr, nz * nr + 1
    added = np.zeros(nz * nr, bool)
    for cell in order:
        if not math.isfinite(flat[cell]):
            break
        j, i = divmod(int(cell), nr)
        added[cell] = True
        links = []
        if j == nz - 1:
            links.append(entrance)
        if i == nr - 1 and j < (nz + 1) // 2:
            links.append(exit_)
        for dj, di in ((1, 0), (-1, 0), (0, 1), (0, -1)):
            jj, ii = j + dj, i + di
            if 0 <= jj < nz and 0 <= ii < nr and added[jj * nr + ii]:
                links.append(jj * nr + ii)
        root = _find(parent, int(cell))
        for other in links:
            parent[_find(parent, other)] = root
        if _find(parent, entrance) == _find(parent, exit_):
            return float(flat[cell]), j, i
    return math.nan, -1, -1


def elbow_barriers(pes: Any, *, points: int = 80) -> Tuple[List[ElbowBarrier], float]:
    """The lowest saddle of the elbow of every tabulated cut, and the gas-phase minimum, on a grid:
    the coarse, robust estimate that places the regions of a validation (the paths and saddles
    themselves are :mod:`libvantor.barriers`).

    Each elbow E(r, Z) at the cut's site and orientation is evaluated on a grid of ``points`` x
    ``points`` over the cut's (r, Z) ranges (at most :data:`ELBOW_POINTS_LIMIT` along each axis).
    The barrier is the lowest energy at which grid neighbours join the top of the cut to the
    largest bond length in the lower half of the heights; it is within the grid's resolution of
    the saddle.  The gas-phase minimum is the lowest energy over the bond lengths at the top of
    the data.

    Parameters
    ----------
    pes : MoleculeSurfacePES
        The PES, in the units the results are wanted in.
    points : int, optional
        Grid knots along r and Z.

    Returns
    -------
    barriers : list of ElbowBarrier
        One per cut, in the dataset's order.
    gas_minimum : float
        The reference of the barrier heights.

    Examples
    --------
    >>> from libvantor import MoleculeSurfacePES, testing
    >>> from libvantor._validate_common import elbow_barriers
    >>> d = testing.example_dataset("reactive", "C4v")
    >>> barriers, gas = elbow_barriers(MoleculeSurfacePES(d.path), points=40)
    >>> lowest = min(barriers, key=lambda b: b.height)
    >>> lowest.activated, 0.0 < lowest.height < 2.0
    (True, True)
    """
    if not hasattr(pes, "r_range"):
        raise ValueError("elbow barriers are those of a molecule-surface PES")
    n = int(points)
    if not 8 <= n <= ELBOW_POINTS_LIMIT:
        raise ValueError(f"points must lie in [8, {ELBOW_POINTS_LIMIT}], not {points}")
    ev = pes.with_options(outside="nan")
    cell = np.asarray(ev.cell, float)
    # the reference of the barrier tools, in eV, then in the energy unit of ev
    gas = gas_phase_minimum(ev)[0] * _factor_of("energy", "eV", ev.energy)
    out = []
    for entry in pes.cuts:
        t, p = math.radians(entry["theta"]), math.radians(entry["phi"])
        d = np.array([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)])
        xy = entry["sitex"] * cell[0] + entry["sitey"] * cell[1]
        r = np.linspace(float(entry["r_range"][0]), float(entry["r_range"][1]), n)
        z = np.linspace(float(entry["z_range"][0]), float(entry["z_range"][1]), n)
        e = _elbow_energies(ev, xy, d, r, z)
        value, j, i = _bottleneck(e)
        name = f"{_site_name(entry)} {entry['theta']:g} {entry['phi']:g}"
        if j < 0:
            out.append(ElbowBarrier(name, math.nan, math.nan, math.nan, math.nan, False))
            continue
        entrance = float(np.nanmin(e[-1]))
        out.append(ElbowBarrier(name, value, value - gas, float(r[i]), float(z[j]), value > entrance))
    return out, gas


def _elbow_energies(ev: Any, xy: np.ndarray, d: np.ndarray, r: np.ndarray, z: np.ndarray) -> np.ndarray:
    """E[j, i] at height z[j] and bond length r[i], the centre above xy and the bond along d."""
    zz, rr = np.meshgrid(z, r, indexing="ij")
    centre = np.stack([np.full(zz.shape, xy[0]), np.full(zz.shape, xy[1]), zz], axis=-1)
    half = 0.5 * rr[..., None] * d
    xyz = np.stack([centre - half, centre + half], axis=-2)
    energy, _ = ev.evaluate(xyz)
    return np.asarray(energy, float)


def _regions(molecule: bool, reference: np.ndarray, z: np.ndarray, r: Optional[np.ndarray],
             barrier: Optional[ElbowBarrier], gas: float, window: float, bond_window: float, wall: float
             ) -> np.ndarray:
    """The region of each point (an index into REGIONS or ATOM_REGIONS)."""
    n = len(reference)
    if not molecule:
        return np.where(reference - gas > wall, 0, 1)
    out = np.full(n, 3)
    assert r is not None
    entrance = z >= (barrier.z if barrier is not None and math.isfinite(barrier.z) else np.inf)
    out[entrance] = 2
    out[reference - gas > wall] = 1
    if barrier is not None and math.isfinite(barrier.energy):
        near = (np.abs(reference - barrier.energy) <= window) & (np.abs(r - barrier.r) <= bond_window)
        out[near] = 0
    return out


def _bands(z: np.ndarray, width: float) -> Tuple[np.ndarray, List[str]]:
    """Band index of each height (bands of ``width`` from 0) and the band names."""
    k = np.floor(z / width).astype(np.int64)
    names = {int(b): f"[{b * width:g}, {(b + 1) * width:g})" for b in np.unique(k)}
    keys = sorted(names)
    index = {b: i for i, b in enumerate(keys)}
    return np.array([index[int(b)] for b in k], int), [names[b] for b in keys]
