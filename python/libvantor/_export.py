"""The tables of a dataset as its files hold them, and :func:`export` of its points as structures.
"""

from __future__ import annotations

import math
import os
from typing import Any, Dict, Iterable, List, Literal, Mapping, Optional, Sequence, Tuple, cast

import numpy as np

from . import _datasetio, _files
from ._build_common import _ASE_UNITS, ENERGY_UNITS, LENGTH_UNITS, _factor, _Path, _Progress, _site_xy
from ._facts import LATTICE_VECTORS
from .examples import MOLECULE_CUTS


def _kind_of(path: str, kind: str) -> bool:
    """Whether the dataset at ``path`` is read as a molecule dataset."""
    if kind == "molecule":
        return True
    if kind == "atom":
        return False
    return _datasetio.has_molecule_data(path)


def read_files(path: _Path, kind: Literal["auto", "molecule", "atom"] = "auto") -> Dict[str, Any]:
    """The tables of a dataset as its files hold them, kept by the library's setup while it reads them.

    Parameters
    ----------
    path
        The dataset folder.
    kind
        "atom", "molecule", or "auto" (a molecule dataset when the folder holds molecule data).

    Returns
    -------
    dict
        The descriptor's values (``symmetry``, ``lattice_constant``, ``layer_spacings``, units, ...)
        and the tables (``pair``, ``atom_cuts``, and for a molecule ``cuts``, ``grids``, ``far``,
        ``isolated``), in the units of the files.

    Raises
    ------
    libvantor.error
        The dataset does not set up; the message names the file and the line.
    """
    from . import _libvantor

    return _libvantor._read_dataset_files(os.fspath(path), _kind_of(os.fspath(path), kind))


def check_files(path: _Path, kind: Literal["auto", "molecule", "atom"] = "auto") -> List[str]:
    """Every problem of the files of a dataset: the library's setup in its collecting mode.

    Parameters
    ----------
    path, kind
        The dataset folder and its kind, as for :func:`read_files`.

    Returns
    -------
    list of str
        One message per problem, each naming the file and the line; empty when the dataset sets up.
    """
    from . import _libvantor

    return list(_libvantor._check_dataset(os.fspath(path), _kind_of(os.fspath(path), kind)))


def _number_list(values: Iterable[float]) -> str:
    """The numbers as a text of numbers each followed by a comma."""
    # "1.5, 2.5," -- never a text that reads as one number (an ASE database refuses those)
    return "".join(f"{float(v)!r}, " for v in values).strip()


#: The file name endings export knows, and the format each one means.
_EXPORT_SUFFIXES = {".extxyz": "extxyz", ".xyz": "extxyz", ".db": "db"}


def _export_format(output: str, format: Optional[str]) -> str:
    """The format of an export to ``output``: ``format`` (extxyz or db) or the one its name ends in;
    a name that says another format is refused."""
    if format is not None and format not in ("extxyz", "db"):
        raise ValueError(f"format must be extxyz or db, not {format!r}")
    suffix = os.path.splitext(output)[1].lower()
    named = _EXPORT_SUFFIXES.get(suffix)
    if suffix == ".json":
        raise ValueError(f"{output}: a .json name stands for an ASE JSON database, which export does not write; "
                         "name the file .db (an SQLite ASE database) or .extxyz")
    if format is not None and named is not None and named != format:
        want = ".db" if format == "db" else ".extxyz or .xyz"
        raise ValueError(f"{output}: the name says {named} but the format is {format}; name the file {want}, or "
                         f"format={named}")
    return format or named or "extxyz"


