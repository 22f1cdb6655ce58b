"""Classification of the structures by site and orientation, and the grids of the cuts.
"""

from __future__ import annotations

import math
from typing import Callable, Dict, List, Optional, Sequence, Tuple, cast

import numpy as np

from ._build_common import _LISTED, _first, _Point
from ._facts import SYMMETRY_NAMES, lattice_coordinates, lattice_point

#: A site or cut to classify by: x, y and the bond direction (None for an atom).
_Target = Tuple[float, float, Optional[np.ndarray]]


def _group(symmetry: str) -> List[np.ndarray]:
    """The point group of the surface about a surface atom, as 2x2 matrices."""
    def rot(t: float) -> np.ndarray:
        return np.array([[math.cos(t), -math.sin(t)], [math.sin(t), math.cos(t)]])

    # CNv: the symmetry code is the order N of its rotations
    n = next(code for code, name in SYMMETRY_NAMES.items() if name == symmetry)
    # the mirror lines of C3v pass through the hcp and fcc hollows (the y axis and its images);
    # those of C4v and C6v include the x axis, along a1
    mirror = np.diag([-1.0, 1.0]) if symmetry == "C3v" else np.diag([1.0, -1.0])
    rotations = [rot(2.0 * math.pi * k / n) for k in range(n)]
    return rotations + [g @ mirror for g in rotations]


def _wrap(symmetry: str, dx: np.ndarray, dy: np.ndarray, a: float) -> np.ndarray:
    """Distance of the in-plane offsets (dx, dy) to the nearest lattice point."""
    u, v = lattice_coordinates(symmetry, dx, dy)
    u, v = u / a, v / a
    best: Optional[np.ndarray] = None
    for su in (-1.0, 0.0, 1.0):
        for sv in (-1.0, 0.0, 1.0):
            uu = u - np.round(u) + su
            vv = v - np.round(v) + sv
            x, y = lattice_point(symmetry, uu, vv, a)
            d = np.hypot(x, y)
            best = d if best is None else np.minimum(best, d)
    return cast(np.ndarray, best)  # nine images: never None


def _classify(points: List[_Point], targets: Sequence[_Target], symmetry: str, a: float, tol: float, angle_tol: float,
              what: str, problems: List[str]) -> Dict[int, List[_Point]]:
    """Assigns each point to the target (site or cut) it is equivalent to.

    targets: list of (x, y, direction or None)."""
    groups: Dict[int, List[_Point]] = {k: [] for k in range(len(targets))}
    if not points:
        return groups
    ops = _group(symmetry)
    images = []  # (target index, x, y, direction)
    for k, (tx, ty, td) in enumerate(targets):
        for g in ops:
            x, y = g @ np.array([tx, ty])
            d = None if td is None else np.concatenate([g @ td[:2], td[2:]])
            images.append((k, x, y, d))
    ix = np.array([im[1] for im in images])
    iy = np.array([im[2] for im in images])
    owner = np.array([im[0] for im in images])
    idir = np.array([im[3] for im in images]) if targets[0][2] is not None else None  # (images, 3)
    min_cos = math.cos(math.radians(angle_tol))

    def fits(chunk: List[_Point]) -> np.ndarray:
        """(points, images): which images each point of the chunk lies at."""
        px = np.array([p.x for p in chunk])
        py = np.array([p.y for p in chunk])
        near = _wrap(symmetry, px[:, None] - ix[None, :], py[:, None] - iy[None, :], a) <= tol
        if idir is not None:
            pdir = np.array([p.direction for p in chunk])  # (points, 3)
            near &= np.abs(pdir @ idir.T) >= min_cos  # the two atoms are equal: d and -d are the same bond
        return near

    # in chunks of points: the (points, images) arrays of a million points would take gigabytes
    found: List[str] = []
    for start in range(0, len(points), _CLASSIFY_CHUNK):
        chunk = points[start:start + _CLASSIFY_CHUNK]
        _classify_chunk(chunk, fits(chunk), owner, targets, symmetry, tol, angle_tol, what, groups, found)
    if len(found) <= _LISTED:
        problems.extend(found)
    else:  # a wrong lattice constant or origin puts every point off its site: one message
        problems.append(f"{len(found)} structures do not fit exactly one {what}, among them {_first(found)}")
    return groups


#: Points classified at once (the arrays of a chunk hold chunk x images values).
_CLASSIFY_CHUNK = 4096


