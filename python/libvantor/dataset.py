"""Datasets from computed energies, and back.

:func:`build` turns computed single points into a dataset folder:

* an ASE database (``.db``) or an extended XYZ file (``.xyz``, ``.extxyz``) with the
  energy of each structure, read through ASE (the optional extra ``[ase]``);
* or a plain table, CSV (``.csv``) or NumPy (``.npy`` structured array, ``.npz``
  of named columns), of ``site, theta, phi, r, z, energy`` (needs only NumPy).

It classifies every structure by site, orientation, bond length r and height Z
within the stated tolerances, using the symmetry of the surface (a structure may
lie at any site equivalent to a required one), groups the structures into the
cuts of the symmetry, checks that every cut is a complete rectangular grid, takes
the atom-surface cuts from the single-atom structures and the far-field and
isolated-molecule tables from the structures far from the surface, writes the
folder and sets it up with the library to prove that it reads.  Every problem is
reported at once (:class:`DatasetBuildError`), each naming the structure (its
index, or its id in a database) and what is wrong; nothing is written unless the
whole dataset is sound.

:func:`export` writes every tabulated point of a dataset as a structure with its
energy, together with what :func:`build` needs to rebuild the dataset, so that
``build(exported, folder)`` needs no further options.

The format of the folder is described in docs/dataset-format.md.
"""

from __future__ import annotations

import csv
import math
import os
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from . import _datasetio, _files
from ._facts import REQUIRED_LAYERS, SYMMETRIES, UNIT_CODES, UNIT_FACTORS
from .examples import ATOM_SITES, MOLECULE_CUTS

__all__ = ["build", "export", "read_config", "read_files", "check_files", "c4v_top_warnings", "DatasetBuildError",
           "DatasetWarning", "BuildResult", "LENGTH_UNITS", "ENERGY_UNITS", "C4V_TOP_TOLERANCE_EV"]

#: Unit names of the input and their codes in the descriptor.
LENGTH_UNITS: Dict[str, int] = dict(UNIT_CODES["length"])
ENERGY_UNITS: Dict[str, int] = dict(UNIT_CODES["energy"])

#: The units of ASE (positions in ångström, energies in eV): those of the structures export writes.
_ASE_UNITS: Tuple[str, str] = ("angstrom", "eV")

_S3 = math.sqrt(3.0)
_KINDS = ("atom", "molecule", "far", "isolated", "pair")
_TABLE_SUFFIXES = (".csv", ".npy", ".npz")
_ASE_SUFFIXES = (".db", ".json", ".xyz", ".extxyz")


class DatasetBuildError(ValueError):
    """The input does not make a sound dataset.  ``problems`` lists every problem found."""

    def __init__(self, problems: Sequence[str]) -> None:
        self.problems = list(problems)
        lines = "\n".join(f"  {p}" for p in self.problems)
        super().__init__(f"{len(self.problems)} problem(s):\n{lines}")


class DatasetWarning(UserWarning):
    """The input makes a dataset that sets up, but one that is probably not what was meant."""


#: How far (eV) from zero the top energy of a C4v atom cut may lie before build and check warn.
C4V_TOP_TOLERANCE_EV = 1e-3


def c4v_top_warnings(symmetry: str, cuts, energy_code: int) -> List[str]:
    """Warnings for the C4v atom cuts whose top energy is not zero.

    ``cuts``: (name, heights, energies) of each site, in the energy unit ``energy_code``.
    A C4v atom-surface PES gives the energy 0 at and above the top knot of its cuts, so a
    cut that ends at another energy makes a step of that size there."""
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


@dataclass
class BuildResult:
    """What :func:`build` wrote."""

    path: str
    kind: str  # "atom" or "molecule"
    symmetry: str
    structures: int  # structures used
    files: List[str] = field(default_factory=list)


# ---------------------------------------------------------------------------
# Options
# ---------------------------------------------------------------------------


def read_config(path) -> Dict[str, Any]:
    """The options of a small TOML file (the keyword names of :func:`build`)."""
    try:
        import tomllib  # Python 3.11 and later
    except ImportError:  # pragma: no cover - older Python
        try:
            import tomli as tomllib  # type: ignore
        except ImportError:
            raise ImportError("reading a TOML file needs Python 3.11 or the package tomli") from None
    with open(path, "rb") as fh:
        config = tomllib.load(fh)
    options = dict(config.get("build", config))
    unknown = set(options) - set(_OPTION_NAMES)
    if unknown:
        raise ValueError(f"{path}: unknown option(s) {', '.join(sorted(unknown))}")
    return options


_OPTION_NAMES = (
    "symmetry", "lattice_constant", "layer_spacings", "numlayers", "origin", "adsorbate", "length", "energy",
    "pair_potential", "pair_slopes", "switch", "far_height", "smooth", "tolerance", "angle_tolerance",
    "energy_tolerance", "info", "format",
)


def _unit(table: Dict[str, int], name: Any, what: str) -> int:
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
    if text is None:
        return ()
    if isinstance(text, str):
        return tuple(float(x) for x in text.replace(",", " ").split())
    return tuple(float(x) for x in np.atleast_1d(np.asarray(text, float)))


# ---------------------------------------------------------------------------
# Points: one computed structure, whatever its source
# ---------------------------------------------------------------------------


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
    t, p = math.radians(theta_deg), math.radians(phi_deg)
    d = np.array([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)])
    return -d if d[2] < 0 else d


def _site_xy(symmetry: str, u: float, v: float, a: float) -> Tuple[float, float]:
    if symmetry == "C4v":
        return a * u, a * v
    return a * (u + 0.5 * v), a * v * (_S3 / 2.0)


class _Metadata(dict):
    """Options found in the source (written by :func:`export`)."""


def _metadata_options(meta: Dict[str, Any]) -> Dict[str, Any]:
    out: Dict[str, Any] = {}
    if "vantor_symmetry" not in meta:
        return out
    out["symmetry"] = str(meta["vantor_symmetry"])
    out["lattice_constant"] = float(meta["vantor_lattice_constant"])
    out["layer_spacings"] = _floats(meta.get("vantor_layer_spacings", ""))
    out["numlayers"] = int(meta.get("vantor_numlayers", len(out["layer_spacings"]) + 1))
    out["length"] = int(meta["vantor_length_unit"])
    out["energy"] = int(meta["vantor_energy_unit"])
    out["smooth"] = str(meta.get("vantor_smooth", "F")).upper().startswith("T")
    if "vantor_switch" in meta:
        out["switch"] = _floats(meta["vantor_switch"])
    if "vantor_displacement" in meta:
        out["displacement"] = _floats(meta["vantor_displacement"])
    info = [str(meta[k]) for k in ("vantor_info_1", "vantor_info_2", "vantor_info_3") if k in meta]
    if info:
        out["info"] = info
    out["origin"] = (0.0, 0.0, 0.0)
    return out


# -- tables -------------------------------------------------------------------

_COLUMN_ALIASES = {"θ": "theta", "φ": "phi", "e": "energy", "height": "z", "bond": "r", "type": "kind"}


_NUMERIC_COLUMNS = ("theta", "phi", "r", "z", "energy", "x", "y", "slope")
_TEXT_COLUMNS = ("site", "kind")
_EXPECTED_COLUMNS = "site (or x and y), theta, phi, r, z, energy; optional kind, slope"


