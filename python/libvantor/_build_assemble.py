"""The tables of a dataset from the classified structures: atom cuts, pair potential, isolated
molecule, far field and molecule cuts.
"""

from __future__ import annotations

import os
import warnings
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, cast

import numpy as np

from . import _datasetio
from ._build_classify import _classify, _cluster, _end_slope, _fill, _index, _missing_nodes
from ._build_common import ENERGY_UNITS, DatasetWarning, _direction, _factor, _floats, _Point, _site_xy
from ._build_options import _Settings
from ._build_reach import _check_conversions, _check_reach
from ._facts import UNIT_FACTORS
from .examples import ATOM_SITES, MOLECULE_CUTS

#: How far (eV) from zero the top energy of a C4v atom cut may lie before build and check warn.
C4V_TOP_TOLERANCE_EV = 1e-3


def c4v_top_warnings(symmetry: str, cuts: Iterable[Tuple[str, np.ndarray, np.ndarray]], energy_code: int) -> List[str]:
    """Warnings for the C4v atom cuts whose top energy is not zero.

    A C4v atom-surface PES gives the energy 0 at and above the top knot of its cuts, so a
    cut that ends at another energy makes a step of that size there.

    Parameters
    ----------
    symmetry
        "C3v", "C4v" or "C6v"; only C4v cuts are checked.
    cuts
        (name, heights, energies) of each site, in the energy unit ``energy_code``.
    energy_code
        The energy unit code of the energies (the unit table of the descriptor).

    Returns
    -------
    list of str
        One warning per cut whose top energy lies more than :data:`C4V_TOP_TOLERANCE_EV` from 0.
    """
    if symmetry != "C4v":
        return []
    unit = UNIT_FACTORS[int(energy_code)][0]
    tol = C4V_TOP_TOLERANCE_EV * _factor(ENERGY_UNITS["eV"], energy_code)
    out = []
    for name, z, e in cuts:
        if len(z) and abs(float(e[-1])) > tol:
            out.append(f"the C4v atom cut of site {name} ends at Z = {float(z[-1]):.10g} with the energy "
                       f"{float(e[-1]):.6g} {unit}, not 0: the atom-surface PES is 0 at and above the top knot, "
                       f"so it steps by {abs(float(e[-1])):.6g} {unit} there (tolerance {tol:.3g} {unit}"
                       + (f", {C4V_TOP_TOLERANCE_EV:g} eV)" if unit != "eV" else ")"))
    return out


def _fmt_coords(names: Sequence[str], values: Sequence[float]) -> str:
    return ", ".join(f"{n} = {v:.10g}" for n, v in zip(names, values))


def _shared_heights(sites: Sequence[Tuple[str, float, float]], groups: Dict[int, List[_Point]], tol: float, problems: List[str]) -> np.ndarray:
    """The heights that every C4v atom cut must hold: those of most of the sites with data.

    A height that at most half of those sites hold is a row that is off, not a height the
    other sites lack: its rows are reported (and left out) instead of the sites that agree."""
    heights = _cluster([p.z for pts in groups.values() for p in pts], tol)
    with_data = [k for k in groups if groups[k]]
    if len(with_data) < 3 or heights.size == 0:
        return heights
    held = np.zeros(heights.size, int)
    for k in with_data:
        held[np.unique([_index(heights, p.z, tol) for p in groups[k]])] += 1
    agreed = held > len(with_data) / 2
    if agreed.all() or not agreed.any():
        return heights
    common = heights[agreed]
    listed = ", ".join(f"{z:.10g}" for z in common)
    for k in with_data:
        keep = []
        for p in groups[k]:
            j = _index(heights, p.z, tol)
            if agreed[j]:
                keep.append(p)
                continue
            others = int(held[j]) - 1
            problems.append(f"{p.label}: Z = {p.z:.10g} of site {k + 1} ({sites[k][0]}) is a height of "
                            f"{others if others else 'no'} other C4v site{'s' if others > 1 else ''}; every C4v "
                            f"cut needs the same heights, and most of the sites share Z = {listed}")
        groups[k] = keep
    return common


#: (x, y, z, r and energy of) the points of one kind, by kind.
_ByKind = Dict[str, List[_Point]]
#: The knots and values of a one-dimensional table, or (None, None) when it cannot be made.
_Table1D = Tuple[Optional[np.ndarray], Optional[np.ndarray]]


