"""Minimum-energy paths on elbow cuts, their barriers, and saddle points of the full PES.

An *elbow* is the two-dimensional cut E(r, Z) of a molecule-surface PES with the centre
of mass over a fixed point of the surface cell and the bond at a fixed orientation
(polar angle theta from the surface normal, azimuth phi from the first lattice vector).
Everything here works in angstrom and eV, whatever the units of the PES object given.

The path of least energy from the gas-phase molecule to the dissociated atoms is found
with the simplified string method: a chain of images, moved downhill by the energy's
gradient and put back at equal arc length after each step, settles on the minimum-energy
path between its two fixed ends.  The highest image is then refined into the saddle by a
minimum-mode-following Newton search (partitioned rational-function steps on the
Hessian from central differences of the gradient), which climbs along the Hessian's
lowest mode and descends along the others; the same search, in the six Cartesian
coordinates of the two atoms, refines the saddle of the full PES.

The ends of the path:

* the *entrance*: the bond length of least energy at the top of the elbow (by default
  the top of the switch region, where the PES is the gas-phase form and the same at
  every site and orientation);
* the *exit*: the dissociated end, the height of least energy at the longest bond of
  the elbow.

Every energy is measured from the *reference*, the gas-phase minimum far from the
surface: the least energy over bond lengths at the top of the data's heights, where the
far field of the data has ended (the PES keeps that energy higher up).  It lies a little
below the entrance where the far field still rises between the two.  An elbow whose path
rises nowhere above its entrance (by more than 1 meV) has no barrier: the dissociation is
non-activated there.  An elbow that reaches outside the
data of the PES is refused with the first (r, Z) outside.

Examples
--------
>>> import os, tempfile
>>> from libvantor import MoleculeSurfacePES, barriers, examples
>>> pes = MoleculeSurfacePES(examples.write_reactive_dataset(os.path.join(tempfile.mkdtemp(), "h2")).path)
>>> result = barriers.elbow_barrier(pes, "fcc", theta=90.0, phi=0.0)
>>> result.activated, round(result.barrier, 2), [round(x, 2) for x in result.position]
(True, 0.4, [0.79, 2.9])
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._facts import CUT_CONFIGURATIONS

__all__ = [
    "SITE_NAMES",
    "IMAGES_LIMIT",
    "ITERATIONS_LIMIT",
    "MAP_POINTS_LIMIT",
    "BARRIER_MAP_POINTS_LIMIT",
    "NON_ACTIVATED_TOLERANCE",
    "OutsideElbowError",
    "Elbow",
    "MinimumEnergyPath",
    "SaddlePoint",
    "ElbowBarrier",
    "site_position",
    "gas_phase_minimum",
    "site_name",
    "elbow",
    "minimum_energy_path",
    "hessian",
    "saddle_search",
    "molecular_coordinates",
    "elbow_barrier",
    "cut_barriers",
    "refine_saddle",
    "energy_map",
    "barrier_map",
]

#: Largest number of images of a string (the work of one iteration is one batch of that many evaluations).
IMAGES_LIMIT = 1001
#: Largest number of iterations of the string method and of a saddle search.
ITERATIONS_LIMIT = 100000
#: Largest grid of the energy map along each lattice vector (at most 1000 x 1000 evaluations).
MAP_POINTS_LIMIT = 1000
#: Largest grid of the barrier map along each lattice vector: at most (25 - 1)^2 = 576 elbow paths.
BARRIER_MAP_POINTS_LIMIT = 25
#: A path that rises no more than this (eV) above its entrance has no barrier.
NON_ACTIVATED_TOLERANCE = 1e-3

_Vector = NDArray[np.float64]
#: A function of points (n, d) -> (energies (n,), gradients (n, d)).
BatchFunction = Callable[[_Vector], Tuple[_Vector, _Vector]]

# ---- sites -------------------------------------------------------------------------------

#: The names of the molecule sites of each symmetry (the sites of the required cuts), by
#: their coordinates (u, v) along the two lattice vectors.
_CUT_SITE_NAMES: Dict[str, Sequence[Tuple[str, int]]] = {
    "C3v": (("top", 3), ("bridge", 4), ("hcp", 5), ("t2h", 6), ("t2f", 6), ("fcc", 5)),
    "C4v": (("top", 3), ("bridge", 4), ("hollow", 3), ("t2h", 6)),
    "C6v": (("top", 3), ("bridge", 4), ("hollow", 5), ("t2", 6)),
}


def _site_table() -> Dict[str, Dict[str, Tuple[float, float]]]:
    table: Dict[str, Dict[str, Tuple[float, float]]] = {}
    for symmetry, sites in _CUT_SITE_NAMES.items():
        names = [name for name, count in sites for _ in range(count)]
        table[symmetry] = {}
        for name, (u, v, _, _) in zip(names, CUT_CONFIGURATIONS[symmetry]):
            table[symmetry].setdefault(name, (u, v))
    return table


#: Symmetry -> site name -> (u, v), the site along the lattice vectors (the registry's cut sites).
SITE_NAMES: Dict[str, Dict[str, Tuple[float, float]]] = _site_table()


def site_position(symmetry: str, site: Union[str, Tuple[float, float]]) -> Tuple[float, float]:
    """The lattice coordinates (u, v) of a site name of the symmetry, or of "u,v".

    Parameters
    ----------
    symmetry : {"C3v", "C4v", "C6v"}
        The surface symmetry.
    site : str or (float, float)
        A name of :data:`SITE_NAMES` (top, bridge, hcp, fcc, hollow, ...), the text
        ``"u,v"`` of two lattice fractions, or the pair itself.

    Returns
    -------
    (float, float)
        The site along the two lattice vectors.

    Raises
    ------
    ValueError
        For an unknown name or a pair that is not two finite numbers.

    Examples
    --------
    >>> from libvantor import barriers
    >>> barriers.site_position("C3v", "fcc"), barriers.site_position("C4v", "0.5,0.25")
    ((0.6666666666666666, 0.6666666666666666), (0.5, 0.25))
    """
    names = SITE_NAMES[symmetry]
    if isinstance(site, str):
        if site in names:
            return names[site]
        try:
            u, v = (float(x) for x in site.split(","))
        except ValueError:
            raise ValueError(f"unknown site {site!r} for {symmetry}: use {', '.join(names)} "
                             "or lattice fractions u,v") from None
    else:
        u, v = (float(x) for x in site)
    if not (math.isfinite(u) and math.isfinite(v)):
        raise ValueError(f"the site's lattice fractions must be finite numbers, not {site!r}")
    return u, v


def site_name(symmetry: str, u: float, v: float) -> str:
    """The name of the site at (u, v) (to 1e-9, up to a lattice vector), else "u,v"."""
    for name, (su, sv) in SITE_NAMES[symmetry].items():
        du, dv = u - su, v - sv
        if abs(du - round(du)) < 1e-9 and abs(dv - round(dv)) < 1e-9:
            return name
    return f"{u:.6g},{v:.6g}"


class OutsideElbowError(ValueError):
    """A point of an elbow, a path or a saddle search lies outside the data of the PES."""


# ---- the elbow ------------------------------------------------------------------------------


def _in_angstrom_ev(pes: Any) -> Any:
    if not hasattr(pes, "r_range"):
        raise TypeError("elbows are cuts of a molecule-surface PES; this is an atom-surface one")
    if pes.length == "angstrom" and pes.energy == "eV" and pes.threads == 1:
        return pes
    return pes.with_options(length="angstrom", energy="eV", threads=1)


def _axis(theta: float, phi: float) -> _Vector:
    t, p = math.radians(theta), math.radians(phi)
    return np.array([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)])


@dataclass(frozen=True)
class Elbow:
    """The cut E(r, Z) of a molecule-surface PES at a site and bond orientation.

    Made by :func:`elbow`.  ``r_range`` and ``z_range`` bound the points of the cut
    (angstrom); inside them every geometry is inside the data of the PES.

    Attributes
    ----------
    pes : MoleculeSurfacePES
        The PES, in angstrom and eV.
    site : str
        The site's name, or "u,v".
    u, v : float
        The site along the lattice vectors.
    theta, phi : float
        The bond's polar angle and azimuth, degrees.
    r_range, z_range : (float, float)
        The bond lengths and heights of the centre of mass of the cut, angstrom.
    """

    pes: Any
    site: str
    u: float
    v: float
    theta: float
    phi: float
    r_range: Tuple[float, float]
    z_range: Tuple[float, float]
    centre: Tuple[float, float] = field(repr=False, default=(0.0, 0.0))

    def atoms(self, points: ArrayLike) -> _Vector:
        """Cartesian positions (..., 2, 3) of the geometries at points (..., 2) of (r, Z)."""
        p = np.asarray(points, dtype=float)
        axis = _axis(self.theta, self.phi)
        mid = np.stack([np.full(p.shape[:-1], self.centre[0]), np.full(p.shape[:-1], self.centre[1]), p[..., 1]],
                       axis=-1)
        half = 0.5 * p[..., 0, None] * axis
        return np.stack([mid - half, mid + half], axis=-2)

    def __call__(self, points: ArrayLike) -> Tuple[_Vector, _Vector]:
        """Energies (n,) and gradients (n, 2) = (dE/dr, dE/dZ) at points (n, 2) of (r, Z).

        Raises :class:`OutsideElbowError` for a point outside the data, naming it."""
        p = np.asarray(points, dtype=float).reshape(-1, 2)
        energy, gradient = self.pes.evaluate(self.atoms(p), outside="nan")
        energy = np.asarray(energy, dtype=float).reshape(-1)
        bad = ~np.isfinite(energy)
        if bad.any():
            r, z = p[int(np.argmax(bad))]
            raise OutsideElbowError(f"the elbow at {self.site} (theta {self.theta:g}, phi {self.phi:g}) leaves the "
                                    f"data of {self.pes.name} at r = {r:.6g} A, Z = {z:.6g} A")
        g = np.asarray(gradient).reshape(-1, 2, 3)
        axis = _axis(self.theta, self.phi)
        d_r = 0.5 * ((g[:, 1] - g[:, 0]) * axis).sum(axis=1)  # element-wise: no BLAS threads for a small product
        d_z = g[:, 0, 2] + g[:, 1, 2]
        return energy, np.stack([d_r, d_z], axis=-1)

    def grid(self, r: ArrayLike, z: ArrayLike) -> _Vector:
        """Energies (len(z), len(r)) on the grid of r (columns) and Z (rows), NaN outside the data."""
        rr, zz = np.meshgrid(np.asarray(r, float), np.asarray(z, float))
        energy, _ = self.pes.evaluate(self.atoms(np.stack([rr, zz], axis=-1)), outside="nan")
        return np.asarray(energy, dtype=float)

    def contains(self, points: ArrayLike) -> bool:
        """Whether every point (..., 2) lies inside the elbow's ranges."""
        p = np.asarray(points, dtype=float)
        return bool(np.all((p[..., 0] >= self.r_range[0]) & (p[..., 0] <= self.r_range[1])
                           & (p[..., 1] >= self.z_range[0]) & (p[..., 1] <= self.z_range[1])))


