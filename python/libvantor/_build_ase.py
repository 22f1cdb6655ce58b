"""The computed structures of an ASE database or extended XYZ file (read through ASE).
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import Any, Dict, Generator, Iterator, List, Optional, Sequence, TextIO, Tuple, Union, cast

import numpy as np

from ._build_classify import _wrap
from ._build_common import _KINDS, DatasetBuildError, _Point, _Progress
from ._build_table import _molecule_kind
from ._facts import LATTICE_VECTORS

#: (label, atoms, key-value pairs, energy or None, forces or None) of one structure.
_Image = Tuple[str, Any, Dict[str, Any], Any, Any]


def _ase_images(path: str, fmt: Optional[str], first_only: bool = False, progress: Optional[_Progress] = None
                ) -> Iterator[_Image]:
    """(label, atoms, key-value pairs, energy or None, forces or None) of every structure, read one
    at a time; ``progress(done, total)`` follows the rows of a database or the bytes of a file.
    A failure of ASE's reader becomes a ValueError that names the file and the format."""
    low = path.lower()
    database = fmt == "db" or (fmt is None and low.endswith((".db", ".json")))
    what = "an ASE database" if database else "extended XYZ" if fmt in (None, "extxyz") else f"ASE format {fmt!r}"
    try:
        import ase.io  # noqa: F401
        if database:
            import ase.db  # noqa: F401
    except ImportError:
        raise ImportError(f"{path}: reading {what} needs ASE: pip install 'libvantor[ase]' "
                          "(in a source tree: pip install '.[ase]')") from None
    reader = _ase_read(path, fmt, database, first_only, progress)
    try:
        while True:
            try:
                item = next(reader)
            except StopIteration:
                return
            except (ImportError, DatasetBuildError):
                raise
            except Exception as exc:  # noqa: BLE001 - the readers of ASE raise many kinds
                if isinstance(exc, OSError) and exc.errno is not None:
                    raise  # the system's refusal, with the file's name
                hint = "" if fmt else " (format= names another format)"
                raise ValueError(f"{path}: not readable as {what}{hint}: {exc}".rstrip()) from None
            yield item
    finally:
        reader.close()


def _recorded_options(source: str, fmt: Optional[str]) -> Dict[str, Any]:
    """The key-value pairs of the first structure when it carries the options of an export, else {}.

    A first pass only for the metadata would read the file twice; the length unit of the positions
    is needed before the points are made, so the metadata decides it when present."""
    peek = next(iter(_ase_images(source, fmt, first_only=True)), None)
    if peek is not None and "vantor_symmetry" in peek[2]:
        return dict(peek[2])
    return {}


def _ase_read(path: str, fmt: Optional[str], database: bool, first_only: bool, progress: Optional[_Progress]
              ) -> Generator[_Image, None, None]:
    """The structures of a database or a file, as _ase_images yields them, without its handling of ASE's errors."""
    import ase.io

    low = path.lower()
    if database:
        import ase.db

        with ase.db.connect(path, type="json" if low.endswith(".json") else "db") as db:
            total = db.count() if progress is not None else 0
            for k, row in enumerate(db.select(limit=1 if first_only else None), 1):
                atoms = row.toatoms()
                yield (f"id {row.id}", atoms, dict(row.key_value_pairs), row.get("energy"), row.get("forces"))
                if progress is not None and (k % 200 == 0 or k == total):
                    progress(k, total)
        return
    handle = None
    if first_only:
        if (fmt or "extxyz") in ("extxyz", "xyz"):
            with open(path, encoding="utf-8-sig") as text:  # a UTF-8 byte-order mark is skipped
                frames = iter([ase.io.read(text, index=0, format=fmt or "extxyz")])
        else:
            frames = iter([ase.io.read(path, index=0, format=fmt)])
    elif (fmt or "extxyz") == "extxyz":
        # the reader reads lines from this handle: the position of its buffer follows the bytes read
        handle = open(path, encoding="utf-8-sig")
        frames = ase.io.iread(handle, index=":", format="extxyz")
    else:
        frames = ase.io.iread(path, index=":", format=fmt)
    size = os.path.getsize(path)
    try:
        yield from _ase_frames(frames, handle, size, progress)
    finally:
        if handle is not None:
            handle.close()
    if progress is not None:
        progress(size, size)


