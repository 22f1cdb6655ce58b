"""The computed structures of a CSV or NumPy table (needs only NumPy).
"""

from __future__ import annotations

import csv
import math
from typing import Any, Dict, Iterator, List, Optional, Sequence, TextIO, Tuple, Union

import numpy as np

from ._build_common import _KINDS, DatasetBuildError, _direction, _Point, _Progress, _site_xy
from .examples import ATOM_SITES, MOLECULE_CUTS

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

    def lines(fh: TextIO) -> Iterator[str]:
        nonlocal line_no
        for line_no, line in enumerate(fh, 1):  # noqa: B007 (read by the caller through nonlocal)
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
        text: Dict[str, Tuple[int, List[str]]] = {k: (j, []) for j, k in enumerate(keys) if k in _TEXT_COLUMNS}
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
                for j, texts in text.values():
                    word = row[j].strip()
                    texts.append(words.setdefault(word, word))  # one string object per distinct text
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
    """The columns of a CSV, .npy or .npz table, named as build reads them."""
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
    """A field as a float: NaN for None, an empty text, nan, none or -."""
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
                       progress: Optional[_Progress] = None) -> Tuple[List[_Point], Dict[str, Any]]:
    """The points of the table ``path`` (its rows that cannot be read go to ``problems``), and {}: a
    table carries no options."""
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
    rows = _TableRows(columns, symmetry, a, far_height)
    points = []
    for i in range(count):
        if progress is not None and i % 1000 == 0:
            progress(i, count)
        point = rows.point(i, f"line {lines[i]}" if lines is not None else f"row {i + 1}")
        if isinstance(point, str):
            problems.append(point)
        else:
            points.append(point)
    if progress is not None:
        progress(count, count)
    return points, {}


#: The columns of a table that make a point, in the order _TableRows.point reads them.
_ROW_COLUMNS = ("energy", "z", "r", "theta", "phi", "x", "y", "slope", "kind", "site")


class _TableRows:
    """The points of the rows of one table, with what its rows share: the site positions of the
    symmetry and the few bond directions of many rows."""

    def __init__(self, columns: Dict[str, Any], symmetry: str, a: float, far_height: Optional[float]) -> None:
        # the columns a point reads, None where the table has none
        self.columns = [columns.get(name) for name in _ROW_COLUMNS]
        self.symmetry, self.far_height = symmetry, far_height
        self.directions: Dict[Tuple[float, float], np.ndarray] = {}
        self.atom_sites = {name: (x * a, y * a) for name, x, y in ATOM_SITES[symmetry]}
        self.cut_sites = {name: _site_xy(symmetry, u, v, a) for name, u, v, _, _ in MOLECULE_CUTS[symmetry]}

    def point(self, i: int, label: str) -> Union[_Point, str]:
        """The point of row ``i``, or the problem that refuses it."""
        fields = [None if column is None else column[i] for column in self.columns]
        try:
            energy, z, r, theta, phi, x, y, slope = map(_number, fields[:8])
        except ValueError as exc:
            return f"{label}: {exc}"
        kind_field, site_field = fields[8:]
        kind = str(kind_field or "").strip().lower()
        if not kind:  # no bond length: an atom; no height: the isolated molecule
            kind = "atom" if math.isnan(r) and not math.isnan(z) else _molecule_kind(math.isnan(z), z, self.far_height)
        if kind not in _KINDS:
            return f"{label}: unknown kind {kind!r} (atom, molecule, far, isolated or pair)"
        site = str(site_field or "").strip()
        if site and kind in ("atom", "molecule"):
            table = self.atom_sites if kind == "atom" else self.cut_sites
            if site not in table:
                return (f"{label}: unknown {self.symmetry} {'atom' if kind == 'atom' else 'molecule'} site "
                        f"{site!r} (one of {', '.join(dict.fromkeys(table))})")
            x, y = table[site]
        p = _Point(label, kind, energy, x=x, y=y, z=z, r=r, slope=None if math.isnan(slope) else slope)
        if kind in ("molecule", "far"):
            if math.isnan(theta):
                return f"{label}: a molecule structure needs theta"
            key = (theta, 0.0 if math.isnan(phi) else phi)
            p.direction = self.directions.get(key)
            if p.direction is None:
                p.direction = self.directions.setdefault(key, _direction(*key))
        return p