def _span(value: Optional[Tuple[float, float]], default: Tuple[float, float], what: str) -> Tuple[float, float]:
    if value is None:
        return default
    lo, hi = float(value[0]), float(value[1])
    if not (math.isfinite(lo) and math.isfinite(hi) and hi > lo):
        raise ValueError(f"{what} must be two finite numbers MIN < MAX, not {value!r}")
    return lo, hi


def elbow(pes: Any, site: Union[str, Tuple[float, float]], theta: float, phi: float, *,
          r: Optional[Tuple[float, float]] = None, z: Optional[Tuple[float, float]] = None) -> Elbow:
    """The elbow E(r, Z) of a molecule-surface PES at a site and orientation.

    Parameters
    ----------
    pes : MoleculeSurfacePES
        The PES (any units: the elbow works in angstrom and eV).
    site : str or (float, float)
        A site name or its lattice fractions (see :func:`site_position`).
    theta, phi : float
        The polar angle of the bond from the surface normal and its azimuth, degrees.
    r, z : (float, float), optional
        The bond lengths and heights of the cut, angstrom.  Default: the bond lengths of
        the data; heights from where both atoms are inside the atom-surface data (and the
        centre inside the molecule's) to the top of the switch region.

    Returns
    -------
    Elbow

    Raises
    ------
    ValueError
        For an unknown site, non-finite angles or ranges, or given ranges that leave the
        data (their corners are checked).

    Examples
    --------
    >>> import os, tempfile
    >>> from libvantor import MoleculeSurfacePES, barriers, examples
    >>> pes = MoleculeSurfacePES(examples.write_reactive_dataset(os.path.join(tempfile.mkdtemp(), "h2")).path)
    >>> cut = barriers.elbow(pes, "top", 90.0, 0.0)
    >>> cut.r_range, cut.z_range
    ((0.4, 3.2), (2.0, 5.3))
    >>> energy, gradient = cut([[0.74, 5.3]])
    >>> round(float(energy[0]), 4), gradient.shape
    (-4.7337, (1, 2))
    """
    pes = _in_angstrom_ev(pes)
    if not (math.isfinite(theta) and math.isfinite(phi)):
        raise ValueError(f"theta and phi must be finite numbers of degrees, not {theta!r}, {phi!r}")
    u, v = site_position(pes.symmetry, site)
    name = site if isinstance(site, str) and site in SITE_NAMES[pes.symmetry] else site_name(pes.symmetry, u, v)
    cell = pes.cell
    centre = (float(u * cell[0][0] + v * cell[1][0]), float(u * cell[0][1] + v * cell[1][1]))
    r_range = _span(r, tuple(pes.r_range), "r")
    atom_lo, atom_hi = pes._describe()["atom_z_range"]
    reach = 0.5 * r_range[1] * abs(math.cos(math.radians(theta)))
    default_z = (max(pes.z_range[0], atom_lo + reach), pes.switch_range[1])
    z_range = _span(z, default_z, "z")
    cut = Elbow(pes, name, u, v, float(theta), float(phi), r_range, z_range, centre)
    corners = [[a, b] for a in r_range for b in z_range]
    if r is not None or z is not None:
        energy, _ = pes.evaluate(cut.atoms(corners), outside="nan")
        for (rc, zc), e in zip(corners, np.asarray(energy).reshape(-1)):
            if not math.isfinite(float(e)):
                raise OutsideElbowError(f"the elbow's corner r = {rc:.6g} A, Z = {zc:.6g} A lies outside the data "
                                        f"of {pes.name} (bond lengths {pes.r_range[0]:.6g} to {pes.r_range[1]:.6g} "
                                        f"A, heights {default_z[0]:.6g} to {pes.z_range[1]:.6g} A)")
    return cut


