"""Where the data may reach: atoms inside the atom-surface data and outside the first pair-potential
knot, and values the library can convert to bohr and hartree.
"""

from __future__ import annotations

import math
from typing import Any, List, Mapping, Optional, Sequence, Tuple, cast

import numpy as np
from numpy.typing import ArrayLike

from ._build_classify import _wrap
from ._build_common import _LISTED, _first, _Point, _site_xy
from ._datasetio import AtomCut
from ._facts import REQUIRED_LAYERS, UNIT_FACTORS


def _surface_layers(sym: str, a: float, spacings: Sequence[float]) -> List[Tuple[float, float, float]]:
    """(x, y, z) of one atom of each layer the pair sum places (the others are its lattice images)."""
    if sym == "C4v":
        d = float(spacings[0])
        return [(0.0, 0.0, 0.0), (*_site_xy(sym, 0.5, 0.5, a), -d if d >= 0.0 else a * d / math.sqrt(2.0))]
    # hexagonal layers stacked A, B, C, A, ...: layer k shifted by (k mod 3)/3 along a1 and a2
    layers, depth = [(0.0, 0.0, 0.0)], 0.0
    for k in range(1, REQUIRED_LAYERS[sym]):
        depth += float(spacings[k - 1])
        layers.append((*_site_xy(sym, (k % 3) / 3, (k % 3) / 3, a), -depth))
    return layers


def _surface_distance(sym: str, a: float, layers: Sequence[Tuple[float, float, float]], x: ArrayLike, y: ArrayLike,
                      z: ArrayLike) -> np.ndarray:
    """Distance of the points (x, y, z) to the nearest surface atom."""
    best: Optional[np.ndarray] = None
    for lx, ly, lz in layers:
        d = np.hypot(_wrap(sym, np.asarray(x) - lx, np.asarray(y) - ly, a), np.asarray(z) - lz)
        best = d if best is None else np.minimum(best, d)
    return cast(np.ndarray, best)  # a slab has at least its top layer


def _reach_problem(found: Sequence[Tuple[_Point, str]], what: str, admit: str, problems: List[str]) -> None:
    """One message for the points that break one rule of where the data may reach.
    found: (point, what is wrong with it) of each."""
    if found:
        examples = [f"{p.label} ({text})" for p, text in found[:3]]
        problems.append(f"{len(found)} {what}: {'; '.join(examples)}{'; ...' if len(found) > 3 else ''}; {admit}")


def _check_reach(sym: str, a: float, spacings: Sequence[float], sites: Sequence[Tuple[str, float, float]],
                 atom_cuts: Sequence[Optional[AtomCut]], pair_r: Optional[np.ndarray], cut_groups: Mapping[str, Any],
                 cuts: Sequence[Tuple[str, float, float, float, float]], problems: List[str]) -> None:
    """Every atom of the data must lie inside the atom-surface data (for C4v: not below it) and
    no closer to a surface atom than the first knot of the pair potential, or the library's
    setup refuses it (or, for C4v, extrapolates the cubics of the end intervals).

    An atom of a cut point (centre Z, bond length r, bond direction d, d_z >= 0) lies at
    Z -+ (r/2) d_z: an upright cut needs Z >= zmin + r/2 of its atoms above the lowest
    atom height zmin."""
    layers = _surface_layers(sym, a, spacings)
    r0 = float(pair_r[0]) if pair_r is not None else None
    if r0 is not None:
        _check_atom_reach(sym, a, layers, sites, cut_groups["atoms"], r0, problems)
    if any(c is None for c in atom_cuts):
        return
    first = atom_cuts[0].z  # type: ignore[union-attr]
    zmin, zmax = float(first[0]), (float(first[-1]) if sym != "C4v" else math.inf)
    _check_cut_reach(sym, a, layers, zmin, zmax, r0, cut_groups["molecule"], cuts, problems)


def _check_atom_reach(sym: str, a: float, layers: Sequence[Tuple[float, float, float]],
                      sites: Sequence[Tuple[str, float, float]], atom_groups: Sequence[List[_Point]], r0: float,
                      problems: List[str]) -> None:
    """The atom-surface points must lie no closer to a surface atom than the first pair-potential knot r0."""
    close = []
    for k, pts in enumerate(atom_groups):
        if pts:
            dist = _surface_distance(sym, a, layers, [p.x for p in pts], [p.y for p in pts], [p.z for p in pts])
            close += [(p, float(d), k) for p, d in zip(pts, dist) if d < r0]
    _reach_problem([(p, f"site {k + 1} ({sites[k][0]}), Z = {p.z:.6g}: {d:.6g} from a surface atom")
                    for p, d, k in close],
                   f"atom-surface point(s) lie closer to a surface atom than the first pair-potential knot R = "
                   f"{r0:.10g}",
                   f"a pair potential that starts at R = {min(d for _, d, _ in close) if close else 0:.6g} or below "
                   "would admit them", problems)


