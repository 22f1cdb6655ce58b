"""``libvantor info PATH``: symmetry, lattice, units, cut list and data ranges of a dataset."""

from __future__ import annotations

import argparse
import json
from typing import Any, Iterable

import numpy as np

from ._cli_common import _dataset_arguments, _finite, _open


def cmd_info(args: argparse.Namespace) -> int:
    """Prints what the dataset holds, as text or JSON."""
    pes = _open(args)
    d = pes._describe()
    length = pes.length
    kind = "molecule" if hasattr(pes, "r_range") else "atom"
    summary = {
        "path": pes.path,
        "kind": kind,
        "symmetry": pes.symmetry,
        "lattice_constant": pes.lattice_constant,
        "cell": pes.cell.tolist(),
        "skewing_angle": pes.skewing_angle,
        "length": length,
        "data_units": list(pes.data_units),
        "info": list(pes.info),
        "ranges": {key: [_finite(x) for x in value] for key, value in pes.ranges.items()},  # no limit: null
        "cuts": list(pes.cuts),
    }
    if kind == "molecule":
        summary["smooth"] = bool(d["issmooth"])
    if args.json:
        print(json.dumps(summary, indent=2, default=_json_number))
        return 0
    print(f"dataset      {pes.path}")
    print(f"kind         {kind}-surface, symmetry {pes.symmetry}")
    print(f"lattice      a = {pes.lattice_constant:.10g} {length}, angle {pes.skewing_angle:g} degrees")
    print(f"cell         {_vector(pes.cell[0])}  {_vector(pes.cell[1])} {length}")
    print(f"data units   length {pes.data_units[0]}, energy {pes.data_units[1]}")
    for line in pes.info:
        print(f"info         {line}")
    for key, (lo, hi) in pes.ranges.items():
        print(f"{key + ' range':<12} {lo:.10g} .. {hi:.10g} {length}")
    if kind == "molecule":
        print(f"cuts         {len(pes.cuts)} ({'smooth remainder' if d['issmooth'] else 'total energies'})")
        print(f"  {'#':>3} {'u':>8} {'v':>8} {'theta':>6} {'phi':>6} {'nr':>4} {'nz':>4}  file")
        for k, cut in enumerate(pes.cuts, 1):
            print(
                f"  {k:3d} {cut['sitex']:8.4f} {cut['sitey']:8.4f} {cut['theta']:6.1f} {cut['phi']:6.1f} "
                f"{cut['nr']:4d} {cut['nz']:4d}  {cut['filename']}"
            )
    else:
        print(f"sites        {len(pes.cuts)}")
        print(f"  {'#':>3} {'X/a':>8} {'Y/a':>8} {'nz':>4}  file")
        for k, cut in enumerate(pes.cuts, 1):
            print(f"  {k:3d} {cut['sitex']:8.4f} {cut['sitey']:8.4f} {cut['nz']:4d}  {cut['filename']}")
    return 0


def _vector(v: Iterable[float]) -> str:
    """(x, y) of a vector, 6 significant digits."""
    return "(" + ", ".join(f"{x:.6g}" for x in v) + ")"


def _json_number(value: Any) -> Any:
    """NumPy numbers as Python numbers, for json.dumps."""
    if isinstance(value, (np.floating, np.integer)):
        return value.item()
    raise TypeError(f"not serialisable: {value!r}")


def add_parser(subparsers: Any) -> None:
    """Registers ``info`` on the subcommands of the libvantor parser."""
    p = subparsers.add_parser("info", help="symmetry, lattice, units, cut list and data ranges")
    _dataset_arguments(p)
    p.add_argument("--json", action="store_true", help="print JSON")
    p.set_defaults(run=cmd_info)