def _column_names(path: str, names: Sequence[str], where: str) -> List[str]:
    """The column names as build reads them (aliases resolved); refuses a name given twice."""
    keys = []
    for name in names:
        key = str(name).strip().lower()
        keys.append(_COLUMN_ALIASES.get(key, key))
    seen: Dict[str, int] = {}
    for k, key in enumerate(keys):
        if key in seen and key:
            j = seen[key]
            raise DatasetBuildError([f"{path}{where}: columns {j + 1} ({str(names[j]).strip()!r}) and {k + 1} "
                                     f"({str(names[k]).strip()!r}) both name the column {key!r}; each column is "
                                     "named once"])
        seen[key] = k
    return keys


def _read_csv(path: str, problems: List[str]) -> Dict[str, Any]:
    """The columns of a CSV table, numbers in float64 arrays (NaN for an empty field, or one
    that says nan, none or -), texts in lists, and the line of each row under "#line".
    A row that cannot be read is reported and left out."""
    import array

    line_no = 0

    def lines(fh):
        nonlocal line_no
        for line_no, line in enumerate(fh, 1):
            if line.strip() and not line.lstrip().startswith("#"):
                yield line

    with open(path, newline="", encoding="utf-8-sig") as fh:  # a UTF-8 byte-order mark is skipped
        reader = csv.reader(lines(fh))
        header = next(reader, None)
        if header is None:
            raise DatasetBuildError([f"{path}: the table is empty"])
        header_line = line_no
        keys = _column_names(path, header, f", line {header_line}")
        numeric = {k: (j, array.array("d")) for j, k in enumerate(keys) if k in _NUMERIC_COLUMNS}
        text = {k: (j, []) for j, k in enumerate(keys) if k in _TEXT_COLUMNS}
        energy_at = keys.index("energy") if "energy" in keys else -1
        rows = array.array("q")
        words: Dict[str, str] = {}
        for row in reader:
            label = f"line {line_no}"
            if len(row) != len(keys):
                problems.append(f"{label}: {len(row)} fields, but the header (line {header_line}) names "
                                f"{len(keys)} columns")
                continue
            if energy_at >= 0 and row[energy_at].strip().lower() in ("", "none", "-"):
                problems.append(f"{label}: no energy (the energy field is {'empty' if not row[energy_at].strip() else repr(row[energy_at].strip())})")
                continue
            values = []
            for key, (j, _) in numeric.items():
                try:
                    values.append(_number(row[j]))
                except ValueError:
                    problems.append(f"{label}: the {key} field {row[j].strip()!r} is not a number")
                    break
            else:
                for (_, column), v in zip(numeric.values(), values):
                    column.append(v)
                for j, column in text.values():
                    word = row[j].strip()
                    column.append(words.setdefault(word, word))  # one string object per distinct text
                rows.append(line_no)
    columns: Dict[str, Any] = {"#line": np.frombuffer(rows, dtype=np.int64) if len(rows) else np.zeros(0, np.int64)}
    for key in keys:  # in the order of the header
        if key in numeric:
            column = numeric[key][1]
            columns[key] = np.frombuffer(column, dtype=float) if len(column) else np.zeros(0)
        elif key in text:
            columns[key] = text[key][1]
        elif key:
            columns[key] = None  # a column build does not read
    return columns


def _read_table(path: str, problems: List[str]) -> Dict[str, Any]:
    low = path.lower()
    if low.endswith(".csv"):
        return _read_csv(path, problems)
    if low.endswith(".npz"):
        with np.load(path, allow_pickle=False) as data:
            columns = {name: np.asarray(data[name]) for name in data.files}
    else:
        data = np.load(path, allow_pickle=False)
        if data.dtype.names is None:
            raise DatasetBuildError([f"{path}: a .npy table must be a structured array with named columns"])
        columns = {name: np.asarray(data[name]) for name in data.dtype.names}
    keys = _column_names(path, list(columns), "")
    return dict(zip(keys, columns.values()))


def _number(value: Any) -> float:
    if value is None:
        return math.nan
    if isinstance(value, str):
        text = value.strip()
        if text == "" or text.lower() in ("nan", "none", "-"):
            return math.nan
        return float(text)
    return float(value)


def _molecule_kind(isolated: bool, z: float, far_height: Optional[float]) -> str:
    """The kind of a two-atom point that its source does not name."""
    if isolated:
        return "isolated"
    return "far" if far_height is not None and z >= far_height else "molecule"


def _points_from_table(path: str, symmetry: str, a: float, far_height: Optional[float], problems: List[str],
                       progress=None):
    columns = _read_table(path, problems)
    found = [k for k in columns if k != "#line"]
    missing = [k for k in ("energy", "z") if k not in columns]
    if "site" not in columns:
        missing += [k for k in ("x", "y") if k not in columns]
    if missing:
        raise DatasetBuildError([f"{path}: the table has no {' and no '.join(missing)} column (columns found: "
                                 f"{', '.join(found) or 'none'}; expected: {_EXPECTED_COLUMNS})"])
    count = len(columns["energy"])
    lines = columns.get("#line")
    directions: Dict[Tuple[float, float], np.ndarray] = {}  # a few orientations shared by many rows
    atom_sites = {name: (x * a, y * a) for name, x, y in ATOM_SITES[symmetry]}
    cut_sites = {name: _site_xy(symmetry, u, v, a) for name, u, v, _, _ in MOLECULE_CUTS[symmetry]}
    points = []
    for i in range(count):
        if progress is not None and i % 1000 == 0:
            progress(i, count)
        label = f"line {lines[i]}" if lines is not None else f"row {i + 1}"
        get = lambda name: columns[name][i] if columns.get(name) is not None else None  # noqa: E731
        try:
            energy = _number(get("energy"))
            z, r = _number(get("z")), _number(get("r"))
            theta, phi = _number(get("theta")), _number(get("phi"))
            x, y = _number(get("x")), _number(get("y"))
            slope = _number(get("slope"))
        except ValueError as exc:
            problems.append(f"{label}: {exc}")
            continue
        kind = str(get("kind") or "").strip().lower()
        if not kind:  # no bond length: an atom; no height: the isolated molecule
            kind = "atom" if math.isnan(r) and not math.isnan(z) else _molecule_kind(math.isnan(z), z, far_height)
        if kind not in _KINDS:
            problems.append(f"{label}: unknown kind {kind!r} (atom, molecule, far, isolated or pair)")
            continue
        site = str(get("site") or "").strip()
        if site and kind in ("atom", "molecule"):
            table = atom_sites if kind == "atom" else cut_sites
            if site not in table:
                problems.append(f"{label}: unknown {symmetry} {'atom' if kind == 'atom' else 'molecule'} site "
                                f"{site!r} (one of {', '.join(dict.fromkeys(table))})")
                continue
            x, y = table[site]
        p = _Point(label, kind, energy, x=x, y=y, z=z, r=r, slope=None if math.isnan(slope) else slope)
        if kind in ("molecule", "far"):
            if math.isnan(theta):
                problems.append(f"{label}: a molecule structure needs theta")
                continue
            key = (theta, 0.0 if math.isnan(phi) else phi)
            p.direction = directions.get(key)
            if p.direction is None:
                p.direction = directions.setdefault(key, _direction(*key))
        points.append(p)
    if progress is not None:
        progress(count, count)
    return points, {}


# -- ASE ----------------------------------------------------------------------


def _ase_images(path: str, fmt: Optional[str], first_only: bool = False, progress=None):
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


def _ase_read(path: str, fmt: Optional[str], database: bool, first_only: bool, progress):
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


def _ase_frames(frames, handle, size, progress):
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


def _select(atoms, adsorbate) -> Optional[List[int]]:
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