def _assemble(s: _Settings, by_kind: _ByKind, molecule: bool, merged: Mapping[str, Any],
              problems: List[str]) -> _datasetio.DatasetTables:
    """The tables of the dataset from the usable points; every problem found is appended to ``problems``."""
    sym, a = s.symmetry, s.a
    _check_conversions(by_kind, s.length_code, s.energy_code, problems)
    sites = ATOM_SITES[sym]
    atom_groups, atom_cuts = _atom_cuts(s, by_kind["atom"], problems)
    for text in c4v_top_warnings(sym, [(f"{k + 1} ({name})", c.z, c.energy)
                                       for k, ((name, _, _), c) in enumerate(zip(sites, atom_cuts)) if c is not None],
                                 s.energy_code):
        warnings.warn(text, DatasetWarning, stacklevel=3)  # at the caller of build
    pair_r, pair_v, slopes = _pair_potential(by_kind["pair"], merged, s.tol, s.energy_tol, problems)
    # a cut or pair table that is None goes with a problem: build raises before these tables are written
    tables = _datasetio.DatasetTables(
        symmetry=sym, length_unit=s.length_code, energy_unit=s.energy_code, lattice_constant=a,
        layer_spacings=tuple(s.spacings), numlayers=s.layers, sites=[(x, y) for _, x, y in sites],
        site_names=[name for name, _, _ in sites], atom_cuts=cast(List[_datasetio.AtomCut], atom_cuts),
        pair_r=cast(np.ndarray, pair_r), pair_v=cast(np.ndarray, pair_v),
        pair_slopes=(float(slopes[0]), float(slopes[1])) if len(slopes) == 2 else (0.0, 0.0),
    )
    if not molecule:
        _check_reach(sym, a, s.spacings, sites, atom_cuts, pair_r, {"atoms": atom_groups, "molecule": {}}, [],
                     problems)
        return tables

    iso_r, iso_v = _isolated_molecule(by_kind["isolated"], s.tol, s.energy_tol, problems)
    far_z, far_v = _far_field(by_kind["far"], iso_r, iso_v, s.tol, s.energy_tol, problems)
    cuts = MOLECULE_CUTS[sym]
    targets = [(*_site_xy(sym, u, v, a), _direction(th, ph)) for _, u, v, th, ph in cuts]
    groups = _classify(by_kind["molecule"], targets, sym, a, s.tol, s.angle_tol, "molecule cut", problems)
    _check_reach(sym, a, s.spacings, sites, atom_cuts, pair_r, {"atoms": atom_groups, "molecule": groups}, cuts,
                 problems)
    mcuts, tops = _molecule_cuts(cuts, groups, s.tol, s.energy_tol, problems)
    sw = _switch(merged, far_z, tops, s.tol, problems)
    tables.cuts = mcuts
    tables.cut_names = [c[0] for c in cuts]
    tables.issmooth = s.smooth
    tables.switch = (float(sw[0]), float(sw[1])) if sw is not None else (0.0, 0.0)
    tables.far_z, tables.far_v = far_z, far_v
    tables.isolated_r, tables.isolated_v = iso_r, iso_v
    return tables


def _atom_cuts(s: _Settings, points: List[_Point], problems: List[str]
               ) -> Tuple[List[List[_Point]], List[Optional[_datasetio.AtomCut]]]:
    """The points of each atom-surface site, and its cut (None where it cannot be made)."""
    sites = ATOM_SITES[s.symmetry]
    targets = [(x * s.a, y * s.a, None) for _, x, y in sites]
    groups = _classify(points, targets, s.symmetry, s.a, s.tol, s.angle_tol, "atom-surface site", problems)
    atom_groups = [groups[k] for k in range(len(sites))]
    shared = _shared_heights(sites, groups, s.tol, problems) if s.symmetry == "C4v" else None
    atom_cuts = [_atom_cut(f"site {k + 1} ({name})", groups[k], shared, s.tol, s.energy_tol, problems)
                 for k, (name, _, _) in enumerate(sites)]
    return atom_groups, atom_cuts