def export(dataset: _Path, output: _Path, *, format: Optional[Literal["extxyz", "db"]] = None,
           kind: Literal["auto", "molecule", "atom"] = "auto", symbol: str = "H", overwrite: bool = False,
           progress: Optional[_Progress] = None) -> int:
    """Writes every tabulated point of ``dataset`` as a structure to ``output``.

    ``format`` is "extxyz" or "db" (an SQLite ASE database); by default the end of
    the name decides (``.db``: a database, ``.extxyz``, ``.xyz`` or any other: extxyz),
    and a format that the name contradicts is refused.  An existing ``output`` is
    refused unless ``overwrite`` (never a folder, a symbolic link or a file inside
    ``dataset``); the file is written under a temporary name beside ``output`` and
    renamed to it at the end, so an interrupted export leaves the old file as it was.
    Positions, cells and energies
    are in ASE's units, ångström and eV, whatever the units of the dataset's files
    (the first structure records them: ``vantor_structure_units`` "angstrom eV").
    Every energy is the structure's total energy: for a smooth dataset, whose cut
    files hold E - V(A) - V(B), export adds the atom-surface energies of both atoms
    given by the dataset's own atom-surface PES (and refuses a cut point with an atom
    outside its data).
    Each structure carries ``vantor_*`` keys, in the units of the dataset's files
    (``vantor_length_unit``, ``vantor_energy_unit``, codes of the unit table): its
    table (``vantor_kind``: atom, molecule, far, isolated or pair), its cut or site
    (``vantor_cut``), its exact coordinates (``vantor_z``, ``vantor_r``) and
    tabulated value (``vantor_value``: the far-field table holds the energy minus
    the isolated molecule, a smooth dataset the remainder), end slopes
    (``vantor_slope``), and the first structure the symmetry, lattice, layers,
    units, switch heights, smoothness flag and info lines.  :func:`build` of the
    file converts the structures back and writes a dataset in the recorded units.  ``progress``, when
    given, is called as ``progress(done, total)`` while the structures are written.
    Returns the number of structures written.
    """
    path = os.fspath(dataset)
    output = os.fspath(output)
    fmt = _export_format(output, format)
    _files.check_output_file(output, overwrite, inputs_folder=path)
    atoms_class, calculator = _ase_classes(fmt)
    # The tables come from the setup itself (the one reader of the format), so
    # only a dataset that sets up is exported.
    t = read_files(path, kind)
    images = _Images(t, atoms_class, calculator)
    _add_pair_potential(images, t, symbol)
    _add_atom_cuts(images, t, symbol)
    if t["molecule"]:
        _add_molecule_cuts(images, t, symbol, path)
        _add_isolated_and_far(images, t, symbol)
    images.items[0][1].update(_export_metadata(t))
    _files.check_output_file(output, overwrite, inputs_folder=path)  # once more, just before the write
    _files.replace_file(output, lambda work: _write_images(work, images.items, fmt, progress))
    return len(images.items)


def _ase_classes(format: str) -> Tuple[Any, Any]:
    """ASE's Atoms and SinglePointCalculator, once the writer of ``format`` is known to import."""
    try:
        from ase import Atoms
        from ase.calculators.singlepoint import SinglePointCalculator
        if format == "db":
            import ase.db  # noqa: F401
        else:
            import ase.io  # noqa: F401
    except ImportError:
        raise ImportError(f"export needs ASE to write {'an ASE database' if format == 'db' else 'extended XYZ'}: "
                          "pip install 'libvantor[ase]' (in a source tree: pip install '.[ase]')") from None
    return Atoms, SinglePointCalculator