def _lattice_problem(label: str, atoms, factor: float, rules: _SourceRules) -> Optional[str]:
    """A periodic structure's cell must be made of vectors of the surface lattice (x along a1)."""
    if not any(atoms.pbc[:2]):
        return None
    cell = np.asarray(atoms.cell[:], float) * factor
    sym, a, tol = rules.symmetry, rules.a, rules.tol
    lattice = "a1 = (a, 0)" + (", a2 = (0, a)" if sym == "C4v" else ", a2 = (a/2, a*sqrt(3)/2)")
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
    if abs(recorded - found) <= tol:
        return None
    return f"{label}: {name} = {recorded!r} contradicts {what} {found!r} (tolerance {tol:g})"


def _points_from_ase(path, fmt, adsorbate, origin, far_height, length_factor, energy_factor, problems, progress=None,
                     rules: Optional[_SourceRules] = None):
    """The points of an ASE source.  Positions, energies and forces are multiplied by the factors
    to the dataset's units; the exact ``vantor_*`` values of an export are in those units already,
    and must agree with the structure they travel with."""
    points, meta = [], {}
    element = slab = None  # (symbol, label) of the first adsorbate; (symbols, label) of the first slab
    for label, atoms, info, energy, forces in _ase_images(path, fmt, progress=progress):
        if not meta and "vantor_symmetry" in info:
            meta = dict(info)
        kind = str(info.get("vantor_kind", "")).lower()
        picked = [0, 1][: len(atoms)] if kind == "pair" else _select(atoms, adsorbate)
        if picked is None:
            problems.append(f"{label}: {len(atoms)} atoms; say which form the adsorbate (adsorbate=...)")
            continue
        raw = np.asarray(atoms.get_positions(), float)
        if not np.all(np.isfinite(raw)):
            bad = np.flatnonzero(~np.all(np.isfinite(raw), axis=1)).tolist()
            problems.append(f"{label}: the positions are not finite (atom{'s' if len(bad) > 1 else ''} "
                            f"{', '.join(str(k) for k in bad[:5])}{', ...' if len(bad) > 5 else ''})")
            continue
        if energy is None:
            problems.append(f"{label}: no energy")
            continue
        symbols = atoms.get_chemical_symbols()
        mine = [symbols[k] for k in (picked[:1] if kind == "pair" else picked)]
        if len(set(mine)) > 1:
            problems.append(f"{label}: the adsorbate atoms are {' and '.join(mine)}; a molecule is two atoms of one "
                            "element")
            continue
        if mine and element is None:
            element = (mine[0], label)
        elif mine and mine[0] != element[0]:
            problems.append(f"{label}: the adsorbate is {mine[0]}, but that of {element[1]} is {element[0]}; the "
                            "structures of one dataset hold one adsorbate element")
            continue
        others = sorted({symbols[k] for k in range(len(atoms)) if k not in picked})
        if kind != "pair" and others:
            if slab is None:
                slab = (others, label)
            elif others != slab[0]:
                problems.append(f"{label}: its slab holds {', '.join(others)}, but that of {slab[1]} "
                                f"{', '.join(slab[0])}; the structures of one dataset hold one surface")
                continue
        if rules is not None:
            wrong = _lattice_problem(label, atoms, length_factor, rules)
            if wrong:
                problems.append(wrong)
                continue
        tabulated = "vantor_value" in info
        try:
            given = float(energy) * energy_factor
            energy = float(info["vantor_value"]) if tabulated else given
        except (TypeError, ValueError):
            problems.append(f"{label}: the energy {energy!r} is not a number")
            continue
        pos = raw * length_factor
        surface = len(atoms) - len(picked)
        if origin == "auto":
            rest = [k for k in range(len(atoms)) if k not in picked]
            if not rest:
                o = np.zeros(3)
            else:
                top = max(rest, key=lambda k: pos[k, 2])
                o = pos[top]
        else:
            o = np.asarray(origin, float) * length_factor
        p = pos[picked] - o
        cut = int(info["vantor_cut"]) if "vantor_cut" in info else None
        slope = float(info["vantor_slope"]) if "vantor_slope" in info else None
        tol = rules.tol if rules is not None else math.inf
        found: List[Optional[str]] = []
        if kind == "pair":
            distance = float(np.linalg.norm(pos[0] - pos[1]))
            r = float(info["vantor_r"]) if "vantor_r" in info else distance
            found.append(_contradiction(label, "vantor_r", r, distance, "the distance of its two atoms", tol))
            point = _Point(label, "pair", energy, r=r, slope=slope)
        elif len(picked) == 1:
            if kind not in ("", "atom"):
                problems.append(f"{label}: vantor_kind {kind} contradicts its one adsorbate atom")
                continue
            z = float(info["vantor_z"]) if "vantor_z" in info else float(p[0, 2])
            found.append(_contradiction(label, "vantor_z", z, float(p[0, 2]), "the height of its atom", tol))
            if slope is None and forces is not None:
                # dE/dZ in the dataset's energy per length
                slope = -float(np.asarray(forces)[picked[0], 2]) * energy_factor / length_factor
            point = _Point(label, "atom", energy, x=p[0, 0], y=p[0, 1], z=z, slope=slope, cut=cut)
        elif len(picked) != 2:
            problems.append(f"{label}: {len(picked)} adsorbate atoms; a structure needs one (atom) or two (molecule)")
            continue
        else:
            if kind == "atom":
                problems.append(f"{label}: vantor_kind atom contradicts its two adsorbate atoms")
                continue
            bond = p[1] - p[0]
            length = float(np.linalg.norm(bond))
            r = float(info["vantor_r"]) if "vantor_r" in info else length
            if not length > 0.0:
                problems.append(f"{label}: the two adsorbate atoms coincide")
                continue
            centre = 0.5 * (p[0] + p[1])
            z = float(info["vantor_z"]) if "vantor_z" in info else float(centre[2])
            found.append(_contradiction(label, "vantor_r", r, length, "the bond length of its atoms", tol))
            if kind != "isolated":
                found.append(_contradiction(label, "vantor_z", z, float(centre[2]), "the height of its centre", tol))
            if not kind:
                kind = _molecule_kind(surface == 0 and not any(atoms.pbc), z, far_height)
            if kind not in _KINDS:
                problems.append(f"{label}: unknown vantor_kind {kind!r}")
                continue
            d = bond / length
            point = _Point(label, kind, energy, x=centre[0], y=centre[1], z=z, r=r,
                           direction=-d if d[2] < 0 else d, cut=cut, tabulated=tabulated, given=given)
        # the tabulated value is the structure's energy, but for a far-field point (the isolated
        # molecule is added, checked with the isolated molecule's table) and a smooth cut point
        if tabulated and rules is not None and point.kind in ("atom", "pair", "isolated", "molecule") \
                and not (point.kind == "molecule" and rules.smooth):
            scale = rules.energy_tol * max(1.0, abs(given), abs(energy))
            found.append(_contradiction(label, "vantor_value", energy, given, "the energy of its structure", scale))
        found = [f for f in found if f]
        if found:
            problems.extend(found)
            continue
        points.append(point)
    return points, meta


# ---------------------------------------------------------------------------
# Classification by site and orientation
# ---------------------------------------------------------------------------


def _group(symmetry: str) -> List[np.ndarray]:
    """The point group of the surface about a surface atom, as 2x2 matrices."""
    def rot(t):
        return np.array([[math.cos(t), -math.sin(t)], [math.sin(t), math.cos(t)]])

    if symmetry == "C4v":
        n, mirror = 4, np.diag([1.0, -1.0])
    elif symmetry == "C6v":
        n, mirror = 6, np.diag([1.0, -1.0])
    else:  # the mirror lines of C3v pass through the hcp and fcc hollows (the y axis and its images)
        n, mirror = 3, np.diag([-1.0, 1.0])
    rotations = [rot(2.0 * math.pi * k / n) for k in range(n)]
    return rotations + [g @ mirror for g in rotations]


