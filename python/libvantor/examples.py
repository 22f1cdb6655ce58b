"""Example datasets written from analytic models.

libvantor ships no ab-initio data.  Tests, examples, benchmarks and new users
work with datasets that this module writes from smooth analytic models, so the
exact energy is known at every tabulated point and, up to the interpolation
error, everywhere else.

Two families of models are provided (all formulas in atomic units: bohr,
hartree, radians):

* :class:`AtomSurfaceModel` -- one atom above a C3v, C4v or C6v surface::

      E(X, Y, Z) = W(X, Y) exp(-2 alpha (Z - z0)) - 2 D(X, Y) exp(-alpha (Z - z0))
                   + sum over surface atoms k of V2(|P - P_k|)

  a Morse-like well in Z whose depth D and wall W vary across the cell
  through lattice-periodic functions of the surface symmetry, plus a
  repulsive pair potential ``V2(R) = A exp(-b R) (1 - (R/Rc)^2)^3`` (zero
  beyond the cut-off Rc, with zero slope there) summed over the surface atoms
  of the slab (C3v: four hexagonal layers stacked A, B, C, A; C6v: one
  hexagonal layer; C4v: two square layers).

* :class:`MoleculeSurfaceModel` -- a diatomic molecule of two equal atoms::

      E(A, B) = V_atom(A) + V_atom(B) + V_bond(r; D(Z, ...), re(Z, ...))
      V_bond  = D ((1 - exp(-beta (r - re)))^2 - 1)

  whose bond depth and equilibrium length depend on the height of the centre
  of mass, on the site (through the atom model's lateral function at both
  atoms) and on the polar angle of the bond, and relax to the isolated
  molecule far from the surface.

:func:`write_atom_dataset` and :func:`write_molecule_dataset` write complete
dataset folders in any of the supported unit codes.  The helpers that break one
file of a written dataset for error tests are in :mod:`libvantor.testing`; their
names here (``corrupt``, ``truncate``, ``delete``, ``write_broken_dataset``) are
deprecated aliases.  ``python -m libvantor.examples PATH --symmetry C3v --kind
molecule`` writes a dataset from the command line.

The module needs only NumPy; it does not import the compiled extension.

Examples
--------
A dataset written into a temporary folder reproduces its model at the knots:

>>> import os, tempfile
>>> from libvantor import AtomSurfacePES, examples
>>> folder = tempfile.mkdtemp()
>>> dataset = examples.write_atom_dataset(os.path.join(folder, "h"), "C6v")
>>> xyz, exact = dataset.site_points(0)  # bohr, hartree
>>> pes = AtomSurfacePES(dataset.path, length="bohr", energy="hartree")
>>> bool(abs(pes.evaluate(xyz)[0] - exact).max() < 1e-12)
True
"""

from __future__ import annotations

import math
import os
import sys
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union, cast

import numpy as np
import numpy.typing as npt

# Absolute imports: they serve the package and this file loaded from its source alike.
from libvantor import _datasetio
from libvantor._facts import (
    CUT_CONFIGURATIONS,
    INTERNAL_UNITS,
    LATTICE_VECTORS,
    REQUIRED_LAYERS,
    SITE_POSITIONS,
    SYMMETRIES,
    UNIT_CODES,
    UNIT_FACTORS,
    lattice_coordinates,
    lattice_point,
)

__all__ = [
    "write_held_out_points",
    "LENGTH_FACTORS",
    "ENERGY_FACTORS",
    "length_from_bohr",
    "length_to_bohr",
    "energy_from_hartree",
    "energy_to_hartree",
    "slope_from_internal",
    "slope_to_internal",
    "ATOM_SITES",
    "molecules_at",
    "MOLECULE_CUTS",
    "AtomSurfaceModel",
    "MoleculeSurfaceModel",
    "ExampleDataset",
    "write_atom_dataset",
    "write_molecule_dataset",
    "write_dataset",
    "ReactiveModel",
    "write_reactive_dataset",
    "corrupt",
    "truncate",
    "delete",
    "write_broken_dataset",
    "read_lines",
    "main",
]

# ---------------------------------------------------------------------------
# Units.  Output factors: number of the unit in one internal unit (bohr,
# hartree), from the core's unit table.  Input factors are 1/F computed in
# double precision, exactly as the library converts what it reads.
# ---------------------------------------------------------------------------

#: Length unit code -> (name, output factor): {0: ("bohr", 1.0), 1: ("angstrom", 0.529177249)}.
LENGTH_FACTORS: Dict[int, Tuple[str, float]] = {c: UNIT_FACTORS[c] for c in UNIT_CODES["length"].values()}
#: Energy unit code -> (name, output factor), codes 2..6.
ENERGY_FACTORS: Dict[int, Tuple[str, float]] = {c: UNIT_FACTORS[c] for c in UNIT_CODES["energy"].values()}


#: What the models and unit conversions take: a number or an array of numbers.
_Values = npt.ArrayLike
#: An array of doubles, as they return it.
_Array = npt.NDArray[np.float64]
#: A (value, X derivative, Y derivative) triple of a lateral function or well parameter.
_Triple = Tuple[_Array, _Array, _Array]
#: A file or folder name.
_Path = Union[str, "os.PathLike[str]"]

_FACTORS = {"length": LENGTH_FACTORS, "energy": ENERGY_FACTORS}
_INTERNAL_CODE = {"length": INTERNAL_UNITS[0], "energy": INTERNAL_UNITS[1]}  # bohr, hartree


def _scaled(value: Any, code: int, quantity: str, to_internal: bool) -> Any:
    """value times the output factor of ``code`` (or its input factor 1/F)."""
    if int(code) == _INTERNAL_CODE[quantity]:
        return value
    table = _FACTORS[quantity]
    try:
        factor = table[int(code)][1]
    except KeyError:
        valid = ", ".join(f"{c} {name}" for c, (name, _) in table.items())
        raise ValueError(f"unknown {quantity} unit code {code!r} (valid: {valid})") from None
    return value * (1.0 / factor if to_internal else factor)


def _check_units(length_code: int, energy_code: int) -> None:
    """ValueError naming the valid codes unless both codes are valid."""
    _scaled(1.0, length_code, "length", False)
    _scaled(1.0, energy_code, "energy", False)


def length_from_bohr(value: Any, code: int) -> Any:
    """Length in bohr -> length in unit ``code`` (0 bohr, 1 angstrom)."""
    return _scaled(value, code, "length", False)


def length_to_bohr(value: Any, code: int) -> Any:
    """Length in unit ``code`` -> bohr, with the factor the library uses."""
    return _scaled(value, code, "length", True)


def energy_from_hartree(value: Any, code: int) -> Any:
    """Energy in hartree -> energy in unit ``code`` (2..6)."""
    return _scaled(value, code, "energy", False)


def energy_to_hartree(value: Any, code: int) -> Any:
    """Energy in unit ``code`` -> hartree, with the factor the library uses."""
    return _scaled(value, code, "energy", True)


def slope_from_internal(value: Any, length_code: int, energy_code: int) -> Any:
    """Energy gradient hartree/bohr -> energy unit per length unit."""
    e = energy_from_hartree(1.0, energy_code)
    length = length_from_bohr(1.0, length_code)
    return (value * e) / length


def slope_to_internal(value: Any, length_code: int, energy_code: int) -> Any:
    """Energy gradient in file units -> hartree/bohr (value x E / L, E and L the factors to internal)."""
    e = energy_to_hartree(1.0, energy_code)
    length = length_to_bohr(1.0, length_code)
    return (value * e) / length


_fmt = _datasetio.fmt


# ---------------------------------------------------------------------------
# Required sites and cuts of each symmetry.
# ---------------------------------------------------------------------------

#: Atom-surface sites, in the order the evaluation needs them: (name, X/a, Y/a),
#: Cartesian coordinates in units of the lattice constant.  The positions are the
#: core's table (the one the reader compares a site list with); the names only
#: name the files.
_SITE_NAMES: Dict[str, List[str]] = {
    "C3v": ["top", "bridge", "hcp", "top-hcp", "hcp-bridge", "top-bridge-1", "top-bridge-2", "top-fcc",
            "fcc-bridge", "fcc"],
    "C4v": ["top", "hollow", "bridge", "top-hollow", "bridge-hollow", "top-bridge"],
    "C6v": ["top", "bridge", "hollow", "top-hollow", "hollow-bridge", "top-bridge-1", "top-bridge-2"],
}
ATOM_SITES: Dict[str, List[Tuple[str, float, float]]] = {
    symmetry: [(name, x, y) for name, (x, y) in zip(names, SITE_POSITIONS[symmetry])]
    for symmetry, names in _SITE_NAMES.items()
}

#: The molecule sites of each symmetry with the number of their cuts, in the order of the cuts.
_CUT_SITES: Dict[str, List[Tuple[str, int]]] = {
    "C3v": [("top", 3), ("bridge", 4), ("hcp", 5), ("t2h", 6), ("t2f", 6), ("fcc", 5)],
    "C4v": [("top", 3), ("bridge", 4), ("hollow", 3), ("t2h", 6)],
    "C6v": [("top", 3), ("bridge", 4), ("hollow", 5), ("t2", 6)],
}

#: Molecule-surface cuts, in the required order: (site, u, v, theta, phi) with
#: u, v the site's coordinates along the two lattice vectors and the angles in
#: degrees (an upright cut, theta = 0, is written with phi = 0): the core's table
#: (the one the reader compares a cut list with), with the names of the sites.
MOLECULE_CUTS: Dict[str, List[Tuple[str, float, float, float, float]]] = {
    symmetry: [(name, u, v, theta, phi) for name, (u, v, theta, phi) in
               zip([name for name, count in sites for _ in range(count)], CUT_CONFIGURATIONS[symmetry])]
    for symmetry, sites in _CUT_SITES.items()
}


