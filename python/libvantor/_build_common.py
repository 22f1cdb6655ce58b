"""What every step of the dataset builder shares: its errors, the unit tables, the option
values and the record of one computed structure.
"""

from __future__ import annotations

import math
import os
from typing import Any, Callable, Dict, Optional, Sequence, Tuple, Union

import numpy as np

from ._facts import UNIT_CODES, UNIT_FACTORS, lattice_point

#: A file or folder name.
_Path = Union[str, "os.PathLike[str]"]
#: Called as progress(done, total) while the work goes on.
_Progress = Callable[[int, int], None]

#: Unit names of the input and their codes in the descriptor.
LENGTH_UNITS: Dict[str, int] = dict(UNIT_CODES["length"])
ENERGY_UNITS: Dict[str, int] = dict(UNIT_CODES["energy"])

#: The units of ASE (positions in ångström, energies in eV): those of the structures export writes.
_ASE_UNITS: Tuple[str, str] = ("angstrom", "eV")

_KINDS = ("atom", "molecule", "far", "isolated", "pair")
_TABLE_SUFFIXES = (".csv", ".npy", ".npz")


class DatasetBuildError(ValueError):
    """The input does not make a sound dataset.  ``problems`` lists every problem found."""

    def __init__(self, problems: Sequence[str]) -> None:
        self.problems = list(problems)
        lines = "\n".join(f"  {p}" for p in self.problems)
        super().__init__(f"{len(self.problems)} problem(s):\n{lines}")


class DatasetWarning(UserWarning):
    """The input makes a dataset that sets up, but one that is probably not what was meant."""


_OPTION_NAMES = (
    "symmetry", "lattice_constant", "layer_spacings", "numlayers", "origin", "adsorbate", "length", "energy",
    "pair_potential", "pair_slopes", "switch", "far_height", "smooth", "tolerance", "angle_tolerance",
    "energy_tolerance", "info", "format",
)


def _unit(table: Dict[str, int], name: Any, what: str) -> int:
    """The code of the unit ``name`` (a name in ``table``, any case, or one of its codes)."""
    if isinstance(name, (int, np.integer)) and int(name) in table.values():
        return int(name)
    for key, code in table.items():
        if str(name).lower() == key.lower():
            return code
    raise ValueError(f"unknown {what} unit {name!r}; choose one of {', '.join(table)}")


def _factor(from_code: int, to_code: int) -> float:
    """Number of unit ``to_code`` in one unit ``from_code``, from the core's unit table."""
    if int(from_code) == int(to_code):
        return 1.0
    return UNIT_FACTORS[int(to_code)][1] / UNIT_FACTORS[int(from_code)][1]


def _floats(text: Any) -> Tuple[float, ...]:
    """The numbers of a text of numbers (commas or blanks between them) or of a number or sequence."""
    if text is None:
        return ()
    if isinstance(text, str):
        return tuple(float(x) for x in text.replace(",", " ").split())
    return tuple(float(x) for x in np.atleast_1d(np.asarray(text, float)))


# -- points: one computed structure, whatever its source --------------------


class _Point:
    """One computed structure (slots: a table of a million rows makes a million points)."""

    __slots__ = ("label", "kind", "energy", "x", "y", "z", "r", "direction", "slope", "cut", "tabulated", "given")

    def __init__(self, label: str, kind: str, energy: float, x: float = math.nan, y: float = math.nan,
                 z: float = math.nan, r: float = math.nan, direction: Optional[np.ndarray] = None,
                 slope: Optional[float] = None, cut: Optional[int] = None, tabulated: bool = False,
                 given: Optional[float] = None) -> None:
        self.label = label
        self.kind = kind
        self.energy = energy
        self.x = x  # Cartesian position in the surface plane (dataset length unit)
        self.y = y
        self.z = z  # height (of the centre for a molecule)
        self.r = r  # bond length, or distance for a pair-potential point
        self.direction = direction  # unit bond vector with a non-negative z
        self.slope = slope  # dE/dZ (atom cut) or dV/dR (pair) at this knot
        self.cut = cut  # 1-based site or cut, when the source says so
        self.tabulated = tabulated  # energy is the tabulated value (a far-field point: without the isolated molecule)
        self.given = given  # the structure's own energy, when the tabulated value replaced it


def _direction(theta_deg: float, phi_deg: float) -> np.ndarray:
    """The unit bond vector at polar angle theta and azimuth phi (degrees), turned to a non-negative z."""
    t, p = math.radians(theta_deg), math.radians(phi_deg)
    d = np.array([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)])
    return -d if d[2] < 0 else d


def _site_xy(symmetry: str, u: float, v: float, a: float) -> Tuple[float, float]:
    """Cartesian x, y of the site at (u, v) in units of the lattice vectors a1 and a2."""
    return lattice_point(symmetry, u, v, a)


_LISTED = 5


def _first(texts: Sequence[str], count: int = 3) -> str:
    """The first ``count`` texts, joined, with "; ..." when there are more."""
    return "; ".join(texts[:count]) + ("; ..." if len(texts) > count else "")