# ---- one-dimensional minima of the ends ----------------------------------------------------------------


def _line_minimum(values: Callable[[_Vector], Tuple[_Vector, _Vector]], lo: float, hi: float,
                  points: int = 161) -> float:
    """The x in [lo, hi] of least value: the least of a grid, refined by the secant on the slope."""
    x = np.linspace(lo, hi, points)
    e, g = values(x)
    k = int(np.argmin(e))
    if k == 0 or k == points - 1:
        return float(x[k])
    a, b = (x[k - 1], x[k]) if g[k] > 0 else (x[k], x[k + 1])
    ga, gb = values(np.array([a, b]))[1]
    for _ in range(60):  # regula falsi with the Illinois rule on the sign change of the slope
        if not (ga <= 0.0 <= gb) or b - a < 1e-12:
            break
        c = b - gb * (b - a) / (gb - ga) if gb != ga else 0.5 * (a + b)
        gc = float(values(np.array([c]))[1][0])
        if gc > 0:
            b, gb = c, gc
            ga *= 0.5
        else:
            a, ga = c, gc
            gb *= 0.5
        if abs(gc) < 1e-12:
            return float(c)
    return float(0.5 * (a + b))


def _entrance(cut: Elbow) -> Tuple[float, float]:
    z = cut.z_range[1]

    def along(r: _Vector) -> Tuple[_Vector, _Vector]:
        e, g = cut(np.stack([r, np.full_like(r, z)], axis=-1))
        return e, g[:, 0]

    return _line_minimum(along, *cut.r_range), z


def gas_phase_minimum(pes: Any) -> Tuple[float, float]:
    """(energy, bond length) of the gas-phase minimum far from the surface, eV and angstrom.

    The least energy over the bond lengths of the data, at the top of its heights
    (``pes.z_range[1]``), where the far field has ended.

    Examples
    --------
    >>> import os, tempfile
    >>> from libvantor import MoleculeSurfacePES, barriers, examples
    >>> pes = MoleculeSurfacePES(examples.write_reactive_dataset(os.path.join(tempfile.mkdtemp(), "h2")).path)
    >>> [round(x, 4) for x in barriers.gas_phase_minimum(pes)]
    [-4.75, 0.741]
    """
    pes = _in_angstrom_ev(pes)
    far = float(pes.z_range[1])
    cut = Elbow(pes, "top", 0.0, 0.0, 90.0, 0.0, tuple(pes.r_range), (far, far))

    def along(r: _Vector) -> Tuple[_Vector, _Vector]:
        e, g = cut(np.stack([r, np.full_like(r, far)], axis=-1))
        return e, g[:, 0]

    r = _line_minimum(along, *cut.r_range)
    return float(cut(np.array([[r, far]]))[0][0]), r


def _exit(cut: Elbow) -> Tuple[float, float]:
    r = cut.r_range[1]

    def along(z: _Vector) -> Tuple[_Vector, _Vector]:
        e, g = cut(np.stack([np.full_like(z, r), z], axis=-1))
        return e, g[:, 1]

    return r, _line_minimum(along, *cut.z_range)


# ---- the string method ------------------------------------------------------------------------------------


