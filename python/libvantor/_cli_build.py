"""``libvantor build SOURCE -o DATASET [options]``: a dataset folder from computed single points."""

from __future__ import annotations

import argparse
import math
import os
import sys
from typing import Any, Dict, List, Tuple, Union

from ._cli_common import (
    DEFAULT_ENERGY,
    DEFAULT_LENGTH,
    _float_type,
    _in_cli_terms,
    _integer_type,
    _LateProgress,
    _refusal,
    _spelling,
    _unit_option,
)
from ._facts import SYMMETRIES

#: Inputs of at least this many bytes show a progress bar while build reads them.
BUILD_PROGRESS_BYTES = 1 << 20


def _numbers(text: str) -> List[float]:
    """Finite numbers separated by commas or blanks."""
    try:
        values = [float(x) for x in text.replace(",", " ").split()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a list of numbers") from None
    if not all(math.isfinite(v) for v in values):
        raise argparse.ArgumentTypeError(f"{text!r}: every number must be finite")
    return values


def _origin(text: str) -> Union[str, Tuple[float, ...]]:
    """x,y,z or auto."""
    if text.strip().lower() == "auto":
        return "auto"
    values = _numbers(text)
    if len(values) != 3:
        raise argparse.ArgumentTypeError("the origin is x,y,z (three numbers) or auto")
    return tuple(values)


def _pair(text: str) -> Tuple[float, ...]:
    """Two numbers."""
    values = _numbers(text)
    if len(values) != 2:
        raise argparse.ArgumentTypeError(f"{text!r}: expected two numbers")
    return tuple(values)


def _adsorbate(text: str) -> Union[str, List[int]]:
    """An element symbol, or the indices of the adsorbate atoms."""
    words = text.replace(",", " ").split()
    if words and all(w.lstrip("-").isdigit() for w in words):
        return [int(w) for w in words]
    return text


def cmd_build(args: argparse.Namespace) -> int:
    """Builds the dataset; every problem of the input on its own line."""
    from . import dataset

    options: Dict[str, Any] = {}
    for name in ("symmetry", "lattice_constant", "layer_spacings", "numlayers", "origin", "adsorbate", "length",
                 "energy", "pair_potential", "pair_slopes", "switch", "far_height", "tolerance", "angle_tolerance",
                 "energy_tolerance", "format"):
        value = getattr(args, name)
        if value is not None:
            options[name] = value
    if args.smooth:
        options["smooth"] = True
    try:
        large = os.path.getsize(args.source) >= BUILD_PROGRESS_BYTES
    except OSError:
        large = False  # build names the missing file
    progress = _LateProgress("build", None if large and not args.quiet else False)
    try:
        try:
            result = dataset.build(args.source, args.output, config=args.config, overwrite=args.force,
                                   progress=progress, **options)
        finally:
            progress.close()
    except dataset.DatasetBuildError as exc:
        sys.stderr.write(f"libvantor: error: {args.source}: {len(exc.problems)} problem(s); nothing was written\n")
        for problem in exc.problems:
            sys.stderr.write(f"  {_in_cli_terms(problem, args.spelling)}\n")
        return 1
    except (ValueError, FileExistsError, IsADirectoryError, ImportError) as exc:
        # the refusals of the options and the output, a missing ASE for the input's format
        raise _refusal(exc, args) from None
    print(f"wrote a {result.symmetry} {result.kind}-surface dataset to {result.path} from {result.structures} "
          f"structures ({len(result.files)} files); it sets up")
    return 0


def add_parser(subparsers: Any) -> None:
    """Registers ``build`` on the subcommands of the libvantor parser."""
    p = subparsers.add_parser("build", help="a dataset folder from computed single points (ASE db/extxyz, CSV, NumPy)")
    p.add_argument("source", metavar="SOURCE", help="ASE database (.db), extended XYZ (.xyz, .extxyz) or table "
                                                    "(.csv, .npy, .npz) of site, theta, phi, r, z, energy")
    p.add_argument("-o", "--output", required=True, metavar="DATASET", help="dataset folder to write")
    p.add_argument("--config", metavar="TOML", help="options from a TOML file (keys as the options, _ for -)")
    p.add_argument("--symmetry", choices=SYMMETRIES)
    p.add_argument("--lattice-constant", type=_float_type(0.0, strict=True), metavar="A",
                   help="in the input length unit")
    p.add_argument("--layer-spacings", type=_numbers, metavar="D1,D2,...", help="from the top down")
    p.add_argument("--numlayers", type=_integer_type(1))
    p.add_argument("--origin", type=_origin, metavar="X,Y,Z|auto",
                   help="surface origin in the frame of the structures (default 0,0,0)")
    p.add_argument("--adsorbate", type=_adsorbate, metavar="SYMBOL|I,J",
                   help="element symbol or indices of the adsorbate atoms")
    _unit_option(p, "--length", "length", f"length unit of the input (default {DEFAULT_LENGTH})")
    _unit_option(p, "--energy", "energy", f"energy unit of the input (default {DEFAULT_ENERGY})")
    p.add_argument("--pair-potential", metavar="FILE", help="pair potential table: two columns, R and V")
    p.add_argument("--pair-slopes", type=_pair, metavar="FIRST,LAST", help="dV/dR at the two ends")
    p.add_argument("--switch", type=_pair, metavar="ZMIN,ZMAX", help="heights of the switch to the gas phase")
    p.add_argument("--far-height", type=_float_type(), metavar="Z",
                   help="molecules at or above Z form the far-field table")
    p.add_argument("--smooth", action="store_true", help="molecule energies are the smooth remainder already")
    p.add_argument("--tolerance", type=_float_type(0.0), help="position tolerance (length, default 0.001)")
    p.add_argument("--angle-tolerance", type=_float_type(0.0), help="orientation tolerance in degrees (default 0.1)")
    p.add_argument("--energy-tolerance", type=_float_type(0.0),
                   help="relative tolerance of duplicate energies (default 1e-10)")
    p.add_argument("--format", help="input format: csv, npy, npz, db, extxyz or another that ASE reads "
                                    "(default: from the file name)")
    p.add_argument("--force", action="store_true",
                   help="replace the dataset in a folder that holds one (never the working folder, an ancestor "
                        "of it or a folder that holds an input; the old folder goes once the new one is complete)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    p.set_defaults(run=cmd_build, spelling=_spelling(p))
