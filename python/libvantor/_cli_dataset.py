"""The ``build`` and ``export`` subcommands of the ``libvantor`` command line.

    libvantor build SOURCE -o DATASET [options]     a dataset folder from computed single points
    libvantor export DATASET -o FILE [--format extxyz|db] [--force]
"""

from __future__ import annotations

import argparse
import math
import os
import re
import sys
from typing import Any, Dict, List, Tuple

from .cli import CommandError, Progress, _float_type, _integer_type

#: Inputs of at least this many bytes show a progress bar while build reads them.
BUILD_PROGRESS_BYTES = 1 << 20


def _numbers(text: str) -> List[float]:
    try:
        values = [float(x) for x in text.replace(",", " ").split()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a list of numbers") from None
    if not all(math.isfinite(v) for v in values):
        raise argparse.ArgumentTypeError(f"{text!r}: every number must be finite")
    return values


def _origin(text: str):
    if text.strip().lower() == "auto":
        return "auto"
    values = _numbers(text)
    if len(values) != 3:
        raise argparse.ArgumentTypeError("the origin is x,y,z (three numbers) or auto")
    return tuple(values)


def _pair(text: str):
    values = _numbers(text)
    if len(values) != 2:
        raise argparse.ArgumentTypeError(f"{text!r}: expected two numbers")
    return tuple(values)


def _adsorbate(text: str):
    words = text.replace(",", " ").split()
    if words and all(w.lstrip("-").isdigit() for w in words):
        return [int(w) for w in words]
    return text


#: The library's keyword -> the option of the command line that sets it, where the names differ.
_RENAMED = {"overwrite": "force"}

#: A keyword of the library as its messages write it: "pair_potential=FILE", "overwrite=True", "format= takes".
_KEYWORD = re.compile(r"\b([a-z][a-z0-9_]*)=([^\s)\],;]*)")


def _spelling(parser: argparse.ArgumentParser) -> Dict[str, Tuple[str, str, bool]]:
    """keyword -> (option, metavar, whether it is a switch) of every option of ``parser``."""
    out = {}
    for action in parser._actions:
        if action.option_strings and action.dest != "help":
            metavar = action.metavar or ("|".join(action.choices) if action.choices else action.dest.upper())
            out[action.dest] = (action.option_strings[-1], metavar, action.nargs == 0)
    for keyword, dest in _RENAMED.items():
        out[keyword] = out[dest]
    return out


def _in_cli_terms(text: str, spelling: Dict[str, Tuple[str, str, bool]]) -> str:
    """A message of the library with its keywords written as the options of the command line:
    "(pair_potential=FILE of R, V)" -> "(--pair-potential FILE of R, V)", "overwrite=True" -> "--force"."""
    def option(match: "re.Match[str]") -> str:
        if match.group(1) not in spelling:
            return match.group(0)
        name, metavar, switch = spelling[match.group(1)]
        value = match.group(2)
        if switch or not value:
            return name
        return f"{name} {metavar if value == '...' else value}"

    return _KEYWORD.sub(option, text)


def _refusal(exc: BaseException, args: argparse.Namespace) -> CommandError:
    return CommandError(_in_cli_terms(str(exc), args.spelling))


def cmd_build(args: argparse.Namespace) -> int:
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
    bar = None

    def progress(done: int, total: int) -> None:
        nonlocal bar
        if bar is None:
            bar = Progress(total, "build", None if large and not args.quiet else False)
        bar.update(done - bar.done)

    try:
        try:
            result = dataset.build(args.source, args.output, config=args.config, overwrite=args.force,
                                   progress=progress, **options)
        finally:
            if bar is not None:
                bar.close()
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


def cmd_export(args: argparse.Namespace) -> int:
    from . import dataset

    bar = None

    def progress(done: int, total: int) -> None:
        nonlocal bar
        if bar is None:
            bar = Progress(total, "export", None if not args.quiet else False)
        bar.update(done - bar.done)

    try:
        try:
            count = dataset.export(args.path, args.output, format=args.format, kind=args.kind, overwrite=args.force,
                                   progress=progress)
        finally:
            if bar is not None:
                bar.close()
    except (ValueError, FileExistsError, IsADirectoryError, ImportError) as exc:
        raise _refusal(exc, args) from None
    print(f"wrote {count} structures of {args.path} to {args.output}")
    return 0


def add_parsers(sub) -> None:
    p = sub.add_parser("build", help="a dataset folder from computed single points (ASE db/extxyz, CSV, NumPy)")
    p.add_argument("source", metavar="SOURCE", help="ASE database (.db), extended XYZ (.xyz, .extxyz) or table "
                                                    "(.csv, .npy, .npz) of site, theta, phi, r, z, energy")
    p.add_argument("-o", "--output", required=True, metavar="DATASET", help="dataset folder to write")
    p.add_argument("--config", metavar="TOML", help="options from a TOML file (keys as the options, _ for -)")
    p.add_argument("--symmetry", choices=("C3v", "C4v", "C6v"))
    p.add_argument("--lattice-constant", type=_float_type(0.0, strict=True), metavar="A",
                   help="in the input length unit")
    p.add_argument("--layer-spacings", type=_numbers, metavar="D1,D2,...", help="from the top down")
    p.add_argument("--numlayers", type=_integer_type(1))
    p.add_argument("--origin", type=_origin, metavar="X,Y,Z|auto",
                   help="surface origin in the frame of the structures (default 0,0,0)")
    p.add_argument("--adsorbate", type=_adsorbate, metavar="SYMBOL|I,J",
                   help="element symbol or indices of the adsorbate atoms")
    p.add_argument("--length", choices=("bohr", "angstrom"), help="length unit of the input (default angstrom)")
    p.add_argument("--energy", choices=("hartree", "eV", "kcal/mol", "kJ/mol", "J"),
                   help="energy unit of the input (default eV)")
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

    p = sub.add_parser("export", help="every tabulated point of a dataset as structures (extxyz or ASE db)")
    p.add_argument("path", metavar="DATASET", help="dataset folder")
    p.add_argument("--format", choices=("extxyz", "db"),
                   help="extended XYZ or an SQLite ASE database (default: from the name of FILE, .db a database, "
                        "anything else extxyz); a format the name contradicts is refused")
    p.add_argument("-o", "--output", required=True, metavar="FILE",
                   help="file to write (under a temporary name beside it, renamed at the end)")
    p.add_argument("--kind", choices=("auto", "molecule", "atom"), default="auto")
    p.add_argument("--force", action="store_true", help="replace an existing FILE")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    p.set_defaults(run=cmd_export, spelling=_spelling(p))