def _ase_frames(frames: Iterator[Any], handle: Optional[TextIO], size: int, progress: Optional[_Progress]
                ) -> Iterator[_Image]:
    """The structures of a file with the energy and forces its calculator (or its info) holds."""
    for k, atoms in enumerate(frames):
        energy = forces = None
        if atoms.calc is not None:
            # the stored results as they are: get_potential_energy() would compare the structure
            # with the calculator's copy first, and a NaN position never equals itself
            results = getattr(atoms.calc, "results", None) or {}
            energy, forces = results.get("energy"), results.get("forces")
            if energy is None:
                try:
                    energy = atoms.get_potential_energy()
                except Exception:  # noqa: BLE001 - no energy stored
                    energy = None
            if forces is None and energy is not None:
                try:
                    forces = atoms.get_forces()
                except Exception:  # noqa: BLE001
                    forces = None
        info = dict(atoms.info)
        if energy is None and "energy" in info:
            energy = info["energy"]
        yield (f"structure {k}", atoms, info, energy, forces)
        if progress is not None and handle is not None and k % 200 == 199:
            progress(min(handle.buffer.tell(), size), size)  # bytes read ahead of the text, to a chunk


def _select(atoms: Any, adsorbate: Any) -> Optional[List[int]]:
    """The indices of the adsorbate atoms: of the symbols or indices ``adsorbate``, or by default every
    atom of a structure of one or two (None for a larger one)."""
    n = len(atoms)
    if adsorbate is None:
        return list(range(n)) if n <= 2 else None
    if isinstance(adsorbate, str):
        symbols = {s.strip() for s in adsorbate.replace(",", " ").split()}
        return [k for k, s in enumerate(atoms.get_chemical_symbols()) if s in symbols]
    return [int(k) % n for k in adsorbate]


@dataclass
class _SourceRules:
    """What the structures of an ASE source are checked against."""

    symmetry: str
    a: float  # lattice constant (dataset length unit)
    tol: float  # length tolerance
    energy_tol: float  # relative energy tolerance
    smooth: bool  # molecule energies are the smooth remainder (their vantor_value is not the energy)


#: How the messages write a component of a lattice vector in units of the lattice constant a.
_COMPONENT_TEXT: Dict[float, str] = {0.0: "0", 1.0: "a", 0.5: "a/2", math.sqrt(3.0) / 2.0: "a*sqrt(3)/2"}


def _lattice_text(symmetry: str) -> str:
    """The lattice vectors of ``symmetry`` as the messages write them: "a1 = (a, 0), a2 = (0, a)"."""
    return ", ".join(f"a{i + 1} = ({', '.join(_COMPONENT_TEXT.get(c, f'{c:.17g}*a') for c in vector)})"
                     for i, vector in enumerate(LATTICE_VECTORS[symmetry]))


def _lattice_problem(label: str, atoms: Any, factor: float, rules: _SourceRules) -> Optional[str]:
    """A periodic structure's cell must be made of vectors of the surface lattice (x along a1)."""
    if not any(atoms.pbc[:2]):
        return None
    cell = np.asarray(atoms.cell[:], float) * factor
    sym, a, tol = rules.symmetry, rules.a, rules.tol
    lattice = _lattice_text(sym)
    for i in (0, 1):
        v = cell[i]
        if not atoms.pbc[i]:
            continue
        on = abs(v[2]) <= tol and float(_wrap(sym, np.array(v[0]), np.array(v[1]), a)) <= tol and np.hypot(v[0], v[1]) > tol
        if not on:
            return (f"{label}: its cell vector {i + 1} ({v[0]:.6g}, {v[1]:.6g}, {v[2]:.6g}) is not a vector of the "
                    f"{sym} surface lattice ({lattice}, a = {a:.10g}, x along a1; tolerance {tol:g})")
    if all(atoms.pbc[:2]) and abs(cell[0, 0] * cell[1, 1] - cell[0, 1] * cell[1, 0]) <= tol * a:
        return f"{label}: its cell vectors 1 and 2 are parallel; a slab cell spans the surface plane"
    return None


def _contradiction(label: str, name: str, recorded: float, found: float, what: str, tol: float) -> Optional[str]:
    """The message for a recorded vantor_* value that differs from the one found by more than ``tol``."""
    if abs(recorded - found) <= tol:
        return None
    return f"{label}: {name} = {recorded!r} contradicts {what} {found!r} (tolerance {tol:g})"


