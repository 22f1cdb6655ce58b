"""The ``libvantor`` command line.

Subcommands::

    libvantor example PATH     write a generated example dataset folder
    libvantor info PATH        symmetry, lattice, units, cut list and data ranges
    libvantor check PATH       read every file, report every problem, compare gradients
    libvantor eval PATH        evaluate geometries from a file or standard input
    libvantor plot PATH        elbow plot E(r, Z) at a site and orientation (PNG); --map: over the cell
    libvantor bench PATH       evaluations per second, one thread and all threads
    libvantor build SOURCE     a dataset folder from computed single points
    libvantor export PATH      every tabulated point of a dataset as structures (extxyz, ASE db)
    libvantor qct DATASET      quasi-classical sticking probabilities S0(Ei) of a diatomic
    libvantor beam DATASET     sticking probabilities of molecular beams against <Ei>
    libvantor plot-s0 A.json ...   several S0 curves on one plot
    libvantor serve --ipi ADDRESS PATH   a client of an i-PI server
    libvantor ipi-input PATH -o DIR      a ready i-PI input of a molecule above the surface
    libvantor barrier PATH     barrier heights on the minimum-energy paths of elbow cuts, a 6-D saddle

``libvantor --version`` prints the release.  Every failure ends with a one-line message on standard error and a non-zero exit
status: 1 for bad data or a failed evaluation, 2 for bad usage.
"""

from __future__ import annotations

import argparse
import os
import sys
import warnings
from types import ModuleType
from typing import Any, Optional, Sequence, TextIO, Tuple, Type

from . import (
    _cli_barrier,
    _cli_beam,
    _cli_bench,
    _cli_build,
    _cli_check,
    _cli_eval,
    _cli_example,
    _cli_export,
    _cli_friction,
    _cli_info,
    _cli_ipi_input,
    _cli_plot,
    _cli_plot_s0,
    _cli_qct,
    _cli_serve,
    _cli_validate,
)
from ._cli_common import PROG, CommandError, Progress, _Parser  # noqa: F401  (Progress: tests patch it here)
from ._facts import VERSION

__all__ = ["PROG", "CommandError", "build_parser", "main"]

#: The subcommands in the order of the help: each module's add_parser(subparsers) adds its own.
SUBCOMMANDS: Tuple[ModuleType, ...] = (
    _cli_example, _cli_info, _cli_check, _cli_eval, _cli_plot, _cli_build, _cli_export, _cli_friction, _cli_validate,
    _cli_bench, _cli_barrier, _cli_qct, _cli_beam, _cli_plot_s0, _cli_serve, _cli_ipi_input,
)


def build_parser() -> argparse.ArgumentParser:
    """The parser of the command line, with every subcommand of SUBCOMMANDS."""
    parser = _Parser(prog=PROG, description="Potential energy surfaces of atoms and molecules above surfaces.")
    parser.add_argument("--version", action="version", version=f"{PROG} {VERSION}",
                        help="print the library's version and exit")
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    subparsers.required = True
    for module in SUBCOMMANDS:
        module.add_parser(subparsers)
    return parser


def _show_warning(message: Any, category: Type[Warning], filename: str, lineno: int, file: Optional[TextIO] = None,
                  line: Optional[str] = None) -> None:
    """Warnings of the dataset code as one line, as the errors are; others as Python shows them."""
    from .dataset import DatasetWarning

    if issubclass(category, DatasetWarning):
        sys.stderr.write(f"{PROG}: warning: {message}\n")
    else:
        sys.stderr.write(warnings.formatwarning(message, category, filename, lineno, line))


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        import libvantor

        errors: Tuple[Type[BaseException], ...] = (libvantor.error,)
    except ImportError as exc:
        sys.stderr.write(f"{PROG}: error: the compiled module cannot be loaded: {exc}\n")
        return 1
    try:
        with warnings.catch_warnings():
            # a warning of the dataset code is one line on standard error, as the errors are
            from .dataset import DatasetWarning

            warnings.simplefilter("always", DatasetWarning)
            warnings.showwarning = _show_warning
            return int(args.run(args) or 0)
    except BrokenPipeError:  # the reader of standard output went away (e.g. "| head")
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
        return 1
    except CommandError as exc:
        sys.stderr.write(f"{PROG}: error: {exc}\n")
    except errors as exc:
        sys.stderr.write(f"{PROG}: error: {exc}\n")
    except OSError as exc:
        where = f"{exc.filename}: " if getattr(exc, "filename", None) else ""
        sys.stderr.write(f"{PROG}: error: {where}{exc.strerror or exc}\n")
    except (ValueError, TypeError) as exc:
        sys.stderr.write(f"{PROG}: error: {exc}\n")
    except KeyboardInterrupt:
        sys.stderr.write(f"{PROG}: interrupted\n")
        return 130
    except Exception as exc:  # a fault of libvantor itself: still one line, no traceback
        sys.stderr.write(f"{PROG}: internal error: {type(exc).__name__}: {exc}\n")
    return 1


if __name__ == "__main__":
    # ``python -m libvantor.cli``: run the package's module, whose CommandError the
    # subcommand modules raise (this file's copy as __main__ would not catch it)
    from libvantor.cli import main as _main

    sys.exit(_main())