def _check_symmetry(symmetry: str) -> str:
    if symmetry not in SYMMETRIES:
        raise ValueError(f"unknown symmetry {symmetry!r} (valid: {', '.join(SYMMETRIES)})")
    return symmetry


def molecules_at(centre: _Values, z: _Values, r: _Values, rng: np.random.Generator) -> _Array:
    """Cartesian geometries, shape (n, 2, 3), of n molecules centred at
    (centre[:, 0], centre[:, 1], z) with bond lengths r, their bonds pointing
    uniformly over the sphere (cos theta, then phi drawn from ``rng``)."""
    z = np.asarray(z, float)
    n = len(z)
    cos_t = 2.0 * rng.random(n) - 1.0
    sin_t = np.sqrt(1.0 - cos_t**2)
    phi = 2.0 * math.pi * rng.random(n)
    half = 0.5 * np.asarray(r)[:, None] * np.stack([sin_t * np.cos(phi), sin_t * np.sin(phi), cos_t], axis=1)
    mid = np.column_stack([centre, z])
    return np.stack([mid - half, mid + half], axis=1)


def lattice_to_cartesian(symmetry: str, u: _Values, v: _Values, a: float = 1.0) -> Tuple[_Array, _Array]:
    """Point u*a1 + v*a2 of the surface lattice as Cartesian (X, Y)."""
    return lattice_point(symmetry, np.asarray(u, float), np.asarray(v, float), a)


def cartesian_to_lattice(symmetry: str, x: _Values, y: _Values, a: float = 1.0) -> Tuple[_Array, _Array]:
    """Cartesian (X, Y) -> coordinates (u, v) along the lattice vectors."""
    return lattice_coordinates(symmetry, np.asarray(x, float) / a, np.asarray(y, float) / a)


# ---------------------------------------------------------------------------
# Atom-surface model.
# ---------------------------------------------------------------------------

# Distance (in units of a) from any point of the folded cell to the nearest
# surface atom that the library's finite pair-sum patch leaves out: the pair
# cut-off must stay below it so that the patch sum equals the lattice sum.
_PATCH_REACH = {"C3v": 2.88, "C4v": 2.06, "C6v": 2.59}


@dataclass
class AtomSurfaceModel:
    """Analytic atom-surface PES of one symmetry (atomic units).

    Energy::

        E(X, Y, Z) = W(X, Y) exp(-2 alpha (Z - z0)) - 2 D(X, Y) exp(-alpha (Z - z0)) + P(X, Y, Z)

    with D = depth * (1 + sum_i depth_mod[i] * s_i(X, Y)) and
    W = depth * (1 + sum_i wall_mod[i] * s_i(X, Y)), where s_1, s_2 are
    lattice-periodic functions of the symmetry (see :meth:`lateral`), and
    P the pair sum of ``V2(R) = A exp(-b R) (1 - (R/Rc)^2)^3`` (R < Rc, else 0)
    over the surface atoms (see :meth:`surface_atoms`).  The minimum over Z of
    the Morse part lies at exp(-alpha (Z - z0)) = D/W and has the value
    -D^2/W, so both the well depth and its height depend on the site.

    The lateral functions lie in the span of the library's Fourier basis for
    C3v and C6v, so the interpolation across the cell is exact for them.

    Parameters
    ----------
    symmetry : {"C3v", "C4v", "C6v"}, optional
        The surface symmetry.
    lattice_constant : float, optional
        a (bohr).
    layer_spacings : tuple of float, optional
        The spacings of the layers below the top one (bohr; default: those of an fcc
        (111) slab for C3v, an fcc (100) slab for C4v, none for C6v).
    depth, alpha, z0 : float, optional
        The Morse well: depth (hartree), range (1/bohr) and height (bohr).
    depth_mod, wall_mod : tuple of float, optional
        The weights of the two lateral functions in D and W.
    pair_a, pair_b, pair_cutoff : float, optional
        The pair potential: A (hartree), b (1/bohr) and Rc (bohr).

    Raises
    ------
    ValueError
        For an unknown symmetry, too few or non-positive layer spacings, or a cut-off
        beyond what the library's pair-sum patch reaches.

    Examples
    --------
    >>> from libvantor import examples
    >>> model = examples.AtomSurfaceModel("C4v")
    >>> model.numlayers, model.surface_atoms().shape
    (2, (57, 3))
    >>> f"{model.energy(0.0, 0.0, 3.0):.8f}", model.gradient(0.0, 0.0, 3.0).round(8).tolist()
    ('-0.00826353', [0.0, 0.0, -0.00366479])
    """

    symmetry: str = "C3v"
    lattice_constant: float = 5.25
    layer_spacings: Tuple[float, ...] = ()
    depth: float = 0.02
    alpha: float = 1.3
    z0: float = 2.6
    depth_mod: Tuple[float, float] = (-0.25, 0.15)
    wall_mod: Tuple[float, float] = (0.30, -0.10)
    pair_a: float = 1.2
    pair_b: float = 1.7
    pair_cutoff: float = 8.0

    def __post_init__(self) -> None:
        _check_symmetry(self.symmetry)
        a = float(self.lattice_constant)
        if not self.layer_spacings:
            if self.symmetry == "C3v":
                d = a * math.sqrt(2.0 / 3.0)
                self.layer_spacings = (d, d, d)
            elif self.symmetry == "C4v":
                self.layer_spacings = (a / math.sqrt(2.0),)
            else:
                self.layer_spacings = ()
        self.layer_spacings = tuple(float(d) for d in self.layer_spacings)
        need = REQUIRED_LAYERS[self.symmetry] - 1
        if len(self.layer_spacings) < need:
            raise ValueError(f"{self.symmetry} needs at least {need} layer spacings")
        if any(d <= 0.0 for d in self.layer_spacings):
            raise ValueError("layer spacings must be positive")
        if not 0.0 < self.pair_cutoff < _PATCH_REACH[self.symmetry] * a:
            raise ValueError(
                f"pair cutoff {self.pair_cutoff} must lie in (0, {_PATCH_REACH[self.symmetry]} a)"
                " so that every surface atom within reach is in the library's pair-sum patch"
            )
        self._atoms = self._build_atoms()

    # -- geometry -----------------------------------------------------------
    @property
    def numlayers(self) -> int:
        """Number of layers written to the descriptor (C3v 4, C4v 2, C6v 1 by default)."""
        return len(self.layer_spacings) + 1

    def surface_atoms(self) -> np.ndarray:
        """Positions (x, y, z) in bohr of the surface atoms that the pair sum runs over.

        The patch covers the pair cut-off around every point of the primary cell.
        C3v: layers L = 1..4 at lattice points shifted by ((L-1) mod 3)/3 along
        both lattice vectors (stacking A, B, C, A) at depths 0, d1, d1+d2,
        d1+d2+d3; C6v: one hexagonal layer; C4v: layer 1 at the lattice
        points, layer 2 at the square centres, depth d1.
        """
        return self._atoms.copy()

    def _build_atoms(self) -> np.ndarray:
        a = self.lattice_constant
        # enough rows of the lattice, a2y a apart, to cover the cut-off
        n = int(math.ceil(self.pair_cutoff / (a * LATTICE_VECTORS[self.symmetry][1][1]))) + 2
        idx = np.arange(-n, n + 2, dtype=float)
        ii, jj = np.meshgrid(idx, idx, indexing="ij")
        ii = ii.ravel()
        jj = jj.ravel()
        layers: List[_Array] = []
        if self.symmetry == "C4v":
            d1 = self.layer_spacings[0]
            for shift, z in ((0.0, 0.0), (0.5, -d1)):
                x, y = lattice_to_cartesian(self.symmetry, ii + shift, jj + shift, a)
                layers.append(np.column_stack([x, y, np.full_like(x, z)]))
        else:
            depth = 0.0
            for layer in range(REQUIRED_LAYERS[self.symmetry]):
                if layer > 0:
                    depth += self.layer_spacings[layer - 1]
                t = (layer % 3) / 3.0
                x, y = lattice_to_cartesian(self.symmetry, ii + t, jj + t, a)
                layers.append(np.column_stack([x, y, np.full_like(x, -depth)]))
        atoms = np.concatenate(layers)
        # keep only atoms that can come within the cut-off of the primary cell
        cx, cy = lattice_to_cartesian(self.symmetry, np.array([0, 1, 0, 1.0]), np.array([0, 0, 1, 1.0]), a)
        reach = self.pair_cutoff + math.hypot(cx[3], cy[3])
        keep = np.hypot(atoms[:, 0] - cx.mean(), atoms[:, 1] - cy.mean()) < reach
        return cast(_Array, atoms[keep])

    def fold(self, x: _Values, y: _Values) -> Tuple[_Array, _Array]:
        """Lattice translation of (x, y) into the primary cell (u, v in [0, 1))."""
        a = self.lattice_constant
        u, v = cartesian_to_lattice(self.symmetry, x, y, a)
        u = u - np.floor(u)
        v = v - np.floor(v)
        return lattice_to_cartesian(self.symmetry, u, v, a)

    # -- pair potential -----------------------------------------------------
    def pair_potential(self, r: _Values) -> Tuple[_Array, _Array]:
        """V2(R) and dV2/dR (hartree, hartree/bohr); zero beyond the cut-off."""
        r = np.asarray(r, float)
        rc = self.pair_cutoff
        inside = r < rc
        rr = np.where(inside, r, rc)
        e = self.pair_a * np.exp(-self.pair_b * rr)
        q = 1.0 - (rr / rc) ** 2
        v = np.where(inside, e * q**3, 0.0)
        dv = np.where(inside, e * (-self.pair_b * q**3 - 6.0 * q**2 * rr / rc**2), 0.0)
        return v, dv

    def pair_sum(self, x: _Values, y: _Values, z: _Values) -> Tuple[_Array, _Array, _Array, _Array]:
        """Pair sum P and its gradient (dP/dX, dP/dY, dP/dZ) at arrays x, y, z (bohr)."""
        x, y, z = np.broadcast_arrays(*(np.asarray(t, float) for t in (x, y, z)))
        shape = x.shape
        fx, fy = self.fold(x.ravel(), y.ravel())
        zz = z.ravel()
        at = self._atoms
        dx = fx[:, None] - at[None, :, 0]
        dy = fy[:, None] - at[None, :, 1]
        dz = zz[:, None] - at[None, :, 2]
        r = np.sqrt(dx * dx + dy * dy + dz * dz)
        v, dv = self.pair_potential(r)
        with np.errstate(invalid="ignore", divide="ignore"):
            g = np.where(r > 0.0, dv / np.where(r > 0.0, r, 1.0), 0.0)
        p = v.sum(axis=1)
        gx = (g * dx).sum(axis=1)
        gy = (g * dy).sum(axis=1)
        gz = (g * dz).sum(axis=1)
        return p.reshape(shape), gx.reshape(shape), gy.reshape(shape), gz.reshape(shape)

    # -- lateral functions --------------------------------------------------
    def lateral(self, x: _Values, y: _Values) -> Tuple[_Triple, _Triple]:
        """The two lattice-periodic functions s_1, s_2 with their X and Y derivatives.

        Returns ((s1, s1_X, s1_Y), (s2, s2_X, s2_Y)).

        C3v, with phases t1 = 2 pi u, t2 = 2 pi v::

            s1 = (cos t1 + cos t2 + cos(t1 + t2)) / 3          (1 on top, -1/2 in both hollows)
            s2 = (-sin t1 - sin t2 + sin(t1 + t2)) / (3 sqrt3/2) (-1 hcp, +1 fcc, 0 top and bridge)

        C6v: s1 as C3v, s2 = (cos(t1 - t2) + cos(2 t1 + t2) + cos(t1 + 2 t2)) / 3.
        C4v, k = 2 pi / a: s1 = (cos kX + cos kY) / 2, s2 = cos kX cos kY.
        """
        x = np.asarray(x, float)
        y = np.asarray(y, float)
        a = self.lattice_constant
        w = 2.0 * math.pi / a
        if self.symmetry == "C4v":
            cx, sx = np.cos(w * x), np.sin(w * x)
            cy, sy = np.cos(w * y), np.sin(w * y)
            s1 = (0.5 * (cx + cy), -0.5 * w * sx, -0.5 * w * sy)
            s2 = (cx * cy, -w * sx * cy, -w * cx * sy)
            return s1, s2
        u, v = cartesian_to_lattice(self.symmetry, x, y)
        t1, t2 = w * u, w * v
        # a2 = (p, q): u = X - (p/q) Y, v = Y/q, so d t1/dX = w, d t1/dY = -w p/q, d t2/dX = 0, d t2/dY = w/q
        p, q = LATTICE_VECTORS[self.symmetry][1]

        def chain(f: _Array, f1: _Array, f2: _Array) -> _Triple:
            return f, w * f1, (-(w * p) / q) * f1 + (w / q) * f2

        c1, c2, c12 = np.cos(t1), np.cos(t2), np.cos(t1 + t2)
        n1, n2, n12 = np.sin(t1), np.sin(t2), np.sin(t1 + t2)
        s1 = chain((c1 + c2 + c12) / 3.0, (-n1 - n12) / 3.0, (-n2 - n12) / 3.0)
        if self.symmetry == "C3v":
            k = 1.0 / (3.0 * q)  # 1 / (3 sqrt3/2)
            s2 = chain(k * (-n1 - n2 + n12), k * (-c1 + c12), k * (-c2 + c12))
        else:
            ta, tb, tc = t1 - t2, 2.0 * t1 + t2, t1 + 2.0 * t2
            f = (np.cos(ta) + np.cos(tb) + np.cos(tc)) / 3.0
            f1 = (-np.sin(ta) - 2.0 * np.sin(tb) - np.sin(tc)) / 3.0
            f2 = (np.sin(ta) - np.sin(tb) - 2.0 * np.sin(tc)) / 3.0
            s2 = chain(f, f1, f2)
        return s1, s2

    def well_parameters(self, x: _Values, y: _Values) -> Tuple[_Triple, _Triple]:
        """D, W and their X, Y derivatives at (x, y): ((D, D_X, D_Y), (W, W_X, W_Y))."""
        (s1, s1x, s1y), (s2, s2x, s2y) = self.lateral(x, y)
        d1, d2 = self.depth_mod
        w1, w2 = self.wall_mod
        c = self.depth
        dd = (c * (1.0 + d1 * s1 + d2 * s2), c * (d1 * s1x + d2 * s2x), c * (d1 * s1y + d2 * s2y))
        ww = (c * (1.0 + w1 * s1 + w2 * s2), c * (w1 * s1x + w2 * s2x), c * (w1 * s1y + w2 * s2y))
        return dd, ww

    # -- energy -------------------------------------------------------------
    def energy_and_gradient(self, x: _Values, y: _Values, z: _Values) -> Tuple[_Array, _Array, _Array, _Array]:
        """Energy (hartree) and gradient (dE/dX, dE/dY, dE/dZ) in hartree/bohr.

        x, y, z may be arrays of a common broadcast shape; returns (E, gX, gY, gZ).
        """
        x, y, z = np.broadcast_arrays(*(np.asarray(t, float) for t in (x, y, z)))
        (d, dx, dy), (w, wx, wy) = self.well_parameters(x, y)
        e1 = np.exp(-self.alpha * (z - self.z0))
        e2 = e1 * e1
        p, px, py, pz = self.pair_sum(x, y, z)
        energy = w * e2 - 2.0 * d * e1 + p
        gx = wx * e2 - 2.0 * dx * e1 + px
        gy = wy * e2 - 2.0 * dy * e1 + py
        gz = -2.0 * self.alpha * w * e2 + 2.0 * self.alpha * d * e1 + pz
        return energy, gx, gy, gz

    def energy(self, x: _Values, y: _Values, z: _Values) -> _Array:
        """Energy in hartree at (x, y, z) in bohr."""
        return self.energy_and_gradient(x, y, z)[0]

    def gradient(self, x: _Values, y: _Values, z: _Values) -> _Array:
        """Gradient (dE/dX, dE/dY, dE/dZ) in hartree/bohr, stacked on the last axis."""
        _, gx, gy, gz = self.energy_and_gradient(x, y, z)
        return np.stack([gx, gy, gz], axis=-1)