@dataclass(frozen=True)
class MinimumEnergyPath:
    """A converged string: its images, their energies, and how it got there.

    Attributes
    ----------
    points : ndarray, shape (images, d)
        The images from the first end to the last, at equal arc length.
    energies : ndarray, shape (images,)
        Their energies.
    iterations : int
        The steps of the string method taken.
    converged : bool
        Whether the string's speed fell below the tolerance within the iterations allowed.
    evaluations : int
        Points evaluated.
    """

    points: _Vector
    energies: _Vector
    iterations: int
    converged: bool
    evaluations: int

    @property
    def highest(self) -> int:
        """The index of the image of highest energy."""
        return int(np.argmax(self.energies))


def _reparametrize(points: _Vector) -> _Vector:
    """The same curve through the points, sampled at as many points of equal arc length."""
    seg = np.sqrt((np.diff(points, axis=0) ** 2).sum(axis=1))
    s = np.concatenate([[0.0], np.cumsum(seg)])
    if s[-1] <= 0.0:
        return points
    target = np.linspace(0.0, s[-1], len(points))
    return np.stack([np.interp(target, s, points[:, k]) for k in range(points.shape[1])], axis=-1)


def minimum_energy_path(function: BatchFunction, start: ArrayLike, end: ArrayLike, *, images: int = 41,
                        tolerance: float = 0.02, max_iterations: int = 3000, max_step: float = 0.05,
                        bounds: Optional[Sequence[Tuple[float, float]]] = None,
                        initial: Optional[ArrayLike] = None) -> MinimumEnergyPath:
    """The minimum-energy path between two fixed points by the simplified string method.

    Each iteration moves the inner images downhill, ``x -= dt * grad E(x)`` (no image by
    more than ``max_step``), and puts all of them back at equal arc length along the
    piecewise-linear curve through them.  The string's speed is the largest move of an
    image in an iteration divided by ``dt``: it falls to zero as the images settle on the
    path (the move down the gradient normal to the path and the pull of the
    reparametrization then cancel).  The step ``dt`` adapts: it grows by 10 % while the
    speed falls and halves (down to 1e-4) when it rises.

    Parameters
    ----------
    function : callable
        ``function(points)`` of points (n, d) gives energies (n,) and gradients (n, d).
    start, end : array_like, shape (d,)
        The two ends; they stay where they are.
    images : int, optional
        Images of the string, ends included (3 to :data:`IMAGES_LIMIT`).
    tolerance : float, optional
        Converged when the string's speed is below this (energy per length).
    max_iterations : int, optional
        At most this many iterations (to :data:`ITERATIONS_LIMIT`); the work is
        ``images * max_iterations`` evaluations at most.
    max_step : float, optional
        The largest move of an image in one iteration (length).
    bounds : sequence of (low, high), optional
        Per coordinate: the images are kept inside.
    initial : array_like, shape (m, d), optional
        A first guess of the path through its ends (default the straight line).

    Returns
    -------
    MinimumEnergyPath

    Examples
    --------
    The path over the saddle of a double well, from (-1, 0) to (1, 0), crosses at the
    origin, 1 above the minima:

    >>> import numpy as np
    >>> from libvantor import barriers
    >>> def wells(p):
    ...     x, y = p[:, 0], p[:, 1]
    ...     e = (x**2 - 1) ** 2 + 2 * (y - 0.3 * (1 - x**2)) ** 2
    ...     dy = 4 * (y - 0.3 * (1 - x**2))
    ...     return e, np.stack([4 * x * (x**2 - 1) + dy * 0.6 * x, dy], axis=-1)
    >>> path = barriers.minimum_energy_path(wells, [-1, 0], [1, 0], images=21, tolerance=1e-4)
    >>> path.converged, round(float(path.energies.max()), 3), (path.points[10].round(3) + 0.0).tolist()
    (True, 1.0, [0.0, 0.3])
    """
    if isinstance(images, bool) or not isinstance(images, (int, np.integer)) or not 3 <= images <= IMAGES_LIMIT:
        raise ValueError(f"images must be an int from 3 to {IMAGES_LIMIT}, not {images!r}")
    if (isinstance(max_iterations, bool) or not isinstance(max_iterations, (int, np.integer))
            or not 0 <= max_iterations <= ITERATIONS_LIMIT):
        raise ValueError(f"max_iterations must be an int from 0 to {ITERATIONS_LIMIT}, not {max_iterations!r}")
    a = np.asarray(start, dtype=float)
    b = np.asarray(end, dtype=float)
    if a.shape != b.shape or a.ndim != 1:
        raise ValueError("start and end must be points of the same dimension")
    if initial is None:
        t = np.linspace(0.0, 1.0, images)[:, None]
        points = a + t * (b - a)
    else:
        guess = np.asarray(initial, dtype=float)
        guess = np.concatenate([a[None], guess[1:-1], b[None]])
        dense = np.linspace(0.0, 1.0, images)
        s = np.linspace(0.0, 1.0, len(guess))
        points = np.stack([np.interp(dense, s, guess[:, k]) for k in range(len(a))], axis=-1)
    points = _reparametrize(points)
    low = high = None
    if bounds is not None:
        low = np.array([lo for lo, _ in bounds], dtype=float)
        high = np.array([hi for _, hi in bounds], dtype=float)
    evaluations = 0
    dt = 1e-3
    speed = math.inf  # the largest move of an image in the last iteration, per unit of dt
    converged = False
    energies = np.zeros(images)
    iteration = 0
    for iteration in range(max_iterations + 1):
        energies, gradient = function(points)
        evaluations += len(points)
        if speed < tolerance or iteration == max_iterations:
            converged = speed < tolerance
            break
        move = -dt * gradient[1:-1]
        length = np.linalg.norm(move, axis=1)
        move *= np.minimum(1.0, max_step / np.maximum(length, 1e-300))[:, None]
        moved = points.copy()
        moved[1:-1] += move
        if low is not None and high is not None:
            moved = np.clip(moved, low, high)
        moved = _reparametrize(moved)
        now = float(np.abs(moved - points).max()) / dt
        dt = min(dt * 1.1, 1.0) if now <= speed else max(dt * 0.5, 1e-4)
        speed = now
        points = moved
    return MinimumEnergyPath(points, np.asarray(energies, dtype=float), iteration, converged, evaluations)


# ---- saddle search: minimum-mode following with partitioned rational-function steps ------------------------


