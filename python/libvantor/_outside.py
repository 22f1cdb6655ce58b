"""Words for a geometry outside the data of a PES: which coordinate left it."""

from __future__ import annotations

import math
from typing import Sequence, Union, cast

import numpy as np
from numpy.typing import ArrayLike

from .pes import AtomSurfacePES, MoleculeSurfacePES

_SurfacePES = Union[MoleculeSurfacePES, AtomSurfacePES]


def _range_text(low: float, high: float, unit: str) -> str:
    return f"from {low:.6g} to {high:.6g} {unit}" if math.isfinite(high) else f"from {low:.6g} {unit} up"


def explain_outside(pes: _SurfacePES, xyz: ArrayLike, indices: Sequence[int]) -> str:
    """Which coordinate of the geometry (in the length unit of pes, PES frame) left the data of pes.

    ``indices`` are the numbers of the atoms in the caller's system, for the message.
    """
    head = f"atoms {indices[0]} and {indices[1]}" if len(indices) == 2 else f"atom {indices[0]}"
    return f"{head} left the data of the {pes._kind} PES {pes.name}: {outside_reason(pes, xyz)}"


def outside_reason(pes: _SurfacePES, xyz: ArrayLike) -> str:
    """Which coordinate of a geometry outside the data of pes (in its length unit, PES
    frame) left the data, and the range it left, in words."""
    xyz = np.asarray(xyz, dtype=float)
    unit = pes.length
    if not np.isfinite(xyz).all():
        return f"a coordinate is not a finite number ({np.array2string(xyz.ravel(), precision=6)})"
    describe = pes._describe()
    if xyz.shape == (3,):
        low, high = pes.z_range
        return (f"the height z = {xyz[2]:.6g} {unit} lies outside the data "
                f"({_range_text(low, high, unit)})")
    molecule = cast(MoleculeSurfacePES, pes)  # two atoms: the PES of a molecule
    a, b = xyz
    r = float(np.linalg.norm(b - a))
    z = float(0.5 * (a[2] + b[2]))
    if r == 0.0:
        return "the two atoms are at one position"
    zlow, zhigh = pes.z_range
    rlow, rhigh = molecule.r_range
    if z < zlow:
        return (f"the height Z = {z:.6g} {unit} of the centre of mass lies below the data "
                f"({_range_text(zlow, zhigh, unit)})")
    if z < molecule.switch_range[1]:
        if not rlow <= r <= rhigh:
            return (f"the bond length r = {r:.6g} {unit} lies outside the data "
                    f"({_range_text(rlow, rhigh, unit)})")
        for k, cut in enumerate(describe["cuts"], start=1):
            (c_rlow, c_rhigh), (c_zlow, c_zhigh) = cut["r_range"], cut["z_range"]
            if cut["nr"] and not (c_rlow <= r <= c_rhigh and c_zlow <= z <= c_zhigh):
                return (f"(r, Z) = ({r:.6g}, {z:.6g}) {unit} lies outside the grid of cut {k} "
                        f"({cut['filename']}: r {_range_text(c_rlow, c_rhigh, unit)}, "
                        f"Z {_range_text(c_zlow, c_zhigh, unit)})")
    else:
        return (f"the bond length r = {r:.6g} {unit} of the molecule far from the surface "
                f"(Z = {z:.6g} {unit}) lies outside the table of the isolated molecule")
    alow, ahigh = describe["atom_z_range"]
    for label, atom in zip("AB", xyz):
        if not alow <= atom[2] <= ahigh:
            return (f"the height z = {atom[2]:.6g} {unit} of atom {label} lies outside the "
                    f"atom-surface data ({_range_text(alow, ahigh, unit)})")
    return "the geometry lies outside the data"
