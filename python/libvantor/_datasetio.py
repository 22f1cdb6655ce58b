"""The one writer of dataset folders.

:class:`DatasetTables` holds everything a dataset folder holds, in the units of
its files (the descriptor's length and energy codes); :func:`write_tables` writes
it.  The example datasets (``libvantor.examples``) and the builder
(``libvantor.dataset``) both write through it.  Every number is written with the
shortest text that reads back to the same double.

This module needs only NumPy and imports nothing else of the package, so that
``libvantor.examples`` stays usable without the compiled extension.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import List, Optional, Sequence, SupportsFloat, Tuple, Union, cast

import numpy as np

__all__ = ["AtomCut", "MoleculeCut", "DatasetTables", "write_tables", "fmt"]


def has_molecule_data(path: Union[str, "os.PathLike[str]"]) -> bool:
    """True when the dataset folder holds a cut list: any entry named "VantorData.6D" (a folder or a
    dangling link there is the molecule dataset's broken cut list, which the reader refuses by name)."""
    return os.path.lexists(os.path.join(os.fspath(path), "VantorData.6D"))


def fmt(x: SupportsFloat) -> str:
    """Shortest text that reads back to exactly the same double."""
    return repr(float(x))


@dataclass
class AtomCut:
    """One atom-surface site cut: heights, energies and the two end slopes dE/dZ."""

    z: np.ndarray
    energy: np.ndarray
    slopes: Tuple[float, float]


@dataclass
class MoleculeCut:
    """One molecule-surface cut: site (u, v) along the lattice vectors, angles in
    degrees, bond lengths r (nr), heights z (nz) and energies of shape (nz, nr)."""

    u: float
    v: float
    theta: float
    phi: float
    r: np.ndarray
    z: np.ndarray
    energy: np.ndarray


@dataclass
class DatasetTables:
    """The content of a dataset folder, in its files' units.

    ``site_names`` and ``cut_names`` only name the files (``01_top.dat``, ...).
    A dataset is a molecule-surface dataset when ``cuts`` is not empty.
    """

    symmetry: str
    length_unit: int
    energy_unit: int
    lattice_constant: float
    layer_spacings: Tuple[float, ...]
    sites: List[Tuple[float, float]]
    site_names: List[str]
    atom_cuts: List[AtomCut]
    pair_r: np.ndarray
    pair_v: np.ndarray
    pair_slopes: Tuple[float, float]
    numlayers: Optional[int] = None
    displacement: Optional[Tuple[float, float]] = (0.0, 0.0)
    info: List[str] = field(default_factory=list)
    cuts: List[MoleculeCut] = field(default_factory=list)
    cut_names: List[str] = field(default_factory=list)
    issmooth: bool = False
    switch: Tuple[float, float] = (0.0, 0.0)
    far_z: Optional[np.ndarray] = None
    far_v: Optional[np.ndarray] = None
    isolated_r: Optional[np.ndarray] = None
    isolated_v: Optional[np.ndarray] = None

    @property
    def molecule(self) -> bool:
        return bool(self.cuts)

    @property
    def layers(self) -> int:
        return len(self.layer_spacings) + 1 if self.numlayers is None else int(self.numlayers)


def _write(path: str, lines: Sequence[str]) -> None:
    with open(path, "w", encoding="ascii", newline="\n") as fh:
        fh.write("\n".join(lines))
        fh.write("\n")


def _descriptor(t: DatasetTables) -> List[str]:
    lines = [
        f"{t.symmetry}          symmetry",
        f"{int(t.length_unit)} {int(t.energy_unit)}          length and energy unit codes",
        f"{fmt(t.lattice_constant)}          lattice constant",
        f"{t.layers}          number of layers",
        # the read of the spacings takes no value for one layer but still needs its (empty) line
        (" ".join(fmt(d) for d in t.layer_spacings) + "          layer spacings") if t.layer_spacings else "",
    ]
    if t.displacement is not None:
        lines.append(f"{fmt(t.displacement[0])} {fmt(t.displacement[1])}          displacement")
    return lines


def atom_file_names(t: DatasetTables) -> List[str]:
    return [f"{k + 1:02d}_{name}.dat" for k, name in enumerate(t.site_names)]


def cut_file_name(k: int, name: str, theta: float, phi: float) -> str:
    """File name of cut k (from 0) under Molecule/."""
    return f"{k + 1:02d}_{name}_{int(theta)}_{int(phi)}.dat"


def cut_file_names(t: DatasetTables) -> List[str]:
    return [cut_file_name(k, name, c.theta, c.phi) for k, (name, c) in enumerate(zip(t.cut_names, t.cuts))]


def write_tables(path: Union[str, "os.PathLike[str]"], t: DatasetTables) -> List[str]:
    """Writes the dataset folder ``path`` (created when missing); returns the files
    written, relative to the folder, in the order descriptor, info, atom-surface
    files, molecule-surface files."""
    path = os.fspath(path)
    os.makedirs(os.path.join(path, "Atom"), exist_ok=True)
    _write(os.path.join(path, "VantorData"), _descriptor(t))
    files = ["VantorData"]
    if t.info:
        _write(os.path.join(path, "VantorData.info"), [str(s) for s in t.info])
        files.append("VantorData.info")

    names = atom_file_names(t)
    lines = [f"{len(t.sites)}          number of sites"]
    for (sx, sy), fname in zip(t.sites, names):
        lines.append(f"{fmt(sx)} {fmt(sy)} {fname}")
    _write(os.path.join(path, "VantorData.3D"), lines)
    lines = [
        f"{fmt(t.pair_slopes[0])}          dV2/dR at the first knot",
        f"{fmt(t.pair_slopes[1])}          dV2/dR at the last knot",
        f"{len(t.pair_r)}          number of knots",
    ]
    lines += [f"{fmt(r)} {fmt(v)}" for r, v in zip(t.pair_r, t.pair_v)]
    _write(os.path.join(path, "Atom", "intrep.dat"), lines)
    files += ["VantorData.3D", "Atom/intrep.dat"]
    for cut, fname in zip(t.atom_cuts, names):
        lines = [
            f"{len(cut.z)}          number of knots",
            f"{fmt(cut.slopes[0])}          dE/dZ at the first knot",
            f"{fmt(cut.slopes[1])}          dE/dZ at the last knot",
        ]
        lines += [f"{fmt(z)} {fmt(e)}" for z, e in zip(cut.z, cut.energy)]
        _write(os.path.join(path, "Atom", fname), lines)
        files.append("Atom/" + fname)
    if not t.molecule:
        return files

    os.makedirs(os.path.join(path, "Molecule"), exist_ok=True)
    names = cut_file_names(t)
    lines = [f"{len(t.cuts)} {'T' if t.issmooth else 'F'}          number of cuts, smooth data"]
    for c, fname in zip(t.cuts, names):
        lines.append(f"{fmt(c.u)} {fmt(c.v)} {fmt(c.theta)} {fmt(c.phi)} {fname}")
    _write(os.path.join(path, "VantorData.6D"), lines)
    lines = [f"{fmt(t.switch[0])}          zswitchmin", f"{fmt(t.switch[1])}          zswitchmax"]
    # the tables of a molecule hold the far field and the isolated molecule
    far_z, far_v = cast(np.ndarray, t.far_z), cast(np.ndarray, t.far_v)
    iso_r, iso_v = cast(np.ndarray, t.isolated_r), cast(np.ndarray, t.isolated_v)
    lines += [f"{len(far_z)}          number of knots"] + [f"{fmt(z)} {fmt(e)}" for z, e in zip(far_z, far_v)]
    _write(os.path.join(path, "Molecule", "extrapol.dat"), lines)
    lines = [f"{len(iso_r)}          number of knots"]
    lines += [f"{fmt(r)} {fmt(e)}" for r, e in zip(iso_r, iso_v)]
    _write(os.path.join(path, "Molecule", "VH2.dat"), lines)
    files += ["VantorData.6D", "Molecule/extrapol.dat", "Molecule/VH2.dat"]
    for c, fname in zip(t.cuts, names):
        energy = np.asarray(c.energy, float).reshape(len(c.z), len(c.r))
        lines = [f"{len(c.r)}          number of bond lengths", f"{len(c.z)}          number of heights"]
        for j in range(len(c.z)):
            zj = fmt(c.z[j])
            for k in range(len(c.r)):
                lines.append(f"{zj} {fmt(c.r[k])} {fmt(energy[j, k])}")
        _write(os.path.join(path, "Molecule", fname), lines)
        files.append("Molecule/" + fname)
    return files