@dataclass(frozen=True)
class SaddlePoint:
    """The end of a saddle search.

    Attributes
    ----------
    point : ndarray, shape (d,)
        Where the search ended.
    energy : float
        The energy there.
    gradient : ndarray, shape (d,)
        The gradient there.
    eigenvalues : ndarray, shape (d,)
        The eigenvalues of the Hessian (central differences of the gradient), ascending.
    mode : ndarray, shape (d,)
        The eigenvector of the lowest eigenvalue.
    iterations : int
        Newton steps taken.
    converged : bool
        Whether the largest gradient component fell below the tolerance.
    """

    point: _Vector
    energy: float
    gradient: _Vector
    eigenvalues: _Vector
    mode: _Vector
    iterations: int
    converged: bool

    @property
    def negative_eigenvalues(self) -> int:
        """How many eigenvalues of the Hessian are negative (1 at a first-order saddle)."""
        return int(np.count_nonzero(self.eigenvalues < 0.0))


def hessian(function: BatchFunction, point: ArrayLike, step: float = 1e-4) -> Tuple[float, _Vector, _Vector]:
    """(energy, gradient, Hessian) at point: the Hessian by central differences of the
    gradient (2 d + 1 points in one batch), symmetrized."""
    x = np.asarray(point, dtype=float)
    d = len(x)
    shifts = np.concatenate([np.zeros((1, d)), step * np.eye(d), -step * np.eye(d)])
    energies, gradients = function(x + shifts)
    h = (gradients[1:d + 1] - gradients[d + 1:]) / (2.0 * step)
    return float(energies[0]), np.asarray(gradients[0], dtype=float), 0.5 * (h + h.T)


def saddle_search(function: BatchFunction, start: ArrayLike, *, tolerance: float = 1e-4, max_iterations: int = 100,
                  trust: float = 0.05, step: float = 1e-4, guess: Optional[ArrayLike] = None,
                  inside: Optional[Callable[[_Vector], bool]] = None) -> SaddlePoint:
    """A first-order saddle point near start, by minimum-mode-following Newton steps.

    Each step takes the Hessian from central differences of the gradient, maximizes the
    energy along its lowest mode and minimizes it along the others (partitioned
    rational-function optimization), within a trust radius.  A second negative mode
    without a gradient along it (a symmetric start) is stepped down by half the trust
    radius, so that the search leaves a higher-order saddle.

    Parameters
    ----------
    function : callable
        ``function(points)`` of points (n, d): energies (n,) and gradients (n, d).
    start : array_like, shape (d,)
        Where the search starts.
    tolerance : float, optional
        Converged when every gradient component is below this (energy per length).
    max_iterations : int, optional
        At most this many steps (to :data:`ITERATIONS_LIMIT`), 2 d + 1 evaluations each.
    trust : float, optional
        The largest step (length).
    step : float, optional
        The displacement of the central differences (length).
    guess : array_like, shape (d,), optional
        The direction of the reaction at the start (the path's tangent): the Hessian's
        mode closest to it is followed uphill at the first step.
    inside : callable, optional
        ``inside(point)`` says whether a point may be visited; a step that leaves is
        shortened.

    Returns
    -------
    SaddlePoint

    Examples
    --------
    The saddle of E = x^2 - y^2 + x y / 2 is at the origin:

    >>> import numpy as np
    >>> from libvantor import barriers
    >>> f = lambda p: (p[:, 0]**2 - p[:, 1]**2 + 0.5 * p[:, 0] * p[:, 1],
    ...                np.stack([2 * p[:, 0] + 0.5 * p[:, 1], -2 * p[:, 1] + 0.5 * p[:, 0]], axis=-1))
    >>> saddle = barriers.saddle_search(f, [0.03, -0.02], tolerance=1e-10)
    >>> saddle.converged, saddle.negative_eigenvalues, saddle.iterations, bool(np.abs(saddle.point).max() < 1e-12)
    (True, 1, 2, True)
    """
    if (isinstance(max_iterations, bool) or not isinstance(max_iterations, (int, np.integer))
            or not 0 <= max_iterations <= ITERATIONS_LIMIT):
        raise ValueError(f"max_iterations must be an int from 0 to {ITERATIONS_LIMIT}, not {max_iterations!r}")
    x = np.asarray(start, dtype=float).copy()
    follow = None if guess is None else np.asarray(guess, dtype=float) / max(float(np.linalg.norm(guess)), 1e-300)
    iteration = 0
    while True:
        energy, g, h = hessian(function, x, step)
        b, vectors = np.linalg.eigh(h)
        if follow is not None:  # the mode most like the direction of the reaction, then the lowest
            overlap = np.abs(vectors.T @ follow)
            k = int(np.argmax(overlap))
            follow = vectors[:, k] * math.copysign(1.0, float(vectors[:, k] @ follow))
        else:
            k = 0
        converged = float(np.abs(g).max()) < tolerance and int(np.count_nonzero(b < 0.0)) <= 1
        if converged or iteration >= max_iterations:
            order = np.argsort(b)
            return SaddlePoint(x, energy, g, b[order], vectors[:, order[0]], iteration, converged)
        f = vectors.T @ g
        s = np.zeros_like(f)
        # uphill along mode k
        lam = 0.5 * b[k] + 0.5 * math.sqrt(b[k] ** 2 + 4.0 * f[k] ** 2)
        s[k] = -f[k] / (b[k] - lam) if b[k] - lam != 0.0 else 0.0
        rest = [i for i in range(len(b)) if i != k]
        if rest:
            br, fr = b[rest], f[rest]
            aug = np.zeros((len(rest) + 1, len(rest) + 1))
            aug[:-1, :-1] = np.diag(br)
            aug[:-1, -1] = fr
            aug[-1, :-1] = fr
            lam_n = float(np.linalg.eigvalsh(aug)[0])
            denominator = br - lam_n
            safe = np.where(np.abs(denominator) > 1e-12, denominator, 1e-12)
            s[rest] = -fr / safe
            for j, i in enumerate(rest):  # a negative mode with (nearly) no gradient: step off the ridge
                if br[j] < 0.0 and abs(s[i]) < 0.25 * trust:
                    s[i] = -math.copysign(0.5 * trust, float(fr[j]))
        length = float(np.linalg.norm(s))
        if length > trust:
            s *= trust / length
        move = vectors @ s
        scale = 1.0
        while inside is not None and not inside(x + scale * move) and scale > 1e-6:
            scale *= 0.5
        if inside is not None and not inside(x + scale * move):
            raise OutsideElbowError("the saddle search reached the edge of the data")
        x = x + scale * move
        iteration += 1
        if follow is not None and iteration > 2:
            follow = None  # near the saddle the lowest mode is the reaction's