class _Images:
    """The structures of an export, in ASE's units, each with its vantor_* keys as the files hold them."""

    def __init__(self, t: Mapping[str, Any], atoms_class: Any, calculator: Any) -> None:
        a = t["lattice_constant"]
        cell = [[a * x, a * y, 0.0] for x, y in LATTICE_VECTORS[t["symmetry"]]] + [[0.0, 0.0, 0.0]]
        self.to_angstrom = _factor(t["length_unit"], LENGTH_UNITS[_ASE_UNITS[0]])
        self.to_ev = _factor(t["energy_unit"], ENERGY_UNITS[_ASE_UNITS[1]])
        self.cell = (np.asarray(cell) * self.to_angstrom).tolist()
        self.atoms_class, self.calculator = atoms_class, calculator
        self.items: List[Tuple[Any, Dict[str, Any]]] = []

    def add(self, positions: Any, symbols: List[str], energy: float, info: Dict[str, Any], periodic: bool = True,
            added_ev: float = 0.0) -> None:
        """One structure: positions and energy in the dataset's units, ``added_ev`` in eV on top."""
        atoms = self.atoms_class(symbols, positions=np.asarray(positions, float) * self.to_angstrom,
                                 cell=self.cell if periodic else None, pbc=(True, True, False) if periodic else False)
        atoms.calc = self.calculator(atoms, energy=float(energy) * self.to_ev + float(added_ev))
        self.items.append((atoms, info))


def _export_metadata(t: Mapping[str, Any]) -> Dict[str, Any]:
    """The keys of the first structure: what build needs to rebuild the dataset."""
    meta = {
        "vantor_symmetry": t["symmetry"], "vantor_lattice_constant": t["lattice_constant"],
        "vantor_numlayers": t["numlayers"],
        "vantor_length_unit": t["length_unit"], "vantor_energy_unit": t["energy_unit"],
        "vantor_smooth": "T" if t.get("issmooth") else "F",
        "vantor_structure_units": " ".join(_ASE_UNITS),
    }
    if t["layer_spacings"]:
        meta["vantor_layer_spacings"] = _number_list(t["layer_spacings"])
    if t["displacement"] is not None:
        meta["vantor_displacement"] = _number_list(t["displacement"])
    for k, line in enumerate([line.rstrip() for line in t["info"][:3] if line.strip()], 1):
        meta[f"vantor_info_{k}"] = line
    if t["molecule"]:
        meta["vantor_switch"] = _number_list(t["switch"])
    return meta


def _add_pair_potential(images: _Images, t: Mapping[str, Any], symbol: str) -> None:
    """The pair potential: the adsorbate atom at R above a dummy atom X, with the end slopes."""
    pair = t["pair"]
    for k, (r, v) in enumerate(zip(pair["x"], pair["y"])):
        info = {"vantor_kind": "pair", "vantor_r": r, "vantor_value": v}
        if k == 0:
            info["vantor_slope"] = pair["first_slope"]
        elif k == len(pair["x"]) - 1:
            info["vantor_slope"] = pair["last_slope"]
        images.add([[0.0, 0.0, r], [0.0, 0.0, 0.0]], [symbol, "X"], v, info)


def _add_atom_cuts(images: _Images, t: Mapping[str, Any], symbol: str) -> None:
    """The atom-surface cuts: one atom at each height of each site, with the end slopes."""
    a = t["lattice_constant"]
    for s, (site, cut) in enumerate(zip(t["sites"], t["atom_cuts"]), 1):
        x, y = site[0] * a, site[1] * a
        for k, (z, e) in enumerate(zip(cut["x"], cut["y"])):
            info = {"vantor_kind": "atom", "vantor_cut": s, "vantor_z": z, "vantor_value": e}
            if k == 0:
                info["vantor_slope"] = cut["first_slope"]
            elif k == len(cut["x"]) - 1:
                info["vantor_slope"] = cut["last_slope"]
            images.add([[x, y, z]], [symbol], e, info)