def _atom_cut(what: str, pts: List[_Point], shared: Optional[np.ndarray], tol: float, energy_tol: float,
              problems: List[str]) -> Optional[_datasetio.AtomCut]:
    """The cut E(Z) of one site; ``shared``: the heights every C4v cut must hold."""
    if not pts:
        problems.append(f"the required atom-surface {what} has no data")
        return None
    zs = shared if shared is not None else _cluster([p.z for p in pts], tol)
    values, who, missing = _fill(pts, [zs], lambda p: (_index(zs, p.z, tol),), f"the cut of {what}",
                                 energy_tol, problems)
    _missing_nodes(f"the cut of {what}", [f"Z = {zs[j]:.10g}" for (j,) in missing], problems,
                   " (every C4v cut needs the heights of all others)" if shared is not None else "")
    if len(zs) < 2:
        problems.append(f"the cut of {what}: {len(zs)} height(s); a cut needs at least 2")
    if missing or len(zs) < 2:
        return None
    first, last = who[(0,)].slope, who[(len(zs) - 1,)].slope
    if first is None:
        first = _end_slope(zs, values, False)
    if last is None:
        last = _end_slope(zs, values, True)
    return _datasetio.AtomCut(z=zs, energy=values, slopes=(float(first), float(last)))


def _pair_potential(points: List[_Point], merged: Mapping[str, Any], tol: float, energy_tol: float,
                    problems: List[str]) -> Tuple[Optional[np.ndarray], Optional[np.ndarray], Tuple[float, ...]]:
    """The knots R, values V and end slopes of the pair potential: from the pair structures, else
    from the table ``pair_potential``; the slopes are () when neither gives them and no table is made."""
    pair_r: Optional[np.ndarray] = None
    pair_v: Optional[np.ndarray] = None
    slopes = _floats(merged.get("pair_slopes"))
    if points:
        rs = _cluster([p.r for p in points], tol)
        values, who, missing = _fill(points, [rs], lambda p: (_index(rs, p.r, tol),), "the pair potential",
                                     energy_tol, problems)
        pair_r, pair_v = rs, values
        if not slopes and not missing:
            s1, s2 = who[(0,)].slope, who[(len(rs) - 1,)].slope
            if s1 is not None and s2 is not None:
                slopes = (s1, s2)
    elif merged.get("pair_potential") is not None:
        pair_r, pair_v = _pair_table(merged["pair_potential"], problems)
    else:
        problems.append("no pair potential: give its table (pair_potential=FILE of R, V)")
    if pair_r is not None:
        if len(pair_r) < 2 or not np.all(np.diff(pair_r) > 0):
            problems.append("the pair potential needs at least 2 knots with R strictly ascending")
            pair_r = None
        elif not np.all(np.isfinite(cast(np.ndarray, pair_v))):  # a table gives R and V together
            problems.append("the pair potential holds energies that are not finite")
            pair_r = None
    if pair_r is not None and len(slopes) != 2:
        pair_v = cast(np.ndarray, pair_v)
        slopes = (_end_slope(pair_r, pair_v, False), _end_slope(pair_r, pair_v, True))
    return pair_r, pair_v, slopes


def _pair_table(table: Any, problems: List[str]) -> _Table1D:
    """(R, V) of the pair-potential table ``table``: a file of two columns or an (n, 2) array."""
    try:
        arr = np.loadtxt(table, delimiter=None if not str(table).endswith(".csv") else ",", ndmin=2,
                         encoding="utf-8-sig") \
            if isinstance(table, (str, os.PathLike)) else np.asarray(table, float)
    except (OSError, ValueError) as exc:
        problems.append(f"the pair potential {table}: {exc}")
        return None, None
    if arr.ndim != 2 or arr.shape[1] != 2:
        problems.append("the pair potential must be a table of two columns, R and V")
        return None, None
    return arr[:, 0].astype(float), arr[:, 1].astype(float)


def _isolated_molecule(iso: List[_Point], tol: float, energy_tol: float, problems: List[str]) -> _Table1D:
    """The energy of the isolated molecule against its bond length."""
    if not iso:
        problems.append("no isolated-molecule structures (two atoms without periodicity, or rows without a height)")
        return None, None
    rs = _cluster([p.r for p in iso], tol)
    values, _, _ = _fill(iso, [rs], lambda p: (_index(rs, p.r, tol),), "the isolated molecule", energy_tol,
                         problems)
    if len(rs) < 2:
        problems.append(f"the isolated molecule: {len(rs)} bond length(s); the table needs at least 2")
        return None, None
    return rs, values