# ---- the barrier of one elbow ---------------------------------------------------------------------------


@dataclass(frozen=True)
class ElbowBarrier:
    """The barrier of one elbow: its minimum-energy path and the saddle on it.

    Energies (``barrier``, ``dissociated``, ``path_energies``) are relative to
    ``reference``, the gas-phase minimum far from the surface (eV); positions are (r, Z)
    in angstrom.

    Attributes
    ----------
    site : str
        The site's name, or "u,v".
    u, v, theta, phi : float
        The site along the lattice vectors and the bond's orientation, degrees.
    reference : float
        The gas-phase minimum far from the surface, eV on the scale of the PES.
    gas_phase : (float, float)
        Its bond length and height.
    entrance, exit : (float, float)
        The ends of the path: the bond length of least energy at the top of the elbow,
        and the dissociated end.
    dissociated : float
        The energy of the dissociated end.
    activated : bool
        Whether the path rises above its entrance by more than
        :data:`NON_ACTIVATED_TOLERANCE`.
    barrier : float or None
        The height of the saddle (None when not activated).
    position : (float, float) or None
        The saddle's (r, Z) (None when not activated).
    maximum : str
        Where the path is highest: "saddle" (a saddle inside the elbow, refined),
        "path" (the highest image, the refinement failed), "entrance" (non-activated) or
        "exit" (the path rises all the way to the dissociated end).
    negative_eigenvalues : int or None
        How many eigenvalues of the elbow's 2-D Hessian at the saddle are negative.
    path, path_energies : ndarray
        The images of the path (images, 2) and their energies.
    converged : bool
        Whether the string method converged.
    iterations, evaluations : int
        The string's iterations and the evaluations of the whole computation.
    """

    site: str
    u: float
    v: float
    theta: float
    phi: float
    reference: float
    entrance: Tuple[float, float]
    exit: Tuple[float, float]
    dissociated: float
    activated: bool
    barrier: Optional[float]
    position: Optional[Tuple[float, float]]
    maximum: str
    negative_eigenvalues: Optional[int]
    path: _Vector
    path_energies: _Vector
    converged: bool
    iterations: int
    evaluations: int
    tangent: Optional[Tuple[float, float]] = None
    gas_phase: Tuple[float, float] = (math.nan, math.nan)
    elbow: Optional[Elbow] = field(default=None, repr=False, compare=False)

    def geometry(self) -> Optional[_Vector]:
        """The Cartesian positions (2, 3) of the two atoms at the saddle (None when not activated)."""
        if self.position is None or self.elbow is None:
            return None
        return self.elbow.atoms(np.array(self.position))

    def direction(self) -> Optional[_Vector]:
        """The direction (2, 3) in which the atoms move along the path at the saddle, unit length
        (None when not activated)."""
        if self.position is None or self.elbow is None or self.tangent is None:
            return None
        step = 1e-3 * np.array(self.tangent)
        here = np.array(self.position)
        move = self.elbow.atoms(here + step) - self.elbow.atoms(here - step)
        return np.asarray(move / np.linalg.norm(move), dtype=float)

    def as_dict(self) -> Dict[str, Any]:
        """The result as plain numbers and lists (what ``libvantor barrier --json`` writes)."""
        return {
            "site": self.site, "u": self.u, "v": self.v, "theta": self.theta, "phi": self.phi,
            "reference_eV": self.reference, "gas_phase": list(self.gas_phase), "entrance": list(self.entrance),
            "exit": list(self.exit),
            "dissociated_eV": self.dissociated, "activated": self.activated, "barrier_eV": self.barrier,
            "position": None if self.position is None else list(self.position), "maximum": self.maximum,
            "negative_eigenvalues": self.negative_eigenvalues, "converged": self.converged,
            "iterations": self.iterations, "evaluations": self.evaluations,
            "path": self.path.tolist(), "path_energies_eV": self.path_energies.tolist(),
        }