class _FirstSeen:
    """The adsorbate element and the slab of the first structures that show them: every other
    structure of one source must hold the same."""

    def __init__(self) -> None:
        self.element: Optional[Tuple[str, str]] = None  # (symbol, label)
        self.slab: Optional[Tuple[List[str], str]] = None  # (symbols, label)

    def problem(self, label: str, kind: str, symbols: Sequence[str], picked: List[int]) -> Optional[str]:
        mine = [symbols[k] for k in (picked[:1] if kind == "pair" else picked)]
        if len(set(mine)) > 1:
            return f"{label}: the adsorbate atoms are {' and '.join(mine)}; a molecule is two atoms of one element"
        if mine and self.element is None:
            self.element = (mine[0], label)
        elif mine and self.element is not None and mine[0] != self.element[0]:
            return (f"{label}: the adsorbate is {mine[0]}, but that of {self.element[1]} is {self.element[0]}; the "
                    "structures of one dataset hold one adsorbate element")
        others = sorted({symbols[k] for k in range(len(symbols)) if k not in picked})
        if kind != "pair" and others:
            if self.slab is None:
                self.slab = (others, label)
            elif others != self.slab[0]:
                return (f"{label}: its slab holds {', '.join(others)}, but that of {self.slab[1]} "
                        f"{', '.join(self.slab[0])}; the structures of one dataset hold one surface")
        return None


def _structure_problem(label: str, atoms: Any, raw: np.ndarray, kind: str, picked: Optional[List[int]],
                       energy: Any, first: _FirstSeen) -> Optional[str]:
    """What makes a structure unusable before its point is made: no adsorbate, positions that are not
    finite, no energy, or another adsorbate element or slab than the first structures."""
    if picked is None:
        return f"{label}: {len(atoms)} atoms; say which form the adsorbate (adsorbate=...)"
    if not np.all(np.isfinite(raw)):
        bad = np.flatnonzero(~np.all(np.isfinite(raw), axis=1)).tolist()
        return (f"{label}: the positions are not finite (atom{'s' if len(bad) > 1 else ''} "
                f"{', '.join(str(k) for k in bad[:5])}{', ...' if len(bad) > 5 else ''})")
    if energy is None:
        return f"{label}: no energy"
    return first.problem(label, kind, atoms.get_chemical_symbols(), picked)


def _adsorbate_positions(pos: np.ndarray, picked: List[int], origin: Any, length_factor: float) -> np.ndarray:
    """The positions of the adsorbate atoms from the surface origin: the given one, or with "auto"
    the highest atom that is not the adsorbate."""
    if origin == "auto":
        rest = [k for k in range(len(pos)) if k not in picked]
        o = pos[max(rest, key=lambda k: pos[k, 2])] if rest else np.zeros(3)
    else:
        o = np.asarray(origin, float) * length_factor
    return cast(np.ndarray, pos[picked] - o)


def _points_from_ase(path: str, fmt: Optional[str], adsorbate: Any, origin: Any, far_height: Optional[float],
                     length_factor: float, energy_factor: float, problems: List[str],
                     progress: Optional[_Progress] = None, rules: Optional[_SourceRules] = None
                     ) -> Tuple[List[_Point], Dict[str, Any]]:
    """The points of an ASE source.  Positions, energies and forces are multiplied by the factors
    to the dataset's units; the exact ``vantor_*`` values of an export are in those units already,
    and must agree with the structure they travel with."""
    points: List[_Point] = []
    meta: Dict[str, Any] = {}
    first = _FirstSeen()
    for label, atoms, info, energy, forces in _ase_images(path, fmt, progress=progress):
        if not meta and "vantor_symmetry" in info:
            meta = dict(info)
        kind = str(info.get("vantor_kind", "")).lower()
        picked = [0, 1][: len(atoms)] if kind == "pair" else _select(atoms, adsorbate)
        raw = np.asarray(atoms.get_positions(), float) if picked is not None else np.zeros((0, 3))
        wrong = _structure_problem(label, atoms, raw, kind, picked, energy, first)
        if wrong is None and rules is not None:
            wrong = _lattice_problem(label, atoms, length_factor, rules)
        if wrong:
            problems.append(wrong)
            continue
        assert picked is not None
        tabulated = "vantor_value" in info
        try:
            given = float(energy) * energy_factor
            value = float(info["vantor_value"]) if tabulated else given
        except (TypeError, ValueError):
            problems.append(f"{label}: the energy {energy!r} is not a number")
            continue
        pos = raw * length_factor
        found: List[Optional[str]] = []
        point = _ase_point(label, atoms, info, kind, picked, pos,
                           _adsorbate_positions(pos, picked, origin, length_factor), value, given, forces,
                           far_height, length_factor, energy_factor, rules.tol if rules is not None else math.inf,
                           found)
        if isinstance(point, str):
            problems.append(point)
            continue
        # the tabulated value is the structure's energy, but for a far-field point (the isolated
        # molecule is added, checked with the isolated molecule's table) and a smooth cut point
        if tabulated and rules is not None and point.kind in ("atom", "pair", "isolated", "molecule") \
                and not (point.kind == "molecule" and rules.smooth):
            scale = rules.energy_tol * max(1.0, abs(given), abs(value))
            found.append(_contradiction(label, "vantor_value", value, given, "the energy of its structure", scale))
        found_texts = [f for f in found if f]
        if found_texts:
            problems.extend(found_texts)
            continue
        points.append(point)
    return points, meta


