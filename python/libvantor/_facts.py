"""The facts of the C++ core that the Python layers read, in Python shapes.

They stand once, in the core's tables (the unit codes of
``vantor/Vantor_UnitConversion.h``, the symmetries of ``vantor/Vantor_General.h``
and their required sites and cuts in ``wrapper/Vantor_Symmetries.h``), which the extension
module exports as ``_libvantor._facts``.  ``pes.py``, ``examples.py`` and
``cli.py`` import the names below instead of writing the numbers again.
"""

from __future__ import annotations

from typing import Dict, Optional, Tuple, TypeVar

import numpy as np
import numpy.typing as npt

from . import _libvantor

_RAW = _libvantor._facts

#: Unit names accepted per quantity -> unit code ("length": {"bohr": 0, "angstrom": 1}, ...).
UNIT_CODES: Dict[str, Dict[str, int]] = {}
#: Unit code -> (name, output factor: the number of that unit in one internal unit).
UNIT_FACTORS: Dict[int, Tuple[str, float]] = {}
for _code, _quantity, _name, _factor in _RAW["units"]:
    UNIT_CODES.setdefault(_quantity, {})[_name] = _code
    UNIT_FACTORS[_code] = (_name, _factor)

#: (length, energy, mass, time) codes of the internal units and of the Python layer's units.
INTERNAL_UNITS: Tuple[int, int, int, int] = tuple(_RAW["internal_units"])
FRIENDLY_UNITS: Tuple[int, int, int, int] = tuple(_RAW["friendly_units"])

#: The surface symmetries by name, in the core's order ("C3v", "C4v", "C6v").
SYMMETRIES: Tuple[str, ...] = tuple(row[1] for row in _RAW["symmetries"])
#: Symmetry code of the records (3, 4, 6) -> name.
SYMMETRY_NAMES: Dict[int, str] = {row[0]: row[1] for row in _RAW["symmetries"]}
#: Name -> degrees between the two lattice vectors (60 hexagonal, 90 square).
SKEWING_ANGLES: Dict[str, float] = {row[1]: row[3] for row in _RAW["symmetries"]}
#: Name -> number of site cuts an atom-surface dataset must provide.
REQUIRED_SITES: Dict[str, int] = {row[1]: row[4] for row in _RAW["symmetries"]}
#: Name -> number of cuts a molecule-surface dataset must provide.
REQUIRED_CUTS: Dict[str, int] = {row[1]: row[5] for row in _RAW["symmetries"]}
#: Name -> number of slab layers the atom-surface pair sum needs (4, 2, 1).
REQUIRED_LAYERS: Dict[str, int] = {row[1]: row[6] for row in _RAW["symmetries"]}
#: Name -> the required sites in their order, (X/a, Y/a): Cartesian, in units of the lattice constant.
SITE_POSITIONS: Dict[str, Tuple[Tuple[float, float], ...]] = {row[1]: row[7] for row in _RAW["symmetries"]}
#: Name -> the required cuts in their order, (u, v, theta, phi): the site along the lattice vectors
#: (units of the lattice constant), the bond angles in degrees (an upright bond has phi 0).
CUT_CONFIGURATIONS: Dict[str, Tuple[Tuple[float, float, float, float], ...]] = {
    row[1]: row[8] for row in _RAW["symmetries"]
}
#: Name -> the two lattice vectors a1, a2 in units of the lattice constant: a1 = (1, 0),
#: a2 = (cos, sin) of the skewing angle, the very doubles of the core's cell and site positions.
LATTICE_VECTORS: Dict[str, Tuple[Tuple[float, float], Tuple[float, float]]] = {
    row[1]: row[9] for row in _RAW["symmetries"]
}

#: The release of the library ("0.1.0"), as pyproject.toml gives it (``libvantor --version``).
VERSION: str = _RAW["version"]

#: The outcome classes of a trajectory, in the order of their codes 0, 1, ... (the integrator's table).
OUTCOME_NAMES: Tuple[str, ...] = tuple(name for _, name in sorted(_RAW["outcomes"]))
if [code for code, _ in _RAW["outcomes"]] != list(range(len(OUTCOME_NAMES))):
    raise ImportError(f"the extension's outcome codes {_RAW['outcomes']} are not 0, 1, ... in order")

del _code, _quantity, _name, _factor

if any(vectors[0] != (1.0, 0.0) for vectors in LATTICE_VECTORS.values()):
    raise ImportError(f"the extension's lattice vectors {LATTICE_VECTORS} do not all have a1 = (1, 0)")

#: A coordinate: one number, or an array of them.
_Coordinate = TypeVar("_Coordinate", float, npt.NDArray[np.float64])


def lattice_point(symmetry: str, u: _Coordinate, v: _Coordinate, a: float = 1.0) -> Tuple[_Coordinate, _Coordinate]:
    """Cartesian (X, Y) of the point u a1 + v a2 of the surface lattice of ``symmetry``, times ``a``.

    The vectors are those of :data:`LATTICE_VECTORS`.  As in the core, a zero component
    adds no term, and each component keeps one order of operations: ``a * (u + 0.5 v)``
    and ``a * v * 0.8660254037844386`` on a hexagonal lattice, ``a * u`` and ``a * v``
    on the square one, the doubles the builder and the example writer have always written.
    """
    a2 = LATTICE_VECTORS[symmetry][1]
    # a1 = (1, 0): X is u + v a2x (u alone when a2x is 0), Y is v a2y
    x = a * u if a2[0] == 0.0 else a * (u + a2[0] * v)
    return x, a * v * a2[1]


def lattice_coordinates(symmetry: str, x: _Coordinate, y: _Coordinate) -> Tuple[_Coordinate, _Coordinate]:
    """The coordinates (u, v) along the lattice vectors of the Cartesian point (x, y): the
    inverse of :func:`lattice_point` with ``a`` = 1 (divide x, y by the lattice constant first)."""
    a2 = LATTICE_VECTORS[symmetry][1]
    v = y / a2[1]
    return (x if a2[0] == 0.0 else x - v * a2[0]), v


def find_unit(quantity: str, name: str) -> Optional[int]:
    """The code of the unit of ``quantity`` named ``name`` in any case ("ev", "EV" and
    "eV" alike), or None when the unit table has no such unit."""
    wanted = name.lower()
    for key, code in UNIT_CODES.get(quantity, {}).items():
        if key.lower() == wanted:
            return code
    return None


def unit_name(code: int) -> str:
    """The unit table's spelling of the unit with this code (3 -> "eV")."""
    return UNIT_FACTORS[code][0]