def _add_molecule_cuts(images: _Images, t: Mapping[str, Any], symbol: str, path: str) -> None:
    """Every grid point of the required molecule cuts, with its total energy.

    A smooth dataset's cut files hold E - V(A) - V(B).  A structure carries its total
    energy, so the two atom-surface energies are added back with the dataset's own
    atom-surface PES, in angstrom and eV; vantor_value keeps the remainder as tabulated."""
    sym, a = t["symmetry"], t["lattice_constant"]
    required = len(MOLECULE_CUTS[sym])
    atom_pes = None
    if t.get("issmooth"):
        from .pes import AtomSurfacePES

        atom_pes = AtomSurfacePES(path, length=_ASE_UNITS[0], energy=_ASE_UNITS[1], outside="nan")
    for c, (entry, grid) in enumerate(zip(t["cuts"][:required], t["grids"][:required]), 1):
        u, v, theta, phi, _ = entry
        cx, cy = _site_xy(sym, u, v, a)
        d = np.array([math.sin(math.radians(theta)) * math.cos(math.radians(phi)),
                      math.sin(math.radians(theta)) * math.sin(math.radians(phi)), math.cos(math.radians(theta))])
        nr = len(grid["r"])
        points = [(i, j, np.array([cx, cy, z]), r) for j, z in enumerate(grid["z"]) for i, r in enumerate(grid["r"])]
        pairs = np.array([[centre - 0.5 * r * d, centre + 0.5 * r * d] for _, _, centre, r in points])
        added = np.zeros(len(points))
        if atom_pes is not None:
            va = atom_pes.evaluate(pairs[:, 0] * images.to_angstrom)[0]
            vb = atom_pes.evaluate(pairs[:, 1] * images.to_angstrom)[0]
            added = cast(np.ndarray, va + vb)  # arrays of geometries: arrays of energies
            bad = np.flatnonzero(~np.isfinite(added))
            if bad.size:
                i, j, _, _ = points[bad[0]]
                raise ValueError(
                    f"cannot export {path}: at cut {c} (r = {grid['r'][i]}, Z = {grid['z'][j]}) an atom lies "
                    f"outside the atom-surface data, so the total energy of {bad.size} smooth cut point(s) "
                    "is undefined")
        for (i, j, _, r), pair, extra in zip(points, pairs, added):
            z = grid["z"][j]
            e = grid["energy"][i + j * nr]
            info = {"vantor_kind": "molecule", "vantor_cut": c, "vantor_z": z, "vantor_r": r,
                    "vantor_value": e}
            images.add(pair, [symbol, symbol], e, info, added_ev=extra)
    if atom_pes is not None:
        atom_pes.close()


def _add_isolated_and_far(images: _Images, t: Mapping[str, Any], symbol: str) -> None:
    """The isolated molecule at each bond length, and the far-field heights at the bond length of its
    minimum, with the isolated molecule's energy added back."""
    iso_r, iso_v = np.array(t["isolated"]["x"]), np.array(t["isolated"]["y"])
    for r, v in zip(iso_r, iso_v):
        images.add([[-0.5 * r, 0.0, 0.0], [0.5 * r, 0.0, 0.0]], [symbol, symbol], v,
                   {"vantor_kind": "isolated", "vantor_r": float(r), "vantor_value": float(v)}, periodic=False)
    k = int(np.argmin(iso_v))
    r_far, v_far = float(iso_r[k]), float(iso_v[k])
    for z, v in zip(t["far"]["x"], t["far"]["y"]):
        images.add([[-0.5 * r_far, 0.0, z], [0.5 * r_far, 0.0, z]], [symbol, symbol], v + v_far,
                   {"vantor_kind": "far", "vantor_z": z, "vantor_r": r_far, "vantor_value": v})


def _write_images(work: str, images: Sequence[Tuple[Any, Dict[str, Any]]], format: str,
                  progress: Optional[_Progress]) -> None:
    """Writes the structures to the file ``work``: a database takes them in one transaction."""
    database = format == "db"
    if database:
        import ase.db

        sink: Any = ase.db.connect(work, type="db", use_lock_file=False)
    else:
        import ase.io

        sink = open(work, "w", encoding="utf-8")
    with sink:
        for k, (atoms, info) in enumerate(images, 1):
            if database:
                sink.write(atoms, **info)
            else:
                atoms.info.update(info)
                ase.io.write(sink, atoms, format="extxyz")
            if progress is not None and (k % 200 == 0 or k == len(images)):
                progress(k, len(images))