def _ase_point(label: str, atoms: Any, info: Dict[str, Any], kind: str, picked: List[int], pos: np.ndarray,
               p: np.ndarray, energy: float, given: float, forces: Any, far_height: Optional[float],
               length_factor: float, energy_factor: float, tol: float, found: List[Optional[str]]
               ) -> Union[_Point, str]:
    """The point of one structure (``pos``: all its positions, ``p``: the adsorbate's from the origin),
    or the one problem that refuses it; contradictions of its ``vantor_*`` values go to ``found``."""
    cut = int(info["vantor_cut"]) if "vantor_cut" in info else None
    slope = float(info["vantor_slope"]) if "vantor_slope" in info else None
    if kind == "pair":
        distance = float(np.linalg.norm(pos[0] - pos[1]))
        r = float(info["vantor_r"]) if "vantor_r" in info else distance
        found.append(_contradiction(label, "vantor_r", r, distance, "the distance of its two atoms", tol))
        return _Point(label, "pair", energy, r=r, slope=slope)
    if len(picked) == 1:
        if kind not in ("", "atom"):
            return f"{label}: vantor_kind {kind} contradicts its one adsorbate atom"
        z = float(info["vantor_z"]) if "vantor_z" in info else float(p[0, 2])
        found.append(_contradiction(label, "vantor_z", z, float(p[0, 2]), "the height of its atom", tol))
        if slope is None and forces is not None:
            # dE/dZ in the dataset's energy per length
            slope = -float(np.asarray(forces)[picked[0], 2]) * energy_factor / length_factor
        return _Point(label, "atom", energy, x=p[0, 0], y=p[0, 1], z=z, slope=slope, cut=cut)
    if len(picked) != 2:
        return f"{label}: {len(picked)} adsorbate atoms; a structure needs one (atom) or two (molecule)"
    if kind == "atom":
        return f"{label}: vantor_kind atom contradicts its two adsorbate atoms"
    bond = p[1] - p[0]
    length = float(np.linalg.norm(bond))
    r = float(info["vantor_r"]) if "vantor_r" in info else length
    if not length > 0.0:
        return f"{label}: the two adsorbate atoms coincide"
    centre = 0.5 * (p[0] + p[1])
    z = float(info["vantor_z"]) if "vantor_z" in info else float(centre[2])
    found.append(_contradiction(label, "vantor_r", r, length, "the bond length of its atoms", tol))
    if kind != "isolated":
        found.append(_contradiction(label, "vantor_z", z, float(centre[2]), "the height of its centre", tol))
    if not kind:
        surface = len(atoms) - len(picked)
        kind = _molecule_kind(surface == 0 and not any(atoms.pbc), z, far_height)
    if kind not in _KINDS:
        return f"{label}: unknown vantor_kind {kind!r}"
    d = bond / length
    return _Point(label, kind, energy, x=centre[0], y=centre[1], z=z, r=r,
                  direction=-d if d[2] < 0 else d, cut=cut, tabulated="vantor_value" in info, given=given)