def _wrap(symmetry: str, dx: np.ndarray, dy: np.ndarray, a: float) -> np.ndarray:
    """Distance of the in-plane offsets (dx, dy) to the nearest lattice point."""
    if symmetry == "C4v":
        u, v = dx / a, dy / a
    else:
        u, v = (dx - dy / _S3) / a, (2.0 * dy / _S3) / a
    best = None
    for su in (-1.0, 0.0, 1.0):
        for sv in (-1.0, 0.0, 1.0):
            uu = u - np.round(u) + su
            vv = v - np.round(v) + sv
            if symmetry == "C4v":
                x, y = uu * a, vv * a
            else:
                x, y = a * (uu + 0.5 * vv), a * vv * (_S3 / 2.0)
            d = np.hypot(x, y)
            best = d if best is None else np.minimum(best, d)
    return best


def _classify(points: List[_Point], targets, symmetry, a, tol, angle_tol, what, problems) -> Dict[int, List[_Point]]:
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


def _classify_chunk(chunk, near, owner, targets, symmetry, tol, angle_tol, what, groups, problems) -> None:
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
    k = int(np.argmin(np.abs(grid - value)))
    return k if abs(grid[k] - value) <= tol else -1


def _fill(points, axes, coords, name, energy_tol, problems):
    """Puts every point on its grid node; reports duplicates with other energies and missing nodes.

    axes: list of grid arrays; coords(p) -> tuple of node indices.  Returns (values, slopes at nodes, complete)."""
    shape = tuple(len(g) for g in axes)
    values = np.full(shape, np.nan)
    who: Dict[tuple, _Point] = {}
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


#: Problems of one kind listed one by one in one table; more are counted in one message with the first few.
_LISTED = 5


def _first(texts: Sequence[str], count: int = 3) -> str:
    return "; ".join(texts[:count]) + ("; ..." if len(texts) > count else "")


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


# ---------------------------------------------------------------------------
# build
# ---------------------------------------------------------------------------


def _fmt_coords(names, values) -> str:
    return ", ".join(f"{n} = {v:.10g}" for n, v in zip(names, values))


def build(
    source,
    output,
    *,
    symmetry: Optional[str] = None,
    lattice_constant: Optional[float] = None,
    layer_spacings: Optional[Sequence[float]] = None,
    numlayers: Optional[int] = None,
    origin: Any = (0.0, 0.0, 0.0),
    adsorbate: Any = None,
    length: Any = None,
    energy: Any = None,
    pair_potential: Any = None,
    pair_slopes: Optional[Sequence[float]] = None,
    switch: Optional[Sequence[float]] = None,
    far_height: Optional[float] = None,
    smooth: Optional[bool] = None,
    tolerance: float = 1e-3,
    angle_tolerance: float = 0.1,
    energy_tolerance: float = 1e-10,
    info: Optional[Sequence[str]] = None,
    format: Optional[str] = None,
    config: Any = None,
    overwrite: bool = False,
    verify: bool = True,
    progress=None,
) -> BuildResult:
    """Builds the dataset folder ``output`` from the computed points in ``source``.

    ``source`` is an ASE database or extended XYZ file, or a CSV/NumPy table (see
    the module docstring and docs/dataset-format.md).  Options (also from a TOML
    file ``config``, explicit keywords taking precedence; a file written by
    :func:`export` carries them all):

    * ``symmetry`` ("C3v", "C4v", "C6v"), ``lattice_constant``, ``layer_spacings``
      (from the top down; C3v needs 3, C4v 1) and ``numlayers`` (default: one more
      than the spacings);
    * ``origin``: where the surface origin (a top-layer atom) lies in the frame of
      the structures, or "auto" for the highest non-adsorbate atom of each
      structure; x must run along the first lattice vector;
    * ``adsorbate``: which atoms form the adsorbate, an element symbol (``"H"``) or
      indices; by default every atom of a structure of one or two atoms;
    * ``length``, ``energy``: units of the input, also the units of the files
      written (default angstrom and eV); a file written by :func:`export`
      records them, and its structures (in ångström and eV) are converted back;
    * ``pair_potential``: the pair potential as a table, a file of two columns
      (R, V) or an (n, 2) array, with ``pair_slopes`` (dV/dR at both ends;
      estimated from the end knots when not given);
    * ``far_height``: molecule structures at or above this height of their centre
      form the far-field table, their energy minus that of the isolated molecule
      at the same bond length; ``switch``: (zswitchmin, zswitchmax), by default
      from the lowest far-field height to the top of the lowest cut grid;
    * ``smooth``: the molecule energies are the smooth remainder already;
    * ``tolerance`` (length), ``angle_tolerance`` (degrees), ``energy_tolerance``
      (relative): how close positions, orientations and duplicate energies must be.

    A C4v atom cut whose top energy is not 0 (within :data:`C4V_TOP_TOLERANCE_EV`)
    gives a :class:`DatasetWarning`.

    Isolated-molecule structures are those of two atoms with no periodicity (or,
    in a table, rows without a height).  Raises :class:`DatasetBuildError` with
    every problem; writes nothing then.  An existing ``output`` folder that holds a
    dataset is replaced only with ``overwrite`` (never a symbolic link, a folder
    without a dataset, the working folder or an ancestor of it, or a folder that
    holds an input), checked before the input is read; the new folder is written
    beside it and swapped in once it sets up, and the old one deleted only then.
    Text inputs must be UTF-8 (a byte-order mark is skipped).

    ``progress``, when given, is called as ``progress(done, total)`` while the
    structures are read (rows of a table or a database, bytes of a file), the bulk
    of the work on a large input.
    """
    explicit = {k: v for k, v in dict(
        symmetry=symmetry, lattice_constant=lattice_constant, layer_spacings=layer_spacings, numlayers=numlayers,
        adsorbate=adsorbate, length=length, energy=energy, pair_potential=pair_potential, pair_slopes=pair_slopes,
        switch=switch, far_height=far_height, smooth=smooth, info=info, format=format,
    ).items() if v is not None}
    if origin != (0.0, 0.0, 0.0):
        explicit["origin"] = origin
    options: Dict[str, Any] = {}
    if config is not None:
        options.update(read_config(config) if isinstance(config, (str, os.PathLike)) else dict(config))
    options.update(explicit)
    source = os.fspath(source)
    output = os.fspath(output)
    if not os.path.isfile(source):
        raise FileNotFoundError(f"{source}: no such file")
    problems: List[str] = []
    low = source.lower()
    fmt = options.get("format")
    is_table = fmt in ("csv", "npy", "npz") or (fmt is None and low.endswith(_TABLE_SUFFIXES))
    _check_before_reading(source, output, fmt, options, config, overwrite)

    # The ASE sources may carry the options themselves (written by export).
    meta: Dict[str, Any] = {}
    points: List[_Point] = []
    if not is_table:
        # a first pass only for the metadata would read the file twice; the
        # length unit of the positions is needed before the points are made, so
        # the metadata decides it when present
        peek = next(iter(_ase_images(source, fmt, first_only=True)), None)
        if peek is not None and "vantor_symmetry" in peek[2]:
            meta = dict(peek[2])
    merged = {**_metadata_options(meta), **options}

    sym = merged.get("symmetry")
    if sym is None:
        raise ValueError(f"the symmetry of the surface is needed (symmetry={', '.join(SYMMETRIES[:-1])} "
                         f"or {SYMMETRIES[-1]})")
    if sym not in SYMMETRIES:
        raise ValueError(f"symmetry must be one of {', '.join(SYMMETRIES)}, not {sym!r}")
    if merged.get("lattice_constant") is None:
        raise ValueError("the lattice constant is needed (lattice_constant=...)")
    a = float(merged["lattice_constant"])
    if not a > 0:
        raise ValueError("the lattice constant must be positive")
    length_code = _unit(LENGTH_UNITS, merged.get("length", "angstrom"), "length")
    energy_code = _unit(ENERGY_UNITS, merged.get("energy", "eV"), "energy")
    # The structures of an export are in ASE's units (vantor_structure_units); its
    # vantor_* values and options are in the units of the dataset it came from, which
    # the rebuilt dataset keeps.
    length_factor = energy_factor = 1.0
    if meta:
        recorded = _metadata_options(meta)
        names = {"length": {c: n for n, c in LENGTH_UNITS.items()}, "energy": {c: n for n, c in ENERGY_UNITS.items()}}
        for quantity, code in (("length", length_code), ("energy", energy_code)):
            if code != recorded[quantity]:
                raise ValueError(
                    f"{source}: its vantor_* values are in the units of the dataset it was exported from "
                    f"({names['length'][recorded['length']]}, {names['energy'][recorded['energy']]}); "
                    f"the {quantity} unit cannot be {names[quantity][code]}")
        units = meta.get("vantor_structure_units")
        if units is not None:
            words = str(units).split()
            if len(words) != 2:
                raise ValueError(f"{source}: vantor_structure_units {units!r} is not a length and an energy unit")
            length_factor = _factor(_unit(LENGTH_UNITS, words[0], "length"), length_code)
            energy_factor = _factor(_unit(ENERGY_UNITS, words[1], "energy"), energy_code)
    spacings = _floats(merged.get("layer_spacings"))
    need = REQUIRED_LAYERS[sym] - 1
    if len(spacings) < need:
        raise ValueError(f"a {sym} slab needs at least {need} layer spacing(s) (layer_spacings=...)")
    layers = int(merged.get("numlayers") or len(spacings) + 1)
    if layers != len(spacings) + 1:
        raise ValueError(f"{layers} layers need {layers - 1} spacings, not {len(spacings)}")
    tol = float(merged.get("tolerance", tolerance))
    angle_tol = float(merged.get("angle_tolerance", angle_tolerance))
    energy_tol = float(merged.get("energy_tolerance", energy_tolerance))
    far_height = merged.get("far_height")
    far_height = None if far_height is None else float(far_height)
    issmooth = bool(merged.get("smooth", False))

    if is_table:
        points, _ = _points_from_table(source, sym, a, far_height, problems, progress)
    else:
        points, _ = _points_from_ase(source, fmt, merged.get("adsorbate"), merged.get("origin", (0.0, 0.0, 0.0)),
                                     far_height, length_factor, energy_factor, problems, progress,
                                     _SourceRules(sym, a, tol, energy_tol, issmooth))

    # energies and coordinates must be finite
    usable = []
    for p in points:
        if not math.isfinite(p.energy):
            problems.append(f"{p.label}: the energy {p.energy!r} is not finite")
            continue
        bad = [n for n, v in (("z", p.z), ("r", p.r), ("x", p.x), ("y", p.y))
               if (n in ("x", "y", "z") and p.kind in ("atom", "molecule", "far") and not math.isfinite(v))
               or (n == "r" and p.kind in ("molecule", "far", "isolated", "pair") and not math.isfinite(v))]
        if bad:
            problems.append(f"{p.label}: no finite {', '.join(bad)}")
            continue
        usable.append(p)
    by_kind = {k: [p for p in usable if p.kind == k] for k in _KINDS}
    molecule = bool(by_kind["molecule"] or by_kind["far"] or by_kind["isolated"])
    tables = _assemble(sym, a, spacings, layers, length_code, energy_code, by_kind, molecule, merged, issmooth,
                       tol, angle_tol, energy_tol, problems)
    if problems:
        raise DatasetBuildError(problems)
    meta_info = merged.get("info")
    if meta_info:
        tables.info = [str(line) for line in (meta_info if not isinstance(meta_info, str) else [meta_info])][:3]
    else:
        tables.info = [f"built by libvantor build from {os.path.basename(source)}"]
    if "displacement" in merged and merged["displacement"]:
        tables.displacement = tuple(merged["displacement"])[:2]
    files = _write_checked(output, tables, molecule, overwrite, verify, _input_files(source, options, config))
    return BuildResult(output, "molecule" if molecule else "atom", sym, len(usable), files)