def elbow_barrier(pes: Any, site: Union[str, Tuple[float, float]], theta: float, phi: float, *,
                  r: Optional[Tuple[float, float]] = None, z: Optional[Tuple[float, float]] = None,
                  images: int = 41, max_iterations: int = 3000, tolerance: float = 0.02) -> ElbowBarrier:
    """The minimum-energy path of an elbow and its barrier.

    The path runs from the bond length of least energy at the top of the elbow to the
    dissociated end (the height of least energy at the longest bond), by
    :func:`minimum_energy_path`; its highest inner image is refined into the saddle by
    :func:`saddle_search` on the elbow's gradient.  The work is bounded by
    ``images * (max_iterations + 1)`` string evaluations, 5 per Newton step (at most
    100) and about 500 for the two ends and the gas-phase minimum.

    Parameters
    ----------
    pes : MoleculeSurfacePES
        The PES (any units; results are angstrom and eV).
    site, theta, phi, r, z
        The elbow (see :func:`elbow`).
    images, max_iterations, tolerance
        The string method's (see :func:`minimum_energy_path`; tolerance in eV/A).

    Returns
    -------
    ElbowBarrier

    Raises
    ------
    OutsideElbowError
        When the elbow or the path reaches outside the data.

    Examples
    --------
    >>> import os, tempfile
    >>> from libvantor import MoleculeSurfacePES, barriers, examples
    >>> pes = MoleculeSurfacePES(examples.write_reactive_dataset(os.path.join(tempfile.mkdtemp(), "h2")).path)
    >>> top = barriers.elbow_barrier(pes, "top", theta=90.0, phi=0.0)
    >>> top.maximum, top.negative_eigenvalues, round(top.barrier, 2), round(top.dissociated, 2)
    ('saddle', 1, 1.29, -0.5)
    """
    cut = elbow(pes, site, theta, phi, r=r, z=z)
    start = np.array(_entrance(cut))
    end = np.array(_exit(cut))
    # The first guess: down the entrance valley at the gas-phase bond length, then out along the surface.
    corner = np.array([start[0], end[1]])
    path = minimum_energy_path(cut, start, end, images=images, max_iterations=max_iterations, tolerance=tolerance,
                               bounds=[cut.r_range, cut.z_range], initial=np.array([start, corner, end]))
    energies = path.energies
    reference, r_gas = gas_phase_minimum(pes)
    gas_phase = (r_gas, float(cut.pes.z_range[1]))
    evaluations = path.evaluations + 3 * 170
    top = path.highest
    relative = energies - reference
    barrier: Optional[float] = None
    position: Optional[Tuple[float, float]] = None
    negative: Optional[int] = None
    direction: Optional[Tuple[float, float]] = None
    if energies[top] - energies[0] <= NON_ACTIVATED_TOLERANCE or top == 0:
        maximum, activated = "entrance", False
    elif top == len(energies) - 1:
        maximum, activated = "exit", True
        barrier, position = float(relative[top]), (float(end[0]), float(end[1]))
    else:
        activated = True
        spacing = float(np.linalg.norm(path.points[1] - path.points[0]))
        tangent = path.points[top + 1] - path.points[top - 1]
        tangent /= float(np.linalg.norm(tangent))
        direction = (float(tangent[0]), float(tangent[1]))
        maximum = "path"
        barrier, position = float(relative[top]), (float(path.points[top][0]), float(path.points[top][1]))
        try:
            saddle = saddle_search(cut, path.points[top], guess=tangent, trust=min(0.05, spacing),
                                   inside=cut.contains)
            evaluations += 5 * (saddle.iterations + 1)
            near = float(np.linalg.norm(saddle.point - path.points[top])) < 3.0 * spacing
            if saddle.converged and near and saddle.negative_eigenvalues == 1:
                maximum = "saddle"
                barrier = saddle.energy - reference
                position = (float(saddle.point[0]), float(saddle.point[1]))
                negative = 1
                mode = saddle.mode * math.copysign(1.0, float(saddle.mode @ tangent))
                direction = (float(mode[0]), float(mode[1]))
        except OutsideElbowError:
            pass
    return ElbowBarrier(cut.site, cut.u, cut.v, cut.theta, cut.phi, reference, (float(start[0]), float(start[1])),
                        (float(end[0]), float(end[1])), float(relative[-1]), activated, barrier, position, maximum,
                        negative, path.points, relative, path.converged, path.iterations, evaluations, direction,
                        gas_phase, cut)


def cut_barriers(pes: Any, *, images: int = 41, max_iterations: int = 3000,
                 progress: Optional[Callable[[ElbowBarrier], None]] = None) -> List[ElbowBarrier]:
    """The elbow barrier of every required cut of the dataset (site x orientation), in their order.

    Parameters
    ----------
    pes : MoleculeSurfacePES
        The PES.
    images, max_iterations
        As for :func:`elbow_barrier`.
    progress : callable, optional
        Called with each result as it is done.

    Returns
    -------
    list of ElbowBarrier
    """
    out = []
    for cut in pes.cuts:
        result = elbow_barrier(pes, (cut["sitex"], cut["sitey"]), cut["theta"], cut["phi"], images=images,
                               max_iterations=max_iterations)
        out.append(result)
        if progress is not None:
            progress(result)
    return out


# ---- the six-dimensional saddle ----------------------------------------------------------------------


def _cartesian_function(pes: Any) -> Tuple[BatchFunction, Callable[[_Vector], bool]]:
    pes = _in_angstrom_ev(pes)

    def function(points: _Vector) -> Tuple[_Vector, _Vector]:
        energy, gradient = pes.evaluate(points.reshape(-1, 2, 3), outside="nan")
        energy = np.asarray(energy, dtype=float).reshape(-1)
        if not np.all(np.isfinite(energy)):
            raise OutsideElbowError("the saddle search reached a geometry outside the data of " + pes.name)
        return energy, np.asarray(gradient).reshape(-1, 6)

    def inside(point: _Vector) -> bool:
        _, _, status = pes.evaluate(point.reshape(2, 3), outside="nan", return_status=True)
        return bool(status == 0)

    return function, inside


def molecular_coordinates(xyz: ArrayLike, cell: ArrayLike) -> Dict[str, float]:
    """X, Y, Z, r, theta, phi (angstrom, degrees) of two atoms' positions (2, 3), and the
    centre's lattice fractions u, v folded into [0, 1) over the cell's two vectors (rows)."""
    a, b = np.asarray(xyz, dtype=float).reshape(2, 3)
    d = b - a
    r = float(np.linalg.norm(d))
    centre = 0.5 * (a + b)
    theta = math.degrees(math.acos(max(-1.0, min(1.0, d[2] / r))))
    phi = math.degrees(math.atan2(d[1], d[0])) % 360.0 if math.hypot(d[0], d[1]) > 1e-12 * r else 0.0
    a1, a2 = np.asarray(cell, dtype=float)
    u, v = np.linalg.solve(np.stack([a1, a2], axis=1), centre[:2]) % 1.0
    return {"X": float(centre[0]), "Y": float(centre[1]), "Z": float(centre[2]), "r": r, "theta": theta,
            "phi": phi, "u": float(u), "v": float(v)}