# ---------------------------------------------------------------------------
# Molecule-surface model.
# ---------------------------------------------------------------------------


@dataclass
class MoleculeSurfaceModel:
    """Analytic six-dimensional PES of a diatomic molecule AB (atomic units).

    Energy::

        E(A, B) = V(A) + V(B) + Vb
        Vb = D ((1 - exp(-beta (r - re)))^2 - 1)
        D  = de (1 - h(Z) (w0 + w_site S + w_theta sin^2 theta))
        re = re0 + h(Z) (rho0 + rho_site S)
        h(Z) = 1 / (1 + exp(gamma (Z - zc)))
        S  = (s1(xA, yA) + s1(xB, yB)) / 2

    V is the atom-surface model (:class:`AtomSurfaceModel`), r = ``|B - A|``,
    theta the angle of the bond from the surface normal, Z the height of the
    centre of mass and s1 the atom model's first lateral function (so the
    coupling has the surface symmetry and depends on site and azimuth through
    the in-plane positions of the atoms).  Far from the surface h -> 0 and Vb
    becomes the isolated molecule ``de ((1 - exp(-beta (r - re0)))^2 - 1)``.

    Parameters
    ----------
    atom : AtomSurfaceModel, optional
        The atom-surface model V (its symmetry and lattice are the molecule's).
    de, beta, re0 : float, optional
        The isolated molecule's Morse depth (hartree), range (1/bohr) and bond length
        (bohr).
    w0, w_site, w_theta : float, optional
        How much the bond weakens near the surface, on average, with the site and with
        the bond's tilt.
    rho0, rho_site : float, optional
        How much the bond stretches near the surface (bohr), on average and with the
        site.
    gamma, zc : float, optional
        The switch h(Z): steepness (1/bohr) and midpoint (bohr).

    Examples
    --------
    >>> import math
    >>> from libvantor import examples
    >>> model = examples.MoleculeSurfaceModel(atom=examples.AtomSurfaceModel("C3v"))
    >>> a, b = model.atoms_from_molecular(0.0, 0.0, 6.0, 1.4, math.pi / 2, 0.0)
    >>> a.tolist(), b.tolist()
    ([-0.7, 0.0, 6.0], [0.7, 0.0, 6.0])
    >>> f"{model.energy(a, b):.8f}", model.symmetry, model.lattice_constant
    ('-0.17074738', 'C3v', 5.25)
    """

    atom: AtomSurfaceModel = field(default_factory=AtomSurfaceModel)
    de: float = 0.17
    beta: float = 1.05
    re0: float = 1.4
    w0: float = 0.35
    w_site: float = 0.15
    w_theta: float = 0.20
    rho0: float = 0.30
    rho_site: float = 0.10
    gamma: float = 3.0
    zc: float = 3.0

    @property
    def symmetry(self) -> str:
        """The surface symmetry (that of the atom model)."""
        return self.atom.symmetry

    @property
    def lattice_constant(self) -> float:
        """The lattice constant (bohr, that of the atom model)."""
        return self.atom.lattice_constant

    def isolated(self, r: _Values) -> Tuple[_Array, _Array]:
        """Isolated-molecule potential and its r derivative."""
        r = np.asarray(r, float)
        e = np.exp(-self.beta * (r - self.re0))
        return self.de * ((1.0 - e) ** 2 - 1.0), 2.0 * self.de * self.beta * e * (1.0 - e)

    def _switch(self, z: _Array) -> Tuple[_Array, _Array]:
        t = np.exp(np.clip(self.gamma * (z - self.zc), -700.0, 700.0))
        h = 1.0 / (1.0 + t)
        return h, -self.gamma * h * (1.0 - h)

    def energy_and_gradient(self, a: _Values, b: _Values, *, remainder: bool = False) -> Tuple[_Array, _Array, _Array]:
        """Energy and gradient for atom positions a, b (arrays ``(..., 3)``: x, y, z in bohr).

        Returns (E, gA, gB) with gA = dE/d(xA, yA, zA) and gB likewise, shapes
        ``(...)``, ``(..., 3)``, ``(..., 3)``.  With ``remainder=True`` the two
        atom-surface energies are left out (the smooth part E - V(A) - V(B)).
        """
        a = np.asarray(a, float)
        b = np.asarray(b, float)
        a, b = np.broadcast_arrays(a, b)
        d = b - a
        r = np.sqrt((d * d).sum(axis=-1))
        if np.any(r <= 0.0):
            raise ValueError("the two atoms coincide (r = 0)")
        u = d / r[..., None]
        c = d[..., 2] / r
        sin2 = 1.0 - c * c
        zc = 0.5 * (a[..., 2] + b[..., 2])
        h, hz = self._switch(zc)
        (sa, sax, say), _ = self.atom.lateral(a[..., 0], a[..., 1])
        (sb, sbx, sby), _ = self.atom.lateral(b[..., 0], b[..., 1])
        s = 0.5 * (sa + sb)
        q = self.w0 + self.w_site * s + self.w_theta * sin2
        p = self.rho0 + self.rho_site * s
        dep = self.de * (1.0 - h * q)
        re = self.re0 + h * p
        e = np.exp(-self.beta * (r - re))
        vb = dep * ((1.0 - e) ** 2 - 1.0)
        vb_r = 2.0 * dep * self.beta * e * (1.0 - e)
        vb_d = (1.0 - e) ** 2 - 1.0
        vb_re = -vb_r

        # derivatives of r, sin^2(theta), S and Z with respect to A and B
        r_b = u
        ez = np.zeros_like(u)
        ez[..., 2] = 1.0
        c_b = (ez - c[..., None] * u) / r[..., None]
        sin2_b = -2.0 * c[..., None] * c_b
        s_a = np.stack([0.5 * sax, 0.5 * say, np.zeros_like(sax)], axis=-1)
        s_b = np.stack([0.5 * sbx, 0.5 * sby, np.zeros_like(sbx)], axis=-1)
        z_ab = 0.5 * ez

        def total(r_g: _Array, sin2_g: _Array, s_g: _Array) -> _Array:
            q_g = self.w_site * s_g + self.w_theta * sin2_g
            p_g = self.rho_site * s_g
            dep_g = -self.de * (hz[..., None] * q[..., None] * z_ab + h[..., None] * q_g)
            re_g = hz[..., None] * p[..., None] * z_ab + h[..., None] * p_g
            return cast(_Array, vb_r[..., None] * r_g + vb_d[..., None] * dep_g + vb_re[..., None] * re_g)

        g_a = total(-r_b, -sin2_b, s_a)
        g_b = total(r_b, sin2_b, s_b)
        energy = vb
        if not remainder:
            va, vax, vay, vaz = self.atom.energy_and_gradient(a[..., 0], a[..., 1], a[..., 2])
            vbb, vbx, vby, vbz = self.atom.energy_and_gradient(b[..., 0], b[..., 1], b[..., 2])
            energy = energy + va + vbb
            g_a = g_a + np.stack([vax, vay, vaz], axis=-1)
            g_b = g_b + np.stack([vbx, vby, vbz], axis=-1)
        return energy, g_a, g_b

    def energy(self, a: _Values, b: _Values) -> _Array:
        """Energy in hartree for atom positions a, b (bohr)."""
        return self.energy_and_gradient(a, b)[0]

    def energy_and_gradient_array(self, r6: _Values) -> Tuple[_Array, _Array]:
        """Energy and gradient in the library's array orders.

        r6 = (zA, xA, yA, zB, xB, yB) in bohr (shape ``(..., 6)``); returns
        (E, f) with f = (dE/dxA, dE/dyA, dE/dzA, dE/dxB, dE/dyB, dE/dzB).
        """
        r6 = np.asarray(r6, float)
        a = np.stack([r6[..., 1], r6[..., 2], r6[..., 0]], axis=-1)
        b = np.stack([r6[..., 4], r6[..., 5], r6[..., 3]], axis=-1)
        e, ga, gb = self.energy_and_gradient(a, b)
        return e, np.concatenate([ga, gb], axis=-1)

    @staticmethod
    def atoms_from_molecular(x: _Values, y: _Values, z: _Values, r: _Values, theta: _Values,
                             phi: _Values) -> Tuple[_Array, _Array]:
        """Atom positions A, B for centre (x, y, z), bond length r and angles (radians)."""
        x, y, z, r, theta, phi = np.broadcast_arrays(*(np.asarray(t, float) for t in (x, y, z, r, theta, phi)))
        h = 0.5 * r
        dx = h * np.sin(theta) * np.cos(phi)
        dy = h * np.sin(theta) * np.sin(phi)
        dz = h * np.cos(theta)
        return np.stack([x - dx, y - dy, z - dz], axis=-1), np.stack([x + dx, y + dy, z + dz], axis=-1)

    def cut_atoms(self, u: _Values, v: _Values, theta_deg: _Values, phi_deg: _Values, r: _Values,
                  z: _Values) -> Tuple[_Array, _Array]:
        """Atom positions of a cut point: site (u, v) along the lattice vectors, angles in degrees."""
        xs, ys = lattice_to_cartesian(self.symmetry, u, v, self.lattice_constant)
        th = np.asarray(theta_deg, float) * (math.pi / 180.0)
        ph = np.asarray(phi_deg, float) * (math.pi / 180.0)
        return self.atoms_from_molecular(xs, ys, z, r, th, ph)

    def far_field(self, z: _Values) -> _Array:
        """Far-field energy written to extrapol.dat: the model at r = re0, lying flat
        (theta = 90, phi = 0) above the top site, minus the isolated molecule."""
        z = np.asarray(z, float)
        a, b = self.atoms_from_molecular(0.0, 0.0, z, self.re0, math.pi / 2, 0.0)
        return self.energy(a, b) - self.isolated(self.re0)[0]