def _shared_heights(sites, groups: Dict[int, List[_Point]], tol: float, problems: List[str]) -> np.ndarray:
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


def _surface_layers(sym: str, a: float, spacings: Sequence[float]) -> List[Tuple[float, float, float]]:
    """(x, y, z) of one atom of each layer the pair sum places (the others are its lattice images)."""
    if sym == "C4v":
        d = float(spacings[0])
        return [(0.0, 0.0, 0.0), (0.5 * a, 0.5 * a, -d if d >= 0.0 else a * d / math.sqrt(2.0))]
    if sym == "C6v":
        return [(0.0, 0.0, 0.0)]
    d1, d2, d3 = (float(d) for d in spacings[:3])
    return [(0.0, 0.0, 0.0), (*_site_xy(sym, 1 / 3, 1 / 3, a), -d1), (*_site_xy(sym, 2 / 3, 2 / 3, a), -d1 - d2),
            (0.0, 0.0, -d1 - d2 - d3)]


def _surface_distance(sym, a, layers, x, y, z) -> np.ndarray:
    """Distance of the points (x, y, z) to the nearest surface atom."""
    best = None
    for lx, ly, lz in layers:
        d = np.hypot(_wrap(sym, np.asarray(x) - lx, np.asarray(y) - ly, a), np.asarray(z) - lz)
        best = d if best is None else np.minimum(best, d)
    return best


def _reach_problem(found, what: str, admit: str, problems: List[str]) -> None:
    """One message for the points that break one rule of where the data may reach.
    found: (point, what is wrong with it) of each."""
    if found:
        examples = [f"{p.label} ({text})" for p, text in found[:3]]
        problems.append(f"{len(found)} {what}: {'; '.join(examples)}{'; ...' if len(found) > 3 else ''}; {admit}")