def _check_cut_reach(sym: str, a: float, layers: Sequence[Tuple[float, float, float]], zmin: float, zmax: float,
                     r0: Optional[float], groups: Mapping[int, List[_Point]],
                     cuts: Sequence[Tuple[str, float, float, float, float]], problems: List[str]) -> None:
    """Both atoms of every molecule cut point must lie within the heights zmin..zmax of the atom cuts
    and (with a pair potential) no closer to a surface atom than its first knot r0."""
    below, above, near = [], [], []
    low_needed, high_needed, r_needed = math.inf, -math.inf, math.inf
    for k, pts in groups.items():
        if not pts:
            continue
        name, _, _, th, ph = cuts[k]
        x = np.array([p.x for p in pts])
        y = np.array([p.y for p in pts])
        z = np.array([p.z for p in pts])
        half = 0.5 * np.array([p.r for p in pts])[:, None] * np.array([p.direction for p in pts])  # (points, 3)
        lower, upper = z - np.abs(half[:, 2]), z + np.abs(half[:, 2])
        dist = np.minimum(_surface_distance(sym, a, layers, x - half[:, 0], y - half[:, 1], z - half[:, 2]),
                          _surface_distance(sym, a, layers, x + half[:, 0], y + half[:, 1], z + half[:, 2]))
        label = f"cut {k + 1} ({name}, theta {th:g}, phi {ph:g})"
        for i in np.flatnonzero(lower < zmin):
            below.append((pts[i], f"{label}, r = {pts[i].r:.6g}, Z = {pts[i].z:.6g}: an atom at Z = {lower[i]:.6g}"))
        for i in np.flatnonzero(upper > zmax):
            above.append((pts[i], f"{label}, r = {pts[i].r:.6g}, Z = {pts[i].z:.6g}: an atom at Z = {upper[i]:.6g}"))
        if r0 is not None:
            for i in np.flatnonzero(dist < r0):
                near.append((pts[i], f"{label}, r = {pts[i].r:.6g}, Z = {pts[i].z:.6g}: an atom {dist[i]:.6g} from "
                                     "a surface atom"))
            r_needed = min(r_needed, float(dist.min()))
        low_needed, high_needed = min(low_needed, float(lower.min())), max(high_needed, float(upper.max()))
    _reach_problem(below, f"molecule cut point(s) put an atom below the atom-surface data, whose "
                   f"lowest height is Z = {zmin:.10g}",
                   f"atom cuts that reach down to Z = {low_needed:.6g} would admit them, or cut points with "
                   f"Z - (r/2)|cos theta| >= {zmin:.10g}", problems)
    _reach_problem(above, f"molecule cut point(s) put an atom above the atom-surface data, whose "
                   f"top height is Z = {zmax:.10g}",
                   f"atom cuts that reach up to Z = {high_needed:.6g} would admit them", problems)
    if r0 is not None:
        _reach_problem(near, f"molecule cut point(s) put an atom closer to a surface atom than the first "
                       f"pair-potential knot R = {r0:.10g}",
                       f"a pair potential that starts at R = {r_needed:.6g} or below would admit them", problems)


def _check_conversions(by_kind: Mapping[str, List[_Point]], length_code: int, energy_code: int, problems: List[str]) -> None:
    """The library converts every value to bohr and hartree and refuses one that overflows there
    (in a file of the folder being written): such values are refused here, naming the row."""
    to_bohr = 1.0 / UNIT_FACTORS[int(length_code)][1]
    to_hartree = 1.0 / UNIT_FACTORS[int(energy_code)][1]
    units = (UNIT_FACTORS[int(length_code)][0], UNIT_FACTORS[int(energy_code)][0])
    found = []
    for points in by_kind.values():
        for p in points:
            for name, value, factor, unit in (
                    ("energy", p.energy, to_hartree, units[1]), ("Z", p.z, to_bohr, units[0]),
                    ("r", p.r, to_bohr, units[0]),
                    ("slope", p.slope if p.slope is not None else 0.0, to_hartree / to_bohr, f"{units[1]}/{units[0]}")):
                if math.isfinite(value) and not math.isfinite(value * factor):
                    found.append(f"{p.label}: the {name} {value!r} {unit} overflows when converted to bohr and "
                                 "hartree; the library reads no such value")
    if len(found) <= _LISTED:
        problems.extend(found)
    else:
        problems.append(f"{len(found)} values overflow when converted to bohr and hartree, among them {_first(found)}")