# ---------------------------------------------------------------------------
# Writing datasets.
# ---------------------------------------------------------------------------


@dataclass
class ExampleDataset:
    """What a writer produced.  All grids and ranges are in bohr / hartree.

    ``path`` is the dataset folder, ``kind`` "atom" or "molecule", ``length_unit`` and
    ``energy_unit`` the unit codes of its files, ``model`` the model written (with the
    slab geometry as the library reads it back) and ``atom_model`` its atom-surface
    part, ``files`` the files written (relative to ``path``); the rest are the sites,
    cuts and grids of the files.

    Examples
    --------
    >>> import os, tempfile
    >>> from libvantor import examples
    >>> folder = tempfile.mkdtemp()
    >>> dataset = examples.write_atom_dataset(os.path.join(folder, "h"), "C6v")
    >>> dataset.kind, [round(z, 6) for z in dataset.z_range], dataset.files[:4]
    ('atom', [0.6, 10.0], ['VantorData', 'VantorData.info', 'VantorData.3D', 'Atom/intrep.dat'])
    >>> os.path.isfile(dataset.file("Atom/intrep.dat"))
    True
    """

    path: str
    kind: str  # "atom" or "molecule"
    symmetry: str
    length_unit: int
    energy_unit: int
    model: object  # AtomSurfaceModel or MoleculeSurfaceModel
    atom_model: AtomSurfaceModel
    files: List[str]
    atom_sites: List[Tuple[str, float, float]]
    atom_files: List[str]
    z_atom: np.ndarray
    r_pair: np.ndarray
    molecule_cuts: List[Tuple[str, float, float, float, float]] = field(default_factory=list)
    molecule_files: List[str] = field(default_factory=list)
    r_grid: Optional[np.ndarray] = None
    z_grid: Optional[np.ndarray] = None
    z_far: Optional[np.ndarray] = None
    r_isolated: Optional[np.ndarray] = None
    zswitchmin: Optional[float] = None
    zswitchmax: Optional[float] = None
    issmooth: bool = False

    @property
    def lattice_constant(self) -> float:
        """The lattice constant (bohr)."""
        return self.atom_model.lattice_constant

    @property
    def z_range(self) -> Tuple[float, float]:
        """Height range of the atom cuts (bohr)."""
        return float(self.z_atom[0]), float(self.z_atom[-1])

    def file(self, name: str) -> str:
        """Full path of a file of the dataset, e.g. ``ds.file("Atom/intrep.dat")``."""
        return os.path.join(self.path, name)

    def site_points(self, k: int) -> Tuple[_Array, _Array]:
        """Atom dataset: positions (nz, 3) in bohr above site k (0-based) at the
        cut's knots and the model energies there (hartree)."""
        _, sx, sy = self.atom_sites[k]
        a = self.lattice_constant
        x = np.full_like(self.z_atom, sx * a)
        y = np.full_like(self.z_atom, sy * a)
        return np.stack([x, y, self.z_atom], axis=-1), self.atom_model.energy(x, y, self.z_atom)

    def cut_points(self, k: int, *, interior: bool = False) -> Tuple[_Array, _Array, _Array, _Array, _Array]:
        """Molecule dataset: geometries of cut k (0-based) at its grid points.

        Returns (A, B, r, Z, E): atom positions of shape (nz, nr, 3) in bohr,
        the r and Z of each point (nz, nr) and the energy written to the cut
        file (hartree; the remainder when the dataset is smooth).  With
        ``interior=True`` the first and last r and Z knots are left out: at an
        edge knot the bond length recomputed from the two atom positions can
        round to just outside the grid, where the library returns 0.
        """
        if not isinstance(self.model, MoleculeSurfaceModel) or self.r_grid is None or self.z_grid is None:
            raise ValueError(f"{self.path} is an atom-surface dataset: it has no molecule cuts")
        _, u, v, th, ph = self.molecule_cuts[k]
        r, z = self.r_grid, self.z_grid
        if interior:
            r, z = r[1:-1], z[1:-1]
        rr, zz = np.meshgrid(r, z)
        a, b = self.model.cut_atoms(u, v, th, ph, rr, zz)
        e = self.model.energy_and_gradient(a, b, remainder=self.issmooth)[0]
        return a, b, rr, zz, e