def _classify_chunk(chunk: List[_Point], near: np.ndarray, owner: np.ndarray, targets: Sequence[_Target], symmetry: str,
                    tol: float, angle_tol: float, what: str, groups: Dict[int, List[_Point]],
                    problems: List[str]) -> None:
    """Puts each point of the chunk into the group of the one target it fits, or reports it."""
    for i, p in enumerate(chunk):
        if p.cut is not None:
            if not 1 <= p.cut <= len(targets):
                problems.append(f"{p.label}: vantor_cut {p.cut} is not one of the {len(targets)} {what}s")
                continue
            fit = sorted(set(owner[near[i]].tolist()))
            if p.cut - 1 not in fit:
                where = "position and bond" if p.direction is not None else "position"
                fits = f"{what} {', '.join(str(k + 1) for k in fit)}" if fit else f"no required {what}"
                problems.append(f"{p.label}: vantor_cut {p.cut} contradicts its {where}, which fit {fits} "
                                f"(tolerance {tol:g}, {angle_tol:g} degrees)")
                continue
            groups[p.cut - 1].append(p)
            continue
        found = sorted(set(owner[near[i]].tolist()))
        if not found:
            where = f"at x = {p.x:.6g}, y = {p.y:.6g}"
            if p.direction is not None:
                theta = math.degrees(math.acos(min(1.0, p.direction[2])))
                phi = math.degrees(math.atan2(p.direction[1], p.direction[0]))
                where += f", theta = {theta:.4g}, phi = {phi:.4g}"
            problems.append(f"{p.label}: {where} fits no required {symmetry} {what} (tolerance {tol:g}, "
                            f"{angle_tol:g} degrees)")
        elif len(found) > 1:
            problems.append(f"{p.label}: fits {what}s {', '.join(str(k + 1) for k in found)} at once; "
                            "use a smaller tolerance")
        else:
            groups[found[0]].append(p)


# ---------------------------------------------------------------------------
# Grids
# ---------------------------------------------------------------------------


def _cluster(values: Sequence[float], tol: float) -> np.ndarray:
    """Representative values of clusters of values closer than tol (the most frequent value of each)."""
    v = np.sort(np.asarray(values, float))
    if v.size == 0:
        return v
    out, start = [], 0
    for k in range(1, v.size + 1):
        if k == v.size or v[k] - v[k - 1] > tol:
            members, counts = np.unique(v[start:k], return_counts=True)
            out.append(members[np.argmax(counts)])
            start = k
    return np.array(out)


def _index(grid: np.ndarray, value: float, tol: float) -> int:
    """The index of the node of ``grid`` within ``tol`` of ``value``, or -1."""
    k = int(np.argmin(np.abs(grid - value)))
    return k if abs(grid[k] - value) <= tol else -1


def _fill(points: List[_Point], axes: Sequence[np.ndarray], coords: Callable[[_Point], Tuple[int, ...]], name: str,
          energy_tol: float, problems: List[str]
          ) -> Tuple[np.ndarray, Dict[Tuple[int, ...], _Point], List[Tuple[int, ...]]]:
    """Puts every point on its grid node; reports duplicates with other energies and missing nodes.

    axes: list of grid arrays; coords(p) -> tuple of node indices.  Returns (values, slopes at nodes, complete)."""
    shape = tuple(len(g) for g in axes)
    values = np.full(shape, np.nan)
    who: Dict[Tuple[int, ...], _Point] = {}
    clashes = []
    for p in points:
        node = coords(p)
        if node in who:
            other = who[node]
            if abs(other.energy - p.energy) > energy_tol * max(1.0, abs(p.energy), abs(other.energy)):
                clashes.append(f"{p.label}: the same point of {name} as {other.label} with another energy "
                               f"({p.energy!r} against {other.energy!r})")
            continue
        who[node] = p
        values[node] = p.energy
    if len(clashes) <= _LISTED:
        problems.extend(clashes)
    else:  # heights or bond lengths closer together than the tolerance make one point: one message
        problems.append(f"{len(clashes)} structures lie at the same point of {name} as another one with another "
                        f"energy (points closer together than the tolerance are one point), among them "
                        f"{_first(clashes)}")
    missing = [node for node in np.ndindex(*shape) if node not in who]
    return values, who, missing


def _missing_nodes(what: str, texts: List[str], problems: List[str], note: str = "") -> None:
    """'no structure at ...' for the missing grid points of a cut: one by one, or counted."""
    if len(texts) <= _LISTED:
        problems.extend(f"{what}: no structure at {t}{note}" for t in texts)
    else:
        problems.append(f"{what}: {len(texts)} grid points have no structure{note}, among them {_first(texts)}")


def _end_slope(x: np.ndarray, y: np.ndarray, last: bool) -> float:
    """Slope at an end knot of the cubic (or lower polynomial) through the four knots nearest that end."""
    m = min(4, len(x))
    xs, ys = (x[-m:], y[-m:]) if last else (x[:m], y[:m])
    coeffs = np.polyfit(xs - xs[-1 if last else 0], ys, m - 1)
    return float(coeffs[-2])