def _far_field(far: List[_Point], iso_r: Optional[np.ndarray], iso_v: Optional[np.ndarray], tol: float,
               energy_tol: float, problems: List[str]) -> _Table1D:
    """The far-field table: E(Z) at one bond length minus the isolated molecule at that bond length."""
    if not far:
        problems.append("no far-field structures (molecule structures at or above far_height)")
        return None, None
    rs = _cluster([p.r for p in far], tol)
    if len(rs) != 1:
        problems.append(f"the far-field structures have {len(rs)} bond lengths "
                        f"({', '.join(f'{r:.6g}' for r in rs)}); they need one")
        return None, None
    zs = _cluster([p.z for p in far], tol)
    _, who, _ = _fill(far, [zs], lambda p: (_index(zs, p.z, tol),), "the far-field table", energy_tol, problems)
    tabulated = all(p.tabulated for p in far)
    if iso_r is None or iso_v is None:
        return None, None
    k = _index(iso_r, rs[0], tol)
    if k < 0 and not tabulated:
        problems.append(f"the far-field structures at r = {rs[0]:.10g} need an isolated-molecule "
                        "structure at the same bond length")
        return None, None
    if len(zs) < 2:
        problems.append("the far-field table needs at least 2 heights")
        return None, None
    if k >= 0:  # an exported far-field structure carries the isolated molecule's energy too
        for p in far:
            if p.tabulated and p.given is not None and abs(p.given - p.energy - iso_v[k]) > \
                    energy_tol * max(1.0, abs(p.given), abs(p.energy)):
                problems.append(f"{p.label}: vantor_value = {p.energy!r} contradicts the energy "
                                f"{p.given!r} of its structure less the isolated molecule's "
                                f"{float(iso_v[k])!r} at r = {rs[0]:.10g}")
    far_v = np.array([who[(j,)].energy - (0.0 if who[(j,)].tabulated else iso_v[k]) for j in range(len(zs))])
    return zs, far_v


def _molecule_cuts(cuts: Sequence[Tuple[str, float, float, float, float]], groups: Dict[int, List[_Point]],
                   tol: float, energy_tol: float, problems: List[str]
                   ) -> Tuple[List[_datasetio.MoleculeCut], List[float]]:
    """The complete molecule cuts E(r, Z), and the top height of each."""
    mcuts: List[_datasetio.MoleculeCut] = []
    tops: List[float] = []
    for k, (name, u, v, th, ph) in enumerate(cuts):
        pts = groups[k]
        what = f"cut {k + 1} ({name}, theta {th:g}, phi {ph:g})"
        if not pts:
            problems.append(f"the required molecule {what} has no data")
            continue
        rs, zs = _cluster([p.r for p in pts], tol), _cluster([p.z for p in pts], tol)
        values, _, missing = _fill(pts, [zs, rs], lambda p: (_index(zs, p.z, tol), _index(rs, p.r, tol)),  # noqa: B023 (called here)
                                   what, energy_tol, problems)
        _missing_nodes(what, [_fmt_coords(('r', 'Z'), (rs[i], zs[j])) for j, i in missing], problems)
        if len(rs) < 2 or len(zs) < 2:
            problems.append(f"{what}: a grid of {len(rs)} x {len(zs)} points; a cut needs at least 2 x 2")
            continue
        if not missing:
            mcuts.append(_datasetio.MoleculeCut(u=u, v=v, theta=th, phi=ph, r=rs, z=zs, energy=values))
            tops.append(zs[-1])
    return mcuts, tops


def _switch(merged: Mapping[str, Any], far_z: Optional[np.ndarray], tops: List[float], tol: float,
            problems: List[str]) -> Optional[Tuple[float, ...]]:
    """The switch heights (zswitchmin, zswitchmax): given, or from the lowest far-field height to the
    top of the lowest cut grid; None when neither is known."""
    given = _floats(merged.get("switch"))
    sw: Optional[Tuple[float, ...]] = given
    if len(given) != 2:
        sw = (far_z[0], min(tops)) if far_z is not None and tops else None
    if sw is not None:
        if not sw[0] < sw[1]:
            problems.append(f"the switch heights {sw[0]:.10g} and {sw[1]:.10g}: the second must lie above the first")
        if far_z is not None and far_z[0] > sw[0]:
            problems.append(f"the far-field table starts at Z = {far_z[0]:.10g}, above zswitchmin = {sw[0]:.10g}")
        if tops and sw[1] > min(tops) + tol:
            problems.append(f"zswitchmax = {sw[1]:.10g} lies above the top {min(tops):.10g} of a cut grid")
    return sw