def _write(path: str, lines: Sequence[str]) -> None:
    with open(path, "w", encoding="ascii", newline="\n") as fh:
        fh.write("\n".join(lines))
        fh.write("\n")


def _grid(lo: float, hi: float, n: int, name: str, stretch: float = 0.0) -> np.ndarray:
    """n knots from lo to hi; with stretch c > 0 the spacing grows linearly,
    the last interval being (1 + 2c) times the first: lo + (hi - lo) (t + c t^2) / (1 + c)."""
    if n < 2 or not hi > lo:
        raise ValueError(f"{name}: need at least 2 points and an increasing range")
    if stretch < 0.0:
        raise ValueError(f"{name}: stretch must not be negative")
    t = np.linspace(0.0, 1.0, int(n))
    g = float(lo) + (float(hi) - float(lo)) * (t + stretch * t * t) / (1.0 + stretch)
    g[0], g[-1] = float(lo), float(hi)
    return g


def _file_values(values: _Values, length_unit: int) -> Tuple[_Array, _Array]:
    """(values as written in the file's length unit, values as the library reads them back in bohr).

    Grids are written from the first and modelled on the second, so the
    energy in a file is the model's energy at exactly the knot the library sees."""
    written = np.array([length_from_bohr(float(v), length_unit) for v in np.atleast_1d(values)])
    read = np.array([length_to_bohr(float(v), length_unit) for v in written])
    return written, read


def _default_lattice(symmetry: str) -> float:
    return 5.25


def _make_atom_model(symmetry: str, lattice_constant: Optional[float], layer_spacings: Optional[Sequence[float]],
                     atom_model: Optional[AtomSurfaceModel]) -> AtomSurfaceModel:
    if atom_model is not None:
        if atom_model.symmetry != symmetry:
            raise ValueError("atom_model has another symmetry")
        return atom_model
    a = _default_lattice(symmetry) if lattice_constant is None else float(lattice_constant)
    return AtomSurfaceModel(symmetry=symmetry, lattice_constant=a, layer_spacings=tuple(layer_spacings or ()))


def _as_read(model: AtomSurfaceModel, length_unit: int) -> AtomSurfaceModel:
    """The model with its slab geometry exactly as the library reads it back.

    The lattice constant and layer spacings are written in the file's length
    unit and converted back when read; the returned model uses the converted
    values so that model and library describe the same slab to the last bit.
    """
    a = length_to_bohr(length_from_bohr(model.lattice_constant, length_unit), length_unit)
    sp = tuple(length_to_bohr(length_from_bohr(d, length_unit), length_unit) for d in model.layer_spacings)
    if a == model.lattice_constant and sp == model.layer_spacings:
        return model
    kw = {f: getattr(model, f) for f in model.__dataclass_fields__}
    kw.update(lattice_constant=a, layer_spacings=sp)
    return AtomSurfaceModel(**kw)


def _descriptor_tables(symmetry: str, model: AtomSurfaceModel, length_unit: int, energy_unit: int,
                       displacement: Optional[Tuple[float, float]], info: Any) -> Dict[str, Any]:
    """The descriptor and info part of the tables of a dataset written from ``model``."""
    if info and isinstance(info, str):
        info = [info]
    return dict(
        symmetry=symmetry,
        length_unit=int(length_unit),
        energy_unit=int(energy_unit),
        lattice_constant=length_from_bohr(model.lattice_constant, length_unit),
        layer_spacings=tuple(length_from_bohr(d, length_unit) for d in model.layer_spacings),
        numlayers=model.numlayers,
        displacement=None if displacement is None else (float(displacement[0]), float(displacement[1])),
        info=[str(line) for line in info] if info else [],
    )


def _default_info(kind: str, symmetry: str, length_unit: int, energy_unit: int) -> List[str]:
    return [
        f"libvantor example dataset: analytic {symmetry} {kind}-surface model",
        f"units: {LENGTH_FACTORS[length_unit][0]}, {ENERGY_FACTORS[energy_unit][0]}",
        "written by libvantor.examples",
    ]


def _atom_tables(symmetry: str, model: AtomSurfaceModel, z_file: _Array, z_atom: _Array, r_file: _Array, r_pair: _Array,
                 length_unit: int, energy_unit: int) -> Dict[str, Any]:
    """The site list, pair potential and site cuts of ``model`` in the file units.

    z_file, r_file: knots as written; z_atom, r_pair: the same knots as read back (bohr)."""
    a = model.lattice_constant
    sites = ATOM_SITES[symmetry]
    v2, dv2 = model.pair_potential(r_pair)
    cuts = []
    for _, sx, sy in sites:
        e, _, _, gz = model.energy_and_gradient(sx * a, sy * a, z_atom)
        cuts.append(
            _datasetio.AtomCut(
                z=np.asarray(z_file, float),
                energy=np.array([energy_from_hartree(x, energy_unit) for x in e]),
                slopes=(slope_from_internal(gz[0], length_unit, energy_unit),
                        slope_from_internal(gz[-1], length_unit, energy_unit)),
            )
        )
    return dict(
        sites=[(sx, sy) for _, sx, sy in sites],
        site_names=[name for name, _, _ in sites],
        atom_cuts=cuts,
        pair_r=np.asarray(r_file, float),
        pair_v=np.array([energy_from_hartree(v, energy_unit) for v in v2]),
        pair_slopes=(slope_from_internal(dv2[0], length_unit, energy_unit),
                     slope_from_internal(dv2[-1], length_unit, energy_unit)),
    )


# Default grids (bohr).  The atom cuts reach below the lowest and above the
# highest atom of every molecule cut; the C4v cuts go higher because the
# library sets the C4v energy to zero at and above the top knot.
ATOM_Z_RANGE = {"C3v": (0.6, 10.0), "C4v": (0.6, 14.0), "C6v": (0.6, 10.0)}
ATOM_NZ = 25
ATOM_Z_STRETCH = 2.0  # knots closer together near the surface, where the wall is steep
PAIR_R_MIN = 0.5
PAIR_NR = 40
MOLECULE_R_RANGE = (0.8, 3.0)
MOLECULE_Z_RANGE = (2.3, 8.0)
MOLECULE_NR = 12
MOLECULE_NZ = 14
ZSWITCH = (6.5, 7.5)
FAR_Z_RANGE = (6.0, 16.0)
FAR_NZ = 21
ISOLATED_R_RANGE = (0.4, 8.0)
ISOLATED_NR = 40