def _check_reach(sym, a, spacings, sites, atom_cuts, pair_r, cut_groups, cuts, problems) -> None:
    """Every atom of the data must lie inside the atom-surface data (for C4v: not below it) and
    no closer to a surface atom than the first knot of the pair potential, or the library's
    setup refuses it (or, for C4v, extrapolates the cubics of the end intervals).

    An atom of a cut point (centre Z, bond length r, bond direction d, d_z >= 0) lies at
    Z -+ (r/2) d_z: an upright cut needs Z >= zmin + r/2 of its atoms above the lowest
    atom height zmin."""
    layers = _surface_layers(sym, a, spacings)
    r0 = float(pair_r[0]) if pair_r is not None else None
    if r0 is not None:
        close = []
        for k, pts in enumerate(cut_groups["atoms"]):
            if pts:
                dist = _surface_distance(sym, a, layers, [p.x for p in pts], [p.y for p in pts], [p.z for p in pts])
                close += [(p, float(d), k) for p, d in zip(pts, dist) if d < r0]
        _reach_problem([(p, f"site {k + 1} ({sites[k][0]}), Z = {p.z:.6g}: {d:.6g} from a surface atom")
                        for p, d, k in close],
                       f"atom-surface point(s) lie closer to a surface atom than the first pair-potential knot R = "
                       f"{r0:.10g}",
                       f"a pair potential that starts at R = {min(d for _, d, _ in close) if close else 0:.6g} or below "
                       "would admit them", problems)
    if any(c is None for c in atom_cuts):
        return
    first = atom_cuts[0].z
    zmin, zmax = float(first[0]), (float(first[-1]) if sym != "C4v" else math.inf)
    below, above, near = [], [], []
    low_needed, high_needed, r_needed = math.inf, -math.inf, math.inf
    for k, pts in cut_groups["molecule"].items():
        if not pts:
            continue
        name, _, _, th, ph = cuts[k]
        x = np.array([p.x for p in pts])
        y = np.array([p.y for p in pts])
        z = np.array([p.z for p in pts])
        half = 0.5 * np.array([p.r for p in pts])[:, None] * np.array([p.direction for p in pts])  # (points, 3)
        lower, upper = z - np.abs(half[:, 2]), z + np.abs(half[:, 2])
        dist = np.minimum(_surface_distance(sym, a, layers, x - half[:, 0], y - half[:, 1], z - half[:, 2]),
                          _surface_distance(sym, a, layers, x + half[:, 0], y + half[:, 1], z + half[:, 2]))
        label = f"cut {k + 1} ({name}, theta {th:g}, phi {ph:g})"
        for i in np.flatnonzero(lower < zmin):
            below.append((pts[i], f"{label}, r = {pts[i].r:.6g}, Z = {pts[i].z:.6g}: an atom at Z = {lower[i]:.6g}"))
        for i in np.flatnonzero(upper > zmax):
            above.append((pts[i], f"{label}, r = {pts[i].r:.6g}, Z = {pts[i].z:.6g}: an atom at Z = {upper[i]:.6g}"))
        if r0 is not None:
            for i in np.flatnonzero(dist < r0):
                near.append((pts[i], f"{label}, r = {pts[i].r:.6g}, Z = {pts[i].z:.6g}: an atom {dist[i]:.6g} from "
                                     "a surface atom"))
            r_needed = min(r_needed, float(dist.min()))
        low_needed, high_needed = min(low_needed, float(lower.min())), max(high_needed, float(upper.max()))
    _reach_problem(below, f"molecule cut point(s) put an atom below the atom-surface data, whose "
                   f"lowest height is Z = {zmin:.10g}",
                   f"atom cuts that reach down to Z = {low_needed:.6g} would admit them, or cut points with "
                   f"Z - (r/2)|cos theta| >= {zmin:.10g}", problems)
    _reach_problem(above, f"molecule cut point(s) put an atom above the atom-surface data, whose "
                   f"top height is Z = {zmax:.10g}",
                   f"atom cuts that reach up to Z = {high_needed:.6g} would admit them", problems)
    if r0 is not None:
        _reach_problem(near, f"molecule cut point(s) put an atom closer to a surface atom than the first "
                       f"pair-potential knot R = {r0:.10g}",
                       f"a pair potential that starts at R = {r_needed:.6g} or below would admit them", problems)


def _check_conversions(by_kind, length_code: int, energy_code: int, problems: List[str]) -> None:
    """The library converts every value to bohr and hartree and refuses one that overflows there
    (in a file of the folder being written): such values are refused here, naming the row."""
    to_bohr = 1.0 / UNIT_FACTORS[int(length_code)][1]
    to_hartree = 1.0 / UNIT_FACTORS[int(energy_code)][1]
    units = (UNIT_FACTORS[int(length_code)][0], UNIT_FACTORS[int(energy_code)][0])
    found = []
    for points in by_kind.values():
        for p in points:
            for name, value, factor, unit in (
                    ("energy", p.energy, to_hartree, units[1]), ("Z", p.z, to_bohr, units[0]),
                    ("r", p.r, to_bohr, units[0]),
                    ("slope", p.slope if p.slope is not None else 0.0, to_hartree / to_bohr, f"{units[1]}/{units[0]}")):
                if math.isfinite(value) and not math.isfinite(value * factor):
                    found.append(f"{p.label}: the {name} {value!r} {unit} overflows when converted to bohr and "
                                 "hartree; the library reads no such value")
    if len(found) <= _LISTED:
        problems.extend(found)
    else:
        problems.append(f"{len(found)} values overflow when converted to bohr and hartree, among them {_first(found)}")