def refine_saddle(pes: Any, start: ArrayLike, *, max_iterations: int = 100, tolerance: float = 1e-4,
                  trust: float = 0.05, guess: Optional[ArrayLike] = None) -> SaddlePoint:
    """A first-order saddle of the full six-dimensional PES near the geometry start.

    :func:`saddle_search` on the Cartesian positions of the two atoms (13 evaluations a
    step, at most ``max_iterations`` steps).

    Parameters
    ----------
    pes : MoleculeSurfacePES
        The PES (any units; the search works in angstrom and eV).
    start : array_like, shape (2, 3)
        The positions to start from (e.g. :meth:`ElbowBarrier.geometry`), angstrom.
    max_iterations, tolerance, trust
        As for :func:`saddle_search` (eV/A, angstrom).
    guess : array_like, shape (2, 3), optional
        The direction of the reaction at the start.

    Returns
    -------
    SaddlePoint
        ``point`` holds the six coordinates (xA, yA, zA, xB, yB, zB).

    Raises
    ------
    OutsideElbowError
        When the search cannot stay inside the data.

    Examples
    --------
    >>> import os, tempfile
    >>> from libvantor import MoleculeSurfacePES, barriers, examples
    >>> pes = MoleculeSurfacePES(examples.write_reactive_dataset(os.path.join(tempfile.mkdtemp(), "h2")).path)
    >>> best = barriers.elbow_barrier(pes, "fcc", 90.0, 0.0)
    >>> saddle = barriers.refine_saddle(pes, best.geometry())
    >>> saddle.converged, saddle.negative_eigenvalues, round(saddle.energy - best.reference, 2)
    (True, 1, 0.36)
    """
    function, inside = _cartesian_function(pes)
    x0 = np.asarray(start, dtype=float).reshape(6)
    if not inside(x0):
        raise OutsideElbowError("the saddle search's start lies outside the data of " + pes.name)
    direction = None if guess is None else np.asarray(guess, dtype=float).reshape(6)
    return saddle_search(function, x0, tolerance=tolerance, max_iterations=max_iterations, trust=trust,
                         guess=direction, inside=inside)


# ---- maps over the surface cell ----------------------------------------------------------------------


def _cell_grid(pes: Any, points: int, limit: int) -> Tuple[_Vector, _Vector, _Vector]:
    if isinstance(points, bool) or not isinstance(points, (int, np.integer)) or not 2 <= points <= limit:
        raise ValueError(f"points must be an int from 2 to {limit}, not {points!r}")
    u = np.linspace(0.0, 1.0, points)
    uu, vv = np.meshgrid(u, u)  # rows: v, columns: u
    cell = np.asarray(pes.cell)
    xy = uu[..., None] * cell[0] + vv[..., None] * cell[1]
    return uu, vv, xy


def energy_map(pes: Any, r: float, z: float, theta: float, phi: float, *, points: int = 61
               ) -> Tuple[_Vector, _Vector, _Vector]:
    """The energy over the surface cell at a fixed bond length, height and orientation.

    The grid spans the cell u a1 + v a2 with u, v from 0 to 1 (``points`` each, ends
    included: its first and last rows and columns lie a lattice vector apart, where the
    PES repeats).

    Parameters
    ----------
    pes : MoleculeSurfacePES
        The PES (any units; the map is in angstrom and eV).
    r, z : float
        The bond length and the height of the centre of mass, angstrom.
    theta, phi : float
        The bond's orientation, degrees.
    points : int, optional
        Grid points along each lattice vector, 2 to :data:`MAP_POINTS_LIMIT`.

    Returns
    -------
    x, y : ndarray, shape (points, points)
        The centre's Cartesian position (rows along v, columns along u).
    energy : ndarray, shape (points, points)
        The energy (eV); NaN outside the data.

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np
    >>> from libvantor import MoleculeSurfacePES, barriers, examples
    >>> pes = MoleculeSurfacePES(examples.write_reactive_dataset(os.path.join(tempfile.mkdtemp(), "h2")).path)
    >>> x, y, e = barriers.energy_map(pes, 0.74, 2.5, 90.0, 0.0, points=9)
    >>> bool(np.allclose(e[0], e[-1], atol=1e-9) and np.allclose(e[:, 0], e[:, -1], atol=1e-9))
    True
    """
    pes = _in_angstrom_ev(pes)
    _, _, xy = _cell_grid(pes, points, MAP_POINTS_LIMIT)
    axis = _axis(theta, phi)
    mid = np.concatenate([xy, np.full(xy.shape[:-1] + (1,), float(z))], axis=-1)
    half = 0.5 * float(r) * axis
    energy, _ = pes.evaluate(np.stack([mid - half, mid + half], axis=-2), outside="nan")
    return xy[..., 0], xy[..., 1], np.asarray(energy, dtype=float)


def barrier_map(pes: Any, theta: float, phi: float, *, points: int = 7, images: int = 21,
                max_iterations: int = 1000, progress: Optional[Callable[[int, int], None]] = None
                ) -> Tuple[_Vector, _Vector, _Vector]:
    """The elbow barrier height over the surface cell at a fixed bond orientation.

    The grid is that of :func:`energy_map`; its last row and column repeat the first
    (the barrier is periodic), so ``(points - 1)^2`` elbow paths are computed, at most
    576 (``points`` at most :data:`BARRIER_MAP_POINTS_LIMIT`), each of at most
    ``images * (max_iterations + 1)`` string evaluations.

    Parameters
    ----------
    pes : MoleculeSurfacePES
        The PES.
    theta, phi : float
        The bond's orientation, degrees.
    points : int, optional
        Grid points along each lattice vector, 2 to :data:`BARRIER_MAP_POINTS_LIMIT`.
    images, max_iterations : int, optional
        Of each path (see :func:`minimum_energy_path`).
    progress : callable, optional
        ``progress(done, total)`` after each path.

    Returns
    -------
    x, y : ndarray, shape (points, points)
        The centre's Cartesian position.
    barrier : ndarray, shape (points, points)
        The barrier height (eV above the gas-phase minimum); 0 where the elbow has none.
    """
    pes = _in_angstrom_ev(pes)
    uu, vv, xy = _cell_grid(pes, points, BARRIER_MAP_POINTS_LIMIT)
    heights = np.zeros(uu.shape)
    n = points - 1
    done = 0
    for j in range(n):
        for i in range(n):
            result = elbow_barrier(pes, (float(uu[j, i]), float(vv[j, i])), theta, phi, images=images,
                                   max_iterations=max_iterations)
            heights[j, i] = result.barrier if result.barrier is not None else 0.0
            done += 1
            if progress is not None:
                progress(done, n * n)
    heights[n, :] = heights[0, :]
    heights[:, n] = heights[:, 0]
    return xy[..., 0], xy[..., 1], heights