def write_atom_dataset(
    path: _Path,
    symmetry: str = "C3v",
    *,
    length_unit: int = 1,
    energy_unit: int = 3,
    nz: int = ATOM_NZ,
    z_range: Optional[Tuple[float, float]] = None,
    z_stretch: float = ATOM_Z_STRETCH,
    npair: int = PAIR_NR,
    pair_rmin: float = PAIR_R_MIN,
    lattice_constant: Optional[float] = None,
    layer_spacings: Optional[Sequence[float]] = None,
    model: Optional[AtomSurfaceModel] = None,
    displacement: Optional[Tuple[float, float]] = (0.0, 0.0),
    info: Union[bool, str, Sequence[str], None] = True,
    _molecule_part: Optional[Callable[[_datasetio.DatasetTables, AtomSurfaceModel], None]] = None,
) -> ExampleDataset:
    """Write an atom-surface dataset folder ``path`` of the given symmetry.

    Files: "VantorData" (symmetry, unit codes, lattice constant, layers,
    spacings and, unless ``displacement`` is None, the displacement line),
    "VantorData.info" (``info``: True for a default three-line text, a string
    or list of lines, or False for none), "VantorData.3D" (the required sites
    in the required order) and under "Atom/" the pair potential "intrep.dat"
    and one cut per site: the model's total energy on ``nz`` heights (spacing
    growing with the height by ``z_stretch``, 0 for equal spacing) with the
    exact end slopes dE/dZ.  Values are written in the unit codes given
    (length 0 bohr / 1 angstrom, energy 2 hartree / 3 eV / 4 kcal/mol /
    5 kJ/mol / 6 J) with round-trip precision.

    Parameters
    ----------
    path : str or os.PathLike
        The dataset folder (made when missing; its files are overwritten).
    symmetry : {"C3v", "C4v", "C6v"}, optional
        The surface symmetry.
    length_unit, energy_unit : int, optional
        The unit codes of the files (default 1, angstrom, and 3, eV).
    nz : int, optional
        Heights per cut.
    z_range : tuple of float, optional
        The heights of the cuts (bohr).
    z_stretch : float, optional
        How much the spacing of the heights grows (0: equal spacing).
    npair : int, optional
        Knots of the pair potential.
    pair_rmin : float, optional
        Its first knot (bohr).
    lattice_constant : float, optional
        a (bohr; default 5.25).
    layer_spacings : sequence of float, optional
        The layer spacings (bohr).
    model : AtomSurfaceModel, optional
        The model to write (default: that of the symmetry, lattice and spacings).
    displacement : tuple of float or None, optional
        The displacement line (None: no such line).
    info : bool, str or list of str, optional
        The info file's text (True: a default, False: no info file).

    Returns
    -------
    ExampleDataset
        What was written; its ``model`` uses the slab geometry exactly as the library
        reads it back.

    Raises
    ------
    ValueError
        For an unknown symmetry or unit code, or grids that do not fit.

    Examples
    --------
    >>> import os, tempfile
    >>> from libvantor import AtomSurfacePES, examples
    >>> folder = tempfile.mkdtemp()
    >>> dataset = examples.write_atom_dataset(os.path.join(folder, "h"), "C4v")
    >>> len(dataset.files), dataset.atom_files[0]
    (10, 'Atom/01_top.dat')
    >>> pes = AtomSurfacePES(dataset.path)
    >>> pes.symmetry, pes.data_units
    ('C4v', ('angstrom', 'eV'))
    """
    symmetry = _check_symmetry(symmetry)
    _check_units(length_unit, energy_unit)
    path = os.fspath(path)
    os.makedirs(path, exist_ok=True)
    nominal = _make_atom_model(symmetry, lattice_constant, layer_spacings, model)
    m = _as_read(nominal, length_unit)
    lo, hi = z_range if z_range is not None else ATOM_Z_RANGE[symmetry]
    if lo <= pair_rmin:
        raise ValueError("the lowest atom height must lie above the first pair-potential knot")
    z_file, z_atom = _file_values(_grid(lo, hi, nz, "atom Z grid", z_stretch), length_unit)
    r_file, r_pair = _file_values(_grid(pair_rmin, m.pair_cutoff, npair, "pair-potential grid"), length_unit)
    # the last pair knot may read back a little beyond the cut-off: V2 is zero there all the same
    if info is True:
        info = _default_info("atom", symmetry, length_unit, energy_unit)
    tables = _datasetio.DatasetTables(
        **_descriptor_tables(symmetry, nominal, length_unit, energy_unit, displacement, info),
        **_atom_tables(symmetry, m, z_file, z_atom, r_file, r_pair, length_unit, energy_unit),
    )
    if _molecule_part is not None:
        _molecule_part(tables, m)
    files = _datasetio.write_tables(path, tables)
    site_files = ["Atom/" + name for name in _datasetio.atom_file_names(tables)]
    return ExampleDataset(
        path=path,
        kind="atom",
        symmetry=symmetry,
        length_unit=int(length_unit),
        energy_unit=int(energy_unit),
        model=m,
        atom_model=m,
        files=files,
        atom_sites=list(ATOM_SITES[symmetry]),
        atom_files=site_files,
        z_atom=z_atom,
        r_pair=r_pair,
    )


def write_molecule_dataset(
    path: _Path,
    symmetry: str = "C3v",
    *,
    length_unit: int = 1,
    energy_unit: int = 3,
    issmooth: bool = False,
    nr: int = MOLECULE_NR,
    nz: int = MOLECULE_NZ,
    r_range: Tuple[float, float] = MOLECULE_R_RANGE,
    z_range: Tuple[float, float] = MOLECULE_Z_RANGE,
    zswitch: Tuple[float, float] = ZSWITCH,
    far_z_range: Tuple[float, float] = FAR_Z_RANGE,
    nfar: int = FAR_NZ,
    isolated_r_range: Tuple[float, float] = ISOLATED_R_RANGE,
    nisolated: int = ISOLATED_NR,
    atom_nz: int = ATOM_NZ,
    atom_z_stretch: float = ATOM_Z_STRETCH,
    atom_z_range: Optional[Tuple[float, float]] = None,
    npair: int = PAIR_NR,
    lattice_constant: Optional[float] = None,
    layer_spacings: Optional[Sequence[float]] = None,
    model: Optional[MoleculeSurfaceModel] = None,
    displacement: Optional[Tuple[float, float]] = (0.0, 0.0),
    info: Union[bool, str, Sequence[str], None] = True,
) -> ExampleDataset:
    """Write a molecule-surface dataset folder ``path`` (with its atom-surface part).

    Besides the atom-surface files of :func:`write_atom_dataset` (same atom
    model) it writes "VantorData.6D" (cut count, ``issmooth`` as T or F, and
    the required cuts of the symmetry in the required order: site along the
    lattice vectors, theta, phi in degrees, file name), "Molecule/extrapol.dat"
    (switch heights and the far-field table, see
    :meth:`MoleculeSurfaceModel.far_field`), "Molecule/VH2.dat" (isolated
    molecule) and one (r, Z) grid file per cut holding the model's energy, or
    with ``issmooth`` the remainder without the two atom-surface energies.

    The ranges are checked: every atom of every cut point lies inside the
    atom cuts' height range, the switch heights lie inside the top of the
    cut grid, and the far-field table starts at or below ``zswitch[0]``.

    Parameters
    ----------
    path : str or os.PathLike
        The dataset folder.
    symmetry : {"C3v", "C4v", "C6v"}, optional
        The surface symmetry.
    length_unit, energy_unit : int, optional
        The unit codes of the files.
    issmooth : bool, optional
        Write the remainder without the atom-surface energies.
    nr, nz : int, optional
        The (r, Z) grid of each cut.
    r_range, z_range, zswitch, far_z_range, isolated_r_range : tuple of float, optional
        Bond lengths and heights of the cuts, the switch heights, the heights of the
        far-field table and the bond lengths of the isolated molecule (bohr).
    nfar, nisolated : int, optional
        Knots of the far-field and isolated-molecule tables.
    atom_nz, atom_z_stretch, atom_z_range, npair : optional
        The atom-surface part (``nz``, ``z_stretch``, ``z_range`` and ``npair`` of
        :func:`write_atom_dataset`).
    lattice_constant, layer_spacings, displacement, info : optional
        As for :func:`write_atom_dataset`.
    model : MoleculeSurfaceModel, optional
        The model to write (default: :class:`MoleculeSurfaceModel` of the symmetry).

    Returns
    -------
    ExampleDataset
        What was written (``kind`` "molecule").

    Raises
    ------
    ValueError
        For ranges that do not fit together as said above, a model of another
        symmetry, an unknown symmetry or unit code.

    Examples
    --------
    >>> import os, tempfile
    >>> from libvantor import MoleculeSurfacePES, examples
    >>> folder = tempfile.mkdtemp()
    >>> dataset = examples.write_molecule_dataset(os.path.join(folder, "h2"), "C3v", length_unit=0, energy_unit=2)
    >>> len(dataset.files), dataset.molecule_files[0]
    (46, 'Molecule/01_top_0_0.dat')
    >>> pes = MoleculeSurfacePES(dataset.path, length="bohr", energy="hartree")
    >>> a, b = dataset.model.atoms_from_molecular(0.0, 0.0, 6.0, 1.4, 0.5 * 3.141592653589793, 0.0)
    >>> f"{dataset.model.energy(a, b):.6f}", f"{pes.evaluate([a, b])[0]:.6f}"
    ('-0.170747', '-0.170748')
    """
    symmetry = _check_symmetry(symmetry)
    _check_units(length_unit, energy_unit)
    path = os.fspath(path)
    if model is not None:
        if model.symmetry != symmetry:
            raise ValueError("model has another symmetry")
        am = model.atom
    else:
        am = _make_atom_model(symmetry, lattice_constant, layer_spacings, None)

    r_file, r_grid = _file_values(_grid(*r_range, nr, "molecule r grid"), length_unit)
    z_file, z_grid = _file_values(_grid(*z_range, nz, "molecule Z grid"), length_unit)
    (zs_file, ze_file), (zs, ze) = _file_values(zswitch[:2], length_unit)
    if not (z_grid[0] < zs < ze <= z_grid[-1]):
        raise ValueError("need Zmin < zswitchmin < zswitchmax <= Zmax of the cut grid")
    if far_z_range[0] > zs:
        raise ValueError("the far-field table must start at or below zswitchmin")
    zf_file, z_far = _file_values(_grid(*far_z_range, nfar, "far-field Z grid"), length_unit)
    ri_file, r_iso = _file_values(_grid(*isolated_r_range, nisolated, "isolated-molecule r grid"), length_unit)
    if r_iso[0] > r_grid[0] or r_iso[-1] < r_grid[-1]:
        raise ValueError("the isolated-molecule table must cover the cut r grid")
    alo, ahi = atom_z_range if atom_z_range is not None else ATOM_Z_RANGE[symmetry]
    half = 0.5 * r_grid[-1]
    if alo > z_grid[0] - half or ahi < z_grid[-1] + half:
        raise ValueError(
            f"atom Z range ({alo}, {ahi}) must contain every atom of the cuts "
            f"({z_grid[0] - half}, {z_grid[-1] + half})"
        )

    cuts = MOLECULE_CUTS[symmetry]
    made = {}

    def molecule_part(tables: _datasetio.DatasetTables, atom_model: AtomSurfaceModel) -> None:
        # the molecule model uses the atom model with the slab as the library reads it
        kw = {f: getattr(model, f) for f in model.__dataclass_fields__} if model is not None else {}
        kw["atom"] = atom_model
        mm = made["model"] = type(model)(**kw) if model is not None else MoleculeSurfaceModel(**kw)
        rr, zz = np.meshgrid(r_grid, z_grid)  # shape (nz, nr): r fastest
        tables.cuts = []
        for _site, u, v, th, ph in cuts:
            a, b = mm.cut_atoms(u, v, th, ph, rr, zz)
            e = mm.energy_and_gradient(a, b, remainder=issmooth)[0]
            tables.cuts.append(
                _datasetio.MoleculeCut(u=u, v=v, theta=th, phi=ph, r=np.asarray(r_file, float),
                                       z=np.asarray(z_file, float), energy=energy_from_hartree(e, energy_unit))
            )
        tables.cut_names = [site for site, _, _, _, _ in cuts]
        tables.issmooth = bool(issmooth)
        tables.switch = (float(zs_file), float(ze_file))
        tables.far_z = np.asarray(zf_file, float)
        tables.far_v = energy_from_hartree(mm.far_field(z_far), energy_unit)
        tables.isolated_r = np.asarray(ri_file, float)
        tables.isolated_v = energy_from_hartree(mm.isolated(r_iso)[0], energy_unit)

    ds = write_atom_dataset(
        path,
        symmetry,
        length_unit=length_unit,
        energy_unit=energy_unit,
        nz=atom_nz,
        z_range=(alo, ahi),
        z_stretch=atom_z_stretch,
        npair=npair,
        model=am,
        displacement=displacement,
        info=_default_info("molecule", symmetry, length_unit, energy_unit) if info is True else info,
        _molecule_part=molecule_part,
    )
    mm = made["model"]
    names = [_datasetio.cut_file_name(k, site, th, ph) for k, (site, _, _, th, ph) in enumerate(cuts)]
    ds.kind = "molecule"
    ds.model = mm
    ds.molecule_cuts = list(cuts)
    ds.molecule_files = ["Molecule/" + n for n in names]
    ds.r_grid = r_grid
    ds.z_grid = z_grid
    ds.z_far = z_far
    ds.r_isolated = r_iso
    ds.zswitchmin = float(zs)
    ds.zswitchmax = float(ze)
    ds.issmooth = bool(issmooth)
    return ds