def _assemble(sym, a, spacings, layers, length_code, energy_code, by_kind, molecule, merged, issmooth, tol,
              angle_tol, energy_tol, problems) -> _datasetio.DatasetTables:
    _check_conversions(by_kind, length_code, energy_code, problems)
    # -- atom-surface site cuts
    sites = ATOM_SITES[sym]
    targets = [(x * a, y * a, None) for _, x, y in sites]
    groups = _classify(by_kind["atom"], targets, sym, a, tol, angle_tol, "atom-surface site", problems)
    atom_groups = [groups[k] for k in range(len(sites))]
    shared = _shared_heights(sites, groups, tol, problems) if sym == "C4v" else None
    atom_cuts = []
    for k, (name, _, _) in enumerate(sites):
        pts = groups[k]
        what = f"site {k + 1} ({name})"
        if not pts:
            problems.append(f"the required atom-surface {what} has no data")
            atom_cuts.append(None)
            continue
        zs = shared if shared is not None else _cluster([p.z for p in pts], tol)
        values, who, missing = _fill(pts, [zs], lambda p: (_index(zs, p.z, tol),), f"the cut of {what}",
                                     energy_tol, problems)
        _missing_nodes(f"the cut of {what}", [f"Z = {zs[j]:.10g}" for (j,) in missing], problems,
                       " (every C4v cut needs the heights of all others)" if shared is not None else "")
        if len(zs) < 2:
            problems.append(f"the cut of {what}: {len(zs)} height(s); a cut needs at least 2")
        if missing or len(zs) < 2:
            atom_cuts.append(None)
            continue
        first, last = who[(0,)].slope, who[(len(zs) - 1,)].slope
        if first is None:
            first = _end_slope(zs, values, False)
        if last is None:
            last = _end_slope(zs, values, True)
        atom_cuts.append(_datasetio.AtomCut(z=zs, energy=values, slopes=(float(first), float(last))))
    import warnings

    for text in c4v_top_warnings(sym, [(f"{k + 1} ({name})", c.z, c.energy)
                                       for k, ((name, _, _), c) in enumerate(zip(sites, atom_cuts)) if c is not None],
                                 energy_code):
        warnings.warn(text, DatasetWarning, stacklevel=3)

    # -- pair potential
    pair_r = pair_v = None
    slopes = _floats(merged.get("pair_slopes"))
    if by_kind["pair"]:
        rs = _cluster([p.r for p in by_kind["pair"]], tol)
        values, who, missing = _fill(by_kind["pair"], [rs], lambda p: (_index(rs, p.r, tol),), "the pair potential",
                                     energy_tol, problems)
        pair_r, pair_v = rs, values
        if not slopes and not missing:
            s1, s2 = who[(0,)].slope, who[(len(rs) - 1,)].slope
            if s1 is not None and s2 is not None:
                slopes = (s1, s2)
    elif merged.get("pair_potential") is not None:
        table = merged["pair_potential"]
        try:
            arr = np.loadtxt(table, delimiter=None if not str(table).endswith(".csv") else ",", ndmin=2,
                             encoding="utf-8-sig") \
                if isinstance(table, (str, os.PathLike)) else np.asarray(table, float)
        except (OSError, ValueError) as exc:
            problems.append(f"the pair potential {table}: {exc}")
            arr = None
        if arr is not None:
            if arr.ndim != 2 or arr.shape[1] != 2:
                problems.append("the pair potential must be a table of two columns, R and V")
            else:
                pair_r, pair_v = arr[:, 0].astype(float), arr[:, 1].astype(float)
    else:
        problems.append("no pair potential: give its table (pair_potential=FILE of R, V)")
    if pair_r is not None:
        if len(pair_r) < 2 or not np.all(np.diff(pair_r) > 0):
            problems.append("the pair potential needs at least 2 knots with R strictly ascending")
            pair_r = None
        elif not np.all(np.isfinite(pair_v)):
            problems.append("the pair potential holds energies that are not finite")
            pair_r = None
    if pair_r is not None and len(slopes) != 2:
        slopes = (_end_slope(pair_r, pair_v, False), _end_slope(pair_r, pair_v, True))

    tables = _datasetio.DatasetTables(
        symmetry=sym, length_unit=length_code, energy_unit=energy_code, lattice_constant=a,
        layer_spacings=tuple(spacings), numlayers=layers, sites=[(x, y) for _, x, y in sites],
        site_names=[name for name, _, _ in sites], atom_cuts=atom_cuts, pair_r=pair_r, pair_v=pair_v,
        pair_slopes=tuple(float(s) for s in slopes) if len(slopes) == 2 else (0.0, 0.0),
    )
    if not molecule:
        _check_reach(sym, a, spacings, sites, atom_cuts, pair_r, {"atoms": atom_groups, "molecule": {}}, [], problems)
        return tables

    # -- isolated molecule
    iso = by_kind["isolated"]
    iso_r = iso_v = None
    if not iso:
        problems.append("no isolated-molecule structures (two atoms without periodicity, or rows without a height)")
    else:
        rs = _cluster([p.r for p in iso], tol)
        values, who, missing = _fill(iso, [rs], lambda p: (_index(rs, p.r, tol),), "the isolated molecule",
                                     energy_tol, problems)
        if len(rs) < 2:
            problems.append(f"the isolated molecule: {len(rs)} bond length(s); the table needs at least 2")
        else:
            iso_r, iso_v = rs, values

    # -- far field: E(Z) minus the isolated molecule at the same bond length
    far = by_kind["far"]
    far_z = far_v = None
    if not far:
        problems.append("no far-field structures (molecule structures at or above far_height)")
    else:
        rs = _cluster([p.r for p in far], tol)
        if len(rs) != 1:
            problems.append(f"the far-field structures have {len(rs)} bond lengths "
                            f"({', '.join(f'{r:.6g}' for r in rs)}); they need one")
        else:
            zs = _cluster([p.z for p in far], tol)
            values, who, missing = _fill(far, [zs], lambda p: (_index(zs, p.z, tol),), "the far-field table",
                                         energy_tol, problems)
            tabulated = all(p.tabulated for p in far)
            if iso_r is not None:
                k = _index(iso_r, rs[0], tol)
                if k < 0 and not tabulated:
                    problems.append(f"the far-field structures at r = {rs[0]:.10g} need an isolated-molecule "
                                    "structure at the same bond length")
                elif len(zs) < 2:
                    problems.append("the far-field table needs at least 2 heights")
                else:
                    if k >= 0:  # an exported far-field structure carries the isolated molecule's energy too
                        for p in far:
                            if p.tabulated and p.given is not None and abs(p.given - p.energy - iso_v[k]) > \
                                    energy_tol * max(1.0, abs(p.given), abs(p.energy)):
                                problems.append(f"{p.label}: vantor_value = {p.energy!r} contradicts the energy "
                                                f"{p.given!r} of its structure less the isolated molecule's "
                                                f"{float(iso_v[k])!r} at r = {rs[0]:.10g}")
                    far_z = zs
                    far_v = np.array([who[(j,)].energy - (0.0 if who[(j,)].tabulated else iso_v[k])
                                      for j in range(len(zs))])

    # -- molecule cuts
    cuts = MOLECULE_CUTS[sym]
    targets = [(*_site_xy(sym, u, v, a), _direction(th, ph)) for _, u, v, th, ph in cuts]
    groups = _classify(by_kind["molecule"], targets, sym, a, tol, angle_tol, "molecule cut", problems)
    _check_reach(sym, a, spacings, sites, atom_cuts, pair_r, {"atoms": atom_groups, "molecule": groups}, cuts,
                 problems)
    mcuts = []
    tops = []
    for k, (name, u, v, th, ph) in enumerate(cuts):
        pts = groups[k]
        what = f"cut {k + 1} ({name}, theta {th:g}, phi {ph:g})"
        if not pts:
            problems.append(f"the required molecule {what} has no data")
            continue
        rs, zs = _cluster([p.r for p in pts], tol), _cluster([p.z for p in pts], tol)
        values, who, missing = _fill(pts, [zs, rs], lambda p: (_index(zs, p.z, tol), _index(rs, p.r, tol)),
                                     what, energy_tol, problems)
        _missing_nodes(what, [_fmt_coords(('r', 'Z'), (rs[i], zs[j])) for j, i in missing], problems)
        if len(rs) < 2 or len(zs) < 2:
            problems.append(f"{what}: a grid of {len(rs)} x {len(zs)} points; a cut needs at least 2 x 2")
            continue
        if not missing:
            mcuts.append(_datasetio.MoleculeCut(u=u, v=v, theta=th, phi=ph, r=rs, z=zs, energy=values))
            tops.append(zs[-1])
    sw = _floats(merged.get("switch"))
    if len(sw) != 2:
        sw = (far_z[0], min(tops)) if far_z is not None and tops else None
    if sw is not None:
        if not sw[0] < sw[1]:
            problems.append(f"the switch heights {sw[0]:.10g} and {sw[1]:.10g}: the second must lie above the first")
        if far_z is not None and far_z[0] > sw[0]:
            problems.append(f"the far-field table starts at Z = {far_z[0]:.10g}, above zswitchmin = {sw[0]:.10g}")
        if tops and sw[1] > min(tops) + tol:
            problems.append(f"zswitchmax = {sw[1]:.10g} lies above the top {min(tops):.10g} of a cut grid")
    tables.cuts = mcuts
    tables.cut_names = [c[0] for c in cuts]
    tables.issmooth = issmooth
    tables.switch = tuple(float(s) for s in sw) if sw is not None else (0.0, 0.0)
    tables.far_z, tables.far_v = far_z, far_v
    tables.isolated_r, tables.isolated_v = iso_r, iso_v
    return tables


def _input_files(source: str, options: Dict[str, Any], config: Any) -> List[str]:
    """The files a build reads: the source, the pair-potential table and the options file."""
    names = [source]
    for name in (options.get("pair_potential"), config):
        if isinstance(name, (str, os.PathLike)):
            names.append(os.fspath(name))
    return names


#: Input formats that need no ASE; any other must be one that ASE reads.
_OWN_FORMATS = ("csv", "npy", "npz", "db", "json", "extxyz", "xyz")


def _check_before_reading(source: str, output: str, fmt: Optional[str], options: Dict[str, Any], config: Any,
                          overwrite: bool) -> None:
    """What can be refused before the input is read: the format, the output folder and text that is not
    UTF-8 (UTF-16 would otherwise read as a flood of rows without numbers)."""
    if fmt is not None and fmt not in _OWN_FORMATS:
        try:
            from ase.io.formats import ioformats
        except ImportError:
            ioformats = {}
        if fmt not in ioformats:
            raise ValueError(f"unknown input format {fmt!r}: format= takes csv, npy, npz, db, extxyz "
                             "or another format that ASE reads")
    _files.check_output_folder(output, _input_files(source, options, config), overwrite)
    low = source.lower()
    texts = [source] if fmt in ("csv", "extxyz", "xyz") or (
        fmt is None and low.endswith((".csv", ".xyz", ".extxyz"))) else []
    pair = options.get("pair_potential")
    if isinstance(pair, (str, os.PathLike)) and os.path.isfile(pair):
        texts.append(os.fspath(pair))
    problems = [p for p in map(_files.text_problem, texts) if p is not None]
    if problems:
        raise DatasetBuildError(problems)


def _write_checked(output: str, tables, molecule: bool, overwrite: bool, verify: bool,
                   inputs: Sequence[str] = ()) -> List[str]:
    """Writes into a fresh folder beside ``output``, sets it up, then swaps it into place; the folder
    it replaces is deleted only once the new one is in place."""
    files: List[str] = []

    def write(work: str) -> None:
        files.extend(_datasetio.write_tables(work, tables))
        if verify:
            import libvantor

            cls = libvantor.MoleculeSurfacePES if molecule else libvantor.AtomSurfacePES
            try:
                cls(work).close()
            except libvantor.error as exc:
                raise DatasetBuildError([f"the library refuses the dataset: {str(exc).replace(work, output)}"]) from None
        # once more: the folder may have changed while the input was read
        _files.check_output_folder(output, inputs, overwrite)

    _files.swap_in_folder(output, write)
    return files


# ---------------------------------------------------------------------------
# export
# ---------------------------------------------------------------------------


def _kind_of(path: str, kind: str) -> bool:
    if kind == "molecule":
        return True
    if kind == "atom":
        return False
    return _datasetio.has_molecule_data(path)


def read_files(path, kind: str = "auto") -> Dict[str, Any]:
    """The tables of the dataset ``path`` as its files hold them, kept by the library's setup while it
    reads them; raises libvantor.error (naming file and line) for a dataset that does not set up."""
    from . import _libvantor

    return _libvantor._read_dataset_files(os.fspath(path), _kind_of(os.fspath(path), kind))


def check_files(path, kind: str = "auto") -> List[str]:
    """Every problem of the files of the dataset ``path``, each naming the file and the line
    (empty when it sets up): the library's setup in its collecting mode."""
    from . import _libvantor

    return list(_libvantor._check_dataset(os.fspath(path), _kind_of(os.fspath(path), kind)))


def _number_list(values) -> str:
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


def export(dataset, output, *, format: Optional[str] = None, kind: str = "auto", symbol: str = "H",
           overwrite: bool = False, progress=None) -> int:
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
    format = _export_format(output, format)
    _files.check_output_file(output, overwrite, inputs_folder=path)
    try:
        from ase import Atoms
        from ase.calculators.singlepoint import SinglePointCalculator
        if format == "db":
            import ase.db
        else:
            import ase.io
    except ImportError:
        raise ImportError(f"export needs ASE to write {'an ASE database' if format == 'db' else 'extended XYZ'}: "
                          "pip install 'libvantor[ase]' (in a source tree: pip install '.[ase]')") from None
    # The tables come from the setup itself (the one reader of the format), so
    # only a dataset that sets up is exported.
    t = read_files(path, kind)
    sym = t["symmetry"]
    a = t["lattice_constant"]
    if sym == "C4v":
        cell = [[a, 0.0, 0.0], [0.0, a, 0.0], [0.0, 0.0, 0.0]]
    else:
        cell = [[a, 0.0, 0.0], [0.5 * a, 0.5 * _S3 * a, 0.0], [0.0, 0.0, 0.0]]
    # the structures in ASE's units, the vantor_* keys as the files hold them
    to_angstrom = _factor(t["length_unit"], LENGTH_UNITS[_ASE_UNITS[0]])
    to_ev = _factor(t["energy_unit"], ENERGY_UNITS[_ASE_UNITS[1]])
    cell = (np.asarray(cell) * to_angstrom).tolist()
    images: List[Tuple[Any, Dict[str, Any]]] = []

    def add(positions, symbols, energy, info, periodic=True, added_ev=0.0):
        atoms = Atoms(symbols, positions=np.asarray(positions, float) * to_angstrom,
                      cell=cell if periodic else None, pbc=(True, True, False) if periodic else False)
        atoms.calc = SinglePointCalculator(atoms, energy=float(energy) * to_ev + float(added_ev))
        images.append((atoms, info))

    meta = {
        "vantor_symmetry": sym, "vantor_lattice_constant": a, "vantor_numlayers": t["numlayers"],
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

    pair = t["pair"]
    for k, (r, v) in enumerate(zip(pair["x"], pair["y"])):
        info = {"vantor_kind": "pair", "vantor_r": r, "vantor_value": v}
        if k == 0:
            info["vantor_slope"] = pair["first_slope"]
        elif k == len(pair["x"]) - 1:
            info["vantor_slope"] = pair["last_slope"]
        add([[0.0, 0.0, r], [0.0, 0.0, 0.0]], [symbol, "X"], v, info)
    for s, (site, cut) in enumerate(zip(t["sites"], t["atom_cuts"]), 1):
        x, y = site[0] * a, site[1] * a
        for k, (z, e) in enumerate(zip(cut["x"], cut["y"])):
            info = {"vantor_kind": "atom", "vantor_cut": s, "vantor_z": z, "vantor_value": e}
            if k == 0:
                info["vantor_slope"] = cut["first_slope"]
            elif k == len(cut["x"]) - 1:
                info["vantor_slope"] = cut["last_slope"]
            add([[x, y, z]], [symbol], e, info)
    if t["molecule"]:
        required = len(MOLECULE_CUTS[sym])
        # A smooth dataset's cut files hold E - V(A) - V(B).  A structure carries its total
        # energy, so the two atom-surface energies are added back with the dataset's own
        # atom-surface PES, in angstrom and eV; vantor_value keeps the remainder as tabulated.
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
                va = atom_pes.evaluate(pairs[:, 0] * to_angstrom)[0]
                vb = atom_pes.evaluate(pairs[:, 1] * to_angstrom)[0]
                added = va + vb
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
                add(pair, [symbol, symbol], e, info, added_ev=extra)
        if atom_pes is not None:
            atom_pes.close()
        iso_r, iso_v = np.array(t["isolated"]["x"]), np.array(t["isolated"]["y"])
        for r, v in zip(iso_r, iso_v):
            add([[-0.5 * r, 0.0, 0.0], [0.5 * r, 0.0, 0.0]], [symbol, symbol], v,
                {"vantor_kind": "isolated", "vantor_r": float(r), "vantor_value": float(v)}, periodic=False)
        k = int(np.argmin(iso_v))
        r_far, v_far = float(iso_r[k]), float(iso_v[k])
        for z, v in zip(t["far"]["x"], t["far"]["y"]):
            add([[-0.5 * r_far, 0.0, z], [0.5 * r_far, 0.0, z]], [symbol, symbol], v + v_far,
                {"vantor_kind": "far", "vantor_z": z, "vantor_r": r_far, "vantor_value": v})
    images[0][1].update(meta)

    def write(work: str) -> None:
        database = format == "db"
        # a database takes the structures in one transaction
        sink = ase.db.connect(work, type="db", use_lock_file=False) if database else \
            open(work, "w", encoding="utf-8")
        with sink:
            for k, (atoms, info) in enumerate(images, 1):
                if database:
                    sink.write(atoms, **info)
                else:
                    atoms.info.update(info)
                    ase.io.write(sink, atoms, format="extxyz")
                if progress is not None and (k % 200 == 0 or k == len(images)):
                    progress(k, len(images))

    _files.check_output_file(output, overwrite, inputs_folder=path)  # once more, just before the write
    _files.replace_file(output, write)
    return len(images)