def write_dataset(path: _Path, symmetry: str = "C3v", kind: str = "molecule", **kwargs: Any) -> ExampleDataset:
    """Write an atom (``kind="atom"``) or molecule (``kind="molecule"``) dataset.

    Parameters
    ----------
    path : str or os.PathLike
        The dataset folder.
    symmetry : {"C3v", "C4v", "C6v"}, optional
        The surface symmetry.
    kind : {"molecule", "atom"}, optional
        Which writer: :func:`write_molecule_dataset` or :func:`write_atom_dataset`.
    **kwargs
        Passed to the writer.

    Returns
    -------
    ExampleDataset
        What was written.

    Raises
    ------
    ValueError
        For an unknown kind.

    Examples
    --------
    >>> import os, tempfile
    >>> from libvantor import examples
    >>> folder = tempfile.mkdtemp()
    >>> examples.write_dataset(os.path.join(folder, "h"), "C6v", kind="atom").kind
    'atom'
    """
    if kind == "atom":
        return write_atom_dataset(path, symmetry, **kwargs)
    if kind == "molecule":
        return write_molecule_dataset(path, symmetry, **kwargs)
    raise ValueError(f"unknown kind {kind!r} (valid: atom, molecule)")


# ---------------------------------------------------------------------------
# A reactive molecule-surface model: dissociative adsorption over a barrier.
# ---------------------------------------------------------------------------

_BOHR_IN_ANGSTROM = UNIT_FACTORS[1][1]  # angstrom in one bohr
_HARTREE_IN_EV = UNIT_FACTORS[3][1]  # eV in one hartree


def _soft(q: _Array, cap: float) -> _Array:
    """q for small q, saturating smoothly at cap: q / (1 + q / cap)."""
    return q / (1.0 + q / cap)


@dataclass
class ReactiveModel(MoleculeSurfaceModel):
    """A diatomic that dissociates on the surface over a barrier (parameters in eV and angstrom).

    Two diabatic states, coupled near the surface::

        V1 = M(r) + A(S, theta) w(Z)                 the intact molecule and its repulsion
        V2 = U(zA) + U(zB) + R(r)                    two atoms bound to the surface
        E  = (V1 + V2) / 2 - sqrt((V1 - V2)^2 / 4 + c(Z)^2)

    with M(r) = De ((1 - exp(-a (r - re)))^2 - 1), the repulsion
    w(Z) = soft(exp(-am (Z - Zm)), wall_cap), A = A0 (1 + ws S + wt cos^2 theta) (S the
    atom model's first lateral function at both atoms, 1 on top and -1/2 in the
    hollows), U(z) = Da (soft((1 - exp(-aa (z - za)))^2, cap) - 1), R(r) = AR exp(-bR (r - re))
    and c(Z) = c0 / (1 + exp(gam (Z - Zc))); soft(q, cap) = q / (1 + q / cap) keeps the
    walls finite.  Far from the surface E = M(r).  For a flat molecule the barrier is
    about 0.40 eV above the hollows, 0.36 to 0.69 eV above the bridges (lowest with the
    bond across the bridge) and 1.3 eV on top, above the gas-phase minimum; tilting the
    molecule raises it, and the atoms end bound at za, about 0.5 eV below the gas-phase
    molecule.  The dataset's atom-surface part is a weak model (the remainder holds
    nearly everything); the gradient is taken by central differences.

    Parameters
    ----------
    atom : AtomSurfaceModel, optional
        The atom-surface model of the dataset (its symmetry and lattice are the
        molecule's).
    De, a, re : float, optional
        The gas-phase Morse potential M(r): eV, 1/angstrom, angstrom.
    A0, am, Zm, ws, wt, wall_cap : float, optional
        The repulsion of the intact molecule A(S, theta) w(Z).
    Da, aa, za, cap : float, optional
        The atoms' bond to the surface U(z).
    AR, bR : float, optional
        The repulsion R(r) of the two adsorbed atoms.
    c0, gam, Zc : float, optional
        The coupling c(Z) of the two states.

    Examples
    --------
    Its energies are in hartree at positions in bohr, as for every model here; far
    from the surface it is the gas-phase molecule:

    >>> import math
    >>> from libvantor import examples
    >>> model = examples.ReactiveModel(atom=examples.AtomSurfaceModel("C3v"))
    >>> bohr = 0.529177249  # angstrom
    >>> a, b = model.atoms_from_molecular(0.0, 0.0, 8.0 / bohr, 0.741 / bohr, math.pi / 2, 0.0)
    >>> f"{model.energy(a, b) * 27.211386246:.4f} eV"
    '-4.7500 eV'
    """

    De: float = 4.75
    a: float = 1.94
    re: float = 0.741
    A0: float = 0.55
    am: float = 2.2
    Zm: float = 3.4
    ws: float = 1.2
    wt: float = 1.2
    Da: float = 2.6
    aa: float = 1.8
    za: float = 2.8
    AR: float = 1.6
    bR: float = 2.2
    c0: float = 0.6
    gam: float = 4.0
    Zc: float = 4.1
    cap: float = 4.0
    wall_cap: float = 40.0

    def __post_init__(self) -> None:
        self.re0 = self.re / _BOHR_IN_ANGSTROM

    def isolated(self, r: _Values) -> Tuple[_Array, _Array]:
        r = np.asarray(r, float) * _BOHR_IN_ANGSTROM
        e = np.exp(-self.a * (r - self.re))
        v = self.De * ((1.0 - e) ** 2 - 1.0)
        dv = 2.0 * self.De * self.a * e * (1.0 - e)
        return v / _HARTREE_IN_EV, dv * _BOHR_IN_ANGSTROM / _HARTREE_IN_EV

    def _energy(self, a: _Array, b: _Array) -> _Array:
        """Energy in hartree of atom positions a, b (bohr), arrays (..., 3)."""
        za = a[..., 2] * _BOHR_IN_ANGSTROM
        zb = b[..., 2] * _BOHR_IN_ANGSTROM
        d = (b - a) * _BOHR_IN_ANGSTROM
        r = np.sqrt((d * d).sum(axis=-1))
        if np.any(r <= 0.0):
            raise ValueError("the two atoms coincide (r = 0)")
        cos2 = (d[..., 2] / r) ** 2
        z = 0.5 * (za + zb)
        (sa, _, _), _ = self.atom.lateral(a[..., 0], a[..., 1])
        (sb, _, _), _ = self.atom.lateral(b[..., 0], b[..., 1])
        s = 0.5 * (sa + sb)
        m = self.De * ((1.0 - np.exp(-self.a * (r - self.re))) ** 2 - 1.0)
        wall = np.exp(np.clip(-self.am * (z - self.Zm), -700.0, 700.0))
        v1 = m + self.A0 * (1.0 + self.ws * s + self.wt * cos2) * _soft(wall, self.wall_cap)

        def bound(zz: _Array) -> _Array:
            q = (1.0 - np.exp(np.clip(-self.aa * (zz - self.za), -700.0, 50.0))) ** 2
            return self.Da * (_soft(q, self.cap) - 1.0)

        v2 = bound(za) + bound(zb) + self.AR * np.exp(-self.bR * (r - self.re))
        c = self.c0 / (1.0 + np.exp(np.clip(self.gam * (z - self.Zc), -700.0, 700.0)))
        e = 0.5 * (v1 + v2) - np.sqrt(0.25 * (v1 - v2) ** 2 + c * c)
        return cast(_Array, e / _HARTREE_IN_EV)

    def energy_and_gradient(self, a: _Values, b: _Values, *, remainder: bool = False) -> Tuple[_Array, _Array, _Array]:
        a = np.asarray(a, float)
        b = np.asarray(b, float)
        a, b = np.broadcast_arrays(a, b)
        energy = self._energy(a, b)
        h = 1e-5
        g_a = np.zeros(a.shape)
        g_b = np.zeros(b.shape)
        for k in range(3):
            step = np.zeros(3)
            step[k] = h
            g_a[..., k] = (self._energy(a + step, b) - self._energy(a - step, b)) / (2.0 * h)
            g_b[..., k] = (self._energy(a, b + step) - self._energy(a, b - step)) / (2.0 * h)
        if remainder:
            va, vax, vay, vaz = self.atom.energy_and_gradient(a[..., 0], a[..., 1], a[..., 2])
            vb, vbx, vby, vbz = self.atom.energy_and_gradient(b[..., 0], b[..., 1], b[..., 2])
            energy = energy - va - vb
            g_a = g_a - np.stack([vax, vay, vaz], axis=-1)
            g_b = g_b - np.stack([vbx, vby, vbz], axis=-1)
        return energy, g_a, g_b


def write_reactive_dataset(path: _Path, symmetry: str = "C3v", **kwargs: Any) -> ExampleDataset:
    """Write a molecule-surface dataset of :class:`ReactiveModel` (an H2-like molecule
    with a dissociation channel) into ``path``.

    Bond lengths run to 3.2 angstrom, past the usual dissociation criterion of 2.5;
    heights of the centre from 2.0 angstrom (below the atoms' adsorption height and
    the barrier) to 5.5 angstrom, with the gas phase from 5.3 angstrom on.  Normal
    incidence in v = 0, J = 0 gives S0 of about 0 at 0.2 eV, 0.45 at 0.6 eV and 0.95
    at 1.5 eV.  Keyword
    arguments go to :func:`write_molecule_dataset` (grid sizes, units, ``model``).

    Parameters
    ----------
    path : str or os.PathLike
        The dataset folder.
    symmetry : {"C3v", "C4v", "C6v"}, optional
        The surface symmetry.
    **kwargs
        Passed to :func:`write_molecule_dataset` (``lattice_constant`` too, in bohr).

    Returns
    -------
    ExampleDataset
        What was written; its ``model`` a :class:`ReactiveModel`.

    Examples
    --------
    >>> import os, tempfile
    >>> from libvantor import MoleculeSurfacePES, examples
    >>> folder = tempfile.mkdtemp()
    >>> dataset = examples.write_reactive_dataset(os.path.join(folder, "h2"))
    >>> type(dataset.model).__name__, MoleculeSurfacePES(dataset.path).info[0]
    ('ReactiveModel', 'libvantor example dataset: reactive C3v molecule-surface model')
    """
    symmetry = _check_symmetry(symmetry)
    a = kwargs.pop("lattice_constant", 5.25)
    atom = AtomSurfaceModel(
        symmetry=symmetry, lattice_constant=a, depth=1e-4, alpha=0.6, z0=3.0, pair_a=1e-4, pair_b=1.0,
        pair_cutoff=6.0,
    )
    ang = 1.0 / _BOHR_IN_ANGSTROM
    options: Dict[str, Any] = dict(
        model=kwargs.pop("model", None) or ReactiveModel(atom=atom),
        nr=36,
        nz=32,
        r_range=(0.4 * ang, 3.2 * ang),
        z_range=(2.0 * ang, 5.5 * ang),
        zswitch=(4.8 * ang, 5.3 * ang),
        far_z_range=(4.5 * ang, 9.5 * ang),
        nfar=21,
        isolated_r_range=(0.3 * ang, 4.5 * ang),
        nisolated=120,
        atom_z_range=(0.6, 14.6),
        atom_nz=25,
        info=[
            f"libvantor example dataset: reactive {symmetry} molecule-surface model",
            "an H2-like molecule that dissociates over a site- and orientation-dependent barrier",
            "written by libvantor.examples.write_reactive_dataset",
        ],
    )
    options.update(kwargs)
    return write_molecule_dataset(path, symmetry, **options)


# ---------------------------------------------------------------------------
# Lines of a dataset's files; the old names of the helpers of libvantor.testing.
# ---------------------------------------------------------------------------


def write_held_out_points(dataset: ExampleDataset, path: Any, *, count: int = 200, seed: int = 0) -> str:
    """Write ``count`` random geometries with the model's exact energies to the CSV table ``path``:
    stand-ins for ab-initio single points that were not used to build the dataset, for
    ``libvantor validate``.

    The geometries lie among the cuts: a random place in the surface cell and, for a molecule,
    a random orientation, bond length and height within the cut grids (for an atom, a height
    within the atom cuts).  The columns are x, y, z (and for a molecule r, theta, phi) and the
    energy, in the units of the dataset's files, as ``libvantor build`` and ``validate`` read a
    table.

    Parameters
    ----------
    dataset : ExampleDataset
        What a writer of this module returned.
    path : str or os.PathLike
        The CSV file to write (replaced when it exists).
    count : int, optional
        How many points, at most 10,000,000.
    seed : int, optional
        Seed of the random geometries.

    Returns
    -------
    str
        ``path``.

    Examples
    --------
    >>> import os, tempfile
    >>> from libvantor import examples
    >>> folder = tempfile.mkdtemp()
    >>> ds = examples.write_reactive_dataset(os.path.join(folder, "h2"), "C4v")
    >>> table = examples.write_held_out_points(ds, os.path.join(folder, "points.csv"), count=3)
    >>> open(table).readline().strip()
    'x,y,z,r,theta,phi,energy'
    """
    count = int(count)
    if not 1 <= count <= 10_000_000:
        raise ValueError(f"count must lie in [1, 10000000], not {count}")
    rng = np.random.default_rng(seed)
    a = dataset.lattice_constant
    uv = rng.random((count, 2))
    x, y = lattice_to_cartesian(dataset.symmetry, uv[:, 0], uv[:, 1], a)
    model: Any = dataset.model
    if dataset.kind == "molecule":
        r_grid, z_grid = dataset.r_grid, dataset.z_grid
        assert r_grid is not None and z_grid is not None
        r = r_grid[0] + (r_grid[-1] - r_grid[0]) * rng.random(count)
        z = z_grid[0] + (z_grid[-1] - z_grid[0]) * rng.random(count)
        xyz = molecules_at(np.column_stack([x, y]), z, r, rng)
        energy = np.asarray(model.energy(xyz[:, 0], xyz[:, 1]), dtype=np.float64)
        d = xyz[:, 1] - xyz[:, 0]
        d = np.where(d[:, 2:3] < 0.0, -d, d)
        theta = np.degrees(np.arccos(np.clip(d[:, 2] / r, -1.0, 1.0)))
        phi = np.degrees(np.arctan2(d[:, 1], d[:, 0])) % 360.0
        columns = [x, y, z, r]
        names = "x,y,z,r,theta,phi,energy"
        extra = [theta, phi]
    else:
        lo, hi = dataset.z_range
        z = lo + (hi - lo) * rng.random(count)
        energy = np.asarray(model.energy(x, y, z), dtype=np.float64)
        columns, names, extra = [x, y, z], "x,y,z,energy", []
    lengths = [length_from_bohr(np.asarray(c, dtype=np.float64), dataset.length_unit) for c in columns]
    values = np.column_stack(lengths + extra + [energy_from_hartree(energy, dataset.energy_unit)])
    target = str(os.fspath(path))
    with open(target, "w", encoding="ascii", newline="\n") as fh:
        fh.write(names + "\n")
        for row in values:
            fh.write(",".join(repr(float(v)) for v in row) + "\n")
    return target


def _target(path: Any, file: str) -> str:
    path = os.fspath(getattr(path, "path", path))
    return os.path.join(path, file)


def read_lines(path: Any, file: str) -> List[str]:
    """Lines (without line ends) of ``file`` of the dataset at ``path``."""
    with open(_target(path, file), encoding="ascii") as fh:
        return fh.read().split("\n")[:-1]


def _moved_to_testing(name: str) -> Callable[..., Any]:
    """A deprecated alias of ``libvantor.testing.<name>``, which once lived here."""

    def alias(*args: Any, **kwargs: Any) -> Any:
        warnings.warn(f"libvantor.examples.{name} is deprecated; use libvantor.testing.{name}",
                      DeprecationWarning, stacklevel=2)
        from libvantor import testing

        return getattr(testing, name)(*args, **kwargs)

    alias.__name__ = alias.__qualname__ = name
    alias.__doc__ = f"Deprecated: use :func:`libvantor.testing.{name}`."
    return alias


corrupt = _moved_to_testing("corrupt")
truncate = _moved_to_testing("truncate")
delete = _moved_to_testing("delete")
write_broken_dataset = _moved_to_testing("write_broken_dataset")


# ---------------------------------------------------------------------------
# Command line.
# ---------------------------------------------------------------------------


try:  # the command line of libvantor example, which this front end shares
    from . import _cli_common, _cli_example
except ImportError:  # loaded from its source file, outside the package
    from libvantor import _cli_common, _cli_example


def main(argv: Optional[Sequence[str]] = None) -> int:
    """``python -m libvantor.examples PATH [--symmetry C3v] [--kind molecule] ...``: the
    command ``libvantor example``, with its options and messages; returns the exit status."""
    p = _cli_common._Parser(prog="python -m libvantor.examples", description=_cli_example.HELP)
    _cli_example.add_arguments(p)
    args = p.parse_args(argv)
    try:
        return _cli_example.run(args)
    except (_cli_common.CommandError, ValueError, OSError) as exc:
        sys.stderr.write(f"{p.prog}: error: {exc}\n")
        return 1


if __name__ == "__main__":
    sys.exit(main())
